// velio's in-process window system with Win32 semantics: window handles,
// classes and procedures, per-thread message queues (posts, sends, thread
// messages, timers, quit), key state per thread, focus and capture, monitors
// and DPI, the location hook, the clipboard and IME records. A backend below
// it shows the windows: the headless one (window_headless.h) records
// everything and lets tests inject input; the X11 one (window_x11.h) shows
// them on an X server and reads its input.
//
// Everything is made by window_system_create and never allocated again: a
// post, a send or a timer uses fixed slots, so a full table fails the call
// instead of growing.
//
// Threads: every call from any thread unless said otherwise. A thread gets its
// queue on its first queue call (Win32's "the queue exists after the first
// PeekMessage"). All tables are under the system's one `lock`; waits happen
// outside it on the queue's eventfd.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/platform/thread/thread.h"
#include "engine/platform/window_codes.h"

namespace media::platform {

struct WindowSystem;
struct X11Backend;

// A window: (generation << 8) | (slot + 1); 0 is none. A foreign window (a
// host's) has kWindowForeignBit set and carries the backend's id in the low
// 31 bits (an X window id in the X11 backend, a headless host id here).
using WindowHandle = uint64_t;
inline constexpr WindowHandle kWindowForeignBit = 1ull << 40;
inline bool window_is_foreign(WindowHandle w) { return (w & kWindowForeignBit) != 0; }

using WindowProc = int64_t (*)(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam,
                               int64_t lparam);

inline constexpr uint32_t kWindowMaxWindows = 64;
inline constexpr uint32_t kWindowMaxClasses = 8;
inline constexpr uint32_t kWindowMaxQueues = 16;
inline constexpr uint32_t kWindowQueueCapacity = 256;  // posts per thread
inline constexpr uint32_t kWindowMaxSends = 32;        // sends in flight, process-wide
inline constexpr uint32_t kWindowMaxTimers = 16;       // per thread
inline constexpr uint32_t kWindowMaxMonitors = 4;
inline constexpr uint32_t kWindowMaxHosts = 8;
inline constexpr uint32_t kWindowMaxHooks = 8;
inline constexpr uint32_t kWindowSendTimeoutMs = 30000;
inline constexpr uint32_t kWindowClipboardMaxUnits = 65536;
inline constexpr uint32_t kWindowImeMaxUnits = 256;

struct WindowRect {
  int32_t left, top, right, bottom;
};

// Win32's MSG. `flags` is velio's: bit 0 set for input injected by a test.
struct WindowMsg {
  WindowHandle window;
  uint32_t message;
  uint32_t time;  // ms of the engine clock
  uint64_t wparam;
  int64_t lparam;
  int32_t x, y;  // screen point of the cursor when posted
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(WindowMsg) == 48);
inline constexpr uint32_t kWindowMsgInjected = 1;

// CREATESTRUCT's fields the engine reads (WM_NCCREATE / WM_CREATE lparam).
struct WindowCreateInfo {
  void* param;
  WindowHandle parent;
  int32_t x, y, width, height;
  uint32_t style, ex_style;
};

// MINMAXINFO's tracking sizes (WM_GETMINMAXINFO lparam).
struct WindowMinMaxInfo {
  int32_t reserved_x, reserved_y;
  int32_t max_size_x, max_size_y;
  int32_t max_position_x, max_position_y;
  int32_t min_track_x, min_track_y;
  int32_t max_track_x, max_track_y;
};
static_assert(sizeof(WindowMinMaxInfo) == 40);

struct WindowMonitor {
  WindowRect rect;  // the full monitor
  WindowRect work;  // less the task bar
  uint32_t dpi;
  uint32_t refresh_numerator, refresh_denominator;
  uint8_t primary;
};

enum class WindowBackend : uint8_t { Default = 0, Headless = 1, X11 = 2 };

// The location hook's callback (WINEVENTPROC), run on the hooking thread
// inside its Get/PeekMessage.
using WindowEventProc = void (*)(WindowSystem* system, uint32_t hook, uint32_t event, WindowHandle window,
                                 int32_t object_id, int32_t child_id);

// Test hooks: each counter fails that many of the next calls of its kind with
// `fault_error` (0: the call's usual failure code).
struct WindowFaults {
  uint32_t fail_register, fail_create, fail_rect, fail_post, fail_clipboard;
  uint8_t display_dropped;  // every later create fails, every window is closed
};

// ---- records (under `lock`) ----------------------------------------------------

struct WindowClassRecord {
  uint8_t used;
  char name[32];
  WindowProc proc;
};

struct WindowRecord {
  uint32_t generation;
  uint8_t used;
  uint8_t visible;
  uint8_t destroying;
  uint8_t in_size_move;
  uint32_t queue;  // owner thread's queue slot
  uint32_t class_index;
  uint32_t style, ex_style;
  WindowHandle parent;
  WindowRect rect;  // screen coordinates (a child's too); no frame: the client is the whole window
  uint64_t user_data;
  uint32_t dpi;
  char title[128];
  uint8_t ime_attached;
  int32_t ime_composition_x, ime_composition_y, ime_candidate_x, ime_candidate_y;
  uint16_t ime_result[kWindowImeMaxUnits];
  uint16_t ime_composition[kWindowImeMaxUnits];
  uint32_t ime_result_length, ime_composition_length;
  uint8_t tracking_leave;
};

enum class QueueEntryKind : uint8_t { Message = 0, SetPos = 1, HookEvent = 2 };

struct QueueEntry {
  WindowMsg msg;
  QueueEntryKind kind;
  uint32_t pos_flags;
  WindowRect pos;
  uint32_t hook;
};

struct WindowTimer {
  uint8_t used;
  WindowHandle window;
  uint64_t id;
  uint32_t period_ms;
  int64_t due_100ns;
};

enum class SendState : uint8_t { Free = 0, Queued = 1, Running = 2, Done = 3, Abandoned = 4 };

struct SendRecord {
  SendState state;
  uint32_t target_queue, sender_queue;
  uint32_t order;  // arrival order among the target's sends
  WindowHandle window;
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
  int64_t result;
  uint8_t target_ended;
  uint8_t set_pos;  // a synchronous cross-thread SetWindowPos: `pos` is applied instead of a procedure call
  uint32_t pos_flags;
  WindowRect pos;
};

struct WindowQueue {
  uint8_t used;
  uint8_t ended;  // the thread called window_thread_end: sends and posts to it fail
  int32_t tid;
  int32_t wake_fd;   // eventfd: set while something may be pending
  int32_t timer_fd;  // timerfd armed for the earliest timer
  int32_t poll_fd;   // epoll over both: the run loop's WaitHandle
  uint32_t head, count;
  QueueEntry entries[kWindowQueueCapacity];
  uint8_t quit;
  int32_t quit_code;
  WindowTimer timers[kWindowMaxTimers];
  uint8_t keys[256];  // bit 7 down, bit 0 toggled (GetKeyState)
  WindowHandle focus, capture, active;
  uint32_t send_order;
  uint64_t dropped_posts;
  int64_t dpi_awareness;  // the thread's DPI awareness context (0: unaware)
};

struct HostWindowRecord {
  uint8_t used;
  uint32_t id;
  WindowRect client;  // width/height from 0
  uint8_t alive;
};

struct HookRecord {
  uint8_t used;
  uint32_t queue;
  uint32_t event;
  WindowHandle target;
  WindowEventProc proc;
};

struct WindowSystem {
  std::mutex lock;
  WindowBackend backend;
  WindowRecord windows[kWindowMaxWindows];
  WindowClassRecord classes[kWindowMaxClasses];
  WindowQueue queues[kWindowMaxQueues];
  SendRecord sends[kWindowMaxSends];
  HostWindowRecord hosts[kWindowMaxHosts];
  HookRecord hooks[kWindowMaxHooks];
  WindowMonitor monitors[kWindowMaxMonitors];
  uint32_t monitor_count;
  uint8_t client_area_animation;
  uint16_t clipboard[kWindowClipboardMaxUnits];
  uint32_t clipboard_length;
  uint8_t clipboard_has_text;
  int32_t cursor_x, cursor_y;
  WindowFaults faults;
  uint32_t fault_error;
  uint32_t next_host_id;
  uint32_t send_timeout_ms;
  uint8_t headless_keys[256];  // the headless keyboard: bit 7 down
  X11Backend* x11;             // the X11 backend's tables (null for headless); owned
};

// ---- shared by the backends ----------------------------------------------------------

// UTF-8 (NUL-terminated) to UTF-16 with U+FFFD for each bad sequence (a
// stray byte, an overlong form, a surrogate, a cut sequence): units written
// (at most `capacity`; a pair that does not fit is left out).
uint32_t window_utf8_to_utf16(const char* utf8, uint16_t* out, uint32_t capacity);
// The PC set-1 scan code (key lparam bits 16..23) of a virtual key the engine
// reads, 0 for others.
uint32_t window_scan_code(uint32_t vk);

// ---- for backends (call with `lock` held) ----------------------------------------

// The record of a live window, or null for a stale, foreign or dying one.
WindowRecord* window_record_locked(WindowSystem* system, WindowHandle window);
// Queues an entry on queue slot `queue` and wakes it: kErrorSuccess or
// kErrorNotEnoughQuota (full; counted).
uint32_t window_queue_push_locked(WindowSystem* system, uint32_t queue, const QueueEntry& entry);
// A posted message's entry (time now, the cursor's point, `flags`). Under `lock`.
QueueEntry window_message_entry_locked(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam,
                                       int64_t lparam, uint32_t flags);
// The calling thread's queue slot (made on first use), kWindowMaxQueues when
// the table is full; and a wake-up of a queue's wait handle.
uint32_t window_current_queue_locked(WindowSystem* system);
void window_queue_wake_locked(WindowSystem* system, uint32_t queue);
// The monitor's DPI becomes `dpi` (48..960; call without `lock`): every window
// on it gets WM_SETTINGCHANGE (posted) and WM_DPICHANGED (sent; wparam the
// DPI in both words, lparam the suggested rectangle scaled about its
// top-left corner). False for a bad monitor or DPI.
bool window_monitor_set_dpi(WindowSystem* system, uint32_t monitor, uint32_t dpi);

// ---- the system ------------------------------------------------------------------

// The backend a Default request gets: headless. The X11 backend is chosen
// only when asked for (tests and tools that run their own server ask).
WindowBackend window_backend_default();
// Creates the system. Headless: one 1920x1080 monitor at 96 DPI and 60 Hz.
// X11: $DISPLAY's monitors and DPI. kErrorSuccess, kErrorNotSupported (X11
// asked for without DISPLAY or a reachable server), kErrorNotEnoughMemory,
// or the errno translation of a failed eventfd. `*out` owned by the caller.
uint32_t window_system_create(WindowBackend backend, WindowSystem** out);
// Frees the system and nulls the pointer (null harmless). No thread may be
// inside a call.
void window_system_destroy(WindowSystem** system);
// The calling thread leaves: its windows are destroyed, sends waiting on it
// end with 0, later posts and sends to it fail. Its queue slot is reused.
void window_thread_end(WindowSystem* system);
// The calling thread's id as thread messages address it.
int32_t window_current_thread_id();

// ---- classes and windows -----------------------------------------------------------

// RegisterClass: kErrorSuccess, kErrorClassAlreadyExists, kErrorInvalidParameter
// (no name or procedure, a name of 32 bytes or more), kErrorNotEnoughMemory (table full).
uint32_t window_register_class(WindowSystem* system, const char* name, WindowProc proc);
// CreateWindowEx on the calling thread, which owns the window. WM_NCCREATE
// (an answer of 0 fails the creation), WM_NCCALCSIZE, WM_CREATE (-1 fails)
// are sent with a WindowCreateInfo. A parent may be a foreign window.
// Result: the window, or 0 with `*error` (kErrorClassDoesNotExist,
// kErrorInvalidWindowHandle for a dead parent, kErrorNotEnoughMemory, the
// fault's code).
WindowHandle window_create(WindowSystem* system, uint32_t ex_style, const char* class_name, const char* title,
                           uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, WindowHandle parent,
                           void* param, uint32_t* error);
// DestroyWindow: the owner thread only (else kErrorAccessDenied). WM_DESTROY,
// then WM_NCDESTROY; the handle goes stale, its timers end.
uint32_t window_destroy_now(WindowSystem* system, WindowHandle window);
bool window_is_window(WindowSystem* system, WindowHandle window);
// The owner thread's id, 0 for none.
int32_t window_thread_id(WindowSystem* system, WindowHandle window);
bool window_set_user_data(WindowSystem* system, WindowHandle window, uint64_t value);
uint64_t window_user_data(WindowSystem* system, WindowHandle window);
// Screen rectangle (GetWindowRect) and client rectangle (from 0, 0); foreign
// windows answer their client from the backend. False when stale or faulted.
bool window_get_rect(WindowSystem* system, WindowHandle window, WindowRect* out);
bool window_get_client_rect(WindowSystem* system, WindowHandle window, WindowRect* out);
bool window_get_title(WindowSystem* system, WindowHandle window, char* out, uint32_t out_size);
// ShowWindow: the previous visibility.
bool window_show(WindowSystem* system, WindowHandle window, int32_t command);
bool window_is_visible(WindowSystem* system, WindowHandle window);
// SetWindowPos. On the owner thread it applies at once (WM_MOVE and WM_SIZE
// sent when they change); from another thread it is sent, or with
// kSwpAsyncWindowPos posted to the owner and applied in its Get/PeekMessage.
bool window_set_pos(WindowSystem* system, WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height,
                    uint32_t flags);
// The first child of `parent` with that class, or 0 (FindWindowEx).
WindowHandle window_find_child(WindowSystem* system, WindowHandle parent, const char* class_name);
uint32_t window_get_dpi(WindowSystem* system, WindowHandle window);

// ---- messages ------------------------------------------------------------------------

// PostMessage to the window's owner queue (window 0: the calling thread's):
// kErrorSuccess, kErrorInvalidWindowHandle, kErrorNotEnoughQuota (queue full),
// kErrorInvalidThreadId (the owner ended).
uint32_t window_post(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam);
uint32_t window_post_thread(WindowSystem* system, int32_t thread_id, uint32_t message, uint64_t wparam,
                            int64_t lparam);
// Posts with the injected flag (what the headless backend's input uses).
uint32_t window_post_flags(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam,
                           int64_t lparam, uint32_t flags);
void window_post_quit(WindowSystem* system, int32_t code);
// SendMessage: on the owner thread the procedure runs at once; otherwise the
// message waits in a pooled record until the owner's Get/PeekMessage runs
// it, while this thread serves sends to itself. `*error` (may be null):
// kErrorSuccess; kErrorInvalidWindowHandle; kErrorTimeout after the
// system's limit (30 s); kErrorInvalidThreadId when the owner ended first;
// kErrorNotEnoughMemory when no record is free. Failures answer 0.
int64_t window_send(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
                    uint32_t* error);
// GetMessage: waits for a message (sends and due timers are served or
// returned meanwhile); window 0 and range 0..0 take everything. Result 1, 0
// for WM_QUIT, -1 for a bad filter window.
int32_t window_get_message(WindowSystem* system, WindowMsg* out, WindowHandle window, uint32_t min, uint32_t max);
// PeekMessage: serves pending sends, then answers true with the first
// matching message (removed with kPmRemove).
bool window_peek_message(WindowSystem* system, WindowMsg* out, WindowHandle window, uint32_t min, uint32_t max,
                         uint32_t remove);
// Like GetMessage, but gives up after `timeout_ms`: 1, 0 (WM_QUIT), or 2 on time-out.
int32_t window_wait_message(WindowSystem* system, WindowMsg* out, uint32_t timeout_ms);
// TranslateMessage: a key-down posts WM_CHAR (WM_SYSCHAR with Alt) for the
// keys that type (letters, digits, space, Return, Escape, BackSpace, Tab).
bool window_translate(WindowSystem* system, const WindowMsg* msg);
// DispatchMessage: the window's procedure (0 for a stale window or a thread message).
int64_t window_dispatch(WindowSystem* system, const WindowMsg* msg);
// DefWindowProc: WM_CLOSE destroys the window; Alt+F4 closes through
// WM_SYSCOMMAND SC_CLOSE; WM_NCLBUTTONDOWN on a caption or border runs the
// modal move/size loop; WM_NCHITTEST answers HTCLIENT; WM_MOUSEACTIVATE
// MA_ACTIVATE; the rest 0.
int64_t window_default_proc(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam,
                            int64_t lparam);
// The readable descriptor (epoll) that is ready while the calling thread's
// queue may hold something; a wait_any over it is MsgWaitForMultipleObjects.
// fd -1 when the thread has no queue and none can be made.
bool window_queue_wait_handle(WindowSystem* system, WaitHandle* out);
// Posts dropped because the calling thread's queue was full.
uint64_t window_queue_dropped(WindowSystem* system);

// ---- timers, keys, focus, capture --------------------------------------------------

// SetTimer / KillTimer on the calling thread (the window's owner): WM_TIMER
// is generated by Get/PeekMessage when due and nothing else is pending.
bool window_set_timer(WindowSystem* system, WindowHandle window, uint64_t id, uint32_t period_ms);
bool window_kill_timer(WindowSystem* system, WindowHandle window, uint64_t id);
// GetKeyState for the calling thread: bit 15 down, bit 0 toggled, as its
// queue has read key messages so far.
int16_t window_key_state(WindowSystem* system, uint32_t vk);
// SetKeyboardState for one key of the calling thread: marks it down or up
// (scripted input holds Control down for the length of a send).
void window_set_key_down(WindowSystem* system, uint32_t vk, bool down);
WindowHandle window_set_capture(WindowSystem* system, WindowHandle window);
bool window_release_capture(WindowSystem* system);
WindowHandle window_get_capture(WindowSystem* system);
WindowHandle window_set_focus(WindowSystem* system, WindowHandle window);
WindowHandle window_get_focus(WindowSystem* system);
// TrackMouseEvent(TME_LEAVE): one WM_MOUSELEAVE when the cursor next leaves.
bool window_track_leave(WindowSystem* system, WindowHandle window);

// GetCursorPos (the last pointer position the backend saw) and ScreenToClient.
void window_cursor_pos(WindowSystem* system, int32_t* x, int32_t* y);
bool window_screen_to_client(WindowSystem* system, WindowHandle window, int32_t* x, int32_t* y);
// SetThreadDpiAwarenessContext for the calling thread: the previous context
// (kDpiAwarenessPerMonitorV2 and the others keep their Win32 values).
int64_t window_set_thread_dpi_awareness(WindowSystem* system, int64_t context);

// ---- monitors, settings, hooks, clipboard, IME -------------------------------------------

// The monitor nearest the window (MonitorFromWindow, nearest): its index or -1.
int32_t window_monitor_nearest(WindowSystem* system, WindowHandle window);
bool window_monitor_info(WindowSystem* system, int32_t monitor, WindowMonitor* out);
// The union of the monitors (SM_*VIRTUALSCREEN).
WindowRect window_virtual_screen(WindowSystem* system);
// SystemParametersInfo(SPI_GETCLIENTAREAANIMATION).
bool window_client_area_animation(WindowSystem* system);
// SetWinEventHook(EVENT_OBJECT_LOCATIONCHANGE) on a foreign window: 0 on
// failure, else the hook; `proc` runs on the calling thread.
uint32_t window_hook_location(WindowSystem* system, WindowHandle target, WindowEventProc proc);
bool window_unhook(WindowSystem* system, uint32_t hook);
// The clipboard's CF_UNICODETEXT: true with `*length` units copied (at most
// `capacity`), false when there is none or the clipboard fails.
bool window_clipboard_text(WindowSystem* system, uint16_t* out, uint32_t capacity, uint32_t* length);
bool window_clipboard_has_text(WindowSystem* system);
// ImmAssociateContext (attach the default context or none), the composition
// cancel, the composition and candidate placements, ImmGetCompositionString
// (`result` true: GCS_RESULTSTR) into `out`: units copied.
bool window_ime_associate(WindowSystem* system, WindowHandle window, bool attach);
bool window_ime_cancel(WindowSystem* system, WindowHandle window);
bool window_ime_place(WindowSystem* system, WindowHandle window, int32_t composition_x, int32_t composition_y,
                      int32_t candidate_x, int32_t candidate_y);
uint32_t window_ime_string(WindowSystem* system, WindowHandle window, bool result, uint16_t* out,
                           uint32_t capacity);

}  // namespace media::platform
