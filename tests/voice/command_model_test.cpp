// The built-in command model's header and counts, its unpacking against an
// independent numpy unpacking of command_model.bin, and the validation and
// unpacking rules on tiny hand-made models.
#include "engine/voice/command_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/base/module_budget.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/utterance_decoder.h"
#include "engine/voice/voice_sink.h"

namespace media::voice {
namespace {

struct TestArena {
  core::Arena arena;
  // Uses EXPECT because ASSERT returns from the function and cannot be used in a constructor; a
  // failed init is reported but the test goes on.
  explicit TestArena(int64_t size = 4 << 20) {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, size));
  }
  ~TestArena() { core::arena_release(&arena); }
};

// Bits are stored lowest first: frame 10 is bit 2 of byte 1.
bool mask_bit(const uint8_t* mask, uint64_t i) { return (mask[i / 8] >> (i % 8)) & 1u; }

TEST(CommandModel, BuiltInHeaderAndCounts) {
  const CommandModel& m = command_model;
  EXPECT_EQ(m.vocabulary_count, 124u);
  EXPECT_EQ(m.template_count, 2964u);
  // The sizes follow from the frame totals checked below: 137882 frames at one bit each round up
  // to 17236 bytes, 137878 kept frames of six one-byte codes make 827268, and six coefficients of
  // 256 levels make 1536 table entries.
  EXPECT_EQ(m.keep_mask_size, 17236u);
  EXPECT_EQ(m.codes_size, 827268u);
  EXPECT_EQ(m.dequantisation_count, 1536u);
  EXPECT_EQ(m.bits_per_code, 8u);
  const DecodeParameters& p = m.parameters;
  // The default parameters carry no templates; those stay packed in the model until it is
  // unpacked.
  EXPECT_EQ(p.templates, nullptr);
  EXPECT_EQ(p.template_count, 0u);
  EXPECT_EQ(p.feature_scale, 0.13112351f);
  EXPECT_EQ(p.accept_threshold, 5.9033637f);
  EXPECT_EQ(p.margin, 0.1f);
  EXPECT_EQ(p.filler_cost, -12.9874f);
  EXPECT_EQ(p.word_entry_penalty, 15.0f);
  EXPECT_EQ(p.default_language_factor, 1.1f);
  EXPECT_EQ(p.default_minimum_frames, 70u);
  EXPECT_EQ(p.word_threshold_count, 52u);
  EXPECT_EQ(p.wake_word_id, 31);
  EXPECT_EQ(p.wake_accept_threshold, 3.9782693f);
  EXPECT_EQ(p.beam, 50.0f);
  EXPECT_EQ(p.english_factor, 1.1f);
  EXPECT_EQ(p.hebrew_factor, 0.0f);
  EXPECT_EQ(p.english_minimum_frames, 70);
  EXPECT_EQ(p.hebrew_minimum_frames, 100);
  for (uint32_t w = 0; w < 52; ++w) EXPECT_GT(p.word_thresholds[w], 0.0f) << w;

  struct Row {
    uint32_t row;
    const char* text;
    uint16_t id, mask;
  };
  // Samples the edges of each block of rows. Rows up to 51 are words whose id equals their row;
  // from 52 on the text is empty and the id is 65535. Mask bit 1 marks English, bit 2 Hebrew, and
  // 3 both.
  for (const Row& r : {Row{0, "play", 0, 1}, Row{3, "mute", 3, 1}, Row{4, "נגן", 4, 2}, Row{5, "עצור", 5, 2},
                       Row{11, "unmute", 11, 1}, Row{30, "scene", 30, 1}, Row{31, "velio", 31, 3},
                       Row{32, "תשתיק", 32, 2}, Row{51, "קודמת", 51, 2}, Row{52, "", 65535, 1},
                       Row{97, "", 65535, 1}, Row{98, "", 65535, 3}, Row{107, "", 65535, 3},
                       Row{108, "", 65535, 2}, Row{123, "", 65535, 2}}) {
    EXPECT_STREQ(m.vocabulary[r.row].text, r.text) << r.row;
    EXPECT_EQ(m.vocabulary[r.row].word_id, r.id) << r.row;
    EXPECT_EQ(m.vocabulary[r.row].language_mask, r.mask) << r.row;
  }

  std::vector<uint32_t> whole(124, 0);
  uint64_t frames = 0, kept = 0, connected = 0;
  for (uint64_t t = 0; t < m.template_count; ++t) {
    const ModelTemplateEntry& e = m.templates[t];
    // Must stop the test on failure, because the row indexes whole further down.
    ASSERT_LT(e.vocabulary_row, 124u);
    EXPECT_GE(e.frame_count, 7u);
    EXPECT_LE(e.frame_count, 152u);
    // Templates lie back to back in the mask with no stored offsets, so frames, the running total,
    // is the index of this template's first frame. Both end frames must be kept, as dropped frames
    // are interpolated between kept neighbours.
    EXPECT_TRUE(mask_bit(m.keep_mask, frames));
    EXPECT_TRUE(mask_bit(m.keep_mask, frames + e.frame_count - 1));
    for (uint32_t j = 0; j < e.frame_count; ++j) kept += mask_bit(m.keep_mask, frames + j);
    frames += e.frame_count;
    if (e.connected_only) {
      ++connected;
    } else {
      ++whole[e.vocabulary_row];
    }
  }
  EXPECT_EQ(frames, 137882u);
  EXPECT_EQ(kept, 137878u);
  EXPECT_EQ(connected, 2138u);
  for (uint32_t row = 0; row < 124; ++row) {
    const uint16_t mask = m.vocabulary[row].language_mask;
    // Counts whole-word templates, those not marked connected_only: 48 for the wake word in row
    // 31, 18 or 6 for other words and 6 or 2 for filler rows, the larger number being for rows
    // that are Hebrew alone. Together they make 2964 - 2138 = 826.
    const uint32_t expected = row == 31 ? 48 : row < 52 ? (mask == 2 ? 18 : 6) : (mask == 2 ? 6 : 2);
    EXPECT_EQ(whole[row], expected) << row;
  }
  uint64_t model_frames = 0, model_kept = 0;
  // The validator returns its own frame totals through the two pointers, and they must agree with
  // the count made by hand above.
  EXPECT_TRUE(command_model_validate(&m, {nullptr, 0}, &model_frames, &model_kept));
  EXPECT_EQ(model_frames, frames);
  EXPECT_EQ(model_kept, kept);
}

TEST(CommandModel, UnpackingEqualsAnIndependentUnpackingOfTheModelFile) {
  const std::string bin = std::string(VELIO_SOURCE_DIR) + "/engine/voice/command_model.bin";
  const std::string out = testing::TempDir() + "velio_command_model.i8";
  char scale[32];
  // Nine significant digits are enough to bring a float back exactly, so the script scales by the
  // same value as the engine.
  std::snprintf(scale, sizeof scale, "%.9g", command_model.parameters.feature_scale);
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/voice/command_model_oracle.py " + bin + " " + scale + " " + out;
  // Runs the script as a separate process and waits for it; a nonzero status ends the test before
  // a missing or stale output is read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Twelve signed bytes per frame, 1654584 in total. The comparison below indexes this buffer
  // without a check of its own, so a wrong size has to stop the test here.
  ASSERT_EQ(expected.size(), 137882u * 12);

  TestArena arena;
  RecognizerTemplateView view{};
  ASSERT_TRUE(command_model_unpack(&command_model, &arena.arena, {nullptr, 0}, &view));
  ASSERT_EQ(view.count, 2964u);
  // Differences are counted and checked once at the end, so a systematic error gives one failure
  // instead of over a million.
  uint64_t at = 0, differing = 0;
  for (uint64_t t = 0; t < view.count; ++t) {
    const RecognizerTemplate& r = view.templates[t];
    const ModelVocabularyEntry& row = command_model.vocabulary[command_model.templates[t].vocabulary_row];
    // Compares pointers: an unpacked template shares the vocabulary's text.
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.word_id, row.word_id);
    EXPECT_EQ(r.language_mask, row.language_mask);
    EXPECT_EQ(r.frame_count, command_model.templates[t].frame_count);
    EXPECT_EQ(r.connected_only, command_model.templates[t].connected_only);
    // Here at runs on across templates, because the script writes their frames in the same order
    // without separators.
    for (uint32_t v = 0; v < r.frame_count * 12u; ++v, ++at) differing += r.data[v] != expected[at];
  }
  EXPECT_EQ(differing, 0u);
}

// A tiny model over the built-in vocabulary: 1-bit codes, the table's column
// 0 and 1 per coefficient given by the test.
struct TinyModel {
  // The model below holds raw pointers into these vectors, so they must not be resized after
  // construction, and a copied TinyModel would still point into the vectors of the original.
  std::vector<ModelTemplateEntry> templates;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> codes;
  std::vector<float> table;
  CommandModel model;

  // Frames given as keep flags ('1' kept, '0' dropped) and, for each kept
  // frame, one code bit for all six coefficients.
  TinyModel(std::vector<ModelTemplateEntry> rows, const std::string& keep, const std::string& bits,
            std::vector<float> dequantisation)
      : templates(std::move(rows)), table(std::move(dequantisation)) {
    // One bit per frame, rounded up to whole bytes. "100011" sets bits 0, 4 and 5, which is the
    // byte 49.
    mask.assign((keep.size() + 7) / 8, 0);
    for (size_t i = 0; i < keep.size(); ++i) mask[i / 8] |= (keep[i] == '1') << (i % 8);
    codes.assign((bits.size() * 6 + 7) / 8, 0);
    for (size_t f = 0; f < bits.size(); ++f) {
      // Codes are packed without gaps or alignment, lowest bit first: the second kept frame
      // occupies bits 6 to 11, across a byte boundary. Three kept frames need 18 bits, hence 3
      // bytes.
      for (size_t k = 0; k < 6; ++k) codes[(f * 6 + k) / 8] |= (bits[f] == '1') << ((f * 6 + k) % 8);
    }
    // Borrowing the built-in vocabulary gives the small tests its real rows: 0 is "play", 31 the
    // wake word, and 124 the first invalid row.
    model.vocabulary = command_model.vocabulary;
    model.vocabulary_count = command_model.vocabulary_count;
    model.templates = templates.data();
    model.template_count = templates.size();
    model.keep_mask = mask.data();
    model.keep_mask_size = mask.size();
    model.codes = codes.data();
    model.codes_size = codes.size();
    model.dequantisation = table.data();
    // One-bit codes need 6 x 2 = 12 entries, with the two values of each coefficient side by side.
    model.dequantisation_count = table.size();
    model.bits_per_code = 1;
    model.parameters = command_model_default_parameters();
    // With this scale one int8 step is worth 0.5, so a table value of 4 unpacks to 8.
    model.parameters.feature_scale = 0.5f;
  }
};

// Column 0: 0 for every coefficient; column 1: 4, 8, ... 24 (8 .. 48 steps).
std::vector<float> ramp_table() { return {0, 4, 0, 8, 0, 12, 0, 16, 0, 20, 0, 24}; }

TEST(CommandModel, InterpolatesBetweenKeptFramesFourApart) {
  // Frames 0, 4 and 5 are kept and have codes 0, 1 and 1; frames 1 to 3 have no codes and are
  // filled in from frames 0 and 4.
  TinyModel tiny({{0, 6, 0}}, "100011", "011", ramp_table());
  TestArena arena;
  RecognizerTemplateView view{};
  ASSERT_TRUE(command_model_unpack(&tiny.model, &arena.arena, {nullptr, 0}, &view));
  ASSERT_EQ(view.count, 1u);
  const int8_t* d = view.templates[0].data;
  // Coefficient 0 (value 4 = 8 steps at frame 4): frames 1..3 at a = 0.25, 0.5, 0.75.
  const int expected0[6] = {0, 2, 4, 6, 8, 8};
  // Each frame has twelve values: the six coefficients first, then their six deltas from offset 6.
  for (int f = 0; f < 6; ++f) EXPECT_EQ(d[f * 12 + 0], expected0[f]) << f;
  // Deltas: 0.3 x (next - previous) with clamped ends, in steps of 0.5.
  const float deltas0[6] = {0.3f * 1 / 0.5f, 0.3f * 2 / 0.5f, 0.3f * 2 / 0.5f, 0.3f * 2 / 0.5f, 0.3f * 1 / 0.5f, 0};
  // In steps the deltas are 0.6 or 1.2 and both round to 1, so frames 0 to 4 expect 1 and the last
  // expects 0.
  for (int f = 0; f < 6; ++f) EXPECT_EQ(d[f * 12 + 6], static_cast<int8_t>(std::round(deltas0[f]))) << f;
  EXPECT_STREQ(view.templates[0].text, "play");
  EXPECT_EQ(view.templates[0].word_id, 0u);
}

TEST(CommandModel, ValuesBeyondTheInt8RangeClampTo127) {
  // Coefficient 0 is 1000 in the first three frames and -1000 in the last three, or 2000 and -2000
  // steps at a scale of 0.5.
  TinyModel tiny({{0, 6, 0}}, "111111", "111000", {-1000, 1000, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1});
  TestArena arena;
  RecognizerTemplateView view{};
  ASSERT_TRUE(command_model_unpack(&tiny.model, &arena.arena, {nullptr, 0}, &view));
  const int8_t* d = view.templates[0].data;
  EXPECT_EQ(d[0], 127);
  EXPECT_EQ(d[5 * 12], -127);
  // Shows that deltas are taken before clamping: 0.3 x -2000 is -1200 steps and clamps, whereas
  // already clamped neighbours would give 0.3 x -254, about -76.
  EXPECT_EQ(d[3 * 12 + 6], -127);  // the delta, 0.3 x -2000, never -128
  EXPECT_EQ(d[0 * 12 + 6], 0);
}

TEST(CommandModel, ValidationRefusesBrokenModels) {
  struct Case {
    const char* name;
    std::vector<ModelTemplateEntry> rows;
    std::string keep, bits;
    // Changes a model that is otherwise well formed, so that the refusal comes from this one
    // field; null leaves the model as built.
    void (*mutate)(CommandModel*);
    bool ok;
  };
  // The two size cases fall short by one byte. Twelve frames need a mask of 2 bytes and seven
  // flags fill 1; six kept frames need 36 code bits, 5 bytes, and five supply 4. Six frames is the
  // shortest template accepted.
  const Case cases[] = {
      {"two good templates", {{0, 6, 0}, {52, 7, 1}}, "1111111111111", "1111111111111", nullptr, true},
      {"first frame not kept", {{0, 6, 0}}, "011111", "11111", nullptr, false},
      {"last frame not kept", {{0, 6, 0}}, "111110", "11111", nullptr, false},
      {"second template's first frame", {{0, 6, 0}, {1, 6, 0}}, "111111011111", "11111111111", nullptr, false},
      {"five frames", {{0, 5, 0}}, "11111", "11111", nullptr, false},
      {"row beyond the vocabulary", {{124, 6, 0}}, "111111", "111111", nullptr, false},
      {"mask too short", {{0, 6, 0}, {0, 6, 0}}, "1111111", "111111111111", nullptr, false},
      {"codes too short", {{0, 6, 0}}, "111111", "11111", nullptr, false},
      {"no templates", {{0, 6, 0}}, "111111", "111111", [](CommandModel* m) { m->template_count = 0; }, false},
      {"no vocabulary", {{0, 6, 0}}, "111111", "111111", [](CommandModel* m) { m->vocabulary_count = 0; }, false},
      {"0 bits", {{0, 6, 0}}, "111111", "111111", [](CommandModel* m) { m->bits_per_code = 0; }, false},
      {"9 bits", {{0, 6, 0}}, "111111", "111111", [](CommandModel* m) { m->bits_per_code = 9; }, false},
      {"table count", {{0, 6, 0}}, "111111", "111111", [](CommandModel* m) { m->dequantisation_count = 11; }, false},
      {"feature scale 0", {{0, 6, 0}}, "111111", "111111",
       [](CommandModel* m) { m->parameters.feature_scale = 0.0f; }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one mutation does not carry over into the next.
    TinyModel tiny(c.rows, c.keep, c.bits, ramp_table());
    if (c.mutate != nullptr) c.mutate(&tiny.model);
    TestArena arena;
    RecognizerTemplateView view{};
    EXPECT_EQ(command_model_validate(&tiny.model, {nullptr, 0}, nullptr, nullptr), c.ok) << c.name;
    // Unpacking must refuse the same models as the validator, so a caller that skips validation
    // still gets false.
    EXPECT_EQ(command_model_unpack(&tiny.model, &arena.arena, {nullptr, 0}, &view), c.ok) << c.name;
  }
}

TEST(CommandModel, CustomTemplatesTurnTheBuiltInWakeWordIntoFiller) {
  TinyModel tiny({{31, 6, 0}, {0, 6, 0}}, "111111111111", "111111111111", ramp_table());
  const int8_t data[6 * 12] = {};
  // The word id 0 and language mask 1 given here are replaced during unpacking, by the wake word's
  // id and 255.
  RecognizerTemplate custom{"hey there", 0, 6, data, 0, 1};
  TestArena arena;
  RecognizerTemplateView view{};
  ASSERT_TRUE(command_model_unpack(&tiny.model, &arena.arena, {&custom, 1}, &view));
  ASSERT_EQ(view.count, 3u);
  EXPECT_STREQ(view.templates[0].text, "");
  // The built-in wake template stays in its place but loses its text and id, so it can no longer
  // be reported as the wake word. The template for "play" is untouched.
  EXPECT_EQ(view.templates[0].word_id, kFillerWordId);
  EXPECT_EQ(view.templates[0].language_mask, 255u);
  EXPECT_STREQ(view.templates[1].text, "play");
  EXPECT_EQ(view.templates[2].text, custom.text);
  EXPECT_EQ(view.templates[2].word_id, 31u);
  EXPECT_EQ(view.templates[2].language_mask, 255u);
  // The custom template comes last and its samples are not copied, so the caller's data must
  // outlive the view.
  EXPECT_EQ(view.templates[2].data, data);
  // Without custom templates the wake word stays itself.
  ASSERT_TRUE(command_model_unpack(&tiny.model, &arena.arena, {nullptr, 0}, &view));
  EXPECT_STREQ(view.templates[0].text, "velio");
  EXPECT_EQ(view.templates[0].word_id, 31u);
  EXPECT_EQ(view.templates[0].language_mask, 3u);

  struct Bad {
    const char* name;
    RecognizerTemplate t;
    int32_t wake;
  };
  for (const Bad& b : {Bad{"empty text", {"", 0, 6, data, 0, 1}, 31}, Bad{"no text", {nullptr, 0, 6, data, 0, 1}, 31},
                       Bad{"no data", {"hey", 0, 6, nullptr, 0, 1}, 31},
                       Bad{"connected only", {"hey", 0, 6, data, 1, 1}, 31},
                       Bad{"no wake word", {"hey", 0, 6, data, 0, 1}, -1}}) {
    // Set for each case because the model is shared by the loop. The last case has a usable
    // template but no wake word id to give it.
    tiny.model.parameters.wake_word_id = b.wake;
    EXPECT_FALSE(command_model_unpack(&tiny.model, &arena.arena, {&b.t, 1}, &view)) << b.name;
  }
}

TEST(CommandModel, UnpackingFailsWhenTheArenaIsFull) {
  TinyModel tiny({{0, 6, 0}}, "111111", "111111", ramp_table());
  // The model itself is well formed, but its six frames need 72 bytes of data, more than the 64
  // available, so the failure comes from allocation.
  TestArena arena(64);
  RecognizerTemplateView view{};
  EXPECT_FALSE(command_model_unpack(&tiny.model, &arena.arena, {nullptr, 0}, &view));
}

TEST(CommandModel, WordThresholds) {
  const float values[3] = {4.5f, 0.0f, -1.0f};
  DecodeParameters p = command_model_default_parameters();
  p.word_thresholds = values;
  p.word_threshold_count = 3;
  EXPECT_EQ(command_model_word_threshold(&p, 0), 4.5f);
  // A threshold that is zero, negative or past the end of the table falls back to 1.0.
  EXPECT_EQ(command_model_word_threshold(&p, 1), 1.0f);
  EXPECT_EQ(command_model_word_threshold(&p, 2), 1.0f);
  EXPECT_EQ(command_model_word_threshold(&p, 3), 1.0f);
}

}  // namespace
}  // namespace media::voice

namespace media::voice {
namespace {

// Keeps the arena and the recogniser built in it together, so the recogniser's memory is released
// when both go out of scope.
struct BuiltRecognizer {
  core::Arena arena;
  CommandRecognizer recognizer;
  explicit BuiltRecognizer(uint64_t size) {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, static_cast<int64_t>(size)));
    command_recognizer_construct(&recognizer);
  }
  ~BuiltRecognizer() { core::arena_release(&arena); }
};

TEST(CommandModel, BuiltInModelYieldsTheThreeConfusablePairsInOrder) {
  BuiltRecognizer b(16 * core::kMiB);
  ASSERT_TRUE(command_recognizer_build_default(&b.recognizer, &b.arena, &command_model));
  EXPECT_EQ(b.recognizer.template_count, 2964u);
  EXPECT_EQ(b.recognizer.custom_wake_templates, 0u);
  // Stops the test on a wrong count, since the loop reads three pairs.
  ASSERT_EQ(b.recognizer.pair_count, 3u);
  // In each pair the short word is the ending of the long one. The order follows the long word's
  // id, 11, 37, 38, not the short word's.
  const uint32_t expected[3][2] = {{3, 11}, {36, 37}, {5, 38}};  // mute/unmute, תמשיך/שתמשיך, עצור/שתעצור
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.recognizer.pairs[i].short_word, expected[i][0]) << i;
    EXPECT_EQ(b.recognizer.pairs[i].long_word, expected[i][1]) << i;
  }
  // A second build of the same recogniser is refused.
  EXPECT_FALSE(command_recognizer_build_default(&b.recognizer, &b.arena, &command_model));
}

TEST(CommandModel, BuildWithCustomTemplatesRecordsThem) {
  BuiltRecognizer b(16 * core::kMiB);
  static const int8_t data[8 * 12] = {};
  const RecognizerTemplate custom{"hey there", 0, 8, data, 0, 1};
  ASSERT_TRUE(command_recognizer_build(&b.recognizer, &b.arena, &command_model, {&custom, 1}));
  EXPECT_EQ(b.recognizer.template_count, 2965u);
  EXPECT_EQ(b.recognizer.custom_wake_templates, 1u);
  // The custom template sits after the 2964 built-in ones and has the wake word's id instead of
  // the 0 it was given.
  EXPECT_EQ(b.recognizer.templates[2964].word_id, 31u);
  // Too small an arena fails the build and leaves the recogniser unbuilt.
  BuiltRecognizer small(1 * core::kMiB);
  // The unpacked frames alone take 1654584 bytes, more than the 1048576 of this arena.
  EXPECT_FALSE(command_recognizer_build_default(&small.recognizer, &small.arena, &command_model));
  EXPECT_EQ(small.recognizer.built, 0u);
}

// The default speech road (heard-text ring, endpointer, sink, recogniser over
// the built-in model) fits the voice module's budget, and takes nothing from
// the arena once it runs.
TEST(CommandModel, DefaultRoadFitsTheVoiceBudgetAndAllocatesOnlyAtInit) {
  const core::ModuleBudgetRow* budget = core::module_budget_row(MEDIA_MODULE_VOICE);
  ASSERT_NE(budget, nullptr);
  // The arena is exactly as large as the budget, so a part that does not fit already fails its own
  // init or build below.
  BuiltRecognizer b(budget->bytes);
  ASSERT_NE(core::arena_alloc(&b.arena, 8 * 128, 64), nullptr);  // the heard-text ring
  Endpointer endpointer;
  endpointer_construct(&endpointer);
  ASSERT_TRUE(endpointer_init(&endpointer, &b.arena, endpointer_config_speech()));
  ASSERT_TRUE(command_recognizer_build_default(&b.recognizer, &b.arena, &command_model));
  VoiceSink sink;
  // The last argument comes to 1920 samples, 120 ms at 16000 samples per second.
  voice_sink_init(&sink, &endpointer, command_recognizer_on_event, &b.recognizer, nullptr, nullptr, 16000 * 120 / 1000);
  std::printf("voice road: %llu of %llu bytes\n", static_cast<unsigned long long>(b.arena.used),
              static_cast<unsigned long long>(budget->bytes));
  EXPECT_LE(b.arena.used, budget->bytes);
  // Freezing comes after the last init step, and the usage is noted right after it for comparison
  // once audio has run through.
  ASSERT_TRUE(core::arena_freeze(&b.arena));
  const uint64_t used = b.arena.used;
  // Two seconds of a voiced, gliding tone between silences: one utterance.
  std::vector<float> samples(48000, 0.0f);
  double phase = 0.0;
  // At 16000 samples per second this is half a second of silence, two seconds of tone and another
  // half second of silence.
  for (uint32_t n = 8000; n < 40000; ++n) {
    // Adds up the phase sample by sample, so the pitch glides between 100 and 180 Hz without jumps
    // in the waveform.
    phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(n / 4000.0)) / 16000.0;
    double v = 0.0;
    for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
    // Ten harmonics weighted 1/h add up to at most 2.93, so the factor 0.3 keeps the samples below
    // 0.88.
    samples[n] = static_cast<float>(0.3 * v);
  }
  SampleView view{samples.data(), samples.size()};
  // One push takes the signal through the whole chain: the endpointer finds the utterance, the
  // sink receives its events and the recogniser decodes it. There is no flush, so the trailing
  // silence has to end the utterance.
  endpointer_push(&endpointer, &view, voice_event_sink, &sink);
  EXPECT_EQ(sink.utterances_ended, 1u);
  EXPECT_EQ(b.recognizer.counters.utterances_decoded, 1u);
  EXPECT_EQ(b.arena.used, used);
  // Checked besides used, because a refused allocation could leave the usage unchanged.
  EXPECT_EQ(b.arena.failures, 0u);
}

}  // namespace
}  // namespace media::voice
