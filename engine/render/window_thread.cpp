#include "engine/render/window_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_device.h"
#include "engine/render/view_part.h"
#include "engine/render/view_transform.h"

namespace media::render {

using namespace platform;

namespace {

// A creation request handed to the window thread. It lives in this pool,
// not on the creator's stack, so a window thread that answers after the
// creator gave up writes into a slot that still exists; the state word
// tells it that nobody waits any more, and it destroys the orphan window.
enum RequestState : uint32_t {
  kRequestFree = 0,
  kRequestFilling = 1,   // claimed by a creator, not yet posted
  kRequestPosted = 2,
  kRequestCreating = 3,  // the window thread is making the window
  kRequestAnswered = 4,  // the window (or none) is in the slot, `done` set
  kRequestAbandoned = 5, // the creator stopped waiting
};

inline constexpr uint32_t kRequestSlots = 8;

struct CreateRequest {
  std::atomic<uint32_t> state;  // transitions by compare-exchange (acq_rel)
  PlayerView* view;
  uint32_t width, height;
  WindowHandle parent;
  WindowHandle window;  // out
  uint32_t hook;        // out (a child's location hook)
  Event done;           // manual-reset; made with the thread, kept for the process
};

// What exists once per process: the window system, the thread and the pool.
struct WindowThreadShared {
  OnceFlag system_once;
  WindowSystem* system;
  OnceFlag thread_once;
  Thread thread;
  Event started;
  std::atomic<int32_t> thread_id;  // release by the thread, acquire by creators
  std::atomic<uint32_t> create_wait_ms;
  CreateRequest requests[kRequestSlots];
};

WindowThreadShared g_shared;

PlayerView* view_of(WindowSystem* system, WindowHandle window) {
  return reinterpret_cast<PlayerView*>(window_user_data(system, window));
}

// What the process's first ask wants: a backend, and whether the headless
// one stands in when that backend cannot be made.
struct SystemRequest {
  WindowBackend backend;
  uint8_t headless_otherwise;
};

void make_system(void* context) {
  const SystemRequest asked =
      context != nullptr ? *static_cast<const SystemRequest*>(context) : SystemRequest{WindowBackend::Default, 0};
  WindowSystem* system = nullptr;
  if (window_system_create(asked.backend, &system) == kErrorSuccess) {
    g_shared.system = system;
  } else if (asked.headless_otherwise != 0 && window_system_create(WindowBackend::Headless, &system) == kErrorSuccess) {
    g_shared.system = system;
  }
}

void start_thread(void*) {
  thread_construct(&g_shared.thread);
  uint32_t os_error = 0;
  // The pool's events are made once here (a static record starts with fd 0,
  // which is not "no event"); a slot whose event could not be made is never used.
  for (CreateRequest& r : g_shared.requests) {
    event_construct(&r.done);
    if (!event_create(&r.done, true, false, &os_error)) event_construct(&r.done);
  }
  if (window_process_system() == nullptr || !event_create(&g_shared.started, true, false, &os_error)) return;
  if (!thread_start(&g_shared.thread, "media window", window_thread_main, &g_shared.started, &os_error)) return;
  WaitHandle h = event_wait_handle(&g_shared.started);
  // The thread publishes its id before it sets the event; without it in 10 s
  // every later window-thread creation fails.
  (void)wait_any(&h, 1, kWindowWaitMs);
}

// Width and height of `src` fitted into `lw` x `lh` keeping the aspect: a side
// is shortened only when the aspect-correct side is more than 2 pixels shorter.
void fit_into(uint32_t sw, uint32_t sh, uint32_t lw, uint32_t lh, uint32_t* ow, uint32_t* oh) {
  if (sw == 0 || sh == 0) {
    *ow = lw, *oh = lh;
    return;
  }
  const double scale = std::min(double(lw) / sw, double(lh) / sh);
  uint32_t w = uint32_t(std::max<int64_t>(1, std::llround(sw * scale)));
  uint32_t h = uint32_t(std::max<int64_t>(1, std::llround(sh * scale)));
  if (w + 2 >= lw) w = lw;
  if (h + 2 >= lh) h = lh;
  *ow = w, *oh = h;
}

// A window the window thread owns can be given away: unbound from this
// view it stays on screen, and the next view adopts it (presenter_create).
bool window_can_move(PlayerView* view, WindowHandle window) {
  WindowSystem* system = view->win.system;
  return view->window_thread_mode != 0 && view->win.host_parent == 0 && view->offscreen == 0 && system != nullptr &&
         system == window_process_system() && window_is_window(system, window);
}

void presenter_window_destroy(PresenterWindow* pw) {
  auto* view = static_cast<PlayerView*>(pw->owner);
  if (view != nullptr && pw->handle != 0) {
    const WindowHandle window = pw->handle;
    if (view->give_window_away != 0 && window_can_move(view, window)) {
      window_bind_view(view->win.system, window, nullptr);
      view->handover = WindowHandover{window, view->win.fullscreen, view->win.saved_rect};
    } else {
      window_destroy(view->win.system, window);
    }
    view->win.window = 0;
  }
  pw->handle = 0;
}

// The handed-over window, bound to `view`, with its client size; 0 when it
// is gone or has no client area (the caller then makes a window).
WindowHandle adopt_window(PlayerView* view, uint32_t* width, uint32_t* height) {
  const WindowHandle window = view->adopt.window;
  WindowRect client{};
  if (window == 0 || !window_can_move(view, window) || !window_get_client_rect(view->win.system, window, &client) ||
      client.right - client.left < 1 || client.bottom - client.top < 1) {
    return 0;
  }
  window_bind_view(view->win.system, window, view);
  *width = uint32_t(std::min<int64_t>(int64_t(client.right) - client.left, kWindowMaxSide));
  *height = uint32_t(std::min<int64_t>(int64_t(client.bottom) - client.top, kWindowMaxSide));
  return window;
}

bool window_fail(PlayerView* view, uint32_t hr) {
  view->last_hresult = int32_t(hr);
  return false;
}

// The window-thread creation: post the request, wait, take the answer or
// abandon the slot.
WindowHandle create_on_window_thread(PlayerView* view, uint32_t width, uint32_t height, uint32_t* hook) {
  if (!window_thread_start()) return 0;
  CreateRequest* r = nullptr;
  uint32_t slot = 0;
  for (; slot < kRequestSlots; ++slot) {
    uint32_t expected = kRequestFree;
    if (g_shared.requests[slot].state.compare_exchange_strong(expected, kRequestFilling, std::memory_order_acq_rel)) {
      r = &g_shared.requests[slot];
      break;
    }
  }
  if (r == nullptr) return 0;
  if (r->done.fd < 0) {
    r->state.store(kRequestFree, std::memory_order_release);
    return 0;
  }
  event_reset(&r->done);
  r->view = view;
  r->width = width;
  r->height = height;
  r->parent = view->win.host_parent;
  r->window = 0;
  r->hook = 0;
  r->state.store(kRequestPosted, std::memory_order_release);
  if (window_post_thread(view->win.system, window_thread_id(), kWindowMsgCreate, 0, int64_t(slot)) != kErrorSuccess) {
    // Nobody saw the slot: take it back unless the thread got it after all.
    uint32_t expected = kRequestPosted;
    if (r->state.compare_exchange_strong(expected, kRequestFree, std::memory_order_acq_rel)) return 0;
  }
  uint32_t wait_ms = g_shared.create_wait_ms.load(std::memory_order_relaxed);
  WaitHandle h = event_wait_handle(&r->done);
  (void)wait_any(&h, 1, wait_ms != 0 ? wait_ms : kWindowWaitMs);
  // One exchange decides: answered before it, the window is ours; else the
  // window thread finds the slot abandoned and cleans up after itself.
  uint32_t was = r->state.exchange(kRequestAbandoned, std::memory_order_acq_rel);
  if (was != kRequestAnswered) return 0;
  WindowHandle window = r->window;
  *hook = r->hook;
  r->state.store(kRequestFree, std::memory_order_release);
  return window;
}

WindowHandle create_child(WindowSystem* system, WindowHandle host, uint32_t width, uint32_t height, void* param,
                          uint32_t* hook) {
  int64_t previous = window_set_thread_dpi_awareness(system, kDpiAwarenessPerMonitorV2);
  uint32_t error = 0;
  WindowHandle child = window_create(system, kWsExNoParentNotify, kWindowClassName, "",
                                     kWsChild | kWsClipSiblings | kWsClipChildren, 0, 0, int32_t(width),
                                     int32_t(height), host, param, &error);
  window_set_thread_dpi_awareness(system, previous);
  if (child != 0 && hook != nullptr) *hook = window_hook_location(system, host, window_follow_host_size);
  return child;
}

// The window is made without the view and bound to it only while the
// creator still waits, so a window nobody waits for never touches a view
// that may be gone by then.
void serve_create(WindowSystem* system, uint64_t slot) {
  if (slot >= kRequestSlots) return;
  CreateRequest* r = &g_shared.requests[slot];
  uint32_t expected = kRequestPosted;
  if (!r->state.compare_exchange_strong(expected, kRequestCreating, std::memory_order_acq_rel)) {
    // Abandoned before the thread came to it: nothing was made.
    if (expected == kRequestAbandoned) r->state.store(kRequestFree, std::memory_order_release);
    return;
  }
  WindowHandle window = 0;
  uint32_t hook = 0;
  if (r->parent == 0) {
    uint32_t error = 0;
    window = window_create(system, 0, kWindowClassName, kWindowTitle, kWsPopup | kWsThickFrame, 80, 80,
                           int32_t(r->width), int32_t(r->height), 0, nullptr, &error);
  } else {
    window = create_child(system, r->parent, r->width, r->height, nullptr, &hook);
  }
  // No message is dispatched on this thread between the bind and the
  // exchange below, so an abandoned window is unbound before anything reads it.
  if (window != 0) window_set_user_data(system, window, reinterpret_cast<uint64_t>(r->view));
  r->window = window;
  r->hook = hook;
  expected = kRequestCreating;
  if (r->state.compare_exchange_strong(expected, kRequestAnswered, std::memory_order_acq_rel)) {
    event_signal(&r->done);
    return;
  }
  // The creator gave up while the window was being made: nobody owns it.
  if (window != 0) {
    window_set_user_data(system, window, 0);
    if (hook != 0) window_unhook(system, hook);
    window_destroy_now(system, window);
  }
  r->state.store(kRequestFree, std::memory_order_release);
}

}  // namespace

void view_window_construct(ViewWindow* w) {
  w->system = nullptr;
  w->window = 0;
  w->host_parent = 0;
  w->location_hook = 0;
  event_construct(&w->input_event);
  w->surface = nullptr;
  w->perception = nullptr;
  w->close_requested.store(0, std::memory_order_relaxed);
  w->window_dpi.store(96, std::memory_order_relaxed);
  w->requested_size.store(0, std::memory_order_relaxed);
  w->fullscreen_requests.store(0, std::memory_order_relaxed);
  w->fullscreen_published.store(0, std::memory_order_relaxed);
  w->palette_enabled.store(0, std::memory_order_relaxed);
  w->input_lock.store(0, std::memory_order_relaxed);
  w->input_dropped.store(0, std::memory_order_relaxed);
  w->input_ring_dropped.store(0, std::memory_order_relaxed);
  w->client_width = w->client_height = 0;
  w->limit_width = w->limit_height = 0;
  w->picture_width = w->picture_height = 0;
  w->fullscreen = 0;
  w->saved_rect = WindowRect{0, 0, 0, 0};
  w->created_time = 0;
  w->reduced_motion = 0;
  w->modifiers = 0;
  w->wheel_remainder = 0;
  w->own_tracking = w->own_capture = 0;
  w->dock_paused = 0;
  w->failed_exact_seeks = 0;
  w->palette_submissions = w->palette_denials = 0;
  w->latency_count = 0;
  w->latency_total = w->latency_max = w->latency_from = 0;
  w->thread_tracking = w->thread_capture = 0;
  w->gesture = nullptr;
  w->gesture_context = nullptr;
  w->submit = nullptr;
  w->submit_context = nullptr;
  w->preview = nullptr;
  w->preview_context = nullptr;
  w->key_hook = nullptr;
  w->key_hook_context = nullptr;
  w->modal_pass = nullptr;
  w->modal_pass_context = nullptr;
  w->status = nullptr;
  w->status_context = nullptr;
  w->dock = nullptr;
  w->palette = nullptr;
  for (InjectedInput& e : w->injected) {
    e.message = 0;
    e.wparam = e.lparam = 0;
    e.used.store(0, std::memory_order_relaxed);
  }
  // The ring lives in the record: align its block to the header's 64 bytes.
  core::spsc_ring_construct(&w->input_ring);
  auto at = reinterpret_cast<uintptr_t>(w->input_ring_storage);
  uint8_t* block = w->input_ring_storage + ((64 - (at & 63)) & 63);
  (void)core::spsc_ring_create_in(&w->input_ring, block, kInputRingBlockBytes, kInputRingRecords,
                                  sizeof(InputEventRecord));
}

void view_window_release(ViewWindow* w) {
  window_surface_destroy(&w->surface);
  event_destroy(&w->input_event);
}

WindowSystem* window_process_system() {
  once_run(&g_shared.system_once, make_system, nullptr);
  return g_shared.system;
}

WindowSystem* window_process_system_on(WindowBackend backend) {
  SystemRequest request{backend, 0};
  once_run(&g_shared.system_once, make_system, &request);
  return g_shared.system;
}

WindowSystem* window_process_system_for_windows() {
  char value[16] = {};
  const bool forced_headless = files_environment("VELIO_WINDOW_BACKEND", value, sizeof value) != 0 &&
                               std::strcmp(value, "headless") == 0;
  char display[2];
  const bool display_named = files_environment("DISPLAY", display, sizeof display) != 0;
  SystemRequest request{forced_headless || !display_named ? WindowBackend::Headless : WindowBackend::X11, 1};
  once_run(&g_shared.system_once, make_system, &request);
  return g_shared.system;
}

bool window_thread_start() {
  once_run(&g_shared.thread_once, start_thread, nullptr);
  return window_thread_id() != 0;
}

int32_t window_thread_id() { return g_shared.thread_id.load(std::memory_order_acquire); }

void window_thread_set_create_wait(uint32_t ms) { g_shared.create_wait_ms.store(ms, std::memory_order_relaxed); }

void window_thread_main(void* context) {
  auto* started = static_cast<Event*>(context);
  WindowSystem* system = window_process_system();
  window_set_thread_dpi_awareness(system, kDpiAwarenessPerMonitorV2);
  WindowMsg msg{};
  window_peek_message(system, &msg, 0, 0, 0, kPmNoRemove);  // makes the queue
  g_shared.thread_id.store(window_current_thread_id(), std::memory_order_release);
  event_signal(started);
  while (window_get_message(system, &msg, 0, 0, 0) > 0) {
    if (msg.window == 0 && msg.message == kWindowMsgCreate) {
      serve_create(system, uint64_t(msg.lparam));
      continue;
    }
    uint8_t pass = kInputPass;
    PlayerView* view = msg.window != 0 ? view_of(system, msg.window) : nullptr;
    if (view != nullptr && view->win.input_lock.load(std::memory_order_acquire) != 0) {
      pass = input_lock_filter(view, msg.message, msg.wparam, uint64_t(msg.lparam));
    }
    if (pass == kInputDrop) continue;
    if (pass == kInputPass) window_translate(system, &msg);
    window_dispatch(system, &msg);
  }
}

int64_t window_proc(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == kWmNcCreate) {
    const auto* info = reinterpret_cast<const WindowCreateInfo*>(lparam);
    window_set_user_data(system, window, reinterpret_cast<uint64_t>(info != nullptr ? info->param : nullptr));
  }
  PlayerView* view = view_of(system, window);
  switch (message) {
    case kWindowMsgBind: {
      window_set_user_data(system, window, uint64_t(lparam));
      auto* bound = reinterpret_cast<PlayerView*>(lparam);
      if (bound != nullptr) {
        // This runs on the window's thread: the pair that thread keeps.
        if (bound->window_thread_mode != 0) {
          bound->win.thread_tracking = bound->win.thread_capture = 0;
        } else {
          bound->win.own_tracking = bound->win.own_capture = 0;
        }
      }
      return 0;
    }
    case kWindowMsgDestroy:
      window_destroy_now(system, window);
      return 0;
    case kWindowMsgStall:
      thread_sleep_ms(uint32_t(std::min<uint64_t>(wparam, 600000)));
      return 0;
    default:
      break;
  }
  // A host that destroys its window takes the child with it, and a window
  // destroyed under the player (another X client destroyed it) shows
  // nothing more: either way the run ends as closed.
  if (message == kWmDestroy && view != nullptr) {
    if (view->win.host_parent != 0 && view->win.location_hook != 0) {
      window_unhook(system, view->win.location_hook);
      view->win.location_hook = 0;
    }
    view->win.close_requested.store(1, std::memory_order_release);
    event_signal(&view->win.input_event);
  }
  if (view == nullptr) {
    switch (message) {
      case kWmNcCalcSize:
        if (wparam != 0) return 0;
        break;
      case kWmGetMinMaxInfo: {
        auto* info = reinterpret_cast<WindowMinMaxInfo*>(lparam);
        if (info != nullptr) info->min_track_x = 320, info->min_track_y = 180;
        return 0;
      }
      case kWmEraseBkgnd:
        return 1;
      default:
        break;
    }
    return window_default_proc(system, window, message, wparam, lparam);
  }
  if (view->window_thread_mode != 0) return window_proc_threaded(view, window, message, wparam, lparam);
  view->win.modifiers = input_modifiers(system);
  return window_input_dispatch(view, window, message, wparam, lparam, clock_now_100ns());
}

WindowHandle window_create_child(PlayerView* view, WindowHandle host, uint32_t width, uint32_t height,
                                 uint32_t* hook) {
  return create_child(view->win.system, host, width, height, view, hook);
}

void window_follow_host_size(WindowSystem* system, uint32_t, uint32_t, WindowHandle window, int32_t object_id,
                             int32_t child_id) {
  if (object_id != 0 || child_id != 0) return;
  WindowHandle child = window_find_child(system, window, kWindowClassName);
  if (child == 0 || window_thread_id(system, child) != window_current_thread_id()) return;
  WindowRect host{}, own{};
  if (!window_get_client_rect(system, window, &host) || !window_get_client_rect(system, child, &own)) return;
  const int32_t w = host.right - host.left, h = host.bottom - host.top;
  if (w <= 0 || h <= 0 || (w == own.right - own.left && h == own.bottom - own.top)) return;
  window_set_pos(system, child, 0, 0, w, h, kSwpNoMove | kSwpNoZOrder | kSwpNoActivate);
}

bool presenter_create(PlayerView* view, uint32_t width, uint32_t height, uint32_t surface_count, bool show,
                      uint32_t prefill_depth, bool activate, uint32_t picture_width, uint32_t picture_height,
                      uint64_t sample_aspect) {
  // 1.-3. Arguments.
  if (view->core.device != nullptr) return window_fail(view, kHrFail);
  if (width == 0 || height == 0 || width > kWindowMaxSide || height > kWindowMaxSide || surface_count == 0 ||
      surface_count > 32) {
    return window_fail(view, kHrInvalidArg);
  }
  ViewWindow* w = &view->win;
  if (w->system == nullptr) w->system = window_process_system();
  if (w->system == nullptr) return window_fail(view, kHrFail);
  WindowSystem* system = w->system;
  if (view->offscreen != 0) {
    if (view->offscreen_width < 16 || view->offscreen_width > kWindowMaxSide || view->offscreen_height < 16 ||
        view->offscreen_height > kWindowMaxSide) {
      return window_fail(view, kHrInvalidArg);
    }
    width = view->offscreen_width;
    height = view->offscreen_height;
  }
  if (w->host_parent != 0) {
    WindowRect client{};
    if (!window_is_window(system, w->host_parent) || !window_get_client_rect(system, w->host_parent, &client)) {
      return window_fail(view, kHrInvalidArg);
    }
    width = uint32_t(std::clamp<int64_t>(int64_t(client.right) - client.left, 64, kWindowMaxSide));
    height = uint32_t(std::clamp<int64_t>(int64_t(client.bottom) - client.top, 64, kWindowMaxSide));
  }
  // 4. A new picture: no target, no seek generation seen.
  view->track_id = -1;
  view->track_time = kPresenterTimeNone;
  view->track_measure_time = kPresenterTimeNone;
  view->followed_x = view->followed_y = 0.5f;
  // 5. The queue and the counter.
  if (view->queue.count != 0 || (prefill_depth > 14 && prefill_depth != UINT32_MAX))
    return window_fail(view, kHrInvalidArg);
  view->queue.reorder_depth = prefill_depth;
  view->decoder_surface_count = surface_count;
  const int64_t frequency = clock_counter_frequency();
  if (frequency < 1 || frequency > 922337203685) return window_fail(view, kHrFail);
  // 6. The class, once per process.
  uint32_t registered = window_register_class(system, kWindowClassName, window_proc);
  if (registered != kErrorSuccess && registered != kErrorClassAlreadyExists) {
    return window_fail(view, hresult_from_win32(registered));
  }
  int64_t previous_dpi = window_set_thread_dpi_awareness(system, kDpiAwarenessPerMonitorV2);
  // 7. The window.
  uint32_t hook = 0;
  WindowHandle window = 0;
  if (view->window_thread_mode != 0) {
    uint32_t os_error = 0;
    if (w->input_event.fd < 0 && !event_create(&w->input_event, false, false, &os_error)) {
      window_set_thread_dpi_awareness(system, previous_dpi);
      return window_fail(view, kHrFail);
    }
    window = adopt_window(view, &width, &height);
    view->same_window = window != 0 ? 1 : 0;
    if (window == 0 && system == window_process_system()) window = create_on_window_thread(view, width, height, &hook);
  } else if (w->host_parent != 0) {
    window = window_create_child(view, w->host_parent, width, height, &hook);
  } else {
    uint32_t error = 0;
    window = window_create(system, 0, kWindowClassName, kWindowTitle, kWsPopup | kWsThickFrame, 80, 80,
                           int32_t(width), int32_t(height), 0, view, &error);
  }
  // 8. The largest client size the picture may need.
  uint32_t limit_w = 64, limit_h = 64;
  if (picture_width != 0 && picture_height != 0) {
    WindowRect screen = window_virtual_screen(system);
    limit_w = std::min<uint32_t>(kWindowMaxSide, std::max<uint32_t>(uint32_t(screen.right - screen.left), width));
    limit_h = std::min<uint32_t>(kWindowMaxSide, std::max<uint32_t>(uint32_t(screen.bottom - screen.top), height));
    uint64_t display = display_size_from_aspect(picture_width, picture_height, sample_aspect);
    uint32_t dw = uint32_t(display & 0xFFFFFFFFu), dh = uint32_t(display >> 32);
    if (orientation_swaps_axes(&view->conversion.orientation)) std::swap(dw, dh);
    uint32_t pw = 0, ph = 0, rw = 0, rh = 0;
    fit_into(dw, dh, limit_w, limit_h, &pw, &ph);
    fit_into(width, height, limit_w, limit_h, &rw, &rh);
    limit_w = std::max({limit_w, pw, rw});
    limit_h = std::max({limit_h, ph, rh});
  }
  // 9. What the window gives the view.
  window_set_thread_dpi_awareness(system, previous_dpi);
  if (window == 0) return window_fail(view, view->last_hresult != 0 ? uint32_t(view->last_hresult) : kHrFail);
  // A folder session's renderer for this window, kept from its last view
  // (its slots when they hold the largest picture this one may need).
  bool slots_fit = false;
  view->renderer_kept = view->part != nullptr && view_part_adopt(view->part, view, window, limit_w, limit_h, &slots_fit) ? 1 : 0;
  view->slots_kept = slots_fit ? 1 : 0;
  if (slots_fit) {
    limit_w = view->alloc_width;
    limit_h = view->alloc_height;
  }
  w->window = window;
  w->location_hook = hook;
  w->client_width = width;
  w->client_height = height;
  w->limit_width = limit_w;
  w->limit_height = limit_h;
  w->created_time = clock_now_100ns();
  uint32_t dpi = window_get_dpi(system, window);
  view->dpi = dpi != 0 ? dpi : 96;
  view->dpi_scale = dpi != 0 ? float(dpi) / 96.0f : 1.0f;
  w->window_dpi.store(view->dpi, std::memory_order_relaxed);
  // An adopted window keeps the full screen it was left in.
  w->fullscreen = view->same_window != 0 ? view->adopt.full_screen : 0;
  if (view->same_window != 0) w->saved_rect = view->adopt.restore_rect;
  w->fullscreen_published.store(w->fullscreen, std::memory_order_release);
  if (w->dock != nullptr) dock_init(w->dock, float(width), float(height), 0, false, view->dpi_scale);
  if (view->window_thread_mode != 0) {
    window_post(system, window, kWindowMsgImeAssociation, 0, 0);
  } else {
    window_ime_associate(system, window, false);
  }
  w->picture_width = picture_width;
  w->picture_height = picture_height;
  // A new window measures its conversions afresh: nothing of an earlier
  // window's samples, level or mode carries over.
  const QualitySettings settings = view->conversion.governor.settings;  // a copy: the init clears the record first
  quality_init(&view->conversion.governor, settings);
  view->core.window = PresenterWindow{window, 0, presenter_window_destroy, view};
  view->target_window = window;
  view->host_child = w->host_parent != 0 ? 1 : 0;
  view->target_width = width;
  view->target_height = height;
  view->alloc_width = limit_w;
  view->alloc_height = limit_h;
  // A kept swap chain keeps its size until the first pass resizes it to
  // the window's client area.
  if (view->renderer_kept != 0 && (view->core.core_width != width || view->core.core_height != height)) {
    view->target_width = view->core.core_width;
    view->target_height = view->core.core_height;
    view->pending_width = width;
    view->pending_height = height;
    view->resize_pending = 1;
  }
  if (view->offscreen == 0 && view->present_target == nullptr) {
    uint32_t hr = window_surface_create(system, window, &w->surface);
    if (hr != kHrOk) return window_fail(view, hr);
    view->present_target = w->surface;
  }
  // 10. The renderer (its refresh period comes from the window's monitor).
  if (!presenter_init_renderer(view)) return false;
  // 11. Shown, and cleared once when the view asks for it (its timings go
  // to the statistics; a failed first present leaves the window as it is).
  if (show) {
    window_show(system, window, activate && w->host_parent == 0 ? kSwShow : kSwShowNoActivate);
    if (view->first_present_wanted != 0) presenter_first_present(view);
  }
  return true;
}

void window_bind_view(WindowSystem* system, WindowHandle window, PlayerView* view) {
  if (system == nullptr || window == 0) return;
  if (window_thread_id(system, window) != window_current_thread_id()) {
    window_send(system, window, kWindowMsgBind, 0, reinterpret_cast<int64_t>(view), nullptr);
    return;
  }
  window_proc(system, window, kWindowMsgBind, 0, reinterpret_cast<int64_t>(view));
}

void window_destroy(WindowSystem* system, WindowHandle window) {
  if (system == nullptr || window == 0) return;
  if (window_thread_id(system, window) != window_current_thread_id()) {
    window_send(system, window, kWindowMsgDestroy, 0, 0, nullptr);
    return;
  }
  window_destroy_now(system, window);
}

int64_t window_send(PlayerView* view, uint32_t message, uint64_t wparam, int64_t lparam) {
  ViewWindow* w = &view->win;
  if (w->window == 0 || w->system == nullptr) return 0;
  if (view->window_thread_mode != 0) {
    w->modifiers = input_modifiers(w->system);
    return window_input_dispatch(view, w->window, message, wparam, lparam, clock_now_100ns());
  }
  return platform::window_send(w->system, w->window, message, wparam, lparam, nullptr);
}

bool window_post_stall(PlayerView* view, uint32_t ms) {
  ViewWindow* w = &view->win;
  if (w->window == 0 || w->system == nullptr) return false;
  return window_post(w->system, w->window, kWindowMsgStall, ms, 0) == kErrorSuccess;
}

void window_request_size(PlayerView* view, uint32_t width, uint32_t height) {
  if (width < 1 || width > kWindowMaxRequest || height < 1 || height > kWindowMaxRequest) return;
  view->pending_width = width;
  view->pending_height = height;
  view->resize_pending = 1;
}

void window_take_requested_size(PlayerView* view) {
  const uint64_t size = view->win.requested_size.exchange(0, std::memory_order_acq_rel);
  window_request_size(view, uint32_t(size >> 32), uint32_t(size & 0xFFFFFFFFu));
}

void window_toggle_fullscreen(PlayerView* view) {
  ViewWindow* w = &view->win;
  if (w->window == 0) return;
  if (w->host_parent != 0) {
    w->fullscreen_requests.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool threaded = view->window_thread_mode != 0;
  const uint32_t async = threaded ? kSwpAsyncWindowPos : 0;
  WindowRect target{};
  if (w->fullscreen != 0) {
    w->fullscreen = 0;
    target = w->saved_rect;
    window_set_pos(w->system, w->window, target.left, target.top, target.right - target.left,
                   target.bottom - target.top, kSwpNoZOrder | kSwpFrameChanged | kSwpNoActivate | async);
  } else {
    if (!window_get_rect(w->system, w->window, &w->saved_rect)) return;
    WindowMonitor monitor{};
    const int32_t nearest = window_monitor_nearest(w->system, w->window);
    if (nearest < 0 || !window_monitor_info(w->system, nearest, &monitor)) return;
    w->fullscreen = 1;
    target = monitor.rect;
    window_set_pos(w->system, w->window, target.left, target.top, target.right - target.left,
                   target.bottom - target.top, kSwpFrameChanged | kSwpNoActivate | async);
  }
  if (threaded) window_request_size(view, uint32_t(target.right - target.left), uint32_t(target.bottom - target.top));
  w->fullscreen_published.store(w->fullscreen, std::memory_order_release);
}

int64_t window_hit_test(WindowSystem* system, WindowHandle window, int64_t lparam, bool fullscreen, float dpi_scale) {
  bool child = false;
  {
    std::lock_guard<std::mutex> g(system->lock);
    const WindowRecord* r = window_record_locked(system, window);
    if (r == nullptr) return kHtClient;
    child = (r->style & kWsChild) != 0;
  }
  if (child || fullscreen) return kHtClient;
  int32_t x = int16_t(uint64_t(lparam) & 0xFFFF), y = int16_t((uint64_t(lparam) >> 16) & 0xFFFF);
  WindowRect client{};
  if (!window_screen_to_client(system, window, &x, &y) || !window_get_client_rect(system, window, &client)) {
    return kHtClient;
  }
  const float scale = std::isfinite(dpi_scale) ? dpi_scale : 1.0f;
  const int32_t width = client.right - client.left, height = client.bottom - client.top;
  const int32_t b = int32_t(6.0f * scale), c = int32_t(24.0f * scale);
  if (y < b && x < b) return kHtTopLeft;
  if (y < b && x >= width - b) return kHtTopRight;
  if (y >= height - b) {
    if (x < b) return kHtBottomLeft;
    if (x >= width - b) return kHtBottomRight;
  }
  if (x < b) return kHtLeft;
  if (x >= width - b) return kHtRight;
  if (y < b) return kHtTop;
  if (y >= height - b) return kHtBottom;
  if (y < 0) return kHtClient;
  if (y < c) return kHtCaption;
  return kHtClient;
}

}  // namespace media::render
