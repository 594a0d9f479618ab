/*
 * Checks the clock that turns engine time into media time and back, using made-up sink readings,
 * so no device is opened and no real time passes. A clock is initialised with parameters, anchored
 * to one reading and a media time, then corrected by further readings and queried in both
 * directions. The answers are plain numbers. For an update 0 is accepted, 1 too soon, 2 rejected
 * but still anchored, 3 unanchored and 4 a clock whose parameters were refused; for a query 0 is
 * an answer, 1 no anchor, 2 busy, 3 stale and 4 out of range.
 */
#include "engine/audio/audio_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace media::audio {
namespace {

constexpr int64_t kMs = 10000;  // 100 ns units per millisecond
constexpr uint64_t kRate = 48000;
// One second rather than 0, so that times just before the anchor are still positive and are not
// refused merely for being negative.
constexpr int64_t kStart = 1000 * kMs;

// The defaults describe a good reading of the stream that ClockTest anchors, so a test names only
// what it wants to be wrong.
AudioSinkClock reading_at(uint64_t position, int64_t time, uint32_t generation = 7,
                          uint8_t valid = 1, uint64_t frequency = kRate) {
  AudioSinkClock r;
  r.device_position = position;
  r.device_frequency = frequency;
  r.engine_time = time;
  r.valid = valid;
  r.stream_generation = generation;
  return r;
}

// A sink whose device clock runs `ppm` fast against the engine clock, read
// at chosen engine times.
struct ScriptedSink {
  double ppm = 0.0;
  int64_t time = kStart;
  uint32_t generation = 7;
  // Computed from kStart each time, so rounding to whole frames does not add up over many
  // readings. At 400 ppm, one second gives 48,019 frames instead of 48,000.
  uint64_t position_at(int64_t t) const {
    const double seconds = double(t - kStart) / 1e7;
    return uint64_t(std::llround(seconds * kRate * (1.0 + ppm * 1e-6)));
  }
  AudioSinkClock advance(int64_t dt) {
    time += dt;
    return reading_at(position_at(time), time, generation);
  }
};

// Starts with position 0 at kStart standing for media time 5,000 ms, under seek generation 3 and
// speed 1. Tests that loop over cases call SetUp again for a freshly anchored clock; it does not
// reset `sink`.
struct ClockTest : ::testing::Test {
  AudioClock clock;
  ScriptedSink sink;
  void SetUp() override {
    const AudioClockParams params = audio_clock_engine_params();
    ASSERT_TRUE(audio_clock_init(&clock, &params));
    const AudioSinkClock first = reading_at(0, kStart);
    ASSERT_TRUE(audio_clock_anchor(&clock, &first, 5000 * kMs, 3, 1.0));
  }
  int64_t media_at(int64_t now) {
    AudioClockReading r{};
    EXPECT_EQ(audio_clock_media_time_at(&clock, now, &r), 0u);
    return r.media_time;
  }
};

// Each case spoils one value of an otherwise accepted set. After the refusal every call must
// decline as well, so a caller that ignores the result of init gets no made-up time. The NaN case
// matters because NaN fails every ordered comparison, and a check written as "refuse if <= 0"
// would let it through.
TEST(AudioClockParams, RefusedParametersLeaveAnUnusableClock) {
  struct Case {
    const char* what;
    void (*edit)(AudioClockParams*);
  };
  const Case cases[] = {
      {"time constant 0", [](AudioClockParams* p) { p->time_constant_s = 0.0; }},
      {"time constant NaN", [](AudioClockParams* p) { p->time_constant_s = NAN; }},
      {"drift 100000 ppm", [](AudioClockParams* p) { p->drift_ppm = 100000.0; }},
      {"drift 0", [](AudioClockParams* p) { p->drift_ppm = 0.0; }},
      {"drift infinite", [](AudioClockParams* p) { p->drift_ppm = INFINITY; }},
      {"min spacing 0", [](AudioClockParams* p) { p->min_spacing_100ns = 0; }},
      {"max below min", [](AudioClockParams* p) { p->max_spacing_100ns = p->min_spacing_100ns - 1; }},
      {"error bound 0", [](AudioClockParams* p) { p->error_bound_100ns = 0; }},
      {"stale age 0", [](AudioClockParams* p) { p->stale_age_100ns = 0; }},
      {"horizon 0", [](AudioClockParams* p) { p->horizon_100ns = 0; }},
      {"reject limit 0", [](AudioClockParams* p) { p->reject_limit = 0; }},
  };
  for (const Case& c : cases) {
    AudioClockParams params = audio_clock_engine_params();
    c.edit(&params);
    AudioClock clock;
    EXPECT_FALSE(audio_clock_init(&clock, &params)) << c.what;
    const AudioSinkClock r = reading_at(0, kStart);
    EXPECT_FALSE(audio_clock_anchor(&clock, &r, 0, 1, 1.0)) << c.what;
    EXPECT_EQ(audio_clock_update(&clock, &r), 4u) << c.what;
    AudioClockReading out{};
    EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 1u) << c.what;
    int64_t due = 0;
    uint32_t gen = 0;
    EXPECT_EQ(audio_clock_time_of_media(&clock, 0, kStart, &due, &gen), 1u) << c.what;
  }
  // The accepted side of two limits: just under 100,000 ppm, and a maximum spacing equal to the
  // minimum.
  AudioClockParams edge = audio_clock_engine_params();
  edge.drift_ppm = 99999.0;
  edge.max_spacing_100ns = edge.min_spacing_100ns;
  AudioClock clock;
  EXPECT_TRUE(audio_clock_init(&clock, &edge));
}

// All cases share one clock, so anything a refused anchor left behind would also show in the cases
// after it. The sequence staying 0 proves that nothing was published.
TEST(AudioClockAnchor, RefusesUnusableReadingsAndChangesNothing) {
  const AudioClockParams params = audio_clock_engine_params();
  AudioClock clock;
  ASSERT_TRUE(audio_clock_init(&clock, &params));
  struct Case {
    const char* what;
    AudioSinkClock reading;
    int64_t media;
    double speed;
  };
  const Case cases[] = {
      {"reading not valid", reading_at(0, kStart, 1, 0), 0, 1.0},
      {"frequency 0", reading_at(0, kStart, 1, 1, 0), 0, 1.0},
      {"negative time", reading_at(0, -1), 0, 1.0},
      {"media time none", reading_at(0, kStart), kMediaTimeNone, 1.0},
      {"speed 0.24", reading_at(0, kStart), 0, 0.24},
      {"speed 4.01", reading_at(0, kStart), 0, 4.01},
      {"speed NaN", reading_at(0, kStart), 0, NAN},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(audio_clock_anchor(&clock, &c.reading, c.media, 1, c.speed)) << c.what;
    EXPECT_EQ(clock.published.sequence.load(), 0u) << c.what;
    AudioClockReading out{};
    EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 1u) << c.what;
  }
  // Time 0, a negative media time and both ends of the speed range, 0.25 and 4.0, are allowed.
  const AudioSinkClock ok = reading_at(0, 0);
  EXPECT_TRUE(audio_clock_anchor(&clock, &ok, -5, 1, 0.25));
  EXPECT_TRUE(audio_clock_anchor(&clock, &ok, 0, 1, 4.0));
}

// Each script starts on a clock anchored at position 0 at kStart and feeds
// readings given relative to the previous accepted one; every step names the
// answer expected.
struct Step {
  int64_t dt;             // engine time after the previous reading
  int64_t error;          // device time error of the reading, 100 ns
  // Only two values have an effect: -1 repeats the last accepted position and -2 goes one frame
  // below it. With any other value the position follows from the time and the error.
  int32_t position_delta; // extra frames, or -1 for "the same position as before"
  uint8_t valid;
  uint32_t generation;
  uint64_t frequency;
  uint32_t expect;
};

// A faultless step: generation and frequency match the anchor, and the position is the one due at
// that time.
Step ok(int64_t dt) { return {dt, 0, 0, 1, 7, kRate, 0}; }
Step answer(Step s, uint32_t expect) {
  s.expect = expect;
  return s;
}

// Once unanchored, a clock stays so: after the 51 ms gap even a good reading answers 3. Going back
// by one unit must also answer 3, not 1, so the test for reversed time has to come before the one
// for spacing.
TEST_F(ClockTest, UpdateAcceptsAndRejectsByTheTable) {
  struct Script {
    const char* what;
    std::vector<Step> steps;
  };
  // An error of 25 ms puts the position 1,200 frames ahead. Rejected steps do not move the
  // reference, so repeats of this step offer the same time and position again; expecting 2 and not
  // 1 shows that spacing counts from the last accepted reading.
  const Step err25 = {10 * kMs, 25 * kMs, 0, 1, 7, kRate, 2};
  const std::vector<Script> scripts = {
      {"1.9 ms after the last is too soon", {ok(10 * kMs), answer(ok(19000), 1), ok(10 * kMs)}},
      {"exactly the minimum spacing is accepted", {ok(2 * kMs)}},
      {"a gap of 50 ms is accepted", {ok(50 * kMs)}},
      {"a gap of 51 ms unanchors", {answer(ok(51 * kMs), 3), answer(ok(10 * kMs), 3)}},
      {"three bad readings in a row unanchor", {err25, err25, answer(err25, 3)}},
      {"an accepted reading resets the count", {err25, err25, ok(10 * kMs), err25, err25, answer(err25, 3)}},
      {"an error of 19 ms is accepted", {{10 * kMs, 19 * kMs, 0, 1, 7, kRate, 0}}},
      {"a new stream generation unanchors at once", {{10 * kMs, 0, 0, 1, 8, kRate, 3}}},
      {"another frequency unanchors at once", {{10 * kMs, 0, 0, 1, 7, 44100, 3}}},
      {"a reading the sink does not vouch for is soft", {{10 * kMs, 0, 0, 0, 7, kRate, 2}, ok(10 * kMs)}},
      {"a standing position is soft", {ok(10 * kMs), {10 * kMs, 0, -1, 1, 7, kRate, 2}, ok(10 * kMs)}},
      {"time going back unanchors", {ok(10 * kMs), answer(ok(-1), 3)}},
      {"the position going back unanchors", {ok(10 * kMs), {10 * kMs, 0, -2, 1, 7, kRate, 3}}},
  };
  for (const Script& script : scripts) {
    SetUp();
    int64_t time = kStart;
    uint64_t last_position = 0;
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& s = script.steps[i];
      const int64_t t = time + s.dt;
      const double device_s = double(t - kStart + s.error) / 1e7;
      uint64_t position = uint64_t(std::llround(device_s * kRate));
      if (s.position_delta == -1) position = last_position;
      if (s.position_delta == -2) position = last_position - 1;
      const AudioSinkClock r = reading_at(position, t, s.generation, s.valid, s.frequency);
      const uint64_t sequence = clock.published.sequence.load();
      const uint32_t code = audio_clock_update(&clock, &r);
      EXPECT_EQ(code, s.expect) << script.what << ", step " << i;
      // A reading that comes too soon must not publish anything, so readers see no change of
      // sequence.
      if (code == 1) {
        EXPECT_EQ(clock.published.sequence.load(), sequence) << script.what;
      }
      // Later steps are relative to the last accepted reading, as the clock's own checks are.
      if (code == 0) {
        time = t;
        last_position = position;
      }
    }
  }
}

TEST_F(ClockTest, FollowsDriftWithinTheBoundAndClampsBeyondIt) {
  struct Case {
    double ppm;
    double expected_rate;
  };
  // The rate is bounded at 1,000 ppm either way: 400 ppm is followed as 1.0004, while 3,000 ppm is
  // held at 1.001.
  const Case cases[] = {{0.0, 1.0}, {400.0, 1.0004}, {-900.0, 0.9991}, {3000.0, 1.001}, {-3000.0, 0.999}};
  for (const Case& c : cases) {
    SetUp();
    // SetUp leaves the sink at the time the previous case reached, so it has to start again at
    // kStart with the new clock.
    sink = ScriptedSink{};
    sink.ppm = c.ppm;
    uint32_t jitter = 12345;
    double rate = 1.0;
    uint32_t unanchored_at = 0;
    for (uint32_t i = 1; i <= 2000; ++i) {
      // 10 ms apart with up to +-1 ms of jitter in the reading times.
      jitter = jitter * 1664525u + 1013904223u;
      // Steps stay between 9 and 11 ms, well inside the spacing that the table above accepts, so
      // no reading is refused for its timing.
      const int64_t dt = 10 * kMs + int64_t(jitter >> 16) % (2 * kMs) - kMs;
      const AudioSinkClock r = sink.advance(dt);
      const uint32_t code = audio_clock_update(&clock, &r);
      if (code == 3) {
        unanchored_at = i;
        break;
      }
      AudioClockReading out{};
      ASSERT_EQ(audio_clock_media_time_at(&clock, sink.time, &out), 0u);
      rate = out.rate;
      ASSERT_GE(rate, 0.999) << c.ppm;
      ASSERT_LE(rate, 1.001) << c.ppm;
    }
    // Readings count from 1, so 0 means that the clock kept its anchor throughout.
    EXPECT_EQ(unanchored_at, 0u) << c.ppm;
    // Beyond the bound the rate sits on it and the offset absorbs the rest.
    EXPECT_NEAR(rate, c.expected_rate, std::fabs(c.ppm) > 1000.0 ? 1e-12 : 20e-6) << c.ppm;
    // Compares elapsed media time with the time the device really played. At 3,000 ppm over about
    // 20 s the device gains 60 ms and the bounded rate covers only 20 ms, so without correction of
    // the offset the result would be some 40 ms out, far beyond the 0.5 ms allowed.
    const int64_t device = int64_t(double(sink.position_at(sink.time)) / kRate * 1e7);
    EXPECT_NEAR(double(media_at(sink.time) - 5000 * kMs), double(device), 0.5 * kMs) << c.ppm;
  }
}

TEST_F(ClockTest, QueriesAnswerStaleInvalidAndBusyByAge) {
  AudioClockReading out{};
  // Age counts from the last reading, here the anchor: exactly 250 ms still answers, and one unit
  // of 100 ns more is stale.
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart + 250 * kMs, &out), 0u);
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart + 250 * kMs + 1, &out), 3u);
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart + 300 * kMs, &out), 3u);
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart - 1, &out), 4u);
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart + 100 * kMs, &out), 0u);
  EXPECT_EQ(out.media_time, 5100 * kMs);
  EXPECT_EQ(out.seek_generation, 3u);
  EXPECT_EQ(out.speed, 1.0);
  // A reader that finds the sequence odd every time gives up after 4 tries.
  clock.published.sequence.fetch_add(1);
  // The odd sequence looks like a writer halfway through publishing. The second fetch_add below
  // makes it even again, so that the invalidation is tested by itself.
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 2u);
  int64_t due = 0;
  uint32_t gen = 0;
  EXPECT_EQ(audio_clock_time_of_media(&clock, 5000 * kMs, kStart, &due, &gen), 2u);
  clock.published.sequence.fetch_add(1);
  audio_clock_invalidate(&clock);
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 1u);
  EXPECT_EQ(audio_clock_time_of_media(&clock, 5000 * kMs, kStart, &due, &gen), 1u);
  const AudioSinkClock r = reading_at(100, kStart + 10 * kMs);
  // After an invalidation a good reading does not revive the clock; it takes a new anchor.
  EXPECT_EQ(audio_clock_update(&clock, &r), 3u);
}

TEST_F(ClockTest, DueTimesLieWithinTheHorizonAndInvertTheMediaTime) {
  const AudioSinkClock r = sink.advance(10 * kMs);
  ASSERT_EQ(audio_clock_update(&clock, &r), 0u);
  // The query lies 5 ms past the last reading, so the answers are extrapolated and not just read
  // back.
  const int64_t now = sink.time + 5 * kMs;
  const int64_t playing = media_at(now);
  int64_t due = 0;
  uint32_t gen = 0;
  ASSERT_EQ(audio_clock_time_of_media(&clock, playing + 1500 * kMs, now, &due, &gen), 0u);
  EXPECT_EQ(gen, 3u);
  EXPECT_NEAR(double(due - now), 1500.0 * kMs, 2.0);
  // Within the stale age the two queries invert each other.
  ASSERT_EQ(audio_clock_time_of_media(&clock, playing + 200 * kMs, now, &due, &gen), 0u);
  // Works for 200 ms because the due time is then about 205 ms after the last reading. A due time
  // 1,500 ms ahead would be stale for media_at.
  EXPECT_NEAR(double(media_at(due) - (playing + 200 * kMs)), 0.0, 1.0);
  ASSERT_EQ(audio_clock_time_of_media(&clock, playing - 1500 * kMs, now, &due, &gen), 0u);
  // The horizon applies in both directions: 1,500 ms away is answered, 2,500 ms is refused.
  EXPECT_EQ(audio_clock_time_of_media(&clock, playing + 2500 * kMs, now, &due, &gen), 4u);
  EXPECT_EQ(audio_clock_time_of_media(&clock, playing - 2500 * kMs, now, &due, &gen), 4u);
  EXPECT_EQ(audio_clock_time_of_media(&clock, kMediaTimeNone, now, &due, &gen), 4u);
  // Even for a media time close by, `now` itself must not lie before the last reading or beyond
  // the stale age.
  EXPECT_EQ(audio_clock_time_of_media(&clock, playing, sink.time - 1, &due, &gen), 4u);
  EXPECT_EQ(audio_clock_time_of_media(&clock, playing, sink.time + 251 * kMs, &due, &gen), 3u);
}

// The speeds are powers of two, so the products are exact in a double and can be compared for
// equality.
TEST(AudioClockSpeed, MediaAdvancesBySpeedPerDeviceUnit) {
  const AudioClockParams params = audio_clock_engine_params();
  for (double speed : {0.25, 0.5, 2.0, 4.0}) {
    AudioClock clock;
    ASSERT_TRUE(audio_clock_init(&clock, &params));
    const AudioSinkClock a = reading_at(0, kStart);
    ASSERT_TRUE(audio_clock_anchor(&clock, &a, 0, 1, speed));
    // 480 frames at 48,000 Hz are exactly the 10 ms that passed, so the reading brings no drift.
    // At speed 0.25 the media time is then 25,000 units, and 275,000 at 110 ms, which is
    // extrapolated without another reading.
    const AudioSinkClock b = reading_at(480, kStart + 10 * kMs);
    ASSERT_EQ(audio_clock_update(&clock, &b), 0u);
    AudioClockReading out{};
    ASSERT_EQ(audio_clock_media_time_at(&clock, kStart + 10 * kMs, &out), 0u);
    EXPECT_EQ(out.media_time, int64_t(speed * 10 * kMs)) << speed;
    ASSERT_EQ(audio_clock_media_time_at(&clock, kStart + 110 * kMs, &out), 0u);
    EXPECT_EQ(out.media_time, int64_t(speed * 110 * kMs)) << speed;
    EXPECT_EQ(out.speed, speed);
  }
}

TEST(AudioClockOverflow, ResultsThatLeaveSixtyFourBitsAreInvalid) {
  const AudioClockParams params = audio_clock_engine_params();
  AudioClock clock;
  ASSERT_TRUE(audio_clock_init(&clock, &params));
  const AudioSinkClock a = reading_at(0, kStart);
  ASSERT_TRUE(audio_clock_anchor(&clock, &a, INT64_MAX - 5, 1, 1.0));
  AudioClockReading out{};
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 0u);
  // A double cannot hold this value exactly, so the equality also shows that the anchor's media
  // time is kept as an integer.
  EXPECT_EQ(out.media_time, INT64_MAX - 5);
  // Ten units on would be INT64_MAX + 5, which has to be refused and not wrapped to a negative
  // time.
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart + 10, &out), 4u);
  // Anchoring again needs no invalidation first; the new anchor replaces the old one.
  ASSERT_TRUE(audio_clock_anchor(&clock, &a, INT64_MIN + 5, 1, 1.0));
  int64_t due = 0;
  uint32_t gen = 0;
  // The difference of the two far-apart times must not overflow either.
  EXPECT_EQ(audio_clock_time_of_media(&clock, INT64_MAX, kStart, &due, &gen), 4u);
  // The refused query has left the clock as it was.
  EXPECT_EQ(audio_clock_media_time_at(&clock, kStart, &out), 0u);
  EXPECT_EQ(out.media_time, INT64_MIN + 5);
}

}  // namespace
}  // namespace media::audio
