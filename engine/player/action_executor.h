// The action executor: the one place where the windowed player carries out
// a user action. Typed, posted and heard command texts (after command
// understanding), control operations and the scripts all end here; window
// gestures call the same handlers directly (player_controls.h).
//
// Action thread only: the presentation thread for queued commands, controls,
// typed and spoken text; the caller's thread for media_engine_command (never
// both at once). The executor keeps no state of its own: what it changes
// (volume, mute, the adjacent file request, the sound settings, the audio
// saccade switch) is read by the media worker at its next audio step or by
// the run loop at its next pass.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

// ReplayCue reaches back this far past a line's end (3 s).
inline constexpr int64_t kReplayReach = 30'000'000;
// The FindSubtitle notice's room, its terminator included.
inline constexpr uint32_t kFindTextBytes = 384;

// Carries out one action record (the understood CommandIntent): dispatch
// over the codes 1..73, at most one status notice, the handler's answer.
// Answers: Ok, OutOfRange, Unavailable, NotFound, Rejected, NoContext, or a
// handler's own result. Code 0, codes above 73 and the follow-ups 18..22
// (which command understanding resolves first) answer Rejected silently.
// Never blocks; posts at most the worker messages its handlers post.
voice::CommandResult player_execute_action(PlayerSession* session, const voice::CommandIntent& record);

// The apply callback of the player's command applier (bound by the open
// with the session as `session`): the record unchanged to
// player_execute_action.
voice::CommandResult player_intent_sink(void* session, const voice::CommandIntent* record);

// The FindSubtitle notice: "Match" or "Concept match"; with the show-count
// flag " <ordinal + 1> of <matches>"; for a concept match ": " and the
// matched line quoted (at most 28 characters, within the room left).
// NUL-terminated in `out` (kFindTextBytes); the bytes before the NUL.
uint32_t find_line_status_text(char out[kFindTextBytes], bool concept_match, bool show_count, uint32_t ordinal,
                               uint32_t matches, core::TextView line);

// The cue ReplayCue replays: among the cues of the shown sources, the one
// with the latest start such that start <= position < end + 3 s (the first
// in cue order on equal starts). -1 when none or without a cue store.
int32_t replay_cue_find(const PlayerSession* session, int64_t position);

// The sound settings the worker reads get the session's volume and mute.
void player_sound_settings_update(PlayerSession* session);

}  // namespace media::player
