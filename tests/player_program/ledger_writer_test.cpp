#include "programs/player/ledger_writer.h"

#include <gtest/gtest.h>

#include "engine/platform/files/files.h"
#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "tests/player_program/program_test_support.h"

namespace media::program {
namespace {

class LedgerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::program_scratch("ledger_writer");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/resume.bin";
    table_ = new player::ResumeTable;
    loaded_ = new player::ResumeTable;
    resume_table_init(table_);
  }
  void TearDown() override {
    ledger_writer_stop(&writer_);
    delete table_;
    delete loaded_;
    test::remove_tree(dir_);
  }
  void use(uint32_t slot, int64_t position) {
    table_->entries[slot].media_id = 0x2000 + slot;
    table_->entries[slot].file_size = 100 + slot;
    table_->entries[slot].position = position;
    table_->entries[slot].last_use = ++table_->use_counter;
  }

  static inline LedgerWriter writer_;
  std::string dir_, path_;
  player::ResumeTable* table_ = nullptr;
  player::ResumeTable* loaded_ = nullptr;
};

// Saves handed to the thread, one after another: the table may change as
// soon as a save returns, and the stop leaves the last one on the disk.
TEST_F(LedgerWriterTest, EachSaveIsTheTableAtItsCallAndTheLastIsOnTheDiskAfterTheStop) {
  ASSERT_TRUE(ledger_writer_start(&writer_));
  for (uint32_t i = 0; i < 5; ++i) {
    use(i, 1000 * (i + 1));
    ASSERT_TRUE(ledger_writer_save(&writer_, path_.c_str(), table_));
  }
  table_->entries[4].position = 1;  // after the last save: not in the ledger
  EXPECT_TRUE(ledger_writer_stop(&writer_));
  EXPECT_TRUE(ledger_writer_stop(&writer_));
  ASSERT_TRUE(resume_ledger_load(path_.c_str(), loaded_));
  EXPECT_EQ(resume_table_count(loaded_), 5);
  EXPECT_EQ(loaded_->entries[4].position, 5000);
  EXPECT_FALSE(test::file_exists(path_ + ".new"));
}

// A save that fails on the thread is the stop's answer; the old ledger
// stays. Without a thread (the OS refused it) saves run on the caller's.
TEST_F(LedgerWriterTest, AFailedSaveIsReportedByTheStopAndARefusedThreadSavesInline) {
  use(0, 10);
  ASSERT_TRUE(resume_ledger_save(path_.c_str(), table_));
  ASSERT_TRUE(ledger_writer_start(&writer_));
  use(1, 20);
  platform::files_fail_next(platform::kFileOperationReplace, platform::kErrorAccessDenied);
  EXPECT_TRUE(ledger_writer_save(&writer_, path_.c_str(), table_));
  EXPECT_FALSE(ledger_writer_stop(&writer_));
  ASSERT_TRUE(resume_ledger_load(path_.c_str(), loaded_));
  EXPECT_EQ(resume_table_count(loaded_), 1);

  platform::thread_inject_start_failures(1);
  EXPECT_FALSE(ledger_writer_start(&writer_));
  EXPECT_TRUE(ledger_writer_save(&writer_, path_.c_str(), table_));
  ASSERT_TRUE(resume_ledger_load(path_.c_str(), loaded_));
  EXPECT_EQ(resume_table_count(loaded_), 2);
  platform::files_fail_next(platform::kFileOperationOpenWrite, platform::kErrorAccessDenied);
  EXPECT_FALSE(ledger_writer_save(&writer_, path_.c_str(), table_));
  EXPECT_TRUE(ledger_writer_stop(&writer_));
}

}  // namespace
}  // namespace media::program
