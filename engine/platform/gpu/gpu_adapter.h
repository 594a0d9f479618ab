// Adapter enumeration of the CPU GPU (IDXGIFactory1::EnumAdapters1 and
// D3D12CreateDevice on a chosen adapter): the machine has one adapter, the
// CPU device, which reports itself as hardware with the fixed LUID. Any
// thread.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"

namespace media::platform {

// D3D_FEATURE_LEVEL values the engine asks for; the CPU device answers up to 12.1.
inline constexpr uint32_t kFeatureLevel11_0 = 0xB000;
inline constexpr uint32_t kFeatureLevel12_1 = 0xC100;

// The description every CPU device and the enumeration report.
void gpu_adapter_describe(GpuAdapterInfo* out);

// The adapter at `index` in enumeration order: kHrOk, or kHrDxgiNotFound
// past the last one (the out record is then zeroed).
uint32_t gpu_enum_adapters(uint32_t index, GpuAdapterInfo* out);

// A device on adapter `index` at `feature_level`: kHrOk; kHrDxgiNotFound for
// no such adapter; kHrDxgiUnsupported for a level above 12.1; else the
// device creation's result. *out is null on failure.
uint32_t gpu_device_create_on_adapter(uint32_t index, uint32_t feature_level, GpuDevice** out);

}  // namespace media::platform
