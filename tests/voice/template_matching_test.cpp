/*
 * Checks template matching on hand-made models whose costs can be worked out on paper. The tests
 * build up from the distance between two frames, through the time-warped distance of one template,
 * to the decision between confusable words and the decoding of several words in a row. Those that
 * need a recogniser add templates to a HandModel, build it, and then call utter to lay down the
 * frames to match. Template values are small integers, where 10 stands for 1.0, and frames with
 * equal values cost nothing.
 */
#include "engine/voice/template_matching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/voice/hand_model.h"

namespace media::voice {
namespace {

using test::HandFrame;
using test::HandModel;

// Comparing bits is stricter than comparing floats: it tells 0.0 from -0.0 and allows no rounding
// difference between the forms.
uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

TEST(TemplateMatching, DistanceFormsGiveTheSameBits) {
  const FrameDistanceFunction plain = frame_distance_form(platform::kSimdScalar);
  const FrameDistanceFunction sse2 = frame_distance_form(platform::kSimdSse2);
  const FrameDistanceFunction avx2 = frame_distance_form(platform::kSimdAvx2);
  // The fixed seed repeats the same trials on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-20.0f, 20.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  float a[12], b[12];
  for (int trial = 0; trial < 200000; ++trial) {
    // The integer division leaves exponents from -10 to 10, so the scale runs from 1/1024 to 1024
    // and the inputs reach about 20480 in size.
    const float scale = std::ldexp(1.0f, exponent(random) / 3);
    for (int k = 0; k < 12; ++k) {
      a[k] = value(random) * scale;
      b[k] = value(random) * scale;
    }
    const float d = plain(a, b);
    ASSERT_EQ(bits_of(sse2(a, b)), bits_of(d)) << trial;
    ASSERT_EQ(bits_of(avx2(a, b)), bits_of(d)) << trial;
    double exact = 0.0;
    for (int k = 0; k < 12; ++k) exact += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
    // The tolerance is relative because the distances span many orders of magnitude; the tiny
    // constant keeps it above zero if both frames are equal.
    ASSERT_NEAR(d, std::sqrt(exact), 1e-5 * std::sqrt(exact) + 1e-30) << trial;
  }
  // The processor's form is one of them; print which one served.
  std::printf("simd level %u\n", static_cast<unsigned>(platform::cpu_simd_level()));
}

TEST(TemplateMatching, BandedDistanceOnConstantFrames) {
  // Every utterance frame is 0 and every template frame 1.0 in one place:
  // each cell costs 1, the cheapest path has max(n, m) cells.
  struct Case {
    uint32_t n, m;
    float bound;
    float expected;
  };
  // The distance is the path cost divided by n + m: 10 / 20 = 0.5 for equal lengths and 20 / 30
  // for 20 by 10. Lengths beyond two to one, such as 21 by 10, or an empty utterance give -1. A
  // bound of 0 means no bound. Otherwise the cost so far is tested after each row: with 0.26, row
  // 5 stands at 5 / 20 = 0.25 and goes on, and row 6 stops at 0.3.
  const Case cases[] = {
      {10, 10, 0.0f, 0.5f},     {20, 10, 0.0f, 20.0f / 30}, {10, 20, 0.0f, 20.0f / 30},
      {21, 10, 0.0f, -1.0f},    {10, 21, 0.0f, -1.0f},      {0, 10, 0.0f, -1.0f},
      {10, 10, 0.6f, 0.5f},     // not reached
      {10, 10, 0.25f, 0.25f},   // abandoned at row 5: 5 / 20
      {10, 10, 0.26f, 0.3f},    // abandoned at row 6: never below the bound
      {600, 300, 0.0f, 600.0f / 900},
  };
  std::vector<float> u(600 * 12, 0.0f), t(600 * 12, 0.0f);
  // Sets one of the 12 values in each frame, so the distance to a zero frame is exactly that
  // value.
  for (uint32_t j = 0; j < 600; ++j) t[j * 12 + 3] = 10 * test::kHandScale;
  // The two work rows have one cell more than the longest sequence in the cases.
  std::vector<float> a(601), b(601);
  for (const Case& c : cases) {
    const float d = template_dtw_distance(u.data(), c.n, t.data(), c.m, a.data(), b.data(), c.bound);
    EXPECT_NEAR(d, c.expected, 1e-5f) << c.n << " x " << c.m << " bound " << c.bound;
    // An abandoned match returns a partial cost, which must not fall below the bound, or a caller
    // would take it for a better match.
    if (c.bound > 0.0f && c.expected >= c.bound) {
      EXPECT_GE(d, c.bound);
    }
  }
}

TEST(TemplateMatching, BestWordIndex) {
  float scores[kRecognizerWordSlots];
  // A score of -1 marks a word without a score, so a table full of them has no best word.
  for (float& s : scores) s = -1.0f;
  EXPECT_EQ(best_word_index(scores, -1, -1), -1);
  scores[128] = 2.0f;
  scores[7] = 2.0f;
  scores[3] = 2.0f;
  scores[100] = 1.0f;
  // The lowest score wins. The last two arguments are indexes to skip, and -1 skips nothing.
  EXPECT_EQ(best_word_index(scores, -1, -1), 100);
  EXPECT_EQ(best_word_index(scores, 100, -1), 3);  // ties keep the lower index
  EXPECT_EQ(best_word_index(scores, 100, 3), 7);
  EXPECT_EQ(best_word_index(scores, 7, 3), 100);
}

TEST(TemplateMatching, InitFindsPairsAndRefusesBadTables) {
  HandModel h;
  const HandFrame f{0, 10};
  h.add_constant("mute", 0, 8, f);
  h.add_constant("unmute", 1, 8, f);
  h.add_constant("play", 2, 8, f);
  h.add_constant("replay", 3, 8, f);
  h.add_constant("up", 4, 8, f);
  h.add_constant("turn up", 5, 8, f);
  // Empty text is accepted for the filler id, while the cases below show it refused for an
  // ordinary word.
  h.add_constant("", kFillerWordId, 8, f);
  h.add_constant("שתמשיך", 6, 8, f, 2);
  h.add_constant("תמשיך", 7, 8, f, 2);
  ASSERT_TRUE(h.build());
  // A pair is a word that ends another word, as "mute" ends "unmute". "up" and "turn up" are not
  // one, because there the ending is a separate word.
  ASSERT_EQ(h.recognizer->pair_count, 3u);
  EXPECT_EQ(h.recognizer->pairs[0].short_word, 0u);
  EXPECT_EQ(h.recognizer->pairs[0].long_word, 1u);
  EXPECT_EQ(h.recognizer->pairs[1].short_word, 2u);
  EXPECT_EQ(h.recognizer->pairs[1].long_word, 3u);
  // The pairs hold word ids and not template indexes: the filler sits between them in the table,
  // so these two templates are at indexes 8 and 7.
  EXPECT_EQ(h.recognizer->pairs[2].short_word, 7u);
  EXPECT_EQ(h.recognizer->pairs[2].long_word, 6u);
  EXPECT_FALSE(h.build());  // a second init

  struct Case {
    const char* name;
    // Spoils one thing, either in the model's templates or in the parameters, just before the
    // build. Each case starts from a new model that is otherwise valid, so a refusal can only come
    // from that change.
    void (*mend)(HandModel*, DecodeParameters*);
  };
  const Case cases[] = {
      {"no templates", [](HandModel*, DecodeParameters* p) { p->template_count = 0; }},
      {"five frames", [](HandModel* m, DecodeParameters*) { m->templates[0].frame_count = 5; }},
      {"word id 128", [](HandModel* m, DecodeParameters*) { m->templates[0].word_id = 128; }},
      {"empty word text", [](HandModel* m, DecodeParameters*) { m->templates[0].text = ""; }},
      {"no data", [](HandModel* m, DecodeParameters*) { m->templates[0].data = nullptr; }},
      {"wake word without template", [](HandModel*, DecodeParameters* p) { p->wake_word_id = 31; }},
      {"wake word id 128", [](HandModel*, DecodeParameters* p) { p->wake_word_id = 128; }},
      {"zero scale", [](HandModel*, DecodeParameters* p) { p->feature_scale = 0.0f; }},
      {"negative margin", [](HandModel*, DecodeParameters* p) { p->margin = -0.1f; }},
      {"negative beam", [](HandModel*, DecodeParameters* p) { p->beam = -1.0f; }},
  };
  for (const Case& c : cases) {
    HandModel m;
    m.add_constant("pause", 1, 8, f);
    DecodeParameters p = m.parameters();
    c.mend(&m, &p);
    EXPECT_FALSE(m.build(p)) << c.name;
    EXPECT_FALSE(m.recognizer->built) << c.name;
  }
  HandModel tight;
  tight.add_constant("pause", 1, 8, f);
  // Swaps the model's arena for one of 4096 bytes, so the build fails for lack of memory and not
  // because of its table.
  core::arena_release(&tight.arena);
  ASSERT_TRUE(core::arena_init(&tight.arena, 4096));
  EXPECT_FALSE(tight.build());
}

TEST(TemplateMatching, ConfusablePairDecision) {
  // Utterance: 20 zero frames. "mute": 20 frames at 1.0 (prefix 0.5, full
  // 0.5). "unmute": 8 frames at p, then 12 at r: prefix p / 2, full
  // (8p + 12r) / 40.
  struct Case {
    int8_t p, r;
    int32_t expected;
  };
  // With 8 and 10 the prefix is still 0.4, under 0.425, but the whole is (6.4 + 12) / 40 = 0.46,
  // over 0.45. With 10 the prefix is 0.5, which does not beat "mute".
  const Case cases[] = {
      {8, 9, 1},     // prefix 0.4 < 0.85 x 0.5, full 0.43 < 0.9 x 0.5: "unmute"
      {8, 10, -1},   // the prefix fits "unmute", the whole does not clearly: undecided
      {10, 12, 0},   // "mute"
  };
  for (const Case& c : cases) {
    HandModel h;
    h.add_constant("mute", 0, 20, HandFrame{0, 10});
    h.add("unmute", 1, {{8, HandFrame{1, c.p}}, {12, HandFrame{2, c.r}}});
    ASSERT_TRUE(h.build());
    const uint32_t n = h.utter({{20, HandFrame{0, 0}}});
    EXPECT_EQ(confusable_pair_decide(h.recognizer.get(), h.recognizer->frames, n, 0, 1, false), c.expected)
        << int(c.p) << " " << int(c.r);
    // The answer is a word id and not a position, so swapping the two words must not change it.
    EXPECT_EQ(confusable_pair_decide(h.recognizer.get(), h.recognizer->frames, n, 1, 0, false), c.expected);
  }
}

struct Decoded {
  std::vector<WordSegment> segments;
  float mean;
};

// Decodes the first n frames last laid down by utter, so the model must be built first. The
// segment buffer holds 16, so max_segments must not be larger. The language mask of 255 lets every
// template used here take part.
Decoded decode(HandModel& h, uint32_t n, uint32_t max_segments = 16, float beam = 50.0f) {
  Decoded d;
  d.segments.resize(16);
  const DecodeParameters& p = h.recognizer->parameters;
  const uint32_t got = connected_word_decode(h.recognizer->frames, n, h.recognizer->templates,
                                             h.recognizer->template_count, h.recognizer->features, p.filler_cost,
                                             p.word_entry_penalty, h.recognizer->connected_scratch, d.segments.data(),
                                             max_segments, 255, &d.mean, beam);
  d.segments.resize(got);
  return d;
}

TEST(TemplateMatching, ConnectedWordsInTimeOrder) {
  HandModel h;
  h.add_constant("next", 0, 20, HandFrame{0, 50});
  h.add_constant("chapter", 1, 30, HandFrame{1, 50});
  ASSERT_TRUE(h.build());
  // The 55 frames are 5 that fit no word, then 22 for a template of 20 and 28 for one of 30, so
  // both words have to be stretched or squeezed. First and last frames are inclusive: 5 to 26 and
  // 27 to 54.
  const uint32_t n = h.utter({{5, HandFrame{5, 127}}, {22, HandFrame{0, 50}}, {28, HandFrame{1, 50}}});
  for (float beam : {50.0f, 0.0f}) {
    const Decoded d = decode(h, n, 16, beam);
    ASSERT_EQ(d.segments.size(), 2u);
    EXPECT_EQ(d.segments[0].template_index, 0);
    EXPECT_EQ(d.segments[0].first_frame, 5);
    EXPECT_EQ(d.segments[0].last_frame, 26);
    EXPECT_FLOAT_EQ(d.segments[0].mean_cost, 0.0f);
    EXPECT_EQ(d.segments[1].first_frame, 27);
    EXPECT_EQ(d.segments[1].last_frame, 54);
    // Five filler frames at 12.9874 and two entries at 15.
    EXPECT_NEAR(d.mean, (5 * 12.9874f + 30.0f) / n, 1e-4f);
  }
}

TEST(TemplateMatching, ConnectedWordsKeepTheTwoToOneLimit) {
  HandModel h;
  h.add_constant("next", 0, 10, HandFrame{0, 50});
  ASSERT_TRUE(h.build());
  // One match of a 10-frame template may cover 5 to 20 frames, so 45 matching frames cannot come
  // out as a single word.
  const uint32_t n = h.utter({{45, HandFrame{0, 50}}});
  const Decoded d = decode(h, n);
  // Without this an empty result would pass, since the loop would check nothing.
  ASSERT_FALSE(d.segments.empty());
  for (const WordSegment& s : d.segments) {
    const uint32_t length = s.last_frame - s.first_frame + 1u;
    EXPECT_LE(length, 20u);
    EXPECT_GE(length, 5u);
  }
}

TEST(TemplateMatching, SeventeenWordsKeepTheLatestSixteen) {
  HandModel h;
  h.add_constant("one", 0, 8, HandFrame{0, 50});
  h.add_constant("five", 1, 8, HandFrame{1, 50});
  ASSERT_TRUE(h.build());
  std::vector<std::pair<uint32_t, HandFrame>> runs;
  // Neighbouring words differ so that each boundary is fixed. With one repeated word, a single
  // match could cover 16 frames and the boundaries could slide.
  for (uint32_t w = 0; w < 17; ++w) runs.push_back({8, HandFrame{w % 2, 50}});
  const uint32_t n = h.utter(runs);
  const Decoded d = decode(h, n);
  ASSERT_EQ(d.segments.size(), 16u);
  // The first word, frames 0 to 7, is the one dropped, so the list starts with the second word at
  // frame 8. The last word ends at 17 x 8 - 1 = 135.
  EXPECT_EQ(d.segments[0].first_frame, 8);
  EXPECT_EQ(d.segments[0].template_index, 1);
  EXPECT_EQ(d.segments[15].last_frame, 135);
  const Decoded three = decode(h, n, 3);
  ASSERT_EQ(three.segments.size(), 3u);
  // With room for three, words 15 to 17 remain, and word 15 starts at 14 x 8 = 112.
  EXPECT_EQ(three.segments[0].first_frame, 112);
}

TEST(TemplateMatching, LanguagePassesChooseTheCheaper) {
  HandModel h;
  h.add_constant("next", 0, 20, HandFrame{0, 50}, 1);
  h.add_constant("הבא", 1, 20, HandFrame{1, 50}, 2);
  h.add_constant("velio", 2, 20, HandFrame{2, 50}, 3);
  ASSERT_TRUE(h.build());
  // The second half matches only the template with mask 2. The pass for mask 1 has to pay for
  // those 20 frames, so the pass for mask 2 is cheaper.
  const uint32_t n = h.utter({{20, HandFrame{2, 50}}, {20, HandFrame{1, 50}}});
  WordSegment segments[16];
  uint32_t mask = 0;
  const DecodeParameters& p = h.recognizer->parameters;
  const uint32_t got = connected_word_decode_by_language(
      h.recognizer->frames, n, h.recognizer->templates, h.recognizer->template_count, h.recognizer->features,
      p.filler_cost, p.word_entry_penalty, h.recognizer->connected_scratch, segments, 16, &mask, p.beam);
  EXPECT_EQ(mask, 2u);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(segments[0].template_index, 2);  // the wake word takes part in both passes
  // Indexes refer to the full template table and not to the subset used in the winning pass.
  EXPECT_EQ(segments[1].template_index, 1);
}

}  // namespace
}  // namespace media::voice
