// The C interface's open, run and close (media_engine_open_ex and the calls
// beside it in velio.h): each export checks its arguments, then the engine's
// state and mode, then hands the work to the host session or the player
// session by the mode fixed at creation. The player-mode open lives here: it
// checks the paths, rebuilds the player session and fills the player's open
// configuration from the engine configuration.
//
// Threads: the thread that owns the handle, except media_engine_stop and
// media_engine_cancel_open (any thread).
#pragma once
#include <cstdint>

#include "engine/host/engine_handle.h"
#include "engine/platform/window/window_system.h"
#include "engine/player/player_open_config.h"

namespace media::core {

// The open configuration a player-mode open of `engine` hands the player
// session: the configuration copy's values over the record's defaults. The
// pointers borrow the handle's copies (headers, subtitle path, snapshot
// folder, wake phrase, speech renderer), which outlive the session.
void engine_player_open_config(EngineHandle* engine, player::PlayerOpenConfig* config);

// The player-mode open of a UTF-8 path or URL. MEDIA_BAD_ARGUMENT when the
// path is not strict UTF-8 or needs 2,048 UTF-16 units or more, when the
// configured parent window no longer exists, or when the subtitle path does
// not convert into 1,024 units; MEDIA_OPEN_FAILED with the session's stage
// (1 when it left none) and detail in the last error, the session closed
// again; MEDIA_OK with the engine open.
MediaResult engine_open_player(EngineHandle* engine, const char* path);

// Whether the configured parent window (the platform's window handle: one of
// the engine's own windows, or a host's with the foreign bit) still exists.
// True when none is configured.
bool engine_parent_window_alive(const EngineHandle* engine);

// The process's window system as this engine's player open wants it: when the
// configuration shows a window (and no offscreen output) or names a parent,
// X11 if a display is reachable (render::window_process_system_for_windows);
// otherwise the default, headless one. Only the process's first ask decides.
platform::WindowSystem* engine_window_system(const EngineHandle* engine);

}  // namespace media::core
