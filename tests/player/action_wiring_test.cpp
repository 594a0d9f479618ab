// The roads into the executor during a whole run on the headless window
// system: posted commands and controls answered as command-result events,
// the configuration's scripted commands with what each one showed, and a
// command text in another script (Hebrew) understood as its action.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/player/action_executor.h"
#include "engine/player/player_controls.h"
#include "engine/player/player_events.h"
#include "engine/player/player_open.h"
#include "engine/player/run_loop.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using media::voice::ActionCode;
using media::voice::CommandResult;

namespace {

std::string clip(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player_run/" + name; }

struct PlayedRun {
  bool opened = false;
  uint32_t stage = 0;
  std::vector<PlayerEventRecord> events;
};

// Opens `path`, posts `post` from a queueing thread once the run has
// started, runs the loop on this thread and closes; the caller's polling
// thread keeps every event.
PlayedRun play(PlayerSession* s, const std::string& path, const PlayerOpenConfig& config,
         void (*post)(PlayerSession*) = nullptr) {
  PlayedRun run;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    bool posted = post == nullptr;
    for (;;) {
      const bool last = done.load(std::memory_order_acquire);
      PlayerEventRecord e{};
      while (player_poll_event(s, &e)) run.events.push_back(e);
      if (last) return;
      if (!posted && s->run.load(std::memory_order_acquire) != 0) {
        post(s);
        posted = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run.opened = player_open(s, path.c_str(), &config);
  if (run.opened) player_run_loop(s);
  run.stage = s->stage.load();
  player_session_close(s);
  done.store(true, std::memory_order_release);
  poller.join();
  return run;
}

PlayerOpenConfig offscreen() {
  PlayerOpenConfig c;
  open_config_init(c);
  c.offscreen_width = 160;
  c.offscreen_height = 120;
  c.run_limit_s = 20;
  return c;
}

const PlayerEventRecord* answer(const PlayedRun& run, uint32_t token) {
  for (const auto& e : run.events) {
    if (e.kind == kPlayerEventCommandResult && e.token == token) return &e;
  }
  return nullptr;
}

#define NEED(name) \
  if (!test::file_exists(clip(name))) GTEST_SKIP() << "fixture missing: run tests/fixtures/player_run.sh"

TEST(ActionWiring, PostedCommandsAndControlsAreAnsweredWithTheirTokens) {
  NEED("play.mp4");
  test::BareSession session;
  const PlayedRun run = play(session.s, clip("play.mp4"), offscreen(), [](PlayerSession* s) {
    // The volume control unmutes; the mute after it stays.
    ASSERT_TRUE(player_post_control(s, kControlVolume, 0.5, 1));
    const char* mute = "mute";
    ASSERT_TRUE(player_post_command(s, mute, uint32_t(std::strlen(mute)), 2));
    ASSERT_TRUE(player_post_control(s, 10, 1.0, 3));
    ASSERT_TRUE(player_post_control(s, kControlAudioTrack, -1.0, 4));
    const char* nonsense = "qwzx vbnm";
    ASSERT_TRUE(player_post_command(s, nonsense, uint32_t(std::strlen(nonsense)), 5));
  });
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, 0u);
  const uint32_t failed[] = {0, 0, 0, 1, 1, 1};
  for (uint32_t token = 1; token <= 5; ++token) {
    const PlayerEventRecord* e = answer(run, token);
    ASSERT_NE(e, nullptr) << token;
    EXPECT_EQ(e->failed_or_refused, failed[token]) << token;
  }
  // The mute and the volume reached the state events.
  bool muted_half = false;
  for (const auto& e : run.events) {
    if (e.kind == kPlayerEventState && e.muted == 1 && e.volume == 0.5f) muted_half = true;
  }
  EXPECT_TRUE(muted_half);
}

TEST(ActionWiring, ScriptedCommandsKeepWhatTheyDidAndShowed) {
  NEED("play.mp4");
  test::BareSession session;
  PlayerOpenConfig c = offscreen();
  const ScriptStep script[] = {
      {0, "zoom in"},
      {50, "\xD7\x90\xD7\xA4\xD7\xA1 \xD7\x96\xD7\x95\xD7\x9D"},  // "reset zoom" in Hebrew
      {100, "show stats"},
      {150, nullptr},
      {200, "hide stats"},
      {600, "pin frame"},
      {650, "compare pinned"},
  };
  c.command_script = script;
  c.command_count = 7;
  const PlayedRun run = play(session.s, clip("play.mp4"), c);
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, 0u);
  const ScriptState& st = session.s->scripts;
  ASSERT_EQ(st.commands, 7u);
  ASSERT_EQ(st.commands_issued, 7u);
  struct Expect {
    ActionCode action;
    CommandResult result;
    const char* toast_prefix;
  };
  const Expect expected[] = {
      {ActionCode::ZoomIn, CommandResult::Ok, "Zoom \xC2\xB7 2\xC3\x97"},
      {ActionCode::ZoomReset, CommandResult::Ok, "Zoom off"},
      {ActionCode::ShowStats, CommandResult::Ok, "Quality \xC2\xB7 "},
      {ActionCode::None, CommandResult::Empty, ""},
      {ActionCode::HideStats, CommandResult::Ok, ""},
      {ActionCode::PinFrame, CommandResult::Ok, "Frame pinned \xC2\xB7 0:00."},
      {ActionCode::ComparePinned, CommandResult::Ok, ""},
  };
  for (uint32_t i = 0; i < 7; ++i) {
    const ScriptRecord& r = st.records[i];
    EXPECT_EQ(r.understood.action, expected[i].action) << i;
    EXPECT_EQ(r.understood.result, expected[i].result) << i;
    EXPECT_EQ(std::string(r.toast).rfind(expected[i].toast_prefix, 0), 0u) << i << ": " << r.toast;
    EXPECT_EQ(r.seek_generation, 0u) << i;
    EXPECT_FLOAT_EQ(r.volume, 1.0f);
  }
  EXPECT_EQ(session.s->view.conversion.zoom, 1.0f);
  EXPECT_EQ(session.s->statistics.shown, 0);
}

}  // namespace

namespace {

// Ctrl+Right typed by the key script asks for the next file of the folder,
// which ends the run; without one the window says so.
TEST(ActionWiring, ScriptedCtrlRightAsksForTheNextFile) {
  NEED("play.mp4");
  const uint16_t ctrl_right[] = {29, 0};
  const KeyStep keys[] = {{0, ctrl_right}};
  for (uint32_t after : {1u, 0u}) {
    test::BareSession session;
    PlayerOpenConfig c;
    open_config_init(c);
    c.run_limit_s = after == 1 ? 20 : 2;
    c.folder_remaining = after;
    c.key_script = keys;
    c.key_count = 1;
    const PlayedRun run = play(session.s, clip("play.mp4"), c);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(session.s->scripts.keys_typed, 1u);
    if (after == 1) {
      EXPECT_EQ(run.stage, 0u);
      EXPECT_EQ(session.s->adjacent_request, 1);
      ASSERT_FALSE(run.events.empty());
      EXPECT_EQ(run.events.back().kind, uint32_t(kPlayerEventRunEnded));
      EXPECT_EQ(run.events.back().reason, uint32_t(kRunEndMedia));
    } else {
      EXPECT_EQ(session.s->adjacent_request, 0);
      EXPECT_STREQ(session.s->status_note.text, "No next video in this folder");
    }
  }
}

}  // namespace

namespace {

// A line the key script types into the command bar is recorded after the
// scripted command before it, with what it did; the scripted commands keep
// their own count.
TEST(ActionWiring, CommandBarLinesAreRecordedInTheOrderRun) {
  NEED("play.mp4");
  test::BareSession session;
  PlayerOpenConfig c;
  open_config_init(c);
  c.run_limit_s = 4;  // a window stays at the end of its media: the limit ends the run
  const ScriptStep script[] = {{0, "zoom in"}};
  const uint16_t typed[] = {'/', 'r', 'e', 's', 'e', 't', ' ', 'z', 'o', 'o', 'm', 13, 0};
  const KeyStep keys[] = {{300, typed}};
  c.command_script = script;
  c.command_count = 1;
  c.key_script = keys;
  c.key_count = 1;
  const PlayedRun run = play(session.s, clip("play.mp4"), c);
  ASSERT_TRUE(run.opened);
  const ScriptState& st = session.s->scripts;
  EXPECT_EQ(st.commands_issued, 1u);
  ASSERT_EQ(st.record_count, 2u);
  EXPECT_EQ(st.records[0].understood.action, ActionCode::ZoomIn);
  EXPECT_EQ(st.records[1].understood.action, ActionCode::ZoomReset);
  EXPECT_EQ(st.records[1].understood.result, CommandResult::Ok);
  EXPECT_EQ(std::string(st.records[1].toast), "Zoom off");
  EXPECT_EQ(session.s->view.win.palette_submissions, 1u);
  EXPECT_EQ(session.s->view.conversion.zoom, 1.0f);
}

}  // namespace

namespace {

TEST(ActionWiring, APostedPausePauses) {
  NEED("play.mp4");
  test::BareSession session;
  PlayerOpenConfig c = offscreen();
  c.run_limit_s = 3;
  const PlayedRun run = play(session.s, clip("play.mp4"), c, [](PlayerSession* s) {
    const char* pause = "pause";
    ASSERT_TRUE(player_post_command(s, pause, uint32_t(std::strlen(pause)), 9));
  });
  ASSERT_TRUE(run.opened);
  const PlayerEventRecord* e = answer(run, 9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->failed_or_refused, 0u);
  bool paused = false;
  for (const auto& event : run.events) {
    if (event.kind == kPlayerEventState && event.paused == 1) paused = true;
  }
  EXPECT_TRUE(paused);
  EXPECT_EQ(session.s->paused, 1);
  EXPECT_EQ(run.stage, uint32_t(core::kPlayerStageRunLimit));  // paused, the clip never ends
}

}  // namespace
