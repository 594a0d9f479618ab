/*
 * Runs the fault injector's modes on its own thread and checks what each leaves in the shared
 * FaultInjection record. A test fills the record with fault_injection_init, attaches the target
 * its mode needs (a pending word, a GPU device or a window), starts the thread, then either lets
 * it finish or stops it midway and reads the atomics. The targets belong to the test, so the
 * injector is stopped before they are released. The audio tests work on one virtual endpoint,
 * probed through a render stream. One test uses no injector and pins down the exclusive client's
 * own rules.
 */
#include "programs/player/fault_injector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/audio/exclusive_client.h"
#include "engine/platform/status.h"

namespace media::program {
namespace {

using Clock = std::chrono::steady_clock;

class FaultInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual endpoint's state lives outside the fixture, so an exclusive holder set by one
    // test would still block the next one without a reset on both sides.
    platform::audio_virtual_reset();
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  }
  void TearDown() override { platform::audio_virtual_reset(); }

  // Whether a render stream may be activated on the default endpoint now.
  static uint32_t activation() {
    // The probe releases its stream whatever the answer, so it keeps no hold itself and can be
    // repeated before, during and after the injector's hold.
    auto stream = std::make_unique<platform::RenderStream>();
    platform::render_stream_construct(stream.get());
    uint32_t hr = platform::render_stream_activate(stream.get(), nullptr);
    platform::render_stream_release(stream.get());
    return hr;
  }

  // Joins without asking the thread to stop, so the fault runs its full course. The join's result
  // is dropped: a timeout shows only in the checks that follow.
  static void wait_until_done(FaultInjection* record, uint32_t timeout_ms) {
    platform::thread_join(&record->thread, timeout_ms);
  }
};

TEST_F(FaultInjectorTest, StopDuringTheDelayDoesNothing) {
  std::atomic<uint64_t> pending{0};
  FaultInjection record;
  // The delay of 60000 ms is far beyond the 5 s bound below, so stop can meet that bound only by
  // interrupting the delay.
  fault_injection_init(&record, kFaultInvalidateEndpoint, 60000, 500);
  record.pending_audio_fault = &pending;
  ASSERT_TRUE(fault_injector_start(&record));
  EXPECT_EQ(record.started.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto asked = Clock::now();
  fault_injector_stop(&record);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  // Stop has also joined the thread, so the reads below cannot race with it and `pending` may go
  // out of scope.
  EXPECT_EQ(record.thread.started, 0);
  EXPECT_EQ(pending.load(), 0u);
  EXPECT_EQ(record.endpoint_held.load(), 0);
  EXPECT_EQ(record.attempts.load(), 0u);
}

TEST_F(FaultInjectorTest, InvalidationIsStoredForTheWorker) {
  std::atomic<uint64_t> pending{0};
  FaultInjection record;
  fault_injection_init(&record, kFaultInvalidateEndpoint, 10, 500);
  record.pending_audio_fault = &pending;
  ASSERT_TRUE(fault_injector_start(&record));
  wait_until_done(&record, 10000);
  // The word carries two values: the 500 given to init in the upper 32 bits and the error code in
  // the lower 32. The exchange takes it and leaves 0 behind, so one fault is consumed once.
  EXPECT_EQ(pending.exchange(0), (500ull << 32) | 0x88890004ull);
  EXPECT_EQ(record.result.load(), 0u);
  EXPECT_EQ(record.endpoint_held.load(), 1);
  EXPECT_EQ(record.attempts.load(), 1u);
  fault_injector_stop(&record);
}

TEST_F(FaultInjectorTest, TheDeviceIsRemoved) {
  platform::GpuDevice* device = nullptr;
  ASSERT_EQ(platform::gpu_device_create(&device), platform::kHrOk);
  FaultInjection record;
  fault_injection_init(&record, kFaultRemoveDevice, 10, 0);
  record.device = device;
  ASSERT_TRUE(fault_injector_start(&record));
  wait_until_done(&record, 10000);
  // Removal marks the device but does not free it: the pointer still answers, and the test still
  // owes its release.
  EXPECT_EQ(platform::gpu_device_removed_reason(device), 0x887A0005u);
  // Stop comes before the release, so that the thread is gone before the device it points to.
  fault_injector_stop(&record);
  platform::gpu_release(device);
}

TEST_F(FaultInjectorTest, TheEndpointIsTakenAndGivenBack) {
  ASSERT_EQ(activation(), platform::kHrOk);
  FaultInjection record;
  fault_injection_init(&record, kFaultStealEndpoint, 0, 400);
  ASSERT_TRUE(fault_injector_start(&record));
  // Even with a delay of 0 the thread needs time to take the endpoint, so the flag is polled
  // before probing. The 400 ms hold must then outlast the checks down to the second client's
  // initialize.
  while (record.endpoint_held.load() == 0 && record.thread.started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(record.endpoint_held.load(), 1);
  EXPECT_EQ(activation(), platform::kHrAudioDeviceInUse);
  // A second exclusive client cannot have it either.
  platform::ExclusiveClient second;
  platform::exclusive_client_construct(&second);
  // An exclusive client activates even while the endpoint is held; the refusal comes at
  // initialize. A render stream is already refused at activation.
  ASSERT_EQ(platform::exclusive_client_activate(&second), platform::kHrOk);
  platform::AudioStreamFormat format{48000, 2, 2, 0, 3};
  EXPECT_EQ(platform::exclusive_client_initialize(&second, &format, 16, 100000, 100000), platform::kHrAudioDeviceInUse);
  platform::exclusive_client_release(&second);
  wait_until_done(&record, 10000);
  EXPECT_EQ(record.result.load(), platform::kHrOk);
  EXPECT_EQ(record.attempts.load(), 1u);
  // The endpoint is free before stop is called: the thread gives it back by itself when the hold
  // ends.
  EXPECT_EQ(activation(), platform::kHrOk);
  fault_injector_stop(&record);
}

TEST_F(FaultInjectorTest, AnotherHolderMakesItGiveUpAfterTwoSeconds) {
  // The holder here is not the injector, so nothing in the test frees the endpoint and each
  // attempt fails until the deadline. TearDown's reset clears it.
  platform::audio_virtual_set_exclusive(true);
  FaultInjection record;
  fault_injection_init(&record, kFaultStealEndpoint, 0, 400);
  auto began = Clock::now();
  ASSERT_TRUE(fault_injector_start(&record));
  wait_until_done(&record, 10000);
  // Its own deadline, not machine speed: at least 2 s of attempts.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(kFaultStealGiveUpMs));
  EXPECT_EQ(record.endpoint_held.load(), 0);
  EXPECT_EQ(record.result.load(), platform::kHrAudioDeviceInUse);
  // More than one attempt proves that it retried; the uncontested steal above needs exactly one.
  EXPECT_GT(record.attempts.load(), 1u);
  EXPECT_EQ(activation(), platform::kHrAudioDeviceInUse);  // the other holder keeps it
  fault_injector_stop(&record);
}

TEST_F(FaultInjectorTest, ExclusiveFormatsOfTheVirtualDevice) {
  platform::ExclusiveClient client;
  platform::exclusive_client_construct(&client);
  platform::AudioStreamFormat format{48000, 2, 2, 0, 3};
  // The client has an order of calls: activate once, then ask about formats and the period, then
  // initialize once. A question before activation and a second call of either step get their own
  // errors.
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &format, 16), platform::kHrAudioNotInitialized);
  ASSERT_EQ(platform::exclusive_client_activate(&client), platform::kHrOk);
  EXPECT_EQ(platform::exclusive_client_activate(&client), platform::kHrAudioAlreadyInitialized);
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &format, 16), platform::kHrOk);
  // 24 valid bits in a 4-byte sample are accepted, while the float format below has the same
  // sample size and is refused, so size alone does not decide.
  platform::AudioStreamFormat deep{48000, 2, 4, 0, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &deep, 24), platform::kHrOk);
  platform::AudioStreamFormat other_rate{44100, 2, 2, 0, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &other_rate, 16),
            platform::kHrAudioUnsupportedFormat);
  platform::AudioStreamFormat floats{48000, 2, 4, 1, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &floats, 32), platform::kHrAudioUnsupportedFormat);
  int64_t period = 0;
  // The period counts units of 100 ns: 100000 of them are 10 ms, and 48000 * 0.010 gives 480
  // frames.
  ASSERT_EQ(platform::exclusive_client_device_period(&client, &period), platform::kHrOk);
  EXPECT_EQ(period, 100000);  // 480 frames at 48 kHz
  ASSERT_EQ(platform::exclusive_client_initialize(&client, &format, 16, period, period), platform::kHrOk);
  EXPECT_EQ(platform::exclusive_client_initialize(&client, &format, 16, period, period),
            platform::kHrAudioAlreadyInitialized);
  EXPECT_EQ(activation(), platform::kHrAudioDeviceInUse);
  platform::exclusive_client_release(&client);
  platform::exclusive_client_release(&client);  // twice is harmless
  EXPECT_EQ(activation(), platform::kHrOk);
}

}  // namespace
}  // namespace media::program

namespace media::program {
namespace {

// Mode 4 against a headless window whose procedure eats activation, as a
// locked player window does: two passes of 15 plain posts each.
namespace foreign_input {

int64_t locked_proc(platform::WindowSystem* system, platform::WindowHandle window, uint32_t message,
                    uint64_t wparam, int64_t lparam) {
  // Answering here keeps the message from the default procedure, so the injector's probe gets this
  // value, which the test later finds in activation_answer.
  if (message == platform::kWmMouseActivate) return platform::kMaNoActivateAndEat;
  return platform::window_default_proc(system, window, message, wparam, lparam);
}

// Owns a headless window system and one window, torn down in reverse order. The constructor can
// use only EXPECT, since a fatal assertion needs a return that a constructor cannot give, so each
// test asserts that the window is not 0 before using it.
struct Window {
  platform::WindowSystem* system = nullptr;
  platform::WindowHandle window = 0;
  Window() {
    EXPECT_EQ(platform::window_system_create(platform::WindowBackend::Headless, &system), platform::kErrorSuccess);
    EXPECT_EQ(platform::window_register_class(system, "velio injected", locked_proc), platform::kErrorSuccess);
    uint32_t error = 0;
    window = platform::window_create(system, 0, "velio injected", "target", 0, 0, 0, 640, 360, 0, nullptr, &error);
    EXPECT_NE(window, 0u) << error;
  }
  ~Window() {
    if (window != 0) platform::window_destroy_now(system, window);
    platform::window_thread_end(system);
    platform::window_system_destroy(&system);
  }
};

}  // namespace foreign_input

TEST_F(FaultInjectorTest, ForeignInputIsPostedPlainAndTheActivationAnswerKept) {
  foreign_input::Window target;
  ASSERT_NE(target.window, 0u);
  platform::WindowRect client{};
  ASSERT_TRUE(platform::window_get_client_rect(target.system, target.window, &client));
  const int32_t w = client.right - client.left, h = client.bottom - client.top;
  platform::WindowMsg first{};  // makes the queue before the injector posts
  platform::window_peek_message(target.system, &first, 0, 0, 0, platform::kPmRemove);

  FaultInjection record;
  fault_injection_init(&record, kFaultForeignInput, 10, 0);
  record.window_system = target.system;
  record.window = target.window;
  ASSERT_TRUE(fault_injector_start(&record));
  // The owner thread pumps (the activation probe is a send it must serve)
  // until the injector has ended.
  uint32_t received = 0, marked = 0, wheels = 0, keys = 0;
  int64_t wheel_at = 0, first_move_at = -1;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  // Keeps the first mouse move but the last wheel position. Positions inside this client area pack
  // to non-negative values, so -1 can mean that no move has come yet.
  const auto take = [&](const platform::WindowMsg& msg) {
    ++received;
    if ((msg.flags & platform::kWindowMsgInjected) != 0) ++marked;
    if (msg.message == platform::kWmMouseWheel) ++wheels, wheel_at = msg.lparam;
    if (msg.message == platform::kWmKeyDown) ++keys;
    if (msg.message == platform::kWmMouseMove && first_move_at < 0) first_move_at = msg.lparam;
  };
  platform::WindowMsg msg{};
  while (Clock::now() < give_up) {
    // The short wait lets this thread serve the probe's send; without it the injector would wait
    // on a window nobody pumps. The join with 0 ms only polls for the thread's end.
    if (platform::window_wait_message(target.system, &msg, 5) == 1) {
      take(msg);
    } else if (platform::thread_join(&record.thread, 0)) {
      // Messages may have been posted between the timed-out wait and the join, so the queue is
      // drained once more below before the counts are compared.
      break;
    }
  }
  while (platform::window_peek_message(target.system, &msg, 0, 0, 0, platform::kPmRemove)) take(msg);
  fault_injector_stop(&record);
  EXPECT_EQ(record.attempts.load(), 30u);
  EXPECT_EQ(received, 30u);
  EXPECT_EQ(marked, 0u);
  // Each pass of 15 posts holds 7 key presses and 1 wheel turn, so two passes give 14 and 2.
  EXPECT_EQ(keys, 14u);
  EXPECT_EQ(wheels, 2u);
  EXPECT_EQ(record.activation_answer.load(), platform::kMaNoActivateAndEat);
  EXPECT_EQ(record.result.load(), 0u);
  // The position packs y in the upper 16 bits and x in the lower. For a client area of 640 by 360
  // the first move is at x 480, y 310, which is 310 * 65536 + 480 = 20316640.
  EXPECT_EQ(first_move_at, int64_t((uint32_t(h - 50) << 16) | uint32_t(3 * w / 4)));
  EXPECT_EQ(wheel_at, int64_t((uint32_t(h / 2) << 16) | uint32_t(w / 2)));
}

TEST_F(FaultInjectorTest, ForeignInputStoppedDuringTheDelayPostsNothing) {
  foreign_input::Window target;
  ASSERT_NE(target.window, 0u);
  FaultInjection record;
  fault_injection_init(&record, kFaultForeignInput, 60000, 0);
  record.window_system = target.system;
  record.window = target.window;
  ASSERT_TRUE(fault_injector_start(&record));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The thread must end here, since the record holds the window that `target` destroys at the end
  // of the test.
  fault_injector_stop(&record);
  platform::WindowMsg msg{};
  EXPECT_FALSE(platform::window_peek_message(target.system, &msg, 0, 0, 0, platform::kPmRemove));
  EXPECT_EQ(record.attempts.load(), 0u);
  // Still 0, so the activation probe was not answered either: the delay comes before the probe as
  // well as the posts.
  EXPECT_EQ(record.activation_answer.load(), 0);
}

}  // namespace
}  // namespace media::program
