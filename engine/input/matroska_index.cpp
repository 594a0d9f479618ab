/*
 * Walks a segment's clusters element by element, turns each non-empty frame of a usable track into
 * an index entry, and hands frames out as samples in file order. Walking state lives in the reader
 * and uses lease slot 0, while emission uses slot 1, so either can stop for bytes and resume on a
 * later call. Entries form one chain per track, which lets emission start while the index still
 * grows. At the end of the walk the chains become per-track block and keyframe lists. Seeks and
 * ordinal queries need those lists, so they are refused until the index is complete.
 */
#include "engine/input/matroska_index.h"

#include <cstring>

namespace media::input {

namespace {

// How far outside the segment a block may be timed (100 ns).
constexpr int64_t kBlockTimeMargin = 100000000;


// Bounds the work of one call. The walk position stays in the reader, so the next call goes on
// from the same element.
constexpr uint32_t kElementsPerCall = 4096;
// A lace table that runs past this many bytes makes index_block skip the block.
constexpr uint32_t kBlockHeaderLease = 8192;
constexpr uint32_t kIdTimestamp = 0xE7;
constexpr uint32_t kIdSimpleBlock = 0xA3;
constexpr uint32_t kIdBlockGroup = 0xA0;
constexpr uint32_t kIdBlock = 0xA1;
constexpr uint32_t kIdReferenceBlock = 0xFB;
constexpr uint32_t kIdBlockDuration = 0x9B;
// An entry packs the position into the low 48 bits of a word whose upper bits hold the track and
// two flags, so a larger position would spill into them.
constexpr uint64_t kPositionLimit = 1ull << 48;
constexpr int64_t kUnknownVideoDuration = 400000;  // 40 ms
constexpr int64_t kTextDuration = 50000000;        // 5 s
constexpr int64_t kClockSlack = 20001;             // 2 ms: beyond it the container time wins

// A cluster of unknown size has no stated end. Meeting one of these ids inside it is what ends it.
bool is_top_level(uint32_t id) {
  return id == kMkvIdCluster || id == kMkvIdCues || id == kMkvIdTags || id == kMkvIdAttachments ||
         id == kMkvIdChapters || id == kMkvIdSeekHead || id == kMkvIdInfo || id == kMkvIdTracks;
}

// Call right after matroska_lease_bytes gave null: it tells a failed reader from one that has to
// wait, with the kind of wait taken from lease_wait.
ReaderStepResult index_lease_result(const MatroskaReader* reader) {
  return reader->state == kMkvStateFailed ? kStepFailed : ReaderStepResult(reader->lease_wait);
}

// A track found empty by matroska_finish_index loses `usable` and so drops out of emission, even
// with its output still enabled.
bool output_track(const MatroskaTrack& t) { return t.usable != 0 && t.output_enabled != 0; }

// Samples in one Opus packet from its TOC byte (RFC 6716, 3.1).
uint32_t opus_packet_samples(const uint8_t* bytes, uint64_t available) {
  // With no byte to look at, as when the frame starts beyond the leased part of its block, 20 ms
  // at 48 kHz is assumed.
  if (bytes == nullptr || available == 0) return 960;
  // The top five bits choose the frame length, in 48 kHz samples. A first byte of 0xFC gives
  // config 31, so kCelt[3] = 960, and code 0 leaves it at one frame.
  const uint32_t config = bytes[0] >> 3;
  uint32_t samples;
  if (config < 12) {
    static const uint32_t kSilk[4] = {480, 960, 1920, 2880};
    samples = kSilk[config & 3];
  } else if (config < 16) {
    samples = (config & 1) != 0 ? 960 : 480;
  } else {
    static const uint32_t kCelt[4] = {120, 240, 480, 960};
    samples = kCelt[config & 3];
  }
  // The low two bits tell how many frames the packet holds: one for 0, two for 1 and 2, and for 3
  // a count in the low six bits of the second byte. Bytes 0x0B 0x03 give config 1 (960 samples)
  // times 3 = 2880.
  const uint32_t code = bytes[0] & 3;
  if (code == 1 || code == 2) {
    samples *= 2;
  } else if (code == 3) {
    uint32_t frames = available >= 2 ? (bytes[1] & 63) : 1;
    // A count of 0 is taken as 1 so that the sample clock still moves on.
    if (frames == 0) frames = 1;
    samples *= frames;
  }
  return samples;
}

// Whole seconds and the remainder are converted apart, which keeps the products small on long
// streams. 48,960 samples at 48,000 Hz give 10,000,000 + 200,000. The rate is a divisor and must
// not be 0.
int64_t samples_to_100ns(uint64_t samples, uint32_t rate) {
  return int64_t((samples / rate) * 10000000ull + ((samples % rate) * 10000000ull) / rate);
}

// Appends one frame to the index and to the end of its track's chain. Entries are numbered in file
// order, so entry numbers rise along each chain; emission order and the binary search in
// matroska_seek_exact rest on that. A frame larger than the source's largest request fails the
// reader, because emission leases a frame in one piece.
bool index_append(MatroskaReader* reader, uint32_t track_index, uint64_t position, uint32_t size, int64_t pts,
                  int64_t duration, bool duration_known, bool keyframe, bool time_stated, const uint8_t* first,
                  uint64_t available) {
  if (reader->entry_count >= reader->index_capacity || size > reader->source->max_request() ||
      position >= kPositionLimit) {
    return matroska_fail(reader, kReaderErrorLimits, position);
  }
  MatroskaTrack* track = &reader->tracks[track_index];
  const TrackInfo& info = track->info;
  if (info.kind == kTrackAudio && (info.codec == kCodecAac || info.codec == kCodecOpus)) {
    // Container times of sound are rounded to the timecode scale; the sample
    // clock keeps frames back to back unless the file really jumps.
    const uint32_t samples = info.codec == kCodecAac ? track->frame_samples : opus_packet_samples(first, available);
    // The codec delay is taken off first, so the clock and the container time are compared on the
    // same time line.
    int64_t t = 0;
    if (__builtin_sub_overflow(pts, int64_t(track->codec_delay), &t)) {
      return matroska_fail(reader, kReaderErrorTimestamps, position);
    }
    // Where the clock would put this frame. For AAC with 1024 samples at 48,000 Hz the second
    // frame is due at 213,333. A container time rounded to 21 ms (210,000) is 3,333 off, within
    // the slack, so 213,333 is kept.
    int64_t expected = 0;
    const bool expected_ok = !__builtin_add_overflow(track->clock_base,
                                                     samples_to_100ns(track->clock_samples, info.sample_rate), &expected);
    int64_t gap = 0;
    // A later frame of a lace without a default duration has no time of its
    // own (it would repeat the block's): only the clock can place it.
    const bool jumped = time_stated && (__builtin_sub_overflow(t, expected, &gap) || gap >= kClockSlack ||
                                        gap <= -kClockSlack);
    // Restart the clock at the container time: on the first frame, after a real jump, or when the
    // expected time overflowed. With the sample count back at 0, the time worked out below is
    // exactly `t`.
    if (track->clock_started == 0 || !expected_ok || jumped) {
      track->clock_base = t;
      track->clock_samples = 0;
      track->clock_started = 1;
    }
    if (__builtin_add_overflow(track->clock_base, samples_to_100ns(track->clock_samples, info.sample_rate), &pts)) {
      return matroska_fail(reader, kReaderErrorTimestamps, position);
    }
    // The sample count replaces a duration passed in, so these entries have a known duration and
    // emission need not look ahead for one.
    duration = samples_to_100ns(samples, info.sample_rate);
    duration_known = true;
    track->clock_samples += samples;
  }
  MatroskaIndexEntry* e = &reader->index[reader->entry_count];
  // Bits 0 to 47 hold the position, 48 to 55 the track, 56 the keyframe flag and 57 the duration
  // flag. A keyframe of track 2 at 0x1000 with no known duration packs to 0x0102000000001000.
  e->packed = position | (uint64_t(track_index) << 48) | (keyframe ? (1ull << 56) : 0) |
              (duration_known ? (1ull << 57) : 0);
  e->pts = pts;
  e->size = size;
  // Clamped to 32 bits, about 429 seconds. An unknown duration is stored as 0, and bit 57 tells it
  // from a stated 0.
  e->duration = !duration_known ? 0 : duration > 0xFFFFFFFFll ? 0xFFFFFFFFu : duration < 0 ? 0 : uint32_t(duration);
  e->next = kMkvNone;
  e->reserved = 0;
  // Linking the previous entry forward is what lets a cursor that ran out find its next frame
  // later, through refill_entry.
  if (track->last_entry != kMkvNone) reader->index[track->last_entry].next = reader->entry_count;
  else track->first_entry = reader->entry_count;
  track->last_entry = reader->entry_count;
  ++track->entry_count;
  if (size > track->info.max_sample_size) track->info.max_sample_size = size;
  ++reader->entry_count;
  return true;
}

// One SimpleBlock or Block from the first min(size, 8192) bytes of its body.
// Malformed headers, unknown tracks and bad lacing skip the block; false only
// when the reader failed.
bool index_block(MatroskaReader* reader, const uint8_t* b, uint64_t avail, uint64_t body, uint64_t body_size,
                 bool simple, bool group_keyframe, int64_t group_duration) {
  uint64_t number = 0;
  uint32_t number_length = 0;
  if (!ebml_parse_vint(b, avail, &number, &number_length) || number_length > 8) return true;
  uint64_t at = number_length;
  // Two bytes of relative time and one of flags follow the track number. They must lie both in the
  // leased bytes and in the body.
  if (avail < at + 3 || body_size < at + 3) return true;
  // Signed and big-endian: bytes FF F6 mean 10 ticks before the cluster's time.
  const int16_t relative = int16_t((b[at] << 8) | b[at + 1]);
  const uint8_t flags = b[at + 2];
  at += 3;
  int32_t track_index = -1;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    if (reader->tracks[i].matroska_number == number) {
      track_index = int32_t(i);
      break;
    }
  }
  if (track_index < 0 || reader->tracks[track_index].usable == 0) return true;
  MatroskaTrack* track = &reader->tracks[track_index];
  // A SimpleBlock carries its own keyframe bit. A Block has none, so the caller derives it from
  // the absence of a ReferenceBlock in the group.
  const bool keyframe = simple ? (flags & 0x80) != 0 : group_keyframe;

  // A scale of 0 becomes 1, since it is a divisor in the overflow checks below.
  const uint64_t scale = reader->header.timecode_scale != 0 ? reader->header.timecode_scale : 1;
  int64_t ticks = 0;
  if (__builtin_add_overflow(reader->cluster_timecode, int64_t(relative), &ticks)) {
    return matroska_fail(reader, kReaderErrorTimestamps, body);
  }
  // Negated as unsigned, because the most negative int64 has no positive counterpart. The check
  // that follows proves that ticks times scale fits.
  const uint64_t magnitude = ticks < 0 ? uint64_t(0) - uint64_t(ticks) : uint64_t(ticks);
  if (magnitude > uint64_t(INT64_MAX) / scale) return matroska_fail(reader, kReaderErrorTimestamps, body);
  // Nanoseconds to 100 ns units: cluster 5000 plus 40 ticks at scale 1,000,000 gives 50,400,000,
  // or 5.04 s.
  int64_t block_time = ticks * int64_t(scale) / 100;
  // A block is timed from its cluster by 16 bits, so a damaged byte there
  // moves it by up to half a minute (more on a coarse timestamp scale). One
  // picture far past the stated duration would hold the end of the media,
  // one far before 0 would come before every other: it is timed at its
  // cluster instead, and counted.
  const int64_t stated = int64_t(reader->header.duration);
  // With a stated duration of 60 s, a block at 71 s is 110,000,000 past it, over the margin, and
  // moves to its cluster's time. A relative time of 0 already is the cluster's time. The last
  // condition makes sure the cluster's own product fits.
  if (relative != 0 && (block_time < -kBlockTimeMargin || (stated > 0 && block_time - stated > kBlockTimeMargin)) &&
      uint64_t(reader->cluster_timecode) <= uint64_t(INT64_MAX) / scale) {
    block_time = reader->cluster_timecode * int64_t(scale) / 100;
    ++reader->times_clamped;
  }
  int64_t duration = 0;
  bool duration_known = false;
  // In ticks; negative means the file stated none, which is what a SimpleBlock passes.
  if (group_duration >= 0) {
    int64_t product = 0;
    // A duration that does not fit is only unknown: the next block tells it.
    if (!__builtin_mul_overflow(group_duration, int64_t(scale), &product)) {
      duration = product / 100;
      duration_known = true;
    }
  }

  const uint64_t rest_total = body_size - at;
  // The frame count is one byte plus 1, so 256 sizes are enough.
  uint64_t sizes[256];
  uint32_t frames = 1;
  // 0 is no lacing, 2 Xiph, 4 fixed size and 6 EBML. No scheme stores the last frame's size; it is
  // what remains of the body.
  const uint32_t lacing = flags & 6;
  if (lacing != 0) {
    if (avail < at + 1) return true;
    frames = uint32_t(b[at]) + 1;
    ++at;
    // Each size is a run of bytes added up to and including the first one below 255: 255, 45 means
    // 300 bytes.
    if (lacing == 2) {
      for (uint32_t k = 0; k + 1 < frames; ++k) {
        uint64_t s = 0;
        for (;;) {
          if (at >= avail) return true;
          const uint8_t v = b[at++];
          s += v;
          if (v < 255) break;
        }
        sizes[k] = s;
      }
    } else if (lacing == 6) {
      // The first size is a plain vint and each later one a signed difference from the size before
      // it. A lace of one frame has no table.
      if (frames > 1) {
        uint64_t v = 0;
        uint32_t n = 0;
        if (!ebml_parse_vint(b + at, at < avail ? avail - at : 0, &v, &n)) return true;
        at += n;
        if (v > 0xFFFFFFFFu) return true;
        sizes[0] = v;
        for (uint32_t k = 1; k + 1 < frames; ++k) {
          if (!ebml_parse_vint(b + at, at < avail ? avail - at : 0, &v, &n)) return true;
          at += n;
          // Signed lace deltas are biased by 2^(7n-1) - 1.
          const int64_t bias = (int64_t(1) << (7 * n - 1)) - 1;
          // A one-byte vint has a bias of 63, so a value of 60 after a 500-byte frame means -3, or
          // 497 bytes.
          const int64_t delta = int64_t(v) - bias;
          const int64_t s = int64_t(sizes[k - 1]) + delta;
          if (s < 0 || s > 0xFFFFFFFFll) return true;
          sizes[k] = uint64_t(s);
        }
      }
    }
    // Without this the unsigned subtraction below would wrap.
    if (at > body_size) return true;
    const uint64_t rest = body_size - at;
    // Fixed lacing needs an even split: 900 bytes in 3 frames are 300 each, while 901 bytes skip
    // the block.
    if (lacing == 4) {
      if (rest % frames != 0) return true;
      for (uint32_t k = 0; k + 1 < frames; ++k) sizes[k] = rest / frames;
    }
    uint64_t used = 0;
    for (uint32_t k = 0; k + 1 < frames; ++k) used += sizes[k];
    // The stated sizes must leave at least one byte for the last frame; otherwise the table is
    // wrong and the block is skipped.
    if (used >= rest) return true;
    sizes[frames - 1] = rest - used;
  } else {
    sizes[0] = rest_total;
  }

  uint64_t position = body + at;
  for (uint32_t k = 0; k < frames; ++k) {
    const uint64_t size = sizes[k];
    if (size > 0xFFFFFFFFu) return true;
    int64_t offset_time = 0;
    int64_t frame_time = 0;
    // Frame k is timed k default durations after the block. Without a default duration the sum
    // repeats the block's time, which is why index_append is told that such a time is not stated.
    if (__builtin_mul_overflow(int64_t(k), int64_t(track->default_duration), &offset_time) ||
        __builtin_add_overflow(block_time, offset_time, &frame_time)) {
      return matroska_fail(reader, kReaderErrorTimestamps, position);
    }
    // An empty frame gets no entry, but its place in the lace still counts towards the time of the
    // frames after it.
    if (size != 0) {
      const uint64_t in_window = position - body;
      // Null once the frame starts beyond the leased bytes; index_append looks at them just for
      // the Opus packet length.
      const uint8_t* first = in_window < avail ? b + in_window : nullptr;
      if (!index_append(reader, uint32_t(track_index), position, uint32_t(size), frame_time, k == 0 ? duration : 0,
                        k == 0 && duration_known, keyframe, k == 0 || track->default_duration != 0, first, first != nullptr ? avail - in_window : 0)) {
        return false;
      }
    }
    position += size;
  }
  return true;
}

bool finish_walk(MatroskaReader* reader) { return matroska_finish_index(reader); }

// The entry a track's cursor goes on with after it ran out, or none.
uint32_t refill_entry(const MatroskaReader* reader, const MatroskaTrack& t) {
  if (t.last_emitted != kMkvNone) return reader->index[t.last_emitted].next;
  return t.first_entry;
}

// Picks up tracks whose cursor ran out while the index was still growing. If the complete index
// has nothing more for a track, it stops waiting and has ended.
void refill_cursors(MatroskaReader* reader) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    MatroskaTrack* t = &reader->tracks[i];
    if (!output_track(*t) || t->cursor != kMkvNone || t->awaiting_entry == 0) continue;
    t->cursor = refill_entry(reader, *t);
    if (t->cursor != kMkvNone) t->awaiting_entry = 0;
    else if (reader->index_complete != 0) t->awaiting_entry = 0;
  }
}

// Entry numbers follow the file, so the smallest cursor is the next frame in file order. Samples
// are therefore interleaved as stored, not sorted by time. Gives -1 when no output track has a
// cursor.
int32_t lowest_cursor_track(const MatroskaReader* reader) {
  int32_t best = -1;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    const MatroskaTrack& t = reader->tracks[i];
    if (!output_track(t) || t.cursor == kMkvNone) continue;
    if (best < 0 || t.cursor < reader->tracks[best].cursor) best = int32_t(i);
  }
  return best;
}

// The block and keyframe lists come into being in matroska_finish_index, so a query before that
// has nothing to look in.
bool query_track_ok(const MatroskaReader* reader, uint32_t track) {
  return reader->index_complete != 0 && reader->state != kMkvStateFailed && track < reader->track_count &&
         reader->tracks[track].usable != 0;
}

// Block-list position of the sync block at or before `time`.
int32_t sync_search(const MatroskaReader* reader, const MatroskaTrack& t, int64_t time) {
  if (t.entry_count == 0 || t.block_list == nullptr) return -1;
  // The keyframe list is searched when some but not all blocks are keyframes. With none or all
  // flagged, each block counts as a sync point and the whole block list is searched.
  if (t.keyframe_count > 0 && t.keyframe_count < t.entry_count) {
    uint32_t lo = 0, hi = t.keyframe_count;  // first keyframe with pts > time
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (reader->index[t.block_list[t.keyframe_list[mid]]].pts <= time) lo = mid + 1;
      else hi = mid;
    }
    // The search ends one past the last keyframe not after `time`. Keyframes at 0, 50 and 100 with
    // time 70 give lo = 2, so the one at 50. A time before the first keyframe gives the first. The
    // result is a position in the block list, not an entry number.
    return int32_t(t.keyframe_list[lo == 0 ? 0 : lo - 1]);
  }
  uint32_t lo = 0, hi = t.entry_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (reader->index[t.block_list[mid]].pts <= time) lo = mid + 1;
    else hi = mid;
  }
  return int32_t(lo == 0 ? 0 : lo - 1);
}

// Needed whenever cursors move: emission stays with `chosen` without looking again, and that
// track's cursor may now be elsewhere or none.
void drop_emission(MatroskaReader* reader) {
  matroska_lease_clear(reader, 1);
  reader->chosen = -1;
}

bool is_sample_clock_track(const TrackInfo& info) {
  return info.kind == kTrackAudio && (info.codec == kCodecAac || info.codec == kCodecOpus);
}

}  // namespace

// Resumable at each lease. The position moves past an element only after its needed bytes were
// read, so a call that had to wait repeats the same element next time.
ReaderStepResult matroska_index_clusters(MatroskaReader* reader) {
  const uint64_t file_size = reader->source->size();
  const uint64_t end = file_size < reader->segment_end ? file_size : reader->segment_end;
  for (uint32_t walked = 0; walked < kElementsPerCall; ++walked) {
    if (reader->index_complete != 0) return kStepProgress;
    // A group's block is indexed when the group ends, because the ReferenceBlock and BlockDuration
    // that decide its keyframe flag and duration may come after it. The group stays open until the
    // bytes are there, so a wait comes back here.
    if (reader->group_end != 0 && reader->position >= reader->group_end) {
      if (reader->group_has_block != 0) {
        const uint32_t n = uint32_t(reader->block_size < kBlockHeaderLease ? reader->block_size : kBlockHeaderLease);
        if (n > 0) {
          const uint8_t* b = matroska_lease_bytes(reader, 0, reader->block_position, n);
          if (b == nullptr) return index_lease_result(reader);
          if (!index_block(reader, b, n, reader->block_position, reader->block_size, false,
                           reader->group_has_reference == 0, reader->block_duration)) {
            return kStepFailed;
          }
        }
      }
      reader->group_end = 0;
      reader->group_has_block = 0;
    }
    // A cluster of known size ends by position; one of unknown size ends by the id of the next
    // top-level element, checked below.
    if (reader->cluster_end != 0 && reader->cluster_unknown_size == 0 && reader->position >= reader->cluster_end) {
      reader->cluster_end = 0;
    }
    if (reader->position >= end) return finish_walk(reader) ? kStepProgress : kStepFailed;
    const uint64_t left = end - reader->position;
    // The longest element header is a 4-byte id and an 8-byte size.
    const uint32_t want = uint32_t(left < 12 ? left : 12);
    const uint8_t* bytes = matroska_lease_bytes(reader, 0, reader->position, want);
    if (bytes == nullptr) return index_lease_result(reader);
    uint32_t id = 0, header_length = 0;
    uint64_t size = 0;
    uint8_t unknown = 0;
    // An unreadable header ends the walk instead of failing the reader, so the frames indexed up
    // to here stay playable.
    if (!ebml_parse_element_header(bytes, want, &id, &size, &header_length, &unknown) || header_length > left) {
      return finish_walk(reader) ? kStepProgress : kStepFailed;
    }
    if (reader->cluster_end != 0 && reader->cluster_unknown_size != 0 && is_top_level(id)) {
      reader->cluster_end = 0;
      reader->group_end = 0;
    }
    // Nothing tells where another element of unknown size ends, so the walk stops with what it
    // has.
    if (unknown != 0 && id != kMkvIdCluster) return finish_walk(reader) ? kStepProgress : kStepFailed;
    const uint64_t data = reader->position + header_length;
    // A body cut off by the end of the file or segment is shortened to what is there. This also
    // keeps `data + size` from overflowing.
    if (unknown == 0 && size > end - data) size = end - data;

    // Between clusters: step into a cluster, step over anything else. The cluster time starts at 0
    // until its timestamp element is read.
    if (reader->cluster_end == 0) {
      if (id == kMkvIdCluster) {
        reader->cluster_unknown_size = unknown;
        reader->cluster_end = unknown != 0 ? end : data + size;
        reader->cluster_timecode = 0;
        reader->group_end = 0;
        reader->position = data;
      } else {
        reader->position = data + size;
      }
      continue;
    }
    if (reader->group_end != 0) {
      if (id == kIdBlock) {
        // Only noted here; the block is indexed once the group is done.
        reader->block_position = data;
        reader->block_size = size;
        reader->group_has_block = 1;
      } else if (id == kIdReferenceBlock) {
        reader->group_has_reference = 1;
      } else if (id == kIdBlockDuration && size <= 8) {
        uint64_t v = 0;
        if (size > 0) {
          const uint8_t* b = matroska_lease_bytes(reader, 0, data, uint32_t(size));
          if (b == nullptr) return index_lease_result(reader);
          for (uint64_t i = 0; i < size; ++i) v = (v << 8) | b[i];
        }
        // The top bit is dropped to keep the value from being negative, since -1 stands for no
        // stated duration.
        reader->block_duration = int64_t(v & 0x7FFFFFFFFFFFFFFFull);
      }
      reader->position = data + size;
      continue;
    }
    if (id == kIdTimestamp && size <= 8) {
      uint64_t v = 0;
      if (size > 0) {
        const uint8_t* b = matroska_lease_bytes(reader, 0, data, uint32_t(size));
        if (b == nullptr) return index_lease_result(reader);
        for (uint64_t i = 0; i < size; ++i) v = (v << 8) | b[i];
      }
      // Applies to the blocks that follow in this cluster. Dropping the top bit keeps it
      // non-negative, which the unsigned comparison in index_block relies on.
      reader->cluster_timecode = int64_t(v & 0x7FFFFFFFFFFFFFFFull);
      reader->position = data + size;
    } else if (id == kIdSimpleBlock) {
      const uint32_t n = uint32_t(size < kBlockHeaderLease ? size : kBlockHeaderLease);
      if (n > 0) {
        const uint8_t* b = matroska_lease_bytes(reader, 0, data, n);
        if (b == nullptr) return index_lease_result(reader);
        if (!index_block(reader, b, n, data, size, true, false, -1)) return kStepFailed;
      }
      reader->position = data + size;
    } else if (id == kIdBlockGroup) {
      // The fields of the previous group are reset, or its reference or duration would leak into
      // this one. The position moves to the body, so the children are walked next.
      reader->group_end = data + size;
      reader->group_has_block = 0;
      reader->group_has_reference = 0;
      reader->block_duration = -1;
      reader->position = data;
      if (size == 0) {
        // An empty group ends where it starts; leave it at once.
        reader->group_end = 0;
      }
    } else {
      reader->position = data + size;
    }
  }
  return kStepProgress;
}

// Ends the walk: builds each usable track's lists, settles track durations, then opens the index
// to queries and seeks. The lists are placed behind the space counted for the entries, so no entry
// may be added afterwards; index_complete makes the walker stop.
bool matroska_finish_index(MatroskaReader* reader) {
  if (reader->index_complete != 0) return true;
  matroska_lease_clear(reader, 0);
  reader->work_used = uint64_t(reader->entry_count) * sizeof(MatroskaIndexEntry);
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    MatroskaTrack* t = &reader->tracks[i];
    if (t->usable == 0) continue;
    // Keyframes are counted first because both lists share one stretch of memory, with the
    // keyframe list right behind the block list.
    uint32_t keyframes = 0;
    for (uint32_t e = t->first_entry; e != kMkvNone; e = reader->index[e].next) {
      if (mkv_entry_keyframe(reader->index[e])) ++keyframes;
    }
    // Rounded up to a multiple of 8: after lists ending at byte 1004 the next track's start at
    // 1008.
    const uint64_t start = (reader->work_used + 7) & ~uint64_t(7);
    const uint64_t need = (uint64_t(t->entry_count) + keyframes) * sizeof(uint32_t);
    if (start > reader->work_bytes || need > reader->work_bytes - start) {
      return matroska_fail(reader, kReaderErrorLimits, reader->position);
    }
    t->block_list = reinterpret_cast<uint32_t*>(reader->work + start);
    t->keyframe_list = t->block_list + t->entry_count;
    reader->work_used = start + need;
    uint32_t n = 0, k = 0;
    for (uint32_t e = t->first_entry; e != kMkvNone; e = reader->index[e].next) {
      // Keyframes are stored as positions in the block list. Entries 4, 7 and 9 with keyframes 4
      // and 9 give blocks {4, 7, 9} and keyframes {0, 2}.
      if (mkv_entry_keyframe(reader->index[e])) t->keyframe_list[k++] = n;
      t->block_list[n++] = e;
    }
    t->keyframe_count = keyframes;
    t->info.sample_count = t->entry_count;
  }
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    MatroskaTrack* t = &reader->tracks[i];
    if (t->usable == 0) continue;
    // Pictures may be stored out of display order, so the one that ends last need not be the last
    // stored. The latest 16 blocks are compared, and the track's duration can only grow.
    const uint32_t from = t->entry_count > 16 ? t->entry_count - 16 : 0;
    for (uint32_t n = from; n < t->entry_count; ++n) {
      const uint32_t e = t->block_list[n];
      int64_t end = 0;
      if (!__builtin_add_overflow(reader->index[e].pts, matroska_block_duration(reader, e), &end) &&
          end > t->info.duration) {
        t->info.duration = end;
      }
    }
    // A track without a single frame is withdrawn here, so a usable track of a complete index has
    // at least one entry.
    if (t->entry_count == 0) {
      t->usable = 0;
      t->info.refusal = kReaderErrorOutsideFile;
    }
  }
  reader->index_complete = 1;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    MatroskaTrack* t = &reader->tracks[i];
    // Tracks that waited for more entries get their last chance to go on; from here on an absent
    // cursor means the end.
    if (t->cursor == kMkvNone && t->awaiting_entry != 0 && t->usable != 0) t->cursor = refill_entry(reader, *t);
    t->awaiting_entry = 0;
  }
  return true;
}

// Takes the stated duration, else the track's default, else the distance to a following block.
// Video takes the smallest positive distance among up to 16 followers, because of reordering: from
// 0 ms with 120, 40 and 80 stored next, it gives 40. Other tracks take the first positive one.
int64_t matroska_block_duration(MatroskaReader* reader, uint32_t entry) {
  const MatroskaIndexEntry& e = reader->index[entry];
  if (mkv_entry_duration_known(e)) return e.duration;
  const MatroskaTrack& t = reader->tracks[mkv_entry_track(e)];
  if (t.default_duration != 0) return int64_t(t.default_duration);
  const bool video = t.info.kind == kTrackVideo;
  const bool text = t.info.kind == kTrackText;
  int64_t best = 0;
  uint32_t next = e.next;
  for (uint32_t n = 0; n < 16 && next != kMkvNone; ++n, next = reader->index[next].next) {
    int64_t diff = 0;
    if (__builtin_sub_overflow(reader->index[next].pts, e.pts, &diff) || diff <= 0) continue;
    if (best == 0 || diff < best) best = diff;
    if (!video) break;
  }
  // No later block to measure from: 5 s for text, 40 ms for the rest. Text is also capped at 5 s,
  // so a line does not stay up through a long pause.
  if (best == 0) return text ? kTextDuration : kUnknownVideoDuration;
  return text && best > kTextDuration ? kTextDuration : best;
}

// Hands out at most one sample. The chosen track is kept across calls while its bytes are awaited
// or the sink refuses, so the same frame is offered again.
ReaderStepResult matroska_emit_sample(MatroskaReader* reader, void* sink_context, SampleSink sink) {
  if (reader->chosen < 0) {
    refill_cursors(reader);
    reader->chosen = lowest_cursor_track(reader);
    if (reader->chosen < 0) {
      matroska_lease_clear(reader, 1);
      bool awaiting = false;
      for (uint32_t i = 0; i < reader->track_count; ++i) {
        if (output_track(reader->tracks[i]) && reader->tracks[i].awaiting_entry != 0) awaiting = true;
      }
      // It is the end when no output track can still receive entries; otherwise the index has to
      // grow first.
      if (!awaiting || reader->index_complete != 0) return kStepEnd;
      const ReaderStepResult r = matroska_index_clusters(reader);
      return reader->state == kMkvStateFailed ? kStepFailed : r;
    }
  }
  MatroskaTrack* track = &reader->tracks[reader->chosen];
  const uint32_t entry = track->cursor;
  const MatroskaIndexEntry& e = reader->index[entry];
  if (reader->index_complete == 0 && !mkv_entry_duration_known(e) && track->default_duration == 0) {
    // The duration comes from the following blocks: let the index run ahead.
    const uint32_t needed = track->info.kind == kTrackVideo ? 16 : 1;
    uint32_t ahead = 0;
    for (uint32_t n = e.next; n != kMkvNone && ahead < 16; n = reader->index[n].next) ++ahead;
    if (ahead < needed) {
      const ReaderStepResult r = matroska_index_clusters(reader);
      return reader->state == kMkvStateFailed ? kStepFailed : r;
    }
  }
  const uint64_t position = mkv_entry_position(e);
  const uint8_t* bytes = matroska_lease_bytes(reader, 1, position, e.size);
  if (bytes == nullptr) return index_lease_result(reader);
  const MatroskaLease& lease = reader->lease[1];
  SampleRecord record;
  std::memset(&record, 0, sizeof(record));
  record.pts = e.pts;
  // A block stores a single time, so both stamps carry it.
  record.dts = e.pts;
  record.duration = matroska_block_duration(reader, entry);
  // The leased view may begin before the frame, so the record gives the frame's offset within it.
  record.view_offset = position - lease.view.offset;
  record.size = e.size;
  record.lease_index = lease.ticket.index;
  record.lease_generation = lease.ticket.generation;
  record.track_id = track->info.track_id;
  record.epoch = reader->epoch;
  record.sample_description_index = track->info.sample_description_index;
  record.keyframe = mkv_entry_keyframe(e) ? 1 : 0;
  // Refused: the lease, cursor and choice stay as they are for the next attempt.
  if (!sink(sink_context, &record)) return kStepLater;
  // The ticket is the consumer's now.
  reader->lease[1].holds = 0;
  matroska_lease_clear(reader, 1);
  track->cursor = e.next;
  // The track ran out. Its last entry is remembered so that refill_entry can follow the link once
  // the walker adds one; with a complete index the track is simply finished.
  if (track->cursor == kMkvNone) {
    track->last_emitted = entry;
    track->awaiting_entry = reader->index_complete == 0 ? 1 : 0;
  }
  reader->chosen = -1;
  return kStepSample;
}

// Shares each step between walking and emitting. Until the index is complete, samples go out only
// while it is at least 64 entries ahead of the lowest cursor; below that lead the step just walks.
ReaderStepResult matroska_clusters_step(MatroskaReader* reader, void* sink_context, SampleSink sink) {
  if (reader->index_complete != 0) {
    const ReaderStepResult r = matroska_emit_sample(reader, sink_context, sink);
    return reader->state == kMkvStateFailed ? kStepFailed : r;
  }
  refill_cursors(reader);
  const int32_t lowest = lowest_cursor_track(reader);
  // The first comparison keeps the unsigned subtraction from wrapping. With the cursor at 10, 75
  // entries give a lead of 64 and emit, while 74 give 63 and walk.
  if (lowest >= 0 && reader->entry_count > reader->tracks[lowest].cursor &&
      reader->entry_count - 1 - reader->tracks[lowest].cursor >= 64) {
    const bool window_on_its_way = reader->lease[0].in_flight != 0;
    if (!window_on_its_way) {
      matroska_index_clusters(reader);
      if (reader->state == kMkvStateFailed) return kStepFailed;
    }
    const ReaderStepResult r = matroska_emit_sample(reader, sink_context, sink);
    if (reader->state == kMkvStateFailed) return kStepFailed;
    // Emission goes first while the walker's window is being read; when the
    // sample is refused, the walker looks at its window again. Without that
    // look nothing would ever poll the window while nobody takes samples
    // (the open's header wait fills the eight-slot sample ring and waits for
    // the index alone), and the header would never complete.
    if (!window_on_its_way || r == kStepSample) return r;
    const ReaderStepResult indexed = matroska_index_clusters(reader);
    if (reader->state == kMkvStateFailed) return kStepFailed;
    return indexed == kStepProgress || indexed == kStepWaiting ? indexed : r;
  }
  const ReaderStepResult r = matroska_index_clusters(reader);
  if (reader->state == kMkvStateFailed) return kStepFailed;
  if (reader->index_complete == 0) return r;
  // The walk ended in this very call, so emission starts at once.
  const ReaderStepResult emitted = matroska_emit_sample(reader, sink_context, sink);
  return reader->state == kMkvStateFailed ? kStepFailed : emitted;
}

// `ordinal` counts the track's blocks in file order from 0. `out` is left untouched on false.
bool matroska_sample_info(MatroskaReader* reader, uint32_t track, uint32_t ordinal, SampleLocation* out) {
  if (!query_track_ok(reader, track) || out == nullptr) return false;
  const MatroskaTrack& t = reader->tracks[track];
  if (ordinal >= t.entry_count) return false;
  const uint32_t entry = t.block_list[ordinal];
  const MatroskaIndexEntry& e = reader->index[entry];
  out->position = mkv_entry_position(e);
  out->size = e.size;
  out->pts = e.pts;
  out->duration = matroska_block_duration(reader, entry);
  out->sync = mkv_entry_keyframe(e) ? 1 : 0;
  return true;
}

// With no keyframe flagged, each block counts as a sync sample, in line with sync_search and
// matroska_sync_sample_index. Gives -1 when the track cannot be queried.
int32_t matroska_sync_sample_count(MatroskaReader* reader, uint32_t track) {
  if (!query_track_ok(reader, track)) return -1;
  const MatroskaTrack& t = reader->tracks[track];
  return int32_t(t.keyframe_count != 0 ? t.keyframe_count : t.entry_count);
}

// Turns the nth sync sample into a block ordinal, as matroska_sample_info takes it.
int32_t matroska_sync_sample_index(MatroskaReader* reader, uint32_t track, uint32_t ordinal) {
  if (!query_track_ok(reader, track)) return -1;
  const MatroskaTrack& t = reader->tracks[track];
  if (t.keyframe_count == 0) return ordinal < t.entry_count ? int32_t(ordinal) : -1;
  return ordinal < t.keyframe_count ? int32_t(t.keyframe_list[ordinal]) : -1;
}

int32_t matroska_find_sync_sample(MatroskaReader* reader, uint32_t track, int64_t time) {
  if (!query_track_ok(reader, track)) return -1;
  return sync_search(reader, reader->tracks[track], time);
}

// How many blocks lie between `from` and the one showing at `time`: from 5 with block 8 covering
// the time gives 3. Blocks 0 to `limit` steps ahead are looked at, and limit + 1 means none covers
// it.
uint32_t matroska_samples_until_time(MatroskaReader* reader, uint32_t track, uint32_t from, int64_t time,
                                     uint32_t limit) {
  // Without this, limit + 1 would wrap to 0, which reads as found at the first block.
  if (limit == 0xFFFFFFFFu) limit = 0xFFFFFFFEu;
  const uint32_t not_found = limit + 1;
  if (!query_track_ok(reader, track)) return not_found;
  const MatroskaTrack& t = reader->tracks[track];
  for (uint64_t k = 0; k <= limit; ++k) {
    const uint64_t at = uint64_t(from) + k;
    if (at >= t.entry_count) return not_found;
    const uint32_t entry = t.block_list[at];
    const int64_t pts = reader->index[entry].pts;
    int64_t end = 0;
    // An end beyond the range counts as the largest time.
    if (__builtin_add_overflow(pts, matroska_block_duration(reader, entry), &end)) end = INT64_MAX;
    if (pts <= time && time < end) return uint32_t(k);
  }
  return not_found;
}

// Enabling does not move the track's cursor; it goes on from where it stood.
bool matroska_enable_track(MatroskaReader* reader, uint32_t track, bool enable) {
  if (reader->clusters_reached == 0 || reader->state == kMkvStateFailed || track >= reader->track_count ||
      reader->tracks[track].usable == 0) {
    return false;
  }
  reader->tracks[track].output_enabled = enable ? 1 : 0;
  // Emission does not check the output flag again for a track already chosen, so a disabled one
  // has to be dropped here.
  if (!enable && reader->chosen == int32_t(track)) drop_emission(reader);
  return true;
}

// Puts the cursor on the sync block at or before `time`. The caller drops the pending emission,
// since this touches one track's cursor and nothing of the lease.
void matroska_track_seek(MatroskaReader* reader, MatroskaTrack* track, int64_t time, uint32_t preroll) {
  track->last_emitted = kMkvNone;
  track->awaiting_entry = 0;
  if (track->entry_count == 0 || track->block_list == nullptr) {
    track->cursor = kMkvNone;
    return;
  }
  int32_t k = sync_search(reader, *track, time);
  if (k < 0) k = 0;
  // For AAC and Opus the cursor goes back by `preroll` further blocks, stopping at the first:
  // block 100 with 4 gives 96, block 2 gives 0.
  if (is_sample_clock_track(track->info)) k -= int32_t(preroll < uint32_t(k) ? preroll : uint32_t(k));
  track->cursor = track->block_list[k];
}

namespace {

bool seek_ready(const MatroskaReader* reader) {
  return reader->index_complete != 0 && reader->state != kMkvStateFailed;
}

// Tracks whose output is off are moved too. A `keep` of -1 matches no track, so all usable ones
// move.
void seek_all_but(MatroskaReader* reader, int32_t keep, int64_t time, uint32_t preroll) {
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    if (int32_t(i) == keep || reader->tracks[i].usable == 0) continue;
    matroska_track_seek(reader, &reader->tracks[i], time, preroll);
  }
  drop_emission(reader);
}

}  // namespace

bool matroska_seek(MatroskaReader* reader, int64_t time, uint32_t preroll) {
  if (!seek_ready(reader)) return false;
  seek_all_but(reader, -1, time, preroll);
  return true;
}

bool matroska_seek_epoch(MatroskaReader* reader, int64_t time, uint32_t new_epoch, uint32_t preroll) {
  // Epochs must rise, because each sample record carries the reader's epoch and that is how
  // samples from before and after the seek differ.
  if (!seek_ready(reader) || new_epoch <= reader->epoch) return false;
  seek_all_but(reader, -1, time, preroll);
  reader->epoch = new_epoch;
  return true;
}

// The named track keeps its cursor and must be switched on. Its later samples carry the new epoch
// as well.
bool matroska_seek_other_tracks(MatroskaReader* reader, uint32_t track, int64_t time, uint32_t new_epoch,
                                uint32_t preroll) {
  if (!query_track_ok(reader, track) || new_epoch <= reader->epoch || reader->tracks[track].output_enabled == 0) {
    return false;
  }
  seek_all_but(reader, int32_t(track), time, preroll);
  reader->epoch = new_epoch;
  return true;
}

bool matroska_switch_track(MatroskaReader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t preroll) {
  if (from == to || !query_track_ok(reader, to) || from >= reader->track_count ||
      reader->tracks[from].output_enabled == 0) {
    return false;
  }
  // The new track is positioned before its output goes on. The other tracks keep their cursors and
  // the epoch stays the same.
  reader->tracks[from].output_enabled = 0;
  matroska_track_seek(reader, &reader->tracks[to], time, preroll);
  reader->tracks[to].output_enabled = 1;
  drop_emission(reader);
  return true;
}

// Keeps the video track reading where it is and seeks the others, when the target's sync block
// already lies behind the cursor and nothing passed since then reaches beyond the target. `count`
// receives the blocks from that sync block up to the cursor: sync block 40 and cursor at block 52
// give 12.
bool matroska_seek_exact(MatroskaReader* reader, uint32_t track, int64_t time, uint32_t new_epoch, uint32_t preroll,
                         uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (!query_track_ok(reader, track) || new_epoch <= reader->epoch) return false;
  MatroskaTrack* t = &reader->tracks[track];
  // Needs a mix of keyframes and dependent frames, and a cursor that has not run out.
  if (t->output_enabled == 0 || t->info.kind != kTrackVideo || t->keyframe_count == 0 ||
      t->keyframe_count >= t->entry_count || t->cursor == kMkvNone) {
    return false;
  }
  // Finds the cursor's position in the block list. Its entry numbers rise, so halving works.
  uint32_t lo = 0, hi = t->entry_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (t->block_list[mid] < t->cursor) lo = mid + 1;
    else hi = mid;
  }
  const uint32_t p = lo;
  if (p >= t->entry_count || t->block_list[p] != t->cursor) return false;
  const int32_t k = sync_search(reader, *t, time);
  // The sync block is at or ahead of the cursor, so its blocks have not been passed yet.
  if (k < 0 || uint32_t(k) >= p) return false;
  const int64_t limit = time > 0 ? time : 0;
  for (uint32_t n = uint32_t(k); n < p; ++n) {
    const uint32_t e = t->block_list[n];
    int64_t end = 0;
    // A passed block that ends after the target would be missing from what is still to come, so
    // the request is refused. Negative targets are held to 0.
    if (__builtin_add_overflow(reader->index[e].pts, matroska_block_duration(reader, e), &end) || end > limit) {
      return false;
    }
  }
  // The checks all come before this point, so a refusal leaves cursors and epoch unchanged.
  seek_all_but(reader, int32_t(track), time, preroll);
  reader->epoch = new_epoch;
  if (count != nullptr) *count = p - uint32_t(k);
  return true;
}

}  // namespace media::input
