// The notices the player's actions show: each goes to the presenter's
// status toast and is kept as the newest notice, so that a headless run (no
// status overlay) and the player program's command lines can still say what
// the user was told.
//
// Action thread only (the presentation thread, or the caller's thread for
// media_engine_command).
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kStatusNoteBytes = 384;  // the toast's own limit

enum StatusIcon : uint8_t {
  kStatusIconView = 0,
  kStatusIconSound = 1,
  kStatusIconSubtitles = 2,
  kStatusIconVoice = 3,
  kStatusIconPanel = 4,
  kStatusIconRefusal = 5,
};

// The newest notice: text (NUL-terminated, cut at 383 bytes without
// splitting a UTF-8 sequence), its icon, tone and hold in seconds;
// `revision` counts every notice shown (0: none yet).
struct PlayerStatusNote {
  char text[kStatusNoteBytes];
  uint32_t length;
  uint8_t icon;
  uint8_t tone;
  float hold;
  uint32_t revision;
};

// Empty note, revision 0.
void player_status_note_init(PlayerStatusNote* note);

// Shows `text` (copied) with an icon, a tone (0 ordinary, 1 refusal) and a
// hold in seconds. An empty text clears a shown notice.
void player_show_status(PlayerSession* session, core::TextView text, uint8_t icon, uint8_t tone, float hold);
// The same for a NUL-terminated text.
void player_show_status(PlayerSession* session, const char* text, uint8_t icon, uint8_t tone, float hold);

// The view's status callback (context: the session): the view's own texts
// (zoom, level, rotation, crop, comparison) become the session's notices.
void player_view_status(void* session, const char* utf8, uint32_t length, uint8_t icon, uint8_t tone, float hold);

}  // namespace media::player
