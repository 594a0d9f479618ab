// MatroskaReader: the streaming Matroska/WebM reader behind ContainerReader.
// It reads the file through an IBlockSource in small steps that never block:
// the EBML header, the Segment's header elements (Info, Tracks, Chapters),
// then the clusters, whose blocks it indexes in its work buffer and emits as
// SampleRecords leasing each frame's bytes in place (matroska_index.h).
// It reads no Cues, Tags, Attachments or SeekHead: its own index of the
// clusters is what it seeks on, so seeking waits until every cluster has
// been indexed.
//
// Memory: the work buffer comes from the arena at open; nothing is
// allocated after. Threads: one owner thread steps, seeks and releases.
// Lifecycle: init -> open -> steps (states 0, 1, 2; 3 failed, final) ->
// close; the owner inits the record again before reusing it.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"
#include "engine/input/matroska_header.h"

namespace media::input {

inline constexpr uint32_t kMkvNone = 0xFFFFFFFFu;
inline constexpr uint32_t kMkvMaxTracks = 16;

struct MatroskaTrack {
  TrackInfo info;
  uint64_t matroska_number;   // the TrackNumber blocks name
  uint64_t default_duration;  // 100 ns, 0 when not given
  uint64_t codec_delay;       // 100 ns, at most 1 s
  uint32_t first_entry;       // index entries of this track form a list in file order
  uint32_t last_entry;
  uint32_t entry_count;
  uint32_t cursor;        // entry to emit next
  uint32_t last_emitted;  // entry emitted last before the cursor ran out
  uint32_t* block_list;   // entry numbers in file order, once the index is complete
  uint32_t* keyframe_list;  // positions in block_list of the keyframes
  uint32_t keyframe_count;
  uint32_t frame_samples;  // 1024 for AAC, else 0
  int64_t clock_base;      // sample clock of AAC and Opus
  uint64_t clock_samples;
  uint8_t clock_started;
  uint8_t output_enabled;
  uint8_t usable;
  uint8_t awaiting_entry;  // the cursor ran out before the index was complete
};

struct MatroskaLease {
  uint64_t position;
  uint32_t length;
  platform::BlockTicket ticket;
  platform::BlockView view;
  uint8_t holds;
  uint8_t in_flight;
};

enum MatroskaState : uint8_t {
  kMkvStateEbmlHeader = 0,
  kMkvStateSegment = 1,
  kMkvStateClusters = 2,
  kMkvStateFailed = 3,
};

// One frame of the block index (32 bytes).
struct MatroskaIndexEntry {
  uint64_t packed;  // bits 0-47 position, 48-55 track index, 56 keyframe, 57 duration known
  int64_t pts;      // 100 ns
  uint32_t size;
  uint32_t duration;  // 100 ns, cut to 0xFFFFFFFF; 0 when unknown
  uint32_t next;      // next entry of the same track
  uint32_t reserved;
};
static_assert(sizeof(MatroskaIndexEntry) == 32);

inline uint64_t mkv_entry_position(const MatroskaIndexEntry& e) { return e.packed & 0xFFFFFFFFFFFFull; }
inline uint32_t mkv_entry_track(const MatroskaIndexEntry& e) { return uint32_t(e.packed >> 48) & 0xFF; }
inline bool mkv_entry_keyframe(const MatroskaIndexEntry& e) { return ((e.packed >> 56) & 1) != 0; }
inline bool mkv_entry_duration_known(const MatroskaIndexEntry& e) { return ((e.packed >> 57) & 1) != 0; }

struct MatroskaReader {
  platform::IBlockSource* source;
  uint32_t max_tracks;
  uint64_t work_buffer_bytes;
  uint32_t epoch;        // current seek epoch
  uint32_t first_epoch;
  MatroskaHeaderReader header;
  MatroskaTrack tracks[kMkvMaxTracks];
  uint32_t track_count;
  uint32_t tracks_skipped;
  uint8_t* work;
  uint64_t work_bytes;
  uint64_t work_used;
  MatroskaIndexEntry* index;
  uint32_t entry_count;
  uint32_t index_capacity;
  uint8_t state;  // MatroskaState
  uint8_t clusters_reached;
  uint8_t index_complete;
  uint8_t tracks_read;
  uint64_t segment_data;
  uint64_t segment_end;
  uint64_t position;  // parse position
  uint64_t bytes_requested;  // through lease slot 0
  // Cluster walk.
  uint64_t cluster_end;  // 0 outside a cluster
  uint64_t group_end;    // 0 outside a BlockGroup
  uint8_t cluster_unknown_size;
  int64_t cluster_timecode;  // ticks
  uint64_t block_position;
  uint64_t block_size;
  uint8_t group_has_block;
  uint8_t group_has_reference;
  int64_t block_duration;  // ticks, -1 none
  MatroskaLease lease[2];  // 0 header and cluster bytes, 1 the sample being emitted
  uint8_t lease_wait;      // 1 waiting for I/O, 2 source busy
  uint8_t error;           // ReaderError
  uint64_t error_position;
  uint32_t error_box;      // always 0
  MatroskaChapter chapters[kMkvMaxChapters];
  uint32_t chapter_count;
  int32_t chosen;  // track of the current emission, -1 none
  // Blocks whose time lay far outside the segment (a damaged relative time)
  // and that were timed at their cluster instead.
  uint32_t times_clamped;
};

// The constructed record: no source, 8 tracks, 48 MiB work buffer, epochs 1,
// every track at the TrackInfo defaults, both lease slots empty.
void matroska_reader_init(MatroskaReader* reader);

// false when the reader has a source already, max_tracks is outside 1..16,
// the work buffer would be below 4096 bytes, the arena is frozen or cannot
// give the buffer. Reads nothing.
bool matroska_open(MatroskaReader* reader, core::Arena* arena, platform::IBlockSource* source,
                   const ContainerOptions& options);

// One step: ReaderStepResult. 5 once failed (error 1 without a source).
ReaderStepResult matroska_step(MatroskaReader* reader, void* sink_context, SampleSink sink);

// Releases both lease slots' tickets; the state is kept.
void matroska_close(MatroskaReader* reader);

// State 3 with `code` at `position` (the parse position when 0); both slots
// released. Always false.
bool matroska_fail(MatroskaReader* reader, uint8_t code, uint64_t position);

// The bytes [position, position + length) through lease slot `slot`, or null
// while they are on their way (lease_wait says 1 or 2) or when the reader
// failed (3 outside the file or short, 5 longer than one request, 10 read
// error). Valid until the slot's next lease or clear.
const uint8_t* matroska_lease_bytes(MatroskaReader* reader, uint32_t slot, uint64_t position, uint32_t length);
void matroska_lease_clear(MatroskaReader* reader, uint32_t slot);

// Leased bytes seen through the header reader's callback.
struct MatroskaWindow {
  const uint8_t* data;
  uint64_t position;
  uint64_t length;
};
uint64_t matroska_window_read(void* window, uint64_t position, void* destination, uint64_t count);

// At any time: false without a source or for an epoch outside first ..
// current; else the source's release of the record's ticket.
bool matroska_release_lease(MatroskaReader* reader, const SampleRecord* record);
// The index is complete and the reader has not failed.
bool matroska_can_seek(const MatroskaReader* reader);
// The track record below the track count, else null. Borrowed from the reader.
TrackInfo* matroska_track(MatroskaReader* reader, uint32_t index);
// See matroska_index.h.
uint32_t matroska_samples_until_time(MatroskaReader* reader, uint32_t track, uint32_t from, int64_t time,
                                     uint32_t limit);
int32_t matroska_find_sync_sample(MatroskaReader* reader, uint32_t track, int64_t time);

}  // namespace media::input
