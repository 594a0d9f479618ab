// The neural upscaler's program, written once over the lane types and
// included by each form's file (neural_scalar.cpp, neural_sse2.cpp,
// neural_avx2.cpp). Every lane runs the same operations in the same order
// and nothing contracts into FMA, so the three forms give the same bits.
//
// One group is one 16 x 16 tile of the region. The group's "shared memory"
// is its stack: the 20 x 20 patch (the tile with a 2-pixel apron clamped to
// the region) and layer 1's 16 maps over the 18 x 18 inner positions. Rows
// are padded to whole lanes; the padding is zero and never reaches a pixel.
#pragma once
#include <atomic>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/kernels/kernel_support.h"
#include "engine/render/kernels/simd_float.h"
#include "engine/render/neural_upscaler.h"

namespace media::render::kernels {
// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

inline constexpr uint32_t kPatch = 20;
inline constexpr uint32_t kPatchPitch = 32;  // floats per patch row: 24 lanes of layer 1 read 2 past them
inline constexpr uint32_t kMapSide = 18;
inline constexpr uint32_t kMapPitch = 24;    // 18 positions rounded up to 8 lanes

template <class V>
inline V leaky(V v) {
  return select(v > V(0.0f), v, v * V(0.1f));
}

inline uint32_t history_word(const uint16_t* codes, uint32_t i) {
  return uint32_t(codes[2 * i]) | uint32_t(codes[2 * i + 1]) << 16;
}

template <class V>
void neural_group(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  constexpr uint32_t L = V::kLanes;
  const NeuralRegion* r = reinterpret_cast<const NeuralRegion*>(platform::gpu_bound_constants(b, kNeuralRootRegion));
  uint64_t weight_bytes = 0, history_bytes = 0;
  const uint8_t* wb = platform::gpu_bound_root_view(b, kNeuralRootWeights, &weight_bytes);
  uint8_t* history = platform::gpu_bound_root_view(b, kNeuralRootHistory, &history_bytes);
  PlaneReader source;
  plane_reader_init(&source, platform::gpu_bound_view(b, kNeuralRootSource, 0));
  const platform::GpuView* out = platform::gpu_bound_view(b, kNeuralRootUpscaled, 0);
  if (wb == nullptr || weight_bytes < sizeof(Weights) || source.data == nullptr || out == nullptr ||
      out->kind != platform::kViewUavTexture || out->format != platform::kFormatR16Float) {
    return;
  }
  const uint32_t right = r->right < source.width ? r->right : source.width;
  const uint32_t bottom = r->bottom < source.height ? r->bottom : source.height;
  if (r->left >= right || r->top >= bottom || r->codeScale == 0) return;
  const float* w = reinterpret_cast<const float*>(wb);  // Weights::packed, 64-byte aligned

  // 1. The patch, its codes and its range.
  alignas(32) float patch[kPatch][kPatchPitch];
  uint16_t codes[kPatch * kPatch];
  const float to_unit = 1.0f / float(r->codeScale);
  const int32_t x0 = int32_t(r->left + gx * 16) - 2, y0 = int32_t(r->top + gy * 16) - 2;
  float lo = 1e30f, hi = -1e30f;
  for (uint32_t j = 0; j < kPatch; ++j) {
    int32_t yy = y0 + int32_t(j);
    yy = yy < int32_t(r->top) ? int32_t(r->top) : (yy >= int32_t(bottom) ? int32_t(bottom) - 1 : yy);
    for (uint32_t i = 0; i < kPatchPitch; ++i) {
      if (i >= kPatch) {
        patch[j][i] = 0.0f;
        continue;
      }
      int32_t xx = x0 + int32_t(i);
      xx = xx < int32_t(r->left) ? int32_t(r->left) : (xx >= int32_t(right) ? int32_t(right) - 1 : xx);
      const float raw = plane_sample(source, uint32_t(xx), uint32_t(yy), 0);
      const float s = raw * to_unit;
      patch[j][i] = s;
      codes[j * kPatch + i] = uint16_t(s * float(r->codeScale) + 0.5f);
      lo = s < lo ? s : lo;
      hi = s > hi ? s : hi;
    }
  }

  // 2-4. History: compare, store, count. Only tiles inside the history.
  const uint32_t tile = gy * r->tilesPerRow + gx;
  const bool history_ok = history != nullptr && r->statsOffset % 4 == 0 && uint64_t(r->statsOffset) + 16 <= history_bytes &&
                          gx < r->tilesPerRow && uint64_t(tile + 1) * kNeuralHistoryTileBytes <= r->statsOffset;
  bool reused = false;
  if (history_ok && (r->temporal & 7u) != 0) {
    uint32_t* words = reinterpret_cast<uint32_t*>(history + uint64_t(tile) * kNeuralHistoryTileBytes);
    if ((r->temporal & 2u) != 0) {
      uint32_t largest = 0, sum = 0;
      for (uint32_t i = 0; i < kPatch * kPatch; ++i) {
        const uint32_t old = (words[i / 2] >> (16 * (i & 1))) & 0xFFFFu;
        const uint32_t d = old > codes[i] ? old - codes[i] : codes[i] - old;
        largest = d > largest ? d : largest;
        sum += d;
      }
      const bool wide = r->codeScale > 255;
      reused = largest == 0 ||
               ((r->temporal & 4u) != 0 && largest <= (wide ? 257u : 1u) && sum <= (wide ? 25700u : 100u));
    }
    if ((r->temporal & 1u) != 0 && !reused) {
      for (uint32_t i = 0; i < kPatch * kPatch / 2; ++i) words[i] = history_word(codes, i);
    }
    if ((r->temporal & 1u) != 0) {
      uint32_t* counters = reinterpret_cast<uint32_t*>(history + r->statsOffset);
      std::atomic_ref<uint32_t>(counters[reused ? 0 : 1]).fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (reused) return;
  const bool flat = hi - lo < 1.5f / 255.0f;

  // 6-8. The network, unless the tile is flat.
  alignas(32) float residual[4][16][16];
  if (flat) {
    std::memset(residual, 0, sizeof residual);
  } else {
    alignas(32) float maps[16][kMapSide][kMapPitch];
    for (uint32_t y = 0; y < kMapSide; ++y) {
      for (uint32_t x = 0; x < kMapSide; x += L) {
        V t[9];
        for (uint32_t ty = 0; ty < 3; ++ty) {
          for (uint32_t tx = 0; tx < 3; ++tx) t[ty * 3 + tx] = V::load(&patch[y + ty][x + tx]);
        }
        for (uint32_t c = 0; c < 16; ++c) {
          V acc(w[kNeuralLayer1Bias + c]);
          for (uint32_t k = 0; k < 9; ++k) acc = acc + V(w[c * 9 + k]) * t[k];
          leaky(acc).store(&maps[c][y][x]);
        }
      }
    }
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; x += L) {
        V acc[8];
        for (uint32_t k = 0; k < 8; ++k) acc[k] = V(w[kNeuralLayer2Bias + k]);
        for (uint32_t c = 0; c < 16; ++c) {
          for (uint32_t ty = 0; ty < 3; ++ty) {
            for (uint32_t tx = 0; tx < 3; ++tx) {
              const V m = V::load(&maps[c][y + ty][x + tx]);
              const uint32_t at = kNeuralLayer2Weights + c * 9 + ty * 3 + tx;
              for (uint32_t k = 0; k < 8; ++k) acc[k] = acc[k] + V(w[at + k * 144]) * m;
            }
          }
        }
        for (uint32_t k = 0; k < 8; ++k) acc[k] = leaky(acc[k]);
        for (uint32_t j = 0; j < 4; ++j) {
          V res(w[kNeuralLayer3Bias + j]);
          for (uint32_t i = 0; i < 8; ++i) res = res + V(w[kNeuralLayer3Weights + j * 8 + i]) * acc[i];
          res.store(&residual[j][y][x]);
        }
      }
    }
  }

  // 9. Bilinear plus residual, limited to the four source pixels' range.
  const uint32_t region_w = right - r->left, region_h = bottom - r->top;
  uint8_t* rows = platform::gpu_view_bytes(out);
  for (uint32_t y = 0; y < 16; ++y) {
    const uint32_t py = gy * 16 + y;
    if (py >= region_h) break;
    for (uint32_t x = 0; x < 16; x += L) {
      const V c = V::load(&patch[y + 2][x + 2]);
      const V west = V::load(&patch[y + 2][x + 1]), east = V::load(&patch[y + 2][x + 3]);
      const V north = V::load(&patch[y + 1][x + 2]), south = V::load(&patch[y + 3][x + 2]);
      const V nw = V::load(&patch[y + 1][x + 1]), ne = V::load(&patch[y + 1][x + 3]);
      const V sw = V::load(&patch[y + 3][x + 1]), se = V::load(&patch[y + 3][x + 3]);
      const V h[2] = {west, east}, v[2] = {north, south}, d[2][2] = {{nw, ne}, {sw, se}};
      alignas(32) float value[4][8];
      for (uint32_t sy = 0; sy < 2; ++sy) {
        for (uint32_t sx = 0; sx < 2; ++sx) {
          const uint32_t j = sy * 2 + sx;
          const V bil = c * V(9.0f / 16.0f) + h[sx] * V(3.0f / 16.0f) + v[sy] * V(3.0f / 16.0f) +
                        d[sy][sx] * V(1.0f / 16.0f);
          const V least = vmin(vmin(c, h[sx]), vmin(v[sy], d[sy][sx]));
          const V most = vmax(vmax(c, h[sx]), vmax(v[sy], d[sy][sx]));
          const V o = vmin(vmax(bil + V::load(&residual[j][y][x]), least), most);
          o.store(value[j]);
        }
      }
      for (uint32_t l = 0; l < L; ++l) {
        const uint32_t px = gx * 16 + x + l;
        if (px >= region_w || 2 * px + 1 >= out->width || 2 * py + 1 >= out->height) continue;
        for (uint32_t sy = 0; sy < 2; ++sy) {
          uint8_t* row = rows + uint64_t(2 * py + sy) * out->row_pitch + 4ull * px;
          const uint16_t pair[2] = {float_to_half(value[sy * 2][l]), float_to_half(value[sy * 2 + 1][l])};
          std::memcpy(row, pair, 4);
        }
      }
    }
  }
}

}  // namespace
}  // namespace media::render::kernels
