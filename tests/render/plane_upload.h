// Writes tightly packed planes (luma rows, then interleaved chroma rows) into
// a two-plane texture through the CPU device's direct plane access; for the
// conversion tests and the conversion benchmark. False when `bytes` is short.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/platform/gpu/gpu_device.h"

namespace velio_test {

inline bool upload_planes(media::platform::GpuResource* texture, const uint8_t* bytes, uint64_t size) {
  uint64_t at = 0;
  for (uint32_t plane = 0; plane < texture->plane_count; ++plane) {
    media::platform::GpuPlacedFootprint p;
    auto* rows = const_cast<uint8_t*>(media::platform::gpu_texture_plane(texture, plane, &p));
    const uint64_t row = uint64_t(p.width) * media::platform::gpu_format_element_bytes(p.format);
    for (uint32_t y = 0; y < p.height; ++y, at += row) {
      if (at + row > size) return false;
      std::memcpy(rows + uint64_t(y) * p.row_pitch, bytes + at, row);
    }
  }
  return true;
}

}  // namespace velio_test
