// Audio endpoints of the platform layer: a shared-mode, event-driven render
// stream and a capture stream, with the operations the output sink and the
// voice capture use, and device notifications.
//
// Backends. ALSA is used when its default device opens. Otherwise (and
// always on machines without a sound card) the virtual endpoint plays: it
// consumes the stream buffer in real time on the monotonic clock, signals
// its period event through a periodic timer, reports padding and position,
// can write everything released into a WAV tap, and can be told to
// invalidate its streams, change the default device or be taken in
// exclusive mode by another client, so the recovery paths of the sink can
// be driven on purpose.
//
// Every operation answers an HRESULT (status.h values plus the audio codes
// below). A stream record belongs to one thread; the virtual system's
// controls (audio_virtual_*) may be called from any thread and reach
// registered notification clients on the caller's thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

inline constexpr uint32_t kHrAudioNotInitialized = 0x88890001u;
inline constexpr uint32_t kHrAudioAlreadyInitialized = 0x88890002u;
inline constexpr uint32_t kHrAudioDeviceInvalidated = 0x88890004u;
inline constexpr uint32_t kHrAudioNotStopped = 0x88890005u;
inline constexpr uint32_t kHrAudioBufferTooLarge = 0x88890006u;
inline constexpr uint32_t kHrAudioUnsupportedFormat = 0x88890008u;
inline constexpr uint32_t kHrAudioDeviceInUse = 0x8889000Au;
inline constexpr uint32_t kHrAudioServiceNotRunning = 0x88890010u;
inline constexpr uint32_t kHrAudioResourcesInvalidated = 0x88890026u;
inline constexpr uint32_t kHrAudioBufferEmpty = 0x08890001u;  // a success code
inline constexpr uint32_t kHrNotFound = 0x80070490u;  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

inline constexpr bool audio_hr_device_lost(uint32_t hr) {
  return hr == kHrAudioDeviceInvalidated || hr == kHrAudioServiceNotRunning ||
         hr == kHrAudioResourcesInvalidated;
}

inline constexpr uint32_t kAudioEndpointIdUnits = 256;
// Largest device buffer of a stream, in bytes (8 channels of 4-byte samples,
// 8192 frames): the buffer lives inside the stream record.
inline constexpr uint32_t kAudioStreamBufferBytes = 8192u * 32u;

enum class AudioBackend : uint8_t { Auto = 0, Virtual = 1, Alsa = 2 };

struct AudioStreamFormat {
  uint32_t rate;
  uint16_t channels;
  uint16_t bytes_per_sample;
  uint8_t is_float;
  uint32_t channel_mask;
};

struct AudioMixFormat {
  uint32_t rate;
  uint32_t channels;
  uint32_t channel_mask;
};

// ---- notifications ----------------------------------------------------------

enum AudioNotificationKind : uint32_t {
  kAudioDeviceStateChanged = 1,
  kAudioDeviceAdded = 2,
  kAudioDeviceRemoved = 3,
  kAudioDefaultDeviceChanged = 4,
  kAudioPropertyChanged = 5,
};
inline constexpr uint8_t kAudioFlowRender = 0;
inline constexpr uint8_t kAudioFlowCapture = 1;
inline constexpr uint8_t kAudioRoleConsole = 0;
inline constexpr uint8_t kAudioRoleMultimedia = 1;
inline constexpr uint8_t kAudioRoleCommunications = 2;

struct AudioNotificationClient {
  // Called on the notifying thread with the service lock held: must only
  // set flags, never call back into the audio service.
  void (*notify)(void* context, uint32_t kind, uint8_t flow, uint8_t role);
  void* context;
};

// At most 8 clients. kHrOk, or E_INVALIDARG for a null client or a full table.
uint32_t audio_notifications_register(AudioNotificationClient* client);
// kHrOk, or kHrNotFound when the client was not registered.
uint32_t audio_notifications_unregister(AudioNotificationClient* client);

// ---- the audio system ---------------------------------------------------------

// Auto (the start-up choice): ALSA when its default device opens at an
// activation, else virtual. Any thread.
void audio_system_set_backend(AudioBackend backend);
AudioBackend audio_system_backend();

// Back to the start-up virtual system: backend Auto, endpoints "virtual-0"
// (default) and "virtual-1", mix format 48000 Hz stereo, engine periods
// (default 480, fundamental 48, minimum 144, maximum 480 frames at the mix
// rate), no tap, nothing invalidated or held.
void audio_virtual_reset();
void audio_virtual_set_mix_format(uint32_t rate, uint32_t channels, uint32_t channel_mask);
void audio_virtual_set_periods(uint32_t default_frames, uint32_t fundamental_frames,
                               uint32_t minimum_frames, uint32_t maximum_frames);
// Every stream now open (render and capture) answers
// kHrAudioDeviceInvalidated from then on.
void audio_virtual_invalidate();
// Makes endpoint `index` (0 or 1) the default render endpoint: streams on
// the old one are invalidated, clients get kAudioDefaultDeviceChanged.
void audio_virtual_set_default(uint32_t index);
// Another client takes (held) or gives back the device in exclusive mode:
// taking invalidates every open stream; while held, activation answers
// kHrAudioDeviceInUse.
void audio_virtual_set_exclusive(bool held);
// What an exclusive client of this process does on the virtual device:
// takes it as audio_virtual_set_exclusive(true) does, unless it is held
// already (false). Given back with audio_virtual_set_exclusive(false).
bool audio_virtual_try_take_exclusive();
// The virtual device's default period, in 100 ns.
int64_t audio_virtual_default_period_100ns();
// Streams activated later write what they release to this WAV file (null:
// no tap). The path is copied (fewer than 512 bytes).
void audio_virtual_set_tap(const char* path);

// The default render endpoint's id (for `role`), zero-terminated.
uint32_t audio_default_render_id(char16_t out[kAudioEndpointIdUnits]);
// The shared-mode mix format of an endpoint (null: the default render one).
uint32_t audio_endpoint_mix_format_of(const char16_t* id, AudioMixFormat* out);

// ---- render stream ------------------------------------------------------------

struct RenderStream {
  AudioBackend backend;         // Auto while not activated
  uint8_t initialized;
  uint8_t started;
  uint8_t holding_buffer;
  uint32_t endpoint_index;
  uint32_t epoch;               // of the virtual system at activation
  char16_t endpoint_id[kAudioEndpointIdUnits];
  AudioStreamFormat format;
  uint32_t block_align;
  uint32_t buffer_frames;
  uint32_t period_frames;
  uint32_t held_frames;         // frames of the outstanding get_buffer
  // Virtual playback: `consumed` never passes `written`.
  uint64_t written;
  uint64_t consumed;
  int64_t tick_time;            // engine time of the last consumption step
  uint64_t tick_remainder;      // frame fraction carried, in rate × 100 ns units
  WaitableTimer timer;
  void* tap;                    // FILE* of the WAV tap
  uint64_t tap_bytes;
  void* alsa;                   // snd_pcm_t*
  alignas(64) uint8_t buffer[kAudioStreamBufferBytes];
};

void render_stream_construct(RenderStream* stream);
// Activates a client on the endpoint `id` (null: the default render
// endpoint); the endpoint's id goes to stream->endpoint_id. kHrAudioDeviceInUse
// while the device is held exclusively; kHrNotFound for an unknown id or
// when ALSA was asked for and no device opens.
uint32_t render_stream_activate(RenderStream* stream, const char16_t* id);
// kHrOk when the endpoint takes the format exactly, kHrFalse (with the mix
// format in *closest) when the engine would have to convert.
uint32_t render_stream_format_supported(RenderStream* stream, const AudioStreamFormat* format,
                                        AudioMixFormat* closest);
// The engine period quadruple in frames of `format`.
uint32_t render_stream_engine_period(RenderStream* stream, const AudioStreamFormat* format,
                                     uint32_t* default_frames, uint32_t* fundamental_frames,
                                     uint32_t* minimum_frames, uint32_t* maximum_frames);
// The device period, default and minimum, in 100 ns.
uint32_t render_stream_device_period(RenderStream* stream, int64_t* default_100ns,
                                     int64_t* minimum_100ns);
// Event-driven shared stream with one period of `period_frames`: the buffer
// is two periods. kHrAudioAlreadyInitialized, E_INVALIDARG (period 0),
// kHrAudioBufferTooLarge.
uint32_t render_stream_initialize_period(RenderStream* stream, const AudioStreamFormat* format,
                                         uint32_t period_frames);
// Event-driven shared stream the engine converts, buffer of `buffer_100ns`;
// the period is the device's default.
uint32_t render_stream_initialize_convert(RenderStream* stream, const AudioStreamFormat* format,
                                          int64_t buffer_100ns);
// What waits see signalled once a period while started.
WaitHandle render_stream_event(const RenderStream* stream);
uint32_t render_stream_buffer_size(RenderStream* stream, uint32_t* frames);
uint32_t render_stream_padding(RenderStream* stream, uint32_t* frames);
uint32_t render_stream_get_buffer(RenderStream* stream, uint32_t frames, uint8_t** data);
uint32_t render_stream_release_buffer(RenderStream* stream, uint32_t frames, bool silent);
// Position units per second (bytes of the stream format per second).
uint32_t render_stream_clock_frequency(RenderStream* stream, uint64_t* frequency);
uint32_t render_stream_position(RenderStream* stream, uint64_t* position, int64_t* engine_time);
uint32_t render_stream_start(RenderStream* stream);
uint32_t render_stream_stop(RenderStream* stream);
// Only while stopped (kHrAudioNotStopped otherwise): drops what is buffered.
uint32_t render_stream_reset(RenderStream* stream);
// Closes the tap and the device; the record is constructed again.
void render_stream_release(RenderStream* stream);

}  // namespace media::platform
