// A host that steps on one thread and pumps its sound on another: they meet
// only in the output ring, the audio epochs, the clock and the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/host/host_audio.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_step.h"
#include "tests/core/test_support.h"
#include "tests/host/host_engine.h"

namespace media::test {
namespace {

TEST(HostThreads, StepAndPumpOnTwoThreadsDeliverEveryFrame) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(std::string(VELIO_FIXTURE_DIR) + "/host/click_48000.mov"), MEDIA_OK);
  core::HostSession* s = host.session();

  std::atomic<bool> stepping_done{false};
  std::atomic<int64_t> host_time{0};  // the stepping thread's clock, shared with the pump
  std::atomic<int64_t> drained_at{-1};  // the host time of the pump's last empty answer
  std::vector<float> sound;
  std::thread pump([&] {
    std::vector<float> buffer(240 * 2);
    for (;;) {
      const bool done = stepping_done.load(std::memory_order_acquire);
      const int64_t t = host_time.load(std::memory_order_relaxed);
      const uint32_t got = core::host_pump_audio(s, buffer.data(), 240, t);
      sound.insert(sound.end(), buffer.begin(), buffer.begin() + got * 2);
      if (done && got == 0) break;
      if (got == 0) {
        drained_at.store(t, std::memory_order_release);
        std::this_thread::yield();
      }
    }
  });
  // The host's clock is the stepping thread's: it keeps within 100 ms of
  // the time the pump has drained, as a host whose sound plays in real time
  // keeps it. Run ahead while a busy machine held the pump off, it reached
  // the media's end with the full ring still holding back sound that was
  // never queued. The pump still runs beside the steps; a pump that hangs
  // is waited for 60 s.
  const auto pump_wait = std::chrono::seconds(60);
  uint32_t result = core::kHostStepRunning;
  for (int64_t t = 0; result == core::kHostStepRunning && t < 600000000; t += 50000) {
    const auto waited = std::chrono::steady_clock::now();
    while (t - drained_at.load(std::memory_order_acquire) > 1000000 &&
           std::chrono::steady_clock::now() - waited < pump_wait) {
      std::this_thread::yield();
    }
    host_time.store(t, std::memory_order_relaxed);
    result = core::host_step(s, t);
    (void)core::host_media_time(s, t);
    if (spsc_ring_count(&s->sample_ring) == 0 && s->input_ended) std::this_thread::yield();
    // A step fills the queue ahead at once: the next waits until the pump
    // has made room, or the host's clock would run out before the sound.
    for (const auto end = wait_end(); before(end) && s->sample_held && !core::host_audio_short(s);) {
      std::this_thread::yield();
    }

  }
  stepping_done.store(true, std::memory_order_release);
  pump.join();
  EXPECT_NE(result, core::kHostStepFailed);
  ASSERT_EQ(sound.size(), 96000u * 2);
  size_t click = 0;
  while (click < sound.size() / 2 && sound[click * 2] < 0.25f) ++click;
  EXPECT_EQ(click, 48000u);
}

// The executor changes the sound's controls on the stepping thread while
// the pump applies them on its own: volume, mute, night mode, speed, the
// one-key fixes and their undo, audio zoom (ThreadSanitizer watches).
TEST(HostThreads, ControlsChangeWhileThePumpRuns) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(std::string(VELIO_FIXTURE_DIR) + "/host/click_48000.mov"), MEDIA_OK);
  core::HostSession* s = host.session();
  std::atomic<bool> stepping_done{false};
  std::atomic<int64_t> host_time{0};
  std::atomic<uint64_t> pumped{0};
  std::thread pump([&] {
    std::vector<float> buffer(240 * 2);
    while (!stepping_done.load(std::memory_order_acquire)) {
      const uint32_t got = core::host_pump_audio(s, buffer.data(), 240, host_time.load(std::memory_order_relaxed));
      pumped.fetch_add(got, std::memory_order_relaxed);
      if (got == 0) std::this_thread::yield();
    }
  });
  using voice::ActionCode;
  const ActionCode cycle[] = {ActionCode::VolumeSet, ActionCode::Mute,        ActionCode::Unmute,
                              ActionCode::NightOn,   ActionCode::SpeedSet,    ActionCode::CureMuffled,
                              ActionCode::UndoCure,  ActionCode::AudioZoomOn, ActionCode::AudioZoomOff,
                              ActionCode::NightOff};
  uint32_t result = core::kHostStepRunning;
  uint32_t k = 0;
  for (int64_t t = 0; result == core::kHostStepRunning && t < 30000000; t += 50000, ++k) {
    host_time.store(t, std::memory_order_relaxed);
    result = core::host_step(s, t);
    if (k % 8 == 0) {
      voice::CommandIntent a = voice::command_intent_fresh();
      a.action = cycle[(k / 8) % (sizeof cycle / sizeof cycle[0])];
      a.volume = 0.5f + 0.1f * float((k / 8) % 4);
      a.speed = (k / 8) % 2 ? 1.25f : 1.0f;
      (void)core::host_execute_action(s, &a);
    }
    std::this_thread::yield();
  }
  stepping_done.store(true, std::memory_order_release);
  pump.join();
  EXPECT_NE(result, core::kHostStepFailed);
  EXPECT_GT(pumped.load(), 0u);
}

}  // namespace
}  // namespace media::test
