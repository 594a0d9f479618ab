/*
 * Rearranges the rows of a decoded picture for a surface: it copies 8-bit rows, pairs two chroma
 * rows into one, and shifts 10-bit samples to the top of 16 bits. The vector interleave and shift
 * forms work as a chain: the widest loop runs first and passes its position x to the narrower
 * loop, which passes it on to a scalar tail, so no element is skipped. Streamed AVX2 stores stay
 * weakly ordered until finish_picture fences them. kernels_for picks one set of forms by SIMD
 * level.
 */
#include "engine/platform/gpu/gpu_surface_copy.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

namespace media::platform::surface_copy {

namespace {

inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// The SSE2 steps, shared by the SSE2 forms and the remainders of the AVX2
// ones; each returns how far it got.
inline uint32_t interleave8_steps_sse2(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t x, uint32_t pairs) {
  // The test is on x + 16, so a step never reads or writes past the row. With pairs = 40 it runs
  // at 0 and 16 and returns 32, leaving 8 pairs to the tail.
  for (; x + 16 <= pairs; x += 16) {
    const __m128i a = load128(u + x);
    const __m128i b = load128(v + x);
    // The low halves give pairs x to x + 7 and the high halves x + 8 to x + 15. Each pair takes
    // two bytes, hence the offset 2 * x in d.
    store128(d + 2 * x, _mm_unpacklo_epi8(a, b));
    store128(d + 2 * x + 16, _mm_unpackhi_epi8(a, b));
  }
  return x;
}

inline uint32_t interleave10_steps_sse2(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t x,
                                        uint32_t pairs) {
  for (; x + 8 <= pairs; x += 8) {
    // A 16-bit lane shift drops the bits pushed out at the top, which the scalar tail matches with
    // its uint16_t cast. The largest 10-bit sample, 1023, becomes 65472.
    const __m128i a = _mm_slli_epi16(load128(u + x), 6);
    const __m128i b = _mm_slli_epi16(load128(v + x), 6);
    store128(d + 2 * x, _mm_unpacklo_epi16(a, b));
    // Offsets count uint16_t elements here, so + 8 is the next 16 bytes.
    store128(d + 2 * x + 8, _mm_unpackhi_epi16(a, b));
  }
  return x;
}

inline uint32_t shift10_steps_sse2(const uint16_t* s, uint16_t* d, uint32_t x, uint32_t count) {
  for (; x + 16 <= count; x += 16) {
    store128(d + x, _mm_slli_epi16(load128(s + x), 6));
    store128(d + x + 8, _mm_slli_epi16(load128(s + x + 8), 6));
  }
  // Takes at most one more vector after the loop of 16. With count = 27 the first loop stops at
  // 16, this one at 24, and shift10_rest does the last 3.
  for (; x + 8 <= count; x += 8) store128(d + x, _mm_slli_epi16(load128(s + x), 6));
  return x;
}

inline void interleave8_rest(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t x, uint32_t pairs) {
  for (; x < pairs; ++x) {
    d[2 * x] = u[x];
    d[2 * x + 1] = v[x];
  }
}

inline void interleave10_rest(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t x, uint32_t pairs) {
  for (; x < pairs; ++x) {
    // u[x] is promoted to int before the shift, so the cast is what cuts the result back to 16
    // bits.
    d[2 * x] = uint16_t(u[x] << 6);
    d[2 * x + 1] = uint16_t(v[x] << 6);
  }
}

inline void shift10_rest(const uint16_t* s, uint16_t* d, uint32_t x, uint32_t count) {
  for (; x < count; ++x) d[x] = uint16_t(s[x] << 6);
}

// The AVX2 forms write a 32-byte-aligned destination with non-temporal
// stores: a surface is read by its consumer later, not by the decoder, and
// regular stores would first read every line of it and push the decoder's
// reference pictures out of the cache (perf, 642x362 Main 10: the copy's
// share of the decode thread fell from 4.0% to 2.9%).
__attribute__((target("avx2"))) inline void store256(void* p, __m256i v, bool aligned) {
  if (aligned) {
    // The streaming store faults on an address that is not a multiple of 32, so `aligned` must be
    // true only for such a p.
    _mm256_stream_si256(static_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
  }
}

// The low five bits are the remainder by 32: an address ending in 0x40 gives 0, one ending in 0x50
// gives 16.
inline bool aligned32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }

__attribute__((target("avx2"))) inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// unpack works inside each 128-bit lane: the low halves hold the first and
// third quarters of the pairs, the high halves the second and fourth; the
// lane permutes put them in order, 64 bytes from d.
__attribute__((target("avx2"))) inline void store_interleaved(void* d, __m256i lo, __m256i hi, bool aligned) {
  // For 8-bit samples lo holds pairs 0-7 and 16-23, hi 8-15 and 24-31. 0x20 joins the two low
  // lanes (pairs 0-15), 0x31 the two high lanes (16-31).
  store256(d, _mm256_permute2x128_si256(lo, hi, 0x20), aligned);
  store256(static_cast<uint8_t*>(d) + 32, _mm256_permute2x128_si256(lo, hi, 0x31), aligned);
}

}  // namespace

void copy8_scalar(const uint8_t* s, uint8_t* d, uint32_t count) {
  // memcpy needs valid pointers even for a length of 0, so an empty row skips the call.
  if (count != 0) std::memcpy(d, s, count);
}

__attribute__((target("avx2"))) void copy8_avx2(const uint8_t* s, uint8_t* d, uint32_t count) {
  // Tested once per row: the loop moves d in steps of 64 bytes, so the answer holds for every
  // store in it.
  const bool aligned = aligned32(d);
  uint32_t x = 0;
  for (; x + 64 <= count; x += 64) {
    store256(d + x, load256(s + x), aligned);
    store256(d + x + 32, load256(s + x + 32), aligned);
  }
  if (x < count) std::memcpy(d + x, s + x, count - x);
}

// Streamed stores are weakly ordered on x86, so even a release store by the caller would not order
// them. After the forms that use plain stores the fence is merely redundant.
void finish_picture() { _mm_sfence(); }

void interleave8_scalar(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs) {
  interleave8_rest(u, v, d, 0, pairs);
}

void interleave8_sse2(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs) {
  interleave8_rest(u, v, d, interleave8_steps_sse2(u, v, d, 0, pairs), pairs);
}

__attribute__((target("avx2"))) void interleave8_avx2(const uint8_t* u, const uint8_t* v, uint8_t* d,
                                                      uint32_t pairs) {
  const bool aligned = aligned32(d);
  uint32_t x = 0;
  for (; x + 32 <= pairs; x += 32) {
    const __m256i a = load256(u + x);
    const __m256i b = load256(v + x);
    store_interleaved(d + 2 * x, _mm256_unpacklo_epi8(a, b), _mm256_unpackhi_epi8(a, b), aligned);
  }
  // With pairs = 59 the AVX2 loop stops at 32, the SSE2 steps at 48, and the tail writes the last
  // 11.
  interleave8_rest(u, v, d, interleave8_steps_sse2(u, v, d, x, pairs), pairs);
}

void interleave10_scalar(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t pairs) {
  interleave10_rest(u, v, d, 0, pairs);
}

void interleave10_sse2(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t pairs) {
  interleave10_rest(u, v, d, interleave10_steps_sse2(u, v, d, 0, pairs), pairs);
}

__attribute__((target("avx2"))) void interleave10_avx2(const uint16_t* u, const uint16_t* v, uint16_t* d,
                                                       uint32_t pairs) {
  const bool aligned = aligned32(d);
  uint32_t x = 0;
  // 16 pairs of 16-bit samples fill 64 bytes of d, so its alignment carries over from step to
  // step.
  for (; x + 16 <= pairs; x += 16) {
    const __m256i a = _mm256_slli_epi16(load256(u + x), 6);
    const __m256i b = _mm256_slli_epi16(load256(v + x), 6);
    store_interleaved(d + 2 * x, _mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b), aligned);
  }
  interleave10_rest(u, v, d, interleave10_steps_sse2(u, v, d, x, pairs), pairs);
}

void shift10_scalar(const uint16_t* s, uint16_t* d, uint32_t count) {
  shift10_rest(s, d, 0, count);
}

void shift10_sse2(const uint16_t* s, uint16_t* d, uint32_t count) {
  shift10_rest(s, d, shift10_steps_sse2(s, d, 0, count), count);
}

__attribute__((target("avx2"))) void shift10_avx2(const uint16_t* s, uint16_t* d, uint32_t count) {
  const bool aligned = aligned32(d);
  uint32_t x = 0;
  for (; x + 32 <= count; x += 32) {
    store256(d + x, _mm256_slli_epi16(load256(s + x), 6), aligned);
    store256(d + x + 16, _mm256_slli_epi16(load256(s + x + 16), 6), aligned);
  }
  // With count = 642 the AVX2 loop covers 640 samples, too few remain for an SSE2 step, and the
  // tail shifts the last 2.
  shift10_rest(s, d, shift10_steps_sse2(s, d, x, count), count);
}

SurfaceCopyKernels kernels_for(SimdLevel level) {
  // Highest level first: the tests are >=, so an AVX2 level would also pass the SSE2 test below.
  if (level >= kSimdAvx2) return SurfaceCopyKernels{copy8_avx2, interleave8_avx2, interleave10_avx2, shift10_avx2};
  if (level >= kSimdSse2) return SurfaceCopyKernels{copy8_scalar, interleave8_sse2, interleave10_sse2, shift10_sse2};
  return SurfaceCopyKernels{copy8_scalar, interleave8_scalar, interleave10_scalar, shift10_scalar};
}

}  // namespace media::platform::surface_copy
