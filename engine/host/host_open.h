// Host open: turns a freshly constructed HostSession into an opened one,
// either for a local media file (the engine reads and demultiplexes it while
// the host steps time) or for a sensor (the host pushes pictures and sound).
// Both commit the session's arenas, build the decoding and audio path that
// the configuration and the media allow, and end in the common step that
// resets the view state and freezes the arenas. Nothing here starts a thread.
//
// Each failure leaves one HostStage in the session (and, except for a bad
// configuration and arenas that cannot be made, closes it first).
//
// Thread: the opening thread; no step, ingest or pump may run meanwhile.
#pragma once
#include <cstdint>

#include "engine/host/host_session.h"

namespace media::core {

// Main arena bytes of a host open: 192 MiB plus the voice, subtitle, chapter
// and telemetry modules of the mask, less 144 MiB (120 MiB for a file open
// with a HostGpu). A sensor open always takes the 144 MiB relief.
uint64_t host_open_budget(uint32_t modules, bool file_with_gpu);

// Carves the module arenas of the configured mask from the main arena (64 KiB
// aligned) and adds their bytes to the session's module total; false when
// the main arena refuses one.
bool host_module_arenas(HostSession* session);

// The file open. false with the session's stage set:
// 1 bad output format, 2 arenas, 3 file, 4 sample ring or reader, 5 header,
// 6 no playable track, 7 video set-up, 8 audio set-up, 9 subtitle file.
bool host_open_file(HostSession* session, const char* path, const HostConfig* config);

// The sensor open. false with stage 1 (parameters), 2, 7 or 8.
bool host_open_sensor(HostSession* session, const HostSensorParams* sensor, const HostConfig* config);

// The step both opens end in; false with stage 1, 2 or 10.
bool host_open_common(HostSession* session, const HostConfig* config);

// The C interface's host open (media_engine_open_ex, media_engine_open_sensor):
// a path, or sensor parameters (then the path is ignored). MEDIA_OK, or
// MEDIA_OPEN_FAILED with the handle's stage set (1 when the session left 0).
MediaResult engine_open_host(EngineHandle* engine, const char* path, const HostSensorParams* sensor);

}  // namespace media::core
