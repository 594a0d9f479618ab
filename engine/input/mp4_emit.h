// Emission, leases and seeking of Mp4Reader. Samples go out one a step, in
// decode order across the enabled tracks, each with its own block-source
// ticket (the lease) that the consumer gives back through
// mp4_release_lease. PCM, which MOV keeps one frame a sample, goes out in
// runs: the frames of a chunk with one duration each, at most 1024 a
// record, as one sample of their summed size and duration. Track
// switches, the exact seek, the seek of all tracks but one and the
// sync-sample and sample-location queries work on non-fragmented files once
// the movie is ready and the reader is emitting or at its end; a failed
// precondition changes nothing and answers false, -1 or limit + 1. The
// plain seeks work there too, and on a fragmented file at any time after
// its movie box but a failure ("seekable"): they go to a fragment
// (mp4_fragments.h), which the following steps find.
// Times are 100 ns on the track's own axis (the edit list already applied);
// the pre-roll is a number of samples, used by AAC and Opus tracks.
#pragma once
#include <cstdint>

#include "engine/input/mp4_reader.h"

namespace media::input {


// State Emit: kStepSample, kStepLater (sink refused: the same record is
// offered again), kStepWaiting, kStepEnd, kStepProgress (fragment done) or
// kStepFailed.
ReaderStepResult mp4_emit_sample(Mp4Reader* reader, void* sink_context, SampleSink sink);

// The source's release of the record's ticket; false without a source or
// when the epoch is outside first epoch .. current epoch.
bool mp4_release_lease(Mp4Reader* reader, const SampleRecord* record);

bool mp4_is_seekable(const Mp4Reader* reader);
bool mp4_seek(Mp4Reader* reader, int64_t time, uint32_t pre_roll);
bool mp4_seek_epoch(Mp4Reader* reader, int64_t time, uint32_t new_epoch, uint32_t pre_roll);
bool mp4_seek_other_tracks(Mp4Reader* reader, uint32_t kept_track, int64_t time, uint32_t new_epoch,
                           uint32_t pre_roll);
// Keeps the video track's read position when every sample from the
// target's sync sample up to it ends at or before the target; *count is the
// number of samples read since that sync sample.
bool mp4_seek_exact(Mp4Reader* reader, uint32_t video_track, int64_t time, uint32_t new_epoch, uint32_t pre_roll,
                    uint32_t* count);
uint32_t mp4_samples_until_time(Mp4Reader* reader, uint32_t track, uint32_t from, int64_t time, uint32_t limit);
bool mp4_enable_track(Mp4Reader* reader, uint32_t track, uint8_t on);
bool mp4_switch_track(Mp4Reader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t pre_roll);
int32_t mp4_find_sync_sample(Mp4Reader* reader, uint32_t track, int64_t time);
int32_t mp4_sync_sample_count(Mp4Reader* reader, uint32_t track);
int32_t mp4_sync_sample_index(Mp4Reader* reader, uint32_t track, uint32_t ordinal);
bool mp4_sample_info(Mp4Reader* reader, uint32_t track, uint32_t sample, SampleLocation* out);

}  // namespace media::input
