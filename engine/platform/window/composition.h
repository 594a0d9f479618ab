// Desktop composition timing and flush for the presenter: the refresh rate
// of the target a swap chain presents to, and a flush that waits until the
// presents queued so far have been shown.
//
// Threads: the presenting thread.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_present_target.h"
#include "engine/platform/gpu/gpu_swap_chain.h"

namespace media::platform {

// DWM_TIMING_INFO's layout is packed to 292 bytes; only the refresh rate is
// filled here, the rest is zero.
inline constexpr uint32_t kCompositionTimingInfoSize = 292;

#pragma pack(push, 1)
struct CompositionTimingInfo {
  uint32_t size;  // kCompositionTimingInfoSize, set by the caller
  uint32_t refresh_numerator;
  uint32_t refresh_denominator;
  uint64_t refresh_period_qpc;  // 100 ns units (the engine clock's)
  uint8_t reserved[kCompositionTimingInfoSize - 20];
};
#pragma pack(pop)
static_assert(sizeof(CompositionTimingInfo) == kCompositionTimingInfoSize);

// DwmGetCompositionTimingInfo for `target`: kHrOk with the rate, kHrInvalidArg
// (no target or record, a size other than 292), or the target's failure
// (the record is then zero apart from its size).
uint32_t composition_timing_info(GpuPresentTarget* target, CompositionTimingInfo* info);

// DwmFlush: waits at most 100 ms until every present accepted by
// `swap_chain` has been shown. kHrOk, or hresult_from_win32(kErrorTimeout)
// when some were still unshown; kHrOk at once for a null swap chain.
inline constexpr uint32_t kCompositionFlushMs = 100;
uint32_t composition_flush(GpuSwapChain* swap_chain);

}  // namespace media::platform
