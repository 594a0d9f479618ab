// Track selection: switching the audio track (posted to the media worker,
// which changes decoders at the request's time) and the shown subtitle
// track (only the mask of shown subtitle sources changes), by id, by
// language or by cycling through the usable tracks of the track table.
// Every switch shows the chosen track's label.
//
// Action thread only. The worker reads the AudioTrack message; the shown
// mask is read by the subtitle renderer on the presentation thread.
#pragma once
#include <cstdint>

#include "engine/player/player_tracks.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kSubtitlesOff = 0xFFFFFFFFu;

// The first table entry with that id and kind (1 video, 2 audio, 3 text),
// or null.
const PlayerTrackEntry* player_find_track(const PlayerSession* session, uint32_t id, uint8_t kind);

// Among the entries of `kind` whose language equals `language` exactly: the
// first usable one, replaced by a later usable one only when that one is a
// default track and the first is not. `unusable_exists` (may be null) is
// set when an entry of that kind and language cannot be chosen. Null when
// no usable entry matches.
const PlayerTrackEntry* track_find_by_language(const PlayerSession* session, const char* language, uint8_t kind,
                                               bool* unusable_exists);

// Switches to the usable audio track `id`: posts AudioTrack (the track's
// decoder slot, the engine clock now) to the worker, makes it current and
// shows its label. The current track again posts nothing and shows its
// label. False, with nothing changed and no notice, for an unknown or
// unusable id, a missing ring E or a full one.
bool player_select_audio_track(PlayerSession* session, uint32_t id);

// Shows the usable text track `id` (kSubtitlesOff: subtitles off, "Subtitles
// off"). False without a notice for an unknown or unusable id.
bool player_select_subtitle_track(PlayerSession* session, uint32_t id);

// SelectAudio, SelectSubtitles and SelectLanguage with the record's track
// mode and language: Ok, Rejected (a refused switch, or a mode the action
// does not take), NotFound ("No French audio", "No other audio track"),
// Unavailable ("Spanish audio cannot play here"). Any other action: Rejected.
voice::CommandResult player_cycle_track(PlayerSession* session, const voice::CommandIntent& record);

// The switch notice: the track's label (icon 1 audio, 2 subtitles, 2.5 s),
// or "Subtitles off" without an entry.
void track_show_status(PlayerSession* session, const PlayerTrackEntry* entry, bool audio);

}  // namespace media::player
