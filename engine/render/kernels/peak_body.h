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

// The samples of one row of a group's lanes: each lane's chroma and the
// four luma samples of its 2 x 2 block, normalised. `live` lanes lie in the
// region; the rest repeat its last position, so they cannot raise the maximum.
template <class V>
struct BlockLanes {
  V cb, cr, y[4];
  uint32_t live;
};

// Any group: sample by sample, every tap clamped to the region and planes.
template <class V>
VELIO_LANES_INLINE void block_lanes_clamped(const Parameters& p, const PlaneReader& luma, const PlaneReader& chroma,
                                            const float n[4], uint32_t bx_first, uint32_t bx1, uint32_t by,
                                            BlockLanes<V>* out) {
  constexpr uint32_t L = V::kLanes;
  alignas(32) float cb[L], cr[L], yk[4][L];
  out->live = 0;
  for (uint32_t l = 0; l < L; ++l) {
    uint32_t bx = bx_first + l;
    if (bx < bx1) out->live = l + 1;
    if (bx >= bx1) bx = bx1 - 1;
    const uint32_t cx = bx < chroma.width ? bx : chroma.width - 1, cy = by < chroma.height ? by : chroma.height - 1;
    cb[l] = (plane_sample(chroma, cx, cy, 0) - n[2]) * n[3];
    cr[l] = (plane_sample(chroma, cx, cy, 1) - n[2]) * n[3];
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t x = 2 * bx + (k & 1), y = 2 * by + (k >> 1);
      x = x < p.left ? p.left : (x >= p.right ? p.right - 1 : x);
      y = y < p.top ? p.top : (y >= p.bottom ? p.bottom - 1 : y);
      if (x >= luma.width) x = luma.width - 1;
      if (y >= luma.height) y = luma.height - 1;
      yk[k][l] = (plane_sample(luma, x, y, 0) - n[0]) * n[1];
    }
  }
  out->cb = V::load(cb), out->cr = V::load(cr);
  for (uint32_t k = 0; k < 4; ++k) out->y[k] = V::load(yk[k]);
}

// A group whose taps all lie inside the region and the planes, in the
// picture's own sample format: each lane's two luma pairs and its chroma
// pair in one load each, the same values as the clamped reads.
template <class V, class T>
VELIO_LANES_INLINE void block_lanes_inside(const PlaneReader& luma, const PlaneReader& chroma, const float n[4],
                                           uint32_t bx_first, uint32_t bx1, uint32_t by, BlockLanes<V>* out) {
  constexpr uint32_t L = V::kLanes;
  int32_t index[L];
  out->live = 0;
  for (uint32_t l = 0; l < L; ++l) {
    uint32_t bx = bx_first + l;
    if (bx < bx1) out->live = l + 1;
    if (bx >= bx1) bx = bx1 - 1;
    index[l] = int32_t(2 * bx);
  }
  const T* top = reinterpret_cast<const T*>(luma.data + uint64_t(2 * by) * luma.pitch);
  const T* bottom = reinterpret_cast<const T*>(luma.data + uint64_t(2 * by + 1) * luma.pitch);
  const T* c = reinterpret_cast<const T*>(chroma.data + uint64_t(by) * chroma.pitch);
  const V yo(n[0]), ys(n[1]), co(n[2]), cs(n[3]);
  V a, b;
  gather_pairs(V(0.0f), top, index, &a, &b);
  out->y[0] = (a - yo) * ys, out->y[1] = (b - yo) * ys;
  gather_pairs(V(0.0f), bottom, index, &a, &b);
  out->y[2] = (a - yo) * ys, out->y[3] = (b - yo) * ys;
  gather_pairs(V(0.0f), c, index, &a, &b);
  out->cb = (a - co) * cs, out->cr = (b - co) * cs;
}

// BT.2020 Y'CbCr of one sample to R'G'B', each limited to 0..1.
template <class V>
VELIO_LANES_INLINE void peak_rgb(V yy, V cb, V cr, V* r, V* g, V* b) {
  *r = saturate(yy + V(1.4746f) * cr);
  *b = saturate(yy + V(1.8814f) * cb);
  *g = saturate((yy - V(0.2627f) * *r - V(0.0593f) * *b) / V(0.678f));
}

// HLG: the largest component of scene light r, g, b (each in 0..1) on the
// 1000-nit display, in nits.
template <class V>
VELIO_LANES_INLINE V hlg_largest_nits(const float* hlg_table, V r, V g, V b) {
  constexpr uint32_t N = kTransferTableSteps;
  const V sr = vtable_unit(hlg_table, N, r), sg = vtable_unit(hlg_table, N, g), sb = vtable_unit(hlg_table, N, b);
  return vmax(sr, vmax(sg, sb)) * hlg_display_scale(sr, sg, sb);
}

// The lanes' signals limited to 1, times 65535 plus 0.5, as stored.
template <class V>
VELIO_LANES_INLINE void peak_codes(V largest, uint32_t codes[V::kLanes]) {
  alignas(32) float out[V::kLanes];
  (vmin(largest, V(1.0f)) * V(65535.0f) + V(0.5f)).store(out);
  for (int l = 0; l < V::kLanes; ++l) codes[l] = uint32_t(out[l]);
}

// One group: 16 x 16 chroma positions of the region; each position's
// largest signal over its four luma samples, the group's largest folded
// into the peak buffer's measured word by an atomic maximum.
//
// PQ: the signal is the largest component itself. HLG costs three table
// reads and a power per luma sample, so what cannot raise the maximum is
// passed over: every step from R'G'B' to the signal rises with each
// component, so a largest component u bounds the signal by that of grey u
// (u in every component). The group's largest component bounds the whole
// group, each lane's its four samples; a lane is measured in full only where
// its bound's code reaches the largest code known (the group's so far, or
// the measured word, which other groups raise as they go). The bounds keep
// a margin of two codes for the polynomials' rounding, a millionth against
// a code's 1 / 65535. The result is the largest code whatever the order,
// the same as measuring every lane.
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
  float n[4];
  sample_normalisation(p.tenBit != 0, p.fullRange != 0, &n[0], &n[1], &n[2], &n[3]);
  const uint32_t bx0 = p.left / 2, by0 = p.top / 2, bx1 = (p.right + 1) / 2, by1 = (p.bottom + 1) / 2;
  const uint32_t gbx = bx0 + gx * 16, gby = by0 + gy * 16;
  if (gbx >= bx1 || gby >= by1) return;
  const uint32_t gbx_end = gbx + 16 < bx1 ? gbx + 16 : bx1, gby_end = gby + 16 < by1 ? gby + 16 : by1;
  const uint8_t kind = p.tenBit != 0 ? 1 : 0;
  const bool inside = luma.kind == kind && chroma.kind == kind && luma.channels == 1 && chroma.channels == 2 &&
                      2 * gbx >= p.left && 2 * gbx_end <= p.right && 2 * gby >= p.top && 2 * gby_end <= p.bottom &&
                      2 * gbx_end <= luma.width && 2 * gby_end <= luma.height && gbx_end <= chroma.width &&
                      gby_end <= chroma.height;
  auto lanes_at = [&](uint32_t bx, uint32_t by, BlockLanes<V>* s) {
    if (!inside) {
      block_lanes_clamped<V>(p, luma, chroma, n, bx, gbx_end, by, s);
    } else if (kind == 1) {
      block_lanes_inside<V, uint16_t>(luma, chroma, n, bx, gbx_end, by, s);
    } else {
      block_lanes_inside<V, uint8_t>(luma, chroma, n, bx, gbx_end, by, s);
    }
  };
  // Each lane's largest component over its four samples, and the group's.
  alignas(32) float largest_of[16][16];
  float group_largest = 0.0f;
  for (uint32_t by = gby; by < gby_end; ++by) {
    for (uint32_t bx = gbx; bx < gbx_end; bx += L) {
      BlockLanes<V> s;
      lanes_at(bx, by, &s);
      V largest(0.0f);
      for (uint32_t k = 0; k < 4; ++k) {
        V r, g, bb;
        peak_rgb(s.y[k], s.cb, s.cr, &r, &g, &bb);
        largest = vmax(largest, vmax(r, vmax(g, bb)));
      }
      float* row = &largest_of[by - gby][bx - gbx];
      largest.store(row);
      for (uint32_t l = 0; l < s.live; ++l) group_largest = row[l] > group_largest ? row[l] : group_largest;
    }
  }
  uint32_t* measured = reinterpret_cast<uint32_t*>(peak + kPeakMeasured);
  uint32_t group_max = 0;
  if (p.transfer != 18) {
    // The code rises with the signal: the group's largest code is its largest signal's.
    uint32_t code[1];
    peak_codes(F1(group_largest), code);
    group_max = code[0];
  } else {
    const float* hlg_table = hlg_scene_table();
    const float* pq_inverse = pq_inverse_table();
    auto grey_signal = [&](auto u) {
      return pq_signal_of(pq_inverse, hlg_largest_nits(hlg_table, u, u, u) * decltype(u)(1.0f / 10000.0f));
    };
    uint32_t known = __atomic_load_n(measured, __ATOMIC_RELAXED);
    uint32_t group_bound[1];
    peak_codes(grey_signal(F1(group_largest)), group_bound);
    if (group_bound[0] + 2 <= known) return;
    for (uint32_t by = gby; by < gby_end; ++by) {
      for (uint32_t bx = gbx; bx < gbx_end; bx += L) {
        const uint32_t live = gbx_end - bx < L ? gbx_end - bx : L;
        uint32_t codes[L];
        peak_codes(grey_signal(V::load(&largest_of[by - gby][bx - gbx])), codes);
        bool reaches = false;
        for (uint32_t l = 0; l < live; ++l) reaches = reaches || codes[l] + 2 > known;
        if (!reaches) continue;
        BlockLanes<V> s;
        lanes_at(bx, by, &s);
        V nits(0.0f);
        for (uint32_t k = 0; k < 4; ++k) {
          V r, g, bb;
          peak_rgb(s.y[k], s.cb, s.cr, &r, &g, &bb);
          nits = vmax(nits, hlg_largest_nits(hlg_table, r, g, bb));
        }
        // The PQ inverse EOTF rises: the largest light gives the largest signal.
        peak_codes(pq_signal_of(pq_inverse, nits * V(1.0f / 10000.0f)), codes);
        for (uint32_t l = 0; l < live; ++l) group_max = codes[l] > group_max ? codes[l] : group_max;
        if (known < group_max) known = group_max;
      }
      const uint32_t now = __atomic_load_n(measured, __ATOMIC_RELAXED);
      if (known < now) known = now;
    }
  }
  uint32_t old = __atomic_load_n(measured, __ATOMIC_RELAXED);
  while (old < group_max && !__atomic_compare_exchange_n(measured, &old, group_max, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

}  // namespace
}  // namespace media::render::kernels
