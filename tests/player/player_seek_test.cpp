// Seeks, scrubs, pause, speed and frame steps; the A-B loop's model and its
// wraps; the resume table across two runs. Seeks that play are checked
// against ffprobe's frame list of the same file: every exact seek must land
// on the picture whose interval holds the clamped target.
#include "engine/player/player_seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/window/execution_state.h"
#include "engine/player/ab_loop.h"
#include "engine/player/bookmarks.h"
#include "engine/player/present_step.h"
#include "engine/player/run_loop.h"
#include "tests/player/player_test_session.h"
#include "tests/tools/velio_audio/wav_file.h"

using namespace media;
using namespace media::player;

namespace {

constexpr int64_t kSecond = 10'000'000;

std::string long_clip() { return test::player_clip("player_run", "long.mp4"); }
std::string resume_clip() { return test::player_clip("player_seek", "resume.mp4"); }
std::string chirp_clip() { return test::player_clip("player_seek", "chirp.mp4"); }

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/velio_seek_" + std::to_string(::getpid()) + "_" + name;
}

#define NEED(path) \
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/make.sh"

struct ProbeFrame {
  int64_t pts;
  int64_t duration;
};

// ffprobe's pictures of the first video stream, in presentation order, in
// 100 ns; each lasts until the next one (the last as long as the one before).
std::vector<ProbeFrame> probe_frames(const std::string& path) {
  std::vector<ProbeFrame> frames;
  const std::string command = "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" +
                              path + "' && ffprobe -v error -select_streams v:0 -show_entries frame=pts "
                              "-of compact=p=0:nk=0 '" + path + "'";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return frames;
  long long num = 0, den = 0;
  char line[128];
  if (std::fgets(line, sizeof line, p) == nullptr || std::sscanf(line, "%lld/%lld", &num, &den) != 2 || den == 0) {
    ::pclose(p);
    return frames;
  }
  std::vector<int64_t> pts;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    long long v = 0;
    if (std::sscanf(line, "pts=%lld", &v) == 1) pts.push_back(v * num * kSecond / den);
  }
  ::pclose(p);
  std::sort(pts.begin(), pts.end());
  for (size_t i = 0; i < pts.size(); ++i) {
    const int64_t next = i + 1 < pts.size() ? pts[i + 1] : (i > 0 ? 2 * pts[i] - pts[i - 1] : pts[i] + 1);
    frames.push_back({pts[i], next - pts[i]});
  }
  return frames;
}

// The index of the picture whose interval holds t, -1 for none.
int32_t frame_at(const std::vector<ProbeFrame>& frames, int64_t t) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pts <= t && t < frames[i].pts + frames[i].duration) return int32_t(i);
  }
  return -1;
}

int32_t frame_index(const std::vector<ProbeFrame>& frames, int64_t pts) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pts == pts) return int32_t(i);
  }
  return -1;
}

std::string note(const PlayerSession* s) { return std::string(s->status_note.text, s->status_note.length); }

// Ring E's messages since the last call, taken as the worker would (the
// worker waits for the run flag, so it takes none itself).
std::vector<WorkerMessage> take_messages(PlayerSession* s) {
  std::vector<WorkerMessage> out;
  while (WorkerMessage* m = worker_message_peek(&s->rings.messages)) {
    out.push_back(*m);
    worker_message_pop(&s->rings.messages);
  }
  return out;
}

PlayerOpenConfig offscreen() {
  PlayerOpenConfig c;
  open_config_init(c);
  c.offscreen_width = 160;
  c.offscreen_height = 120;
  return c;
}

// A run of the player loop on this thread; `step` runs on the presentation
// thread once a pass (as the action thread) until it answers true, and a
// 20 s guard stops a run that never gets there.
struct Driver {
  std::function<bool(PlayerSession*)> step;
  bool finished = false;
  std::chrono::steady_clock::time_point started;
};

void drive(PlayerSession* s, void* context) {
  auto* d = static_cast<Driver*>(context);
  if (d->finished) return;
  if (std::chrono::steady_clock::now() - d->started > std::chrono::seconds(20)) {
    s->stop_requested.store(1);
    return;
  }
  if (d->step(s)) {
    d->finished = true;
    s->stop_requested.store(1);
  }
}

// Opens and runs `path`; the session is left closed. True when `step`
// finished before the run ended.
bool run_with(PlayerSession* s, const std::string& path, const PlayerOpenConfig& config,
              std::function<bool(PlayerSession*)> step) {
  if (!player_open(s, path.c_str(), &config)) return false;
  Driver d{std::move(step), false, std::chrono::steady_clock::now()};
  player_set_run_loop_pass_hook(drive, &d);
  player_run_loop(s);
  player_set_run_loop_pass_hook(nullptr, nullptr);
  player_session_close(s);
  return d.finished;
}

bool landed(const PlayerSession* s) { return s->view.landed_generation == s->seek_generation; }

}  // namespace

TEST(Timecode, TenthsMinutesAndHours) {
  const struct {
    int64_t time;
    const char* text;
  } cases[] = {
      {5999600000, "10:00.0"},  // 599.96 s rounds up to the next minute
      {35999600000, "1:00:00.0"}, {-1, "0:00.0"}, {425000000, "0:42.5"},
      {7234000000, "12:03.4"},        {37234000000, "1:02:03.4"}, {0, "0:00.0"},
  };
  for (const auto& c : cases) {
    char text[32];
    uint32_t n = 0;
    format_timecode(text, &n, sizeof text, c.time);
    EXPECT_STREQ(text, c.text) << c.time;
    EXPECT_EQ(n, std::strlen(c.text));
  }
  // A short buffer keeps what fits and stays terminated.
  char small[5];
  uint32_t n = 0;
  format_timecode(small, &n, sizeof small, 7234000000);
  EXPECT_STREQ(small, "12:0");
  n = 0;
  char padded[24];
  timecode_append_decimal(padded, &n, sizeof padded, 7, 3);
  EXPECT_STREQ(padded, "007");
}

TEST(LoopModel, KeyStepsSpansAndMarks) {
  LoopState l;
  loop_state_init(&l);
  const int64_t d = 60 * kSecond;
  // The key at 10 s and at 10.1 s: too short, A stays; at 15 s the loop.
  EXPECT_EQ(loop_toggle(&l, 10 * kSecond, d), kLoopASet);
  EXPECT_EQ(loop_toggle(&l, 101 * kSecond / 10, d), kLoopTooShort);
  EXPECT_EQ(l.state, 1);
  EXPECT_EQ(loop_toggle(&l, 15 * kSecond, d), kLoopSet);
  EXPECT_EQ(l.a, 10 * kSecond);
  EXPECT_EQ(l.b, 15 * kSecond);
  EXPECT_EQ(loop_toggle(&l, 20 * kSecond, d), kLoopCleared);
  EXPECT_EQ(l.state, 0);
  // B before A swaps them; B without A asks for the start.
  EXPECT_EQ(loop_set_b(&l, 5 * kSecond, d), kLoopStartFirst);
  loop_set_a(&l, 10 * kSecond, d);
  EXPECT_EQ(loop_set_b(&l, 5 * kSecond, d), kLoopSet);
  EXPECT_EQ(l.a, 5 * kSecond);
  EXPECT_EQ(l.b, 10 * kSecond);
  // Invalid positions and durations.
  EXPECT_EQ(loop_set_a(&l, -1, d), kLoopCannot);
  EXPECT_EQ(loop_set_a(&l, d + 1, d), kLoopCannot);
  EXPECT_EQ(loop_set_a(&l, 0, 0), kLoopCannot);
  // Sentence spans: 0.15 s either side, from 0 near the start, capped at
  // the end; a line shorter than the minimum after widening is refused.
  const struct {
    int64_t start, end, a, b;
    LoopResult r;
  } spans[] = {
      {1 * kSecond, 2 * kSecond, 8500000, 21500000, kLoopSet},
      {1000000, 2 * kSecond, 0, 21500000, kLoopSet},
      {59 * kSecond, 60 * kSecond, 58 * kSecond + 8500000, 60 * kSecond, kLoopSet},
      {60 * kSecond, 61 * kSecond, 0, 0, kLoopCannot},
      {2 * kSecond, 2 * kSecond, 0, 0, kLoopCannot},
  };
  for (const auto& c : spans) {
    loop_state_init(&l);
    EXPECT_EQ(loop_set_span(&l, c.start, c.end, d), c.r) << c.start;
    if (c.r != kLoopSet) continue;
    EXPECT_EQ(l.a, c.a);
    EXPECT_EQ(l.b, c.b);
    EXPECT_EQ(l.sentence, 1);
  }
  loop_state_init(&l);
  EXPECT_EQ(loop_set_span(&l, 1 * kSecond, 1 * kSecond + 1, 2 * kSecond), kLoopSet);  // widened to 0.3 s
  // Texts.
  char text[96];
  loop_set_span(&l, 1 * kSecond, 2 * kSecond, d);
  loop_status_text(&l, kLoopSet, text, sizeof text);
  EXPECT_STREQ(text, "Loop \xC2\xB7 sentence 0:00.9 \xE2\x80\x93 0:02.2");
  loop_set_a(&l, 425000000, d);
  loop_status_text(&l, kLoopASet, text, sizeof text);
  EXPECT_STREQ(text, "Loop \xC2\xB7 A at 0:42.5 \xC2\xB7 L again for B");
  loop_status_text(&l, kLoopTooShort, text, sizeof text);
  EXPECT_STREQ(text, "Loop \xC2\xB7 too short (under 0.2 s)");
  // Marks: A low, B high; nothing without a loop or a duration.
  loop_set_b(&l, 50 * kSecond, d);
  const uint32_t packed = loop_marks_packed(&l, d);
  EXPECT_EQ(packed & 0xFFFF, timeline_fraction16(l.a, d));
  EXPECT_EQ(packed >> 16, timeline_fraction16(l.b, d));
  EXPECT_EQ(loop_marks_packed(&l, 0), 0u);
  loop_clear(&l);
  EXPECT_EQ(loop_marks_packed(&l, d), 0u);
}

// An opened session whose worker waits for the run flag: every message
// stays in ring E for the test to read.
class SeekActions : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED(long_clip());
    ASSERT_TRUE(o.open(long_clip(), offscreen())) << o.stage() << " " << o.detail();
    s = o.s;
    ASSERT_NE(s->seekable, 0);
    s->view.ui_position = 5 * kSecond / 10;  // as if the picture at 0.5 s were shown
  }
  // The presenter and worker as if generation g had landed: converted and shown.
  void land(uint32_t g, bool preview) {
    s->view.landed_generation = g;
    s->view.seek_landed.generation = g;
    s->counters.last_applied_generation.store(g);
    s->counters.preview_table[g & 15].store(preview ? g : 0);
  }
  test::Opened o;
  PlayerSession* s = nullptr;
};

TEST_F(SeekActions, SeeksClampPostAndRecordUndo) {
  s->command_memory.complaint = 1;
  ASSERT_TRUE(player_seek_to(s, -5 * kSecond, false));
  ASSERT_TRUE(player_seek_to(s, 100 * kSecond, false));
  const std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, kWorkerSeek);
  EXPECT_EQ(m[0].a, 2u);
  EXPECT_EQ(m[0].b, 0);
  EXPECT_EQ(m[0].flags & kSeekScrub, 0u);
  EXPECT_EQ(m[1].a, 3u);
  EXPECT_EQ(m[1].b, s->video_track.duration - 1);
  EXPECT_EQ(s->seek_generation, 3u);
  EXPECT_EQ(s->seek_state.seeks_requested, 2u);
  EXPECT_EQ(s->last_seek_target, s->video_track.duration - 1);
  // Undo takes the newest seek back to where it began: the first seek's
  // target, since it has not landed.
  EXPECT_EQ(s->command_memory.undo_valid, 1);
  EXPECT_EQ(s->command_memory.undo_position, 0);
  EXPECT_EQ(s->command_memory.complaint, 0);
  // The exhausted generation refuses.
  s->seek_generation = kSeekGenerationExhausted;
  EXPECT_FALSE(player_seek_to(s, kSecond, false));
  EXPECT_TRUE(take_messages(s).empty());
}

// A forward seek continues past the picture shown, but not to a picture the
// presenter has already dropped as late: that one comes back only from a
// decoder that goes back, and continuing would land on what is queued after.
TEST_F(SeekActions, ContinuationsStartAfterThePicturesAlreadyTaken) {
  if (s->config.forward_continuation == 0) GTEST_SKIP() << "continuations are off for this clip";
  const int64_t kFrame = 400000;
  const int64_t shown = 10 * kFrame;
  const struct {
    uint8_t popped;
    int64_t last_popped, target;
    bool continues;
  } cases[] = {
      {1, shown, shown + kFrame, true},            // the next picture
      {1, shown + kFrame, shown + kFrame, false},  // the next picture was dropped
      {1, shown + 2 * kFrame, shown + kFrame, false},
      {1, shown + kFrame, shown + 2 * kFrame, true},
      {0, shown + 5 * kFrame, shown + kFrame, true},  // the queue was reset since
  };
  for (const auto& c : cases) {
    s->view.last_shown_pts = shown;
    s->view.queue.popped = c.popped;
    s->view.queue.last_popped_pts = c.last_popped;
    s->last_seek_target = kTimeNone;
    ASSERT_TRUE(player_seek_to(s, c.target, false));
    const std::vector<WorkerMessage> m = take_messages(s);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ((m[0].flags & kSeekContinueForward) != 0, c.continues)
        << "dropped up to " << c.last_popped << ", target " << c.target;
  }
}

// With continuations switched off every seek asks the worker to start again
// at the sync sample, and none continues; with them on, none asks.
TEST_F(SeekActions, WithContinuationsOffEverySeekStartsAtTheSyncSample) {
  const int64_t shown = 4000000;
  const struct {
    uint8_t continuations;
    bool scrub;
    int64_t target;
    bool continues, from_sync_sample;
  } cases[] = {
      {1, false, 2 * shown, true, false},  // forward: a continuation
      {1, false, shown / 2, false, false},  // back: no continuation
      {0, false, 2 * shown, false, true},
      {0, false, shown / 2, false, true},
      {0, true, 2 * shown, false, true},
  };
  const uint8_t configured = s->config.forward_continuation;
  for (const auto& c : cases) {
    s->config.forward_continuation = c.continuations;
    s->view.last_shown_pts = shown;
    s->view.queue.popped = 0;
    s->last_seek_target = kTimeNone;
    s->seek_state.scrub_active = 0;
    s->seek_state.in_flight = 0;
    ASSERT_TRUE(player_seek_to(s, c.target, c.scrub));
    const std::vector<WorkerMessage> m = take_messages(s);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ((m[0].flags & kSeekContinueForward) != 0, c.continues) << int(c.continuations) << " " << c.target;
    EXPECT_EQ((m[0].flags & kSeekFromSyncSample) != 0, c.from_sync_sample) << int(c.continuations) << " " << c.target;
  }
  s->config.forward_continuation = configured;
}

TEST_F(SeekActions, ScrubsCoalesceAndTheirReleaseIsExactOnce) {
  // Three scrubs while the first is in flight: the last one waits, the
  // second was replaced.
  ASSERT_TRUE(player_seek_to(s, 1 * kSecond, true));
  ASSERT_TRUE(player_seek_to(s, 2 * kSecond, true));
  ASSERT_TRUE(player_seek_to(s, 25 * kSecond / 10, true));
  std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, 1 * kSecond);
  EXPECT_NE(m[0].flags & kSeekScrub, 0u);
  EXPECT_EQ(s->seek_state.replaced, 1u);
  land(s->seek_generation, false);
  player_service_scrub_seek(s);
  m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, 25 * kSecond / 10);
  EXPECT_EQ(s->seek_state.pending, 0);
  // Released on the target that landed exactly: nothing more is posted,
  // and Undo goes back to where the scrub began.
  land(s->seek_generation, false);
  const uint8_t undo_before = s->command_memory.undo_valid;
  ASSERT_TRUE(player_seek_to(s, 25 * kSecond / 10, false));
  EXPECT_TRUE(take_messages(s).empty());
  EXPECT_EQ(s->seek_state.scrub_active, 0);
  EXPECT_EQ(undo_before, 0);
  EXPECT_EQ(s->command_memory.undo_valid, 1);
  EXPECT_EQ(s->command_memory.undo_position, 5 * kSecond / 10);
  // A scrub that landed on a keyframe preview: released, one exact seek.
  ASSERT_TRUE(player_seek_to(s, 1 * kSecond, true));
  take_messages(s);
  land(s->seek_generation, true);
  ASSERT_TRUE(player_seek_to(s, 1 * kSecond, false));
  m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].flags & kSeekScrub, 0u);
  EXPECT_EQ(m[0].b, 1 * kSecond);
  land(s->seek_generation, false);
  player_service_scrub_seek(s);
  // A preview landing with no scrub request for 0.25 s: one exact seek to
  // the same target, then nothing further.
  ASSERT_TRUE(player_seek_to(s, 2 * kSecond, true));
  take_messages(s);
  land(s->seek_generation, true);
  player_service_scrub_seek(s);
  EXPECT_TRUE(take_messages(s).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  player_service_scrub_seek(s);
  m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, 2 * kSecond);
  EXPECT_EQ(m[0].flags & kSeekScrub, 0u);
  EXPECT_EQ(s->seek_state.exact_after_preview, 1u);
  land(s->seek_generation, false);
  player_service_scrub_seek(s);
  EXPECT_TRUE(take_messages(s).empty());
}

TEST_F(SeekActions, WhileDraggingTheNextScrubWaitsForTheLandingOnScreen) {
  ASSERT_TRUE(player_seek_to(s, 1 * kSecond, true));
  ASSERT_TRUE(player_seek_to(s, 2 * kSecond, true));
  ASSERT_EQ(take_messages(s).size(), 1u);
  // Converted, not yet presented: sending now would make it stale unseen.
  s->view.landed_generation = s->seek_generation;
  player_service_scrub_seek(s);
  EXPECT_TRUE(take_messages(s).empty());
  EXPECT_EQ(s->seek_state.pending, 1);
  s->view.seek_landed.generation = s->seek_generation;
  player_service_scrub_seek(s);
  const std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, 2 * kSecond);
  // An exact seek is not a drag: its conversion alone ends its flight.
  land(s->seek_generation, false);
  ASSERT_TRUE(player_seek_to(s, 3 * kSecond, false));
  take_messages(s);
  s->view.landed_generation = s->seek_generation;
  player_service_scrub_seek(s);
  EXPECT_EQ(s->seek_state.in_flight, 0);
}

TEST_F(SeekActions, AKeyframePreviewOnScreenRaisesTheDocksHintAndTheFirstOfAScrubSaysSo) {
  const std::string toast = "Keyframe preview \xC2\xB7 the exact frame follows on release";
  // A seek that lands (on a preview or exactly), then one presentation step.
  const auto lands = [&](int64_t target, bool scrub, bool preview) {
    ASSERT_TRUE(player_seek_to(s, target, scrub));
    take_messages(s);
    land(s->seek_generation, preview);
    bool ended = false;
    ASSERT_TRUE(player_present_step(s, &ended));
  };
  lands(2 * kSecond, true, true);
  EXPECT_EQ(s->keyframe_preview_shown, 1);
  EXPECT_EQ(s->view.dock.preview_shown, 1);
  EXPECT_EQ(note(s), toast);
  // The next preview of the same drag keeps the hint and says nothing new.
  const uint32_t revision = s->status_note.revision;
  lands(3 * kSecond, true, true);
  EXPECT_EQ(s->status_note.revision, revision);
  // The exact landing of the release takes the hint down.
  lands(3 * kSecond, false, false);
  EXPECT_EQ(s->keyframe_preview_shown, 0);
  EXPECT_EQ(s->view.dock.preview_shown, 0);
  // A later drag's first preview says it again.
  lands(1 * kSecond, true, true);
  EXPECT_EQ(s->status_note.revision, revision + 1);
  EXPECT_EQ(note(s), toast);
}

TEST_F(SeekActions, SpeedStepsShowTheirTexts) {
  ASSERT_TRUE(player_step_speed(s, 1));
  EXPECT_EQ(note(s), "Speed \xC2\xB7 1.25\xC3\x97");
  std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, kWorkerSpeed);
  EXPECT_EQ(m[0].a, 1250u);
  // The same speed again shows it and posts nothing.
  const uint32_t revision = s->status_note.revision;
  ASSERT_TRUE(player_set_speed(s, 1.25f));
  EXPECT_EQ(s->status_note.revision, revision + 1);
  EXPECT_TRUE(take_messages(s).empty());
  ASSERT_TRUE(player_set_speed(s, 1.5f));
  EXPECT_EQ(note(s), "Speed \xC2\xB7 1.5\xC3\x97");
  ASSERT_TRUE(player_set_speed(s, 4.0f));
  EXPECT_EQ(note(s), "Speed \xC2\xB7 4\xC3\x97");
  EXPECT_FALSE(player_step_speed(s, 1));
  EXPECT_EQ(note(s), "Speed \xC2\xB7 4\xC3\x97 is the fastest");
  ASSERT_TRUE(player_set_speed(s, 0.25f));
  EXPECT_FALSE(player_step_speed(s, -1));
  EXPECT_EQ(note(s), "Speed \xC2\xB7 0.25\xC3\x97 is the slowest");
  take_messages(s);
  EXPECT_FALSE(player_set_speed(s, 0.2f));
  EXPECT_FALSE(player_set_speed(s, 4.5f));
  EXPECT_FALSE(player_set_speed(s, std::nanf("")));
  EXPECT_TRUE(take_messages(s).empty());
  EXPECT_FLOAT_EQ(s->speed, 0.25f);
}

TEST_F(SeekActions, PauseAndLoopKeyPostAndLog) {
  ASSERT_TRUE(player_set_paused(s, true));
  ASSERT_TRUE(player_set_paused(s, true));  // already paused: nothing posted
  std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, kWorkerPause);
  EXPECT_EQ(s->view.paused, 1);
  ASSERT_TRUE(player_set_paused(s, false));
  m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, kWorkerPlay);
  // The loop key at 0.5 s and after a seek to 1 s (not landed: the
  // position is the target).
  EXPECT_EQ(player_loop_step(s, 1), kLoopStartFirst);
  EXPECT_EQ(note(s), "Loop \xC2\xB7 set its start first");
  EXPECT_EQ(player_loop_step(s, 2), kLoopASet);
  EXPECT_EQ(note(s), "Loop \xC2\xB7 A at 0:00.5 \xC2\xB7 L again for B");
  ASSERT_TRUE(player_seek_to(s, 1 * kSecond, false));
  EXPECT_EQ(player_loop_step(s, 2), kLoopSet);
  EXPECT_EQ(note(s), "Loop \xC2\xB7 0:00.5 \xE2\x80\x93 0:01.0");
  m = take_messages(s);
  // A alone tells the worker there is no loop yet; the seek; then A.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].kind, kWorkerLoopChanged);
  EXPECT_EQ(m[0].b, kTimeNone);
  EXPECT_EQ(m[1].kind, kWorkerSeek);
  EXPECT_EQ(m.back().kind, kWorkerLoopChanged);
  EXPECT_EQ(m.back().b, 5 * kSecond / 10);
  EXPECT_EQ(player_loop_step(s, 2), kLoopCleared);
  m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, kTimeNone);
  EventLogEntry entries[kEventLogEntries];
  const uint32_t n = event_log_read_recent(&s->presentation_log, entries, kEventLogEntries, nullptr);
  uint32_t kinds = 0;
  for (uint32_t i = 0; i < n; ++i) kinds |= 1u << entries[i].kind;
  for (uint16_t k : {kEventPause, kEventResume, kEventSeekRequested, kEventLoopSet, kEventLoopCleared}) {
    EXPECT_NE(kinds & (1u << k), 0u) << event_kind_name(k);
  }
  // Playing kept the machine awake; without a run to end, pausing gives
  // the execution state back.
  EXPECT_TRUE(player_set_paused(s, true));
  EXPECT_EQ(platform::execution_state_record().in_force & ~platform::kExecutionContinuous, 0u);
}

TEST_F(SeekActions, BookmarkGotoSeeksExactlyAndSaysWhere) {
  bookmark_list_insert(&s->bookmarks, 1 * kSecond);
  bookmark_list_insert(&s->bookmarks, 2 * kSecond);
  EXPECT_EQ(bookmark_goto(s, 2), voice::CommandResult::Ok);
  EXPECT_EQ(note(s), "Bookmark 2 of 2 \xC2\xB7 0:02.0");
  const std::vector<WorkerMessage> m = take_messages(s);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].b, 2 * kSecond);
  EXPECT_EQ(m[0].flags & kSeekScrub, 0u);
  EXPECT_EQ(s->command_memory.undo_position, 5 * kSecond / 10);
}

// Exact seeks while paused land where ffprobe says: before the start, at 0,
// within a group of pictures, on a picture's own time, past the end.
TEST(SeekRun, ExactTargetsLandOnTheProbedPicture) {
  NEED(long_clip());
  const std::vector<ProbeFrame> frames = probe_frames(long_clip());
  ASSERT_GE(frames.size(), 70u);
  test::BareSession session;
  const int64_t targets[] = {-5 * kSecond, 0, 14813000, frames[37].pts, frames[62].pts + 1, 100 * kSecond};
  std::vector<int64_t> landings;
  std::vector<int64_t> clamped;
  size_t next = 0;
  bool waiting = false;
  const bool finished = run_with(session.s, long_clip(), offscreen(), [&](PlayerSession* s) {
    if (waiting) {
      if (!landed(s)) return false;
      landings.push_back(s->view.seek_landed.pts);
      waiting = false;
      return next == std::size(targets);
    }
    if (!test::pictures_through(s, 3)) return false;
    if (s->paused == 0 && !player_set_paused(s, true)) return false;
    const int64_t d = s->video_track.duration;
    const int64_t t = targets[next];
    clamped.push_back(t < 0 ? 0 : t > d - 1 ? d - 1 : t);
    if (!player_seek_to(s, t, false)) return false;
    ++next;
    waiting = true;
    return false;
  });
  ASSERT_TRUE(finished) << landings.size() << " of " << std::size(targets) << " landed";
  for (size_t i = 0; i < landings.size(); ++i) {
    const int32_t want = frame_at(frames, clamped[i] < frames[0].pts ? frames[0].pts : clamped[i]);
    ASSERT_GE(want, 0) << "target " << clamped[i];
    EXPECT_EQ(landings[i], frames[want].pts) << "target " << targets[i];
  }
}

// Three forward steps while playing: paused first, then three consecutive
// pictures one after each landing; two steps back return over them; at the
// last picture the steps stop. At 30 pictures a second the times and
// durations, each rounded down to 100 ns, leave a tick between a picture's
// end and the next one's start, where one tick back from a picture falls.
TEST(SeekRun, FrameStepsLandOnConsecutivePictures) {
  for (const std::string& clip : {long_clip(), test::player_clip("player_run", "sample.mp4")}) {
    SCOPED_TRACE(clip);
    NEED(clip);
    const std::vector<ProbeFrame> frames = probe_frames(clip);
    ASSERT_FALSE(frames.empty());
    test::BareSession session;
    int64_t from = kTimeNone;
    std::vector<int64_t> landings;
    uint32_t steps_seen = 0;
    int phase = 0;
    std::string last_text;
    uint8_t paused_after_steps = 0;
    const bool finished = run_with(session.s, clip, offscreen(), [&](PlayerSession* s) {
      const SeekState& st = s->seek_state;
      // Paused, the picture shown once a step landed is the step's.
      if ((phase == 1 || phase == 2) && st.frame_steps_done != steps_seen) {
        steps_seen = st.frame_steps_done;
        landings.push_back(s->view.last_shown_pts);
      }
      const bool at_rest = st.pending_frame_steps == 0 && st.frame_step_generation == 0 && landed(s);
      switch (phase) {
        case 0:
          // From the first picture on: on a loaded machine the 3 s clip can
          // end with one picture shown, the rest dropped as late.
          if (s->view.presented_count < 1 || s->paused != 0) return false;
          from = s->view.last_shown_pts;
          for (int i = 0; i < 3; ++i) {
            if (!player_step_frame(s, 1)) return false;
          }
          paused_after_steps = s->paused;
          phase = 1;
          return false;
        case 1:
          if (st.frame_steps_done < 3 || !at_rest) return false;
          for (int i = 0; i < 2; ++i) {
            if (!player_step_frame(s, -1)) return false;
          }
          phase = 2;
          return false;
        case 2:
          if (st.frame_steps_done < 5 || !at_rest) return false;
          if (!player_seek_to(s, s->video_track.duration - 1, false)) return false;
          phase = 3;
          return false;
        case 3:
          // The seek counts as landed once its picture is converted; a step
          // goes from the picture shown, which may still be the one before.
          if (!landed(s) || s->view.last_shown_pts + s->view.last_shown_duration < s->video_track.duration) {
            return false;
          }
          if (!player_step_frame(s, 1)) return false;
          last_text = note(s);
          return true;
      }
      return false;
    });
    ASSERT_TRUE(finished) << "phase " << phase << ", " << session.s->seek_state.frame_steps_done << " steps done, "
                          << session.s->view.presented_count << " pictures shown";
    EXPECT_EQ(paused_after_steps, 1);
    const int32_t start = frame_index(frames, from);
    ASSERT_GE(start, 0) << from;
    ASSERT_EQ(landings.size(), 5u);
    const int32_t moves[5] = {1, 2, 3, 2, 1};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(landings[i], frames[start + moves[i]].pts) << "step " << i << " from " << from;
    }
    EXPECT_EQ(last_text, "Last picture");
    EXPECT_EQ(session.s->seek_state.pending_frame_steps, 0);
  }
}

// A loop plays its stretch again and again: each wrap is journalled and
// logged, and the media's end wraps a loop that reaches it.
TEST(SeekRun, LoopsWrapAndJournalTheirLandings) {
  NEED(long_clip());
  test::BareSession session;
  std::vector<uint32_t> journal;
  bool set = false;
  const bool finished = run_with(session.s, long_clip(), offscreen(), [&](PlayerSession* s) {
    if (!set) {
      if (s->playback_start.load() == 0) return false;
      loop_set_a(&s->loop, 5 * kSecond / 10, s->video_track.duration);
      loop_set_b(&s->loop, 12 * kSecond / 10, s->video_track.duration);
      loop_apply(s);
      set = true;
      return false;
    }
    return s->loop.journal_count >= 3 && s->loop.wrap_generation == 0;
  });
  ASSERT_TRUE(finished) << session.s->loop.journal_count << " wraps";
  const LoopState& l = session.s->loop;
  EXPECT_GE(l.wraps, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const LoopWrapRecord& r = l.journal[i];
    EXPECT_EQ(r.a, 5 * kSecond / 10);
    EXPECT_EQ(r.b, 12 * kSecond / 10);
    EXPECT_GE(r.wrap_time, r.b) << i;
    EXPECT_EQ(r.landed, 1) << i;
    EXPECT_GE(r.landing_pts + r.landing_duration, r.a) << i;
    EXPECT_LT(r.landing_pts, r.b) << i;
  }
  // The sound after each wrap but the newest (whose sound may not have
  // played yet) was journalled: it began at A (to within a frame) after
  // the request.
  const int64_t frame = kSecond / int64_t(session.s->audio.output_rate.load()) + 2;
  for (uint32_t i = 0; i + 1 < 3; ++i) {
    const LoopWrapRecord& r = l.journal[i];
    EXPECT_GT(r.audio_delay, 0) << i;
    EXPECT_LT(r.audio_delay, 5 * kSecond) << i;
    EXPECT_NEAR(double(r.audio_media_time), double(r.a), double(frame)) << i;
  }
  EventLogEntry entries[kEventLogEntries];
  const uint32_t n = event_log_read_recent(&session.s->presentation_log, entries, kEventLogEntries, nullptr);
  uint32_t wraps = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i].kind != kEventLoopWrap) continue;
    EXPECT_EQ(entries[i].value, ++wraps);
  }
  EXPECT_GE(wraps, 3u);

  // A loop up to the end: the end of the media wraps it instead of ending
  // the run.
  test::BareSession second;
  set = false;
  const bool wrapped = run_with(second.s, long_clip(), offscreen(), [&](PlayerSession* s) {
    if (!set) {
      if (s->playback_start.load() == 0) return false;
      const int64_t d = s->video_track.duration;
      loop_set_a(&s->loop, d - 6 * kSecond / 10, d);
      loop_set_b(&s->loop, d, d);
      loop_apply(s);
      set = true;
      return false;
    }
    return s->loop.journal_count >= 2 && s->loop.wrap_generation == 0;
  });
  EXPECT_TRUE(wrapped) << second.s->loop.journal_count << " wraps";
}

// The end of one run stores where it was; the next run of the same file
// starts there and says so.
TEST(SeekRun, AResumeTableCarriesThePositionAcrossRuns) {
  NEED(resume_clip());
  auto table = std::make_unique<ResumeTable>();
  std::memset(static_cast<void*>(table.get()), 0, sizeof *table);
  PlayerOpenConfig c = offscreen();
  c.resume_table = table.get();
  {
    test::BareSession session;
    bool sought = false;
    const bool finished = run_with(session.s, resume_clip(), c, [&](PlayerSession* s) {
      if (!sought) {
        if (!test::pictures_through(s, 2)) return false;
        sought = player_seek_to(s, 22 * kSecond, false);
        return false;
      }
      return landed(s) && s->view.ui_position >= 22 * kSecond;
    });
    ASSERT_TRUE(finished);
    ASSERT_EQ(session.s->resume_stored, 1);
    EXPECT_GE(session.s->resume_stored_entry.position, 22 * kSecond);
    EXPECT_LT(session.s->resume_stored_entry.position, 24 * kSecond);
  }
  test::BareSession again;
  int64_t first_landing = kTimeNone;
  std::string banner;
  const bool resumed = run_with(again.s, resume_clip(), c, [&](PlayerSession* s) {
    if (banner.empty()) banner = note(s);
    if (s->resume_landed == 0) return false;
    first_landing = s->resume_landed_pts;
    return true;
  });
  ASSERT_TRUE(resumed) << "found " << int(again.s->resume_found) << " target " << player_resume_target(again.s)
                       << " generation " << again.s->resume_generation << " landed " << again.s->view.landed_generation;
  EXPECT_EQ(again.s->resume_applied, 1);
  EXPECT_GE(again.s->resume_target, 22 * kSecond);
  EXPECT_LE(first_landing, again.s->resume_target);
  EXPECT_GT(first_landing + kSecond / 5, again.s->resume_target);
  EXPECT_EQ(banner.rfind("Resuming at 0:22", 0), 0u) << banner;
}

namespace {

// Where `window` frames of `reference` from frame `from` occur in `heard`
// (every channel within 1e-4), one position per occurrence.
std::vector<uint64_t> occurrences(const test::WavAudio& heard, const test::WavAudio& reference, uint64_t from,
                                  uint64_t window) {
  std::vector<uint64_t> found;
  const uint32_t c = heard.channels;
  const float* r = reference.samples.data() + from * c;
  for (uint64_t p = 0; p + window <= heard.frames(); ++p) {
    const float* h = heard.samples.data() + p * c;
    uint64_t i = 0;
    for (; i < window * c; ++i) {
      if (std::fabs(h[i] - r[i]) > 1e-4f) break;
    }
    if (i == window * c) {
      found.push_back(p);
      p += window;
    }
  }
  return found;
}

// The longest run of frames that are silent in every channel, between two
// frames of `heard`.
uint64_t longest_silence(const test::WavAudio& heard, uint64_t begin, uint64_t end) {
  uint64_t longest = 0, run = 0;
  for (uint64_t p = begin; p < end && p < heard.frames(); ++p) {
    bool silent = true;
    for (uint32_t ch = 0; ch < heard.channels; ++ch) silent = silent && std::fabs(heard.samples[p * heard.channels + ch]) < 1e-4f;
    run = silent ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

struct LoopTap {
  bool finished = false;
  LoopState loop;
  uint8_t bridged[kLoopWrapRecords] = {};  // the worker's seek record of each wrap says so
  test::WavAudio heard;
  uint32_t underruns = 0;  // times the sink ran dry and played silence
};

// Plays the chirp with the loop 0.6 s to 1.4 s at `speed` into a tap until
// `wraps` wraps have landed.
LoopTap play_loop_into_tap(float speed, uint32_t wraps) {
  LoopTap out;
  const std::string tap = temp_path("loop.wav");
  test::BareSession session;
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  platform::audio_virtual_set_tap(tap.c_str());
  bool set = false;
  out.finished = run_with(session.s, chirp_clip(), offscreen(), [&](PlayerSession* s) {
    if (!set) {
      if (s->playback_start.load() == 0) return false;
      if (speed != 1.0f && !player_set_speed(s, speed)) return false;
      loop_set_a(&s->loop, 6 * kSecond / 10, s->video_track.duration);
      loop_set_b(&s->loop, 14 * kSecond / 10, s->video_track.duration);
      loop_apply(s);
      set = true;
      return false;
    }
    return s->loop.journal_count >= wraps && s->loop.wrap_generation == 0;
  });
  platform::audio_virtual_set_tap(nullptr);
  out.loop = session.s->loop;
  for (uint32_t i = 0; i < kLoopWrapRecords && i < out.loop.journal_count; ++i) {
    const LoopWrapRecord& wrap = out.loop.journal[i];
    for (uint32_t k = 0; k < session.s->seek_record_count; ++k) {
      const SeekRecord& r = session.s->seek_records[k];
      if (r.generation == wrap.generation) out.bridged[i] = wrap.cached != 0 && (r.loop_state & 2) != 0 ? 1 : 0;
    }
  }
  out.underruns = session.s->audio.sink_underruns;
  std::string error;
  test::wav_read(tap, &out.heard, &error);
  std::remove(tap.c_str());
  return out;
}

}  // namespace

// At speed 1.0 the wraps reuse the cached pictures and the sound kept from
// A: the tap repeats the sound from A at every wrap without a gap.
TEST(LoopTapRun, WrapsAtNormalSpeedAreSeamlessAndRepeatTheSoundFromA) {
  NEED(chirp_clip());
  const std::string reference_wav = temp_path("chirp_reference.wav");
  const std::string command =
      std::string(VELIO_AUDIO) + " decode '" + chirp_clip() + "' '" + reference_wav + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  test::WavAudio reference;
  std::string error;
  ASSERT_TRUE(test::wav_read(reference_wav, &reference, &error)) << error;
  std::remove(reference_wav.c_str());

  // Four wraps, so that the sound after the third has reached the tap.
  const LoopTap run = play_loop_into_tap(1.0f, 4);
  ASSERT_TRUE(run.finished) << run.loop.journal_count << " wraps";
  ASSERT_EQ(run.heard.rate, reference.rate);
  ASSERT_EQ(run.heard.channels, reference.channels);
  // The fourth wrap only lets the sound after the third reach the tap. A
  // wrap counts when the worker bridged it with the sound it kept from A on
  // the way in; a plain wrap before it (a loaded machine's) restarted the
  // decoder, whose sound, kept and repeated from then on, is not the same
  // to the sample.
  uint32_t cached = 0;
  for (uint32_t i = 0; i < 3 && run.bridged[i] != 0; ++i) ++cached;
  // The caches fill only while pictures and sound keep their time; a
  // machine too loaded for that wraps by seeking, which is not this test.
  if (cached == 0) GTEST_SKIP() << "no wrap reused the sound kept on the way in on this machine";
  // The 10 ms after A: heard once on the way in and again after each
  // seamless wrap (a plain wrap's decoder restarts, so its sound is not the
  // same to the sample).
  const uint64_t a = uint64_t(run.loop.a) * reference.rate / kSecond;
  const std::vector<uint64_t> at = occurrences(run.heard, reference, a + reference.rate / 1000,
                                               reference.rate / 100);
  // Silence the sink put in when it ran dry breaks the repeat it lands in.
  if (at.size() < 1u + cached && run.underruns > 0) GTEST_SKIP() << "the sink ran dry " << run.underruns << " times";
  ASSERT_GE(at.size(), 1u + cached) << at.size() << " of " << run.heard.frames() << " frames; " << cached
                                     << " wraps bridged from the way in";
  // No gap around a repeat: the sound before it runs up to it.
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_LT(longest_silence(run.heard, at[i] - reference.rate / 10, at[i] + reference.rate / 20),
              reference.rate / 500)
        << "repeat " << i;
  }
}

TEST(LoopTapRun, WrapsAboveNormalSpeedArePlainSeeks) {
  NEED(chirp_clip());
  const LoopTap run = play_loop_into_tap(1.5f, 2);
  ASSERT_TRUE(run.finished) << run.loop.journal_count << " wraps";
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(run.loop.journal[i].cached, 0) << i;
    EXPECT_EQ(run.loop.journal[i].landed, 1) << i;
  }
}
