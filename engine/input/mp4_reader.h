// Mp4Reader: the incremental reader of ISO base media files (MP4, MOV,
// fragmented MP4). Each mp4_step does one small, bounded piece of work (one
// box header, one box, one slice of a sample table, a batch of sample
// checks, or one sample) and never blocks; all bytes come through an
// IBlockSource, and the reader holds at most one ticket of its own, which it
// hands over inside the SampleRecord of each emitted sample.
//
// Components: this file (record, open, step, byte ranges, failure and
// refusal, time conversion, the end of the movie box), mp4_box_walker (the
// box walk and movie-level boxes), mp4_sample_tables (tables, cursor,
// preparation), mp4_sample_entry (track and codec description),
// mp4_emit (emission, leases, seeks, queries), mp4_fragments (movie
// fragments and chapters).
//
// One thread at a time drives a reader; it takes all its memory from the
// arena at open and allocates nothing afterwards.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"

namespace media::input {

inline constexpr uint32_t kMp4MaxTracks = 16;
inline constexpr uint32_t kMp4StackFrames = 16;
inline constexpr uint32_t kMp4MaxMediaData = 64;
inline constexpr uint32_t kMp4MaxChapters = 255;
inline constexpr uint32_t kMp4PrepareBudget = 65536;
// How far past a track's decode times a picture may be shown: a composition
// offset beyond is a damaged table.
inline constexpr uint32_t kMp4CompositionMarginSeconds = 10;

constexpr uint32_t mp4_fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

enum Mp4ReaderState : uint8_t {
  kMp4Boxes = 0,
  kMp4Prepare = 1,
  kMp4Emit = 2,
  kMp4End = 3,
  kMp4Failed = 4,
};

// Boxes-seen bits of a track.
enum Mp4TrackBox : uint32_t {
  kSeenTkhd = 0x1,
  kSeenMdhd = 0x2,
  kSeenHdlr = 0x4,
  kSeenStsd = 0x8,
  kSeenStts = 0x10,
  kSeenStsc = 0x20,
  kSeenStsz = 0x40,
  kSeenChunkOffsets = 0x80,
  kSeenCtts = 0x100,
  kSeenStss = 0x200,
  kSeenDref = 0x400,
  kSeenElst = 0x800,
};

struct Mp4BoxFrame {
  uint64_t end;
  uint32_t type;   // 0 for the root
  int32_t track;   // the current track when the box was entered, -1 none
};

struct Mp4TrackExtends {
  uint32_t track_id;
  uint32_t sample_description_index;
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
};

struct Mp4MediaData {
  uint64_t offset;  // payload
  uint64_t length;
};

// One movie fragment as a seek sees it, kept in file order from the first
// fragment on with no gap: where its moof starts, and the presentation
// times (100 ns) of the seek track's earliest sample and earliest sync
// sample in it, INT64_MAX when it has none.
struct Mp4FragmentEntry {
  uint64_t moof_offset;
  int64_t first_time;
  int64_t sync_time;
};

enum Mp4FragmentSeek : uint8_t {
  kMp4FragmentSeekNone = 0,
  kMp4FragmentSeekScan = 1,      // walking the moofs for the one to start at
  kMp4FragmentSeekPosition = 2,  // reading that fragment; its cursors go to the target
};

struct Mp4Chapter {
  int64_t start;  // 100 ns
  char title[56];
};

// The description of one sample (also the stored record of a fragment sample).
struct Mp4SampleInfo {
  uint64_t offset;
  uint64_t decode_time;         // media timescale, before the edit base
  int64_t composition_offset;
  uint32_t size;
  uint32_t duration;            // media timescale
  uint8_t sync;
};

struct Mp4SttsEntry {
  uint32_t count;
  uint32_t delta;
};
struct Mp4StscEntry {
  uint32_t first_chunk;   // 1-based
  uint32_t per_chunk;
  uint32_t first_sample;  // filled when the movie box ends
};
struct Mp4Checkpoint {
  uint64_t decode_time;
  uint32_t sample;
  uint32_t zero;
};

struct Mp4Cursor {
  uint64_t decode_time;
  uint64_t offset;
  uint32_t sample;
  uint32_t stts_entry;
  uint32_t stts_left;
  uint32_t ctts_entry;
  uint32_t ctts_left;
  uint32_t stsc_entry;
  uint32_t chunk;
  uint32_t chunk_left;
  uint32_t sync_position;
};

struct Mp4Track {
  TrackInfo info;
  uint32_t* sizes;
  uint32_t* chunk_offsets32;
  uint64_t* chunk_offsets64;
  Mp4StscEntry* stsc;
  Mp4SttsEntry* stts;
  Mp4Checkpoint* stts_checkpoints;
  Mp4SttsEntry* ctts;
  Mp4Checkpoint* ctts_checkpoints;
  uint32_t* sync;
  Mp4SampleInfo* fragment_samples;
  Mp4Cursor cursor;
  uint32_t sample_count;
  uint32_t constant_size;
  uint32_t fragment_capacity;
  uint32_t stts_count;
  uint32_t ctts_count;
  uint32_t stsc_count;
  uint32_t chunk_count;
  uint32_t sync_count;
  uint32_t boxes_seen;
  uint32_t handler;
  uint32_t media_data_hint;
  uint32_t default_duration;
  uint32_t default_size;
  uint32_t default_flags;
  uint64_t next_fragment_time;
  int64_t decode_base;        // media timescale
  int64_t empty_edit;         // movie timescale
  uint8_t has_defaults;
  uint8_t traf_seen;
  uint8_t ctts_signed;
  uint8_t output_enabled;
  uint8_t has_sync_table;     // an stss box was read (it may have no entries)
  uint8_t refusal;
  uint64_t refusal_offset;
  uint32_t refusal_box;
};

struct Mp4Reader {
  uint32_t first_epoch;
  platform::IBlockSource* source;
  Mp4Track* tracks;
  uint8_t* work_base;
  uint64_t work_capacity;
  uint64_t work_used;
  // Sample-table streaming.
  uint64_t stream_offset;
  uint32_t stream_entry_bytes;
  uint32_t stream_entries;
  uint32_t stream_stored;
  uint8_t streaming;
  uint32_t prepare_position;
  ContainerOptions options;  // first_epoch holds the current epoch
  Mp4BoxFrame stack[kMp4StackFrames];
  Mp4TrackExtends extends[kMp4MaxTracks];
  Mp4MediaData media_data[kMp4MaxMediaData];
  uint32_t depth;
  uint32_t track_count;
  uint32_t extends_count;
  uint32_t media_data_count;
  uint32_t skipped_tracks;
  // The walker's position.
  uint64_t box_offset;
  uint64_t box_end;
  uint64_t payload_offset;
  uint64_t moof_offset;
  uint32_t box_type;
  uint32_t movie_timescale;
  uint32_t last_sequence;
  int32_t current_track;
  int32_t chosen_track;
  // The held lease.
  platform::BlockTicket held;
  platform::BlockView held_view;
  uint64_t held_offset;
  uint32_t held_length;
  uint8_t lease_held;
  uint8_t request_pending;
  uint8_t header_read;
  // Flags.
  uint8_t movie_ready;
  uint8_t fragmented;
  uint8_t fragment_waiting;
  uint8_t ftyp_seen;
  uint8_t moov_seen;
  uint8_t mvhd_seen;
  uint8_t mfhd_in_moof;
  uint8_t any_mfhd;
  uint8_t tfhd_in_moof;
  uint8_t tfhd_in_traf;
  uint8_t tfdt_in_traf;
  uint8_t trun_in_traf;
  // The current track fragment.
  uint64_t base_data_offset;
  uint64_t next_data_offset;
  uint64_t fragment_time;
  uint32_t traf_duration;
  uint32_t traf_size;
  uint32_t traf_flags;
  uint8_t state;        // Mp4ReaderState
  uint8_t wait_result;  // kStepWaiting or kStepLater while bytes are awaited
  uint8_t error;        // ReaderError
  uint64_t error_offset;
  uint32_t error_box;
  Mp4Chapter chapters[kMp4MaxChapters];
  uint32_t chapter_count;
  // Seeking in fragments: the fragments seen so far, and the seek under way.
  uint64_t fragments_start;  // the first top-level box after moov
  Mp4FragmentEntry* fragment_index;
  uint32_t fragment_index_capacity;
  uint32_t fragment_index_count;
  int32_t seek_track;  // the track whose sync samples choose the fragment, -1 none
  uint8_t fragment_seek;  // Mp4FragmentSeek
  uint8_t seek_has_candidate;
  uint8_t seek_has_first_sync;
  uint32_t seek_pre_roll;
  int64_t seek_time;
  uint64_t seek_candidate;   // the last fragment so far with a sync sample at or before the time
  uint64_t seek_first_sync;  // the first fragment with a sync sample
  // Fragment samples whose composition offset was out of all reason (more
  // than kMp4CompositionMarginSeconds) and was taken as 0.
  uint32_t times_clamped;
};

void mp4_reader_init(Mp4Reader* reader);
void mp4_track_init(Mp4Track* track);

// false when the reader has a source already, max_tracks is outside 1..16,
// the work buffer size is 0, the arena is frozen, or the arena cannot give
// the track records and the work buffer.
bool mp4_open(Mp4Reader* reader, core::Arena* arena, platform::IBlockSource* source,
              const ContainerOptions& options);

// One step: kStepProgress, kStepWaiting, kStepLater, kStepSample, kStepEnd or
// kStepFailed (before open: failed with code 1). `sink` receives emitted
// samples; it answers true when it took the record.
ReaderStepResult mp4_step(Mp4Reader* reader, void* sink_context, SampleSink sink);

// The bytes of [offset, offset + length), valid until the held lease changes,
// or null: then the step answers reader->wait_result, or fails when the
// reader is in state Failed. The first read of a range outside the held view
// always costs one step.
const uint8_t* mp4_read_range(Mp4Reader* reader, uint64_t offset, uint32_t length);

// Releases the held ticket, if any, and clears the held lease and view.
void mp4_drop_lease(Mp4Reader* reader);

// Failure of the whole reader: records code, current box offset and type
// (first failure only), state Failed, drops the held lease. Returns false.
bool mp4_fail(Mp4Reader* reader, uint8_t code);
// Refuses one track (first refusal kept) and disables its output. Returns false.
bool mp4_refuse_track(Mp4Reader* reader, int32_t track, uint8_t code);
// Refuses the current track while the movie is not ready, else fails.
bool mp4_refuse(Mp4Reader* reader, uint8_t code);

Mp4Track* mp4_track(Mp4Reader* reader, uint32_t index);
int32_t mp4_track_index_by_id(const Mp4Reader* reader, uint32_t track_id);

// value in `timescale` ticks to 100 ns, exact in quotient and remainder.
// false for timescale 0, INT64_MIN, or overflow.
bool mp4_rescale_to_100ns(int64_t value, uint32_t timescale, int64_t* out);

// 8-byte aligned bump allocation in the work buffer; null when it does not fit.
void* mp4_work_alloc(Mp4Reader* reader, uint64_t bytes);

// The end of the movie box; false when the reader failed.
bool mp4_finish_movie(Mp4Reader* reader);
// true when a track is not refused; otherwise fails with the first refusal.
bool mp4_require_usable_track(Mp4Reader* reader);

// Big-endian reads from payload bytes.
inline uint16_t mp4_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t mp4_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t mp4_be64(const uint8_t* p) { return (uint64_t(mp4_be32(p)) << 32) | mp4_be32(p + 4); }

// A bounded reader over one payload; reads past the end give 0 and set `short_read`.
struct Mp4Bytes {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
  bool short_read;
};
inline Mp4Bytes mp4_bytes(const uint8_t* data, uint64_t size) { return Mp4Bytes{data, size, 0, false}; }
inline bool mp4_bytes_have(Mp4Bytes* b, uint64_t n) {
  if (b->size - b->position < n) {
    b->short_read = true;
    return false;
  }
  return true;
}
inline uint8_t mp4_read_u8(Mp4Bytes* b) { return mp4_bytes_have(b, 1) ? b->data[b->position++] : 0; }
inline uint16_t mp4_read_u16(Mp4Bytes* b) {
  if (!mp4_bytes_have(b, 2)) return 0;
  b->position += 2;
  return mp4_be16(b->data + b->position - 2);
}
inline uint32_t mp4_read_u32(Mp4Bytes* b) {
  if (!mp4_bytes_have(b, 4)) return 0;
  b->position += 4;
  return mp4_be32(b->data + b->position - 4);
}
inline uint64_t mp4_read_u64(Mp4Bytes* b) {
  if (!mp4_bytes_have(b, 8)) return 0;
  b->position += 8;
  return mp4_be64(b->data + b->position - 8);
}

}  // namespace media::input
