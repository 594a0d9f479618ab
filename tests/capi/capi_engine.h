// Engines for the C interface's check tables: created through
// media_engine_create in aligned storage of their own, opened through the
// engine's own host open (a sensor needs no media), stepped through the
// host step the C interface's step calls.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/host/engine_handle.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_open.h"
#include "velio/velio.h"

namespace media::test {

inline std::string capi_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

inline MediaEngineConfig capi_config(uint32_t mode) {
  MediaEngineConfig c;
  media_engine_config_init(&c);
  c.mode = mode;
  return c;
}

// A 64 x 64 RGBA picture over `rgba` (64 x 64 x 4 bytes) at `time`.
inline MediaVideoFrame capi_rgba_picture(const std::vector<uint8_t>& rgba, int64_t time) {
  MediaVideoFrame f{};
  f.struct_size = sizeof f;
  f.pixel_format = 3;
  f.width = 64;
  f.height = 64;
  f.plane0 = rgba.data();
  f.stride0 = 64 * 4;
  f.time = time;
  return f;
}

struct CapiEngine {
  void* storage = nullptr;
  ::EngineHandle* handle = nullptr;
  MediaResult created = MEDIA_BAD_ARGUMENT;
  explicit CapiEngine(const MediaEngineConfig& config) {
    storage = std::aligned_alloc(64, media_engine_storage_bytes());
    created = media_engine_create(&config, storage, media_engine_storage_bytes(), &handle);
  }
  explicit CapiEngine(uint32_t mode) : CapiEngine(capi_config(mode)) {}
  ~CapiEngine() {
    if (handle != nullptr) media_engine_destroy(handle);
    std::free(storage);
  }
  CapiEngine(const CapiEngine&) = delete;
  CapiEngine& operator=(const CapiEngine&) = delete;
  core::EngineHandle* engine() { return core::engine_from_public(handle); }
  // A host sensor of width x height (0 x 0: sound only) with stereo sound.
  MediaResult open_sensor(uint32_t width = 320, uint32_t height = 240, uint32_t channels = 2) {
    const core::HostSensorParams p{width, height, 48000, channels, 0.0f, 0.0f};
    return core::engine_open_host(engine(), nullptr, &p);
  }
  MediaResult open_file(const std::string& path) { return core::engine_open_host(engine(), path.c_str(), nullptr); }
  MediaResult step(int64_t host_time) { return core::host_engine_step(engine(), host_time); }
};

}  // namespace media::test
