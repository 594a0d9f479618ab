// The synchronous audio decoder transforms of the Media Foundation stand-in:
// AAC through libavcodec's own "aac" decoder, Opus through the decoder the
// enumeration names (libavcodec's own "opus" first). They are the decoders
// ffmpeg picks by default, so their sound is ffmpeg's, bit for bit.
//
// Creation: the AAC decoder by its class id (mf_audio_transform_create), as
// the platform's is; any decoder from an enumeration record
// (mf_audio_transform_activate after mf_enumerate_audio_decoders).
//
// Protocol, as the engine drives a platform transform: set the input type
// (major type audio, the sub-type, rate, channels; for AAC the payload type
// and the user data: the 12-byte extended wave header followed by the
// AudioSpecificConfig); pick an output type from the available ones (index
// 0 float 32-bit interleaved, 1 16-bit PCM, both at the stream's rate and
// channel count, with the decoder's channel mask); read the stream
// information; begin streaming and start the stream; then process_input
// while it accepts (kHrMfNotAccepting when its queue is full or a drain is
// under way: take output first) and process_output into the caller's own
// sample until kHrMfNeedMoreInput. End of stream plus drain lets the last
// frames out; flush discards everything queued and decoded.
//
// Each queued input sample is held by one reference until its packet has
// gone to the decoder, so the engine's input leases stay busy exactly as
// long as on the platform.
//
// Memory: the decoder context, packet and frame are allocated at creation
// and when the input type is set, never per packet (libavcodec's own
// allocations inside its calls are its own).
// Threads: one thread at a time; the decoder runs on the caller's thread.
#pragma once
#include <cstdint>

#include "engine/platform/mf/mf_decoders.h"
#include "engine/platform/mf/mf_sample.h"

namespace media::platform {

struct MfGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(MfGuid) == 16);

constexpr bool mf_guid_equal(const MfGuid& a, const MfGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// The class id of the platform's AAC decoder transform.
inline constexpr MfGuid kMfClsidAacDecoder{0x32D186A7u, 0x218Fu, 0x4C75u,
                                           {0x88, 0x76, 0xDD, 0x77, 0x27, 0x3A, 0x89, 0x99}};

inline constexpr uint32_t kHrClassNotRegistered = 0x80040154u;  // REGDB_E_CLASSNOTREG
inline constexpr uint32_t kHrMfBufferTooSmall = 0xC00D36B1u;    // MF_E_BUFFERTOOSMALL

// The first field of the platform's major type GUID for audio ("auds").
inline constexpr uint32_t kMfMajorTypeAudio = 0x73647561u;

inline constexpr uint32_t kMfAudioUserDataBytes = 12 + 64;

// An audio media type as the stand-in describes it. Zero fields are absent
// attributes.
struct MfAudioType {
  uint32_t major_type;        // kMfMajorTypeAudio
  uint32_t subtype;           // kMfAudioFormat* tag
  uint32_t rate;              // MF_MT_AUDIO_SAMPLES_PER_SECOND
  uint32_t channels;          // MF_MT_AUDIO_NUM_CHANNELS
  uint32_t bits_per_sample;   // MF_MT_AUDIO_BITS_PER_SAMPLE
  uint32_t block_alignment;   // MF_MT_AUDIO_BLOCK_ALIGNMENT
  uint32_t bytes_per_second;  // MF_MT_AUDIO_AVG_BYTES_PER_SECOND
  uint32_t channel_mask;      // MF_MT_AUDIO_CHANNEL_MASK, speaker bits
  uint32_t aac_payload_type;  // MF_MT_AAC_PAYLOAD_TYPE: 0 raw
  uint32_t user_data_size;    // MF_MT_USER_DATA
  uint8_t user_data[kMfAudioUserDataBytes];
};

// MFT_INPUT_STREAM_INFO and MFT_OUTPUT_STREAM_INFO.
struct MfInputStreamInfo {
  int64_t max_latency;
  uint32_t flags;
  uint32_t size;           // bytes of the largest input sample, 0 any
  uint32_t max_lookahead;
  uint32_t alignment;      // 0 none required
};
struct MfOutputStreamInfo {
  uint32_t flags;
  uint32_t size;           // bytes an output buffer must hold
  uint32_t alignment;      // 0 none required
};

// Stream information flags, with the platform's values.
inline constexpr uint32_t kMfStreamWholeSamples = 0x001u;
inline constexpr uint32_t kMfStreamSingleSamplePerBuffer = 0x002u;
inline constexpr uint32_t kMfStreamFixedSampleSize = 0x004u;
inline constexpr uint32_t kMfOutputStreamProvidesSamples = 0x100u;
inline constexpr uint32_t kMfOutputStreamCanProvideSamples = 0x200u;

// MFT_OUTPUT_DATA_BUFFER without the event collection: the stand-in never
// returns events.
struct MfOutputDataBuffer {
  uint32_t stream_id;
  MfSampleApi* sample;  // the caller's; borrowed for the call
  uint32_t status;      // set to 0 by the transform
};

inline constexpr uint32_t kMfAudioInputQueue = 4;

struct MfAudioTransform;

// CoCreateInstance for a decoder class: 0 and the transform for the AAC
// decoder's class id; kHrClassNotRegistered for any other id;
// kHrMfCodecNotFound when libavcodec lacks the decoder; kHrOutOfMemory.
uint32_t mf_audio_transform_create(const MfGuid& clsid, MfAudioTransform** out);
// The transform of an enumeration record of mf_enumerate_audio_decoders:
// 0, kHrMfCodecNotFound (not an audio record, or the decoder is gone),
// kHrOutOfMemory, kHrPointer.
uint32_t mf_audio_transform_activate(const MfDecoderInfo& info, MfAudioTransform** out);
// Drops every queued sample and frees the transform. Null is harmless.
void mf_audio_transform_destroy(MfAudioTransform* t);

// kHrMfInvalidMediaType for another major type or sub-type than the
// decoder's, a rate of 0 or above 384000, channels outside 1..8, for AAC a
// payload type other than 0, user data shorter than the header plus two
// bytes or a header naming another payload type, and when the decoder
// refuses the configuration. Any output type set before is cleared.
uint32_t mf_audio_transform_set_input_type(MfAudioTransform* t, const MfAudioType* type);
// 0 and type `index` (0 float, 1 PCM 16), kHrMfNoMoreTypes past them,
// kHrMfTransformTypeNotSet before an input type.
uint32_t mf_audio_transform_get_output_type(MfAudioTransform* t, uint32_t index, MfAudioType* out);
// kHrMfInvalidMediaType unless the sub-type, bits, rate and channels are
// those of an available type; kHrMfTransformTypeNotSet before an input type.
uint32_t mf_audio_transform_set_output_type(MfAudioTransform* t, const MfAudioType* type);
// kHrMfTransformTypeNotSet before an input type (input) or output type (output).
uint32_t mf_audio_transform_input_stream_info(MfAudioTransform* t, MfInputStreamInfo* info);
uint32_t mf_audio_transform_output_stream_info(MfAudioTransform* t, MfOutputStreamInfo* info);
// kMfMessage* codes of mf_sample.h; kHrInvalidArg for any other.
uint32_t mf_audio_transform_process_message(MfAudioTransform* t, uint32_t message);
// 0 queued (one reference taken), kHrMfNotAccepting (queue full or
// draining), kHrMfTransformTypeNotSet, kHrInvalidArg for a sample without a
// buffer, kHrPointer.
uint32_t mf_audio_transform_process_input(MfAudioTransform* t, MfSampleApi* sample);
// Decodes into the first buffer of output->sample: the frames interleaved
// in the output type's format, the buffer's current length set to their
// bytes, the sample's time (the packet's) and duration (of the frames).
// 0; kHrMfNeedMoreInput; kHrMfTransformTypeNotSet without an output type;
// kHrMfStreamChange when the decoder changed its channels or rate (the
// available types then describe the new stream); kHrMfBufferTooSmall (the
// frames are kept for the next call); kHrInvalidArg for a sample without a
// buffer; kHrFail when the decoder fails (out of memory). A packet the
// decoder refuses as bad data is dropped and counted, and its place filled
// with silence: a whole frame for AAC, the packet's duration for Opus.
uint32_t mf_audio_transform_process_output(MfAudioTransform* t, MfOutputDataBuffer* output);

// Test hook: the decoded frames from now on lose their last `frames`
// frames (0 turns it off), as a decoder with another frame size would
// deliver them.
void mf_audio_transform_test_trim_output(MfAudioTransform* t, uint32_t frames);
// Test hook: the stream information answers these flags and sizes in place
// of its own (each value 0xFFFFFFFF keeps the transform's own).
void mf_audio_transform_test_stream_info(MfAudioTransform* t, uint32_t output_flags, uint32_t output_size,
                                         uint32_t input_size);
// Test hook: the available output types carry this channel mask (0 keeps
// the decoder's).
void mf_audio_transform_test_channel_mask(MfAudioTransform* t, uint32_t mask);
// Test hook: how many packets have gone to the decoder since creation.
uint64_t mf_audio_transform_packets_decoded(const MfAudioTransform* t);
// How many of them the decoder refused and were replaced by silence.
uint64_t mf_audio_transform_packets_rejected(const MfAudioTransform* t);

}  // namespace media::platform
