// The resume table: where each local file was left (position, tracks,
// bookmarks), 64 entries kept by the caller and keyed by the local-file
// identity. The player program carries it between runs in its ledger file,
// whose version 2 entries are these records byte for byte, so the layout is
// pinned here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::player {

inline constexpr uint32_t kResumeEntries = 64;
inline constexpr uint32_t kResumeBookmarks = 32;
inline constexpr uint32_t kResumeSubtitlesOff = 0xFFFFFFFFu;

struct ResumeEntry {
  uint64_t media_id;        // local-file identity; 0 = free slot
  uint64_t file_size;       // bytes; must match as well
  int64_t position;         // 100 ns
  int64_t duration;         // 100 ns; 0 or less when unknown
  uint32_t audio_track_id;
  uint32_t subtitle_track_id;  // kResumeSubtitlesOff = subtitles off
  uint32_t last_use;           // stamp from the table's use counter
  uint32_t bookmark_count;     // 0 to 32
  int64_t bookmarks[kResumeBookmarks];  // 100 ns, strictly ascending; unused 0
};
static_assert(sizeof(ResumeEntry) == 304);
static_assert(offsetof(ResumeEntry, file_size) == 8);
static_assert(offsetof(ResumeEntry, position) == 16);
static_assert(offsetof(ResumeEntry, duration) == 24);
static_assert(offsetof(ResumeEntry, audio_track_id) == 32);
static_assert(offsetof(ResumeEntry, subtitle_track_id) == 36);
static_assert(offsetof(ResumeEntry, last_use) == 40);
static_assert(offsetof(ResumeEntry, bookmark_count) == 44);
static_assert(offsetof(ResumeEntry, bookmarks) == 48);

// The use counter always equals the largest stamp handed out so far. All
// zero bytes is the default table: every slot free, counter 0.
struct ResumeTable {
  ResumeEntry entries[kResumeEntries];
  uint32_t use_counter;
};
static_assert(offsetof(ResumeTable, use_counter) == 19456);

}  // namespace media::player
