// The scan run's pieces, shared by gauge_scan and the scan_peer benchmark:
// setting a file up (arena, file source, WholeSamples, MP4 reader, sample
// tables, codec configuration, sample area, inspector), reading its pictures
// into memory and the inspection passes.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/file_block_source.h"
#include "engine/input/mp4_reader.h"
#include "engine/video/bitstream_inspector.h"
#include "programs/gauge/scan_ring.h"
#include "programs/gauge/whole_samples.h"

namespace media::gauge {

inline constexpr int64_t kScanArenaBytes = 0x30000000;      // 768 MiB
inline constexpr uint64_t kScanWorkBufferBytes = 0x3000000;  // 48 MiB
inline constexpr uint32_t kScanTrackCapacity = 4;
inline constexpr uint32_t kScanStepLimit = 1000000;

struct ScanRun {
  core::Arena arena;
  platform::FileBlockSource file;
  WholeSamples whole;
  input::Mp4Reader* reader;         // arena
  ScanSampleRing* ring;             // arena
  video::BitstreamInspector* inspector;  // arena
  uint32_t track;                   // reader index of the scanned track
  uint32_t codec;                   // 1 H.264, 2 HEVC
  uint32_t nal_length_size;
  uint32_t width, height;
  uint8_t* config;                  // codec configuration record; arena
  uint32_t config_size;
  uint32_t pictures;                // n = min(sample count, asked)
  uint64_t* offsets;                // n + 1 positions in the sample area; arena
  uint64_t* positions;              // n file offsets of the pictures; arena
  uint32_t* sizes;                  // n picture sizes; arena
  double* times;                    // n per-picture times; arena
  float* scores;                    // n kept cut scores; arena
  uint8_t* samples;                 // the n pictures back to back; arena
  uint64_t sample_bytes;
  int64_t first_duration;           // 100 ns
};

// Counts of one counting pass (step 9 of the scan).
struct ScanCounts {
  uint32_t cuts;            // pictures with a cut score >= 0.5
  uint32_t confirmed_cuts;  // revisions with a score >= 0.95
  uint32_t qp_known;        // pictures with qp >= 0
};

// Every field empty; the file source closed.
void scan_run_construct(ScanRun* run);
// Closes the file and gives the arena back; harmless twice.
void scan_run_release(ScanRun* run);

// Steps 1 to 7 of the scan: after it the arena is frozen and the inspector
// is configured. Prints the track lines and any failure message to standard
// error. 0 on success, 2 on failure; "nothing to time" when no picture is to
// be inspected.
int scan_run_prepare(ScanRun* run, const char* path, uint32_t pictures);

// Reads picture i from the file into the sample area at offsets[i]
// (offsets[i + 1] is set). false on a read failure or when the picture does
// not fit the area.
bool scan_run_read_picture(ScanRun* run, uint32_t index);

// Resets and configures the inspector for the run's codec.
bool scan_run_configure(ScanRun* run);

// One counting pass over all pictures (the inspector freshly configured):
// kept scores, revisions and the counts.
ScanCounts scan_run_inspect_counting(ScanRun* run);

}  // namespace media::gauge
