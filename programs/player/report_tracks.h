// The track catalogue of the end-of-run report's common tail: the track
// listing of any file with more than two tracks, and the verdict of the
// tracks tests 36 and 23, which keeps the check flag only if it was true and
// every part holds. The judges print and answer from the plain records; the
// report's section collects them from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/player_tracks.h"
#include "programs/player/report.h"
#include "programs/player/report_commands.h"

namespace media::program {

inline constexpr uint32_t kTrackSwitchesRead = 16;

// "Track %u: ..." for each entry and the embedded subtitles' read time.
void track_listing_print(std::FILE* out, const player::PlayerTrackEntry* tracks, uint32_t count, int64_t read_time);
// Nine tracks with ids 1 to 9 in order, tracks 5 and 8 refused, track 9 of
// 6 channels and track 4 at 44,100 Hz.
bool track_catalogue_expected(const player::PlayerTrackEntry* tracks, uint32_t count);

struct TrackSwitch {
  uint32_t from, to;
  int64_t request_time, applied_time, media_time;
  uint64_t pcm_frame;
  int64_t heard_after;
  uint8_t spliced;
  uint32_t rate, channels;
  uint8_t converted;
};
struct SpliceTone {
  float before, after;
  float quietest;
  uint64_t pcm_frame;
};

struct TracksSection {
  uint32_t test;  // 36 or 23
  const player::PlayerTrackEntry* tracks;
  uint32_t track_count;
  const CommandEntry* entries;
  uint32_t entry_count;
  const TrackSwitch* switches;
  uint32_t switch_count;
  const SpliceTone* tones;
  uint32_t tone_count;
  uint32_t decoded_channels, endpoint_channels;
  uint8_t fold_down;
  uint32_t marks_found;
  int64_t marks_worst;
  uint32_t silences;
  // The embedded subtitle track.
  uint8_t track6_found;
  uint32_t track6_slot;
  uint32_t selected_subtitles;
  uint32_t cue_mask;
  uint32_t cue_buffers;
  uint32_t subtitle_composites;
  // Status cues.
  uint32_t cues_shown, pill_composites, rasters, raster_failures;
  const char* last_text;
  uint32_t last_length;
  uint8_t paused;
  uint32_t presented;
};
bool tracks_section_judge(std::FILE* out, const TracksSection& section, bool flag);

bool report_tracks_section(const ReportContext& context, bool flag);

}  // namespace media::program
