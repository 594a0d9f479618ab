#include "engine/audio/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

using test::ScopedArena;
using test::WavAudio;

struct Stretcher {
  ScopedArena scoped;
  TimeStretch ts;
  Stretcher(uint32_t rate, uint32_t channels, uint32_t capacity = kTimeStretchEngineCapacity) {
    time_stretch_construct(&ts);
    EXPECT_TRUE(time_stretch_init(&ts, &scoped.arena, rate, channels, capacity));
  }
};

// Feeds `in` in chunks cycling through `chunks` (then silence, so the last
// real frames come out) and reads in chunks of `read`, until `frames` output
// frames exist. `speeds` (output frame, speed) pairs are applied when the
// output reaches them.
std::vector<float> run(TimeStretch* ts, const std::vector<float>& in, uint64_t frames,
                       const std::vector<std::pair<uint64_t, float>>& speeds = {},
                       const std::vector<uint32_t>& chunks = {1000, 37, 4096}, uint32_t read = 700) {
  const uint32_t channels = ts->channels;
  const uint64_t in_frames = in.size() / channels;
  std::vector<float> silence(size_t(4096) * channels, 0.0f);
  std::vector<float> out;
  std::vector<float> block(size_t(read) * channels);
  uint64_t fed = 0;
  size_t turn = 0, next_speed = 0;
  while (out.size() / channels < frames) {
    while (next_speed < speeds.size() && out.size() / channels >= speeds[next_speed].first) {
      EXPECT_TRUE(time_stretch_set_speed(ts, speeds[next_speed].second));
      ++next_speed;
    }
    uint32_t want = std::min(time_stretch_input_wanted(ts), chunks[turn++ % chunks.size()]);
    if (fed < in_frames) {
      want = uint32_t(std::min<uint64_t>(want, in_frames - fed));
      fed += time_stretch_write(ts, in.data() + fed * channels, want);
    } else {
      time_stretch_write(ts, silence.data(), std::min<uint32_t>(want, 4096));
    }
    uint64_t left = frames - out.size() / channels;
    const uint32_t n = time_stretch_read(ts, block.data(), uint32_t(std::min<uint64_t>(read, left)));
    out.insert(out.end(), block.begin(), block.begin() + size_t(n) * channels);
  }
  return out;
}

TEST(TimeStretch, InitRefusesBadArgumentsAndSizesItsSteps) {
  {
    Stretcher s(48000, 2);
    EXPECT_EQ(s.ts.hop, 576u);
    EXPECT_EQ(s.ts.window, 1152u);
    EXPECT_EQ(s.ts.search_radius, 384u);
    EXPECT_EQ(s.ts.pass_through, 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.ts.input) % 64, 0u);
    EXPECT_FALSE(time_stretch_init(&s.ts, &s.scoped.arena, 48000, 2, 32768));  // initialised
  }
  struct Case {
    uint32_t rate, channels, capacity;
    bool ok;
  };
  const Case cases[] = {
      {48000, 2, 5375, false}, {48000, 2, 5376, true}, {7999, 1, 32768, false}, {192001, 1, 65536, false},
      {8000, 1, 32768, true},  {192000, 8, 32768, true}, {48000, 0, 32768, false}, {48000, 9, 32768, false},
  };
  for (const Case& c : cases) {
    ScopedArena scoped;
    TimeStretch ts;
    time_stretch_construct(&ts);
    EXPECT_EQ(time_stretch_init(&ts, &scoped.arena, c.rate, c.channels, c.capacity), c.ok)
        << c.rate << " Hz x" << c.channels << ", " << c.capacity;
    EXPECT_EQ(ts.input != nullptr, c.ok);
  }
  TimeStretch ts;
  time_stretch_construct(&ts);
  ScopedArena frozen(1 << 20);
  core::arena_freeze(&frozen.arena);
  EXPECT_FALSE(time_stretch_init(&ts, &frozen.arena, 48000, 1, 32768));
  ScopedArena small(64 << 10);  // room for the input buffer, not for all six
  EXPECT_FALSE(time_stretch_init(&ts, &small.arena, 48000, 1, 15000));
  EXPECT_EQ(ts.input, nullptr);
  EXPECT_EQ(time_stretch_input_wanted(&ts), 0u);
  float x[4] = {};
  EXPECT_EQ(time_stretch_write(&ts, x, 1), 0u);
  EXPECT_EQ(time_stretch_read(&ts, x, 1), 0u);
}

TEST(TimeStretch, SpeedLimits) {
  Stretcher s(48000, 1);
  for (float bad : {0.2f, 4.5f, 0.0f, -1.0f, NAN}) EXPECT_FALSE(time_stretch_set_speed(&s.ts, bad)) << bad;
  EXPECT_EQ(s.ts.requested_speed, 1.0f);
  for (float good : {0.25f, 4.0f, 1.0f}) EXPECT_TRUE(time_stretch_set_speed(&s.ts, good)) << good;
}

TEST(TimeStretch, SpeedOneIsAnExactPassThroughWithoutDelay) {
  const WavAudio speech = test::load_fixture("audio_speech_48000.wav");
  Stretcher s(48000, 1);
  float frame[10];
  for (int i = 0; i < 10; ++i) frame[i] = float(i) * 0.1f;
  ASSERT_EQ(time_stretch_write(&s.ts, frame, 10), 10u);
  EXPECT_EQ(time_stretch_output_available(&s.ts), 10u);
  float back[10] = {};
  ASSERT_EQ(time_stretch_read(&s.ts, back, 10), 10u);
  EXPECT_EQ(std::memcmp(back, frame, sizeof(frame)), 0);
  for (int pass = 0; pass < 2; ++pass) {
    time_stretch_reset(&s.ts);
    const std::vector<float> out = run(&s.ts, speech.samples, speech.frames());
    ASSERT_EQ(out.size(), speech.samples.size());
    EXPECT_EQ(std::memcmp(out.data(), speech.samples.data(), out.size() * 4), 0) << pass;
  }
}

TEST(TimeStretch, StepsConsumeSpeedTimesHopAndProduceOneHop) {
  struct Case {
    float speed;
    double input_per_step;
  };
  const Case cases[] = {{2.0f, 1152.0}, {0.5f, 288.0}, {1.5f, 864.0}, {4.0f, 2304.0}, {0.25f, 144.0}};
  for (const Case& c : cases) {
    Stretcher s(48000, 1);
    std::vector<float> noise(60000);
    uint32_t seed = 99;
    for (float& v : noise) {
      seed = seed * 1664525u + 1013904223u;
      v = float(int32_t(seed) >> 8) / 16777216.0f * 0.5f;
    }
    ASSERT_TRUE(time_stretch_set_speed(&s.ts, c.speed));
    ASSERT_EQ(time_stretch_write(&s.ts, noise.data(), 30000), 30000u);
    std::vector<float> out(576);
    ASSERT_EQ(time_stretch_read(&s.ts, out.data(), 576), 576u);
    EXPECT_EQ(s.ts.pass_through, 0u);
    const double before = s.ts.nominal_position;
    const int64_t written = s.ts.written;
    for (int step = 1; step <= 5; ++step) {
      ASSERT_EQ(time_stretch_read(&s.ts, out.data(), 576), 576u) << c.speed;
      EXPECT_DOUBLE_EQ(s.ts.nominal_position - before, step * c.input_per_step) << c.speed;
      EXPECT_LE(std::llabs(s.ts.last_segment - llround(s.ts.nominal_position)), int64_t(s.ts.search_radius));
    }
    EXPECT_EQ(s.ts.written, written);
    EXPECT_EQ(s.ts.segment_map.speed, c.speed);
  }
}

TEST(TimeStretch, SpeedOneReturnsToRawInputAfterExactlyOneStep) {
  const WavAudio tone = test::load_fixture("audio_tone440_48000.wav");
  Stretcher s(48000, 1);
  ASSERT_TRUE(time_stretch_set_speed(&s.ts, 1.5f));
  ASSERT_EQ(time_stretch_write(&s.ts, tone.samples.data(), 20000), 20000u);
  std::vector<float> out(2000);
  ASSERT_EQ(time_stretch_read(&s.ts, out.data(), 1000), 1000u);  // a hop and a bit
  ASSERT_EQ(s.ts.pass_through, 0u);
  const uint32_t left = s.ts.output_frames - s.ts.output_read;
  ASSERT_TRUE(time_stretch_set_speed(&s.ts, 1.0f));
  EXPECT_EQ(s.ts.back_to_unity, 1u);
  EXPECT_EQ(time_stretch_output_available(&s.ts), left + 576u);  // one step is counted
  ASSERT_EQ(time_stretch_read(&s.ts, out.data(), left + 576), left + 576);
  EXPECT_EQ(s.ts.pass_through, 1u);
  EXPECT_EQ(s.ts.segment_map.speed, 1.0f);
  EXPECT_EQ(s.ts.segment_map.output_count, s.ts.read);
  EXPECT_EQ(s.ts.segment_map.input_position, double(s.ts.read_position));
  // From here the raw input continues, frame for frame.
  const int64_t from = s.ts.read_position;
  ASSERT_EQ(time_stretch_read(&s.ts, out.data(), 2000), 2000u);
  EXPECT_EQ(std::memcmp(out.data(), tone.samples.data() + from, 2000 * 4), 0);
}

TEST(TimeStretch, SilenceStaysSilentAndKeepsTheNominalOffset) {
  Stretcher s(48000, 2);
  std::vector<float> silence(2 * 20000, 0.0f);
  ASSERT_TRUE(time_stretch_set_speed(&s.ts, 2.0f));
  ASSERT_EQ(time_stretch_write(&s.ts, silence.data(), 20000), 20000u);
  std::vector<float> out(2 * 4000, 1.0f);
  const uint32_t got = time_stretch_read(&s.ts, out.data(), 4000);
  ASSERT_GT(got, 2000u);
  for (uint32_t i = 0; i < 2 * got; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(s.ts.last_segment, llround(s.ts.nominal_position));
  EXPECT_EQ(time_stretch_best_offset(&s.ts, 5000), 5000);
  EXPECT_EQ(time_stretch_best_offset(&s.ts, -3000), s.ts.input_origin);  // clamped into the buffer
}

// Right after a switch from pass-through the buffer can start above the
// search range (t + R < origin); a step then reads a whole window from the
// origin and must wait until that window has been written. The frames past
// the written end still hold older samples, here a loud marker.
TEST(TimeStretch, FirstStepAfterCompactionWaitsForItsWholeWindow) {
  Stretcher s(48000, 1, 5376);
  std::vector<float> marker(5376, 100.0f);
  ASSERT_EQ(time_stretch_write(&s.ts, marker.data(), 5376), 5376u);
  std::vector<float> out(5376);
  ASSERT_EQ(time_stretch_read(&s.ts, out.data(), 5376), 5376u);
  std::vector<float> sine(4000);
  for (size_t n = 0; n < sine.size(); ++n) sine[n] = float(0.5 * std::sin(2.0 * M_PI * 440.0 / 48000.0 * n));
  // The buffer moves up to the read position; 1110 frames lie beyond it,
  // fewer than the 1152 a window needs.
  ASSERT_EQ(time_stretch_write(&s.ts, sine.data(), 1110), 1110u);
  ASSERT_EQ(s.ts.input_origin, 5376);
  ASSERT_TRUE(time_stretch_set_speed(&s.ts, 0.25f));
  EXPECT_EQ(time_stretch_output_available(&s.ts), 0u);
  EXPECT_EQ(time_stretch_read(&s.ts, out.data(), 576), 0u);
  ASSERT_EQ(time_stretch_write(&s.ts, sine.data() + 1110, 2890), 2890u);
  const uint32_t got = time_stretch_read(&s.ts, out.data(), 5376);
  ASSERT_GT(got, 0u);
  for (uint32_t i = 0; i < got; ++i) ASSERT_LE(std::fabs(out[i]), 0.51f) << i;
}

// Energy-weighted length of a sound: sqrt(12) times the spread of its
// energy over time, which is the length itself for a steady burst and does
// not depend on where exactly a threshold cuts the edges.
double energy_length(const std::vector<float>& x) {
  double e = 0, et = 0, ett = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = double(x[i]) * x[i];
    e += w;
    et += w * double(i);
    ett += w * double(i) * double(i);
  }
  const double mean = et / e;
  return std::sqrt(12.0 * (ett / e - mean * mean));
}

// The sox tone and the espeak-ng sentence at every speed: the sound lasts
// 1/speed as long and its pitch stays within 1 %. The tone keeps its length
// within one hop. Speech is held to three hops: a segment that repeats (slow
// speeds) or is skipped (fast ones) moves energy by up to a hop wherever
// loud and quiet phonemes meet, and those moves do not cancel.
TEST(TimeStretch, RealSoundKeepsPitchAndScalesDuration) {
  struct Source {
    const char* file;
    const char* pitch;  // oracle command: the tone's peak, the voice's fundamental
    double length_tolerance;
  };
  const Source sources[] = {{"audio_tone440_48000.wav", "peak_hz", 576.0},
                            {"audio_speech_48000.wav", "pitch_hz", 3 * 576.0}};
  for (const Source& src : sources) {
    const WavAudio in = test::load_fixture(src.file);
    const std::string in_path = test::audio_fixture(src.file);
    const std::string whole = std::string(src.pitch) == "peak_hz" ? " 0 " + std::to_string(in.frames()) : "";
    auto pitch_in = test::run_oracle(std::string(src.pitch) + " " + in_path + whole);
    const double length_in = energy_length(in.samples);
    for (float speed : {0.25f, 0.5f, 1.5f, 2.0f, 4.0f}) {
      SCOPED_TRACE(testing::Message() << src.file << " at speed " << speed);
      Stretcher s(48000, 1);
      ASSERT_TRUE(time_stretch_set_speed(&s.ts, speed));
      WavAudio out;
      out.rate = 48000;
      out.channels = 1;
      out.samples = run(&s.ts, in.samples, uint64_t(double(in.frames()) / speed));
      const double expected = length_in / speed;
      const double measured = energy_length(out.samples);
      EXPECT_NEAR(measured, expected, src.length_tolerance);
      const std::string path = test::write_temp("stretched.wav", out);
      const std::string whole_out = whole.empty() ? "" : " 0 " + std::to_string(out.frames());
      auto pitch = test::run_oracle(std::string(src.pitch) + " " + path + whole_out);
      EXPECT_NEAR(pitch[src.pitch] / pitch_in[src.pitch], 1.0, 0.01);
      std::printf("[ figures  ] %s x%.2f: length %.0f frames for %.0f, pitch %.2f Hz for %.2f Hz\n", src.file,
                  double(speed), measured, expected, pitch[src.pitch], pitch_in[src.pitch]);
      std::remove(path.c_str());
    }
  }
}

// Speed changes while a sine plays: the largest jump from one sample to the
// next stays near the sine's own largest step (no click).
TEST(TimeStretch, SpeedChangesDoNotClick) {
  Stretcher s(48000, 2);
  const uint32_t frames = 48000 * 6;
  std::vector<float> in(size_t(frames) * 2);
  for (uint32_t n = 0; n < frames; ++n) {
    in[2 * n] = float(0.5 * std::sin(2.0 * M_PI * 440.0 / 48000.0 * n));
    in[2 * n + 1] = in[2 * n];
  }
  const double sine_step = 0.5 * 2.0 * M_PI * 440.0 / 48000.0;
  const std::vector<std::pair<uint64_t, float>> speeds = {
      {0, 1.0f},     {9000, 1.5f},  {20000, 0.5f}, {31000, 2.0f}, {42000, 1.0f}, {53000, 0.25f},
      {64000, 4.0f}, {75000, 1.0f}, {86000, 1.25f}, {97000, 1.0f}};
  const std::vector<float> out = run(&s.ts, in, 110000, speeds);
  double largest = 0;
  for (size_t i = 2; i < out.size(); i += 2) largest = std::max(largest, double(std::fabs(out[i] - out[i - 2])));
  std::printf("[ figures  ] largest sample step across speed changes %.4f (sine's own %.4f)\n", largest, sine_step);
  EXPECT_LT(largest, 1.5 * sine_step);
}

}  // namespace
}  // namespace media::audio
