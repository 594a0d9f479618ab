// The facade: sniffing and dispatch, its refusals, lease epochs, and the
// answers with no reader open.
#include <gtest/gtest.h>

#include "engine/input/mp4_emit.h"
#include "tests/input/mp4_writer.h"

namespace media::test {
namespace {

// The four bytes are the EBML header ID that opens a Matroska file, padded to 64 bytes so that
// length cannot decide the outcome. The step result is left unchecked; what counts is that the ISO
// BMFF reader was not given the source.
TEST(ContainerReader, EbmlGoesToTheMatroskaSlot) {
  MemorySource source(std::string("\x1A\x45\xDF\xA3", 4) + zeros(60));
  ReaderFixture f(&source);
  input::container_sniff_open(&f.reader);
  EXPECT_NE(f.reader.kind, input::kContainerIsoBmff);
  EXPECT_EQ(f.reader.mp4.source, nullptr) << "nothing is read as ISO BMFF";
}

// ISO BMFF is the fallback when no other signature is found, so even zeros count as progress here;
// whether they form a movie is not the sniff's concern. Ten bytes cost one request, and held going
// back to 0 shows that its block was returned.
TEST(ContainerReader, SniffLengthsAndShortMedia) {
  {
    MemorySource source("abc");  // 3 bytes: straight to the ISO BMFF reader
    ReaderFixture f(&source);
    EXPECT_EQ(input::container_sniff_open(&f.reader), input::kStepProgress);
    EXPECT_EQ(f.reader.kind, input::kContainerIsoBmff);
    EXPECT_EQ(source.requests, 0);
  }
  {
    MemorySource source(zeros(10));
    ReaderFixture f(&source);
    EXPECT_EQ(input::container_sniff_open(&f.reader), input::kStepProgress);
    EXPECT_EQ(f.reader.kind, input::kContainerIsoBmff);
    EXPECT_EQ(source.requests, 1);
    EXPECT_EQ(source.held, 0);
  }
}

// A busy answer must leave the kind unknown, since that is what lets the same call be repeated.
// Reading on to the end shows that the retry left the reader in a usable state.
TEST(ContainerReader, BusySourceIsAskedAgain) {
  MemorySource source(movie(MovieParts()));
  source.busy_answers = 1;
  ReaderFixture f(&source);
  EXPECT_EQ(input::container_sniff_open(&f.reader), input::kStepLater);
  EXPECT_EQ(f.reader.kind, input::kContainerUnknown);
  EXPECT_EQ(input::container_sniff_open(&f.reader), input::kStepProgress);
  EXPECT_EQ(run_reader(&f.reader).last, input::kStepEnd);
}

// Each refusal is tried apart from the others: first a count of 0 or 17 on a usable arena, then a
// good count of 8 on a frozen one. The reset makes the arena usable again, so the same options
// pass.
TEST(ContainerReader, ConfigureRefusals) {
  MemorySource source("abcd");
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  input::ContainerReader reader;
  input::container_reader_init(&reader);
  EXPECT_FALSE(input::container_configure(&reader, &arena, &source, input::ContainerOptions{0, 1024, 1}));
  EXPECT_FALSE(input::container_configure(&reader, &arena, &source, input::ContainerOptions{17, 1024, 1}));
  core::arena_freeze(&arena);
  EXPECT_FALSE(input::container_configure(&reader, &arena, &source, input::ContainerOptions{8, 1024, 1}));
  core::arena_reset(&arena);
  EXPECT_TRUE(input::container_configure(&reader, &arena, &source, input::ContainerOptions{8, 1024, 1}));
  // Arguments that succeeded a moment ago are refused on the second call for the same reader.
  EXPECT_FALSE(input::container_configure(&reader, &arena, &source, input::ContainerOptions{8, 1024, 1}));
  input::ContainerReader bare;
  input::container_reader_init(&bare);
  EXPECT_EQ(input::container_sniff_open(&bare), input::kStepFailed);
  EXPECT_EQ(input::container_error(&bare, nullptr, nullptr), 1);
  core::arena_release(&arena);
}

TEST(ContainerReader, AnswersWithNoReaderOpen) {
  input::ContainerReader reader;
  input::container_reader_init(&reader);
  EXPECT_EQ(input::container_find_sync_sample(&reader, 0, 0), -1);
  // With no reader the answer is one past the limit, so 5 gives 6. The largest limit stays as it
  // is, because adding one would wrap it to 0, which would read as no samples at all.
  EXPECT_EQ(input::container_samples_until_time(&reader, 0, 0, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(input::container_samples_until_time(&reader, 0, 0, 0, 5), 6u);
  EXPECT_EQ(input::container_track(&reader, 0), nullptr);
  EXPECT_FALSE(input::container_can_seek(&reader));
  input::SampleRecord record{};
  EXPECT_FALSE(input::container_release_lease(&reader, &record));
}

// Eight samples go through a ring of two, so the reader has to be refused on the way and must
// offer the refused sample again after the drain. The bound of 1000 steps turns a stuck reader
// into a failed count instead of a hang.
TEST(ContainerReader, RingSinkRefusesWhenFullAndNothingIsLost) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  core::SpscRing ring;
  core::spsc_ring_construct(&ring);
  ASSERT_TRUE(core::spsc_ring_create(&ring, &f.arena, 2, sizeof(input::SampleRecord)));
  std::vector<input::SampleRecord> got;
  int later = 0;
  for (int i = 0; i < 1000; ++i) {
    const input::ReaderStepResult r = input::container_read_next(&f.reader, &ring);
    if (r == input::kStepLater) {
      ++later;
      while (void* slot = core::spsc_ring_peek(&ring)) {
        // Copy first, pop last: after the pop the slot may be filled again.
        got.push_back(*static_cast<input::SampleRecord*>(slot));
        input::container_release_lease(&f.reader, &got.back());
        core::spsc_ring_pop(&ring);
      }
    }
    if (r == input::kStepEnd) break;
  }
  // Records pushed since the last refusal are still in the ring when the end is reported; without
  // this second drain they would be missing from the count and their leases would stay held.
  while (void* slot = core::spsc_ring_peek(&ring)) {
    got.push_back(*static_cast<input::SampleRecord*>(slot));
    input::container_release_lease(&f.reader, &got.back());
    core::spsc_ring_pop(&ring);
  }
  EXPECT_GT(later, 0);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(source.held, 0);
}

TEST(ContainerReader, WaitHeaderOnAFileSource) {
  MemorySource source(movie(MovieParts()));
  ReaderFixture f(&source);
  core::SpscRing ring;
  core::spsc_ring_construct(&ring);
  ASSERT_TRUE(core::spsc_ring_create(&ring, &f.arena, 8, sizeof(input::SampleRecord)));
  EXPECT_TRUE(input::container_wait_header(&f.reader, &ring, nullptr, nullptr));
  EXPECT_TRUE(input::container_can_seek(&f.reader));
  // Zeros contain no movie header, so the wait has to give up with false when the media runs out.
  MemorySource junk(zeros(64));
  ReaderFixture g(&junk);
  EXPECT_FALSE(input::container_wait_header(&g.reader, &ring, nullptr, nullptr));
}

}  // namespace
}  // namespace media::test
