#include "engine/player/player_status.h"

#include <cstring>

#include "engine/platform/window/window_system.h"
#include "engine/player/player_session.h"
#include "engine/render/presenter_overlays.h"

namespace media::player {

void player_status_note_init(PlayerStatusNote* note) {
  std::memset(note->text, 0, sizeof note->text);
  note->length = 0;
  note->icon = 0;
  note->tone = 0;
  note->hold = 0.0f;
  note->revision = 0;
}

void player_show_status(PlayerSession* s, core::TextView text, uint8_t icon, uint8_t tone, float hold) {
  PlayerStatusNote& n = s->status_note;
  uint64_t length = text.data == nullptr ? 0 : text.size;
  if (length > kStatusNoteBytes - 1) {
    length = kStatusNoteBytes - 1;
    // Back up to the start of a sequence so the kept text stays UTF-8.
    while (length > 0 && (text.data[length] & 0xC0) == 0x80) --length;
  }
  if (length > 0) std::memcpy(n.text, text.data, length);
  n.text[length] = '\0';
  n.length = uint32_t(length);
  n.icon = icon;
  n.tone = tone;
  n.hold = hold;
  ++n.revision;
  // The presenter's toast (nothing without the status overlay). It belongs
  // to the presentation thread: an action carried out on another thread
  // while a run draws it (media_engine_command) keeps only the note.
  const int32_t presenting = s->presentation_thread.load(std::memory_order_relaxed);
  if (presenting == 0 || presenting == platform::window_current_thread_id()) {
    render::status_toast_show(&s->view, core::text_view(n.text, n.length), icon, tone, hold);
  }
}

void player_view_status(void* session, const char* utf8, uint32_t length, uint8_t icon, uint8_t tone, float hold) {
  player_show_status(static_cast<PlayerSession*>(session), core::text_view(utf8, utf8 == nullptr ? 0 : length), icon,
                     tone, hold);
}

void player_show_status(PlayerSession* s, const char* text, uint8_t icon, uint8_t tone, float hold) {
  player_show_status(s, core::text_view(text, text == nullptr ? 0 : std::strlen(text)), icon, tone, hold);
}

}  // namespace media::player
