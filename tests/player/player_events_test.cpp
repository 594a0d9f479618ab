// Events, commands, published state, event logs and the small shared
// operations of the player session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/event_log.h"
#include "engine/player/player_events.h"
#include "engine/player/player_session.h"
#include "engine/player/present_step.h"
#include "engine/render/quality_governor.h"
#include "engine/render/status_texts.h"

using namespace media;
using namespace media::player;

namespace {

// Builds a session inside a raw block aligned to 64 bytes. As the memory does not come from new,
// the destructor undoes it by hand and in this order: player_session_destroy while the object is
// still alive, then the C++ destructor, then free.
struct SessionStorage {
  SessionStorage() : block(static_cast<uint8_t*>(std::aligned_alloc(64, sizeof(PlayerSession)))) {
    session = player_session_init(block, nullptr);
  }
  ~SessionStorage() {
    player_session_destroy(session);
    session->~PlayerSession();
    std::free(block);
  }
  uint8_t* block;
  PlayerSession* session;
};

// Polling removes events, so each call returns just what was queued since the last one. Tests also
// call it to throw away events they do not check.
std::vector<PlayerEventRecord> drain_events(PlayerSession* s) {
  std::vector<PlayerEventRecord> out;
  PlayerEventRecord e;
  while (player_poll_event(s, &e)) out.push_back(e);
  return out;
}

// Reduces events to their kinds, so that one comparison checks number and order together.
std::vector<uint32_t> kinds(const std::vector<PlayerEventRecord>& events) {
  std::vector<uint32_t> k;
  for (const auto& e : events) k.push_back(e.kind);
  return k;
}

}  // namespace

TEST(PlayerEvents, UnpolledEventsAreCountedOnTheNextThatFits) {
  SessionStorage st;
  PlayerSession* s = st.session;
  PlayerEventRecord e{};
  // The queue holds 256 events. Of the 300 pushed, tokens 0 to 255 stay and the last 44 are lost:
  // a full queue refuses the new event instead of overwriting the oldest.
  for (uint32_t i = 0; i < 300; ++i) {
    e.kind = kPlayerEventPosition;
    e.token = i;
    player_event_push(s, e);
  }
  std::vector<PlayerEventRecord> got = drain_events(s);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().token, 0u);
  EXPECT_EQ(got.back().token, 255u);
  // The losses came after these events, so none of them reports any. The count waits for the next
  // push that succeeds.
  for (const auto& g : got) EXPECT_EQ(g.dropped_before, 0u);
  e.token = 1000;
  player_event_push(s, e);
  e.token = 1001;
  player_event_push(s, e);
  got = drain_events(s);
  ASSERT_EQ(got.size(), 2u);
  // The first event after the gap carries 300 - 256 = 44 and clears the count, so the one behind
  // it reports 0.
  EXPECT_EQ(got[0].dropped_before, 44u);
  EXPECT_EQ(got[1].dropped_before, 0u);

  // The same failure flag becomes a different public result by kind: 7 for a command, 6 for a
  // run's end. The conversion fills in struct_size itself.
  MediaEvent pub;
  PlayerEventRecord failed{};
  failed.kind = kPlayerEventCommandResult;
  failed.failed_or_refused = 1;
  player_event_to_public(failed, &pub);
  EXPECT_EQ(pub.struct_size, 80u);
  EXPECT_EQ(pub.result, 7u);
  failed.kind = kPlayerEventRunEnded;
  player_event_to_public(failed, &pub);
  EXPECT_EQ(pub.result, 6u);
}

TEST(PlayerEvents, CommandTextLimitAndEightAnswersAPass) {
  SessionStorage st;
  PlayerSession* s = st.session;
  // With its terminating zero, a text of 231 bytes takes 232. The longer one is refused whole, not
  // cut, so just one command is waiting afterwards.
  const std::string fits(231, 'a');
  const std::string too_long(232, 'a');
  EXPECT_TRUE(player_post_command(s, fits.data(), uint32_t(fits.size()), 1));
  EXPECT_FALSE(player_post_command(s, too_long.data(), uint32_t(too_long.size()), 2));
  // Peeking leaves the command in the ring; the drain below is what consumes it.
  auto* queued = static_cast<core::QueuedCommand*>(core::spsc_ring_peek(&s->commands));
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->text_length, 231u);
  EXPECT_EQ(queued->text[231], '\0');
  // Clears the long command and its answer, so that the counts below start from empty queues.
  player_drain_commands(s);
  drain_events(s);

  // Nine texts and one control make ten entries in one queue, answered in the order they were
  // posted. The first pass takes tokens 100 to 107 and leaves 108 and 200 for the second.
  for (uint32_t i = 0; i < 9; ++i) {
    const char* text = "pause";
    ASSERT_TRUE(player_post_command(s, text, 5, 100 + i));
  }
  ASSERT_TRUE(player_post_control(s, 99, 1.0, 200));
  player_drain_commands(s);
  std::vector<PlayerEventRecord> first = drain_events(s);
  ASSERT_EQ(first.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(first[i].kind, uint32_t(kPlayerEventCommandResult));
    EXPECT_EQ(first[i].token, 100 + i);
    // No executor is bound yet: every understood command is refused.
    EXPECT_EQ(first[i].failed_or_refused, 1u);
  }
  player_drain_commands(s);
  std::vector<PlayerEventRecord> second = drain_events(s);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].token, 108u);
  EXPECT_EQ(second[1].token, 200u);
  EXPECT_EQ(second[1].failed_or_refused, 1u);  // an unknown control operation
}

// Plays a script of readings against one session, which remembers what it last published. An event
// comes from a change between two steps, so the steps depend on their order and a new one affects
// those after it.
TEST(PlayerEvents, PublishStateFollowsTheScriptedReadings) {
  SessionStorage st;
  PlayerSession* s = st.session;
  s->duration = 100000000;
  PresenterReadings r;
  presenter_readings_init(&r);
  int64_t now = 1000000000;
  struct Step {
    const char* what;
    int64_t advance;
    uint8_t paused;
    uint32_t landed;
    uint32_t newest;
    uint32_t fullscreen;
    std::vector<uint32_t> expect;
  };
  // Advances are in 100 ns units, so 1000000 is 0.1 s. After "started" two steps of 500000 make up
  // the interval and bring the second position event. Pausing sends a position at once, whatever
  // the interval. Resuming restarts the interval: no position follows, though more than 0.5 s has
  // passed since the last, until the final step is 1003000 past the resume. A landing is reported
  // only if it is newer than the first and also the newest requested, so 3 of 4 stays silent.
  const Step steps[] = {
      {"first publication", 0, 0, 0, 1, 0, {2}},
      {"not started: no position events", 2000000, 0, 0, 1, 0, {}},
      {"started", 0, 0, 0, 1, 0, {3}},
      {"under 0.1 s", 500000, 0, 0, 1, 0, {}},
      {"0.1 s later", 500000, 0, 0, 1, 0, {3}},
      {"first landing is silent", 1000, 0, 1, 1, 0, {}},
      {"pause", 1000, 1, 1, 1, 0, {2, 3}},
      {"paused: no position events", 5000000, 1, 1, 1, 0, {}},
      {"resume", 1000, 0, 1, 1, 0, {2}},
      {"a newer landing", 1000, 0, 2, 2, 0, {4}},
      {"a landing that is not the newest", 1000, 0, 3, 4, 0, {}},
      {"fullscreen", 1000, 0, 3, 4, 1, {6}},
      {"0.1 s since the resume", 1000000, 0, 3, 4, 1, {3}},
  };
  for (const Step& step : steps) {
    now += step.advance;
    // The step is found by its label. If the label is changed in the table alone, playback_start
    // is not set and the expected position events do not come.
    if (std::strcmp(step.what, "started") == 0) s->playback_start.store(now);
    s->paused = step.paused;
    s->seek_generation = step.newest;
    r.landed_generation = step.landed;
    r.landed_picture_time = 12345;
    r.landing_latency = 777;
    // The change from 0 to 1 brings the event; the last step keeps 1 and brings no second one.
    r.fullscreen_requests = step.fullscreen;
    player_publish_state(s, r, now);
    const std::vector<PlayerEventRecord> got = drain_events(s);
    EXPECT_EQ(kinds(got), step.expect) << step.what;
    for (const auto& e : got) {
      if (e.kind == kPlayerEventSeekLanded) {
        EXPECT_EQ(e.position, 12345);
        EXPECT_EQ(e.target, 777);
      }
      // An event carries the pause state of the step that sent it, including the position sent by
      // the pause itself.
      EXPECT_EQ(e.paused, step.paused) << step.what;
    }
  }
  const PlayerStateCopy copy = player_copy_state(s);
  EXPECT_EQ(copy.duration, 100000000);
  EXPECT_EQ(copy.paused, 0);
  EXPECT_FLOAT_EQ(copy.volume, 1.0f);
}

// Checks the order in which sources are asked: a seek in flight gives its target, then a clock
// anchored for the newest generation is used, and otherwise the time of the picture shown. A pause
// also falls back to the picture.
TEST(PlayerEvents, PositionFollowsTheSeekThenTheClockThenThePicture) {
  SessionStorage st;
  PlayerSession* s = st.session;
  PresenterReadings r;
  presenter_readings_init(&r);
  r.ui_position = 5000;
  r.landed_generation = 1;
  EXPECT_EQ(player_position(s, r, 1000), 5000);  // no clock, nothing in flight
  s->seek_generation = 2;
  s->last_seek_target = 90000000;
  EXPECT_EQ(player_position(s, r, 1000), 90000000);  // in flight
  r.landed_generation = 2;
  audio::AudioSinkClock reading{0, 48000, 10000000, 1, 1};
  // Media time 90000000 is tied to the reading for generation 2. The question is put at 10000000,
  // the time in the reading, so nothing is added and the answer is exact.
  ASSERT_TRUE(audio::audio_clock_anchor(&s->audio_clock, &reading, 90000000, 2, 1.0));
  EXPECT_EQ(player_position(s, r, 10000000), 90000000);
  s->paused = 1;
  EXPECT_EQ(player_position(s, r, 10000000), 5000);
  s->paused = 0;
  // The same anchor under generation 1 is ignored, as the newest seek is 2. Without that check,
  // the time from before a seek would show after it.
  ASSERT_TRUE(audio::audio_clock_anchor(&s->audio_clock, &reading, 90000000, 1, 1.0));
  EXPECT_EQ(player_position(s, r, 10000000), 5000);  // the clock answers for an older generation
}

TEST(PlayerEvents, PixelAspectReduction) {
  struct Case {
    uint64_t w, h, rw, rh;
  };
  // 20:10 is divided by 10 to 2:1, while 64:45 and 40:33 share no factor and stay. A zero on
  // either side gives 1:1. So does a ratio beyond 8 to 1: 8:1 is kept, 9:1 and 1:9 are not.
  const Case cases[] = {{9, 1, 1, 1}, {0, 5, 1, 1}, {5, 0, 1, 1}, {64, 45, 64, 45},
                        {20, 10, 2, 1}, {8, 1, 8, 1}, {1, 9, 1, 1}, {40, 33, 40, 33}};
  for (const Case& c : cases) {
    // Width sits in the low 32 bits and height in the high ones, in argument and result alike. The
    // fields are 64 bits wide so that the shift by 32 keeps the height.
    EXPECT_EQ(pixel_aspect_reduce(c.w | c.h << 32), c.rw | c.rh << 32) << c.w << ":" << c.h;
  }
}

TEST(PlayerEvents, FrameRingAbsentMeansNoFrames) {
  SessionStorage st;
  MediaFrameInfo f;
  EXPECT_FALSE(player_poll_frame(st.session, &f));
}

TEST(EventLog, RecentEntriesAndTheirSequence) {
  auto log = std::make_unique<EventLog>();
  event_log_init(log.get());
  EventLogEntry out[256];
  uint64_t first = 99;
  EXPECT_EQ(event_log_read_recent(log.get(), out, 10, &first), 0u);
  for (uint32_t i = 0; i < 5; ++i) event_log_append(log.get(), i, kEventSeekApplied, 1, i, i * 2, i * 3);
  // A capacity of zero or a null buffer reads nothing, even though five entries are there.
  EXPECT_EQ(event_log_read_recent(log.get(), out, 0, &first), 0u);
  EXPECT_EQ(event_log_read_recent(log.get(), nullptr, 10, &first), 0u);
  ASSERT_EQ(event_log_read_recent(log.get(), out, 10, &first), 5u);
  // Receives the sequence number of the oldest entry in the range read, counted from 0 since the
  // log was set up.
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(out[4].value, 4u);
  EXPECT_EQ(out[4].kind, kEventSeekApplied);
  EXPECT_EQ(out[4].sub, 1);
  EXPECT_EQ(out[4].arg2, 12u);
  // Brings the total to 300 in a ring of 256, so the oldest kept is 300 - 256 = 44. A request for
  // three starts at 300 - 3 = 297.
  for (uint32_t i = 5; i < 300; ++i) event_log_append(log.get(), i, kEventDrop, 0, i, 0, 0);
  ASSERT_EQ(event_log_read_recent(log.get(), out, 256, &first), 256u);
  EXPECT_EQ(first, 44u);
  EXPECT_EQ(out[0].value, 44u);
  EXPECT_EQ(out[255].value, 299u);
  // The count is limited to the 256 entries kept, which is also all that out has room for.
  ASSERT_EQ(event_log_read_recent(log.get(), out, 1000, &first), 256u);
  ASSERT_EQ(event_log_read_recent(log.get(), out, 3, &first), 3u);
  EXPECT_EQ(first, 297u);

  // An entry caught mid-write (odd sequence) is skipped.
  log->entries[299 & 255].sequence.store(2 * 299 + 1);
  // Entry 299 lies in slot 299 & 255 = 43. Skipping it leaves 297 and 298; the reader does not go
  // back to 296 to make up the three, and first still names the start of the range.
  ASSERT_EQ(event_log_read_recent(log.get(), out, 3, &first), 2u);
  EXPECT_EQ(first, 297u);
  EXPECT_EQ(out[1].value, 298u);
  EXPECT_STREQ(event_kind_name(kEventDeviceRecovered), "DeviceRecovered");
  EXPECT_STREQ(event_kind_name(99), "?");
}

// The flight recorder tells a tier change as the governor decided it: the
// level left, the level taken and the p95 it was judged by; the view keeps
// the first such entry's p95.
TEST(EventLog, TierChangeTellsTheGovernorsDecision) {
  SessionStorage st;
  PlayerSession* s = st.session;
  render::QualityGovernor* g = &s->view.conversion.governor;
  render::quality_init(g, render::quality_default_settings());
  // In 100 ns units: 41.7 ms allowed, 50.0 ms measured. As the samples are equal, their p95 is
  // exactly 500'000 however many the governor needs.
  const int64_t budget = 416'667, slow = 500'000;
  bool changed = false;
  // Stops at the first change, so that further slow samples cannot cause a second one and spoil
  // the count of one entry below.
  for (int64_t i = 0; i < 8 && !changed; ++i) changed = render::quality_add_sample(g, g->level, slow, 1, budget, 100 + i, -1);
  ASSERT_TRUE(changed);
  PresenterReadings r;
  presenter_readings_init(&r);
  // The log compares readings, not the governor itself, so they must be filled again after a
  // change for it to be noticed.
  player_fill_readings(s, &r);
  player_log_presenter_events(s, r, 200);
  EventLogEntry out[4];
  ASSERT_EQ(event_log_read_recent(&s->presentation_log, out, 4, nullptr), 1u);
  char line[160];
  render::event_log_line_text(&out[0], 0, line, sizeof line);
  EXPECT_STREQ(line, "Edge-directed \xE2\x86\x92 Fast bilinear (GPU 50.0 ms)");
  // The text's 50.0 ms is this p95 of 500'000; the budget it exceeded is stored next to it but not
  // printed.
  EXPECT_EQ(out[0].arg1, uint64_t(slow));
  EXPECT_EQ(out[0].arg2, uint64_t(budget));
  EXPECT_EQ(s->view.first_tier_set, 1u);
  EXPECT_EQ(s->view.first_tier_p95, uint64_t(slow));
  // A later change by hand is logged too, but the first one stays.
  render::quality_set_mode(g, render::kQualityNeural, 300);
  player_fill_readings(s, &r);
  player_log_presenter_events(s, r, 400);
  ASSERT_EQ(event_log_read_recent(&s->presentation_log, out, 4, nullptr), 2u);
  // The change starts from the level the governor had taken, and the text has no GPU time, since
  // no measurement led to it.
  render::event_log_line_text(&out[1], 0, line, sizeof line);
  EXPECT_STREQ(line, "Fast bilinear \xE2\x86\x92 Neural super-resolution");
  EXPECT_EQ(s->view.first_tier_p95, uint64_t(slow));
}

TEST(EventLog, PresenterChangesBecomeEntries) {
  SessionStorage st;
  PlayerSession* s = st.session;
  PresenterReadings r;
  presenter_readings_init(&r);
  EventLogEntry out[16];
  // Freshly initialised readings match what the session starts with, so there is no change to log.
  player_log_presenter_events(s, r, 10);
  EXPECT_EQ(event_log_read_recent(&s->presentation_log, out, 16, nullptr), 0u);
  r.landed_generation = 1;  // the first landing of a run
  player_log_presenter_events(s, r, 20);
  EXPECT_EQ(event_log_read_recent(&s->presentation_log, out, 16, nullptr), 0u);
  // Four changes are handed over in one call. They are logged in a fixed order: landing, tier,
  // drop, zoom.
  r.landed_generation = 2;
  r.landing_time = 30;
  r.landed_picture_time = 40;
  r.pictures_dropped = 1;
  r.drop_flag = 1;
  r.drop_byte = 3;
  r.zoom = 1.5f;
  r.centre_x = 0.25f;
  r.tier_changes = 1;
  r.tier_state[0] = 1;
  r.tier_state[1] = 2;
  r.tier_state[2] = 3;
  player_log_presenter_events(s, r, 50);
  ASSERT_EQ(event_log_read_recent(&s->presentation_log, out, 16, nullptr), 4u);
  EXPECT_EQ(out[0].kind, kEventSeekLanded);
  EXPECT_EQ(out[0].value, 2u);
  EXPECT_EQ(out[0].arg1, 40u);
  EXPECT_EQ(out[1].kind, kEventTierChange);
  // The level left goes in the high byte and the level taken in the low one: 1 and 2 give 0x102.
  // The third state number becomes the value.
  EXPECT_EQ(out[1].sub, 0x102);
  EXPECT_EQ(out[1].value, 3u);
  EXPECT_EQ(out[2].kind, kEventDrop);
  EXPECT_EQ(out[2].sub, 3);
  EXPECT_EQ(out[2].value, 1u);
  EXPECT_EQ(out[3].kind, kEventZoom);
  // Zoom is stored in percent, 1.5 as 150, and the centre in millionths, 0.25 as 250000. The other
  // coordinate was not set here; 500000 is its initial 0.5.
  EXPECT_EQ(out[3].value, 150u);
  EXPECT_EQ(out[3].arg1, 250000u);
  EXPECT_EQ(out[3].arg2, 500000u);
  // Repeating the same readings adds nothing, because they are compared with those of the call
  // before.
  player_log_presenter_events(s, r, 60);
  EXPECT_EQ(event_log_read_recent(&s->presentation_log, out, 16, nullptr), 4u);

  // The first report wins. The second returns false, adds no entry and leaves both the reporter
  // and the code of the first in place. The entry goes to worker_log, not to the log read above.
  EXPECT_TRUE(player_latch_device_lost(s, 2, 0x887A0005u));
  EXPECT_FALSE(player_latch_device_lost(s, 1, 0x887A0006u));
  ASSERT_EQ(event_log_read_recent(&s->worker_log, out, 16, nullptr), 1u);
  EXPECT_EQ(out[0].kind, kEventDeviceLost);
  EXPECT_EQ(out[0].sub, 2);
  EXPECT_EQ(out[0].value, 0x887A0005u);
  EXPECT_EQ(s->device_loss.reporter.load(), 2u);
}

// Checks that a modifier flag is dropped unless the flag it modifies is set too, so code that uses
// the result can test one bit without looking at the others.
TEST(WorkerRings, SeekFlagModifiersNeedTheirBit) {
  EXPECT_EQ(seek_flags_effective(kSeekScrubExact), 0u);
  EXPECT_EQ(seek_flags_effective(kSeekScrub | kSeekScrubExact), uint32_t(kSeekScrub | kSeekScrubExact));
  EXPECT_EQ(seek_flags_effective(kSeekContinueAnywhere), 0u);
  EXPECT_EQ(seek_flags_effective(kSeekContinueForward | kSeekContinueAnywhere), 3u);
  // The queue's bits mean nothing without the continuation, the converted
  // landing nothing without a kept queue.
  EXPECT_EQ(seek_flags_effective(kSeekQueued | kSeekLandingConverted), 0u);
  // Queued needs only the forward continuation and stays. The converted landing is dropped here
  // because kSeekContinueAnywhere is missing; the next check adds that flag and keeps it.
  EXPECT_EQ(seek_flags_effective(kSeekContinueForward | kSeekQueued | kSeekLandingConverted),
            uint32_t(kSeekContinueForward | kSeekQueued));
  // 63 - 12 = 51 is the six low bits without the two scrub bits, so the four flags passed in come
  // back unchanged.
  EXPECT_EQ(seek_flags_effective(kSeekContinueForward | kSeekContinueAnywhere | kSeekQueued | kSeekLandingConverted),
            63u - 12u);
  // A restart at the sync sample stands on its own; bits above it mean nothing.
  EXPECT_EQ(seek_flags_effective(kSeekFromSyncSample), uint32_t(kSeekFromSyncSample));
  // 256 is no known flag and is masked out instead of being passed on.
  EXPECT_EQ(seek_flags_effective(kSeekFromSyncSample | 256u), uint32_t(kSeekFromSyncSample));
}
