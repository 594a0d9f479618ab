// AudioCapture: mono 32-bit float sound for the voice recogniser from the
// default communications microphone, the loopback of the default render
// endpoint, or the loopback of this process's own output (activated
// asynchronously, waited for at most 5 s). The voice thread drains the
// device packets into a FrameRing of mono floats and takes samples out.
//
// A loopback whose endpoint will not convert is taken at its own format and
// resampled here to the rate asked for (mono), as the system's loopback
// converts: it hears whatever the output plays at (a layout the resampler
// cannot take, 3, 4, 5 or 7 channels, opens at its own rate). A microphone
// is never resampled: one that will not give the rate asked for opens at its
// own.
//
// Result codes: 0 done; 1 nothing to read; 2 refused (wrong state or
// argument); 3 device lost (the lost flag is set, final until closed and
// opened again); 4 failed (the HRESULT is in last_hresult).
//
// Thread: everything on the voice thread; the ring's producer and consumer
// are both that thread. No allocation after the open.
#pragma once
#include <cstdint>

#include "engine/audio/frame_ring.h"
#include "engine/audio/resampler.h"
#include "engine/base/arena.h"
#include "engine/platform/audio/capture_endpoint.h"

namespace media::audio {

struct AudioCaptureConfig {
  uint8_t source;          // 0 microphone, 1 system loopback, 2 own-process loopback
  uint32_t sample_rate;    // 8000 to 192000
  uint32_t ring_capacity;  // frames, a power of two
};

inline constexpr uint32_t kCaptureActivationTimeoutMs = 5000;
// Input frames a loopback's resampler holds: one 10 ms packet at 192 kHz
// with room to spare.
inline constexpr uint32_t kCaptureResamplerFrames = 4096;

struct AudioCapture {
  uint8_t has_client;
  platform::CaptureStream stream;
  FrameRing ring;
  uint32_t rate;               // of the delivered samples
  uint32_t stream_channels;
  uint32_t mix_channels;
  uint32_t mix_rate;
  uint8_t converted;
  uint8_t resampling;          // a loopback at mix_rate through `resampler`
  uint8_t started;
  uint8_t device_lost;
  int32_t last_hresult;
  uint64_t frames_captured;
  uint64_t frames_dropped;
  uint32_t packets;
  uint32_t silent_packets;
  uint32_t discontinuities;
  uint64_t first_packet_time;  // engine clock of the first packet, 100 ns
  AudioResampler resampler;    // buffers from the open's arena
};

// Sets every field: nothing open.
void audio_capture_construct(AudioCapture* capture);
// 0, or 2 (already open, frozen arena, rate outside 8000..192000, capacity
// 0 or not a power of two), or 4 with the HRESULT kept and everything made
// released (E_OUTOFMEMORY when the arena refuses the ring).
uint8_t audio_capture_open(AudioCapture* capture, core::Arena* arena, const AudioCaptureConfig* config);
// 0; 2 without a client, when started or when lost; 3 or 4 from the device.
uint8_t audio_capture_start(AudioCapture* capture);
// 0; 2 when not started.
uint8_t audio_capture_stop(AudioCapture* capture);
// Moves every waiting packet into the ring: 0 after at least one, 1 for
// none, 2 not started or lost, 3 or 4 from the device.
uint8_t audio_capture_read(AudioCapture* capture);
// Copies up to `count` samples out of the ring; returns how many.
uint32_t audio_capture_take(AudioCapture* capture, float* destination, uint32_t count);
void audio_capture_close(AudioCapture* capture);
// The own-process activation, waited for at most 5 s: the HRESULT
// (0x800705B4 on time-out).
uint32_t audio_capture_activate_loopback(AudioCapture* capture);

}  // namespace media::audio
