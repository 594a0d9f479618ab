// Every vector form of the surface copy kernels against the plain form, on
// random samples (all 16 bits, so no shift may drop or keep a bit the plain
// form does not), row lengths around each vector step, and destinations
// aligned for the non-temporal stores or not; guard bytes after each row
// catch a store past its end.
#include "engine/platform/gpu/gpu_surface_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace media::platform::surface_copy {
namespace {

constexpr uint32_t kLengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 321, 324, 640, 961};
constexpr uint32_t kGuard = 64;

struct Forms {
  const char* name;
  SurfaceCopyKernels kernels;
};

std::vector<Forms> vector_forms() {
  std::vector<Forms> forms{{"sse2", kernels_for(kSimdSse2)}};
  if (cpu_simd_level() >= kSimdAvx2) forms.push_back({"avx2", kernels_for(kSimdAvx2)});
  return forms;
}

template <typename T>
void fill(std::vector<T>& v, uint32_t& seed) {
  for (T& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = T(seed >> 13);
  }
}

// A destination of `count` elements after `shift` elements from a 64-byte
// boundary, filled with a guard pattern.
template <typename T>
struct Destination {
  Destination(uint32_t count, uint32_t shift) : storage((count + shift + kGuard) * sizeof(T) + 64, 0xA5) {
    uint8_t* p = storage.data();
    p += (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64;
    base = reinterpret_cast<T*>(p);
    at = base + shift;
    size = count + shift + kGuard;
  }
  std::vector<uint8_t> storage;
  T* base;
  T* at;
  size_t size;
};

// First differing element, or -1.
template <typename T>
long first_difference(const Destination<T>& a, const Destination<T>& b) {
  for (size_t i = 0; i < a.size; ++i) {
    if (a.base[i] != b.base[i]) return long(i);
  }
  return -1;
}

TEST(SurfaceCopyKernels, VectorFormsAgreeWithThePlainForm) {
  const SurfaceCopyKernels plain = kernels_for(kSimdScalar);
  uint32_t seed = 11;
  for (const Forms& f : vector_forms()) {
    for (const uint32_t n : kLengths) {
      // Element offsets of source and destination from an aligned start.
      for (const uint32_t shift : {0u, 1u, 3u, 16u}) {
        std::vector<uint8_t> u8(n + shift), v8(n + shift);
        std::vector<uint16_t> u16(n + shift), v16(n + shift), s16(2 * n + shift);
        fill(u8, seed);
        fill(v8, seed);
        fill(u16, seed);
        fill(v16, seed);
        fill(s16, seed);
        Destination<uint8_t> want8(2 * n, shift), got8(2 * n, shift);
        plain.interleave8(u8.data() + shift, v8.data() + shift, want8.at, n);
        f.kernels.interleave8(u8.data() + shift, v8.data() + shift, got8.at, n);
        EXPECT_EQ(first_difference(want8, got8), -1) << f.name << " interleave8, " << n << " pairs, offset " << shift;

        Destination<uint8_t> want_y(2 * n, shift), got_y(2 * n, shift);
        std::vector<uint8_t> y8(2 * n + shift);
        fill(y8, seed);
        plain.copy8(y8.data() + shift, want_y.at, 2 * n);
        f.kernels.copy8(y8.data() + shift, got_y.at, 2 * n);
        EXPECT_EQ(first_difference(want_y, got_y), -1) << f.name << " copy8, " << 2 * n << " samples, offset " << shift;

        Destination<uint16_t> want16(2 * n, shift), got16(2 * n, shift);
        plain.interleave10(u16.data() + shift, v16.data() + shift, want16.at, n);
        f.kernels.interleave10(u16.data() + shift, v16.data() + shift, got16.at, n);
        EXPECT_EQ(first_difference(want16, got16), -1) << f.name << " interleave10, " << n << " pairs, offset " << shift;

        Destination<uint16_t> want_s(2 * n, shift), got_s(2 * n, shift);
        plain.shift10(s16.data() + shift, want_s.at, 2 * n);
        f.kernels.shift10(s16.data() + shift, got_s.at, 2 * n);
        EXPECT_EQ(first_difference(want_s, got_s), -1) << f.name << " shift10, " << 2 * n << " samples, offset " << shift;
      }
    }
  }
  finish_picture();
}

// The plain form itself, on a row small enough to state: NV12 and P010 put
// U before V and 10-bit samples in the high bits, dropping nothing of a
// sample that fits in 10 bits.
TEST(SurfaceCopyKernels, PlainFormsLayOutNv12AndP010) {
  const SurfaceCopyKernels plain = kernels_for(kSimdScalar);
  const uint8_t u8[3] = {1, 2, 3}, v8[3] = {10, 20, 30};
  uint8_t d8[7] = {0, 0, 0, 0, 0, 0, 0xEE};
  plain.interleave8(u8, v8, d8, 3);
  EXPECT_EQ(std::vector<uint8_t>(d8, d8 + 7), (std::vector<uint8_t>{1, 10, 2, 20, 3, 30, 0xEE}));
  const uint16_t u16[2] = {0, 1023}, v16[2] = {1, 512};
  uint16_t d16[5] = {0, 0, 0, 0, 0xEEEE};
  plain.interleave10(u16, v16, d16, 2);
  EXPECT_EQ(std::vector<uint16_t>(d16, d16 + 5), (std::vector<uint16_t>{0, 64, 0xFFC0, 0x8000, 0xEEEE}));
  const uint16_t s16[3] = {1023, 0, 5};
  uint16_t y16[4] = {0, 0, 0, 0xEEEE};
  plain.shift10(s16, y16, 3);
  EXPECT_EQ(std::vector<uint16_t>(y16, y16 + 4), (std::vector<uint16_t>{0xFFC0, 0, 320, 0xEEEE}));
}

}  // namespace
}  // namespace media::platform::surface_copy
