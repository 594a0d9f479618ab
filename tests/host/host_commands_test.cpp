// The host executor and the command drain: one table of actions with their
// results and what they leave in the session, the seek's limits, and the
// result events of drained commands.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/host_commands.h"
#include "tests/host/host_test_support.h"

namespace media::test {
namespace {

using voice::ActionCode;
using voice::CommandResult;

voice::CommandIntent action(ActionCode code, float value = 0.0f) {
  voice::CommandIntent a = voice::command_intent_fresh();
  a.action = code;
  a.speed = value;
  a.volume = value;
  return a;
}

TEST(HostCommands, ExecutorTable) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  run_host(s, 0.2);
  struct Row {
    const char* name;
    ActionCode code;
    float value;
    CommandResult result;
    float speed, zoom;  // after the row; 0: not checked
  } rows[] = {
      {"speed 0.5", ActionCode::SpeedSet, 0.5f, CommandResult::Ok, 0.5f, 0},
      {"no step below 0.5", ActionCode::SpeedDown, 0, CommandResult::OutOfRange, 0.5f, 0},
      {"speed 0.25 is accepted", ActionCode::SpeedSet, 0.25f, CommandResult::Ok, 0.25f, 0},
      {"up from 0.25", ActionCode::SpeedUp, 0, CommandResult::Ok, 0.5f, 0},
      {"speed 4", ActionCode::SpeedSet, 4.0f, CommandResult::Ok, 4.0f, 0},
      {"no step above 4", ActionCode::SpeedUp, 0, CommandResult::OutOfRange, 4.0f, 0},
      {"speed 4.5", ActionCode::SpeedSet, 4.5f, CommandResult::OutOfRange, 4.0f, 0},
      {"down from 4", ActionCode::SpeedDown, 0, CommandResult::Ok, 3.0f, 0},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 2.0f},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 4.0f},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 8.0f},
      {"zoom 8 stays", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 8.0f},
      {"zoom reset", ActionCode::ZoomReset, 0, CommandResult::Ok, 0, 1.0f},
      {"zoom 1 stays", ActionCode::ZoomOut, 0, CommandResult::Ok, 0, 1.0f},
      {"night needs sound", ActionCode::NightOn, 0, CommandResult::Unavailable, 0, 0},
      {"not in host mode", ActionCode::CompareOn, 0, CommandResult::Unavailable, 0, 0},
  };
  for (const Row& r : rows) {
    const voice::CommandIntent a = action(r.code, r.value);
    EXPECT_EQ(core::host_execute_action(s, &a), r.result) << r.name;
    if (r.speed != 0) {
      EXPECT_EQ(s->speed, r.speed) << r.name;
    }
    if (r.zoom != 0) {
      EXPECT_EQ(s->view_zoom, r.zoom) << r.name;
    }
  }
  EXPECT_EQ(s->view_center_x, 0.5f);

  // Controls: a seek past the end lands on duration - 1; subtitles off
  // answers Ok without any; frame steps are not carried out.
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_SEEK, 1000.0), CommandResult::Ok);
  EXPECT_EQ(s->position, s->duration - 1);
  EXPECT_EQ(s->seek_generation, 2u);
  EXPECT_EQ(s->hold_until_picture, 1u);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_SUBTITLE_TRACK, -1.0), CommandResult::Ok);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_FRAME_STEP, 1.0), CommandResult::Unavailable);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_PAUSE, 1.0), CommandResult::Ok);
  EXPECT_EQ(s->paused, 1u);

  // An unknown duration limits a seek only from below.
  s->duration = 0;
  EXPECT_TRUE(core::host_seek(s, 5000000));
  EXPECT_EQ(s->position, 5000000);
  EXPECT_TRUE(core::host_seek(s, -5));
  EXPECT_EQ(s->position, 0);

  const voice::CommandIntent snap = action(ActionCode::Snapshot);
  EXPECT_EQ(core::host_execute_action(s, &snap), CommandResult::Ok);
  EXPECT_EQ(s->snapshot_requested, 1u);
  EXPECT_STREQ(s->banner, "Snapshot");
}

void queue(core::EngineHandle* e, uint32_t token, const char* text, uint32_t op, double value) {
  auto* c = static_cast<core::QueuedCommand*>(core::spsc_ring_reserve(&e->host_commands));
  ASSERT_NE(c, nullptr);
  std::memset(c, 0, sizeof *c);
  std::snprintf(c->text, sizeof c->text, "%s", text);
  c->text_length = static_cast<uint32_t>(std::strlen(text));
  c->token = token;
  c->control_op = op;
  c->control_value = value;
  core::spsc_ring_commit(&e->host_commands);
}

TEST(HostCommands, DrainAnswersEachCommandWithAnEvent) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::EngineHandle* e = host.engine;
  queue(e, 1, "pause", 0, 0);
  queue(e, 2, "", MEDIA_CONTROL_FRAME_STEP, 1);
  queue(e, 3, "blorp zzz", 0, 0);
  for (uint32_t t = 4; t <= 9; ++t) queue(e, t, "", MEDIA_CONTROL_VOLUME, 0.5);
  core::host_drain_commands(e);
  EXPECT_EQ(e->commands_seen, 8u);
  EXPECT_EQ(e->commands_refused, 2u);
  EXPECT_EQ(e->host.paused, 1u);
  EXPECT_EQ(e->host.volume, 0.5f);
  EXPECT_EQ(core::spsc_ring_count(&e->host_commands), 1u) << "the ninth waits for the next step";
  for (uint32_t t = 1; t <= 8; ++t) {
    const auto* event = static_cast<const core::EventSlot*>(core::spsc_ring_peek(&e->host_events));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, 5u);
    EXPECT_EQ(event->token, t);
    EXPECT_EQ(event->failed_or_refused, t == 2 || t == 3 ? 1u : 0u) << t;
    core::spsc_ring_pop(&e->host_events);
  }
  core::host_drain_commands(e);
  EXPECT_EQ(core::spsc_ring_count(&e->host_commands), 0u);
  EXPECT_EQ(e->commands_seen, 9u);
}

}  // namespace
}  // namespace media::test
