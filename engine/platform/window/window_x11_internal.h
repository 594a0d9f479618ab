// What the X11 backend's two files share: Xlib's process-wide handlers and
// the per-display watch for a lost server. Included only by window_x11*.cpp,
// the only code that includes Xlib; velio's headers go first there, since
// Xlib's macros (None, Status, Bool) would rename their names.
#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

namespace media::platform {

// Protocol errors recorded so far (the handler counts, never exits); a
// caller compares the count around a synced request.
extern std::atomic<uint64_t> g_x11_errors;
// XInitThreads and the recording handlers, once per process.
void x11_install_handlers();
// `*failed` becomes 1 when `display` meets an I/O error (a lost server)
// instead of the process ending.
void x11_watch_io(Display* display, std::atomic<uint8_t>* failed);

}  // namespace media::platform
