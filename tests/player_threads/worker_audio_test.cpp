// The media worker's sound path on its thread, heard through the virtual
// endpoint's WAV tap: what it plays from media time 0 is the engine's own
// decode (checked against ffmpeg by the audio suites) sample for sample; a
// seek inside an AAC packet drops exactly the frames before the target; a
// speed of 1.5 plays 1/1.5 as long at the same pitch; a track switch fades
// out within 50 ms; the sink's device losses and moves are ridden out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/speaker_layout.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/status.h"
#include "engine/player/player_session.h"
#include "tests/core/test_support.h"
#include "tests/player/player_test_session.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;
using namespace velio_test;

namespace {

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player/" + name; }

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/velio_worker_audio_" + std::to_string(::getpid()) + "_" +
         name;
}

using Session = test::BareSession;

// The engine's decode of FILE (priming dropped as ffmpeg drops it).
bool reference_decode(const std::string& file, test::WavAudio* out) {
  return test::reference_decode(VELIO_AUDIO, file, out);
}

// Plays until end of media and then until the device has played `extra`
// frames past what was decoded (so the tap holds all of it), consuming
// pictures as the presentation step would. `during` runs once a loop.
template <typename F>
void play_out(PlayerSession* s, uint64_t frames_wanted, F during) {
  s->run.exchange(1);
  ASSERT_TRUE(test::wait_until([&] {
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
  ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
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

double largest_difference(const test::WavAudio& tap, uint64_t tap_from, const test::WavAudio& expected,
                          uint64_t from, uint64_t count) {
  double largest = 0.0;
  const uint32_t c = expected.channels;
  for (uint64_t i = 0; i < count * c; ++i) {
    largest = std::max(largest, double(std::fabs(tap.samples[tap_from * c + i] - expected.samples[from * c + i])));
  }
  return largest;
}

struct TapCase {
  const char* file;
};

class WorkerTap : public testing::TestWithParam<TapCase> {};

TEST_P(WorkerTap, FromMediaTimeZeroEqualsTheEngineDecode) {
  const std::string path = fixture(GetParam().file);
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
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

// The tap after a seek made before playing: the sound starts exactly at the
// target's frame, after the 2.5 ms fade-in.
TEST(WorkerSound, ASeekInsideAnAacPacketDropsExactlyTheFramesBeforeTheTarget) {
  const std::string path = fixture("aac48.m4a");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  // Frame 49,632 (1.034 s, a whole number of 100 ns units) lies 480 frames
  // into the packet that starts at frame 49,152.
  const uint64_t frame = 49632;
  const int64_t target = int64_t(frame * 10000000 / 48000);
  ASSERT_EQ(uint64_t(target) * 48000 % 10000000, 0u);
  const std::string tap_path = temp_path("seek.wav");
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_TRUE(harness_send_seek(s, target, 0));
    play_out(s, reference.frames() - frame + 4096, [] {});
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  if (std::getenv("VELIO_KEEP_TAP") == nullptr) std::remove(tap_path.c_str());
  const uint64_t fade = 48000 / 400;
  // The comparison leaves out the last two packets, where the restarted
  // decoder's end of stream differs from the continuous one's by up to 2e-3.
  const uint64_t rest = reference.frames() - frame - fade - 2048;
  ASSERT_GE(tap.frames(), rest + fade);
  // The decoder restarts two packets early, so the sound matches the
  // continuous decode to rounding; one frame off in either direction it is
  // a 440 Hz sine's step away.
  EXPECT_LT(largest_difference(tap, fade, reference, frame + fade, rest), 1e-4);
  EXPECT_GT(largest_difference(tap, fade, reference, frame + fade - 1, rest), 1e-2);
  EXPECT_GT(largest_difference(tap, fade, reference, frame + fade + 1, rest - 1), 1e-2);
  // The fade-in rises from silence over those frames.
  EXPECT_LT(std::fabs(tap.samples[0]), 1e-6f);
  for (uint64_t i = 1; i < fade; ++i) {
    const float expected = reference.samples[(frame + i) * 2];
    EXPECT_LE(std::fabs(tap.samples[i * 2]), std::fabs(expected) + 1e-6f) << "frame " << i;
  }
}

// Frames above a level, from the first to the last.
uint64_t sounding_frames(const test::WavAudio& w, float level) {
  uint64_t first = UINT64_MAX;
  uint64_t last = 0;
  for (uint64_t i = 0; i < w.frames(); ++i) {
    if (std::fabs(w.samples[i * w.channels]) > level) {
      if (first == UINT64_MAX) first = i;
      last = i;
    }
  }
  return first == UINT64_MAX ? 0 : last - first + 1;
}

// The strongest frequency of the left channel, by numpy's FFT.
double numpy_peak_hz(const std::string& wav) {
  const std::string command =
      "/usr/bin/python3 -c \"import sys,wave,numpy as n\n"
      "d=open(sys.argv[1],'rb').read(); i=d.find(b'data'); x=n.frombuffer(d[i+8:],dtype='<f4').reshape(-1,2)[:,0]\n"
      "x=x[:len(x)//2*2]; s=n.abs(n.fft.rfft(x*n.hanning(len(x)))); print(n.argmax(s)*48000.0/len(x))\" '" +
      wav + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return 0.0;
  double hz = 0.0;
  if (std::fscanf(p, "%lf", &hz) != 1) hz = 0.0;
  pclose(p);
  return hz;
}

TEST(WorkerSound, ASpeedOfOnePointFivePlaysTwoThirdsAsLongAtTheSamePitch) {
  const std::string path = fixture("aac48.m4a");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  const std::string tap_path = temp_path("speed.wav");
  uint64_t decoded = 0;
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_TRUE(harness_send(s, kWorkerSpeed, 1500, 0));
    play_out(s, 96000 * 2 / 3 + 4096, [] {});
    decoded = s->audio.frames_decoded.load();
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  const double seconds = double(sounding_frames(tap, 0.01f)) / 48000.0;
  // 2 s of sound (one stretcher window of slack at either end).
  EXPECT_NEAR(seconds, 2.0 / 1.5, 0.05) << decoded << " frames decoded";
  EXPECT_NEAR(numpy_peak_hz(tap_path), 440.0, 2.0);
  std::remove(tap_path.c_str());
}

TEST(WorkerSound, PacketsThatDoNotFollowEachOtherStopWithStage29) {
  const std::string path = fixture("aac_jump.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  Session session;
  PlayerSession* s = session.s;
  ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
  s->run.exchange(1);
  ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
  EXPECT_EQ(s->stage.load(), uint32_t(core::kPlayerStageTimestamps));
  // Forty packets played before the jump.
  EXPECT_EQ(s->audio.packets.load(), 40u);
}

// Packet times a third of a millisecond off their frames (a remux of
// millisecond times) are jitter: the sound plays on its own frames to the
// end, the same as ffmpeg's decode of the file.
TEST(WorkerSound, PacketTimesThatJitterUnderAMillisecondPlayOn) {
  const std::string path = fixture("aac_jitter.m4a");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  const std::string tap_path = temp_path("jitter.wav");
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    play_out(s, reference.frames() + 4096, [] {});  // and no stage, 29 included
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_GE(tap.frames(), reference.frames() - 2048);
  EXPECT_LT(largest_difference(tap, 0, reference, 0, reference.frames() - 2048), 1e-3);
}

// 5.1 sound on the stereo virtual endpoint is folded by the effects chain
// with the layout's fold weights.
TEST(WorkerSound, FiveOneOnAStereoEndpointIsFoldedToTwoChannels) {
  const std::string path = fixture("aac51.m4a");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  ASSERT_EQ(reference.channels, 6u);
  const std::string tap_path = temp_path("fold.wav");
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    EXPECT_EQ(s->audio.folding.load(), 1);
    EXPECT_EQ(s->audio.output_channels.load(), 2u);
    AudioSettingsValues v;
    ASSERT_TRUE(audio_settings_read(&s->audio.settings, &v));
    EXPECT_EQ(v.downmix_switch, 1u);
    play_out(s, reference.frames() + 4096, [] {});
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_EQ(tap.channels, 2u);
  ASSERT_GE(tap.frames(), reference.frames());
  EXPECT_LT(test::fold_difference(reference, tap, 4800), 1e-3);
}

// The window's sound keys reach the chain: with dialogue clarity and
// binaural set on the session before the open, the stage works on the sound
// (the tap is no longer the plain decode) and its peak meter reads it.
TEST(WorkerSound, TheKeyHooksClarityAndBinauralReachTheChain) {
  const std::string path = fixture("aac48.m4a");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  ASSERT_EQ(reference.channels, 2u);
  const std::string tap_path = temp_path("keys.wav");
  float peak = 0.0f;
  {
    Session session;
    PlayerSession* s = session.s;
    s->audio.key_clarity.store(3);
    s->audio.key_binaural.store(1);
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    play_out(s, reference.frames() + 4096, [] {});
    peak = s->audio.meters[2].load();
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_GE(tap.frames(), reference.frames());
  EXPECT_GT(peak, 0.0f);
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(largest_difference(tap, 0, reference, 0, reference.frames()), 1e-3);
}

uint32_t zero_crossings(const test::WavAudio& w, uint64_t from, uint64_t count) {
  uint32_t n = 0;
  for (uint64_t i = from + 1; i < from + count; ++i) {
    if ((w.samples[(i - 1) * w.channels] < 0.0f) != (w.samples[i * w.channels] < 0.0f)) ++n;
  }
  return n;
}

// The second track (880 Hz) replaces the first (440 Hz) after 5 ms blocks
// of the old sound faded to silence, which end within 50 ms.
TEST(WorkerSound, ATrackSwitchFadesTheOldTrackOutWithinFiftyMilliseconds) {
  const std::string path = fixture("two_tracks.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  const std::string tap_path = temp_path("switch.wav");
  uint32_t second_id = 0;
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_EQ(s->audio.candidates.count, 2u);
    second_id = s->audio.candidates.track[1].track_id;
    bool sent = false;
    play_out(s, 3 * 48000, [&] {
      if (!sent && s->audio.frames_played.load() > 48000) {
        // The track that plays already changes nothing; the other one switches.
        ASSERT_TRUE(harness_send(s, kWorkerAudioTrack, 0, engine_clock_now(s)));
        ASSERT_TRUE(harness_send(s, kWorkerAudioTrack, 1, engine_clock_now(s)));
        sent = true;
      }
    });
    ASSERT_EQ(s->audio.switch_count, 1u);
    EXPECT_EQ(s->audio.switches[0].new_id, second_id);
    EXPECT_GT(s->audio.switches[0].media_time, 10000000);
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  // 5 ms blocks: 440 Hz crosses zero about 4 times in one, 880 Hz about 9.
  constexpr uint64_t kBlock = 240;
  int64_t last_old = -1;
  int64_t first_new = -1;
  for (uint64_t b = 0; (b + 1) * kBlock <= tap.frames(); ++b) {
    double energy = 0.0;
    for (uint64_t i = b * kBlock; i < (b + 1) * kBlock; ++i) energy += double(tap.samples[i * tap.channels]) * tap.samples[i * tap.channels];
    const double rms = std::sqrt(energy / kBlock);
    const uint32_t crossings = zero_crossings(tap, b * kBlock, kBlock);
    if (rms > 0.08 && crossings <= 5 && first_new < 0) last_old = int64_t(b);
    if (rms > 0.08 && crossings >= 8 && first_new < 0) first_new = int64_t(b);
  }
  ASSERT_GT(last_old, 0);
  ASSERT_GT(first_new, last_old);
  // The faded blocks (and the new track's 2.5 ms fade-in) lie between.
  EXPECT_LE(first_new - last_old - 1, 11) << "blocks between the old and the new sound";
}

// Media without sound plays silence from the start gate on, and the clock
// runs from it.
TEST(WorkerSound, VideoWithoutSoundPlaysSilenceOnARunningClock) {
  const std::string path = fixture("hevc_open_gop.mp4");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  const std::string tap_path = temp_path("silent.wav");
  // The tap holds what the worker wrote, which on the 6 ms buffer of the
  // smallest period is as much as a busy machine let it write (4,032 frames
  // in 0.3 s seen); the 200 ms buffer of a 100 ms period is written whole.
  platform::audio_virtual_set_periods(4800, 48, 4800, 4800);
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    EXPECT_EQ(s->audio.output_rate.load(), 48000u);
    s->run.exchange(1);
    ASSERT_TRUE(test::wait_until([&] {
      ConsumedPicture p;
      while (harness_consume(s, &p, false)) {
      }
      return s->stage.load() != 0 || s->audio.anchors.load() != 0;
    }));
    EXPECT_EQ(s->stage.load(), 0u);
    audio::AudioClockReading first{};
    ASSERT_TRUE(test::wait_until([&] {
      return audio::audio_clock_media_time_at(&s->audio_clock, engine_clock_now(s), &first) == audio::kAudioClockOk;
    }));
    // At least 0.2 s of the device's silence for the tap; the clock moves
    // as the device plays, which a busy machine may hold up, so then the
    // wait is for it to pass 0.1 s on, not for a fixed stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    audio::AudioClockReading later{};
    ASSERT_TRUE(test::wait_until([&] {
      ConsumedPicture p;
      while (harness_consume(s, &p, false)) {
      }
      return audio::audio_clock_media_time_at(&s->audio_clock, engine_clock_now(s), &later) == audio::kAudioClockOk &&
             later.media_time > first.media_time + 1000000;
    }));
    EXPECT_GT(later.media_time, first.media_time + 1000000) << "the clock does not run";
    s->stop.exchange(1);
    ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
    player_session_close(s);
  }
  platform::audio_virtual_set_periods(480, 48, 144, 480);
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  EXPECT_GT(tap.frames(), 4096u);
  for (float x : tap.samples) ASSERT_EQ(x, 0.0f);
}

// Plays aac48.m4a and does `act` once the clock is anchored; the worker
// rides it out to the end of the media.
template <typename F>
void play_through(PlayerSession* s, F act) {
  ASSERT_TRUE(harness_open(s, fixture("aac48.m4a").c_str(), harness_defaults()));
  bool acted = false;
  uint32_t anchors_before = 0;
  play_out(s, 96000, [&] {
    if (!acted && s->audio.anchors.load() != 0) {
      anchors_before = s->audio.anchors.load();
      act();
      acted = true;
    }
  });
  EXPECT_TRUE(acted);
  EXPECT_GT(s->audio.anchors.load(), anchors_before) << "the clock was not anchored again";
}

bool logged(PlayerSession* s, uint16_t kind) {
  EventLogEntry entries[256];
  const uint32_t n = event_log_read_recent(&s->worker_log, entries, 256, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i].kind == kind) return true;
  }
  return false;
}

// After the switch at S the tap is the new track's own decode (ffmpeg's
// copy of that track alone, decoded by the engine) at the same media time:
// from within one packet (and its 2.5 ms fade-in) after S to its end. The
// restarted decoder's noise substitution draws other noise than a decode
// from the start, so the match is to -60 dB, not to the sample; a switch
// placed a packet off would differ by the whole signal.
TEST(WorkerSound, AfterATrackSwitchTheTapIsTheNewTracksDecode) {
  const std::string path = fixture("two_tracks.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  const std::string second = temp_path("second_track.mkv");
  const std::string copy = "ffmpeg -v error -y -i '" + path + "' -map 0:a:1 -c copy '" + second + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  test::WavAudio reference;
  const bool decoded = reference_decode(second, &reference);
  std::remove(second.c_str());
  ASSERT_TRUE(decoded);
  const std::string tap_path = temp_path("switch_tap.wav");
  int64_t switched_at = 0;
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_EQ(s->audio.output_rate.load(), reference.rate);
    bool sent = false;
    play_out(s, reference.frames() + 8192, [&] {
      if (!sent && s->audio.frames_played.load() > int64_t(reference.rate)) {
        ASSERT_TRUE(harness_send(s, kWorkerAudioTrack, 1, engine_clock_now(s)));
        sent = true;
      }
    });
    ASSERT_EQ(s->audio.switch_count, 1u);
    switched_at = s->audio.switches[0].media_time;
    EXPECT_TRUE(logged(s, kEventTrackSwitched));
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_EQ(tap.channels, reference.channels);
  // Tap frame i played media frame i (the sink never ran dry: the old
  // track's faded blocks and then the new track follow the timeline).
  const uint64_t at = uint64_t(switched_at) * reference.rate / 10000000;
  const uint64_t from = at + 1024 + reference.rate / 400;
  ASSERT_GT(at, 0u);
  ASSERT_GE(tap.frames(), reference.frames());
  // Up to the media's end (3 s): past it the decoders' padding is all.
  const uint64_t end = std::min<uint64_t>(reference.frames(), 3 * uint64_t(reference.rate));
  EXPECT_LT(largest_difference(tap, from, reference, from, end - from), 1e-3)
      << "the new track from " << from << " frames (S at " << at << ")";
}

TEST(WorkerSound, AnInvalidatedDeviceIsRecoveredAndTheClockReanchored) {
  if (!test::file_exists(fixture("aac48.m4a"))) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  Session session;
  PlayerSession* s = session.s;
  play_through(s, [] { platform::audio_virtual_invalidate(); });
  EXPECT_GE(s->audio.sink_device_losses, 1u);
  EXPECT_GE(s->audio.sink_reopens, 1u);
  EXPECT_GE(s->audio.reanchors_after_device_change.load(), 1u);
  EXPECT_TRUE(logged(s, kEventAudioMoved));
}

TEST(WorkerSound, ANewDefaultDeviceIsFollowedAndLoggedAsAudioMoved) {
  if (!test::file_exists(fixture("aac48.m4a"))) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  Session session;
  PlayerSession* s = session.s;
  play_through(s, [] { platform::audio_virtual_set_default(1); });
  EXPECT_GE(s->audio.sink_default_switches, 1u);
  EXPECT_TRUE(logged(s, kEventAudioMoved));
}

TEST(WorkerSound, AnInjectedInvalidationWithAHoldGoesThroughTheFaultSlot) {
  if (!test::file_exists(fixture("aac48.m4a"))) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  Session session;
  PlayerSession* s = session.s;
  play_through(s, [&] { player_post_sink_fault(&s->audio, platform::kHrAudioDeviceInvalidated, 500); });
  EXPECT_EQ(s->audio.sink_injected_faults, 1u);
  EXPECT_GE(s->audio.sink_device_losses, 1u);
  EXPECT_GE(s->audio.sink_reopens, 1u);
  EXPECT_EQ(s->audio.sink_fault.load(), 0u);
  // The reopened stream's position starts again from 0, yet the timeline
  // goes on from where the lost one (and the virtual clock after it) left
  // it: re-anchoring on the new stream alone put the clock back by all the
  // sound played before (0.6 s here), and the pictures waited for it. A
  // loaded machine's readings still jump a little (20 ms seen).
  EXPECT_LT(s->audio.largest_jump_back.load(), 2000000) << "100 ns";
  EXPECT_EQ(s->audio.sink_last_loss, platform::kHrAudioDeviceInvalidated);
  EXPECT_EQ(s->audio.sink_last_open, 0u);
}

// A presentation slower than the pictures (one taken every 150 ms) fills
// ring C; the video sample that waits for it is parked with the video
// behind it and the sound plays on: the sink never runs dry, the tap is
// the decode from media time 0 sample for sample, and once pictures are
// taken again every parked one comes out in the order read, each once.
TEST(WorkerSound, SoundReadsPastVideoThatWaitsForRingC) {
  const std::string path = fixture("h264_bpyramid.mp4");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  const std::string tap_path = temp_path("read_ahead.wav");
  std::vector<int64_t> shown;
  uint32_t underruns = 0;
  // The device's smallest period (3 ms, a 6 ms buffer) runs dry whenever a
  // busy machine keeps the worker off the cores that long; a 100 ms period
  // leaves it 200 ms, while sound held behind the waiting video (40 ms of
  // it for each picture taken every 150 ms) still runs it dry.
  platform::audio_virtual_set_periods(4800, 48, 4800, 4800);
  auto play = [&] {
    shown.clear();
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    const uint32_t rate = s->audio.output_rate.load();
    ASSERT_EQ(rate, reference.rate);
    ConsumedPicture p;
    auto take = [&] {
      if (!harness_consume(s, &p, false)) return false;
      if ((p.frame.flags & video::kFrameNotForOutput) == 0) shown.push_back(p.frame.pts);
      return true;
    };
    s->run.exchange(1);
    auto last_take = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // 1.6 s of the clip's 2 s of sound while the pictures trickle.
    ASSERT_TRUE(test::wait_until([&] {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_take >= std::chrono::milliseconds(150) && take()) last_take = now;
      return s->stage.load() != 0 || uint64_t(s->audio.frames_played.load()) >= uint64_t(rate) * 8 / 5;
    }, 60000)) << "the sound stopped behind the waiting video at " << s->audio.frames_played.load() << " frames";
    EXPECT_EQ(s->stage.load(), 0u);
    EXPECT_GE(s->audio.reads_past_video.load(), 1u);
    // Then every picture is taken as it comes, to the end of the sound.
    ASSERT_TRUE(test::wait_until([&] {
      while (take()) {
      }
      return s->stage.load() != 0 || (s->worker_end_of_stream.load() != 0 &&
                                      uint64_t(s->audio.frames_played.load()) >= reference.frames() + 4096);
    }, 60000));
    EXPECT_EQ(s->stage.load(), 0u) << "detail " << std::hex << s->detail.load();
    s->stop.exchange(1);
    ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
    player_session_close(s);
    underruns = s->audio.sink_underruns;
  };
  // Under ThreadSanitizer a busy two-core machine still holds the worker
  // off for longer now and then; held behind the video, the sound runs the
  // sink dry on every try.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    play();
    if (HasFatalFailure() || underruns == 0) break;
    std::printf("try %d: the sink ran dry %u times\n", attempt, underruns);
  }
  platform::audio_virtual_set_periods(480, 48, 144, 480);
  if (HasFatalFailure()) return;
  EXPECT_EQ(underruns, 0u) << "the sink ran dry on every try";
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_EQ(tap.channels, reference.channels);
  ASSERT_GE(tap.frames(), reference.frames());
  EXPECT_EQ(first_difference(tap, 0, reference, 0, reference.frames()), reference.frames());
  // 25 pictures a second for 2 s, each once, in presentation order once sorted.
  std::sort(shown.begin(), shown.end());
  ASSERT_EQ(shown.size(), 50u);
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], int64_t(i) * 400000) << i;
}


// Silence the sink plays in place of sound moves the device position but
// not the timeline: the media time the worker maps a device position to
// must be the sound the device plays there (the tap, frame for frame), or
// the clock runs ahead of the sound by the silence after every underrun.
// A stream that ran dry re-anchors; a hiccup of a stream still fed is
// carried over and is no re-anchor.
struct SilenceCase {
  const char* name;
  const char* file;
  uint32_t underrun_at_ms, underrun_for_ms;
  uint8_t hiccup;
  uint32_t underruns;  // the sink's count
  bool reanchored;
};

class WorkerSilence : public testing::TestWithParam<SilenceCase> {};

TEST_P(WorkerSilence, TheTimelineSkipsTheSilenceTheSinkPlayed) {
  const SilenceCase& k = GetParam();
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/velio_player/" + k.file;
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  test::WavAudio reference;
  ASSERT_TRUE(reference_decode(path, &reference));
  const std::string tap_path = temp_path("silence.wav");
  struct Pair {
    int64_t position, media;
  };
  std::vector<Pair> pairs;
  uint64_t silence = 0;
  uint32_t underruns = 0, reanchors = 0;
  {
    Session session;
    PlayerSession* s = session.s;
    platform::audio_virtual_set_tap(tap_path.c_str());
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    ASSERT_EQ(s->audio.output_rate.load(), reference.rate);
    s->config.underrun_at_ms = k.underrun_at_ms;
    s->config.underrun_for_ms = k.underrun_for_ms;
    s->config.hiccup_scenario = k.hiccup;
    pairs.reserve(1 << 16);
    // A second past the sound, so the tap holds the sound behind the silence.
    play_out(s, reference.frames() + reference.rate, [&] {
      // A pair from one clock reading: the position is stored before the
      // media time it maps to and does not change between the two loads.
      const int64_t before = s->audio.frames_played.load();
      const int64_t media = s->audio.played_media_time.load(std::memory_order_acquire);
      if (media != kTimeNone && s->audio.frames_played.load() == before && pairs.size() < pairs.capacity()) {
        pairs.push_back({before, media});
      }
    });
    silence = s->audio.sink_silence_frames;
    underruns = s->audio.sink_underruns;
    reanchors = player_clock_reanchors(s->audio);
  }
  test::WavAudio tap;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &tap, &error)) << error;
  std::remove(tap_path.c_str());
  ASSERT_EQ(tap.channels, reference.channels);
  // A loaded machine may starve the sink once more, rightly re-anchored.
  EXPECT_GE(underruns, k.underruns);
  ASSERT_GT(silence, 0u);
  if (k.reanchored) {
    EXPECT_GE(reanchors, 1u);
  } else if (underruns == k.underruns) {
    EXPECT_EQ(reanchors, 0u) << "a hiccup was counted as a re-anchor";
  }
  // The last pair half a second before the end of the sound: every silence
  // lies behind it. 256 frames of the tap from its position are the
  // reference's frames from its media time, wherever the silence put them.
  const uint64_t window = 256;
  const int64_t last = int64_t(reference.frames()) - int64_t(reference.rate) / 2;
  const Pair* chosen = nullptr;
  for (const Pair& p : pairs) {
    if (int64_t(double(p.media) * reference.rate / 1e7 + 0.5) <= last) chosen = &p;
  }
  ASSERT_NE(chosen, nullptr);
  const uint64_t m = uint64_t(double(chosen->media) * reference.rate / 1e7 + 0.5);
  const uint64_t f = uint64_t(chosen->position);
  ASSERT_LE(f + window, tap.frames());
  // Where the tap's frames at the position really come from: the frame of
  // the reference that matches, searched around the media time.
  int64_t found = -1;
  for (int64_t d = -int64_t(silence) - 2000; d <= 2000 && found < 0; ++d) {
    const int64_t from = int64_t(m) + d;
    if (from < 0 || uint64_t(from) + window > reference.frames()) continue;
    if (first_difference(tap, f, reference, uint64_t(from), window) == window) found = from;
  }
  ASSERT_GE(found, 0) << "the tap at " << f << " is none of the reference's frames near " << m;
  EXPECT_EQ(found, int64_t(m)) << "the position " << f << " maps to frame " << m << " but plays frame " << found
                               << " (silence " << silence << ")";
}

// A worker kept off the cores for longer than the clock's widest spacing
// (50 ms) reads the device late and the clock lets go of the stream, though
// the stream went on playing from the ring. The anchor that follows carries
// the timeline over: it is no re-anchor, which the report counts as a
// restart of the output.
void hold_the_thread(int) {
  const timespec pause{0, 150 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

TEST(WorkerClock, ALateReadingOfAStreamStillPlayingIsNoReanchor) {
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/velio_player/playback_fixture.mp4";
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  struct sigaction hold {}, before{};
  hold.sa_handler = hold_the_thread;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);
  uint32_t anchors = 0, reanchors = 0, underruns = 0;
  {
    Session session;
    PlayerSession* s = session.s;
    ASSERT_TRUE(harness_open(s, path.c_str(), harness_defaults()));
    const uint32_t rate = s->audio.output_rate.load();
    bool held = false;
    play_out(s, 2 * uint64_t(rate), [&] {
      // Once, a second in, with the ring well filled.
      if (!held && s->audio.frames_played.load() >= int64_t(rate)) {
        held = true;
        pthread_kill(pthread_t(s->worker_thread.handle), SIGUSR1);
      }
    });
    anchors = s->audio.anchors.load();
    reanchors = player_clock_reanchors(s->audio);
    underruns = s->audio.sink_underruns;
  }
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_GE(anchors, 2u) << "the clock never let go of the stream";
  // A loaded machine may also starve the sink, rightly re-anchored.
  if (underruns == 0) {
    EXPECT_EQ(reanchors, 0u) << "a late reading was counted as a re-anchor";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerSilence,
                         testing::Values(SilenceCase{"Underrun", "playback_fixture.mp4", 1000, 600, 0, 1, true},
                                         SilenceCase{"Hiccups", "constant_colour.mp4", 0, 0, 1, 2, false}),
                         [](const testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

}  // namespace
