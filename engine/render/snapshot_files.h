// Snapshot files: the shown picture as a 24-bit top-down BMP named after the
// media title and the picture time, with a JSON sidecar describing the view,
// the picture controls and the tracked objects; or the picture copied into a
// caller's buffer as 32-bit pixels. Also the two row sources (32-bit readback
// rows, BT.709 limited-range 4:2:0 planes with a region and an orientation),
// the frame hash and the view region of a zoomed picture.
//
// Threads: the writers keep no state. Each call works in the scratch area it
// is given, so two snapshot paths must not share one scratch area at once;
// they run on the snapshot thread (player mode) or the host's thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/perception/motion_flow.h"

namespace media::render {

inline constexpr uint32_t kSnapshotMaxSide = 8192;
inline constexpr uint32_t kSnapshotPathBytes = 512;
inline constexpr uint32_t kSnapshotNameBytes = 256;
inline constexpr uint32_t kSnapshotSidecarBytes = 8192;  // at most 8,191 characters and a NUL
inline constexpr uint32_t kSnapshotSidecarPathBytes = 520;
inline constexpr uint32_t kSnapshotMaxTries = 99;
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Writes `width` x 3 bytes (R, G, B) of output row `row` into `out`.
// `context` is the source's own record, borrowed for the call.
using SnapshotRowSource = void (*)(const void* context, uint32_t row, uint32_t width, uint8_t* out);

// Context of `snapshot_rows_bgra`: 4-byte pixels whose first three bytes are
// copied in their order (the callers pass R8G8B8A8 pictures, so R, G, B).
struct SnapshotRows32 {
  const uint8_t* pixels;  // top-left pixel, borrowed
  uint64_t pitch;         // bytes from one row to the next
};
void snapshot_rows_bgra(const void* context, uint32_t row, uint32_t width, uint8_t* out);

// Context of `snapshot_rows_yuv`: 8-bit planes, chroma at half resolution
// both ways, a region of the picture and an orientation e0..e3 that maps an
// output position onto the region (identity 1, 0, 0, 1; e0 = 0 turns a
// quarter, so the output is the region's height wide).
struct SnapshotRowsYuv {
  const uint8_t* luma;
  const uint8_t* cb;
  const uint8_t* cr;
  uint32_t luma_pitch, chroma_pitch;
  uint32_t left, top, right, bottom;
  int32_t e[4];
};
void snapshot_rows_yuv(const void* context, uint32_t row, uint32_t width, uint8_t* out);

// A caller's buffer for a memory snapshot.
struct SnapshotMemoryTarget {
  void* pixels;       // the caller's; written during the call only
  uint64_t capacity;  // bytes
  uint32_t pitch;     // 0 means width x 4
  uint8_t rgba;       // 0 B, G, R, A; 1 R, G, B, A (alpha 255)
};

// The view's description for the sidecar (read only). Strings are UTF-8,
// zero-terminated, borrowed for the call; null where the field says so.
struct SnapshotMeta {
  const char* source;      // null: written as ""
  const char* media_name;  // null: "sensor"
  int64_t pts;             // 100 ns
  uint32_t sequence;
  float zoom, centre_x, centre_y, roll_degrees;
  uint32_t region[4];  // left, top, right, bottom
  uint32_t quarter_turns;
  uint8_t mirrored;
  float level_degrees;
  uint8_t auto_level, fitted, horizon_known;
  float horizon_tilt_degrees;
  float brightness, contrast, saturation, gamma, shadow_lift, micro_motion;
  const char* reconstruction;  // null: null
  const char* comparison;      // null: null
  uint32_t target_track_id;    // 0 none
  perception::ObjectSummary objects[4];
  uint32_t object_count;       // entries beyond 4 are not written
};
// Every field zero or none, zoom 1 and the centre at (0.5, 0.5).
void snapshot_meta_init(SnapshotMeta* meta);

// What a snapshot produced, in the field order the C interface's
// MediaSnapshotInfo carries.
struct SnapshotResult {
  uint8_t written;
  uint32_t width, height;
  int64_t pts;  // -1 until set
  uint64_t frame_hash;
  char path[kSnapshotPathBytes];  // UTF-8, zero-terminated; empty for memory snapshots
};
static_assert(offsetof(SnapshotResult, pts) == 16 && offsetof(SnapshotResult, path) == 32);
void snapshot_result_reset(SnapshotResult* result);

// One source row, then the file writes' buffer.
struct SnapshotScratch {
  uint8_t row[kSnapshotMaxSide * 3];
  uint8_t buffer[65536];
};
static_assert(sizeof(SnapshotScratch) == 24576 + 65536);

// Takes `count` bytes; false fails the BMP.
struct SnapshotWriter {
  bool (*write)(void* context, const uint8_t* bytes, uint64_t count);
  void* context;
};

// The file name for a title (null or empty: "snapshot"), a picture time and a
// try number: title_<h>h<mm>m<ss>.<mmm>s[_try].bmp with the nine characters
// Windows refuses and control bytes as "_". A title too long for `capacity`
// is cut on a whole UTF-8 sequence so the time and try suffix still fit.
// false without an output, capacity 0, or when not even the suffix fits.
bool snapshot_file_name(const char* title, int64_t pts, uint32_t try_number, char* out, uint64_t capacity);

// Writes the BMP header and the rows through `writer`; `hash` (always set,
// the offset basis on failure) is FNV-1a 64 over the R, G, B rows without
// padding. false for a size of 0 or above 8,192, no row source, no writer
// callback, or a refused write.
bool bmp_write_rows(SnapshotScratch* scratch, uint32_t width, uint32_t height, SnapshotRowSource rows,
                    const void* context, SnapshotWriter writer, uint64_t* hash);

// Copies the rows into `target` as 32-bit pixels with alpha 255; `hash` as
// above. false for a size of 0 or above 8,192, no row source or pointer, a
// pitch below width x 4 or a capacity below (height - 1) x pitch + width x 4.
// With `stop`, a caller that gives up sets it (any thread): the copy ends
// before its next row and answers false, leaving the rows not yet written.
bool snapshot_rows_to_memory(SnapshotScratch* scratch, uint32_t width, uint32_t height, SnapshotRowSource rows,
                             const void* context, const SnapshotMemoryTarget& target, uint64_t* hash,
                             const std::atomic<uint8_t>* stop = nullptr);

// The sidecar text into `out` (zero-terminated). Returns its length, 0 when
// it does not fit `capacity` (at most capacity - 1 characters).
uint32_t snapshot_sidecar_json(const SnapshotMeta& meta, const char* image_name, uint32_t width, uint32_t height,
                               uint64_t frame_hash, char* out, uint32_t capacity);

// A BMP file and its sidecar. With `path` (not empty) that file is replaced;
// else the first free name of tries 1 to 99 in `folder` (a prefix, no
// separator added). A BMP that fails while written is deleted; a sidecar
// that fails keeps the BMP. true only when both were written.
bool snapshot_write_file(SnapshotScratch* scratch, const char* path, const char* folder, const char* title,
                         uint32_t width, uint32_t height, SnapshotRowSource rows, const void* context,
                         const SnapshotMeta& meta, SnapshotResult* result);

// With a memory target the rows go there (the result's written flag is the
// outcome; `stop` as for snapshot_rows_to_memory), else as
// `snapshot_write_file`.
bool snapshot_write(SnapshotScratch* scratch, const SnapshotMemoryTarget* target, const char* path,
                    const char* folder, const char* title, uint32_t width, uint32_t height, SnapshotRowSource rows,
                    const void* context, const SnapshotMeta& meta, SnapshotResult* result,
                    const std::atomic<uint8_t>* stop = nullptr);

// The part of a W x H picture shown at `zoom` about a centre (fractions):
// left, top, right, bottom, even-aligned, at least min(side, 16) across.
void snapshot_view_region(uint32_t width, uint32_t height, float zoom, float centre_x, float centre_y,
                          uint32_t region[4]);

// FNV-1a 64 of `count` bytes continued from `hash`.
uint64_t snapshot_hash_bytes(uint64_t hash, const uint8_t* bytes, uint64_t count);

}  // namespace media::render
