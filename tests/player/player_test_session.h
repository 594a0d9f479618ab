// One player session in heap storage of the engine's block size, closed and
// destroyed when it goes, and the paths of the player fixtures.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "engine/audio/speaker_layout.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "tests/tools/velio_audio/wav_file.h"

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

// A file of this process under TMPDIR (else /tmp): prefix_PID_name.
inline std::string temp_file(const char* prefix, const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + prefix + "_" + std::to_string(::getpid()) + "_" + name;
}

// The engine's own decode of FILE by the audio tool (`tool decode`), priming
// dropped as ffmpeg drops it; false when the tool failed.
inline bool reference_decode(const char* tool, const std::string& file, WavAudio* out) {
  const std::string wav = temp_file("velio_reference", "decode.wav");
  const std::string command = std::string(tool) + " decode '" + file + "' '" + wav + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::string error;
  const bool ok = wav_read(wav, out, &error);
  std::remove(wav.c_str());
  return ok;
}

// The frames of `rate` that media of `duration` (100 ns) holds: the run ends
// when the clock reaches the media's end, so what a decoder gives past it
// (the rest of the last AAC frame beyond an edit list's end) may not be heard.
inline uint64_t media_frames(int64_t duration, uint32_t rate) {
  return duration <= 0 ? 0 : uint64_t((__int128(duration) * rate + 9999999) / 10000000);
}

// The largest difference, from frame `from` on, between a stereo tap and the
// fold of a 5.1 reference by the layout's fold weights.
inline double fold_difference(const WavAudio& reference, const WavAudio& tap, uint64_t from) {
  float left[8];
  float right[8];
  audio::speaker_fold_weights(reference.channels, left, right);
  double largest = 0.0;
  const uint64_t frames = std::min(reference.frames(), tap.frames());
  for (uint64_t i = from; i < frames; ++i) {
    double l = 0.0;
    double r = 0.0;
    for (uint32_t c = 0; c < reference.channels; ++c) {
      l += double(left[c]) * reference.samples[i * reference.channels + c];
      r += double(right[c]) * reference.samples[i * reference.channels + c];
    }
    largest = std::max({largest, std::fabs(l - tap.samples[i * 2]), std::fabs(r - tap.samples[i * 2 + 1])});
  }
  return largest;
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
  player::open_config_init(c);
  c.module_mask = 4 | 32;
  return c;
}

// Playback is under way: a picture shown and `pictures` through the
// presenter, shown or dropped late (a loaded machine can drop nearly every
// one, so a count of shown pictures alone may never be reached).
inline bool pictures_through(const PlayerSession* s, uint32_t pictures) {
  const render::PlayerView& v = s->view;
  return v.picture_shown != 0 && v.presented_count + v.late_drop_count >= pictures;
}

}  // namespace media::test
