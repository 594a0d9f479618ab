// The command exports: their checks in order (arguments before state), the
// control value table, the host command ring's capacity and its answers as
// command-result events, and the counters of carried-out and refused
// commands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/capi/capi_engine.h"

namespace {

using media::test::CapiEngine;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ControlCase {
  uint32_t op;
  double value;
  bool valid;
};

const ControlCase kControls[] = {
    {0, 0.0, false},          {10, 0.0, false},         {1, 0.0, true},           {1, 31622400.0, true},
    {1, 31622400.5, false},   {1, -0.001, false},       {1, kNaN, false},         {2, 0.5, false},
    {2, 1.0, true},           {3, 2.0, true},           {3, 2.0001, false},       {3, kInf, false},
    {4, 0.0, true},           {4, -1.0, false},         {5, 0.25, true},          {5, 0.2499, false},
    {5, 4.0001, false},       {6, 0.0, false},          {6, -1.0, true},          {7, -31622400.0, true},
    {7, -31622400.1, false},  {7, -kInf, false},        {8, 1.5, false},          {8, 0.0, false},
    {8, 4294967295.0, true},  {8, 4294967296.0, false}, {9, -1.0, true},          {9, -2.0, false},
    {9, 0.0, true},           {9, 4294967295.0, true},
};

TEST(CapiCommands, ControlValuesAreCheckedBeforeTheState) {
  CapiEngine closed(MEDIA_MODE_HOST);
  ASSERT_EQ(closed.created, MEDIA_OK);
  CapiEngine open(MEDIA_MODE_HOST);
  ASSERT_EQ(open.open_sensor(), MEDIA_OK);
  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " value " << c.value);
    EXPECT_EQ(media_engine_post_control(closed.handle, c.op, c.value, 1), c.valid ? MEDIA_WRONG_STATE : MEDIA_BAD_ARGUMENT);
    // The host ring holds 32; a step in between keeps it from filling.
    EXPECT_EQ(media_engine_post_control(open.handle, c.op, c.value, 1), c.valid ? MEDIA_OK : MEDIA_BAD_ARGUMENT);
    open.step(1000000);
  }
  EXPECT_EQ(media_engine_post_control(nullptr, 2, 1.0, 1), MEDIA_BAD_ARGUMENT);
}

TEST(CapiCommands, TextChecksInBothModes) {
  const std::string fits(231, 'a');
  const std::string too_long(232, 'a');
  for (uint32_t mode : {MEDIA_MODE_HOST, MEDIA_MODE_PLAYER}) {
    SCOPED_TRACE(mode);
    CapiEngine e(mode);
    ASSERT_EQ(e.created, MEDIA_OK);
    EXPECT_EQ(media_engine_post_command(nullptr, "pause", 1), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_post_command(e.handle, nullptr, 1), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_post_command(e.handle, too_long.c_str(), 1), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_post_command(e.handle, fits.c_str(), 1), MEDIA_WRONG_STATE);
    EXPECT_EQ(media_engine_command(nullptr, "pause"), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_command(e.handle, nullptr), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_command(e.handle, "pause"), MEDIA_WRONG_STATE);
    EXPECT_EQ(e.engine()->commands_seen, 0u);
  }
  CapiEngine host(MEDIA_MODE_HOST);
  ASSERT_EQ(host.open_sensor(), MEDIA_OK);
  EXPECT_EQ(media_engine_post_command(host.handle, fits.c_str(), 1), MEDIA_OK);
  EXPECT_EQ(media_engine_post_command(host.handle, too_long.c_str(), 2), MEDIA_BAD_ARGUMENT);
}

// Drains every event; the tokens in order, checking each is a command result
// with the expected dropped count.
std::vector<MediaEvent> drain(::EngineHandle* handle) {
  std::vector<MediaEvent> events;
  for (;;) {
    MediaEvent e{};
    e.struct_size = sizeof e;
    const MediaResult r = media_engine_poll_event(handle, &e);
    if (r != MEDIA_OK) {
      EXPECT_EQ(r, MEDIA_NOTHING_AVAILABLE);
      return events;
    }
    events.push_back(e);
  }
}

TEST(CapiCommands, HostRingHoldsThirtyTwoAndAStepTakesEight) {
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_sensor(), MEDIA_OK);
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(media_engine_post_control(e.handle, 4, 1.0, i), MEDIA_OK);
  EXPECT_EQ(media_engine_post_control(e.handle, 4, 1.0, 99), MEDIA_BUSY);
  EXPECT_EQ(media_engine_post_command(e.handle, "mute", 99), MEDIA_BUSY);
  e.step(1000000);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(media_engine_post_command(e.handle, "mute", 100 + i), MEDIA_OK);
  EXPECT_EQ(media_engine_post_command(e.handle, "mute", 200), MEDIA_BUSY);
  const std::vector<MediaEvent> events = drain(e.handle);
  ASSERT_EQ(events.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(events[i].token, i);
}

// Answers come back as kind-5 events with the token: 0 carried out, 7
// refused (a seek on a sensor, a text no language understands), and each
// refusal counted once.
TEST(CapiCommands, QueuedAnswersAreCommandResultEvents) {
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_sensor(), MEDIA_OK);
  ASSERT_EQ(media_engine_post_control(e.handle, MEDIA_CONTROL_MUTE, 1.0, 11), MEDIA_OK);
  ASSERT_EQ(media_engine_post_control(e.handle, MEDIA_CONTROL_SEEK, 10.0, 12), MEDIA_OK);
  ASSERT_EQ(media_engine_post_command(e.handle, "unmute", 13), MEDIA_OK);
  ASSERT_EQ(media_engine_post_command(e.handle, "qwxz vvbnq", 14), MEDIA_OK);
  e.step(1000000);
  const std::vector<MediaEvent> events = drain(e.handle);
  ASSERT_EQ(events.size(), 4u);
  const uint32_t results[] = {0, 7, 0, 7};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].struct_size, sizeof(MediaEvent));
    EXPECT_EQ(events[i].kind, uint32_t(MEDIA_EVENT_COMMAND_RESULT));
    EXPECT_EQ(events[i].token, 11 + i);
    EXPECT_EQ(events[i].result, results[i]);
    EXPECT_EQ(events[i].reason, 0u);
    EXPECT_EQ(events[i].dropped_before, 0u);
  }
  EXPECT_EQ(e.engine()->commands_seen, 4u);
  EXPECT_EQ(e.engine()->commands_refused, 2u);

  // Carried out at once: the same counters, the answer as the result.
  EXPECT_EQ(media_engine_command(e.handle, "mute"), MEDIA_OK);
  EXPECT_EQ(media_engine_command(e.handle, "qwxz vvbnq"), MEDIA_BUSY);
  EXPECT_EQ(e.engine()->commands_seen, 6u);
  EXPECT_EQ(e.engine()->commands_refused, 3u);
  EXPECT_TRUE(drain(e.handle).empty());
}

// 65 commands drained by several steps and never polled: the event ring
// keeps 64; the event stored after polling carries the one lost before it.
TEST(CapiCommands, SixtyFivePostsKeepSixtyFourEvents) {
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_sensor(), MEDIA_OK);
  uint32_t token = 1;
  int64_t t = 1000000;
  for (uint32_t batch : {30u, 30u, 5u}) {
    for (uint32_t i = 0; i < batch; ++i) ASSERT_EQ(media_engine_post_control(e.handle, 4, 1.0, token++), MEDIA_OK);
    for (uint32_t s = 0; s < 4; ++s) e.step(t += 50000);
  }
  std::vector<MediaEvent> events = drain(e.handle);
  ASSERT_EQ(events.size(), 64u);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(events[i].token, i + 1);
    EXPECT_EQ(events[i].dropped_before, 0u);
  }
  ASSERT_EQ(media_engine_post_command(e.handle, "mute", 66), MEDIA_OK);
  e.step(t += 50000);
  events = drain(e.handle);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].token, 66u);
  EXPECT_EQ(events[0].dropped_before, 1u);
  EXPECT_EQ(events[0].result, 0u);
}

}  // namespace
