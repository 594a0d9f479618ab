#include "engine/platform/audio/capture_endpoint.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"

namespace media::platform {

void capture_virtual_reset();
void capture_virtual_invalidate();

namespace {

constexpr uint32_t kLoopbackFrames = 16384;
constexpr uint32_t kLoopbackChannels = 8;

struct CaptureSystem {
  std::mutex lock;
  char microphone[512] = {};
  bool converts = true;
  bool stalled = false;
  uint32_t epoch = 1;
  uint32_t script_index[16] = {};
  uint32_t script_flags[16] = {};
  uint32_t script_count = 0;
  // What this process played, as the render streams released it.
  float loopback[kLoopbackFrames * kLoopbackChannels] = {};
  uint64_t loopback_written = 0;
  uint32_t loopback_channels = 2;
  uint32_t loopback_rate = 48000;
};

CaptureSystem& capture_state() {
  static CaptureSystem s;
  return s;
}

// VELIO_AUDIO_MICROPHONE=FILE lets a WAV file (as audio_virtual_set_microphone
// takes it) stand in for the microphone when no test set one: it plays in
// real time as the default microphone, in place of any ALSA capture device.
// Read at each activation (an open), so a reset of the virtual system keeps it.
bool environment_microphone(char path[512]) {
  const char* value = std::getenv("VELIO_AUDIO_MICROPHONE");
  if (value == nullptr || value[0] == '\0' || std::strlen(value) >= 512) return false;
  std::strcpy(path, value);
  return true;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Finds the fmt and data chunks of a WAV file.
bool open_wav(CaptureStream* s, const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t h[12];
  if (std::fread(h, 1, 12, f) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
    std::fclose(f);
    return false;
  }
  bool have_fmt = false;
  for (;;) {
    uint8_t c[8];
    if (std::fread(c, 1, 8, f) != 8) break;
    const uint32_t size = le32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && size <= 64) {
      uint8_t fmt[64];
      if (std::fread(fmt, 1, size, f) != size) break;
      uint16_t tag = le16(fmt);
      if (tag == 0xFFFE && size >= 40) tag = le16(fmt + 24);
      s->file_channels = le16(fmt + 2);
      s->file_rate = le32(fmt + 4);
      s->file_bits = le16(fmt + 14);
      have_fmt = (tag == 1 && s->file_bits == 16) || (tag == 3 && s->file_bits == 32);
      if (size & 1) std::fseek(f, 1, SEEK_CUR);
    } else if (std::memcmp(c, "data", 4) == 0 && have_fmt) {
      s->file_data_offset = static_cast<uint64_t>(std::ftell(f));
      const uint32_t block = s->file_channels * (s->file_bits / 8);
      if (s->file_channels < 1 || s->file_channels > 8 || s->file_rate < 1000 || block == 0) break;
      s->file_frames = size / block;
      s->file = f;
      return true;
    } else {
      std::fseek(f, long(size + (size & 1)), SEEK_CUR);
    }
  }
  std::fclose(f);
  return false;
}

bool lost(const CaptureStream* s) {
  std::lock_guard<std::mutex> g(capture_state().lock);
  return s->epoch != capture_state().epoch;
}

uint32_t script_flags_for(uint32_t index) {
  std::lock_guard<std::mutex> g(capture_state().lock);
  const CaptureSystem& c = capture_state();
  uint32_t flags = 0;
  for (uint32_t i = 0; i < c.script_count; ++i) {
    if (c.script_index[i] == index) flags |= c.script_flags[i];
  }
  return flags;
}

void capture_alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_t* alsa_pcm(const CaptureStream* s) { return static_cast<snd_pcm_t*>(s->alsa); }

bool alsa_open(CaptureStream* s) {
  snd_pcm_t* pcm = nullptr;
  snd_lib_error_set_handler(capture_alsa_quiet);
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) != 0) return false;
  s->alsa = pcm;
  return true;
}

// Frames the ALSA device holds for us, at most what real time since the
// start allows plus 100 ms of slack for the device's own clock; -1 when the
// device is gone. An overrun is recovered and marks the next packet.
int64_t alsa_ready(CaptureStream* s) {
  snd_pcm_sframes_t avail = snd_pcm_avail(alsa_pcm(s));
  if (avail < 0) {
    if (snd_pcm_recover(alsa_pcm(s), int(avail), 1) < 0) return -1;
    if (snd_pcm_state(alsa_pcm(s)) == SND_PCM_STATE_PREPARED) snd_pcm_start(alsa_pcm(s));
    s->alsa_gap = 1;
    avail = snd_pcm_avail(alsa_pcm(s));
    if (avail < 0) return -1;
  }
  const int64_t elapsed = clock_now_100ns() - s->start_time;
  const int64_t allowed = (elapsed <= 0 ? 0 : elapsed * int64_t(s->rate) / kClockTicksPerSecond) + s->rate / 10 -
                          int64_t(s->delivered_frames);
  return avail < allowed ? int64_t(avail) : (allowed < 0 ? 0 : allowed);
}

// Frames the microphone has made available by now.
uint64_t microphone_ready(const CaptureStream* s) {
  if (!s->started) return s->delivered_frames;
  const int64_t elapsed = clock_now_100ns() - s->start_time;
  const uint64_t packets = elapsed <= 0 ? 0 : uint64_t(elapsed) / kCapturePacketFrames100ns;
  const uint64_t frames = packets * s->packet_frames;
  return frames < s->file_frames ? frames : s->file_frames;
}

}  // namespace

void capture_virtual_reset() {
  CaptureSystem& c = capture_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.microphone[0] = 0;
  c.converts = true;
  c.stalled = false;
  c.script_count = 0;
  ++c.epoch;
}

void capture_virtual_invalidate() {
  std::lock_guard<std::mutex> g(capture_state().lock);
  ++capture_state().epoch;
}

void audio_virtual_set_microphone(const char* path, bool converts) {
  CaptureSystem& c = capture_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.microphone[0] = 0;
  if (path != nullptr && std::strlen(path) < sizeof(c.microphone)) std::strcpy(c.microphone, path);
  c.converts = converts;
  c.script_count = 0;
}

void audio_virtual_script_packet(uint32_t index, uint32_t flags) {
  CaptureSystem& c = capture_state();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.script_count == 16) return;
  c.script_index[c.script_count] = index;
  c.script_flags[c.script_count] = flags;
  ++c.script_count;
}

void audio_virtual_stall_activation(bool stalled) {
  std::lock_guard<std::mutex> g(capture_state().lock);
  capture_state().stalled = stalled;
}

void audio_loopback_feed(const float* frames, uint32_t count, uint32_t channels, uint32_t rate) {
  if (frames == nullptr || channels == 0 || channels > kLoopbackChannels) return;
  CaptureSystem& c = capture_state();
  std::lock_guard<std::mutex> g(c.lock);
  if (channels != c.loopback_channels || rate != c.loopback_rate) {
    c.loopback_channels = channels;
    c.loopback_rate = rate;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t slot = (c.loopback_written + i) % kLoopbackFrames;
    std::memcpy(&c.loopback[slot * kLoopbackChannels], frames + uint64_t(i) * channels, channels * 4u);
  }
  c.loopback_written += count;
}

void capture_stream_construct(CaptureStream* s) {
  s->source = 0;
  s->activated = s->initialized = s->started = s->holding = s->converting = 0;
  s->epoch = 0;
  s->rate = s->channels = s->file_channels = s->file_bits = s->file_rate = 0;
  s->file_data_offset = s->file_frames = s->delivered_frames = 0;
  s->packet_index = s->packet_frames = 0;
  s->start_time = 0;
  s->loopback_read = 0;
  s->file = nullptr;
  s->alsa = nullptr;
  s->alsa_gap = 0;
  waitable_timer_construct(&s->timer);
}

uint32_t capture_stream_activate(CaptureStream* s, uint8_t source) {
  if (s->activated) return kHrAudioAlreadyInitialized;
  if (source > kCaptureProcessLoopback) return kHrInvalidArg;
  const AudioBackend wanted = audio_system_backend();
  char path[512];
  {
    std::lock_guard<std::mutex> g(capture_state().lock);
    std::memcpy(path, capture_state().microphone, sizeof(path));
  }
  const bool stand_in = source == kCaptureMicrophone && path[0] == 0 && environment_microphone(path);
  if (source == kCaptureMicrophone && !stand_in && wanted != AudioBackend::Virtual && alsa_open(s)) {
    std::lock_guard<std::mutex> g(capture_state().lock);
    s->epoch = capture_state().epoch;
    s->source = source;
    s->activated = 1;
    return kHrOk;
  }
  if (wanted == AudioBackend::Alsa && !stand_in) return kHrNotFound;
  {
    std::lock_guard<std::mutex> g(capture_state().lock);
    s->epoch = capture_state().epoch;
  }
  s->source = source;
  if (source == kCaptureMicrophone) {
    if (path[0] == 0 || !open_wav(s, path)) return kHrNotFound;
  }
  s->activated = 1;
  return kHrOk;
}

uint32_t capture_stream_activate_process_loopback_async(CaptureStream* s, CaptureActivation* a) {
  if (a == nullptr || a->completed == nullptr) return kHrPointer;
  bool stalled;
  {
    std::lock_guard<std::mutex> g(capture_state().lock);
    stalled = capture_state().stalled;
  }
  if (stalled) return kHrOk;
  a->result = capture_stream_activate(s, kCaptureProcessLoopback);
  event_signal(a->completed);
  return kHrOk;
}

uint32_t capture_stream_mix_format(CaptureStream* s, AudioMixFormat* out, uint8_t* is_float, uint32_t* bits) {
  if (!s->activated) return kHrAudioNotInitialized;
  if (out == nullptr) return kHrPointer;
  if (s->alsa != nullptr) {
    // What a shared microphone commonly runs at; the plug layer takes any other.
    *out = {48000, 2, 0x3};
    if (is_float != nullptr) *is_float = 1;
    if (bits != nullptr) *bits = 32;
    return kHrOk;
  }
  if (s->source == kCaptureMicrophone) {
    *out = {s->file_rate, s->file_channels, 0};
    if (is_float != nullptr) *is_float = s->file_bits == 32;
    if (bits != nullptr) *bits = s->file_bits;
    return kHrOk;
  }
  std::lock_guard<std::mutex> g(capture_state().lock);
  *out = {capture_state().loopback_rate, capture_state().loopback_channels, 0};
  if (is_float != nullptr) *is_float = 1;
  if (bits != nullptr) *bits = 32;
  return kHrOk;
}

uint32_t capture_stream_initialize(CaptureStream* s, uint32_t rate, uint32_t channels, bool convert,
                                   int64_t buffer_100ns) {
  if (!s->activated) return kHrAudioNotInitialized;
  if (s->initialized) return kHrAudioAlreadyInitialized;
  if (buffer_100ns <= 0 || rate == 0) return kHrInvalidArg;
  if (s->alsa != nullptr) {
    if (channels == 0 || channels > 8 || uint64_t(rate / 100) * channels * 4u > kCaptureBufferBytes) {
      return kHrAudioUnsupportedFormat;
    }
    const int64_t latency_us = buffer_100ns / 10 < 20000 ? 20000 : buffer_100ns / 10;
    if (snd_pcm_set_params(alsa_pcm(s), SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                           static_cast<unsigned>(latency_us > 2000000 ? 2000000 : latency_us)) < 0) {
      return kHrAudioUnsupportedFormat;
    }
    s->converting = convert ? 1 : 0;
    s->rate = rate;
    s->channels = channels;
    s->packet_frames = rate / 100;
    uint32_t os_error = 0;
    if (!waitable_timer_create(&s->timer, &os_error)) return hresult_from_win32(os_error);
    s->initialized = 1;
    return kHrOk;
  }
  AudioMixFormat mix;
  capture_stream_mix_format(s, &mix, nullptr, nullptr);
  bool converts;
  {
    std::lock_guard<std::mutex> g(capture_state().lock);
    converts = capture_state().converts || s->source != kCaptureMicrophone;
  }
  // The virtual endpoints fold channels but never change the rate.
  if (rate != mix.rate) return kHrAudioUnsupportedFormat;
  if (convert) {
    if (!converts || channels != 1) return kHrAudioUnsupportedFormat;
  } else if (channels != mix.channels) {
    return kHrAudioUnsupportedFormat;
  }
  s->converting = convert ? 1 : 0;
  s->rate = rate;
  s->channels = channels;
  s->packet_frames = rate / 100;
  if (uint64_t(s->packet_frames) * 32u > kCaptureBufferBytes) return kHrAudioBufferTooLarge;
  uint32_t os_error = 0;
  if (!waitable_timer_create(&s->timer, &os_error)) return hresult_from_win32(os_error);
  {
    std::lock_guard<std::mutex> g(capture_state().lock);
    s->loopback_read = capture_state().loopback_written;
  }
  s->initialized = 1;
  return kHrOk;
}

WaitHandle capture_stream_event(const CaptureStream* s) { return waitable_timer_wait_handle(&s->timer); }

uint32_t capture_stream_next_packet_size(CaptureStream* s, uint32_t* frames) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (frames == nullptr) return kHrPointer;
  if (lost(s)) return kHrAudioDeviceInvalidated;
  *frames = 0;
  if (!s->started) return kHrOk;
  if (s->alsa != nullptr) {
    const int64_t ready = alsa_ready(s);
    if (ready < 0) return kHrAudioDeviceInvalidated;
    *frames = static_cast<uint32_t>(ready < s->packet_frames ? ready : s->packet_frames);
    return kHrOk;
  }
  if (s->source == kCaptureMicrophone) {
    const uint64_t ready = microphone_ready(s) - s->delivered_frames;
    *frames = static_cast<uint32_t>(ready < s->packet_frames ? ready : s->packet_frames);
    return kHrOk;
  }
  std::lock_guard<std::mutex> g(capture_state().lock);
  const uint64_t ready = capture_state().loopback_written - s->loopback_read;
  *frames = static_cast<uint32_t>(ready < s->packet_frames ? ready : s->packet_frames);
  return kHrOk;
}

uint32_t capture_stream_get_buffer(CaptureStream* s, const uint8_t** data, uint32_t* frames, uint32_t* flags,
                                   uint64_t* device_position, uint64_t* counter_position) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (data == nullptr || frames == nullptr || flags == nullptr) return kHrPointer;
  if (lost(s)) return kHrAudioDeviceInvalidated;
  if (s->holding) return 0x88890003u;  // out of order
  uint32_t n = 0;
  capture_stream_next_packet_size(s, &n);
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (n == 0) return kHrAudioBufferEmpty;
  float* out = reinterpret_cast<float*>(s->buffer);
  const uint64_t position = s->source == kCaptureMicrophone ? s->delivered_frames : s->loopback_read;
  if (s->alsa != nullptr) {
    const snd_pcm_sframes_t got = snd_pcm_readi(alsa_pcm(s), out, n);
    if (got <= 0) {
      if (got < 0 && snd_pcm_recover(alsa_pcm(s), int(got), 1) < 0) return kHrAudioDeviceInvalidated;
      if (got < 0) s->alsa_gap = 1;
      return kHrAudioBufferEmpty;
    }
    n = static_cast<uint32_t>(got);
    if (s->alsa_gap) *flags |= kCaptureFlagDiscontinuity;
    s->alsa_gap = 0;
  } else if (s->source == kCaptureMicrophone) {
    const uint32_t block = s->file_channels * (s->file_bits / 8);
    uint8_t raw[kCaptureBufferBytes];
    FILE* f = static_cast<FILE*>(s->file);
    std::fseek(f, long(s->file_data_offset + s->delivered_frames * block), SEEK_SET);
    if (uint64_t(n) * block > sizeof(raw) || std::fread(raw, block, n, f) != n) return kHrFail;
    for (uint32_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (uint32_t c = 0; c < s->file_channels; ++c) {
        const uint8_t* p = raw + uint64_t(i) * block + c * (s->file_bits / 8);
        float v;
        if (s->file_bits == 32) {
          std::memcpy(&v, p, 4);
        } else {
          v = float(int16_t(le16(p))) / 32768.0f;
        }
        if (s->converting) {
          sum += v;
        } else {
          out[uint64_t(i) * s->channels + c] = v;
        }
      }
      if (s->converting) out[i] = sum / float(s->file_channels);
    }
    *flags = script_flags_for(s->packet_index);
  } else {
    std::lock_guard<std::mutex> g(capture_state().lock);
    CaptureSystem& c = capture_state();
    if (c.loopback_written - s->loopback_read > kLoopbackFrames) {
      s->loopback_read = c.loopback_written - n;
      *flags |= kCaptureFlagDiscontinuity;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const float* in = &c.loopback[((s->loopback_read + i) % kLoopbackFrames) * kLoopbackChannels];
      if (s->converting) {
        float sum = 0.0f;
        for (uint32_t ch = 0; ch < c.loopback_channels; ++ch) sum += in[ch];
        out[i] = sum / float(c.loopback_channels);
      } else {
        std::memcpy(out + uint64_t(i) * s->channels, in, s->channels * 4u);
      }
    }
  }
  s->holding = 1;
  *data = s->buffer;
  *frames = n;
  if (device_position != nullptr) *device_position = position;
  if (counter_position != nullptr)
    *counter_position = uint64_t(s->start_time) + position * kClockTicksPerSecond / s->rate;
  return kHrOk;
}

uint32_t capture_stream_release_buffer(CaptureStream* s, uint32_t frames) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (!s->holding) return 0x88890003u;
  if (lost(s)) return kHrAudioDeviceInvalidated;
  s->holding = 0;
  if (s->source == kCaptureMicrophone) {
    s->delivered_frames += frames;
  } else {
    s->loopback_read += frames;
  }
  ++s->packet_index;
  return kHrOk;
}

uint32_t capture_stream_start(CaptureStream* s) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (s->started) return kHrAudioNotStopped;
  if (lost(s)) return kHrAudioDeviceInvalidated;
  if (!waitable_timer_set_relative(&s->timer, kCapturePacketFrames100ns, kCapturePacketFrames100ns)) return kHrFail;
  if (s->alsa != nullptr) {
    if (snd_pcm_state(alsa_pcm(s)) != SND_PCM_STATE_PREPARED) snd_pcm_prepare(alsa_pcm(s));
    if (snd_pcm_start(alsa_pcm(s)) < 0) {
      waitable_timer_cancel(&s->timer);
      return kHrAudioDeviceInvalidated;
    }
  }
  s->start_time = clock_now_100ns() - int64_t(s->delivered_frames) * kClockTicksPerSecond / s->rate;
  s->started = 1;
  return kHrOk;
}

uint32_t capture_stream_stop(CaptureStream* s) {
  if (!s->initialized) return kHrAudioNotInitialized;
  s->started = 0;
  waitable_timer_cancel(&s->timer);
  if (s->alsa != nullptr) {
    snd_pcm_drop(alsa_pcm(s));
    snd_pcm_prepare(alsa_pcm(s));
  }
  return kHrOk;
}

void capture_stream_release(CaptureStream* s) {
  if (s->file != nullptr) std::fclose(static_cast<FILE*>(s->file));
  if (s->alsa != nullptr) snd_pcm_close(alsa_pcm(s));
  waitable_timer_destroy(&s->timer);
  capture_stream_construct(s);
}

}  // namespace media::platform
