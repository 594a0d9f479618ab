#include "engine/platform/audio/exclusive_client.h"

#include <alsa/asoundlib.h>

#include "engine/platform/status.h"

namespace media::platform {

namespace {

// The first card's hardware device: exclusive by nature, unlike "default".
constexpr const char* kAlsaHardware = "hw:0,0";

snd_pcm_format_t exclusive_alsa_format(const AudioStreamFormat* format, uint32_t valid_bits) {
  if (format->is_float) return SND_PCM_FORMAT_UNKNOWN;
  if (format->bytes_per_sample == 2 && valid_bits == 16) return SND_PCM_FORMAT_S16_LE;
  if (format->bytes_per_sample == 4 && valid_bits == 24) return SND_PCM_FORMAT_S24_LE;
  if (format->bytes_per_sample == 4 && valid_bits == 32) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

bool virtual_takes(const ExclusiveClient* client, const AudioStreamFormat* format, uint32_t valid_bits) {
  bool depth = (format->bytes_per_sample == 2 && valid_bits == 16) ||
               (format->bytes_per_sample == 4 && (valid_bits == 24 || valid_bits == 32));
  return !format->is_float && depth && format->rate == client->mix.rate && format->channels == client->mix.channels;
}

uint32_t alsa_configure(snd_pcm_t* pcm, const AudioStreamFormat* format, uint32_t valid_bits, bool apply) {
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_format_t wanted = exclusive_alsa_format(format, valid_bits);
  if (wanted == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_any(pcm, params) < 0 ||
      snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, params, wanted) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, params, format->channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, params, format->rate, 0) < 0) {
    return kHrAudioUnsupportedFormat;
  }
  if (apply && snd_pcm_hw_params(pcm, params) < 0) return kHrAudioUnsupportedFormat;
  return kHrOk;
}

}  // namespace

void exclusive_client_construct(ExclusiveClient* client) {
  client->backend = AudioBackend::Auto;
  client->held = 0;
  client->mix = AudioMixFormat{0, 0, 0};
  client->alsa = nullptr;
}

uint32_t exclusive_client_activate(ExclusiveClient* client) {
  if (client->backend != AudioBackend::Auto) return kHrAudioAlreadyInitialized;
  const AudioBackend wanted = audio_system_backend();
  if (wanted != AudioBackend::Virtual) {
    snd_pcm_t* pcm = nullptr;
    int opened = snd_pcm_open(&pcm, kAlsaHardware, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (opened == 0) {
      client->alsa = pcm;
      client->backend = AudioBackend::Alsa;
      client->mix = AudioMixFormat{48000, 2, 0x3};
      return kHrOk;
    }
    if (opened == -EBUSY) return kHrAudioDeviceInUse;
    if (wanted == AudioBackend::Alsa) return kHrNotFound;
  }
  uint32_t hr = audio_endpoint_mix_format_of(nullptr, &client->mix);
  if (hr != kHrOk) return hr;
  client->backend = AudioBackend::Virtual;
  return kHrOk;
}

uint32_t exclusive_client_mix_format(ExclusiveClient* client, AudioMixFormat* out) {
  if (client->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (out == nullptr) return kHrPointer;
  *out = client->mix;
  return kHrOk;
}

uint32_t exclusive_client_format_supported(ExclusiveClient* client, const AudioStreamFormat* format,
                                           uint32_t valid_bits) {
  if (client->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (format == nullptr) return kHrPointer;
  if (client->backend == AudioBackend::Alsa) {
    return alsa_configure(static_cast<snd_pcm_t*>(client->alsa), format, valid_bits, false);
  }
  return virtual_takes(client, format, valid_bits) ? kHrOk : kHrAudioUnsupportedFormat;
}

uint32_t exclusive_client_device_period(ExclusiveClient* client, int64_t* default_100ns) {
  if (client->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (default_100ns == nullptr) return kHrPointer;
  // ALSA's hardware periods are set at the initialisation: 10 ms asked.
  *default_100ns = client->backend == AudioBackend::Alsa ? 100000 : audio_virtual_default_period_100ns();
  return kHrOk;
}

uint32_t exclusive_client_initialize(ExclusiveClient* client, const AudioStreamFormat* format, uint32_t valid_bits,
                                     int64_t buffer_100ns, int64_t period_100ns) {
  if (client->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (client->held) return kHrAudioAlreadyInitialized;
  if (format == nullptr || buffer_100ns <= 0 || period_100ns <= 0) return kHrInvalidArg;
  if (client->backend == AudioBackend::Alsa) {
    uint32_t hr = alsa_configure(static_cast<snd_pcm_t*>(client->alsa), format, valid_bits, true);
    if (hr != kHrOk) return hr;
  } else {
    if (!virtual_takes(client, format, valid_bits)) return kHrAudioUnsupportedFormat;
    if (!audio_virtual_try_take_exclusive()) return kHrAudioDeviceInUse;
  }
  client->held = 1;
  return kHrOk;
}

void exclusive_client_release(ExclusiveClient* client) {
  if (client->backend == AudioBackend::Virtual && client->held) audio_virtual_set_exclusive(false);
  if (client->alsa != nullptr) snd_pcm_close(static_cast<snd_pcm_t*>(client->alsa));
  exclusive_client_construct(client);
}

}  // namespace media::platform
