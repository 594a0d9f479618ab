#include "engine/platform/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/platform/status.h"

namespace media::platform {
namespace {

TEST(AbsolutePath, LexicalNormalisation) {
  struct Row {
    const char* in;
    const char* out;
  };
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
  EXPECT_EQ(std::string(out), std::string(cwd == std::string("/") ? "" : cwd) + "/clip.mkv");
  EXPECT_EQ(files_absolute_path("", out, sizeof(out)), 0u);
  EXPECT_EQ(files_absolute_path("/abc/def", out, 5), 0u);
}

TEST(Files, ReadAtAndErrorsKeepWindowsValues) {
  int32_t fd = kNoFile;
  uint32_t os_error = 0;
  EXPECT_FALSE(files_open_read("/no/such/file", &fd, &os_error));
  EXPECT_EQ(os_error, kErrorFileNotFound);
  EXPECT_FALSE(files_open_read("/tmp", &fd, &os_error));
  EXPECT_EQ(os_error, kErrorAccessDenied);
  const std::string path = "/tmp/velio_platform_files_" + std::to_string(getpid());
  ASSERT_TRUE(files_open_write(path.c_str(), true, &fd, &os_error));
  uint64_t written = 0;
  ASSERT_TRUE(files_write(fd, "hello world", 11, &written, &os_error));
  EXPECT_EQ(written, 11u);
  ASSERT_TRUE(files_close(fd, &os_error));
  EXPECT_FALSE(files_open_write(path.c_str(), false, &fd, &os_error));
  EXPECT_EQ(os_error, kErrorFileExists);
  ASSERT_TRUE(files_open_read(path.c_str(), &fd, &os_error));
  char buffer[16] = {};
  uint64_t got = 0;
  ASSERT_TRUE(files_read_at(fd, 6, buffer, sizeof(buffer), &got, &os_error));
  EXPECT_EQ(std::string(buffer, got), "world");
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

}  // namespace
}  // namespace media::platform
