// Movie fragments and chapters of Mp4Reader. A fragmented file (an mvex in
// moov) plays fragment by fragment: each moof's track fragments are stored
// as Mp4SampleInfo records in per-track areas sized once when moov ends, the
// following mdat boxes must hold every one of them, then the fragment is
// checked and emitted, and the walk goes on. A seek goes to a fragment
// (mp4_fragment_seek). Every fragment problem fails
// the whole reader. Chapters come from the 'chap' track reference and the
// 'chpl' list in udta; chapter data that does not parse ends its scan
// silently.
#pragma once
#include <cstdint>

#include "engine/input/mp4_reader.h"

namespace media::input {

bool mp4_parse_trex(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_mfhd(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_tfhd(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_tfdt(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_trun(Mp4Reader* reader, const uint8_t* payload, uint64_t length);

// Entry and end actions of moof and traf; false when the reader failed.
bool mp4_enter_moof(Mp4Reader* reader);
bool mp4_enter_traf(Mp4Reader* reader);
bool mp4_end_traf(Mp4Reader* reader);
bool mp4_end_moof(Mp4Reader* reader);

// After an mdat while a fragment waits: begins Prepare once every fragment
// sample lies inside a recorded mdat payload.
void mp4_fragment_check_media(Mp4Reader* reader);

// At the end of moov: copies trex defaults to their tracks; the fragment
// areas for a fragmented reader.
bool mp4_apply_track_extends(Mp4Reader* reader);
bool mp4_give_fragment_areas(Mp4Reader* reader);

// Seeking in a fragmented file. The fragment to start at is the last one
// whose seek track (the first video track, else the first enabled one) has
// a sync sample at or before the time; within it each track starts, as in a
// movie with tables, at its last sync sample at or before the time (AAC and
// Opus `pre_roll` samples earlier). The fragments already read are indexed
// as they go by; those past the index are found by walking their moofs,
// skipping their media data. Starts the walk (state Boxes); never fails
// itself: a fragment problem met on the way fails the reader as in play.
void mp4_fragment_seek(Mp4Reader* reader, int64_t time, uint32_t pre_roll);
// At the end of the medium: true when a seek's walk was under way; the
// reader then goes to the fragment it chose.
bool mp4_fragment_scan_ended(Mp4Reader* reader);
// When the first fragment after a seek has been checked: the tracks'
// cursors go to their start samples.
void mp4_fragment_position(Mp4Reader* reader);

// Scans a tref or udta payload for 'chap' and 'chpl'.
void mp4_parse_chapters(Mp4Reader* reader, uint32_t container, const uint8_t* payload, uint64_t length);

}  // namespace media::input
