/*
 * Feeds AAC or Opus packets to a Media Foundation transform and hands out interleaved float
 * samples, remixed to the output layout and optionally faded in. Either open chooses the transform
 * and its types, then common_setup makes the buffers and starts streaming. Each submit or drain
 * call pulls at most one block into the single output buffer, and the caller must read or skip all
 * of it before the next such call. An open is refused while a transform exists, even one left by
 * an open that failed later on, so audio_decoder_close comes before another attempt.
 */
#include "engine/audio/audio_decoder.h"

#include <cstring>

namespace media::audio {

using namespace media::platform;

namespace {

// Always returns false, so a caller can record the result and leave in one statement.
bool decoder_fail(AudioDecoder* d, uint32_t hr) {
  d->last_hresult = int32_t(hr);
  return false;
}

uint32_t channel_bit_count(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// What every open does once the transform's types are set.
bool common_setup(AudioDecoder* d) {
  // The mask must name exactly as many speakers as there are channels: mask 0x3 goes with 2
  // channels only.
  if (channel_bit_count(d->decoder_mask) != d->decoder_channels ||
      !channel_layout_from_mask(d->decoder_mask, &d->layout)) {
    return decoder_fail(d, kAudioDecoderRefused);
  }
  d->output_channels = d->layout.output_channels;
  d->output_mask = d->layout.output_mask;
  // Counts the transform's channels, not the output's, at 4 bytes per float sample. Read offsets
  // into the output buffer are in these units, so stereo advances by 8 bytes a frame.
  d->bytes_per_frame = d->decoder_channels * 4;
  MfInputStreamInfo in{};
  MfOutputStreamInfo out{};
  uint32_t hr = mf_audio_transform_input_stream_info(d->transform, &in);
  if (hr != kHrOk) return decoder_fail(d, hr);
  hr = mf_audio_transform_output_stream_info(d->transform, &out);
  if (hr != kHrOk) return decoder_fail(d, hr);
  // Samples the transform brings itself would escape the fixed set, and
  // sizes past these would not fit the buffers made here.
  if ((out.flags & kMfOutputStreamProvidesSamples) != 0 || out.size > kAudioDecoderMaxOutputBytes ||
      in.size > kAudioDecoderInputBytes) {
    return decoder_fail(d, kHrUnexpected);
  }
  // The input size serves as a floor, so a transform reporting a small or zero output size still
  // gets a usable buffer.
  d->output_buffer_bytes = out.size > kAudioDecoderInputBytes ? out.size : kAudioDecoderInputBytes;
  // Alignment is at least 16 bytes; the buffer call takes it less one, as a mask, so 16 is passed
  // as 15.
  const uint32_t in_align = in.alignment < 16 ? 16 : in.alignment;
  const uint32_t out_align = out.alignment < 16 ? 16 : out.alignment;
  // A failure part-way returns without undoing anything; what was made stays in the decoder until
  // audio_decoder_close.
  for (auto& l : d->leases) {
    hr = mf_create_sample(&l.sample);
    if (hr == kHrOk) hr = mf_create_aligned_buffer(kAudioDecoderInputBytes, in_align - 1, &l.buffer);
    if (hr == kHrOk) hr = l.sample->add_buffer(l.buffer);
    if (hr == kHrOk) hr = l.sample->set_sample_time(0);
    if (hr == kHrOk) hr = l.sample->set_sample_duration(0);
    if (hr != kHrOk) return decoder_fail(d, hr);
  }
  hr = mf_create_sample(&d->output_sample);
  if (hr == kHrOk) hr = mf_create_aligned_buffer(d->output_buffer_bytes, out_align - 1, &d->output_buffer);
  if (hr == kHrOk) hr = d->output_sample->add_buffer(d->output_buffer);
  if (hr != kHrOk) return decoder_fail(d, hr);
  hr = mf_audio_transform_process_message(d->transform, kMfMessageNotifyBeginStreaming);
  if (hr == kHrOk) hr = mf_audio_transform_process_message(d->transform, kMfMessageNotifyStartOfStream);
  if (hr != kHrOk) return decoder_fail(d, hr);
  // Set last, because submit, read, drain and flush test it and must not touch a half-made
  // decoder.
  d->ready = 1;
  return true;
}

// Asks the transform for one block. True with nothing available is a normal outcome, so callers
// look at the frames available, not just the result. The old block is forgotten first, so a
// failure leaves nothing to read.
bool pull_output(AudioDecoder* d) {
  d->available = 0;
  d->read_offset = 0;
  mf_buffer_set_current_length(d->output_buffer, 0);
  MfOutputDataBuffer data{0, d->output_sample, 0};
  const uint32_t hr = mf_audio_transform_process_output(d->transform, &data);
  // Wanting more input is no error. During a drain no more input is coming, so the same answer
  // marks the end of the stream.
  if (hr == kHrMfNeedMoreInput) {
    if (d->draining) d->drained = 1;
    return true;
  }
  if (hr != kHrOk) return decoder_fail(d, hr);
  const uint32_t length = d->output_buffer->current_length;
  // AAC must deliver exactly one codec frame; with variable frames any non-empty whole number of
  // frames that fits is accepted, such as 7,680 bytes of stereo for 960 frames. A partial frame
  // would shift the channels of everything read after it.
  const bool whole = d->variable_frames
                         ? length > 0 && length % d->bytes_per_frame == 0 && length <= d->output_buffer_bytes
                         : length == kAacFrameSamples * d->bytes_per_frame;
  if (!whole) return decoder_fail(d, kHrUnexpected);
  d->available = length;
  // Counts frames as they are decoded, whether they are later read, skipped or flushed.
  d->frames_decoded += length / d->bytes_per_frame;
  return true;
}

// Drops unread samples, the fade and the drain marks. As flushing goes through here, a fade-in has
// to be set after the flush, not before. frames_decoded is left alone.
void reset_stream_state(AudioDecoder* d) {
  d->available = 0;
  d->read_offset = 0;
  d->fade_position = 0;
  d->fade_length = 0;
  d->draining = 0;
  d->drained = 0;
}

}  // namespace

// Overwrites the pointers without releasing anything, so it is for fresh storage; an open decoder
// goes through audio_decoder_close.
void audio_decoder_construct(AudioDecoder* d) {
  d->transform = nullptr;
  for (auto& l : d->leases) native_sample_lease_construct(&l);
  d->output_sample = nullptr;
  d->output_buffer = nullptr;
  d->bytes_per_frame = 0;
  d->available = 0;
  d->read_offset = 0;
  d->decoder_channels = 0;
  d->output_channels = 0;
  d->decoder_mask = 0;
  d->output_mask = 0;
  channel_layout_construct(&d->layout);
  std::memset(&d->config, 0, sizeof(d->config));
  d->frames_decoded = 0;
  d->fade_position = 0;
  d->fade_length = 0;
  d->draining = 0;
  d->drained = 0;
  d->variable_frames = 0;
  d->ready = 0;
  d->output_buffer_bytes = 0;
  d->last_hresult = 0;
}

bool aac_decoder_open(AudioDecoder* d, const uint8_t* config, uint32_t length, uint32_t track_rate) {
  if (d->transform != nullptr) return false;
  if (config == nullptr || length < 2 || length > 64) return decoder_fail(d, kAudioDecoderRefused);
  // The rate in the configuration must equal the track's, so the caller can rely on the track rate
  // for the decoded samples.
  if (aac_config_parse(config, length, &d->config) != kAacConfigPlayable || d->config.frequency != track_rate ||
      d->config.frequency > 48000 || d->config.channels > 6) {
    return decoder_fail(d, kAudioDecoderRefused);
  }
  uint32_t hr = mf_audio_transform_create(kMfClsidAacDecoder, &d->transform);
  if (hr != kHrOk) {
    // Leaves the pointer null after a failed creation, so close has nothing to destroy and another
    // open is not refused.
    d->transform = nullptr;
    return decoder_fail(d, hr);
  }
  MfAudioType input{};
  input.major_type = kMfMajorTypeAudio;
  input.subtype = kMfAudioFormatAac;
  input.rate = d->config.frequency;
  input.channels = d->config.channels;
  input.aac_payload_type = 0;
  // The extended wave header: payload type 0 (raw), audio profile
  // indication 0xFE (none stated), the rest 0; then the configuration.
  std::memset(input.user_data, 0, 12);
  // Bytes 2 and 3 form one little-endian 16-bit field, so setting the low byte alone gives 0x00FE.
  input.user_data[2] = 0xFE;
  std::memcpy(input.user_data + 12, config, length);
  // The 12 header bytes count as well: a 2-byte configuration gives 14.
  input.user_data_size = 12 + length;
  hr = mf_audio_transform_set_input_type(d->transform, &input);
  if (hr != kHrOk) return decoder_fail(d, hr);
  MfAudioType type{};
  bool found = false;
  // The transform lists the output types it offers; a failing call ends the list, and 16 bounds
  // the search. Only a float type with unchanged rate and channels will do, because nothing here
  // resamples.
  for (uint32_t i = 0; i < 16 && !found; ++i) {
    if (mf_audio_transform_get_output_type(d->transform, i, &type) != kHrOk) break;
    found = type.subtype == kMfAudioFormatFloat && type.rate == d->config.frequency &&
            type.channels == d->config.channels && type.bits_per_sample == 32;
  }
  if (!found) return decoder_fail(d, kHrMfInvalidMediaType);
  hr = mf_audio_transform_set_output_type(d->transform, &type);
  if (hr != kHrOk) return decoder_fail(d, hr);
  d->decoder_channels = d->config.channels;
  // The mask of the chosen type wins because it describes the order the samples really come in;
  // the configuration's mask fills in when the type states none.
  d->decoder_mask = type.channel_mask != 0 ? type.channel_mask : d->config.channel_mask;
  d->variable_frames = 0;
  return common_setup(d);
}

bool opus_decoder_open(AudioDecoder* d, uint32_t channels) {
  if (d->transform != nullptr) return false;
  if (channels != 1 && channels != 2) return decoder_fail(d, kAudioDecoderRefused);
  // Opus packets differ in duration, so pull_output must not insist on one fixed block size.
  d->variable_frames = 1;
  std::memset(&d->config, 0, sizeof(d->config));
  // There is no configuration to parse here, so the fields are filled by hand; Opus is decoded at
  // 48 kHz.
  d->config.frequency = 48000;
  d->config.channels = channels;
  d->config.channel_mask = channels == 1 ? kMaskMono : kMaskStereo;
  MfDecoderInfo found[kMfMaxDecoders];
  const uint32_t n = mf_enumerate_audio_decoders(kMfEnumSyncMft | kMfEnumLocalMft | kMfEnumSortAndFilter,
                                                 kMfAudioFormatOpus, found, kMfMaxDecoders);
  // Unlike the AAC path, which names its transform by class, this one depends on what the system
  // lists. No decoder found means refused; otherwise the first in the sorted list is used.
  if (n == 0) return decoder_fail(d, kAudioDecoderRefused);
  uint32_t hr = mf_audio_transform_activate(found[0], &d->transform);
  if (hr != kHrOk) {
    d->transform = nullptr;
    return decoder_fail(d, hr);
  }
  MfAudioType input{};
  input.major_type = kMfMajorTypeAudio;
  input.subtype = kMfAudioFormatOpus;
  input.rate = 48000;
  input.channels = channels;
  hr = mf_audio_transform_set_input_type(d->transform, &input);
  if (hr != kHrOk) return decoder_fail(d, hr);
  MfAudioType type{};
  bool matched = false;
  for (uint32_t i = 0; i < 16 && !matched; ++i) {
    if (mf_audio_transform_get_output_type(d->transform, i, &type) != kHrOk) break;
    matched = type.subtype == kMfAudioFormatFloat && type.rate == 48000 && type.channels == channels;
  }
  if (!matched) return decoder_fail(d, kHrMfInvalidMediaType);
  hr = mf_audio_transform_set_output_type(d->transform, &type);
  if (hr != kHrOk) return decoder_fail(d, hr);
  d->decoder_channels = channels;
  d->decoder_mask = type.channel_mask != 0 ? type.channel_mask : d->config.channel_mask;
  return common_setup(d);
}

bool audio_decoder_submit(AudioDecoder* d, const uint8_t* packet, uint32_t length, int64_t time,
                          int64_t duration) {
  // Unread samples must go first, since the pull at the end reuses the output buffer. These
  // refusals leave last_hresult unchanged, so it does not explain them.
  if (d->ready == 0 || d->read_offset < d->available || packet == nullptr || length == 0 ||
      length > kAudioDecoderInputBytes) {
    return false;
  }
  // A transform may hold on to an input sample after taking it, so a packet goes into a lease that
  // is free again, never into one still in use.
  NativeSampleLease* lease = nullptr;
  for (auto& l : d->leases) {
    if (native_sample_lease_free(&l)) {
      lease = &l;
      break;
    }
  }
  if (lease == nullptr) return decoder_fail(d, kHrMfNotAccepting);
  uint8_t* bytes = nullptr;
  uint32_t hr = mf_buffer_lock(lease->buffer, &bytes, nullptr, nullptr);
  if (hr != kHrOk) return decoder_fail(d, hr);
  std::memcpy(bytes, packet, length);
  mf_buffer_unlock(lease->buffer);
  // The copy does not set the buffer's length; without this the transform would not know how many
  // bytes are valid.
  hr = mf_buffer_set_current_length(lease->buffer, length);
  if (hr == kHrOk) hr = lease->set_sample_time(time);
  if (hr == kHrOk) hr = lease->set_sample_duration(duration);
  if (hr == kHrOk) hr = mf_audio_transform_process_input(d->transform, lease);
  if (hr != kHrOk) return decoder_fail(d, hr);
  // The packet has been accepted by now, but a decoder may need several before it yields samples,
  // so true can come with no frames.
  return pull_output(d);
}

uint32_t audio_decoder_read(AudioDecoder* d, float* destination, uint32_t capacity_bytes) {
  if (d->ready == 0 || destination == nullptr || d->output_channels == 0) return 0;
  uint32_t n = audio_decoder_frames_available(d);
  // Room is counted in output channels: 4,096 bytes hold 512 stereo frames. A capacity below one
  // frame gives 0.
  const uint32_t room = capacity_bytes / (4 * d->output_channels);
  if (room < n) n = room;
  if (n == 0) return 0;
  uint8_t* base = nullptr;
  const uint32_t hr = mf_buffer_lock(d->output_buffer, &base, nullptr, nullptr);
  if (hr != kHrOk) {
    d->last_hresult = int32_t(hr);
    return 0;
  }
  const float* in = reinterpret_cast<const float*>(base + d->read_offset);
  const uint32_t ic = d->decoder_channels, oc = d->output_channels;
  // The plain copy is sized by the decoder's channels, so it relies on a pass-through layout
  // having the same number on both sides.
  if (d->layout.pass_through) {
    std::memcpy(destination, in, size_t(n) * ic * 4);
  } else {
    for (uint32_t f = 0; f < n; ++f) {
      const float* frame = in + size_t(f) * ic;
      float* out = destination + size_t(f) * oc;
      for (uint32_t o = 0; o < oc; ++o) {
        float sum = 0.0f;
        // Each matrix row is an output channel and each column an input: weights 0.5 and 0.5 on
        // samples 0.2 and 0.6 give 0.4.
        for (uint32_t i = 0; i < ic; ++i) sum += d->layout.matrix[o][i] * frame[i];
        out[o] = sum;
      }
    }
  }
  mf_buffer_unlock(d->output_buffer);
  // Applied after the mix to the caller's copy. The position carries over between reads, so a fade
  // can span several blocks: with length 480, frame 0 is silent, frame 240 has gain 0.5, and
  // frames from 480 on are untouched.
  for (uint32_t f = 0; f < n && d->fade_position < d->fade_length; ++f) {
    const float gain = float(d->fade_position) / float(d->fade_length);
    for (uint32_t o = 0; o < oc; ++o) destination[size_t(f) * oc + o] *= gain;
    d->fade_position += 1;
  }
  d->read_offset += n * d->bytes_per_frame;
  return n;
}

// Discards frames without reading them. The fade position does not move, so a fade-in still starts
// at the first frame actually read.
uint32_t audio_decoder_skip(AudioDecoder* d, uint32_t frames) {
  uint32_t n = audio_decoder_frames_available(d);
  if (frames < n) n = frames;
  d->read_offset += n * d->bytes_per_frame;
  return n;
}

// Called repeatedly at the end of the stream, with the block emptied between calls, until it
// returns true with drained set. Each call brings at most one block.
bool audio_decoder_drain(AudioDecoder* d) {
  if (d->ready == 0 || d->read_offset < d->available) return false;
  // The end-of-stream and drain messages go out once; later calls just keep pulling. draining is
  // set only after both succeeded, so a failed attempt sends them again.
  if (!d->draining) {
    uint32_t hr = mf_audio_transform_process_message(d->transform, kMfMessageNotifyEndOfStream);
    if (hr == kHrOk) hr = mf_audio_transform_process_message(d->transform, kMfMessageCommandDrain);
    if (hr != kHrOk) return decoder_fail(d, hr);
    d->draining = 1;
  }
  if (d->drained) {
    d->available = 0;
    d->read_offset = 0;
    return true;
  }
  return pull_output(d);
}

bool audio_decoder_flush(AudioDecoder* d) {
  if (d->ready == 0) return false;
  uint32_t hr = mf_audio_transform_process_message(d->transform, kMfMessageCommandFlush);
  if (hr == kHrOk) hr = mf_audio_transform_process_message(d->transform, kMfMessageNotifyStartOfStream);
  // Done before the result is checked, so samples from before the flush cannot be read even when
  // the transform reports a failure.
  reset_stream_state(d);
  if (hr != kHrOk) return decoder_fail(d, hr);
  return true;
}

// Restarts the fade from silence, replacing one in progress. A length of 0 turns it off: the loop
// in audio_decoder_read never runs, so there is no division by zero.
void audio_decoder_set_fade_in(AudioDecoder* d, uint32_t frames) {
  d->fade_length = frames;
  d->fade_position = 0;
}

// Works on a decoder that is open, half opened or already closed, as each pointer is tested and
// then cleared. last_hresult is kept, so the reason for a failed open can still be read
// afterwards.
void audio_decoder_close(AudioDecoder* d) {
  if (d->transform != nullptr) {
    mf_audio_transform_process_message(d->transform, kMfMessageCommandFlush);
    mf_audio_transform_process_message(d->transform, kMfMessageNotifyEndStreaming);
    // The transform goes before the leases and the output sample, so that it lets go of any
    // samples it still holds before they are dropped.
    mf_audio_transform_destroy(d->transform);
    d->transform = nullptr;
  }
  for (auto& l : d->leases) native_sample_lease_drop_sample(&l);
  if (d->output_buffer != nullptr) mf_buffer_release(d->output_buffer);
  if (d->output_sample != nullptr) d->output_sample->release();
  d->output_buffer = nullptr;
  d->output_sample = nullptr;
  reset_stream_state(d);
  d->bytes_per_frame = 0;
  d->decoder_channels = 0;
  d->output_channels = 0;
  d->decoder_mask = 0;
  d->output_mask = 0;
  channel_layout_construct(&d->layout);
  d->frames_decoded = 0;
  d->variable_frames = 0;
  d->ready = 0;
  d->output_buffer_bytes = 0;
}

void audio_decoder_destroy(AudioDecoder* d) { audio_decoder_close(d); }

}  // namespace media::audio
