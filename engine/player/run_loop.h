// The run loop: the caller's thread becomes the presentation thread and
// stays here until the media ends, the caller stops it, the window closes,
// the run limit passes or a thread fails. Each pass pumps the window, drains
// queued commands, publishes the state, moves decoded pictures to the
// presenter and presents (present_step.h), then waits for the next due time.
// At its end it stops the media worker (at most 10 s), gives the machine's
// execution state back and posts the run-ended event.
//
// Presentation thread only, except presentation_wake (any thread).
#pragma once
#include <cstdint>

#include "engine/player/player_session.h"

namespace media::player {

// Run-ended reasons.
enum RunEndReason : uint32_t {
  kRunEndMedia = 0,
  kRunEndStopped = 1,
  kRunEndWindowClosed = 2,
  kRunEndFailed = 3,
  kRunEndLimit = 4,
};

inline constexpr int64_t kWorkerStopLimit = 100000000;  // 10 s
inline constexpr uint32_t kKeepAwakeFlags = 0x80000003u;  // continuous, system and display required

// true when the run ended without a failure stage; false at once when the
// worker is not ready or the arenas are not frozen (nothing run).
bool player_run_loop(PlayerSession* session);

// The window's presentation callback (its timer 1, during modal loops):
// repeats the presentation step while no stage is set, the step succeeds and
// ring C holds a frame, at most 8 times. `context` is the session.
void player_present_callback(void* context);

// Any thread: after a full fence, signals the presentation event when the
// presentation thread said it waits.
void presentation_wake(PlayerSession* session);

// Keep-awake on: the execution state becomes continuous + system required
// (+ display required unless audio-only) and the previous one is saved.
// Off: the saved state is restored and the idle timers are reset once.
// Nothing when the flag already has that value.
void player_keep_awake(PlayerSession* session, bool on);

// The wait at the end of a pass: sleeps until the presenter's next wake,
// the presentation event, the GPU wait or (window-thread mode) the window's
// input event, or returns at once when work is at hand. Every wait is
// bounded (100 ms slices) and rechecks stop and the stage.
void presentation_wait(PlayerSession* session);

// What ended the last wait: 0 none (no wait), 1 the timer, 2 the
// presentation event, 3 the GPU-wait event, 4 the window (input event or
// message queue), 5 a slice ran out with stop or a stage set.
uint32_t presentation_last_wake(const PlayerSession* session);

// Test hooks: the engine clock the loop's run limit and worker-stop limit
// read (null: the real one), so a test can move 10 s on without waiting.
using RunLoopClock = int64_t (*)();
void player_set_run_loop_clock(RunLoopClock clock);
// Test hook: called on the presentation thread once a pass where the
// scripted steps run (null: none), so a test acts as the action thread.
using RunLoopPassHook = void (*)(PlayerSession* session, void* context);
void player_set_run_loop_pass_hook(RunLoopPassHook hook, void* context);

}  // namespace media::player
