// One player session in heap storage of the engine's block size, closed and
// destroyed when it goes, and the paths of the player fixtures.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"

namespace media::test {

using player::PlayerOpenConfig;
using player::PlayerSession;

inline std::string player_clip(const char* folder, const char* name) {
  return std::string(VELIO_FIXTURE_DIR) + "/" + folder + "/" + name;
}

inline bool file_exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

struct SessionStorage {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

class Opened {
 public:
  Opened() : storage_(new SessionStorage), s(player::player_session_init(storage_->bytes, nullptr)) {}
  ~Opened() {
    player::player_session_close(s);
    player::player_session_destroy(s);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  bool open(const std::string& path, const PlayerOpenConfig& config) { return player::player_open(s, path.c_str(), &config); }
  uint32_t stage() const { return s->stage.load(); }
  uint32_t detail() const { return s->detail.load(); }

 private:
  std::unique_ptr<SessionStorage> storage_;

 public:
  PlayerSession* s;
};

// A session initialised but never opened, over a virtual sound system reset
// before and after it, so that one test's endpoints never reach the next.
class BareSession {
 public:
  BareSession() : storage_(new SessionStorage) {
    platform::audio_virtual_reset();
    s = player::player_session_init(storage_->bytes, nullptr);
  }
  ~BareSession() {
    player::player_session_destroy(s);
    s->~PlayerSession();
    platform::audio_virtual_reset();
  }
  BareSession(const BareSession&) = delete;
  BareSession& operator=(const BareSession&) = delete;

 private:
  std::unique_ptr<SessionStorage> storage_;

 public:
  PlayerSession* s = nullptr;
};

// The subtitles and telemetry arenas: what the open fills without a window.
inline PlayerOpenConfig small_open_config() {
  PlayerOpenConfig c;
  player::player_open_config_defaults(&c);
  c.module_mask = 4 | 32;
  return c;
}

}  // namespace media::test
