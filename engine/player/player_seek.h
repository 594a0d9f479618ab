// Seeking, pause, speed and single-frame steps of the windowed player, and
// the time texts of the status notices.
//
// A seek raises the 32-bit seek generation, tells the presenter to start
// that generation and posts a Seek message to the media worker. Seeks from a
// dragged seek bar (scrubbing) are coalesced so that one is in flight at a
// time, and the last position of a scrub is followed by an exact seek.
// Pause, play, speed and frame steps are posted to the worker the same way.
//
// Threads: the action thread only (the presentation thread, or the caller's
// thread for media_engine_command). The worker's applied generation, its
// preview table and the presenter's landed generation are read as values
// written by other threads; a stale read only delays a decision by one pass.
#pragma once
#include <cstdint>

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kSeekGenerationExhausted = 0xFFFFFFFFu;
inline constexpr int64_t kSeekFlightLimit = 10'000'000;      // 1 s: a seek that has not landed is over
inline constexpr int64_t kScrubExactDelay = 2'500'000;       // 0.25 s after a preview landing
inline constexpr uint32_t kSpeedSteps = 11;
inline constexpr float kSpeedTable[kSpeedSteps] = {0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f,
                                                   1.75f, 2.0f, 2.5f, 3.0f, 4.0f};

// The seek, scrub and frame-step state of the session (the seek generation,
// last seek target, paused, speed, flush generation and the preview toast
// flag are the session's own fields). Action thread only.
struct SeekState {
  uint32_t seeks_requested;       // +1 per accepted seek
  uint8_t in_flight;              // requested and neither landed nor 1 s old
  int64_t request_time;           // engine clock of the newest request
  int64_t pending_scrub_target;   // waits for the seek in flight
  uint8_t pending;
  uint32_t replaced;              // pending targets replaced by newer ones
  uint8_t scrub_active;
  uint8_t scrub_forward;          // the newest target lies after the previous one
  int64_t last_scrub_time;        // engine clock of the newest scrub request
  int64_t last_scrub_target;
  int64_t scrub_origin;           // the position when the scrub began
  uint32_t exact_after_preview;   // exact seeks posted after a keyframe preview landed
  int32_t pending_frame_steps;    // signed; not yet posted
  uint32_t frame_steps_done;
  uint32_t frame_step_generation; // the step seek awaited; 0 none
};

// Idle: nothing in flight, no scrub, no steps.
void seek_state_init(SeekState* state);

// The duration seeks, steps and loops are held to: the video track's when
// positive, else the session's (0 or less: unknown).
int64_t player_seek_duration(const PlayerSession* session);
// The player position now, from fresh presenter readings: a seek's target
// while it is in flight, else the clock or the shown picture.
int64_t player_position_now(const PlayerSession* session);
// Seek `generation` has landed and its first picture is the one shown (the
// presenter counts a generation landed once that picture is ready, which can
// be a pass before it is shown); after the seek's flight time (1 s from the
// newest request) the landing alone counts.
bool player_seek_shown(const PlayerSession* session, uint32_t generation);
// The media has a picture (a video track that plays).
bool player_has_picture(const PlayerSession* session);

// The entry for every seek (actions, gestures, bookmarks, chapters, lines).
// A scrub while a seek is in flight becomes the pending target (true); a
// non-scrub seek ends a scrub and, when accepted, records the position
// before it for Undo in the command memory and clears "fix was last".
// False without ring E, on media that cannot seek, or when refused.
bool player_seek_to(PlayerSession* session, int64_t target, bool scrub);

// Posts one seek now, the target clamped to [0, duration - 1] (0 with an
// unknown duration): a new generation for the presenter and the worker, a
// continuation when the target lies ahead of the pictures shown. False when
// the generations are exhausted or ring E is full.
bool player_request_seek(PlayerSession* session, int64_t target, bool scrub);
// The same seek for a picture decoded again where it stands: the worker
// keeps the sound it has queued (kSeekKeepSound) when it can.
bool player_request_seek_keep_sound(PlayerSession* session, int64_t target);

// Once a run-loop pass and at the start of every player_seek_to: ends the
// flight on landing (or after 1 s), posts the pending scrub target, and
// posts the exact seek 0.25 s after a scrub landed on a keyframe preview.
void player_service_scrub_seek(PlayerSession* session);

// The seek of `generation` landed on a keyframe preview (0 is none).
bool player_generation_was_preview(const PlayerSession* session, uint32_t generation);

// Pause (true) or play; the same state again is true without posting.
// False without ring E or when it is full.
bool player_set_paused(PlayerSession* session, bool paused);

// 0.25 to 4.0: posts the speed in thousandths when it changes, and shows
// "Speed · 1.25×" in every case. False outside the range, without ring E or
// when ring E is full.
bool player_set_speed(PlayerSession* session, float speed);
// One step of the speed table up (direction >= 1) or down; at an end
// "Speed · 4× is the fastest" / "Speed · 0.25× is the slowest" and false.
bool player_step_speed(PlayerSession* session, int32_t direction);
// No further step of the speed table in that direction.
bool player_speed_at_end(const PlayerSession* session, int32_t direction);

// One picture forward (direction >= 1) or back: pauses when playing and
// queues the step. False without a picture, ring E, a seekable media, or a
// picture shown yet.
bool player_step_frame(PlayerSession* session, int32_t direction);
// Once a run-loop pass and after every player_step_frame: posts the queued
// steps one at a time, each after the previous one landed; "First picture"
// and "Last picture" at the ends.
void player_service_frame_step(PlayerSession* session);

// Appends the time text of `time` (100 ns, rounded to a tenth): "0:42.5",
// "12:03.0" below an hour, "1:02:03.4" from one; negative times as 0. A
// character is appended only while *length + 1 < capacity; the text is
// always terminated.
void format_timecode(char* buffer, uint32_t* length, uint32_t capacity, int64_t time);
// Appends `value` in decimal (up to 19 digits), left-padded with "0" to
// `minimum` digits, under the same rule.
void timecode_append_decimal(char* buffer, uint32_t* length, uint32_t capacity, uint64_t value, uint32_t minimum);

// The run loop's pause schedule (pass step 6): pause once elapsed reaches
// the configured start, play again once start + length has passed.
// `elapsed` is now - run start (100 ns). Nothing when the length is 0.
struct PauseSchedule {
  uint8_t done;
  uint8_t paused;  // paused by the schedule
};
void pause_schedule_service(PlayerSession* session, PauseSchedule* schedule, int64_t elapsed);

}  // namespace media::player
