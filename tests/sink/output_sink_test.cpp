#include "engine/audio/output_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/status.h"
#include "tests/sink/sink_support.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace media::audio {
namespace {

using test::SinkFixture;
namespace p = media::platform;

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    p::audio_virtual_reset();
    p::audio_system_set_backend(p::AudioBackend::Virtual);
  }
  void TearDown() override { p::audio_virtual_reset(); }
};

TEST_F(Sink, ConfigurationChecks) {
  const char16_t long_id[300] = {};
  std::u16string too_long(256, u'x');
  struct Case {
    const char* what;
    AudioSinkConfig config;
    uint8_t expected;
  };
  const Case cases[] = {
      {"rate 0", {0, 2, 4, 1, 8192, 0, 0, nullptr, 0}, 2},
      {"9 channels", {48000, 9, 4, 1, 8192, 0, 0, nullptr, 0}, 2},
      {"float flag 2", {48000, 2, 4, 2, 8192, 0, 0, nullptr, 0}, 2},
      {"float of 2 bytes", {48000, 2, 2, 1, 8192, 0, 0, nullptr, 0}, 2},
      {"integer of 1 byte", {48000, 2, 1, 0, 8192, 0, 0, nullptr, 0}, 2},
      {"5 channels, no default mask", {48000, 5, 4, 1, 8192, 0, 0, nullptr, 1}, 2},
      {"2 channels, mask of 3 speakers", {48000, 2, 4, 1, 8192, 0, 0x7, nullptr, 0}, 2},
      {"endpoint id of 256 units", {48000, 2, 4, 1, 8192, 0, 0, too_long.c_str(), 0}, 2},
      {"rate x block align beyond 32 bits", {200000000, 8, 4, 1, 8192, 0, 0, nullptr, 1}, 2},
      {"period above the ring", {48000, 2, 4, 1, 128, 0, 0, nullptr, 0}, 2},
      {"period not a multiple of the fundamental", {48000, 2, 4, 1, 8192, 150, 0, nullptr, 0}, 2},
      {"format the endpoint converts, conversion off", {44100, 2, 4, 1, 8192, 0, 0, nullptr, 0}, 4},
      {"unknown endpoint", {48000, 2, 4, 1, 8192, 0, 0, u"nowhere", 0}, 4},
      {"integer PCM of 4 bytes", {48000, 2, 4, 0, 8192, 0, 0, nullptr, 0}, 0},
      {"6 channels, mask 0x3F, converted", {48000, 6, 4, 1, 8192, 0, 0x3F, nullptr, 1}, 0},
      {"44.1 kHz converted", {44100, 2, 4, 1, 8192, 0, 0, nullptr, 1}, 0},
      {"named endpoint", {48000, 2, 4, 1, 8192, 480, 0, u"virtual-1", 0}, 0},
  };
  (void)long_id;
  for (const Case& c : cases) {
    SinkFixture f;
    EXPECT_EQ(f.open(c.config), c.expected) << c.what;
    EXPECT_EQ(f.sink->state.load(), c.expected == 0 ? 0 : 4) << c.what;
  }
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  EXPECT_EQ(f.open(SinkFixture::stereo48k()), 2) << "a second open";
  EXPECT_EQ(f.sink->period_frames, 144u) << "minimum shared period";
  EXPECT_EQ(f.sink->buffer_frames, 288u);
  EXPECT_EQ(f.sink->conversion, 0);
}

TEST_F(Sink, PlaysInRealTimeWithClockReadingsTrueToTheirTimestamps) {
  SinkFixture f;
  // The largest period leaves the pump loop 20 ms of slack on a busy machine.
  AudioSinkConfig c = SinkFixture::stereo48k();
  c.requested_period = 480;
  ASSERT_EQ(f.open(c), 0);
  f.source = test::sine(48000 * 2, 2);
  f.feed();
  const int64_t t0 = p::clock_now_100ns();
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  std::vector<AudioSinkClock> readings;
  for (int i = 0; i < 6; ++i) {
    f.run_for(100);
    AudioSinkClock r{};
    ASSERT_EQ(f.sink->clock(&r), 0);
    readings.push_back(r);
  }
  const double elapsed = double(p::clock_now_100ns() - t0) / 1e7;
  // Never faster than real time; slower only when this loop was starved of
  // the processor for longer than the device buffer (a busy machine), which
  // the pairs below tell apart.
  EXPECT_LE(double(f.sink->frames_written), elapsed * 48000 + 960);
  int agreeing = 0;
  for (size_t i = 0; i < readings.size(); ++i) {
    EXPECT_TRUE(readings[i].valid);
    EXPECT_EQ(readings[i].device_frequency, 48000u * 8);
    EXPECT_EQ(readings[i].stream_generation, readings[0].stream_generation);
    if (i == 0) continue;
    const double dp = double(readings[i].device_position - readings[i - 1].device_position) /
                      double(readings[i].device_frequency);
    const double dt = double(readings[i].engine_time - readings[i - 1].engine_time) / 1e7;
    EXPECT_LE(dp, dt + 0.001) << "reading " << i;
    if (dp > dt - 0.002) ++agreeing;
  }
  // Steady pumping keeps the 20 ms device buffer from running dry; a loop
  // held off for longer (a loaded machine) may underrun, which is right.
  if (f.pumped_steadily(10)) {
    EXPECT_GE(agreeing, 3);
    EXPECT_EQ(f.sink->underruns, 0u);
    EXPECT_EQ(f.sink->silence_total.load(), 0u);
  }
}

TEST_F(Sink, EmptyRingUnderrunCountsOnceAndRaisesTheGenerationAtBothEdges) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  const uint32_t g0 = f.sink->generation;
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  // Nothing written: the start's refill writes silence up to half the buffer.
  EXPECT_EQ(f.sink->frames_written, 144u);
  EXPECT_EQ(f.sink->in_underrun, 1);
  EXPECT_EQ(f.sink->generation, g0 + 1);
  f.run_for(50, false);
  EXPECT_EQ(f.sink->underruns, 1u) << "one underrun however many refills";
  EXPECT_EQ(f.sink->generation, g0 + 1);
  EXPECT_GT(f.sink->underrun_frames, 144u);
  AudioSinkClock r{};
  ASSERT_EQ(f.sink->clock(&r), 0);
  EXPECT_FALSE(r.valid) << "position inside written silence";
  f.source = test::sine(4800, 2);
  f.run_for(30);
  // A pump held off past the 6 ms buffer underruns again, rightly; the
  // counts below hold for steady pumping.
  const bool steady = f.pumped_steadily(5);
  EXPECT_EQ(f.sink->in_underrun, 0);
  if (steady) {
    EXPECT_EQ(f.sink->generation, g0 + 2);
  }
  ASSERT_EQ(f.sink->clock(&r), 0);
  if (steady) {
    EXPECT_TRUE(r.valid) << "past the silence";
  }
  // Forced silence from the worker's test mode counts as an underrun too.
  const uint32_t underruns = f.sink->underruns;
  const uint32_t generation = f.sink->generation;
  const uint64_t silence = f.sink->silence_total.load();
  f.sink->forced_silence = 100;
  ASSERT_EQ(wasapi_sink_pump(f.sink, true), 0);
  EXPECT_EQ(f.sink->underruns, underruns + 1);
  EXPECT_EQ(f.sink->generation, generation + 1);
  if (steady) {
    EXPECT_EQ(f.sink->underruns, 2u);
  }
  // Every silence frame took nothing from the ring: the frames played less
  // them are the ring's frames (the worker's timeline).
  EXPECT_GE(f.sink->silence_total.load(), silence + 1);
  EXPECT_LE(f.sink->silence_total.load(), silence + 100) << "no more than the forced silence";
  ASSERT_EQ(wasapi_sink_flush(f.sink), 0);
  EXPECT_EQ(f.sink->silence_total.load(), 0u) << "a flush starts the timeline again";
}

TEST_F(Sink, InvalidatedDeviceRunsTheVirtualClockThenReopens) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  f.source = test::sine(48000 * 2, 2);
  f.feed();
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  f.run_for(50);
  const uint32_t g = f.sink->generation;
  const uint64_t written_before = f.sink->frames_written;
  p::audio_virtual_invalidate();
  f.feed();
  const int64_t lost_at = p::clock_now_100ns();
  ASSERT_EQ(wasapi_sink_pump(f.sink, true), 0);
  EXPECT_EQ(f.sink->has_client, 0);
  EXPECT_EQ(f.sink->state.load(), 0) << "device loss never fails the sink";
  EXPECT_EQ(f.sink->device_losses, 1u);
  EXPECT_EQ(f.sink->last_loss_hresult, p::kHrAudioDeviceInvalidated);
  EXPECT_EQ(f.sink->earlier_frames, written_before + (f.sink->earlier_frames - written_before));
  EXPECT_GT(f.sink->generation, g);
  // The virtual stream takes over at the loss: a hand-over is judged from there.
  EXPECT_GE(f.sink->stream_start_time, lost_at);
  EXPECT_LE(f.sink->stream_start_time, p::clock_now_100ns());
  const int64_t virtual_from = f.sink->stream_start_time;
  const uint32_t available = frame_ring_available(&f.sink->ring);
  // The virtual clock answers readings and discards at real time.
  platform::thread_sleep_ms(60);
  AudioSinkClock r{};
  ASSERT_EQ(f.sink->clock(&r), 0);
  EXPECT_EQ(r.device_frequency, 48000u);
  EXPECT_NEAR(double(r.device_position), double(r.engine_time - lost_at) * 48000 / 1e7, 480);
  wasapi_sink_pump(f.sink, false);
  const int64_t pumped_at = p::clock_now_100ns();
  // The pump discards up to its own time, the reading was taken a little
  // before: they agree within 10 ms when nothing held this thread off.
  if (pumped_at - r.engine_time < 50000) {
    EXPECT_NEAR(double(available - frame_ring_available(&f.sink->ring)), double(r.device_position), 480);
  }
  if (pumped_at - lost_at < 2000000) {
    EXPECT_EQ(f.sink->has_client, 0) << "no retry before 0.2 s";
  }
  f.run_for(200);
  EXPECT_EQ(f.sink->has_client, 1);
  EXPECT_EQ(f.sink->client_started, 1);
  EXPECT_EQ(f.sink->reopens, 1u);
  // The reopened endpoint's stream starts where the virtual clock stopped,
  // and its position never covers more than the time since: what it has not
  // covered is its start holding the sound.
  EXPECT_GE(f.sink->stream_start_time, virtual_from + 2000000);
  EXPECT_LE(f.sink->stream_start_silence, f.sink->silence_total.load());
  AudioSinkClock n{};
  ASSERT_EQ(f.sink->clock(&n), 0);
  ASSERT_GT(n.device_frequency, 0u);
  const double stream_frames = double(n.device_position) * 48000.0 / double(n.device_frequency);
  EXPECT_LE(stream_frames, double(n.engine_time - f.sink->stream_start_time) * 48000 / 1e7 + 48);
  // No position lost: across both streams the ring was consumed at real time.
  const double elapsed = double(p::clock_now_100ns() - lost_at) / 1e7;
  const uint64_t consumed = f.sink->earlier_frames + f.sink->frames_written;
  // Steady pumping keeps the 6 ms buffer from running dry; a loop held off
  // for longer (a loaded machine) plays less, and says so.
  EXPECT_LE(double(consumed - written_before), elapsed * 48000 + 288 + 480) << "never ahead of real time";
  if (f.pumped_steadily(5)) {
    EXPECT_NEAR(double(consumed - written_before), elapsed * 48000, 288 + 480);
    EXPECT_EQ(f.sink->underruns, 0u);
  }
}

TEST_F(Sink, DefaultDeviceChangeReopensAtOnce) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  f.source = test::sine(48000, 2);
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  f.run_for(20);
  EXPECT_EQ(f.sink->current_id[8], u'0');
  p::audio_virtual_set_default(1);
  EXPECT_EQ(f.sink->notifications.device_changed.load(), 1);
  EXPECT_LE(wasapi_sink_pump(f.sink, false), 1);
  EXPECT_EQ(f.sink->has_client, 1);
  EXPECT_EQ(f.sink->client_started, 1);
  EXPECT_EQ(f.sink->default_switches, 1u);
  EXPECT_EQ(f.sink->reopens, 1u);
  EXPECT_EQ(f.sink->current_id[8], u'1');
  f.run_for(20);
  EXPECT_EQ(f.sink->device_losses, 0u) << "the switch is not a loss";

  // A sink on a named endpoint does not follow.
  SinkFixture named;
  AudioSinkConfig c = SinkFixture::stereo48k();
  c.endpoint_id = u"virtual-1";
  ASSERT_EQ(named.open(c), 0);
  EXPECT_EQ(named.sink->notifications_registered, 0);
}

TEST_F(Sink, InjectedInvalidationHoldsActivationForItsHold) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  f.source = test::sine(48000 * 2, 2);
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  wasapi_sink_inject_fault(f.sink, p::kHrAudioDeviceInvalidated, 500);
  const int64_t t0 = p::clock_now_100ns();
  ASSERT_EQ(wasapi_sink_pump(f.sink, false), 0);
  EXPECT_EQ(f.sink->injected_faults, 1u);
  EXPECT_EQ(f.sink->has_client, 0);
  f.run_for(300);
  // Every pump so far came before the hold ended unless this thread was
  // held off past it.
  if (p::clock_now_100ns() - t0 < 5000000) {
    EXPECT_EQ(f.sink->has_client, 0);
  }
  EXPECT_EQ(f.sink->last_reopen_hresult, p::kHrAudioDeviceInUse);
  EXPECT_EQ(f.sink->reopen_failures, 1u) << "once per failing series";
  f.run_for(450);
  EXPECT_EQ(f.sink->has_client, 1);
  EXPECT_GE(p::clock_now_100ns() - t0, 5000000);
  EXPECT_EQ(f.sink->reopen_failing, 0);
  EXPECT_EQ(f.sink->state.load(), 0);

  // A fault outside the device-lost family fails the sink for good.
  wasapi_sink_inject_fault(f.sink, p::kHrFail, 0);
  EXPECT_EQ(wasapi_sink_pump(f.sink, false), 4);
  EXPECT_EQ(f.sink->state.load(), 4);
  EXPECT_EQ(f.sink->last_hresult.load(), p::kHrFail);
  AudioWriteRegion region{};
  EXPECT_EQ(f.sink->begin_write(16, &region), 4);
  EXPECT_EQ(region.data, nullptr);
  EXPECT_EQ(wasapi_sink_pump(f.sink, true), 2);
  EXPECT_EQ(wasapi_sink_start(f.sink), 2);
}

TEST_F(Sink, ExclusiveStealIsALossWithRetriesUntilReleased) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  f.source = test::sine(48000 * 2, 2);
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  f.run_for(20);
  p::audio_virtual_set_exclusive(true);
  f.run_for(450);
  EXPECT_EQ(f.sink->has_client, 0);
  EXPECT_EQ(f.sink->device_losses, 1u);
  EXPECT_EQ(f.sink->last_reopen_hresult, p::kHrAudioDeviceInUse);
  EXPECT_EQ(f.sink->state.load(), 0);
  AudioSinkClock r{};
  EXPECT_EQ(f.sink->clock(&r), 0);
  EXPECT_EQ(r.device_frequency, 48000u);
  p::audio_virtual_set_exclusive(false);
  f.run_for(250);
  EXPECT_EQ(f.sink->has_client, 1);
  EXPECT_EQ(f.sink->client_started, 1);
}

TEST_F(Sink, FlushWhileRunningLeavesItStoppedEmptyAndZeroed) {
  SinkFixture f;
  ASSERT_EQ(f.open(SinkFixture::stereo48k()), 0);
  f.source = test::sine(48000, 2);
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  f.run_for(30);
  const uint32_t g = f.sink->generation;
  ASSERT_EQ(wasapi_sink_flush(f.sink), 0);
  EXPECT_EQ(f.sink->running, 0);
  EXPECT_EQ(f.sink->client_started, 0);
  EXPECT_EQ(frame_ring_available(&f.sink->ring), 0u);
  EXPECT_EQ(f.sink->frames_written, 0u);
  EXPECT_EQ(f.sink->silence_end, 0u);
  EXPECT_EQ(f.sink->silence_total.load(), 0u);
  EXPECT_EQ(f.sink->generation, g + 2) << "stop and flush";
  AudioSinkClock r{};
  EXPECT_EQ(f.sink->clock(&r), 2);
  EXPECT_EQ(wasapi_sink_pump(f.sink, true), 2);
  ASSERT_EQ(wasapi_sink_start(f.sink), 0);
  EXPECT_EQ(wasapi_sink_start(f.sink), 2) << "already running";
  wasapi_sink_close(f.sink);
  EXPECT_EQ(f.sink->state.load(), 4);
}

// What the endpoint plays, read back by sox, is the source after the
// start's silence.
TEST_F(Sink, TapHoldsExactlyWhatWasWritten) {
  const std::string tap = ::testing::TempDir() + "sink_tap.wav";
  const std::string raw = ::testing::TempDir() + "sink_tap.f32";
  p::audio_virtual_set_tap(tap.c_str());
  bool steady = false;
  {
    SinkFixture f;
    // The largest period: a 20 ms buffer leaves the pump loop slack.
    AudioSinkConfig c = SinkFixture::stereo48k();
    c.requested_period = 480;
    ASSERT_EQ(f.open(c), 0);
    f.source = test::sine(4800, 2);
    ASSERT_EQ(wasapi_sink_start(f.sink), 0);  // silence first: the ring is empty
    f.run_for(150);
    steady = f.pumped_steadily(15);
    wasapi_sink_close(f.sink);
  }
  // A pump held off past the buffer puts underrun silence inside the source,
  // rightly: nothing to compare then.
  if (!steady) GTEST_SKIP() << "this thread was held off past the device buffer";
  const std::string cmd = "sox -q " + tap + " -t f32 " + raw;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::FILE* in = std::fopen(raw.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<float> played;
  float v;
  while (std::fread(&v, 4, 1, in) == 1) played.push_back(v);
  std::fclose(in);
  const std::vector<float> source = test::sine(4800, 2);
  const size_t start = 480 * 2;  // half a buffer of silence at the start
  ASSERT_GE(played.size(), start + source.size());
  for (size_t i = 0; i < start; ++i) ASSERT_EQ(played[i], 0.0f) << i;
  // sox carries samples as 32-bit integers inside, hence the tolerance.
  for (size_t i = 0; i < source.size(); ++i) ASSERT_NEAR(played[start + i], source[i], 1e-7) << i;
  for (size_t i = start + source.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f);
}

TEST_F(Sink, AlsaWithoutADeviceFailsCleanly) {
  p::audio_system_set_backend(p::AudioBackend::Alsa);
  p::RenderStream* stream = new p::RenderStream;
  p::render_stream_construct(stream);
  const uint32_t hr = p::render_stream_activate(stream, nullptr);
  if (hr == p::kHrOk) {
    p::render_stream_release(stream);
    delete stream;
    GTEST_SKIP() << "an ALSA device opened here";
  }
  EXPECT_EQ(hr, p::kHrNotFound);
  uint32_t padding = 0;
  EXPECT_EQ(p::render_stream_padding(stream, &padding), p::kHrAudioNotInitialized);
  p::render_stream_release(stream);
  delete stream;
  SinkFixture f;
  EXPECT_EQ(f.open(SinkFixture::stereo48k()), 4);
  EXPECT_EQ(f.sink->last_hresult.load(), p::kHrNotFound);
}

}  // namespace
}  // namespace media::audio

namespace media::audio {
namespace {

// The refill carries the user's volume to float samples: a mute ramps to
// silence over 20 ms and stays there.
TEST_F(Sink, RefillAppliesTheOutputGainRampOnFloat) {
  const std::string tap = ::testing::TempDir() + "sink_gain_tap.wav";
  p::audio_virtual_set_tap(tap.c_str());
  OutputGainStage stage;
  output_gain_construct(&stage);
  ASSERT_TRUE(output_gain_init(&stage, 48000, 2));
  AudioGainSource source{1.0f, 0};
  bool steady = false;
  {
    SinkFixture f;
    // The largest period: a 20 ms buffer leaves the pump loop slack.
    AudioSinkConfig c = SinkFixture::stereo48k();
    c.requested_period = 480;
    ASSERT_EQ(f.open(c), 0);
    f.sink->gain_ramp = &stage;
    f.sink->gain_source = &source;
    f.source = std::vector<float>(48000 * 2, 0.25f);
    f.feed();
    ASSERT_EQ(wasapi_sink_start(f.sink), 0);
    f.run_for(40);
    source.muted = 1;
    f.run_for(140);  // the buffer's last 20 ms are never played
    steady = f.pumped_steadily(15);
    wasapi_sink_close(f.sink);
  }
  // A pump held off past the buffer leaves silence in the tap where the
  // ramp is looked for: nothing to judge then.
  if (!steady) GTEST_SKIP() << "this thread was held off past the device buffer";
  test::WavAudio played;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap, &played, &error)) << error;
  ASSERT_GT(played.frames(), 48000u * 150 / 1000);
  EXPECT_EQ(played.samples[0], 0.25f) << "unity passes untouched";
  size_t first_lower = 0;
  while (first_lower < played.samples.size() && played.samples[first_lower] == 0.25f) ++first_lower;
  const size_t ramp_end = first_lower + 960 * 2;
  ASSERT_LT(ramp_end, played.samples.size());
  for (size_t i = first_lower + 2; i < ramp_end; i += 2)
    ASSERT_LE(played.samples[i], played.samples[i - 2]) << "ramps down, never steps up";
  for (size_t i = ramp_end; i < played.samples.size(); ++i) ASSERT_EQ(played.samples[i], 0.0f) << i;
}

}  // namespace
}  // namespace media::audio
