/*
 * Gathers the playable names of one folder, puts them in natural order and answers lookups by
 * index or by name. A scan resolves the start path, enumerates its folder and passes each name
 * through the UTF-8 add, which converts it and hands it to the UTF-16 add for filtering and
 * storage. Sorting follows, and the start file is looked up last because an index means nothing
 * until the order is final. Entries are offset and length pairs into one shared pool, so a record
 * must be initialised before the first add.
 */
#include "programs/player/folder_playlist.h"

#include <algorithm>
#include <cstring>

#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"

namespace media::program {

namespace {

bool is_digit(uint16_t unit) { return unit >= '0' && unit <= '9'; }

// The length test comes first, so the loop can read three units without a bound check and "mpeg"
// fails at once. Candidates are lower case, so folding the name's side is enough.
bool playable_extension(const uint16_t* ext, uint32_t length) {
  static constexpr char kExtensions[][4] = {"mp4", "m4v", "m4a", "mov", "3gp"};
  if (length != 3) return false;
  for (const char* candidate : kExtensions) {
    bool same = true;
    for (uint32_t i = 0; i < 3 && same; ++i) same = playlist_fold(ext[i]) == static_cast<uint16_t>(candidate[i]);
    if (same) return true;
  }
  return false;
}

// Returns false so that a caller can count and refuse in one statement.
bool reject(FolderPlaylist* playlist) {
  ++playlist->rejected;
  return false;
}

// UTF-8 (zero-terminated) to UTF-16 units, without the terminator; false for
// invalid text or one that does not fit.
bool to_units(const char* name, uint16_t* out, uint32_t capacity, uint32_t* length) {
  if (!core::utf8_to_utf16(name, out, capacity)) return false;
  *length = static_cast<uint32_t>(core::utf16_length(out));
  return true;
}

}  // namespace

// Maps one unit to one unit, U+00C4 to U+00E4 for example, so folding keeps a name's length.
// U+00D7 is the multiplication sign and has no lower case.
uint16_t playlist_fold(uint16_t unit) {
  if ((unit >= 'A' && unit <= 'Z') || (unit >= 0xC0 && unit <= 0xDE && unit != 0xD7)) return unit + 32;
  return unit;
}

// Clears just the counters; old pool units and entries stay but are out of reach while count is 0.
void folder_playlist_init(FolderPlaylist* playlist) {
  playlist->count = 0;
  playlist->rejected = 0;
  playlist->pool_used = 0;
}

bool folder_playlist_add(FolderPlaylist* playlist, NameView name) {
  if (name.units == nullptr || name.length == 0) return reject(playlist);
  // For "a.mp4" the scan stops at 2, leaving three units of extension; ".mp4" stops at 1 and is
  // refused.
  uint32_t dot = name.length;
  while (dot > 0 && name.units[dot - 1] != '.') --dot;
  // `dot` is one past the last '.', 0 when there is none.
  if (dot <= 1 || !playable_extension(name.units + dot, name.length - dot)) return reject(playlist);
  // pool_used never exceeds the pool size, so the subtraction cannot wrap, whereas a sum with a
  // huge length could.
  if (playlist->count >= kPlaylistEntries || kPlaylistPoolUnits - playlist->pool_used < name.length) {
    return reject(playlist);
  }
  // The units are copied, so the caller's buffer may go away after the call, as the stack buffer
  // of the UTF-8 variant does.
  std::memcpy(playlist->pool + playlist->pool_used, name.units, name.length * sizeof(uint16_t));
  playlist->entries[playlist->count] = PlaylistEntry{playlist->pool_used, name.length};
  playlist->pool_used += name.length;
  ++playlist->count;
  return true;
}

bool folder_playlist_add_utf8(FolderPlaylist* playlist, const char* name) {
  uint16_t units[kPlaylistNameUnits];
  uint32_t length = 0;
  // A failed conversion is counted here; later refusals are counted by the add itself, so no name
  // counts twice.
  if (name == nullptr || !to_units(name, units, kPlaylistNameUnits, &length)) return reject(playlist);
  return folder_playlist_add(playlist, NameView{units, length});
}

int natural_compare(NameView a, NameView b) {
  uint32_t i = 0, j = 0;
  while (i < a.length && j < b.length) {
    if (is_digit(a.units[i]) && is_digit(b.units[j])) {
      while (i < a.length && a.units[i] == '0') ++i;
      while (j < b.length && b.units[j] == '0') ++j;
      uint32_t run_a = 0, run_b = 0;
      while (i + run_a < a.length && is_digit(a.units[i + run_a])) ++run_a;
      while (j + run_b < b.length && is_digit(b.units[j + run_b])) ++run_b;
      // With leading zeros gone, the longer run is the larger number: "ep2" sorts before "ep10"
      // because 1 digit is less than 2. No value is computed, so long runs cannot overflow.
      if (run_a != run_b) return run_a < run_b ? -1 : 1;
      for (uint32_t k = 0; k < run_a; ++k) {
        if (a.units[i + k] != b.units[j + k]) return a.units[i + k] < b.units[j + k] ? -1 : 1;
      }
      i += run_a;
      j += run_b;
      continue;
    }
    uint16_t fa = playlist_fold(a.units[i]), fb = playlist_fold(b.units[j]);
    if (fa != fb) return fa < fb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.length) return 1;
  if (j < b.length) return -1;
  // Names equal so far may still differ in case or zeros. Raw units settle it, "ep01" before
  // "ep1", so 0 means identical names and the sorted order does not depend on enumeration order.
  uint32_t shorter = a.length < b.length ? a.length : b.length;
  for (uint32_t k = 0; k < shorter; ++k) {
    if (a.units[k] != b.units[k]) return a.units[k] < b.units[k] ? -1 : 1;
  }
  if (a.length == b.length) return 0;
  return a.length < b.length ? -1 : 1;
}

// The view points into the pool and stays valid until the pool is refilled. A -1 cast to unsigned
// fails the range test too.
NameView folder_playlist_entry(const FolderPlaylist* playlist, uint32_t index) {
  if (index >= playlist->count) return NameView{nullptr, 0};
  const PlaylistEntry& entry = playlist->entries[index];
  return NameView{playlist->pool + entry.offset, entry.length};
}

void folder_playlist_sort(FolderPlaylist* playlist) {
  // Only the offset and length pairs move; the pool stays put, but indexes taken earlier no longer
  // fit.
  std::sort(playlist->entries, playlist->entries + playlist->count,
            [playlist](const PlaylistEntry& x, const PlaylistEntry& y) {
              return natural_compare(NameView{playlist->pool + x.offset, x.length},
                                     NameView{playlist->pool + y.offset, y.length}) < 0;
            });
}

int32_t folder_playlist_find(const FolderPlaylist* playlist, NameView name) {
  if (name.units == nullptr) return -1;
  // Pass 0 tries the exact spelling over the whole list before pass 1 folds, so "a.mp4" cannot be
  // answered with an earlier "A.mp4".
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t index = 0; index < playlist->count; ++index) {
      NameView entry = folder_playlist_entry(playlist, index);
      if (entry.length != name.length) continue;
      bool same = true;
      for (uint32_t k = 0; k < name.length && same; ++k) {
        same = pass == 0 ? entry.units[k] == name.units[k]
                         : playlist_fold(entry.units[k]) == playlist_fold(name.units[k]);
      }
      if (same) return static_cast<int32_t>(index);
    }
  }
  return -1;
}

bool folder_playlist_entry_utf8(const FolderPlaylist* playlist, uint32_t index, char* out, uint64_t capacity) {
  NameView name = folder_playlist_entry(playlist, index);
  if (name.units == nullptr || out == nullptr) return false;
  uint64_t used = 0;
  for (uint32_t k = 0; k < name.length; ++k) {
    uint32_t code_point = name.units[k];
    // The pool holds only what a strict UTF-8 decode gave: pairs are whole.
    if (code_point >= 0xD800 && code_point <= 0xDBFF && k + 1 < name.length) {
      // Joins a pair and steps over its low half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (name.units[++k] - 0xDC00);
    }
    uint8_t bytes[4];
    uint32_t n = core::utf8_write_code_point(code_point, bytes);
    // The extra 1 keeps room for the terminator. On false, out may hold an unterminated beginning
    // of the name.
    if (used + n + 1 > capacity) return false;
    std::memcpy(out + used, bytes, n);
    used += n;
  }
  out[used] = '\0';
  return true;
}

bool folder_playlist_scan(const char* start_path, FolderPlaylist* playlist, char* folder, uint64_t folder_capacity,
                          int32_t* start_index) {
  // Reset before any check, so every early return leaves an empty list.
  folder_playlist_init(playlist);
  *start_index = -1;
  if (start_path == nullptr || folder == nullptr) return false;
  // The expansion drops a trailing '/', which would turn a folder into the
  // start "file" of its parent.
  uint64_t given = std::strlen(start_path);
  if (given == 0 || start_path[given - 1] == '/') return false;
  uint64_t length = platform::files_absolute_path(start_path, folder, folder_capacity);
  if (length == 0) return false;
  const char* slash = std::strrchr(folder, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  uint16_t start_name[kPlaylistNameUnits];
  uint32_t start_length = 0;
  // Must precede the cut below, which overwrites the name's first byte. Invalid text does not fail
  // the scan; it just leaves the start index at -1.
  bool start_valid = to_units(slash + 1, start_name, kPlaylistNameUnits, &start_length);
  uint64_t folder_length = static_cast<uint64_t>(slash - folder) + 1;
  if (std::strlen(slash + 1) + 1 > kPlaylistNameUnits || folder_length + 2 > folder_capacity) return false;
  // Cuts just past the slash: "/m/a.mp4" has folder_length 3 and becomes "/m/".
  folder[folder_length] = '\0';

  platform::FolderEnumeration enumeration{};
  uint32_t os_error = 0;
  if (!platform::files_folder_open(folder, &enumeration, &os_error)) return false;
  for (const char* name = platform::files_folder_next(&enumeration); name != nullptr;
       name = platform::files_folder_next(&enumeration)) {
    // The result is ignored because a refused name is already counted and must not end the scan.
    folder_playlist_add_utf8(playlist, name);
  }
  platform::files_folder_close(&enumeration);
  folder_playlist_sort(playlist);
  if (start_valid) *start_index = folder_playlist_find(playlist, NameView{start_name, start_length});
  return true;
}

}  // namespace media::program
