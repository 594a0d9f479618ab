#include "programs/player/resume_ledger.h"

#include <cstring>

#include "engine/base/file_identity.h"
#include "engine/platform/files/files.h"

namespace media::program {

namespace {

using player::ResumeEntry;
using player::ResumeTable;

constexpr uint64_t kHeaderBytes = 16;
constexpr uint64_t kEntryBytesV1 = 48;
constexpr char kMagic[4] = {'M', 'R', 'L', '1'};

void put_u32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

uint64_t get_u64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Keeps times while they are not negative and rise strictly, at most 32 and
// at most the stored count; the first one that fails ends the list.
void normalise_bookmarks(ResumeEntry* entry) {
  uint32_t limit = entry->bookmark_count < player::kResumeBookmarks ? entry->bookmark_count : player::kResumeBookmarks;
  uint32_t kept = 0;
  for (; kept < limit; ++kept) {
    int64_t time = entry->bookmarks[kept];
    if (time < 0 || (kept > 0 && time <= entry->bookmarks[kept - 1])) break;
  }
  entry->bookmark_count = kept;
  for (uint32_t i = kept; i < player::kResumeBookmarks; ++i) entry->bookmarks[i] = 0;
}

bool append(char* buffer, uint64_t* length, uint64_t capacity, const char* text) {
  uint64_t add = std::strlen(text);
  if (*length + add + 1 > capacity) return false;
  std::memcpy(buffer + *length, text, add + 1);
  *length += add;
  return true;
}

}  // namespace

void resume_table_init(ResumeTable* table) { std::memset(table, 0, sizeof(*table)); }

void resume_table_reset(ResumeTable* table) { resume_table_init(table); }

int32_t resume_table_count(const ResumeTable* table) {
  int32_t count = 0;
  for (const ResumeEntry& entry : table->entries) count += entry.media_id != 0 ? 1 : 0;
  return count;
}

bool resume_ledger_path(char* buffer, uint64_t capacity) {
  if (buffer == nullptr || capacity < 64) return false;
  buffer[0] = '\0';
  uint64_t length = platform::files_local_app_data_folder(buffer, capacity);
  // "/MediaEngine/resume.bin" and the terminator, with the margin the wide
  // form of this rule keeps.
  if (length == 0 || length + 25 > capacity) {
    buffer[0] = '\0';
    return false;
  }
  uint32_t os_error = 0;
  // A fresh account may have no data folder yet: it is made like the rest.
  bool made = append(buffer, &length, capacity, "/MediaEngine") && platform::files_make_directories(buffer, &os_error);
  if (!made || !append(buffer, &length, capacity, "/resume.bin")) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

bool resume_ledger_parse(ResumeTable* table, const uint8_t* bytes, uint64_t length) {
  resume_table_reset(table);
  if (bytes == nullptr || length < kHeaderBytes || std::memcmp(bytes, kMagic, 4) != 0) return false;
  uint32_t version = get_u32(bytes + 4);
  if (!((version == 2 && length == kLedgerBytesV2) || (version == 1 && length == kLedgerBytesV1))) return false;
  if (core::fnv1a64(bytes + kHeaderBytes, length - kHeaderBytes) != get_u64(bytes + 8)) return false;
  for (uint32_t slot = 0; slot < player::kResumeEntries; ++slot) {
    ResumeEntry* entry = &table->entries[slot];
    if (version == 2) {
      std::memcpy(entry, bytes + kHeaderBytes + slot * sizeof(ResumeEntry), sizeof(ResumeEntry));
    } else {
      std::memcpy(entry, bytes + kHeaderBytes + slot * kEntryBytesV1, kEntryBytesV1);
    }
    if (entry->last_use > table->use_counter) table->use_counter = entry->last_use;
    normalise_bookmarks(entry);
  }
  return true;
}

bool resume_ledger_serialize(const ResumeTable* table, uint8_t* out, uint64_t capacity) {
  if (table == nullptr || out == nullptr || capacity < kLedgerBytesV2) return false;
  std::memcpy(out, kMagic, 4);
  put_u32(out + 4, 2);
  std::memcpy(out + kHeaderBytes, table->entries, sizeof(table->entries));
  put_u64(out + 8, core::fnv1a64(out + kHeaderBytes, sizeof(table->entries)));
  return true;
}

bool resume_ledger_load(const char* path, ResumeTable* table) {
  resume_table_reset(table);
  if (path == nullptr || path[0] == '\0') return false;
  int32_t fd = platform::kNoFile;
  uint32_t os_error = 0;
  if (!platform::files_open_read(path, &fd, &os_error)) return false;
  uint8_t image[kLedgerBytesV2];
  uint64_t size = 0, got = 0;
  bool read = platform::files_size(fd, &size, &os_error) && (size == kLedgerBytesV1 || size == kLedgerBytesV2) &&
              platform::files_read_at(fd, 0, image, size, &got, &os_error) && got == size;
  platform::files_close(fd, &os_error);
  return read && resume_ledger_parse(table, image, size);
}

bool resume_ledger_save(const char* path, const ResumeTable* table) {
  uint8_t image[kLedgerBytesV2];
  if (path == nullptr || table == nullptr || !resume_ledger_serialize(table, image, sizeof(image))) return false;
  return resume_ledger_write(path, image);
}

bool resume_ledger_write(const char* path, const uint8_t* image) {
  if (path == nullptr || image == nullptr) return false;
  uint64_t length = std::strlen(path);
  if (length == 0 || length + 5 > kLedgerPathCapacity) return false;
  char temporary[kLedgerPathCapacity];
  std::memcpy(temporary, path, length);
  std::memcpy(temporary + length, ".new", 5);

  int32_t fd = platform::kNoFile;
  uint32_t os_error = 0;
  if (!platform::files_open_write(temporary, true, &fd, &os_error)) return false;
  uint64_t written = 0;
  // The bytes must be on the disk before the rename makes them the ledger:
  // else a power loss can leave an empty file under the ledger's name.
  bool ok = platform::files_write(fd, image, kLedgerBytesV2, &written, &os_error) && written == kLedgerBytesV2 &&
            platform::files_sync(fd, &os_error);
  ok = platform::files_close(fd, &os_error) && ok;
  ok = ok && platform::files_replace(temporary, path, &os_error);
  if (!ok) {
    platform::files_delete(temporary, &os_error);
    return false;
  }
  // The rename itself lives in the folder's entries.
  char folder[kLedgerPathCapacity];
  std::memcpy(folder, path, length + 1);
  char* slash = std::strrchr(folder, '/');
  if (slash == folder) {
    slash[1] = '\0';
  } else if (slash != nullptr) {
    *slash = '\0';
  } else {
    std::memcpy(folder, ".", 2);
  }
  // The new ledger is in place either way; a folder that cannot be flushed
  // only loses the guarantee against a power cut, so the save stands.
  platform::files_sync_folder(folder, &os_error);
  return true;
}

}  // namespace media::program
