// Host step, clock and sample pump. In host mode time moves only when the
// host steps with its own clock reading (100 ns): a step reads and routes a
// bounded amount of the opened file, and decides when the media has ended.
// Every host-mode function sees one media time, host_media_time: from the
// audio clock (anchored by the pump) when the file has sound, from the host
// clock and the speed otherwise.
//
// Thread: one stepping thread at a time; never during an open or a close.
#pragma once
#include <cstdint>

#include "engine/host/host_session.h"

namespace media::core {

enum HostStepResult : uint32_t {
  kHostStepRunning = 0,
  kHostStepEnded = 1,
  kHostStepFailed = 2,  // the session's stage says why
};

// One step at `host_time`: 0 running, 1 ended (run limit or end of media;
// stays ended until a seek or a new open), 2 failed (not ready, or the
// sample pump failed with stage 11, 12 or 14).
uint32_t host_step(HostSession* session, int64_t host_time);

// At most 512 units of work (one reader step or one sample dispatched).
// false when the reader fails (stage 11), a release is refused (12) or the
// audio step fails (14).
bool host_pump_samples(HostSession* session);

// The media time at `host_time`; the audio clock's reading is safe from any thread.
int64_t host_media_time(const HostSession* session, int64_t host_time);

// The values media_engine_state reports.
void host_get_state(const HostSession* session, MediaState* state);

// The figures media_engine_stats reads from the session (arena sizes, the
// picture counters); the handle adds its own.
void host_get_stats(const HostSession* session, MediaStats* stats);

// Copies at most 95 bytes of `text` into the banner, cut before an
// incomplete UTF-8 sequence, shown until host_media_time + `duration`.
void host_set_status_text(HostSession* session, const char* text, int64_t duration);

}  // namespace media::core
