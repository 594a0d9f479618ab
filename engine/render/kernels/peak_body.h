// The HDR peak measure, written once over the lane types and included by
// each form's file (analysis_kernels.cpp for the scalar form, peak_sse2.cpp,
// peak_avx2.cpp). Samples are fetched lane by lane (taps clamp to the
// region); the colour and transfer stages run on whole lanes in the same
// order in every form, so all forms give the same peak.
#pragma once
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/kernels/colour.h"
#include "engine/render/kernels/kernel_support.h"

namespace media::render::kernels {
// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

// One group: 16 x 16 chroma positions of the region; each position's
// largest signal over its four luma samples, the group's largest folded
// into the peak buffer's measured word by an atomic maximum.
template <class V>
void peak_measure_group(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  constexpr uint32_t L = V::kLanes;
  const Parameters& p = *reinterpret_cast<const Parameters*>(platform::gpu_bound_constants(b, kRootParameters));
  uint64_t bytes = 0;
  uint8_t* peak = platform::gpu_bound_root_view(b, kRootPeak, &bytes);
  PlaneReader luma, chroma;
  plane_reader_init(&luma, platform::gpu_bound_view(b, kRootPlanes, 0));
  plane_reader_init(&chroma, platform::gpu_bound_view(b, kRootPlanes, 1));
  if (peak == nullptr || bytes < kPeakBufferBytes || luma.data == nullptr || chroma.data == nullptr ||
      p.right <= p.left || p.bottom <= p.top) {
    return;
  }
  float yo, ys, co, cs;
  sample_normalisation(p.tenBit != 0, p.fullRange != 0, &yo, &ys, &co, &cs);
  const uint32_t bx0 = p.left / 2, by0 = p.top / 2, bx1 = (p.right + 1) / 2, by1 = (p.bottom + 1) / 2;
  const bool hlg = p.transfer == 18;
  const float* hlg_table = hlg_scene_table();
  const float* pq_inverse = pq_inverse_table();
  uint32_t group_max = 0;
  for (uint32_t ty = 0; ty < 16; ++ty) {
    const uint32_t by = by0 + gy * 16 + ty;
    if (by >= by1) break;
    for (uint32_t tx = 0; tx < 16; tx += L) {
      alignas(32) float cb[L], cr[L], yk[4][L];
      uint32_t live = 0;
      for (uint32_t l = 0; l < L; ++l) {
        // Lanes past the region repeat its last position: they cannot raise the maximum.
        uint32_t bx = bx0 + gx * 16 + tx + l;
        if (bx < bx1) live = l + 1;
        if (bx >= bx1) bx = bx1 - 1;
        const uint32_t cx = bx < chroma.width ? bx : chroma.width - 1, cy = by < chroma.height ? by : chroma.height - 1;
        cb[l] = (plane_sample(chroma, cx, cy, 0) - co) * cs;
        cr[l] = (plane_sample(chroma, cx, cy, 1) - co) * cs;
        for (uint32_t k = 0; k < 4; ++k) {
          uint32_t x = 2 * bx + (k & 1), y = 2 * by + (k >> 1);
          x = x < p.left ? p.left : (x >= p.right ? p.right - 1 : x);
          y = y < p.top ? p.top : (y >= p.bottom ? p.bottom - 1 : y);
          if (x >= luma.width) x = luma.width - 1;
          if (y >= luma.height) y = luma.height - 1;
          yk[k][l] = (plane_sample(luma, x, y, 0) - yo) * ys;
        }
      }
      if (live == 0) break;
      const V vcb = V::load(cb), vcr = V::load(cr);
      V largest(0.0f), largest_nits(0.0f);
      for (uint32_t k = 0; k < 4; ++k) {
        const V yy = V::load(yk[k]);
        const V r = saturate(yy + V(1.4746f) * vcr);
        const V bb = saturate(yy + V(1.8814f) * vcb);
        const V g = saturate((yy - V(0.2627f) * r - V(0.0593f) * bb) / V(0.678f));
        if (hlg) {
          constexpr uint32_t N = kTransferTableSteps;
          const V sr = vtable(hlg_table, N, r), sg = vtable(hlg_table, N, g), sb = vtable(hlg_table, N, bb);
          largest_nits = vmax(largest_nits, vmax(sr, vmax(sg, sb)) * hlg_display_scale(sr, sg, sb));
        } else {
          largest = vmax(largest, vmax(r, vmax(g, bb)));
        }
      }
      // The PQ inverse EOTF rises: the largest light gives the largest signal.
      if (hlg) largest = pq_signal_of(pq_inverse, largest_nits * V(1.0f / 10000.0f));
      alignas(32) float out[L];
      (vmin(largest, V(1.0f)) * V(65535.0f) + V(0.5f)).store(out);
      for (uint32_t l = 0; l < live; ++l) {
        const uint32_t v = uint32_t(out[l]);
        group_max = v > group_max ? v : group_max;
      }
    }
  }
  uint32_t* measured = reinterpret_cast<uint32_t*>(peak + kPeakMeasured);
  uint32_t old = __atomic_load_n(measured, __ATOMIC_RELAXED);
  while (old < group_max && !__atomic_compare_exchange_n(measured, &old, group_max, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

}  // namespace
}  // namespace media::render::kernels
