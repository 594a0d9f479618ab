/*
 * Injects one chosen fault into a running player from a separate thread: a GPU device removal, a
 * failing audio sink, stray window input or an exclusive hold on the audio endpoint.
 * fault_injection_init sets the mode and times and clears the pointers, so the caller fills in
 * those its mode needs between init and fault_injector_start. The thread waits out the delay,
 * carries out the fault and reports through the atomics of the FaultInjection record.
 * fault_injector_stop raises the stop flag that the waits poll and then joins, so the record must
 * outlive the thread.
 */
#include "programs/player/fault_injector.h"

#include "engine/platform/audio/exclusive_client.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "programs/player/harness_support.h"

namespace media::program {

namespace {

// The clock counts 100 ns units, 10000 to the millisecond.
int64_t now_ms() { return platform::clock_now_100ns() / 10000; }

// The exclusive format: the mix format's channels and rate at the first
// sample depth the device takes (16, 24 in 32-bit containers, 32).
uint32_t choose_exclusive_format(platform::ExclusiveClient* client, platform::AudioStreamFormat* format,
                                 uint32_t* valid_bits) {
  platform::AudioMixFormat mix{};
  uint32_t hr = platform::exclusive_client_mix_format(client, &mix);
  if (hr != platform::kHrOk) return hr;
  struct Depth {
    uint16_t container_bytes;
    uint32_t valid_bits;
  };
  // The order is the preference: the first depth the device takes ends the search.
  static constexpr Depth kDepths[] = {{2, 16}, {4, 24}, {4, 32}};
  for (const Depth& depth : kDepths) {
    *format = platform::AudioStreamFormat{mix.rate, static_cast<uint16_t>(mix.channels), depth.container_bytes, 0,
                                          mix.channel_mask != 0 ? mix.channel_mask : 0x3u};
    *valid_bits = depth.valid_bits;
    hr = platform::exclusive_client_format_supported(client, format, depth.valid_bits);
    if (hr == platform::kHrOk) return hr;
  }
  // A refusal that is no error keeps the 32-bit format.
  return (hr & 0x80000000u) != 0 ? hr : platform::kHrOk;
}

// Retries until the endpoint is won, time runs out or stop is raised, then holds it for hold_ms.
// result keeps the latest code, and endpoint_held stays 1 after the release to show that the
// endpoint was won.
void steal_endpoint(FaultInjection* record) {
  platform::ExclusiveClient client;
  platform::exclusive_client_construct(&client);
  platform::AudioStreamFormat format{};
  uint32_t valid_bits = 0;
  int64_t period = 0;
  uint32_t hr = platform::exclusive_client_activate(&client);
  // Each step runs only if the one before succeeded, so hr ends as the first failure.
  if (hr == platform::kHrOk) hr = choose_exclusive_format(&client, &format, &valid_bits);
  if (hr == platform::kHrOk) hr = platform::exclusive_client_device_period(&client, &period);
  if (hr != platform::kHrOk) {
    record->result.store(hr, std::memory_order_relaxed);
    platform::exclusive_client_release(&client);
    return;
  }
  // Limits the attempts only; the hold gets its own deadline once the endpoint is won.
  const int64_t deadline = now_ms() + kFaultStealGiveUpMs;
  for (;;) {
    if (now_ms() >= deadline || record->stop.load(std::memory_order_acquire) != 0) break;
    record->attempts.fetch_add(1, std::memory_order_relaxed);
    hr = platform::exclusive_client_initialize(&client, &format, valid_bits, period, period);
    record->result.store(hr, std::memory_order_relaxed);
    if (hr == platform::kHrOk) {
      // The release order lets a reader that sees this flag with an acquire load also see the
      // result stored before it.
      record->endpoint_held.store(1, std::memory_order_release);
      break;
    }
    // A client whose initialise failed is not reused; each new attempt starts from a fresh
    // activation.
    platform::exclusive_client_release(&client);
    platform::thread_sleep_ms(20);
    hr = platform::exclusive_client_activate(&client);
    if (hr != platform::kHrOk) {
      record->result.store(hr, std::memory_order_relaxed);
      break;
    }
  }
  if (record->endpoint_held.load(std::memory_order_relaxed) != 0) {
    wait_flag_or_deadline(record, now_ms() + record->hold_ms);
  }
  platform::exclusive_client_release(&client);
}

// Mode 4: what a stray program could throw at the window, twice. The posts
// go through the ordinary door, so they carry no injected mark.
void post_foreign_input(FaultInjection* record) {
  platform::WindowSystem* system = record->window_system;
  const platform::WindowHandle window = record->window;
  platform::WindowRect client{};
  if (system == nullptr || !platform::window_get_client_rect(system, window, &client)) {
    record->result.store(platform::kHrPointer, std::memory_order_relaxed);
    return;
  }
  const int32_t w = client.right - client.left, h = client.bottom - client.top;
  // Packs y into the high and x into the low 16 bits: (300, 200) gives 0x00C8012C. The uint16_t
  // casts keep a negative x from spilling its sign bits into y.
  const auto point = [](int32_t x, int32_t y) {
    return int64_t((uint32_t(uint16_t(int16_t(y))) << 16) | uint16_t(int16_t(x)));
  };
  struct Post {
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
  };
  // In an 800 x 600 client area these are (600, 550), (200, 550) and (400, 510). The posts drag
  // from the first to the second, then click the third.
  const int64_t near_right = point(3 * w / 4, h - 50), near_left = point(w / 4, h - 50);
  const int64_t middle_low = point(w / 2, h - 90);
  // The low word is a repeat count of 1 and the scan code starts at bit 16, so scan code 0x39
  // gives 0x390001.
  const auto key = [](uint32_t vk) { return int64_t(1 | (platform::window_scan_code(vk) << 16)); };
  const Post posts[] = {
      {platform::kWmMouseMove, 0, near_right},
      {platform::kWmLButtonDown, platform::kMkLButton, near_right},
      {platform::kWmMouseMove, platform::kMkLButton, near_left},
      {platform::kWmLButtonUp, 0, near_left},
      {platform::kWmLButtonDown, platform::kMkLButton, middle_low},
      {platform::kWmLButtonUp, 0, middle_low},
      {platform::kWmKeyDown, platform::kVkSpace, key(platform::kVkSpace)},
      {platform::kWmKeyDown, platform::kVkRight, key(platform::kVkRight)},
      {platform::kWmKeyDown, platform::kVkEnd, key(platform::kVkEnd)},
      {platform::kWmKeyDown, 'N', key('N')},
      {platform::kWmKeyDown, 'F', key('F')},
      {platform::kWmKeyDown, platform::kVkF11, key(platform::kVkF11)},
      {platform::kWmKeyDown, platform::kVkUp, key(platform::kVkUp)},
      {platform::kWmChar, '/', 1},
      {platform::kWmMouseWheel, uint64_t(120) << 16, point(w / 2, h / 2)},
  };
  for (uint32_t pass = 0; pass < kFaultInputPasses; ++pass) {
    if (pass != 0 && !wait_flag_or_deadline(record, now_ms() + kFaultInputPassGapMs)) return;
    // Sent rather than posted, because the window's answer is needed for the record.
    const int64_t answer =
        platform::window_send(system, window, platform::kWmMouseActivate, window,
                              int64_t((uint64_t(platform::kWmLButtonDown) << 16) | uint64_t(platform::kHtClient)),
                              nullptr);
    record->activation_answer.store(answer, std::memory_order_relaxed);
    for (const Post& post : posts) {
      // Only accepted posts count, so a full pass adds 15.
      if (platform::window_post(system, window, post.message, post.wparam, post.lparam) == platform::kErrorSuccess) {
        record->attempts.fetch_add(1, std::memory_order_relaxed);
      }
    }
    record->result.store(0, std::memory_order_relaxed);
  }
  wait_flag_or_deadline(record, now_ms() + kFaultInputPassGapMs);
}

void fault_injector_thread(void* context) {
  auto* record = static_cast<FaultInjection*>(context);
  // Set before the delay, so that fault_injector_start does not wait for the fault itself.
  record->started.exchange(1, std::memory_order_acq_rel);
  // A stop during the delay ends the thread with no fault made and result still 0.
  if (!wait_flag_or_deadline(record, now_ms() + record->delay_ms)) return;
  switch (record->mode) {
    case kFaultRemoveDevice:
      if (record->device != nullptr) platform::gpu_device_inject_removal(record->device, platform::kHrDeviceRemoved);
      record->result.store(record->device != nullptr ? platform::kHrOk : platform::kHrPointer,
                           std::memory_order_relaxed);
      break;
    case kFaultInvalidateEndpoint:
      // The worker takes the word with an exchange and fails its sink with
      // the low half for the high half's milliseconds.
      if (record->pending_audio_fault != nullptr) {
        // A hold of 500 ms gives 0x000001F488890004. The cast must come before the shift, since a
        // 32-bit value cannot be shifted by 32.
        record->pending_audio_fault->store((static_cast<uint64_t>(record->hold_ms) << 32) | 0x88890004ull,
                                           std::memory_order_release);
      }
      record->result.store(0, std::memory_order_relaxed);
      record->endpoint_held.store(1, std::memory_order_relaxed);
      record->attempts.store(1, std::memory_order_relaxed);
      break;
    case kFaultForeignInput:
      post_foreign_input(record);
      break;
    // Any mode without a case above takes the endpoint.
    default:
      steal_endpoint(record);
      break;
  }
}

}  // namespace

void fault_injection_init(FaultInjection* record, uint32_t mode, uint32_t delay_ms, uint32_t hold_ms) {
  record->mode = mode;
  record->delay_ms = delay_ms;
  record->hold_ms = hold_ms;
  record->device = nullptr;
  record->pending_audio_fault = nullptr;
  record->window_system = nullptr;
  record->window = 0;
  record->stop.store(0, std::memory_order_relaxed);
  record->started.store(0, std::memory_order_relaxed);
  record->result.store(0, std::memory_order_relaxed);
  record->endpoint_held.store(0, std::memory_order_relaxed);
  record->attempts.store(0, std::memory_order_relaxed);
  record->activation_answer.store(0, std::memory_order_relaxed);
  platform::thread_construct(&record->thread);
}

// On false no thread is running. On true the thread has at least begun, though its delay may still
// be running.
bool fault_injector_start(FaultInjection* record) {
  uint32_t os_error = 0;
  if (!platform::thread_start(&record->thread, "media injector", fault_injector_thread, record, &os_error)) {
    return false;
  }
  harness_wait_started(&record->started);
  return true;
}

void fault_injector_stop(FaultInjection* record) {
  // Lets stop be called when the thread was never started.
  if (!record->thread.started) return;
  // Raised before the join; otherwise the join would have to sit through the remaining delay or
  // hold.
  record->stop.exchange(1, std::memory_order_acq_rel);
  // Every wait of the thread polls stop at 2 ms or 20 ms.
  harness_join_or_end(&record->thread, 10000);
}

// Answers true once the deadline has passed and false when stop came first. The deadline is tested
// first, so a wait of 0 ms answers true even with stop already raised.
bool wait_flag_or_deadline(FaultInjection* record, int64_t deadline_ms) {
  for (;;) {
    if (now_ms() >= deadline_ms) return true;
    if (record->stop.load(std::memory_order_acquire) != 0) return false;
    platform::thread_sleep_ms(2);
  }
}

}  // namespace media::program
