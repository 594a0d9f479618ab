// Records the player open fills and every later step reads: the track
// table with the status of each track, the open's step timings and the
// video set-up that the decoder and the presenter are built from. They live
// in PlayerSession; the open (player_open.h) writes them on the opening
// thread before any thread it starts reads them, and nobody writes them
// afterwards except the track actions on the presentation thread.
#pragma once
#include <cstdint>

namespace media::player {

inline constexpr uint32_t kPlayerTrackEntries = 17;  // 16 reader tracks and a sidecar subtitle file
inline constexpr uint32_t kTrackConfigBytes = 64;
inline constexpr uint8_t kSidecarReaderIndex = 255;
inline constexpr uint32_t kModuleArenas = 6;  // voice, overlays, subtitles, upscaling, chapters, telemetry

enum PlayerTrackStatus : uint8_t {
  kTrackUsable = 0,        // the chosen video track, every playable audio track, every usable text track
  kTrackRefusedByReader = 1,
  kTrackNotUsed = 2,       // codec not playable here, audio refused, text not loaded
  kTrackLostToOther = 3,   // a video track that lost to another
  kTrackChapterText = 4,   // the chapter text track, not offered as subtitles
};

// One track as the open saw it.
struct PlayerTrackEntry {
  uint32_t id;         // container track id; 0 for a sidecar subtitle file
  uint8_t kind;        // input::TrackKind: 1 video, 2 audio, 3 text
  uint8_t codec;       // input::CodecId
  uint32_t fourcc;     // the container's sample-entry code, 0 when none
  char language[4];    // three lower-case letters and NUL, or empty
  char name[32];       // empty when the container gave a generic handler name
  uint32_t channels;   // for accepted audio: what its configuration says
  uint32_t rate;
  uint32_t width;
  uint32_t height;
  uint16_t value;      // the track's alternate group
  uint8_t is_default;  // 1 for a sidecar subtitle file
  uint8_t status;      // PlayerTrackStatus
  uint8_t index;       // audio: candidate index; text: subtitle source index
};

// Engine-clock durations (100 ns) of the open's steps from its start:
// after the module arenas, the source, the header, the presenter, before
// chapters, after chapters, after the decoder, after the worker start, and
// the whole open; then the time to the first picture (the run loop's).
struct OpenTimings {
  int64_t steps[9];
  int64_t first_picture;
  int64_t start;  // engine clock at the open's start
};

// What the decoder set-up and the presenter are built from.
struct VideoSetup {
  uint32_t coded_width;
  uint32_t coded_height;
  uint32_t visible_left, visible_top, visible_right, visible_bottom;  // right and bottom exclusive
  uint32_t colour;         // packed merged description: primaries << 24 | transfer << 16 | full << 8 | matrix
  uint32_t aspect_w;       // reduced pixel aspect
  uint32_t aspect_h;
  uint8_t aspect_source;   // 0 square, 1 the bitstream's, 2 the container's
  uint32_t display_width;
  uint32_t display_height;
  uint32_t reference_frames;
  uint32_t reorder_depth;
  uint32_t surfaces;
  uint32_t window_width;
  uint32_t window_height;
};

}  // namespace media::player
