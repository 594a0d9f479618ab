// The Matroska reader on hand-made files (the odd cases) and on ffmpeg- and
// mkvmerge-made fixtures checked against ffprobe and mkvinfo.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/input/matroska_index.h"
#include "tests/input/input_test_support.h"
#include "tests/matroska/ebml_writer.h"

using namespace media;
using namespace media::input;
using namespace media::test::ebml;
using media::test::MemorySource;
using media::test::ReaderFixture;

namespace {

struct MkvRun {
  std::unique_ptr<MemorySource> source;
  std::unique_ptr<ReaderFixture> fixture;
  std::vector<SampleRecord> records;
  ReaderStepResult last = kStepProgress;
  MatroskaReader* mkv() { return &fixture->reader.matroska; }
  uint8_t error() { return container_error(&fixture->reader, nullptr, nullptr); }
};

bool keep(void* context, const SampleRecord* record) {
  static_cast<std::vector<SampleRecord>*>(context)->push_back(*record);
  return true;
}

std::unique_ptr<MkvRun> run_mkv(const std::string& bytes, uint32_t max_tracks = 8, uint32_t max_request = 0x100000) {
  auto run = std::make_unique<MkvRun>();
  run->source = std::make_unique<MemorySource>(bytes, max_request);
  run->fixture = std::make_unique<ReaderFixture>(run->source.get(), 8 << 20, max_tracks);
  bool enabled = false;
  std::vector<SampleRecord> batch;
  for (int steps = 0; steps < 1000000; ++steps) {
    batch.clear();
    run->last = container_step(&run->fixture->reader, &batch, keep);
    for (const auto& r : batch) {
      EXPECT_TRUE(container_release_lease(&run->fixture->reader, &r));
      run->records.push_back(r);
    }
    if (!enabled && run->fixture->reader.kind == kContainerMatroska && run->mkv()->clusters_reached != 0) {
      for (uint32_t i = 0; i < run->mkv()->track_count; ++i) matroska_enable_track(run->mkv(), i, true);
      enabled = true;
    }
    if (run->last == kStepEnd || run->last == kStepFailed) break;
  }
  return run;
}

std::string one_video_file(const std::string& clusters, const std::string& video_extra = "") {
  return file(info() + tracks(h264_track(1, video_extra)) + clusters);
}

TEST(MatroskaReader, UnknownSizeSegmentAndClustersRunToTheNextClusterAndTheEnd) {
  const std::string body = info() + tracks(h264_track(1)) +
                           cluster_unknown(0, simple_block(1, 0, 0x80, "aaaa") + simple_block(1, 40, 0, "bbb")) +
                           cluster_unknown(80, simple_block(1, 0, 0, "cc"));
  auto run = run_mkv(header("matroska") + segment_unknown(body));
  ASSERT_EQ(run->last, kStepEnd);
  ASSERT_EQ(run->records.size(), 3u);
  EXPECT_EQ(run->records[0].size, 4u);
  EXPECT_EQ(run->records[0].keyframe, 1u);
  EXPECT_EQ(run->records[1].pts, 400000);
  EXPECT_EQ(run->records[2].pts, 800000);
  EXPECT_TRUE(container_can_seek(&run->fixture->reader));
}

// A damaged byte in a block's relative time moves it by up to half a
// minute: far past the stated duration (4 s) it would hold the end of the
// media, far before 0 stand before every other block. Such a block is timed
// at its cluster and counted; one within reach keeps its time.
TEST(MatroskaReader, BlockTimesFarOutsideTheSegmentAreTimedAtTheirCluster) {
  const struct {
    int16_t relative;
    int64_t pts;  // 100 ns
    uint32_t clamped;
  } cases[] = {
      {40, 10400000, 0},
      {int16_t(0x7F28), 10000000, 1},  // the top byte of 40 damaged: 33.5 s
      {int16_t(0x8028), 10000000, 1},  // -31.7 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string body = info(1000000, 4000.0f) + tracks(h264_track(1)) +
                             cluster(0, simple_block(1, 0, 0x80, "aaaa")) +
                             cluster(1000, simple_block(1, 0, 0, "bbb") + simple_block(1, c.relative, 0, "cc")) +
                             cluster(2000, simple_block(1, 0, 0, "d"));
    auto run = run_mkv(header("matroska") + segment(body));
    ASSERT_EQ(run->last, kStepEnd);
    ASSERT_EQ(run->records.size(), 4u);
    EXPECT_EQ(run->records[2].pts, c.pts);
    EXPECT_EQ(run->mkv()->times_clamped, c.clamped);
    EXPECT_LE(run->mkv()->tracks[0].info.duration, 40000000 + 100000000) << "the track's span";
  }
}

// Lacing cases: {flags, lace bytes and frames, expected frame sizes (empty: ignored)}.
TEST(MatroskaReader, LacingTable) {
  std::string f300(300, 'x'), f200(200, 'y'), rest(50, 'z');
  struct Case {
    const char* name;
    uint8_t flags;
    std::string body;
    std::vector<uint32_t> sizes;
  };
  const std::vector<Case> cases = {
      // Xiph: 300 = 255 + 45, 200.
      {"xiph", 0x82, std::string("\x02\xFF\x2D\xC8", 4) + f300 + f200 + rest, {300, 200, 50}},
      // EBML: first 300 (vint 0x412C), delta -100: raw 63 - 100 + ... one-byte delta bias 63 -> 0x80 | (63 - 100)?
      // -100 needs two bytes: bias 8191, raw 8091 = 0x1F9B -> 0x5F 0x9B.
      {"ebml negative delta", 0x86, std::string("\x02\x41\x2C\x5F\x9B", 5) + f300 + f200 + rest, {300, 200, 50}},
      // One-byte delta -63 (raw 0): the smallest one byte can say.
      {"ebml one-byte delta", 0x86, std::string("\x02\x41\x2C\x80", 4) + f300 + std::string(237, 'y') + rest,
       {300, 237, 50}},
      // A delta that makes the second size negative ignores the block.
      {"ebml negative size", 0x86, std::string("\x02\x81\x5F\x9B", 4) + rest, {}},
      {"fixed", 0x84, std::string("\x02", 1) + std::string(1002, 'f'), {334, 334, 334}},
      {"fixed remainder", 0x84, std::string("\x02", 1) + std::string(1000, 'f'), {}},
      {"xiph beyond the body", 0x82, std::string("\x02\xFF\xFF\xFF", 4), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clusters = cluster(0, el(0xA3, std::string("\x81\x00\x00", 3) + char(c.flags) + c.body));
    auto run = run_mkv(one_video_file(clusters, uint_el(0x23E383, 40000000)));
    ASSERT_EQ(run->last, kStepEnd);
    ASSERT_EQ(run->records.size(), c.sizes.size());
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      EXPECT_EQ(run->records[k].size, c.sizes[k]);
      EXPECT_EQ(run->records[k].pts, int64_t(k) * 400000);  // block time + k x default duration
    }
  }
}

TEST(MatroskaReader, HeaderRefusals) {
  const std::string good_tracks = tracks(h264_track(1));
  const std::string clusters = cluster(0, simple_block(1, 0, 0x80, "aaaa"));
  std::string many;
  for (int i = 0; i < 4; ++i) many += h264_track(uint64_t(i + 1));
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t error;
  };
  const std::vector<Case> cases = {
      {"no DocType", header(nullptr) + segment(info() + good_tracks + clusters), kReaderErrorUnsupported},
      {"other DocType", header("mkv3d") + segment(info() + good_tracks + clusters), kReaderErrorUnsupported},
      {"cluster before tracks", file(info() + clusters + good_tracks), kReaderErrorMalformed},
      {"second Tracks", file(good_tracks + good_tracks + clusters), kReaderErrorMalformed},
      {"Tracks of 9 MiB", file(info() + tracks(h264_track(1) + el(0xEC, std::string(9 << 20, '\0'))) + clusters),
       kReaderErrorLimits},
      {"Vorbis only", file(tracks(track(1, 2, "A_VORBIS", audio(48000, 2) + codec_private("x"))) + clusters),
       kReaderErrorUnsupported},
      {"avcC with a 5-byte CodecPrivate", file(tracks(track(1, 1, "V_MPEG4/ISO/AVC",
                                                             video(64, 48) + codec_private("\x01\x64\x00\x1E\xFF"))) +
                                                clusters),
       kReaderErrorCodecConfig},
      {"avcC with 3-byte lengths",
       file(tracks(track(1, 1, "V_MPEG4/ISO/AVC", video(64, 48) + codec_private(std::string("\x01\x64\x00\x1E\xFE\xE1\x00\x04\x67\x64\x00\x1E\x01\x00\x01\x68", 16)))) + clusters),
       kReaderErrorCodecConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_mkv(c.bytes, 8, 16 << 20);
    EXPECT_EQ(run->last, kStepFailed);
    EXPECT_EQ(run->error(), c.error);
  }
  auto webm = run_mkv(header("webm") + segment(info() + good_tracks + clusters));
  EXPECT_EQ(webm->last, kStepEnd);
}

// What the EBML header says a reader must know: read versions this reader
// does not know are refused, the fields as the usual writers set them play.
TEST(MatroskaReader, HeaderReadVersions) {
  const std::string body = segment(info() + tracks(h264_track(1)) + cluster(0, simple_block(1, 0, 0x80, "aaaa")));
  const std::string as_written = uint_el(0x42F7, 1) + uint_el(0x42F2, 4) + uint_el(0x42F3, 8);
  struct Case {
    const char* name;
    std::string fields;
    bool plays;
  };
  const std::vector<Case> cases = {
      {"as writers set it", as_written + uint_el(0x4287, 4) + uint_el(0x4285, 2), true},
      {"defaults", "", true},
      {"EBML read version 2", uint_el(0x42F7, 2) + uint_el(0x4287, 4) + uint_el(0x4285, 2), false},
      {"document read version above its version", as_written + uint_el(0x4287, 2) + uint_el(0x4285, 3), false},
      {"document read version 5", as_written + uint_el(0x4287, 5) + uint_el(0x4285, 5), false},
      {"document read version 0", as_written + uint_el(0x4287, 4) + uint_el(0x4285, 0), false},
      {"sizes of 9 bytes", uint_el(0x42F7, 1) + uint_el(0x42F3, 9), false},
      {"ids of 5 bytes", uint_el(0x42F2, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_mkv(versioned_header(c.fields) + body, 8, 16 << 20);
    EXPECT_EQ(run->last, c.plays ? kStepEnd : kStepFailed);
    if (!c.plays) {
      EXPECT_EQ(run->error(), kReaderErrorUnsupported);
    }
  }
}

TEST(MatroskaReader, TrackFields) {
  const std::string name31 = std::string(29, 'n') + "\xC3\xA9";       // 31 bytes ending in a 2-byte character
  const std::string name40 = std::string(30, 'n') + "\xC3\xA9" + std::string(8, 'm');  // byte 31 starts it
  const std::string entries =
      h264_track(1, text_el(0x22B59C, "ger") + text_el(0x22B59D, "pt-BR") + text_el(0x536E, name31) +
                        el(0xE0, uint_el(0x54B0, 128) + uint_el(0x54BA, 48))) +
      track(2, 1, "V_MPEG4/ISO/AVC",
            text_el(0x22B59D, "FR") + text_el(0x22B59C, "eng") + text_el(0x536E, name40) +
                video(64, 48, uint_el(0x54B0, 128) + uint_el(0x54BA, 48) + uint_el(0x54B2, 3)) +
                codec_private(kAvcC)) +
      track(3, 2, "A_OPUS", audio(44100, 2) + codec_private(kOpusHead) + uint_el(0x56AA, 6500000)) +
      track(4, 17, "S_TEXT/UTF8", text_el(0x22B59C, "")) +
      track(5, 2, "A_AAC/MPEG4/LC", audio(48000, 2) + codec_private(kAacConfig));
  auto run = run_mkv(file(info() + tracks(entries) + cluster(0, simple_block(1, 0, 0x80, "a"))), 4);
  MatroskaReader* r = run->mkv();
  ASSERT_EQ(r->track_count, 4u);
  EXPECT_EQ(r->tracks_skipped, 1u);
  const TrackInfo& v1 = r->tracks[0].info;
  EXPECT_STREQ(v1.language, "pt");
  EXPECT_EQ(std::string(v1.name), name31);
  EXPECT_EQ(v1.sar_num, 2u);  // 128x48 shown for 64x48 pixels
  EXPECT_EQ(v1.sar_den, 1u);
  EXPECT_EQ(v1.nal_length_size, 4u);
  EXPECT_EQ(v1.config_unit_count, 2u);
  const TrackInfo& v2 = r->tracks[1].info;
  EXPECT_STREQ(v2.language, "fr");
  EXPECT_EQ(std::string(v2.name), std::string(30, 'n'));
  EXPECT_EQ(v2.sar_num, 0u);  // DisplayUnit 3 is not pixels
  const TrackInfo& opus = r->tracks[2].info;
  EXPECT_EQ(opus.channels, 1u);  // OpusHead wins over the entry
  EXPECT_EQ(opus.sample_rate, 48000u);
  EXPECT_EQ(r->tracks[2].codec_delay, 65000u);
  const TrackInfo& text = r->tracks[3].info;
  EXPECT_STREQ(text.language, "und");
  EXPECT_EQ(text.codec, kCodecText);
  EXPECT_EQ(text.config_unit_count, 0u);
}

TEST(MatroskaReader, OverflowingTimesFailAndOverflowingDurationsAreUnknown) {
  // A cluster timecode near the top of i64 ticks overflows in 100 ns.
  auto late = run_mkv(one_video_file(cluster(0x7FFFFFFFFFFFFF00ull, simple_block(1, 0, 0x80, "a"))));
  EXPECT_EQ(late->last, kStepFailed);
  EXPECT_EQ(late->error(), kReaderErrorTimestamps);
  // BlockDuration x timecode scale overflows: the duration is unknown and
  // taken from the next block instead.
  const std::string group = el(0xA0, el(0xA1, std::string("\x81\x00\x00\x00", 4) + "abc") +
                                         uint_el(0x9B, 0x7FFFFFFFFFFFull));
  auto run = run_mkv(one_video_file(cluster(0, group + simple_block(1, 40, 0, "d"))));
  ASSERT_EQ(run->last, kStepEnd);
  ASSERT_EQ(run->records.size(), 2u);
  EXPECT_EQ(run->records[0].keyframe, 1u);  // no ReferenceBlock
  EXPECT_EQ(run->records[0].duration, 400000);
}

TEST(MatroskaReader, DurationsFromFollowingBlocks) {
  // Video with B-frames: +80, +40, +120 ms after the first gives 40 ms.
  auto video = run_mkv(one_video_file(cluster(0, simple_block(1, 0, 0x80, "a") + simple_block(1, 80, 0, "b") +
                                                     simple_block(1, 40, 0, "c") + simple_block(1, 120, 0, "d"))));
  ASSERT_EQ(video->records.size(), 4u);
  EXPECT_EQ(video->records[0].duration, 400000);
  EXPECT_EQ(video->records[3].duration, 400000);  // the last video block
  // Text: +3 s gives 3 s, +9 s is cut to 5 s, the last gets 5 s.
  const std::string entries = h264_track(1) + track(2, 17, "S_TEXT/UTF8");
  auto text = run_mkv(file(info() + tracks(entries) +
                           cluster(0, simple_block(1, 0, 0x80, "v") + simple_block(2, 0, 0x80, "one") +
                                          simple_block(2, 3000, 0x80, "two") + simple_block(2, 12000, 0x80, "three"))));
  std::vector<int64_t> durations;
  for (const auto& r : text->records) {
    if (r.track_id == 2) durations.push_back(r.duration);
  }
  EXPECT_EQ(durations, (std::vector<int64_t>{30000000, 50000000, 50000000}));
}

TEST(MatroskaReader, OpusFollowsTheSampleClock) {
  // TOC 0x98: configuration 19 (CELT, 20 ms), code 0: 960 samples each.
  const std::string p = std::string("\x98", 1) + "pp";
  const std::string blocks = simple_block(1, 0, 0x80, p) + simple_block(1, 21, 0x80, p) +  // 1 ms off: kept
                             simple_block(1, 43, 0x80, p) +                                 // 3 ms off: restart
                             simple_block(1, 63, 0x80, p);
  auto run = run_mkv(file(info() + tracks(opus_track(1)) + cluster(0, blocks)));
  ASSERT_EQ(run->records.size(), 4u);
  EXPECT_EQ(run->records[0].pts, 0);
  EXPECT_EQ(run->records[1].pts, 200000);
  EXPECT_EQ(run->records[2].pts, 430000);
  EXPECT_EQ(run->records[3].pts, 630000);
  EXPECT_EQ(run->records[0].duration, 200000);
}

TEST(MatroskaReader, SeeksAndQueriesNeedTheWholeIndex) {
  std::string blocks;
  for (int i = 0; i < 100; ++i) blocks += simple_block(1, int16_t(i * 40), i % 10 == 0 ? 0x80 : 0, "frame");
  const std::string bytes = one_video_file(cluster(0, blocks));
  MemorySource source(bytes);
  ReaderFixture f(&source);
  MatroskaReader* r = &f.reader.matroska;
  std::vector<SampleRecord> got;
  while (f.reader.kind == kContainerUnknown || r->state < kMkvStateClusters) {
    ASSERT_NE(container_step(&f.reader, &got, keep), kStepFailed);
  }
  EXPECT_FALSE(matroska_seek(r, 0, 0));
  EXPECT_EQ(container_find_sync_sample(&f.reader, 0, 0), -1);
  while (!container_can_seek(&f.reader)) ASSERT_NE(container_step(&f.reader, &got, keep), kStepFailed);
  for (const auto& s : got) container_release_lease(&f.reader, &s);
  EXPECT_EQ(container_find_sync_sample(&f.reader, 0, 12345678), 30);  // 1.23 s: keyframe at 1.2 s
  EXPECT_EQ(container_samples_until_time(&f.reader, 0, 30, 13000000, 0xFFFFFFFFu), 2u);
  EXPECT_EQ(container_samples_until_time(&f.reader, 0, 99, 90000000, 0xFFFFFFFFu), 0xFFFFFFFFu);
  ASSERT_TRUE(matroska_seek_epoch(r, 12345678, 2, 0));
  got.clear();
  while (got.empty()) ASSERT_NE(container_step(&f.reader, &got, keep), kStepFailed);
  EXPECT_EQ(got[0].pts, 12000000);
  EXPECT_EQ(got[0].epoch, 2u);
  EXPECT_TRUE(container_release_lease(&f.reader, &got[0]));
  SampleRecord future = got[0];
  future.epoch = 3;
  EXPECT_FALSE(container_release_lease(&f.reader, &future));
  // Exact seek stays in the cursor's group of pictures (cursor at 1.24 s):
  // 2 s lies in a later group, 1.32 s in this one with frame 1.2 s to skip.
  uint32_t count = 0;
  EXPECT_FALSE(matroska_seek_exact(r, 0, 20000000, 3, 0, &count));
  EXPECT_TRUE(matroska_seek_exact(r, 0, 13200000, 3, 0, &count));
  EXPECT_EQ(count, 1u);
}

// Every read is still on its way at the first poll after its request, as a
// read of the completion-port source that did not finish inside the request.
class DeferredSource final : public platform::IBlockSource {
 public:
  explicit DeferredSource(const std::string& bytes) : inner_(bytes) {}
  uint64_t size() override { return inner_.size(); }
  uint32_t max_request() override { return inner_.max_request(); }
  platform::BlockStatus request(uint64_t offset, uint32_t length, platform::BlockTicket* ticket) override {
    const platform::BlockStatus s = inner_.request(offset, length, ticket);
    if (s == platform::kBlockPending) polled_[ticket->index] = false;
    return s;
  }
  platform::BlockStatus poll(platform::BlockTicket ticket, platform::BlockView* view) override {
    if (ticket.index < 16 && !polled_[ticket.index]) {
      polled_[ticket.index] = true;
      *view = platform::block_view_none();
      return platform::kBlockPending;
    }
    return inner_.poll(ticket, view);
  }
  bool release(platform::BlockTicket ticket) override { return inner_.release(ticket); }

 private:
  MemorySource inner_;
  bool polled_[16] = {};
};

// Takes eight records and then refuses every other: the player's sample ring
// while its open waits for the header and nobody takes samples.
struct EightSlots {
  std::vector<SampleRecord> taken;
};
bool eight_slots(void* context, const SampleRecord* record) {
  auto* slots = static_cast<EightSlots*>(context);
  if (slots->taken.size() >= 8) return false;
  slots->taken.push_back(*record);
  return true;
}

// Emission runs well behind the indexing front; with the sink full and the
// walker's next window still being read, the walk must come back to that
// window, or the index never completes and the open's header wait fails.
TEST(MatroskaReader, TheWalkGoesOnWhileTheSinkIsFullAndItsWindowIsOnItsWay) {
  // 12 clusters of 25 frames of 4,000 bytes: the walk needs about ten of the
  // reader's 128 KiB windows.
  const std::string frame(4000, 'x');
  std::string clusters;
  for (int c = 0; c < 12; ++c) {
    std::string blocks;
    for (int i = 0; i < 25; ++i) blocks += simple_block(1, int16_t(i * 40), i == 0 ? 0x80 : 0, frame);
    clusters += cluster(uint64_t(c) * 1000, blocks);
  }
  DeferredSource source(one_video_file(clusters));
  ReaderFixture f(&source);
  EightSlots slots;
  uint32_t steps = 0;
  ReaderStepResult last = kStepProgress;
  while (!container_can_seek(&f.reader) && steps < 200000 && last != kStepFailed) {
    last = container_step(&f.reader, &slots, eight_slots);
    ++steps;
  }
  EXPECT_TRUE(container_can_seek(&f.reader)) << "after " << steps << " steps, last " << int(last);
  EXPECT_EQ(slots.taken.size(), 8u);
  for (const auto& r : slots.taken) EXPECT_TRUE(container_release_lease(&f.reader, &r));
}

// --- fixtures made by ffmpeg and mkvmerge ------------------------------------

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/matroska/" + name; }

bool have_fixtures() { return std::filesystem::exists(fixture(".stamp")); }

TEST(MatroskaFixtures, EveryFileMatchesFfprobeAndMkvinfoFrameByFrame) {
  if (!have_fixtures()) GTEST_SKIP() << "run tests/fixtures/matroska.sh";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture(""))) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    // Files without a track the reader plays are the probe's cases.
    if (name == "ac3_only.mkv" || name == "cut_in_info.mkv" || name[0] == '.') continue;
    const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                                "/tests/matroska/compare_matroska.py " + VELIO_DUMP_TOOL + " " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << name << ":\n" << out;
    ++compared;
  }
  EXPECT_GE(compared, 14);
}

// Seeks land on the keyframe at or before the time, as ffprobe lists them.
TEST(MatroskaFixtures, SeeksLandOnFfprobeKeyframes) {
  if (!have_fixtures()) GTEST_SKIP() << "run tests/fixtures/matroska.sh";
  const std::string path = fixture("mkvmerge_no_cues.mkv");
  FILE* pipe = popen(("ffprobe -v error -select_streams v -show_entries packet=pts,flags -of csv=p=0 " + path).c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<int64_t> keys;
  char line[128];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    long long pts = 0;
    char flags[16] = {0};
    if (std::sscanf(line, "%lld,%15s", &pts, flags) == 2 && flags[0] == 'K') keys.push_back(pts * 10000);
  }
  pclose(pipe);
  ASSERT_GE(keys.size(), 2u);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string bytes;
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes += char(c);
  std::fclose(file);
  MemorySource source(bytes);
  ReaderFixture f(&source);
  std::vector<SampleRecord> got;
  while (!container_can_seek(&f.reader)) ASSERT_NE(container_step(&f.reader, &got, keep), kStepFailed);
  for (const auto& s : got) container_release_lease(&f.reader, &s);
  MatroskaReader* r = &f.reader.matroska;
  uint32_t epoch = 2;
  for (const int64_t time : {int64_t(0), keys[1] - 1, keys[1], keys[1] + 5000000, int64_t(19000000)}) {
    SCOPED_TRACE(time);
    ASSERT_TRUE(matroska_seek_epoch(r, time, epoch++, 0));
    got.clear();
    while (true) {
      ASSERT_NE(container_step(&f.reader, &got, keep), kStepFailed);
      if (!got.empty() && got.back().track_id == 1) break;
      for (const auto& s : got) container_release_lease(&f.reader, &s);
      got.clear();
    }
    int64_t want = keys[0];
    for (const int64_t k : keys) {
      if (k <= time) want = k;
    }
    EXPECT_EQ(got.back().pts, want);
    EXPECT_EQ(got.back().keyframe, 1u);
    container_release_lease(&f.reader, &got.back());
  }
}

}  // namespace
