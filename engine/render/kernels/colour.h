// Colour functions shared by the conversion and peak kernels, written once
// over the lane types of simd_float.h so that the scalar reference and the
// SSE2 and AVX2 forms compute the same bits.
#pragma once
#include "engine/render/kernels/simd_float.h"

namespace media::render::kernels {

// Transfer tables for the conversion's hot path: kTransferTableSteps + 1
// points over [0, 1], computed once in double precision, read with linear
// interpolation (vtable). At 1024 steps the PQ EOTF is within 2e-5 relative
// above 4 nits and the display encoding within 0.06 of an 8-bit code; the
// polynomial powers they replace took 13 calls a pixel.
inline constexpr uint32_t kTransferTableSteps = 1024;
const float* pq_eotf_table();         // PQ signal -> linear light, fraction of 10,000 nits
const float* display_encode_table();  // s -> s^(2 / 2.4): sqrt(linear) -> linear^(1 / 2.4)
const float* hlg_scene_table();       // HLG signal -> scene light (the inverse OETF)
const float* pq_inverse_table();      // q -> the PQ signal of linear light q^4 (fraction of 10,000 nits)

// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

// SMPTE ST 2084 constants.
inline constexpr float kPqM1 = 0.1593017578125f;
inline constexpr float kPqM2 = 78.84375f;
inline constexpr float kPqC1 = 0.8359375f;
inline constexpr float kPqC2 = 18.8515625f;
inline constexpr float kPqC3 = 18.6875f;
// The PQ signal of 100 nits: the smoothed peak never falls below it.
inline constexpr float kPqSignal100Nits = 0.508078f;

// Linear light as a fraction of 10,000 nits to the PQ signal (inverse EOTF).
template <class V>
VELIO_LANES_INLINE V pq_from_linear(V y) {
  const V ym = vpow(vmax(y, V(0.0f)), V(kPqM1));
  return vpow((V(kPqC1) + V(kPqC2) * ym) / (V(1.0f) + V(kPqC3) * ym), V(kPqM2));
}

// The PQ signal to linear light as a fraction of 10,000 nits (EOTF).
template <class V>
VELIO_LANES_INLINE V pq_to_linear(V n) {
  const V np = vpow(vmax(n, V(0.0f)), V(1.0f / kPqM2));
  return vpow(vmax(np - V(kPqC1), V(0.0f)) / (V(kPqC2) - V(kPqC3) * np), V(1.0f / kPqM1));
}

// The inverse HLG OETF: signal to scene light in 0..1.
template <class V>
VELIO_LANES_INLINE V hlg_to_scene(V e) {
  const V low = e * e * V(1.0f / 3.0f);
  const V high = (vexp2((e - V(0.55991073f)) * V(1.0f / 0.17883277f) * V(1.44269504f)) + V(0.28466892f)) *
                 V(1.0f / 12.0f);
  return select(e <= V(0.5f), low, high);
}

// The HLG system gamma for a 1000-nit display (gamma 1.2): the scale from
// scene light to nits given the scene luminance.
template <class V>
VELIO_LANES_INLINE V hlg_display_scale(V r, V g, V b) {
  const V ys = vmax(V(0.2627f) * r + V(0.678f) * g + V(0.0593f) * b, V(1e-6f));
  return V(1000.0f) * vpow(ys, V(0.2f));
}

// The BT.2390 knee in the PQ domain: e and t_max are PQ signals divided by
// the source peak. Below the knee start KS = 1.5 t_max - 0.5 (and whenever
// t_max >= 1) the signal passes unchanged.
template <class V>
VELIO_LANES_INLINE V bt2390_knee(V e, V t_max) {
  const V ks = V(1.5f) * t_max - V(0.5f);
  const auto knee = (t_max < V(1.0f)) & (e >= ks);
  // Lanes below the knee keep e: a row of dark pixels skips the curve.
  if (!any(knee)) return e;
  const V u = (e - ks) / (V(1.0f) - ks);
  const V u2 = u * u;
  const V u3 = u2 * u;
  const V curve = (V(2.0f) * u3 - V(3.0f) * u2 + V(1.0f)) * ks + (u3 - V(2.0f) * u2 + u) * (V(1.0f) - ks) +
                  (V(3.0f) * u2 - V(2.0f) * u3) * t_max;
  return select(knee, vmin(t_max, curve), e);
}

// The PQ signal of linear light y (fraction of 10,000 nits) from
// pq_inverse_table(), read at y^(1/4) where the table is smooth: within 6e-6
// of the signal over 1e-7..1.
template <class V>
VELIO_LANES_INLINE V pq_signal_of(const float* pq_inverse, V y) {
  return vtable(pq_inverse, kTransferTableSteps, vsqrt(vsqrt(vmax(y, V(0.0f)))));
}

// 3x3 primaries conversions (linear light), the standard BT.2087 matrices.
template <class V>
VELIO_LANES_INLINE void bt2020_to_bt709(V* r, V* g, V* b) {
  const V R = V(1.6604910f) * *r - V(0.5876411f) * *g - V(0.0728499f) * *b;
  const V G = V(-0.1245505f) * *r + V(1.1328999f) * *g - V(0.0083494f) * *b;
  const V B = V(-0.0181508f) * *r - V(0.1005789f) * *g + V(1.1187297f) * *b;
  *r = R;
  *g = G;
  *b = B;
}
template <class V>
VELIO_LANES_INLINE void bt709_to_bt2020(V* r, V* g, V* b) {
  const V R = V(0.6274040f) * *r + V(0.3292820f) * *g + V(0.0433136f) * *b;
  const V G = V(0.0690970f) * *r + V(0.9195400f) * *g + V(0.0113612f) * *b;
  const V B = V(0.0163916f) * *r + V(0.0880132f) * *g + V(0.8955950f) * *b;
  *r = R;
  *g = G;
  *b = B;
}

}  // namespace

// One step of the peak's smoothing (the peak finalize pass): the new
// smoothed peak from the previous one `p`, the measured `m` (PQ signals) and
// the seconds since the last picture; first and jump restart it at m.
// Returns the stored value, limited to [kPqSignal100Nits, 1].
float peak_smooth_step(float p, float m, float dt, bool first, bool* jump);

}  // namespace media::render::kernels
