/*
 * Checks the speech endpointer by feeding it synthesised tones, silence and recorded fixtures,
 * then comparing frame readings, events and counters with exact positions. The fixture's feed
 * pushes a signal through and leaves one record per frame in frames and the emitted events in
 * recorder, while endpointer.last describes the latest utterance. Expected positions come from
 * adding up the frames of the signal: a frame is 160 samples, 10 ms at 16 kHz, so a tone after 50
 * silent frames begins at sample 8000. Signals meant to start an utterance open with at least 50
 * silent frames, since loud sound during warm-up is not taken as speech.
 */
#include "engine/voice/endpointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "tests/voice/speech_test_support.h"

namespace media::voice {
namespace {

using test::add_silence;
using test::add_tone;
using test::EndpointerFixture;
using test::kFrame;

// Both constants are peak amplitudes of a sine, so the RMS level is 3 dB lower: 0.02 / sqrt(2) =
// 0.01414, which is -37 dBFS, and 0.0018 gives -57.9 dBFS.
constexpr double kStrong = 0.02;   // 1 kHz at about -37 dBFS: strong over the -80 dB floor
constexpr double kWeak = 0.0018;   // about -58 dBFS: active, below the start level

// Gives the first sample of a frame, which is also the exclusive end of the frame before it. The
// frame number is widened before the multiplication so that the product is formed in 64 bits.
uint64_t at_frame(uint32_t frame) { return uint64_t{frame} * kFrame; }

TEST(Endpointer, SineLevelAndCrossingsMatchSox) {
  EndpointerFixture f;
  f.feed(test::read_voice_fixture("ep_sine1k.wav"));
  FILE* stats = std::fopen(test::voice_fixture("ep_sine1k.stats").c_str(), "r");
  ASSERT_NE(stats, nullptr);
  // Starts as NaN because sscanf leaves the variable untouched on lines that do not match; if no
  // line carries the RMS level, the isnan check below stops the test.
  double rms_db = std::numeric_limits<double>::quiet_NaN();
  char line[256];
  while (std::fgets(line, sizeof(line), stats) != nullptr) {
    std::sscanf(line, "RMS lev dB %lf", &rms_db);
  }
  std::fclose(stats);
  ASSERT_FALSE(std::isnan(rms_db));
  ASSERT_GE(f.frames.size(), 90u);
  // The 80 Hz high-pass lifts 1 kHz by 0.11 dB; frames past the filter's
  // settling all read the same level.
  for (size_t i = 10; i < 90; ++i) {
    EXPECT_NEAR(f.frames[i].info.level_dbfs, rms_db + 0.11, 0.02) << "frame " << i;
    // A 10 ms frame of 1 kHz holds 20 crossings, so one crossing more or less moves the reading by
    // 50 Hz, which is the tolerance.
    EXPECT_NEAR(f.frames[i].info.zero_crossing_hz, 1000.0, 50.0) << "frame " << i;
  }
}

TEST(Endpointer, ConfigurationRangesAndRingSize) {
  const EndpointerConfig good = endpointer_config_speech();
  // The 400 ms lookback alone is 6400 samples, so 8192 is the next power of two that can hold it.
  EXPECT_EQ(endpointer_ring_size(good), 8192u);
  EndpointerConfig small = good;
  small.lookback_ms = 50;
  small.preroll_ms = 10;
  EXPECT_EQ(endpointer_ring_size(small), 2048u);  // 800 + 320 samples
  small.lookback_ms = 40;
  small.preroll_ms = 0;
  EXPECT_EQ(endpointer_ring_size(small), 1024u);

  // One changed field per case, applied to a fresh copy of the speech settings, so a refusal can
  // be blamed on that field. Where a limit depends on other fields the value sits right at its
  // edge: 100 ms pre-roll plus 40 ms minimum speech makes a lookback of 140 valid and 139 not, and
  // 40 ms speech plus 250 ms silence makes a maximum of 289 too short.
  struct Case {
    const char* name;
    void (*mend)(EndpointerConfig*);
    bool valid;
  };
  const Case cases[] = {
      {"speech settings", [](EndpointerConfig*) {}, true},
      {"continue margin above start margin", [](EndpointerConfig* c) { c->continue_margin_db = 13.0f; }, false},
      {"positive start level", [](EndpointerConfig* c) { c->start_level_dbfs = 1.0f; }, false},
      {"crossing band low at high", [](EndpointerConfig* c) { c->zero_crossing_low_hz = 2400.0f; }, false},
      {"lookback below pre-roll + minimum speech", [](EndpointerConfig* c) { c->lookback_ms = 139; }, false},
      {"lookback exactly pre-roll + minimum speech", [](EndpointerConfig* c) { c->lookback_ms = 140; }, true},
      {"rate too low", [](EndpointerConfig* c) { c->sample_rate = 7999; }, false},
      {"frame of 21 ms", [](EndpointerConfig* c) { c->frame_ms = 21; }, false},
      {"NaN margin", [](EndpointerConfig* c) { c->start_margin_db = std::nanf(""); }, false},
      {"infinite floor rise", [](EndpointerConfig* c) { c->floor_rise_silence_db_per_s = INFINITY; }, false},
      {"no rise in silence", [](EndpointerConfig* c) { c->floor_rise_silence_db_per_s = 0.0f; }, false},
      {"no rise in speech", [](EndpointerConfig* c) { c->floor_rise_speech_db_per_s = 0.0f; }, true},
      {"stationarity under four frames", [](EndpointerConfig* c) { c->stationarity_ms = 39; }, false},
      {"maximum below speech + silence", [](EndpointerConfig* c) { c->max_utterance_ms = 289; }, false},
  };
  for (const Case& c : cases) {
    core::Arena arena;
    core::arena_construct(&arena);
    ASSERT_TRUE(core::arena_init(&arena, 1 << 16));
    EndpointerConfig config = good;
    c.mend(&config);
    Endpointer e;
    endpointer_construct(&e);
    EXPECT_EQ(endpointer_init(&e, &arena, config), c.valid) << c.name;
    // A refused configuration must leave no ring behind, because a null ring is how an endpointer
    // shows that it is not initialised.
    EXPECT_EQ(e.ring != nullptr, c.valid) << c.name;
    core::arena_release(&arena);
  }
}

TEST(Endpointer, SecondInitFullArenaAndUninitialisedFeeds) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 16384));
  Endpointer e;
  endpointer_construct(&e);
  float samples[200] = {};
  SampleView view{samples, 200};
  EXPECT_EQ(endpointer_push(&e, &view, nullptr, nullptr), EndpointerState::Quiet);
  // Push reports what it consumed by shrinking the view, so an unchanged count means that the
  // caller still owns the 200 samples.
  EXPECT_EQ(view.count, 200u);  // nothing taken
  EXPECT_EQ(endpointer_write_span(&e).count, 0u);
  // The speech settings need 8192 floats of 4 bytes, 32768 bytes, twice what this 16384-byte arena
  // holds.
  EXPECT_FALSE(endpointer_init(&e, &arena, endpointer_config_speech()));  // 32 KiB ring does not fit
  EXPECT_EQ(e.ring, nullptr);
  core::arena_release(&arena);

  EndpointerFixture f;
  // The fixture has already initialised this endpointer, so a second init is refused and the
  // checks below run on the first one's state.
  EXPECT_FALSE(endpointer_init(&f.endpointer, &f.arena, endpointer_config_speech()));
  // A commit above the span is ignored; the span never passes one frame.
  EXPECT_EQ(endpointer_write_span(&f.endpointer).count, kFrame);
  endpointer_commit(&f.endpointer, kFrame + 1, nullptr, nullptr);
  EXPECT_EQ(f.endpointer.write_position, 0u);
  endpointer_commit(&f.endpointer, 100, nullptr, nullptr);
  // The span is what remains of the current frame: 160 - 100 = 60.
  EXPECT_EQ(endpointer_write_span(&f.endpointer).count, 60u);
}

// The tone lasts 30 frames, 300 ms, far above the level of kStrong, yet no frame may be active
// while the endpointer is warming up.
TEST(Endpointer, WarmUpNeverStartsHoweverLoud) {
  EndpointerFixture f;
  std::vector<float> signal;
  add_tone(&signal, 30, 1000, 0.5);
  f.feed(signal);
  ASSERT_EQ(f.frames.size(), 30u);
  for (const auto& frame : f.frames) EXPECT_FALSE(frame.info.active);
  EXPECT_EQ(f.endpointer.utterances_started, 0u);
  EXPECT_TRUE(f.recorder.events.empty());
}

// A start needs four strong frames in a row. The first block puts a weak frame fourth, at index
// 53: it is active but not strong, so the run stops at three.
TEST(Endpointer, FourStrongFramesStartThreeDoNot) {
  {
    EndpointerFixture f;
    std::vector<float> signal;
    add_silence(&signal, 50);
    add_tone(&signal, 3, 1000, kStrong);
    add_tone(&signal, 1, 1000, kWeak);
    add_silence(&signal, 40);
    f.feed(signal);
    EXPECT_TRUE(f.frames[52].info.strong);
    EXPECT_TRUE(f.frames[53].info.active);
    EXPECT_FALSE(f.frames[53].info.strong);
    EXPECT_EQ(f.endpointer.utterances_started, 0u);
  }
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 50);
  add_tone(&signal, 4, 1000, kStrong);
  add_silence(&signal, 40);
  f.feed(signal);
  ASSERT_EQ(f.endpointer.utterances_started, 1u);
  // Frames 50 to 53 are the four strong ones, and the start is reported on the fourth, not after
  // the run is over.
  EXPECT_EQ(f.frames[53].state, EndpointerState::Started);
  const auto starts = f.recorder.of_kind(EndpointerEventKind::UtteranceStart);
  ASSERT_EQ(starts.size(), 1u);
  // The start reaches 100 ms before the first active frame.
  EXPECT_EQ(starts[0]->position, at_frame(50) - 1600);
  EXPECT_EQ(f.endpointer.last.speech_start, at_frame(50));
  EXPECT_EQ(f.endpointer.last.emitted_start, at_frame(50) - 1600);
  EXPECT_EQ(f.endpointer.last.speech_end, at_frame(54));
  EXPECT_EQ(f.endpointer.last.speech_samples, at_frame(4));
  // Every emitted sample comes back in order, exactly as fed.
  uint64_t next = starts[0]->position;
  for (const auto& e : f.recorder.events) {
    if (e.kind == EndpointerEventKind::UtteranceEnd) continue;
    EXPECT_EQ(e.position, next);
    for (uint32_t i = 0; i < e.count; ++i) ASSERT_EQ(e.samples[i], signal[e.position + i]);
    next += e.count;
  }
  EXPECT_EQ(next - starts[0]->position, f.endpointer.last.emitted_samples);
}

TEST(Endpointer, StartIsBoundedByLookbackAndPreviousEnd) {
  // 50 weak active frames before the strong run: the start goes back no
  // more than 400 ms from the current frame end.
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 60);
  add_tone(&signal, 50, 1000, kWeak);
  add_tone(&signal, 4, 1000, kStrong);
  add_silence(&signal, 30);
  f.feed(signal);
  ASSERT_EQ(f.endpointer.utterances_started, 1u);
  // The strong run is frames 110 to 113, so the current frame ends at 114 * 160 = 18240. Going
  // back 6400 samples gives 11840, the start of frame 74; the weak frames 60 to 73 are left out,
  // and the pre-roll cannot reach further back either.
  const uint64_t end = at_frame(114);
  EXPECT_EQ(f.endpointer.last.speech_start, end - 6400);
  EXPECT_EQ(f.endpointer.last.emitted_start, end - 6400);

  // A second utterance 5 frames after the first ended: its pre-roll stops
  // at the previous end.
  EndpointerFixture g;
  std::vector<float> two;
  add_silence(&two, 50);
  add_tone(&two, 6, 1000, kStrong);
  add_silence(&two, 25);  // ends the first at frame 81
  add_silence(&two, 5);
  add_tone(&two, 6, 1000, kStrong);
  add_silence(&two, 30);
  g.feed(two);
  ASSERT_EQ(g.endpointer.utterances_started, 2u);
  const auto starts = g.recorder.of_kind(EndpointerEventKind::UtteranceStart);
  ASSERT_EQ(starts.size(), 2u);
  // Speech resumes at frame 86, sample 13760. A full pre-roll would begin at 12160, inside the
  // first utterance, so it is cut to that utterance's end at 81 * 160 = 12960 and no sample is
  // emitted twice.
  EXPECT_EQ(starts[1]->position, at_frame(81));
  EXPECT_EQ(g.endpointer.last.speech_start, at_frame(86));
}

// The 24 quiet frames 60 to 83 are bridged, and the tone at 84 resets the quiet count. The second
// pause begins at 94, and its 25th frame, 118, ends the utterance.
TEST(Endpointer, TwentyFiveQuietFramesEndTwentyFourDoNot) {
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 50);
  add_tone(&signal, 10, 1000, kStrong);
  add_silence(&signal, 24);
  add_tone(&signal, 10, 1000, kStrong);
  add_silence(&signal, 25);
  add_silence(&signal, 10);
  f.feed(signal);
  EXPECT_FALSE(f.frames[60].info.active);  // the filter's tail is quiet
  ASSERT_EQ(f.endpointer.utterances_started, 1u);
  const auto ends = f.recorder.of_kind(EndpointerEventKind::UtteranceEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]->position, at_frame(119));
  EXPECT_EQ(f.frames[118].state, EndpointerState::Ended);
  // The speech end is where the last active frame stopped, 25 frames before the end event. Speech
  // samples count the two tones of ten frames and leave out the pause between them.
  EXPECT_EQ(f.endpointer.last.speech_end, at_frame(94));
  EXPECT_EQ(f.endpointer.last.cut, 0);
  EXPECT_EQ(f.endpointer.last.speech_samples, at_frame(20));
}

TEST(Endpointer, HighAndLowTonesNeverStartButKeepSpeechGoing) {
  for (const char* name : {"ep_tone3k.wav", "ep_hum50.wav"}) {
    EndpointerFixture f;
    f.feed(test::read_voice_fixture(name));
    // The onset frame of the tone holds one extra crossing; every frame of
    // the steady tone is not strong, and active until the two blocks inside
    // it (frames 60..119) lift the floor.
    uint32_t active = 0;
    for (size_t i = 52; i < 148; ++i) {
      active += f.frames[i].info.active;
      EXPECT_FALSE(f.frames[i].info.strong) << name << " frame " << i;
    }
    // Frames 52 to 119 are 120 - 52 = 68 frames; from 120 on the lifted floor makes the same tone
    // inactive.
    EXPECT_EQ(active, 68u) << name;
    EXPECT_EQ(f.endpointer.utterances_started, 0u) << name;
  }
  // Inside an utterance a 3 kHz tone counts as speech.
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 50);
  add_tone(&signal, 10, 1000, 0.1);
  add_tone(&signal, 50, 3000, 0.03);
  add_silence(&signal, 40);
  f.feed(signal);
  ASSERT_EQ(f.endpointer.utterances_started, 1u);
  EXPECT_EQ(f.endpointer.last.speech_end, at_frame(110));
  const auto ends = f.recorder.of_kind(EndpointerEventKind::UtteranceEnd);
  ASSERT_EQ(ends.size(), 1u);
  // The 3 kHz tone fills frames 60 to 109, so the quiet count starts at 110 and reaches 25 at the
  // end of frame 134.
  EXPECT_EQ(ends[0]->position, at_frame(135));
}

TEST(Endpointer, ContinuousSpeechIsCutAtTwelveSeconds) {
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 50);
  // Alternating levels 10 dB apart keep stationarity from lifting the floor.
  for (int i = 0; i < 65; ++i) {
    add_tone(&signal, 10, 1000, 0.1);
    add_tone(&signal, 10, 1000, 0.0316);
  }
  f.feed(signal);
  ASSERT_GE(f.endpointer.utterances_started, 1u);
  const auto ends = f.recorder.of_kind(EndpointerEventKind::UtteranceEnd);
  ASSERT_EQ(ends.size(), 1u);
  const uint64_t emitted_start = at_frame(50) - 1600;
  // Twelve seconds are 192000 samples, counted from the emitted start with its pre-roll, not from
  // the first speech frame: 6400 + 192000 = 198400, the end of frame 1239.
  EXPECT_EQ(ends[0]->position, emitted_start + 192000);
  EXPECT_EQ(f.endpointer.utterances_cut, 1u);
  // The speech goes on, so the next strong run starts a second utterance.
  EXPECT_EQ(f.recorder.of_kind(EndpointerEventKind::UtteranceStart).size(), 2u);
  // The first utterance's record kept the cut flag.
  EndpointerFixture g;
  // Feeding stops exactly at the cut; any further speech could start the second utterance and
  // replace the record in last.
  std::vector<float> part(signal.begin(), signal.begin() + static_cast<long>(emitted_start + 192000));
  g.feed(part);
  EXPECT_EQ(g.endpointer.last.cut, 1);
  EXPECT_EQ(g.endpointer.last.emitted_samples, 192000u);
}

TEST(Endpointer, SteadyNoiseLiftsTheFloorVaryingNoiseDoesNot) {
  EndpointerFixture f;
  f.feed(test::read_voice_fixture("ep_noise.wav"));
  ASSERT_GE(f.frames.size(), 300u);
  // Noise from frame 50: blocks 60..89 and 90..119 lie inside it.
  float lowest = 0.0f;
  for (size_t i = 60; i < 120; ++i) lowest = i == 60 ? f.frames[i].info.level_dbfs
                                                     : std::min(lowest, f.frames[i].info.level_dbfs);
  EXPECT_LT(f.frames[118].info.floor_db, -70.0f);
  // The floor jumps in one step, when the second block closes, to the quietest level within both
  // blocks; one frame earlier it is still below -70 dB.
  EXPECT_EQ(f.frames[119].info.floor_db, lowest);
  uint32_t active_after = 0;
  for (size_t i = 121; i < f.frames.size(); ++i) active_after += f.frames[i].info.active;
  EXPECT_EQ(active_after, 0u);
  EXPECT_EQ(f.endpointer.utterances_started, 0u);

  EndpointerFixture g;
  g.feed(test::read_voice_fixture("ep_noise_varying.wav"));
  ASSERT_GE(g.frames.size(), 300u);
  for (size_t i = 51; i < g.frames.size(); ++i) {
    const float rise = g.frames[i].info.floor_db - g.frames[i - 1].info.floor_db;
    ASSERT_TRUE(g.frames[i].info.active) << i;
    // 0.02 dB per 10 ms frame is a rise of 2 dB per second, the slow drift that remains while
    // frames are active and no stationary block is found.
    EXPECT_NEAR(rise, 0.02f, 1e-4f) << "frame " << i;
  }
  EXPECT_EQ(g.endpointer.utterances_started, 0u);  // white noise crosses too often to be strong
}

// The ten bad frames alternate infinity and NaN. A single one of them in a sum of squares would
// spoil the level of the whole frame, so a reading of exactly -120 dB shows that they were
// replaced before measuring.
TEST(Endpointer, NonFiniteSamplesAreSilence) {
  EndpointerFixture f;
  std::vector<float> signal;
  add_silence(&signal, 50);
  std::vector<float> bad(kFrame * 10, std::numeric_limits<float>::quiet_NaN());
  for (size_t i = 0; i < bad.size(); i += 2) bad[i] = INFINITY;
  signal.insert(signal.end(), bad.begin(), bad.end());
  f.feed(signal);
  for (size_t i = 50; i < 60; ++i) {
    EXPECT_EQ(f.frames[i].info.level_dbfs, -120.0f);
    EXPECT_FALSE(f.frames[i].info.active);
  }
  EXPECT_EQ(f.endpointer.utterances_started, 0u);
}

}  // namespace
}  // namespace media::voice
