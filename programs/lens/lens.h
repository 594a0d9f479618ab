// velio_lens: the engine as a perception sensor for a host without a media
// file. Pushes raw RGBA pictures (and optionally three orientation floats a
// picture) from files through the C interface in host mode and writes what
// the engine perceives beside an output prefix:
//   <prefix>_telemetry.jsonl   one JSON object per picture
//   <prefix>_events.bin        the event camera's batches (with --events)
//   <prefix>_f%04u.bmp         snapshots of chosen pictures (with --snap)
// and one summary line on standard output. Exit codes: 0 done, 1 a failure
// after the options were accepted, 2 usage or option errors.
//
// Only include/velio/velio.h and libvelio.so: the program is a host like any
// other. One thread; every buffer is allocated before the engine is opened.
#pragma once
#include <cstddef>
#include <cstdint>

#include "velio/velio.h"

namespace media::lens {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr uint32_t kMaxSnaps = 16;
// Records drained from the event camera per poll.
inline constexpr uint32_t kEventBatch = 8192;

// The command line after parsing. Numbers are whole decimal words; no field
// is read before lens_parse_command_line answered 0.
struct LensOptions {
  const char* frames_path;
  const char* prefix;
  uint32_t width;
  uint32_t height;
  double fps;
  uint32_t pictures;
  uint32_t gpu;  // 1 with --gpu
  uint32_t gpu_width;
  uint32_t gpu_height;
  uint32_t controls;  // 1 when --lift, --gamma or --recon was given
  double lift;
  double gamma;
  uint32_t reconstruction;  // 0 bilinear, 1 edge-directed, 2 neural
  uint32_t auto_level;
  uint32_t stabilize;
  uint32_t events;  // 1 with --events
  uint32_t events_raw;
  uint32_t track;  // 1 with --track
  uint32_t track_picture;
  const char* imu_path;  // null without --imu
  uint32_t snap_count;
  uint32_t snaps[kMaxSnaps];
};

// Sets every field to its default (no options, null paths, zero sizes).
void lens_options_init(LensOptions* options);

// Parses argv[1..argc-1] into `options` (lens_options_init first). Answers
// 0 when the line is accepted, else kExitUsage after printing the usage line
// (fewer than six arguments, a positional number that is not a whole decimal
// word, an fps that is not finite and above 0, or a picture time beyond the
// signed 64-bit range) or "unknown option %s" (an option not listed, a
// missing or malformed value, a seventeenth --snap) to standard error.
int lens_parse_command_line(int argc, const char* const* argv, LensOptions* options);

// A whole decimal word that fits 32 bits: digits only, no sign or spaces.
bool lens_parse_u32(const char* word, uint32_t* value);
// A whole decimal fraction ([sign] digits [. digits] [e [sign] digits], at
// least one digit before the exponent) whose value is finite.
bool lens_parse_decimal(const char* word, double* value);

// a x b in 64 bits; false on overflow.
bool lens_checked_product(uint64_t a, uint64_t b, uint64_t* product);

// Picture j's time in 100 ns: (i64)(j x 1e7 / fps + 0.5) + 1 s. The caller
// has checked (lens_parse_command_line) that the last picture's time fits.
int64_t lens_picture_time(uint32_t j, double fps);

// Room for the longest line lens_format_line writes.
inline constexpr size_t kLineBytes = 8192;

// Writes picture j's telemetry line ("{...}\n", terminated) into `line` and
// answers its length. `telemetry` is null when the query failed; `gpu` is
// null without --gpu. A float that is not finite is written as null so that
// every line stays JSON.
size_t lens_format_line(char* line, uint32_t j, uint32_t events, const MediaFrameTelemetry* telemetry,
                        const MediaGpuImage* gpu);

// The whole program; argv[0] is its name. Answers the exit code.
int lens_main(int argc, const char* const* argv);

}  // namespace media::lens
