// The engine's window: its class `MediaEngineCanvas`, the process-wide
// "media window" thread, the creation of the window with the presenter in
// one of three modes (window-thread, own-thread, host-window), the messages
// the window defines, size requests, fullscreen, the host-size follower and
// the hit test of the borderless window.
//
// Threads: the "media window" thread owns the windows made in window-thread
// mode; the presentation thread owns the view. They meet through the input
// ring (window_input.h), `input_event`, the atomic words of ViewWindow below
// and messages sent or posted to the window (kWindowMsg*).
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/spsc_ring.h"
#include "engine/platform/thread/thread.h"
#include "engine/platform/window/window_surface.h"
#include "engine/platform/window/window_system.h"
#include "engine/render/window_input.h"

namespace media::perception {
struct PerceptionLink;
}

namespace media::render {

struct PlayerView;

// Messages the window defines.
inline constexpr uint32_t kWindowMsgBind = 0x8031;        // lparam: the view or 0
inline constexpr uint32_t kWindowMsgDestroy = 0x8032;
inline constexpr uint32_t kWindowMsgImeAssociation = 0x8033;  // wparam 0 detach, 1 attach, 2 cancel and detach
inline constexpr uint32_t kWindowMsgImePlacement = 0x8034;    // wparam caret x; lparam composition y | candidate y << 16
inline constexpr uint32_t kWindowMsgStall = 0x8035;       // wparam: milliseconds
inline constexpr uint32_t kWindowMsgCreate = 0x8036;      // thread message; lparam: the request's pool slot

inline constexpr char kWindowClassName[] = "MediaEngineCanvas";
inline constexpr char kWindowTitle[] = "Media engine \xE2\x80\x94 Escape to close";
inline constexpr uint32_t kWindowWaitMs = 10000;  // thread start and window creation
inline constexpr uint32_t kWindowMaxSide = 8192;
inline constexpr uint32_t kWindowMaxRequest = 16384;

// The view's window state (a group of PlayerView).
struct ViewWindow {
  // Set by the presentation thread before the window exists; unchanged while it lives.
  platform::WindowSystem* system;  // borrowed: the process's window system or a test's
  platform::WindowHandle window;
  platform::WindowHandle host_parent;  // host-window mode, else 0
  uint32_t location_hook;              // host-window mode
  platform::Event input_event;         // auto-reset; window-thread mode
  platform::WindowSurface* surface;    // owned: what the swap chain presents into
  perception::PerceptionLink* perception;  // borrowed: the open's, null without the thread

  // Cross-thread words (order stated at each use).
  std::atomic<uint32_t> close_requested;
  std::atomic<uint32_t> window_dpi;       // the window thread's copy, written on WM_DPICHANGED
  std::atomic<uint64_t> requested_size;   // width << 32 | height, 0 none
  std::atomic<uint32_t> fullscreen_requests;
  std::atomic<uint8_t> fullscreen_published;
  std::atomic<uint8_t> palette_enabled;  // set once the command palette is enabled (presenter_enable_palette)
  std::atomic<uint8_t> input_lock;
  std::atomic<uint32_t> input_dropped;
  std::atomic<uint32_t> input_ring_dropped;

  // Presentation thread only.
  uint32_t client_width, client_height;
  uint32_t limit_width, limit_height;
  uint32_t picture_width, picture_height;
  uint8_t fullscreen;
  platform::WindowRect saved_rect;
  int64_t created_time;
  uint8_t reduced_motion;
  uint32_t modifiers;  // of the message being handled
  int32_t wheel_remainder;
  uint8_t own_tracking, own_capture;  // own-thread mode's pair
  uint8_t dock_paused;
  uint32_t failed_exact_seeks;
  uint32_t palette_submissions, palette_denials;
  uint64_t latency_count;
  int64_t latency_total, latency_max, latency_from;

  // Window thread only (window-thread mode).
  uint8_t thread_tracking, thread_capture;

  // The player's interfaces, set by the open; null: none.
  GestureCallback gesture;
  void* gesture_context;
  SubmitCallback submit;
  void* submit_context;
  PreviewCallback preview;
  void* preview_context;
  KeyHook key_hook;
  void* key_hook_context;
  ModalPass modal_pass;
  void* modal_pass_context;
  StatusShow status;
  void* status_context;
  // The overlay models window input drives (borrowed from the view; null: overlay off).
  DockState* dock;
  PaletteState* palette;

  // The input ring (window thread produces, presentation thread consumes)
  // and the injected-input table.
  core::SpscRing input_ring;
  uint8_t input_ring_storage[kInputRingBlockBytes + 64];  // the block starts at its first 64-byte boundary
  InjectedInput injected[kInjectedInputs];
};

// Constructs the group in place: no window, 96 DPI, nothing pending.
void view_window_construct(ViewWindow* w);
// Releases what the group owns (the surface, the input event). After the
// renderer is gone: the swap chain presents into the surface.
void view_window_release(ViewWindow* w);

// The process's window system, made on first use with the default backend;
// null when it cannot be made. Any thread.
platform::WindowSystem* window_process_system();
// The same system, made on `backend` when this is the process's first ask
// (a tool that runs against its own X server asks for X11 first).
platform::WindowSystem* window_process_system_on(platform::WindowBackend backend);
// The same system for a caller that shows windows (a host's player-mode
// open): X11 when $DISPLAY is set and its server answers, else headless;
// VELIO_WINDOW_BACKEND=headless keeps it headless with a display (tests).
// Only the process's first ask decides.
platform::WindowSystem* window_process_system_for_windows();

// The one-time start of "media window" (once per process, never stopped):
// true once the thread's id is known.
bool window_thread_start();
// The thread's body; `context` is its started event.
void window_thread_main(void* context);
// The thread's id, 0 when it did not start.
int32_t window_thread_id();
// Test hook: how long presenter_create waits for the window thread's answer
// (10,000 ms by default; 0 restores it).
void window_thread_set_create_wait(uint32_t ms);

// The class's procedure.
int64_t window_proc(platform::WindowSystem* system, platform::WindowHandle window, uint32_t message, uint64_t wparam,
                    int64_t lparam);

// Creates the window and the renderer. Surface count 1..32, prefill depth
// 0..14 or all ones, picture size 0 when unknown, sample aspect packed as
// numerator (low 32 bits) and denominator (high). Set before the call:
// `window_thread_mode`, `offscreen` with its size, `win.host_parent` for
// host-window mode, `win.system` (else the process's). False with
// `last_hresult` (0x80070057 for bad arguments).
bool presenter_create(PlayerView* view, uint32_t width, uint32_t height, uint32_t surface_count, bool show,
                      uint32_t prefill_depth, bool activate, uint32_t picture_width, uint32_t picture_height,
                      uint64_t sample_aspect);

// A child of the host's window with its location hook in `*hook`; 0 on failure.
platform::WindowHandle window_create_child(PlayerView* view, platform::WindowHandle host, uint32_t width,
                                           uint32_t height, uint32_t* hook);
// Safe from any thread: sends kWindowMsgBind / kWindowMsgDestroy to a window
// of another thread.
void window_bind_view(platform::WindowSystem* system, platform::WindowHandle window, PlayerView* view);
void window_destroy(platform::WindowSystem* system, platform::WindowHandle window);
// Delivers a message as if it came from the window (scripted input).
int64_t window_send(PlayerView* view, uint32_t message, uint64_t wparam, int64_t lparam);
// Posts the stall message: the window thread sleeps `ms`.
bool window_post_stall(PlayerView* view, uint32_t ms);
// Both sides 1..16384: the size becomes pending for the next pass.
void window_request_size(PlayerView* view, uint32_t width, uint32_t height);
// Takes `requested_size` (one exchange) and makes a good one pending.
void window_take_requested_size(PlayerView* view);
void window_toggle_fullscreen(PlayerView* view);
// The location hook's callback (the thread that made the child).
void window_follow_host_size(platform::WindowSystem* system, uint32_t hook, uint32_t event,
                             platform::WindowHandle window, int32_t object_id, int32_t child_id);
// The borderless top-level window's hit test (a child answers HTCLIENT).
int64_t window_hit_test(platform::WindowSystem* system, platform::WindowHandle window, int64_t lparam,
                        bool fullscreen, float dpi_scale);

}  // namespace media::render
