// The output sink: plays the engine's processed sound through a shared-mode,
// event-driven render stream of the platform layer. The media worker writes
// frames into the sink's FrameRing in place (begin_write, commit_write) and
// calls the pump every pass; the pump refills the device buffer from the
// ring when the endpoint's period event is signalled. There is no render
// thread.
//
// The sink survives the loss of its device: a virtual clock keeps consuming
// the ring in real time, the stream reopens on the new default endpoint at
// once when the default changes, and otherwise every 0.2 s. Clock readings
// (AudioSinkClock) carry a stream generation that changes at every
// discontinuity (start, stop, flush, underrun edges, stream drop and reopen),
// so the master clock re-anchors.
//
// Status codes: 0 done; 1 nothing to do now (device buffer full, or the
// event not signalled); 2 refused (wrong state or bad argument); 3 device
// lost; 4 failed (the HRESULT is in last_hresult).
//
// Threads: every operation on the media worker. Only the device-changed
// flag (set by the notification thread), the state, last HRESULT and total
// silence count (read by report threads) cross threads, all std::atomic.
// No allocation after the open: the ring comes from the arena given there.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/audio_clock.h"
#include "engine/audio/frame_ring.h"
#include "engine/audio/output_gain.h"
#include "engine/base/arena.h"
#include "engine/platform/audio/audio_endpoint.h"

namespace media::audio {

struct AudioSinkFormat {
  uint32_t sample_rate;
  uint16_t channels;
  uint16_t bytes_per_sample;
  uint8_t is_float;
};
static_assert(sizeof(AudioSinkFormat) == 12);

// The abstract output the worker writes to.
class IAudioSink {
 public:
  virtual ~IAudioSink() = default;
  virtual void format(AudioSinkFormat* out) = 0;
  virtual uint8_t begin_write(uint32_t frames, AudioWriteRegion* region) = 0;
  virtual uint8_t commit_write(uint64_t sequence, uint32_t frames) = 0;
  virtual uint8_t clock(AudioSinkClock* reading) = 0;
};

struct AudioSinkConfig {
  uint32_t sample_rate;          // Hz, not 0
  uint16_t channels;             // 1 to 8
  uint16_t bytes_per_sample;     // 2, 3 or 4 integer; 4 float
  uint8_t is_float;              // 0 or 1
  uint32_t ring_capacity;        // frames, a power of two; also the largest period
  uint32_t requested_period;     // frames; 0: the minimum shared period
  uint32_t channel_mask;         // 0: the default for the channel count
  const char16_t* endpoint_id;   // null: the default endpoint, following changes
  uint8_t allow_conversion;
};

// The user's volume as the worker keeps it: 0 to 2, and mute.
struct AudioGainSource {
  float volume;
  uint8_t muted;
};

enum AudioSinkState : uint8_t { kSinkHealthy = 0, kSinkDeviceLost = 3, kSinkFailed = 4 };

inline constexpr uint32_t kSinkInjectNone = 0;

class Win32WasapiAudioSink;

// Device notifications land here; the object lives inside the sink.
struct AudioSinkNotifications {
  platform::AudioNotificationClient client;
  std::atomic<uint8_t> device_changed;
};

class alignas(64) Win32WasapiAudioSink final : public IAudioSink {
 public:
  ~Win32WasapiAudioSink() override;
  void format(AudioSinkFormat* out) override;
  uint8_t begin_write(uint32_t frames, AudioWriteRegion* region) override;
  uint8_t commit_write(uint64_t sequence, uint32_t frames) override;
  uint8_t clock(AudioSinkClock* reading) override;

  uint8_t has_client;                 // the stream below is activated
  platform::RenderStream stream;
  AudioSinkNotifications notifications;
  FrameRing ring;
  AudioSinkFormat opened;
  platform::AudioStreamFormat stream_format;
  uint32_t channel_mask;
  // What the endpoint takes: the stream's own format, or with conversion
  // the endpoint's mix format that the stream is converted into.
  uint32_t endpoint_channels;
  uint32_t endpoint_mask;
  char16_t requested_id[platform::kAudioEndpointIdUnits];
  char16_t current_id[platform::kAudioEndpointIdUnits];
  uint64_t device_frequency;
  int64_t counter_frequency;
  uint64_t frames_written;
  uint64_t silence_end;
  uint64_t earlier_frames;
  // When the current stream took over from the one before it (a lost
  // device's virtual clock, or a reopened endpoint), 100 ns, and the
  // silence played until then: with its position, how much of the stream
  // so far was sound, and how long its start held the sound.
  int64_t stream_start_time;
  uint64_t stream_start_silence;
  uint64_t virtual_base;
  int64_t virtual_start;
  int64_t next_reopen;
  uint32_t inject_hresult;            // at the next refill
  uint32_t inject_hold_ms;
  int64_t refuse_until;
  uint32_t period_frames;
  uint32_t requested_period;
  uint32_t ring_capacity;
  uint32_t buffer_frames;
  uint32_t generation;
  uint8_t running;
  uint8_t client_started;
  uint8_t in_underrun;
  uint8_t conversion;
  uint8_t allow_conversion;
  uint8_t follow_default;
  uint32_t underruns;
  uint32_t forced_silence;
  uint64_t underrun_frames;
  uint8_t notifications_registered;
  uint8_t reopening;
  uint8_t reopen_failing;
  uint32_t device_losses;
  uint32_t detachments;                // streams released: losses and moves to a new default
  uint32_t reopens;
  uint32_t reopen_failures;
  uint32_t default_switches;
  uint32_t injected_faults;
  uint32_t last_loss_hresult;
  uint32_t last_reopen_hresult;
  OutputGainStage* gain_ramp;
  const AudioGainSource* gain_source;
  std::atomic<uint32_t> last_hresult;
  std::atomic<uint8_t> state;
  std::atomic<uint64_t> silence_total;
};

// Constructs in place at `storage` (64-byte aligned, sizeof bytes): cleared
// fields, follow default on, generation 1, state 4.
Win32WasapiAudioSink* wasapi_sink_init(void* storage);

// 0, 2 (a configuration check failed, already open, frozen arena, or no
// usable period), 3 (activation answered the device-lost family), 4.
uint8_t wasapi_sink_open(Win32WasapiAudioSink* sink, core::Arena* arena, const AudioSinkConfig* config);
// Moves ring frames to the device when it wants them; `force` refills without
// waiting for the event. Never blocks. 0, 1, 2 (not running or unhealthy), 4.
uint8_t wasapi_sink_pump(Win32WasapiAudioSink* sink, bool force);
uint8_t wasapi_sink_start(Win32WasapiAudioSink* sink);
uint8_t wasapi_sink_stop(Win32WasapiAudioSink* sink);
// Stops, empties the ring and zeroes the counters; stays stopped.
uint8_t wasapi_sink_flush(Win32WasapiAudioSink* sink);
void wasapi_sink_close(Win32WasapiAudioSink* sink);
// A test mode of the worker: `hresult` replaces the padding result at the
// next refill, and activation is refused for `hold_ms` afterwards.
void wasapi_sink_inject_fault(Win32WasapiAudioSink* sink, uint32_t hresult, uint32_t hold_ms);

// The shared-mode mix format of an endpoint (null: default render endpoint).
uint32_t audio_endpoint_mix_format(platform::AudioMixFormat* out, const char16_t* endpoint_id);

}  // namespace media::audio
