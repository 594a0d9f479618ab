/*
 * Plays interleaved samples either through ALSA or through a simulated endpoint that drains its
 * queue by the clock. A stream is constructed, activated (which picks the backend), initialized
 * (format, timer, tap) and started; then the caller repeatedly takes the buffer, fills it and
 * releases it, and release returns the record to its constructed state. The simulated endpoints
 * share one mutex-guarded state. A stream copies its endpoint's epoch at activation and compares
 * it on later calls, so raising the counter invalidates open streams without keeping a list of
 * them.
 */
#include "engine/platform/audio/audio_endpoint.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/platform/audio/capture_endpoint.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"

namespace media::platform {

void capture_virtual_reset();
void capture_virtual_invalidate();

namespace {

struct VirtualSystem {
  // Guards every other field here. It is not recursive, so nothing called while it is held may
  // take it again.
  std::mutex lock;
  AudioBackend backend = AudioBackend::Auto;
  uint32_t default_index = 0;
  uint32_t epoch[2] = {1, 1};  // raised to invalidate the streams of an endpoint
  bool exclusive = false;
  AudioMixFormat mix = {48000, 2, 0x3};
  // Default, fundamental, minimum and maximum, in frames at the mix rate: 480 at 48000 Hz is 10
  // ms.
  uint32_t periods[4] = {480, 48, 144, 480};
  char tap[512] = {};
  // A null slot is free. The pointers are borrowed, so a client must outlive its registration.
  AudioNotificationClient* clients[8] = {};
};

// ALSA reports a missing card on stderr; the caller gets the HRESULT instead.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

// The test hooks of the process environment, read once when the system is
// first used: VELIO_AUDIO_BACKEND=virtual forces the virtual endpoint, and
// VELIO_AUDIO_TAP=FILE writes what it plays to FILE (the tap lives on the
// virtual endpoint, so it forces that endpoint too). Without them the
// start-up choice stands: ALSA where its default device opens, else virtual.
void apply_environment_hooks(VirtualSystem* s) {
  const char* backend = std::getenv("VELIO_AUDIO_BACKEND");
  if (backend != nullptr && std::strcmp(backend, "virtual") == 0) s->backend = AudioBackend::Virtual;
  const char* tap = std::getenv("VELIO_AUDIO_TAP");
  // The longest path accepted is 511 characters, which leaves room for the terminator that strcpy
  // writes. A longer one is ignored and does not force the virtual endpoint.
  if (tap != nullptr && tap[0] != '\0' && std::strlen(tap) < sizeof s->tap) {
    std::strcpy(s->tap, tap);
    s->backend = AudioBackend::Virtual;
  }
}

VirtualSystem& system_state() {
  // The hooks get this object by pointer because calling system_state() from inside its own static
  // initialisation would re-enter it. They need no lock, as other threads wait until that
  // initialisation ends.
  static VirtualSystem s;
  // Function-local statics are initialised once, thread-safely.
  static const bool hooked = (apply_environment_hooks(&s), true);
  (void)hooked;
  return s;
}

void endpoint_name(uint32_t index, char16_t out[kAudioEndpointIdUnits]) {
  const char* name = index == 0 ? "virtual-0" : "virtual-1";
  uint32_t i = 0;
  for (; name[i] != 0; ++i) out[i] = static_cast<char16_t>(name[i]);
  out[i] = 0;
}

bool id_equals(const char16_t* a, const char16_t* b) {
  // The bound keeps the comparison inside both arrays. Two ids are equal only if they match up to
  // a shared terminator, so 256 matching units without a zero count as different.
  for (uint32_t i = 0; i < kAudioEndpointIdUnits; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return false;
}

// Clients only set flags, so they are called under the lock: a client being
// unregistered on another thread is never called after it returns.
void notify_all(uint32_t kind, uint8_t flow, uint8_t role) {
  // Callers must have let go of the lock before they get here, as audio_virtual_set_default does
  // by closing its block first.
  std::lock_guard<std::mutex> g(system_state().lock);
  for (AudioNotificationClient* c : system_state().clients) {
    if (c != nullptr && c->notify != nullptr) c->notify(c->context, kind, flow, role);
  }
}

// A stream of an endpoint whose epoch moved on is invalidated.
bool virtual_lost(const RenderStream* s) {
  std::lock_guard<std::mutex> g(system_state().lock);
  // Only meaningful for virtual streams: an ALSA stream keeps the constructed epoch 0, which would
  // read as lost against counters that start at 1. Callers therefore check the backend first.
  return system_state().epoch[s->endpoint_index] != s->epoch;
}

// Consumes the frames that real time has played since the last step.
void virtual_advance(RenderStream* s) {
  const int64_t now = clock_now_100ns();
  if (!s->started) {
    // While stopped the reference time just follows the clock, so a pause is never counted as
    // playback.
    s->tick_time = now;
    return;
  }
  const int64_t elapsed = now - s->tick_time;
  if (elapsed <= 0) return;
  s->tick_time = now;
  // The division remainder is carried so that short steps lose no time. At 44100 Hz a step of 100
  // ticks gives 4,410,000 units, less than one frame; the third such step reaches 13,230,000,
  // which is one frame with 3,230,000 carried on.
  const uint64_t units = static_cast<uint64_t>(elapsed) * s->format.rate + s->tick_remainder;
  const uint64_t frames = units / static_cast<uint64_t>(kClockTicksPerSecond);
  s->tick_remainder = units % static_cast<uint64_t>(kClockTicksPerSecond);
  const uint64_t queued = s->written - s->consumed;
  // An underrun stops at what was written: with 480 frames due and 200 queued, 200 are consumed.
  // The missing 280 are not owed later, because tick_time has already moved on.
  s->consumed += frames < queued ? frames : queued;
}

void put_le(uint8_t* p, uint32_t v, int n) {
  // Lowest byte first whatever the host order: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Called twice in the life of a tap: at initialization to reserve the 44 bytes with a length of 0,
// and at release to fill in the final length.
void tap_header(RenderStream* s) {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header, hence 36 plus the data instead of 44.
  put_le(h + 4, static_cast<uint32_t>(36 + s->tap_bytes), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, s->format.is_float ? 3 : 1, 2);
  put_le(h + 22, s->format.channels, 2);
  put_le(h + 24, s->format.rate, 4);
  put_le(h + 28, s->format.rate * s->block_align, 4);
  put_le(h + 32, s->block_align, 2);
  put_le(h + 34, 8u * s->format.bytes_per_sample, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, static_cast<uint32_t>(s->tap_bytes), 4);
  FILE* f = static_cast<FILE*>(s->tap);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof(h), f);
  // Back to the end, so that samples released next are appended after the header and do not
  // overwrite it.
  std::fseek(f, 0, SEEK_END);
  std::fflush(f);
}

snd_pcm_format_t alsa_format(const AudioStreamFormat* f) {
  if (f->is_float) return SND_PCM_FORMAT_FLOAT_LE;
  if (f->bytes_per_sample == 2) return SND_PCM_FORMAT_S16_LE;
  // Packed 24-bit, three bytes per sample without padding, to agree with block_align, which is
  // channels times bytes_per_sample.
  if (f->bytes_per_sample == 3) return SND_PCM_FORMAT_S24_3LE;
  return SND_PCM_FORMAT_S32_LE;
}

// Shared tail of both public initializers. The arguments are checked, and ALSA has accepted the
// format, before the record is changed; initialized is set last, so after a failure the other
// stream calls still refuse to run.
uint32_t initialize(RenderStream* s, const AudioStreamFormat* format, uint32_t period_frames,
                    uint32_t buffer_frames) {
  if (s->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (s->initialized) return kHrAudioAlreadyInitialized;
  if (format == nullptr || format->rate == 0 || format->channels == 0 || period_frames == 0)
    return kHrInvalidArg;
  if (s->backend == AudioBackend::Virtual && virtual_lost(s)) return kHrAudioDeviceInvalidated;
  const uint32_t block = static_cast<uint32_t>(format->channels) * format->bytes_per_sample;
  // Multiplied in 64 bits so that a huge frame count cannot wrap past the check. 8192 frames of 32
  // bytes are 262144 bytes, exactly the limit.
  if (static_cast<uint64_t>(buffer_frames) * block > kAudioStreamBufferBytes)
    return kHrAudioBufferTooLarge;
  if (s->backend == AudioBackend::Alsa) {
    snd_pcm_t* pcm = static_cast<snd_pcm_t*>(s->alsa);
    // The 1 after the rate lets ALSA resample in software. The last argument is the latency in
    // microseconds: 960 frames at 48000 Hz are 20000.
    if (snd_pcm_set_params(pcm, alsa_format(format), SND_PCM_ACCESS_RW_INTERLEAVED,
                           format->channels, format->rate, 1,
                           static_cast<unsigned>(uint64_t(buffer_frames) * 1000000u / format->rate)) < 0)
      return kHrAudioUnsupportedFormat;
  }
  s->format = *format;
  s->block_align = block;
  s->period_frames = period_frames;
  s->buffer_frames = buffer_frames;
  uint32_t os_error = 0;
  if (!waitable_timer_create(&s->timer, &os_error)) return hresult_from_win32(os_error);
  char path[512];
  {
    // The path is copied out so that the file is opened without holding the system lock.
    std::lock_guard<std::mutex> g(system_state().lock);
    std::memcpy(path, system_state().tap, sizeof(path));
  }
  if (path[0] != 0) {
    s->tap = std::fopen(path, "wb+");
    // A tap that cannot be opened is not an error; the stream plays on without one.
    if (s->tap != nullptr) tap_header(s);
  }
  s->initialized = 1;
  return kHrOk;
}

}  // namespace

uint32_t audio_notifications_register(AudioNotificationClient* client) {
  if (client == nullptr) return kHrInvalidArg;
  std::lock_guard<std::mutex> g(system_state().lock);
  // Duplicates are not looked for: a client registered twice takes two slots, is notified twice
  // and has to be unregistered twice.
  for (AudioNotificationClient*& slot : system_state().clients) {
    if (slot == nullptr) {
      slot = client;
      return kHrOk;
    }
  }
  return kHrInvalidArg;
}

uint32_t audio_notifications_unregister(AudioNotificationClient* client) {
  std::lock_guard<std::mutex> g(system_state().lock);
  for (AudioNotificationClient*& slot : system_state().clients) {
    // The null test matters because free slots hold null, and a null client would otherwise match
    // one and be reported as removed.
    if (slot == client && client != nullptr) {
      slot = nullptr;
      return kHrOk;
    }
  }
  return kHrNotFound;
}

void audio_system_set_backend(AudioBackend backend) {
  std::lock_guard<std::mutex> g(system_state().lock);
  // Affects later activations only, since an active stream keeps its own copy of the backend.
  system_state().backend = backend;
}

AudioBackend audio_system_backend() {
  std::lock_guard<std::mutex> g(system_state().lock);
  return system_state().backend;
}

void audio_virtual_reset() {
  VirtualSystem& s = system_state();
  std::lock_guard<std::mutex> g(s.lock);
  s.backend = AudioBackend::Auto;
  s.default_index = 0;
  // Raised, not set back to 1, because a stream opened earlier might hold that very value and
  // would then pass as valid.
  ++s.epoch[0];
  ++s.epoch[1];
  s.exclusive = false;
  s.mix = {48000, 2, 0x3};
  // These repeat the initial values in VirtualSystem and must change together with them.
  // Registered clients are deliberately not part of the reset and stay in their slots.
  s.periods[0] = 480;
  s.periods[1] = 48;
  s.periods[2] = 144;
  s.periods[3] = 480;
  s.tap[0] = 0;
  // Runs with the system lock held, so it must not call anything here that takes it.
  capture_virtual_reset();
}

void audio_virtual_set_mix_format(uint32_t rate, uint32_t channels, uint32_t channel_mask) {
  std::lock_guard<std::mutex> g(system_state().lock);
  system_state().mix = {rate, channels, channel_mask};
}

void audio_virtual_set_periods(uint32_t default_frames, uint32_t fundamental_frames,
                               uint32_t minimum_frames, uint32_t maximum_frames) {
  std::lock_guard<std::mutex> g(system_state().lock);
  uint32_t* p = system_state().periods;
  p[0] = default_frames;
  p[1] = fundamental_frames;
  p[2] = minimum_frames;
  p[3] = maximum_frames;
}

void audio_virtual_invalidate() {
  {
    std::lock_guard<std::mutex> g(system_state().lock);
    ++system_state().epoch[0];
    ++system_state().epoch[1];
  }
  capture_virtual_invalidate();
}

void audio_virtual_set_default(uint32_t index) {
  {
    std::lock_guard<std::mutex> g(system_state().lock);
    VirtualSystem& s = system_state();
    // The range check also protects the epoch array, which has two entries. Choosing the current
    // default again does nothing and notifies nobody.
    if (index > 1 || index == s.default_index) return;
    // Has to come before default_index is overwritten, as it is the old endpoint whose streams are
    // lost.
    ++s.epoch[s.default_index];
    s.default_index = index;
  }
  notify_all(kAudioDeviceStateChanged, kAudioFlowRender, kAudioRoleConsole);
  notify_all(kAudioDefaultDeviceChanged, kAudioFlowRender, kAudioRoleConsole);
  notify_all(kAudioDefaultDeviceChanged, kAudioFlowRender, kAudioRoleMultimedia);
}

void audio_virtual_set_exclusive(bool held) {
  std::lock_guard<std::mutex> g(system_state().lock);
  VirtualSystem& s = system_state();
  // Only the change from free to held invalidates. Giving the device back raises nothing, so
  // streams lost to the exclusive client stay lost and must be activated anew.
  if (held && !s.exclusive) ++s.epoch[s.default_index];
  s.exclusive = held;
}

bool audio_virtual_try_take_exclusive() {
  std::lock_guard<std::mutex> g(system_state().lock);
  VirtualSystem& s = system_state();
  // Test and take happen under one lock, so of two simultaneous callers only one gets true.
  if (s.exclusive) return false;
  ++s.epoch[s.default_index];
  s.exclusive = true;
  return true;
}

int64_t audio_virtual_default_period_100ns() {
  std::lock_guard<std::mutex> g(system_state().lock);
  // A mix rate of 0 can be set, so it is replaced by 1 to avoid dividing by zero. Normally 480
  // frames at 48000 Hz give 100000, or 10 ms.
  const int64_t rate = system_state().mix.rate == 0 ? 1 : system_state().mix.rate;
  return int64_t(system_state().periods[0]) * kClockTicksPerSecond / rate;
}

void audio_virtual_set_tap(const char* path) {
  std::lock_guard<std::mutex> g(system_state().lock);
  char* tap = system_state().tap;
  // Cleared first, so a null or overlong path turns the tap off and does not leave the previous
  // one in force.
  tap[0] = 0;
  if (path != nullptr && std::strlen(path) < sizeof(system_state().tap)) std::strcpy(tap, path);
}

uint32_t audio_default_render_id(char16_t out[kAudioEndpointIdUnits]) {
  if (out == nullptr) return kHrPointer;
  uint32_t index;
  {
    std::lock_guard<std::mutex> g(system_state().lock);
    index = system_state().default_index;
  }
  endpoint_name(index, out);
  return kHrOk;
}

uint32_t audio_endpoint_mix_format_of(const char16_t* id, AudioMixFormat* out) {
  if (out == nullptr) return kHrPointer;
  if (id != nullptr) {
    char16_t a[kAudioEndpointIdUnits], b[kAudioEndpointIdUnits];
    endpoint_name(0, a);
    endpoint_name(1, b);
    // The id is only validated: both endpoints share the one mix format.
    if (!id_equals(id, a) && !id_equals(id, b)) return kHrNotFound;
  }
  std::lock_guard<std::mutex> g(system_state().lock);
  *out = system_state().mix;
  return kHrOk;
}

// Sets every field but the sample buffer, and closes nothing. On a stream in use it would lose the
// tap and the device handle, which is why render_stream_release closes them first.
void render_stream_construct(RenderStream* s) {
  s->backend = AudioBackend::Auto;
  s->initialized = 0;
  s->started = 0;
  s->holding_buffer = 0;
  s->endpoint_index = 0;
  s->epoch = 0;
  s->endpoint_id[0] = 0;
  s->format = {};
  s->block_align = 0;
  s->buffer_frames = 0;
  s->period_frames = 0;
  s->held_frames = 0;
  s->written = 0;
  s->consumed = 0;
  s->tick_time = 0;
  s->tick_remainder = 0;
  waitable_timer_construct(&s->timer);
  s->tap = nullptr;
  s->tap_bytes = 0;
  s->alsa = nullptr;
}

uint32_t render_stream_activate(RenderStream* s, const char16_t* id) {
  if (s->backend != AudioBackend::Auto) return kHrAudioAlreadyInitialized;
  const AudioBackend wanted = audio_system_backend();
  // ALSA is tried only without an id, since the ids accepted below name virtual endpoints.
  if (wanted != AudioBackend::Virtual && id == nullptr) {
    snd_pcm_t* pcm = nullptr;
    snd_lib_error_set_handler(alsa_quiet);
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0) {
      s->alsa = pcm;
      s->backend = AudioBackend::Alsa;
      const char* name = "alsa-default";
      uint32_t i = 0;
      for (; name[i] != 0; ++i) s->endpoint_id[i] = static_cast<char16_t>(name[i]);
      s->endpoint_id[i] = 0;
      return kHrOk;
    }
    // With Auto, a failed open falls through to the virtual endpoint; only an explicit request for
    // ALSA fails here.
    if (wanted == AudioBackend::Alsa) return kHrNotFound;
  }
  if (wanted == AudioBackend::Alsa) return kHrNotFound;
  VirtualSystem& sys = system_state();
  std::lock_guard<std::mutex> g(sys.lock);
  if (sys.exclusive) return kHrAudioDeviceInUse;
  uint32_t index = sys.default_index;
  if (id != nullptr) {
    char16_t name[kAudioEndpointIdUnits];
    endpoint_name(0, name);
    if (id_equals(id, name)) {
      index = 0;
    } else {
      endpoint_name(1, name);
      if (!id_equals(id, name)) return kHrNotFound;
      index = 1;
    }
  }
  s->endpoint_index = index;
  // Read under the same lock as the exclusive check, so an invalidation cannot slip in between and
  // go unnoticed by this stream.
  s->epoch = sys.epoch[index];
  endpoint_name(index, s->endpoint_id);
  // Set last: each failure above leaves the backend at Auto, and the caller can try to activate
  // again.
  s->backend = AudioBackend::Virtual;
  return kHrOk;
}

uint32_t render_stream_format_supported(RenderStream* s, const AudioStreamFormat* format,
                                        AudioMixFormat* closest) {
  if (s->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (format == nullptr) return kHrPointer;
  if (s->backend == AudioBackend::Alsa) return kHrOk;  // the plug layer converts
  AudioMixFormat mix;
  audio_endpoint_mix_format_of(nullptr, &mix);
  // Sample type and width are not compared; rate and channel count decide.
  if (format->rate == mix.rate && format->channels == mix.channels) return kHrOk;
  if (closest != nullptr) *closest = mix;
  return kHrFalse;
}

uint32_t render_stream_engine_period(RenderStream* s, const AudioStreamFormat* format,
                                     uint32_t* d, uint32_t* f, uint32_t* mn, uint32_t* mx) {
  if (s->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  if (format == nullptr || d == nullptr || f == nullptr || mn == nullptr || mx == nullptr)
    return kHrPointer;
  uint32_t p[4];
  AudioMixFormat mix;
  {
    // Periods and mix rate are copied together, so the scaling below never pairs values from
    // before and after a change.
    std::lock_guard<std::mutex> g(system_state().lock);
    std::memcpy(p, system_state().periods, sizeof(p));
    mix = system_state().mix;
  }
  // Periods are stated at the mix rate; a stream at another rate sees them
  // in its own frames.
  auto scale = [&](uint32_t v) {
    // Rounds down: at 44100 Hz against a 48000 Hz mix, 480 frames become 441 and 144 become 132.
    return static_cast<uint32_t>(uint64_t(v) * format->rate / (mix.rate == 0 ? 1 : mix.rate));
  };
  *d = scale(p[0]);
  *f = scale(p[1]);
  *mn = scale(p[2]);
  *mx = scale(p[3]);
  return kHrOk;
}

uint32_t render_stream_device_period(RenderStream* s, int64_t* default_100ns, int64_t* minimum_100ns) {
  if (s->backend == AudioBackend::Auto) return kHrAudioNotInitialized;
  uint32_t p[4];
  AudioMixFormat mix;
  {
    std::lock_guard<std::mutex> g(system_state().lock);
    std::memcpy(p, system_state().periods, sizeof(p));
    mix = system_state().mix;
  }
  const int64_t rate = mix.rate == 0 ? 1 : mix.rate;
  if (default_100ns != nullptr) *default_100ns = int64_t(p[0]) * kClockTicksPerSecond / rate;
  if (minimum_100ns != nullptr) *minimum_100ns = int64_t(p[2]) * kClockTicksPerSecond / rate;
  return kHrOk;
}

uint32_t render_stream_initialize_period(RenderStream* s, const AudioStreamFormat* format,
                                         uint32_t period_frames) {
  return initialize(s, format, period_frames, 2 * period_frames);
}

uint32_t render_stream_initialize_convert(RenderStream* s, const AudioStreamFormat* format,
                                          int64_t buffer_100ns) {
  if (format == nullptr || buffer_100ns <= 0) return kHrInvalidArg;
  int64_t period = 0;
  // The result can be ignored: this fails only for a stream that is not activated, and initialize
  // refuses that before it looks at the period.
  render_stream_device_period(s, &period, nullptr);
  // 1,000,000 units of 100 ns (100 ms) at 44100 Hz make 4410 frames.
  const uint64_t buffer = uint64_t(buffer_100ns) * format->rate / kClockTicksPerSecond;
  const uint64_t per = uint64_t(period) * format->rate / kClockTicksPerSecond;
  if (buffer > UINT32_MAX) return kHrAudioBufferTooLarge;
  return initialize(s, format, static_cast<uint32_t>(per), static_cast<uint32_t>(buffer));
}

WaitHandle render_stream_event(const RenderStream* s) { return waitable_timer_wait_handle(&s->timer); }

uint32_t render_stream_buffer_size(RenderStream* s, uint32_t* frames) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (frames == nullptr) return kHrPointer;
  *frames = s->buffer_frames;
  return kHrOk;
}

uint32_t render_stream_padding(RenderStream* s, uint32_t* frames) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (frames == nullptr) return kHrPointer;
  if (s->backend == AudioBackend::Alsa) {
    // ALSA reports free frames, so the padding is the rest of the buffer: 700 free of 960 means
    // 260 queued. More free than buffer_frames counts as empty.
    snd_pcm_sframes_t avail = snd_pcm_avail(static_cast<snd_pcm_t*>(s->alsa));
    // A negative count is an error such as an underrun. The device is recovered once and asked
    // again; if that fails too, it is reported as lost.
    if (avail < 0) avail = snd_pcm_recover(static_cast<snd_pcm_t*>(s->alsa), int(avail), 1) < 0
                               ? -1 : snd_pcm_avail(static_cast<snd_pcm_t*>(s->alsa));
    if (avail < 0) return kHrAudioDeviceInvalidated;
    *frames = avail >= s->buffer_frames ? 0 : s->buffer_frames - static_cast<uint32_t>(avail);
    return kHrOk;
  }
  if (virtual_lost(s)) return kHrAudioDeviceInvalidated;
  virtual_advance(s);
  *frames = static_cast<uint32_t>(s->written - s->consumed);
  return kHrOk;
}

uint32_t render_stream_get_buffer(RenderStream* s, uint32_t frames, uint8_t** data) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (data == nullptr) return kHrPointer;
  *data = nullptr;
  if (s->backend == AudioBackend::Virtual && virtual_lost(s)) return kHrAudioDeviceInvalidated;
  if (s->holding_buffer) return 0x88890003u;  // AUDCLNT_E_OUT_OF_ORDER
  uint32_t padding = 0;
  const uint32_t hr = render_stream_padding(s, &padding);
  if (hresult_failed(hr)) return hr;
  // The subtraction cannot wrap: no more than the free room is ever handed out, and no more than
  // was handed out can be released, so padding stays within buffer_frames.
  if (frames > s->buffer_frames - padding) return kHrAudioBufferTooLarge;
  // The caller always gets the start of the buffer. It is a staging area and not a ring, as its
  // content is passed on during the release.
  s->holding_buffer = 1;
  s->held_frames = frames;
  *data = s->buffer;
  return kHrOk;
}

uint32_t render_stream_release_buffer(RenderStream* s, uint32_t frames, bool silent) {
  if (!s->initialized) return kHrAudioNotInitialized;
  // Releasing fewer frames than were taken is allowed. A refused release leaves the buffer held,
  // so the caller can release it again with a valid count.
  if (!s->holding_buffer || frames > s->held_frames) return kHrInvalidArg;
  s->holding_buffer = 0;
  const uint64_t bytes = uint64_t(frames) * s->block_align;
  // Clearing the staging area itself makes the device, the loopback and the tap all receive the
  // same silence.
  if (silent) std::memset(s->buffer, 0, bytes);
  if (s->backend == AudioBackend::Alsa) {
    snd_pcm_t* pcm = static_cast<snd_pcm_t*>(s->alsa);
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, s->buffer, frames);
    if (n < 0 && snd_pcm_recover(pcm, int(n), 1) < 0) return kHrAudioDeviceInvalidated;
  } else if (virtual_lost(s)) {
    return kHrAudioDeviceInvalidated;
  }
  s->written += frames;
  if (s->format.is_float && bytes > 0)
    audio_loopback_feed(reinterpret_cast<const float*>(s->buffer), frames, s->format.channels, s->format.rate);
  if (s->tap != nullptr && bytes > 0) {
    std::fwrite(s->buffer, 1, bytes, static_cast<FILE*>(s->tap));
    s->tap_bytes += bytes;
  }
  return kHrOk;
}

uint32_t render_stream_clock_frequency(RenderStream* s, uint64_t* frequency) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (frequency == nullptr) return kHrPointer;
  *frequency = uint64_t(s->format.rate) * s->block_align;
  return kHrOk;
}

uint32_t render_stream_position(RenderStream* s, uint64_t* position, int64_t* engine_time) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (position == nullptr) return kHrPointer;
  if (s->backend == AudioBackend::Alsa) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(static_cast<snd_pcm_t*>(s->alsa), &delay) < 0) delay = 0;
    const uint64_t d = delay < 0 ? 0 : uint64_t(delay);
    // Derived from what is still to be heard: 4800 written with a delay of 960 gives 3840. A delay
    // beyond what was written clamps to 0.
    s->consumed = s->written > d ? s->written - d : 0;
  } else {
    if (virtual_lost(s)) return kHrAudioDeviceInvalidated;
    virtual_advance(s);
  }
  *position = s->consumed * s->block_align;
  // The virtual position belongs to the moment of the last consumption step, so that time is
  // returned with it and not a later reading.
  if (engine_time != nullptr) *engine_time = s->backend == AudioBackend::Virtual ? s->tick_time : clock_now_100ns();
  return kHrOk;
}

uint32_t render_stream_start(RenderStream* s) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (s->backend == AudioBackend::Virtual && virtual_lost(s)) return kHrAudioDeviceInvalidated;
  if (s->started) return kHrAudioNotStopped;
  const int64_t period = int64_t(s->period_frames) * kClockTicksPerSecond / s->format.rate;
  // The first signal comes one full period after the start. Set before started, so a timer failure
  // leaves the stream stopped.
  if (!waitable_timer_set_relative(&s->timer, period, period)) return kHrFail;
  s->tick_time = clock_now_100ns();
  s->started = 1;
  return kHrOk;
}

uint32_t render_stream_stop(RenderStream* s) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (s->backend == AudioBackend::Virtual && virtual_lost(s)) return kHrAudioDeviceInvalidated;
  // Counts the time since the last step while started is still set; afterwards virtual_advance
  // would merely move the reference time.
  if (s->started) virtual_advance(s);
  s->started = 0;
  waitable_timer_cancel(&s->timer);
  // ALSA discards its pending frames at once, while a virtual stream keeps its queue until
  // render_stream_reset.
  if (s->backend == AudioBackend::Alsa) snd_pcm_drop(static_cast<snd_pcm_t*>(s->alsa));
  return kHrFalse;
}

uint32_t render_stream_reset(RenderStream* s) {
  if (!s->initialized) return kHrAudioNotInitialized;
  if (s->started) return kHrAudioNotStopped;
  if (s->backend == AudioBackend::Virtual && virtual_lost(s)) return kHrAudioDeviceInvalidated;
  s->written = 0;
  s->consumed = 0;
  s->tick_remainder = 0;
  // After the drop in render_stream_stop the device has to be prepared before it accepts samples
  // again.
  if (s->backend == AudioBackend::Alsa) snd_pcm_prepare(static_cast<snd_pcm_t*>(s->alsa));
  return kHrOk;
}

void render_stream_release(RenderStream* s) {
  if (s->tap != nullptr) {
    // Rewrites the header now that tap_bytes is final; it must happen before the file is closed.
    tap_header(s);
    std::fclose(static_cast<FILE*>(s->tap));
  }
  if (s->alsa != nullptr) snd_pcm_close(static_cast<snd_pcm_t*>(s->alsa));
  waitable_timer_destroy(&s->timer);
  render_stream_construct(s);
}

}  // namespace media::platform
