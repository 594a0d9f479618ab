/*
 * Loads a track's sample tables from the medium into the reader's work memory, checks them against
 * each other and turns them into per-sample offsets and times. Loading runs in resumable steps:
 * one call takes the table header and reserves the arrays, later calls store one slice of entries
 * each. The check then fills in the checkpoints and first-sample numbers that cursor placement
 * searches, so it has to come before a cursor is placed. The edit list shifts the track's decode
 * base, which the time conversion subtracts, so it must be applied before samples are prepared.
 * Preparation walks the samples with the track's own cursor and then rewinds it for emission.
 */
#include "engine/input/mp4_sample_tables.h"

#include "engine/input/mp4_fragments.h"

namespace media::input {

namespace {

constexpr uint32_t kStts = mp4_fourcc("stts");
constexpr uint32_t kCtts = mp4_fourcc("ctts");
constexpr uint32_t kStsc = mp4_fourcc("stsc");
constexpr uint32_t kStsz = mp4_fourcc("stsz");
constexpr uint32_t kStss = mp4_fourcc("stss");
constexpr uint32_t kStco = mp4_fourcc("stco");
constexpr uint32_t kCo64 = mp4_fourcc("co64");

// The 32-bit and 64-bit chunk offset tables share one bit, so a track carrying both is refused as
// a duplicate.
uint32_t seen_bit(uint32_t type) {
  switch (type) {
    case kStts: return kSeenStts;
    case kCtts: return kSeenCtts;
    case kStsc: return kSeenStsc;
    case kStsz: return kSeenStsz;
    case kStss: return kSeenStss;
    default: return kSeenChunkOffsets;
  }
}

// Rounds up, one checkpoint per 64 entries: 0 entries need 0, 64 need 1, 65 need 2. The 64-bit
// argument keeps n + 63 from wrapping for a 32-bit count.
uint64_t checkpoints_for(uint64_t n) { return (n + 63) / 64; }

// Moves the box walk to the end of the table whether or not all entries were read, so it also
// serves to skip the rest of a refused track's table.
ReaderStepResult end_table(Mp4Reader* reader) {
  reader->streaming = 0;
  reader->box_offset = reader->box_end;
  reader->header_read = 0;
  return kStepProgress;
}

// A null range means either that the reader has failed or that the bytes are not there yet; the
// state tells the two apart.
ReaderStepResult tables_waiting(Mp4Reader* reader) {
  return reader->state == kMp4Failed ? kStepFailed : ReaderStepResult(reader->wait_result);
}

// The chunk index counts from 0 here, while the first_chunk fields of the stsc entries count from
// 1.
uint64_t chunk_offset(const Mp4Track* track, uint32_t chunk) {
  if (chunk >= track->chunk_count) return 0;
  return track->chunk_offsets64 != nullptr ? track->chunk_offsets64[chunk] : track->chunk_offsets32[chunk];
}

// A null size array stands for a track whose samples all share constant_size.
uint32_t sample_size(const Mp4Track* track, uint32_t sample) {
  if (track->sizes == nullptr) return track->constant_size;
  return sample < track->sample_count ? track->sizes[sample] : 0;
}

// The last checkpoint whose first sample is <= s.
uint32_t find_checkpoint(const Mp4Checkpoint* checkpoints, uint32_t count, uint32_t s) {
  uint32_t lo = 0, hi = count;
  // Entry lo starts at or before s and entry hi, if there is one, starts after it. With first
  // samples 0, 640 and 1280, s = 700 ends on index 1. The first checkpoint starts at sample 0, so
  // lo = 0 is a valid start.
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (checkpoints[mid].sample <= s) lo = mid; else hi = mid;
  }
  return lo;
}

// Keeps sums within the signed 64-bit range, because decode times are later cast to int64_t. The
// output may already be overwritten when this returns false.
bool add_time(uint64_t time, uint64_t add, uint64_t* out) {
  if (__builtin_add_overflow(time, add, out)) return false;
  return *out <= uint64_t(INT64_MAX);
}

}  // namespace

// Handles one header or one slice per call. When the bytes are not available it returns before
// changing the stream position, so the next call repeats the same read.
ReaderStepResult mp4_read_sample_table(Mp4Reader* reader) {
  if (reader->current_track < 0) {
    mp4_fail(reader, kReaderErrorMalformed);
    return kStepFailed;
  }
  Mp4Track* track = &reader->tracks[reader->current_track];
  if (reader->streaming == 0) {
    // The stsz header is 4 bytes longer because a common sample size stands before the entry
    // count.
    const uint32_t header = reader->box_type == kStsz ? 12 : 8;
    const uint64_t length = reader->box_end - reader->payload_offset;
    if (length < header) {
      mp4_fail(reader, kReaderErrorMalformed);
      return kStepFailed;
    }
    const uint8_t* bytes = mp4_read_range(reader, reader->payload_offset, header);
    if (bytes == nullptr) return tables_waiting(reader);
    if (!mp4_begin_sample_table(reader, track, bytes, length)) {
      // False without a failed reader means only the track was refused, so the box is skipped and
      // parsing goes on.
      return reader->state == kMp4Failed ? kStepFailed : end_table(reader);
    }
    // An empty table, or an stsz with one common size, has no entries to stream.
    if (reader->stream_entries == 0) return end_table(reader);
    reader->streaming = 1;
    return kStepProgress;
  }
  if (track->refusal != 0) return end_table(reader);
  uint32_t slice = reader->source->max_request();
  if (slice > 1048576) slice = 1048576;
  // Only whole entries are requested, so none is split between two reads. With 12-byte entries a 1
  // MiB slice holds 87381 of them, or 1048572 bytes. A request limit smaller than one entry could
  // never progress, hence the failure below.
  const uint32_t per_slice = slice / reader->stream_entry_bytes;
  if (per_slice == 0) {
    mp4_fail(reader, kReaderErrorLimits);
    return kStepFailed;
  }
  uint32_t n = reader->stream_entries - reader->stream_stored;
  if (n > per_slice) n = per_slice;
  const uint8_t* bytes = mp4_read_range(reader, reader->stream_offset, n * reader->stream_entry_bytes);
  if (bytes == nullptr) return tables_waiting(reader);
  // Storing uses stream_stored as its base index, so the counters may move only after it succeeds.
  if (!mp4_store_table_entries(reader, track, bytes, n)) {
    return reader->state == kMp4Failed ? kStepFailed : end_table(reader);
  }
  reader->stream_offset += uint64_t(n) * reader->stream_entry_bytes;
  reader->stream_stored += n;
  if (reader->stream_stored == reader->stream_entries) return end_table(reader);
  return kStepProgress;
}

// Expects 8 header bytes, or 12 for stsz, already read by the caller. It validates the header,
// reserves the arrays and sets the stream fields that later slices follow. The seen bit is set
// before the other checks, so a repeated box is refused whatever it contains.
bool mp4_begin_sample_table(Mp4Reader* reader, Mp4Track* track, const uint8_t* header, uint64_t payload_length) {
  const uint32_t type = reader->box_type;
  const uint32_t bit = seen_bit(type);
  if ((track->boxes_seen & bit) != 0) return mp4_refuse(reader, kReaderErrorInconsistentTables);
  track->boxes_seen |= bit;
  if (reader->stack[reader->depth - 1].type != mp4_fourcc("stbl")) return mp4_fail(reader, kReaderErrorMalformed);
  const uint8_t version = header[0];
  const uint32_t flags = mp4_be32(header) & 0xFFFFFF;
  // Version 1 is accepted for ctts alone, where it makes the offsets signed.
  if (flags != 0 || (type == kCtts ? version > 1 : version != 0)) {
    return mp4_refuse(reader, kReaderErrorUnsupported);
  }
  uint32_t n = mp4_be32(header + 4);
  uint32_t header_length = 8;
  uint32_t entry_bytes = 0;
  uint64_t memory = 0;
  uint32_t constant = 0;
  switch (type) {
    case kStts:
    case kCtts:
      entry_bytes = 8;
      // Covers 8 bytes per entry plus 16 per checkpoint. For n = 100 there are 2 checkpoints,
      // giving (100 + 4) * 8 = 832 bytes, which is 800 + 32.
      memory = (uint64_t(n) + 2 * checkpoints_for(n)) * 8;
      break;
    case kStsc:
      entry_bytes = 12;
      memory = uint64_t(n) * 12;
      break;
    case kStsz:
      header_length = 12;
      constant = mp4_be32(header + 4);
      n = mp4_be32(header + 8);
      // A nonzero common size means no entries follow. Zero entry bytes then make the expected
      // payload just the 12 header bytes, however large the sample count is.
      entry_bytes = constant == 0 ? 4 : 0;
      memory = constant == 0 ? uint64_t(n) * 4 : 0;
      break;
    case kStco:
    case kStss:
      entry_bytes = 4;
      memory = uint64_t(n) * 4;
      break;
    default:
      entry_bytes = 8;
      memory = uint64_t(n) * 8;
      break;
  }
  // Free space is counted from the next multiple of 8: 13 used bytes count as 16.
  const uint64_t used = (reader->work_used + 7) & ~uint64_t(7);
  const uint64_t free_bytes = used > reader->work_capacity ? 0 : reader->work_capacity - used;
  // The claimed count is held against free memory before anything is reserved. The products are
  // formed in 64 bits, so a 32-bit count cannot wrap them.
  if (memory > free_bytes) return mp4_fail(reader, kReaderErrorLimits);
  // The payload must match the count exactly; trailing bytes are malformed just as missing ones
  // are. Later slices can therefore rely on the count to stay inside the box.
  if (payload_length != header_length + uint64_t(n) * entry_bytes) return mp4_fail(reader, kReaderErrorMalformed);
  bool ok = true;
  switch (type) {
    case kStts:
    case kCtts: {
      auto* entries = static_cast<Mp4SttsEntry*>(mp4_work_alloc(reader, uint64_t(n) * 8));
      auto* checkpoints = static_cast<Mp4Checkpoint*>(mp4_work_alloc(reader, checkpoints_for(n) * 16));
      // A null array is acceptable when the table is empty, since nothing will be stored in it.
      ok = (n == 0 || entries != nullptr) && (checkpoints_for(n) == 0 || checkpoints != nullptr);
      if (type == kStts) {
        track->stts = entries;
        track->stts_checkpoints = checkpoints;
        track->stts_count = n;
      } else {
        track->ctts = entries;
        track->ctts_checkpoints = checkpoints;
        track->ctts_count = n;
        track->ctts_signed = version == 1 ? 1 : 0;
      }
      break;
    }
    case kStsc:
      track->stsc = static_cast<Mp4StscEntry*>(mp4_work_alloc(reader, memory));
      ok = n == 0 || track->stsc != nullptr;
      track->stsc_count = n;
      break;
    case kStsz:
      track->sample_count = n;
      track->constant_size = constant;
      // With a common size this is already the final maximum. Otherwise it starts at 0 and is
      // raised as the size entries are stored.
      track->info.max_sample_size = constant;
      if (constant == 0) {
        track->sizes = static_cast<uint32_t*>(mp4_work_alloc(reader, memory));
        ok = n == 0 || track->sizes != nullptr;
      }
      break;
    case kStss:
      track->sync = static_cast<uint32_t*>(mp4_work_alloc(reader, memory));
      ok = n == 0 || track->sync != nullptr;
      track->sync_count = n;
      // Kept apart from the count because an empty sync table and an absent one differ: with an
      // empty table no sample is a sync sample, with none every sample is.
      track->has_sync_table = 1;
      break;
    case kStco:
      track->chunk_offsets32 = static_cast<uint32_t*>(mp4_work_alloc(reader, memory));
      ok = n == 0 || track->chunk_offsets32 != nullptr;
      track->chunk_count = n;
      break;
    default:
      track->chunk_offsets64 = static_cast<uint64_t*>(mp4_work_alloc(reader, memory));
      ok = n == 0 || track->chunk_offsets64 != nullptr;
      track->chunk_count = n;
      break;
  }
  if (!ok) return mp4_fail(reader, kReaderErrorLimits);
  reader->stream_offset = reader->payload_offset + header_length;
  reader->stream_entry_bytes = entry_bytes;
  // Zero entries tell the caller to finish the box at once, although sample_count still holds the
  // real count.
  reader->stream_entries = entry_bytes == 0 ? 0 : n;
  reader->stream_stored = 0;
  return true;
}

// Decodes count big-endian entries into the arrays behind those already stored. The caller limits
// count to the entries still outstanding, which keeps the writes inside the reserved arrays.
bool mp4_store_table_entries(Mp4Reader* reader, Mp4Track* track, const uint8_t* bytes, uint32_t count) {
  const uint32_t at = reader->stream_stored;
  switch (reader->box_type) {
    case kStts:
    case kCtts: {
      Mp4SttsEntry* entries = reader->box_type == kStts ? track->stts : track->ctts;
      for (uint32_t i = 0; i < count; ++i) {
        entries[at + i] = Mp4SttsEntry{mp4_be32(bytes + 8 * i), mp4_be32(bytes + 8 * i + 4)};
      }
      return true;
    }
    case kStsc:
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + 12 * i;
        // The last field selects the sample description. Only the first is accepted, so the entry
        // need not keep the value.
        if (mp4_be32(e + 8) != 1) return mp4_refuse(reader, kReaderErrorInconsistentTables);
        // The first sample is left at 0 here, as it depends on all earlier runs;
        // mp4_check_track_tables fills it in.
        track->stsc[at + i] = Mp4StscEntry{mp4_be32(e), mp4_be32(e + 4), 0};
      }
      return true;
    case kStsz:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = mp4_be32(bytes + 4 * i);
        if (size == 0) return mp4_refuse(reader, kReaderErrorUnsupported);
        track->sizes[at + i] = size;
        if (size > track->info.max_sample_size) track->info.max_sample_size = size;
      }
      return true;
    case kStco:
      for (uint32_t i = 0; i < count; ++i) track->chunk_offsets32[at + i] = mp4_be32(bytes + 4 * i);
      return true;
    case kCo64:
      for (uint32_t i = 0; i < count; ++i) track->chunk_offsets64[at + i] = mp4_be64(bytes + 8 * i);
      return true;
    default:
      for (uint32_t i = 0; i < count; ++i) track->sync[at + i] = mp4_be32(bytes + 4 * i);
      return true;
  }
}

// Each run-length table must cover exactly sample_count samples. The cursor code depends on this,
// since it steps through the tables without checking them again. A mismatch refuses this track and
// leaves the decision about the others to the caller.
bool mp4_check_track_tables(Mp4Reader* reader, Mp4Track* track) {
  const int32_t index = int32_t(track - reader->tracks);
  auto refuse = [&](uint8_t code) { return mp4_refuse_track(reader, index, code); };
  if ((track->boxes_seen & 0xFF) != 0xFF) return refuse(kReaderErrorInconsistentTables);
  const uint8_t codec = track->info.codec;
  const bool audio_codec = codec == kCodecAac || codec == kCodecOpus || codec == kCodecPcm;
  const bool video_codec = codec == kCodecH264 || codec == kCodecHevc || codec == kCodecAv1;
  const uint8_t kind = track->info.kind;
  // Audio kind and audio codec must occur together, and so must text kind and timed text; a video
  // track needs one of the video codecs.
  if ((kind == kTrackAudio) != audio_codec || (kind == kTrackText) != (codec == kCodecTimedText) ||
      (kind == kTrackVideo && !video_codec)) {
    return refuse(kReaderErrorCodecConfig);
  }
  if (reader->fragmented != 0) {
    // In a fragmented file the samples come from the fragments, so the tables here must all be
    // empty and the track must have defaults instead.
    if (track->sample_count != 0 || track->chunk_count != 0 || track->stsc_count != 0 || track->stts_count != 0 ||
        track->ctts_count != 0 || track->sync_count != 0) {
      return refuse(kReaderErrorUnsupported);
    }
    if (track->has_defaults == 0) return refuse(kReaderErrorInconsistentTables);
    return true;
  }
  const uint32_t samples = track->sample_count;
  track->info.sample_count = samples;
  // A closing entry of one sample with delta 0 takes the delta before it, or the zero check below
  // would refuse the track. Entries {299, 1001} and {1, 0} end as {299, 1001} and {1, 1001}.
  if (track->stts_count > 1 && track->stts[track->stts_count - 1].count == 1 &&
      track->stts[track->stts_count - 1].delta == 0) {
    track->stts[track->stts_count - 1].delta = track->stts[track->stts_count - 2].delta;
  }
  uint64_t time = 0;
  uint32_t covered = 0;
  for (uint32_t k = 0; k < track->stts_count; ++k) {
    const Mp4SttsEntry e = track->stts[k];
    // Comparing with the samples still uncovered, rather than adding first, keeps the 32-bit sum
    // from wrapping.
    if (e.count == 0 || e.delta == 0 || e.count > samples - covered) return refuse(kReaderErrorInconsistentTables);
    // Taken before the totals advance, so the checkpoint describes the first sample of entry k and
    // not the one after it.
    if (k % 64 == 0) track->stts_checkpoints[k / 64] = Mp4Checkpoint{time, covered, 0};
    if (!add_time(time, uint64_t(e.count) * e.delta, &time)) return refuse(kReaderErrorTimestamps);
    covered += e.count;
  }
  if (covered != samples) return refuse(kReaderErrorInconsistentTables);
  if ((track->boxes_seen & kSeenCtts) != 0) {
    // A picture is shown a few pictures from where it is decoded. An offset
    // beyond the whole track plus a margin is a damaged table, and one such
    // time would hold the end of the media for days.
    const uint64_t margin = uint64_t(kMp4CompositionMarginSeconds) * track->info.timescale;
    // At this point time is the total decode length of the track. The sum saturates instead of
    // wrapping to a small limit.
    const uint64_t offset_limit = time > UINT64_MAX - margin ? UINT64_MAX : time + margin;
    covered = 0;
    for (uint32_t k = 0; k < track->ctts_count; ++k) {
      const Mp4SttsEntry e = track->ctts[k];
      if (e.count == 0 || e.count > samples - covered) return refuse(kReaderErrorInconsistentTables);
      // The same bits read differently by version: 0xFFFFFFFF is -1 when signed and 4294967295
      // when unsigned.
      const int64_t offset = track->ctts_signed != 0 ? int64_t(int32_t(e.delta)) : int64_t(e.delta);
      if (uint64_t(offset < 0 ? -offset : offset) > offset_limit) return refuse(kReaderErrorInconsistentTables);
      // Only the sample number matters for this table, so the checkpoint's time stays 0.
      if (k % 64 == 0) track->ctts_checkpoints[k / 64] = Mp4Checkpoint{0, covered, 0};
      covered += e.count;
    }
    if (covered != samples) return refuse(kReaderErrorInconsistentTables);
  }
  // Sync samples are numbered from 1 and must rise strictly. Both the binary search in
  // mp4_cursor_at_sample and the single step in the cursor advance need that order.
  for (uint32_t k = 0; k < track->sync_count; ++k) {
    const uint32_t number = track->sync[k];
    if (number < 1 || number > samples || (k > 0 && number <= track->sync[k - 1])) {
      return refuse(kReaderErrorInconsistentTables);
    }
  }
  if (samples == 0) {
    if (track->stsc_count != 0 || track->chunk_count != 0) return refuse(kReaderErrorInconsistentTables);
    return true;
  }
  // Were the first run to start after chunk 1, the chunks before it would have no sample count.
  if (track->stsc_count == 0 || track->chunk_count == 0 || track->stsc[0].first_chunk != 1) {
    return refuse(kReaderErrorInconsistentTables);
  }
  covered = 0;
  for (uint32_t i = 0; i < track->stsc_count; ++i) {
    Mp4StscEntry* e = &track->stsc[i];
    // A run ends where the next begins, and the last one ends after the final chunk. The 64-bit
    // sum keeps chunk_count + 1 from wrapping.
    const uint64_t next = i + 1 < track->stsc_count ? track->stsc[i + 1].first_chunk : uint64_t(track->chunk_count) + 1;
    if (e->per_chunk == 0 || e->first_chunk > track->chunk_count || next <= e->first_chunk) {
      return refuse(kReaderErrorInconsistentTables);
    }
    // With 5 chunks and runs starting at chunk 1 with 10 samples each and at chunk 4 with 5 each,
    // the runs hold 3 * 10 = 30 and 2 * 5 = 10 samples. Their first samples become 0 and 30.
    const uint64_t run = (next - e->first_chunk) * e->per_chunk;
    if (run > uint64_t(samples - covered)) return refuse(kReaderErrorInconsistentTables);
    e->first_sample = covered;
    covered += uint32_t(run);
  }
  if (covered != samples) return refuse(kReaderErrorInconsistentTables);
  return true;
}

// Accepts empty edits followed by exactly one media edit, which must be last and play at normal
// rate. The empty durations add up in movie time units, while the media time is in the track's own
// units; mp4_apply_edit_list brings them together.
bool mp4_parse_elst(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  if (reader->current_track < 0) return mp4_fail(reader, kReaderErrorMalformed);
  Mp4Track* track = &reader->tracks[reader->current_track];
  if ((track->boxes_seen & kSeenElst) != 0) return mp4_refuse(reader, kReaderErrorInconsistentTables);
  track->boxes_seen |= kSeenElst;
  if (reader->stack[reader->depth - 1].type != mp4_fourcc("edts") || length < 8) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  const uint8_t version = p[0];
  const uint32_t flags = mp4_be32(p) & 0xFFFFFF;
  const uint32_t n = mp4_be32(p + 4);
  // Version 0 has 32-bit duration and media time, version 1 has 64-bit ones; the rate takes 4
  // bytes in both.
  const uint64_t entry = version == 0 ? 12 : 20;
  if (version > 1 || flags != 0 || length != 8 + uint64_t(n) * entry) return mp4_fail(reader, kReaderErrorMalformed);
  if (n == 0) return mp4_refuse(reader, kReaderErrorUnsupported);
  uint64_t empty = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = p + 8 + i * entry;
    const uint64_t duration = version == 0 ? mp4_be32(e) : mp4_be64(e);
    const int64_t media_time = version == 0 ? int64_t(int32_t(mp4_be32(e + 4))) : int64_t(mp4_be64(e + 8));
    const uint32_t rate = mp4_be32(e + (version == 0 ? 8 : 16));
    // A media time of -1 marks an empty edit, a pause before the media starts. One in last place
    // is refused, because no media would follow it.
    if (media_time == -1) {
      if (__builtin_add_overflow(empty, duration, &empty) || empty > uint64_t(INT64_MAX)) {
        return mp4_refuse(reader, kReaderErrorTimestamps);
      }
      if (i + 1 == n) return mp4_refuse(reader, kReaderErrorUnsupported);
      continue;
    }
    // The rate is 16.16 fixed point, so 0x00010000 is 1.0.
    if (i + 1 != n || media_time < 0 || rate != 0x00010000) return mp4_refuse(reader, kReaderErrorUnsupported);
    track->decode_base = media_time;
    track->info.edit_media_time = media_time;
  }
  track->empty_edit = int64_t(empty);
  return true;
}

// Needs both time scales to be known and must run once per track, as it adjusts decode_base and
// duration in place. With media time 1024 at scale 48000 and an empty edit of 500 at movie scale
// 1000, the delay is 24000 ticks and decode_base becomes -22976. A sample decoded at 1024 then
// lands at 24000 ticks, half a second in.
bool mp4_apply_edit_list(Mp4Reader* reader, Mp4Track* track) {
  const int32_t index = int32_t(track - reader->tracks);
  const uint32_t media_scale = track->info.timescale;
  int64_t m = 0;
  if (!mp4_rescale_to_100ns(track->decode_base, media_scale, &m)) {
    return mp4_refuse_track(reader, index, kReaderErrorTimestamps);
  }
  // Media before the edit's start is not played, so it comes off the duration, which stops at 0.
  track->info.duration = track->info.duration > m ? track->info.duration - m : 0;
  const int64_t e = track->empty_edit;
  if (e == 0) return true;
  const uint32_t movie_scale = reader->movie_timescale;
  int64_t e100 = 0;
  // The last condition keeps the whole-second part below 2^62 ticks, so the product and its signed
  // cast below cannot overflow.
  if (movie_scale == 0 || !mp4_rescale_to_100ns(e, movie_scale, &e100) ||
      uint64_t(e) / movie_scale > 0x3FFFFFFFFFFFFFFFull / media_scale) {
    return mp4_refuse_track(reader, index, kReaderErrorTimestamps);
  }
  track->info.start_delay = e100;
  // The empty edit in media ticks, rounded to nearest. The rounding term
  // (e mod movie scale) * media scale + movie scale / 2 can pass 2^63 with
  // 32-bit scales, so it is formed in 128 bits.
  const unsigned __int128 rounding =
      (unsigned __int128)(uint64_t(e) % movie_scale) * media_scale + movie_scale / 2;
  const uint64_t whole = uint64_t(media_scale) * (uint64_t(e) / movie_scale);
  const uint64_t fraction = uint64_t(rounding / movie_scale);
  track->decode_base = track->decode_base - int64_t(whole) - int64_t(fraction);
  // A duration of 0 stays 0 rather than turning into the delay alone.
  if (track->info.duration != 0 &&
      __builtin_add_overflow(track->info.duration, e100, &track->info.duration)) {
    return mp4_refuse_track(reader, index, kReaderErrorTimestamps);
  }
  return true;
}

// Places a cursor at sample s without walking from the start. For a fragmented file, or s at or
// past the end, only the sample number is set. Without offsets the chunk fields and the byte
// offset stay 0, which spares the size summing when only times are wanted.
void mp4_cursor_at_sample(const Mp4Reader* reader, const Mp4Track* track, uint32_t s, Mp4Cursor* c,
                          bool with_offsets) {
  *c = Mp4Cursor{};
  c->sample = s;
  if (reader->fragmented != 0 || s >= track->sample_count) return;
  if (track->stts_count > 0) {
    const uint32_t cp = find_checkpoint(track->stts_checkpoints, uint32_t(checkpoints_for(track->stts_count)), s);
    uint32_t entry = cp * 64;
    uint64_t time = track->stts_checkpoints[cp].decode_time;
    uint32_t first = track->stts_checkpoints[cp].sample;
    // The checkpoint leaves at most 64 entries to scan. With entries {10, 100} and {5, 200}, s =
    // 12 skips the first, leaving time 1000 and first 10; the decode time is 1000 + 2 * 200 =
    // 1400.
    while (entry < track->stts_count && s - first >= track->stts[entry].count) {
      time += uint64_t(track->stts[entry].count) * track->stts[entry].delta;
      first += track->stts[entry].count;
      ++entry;
    }
    if (entry < track->stts_count) {
      c->decode_time = time + uint64_t(track->stts[entry].delta) * (s - first);
      c->stts_entry = entry;
      // The count of samples left includes s itself, here 5 - 2 = 3.
      c->stts_left = track->stts[entry].count - (s - first);
    }
  }
  if (track->ctts_count > 0) {
    const uint32_t cp = find_checkpoint(track->ctts_checkpoints, uint32_t(checkpoints_for(track->ctts_count)), s);
    uint32_t entry = cp * 64;
    uint32_t first = track->ctts_checkpoints[cp].sample;
    while (entry < track->ctts_count && s - first >= track->ctts[entry].count) {
      first += track->ctts[entry].count;
      ++entry;
    }
    if (entry < track->ctts_count) {
      c->ctts_entry = entry;
      c->ctts_left = track->ctts[entry].count - (s - first);
    }
  }
  // Finds the first sync entry at or after s; sync numbers count from 1, hence s + 1. If none
  // remains, the position equals sync_count.
  uint32_t lo = 0, hi = track->sync_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (track->sync[mid] >= s + 1) hi = mid; else lo = mid + 1;
  }
  c->sync_position = lo;
  if (!with_offsets || track->stsc_count == 0) return;
  lo = 0;
  hi = track->stsc_count;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (track->stsc[mid].first_sample <= s) lo = mid; else hi = mid;
  }
  const Mp4StscEntry& e = track->stsc[lo];
  const uint32_t r = s - e.first_sample;
  c->stsc_entry = lo;
  // The - 1 turns the chunk number into an array index. For a run from chunk 4 with 5 samples per
  // chunk and first sample 30, s = 37 gives r = 7, index 4 + 1 - 1 = 4, and 3 samples left in the
  // chunk, s included.
  c->chunk = e.first_chunk + r / e.per_chunk - 1;
  c->chunk_left = e.per_chunk - r % e.per_chunk;
  uint64_t offset = chunk_offset(track, c->chunk);
  const uint32_t before = r % e.per_chunk;
  if (track->sizes == nullptr) {
    offset += uint64_t(track->constant_size) * before;
  } else {
    // The table gives only the start of a chunk, so the sizes of the samples ahead of s in it are
    // added up.
    for (uint32_t i = s - before; i < s; ++i) offset += track->sizes[i];
  }
  c->offset = offset;
}

// Steps to the next sample in constant time, expecting a cursor placed with offsets. The sync
// test, size and delta belong to the sample being left, so they are used before the run counters
// move. At the last sample it returns early and leaves the run counters alone.
void mp4_cursor_advance_of(const Mp4Reader* reader, const Mp4Track* track, Mp4Cursor* c) {
  if (reader->fragmented != 0) {
    ++c->sample;
    return;
  }
  if (c->sample >= track->sample_count) return;
  if (c->sync_position < track->sync_count && track->sync[c->sync_position] == c->sample + 1) ++c->sync_position;
  c->offset += sample_size(track, c->sample);
  if (c->stts_entry < track->stts_count) c->decode_time += track->stts[c->stts_entry].delta;
  ++c->sample;
  if (c->sample >= track->sample_count) return;
  if (--c->stts_left == 0 && ++c->stts_entry < track->stts_count) c->stts_left = track->stts[c->stts_entry].count;
  if (track->ctts_count > 0 && --c->ctts_left == 0 && ++c->ctts_entry < track->ctts_count) {
    c->ctts_left = track->ctts[c->ctts_entry].count;
  }
  if (--c->chunk_left == 0) {
    // The cursor's chunk counts from 0 and has not moved yet, so the number of the next chunk,
    // counted from 1, is chunk + 2.
    if (c->stsc_entry + 1 < track->stsc_count && track->stsc[c->stsc_entry + 1].first_chunk == c->chunk + 2) {
      ++c->stsc_entry;
    }
    ++c->chunk;
    c->chunk_left = c->stsc_entry < track->stsc_count ? track->stsc[c->stsc_entry].per_chunk : 0;
    // Chunks need not lie next to each other, so the offset restarts from the table instead of
    // running on.
    c->offset = chunk_offset(track, c->chunk);
  }
}

void mp4_cursor_advance(const Mp4Reader* reader, Mp4Track* track) {
  mp4_cursor_advance_of(reader, track, &track->cursor);
}

// Describes the sample under the cursor without moving it. Fragmented tracks take a ready record
// by index, or an empty one past the end; otherwise it is put together from the current entry of
// each table.
void mp4_cursor_sample_of(const Mp4Reader* reader, const Mp4Track* track, const Mp4Cursor* c, Mp4SampleInfo* out) {
  if (reader->fragmented != 0) {
    if (c->sample < track->sample_count && track->fragment_samples != nullptr) {
      *out = track->fragment_samples[c->sample];
    } else {
      *out = Mp4SampleInfo{};
    }
    return;
  }
  out->offset = c->offset;
  out->decode_time = c->decode_time;
  out->composition_offset = 0;
  if (track->ctts_count > 0 && c->ctts_entry < track->ctts_count) {
    const uint32_t raw = track->ctts[c->ctts_entry].delta;
    out->composition_offset = track->ctts_signed != 0 ? int64_t(int32_t(raw)) : int64_t(raw);
  }
  out->size = sample_size(track, c->sample);
  out->duration = c->stts_entry < track->stts_count ? track->stts[c->stts_entry].delta : 0;
  out->sync = track->has_sync_table == 0 ||
              (c->sync_position < track->sync_count && track->sync[c->sync_position] == c->sample + 1);
}

void mp4_cursor_sample(const Mp4Reader* reader, Mp4SampleInfo* out, const Mp4Track* track) {
  mp4_cursor_sample_of(reader, track, &track->cursor, out);
}

// Shifts the times by decode_base and converts them from media ticks to 100 ns units. Samples
// ahead of the edit's start come out negative. The end is decode time plus duration and leaves out
// the composition offset. An overflow at any step gives false, and outputs may then be partly
// written.
bool mp4_sample_times(const Mp4Track* track, const Mp4SampleInfo* info, int64_t* dts, int64_t* pts, int64_t* end) {
  const uint32_t scale = track->info.timescale;
  if (scale == 0 || info->decode_time > uint64_t(INT64_MAX)) return false;
  const int64_t decode = int64_t(info->decode_time);
  int64_t presented = 0, finish = 0, d = 0, p = 0, e = 0;
  if (__builtin_add_overflow(decode, info->composition_offset, &presented)) return false;
  if (__builtin_add_overflow(decode, int64_t(info->duration), &finish)) return false;
  if (__builtin_sub_overflow(decode, track->decode_base, &d) ||
      __builtin_sub_overflow(presented, track->decode_base, &p) ||
      __builtin_sub_overflow(finish, track->decode_base, &e)) {
    return false;
  }
  if (!mp4_rescale_to_100ns(d, scale, dts) || !mp4_rescale_to_100ns(p, scale, pts) ||
      !mp4_rescale_to_100ns(e, scale, end)) {
    return false;
  }
  return true;
}

// Uses a cursor of its own, so the track's playing position is untouched. A failed conversion
// returns 0, which callers cannot tell from a true time of 0.
int64_t mp4_sample_pts(const Mp4Reader* reader, const Mp4Track* track, uint32_t sample) {
  Mp4Cursor cursor;
  mp4_cursor_at_sample(reader, track, sample, &cursor, false);
  Mp4SampleInfo info;
  mp4_cursor_sample_of(reader, track, &cursor, &info);
  int64_t dts = 0, pts = 0, end = 0;
  return mp4_sample_times(track, &info, &dts, &pts, &end) ? pts : 0;
}

// The whole sample must lie inside a single media data range. The search starts at the range that
// matched last and wraps round, so a run of samples in one range is found on the first try.
bool mp4_find_media_data(Mp4Reader* reader, Mp4Track* track, uint64_t offset, uint32_t size) {
  const uint32_t count = reader->media_data_count;
  if (count == 0) return false;
  const uint32_t start = track->media_data_hint < count ? track->media_data_hint : 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = (start + k) % count;
    const Mp4MediaData& m = reader->media_data[i];
    // Written with subtractions so that offset + size is never formed and cannot wrap. In a range
    // at 1000 of length 500, offset 1400 with size 100 just fits and size 101 does not.
    if (m.offset <= offset && offset - m.offset <= m.length && size <= m.length - (offset - m.offset)) {
      track->media_data_hint = i;
      return true;
    }
  }
  return false;
}

// Tracks that are refused, empty or fragmented keep a zeroed cursor; the others need their table
// positions filled in before the walk can advance.
bool mp4_begin_prepare(Mp4Reader* reader) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    track->cursor = Mp4Cursor{};
    if (reader->fragmented == 0 && track->sample_count > 0 && track->refusal == 0) {
      mp4_cursor_at_sample(reader, track, 0, &track->cursor, true);
    }
  }
  reader->prepare_position = 0;
  mp4_drop_lease(reader);
  reader->state = kMp4Prepare;
  return true;
}

// Checks that each sample lies in media data, fits one request and has times that can be
// expressed. The position and the track cursors hold the progress, so a call that uses up its
// budget resumes at the next unchecked sample.
ReaderStepResult mp4_prepare_samples(Mp4Reader* reader) {
  uint32_t budget = kMp4PrepareBudget;
  const uint32_t max_request = reader->source->max_request();
  while (reader->prepare_position < reader->track_count) {
    const int32_t index = int32_t(reader->prepare_position);
    Mp4Track* track = &reader->tracks[index];
    while (track->refusal == 0 && track->cursor.sample < track->sample_count) {
      if (budget == 0) return kStepProgress;
      --budget;
      Mp4SampleInfo info;
      mp4_cursor_sample(reader, &info, track);
      uint8_t code = 0;
      int64_t dts = 0, pts = 0, end = 0;
      if (!mp4_find_media_data(reader, track, info.offset, info.size)) {
        code = kReaderErrorOutsideFile;
      } else if (info.size > max_request) {
        code = kReaderErrorLimits;
      } else if (!mp4_sample_times(track, &info, &dts, &pts, &end)) {
        code = kReaderErrorTimestamps;
      }
      if (code != 0) {
        // A bad sample in a fragmented file fails the whole reader; otherwise only its track is
        // refused and the walk moves on to the next.
        if (reader->fragmented != 0) {
          mp4_fail(reader, code);
          return kStepFailed;
        }
        mp4_refuse_track(reader, index, code);
        break;
      }
      mp4_cursor_advance(reader, track);
    }
    ++reader->prepare_position;
  }
  if (!mp4_require_usable_track(reader)) return kStepFailed;
  // The walk has left the cursors at the end or at a bad sample, so usable tracks go back to their
  // first sample before emission starts.
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    track->cursor = Mp4Cursor{};
    if (reader->fragmented == 0 && track->sample_count > 0 && track->refusal == 0) {
      mp4_cursor_at_sample(reader, track, 0, &track->cursor, true);
    }
  }
  if (reader->fragmented != 0) mp4_fragment_position(reader);
  reader->chosen_track = -1;
  reader->state = kMp4Emit;
  return kStepProgress;
}

}  // namespace media::input
