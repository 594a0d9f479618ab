/*
 * Turns a local path into a stable 64-bit key plus the file's size. The path is made absolute,
 * converted to UTF-16 and looked up on disk, and only when all three succeed is the hash computed,
 * so an early return leaves both outputs at zero.
 */
#include "engine/base/file_identity.h"

#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"

namespace media::core {

namespace {

constexpr uint64_t kMaxFullPathUnits = 4096;

// Only `text` is folded to lower case, so `prefix` must be given in lower case. A text shorter
// than the prefix fails at its zero byte, before anything past its end is read.
bool starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != *prefix) return false;
  }
  return true;
}

}  // namespace

uint64_t fnv1a64(const void* bytes, uint64_t count, uint64_t hash) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    hash ^= data[i];
    hash *= kFnv64Prime;
  }
  return hash;
}

bool media_file_identity(const char* path, uint64_t* media_id, uint64_t* file_size) {
  *media_id = 0;
  *file_size = 0;
  if (path == nullptr) return false;
  if (starts_with_ignoring_case(path, "http://") || starts_with_ignoring_case(path, "https://")) return false;

  char full[4 * kMaxFullPathUnits];
  if (platform::files_absolute_path(path, full, sizeof(full)) == 0) return false;
  uint16_t units[kMaxFullPathUnits];
  if (!utf8_to_utf16(full, units, kMaxFullPathUnits)) return false;

  platform::FileAttributes attributes{};
  uint32_t os_error = 0;
  if (!platform::files_stat(full, &attributes, &os_error) || attributes.is_directory) return false;

  uint64_t hash = kFnv64OffsetBasis;
  for (uint64_t i = 0; units[i] != 0; ++i) {
    const uint16_t unit = units[i] == '/' ? uint16_t{'\\'} : units[i];
    // 'A' (0x41) is fed as 41 00 00 00. The zero bytes still pass through the multiplication, so
    // leaving them out would change the identities.
    const uint8_t fed[4] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8), 0, 0};
    hash = fnv1a64(fed, 4, hash);
  }
  *media_id = hash == 0 ? 1 : hash;
  *file_size = attributes.size;
  return true;
}

}  // namespace media::core
