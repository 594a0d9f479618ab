#include "engine/platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/platform/status.h"

namespace media::platform {

namespace {

bool fail(uint32_t* os_error) {
  *os_error = status_from_errno(errno);
  return false;
}

uint64_t copy_text(const char* text, uint64_t length, char* out, uint64_t out_size) {
  if (out == nullptr || length + 1 > out_size) return 0;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length;
}

uint64_t join_folder(const char* base, uint64_t base_length, const char* leaf, char* out, uint64_t out_size) {
  uint64_t leaf_length = std::strlen(leaf);
  while (base_length > 1 && base[base_length - 1] == '/') --base_length;
  if (out == nullptr || base_length + leaf_length + 1 > out_size) return 0;
  std::memmove(out, base, base_length);
  std::memcpy(out + base_length, leaf, leaf_length);
  out[base_length + leaf_length] = '\0';
  return base_length + leaf_length;
}

}  // namespace

bool files_open_write(const char* path, bool overwrite, int32_t* fd, uint32_t* os_error) {
  *fd = kNoFile;
  *os_error = 0;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int result = open(path, flags, 0644);
  if (result < 0) return fail(os_error);
  posix_fadvise(result, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd = result;
  return true;
}

namespace {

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
  return open_regular_file(path, O_DIRECT, fd, os_error);
}

std::FILE* files_open_stream_read(const char* path, uint32_t* os_error) {
  int32_t fd = kNoFile;
  if (!open_regular_file(path, 0, &fd, os_error)) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    *os_error = status_from_errno(errno);
    close(fd);
  }
  return stream;
}

bool files_write(int32_t fd, const void* data, uint64_t count, uint64_t* written, uint32_t* os_error) {
  *written = 0;
  *os_error = 0;
  for (;;) {
    ssize_t n = write(fd, data, count);
    if (n >= 0) {
      *written = static_cast<uint64_t>(n);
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
  if (stat(path, &info) != 0) return fail(os_error);
  attributes->size = static_cast<uint64_t>(info.st_size);
  attributes->is_directory = S_ISDIR(info.st_mode) ? 1 : 0;
  return true;
}

bool files_make_directory(const char* path, uint32_t* os_error) {
  *os_error = 0;
  if (mkdir(path, 0755) != 0) {
    if (errno == EEXIST) {
      *os_error = kErrorAlreadyExists;
      return false;
    }
    return fail(os_error);
  }
  return true;
}

uint64_t files_absolute_path(const char* path, char* out, uint64_t out_size) {
  if (path == nullptr || path[0] == '\0' || out == nullptr || out_size < 2) return 0;
  // Build "cwd/path" (or "path") in `out`, then resolve components in place.
  uint64_t length = 0;
  if (path[0] != '/') {
    if (getcwd(out, out_size) == nullptr) return 0;
    length = std::strlen(out);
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
    if (part == 2 && out[start] == '.' && out[start + 1] == '.') {
      while (w > 0 && out[w - 1] != '/') --w;  // drop the last component
      if (w > 0) --w;                          // and its separator
      continue;
    }
    out[w++] = '/';
    std::memmove(out + w, out + start, part);
    w += part;
  }
  if (w == 0) out[w++] = '/';
  out[w] = '\0';
  return w;
}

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
  return join_folder(out, length, "/Pictures", out, out_size);
}

uint64_t files_local_app_data_folder(char* out, uint64_t out_size) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != '\0') return join_folder(data, std::strlen(data), "", out, out_size);
  uint64_t length = files_home_folder(out, out_size);
  if (length == 0) return 0;
  return join_folder(out, length, "/.local/share", out, out_size);
}

}  // namespace media::platform
