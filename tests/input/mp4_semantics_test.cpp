// What the reader hands out from hand-made files: durations, order, leases
// and epochs, seeks, edit lists, chapters and the track description.
#include <gtest/gtest.h>

#include "engine/input/mp4_emit.h"
#include "tests/input/mp4_writer.h"

namespace media::test {
namespace {

// Builds small movies in memory, runs the reader over them and compares the records, leases and
// track data that come back. A test changes a few boxes in MovieParts, turns them into bytes with
// movie() and puts a source and a reader over them. It then drains the file with run_reader, or
// calls open_movie and steps by hand where the state between samples matters. Reader times are in
// units of 100 ns: 512 ticks at 12800 per second are 400000. Reader calls take a track index from
// 0, records carry the file's id.
std::string semantics_stts(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  std::string body = full(0, 0) + u32(uint32_t(entries.size()));
  for (auto [count, delta] : entries) body += u32(count) + u32(delta);
  return box("stts", body);
}

// Steps until the movie is open and emitting.
void open_movie(ReaderFixture* f) {
  // The loop stops before any sample is offered, so no sink is needed. The bound turns a stalled
  // reader into a failed assertion instead of a hang.
  for (int i = 0; i < 10000 && !(f->reader.kind == input::kContainerIsoBmff && f->reader.mp4.state == input::kMp4Emit);
       ++i) {
    if (input::container_step(&f->reader, nullptr, nullptr) == input::kStepFailed) break;
  }
  ASSERT_EQ(f->reader.mp4.state, input::kMp4Emit);
}

std::vector<input::SampleRecord> of_track(const RunResult& run, uint32_t id) {
  std::vector<input::SampleRecord> out;
  for (const auto& r : run.records) {
    if (r.track_id == id) out.push_back(r);
  }
  return out;
}

// Five samples of 1000 ticks at 10000 per second put sample 5 at 5000 ticks, or 5000000. Its own
// delta is 0, so it takes the 1000 ticks before it, or 1000000.
TEST(Emission, FinalZeroDeltaTakesThePreviousDuration) {
  MovieParts m;
  m.tracks[0].timescale = 10000;
  m.tracks[0].stts = semantics_stts({{5, 1000}, {1, 0}});
  m.tracks[0].stsc = box("stsc", full(0, 0) + u32(1) + u32(1) + u32(6) + u32(1));
  m.tracks[0].stsz = box("stsz", full(0, 0) + u32(5) + u32(6));
  m.tracks[0].stss = "";
  MemorySource source(movie(m));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  const auto v = of_track(run, 1);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[5].duration, 1000000);
  EXPECT_EQ(v[5].dts, 5000000);
  EXPECT_EQ(v[5].keyframe, 1u) << "no stss: every sample is a sync sample";
}

// Both tracks have the same four decode times, so each pair is a tie. Records 1 and 3 are samples
// 0 and 1 of track 2, of which stss lists only the first.
TEST(Emission, EqualDecodeTimesGoByTrackIndex) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  ASSERT_EQ(run.records.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(run.records[i].track_id, i % 2 == 0 ? 1u : 2u) << i;
  EXPECT_EQ(run.records[2].dts, 400000);
  EXPECT_EQ(run.records[1].keyframe, 1u);
  EXPECT_EQ(run.records[3].keyframe, 0u);
}

struct Refuser {
  int calls = 0;
  std::vector<input::SampleRecord> seen;
};

// Stores the refused offer too, so that both offers of the sample can be compared.
bool refuse_first(void* context, const input::SampleRecord* record) {
  auto* r = static_cast<Refuser*>(context);
  r->seen.push_back(*record);
  return ++r->calls > 1;
}

TEST(Emission, RefusedOfferComesBackWithTheSameTicket) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  open_movie(&f);
  Refuser sink;
  input::ReaderStepResult r = input::kStepProgress;
  while (sink.calls == 0) r = input::container_step(&f.reader, &sink, refuse_first);
  EXPECT_EQ(r, input::kStepLater);
  // Counted after the refusal, so an equal count later means the second offer needed no further
  // read.
  const int requests = source.requests;
  EXPECT_EQ(input::container_step(&f.reader, &sink, refuse_first), input::kStepSample);
  EXPECT_EQ(source.requests, requests) << "no new request for the same sample";
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(std::memcmp(&sink.seen[0], &sink.seen[1], sizeof(input::SampleRecord)), 0);
  EXPECT_TRUE(input::container_release_lease(&f.reader, &sink.seen[1]));
}

// Releases nothing: each record kept is a lease the test has to return.
bool keep(void* context, const input::SampleRecord* record) {
  static_cast<std::vector<input::SampleRecord>*>(context)->push_back(*record);
  return true;
}

// The epoch goes from 1 to 3 to 5. Leases of epochs 1 and 3 can still be released, while 6 is
// above the current epoch and 0 below the first.
TEST(Leases, EpochsBetweenTheFirstAndTheCurrent) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  open_movie(&f);
  input::Mp4Reader* mp4 = &f.reader.mp4;
  std::vector<input::SampleRecord> kept;
  while (kept.empty()) input::container_step(&f.reader, &kept, keep);
  EXPECT_FALSE(input::mp4_seek_epoch(mp4, 0, 1, 0)) << "an epoch equal to the current one";
  ASSERT_TRUE(input::mp4_seek_epoch(mp4, 0, 3, 0));
  while (kept.size() < 2) input::container_step(&f.reader, &kept, keep);
  EXPECT_EQ(kept[1].epoch, 3u);
  ASSERT_TRUE(input::mp4_seek_epoch(mp4, 0, 5, 0));
  // Only the epoch differs from a live lease, and the refused release must leave the real ticket
  // usable.
  input::SampleRecord future = kept[1];
  future.epoch = 6;
  EXPECT_FALSE(input::container_release_lease(&f.reader, &future));
  input::SampleRecord ancient = kept[1];
  ancient.epoch = 0;
  EXPECT_FALSE(input::container_release_lease(&f.reader, &ancient));
  EXPECT_TRUE(input::container_release_lease(&f.reader, &kept[1]));
  EXPECT_TRUE(input::container_release_lease(&f.reader, &kept[0]));
  EXPECT_FALSE(input::container_release_lease(&f.reader, &kept[0])) << "stale ticket";
  EXPECT_EQ(source.held, 0);
}

TEST(Seeks, QueriesAndTheirPreconditions) {
  MovieParts m;
  m.tracks[1].stss = box("stss", full(0, 0) + u32(0));
  MemorySource source(movie(m));
  ReaderFixture f(&source);
  input::Mp4Reader* mp4 = &f.reader.mp4;
  EXPECT_EQ(input::mp4_find_sync_sample(mp4, 0, 0), -1) << "not seekable before the movie is ready";
  open_movie(&f);
  // Sample 4 is past the last one, so the answer is limit + 1 = 11. From sample 0, time 900000
  // falls in sample 2 (800000 to 1200000), hence 2.
  EXPECT_EQ(input::mp4_samples_until_time(mp4, 0, 4, 0, 10), 11u);
  EXPECT_EQ(input::mp4_samples_until_time(mp4, 0, 0, 900000, 10), 2u);
  EXPECT_EQ(input::mp4_samples_until_time(mp4, 0, 0, 900000, 1), 2u) << "limit + 1 when not within reach";
  // The sync samples are 0 and 2. Time 1100000 is inside sample 2 itself; 700000 is inside sample
  // 1, so the answer goes back to 0.
  EXPECT_EQ(input::mp4_find_sync_sample(mp4, 0, 1100000), 2);
  EXPECT_EQ(input::mp4_find_sync_sample(mp4, 0, 700000), 0);
  EXPECT_EQ(input::mp4_sync_sample_count(mp4, 0), 2);
  EXPECT_EQ(input::mp4_sync_sample_index(mp4, 0, 1), 2);
  // An empty stss: no sync sample at all.
  EXPECT_EQ(input::mp4_sync_sample_count(mp4, 1), 0);
  EXPECT_EQ(input::mp4_sync_sample_index(mp4, 1, 0), -1);
  const RunResult run = run_reader(&f.reader);
  for (const auto& r : of_track(run, 2)) EXPECT_EQ(r.keyframe, 0u);
  EXPECT_EQ(input::container_find_sync_sample(&f.reader, 7, 0), -1);
  EXPECT_EQ(input::container_track(&f.reader, 2), nullptr);
}

// Once each track has delivered sample 0, the video cursor is at sample 1, in the group that ends
// before sync sample 2. The seek succeeds only for a target ahead within that group: 500000 lies
// in sample 1 (400000 to 800000).
TEST(Seeks, ExactSeekKeepsTheVideoPositionInsideItsGroup) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  open_movie(&f);
  input::Mp4Reader* mp4 = &f.reader.mp4;
  std::vector<input::SampleRecord> got;
  while (got.size() < 2) input::container_step(&f.reader, &got, collect);
  for (auto& r : got) input::container_release_lease(&f.reader, &r);
  ASSERT_EQ(mp4->tracks[0].cursor.sample, 1u);
  uint32_t count = 9;
  EXPECT_FALSE(input::mp4_seek_exact(mp4, 0, 900000, 2, 0, &count)) << "target in the next group";
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(input::mp4_seek_exact(mp4, 0, 100000, 2, 0, &count)) << "sample 0 ends after the target";
  // Epoch 2 is still free, because the two refused seeks did not use it up.
  EXPECT_TRUE(input::mp4_seek_exact(mp4, 0, 500000, 2, 0, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(mp4->tracks[0].cursor.sample, 1u);
  EXPECT_EQ(mp4->tracks[1].cursor.sample, 0u) << "the other track is sought";
  EXPECT_FALSE(input::mp4_seek_exact(mp4, 1, 500000, 2, 0, &count)) << "epoch not above the current";
}

// With index 1 off, the read under way is for index 0. Disabling that track must give the held
// bytes back at once, and with no track left the next step reports the end.
TEST(Seeks, DisablingTheChosenTrackDuringARead) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  open_movie(&f);
  input::Mp4Reader* mp4 = &f.reader.mp4;
  ASSERT_TRUE(input::mp4_enable_track(mp4, 1, 0));
  EXPECT_EQ(input::container_step(&f.reader, nullptr, nullptr), input::kStepWaiting);
  EXPECT_EQ(source.held, 1);
  ASSERT_TRUE(input::mp4_enable_track(mp4, 0, 0));
  EXPECT_EQ(source.held, 0);
  EXPECT_EQ(input::container_step(&f.reader, nullptr, nullptr), input::kStepEnd);
  ASSERT_TRUE(input::mp4_enable_track(mp4, 1, 1));
  EXPECT_EQ(mp4->state, input::kMp4Emit) << "enabling a track with samples left";
  // Moves from index 1 to index 0 at time 0. All four samples of id 1 then arrive, so the
  // abandoned read lost none.
  EXPECT_TRUE(input::mp4_switch_track(mp4, 1, 0, 0, 0));
  EXPECT_EQ(of_track(run_reader(&f.reader), 1).size(), 4u);
}

TEST(EditLists, EmptyEditDelaysTheSamples) {
  MovieParts m;
  m.tracks[0].timescale = 90000;
  // Media time -1 marks an empty edit. It lasts 1000 ticks at the movie's scale of 1000, one
  // second, which is 90000 ticks of the track; hence the base of -90000 and a first sample at
  // 10000000.
  m.tracks[0].edts = box("edts", box("elst", full(0, 0) + u32(2) + u32(1000) + u32(0xFFFFFFFF) + u32(0x10000) +
                                                 u32(2000) + u32(0) + u32(0x10000)));
  MemorySource source(movie(m));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  EXPECT_EQ(f.reader.mp4.tracks[0].decode_base, -90000);
  EXPECT_EQ(input::container_track(&f.reader, 0)->start_delay, 10000000);
  const auto v = of_track(run, 1);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].dts, 10000000);
  EXPECT_EQ(v[0].pts, 10000000);
}

TEST(EditLists, RoundingTermBeyondSixtyThreeBits) {
  // (e mod movie scale) * media scale + movie scale / 2 is about 2^64 here.
  MovieParts m;
  // With both scales M and an edit of e = M - 1, the term e * M + M / 2 fits only an unsigned
  // 64-bit value. Divided by M it gives e again. As a time, e / M seconds is just under 10000000
  // and is rounded down.
  m.movie_timescale = 0xFFFFFFFFu;
  m.tracks[0].timescale = 0xFFFFFFFFu;
  m.tracks[0].stts = semantics_stts({{4, 0x10000000}});
  m.tracks[0].edts = box("edts", box("elst", full(0, 0) + u32(2) + u32(0xFFFFFFFEu) + u32(0xFFFFFFFF) +
                                                 u32(0x10000) + u32(1) + u32(0) + u32(0x10000)));
  MemorySource source(movie(m));
  ReaderFixture f(&source);
  const RunResult run = run_reader(&f.reader);
  ASSERT_EQ(run.last, input::kStepEnd);
  EXPECT_EQ(f.reader.mp4.tracks[0].decode_base, -int64_t(0xFFFFFFFEu));
  EXPECT_EQ(of_track(run, 1)[0].dts, 9999999);
}

// `count` is written as given, so a case can claim more entries than it stores. Versions other
// than 0 have four more bytes ahead of it.
std::string chpl(uint8_t version, uint8_t count, const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::string body = full(version, 0) + (version == 0 ? "" : zeros(4)) + u8(count);
  for (const auto& [start, title] : entries) body += u64(start) + u8(uint8_t(title.size())) + title;
  return box("udta", box("chpl", body));
}

TEST(Chapters, ListsAndReferences) {
  struct Case {
    const char* name;
    std::string udta;
    std::vector<std::string> titles;
  };
  const std::string long_title(70, 'x');
  const std::string split = std::string(54, 'a') + "\xc3\xa9" + "bc";  // byte 55 starts a 2-byte sequence
  // The last case keeps 31 bytes: two 8-byte headers, 9 bytes ahead of the entries and 6 of the
  // first entry's 8-byte start. It yields no chapter, yet the movie must still play to its end.
  const Case cases[] = {
      {"version 1, long title cut at 55", chpl(1, 3, {{0, "One"}, {10000000, long_title}, {20000000, "Three"}}),
       {"One", std::string(55, 'x'), "Three"}},
      {"count larger than the entries", chpl(1, 10, {{0, "A"}, {5, "B"}}), {"A", "B"}},
      {"version 0", chpl(0, 1, {{0, "Zero"}}), {"Zero"}},
      {"cut on a whole UTF-8 sequence", chpl(1, 1, {{0, split}}), {std::string(54, 'a')}},
      {"title past the payload", chpl(1, 1, {{0, "A"}}).substr(0, 8 + 8 + 9 + 5 + 1) , {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieParts m;
    std::string udta = c.udta;
    if (c.titles.empty()) {  // fix the truncated boxes' sizes so only chpl is short
      const std::string inner = udta.substr(8);
      udta = box("udta", u32(uint32_t(inner.size())) + inner.substr(4));
    }
    m.moov_extra = udta;
    // The zero id is skipped, and 3 is reported although the movie has only tracks 1 and 2.
    m.tracks[0].tref = box("tref", box("chap", u32(0) + u32(3)));
    MemorySource source(movie(m));
    ReaderFixture f(&source);
    ASSERT_EQ(run_reader(&f.reader).last, input::kStepEnd);
    const input::Mp4Reader& mp4 = f.reader.mp4;
    ASSERT_EQ(mp4.chapter_count, c.titles.size());
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(std::string(mp4.chapters[i].title), c.titles[i]);
    EXPECT_EQ(input::container_track(&f.reader, 0)->chapter_track_id, 3u);
  }
}

TEST(TrackDescription, LanguageNameAndMatrix) {
  struct Case {
    uint16_t language;
    const char* want;
  };
  // A packed code holds three 5-bit letters counted from 0x60: 0x15C7 is 5, 14, 7, or "eng". Small
  // values such as 10 are Macintosh language codes.
  for (const Case& c : {Case{0x55C4, "und"}, Case{0x15C7, "eng"}, Case{10, "heb"}, Case{49, "und"}}) {
    MovieParts m;
    m.tracks[0].language = c.language;
    MemorySource source(movie(m));
    ReaderFixture f(&source);
    open_movie(&f);
    EXPECT_STREQ(input::container_track(&f.reader, 0)->language, c.want) << c.language;
  }
  struct Name {
    std::string stored;
    const char* want;
  };
  // Names are cut to 31 bytes. In the last one that would split the two-byte character, so only
  // the 30 letters before it stay.
  const Name names[] = {
      {u8(5) + "Sound", "Sound"},  // a length byte instead of a terminator
      {std::string(40, 'n') + '\0', "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {std::string(30, 'n') + "\xc3\xa9" + '\0', "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  for (const Name& n : names) {
    MovieParts m;
    m.tracks[0].handler_name = n.stored;
    MemorySource source(movie(m));
    ReaderFixture f(&source);
    open_movie(&f);
    EXPECT_STREQ(input::container_track(&f.reader, 0)->name, n.want);
  }
  MovieParts m;
  // Scales by 2.0 both ways in 16.16 fixed point. The reader flags this and reports factors of 1
  // instead.
  m.tracks[0].matrix = u32(0x20000) + zeros(12) + u32(0x20000) + zeros(12) + u32(0x40000000);
  MemorySource source(movie(m));
  ReaderFixture f(&source);
  open_movie(&f);
  const input::TrackInfo* t = input::container_track(&f.reader, 0);
  EXPECT_EQ(t->transform_unsupported, 1);
  EXPECT_EQ(t->matrix_a, 1);
  EXPECT_EQ(t->matrix_d, 1);
  EXPECT_EQ(t->refusal, 0) << "an unsupported transform still plays";
}

}  // namespace
}  // namespace media::test
