// One-key fixes: CureDark lifts the shadows of a dark picture, CureNoise
// notches out hum and cuts rumble, CureMuffled brings dialogue forward, and
// UndoCure puts back the settings as they were before the latest fix (one
// level of undo). A fix changes a FixSettings record: the picture controls
// and the sound settings the worker hands to the effects chain.
//
// The store functions take only the records they act on, so the host
// session keeps its own QuickFixStore and settings and calls them the same
// way; the session functions below them are the player's side.
//
// Threads: the action thread (one at a time). The worker reads the sound
// settings at the start of each audio block; the converter reads the view's
// controls on the presentation thread.
#pragma once
#include <cstdint>

#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr float kFixBandLeast = -12.0f;
inline constexpr float kFixBandMost = 12.0f;

struct FixSettings {
  // The view's picture controls in its order.
  float brightness;
  float contrast;
  float saturation;
  float gamma;
  float shadow_lift;
  float micro_motion;
  float band_gain_db[10];  // 31.5 Hz .. 16 kHz
  uint32_t night_level;    // 0..3
  uint32_t hum_notches;    // 0 or 1
  uint32_t dialogue_eq;
  uint32_t loudness_compensation;
  uint32_t audio_zoom;
};

struct QuickFixStore {
  FixSettings saved;
  uint8_t saved_flag;
  uint8_t code;  // the fix that saved them
};

// Empty store (nothing saved, code 0, saved settings zero).
void quick_fix_store_construct(QuickFixStore* store);

// Saves `settings` and changes them for fix `code` (53 CureDark, 54
// CureNoise, 55 CureMuffled); false, nothing changed, for any other code.
// The caller applies the changed settings.
bool quick_fix_apply(QuickFixStore* store, uint8_t code, FixSettings* settings);

// The settings saved by the latest fix into `settings` and the store
// emptied; false (nothing changed) when nothing is saved.
bool quick_fix_undo(QuickFixStore* store, FixSettings* settings);

// The fix's status text (a static string), empty for other codes.
const char* quick_fix_status_text(uint8_t code);

// ---- the player's side -----------------------------------------------------------

// The picture controls from the view; gains, night level and the four
// switches (as 0 or 1) from the sound settings.
void fix_settings_capture(PlayerSession* session, FixSettings* out);
// The picture controls through view_set_picture_controls (which clamps
// them); gains, night level and switches into the sound settings.
void fix_settings_apply(PlayerSession* session, const FixSettings& settings);

// The executor's handler of CureDark, CureNoise, CureMuffled and UndoCure:
// the refusals without a picture ("No picture to brighten") or a sound
// track ("No sound to clean") answer Rejected; an undo with nothing saved
// answers NoContext without a toast; else the fix with its toast, Ok.
// Any other code answers Rejected.
voice::CommandResult player_quick_fix(PlayerSession* session, voice::ActionCode code);

}  // namespace media::player
