// Helpers of the sink suites: a sink in aligned heap storage, a feeder that
// writes a source signal into its ring, and a real-time pump loop.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/audio/output_sink.h"
#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/thread/thread.h"

namespace media::test {

struct alignas(64) SinkStorage {
  unsigned char bytes[sizeof(audio::Win32WasapiAudioSink)];
};

struct SinkFixture {
  std::unique_ptr<SinkStorage> storage{new SinkStorage};
  core::Arena arena;
  audio::Win32WasapiAudioSink* sink;
  std::vector<float> source;  // interleaved
  size_t fed = 0;             // frames of the source written so far
  uint32_t channels = 2;

  SinkFixture() {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 8 << 20));
    sink = audio::wasapi_sink_init(storage.get());
  }
  ~SinkFixture() {
    sink->~Win32WasapiAudioSink();
    core::arena_release(&arena);
  }

  static audio::AudioSinkConfig stereo48k() {
    return {48000, 2, 4, 1, 8192, 0, 0, nullptr, 0};
  }

  uint8_t open(const audio::AudioSinkConfig& config) {
    channels = config.channels;
    return audio::wasapi_sink_open(sink, &arena, &config);
  }

  // Writes as much of the source as the ring takes now.
  void feed() {
    for (;;) {
      const size_t left = source.size() / channels - fed;
      if (left == 0) return;
      audio::AudioWriteRegion region{};
      const uint32_t want = left > 4096 ? 4096 : static_cast<uint32_t>(left);
      if (sink->begin_write(want, &region) != 0) return;
      std::memcpy(region.data, source.data() + fed * channels, size_t(region.frames) * channels * 4);
      sink->commit_write(region.sequence, region.frames);
      fed += region.frames;
    }
  }

  // Feeds and pumps every millisecond for `ms` milliseconds of real time,
  // and once more at the end, so a pump always follows the last moment. A
  // busy machine may hold this thread off for longer than a device buffer:
  // the longest gap between two pumps (100 ns units) tells the tests whose
  // checks assume steady pumping when they cannot hold.
  void run_for(int64_t ms, bool with_feed = true) {
    const int64_t end = platform::clock_now_100ns() + ms * 10000;
    last_pump = 0;  // what the test did in between is its own
    for (;;) {
      const int64_t now = platform::clock_now_100ns();
      if (last_pump != 0 && now - last_pump > longest_gap) longest_gap = now - last_pump;
      if (with_feed) feed();
      audio::wasapi_sink_pump(sink, false);
      last_pump = platform::clock_now_100ns();
      if (now >= end) return;
      platform::thread_sleep_ms(1);
    }
  }

  // Whether the pumps ran closer together than `ms`, since the last call.
  bool pumped_steadily(int64_t ms) {
    const bool steady = longest_gap <= ms * 10000;
    longest_gap = 0;
    return steady;
  }
  int64_t last_pump = 0;
  int64_t longest_gap = 0;
};

inline std::vector<float> sine(uint32_t frames, uint32_t channels, double hz = 440.0, uint32_t rate = 48000) {
  std::vector<float> out(size_t(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      out[size_t(i) * channels + c] = float(0.5 * std::sin(2.0 * 3.14159265358979 * hz * (c + 1) * i / rate));
    }
  }
  return out;
}

}  // namespace media::test
