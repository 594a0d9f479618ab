// ContainerReader: the one object through which the host session, the
// player and the tools read a medium. It sits on an IBlockSource, sniffs
// the first bytes (the EBML magic 1A 45 DF A3 means Matroska, anything else
// ISO BMFF) and then steps the chosen reader. Samples leave through a sink
// as SampleRecords whose tickets pin their bytes until
// container_release_lease.
//
// No thread, no lock: the owner drives it from one thread at a time.
// Lifecycle: construct (container_reader_init) -> configure -> steps ->
// close; after close the owner constructs the record again.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"
#include "engine/input/matroska_reader.h"
#include "engine/input/mp4_reader.h"

namespace media::input {

struct ContainerReader {
  core::Arena* arena;
  platform::IBlockSource* source;
  ContainerOptions options;
  uint8_t kind;  // ContainerKind
  platform::BlockTicket sniff_ticket;
  uint8_t sniff_pending;
  uint8_t failed;
  uint8_t error;  // ReaderError of the facade's own failures
  uint64_t error_offset;
  uint32_t error_box;
  Mp4Reader mp4;
  MatroskaReader matroska;
};

void container_reader_init(ContainerReader* reader);

// false when the reader already has a source, the arena is frozen or null,
// or max_tracks is outside 1..16; the record is then unchanged. Reads nothing.
bool container_configure(ContainerReader* reader, core::Arena* arena, platform::IBlockSource* source,
                         const ContainerOptions& options);

// Recognises the container and opens its reader: kStepProgress when opened,
// kStepWaiting / kStepLater while the sniff's bytes are awaited,
// kStepFailed (error 1 without source or arena, 10 for an unreadable sniff,
// 5 when the chosen reader refuses to open).
ReaderStepResult container_sniff_open(ContainerReader* reader);

// One step with the player's sink (container_sample_sink) into `ring`.
ReaderStepResult container_start(ContainerReader* reader, core::SpscRing* ring);
// One step with the host's sink (mp4_packet_sink / matroska_packet_sink).
ReaderStepResult container_read_next(ContainerReader* reader, core::SpscRing* ring);
// One step with any sink (tools, tests, the probe).
ReaderStepResult container_step(ContainerReader* reader, void* sink_context, SampleSink sink);

// Releases a pending sniff ticket, closes the Matroska reader and drops the
// ISO BMFF reader's held lease. Resets nothing else.
void container_close(ContainerReader* reader);

// The open reader's lease release; false when no reader is open, the epoch
// is outside first .. current epoch, or the ticket is stale.
bool container_release_lease(ContainerReader* reader, const SampleRecord* record);

bool container_can_seek(ContainerReader* reader);

// The header is read and the tracks are described: an MP4 whose movie
// header is read and that is fragmented or emitting (or ended), or a
// Matroska file whose clusters are reached and whose block index is
// complete. What the opens wait for before they choose tracks.
bool container_header_ready(const ContainerReader* reader);

// The track record of the open reader, null past its track count.
// Borrowed: valid as long as the ContainerReader.
const TrackInfo* container_track(ContainerReader* reader, uint32_t index);
uint32_t container_track_count(ContainerReader* reader);

// Samples after `from` until the one whose interval contains `time`, looking
// at most `limit` ahead; limit + 1 when not found (0xFFFFFFFF stays 0xFFFFFFFF).
uint32_t container_samples_until_time(ContainerReader* reader, uint32_t track, uint32_t from, int64_t time,
                                      uint32_t limit);
// Sync sample at or before `time`; -1 when no reader is open or the track cannot say.
int32_t container_find_sync_sample(ContainerReader* reader, uint32_t track, int64_t time);

// The index queries of the open reader, by its kind (-1 / false when no
// reader is open or the reader cannot answer; see mp4_emit.h and
// matroska_index.h). Tracks are reader indices.
int32_t container_sync_sample_count(ContainerReader* reader, uint32_t track);
int32_t container_sync_sample_index(ContainerReader* reader, uint32_t track, uint32_t ordinal);
bool container_sample_info(ContainerReader* reader, uint32_t track, uint32_t sample, SampleLocation* out);

// The chapter list the open reader read from the file: at most 255 entries
// of a start time (100 ns) and a NUL-terminated title of at most 55 bytes.
// 0 without an open reader; `title` is borrowed for the reader's life.
uint32_t container_chapter_count(const ContainerReader* reader);
bool container_chapter(const ContainerReader* reader, uint32_t i, int64_t* time, const char** title);

// Seeks and track changes of the open reader, by its kind; false when no
// reader is open or the reader refuses (see mp4_emit.h and
// matroska_index.h for each one's conditions). Tracks are reader indices.
bool container_seek(ContainerReader* reader, int64_t time, uint32_t pre_roll);
bool container_seek_epoch(ContainerReader* reader, int64_t time, uint32_t new_epoch, uint32_t pre_roll);
bool container_seek_exact(ContainerReader* reader, uint32_t video_track, int64_t time, uint32_t new_epoch,
                          uint32_t pre_roll, uint32_t* count);
bool container_seek_other_tracks(ContainerReader* reader, uint32_t kept_track, int64_t time, uint32_t new_epoch,
                                 uint32_t pre_roll);
bool container_switch_track(ContainerReader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t pre_roll);
bool container_enable_track(ContainerReader* reader, uint32_t track, bool on);

// The error record of the facade or of the open reader.
uint8_t container_error(const ContainerReader* reader, uint64_t* offset, uint32_t* box);

// Pumps a source whose requests complete asynchronously and waits, bounded,
// for its next completion; called when a step answers kStepWaiting or
// kStepLater. Null for synchronous sources (the wait then sleeps 1 ms).
using ContainerPump = void (*)(void* context);

// Steps the reader until it can seek, for at most 5000 ms a call; samples
// emitted meanwhile go into `ring` through container_sample_sink. false on a
// failed reader or at the time limit (a later call goes on).
bool container_wait_header(ContainerReader* reader, core::SpscRing* ring, ContainerPump pump, void* pump_context);

// Sinks: reserve a slot of the ring, copy the record, commit. false, and no
// change, when the ring is full. `ring` is a core::SpscRing whose slots hold
// at least a SampleRecord.
bool container_sample_sink(void* ring, const SampleRecord* record);
bool mp4_packet_sink(void* ring, const SampleRecord* record);
bool matroska_packet_sink(void* ring, const SampleRecord* record);

}  // namespace media::input
