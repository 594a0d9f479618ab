/*
 * Builds small voice corpora byte by byte and checks the 24 s track that voice_test_prepare mixes
 * from them. Lists of Entry become one main file and two side files, prepare writes them into one
 * folder, and the call under test is given just the main path and finds the other two beside it.
 * Samples count at 16,000 per second, and a mixed sample is the noise floor plus the 16-bit value
 * divided by 32768. Two further tests use the generated spoken corpus, comparing the mix with a
 * Python one and sending it through the recogniser.
 */
#include "programs/player/voice_corpus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/player_program/program_test_support.h"
#include "tests/tools/velio_listen/speech_road.h"

namespace media::program {
namespace {

// One utterance of `samples` samples that all have the same value, so the expected mix at any
// covered position is a single addition.
struct Entry {
  std::string key;
  uint32_t samples;
  int16_t value;
};

// Writes the low byte first whatever the host's byte order: 800 is 0x320 and becomes 20 03 00 00.
void put_u32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// Also low byte first: 1000 is 0x03E8 and becomes E8 03, two bytes for each sample.
void put_samples(std::string* out, uint32_t count, int16_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
  }
}

// Entries follow the magic and the count without padding: a zero word, key length, key, sample
// count, samples. The reader can find an entry only by walking the lengths before it.
std::string main_file(const std::vector<Entry>& entries) {
  std::string out = "MVC1";
  put_u32(&out, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put_u32(&out, 0);
    put_u32(&out, static_cast<uint32_t>(e.key.size()));
    out += e.key;
    put_u32(&out, e.samples);
    put_samples(&out, e.samples, e.value);
  }
  return out;
}

// Side files differ from the main one in magic and layout: there is no zero word, and a text block
// with its own length stands between key and sample count. text_length exists so the limit cases
// can stretch that block.
std::string side_file(const std::vector<Entry>& entries, uint32_t text_length = 5) {
  std::string out = "MVS1";
  put_u32(&out, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put_u32(&out, static_cast<uint32_t>(e.key.size()));
    out += e.key;
    put_u32(&out, text_length);
    out += std::string(text_length, 't');
    put_u32(&out, e.samples);
    put_samples(&out, e.samples, e.value);
  }
  return out;
}

// Holds the smallest complete corpus: ten entries for twelve placements, because an utterance can
// be placed more than once, as "pause" is. The limit cases start from it and change one thing.
class VoiceCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::program_scratch("voice");
    ASSERT_FALSE(dir_.empty());
    track_.assign(kVoiceTrackSamples, 0.0f);
    main_ = {{"pause | en-us OneCore rate 0 pitch 0", 800, 1000},
             {"\xd7\xa0\xd7\x92\xd7\x9f | he OneCore rate 0 pitch 0", 800, 1000},
             {"quieter | en-us OneCore rate 0 pitch 0", 800, 1000},
             {"garden | en-us OneCore rate 0 pitch 0", 800, 1000}};
    sentences_ = {{"can you please pause the movie | en-us rate 0", 1600, 1000}};
    wake_ = {{"velio | en-us OneCore rate 0 pitch 0", 800, 1000},
             {"velio | he OneCore rate 0 pitch 0", 800, 1000},
             {"velio turn up the volume a bit | en-us rate -1", 1600, 1000},
             {"velio can you please pause the movie | en-us rate -1", 1600, 1000},
             {"velio next chapter | en-us rate -1", 64000, 16384}};  // 4 s from 20.3 s
  }
  void TearDown() override { test::remove_tree(dir_); }

  bool prepare(const std::string& main, const std::string& sentences, const std::string& wake) {
    test::write_bytes(dir_ + "/corpus.bin", main);
    // The side files of the previous case are removed first, so an empty string really means a
    // missing file and not an old one left in place.
    std::remove((dir_ + "/voice_sentences.bin").c_str());
    std::remove((dir_ + "/voice_wake.bin").c_str());
    if (!sentences.empty()) test::write_bytes(dir_ + "/voice_sentences.bin", sentences);
    if (!wake.empty()) test::write_bytes(dir_ + "/voice_wake.bin", wake);
    return voice_test_prepare((dir_ + "/corpus.bin").c_str(), track_.data());
  }

  std::string dir_;
  std::vector<float> track_;
  std::vector<Entry> main_, sentences_, wake_;
};

// The corpus espeak-ng made, mixed by velio and by numpy, bit for bit.
TEST_F(VoiceCorpusTest, TheSpokenCorpusMixesAsNumpyMixesIt) {
  const std::string folder = std::string(VELIO_FIXTURE_DIR) + "/player_program/voice";
  ASSERT_TRUE(test::file_exists(folder + "/voice_wake.bin")) << "run tests/fixtures/make.sh first";
  ASSERT_TRUE(voice_test_prepare((folder + "/voice_corpus.bin").c_str(), track_.data()));
  // Written as raw floats, so the script can compare the exact bits instead of rounded decimals.
  test::write_bytes(dir_ + "/track.f32",
                    std::string(reinterpret_cast<const char*>(track_.data()), track_.size() * sizeof(float)));
  std::string out;
  EXPECT_EQ(test::run_command(test::python() + " " + test::test_script("voice_track.py") + " '" + folder + "' '" +
                                  dir_ + "/track.f32'",
                              &out),
            0)
      << out;
  EXPECT_EQ(out, "equal\n");
}

// The spoken corpus through the voice road: every placement is an utterance
// of its own that starts where the schedule puts it and ends before the next
// one begins (a sentence running into the next phrase is heard as one), and
// the Hebrew entries are heard as their words (an unpointed spelling is read
// without its vowels).
TEST_F(VoiceCorpusTest, TheSpokenCorpusIsHeardAsTwelveUtterancesAtItsPlacements) {
  const std::string folder = std::string(VELIO_FIXTURE_DIR) + "/player_program/voice";
  ASSERT_TRUE(test::file_exists(folder + "/voice_wake.bin")) << "run tests/fixtures/make.sh first";
  ASSERT_TRUE(voice_test_prepare((folder + "/voice_corpus.bin").c_str(), track_.data()));
  struct Heard {
    double start, end;
    std::string text;
  };
  std::vector<Heard> heard;
  // Captures nothing, so it converts to a plain function pointer; the list of results travels
  // through the context argument instead.
  auto on_utterance = [](void* context, const voice::tools::UtteranceReport& r) {
    // A rejected utterance, or one without text, is stored with an empty text. It still counts as
    // heard, since timing is checked for all twelve and words for two.
    const char* text = r.result->status == voice::RecognitionStatus::Accepted && r.result->text != nullptr
                           ? r.result->text
                           : "";
    static_cast<std::vector<Heard>*>(context)->push_back(
        {r.info.speech_start / 16000.0, r.info.speech_end / 16000.0, text});
  };
  std::unique_ptr<voice::tools::SpeechRoad> road(new voice::tools::SpeechRoad());
  ASSERT_TRUE(voice::tools::speech_road_open(road.get(), voice::tools::kVoiceBudgetBytes, on_utterance, &heard));
  voice::tools::speech_road_feed(road.get(), track_.data(), track_.size());
  // Half a second of silence, 8000 / 16000, lets the road recognise the end of the last phrase
  // before it is closed.
  const std::vector<float> quiet(8000, 0.0f);  // the last one ends
  voice::tools::speech_road_feed(road.get(), quiet.data(), quiet.size());
  voice::tools::speech_road_close(road.get());

  const double times[] = {1.0, 2.5, 3.6, 5.5, 6.5, 8.5, 9.5, 11.0, 12.5, 16.0, 18.0, 20.3};
  // Fatal on a wrong count, because the loop pairs the lists by index and the text checks read
  // entries 3 and 4.
  ASSERT_EQ(heard.size(), std::size(times));
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(times[i]);
    EXPECT_GE(heard[i].start, times[i]);
    // Allows 0.1 s, or 1,600 samples, for speech to be noticed after its placement; a start before
    // the placement fails.
    EXPECT_LT(heard[i].start, times[i] + 0.1);
    if (i + 1 < heard.size()) {
      EXPECT_LT(heard[i].end, times[i + 1]);
    }
  }
  EXPECT_EQ(heard[3].text, "velio");
  EXPECT_EQ(heard[4].text, "\xd7\xa0\xd7\x92\xd7\x9f");
}

TEST_F(VoiceCorpusTest, AWholeCorpusPlacesTwelveAndCutsAtTheEnd) {
  ASSERT_TRUE(prepare(main_file(main_), side_file(sentences_), side_file(wake_)));
  // The noise is the same on each call, so filling a second buffer gives the floor under the mix
  // and lets the sums be compared exactly.
  std::vector<float> noise(kVoiceTrackSamples);
  voice_track_fill_noise(noise.data());
  EXPECT_LE(*std::max_element(noise.begin(), noise.end()), 0.0003f);
  EXPECT_GE(*std::min_element(noise.begin(), noise.end()), -0.0003f);
  // "pause" sits at 1.0 s and at 3.6 s; nothing before it.
  EXPECT_EQ(track_[15999], noise[15999]);
  // 1.0 s is sample 16000, so 15999 must still be bare noise. 1000 / 32768 is exact in a float,
  // which leaves only the addition to round.
  EXPECT_EQ(track_[16000], noise[16000] + 1000.0f / 32768.0f);
  // 3.6 s is sample 57600. The entry has 800 samples, so offset 799 is its last and offset 800 is
  // noise again.
  EXPECT_EQ(track_[57600 + 799], noise[57600 + 799] + 1000.0f / 32768.0f);
  EXPECT_EQ(track_[57600 + 800], noise[57600 + 800]);
  // The last wake phrase runs past 24 s: cut at the end, still counted.
  EXPECT_EQ(track_[kVoiceTrackSamples - 1], noise[kVoiceTrackSamples - 1] + 0.5f);
  EXPECT_EQ(track_[324799], noise[324799]);
  EXPECT_EQ(track_[324800], noise[324800] + 0.5f);
}

TEST_F(VoiceCorpusTest, LimitsAndIncompleteCorpora) {
  // Takes the list by value, so adding the extra entry leaves the fixture's own list as it was for
  // the next case.
  auto with = [](std::vector<Entry> entries, Entry extra) {
    entries.push_back(extra);
    return entries;
  };
  const std::string main = main_file(main_), sentences = side_file(sentences_), wake = side_file(wake_);
  // Two bytes are one sample, so the last entry announces 64,000 samples while 63,999 follow.
  std::string truncated = wake.substr(0, wake.size() - 2);
  std::string wrong_magic = main;
  wrong_magic[3] = '2';
  std::vector<Entry> missing_one(main_.begin(), main_.end() - 1);
  struct Case {
    const char* what;
    std::string main, sentences, wake;
    bool prepared;
  };
  // The limits come in pairs, the largest size accepted and the first one refused. The extra
  // entries are not utterances the schedule needs, so unknown names are allowed but still have to
  // keep the limits. A needed utterance must occur exactly once: both a second copy and a missing
  // one are refused.
  const Case cases[] = {
      {"whole", main, sentences, wake, true},
      {"name of 127 bytes", main_file(with(main_, {std::string(127, 'n'), 10, 1})), sentences, wake, true},
      {"name of 128 bytes", main_file(with(main_, {std::string(128, 'n'), 10, 1})), sentences, wake, false},
      {"79,999 samples", main_file(with(main_, {"other", 79999, 1})), sentences, wake, true},
      {"80,000 samples", main_file(with(main_, {"other", 80000, 1})), sentences, wake, false},
      {"143,999 samples", main, side_file(with(sentences_, {"other", 143999, 1})), wake, true},
      {"144,000 samples", main, side_file(with(sentences_, {"other", 144000, 1})), wake, false},
      {"key of 1,023 bytes", main, side_file(with(sentences_, {std::string(1023, 'k'), 1, 1})), wake, true},
      {"key of 1,024 bytes", main, side_file(with(sentences_, {std::string(1024, 'k'), 1, 1})), wake, false},
      {"text of 511 bytes", main, side_file(sentences_, 511), wake, true},
      {"text of 512 bytes", main, side_file(sentences_, 512), wake, false},
      {"an utterance twice", main_file(with(main_, main_[0])), sentences, wake, false},
      {"an utterance missing", main_file(missing_one), sentences, wake, false},
      {"short samples", main, sentences, truncated, false},
      {"wrong magic", wrong_magic, sentences, wake, false},
      {"sentences beside it missing", main, "", wake, false},
      {"wake beside it missing", main, sentences, "", false},
      {"both missing", main, "", "", false},
      {"side file with main's magic", main, main, wake, false},
  };
  // Good and bad corpora alternate in one folder and one track buffer, so a refusal must not
  // affect the case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(prepare(c.main, c.sentences, c.wake), c.prepared);
  }
  EXPECT_FALSE(voice_test_prepare((dir_ + "/none.bin").c_str(), track_.data()));
  EXPECT_FALSE(voice_test_prepare(nullptr, track_.data()));
}

// A path without a folder finds its side files in the working folder.
TEST_F(VoiceCorpusTest, SideFilesOfABareNameAreInTheWorkingFolder) {
  ASSERT_TRUE(prepare(main_file(main_), side_file(sentences_), side_file(wake_)));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is kept and judged after the working folder is restored; a failing check here would
  // otherwise leave later tests running inside the scratch folder that TearDown removes.
  bool prepared = voice_test_prepare("corpus.bin", track_.data());
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(prepared);
}

}  // namespace
}  // namespace media::program
