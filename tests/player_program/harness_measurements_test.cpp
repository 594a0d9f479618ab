/*
 * Checks the player harness's measuring and reporting helpers against independently obtained
 * answers: a Python script's picture, a hash worked out again in the test, and hand-computed
 * counts, edges and texts. Most tests fill a log, cue list or record by hand, call a helper and
 * compare its result exactly, or within a tolerance for the jitter. Helpers that report to a
 * stream are run through one capture function, so the order of calls in a test is the order of the
 * expected lines. Times are in units of 100 ns, so 25000000 is 2.5 s.
 */
#include "programs/player/harness_measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/base/arena.h"
#include "tests/player_program/program_test_support.h"

namespace media::program {
namespace {

// Runs the body on a memory stream and returns what it wrote. The stream allocates the buffer, but
// the caller has to free it.
std::string printed(const std::function<void(std::FILE*)>& body) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  body(out);
  // Closing flushes the stream and settles both text and size, so neither may be read before this.
  std::fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(HorizonPicture, MatchesNumpyByteForByte) {
  const std::string dir = test::program_scratch("horizon");
  struct Case {
    double angle;
    uint32_t w, h;
  };
  for (const Case& c : {Case{0.0, 96, 54}, Case{90.0, 64, 64}, Case{-17.5, 81, 47}, Case{7.25, 160, 90}}) {
    SCOPED_TRACE(c.angle);
    std::vector<uint8_t> ours;
    synthetic_horizon_picture(c.angle, c.w, c.h, &ours);
    ASSERT_EQ(ours.size(), static_cast<size_t>(c.w) * c.h);
    const std::string path = dir + "/picture.gray";
    char angle[32];
    // 17 significant digits carry a double through text unchanged, so the script works from
    // exactly the same angle.
    std::snprintf(angle, sizeof(angle), "%.17g", c.angle);
    ASSERT_EQ(test::run_command(test::python() + " " + test::test_script("horizon_picture.py") + " " + angle + " " +
                                std::to_string(c.w) + " " + std::to_string(c.h) + " '" + path + "'"),
              0);
    std::string theirs = test::file_bytes(path);
    ASSERT_EQ(theirs.size(), ours.size());
    // Index of the first differing byte, or the full size if there is none. Rows are stored one
    // after another, so the remainder by the width is x and the quotient is y.
    size_t differ = 0;
    while (differ < ours.size() && ours[differ] == static_cast<uint8_t>(theirs[differ])) ++differ;
    EXPECT_EQ(differ, ours.size()) << "first difference at x " << differ % c.w << " y " << differ / c.w;
  }
  // Level: the ground starts at 0.45 h; a building's windows are lit in
  // every second row and column, the sky is bright.
  std::vector<uint8_t> level;
  synthetic_horizon_picture(0.0, 200, 100, &level);
  // Row 60 lies below the ground line at row 45 and row 5 is high in the sky. Row 40 is still
  // above the ground, so only a building can make it dark.
  EXPECT_LT(level[60 * 200 + 100], 160);
  EXPECT_GT(level[5 * 200 + 100], 170);
  EXPECT_LT(level[40 * 200 + 30], 160);  // inside the first building
  test::remove_tree(dir);
}

TEST(ValueNoise, LatticeValuesAtIntegerPoints) {
  // The expected lattice hash, written out here again. The final remainder by 181 gives 0 to 180,
  // which is where the 180.0 limit below comes from.
  auto hash = [](uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return static_cast<double>(v % 181u);
  };
  for (int32_t ix : {-3, 0, 1, 77, 100000}) {
    for (int32_t iy : {-1, 0, 5, 40000}) {
      // Negative coordinates wrap modulo 2^32 in the cast, which is well defined, so the products
      // and sums stay unsigned. The 9 is the seed passed as the third argument.
      uint32_t base = static_cast<uint32_t>(ix) * 7919u + 9u + static_cast<uint32_t>(iy) * 104729u;
      EXPECT_EQ(value_noise(ix, iy, 9), hash(base)) << ix << "," << iy;
    }
  }
  // y is a whole number and x is half way between 2 and 3, so only those two lattice points count,
  // with equal weight.
  double mid = value_noise(2.5, 3.0, 5);
  EXPECT_DOUBLE_EQ(mid, (value_noise(2, 3, 5) + value_noise(3, 3, 5)) / 2);
  for (double x = -4; x < 4; x += 0.37) {
    double v = value_noise(x, x * 0.7, 1);
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 180.0);
  }
}

TEST(StabilizedJitter, RmsAroundTheLocalMean) {
  auto log = std::make_unique<StabiliserOffsetLog>();
  std::memset(log.get(), 0, sizeof(*log));
  // Starts at a wrong value, so the zero expected below must have been written by the call.
  uint32_t count = 7;
  EXPECT_EQ(stabilized_jitter_rms(log.get(), 0, 100000000, &count), 0.0);
  EXPECT_EQ(count, 0u);
  // Offsets alternating +1 / -1 every 0.1 s: each entry's neighbourhood of
  // +-0.5 s holds a near-zero mean, so the RMS is about 1.
  for (uint32_t i = 0; i < 300; ++i) {
    // From the last index on, each pass overwrites the same final entry, which ends up holding the
    // values of i = 299.
    StabiliserOffset& e = log->entries[i < kStabiliserLogEntries ? i : kStabiliserLogEntries - 1];
    e.time = 1000000ll * i;
    e.x = i % 2 ? 1.0f : -1.0f;
    e.y = 0.0f;
  }
  // Entries 0 to 10 lie at 0 to 1.0 s. Counting all 11 shows that both ends of the range are
  // included. Entry 5 sees five values of one sign and six of the other, so it deviates by 12/11,
  // hence the tolerance.
  log->count = 11;
  double rms = stabilized_jitter_rms(log.get(), 0, 10000000, &count);
  EXPECT_EQ(count, 11u);
  EXPECT_NEAR(rms, 1.0, 0.1);
  // Entries 20 to 30 do hold times from 2 to 3 s, but they lie beyond the count of 11 and must be
  // ignored.
  EXPECT_EQ(stabilized_jitter_rms(log.get(), 20000000, 30000000, &count), 0.0);
  EXPECT_EQ(count, 0u);
  log->count = 300;  // entries past 255 read as entry 255
  stabilized_jitter_rms(log.get(), 299000000, 299000000, &count);  // entry 255 was written last at 29.9 s
  // Indices 255 to 299 all read the one entry at 29.9 s: 300 - 255 = 45.
  EXPECT_EQ(count, 45u);
}

TEST(TargetHitTest, TwoTargetsAndTheMargin) {
  EXPECT_EQ(target_hit_test(0.27, 0.42, 1.0, 3.0), 0);
  EXPECT_EQ(target_hit_test(0.73, 0.58, 1.0, 3.0), 1);
  EXPECT_EQ(target_hit_test(0.5, 0.5, 1.0, 3.0), -1);
  // Target 0's half size at t = 1: 56 / 3.55 + 3 = 18.77 pixels of 320.
  double edge = 0.27 + (56.0 / 3.55 + 3.0) / 320.0;
  EXPECT_EQ(target_hit_test(edge - 1e-9, 0.42, 1.0, 3.0), 0);
  EXPECT_EQ(target_hit_test(edge + 1e-6, 0.42, 1.0, 3.0), -1);
  // One more pixel of margin moves the edge out by 1/320, about 0.003, so the point just missed is
  // now inside.
  EXPECT_EQ(target_hit_test(edge + 1e-6, 0.42, 1.0, 4.0), 0);
}

TEST(CaptionCheck, CuesActiveAtTheTime) {
  core::Arena arena{};
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  subtitles::SubtitleCueList list{};
  subtitles::subtitle_cue_list_init(&list, 0xFFFF);
  const char srt[] = "1\n00:00:01,000 --> 00:00:03,000\nfirst\n\n2\n00:00:02,000 --> 00:00:04,000\nsecond\n\n";
  // The length leaves out the terminating zero of the literal.
  core::TextView buffer = core::text_view(srt, sizeof(srt) - 1);
  ASSERT_TRUE(subtitles::subtitle_cues_load(&list, &arena, &buffer, 1));
  // At 2.5 s both cues are active: the first runs from 1 to 3 s, the second from 2 to 4 s.
  CaptionExpectation both{25000000, 2, {0, 1}};
  CaptionExpectation none{5000000, 0, {}};
  // The right cues in the wrong order must fail too. The printed cue is the first one expected,
  // hence cue 1 in the last line.
  CaptionExpectation wrong{25000000, 2, {1, 0}};
  std::string out = printed([&](std::FILE* f) {
    EXPECT_TRUE(caption_check(&list, &both, 25000000, f));
    EXPECT_FALSE(caption_check(&list, &both, 25000001, f));  // another time
    EXPECT_FALSE(caption_check(&list, &none, 5000000, f));   // no cues never passes
    EXPECT_FALSE(caption_check(&list, &wrong, 25000000, f));
  });
  EXPECT_EQ(out,
            "Captions at 2.5000s: cue 0 of 2 shown, match\n"
            "Captions at 2.5000s: cue 0 of 2 shown, WRONG\n"
            "Captions at 0.5000s: cue -1 of 0 shown, WRONG\n"
            "Captions at 2.5000s: cue 1 of 2 shown, WRONG\n");
  core::arena_destroy(&arena);
}

TEST(SeekPath, TheThreeDecoderLines) {
  auto log = std::make_unique<DecoderSeekLog>();
  std::memset(log.get(), 0, sizeof(*log));
  log->records[0] = DecoderSeekRecord{1, 0, 0, 3, 1, 1, 1, {}};
  log->records[1] = DecoderSeekRecord{2, 1, 5, 2, 0, 0, 0, {}};
  log->records[2] = DecoderSeekRecord{3, 0, 0, 7, 4, 0, 0, {}};
  // Its 9 decoded and 9 skipped must appear in the report instead of the 3 and 1 of record 0.
  log->records[3] = DecoderSeekRecord{1, 0, 0, 9, 9, 1, 0, {}};  // newer record of seek 1
  log->count = 4;
  EXPECT_EQ(seek_record_find(log.get(), 1), &log->records[3]);
  EXPECT_EQ(seek_record_find(log.get(), 4), nullptr);
  std::string out = printed([&](std::FILE* f) {
    // Seek 4 has no record and prints nothing, so four calls give three lines.
    for (int32_t id : {1, 2, 3, 4}) seek_path_report(log.get(), id, f);
  });
  EXPECT_EQ(out,
            "  decoder: queue seek, nothing decoded again (landing already decoded); 9 reference pictures decoded "
            "before the target, 9 skipped\n"
            "  decoder: continued from the decode position (5 pictures from the sync sample not read again); 2 "
            "reference pictures decoded before the target, 0 skipped\n"
            "  decoder: restarted from the sync sample; 7 reference pictures decoded before the target, 4 skipped\n");
}

TEST(Accessors, TextsFlagsAndLevels) {
  char text[64];
  struct Colour {
    ColourDescription colour;
    const char* expected;
  };
  // The fifth value decides whether the three codes are printed at all, the sixth whether a range
  // word follows, and the fourth whether that word is full or limited.
  for (const Colour& c : {Colour{{1, 1, 1, 0, 0, 0}, "nothing"}, Colour{{9, 16, 9, 0, 1, 0}, "9/16/9"},
                          Colour{{9, 18, 9, 1, 1, 1}, "9/18/9 full"}, Colour{{1, 1, 1, 0, 1, 1}, "1/1/1 limited"}}) {
    colour_description_text(&c.colour, text, sizeof(text));
    EXPECT_STREQ(text, c.expected);
  }
  struct Sidecar {
    const char* path;
    const char* expected;
  };
  // The .bmp ending is replaced whatever its case. Other names, even a bare bmp without a dot, get
  // .json appended.
  for (const Sidecar& s : {Sidecar{"/p/Shot 1.BMP", "/p/Shot 1.json"}, Sidecar{"/p/a.bmp", "/p/a.json"},
                           Sidecar{"/p/a.png", "/p/a.png.json"}, Sidecar{"bmp", "bmp.json"}}) {
    ASSERT_TRUE(snapshot_sidecar_path(s.path, text, sizeof(text)));
    EXPECT_STREQ(text, s.expected);
  }
  EXPECT_TRUE(snapshot_sidecar_path("abc.bmp", text, 9));   // "abc.json" and its terminator
  EXPECT_FALSE(snapshot_sidecar_path("abc.bmp", text, 8));
  EXPECT_FALSE(snapshot_sidecar_path(nullptr, text, 8));

  PackedLevels levels{};
  // The top bit is the flag. This entry's level must read 0.0 although its low bits hold 1, while
  // 32767 without the flag is full level.
  levels.entries[0] = 0x8000 | 1;
  levels.entries[1] = 32767;
  levels.entries[2] = 0x8000 | 16384;
  levels.count = 2;
  EXPECT_TRUE(packed_flag(&levels, 0));
  EXPECT_FALSE(packed_flag(&levels, 1));
  EXPECT_FALSE(packed_flag(&levels, 2));  // beyond the count
  EXPECT_EQ(packed_level(&levels, 0), 0.0);
  EXPECT_EQ(packed_level(&levels, 1), 1.0);
  EXPECT_EQ(packed_level(&levels, 2), 0.0);

  EXPECT_TRUE(modifier_held(1, 17));
  EXPECT_TRUE(modifier_held(2, 18));
  EXPECT_TRUE(modifier_held(4, 16));
  // 3 is 1 + 2 and lacks the 4 that goes with code 16. Code 65 matches none of the three bits.
  EXPECT_FALSE(modifier_held(3, 16));
  EXPECT_FALSE(modifier_held(7, 65));

  ReadoutRecord records[kReadoutRecords] = {};
  EXPECT_EQ(readout_record(records, 3), &records[3]);
  // An index past the end gives record 15 instead of reading outside the array.
  EXPECT_EQ(readout_record(records, 99), &records[15]);
  uint8_t byte = 0xA5;
  EXPECT_EQ(byte_value(&byte), 0xA5);

  subtitles::SubtitleCueList list{};
  SubtitleRendererFigures figures{};
  // The figures are built up step by step without clearing the cues or overflows, so each higher
  // status is shown to win over the lower ones.
  EXPECT_EQ(subtitle_status(&figures), 0u);
  figures.cues = &list;
  EXPECT_EQ(subtitle_status(&figures), 1u);
  figures.overflows[1] = 2;
  EXPECT_EQ(subtitle_status(&figures), 2u);
  figures.text_error = -2147467259;  // the text set-up failed
  EXPECT_EQ(subtitle_status(&figures), 3u);
  // Cleared so that the GPU state alone must account for the next 3.
  figures.text_error = 0;
  figures.gpu_state = 2;
  EXPECT_EQ(subtitle_status(&figures), 3u);
  figures.overflows[0] = 3;
  figures.counters[11] = 12;
  SubtitleSummary summary{};
  subtitle_summary(&figures, &summary);
  // The sum over the overflow array: 3 + 2.
  EXPECT_EQ(summary.overflows, 5u);
  EXPECT_EQ(summary.counters[11], 12u);
}

}  // namespace
}  // namespace media::program
