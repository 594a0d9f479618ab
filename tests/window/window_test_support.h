// A window class that records what its procedure receives, and a thread
// that owns windows and pumps its queue until told to stop.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/window/window_system.h"

namespace media::platform::window_test {

struct Seen {
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
  int32_t tid;
};

// What the recording procedure answers and remembers; one per test.
struct Recorder {
  std::mutex lock;
  std::vector<Seen> seen;
  // The test's thread sets these while the window's thread may still be
  // answering the last messages of an earlier step: atomics, relaxed (what
  // they answer is ordered by the messages the test injects after them).
  std::atomic<int64_t> hit = kHtClient;  // WM_NCHITTEST's answer
  std::atomic<int64_t> activate = kMaActivate;
  std::atomic<int32_t> min_track_x = 0, min_track_y = 0;
  std::atomic<bool> default_close = true;  // WM_CLOSE to DefWindowProc
  std::atomic<bool> timer_in_size_move = false;  // WM_ENTERSIZEMOVE sets timer 1 every 10 ms, WM_EXITSIZEMOVE kills it
  WindowSystem* send_back_system = nullptr;
  WindowHandle send_back_to = 0;  // a WM_USER makes the procedure send WM_USER+1 here
  WindowRect dpi_suggested{0, 0, 0, 0};  // WM_DPICHANGED's rectangle, copied inside the send

  std::vector<Seen> take() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
  size_t count(uint32_t message) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const Seen& s : seen) n += s.message == message;
    return n;
  }
  bool find(uint32_t message, Seen* out = nullptr) {
    std::lock_guard<std::mutex> g(lock);
    for (const Seen& s : seen) {
      if (s.message == message) {
        if (out != nullptr) *out = s;
        return true;
      }
    }
    return false;
  }
};

// The recorder travels as the creation parameter into the window's user
// data, as the engine's view does.
inline int64_t record_proc(WindowSystem* s, WindowHandle w, uint32_t m, uint64_t wp, int64_t lp) {
  if (m == kWmNcCreate) {
    window_set_user_data(s, w, uint64_t(reinterpret_cast<uintptr_t>(reinterpret_cast<WindowCreateInfo*>(lp)->param)));
  }
  Recorder* r = reinterpret_cast<Recorder*>(uintptr_t(window_user_data(s, w)));
  if (r == nullptr) return window_default_proc(s, w, m, wp, lp);
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->seen.push_back(Seen{m, wp, lp, window_current_thread_id()});
  }
  switch (m) {
    case kWmNcHitTest:
      return r->hit;
    case kWmDpiChanged: {
      std::lock_guard<std::mutex> g(r->lock);
      r->dpi_suggested = *reinterpret_cast<const WindowRect*>(lp);
      return 0;
    }
    case kWmMouseActivate:
      return r->activate;
    case kWmGetMinMaxInfo:
      reinterpret_cast<WindowMinMaxInfo*>(lp)->min_track_x = r->min_track_x;
      reinterpret_cast<WindowMinMaxInfo*>(lp)->min_track_y = r->min_track_y;
      return 0;
    case kWmUser:
      if (r->send_back_to != 0) return 1 + window_send(s, r->send_back_to, kWmUser + 1, wp, 0, nullptr);
      return int64_t(wp) * 2;
    case kWmUser + 1:
      return int64_t(wp) + 100;
    case kWmClose:
      if (!r->default_close) return 0;
      break;
    case kWmEnterSizeMove:
      if (r->timer_in_size_move) window_set_timer(s, w, 1, 10);
      return 0;
    case kWmExitSizeMove:
      if (r->timer_in_size_move) window_kill_timer(s, w, 1);
      return 0;
    default:
      break;
  }
  return window_default_proc(s, w, m, wp, lp);
}

inline constexpr const char* kTestClass = "VelioTestWindow";

inline WindowHandle make_window(WindowSystem* s, Recorder* r, int32_t x = 80, int32_t y = 80, int32_t w = 640,
                                int32_t h = 360, WindowHandle parent = 0) {
  uint32_t error = 0;
  return window_create(s, 0, kTestClass, "test", parent == 0 ? kWsPopup | kWsThickFrame : kWsChild, x, y, w, h,
                       parent, r, &error);
}

// A system with the test class registered.
struct SystemRig {
  WindowSystem* system = nullptr;
  Recorder recorder;
  SystemRig() {
    EXPECT_EQ(window_system_create(WindowBackend::Headless, &system), kErrorSuccess);
    EXPECT_EQ(window_register_class(system, kTestClass, record_proc), kErrorSuccess);
  }
  ~SystemRig() {
    window_thread_end(system);
    window_system_destroy(&system);
  }
  // Pumps the calling thread's queue until it is empty: messages handled.
  uint32_t pump() {
    uint32_t n = 0;
    WindowMsg m;
    while (window_peek_message(system, &m, 0, 0, 0, kPmRemove)) {
      if (m.message == kWmQuit) break;
      window_translate(system, &m);
      window_dispatch(system, &m);
      ++n;
    }
    return n;
  }
};

// A thread that creates one window and pumps GetMessage until WM_QUIT.
struct OwnerThread {
  WindowSystem* system;
  Recorder* recorder;
  std::atomic<WindowHandle> window{0};
  std::atomic<int32_t> tid{0};
  std::atomic<bool> pump{true};  // false: the thread sits without pumping
  std::atomic<bool> stop{false};
  std::thread thread;

  OwnerThread(WindowSystem* s, Recorder* r, bool pumping = true) : system(s), recorder(r) {
    pump = pumping;
    thread = std::thread([this] {
      tid = window_current_thread_id();
      window = make_window(system, recorder);
      while (!stop) {
        if (!pump) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        WindowMsg m;
        const int32_t r = window_wait_message(system, &m, 20);
        if (r == 0) break;
        if (r == 1) {
          window_translate(system, &m);
          window_dispatch(system, &m);
        }
      }
      window_thread_end(system);
    });
    while (window.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OwnerThread() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace media::platform::window_test
