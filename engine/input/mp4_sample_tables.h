// Sample tables of Mp4Reader: streaming stts, ctts, stsc, stsz, stss, stco
// and co64 into the work buffer slice by slice, checking them against each
// other when the movie box ends, the edit list, the per-track cursor with a
// checkpoint every 64 time entries, and the Prepare state that checks every
// sample before the first is handed out.
#pragma once
#include <cstdint>

#include "engine/input/mp4_reader.h"

namespace media::input {

// One step of streaming the table box the walker stands on.
ReaderStepResult mp4_read_sample_table(Mp4Reader* reader);
bool mp4_begin_sample_table(Mp4Reader* reader, Mp4Track* track, const uint8_t* header, uint64_t payload_length);
bool mp4_store_table_entries(Mp4Reader* reader, Mp4Track* track, const uint8_t* bytes, uint32_t count);

// The checks when the movie box ends; false when the track was refused.
bool mp4_check_track_tables(Mp4Reader* reader, Mp4Track* track);

// The elst payload, and applying it when the movie box ends.
bool mp4_parse_elst(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_apply_edit_list(Mp4Reader* reader, Mp4Track* track);

// Positions `cursor` at sample `sample`; without offsets the chunk, offset
// and size parts stay zero.
void mp4_cursor_at_sample(const Mp4Reader* reader, const Mp4Track* track, uint32_t sample, Mp4Cursor* cursor,
                          bool with_offsets);
// Moves the track's own cursor by one sample.
void mp4_cursor_advance(const Mp4Reader* reader, Mp4Track* track);
void mp4_cursor_advance_of(const Mp4Reader* reader, const Mp4Track* track, Mp4Cursor* cursor);
// The description of the track's cursor sample (or of `cursor`'s).
void mp4_cursor_sample(const Mp4Reader* reader, Mp4SampleInfo* out, const Mp4Track* track);
void mp4_cursor_sample_of(const Mp4Reader* reader, const Mp4Track* track, const Mp4Cursor* cursor,
                          Mp4SampleInfo* out);

// Presentation time of a sample in 100 ns (0 when it cannot be converted).
int64_t mp4_sample_pts(const Mp4Reader* reader, const Mp4Track* track, uint32_t sample);

// 100 ns times of one sample: decode, presentation, end of its duration
// (decode + duration). false when one does not fit.
bool mp4_sample_times(const Mp4Track* track, const Mp4SampleInfo* info, int64_t* dts, int64_t* pts,
                      int64_t* end);

// true when one media-data payload holds the whole range (searched
// round-robin from the track's hint, which then names the entry found).
bool mp4_find_media_data(Mp4Reader* reader, Mp4Track* track, uint64_t offset, uint32_t size);

bool mp4_begin_prepare(Mp4Reader* reader);
ReaderStepResult mp4_prepare_samples(Mp4Reader* reader);

}  // namespace media::input
