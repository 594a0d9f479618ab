/*
 * Turns the moof boxes of a fragmented file into per-track sample records and finds the fragment a
 * seek starts at. The parsers run in box order and pass state through the reader: tfhd picks the
 * track, data base and defaults, tfdt the start time, and each trun appends records and moves time
 * and data position on. At the end of a moof the fragment is indexed, then either waits for its
 * media data or, during a seek, is only judged by the scan. A seek restarts the box walk at a
 * chosen moof, and mp4_fragment_position sets the cursors once that fragment is loaded. Chapter
 * parsing stands apart and shares only the reader's track and chapter lists.
 */
#include "engine/input/mp4_fragments.h"

#include <cstring>

#include "engine/input/mp4_sample_tables.h"

namespace media::input {

namespace {

constexpr uint32_t kFragmentMoof = mp4_fourcc("moof");
constexpr uint32_t kFragmentTraf = mp4_fourcc("traf");

// The innermost open box, which contains the box being handled. The bottom frame of the stack has
// type 0, so 0 means top level.
uint32_t parent_of(const Mp4Reader* reader) { return reader->stack[reader->depth - 1].type; }

// The track named by the last tfhd, or null between mp4_enter_traf and the tfhd, when no track is
// known yet.
Mp4Track* current(Mp4Reader* reader) {
  return reader->current_track >= 0 ? &reader->tracks[reader->current_track] : nullptr;
}

// The fragment index takes at most this many entries and a sixteenth of
// what the work buffer has left; past it, seeks walk on from its last entry.
constexpr uint32_t kFragmentIndexEntries = 16384;

// A sample whose times cannot be computed counts as INT64_MAX, so it never lowers a fragment's
// first time and is not taken as lying before an ordinary seek time.
int64_t presentation_of(const Mp4Track* track, const Mp4SampleInfo& s) {
  int64_t dts = 0, pts = 0, end = 0;
  return mp4_sample_times(track, &s, &dts, &pts, &end) ? pts : INT64_MAX;
}

// The seek track's view of the moof just read.
Mp4FragmentEntry describe_fragment(const Mp4Reader* reader) {
  // INT64_MAX stands for "none" in both times: no seek-track sample, or no sync sample. A fragment
  // that holds only other tracks keeps both.
  Mp4FragmentEntry e{reader->moof_offset, INT64_MAX, INT64_MAX};
  if (reader->seek_track < 0) return e;
  const Mp4Track* track = &reader->tracks[reader->seek_track];
  // All samples are looked at because decode order is not presentation order. With times 300, 100,
  // 200 and a sync sample only at 300, first_time is 100 and sync_time is 300.
  for (uint32_t k = 0; k < track->sample_count; ++k) {
    const int64_t pts = presentation_of(track, track->fragment_samples[k]);
    if (pts < e.first_time) e.first_time = pts;
    if (track->fragment_samples[k].sync != 0 && pts < e.sync_time) e.sync_time = pts;
  }
  return e;
}

// Keeps the index in rising file order without duplicates. A full index drops the entry silently,
// and a fragment read again after a seek is turned away by its offset.
void note_fragment(Mp4Reader* reader, const Mp4FragmentEntry& e) {
  const uint32_t n = reader->fragment_index_count;
  if (n >= reader->fragment_index_capacity) return;
  // Walks start at the first fragment or at an entry and go on box by box,
  // so a moof past the last entry is the next fragment after it.
  if (n > 0 && e.moof_offset <= reader->fragment_index[n - 1].moof_offset) return;
  reader->fragment_index[reader->fragment_index_count++] = e;
}

// Walks again from `offset` (a top-level box) with nothing of a fragment
// kept: decode times and sequence numbers start afresh there.
void restart_walk(Mp4Reader* reader, uint64_t offset) {
  // The held block or pending request belongs to the old position, so it is given back before the
  // walk moves.
  mp4_drop_lease(reader);
  reader->depth = 1;
  reader->box_offset = offset;
  reader->header_read = 0;
  reader->fragment_waiting = 0;
  reader->media_data_count = 0;
  reader->current_track = -1;
  reader->chosen_track = -1;
  // With any_mfhd clear, the next mfhd may carry any sequence number. Otherwise a jump backwards
  // would fail as a sequence that does not rise.
  reader->any_mfhd = 0;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    track->sample_count = 0;
    track->cursor = Mp4Cursor{};
    track->traf_seen = 0;
    // Zero lets the next tfdt start at any time, since mp4_parse_tfdt refuses times before this
    // value.
    track->next_fragment_time = 0;
  }
  reader->state = kMp4Boxes;
}

// The scan is over: the fragment to start at is the last one whose seek
// track has a sync sample at or before the time, else the first with a
// sync sample, else the first fragment.
void start_at_chosen_fragment(Mp4Reader* reader) {
  const uint64_t offset = reader->seek_has_candidate != 0    ? reader->seek_candidate
                          : reader->seek_has_first_sync != 0 ? reader->seek_first_sync
                                                              : reader->fragments_start;
  restart_walk(reader, offset);
  // Tells mp4_end_moof to load the fragment normally instead of scanning it, and
  // mp4_fragment_position to set the cursors when it is ready.
  reader->fragment_seek = kMp4FragmentSeekPosition;
}

// One fragment of the scan. A fragment whose seek-track samples all come
// after the time ends it: fragments are in time order, so no later one can
// hold a sync sample at or before it.
void scan_fragment(Mp4Reader* reader, const Mp4FragmentEntry& e) {
  // The first sync fragment is remembered before the end test, because the fragment that ends the
  // scan may itself be the only one with a sync sample and is then the fallback.
  if (e.sync_time != INT64_MAX && reader->seek_has_first_sync == 0) {
    reader->seek_has_first_sync = 1;
    reader->seek_first_sync = e.moof_offset;
  }
  // The test against INT64_MAX keeps a fragment without seek-track samples from ending the scan,
  // as it says nothing about time.
  if (e.first_time != INT64_MAX && e.first_time > reader->seek_time) {
    start_at_chosen_fragment(reader);
    return;
  }
  // Later fragments overwrite earlier ones, so the last match wins. For a seek to 7 s with sync
  // samples at 0, 5 and 10 s, the candidate moves from 0 to 5, and the fragment starting at 10
  // ends the scan.
  if (e.sync_time <= reader->seek_time) {
    reader->seek_has_candidate = 1;
    reader->seek_candidate = e.moof_offset;
  }
}

}  // namespace

// Stores a track's defaults for later: they are matched to tracks only by mp4_apply_track_extends
// at the end of moov, so the trex may come before its trak.
bool mp4_parse_trex(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  if (parent_of(reader) != mp4_fourcc("mvex") || length != 24 || mp4_be32(p) != 0 ||
      reader->extends_count >= kMp4MaxTracks) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  const uint32_t id = mp4_be32(p + 4);
  // Only sample description 1 is accepted, here as in tfhd, so fragment records need not carry a
  // description index. Track id 0 is invalid.
  if (id == 0 || mp4_be32(p + 8) != 1) return mp4_fail(reader, kReaderErrorUnsupported);
  for (uint32_t i = 0; i < reader->extends_count; ++i) {
    if (reader->extends[i].track_id == id) return mp4_fail(reader, kReaderErrorMalformed);
  }
  reader->extends[reader->extends_count++] = Mp4TrackExtends{id, 1, mp4_be32(p + 12), mp4_be32(p + 16), mp4_be32(p + 20)};
  return true;
}

bool mp4_apply_track_extends(Mp4Reader* reader) {
  for (uint32_t i = 0; i < reader->extends_count; ++i) {
    const Mp4TrackExtends& x = reader->extends[i];
    const int32_t index = mp4_track_index_by_id(reader, x.track_id);
    // A trex for an id that no track has fails the reader rather than being ignored.
    if (index < 0) return mp4_fail(reader, kReaderErrorInconsistentTables);
    Mp4Track* track = &reader->tracks[index];
    track->default_duration = x.duration;
    track->default_size = x.size;
    track->default_flags = x.flags;
    // mp4_parse_tfhd demands this mark, so a track without a trex cannot have fragments.
    track->has_defaults = 1;
  }
  return true;
}

// Divides what is left of the work buffer: a small share for the fragment index, the rest in equal
// parts for the tracks. Nearly all of it is used up, so other tables must be allocated before. It
// divides by track_count, which the caller has checked is not zero.
bool mp4_give_fragment_areas(Mp4Reader* reader) {
  // The walk stands at moov here, so this is where a seek starts when nothing is indexed and no
  // sync sample is found.
  reader->fragments_start = reader->box_offset;
  reader->seek_track = -1;
  for (uint32_t i = 0; i < reader->track_count && reader->seek_track < 0; ++i) {
    if (reader->tracks[i].refusal == 0 && reader->tracks[i].info.kind == kTrackVideo) reader->seek_track = int32_t(i);
  }
  // Runs only when no usable video track was found. It reads output_enabled, so the caller must
  // have set that first. With no match either, seek_track stays -1 and fragments are indexed
  // without times.
  for (uint32_t i = 0; i < reader->track_count && reader->seek_track < 0; ++i) {
    if (reader->tracks[i].refusal == 0 && reader->tracks[i].output_enabled != 0) reader->seek_track = int32_t(i);
  }
  uint64_t used = (reader->work_used + 7) & ~uint64_t(7);
  uint64_t left = used > reader->work_capacity ? 0 : reader->work_capacity - used;
  uint64_t entries = left / 16 / sizeof(Mp4FragmentEntry);
  if (entries > kFragmentIndexEntries) entries = kFragmentIndexEntries;
  reader->fragment_index_count = 0;
  reader->fragment_index_capacity = 0;
  reader->fragment_index = nullptr;
  // The index is only a shortcut. With too little room its capacity stays 0 and every seek walks
  // from fragments_start.
  if (entries > 0) {
    reader->fragment_index =
        static_cast<Mp4FragmentEntry*>(mp4_work_alloc(reader, entries * sizeof(Mp4FragmentEntry)));
    if (reader->fragment_index != nullptr) reader->fragment_index_capacity = uint32_t(entries);
  }
  // The space is measured again because the index has just taken its part.
  used = (reader->work_used + 7) & ~uint64_t(7);
  left = used > reader->work_capacity ? 0 : reader->work_capacity - used;
  uint64_t capacity = left / reader->track_count / sizeof(Mp4SampleInfo);
  if (capacity > 0xFFFFFFFFull) capacity = 0xFFFFFFFFull;
  if (capacity == 0) return mp4_fail(reader, kReaderErrorLimits);
  // Refused tracks get an area too: their trafs are still parsed, and a capacity of 0 would fail
  // any trun that holds samples.
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    track->fragment_samples = static_cast<Mp4SampleInfo*>(mp4_work_alloc(reader, capacity * sizeof(Mp4SampleInfo)));
    if (track->fragment_samples == nullptr) return mp4_fail(reader, kReaderErrorLimits);
    track->fragment_capacity = uint32_t(capacity);
  }
  return true;
}

// Clears the samples of the previous fragment, so it must not run while they are still needed; a
// moof that comes while one is waiting for its media data fails.
bool mp4_enter_moof(Mp4Reader* reader) {
  if (parent_of(reader) != 0 || reader->movie_ready == 0 || reader->fragmented == 0 ||
      reader->fragment_waiting != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  reader->mfhd_in_moof = 0;
  reader->tfhd_in_moof = 0;
  // The moof's own start is the default base of its data offsets and its key in the fragment
  // index.
  reader->moof_offset = reader->box_offset;
  // Media data recorded before this moof is forgotten, so its samples can only be found in mdat
  // boxes that come after it.
  reader->media_data_count = 0;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    track->sample_count = 0;
    track->cursor = Mp4Cursor{};
    track->traf_seen = 0;
  }
  return true;
}

bool mp4_enter_traf(Mp4Reader* reader) {
  if (parent_of(reader) != kFragmentMoof) return mp4_fail(reader, kReaderErrorMalformed);
  reader->tfhd_in_traf = 0;
  reader->tfdt_in_traf = 0;
  reader->trun_in_traf = 0;
  // No track until the tfhd: a tfdt or trun that comes first then finds current() null and fails.
  reader->current_track = -1;
  return true;
}

bool mp4_parse_mfhd(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  if (parent_of(reader) != kFragmentMoof || length != 8 || mp4_be32(p) != 0 || reader->mfhd_in_moof != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  const uint32_t sequence = mp4_be32(p + 4);
  // Sequence numbers must rise but may leave gaps: 4 then 7 passes, 4 then 4 fails. The first mfhd
  // of a walk is free.
  if (reader->any_mfhd != 0 && sequence <= reader->last_sequence) {
    return mp4_fail(reader, kReaderErrorInconsistentTables);
  }
  reader->last_sequence = sequence;
  reader->mfhd_in_moof = 1;
  reader->any_mfhd = 1;
  return true;
}

// Opens a track fragment. Optional fields follow the track id in fixed order, so each is read
// exactly when its flag is set; one read too many or too few would shift all that follow.
bool mp4_parse_tfhd(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  constexpr uint32_t kBaseOffset = 0x000001, kDescription = 0x000002, kDuration = 0x000008, kSize = 0x000010,
                     kFlags = 0x000020, kBaseIsMoof = 0x020000;
  if (length < 4) return mp4_fail(reader, kReaderErrorTruncated);
  const uint32_t flags = mp4_be32(p) & 0xFFFFFF;
  if (parent_of(reader) != kFragmentTraf || reader->tfhd_in_traf != 0 || p[0] != 0 ||
      (flags & ~(kBaseOffset | kDescription | kDuration | kSize | kFlags | kBaseIsMoof)) != 0) {
    return mp4_fail(reader, kReaderErrorUnsupported);
  }
  Mp4Bytes b = mp4_bytes(p, length);
  b.position = 4;
  const uint32_t id = mp4_read_u32(&b);
  const int32_t index = mp4_track_index_by_id(reader, id);
  if (b.short_read) return mp4_fail(reader, kReaderErrorTruncated);
  if (index < 0) return mp4_fail(reader, kReaderErrorInconsistentTables);
  Mp4Track* track = &reader->tracks[index];
  // One traf for each track in a moof. A second one would otherwise append to the first one's
  // samples under a new base.
  if (track->traf_seen != 0 || track->has_defaults == 0) return mp4_fail(reader, kReaderErrorInconsistentTables);
  uint64_t base = 0;
  // The base is the explicit offset if present, else the start of the moof. A file offset together
  // with the base-is-moof flag is contradictory and fails.
  if ((flags & kBaseOffset) != 0) {
    if ((flags & kBaseIsMoof) != 0) return mp4_fail(reader, kReaderErrorMalformed);
    base = mp4_read_u64(&b);
  } else {
    // Without either flag, a second traf counts from the end of the previous traf's data, which is
    // not supported here. For the first traf that rule gives the moof's start anyway.
    if ((flags & kBaseIsMoof) == 0 && reader->tfhd_in_moof != 0) return mp4_fail(reader, kReaderErrorUnsupported);
    base = reader->moof_offset;
  }
  // A short read is let through here so that the length check below reports it as truncated rather
  // than unsupported.
  if ((flags & kDescription) != 0 && mp4_read_u32(&b) != 1 && !b.short_read) {
    return mp4_fail(reader, kReaderErrorUnsupported);
  }
  reader->traf_duration = (flags & kDuration) != 0 ? mp4_read_u32(&b) : track->default_duration;
  reader->traf_size = (flags & kSize) != 0 ? mp4_read_u32(&b) : track->default_size;
  reader->traf_flags = (flags & kFlags) != 0 ? mp4_read_u32(&b) : track->default_flags;
  // Nothing is stored for the traf's position or track until the whole payload has been used up
  // exactly.
  if (b.short_read || b.position != length) return mp4_fail(reader, kReaderErrorTruncated);
  reader->current_track = index;
  reader->base_data_offset = base;
  // The first trun without its own data offset starts at the base; later ones continue where the
  // previous trun ended.
  reader->next_data_offset = base;
  track->traf_seen = 1;
  reader->tfhd_in_traf = 1;
  reader->tfhd_in_moof = 1;
  reader->stack[reader->depth - 1].track = index;
  return true;
}

// Sets the decode time at which the traf's first trun starts. It must come after the tfhd, once,
// and before any trun; version 0 holds 32 bits of time and version 1 holds 64.
bool mp4_parse_tfdt(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  Mp4Track* track = current(reader);
  const uint8_t version = p[0];
  if (track == nullptr || parent_of(reader) != kFragmentTraf || reader->tfhd_in_traf == 0 ||
      reader->trun_in_traf != 0 || reader->tfdt_in_traf != 0 || version > 1 || length != (version == 0 ? 8u : 12u) ||
      (mp4_be32(p) & 0xFFFFFF) != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  const uint64_t time = version == 0 ? mp4_be32(p + 4) : mp4_be64(p + 4);
  // A start before the end of the track's previous fragment is refused; a gap is allowed. If that
  // one ended at 18000, then 18000 and 20000 pass and 17999 fails.
  if (time < track->next_fragment_time || time > uint64_t(INT64_MAX)) return mp4_fail(reader, kReaderErrorTimestamps);
  reader->fragment_time = time;
  reader->tfdt_in_traf = 1;
  return true;
}

// Appends one run of samples to the track's area. Several truns in a traf join on, each going on
// from the time and data position the last one left.
bool mp4_parse_trun(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  constexpr uint32_t kDataOffset = 0x001, kFirstFlags = 0x004, kDuration = 0x100, kSize = 0x200, kFlags = 0x400,
                     kComposition = 0x800;
  Mp4Track* track = current(reader);
  if (track == nullptr || length < 4) return mp4_fail(reader, kReaderErrorMalformed);
  const uint8_t version = p[0];
  const uint32_t flags = mp4_be32(p) & 0xFFFFFF;
  // Flags for the first sample and flags for each sample exclude one another, so the choice below
  // has a single source for every sample.
  if (parent_of(reader) != kFragmentTraf || reader->tfdt_in_traf == 0 || version > 1 ||
      (flags & ~(kDataOffset | kFirstFlags | kDuration | kSize | kFlags | kComposition)) != 0 ||
      ((flags & kFirstFlags) != 0 && (flags & kFlags) != 0)) {
    return mp4_fail(reader, kReaderErrorUnsupported);
  }
  Mp4Bytes b = mp4_bytes(p, length);
  b.position = 4;
  const uint32_t count = mp4_read_u32(&b);
  if (b.short_read) return mp4_fail(reader, kReaderErrorMalformed);
  // The difference cannot wrap, as this check keeps sample_count within the capacity. It is needed
  // because a run without per-sample fields can claim a huge count in a few bytes.
  if (count > track->fragment_capacity - track->sample_count) return mp4_fail(reader, kReaderErrorLimits);
  uint64_t position = reader->next_data_offset;
  // The offset is signed and counts from the traf's base, not from the previous run. With base
  // 1000 and offset 600 the run starts at 1600; samples of 100 and 50 bytes then leave
  // next_data_offset at 1750.
  if ((flags & kDataOffset) != 0) {
    const int64_t delta = int32_t(mp4_read_u32(&b));
    const uint64_t base = reader->base_data_offset;
    // Tested before adding, so that the position can neither fall below 0 nor wrap past 64 bits.
    // Negating is done in 64 bits and holds even for the smallest 32-bit value.
    if (delta < 0 ? uint64_t(-delta) > base : uint64_t(delta) > UINT64_MAX - base) {
      return mp4_fail(reader, kReaderErrorOutsideFile);
    }
    position = delta < 0 ? base - uint64_t(-delta) : base + uint64_t(delta);
  }
  const uint32_t first_flags = (flags & kFirstFlags) != 0 ? mp4_read_u32(&b) : reader->traf_flags;
  uint64_t time = reader->fragment_time;
  // A picture is shown a few pictures from where it is decoded; one offset
  // far beyond (a damaged byte) would hold the end of the media for days,
  // and would refuse the whole file were the fragment refused for it.
  const int64_t composition_limit = int64_t(kMp4CompositionMarginSeconds) * int64_t(track->info.timescale);
  for (uint32_t i = 0; i < count; ++i) {
    // Per-sample fields come in the order duration, size, flags, composition offset. Each missing
    // one falls back to the value the tfhd settled.
    const uint32_t duration = (flags & kDuration) != 0 ? mp4_read_u32(&b) : reader->traf_duration;
    const uint32_t size = (flags & kSize) != 0 ? mp4_read_u32(&b) : reader->traf_size;
    uint32_t sample_flags = (flags & kFlags) != 0 ? mp4_read_u32(&b) : (i == 0 ? first_flags : reader->traf_flags);
    int64_t composition = 0;
    if ((flags & kComposition) != 0) {
      const uint32_t raw = mp4_read_u32(&b);
      // The same 32 bits differ by version: 0xFFFFFFFF is -1 in version 1 and 4294967295 in
      // version 0.
      composition = version == 1 ? int64_t(int32_t(raw)) : int64_t(raw);
      if (composition > composition_limit || composition < -composition_limit) {
        // The sample is then shown at its decode time, and the counter records that a value was
        // replaced.
        composition = 0;
        ++reader->times_clamped;
      }
    }
    uint64_t after_time = 0;
    // Checked before the record is stored, so no sample is built from bytes past the payload. Zero
    // sizes and durations fail, which keeps decode times strictly rising.
    if (b.short_read || size == 0 || duration == 0 || size > UINT64_MAX - position ||
        __builtin_add_overflow(time, uint64_t(duration), &after_time) || after_time > uint64_t(INT64_MAX)) {
      return mp4_fail(reader, kReaderErrorInconsistentTables);
    }
    sample_flags &= 0x00FF0000;
    // Bit 0x00010000 marks a non-sync sample, so the stored value is inverted: flags 0x01010000
    // give sync 0, and 0x02000000 gives sync 1.
    track->fragment_samples[track->sample_count++] =
        Mp4SampleInfo{position, time, composition, size, duration, uint8_t((sample_flags & 0x00010000) == 0 ? 1 : 0)};
    time = after_time;
    position += size;
  }
  // Leftover bytes mean that the flags and the payload disagree, so the run fails even though its
  // samples were read.
  if (b.position != length) return mp4_fail(reader, kReaderErrorMalformed);
  reader->fragment_time = time;
  reader->next_data_offset = position;
  reader->trun_in_traf = 1;
  return true;
}

// All three boxes are required, so a traf with a tfhd alone fails, while a trun of zero samples is
// enough to pass.
bool mp4_end_traf(Mp4Reader* reader) {
  if (reader->tfhd_in_traf == 0 || reader->tfdt_in_traf == 0 || reader->trun_in_traf == 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  Mp4Track* track = current(reader);
  // The last trun left fragment_time at the end of its samples. Three samples of 3000 from 9000
  // give 18000, the earliest start for the track's next fragment.
  if (track != nullptr) track->next_fragment_time = reader->fragment_time;
  return true;
}

// Finishes a moof in one of two ways: wait for its media data, or, while scanning for a seek,
// judge it and go on. It may return true with the walk already restarted at another offset, when
// scan_fragment has made its choice.
bool mp4_end_moof(Mp4Reader* reader) {
  if (reader->mfhd_in_moof == 0 || reader->tfhd_in_moof == 0) return mp4_fail(reader, kReaderErrorMalformed);
  const Mp4FragmentEntry e = describe_fragment(reader);
  note_fragment(reader, e);
  // fragment_waiting stays 0 in a scan; were it set, the next moof would fail in mp4_enter_moof.
  if (reader->fragment_seek == kMp4FragmentSeekScan) {
    // Only the moof is read: the walk skips its media data.
    scan_fragment(reader, e);
    return true;
  }
  reader->fragment_waiting = 1;
  return true;
}

// Answers from the index when it reaches past the time, else walks the rest. With sync samples
// indexed at 0, 5 and 10 s, a seek to 7 s goes straight to the second entry, while 12 s starts a
// scan from the third because later fragments may fit better.
void mp4_fragment_seek(Mp4Reader* reader, int64_t time, uint32_t pre_roll) {
  reader->seek_time = time;
  reader->seek_pre_roll = pre_roll;
  reader->seek_has_candidate = 0;
  reader->seek_has_first_sync = 0;
  const uint32_t n = reader->fragment_index_count;
  const Mp4FragmentEntry* index = reader->fragment_index;
  int64_t last_sync = -1;  // the last entry with a sync sample at or before the time
  bool ends = false;       // an entry after it starts past the time
  for (uint32_t k = 0; k < n; ++k) {
    if (index[k].sync_time != INT64_MAX && reader->seek_has_first_sync == 0) {
      reader->seek_has_first_sync = 1;
      reader->seek_first_sync = index[k].moof_offset;
    }
    if (index[k].sync_time <= time) {
      last_sync = k;
      // A later sync entry at or before the time cancels an earlier end mark, since only an entry
      // after the chosen one can prove that the index reaches far enough.
      ends = false;
    } else if (index[k].first_time != INT64_MAX && index[k].first_time > time) {
      ends = true;
    }
  }
  // Handed to the scan as its starting candidate, so the indexed choice holds if no better
  // fragment follows.
  if (last_sync >= 0) {
    reader->seek_has_candidate = 1;
    reader->seek_candidate = index[last_sync].moof_offset;
  }
  if (ends) {
    start_at_chosen_fragment(reader);
    return;
  }
  // The fragments past the index are walked, from its last entry on.
  restart_walk(reader, n > 0 ? index[n - 1].moof_offset : reader->fragments_start);
  // Set after restart_walk. The last indexed moof is read again, and note_fragment ignores it.
  reader->fragment_seek = kMp4FragmentSeekScan;
}

// Covers a seek beyond the last fragment: no moof starts after the time, so the medium's end
// closes the scan with the best candidate so far. False means an ordinary end of play.
bool mp4_fragment_scan_ended(Mp4Reader* reader) {
  if (reader->fragment_seek != kMp4FragmentSeekScan) return false;
  start_at_chosen_fragment(reader);
  return true;
}

void mp4_fragment_position(Mp4Reader* reader) {
  if (reader->fragment_seek != kMp4FragmentSeekPosition) return;
  // Cleared at once so that only the first fragment after the seek is positioned; the following
  // ones play from their first sample.
  reader->fragment_seek = kMp4FragmentSeekNone;
  const int64_t time = reader->seek_time;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    if (track->refusal != 0 || track->sample_count == 0) continue;
    // As in a movie with tables: the last sync sample at or before the
    // time, else the first sync sample, else the first sample.
    uint32_t last = UINT32_MAX, first = UINT32_MAX;
    for (uint32_t k = 0; k < track->sample_count; ++k) {
      const Mp4SampleInfo& s = track->fragment_samples[k];
      if (s.sync == 0) continue;
      if (first == UINT32_MAX) first = k;
      // No early exit: with reordered pictures a later sample in decode order can still be
      // presented at or before the time.
      if (presentation_of(track, s) <= time) last = k;
    }
    uint32_t start = last != UINT32_MAX ? last : first != UINT32_MAX ? first : 0;
    if (track->info.codec == kCodecAac || track->info.codec == kCodecOpus) {
      // The pre-roll stops at the fragment's first sample and does not reach into the one before.
      // Start 5 with pre-roll 2 gives 3; start 1 with pre-roll 2 gives 0.
      start -= reader->seek_pre_roll < start ? reader->seek_pre_roll : start;
    }
    track->cursor = Mp4Cursor{};
    track->cursor.sample = start;
  }
}

// Tests all samples afresh after each mdat. When a fragment's data is split over two mdat boxes,
// the first call returns early and the second begins Prepare. Refused tracks are left out, so
// their data may be missing.
void mp4_fragment_check_media(Mp4Reader* reader) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    if (track->refusal != 0) continue;
    for (uint32_t k = 0; k < track->sample_count; ++k) {
      const Mp4SampleInfo& s = track->fragment_samples[k];
      if (!mp4_find_media_data(reader, track, s.offset, s.size)) return;
    }
  }
  mp4_begin_prepare(reader);
}

// Walks the child boxes of one payload. A child with a size under 8 or past the end stops the
// walk, which also covers the special sizes 0 and 1; chapters already stored are kept.
void mp4_parse_chapters(Mp4Reader* reader, uint32_t container, const uint8_t* p, uint64_t length) {
  uint64_t at = 0;
  while (length - at >= 8) {
    const uint64_t size = mp4_be32(p + at);
    const uint32_t type = mp4_be32(p + at + 4);
    if (size < 8 || size > length - at) return;
    const uint8_t* c = p + at + 8;
    const uint64_t n = size - 8;
    if (container == mp4_fourcc("tref") && type == mp4_fourcc("chap") && n >= 4 && reader->current_track >= 0) {
      // The first non-zero id wins, as a track holds a single chapter track.
      for (uint64_t k = 0; k + 4 <= n; k += 4) {
        const uint32_t id = mp4_be32(c + k);
        if (id != 0) {
          reader->tracks[reader->current_track].info.chapter_track_id = id;
          break;
        }
      }
    } else if (container == mp4_fourcc("udta") && type == mp4_fourcc("chpl") && n >= 5 &&
               reader->chapter_count == 0) {
      // The count byte follows the version and flags, with four more bytes in between when the
      // version is not 0.
      const uint64_t count_at = c[0] == 0 ? 4 : 8;
      if (count_at >= n) return;
      const uint32_t count = c[count_at];
      uint64_t e = count_at + 1;
      for (uint32_t i = 0; i < count; ++i) {
        // An entry is an 8-byte start, a length byte and the title, so at least 9 bytes. e never
        // passes n, so the subtraction does not wrap.
        if (reader->chapter_count >= kMp4MaxChapters || n - e < 9) break;
        const uint64_t start = mp4_be64(c + e);
        const uint8_t title_length = c[e + 8];
        if (title_length > n - e - 9 || start > uint64_t(INT64_MAX)) return;
        Mp4Chapter* chapter = &reader->chapters[reader->chapter_count++];
        chapter->start = int64_t(start);
        // At most 55 bytes are kept, which leaves room for the closing zero.
        const uint32_t keep = title_length < 55 ? title_length : 55;
        std::memcpy(chapter->title, c + e + 9, keep);
        chapter->title[keep] = '\0';
        // A title cut at 55 bytes ends on a whole UTF-8 sequence.
        if (keep < title_length) {
          uint32_t cut = keep;
          uint32_t k = keep;
          while (k > 0 && (uint8_t(chapter->title[k - 1]) & 0xC0) == 0x80) --k;
          // k - 1 is now the last byte that is not a continuation byte. If byte 54 is a 3-byte
          // lead, only 1 of its 3 bytes was kept and the cut moves to 54; with the lead at 52 all
          // 3 fit and the title stays at 55.
          if (k > 0) {
            const uint8_t lead = uint8_t(chapter->title[k - 1]);
            const uint32_t want = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (lead >= 0xC0 && keep - (k - 1) < want) cut = k - 1;
          }
          chapter->title[cut] = '\0';
        }
        // Steps by the full title length, not the kept part, so a shortened title does not shift
        // the next entry: a 12-byte title takes 21 bytes.
        e += 9 + title_length;
      }
      return;
    }
    at += size;
  }
}

}  // namespace media::input
