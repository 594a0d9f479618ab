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

// Creates `path` and every missing folder above it; existing folders are
// fine. false with the first failing step's code.
bool files_make_directories(const char* path, uint32_t* os_error);

// Moves `from` onto `to`, replacing an existing `to` in one step: a reader
// sees the old file or the new one, never neither.
bool files_replace(const char* from, const char* to, uint32_t* os_error);

// Waits until the file's bytes are on the disk (fsync).
bool files_sync(int32_t fd, uint32_t* os_error);
// Waits until the folder's entries are on the disk: after a rename, until
// that is done a power loss may bring back the old name or none.
bool files_sync_folder(const char* path, uint32_t* os_error);

// A second name for an existing file; both must be on one file system.
bool files_hard_link(const char* existing, const char* new_name, uint32_t* os_error);
// Copies the bytes of `from` into a new file `to` (which must not exist); a
// failed copy leaves no `to` behind.
bool files_copy(const char* from, const char* to, uint32_t* os_error);

// Enumerates the regular files of one folder (links are followed; folders,
// devices and the rest are passed over). The names are borrowed until the
// next call on the same enumeration.
struct FolderEnumeration {
  void* directory;     // the open DIR, null when closed
  int32_t folder_fd;   // its descriptor, for the type queries
  uint32_t reserved;
};
bool files_folder_open(const char* path, FolderEnumeration* enumeration, uint32_t* os_error);
// The next file's name (zero-terminated, as the file system spells it), or
// null at the end or on a read error.
const char* files_folder_next(FolderEnumeration* enumeration);
void files_folder_close(FolderEnumeration* enumeration);

// Test hook: the next call of `operation` (any thread) fails with
// `os_error` and touches nothing. kFileOperationShortWrite makes the next
// write store only half of its bytes and report that as written.
enum FileOperation : uint32_t {
  kFileOperationOpenWrite = 0,
  kFileOperationWrite = 1,
  kFileOperationShortWrite = 2,
  kFileOperationReplace = 3,
  kFileOperationSync = 4,
  kFileOperationHardLink = 5,
  kFileOperationCopy = 6,
  kFileOperationFolderOpen = 7,
  kFileOperationMakeDirectory = 8,
  kFileOperationCount = 9,
};
void files_fail_next(FileOperation operation, uint32_t os_error);

}  // namespace media::platform
