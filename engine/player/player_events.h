// The caller's four channels into the windowed player: the event ring (run
// started, state, position, seek landed, command result, fullscreen request,
// run ended), the frame records, the published state and the command ring;
// and the small shared operations beside them (position, pixel aspect).
//
// Threads: the presentation thread produces events and frames, publishes the
// state and drains the commands; the caller's polling thread consumes events
// and frames; one caller's queueing thread at a time posts commands.
#pragma once
#include <cstdint>

#include "engine/base/engine_records.h"
#include "engine/player/command_context.h"
#include "engine/player/player_session.h"
#include "engine/voice/command_records.h"
#include "velio/velio.h"

namespace media::player {

enum PlayerEventKind : uint32_t {
  kPlayerEventRunStarted = 1,
  kPlayerEventState = 2,
  kPlayerEventPosition = 3,
  kPlayerEventSeekLanded = 4,
  kPlayerEventCommandResult = 5,
  kPlayerEventFullscreen = 6,
  kPlayerEventRunEnded = 7,
};

// An event as pushed: the first 80 bytes of an EventSlot; `dropped_before`
// is set by the push.
using PlayerEventRecord = core::EventSlot;

inline constexpr int64_t kPositionEventInterval = 1000000;  // 0.1 s

// Presentation thread. A full ring counts the event as dropped; the next
// event that fits carries the count and restarts it.
void player_event_push(PlayerSession* session, const PlayerEventRecord& record);
// Caller's thread: the oldest event; false when none.
bool player_poll_event(PlayerSession* session, PlayerEventRecord* out);
// The public record of an event (size 80; result 7 for a failed command, 6
// for a failed run, else 0).
void player_event_to_public(const PlayerEventRecord& record, MediaEvent* out);

// Caller's thread: false when the frame ring does not exist or is empty.
bool player_poll_frame(PlayerSession* session, MediaFrameInfo* out);

// Caller's queueing thread. false for a text of 232 bytes or more or a full
// ring; else queued, and the presentation thread woken when it sleeps.
bool player_post_command(PlayerSession* session, const char* text, uint32_t length, uint32_t token);
bool player_post_control(PlayerSession* session, uint32_t operation, double value, uint32_t token);

// Presentation thread: answers at most 8 queued commands, each with a
// command-result event carrying its token (failed when not Ok).
void player_drain_commands(PlayerSession* session);

// media_engine_command in player mode, on the calling thread (never while
// the presentation thread drains commands).
voice::CommandIntent player_command_text(PlayerSession* session, core::TextView text);

// A control operation (player_controls.h).
voice::CommandResult player_apply_control(PlayerSession* session, uint32_t operation, double value);

// Presentation thread, once a run-loop pass: publish the state and post the
// state, position, seek-landed and fullscreen events it implies. The
// readings are kept in the session for the command context.
void player_publish_state(PlayerSession* session, const PresenterReadings& readings, int64_t now);

// Any thread: the published state (media_engine_state).
struct PlayerStateCopy {
  int64_t position;
  int64_t duration;
  uint8_t paused;
  uint8_t muted;
  float volume;
  float speed;
  uint32_t pictures_presented;
  uint32_t pictures_dropped;
};
PlayerStateCopy player_copy_state(const PlayerSession* session);

// The position: a seek in flight answers its target; playing with the clock
// anchored for the newest generation, the clock's time now; otherwise the
// time of the last picture shown (`ui_position`).
int64_t player_position(const PlayerSession* session, const PresenterReadings& readings, int64_t now);

// Presentation thread: turns changes of the presenter's counters into log
// entries (SeekLanded above generation 1, TierChange, Drop, Zoom).
void player_log_presenter_events(PlayerSession* session, const PresenterReadings& readings, int64_t now);

// What the presenter reports of one presented picture.
struct PresentedPicture {
  int64_t picture_time;
  int64_t duration;
  int64_t present_time;
  int64_t analysis_value;
  uint32_t generation;
  float values[3];
  uint8_t analysis_present;
  uint8_t second_flag;
};
// Presentation thread, after each present: the frame record into the ring
// and the callback's hold.
void player_frame_hook(PlayerSession* session, const PresentedPicture& picture, bool has_callback);

// Packed w | h << 32 reduced by their greatest common divisor; 1:1 when a
// term is 0 or one reduced term exceeds 8 times the other.
uint64_t pixel_aspect_reduce(uint64_t packed);

}  // namespace media::player
