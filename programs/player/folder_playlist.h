// The folder playlist: the playable files of the start file's folder in
// natural order (digit runs by value, letters without regard to case), made
// once when a folder session starts and never changed during it. Names are
// kept as UTF-16 in a fixed pool; nothing is allocated. Main thread only.
#pragma once
#include <cstdint>

namespace media::program {

inline constexpr uint32_t kPlaylistPoolUnits = 0x20000;
inline constexpr uint32_t kPlaylistEntries = 2048;
inline constexpr uint32_t kPlaylistNameUnits = 4096;  // with the terminator

struct PlaylistEntry {
  uint32_t offset;  // in the pool, in units
  uint32_t length;  // in units
};

struct FolderPlaylist {
  uint16_t pool[kPlaylistPoolUnits];  // names back to back, no terminators
  PlaylistEntry entries[kPlaylistEntries];
  uint32_t count;
  uint32_t rejected;   // names offered and left out
  uint32_t pool_used;  // units
};

// A name: UTF-16 units, not terminated; borrowed from its owner.
struct NameView {
  const uint16_t* units;
  uint32_t length;
};

void folder_playlist_init(FolderPlaylist* playlist);

// Lists the playable files of `start_path`'s folder. On success `folder`
// holds the folder's absolute path with a trailing '/', the playlist its
// playable names in natural order and *start_index the start file's entry
// (-1 when it is not among them). false, with an empty playlist and -1, when
// the path has no file-name part, does not fit `folder_capacity` bytes, or the
// folder cannot be enumerated. Names that are not valid UTF-8 are counted as
// rejected.
bool folder_playlist_scan(const char* start_path, FolderPlaylist* playlist, char* folder, uint64_t folder_capacity,
                          int32_t* start_index);

// Adds one name; false (and counted as rejected) when it is empty, has no
// extension, begins with its only '.', its extension is not mp4, m4v, m4a,
// mov or 3gp (any case), 2048 names are listed or the pool has no room.
bool folder_playlist_add(FolderPlaylist* playlist, NameView name);
// The same for a UTF-8 name as the file system spells it.
bool folder_playlist_add_utf8(FolderPlaylist* playlist, const char* name);

void folder_playlist_sort(FolderPlaylist* playlist);

// The entry spelled exactly as `name`; when none is, the first whose units
// equal the name's after folding both (Linux names may differ only by case,
// and the exact one must win); -1 when neither.
int32_t folder_playlist_find(const FolderPlaylist* playlist, NameView name);

// Entry `index`, or {null, 0} when the index is not below the count.
NameView folder_playlist_entry(const FolderPlaylist* playlist, uint32_t index);
// Entry `index` as zero-terminated UTF-8; false when there is no such entry
// or it does not fit.
bool folder_playlist_entry_utf8(const FolderPlaylist* playlist, uint32_t index, char* out, uint64_t capacity);

// -1, 0 or 1. Digit runs compare by value (leading zeros skipped), other
// units after the playlist's case fold; names equal that way are ordered by
// their raw units, the shorter of a prefix pair first.
int natural_compare(NameView a, NameView b);

// The playlist's case fold: 'A'..'Z' and U+00C0..U+00DE (but U+00D7) lowered.
uint16_t playlist_fold(uint16_t unit);

}  // namespace media::program
