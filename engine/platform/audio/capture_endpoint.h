// Capture streams of the platform layer: shared mode, event-driven, packet
// by packet, with the operations the voice capture uses.
//
// Sources: the default communications microphone (ALSA's default capture
// device when one opens, otherwise the virtual microphone, which plays a
// WAV file in real time in 10 ms packets with scripted packet flags), the
// loopback of the default render endpoint, and the own-process loopback,
// activated asynchronously. On the virtual system both loopbacks read what
// this process's render streams released; with ALSA chosen there is no
// loopback (activation answers kHrNotFound).
//
// An ALSA device is taken in float samples at the rate and channel count
// asked for (its plug layer converts), and never read faster than real time
// allows, so a device that always has data (a null or file device) cannot
// keep a reader looping.
//
// A stream record belongs to one thread; the audio_virtual_* controls may be
// called from any thread.
#pragma once
#include <cstdint>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

inline constexpr uint32_t kCaptureFlagDiscontinuity = 0x1;
inline constexpr uint32_t kCaptureFlagSilent = 0x2;
inline constexpr uint32_t kCapturePacketFrames100ns = 100000;  // 10 ms packets
inline constexpr uint32_t kCaptureBufferBytes = 4096u * 32u;

enum CaptureSource : uint8_t { kCaptureMicrophone = 0, kCaptureSystemLoopback = 1, kCaptureProcessLoopback = 2 };

// The virtual microphone plays `path` (16-bit PCM or 32-bit float WAV, 1 to
// 8 channels); null: no microphone (activation answers kHrNotFound). While
// none is set, VELIO_AUDIO_MICROPHONE=FILE stands in: FILE is the default
// microphone, used in place of ALSA's capture device.
// `converts`: whether it accepts a mono float stream at its own rate.
void audio_virtual_set_microphone(const char* path, bool converts);
// Packet `index` (counted from the start of a stream) carries `flags`; at
// most 16 entries, cleared by audio_virtual_reset and by a new microphone.
void audio_virtual_script_packet(uint32_t index, uint32_t flags);
// While stalled, an own-process loopback activation never completes.
void audio_virtual_stall_activation(bool stalled);

struct CaptureStream {
  uint8_t source;
  uint8_t activated;
  uint8_t initialized;
  uint8_t started;
  uint8_t holding;
  uint8_t converting;          // delivers mono float at the requested rate
  uint32_t epoch;
  uint32_t rate;               // of the delivered packets
  uint32_t channels;
  uint32_t file_channels;
  uint32_t file_bits;          // 16 or 32 (float)
  uint32_t file_rate;
  uint64_t file_data_offset;
  uint64_t file_frames;
  uint64_t delivered_frames;
  uint32_t packet_index;
  uint32_t packet_frames;
  int64_t start_time;
  uint64_t loopback_read;      // frames of the loopback taken so far
  void* file;                  // FILE*
  void* alsa;                  // snd_pcm_t* of an ALSA microphone
  uint8_t alsa_gap;            // an overrun was recovered: the next packet is a discontinuity
  WaitableTimer timer;
  alignas(64) uint8_t buffer[kCaptureBufferBytes];
};

// The asynchronous activation: signals `completed` when done (or never,
// while stalled); the result then comes from capture_activation_result.
struct CaptureActivation {
  Event* completed;
  uint32_t result;
};

void capture_stream_construct(CaptureStream* stream);
// Sources 0 and 1. kHrNotFound without a microphone (or for ALSA asked for
// without a device, or a loopback with ALSA chosen);
// kHrAudioAlreadyInitialized when activated.
uint32_t capture_stream_activate(CaptureStream* stream, uint8_t source);
// Source 2: starts the activation; the completion event is signalled on the
// calling thread at once unless stalled.
uint32_t capture_stream_activate_process_loopback_async(CaptureStream* stream, CaptureActivation* activation);
// Mix format of the activated endpoint (the microphone's WAV format, or the
// render mix format for loopbacks).
uint32_t capture_stream_mix_format(CaptureStream* stream, AudioMixFormat* out, uint8_t* is_float,
                                   uint32_t* bits);
// A mono or the mix's channel count, float 32-bit; `convert` asks the engine
// to convert. kHrAudioUnsupportedFormat when the endpoint will not.
uint32_t capture_stream_initialize(CaptureStream* stream, uint32_t rate, uint32_t channels, bool convert,
                                   int64_t buffer_100ns);
WaitHandle capture_stream_event(const CaptureStream* stream);
uint32_t capture_stream_next_packet_size(CaptureStream* stream, uint32_t* frames);
// kHrAudioBufferEmpty when nothing waits.
uint32_t capture_stream_get_buffer(CaptureStream* stream, const uint8_t** data, uint32_t* frames,
                                   uint32_t* flags, uint64_t* device_position, uint64_t* counter_position);
uint32_t capture_stream_release_buffer(CaptureStream* stream, uint32_t frames);
uint32_t capture_stream_start(CaptureStream* stream);
uint32_t capture_stream_stop(CaptureStream* stream);
void capture_stream_release(CaptureStream* stream);

// Fed by render streams of float format: what this process plays.
void audio_loopback_feed(const float* frames, uint32_t count, uint32_t channels, uint32_t rate);

}  // namespace media::platform
