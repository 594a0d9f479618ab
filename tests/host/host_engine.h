// An engine in host mode in storage of its own, as the host suite, the
// velio_host tool and the host audio benchmark each need one.
#pragma once
#include <cstdlib>
#include <string>

#include "engine/host/engine_handle.h"
#include "engine/host/host_open.h"
#include "velio/velio.h"

namespace media::test {

// The defaults of media_engine_config_init in host mode at the given format.
inline MediaEngineConfig host_config(uint32_t rate = 48000, uint32_t channels = 2) {
  MediaEngineConfig c;
  media_engine_config_init(&c);
  c.mode = MEDIA_MODE_HOST;
  c.sample_rate = rate;
  c.channels = channels;
  return c;
}

struct HostEngine {
  void* storage = nullptr;
  core::EngineHandle* engine = nullptr;  // null when media_engine_create refused the configuration
  MediaResult created = MEDIA_BAD_ARGUMENT;
  explicit HostEngine(MediaEngineConfig config) {
    config.mode = MEDIA_MODE_HOST;
    storage = std::aligned_alloc(64, media_engine_storage_bytes());
    ::EngineHandle* handle = nullptr;
    created = media_engine_create(&config, storage, media_engine_storage_bytes(), &handle);
    if (created == MEDIA_OK) engine = core::engine_from_public(handle);
  }
  ~HostEngine() {
    if (engine != nullptr) media_engine_destroy(core::engine_to_public(engine));
    std::free(storage);
  }
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;
  core::HostSession* session() { return &engine->host; }
  MediaResult open(const std::string& path) { return core::engine_open_host(engine, path.c_str(), nullptr); }
};

}  // namespace media::test
