// The file block source against a real file: range checks, the slot limit,
// ticket staleness and failed opens.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/input/completion_port_block_source.h"
#include "engine/input/file_block_source.h"
#include "engine/platform/status.h"
#include "tests/core/test_support.h"
#include "tests/platform/named_pipe.h"

namespace media::platform {
namespace {

// The file is 100 bytes longer than the 1 MiB request limit, so a request of full length fits and
// one byte more is refused for its length, not for the file's end. Byte i holds the low eight bits
// of i * 7 + 3, which lets a test work out the expected value at any offset.
struct SourceFixture : ::testing::Test {
  core::Arena arena;
  FileBlockSource source;
  std::string path = test::temp_path("file_source.bin");
  static constexpr uint64_t kSize = 0x100000 + 100;
  void SetUp() override {
    core::arena_construct(&arena);
    ASSERT_TRUE(core::arena_init(&arena, 64 << 20));
    FILE* f = std::fopen(path.c_str(), "wb");
    for (uint64_t i = 0; i < kSize; ++i) std::fputc(int(i * 7 + 3) & 0xFF, f);
    std::fclose(f);
    ASSERT_TRUE(file_block_source_open(&source, &arena, path.c_str(), 0));
  }
  void TearDown() override {
    // The source is closed while its arena is still alive, and before the file is removed, since
    // Windows may refuse to delete an open file.
    file_block_source_close(&source);
    std::remove(path.c_str());
    core::arena_release(&arena);
  }
};

TEST_F(SourceFixture, RangesAtTheEdges) {
  struct Case {
    uint64_t offset;
    uint32_t length;
    BlockStatus want;
  };
  const Case cases[] = {
      {kSize - 1, 1, kBlockPending},        {kSize, 1, kBlockOutOfRange},  {0, 0, kBlockOutOfRange},
      {0, 0x100000, kBlockPending},         {0, 0x100001, kBlockTooLong},  {kSize - 10, 11, kBlockOutOfRange},
  };
  for (const Case& c : cases) {
    // Starts with a plausible index so that the check below proves a refusal overwrites it with
    // kNoTicket.
    BlockTicket ticket{1, 1};
    EXPECT_EQ(source.request(c.offset, c.length, &ticket), c.want) << c.offset << "+" << c.length;
    if (c.want != kBlockPending) {
      EXPECT_EQ(ticket.index, kNoTicket);
      continue;
    }
    // A request is answered with pending even though the data is there by the first poll, so
    // callers can treat this source like an asynchronous one.
    BlockView view;
    ASSERT_EQ(source.poll(ticket, &view), kBlockReady) << "never pending";
    EXPECT_EQ(view.offset, c.offset);
    EXPECT_EQ(view.bytes, c.length);
    // The last byte is the one a short read would miss. For the request at kSize - 1 it is 99 * 7
    // + 3 = 696, or 184 in eight bits, as the 1 MiB part adds nothing to the low byte.
    EXPECT_EQ(view.data[c.length - 1], uint8_t((c.offset + c.length - 1) * 7 + 3));
    EXPECT_TRUE(source.release(ticket));
  }
}

// Slots 3 and 5 are both free when the next request comes, so getting index 3 shows that the
// lowest is chosen.
TEST_F(SourceFixture, EightTicketsThenBusyAndTheLowestFreeSlot) {
  BlockTicket tickets[8];
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(source.request(i, 1, &tickets[i]), kBlockPending);
  BlockTicket ninth;
  EXPECT_EQ(source.request(9, 1, &ninth), kBlockBusy);
  ASSERT_TRUE(source.release(tickets[3]));
  ASSERT_TRUE(source.release(tickets[5]));
  BlockTicket again;
  ASSERT_EQ(source.request(20, 4, &again), kBlockPending);
  EXPECT_EQ(again.index, 3u);
  // The old ticket of slot 3 stays stale: its generation grew.
  BlockView view;
  EXPECT_EQ(source.poll(tickets[3], &view), kBlockStale);
  // Slot 3 now belongs to the newer ticket, so a late release by the old holder must not free it;
  // the poll that follows shows the new block is intact.
  EXPECT_FALSE(source.release(tickets[3]));
  EXPECT_EQ(source.poll(again, &view), kBlockReady);
  EXPECT_EQ(view.data[0], uint8_t(20 * 7 + 3));
  // Slot 5 has not been handed out again, yet a second release of its ticket is still refused.
  EXPECT_FALSE(source.release(tickets[5]));
}

// Here an empty read exactly at the end succeeds, unlike request, which answers out of range for
// length 0. Three bytes from kSize - 2 would pass the end by one, and the whole read is refused
// instead of being cut short.
TEST_F(SourceFixture, ReadAtBypassesTheSlots) {
  uint8_t bytes[4];
  EXPECT_TRUE(file_block_source_read_at(&source, 10, bytes, 4));
  EXPECT_EQ(bytes[0], uint8_t(10 * 7 + 3));
  EXPECT_TRUE(file_block_source_read_at(&source, kSize, bytes, 0));
  EXPECT_FALSE(file_block_source_read_at(&source, kSize - 2, bytes, 3));
}

// The source is reopened without a close in between. A size of 0x400000 is honoured, while
// 0x300000 is not rounded or rejected: the open succeeds with the usual 1 MiB limit.
TEST_F(SourceFixture, LargeRequestOnlyWhenAskedForExactly) {
  EXPECT_EQ(source.max_request(), 0x100000u);
  ASSERT_TRUE(file_block_source_open(&source, &arena, path.c_str(), 0x400000));
  EXPECT_EQ(source.max_request(), 0x400000u);
  ASSERT_TRUE(file_block_source_open(&source, &arena, path.c_str(), 0x300000));
  EXPECT_EQ(source.max_request(), 0x100000u);
}

TEST(FileBlockSource, FailedOpensLeaveItClosed) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 16 << 20));
  const std::string empty = test::temp_path("empty.bin");
  // The file has to exist, so that the open fails because it is empty and not because it is
  // missing.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  FileBlockSource source;
  // One source object goes through all the failures, so each open also starts from what the
  // previous one left behind. The bytes FF FE cannot occur in valid UTF-8.
  for (const char* path : {empty.c_str(), "", "bad\xff\xfe.bin", "/nonexistent/velio.bin"}) {
    EXPECT_FALSE(file_block_source_open(&source, &arena, path, 0)) << path;
    EXPECT_EQ(source.size(), 0u);
    BlockTicket ticket;
    EXPECT_EQ(source.request(0, 1, &ticket), kBlockNotOpen);
  }
  EXPECT_FALSE(file_block_source_open(&source, &arena, nullptr, 0));
  std::remove(empty.c_str());
  core::arena_release(&arena);
}

// A named pipe given as the media path is refused at once by both local
// sources, never waited on until something writes into it.
TEST(FileBlockSource, NamedPipeIsRefusedByBothLocalSourcesWithoutWaiting) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 16 << 20));
  test::NamedPipe pipe(test::temp_path("pipe.mp4"));
  ASSERT_TRUE(pipe.made());
  const char* path = pipe.path().c_str();
  FileBlockSource source;
  EXPECT_TRUE(pipe.returns_without_writer([&] { EXPECT_FALSE(file_block_source_open(&source, &arena, path, 0)); }));
  EXPECT_EQ(source.size(), 0u);
  // Runs once with buffered and once with unbuffered reads, as the two may fail with different
  // system errors.
  for (uint8_t unbuffered : {0, 1}) {
    windows::Win32IocpBlockSource iocp;
    const windows::IocpBlockSourceConfig config{64 * 1024, 4, unbuffered, 16};
    // Preset to the success value, so the check below fails unless the open really ran and
    // returned a failure.
    uint8_t opened = windows::kIocpOpened;
    EXPECT_TRUE(pipe.returns_without_writer([&] { opened = windows::iocp_block_source_open(&iocp, path, &arena, &config); }));
    EXPECT_EQ(opened, windows::kIocpSystemFailure);
    // Reads around the page cache may be refused for a pipe before its type is known.
    if (unbuffered == 0) {
      EXPECT_EQ(iocp.last_error, kErrorNotSupported);
    }
    EXPECT_NE(iocp.last_error, 0u);
  }
  core::arena_release(&arena);
}

// Eight requests of up to 1 MiB can be out at once, which 4 MiB cannot hold. The file itself is
// small and valid, leaving the arena as the cause of the failure, and the size of 0 shows that the
// source stays closed.
TEST(FileBlockSource, ArenaTooSmallForTheSlotsFails) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 4 << 20));
  const std::string path = test::temp_path("small.bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("velio", f);
  std::fclose(f);
  FileBlockSource source;
  EXPECT_FALSE(file_block_source_open(&source, &arena, path.c_str(), 0));
  EXPECT_EQ(source.size(), 0u);
  std::remove(path.c_str());
  core::arena_release(&arena);
}

}  // namespace
}  // namespace media::platform
