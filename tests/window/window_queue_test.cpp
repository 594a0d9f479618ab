// Queue rules of the window system: posts in order with filters, a full
// queue refusing with 1816, quit, sends across threads (answered on the
// owner, nested sends served by the waiting sender, an ended target, the
// time-out and the pooled record coming back), async SetWindowPos, timers,
// key state per thread, the queue's wait handle, DefWindowProc's close and
// the modal move/size loop.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "engine/platform/window/window_headless.h"
#include "engine/platform/window/window_system.h"
#include "tests/core/test_support.h"
#include "tests/window/window_test_support.h"

using namespace media::platform;
using namespace media::platform::window_test;

namespace {

TEST(WindowQueue, PostsComeInOrderThroughFiltersAndAFullQueueRefuses) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle a = make_window(s, &rig.recorder);
  const WindowHandle b = make_window(s, &rig.recorder);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(window_post(s, a, kWmUser + 5, 1, 0), kErrorSuccess);
  EXPECT_EQ(window_post(s, b, kWmUser + 6, 2, 0), kErrorSuccess);
  EXPECT_EQ(window_post(s, a, kWmUser + 7, 3, 0), kErrorSuccess);
  WindowMsg m;
  // A window filter takes b's message past a's; a range filter skips others.
  ASSERT_TRUE(window_peek_message(s, &m, b, 0, 0, kPmRemove));
  EXPECT_EQ(m.wparam, 2u);
  ASSERT_TRUE(window_peek_message(s, &m, 0, kWmUser + 7, kWmUser + 7, kPmNoRemove));
  EXPECT_EQ(m.wparam, 3u);
  ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  EXPECT_EQ(m.wparam, 1u);
  ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  EXPECT_EQ(m.wparam, 3u);
  EXPECT_FALSE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));

  for (uint32_t i = 0; i < kWindowQueueCapacity; ++i) ASSERT_EQ(window_post(s, a, kWmUser, i, 0), kErrorSuccess);
  EXPECT_EQ(window_post(s, a, kWmUser, 9999, 0), kErrorNotEnoughQuota);
  EXPECT_EQ(window_post_thread(s, window_current_thread_id(), kWmUser, 9999, 0), kErrorNotEnoughQuota);
  EXPECT_EQ(window_queue_dropped(s), 2u);
  for (uint32_t i = 0; i < kWindowQueueCapacity; ++i) {
    ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
    ASSERT_EQ(m.wparam, i);  // nothing lost, nothing reordered
  }

  // Quit comes after the posts already queued, and only once.
  window_post(s, a, kWmUser, 1, 0);
  window_post_quit(s, 7);
  EXPECT_EQ(window_get_message(s, &m, 0, 0, 0), 1);
  EXPECT_EQ(window_get_message(s, &m, 0, 0, 0), 0);
  EXPECT_EQ(m.wparam, 7u);
  EXPECT_FALSE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  // Stale handles and ended threads.
  EXPECT_EQ(window_destroy_now(s, b), kErrorSuccess);
  EXPECT_EQ(window_post(s, b, kWmUser, 0, 0), kErrorInvalidWindowHandle);
  EXPECT_EQ(window_post_thread(s, 1, kWmUser, 0, 0), kErrorInvalidThreadId);
  EXPECT_EQ(window_get_message(s, &m, b, 0, 0), -1);
}

TEST(WindowQueue, ThreadsThatEndWithoutSayingSoGiveTheirQueuesBack) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  for (uint32_t i = 0; i < 2 * kWindowMaxQueues; ++i) {
    std::thread([&] { EXPECT_EQ(window_post(s, 0, kWmUser, i, 0), kErrorSuccess) << i; }).join();
  }
  EXPECT_EQ(window_post(s, 0, kWmUser, 0, 0), kErrorSuccess);
  // The thread's DPI context is its own.
  EXPECT_EQ(window_set_thread_dpi_awareness(s, kDpiAwarenessPerMonitorV2), kDpiAwarenessUnaware);
  EXPECT_EQ(window_set_thread_dpi_awareness(s, kDpiAwarenessUnaware), kDpiAwarenessPerMonitorV2);
}

TEST(WindowQueue, SendsRunOnTheOwnerAndNestedSendsAreServedByTheWaitingSender) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  OwnerThread owner(s, &rig.recorder);
  uint32_t error = 1;
  EXPECT_EQ(window_send(s, owner.window, kWmUser, 21, 0, &error), 42);
  EXPECT_EQ(error, kErrorSuccess);
  Seen seen{};
  ASSERT_TRUE(rig.recorder.find(kWmUser, &seen));
  EXPECT_EQ(seen.tid, owner.tid.load());

  // The owner's procedure sends back to a window of this thread while this
  // thread waits for it: this thread answers inside its wait.
  const WindowHandle mine = make_window(s, &rig.recorder);
  rig.recorder.send_back_to = mine;
  EXPECT_EQ(window_send(s, owner.window, kWmUser, 5, 0, &error), 1 + 105);
  EXPECT_EQ(error, kErrorSuccess);
  rig.recorder.send_back_to = 0;
  size_t on_me = 0;
  for (const Seen& x : rig.recorder.take()) on_me += x.message == kWmUser + 1 && x.tid == window_current_thread_id();
  EXPECT_EQ(on_me, 1u);

  // Many sends from several threads: each answered once with its own value.
  std::atomic<uint32_t> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (uint64_t i = 0; i < 50; ++i) {
        uint32_t e = 0;
        if (window_send(s, owner.window, kWmUser, i + 1000 * uint64_t(t), 0, &e) != int64_t(2 * (i + 1000 * t)) ||
            e != kErrorSuccess) {
          ++wrong;
        }
      }
      window_thread_end(s);
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(WindowQueue, SendsEndWhenTheTargetEndsOrTimesOutAndTheRecordComesBack) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  headless_set_send_timeout(s, 150);
  {
    OwnerThread idle(s, &rig.recorder, false);
    uint32_t error = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(window_send(s, idle.window, kWmUser, 1, 0, &error), 0);
    EXPECT_EQ(error, kErrorTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // bounded, not a speed check
    // More time-outs than there are records: abandoned records are reused.
    for (uint32_t i = 0; i < kWindowMaxSends + 2; ++i) {
      std::thread([&] {
        uint32_t e = 0;
        window_send(s, idle.window, kWmUser, 1, 0, &e);
        EXPECT_EQ(e, kErrorTimeout);
        window_thread_end(s);
      }).join();
    }
    idle.pump = true;
  }
  headless_set_send_timeout(s, kWindowSendTimeoutMs);
  // A target that ends while the send waits: the sender returns with 0.
  OwnerThread leaving(s, &rig.recorder, false);
  std::atomic<uint32_t> error{0};
  std::atomic<int64_t> result{-1};
  std::thread sender([&] {
    uint32_t e = 0;
    result = window_send(s, leaving.window, kWmUser, 3, 0, &e);
    error = e;
    window_thread_end(s);
  });
  // The target leaves only once the send waits on it: left earlier, the
  // send would find no window at all.
  auto send_waiting = [&] {
    std::lock_guard<std::mutex> hold(s->lock);
    for (const SendRecord& r : s->sends) {
      if (r.state == SendState::Queued && r.window == leaving.window.load()) return true;
    }
    return false;
  };
  media::test::wait_until(send_waiting);
  EXPECT_TRUE(send_waiting());
  leaving.finish();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), kErrorInvalidThreadId);
  EXPECT_FALSE(window_is_window(s, leaving.window));
  uint32_t e = 0;
  window_send(s, leaving.window, kWmUser, 3, 0, &e);
  EXPECT_EQ(e, kErrorInvalidWindowHandle);
}

TEST(WindowQueue, AsyncSetWindowPosRunsOnTheOwner) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  OwnerThread owner(s, &rig.recorder, false);
  EXPECT_TRUE(window_set_pos(s, owner.window, 0, 0, 1920, 1080, kSwpNoZOrder | kSwpAsyncWindowPos));
  WindowRect r;
  ASSERT_TRUE(window_get_rect(s, owner.window, &r));
  EXPECT_EQ(r.left, 80);  // not applied until the owner pumps
  owner.pump = true;
  media::test::wait_until([&] { return rig.recorder.count(kWmSize) != 0; });
  Seen size{};
  ASSERT_TRUE(rig.recorder.find(kWmSize, &size));
  EXPECT_EQ(size.tid, owner.tid.load());
  EXPECT_EQ(size.lparam, int64_t(1920 | (1080 << 16)));
  ASSERT_TRUE(window_get_rect(s, owner.window, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.bottom, 1080);
  // The synchronous form returns once the owner has applied it.
  EXPECT_TRUE(window_set_pos(s, owner.window, 80, 80, 640, 360, kSwpNoZOrder));
  ASSERT_TRUE(window_get_rect(s, owner.window, &r));
  EXPECT_EQ(r.right, 720);
}

TEST(WindowQueue, TimersFireUntilKilledAndWakeTheQueuesHandle) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  WaitHandle h;
  ASSERT_TRUE(window_queue_wait_handle(s, &h));
  WindowMsg m;
  EXPECT_FALSE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  EXPECT_EQ(wait_any(&h, 1, 0), kWaitTimeout);
  ASSERT_TRUE(window_set_timer(s, w, 1, 10));
  EXPECT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  int timers = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(window_wait_message(s, &m, 5000), 1);
    timers += m.message == kWmTimer && m.wparam == 1 && m.window == w;
  }
  EXPECT_EQ(timers, 3);
  EXPECT_TRUE(window_kill_timer(s, w, 1));
  EXPECT_FALSE(window_kill_timer(s, w, 1));
  EXPECT_EQ(window_wait_message(s, &m, 60), 2);
  // A post from another thread makes the handle ready.
  std::thread([&] {
    EXPECT_EQ(window_post(s, w, kWmUser, 4, 0), kErrorSuccess);
    window_thread_end(s);
  }).join();
  EXPECT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  EXPECT_EQ(m.wparam, 4u);
  EXPECT_EQ(wait_any(&h, 1, 0), kWaitTimeout);
  // A destroyed window's timers end with it.
  ASSERT_TRUE(window_set_timer(s, w, 2, 10));
  window_destroy_now(s, w);
  EXPECT_EQ(window_wait_message(s, &m, 60), 2);
}

TEST(WindowQueue, KeyStateBelongsToTheThreadThatReadTheKeys) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  ASSERT_EQ(headless_inject_key(s, w, kVkControl, true, false), kErrorSuccess);
  EXPECT_EQ(window_key_state(s, kVkControl) & 0x8000, 0);  // not read yet
  rig.pump();
  EXPECT_NE(window_key_state(s, kVkControl) & 0x8000, 0);
  EXPECT_EQ(window_key_state(s, kVkControl) & 1, 1);
  std::thread([&] {
    EXPECT_EQ(window_key_state(s, kVkControl), 0);
    window_thread_end(s);
  }).join();
  headless_inject_key(s, w, kVkControl, false, false);
  rig.pump();
  EXPECT_EQ(window_key_state(s, kVkControl), 1);  // up, still toggled
}

TEST(WindowQueue, DefaultProcClosesOnCloseAndAltF4) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  WindowHandle w = make_window(s, &rig.recorder);
  headless_inject_close(s, w);
  rig.pump();
  EXPECT_FALSE(window_is_window(s, w));
  EXPECT_EQ(rig.recorder.count(kWmDestroy), 1u);
  EXPECT_EQ(rig.recorder.count(kWmNcDestroy), 1u);

  w = make_window(s, &rig.recorder);
  headless_inject_key(s, w, kVkMenu, true, false);
  headless_inject_key(s, w, kVkF4, true, false);
  rig.pump();
  EXPECT_FALSE(window_is_window(s, w));
  Seen sys{};
  ASSERT_TRUE(rig.recorder.find(kWmSysCommand, &sys));
  EXPECT_EQ(sys.wparam, kScClose);
  headless_inject_key(s, 0, kVkF4, false, false);
  headless_inject_key(s, 0, kVkMenu, false, false);

  // A procedure that keeps WM_CLOSE for itself keeps the window.
  rig.recorder.default_close = false;
  w = make_window(s, &rig.recorder);
  headless_inject_close(s, w);
  rig.pump();
  EXPECT_TRUE(window_is_window(s, w));
}

TEST(WindowQueue, CaptionDragMovesAndCornerDragResizesWithinTheMinimum) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  OwnerThread owner(s, &rig.recorder);
  const WindowHandle w = owner.window;
  auto wait_for = [&](uint32_t message, size_t n) {
    return media::test::wait_until([&] { return rig.recorder.count(message) >= n; });
  };

  rig.recorder.hit = kHtCaption;
  ASSERT_EQ(headless_inject_button(s, w, 300, 10, true), kErrorSuccess);
  ASSERT_TRUE(wait_for(kWmEnterSizeMove, 1));
  headless_inject_button(s, w, 400, 60, false);  // the loop moves the window only on the release
  ASSERT_TRUE(wait_for(kWmExitSizeMove, 1));
  WindowRect r;
  ASSERT_TRUE(window_get_rect(s, w, &r));
  EXPECT_EQ(r.left, 180);
  EXPECT_EQ(r.top, 130);
  EXPECT_EQ(r.right - r.left, 640);

  // Bottom-right corner dragged far inwards stops at the procedure's minimum;
  // the engine's timer keeps firing while the loop holds the thread.
  rig.recorder.timer_in_size_move = true;
  rig.recorder.hit = kHtBottomRight;
  rig.recorder.min_track_x = 320;
  rig.recorder.min_track_y = 180;
  ASSERT_EQ(headless_inject_button(s, w, 639, 359, true), kErrorSuccess);
  ASSERT_TRUE(wait_for(kWmEnterSizeMove, 2));
  EXPECT_TRUE(wait_for(kWmTimer, 3));
  headless_inject_button(s, w, 10, 10, false);
  ASSERT_TRUE(wait_for(kWmExitSizeMove, 2));
  ASSERT_TRUE(window_get_rect(s, w, &r));
  EXPECT_EQ(r.left, 180);
  EXPECT_EQ(r.right - r.left, 320);
  EXPECT_EQ(r.bottom - r.top, 180);
  EXPECT_GE(rig.recorder.count(kWmGetMinMaxInfo), 1u);
}

}  // namespace
