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
    platform::audio_virtual_reset();
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  }
  void TearDown() override { platform::audio_virtual_reset(); }

  // Whether a render stream may be activated on the default endpoint now.
  static uint32_t activation() {
    auto stream = std::make_unique<platform::RenderStream>();
    platform::render_stream_construct(stream.get());
    uint32_t hr = platform::render_stream_activate(stream.get(), nullptr);
    platform::render_stream_release(stream.get());
    return hr;
  }

  static void wait_until_done(FaultInjection* record, uint32_t timeout_ms) {
    platform::thread_join(&record->thread, timeout_ms);
  }
};

TEST_F(FaultInjectorTest, StopDuringTheDelayDoesNothing) {
  std::atomic<uint64_t> pending{0};
  FaultInjection record;
  fault_injection_init(&record, kFaultInvalidateEndpoint, 60000, 500);
  record.pending_audio_fault = &pending;
  ASSERT_TRUE(fault_injector_start(&record));
  EXPECT_EQ(record.started.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto asked = Clock::now();
  fault_injector_stop(&record);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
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
  EXPECT_EQ(platform::gpu_device_removed_reason(device), 0x887A0005u);
  fault_injector_stop(&record);
  platform::gpu_release(device);
}

TEST_F(FaultInjectorTest, TheEndpointIsTakenAndGivenBack) {
  ASSERT_EQ(activation(), platform::kHrOk);
  FaultInjection record;
  fault_injection_init(&record, kFaultStealEndpoint, 0, 400);
  ASSERT_TRUE(fault_injector_start(&record));
  while (record.endpoint_held.load() == 0 && record.thread.started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(record.endpoint_held.load(), 1);
  EXPECT_EQ(activation(), platform::kHrAudioDeviceInUse);
  // A second exclusive client cannot have it either.
  platform::ExclusiveClient second;
  platform::exclusive_client_construct(&second);
  ASSERT_EQ(platform::exclusive_client_activate(&second), platform::kHrOk);
  platform::AudioStreamFormat format{48000, 2, 2, 0, 3};
  EXPECT_EQ(platform::exclusive_client_initialize(&second, &format, 16, 100000, 100000), platform::kHrAudioDeviceInUse);
  platform::exclusive_client_release(&second);
  wait_until_done(&record, 10000);
  EXPECT_EQ(record.result.load(), platform::kHrOk);
  EXPECT_EQ(record.attempts.load(), 1u);
  EXPECT_EQ(activation(), platform::kHrOk);
  fault_injector_stop(&record);
}

TEST_F(FaultInjectorTest, AnotherHolderMakesItGiveUpAfterTwoSeconds) {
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
  EXPECT_GT(record.attempts.load(), 1u);
  EXPECT_EQ(activation(), platform::kHrAudioDeviceInUse);  // the other holder keeps it
  fault_injector_stop(&record);
}

TEST_F(FaultInjectorTest, ExclusiveFormatsOfTheVirtualDevice) {
  platform::ExclusiveClient client;
  platform::exclusive_client_construct(&client);
  platform::AudioStreamFormat format{48000, 2, 2, 0, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &format, 16), platform::kHrAudioNotInitialized);
  ASSERT_EQ(platform::exclusive_client_activate(&client), platform::kHrOk);
  EXPECT_EQ(platform::exclusive_client_activate(&client), platform::kHrAudioAlreadyInitialized);
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &format, 16), platform::kHrOk);
  platform::AudioStreamFormat deep{48000, 2, 4, 0, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &deep, 24), platform::kHrOk);
  platform::AudioStreamFormat other_rate{44100, 2, 2, 0, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &other_rate, 16),
            platform::kHrAudioUnsupportedFormat);
  platform::AudioStreamFormat floats{48000, 2, 4, 1, 3};
  EXPECT_EQ(platform::exclusive_client_format_supported(&client, &floats, 32), platform::kHrAudioUnsupportedFormat);
  int64_t period = 0;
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
