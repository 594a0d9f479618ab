// The session record's defaults and the lifecycle without media.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/player/player_session.h"

using namespace media;
using namespace media::player;

// One block serves two sessions in turn: the first is checked for its defaults and closed
// unopened, then init runs again over the same bytes.
TEST(PlayerSession, DefaultsAndFit) {
  void* block = std::aligned_alloc(64, sizeof(PlayerSession));
  PlayerSession* s = player_session_init(block, nullptr);
  EXPECT_EQ(s->pace_spin_lead, 4500);
  EXPECT_EQ(s->pace_spin_limit, 6750);
  EXPECT_EQ(s->execution_state_saved, 0x80000000u);
  EXPECT_EQ(s->seek_generation, 1u);
  EXPECT_EQ(s->last_seek_target, kTimeNone);
  EXPECT_EQ(s->device_loss.resume_position.load(), kTimeNone);
  EXPECT_FLOAT_EQ(s->volume, 1.0f);
  EXPECT_FLOAT_EQ(s->last_output_level, -1.0f);
  EXPECT_FLOAT_EQ(s->last_band_level, -144.0f);
  EXPECT_EQ(s->last_band, 10u);
  // These two pointers aim into the session itself, so a bytewise copy of the record would still
  // point at the old one.
  EXPECT_EQ(s->main_arena, &s->own_arena);
  EXPECT_EQ(s->gpu_decoder_in_use, &s->gpu_decoder);
  EXPECT_EQ(s->config.module_mask, 63u);
  EXPECT_EQ(s->config.listen_window_ms, 4000u);
  EXPECT_EQ(s->config.pace_spin_us, 450u);
  EXPECT_EQ(s->config.wait_allowed, 1);
  EXPECT_EQ(s->config.sync_sample_seeks, 0);
  EXPECT_EQ(s->config.show_window, 1);
  EXPECT_EQ(s->config.lock_input, 0);
  // Zero is a valid descriptor, so -1 marks an event that does not exist yet.
  EXPECT_EQ(s->worker_event.fd, -1);
  // The sample ring has no storage before an open, while the event ring is ready as soon as init
  // returns.
  EXPECT_EQ(s->rings.samples.header, nullptr);
  EXPECT_NE(s->events.header, nullptr);
  EXPECT_EQ(s->events.capacity, 256u);
  EXPECT_EQ(s->commands.capacity, 32u);
  EXPECT_EQ(s->command_applier.executor, nullptr);
  EXPECT_TRUE(s->audio_clock.valid);
  EXPECT_EQ(s->stage.load(), 0u);
  std::printf("PlayerSession: %zu bytes\n", sizeof(PlayerSession));

  // Close of a session never opened: nothing to join or drain.
  player_session_close(s);
  EXPECT_EQ(s->presentation_stage.load(), uint32_t(kThreadStageJoined));
  EXPECT_EQ(s->stop.load(), 1);

  // A second open reconstructs in place: nothing of the first survives.
  s->bookmarks.count = 3;
  // Values unlike the defaults, so that anything left over shows after the second init.
  s->stage.store(17);
  s->seek_generation = 9;
  player_session_destroy(s);
  // Destroying twice must be harmless.
  player_session_destroy(s);
  s = player_session_init(block, nullptr);
  EXPECT_EQ(s->bookmarks.count, 0u);
  EXPECT_EQ(s->stage.load(), 0u);
  EXPECT_EQ(s->seek_generation, 1u);
  player_session_destroy(s);
  // Destroy leaves the C++ object alive, so its destructor is run by hand before the block is
  // freed.
  s->~PlayerSession();
  std::free(block);
}
