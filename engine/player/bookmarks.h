// Bookmarks and the resume table: the sorted list of at most 32 marked
// moments of the media with its operations, the dock's timeline ticks, the
// banner that greets a resumed file or a file of a folder, and the rules by
// which the caller's ResumeTable is searched, filled and turned into a
// resume position.
//
// Threads: the list and the session's resume copies belong to the action
// thread (the presentation thread; the open before it starts). The
// ResumeTable belongs to the caller, who must not touch it while the open
// reads it or the end of a run stores into it.
#pragma once
#include <cstdint>

#include "engine/player/resume_table.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kBookmarkCapacity = 32;
inline constexpr int64_t kBookmarkMergeDistance = 5'000'000;  // 0.5 s: closer adds count as the same mark
inline constexpr int64_t kBookmarkNextLead = 2'500'000;       // 0.25 s
inline constexpr int64_t kBookmarkPreviousLag = 10'000'000;   // 1 s

// Positions (100 ns), strictly increasing; slots from `count` on mean nothing.
struct BookmarkList {
  int64_t positions[kBookmarkCapacity];
  uint32_t count;
};

// Empty list, every slot 0.
void bookmark_list_init(BookmarkList* list);

// The index of the bookmark at `position`: an existing one within 0.5 s
// (the position merges into it), else the new one's, inserted in order.
// -1 for a negative position or a full list.
int32_t bookmark_list_insert(BookmarkList* list, int64_t position);
// The first bookmark later than position + 0.25 s, or -1.
int32_t bookmark_list_next(const BookmarkList* list, int64_t position);
// The last bookmark earlier than position - 1 s, or -1.
int32_t bookmark_list_previous(const BookmarkList* list, int64_t position);
// Rebuilds the list from `values` in order: at most 32 of the first `count`,
// stopping at the first negative value or one not above the last taken.
void bookmark_list_load(BookmarkList* list, uint32_t count, const int64_t* values);
// The count and all 32 slots (0 from the count on).
void bookmark_list_export(const BookmarkList* list, uint32_t* count, int64_t values[kBookmarkCapacity]);

// The dock's tick of a time: 1 + floor(clamp(t, 0, d) / d x 65534 + 0.5),
// 1 to 65535; 0 (no tick) when the duration is not known.
uint16_t timeline_fraction16(int64_t time, int64_t duration);
// Tick i of the 32 for the list: two to a 32-bit word, the lower-numbered
// one in the low half; 0 past the count.
void bookmark_ticks(const BookmarkList* list, int64_t duration, uint32_t words[kBookmarkCapacity / 2]);

// ---- player operations (answers as CommandResult, notices shown) ----------

// Marks the player position: "Bookmarked 3 · 0:42.0", or "Already bookmark
// 2 · 0:10.4" when it merged into a mark within 0.5 s (both Ok).
// Unavailable ("Bookmarks · this media cannot seek"), OutOfRange
// ("Bookmarks · 32 is the most").
voice::CommandResult bookmark_add(PlayerSession* session);
// Goes to bookmark `number` (1-based; 0 means the next one): NoContext ("No
// bookmarks yet · B adds one"), OutOfRange ("No such bookmark"), Rejected
// when the seek is refused.
voice::CommandResult bookmark_goto(PlayerSession* session, uint32_t number);
// Goes to the first bookmark after the player position: NotFound ("No
// bookmark after this"), NoContext ("No bookmarks yet · B adds one").
voice::CommandResult bookmark_next(PlayerSession* session);
// "Bookmark 2 of 5 · 1:23.4" (the count only after exactly "Bookmark " with
// two or more marks), "Bookmarked 3 · 0:42.0"; 1.5 s, icon 0.
void bookmark_show_status(PlayerSession* session, const char* prefix, uint32_t number, int64_t time);
// The ticks of the session's bookmarks for the dock's timeline (after an
// add, and by the run loop at its start when bookmarks exist).
void bookmark_marks_update(PlayerSession* session);
// Keeps a copy of the picture on screen for the comparison (ComparePinned):
// "Frame pinned · 0:42.0 · V compares" (icon 4, 2 s), Ok; Unavailable ("Pin
// · no picture to pin") without a picture or when the presenter cannot keep
// a copy.
voice::CommandResult frame_pin(PlayerSession* session);

// ---- resume table -----------------------------------------------------------

// The entry of `media_id` when its file size matches; null otherwise, and
// the search stops at the first entry of that id. Null for id 0.
const ResumeEntry* resume_find(const ResumeTable* table, uint64_t media_id, uint64_t file_size);
// Stores `entry` (its stamp and bookmarks normalised in place): into the
// entry of the same id, else the first free one, else the least recently
// used; the stamps are renumbered 1..n first when the counter is exhausted.
// An entry with id 0 stores nothing.
void resume_store(ResumeTable* table, ResumeEntry* entry);
// Where to resume: 0 ("from the start") at or below 15 s and within the
// last 60 s of a known duration; the position otherwise.
int64_t resume_position(const ResumeEntry* entry);

// The open's look-up: clears the session's resume copy and flags; with a
// resume table and a local file of known identity, copies the entry found
// and loads its bookmarks into the session's list. True when one was found.
bool player_resume_lookup(PlayerSession* session, const char* path);
// Where the run's start should seek to resume: 0 when no entry was found,
// no table is configured or the media cannot seek.
int64_t player_resume_target(const PlayerSession* session);
// The end of a run: with the configured resume table and a media identity,
// the entry of position (the player position, so audio-only media resumes
// as well), duration, tracks and bookmarks is stored and its copy kept
// (`resume_stored`). True when an entry was stored.
bool player_resume_store(PlayerSession* session);
// The banner at the start of a run: "3 of 5 · Holiday · from 1:23" for a
// file of a folder, "Resuming at 1:23 · Home: from the start" for a single
// resumed file; nothing otherwise. `resumed_at` is the resume target (0: not
// resumed). Icon 0, 3 s.
void player_show_resume_banner(PlayerSession* session, int64_t resumed_at);

// "0:07", "12:34", "1:02:03"; "0:00" below 1.
void append_clock_text(char* text, uint32_t capacity, int64_t time);

}  // namespace media::player
