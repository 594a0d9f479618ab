// A view with its window on the process's headless window system, the
// overlay models window input drives, and recording stand-ins for every
// player interface (gesture, submit, preview, key hook, modal pass, status).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/clock/clock.h"
#include "engine/platform/window/window_headless.h"
#include "engine/render/player_view.h"
#include "engine/render/window_input.h"
#include "engine/render/window_thread.h"
#include "tests/core/test_support.h"

namespace velio_test {

using namespace media;
using namespace media::platform;
using namespace media::render;
using media::test::before;
using media::test::wait_end;

struct Recording {
  std::mutex lock;
  std::vector<GestureEvent> gestures;
  std::vector<std::string> submits;
  std::vector<uint32_t> keys;
  std::vector<std::string> statuses;
  std::vector<float> holds;
  int modal_passes = 0;
  bool gesture_answer = true;
  bool submit_answer = true;

  std::string last_status() {
    std::lock_guard<std::mutex> g(lock);
    return statuses.empty() ? std::string() : statuses.back();
  }
  size_t gesture_count(uint8_t code) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const GestureEvent& e : gestures) n += e.code == code;
    return n;
  }
};

inline bool record_gesture(void* c, const GestureEvent* g) {
  auto* r = static_cast<Recording*>(c);
  std::lock_guard<std::mutex> l(r->lock);
  r->gestures.push_back(*g);
  return r->gesture_answer;
}
inline bool record_submit(void* c, const char* utf8, uint32_t length) {
  auto* r = static_cast<Recording*>(c);
  std::lock_guard<std::mutex> l(r->lock);
  r->submits.emplace_back(utf8, length);
  return r->submit_answer;
}
inline uint8_t record_preview(void*, const char*, uint32_t, uint32_t* matches) {
  *matches = 0;
  return 0;
}
inline void record_key(void* c, uint32_t vk) {
  auto* r = static_cast<Recording*>(c);
  std::lock_guard<std::mutex> l(r->lock);
  r->keys.push_back(vk);
}
inline void record_modal(void* c) {
  auto* r = static_cast<Recording*>(c);
  std::lock_guard<std::mutex> l(r->lock);
  ++r->modal_passes;
}
inline void record_status(void* c, const char* utf8, uint32_t length, uint8_t, uint8_t, float hold) {
  auto* r = static_cast<Recording*>(c);
  std::lock_guard<std::mutex> l(r->lock);
  r->statuses.emplace_back(utf8, length);
  r->holds.push_back(hold);
}

// Live windows of the system (not being destroyed).
inline uint32_t live_windows(WindowSystem* s) {
  std::lock_guard<std::mutex> g(s->lock);
  uint32_t n = 0;
  for (const WindowRecord& w : s->windows) n += w.used != 0 && w.destroying == 0;
  return n;
}

struct ViewRig {
  PlayerView* view = nullptr;
  DockState dock{};
  PaletteState palette{};
  alignas(64) uint8_t palette_block[kPaletteBufferBytes] = {};
  Recording rec;

  explicit ViewRig(bool window_thread) {
    view = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
    player_view_init(view, nullptr);
    view->window_thread_mode = window_thread ? 1 : 0;
    ViewWindow* w = &view->win;
    w->system = window_process_system();
    w->submit = record_submit;
    w->submit_context = &rec;
    w->preview = record_preview;
    w->preview_context = &rec;
    w->key_hook = record_key;
    w->key_hook_context = &rec;
    w->modal_pass = record_modal;
    w->modal_pass_context = &rec;
    w->status = record_status;
    w->status_context = &rec;
    w->dock = &dock;
    palette_init(&palette);
    palette_set_buffers(&palette, palette_block, sizeof palette_block);
    palette_layout(&palette, 640, 360, 1.0f);
    w->palette = &palette;
    w->palette_enabled.store(1);
  }
  ~ViewRig() {
    player_view_destroy(view);
    if (screen_changed) {
      const WindowMonitor m{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 60, 1, 1};
      headless_set_monitors(view->win.system, &m, 1);
    }
    view->~PlayerView();
    ::operator delete(view);
  }
  WindowSystem* system() const { return view->win.system; }
  WindowHandle window() const { return view->win.window; }

  // A window of w x h for a picture of pw x ph (0: audio only, small slots),
  // with the dock pinned over a minute of media and the gesture stand-in.
  bool create(uint32_t w = 640, uint32_t h = 360, uint32_t pw = 0, uint32_t ph = 0) {
    if (!presenter_create(view, w, h, 4, true, 0, true, pw, ph, 0)) return false;
    window_controls_init(view, 60 * kClockTicksPerSecond, true, record_gesture, &rec);
    return true;
  }

  // Pumps (window thread's records or this thread's queue) until `done`, bounded in time.
  template <typename F>
  bool pump_until(F done) {
    for (const auto end = wait_end(); before(end);) {

      window_pump_messages(view);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Pumps until everything posted so far was handled: a size message
  // posted behind it (one no lock, bar or key map takes) becomes pending.
  bool settle() {
    constexpr uint32_t kMarker = 7777;
    view->resize_pending = 0;
    headless_inject_message(system(), window(), kWmSize, 0, int64_t(kMarker | 1u << 16));
    const bool seen = pump_until([&] { return view->resize_pending != 0 && view->pending_width == kMarker; });
    view->resize_pending = 0;
    return seen;
  }

  // One small monitor, so that a known picture size asks for small slots.
  void small_screen() {
    const WindowMonitor m{{0, 0, 640, 360}, {0, 0, 640, 360}, 96, 60, 1, 1};
    headless_set_monitors(system(), &m, 1);
    screen_changed = true;
  }
  bool screen_changed = false;
};

}  // namespace velio_test
