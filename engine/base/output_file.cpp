/*
 * Writes, reads and deletes files through the platform layer, and creates the default snapshot
 * folder. A writer is constructed once, then opened, written and closed; its `ok` flag carries a
 * failed write through to the result of the close, so a caller may check only that. Paths are
 * validated before the platform sees them. The only state shared between threads is the counter of
 * the armed write failure.
 */
#include "engine/base/output_file.h"

#include <atomic>
#include <cstring>

#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"

namespace media::core {

namespace {

constexpr uint64_t kMaxPathUnits = 2048;
constexpr uint64_t kMaxReadPathUnits = 1024;
constexpr uint64_t kWritePiece = 1073741824;  // 1 GiB, also the largest read
constexpr uint64_t kMaxHomeUnits = 1000;

// The converted units are thrown away; only whether the conversion succeeds matters. `max_units`
// must not exceed kMaxPathUnits, the size of the local array.
bool path_converts(const char* path, uint64_t max_units = kMaxPathUnits) {
  if (path == nullptr || path[0] == '\0') return false;
  uint16_t units[kMaxPathUnits];
  return utf8_to_utf16(path, units, max_units);
}

// Makes one folder; "already exists" is success.
bool ensure_folder(const char* path) {
  uint32_t os_error = 0;
  if (platform::files_make_directory(path, &os_error)) return true;
  if (os_error != platform::kErrorAlreadyExists) return false;
  // The existing entry may be a plain file, so it counts as success only if it is a folder.
  platform::FileAttributes attributes{};
  return platform::files_stat(path, &attributes, &os_error) && attributes.is_directory;
}

// Calls of file_write_all left until the armed failure; 0 none. Relaxed: a
// test arms it before the writes it aims at.
std::atomic<uint32_t> g_write_failure{0};

// Counts one call down and is true only for the call that takes the counter from 1 to 0. Armed
// with 2, the first call leaves 1 and passes, the second leaves 0 and fails. The exchange reloads
// `left` when another thread got there first, so no two calls take the same count.
bool take_write_failure() {
  uint32_t left = g_write_failure.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_write_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
  }
  return false;
}

}  // namespace

void file_fail_write(uint32_t nth) { g_write_failure.store(nth, std::memory_order_relaxed); }

// Must run before the first open, which reads `fd` to decide whether an earlier file needs
// closing.
void output_file_construct(OutputFile* file) {
  file->fd = platform::kNoFile;
  file->ok = 0;
}

bool file_open_write(OutputFile* file, const char* path, bool overwrite) {
  if (file->fd != platform::kNoFile) file_close(file);
  if (!path_converts(path)) return false;
  int32_t fd = platform::kNoFile;
  uint32_t os_error = 0;
  if (!platform::files_open_write(path, overwrite, &fd, &os_error)) return false;
  file->fd = fd;
  file->ok = 1;
  return true;
}

bool file_write_all(OutputFile* file, const void* bytes, uint64_t count) {
  if (file->fd == platform::kNoFile || !file->ok) return false;
  // Comes after the check above, so calls on a closed or already failed file do not use up the
  // armed count.
  if (take_write_failure()) {
    file->ok = 0;
    return false;
  }
  const auto* data = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const uint64_t piece = count <= kWritePiece ? count : kWritePiece;
    uint64_t written = 0;
    uint32_t os_error = 0;
    // A write that succeeds with zero bytes makes no progress and would repeat forever, so it
    // counts as a failure.
    if (!platform::files_write(file->fd, data, piece, &written, &os_error) || written == 0) {
      file->ok = 0;
      return false;
    }
    data += written;
    count -= written;
  }
  return true;
}

bool file_close(OutputFile* file) {
  if (file->fd == platform::kNoFile) return false;
  uint32_t os_error = 0;
  const bool closed = platform::files_close(file->fd, &os_error);
  // Read before the reset below clears it. The handle is forgotten even if the close failed, so a
  // second close returns false and does not touch the descriptor again.
  const bool ok = file->ok != 0;
  output_file_construct(file);
  return ok && closed;
}

bool file_read_whole(const char* path, void* destination, uint64_t capacity, uint64_t* size) {
  *size = 0;
  if (destination == nullptr || !path_converts(path, kMaxReadPathUnits)) return false;
  int32_t fd = platform::kNoFile;
  uint32_t os_error = 0;
  if (!platform::files_open_read(path, &fd, &os_error)) return false;
  uint64_t total = 0;
  // An oversized file is refused before any byte is read, leaving the destination untouched.
  if (!platform::files_size(fd, &total, &os_error) || total > capacity) {
    platform::files_close(fd, &os_error);
    return false;
  }
  auto* data = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  while (done < total) {
    // A file of 2.5 GiB is asked for as 1, 1 and 0.5 GiB; after a short read the next request
    // starts at the new `done`.
    const uint64_t piece = total - done <= kWritePiece ? total - done : kWritePiece;
    uint64_t got = 0;
    // A file that shrank under the read ends it early: a zero-byte read is a failure.
    if (!platform::files_read_at(fd, done, data + done, piece, &got, &os_error) || got == 0) {
      platform::files_close(fd, &os_error);
      *size = done;
      return false;
    }
    done += got;
  }
  // The result is ignored because every byte has already been delivered.
  platform::files_close(fd, &os_error);
  *size = total;
  return true;
}

bool file_delete(const char* path) {
  if (!path_converts(path)) return false;
  uint32_t os_error = 0;
  return platform::files_delete(path, &os_error);
}

bool snapshot_default_folder(char* out, uint64_t out_size) {
  if (out == nullptr || out_size < 2) return false;
  char home[4 * kMaxHomeUnits + 8];
  const uint64_t home_length = platform::files_home_folder(home, sizeof(home));
  if (home_length == 0) return false;
  uint16_t units[kMaxHomeUnits + 2];
  // The home folder must fit in 1,000 UTF-16 code units.
  if (!utf8_to_utf16(home, units, kMaxHomeUnits + 1)) return false;

  char folder[4 * kMaxPathUnits];
  // The 16 bytes held back cover what is appended below: 12 for the leaf, one for the final '/'
  // and one for the terminator.
  uint64_t length = platform::files_pictures_folder(folder, sizeof(folder) - 16);
  if (length == 0 || !ensure_folder(folder)) return false;
  static constexpr char kLeaf[] = "/MediaEngine";
  // Copies the leaf's terminator too, since the folder call needs a complete string; the length
  // then leaves it out so that '/' overwrites it.
  std::memcpy(folder + length, kLeaf, sizeof(kLeaf));
  length += sizeof(kLeaf) - 1;
  if (!ensure_folder(folder)) return false;
  folder[length++] = '/';
  folder[length] = '\0';
  // Checked last, so the folder has been created even when the result does not fit `out`.
  if (length + 1 > out_size) return false;
  std::memcpy(out, folder, length + 1);
  return true;
}

}  // namespace media::core
