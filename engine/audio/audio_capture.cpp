/*
 * Captures a microphone or loopback stream as mono float frames into a ring from which a consumer
 * takes them. Opening picks the stream format, preferring mono at the requested rate and otherwise
 * using the endpoint's own format, resampled or folded here. The expected order is construct,
 * open, start, repeated reads, stop and close, with takes drawing from the ring in between. Calls
 * that answer a status byte use 0 for success, 2 for a wrong state or argument, 3 for a lost
 * device and 4 for other failures; a read answers 1 when no packet was waiting.
 */
#include "engine/audio/audio_capture.h"

#include <cstring>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"

namespace media::audio {
namespace {

using namespace media::platform;

constexpr int64_t kBuffer100ns = 1000000;  // 100 ms

// Records the error and sorts it into lost device or other failure. The lost flag stays set and
// makes later starts and reads answer 2.
uint8_t fail(AudioCapture* c, uint32_t hr) {
  c->last_hresult = static_cast<int32_t>(hr);
  if (audio_hr_device_lost(hr)) {
    c->device_lost = 1;
    return 3;
  }
  return 4;
}

// Stops a running stream before letting it go, and can be called after a half-finished open. The
// ring is not touched, so frames already captured can still be taken afterwards.
void release(AudioCapture* c) {
  if (c->started) capture_stream_stop(&c->stream);
  c->started = 0;
  capture_stream_release(&c->stream);
  c->has_client = 0;
}

// Writes `frames` mono samples (zeros when data is null) into the ring.
void write_ring(AudioCapture* c, const float* data, uint32_t frames) {
  uint32_t done = 0;
  while (done < frames) {
    AudioWriteRegion region{};
    // The ring may grant less than was asked for, hence the loop. When it grants nothing the rest
    // of the input is dropped, so older unread frames win over new ones, and every frame is
    // counted as either captured or dropped.
    if (frame_ring_acquire_write(&c->ring, frames - done, &region) != kFrameRingOk) break;
    if (data != nullptr) {
      std::memcpy(region.data, data + done, uint64_t(region.frames) * 4);
    } else {
      std::memset(region.data, 0, uint64_t(region.frames) * 4);
    }
    frame_ring_commit_write(&c->ring, region.sequence, region.frames);
    done += region.frames;
  }
  c->frames_captured += done;
  c->frames_dropped += frames - done;
}

// A loopback the endpoint will not convert: its own format, resampled to
// mono at `rate` on the way into the ring; a format the resampler cannot
// take is delivered at its own rate, folded, as a microphone's is.
uint32_t open_resampled_loopback(AudioCapture* c, core::Arena* arena, uint32_t rate) {
  AudioMixFormat mix{};
  uint8_t is_float = 0;
  uint32_t bits = 0;
  uint32_t hr = capture_stream_mix_format(&c->stream, &mix, &is_float, &bits);
  if (hresult_failed(hr)) return hr;
  if (!is_float || bits != 32 || mix.channels < 1 || mix.channels > 32) return kHrAudioUnsupportedFormat;
  hr = capture_stream_initialize(&c->stream, mix.rate, mix.channels, false, kBuffer100ns);
  if (hresult_failed(hr)) return hr;
  c->mix_rate = mix.rate;
  c->mix_channels = mix.channels;
  c->stream_channels = mix.channels;
  // Set to the endpoint's rate first, as that is what gets delivered if the resampler cannot do
  // the conversion. Success then does not guarantee the requested rate; the record's rate field
  // tells which one applies.
  c->rate = mix.rate;
  c->converted = 0;
  if (!resampler_supported(mix.rate, mix.channels, rate, 1)) return kHrOk;
  resampler_construct(&c->resampler);
  if (!resampler_init(&c->resampler, arena, mix.rate, mix.channels, rate, 1, kCaptureResamplerFrames)) {
    return kHrOutOfMemory;
  }
  c->rate = rate;
  // Set only once the resampler is ready, because reads use this flag to choose their path.
  c->resampling = 1;
  return kHrOk;
}

// Resamples `frames` stream frames (silence when data is null) into the
// ring, each piece pulled out whole before the next goes in.
void write_resampled(AudioCapture* c, const float* data, uint32_t frames) {
  static constexpr uint32_t kZeroFloats = 2048;
  static const float kZeros[kZeroFloats] = {};
  const uint32_t channels = c->stream_channels;
  float out[256];
  for (uint32_t done = 0; done < frames;) {
    uint32_t n = frames - done;
    const float* in = kZeros;
    if (data != nullptr) {
      in = data + uint64_t(done) * channels;
    } else if (n > kZeroFloats / channels) {
      // The shared block of zeros holds 2048 floats, so silence goes in by pieces: 1024 frames for
      // stereo, 341 for six channels. With at most 32 channels a piece is never less than 64
      // frames.
      n = kZeroFloats / channels;
    }
    const uint32_t pushed = resampler_push(&c->resampler, in, n);
    for (uint32_t got = 0; (got = resampler_pull(&c->resampler, out, 256)) > 0;) write_ring(c, out, got);
    // Everything was pulled out, so only a broken record refuses input.
    if (pushed == 0) break;
    done += pushed;
  }
}

}  // namespace

// Sets every field without releasing anything first, so it belongs on a record that holds no open
// stream.
void audio_capture_construct(AudioCapture* c) {
  c->has_client = 0;
  capture_stream_construct(&c->stream);
  frame_ring_construct(&c->ring);
  c->rate = c->stream_channels = c->mix_channels = c->mix_rate = 0;
  c->converted = c->started = c->device_lost = 0;
  c->resampling = 0;
  c->last_hresult = 0;
  c->frames_captured = c->frames_dropped = 0;
  c->packets = c->silent_packets = c->discontinuities = 0;
  c->first_packet_time = 0;
  resampler_construct(&c->resampler);
}

// Makes the asynchronous activation look synchronous by blocking on an event until completion or
// the timeout. Only a successful result marks the record as having a client.
uint32_t audio_capture_activate_loopback(AudioCapture* c) {
  Event done;
  event_construct(&done);
  uint32_t os_error = 0;
  if (!event_create(&done, false, false, &os_error)) return hresult_from_win32(os_error);
  // The result starts as a failure, so success has to be reported explicitly by the completion.
  CaptureActivation activation{&done, kHrFail};
  uint32_t hr = capture_stream_activate_process_loopback_async(&c->stream, &activation);
  if (!hresult_failed(hr)) {
    const WaitHandle h = event_wait_handle(&done);
    const uint32_t w = wait_any(&h, 1, kCaptureActivationTimeoutMs);
    if (w == kWaitTimeout) {
      hr = hresult_from_win32(kErrorTimeout);
    } else if (w != kWaitObject0) {
      hr = hresult_from_win32(kErrorGenFailure);
    } else {
      hr = activation.result;
    }
  }
  event_destroy(&done);
  if (!hresult_failed(hr)) c->has_client = 1;
  return hr;
}

uint8_t audio_capture_open(AudioCapture* c, core::Arena* arena, const AudioCaptureConfig* config) {
  // A record that already has a client or a ring is turned away, so an opened record is not simply
  // opened again after closing: its ring is still there.
  if (c->has_client || c->ring.storage != nullptr || arena == nullptr || arena->frozen || config == nullptr)
    return 2;
  if (config->sample_rate < 8000 || config->sample_rate > 192000 || config->source > 2) return 2;
  const uint32_t cap = config->ring_capacity;
  // Accepts powers of two only: 4096 & 4095 is 0, while 3000 & 2999 is not.
  if (cap == 0 || (cap & (cap - 1)) != 0) return 2;
  uint32_t hr = kHrOk;
  if (config->source != kCaptureMicrophone) {
    if (config->source == kCaptureProcessLoopback) {
      hr = audio_capture_activate_loopback(c);
    } else {
      hr = capture_stream_activate(&c->stream, config->source);
      if (!hresult_failed(hr)) c->has_client = 1;
    }
    if (!hresult_failed(hr)) hr = capture_stream_initialize(&c->stream, config->sample_rate, 1, true, kBuffer100ns);
    if (!hresult_failed(hr)) {
      c->rate = config->sample_rate;
      c->stream_channels = 1;
      // Only an unsupported format leads to the endpoint's own format; any other loopback error
      // ends the open.
      c->converted = 1;
    } else if (hr == kHrAudioUnsupportedFormat) {
      hr = open_resampled_loopback(c, arena, config->sample_rate);
    }
  } else {
    hr = capture_stream_activate(&c->stream, config->source);
    if (!hresult_failed(hr)) c->has_client = 1;
    AudioMixFormat mix{};
    uint8_t is_float = 0;
    uint32_t bits = 0;
    if (!hresult_failed(hr)) hr = capture_stream_mix_format(&c->stream, &mix, &is_float, &bits);
    if (!hresult_failed(hr)) {
      c->mix_channels = mix.channels;
      c->mix_rate = mix.rate;
      hr = capture_stream_initialize(&c->stream, config->sample_rate, 1, true, kBuffer100ns);
      if (!hresult_failed(hr)) {
        c->rate = config->sample_rate;
        c->stream_channels = 1;
        c->converted = 1;
      } else if (is_float && bits == 32 && mix.channels >= 1 && mix.channels <= 32) {
        // The endpoint will not convert: take its own format and fold the
        // channels here.
        capture_stream_release(&c->stream);
        hr = capture_stream_activate(&c->stream, config->source);
        if (!hresult_failed(hr)) hr = capture_stream_initialize(&c->stream, mix.rate, mix.channels, false, kBuffer100ns);
        if (!hresult_failed(hr)) {
          // No resampling on this path: a 48000 Hz stereo microphone asked for 16000 Hz delivers
          // mono at 48000 Hz, and the caller has to read the rate from the record.
          c->rate = mix.rate;
          c->stream_channels = mix.channels;
          c->converted = 0;
        }
      }
    }
  }
  // The ring comes last, so its memory is taken from the arena only when the stream has been set
  // up. Four bytes is one mono float frame.
  if (!hresult_failed(hr) && !frame_ring_create(&c->ring, arena, cap, 4)) hr = kHrOutOfMemory;
  // All failures from either branch meet here, so a partly opened stream is released in one place.
  // The answer is 4 even when the error means a lost device.
  if (hresult_failed(hr)) {
    release(c);
    c->last_hresult = static_cast<int32_t>(hr);
    return 4;
  }
  c->frames_captured = c->frames_dropped = 0;
  c->packets = c->silent_packets = c->discontinuities = 0;
  c->first_packet_time = 0;
  c->device_lost = 0;
  c->last_hresult = 0;
  return 0;
}

uint8_t audio_capture_start(AudioCapture* c) {
  if (!c->has_client || c->started || c->device_lost) return 2;
  const uint32_t hr = capture_stream_start(&c->stream);
  if (hresult_failed(hr)) return fail(c, hr);
  c->started = 1;
  return 0;
}

uint8_t audio_capture_stop(AudioCapture* c) {
  if (!c->started) return 2;
  // Cleared before the call, so a failing stop still leaves the record stopped and closing does
  // not stop it a second time.
  c->started = 0;
  const uint32_t hr = capture_stream_stop(&c->stream);
  return hresult_failed(hr) ? fail(c, hr) : 0;
}

// Drains every waiting packet without blocking. A failure part way returns at once, but the frames
// written before it stay in the ring and in the counters.
uint8_t audio_capture_read(AudioCapture* c) {
  if (!c->started || c->device_lost) return 2;
  const WaitHandle event = capture_stream_event(&c->stream);
  // A poll with zero timeout whose result is ignored: the packet size query decides whether there
  // is anything to read.
  wait_any(&event, 1, 0);
  uint32_t size = 0;
  uint32_t hr = capture_stream_next_packet_size(&c->stream, &size);
  if (hresult_failed(hr)) return fail(c, hr);
  uint32_t seen = 0;
  while (size != 0) {
    const uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    uint64_t device_position = 0, counter_position = 0;
    hr = capture_stream_get_buffer(&c->stream, &data, &frames, &flags, &device_position, &counter_position);
    // An empty buffer ends the drain normally and is not recorded as an error.
    if (hr == kHrAudioBufferEmpty) break;
    if (hresult_failed(hr)) return fail(c, hr);
    if (c->packets == 0) c->first_packet_time = counter_position;
    ++c->packets;
    ++seen;
    if (flags & kCaptureFlagDiscontinuity) ++c->discontinuities;
    // Tested before the silent flag because silence must pass through the resampler too; writing
    // zeros straight to the ring would use the stream's frame count instead of the output rate's.
    // The packet's data is not read when it is flagged silent.
    if (c->resampling) {
      if (flags & kCaptureFlagSilent) ++c->silent_packets;
      write_resampled(c, (flags & kCaptureFlagSilent) ? nullptr : reinterpret_cast<const float*>(data), frames);
    } else if (flags & kCaptureFlagSilent) {
      ++c->silent_packets;
      write_ring(c, nullptr, frames);
    } else if (c->stream_channels == 1) {
      write_ring(c, reinterpret_cast<const float*>(data), frames);
    } else {
      // Folds to mono in small pieces on the stack.
      const float* in = reinterpret_cast<const float*>(data);
      float mono[256];
      for (uint32_t at = 0; at < frames;) {
        const uint32_t n = frames - at < 256 ? frames - at : 256;
        for (uint32_t i = 0; i < n; ++i) {
          float sum = 0.0f;
          for (uint32_t ch = 0; ch < c->stream_channels; ++ch) sum += in[uint64_t(at + i) * c->stream_channels + ch];
          // Averaging instead of summing keeps full-scale input within full scale: 0.5 and 0.1
          // fold to 0.3.
          mono[i] = sum / float(c->stream_channels);
        }
        write_ring(c, mono, n);
        at += n;
      }
    }
    // The packet's memory is given back only after its samples have been copied out. The full
    // frame count is returned even if the ring had to drop some of them.
    hr = capture_stream_release_buffer(&c->stream, frames);
    if (hresult_failed(hr)) return fail(c, hr);
    hr = capture_stream_next_packet_size(&c->stream, &size);
    if (hresult_failed(hr)) return fail(c, hr);
  }
  return seen > 0 ? 0 : 1;
}

// Looks only at the ring, not at the stream's state, so it also works while stopped or after
// closing. The count is in mono frames and becomes bytes for the ring.
uint32_t audio_capture_take(AudioCapture* c, float* destination, uint32_t count) {
  if (destination == nullptr) return 0;
  return frame_ring_read(&c->ring, destination, uint64_t(count) * 4);
}

void audio_capture_close(AudioCapture* c) { release(c); }

}  // namespace media::audio
