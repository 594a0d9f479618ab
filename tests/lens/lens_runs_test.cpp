// velio_lens run as a user runs it, on ffmpeg-made RGBA pictures: its exit
// code, its summary line, its telemetry lines read back by jq, its event
// batches read back here, its snapshots read by ffprobe and their sidecars by
// jq; then the error table and the symbols it takes from libvelio.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/lens/lens_test_support.h"

namespace media::test {
namespace {

constexpr const char kUsage[] = "usage: velio_lens frames.rgba prefix width height fps frames [options]\n";
constexpr const char kKeys[] =
    "[\"f\",\"events\",\"flags\",\"motion\",\"ttc\",\"divergence\",\"hazard\",\"horizon_deg\",\"level_deg\","
    "\"view\",\"ego\",\"active\",\"vib\",\"vital\",\"vib_seconds\",\"vib_region\",\"target\",\"objects\"]";

struct LensRun {
  int code;
  std::string out;
  std::string err;
  std::string prefix;
  std::string telemetry;  // path of the telemetry file
};

// Runs the real velio_lens with the frames file, the prefix's name in the
// scratch folder and `rest` (already quoted for the shell).
LensRun run_lens(const std::string& frames, const std::string& name, const std::string& rest) {
  LensRun run;
  run.prefix = lens_scratch() + "/" + name;
  run.telemetry = run.prefix + "_telemetry.jsonl";
  run.code = shell(std::string(VELIO_LENS_BINARY) + " '" + frames + "' '" + run.prefix + "' " + rest + " >'" +
                   run.prefix + ".out' 2>'" + run.prefix + ".err'");
  run.out = read_text(run.prefix + ".out");
  run.err = read_text(run.prefix + ".err");
  return run;
}

// The summary line's numbers: frames, events, dropped, grid width, height.
std::vector<uint64_t> summary_numbers(const LensRun& run) {
  const std::regex line("^(.*): (\\d+) frames, (\\d+) events \\(dropped (\\d+), sensor (\\d+)x(\\d+)\\)\n$");
  std::smatch m;
  if (!std::regex_match(run.out, m, line) || m[1] != run.prefix) return {};
  std::vector<uint64_t> numbers;
  for (size_t i = 2; i < m.size(); ++i) numbers.push_back(std::stoull(m[i]));
  return numbers;
}

int64_t picture_time(uint32_t j, double fps) { return int64_t(double(j) * 1e7 / fps + 0.5) + 10000000; }

struct Spike {
  uint16_t x;
  uint16_t y;
  int8_t polarity;
  uint8_t value;
  uint16_t zero;
  int64_t time;
};
static_assert(sizeof(Spike) == 16);

struct Batch {
  uint32_t picture;
  std::vector<Spike> spikes;
};

// The event file as batches; false when its bytes do not end on a batch.
bool read_batches(const std::string& path, std::vector<Batch>* batches) {
  const std::string bytes = read_text(path);
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return false;
    uint32_t head[2];
    std::memcpy(head, bytes.data() + at, sizeof head);
    at += sizeof head;
    if (head[1] == 0 || (bytes.size() - at) / sizeof(Spike) < head[1]) return false;
    Batch batch{head[0], std::vector<Spike>(head[1])};
    std::memcpy(batch.spikes.data(), bytes.data() + at, head[1] * sizeof(Spike));
    at += head[1] * sizeof(Spike);
    batches->push_back(std::move(batch));
  }
  return true;
}

// jq -s -c over the telemetry file: the lines as one array.
std::string jq_lines(const std::string& filter, const LensRun& run) { return jq(filter, run.telemetry, "-s"); }

TEST(LensRuns, TestsrcWritesALinePerPictureTheEventBatchesAndTheSnapshots) {
  const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "testsrc", "320 240 30 20 --events raw --snap 3 --snap 12");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<uint64_t> summary = summary_numbers(run);
  ASSERT_EQ(summary.size(), 5u) << run.out;
  EXPECT_EQ(summary[0], 20u);
  EXPECT_GT(summary[1], 0u) << "testsrc2 moves: events are expected";
  EXPECT_EQ(summary[2], 0u) << "the batches keep up with the ring";
  const uint64_t grid_width = summary[3];
  const uint64_t grid_height = summary[4];
  EXPECT_EQ(grid_width, 320u);
  EXPECT_EQ(grid_height, 240u);

  // One line a picture, f from 0, the Part's keys in its order on each.
  EXPECT_EQ(jq_lines("map(.f)", run),
            "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]");
  EXPECT_EQ(jq_lines("map(keys_unsorted) | unique", run), std::string("[") + kKeys + "]");
  EXPECT_EQ(lines_of(read_text(run.telemetry)).size(), 20u);

  // The batches add up to each line's events and to the summary's total;
  // every record is a sound event of this grid, inside its picture's time.
  std::vector<Batch> batches;
  ASSERT_TRUE(read_batches(run.prefix + "_events.bin", &batches));
  const std::vector<std::string> per_line = lines_of(shell_output("jq -c .events '" + run.telemetry + "'"));
  ASSERT_EQ(per_line.size(), 20u);
  std::vector<uint64_t> counted(20, 0);
  uint64_t total = 0;
  uint32_t last_picture = 0;
  for (const Batch& b : batches) {
    ASSERT_LT(b.picture, 20u);
    EXPECT_GE(b.picture, last_picture) << "batches follow the pictures";
    last_picture = b.picture;
    counted[b.picture] += b.spikes.size();
    total += b.spikes.size();
    ASSERT_GE(b.picture, 1u) << "the camera is on from the second picture";
    const int64_t from = picture_time(b.picture - 1, 30.0) / 10;
    const int64_t to = picture_time(b.picture, 30.0) / 10;
    for (const Spike& s : b.spikes) {
      ASSERT_TRUE(s.polarity == 1 || s.polarity == -1) << int(s.polarity);
      ASSERT_EQ(s.zero, 0u);
      ASSERT_LT(s.x, grid_width);
      ASSERT_LT(s.y, grid_height);
      ASSERT_GT(s.time, from) << "picture " << b.picture;
      ASSERT_LE(s.time, to) << "picture " << b.picture;
    }
  }
  for (uint32_t j = 0; j < 20; ++j) EXPECT_EQ(std::to_string(counted[j]), per_line[j]) << "picture " << j;
  EXPECT_EQ(total, summary[1]);

  // The snapshots are BMP files of the picture, their sidecars JSON.
  for (const uint32_t j : {3u, 12u}) {
    char name[32];
    std::snprintf(name, sizeof name, "_f%04u", j);
    const std::string bmp = run.prefix + name + ".bmp";
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + bmp + "'"),
              "bmp,320,240")
        << bmp;
    const std::string sidecar = run.prefix + name + ".json";
    EXPECT_EQ(jq("[.image, .width, .height, .pts_100ns]", sidecar),
              "[\"testsrc" + std::string(name) + ".bmp\",320,240," + std::to_string(picture_time(j, 30.0)) + "]")
        << sidecar;
  }
  EXPECT_EQ(shell("ls '" + run.prefix + "_f0000.bmp' 2>/dev/null"), 2) << "only the pictures asked for";
}

TEST(LensRuns, AnImuFileGoesWithEachPicture) {
  const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "imu", "320 240 30 20 --imu '" + lens_fixture("imu.bin") + "'");
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<uint64_t> summary = summary_numbers(run);
  ASSERT_EQ(summary.size(), 5u) << run.out;
  EXPECT_EQ(summary, (std::vector<uint64_t>{20, 0, 0, 0, 0})) << "no event camera without --events";
  EXPECT_EQ(jq_lines("map(keys_unsorted) | unique", run), std::string("[") + kKeys + "]");
  EXPECT_EQ(shell("test -e '" + run.prefix + "_events.bin'"), 1);
  // The rotation the IMU reports is taken out of the measured motion, so
  // the same pictures without it measure another motion.
  const LensRun plain = run_lens(lens_fixture("testsrc.rgba"), "no_imu", "320 240 30 20");
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(jq_lines("map(.motion) | first", run), jq_lines("map(.motion) | first", plain)) << "nothing to take out yet";
  EXPECT_NE(jq_lines("map(.motion)", run), jq_lines("map(.motion)", plain));
}

TEST(LensRuns, TheGpuObjectComesOnlyWithGpu) {
  const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "gpu", "320 240 30 6 --gpu 160 120");
  ASSERT_EQ(run.code, 0) << run.err;
  std::string keys = kKeys;
  keys.insert(keys.size() - 1, ",\"gpu\"");
  EXPECT_EQ(jq_lines("map(keys_unsorted) | unique", run), "[" + keys + "]");
  EXPECT_EQ(jq_lines("map(.gpu.seq >= .f + 1) | unique", run), "[true]");
  EXPECT_EQ(jq_lines("map(.gpu | keys_unsorted) | unique", run),
            "[[\"seq\",\"flags\",\"ms\",\"region\",\"roll\"]]");
}

// The picture controls and stabilisation reach the GPU image: its flags
// name the reconstruction (bit 1 edge-directed) and stabilisation (bit 4);
// the snapshot's sidecar names the reconstruction too.
TEST(LensRuns, PictureControlsAndStabilisationReachTheGpuImage) {
  struct Case {
    const char* options;
    const char* flags;  // the distinct .gpu.flags of the lines
    const char* reconstruction;
  };
  const Case cases[] = {{"--recon bilinear --stabilize", "[16]", "bilinear"},
                        {"--gamma 1.2 --lift 0.05", "[2]", "edge"}};
  for (const Case& c : cases) {
    const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "controls",
                                 "320 240 30 4 --gpu 160 120 --snap 2 " + std::string(c.options));
    ASSERT_EQ(run.code, 0) << c.options << "\n" << run.err;
    EXPECT_EQ(jq_lines("map(.gpu.flags) | unique", run), c.flags) << c.options;
    EXPECT_EQ(jq(".picture.reconstruction", run.prefix + "_f0002.json"), "\"" + std::string(c.reconstruction) + "\"")
        << c.options;
  }
}

// What the engine perceives in each clip, read from the telemetry lines:
// an approach is looming with a time to contact on every looming line; the
// moving patch is the target from the picture --track names; the flicker's
// 1.2 Hz is the late vibration and 72 a minute the pulse; auto level finds
// the 3 degree turn (its sign is the level's convention).
TEST(LensRuns, WhatThePerceptionSeesInEachClip) {
  struct Check {
    const char* filter;    // over the lines as one array
    const char* expected;
  };
  struct Case {
    const char* fixture;
    const char* arguments;
    const char* shown;  // printed when a check fails
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {"approach.rgba", "320 240 30 45", "map([.flags, .ttc])",
       {{"map(select(.flags % 4 >= 2)) | length > 0", "true"},
        {"map(select(.flags % 4 >= 2) | .ttc > 0) | unique", "[true]"}}},
      {"patch.rgba", "320 240 25 40 --track 10", "map(.target)",
       {{"map(select(.f < 10) | .target) | unique", "[0]"},
        {"map(select(.f >= 10) | .target != 0) | unique", "[true]"}}},
      {"flicker.rgba", "160 120 25 250", "last | [.vib, .vital]",
       {{"last | [(.vib[0] - 1.2 | fabs) <= 0.05, (.vital[0] - 72 | fabs) <= 3]", "[true,true]"}}},
      {"rotated.rgba", "320 240 25 40 --auto-level", "map(.level_deg)",
       {{"last | (.level_deg | fabs) - 3 | fabs <= 0.3", "true"}}},
  };
  for (const Case& c : cases) {
    const LensRun run = run_lens(lens_fixture(c.fixture), "seen", c.arguments);
    ASSERT_EQ(run.code, 0) << c.fixture << "\n" << run.err;
    EXPECT_EQ(run.err, "") << c.fixture;
    for (const Check& check : c.checks) {
      EXPECT_EQ(jq_lines(check.filter, run), check.expected) << c.fixture << ": " << check.filter << "\n"
                                                              << jq_lines(c.shown, run);
    }
  }
}

TEST(LensRuns, NoPicturesWriteEmptyFilesAndTheSummary) {
  const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "none", "320 240 30 0 --events on");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.prefix.size() + 20), run.prefix + ": 0 frames, 0 events");
  ASSERT_EQ(summary_numbers(run).size(), 5u) << run.out;
  EXPECT_EQ(shell("test -e '" + run.telemetry + "' && test ! -s '" + run.telemetry + "'"), 0);
  EXPECT_EQ(shell("test -e '" + run.prefix + "_events.bin' && test ! -s '" + run.prefix + "_events.bin'"), 0);
}

struct ErrorCase {
  std::string frames;
  std::string rest;
  int code;
  std::string err;  // exact
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const LensRun run = run_lens(c.frames, "error", c.rest);
    EXPECT_EQ(run.code, c.code) << c.rest << "\n" << run.err;
    EXPECT_EQ(run.err, c.err) << c.rest;
    EXPECT_EQ(run.out, "") << c.rest;
  }
}

TEST(LensRuns, ABadCommandLineIsTheUsageOrAnUnknownOption) {
  const std::string frames = lens_fixture("testsrc.rgba");
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += " --snap " + std::to_string(i);
  // One line of each kind; the parser's whole table runs in process.
  expect_errors({
      {frames, "320 240 30", 2, kUsage},
      {frames, "320 240 30 2 --bogus", 2, "unknown option --bogus\n"},
      {frames, "320 240 30 2 --track", 2, "unknown option --track\n"},
      {frames, "320 240 30 2 --gpu 160", 2, "unknown option --gpu\n"},
      {frames, "320 240 30 2 --lift abc", 2, "unknown option --lift\n"},
      {frames, "320 240 30 20" + seventeen, 2, "unknown option --snap\n"},
      {frames, "320 240 0 2", 2, kUsage},
      {frames, "320 240 abc 2", 2, kUsage},
      {frames, "320x 240 30 2", 2, kUsage},
  });
}

TEST(LensRuns, AFailureAfterTheOptionsExitsOne) {
  const std::string frames = lens_fixture("testsrc.rgba");
  const std::string missing = lens_scratch() + "/missing.rgba";
  expect_errors({
      {missing, "320 240 30 2", 1, "cannot open " + missing + "\n"},
      {frames, "320 240 30 2 --imu '" + missing + "'", 1, "cannot open " + missing + "\n"},
      {frames, "320 240 30 5 --imu '" + lens_fixture("imu_short.bin") + "'", 1, "short IMU at frame 2\n"},
      {frames, "320 240 30 2 --gamma 9", 1, "picture controls refused\n"},
      // width x height x 4 passes 64 bits: the allocation fails, silently.
      {frames, "4294967295 4294967295 30 1", 1, ""},
  });
  // A folder that is not there, and a prefix too long for any file name.
  for (const std::string& unwritable :
       {lens_scratch() + "/no/such/folder/p", lens_scratch() + "/" + std::string(5000, 'p')}) {
    const int code = shell(std::string(VELIO_LENS_BINARY) + " '" + frames + "' '" + unwritable + "' 320 240 30 2 2>'" +
                           lens_scratch() + "/unwritable.err'");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(read_text(lens_scratch() + "/unwritable.err"), "cannot write beside " + unwritable + "\n");
  }
}

TEST(LensRuns, AShortInputKeepsTheLinesWrittenSoFar) {
  const LensRun run = run_lens(lens_fixture("testsrc.rgba"), "short", "320 240 30 25");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "short input at frame 20\n");
  EXPECT_EQ(jq_lines("map(.f) | length", run), "20");
}

// The program is a host like any other: it needs libvelio.so, and what it
// takes from it is media_* functions and nothing else; none of the engine is
// linked into it.
TEST(LensRuns, ItsOnlyEngineSymbolsAreTheCInterface) {
  const std::string binary = VELIO_LENS_BINARY;
  EXPECT_EQ(shell("readelf -d '" + binary + "' | grep -q 'NEEDED.*libvelio.so'"), 0);
  const std::string exported = lens_scratch() + "/libvelio.symbols";
  shell("nm -D --defined-only '" + std::string(VELIO_LIBRARY_FILE) + "' | awk '{print $3}' | sort -u >'" + exported +
        "'");
  const std::string taken =
      shell_output("nm -D --undefined-only '" + binary + "' | awk '{print $2}' | sed 's/@.*//' | sort -u | comm -12 - '" +
                   exported + "'");
  ASSERT_NE(taken, "");
  for (const std::string& name : lines_of(taken)) EXPECT_EQ(name.rfind("media_", 0), 0u) << name;
  EXPECT_NE(taken.find("media_engine_ingest_video_frame"), std::string::npos);
  EXPECT_EQ(shell_output("nm -C --defined-only '" + binary + "' | grep 'media::' | grep -vc 'media::lens::'"), "0");
}

}  // namespace
}  // namespace media::test
