// Lanes of f32 for the kernels' arithmetic: one lane (the scalar reference),
// four (SSE2) or eight (AVX2). Every operation is a correctly rounded IEEE
// operation or an exact one (floor, min, max, select, bit moves), and the
// build allows no contraction into FMA, so a kernel body written once over
// these types gives the same bits in every form. exp2 and log2 are our own
// polynomials for that reason: the C library's would differ from the lanes'.
#pragma once
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Lanes stay in registers only where every function over them is inlined;
// a call passes them through the stack (at 1080p the colour stage of a plain
// SDR picture took longer than fetching its samples).
#define VELIO_LANES_INLINE inline __attribute__((always_inline))

namespace media::render::kernels {
// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

// ---- one lane -----------------------------------------------------------------

struct F1 {
  static constexpr int kLanes = 1;
  float v;
  F1() = default;
  explicit F1(float x) : v(x) {}
  static F1 load(const float* p) { return F1(p[0]); }
  static F1 load_u8(const uint8_t* p) { return F1(float(p[0])); }
  static F1 load_u16(const uint16_t* p) { return F1(float(p[0])); }
  void store(float* p) const { p[0] = v; }
};
struct M1 {
  bool v;
};
VELIO_LANES_INLINE F1 operator+(F1 a, F1 b) { return F1(a.v + b.v); }
VELIO_LANES_INLINE F1 operator-(F1 a, F1 b) { return F1(a.v - b.v); }
VELIO_LANES_INLINE F1 operator*(F1 a, F1 b) { return F1(a.v * b.v); }
VELIO_LANES_INLINE F1 operator/(F1 a, F1 b) { return F1(a.v / b.v); }
// min/max as the SSE instructions define them: the second operand when the
// comparison is false, so NaN handling matches too.
VELIO_LANES_INLINE F1 vmin(F1 a, F1 b) { return F1(a.v < b.v ? a.v : b.v); }
VELIO_LANES_INLINE F1 vmax(F1 a, F1 b) { return F1(a.v > b.v ? a.v : b.v); }
VELIO_LANES_INLINE M1 operator<(F1 a, F1 b) { return M1{a.v < b.v}; }
VELIO_LANES_INLINE M1 operator<=(F1 a, F1 b) { return M1{a.v <= b.v}; }
VELIO_LANES_INLINE M1 operator>(F1 a, F1 b) { return M1{a.v > b.v}; }
VELIO_LANES_INLINE M1 operator>=(F1 a, F1 b) { return M1{a.v >= b.v}; }
VELIO_LANES_INLINE M1 operator&(M1 a, M1 b) { return M1{a.v && b.v}; }
VELIO_LANES_INLINE M1 operator|(M1 a, M1 b) { return M1{a.v || b.v}; }
VELIO_LANES_INLINE F1 select(M1 m, F1 a, F1 b) { return m.v ? a : b; }
VELIO_LANES_INLINE bool any(M1 m) { return m.v; }
VELIO_LANES_INLINE F1 vabs(F1 a) { return F1(a.v < 0.0f ? -a.v : a.v); }
// Truncation then a step down where it rounded up: exact for |x| < 2^31.
VELIO_LANES_INLINE F1 vfloor(F1 a) {
  const float t = float(int32_t(a.v));
  return F1(t > a.v ? t - 1.0f : t);
}
// Truncation toward zero, as a float: the floor of x >= 0 (|x| < 2^31).
VELIO_LANES_INLINE F1 vtrunc(F1 a) { return F1(float(int32_t(a.v))); }
// 2^n for integral n in [-126, 127] given as a float.
VELIO_LANES_INLINE F1 pow2_integral(F1 n) {
  const uint32_t bits = uint32_t(int32_t(n.v) + 127) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return F1(f);
}
// Splits x > 0 into its exponent (as float) and mantissa in [1, 2).
VELIO_LANES_INLINE void split_exponent(F1 x, F1* exponent, F1* mantissa) {
  uint32_t bits;
  std::memcpy(&bits, &x.v, 4);
  *exponent = F1(float(int32_t(bits >> 23) - 127));
  const uint32_t m = (bits & 0x7FFFFFu) | 0x3F800000u;
  std::memcpy(&mantissa->v, &m, 4);
}

// ---- four lanes ---------------------------------------------------------------

#if defined(__SSE2__)
struct F4 {
  static constexpr int kLanes = 4;
  __m128 v;
  F4() = default;
  explicit F4(float x) : v(_mm_set1_ps(x)) {}
  explicit F4(__m128 x) : v(x) {}
  static F4 load(const float* p) { return F4(_mm_loadu_ps(p)); }
  static F4 load_u8(const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i w16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
    return F4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(w16, zero)));
  }
  static F4 load_u16(const uint16_t* p) {
    const __m128i w16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return F4(_mm_cvtepi32_ps(_mm_unpacklo_epi16(w16, _mm_setzero_si128())));
  }
  void store(float* p) const { _mm_storeu_ps(p, v); }
};
struct M4 {
  __m128 v;
};
VELIO_LANES_INLINE F4 operator+(F4 a, F4 b) { return F4(_mm_add_ps(a.v, b.v)); }
VELIO_LANES_INLINE F4 operator-(F4 a, F4 b) { return F4(_mm_sub_ps(a.v, b.v)); }
VELIO_LANES_INLINE F4 operator*(F4 a, F4 b) { return F4(_mm_mul_ps(a.v, b.v)); }
VELIO_LANES_INLINE F4 operator/(F4 a, F4 b) { return F4(_mm_div_ps(a.v, b.v)); }
VELIO_LANES_INLINE F4 vmin(F4 a, F4 b) { return F4(_mm_min_ps(a.v, b.v)); }
VELIO_LANES_INLINE F4 vmax(F4 a, F4 b) { return F4(_mm_max_ps(a.v, b.v)); }
VELIO_LANES_INLINE M4 operator<(F4 a, F4 b) { return M4{_mm_cmplt_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M4 operator<=(F4 a, F4 b) { return M4{_mm_cmple_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M4 operator>(F4 a, F4 b) { return M4{_mm_cmpgt_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M4 operator>=(F4 a, F4 b) { return M4{_mm_cmpge_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M4 operator&(M4 a, M4 b) { return M4{_mm_and_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M4 operator|(M4 a, M4 b) { return M4{_mm_or_ps(a.v, b.v)}; }
VELIO_LANES_INLINE F4 select(M4 m, F4 a, F4 b) { return F4(_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))); }
VELIO_LANES_INLINE bool any(M4 m) { return _mm_movemask_ps(m.v) != 0; }
VELIO_LANES_INLINE F4 vabs(F4 a) { return F4(_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)); }
VELIO_LANES_INLINE F4 vfloor(F4 a) {
  const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(a.v));
  return F4(_mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, a.v), _mm_set1_ps(1.0f))));
}
VELIO_LANES_INLINE F4 vtrunc(F4 a) { return F4(_mm_cvtepi32_ps(_mm_cvttps_epi32(a.v))); }
VELIO_LANES_INLINE F4 pow2_integral(F4 n) {
  const __m128i e = _mm_add_epi32(_mm_cvttps_epi32(n.v), _mm_set1_epi32(127));
  return F4(_mm_castsi128_ps(_mm_slli_epi32(e, 23)));
}
VELIO_LANES_INLINE void split_exponent(F4 x, F4* exponent, F4* mantissa) {
  const __m128i bits = _mm_castps_si128(x.v);
  exponent->v = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
  mantissa->v = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x7FFFFF)), _mm_set1_epi32(0x3F800000)));
}
#endif

// ---- eight lanes --------------------------------------------------------------

#if defined(__AVX2__)
struct F8 {
  static constexpr int kLanes = 8;
  __m256 v;
  F8() = default;
  explicit F8(float x) : v(_mm256_set1_ps(x)) {}
  explicit F8(__m256 x) : v(x) {}
  static F8 load(const float* p) { return F8(_mm256_loadu_ps(p)); }
  static F8 load_u8(const uint8_t* p) {
    return F8(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))));
  }
  static F8 load_u16(const uint16_t* p) {
    return F8(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
  }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
};
struct M8 {
  __m256 v;
};
VELIO_LANES_INLINE F8 operator+(F8 a, F8 b) { return F8(_mm256_add_ps(a.v, b.v)); }
VELIO_LANES_INLINE F8 operator-(F8 a, F8 b) { return F8(_mm256_sub_ps(a.v, b.v)); }
VELIO_LANES_INLINE F8 operator*(F8 a, F8 b) { return F8(_mm256_mul_ps(a.v, b.v)); }
VELIO_LANES_INLINE F8 operator/(F8 a, F8 b) { return F8(_mm256_div_ps(a.v, b.v)); }
VELIO_LANES_INLINE F8 vmin(F8 a, F8 b) { return F8(_mm256_min_ps(a.v, b.v)); }
VELIO_LANES_INLINE F8 vmax(F8 a, F8 b) { return F8(_mm256_max_ps(a.v, b.v)); }
VELIO_LANES_INLINE M8 operator<(F8 a, F8 b) { return M8{_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
VELIO_LANES_INLINE M8 operator<=(F8 a, F8 b) { return M8{_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
VELIO_LANES_INLINE M8 operator>(F8 a, F8 b) { return M8{_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
VELIO_LANES_INLINE M8 operator>=(F8 a, F8 b) { return M8{_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
VELIO_LANES_INLINE M8 operator&(M8 a, M8 b) { return M8{_mm256_and_ps(a.v, b.v)}; }
VELIO_LANES_INLINE M8 operator|(M8 a, M8 b) { return M8{_mm256_or_ps(a.v, b.v)}; }
VELIO_LANES_INLINE F8 select(M8 m, F8 a, F8 b) { return F8(_mm256_blendv_ps(b.v, a.v, m.v)); }
VELIO_LANES_INLINE bool any(M8 m) { return _mm256_movemask_ps(m.v) != 0; }
VELIO_LANES_INLINE F8 vabs(F8 a) { return F8(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)); }
VELIO_LANES_INLINE F8 vfloor(F8 a) {
  const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(a.v));
  return F8(_mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, a.v, _CMP_GT_OQ), _mm256_set1_ps(1.0f))));
}
VELIO_LANES_INLINE F8 vtrunc(F8 a) { return F8(_mm256_cvtepi32_ps(_mm256_cvttps_epi32(a.v))); }
VELIO_LANES_INLINE F8 pow2_integral(F8 n) {
  const __m256i e = _mm256_add_epi32(_mm256_cvttps_epi32(n.v), _mm256_set1_epi32(127));
  return F8(_mm256_castsi256_ps(_mm256_slli_epi32(e, 23)));
}
VELIO_LANES_INLINE void split_exponent(F8 x, F8* exponent, F8* mantissa) {
  const __m256i bits = _mm256_castps_si256(x.v);
  exponent->v = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
  mantissa->v = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFF)), _mm256_set1_epi32(0x3F800000)));
}
#endif

// ---- table reads -----------------------------------------------------------------
// t[i] for integral lane values i >= 0 given as floats.

VELIO_LANES_INLINE F1 vsqrt(F1 a) { return F1(__builtin_sqrtf(a.v)); }
#if defined(__SSE2__)
VELIO_LANES_INLINE F4 vsqrt(F4 a) { return F4(_mm_sqrt_ps(a.v)); }
#endif
#if defined(__AVX2__)
VELIO_LANES_INLINE F8 vsqrt(F8 a) { return F8(_mm256_sqrt_ps(a.v)); }
#endif

VELIO_LANES_INLINE F1 gather(const float* t, F1 i) { return F1(t[int32_t(i.v)]); }
#if defined(__SSE2__)
VELIO_LANES_INLINE F4 gather(const float* t, F4 i) {
  alignas(16) int32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_cvttps_epi32(i.v));
  return F4(_mm_setr_ps(t[k[0]], t[k[1]], t[k[2]], t[k[3]]));
}
#endif
#if defined(__AVX2__)
// Scalar loads, as in gather_quads: the microcoded vgatherdps is slower.
VELIO_LANES_INLINE F8 gather(const float* t, F8 i) {
  alignas(32) int32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm256_cvttps_epi32(i.v));
  return F8(_mm256_setr_ps(t[k[0]], t[k[1]], t[k[2]], t[k[3]], t[k[4]], t[k[5]], t[k[6]], t[k[7]]));
}
#endif

// t[i] and t[i + 1] for integral lane values i >= 0: one 64-bit load a lane
// fetches both, half the loads of two gathers (a tone-mapped pixel reads
// seven tables).
VELIO_LANES_INLINE void gather_adjacent(const float* t, F1 i, F1* a, F1* b) {
  const int32_t k = int32_t(i.v);
  *a = F1(t[k]), *b = F1(t[k + 1]);
}
#if defined(__SSE2__)
VELIO_LANES_INLINE void gather_adjacent(const float* t, F4 i, F4* a, F4* b) {
  alignas(16) int32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_cvttps_epi32(i.v));
  const __m128 zero = _mm_setzero_ps();
  const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(t + k[0])),
                                  reinterpret_cast<const __m64*>(t + k[1]));
  const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(t + k[2])),
                                  reinterpret_cast<const __m64*>(t + k[3]));
  a->v = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
  b->v = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
}
#endif
#if defined(__AVX2__)
VELIO_LANES_INLINE void gather_adjacent(const float* t, F8 i, F8* a, F8* b) {
  alignas(32) int32_t k[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm256_cvttps_epi32(i.v));
  const __m128 zero = _mm_setzero_ps();
  auto pair2 = [&](int32_t x, int32_t y) {
    return _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(t + x)),
                        reinterpret_cast<const __m64*>(t + y));
  };
  // Low halves lanes 0, 1 and 4, 5; high halves 2, 3 and 6, 7, as pairs {t[k], t[k + 1]}.
  const __m256 lo = _mm256_set_m128(pair2(k[4], k[5]), pair2(k[0], k[1]));
  const __m256 hi = _mm256_set_m128(pair2(k[6], k[7]), pair2(k[2], k[3]));
  a->v = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  b->v = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
#endif

// ---- sample gathers --------------------------------------------------------------
// Lanes of line[index[i]] (8- or 16-bit samples, exact as floats), built in
// registers: scalars stored and read back as one vector stall on store
// forwarding, which cost the scaled conversion more than its arithmetic.
// The first argument only picks the lane type.

template <class T>
VELIO_LANES_INLINE F1 gather_samples(F1, const T* line, const int32_t* index) {
  return F1(float(line[index[0]]));
}
#if defined(__SSE2__)
template <class T>
VELIO_LANES_INLINE F4 gather_samples(F4, const T* line, const int32_t* index) {
  return F4(_mm_cvtepi32_ps(_mm_setr_epi32(line[index[0]], line[index[1]], line[index[2]], line[index[3]])));
}
#endif
#if defined(__AVX2__)
template <class T>
VELIO_LANES_INLINE F8 gather_samples(F8, const T* line, const int32_t* index) {
  return F8(_mm256_cvtepi32_ps(_mm256_setr_epi32(line[index[0]], line[index[1]], line[index[2]], line[index[3]],
                                                 line[index[4]], line[index[5]], line[index[6]], line[index[7]])));
}
#endif

// ---- neighbouring samples ---------------------------------------------------------
// Where a lane's taps are neighbours, one load per lane fetches two of them
// (16 bits of 8-bit samples, 32 bits of 16-bit ones) or four 8-bit ones (32
// bits) instead of one load per sample. Every sample read lies inside the
// line: the callers take these only for taps they know are neighbours.

inline uint32_t pair_word(const uint8_t* line, int32_t i) {
  uint16_t w;
  std::memcpy(&w, line + i, 2);
  return w;
}
inline uint32_t pair_word(const uint16_t* line, int32_t i) {
  uint32_t w;
  std::memcpy(&w, line + i, 4);
  return w;
}
inline uint32_t quad_word(const uint8_t* line, int32_t i) {
  uint32_t w;
  std::memcpy(&w, line + i, 4);
  return w;
}

// line[index[i]] and line[index[i] + 1].
template <class T>
VELIO_LANES_INLINE void gather_pairs(F1, const T* line, const int32_t* index, F1* a, F1* b) {
  constexpr uint32_t kBits = 8 * sizeof(T);
  const uint32_t w = pair_word(line, index[0]);
  *a = F1(float(w & ((1u << kBits) - 1))), *b = F1(float(w >> kBits));
}
// line[index[i]] .. line[index[i] + 3] of 8-bit samples.
VELIO_LANES_INLINE void gather_quads(F1, const uint8_t* line, const int32_t* index, F1* s0, F1* s1, F1* s2, F1* s3) {
  const uint32_t w = quad_word(line, index[0]);
  *s0 = F1(float(w & 0xFFu)), *s1 = F1(float((w >> 8) & 0xFFu)), *s2 = F1(float((w >> 16) & 0xFFu));
  *s3 = F1(float(w >> 24));
}
#if defined(__SSE2__)
template <class T>
VELIO_LANES_INLINE void gather_pairs(F4, const T* line, const int32_t* index, F4* a, F4* b) {
  constexpr int kBits = 8 * sizeof(T);
  const __m128i w = _mm_setr_epi32(int32_t(pair_word(line, index[0])), int32_t(pair_word(line, index[1])),
                                   int32_t(pair_word(line, index[2])), int32_t(pair_word(line, index[3])));
  a->v = _mm_cvtepi32_ps(_mm_and_si128(w, _mm_set1_epi32((1 << kBits) - 1)));
  b->v = _mm_cvtepi32_ps(_mm_srli_epi32(w, kBits));
}
VELIO_LANES_INLINE void gather_quads(F4, const uint8_t* line, const int32_t* index, F4* s0, F4* s1, F4* s2, F4* s3) {
  const __m128i w = _mm_setr_epi32(int32_t(quad_word(line, index[0])), int32_t(quad_word(line, index[1])),
                                   int32_t(quad_word(line, index[2])), int32_t(quad_word(line, index[3])));
  const __m128i byte = _mm_set1_epi32(0xFF);
  s0->v = _mm_cvtepi32_ps(_mm_and_si128(w, byte));
  s1->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(w, 8), byte));
  s2->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(w, 16), byte));
  s3->v = _mm_cvtepi32_ps(_mm_srli_epi32(w, 24));
}
#endif
#if defined(__AVX2__)
template <class T>
VELIO_LANES_INLINE void gather_pairs(F8, const T* line, const int32_t* index, F8* a, F8* b) {
  constexpr int kBits = 8 * sizeof(T);
  const __m256i w = _mm256_setr_epi32(
      int32_t(pair_word(line, index[0])), int32_t(pair_word(line, index[1])), int32_t(pair_word(line, index[2])),
      int32_t(pair_word(line, index[3])), int32_t(pair_word(line, index[4])), int32_t(pair_word(line, index[5])),
      int32_t(pair_word(line, index[6])), int32_t(pair_word(line, index[7])));
  a->v = _mm256_cvtepi32_ps(_mm256_and_si256(w, _mm256_set1_epi32((1 << kBits) - 1)));
  b->v = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, kBits));
}
VELIO_LANES_INLINE void gather_quads(F8, const uint8_t* line, const int32_t* index, F8* s0, F8* s1, F8* s2, F8* s3) {
  // Scalar loads: vpgatherdd is slower than eight of them where the
  // processor's gather is microcoded (as with the gather data sampling fix).
  const __m256i w = _mm256_setr_epi32(
      int32_t(quad_word(line, index[0])), int32_t(quad_word(line, index[1])), int32_t(quad_word(line, index[2])),
      int32_t(quad_word(line, index[3])), int32_t(quad_word(line, index[4])), int32_t(quad_word(line, index[5])),
      int32_t(quad_word(line, index[6])), int32_t(quad_word(line, index[7])));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  s0->v = _mm256_cvtepi32_ps(_mm256_and_si256(w, byte));
  s1->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 8), byte));
  s2->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 16), byte));
  s3->v = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 24));
}
#endif
// Four neighbouring 16-bit samples: two pairs.
template <class V>
VELIO_LANES_INLINE void gather_quads(V tag, const uint16_t* line, const int32_t* index, V* s0, V* s1, V* s2, V* s3) {
  int32_t next[V::kLanes];
  for (int i = 0; i < V::kLanes; ++i) next[i] = index[i] + 2;
  gather_pairs(tag, line, index, s0, s1);
  gather_pairs(tag, line, next, s2, s3);
}

// ---- RGBA8 packing --------------------------------------------------------------
// Codes already in [0, 256) as floats, truncated, into R, G, B, A = 255.

VELIO_LANES_INLINE void pack_rgba8(F1 r, F1 g, F1 b, uint8_t* out) {
  out[0] = uint8_t(int32_t(r.v)), out[1] = uint8_t(int32_t(g.v)), out[2] = uint8_t(int32_t(b.v)), out[3] = 255;
}
#if defined(__SSE2__)
VELIO_LANES_INLINE void pack_rgba8(F4 r, F4 g, F4 b, uint8_t* out) {
  const __m128i px = _mm_or_si128(
      _mm_or_si128(_mm_cvttps_epi32(r.v), _mm_slli_epi32(_mm_cvttps_epi32(g.v), 8)),
      _mm_or_si128(_mm_slli_epi32(_mm_cvttps_epi32(b.v), 16), _mm_set1_epi32(int32_t(0xFF000000u))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
}
#endif
#if defined(__AVX2__)
VELIO_LANES_INLINE void pack_rgba8(F8 r, F8 g, F8 b, uint8_t* out) {
  const __m256i px = _mm256_or_si256(
      _mm256_or_si256(_mm256_cvttps_epi32(r.v), _mm256_slli_epi32(_mm256_cvttps_epi32(g.v), 8)),
      _mm256_or_si256(_mm256_slli_epi32(_mm256_cvttps_epi32(b.v), 16), _mm256_set1_epi32(int32_t(0xFF000000u))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
}
#endif

// ---- RGBA8 pixels as channel lanes -----------------------------------------------
// `n` (1..kLanes) RGBA8 pixels as four lanes of their bytes (0..255 as floats;
// lanes past n read 0), and four lanes of codes already in [0, 256) as floats,
// truncated, stored as `n` RGBA8 pixels.

VELIO_LANES_INLINE void load_rgba8(const uint8_t* p, uint32_t, F1* r, F1* g, F1* b, F1* a) {
  *r = F1(float(p[0])), *g = F1(float(p[1])), *b = F1(float(p[2])), *a = F1(float(p[3]));
}
VELIO_LANES_INLINE void store_rgba8(F1 r, F1 g, F1 b, F1 a, uint32_t, uint8_t* out) {
  out[0] = uint8_t(int32_t(r.v)), out[1] = uint8_t(int32_t(g.v)), out[2] = uint8_t(int32_t(b.v));
  out[3] = uint8_t(int32_t(a.v));
}
#if defined(__SSE2__)
VELIO_LANES_INLINE void load_rgba8(const uint8_t* p, uint32_t n, F4* r, F4* g, F4* b, F4* a) {
  __m128i px;
  if (n >= 4) {
    px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    alignas(16) uint8_t t[16] = {};
    std::memcpy(t, p, n * 4);
    px = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  }
  const __m128i byte = _mm_set1_epi32(0xFF);
  r->v = _mm_cvtepi32_ps(_mm_and_si128(px, byte));
  g->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), byte));
  b->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), byte));
  a->v = _mm_cvtepi32_ps(_mm_srli_epi32(px, 24));
}
VELIO_LANES_INLINE void store_rgba8(F4 r, F4 g, F4 b, F4 a, uint32_t n, uint8_t* out) {
  const __m128i px = _mm_or_si128(_mm_or_si128(_mm_cvttps_epi32(r.v), _mm_slli_epi32(_mm_cvttps_epi32(g.v), 8)),
                                  _mm_or_si128(_mm_slli_epi32(_mm_cvttps_epi32(b.v), 16),
                                               _mm_slli_epi32(_mm_cvttps_epi32(a.v), 24)));
  if (n >= 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
  } else {
    alignas(16) uint8_t t[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), px);
    std::memcpy(out, t, n * 4);
  }
}
#endif
#if defined(__AVX2__)
VELIO_LANES_INLINE void load_rgba8(const uint8_t* p, uint32_t n, F8* r, F8* g, F8* b, F8* a) {
  __m256i px;
  if (n >= 8) {
    px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  } else {
    alignas(32) uint8_t t[32] = {};
    std::memcpy(t, p, n * 4);
    px = _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
  }
  const __m256i byte = _mm256_set1_epi32(0xFF);
  r->v = _mm256_cvtepi32_ps(_mm256_and_si256(px, byte));
  g->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte));
  b->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte));
  a->v = _mm256_cvtepi32_ps(_mm256_srli_epi32(px, 24));
}
VELIO_LANES_INLINE void store_rgba8(F8 r, F8 g, F8 b, F8 a, uint32_t n, uint8_t* out) {
  const __m256i px = _mm256_or_si256(
      _mm256_or_si256(_mm256_cvttps_epi32(r.v), _mm256_slli_epi32(_mm256_cvttps_epi32(g.v), 8)),
      _mm256_or_si256(_mm256_slli_epi32(_mm256_cvttps_epi32(b.v), 16), _mm256_slli_epi32(_mm256_cvttps_epi32(a.v), 24)));
  if (n >= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
  } else {
    alignas(32) uint8_t t[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), px);
    std::memcpy(out, t, n * 4);
  }
}
#endif

// ---- functions over any lanes -------------------------------------------------

template <class V>
VELIO_LANES_INLINE V saturate(V a) {
  return vmin(vmax(a, V(0.0f)), V(1.0f));
}

// log2 of x > 0 (normal numbers): the exponent plus an odd series in
// t = (m - 1) / (m + 1) with the mantissa folded into [0.707, 1.414], where
// |t| <= 0.172 and the series' error stays below 1e-9.
template <class V>
VELIO_LANES_INLINE V vlog2(V x) {
  V e, m;
  split_exponent(x, &e, &m);
  const auto big = m > V(1.41421356f);
  m = select(big, m * V(0.5f), m);
  e = select(big, e + V(1.0f), e);
  const V t = (m - V(1.0f)) / (m + V(1.0f));
  const V t2 = t * t;
  // 2 / (k ln 2) for k = 1, 3, ..., 11.
  const V p = V(0.32059890f) + t2 * V(0.26230819f);
  const V series = V(2.88539008f) + t2 * (V(0.96179669f) + t2 * (V(0.57707801f) + t2 * (V(0.41219858f) + t2 * p)));
  return e + t * series;
}

// 2^x for x in [-126, 127] (clamped): 2^n times 2^f, f in [0, 1), through
// e^g with g = (f - 0.5) ln 2 in [-0.347, 0.347] by its series to degree 7.
template <class V>
VELIO_LANES_INLINE V vexp2(V x) {
  x = vmin(vmax(x, V(-126.0f)), V(127.0f));
  const V n = vfloor(x);
  const V g = (x - n - V(0.5f)) * V(0.69314718f);
  const V s = V(1.0f) +
              g * (V(1.0f) +
                   g * (V(0.5f) +
                        g * (V(1.0f / 6.0f) +
                             g * (V(1.0f / 24.0f) + g * (V(1.0f / 120.0f) + g * (V(1.0f / 720.0f) + g * V(1.0f / 5040.0f)))))));
  return s * V(1.41421356f) * pow2_integral(n);
}

// A function tabulated at n + 1 evenly spaced points over [0, 1], read at
// x (limited to 0..1; NaN reads 0) with linear interpolation.
// The position is never negative (saturate turns NaN into 0), so its
// truncation is its floor.
template <class V>
VELIO_LANES_INLINE V vtable_at(const float* t, uint32_t n, V pos) {
  const V i = vmin(vtrunc(pos), V(float(n - 1)));
  V a, b;
  gather_adjacent(t, i, &a, &b);
  return a + (b - a) * (pos - i);
}
template <class V>
VELIO_LANES_INLINE V vtable(const float* t, uint32_t n, V x) {
  return vtable_at(t, n, saturate(x) * V(float(n)));
}
// The same read for x already in 0..1 (saturated, or the root of a
// saturated value), where saturate would give x back: the per-pixel
// transfer functions read seven tables a pixel.
template <class V>
VELIO_LANES_INLINE V vtable_unit(const float* t, uint32_t n, V x) {
  return vtable_at(t, n, x * V(float(n)));
}

// x^y for x >= 0 (0 for x <= 1e-30).
template <class V>
VELIO_LANES_INLINE V vpow(V x, V y) {
  const auto tiny = x <= V(1e-30f);
  const V r = vexp2(y * vlog2(vmax(x, V(1e-30f))));
  return select(tiny, V(0.0f), r);
}

}  // namespace
}  // namespace media::render::kernels
