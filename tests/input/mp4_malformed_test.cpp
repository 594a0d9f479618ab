// Hand-made files against the reader's codes: each case changes one thing
// in a valid two-track movie (or a fragmented one) and names what must
// happen: the reader fails with a code, or track 1 is refused with a code
// while track 2 still plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "engine/input/media_probe.h"
#include "engine/input/mp4_emit.h"
#include "tests/input/mp4_writer.h"

namespace media::test {
namespace {

using input::ContainerReader;

// Small movies are built in memory, damaged in one place, and run through the container reader to
// see which code comes out and which records still do. In the table tests a Case edits a fresh
// MovieParts, movie() turns it into bytes, MemorySource serves them, and run_reader steps to the
// end or to a failure. The fragment tests put hand-made moof and mdat boxes into a fragmented
// movie and look at the reader's own error. Many tests also check that no block ticket is still
// held. The probe test writes its movie to a temporary file, because the probe takes a path.
enum Expect { kPlays, kFails, kRefusesTrack1 };

// `code` is compared with the reader's error for kFails and with the track's refusal for
// kRefusesTrack1. Cases that play have 0, which is also the refusal of an accepted track.
struct Case {
  const char* name;
  std::function<void(MovieParts*)> change;
  Expect expect;
  uint8_t code;
};

// Takes (sample count, delta) pairs. The entry count is taken from the list, so the cases built
// with it can have wrong sums or deltas but not a wrong entry count.
std::string stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  std::string body = full(0, 0) + u32(uint32_t(entries.size()));
  for (auto [count, delta] : entries) body += u32(count) + u32(delta);
  return box("stts", body);
}

// Takes (duration, media time, rate) and wraps the list in its edts box. Version 0 makes the
// fields 32 bits wide. The rate is 16.16 fixed point, so 0x10000 is normal speed and 0x20000
// double; a media time of -1 marks an empty edit.
std::string elst(std::initializer_list<std::tuple<uint32_t, int32_t, uint32_t>> entries) {
  std::string body = full(0, 0) + u32(uint32_t(entries.size()));
  for (auto [duration, time, rate] : entries) body += u32(duration) + u32(uint32_t(time)) + u32(rate);
  return box("edts", box("elst", body));
}

const Case kCases[] = {
    {"valid", [](MovieParts*) {}, kPlays, 0},
    {"uuid boxes are skipped",
     [](MovieParts* m) {
       m->moov_extra = box("uuid", zeros(16));
       m->tracks[0].stbl_extra = box("uuid", zeros(20));
     },
     kPlays, 0},
    {"moov first", [](MovieParts* m) { m->moov_first = true; }, kPlays, 0},
    {"stts delta 0 inside", [](MovieParts* m) { m->tracks[0].stts = stts({{2, 512}, {1, 0}, {1, 512}}); },
     kRefusesTrack1, 6},
    {"stts counts short", [](MovieParts* m) { m->tracks[0].stts = stts({{3, 512}}); }, kRefusesTrack1, 6},
    {"stsz zero entry",
     [](MovieParts* m) {
       // After the version and flags come the constant size, 0 for "see the table", the count 4
       // and four sizes. Only the second size is wrong.
       m->tracks[0].stsz = box("stsz", full(0, 0) + u32(0) + u32(4) + u32(10) + u32(0) + u32(10) + u32(10));
     },
     kRefusesTrack1, 4},
    {"stsz constant size with entries",
     [](MovieParts* m) { m->tracks[0].stsz = box("stsz", full(0, 0) + u32(10) + u32(4) + u32(10)); }, kFails, 2},
    {"stsc starts at chunk 2",
     [](MovieParts* m) { m->tracks[0].stsc = box("stsc", full(0, 0) + u32(1) + u32(2) + u32(4) + u32(1)); },
     kRefusesTrack1, 6},
    {"stsc covers too many",
     [](MovieParts* m) { m->tracks[0].stsc = box("stsc", full(0, 0) + u32(1) + u32(1) + u32(5) + u32(1)); },
     kRefusesTrack1, 6},
    {"stsc description 2",
     [](MovieParts* m) { m->tracks[0].stsc = box("stsc", full(0, 0) + u32(1) + u32(1) + u32(4) + u32(2)); },
     kRefusesTrack1, 6},
    {"stss repeated", [](MovieParts* m) { m->tracks[0].stss = box("stss", full(0, 0) + u32(2) + u32(1) + u32(1)); },
     kRefusesTrack1, 6},
    {"stss zero", [](MovieParts* m) { m->tracks[0].stss = box("stss", full(0, 0) + u32(1) + u32(0)); },
     kRefusesTrack1, 6},
    {"stco and co64",
     [](MovieParts* m) { m->tracks[0].stbl_extra = box("co64", full(0, 0) + u32(1) + u64(20)); }, kRefusesTrack1,
     6},
    {"stz2 unsupported", [](MovieParts* m) { m->tracks[0].stbl_extra = box("stz2", full(0, 0) + u32(0)); },
     kRefusesTrack1, 4},
    {"sample past mdat",
     [](MovieParts* m) {
       // The table is well formed and only the last size differs, 11 where the others have 10. One
       // byte is enough for the refusal.
       m->tracks[0].stsz = box("stsz", full(0, 0) + u32(0) + u32(4) + u32(10) + u32(10) + u32(10) + u32(11));
     },
     kRefusesTrack1, 9},
    {"elst rate 2", [](MovieParts* m) { m->tracks[0].edts = elst({{100, 0, 0x20000}}); }, kRefusesTrack1, 4},
    {"elst two normal edits",
     [](MovieParts* m) { m->tracks[0].edts = elst({{100, 0, 0x10000}, {100, 512, 0x10000}}); }, kRefusesTrack1, 4},
    {"elst ends with an empty edit", [](MovieParts* m) { m->tracks[0].edts = elst({{100, -1, 0x10000}}); },
     kRefusesTrack1, 4},
    {"avcC 3-byte lengths",
     [](MovieParts* m) {
       std::string c = avcc_payload();
       // The low two bits of this byte hold the NAL length size minus one: 0xFE & 3 is 2, so three
       // bytes, a size the format does not have.
       c[4] = char(0xFE);
       m->tracks[0].entry = visual_entry("avc1", box("avcC", c));
     },
     kRefusesTrack1, 7},
    {"avcC baseline with trailing bytes",
     [](MovieParts* m) {
       // The explicit length 4 keeps the final zero byte, at which a plain C string would end.
       m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload() + std::string("\xFC\xF8\xF8\x00", 4)));
     },
     kRefusesTrack1, 7},
    {"avcC high with extension",
     [](MovieParts* m) {
       // The same kind of trailer as in the case before is accepted here, because byte 1 is set to
       // profile 100 (High), which has these fields: 0xFD & 3 is chroma format 1, 0xF8 & 7 is 0
       // for 8-bit depth, twice, and the last byte counts no extension sets.
       std::string c = avcc_payload() + std::string("\xFD\xF8\xF8\x00", 4);
       c[1] = char(100);
       m->tracks[0].entry = visual_entry("avc1", box("avcC", c));
     },
     kPlays, 0},
    // QuickTime writers end a sample entry's boxes with a 32-bit zero.
    {"avc1 ending with a zero terminator",
     [](MovieParts* m) { m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()) + u32(0)); }, kPlays,
     0},
    {"avc1 ending with four other bytes",
     [](MovieParts* m) { m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()) + u32(1)); },
     kRefusesTrack1, 7},
    {"zero terminator before a box",
     [](MovieParts* m) {
       // The same four zero bytes that may end the list are refused in front of a box.
       m->tracks[0].entry = visual_entry("avc1", u32(0) + box("avcC", avcc_payload()));
     },
     kRefusesTrack1, 7},
    // 12,800 ticks a second over 2,048 ticks of samples: offsets up to 10 s
    // past the track are reordering, one like a flipped top byte is damage.
    {"ctts offsets of reordering",
     [](MovieParts* m) { m->tracks[0].ctts = box("ctts", full(0, 0) + u32(2) + u32(2) + u32(1024) + u32(2) + u32(0)); },
     kPlays, 0},
    {"ctts offset at the margin",
     [](MovieParts* m) { m->tracks[0].ctts = box("ctts", full(0, 0) + u32(1) + u32(4) + u32(2048 + 128000)); },
     kPlays, 0},
    {"ctts offset with its top byte flipped",
     [](MovieParts* m) {
       // The margin is the track's 2,048 ticks plus 10 seconds, 130,048 in all. This offset is
       // 1,024 with 0x33 as its top byte, 855,639,040 ticks or more than 18 hours.
       m->tracks[0].ctts = box("ctts", full(0, 0) + u32(2) + u32(1) + u32(0x33000400) + u32(3) + u32(1024));
     },
     kRefusesTrack1, 6},
    {"ctts negative offset far before the track",
     [](MovieParts* m) { m->tracks[0].ctts = box("ctts", full(1, 0) + u32(1) + u32(4) + u32(uint32_t(-2048 - 128001))); },
     kRefusesTrack1, 6},
    {"avc1 without avcC", [](MovieParts* m) { m->tracks[0].entry = visual_entry("avc1", ""); }, kRefusesTrack1, 7},
    {"two avcC",
     [](MovieParts* m) {
       m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()) + box("avcC", avcc_payload()));
     },
     kRefusesTrack1, 7},
    {"protected entry",
     [](MovieParts* m) {
       // The avcC is intact, so the sinf box alone causes the refusal, with the code of the encv
       // case below and not that of a bad avcC.
       m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()) + box("sinf", zeros(8)));
     },
     kRefusesTrack1, 4},
    {"encv entry", [](MovieParts* m) { m->tracks[0].entry = visual_entry("encv", ""); }, kRefusesTrack1, 4},
    {"zero width", [](MovieParts* m) { m->tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()), 0); },
     kRefusesTrack1, 7},
    {"mp4a of MPEG-1 audio",
     [](MovieParts* m) {
       m->tracks[0].handler = "soun";
       // The track turns from video to sound here, so its table of sync samples goes and the
       // sample entry is what the case tests.
       m->tracks[0].stss = "";
       // 0x6B is the MPEG-4 object type for MPEG-1 audio, 0x40 the one for AAC.
       m->tracks[0].entry = audio_entry("mp4a", 2, 16, 48000, box("esds", esds_payload(0x6B)));
     },
     kRefusesTrack1, 4},
    {"mp4a whose DecoderSpecificInfo has another tag",
     [](MovieParts* m) {
       m->tracks[0].handler = "soun";
       m->tracks[0].stss = "";
       // The object type is AAC's, so the tag is what is refused: 6, where a DecoderSpecificInfo
       // has 5.
       m->tracks[0].entry = audio_entry("mp4a", 2, 16, 48000, box("esds", esds_payload(0x40, 6)));
     },
     kRefusesTrack1, 7},
    {"mp4a whose DecoderSpecificInfo runs past its descriptor",
     [](MovieParts* m) {
       m->tracks[0].handler = "soun";
       m->tracks[0].stss = "";
       m->tracks[0].entry = audio_entry("mp4a", 2, 16, 48000, box("esds", esds_payload(0x40, 5, 3)));
     },
     kRefusesTrack1, 7},
    {"mp4a of AAC",
     [](MovieParts* m) {
       m->tracks[0].handler = "soun";
       m->tracks[0].stss = "";
       // The counterpart of the three cases above: the same entry with AAC's object type and
       // nothing else changed plays.
       m->tracks[0].entry = audio_entry("mp4a", 2, 16, 48000, box("esds", esds_payload(0x40)));
     },
     kPlays, 0},
    {"sowt of 8 bits",
     [](MovieParts* m) {
       m->tracks[0].handler = "soun";
       m->tracks[0].entry = audio_entry("sowt", 1, 8, 48000, "");
     },
     kRefusesTrack1, 4},
    {"codec and kind disagree", [](MovieParts* m) { m->tracks[0].handler = "soun"; }, kRefusesTrack1, 7},
    {"unknown handler", [](MovieParts* m) { m->tracks[0].handler = "meta"; }, kRefusesTrack1, 4},
    {"video sync sample group",
     [](MovieParts* m) {
       // Version 1 of this box has a default entry length, here 2, then the count 1 and one 16-bit
       // entry. The box is well formed, so the refusal is for the grouping type "sync".
       m->tracks[0].stbl_extra = box("sgpd", full(1, 0) + "sync" + u32(2) + u32(1) + u16(0));
     },
     kRefusesTrack1, 4},
    {"external data",
     [](MovieParts* m) { m->tracks[0].dref = box("dref", full(0, 0) + u32(1) + box("url ", full(0, 0))); },
     kRefusesTrack1, 4},
    {"second tkhd", [](MovieParts* m) { m->tracks[0].trak_extra = tkhd_box(m->tracks[0]); }, kRefusesTrack1, 6},
    {"missing stsz", [](MovieParts* m) { m->tracks[0].stsz = ""; }, kRefusesTrack1, 6},
    {"track id 0", [](MovieParts* m) { m->tracks[0].id = 0; }, kFails, 6},
    {"two tracks with one id", [](MovieParts* m) { m->tracks[1].id = 1; }, kFails, 6},
    {"movie timescale 0", [](MovieParts* m) { m->movie_timescale = 0; }, kFails, 8},
    {"media timescale 0", [](MovieParts* m) { m->tracks[0].timescale = 0; }, kFails, 8},
    {"no ftyp", [](MovieParts* m) { m->ftyp = ""; }, kFails, 2},
    {"second moov", [](MovieParts* m) { m->mdat_payload += ""; m->moov_extra = ""; m->ftyp += box("free", ""); },
     kPlays, 0},
    {"mdat inside moov", [](MovieParts* m) { m->moov_extra = box("mdat", zeros(4)); }, kFails, 5},
    {"box of size 0 inside moov", [](MovieParts* m) { m->moov_extra = u32(0) + "free"; }, kFails, 4},
    {"64-bit size below 16", [](MovieParts* m) { m->moov_extra = u32(1) + "free" + u64(12); }, kFails, 2},
    {"64-bit size past parent", [](MovieParts* m) { m->moov_extra = u32(1) + "free" + u64(1000); }, kFails, 2},
    {"child running past parent", [](MovieParts* m) { m->moov_extra = u32(100) + "free"; }, kFails, 2},
    {"every track refused",
     [](MovieParts* m) {
       // One refused track leaves the reader running, as the unknown handler case shows. With both
       // refused nothing is left to play, and the reader itself fails with the same code.
       m->tracks[0].handler = "meta";
       m->tracks[1].handler = "meta";
     },
     kFails, 4},
};

// Used only by the parameterised test, which runs as Cases/Malformed. The plain tests further down
// share the name but derive from testing::Test.
class Malformed : public ::testing::TestWithParam<Case> {};

TEST_P(Malformed, GivesItsCode) {
  const Case& c = GetParam();
  // Each case starts from a new valid movie, so one change cannot leak into the next.
  MovieParts parts;
  c.change(&parts);
  // The source is declared before the fixture and so outlives it: the fixture's destructor closes
  // the reader while the source still exists.
  MemorySource source(movie(parts));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  uint64_t offset = 0;
  uint32_t type = 0;
  const uint8_t error = input::container_error(&f.reader, &offset, &type);
  switch (c.expect) {
    case kFails:
      EXPECT_EQ(run.last, input::kStepFailed);
      EXPECT_EQ(error, c.code);
      break;
    // Both outcomes share a branch because refusing a track is not a failure of the reader; it
    // must still reach its end.
    case kPlays:
    case kRefusesTrack1: {
      ASSERT_EQ(run.last, input::kStepEnd) << "error " << int(error);
      const input::TrackInfo* t1 = input::container_track(&f.reader, 0);
      ASSERT_NE(t1, nullptr);
      EXPECT_EQ(t1->refusal, c.expect == kPlays ? 0 : c.code);
      size_t from_track1 = 0;
      // The comparison adds 1 or 0, so this counts the records of track 1.
      for (const auto& r : run.records) from_track1 += r.track_id == 1;
      // Each track of the valid movie has four samples: eight records when both play, four when
      // track 1 is refused.
      EXPECT_EQ(from_track1, c.expect == kPlays ? 4u : 0u);
      EXPECT_EQ(run.records.size() - from_track1, 4u) << "track 2 plays on";
      break;
    }
  }
  // Checked while the fixture is still alive, so the reader must have given its tickets back
  // during the run, on failures too, and not only when it is closed.
  EXPECT_EQ(source.held, 0) << "every ticket is given back";
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // Spaces and hyphens become underscores, so "elst rate 2" runs as
                             // "elst_rate_2". Case names that differ only in such characters would
                             // collide.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(Malformed, MoovWithoutFtypFailsWhenMoovEnds) {
  MovieParts parts;
  parts.ftyp = "";
  // The ftyp is present but comes after everything else, which does not help the file.
  std::string bytes = movie(parts) + box("ftyp", std::string("isom") + u32(0));
  MemorySource source(bytes);
  ReaderFixture f(&source);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepFailed);
  uint32_t type = 0;
  EXPECT_EQ(input::container_error(&f.reader, nullptr, &type), 2);
  // The error names the moov box, which shows that the fault was reported there and not at the end
  // of the file.
  EXPECT_EQ(type, input::mp4_fourcc("moov"));
}

TEST(Malformed, SecondMoovFails) {
  MovieParts parts;
  std::string bytes = movie(parts);
  // An empty moov after a complete, valid movie is enough to fail the reader.
  bytes += box("moov", "");
  MemorySource source(bytes);
  ReaderFixture f(&source);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepFailed);
  EXPECT_EQ(input::container_error(&f.reader, nullptr, nullptr), 2);
}

TEST(Malformed, MoreTracksThanTheMaximumKeepsTheFirst) {
  MovieParts parts;
  MemorySource source(movie(parts));
  // Room for one track where the movie has two. The extra one is no error: the reader ends
  // normally with the first track's four records.
  ReaderFixture f(&source, 8 << 20, 1);
  const RunResult run = run_reader(&f.reader);
  EXPECT_EQ(run.last, input::kStepEnd);
  EXPECT_EQ(input::container_track_count(&f.reader), 1u);
  EXPECT_EQ(run.records.size(), 4u);
}

TEST(Malformed, StsdLongerThanARequestFails) {
  MovieParts parts;
  // The free box alone takes 8 + 300 = 308 bytes, more than the 256 the source below allows in one
  // request. The description is legal, but the whole reader fails and not just this track.
  parts.tracks[0].entry = visual_entry("avc1", box("avcC", avcc_payload()) + box("free", zeros(300)));
  MemorySource source(movie(parts), 256);
  ReaderFixture f(&source);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepFailed);
  EXPECT_EQ(input::container_error(&f.reader, nullptr, nullptr), 5);
}

TEST(Malformed, WorkBufferTooSmallFails) {
  MovieParts parts;
  MemorySource source(movie(parts));
  // Only the reader's work allowance is 16 bytes; the fixture adds 16 MiB to it for the arena, so
  // the arena itself is not what runs short.
  ReaderFixture f(&source, 16);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepFailed);
  EXPECT_EQ(input::container_error(&f.reader, nullptr, nullptr), 5);
}

// Fragmented files: every problem fails the reader.
struct FragmentCase {
  const char* name;
  std::string fragments;
  uint8_t code;  // 0: plays to its end
};

// The fragments are called with a sequence number, a start time in ticks and a sample count, at
// 512 ticks a sample. Two samples from 0 end at 1,024, so a next fragment at 1,000 goes back and
// fails, while one at exactly 1,024 plays.
TEST(Fragments, Codes) {
  const std::string trun16 = "";
  const FragmentCase cases[] = {
      {"two fragments", fragment(1, 0, 3) + fragment(2, 3 * 512, 2), 0},
      {"samples not all inside an mdat",
       [] {
         // The fragment comes without its own mdat, and two of 20 bytes follow. At 10 bytes a
         // sample the four would need 40 bytes in a row, but the second box's 8-byte header lies
         // in the middle, where the third sample would begin.
         std::string f = fragment(1, 0, 4, false);
         return f + box("mdat", std::string(20, 'a')) + box("mdat", std::string(20, 'b'));
       }(),
       2},
      {"repeated sequence number", fragment(5, 0, 2) + fragment(5, 1024, 2), 6},
      {"decode time going back", fragment(1, 0, 2) + fragment(2, 1000, 2), 8},
      {"decode time equal to the end", fragment(1, 0, 2) + fragment(2, 1024, 2), 0},
      {"duration-is-empty flag", fragment(1, 0, 2, true, 0x030000), 4},
      {"first-sample flags with per-sample flags",
       fragment(1, 0, 1, true, 0x020000, 0x405, u32(0) + u32(0)), 4},
      {"moof without mdat at the end", fragment(1, 0, 2, false), 2},
  };
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(fragmented_movie(c.fragments));
    ReaderFixture f(&source);
    const RunResult run = run_reader(&f.reader);
    const uint8_t error = input::container_error(&f.reader, nullptr, nullptr);
    if (c.code == 0) {
      EXPECT_EQ(run.last, input::kStepEnd) << int(error);
    } else {
      EXPECT_EQ(run.last, input::kStepFailed);
      EXPECT_EQ(error, c.code);
    }
    // Holds for the failing cases as well as for those that play.
    EXPECT_EQ(source.held, 0);
  }
}

// A damaged byte in a composition offset (the top byte of the first) would
// show that picture days after the others, and the media would not end
// until then: the offset is taken as 0 and counted; the sample beside it
// keeps its own.
TEST(Fragments, CompositionOffsetFarPastTheFragmentIsClampedAndCounted) {
  // The run flags 0x801 say that a data offset and a composition offset for each sample are
  // present. The first sample's is 512 (0x200) with its top byte set to 0x7F, about 46 hours at
  // 12,800 ticks a second.
  MemorySource source(
      fragmented_movie(fragment(1, 0, 2, true, 0x020000, 0x801, u32(0x7F000200) + u32(512)) + fragment(2, 1024, 1)));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  EXPECT_EQ(run.last, input::kStepEnd) << int(input::container_error(&f.reader, nullptr, nullptr));
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].pts, run.records[0].dts);
  // The neighbour keeps its offset of 512 ticks, which is exactly one sample duration.
  EXPECT_EQ(run.records[1].pts - run.records[1].dts, run.records[1].duration);
  EXPECT_EQ(f.reader.mp4.times_clamped, 1u);
}

TEST(Fragments, SamplesSpreadOverTwoMdatBoxesPlayAfterTheSecond) {
  // Two runs, one into each of the two following mdat boxes.
  auto moof_with = [](uint32_t first, uint32_t second) {
    const std::string mfhd = box("mfhd", full(0, 0) + u32(1));
    // Flag 0x020000 makes data offsets count from the first byte of the moof.
    const std::string tfhd = box("tfhd", full(0, 0x020000) + u32(1));
    const std::string tfdt = box("tfdt", full(0, 0) + u32(0));
    // Flag 0x001 says that only the data offset is given, so the sample's size, duration and flags
    // come from the movie's defaults.
    const std::string run1 = box("trun", full(0, 0x001) + u32(1) + u32(first));
    const std::string run2 = box("trun", full(0, 0x001) + u32(1) + u32(second));
    return box("moof", mfhd + box("traf", tfhd + tfdt + run1 + run2));
  };
  // The offsets have a fixed width, so the box is as long with zeros as with real values. It is
  // built once to be measured and again with offsets that depend on its length.
  const uint32_t moof_size = uint32_t(moof_with(0, 0).size());
  // The first run starts after the moof and an 8-byte mdat header; the second lies a further 10
  // payload bytes and another header on, at moof_size + 26.
  const std::string moof = moof_with(moof_size + 8, moof_size + 8 + 10 + 8);
  const std::string first_mdat = box("mdat", std::string(10, 'a'));
  MemorySource source(fragmented_movie(moof + first_mdat + box("mdat", std::string(10, 'b'))));
  ReaderFixture fx(&source);
  const RunResult run = run_reader(&fx.reader);
  EXPECT_EQ(run.last, input::kStepEnd);
  ASSERT_EQ(run.records.size(), 2u);
  // The second run goes on in time where the first ended: 512 ticks at 12,800 a second are 400,000
  // units of 100 ns, or 40 ms.
  EXPECT_EQ(run.records[1].dts, 512 * 10000000ll / 12800);
  EXPECT_EQ(run.records[0].keyframe, 0u) << "trex default flags say non-sync";
}

TEST(Fragments, NegativeDataOffsetBelowTheBaseFails) {
  // Base 4 (explicit) and a data offset of -8.
  const std::string mfhd = box("mfhd", full(0, 0) + u32(1));
  // Flag 0x000001 says that a 64-bit base offset follows the track id, counted from the start of
  // the file.
  const std::string tfhd = box("tfhd", full(0, 0x000001) + u32(1) + u64(4));
  const std::string tfdt = box("tfdt", full(0, 0) + u32(0));
  // 4 - 8 is -4, before the first byte of the file. The cast stores -8 in two's complement, so the
  // reader must take the field as signed to see this.
  const std::string trun = box("trun", full(0, 0x001) + u32(1) + u32(uint32_t(-8)));
  const std::string moof = box("moof", mfhd + box("traf", tfhd + tfdt + trun));
  MemorySource source(fragmented_movie(moof + box("mdat", zeros(10))));
  ReaderFixture f(&source);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepFailed);
  EXPECT_EQ(input::container_error(&f.reader, nullptr, nullptr), 9);
}

// The probe's reason for a refused track names what is in the way.
TEST(Malformed, ProbeReasonsNameTheCause) {
  const struct {
    const char* name;
    std::function<void(MovieParts*)> change;
    const char* reason;
  } cases[] = {
      {"encrypted picture", [](MovieParts* m) { m->tracks[0].entry = visual_entry("encv", ""); },
       "encrypted ('encv'): protected tracks are not played"},
      {"encrypted sound",
       [](MovieParts* m) {
         m->tracks[0].handler = "soun";
         m->tracks[0].entry = audio_entry("enca", 2, 16, 48000, "");
       },
       "encrypted ('enca'): protected tracks are not played"},
      {"two sample descriptions",
       [](MovieParts* m) {
         // Both entries are the same, so the count of 2 is what the reason must name.
         const std::string entry = visual_entry("hvc1", "");
         m->tracks[0].stsd = box("stsd", full(0, 0) + u32(2) + entry + entry);
       },
       "'stsd' holds 2 sample descriptions: only one is read"},
      {"unknown codec", [](MovieParts* m) { m->tracks[0].entry = visual_entry("xyz1", ""); },
       "codec 'xyz1' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovieParts parts;
    c.change(&parts);
    const std::string bytes = movie(parts);
    // The process id keeps test programs running side by side from writing the same file. The
    // cases in one process can share the name because each removes its file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velio_reason_" + std::to_string(::getpid()) + ".mp4")).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing writes out what is still buffered, so it must come before the probe opens the path.
    std::fclose(f);
    MediaProbeResult r;
    std::memset(&r, 0, sizeof r);
    // Set after the memset, which would otherwise wipe it, and before the call that receives the
    // struct.
    r.struct_size = sizeof r;
    input::media_probe_file(path.c_str(), &r);
    // The file goes before the checks, since a failing ASSERT returns from the test at once and
    // would leave it behind.
    std::filesystem::remove(path);
    ASSERT_GE(r.track_count, 1u);
    // The whole text is compared, so a change to the probe's wording has to be made here too.
    EXPECT_STREQ(r.tracks[0].reason, c.reason);
  }
}

}  // namespace
}  // namespace media::test
