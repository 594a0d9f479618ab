// The host session's subtitles: two complete cue slots over every subtitle
// source of the media (an optional sidecar or attached file first, then the
// WebVTT text of each embedded text track), each with its search index, so
// that a new file can be attached while the current one stays in use and a
// failed attach changes nothing.
//
// Track numbering inside a slot: track 0 is the sidecar or attached file when
// there is one; embedded track k (0-based) is track k + 1 with a sidecar and
// track k without. A source that does not fit beside the ones before it
// keeps its number with no cues, so the numbering never shifts.
//
// Memory: four blocks of the session's subtitle arena, taken once at open;
// every later rebuild resets a slot's own arena and allocates nothing else.
//
// Thread: all of it runs on the host's calling thread, like every host call.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/embedded_text_tracks.h"
#include "engine/subtitles/subtitle_cues.h"

namespace media::subtitles {

inline constexpr uint64_t kHostAttachFileBytes = 4194304;                // 4 MiB, the largest sidecar
inline constexpr uint64_t kHostAttachArenaBytes = kHostAttachFileBytes + 64;
inline constexpr uint64_t kHostEmbeddedArenaBytes = 6291456;             // 6 MiB
inline constexpr uint64_t kHostSlotArenaBytes = 11403232;
inline constexpr uint32_t kHostSubtitleSources = 16;

struct HostSubtitles {
  SubtitleCueList slots[2];
  CueSearchIndex indexes[2];
  media::core::Arena attach_arena;     // the sidecar's or attached file's bytes as read
  media::core::Arena embedded_arena;   // the embedded tracks' WebVTT text
  media::core::Arena slot_arenas[2];   // each slot's copy of its sources, its cues and its index
  uint32_t current_slot;               // 0 or 1
  EmbeddedTextBuffers embedded;        // track ids and WebVTT text of the converted tracks
  uint8_t sidecar_present;             // the current slot's track 0 is a sidecar or attached file
  uint8_t subtitles_on;
  int32_t current_track;               // track id of the subtitle track in use, -1 none
};

// Every field set: no memory, empty slots with all tracks shown, subtitles
// on, no current track.
void host_subtitles_init(HostSubtitles* subs);

// The host open's subtitles (called only with the subtitles module on):
// carves the four arenas from `session_arena`, converts the embedded text
// tracks of `reader`, reads the optional sidecar (1 byte to 4 MiB) and builds
// slot 0. true when the open may go on: also without any subtitle source,
// and when the embedded tracks alone give no cue. false when an arena cannot
// be made, or a sidecar was given that cannot be read, is empty or larger
// than 4 MiB, or yields no cue of its own (cues of the embedded tracks do not
// make up for it); the host open then fails at stage 9.
bool host_subtitles_open(HostSubtitles* subs, media::core::Arena* session_arena, media::input::ContainerReader* reader,
                         media::platform::FileBlockSource* source, const char* sidecar_path);

// Attaches a subtitle file: builds the other slot when the current one holds
// cues (else the current one), then makes it current with only the file's
// track shown and subtitles on. false, with the subtitles exactly as they
// were, for a null path, no attach arena (module off or not open), a file
// that cannot be read, is empty or larger than 4 MiB, or gives no cue of its
// own (the other slot may then be emptied, never the one in use). The
// caller rebuilds its track list after a success.
bool host_attach_subtitles(HostSubtitles* subs, const char* path);

// Rebuilds `slot` (0 or 1) from `extra` (may be empty) followed by the
// embedded buffers. Sources join while their sum stays within the cue
// loader's 8,388,607 bytes; one that would pass it is left out (empty, so
// its track is unavailable). When the load succeeds and only the index
// cannot find room, the slot keeps its cues with an empty index. false for a
// bad slot, no source, a failed arena reset or a failed load (the slot is
// then empty).
bool host_subtitle_cues_rebuild(HostSubtitles* subs, uint32_t slot, media::core::TextView extra);

// Recomputes and returns the current subtitle track: -1 when subtitles are
// off, the current slot has no cues or its mask is 0; else the lowest shown
// track's id (0 for the sidecar), -1 when it is beyond the embedded tracks.
int32_t host_subtitle_current_track(HostSubtitles* subs);

// The slot track number of the converted container text track `track_id`
// in the current slot, -1 when the track was not converted.
int32_t host_subtitle_slot_track(const HostSubtitles* subs, uint32_t track_id);

// Whether slot track `number` gave cues in the current slot.
bool host_subtitle_track_available(const HostSubtitles* subs, uint32_t number);

// The slot side of the host's subtitle track selection: a negative id turns
// subtitles off; id 0 with a sidecar present, or a converted container
// track's id, that is available becomes the only track shown and turns
// subtitles on. Returns false (nothing changed) for an unknown or
// unavailable id. The current track is recomputed either way.
bool host_subtitle_select(HostSubtitles* subs, int64_t track_id);

// Clears both slots, the sidecar flag and the current track, sets subtitles
// on and forgets the arenas (their memory is the session arena's).
void host_subtitles_close(HostSubtitles* subs);

}  // namespace media::subtitles
