// The tracks self-test's ear on the output: time marks on the 250 ms grid
// (found, how far off, silences that were none), the tone from zero
// crossings, and the tone on both sides of a splice. The speed self-test's
// ear on the sound before the effects, one record per speed.
#include "engine/player/audio_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace media::player;

namespace {

constexpr uint32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
  double frequency;
  double gap_ms;       // silence before each quarter second of media time
  double shift_ms;     // the marks' place from `shift_from` on
  double shift_from_s;
};

// Stereo samples of `seconds` from media time `start_s`, the tone in the
// left channel only (the probe listens to the first).
std::vector<float> tone_samples(const Tone& t, double start_s, double seconds) {
  const uint32_t frames = uint32_t(seconds * kRate);
  std::vector<float> out(size_t(frames) * 2, 0.0f);
  for (uint32_t i = 0; i < frames; ++i) {
    const double time = start_s + double(i) / kRate;
    const double shift = time >= t.shift_from_s ? t.shift_ms / 1000.0 : 0.0;
    const double in_quarter = std::fmod(time - shift + 1.0, 0.25);
    const bool silent = in_quarter >= 0.25 - t.gap_ms / 1000.0;
    out[size_t(i) * 2] = silent ? 0.0f : float(0.25 * std::sin(2.0 * kPi * t.frequency * time));
  }
  return out;
}

void feed(AudioProbe* p, const std::vector<float>& samples, double start_s) {
  const uint32_t frames = uint32_t(samples.size() / 2);
  for (uint32_t at = 0; at < frames; at += 480) {
    const uint32_t n = frames - at < 480 ? frames - at : 480;
    const int64_t time = int64_t(std::llround((start_s + double(at) / kRate) * 1e7));
    audio_probe_clicks(p, samples.data() + size_t(at) * 2, 2, n, time);
  }
}

TEST(AudioProbe, MarksOnTheGridAndSilencesThatAreNone) {
  struct Row {
    const char* name;
    Tone tone;
    uint32_t least_marks, most_marks;
    int64_t worst_at_least, worst_at_most;  // 100 ns
    uint32_t unexpected;
  };
  const Row rows[] = {
      {"10 ms gaps", {440.0, 10.0, 0.0, 0.0}, 11, 12, 0, 500, 0},
      {"7 ms gaps", {550.0, 7.0, 0.0, 0.0}, 11, 12, 0, 500, 0},
      {"3 ms gaps are no marks", {440.0, 3.0, 0.0, 0.0}, 0, 0, 0, 0, 11},
      {"20 ms gaps are no marks", {660.0, 20.0, 0.0, 0.0}, 0, 0, 0, 0, 11},
      {"marks 2 ms late from 1.5 s", {440.0, 10.0, 2.0, 1.5}, 11, 12, 17000, 21000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = std::make_unique<AudioProbe>();
    audio_probe_init(p.get(), kRate);
    feed(p.get(), tone_samples(r.tone, 0.1, 3.0), 0.1);
    EXPECT_GE(p->marks, r.least_marks);
    EXPECT_LE(p->marks, r.most_marks);
    EXPECT_GE(p->worst, r.worst_at_least);
    EXPECT_LE(p->worst, r.worst_at_most);
    EXPECT_GE(p->unexpected, r.unexpected);
    EXPECT_LE(p->unexpected, r.unexpected + 1);
  }
}

TEST(AudioProbe, ToneFromZeroCrossings) {
  for (const double f : {440.0, 550.0, 660.0, 880.0}) {
    SCOPED_TRACE(f);
    auto p = std::make_unique<AudioProbe>();
    audio_probe_init(p.get(), kRate);
    feed(p.get(), tone_samples(Tone{f, 10.0, 0.0, 0.0}, 0.0, 0.2), 0.0);
    EXPECT_NEAR(audio_probe_tone_before(p.get(), p->frame), f, 2.0);
  }
}

TEST(AudioProbe, SpliceKeepsBothTonesAndItsFrame) {
  auto p = std::make_unique<AudioProbe>();
  audio_probe_init(p.get(), kRate);
  feed(p.get(), tone_samples(Tone{440.0, 10.0, 0.0, 0.0}, 1.0, 0.5), 1.0);
  const uint64_t splice = p->frame;
  audio_probe_splice(p.get(), splice);
  // A second splice while the first is measured is not recorded.
  audio_probe_splice(p.get(), splice);
  feed(p.get(), tone_samples(Tone{660.0, 10.0, 0.0, 0.0}, 1.5, 0.5), 1.5);
  ASSERT_EQ(p->splice_count, 1u);
  const SpliceToneRecord& r = p->splices[0];
  EXPECT_NEAR(r.before, 440.0f, 2.0f);
  EXPECT_NEAR(r.after, 660.0f, 2.0f);
  EXPECT_EQ(r.pcm_frame, splice);
  EXPECT_GE(r.quietest, 0.0f);
  EXPECT_LT(r.quietest, 1.0f);
  // The splice is seamless: the marks stay on one grid.
  EXPECT_LE(p->worst, 500);
  EXPECT_EQ(p->unexpected, 0u);
}

TEST(AudioProbe, ACutEndsTheSilenceInProgress) {
  // 4 ms of silence before a seek and 4 ms after it: no 8 ms mark.
  auto p = std::make_unique<AudioProbe>();
  audio_probe_init(p.get(), kRate);
  std::vector<float> a = tone_samples(Tone{440.0, 0.0, 0.0, 0.0}, 0.0, 0.1);
  a.resize(a.size() + size_t(kRate * 4 / 1000) * 2, 0.0f);
  feed(p.get(), a, 0.0);
  audio_probe_cut(p.get());
  std::vector<float> b(size_t(kRate * 4 / 1000) * 2, 0.0f);
  const std::vector<float> rest = tone_samples(Tone{440.0, 0.0, 0.0, 0.0}, 0.5, 0.1);
  b.insert(b.end(), rest.begin(), rest.end());
  feed(p.get(), b, 0.496);
  EXPECT_EQ(p->marks, 0u);
  EXPECT_EQ(p->unexpected, 1u);  // the 4 ms after the cut alone: too short for a mark
}

// Stereo sound as the stretcher gives it at `speed`: one frame per frame of
// the clock, the tone at its own pitch, the marks' silences `gap_ms` of media
// time long, so gap_ms / speed of the clock.
std::vector<float> stretched_samples(const Tone& t, double speed, double start_s, double seconds) {
  const uint32_t frames = uint32_t(seconds * kRate);
  std::vector<float> out(size_t(frames) * 2, 0.0f);
  for (uint32_t i = 0; i < frames; ++i) {
    const double media = start_s + double(i) / kRate * speed;
    const double shift = media >= t.shift_from_s ? t.shift_ms / 1000.0 : 0.0;
    const double in_quarter = std::fmod(media - shift + 1.0, 0.25);
    const bool silent = in_quarter >= 0.25 - t.gap_ms / 1000.0;
    out[size_t(i) * 2] = silent ? 0.0f : float(0.25 * std::sin(2.0 * kPi * t.frequency * double(i) / kRate));
  }
  return out;
}

void feed_source(SourceProbe* p, const std::vector<float>& samples, double speed, double start_s) {
  const uint32_t frames = uint32_t(samples.size() / 2);
  for (uint32_t at = 0; at < frames; at += 480) {
    const uint32_t n = frames - at < 480 ? frames - at : 480;
    const int64_t time = int64_t(std::llround((start_s + double(at) / kRate * speed) * 1e7));
    audio_probe_source(p, samples.data() + size_t(at) * 2, 2, n, time, speed);
  }
}

TEST(AudioProbeSource, MarksAreJudgedInMediaTimeAndPlacedByTheClock) {
  struct Row {
    const char* name;
    double speed;
    Tone tone;
    uint32_t least_marks;
    int64_t worst_at_least, worst_at_most;  // 100 ns
    uint32_t other_at_least;
  };
  const Row rows[] = {
      // 10 ms of media at 1.25x last 8 ms on the clock: a mark.
      {"1.25x, 10 ms marks", 1.25, {440.0, 10.0, 0.0, 0.0}, 11, 0, 500, 0},
      {"2x, 6 ms marks", 2.0, {440.0, 6.0, 0.0, 0.0}, 23, 0, 500, 0},
      {"0.5x, 8 ms marks", 0.5, {440.0, 8.0, 0.0, 0.0}, 5, 0, 500, 0},
      // A silence the stretcher left whole (20 ms of media) is too long.
      {"0.5x, 20 ms silences are no marks", 0.5, {440.0, 20.0, 0.0, 0.0}, 0, 0, 0, 5},
      {"1.5 ms of media is no mark", 1.0, {440.0, 1.5, 0.0, 0.0}, 0, 0, 0, 11},
      // Sound 3 ms late against the clock from 2 s of media on.
      {"2x, marks 3 ms off the clock", 2.0, {440.0, 6.0, 3.0, 2.0}, 23, 25000, 35000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = std::make_unique<SourceProbe>();
    audio_probe_source_init(p.get(), kRate);
    feed_source(p.get(), stretched_samples(r.tone, r.speed, 0.1, 3.0), r.speed, 0.1);
    ASSERT_EQ(p->speed_count, 1u);
    const SpeedToneRecord& t = p->speeds[0];
    EXPECT_EQ(t.speed, float(r.speed));
    EXPECT_GE(t.marks, r.least_marks);
    EXPECT_GE(t.worst_mark, r.worst_at_least);
    EXPECT_LE(t.worst_mark, r.worst_at_most);
    EXPECT_GE(t.quiet_runs, r.other_at_least);
    ASSERT_GT(t.windows, 0u);
    EXPECT_NEAR(t.frequency_sum / t.windows, 440.0, 2.0);
  }
}

TEST(AudioProbeSource, OneRecordPerSpeedAndTheRunInProgress) {
  auto p = std::make_unique<SourceProbe>();
  audio_probe_source_init(p.get(), kRate);
  const Tone tone{440.0, 10.0, 0.0, 0.0};
  feed_source(p.get(), stretched_samples(tone, 1.0, 0.0, 1.0), 1.0, 0.0);
  const uint32_t first_windows = p->speeds[0].windows;
  feed_source(p.get(), stretched_samples(tone, 2.0, 1.0, 1.0), 2.0, 1.0);
  feed_source(p.get(), stretched_samples(tone, 1.0, 3.0, 0.9), 1.0, 3.0);  // ends in the tone
  ASSERT_EQ(p->speed_count, 2u);
  EXPECT_EQ(p->speeds[0].speed, 1.0f);
  EXPECT_EQ(p->speeds[1].speed, 2.0f);
  EXPECT_GT(p->speeds[0].windows, first_windows + 50);
  // The second visit at 1x keeps the first visit's place: same grid.
  EXPECT_LE(p->speeds[0].worst_mark, 500);

  // 5 ms of quiet so far is a run in progress between 1 and 10 ms; 12 ms is not.
  std::vector<float> quiet(size_t(kRate * 5 / 1000) * 2, 0.0f);
  EXPECT_TRUE(audio_probe_source(p.get(), quiet.data(), 2, uint32_t(quiet.size() / 2), 39000000, 1.0));
  quiet.assign(size_t(kRate * 7 / 1000) * 2, 0.0f);
  EXPECT_FALSE(audio_probe_source(p.get(), quiet.data(), 2, uint32_t(quiet.size() / 2), 39050000, 1.0));
  // A cut ends it.
  audio_probe_source_cut(p.get());
  EXPECT_FALSE(audio_probe_source(p.get(), quiet.data(), 2, 0, 39120000, 1.0));
}

TEST(AudioProbeSource, ABurstOfNoiseIsNoToneWindow) {
  // The decoder's first frames: 2.5 ms of crossings at some 10 kHz, then a
  // level that crosses nothing. Measured over its crossings alone it would
  // read 10 kHz and pull the speed's mean far off 440 Hz.
  auto p = std::make_unique<SourceProbe>();
  audio_probe_source_init(p.get(), kRate);
  std::vector<float> w(size_t(kRate / 100) * 2, 0.04f);
  for (uint32_t i = 0; i < 120; ++i) w[size_t(i) * 2] = (i / 2) % 2 == 0 ? 0.04f : -0.04f;
  audio_probe_source(p.get(), w.data(), 2, uint32_t(w.size() / 2), 0, 1.0);
  ASSERT_EQ(p->speed_count, 1u);
  EXPECT_EQ(p->speeds[0].windows, 0u);
}

}  // namespace
