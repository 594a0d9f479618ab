// Control operations and window gestures: the two fixed mappings besides
// command texts that drive the windowed player, and the request to move to
// the next or previous file of the folder.
//
// Presentation thread only: controls are drained by the run loop, gestures
// come from the window's input (drained by the run loop or the presentation
// thread's own window procedure).
#pragma once
#include <cstdint>

#include "engine/render/control_dock.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

enum ControlOp : uint32_t {
  kControlSeekAbsolute = 1,  // seconds
  kControlPause = 2,         // value != 0 pauses, 0 plays
  kControlVolume = 3,        // linear gain 0..2
  kControlMute = 4,          // value != 0 mutes, 0 unmutes
  kControlSpeed = 5,         // factor 0.25..4
  kControlFrameStep = 6,     // > 0 forward, else back
  kControlSeekRelative = 7,  // seconds, may be negative
  kControlAudioTrack = 8,    // track id
  kControlSubtitleTrack = 9, // track id; negative turns subtitles off
};

// Largest track id a control may name (0xFFFFFFFF means "off").
inline constexpr double kControlTrackIdLargest = 4294967294.0;

// One control operation (media_engine_post_control). A value that is not
// finite, an unknown op, a track id outside 0..0xFFFFFFFE (negative for op
// 8) answer Malformed. Ops 6, 8 and 9 answer Ok or Unavailable; ops 1 and 7
// Unavailable when the media cannot seek now; the rest the executor's
// answer. Seek targets are clamped to 0 .. duration - 1 (100 ns) in double
// precision before they are converted.
voice::CommandResult player_apply_control(PlayerSession* session, uint32_t operation, double value);

// The window's gesture callback (context: the session): true when the
// gesture was carried out; the dock reverts its display for a pause, resume
// or seek answered false.
bool player_on_gesture(void* session, const render::GestureEvent* gesture);

// direction < 1 the previous file, else the next: Ok with the adjacent file
// request set when the folder has one on that side; else NotFound with "No
// previous video in this folder" / "No next video in this folder".
voice::CommandResult player_open_adjacent(PlayerSession* session, int32_t direction);

}  // namespace media::player
