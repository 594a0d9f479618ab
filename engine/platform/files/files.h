// Files by UTF-8 path with 64-bit offsets, and the user folders the engine
// writes into. Codes reported here are Win32-valued (status.h).
#pragma once
#include <cstdint>
#include <cstdio>

namespace media::platform {

inline constexpr int32_t kNoFile = -1;

// Opens for writing only. With `overwrite` false the file must not exist yet
// (kErrorFileExists); with true an existing file is truncated. Sequential.
bool files_open_write(const char* path, bool overwrite, int32_t* fd, uint32_t* os_error);
// Opens an existing regular file for reading. The open never blocks: a named
// pipe (whose open would wait for a writer), a device or a socket is refused
// with kErrorNotSupported, a folder with kErrorAccessDenied.
bool files_open_read(const char* path, int32_t* fd, uint32_t* os_error);
// The same, with every read around the page cache: offsets, lengths and
// buffer addresses must then keep the file system's alignment.
bool files_open_read_uncached(const char* path, int32_t* fd, uint32_t* os_error);
// The same as a C stream for binary reading; null with *os_error.
std::FILE* files_open_stream_read(const char* path, uint32_t* os_error);
// One write call: *written may be short; 0 with true never happens.
bool files_write(int32_t fd, const void* data, uint64_t count, uint64_t* written, uint32_t* os_error);
// Reads up to `count` bytes at `offset`; *read_bytes 0 at end of file.
bool files_read_at(int32_t fd, uint64_t offset, void* data, uint64_t count, uint64_t* read_bytes,
                   uint32_t* os_error);
bool files_size(int32_t fd, uint64_t* size, uint32_t* os_error);
bool files_close(int32_t fd, uint32_t* os_error);
bool files_delete(const char* path, uint32_t* os_error);

struct FileAttributes {
  uint64_t size;
  uint8_t is_directory;
};
bool files_stat(const char* path, FileAttributes* attributes, uint32_t* os_error);

// Creates one folder; an existing one fails with kErrorAlreadyExists.
bool files_make_directory(const char* path, uint32_t* os_error);

// The absolute, normalised form of `path` without touching the disk: relative
// paths are taken from the working folder, "." and ".." and repeated '/' are
// resolved lexically, no link is followed. Returns the length written (without
// the terminator), or 0 when `path` is empty or the result does not fit.
uint64_t files_absolute_path(const char* path, char* out, uint64_t out_size);

// A variable of the process environment; 0 when unset, else its length. The
// value is copied only when it fits with its terminator.
uint64_t files_environment(const char* name, char* out, uint64_t out_size);

// The user's folders: home ($HOME), pictures ($XDG_PICTURES_DIR when set,
// else home + "/Pictures") and local application data ($XDG_DATA_HOME, else
// home + "/.local/share"). Each returns its length without a trailing '/', or
// 0 when unknown or too long for `out`.
uint64_t files_home_folder(char* out, uint64_t out_size);
uint64_t files_pictures_folder(char* out, uint64_t out_size);
uint64_t files_local_app_data_folder(char* out, uint64_t out_size);

}  // namespace media::platform
