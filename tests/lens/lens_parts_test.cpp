// velio_lens's parts in process: the telemetry line on constructed records
// (every line JSON, read back by jq), and the number and size rules of the
// command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "programs/lens/lens.h"
#include "tests/lens/lens_test_support.h"

namespace media::lens {
namespace {

using test::jq_text;

// Exercises, inside the test process, the telemetry line formatter, the number parsers, the size
// product, the picture clock and the command-line parser. The formatter tests build a record with
// telemetry_record(), turn it into text with line_of(), then compare that text directly or through
// jq. The parser tests preload their outputs, so a refused word can be seen to leave them alone.
// Each command line is parsed into a record that lens_options_init() has just reset, so nothing
// carries over between cases. The key list below stays without its closing bracket because a line
// with a GPU image adds one more key.
const char* const kTelemetryKeys =
    "[\"f\",\"events\",\"flags\",\"motion\",\"ttc\",\"divergence\",\"hazard\",\"horizon_deg\",\"level_deg\","
    "\"view\",\"ego\",\"active\",\"vib\",\"vital\",\"vib_seconds\",\"vib_region\",\"target\",\"objects\"";

// Fills a few fields with distinct non-zero values, so a field printed in another's place shows up
// in the expected text. The target's id 4 is also the track id of the one object.
MediaFrameTelemetry telemetry_record() {
  MediaFrameTelemetry t;
  // Every field not set below prints as zero, which the expected lines rely on.
  std::memset(&t, 0, sizeof t);
  t.struct_size = sizeof t;
  t.telemetry_flags = 2;
  t.ego_motion_x = 0.125f;
  t.time_to_contact = 1.5f;
  t.auto_level_degrees = -2.25f;
  t.level_degrees = 3.0f;
  t.crop_left = 7;
  t.vibration_hz = 1.2f;
  t.pulse_per_minute = 72.0f;
  t.vibrometry_region[2] = 0.5f;
  t.visual_motion_matched = 9;
  t.object_count = 1;
  t.target_object_id = 4;
  t.objects[0].track_id = 4;
  t.objects[0].object_flags = 5;
  t.objects[0].time_to_contact = -1.0f;
  t.objects[0].ratio = 0.75f;
  t.objects[0].age = 12;
  return t;
}

// Formats into a kLineBytes buffer and checks what every line must keep: the returned length
// equals strlen, so it counts the newline but not the terminator, and the last character is that
// newline.
std::string line_of(uint32_t j, uint32_t events, const MediaFrameTelemetry* t, const MediaGpuImage* gpu) {
  char line[kLineBytes];
  const size_t n = lens_format_line(line, j, events, t, gpu);
  EXPECT_EQ(n, std::strlen(line));
  EXPECT_EQ(line[n - 1], '\n');
  return line;
}

TEST(LensTelemetryLine, FieldsComeFromTheirPlacesWithTheFormatsDecimals) {
  const MediaFrameTelemetry t = telemetry_record();
  const std::string line = line_of(3, 17, &t, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("{\"f\":3,\"events\":17,\"flags\":2,\"motion\":[0.12500,0.00000],", 0), 0u) << line;
  // Key names and field names differ: auto_level_degrees prints as horizon_deg, crop_left leads
  // active, visual_motion_matched is the fourth ego number, and ratio prints as saliency. The
  // number of decimals also varies by field, as in 1.5000 for ttc in the record but -1.000 for ttc
  // in an object.
  EXPECT_NE(line.find("\"ttc\":1.5000,\"divergence\":0.0000,\"hazard\":[0.0000,0.0000],\"horizon_deg\":-2.250,"
                      "\"level_deg\":3.000,\"view\":[0.0000,0.0000,0.0000,0.00000],\"ego\":[0.0000,0.0000,0.000000,9,0],"
                      "\"active\":[7,0,0,0],\"vib\":[1.2000,0.000,0.0000,0],\"vital\":[72.000,0.000,0],"
                      "\"vib_seconds\":0.000,\"vib_region\":[0.0,0.0,0.5,0.0],\"target\":4,\"objects\":[{\"id\":4,"
                      "\"flags\":5,\"box\":[0.0000,0.0000,0.0000,0.0000],\"v\":[0.0000,0.0000],\"ttc\":-1.000,"
                      "\"saliency\":0.750,\"age\":12}]}\n"),
            std::string::npos)
      << line;
  // keys_unsorted keeps the order of the line, where jq's keys would sort, so this checks the
  // order as well as the names.
  EXPECT_EQ(jq_text("keys_unsorted", line), std::string(kTelemetryKeys) + "]");
}

// JSON has no spelling for infinity or NaN, so such a float has to become null wherever it
// appears: in a plain field, an array, an object or the GPU part.
TEST(LensTelemetryLine, NonFiniteFloatsAreNullAndTheLineStaysJson) {
  MediaFrameTelemetry t = telemetry_record();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  t.time_to_contact = inf;
  t.ego_motion_y = -inf;
  t.vibration_hz = nan;
  t.vibrometry_region[0] = nan;
  t.objects[0].ratio = nan;
  // The largest float is finite, so it must stay a number; the last check of this test reads it
  // back as above 3e38.
  t.objects[0].x = std::numeric_limits<float>::max();
  MediaGpuImage gpu;
  std::memset(&gpu, 0, sizeof gpu);
  gpu.roll = nan;
  gpu.gpu_ms = -inf;
  const std::string line = line_of(0, 0, &t, &gpu);
  EXPECT_EQ(line.find("inf"), std::string::npos) << line;
  EXPECT_EQ(line.find("nan"), std::string::npos) << line;
  EXPECT_EQ(jq_text("[.ttc, .motion[1], .vib[0], .vib_region[0], .objects[0].saliency, .gpu.roll, .gpu.ms]", line),
            "[null,null,null,null,null,null,null]");
  EXPECT_EQ(jq_text("keys_unsorted", line), std::string(kTelemetryKeys) + ",\"gpu\"]");
  EXPECT_EQ(jq_text(".objects[0].box[0] > 3e38", line), "true");
}

// A null record drops every telemetry key but f and events; the GPU object depends only on its own
// pointer.
TEST(LensTelemetryLine, AFailedQueryKeepsOnlyTheCountsAndTheGpuObject) {
  MediaGpuImage gpu;
  std::memset(&gpu, 0, sizeof gpu);
  gpu.sequence = 8;
  gpu.image_flags = 2;
  gpu.region[2] = 320;
  gpu.region[3] = 240;
  gpu.gpu_ms = 0.25f;
  EXPECT_EQ(line_of(5, 2, nullptr, nullptr), "{\"f\":5,\"events\":2}\n");
  EXPECT_EQ(line_of(5, 2, nullptr, &gpu),
            "{\"f\":5,\"events\":2,\"gpu\":{\"seq\":8,\"flags\":2,\"ms\":0.250,\"region\":[0,0,320,240],"
            "\"roll\":0.00000}}\n");
}

// The count comes from the record and may exceed its array, so the formatter must stop at four
// whatever it says. A count of 0 still writes the key, with an empty array.
TEST(LensTelemetryLine, AtMostFourObjectsAreWritten) {
  MediaFrameTelemetry t = telemetry_record();
  t.object_count = 9;  // beyond what the record holds
  for (uint32_t i = 0; i < 4; ++i) t.objects[i].track_id = i + 1;
  EXPECT_EQ(jq_text("[.objects[].id]", line_of(1, 0, &t, nullptr)), "[1,2,3,4]");
  t.object_count = 0;
  EXPECT_EQ(jq_text(".objects", line_of(1, 0, &t, nullptr)), "[]");
}

// Guards kLineBytes against the widest values: a new key or more decimals must still fit here.
TEST(LensTelemetryLine, TheLongestLineFits) {
  MediaFrameTelemetry t;
  std::memset(&t, 0xff, sizeof t);  // every u32 at its largest
  // Printed in fixed notation this takes a sign and 39 digits before the point. Its bit pattern
  // 0xFF7FFFFF reads as 4286578687 in an integer field, which is also ten digits.
  const float big = -std::numeric_limits<float>::max();
  // Every float at its longest; the u32 fields between them then read as
  // ten-digit numbers, as long as they get.
  for (size_t offset = 20; offset < sizeof t; offset += 4) {
    std::memcpy(reinterpret_cast<char*>(&t) + offset, &big, sizeof big);
  }
  // The loop above overwrote the count too; four fills the object list.
  t.object_count = 4;
  MediaGpuImage gpu;
  std::memset(&gpu, 0xff, sizeof gpu);
  // Left at 0xff bytes, these two floats would be NaN and print as the short null.
  gpu.gpu_ms = gpu.roll = big;
  const std::string line = line_of(UINT32_MAX, UINT32_MAX, &t, &gpu);
  // Strictly less, because the size leaves out the terminator that must also fit in the buffer.
  EXPECT_LT(line.size(), kLineBytes);
  EXPECT_EQ(jq_text("[(.objects | length), .gpu.seq, .f]", line), "[4,4294967295,4294967295]");
}

// A word counts only if all of it is decimal digits and the value fits 32 bits: no sign, space,
// hex or fraction.
TEST(LensNumbers, WholeDecimalWordsOnly) {
  struct Case {
    const char* word;
    bool ok;
    uint32_t value;
  };
  // 4294967295 is the last value that fits, and 4294967296 would wrap to 0. The twenty-digit word
  // passes even 64 bits, so it catches a parser whose wider accumulator overflows.
  const Case cases[] = {{"0", true, 0},          {"320", true, 320},        {"4294967295", true, UINT32_MAX},
                        {"4294967296", false, 0}, {"", false, 0},            {"-1", false, 0},
                        {"+5", false, 0},         {" 5", false, 0},          {"5 ", false, 0},
                        {"12a", false, 0},        {"0x10", false, 0},        {"1.0", false, 0},
                        {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // 77 appears in no case, so finding it afterwards proves that a refusal wrote nothing.
    uint32_t v = 77;
    EXPECT_EQ(lens_parse_u32(c.word, &v), c.ok) << c.word;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.word;
  }
  // A null word is refused without touching the output, which is null here as well.
  EXPECT_FALSE(lens_parse_u32(nullptr, nullptr));
}

TEST(LensNumbers, DecimalFractionsOnlyAndFinite) {
  struct Case {
    const char* word;
    bool ok;
    double value;
  };
  // strtod by itself would take inf, nan, 0x1p3 and a leading space, all refused here. 1e999 is
  // well formed but overflows a double, so it fails the finite rule.
  const Case cases[] = {{"30", true, 30.0},  {"29.97", true, 29.97}, {"-0.5", true, -0.5}, {"+2", true, 2.0},
                        {".5", true, 0.5},   {"5.", true, 5.0},      {"1e3", true, 1000.0}, {"2.5E-1", true, 0.25},
                        {"abc", false, 0},   {"", false, 0},         {".", false, 0},      {"-", false, 0},
                        {"inf", false, 0},   {"nan", false, 0},      {"infinity", false, 0}, {"0x1p3", false, 0},
                        {"1e", false, 0},    {"1e+", false, 0},      {" 1", false, 0},     {"1 ", false, 0},
                        {"1,5", false, 0},   {"1e999", false, 0},    {"30fps", false, 0}};
  for (const Case& c : cases) {
    double v = 7.0;
    EXPECT_EQ(lens_parse_decimal(c.word, &v), c.ok) << c.word;
    EXPECT_EQ(v, c.ok ? c.value : 7.0) << c.word;
  }
}

TEST(LensNumbers, SizesOverflowInsteadOfWrapping) {
  uint64_t product = 0;
  EXPECT_TRUE(lens_checked_product(UINT32_MAX, UINT32_MAX, &product));
  // (2^32 - 1) squared is 2^64 - 2^33 + 1, which just fits 64 bits.
  EXPECT_EQ(product, uint64_t{UINT32_MAX} * UINT32_MAX);
  // The largest picture: a row of 4 x (2^32 - 1) bytes, 2^32 - 1 rows.
  EXPECT_TRUE(lens_checked_product(UINT32_MAX, 4, &product));
  // The row is 17179869180 bytes; times 2^32 - 1 rows that is close to 2^66, so the product must
  // be refused.
  EXPECT_FALSE(lens_checked_product(product, UINT32_MAX, &product));
  EXPECT_FALSE(lens_checked_product(UINT64_MAX, 2, &product));
}

// Times count 10000000 to the second and start there, so picture 250 at 25 a second falls at 10 +
// 1 seconds, 110000000.
TEST(LensNumbers, PictureTimesStartAtOneSecondAndRound) {
  EXPECT_EQ(lens_picture_time(0, 30.0), 10000000);
  EXPECT_EQ(lens_picture_time(1, 30.0), 10333333);
  // 2 x 10000000 / 30 is 666666.67, which rounds up to 666667; truncation would give 666666.
  EXPECT_EQ(lens_picture_time(2, 30.0), 10666667);
  EXPECT_EQ(lens_picture_time(1, 29.97), 10333667);
  EXPECT_EQ(lens_picture_time(250, 25.0), 110000000);
}

// Covers options with no argument, one argument and two (--gpu), and a repeated --snap, which
// appends to the list in order.
TEST(LensCommandLine, OptionsAreReadIntoTheRecord) {
  const char* const argv[] = {"velio_lens", "in.rgba", "out", "320", "240", "29.97", "60", "--gpu", "160", "120",
                              "--lift", "0.1", "--gamma", "1.5", "--recon", "neural", "--auto-level", "--stabilize",
                              "--events", "raw", "--track", "10", "--imu", "imu.bin", "--snap", "3", "--snap", "9"};
  LensOptions o;
  lens_options_init(&o);
  ASSERT_EQ(lens_parse_command_line(int(std::size(argv)), argv, &o), 0);
  EXPECT_STREQ(o.frames_path, "in.rgba");
  EXPECT_STREQ(o.prefix, "out");
  EXPECT_EQ(o.width, 320u);
  EXPECT_EQ(o.height, 240u);
  EXPECT_EQ(o.fps, 29.97);
  EXPECT_EQ(o.pictures, 60u);
  EXPECT_EQ(o.gpu, 1u);
  EXPECT_EQ(o.gpu_width, 160u);
  EXPECT_EQ(o.gpu_height, 120u);
  EXPECT_EQ(o.controls, 1u);
  EXPECT_EQ(o.lift, 0.1);
  EXPECT_EQ(o.gamma, 1.5);
  EXPECT_EQ(o.reconstruction, 2u);
  EXPECT_EQ(o.auto_level, 1u);
  EXPECT_EQ(o.stabilize, 1u);
  EXPECT_EQ(o.events, 1u);
  EXPECT_EQ(o.events_raw, 1u);
  EXPECT_EQ(o.track, 1u);
  EXPECT_EQ(o.track_picture, 10u);
  EXPECT_STREQ(o.imu_path, "imu.bin");
  ASSERT_EQ(o.snap_count, 2u);
  EXPECT_EQ(o.snaps[0], 3u);
  EXPECT_EQ(o.snaps[1], 9u);

  struct Recon {
    const char* word;
    uint32_t reconstruction;
  };
  // The match is case-sensitive, and a word it does not know is not refused: "Neural" gives 1, the
  // same as "edge" and as no --recon at all.
  for (const Recon& r : {Recon{"neural", 2}, Recon{"bilinear", 0}, Recon{"edge", 1}, Recon{"Neural", 1}}) {
    const char* const line[] = {"velio_lens", "in", "out", "2", "2", "30", "1", "--recon", r.word};
    lens_options_init(&o);
    ASSERT_EQ(lens_parse_command_line(9, line, &o), 0);
    EXPECT_EQ(o.reconstruction, r.reconstruction) << r.word;
  }
  // Any record field this short line does not name shows its default. "on" turns events on without
  // the raw flag that "raw" also sets.
  const char* const plain[] = {"velio_lens", "in", "out", "2", "2", "30", "1", "--events", "on"};
  lens_options_init(&o);
  ASSERT_EQ(lens_parse_command_line(9, plain, &o), 0);
  EXPECT_EQ(o.events, 1u);
  EXPECT_EQ(o.events_raw, 0u);
  EXPECT_EQ(o.controls, 0u);
  EXPECT_EQ(o.reconstruction, 1u);
  EXPECT_EQ(o.gamma, 1.0);
}

// Every rejected line: the usage line for the positional words, "unknown
// option" with the option for the rest; 2 either way.
TEST(LensCommandLine, RejectedLinesSayWhy) {
  const std::string usage = "usage: velio_lens frames.rgba prefix width height fps frames [options]\n";
  struct Case {
    std::vector<const char*> words;  // after "velio_lens in out"
    std::string err;
  };
  // Four valid positional words and then seventeen --snap pairs, one more than the parser takes.
  std::vector<const char*> seventeen = {"2", "2", "30", "20"};
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {"--snap", "1"});
  // The rates 0 and -30 are valid decimals, so they are refused by a range rule beyond number
  // parsing. For an option whose argument is missing or malformed, the message names the option
  // and not the bad word.
  const Case cases[] = {
      {{}, usage},
      {{"320", "240", "30"}, usage},
      {{"320", "240", "0", "2"}, usage},
      {{"320", "240", "abc", "2"}, usage},
      {{"320", "240", "-30", "2"}, usage},
      {{"320", "240", "nan", "2"}, usage},
      {{"320", "240", "inf", "2"}, usage},
      {{"320", "240", "1e-300", "2"}, usage},  // the late picture times pass 64 bits
      {{"320x", "240", "30", "2"}, usage},
      {{"320", "-240", "30", "2"}, usage},
      {{"320", "240", "30", "2.5"}, usage},
      {{"320", "240", "30", ""}, usage},
      {{"320", "240", "30", "2", "--bogus"}, "unknown option --bogus\n"},
      {{"320", "240", "30", "2", "gpu"}, "unknown option gpu\n"},
      {{"320", "240", "30", "2", "--track"}, "unknown option --track\n"},
      {{"320", "240", "30", "2", "--track", "1.5"}, "unknown option --track\n"},
      {{"320", "240", "30", "2", "--gpu", "160"}, "unknown option --gpu\n"},
      {{"320", "240", "30", "2", "--gpu", "160", "x"}, "unknown option --gpu\n"},
      {{"320", "240", "30", "2", "--lift", "abc"}, "unknown option --lift\n"},
      {{"320", "240", "30", "2", "--gamma", "inf"}, "unknown option --gamma\n"},
      {{"320", "240", "30", "2", "--gamma"}, "unknown option --gamma\n"},
      {{"320", "240", "30", "2", "--recon"}, "unknown option --recon\n"},
      {{"320", "240", "30", "2", "--events"}, "unknown option --events\n"},
      {{"320", "240", "30", "2", "--imu"}, "unknown option --imu\n"},
      {{"320", "240", "30", "2", "--snap"}, "unknown option --snap\n"},
      {{"320", "240", "30", "2", "--snap", "-1"}, "unknown option --snap\n"},
      {seventeen, "unknown option --snap\n"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"velio_lens", "in", "out"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    // Leaves only the program name and "in", so even the prefix is missing.
    if (c.words.empty()) argv.pop_back();  // fewer than six arguments
    LensOptions o;
    lens_options_init(&o);
    // The capture spans just the parse, and GetCapturedStderr ends it; each case needs the pair,
    // since gtest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const int code = lens_parse_command_line(int(argv.size()), argv.data(), &o);
    const std::string err = testing::internal::GetCapturedStderr();
    // back() on an empty vector is undefined, so the case without words gets its own label.
    const std::string line = c.words.empty() ? "(two words)" : std::string(c.words.back());
    EXPECT_EQ(code, kExitUsage) << line;
    EXPECT_EQ(err, c.err) << line;
  }
}

}  // namespace
}  // namespace media::lens
