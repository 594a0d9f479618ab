// The small computing pieces the player's end-of-run report shares: the
// synthetic horizon test picture, the jitter of stabilised offsets, the hit
// test of the looming-target scene, the caption check, the description of
// how a seek was decoded, and accessors over session records. Each works on
// the plain record it reads, so it can be checked without a session. Pure
// functions; the two that print write one line to the given stream (none:
// nothing printed).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/subtitles/subtitle_cues.h"

namespace media::program {

// ---- records read from the session ----------------------------------------

struct StabiliserOffset {
  int64_t time;  // 100 ns
  float x;
  float y;
  uint8_t reserved[8];
};
static_assert(sizeof(StabiliserOffset) == 24);

inline constexpr uint32_t kStabiliserLogEntries = 256;
struct StabiliserOffsetLog {
  StabiliserOffset entries[kStabiliserLogEntries];
  uint32_t count;  // entries beyond 255 read as entry 255
};

struct DecoderSeekRecord {
  int32_t seek_id;
  uint32_t continued;           // continued from the decode position
  uint32_t not_read_again;      // pictures from the sync sample not read again
  uint32_t references_decoded;  // reference pictures decoded before the target
  uint32_t references_skipped;
  uint8_t queue_seek;
  uint8_t already_converted;    // the landing was converted already
  uint8_t reserved[2];
};
static_assert(sizeof(DecoderSeekRecord) == 24);

inline constexpr uint32_t kDecoderSeekRecords = 128;
struct DecoderSeekLog {
  DecoderSeekRecord records[kDecoderSeekRecords];
  uint32_t count;
};

inline constexpr uint32_t kReadoutRecords = 16;
struct ReadoutRecord {
  uint8_t bytes[216];
};

inline constexpr uint32_t kPackedLevelEntries = 32;
struct PackedLevels {
  uint16_t entries[kPackedLevelEntries];  // bit 15 a flag, bits 0..14 the level plus one
  uint32_t count;
};
static_assert(offsetof(PackedLevels, count) == 64);

struct ColourDescription {
  uint8_t primaries;
  uint8_t transfer;
  uint8_t matrix;
  uint8_t full_range;
  uint8_t description_present;
  uint8_t range_present;
};
static_assert(sizeof(ColourDescription) == 6);

inline constexpr uint32_t kCaptionExpectationCues = 8;
struct CaptionExpectation {
  int64_t time;  // 100 ns
  uint32_t count;
  int32_t cue_ids[kCaptionExpectationCues];
};

// The subtitle renderer's figures the report reads (the glyph renderer's).
struct SubtitleRendererFigures {
  const subtitles::SubtitleCueList* cues;  // null: no cue list
  uint8_t gpu_state;            // 2 = failed
  int32_t text_error;           // the text platform's set-up code; negative = failed
  uint32_t counters[12];
  uint32_t overflows[2];
};

struct SubtitleSummary {
  uint32_t counters[12];
  uint32_t overflows;  // sum of the two
};

// ---- the synthetic picture -------------------------------------------------

// Lattice value noise, 0..180, mixed bilinearly between the four lattice
// points around (x, y); exact lattice values at integer coordinates.
double value_noise(double x, double y, uint32_t seed);

// A w x h gray picture of a city (ground, three buildings with lit windows, a
// mottled sky) whose horizon is turned by `angle_degrees`, 16 sub-samples a
// pixel, smoothed 1-2-1. `out` is resized to w x h, row by row.
void synthetic_horizon_picture(double angle_degrees, uint32_t width, uint32_t height, std::vector<uint8_t>* out);

// ---- measurements ----------------------------------------------------------

// RMS distance of each logged offset in [t0, t1] from the mean of the
// entries within 0.5 s of it; *count = entries used; 0 when none.
double stabilized_jitter_rms(const StabiliserOffsetLog* log, int64_t t0, int64_t t1, uint32_t* count);

// Which of the two looming targets (0 or 1) holds the point at scene time t,
// or -1.
int32_t target_hit_test(double x, double y, double t, double margin);

// Passes when the expectation's time equals `time`, its count the number of
// cues active then (not 0), and its ids those cues in order. Prints
// "Captions at %.4fs: cue %d of %u shown, match|WRONG".
bool caption_check(const subtitles::SubtitleCueList* cues, const CaptionExpectation* expectation, int64_t time,
                   std::FILE* out);

// The newest record of `seek_id`, or null.
const DecoderSeekRecord* seek_record_find(const DecoderSeekLog* log, int32_t seek_id);
// The decoder line of a seek; nothing for an unknown seek. Returns whether a
// line was printed.
bool seek_path_report(const DecoderSeekLog* log, int32_t seek_id, std::FILE* out);

// "nothing", "P/T/M" or "P/T/M full|limited"; cut to `size`.
void colour_description_text(const ColourDescription* colour, char* out, uint64_t size);

// ---- accessors ---------------------------------------------------------------

const ReadoutRecord* readout_record(const ReadoutRecord* records, uint32_t index);  // index clamped to 15
bool packed_flag(const PackedLevels* levels, uint32_t index);
double packed_level(const PackedLevels* levels, uint32_t index);
// `modifiers`: the view's modifier state (bit 0 Control, 1 Alt, 2 Shift);
// keys 17, 18, 16.
bool modifier_held(uint8_t modifiers, uint32_t key);
// The path without a trailing ".bmp" (any case), then ".json"; false when it
// does not fit with its terminator or an argument is missing.
bool snapshot_sidecar_path(const char* path, char* out, uint64_t size);
void subtitle_summary(const SubtitleRendererFigures* renderer, SubtitleSummary* out);
// 0 no cue list, 3 disabled (GPU failed or the text set-up failed), 2 limits
// exceeded, 1 ready.
uint32_t subtitle_status(const SubtitleRendererFigures* renderer);
uint8_t byte_value(const uint8_t* pointer);

}  // namespace media::program
