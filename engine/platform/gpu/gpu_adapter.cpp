/*
 * Presents the CPU device as the machine's single adapter: enumeration and device creation both
 * accept index 0 alone, so a caller counting upwards stops at 1.
 */
#include "engine/platform/gpu/gpu_adapter.h"

#include <cstdio>
#include <cstring>

namespace media::platform {

void gpu_adapter_describe(GpuAdapterInfo* out) {
  // Clearing first leaves the bytes behind the description text at zero.
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->description, sizeof out->description, "velio CPU GPU");
  out->vendor_id = 0x1AF4;
  out->device_id = 0x1050;
  out->dedicated_video_memory = 1ull << 30;
  out->luid_low = kGpuAdapterLuidLow;
  out->luid_high = kGpuAdapterLuidHigh;
  out->software = 0;
}

uint32_t gpu_enum_adapters(uint32_t index, GpuAdapterInfo* out) {
  if (index != 0) {
    std::memset(out, 0, sizeof *out);
    return kHrDxgiNotFound;
  }
  gpu_adapter_describe(out);
  return kHrOk;
}

uint32_t gpu_device_create_on_adapter(uint32_t index, uint32_t feature_level, GpuDevice** out) {
  *out = nullptr;
  // The index is checked before the level, so a wrong index wins when both are wrong.
  if (index != 0) return kHrDxgiNotFound;
  if (feature_level > kFeatureLevel12_1) return kHrDxgiUnsupported;
  return gpu_device_create(out);
}

}  // namespace media::platform
