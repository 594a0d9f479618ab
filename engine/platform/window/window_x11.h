// The X11 backend of the window system: velio's windows shown as X windows
// (class `MediaEngineCanvas` or whatever class the caller registered, WM_CLASS
// set to it), X events carried into the Win32 messages of x11_translate.h,
// RandR monitors, Xft.dpi, CLIPBOARD text, XIM characters and the present
// surface (MIT-SHM, else XPutImage). This file and window_x11.cpp are the
// only code that includes Xlib.
//
// Connections: each thread that owns windows gets its own X connection, made
// with its first window and closed by window_thread_end; its descriptor joins
// the thread's queue wait handle, and its events are read inside that
// thread's Get/PeekMessage. Each present surface holds a connection of its
// own, used by the presenting thread only.
//
// Errors: X protocol errors are recorded (counted), never fatal; a lost
// server (an I/O error) marks the connection dead, posts WM_CLOSE to each of
// its windows and makes every later window creation fail.
#pragma once
#include <cstdint>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_present_target.h"
#include "engine/platform/window/window_system.h"

namespace media::platform {

struct X11Backend;
struct X11Surface;

// ---- entry points for window_system.cpp ---------------------------------------------

// Connects to $DISPLAY once to read the monitors (RandR; a CRTC mode without
// a dot clock, as Xvfb's, gives 60 Hz) and the DPI (Xft.dpi, else 96), and
// makes the backend's tables: kErrorSuccess, kErrorNotSupported (DISPLAY
// unset, no server, no 24-bit TrueColor screen), kErrorNotEnoughMemory.
uint32_t x11_backend_create(WindowSystem* system);
void x11_backend_destroy(WindowSystem* system);
// The queue slot's thread left: its connection closes. Under `lock`.
void x11_queue_released_locked(WindowSystem* system, uint32_t queue);
// Makes the X window of a record just made by window_create (the owner
// thread, without `lock`): kErrorSuccess, kErrorInvalidWindowHandle (a
// foreign parent that is gone), kErrorNotEnoughMemory (no connection), or
// the recorded X error's translation.
uint32_t x11_window_create(WindowSystem* system, WindowHandle window);
// The window's record goes (under `lock`): its X window is destroyed.
void x11_window_destroy_locked(WindowSystem* system, uint32_t slot);
// ShowWindow and SetWindowPos carried to the server (without `lock`).
void x11_window_show(WindowSystem* system, WindowHandle window, bool show, bool activate);
void x11_window_place(WindowSystem* system, WindowHandle window, WindowRect rect);
// Reads the calling thread's X events into its queue (without `lock`).
void x11_pump(WindowSystem* system);
// TranslateMessage for a key-down read from X: the WM_CHAR (WM_SYSCHAR)
// units of its Xutf8LookupString text. False when the message carries none.
bool x11_translate_message(WindowSystem* system, const WindowMsg* msg);
// A foreign (host) window: alive, its client rectangle, the location hook's
// StructureNotify selection on it (the calling thread's connection).
bool x11_foreign_alive(WindowSystem* system, WindowHandle foreign);
bool x11_foreign_client_rect(WindowSystem* system, WindowHandle foreign, WindowRect* out);
bool x11_foreign_watch(WindowSystem* system, WindowHandle foreign);
// CLIPBOARD as UTF8_STRING (at most 64 KiB read, 500 ms wait, bad UTF-8 as
// U+FFFD): true with `*length` units.
bool x11_clipboard_text(WindowSystem* system, uint16_t* out, uint32_t capacity, uint32_t* length);
bool x11_clipboard_has_text(WindowSystem* system);
// SetCapture/ReleaseCapture as a pointer grab on the window.
void x11_capture(WindowSystem* system, WindowHandle window, bool set);
// ImmAssociateContext and the composition cancel: where the input method
// offers pre-edit callbacks (then WM_IME_STARTCOMPOSITION, WM_IME_COMPOSITION
// with GCS_COMPSTR and WM_IME_ENDCOMPOSITION follow its composition), the
// context's focus and a reset; elsewhere the calls are only recorded.
void x11_ime_associate(WindowSystem* system, WindowHandle window, bool attach);
void x11_ime_cancel(WindowSystem* system, WindowHandle window);

// ---- for tests and tools --------------------------------------------------------------

// The X window id of a velio window (0 for none), and the X errors recorded
// so far in the process.
uint32_t x11_window_id(WindowSystem* system, WindowHandle window);
uint64_t x11_error_count();
// Whether the server's input method offers pre-edit callbacks (WM_IME_*
// then follow the composition; otherwise the IME calls are recorded only).
bool x11_preedit_callbacks(WindowSystem* system);

// ---- the present surface ------------------------------------------------------------------

// A present surface of `window` (a velio window or a foreign one) on a
// connection of its own with two MIT-SHM images (or one XPutImage image
// without MIT-SHM) of the screen's size, or of the given size when larger: kHrOk, kHrInvalidArg (no such window),
// kHrDxgiUnsupported (the window's visual is not 24-bit TrueColor),
// kHrOutOfMemory, kHrDeviceRemoved (no server).
uint32_t x11_surface_create(WindowSystem* system, WindowHandle window, uint32_t width, uint32_t height,
                            X11Surface** out);
void x11_surface_destroy(X11Surface** surface);
// Swizzles the RGBA8 `buffer` into a free image and puts it into the window
// (only a buffer larger than the images remakes them): kHrOk; kHrWasStillDrawing
// when both MIT-SHM images are still on the server; kHrOutOfMemory;
// hresult_from_win32(kErrorInvalidWindowHandle) once the server is lost.
uint32_t x11_surface_present(X11Surface* surface, const GpuPresentBuffer& buffer);
// True while both images are on the server (completions read first).
bool x11_surface_busy(X11Surface* surface);
// Waits at most `ms` until an image is free (the frame-latency wait): true
// when a present would be taken now.
bool x11_surface_wait(X11Surface* surface, uint32_t ms);
bool x11_surface_uses_shm(X11Surface* surface);
// How many times the images were made (1 after creation).
uint32_t x11_surface_image_builds(X11Surface* surface);
// The last put image as tight RGBA rows (alpha 255): false when none or short.
// One row of RGBA8 pixels as the 24-bit TrueColor little-endian pixel
// (B, G, R, 0 in memory), by the best form up to `level` that the processor
// has (kSimdScalar: the reference the tests compare the others with). Any
// alignment.
void x11_swizzle_bgrx(const uint8_t* rgba, uint8_t* out, uint32_t pixels, SimdLevel level);
bool x11_surface_copy_frame(X11Surface* surface, uint8_t* out, uint64_t bytes, uint32_t* width, uint32_t* height);

}  // namespace media::platform
