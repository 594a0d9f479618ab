// Chapters and scene marks. Chapters come from the container's chapter list,
// from a chapter text track, or, when the media has none, are spread over it
// as untitled sections at its most telling places. Scene marks come from the
// video's sync samples (structure: an early keyframe or a jump in keyframe
// size), from the subtitles (dialogue: a line after a pause) and, while
// playing, from the picture analysis (live cuts, scene_cut.h). The index is
// built once at open; the chapter and scene steps move the player between
// its entries and put their ticks on the control dock's timeline.
//
// Threads: the build runs on the opening thread before the worker starts;
// steps and live marks run on the action thread, which in the player is the
// presentation thread. The pure index functions touch only their records.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kChapterCapacity = 256;
inline constexpr uint32_t kSceneMarkCapacity = 1024;
inline constexpr uint32_t kChapterTitleBytes = 56;  // 55 bytes and the NUL
inline constexpr uint32_t kChapterJournalRecords = 16;
inline constexpr uint32_t kChapterStatusBytes = 384;
inline constexpr uint32_t kSceneCandidateCapacity = 1024;
inline constexpr uint32_t kSyncSampleLimit = 65536;  // examined at most (every step-th one)
inline constexpr int64_t kMarkNearness = 10000000;       // 1 s: two marks closer are one
inline constexpr int64_t kChapterStepSlack = 2500000;    // 0.25 s
inline constexpr int64_t kChapterRestartSpan = 30000000; // 3 s: previous restarts the current chapter

enum SceneKind : uint8_t {
  kSceneStructure = 0,
  kSceneDialogue = 1,
  kSceneLive = 2,
};

enum ChapterSource : uint8_t {
  kChapterSourceNone = 0,
  kChapterSourceList = 1,      // the container's chapter list
  kChapterSourceTrack = 2,     // the chapter text track
  kChapterSourceSections = 3,  // synthesized
};

struct Chapter {
  int64_t time;                    // 100 ns
  char title[kChapterTitleBytes];  // UTF-8, NUL-terminated, at most 55 bytes
};

struct SceneMark {
  int64_t time;  // 100 ns
  uint8_t kind;  // SceneKind
};

// Sorted by time; no two chapters at one time; marks at least 1 s apart.
struct ChapterIndex {
  Chapter chapters[kChapterCapacity];
  SceneMark marks[kSceneMarkCapacity];
  uint32_t chapter_count;
  uint32_t mark_count;
  uint32_t live_mark_count;  // marks of kind 2 added or upgraded
  int64_t duration;          // 0 when not known: then no end limit applies
  uint8_t source;            // ChapterSource
};

// Written by the build.
struct SceneStatistics {
  uint32_t structure_cuts;
  uint32_t dialogue_marks;
  uint32_t sections;
  int64_t median_interval;  // median keyframe interval, 100 ns; 0 unknown
  int64_t section_spacing;  // 100 ns; 0 without sections
  int64_t build_time;       // engine time the build took
};

// One step of the chapter or scene keys, as the journal keeps it.
struct ChapterStepRecord {
  uint8_t kind;       // 1 chapters or sections, 0 scenes
  int32_t direction;  // +1 or -1
  uint32_t result;    // voice::CommandResult
  int64_t position;
  int64_t target;     // the found entry's time; 0 when none
  uint32_t index;     // the found entry's index; 0 when none
  uint32_t seek_generation;  // after the step
  char status[kChapterStatusBytes];
};

// The first 16 steps; `count` keeps growing.
struct ChapterJournal {
  ChapterStepRecord records[kChapterJournalRecords];
  uint32_t count;
};

// The scene build's inputs. Borrowed for the call.
struct SyncSampleEntry {
  int64_t time;     // 100 ns
  uint32_t size;    // bytes; 0 unknown
  uint32_t sample;  // the reader's sample index
};

struct CueSpan {
  int64_t start;
  int64_t end;
};

struct SceneMarkInput {
  const SyncSampleEntry* sync_samples;  // in time order
  uint32_t sync_count;
  const CueSpan* cues;                  // in start order
  uint32_t cue_count;
  int64_t duration;                     // 100 ns; <= 0 unknown
};

// Every time, title, kind, count, the duration and the source 0.
void chapter_index_construct(ChapterIndex* index);
void scene_statistics_construct(SceneStatistics* statistics);
void chapter_journal_construct(ChapterJournal* journal);

// Adds a chapter at `time` with the title cleaned: characters below U+0020
// and U+007F dropped, whole characters kept while the title stays below 56
// bytes, and an empty title for text that is not strict UTF-8. false when
// 256 chapters exist, `time` is negative or not before a known duration, or
// a chapter already has that time.
bool chapter_add(ChapterIndex* index, int64_t time, core::TextView title);

// Adds a scene mark. A mark within 1 s of `time` answers false; a live mark
// (kind 2) upgrades such a mark of another kind to {time, 2} first. false too
// for a negative time, one not before a known duration, or 1024 marks.
bool mark_add(ChapterIndex* index, int64_t time, uint8_t kind);

// The first entry later than position + 0.25 s.
bool chapter_next(const ChapterIndex* index, int64_t position, uint32_t* out);
bool mark_next(const ChapterIndex* index, int64_t position, uint32_t* out);
// The start of the current entry when it began more than 3 s ago, else the
// one before it (the first one once more than 0.25 s in).
bool chapter_previous(const ChapterIndex* index, int64_t position, uint32_t* out);
bool mark_previous(const ChapterIndex* index, int64_t position, uint32_t* out);

// Structure cuts and dialogue marks from the sync samples and cues, then,
// when the index has no chapters and the duration is known, sections at
// spacing clamp(duration / 6, 60 s, 600 s) preferring places that are both
// kinds of mark, then dialogue, then structure, then any sync sample.
void scene_marks_build(SceneStatistics* statistics, const SceneMarkInput& input, ChapterIndex* index);

// The entry's status text as the steps show it ("Chapter 3 · Title · 05:30",
// "Section 2 · 10:00", "Scene 4 · 01:02:03") into `out` (384 bytes);
// returns its length.
uint32_t chapter_step_text(const ChapterIndex* index, bool chapters, uint32_t i, char* out, uint32_t capacity);

// ---- the session's side ------------------------------------------------------

// Empties the session's index (duration 0, source none). Opening thread or
// action thread.
void player_reset_chapters(PlayerSession* session);

// The open's build with the chapters module on: the container's chapters,
// else those of the chapter text track (local files), then the scene marks
// from the video's sync samples and the cues, the statistics, and the dock's
// ticks. Lists come from the chapters module arena; without it no scene
// marks are built. Opening thread, after the header and the cues are read.
void player_build_timeline_marks(PlayerSession* session, const char* path);

// Chapters from the chapter text track's samples, read from the file at
// `path` by positioned reads (a failed or short read skips the sample).
void player_load_track_chapters(PlayerSession* session, const char* path);

// The chapter (`chapters` true) or scene step in `direction` (< 1 back):
// Ok after an accepted seek with its toast, Rejected when the seek is
// refused, NotFound with "No previous chapter" and the like. Journals it.
voice::CommandResult chapter_step(PlayerSession* session, bool chapters, int32_t direction);

// The dock's chapter and scene ticks (at most 32) from the index; an empty
// list without a known duration. Redraws the view.
void timeline_marks_update(PlayerSession* session);

// The presentation step's part: every scene cut the view published since
// the last call becomes a live mark; the ticks are refreshed when any was
// added. Presentation thread.
void player_take_scene_cuts(PlayerSession* session);

}  // namespace media::player
