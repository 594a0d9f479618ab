// The thread execution state (keep-awake): which of "system required" and
// "display required" the engine asks for, and whether continuously. There is
// no idle timer to reset here, so the layer records what was asked; tests
// read it. Process-wide, any thread (atomic words, sequentially consistent).
#pragma once
#include <cstdint>

namespace media::platform {

// The flag values of the platform's execution state.
inline constexpr uint32_t kExecutionSystemRequired = 0x00000001u;
inline constexpr uint32_t kExecutionDisplayRequired = 0x00000002u;
inline constexpr uint32_t kExecutionContinuous = 0x80000000u;

// With kExecutionContinuous the flags become the state in force; without,
// the idle timers are reset once and the state in force stays. Returns the
// state in force before the call (kExecutionContinuous alone at first).
uint32_t execution_state_set(uint32_t flags);

// What the tests read: the state in force, the flags of the latest call and
// the number of calls that reset the idle timers once.
struct ExecutionStateRecord {
  uint32_t in_force;
  uint32_t last_request;
  uint64_t idle_resets;
};
ExecutionStateRecord execution_state_record();

}  // namespace media::platform
