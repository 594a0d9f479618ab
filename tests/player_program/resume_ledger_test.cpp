/*
 * Round-trips the resume table through its ledger image and checks what is refused, repaired or
 * placed on disk. The tests fill table_ by slot, turn it into bytes or a file, and read the result
 * into loaded_ for comparison. An image is a 16-byte header (magic, version at byte 4, checksum at
 * byte 8) followed by 64 entries, which gives 16 + 64 * 304 = 19,472 bytes for version 2 and 16 +
 * 64 * 48 = 3,088 for version 1. Damage is made by editing a good image, and resealed where
 * something other than the checksum has to catch it.
 */
#include "programs/player/resume_ledger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "engine/base/file_identity.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"
#include "tests/player_program/program_test_support.h"

namespace media::program {
namespace {

using player::ResumeEntry;
using player::ResumeTable;

// table_ is the side that gets saved and loaded_ the side that gets read into. loaded_ is not
// initialised here, so a load has to set up everything the tests compare.
class ResumeLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::program_scratch("ledger");
    ASSERT_FALSE(dir_.empty());
    // Points the ledger path into the scratch tree, so no test touches the user's own data folder.
    // The folder is named but not made, which the path test depends on.
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    table_ = new ResumeTable;
    loaded_ = new ResumeTable;
    resume_table_init(table_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stops at its assertion; both pointers are then
    // still null and the deletes do nothing.
    delete table_;
    delete loaded_;
    test::remove_tree(dir_);
  }

  // An entry in slot `slot` with every field telling which slot it is.
  ResumeEntry* fill(uint32_t slot, uint32_t stamp, uint32_t bookmarks) {
    ResumeEntry* e = &table_->entries[slot];
    // The multiplier puts the slot into two 16-bit groups, so slot 5 gives 0x1000000000050005 and
    // a mixed-up word shows.
    e->media_id = 0x1000000000000000ull + slot * 0x10001ull;
    e->file_size = 1000 + slot;
    // Slot 0 gets -5 and slot 1 gets 123456784, so a negative position has to survive the round
    // trip too.
    e->position = -5 + static_cast<int64_t>(slot) * 123456789;
    // Larger than 32 bits can hold, so a truncated duration would not compare equal.
    e->duration = 36000000000ll + slot;
    e->audio_track_id = slot + 1;
    e->subtitle_track_id = slot % 2 ? player::kResumeSubtitlesOff : slot + 7;
    e->last_use = stamp;
    e->bookmark_count = bookmarks;
    // Times rise strictly, as the loader demands; slot 5 starts 10000005, 20000005. The count must
    // not exceed the 32 places of the array, and places beyond it keep what they held.
    for (uint32_t i = 0; i < bookmarks; ++i) e->bookmarks[i] = 10000000ll * (i + 1) + slot;
    // Keeps the counter at the largest stamp, the same value a load rebuilds from the entries.
    if (stamp > table_->use_counter) table_->use_counter = stamp;
    return e;
  }

  // Serialises table_ into a buffer of exactly the version 2 size; one byte less is refused, as
  // the damage test checks.
  std::string image() {
    std::string bytes(kLedgerBytesV2, '\0');
    EXPECT_TRUE(resume_ledger_serialize(table_, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
  }

  // Recomputes the FNV-1a sum over byte 16 to the end and stores it at bytes 8 to 15. Magic and
  // version lie outside the summed range, so editing them leaves the sum matching.
  static void reseal(std::string* bytes) {
    uint64_t sum = core::fnv1a64(bytes->data() + 16, bytes->size() - 16);
    std::memcpy(bytes->data() + 8, &sum, 8);
  }

  bool parse(const std::string& bytes) {
    return resume_ledger_parse(loaded_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  std::string dir_;
  ResumeTable* table_ = nullptr;
  ResumeTable* loaded_ = nullptr;
};

// Slots 0 and 63 are the two ends of the table. The largest stamp, 42, sits in the middle slot, so
// a counter taken from the last entry read would be 9 and fail.
TEST_F(ResumeLedgerTest, SaveThenLoadKeepsEveryByteAndRebuildsTheCounter) {
  fill(0, 7, 3);
  fill(5, 42, 32);
  fill(63, 9, 0);
  std::string path = dir_ + "/resume.bin";
  ASSERT_TRUE(resume_ledger_save(path.c_str(), table_));
  EXPECT_EQ(test::file_bytes(path).size(), kLedgerBytesV2);
  EXPECT_FALSE(test::file_exists(path + ".new"));
  ASSERT_TRUE(resume_ledger_load(path.c_str(), loaded_));
  // Compares unused slots as well, so these must come back with the same bytes that
  // resume_table_init gave them.
  EXPECT_EQ(std::memcmp(loaded_->entries, table_->entries, sizeof(table_->entries)), 0);
  EXPECT_EQ(loaded_->use_counter, 42u);
  EXPECT_EQ(resume_table_count(loaded_), 3);

  // loaded_ still holds three entries from above, so loading the empty ledger has to clear them
  // and bring the counter back to 0.
  resume_table_init(table_);
  ASSERT_TRUE(resume_ledger_save(path.c_str(), table_));
  ASSERT_TRUE(resume_ledger_load(path.c_str(), loaded_));
  EXPECT_EQ(loaded_->use_counter, 0u);
  EXPECT_EQ(resume_table_count(loaded_), 0);
}

// The Python reader (struct and its own FNV-1a) accepts what velio writes and
// sees the same fields; what it writes, velio loads field for field.
TEST_F(ResumeLedgerTest, AgreesWithAnIndependentPythonReaderAndWriter) {
  fill(1, 3, 2);
  fill(17, 11, 32);
  fill(40, 5, 0);
  std::string path = dir_ + "/resume.bin";
  ASSERT_TRUE(resume_ledger_save(path.c_str(), table_));
  std::string lines;
  ASSERT_EQ(test::run_command(test::python() + " " + test::test_script("mrl1.py") + " read '" + path + "'", &lines), 0);
  std::ostringstream expected;
  for (uint32_t slot : {1u, 17u, 40u}) {
    const ResumeEntry& e = table_->entries[slot];
    expected << slot << ' ' << e.media_id << ' ' << e.file_size << ' ' << e.position << ' ' << e.duration << ' '
             << e.audio_track_id << ' ' << e.subtitle_track_id << ' ' << e.last_use << ' ' << e.bookmark_count;
    // Prints all 32 stored times, including the zeros past bookmark_count, so a line has the same
    // number of columns whatever the count.
    for (int64_t b : e.bookmarks) expected << ' ' << b;
    expected << '\n';
  }
  EXPECT_EQ(lines, expected.str());

  // Back the other way, through a file the Python writer made.
  test::write_bytes(dir_ + "/lines.txt", expected.str());
  std::string from_python = dir_ + "/python.bin";
  ASSERT_EQ(test::run_command(test::python() + " " + test::test_script("mrl1.py") + " write '" + from_python + "' '" +
                              dir_ + "/lines.txt'"),
            0);
  ASSERT_TRUE(resume_ledger_load(from_python.c_str(), loaded_));
  EXPECT_EQ(std::memcmp(loaded_->entries, table_->entries, sizeof(table_->entries)), 0);
  EXPECT_EQ(loaded_->use_counter, 11u);
  // Equal files mean that header, checksum and empty slots agree too, beyond the fields compared
  // above.
  EXPECT_EQ(test::file_bytes(from_python), test::file_bytes(path));

  // A version 1 ledger from the same lines: 48-byte entries, no bookmarks,
  // and a stored count that is not 0 leaves one bookmark at 0.
  ASSERT_EQ(test::run_command(test::python() + " " + test::test_script("mrl1.py") + " write1 '" + from_python + "' '" +
                              dir_ + "/lines.txt'"),
            0);
  EXPECT_EQ(test::file_bytes(from_python).size(), kLedgerBytesV1);
  ASSERT_TRUE(resume_ledger_load(from_python.c_str(), loaded_));
  EXPECT_EQ(loaded_->entries[17].position, table_->entries[17].position);
  EXPECT_EQ(loaded_->entries[17].bookmark_count, 1u);
  EXPECT_EQ(loaded_->entries[17].bookmarks[0], 0);
  EXPECT_EQ(loaded_->entries[17].bookmarks[1], 0);
  EXPECT_EQ(loaded_->entries[40].bookmark_count, 0u);
  // Version 1 entries carry last_use as well, so the counter is rebuilt the same way: the largest
  // of 3, 11 and 5.
  EXPECT_EQ(loaded_->use_counter, 11u);
}

TEST_F(ResumeLedgerTest, DamagedImagesLeaveAnEmptyTable) {
  fill(3, 8, 4);
  const std::string good = image();
  // Shows that the undamaged image loads, so each refusal below comes from the edit made to it.
  ASSERT_TRUE(parse(good));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string v1_long = good;
  v1_long[4] = 1;
  reseal(&v1_long);
  // Resealed after the cut so that the sum fits the shorter body, leaving the mismatch between
  // length and version as the reason to refuse.
  std::string v2_short = good.substr(0, kLedgerBytesV1);
  reseal(&v2_short);
  std::string v3 = good;
  v3[4] = 3;
  std::string magic = good;
  magic[3] = '2';
  std::string body = good;
  // Byte 16 + 3 * 304 + 20 = 948 lies inside slot 3, the filled one. It is not resealed, so the
  // checksum has to catch a single changed bit.
  body[16 + 3 * 304 + 20] ^= 1;
  std::string last = good;
  // The last byte belongs to slot 63, which is empty here, so the sum must cover unused entries up
  // to the end.
  last.back() ^= 0x80;
  std::string checksum = good;
  checksum[8] ^= 1;
  std::string longer = good + std::string(1, '\0');
  reseal(&longer);
  const Case cases[] = {
      {"19472 bytes saying version 1", v1_long}, {"3088 bytes saying version 2", v2_short},
      {"version 3", v3},                         {"magic", magic},
      {"a body byte", body},                     {"the last byte", last},
      {"the checksum", checksum},                {"one byte more", longer},
      {"only the header", good.substr(0, 16)},   {"under a header", good.substr(0, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with a non-zero pattern so that a refused parse must actively empty the table; merely
    // leaving it alone would fail the two checks below.
    std::memset(loaded_, 0x5A, sizeof(*loaded_));
    EXPECT_FALSE(parse(c.bytes));
    EXPECT_EQ(resume_table_count(loaded_), 0);
    EXPECT_EQ(loaded_->use_counter, 0u);
  }
  // The file path takes the same checks: a damaged file loads nothing.
  std::string path = dir_ + "/resume.bin";
  test::write_bytes(path, body);
  EXPECT_FALSE(resume_ledger_load(path.c_str(), loaded_));
  EXPECT_EQ(resume_table_count(loaded_), 0);
  EXPECT_FALSE(resume_ledger_load((dir_ + "/none.bin").c_str(), loaded_));
  uint8_t small[kLedgerBytesV2 - 1];
  EXPECT_FALSE(resume_ledger_serialize(table_, small, sizeof(small)));
}

// Loading keeps the leading run of times that are not negative and rise strictly, at most 32 of
// them, and zeroes the rest. With 5 s, 3 s, 7 s the 3 s ends the run, so 7 s is dropped as well
// although it exceeds 5 s.
TEST_F(ResumeLedgerTest, StoredBookmarksAreNormalisedOnLoad) {
  struct Case {
    const char* what;
    uint32_t count;
    std::vector<int64_t> times;
    std::vector<int64_t> kept;
  };
  std::vector<int64_t> ascending;
  for (int64_t i = 0; i < 32; ++i) ascending.push_back(10000000 * (i + 1));
  const Case cases[] = {
      {"5 s, 3 s, 7 s", 3, {50000000, 30000000, 70000000}, {50000000}},
      {"negative first", 3, {-1, 30000000, 70000000}, {}},
      {"count 40 of 32 ascending", 40, ascending, ascending},
      {"count below the times", 2, {1, 2, 3}, {1, 2}},
      {"a repeat ends the list", 4, {1, 2, 2, 3}, {1, 2}},
      {"zero first is kept", 2, {0, 5}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resume_table_init(table_);
    ResumeEntry* e = fill(9, 1, 0);
    // Set by hand because fill writes one time per counted bookmark, and a count of 40 would run
    // past the array of 32.
    e->bookmark_count = c.count;
    for (size_t i = 0; i < c.times.size(); ++i) e->bookmarks[i] = c.times[i];
    ASSERT_TRUE(parse(image()));
    const ResumeEntry& got = loaded_->entries[9];
    ASSERT_EQ(got.bookmark_count, c.kept.size());
    for (uint32_t i = 0; i < player::kResumeBookmarks; ++i) {
      EXPECT_EQ(got.bookmarks[i], i < c.kept.size() ? c.kept[i] : 0) << i;
    }
  }
}

TEST_F(ResumeLedgerTest, PathIsUnderTheLocalDataFolderWhichIsMadeWhenMissing) {
  char path[4096];
  ASSERT_FALSE(test::file_exists(dir_ + "/data"));
  ASSERT_TRUE(resume_ledger_path(path, sizeof(path)));
  EXPECT_EQ(std::string(path), dir_ + "/data/MediaEngine/resume.bin");
  EXPECT_TRUE(test::file_exists(dir_ + "/data/MediaEngine"));
  ASSERT_TRUE(resume_ledger_path(path, sizeof(path)));  // the folder exists now
  EXPECT_FALSE(resume_ledger_path(path, 63));
  EXPECT_FALSE(resume_ledger_path(nullptr, 4096));
  // Just too small for the folder and the name, with the margin of 25.
  uint64_t base = dir_.size() + 5;
  EXPECT_FALSE(resume_ledger_path(path, base + 24));
  EXPECT_TRUE(resume_ledger_path(path, base + 25));

  // A file where the folder should be fails the call.
  setenv("XDG_DATA_HOME", (dir_ + "/blocked").c_str(), 1);
  test::write_bytes(dir_ + "/blocked", "x");
  EXPECT_FALSE(resume_ledger_path(path, sizeof(path)));

  // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned;
  // it is put back at the end for the tests that follow.
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  // Nothing under dir_ + "/home" exists yet, so the call has to make the whole chain of folders,
  // not just the last one.
  ASSERT_TRUE(resume_ledger_path(path, sizeof(path)));
  EXPECT_EQ(std::string(path), dir_ + "/home/.local/share/MediaEngine/resume.bin");
  unsetenv("HOME");
  EXPECT_FALSE(resume_ledger_path(path, sizeof(path)));  // no local data folder at all
  setenv("HOME", home.c_str(), 1);
}

// The temporary name adds ".new" and a terminator: 4,091 + 4 + 1 = 4,096 bytes. One character more
// gives 4,097 and the save is refused.
TEST_F(ResumeLedgerTest, PathsUpTo4091BytesSave) {
  // Folders of 200 bytes until the leaf makes the path exactly 4,091 bytes.
  std::string folder = dir_;
  // Stops once the folder has 3,879 bytes or more and at most 4,079, which leaves a leaf of 11 to
  // 211 bytes. Even with ".new" that stays under the usual 255-byte limit for one name, so the
  // total length is what gets tested.
  while (folder.size() + 1 + 200 + 1 + 10 < 4091) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  std::string leaf(4091 - folder.size() - 1, 'f');
  std::string path = folder + "/" + leaf;
  ASSERT_EQ(path.size(), 4091u);
  fill(2, 1, 1);
  EXPECT_TRUE(resume_ledger_save(path.c_str(), table_));
  EXPECT_TRUE(resume_ledger_load(path.c_str(), loaded_));
  std::string longer = path + "g";
  EXPECT_FALSE(resume_ledger_save(longer.c_str(), table_));
  EXPECT_FALSE(test::file_exists(longer));
}

TEST_F(ResumeLedgerTest, FailedSavesKeepTheOldLedgerAndLeaveNoTemporary) {
  std::string path = dir_ + "/resume.bin";
  fill(0, 1, 0);
  ASSERT_TRUE(resume_ledger_save(path.c_str(), table_));
  const std::string old_bytes = test::file_bytes(path);
  // Makes the table differ from the file on disk, so a failed save that wrote anything through
  // would change the bytes compared below.
  fill(1, 2, 5);
  struct Case {
    const char* what;
    platform::FileOperation operation;
    uint32_t code;
  };
  const Case cases[] = {
      {"create", platform::kFileOperationOpenWrite, platform::kErrorAccessDenied},
      {"write", platform::kFileOperationWrite, platform::kErrorDiskFull},
      {"short write", platform::kFileOperationShortWrite, 0},
      {"flush", platform::kFileOperationSync, platform::kErrorIoDevice},
      {"rename", platform::kFileOperationReplace, platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Arms one failure for the next such operation. The save consumes it, otherwise it would hit a
    // later case or the good save after the loop.
    platform::files_fail_next(c.operation, c.code);
    EXPECT_FALSE(resume_ledger_save(path.c_str(), table_));
    EXPECT_EQ(test::file_bytes(path), old_bytes);
    EXPECT_FALSE(test::file_exists(path + ".new"));
  }
  // A stale temporary from a crash is overwritten by the next save.
  test::write_bytes(path + ".new", "stale");
  ASSERT_TRUE(resume_ledger_save(path.c_str(), table_));
  EXPECT_FALSE(test::file_exists(path + ".new"));
  ASSERT_TRUE(resume_ledger_load(path.c_str(), loaded_));
  EXPECT_EQ(resume_table_count(loaded_), 2);
  // A ledger path that is a folder cannot be replaced.
  EXPECT_FALSE(resume_ledger_save(dir_.c_str(), table_));
  EXPECT_FALSE(test::file_exists(dir_ + ".new"));
}

}  // namespace
}  // namespace media::program
