/*
 * Checks the compiling of a typed wake phrase into recognizer templates, and the installed voices
 * that can add further ones. Templates come from the built-in synthesis and, when a SpeechRenderer
 * is given, from renderings by its voices; tests pass either a scripted renderer or the real
 * speech library. The voice tests list names through a replaceable hook, then compare the
 * library's raw samples with the espeak-ng command, and finally feed the list back into a compile.
 * The sample comparison reruns this same binary as a child process, controlled through environment
 * variables.
 */
#include "engine/voice/wake_templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/speech/speech.h"
#include "engine/voice/formant_synth.h"
#include "engine/voice/speech_voices.h"
#include "tests/core/test_support.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::view_of;

// Pairs a template set with the 4 MiB arena its compile works in. The arena is set up before any
// compile and released with the struct, so the set must not be used beyond it.
struct Compiled {
  core::Arena arena;
  std::unique_ptr<WakeTemplateSet> set{new WakeTemplateSet()};
  Compiled() {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 4 << 20));
    wake_template_set_init(set.get());
  }
  ~Compiled() { core::arena_release(&arena); }
  bool compile(const char* phrase, const SpeechRenderer* renderer = nullptr) {
    return wake_word_compile(set.get(), &arena, view_of(phrase), kWakeFeatureScale, renderer);
  }
};

void expect_slots_sound(const WakeTemplateSet& set) {
  for (uint32_t i = 0; i < set.template_count; ++i) {
    const RecognizerTemplate& t = set.templates[i];
    EXPECT_EQ(t.text, set.word);
    EXPECT_EQ(t.word_id, 0);
    EXPECT_GE(t.frame_count, kWakeTemplateMinFrames);
    EXPECT_LE(t.frame_count, kWakeTemplateMaxFrames);
    // A failed ASSERT returns from this helper only, which keeps the loop below from reading a
    // null pointer while the calling test goes on.
    ASSERT_NE(t.data, nullptr);
    EXPECT_EQ(t.connected_only, 0);
    EXPECT_EQ(t.language_mask, 255);
    // Each frame holds 12 values, so 10 frames are 120 bytes to check. The lowest value allowed is
    // -127, which keeps the range symmetric.
    for (uint32_t v = 0; v < t.frame_count * 12u; ++v) EXPECT_GE(t.data[v], -127);
  }
}

// A stand-in for installed voices: speaks the phrase's variant-0 spelling
// with a formant voice per index, or answers a scripted count.
struct FakeRenderer {
  uint32_t calls[16] = {};
  int64_t forced = 0;  // when non-zero: answered without writing
  FormantSynth synth;
};

int64_t fake_render(void* context, const char* phrase, uint32_t voice_index, int32_t speed, float* out,
                    uint32_t capacity) {
  FakeRenderer* fake = static_cast<FakeRenderer*>(context);
  // Only 16 counters exist, so a higher voice index is rendered without being counted.
  if (voice_index < 16) ++fake->calls[voice_index];
  // The scripted count is returned with `out` untouched, which lets a test claim any length, even
  // an impossible one.
  if (fake->forced != 0) return fake->forced;
  char phones[kPhoneStringCapacity];
  if (letters_to_phones(view_of(phrase), 1, phones, sizeof(phones)) == 0) return 0;
  // Indexes beyond the built-in voices wrap around, and the pitch offset keeps the repeats apart:
  // index 3 is raised by 21. Speed -1 gives a tempo of 0.8 and speed 1 gives 1.2.
  SpeakerVoice voice = speaker_voices[voice_index % kSpeakerVoiceCount];
  voice.tempo = 1.0f + 0.2f * speed;
  voice.f0 += 7.0f * voice_index;
  return formant_synthesise(&fake->synth, voice, view_of(phones), out, capacity, nullptr, 0, nullptr);
}

TEST(WakeTemplates, SyntheticCounts) {
  struct Case {
    const char* phrase;
    uint32_t templates;
  };
  // One spelling yields 18 templates. Two variants double that to 36 only if their phones differ;
  // otherwise the second adds nothing.
  const Case cases[] = {
      {"Hey Computer", 36},              // the variants differ
      {"tree", 18},                      // the variants spell alike
      {"\xD7\xA0\xD7\x92\xD7\x9F", 18},  // Hebrew has one variant
  };
  for (const Case& c : cases) {
    Compiled compiled;
    ASSERT_TRUE(compiled.compile(c.phrase)) << c.phrase;
    EXPECT_EQ(compiled.set->template_count, c.templates) << c.phrase;
    EXPECT_EQ(compiled.set->rendered_count, 0u);
    expect_slots_sound(*compiled.set);
  }
  Compiled compiled;
  ASSERT_TRUE(compiled.compile("  Hey Computer\t"));
  // The word used for matching is trimmed and folded to lower case, while the phrase is trimmed
  // but keeps its capitals.
  EXPECT_STREQ(compiled.set->word, "hey computer");
  EXPECT_STREQ(compiled.set->phrase, "Hey Computer");
  // The two variants part at a single vowel, 'O against 'a, and that is enough to count as
  // different spellings.
  EXPECT_STREQ(compiled.set->phones[0], "h 'e I | k 'O m p u t @ r");
  EXPECT_STREQ(compiled.set->phones[1], "h 'e I | k 'a m p u t @ r");
}

TEST(WakeTemplates, RefusedPhrases) {
  // In order: nothing, only blanks, digits, a markup character, and 35 bytes of otherwise ordinary
  // words.
  const char* refused[] = {"", "   ", "r2d2", "hey <computer", "a phrase much longer than the limit"};
  for (const char* phrase : refused) {
    Compiled compiled;
    EXPECT_FALSE(compiled.compile(phrase)) << phrase;
    EXPECT_EQ(compiled.set->template_count, 0u) << phrase;
  }
  Compiled compiled;
  // "tree" compiles elsewhere in these tests, so the zero feature scale alone causes this refusal.
  EXPECT_FALSE(wake_word_compile(compiled.set.get(), &compiled.arena, view_of("tree"), 0.0f, nullptr));
  // An arena too small for the work buffers refuses the compile.
  core::Arena small;
  core::arena_construct(&small);
  ASSERT_TRUE(core::arena_init(&small, 64 << 10));
  EXPECT_FALSE(wake_word_compile(compiled.set.get(), &small, view_of("tree"), kWakeFeatureScale, nullptr));
  core::arena_release(&small);
}

TEST(WakeTemplates, RendererTemplates) {
  std::unique_ptr<FakeRenderer> fake(new FakeRenderer());
  const SpeechRenderer renderer{&fake_render, fake.get(), 9};
  Compiled compiled;
  ASSERT_TRUE(compiled.compile("hey computer", &renderer));
  EXPECT_EQ(compiled.set->template_count, 60u);  // 36 + 8 x 3
  EXPECT_EQ(compiled.set->rendered_count, 24u);
  // Three calls for each voice, and all 24 renderings were kept.
  for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(fake->calls[v], 3u) << v;
  EXPECT_EQ(fake->calls[8], 0u);  // a ninth voice is never used
  expect_slots_sound(*compiled.set);

  // Counts outside the buffer are failed renderings: nothing past the 96,000
  // samples is read, and the synthetic templates stay.
  for (const int64_t count : {int64_t{-5}, int64_t{kWakeRenderCapacity} + 1, INT64_MAX, INT64_MIN}) {
    std::unique_ptr<FakeRenderer> broken(new FakeRenderer());
    broken->forced = count;
    const SpeechRenderer broken_renderer{&fake_render, broken.get(), 2};
    Compiled again;
    ASSERT_TRUE(again.compile("tree", &broken_renderer)) << count;
    EXPECT_EQ(again.set->template_count, 18u) << count;
    EXPECT_EQ(again.set->rendered_count, 0u) << count;
    // A failed rendering does not stop the attempts: both voices are still asked three times each.
    EXPECT_EQ(broken->calls[0] + broken->calls[1], 6u);
  }
  // A renderer without a function is no renderer.
  const SpeechRenderer empty{nullptr, fake.get(), 8};
  // The voice count of 8 does not matter here, because a null function rules the renderer out
  // first.
  Compiled plain;
  ASSERT_TRUE(plain.compile("tree", &empty));
  EXPECT_EQ(plain.set->template_count, 18u);
}

std::u16string units_of(const uint16_t* text) {
  std::u16string out;
  for (; *text != 0; ++text) out += static_cast<char16_t>(*text);
  return out;
}

// Swaps the names of both voice categories for the enclosing scope. The destructor restores them
// even when a failed ASSERT leaves the test early, so later tests see the real voices again.
struct HookedVoices {
  HookedVoices(const std::vector<const char*>& first, const std::vector<const char*>& second, bool fail) {
    platform::speech_test_replace(first.data(), static_cast<uint32_t>(first.size()), second.data(),
                                  static_cast<uint32_t>(second.size()), fail);
  }
  ~HookedVoices() { platform::speech_test_restore(); }
};

TEST(SpeechVoices, ShortNamesListedOnce) {
  SpeechVoiceList list;
  speech_voice_list_construct(&list);
  {
    HookedVoices hook({"eSpeak en-us", "Vendor Zira Desktop", "NoSpace", "", " lead", "A B C", "Vendor Skip"},
                      {"Other en-us", "Other Zira", "Two Hebrew", "x"}, true);
    // Exclusion works on the short name, so "Skip" removes "Vendor Skip".
    const uint16_t skip[] = {'S', 'k', 'i', 'p', 0};
    const uint16_t* excluded[] = {skip};
    ASSERT_TRUE(speech_voices_enumerate(&list, excluded, 1));
    // The short name is the second word, or the only one: "Vendor Zira Desktop" gives "Zira" and
    // "A B C" gives "B". Empty names are passed over, and so are "Other en-us" and "Other Zira",
    // whose short names the first category already supplied.
    const char16_t* expected[] = {u"en-us", u"Zira", u"NoSpace", u"lead", u"B", u"Hebrew", u"x"};
    ASSERT_EQ(list.count, 7u);
    for (uint32_t i = 0; i < list.count; ++i) EXPECT_EQ(units_of(list.short_names[i]), expected[i]) << i;
    EXPECT_EQ(list.tokens[5].category, 1u);
    // The index is the position within the category, counting skipped names: "Two Hebrew" follows
    // two duplicates, so it is 2.
    EXPECT_EQ(list.tokens[5].index, 2u);
    // The hook makes synthesis fail.
    std::vector<float> out(16000);
    EXPECT_EQ(speech_synthesise(&list, "hello", 0, 0, out.data(), 16000), 0);
  }
  {
    HookedVoices hook({"V a", "V b", "V c", "V d", "V e"}, {"W f", "W g", "W h", "W i", "W j"}, true);
    ASSERT_TRUE(speech_voices_enumerate(&list, nullptr, 0));
    // Ten distinct names are offered, but the list stops at eight: five from the first category,
    // then f, g and h.
    EXPECT_EQ(list.count, 8u);
    EXPECT_EQ(units_of(list.short_names[7]), u"h");
  }
  {
    HookedVoices hook({"", "   "}, {}, false);
    // Having no usable name is a failure, and it also clears the eight entries left from the
    // previous listing.
    EXPECT_FALSE(speech_voices_enumerate(&list, nullptr, 0));
    EXPECT_EQ(list.count, 0u);
  }
  speech_voices_release(&list);
  speech_voices_release(&list);  // harmless twice
}

// Finds a voice by its full name, "eSpeak " plus the given one. When none matches it returns the
// token count, one past the last index, so callers must compare before using the result.
uint32_t first_category_token(const char* voice) {
  const uint32_t tokens = platform::speech_category_count(0);
  for (uint32_t i = 0; i < tokens; ++i) {
    char name[platform::kSpeechNameCapacity];
    if (platform::speech_token_name(0, i, name, sizeof(name)) && std::string(name) == std::string("eSpeak ") + voice) {
      return i;
    }
  }
  return tokens;
}

// One utterance in a process of its own: the library carries its wave
// generator's state from one utterance to the next, so only a process's
// first utterance can equal the command-line speaker's. Run by the test
// below through this suite's own binary; skipped otherwise.
TEST(SpeechVoices, SpeakOnceForTheComparison) {
  const char* voice = std::getenv("VELIO_SPEAK_VOICE");
  const char* out = std::getenv("VELIO_SPEAK_OUT");
  if (voice == nullptr || out == nullptr) GTEST_SKIP() << "run by StandInMatchesTheSpeaker";
  const uint32_t index = first_category_token(voice);
  ASSERT_LT(index, platform::speech_category_count(0)) << voice;
  std::vector<int16_t> raw(kSpeechRawCapacity);
  uint64_t produced = 0;
  const int64_t count =
      platform::speech_speak(0, index, static_cast<uint32_t>(std::atoi(std::getenv("VELIO_SPEAK_RATE"))),
                             std::getenv("VELIO_SPEAK_TEXT"), raw.data(), raw.size(), &produced);
  ASSERT_GT(count, 0);
  EXPECT_EQ(static_cast<uint64_t>(count), produced);
  // The samples are written as bare 16-bit values with no header; the parent test reads them back
  // in the same form.
  FILE* file = std::fopen(out, "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(raw.data(), sizeof(int16_t), static_cast<size_t>(count), file), static_cast<size_t>(count));
  std::fclose(file);
}

// The stand-in speaks with the library exactly as the command-line speaker
// does, sample for sample, before the resampling to 16 kHz.
TEST(SpeechVoices, StandInMatchesTheSpeaker) {
  struct Case {
    const char* voice;
    uint32_t rate;
    const char* text;
  };
  // The rates are the three that speeds 0, -1 and 1 stand for in speech_synthesise.
  const Case cases[] = {
      {"en-us", 175, "velio pause"},
      {"en-gb", 125, "hey computer"},
      {"he", 245, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
  };
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it and the zero is
  // written at the returned length.
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(self_length, 0);
  self[self_length] = '\0';
  for (const Case& c : cases) {
    const std::string raw_path = media::test::temp_path("stand_in.raw");
    const std::string wav_path = media::test::temp_path("speaker.wav");
    int status = 0;
    // The shell sets the variables for the child alone, and the filter restricts it to the one
    // speaking test, so its utterance is the first in that process. The text stands in single
    // quotes and so must not contain one itself.
    std::string output = media::test::run_command(
        std::string("VELIO_SPEAK_VOICE=") + c.voice + " VELIO_SPEAK_RATE=" + std::to_string(c.rate) +
            " VELIO_SPEAK_TEXT='" + c.text + "' VELIO_SPEAK_OUT=" + raw_path + " " + self +
            " --gtest_filter=SpeechVoices.SpeakOnceForTheComparison 2>&1",
        &status);
    ASSERT_EQ(status, 0) << output;
    output = media::test::run_command(std::string("espeak-ng -v ") + c.voice + " -s " + std::to_string(c.rate) +
                                          " -w " + wav_path + " '" + c.text + "' 2>&1",
                                      &status);
    ASSERT_EQ(status, 0) << output;
    std::vector<int16_t> raw(kSpeechRawCapacity);
    FILE* file = std::fopen(raw_path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The buffer starts at full capacity and shrinks to the number of samples actually read, which
    // the length comparison below depends on.
    raw.resize(std::fread(raw.data(), sizeof(int16_t), raw.size(), file));
    std::fclose(file);
    media::test::WavAudio audio;
    std::string error;
    ASSERT_TRUE(media::test::wav_read(wav_path, &audio, &error)) << error;
    // Both files are removed before the comparisons, because a failed length ASSERT would leave
    // the test without reaching later lines.
    std::remove(raw_path.c_str());
    std::remove(wav_path.c_str());
    EXPECT_EQ(audio.rate, platform::kSpeechRawRate);
    ASSERT_EQ(audio.samples.size(), raw.size()) << c.voice;
    uint32_t differing = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Scaling by 32768 and rounding turns the float back into its 16-bit value: 0.5 becomes
      // 16384. Differences are counted so that a mismatch gives one message, not thousands.
      if (static_cast<int32_t>(std::lround(audio.samples[i] * 32768.0f)) != raw[i]) ++differing;
    }
    EXPECT_EQ(differing, 0u) << c.voice;
  }
  const uint32_t tokens = platform::speech_category_count(0);
  EXPECT_EQ(platform::speech_category_count(1), 0u);
  std::vector<int16_t> raw(16);
  // The token count is itself the first invalid index, and category 2 does not exist; both answer
  // -1, not an empty result.
  EXPECT_EQ(platform::speech_speak(0, tokens, 175, "a", raw.data(), raw.size(), nullptr), -1);
  EXPECT_EQ(platform::speech_speak(2, 0, 175, "a", raw.data(), raw.size(), nullptr), -1);
}

TEST(SpeechVoices, SynthesisAt16kHz) {
  SpeechVoiceList list;
  speech_voice_list_construct(&list);
  ASSERT_TRUE(speech_voices_enumerate(&list, nullptr, 0));
  EXPECT_EQ(list.count, 8u);
  EXPECT_EQ(units_of(list.short_names[0]), u"en-us");
  EXPECT_EQ(units_of(list.short_names[2]), u"he");
  std::vector<float> out(kWakeRenderCapacity);
  std::vector<int16_t> raw(kSpeechRawCapacity);
  int64_t lengths[3] = {};
  for (int32_t speed = -1; speed <= 1; ++speed) {
    const int64_t n = speech_synthesise(&list, "velio pause", 0, speed, out.data(), kWakeRenderCapacity);
    // The raw call needs a rate in place of a speed: -1 is 125, 0 is 175 and 1 is 245. Using the
    // same voice and text makes the two lengths comparable.
    const int64_t r = platform::speech_speak(0, 0, speed < 0 ? 125 : (speed > 0 ? 245 : 175), "velio pause", raw.data(),
                                             raw.size(), nullptr);
    ASSERT_GT(n, 0);
    // Resampling from 22050 Hz to 16000 Hz shortens the count in that ratio, so 22050 raw samples
    // become about 16000. The tolerance of 64 samples is 4 ms.
    EXPECT_NEAR(static_cast<double>(n), r * 16000.0 / 22050.0, 64.0);
    float peak = 0.0f;
    for (int64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(out[i]));
    // The lower bound rules out silence. The upper one lies a little above 1.0, so slight
    // overshoot passes but samples left at 16-bit scale would not.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 1.2f);
    lengths[speed + 1] = n;
  }
  // Slower speech lasts longer, so the lengths must fall as the speed rises.
  EXPECT_GT(lengths[0], lengths[1]);
  EXPECT_GT(lengths[1], lengths[2]);
  // The output's capacity cuts the rendering.
  EXPECT_EQ(speech_synthesise(&list, "velio pause", 1, 0, out.data(), 1000), 1000);
  // Refusals: markup characters, too long, invalid UTF-8, no such voice.
  const std::string sixty_four(64, 'a');
  const char* refused[] = {"a \"b\"", "a & b", "a < b", "a > b", sixty_four.c_str(), "\xC3", ""};
  for (const char* phrase : refused) {
    EXPECT_EQ(speech_synthesise(&list, phrase, 0, 0, out.data(), kWakeRenderCapacity), 0) << phrase;
  }
  // 63 bytes is the longest phrase accepted; the 64 letters above are one too many.
  EXPECT_GT(speech_synthesise(&list, std::string(63, 'a').c_str(), 0, 1, out.data(), kWakeRenderCapacity), 0);
  // The list's count is one past its last voice. This and the null list below give 0, the same
  // answer as a failed synthesis.
  EXPECT_EQ(speech_synthesise(&list, "a", list.count, 0, out.data(), kWakeRenderCapacity), 0);
  EXPECT_EQ(speech_synthesise(nullptr, "a", 0, 0, out.data(), kWakeRenderCapacity), 0);

  // The installed voices as the compile's renderer.
  const SpeechRenderer renderer{&speech_synthesise, &list, list.count};
  Compiled compiled;
  ASSERT_TRUE(compiled.compile("hey computer", &renderer));
  // Eight voices at three speeds could give 24, but real voices need not all yield a usable
  // template, so only a lower bound is fixed. The total must still be the 36 synthetic ones plus
  // those kept.
  EXPECT_GT(compiled.set->rendered_count, 12u);
  EXPECT_EQ(compiled.set->template_count, 36u + compiled.set->rendered_count);
  expect_slots_sound(*compiled.set);
  speech_voices_release(&list);
  EXPECT_EQ(list.count, 0u);
}

}  // namespace
}  // namespace media::voice
