/*
 * Exercises the file layer on the real file system: paths are normalised as text, and files are
 * opened, read, written, linked, copied and renamed under /tmp. Failure shows as a false, null or
 * zero result, and most calls also store a Windows error value in os_error, which the tests
 * compare. One fd variable serves several opens in turn, so each successful open is closed before
 * the next one reuses it. File names carry the process id, which keeps test processes running side
 * by side apart, and the tests delete their files at the end.
 */
#include "engine/platform/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/platform/status.h"
#include "tests/platform/named_pipe.h"

namespace media::platform {
namespace {

TEST(AbsolutePath, LexicalNormalisation) {
  struct Row {
    const char* in;
    const char* out;
  };
  // None of these paths has to exist, as only the text is worked on. A ".." at the root stays at
  // the root, and only a whole component counts: "..b" and ".hidden" are ordinary names.
  const Row rows[] = {
      {"/a/b/c.mp4", "/a/b/c.mp4"},   {"//a///b/", "/a/b"},         {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},                {"/a/b/../../..", "/"},       {"/", "/"},
      {"/a/..b/c", "/a/..b/c"},       {"/a/.hidden", "/a/.hidden"}, {"/x/y/.", "/x/y"},
  };
  for (const Row& row : rows) {
    char out[256];
    ASSERT_NE(files_absolute_path(row.in, out, sizeof(out)), 0u) << row.in;
    EXPECT_STREQ(out, row.out) << row.in;
  }
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  char out[2048];
  ASSERT_NE(files_absolute_path("sub/../clip.mkv", out, sizeof(out)), 0u);
  // With the root as working directory the prefix must be empty, or the expected path would start
  // with two slashes.
  EXPECT_EQ(std::string(out), std::string(cwd == std::string("/") ? "" : cwd) + "/clip.mkv");
  EXPECT_EQ(files_absolute_path("", out, sizeof(out)), 0u);
  // The path needs 9 bytes with its terminator. A buffer of 5 gives 0, not a shortened path.
  EXPECT_EQ(files_absolute_path("/abc/def", out, 5), 0u);
}

TEST(Files, ReadAtAndErrorsKeepWindowsValues) {
  int32_t fd = kNoFile;
  uint32_t os_error = 0;
  EXPECT_FALSE(files_open_read("/no/such/file", &fd, &os_error));
  EXPECT_EQ(os_error, kErrorFileNotFound);
  // Linux itself lets a folder be opened read-only, so the refusal has to come from the file
  // layer; the error is the one Windows gives.
  EXPECT_FALSE(files_open_read("/tmp", &fd, &os_error));
  EXPECT_EQ(os_error, kErrorAccessDenied);
  const std::string path = "/tmp/velio_platform_files_" + std::to_string(getpid());
  ASSERT_TRUE(files_open_write(path.c_str(), true, &fd, &os_error));
  uint64_t written = 0;
  ASSERT_TRUE(files_write(fd, "hello world", 11, &written, &os_error));
  EXPECT_EQ(written, 11u);
  ASSERT_TRUE(files_close(fd, &os_error));
  // The file exists by now. With false an existing name is refused, while the same call with true
  // was allowed to write.
  EXPECT_FALSE(files_open_write(path.c_str(), false, &fd, &os_error));
  EXPECT_EQ(os_error, kErrorFileExists);
  ASSERT_TRUE(files_open_read(path.c_str(), &fd, &os_error));
  char buffer[16] = {};
  uint64_t got = 0;
  // 16 bytes are asked for at offset 6 of 11, and 5 arrive. A short read at the end is a success,
  // and got tells how much of the buffer counts.
  ASSERT_TRUE(files_read_at(fd, 6, buffer, sizeof(buffer), &got, &os_error));
  EXPECT_EQ(std::string(buffer, got), "world");
  // Starting past the end is no error either; it reads 0 bytes.
  ASSERT_TRUE(files_read_at(fd, 100, buffer, sizeof(buffer), &got, &os_error));
  EXPECT_EQ(got, 0u);
  uint64_t size = 0;
  ASSERT_TRUE(files_size(fd, &size, &os_error));
  EXPECT_EQ(size, 11u);
  files_close(fd, &os_error);
  FileAttributes attributes{};
  ASSERT_TRUE(files_stat("/tmp", &attributes, &os_error));
  EXPECT_EQ(attributes.is_directory, 1);
  EXPECT_FALSE(files_make_directory("/tmp", &os_error));
  EXPECT_EQ(os_error, kErrorAlreadyExists);
  EXPECT_TRUE(files_delete(path.c_str(), &os_error));
}

// Only regular files open for reading, and a named pipe is refused at once
// rather than waited on; a device and a folder are refused too.
TEST(Files, ReadOpensRefuseAnythingButARegularFileWithoutWaiting) {
  test::NamedPipe pipe("/tmp/velio_platform_pipe_" + std::to_string(getpid()));
  ASSERT_TRUE(pipe.made());
  struct Row {
    const char* path;
    uint32_t error;
  } rows[] = {{pipe.path().c_str(), kErrorNotSupported}, {"/dev/null", kErrorNotSupported}, {"/tmp", kErrorAccessDenied}};
  for (const Row& row : rows) {
    int32_t fd = kNoFile;
    uint32_t os_error = 0;
    // Opening a pipe for reading normally blocks until someone opens it for writing, so the open
    // runs inside a helper that checks that it returns with no writer there.
    EXPECT_TRUE(pipe.returns_without_writer([&] { EXPECT_FALSE(files_open_read(row.path, &fd, &os_error)); }))
        << row.path;
    EXPECT_EQ(os_error, row.error) << row.path;
    // A refused open leaves the descriptor as it was, so the caller has nothing to close.
    EXPECT_EQ(fd, kNoFile);
    EXPECT_TRUE(pipe.returns_without_writer([&] { EXPECT_EQ(files_open_stream_read(row.path, &os_error), nullptr); }))
        << row.path;
    EXPECT_EQ(os_error, row.error) << row.path;
  }
  // A regular file opened so reads as it did before the check.
  const std::string path = "/tmp/velio_platform_regular_" + std::to_string(getpid());
  int32_t fd = kNoFile;
  uint32_t os_error = 0;
  uint64_t written = 0;
  ASSERT_TRUE(files_open_write(path.c_str(), true, &fd, &os_error));
  ASSERT_TRUE(files_write(fd, "abc", 3, &written, &os_error));
  files_close(fd, &os_error);
  std::FILE* stream = files_open_stream_read(path.c_str(), &os_error);
  ASSERT_NE(stream, nullptr);
  char text[4] = {};
  EXPECT_EQ(std::fread(text, 1, 3, stream), 3u);
  EXPECT_STREQ(text, "abc");
  std::fclose(stream);
  ASSERT_TRUE(files_open_read(path.c_str(), &fd, &os_error));
  // O_NONBLOCK is a way to open a pipe without waiting, but the flag stays on the descriptor, so
  // it must be off again by the time the caller gets it.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads of an io_uring queue would not wait for the disk";
  files_close(fd, &os_error);
  files_delete(path.c_str(), &os_error);
}

// Links, copies and replacing renames keep the bytes; a copy onto an
// existing name, a link across a missing folder and an armed failure refuse
// and leave nothing behind.
TEST(Files, LinkCopyAndReplace) {
  const std::string base = "/tmp/velio_platform_link_" + std::to_string(getpid());
  const std::string a = base + "_a", b = base + "_b", c = base + "_c";
  int32_t fd = kNoFile;
  uint32_t os_error = 0;
  uint64_t written = 0;
  ASSERT_TRUE(files_open_write(a.c_str(), true, &fd, &os_error));
  ASSERT_TRUE(files_write(fd, "first", 5, &written, &os_error));
  ASSERT_TRUE(files_sync(fd, &os_error));
  files_close(fd, &os_error);
  ASSERT_TRUE(files_hard_link(a.c_str(), b.c_str(), &os_error));
  EXPECT_FALSE(files_hard_link(a.c_str(), b.c_str(), &os_error));
  EXPECT_EQ(os_error, kErrorFileExists);
  EXPECT_FALSE(files_hard_link(a.c_str(), (base + "_none/x").c_str(), &os_error));
  // b is a second name for the data of a, so a copy that emptied its target first would destroy
  // its own source.
  EXPECT_FALSE(files_copy(a.c_str(), b.c_str(), &os_error));
  ASSERT_TRUE(files_copy(a.c_str(), c.c_str(), &os_error));
  FileAttributes attributes{};
  ASSERT_TRUE(files_stat(c.c_str(), &attributes, &os_error));
  EXPECT_EQ(attributes.size, 5u);
  // Arms a failure for the next copy. The stat below then checks that the failed copy left no
  // partial file under the new name.
  files_fail_next(kFileOperationCopy, kErrorDiskFull);
  EXPECT_FALSE(files_copy(a.c_str(), (base + "_d").c_str(), &os_error));
  EXPECT_EQ(os_error, kErrorDiskFull);
  EXPECT_FALSE(files_stat((base + "_d").c_str(), &attributes, &os_error));
  // The rename puts c's file under the name b, and the name c is gone afterwards. The name a still
  // leads to the first data.
  ASSERT_TRUE(files_replace(c.c_str(), b.c_str(), &os_error));
  EXPECT_FALSE(files_stat(c.c_str(), &attributes, &os_error));
  ASSERT_TRUE(files_sync_folder("/tmp", &os_error));
  FolderEnumeration folder{};
  EXPECT_FALSE(files_folder_open(a.c_str(), &folder, &os_error));
  EXPECT_EQ(folder.directory, nullptr);
  // Closing must also accept an enumeration whose open failed and whose directory is null.
  files_folder_close(&folder);
  files_delete(a.c_str(), &os_error);
  files_delete(b.c_str(), &os_error);
}

}  // namespace
}  // namespace media::platform
