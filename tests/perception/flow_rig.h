// A FlowState with its own arena, and pictures made in the test.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/perception/motion_flow.h"

namespace media::perception::test {

// FlowRig ties a FlowState to the arena it allocates from, so a test only calls init once and then
// feed for each picture. The free functions supply the input: textured_picture draws a shifted
// synthetic texture, read_gray loads raw fixtures, and picture_time stamps them in 100 ns units.
// Rows must be tightly packed, as feed passes the width as the stride. The result feed returns
// lives in the state, so copy it to keep it past the next picture.
struct FlowRig {
  media::core::Arena arena;
  FlowState state;
  FlowRig() {
    media::core::arena_construct(&arena);
    flow_state_construct(&state);
  }
  ~FlowRig() { media::core::arena_release(&arena); }
  bool init(uint32_t width, uint32_t height, float fov = 0.0f) {
    if (arena.base == nullptr && !media::core::arena_init(&arena, 1 << 20)) return false;
    return flow_init(&state, &arena, width, height, fov);
  }
  const FlowResult& feed(const std::vector<uint8_t>& luma, int64_t time, const FlowImuDelta* imu = nullptr) {
    return *flow_process_frame(&state, luma.data(), state.width, time, imu);
  }
};

// Smooth multi-scale texture at continuous coordinates, so pictures can be
// shifted by any amount.
inline double texture_at(double x, double y) {
  // The amplitudes add up to 115, so values stay within 13 to 243 and the clamp in
  // textured_picture never flattens them.
  double v = 128.0;
  v += 45.0 * std::sin(0.21 * x + 0.9 * std::sin(0.043 * y));
  v += 45.0 * std::sin(0.17 * y + 0.8 * std::sin(0.051 * x) + 1.3);
  v += 25.0 * std::sin(0.37 * (x + y) + 0.4);
  return v;
}

inline std::vector<uint8_t> textured_picture(uint32_t width, uint32_t height, double dx, double dy) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Subtracting the shift moves the content right and down: with dx = 2, pixel 5 shows what
      // was at 3.
      const double v = texture_at(x - dx, y - dy);
      p[y * width + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  return p;
}

// Rounding from n each time keeps errors from adding up: at 30 per second, 333333, 666667,
// 1000000.
inline int64_t picture_time(int n, double fps) { return static_cast<int64_t>(std::llround(n * 1e7 / fps)); }

// Raw grey pictures made by tests/fixtures/perception.sh; empty when absent.
inline std::vector<std::vector<uint8_t>> read_gray(const std::string& name, uint32_t width, uint32_t height) {
  std::vector<std::vector<uint8_t>> pictures;
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return pictures;
  // A short read at the end, such as a cut-off last picture, ends the loop and is not returned.
  std::vector<uint8_t> p(static_cast<size_t>(width) * height);
  while (std::fread(p.data(), 1, p.size(), f) == p.size()) pictures.push_back(p);
  std::fclose(f);
  return pictures;
}

}  // namespace media::perception::test
