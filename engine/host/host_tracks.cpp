/*
 * Rebuilds the session's track list from nothing on each call, joining the container's tracks with
 * what the session holds for them: the video track index, the audio entries and the subtitle slot.
 * An entry counts as usable when one of these can play or show it.
 */
#include "engine/host/host_tracks.h"

#include <cstring>

#include "engine/base/utf8_text.h"
#include "engine/voice/command_fold.h"

namespace media::core {

namespace {

bool slot_has_cues(const HostSession* s) { return s->subtitles.slots[s->subtitles.current_slot].count != 0; }

void entry_clear(HostTrackEntry* e) {
  std::memset(e, 0, sizeof *e);
  // 0xFF marks no index, since 0 is a valid audio or subtitle number.
  e->audio_index = 0xFF;
  e->subtitle_index = 0xFF;
}

}  // namespace

void host_track_list_build(HostSession* s) {
  s->track_list_count = 0;
  const bool cues = slot_has_cues(s);
  if (s->subtitles.sidecar_present && cues) {
    HostTrackEntry& e = s->track_list[s->track_list_count++];
    entry_clear(&e);
    e.kind = 3;
    e.codec = input::kCodecText;
    std::memcpy(e.language, "und", 4);
    e.usable = 1;
    e.enabled = 1;
    e.subtitle_index = 0;
  }
  const uint32_t count = input::container_track_count(&s->reader);
  // The limit is tested on the list count, not on i, because the sidecar entry may already fill
  // one place.
  for (uint32_t i = 0; i < count && s->track_list_count < kHostTrackListEntries; ++i) {
    const input::TrackInfo* t = input::container_track(&s->reader, i);
    if (t == nullptr) continue;
    HostTrackEntry& e = s->track_list[s->track_list_count++];
    entry_clear(&e);
    e.track_id = t->track_id;
    e.kind = t->kind;
    e.codec = t->codec;
    uint64_t length = 0;
    while (length < 3 && t->language[length] != '\0') ++length;
    const voice::LanguageCode code = voice::language_code_normalise(text_view(t->language, length));
    std::memcpy(e.language, code.code, sizeof e.language);
    // The name is cut on a whole UTF-8 sequence within its 31 bytes.
    std::memcpy(e.name, t->name, sizeof e.name);
    text_truncate_utf8(e.name, sizeof e.name);
    e.channels = t->channels;
    e.sample_rate = t->sample_rate;
    e.width = t->width;
    e.height = t->height;
    e.enabled = t->enabled;
    if (static_cast<int32_t>(i) == s->video_track_index) {
      e.is_video = 1;
      e.usable = 1;
    }
    for (uint32_t a = 0; a < s->audio_entry_count; ++a) {
      // audio_entries holds container track positions, so the match is on i and not on the track
      // id.
      if (s->audio_entries[a].track_index == i) {
        e.audio_index = static_cast<uint8_t>(a);
        e.usable = 1;
      }
    }
    if (t->kind == input::kTrackText && cues) {
      const int32_t number = subtitles::host_subtitle_slot_track(&s->subtitles, t->track_id);
      if (number >= 0) {
        e.subtitle_index = static_cast<uint8_t>(number);
        // Numbers from 16 up stay listed but unusable, and are not passed to the availability
        // test.
        e.usable = number < 16 && subtitles::host_subtitle_track_available(&s->subtitles, static_cast<uint32_t>(number))
                       ? 1
                       : 0;
      }
    }
  }
  // Without sound the chosen index is not read, and the id is 0.
  s->chosen_audio_track_id = s->audio_present ? s->audio_entries[s->audio_chosen].track_id : 0;
}

}  // namespace media::core
