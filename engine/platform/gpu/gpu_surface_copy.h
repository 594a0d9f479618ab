// The row kernels that move a decoded picture from libavcodec's planar
// layout into a decoder surface: NV12 (8-bit) or P010 (10-bit samples in the
// high bits of 16). Each row is read once and written once, so a plane is
// never visited twice. Every kernel has a plain form and vector forms that
// give the same bits for every input; the *_avx2 forms may only run where
// cpu_simd_level() reports AVX2. Exposed so tests can hold the forms against
// each other.
//
// Pure functions of their arguments; any thread. Source and destination
// never overlap; no alignment is required. The AVX2 forms may write with
// non-temporal stores, which other threads need not see in order: after the
// last row of a picture, call finish_picture before the picture is handed to
// another thread.
#pragma once
#include <cstdint>

#include "engine/platform/cpu/cpu.h"

namespace media::platform::surface_copy {

// d[x] = s[x] for x below `count` (an NV12 luma row).
using Copy8 = void (*)(const uint8_t* s, uint8_t* d, uint32_t count);
// d[2x] = u[x], d[2x + 1] = v[x] for x below `pairs` (an NV12 chroma row).
using Interleave8 = void (*)(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs);
// d[2x] = u[x] << 6, d[2x + 1] = v[x] << 6, kept to 16 bits (a P010 chroma row).
using Interleave10 = void (*)(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t pairs);
// d[x] = s[x] << 6, kept to 16 bits, for x below `count` (a P010 luma row).
using Shift10 = void (*)(const uint16_t* s, uint16_t* d, uint32_t count);

void copy8_scalar(const uint8_t* s, uint8_t* d, uint32_t count);
__attribute__((target("avx2"))) void copy8_avx2(const uint8_t* s, uint8_t* d, uint32_t count);

void interleave8_scalar(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs);
void interleave8_sse2(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs);
__attribute__((target("avx2"))) void interleave8_avx2(const uint8_t* u, const uint8_t* v, uint8_t* d, uint32_t pairs);

void interleave10_scalar(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t pairs);
void interleave10_sse2(const uint16_t* u, const uint16_t* v, uint16_t* d, uint32_t pairs);
__attribute__((target("avx2"))) void interleave10_avx2(const uint16_t* u, const uint16_t* v, uint16_t* d,
                                                       uint32_t pairs);

void shift10_scalar(const uint16_t* s, uint16_t* d, uint32_t count);
void shift10_sse2(const uint16_t* s, uint16_t* d, uint32_t count);
__attribute__((target("avx2"))) void shift10_avx2(const uint16_t* s, uint16_t* d, uint32_t count);

struct SurfaceCopyKernels {
  Copy8 copy8;  // the SSE2 level uses the plain form (the C library's copy)
  Interleave8 interleave8;
  Interleave10 interleave10;
  Shift10 shift10;
};

// The forms for a SIMD level (a level above the processor's must not be
// asked for); kernels_for(cpu_simd_level()) is what decoding uses.
SurfaceCopyKernels kernels_for(SimdLevel level);

// Orders every store of the kernels before the caller's next one (a store
// fence); see above.
void finish_picture();

}  // namespace media::platform::surface_copy
