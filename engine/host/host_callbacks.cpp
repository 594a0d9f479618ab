/*
 * Carries calls from the engine to the callbacks that the host registered. Each thunk takes its
 * context as an EngineHandle, looks up the callback in its config and answers a fixed value when
 * there is none. Packets and pictures are first rewritten from the internal records into public
 * structs by the publish functions; these structs live on the thunk's stack, so the host may use
 * them only until its callback returns. Data pointers are passed on without copying what they
 * point to.
 */
#include "engine/host/host_callbacks.h"

#include <cstddef>

#include "engine/host/engine_handle.h"

namespace media::core {

// Pins the layout seen by the host: moving or resizing a field fails the build here instead of
// making a host read wrong offsets. The last field checked, height at 68, plus its 4 bytes gives
// the size of 72.
static_assert(sizeof(MediaVideoPacket) == 72 && offsetof(MediaVideoPacket, pts) == 32 &&
              offsetof(MediaVideoPacket, epoch) == 56 && offsetof(MediaVideoPacket, height) == 68);
static_assert(sizeof(MediaAudioPacket) == 56 && offsetof(MediaAudioPacket, config) == 16 &&
              offsetof(MediaAudioPacket, packet_flags) == 40 && offsetof(MediaAudioPacket, pts) == 48);
static_assert(sizeof(MediaPicture) == 120 && offsetof(MediaPicture, picture_flags) == 64 &&
              offsetof(MediaPicture, subtitle_text) == 80 && offsetof(MediaPicture, fill_scale) == 112);
static_assert(sizeof(MediaFrameInfo) == 64);

// The thunk passes a record with no initialiser, so a field added to MediaVideoPacket has to be
// assigned here as well.
void host_video_packet_publish(const HostVideoPacket* in, MediaVideoPacket* out) {
  out->data = in->data;
  out->size = in->size;
  out->nal_length_size = in->nal_length_size;
  out->config = in->config;
  out->config_size = in->config_size;
  out->video_codec = in->codec;
  out->pts = in->pts;
  out->dts = in->dts;
  out->duration = in->duration;
  out->epoch = in->epoch;
  // Bit 0 is key frame and bit 1 discontinuity, so a key frame right after a break gives 3.
  out->packet_flags = (in->key_frame ? 1u : 0u) | (in->discontinuity ? 2u : 0u);
  out->width = in->width;
  out->height = in->height;
}

void host_audio_packet_publish(const HostAudioPacket* in, MediaAudioPacket* out) {
  out->data = in->data;
  // Packets come from one sample of at most a few MiB; the public field is 32 bits.
  out->size = in->size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(in->size);
  out->reserved0 = 0;
  out->config = in->config;
  out->config_size = in->config_size;
  out->audio_codec = in->codec;
  out->sample_rate = in->sample_rate;
  out->channels = in->channels;
  // Copied as it is: host_audio_step already uses 2 for a discontinuity, the same bit as in video
  // packets.
  out->packet_flags = in->flags;
  out->reserved1 = 0;
  out->pts = in->pts;
}

void host_picture_publish(const HostPicture* in, MediaPicture* out) {
  out->pts = in->pts;
  out->duration = in->duration;
  out->generation = in->generation;
  out->sequence = in->sequence;
  out->width = in->width;
  out->height = in->height;
  out->plane_y = in->plane_y;
  out->plane_u = in->plane_u;
  out->plane_v = in->plane_v;
  out->stride_y = in->stride_y;
  out->stride_uv = in->stride_uv;
  // One bit per state, and they combine: valid planes on the first picture after a start that is
  // also rendered give 1 + 4 + 16 = 21.
  out->picture_flags = (in->planes_valid ? 1u : 0u) | (in->host_decoded ? 2u : 0u) |
                       (in->first_after_start ? 4u : 0u) | (in->tracking ? 8u : 0u) | (in->rendered ? 16u : 0u);
  out->zoom = in->zoom;
  out->center_x = in->center_x;
  out->center_y = in->center_y;
  out->subtitle_text = in->subtitle_text;
  out->banner_text = in->banner_text;
  out->stabilization_roll = in->stabilization_roll;
  out->quarter_turns = in->quarter_turns;
  out->mirrored = in->mirrored ? 1u : 0u;
  out->level_roll = in->level_roll;
  out->fill_scale = in->fill_scale;
  out->reserved = 0;
}

int64_t frame_callback_thunk(void* context, const MediaFrameInfo* frame) {
  const auto* engine = static_cast<const EngineHandle*>(context);
  if (engine->config.frame_callback == nullptr) return 0;
  // The host gets a copy, so whatever it writes there does not reach the caller's frame.
  MediaFrameInfo copy = *frame;
  return engine->config.frame_callback(engine->config.frame_user, &copy);
}

int64_t picture_callback_thunk(void* context, const HostPicture* picture) {
  const auto* engine = static_cast<const EngineHandle*>(context);
  if (engine->config.picture_callback == nullptr) return 0;
  MediaPicture record;
  host_picture_publish(picture, &record);
  return engine->config.picture_callback(engine->config.picture_user, &record);
}

int64_t host_video_decoder_thunk(void* context, const HostVideoPacket* packet) {
  const auto* engine = static_cast<const EngineHandle*>(context);
  // Answers 1 without a decoder, unlike the other thunks, which answer 0; callers must not treat
  // the two alike.
  if (engine->config.video_decoder_callback == nullptr) return 1;
  MediaVideoPacket record;
  host_video_packet_publish(packet, &record);
  return engine->config.video_decoder_callback(engine->config.decoder_user, &record);
}

int64_t host_audio_decoder_thunk(void* context, const HostAudioPacket* packet, float* output,
                                 uint32_t capacity_frames) {
  const auto* engine = static_cast<const EngineHandle*>(context);
  // Zero means no frames: host_audio_step takes such an answer as a packet without sound and goes
  // on.
  if (engine->config.audio_decoder_callback == nullptr) return 0;
  MediaAudioPacket record;
  host_audio_packet_publish(packet, &record);
  return engine->config.audio_decoder_callback(engine->config.decoder_user, &record, output, capacity_frames);
}

int64_t speech_synthesis_thunk(void* context, const char* phrase, uint32_t voice_index, int32_t speed,
                               float* output, uint32_t capacity) {
  const auto* engine = static_cast<const EngineHandle*>(context);
  if (engine->config.speak_callback == nullptr) return 0;
  // No public record is needed here: the arguments go through unchanged, and the host writes
  // straight into the caller's output, so it must keep to capacity.
  return engine->config.speak_callback(engine->config.speak_user, phrase, voice_index, speed, output, capacity);
}

}  // namespace media::core
