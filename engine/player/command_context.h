// The player's small one-answer operations: the state snapshot handed to
// command understanding, the newest entries of both event logs merged by
// time (the statistics panel's journal), and the display size of a picture
// with a pixel aspect ratio.
//
// Action thread (the presentation thread, or the caller's thread for
// media_engine_command), except where noted.
#pragma once
#include <cstdint>

#include "engine/player/event_log.h"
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

}  // namespace media::player
