// The two loops that turn a container's text tracks (3GPP timed text, UTF-8
// text, SSA/ASS) into WebVTT buffers for the cue store, one buffer a track.
// Both visit the samples the container reader can describe, in sample order,
// and write one cue block each (subtitle_webvtt_convert.h) behind the header.
//
// - embedded_subtitles_convert: the host's open. Every text track at once,
//   samples read through the file block source the reader already uses.
// - text_track_to_webvtt: the player's open, one track a call, samples read
//   by positional reads from the file opened again by its path.
//
// Both run on the opening thread before any cue consumer exists. Each call
// keeps its sample scratch on its own stack, so sessions opening at the same
// time never share it. Output buffers come from the caller's arena and live
// as long as its contents; nothing is allocated anywhere else.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/base/utf8_text.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"

namespace media::subtitles {

inline constexpr uint32_t kEmbeddedTextMaxTracks = 15;  // a sidecar takes the sixteenth cue track
inline constexpr uint32_t kTextTrackMaxSamples = 16384;
inline constexpr uint32_t kTextSampleMaxBytes = 8192;
inline constexpr uint64_t kHostTextTrackBudget = 4194304;   // 4 MiB
inline constexpr uint64_t kPlayerTextTrackBudget = 8388608; // 8 MiB

// What the host's loop lists: track ids and their WebVTT buffers, in track
// order. Buffers are the arena's; `count` entries are valid.
struct EmbeddedTextBuffers {
  uint32_t count;
  uint32_t track_ids[kEmbeddedTextMaxTracks];
  media::core::TextView buffers[kEmbeddedTextMaxTracks];
};

// The sample kind of a text codec (kSampleTimedText, kSampleUtf8Text,
// kSampleSsa), or -1 for a codec that is not converted.
int32_t text_codec_sample_kind(uint8_t codec);

// Clears `out`, then converts every usable text track (not refused, of codec
// 6, 8 or 9, with 1 to 16384 samples) while fewer than 15 are listed. A track
// is skipped when its worst-case output (16 bytes plus 56 + 3 * min(size,
// 8192) / 2 per describable sample) is above 4 MiB or the arena refuses it.
// Samples of 1 to 8192 bytes are read with file_block_source_read_at; one
// that cannot be read or gives no cue is skipped. Only tracks that gave a cue
// are listed. Nothing is converted until the reader can describe samples
// (container_can_seek). Returns true when a track was listed.
bool embedded_subtitles_convert(media::input::ContainerReader* reader, media::platform::FileBlockSource* source,
                                media::core::Arena* arena, EmbeddedTextBuffers* out);

// Waits for the container header (container_wait_header with the given ring
// and pump, at most 5 s) unless the reader can already describe samples,
// then converts track `track_index` read from `path`. Empty view when the
// codec is not 6, 8 or 9, the header is not ready, the track has no or more
// than 16384 samples, its worst-case output (16 bytes plus 48 + 3 * min(size,
// 8192) / 2 per describable sample) is above 8 MiB, the arena refuses it,
// the file cannot be opened, or no sample gave a cue. Samples under 3 bytes
// (timed text) or 1 byte, above 8192 bytes, or read short are skipped.
media::core::TextView text_track_to_webvtt(media::input::ContainerReader* reader, media::core::SpscRing* ring,
                                           media::input::ContainerPump pump, void* pump_context, const char* path,
                                           uint32_t track_index, media::core::Arena* arena);

}  // namespace media::subtitles
