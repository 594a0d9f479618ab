// The explanation of a failed open: after an open answered "open failed",
// the last-error record gets a short text saying why, from the cancel
// request or from the media probe of a local path. URLs are not probed.
//
// Threads: the thread that owns the engine handle, after the open returned.
#pragma once
#include "engine/base/media_result.h"
#include "velio/velio.h"

namespace media::input {

inline constexpr const char* kOpenCancelledText = "cancelled (media_engine_cancel_open)";
inline constexpr const char* kOpenRefusedPlayableText =
    "the container and codecs are supported; this machine's decoder or audio refused it";

// Marks the detail present and sets its text. `cancel_requested` is the
// cancel request the open took (an atomic exchange to 0 by the caller):
// with the aborted-operation detail it gives the cancel text. Otherwise a
// path beginning with "http://" or "https://" (case-sensitive) keeps the
// text empty; any other path is probed into `probe` (its size field set
// here): the probe's message when it has one, else the playable text when
// the probe calls the file playable, else empty. `path` may be null.
void open_explain_failure(core::EngineLastError* error, MediaProbeResult* probe, const char* path,
                          bool cancel_requested);

}  // namespace media::input
