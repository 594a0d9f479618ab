// An exclusive-mode render client of the default endpoint, as a test's fault
// injector uses it to steal the device from the engine: activate, read the
// mix format, probe formats, read the device period, initialise (which takes
// the device) and release (which gives it back).
//
// On the virtual endpoint, taking the device does what
// audio_virtual_set_exclusive(true) does (every open stream is invalidated,
// activations answer in-use) and the release undoes it; a second exclusive
// client answers kHrAudioDeviceInUse at its initialisation. On ALSA the
// client opens the first card's hardware device directly, which fails while
// anything else has it open. One thread owns a client; nothing is allocated.
#pragma once
#include <cstdint>

#include "engine/platform/audio/audio_endpoint.h"

namespace media::platform {

struct ExclusiveClient {
  AudioBackend backend;  // Auto while not activated
  uint8_t held;          // the device is this client's
  AudioMixFormat mix;
  void* alsa;            // snd_pcm_t*
};

void exclusive_client_construct(ExclusiveClient* client);
// kHrOk, or kHrAudioAlreadyInitialized. An endpoint held by another client
// still activates: its initialisation answers in-use.
uint32_t exclusive_client_activate(ExclusiveClient* client);
uint32_t exclusive_client_mix_format(ExclusiveClient* client, AudioMixFormat* out);
// kHrOk when the device takes `format` (integer PCM, `valid_bits` of each
// sample's container) in exclusive mode, kHrAudioUnsupportedFormat when not,
// kHrAudioNotInitialized before the activation.
uint32_t exclusive_client_format_supported(ExclusiveClient* client, const AudioStreamFormat* format,
                                           uint32_t valid_bits);
uint32_t exclusive_client_device_period(ExclusiveClient* client, int64_t* default_100ns);
// Takes the device: kHrOk, kHrAudioDeviceInUse while another holds it,
// kHrAudioAlreadyInitialized, kHrAudioNotInitialized, kHrInvalidArg.
uint32_t exclusive_client_initialize(ExclusiveClient* client, const AudioStreamFormat* format, uint32_t valid_bits,
                                     int64_t buffer_100ns, int64_t period_100ns);
// Gives the device back when held; the record is constructed again.
void exclusive_client_release(ExclusiveClient* client);

}  // namespace media::platform
