// AudioDecoder: one AAC or Opus track decoded by a platform decoder
// transform (engine/platform/mf): AAC by the AAC decoder's class id, Opus by
// the first synchronous local audio decoder the enumeration offers. One
// compressed packet at a time goes in through a free input lease of eight;
// 32-bit float PCM comes out of one reusable output sample, carried onto
// mono, stereo or 5.1 (ChannelLayout), with an optional fade-in after the
// caller discarded pre-roll.
//
// Calling order: construct; aac_decoder_open or opus_decoder_open; then per
// packet submit, and read or skip until its frames are gone (one packet in
// flight: a submit while frames are unread is refused); drain at the end of
// the stream, reading after each call, until it answers true with `drained`
// set; flush after a seek (then accepting packets again); close (or
// destroy, the same). A failed open leaves what it created for close.
//
// Results: the operations answer false (or 0 frames) on failure and store
// the HRESULT of the failing step in last_hresult; layout, rate and
// configuration refusals store kAudioDecoderRefused (0xA0000AAC).
//
// Threads: the owner's thread only (the media worker, or the host's audio
// thread); lease counts are atomic because a transform may let go of its
// input on a thread of its own. Memory: the transform, the leases' samples
// and buffers and the output sample are created by the open, nothing after.
#pragma once
#include <cstdint>

#include "engine/audio/aac_config.h"
#include "engine/platform/mf/mf_audio_transform.h"
#include "engine/platform/mf/native_sample_lease.h"

namespace media::audio {

inline constexpr uint32_t kAudioDecoderLeases = 8;
inline constexpr uint32_t kAudioDecoderInputBytes = 64 * 1024;
inline constexpr uint32_t kAudioDecoderMaxOutputBytes = 1024 * 1024;
inline constexpr uint32_t kAudioDecoderRefused = 0xA0000AACu;
inline constexpr uint32_t kAacFrameSamples = 1024;

struct AudioDecoder {
  platform::MfAudioTransform* transform;  // none when closed
  platform::NativeSampleLease leases[kAudioDecoderLeases];  // count 1 = free
  platform::MfSampleApi* output_sample;
  platform::MfMediaBuffer* output_buffer;
  uint32_t bytes_per_frame;   // decoder channels x 4
  uint32_t available;         // decoded bytes in the output buffer
  uint32_t read_offset;       // bytes of them already read or skipped
  uint32_t decoder_channels;
  uint32_t output_channels;
  uint32_t decoder_mask;
  uint32_t output_mask;
  ChannelLayout layout;
  AacConfig config;           // Opus: object type 0, 48000 Hz, the open's channels and mask
  uint32_t frames_decoded;
  uint32_t fade_position;
  uint32_t fade_length;       // frames; 0 no fade
  uint8_t draining;
  uint8_t drained;
  uint8_t variable_frames;    // Opus: any whole number of frames a packet
  uint8_t ready;              // the open completed; a failed open leaves 0 until close
  uint32_t output_buffer_bytes;
  int32_t last_hresult;
};

// In place: closed, eight free leases without samples, pass-through layout,
// everything else zero. Allocates nothing.
void audio_decoder_construct(AudioDecoder* decoder);

// `config` is the AudioSpecificConfig, 2 to 64 bytes. False when the
// decoder is already open (nothing changes), for a configuration of another
// length, one that does not parse as playable, whose frequency is not the
// track's or above 48000, or with more than six channels (these store
// kAudioDecoderRefused), or when a platform step fails.
bool aac_decoder_open(AudioDecoder* decoder, const uint8_t* config, uint32_t length, uint32_t track_rate);
// Mono or stereo only (else kAudioDecoderRefused, as when no decoder is
// enumerated); 48000 Hz.
bool opus_decoder_open(AudioDecoder* decoder, uint32_t channels);

// Decodes one packet (1 to 65536 bytes). False when not open, frames are
// unread, no lease is free (MF_E_NOTACCEPTING), the transform refuses the
// input, or the output is not a whole AAC frame (1024 samples) or, for
// Opus, not a non-zero whole number of frames within the output buffer
// (E_UNEXPECTED). True with nothing available when the transform needs
// more input first.
bool audio_decoder_submit(AudioDecoder* decoder, const uint8_t* packet, uint32_t length, int64_t time,
                          int64_t duration);
// Frames written to `destination` as interleaved f32 of output_channels,
// at most capacity_bytes / (4 x output_channels); 0 when none are available.
uint32_t audio_decoder_read(AudioDecoder* decoder, float* destination, uint32_t capacity_bytes);
// Frames discarded: the least of `frames` and those available.
uint32_t audio_decoder_skip(AudioDecoder* decoder, uint32_t frames);
// End of stream. False when not open or frames are unread, or on failure.
// True once drained (nothing more will come), else after pulling what the
// transform still holds (read it, then drain again).
bool audio_decoder_drain(AudioDecoder* decoder);
// After a seek: the transform forgets its input and starts a new stream;
// the available frames, the fade and the drain state are cleared whatever
// the result. False when not open or a message fails.
bool audio_decoder_flush(AudioDecoder* decoder);
// The fade-in over the next `frames` frames read, from silence.
void audio_decoder_set_fade_in(AudioDecoder* decoder, uint32_t frames);
// Release the transform and every sample; the record is closed again (the
// leases and last_hresult stay). Harmless on a closed decoder.
void audio_decoder_close(AudioDecoder* decoder);
void audio_decoder_destroy(AudioDecoder* decoder);

// Frames decoded and not yet read or skipped.
inline uint32_t audio_decoder_frames_available(const AudioDecoder* decoder) {
  return decoder->bytes_per_frame == 0 ? 0 : (decoder->available - decoder->read_offset) / decoder->bytes_per_frame;
}

}  // namespace media::audio
