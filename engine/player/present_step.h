// The presentation step: once per run-loop pass (and up to 8 times from the
// window's presentation callback) it moves at most one decoded picture from
// ring C into the presenter, gives the decoder surface's hold back to the
// worker through ring D, runs the presenter's pacing pass, turns the
// presenter's news into log entries and decides whether the media has played
// out. While the graphics device is lost it runs the recovery shared with the
// media worker instead: presenter and GPU decoder are made again within 10 s
// and playback resumes where it was, or the run fails with stage 34.
//
// Presentation thread only. The device-loss state moves 0 -> 1 by
// compare-and-swap on either thread, 1 -> 2 and 3 -> 0 on the worker, and
// 2 -> 3 here (release, after the resume position is stored).
#pragma once
#include <cstdint>

#include "engine/player/player_session.h"

namespace media::player {

inline constexpr int64_t kRecoveryLimit = 100000000;  // 10 s
inline constexpr int64_t kRecoveryRetry = 5000000;    // 0.5 s

// false: a failure stage was set (25, 26, or 34 from recovery). `*ended` is
// true once the media has played out: the worker's stream ended for the
// newest seek generation, nothing is queued or in flight, and the audio
// clock has reached the media's end.
bool player_present_step(PlayerSession* session, bool* ended);

// One step of recovery: true while it goes on or once it completed (the
// state 3 handed to the worker); false with stage 34 when 10 s passed or the
// device could not be dropped.
bool player_recover_device(PlayerSession* session);

// The presenter's readings of this pass, for the publishers.
void player_fill_readings(const PlayerSession* session, PresenterReadings* readings);

// The view's frame-presented callback (context: the session): tells the
// worker's output gate what was shown and, with the frame ring, hands the
// record to player_frame_hook.
void player_on_frame_presented(void* context, const render::PresentedFrameInfo& info);

// The engine time at which the media counts as played out: the worker's end
// time when it gave one, else the media's duration.
int64_t player_media_end_time(const PlayerSession* session);

// Test hook: the engine clock recovery reads (null: the real one). It lets
// a test move 10 s on without waiting them.
using RecoveryClock = int64_t (*)();
void player_set_recovery_clock(RecoveryClock clock);

}  // namespace media::player
