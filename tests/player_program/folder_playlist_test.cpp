/*
 * Checks how the path of one media file becomes a naturally ordered list of the playable files
 * beside it, plus the index of the start file. The comparison is tested alone first, then whole
 * scans run on real scratch folders, the capacity limits are reached through direct adds, and a
 * last scan is held against an independent Python sorter. Names are UTF-16 units inside the
 * playlist and UTF-8 in paths and in the text compared here. Each scan replaces the previous
 * contents, so a test can scan the same playlist repeatedly.
 */
#include "programs/player/folder_playlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"
#include "tests/player_program/program_test_support.h"

namespace media::program {
namespace {

// ASCII names only: each byte one unit.
struct Units {
  explicit Units(const std::string& text) : units(text.begin(), text.end()) {}
  // The view points into the vector and is good only while this object lives. A temporary passed
  // straight to a call lasts until that call returns.
  NameView view() const { return NameView{units.data(), static_cast<uint32_t>(units.size())}; }
  std::vector<uint16_t> units;
};

// The limit of 64 matches the arrays of the comparison test; a larger case needs both changed.
bool core_utf16(const char* text, uint16_t* out) { return core::utf8_to_utf16(text, out, 64); }
uint64_t units_in(const uint16_t* units) { return core::utf16_length(units); }

// A missing entry becomes a visible marker, so it fails a list comparison instead of vanishing
// from it.
std::string entry_text(const FolderPlaylist& playlist, uint32_t index) {
  char name[4096];
  return folder_playlist_entry_utf8(&playlist, index, name, sizeof(name)) ? std::string(name) : std::string("<none>");
}

std::vector<std::string> listed(const FolderPlaylist& playlist) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < playlist.count; ++i) names.push_back(entry_text(playlist, i));
  return names;
}

class FolderPlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::program_scratch("playlist");
    ASSERT_FALSE(dir_.empty());
    playlist_ = std::make_unique<FolderPlaylist>();
    folder_playlist_init(playlist_.get());
  }
  void TearDown() override { test::remove_tree(dir_); }
  // The files are empty: a scan lists them all the same, so names and file kinds decide here, not
  // contents.
  void touch(const std::string& name) { test::write_bytes(dir_ + "/" + name, ""); }
  std::string dir_;
  std::unique_ptr<FolderPlaylist> playlist_;
};

TEST(NaturalCompare, OrdersDigitRunsByValueAndLettersWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Digit runs compare by value and letters without case; raw units only break a tie. So "a01" and
  // "a1" are equal by value, and then '0' sorts before '1', giving -1. "abc" and "ABC" fold alike,
  // and then 'a' (0x61) is above 'A' (0x41), giving 1.
  const Case cases[] = {
      {"Episode 1.mp4", "Episode 2.mp4", -1}, {"Episode 2.mp4", "Episode 10.mp4", -1},
      {"a01", "a1", -1},                      // equal by value, then raw units
      {"B2", "a10", 1},                       // case folded: b after a
      {"a00b", "a0b", -1},                    // raw units decide only at the end
      {"abc", "ABC", 1},                      // same folded: raw 'A' first
      {"abc", "abc", 0},                      {"ab", "abc", -1},
      {"a", "", 1},                           {"", "", 0},
      {"x9", "x10", -1},                      {"x0010", "x9", 1},
      {"x123456789012345678901", "x123456789012345678902", -1},  // beyond 64 bits
      {"a1b", "a1", 1},                       {"a", "a0", -1},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", -1},  // U+00C9 folds to U+00E9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    uint16_t a[64], b[64];
    ASSERT_TRUE(c.a[0] == '\0' || core_utf16(c.a, a));
    ASSERT_TRUE(c.b[0] == '\0' || core_utf16(c.b, b));
    // An empty case was never converted, so its array is uninitialized and the length must be set
    // to 0, not measured.
    NameView va{a, static_cast<uint32_t>(c.a[0] == '\0' ? 0 : units_in(a))};
    NameView vb{b, static_cast<uint32_t>(c.b[0] == '\0' ? 0 : units_in(b))};
    EXPECT_EQ(natural_compare(va, vb), c.expected);
    // Swapping the sides must flip the sign exactly; a sort needs that to give one order.
    EXPECT_EQ(natural_compare(vb, va), -c.expected);
  }
}

TEST_F(FolderPlaylistTest, ListsPlayableFilesOnlyInNaturalOrder) {
  for (const char* name : {"Episode 2.mp4", "Episode 10.mp4", "Episode 1.mp4", "notes.txt", ".mp4", "clip.MP4",
                           "clip.mp4v", "noextension", "trailer.", "b.3GP", "c.mov", "d.m4a", "e.M4V"}) {
    touch(name);
  }
  ASSERT_EQ(mkdir((dir_ + "/x.mp4").c_str(), 0755), 0);  // a folder is never offered
  // Links are judged by their target: the one to a file is listed, the one to a folder is not.
  ASSERT_EQ(symlink("Episode 1.mp4", (dir_ + "/link.mp4").c_str()), 0);
  ASSERT_EQ(symlink("x.mp4", (dir_ + "/folderlink.mp4").c_str()), 0);
  touch(std::string("bad\xff") + ".mp4");  // not UTF-8: left out and counted

  char folder[4096];
  // No scan here is expected to give -2, so a start index left unwritten would show.
  int32_t start = -2;
  // The "./" in the path is gone from the returned folder, which ends in a slash.
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/./Episode 10.mp4").c_str(), playlist_.get(), folder, sizeof(folder),
                                   &start));
  EXPECT_EQ(std::string(folder), dir_ + "/");
  EXPECT_EQ(listed(*playlist_), (std::vector<std::string>{"b.3GP", "c.mov", "clip.MP4", "d.m4a", "e.M4V",
                                                          "Episode 1.mp4", "Episode 2.mp4", "Episode 10.mp4",
                                                          "link.mp4"}));
  // The index counts from 0 in sorted order: five names from b to e, then Episodes 1 and 2, put
  // Episode 10 at 7.
  EXPECT_EQ(start, 7);
  // notes.txt, .mp4, clip.mp4v, noextension, trailer. and the invalid name.
  EXPECT_EQ(playlist_->rejected, 6u);

  // A start file that is not playable is not found; the rest is still listed.
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/notes.txt").c_str(), playlist_.get(), folder, sizeof(folder), &start));
  EXPECT_EQ(start, -1);
  EXPECT_EQ(playlist_->count, 9u);
  // Nine entries end at index 8; one past the end gives an empty view, not stale memory.
  EXPECT_EQ(folder_playlist_entry(playlist_.get(), 9).units, nullptr);
  EXPECT_EQ(folder_playlist_entry(playlist_.get(), 9).length, 0u);
}

TEST_F(FolderPlaylistTest, ExactSpellingFirstThenFolded) {
  touch("A.mp4");
  touch("a.mp4");
  touch("Movie.mp4");
  char folder[4096];
  int32_t start = -2;
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/a.mp4").c_str(), playlist_.get(), folder, sizeof(folder), &start));
  ASSERT_EQ(listed(*playlist_), (std::vector<std::string>{"A.mp4", "a.mp4", "Movie.mp4"}));
  // "A.mp4" comes first and matches when folded, so a search by folding alone would give 0. The
  // exact spelling has to win over the earlier entry.
  EXPECT_EQ(start, 1);
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/A.mp4").c_str(), playlist_.get(), folder, sizeof(folder), &start));
  EXPECT_EQ(start, 0);
  // Given in another case than on disk: found by folding, played as listed.
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/MOVIE.MP4").c_str(), playlist_.get(), folder, sizeof(folder), &start));
  EXPECT_EQ(start, 2);
  EXPECT_EQ(entry_text(*playlist_, 2), "Movie.mp4");
  // The whole name has to match; a prefix of "Movie.mp4" is not enough.
  EXPECT_EQ(folder_playlist_find(playlist_.get(), Units("movie.mp").view()), -1);
}

TEST_F(FolderPlaylistTest, ScanFailuresLeaveAnEmptyPlaylist) {
  touch("a.mp4");
  char folder[4096];
  int32_t start = 5;
  struct Case {
    const char* what;
    std::string path;
    // This is the capacity told to the scan, not the array's real size. The small case would hold
    // the folder, its slash and a terminator, yet the scan fails, so a caller cannot size the
    // buffer from the folder text alone.
    uint64_t capacity;
  };
  const Case cases[] = {
      {"no file name", dir_ + "/", sizeof(folder)},
      {"missing folder", dir_ + "/none/a.mp4", sizeof(folder)},
      {"too small a buffer", dir_ + "/a.mp4", dir_.size() + 3},
      {"empty path", "", sizeof(folder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good scan first fills the playlist and sets the start to 0, so the checks below prove that
    // the failure cleared both.
    ASSERT_TRUE(folder_playlist_scan((dir_ + "/a.mp4").c_str(), playlist_.get(), folder, sizeof(folder), &start));
    EXPECT_FALSE(folder_playlist_scan(c.path.c_str(), playlist_.get(), folder, c.capacity, &start));
    EXPECT_EQ(playlist_->count, 0u);
    EXPECT_EQ(start, -1);
  }
  // The folder exists and was just listed, so only the injected error can make this scan fail.
  platform::files_fail_next(platform::kFileOperationFolderOpen, platform::kErrorAccessDenied);
  EXPECT_FALSE(folder_playlist_scan((dir_ + "/a.mp4").c_str(), playlist_.get(), folder, sizeof(folder), &start));
  EXPECT_EQ(playlist_->count, 0u);
}

TEST_F(FolderPlaylistTest, The2049thNameAndAFullPoolAreRejected) {
  for (uint32_t i = 0; i < kPlaylistEntries; ++i) {
    ASSERT_TRUE(folder_playlist_add(playlist_.get(), Units("n" + std::to_string(i) + ".mp4").view()));
  }
  EXPECT_FALSE(folder_playlist_add(playlist_.get(), Units("last.mp4").view()));
  EXPECT_EQ(playlist_->count, kPlaylistEntries);
  EXPECT_EQ(playlist_->rejected, 1u);

  // Starts again from empty, so that the pool and not the entry count is the limit reached next.
  folder_playlist_init(playlist_.get());
  std::string long_name = std::string(4091, 'x') + ".mp4";  // 4,095 units
  uint32_t fitted = 0;
  while (folder_playlist_add(playlist_.get(), Units(long_name).view())) ++fitted;
  // Names are stored without terminators, so each costs exactly 4,095 units and the whole division
  // gives how many fit.
  EXPECT_EQ(fitted, kPlaylistPoolUnits / 4095);
  EXPECT_EQ(playlist_->rejected, 1u);
  // The last name is built to fill the remainder exactly: room - 4 letters plus the 4 units of
  // ".mov". This needs a remainder above 4, since a smaller one would wrap around or leave no
  // stem, so check it when changing the pool size.
  uint32_t room = kPlaylistPoolUnits - playlist_->pool_used;
  EXPECT_TRUE(folder_playlist_add(playlist_.get(), Units(std::string(room - 4, 'y') + ".mov").view()));
  EXPECT_EQ(playlist_->pool_used, kPlaylistPoolUnits);
  EXPECT_FALSE(folder_playlist_add(playlist_.get(), Units("z.mp4").view()));
}

// Hundreds of random names made on disk, listed by the playlist, in the order
// python3-natsort gives them.
TEST_F(FolderPlaylistTest, AgreesWithNatsortOnTieFreeNames) {
  // The script makes the files and prints their names in the expected order, one to a line. Names
  // that tie are left out because the playlist settles them by raw units, a rule the other sorter
  // need not share.
  std::string expected;
  ASSERT_EQ(test::run_command(test::python() + " " + test::test_script("natsort_names.py") + " '" + dir_ + "' 400 7",
                              &expected),
            0);
  char folder[4096];
  int32_t start = -2;
  // The first name printed serves as the start file, so the scan must find it at index 0.
  std::string first = expected.substr(0, expected.find('\n'));
  ASSERT_TRUE(folder_playlist_scan((dir_ + "/" + first).c_str(), playlist_.get(), folder, sizeof(folder), &start));
  EXPECT_EQ(start, 0);
  std::ostringstream got;
  for (const std::string& name : listed(*playlist_)) got << name << '\n';
  // Comparing the whole text also catches a missing or extra name, not only a wrong order.
  EXPECT_EQ(got.str(), expected);
}

}  // namespace
}  // namespace media::program
