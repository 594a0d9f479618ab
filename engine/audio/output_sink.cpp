/*
 * Plays interleaved audio from a frame ring through a WASAPI stream, and keeps time moving when
 * the endpoint vanishes. Open activates the stream and then creates the ring, start fills the
 * endpoint buffer before the client runs, and pump, called again and again, refills it when the
 * stream's event is signalled. After a device loss the stream is dropped and a virtual clock
 * drains the ring at the nominal rate until a reopen succeeds. The generation rises at breaks in
 * the timeline, such as an underrun, a drop, a reopen or a stop, so a clock reader can tell that
 * earlier readings no longer line up.
 */
#include "engine/audio/output_sink.h"

#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"

namespace media::audio {
namespace {

using namespace media::platform;

constexpr int64_t kReopenInterval = 2000000;  // 0.2 s
// The order matters: callers compare with kRefused to part success, with or without work done,
// from failure.
constexpr uint8_t kDone = 0, kNothing = 1, kRefused = 2, kLost = 3, kFailed = 4;

// Only sets an atomic flag, which pump consumes, so the callback touches no other sink state. A
// default change counts just for the render flow and multimedia role; property changes are
// ignored, and other kinds set the flag.
void on_notification(void* context, uint32_t kind, uint8_t flow, uint8_t role) {
  auto* n = static_cast<AudioSinkNotifications*>(context);
  if (kind == kAudioDefaultDeviceChanged) {
    if (flow == kAudioFlowRender && role == kAudioRoleMultimedia) n->device_changed.store(1);
  } else if (kind != kAudioPropertyChanged) {
    n->device_changed.store(1);
  }
}

// Each mask has as many bits as channels: 0x63F has 2 + 2 + 4 = 8. Other counts give 0, which open
// then refuses because its bit count matches no accepted channel count, so such layouts need a
// mask from the caller.
uint32_t default_mask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

// Each pass clears the lowest set bit, so 0x3F takes six passes.
uint32_t popcount(uint32_t v) {
  uint32_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// Stores a stream result and turns a failure into a sink state. Only open stores kSinkHealthy, so
// once a failure is recorded here, pump, start, flush and clock refuse from then on.
uint8_t record(Win32WasapiAudioSink* s, uint32_t hr) {
  s->last_hresult.store(hr);
  if (!hresult_failed(hr)) return kDone;
  if (audio_hr_device_lost(hr)) {
    s->state.store(kSinkDeviceLost);
    return kLost;
  }
  s->state.store(kSinkFailed);
  return kFailed;
}

uint8_t fail_unexpected(Win32WasapiAudioSink* s) {
  s->last_hresult.store(kHrUnexpected);
  s->state.store(kSinkFailed);
  return kFailed;
}

void release_client(Win32WasapiAudioSink* s) {
  if (s->has_client) render_stream_release(&s->stream);
  s->has_client = 0;
}

// The ring is created only after the first activation has succeeded, so its storage tells a first
// open from a later one.
bool is_reopen(const Win32WasapiAudioSink* s) { return s->ring.storage != nullptr; }

// Gets a stream on the requested or default endpoint and initialises it for the sink's format. The
// period, buffer and clock fields are written only once every call has succeeded, and a failure
// leaves no client held. A first open is strict about period and conversion; a reopen bends both,
// so playback can resume on a device with other abilities.
uint32_t activate(Win32WasapiAudioSink* s) {
  const int64_t now = clock_now_100ns();
  // An injected fault can keep the device unavailable until this time; reopen then treats it like
  // any failed attempt and schedules another.
  if (now < s->refuse_until) return kHrAudioDeviceInUse;
  release_client(s);
  uint32_t hr = render_stream_activate(&s->stream, s->follow_default ? nullptr : s->requested_id);
  if (hresult_failed(hr)) {
    render_stream_release(&s->stream);
    return hr;
  }
  s->has_client = 1;
  std::memcpy(s->current_id, s->stream.endpoint_id, sizeof(s->current_id));
  AudioMixFormat closest;
  const uint32_t supported = render_stream_format_supported(&s->stream, &s->stream_format, &closest);
  uint32_t period = 0;
  bool conversion = false;
  if (supported == kHrOk) {
    uint32_t d = 0, f = 0, mn = 0, mx = 0;
    hr = render_stream_engine_period(&s->stream, &s->stream_format, &d, &f, &mn, &mx);
    if (!hresult_failed(hr)) {
      period = s->requested_period != 0 ? s->requested_period : mn;
      if (is_reopen(s)) {
        // Turned into an error before the modulo in the next test could divide by zero.
        if (f == 0) {
          hr = kHrInvalidArg;
        } else if (period < mn || period > mx || period % f != 0) {
          // The new endpoint may not accept the period first asked for: if it offers 480 frames
          // only, a request for 960 falls back to 480.
          period = mn;
        }
      }
      // A first open refuses an unfit period here instead of replacing it. In both cases one
      // period must fit in the ring.
      if (!hresult_failed(hr) &&
          (f == 0 || period < mn || period > mx || period % f != 0 || period > s->ring_capacity))
        hr = kHrInvalidArg;
      if (!hresult_failed(hr)) hr = render_stream_initialize_period(&s->stream, &s->stream_format, period);
    }
  } else if ((supported == kHrFalse || supported == kHrAudioUnsupportedFormat) &&
             (s->allow_conversion || is_reopen(s))) {
    conversion = true;
    int64_t def = 0, mn = 0;
    hr = render_stream_device_period(&s->stream, &def, &mn);
    if (!hresult_failed(hr)) {
      // The default period comes in 100 ns ticks and is turned into frames: at 48000 Hz, 100000
      // ticks (10 ms) give 480.
      const uint64_t p = uint64_t(s->stream_format.rate) * uint64_t(def) / kClockTicksPerSecond;
      if (p == 0 || p > s->ring_capacity) hr = kHrInvalidArg;
      period = static_cast<uint32_t>(p);
      if (!hresult_failed(hr)) hr = render_stream_initialize_convert(&s->stream, &s->stream_format, 3 * def);
    }
  } else {
    // kHrFalse is a success code, so without this swap the calls below would go on with a stream
    // that was never initialised.
    hr = supported == kHrFalse ? kHrAudioUnsupportedFormat : supported;
  }
  uint32_t buffer = 0;
  uint64_t frequency = 0;
  if (!hresult_failed(hr)) hr = render_stream_buffer_size(&s->stream, &buffer);
  if (!hresult_failed(hr)) hr = render_stream_clock_frequency(&s->stream, &frequency);
  // With a frequency of zero, the silence test in clock() would pass for any position above zero.
  if (!hresult_failed(hr) && frequency == 0) hr = kHrFail;
  if (hresult_failed(hr)) {
    release_client(s);
    return hr;
  }
  s->conversion = conversion ? 1 : 0;
  s->endpoint_channels = conversion ? closest.channels : s->stream_format.channels;
  s->endpoint_mask = conversion ? closest.channel_mask : s->stream_format.channel_mask;
  s->period_frames = period;
  s->buffer_frames = buffer;
  s->device_frequency = frequency;
  return kHrOk;
}

// Frames a device would have played since virtual_start, added to the base kept from before. A
// time earlier than the start counts as none. At 48000 Hz, 2500000 ticks give 12000 frames; the
// 128-bit product keeps long runs from overflowing.
uint64_t virtual_position(const Win32WasapiAudioSink* s, int64_t now) {
  if (!s->running) return s->virtual_base;
  const int64_t elapsed = now > s->virtual_start ? now - s->virtual_start : 0;
  return s->virtual_base + static_cast<uint64_t>(
      static_cast<unsigned __int128>(s->opened.sample_rate) * uint64_t(elapsed) / kClockTicksPerSecond);
}

// Stays at the maximum instead of wrapping, since a wrapped number could equal that of an old
// reading. Stop and flush turn false into a failure.
bool raise_generation(Win32WasapiAudioSink* s) {
  if (s->generation == UINT32_MAX) return false;
  ++s->generation;
  return true;
}

// Stands in for refill while there is no endpoint: discards the ring audio the virtual clock has
// passed and counts what the ring lacked as silence. At position 4800 with 4000 frames written and
// 500 in the ring, 500 are skipped and 300 are missing; frames_written reaches 4800 either way.
void virtual_advance(Win32WasapiAudioSink* s, int64_t now) {
  const uint64_t position = virtual_position(s, now);
  if (position <= s->frames_written) return;
  uint64_t gap = position - s->frames_written;
  const uint32_t n = gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap);
  const uint32_t skipped = frame_ring_skip(&s->ring, n);
  const uint32_t missing = n - skipped;
  if (missing > 0) {
    s->silence_total.fetch_add(missing);
    s->silence_end = s->frames_written + n;
    if (!s->in_underrun) {
      s->in_underrun = 1;
      ++s->underruns;
      s->underrun_frames = 0;
      raise_generation(s);
    }
    s->underrun_frames += missing;
  } else if (s->in_underrun) {
    s->in_underrun = 0;
    raise_generation(s);
  }
  s->frames_written += n;
}

// Releases the client and restarts the timeline at zero on the virtual clock. The frames written
// so far move into earlier_frames, so the running total survives. The ring is left alone, and its
// audio carries over to the next endpoint as far as the virtual clock has not passed it.
void drop_stream(Win32WasapiAudioSink* s) {
  const int64_t now = clock_now_100ns();
  if (s->has_client) ++s->detachments;
  release_client(s);
  s->client_started = 0;
  s->in_underrun = 0;
  s->earlier_frames += s->frames_written;
  s->virtual_base = 0;
  s->silence_end = 0;
  s->frames_written = 0;
  s->virtual_start = now;
  s->stream_start_time = now;
  s->stream_start_silence = s->silence_total.load();
  s->next_reopen = now + kReopenInterval;
  raise_generation(s);
}

// Failing to read the default counts as no change, so a passing error does not tear down a working
// stream. The comparison ends at the shared terminator.
bool default_changed(Win32WasapiAudioSink* s) {
  char16_t id[kAudioEndpointIdUnits];
  if (hresult_failed(audio_default_render_id(id))) return false;
  for (uint32_t i = 0; i < kAudioEndpointIdUnits; ++i) {
    if (id[i] != s->current_id[i]) return true;
    if (id[i] == 0) return false;
  }
  return false;
}

// refill, device_loss and reopen call one another; the reopening flag stops a nested reopen.
uint8_t refill(Win32WasapiAudioSink* s);
void reopen(Win32WasapiAudioSink* s);

// Reopens at once only when the default has already moved to another endpoint; otherwise the next
// attempt waits for the time drop_stream has set.
void device_loss(Win32WasapiAudioSink* s, uint32_t hr) {
  ++s->device_losses;
  s->last_loss_hresult = hr;
  drop_stream(s);
  if (s->follow_default && default_changed(s)) reopen(s);
}

// Activates an endpoint and, on success, hands the timeline from the virtual clock to the new
// stream. A failure leaves the virtual clock running and is counted once per streak, however many
// attempts the streak takes.
void reopen(Win32WasapiAudioSink* s) {
  if (s->reopening || s->has_client) return;
  s->reopening = 1;
  const int64_t now = clock_now_100ns();
  const uint32_t hr = activate(s);
  if (hresult_failed(hr)) {
    s->last_reopen_hresult = hr;
    if (!s->reopen_failing) ++s->reopen_failures;
    s->reopen_failing = 1;
    s->next_reopen = now + kReopenInterval;
    s->reopening = 0;
    return;
  }
  const int64_t ended = clock_now_100ns();
  // Activation takes time, and the virtual clock ran on meanwhile. The ring is drained up to this
  // moment before the counters restart, so audio whose time has passed is not played late.
  virtual_advance(s, ended);
  s->earlier_frames += s->frames_written;
  s->virtual_base = 0;
  s->silence_end = 0;
  s->frames_written = 0;
  s->in_underrun = 0;
  // The virtual clock stopped here: any time until the new endpoint's
  // position moves is the endpoint's start, during which nothing played.
  s->stream_start_time = ended;
  s->stream_start_silence = s->silence_total.load();
  raise_generation(s);
  ++s->reopens;
  s->reopen_failing = 0;
  if (s->running && refill(s) < kRefused) {
    const uint32_t start = render_stream_start(&s->stream);
    if (audio_hr_device_lost(start)) {
      device_loss(s, start);
    } else if (hresult_failed(start)) {
      record(s, start);
    } else {
      s->client_started = 1;
    }
  }
  s->reopening = 0;
}

// Fills the free part of the endpoint buffer from the ring, then adds silence only if the queue
// would stay under half the buffer. A device loss is absorbed and reported as kDone, so that
// result does not prove a client is still there; start therefore checks has_client. kNothing means
// the buffer was full.
uint8_t refill(Win32WasapiAudioSink* s) {
  uint32_t padding = 0;
  uint32_t hr = render_stream_padding(&s->stream, &padding);
  // The injected code replaces the padding result once and so takes the same path as a real
  // failure. A hold of 500 ms keeps activate refusing for 5000000 ticks.
  if (s->inject_hresult != kSinkInjectNone) {
    hr = s->inject_hresult;
    s->inject_hresult = kSinkInjectNone;
    ++s->injected_faults;
    s->refuse_until = clock_now_100ns() + int64_t(s->inject_hold_ms) * 10000;
  }
  if (audio_hr_device_lost(hr)) {
    device_loss(s, hr);
    return kDone;
  }
  if (hresult_failed(hr)) return record(s, hr);
  const uint32_t buffer = s->buffer_frames;
  if (padding > buffer) return fail_unexpected(s);
  const uint32_t free_frames = buffer - padding;
  // Checked before the buffer is taken, so frames_written cannot wrap and the underrun bookkeeping
  // below can still raise the generation.
  if (s->frames_written > UINT64_MAX - free_frames || s->generation == UINT32_MAX) return fail_unexpected(s);
  if (free_frames == 0) return kNothing;
  uint8_t* data = nullptr;
  hr = render_stream_get_buffer(&s->stream, free_frames, &data);
  if (audio_hr_device_lost(hr)) {
    device_loss(s, hr);
    return kDone;
  }
  if (hresult_failed(hr)) return record(s, hr);
  const uint32_t block = s->ring.frame_bytes;
  uint32_t read = 0;
  // Forced silence bypasses the ring, whose audio stays queued for the next refill.
  if (s->forced_silence == 0) read = frame_ring_read(&s->ring, data, uint64_t(free_frames) * block);
  // Gain is applied after the ring, so a volume change is not held up by the ring's backlog.
  // Integer formats skip it, because the stage works on floats. The ramp advances over frames
  // read, not over added silence.
  if (read > 0 && s->gain_ramp != nullptr && s->gain_source != nullptr && s->opened.is_float) {
    output_gain_set(s->gain_ramp, volume_to_gain(s->gain_source->volume, s->gain_source->muted != 0));
    output_gain_apply(s->gain_ramp, reinterpret_cast<float*>(data), read);
  }
  uint32_t silence = 0;
  const uint32_t half = buffer / 2;
  if (s->forced_silence != 0) {
    silence = free_frames < s->forced_silence ? free_frames : s->forced_silence;
    s->forced_silence = 0;
  } else if (read < free_frames && uint64_t(padding) + read < half) {
    // Topping up to half the buffer, not all of it, leaves room for audio that arrives late. With
    // a buffer of 960, padding 100 and 200 frames read, silence is the smaller of 660 and 180, so
    // 180 frames.
    const uint32_t a = free_frames - read;
    const uint32_t b = half - padding - read;
    silence = a < b ? a : b;
  }
  if (silence > 0) {
    std::memset(data + uint64_t(read) * block, 0, uint64_t(silence) * block);
    s->silence_total.fetch_add(silence);
    // clock() calls its readings invalid until the position has passed this frame.
    s->silence_end = s->frames_written + read + silence;
    // Consecutive silent refills form one underrun: the count and the generation change on entry,
    // the frame total on each refill.
    if (!s->in_underrun) {
      raise_generation(s);
      s->in_underrun = 1;
      ++s->underruns;
      s->underrun_frames = 0;
    }
    s->underrun_frames += silence;
  } else if (s->in_underrun && read > 0) {
    raise_generation(s);
    s->in_underrun = 0;
  }
  const uint32_t released = read + silence;
  // A release of 0 frames is still made, because each buffer taken must be given back. The last
  // argument marks the whole release as silent, so it is true only when no ring audio is in it.
  hr = render_stream_release_buffer(&s->stream, released, read == 0 && silence > 0);
  // On a device loss these frames have already left the ring, so they are counted before
  // device_loss moves the total into earlier_frames.
  if (!hresult_failed(hr) || audio_hr_device_lost(hr)) s->frames_written += released;
  if (audio_hr_device_lost(hr)) {
    device_loss(s, hr);
    return kDone;
  }
  if (hresult_failed(hr)) return record(s, hr);
  return kDone;
}

}  // namespace

Win32WasapiAudioSink::~Win32WasapiAudioSink() { wasapi_sink_close(this); }

void Win32WasapiAudioSink::format(AudioSinkFormat* out) {
  if (out != nullptr) *out = opened;
}

// A sink that is not healthy returns its state and an empty region. A missing endpoint alone
// leaves the state healthy, so writing goes on while the virtual clock drains the ring.
uint8_t Win32WasapiAudioSink::begin_write(uint32_t frames, AudioWriteRegion* region) {
  const uint8_t st = state.load();
  if (st != kSinkHealthy) {
    if (region != nullptr) *region = {};
    return st;
  }
  return static_cast<uint8_t>(frame_ring_acquire_write(&ring, frames, region));
}

uint8_t Win32WasapiAudioSink::commit_write(uint64_t sequence, uint32_t frames) {
  return static_cast<uint8_t>(frame_ring_commit_write(&ring, sequence, frames));
}

// Gives a position, its units per second, the time it was taken and whether it can be relied on.
// Device positions count in device_frequency units and virtual ones in frames, so they must be
// scaled before comparing. The call can discover a device loss and drop the stream, so it must not
// overlap pump.
uint8_t Win32WasapiAudioSink::clock(AudioSinkClock* out) {
  if (out == nullptr) return kRefused;
  *out = {};
  if (!running || state.load() != kSinkHealthy) return kRefused;
  const int64_t now = clock_now_100ns();
  if (has_client) {
    uint64_t position = 0;
    int64_t time = 0;
    const uint32_t hr = render_stream_position(&stream, &position, &time);
    if (!hresult_failed(hr)) {
      if (time < 0) return fail_unexpected(this);
      bool valid = hr == kHrOk && !in_underrun;
      // At 48000 Hz with silence ending at frame 4800 and a device frequency of 192000, the
      // position must exceed 19200.
      if (valid && silence_end != 0) {
        // position / device frequency > silence end / rate, in integers.
        valid = static_cast<unsigned __int128>(position) * opened.sample_rate >
                static_cast<unsigned __int128>(silence_end) * device_frequency;
      }
      *out = {position, device_frequency, time, uint8_t(valid ? 1 : 0), generation};
      return kDone;
    }
    if (!audio_hr_device_lost(hr)) {
      last_hresult.store(hr);
      state.store(kSinkFailed);
      return kFailed;
    }
    device_loss(this, hr);
    // device_loss may have reopened at once. The new stream has no position to report yet, so the
    // reading is zero and marked invalid, under the new generation.
    if (has_client) {
      *out = {0, device_frequency, clock_now_100ns(), 0, generation};
      return kDone;
    }
  }
  // device_loss may have set virtual_start later than `now`, so the time is read again.
  const int64_t t = clock_now_100ns() > now ? clock_now_100ns() : now;
  const uint64_t position = virtual_position(this, t);
  const bool valid = !in_underrun && (silence_end == 0 || position > silence_end);
  *out = {position, opened.sample_rate, t, uint8_t(valid ? 1 : 0), generation};
  return kDone;
}

// Builds the sink in storage the caller owns, which must be large and aligned enough. The state
// starts as failed, so writing, pumping and starting are refused until open succeeds.
Win32WasapiAudioSink* wasapi_sink_init(void* storage) {
  auto* s = new (storage) Win32WasapiAudioSink();
  s->has_client = 0;
  render_stream_construct(&s->stream);
  s->notifications.client = {on_notification, &s->notifications};
  s->notifications.device_changed.store(0);
  frame_ring_construct(&s->ring);
  s->opened = {};
  s->stream_format = {};
  s->channel_mask = 0;
  s->endpoint_channels = s->endpoint_mask = 0;
  s->requested_id[0] = 0;
  s->current_id[0] = 0;
  s->device_frequency = 0;
  s->counter_frequency = 0;
  s->frames_written = s->silence_end = s->earlier_frames = s->virtual_base = 0;
  s->virtual_start = s->next_reopen = s->stream_start_time = 0;
  s->inject_hresult = kSinkInjectNone;
  s->inject_hold_ms = 0;
  s->refuse_until = 0;
  s->period_frames = s->requested_period = s->ring_capacity = s->buffer_frames = 0;
  s->generation = 1;
  s->running = s->client_started = s->in_underrun = s->conversion = s->allow_conversion = 0;
  s->follow_default = 1;
  s->underruns = s->forced_silence = 0;
  s->underrun_frames = 0;
  s->notifications_registered = s->reopening = s->reopen_failing = 0;
  s->device_losses = s->detachments = s->reopens = s->reopen_failures = s->default_switches = s->injected_faults = 0;
  s->last_loss_hresult = s->last_reopen_hresult = 0;
  s->gain_ramp = nullptr;
  s->gain_source = nullptr;
  s->last_hresult.store(0);
  s->state.store(kSinkFailed);
  s->silence_total.store(0);
  s->stream_start_silence = 0;
  return s;
}

// Opens a sink once: close keeps the ring's storage set, so a closed sink is refused here, while
// one whose activation failed has no ring and may try again. Format checks come before the stream
// is touched.
uint8_t wasapi_sink_open(Win32WasapiAudioSink* s, core::Arena* arena, const AudioSinkConfig* c) {
  if (s->has_client || s->ring.storage != nullptr || arena == nullptr || arena->frozen || c == nullptr)
    return kRefused;
  if (c->sample_rate == 0 || c->channels < 1 || c->channels > 8 || c->is_float > 1) return kRefused;
  if (c->is_float ? c->bytes_per_sample != 4 : (c->bytes_per_sample < 2 || c->bytes_per_sample > 4))
    return kRefused;
  uint32_t id_length = 0;
  if (c->endpoint_id != nullptr) {
    while (id_length < platform::kAudioEndpointIdUnits && c->endpoint_id[id_length] != 0) ++id_length;
    if (id_length >= platform::kAudioEndpointIdUnits) return kRefused;
  }
  const uint32_t block = uint32_t(c->channels) * c->bytes_per_sample;
  // Wave formats carry bytes per second in a 32-bit field, so a larger product could not be
  // described.
  if (uint64_t(c->sample_rate) * block > UINT32_MAX) return kRefused;
  const uint32_t mask = c->channel_mask != 0 ? c->channel_mask : default_mask(c->channels);
  if (popcount(mask) != c->channels) return kRefused;
  s->counter_frequency = kClockTicksPerSecond;
  if (s->counter_frequency < 1 || s->counter_frequency > 922337203685LL) return kRefused;

  s->stream_format = {c->sample_rate, c->channels, c->bytes_per_sample, c->is_float, mask};
  s->channel_mask = mask;
  s->follow_default = c->endpoint_id == nullptr ? 1 : 0;
  // Clearing the whole array supplies the terminator, since only id_length units are copied.
  std::memset(s->requested_id, 0, sizeof(s->requested_id));
  if (c->endpoint_id != nullptr) std::memcpy(s->requested_id, c->endpoint_id, sizeof(char16_t) * id_length);
  s->requested_period = c->requested_period;
  s->ring_capacity = c->ring_capacity;
  s->allow_conversion = c->allow_conversion;
  s->opened = {c->sample_rate, c->channels, c->bytes_per_sample, c->is_float};

  // Must come before the ring is created, because ring storage would make activate apply the
  // looser rules of a reopen.
  const uint32_t hr = activate(s);
  if (hresult_failed(hr)) {
    s->last_hresult.store(hr);
    s->state.store(kSinkFailed);
    // An unfit period or ring size comes from the configuration, so it is reported as a refusal,
    // not as a device failure.
    if (hr == platform::kHrInvalidArg) return kRefused;
    return audio_hr_device_lost(hr) ? kLost : kFailed;
  }
  if (!frame_ring_create(&s->ring, arena, c->ring_capacity, block)) {
    release_client(s);
    s->last_hresult.store(platform::kHrOutOfMemory);
    s->state.store(kSinkFailed);
    return kFailed;
  }
  // A failed registration does not fail the open: pump just gets no prompt when the default
  // changes, and device_loss still looks for a new default.
  if (s->follow_default &&
      !hresult_failed(platform::audio_notifications_register(&s->notifications.client)))
    s->notifications_registered = 1;
  s->notifications.device_changed.store(0);
  s->last_hresult.store(0);
  s->state.store(kSinkHealthy);
  return kDone;
}

// One turn of playback that does not wait: reacts to a device change, tries a reopen that is due,
// then refills or lets the virtual clock run. `force` refills without looking at the event.
// kNothing means the event was not signalled or the buffer was full.
uint8_t wasapi_sink_pump(Win32WasapiAudioSink* s, bool force) {
  if (!s->running || s->state.load() != kSinkHealthy) return kRefused;
  if (s->notifications.device_changed.exchange(0) != 0 && s->follow_default) {
    if (!s->has_client) {
      // A device may just have appeared, so the rest of the reopen delay is skipped.
      s->next_reopen = clock_now_100ns();
    } else if (default_changed(s)) {
      // The old endpoint still works here, so it is stopped before its release. The ring is kept
      // and feeds the new default.
      ++s->default_switches;
      if (s->client_started) render_stream_stop(&s->stream);
      s->client_started = 0;
      drop_stream(s);
      reopen(s);
    }
  }
  if (!s->has_client) {
    const int64_t now = clock_now_100ns();
    if (now >= s->next_reopen) reopen(s);
    // Still no endpoint: the virtual clock goes on taking frames from the ring, so the writer
    // keeps getting room.
    if (!s->has_client) {
      virtual_advance(s, clock_now_100ns());
      return kDone;
    }
  }
  if (s->inject_hresult != kSinkInjectNone || force) return refill(s);
  const WaitHandle event = render_stream_event(&s->stream);
  const uint32_t w = wait_any(&event, 1, 0);
  if (w == kWaitTimeout) return kNothing;
  if (w == kWaitObject0) return refill(s);
  return record(s, hresult_from_win32(kErrorGenFailure));
}

uint8_t wasapi_sink_start(Win32WasapiAudioSink* s) {
  if (s->ring.storage == nullptr || s->running || s->state.load() != kSinkHealthy) return kRefused;
  if (!s->has_client && clock_now_100ns() >= s->next_reopen) reopen(s);
  // Raised only after the reopen above, which therefore neither refills nor starts the client;
  // both happen once, below.
  s->running = 1;
  if (s->has_client) {
    const uint8_t r = refill(s);
    if (r >= kRefused) {
      s->running = 0;
      return r;
    }
    // The refill may have lost the device and, through device_loss, already reopened and started
    // another, so both flags are checked to avoid a second start.
    if (s->has_client && !s->client_started) {
      const uint32_t hr = render_stream_start(&s->stream);
      if (audio_hr_device_lost(hr)) {
        device_loss(s, hr);
        return kDone;
      }
      if (hresult_failed(hr)) {
        s->last_hresult.store(hr);
        s->state.store(kSinkFailed);
        s->running = 0;
        s->client_started = 0;
        return kFailed;
      }
      s->client_started = 1;
    }
  }
  // The virtual clock counts from here; virtual_base still holds what it had reached before a
  // stop.
  if (!s->has_client) s->virtual_start = clock_now_100ns();
  return kDone;
}

// Pauses without discarding: the ring and the endpoint's queue stay as they are, so start resumes
// where playback stopped. Flush is the call that empties them.
uint8_t wasapi_sink_stop(Win32WasapiAudioSink* s) {
  if (s->ring.storage == nullptr) return kRefused;
  // Taken while running is still set, because virtual_position returns the bare base once it is
  // cleared.
  if (s->running && !s->has_client) s->virtual_base = virtual_position(s, clock_now_100ns());
  s->running = 0;
  uint8_t result = kDone;
  if (s->client_started) {
    const uint32_t hr = render_stream_stop(&s->stream);
    s->client_started = 0;
    if (audio_hr_device_lost(hr)) {
      device_loss(s, hr);
    } else if (hresult_failed(hr)) {
      result = record(s, hr);
    }
  }
  if (!raise_generation(s)) return fail_unexpected(s);
  return result;
}

// Empties the endpoint's queue and the ring and restarts the totals at zero, leaving the sink
// stopped. The stop has to come first, as WASAPI rejects a reset of a running stream.
uint8_t wasapi_sink_flush(Win32WasapiAudioSink* s) {
  if (s->ring.storage == nullptr || s->state.load() != kSinkHealthy) return kRefused;
  if (s->running) {
    const uint8_t r = wasapi_sink_stop(s);
    if (r >= kRefused) return r;
  }
  if (s->has_client) {
    const uint32_t hr = render_stream_reset(&s->stream);
    if (audio_hr_device_lost(hr)) {
      device_loss(s, hr);
    } else if (hresult_failed(hr)) {
      s->last_hresult.store(hr);
      s->state.store(kSinkFailed);
      return kFailed;
    }
  }
  frame_ring_clear(&s->ring);
  if (!raise_generation(s)) return fail_unexpected(s);
  s->frames_written = s->silence_end = s->earlier_frames = s->virtual_base = 0;
  s->in_underrun = 0;
  s->silence_total.store(0);
  s->stream_start_silence = 0;
  return kDone;
}

// The state changes first, so begin_write refuses from then on. The notification client points
// into the sink and must be unregistered before that memory goes. Each step tests its own flag, so
// the destructor may repeat this after an explicit close.
void wasapi_sink_close(Win32WasapiAudioSink* s) {
  s->state.store(kSinkFailed);
  if (s->notifications_registered) platform::audio_notifications_unregister(&s->notifications.client);
  s->notifications_registered = 0;
  if (s->client_started) render_stream_stop(&s->stream);
  s->client_started = 0;
  s->running = 0;
  release_client(s);
}

// Only stores the fault. The next pump with a client refills without waiting for the event, and
// that refill consumes it.
void wasapi_sink_inject_fault(Win32WasapiAudioSink* s, uint32_t hresult, uint32_t hold_ms) {
  s->inject_hresult = hresult;
  s->inject_hold_ms = hold_ms;
}

// Needs no sink, so a caller can learn an endpoint's format before filling in an AudioSinkConfig.
uint32_t audio_endpoint_mix_format(platform::AudioMixFormat* out, const char16_t* endpoint_id) {
  return platform::audio_endpoint_mix_format_of(endpoint_id, out);
}

}  // namespace media::audio
