#include "engine/audio/audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "tests/sink/sink_support.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace media::audio {
namespace {

namespace p = media::platform;

// A microphone recording made by sox, and what it holds as floats.
std::string sox_wav(const std::string& name, const std::string& args) {
  const std::string path = ::testing::TempDir() + name;
  const std::string cmd = "sox -q -n " + args + " " + path + " synth 0.5 sine 300 sine 700";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

std::vector<float> wav_samples(const std::string& path, uint32_t* channels) {
  test::WavAudio audio;
  std::string error;
  EXPECT_TRUE(test::wav_read(path, &audio, &error)) << error;
  *channels = audio.channels;
  return audio.samples;
}

struct CaptureFixture {
  std::unique_ptr<AudioCapture> capture{new AudioCapture};
  core::Arena arena;
  CaptureFixture() {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 4 << 20));
    audio_capture_construct(capture.get());
  }
  ~CaptureFixture() {
    audio_capture_close(capture.get());
    core::arena_release(&arena);
  }
  uint8_t open(uint8_t source, uint32_t rate, uint32_t capacity) {
    const AudioCaptureConfig config{source, rate, capacity};
    return audio_capture_open(capture.get(), &arena, &config);
  }
  // Reads for `ms` of real time, taking everything out as it comes; with
  // `at_least`, on past `ms` until that many samples came (at most 10 s), as
  // a busy machine may let this loop run late.
  std::vector<float> drain(int64_t ms, bool take = true, size_t at_least = 0) {
    std::vector<float> out;
    const int64_t end = p::clock_now_100ns() + ms * 10000;
    const int64_t limit = end + 100000000;
    float chunk[4096];
    for (;;) {
      const int64_t now = p::clock_now_100ns();
      if (now >= limit || (now >= end && out.size() >= at_least)) break;
      audio_capture_read(capture.get());
      if (take) {
        const uint32_t n = audio_capture_take(capture.get(), chunk, 4096);
        out.insert(out.end(), chunk, chunk + n);
      }
      p::thread_sleep_ms(2);
    }
    return out;
  }
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    p::audio_virtual_reset();
    p::audio_system_set_backend(p::AudioBackend::Virtual);
  }
  void TearDown() override { p::audio_virtual_reset(); }
};

TEST_F(Capture, RefusesBadConfigurations) {
  const std::string mic = sox_wav("mic16k_refuse.wav", "-r 16000 -c 1 -b 16");
  p::audio_virtual_set_microphone(mic.c_str(), true);
  struct Case {
    uint8_t source;
    uint32_t rate;
    uint32_t capacity;
  };
  for (const Case c : {Case{0, 7999, 4096}, Case{0, 192001, 4096}, Case{0, 16000, 3000},
                       Case{0, 16000, 0}, Case{3, 16000, 4096}}) {
    CaptureFixture f;
    EXPECT_EQ(f.open(c.source, c.rate, c.capacity), 2) << c.rate << " " << c.capacity;
  }
  p::audio_virtual_set_microphone(nullptr, true);
  CaptureFixture none;
  EXPECT_EQ(none.open(0, 16000, 4096), 4);
  EXPECT_EQ(uint32_t(none.capture->last_hresult), p::kHrNotFound);
  EXPECT_EQ(audio_capture_start(none.capture.get()), 2);
}

TEST_F(Capture, MicrophoneDeliversEverySampleInOrderWithScriptedFlags) {
  const std::string mic = sox_wav("mic16k.wav", "-r 16000 -c 1 -b 16");
  uint32_t channels = 0;
  std::vector<float> expected = wav_samples(mic, &channels);
  ASSERT_EQ(channels, 1u);
  ASSERT_EQ(expected.size(), 8000u);
  p::audio_virtual_set_microphone(mic.c_str(), true);
  p::audio_virtual_script_packet(3, p::kCaptureFlagDiscontinuity);
  p::audio_virtual_script_packet(5, p::kCaptureFlagSilent);
  CaptureFixture f;
  ASSERT_EQ(f.open(0, 16000, 1 << 14), 0);
  EXPECT_EQ(f.capture->converted, 1);
  EXPECT_EQ(f.capture->rate, 16000u);
  EXPECT_EQ(audio_capture_read(f.capture.get()), 2) << "not started";
  const int64_t started_at = p::clock_now_100ns();
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  EXPECT_EQ(audio_capture_start(f.capture.get()), 2);
  const uint8_t first_read = audio_capture_read(f.capture.get());
  // Unless this thread was held off for the first packet's 10 ms.
  if (p::clock_now_100ns() - started_at < 100000) {
    EXPECT_EQ(first_read, 1) << "nothing in the first 10 ms";
  }
  std::vector<float> got = f.drain(650, true, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (uint32_t i = 800; i < 960; ++i) expected[i] = 0.0f;  // packet 5 is silent
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(f.capture->packets, 50u);
  EXPECT_EQ(f.capture->discontinuities, 1u);
  EXPECT_EQ(f.capture->silent_packets, 1u);
  EXPECT_EQ(f.capture->frames_dropped, 0u);
  // The first packet is stamped with its own time: 10 ms after the start,
  // whenever it was read.
  EXPECT_NEAR(double(int64_t(f.capture->first_packet_time) - started_at), 100000.0, 100000.0);
  EXPECT_EQ(audio_capture_stop(f.capture.get()), 0);
  EXPECT_EQ(audio_capture_stop(f.capture.get()), 2);
}

TEST_F(Capture, StereoMicrophoneWithoutConversionIsFoldedAtItsOwnRate) {
  const std::string mic = sox_wav("mic48k_stereo.wav", "-r 48000 -c 2 -e floating-point -b 32");
  uint32_t channels = 0;
  const std::vector<float> stereo = wav_samples(mic, &channels);
  ASSERT_EQ(channels, 2u);
  p::audio_virtual_set_microphone(mic.c_str(), false);
  CaptureFixture f;
  ASSERT_EQ(f.open(0, 16000, 1 << 15), 0);
  EXPECT_EQ(f.capture->converted, 0);
  EXPECT_EQ(f.capture->rate, 48000u);
  EXPECT_EQ(f.capture->mix_channels, 2u);
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  const std::vector<float> got = f.drain(650);
  ASSERT_EQ(got.size(), stereo.size() / 2);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f) << i;

  // A 16-bit microphone that will not convert has no usable format.
  const std::string pcm = sox_wav("mic48k_pcm.wav", "-r 48000 -c 2 -b 16");
  p::audio_virtual_set_microphone(pcm.c_str(), false);
  CaptureFixture g;
  EXPECT_EQ(g.open(0, 16000, 1 << 15), 4);
  EXPECT_EQ(uint32_t(g.capture->last_hresult), p::kHrAudioUnsupportedFormat);
}

TEST_F(Capture, FullRingDropsAndCounts) {
  const std::string mic = sox_wav("mic16k_drop.wav", "-r 16000 -c 1 -b 16");
  p::audio_virtual_set_microphone(mic.c_str(), true);
  CaptureFixture f;
  ASSERT_EQ(f.open(0, 16000, 1024), 0);
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  f.drain(650, false);
  EXPECT_EQ(f.capture->frames_captured, 1024u);
  EXPECT_EQ(f.capture->frames_dropped, 8000u - 1024u);
}

TEST_F(Capture, LostDeviceIsFinalUntilReopened) {
  const std::string mic = sox_wav("mic16k_lost.wav", "-r 16000 -c 1 -b 16");
  p::audio_virtual_set_microphone(mic.c_str(), true);
  CaptureFixture f;
  ASSERT_EQ(f.open(0, 16000, 4096), 0);
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  f.drain(30);
  p::audio_virtual_invalidate();
  EXPECT_EQ(audio_capture_read(f.capture.get()), 3);
  EXPECT_EQ(f.capture->device_lost, 1);
  EXPECT_EQ(uint32_t(f.capture->last_hresult), p::kHrAudioDeviceInvalidated);
  EXPECT_EQ(audio_capture_read(f.capture.get()), 2);
  EXPECT_EQ(audio_capture_start(f.capture.get()), 2);
}

// ALSA's own file device feeds a raw recording made by sox into the capture
// side, so the ALSA path is checked against samples it did not make. The
// device always has data; the stream must still not run ahead of real time.
TEST_F(Capture, AlsaMicrophoneDeliversEverySampleInOrderAtRealTime) {
  const std::string dir = ::testing::TempDir();
  const std::string raw = dir + "alsa_mic16k.raw";
  const std::string make = "sox -q -n -r 16000 -c 1 -e floating-point -b 32 -t raw " + raw + " synth 1 sine 300 sine 700";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::vector<float> expected(16000);
  {
    FILE* in = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(std::fread(expected.data(), 4, expected.size(), in), expected.size());
    std::fclose(in);
  }
  const std::string conf = dir + "alsa_capture.conf";
  {
    FILE* out = std::fopen(conf.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out,
                 "pcm.!default { type file slave.pcm \"velio_null\" file \"/dev/null\" infile \"%s\" format \"raw\" }\n"
                 "pcm.velio_null { type null }\n",
                 raw.c_str());
    std::fclose(out);
  }
  struct EnvGuard {
    ~EnvGuard() { unsetenv("ALSA_CONFIG_PATH"); }
  } guard;
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  p::audio_system_set_backend(p::AudioBackend::Alsa);
  {
    CaptureFixture loop;
    EXPECT_EQ(loop.open(2, 16000, 1 << 14), 4) << "no loopback of an ALSA device";
  }
  CaptureFixture f;
  ASSERT_EQ(f.open(0, 16000, 1 << 14), 0) << std::hex << f.capture->last_hresult;
  EXPECT_EQ(f.capture->rate, 16000u);
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  const int64_t t0 = p::clock_now_100ns();
  std::vector<float> got = f.drain(300, true, 3200);
  const double elapsed_s = double(p::clock_now_100ns() - t0) / 1e7;
  ASSERT_GE(got.size(), 3200u);
  EXPECT_LE(double(got.size()), (elapsed_s + 0.1) * 16000.0 + 160.0) << "ahead of real time";
  ASSERT_LE(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(f.capture->discontinuities, 0u);
  EXPECT_EQ(f.capture->frames_dropped, 0u);
  EXPECT_EQ(audio_capture_stop(f.capture.get()), 0);
}

TEST_F(Capture, OwnProcessLoopbackHearsTheSinkAndTimesOutWhenActivationStalls) {
  test::SinkFixture sink;
  ASSERT_EQ(sink.open(test::SinkFixture::stereo48k()), 0);
  sink.source = test::sine(4800, 2);
  CaptureFixture f;
  ASSERT_EQ(f.open(2, 48000, 1 << 14), 0);
  EXPECT_EQ(f.capture->converted, 1);
  ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
  sink.feed();
  ASSERT_EQ(wasapi_sink_start(sink.sink), 0);
  std::vector<float> heard;
  // Until the source and 10 ms after it came back, however slowly a busy
  // machine lets this loop run (at most 10 s).
  const int64_t end = p::clock_now_100ns() + 100000000;
  int64_t last = 0, longest_gap = 0;
  float chunk[4096];
  while (heard.size() < 4800u + 480u && p::clock_now_100ns() < end) {
    const int64_t now = p::clock_now_100ns();
    if (last != 0 && now - last > longest_gap) longest_gap = now - last;
    last = now;
    sink.feed();
    wasapi_sink_pump(sink.sink, false);
    audio_capture_read(f.capture.get());
    const uint32_t n = audio_capture_take(f.capture.get(), chunk, 4096);
    heard.insert(heard.end(), chunk, chunk + n);
    p::thread_sleep_ms(1);
  }
  ASSERT_GE(heard.size(), 4800u);
  // The sink played the source (written before the start, so no silence
  // first); what comes back is its mono mean. A pump held off past the 6 ms
  // device buffer puts underrun silence inside it, rightly.
  if (longest_gap <= 50000) {
    for (size_t i = 0; i < 4800; ++i)
      ASSERT_EQ(heard[i], (sink.source[2 * i] + sink.source[2 * i + 1]) / 2.0f) << i;
    for (size_t i = 4800; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
  }

  p::audio_virtual_stall_activation(true);
  CaptureFixture stalled;
  const int64_t t0 = p::clock_now_100ns();
  EXPECT_EQ(stalled.open(2, 16000, 4096), 4);
  EXPECT_EQ(uint32_t(stalled.capture->last_hresult), 0x800705B4u);
  EXPECT_GE(p::clock_now_100ns() - t0, 49000000);
}

// Both loopbacks asked for 16 kHz while the output plays 48 kHz stereo: the
// endpoint will not convert the rate, so the capture resamples, and what
// comes back is the mono mean of the two tones (440 and 880 Hz, 0.5 each)
// at 16 kHz after the resampler's fixed delay.
TEST_F(Capture, LoopbackAtAnotherRateIsResampled) {
  const std::vector<float> played = test::sine(4800, 2);
  auto mean = [](double t) {
    if (t < 0.0 || t >= 0.1) return 0.0;
    return 0.25 * std::sin(2.0 * 3.14159265358979 * 440.0 * t) + 0.25 * std::sin(2.0 * 3.14159265358979 * 880.0 * t);
  };
  for (uint8_t source : {uint8_t(1), uint8_t(2)}) {
    // The loopback takes the output's format from what was played last.
    p::audio_loopback_feed(played.data(), 1, 2, 48000);
    CaptureFixture f;
    ASSERT_EQ(f.open(source, 16000, 1 << 12), 0);
    EXPECT_EQ(f.capture->rate, 16000u);
    EXPECT_EQ(f.capture->resampling, 1);
    EXPECT_EQ(f.capture->mix_rate, 48000u);
    ASSERT_EQ(audio_capture_start(f.capture.get()), 0);
    p::audio_loopback_feed(played.data(), 4800, 2, 48000);
    const std::vector<float> heard = f.drain(50, true, 1500);
    ASSERT_GE(heard.size(), 1500u);
    EXPECT_EQ(f.capture->frames_dropped, 0u);
    // The delay (in 48 kHz frames) that fits best, then every sample well
    // inside the tones.
    double best_error = 1e9;
    uint32_t best_lag = 0;
    for (uint32_t lag = 0; lag <= 192; ++lag) {
      double worst = 0.0;
      for (uint32_t i = lag / 3 + 64; i < lag / 3 + 1400 && i < heard.size(); ++i)
        worst = std::max(worst, std::fabs(heard[i] - mean((3.0 * i - lag) / 48000.0)));
      if (worst < best_error) {
        best_error = worst;
        best_lag = lag;
      }
    }
    EXPECT_LT(best_error, 1e-3) << "source " << int(source) << " lag " << best_lag;
  }
  // Four channels have no matrix to mono: delivered at their own rate.
  p::audio_loopback_feed(played.data(), 1, 4, 48000);
  CaptureFixture quad;
  ASSERT_EQ(quad.open(1, 16000, 1 << 12), 0);
  EXPECT_EQ(quad.capture->rate, 48000u);
  EXPECT_EQ(quad.capture->resampling, 0);
}

}  // namespace
}  // namespace media::audio
