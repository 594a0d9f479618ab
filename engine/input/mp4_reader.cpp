/*
 * Sets up the reader, runs its state machine and gives its parts their shared services.
 * mp4_reader_init must come before mp4_open, and mp4_step then hands each call to the box walk,
 * the sample preparation or the emission according to the state. File bytes are reached through
 * mp4_read_range, which holds one block lease at a time and returns null when the step has to
 * wait. Problems go to mp4_fail, which stops the reader, or to mp4_refuse_track, which drops one
 * track. mp4_finish_movie checks the tracks at the end of moov and makes the movie ready.
 */
#include "engine/input/mp4_reader.h"

#include <cstring>

#include "engine/input/mp4_box_walker.h"
#include "engine/input/mp4_emit.h"
#include "engine/input/mp4_fragments.h"
#include "engine/input/mp4_sample_tables.h"

namespace media::input {

using platform::BlockStatus;
using platform::BlockTicket;
using platform::BlockView;

// The memory is cleared first, because clearing it afterwards would wipe what constructing the
// info has set.
void mp4_track_init(Mp4Track* track) {
  std::memset(static_cast<void*>(track), 0, sizeof(*track));
  track_info_construct_array(&track->info, 1);
}

void mp4_reader_init(Mp4Reader* reader) {
  std::memset(static_cast<void*>(reader), 0, sizeof(*reader));
  reader->first_epoch = 1;
  reader->options = ContainerOptions{8, 50331648, 1};
  // -1 means no track; the zero left by the memset would name the first one.
  reader->current_track = -1;
  reader->chosen_track = -1;
  reader->held = platform::block_ticket_none();
  reader->held_view = platform::block_view_none();
  reader->state = kMp4Boxes;
  reader->wait_result = kStepWaiting;
}

// All checks and allocations come before the first write to the reader, so a failed open leaves it
// unopened. Arena memory taken by then is not given back. An open reader is refused, as its source
// is already set.
bool mp4_open(Mp4Reader* reader, core::Arena* arena, platform::IBlockSource* source,
              const ContainerOptions& options) {
  if (reader->source != nullptr || source == nullptr || arena == nullptr) return false;
  if (options.max_tracks < 1 || options.max_tracks > kMp4MaxTracks) return false;
  if (options.work_buffer_bytes == 0 || arena->frozen != 0) return false;
  Mp4Track* tracks = core::arena_alloc_array<Mp4Track>(arena, options.max_tracks);
  if (tracks == nullptr) return false;
  for (uint32_t i = 0; i < options.max_tracks; ++i) mp4_track_init(&tracks[i]);
  auto* work = static_cast<uint8_t*>(core::arena_alloc(arena, options.work_buffer_bytes, 64));
  if (work == nullptr) return false;
  reader->tracks = tracks;
  reader->work_base = work;
  reader->work_capacity = options.work_buffer_bytes;
  reader->work_used = 0;
  reader->options = options;
  reader->first_epoch = options.first_epoch;
  reader->source = source;
  // The root frame spans the whole source with type 0 and no track. Top-level boxes see it as
  // their parent.
  reader->stack[0] = Mp4BoxFrame{source->size(), 0, -1};
  reader->depth = 1;
  reader->box_offset = 0;
  return true;
}

// Does one unit of work. Failed and End are answered without doing anything, so calling again is
// harmless; a seek can lead out of End by changing the state.
ReaderStepResult mp4_step(Mp4Reader* reader, void* sink_context, SampleSink sink) {
  if (reader->source == nullptr) {
    mp4_fail(reader, kReaderErrorNotInitialised);
    return kStepFailed;
  }
  if (reader->state == kMp4Failed) return kStepFailed;
  if (reader->state == kMp4End) return kStepEnd;
  ReaderStepResult result = kStepProgress;
  switch (reader->state) {
    case kMp4Boxes: result = mp4_parse_boxes(reader); break;
    case kMp4Prepare: result = mp4_prepare_samples(reader); break;
    case kMp4Emit: result = mp4_emit_sample(reader, sink_context, sink); break;
    default: break;
  }
  // The state has the last word, since a handler may fail deep inside and still return another
  // result.
  return reader->state == kMp4Failed ? kStepFailed : result;
}

// Returns a pointer into the leased block, valid only until the lease is dropped or another range
// replaces it. Null means either failure, seen in the state, or a wait, whose step result is in
// wait_result; the caller then asks again for the same range.
const uint8_t* mp4_read_range(Mp4Reader* reader, uint64_t offset, uint32_t length) {
  platform::IBlockSource* source = reader->source;
  const uint64_t size = source->size();
  // Written as a subtraction so that a huge offset plus the length cannot wrap and pass.
  if (offset > size || length > size - offset) {
    mp4_fail(reader, kReaderErrorTruncated);
    return nullptr;
  }
  // A pending request is settled first, and its answer is checked against the range it was made
  // for, not the one asked for now.
  if (reader->request_pending != 0) {
    BlockView view;
    BlockStatus status = source->poll(reader->held, &view);
    if (status == platform::kBlockPending) {
      reader->wait_result = kStepWaiting;
      return nullptr;
    }
    if (status != platform::kBlockReady) {
      mp4_fail(reader, kReaderErrorRead);
      return nullptr;
    }
    const uint64_t want = reader->held_offset;
    // The view must cover the wanted range, lie inside the source and carry the held ticket. For
    // 16 bytes at 1000, a view of 4096 bytes at 960 fits: 40 bytes are skipped and 4056 remain.
    const bool fits = view.data != nullptr && view.offset <= want && want - view.offset <= view.bytes &&
                      reader->held_length <= view.offset + view.bytes - want && view.offset <= size &&
                      view.bytes <= size - view.offset && view.ticket_index == reader->held.index &&
                      view.ticket_generation == reader->held.generation;
    reader->held_view = view;
    if (!fits) {
      mp4_fail(reader, kReaderErrorTruncated);
      return nullptr;
    }
    reader->request_pending = 0;
  }
  // Small neighbouring reads are served from the same block without a new request. A range that
  // runs over the block's end falls through and replaces it.
  if (reader->lease_held != 0) {
    const BlockView& v = reader->held_view;
    if (v.data != nullptr && offset >= v.offset && offset - v.offset <= v.bytes &&
        length <= v.bytes - (offset - v.offset)) {
      return v.data + (offset - v.offset);
    }
  }
  // Dropped before the new request, so the reader never holds two leases here. Pointers from
  // earlier calls end at this point.
  mp4_drop_lease(reader);
  BlockTicket ticket;
  BlockStatus status = source->request(offset, length, &ticket);
  // The ticket counts as held while still pending, so that mp4_drop_lease also releases a request
  // that has not been answered.
  if (status == platform::kBlockPending) {
    reader->held = ticket;
    reader->lease_held = 1;
    reader->request_pending = 1;
    reader->held_offset = offset;
    reader->held_length = length;
    reader->wait_result = kStepWaiting;
    return nullptr;
  }
  // No ticket is kept, so the next call makes the request afresh instead of polling.
  if (status == platform::kBlockBusy) {
    reader->wait_result = kStepLater;
    return nullptr;
  }
  mp4_fail(reader, status == platform::kBlockTooLong ? kReaderErrorLimits : kReaderErrorRead);
  return nullptr;
}

// Can be called with nothing held: release runs only under lease_held, and the fields are reset
// either way, so a ticket is not released twice.
void mp4_drop_lease(Mp4Reader* reader) {
  if (reader->lease_held != 0 && reader->source != nullptr) reader->source->release(reader->held);
  reader->held = platform::block_ticket_none();
  reader->held_view = platform::block_view_none();
  reader->lease_held = 0;
  reader->request_pending = 0;
}

// The first failure is kept; later ones change neither code nor place. It returns false so that
// callers can fail and return in one statement.
bool mp4_fail(Mp4Reader* reader, uint8_t code) {
  if (reader->state != kMp4Failed) {
    reader->error = code;
    reader->error_offset = reader->box_offset;
    reader->error_box = reader->box_type;
    reader->state = kMp4Failed;
    reader->streaming = 0;
  }
  mp4_drop_lease(reader);
  return false;
}

// Drops one track and lets the others go on. It returns false even though the reader may still be
// running, so callers look at the state to tell the two apart. An index outside the track list
// fails the whole reader.
bool mp4_refuse_track(Mp4Reader* reader, int32_t index, uint8_t code) {
  if (index < 0 || uint32_t(index) >= reader->track_count) return mp4_fail(reader, code);
  Mp4Track* track = &reader->tracks[index];
  // Only the first reason is recorded, with a copy in the info structure.
  if (track->refusal == 0) {
    track->refusal = code;
    track->refusal_box = reader->box_type;
    track->refusal_offset = reader->box_offset;
    track->info.refusal = code;
    track->info.refusal_box = reader->box_type;
    track->info.refusal_offset = reader->box_offset;
  }
  track->output_enabled = 0;
  // The lease is dropped only if this track was the chosen one, since the block held is then of no
  // more use.
  if (reader->chosen_track == index) {
    mp4_drop_lease(reader);
    reader->chosen_track = -1;
  }
  return false;
}

// A problem costs only the current track while moov is being read. Once the movie is ready, or
// outside a track, it fails the reader.
bool mp4_refuse(Mp4Reader* reader, uint8_t code) {
  if (reader->current_track >= 0 && reader->movie_ready == 0) {
    return mp4_refuse_track(reader, reader->current_track, code);
  }
  return mp4_fail(reader, code);
}

Mp4Track* mp4_track(Mp4Reader* reader, uint32_t index) {
  if (reader->tracks == nullptr || index >= reader->track_count) return nullptr;
  return &reader->tracks[index];
}

// Refused tracks are found too. With a repeated id the first match wins, until mp4_finish_movie
// rejects such files.
int32_t mp4_track_index_by_id(const Mp4Reader* reader, uint32_t track_id) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    if (reader->tracks[i].info.track_id == track_id) return int32_t(i);
  }
  return -1;
}

// Rounds toward zero, the same for both signs. Whole seconds and the rest are scaled apart to
// avoid overflow: 90001 at 90000 gives q = 1 and r = 111, so 10000111. INT64_MIN is refused
// because it cannot be negated.
bool mp4_rescale_to_100ns(int64_t value, uint32_t timescale, int64_t* out) {
  if (timescale == 0 || value == INT64_MIN) return false;
  const uint64_t a = value < 0 ? uint64_t(-value) : uint64_t(value);
  const uint64_t q = a / timescale;
  const uint64_t r = (a % timescale) * 10000000ull / timescale;
  if (q > (uint64_t(INT64_MAX) - r) / 10000000ull) return false;
  const int64_t magnitude = int64_t(q * 10000000ull + r);
  *out = value < 0 ? -magnitude : magnitude;
  return true;
}

// Hands out the work buffer front to back at multiples of 8, with no way to free a part: with 13
// bytes used, the next block starts at 16. Null means that it does not fit, and nothing is then
// changed.
void* mp4_work_alloc(Mp4Reader* reader, uint64_t bytes) {
  const uint64_t used = (reader->work_used + 7) & ~uint64_t(7);
  if (used > reader->work_capacity || bytes > reader->work_capacity - used) return nullptr;
  reader->work_used = used + bytes;
  return reader->work_base + used;
}

bool mp4_require_usable_track(Mp4Reader* reader) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    if (reader->tracks[i].refusal == 0) return true;
  }
  if (reader->track_count == 0) return mp4_fail(reader, kReaderErrorMalformed);
  const Mp4Track& first = reader->tracks[0];
  // The failure is reported as the first track's refusal. Its place is written after mp4_fail,
  // which has noted the box being read now rather than the one that caused the refusal.
  mp4_fail(reader, first.refusal);
  reader->error_offset = first.refusal_offset;
  reader->error_box = first.refusal_box;
  return false;
}

bool mp4_finish_movie(Mp4Reader* reader) {
  if (reader->ftyp_seen == 0 || reader->mvhd_seen == 0 || reader->track_count == 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  // Ids must be unique among refused tracks as well, since trex and tfhd find their track by id
  // alone.
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    for (uint32_t j = i + 1; j < reader->track_count; ++j) {
      if (reader->tracks[i].info.track_id == reader->tracks[j].info.track_id) {
        return mp4_fail(reader, kReaderErrorInconsistentTables);
      }
    }
  }
  if (!mp4_apply_track_extends(reader)) return false;
  if (reader->fragmented != 0 && reader->skipped_tracks != 0) return mp4_fail(reader, kReaderErrorLimits);
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    if (track->refusal != 0) continue;
    // Makes a problem found by the checks below count against this track when it is reported
    // through mp4_refuse.
    reader->current_track = int32_t(i);
    // False alone may only mean a refused track, so the loop stops just when the reader itself has
    // failed.
    if (!mp4_check_track_tables(reader, track) && reader->state == kMp4Failed) return false;
    if (track->refusal != 0) continue;
    if (!mp4_apply_edit_list(reader, track) && reader->state == kMp4Failed) return false;
    if (track->refusal != 0) continue;
    // Other kinds of track stay usable but start switched off.
    track->output_enabled = (track->info.kind == kTrackVideo || track->info.kind == kTrackAudio) ? 1 : 0;
  }
  reader->current_track = -1;
  if (!mp4_require_usable_track(reader)) return false;
  // Comes after the loop, because it reads output_enabled and takes nearly all the work buffer
  // that the table checks leave.
  if (reader->fragmented != 0 && !mp4_give_fragment_areas(reader)) return false;
  // Set last: from here on mp4_refuse fails the whole reader, and mp4_enter_moof accepts
  // fragments.
  reader->movie_ready = 1;
  return true;
}

}  // namespace media::input
