/*
 * Sizes a text track before converting it, so that one arena block of the worst case takes the
 * whole WebVTT output and no buffer has to grow. Both loops go the same way: pick the converter by
 * codec, add up the budget, write the header, then locate, read and append sample after sample
 * behind the bytes already used. A sample that fails is passed over and the track goes on, while a
 * track without a cue is not handed out. The results are views into the arena block.
 */
#include "engine/subtitles/embedded_text_tracks.h"

#include "engine/input/matroska_index.h"
#include "engine/input/mp4_emit.h"
#include "engine/platform/files/files.h"
#include "engine/subtitles/subtitle_webvtt_convert.h"

namespace media::subtitles {

using media::core::Arena;
using media::core::TextView;
using media::input::ContainerReader;
using media::input::SampleLocation;
using media::input::TrackInfo;

namespace {

constexpr uint64_t kBudgetBase = 16;
constexpr uint64_t kHostBlockBytes = 56;
constexpr uint64_t kPlayerBlockBytes = 48;

// Where sample `sample` of track `track` lies and when it plays, from the
// reader's own sample tables or block index.
bool text_sample_location(ContainerReader* reader, uint32_t track, uint32_t sample, SampleLocation* out) {
  // Any kind other than ISO BMFF is looked up in the Matroska index, so a further container kind
  // would need its own branch here.
  if (reader->kind == media::input::kContainerIsoBmff) return media::input::mp4_sample_info(&reader->mp4, track, sample, out);
  return media::input::matroska_sample_info(&reader->matroska, track, sample, out);
}

// The worst-case output of a track, or limit + 1 as soon as it is exceeded.
uint64_t track_budget(ContainerReader* reader, uint32_t track, uint32_t sample_count, uint64_t per_block,
                      uint64_t limit) {
  uint64_t total = kBudgetBase;
  for (uint32_t s = 0; s < sample_count; ++s) {
    SampleLocation location;
    if (!text_sample_location(reader, track, s, &location)) continue;
    // Larger samples are skipped by both loops; clamping keeps one huge size field from refusing
    // the whole track.
    const uint64_t size = location.size < kTextSampleMaxBytes ? location.size : kTextSampleMaxBytes;
    // A 100-byte sample with 56 bytes a block adds 56 + 150 = 206, which makes 222 with the base.
    total += per_block + 3 * size / 2;
    // Checked after each sample, so the sum stays within one sample of the limit and cannot wrap.
    // Callers compare the result with the limit and never allocate limit + 1.
    if (total > limit) return limit + 1;
  }
  return total;
}

int64_t sample_end(const SampleLocation& location) {
  // Without a positive duration, or when the sum would pass INT64_MAX, the end equals the start.
  // The sign is tested first because subtracting a negative duration from INT64_MAX would itself
  // overflow.
  if (location.duration <= 0 || location.pts > INT64_MAX - location.duration) return location.pts;
  return location.pts + location.duration;
}

}  // namespace

int32_t text_codec_sample_kind(uint8_t codec) {
  switch (codec) {
    case media::input::kCodecTimedText:
      return kSampleTimedText;
    case media::input::kCodecText:
      return kSampleUtf8Text;
    case media::input::kCodecSsa:
      return kSampleSsa;
    default:
      return -1;
  }
}

bool embedded_subtitles_convert(ContainerReader* reader, media::platform::FileBlockSource* source, Arena* arena,
                                EmbeddedTextBuffers* out) {
  if (out == nullptr) return false;
  // Cleared before the other arguments are checked, so a refused call leaves an empty list and not
  // the caller's old values.
  out->count = 0;
  for (uint32_t i = 0; i < kEmbeddedTextMaxTracks; ++i) {
    out->track_ids[i] = 0;
    out->buffers[i] = TextView{nullptr, 0};
  }
  if (reader == nullptr || source == nullptr || arena == nullptr) return false;
  if (!media::input::container_can_seek(reader)) return false;
  uint8_t scratch[kTextSampleMaxBytes];
  const uint32_t track_count = media::input::container_track_count(reader);
  for (uint32_t t = 0; t < track_count && out->count < kEmbeddedTextMaxTracks; ++t) {
    const TrackInfo* info = media::input::container_track(reader, t);
    if (info == nullptr || info->refusal != 0 || info->kind != media::input::kTrackText) continue;
    if (info->sample_count < 1 || info->sample_count > kTextTrackMaxSamples) continue;
    const int32_t kind = text_codec_sample_kind(info->codec);
    if (kind < 0) continue;
    const uint64_t budget = track_budget(reader, t, info->sample_count, kHostBlockBytes, kHostTextTrackBudget);
    if (budget > kHostTextTrackBudget) continue;
    auto* buffer = static_cast<uint8_t*>(media::core::arena_alloc(arena, budget, 16));
    // Passes on to the next track, since a later one with a smaller budget may still fit the
    // arena.
    if (buffer == nullptr) continue;
    uint64_t used = webvtt_write_header(buffer, budget);
    uint32_t cues = 0;
    for (uint32_t s = 0; s < info->sample_count; ++s) {
      SampleLocation location;
      if (!text_sample_location(reader, t, s, &location)) continue;
      // Must come before the read: scratch holds exactly kTextSampleMaxBytes.
      if (location.size < 1 || location.size > kTextSampleMaxBytes) continue;
      if (!media::platform::file_block_source_read_at(source, location.position, scratch, location.size)) continue;
      const uint64_t written = subtitle_sample_to_webvtt(buffer + used, budget - used, static_cast<uint32_t>(kind),
                                                         location.pts, sample_end(location), scratch, location.size);
      // A sample that gave nothing leaves `used` alone, so the next one is written at the same
      // place.
      used += written;
      cues += written > 0 ? 1 : 0;
    }
    // The slot in `out` is filled only now, so tracks without cues leave no gaps in the list.
    // Their arena block is not given back.
    if (cues == 0) continue;
    out->track_ids[out->count] = info->track_id;
    out->buffers[out->count] = TextView{buffer, used};
    ++out->count;
  }
  return out->count > 0;
}

TextView text_track_to_webvtt(ContainerReader* reader, media::core::SpscRing* ring, media::input::ContainerPump pump,
                              void* pump_context, const char* path, uint32_t track_index, Arena* arena) {
  const TextView none{nullptr, 0};
  if (reader == nullptr || arena == nullptr || path == nullptr) return none;
  if (!media::input::container_can_seek(reader) && !media::input::container_wait_header(reader, ring, pump, pump_context)) {
    return none;
  }
  const TrackInfo* info = media::input::container_track(reader, track_index);
  if (info == nullptr) return none;
  const int32_t kind = text_codec_sample_kind(info->codec);
  if (kind < 0) return none;
  const uint32_t sample_count = info->sample_count;
  if (sample_count < 1 || sample_count > kTextTrackMaxSamples) return none;
  const uint64_t budget = track_budget(reader, track_index, sample_count, kPlayerBlockBytes, kPlayerTextTrackBudget);
  if (budget > kPlayerTextTrackBudget) return none;
  // Allocated before the file is opened: the returns up to here have no handle to close, and
  // behind the open the single close after the loop is reached on every path.
  auto* buffer = static_cast<uint8_t*>(media::core::arena_alloc(arena, budget, 64));
  if (buffer == nullptr) return none;

  int32_t file = media::platform::kNoFile;
  uint32_t os_error = 0;
  if (!media::platform::files_open_read(path, &file, &os_error)) return none;
  // Timed text starts at the first byte; other kinds two bytes in, so that a
  // text always begins at the third byte as it does behind a timed-text length.
  uint8_t area[2 + kTextSampleMaxBytes];
  const WebvttSampleRules rules{1, 0};
  uint64_t used = webvtt_write_header(buffer, budget);
  uint32_t cues = 0;
  for (uint32_t s = 0; s < sample_count; ++s) {
    SampleLocation location;
    if (!text_sample_location(reader, track_index, s, &location)) continue;
    // Two length bytes and at least one byte of text.
    const uint32_t smallest = kind == kSampleTimedText ? 3 : 1;
    if (location.size < smallest || location.size > kTextSampleMaxBytes) continue;
    // At the largest size the shifted sample ends exactly at the end of `area`.
    uint8_t* sample = kind == kSampleTimedText ? area : area + 2;
    uint64_t got = 0;
    // A short read counts as a failure, because the rest of the area would still hold bytes of an
    // earlier sample.
    if (!media::platform::files_read_at(file, location.position, sample, location.size, &got, &os_error) ||
        got != location.size) {
      continue;
    }
    // Only the start is clamped. With pts -5 and duration 20 the cue runs from 0 to 15, so it
    // still ends when the sample does.
    const int64_t start = location.pts < 0 ? 0 : location.pts;
    const uint64_t written = subtitle_sample_to_webvtt_with(rules, buffer + used, budget - used,
                                                            static_cast<uint32_t>(kind), start, sample_end(location),
                                                            sample, location.size);
    used += written;
    cues += written > 0 ? 1 : 0;
  }
  media::platform::files_close(file, &os_error);
  if (cues == 0) return none;
  return TextView{buffer, used};
}

}  // namespace media::subtitles
