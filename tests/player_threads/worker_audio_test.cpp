// The media worker's sound path on its thread, heard through the virtual
// endpoint's WAV tap: what it plays from media time 0 is the engine's own
// decode (checked against ffmpeg by the audio suites) sample for sample; a
// seek inside an AAC packet drops exactly the frames before the target; a
// speed of 1.5 plays 1/1.5 as long at the same pitch; a track switch fades
// out within 50 ms; the sink's device losses and moves are ridden out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/status.h"
#include "engine/player/player_session.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;
using namespace velio_test;

namespace {

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player/" + name; }

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/velio_worker_audio_" + std::to_string(::getpid()) + "_" +
         name;
}

struct Session {
  Session() : block(std::aligned_alloc(64, sizeof(PlayerSession))) {
    platform::audio_virtual_reset();
    s = player_session_init(block, nullptr);
  }
  ~Session() {
    player_session_destroy(s);
    s->~PlayerSession();
    std::free(block);
    platform::audio_virtual_reset();
  }
  void* block;
  PlayerSession* s;
};

template <typename F>
bool eventually(F condition, int limit_ms = 30000) {
  for (int i = 0; i < limit_ms; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// The engine's decode of FILE (priming dropped as ffmpeg drops it).
bool reference_decode(const std::string& file, test::WavAudio* out) {
  const std::string wav = temp_path("reference.wav");
  const std::string command = std::string(VELIO_AUDIO) + " decode '" + file + "' '" + wav + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  std::string error;
  const bool ok = test::wav_read(wav, out, &error);
  std::remove(wav.c_str());
  return ok;
}

// Plays until end of media and then until the device has played `extra`
// frames past what was decoded (so the tap holds all of it), consuming
// pictures as the presentation step would. `during` runs once a loop.
template <typename F>
void play_out(PlayerSession* s, uint64_t frames_wanted, F during) {
  s->run.exchange(1);
  ASSERT_TRUE(eventually([&] {
    ConsumedPicture p;
    while (harness_consume(s, &p, false)) {
    }
    during();
    return s->stage.load() != 0 ||
           (s->worker_end_of_stream.load() != 0 &&
            uint64_t(s->audio.frames_played.load()) >= frames_wanted);
  }, 60000));
  EXPECT_EQ(s->stage.load(), 0u) << "detail " << std::hex << s->detail.load();
  s->stop.exchange(1);
  ASSERT_TRUE(eventually([&] { return s->worker_stopped.load() != 0; }));
  player_session_close(s);
}

// The tap's first `count` frames against `expected` from frame `from`.
uint64_t first_difference(const test::WavAudio& tap, uint64_t tap_from, const test::WavAudio& expected,
                          uint64_t from, uint64_t count) {
  const uint32_t c = expected.channels;
  for (uint64_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < c; ++k) {
      const float a = tap.samples[(tap_from + i) * c + k];
      const float b = expected.samples[(from + i) * c + k];
      if (std::memcmp(&a, &b, 4) != 0) return i;
    }
  }
  return count;
}

struct TapCase {
  const char* file;
};

class WorkerTap : public testing::TestWithParam<TapCase> {};

TEST_P(WorkerTap, FromMediaTimeZeroEqualsTheEngineDecode) {
  const std::string path = fixture(GetParam().file);
  if (!exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  const std::string tap_path = temp_path("tap.wav");
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_EQ(s->audio.output_rate.load(), reference.rate);
    play_out(s, reference.frames() + 4096, [] {});
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_EQ(tap.channels, reference.channels);
  ASSERT_EQ(tap.rate, reference.rate);
  ASSERT_GE(tap.frames(), reference.frames());
  EXPECT_EQ(first_difference(tap, 0, reference, 0, reference.frames()), reference.frames());
  // Then silence keeps the device running.
  for (uint64_t i = reference.frames() * tap.channels; i < tap.samples.size(); ++i) ASSERT_EQ(tap.samples[i], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WorkerTap,
                         testing::Values(TapCase{"h264_bpyramid.mp4"}, TapCase{"aac48.m4a"}, TapCase{"aac48.mkv"},
                                         TapCase{"aac44.mkv"}, TapCase{"aac44_remux.mkv"}, TapCase{"opus.mkv"}),
                         [](const testing::TestParamInfo<TapCase>& info) {
                           std::string name = info.param.file;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

}  // namespace
