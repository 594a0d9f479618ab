/*
 * Hands out the samples of all enabled tracks in decode order and moves the track cursors for
 * seeks, switches and queries. An emit step picks the track with the earliest next sample, asks
 * for its bytes and offers the sink a record; once accepted, the block ticket belongs to the
 * receiver until mp4_release_lease returns it. The pick stays in chosen_track while bytes are
 * awaited, so whatever moves that cursor or turns that track off must also drop the lease and
 * clear the pick. Queries work on scratch cursors and leave the reading position alone.
 */
#include "engine/input/mp4_emit.h"

#include <algorithm>

#include "engine/input/mp4_fragments.h"
#include "engine/input/mp4_sample_tables.h"

namespace media::input {

namespace {

// Sample tables of the whole movie: what the queries, the exact seek and the
// track switch work on. A fragmented file has only its current fragment's.
bool tables_ready(const Mp4Reader* reader) {
  return reader->movie_ready != 0 && reader->fragmented == 0 &&
         (reader->state == kMp4Emit || reader->state == kMp4End);
}

bool usable(const Mp4Reader* reader, uint32_t track) {
  return track < reader->track_count && reader->tracks[track].refusal == 0;
}

int64_t decode_100ns(const Mp4Track* track, const Mp4SampleInfo* info) {
  int64_t dts = 0, pts = 0, end = 0;
  if (!mp4_sample_times(track, info, &dts, &pts, &end)) {
    // Only the decode time matters for the choice; keep it when it converts.
    int64_t d = 0;
    if (info->decode_time <= uint64_t(INT64_MAX) &&
        !__builtin_sub_overflow(int64_t(info->decode_time), track->decode_base, &d) &&
        mp4_rescale_to_100ns(d, track->info.timescale, &dts)) {
      return dts;
    }
    // The sample still competes with time 0; mp4_emit_sample converts again and reports the
    // timestamp error there.
    return 0;
  }
  return dts;
}

// Sync sample at or before `time` (0-based).
uint32_t track_find_sync_sample(const Mp4Reader* reader, const Mp4Track* track, int64_t time) {
  // Table entries are sample numbers from 1, hence the - 1 throughout. With entries 1, 31 and 61
  // presented at 0, 1 and 2 s, a time of 1.5 s ends with lo = 2 and gives 31 - 1 = 30. A time
  // before the first entry gives that first entry, not a failure.
  if (track->has_sync_table != 0 && track->sync_count > 0) {
    uint32_t lo = 0, hi = track->sync_count;  // first entry whose pts > time
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (mp4_sample_pts(reader, track, track->sync[mid] - 1) <= time) lo = mid + 1; else hi = mid;
    }
    return lo == 0 ? track->sync[0] - 1 : track->sync[lo - 1] - 1;
  }
  // Without usable entries every sample counts as a sync sample, so the last one presented at or
  // before the time is taken. An empty track gives 0, so callers must check sample_count
  // themselves.
  uint32_t lo = 0, hi = track->sample_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (mp4_sample_pts(reader, track, mid) <= time) lo = mid + 1; else hi = mid;
  }
  return lo == 0 ? 0 : lo - 1;
}

void seek_one_track(Mp4Reader* reader, Mp4Track* track, int64_t time, uint32_t pre_roll) {
  uint32_t s = track_find_sync_sample(reader, track, time);
  // These decoders need some earlier packets before their output is right, so reading starts
  // pre_roll samples early, stopping at the first sample: 100 with a pre-roll of 2 gives 98, and 1
  // gives 0.
  if (track->info.codec == kCodecAac || track->info.codec == kCodecOpus) s -= pre_roll < s ? pre_roll : s;
  mp4_cursor_at_sample(reader, track, s, &track->cursor, true);
}

// The held or pending bytes belong to the old position, so they go together with the pick. Setting
// the state also revives a reader that had reached its end.
void finish_seek(Mp4Reader* reader, uint32_t epoch) {
  mp4_drop_lease(reader);
  reader->chosen_track = -1;
  reader->options.first_epoch = epoch;
  reader->state = kMp4Emit;
}

// `kept` is the track whose cursor stays where it is, -1 for none. The fragment branch does not
// look at it, because the callers that keep a track require tables_ready, which excludes
// fragmented files.
void seek_all(Mp4Reader* reader, int64_t time, uint32_t epoch, uint32_t pre_roll, int32_t kept) {
  if (reader->fragmented != 0) {
    mp4_fragment_seek(reader, time, pre_roll);
    reader->options.first_epoch = epoch;
    return;
  }
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    Mp4Track* track = &reader->tracks[i];
    // Tracks that are switched off are moved too, so one enabled later starts from the last seek
    // and not from an older place.
    if (int32_t(i) == kept || track->sample_count == 0 || track->refusal != 0) continue;
    seek_one_track(reader, track, time, pre_roll);
  }
  finish_seek(reader, epoch);
}

// PCM is written one frame a sample; the frames that follow in the same
// chunk, with the same duration each and at most 1024 in all (the packets
// other demultiplexers make of a chunk), go out as one record. Widens
// `info` to the run and answers its sample count.
constexpr uint32_t kPcmRunSamples = 1024;

uint32_t pcm_run(const Mp4Reader* reader, const Mp4Track* track, Mp4SampleInfo* info) {
  const Mp4Cursor& c = track->cursor;
  if (track->info.codec != kCodecPcm || reader->fragmented != 0 || track->ctts_count != 0 ||
      c.stts_entry >= track->stts_count) {
    return 1;
  }
  // chunk_left keeps the run contiguous in the file and stts_left keeps the durations equal. With
  // 4000 frames left in the chunk and 90000 in the entry, n is 1024, which at 4 bytes a frame
  // makes a record of 4096 bytes.
  uint32_t n = std::min({c.chunk_left, c.stts_left, kPcmRunSamples, track->sample_count - c.sample});
  if (n <= 1) return 1;
  uint64_t bytes = 0;
  for (uint32_t k = 0; k < n; ++k) {
    bytes += track->sizes == nullptr ? track->constant_size : track->sizes[c.sample + k];
  }
  const uint64_t duration = uint64_t{info->duration} * n;
  // Record size and duration must fit 32 bits; otherwise `info` is left untouched and one sample
  // goes out alone.
  if (bytes > UINT32_MAX || duration > UINT32_MAX) return 1;
  info->size = uint32_t(bytes);
  info->duration = uint32_t(duration);
  return n;
}

}  // namespace

bool mp4_is_seekable(const Mp4Reader* reader) {
  if (reader->movie_ready == 0 || reader->state == kMp4Failed) return false;
  // A plain file has to wait until its tables are prepared; a fragmented one can seek as soon as
  // the movie is ready.
  return reader->fragmented != 0 || reader->state == kMp4Emit || reader->state == kMp4End;
}

ReaderStepResult mp4_emit_sample(Mp4Reader* reader, void* sink_context, SampleSink sink) {
  // Skipped while an earlier pick still waits for its bytes or for the sink, so a repeated call
  // asks for the same sample.
  if (reader->chosen_track < 0) {
    int32_t best = -1;
    int64_t best_time = 0;
    for (uint32_t i = 0; i < reader->track_count; ++i) {
      const Mp4Track* track = &reader->tracks[i];
      if (track->output_enabled == 0 || track->cursor.sample >= track->sample_count) continue;
      Mp4SampleInfo info;
      mp4_cursor_sample(reader, &info, track);
      const int64_t t = decode_100ns(track, &info);
      // Strictly less, so at equal times the track with the lower index goes first. With 0.40 s
      // next on track 0 and 0.38 s on track 1, track 1 is picked.
      if (best < 0 || t < best_time) {
        best = int32_t(i);
        best_time = t;
      }
    }
    // In a fragmented file just the current fragment is used up: clearing fragment_waiting lets
    // the box walk go on to the next one. A plain file is finished.
    if (best < 0) {
      mp4_drop_lease(reader);
      if (reader->fragmented != 0) {
        reader->fragment_waiting = 0;
        reader->state = kMp4Boxes;
        return kStepProgress;
      }
      reader->state = kMp4End;
      return kStepEnd;
    }
    reader->chosen_track = best;
  }
  Mp4Track* track = &reader->tracks[reader->chosen_track];
  Mp4SampleInfo info;
  mp4_cursor_sample(reader, &info, track);
  // Before the read, so that one range covers the whole run. The cursor has not moved on a retry,
  // so the run comes out the same.
  const uint32_t samples = pcm_run(reader, track, &info);
  const uint8_t* bytes = mp4_read_range(reader, info.offset, info.size);
  if (bytes == nullptr) {
    return reader->state == kMp4Failed ? kStepFailed : ReaderStepResult(reader->wait_result);
  }
  int64_t dts = 0, pts = 0, end = 0;
  if (!mp4_sample_times(track, &info, &dts, &pts, &end)) {
    mp4_fail(reader, kReaderErrorTimestamps);
    return kStepFailed;
  }
  SampleRecord record{};
  record.dts = dts;
  record.pts = pts;
  // The difference of two converted times, not a converted duration, so rounding does not add up
  // over many samples.
  record.duration = end - dts;
  record.view_offset = info.offset - reader->held_view.offset;
  record.size = info.size;
  record.lease_index = reader->held.index;
  record.lease_generation = reader->held.generation;
  record.track_id = track->info.track_id;
  record.sample_description_index = track->info.sample_description_index;
  record.epoch = reader->options.first_epoch;
  record.keyframe = info.sync != 0 ? 1 : 0;
  // A refused record changes nothing: pick, cursor and lease stay, and the next call offers the
  // same sample again.
  if (sink == nullptr || !sink(sink_context, &record)) return kStepLater;
  // The ticket now belongs to the record.
  reader->lease_held = 0;
  reader->request_pending = 0;
  reader->held = platform::block_ticket_none();
  reader->held_view = platform::block_view_none();
  // Only now that the record is taken, and once for each sample of a PCM run.
  for (uint32_t k = 0; k < samples; ++k) mp4_cursor_advance(reader, track);
  reader->chosen_track = -1;
  return kStepSample;
}

bool mp4_release_lease(Mp4Reader* reader, const SampleRecord* record) {
  if (reader->source == nullptr || record == nullptr) return false;
  // Records from before a seek may still come back, so older epochs down to the reader's first one
  // are accepted. With first epoch 1 and current epoch 3, a record of epoch 2 is released and one
  // of epoch 4 is refused.
  if (record->epoch < reader->first_epoch || record->epoch > reader->options.first_epoch) return false;
  return reader->source->release(platform::BlockTicket{record->lease_index, record->lease_generation});
}

bool mp4_seek(Mp4Reader* reader, int64_t time, uint32_t pre_roll) {
  if (!mp4_is_seekable(reader)) return false;
  seek_all(reader, time, reader->options.first_epoch, pre_roll, -1);
  return true;
}

bool mp4_seek_epoch(Mp4Reader* reader, int64_t time, uint32_t new_epoch, uint32_t pre_roll) {
  // The epoch must grow, or records from before and after the seek could not be told apart.
  if (!mp4_is_seekable(reader) || new_epoch <= reader->options.first_epoch) return false;
  seek_all(reader, time, new_epoch, pre_roll, -1);
  return true;
}

bool mp4_seek_other_tracks(Mp4Reader* reader, uint32_t kept, int64_t time, uint32_t new_epoch, uint32_t pre_roll) {
  if (!tables_ready(reader) || new_epoch <= reader->options.first_epoch || !usable(reader, kept) ||
      reader->tracks[kept].output_enabled == 0) {
    return false;
  }
  seek_all(reader, time, new_epoch, pre_roll, int32_t(kept));
  return true;
}

// Lets the video go on from its cursor instead of returning to the sync sample, while the other
// tracks seek. This holds only if the samples from that sync sample up to the cursor are all over
// by the target. With sync sample 30, cursor 50 and a target at the start of frame 60 it succeeds
// with *count = 20; a target in frame 45 answers false, and nothing has been moved.
bool mp4_seek_exact(Mp4Reader* reader, uint32_t video, int64_t time, uint32_t new_epoch, uint32_t pre_roll,
                    uint32_t* count) {
  *count = 0;
  if (!tables_ready(reader) || new_epoch <= reader->options.first_epoch || !usable(reader, video)) return false;
  Mp4Track* track = &reader->tracks[video];
  if (track->output_enabled == 0 || track->info.kind != kTrackVideo || track->has_sync_table == 0 ||
      track->sync_count == 0) {
    return false;
  }
  const uint32_t cur = track->cursor.sample;
  const uint32_t s = track_find_sync_sample(reader, track, time);
  // A sync sample at or after the cursor has not been read yet, so there is no decoded run to
  // continue from.
  if (cur >= track->sample_count || s >= cur) return false;
  const int64_t target = time > 0 ? time : 0;
  Mp4Cursor scratch;
  mp4_cursor_at_sample(reader, track, s, &scratch, true);
  while (scratch.sample < cur) {
    Mp4SampleInfo info;
    mp4_cursor_sample_of(reader, track, &scratch, &info);
    int64_t dts = 0, pts = 0, end = 0, d = 0;
    // A sample whose times do not convert counts as empty at 0 and so does not block the answer.
    if (mp4_sample_times(track, &info, &dts, &pts, &end)) d = end - dts;
    else pts = 0;
    int64_t finish = 0;
    if (__builtin_add_overflow(pts, d, &finish) || finish > target) return false;
    mp4_cursor_advance_of(reader, track, &scratch);
  }
  seek_all(reader, time, new_epoch, pre_roll, int32_t(video));
  *count = cur - s;
  return true;
}

uint32_t mp4_samples_until_time(Mp4Reader* reader, uint32_t index, uint32_t from, int64_t time, uint32_t limit) {
  // Keeps limit + 1 from wrapping to 0, which would read as "found at the first sample".
  if (limit == 0xFFFFFFFFu) limit = 0xFFFFFFFEu;
  const uint32_t not_found = limit + 1;
  if (!tables_ready(reader) || !usable(reader, index)) return not_found;
  const Mp4Track* track = &reader->tracks[index];
  if (from >= track->sample_count) return not_found;
  Mp4Cursor cursor;
  mp4_cursor_at_sample(reader, track, from, &cursor, true);
  // Answers how many samples after `from` the one showing at `time` lies, testing at most limit +
  // 1 of them. From sample 30 with a limit of 10, a time inside sample 33 gives 3, and no match
  // gives 11. A later presentation time does not stop the walk, since decode order may differ from
  // presentation order.
  for (uint64_t k = 0; k <= limit && cursor.sample < track->sample_count; ++k) {
    Mp4SampleInfo info;
    mp4_cursor_sample_of(reader, track, &cursor, &info);
    int64_t dts = 0, pts = 0, end = 0;
    if (mp4_sample_times(track, &info, &dts, &pts, &end)) {
      const int64_t duration = end - dts;
      if (time >= pts && time - pts < duration) return uint32_t(k);
    }
    mp4_cursor_advance_of(reader, track, &cursor);
  }
  return not_found;
}

bool mp4_enable_track(Mp4Reader* reader, uint32_t index, uint8_t on) {
  if (index >= reader->track_count || reader->movie_ready == 0) return false;
  Mp4Track* track = &reader->tracks[index];
  if (track->refusal != 0) return false;
  const uint8_t value = on != 0 ? 1 : 0;
  // An unchanged setting returns early, so a read in progress is not dropped for nothing.
  if (track->output_enabled == value) return true;
  track->output_enabled = value;
  if (value != 0) {
    if (reader->state == kMp4End && track->cursor.sample < track->sample_count) reader->state = kMp4Emit;
  } else if (reader->chosen_track == int32_t(index)) {
    // The pending bytes are for the track just switched off. Its cursor stays, so enabling it
    // again continues there unless a seek moves it.
    mp4_drop_lease(reader);
    reader->chosen_track = -1;
  }
  return true;
}

bool mp4_switch_track(Mp4Reader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t pre_roll) {
  if (!tables_ready(reader) || from >= reader->track_count || to >= reader->track_count || from == to) {
    return false;
  }
  Mp4Track* target = &reader->tracks[to];
  if (target->refusal != 0 || reader->tracks[from].output_enabled == 0) return false;
  reader->tracks[from].output_enabled = 0;
  if (target->sample_count > 0) seek_one_track(reader, target, time, pre_roll);
  target->output_enabled = 1;
  // Dropped whichever track it was for, since the new track may now hold the earliest sample.
  mp4_drop_lease(reader);
  reader->chosen_track = -1;
  if (reader->state == kMp4End && target->cursor.sample < target->sample_count) reader->state = kMp4Emit;
  return true;
}

int32_t mp4_find_sync_sample(Mp4Reader* reader, uint32_t index, int64_t time) {
  if (!tables_ready(reader) || !usable(reader, index) || reader->tracks[index].sample_count == 0) return -1;
  return int32_t(track_find_sync_sample(reader, &reader->tracks[index], time));
}

int32_t mp4_sync_sample_count(Mp4Reader* reader, uint32_t index) {
  if (!tables_ready(reader) || !usable(reader, index)) return -1;
  const Mp4Track* track = &reader->tracks[index];
  return int32_t(track->has_sync_table != 0 ? track->sync_count : track->sample_count);
}

int32_t mp4_sync_sample_index(Mp4Reader* reader, uint32_t index, uint32_t ordinal) {
  const int32_t count = mp4_sync_sample_count(reader, index);
  // The negative answer is tested first, because as an unsigned number -1 would let any ordinal
  // pass.
  if (count < 0 || ordinal >= uint32_t(count)) return -1;
  const Mp4Track* track = &reader->tracks[index];
  // With entries 1 and 31, ordinal 1 gives sample 30; without a table the ordinal is the sample
  // index itself.
  return int32_t(track->has_sync_table != 0 ? track->sync[ordinal] - 1 : ordinal);
}

bool mp4_sample_info(Mp4Reader* reader, uint32_t index, uint32_t sample, SampleLocation* out) {
  if (!tables_ready(reader) || !usable(reader, index)) return false;
  const Mp4Track* track = &reader->tracks[index];
  if (sample >= track->sample_count) return false;
  Mp4Cursor cursor;
  mp4_cursor_at_sample(reader, track, sample, &cursor, true);
  Mp4SampleInfo info;
  mp4_cursor_sample_of(reader, track, &cursor, &info);
  int64_t dts = 0, pts = 0, end = 0;
  if (!mp4_sample_times(track, &info, &dts, &pts, &end)) return false;
  // The duration runs from the presentation time, so its end is converted
  // on the presentation axis (the roundings of dts and pts differ).
  int64_t finish = 0, presented_end = 0;
  // With timescale 1000, decode time 80, composition offset 40, duration 40 and base 0, finish is
  // 160 units, or 1600000 in 100 ns steps. Overflow in any of the steps answers false and leaves
  // `out` unwritten.
  if (__builtin_add_overflow(int64_t(info.decode_time), info.composition_offset, &finish) ||
      __builtin_add_overflow(finish, int64_t(info.duration), &finish) ||
      __builtin_sub_overflow(finish, track->decode_base, &finish) ||
      !mp4_rescale_to_100ns(finish, track->info.timescale, &presented_end)) {
    return false;
  }
  *out = SampleLocation{info.offset, info.size, pts, presented_end - pts, info.sync};
  return true;
}

}  // namespace media::input
