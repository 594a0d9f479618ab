/*
 * Captures the session's picture and sound settings into one plain record, alters that record for
 * the chosen fix and writes it back to the view and the audio settings. The record as it stood
 * before the change stays in the session's store, so undo is a plain copy back rather than reverse
 * arithmetic. Capture must therefore come before the change, and the write-back after it. The
 * store functions touch only the records passed to them; the session functions add the track
 * checks and the status toasts.
 */
#include "engine/player/quick_fix.h"

#include <algorithm>
#include <cstring>

#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/player/worker_audio.h"
#include "engine/render/view_transform.h"

namespace media::player {
namespace {

using voice::ActionCode;
using voice::CommandResult;

constexpr uint8_t kCureDark = uint8_t(ActionCode::CureDark);
constexpr uint8_t kCureNoise = uint8_t(ActionCode::CureNoise);
constexpr uint8_t kCureMuffled = uint8_t(ActionCode::CureMuffled);
constexpr float kFixHold = 3.0f;
constexpr float kUndoHold = 2.0f;
constexpr float kQuickFixRefusalHold = 1.5f;

// Clamping loses the exact step: a band at 10 dB raised by 4 stops at 12, so subtracting 4 again
// would not restore it.
float band_add(float gain, float db) { return std::clamp(gain + db, kFixBandLeast, kFixBandMost); }

}  // namespace

void quick_fix_store_construct(QuickFixStore* store) {
  std::memset(&store->saved, 0, sizeof store->saved);
  store->saved_flag = 0;
  store->code = 0;
}

bool quick_fix_apply(QuickFixStore* store, uint8_t code, FixSettings* f) {
  // Leaving before the save keeps an earlier undo record intact when the code is unknown.
  if (code != kCureDark && code != kCureNoise && code != kCureMuffled) return false;
  // Each fix overwrites the record of the one before, so after two fixes undo returns to the state
  // between them.
  store->saved = *f;
  store->saved_flag = 1;
  store->code = code;
  if (code == kCureDark) {
    // Taking the larger value keeps a stronger setting already in place: gamma 1.0 becomes 1.15,
    // while 1.3 stays.
    f->shadow_lift = std::max(0.6f, f->shadow_lift);
    f->gamma = std::max(1.15f, f->gamma);
    f->brightness = std::min(0.1f, f->brightness + 0.03f);
  } else if (code == kCureNoise) {
    f->hum_notches = 1;
    f->band_gain_db[0] = std::min(-6.0f, f->band_gain_db[0]);  // the rumble band at least 6 dB down
  } else {
    // These steps add to the current gains, so repeating the fix from 0 dB takes this band to 4, 8
    // and then 12.
    f->band_gain_db[6] = band_add(f->band_gain_db[6], 4.0f);  // 2 kHz presence
    f->band_gain_db[7] = band_add(f->band_gain_db[7], 3.0f);
    f->band_gain_db[5] = band_add(f->band_gain_db[5], 2.0f);
    f->band_gain_db[3] = band_add(f->band_gain_db[3], -2.0f);  // 250 Hz boom
    f->night_level = std::max(2u, f->night_level);
    f->dialogue_eq = 1;
  }
  return true;
}

bool quick_fix_undo(QuickFixStore* store, FixSettings* f) {
  if (store->saved_flag == 0) return false;
  *f = store->saved;
  // The settings can be put back once only; a second undo finds nothing saved.
  store->saved_flag = 0;
  return true;
}

// A hex escape runs on through every hex digit after it, so the character following one in these
// strings must not be 0-9 or a-f.
const char* quick_fix_status_text(uint8_t code) {
  switch (code) {
    case kCureDark:
      return "Shadows lifted \xC2\xB7 highlights kept \xC2\xB7 say \xE2\x80\x9Cundo\xE2\x80\x9D to put it back";
    case kCureNoise:
      return "Hum and drones notched out \xC2\xB7 rumble cut \xC2\xB7 say \xE2\x80\x9Cundo\xE2\x80\x9D to put it back";
    case kCureMuffled:
      return "Dialogue brought forward \xC2\xB7 presence +4 dB \xC2\xB7 say \xE2\x80\x9Cundo\xE2\x80\x9D to put it "
             "back";
    default:
      return "";
  }
}

void fix_settings_capture(PlayerSession* s, FixSettings* out) {
  const render::ConversionView& cv = s->view.conversion;
  out->brightness = cv.brightness;
  out->contrast = cv.contrast;
  out->saturation = cv.saturation;
  out->gamma = cv.gamma;
  out->shadow_lift = cv.lift;
  out->micro_motion = cv.micro;
  // The undo record is the settings as they are, never the defaults.
  AudioSettingsValues v;
  audio_settings_copy(&s->audio.settings, &v);
  std::memcpy(out->band_gain_db, v.band_gain_db, sizeof out->band_gain_db);
  out->night_level = v.night_level;
  out->hum_notches = v.hum_notches != 0 ? 1 : 0;
  out->dialogue_eq = v.dialogue_eq != 0 ? 1 : 0;
  out->loudness_compensation = v.loudness_compensation != 0 ? 1 : 0;
  out->audio_zoom = v.audio_zoom_on != 0 ? 1 : 0;
}

// The whole record is written, so an undo also reverts changes made to these fields since the fix.
void fix_settings_apply(PlayerSession* s, const FixSettings& f) {
  render::view_set_picture_controls(&s->view, f.brightness, f.contrast, f.saturation, f.gamma, f.shadow_lift,
                                    f.micro_motion);
  // The sound half changes its own fields of the settings as they stand,
  // so it always takes effect and keeps the rest (volume, zoom position).
  audio_settings_update(&s->audio.settings, [&f](AudioSettingsValues* v) {
    std::memcpy(v->band_gain_db, f.band_gain_db, sizeof v->band_gain_db);
    v->night_level = f.night_level;
    v->hum_notches = f.hum_notches != 0 ? 1 : 0;
    v->dialogue_eq = f.dialogue_eq != 0 ? 1 : 0;
    v->loudness_compensation = f.loudness_compensation != 0 ? 1 : 0;
    v->audio_zoom_on = f.audio_zoom != 0 ? 1 : 0;
  });
}

CommandResult player_quick_fix(PlayerSession* s, ActionCode action) {
  const uint8_t code = uint8_t(action);
  FixSettings f;
  // Handled before the code check below, which would reject it.
  if (action == ActionCode::UndoCure) {
    fix_settings_capture(s, &f);
    if (!quick_fix_undo(&s->quick_fix, &f)) return CommandResult::NoContext;
    fix_settings_apply(s, f);
    player_show_status(s, "Undone \xC2\xB7 back as it was", kStatusIconView, 0, kUndoHold);
    return CommandResult::Ok;
  }
  if (code != kCureDark && code != kCureNoise && code != kCureMuffled) return CommandResult::Rejected;
  // The refusals come before anything is saved, so a refused fix leaves the previous undo
  // available.
  const bool no_picture = s->audio_only != 0 || s->video_track.track_id == 0;
  if (code == kCureDark && no_picture) {
    player_show_status(s, "No picture to brighten", kStatusIconRefusal, 1, kQuickFixRefusalHold);
    return CommandResult::Rejected;
  }
  if (code != kCureDark && (s->audio_present == 0 || s->audio_track.track_id == 0)) {
    player_show_status(s, "No sound to clean", kStatusIconRefusal, 1, kQuickFixRefusalHold);
    return CommandResult::Rejected;
  }
  fix_settings_capture(s, &f);
  if (!quick_fix_apply(&s->quick_fix, code, &f)) return CommandResult::Rejected;
  fix_settings_apply(s, f);
  player_show_status(s, quick_fix_status_text(code), code == kCureDark ? kStatusIconView : kStatusIconSound, 0,
                     kFixHold);
  return CommandResult::Ok;
}

}  // namespace media::player
