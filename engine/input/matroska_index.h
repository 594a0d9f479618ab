// The clusters state of MatroskaReader: the cluster walk that parses every
// SimpleBlock and Block (no, Xiph, EBML and fixed lacing) into one block
// index entry per frame, the emission of SampleRecords in file order from
// that index, and, once the last cluster is indexed, the per-track block and
// keyframe lists that seeking and the queries run on.
//
// Unless noted, a query or control needs the index complete and a reader
// that has not failed, and a named track below the track count and usable;
// otherwise it answers false or -1 and changes nothing. Owner thread only.
#pragma once
#include <cstdint>

#include "engine/input/matroska_reader.h"

namespace media::input {

// The state 2 step (through matroska_step): indexes and emits.
ReaderStepResult matroska_clusters_step(MatroskaReader* reader, void* sink_context, SampleSink sink);
// Walks up to 4096 elements of the clusters: 0, 1 or 2 (I/O), 5 failed.
ReaderStepResult matroska_index_clusters(MatroskaReader* reader);
// Offers one sample: 3 emitted, 2 refused by the sink, 4 end, 0/1/2 while
// indexing must run ahead, 5 failed.
ReaderStepResult matroska_emit_sample(MatroskaReader* reader, void* sink_context, SampleSink sink);
// Builds the lists and sets index_complete; false (error 5) when the lists
// do not fit the work buffer. Runs once.
bool matroska_finish_index(MatroskaReader* reader);

// Duration of an index entry in 100 ns: stated, default, from the track's
// following blocks, else 40 ms (5 s for text). Any time.
int64_t matroska_block_duration(MatroskaReader* reader, uint32_t entry);

// Where block `ordinal` of a track's block list lies and when it plays.
bool matroska_sample_info(MatroskaReader* reader, uint32_t track, uint32_t ordinal, SampleLocation* out);
int32_t matroska_sync_sample_count(MatroskaReader* reader, uint32_t track);
int32_t matroska_sync_sample_index(MatroskaReader* reader, uint32_t track, uint32_t ordinal);

// Needs clusters_reached only. Disabling the chosen track drops its lease.
bool matroska_enable_track(MatroskaReader* reader, uint32_t track, bool enable);
// Every usable track at `time`; AAC and Opus go back `preroll` blocks.
bool matroska_seek(MatroskaReader* reader, int64_t time, uint32_t preroll);
// The same, raising the epoch to `new_epoch` (which must be above it).
bool matroska_seek_epoch(MatroskaReader* reader, int64_t time, uint32_t new_epoch, uint32_t preroll);
// Every usable track but `track` (which must be output-enabled) at `time`.
bool matroska_seek_other_tracks(MatroskaReader* reader, uint32_t track, int64_t time, uint32_t new_epoch,
                                uint32_t preroll);
// `from` stops, `to` starts at `time`.
bool matroska_switch_track(MatroskaReader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t preroll);
// A video track stays in its group of pictures: the other tracks go to
// `time`, `count` = frames the decoder must run through unshown.
bool matroska_seek_exact(MatroskaReader* reader, uint32_t track, int64_t time, uint32_t new_epoch, uint32_t preroll,
                         uint32_t* count);
void matroska_track_seek(MatroskaReader* reader, MatroskaTrack* track, int64_t time, uint32_t preroll);

}  // namespace media::input
