/*
 * Holds the inner loops of the audio effects: oversampled peak measurement, a cascade of biquad
 * filters, an in-place FFT and a few scans over float arrays. The peak, cascade and FFT kernels
 * come in scalar, SSE2 and AVX2 forms, and a dispatcher picks one from the processor's SIMD level
 * at each call. The vector forms repeat the scalar arithmetic lane by lane, so a change to one
 * form has to be made in the others too. The peak kernels share a global tap table that
 * true_peak_set_taps must fill beforehand; the rest work only on what the caller passes in.
 */
#include "engine/audio/audio_fx_kernels.h"

#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELIO_FX_X86 1
#endif

namespace media::audio::fx_kernels {
namespace {

// Indexed by tap, then by phase: twelve taps for each of four interpolation phases. While still
// zero, every phase sums to zero and a peak is just the centre sample's magnitude.
float g_taps[12][4];
// Each tap repeated across a vector, so the vector forms multiply straight
// from memory.
alignas(32) float g_wide_taps[12][4][8];
// Largest possible ratio of a peak to the largest sample magnitude; 2 holds only until
// true_peak_set_taps computes it from real taps.
float g_tap_bound = 2.0f;

// maxps' rule: a not-a-number candidate never replaces the running value.
// With the running value the centre sample's magnitude, this is fmax's rule
// as well: a not-a-number centre makes every phase not-a-number too.
inline float keep_larger(float candidate, float running) { return candidate > running ? candidate : running; }

// Reads w[0] to w[11] and filters them with all four phases at once. The result is the largest
// magnitude among the four sums and the sample w[5] itself, so a peak is never below that sample.
inline float peak_of_window(const float* w) {
  float y[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 12; ++k) {
    const float v = w[k];
    for (int p = 0; p < 4; ++p) y[p] += g_taps[k][p] * v;
  }
  float best = std::fabs(w[5]);
  for (int p = 0; p < 4; ++p) best = keep_larger(std::fabs(y[p]), best);
  return best;
}

}  // namespace

// Fills both tap tables and derives the bound from them. These are plain globals without a lock,
// so no peak kernel may be running on another thread during the call.
void true_peak_set_taps(const float taps[12][4]) {
  // A filter's output cannot exceed the sum of its absolute taps times the largest input. The
  // bound is the largest such sum over the phases, but at least 1 because the centre sample counts
  // as a peak too. Phase sums of 0.9, 1.5, 1.5 and 0.9 give 1.5, stored as about 1.500015 after
  // the margin below.
  double bound = 1.0;
  for (int p = 0; p < 4; ++p) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) sum += std::fabs(static_cast<double>(taps[k][p]));
    if (sum > bound) bound = sum;
  }
  for (int k = 0; k < 12; ++k) {
    for (int p = 0; p < 4; ++p) {
      g_taps[k][p] = taps[k][p];
      for (int l = 0; l < 8; ++l) g_wide_taps[k][p][l] = taps[k][p];
    }
  }
  // Twelve rounded products and sums stay within 1e-6 of the exact sum.
  g_tap_bound = static_cast<float>(bound * (1.0 + 1e-5));
}

// Upper limit for any peak over windows whose samples have magnitude at most m, found without
// filtering. The extra factor covers the rounding of this product itself. With a stored bound of
// 1.5, m = 0.5 gives just over 0.75.
float true_peak_bound(float m) { return m * g_tap_bound * (1.0f + 1e-6f); }

// Writes one peak per window, each window starting one sample after the last. history must hold
// count + 11 samples, and peaks[j] belongs to the sample history[j + 5].
void true_peak_run_scalar(const float* history, uint32_t count, float* peaks) {
  for (uint32_t j = 0; j < count; ++j) peaks[j] = peak_of_window(history + j);
}

#if VELIO_FX_X86
void true_peak_run_sse2(const float* history, uint32_t count, float* peaks) {
  // Negative zero has only the sign bit set, so andnot with it clears the sign and yields the
  // magnitude.
  const __m128 sign = _mm_set1_ps(-0.0f);
  uint32_t j = 0;
  // Four neighbouring windows are computed together, one per lane. The furthest read is history[j
  // + 14], the last sample of the fourth window, so this loop needs no more input than the scalar
  // form.
  for (; j + 4 <= count; j += 4) {
    __m128 y0 = _mm_setzero_ps(), y1 = _mm_setzero_ps(), y2 = _mm_setzero_ps(), y3 = _mm_setzero_ps();
    for (int k = 0; k < 12; ++k) {
      const __m128 v = _mm_loadu_ps(history + j + k);
      y0 = _mm_add_ps(y0, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][0]), v));
      y1 = _mm_add_ps(y1, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][1]), v));
      y2 = _mm_add_ps(y2, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][2]), v));
      y3 = _mm_add_ps(y3, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][3]), v));
    }
    __m128 best = _mm_andnot_ps(sign, _mm_loadu_ps(history + j + 5));
    // The running value has to be the second operand, because maxps returns that one when either
    // is not a number. Swapped, a not-a-number phase would replace a valid peak.
    best = _mm_max_ps(_mm_andnot_ps(sign, y0), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y1), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y2), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y3), best);
    _mm_storeu_ps(peaks + j, best);
  }
  // The remaining windows, up to three, take the scalar path, which adds the taps in the same
  // order.
  for (; j < count; ++j) peaks[j] = peak_of_window(history + j);
}

// The same method as the SSE2 form with eight windows per pass, leaving up to seven for the scalar
// tail. The target attribute lets this one function use AVX2 in a baseline build, so it may be
// called only after the processor check.
__attribute__((target("avx2"))) void true_peak_run_avx2(const float* history, uint32_t count, float* peaks) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  uint32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 y0 = _mm256_setzero_ps(), y1 = _mm256_setzero_ps(), y2 = _mm256_setzero_ps(), y3 = _mm256_setzero_ps();
    for (int k = 0; k < 12; ++k) {
      const __m256 v = _mm256_loadu_ps(history + j + k);
      y0 = _mm256_add_ps(y0, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][0]), v));
      y1 = _mm256_add_ps(y1, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][1]), v));
      y2 = _mm256_add_ps(y2, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][2]), v));
      y3 = _mm256_add_ps(y3, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][3]), v));
    }
    __m256 best = _mm256_andnot_ps(sign, _mm256_loadu_ps(history + j + 5));
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y0), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y1), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y2), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y3), best);
    _mm256_storeu_ps(peaks + j, best);
  }
  for (; j < count; ++j) peaks[j] = peak_of_window(history + j);
}
#else
void true_peak_run_sse2(const float* history, uint32_t count, float* peaks) {
  true_peak_run_scalar(history, count, peaks);
}
void true_peak_run_avx2(const float* history, uint32_t count, float* peaks) {
  true_peak_run_scalar(history, count, peaks);
}
#endif

// The levels are compared with >=, which relies on the enumeration rising with capability and on
// each level including those below it.
void true_peak_run(const float* history, uint32_t count, float* peaks) {
  const platform::SimdLevel level = platform::cpu_simd_level();
  if (level >= platform::kSimdAvx2) {
    true_peak_run_avx2(history, count, peaks);
  } else if (level >= platform::kSimdSse2) {
    true_peak_run_sse2(history, count, peaks);
  } else {
    true_peak_run_scalar(history, count, peaks);
  }
}

namespace {

// The running maximum of the peaks as the forms above compute them,
// vector lanes folded at the end (order does not matter for a maximum that
// no not-a-number can win).
float true_peak_max_scalar(const float* history, uint32_t count) {
  float largest = 0.0f;
  for (uint32_t j = 0; j < count; ++j) largest = keep_larger(peak_of_window(history + j), largest);
  return largest;
}

#if VELIO_FX_X86
// Keeps the maximum in a register instead of storing a peak per window, so no output array is
// needed.
__attribute__((target("avx2"))) float true_peak_max_avx2(const float* history, uint32_t count) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  uint32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 y0 = _mm256_setzero_ps(), y1 = _mm256_setzero_ps(), y2 = _mm256_setzero_ps(), y3 = _mm256_setzero_ps();
    for (int k = 0; k < 12; ++k) {
      const __m256 v = _mm256_loadu_ps(history + j + k);
      y0 = _mm256_add_ps(y0, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][0]), v));
      y1 = _mm256_add_ps(y1, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][1]), v));
      y2 = _mm256_add_ps(y2, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][2]), v));
      y3 = _mm256_add_ps(y3, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][3]), v));
    }
    __m256 best = _mm256_andnot_ps(sign, _mm256_loadu_ps(history + j + 5));
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y0), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y1), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y2), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y3), best);
    // A window whose centre is not a number leaves that value in best; as the first operand it
    // loses here, and the window adds nothing to the maximum.
    largest = _mm256_max_ps(best, largest);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = 0.0f;
  for (float v : lanes) result = keep_larger(v, result);
  for (; j < count; ++j) result = keep_larger(peak_of_window(history + j), result);
  return result;
}
#endif

}  // namespace

// Largest peak over count windows, or 0 when count is 0. Like true_peak_run it reads count + 11
// samples.
float true_peak_run_max(const float* history, uint32_t count) {
#if VELIO_FX_X86
  if (platform::cpu_simd_level() >= platform::kSimdAvx2) return true_peak_max_avx2(history, count);
  if (platform::cpu_simd_level() >= platform::kSimdSse2) {
    // The SSE2 path has no maximum form of its own, so it takes the peaks in pieces through a
    // small stack array. A count of 600 runs as 256, 256 and 88. Moving history on by n is enough,
    // because each piece reads the 11 samples past its last window start by itself.
    float peaks[256];
    float largest = 0.0f;
    while (count > 0) {
      const uint32_t n = count < 256 ? count : 256;
      true_peak_run_sse2(history, n, peaks);
      for (uint32_t j = 0; j < n; ++j) largest = keep_larger(peaks[j], largest);
      history += n;
      count -= n;
    }
    return largest;
  }
#endif
  return true_peak_max_scalar(history, count);
}

// Largest absolute value in x, 0 for an empty array. Values that are not numbers are passed over,
// while an infinity is returned as it is.
float largest_magnitude(const float* x, uint32_t count) {
  float largest = 0.0f;
  uint32_t j = 0;
#if VELIO_FX_X86
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 wide = _mm_setzero_ps();
  for (; j + 4 <= count; j += 4) wide = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + j)), wide);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, wide);
  for (float v : lanes) largest = keep_larger(v, largest);
#endif
  for (; j < count; ++j) largest = keep_larger(std::fabs(x[j]), largest);
  return largest;
}

// Runs each frame through every stage in turn, in place. The filter state advances although q is
// const, since it is reached through pointers. The depths are only read, so moving previous_depth
// on after a ramp is left to the caller.
void cascade_run_scalar(const BiquadCascade* q, float* samples, uint32_t frames, uint32_t first_count) {
  const uint32_t channels = q->channels;
  for (uint32_t i = 0; i < frames; ++i) {
    float* frame = samples + static_cast<size_t>(i) * channels;
    // One infinity or not-a-number value would stay in the recursive state and spoil all later
    // output, so such samples become silence before the first stage.
    for (uint32_t c = 0; c < channels; ++c)
      if (!std::isfinite(frame[c])) frame[c] = 0.0f;
    // The notch depth moves linearly over 32 frames, with first_count of them already done. From
    // 0, the first frame uses 1/32 and the thirty-second reaches the full new depth; a run of 16
    // starting at first_count 16 goes from 17/32 to 1. Past 32 in all, the depth would overshoot
    // its target.
    const float fraction = static_cast<float>(first_count + 1 + i) / 32.0f;
    for (uint32_t k = 0; k < q->stages; ++k) {
      const float d = q->previous_depth[k] + (q->depth[k] - q->previous_depth[k]) * fraction;
      for (uint32_t c = 0; c < channels; ++c) {
        float* s = q->state[k] + 2 * c;
        const float x = frame[c];
        // The tiny offset keeps the state from decaying into denormal numbers during silence,
        // which many processors handle slowly. It is taken off again after the filter and is far
        // below audibility.
        const float in = x + 1e-20f;
        const float y = q->b0[k] * in + s[0];
        // Transposed direct form II with two state values per channel. s[0] needs the old s[1], so
        // it must be updated first.
        s[0] = q->b1[k] * in - q->a1[k] * y + s[1];
        s[1] = q->b2[k] * in - q->a2[k] * y;
        const float out = y - 1e-20f;
        // A notch stage blends between its input and the filtered signal: depth 0 passes x, depth
        // 1 the full notch. The state is updated at any depth, so the filter is already settled
        // when its depth rises.
        frame[c] = q->notch[k] ? x + (out - x) * d : out;
      }
    }
  }
}

namespace {

// Compiler vector types of eight lanes. Without AVX2 the compiler splits each operation into
// narrower ones, so one source serves both vector forms.
typedef float Lanes __attribute__((vector_size(32)));
typedef int32_t LaneMask __attribute__((vector_size(32)));

// G lanes per stage (the channels, or 8 for more than two), V vectors of 8
// lanes; where 8 is no multiple of G a stage's lanes would run on into the
// next vector. At step t the lanes of stage k hold
// frame t - k; a step's input for stage k is stage k - 1's output of the
// step before, so the stages' inputs are the outputs moved up by G lanes.
// The lanes moved up by G: the last G of `before`, then the first 8 - G of
// `current`. (A macro: a function would pass the vectors by value.)
#define VELIO_SHIFT_LANES(G, before, current) \
  __builtin_shufflevector(before, current, 8 - G, 9 - G, 10 - G, 11 - G, 12 - G, 13 - G, 14 - G, 15 - G)

// kV vectors, or (kV 0) as many as the stages need, up to 16, counted at
// run time: one form instead of a dozen unrolled ones for the wide layouts.
template <int G, int kV, bool kNotches>
inline __attribute__((always_inline)) void cascade_steps(const BiquadCascade* q, float* samples, uint32_t frames,
                                                         uint32_t first_count) {
  // The arrays hold kMax vectors, so with a run-time count stages * G may not exceed 128 lanes,
  // which is sixteen stages at G = 8.
  constexpr int kMax = kV > 0 ? kV : 16;
  const int V = kV > 0 ? kV : static_cast<int>((q->stages * G + 7) / 8);
  const int stages = static_cast<int>(q->stages);
  const int channels = static_cast<int>(q->channels);
  Lanes b0[kMax], b1[kMax], b2[kMax], a1[kMax], a2[kMax], s1[kMax], s2[kMax], stage_of[kMax], previous[kMax],
      depth[kMax], out[kMax];
  LaneMask notch[kMax];
  for (int v = 0; v < V; ++v) {
    for (int l = 0; l < 8; ++l) {
      // Maps a flat lane number to stage and channel. With G = 2 and three stages, lanes 0 and 1
      // are stage 0, lanes 4 and 5 are stage 2, and lanes 6 and 7 belong to none.
      const int k = (8 * v + l) / G, c = (8 * v + l) % G;
      // Lanes without a stage or channel, such as the last two of each group with six channels,
      // get zero coefficients, and their state is never written back.
      const bool real = k < stages && c < channels;
      b0[v][l] = real ? q->b0[k] : 0.0f;
      b1[v][l] = real ? q->b1[k] : 0.0f;
      b2[v][l] = real ? q->b2[k] : 0.0f;
      a1[v][l] = real ? q->a1[k] : 0.0f;
      a2[v][l] = real ? q->a2[k] : 0.0f;
      s1[v][l] = real ? q->state[k][2 * c] : 0.0f;
      s2[v][l] = real ? q->state[k][2 * c + 1] : 0.0f;
      // Lanes of no stage never take a frame.
      stage_of[v][l] = k < stages ? static_cast<float>(k) : 1e6f;
      const bool is_notch = k < stages && q->notch[k];
      // All bits set, the form a vector comparison gives, so the mask can select lanes directly.
      notch[v][l] = is_notch ? -1 : 0;
      previous[v][l] = is_notch ? q->previous_depth[k] : 0.0f;
      depth[v][l] = is_notch ? q->depth[k] : 0.0f;
      out[v][l] = 0.0f;
    }
  }
  const Lanes bias = {1e-20f, 1e-20f, 1e-20f, 1e-20f, 1e-20f, 1e-20f, 1e-20f, 1e-20f};
  const Lanes zero = {};
  // 1/32 is a power of two, so multiplying by it gives exactly the scalar form's division by 32.
  const Lanes eighth_step = zero + 0.03125f;
  const float count_base = static_cast<float>(first_count + 1);
  // Number of frames, as a float so that it can be compared with the stage numbers in the lanes.
  const float span = static_cast<float>(frames);
  // The last stage's lanes start at lane (stages - 1) G and may run on into
  // the next vector.
  const int last_vector = (stages - 1) * G / 8, last_lane = (stages - 1) * G % 8;
  // With the group sizes 1, 2 and 8 used below, a stage always ends inside one vector, and the
  // second half of the wider row is compiled out.
  constexpr bool kMayStraddle = 8 % G != 0;
  constexpr int kRow = kMayStraddle ? 16 : 8;
  const bool straddles = kMayStraddle && last_lane + G > 8;
  // The last frame enters at step frames - 1 and needs stages - 1 more steps to reach the last
  // stage: 32 frames through three stages take 34 steps.
  const int steps = static_cast<int>(frames) + stages - 1;
  // The run scrubbed, G lanes a frame after 8 lanes of zeros: frame t's
  // lanes end a whole vector at feed + 8 + (t + 1) G, the stage-0 lanes of
  // its step's source (the lanes before belong to no stage and are never
  // read). The last stage's vector of each step goes to `result`.
  float feed[8 + kCascadeFrames * G];
  float result[kCascadeFrames * kRow];
  for (int l = 0; l < 8; ++l) feed[l] = 0.0f;
  for (int t = 0; t < static_cast<int>(frames); ++t) {
    const float* frame = samples + static_cast<size_t>(t) * channels;
    // The input is scrubbed as in the scalar form, and lanes beyond the real channels are fed
    // zeros.
    for (int c = 0; c < G; ++c) {
      const float x = c < channels ? frame[c] : 0.0f;
      feed[8 + t * G + c] = std::isfinite(x) ? x : 0.0f;
    }
  }
  for (int t = 0; t < steps; ++t) {
    Lanes source = zero;
    // For G = 2, step 0 loads feed[2] to feed[9], whose last two lanes are frame 0. Once the
    // frames run out the source stays zero while the later stages finish.
    if (t < static_cast<int>(frames)) std::memcpy(&source, feed + (t + 1) * G, sizeof source);
    // Each vector's input from the step before's outputs, the previous
    // vector's and its own: gathered first where the count is fixed (the
    // compiler keeps them in registers), else carried along the loop.
    [[maybe_unused]] Lanes in[kV > 0 ? kV : 1];
    if constexpr (kV > 0) {
      in[0] = VELIO_SHIFT_LANES(G, source, out[0]);
#pragma GCC unroll 16
      for (int v = 1; v < V; ++v) in[v] = VELIO_SHIFT_LANES(G, out[v - 1], out[v]);
    }
    [[maybe_unused]] Lanes before = source;
    const float step = static_cast<float>(t);
    // Only while the wavefront fills and drains do some stages hold no
    // frame; in between every stage's lanes are live.
    const bool filling = t < stages - 1 || t >= static_cast<int>(frames);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      Lanes x;
      if constexpr (kV > 0) {
        x = in[v];
      } else {
        x = VELIO_SHIFT_LANES(G, before, out[v]);
        // The old output has to be saved before out[v] is overwritten below, because the next
        // vector takes its first lanes from it. Otherwise a frame would pass through two stages in
        // one step.
        before = out[v];
      }
      const Lanes biased = x + bias;
      const Lanes y = b0[v] * biased + s1[v];
      const Lanes next1 = b1[v] * biased - a1[v] * y + s2[v];
      const Lanes next2 = b2[v] * biased - a2[v] * y;
      if (filling) {
        // Stage k is live when its frame t - k lies within 0 to frames - 1. With 32 frames and
        // three stages, at step 33 only stage 2 is live, on frame 31. The other lanes keep their
        // state, which must not advance on input that is no frame.
        const LaneMask live = (stage_of[v] <= step) & (stage_of[v] > step - span);
        s1[v] = live ? next1 : s1[v];
        s2[v] = live ? next2 : s2[v];
      } else {
        s1[v] = next1;
        s2[v] = next2;
      }
      Lanes o = y - bias;
      if constexpr (kNotches) {
        // Each lane takes the ramp position of its own frame rather than of the step. With
        // first_count 0, stage 2 at step 5 is working on frame 3 and gets (1 + 5 - 2) / 32 = 4/32,
        // as in the scalar form.
        const Lanes fraction = ((zero + (count_base + step)) - stage_of[v]) * eighth_step;
        const Lanes d = previous[v] + (depth[v] - previous[v]) * fraction;
        const Lanes mixed = x + (o - x) * d;
        // Lanes of other stages keep the plain filter output, so notch and ordinary stages can
        // share a vector.
        o = notch[v] ? mixed : o;
      }
      out[v] = o;
    }
    // The frame that leaves the last stage at this step, negative while the first one is still on
    // its way. With three stages, frame 0 is finished at step 2.
    const int done = t - (stages - 1);
    if (done >= 0) {
      std::memcpy(result + done * kRow, &out[last_vector], sizeof out[last_vector]);
      if constexpr (kMayStraddle) {
        if (straddles) std::memcpy(result + done * kRow + 8, &out[last_vector + 1], sizeof out[last_vector]);
      }
    }
  }
  for (int t = 0; t < static_cast<int>(frames); ++t) {
    float* frame = samples + static_cast<size_t>(t) * channels;
    // Picks the last stage's channels out of each stored row; the rest of the row holds earlier
    // stages or unused lanes.
    for (int c = 0; c < channels; ++c) frame[c] = result[t * kRow + last_lane + c];
  }
  // Hands the state back per stage and channel in the scalar layout, so the next run may use a
  // different form.
  for (int v = 0; v < V; ++v) {
    for (int l = 0; l < 8; ++l) {
      const int k = (8 * v + l) / G, c = (8 * v + l) % G;
      if (k >= stages || c >= channels) continue;
      q->state[k][2 * c] = s1[v][l];
      q->state[k][2 * c + 1] = s2[v][l];
    }
  }
}

template <int G, int V>
inline __attribute__((always_inline)) void cascade_wavefront(const BiquadCascade* q, float* samples,
                                                             uint32_t frames, uint32_t first_count) {
  // Depth blending is compiled in only when at least one stage is a notch; a cascade without any
  // skips that arithmetic entirely.
  bool notches = false;
  for (uint32_t k = 0; k < q->stages; ++k) notches = notches || q->notch[k];
  if (notches) {
    cascade_steps<G, V, true>(q, samples, frames, first_count);
  } else {
    cascade_steps<G, V, false>(q, samples, frames, first_count);
  }
}

template <int G>
inline __attribute__((always_inline)) void cascade_by_width(const BiquadCascade* q, float* samples, uint32_t frames,
                                                            uint32_t first_count) {
  // Chooses a fixed vector count so that the loops can be unrolled. Up to sixteen stages are
  // covered: mono then needs two vectors, stereo four. Groups of eight use one vector per stage
  // and go to the run-time count from five stages on.
  switch ((q->stages * G + 7) / 8) {
    case 1: cascade_wavefront<G, 1>(q, samples, frames, first_count); break;
    case 2: cascade_wavefront<G, 2>(q, samples, frames, first_count); break;
    case 3: if constexpr (G >= 2) cascade_wavefront<G, 3>(q, samples, frames, first_count); break;
    case 4: if constexpr (G >= 2) cascade_wavefront<G, 4>(q, samples, frames, first_count); break;
    default: if constexpr (G == 8) cascade_wavefront<G, 0>(q, samples, frames, first_count); break;
  }
}

inline __attribute__((always_inline)) void cascade_vector(const BiquadCascade* q, float* samples, uint32_t frames,
                                                          uint32_t first_count) {
  // The wavefront needs at least one stage and one frame. Without stages the scalar form still
  // replaces non-finite samples, so the output is scrubbed either way.
  if (q->stages == 0 || frames == 0) {
    cascade_run_scalar(q, samples, frames, first_count);
  } else if (q->channels == 1) {
    cascade_by_width<1>(q, samples, frames, first_count);
  } else if (q->channels == 2) {
    cascade_by_width<2>(q, samples, frames, first_count);
  } else {
    // More than two channels share groups of eight lanes, so the channel count may not exceed
    // eight.
    cascade_by_width<8>(q, samples, frames, first_count);
  }
}

}  // namespace

void cascade_run_sse2(const BiquadCascade* q, float* samples, uint32_t frames, uint32_t first_count) {
  cascade_vector(q, samples, frames, first_count);
}

// The shared body is forced inline so that it is compiled here with AVX2 instructions; as a
// separate function it would keep the baseline code.
__attribute__((target("avx2"))) void cascade_run_avx2(const BiquadCascade* q, float* samples, uint32_t frames,
                                                       uint32_t first_count) {
  cascade_vector(q, samples, frames, first_count);
}

// Callers must split longer runs into pieces of at most kCascadeFrames, raising first_count by the
// frames already done, because the vector forms buffer a run on the stack.
void cascade_run(const BiquadCascade* q, float* samples, uint32_t frames, uint32_t first_count) {
  const platform::SimdLevel level = platform::cpu_simd_level();
  if (level >= platform::kSimdAvx2) {
    cascade_run_avx2(q, samples, frames, first_count);
  } else if (level >= platform::kSimdSse2) {
    cascade_run_sse2(q, samples, frames, first_count);
  } else {
    cascade_run_scalar(q, samples, frames, first_count);
  }
}

namespace {

// One FFT pass, joining pairs of transforms of length half into transforms of twice that length.
// For size 8 and half 2, the pairs are (0, 2), (1, 3), (4, 6) and (5, 7).
inline void butterflies_scalar(float* re, float* im, const float* cosine, const float* sine, uint32_t size,
                               uint32_t half) {
  for (uint32_t k = 0; k < size; k += 2 * half) {
    for (uint32_t j = 0; j < half; ++j) {
      // All spans share one table: the twiddles for half sit at indices half to 2 * half - 1, so a
      // table of size entries serves every pass and entry 0 is not used.
      const float c = cosine[half + j];
      const float s = sine[half + j];
      const uint32_t p = k + j, q = p + half;
      // The second point is multiplied by c - i s. Both products are formed before either array is
      // written, and the second point is stored while the first still holds its old value.
      const float tr = re[q] * c + im[q] * s;
      const float ti = im[q] * c - re[q] * s;
      re[q] = re[p] - tr;
      im[q] = im[p] - ti;
      re[p] += tr;
      im[p] += ti;
    }
  }
}

}  // namespace

// In-place radix-2 transform for a power-of-two size, spans growing from 1. Nothing is reordered
// here, so the input must already be in bit-reversed order for the output to come out in natural
// order.
void fft_run_scalar(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  for (uint32_t half = 1; half < size; half *= 2) butterflies_scalar(re, im, cosine, sine, size, half);
}

#if VELIO_FX_X86
namespace {

// One butterfly per lane: p and q operands, twiddle (c, s).
#define VELIO_BUTTERFLY(add, sub, mul, rp, ip, rq, iq, c, s) \
  do {                                                         \
    const auto tr = add(mul(rq, c), mul(iq, s));               \
    const auto ti = sub(mul(iq, c), mul(rq, s));               \
    rq = sub(rp, tr);                                          \
    iq = sub(ip, ti);                                          \
    rp = add(rp, tr);                                          \
    ip = add(ip, ti);                                          \
  } while (0)

// Spans 1 and 2, two groups of four points per pass, operands gathered into
// lanes by shuffles.
inline void first_spans_sse2(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  {
    // Span 1 pairs neighbouring points. The shuffles gather the even-numbered points into p and
    // the odd ones into q, and the unpacks interleave them again. Eight points are handled per
    // pass, so size must be a multiple of 8.
    const __m128 c = _mm_set1_ps(cosine[1]), s = _mm_set1_ps(sine[1]);
    for (uint32_t k = 0; k < size; k += 8) {
      const __m128 ra = _mm_loadu_ps(re + k), rb = _mm_loadu_ps(re + k + 4);
      const __m128 ia = _mm_loadu_ps(im + k), ib = _mm_loadu_ps(im + k + 4);
      __m128 rp = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 0, 2, 0)), rq = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 1, 3, 1));
      __m128 ip = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(2, 0, 2, 0)), iq = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(3, 1, 3, 1));
      VELIO_BUTTERFLY(_mm_add_ps, _mm_sub_ps, _mm_mul_ps, rp, ip, rq, iq, c, s);
      _mm_storeu_ps(re + k, _mm_unpacklo_ps(rp, rq));
      _mm_storeu_ps(re + k + 4, _mm_unpackhi_ps(rp, rq));
      _mm_storeu_ps(im + k, _mm_unpacklo_ps(ip, iq));
      _mm_storeu_ps(im + k + 4, _mm_unpackhi_ps(ip, iq));
    }
  }
  {
    // Span 2 pairs points 0, 1, 4, 5 with 2, 3, 6, 7. The two twiddles are repeated because each
    // register holds two groups.
    const __m128 c = _mm_setr_ps(cosine[2], cosine[3], cosine[2], cosine[3]);
    const __m128 s = _mm_setr_ps(sine[2], sine[3], sine[2], sine[3]);
    for (uint32_t k = 0; k < size; k += 8) {
      const __m128 ra = _mm_loadu_ps(re + k), rb = _mm_loadu_ps(re + k + 4);
      const __m128 ia = _mm_loadu_ps(im + k), ib = _mm_loadu_ps(im + k + 4);
      __m128 rp = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(1, 0, 1, 0)), rq = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 2, 3, 2));
      __m128 ip = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(1, 0, 1, 0)), iq = _mm_shuffle_ps(ia, ib, _MM_SHUFFLE(3, 2, 3, 2));
      VELIO_BUTTERFLY(_mm_add_ps, _mm_sub_ps, _mm_mul_ps, rp, ip, rq, iq, c, s);
      _mm_storeu_ps(re + k, _mm_shuffle_ps(rp, rq, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm_storeu_ps(re + k + 4, _mm_shuffle_ps(rp, rq, _MM_SHUFFLE(3, 2, 3, 2)));
      _mm_storeu_ps(im + k, _mm_shuffle_ps(ip, iq, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm_storeu_ps(im + k + 4, _mm_shuffle_ps(ip, iq, _MM_SHUFFLE(3, 2, 3, 2)));
    }
  }
}

// Any span with half at least 4: four consecutive butterflies then use four consecutive twiddles,
// and no shuffling is needed.
inline void span_sse2(float* re, float* im, const float* cosine, const float* sine, uint32_t size, uint32_t half) {
  for (uint32_t k = 0; k < size; k += 2 * half) {
    for (uint32_t j = 0; j < half; j += 4) {
      const __m128 c = _mm_loadu_ps(cosine + half + j), s = _mm_loadu_ps(sine + half + j);
      float* rpp = re + k + j;
      float* ipp = im + k + j;
      __m128 rp = _mm_loadu_ps(rpp), ip = _mm_loadu_ps(ipp);
      __m128 rq = _mm_loadu_ps(rpp + half), iq = _mm_loadu_ps(ipp + half);
      VELIO_BUTTERFLY(_mm_add_ps, _mm_sub_ps, _mm_mul_ps, rp, ip, rq, iq, c, s);
      _mm_storeu_ps(rpp, rp);
      _mm_storeu_ps(ipp, ip);
      _mm_storeu_ps(rpp + half, rq);
      _mm_storeu_ps(ipp + half, iq);
    }
  }
}

}  // namespace

// Needs a power-of-two size of at least 8, since the first two spans always touch eight points.
void fft_run_sse2(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  first_spans_sse2(re, im, cosine, sine, size);
  for (uint32_t half = 4; half < size; half *= 2) span_sse2(re, im, cosine, sine, size, half);
}

__attribute__((target("avx2"))) void fft_run_avx2(float* re, float* im, const float* cosine, const float* sine,
                                                   uint32_t size) {
  first_spans_sse2(re, im, cosine, sine, size);
  // Span 4 is too short for eight lanes, so it runs in the SSE2 form before the wider loops start
  // at 8.
  span_sse2(re, im, cosine, sine, size, 4);
  uint32_t half = 8;
  // Spans h and 2h in one pass: points p, p + h, p + 2h and p + 3h go
  // through span h's two butterflies and then span 2h's two in registers,
  // the same butterflies with the same twiddles as two passes would run.
  for (; 4 * half <= size; half *= 4) {
    for (uint32_t k = 0; k < size; k += 4 * half) {
      for (uint32_t j = 0; j < half; j += 8) {
        float* r0 = re + k + j;
        float* i0 = im + k + j;
        __m256 ra = _mm256_loadu_ps(r0), ia = _mm256_loadu_ps(i0);
        __m256 rb = _mm256_loadu_ps(r0 + half), ib = _mm256_loadu_ps(i0 + half);
        __m256 rc = _mm256_loadu_ps(r0 + 2 * half), ic = _mm256_loadu_ps(i0 + 2 * half);
        __m256 rd = _mm256_loadu_ps(r0 + 3 * half), id = _mm256_loadu_ps(i0 + 3 * half);
        // Both butterflies of the first span sit at the same offset j within their groups, so they
        // share one twiddle.
        const __m256 c1 = _mm256_loadu_ps(cosine + half + j), s1 = _mm256_loadu_ps(sine + half + j);
        VELIO_BUTTERFLY(_mm256_add_ps, _mm256_sub_ps, _mm256_mul_ps, ra, ia, rb, ib, c1, s1);
        VELIO_BUTTERFLY(_mm256_add_ps, _mm256_sub_ps, _mm256_mul_ps, rc, ic, rd, id, c1, s1);
        // In the doubled span the pair starting at p has offset j, and the pair starting at p + h
        // has offset h + j. Their twiddles therefore lie at 2h + j and 3h + j.
        const __m256 c2 = _mm256_loadu_ps(cosine + 2 * half + j), s2 = _mm256_loadu_ps(sine + 2 * half + j);
        const __m256 c3 = _mm256_loadu_ps(cosine + 3 * half + j), s3 = _mm256_loadu_ps(sine + 3 * half + j);
        VELIO_BUTTERFLY(_mm256_add_ps, _mm256_sub_ps, _mm256_mul_ps, ra, ia, rc, ic, c2, s2);
        VELIO_BUTTERFLY(_mm256_add_ps, _mm256_sub_ps, _mm256_mul_ps, rb, ib, rd, id, c3, s3);
        _mm256_storeu_ps(r0, ra), _mm256_storeu_ps(i0, ia);
        _mm256_storeu_ps(r0 + half, rb), _mm256_storeu_ps(i0 + half, ib);
        _mm256_storeu_ps(r0 + 2 * half, rc), _mm256_storeu_ps(i0 + 2 * half, ic);
        _mm256_storeu_ps(r0 + 3 * half, rd), _mm256_storeu_ps(i0 + 3 * half, id);
      }
    }
  }
  // Runs at most once, for the single span left over when the number of spans from 8 upwards is
  // odd.
  for (; half < size; half *= 2) {
    for (uint32_t k = 0; k < size; k += 2 * half) {
      for (uint32_t j = 0; j < half; j += 8) {
        const __m256 c = _mm256_loadu_ps(cosine + half + j), s = _mm256_loadu_ps(sine + half + j);
        float* rpp = re + k + j;
        float* ipp = im + k + j;
        __m256 rp = _mm256_loadu_ps(rpp), ip = _mm256_loadu_ps(ipp);
        __m256 rq = _mm256_loadu_ps(rpp + half), iq = _mm256_loadu_ps(ipp + half);
        VELIO_BUTTERFLY(_mm256_add_ps, _mm256_sub_ps, _mm256_mul_ps, rp, ip, rq, iq, c, s);
        _mm256_storeu_ps(rpp, rp);
        _mm256_storeu_ps(ipp, ip);
        _mm256_storeu_ps(rpp + half, rq);
        _mm256_storeu_ps(ipp + half, iq);
      }
    }
  }
}
#undef VELIO_BUTTERFLY
#else
void fft_run_sse2(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  fft_run_scalar(re, im, cosine, sine, size);
}
void fft_run_avx2(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  fft_run_scalar(re, im, cosine, sine, size);
}
#endif

// All forms take the same tables and input order. As the vector forms are chosen by processor
// alone, callers have to keep size at 8 or more.
void fft_run(float* re, float* im, const float* cosine, const float* sine, uint32_t size) {
  const platform::SimdLevel level = platform::cpu_simd_level();
  if (level >= platform::kSimdAvx2) {
    fft_run_avx2(re, im, cosine, sine, size);
  } else if (level >= platform::kSimdSse2) {
    fft_run_sse2(re, im, cosine, sine, size);
  } else {
    fft_run_scalar(re, im, cosine, sine, size);
  }
}

// Counts values strictly greater than threshold. Equal values and values that are not numbers do
// not count, in the vector loop and the tail alike.
uint32_t count_above(const float* x, uint32_t count, float threshold) {
  uint32_t above = 0;
  uint32_t i = 0;
#if VELIO_FX_X86
  // Bits set in each four-lane mask (the baseline has no population count).
  static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const __m128 t = _mm_set1_ps(threshold);
  for (; i + 4 <= count; i += 4) above += kBits[_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(x + i), t))];
#endif
  for (; i < count; ++i) above += x[i] > threshold;
  return above;
}

// Counts the values above threshold at distances 4 to 24 on both sides of centre, so the result is
// at most 42. The centre and its three nearest neighbours on each side are left out, which keeps a
// peak from counting itself.
uint32_t count_above_around(const float* centre, float threshold) {
#if VELIO_FX_X86
  static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  // Thirteen groups of four from centre - 24; the lanes that count: offsets
  // 0 to 20 and 28 to 48.
  static constexpr uint8_t kCounted[13] = {15, 15, 15, 15, 15, 1, 0, 15, 15, 15, 15, 15, 1};
  // The thirteen groups load centre - 24 to centre + 27, three values beyond the last one counted,
  // so the array must be readable that far.
  const float* from = centre - 24;
  const __m128 t = _mm_set1_ps(threshold);
  uint32_t above = 0;
  for (int g = 0; g < 13; ++g)
    above += kBits[_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(from + 4 * g), t)) & kCounted[g]];
  return above;
#else
  return count_above(centre - 24, 21, threshold) + count_above(centre + 4, 21, threshold);
#endif
}

// Returns a mask whose bit i is set when p[first + i] is a local maximum. It reads p[first - 1] to
// p[first + 32], so first must be at least 1 and the array must reach one value past the 32
// tested.
uint32_t local_maxima(const float* p, uint32_t first) {
  uint32_t bits = 0;
#if VELIO_FX_X86
  const float* at = p + first;
  for (int g = 0; g < 8; ++g, at += 4) {
    const __m128 mid = _mm_loadu_ps(at);
    // Strictly above the left neighbour but only at least equal to the right one, so a flat top is
    // reported once, at its left end: in 1, 3, 3, 2 only the first 3 sets a bit.
    const __m128 peak = _mm_and_ps(_mm_cmpgt_ps(mid, _mm_loadu_ps(at - 1)), _mm_cmpge_ps(mid, _mm_loadu_ps(at + 1)));
    bits |= static_cast<uint32_t>(_mm_movemask_ps(peak)) << (4 * g);
  }
#else
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t b = first + i;
    bits |= static_cast<uint32_t>(p[b] > p[b - 1] && p[b] >= p[b + 1]) << i;
  }
#endif
  return bits;
}


}  // namespace media::audio::fx_kernels
