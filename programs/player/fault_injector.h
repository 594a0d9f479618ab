// The fault injector of a test run: a thread that waits a set delay and then
// does one thing to the running session: removes the graphics device (mode
// 1), steals the audio endpoint in exclusive mode (mode 2, and any other
// value but 1, 3 and 4), or makes the audio endpoint look invalidated (mode
// 3), or posts foreign input to the player's window (mode 4: ordinary posts,
// not marked injected, which a window with its input lock on must ignore).
//
// Threads: the main run fills the record, starts the thread and waits until
// started is up; after the run it raises stop and joins. The words both
// touch while the thread runs are atomics.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/thread/thread.h"
#include "engine/platform/window/window_system.h"

namespace media::program {

inline constexpr uint32_t kFaultRemoveDevice = 1;
inline constexpr uint32_t kFaultStealEndpoint = 2;
inline constexpr uint32_t kFaultInvalidateEndpoint = 3;
inline constexpr uint32_t kFaultForeignInput = 4;
inline constexpr int64_t kFaultStealGiveUpMs = 2000;
inline constexpr uint32_t kFaultInputPasses = 2;
inline constexpr uint32_t kFaultInputPassGapMs = 700;

struct FaultInjection {
  // Set before the start, read by the thread.
  uint32_t mode;
  uint32_t delay_ms;  // wait before acting
  uint32_t hold_ms;   // how long a stolen endpoint is kept; mode 3: how long the invalidation lasts
  platform::GpuDevice* device;                  // mode 1: the player's device, borrowed
  std::atomic<uint64_t>* pending_audio_fault;   // mode 3: the session's word, borrowed
  platform::WindowSystem* window_system;        // mode 4: the player's, borrowed
  platform::WindowHandle window;                // mode 4: the player's window
  // Shared while the thread runs.
  std::atomic<uint8_t> stop;           // main run raises it (exchange) to end early
  std::atomic<uint8_t> started;        // the thread raises it when it begins
  std::atomic<uint32_t> result;        // the last system result code of the action
  std::atomic<uint8_t> endpoint_held;  // mode 2: the exclusive stream was had; mode 3: at once
  std::atomic<uint32_t> attempts;      // mode 2: exclusive attempts; mode 3: 1; mode 4: posts that went
  std::atomic<int64_t> activation_answer;  // mode 4: the window's answer to the activation probe
  platform::Thread thread;
};
static_assert(offsetof(FaultInjection, stop) == 48 && sizeof(FaultInjection) == 160);

void fault_injection_init(FaultInjection* record, uint32_t mode, uint32_t delay_ms, uint32_t hold_ms);
// Starts the thread and waits until it runs; false when it cannot start.
bool fault_injector_start(FaultInjection* record);
// Raises stop and joins; harmless when not started.
void fault_injector_stop(FaultInjection* record);

// True when `deadline_ms` (monotonic ms) has passed, checked first; false as
// soon as stop is raised. Polls every 2 ms.
bool wait_flag_or_deadline(FaultInjection* record, int64_t deadline_ms);

}  // namespace media::program
