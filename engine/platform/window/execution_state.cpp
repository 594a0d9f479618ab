/*
 * Records keep-awake requests in three separate atomics, so a record read during a set can mix old
 * and new words.
 */
#include "engine/platform/window/execution_state.h"

#include <atomic>

namespace media::platform {

namespace {

std::atomic<uint32_t> g_in_force{kExecutionContinuous};
std::atomic<uint32_t> g_last_request{0};
std::atomic<uint64_t> g_idle_resets{0};

}  // namespace

uint32_t execution_state_set(uint32_t flags) {
  g_last_request.store(flags);
  // `exchange` stores and reads in one step, so racing setters each get the state they replaced.
  if ((flags & kExecutionContinuous) != 0) return g_in_force.exchange(flags);
  g_idle_resets.fetch_add(1);
  return g_in_force.load();
}

ExecutionStateRecord execution_state_record() {
  return ExecutionStateRecord{g_in_force.load(), g_last_request.load(), g_idle_resets.load()};
}

}  // namespace media::platform
