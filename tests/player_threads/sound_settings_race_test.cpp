// The sound settings record under several writers at once: the volume
// control, night mode and the one-key fixes each change their own fields
// while the others write, and none of them loses what another set (a read
// that met a write in flight used to put the defaults over everything).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/player/action_executor.h"
#include "engine/player/player_services.h"
#include "engine/player/player_session.h"
#include "engine/player/quick_fix.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;

namespace {

constexpr int kRounds = 20000;

AudioSettingsValues settings_now(PlayerSession* s) {
  AudioSettingsValues v;
  audio_settings_copy(&s->audio.settings, &v);
  return v;
}

TEST(SoundSettingsRace, WritersOnSeveralThreadsKeepEachOthersFields) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  audio_settings_update(&s->audio.settings, [](AudioSettingsValues* v) {
    v->band_gain_db[3] = 6.0f;
    v->hum_notches = 1;
  });
  std::atomic<bool> go{false};
  std::atomic<uint32_t> torn{0};
  // The volume control (the action thread) against night mode (another
  // action thread), with the worker's per-block read beside them.
  std::thread volume([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      s->volume = (i & 1) != 0 ? 0.5f : 0.25f;
      player_sound_settings_update(s);
    }
    s->volume = 0.75f;
    player_sound_settings_update(s);
  });
  std::thread night([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) player_set_night_mode(s, (i & 1) == 0, false);
    player_set_night_mode(s, true, false);
  });
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      AudioSettingsValues v;
      if (audio_settings_read(&s->audio.settings, &v) && (v.band_gain_db[3] != 6.0f || v.hum_notches != 1)) {
        torn.fetch_add(1);
      }
    }
  });
  go.store(true);
  volume.join();
  night.join();
  reader.join();
  const AudioSettingsValues v = settings_now(s);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(v.band_gain_db[3], 6.0f);
  EXPECT_EQ(v.hum_notches, 1u);
  EXPECT_EQ(v.volume, 0.75f);
  EXPECT_EQ(v.night_mode, 1u);
}

}  // namespace
