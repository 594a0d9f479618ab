/*
 * Turns the present target's rate query into a timing record and a swap chain's bounded wait into
 * an HRESULT, keeping no state of its own.
 */
#include "engine/platform/window/composition.h"

#include <cstring>

#include "engine/platform/status.h"

namespace media::platform {

uint32_t composition_timing_info(GpuPresentTarget* target, CompositionTimingInfo* info) {
  if (target == nullptr || info == nullptr || info->size != kCompositionTimingInfoSize) return kHrInvalidArg;
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof(uint32_t), 0, sizeof *info - sizeof(uint32_t));
  uint32_t numerator = 0, denominator = 0;
  const uint32_t hr = target->refresh_rate(&numerator, &denominator);
  if (hr != kHrOk) return hr;
  info->refresh_numerator = numerator;
  info->refresh_denominator = denominator;
  // 60/1 gives 10000000 / 60 = 166666, rounded down. A zero numerator answers 0 instead of
  // dividing by it.
  info->refresh_period_qpc = numerator == 0 ? 0 : uint64_t(denominator) * 10000000u / numerator;
  return kHrOk;
}

uint32_t composition_flush(GpuSwapChain* swap_chain) {
  if (swap_chain == nullptr) return kHrOk;
  return gpu_swap_chain_wait_shown(swap_chain, kCompositionFlushMs) ? kHrOk : hresult_from_win32(kErrorTimeout);
}

}  // namespace media::platform
