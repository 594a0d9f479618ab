/*
 * Drives the streaming rate and channel converter through its whole life: a record is allocated
 * from an arena, configured once, fed and emptied in turns, drained, and pulled until nothing
 * comes. Two helpers carry that loop for the tests that need a complete output. Those outputs are
 * judged by an external oracle program reading WAV files, by sine fits or by bitwise comparison,
 * while the remaining tests read the record's fields to pin down its state between calls.
 */
#include "engine/audio/resampler.h"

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

// Serves as the capacity given to init and as the default push and pull size, so a default push
// asks for no more than that capacity.
constexpr uint32_t kBlock = 4096;

struct Pair {
  uint32_t in;
  uint32_t out;
};
// Both directions of 44.1/48 kHz and the two ratio-4 pairs.
const Pair kPairs[] = {{44100, 48000}, {48000, 44100}, {8000, 32000},
                       {32000, 8000},  {48000, 192000}, {192000, 48000}};

std::string pair_name(const Pair& p) { return std::to_string(p.in) + "->" + std::to_string(p.out); }

// Pushes all of `in` in chunks whose sizes cycle through `chunks`, pulls in
// chunks of `pull` frames as output appears, drains at the end and returns
// everything produced.
std::vector<float> convert(AudioResampler* rs, const std::vector<float>& in, uint32_t in_channels,
                           const std::vector<uint32_t>& chunks = {kBlock}, uint32_t pull = kBlock) {
  const uint32_t oc = rs->output_channels;
  std::vector<float> out;
  std::vector<float> block(size_t(pull) * oc);
  const uint64_t frames = in.size() / in_channels;
  uint64_t done = 0;
  size_t turn = 0;
  bool drained = false;
  for (;;) {
    if (done < frames) {
      const uint64_t want = std::min<uint64_t>(chunks[turn++ % chunks.size()], frames - done);
      // A push may accept fewer frames than offered when the history is full, so progress follows
      // its return value. The rest is offered again after the next pull has made room.
      done += resampler_push(rs, in.data() + done * in_channels, uint32_t(want));
    } else if (!drained) {
      // Draining closes the input, so it waits until every frame has been accepted.
      resampler_drain(rs);
      drained = true;
    }
    const uint32_t got = resampler_pull(rs, block.data(), pull);
    out.insert(out.end(), block.begin(), block.begin() + size_t(got) * oc);
    // Before the drain a pull of 0 only means that the filter still lacks input, as after a push
    // of one frame. After it, 0 is the end of the stream.
    if (drained && got == 0) break;
  }
  return out;
}

WavAudio convert_file(const WavAudio& in, uint32_t out_rate, uint32_t out_channels,
                      const std::vector<uint32_t>& chunks = {kBlock}, uint32_t pull = kBlock) {
  // The record and its buffers live in this arena and end with the function; the samples returned
  // are a separate vector.
  ScopedArena scoped;
  AudioResampler* rs = resampler_alloc(&scoped.arena);
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning void.
  EXPECT_TRUE(resampler_init(rs, &scoped.arena, in.rate, in.channels, out_rate, out_channels, kBlock));
  WavAudio out;
  out.rate = out_rate;
  out.channels = out_channels;
  out.samples = convert(rs, in.samples, in.channels, chunks, pull);
  return out;
}

TEST(Resampler, SupportAndInitRefuseWhatTheConverterCannotDo) {
  struct Case {
    uint32_t in_rate, in_ch, out_rate, out_ch;
    bool supported;
  };
  // Ratios beyond 4 are refused in both directions: 192000 to 44100 is 4.35. L is the output rate
  // divided by the greatest common divisor, so 32000 to 44100 gives 44100 / 100 = 441, while 44101
  // shares no factor with 48000. Channel counts may stay equal or fold to one or two, but 6 and 8
  // do not convert into each other, and 3 has no layout.
  const Case cases[] = {
      {8000, 1, 32000, 1, true},      {8000, 1, 48000, 1, false},  // ratio 4 yes, 6 no
      {192000, 2, 48000, 2, true},    {192000, 2, 44100, 2, false},
      {44100, 2, 8000, 2, false},     {7999, 2, 8000, 2, false},
      {192000, 2, 192001, 2, false},  {44101, 2, 48000, 2, false},  // L = 48000 > 1024
      {11025, 2, 44100, 2, true},     {32000, 2, 44100, 2, true},   // L = 441
      {48000, 6, 48000, 8, false},    {48000, 8, 48000, 6, false},
      {48000, 3, 48000, 2, false},    {48000, 2, 48000, 3, false},
      {48000, 1, 48000, 8, false},    {48000, 2, 48000, 8, false},
      {48000, 0, 48000, 2, false},    {48000, 8, 44100, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "x" << c.in_ch << " -> " << c.out_rate << "x" << c.out_ch);
    EXPECT_EQ(resampler_supported(c.in_rate, c.in_ch, c.out_rate, c.out_ch), c.supported);
    ScopedArena scoped(8 << 20);
    AudioResampler* rs = resampler_alloc(&scoped.arena);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(resampler_init(rs, &scoped.arena, c.in_rate, c.in_ch, c.out_rate, c.out_ch, kBlock), c.supported);
    // A history pointer marks a configured record, so a refused init has to leave it null.
    EXPECT_EQ(rs->history != nullptr, c.supported);
  }
  ScopedArena scoped(16 << 20);
  AudioResampler* rs = resampler_alloc(&scoped.arena);
  // Both refused capacities must leave the record untouched enough for the valid init that follows
  // on the same record.
  EXPECT_FALSE(resampler_init(rs, &scoped.arena, 48000, 2, 44100, 2, 0));
  EXPECT_FALSE(resampler_init(rs, &scoped.arena, 48000, 2, 44100, 2, kResamplerMaxCapacity + 1));
  ASSERT_TRUE(resampler_init(rs, &scoped.arena, 48000, 2, 44100, 2, kResamplerMaxCapacity));
  EXPECT_FALSE(resampler_init(rs, &scoped.arena, 48000, 2, 44100, 2, kBlock));  // configured already
  // An arena too small for the history leaves the record unconfigured.
  ScopedArena small(1 << 16);
  // The record itself fits into 64 KiB, but 4096 frames of eight floats alone take 131072 bytes,
  // twice the arena.
  AudioResampler* tight = resampler_alloc(&small.arena);
  EXPECT_FALSE(resampler_init(tight, &small.arena, 44100, 8, 48000, 8, kBlock));
  EXPECT_EQ(tight->history, nullptr);
  float frame[8] = {};
  // An unconfigured record can still be called: it accepts nothing and offers nothing.
  EXPECT_EQ(resampler_push(tight, frame, 1), 0u);
  EXPECT_EQ(resampler_output_available(tight), 0u);
}

TEST(Resampler, AllocGivesTheUnconfiguredState) {
  ScopedArena scoped(1 << 16);
  // Fills the memory with a non-zero pattern first, so that the zeros and nulls checked below
  // cannot come from a fresh arena.
  std::memset(scoped.arena.base, 0xAB, 4096);
  AudioResampler* rs = resampler_alloc(&scoped.arena);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rs) % 8, 0u);
  EXPECT_EQ(rs->table, nullptr);
  EXPECT_EQ(rs->history, nullptr);
  // Step and phase count start at 1, not 0, which describes a ratio of 1 to 1.
  EXPECT_EQ(rs->input_step, 1u);
  EXPECT_EQ(rs->phase_count, 1u);
  EXPECT_EQ(rs->pushed, 0u);
  for (auto& row : rs->matrix) {
    for (float w : row) EXPECT_EQ(w, 0.0f);
  }
  // A frozen arena hands out no more memory, and alloc passes that on as null.
  core::arena_freeze(&scoped.arena);
  EXPECT_EQ(resampler_alloc(&scoped.arena), nullptr);
}

TEST(Resampler, ChannelMatricesAtEqualRates) {
  const float c3 = 0.70710677f / 2.0f;  // -3 dB channels fold with half their gain
  struct Case {
    uint32_t in_ch, out_ch;
    std::vector<float> in;
    std::vector<float> out;
  };
  // Mono is the mean of the stereo fold: a front left of 1 gives 0.5 on one side only, hence 0.25,
  // while the centre reaches both sides and keeps c3. With eight inputs at 0.5 each side sums one
  // front channel (0.25) and three at c3 (centre and two surrounds). Going up, mono feeds only the
  // centre of six, and stereo only the two fronts.
  const std::vector<Case> cases = {
      {1, 2, {0.3f}, {0.3f, 0.3f}},
      {1, 6, {0.3f}, {0, 0, 0.3f, 0, 0, 0}},
      {2, 1, {0.2f, 0.6f}, {0.4f}},
      {2, 6, {0.2f, 0.6f}, {0.2f, 0.6f, 0, 0, 0, 0}},
      {6, 2, {1, 0, 0, 0, 0, 0}, {0.5f, 0}},
      {6, 2, {0, 1, 0, 0, 0, 0}, {0, 0.5f}},
      {6, 2, {0, 0, 1, 0, 0, 0}, {c3, c3}},
      {6, 2, {0, 0, 0, 1, 0, 0}, {0, 0}},  // the low-frequency channel is dropped
      {6, 2, {0, 0, 0, 0, 1, 0}, {c3, 0}},
      {6, 2, {0, 0, 0, 0, 0, 1}, {0, c3}},
      {8, 2, {0, 0, 0, 0, 1, 0, 0, 0}, {c3, 0}},
      {8, 2, {0, 0, 0, 0, 0, 0, 0, 1}, {0, c3}},
      {8, 2, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {0.25f + 3 * c3 / 2, 0.25f + 3 * c3 / 2}},
      {6, 1, {1, 0, 0, 0, 0, 0}, {0.25f}},
      {6, 1, {0, 0, 1, 0, 0, 0}, {c3}},
      {8, 1, {0, 0, 0, 0, 0, 0, 1, 0}, {c3 / 2}},
      {6, 6, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_ch << " -> " << c.out_ch << " input " << c.in[0] << ",...");
    ScopedArena scoped(1 << 20);
    AudioResampler* rs = resampler_alloc(&scoped.arena);
    ASSERT_TRUE(resampler_init(rs, &scoped.arena, 48000, c.in_ch, 48000, c.out_ch, 16));
    ASSERT_EQ(resampler_push(rs, c.in.data(), 1), 1u);
    // The filler -9 lies outside the expected values, so an output channel that pull leaves
    // unwritten is noticed.
    std::vector<float> out(c.out_ch, -9.0f);
    // One frame in gives one frame out at once, without a drain: at equal rates no filter waits
    // for later input. Asking for 4 also shows that pull returns what it has.
    ASSERT_EQ(resampler_pull(rs, out.data(), 4), 1u);
    for (uint32_t i = 0; i < c.out_ch; ++i) EXPECT_NEAR(out[i], c.out[i], 1e-7) << "output " << i;
  }
}

TEST(Resampler, EqualRatesPassEveryFrameBitExactly) {
  const WavAudio noise = test::load_fixture("audio_noise_48000.wav");
  ASSERT_EQ(noise.channels, 2u);
  // The push sizes and the pull size of 999 do not line up, so frames stay queued across calls and
  // cross block borders.
  const WavAudio out = convert_file(noise, 48000, 2, {1, 100, 4096, 37}, 999);
  ASSERT_EQ(out.samples.size(), noise.samples.size());
  // Compares bits, not values, so even a changed sign of zero would fail.
  EXPECT_EQ(std::memcmp(out.samples.data(), noise.samples.data(), noise.samples.size() * 4), 0);
}

// The output equals the converter's own formula evaluated in double
// precision (numpy), to f32 rounding, and has exactly ceil(N L / M) frames.
TEST(Resampler, OutputMatchesTheDoublePrecisionFormula) {
  for (const Pair& p : kPairs) {
    for (const char* kind : {"sine", "noise"}) {
      SCOPED_TRACE(pair_name(p) + " " + kind);
      const std::string in_name = std::string("audio_") + kind + "_" + std::to_string(p.in) + ".wav";
      const WavAudio in = test::load_fixture(in_name);
      // Irregular pushes and pulls: compaction and the window bookkeeping
      // must not show in the result.
      const WavAudio out = convert_file(in, p.out, 2, {1000, 1, 4096, 333}, 777);
      const std::string ours = test::write_temp("resampled.wav", out);
      // The oracle gets the input file, our output and both rates, and returns its figures by
      // name.
      auto r = test::run_oracle("resample " + test::audio_fixture(in_name) + " " + ours + " " +
                                std::to_string(p.in) + " " + std::to_string(p.out));
      EXPECT_EQ(r["count"], r["expected_count"]);
      EXPECT_LT(r["max_error"], 1e-6);
      std::printf("[ figures  ] %s %s: largest difference from the formula %.3g\n", pair_name(p).c_str(), kind,
                  r["max_error"]);
      std::remove(ours.c_str());
    }
  }
}

TEST(Resampler, WideLayoutsMatchTheFormulaToo) {
  const WavAudio noise = test::load_fixture("audio_noise_44100.wav");
  for (uint32_t channels : {1u, 6u, 8u}) {
    SCOPED_TRACE(channels);
    // Each channel its own mixture of the two noise channels.
    WavAudio wide;
    wide.rate = 44100;
    wide.channels = channels;
    for (uint64_t f = 0; f < noise.frames(); ++f) {
      for (uint32_t c = 0; c < channels; ++c) {
        const float a = noise.samples[2 * f], b = noise.samples[2 * f + 1];
        // The two weights sum to 9/9 for each channel, so the mixture stays within the range of
        // the noise: channel 0 takes 1/9 and 8/9, channel 7 takes 8/9 and 1/9. As no two channels
        // are alike, a swapped channel shows up as an error.
        wide.samples.push_back(a * float(c + 1) / 9.0f + b * float(8 - c) / 9.0f);
      }
    }
    const std::string in = test::write_temp("wide_in.wav", wide);
    // One rate goes up with L = 160, the other halves the rate with L = 1. The channel count stays
    // the same, so only the filter is under test, not the channel matrix.
    for (uint32_t out_rate : {48000u, 22050u}) {
      const WavAudio out = convert_file(wide, out_rate, channels);
      const std::string ours = test::write_temp("wide_out.wav", out);
      auto r = test::run_oracle("resample " + in + " " + ours + " 44100 " + std::to_string(out_rate));
      EXPECT_EQ(r["count"], r["expected_count"]) << out_rate;
      EXPECT_LT(r["max_error"], 1e-6) << out_rate;
      std::remove(ours.c_str());
    }
    std::remove(in.c_str());
  }
}

// Passband sines keep their amplitude within 0.05 dB up to 0.9 of the lower
// Nyquist frequency; outside the transition band everything else the
// converter makes (images, aliases) stays 75 dB down.
TEST(Resampler, PassbandIsFlatAndStopbandIsDeep) {
  for (const Pair& p : kPairs) {
    const uint32_t lower = std::min(p.in, p.out);
    const uint32_t frames = p.in / 2;
    struct Tone {
      double fraction;  // of the lower Nyquist frequency
      bool pass;
    };
    std::vector<Tone> tones = {{0.02, true}, {0.3, true}, {0.6, true}, {0.8, true}, {0.9, true}};
    // The last fraction works out to 0.4875 of the input rate, just under the 0.49 limit below:
    // for 192000 to 48000 it is 3.9, a tone at 93600 Hz.
    if (p.in > p.out) {
      // Above the output's Nyquist frequency a tone may only leave aliases.
      for (double f : {1.0, 1.3, 1.7, 1.95 * double(p.in) / double(p.out) / 2.0}) tones.push_back({f, false});
    }
    for (const Tone& tone : tones) {
      // From 48000 to 44100, fraction 1.3 would be 28665 Hz, which 48000 Hz input cannot hold.
      if (tone.fraction * lower / 2.0 >= 0.49 * p.in) continue;  // not a tone of the input
      SCOPED_TRACE(testing::Message() << pair_name(p) << " tone at " << tone.fraction << " of the lower Nyquist");
      const double hz = tone.fraction * lower / 2.0;
      std::vector<float> in(frames);
      for (uint32_t n = 0; n < frames; ++n) in[n] = float(0.5 * std::sin(2.0 * M_PI * hz / p.in * n));
      ScopedArena scoped;
      AudioResampler* rs = resampler_alloc(&scoped.arena);
      ASSERT_TRUE(resampler_init(rs, &scoped.arena, p.in, 1, p.out, 1, kBlock));
      const std::vector<float> out = convert(rs, in, 1);
      // Away from the start and the end, where the signal itself switches.
      const uint64_t from = p.out / 20, to = out.size() - p.out / 20;
      // The tone keeps its frequency in hertz, so in cycles per frame it is now hz over the output
      // rate. The range leaves out 50 ms at each end of the half second.
      const test::SineFit fit = test::fit_sine(out, 1, 0, hz / p.out, from, to);
      if (tone.pass) {
        const double gain = test::db(fit.amplitude / 0.5);
        // The square root of 2 turns the RMS of the remainder into the peak of an equally strong
        // sine, so it can be set against the input amplitude of 0.5. -75 dB is then a peak of
        // about 0.00009.
        const double rest = test::db(fit.residual_rms * std::sqrt(2.0) / 0.5);
        EXPECT_NEAR(gain, 0.0, 0.05);
        EXPECT_LT(rest, -75.0);
        std::printf("[ figures  ] %s tone at %.2f: gain %.4f dB, the rest %.1f dB\n", pair_name(p).c_str(),
                    tone.fraction, gain, rest);
      } else {
        // An alias appears at another frequency than the input tone, so a fit at hz would miss it;
        // the whole remaining energy counts instead.
        double energy = 0;
        for (uint64_t n = from; n < to; ++n) energy += double(out[n]) * out[n];
        const double level = test::db(std::sqrt(energy / double(to - from)) * std::sqrt(2.0) / 0.5);
        EXPECT_LT(level, -75.0);
        std::printf("[ figures  ] %s tone at %.2f: aliases %.1f dB\n", pair_name(p).c_str(), tone.fraction, level);
      }
    }
  }
}

// sox's very-high-quality converter on the same noise: the two agree to
// -60 dB up to 0.9 of the lower Nyquist frequency.
TEST(Resampler, AgreesWithSoxInThePassband) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(pair_name(p));
    const WavAudio in = test::load_fixture("audio_noise_" + std::to_string(p.in) + ".wav");
    const WavAudio out = convert_file(in, p.out, 2);
    const std::string ours = test::write_temp("vs_sox.wav", out);
    // The band limit is relative to the output's Nyquist frequency: 8000 to 32000 gives 0.9 * 8000
    // / 32000 = 0.225, while going down in rate gives 0.9.
    const double fraction = 0.9 * double(std::min(p.in, p.out)) / double(p.out);
    auto r = test::run_oracle("band_diff " + ours + " " +
                              test::audio_fixture("audio_noise_" + std::to_string(p.in) + "_to_" +
                                                  std::to_string(p.out) + "_sox.wav") +
                              " " + std::to_string(fraction));
    // Indexing an absent figure would create it as 0, so its presence is checked first.
    ASSERT_EQ(r.count("diff_db"), 1u);
    EXPECT_LT(r["diff_db"], -60.0);
    std::printf("[ figures  ] %s: difference from sox up to 0.9 of the lower Nyquist %.1f dB\n",
                pair_name(p).c_str(), r["diff_db"]);
    std::remove(ours.c_str());
  }
}

TEST(Resampler, StreamsWithoutShiftAndAtTheExactRatio) {
  ScopedArena scoped;
  AudioResampler* rs = resampler_alloc(&scoped.arena);
  ASSERT_TRUE(resampler_init(rs, &scoped.arena, 44100, 1, 48000, 1, kBlock));
  // The common divisor of the rates is 300: 48000 / 300 = 160 phases and 44100 / 300 = 147 input
  // frames per cycle.
  EXPECT_EQ(rs->phase_count, 160u);
  EXPECT_EQ(rs->input_step, 147u);
  EXPECT_EQ(rs->half_length, 48u);
  // An impulse on the first frame: the first output is centred on it.
  std::vector<float> in(rs->half_length, 0.0f);
  in[0] = 1.0f;
  ASSERT_EQ(resampler_push(rs, in.data(), uint32_t(in.size())), in.size());
  // Frames 0 to 47 are in, but the window of the first output reaches up to input frame 48, which
  // the single zero below supplies.
  EXPECT_EQ(resampler_output_available(rs), 0u);  // K frames are not enough
  const float zero = 0.0f;
  ASSERT_EQ(resampler_push(rs, &zero, 1), 1u);
  EXPECT_GT(resampler_output_available(rs), 0u);  // K + 1 are
  std::vector<float> silence(4000, 0.0f);
  ASSERT_EQ(resampler_push(rs, silence.data(), 4000), 4000u);
  std::vector<float> out(8192);
  const uint32_t got = resampler_pull(rs, out.data(), 8192);
  ASSERT_GT(got, 100u);
  // The comparison is strict, so among equal peaks the earliest index wins. Index 0 means that the
  // filter's delay is already compensated and the stream is not shifted.
  uint32_t loudest = 0;
  for (uint32_t i = 0; i < got; ++i) {
    if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
  }
  EXPECT_EQ(loudest, 0u);
  // Steady state: every 147 input frames give 160 output frames.
  for (int round = 0; round < 5; ++round) {
    // The pull of 8192 took everything there was, about 4350 frames, so each round starts empty.
    // 160 outputs advance the input by exactly 147 frames and return to the same phase, which is
    // why the count does not vary.
    EXPECT_EQ(resampler_output_available(rs), 0u);
    ASSERT_EQ(resampler_push(rs, silence.data(), 147), 147u);
    EXPECT_EQ(resampler_output_available(rs), 160u) << round;
    ASSERT_EQ(resampler_pull(rs, out.data(), 8192), 160u);
  }
  // After the drain nothing more goes in and the output ends.
  resampler_drain(rs);
  EXPECT_EQ(resampler_input_space(rs), 0u);
  EXPECT_EQ(resampler_push(rs, silence.data(), 10), 0u);
  while (resampler_pull(rs, out.data(), 8192) > 0) {
  }
  EXPECT_EQ(resampler_output_available(rs), 0u);
  const uint64_t pushed = 48 + 1 + 4000 + 5 * 147;
  // This is ceil(pushed * 160 / 147) in integers: 4784 frames in give 5207.07, so 5208 come out.
  // The drain thus supplies the tail that was waiting for later input.
  EXPECT_EQ(rs->pulled, (pushed * 160 + 146) / 147);
  EXPECT_EQ(resampler_push(rs, nullptr, 1), 0u);
  EXPECT_EQ(resampler_pull(rs, nullptr, 1), 0u);
}

TEST(Resampler, ResetRestartsTheStreamAtTheGivenFraction) {
  const WavAudio sine = test::load_fixture("audio_sine_44100.wav");
  ScopedArena scoped;
  AudioResampler* rs = resampler_alloc(&scoped.arena);
  ASSERT_TRUE(resampler_init(rs, &scoped.arena, 44100, 2, 48000, 2, kBlock));
  const std::vector<float> first = convert(rs, sine.samples, 2);
  struct Case {
    double fraction;
    uint64_t position;
    uint32_t phase;
  };
  // The phase is the fraction times 160, rounded: 0.25 gives 40. 0.999 gives 159.84, which rounds
  // to a full cycle and carries into position 1 with phase 0. Values outside [0, 1) count as 0.
  const Case cases[] = {{0.5, 0, 80}, {0.0, 0, 0}, {1.0, 0, 0}, {-0.2, 0, 0}, {0.999, 1, 0}, {0.25, 0, 40}};
  for (const Case& c : cases) {
    // The stream has been drained before the first pass, so this also shows that reset reopens the
    // input without another init.
    resampler_reset(rs, c.fraction);
    EXPECT_EQ(rs->position, c.position) << c.fraction;
    EXPECT_EQ(rs->phase, c.phase) << c.fraction;
    EXPECT_EQ(rs->drained, 0u);
    EXPECT_EQ(rs->pushed, 0u);
  }
  // A reset stream repeats a fresh one exactly.
  resampler_reset(rs, 0.0);
  // Pushes of 513 frames instead of 4096 must still give the same bits.
  const std::vector<float> again = convert(rs, sine.samples, 2, {513});
  ASSERT_EQ(again.size(), first.size());
  EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * 4), 0);
}

TEST(Resampler, GcdAndBesselHelpers) {
  struct Gcd {
    uint32_t a, b, g;
  };
  // Zero is neutral, and two zeros give 0. 4294967295 is 65535 * 65537, so that row covers the top
  // of the 32-bit range.
  const Gcd gcds[] = {{0, 0, 0}, {0, 7, 7}, {9, 0, 9}, {44100, 48000, 300}, {48000, 44100, 300},
                      {192000, 48000, 48000}, {8000, 32000, 8000}, {44101, 48000, 1},
                      {4294967295u, 65535, 65535}, {1u << 31, 1u << 20, 1u << 20}};
  for (const Gcd& g : gcds) EXPECT_EQ(gcd_u32(g.a, g.b), g.g) << g.a << "," << g.b;
  // Reference values of I0.
  EXPECT_DOUBLE_EQ(bessel_i0(0.0), 1.0);
  EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-15);
  // Dividing by the reference makes the tolerance relative, since 1e-15 is finer than the spacing
  // of doubles near 427. I0 is even, so -3 is checked against the value at 3.
  EXPECT_NEAR(bessel_i0(8.0) / 427.56411572180479, 1.0, 1e-15);
  EXPECT_NEAR(bessel_i0(-3.0) / 4.8807925858650249, 1.0, 1e-15);
}

}  // namespace
}  // namespace media::audio
