// The player's small one-answer operations: the state snapshot handed to
// command understanding, the newest entries of both event logs merged by
// time (the statistics panel's journal), and the display size of a picture
// with a pixel aspect ratio.
//
// Action thread (the presentation thread, or the caller's thread for
// media_engine_command), except where noted.
#pragma once
#include <cstdint>

#include "engine/base/event_log.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kMergedEventEntries = 16;

// The context of the session's state now: duration (the video track's when
// known, else the media's), the player position, volume, mute, pause,
// seekable (and ring E exists), subtitles shown, usable audio and subtitle
// tracks, matches of the last searched phrase (only while subtitles are
// shown: the cue search, else the concept search), the files around it in
// its folder, bookmarks, and whether a one-key fix can be undone.
voice::CommandContext player_command_context(PlayerSession* session);

// The newest entries of the presentation and worker logs merged by time
// into `out`, oldest first: n = min(16, both logs' counts); on equal times
// the presentation log's entry counts as the later one. Returns n. Any
// thread (the logs' readers never stop the writers).
uint32_t player_merge_recent_events(const PlayerSession* session, EventLogEntry out[kMergedEventEntries]);

// The displayed size of a width x height picture whose pixels have the
// packed aspect (low 32 bits horizontal spacing, high 32 vertical): the
// wider side grows, rounded, 1 to 16384. Answers height << 32 | width.
uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect);

// The spoken-phrase self-test's records: what each phrase was understood as
// and where it left the player.
inline constexpr uint32_t kPhraseTestRecords = 5;
inline constexpr uint32_t kPhraseTestFailedStep = 99;

struct PhraseTestRecord {
  uint8_t action;           // voice::ActionCode
  uint8_t origin;           // the follow-up that made it, or None
  uint32_t bookmark_number;
  int64_t bookmark_time;    // 100 ns; 0 when that bookmark does not exist
  uint32_t seek_generation; // the newest seek generation after the action
};

struct PhraseTestRecords {
  PhraseTestRecord records[kPhraseTestRecords];
  uint32_t count;
  uint32_t step;   // +1 per phrase carried out; 99 once one failed
  uint8_t failed;
};

// Every record and counter zero.
void phrase_test_records_init(PhraseTestRecords* records);

// While fewer than 5 records exist: understands and carries out `phrase`
// with the session's command context (command_parse_and_apply). A phrase
// answered with anything but Ok sets the failure flag and step 99;
// otherwise the next record takes the action, its origin, `bookmark_number`
// with that bookmark's time and the seek generation now. Action thread.
void selftest_run_phrase(PlayerSession* session, PhraseTestRecords* records, core::TextView phrase,
                         uint32_t bookmark_number);

}  // namespace media::player
