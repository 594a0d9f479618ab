// The completion-port source against pread on the same file, with both
// completion backends: io_uring and the reader thread it falls back to.
#include "engine/input/completion_port_block_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/platform/aio/completion_port.h"
#include "engine/platform/status.h"
#include "tests/core/test_support.h"
#include "tests/sources/block_status_print.h"

namespace media::platform::windows {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The first offset that no longer fits in 32 bits, so a position cut to 32 bits anywhere on the
// read path would land on other bytes of the file.
constexpr uint64_t k4GiB = 4ull * 1024 * kMiB;

// One folder per process: ctest runs the cases of this suite side by side,
// and each writes its own files.
std::string scratch_dir() {
  std::string dir = std::string(VELIO_FIXTURE_DIR) + "/../sources_scratch/files_" + std::to_string(getpid());
  // With -p an existing folder is no error, so this can be called again for each file and once
  // more from the teardown.
  std::string command = "mkdir -p '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
  return dir;
}

// A global environment tears down once, after the last test of the process. Removing the folder
// per test would take away the big file, which is built once and shared.
class RemoveScratch : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string command = "rm -rf '" + scratch_dir() + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
};
// googletest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialization, before the tests start.
const auto* const g_remove_scratch = ::testing::AddGlobalTestEnvironment(new RemoveScratch);

// The byte depends on the absolute position alone, so a test can check a range without reading the
// file by another way. Unsigned multiplication wraps by definition, which keeps the result the
// same everywhere. Position 0 gives 0x00 and position 1 gives 0xA4.
uint8_t pattern_at(uint64_t position) {
  uint64_t x = position * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>((x >> 29) ^ (x >> 47) ^ position);
}

// Holds the whole range in memory and expects a single pwrite to take it, so a short write is a
// failure. ASSERT_EQ needs a void function and leaves this one only: the caller carries on after a
// failure.
void write_pattern(int fd, uint64_t from, uint64_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = pattern_at(from + i);
  ASSERT_EQ(pwrite(fd, bytes.data(), count, static_cast<off_t>(from)), static_cast<ssize_t>(count));
}

// A sparse file of 4 GiB + 5 MiB + 123 bytes with patterned regions at the
// start, across the 4 GiB boundary and at the end; the holes read as zeros.
struct BigFile {
  std::string path;
  uint64_t size = 0;
  // Pairs of first byte and byte count, not first and last.
  std::vector<std::pair<uint64_t, uint64_t>> regions;
};

// Built on the first call and then shared by the tests of this process, so a test must not change
// the file.
const BigFile& big_file() {
  static BigFile file = [] {
    BigFile made;
    made.path = scratch_dir() + "/sparse_over_4gib.bin";
    made.size = k4GiB + 5 * kMiB + 123;
    // The second region runs from 3 MiB before the 4 GiB mark to 3 MiB after it. The third starts
    // at 4 GiB + 4 MiB + 46 and ends exactly at the file's end, leaving a hole of 1 MiB + 46 bytes
    // between them.
    made.regions = {{0, 2 * kMiB}, {k4GiB - 3 * kMiB, 6 * kMiB}, {made.size - kMiB - 77, kMiB + 77}};
    int fd = open(made.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    // Setting the length before any data is written is what leaves the unwritten ranges as holes
    // that take no space.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(made.size)), 0);
    for (auto [from, count] : made.regions) write_pattern(fd, from, count);
    close(fd);
    return made;
  }();
  return file;
}

// The pattern starts at byte 0, so pattern_at of a file offset is the expected byte. Both backends
// may run in one process and reuse the same leaf; O_TRUNC starts the file afresh.
std::string small_file(const std::string& leaf, uint64_t size) {
  std::string path = scratch_dir() + "/" + leaf;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  write_pattern(fd, 0, size);
  close(fd);
  return path;
}

// Each test runs twice; the parameter says whether io_uring is refused. The choice is made in
// SetUp, before the test body opens its source on the fixture's arena. Tests then request a range,
// wait for its ticket, check the view and release the ticket.
class CompletionPortSourceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    completion_port_refuse_uring(GetParam());
    core::arena_construct(&arena_);
    // The largest configuration below asks for 12 blocks of 4 MiB, 48 MiB in all, which leaves
    // room to spare.
    ASSERT_TRUE(core::arena_init(&arena_, 80 * kMiB));
  }
  // Runs even when an ASSERT ended the test early, so neither the refusal nor an unused injected
  // error reaches the next test. The sources are locals of the test bodies and are gone before the
  // arena is released.
  void TearDown() override {
    completion_port_refuse_uring(false);
    completion_port_inject_read_errors(0, 0);
    core::arena_release(&arena_);
  }
  CompletionBackend expected_backend() const {
    return GetParam() ? CompletionBackend::ReaderThread : CompletionBackend::Uring;
  }
  IocpBlockSourceConfig config(uint32_t block_bytes, uint32_t slots, uint32_t tickets, bool unbuffered = false) {
    // The empty braces zero the fields not set here.
    IocpBlockSourceConfig c{};
    c.block_bytes = block_bytes;
    c.block_slots = slots;
    c.tickets = tickets;
    c.unbuffered = unbuffered ? 1 : 0;
    return c;
  }
  // Polls until the ticket settles; a poll takes completions itself.
  BlockStatus wait(Win32IocpBlockSource* source, BlockTicket ticket, BlockView* view) {
    // The bound turns a read that never completes into a returned kBlockPending, which fails the
    // caller's check instead of hanging the suite.
    for (int i = 0; i < 20000; ++i) {
      BlockStatus status = source->poll(ticket, view);
      if (status != kBlockPending) return status;
      iocp_take_completion(source, 1);
    }
    return kBlockPending;
  }
  core::Arena arena_;
};

// Random ranges aimed at the patterned regions (and the zeros around them),
// read through the source and compared byte for byte with pread.
TEST_P(CompletionPortSourceTest, RandomRangesMatchPreadAcrossFourGiB) {
  const BigFile& file = big_file();
  Win32IocpBlockSource source;
  IocpBlockSourceConfig c = config(1 * kMiB, 8, 64);
  ASSERT_EQ(iocp_block_source_open(&source, file.path.c_str(), &arena_, &c), kIocpOpened);
  EXPECT_EQ(source.port.backend, static_cast<uint8_t>(expected_backend()));
  EXPECT_EQ(source.size(), file.size);
  int fd = open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A fixed seed repeats the same ranges on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261215);
  std::vector<uint8_t> expected;
  struct Held {
    BlockTicket ticket;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Held> held;
  for (int round = 0; round < 400; ++round) {
    auto [from, count] = file.regions[random() % file.regions.size()];
    // Together with the next line this spreads offsets from 1 MiB before the region to 1 MiB past
    // it. For the region across the boundary that is 4 GiB - 4 MiB up to just below 4 GiB + 4 MiB.
    // Near the file's start the offset becomes 0, since the subtraction would wrap.
    uint64_t around = from + random() % (count + 2 * kMiB);
    uint64_t offset = around < kMiB ? 0 : around - kMiB;
    if (offset >= file.size) offset = file.size - 1;
    uint32_t length = 1 + static_cast<uint32_t>(random() % (source.max_request()));
    // Every seventh round asks for 1 to 64 bytes, a size the full range of lengths would seldom
    // give.
    if (round % 7 == 0) length = 1 + static_cast<uint32_t>(random() % 64);
    // A range reaching past the end is refused with kBlockOutOfRange, so it is trimmed first.
    if (length > file.size - offset) length = static_cast<uint32_t>(file.size - offset);
    BlockTicket ticket;
    BlockStatus status = source.request(offset, length, &ticket);
    // Held tickets pin their blocks, and there are only 8. Once they are released no ticket is
    // held, so the one retry has to succeed.
    if (status == kBlockBusy) {
      for (const Held& h : held) EXPECT_TRUE(source.release(h.ticket));
      held.clear();
      status = source.request(offset, length, &ticket);
    }
    ASSERT_EQ(status, kBlockPending) << "offset " << offset << " length " << length;
    BlockView view;
    ASSERT_EQ(wait(&source, ticket, &view), kBlockReady);
    // The view may start before the requested byte and end after it; the data for the request
    // begins at offset - view.offset.
    ASSERT_LE(view.offset, offset);
    ASSERT_GE(view.offset + view.bytes, offset + length);
    expected.resize(length);
    ASSERT_EQ(pread(fd, expected.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ASSERT_EQ(std::memcmp(view.data + (offset - view.offset), expected.data(), length), 0)
        << "offset " << offset << " length " << length;
    if (random() % 3 == 0) {
      held.push_back({ticket, offset, length});
    } else {
      EXPECT_TRUE(source.release(ticket));
    }
  }
  for (const Held& h : held) EXPECT_TRUE(source.release(h.ticket));
  close(fd);
  EXPECT_EQ(iocp_block_source_close(&source), 0);
}

TEST_P(CompletionPortSourceTest, RequestResultsTable) {
  const uint32_t block = 64 * 1024;
  std::string path = small_file("table.bin", 2 * block + 5000);
  Win32IocpBlockSource source;
  BlockTicket ticket;
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockNotOpen);
  IocpBlockSourceConfig c = config(block, 4, 8);
  ASSERT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpOpened);
  // Opening an open source is refused and leaves it working: the requests below still go through
  // it.
  EXPECT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpBadArgument);
  const uint64_t size = source.size();
  // The file has 136072 bytes. A range of 65537 bytes at 0 lies inside it and is refused for its
  // length alone, while the last byte and one whole block are the largest cases that pass.
  struct Case {
    uint64_t offset;
    uint32_t length;
    BlockStatus expected;
  } cases[] = {
      {0, 0, kBlockEmpty},           {size, 1, kBlockOutOfRange},  {size - 1, 2, kBlockOutOfRange},
      {0, block + 1, kBlockTooLong}, {size - 1, 1, kBlockPending}, {0, block, kBlockPending},
  };
  for (const Case& one : cases) {
    BlockStatus status = source.request(one.offset, one.length, &ticket);
    EXPECT_EQ(status, one.expected) << one.offset << "+" << one.length;
    if (status == kBlockPending) {
      BlockView view;
      EXPECT_EQ(wait(&source, ticket, &view), kBlockReady);
      EXPECT_TRUE(source.release(ticket));
      // A ticket can be released once; after that its poll is stale and the view names no ticket.
      EXPECT_FALSE(source.release(ticket));
      EXPECT_EQ(source.poll(ticket, &view), kBlockStale);
      EXPECT_EQ(view.ticket_index, kNoTicket);
    } else {
      EXPECT_EQ(ticket.index, kNoTicket);
    }
  }
  // The last block is short: only the bytes the file has are valid.
  ASSERT_EQ(source.request(2 * block + 10, 100, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait(&source, ticket, &view), kBlockReady);
  // In buffered mode the view starts at the requested byte itself, 131082, and runs on to the
  // file's end: 4990 bytes, although 100 were asked for.
  EXPECT_EQ(view.offset, 2 * block + 10);
  EXPECT_EQ(view.bytes, 5000u - 10);
  EXPECT_EQ(view.data[0], pattern_at(2 * block + 10));
  EXPECT_EQ(iocp_block_source_close(&source), 2);  // a ticket is held
  EXPECT_TRUE(source.release(ticket));

  // Used-up generations are a permanent refusal.
  source.tickets_issued = 0xFFFFFFFFu;
  // The status is the one for an overlong request rather than kBlockBusy, which callers answer by
  // releasing tickets and trying again.
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockTooLong);
  EXPECT_EQ(iocp_block_source_close(&source), 0);
  // A source that was closed answers kBlockNotOpen; one that was destroyed answers kBlockClosed.
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockNotOpen);
}

TEST_P(CompletionPortSourceTest, BlocksAreSharedHeldAndReusedLeastRecentlyUsedFirst) {
  const uint32_t block = 64 * 1024;
  std::string path = small_file("blocks.bin", 8 * block);
  Win32IocpBlockSource source;
  IocpBlockSourceConfig c = config(block, 4, 6);
  ASSERT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpOpened);

  // Two requests inside one block that is still being read share the read.
  BlockTicket first;
  BlockTicket second;
  ASSERT_EQ(source.request(100, 10, &first), kBlockPending);
  ASSERT_EQ(source.request(2000, 10, &second), kBlockPending);
  EXPECT_EQ(source.reads_started, 1u);
  BlockView a;
  BlockView b;
  ASSERT_EQ(wait(&source, first, &a), kBlockReady);
  ASSERT_EQ(wait(&source, second, &b), kBlockReady);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.offset, 100u);
  // The shared block begins at byte 100, where the first request began, not at a multiple of the
  // block size. Byte 2000 is therefore at index 1900.
  EXPECT_EQ(b.data[2000 - b.offset], pattern_at(2000));
  // Tickets go round robin from the cursor: the released entry 0 is not next.
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(second.index, 1u);
  EXPECT_TRUE(source.release(first));
  BlockTicket third;
  ASSERT_EQ(source.request(3000, 10, &third), kBlockPending);
  EXPECT_EQ(third.index, 2u);
  EXPECT_GT(third.generation, second.generation);
  EXPECT_TRUE(source.release(second));
  EXPECT_TRUE(source.release(third));

  // Four blocks held by tickets: a range none of them covers is busy.
  BlockTicket held[4];
  for (uint32_t i = 0; i < 4; ++i) {
    // Each request starts a block of its own, so the four take all 4 slots and push out the block
    // read earlier.
    ASSERT_EQ(source.request(uint64_t{block} * (i + 2), 16, &held[i]), kBlockPending);
    BlockView view;
    ASSERT_EQ(wait(&source, held[i], &view), kBlockReady);
  }
  BlockTicket refused;
  EXPECT_EQ(source.request(7 * uint64_t{block}, 16, &refused), kBlockBusy);
  EXPECT_EQ(refused.index, kNoTicket);
  // The two entries left are taken; then every ticket is held.
  BlockTicket extra[2];
  // Both ranges lie in the block of held[0], so they need a ticket but no slot. With them all 6
  // tickets are out, and the next request is busy although its data is already there.
  ASSERT_EQ(source.request(uint64_t{block} * 2 + 1, 1, &extra[0]), kBlockPending);
  ASSERT_EQ(source.request(uint64_t{block} * 2 + 2, 1, &extra[1]), kBlockPending);
  EXPECT_EQ(source.request(uint64_t{block} * 2 + 3, 1, &refused), kBlockBusy);
  EXPECT_TRUE(source.release(extra[0]));
  EXPECT_TRUE(source.release(extra[1]));
  // Freeing the block used first makes it the one read again.
  EXPECT_TRUE(source.release(held[0]));
  uint64_t reads = source.reads_started;
  ASSERT_EQ(source.request(7 * uint64_t{block}, 16, &refused), kBlockPending);
  EXPECT_EQ(source.reads_started, reads + 1);
  BlockView view;
  ASSERT_EQ(wait(&source, refused, &view), kBlockReady);
  EXPECT_EQ(view.data[0], pattern_at(7 * uint64_t{block}));
  EXPECT_TRUE(source.release(refused));
  for (uint32_t i = 1; i < 4; ++i) EXPECT_TRUE(source.release(held[i]));
  EXPECT_EQ(iocp_block_source_close(&source), 0);
}

TEST_P(CompletionPortSourceTest, FailedReadIsReportedUntilReleasedThenReadAgain) {
  std::string path = small_file("failing.bin", 100000);
  Win32IocpBlockSource source;
  IocpBlockSourceConfig c = config(65536, 2, 4);
  ASSERT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpOpened);
  completion_port_inject_read_errors(1, kErrorReadFault);
  BlockTicket ticket;
  ASSERT_EQ(source.request(10, 10, &ticket), kBlockPending);
  BlockView view;
  // The request itself was accepted; a failed read shows only when the ticket is polled, and keeps
  // showing until it is released.
  EXPECT_EQ(wait(&source, ticket, &view), kBlockIoError);
  EXPECT_EQ(source.poll(ticket, &view), kBlockIoError);
  EXPECT_EQ(source.last_error, kErrorReadFault);
  EXPECT_TRUE(source.release(ticket));
  // The failed block must not count as cached: the same range is read again and succeeds, as just
  // one error was injected.
  ASSERT_EQ(source.request(10, 10, &ticket), kBlockPending);
  ASSERT_EQ(wait(&source, ticket, &view), kBlockReady);
  EXPECT_EQ(view.data[0], pattern_at(10));
  EXPECT_TRUE(source.release(ticket));
  // A cancelled read reads as closed, not as an error.
  completion_port_inject_read_errors(1, kErrorOperationAborted);
  // Byte 70000 lies beyond the block read from byte 10, so this starts a new read, which meets the
  // injected error. A range in the cached block would not.
  ASSERT_EQ(source.request(70000, 10, &ticket), kBlockPending);
  EXPECT_EQ(wait(&source, ticket, &view), kBlockClosed);
  EXPECT_TRUE(source.release(ticket));
}

TEST_P(CompletionPortSourceTest, DestroyWaitsForReadsInFlightAndRefusesAfterwards) {
  const BigFile& file = big_file();
  Win32IocpBlockSource source;
  IocpBlockSourceConfig c = config(4 * kMiB, 12, 16);
  ASSERT_EQ(iocp_block_source_open(&source, file.path.c_str(), &arena_, &c), kIocpOpened);
  BlockTicket tickets[12];
  for (uint32_t i = 0; i < 12; ++i) {
    // The offsets climb in steps of 4 MiB from 4 GiB - 44 MiB to exactly 4 GiB. Twelve separate
    // blocks fill the 12 slots, so even one-byte requests start twelve reads.
    ASSERT_EQ(source.request(k4GiB - 44 * kMiB + i * 4 * kMiB, 1, &tickets[i]), kBlockPending);
  }
  // Called with all twelve tickets still held, which iocp_block_source_close would refuse with 2.
  // The count of reads must be zero on return, with no pumping in between.
  iocp_block_source_destroy(&source);
  EXPECT_EQ(source.reads_in_flight, 0u);
  EXPECT_EQ(source.port.state, nullptr);
  BlockTicket ticket;
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockClosed);
}

TEST_P(CompletionPortSourceTest, PumpTakesAtMostItsBudget) {
  std::string path = small_file("pump.bin", 8 * 65536);
  Win32IocpBlockSource source;
  IocpBlockSourceConfig c = config(65536, 8, 8);
  ASSERT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpOpened);
  BlockTicket tickets[8];
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(source.request(i * 65536ull, 1, &tickets[i]), kBlockPending);
  EXPECT_EQ(iocp_block_source_pump(&source, 0), 0u);
  uint32_t taken = 0;
  // The loop pumps and does not poll, because a poll takes completions itself and the total of 8
  // would no longer add up. The time limit keeps a lost completion from hanging it.
  for (const auto end = media::test::wait_end(); media::test::before(end) && source.reads_in_flight > 0;) {

    uint32_t now = iocp_block_source_pump(&source, 3);
    EXPECT_LE(now, 3u);
    taken += now;
    if (now == 0) usleep(200);
  }
  EXPECT_EQ(taken, 8u);
  for (BlockTicket t : tickets) {
    BlockView view;
    EXPECT_EQ(source.poll(t, &view), kBlockReady);
    EXPECT_TRUE(source.release(t));
  }
  EXPECT_TRUE(iocp_available(&source));
}

// Unbuffered reads on the build tree's file system (tmpfs cannot read around
// its cache): blocks start on the sector alignment.
TEST_P(CompletionPortSourceTest, UnbufferedReadsKeepTheSectorAlignment) {
  std::string path = small_file("unbuffered.bin", 3 * kMiB + 999);
  struct statfs info {};
  ASSERT_EQ(statfs(path.c_str(), &info), 0);
  if (info.f_type == 0x01021994 /* tmpfs */) GTEST_SKIP() << "the build tree is on tmpfs";
  Win32IocpBlockSource source;
  IocpBlockSourceConfig odd = config(1 * kMiB + 512, 4, 8, true);
  // 1 MiB + 512 is a multiple of 512 but not of 4096. The refused open leaves the source closed,
  // so the next one can use it.
  EXPECT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &odd), kIocpBadArgument);
  IocpBlockSourceConfig c = config(1 * kMiB, 4, 8, true);
  ASSERT_EQ(iocp_block_source_open(&source, path.c_str(), &arena_, &c), kIocpOpened);
  ASSERT_GE(source.alignment, 512u);
  uint32_t alignment = source.alignment;
  // The block starts up to alignment - 1 bytes before the request, and that much is lost to it.
  // With 4096 the longest request is 1044481 bytes: placed 4095 bytes into a sector it ends
  // exactly at the block's end.
  EXPECT_EQ(source.max_request(), 1 * kMiB - alignment + 1);
  // An offset off the alignment, the file's last byte, and a range of 300 bytes that crosses the 2
  // MiB mark.
  uint64_t offsets[] = {5000, 3 * kMiB + 998, 2 * kMiB - 1};
  for (uint64_t offset : offsets) {
    BlockTicket ticket;
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(source.size() - offset, 300));
    ASSERT_EQ(source.request(offset, length, &ticket), kBlockPending);
    BlockView view;
    ASSERT_EQ(wait(&source, ticket, &view), kBlockReady);
    EXPECT_EQ(view.offset, offset - offset % alignment);
    // Reads around the cache need an aligned buffer in memory as well as an aligned file offset.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.data) % alignment, 0u);
    for (uint32_t i = 0; i < length; ++i) {
      ASSERT_EQ(view.data[offset - view.offset + i], pattern_at(offset + i)) << offset + i;
    }
    EXPECT_TRUE(source.release(ticket));
  }
  // The expected start of 4096 is a fixed number that holds for this alignment; with 512 byte 5000
  // would give 4608.
  if (alignment == 4096) {
    BlockTicket ticket;
    ASSERT_EQ(source.request(5000, 1, &ticket), kBlockPending);  // still cached from above
    BlockView view;
    ASSERT_EQ(wait(&source, ticket, &view), kBlockReady);
    EXPECT_EQ(view.offset, 4096u);
    EXPECT_TRUE(source.release(ticket));
  }
  EXPECT_EQ(iocp_block_source_close(&source), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CompletionPortSourceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The names must agree with expected_backend: true stands for the
                           // reader thread.
                           return info.param ? std::string("ReaderThread") : std::string("Uring");
                         });

}  // namespace
}  // namespace media::platform::windows
