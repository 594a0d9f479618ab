// An event camera with its own arena, for the event-camera suites.
#pragma once
#include <vector>

#include "engine/base/arena.h"
#include "engine/perception/event_camera.h"

namespace media::perception::test {

struct CameraRig {
  media::core::Arena arena;
  EventCameraState camera;
  CameraRig() {
    media::core::arena_construct(&arena);
    event_camera_construct(&camera);
  }
  ~CameraRig() { media::core::arena_release(&arena); }
  bool open(uint32_t w, uint32_t h, uint32_t ring, float threshold = 0.15f, uint32_t count = 4,
            uint32_t compensation = 0) {
    if (arena.base == nullptr && !media::core::arena_init(&arena, 4 << 20)) return false;
    if (!event_camera_open(&camera, &arena, w, h, ring)) return false;
    const EventCameraSettings settings{threshold, count, compensation};
    event_camera_configure(&camera, &settings);
    return true;
  }
  std::vector<SpikeEventRecord> read_all() {
    std::vector<SpikeEventRecord> out(1 << 16);
    out.resize(event_camera_read_spikes(&camera, out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }
};

// A 64 x 48 picture: a bright bar 8 px wide from column `left` on black.
inline std::vector<uint8_t> bar_picture(int left) {
  std::vector<uint8_t> p(64 * 48, 16);
  for (int y = 0; y < 48; ++y)
    for (int x = left; x < left + 8; ++x) p[y * 64 + x] = 235;
  return p;
}

}  // namespace media::perception::test
