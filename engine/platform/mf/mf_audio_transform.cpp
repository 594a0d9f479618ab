/*
 * Turns compressed AAC or Opus samples into interleaved float or 16-bit PCM, with the pump
 * standing between the caller's samples and libavcodec. Setting the input type opens a decoder
 * context, and setting the output type fixes the format that output calls write. Each output call
 * asks the pump for a frame, then either copies it, fills a gap with silence, or reports a stream
 * change that clears the output type. The types, the pump and a running clock for untimed frames
 * live in one struct without locks, so calls on one transform must not overlap.
 */
#include "engine/platform/mf/mf_audio_transform.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "engine/platform/libav_log.h"
#include "engine/platform/mf/mf_libav_pump.h"

namespace media::platform {

// The create path hands this value to the pump as its queue capacity, so it must fit the pump's
// own limit.
static_assert(kMfAudioInputQueue <= kMfPumpMaxQueue);

// State of one decoder instance. `decoder_*` describes what the stream now delivers, while
// `output` is the format the caller agreed to; process_output compares each frame with `output`,
// and a mismatch refreshes `decoder_*` and clears `output_set`.
struct MfAudioTransform {
  const AVCodec* codec;
  MfLibavPump pump;     // the decoder (opened by each input type), its input queue and the frames at hand
  uint32_t input_subtype;  // the decoder's own: AAC or Opus
  uint8_t input_set;
  MfAudioType input;
  uint32_t decoder_rate;      // what the decoder says it produces
  uint32_t decoder_channels;
  uint32_t decoder_mask;      // speaker bits, 0 when the decoder gives no order
  uint8_t output_set;
  MfAudioType output;
  int64_t next_time;          // for frames without a time of their own
  uint32_t last_frames;       // of the last decoded frame, 0 before the first
  // The trim and the mask are off at 0; the three stream information overrides below are off at
  // kKeep.
  uint32_t test_trim;
  uint32_t test_mask;
  uint32_t test_output_flags;
  uint32_t test_output_size;
  uint32_t test_input_size;
};

namespace {

// Marks a stream information override as unset. Zero could not do so, because 0 is itself a usable
// override for flags and sizes.
constexpr uint32_t kKeep = 0xFFFFFFFFu;
// The speaker bits the platform and libavcodec number alike (front left up
// to top back right).
constexpr uint64_t kSpeakerBits = 0x3FFFFull;

// Upper bound in samples per channel, used for the advertised buffer size and as the cap on a
// silent gap. 5760 is 120 ms at 48 kHz.
uint32_t max_frames(const MfAudioTransform* t) {
  // An AAC frame is 1024 samples, or 2048 when the decoder finds spectral
  // band replication inside; an Opus packet lasts at most 120 ms.
  return t->input_subtype == kMfAudioFormatAac ? 2048u : 5760u;
}

// Takes the stream's shape from the opened context and falls back on the input type where the
// decoder reports nothing yet. Because rate and channels are checked in the input type, neither
// result is 0, which later divisions by the rate rely on.
void read_decoder_layout(MfAudioTransform* t) {
  t->decoder_rate = t->pump.ctx->sample_rate > 0 ? uint32_t(t->pump.ctx->sample_rate) : t->input.rate;
  t->decoder_channels = t->pump.ctx->ch_layout.nb_channels > 0 ? uint32_t(t->pump.ctx->ch_layout.nb_channels) : t->input.channels;
  t->decoder_mask = 0;
  if (t->pump.ctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && (t->pump.ctx->ch_layout.u.mask & ~kSpeakerBits) == 0) {
    t->decoder_mask = uint32_t(t->pump.ctx->ch_layout.u.mask);
  }
}

// Builds an available type from the `decoder_*` fields, so its answer changes after a stream
// change. Stereo at 48000 gives a block of 8 bytes and 384000 bytes per second for index 0, and 4
// and 192000 for index 1. Any nonzero index yields PCM; callers bound it.
void describe(const MfAudioTransform* t, uint32_t index, MfAudioType* type) {
  std::memset(type, 0, sizeof(*type));
  const uint32_t bytes = index == 0 ? 4 : 2;
  type->major_type = kMfMajorTypeAudio;
  type->subtype = index == 0 ? kMfAudioFormatFloat : kMfAudioFormatPcm;
  type->rate = t->decoder_rate;
  type->channels = t->decoder_channels;
  type->bits_per_sample = bytes * 8;
  type->block_alignment = bytes * t->decoder_channels;
  type->bytes_per_second = type->block_alignment * t->decoder_rate;
  type->channel_mask = t->test_mask != 0 ? t->test_mask : t->decoder_mask;
}

// Scales by 32768 and clamps before the cast, since converting an out-of-range float to an integer
// is undefined. 0.5 becomes 16384, 1.0 scales to 32768 and is held at 32767, and -1.0 gives
// exactly -32768.
int16_t to_pcm16(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

// Interleaves `frames` frames of the decoded planar (or packed) float
// samples into `dst` in the output format.
bool interleave(const AVFrame* f, uint32_t frames, uint32_t channels, bool pcm16, uint8_t* dst) {
  // Other sample formats are refused before anything is written, because the loop below reads the
  // planes as floats.
  const auto format = static_cast<AVSampleFormat>(f->format);
  if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) return false;
  const bool planar = format == AV_SAMPLE_FMT_FLTP;
  auto* out_f = reinterpret_cast<float*>(dst);
  auto* out_s = reinterpret_cast<int16_t*>(dst);
  for (uint32_t c = 0; c < channels; ++c) {
    // Planar data has one plane per channel, read with step 1; packed data has a single plane,
    // read from offset c with step `channels`. In stereo, frame 3 of channel 1 lands at output
    // index 7 either way.
    const float* in = reinterpret_cast<const float*>(planar ? f->extended_data[c] : f->extended_data[0]);
    const uint32_t step = planar ? 1 : channels;
    const uint32_t first = planar ? 0 : c;
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = in[first + size_t(i) * step];
      if (pcm16) {
        out_s[size_t(i) * channels + c] = to_pcm16(v);
      } else {
        out_f[size_t(i) * channels + c] = v;
      }
    }
  }
  return true;
}

// Silence in place of a packet the decoder refused, as long as the packet
// lasts: a whole AAC frame, or the packet's duration for Opus (else the
// last frame's length), so the sound keeps its place on the timeline.
uint32_t fill_gap(MfAudioTransform* t, MfSampleApi* sample) {
  uint32_t frames = t->last_frames;
  if (t->input_subtype == kMfAudioFormatAac) {
    frames = 1024;
  } else if (t->pump.gap_duration > 0) {
    // Durations are in 100 ns units: 200000 (20 ms) at 48000 Hz gives 960 frames.
    frames = uint32_t(std::llround(double(t->pump.gap_duration) * t->output.rate / 1e7));
  }
  // With neither a duration nor an earlier frame to go by, 20 ms is assumed.
  if (frames == 0) frames = t->output.rate / 50;
  // Keeps the silence within the size output_stream_info advertises by default, however long the
  // packet claims to be.
  if (frames > max_frames(t)) frames = max_frames(t);
  const uint64_t bytes = uint64_t(frames) * t->output.block_alignment;
  MfMediaBuffer* b = nullptr;
  if (sample->get_buffer_by_index(0, &b) != kHrOk) return kHrInvalidArg;
  if (bytes > b->max_length) {
    mf_buffer_release(b);
    return kHrMfBufferTooSmall;
  }
  uint8_t* dst = nullptr;
  const uint32_t hr = mf_buffer_lock(b, &dst, nullptr, nullptr);
  if (hr == kHrOk) {
    // All-zero bytes are silence in both output formats, so no case split is needed.
    std::memset(dst, 0, bytes);
    mf_buffer_unlock(b);
    mf_buffer_set_current_length(b, uint32_t(bytes));
  }
  mf_buffer_release(b);
  if (hr != kHrOk) return hr;
  // Cleared only once the silence is written; the error returns above leave the gap pending.
  t->pump.gap = 0;
  // INT64_MIN means the lost packet had no time, so the running clock stands in. Moving the clock
  // on by the gap's length keeps later untimed frames in place: 1024 frames at 48000 Hz add 213333
  // units.
  const int64_t time = t->pump.gap_time != INT64_MIN ? t->pump.gap_time : t->next_time;
  const int64_t duration = int64_t(frames) * 10000000 / t->output.rate;
  t->next_time = time + duration;
  sample->set_sample_time(time);
  sample->set_sample_duration(duration);
  return kHrOk;
}

// Shared by both ways of creation. The braces zero the whole struct, so the codec context stays
// null until an input type is set. On success the caller owns the result and frees it with
// mf_audio_transform_destroy.
uint32_t create_over(const AVCodec* codec, uint32_t subtype, MfAudioTransform** out) {
  auto* t = new (std::nothrow) MfAudioTransform{};
  if (t == nullptr) return kHrOutOfMemory;
  t->codec = codec;
  t->input_subtype = subtype;
  t->pump.capacity = kMfAudioInputQueue;
  t->pump.conceal = 1;
  t->pump.packet = av_packet_alloc();
  t->pump.frame = av_frame_alloc();
  t->test_output_flags = kKeep;
  t->test_output_size = kKeep;
  t->test_input_size = kKeep;
  // Either allocation may have failed alone; destroy copes with the null ones, as libav's free
  // functions accept them.
  if (t->pump.packet == nullptr || t->pump.frame == nullptr) {
    mf_audio_transform_destroy(t);
    return kHrOutOfMemory;
  }
  *out = t;
  return kHrOk;
}

}  // namespace

uint32_t mf_audio_transform_create(const MfGuid& clsid, MfAudioTransform** out) {
  if (out == nullptr) return kHrPointer;
  *out = nullptr;
  if (!mf_guid_equal(clsid, kMfClsidAacDecoder)) return kHrClassNotRegistered;
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  if (codec == nullptr) return kHrMfCodecNotFound;
  return create_over(codec, kMfAudioFormatAac, out);
}

// The record's name picks the decoder, while its format decides which sub-type set_input_type will
// accept later.
uint32_t mf_audio_transform_activate(const MfDecoderInfo& info, MfAudioTransform** out) {
  if (out == nullptr) return kHrPointer;
  *out = nullptr;
  if (info.video != 0 || info.name == nullptr || (info.format != kMfFormatAac && info.format != kMfFormatOpus)) {
    return kHrMfCodecNotFound;
  }
  const AVCodec* codec = avcodec_find_decoder_by_name(info.name);
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_AUDIO) return kHrMfCodecNotFound;
  return create_over(codec, info.format == kMfFormatAac ? kMfAudioFormatAac : kMfAudioFormatOpus, out);
}

void mf_audio_transform_destroy(MfAudioTransform* t) {
  if (t == nullptr) return;
  mf_pump_drop_queue(&t->pump);
  av_frame_free(&t->pump.frame);
  av_packet_free(&t->pump.packet);
  avcodec_free_context(&t->pump.ctx);
  delete t;
}

// The checks come before any change, so a type they reject leaves the current stream running. Once
// the queue is dropped, a failure leaves the transform without input or output type, and a new
// input type must be set.
uint32_t mf_audio_transform_set_input_type(MfAudioTransform* t, const MfAudioType* type) {
  if (type == nullptr) return kHrPointer;
  if (type->major_type != kMfMajorTypeAudio || type->subtype != t->input_subtype || type->rate == 0 ||
      type->rate > 384000 || type->channels == 0 || type->channels > 8 || type->user_data_size > kMfAudioUserDataBytes) {
    return kHrMfInvalidMediaType;
  }
  const uint8_t* extradata = nullptr;
  uint32_t extradata_size = 0;
  if (t->input_subtype == kMfAudioFormatAac) {
    // Raw frames only; the wave header's own payload type must agree.
    if (type->aac_payload_type != 0 || type->user_data_size < 12 + 2) return kHrMfInvalidMediaType;
    // The payload type is the first 16-bit field of the header, stored little-endian.
    const uint16_t header_payload = uint16_t(type->user_data[0] | type->user_data[1] << 8);
    if (header_payload != 0) return kHrMfInvalidMediaType;
    extradata = type->user_data + 12;
    extradata_size = type->user_data_size - 12;
  } else if (type->user_data_size > 0) {
    extradata = type->user_data;
    extradata_size = type->user_data_size;
  }
  // Queued packets and the frame at hand belong to the old stream and must go before its context
  // is replaced.
  mf_pump_drop_queue(&t->pump);
  mf_pump_frame_done(&t->pump);
  t->input_set = 0;
  t->output_set = 0;
  avcodec_free_context(&t->pump.ctx);
  libav_log_quiet();
  t->pump.ctx = avcodec_alloc_context3(t->codec);
  if (t->pump.ctx == nullptr) return kHrOutOfMemory;
  if (extradata_size > 0) {
    // libavcodec requires zeroed padding after the extradata because its readers may run past the
    // end. The context takes ownership and frees it, hence libav's allocator.
    t->pump.ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (t->pump.ctx->extradata == nullptr) return kHrOutOfMemory;
    std::memcpy(t->pump.ctx->extradata, extradata, extradata_size);
    t->pump.ctx->extradata_size = static_cast<int>(extradata_size);
  }
  t->pump.ctx->sample_rate = static_cast<int>(type->rate);
  av_channel_layout_default(&t->pump.ctx->ch_layout, static_cast<int>(type->channels));
  // Ticks of 100 ns, the unit of sample times, so process_output can use a frame's pts as the
  // sample time without conversion.
  t->pump.ctx->pkt_timebase = AVRational{1, 10000000};
  t->pump.ctx->thread_count = 1;
  if (avcodec_open2(t->pump.ctx, t->codec, nullptr) < 0) {
    avcodec_free_context(&t->pump.ctx);
    return kHrMfInvalidMediaType;
  }
  t->input = *type;
  t->input_set = 1;
  // A drain begun on the old stream must not carry over to the fresh decoder.
  t->pump.draining = 0;
  t->pump.eof_sent = 0;
  t->next_time = 0;
  t->last_frames = 0;
  read_decoder_layout(t);
  return kHrOk;
}

uint32_t mf_audio_transform_get_output_type(MfAudioTransform* t, uint32_t index, MfAudioType* out) {
  if (out == nullptr) return kHrPointer;
  if (!t->input_set) return kHrMfTransformTypeNotSet;
  if (index > 1) return kHrMfNoMoreTypes;
  describe(t, index, out);
  return kHrOk;
}

// Matches five fields and then stores its own description, not the caller's. The caller's
// alignment, byte rate and channel mask are thus ignored, and `output.block_alignment` always fits
// the format.
uint32_t mf_audio_transform_set_output_type(MfAudioTransform* t, const MfAudioType* type) {
  if (type == nullptr) return kHrPointer;
  if (!t->input_set) return kHrMfTransformTypeNotSet;
  for (uint32_t index = 0; index < 2; ++index) {
    MfAudioType available;
    describe(t, index, &available);
    if (type->major_type == available.major_type && type->subtype == available.subtype &&
        type->bits_per_sample == available.bits_per_sample && type->rate == available.rate &&
        type->channels == available.channels) {
      t->output = available;
      t->output_set = 1;
      return kHrOk;
    }
  }
  return kHrMfInvalidMediaType;
}

uint32_t mf_audio_transform_input_stream_info(MfAudioTransform* t, MfInputStreamInfo* info) {
  if (info == nullptr) return kHrPointer;
  if (!t->input_set) return kHrMfTransformTypeNotSet;
  info->max_latency = 0;
  info->flags = kMfStreamWholeSamples | kMfStreamSingleSamplePerBuffer;
  info->size = t->test_input_size != kKeep ? t->test_input_size : 0;
  info->max_lookahead = 0;
  info->alignment = 0;
  return kHrOk;
}

// Needs the output type because the size depends on its block alignment: AAC to stereo float gives
// 2048 * 8 = 16384 bytes. Test overrides are applied last and replace the value whole.
uint32_t mf_audio_transform_output_stream_info(MfAudioTransform* t, MfOutputStreamInfo* info) {
  if (info == nullptr) return kHrPointer;
  if (!t->output_set) return kHrMfTransformTypeNotSet;
  info->flags = kMfStreamWholeSamples | kMfStreamSingleSamplePerBuffer;
  if (t->input_subtype == kMfAudioFormatAac) info->flags |= kMfStreamFixedSampleSize;
  if (t->test_output_flags != kKeep) info->flags = t->test_output_flags;
  info->size = t->test_output_size != kKeep ? t->test_output_size : max_frames(t) * t->output.block_alignment;
  info->alignment = 0;
  return kHrOk;
}

uint32_t mf_audio_transform_process_message(MfAudioTransform* t, uint32_t message) {
  return mf_pump_message(&t->pump, message);
}

// Only the input type is needed here, so packets can be queued while the output type is being
// renegotiated after a stream change.
uint32_t mf_audio_transform_process_input(MfAudioTransform* t, MfSampleApi* sample) {
  if (sample == nullptr) return kHrPointer;
  if (!t->input_set) return kHrMfTransformTypeNotSet;
  return mf_pump_queue_input(&t->pump, sample);
}

// Any early return before mf_pump_frame_done leaves the frame with the pump, which is how a stream
// change or a too small buffer loses no sound.
uint32_t mf_audio_transform_process_output(MfAudioTransform* t, MfOutputDataBuffer* output) {
  if (output == nullptr || output->sample == nullptr) return kHrPointer;
  output->status = 0;
  if (!t->input_set || !t->output_set) return kHrMfTransformTypeNotSet;
  const uint32_t pumped = mf_pump_next_frame(&t->pump);
  if (pumped != kHrOk) return pumped;
  if (t->pump.gap) return fill_gap(t, output->sample);
  const AVFrame* f = t->pump.frame;
  // These values may become the `decoder_*` fields or divisors below, so a frame without a usable
  // rate or channel count is discarded here.
  if (f->nb_samples < 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) {
    mf_pump_frame_done(&t->pump);
    return kHrFail;
  }
  if (uint32_t(f->ch_layout.nb_channels) != t->output.channels || uint32_t(f->sample_rate) != t->output.rate) {
    // The frames stay for the output type the caller sets next.
    t->decoder_rate = uint32_t(f->sample_rate);
    t->decoder_channels = uint32_t(f->ch_layout.nb_channels);
    t->decoder_mask = 0;
    if (f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && (f->ch_layout.u.mask & ~kSpeakerBits) == 0) {
      t->decoder_mask = uint32_t(f->ch_layout.u.mask);
    }
    // Further output calls answer kHrMfTransformTypeNotSet until the caller picks one of the new
    // types.
    t->output_set = 0;
    return kHrMfStreamChange;
  }
  const uint32_t decoded = uint32_t(f->nb_samples);
  // The comparison keeps the unsigned subtraction from wrapping: trimming 1100 from 1024 gives 0
  // frames, not a huge count.
  const uint32_t frames = t->test_trim < decoded ? decoded - t->test_trim : 0;
  const uint64_t bytes = uint64_t(frames) * t->output.block_alignment;
  MfMediaBuffer* b = nullptr;
  if (output->sample->get_buffer_by_index(0, &b) != kHrOk) return kHrInvalidArg;
  if (bytes > b->max_length) {
    mf_buffer_release(b);
    return kHrMfBufferTooSmall;
  }
  uint8_t* dst = nullptr;
  uint32_t hr = mf_buffer_lock(b, &dst, nullptr, nullptr);
  // A failed lock short-circuits, so interleave never sees an unset `dst`.
  const bool ok = hr == kHrOk &&
                  interleave(f, frames, t->output.channels, t->output.subtype == kMfAudioFormatPcm, dst);
  if (hr == kHrOk) mf_buffer_unlock(b);
  if (ok) mf_buffer_set_current_length(b, uint32_t(bytes));
  mf_buffer_release(b);
  // Read before mf_pump_frame_done, after which the frame is no longer this call's to use.
  const int64_t time = f->pts != AV_NOPTS_VALUE ? f->pts : t->next_time;
  const int64_t duration = int64_t(decoded) * 10000000 / t->output.rate;
  // The frame is given up even if the copy failed, so a frame that cannot be converted is not met
  // again on the next call.
  mf_pump_frame_done(&t->pump);
  if (!ok) return hr != kHrOk ? hr : kHrFail;
  // The clock advances by the untrimmed length, while the sample reports the trimmed one. With 24
  // of 1024 frames trimmed at 48000 Hz, the clock moves 213333 units and the sample lasts 208333.
  t->next_time = time + duration;
  t->last_frames = decoded;
  output->sample->set_sample_time(time);
  output->sample->set_sample_duration(int64_t(frames) * 10000000 / t->output.rate);
  return kHrOk;
}

void mf_audio_transform_test_trim_output(MfAudioTransform* t, uint32_t frames) { t->test_trim = frames; }

void mf_audio_transform_test_stream_info(MfAudioTransform* t, uint32_t output_flags, uint32_t output_size,
                                         uint32_t input_size) {
  t->test_output_flags = output_flags;
  t->test_output_size = output_size;
  t->test_input_size = input_size;
}

// Takes effect when a type is next described; an output type already set keeps its mask until it
// is set again.
void mf_audio_transform_test_channel_mask(MfAudioTransform* t, uint32_t mask) { t->test_mask = mask; }

uint64_t mf_audio_transform_packets_decoded(const MfAudioTransform* t) { return t->pump.packets; }

uint64_t mf_audio_transform_packets_rejected(const MfAudioTransform* t) { return t->pump.rejected; }

}  // namespace media::platform
