// The reader against media made by ffmpeg: every fixture's tracks and
// samples match ffprobe (compare_ffprobe.py), seeks land on the sync samples
// ffprobe lists, and the track fields ffprobe does not show are checked
// against what the fixture recipe wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/input/file_block_source.h"
#include "engine/input/mp4_emit.h"
#include "tests/core/test_support.h"
#include "tests/input/input_test_support.h"

namespace media::test {
namespace {

// The tests open media files through the file-backed block source, step the container reader over
// them, and compare tracks, samples, seeks and PCM runs with ffprobe's answers or with fixed
// values. FileReader owns the arena, the source and the reader; open_movie steps it up to the emit
// state, after which a test looks up track fields and sample locations, seeks, or steps on for
// records. ffprobe's key frame times are in track ticks and the reader's in 100 ns units, so the
// seek tests rescale before they compare. A missing fixture skips a test and does not fail it.
std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/input/" + name; }

// Opening for reading is the check, so a file that exists but cannot be read counts as missing
// too.
bool have(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The skip returns from the enclosing test body. Inside a loop over fixtures, the first missing
// file therefore ends the whole test and the names after it are not tried.
#define REQUIRE_FIXTURE(path) \
  if (!have(path)) GTEST_SKIP() << "fixture missing (run tests/fixtures/make.sh): " << path

// A reader over a fixture file, with the file source.
struct FileReader {
  core::Arena arena;
  platform::FileBlockSource source;
  input::ContainerReader reader;
  // Stays false unless both the source and the reader accept their setup, so tests assert it
  // before the first step.
  bool open = false;
  explicit FileReader(const std::string& path) {
    core::arena_construct(&arena);
    // 96 MiB in all. The reader's work size below is 48 MiB of it, and the source is handed the
    // same arena.
    core::arena_init(&arena, 96 << 20);
    platform::file_block_source_init(&source);
    input::container_reader_init(&reader);
    // The && matters: the reader is configured only over a source that has opened.
    open = platform::file_block_source_open(&source, &arena, path.c_str(), platform::kFileSourceDefaultRequest) &&
           input::container_configure(&reader, &arena, &source, input::ContainerOptions{8, 48 << 20, 1});
  }
  // Teardown runs against the order of setup: the reader was configured over the source, and both
  // were given the arena, so the arena goes last.
  ~FileReader() {
    input::container_close(&reader);
    platform::file_block_source_close(&source);
    core::arena_release(&arena);
  }
  // Steps until the reader emits (or fails); returns the steps spent in Prepare.
  uint32_t open_movie() {
    // The state is looked at before each step, so the step that enters Prepare is not counted and
    // the one that leaves it is.
    uint32_t prepare_steps = 0;
    for (int i = 0; i < 1000000; ++i) {
      // The emit state is tested before stepping, so no step is taken in it here and the call
      // below can do without a sink. The kind is tested first because the mp4 state only says
      // something for an ISO BMFF file.
      if (reader.kind == input::kContainerIsoBmff && reader.mp4.state == input::kMp4Emit) break;
      if (reader.kind == input::kContainerIsoBmff && reader.mp4.state == input::kMp4Prepare) ++prepare_steps;
      if (input::container_step(&reader, nullptr, nullptr) == input::kStepFailed) break;
    }
    return prepare_steps;
  }
};

// Holds no state of its own; the parameter is a file name within the fixture directory.
class FfprobeMatch : public ::testing::TestWithParam<const char*> {};

TEST_P(FfprobeMatch, TracksAndSamples) {
  const std::string path = fixture(GetParam());
  REQUIRE_FIXTURE(path);
  int status = 0;
  // The script gets the dump tool and the media path. Its error output is merged into the captured
  // text, so a mismatch is explained in the failure message.
  const std::string out = run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                                          "/tests/input/compare_ffprobe.py " + VELIO_DUMP_TOOL + " " + path + " 2>&1",
                                      &status);
  // The script's exit status is the whole verdict; the text is only shown.
  EXPECT_EQ(status, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FfprobeMatch,
                         ::testing::Values("h264_bframes.mp4", "h264_faststart.mp4", "hevc_main.mp4",
                                           "hevc_main10.mp4", "pcm_s16le.mov", "pcm_s16be.mov", "pcm_s8_twos.mov",
                                           "opus.mp4", "aac_6ch.mp4", "aac_8ch.mp4", "tx3g.mp4", "colour_bt709.mp4",
                                           "colour_pq.mp4", "colour_hlg.mp4", "sar.mp4", "rotate90.mp4",
                                           "itsoffset.mp4", "fragmented.mp4", "chapters.mp4", "long_3h.mp4",
                                           "bench_1080p.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so "sar.mp4" becomes "sar_mp4". Two files must not become equal
                           // this way, as the names have to be unique.
                           std::string n = info.param;
                           for (char& c : n) {
                             // isalnum is undefined for negative values, which a plain char can
                             // hold; the cast rules them out.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Presentation times (ticks) of the video key frames as ffprobe lists them.
std::vector<int64_t> ffprobe_key_pts(const std::string& path) {
  // The status is not consulted. The callers assert a least number of keys instead, so an empty
  // answer stops them there.
  int status = 0;
  const std::string out = run_command(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 '" + path + "'", &status);
  std::vector<int64_t> keys;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t comma = line.find(',');
    // A line reads like "1024,K__": the time, a comma, the flags. The search for K starts at the
    // comma, and packets without it are dropped.
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos) {
      keys.push_back(std::stoll(line.substr(0, comma)));
    }
    // A last line without a newline has been parsed by now. Going on would set `at` to npos + 1,
    // which wraps to 0 and would read the text again from its start.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return keys;
}

// A size of 0 marks the slot as empty. Once a record of track 1 is in, later ones are ignored
// until the caller clears it.
bool first_video(void* context, const input::SampleRecord* r) {
  auto* out = static_cast<input::SampleRecord*>(context);
  if (out->size == 0 && r->track_id == 1) *out = *r;
  return true;
}

TEST(Fixtures, SeeksLandOnTheSyncSamplesFfprobeLists) {
  for (const char* name : {"h264_bframes.mp4", "long_3h.mp4"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture(name);
    REQUIRE_FIXTURE(path);
    const std::vector<int64_t> keys = ffprobe_key_pts(path);
    ASSERT_GT(keys.size(), 1u);
    FileReader f(path);
    ASSERT_TRUE(f.open);
    f.open_movie();
    input::Mp4Reader* mp4 = &f.reader.mp4;
    const uint32_t scale = mp4->tracks[0].info.timescale;
    uint32_t epoch = 1;
    // The stride keeps this to at most seven seeks spread over the file: 20 keys give a stride of
    // 3 and the keys 0, 3, 6 up to 18.
    for (size_t k = 0; k < keys.size(); k += keys.size() / 7 + 1) {
      // Just before the next key frame: the seek lands on key k.
      const int64_t next = k + 1 < keys.size() ? keys[k + 1] : keys[k] + 1;
      int64_t target = 0;
      ASSERT_TRUE(input::mp4_rescale_to_100ns(next - 1, scale, &target));
      const int32_t s = input::mp4_find_sync_sample(mp4, 0, target);
      input::SampleLocation where;
      ASSERT_TRUE(input::mp4_sample_info(mp4, 0, uint32_t(s), &where));
      int64_t expected = 0;
      // The expected time goes through the same rescaling as the target, so rounding cannot make
      // the comparison differ.
      input::mp4_rescale_to_100ns(keys[k], scale, &expected);
      EXPECT_EQ(where.pts, expected) << "key " << k;
      EXPECT_EQ(where.sync, 1);
      // Each seek takes a new epoch, the first one 2. The check on the record below shows that it
      // belongs to this seek and not to an earlier one.
      ASSERT_TRUE(input::mp4_seek_epoch(mp4, target, ++epoch, 2));
      input::SampleRecord got{};
      // If no record of track 1 comes within 64 steps, `got` stays zeroed and the keyframe check
      // below fails.
      for (int i = 0; i < 64 && got.size == 0; ++i) {
        if (input::container_step(&f.reader, &got, first_video) == input::kStepFailed) break;
      }
      EXPECT_EQ(got.keyframe, 1u);
      EXPECT_EQ(got.pts, expected);
      EXPECT_EQ(got.epoch, epoch);
    }
  }
}

// A fragmented file seeks by fragment: forward past what was read (the
// walk over the moofs), back into what was (the fragments already seen),
// and to the start. Each lands on the key frame at or before the target,
// whether the fragments begin at key frames or are cut by duration alone.
TEST(Fixtures, FragmentedSeeksLandOnTheKeyFramesFfprobeLists) {
  const std::string fragmented[] = {fixture("fragmented.mp4"),
                                    std::string(VELIO_FIXTURE_DIR) + "/conformance/frag_duration.mp4"};
  for (const std::string& path : fragmented) {
    SCOPED_TRACE(path);
    REQUIRE_FIXTURE(path);
    const std::vector<int64_t> keys = ffprobe_key_pts(path);
    ASSERT_GT(keys.size(), 2u);
    FileReader f(path);
    ASSERT_TRUE(f.open);
    input::Mp4Reader* mp4 = &f.reader.mp4;
    // This waits for movie_ready and not for the emit state as open_movie does; seeking must
    // already be possible at that point.
    for (int i = 0; i < 100000 && mp4->movie_ready == 0; ++i) {
      ASSERT_NE(input::container_step(&f.reader, nullptr, nullptr), input::kStepFailed);
    }
    ASSERT_TRUE(input::container_can_seek(&f.reader));
    const uint32_t scale = mp4->tracks[0].info.timescale;
    auto at = [&](int64_t ticks) {
      int64_t t = 0;
      input::mp4_rescale_to_100ns(ticks, scale, &t);
      return t;
    };
    // More than two keys were asserted, so last is at least 2 and the indexes last - 1 and 2 used
    // in the table exist.
    const size_t last = keys.size() - 1;
    // Just before key k + 1 lands on key k; exactly on a key lands on it.
    const struct {
      // Both times are in 100 ns units. The seeks share one reader and their order counts: far
      // forward, back to key 1, past the last key, back to just before key 2, then the start.
      int64_t target;
      int64_t key;
    } seeks[] = {{at(keys[last]) - 1, at(keys[last - 1])}, {at(keys[1]), at(keys[1])},
                 {at(keys[last]) + 1, at(keys[last])},     {at(keys[2]) - 1, at(keys[1])},
                 {0, at(keys[0])}};
    struct FirstVideo {
      // The sink captures nothing, so the reader it must return leases to travels in the context.
      input::ContainerReader* reader;
      input::SampleRecord got;
    } first{&f.reader, {}};
    // Every lease goes back at once, so a long walk never runs out of tickets.
    const input::SampleSink sink = [](void* context, const input::SampleRecord* r) {
      auto* c = static_cast<FirstVideo*>(context);
      // The record is copied before its lease is returned; the test needs only its times and flags
      // afterwards.
      if (c->got.size == 0 && r->track_id == 1) c->got = *r;
      input::container_release_lease(c->reader, r);
      return true;
    };
    uint32_t epoch = 1;
    for (const auto& c : seeks) {
      SCOPED_TRACE(c.target);
      ASSERT_TRUE(input::mp4_seek_epoch(mp4, c.target, ++epoch, 2));
      // Clearing the size lets the sink store again. `got` refers to the same record, so the loop
      // condition sees what the sink writes.
      first.got = input::SampleRecord{};
      const input::SampleRecord& got = first.got;
      for (int i = 0; i < 100000 && got.size == 0; ++i) {
        ASSERT_NE(input::container_step(&f.reader, &first, sink), input::kStepFailed);
      }
      EXPECT_EQ(got.keyframe, 1u);
      EXPECT_EQ(got.pts, c.key);
      EXPECT_EQ(got.epoch, epoch);
    }
    EXPECT_GT(mp4->fragment_index_count, 2u) << "the fragments read are kept for later seeks";
  }
}

// Keeps every record but returns no lease; that is left to the caller.
bool keep_record(void* context, const input::SampleRecord* r) {
  static_cast<std::vector<input::SampleRecord>*>(context)->push_back(*r);
  return true;
}

// MOV keeps PCM one frame a sample; the reader gives a chunk's frames in
// runs of at most 1024, each exactly one of the packets ffprobe lists.
TEST(Fixtures, PcmComesInRunsLikeFfprobesPackets) {
  for (const char* name : {"pcm_s16le.mov", "pcm_s8_twos.mov"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture(name);
    REQUIRE_FIXTURE(path);
    int status = 0;
    const std::string out = run_command(
        "ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 '" + path + "'", &status);
    ASSERT_EQ(status, 0);
    std::vector<std::pair<uint64_t, uint32_t>> want;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t comma = line.find(',');
      // Lines with no comma, such as blank ones, hold no packet.
      if (comma == std::string::npos) continue;
      // ffprobe prints the size before the position whatever order was asked for, so "4096,36" is
      // stored as position 36 and size 4096.
      want.emplace_back(std::stoull(line.substr(comma + 1)), uint32_t(std::stoul(line.substr(0, comma))));
    }
    ASSERT_GT(want.size(), 1u);
    FileReader f(path);
    ASSERT_TRUE(f.open);
    f.open_movie();
    std::vector<input::SampleRecord> got;
    for (int i = 0; i < 1000000; ++i) {
      const size_t before = got.size();
      const input::ReaderStepResult r = input::container_step(&f.reader, &got, keep_record);
      // Only the newest record's lease is returned, which relies on a step giving at most one
      // record.
      if (got.size() > before) {
        ASSERT_TRUE(input::container_release_lease(&f.reader, &got.back()));
      }
      if (r == input::kStepEnd || r == input::kStepFailed) break;
    }
    // Also catches a reader that failed early, and keeps want[k] in range below.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].size, want[k].second) << k;
      if (k > 0) {
        // Each run starts where the one before ended, without gap or overlap.
        EXPECT_EQ(got[k].pts, got[k - 1].pts + got[k - 1].duration) << k;
      }
    }
  }
}

TEST(Fixtures, LongTablesNeedSeveralPrepareSteps) {
  const std::string path = fixture("long_3h.mp4");
  REQUIRE_FIXTURE(path);
  FileReader f(path);
  ASSERT_TRUE(f.open);
  const uint32_t steps = f.open_movie();
  const input::TrackInfo* t = input::container_track(&f.reader, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->sample_count, 270000u);
  // Four steps cover 262,144 samples; the remaining 7,856 of the 270,000 need a fifth.
  EXPECT_GE(steps, 5u) << "at most 65,536 samples are checked a step";
}

// The byte at `position` of a file.
uint8_t byte_at(const std::string& path, uint64_t position) {
  // The callers have already opened the same path through FileReader. A position past the end
  // gives 255, as EOF is cut to a byte.
  FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, long(position), SEEK_SET);
  const int c = std::fgetc(f);
  std::fclose(f);
  return uint8_t(c);
}

TEST(Fixtures, TrackFieldsFfprobeDoesNotPrint) {
  struct Expect {
    const char* file;
    std::function<void(const input::TrackInfo&, const std::string&)> check;
  };
  const Expect cases[] = {
      {"rotate90.mp4",
       [](const input::TrackInfo& t, const std::string&) {
         EXPECT_EQ(t.matrix_a, 0);
         EXPECT_EQ(t.matrix_b, 1);
         // A quarter turn has a = 0, b = 1, c = -1 and d = 0; the -1 reads as 255, its value in an
         // unsigned byte.
         EXPECT_EQ(t.matrix_c, 255);
         EXPECT_EQ(t.matrix_d, 0);
         EXPECT_EQ(t.transform_unsupported, 0);
       }},
      {"pcm_s8_twos.mov",
       [](const input::TrackInfo& t, const std::string&) {
         EXPECT_EQ(t.pcm_bits, 8);
         EXPECT_EQ(t.pcm_signed, 1) << "'twos' is two's complement";
         EXPECT_EQ(t.pcm_little_endian, 0);
       }},
      {"pcm_s16le.mov",
       [](const input::TrackInfo& t, const std::string&) {
         EXPECT_EQ(t.pcm_bits, 16);
         EXPECT_EQ(t.pcm_little_endian, 1);
       }},
      {"h264_bframes.mp4",
       [](const input::TrackInfo& t, const std::string& path) {
         EXPECT_EQ(t.nal_length_size, 4);
         ASSERT_EQ(t.config_unit_count, 2u);
         // 7 and 8 are the H.264 NAL unit types of the sequence and picture parameter sets.
         EXPECT_EQ(t.config_units[0].kind, 7);
         EXPECT_EQ(t.config_units[1].kind, 8);
         // The low five bits of a NAL header hold its type: 0x67 & 31 is 7. The position must
         // therefore point at the unit itself, past its length field.
         EXPECT_EQ(byte_at(path, t.config_units[0].position) & 31, 7) << "a sequence parameter set in the file";
         EXPECT_GT(t.edit_media_time, 0) << "B-frame delay edit";
       }},
      {"hevc_main10.mp4",
       [](const input::TrackInfo& t, const std::string& path) {
         ASSERT_GE(t.config_unit_count, 3u);
         // 32, 33 and 34 are the HEVC types of the video, sequence and picture parameter sets.
         EXPECT_EQ(t.config_units[0].kind, 32);
         EXPECT_EQ(t.config_units[1].kind, 33);
         EXPECT_EQ(t.config_units[2].kind, 34);
         // HEVC keeps the type in the six bits above the lowest one: 0x42 >> 1 is 33.
         EXPECT_EQ((byte_at(path, t.config_units[1].position) >> 1) & 63, 33);
       }},
      {"aac_6ch.mp4",
       [](const input::TrackInfo& t, const std::string& path) {
         ASSERT_EQ(t.config_unit_count, 1u);
         EXPECT_EQ(t.config_units[0].kind, 5);
         // channelConfiguration: bits 1..4 of the AudioSpecificConfig's second byte.
         EXPECT_EQ((byte_at(path, t.config_units[0].position + 1) >> 3) & 15, 6);
       }},
      {"aac_8ch.mp4",
       [](const input::TrackInfo& t, const std::string& path) {
         // Eight channels are configuration 7, not 8, in the MPEG-4 table.
         EXPECT_EQ((byte_at(path, t.config_units[0].position + 1) >> 3) & 15, 7);
       }},
      {"opus.mp4",
       [](const input::TrackInfo& t, const std::string&) {
         EXPECT_EQ(t.sample_rate, 48000u);
         ASSERT_EQ(t.config_unit_count, 1u);
         EXPECT_EQ(t.config_units[0].length, 11u);
       }},
      {"itsoffset.mp4",
       [](const input::TrackInfo& t, const std::string&) { EXPECT_EQ(t.start_delay, 10000000); }},
      {"colour_pq.mp4",
       [](const input::TrackInfo& t, const std::string&) {
         EXPECT_EQ(t.has_colour, 1);
         EXPECT_EQ(t.has_range, 1);
       }},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = fixture(c.file);
    REQUIRE_FIXTURE(path);
    FileReader f(path);
    ASSERT_TRUE(f.open);
    f.open_movie();
    // Every case judges the track at index 0.
    const input::TrackInfo* t = input::container_track(&f.reader, 0);
    ASSERT_NE(t, nullptr);
    c.check(*t, path);
  }
}

TEST(Fixtures, ChaptersFromTheListAndTheTextTrack) {
  const std::string path = fixture("chapters.mp4");
  REQUIRE_FIXTURE(path);
  FileReader f(path);
  ASSERT_TRUE(f.open);
  f.open_movie();
  const input::Mp4Reader& mp4 = f.reader.mp4;
  ASSERT_EQ(mp4.chapter_count, 2u);
  EXPECT_STREQ(mp4.chapters[0].title, "Opening");
  EXPECT_STREQ(mp4.chapters[1].title, "Caf\xc3\xa9 scene");
  // One second in 100 ns units.
  EXPECT_EQ(mp4.chapters[1].start, 10000000);
  const input::TrackInfo* video = input::container_track(&f.reader, 0);
  ASSERT_NE(video, nullptr);
  // This is a track id, not an index: the text track with id 2 is read below at index 1.
  EXPECT_EQ(video->chapter_track_id, 2u);
  // The chapter text track is read by location, without emitting it.
  input::SampleLocation where;
  // Track and sample are both counted from 0, so this is the second chapter's text; its time must
  // agree with the list's second entry.
  ASSERT_TRUE(input::mp4_sample_info(&f.reader.mp4, 1, 1, &where));
  EXPECT_EQ(where.pts, 10000000);
  EXPECT_EQ(where.duration, 10000000);
}

}  // namespace
}  // namespace media::test
