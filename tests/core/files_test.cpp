/*
 * Runs the output file, whole-file read, file identity and snapshot folder functions against the
 * real file system. Fixture tests work inside a temporary folder that is deleted afterwards, and
 * they check return values, output parameters and the bytes on disk. Identities are compared with
 * a hash that a Python script computes separately. Some tests change the working directory or
 * environment variables, which belong to the whole process, so these tests must not run side by
 * side in threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/base/file_identity.h"
#include "engine/base/output_file.h"
#include "tests/core/test_support.h"

namespace media::core {
namespace {

// A file that cannot be opened reads as an empty string, so this cannot tell a missing file from
// an empty one.
std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

struct FilesFixture : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = test::temp_path("files");
    mkdir(dir.c_str(), 0755);
  }
  // temp_path gives the same folder name to each test in this process, so anything left behind
  // would be met by the next one.
  void TearDown() override {
    int status = 0;
    test::run_command("rm -rf '" + dir + "'", &status);
  }
};

TEST_F(FilesFixture, WriteZeroBytesThenCloseSucceeds) {
  OutputFile file;
  output_file_construct(&file);
  const std::string path = dir + "/empty.bin";
  ASSERT_TRUE(file_open_write(&file, path.c_str(), false));
  // Writing no bytes counts as success and must not clear ok.
  EXPECT_TRUE(file_write_all(&file, "", 0));
  EXPECT_EQ(file.ok, 1);
  EXPECT_TRUE(file_close(&file));
  EXPECT_FALSE(file_close(&file));  // no longer open
}

TEST_F(FilesFixture, CreateNewRefusesExistingAndOverwriteTruncates) {
  OutputFile file;
  output_file_construct(&file);
  const std::string path = dir + "/clip.json";
  ASSERT_TRUE(file_open_write(&file, path.c_str(), false));
  ASSERT_TRUE(file_write_all(&file, "first version", 13));
  ASSERT_TRUE(file_close(&file));
  EXPECT_FALSE(file_open_write(&file, path.c_str(), false));
  EXPECT_EQ(read_all(path), "first version");
  // The third argument chooses between refusing an existing file and replacing it. The new text is
  // shorter on purpose: without truncation the file would read "2ndst version".
  ASSERT_TRUE(file_open_write(&file, path.c_str(), true));
  ASSERT_TRUE(file_write_all(&file, "2nd", 3));
  ASSERT_TRUE(file_close(&file));
  EXPECT_EQ(read_all(path), "2nd");
  EXPECT_TRUE(file_delete(path.c_str()));
  EXPECT_FALSE(file_delete(path.c_str()));
}

TEST_F(FilesFixture, BadPathsAreRefused) {
  OutputFile file;
  output_file_construct(&file);
  EXPECT_FALSE(file_open_write(&file, nullptr, true));
  EXPECT_FALSE(file_open_write(&file, "", true));
  // The bytes C0 80 are not valid UTF-8. Linux itself would accept them in a name, so the refusal
  // has to come from the engine's own check.
  EXPECT_FALSE(file_open_write(&file, (dir + "/bad\xC0\x80name").c_str(), true));
  EXPECT_FALSE(file_open_write(&file, (dir + "/no/such/folder/x").c_str(), true));
  EXPECT_FALSE(file_delete(""));
  EXPECT_FALSE(file_write_all(&file, "x", 1));  // never opened
}

// Sizes around the capacity, and every refusal leaves the size at 0.
TEST_F(FilesFixture, ReadWholeTakesUpToTheCapacity) {
  const std::string body(1000, 'x');
  const std::string path = dir + "/whole.srt";
  std::ofstream(path, std::ios::binary) << body;
  const std::string empty = dir + "/empty.srt";
  std::ofstream(empty, std::ios::binary).flush();
  // As large as the biggest capacity in the table, so a read that fills its capacity stays inside
  // the buffer.
  std::string buffer(1024, '\0');
  struct Case {
    const char* name;
    std::string path;
    uint64_t capacity;
    bool ok;
    uint64_t size;
  };
  const Case cases[] = {
      {"exact capacity", path, 1000, true, 1000},
      {"room to spare", path, 1024, true, 1000},
      {"one byte short", path, 999, false, 0},
      {"empty file", empty, 16, true, 0},
      {"missing file", dir + "/absent.srt", 1024, false, 0},
      {"folder", dir, 1024, false, 0},
      {"not UTF-8", dir + "/bad\xC0\x80name", 1024, false, 0},
      {"1,024 units", dir + "/" + std::string(1024, 'a'), 1024, false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a 0 afterwards proves that the call wrote it.
    uint64_t size = 77;
    EXPECT_EQ(file_read_whole(c.path.c_str(), buffer.data(), c.capacity, &size), c.ok) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
  uint64_t size = 77;
  ASSERT_TRUE(file_read_whole(path.c_str(), buffer.data(), 1000, &size));
  EXPECT_EQ(buffer.substr(0, 1000), body);
  EXPECT_FALSE(file_read_whole(nullptr, buffer.data(), 1024, &size));
  EXPECT_FALSE(file_read_whole(path.c_str(), nullptr, 1024, &size));
  EXPECT_EQ(size, 0u);
}

// /dev/full accepts the open and refuses every write with "no space".
TEST(OutputFileOnFullDevice, FailedWriteStaysFailedAndCloseReportsIt) {
  OutputFile file;
  output_file_construct(&file);
  ASSERT_TRUE(file_open_write(&file, "/dev/full", true));
  EXPECT_FALSE(file_write_all(&file, "snapshot", 8));
  EXPECT_EQ(file.ok, 0);
  // Once a write has failed, ok stays 0 and the close answers false as well. A caller can
  // therefore make several writes and check only the close. The descriptor is given up even then,
  // which is why fd ends at -1.
  EXPECT_FALSE(file_write_all(&file, "more", 4));
  EXPECT_FALSE(file_close(&file));
  EXPECT_EQ(file.fd, -1);
}

TEST(Fnv1a64, PublishedVectors) {
  // Empty input returns the starting value unchanged, the same constant that python_identity gives
  // h.
  EXPECT_EQ(fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171f73967e8ull);
}

// An independent computation of the identity over the bytes it must feed:
// each UTF-16 unit of the absolute path, '/' as '\', as four little-endian bytes.
uint64_t python_identity(const std::string& absolute_path) {
  // The two zeros widen each 16-bit unit to four bytes, so '/' is hashed as 5C 00 00 00. Python
  // integers do not wrap, hence the mask to 64 bits. The final "h or 1" turns a hash of 0 into 1,
  // because 0 is what a file without an identity gets.
  const std::string script =
      "import sys\n"
      "h=0xcbf29ce484222325\n"
      "p=sys.argv[1].replace('/', '\\\\')\n"
      "d=p.encode('utf-16-le')\n"
      "for i in range(0,len(d),2):\n"
      "  for b in (d[i],d[i+1],0,0):\n"
      "    h=((h^b)*0x100000001b3)&0xffffffffffffffff\n"
      "print(h or 1)\n";
  const std::string script_path = test::temp_path("identity.py");
  std::ofstream(script_path) << script;
  int status = 0;
  std::string out = test::run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + script_path + " '" + absolute_path + "'",
                                      &status);
  std::remove(script_path.c_str());
  EXPECT_EQ(status, 0);
  return std::strtoull(out.c_str(), nullptr, 10);
}

TEST_F(FilesFixture, IdentityMatchesIndependentComputation) {
  // The name has spaces, two-byte letters and a character above U+FFFF. That last one, U+1F3AC, is
  // hashed as two units, D83C and DFAC.
  const std::string path = dir + "/Clip \xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAC.mp4";
  std::ofstream(path) << "0123456789";
  uint64_t id = 0, size = 0;
  ASSERT_TRUE(media_file_identity(path.c_str(), &id, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(id, python_identity(path));

  // Different spellings of one absolute path share the identity ...
  uint64_t other = 0;
  // The folder "sub" does not exist, so the path has to be simplified as text; asking the file
  // system to follow it would fail. The extra leading slash must disappear too.
  const std::string spelled = dir + "/./sub/../Clip \xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAC.mp4";
  ASSERT_TRUE(media_file_identity(("/" + spelled).c_str(), &other, &size));
  EXPECT_EQ(other, id);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // A relative name is resolved against the working directory, which is put back before the
  // comparison.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ASSERT_TRUE(media_file_identity("Clip \xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAC.mp4", &other, &size));
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(other, id);

  // ... while names that differ by case are different files here.
  const std::string upper = dir + "/CLIP \xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAC.mp4";
  // The content is the same ten bytes, so only the name can make the identities differ.
  std::ofstream(upper) << "0123456789";
  ASSERT_TRUE(media_file_identity(upper.c_str(), &other, &size));
  EXPECT_NE(other, id);
}

TEST_F(FilesFixture, NoIdentityForUrlsFoldersAndMissingFiles) {
  const std::string empty = dir + "/empty.mkv";
  std::ofstream(empty).flush();
  struct Case {
    std::string path;
    bool has_identity;
  };
  const Case cases[] = {
      {"HTTP://example.invalid/a.mp4", false},
      {"hTtPs://example.invalid/a.mp4", false},
      {dir, false},
      {dir + "/missing.mp4", false},
      {"", false},
      {empty, true},
  };
  for (const Case& c : cases) {
    // Both outputs start at 99 to show that a refusal clears them. An empty file also has size 0,
    // so only the return value or the id tells the two apart.
    uint64_t id = 99, size = 99;
    EXPECT_EQ(media_file_identity(c.path.c_str(), &id, &size), c.has_identity) << c.path;
    if (!c.has_identity) {
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(size, 0u);
    } else {
      EXPECT_NE(id, 0u);
      EXPECT_EQ(size, 0u);
    }
  }
  uint64_t id = 99, size = 99;
  EXPECT_FALSE(media_file_identity(nullptr, &id, &size));
  EXPECT_EQ(id, 0u);
}

// Sets an environment variable for one scope. The destructor restores the old value, or removes
// the variable if there was none. Nested guards on one name unwind in reverse order, so the inner
// one brings back the outer one's value.
struct ScopedEnv {
  std::string name;
  std::string old;
  bool had;
  ScopedEnv(const char* n, const std::string& value) : name(n) {
    const char* v = std::getenv(n);
    had = v != nullptr;
    if (had) old = v;
    setenv(n, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST_F(FilesFixture, SnapshotFolderUnderHomeUpToAThousandUnits) {
  // Keeps the machine's own XDG_PICTURES_DIR out of the test, because a set one wins over HOME, as
  // the last block shows.
  ScopedEnv no_xdg("XDG_PICTURES_DIR", "");
  // Build a home folder path of exactly 1,000 characters, in segments of at
  // most 200 so every name stays within the file system's limit.
  std::string home = dir;
  size_t remaining = 1000 - home.size();
  while (remaining > 0) {
    size_t segment = std::min<size_t>(200, remaining - 1);
    // With 202 left, a segment of 200 and its slash would leave 1, enough for a slash but no name.
    // Taking 199 leaves 2, which makes "/h".
    if (remaining - 1 - segment == 1) --segment;  // never leave a lone byte
    home += "/" + std::string(segment, 'h');
    remaining -= segment + 1;
  }
  ASSERT_EQ(home.size(), 1000u);
  int status = 0;
  test::run_command("mkdir -p '" + home + "'", &status);
  char out[2048];
  {
    ScopedEnv env("HOME", home);
    ASSERT_TRUE(snapshot_default_folder(out, sizeof(out)));
    EXPECT_EQ(std::string(out), home + "/Pictures/MediaEngine/");
    struct stat info {};
    // Only the home folder was made beforehand, so the call itself must have created the two
    // folders below it.
    EXPECT_EQ(stat(out, &info), 0);
    ASSERT_TRUE(snapshot_default_folder(out, sizeof(out)));  // existing folders are fine
    EXPECT_FALSE(snapshot_default_folder(out, 10));          // does not fit
    EXPECT_FALSE(snapshot_default_folder(out, 1));
  }
  {
    // One character more, 1,001 in all, and the call refuses.
    ScopedEnv env("HOME", home + "z");
    EXPECT_FALSE(snapshot_default_folder(out, sizeof(out)));
  }
  {
    ScopedEnv env("HOME", "");
    EXPECT_FALSE(snapshot_default_folder(out, sizeof(out)));
  }
  {
    ScopedEnv env("HOME", home);
    ScopedEnv xdg("XDG_PICTURES_DIR", dir + "/pics");
    ASSERT_TRUE(snapshot_default_folder(out, sizeof(out)));
    EXPECT_EQ(std::string(out), dir + "/pics/MediaEngine/");
  }
}

}  // namespace
}  // namespace media::core
