/*
 * Wraps POSIX file and folder calls behind bool results and translated error codes. Functions with
 * a test hook ask take_failure before they touch the disk, and a failing system call goes through
 * fail or status_from_errno while errno is still fresh. The opens for reading share
 * open_regular_file, which checks the type on the open descriptor. The path builders return a
 * length instead of a bool. Armed test failures are the only state kept between calls; opened
 * descriptors, streams and enumerations belong to the caller, who has to close them.
 */
#include "engine/platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/platform/status.h"

namespace media::platform {

namespace {

// Call this before any close or other library call, which could overwrite errno. The constant
// false lets a caller report and return in one statement.
bool fail(uint32_t* os_error) {
  *os_error = status_from_errno(errno);
  return false;
}

// `length` leaves out the terminator, so 5 characters need an out_size of 6. When they do not fit,
// nothing is written.
uint64_t copy_text(const char* text, uint64_t length, char* out, uint64_t out_size) {
  if (out == nullptr || length + 1 > out_size) return 0;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

// No separator is added, so `leaf` has to bring its own: "/home/u//" with "/Pictures" gives
// "/home/u/Pictures". Trimming stops at one character so that a base of "/" is not emptied.
uint64_t join_folder(const char* base, uint64_t base_length, const char* leaf, char* out, uint64_t out_size) {
  uint64_t leaf_length = std::strlen(leaf);
  while (base_length > 1 && base[base_length - 1] == '/') --base_length;
  if (out == nullptr || base_length + leaf_length + 1 > out_size) return 0;
  // memmove, because `base` may be `out` itself: the folder functions below pass the home path
  // they have just written there.
  std::memmove(out, base, base_length);
  std::memcpy(out + base_length, leaf, leaf_length);
  out[base_length + leaf_length] = '\0';
  return base_length + leaf_length;
}

// Armed failures of the test hook, one code per operation (0 = none). A
// relaxed exchange takes it: only the one call it is meant for may see it.
std::atomic<uint32_t> g_armed_failures[kFileOperationCount];

// *os_error is left alone when nothing is armed, so the caller's earlier 0 stands.
bool take_failure(FileOperation operation, uint32_t* os_error) {
  uint32_t code = g_armed_failures[operation].exchange(0, std::memory_order_relaxed);
  if (code == 0) return false;
  *os_error = code;
  return true;
}

}  // namespace

void files_fail_next(FileOperation operation, uint32_t os_error) {
  if (operation >= kFileOperationCount) return;
  // The short write is a switch and not an error, so whatever code is passed, 0 included, arms it
  // with 1.
  if (operation == kFileOperationShortWrite) os_error = 1;
  g_armed_failures[operation].store(os_error, std::memory_order_relaxed);
}

bool files_open_write(const char* path, bool overwrite, int32_t* fd, uint32_t* os_error) {
  *fd = kNoFile;
  *os_error = 0;
  if (take_failure(kFileOperationOpenWrite, os_error)) return false;
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // is not overwritten. O_CLOEXEC keeps the descriptor from programs this process executes.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int result = open(path, flags, 0644);
  if (result < 0) return fail(os_error);
  // Only a hint to the kernel; the file works the same without it, so the result is not looked at.
  posix_fadvise(result, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd = result;
  return true;
}

namespace {

// Checks after the open record their code in `refusal` and share one exit, which closes the
// descriptor. *fd is set only at the end, so a failed call leaves it at kNoFile.
bool open_regular_file(const char* path, int extra_flags, int32_t* fd, uint32_t* os_error) {
  *fd = kNoFile;
  *os_error = 0;
  // Without O_NONBLOCK the open of a named pipe waits for a writer, for ever.
  // The type is then read from the descriptor itself, so nothing can be
  // swapped in between the check and the reads.
  int result = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (result < 0) return fail(os_error);
  struct stat info {};
  uint32_t refusal = 0;
  int flags = 0;
  if (fstat(result, &info) != 0) {
    refusal = status_from_errno(errno);
  } else if (S_ISDIR(info.st_mode)) {
    refusal = kErrorAccessDenied;  // what opening a folder as a file answers on Win32
  } else if (!S_ISREG(info.st_mode)) {
    refusal = kErrorNotSupported;
  } else if ((flags = fcntl(result, F_GETFL)) < 0 || fcntl(result, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // A regular file's reads ignore the flag, but io_uring may answer EAGAIN
    // for it instead of waiting for the disk: it goes once the type is known.
    refusal = status_from_errno(errno);
  }
  if (refusal != 0) {
    close(result);
    *os_error = refusal;
    return false;
  }
  *fd = result;
  return true;
}

}  // namespace

bool files_open_read(const char* path, int32_t* fd, uint32_t* os_error) {
  return open_regular_file(path, 0, fd, os_error);
}

bool files_open_read_uncached(const char* path, int32_t* fd, uint32_t* os_error) {
  // O_DIRECT outlives the flag change in open_regular_file, which writes back the flags it has
  // read with only O_NONBLOCK removed.
  return open_regular_file(path, O_DIRECT, fd, os_error);
}

// On success the stream owns the descriptor, and fclose closes both.
std::FILE* files_open_stream_read(const char* path, uint32_t* os_error) {
  int32_t fd = kNoFile;
  if (!open_regular_file(path, 0, &fd, os_error)) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  // A failed fdopen leaves the descriptor with this function. The code is taken first because
  // close may change errno.
  if (stream == nullptr) {
    *os_error = status_from_errno(errno);
    close(fd);
  }
  return stream;
}

// Only an interrupted call that stored nothing is repeated. A short count is handed to the caller,
// who must write the rest from there.
bool files_write(int32_t fd, const void* data, uint64_t count, uint64_t* written, uint32_t* os_error) {
  *written = 0;
  *os_error = 0;
  if (take_failure(kFileOperationWrite, os_error)) return false;
  uint32_t short_write = 0;
  // The armed value is taken only to disarm the hook; *os_error stays 0 because a halved write
  // still succeeds. A count of 5 becomes 2, while a count of 1 leaves the hook armed for a later
  // write.
  if (count > 1 && take_failure(kFileOperationShortWrite, &short_write)) count /= 2;
  for (;;) {
    ssize_t n = write(fd, data, count);
    if (n >= 0) {
      *written = static_cast<uint64_t>(n);
      // No progress on a non-empty write is an error, since a caller looping until its bytes are
      // stored would otherwise spin for ever.
      if (n == 0 && count != 0) {
        *os_error = kErrorWriteFault;
        return false;
      }
      return true;
    }
    if (errno != EINTR) return fail(os_error);
  }
}

bool files_read_at(int32_t fd, uint64_t offset, void* data, uint64_t count, uint64_t* read_bytes,
                   uint32_t* os_error) {
  *read_bytes = 0;
  *os_error = 0;
  for (;;) {
    // pread takes its offset with the call and leaves the descriptor's own position alone, so
    // readers at different offsets can share one descriptor.
    ssize_t n = pread(fd, data, count, static_cast<off_t>(offset));
    if (n >= 0) {
      *read_bytes = static_cast<uint64_t>(n);
      return true;
    }
    if (errno != EINTR) return fail(os_error);
  }
}

bool files_size(int32_t fd, uint64_t* size, uint32_t* os_error) {
  *size = 0;
  *os_error = 0;
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(os_error);
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool files_close(int32_t fd, uint32_t* os_error) {
  *os_error = 0;
  // close() must not be retried on EINTR on Linux: the descriptor is gone.
  if (close(fd) != 0 && errno != EINTR) return fail(os_error);
  return true;
}

bool files_delete(const char* path, uint32_t* os_error) {
  *os_error = 0;
  if (unlink(path) != 0) return fail(os_error);
  return true;
}

bool files_stat(const char* path, FileAttributes* attributes, uint32_t* os_error) {
  *attributes = FileAttributes{0, 0};
  *os_error = 0;
  struct stat info {};
  // stat follows links, so a link reports the size and kind of what it names.
  if (stat(path, &info) != 0) return fail(os_error);
  attributes->size = static_cast<uint64_t>(info.st_size);
  attributes->is_directory = S_ISDIR(info.st_mode) ? 1 : 0;
  return true;
}

bool files_make_directory(const char* path, uint32_t* os_error) {
  *os_error = 0;
  if (mkdir(path, 0755) != 0) {
    // Set by hand because an existing folder has its own code in the interface, apart from the
    // kErrorFileExists of files_open_write.
    if (errno == EEXIST) {
      *os_error = kErrorAlreadyExists;
      return false;
    }
    return fail(os_error);
  }
  return true;
}

// With working folder "/a/b", the path "../c/./d" is first laid out as "/a/b/../c/./d" and then
// shrinks to "/a/c/d", length 6. `out` must hold the longer, unresolved text, and `path` must lie
// outside `out`, which receives the working folder before `path` is copied.
uint64_t files_absolute_path(const char* path, char* out, uint64_t out_size) {
  if (path == nullptr || path[0] == '\0' || out == nullptr || out_size < 2) return 0;
  // Build "cwd/path" (or "path") in `out`, then resolve components in place.
  uint64_t length = 0;
  if (path[0] != '/') {
    if (getcwd(out, out_size) == nullptr) return 0;
    length = std::strlen(out);
    // Leaves room for both the '/' and a terminator.
    if (length + 1 >= out_size) return 0;
    out[length++] = '/';
  }
  uint64_t path_length = std::strlen(path);
  if (length + path_length + 1 > out_size) return 0;
  std::memcpy(out + length, path, path_length + 1);
  length += path_length;

  // Lexical resolution: `w` writes the result, `r` reads components.
  uint64_t w = 0, r = 0;
  while (r < length) {
    while (r < length && out[r] == '/') ++r;
    uint64_t start = r;
    while (r < length && out[r] != '/') ++r;
    uint64_t part = r - start;
    if (part == 0 || (part == 1 && out[start] == '.')) continue;
    // At the root there is nothing to drop: `w` is already 0 and stays there, so "/../a" becomes
    // "/a".
    if (part == 2 && out[start] == '.' && out[start + 1] == '.') {
      while (w > 0 && out[w - 1] != '/') --w;  // drop the last component
      if (w > 0) --w;                          // and its separator
      continue;
    }
    out[w++] = '/';
    // The text starts with '/', so each kept name has had at least one separator read before it
    // and `w` cannot pass `start`. Source and target may still overlap, hence memmove.
    std::memmove(out + w, out + start, part);
    w += part;
  }
  // Every component was dropped, as in "/a/..", which leaves the root. The out_size check at the
  // top guarantees room for these two bytes.
  if (w == 0) out[w++] = '/';
  out[w] = '\0';
  return w;
}

// A result of out_size or more means nothing was copied. A caller may pass a null `out` to learn
// the length and call again with one byte more. A variable that is set but empty also answers 0.
uint64_t files_environment(const char* name, char* out, uint64_t out_size) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  uint64_t length = std::strlen(value);
  if (out != nullptr && length + 1 <= out_size) {
    std::memcpy(out, value, length + 1);
  }
  return length;
}

uint64_t files_home_folder(char* out, uint64_t out_size) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return 0;
  uint64_t length = std::strlen(home);
  while (length > 1 && home[length - 1] == '/') --length;
  return copy_text(home, length, out, out_size);
}

uint64_t files_pictures_folder(char* out, uint64_t out_size) {
  const char* pictures = std::getenv("XDG_PICTURES_DIR");
  if (pictures != nullptr && pictures[0] != '\0') return join_folder(pictures, std::strlen(pictures), "", out, out_size);
  uint64_t length = files_home_folder(out, out_size);
  if (length == 0) return 0;
  // The suffix is appended in place. If the home path fits but the joined path does not, the
  // result is 0 and `out` still holds the home path.
  return join_folder(out, length, "/Pictures", out, out_size);
}

uint64_t files_local_app_data_folder(char* out, uint64_t out_size) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != '\0') return join_folder(data, std::strlen(data), "", out, out_size);
  uint64_t length = files_home_folder(out, out_size);
  if (length == 0) return 0;
  return join_folder(out, length, "/.local/share", out, out_size);
}

// For "/a/b" the loop stops at i = 2 to make "/a" and at i = 4 to make "/a/b". Starting at 1 keeps
// a leading '/' from producing an empty prefix. Folders made before a failure stay.
bool files_make_directories(const char* path, uint32_t* os_error) {
  *os_error = 0;
  if (path == nullptr || path[0] == '\0') {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  if (take_failure(kFileOperationMakeDirectory, os_error)) return false;
  char partial[4096];
  uint64_t length = std::strlen(path);
  if (length >= sizeof(partial)) {
    *os_error = kErrorFilenameExcedRange;
    return false;
  }
  std::memcpy(partial, path, length + 1);
  // Each prefix ending before a '/' in turn, then the whole path.
  for (uint64_t i = 1; i <= length; ++i) {
    if (i < length && partial[i] != '/') continue;
    // The separator is swapped for a terminator while the prefix is used and then put back. At i
    // == length this is the terminator itself.
    char kept = partial[i];
    partial[i] = '\0';
    struct stat info {};
    if (stat(partial, &info) != 0) {
      // Only a missing name leads to mkdir. EEXIST from mkdir means another thread or process made
      // the name after the stat, and that is accepted.
      if (errno != ENOENT || (mkdir(partial, 0755) != 0 && errno != EEXIST)) return fail(os_error);
    } else if (!S_ISDIR(info.st_mode)) {
      *os_error = kErrorDirectory;
      return false;
    }
    partial[i] = kept;
  }
  return true;
}

bool files_replace(const char* from, const char* to, uint32_t* os_error) {
  *os_error = 0;
  if (take_failure(kFileOperationReplace, os_error)) return false;
  // rename works within one file system; across two it fails, and no copy is tried instead.
  if (rename(from, to) != 0) return fail(os_error);
  return true;
}

bool files_sync(int32_t fd, uint32_t* os_error) {
  *os_error = 0;
  if (take_failure(kFileOperationSync, os_error)) return false;
  if (fsync(fd) != 0) return fail(os_error);
  return true;
}

bool files_sync_folder(const char* path, uint32_t* os_error) {
  *os_error = 0;
  // Shares one armed code with files_sync, so whichever of the two is called first takes it.
  if (take_failure(kFileOperationSync, os_error)) return false;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error);
  bool synced = fsync(fd) == 0;
  // Translated before close, which could replace errno.
  if (!synced) *os_error = status_from_errno(errno);
  close(fd);
  return synced;
}

bool files_hard_link(const char* existing, const char* new_name, uint32_t* os_error) {
  *os_error = 0;
  if (take_failure(kFileOperationHardLink, os_error)) return false;
  if (link(existing, new_name) != 0) return fail(os_error);
  return true;
}

// The source is opened first, so a refused source creates no target. O_EXCL means `to` was created
// by this call, which is why a failure may unlink it. The new file gets mode 0644 less the umask,
// not the mode of the source.
bool files_copy(const char* from, const char* to, uint32_t* os_error) {
  *os_error = 0;
  if (take_failure(kFileOperationCopy, os_error)) return false;
  int32_t in = kNoFile;
  if (!open_regular_file(from, 0, &in, os_error)) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    fail(os_error);
    close(in);
    return false;
  }
  char buffer[65536];
  bool copied = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(os_error);
      break;
    }
    if (n == 0) break;
    // A write may store less than asked: if 40000 of 65536 bytes go out, the next round writes the
    // remaining 25536 from there.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno to translate, so the comma expression stores a fixed
        // code and yields false.
        copied = w < 0 ? fail(os_error) : (*os_error = kErrorWriteFault, false);
        break;
      }
      done += w;
    }
    if (!copied) break;
  }
  close(in);
  // Closing can report a delayed write error, so the copy counts only after it. An earlier failure
  // keeps its own code.
  if (close(out) != 0 && copied) copied = fail(os_error);
  if (!copied) unlink(to);
  return copied;
}

bool files_folder_open(const char* path, FolderEnumeration* enumeration, uint32_t* os_error) {
  *enumeration = FolderEnumeration{nullptr, kNoFile, 0};
  *os_error = 0;
  if (take_failure(kFileOperationFolderOpen, os_error)) return false;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error);
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    fail(os_error);
    close(fd);
    return false;
  }
  enumeration->directory = directory;
  // Borrowed: since fdopendir the stream owns this descriptor, and closedir closes it. It must not
  // be closed separately.
  enumeration->folder_fd = fd;
  return true;
}

const char* files_folder_next(FolderEnumeration* enumeration) {
  DIR* directory = static_cast<DIR*>(enumeration->directory);
  if (directory == nullptr) return nullptr;
  for (;;) {
    dirent* entry = readdir(directory);
    if (entry == nullptr) return nullptr;
    if (entry->d_type == DT_REG) return entry->d_name;
    // Some file systems leave the type unknown, and a link takes the type of
    // what it names: both are asked of the file itself.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info {};
      // With flags 0 fstatat follows links, so a link to a regular file is listed, while a broken
      // link or one to a folder is skipped.
      if (fstatat(enumeration->folder_fd, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode)) return entry->d_name;
    }
  }
}

// Resetting the record makes a second close do nothing and lets files_folder_next answer null
// afterwards.
void files_folder_close(FolderEnumeration* enumeration) {
  if (enumeration->directory != nullptr) closedir(static_cast<DIR*>(enumeration->directory));
  *enumeration = FolderEnumeration{nullptr, kNoFile, 0};
}

}  // namespace media::platform
