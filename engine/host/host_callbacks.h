// Host callbacks: the engine never hands its own records to a host. Each of
// the five callbacks of MediaEngineConfig is reached through a trampoline
// that copies the internal record, field by field, into the fixed public
// record (on the trampoline's stack, valid only during the call), widens
// one-byte flags to the public u32 words and calls the host's function with
// the host's user pointer. The trampolines take the engine handle as their
// context; its configuration copy holds the functions and user pointers.
//
// Threads: a trampoline runs on the thread that makes the record (in host
// mode the thread inside step or ingest); a host must not call open, close
// or destroy of the same handle from inside a callback.
#pragma once
#include <cstdint>

#include "velio/velio.h"

namespace media::core {

// An access unit for the host's video decoder, as the host video path fills it.
struct HostVideoPacket {
  const uint8_t* data;     // length-prefixed NAL units; borrowed for the call
  uint32_t size;
  uint8_t nal_length_size;
  const uint8_t* config;   // avcC or hvcC body; borrowed
  uint32_t config_size;
  uint8_t codec;           // CodecId: 1 H.264, 2 HEVC
  int64_t pts;
  int64_t dts;
  int64_t duration;
  uint32_t epoch;
  uint8_t key_frame;
  uint8_t discontinuity;
  uint32_t width;
  uint32_t height;
};

// A compressed sound packet for the host's audio decoder (host audio path).
struct HostAudioPacket {
  const uint8_t* data;     // borrowed for the call
  uint64_t size;
  const uint8_t* config;   // the entry's codec configuration; borrowed
  uint32_t config_size;
  uint32_t codec;          // 4 AAC, 5 Opus
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t flags;          // bit 1: first packet after an open or seek
  int64_t pts;
};

// A processed picture of the host session, as per-picture processing fills it.
struct HostPicture {
  int64_t pts;
  int64_t duration;
  uint32_t generation;
  uint32_t sequence;
  uint32_t width;
  uint32_t height;
  const uint8_t* plane_y;  // null when the picture has no planes in memory
  const uint8_t* plane_u;
  const uint8_t* plane_v;
  uint32_t stride_y;
  uint32_t stride_uv;
  uint8_t planes_valid;
  uint8_t host_decoded;
  uint8_t first_after_start;
  uint8_t tracking;
  uint8_t rendered;
  float zoom;
  float center_x;
  float center_y;
  const char* subtitle_text;  // null when none
  const char* banner_text;    // null when none
  float stabilization_roll;
  uint32_t quarter_turns;
  uint8_t mirrored;
  float level_roll;
  float fill_scale;
};

using HostFrameThunk = int64_t (*)(void* context, const MediaFrameInfo* frame);
using HostPictureThunk = int64_t (*)(void* context, const HostPicture* picture);
using HostVideoDecoderThunk = int64_t (*)(void* context, const HostVideoPacket* packet);
// Answers the frames written into `output` (interleaved f32, the packet's
// channels, at most `capacity_frames`); below 1 is none.
using HostAudioDecoderThunk = int64_t (*)(void* context, const HostAudioPacket* packet, float* output,
                                          uint32_t capacity_frames);

// `context` is the engine handle (media::core::EngineHandle*). Each answers
// the host's result unchanged; the frame and picture results mean nothing.
int64_t frame_callback_thunk(void* context, const MediaFrameInfo* frame);
int64_t picture_callback_thunk(void* context, const HostPicture* picture);
int64_t host_video_decoder_thunk(void* context, const HostVideoPacket* packet);
int64_t host_audio_decoder_thunk(void* context, const HostAudioPacket* packet, float* output,
                                 uint32_t capacity_frames);
// 0 without calling anything when no speak callback is configured.
int64_t speech_synthesis_thunk(void* context, const char* phrase, uint32_t voice_index, int32_t speed,
                               float* output, uint32_t capacity);

// The public records, built as the trampolines build them (exposed so that
// the layouts can be checked against the internal records).
void host_video_packet_publish(const HostVideoPacket* in, MediaVideoPacket* out);
void host_audio_packet_publish(const HostAudioPacket* in, MediaAudioPacket* out);
void host_picture_publish(const HostPicture* in, MediaPicture* out);

}  // namespace media::core
