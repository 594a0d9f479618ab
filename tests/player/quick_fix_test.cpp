// One-key fixes: the value table of each fix, the one level of undo, the
// executor handler's refusals and texts, and "undo" after "too dark"
// reaching UndoCure through command understanding's applier.
#include "engine/player/quick_fix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "engine/player/action_executor.h"
#include "engine/player/command_context.h"
#include "engine/player/player_services.h"
#include "engine/player/player_session.h"
#include "engine/player/worker_audio.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using voice::ActionCode;
using voice::CommandResult;

namespace {

// The codes that quick_fix_apply accepts in these tests; the end of ValueTable tries 52 and 56,
// the neighbours on either side, and expects both to be refused.
constexpr uint8_t kDark = 53, kNoise = 54, kMuffled = 55;

// Starts from all zeros, then sets the four factors whose value for "no change" is 1 rather than
// 0.
FixSettings neutral() {
  FixSettings f{};
  f.contrast = 1.0f;
  f.saturation = 1.0f;
  f.gamma = 1.0f;
  f.micro_motion = 1.0f;
  return f;
}

// Each row prepares neutral settings with `before`, applies one fix and looks at the result with
// `check`. The first two rows show the brightness step of dark: -0.2 gains 0.03 and becomes -0.17,
// while 0.09 would reach 0.12 and is held at 0.1.
TEST(QuickFix, ValueTable) {
  struct Case {
    const char* what;
    uint8_t code;
    void (*before)(FixSettings*);
    void (*check)(const FixSettings&);
  } cases[] = {
      {"dark caps brightness", kDark, [](FixSettings* f) { f->brightness = 0.09f; },
       [](const FixSettings& f) { EXPECT_FLOAT_EQ(f.brightness, 0.1f); }},
      {"dark lifts low brightness", kDark, [](FixSettings* f) { f->brightness = -0.2f; },
       [](const FixSettings& f) { EXPECT_FLOAT_EQ(f.brightness, -0.17f); }},
      {"dark keeps a higher gamma, lifts shadows", kDark,
       [](FixSettings* f) {
         f->gamma = 1.3f;
         f->shadow_lift = 0.2f;
       },
       [](const FixSettings& f) {
         // Gamma is only raised to a floor of 1.15, so 1.3 stays. The lift goes to 0.6 from 0.2
         // here, and from 0.1 and 0 in later tests, so it is not a fixed amount added.
         EXPECT_FLOAT_EQ(f.gamma, 1.3f);
         EXPECT_FLOAT_EQ(f.shadow_lift, 0.6f);
       }},
      {"dark raises a low gamma", kDark, [](FixSettings*) {},
       [](const FixSettings& f) { EXPECT_FLOAT_EQ(f.gamma, 1.15f); }},
      {"muffled clamps to +-12 dB", kMuffled,
       [](FixSettings* f) {
         f->band_gain_db[6] = 10.0f;
         f->band_gain_db[3] = -11.0f;
       },
       [](const FixSettings& f) {
         // Band 6 gains 4 dB, so 10 would become 14 and stops at 12; band 3 is lowered from -11
         // and stops at -12. Bands 7 and 5 start at 0 and show their plain steps of 3 and 2.
         EXPECT_FLOAT_EQ(f.band_gain_db[6], 12.0f);
         EXPECT_FLOAT_EQ(f.band_gain_db[3], -12.0f);
         EXPECT_FLOAT_EQ(f.band_gain_db[7], 3.0f);
         EXPECT_FLOAT_EQ(f.band_gain_db[5], 2.0f);
         EXPECT_EQ(f.night_level, 2u);
         EXPECT_EQ(f.dialogue_eq, 1u);
       }},
      {"muffled keeps a stronger night level", kMuffled, [](FixSettings* f) { f->night_level = 3; },
       [](const FixSettings& f) { EXPECT_EQ(f.night_level, 3u); }},
      {"noise keeps a deeper rumble cut", kNoise, [](FixSettings* f) { f->band_gain_db[0] = -9.0f; },
       [](const FixSettings& f) {
         // Noise takes the lower of the present gain and -6 dB: -9 stays here, and 2 drops to -6
         // in the next row.
         EXPECT_FLOAT_EQ(f.band_gain_db[0], -9.0f);
         EXPECT_EQ(f.hum_notches, 1u);
       }},
      {"noise cuts the rumble band", kNoise, [](FixSettings* f) { f->band_gain_db[0] = 2.0f; },
       [](const FixSettings& f) { EXPECT_FLOAT_EQ(f.band_gain_db[0], -6.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each row, so that a record saved by one fix cannot satisfy the checks of the
    // next.
    QuickFixStore store;
    quick_fix_store_construct(&store);
    FixSettings f = neutral();
    c.before(&f);
    // Taken after the row's preparation and before the fix, since this is the state the store has
    // to remember.
    const FixSettings before = f;
    ASSERT_TRUE(quick_fix_apply(&store, c.code, &f));
    c.check(f);
    EXPECT_EQ(store.saved_flag, 1);
    EXPECT_EQ(store.code, c.code);
    // Comparing the bytes covers the whole record, so a field added to FixSettings is checked here
    // without a new line.
    EXPECT_EQ(std::memcmp(&store.saved, &before, sizeof before), 0);
  }
  QuickFixStore store;
  quick_fix_store_construct(&store);
  FixSettings f = neutral();
  EXPECT_FALSE(quick_fix_apply(&store, 56, &f));
  EXPECT_FALSE(quick_fix_apply(&store, 52, &f));
  // A refused code must not fill the undo record, or a later undo would claim to put back a fix
  // that never happened.
  EXPECT_EQ(store.saved_flag, 0);
  EXPECT_STREQ(quick_fix_status_text(56), "");
  // The +4 dB in the text is the step of band 6 checked above; change the two together.
  EXPECT_STREQ(quick_fix_status_text(kMuffled),
               "Dialogue brought forward \xC2\xB7 presence +4 dB \xC2\xB7 say \xE2\x80\x9Cundo\xE2\x80\x9D to put it back");
}

// Dark, then noise, then undo: back to the state after dark; a second undo
// has nothing left.
TEST(QuickFix, UndoReturnsToBeforeTheLatestFix) {
  QuickFixStore store;
  quick_fix_store_construct(&store);
  FixSettings f = neutral();
  ASSERT_TRUE(quick_fix_apply(&store, kDark, &f));
  const FixSettings after_dark = f;
  // The second fix overwrites the saved record, so the neutral state from before dark can no
  // longer be reached.
  ASSERT_TRUE(quick_fix_apply(&store, kNoise, &f));
  EXPECT_EQ(f.hum_notches, 1u);
  ASSERT_TRUE(quick_fix_undo(&store, &f));
  EXPECT_EQ(std::memcmp(&f, &after_dark, sizeof f), 0);
  // The first undo spends the record. A further one answers false and must leave the settings as
  // they are.
  EXPECT_FALSE(quick_fix_undo(&store, &f));
  EXPECT_EQ(std::memcmp(&f, &after_dark, sizeof f), 0);
}

// Returns a copy of the whole sound record, so a test can change a few fields and write all of it
// back without losing the others.
AudioSettingsValues sound_of(PlayerSession* s) {
  AudioSettingsValues v;
  EXPECT_TRUE(audio_settings_read(&s->audio.settings, &v));
  return v;
}

TEST(QuickFix, HandlerRefusesWithoutPictureOrSoundAndAppliesOtherwise) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  // A session with neither picture nor sound.
  s->audio_only = 1;
  s->audio_present = 0;
  EXPECT_EQ(player_quick_fix(s, ActionCode::CureDark), CommandResult::Rejected);
  EXPECT_STREQ(s->status_note.text, "No picture to brighten");
  EXPECT_EQ(s->status_note.icon, kStatusIconRefusal);
  EXPECT_EQ(player_quick_fix(s, ActionCode::CureNoise), CommandResult::Rejected);
  EXPECT_STREQ(s->status_note.text, "No sound to clean");
  // The two refusals above saved nothing, so there is nothing to undo: NoContext, not Rejected,
  // which is the answer to an action that is no fix at all.
  EXPECT_EQ(player_quick_fix(s, ActionCode::UndoCure), CommandResult::NoContext);
  EXPECT_EQ(player_quick_fix(s, ActionCode::Pause), CommandResult::Rejected);

  s->audio_present = 1;
  s->audio_track.track_id = 2;
  AudioSettingsValues v = sound_of(s);
  v.volume = 0.5f;
  // A gain other than the default lets the checks tell a step from a fixed value: 1 + 4 gives 5,
  // and undo must return to 1, not 0.
  v.band_gain_db[6] = 1.0f;
  audio_settings_write(&s->audio.settings, v);
  EXPECT_EQ(player_quick_fix(s, ActionCode::CureMuffled), CommandResult::Ok);
  EXPECT_EQ(s->status_note.icon, kStatusIconSound);
  EXPECT_FLOAT_EQ(s->status_note.hold, 3.0f);
  AudioSettingsValues fixed = sound_of(s);
  EXPECT_FLOAT_EQ(fixed.band_gain_db[6], 5.0f);
  EXPECT_EQ(fixed.night_level, 2u);
  EXPECT_EQ(fixed.dialogue_eq, 1u);
  EXPECT_FLOAT_EQ(fixed.volume, 0.5f);  // what a fix does not own stays
  EXPECT_EQ(player_quick_fix(s, ActionCode::UndoCure), CommandResult::Ok);
  EXPECT_STREQ(s->status_note.text, "Undone \xC2\xB7 back as it was");
  AudioSettingsValues undone = sound_of(s);
  EXPECT_FLOAT_EQ(undone.band_gain_db[6], 1.0f);
  EXPECT_EQ(undone.night_level, 0u);
  EXPECT_EQ(undone.dialogue_eq, 0u);

  // The picture half goes through the view's controls.
  s->audio_only = 0;
  s->video_track.track_id = 1;
  s->view.conversion.lift = 0.1f;
  EXPECT_EQ(player_quick_fix(s, ActionCode::CureDark), CommandResult::Ok);
  // The fix record's shadow lift ends up in the view's conversion.lift, from which undo later has
  // to bring back 0.1.
  EXPECT_FLOAT_EQ(s->view.conversion.lift, 0.6f);
  EXPECT_FLOAT_EQ(s->view.conversion.gamma, 1.15f);
  EXPECT_EQ(player_quick_fix(s, ActionCode::UndoCure), CommandResult::Ok);
  EXPECT_FLOAT_EQ(s->view.conversion.lift, 0.1f);
}

// A fix made while another thread is writing the sound settings (the odd
// mark held for a while) waits for that write and then takes effect, with
// an undo record of the settings as they were, never the defaults; night
// mode likewise switches instead of answering without effect.
TEST(QuickFix, AWriteInFlightIsWaitedForNotSkipped) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->audio_only = 1;
  s->audio_present = 1;
  s->audio_track.track_id = 2;
  AudioSettingsValues v = sound_of(s);
  // Neither value is a default. A fix that fell back on default settings would give band 6 a gain
  // of 4 instead of 5 and lose the hum notches.
  v.band_gain_db[6] = 1.0f;
  v.hum_notches = 1;
  audio_settings_write(&s->audio.settings, v);
  // Runs `act` on this thread while the settings look half written. An odd sequence means a write
  // is going on and an even one that it has ended; only the mark is moved here, the values stay as
  // they are.
  const auto with_write_in_flight = [s](const std::function<void()>& act) {
    const uint32_t even = s->audio.settings.sequence.load();
    s->audio.settings.sequence.store(even + 1);  // a writer is between its marks
    // Ends the pretended write after 30 ms, which leaves `act` time to meet the odd mark and have
    // to wait.
    std::thread writer([s, even] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      s->audio.settings.sequence.store(even + 2);
    });
    act();
    // The join must come before the return: destroying a std::thread that is still joinable ends
    // the process.
    writer.join();
  };
  with_write_in_flight([s] { EXPECT_EQ(player_quick_fix(s, ActionCode::CureMuffled), CommandResult::Ok); });
  AudioSettingsValues fixed = sound_of(s);
  EXPECT_FLOAT_EQ(fixed.band_gain_db[6], 5.0f);
  EXPECT_EQ(fixed.dialogue_eq, 1u);
  EXPECT_EQ(fixed.hum_notches, 1u);
  with_write_in_flight([s] { EXPECT_EQ(player_quick_fix(s, ActionCode::UndoCure), CommandResult::Ok); });
  AudioSettingsValues undone = sound_of(s);
  EXPECT_FLOAT_EQ(undone.band_gain_db[6], 1.0f);
  EXPECT_EQ(undone.hum_notches, 1u);
  // Night mode writes the same record, so it has to wait too, and the gain that undo restored must
  // survive its write.
  with_write_in_flight([s] { EXPECT_TRUE(player_set_night_mode(s, true, true)); });
  EXPECT_EQ(sound_of(s).night_mode, 1u);
  EXPECT_FLOAT_EQ(sound_of(s).band_gain_db[6], 1.0f);
}

// "undo" right after "too dark" is UndoCure, carried out by the executor.
TEST(QuickFix, UndoAfterCureDarkResolvesToUndoCure) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->audio_only = 0;
  s->video_track.track_id = 1;
  s->view.conversion.lift = 0.0f;
  voice::CommandApplier applier;
  // A session that was never opened has no executor in its own applier, so the test sets one up
  // with the player's sink and the session's command memory.
  voice::command_applier_init(&applier, player_intent_sink, s, &s->command_memory);
  // The context is built anew for each phrase, so "undo" is judged by the state that "too dark"
  // left behind.
  auto say = [&](const char* text) {
    return voice::command_parse_and_apply(&applier, core::text_view(text, std::strlen(text)),
                                          player_command_context(s));
  };
  const voice::CommandIntent dark = say("too dark");
  ASSERT_EQ(dark.action, ActionCode::CureDark);
  EXPECT_EQ(dark.result, CommandResult::Ok);
  EXPECT_FLOAT_EQ(s->view.conversion.lift, 0.6f);
  // The context reports whether a saved fix is waiting: 1 after the cure, and 0 again once the
  // undo has spent it.
  EXPECT_EQ(player_command_context(s).cure_undoable, 1);
  const voice::CommandIntent undo = say("undo");
  EXPECT_EQ(undo.action, ActionCode::UndoCure);
  EXPECT_EQ(undo.result, CommandResult::Ok);
  EXPECT_FLOAT_EQ(s->view.conversion.lift, 0.0f);
  EXPECT_EQ(player_command_context(s).cure_undoable, 0);
}

}  // namespace
