#include "engine/player/worker_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "engine/platform/status.h"
#include "engine/player/media_worker.h"
#include "engine/player/player_services.h"
#include "engine/player/warm_session.h"

namespace media::player {

namespace {

constexpr int64_t kAudioSecond = 10000000;
constexpr int64_t kClockInterval = 100000;      // 10 ms between clock readings
constexpr int64_t kDeviceMoveWait = 1500000;    // 150 ms for a valid reading after a device change
constexpr int64_t kSwitchFadeLimit = 500000;    // 50 ms of old sound at a track switch
constexpr int64_t kAudioJitterAbsorbed = 20000;  // 2 ms of packet-time jitter
constexpr uint32_t kScratchBytes = 32768;
constexpr uint32_t kResamplerCapacity = 4096;
constexpr uint32_t kStartFrames = 4096;
constexpr uint32_t kAacPacketFrames = 1024;
constexpr uint32_t kOpusPacketFrames = 5760;

PlayerAudioShared& shared_of(const WorkerState* w) { return w->s->audio; }

void audio_fail(WorkerState* w, uint32_t stage, uint32_t detail) { worker_fail(w, stage, detail); }

audio::AudioDecoder* current_decoder(WorkerState* w) {
  return w->audio.current < kAudioCandidateSlots ? &w->audio.decoders[w->audio.current] : nullptr;
}
const audio::AudioDecoder* current_decoder(const WorkerState* w) {
  return w->audio.current < kAudioCandidateSlots ? &w->audio.decoders[w->audio.current] : nullptr;
}
audio::AudioResampler* current_resampler(const WorkerState* w) {
  return w->audio.current < kAudioCandidateSlots ? w->audio.resamplers[w->audio.current] : nullptr;
}

uint32_t decoder_rate(const audio::AudioDecoder* d) { return d->config.frequency != 0 ? d->config.frequency : 48000; }

// ---- the timeline ----------------------------------------------------------------

int64_t frames_to_time(uint64_t frames, uint32_t rate) {
  return int64_t((static_cast<unsigned __int128>(frames) * kAudioSecond) / rate);
}

int64_t media_time_of(const WorkerAudio& a, uint64_t frame) {
  const RateSegment* seg = &a.segments[0];
  for (uint32_t i = 1; i < a.segment_count; ++i) {
    if (a.segments[i].start <= frame) seg = &a.segments[i];
  }
  const uint64_t delta = frame >= seg->start ? frame - seg->start : 0;
  if (seg->speed == 1.0) return seg->time + frames_to_time(delta, a.rate);
  return seg->time + int64_t(double(delta) / double(a.rate) * seg->speed * double(kAudioSecond));
}

void reset_segments(WorkerAudio* a, uint64_t start, int64_t time, double speed) {
  a->segments[0] = RateSegment{start, time, speed};
  a->segment_count = 1;
}

// Trailing segments that start at or after the new one go (one always
// stays, replaced when it starts there too); a full table drops its oldest.
void push_segment(WorkerAudio* a, uint64_t start, int64_t time, double speed) {
  while (a->segment_count > 1 && a->segments[a->segment_count - 1].start >= start) --a->segment_count;
  if (a->segment_count == 1 && a->segments[0].start >= start) {
    a->segments[0] = RateSegment{start, time, speed};
    return;
  }
  if (a->segment_count == kRateSegments) {
    std::memmove(&a->segments[0], &a->segments[1], sizeof(RateSegment) * (kRateSegments - 1));
    --a->segment_count;
  }
  a->segments[a->segment_count++] = RateSegment{start, time, speed};
}

// Segments wholly before the played frame go.
void drop_played_segments(WorkerAudio* a, uint64_t played) {
  uint32_t first = 0;
  while (first + 1 < a->segment_count && a->segments[first + 1].start <= played) ++first;
  if (first == 0) return;
  std::memmove(&a->segments[0], &a->segments[first], sizeof(RateSegment) * (a->segment_count - first));
  a->segment_count -= first;
}

void start_stretcher(WorkerState* w, float speed) {
  WorkerAudio& a = w->audio;
  audio::time_stretch_reset(&a.stretch);
  audio::time_stretch_set_speed(&a.stretch, speed);
  a.stretch_on = 1;
  a.stretch_base = a.written;
  a.stretch_time = a.origin_known != 0 ? media_time_of(a, a.written) : a.origin;
  a.stretch_map = audio::TimeStretchSegmentMap{0, 0.0, 1.0f};
}

// The origin is known: the timeline starts at it.
void establish_origin(WorkerState* w, int64_t origin) {
  WorkerAudio& a = w->audio;
  a.origin = origin;
  a.origin_known = 1;
  shared_of(w).origin.store(origin, std::memory_order_relaxed);
  // Sound at another speed goes through the stretcher, whose output mapping
  // pushes its own segments; silence follows the speed directly.
  push_segment(&a, a.written, origin, a.has_audio != 0 ? 1.0 : double(w->speed));
  a.stretch_on = 0;
  if (w->speed != 1.0f && a.has_audio != 0) start_stretcher(w, w->speed);
}

// ---- settings and publication ------------------------------------------------------

void apply_settings(WorkerState* w) {
  WorkerAudio& a = w->audio;
  audio_settings_read(&shared_of(w).settings, &a.settings);
  const AudioSettingsValues& v = a.settings;
  audio::AudioFxChain& fx = a.chain;
  const PlayerAudioShared& sh = shared_of(w);
  const uint32_t clarity = sh.key_clarity.load(std::memory_order_relaxed);
  const uint32_t level = v.night_level < 3 ? v.night_level : 3;
  fx.night_level = clarity != 0 ? (clarity < 3 ? clarity : 3) : v.night_mode != 0 && level == 0 ? 1 : level;
  const uint32_t mode = v.downmix_mode < 3 ? v.downmix_mode : 3;
  const bool binaural = mode == 3 || sh.key_binaural.load(std::memory_order_relaxed) != 0;
  fx.virtualiser_requested = binaural && a.channels >= 2 ? 1 : 0;
  for (uint32_t b = 0; b < 10; ++b) {
    if (fx.eq.user_gain[b] != v.band_gain_db[b]) audio::audio_fx_set_eq_band(&fx.eq, b, v.band_gain_db[b]);
  }
  fx.eq.volume_db = audio::volume_to_db(v.volume);
  fx.eq.hum_notches = uint8_t(v.hum_notches != 0);
  fx.eq.dialogue = uint8_t(v.dialogue_eq != 0);
  fx.eq.loudness_compensation = uint8_t(v.loudness_compensation != 0);
  fx.loudness.normalise = uint8_t(v.loudness_normalise != 0);
  fx.zoom.enabled = uint8_t(v.audio_zoom_on != 0);
  fx.zoom.zoom_factor = v.audio_zoom;
  fx.zoom.direction = v.audio_zoom_centre;
  fx.analysis_wanted = uint8_t(v.analyser_on != 0 || a.frame_values_on != 0);
  a.gain_source.volume = v.volume;
  a.gain_source.muted = uint8_t(v.muted != 0);
}

void publish_readings(WorkerState* w, uint32_t frames) {
  WorkerAudio& a = w->audio;
  PlayerAudioShared& sh = shared_of(w);
  a.meter_frames += frames;
  if (a.meter_frames >= a.rate / 10) {
    a.meter_frames = 0;
    const audio::AudioFxChain& fx = a.chain;
    sh.meters[0].store(fx.loudness.output.momentary, std::memory_order_relaxed);
    sh.meters[1].store(fx.loudness.output.short_term, std::memory_order_relaxed);
    sh.meters[2].store(fx.stage_peak, std::memory_order_relaxed);
    sh.meters[3].store(fx.largest_lift_db, std::memory_order_relaxed);
    sh.meters[4].store(fx.deepest_compression_db, std::memory_order_relaxed);
    sh.meter_updates.fetch_add(1, std::memory_order_relaxed);
  }
  const audio::AdaptiveEq& eq = a.chain.eq;
  uint32_t band = 10;
  for (uint32_t b = 0; b < audio::kEqBands; ++b) {
    if (eq.band_active[b] != 0) {
      band = b;
      break;
    }
  }
  sh.eq_reading.store(eq.compensated_volume_db, std::memory_order_relaxed);
  sh.eq_band.store(band, std::memory_order_relaxed);
  sh.eq_band_level.store(band < 10 ? eq.total_gain[band] : -144.0f, std::memory_order_relaxed);
  sh.hum_notches_active.store(audio::audio_eq_active_notches(&eq), std::memory_order_relaxed);
  const audio::SpectrumAnalyser* analyser = a.chain.analyser;
  if (analyser != nullptr && analyser->analyses != 0) {
    const uint32_t loudest = analyser->loudest_band < 10 ? analyser->loudest_band : 10;
    const float level = loudest < 10 ? analyser->band_level[loudest] : -144.0f;
    uint32_t bits = 0;
    std::memcpy(&bits, &level, sizeof bits);
    sh.frame_presence.store(analyser->speech_presence, std::memory_order_relaxed);
    sh.frame_band.store(uint64_t(loudest) << 32 | bits, std::memory_order_relaxed);
  }
}

void feed_visualiser(WorkerState* w, const float* samples, uint32_t frames, int64_t media_time) {
  WorkerAudio& a = w->audio;
  if (a.visualiser_on == 0) return;
  PlayerAudioShared& sh = shared_of(w);
  uint32_t done = 0;
  while (done < frames) {
    const int64_t t = media_time + frames_to_time(done, a.rate);
    const uint32_t n = audio::visualiser_update(&a.visualiser, samples + uint64_t(done) * a.channels, frames - done,
                                                t, w->seek_generation);
    done += n;
    if (a.visualiser.ready != 0) {
      sh.visual_made.fetch_add(1, std::memory_order_relaxed);
      auto* slot = static_cast<VisualiserFrameRecord*>(core::spsc_ring_reserve(&sh.visual_ring));
      if (slot != nullptr) {
        slot->media_time = a.visualiser.media_time;
        slot->tag = a.visualiser.tag;
        slot->level = a.visualiser.level;
        slot->peak = a.visualiser.peak;
        std::memcpy(slot->band, a.visualiser.band, sizeof slot->band);
        std::memcpy(slot->waveform_min, a.visualiser.waveform_min, sizeof slot->waveform_min);
        std::memcpy(slot->waveform_max, a.visualiser.waveform_max, sizeof slot->waveform_max);
        core::spsc_ring_commit(&sh.visual_ring);
      } else {
        sh.visual_dropped.fetch_add(1, std::memory_order_relaxed);
      }
      a.visualiser.ready = 0;
    } else if (n == 0) {
      break;
    }
  }
}

// The loop capture: from the first frame at or after the loop start, 0.5 s
// of directly following blocks of one seek generation.
void capture_for_loop(WorkerState* w, const float* samples, uint32_t frames, int64_t block_time) {
  WorkerAudio& a = w->audio;
  if (w->loop_start == kTimeNone || a.loop_complete != 0 || w->speed != 1.0f || a.stretch_on != 0 ||
      a.segment_count != 1 || current_resampler(w) != nullptr || w->pending_track != kNoTrackSwitch ||
      a.loop_buffer == nullptr) {
    return;
  }
  uint32_t from = 0;
  if (a.loop_frames == 0) {
    if (block_time + frames_to_time(frames, a.rate) <= w->loop_start) return;
    const int64_t frame_step = frames_to_time(1, a.rate);
    if (block_time > w->loop_start + frame_step) return;
    while (from < frames && block_time + frames_to_time(from, a.rate) < w->loop_start) ++from;
    a.loop_first = block_time + frames_to_time(from, a.rate);
    a.loop_generation = w->seek_generation;
  } else if (a.loop_generation != w->seek_generation) {
    a.loop_frames = 0;
    return;
  }
  uint32_t n = frames - from;
  if (n > a.loop_capacity - a.loop_frames) n = a.loop_capacity - a.loop_frames;
  std::memcpy(a.loop_buffer + uint64_t(a.loop_frames) * a.channels, samples + uint64_t(from) * a.channels,
              uint64_t(n) * a.channels * 4);
  a.loop_frames += n;
  if (a.loop_frames == a.loop_capacity) {
    a.loop_complete = 1;
    PlayerAudioShared& sh = shared_of(w);
    sh.loop_first_time.store(a.loop_first, std::memory_order_relaxed);
    sh.loop_end_time.store(a.loop_first + frames_to_time(a.loop_frames, a.rate), std::memory_order_relaxed);
    sh.loop_start.store(w->loop_start, std::memory_order_relaxed);
  }
}

void discard_loop_capture(WorkerAudio* a) {
  a->loop_first = kTimeNone;
  a->loop_frames = 0;
  a->loop_complete = 0;
  a->replay_left = 0;
  a->replay_position = 0;
}

// ---- the block through the chain ---------------------------------------------------------

// Fade, settings, sound direction, the chain, meters; then folding copies
// channels 0 and 1 into the sink's region. `block` holds `frames` frames of
// the chain's layout.
void process_block(WorkerState* w, float* block, uint32_t frames, bool fade, int64_t block_time, float* region) {
  WorkerAudio& a = w->audio;
  const uint32_t chain_channels = a.folding != 0 ? a.decoded_channels : a.channels;
  if (fade) {
    for (uint32_t i = 0; i < frames; ++i) {
      const float k = float(frames - i - 1) / float(frames);
      for (uint32_t c = 0; c < chain_channels; ++c) block[uint64_t(i) * chain_channels + c] *= k;
    }
  }
  apply_settings(w);
  if (a.direction_on != 0) audio::sound_direction_feed(&a.direction, block, frames, block_time);
  audio::audio_fx_process(&a.chain, block, frames);
  shared_of(w).dsp_frames.fetch_add(frames, std::memory_order_relaxed);
  publish_readings(w, frames);
  if (a.folding != 0) {
    for (uint32_t i = 0; i < frames; ++i) {
      region[uint64_t(i) * 2] = block[uint64_t(i) * chain_channels];
      region[uint64_t(i) * 2 + 1] = block[uint64_t(i) * chain_channels + 1];
    }
  }
}

// The playback speed of output frame `frame`.
double speed_at(const WorkerAudio& a, uint64_t frame) {
  const RateSegment* seg = &a.segments[0];
  for (uint32_t i = 1; i < a.segment_count; ++i) {
    if (a.segments[i].start <= frame) seg = &a.segments[i];
  }
  return seg->speed;
}

// The speed test listens to the sound before the effects, where each frame
// is one of the clock's: what the stretcher did is heard, and neither the
// effects nor the endpoint's conversion colour it.
void probe_source(WorkerState* w, const float* block, uint32_t channels, uint32_t frames, int64_t block_time) {
  WorkerAudio& a = w->audio;
  if (a.tones_on == 0) return;
  (void)audio_probe_source(&a.source_probe, block, channels, frames, block_time, speed_at(a, a.written));
}

bool commit_block(WorkerState* w, const audio::AudioWriteRegion& region, uint32_t frames, int64_t block_time,
                  uint32_t stage) {
  WorkerAudio& a = w->audio;
  if (a.sink->commit_write(region.sequence, frames) != 0) {
    audio_fail(w, stage, stage == core::kPlayerStageSinkCommit ? 0 : a.sink->last_hresult.load());
    return false;
  }
  feed_visualiser(w, reinterpret_cast<const float*>(region.data), frames, block_time);
  if (a.probe_on != 0) {
    audio_probe_clicks(&a.probe, reinterpret_cast<const float*>(region.data), a.channels, frames, block_time);
  }
  a.written += frames;
  a.written_total += frames;
  return true;
}

// Reads up to `frames` frames of the playing track (decoder, through the
// resampler when it has one) into `out`; the count read, -1 on a short read
// (stage 14 set).
int64_t read_source(WorkerState* w, float* out, uint32_t frames) {
  WorkerAudio& a = w->audio;
  audio::AudioDecoder* d = current_decoder(w);
  audio::AudioResampler* rs = current_resampler(w);
  if (rs == nullptr) {
    const uint32_t want = frames < audio::audio_decoder_frames_available(d) ? frames
                                                                              : audio::audio_decoder_frames_available(d);
    if (want == 0) return 0;
    const uint32_t got = audio::audio_decoder_read(d, out, want * a.first_channels * 4);
    if (got != want) {
      audio_fail(w, core::kPlayerStageAudioStep, platform::kHrFail);
      return -1;
    }
    return got;
  }
  const uint32_t got = audio::resampler_pull(rs, out, frames);
  return got;
}

// Moves decoded frames into the resampler, in blocks of at most 1,024.
bool feed_resampler(WorkerState* w) {
  audio::AudioResampler* rs = current_resampler(w);
  if (rs == nullptr) return true;
  audio::AudioDecoder* d = current_decoder(w);
  WorkerAudio& a = w->audio;
  for (;;) {
    uint32_t n = audio::audio_decoder_frames_available(d);
    const uint32_t space = audio::resampler_input_space(rs);
    if (n > space) n = space;
    if (n > kAudioBlockFrames) n = kAudioBlockFrames;
    if (n == 0) return true;
    const uint32_t got = audio::audio_decoder_read(d, a.scratch, n * d->output_channels * 4);
    if (got != n) {
      audio_fail(w, core::kPlayerStageAudioStep, platform::kHrFail);
      return false;
    }
    audio::resampler_push(rs, a.scratch, got);
  }
}

uint32_t source_available(const WorkerState* w) {
  audio::AudioResampler* rs = current_resampler(w);
  if (rs != nullptr) return audio::resampler_output_available(rs);
  const audio::AudioDecoder* d = current_decoder(w);
  return d != nullptr ? audio::audio_decoder_frames_available(d) : 0;
}

// Pushes a rate segment whenever the stretcher's output mapping changed.
void follow_stretcher(WorkerAudio* a) {
  const audio::TimeStretchSegmentMap& m = a->stretch.segment_map;
  if (m.output_count == a->stretch_map.output_count && m.input_position == a->stretch_map.input_position &&
      m.speed == a->stretch_map.speed) {
    return;
  }
  a->stretch_map = m;
  const int64_t time = a->stretch_time + int64_t(m.input_position / double(a->rate) * double(kAudioSecond));
  push_segment(a, a->stretch_base + m.output_count, time, double(m.speed));
}

int64_t step_stretched(WorkerState* w, uint32_t limit, bool fade) {
  WorkerAudio& a = w->audio;
  audio::TimeStretch* st = &a.stretch;
  if (!feed_resampler(w)) return -1;
  const bool unity = st->requested_speed == 1.0f && st->pass_through != 0;
  if (!unity) {
    for (;;) {
      uint32_t n = audio::time_stretch_input_wanted(st);
      const uint32_t have = source_available(w);
      if (n > have) n = have;
      if (n > kAudioBlockFrames) n = kAudioBlockFrames;
      if (n == 0) break;
      const int64_t got = read_source(w, a.stretch_out, n);
      if (got < 0) return -1;
      if (got == 0) break;
      if (fade) {
        for (int64_t i = 0; i < got; ++i) {
          const float k = float(got - i - 1) / float(got);
          for (uint32_t c = 0; c < a.first_channels; ++c) a.stretch_out[i * a.first_channels + c] *= k;
        }
      }
      audio::time_stretch_write(st, a.stretch_out, uint32_t(got));
      if (!feed_resampler(w)) return -1;
    }
  }
  uint32_t available = audio::time_stretch_output_available(st);
  if (available == 0) {
    if (unity && st->backlog == 0) {
      // Back at speed 1 with nothing pending: the direct path resumes.
      a.stretch_on = 0;
      push_segment(&a, a.written, a.stretch_time + frames_to_time(uint64_t(st->written), a.rate), 1.0);
    }
    return 0;
  }
  if (available > limit) available = limit;
  audio::AudioWriteRegion region{};
  const uint8_t reserved = a.sink->begin_write(available, &region);
  if (reserved == 1) return 0;
  if (reserved != 0) {
    audio_fail(w, core::kPlayerStageAudioStep, a.sink->last_hresult.load());
    return -1;
  }
  const uint32_t n = region.frames;
  const uint32_t chain_channels = a.folding != 0 ? a.decoded_channels : a.channels;
  float* block = a.folding != 0 ? a.fold : reinterpret_cast<float*>(region.data);
  if (audio::time_stretch_read(st, block, n) != n) {
    a.sink->commit_write(region.sequence, 0);
    audio_fail(w, core::kPlayerStageAudioStep, platform::kHrFail);
    return -1;
  }
  follow_stretcher(&a);
  const int64_t block_time = media_time_of(a, a.written);
  probe_source(w, block, chain_channels, n, block_time);
  process_block(w, block, n, false, block_time, reinterpret_cast<float*>(region.data));
  if (!commit_block(w, region, n, block_time, core::kPlayerStageAudioStep)) return -1;
  shared_of(w).sound_frames_written.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void write_silence(WorkerState* w) {
  WorkerAudio& a = w->audio;
  audio::AudioWriteRegion region{};
  const uint8_t reserved = a.sink->begin_write(kAudioBlockFrames, &region);
  if (reserved != 0) return;  // no room now (a refusal shows at the commit of real sound)
  const uint32_t n = region.frames;
  float* block = a.folding != 0 ? a.fold : reinterpret_cast<float*>(region.data);
  const uint32_t chain_channels = a.folding != 0 ? a.decoded_channels : a.channels;
  std::memset(block, 0, uint64_t(n) * chain_channels * 4);
  const int64_t block_time = media_time_of(a, a.written);
  process_block(w, block, n, false, block_time, reinterpret_cast<float*>(region.data));
  if (commit_block(w, region, n, block_time, core::kPlayerStageSinkCommit)) a.silence_written += n;
}

// ---- the clock ----------------------------------------------------------------------------

uint32_t device_change_sum(const audio::Win32WasapiAudioSink* sink) {
  return sink->device_losses + sink->reopens + sink->default_switches;
}

uint64_t frames_of(const audio::AudioSinkClock& c, uint32_t rate) {
  if (c.device_frequency == 0) return 0;
  return uint64_t((static_cast<unsigned __int128>(c.device_position) * rate) / c.device_frequency);
}

// Frames the sink counted at its own rate, at the worker's.
uint64_t at_worker_rate(const WorkerAudio& a, uint64_t sink_frames) {
  const uint32_t sink_rate = a.sink->opened.sample_rate;
  if (sink_rate == 0 || sink_rate == a.rate) return sink_frames;
  return uint64_t((static_cast<unsigned __int128>(sink_frames) * a.rate) / sink_rate);
}

// Frames the device has played since the sink's last flush: a reading's
// position counts from the start of the sink's current stream, and every
// stream the sink dropped (a lost device, a reopen) left its frames behind.
uint64_t device_frames_of(const WorkerAudio& a, const audio::AudioSinkClock& c) {
  return at_worker_rate(a, a.sink->earlier_frames) + frames_of(c, a.rate);
}

// Frames of the timeline the device has played: the frames played less the
// silence the sink played in place of sound (underruns, forced silence, a
// lost device's virtual clock running dry), which moved the position
// without taking a frame of the ring. Both count over every stream since
// the flush, so a reopened stream carries on from where the timeline was
// rather than from its start. A valid reading lies past every silence
// written so far; for others the figure may fall a little short, never
// ahead.
uint64_t timeline_frames_of(const WorkerAudio& a, const audio::AudioSinkClock& c) {
  const uint64_t device = device_frames_of(a, c);
  const uint64_t silence = at_worker_rate(a, a.sink->silence_total.load(std::memory_order_relaxed));
  return device > silence ? device - silence : 0;
}

void note_anchor_jump(WorkerState* w, const audio::AudioSinkClock& c, int64_t media_time) {
  PlayerAudioShared& sh = shared_of(w);
  audio::AudioClockReading before;
  if (audio::audio_clock_media_time_at(&w->s->audio_clock, c.engine_time, &before) != audio::kAudioClockOk) return;
  const int64_t jump = media_time - before.media_time;
  if (jump > sh.largest_jump_ahead.load(std::memory_order_relaxed)) sh.largest_jump_ahead.store(jump, std::memory_order_relaxed);
  if (-jump > sh.largest_jump_back.load(std::memory_order_relaxed)) sh.largest_jump_back.store(-jump, std::memory_order_relaxed);
  const int64_t gap = jump < 0 ? -jump : jump;
  if (gap > sh.largest_gap.load(std::memory_order_relaxed)) sh.largest_gap.store(gap, std::memory_order_relaxed);
}

void note_handover(WorkerState* w, int64_t before, int64_t after, int64_t held) {
  PlayerAudioShared& sh = shared_of(w);
  // Readings a little off the old line are the clock's own jitter, not
  // sound lost or played twice.
  constexpr int64_t kHandoverJitter = 20000;  // 2 ms
  int64_t jump = after - before;
  if (jump > -kHandoverJitter && jump < kHandoverJitter) jump = 0;
  if (jump > 0) sh.handover_skipped.fetch_add(jump, std::memory_order_relaxed);
  if (jump < 0) sh.handover_repeated.fetch_add(-jump, std::memory_order_relaxed);
  if (held > 0) sh.handover_held.fetch_add(held, std::memory_order_relaxed);
  sh.handover_before.store(before, std::memory_order_relaxed);
  sh.handover_after.store(after, std::memory_order_relaxed);
}

void log_underrun(WorkerState* w, uint32_t count) {
  event_log_append(&w->s->worker_log, engine_clock_now(w->s), kEventUnderrun, 0, count, 0, 0);
}

// The first anchor after a seek: the device has played `played` frames of
// the new timeline, the first of them (the origin) that long before the
// reading, and not before output started.
void publish_first_sound(WorkerState* w, const audio::AudioSinkClock& c, uint64_t played) {
  WorkerAudio& a = w->audio;
  PlayerAudioShared& sh = shared_of(w);
  a.first_sound_pending = 0;
  int64_t at = c.engine_time - frames_to_time(played, a.rate);
  if (at < a.start_time) at = a.start_time;
  // The mark is a read-modify-write with acquire order, so neither time
  // store moves before it (the same sequence as the audio settings).
  sh.first_sound_generation.exchange(0, std::memory_order_acq_rel);
  sh.first_sound_time.store(at, std::memory_order_relaxed);
  sh.first_sound_media_time.store(a.origin_known != 0 ? a.origin : media_time_of(a, 0), std::memory_order_relaxed);
  sh.first_sound_generation.store(w->seek_generation, std::memory_order_release);
}

bool anchor_at(WorkerState* w, const audio::AudioSinkClock& c, uint64_t played) {
  WorkerAudio& a = w->audio;
  PlayerSession* s = w->s;
  const int64_t media_time = media_time_of(a, played);
  note_anchor_jump(w, c, media_time);
  uint32_t generation = w->seek_generation;
  if (!audio::audio_clock_anchor(&s->audio_clock, &c, media_time, generation, a.segments[0].speed)) return false;
  PlayerAudioShared& sh = shared_of(w);
  const bool restart =
      a.ever_anchored != 0 && a.segments[0].start == a.anchor_segment_start && a.carry_anchor == 0;
  a.carry_anchor = 0;
  a.anchor_underruns = a.sink->underruns;
  a.anchored = 1;
  a.ever_anchored = 1;
  a.anchor_segment_start = a.segments[0].start;
  a.anchor_generation = c.stream_generation;
  a.anchor_device_sum = device_change_sum(a.sink);
  // Anchored at the sink's newest stream: no change waits any more, and the
  // next one is judged afresh.
  a.device_moved = 0;
  a.bridging = 0;
  sh.last_anchor_time.store(media_time, std::memory_order_relaxed);
  sh.anchors.fetch_add(1, std::memory_order_relaxed);
  if (a.first_sound_pending != 0) publish_first_sound(w, c, played);
  if (restart) {
    const uint32_t n = sh.audio_restarts.fetch_add(1, std::memory_order_relaxed) + 1;
    log_underrun(w, n);
  }
  return true;
}

void clock_step(WorkerState* w, int64_t now) {
  WorkerAudio& a = w->audio;
  PlayerSession* s = w->s;
  PlayerAudioShared& sh = shared_of(w);
  if (now - a.last_clock_update < kClockInterval) return;
  a.last_clock_update = now;
  audio::AudioSinkClock c{};
  if (a.sink->clock(&c) != 0) {
    audio_fail(w, core::kPlayerStageSinkPump, a.sink->last_hresult.load());
    return;
  }
  a.frames_played = device_frames_of(a, c);
  sh.frames_played.store(int64_t(a.played_before_flush + a.frames_played), std::memory_order_relaxed);
  const uint64_t played = timeline_frames_of(a, c);
  if (a.heard_pending != 0 && c.valid != 0 && played >= a.heard_frame && sh.switch_count > 0) {
    TrackSwitchRecord& r = sh.switches[sh.switch_count - 1];
    const int64_t heard = c.engine_time - frames_to_time(played - a.heard_frame, a.rate) - r.switch_time;
    r.heard_after = heard > 0 ? heard : 0;
    a.heard_pending = 0;
  }
  sh.gain_ramps.store(a.gain.target_changes, std::memory_order_relaxed);
  sh.gain_largest_step.store(a.gain.largest_step, std::memory_order_relaxed);
  sh.gain_peak.store(a.gain.peak_output, std::memory_order_relaxed);
  sh.gain_frames_scaled.store(a.gain.frames_processed, std::memory_order_relaxed);
  drop_played_segments(&a, played);
  // Release: stored before the clock update below, so a reader that sees the
  // clock answer sees a device position at least as new.
  sh.played_media_time.store(a.origin_known != 0 ? media_time_of(a, played) : kTimeNone, std::memory_order_release);
  if (a.anchored == 0 || a.segments[0].start != a.anchor_segment_start) {
    if (c.valid != 0 && c.device_position != 0) anchor_at(w, c, played);
    return;
  }
  if (c.stream_generation != a.anchor_generation) {
    // A new stream below the sink (a device change or a restart): the old
    // anchor no longer describes it. Re-anchor at the first valid reading,
    // waiting at most 150 ms for one.
    const bool moved = device_change_sum(a.sink) != a.anchor_device_sum;
    if (a.device_moved == 0) {
      a.device_moved = 1;
      a.device_moved_at = now;
      // Sound still queued in the ring: the device played a short silence
      // in the middle of a stream that kept its sound (a hiccup), not one
      // that ran dry. The timeline did not move, so the anchor is carried
      // over the silence rather than counted as a re-anchor.
      const uint32_t low = a.rate / 50 > 2 * a.sink->period_frames ? a.rate / 50 : 2 * a.sink->period_frames;
      a.bridging = !moved && audio::frame_ring_available(&a.sink->ring) > low ? 1 : 0;
    }
    if (c.valid != 0 && c.device_position != 0 && a.bridging != 0) {
      const uint8_t was_restart = a.ever_anchored;
      a.ever_anchored = 0;
      if (anchor_at(w, c, played)) a.device_moved = 0;
      a.ever_anchored = was_restart;
      return;
    }
    if (c.valid != 0 && c.device_position != 0) {
      const bool was_restart = a.ever_anchored;
      a.ever_anchored = 0;  // a device re-anchor is counted on its own
      // The hand-over is judged where the new stream began: the old line's
      // media time then against that of the stream's first frame. Time
      // since then that the stream's position did not cover is its start
      // holding the sound (an endpoint filling its buffer before it
      // plays), not sound played twice.
      const uint64_t in_stream = frames_of(c, a.rate);
      const uint64_t stream_silence = at_worker_rate(
          a, a.sink->silence_total.load(std::memory_order_relaxed) - a.sink->stream_start_silence);
      const int64_t started = a.sink->stream_start_time;
      const int64_t stream_played = frames_to_time(in_stream > stream_silence ? in_stream - stream_silence : 0, a.rate);
      audio::AudioClockReading before{};
      const bool predicted =
          started <= c.engine_time &&
          audio::audio_clock_media_time_at(&s->audio_clock, started, &before) == audio::kAudioClockOk;
      if (anchor_at(w, c, played)) {
        a.device_moved = 0;
        if (moved) {
          if (predicted) {
            const int64_t first = media_time_of(a, played) - int64_t(double(stream_played) * a.segments[0].speed);
            const int64_t held = c.engine_time - started - stream_played;
            note_handover(w, before.media_time, first, held);
          }
          const uint32_t n = sh.reanchors_after_device_change.fetch_add(1, std::memory_order_relaxed) + 1;
          log_underrun(w, n);
        } else if (was_restart != 0) {
          const uint32_t n = sh.audio_restarts.fetch_add(1, std::memory_order_relaxed) + 1;
          log_underrun(w, n);
        }
      } else {
        a.ever_anchored = was_restart;
      }
      return;
    }
    if (now - a.device_moved_at < kDeviceMoveWait) return;
    a.device_moved = 0;
  }
  const uint64_t last_position = s->audio_clock.last_position;
  if (audio::audio_clock_update(&s->audio_clock, &c) == audio::kAudioClockUnanchored) {
    a.anchored = 0;
    // The clock lets go of a stream whose readings it no longer trusts: one
    // later than its widest spacing (a worker kept off the cores for 50 ms),
    // or several in a row off its line (readings taken around a
    // preemption). The stream itself went on playing from the ring, so the
    // next anchor carries the timeline over, as after a hiccup. A device
    // position that went back, or a sink that ran dry since the anchor, is
    // an output that restarted.
    a.carry_anchor = c.device_position >= last_position && a.sink->underruns == a.anchor_underruns ? 1 : 0;
  }
}

// ---- end of stream ---------------------------------------------------------------------------

bool audio_sample_pending(const WorkerState* w) {
  if (w->has_held != 0 && w->held.track_id == w->audio.current_id) return true;
  return core::spsc_ring_peek(&w->s->rings.samples) != nullptr;
}

void finish_trim(WorkerState* w, int64_t kept_time);

// The pending discard against what the decoder has; when frames remain the
// trim ends.
void apply_trim(WorkerState* w, int64_t packet_time, uint32_t skipped_before) {
  WorkerAudio& a = w->audio;
  audio::AudioDecoder* d = current_decoder(w);
  uint32_t skipped = skipped_before;
  if (a.discard > 0) {
    const uint32_t want = a.discard > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(a.discard);
    const uint32_t n = audio::audio_decoder_skip(d, want);
    a.discard -= n;
    skipped += n;
  }
  if (a.trim_pending != 0 && a.discard == 0 && audio::audio_decoder_frames_available(d) > 0) {
    finish_trim(w, packet_time + frames_to_time(skipped, decoder_rate(d)));
  }
}

void finish_trim(WorkerState* w, int64_t kept_time) {
  WorkerAudio& a = w->audio;
  audio::AudioDecoder* d = current_decoder(w);
  if (a.trim_fade != 0) audio::audio_decoder_set_fade_in(d, decoder_rate(d) / 400);
  if (audio::AudioResampler* rs = current_resampler(w)) audio::resampler_reset(rs, a.phase);
  a.trim_pending = 0;
  if (a.reestablish != 0) {
    a.reestablish = 0;
    establish_origin(w, kept_time);
  }
}

void drain_at_end(WorkerState* w) {
  WorkerAudio& a = w->audio;
  audio::AudioDecoder* d = current_decoder(w);
  if (a.decoder_drained != 0 || !w->end_of_stream || audio_sample_pending(w) || w->parked_count != 0) return;
  if (audio::audio_decoder_frames_available(d) != 0) return;
  if (!audio::audio_decoder_drain(d)) {
    audio_fail(w, core::kPlayerStageAacDecode, uint32_t(d->last_hresult));
    return;
  }
  apply_trim(w, shared_of(w).last_audio_end.load(std::memory_order_relaxed), 0);
  shared_of(w).frames_decoded.store(d->frames_decoded, std::memory_order_relaxed);
  if (d->drained != 0) {
    a.decoder_drained = 1;
    if (audio::AudioResampler* rs = current_resampler(w)) audio::resampler_drain(rs);
    // A trim still pending at the end has nothing left to keep.
    if (a.origin_known == 0) establish_origin(w, w->last_seek_target == kTimeNone ? 0 : w->last_seek_target);
  }
  w->progressed = 1;
}

bool has_video(const WorkerState* w) { return w->s->video_track.track_id != 0 && w->s->audio_only == 0; }

bool start_gate_open(const WorkerState* w, int64_t now) {
  const PlayerSession* s = w->s;
  const PlayerAudioShared& sh = s->audio;
  if (!has_video(w)) return true;
  const int64_t first = sh.first_picture_time.load(std::memory_order_relaxed);
  const bool late = first != 0 && now - first > kAudioSecond;
  const bool nothing_shown = sh.pictures_shown.load(std::memory_order_relaxed) == 0;
  // Nothing shown while the sound cannot go on: an audio sample waits for
  // a full decoder, or the video waits for room in ring C, which the
  // presentation thread empties only once the clock runs. Output must start
  // then, or the clock that the pictures wait for never runs. A decoder that
  // is merely busy is no such wait: starting on it started the clock before
  // the first picture was decoded, and a slow first conversion then cost
  // the first pictures their deadlines.
  // The opening start also waits for the pictures after the first (the
  // presentation step's word): a clock started with none decoded ahead made
  // the second picture late on a busy machine. The same two waits end it.
  const bool opening = s->playback_start.load(std::memory_order_relaxed) == 0;
  const bool ahead = !opening || sh.start_ready.load(std::memory_order_acquire) != 0;
  const bool audio_waits = w->has_held != 0 && w->held.track_id == w->audio.current_id && !worker_audio_wants_packet(w);
  const bool video_waits = w->output_blocked == kOutputRingFull;
  const bool starving = (nothing_shown || !ahead) && (audio_waits || video_waits);
  if (late || starving) return true;
  const bool shown = sh.shown_generation.load(std::memory_order_acquire) == w->seek_generation;
  const bool ended = w->end_of_media_set != 0;
  if (s->source_kind == 1 || s->av1_stream != 0) {
    // Before the clock runs only the opening picture can be shown: counting
    // shown pictures there always waited out the 1 s fallback. At the
    // opening the queued pictures (more than 8 for these bursty sources)
    // stand in for them.
    const bool enough = opening ? shown && ahead : sh.pictures_shown.load(std::memory_order_relaxed) > 8;
    return enough || w->end_of_stream != 0;
  }
  return (shown && ahead) || ended;
}

// The hiccup test: 10 ms of forced silence 2 s and 15 ms 5 s after output
// first started, taken by the sink at its next refill.
void request_test_silence(WorkerState* w, int64_t now) {
  WorkerAudio& a = w->audio;
  if (w->s->config.hiccup_scenario == 0 || a.silences_requested >= 2) return;
  const int64_t first_start = w->s->playback_start.load(std::memory_order_relaxed);
  const int64_t at = a.silences_requested == 0 ? 2 * kAudioSecond : 5 * kAudioSecond;
  if (first_start == 0 || now - first_start < at) return;
  const uint32_t ms = a.silences_requested == 0 ? 10 : 15;
  a.sink->forced_silence = a.rate * ms / 1000;
  ++a.silences_requested;
}

void output_start(WorkerState* w, int64_t now) {
  WorkerAudio& a = w->audio;
  if (a.running != 0 || w->paused != 0 || w->preview_pending != 0 || a.origin_known == 0) return;
  if (audio::frame_ring_available(&a.sink->ring) < kStartFrames) return;
  if (!start_gate_open(w, now)) return;
  if (audio::wasapi_sink_start(a.sink) != 0) {
    audio_fail(w, core::kPlayerStageSinkControl, a.sink->last_hresult.load());
    return;
  }
  a.running = 1;
  a.start_time = now;
  a.last_clock_update = 0;
  // The underrun test starves the sink once, timed from the first start.
  const PlayerOpenConfig& c = w->s->config;
  if (c.underrun_for_ms != 0 && a.stall_until == 0) {
    a.stall_from = now + int64_t(c.underrun_at_ms) * 10000;
    a.stall_until = a.stall_from + int64_t(c.underrun_for_ms) * 10000;
  }
  shared_of(w).output_running.store(1, std::memory_order_relaxed);
  int64_t expected = 0;
  if (w->s->playback_start.compare_exchange_strong(expected, now, std::memory_order_relaxed)) {
    shared_of(w).pictures_at_start.store(w->s->counters.pictures_sent.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
  }
  w->progressed = 1;
}

void loop_replay(WorkerState* w) {
  WorkerAudio& a = w->audio;
  audio::AudioWriteRegion region{};
  uint32_t want = a.replay_left < kAudioBlockFrames ? a.replay_left : kAudioBlockFrames;
  const uint8_t reserved = a.sink->begin_write(want, &region);
  if (reserved == 1) return;
  if (reserved != 0) {
    audio_fail(w, core::kPlayerStageAudioStep, a.sink->last_hresult.load());
    return;
  }
  const uint32_t n = region.frames;
  std::memcpy(region.data, a.loop_buffer + uint64_t(a.replay_position) * a.channels, uint64_t(n) * a.channels * 4);
  const int64_t block_time = media_time_of(a, a.written);
  if (!commit_block(w, region, n, block_time, core::kPlayerStageSinkCommit)) return;
  a.replay_position += n;
  a.replay_left -= n;
  w->progressed = 1;
}

}  // namespace

// ---- shared records ------------------------------------------------------------------------

bool audio_visual_ring_create(core::SpscRing* ring, core::Arena* arena) {
  return core::spsc_ring_create(ring, arena, kAudioVisualRingSlots, kAudioVisualSlotBytes);
}

void audio_settings_defaults(AudioSettingsValues* v) {
  std::memset(v, 0, sizeof *v);
  v->volume = 1.0f;
  v->muted = 0;
  for (float& g : v->band_gain_db) g = 0.0f;
  v->downmix_mode = 0;
  v->audio_zoom = 1.0f;
  v->audio_zoom_centre = 0.5f;
}

uint32_t audio_settings_take(AudioSettings* settings, AudioSettingsValues* current) {
  // The odd mark is a read-modify-write with acquire order, so no word
  // load or store moves before it. Another writer holds it only for its
  // stores (no waits inside), so the spin is short.
  uint32_t sequence = settings->sequence.load(std::memory_order_relaxed);
  for (;;) {
    if ((sequence & 1) == 0 && settings->sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acq_rel,
                                                                       std::memory_order_relaxed)) {
      break;
    }
    std::this_thread::yield();
    sequence = settings->sequence.load(std::memory_order_relaxed);
  }
  uint32_t words[kAudioSettingsWords];
  for (uint32_t i = 0; i < kAudioSettingsWords; ++i) words[i] = settings->words[i].load(std::memory_order_relaxed);
  std::memcpy(current, words, sizeof words);
  return sequence;
}

void audio_settings_give(AudioSettings* settings, uint32_t taken, const AudioSettingsValues* changed) {
  if (changed == nullptr) {
    // Nothing changed: the old even value, so a read that began before
    // the take still holds.
    settings->sequence.store(taken, std::memory_order_release);
    return;
  }
  uint32_t words[kAudioSettingsWords];
  std::memcpy(words, changed, sizeof words);
  for (uint32_t i = 0; i < kAudioSettingsWords; ++i) settings->words[i].store(words[i], std::memory_order_relaxed);
  // The even mark publishes the words (release).
  settings->sequence.store(taken + 2, std::memory_order_release);
}

void audio_settings_write(AudioSettings* settings, const AudioSettingsValues& values) {
  AudioSettingsValues old;
  audio_settings_give(settings, audio_settings_take(settings, &old), &values);
}

void audio_settings_copy(AudioSettings* settings, AudioSettingsValues* out) {
  audio_settings_give(settings, audio_settings_take(settings, out), nullptr);
}

bool audio_settings_read(AudioSettings* settings, AudioSettingsValues* out) {
  uint32_t words[kAudioSettingsWords];
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint32_t before = settings->sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    for (uint32_t i = 0; i < kAudioSettingsWords; ++i) words[i] = settings->words[i].load(std::memory_order_relaxed);
    // A read-modify-write with release order: no word load moves after it.
    if (settings->sequence.fetch_add(0, std::memory_order_acq_rel) == before) {
      std::memcpy(out, words, sizeof words);
      return true;
    }
  }
  return false;
}

void player_audio_shared_init(PlayerAudioShared* sh) {
  AudioCandidates& c = sh->candidates;
  input::track_info_construct_array(c.track, kAudioCandidateSlots);
  std::memset(c.config, 0, sizeof c.config);
  std::memset(c.config_length, 0, sizeof c.config_length);
  std::memset(c.reader_index, 0, sizeof c.reader_index);
  c.count = 0;
  c.chosen = kAudioNoCandidate;
  c.chosen_id = kAudioNoTrackId;
  core::spsc_ring_construct(&sh->visual_ring);
  AudioSettingsValues v;
  audio_settings_defaults(&v);
  sh->settings.sequence.store(0, std::memory_order_relaxed);
  audio_settings_write(&sh->settings, v);
  sh->sink_fault.store(0, std::memory_order_relaxed);
  sh->direction.store(nullptr, std::memory_order_relaxed);
  sh->direction_readers.store(0, std::memory_order_relaxed);
  sh->shown_generation.store(0, std::memory_order_relaxed);
  sh->pictures_shown.store(0, std::memory_order_relaxed);
  sh->first_picture_time.store(0, std::memory_order_relaxed);
  sh->start_ready.store(0, std::memory_order_relaxed);
  sh->pictures_at_start.store(0, std::memory_order_relaxed);
  sh->key_clarity.store(0, std::memory_order_relaxed);
  sh->key_binaural.store(0, std::memory_order_relaxed);
  sh->output_rate.store(48000, std::memory_order_relaxed);
  sh->output_channels.store(2, std::memory_order_relaxed);
  sh->folding.store(0, std::memory_order_relaxed);
  sh->decoded_channels.store(0, std::memory_order_relaxed);
  sh->decoded_mask.store(0, std::memory_order_relaxed);
  sh->endpoint_channels.store(0, std::memory_order_relaxed);
  sh->endpoint_mask.store(0, std::memory_order_relaxed);
  sh->endpoint_converts.store(0, std::memory_order_relaxed);
  sh->output_running.store(0, std::memory_order_relaxed);
  sh->device_generation.store(0, std::memory_order_relaxed);
  sh->audio_restarts.store(0, std::memory_order_relaxed);
  sh->reanchors_after_device_change.store(0, std::memory_order_relaxed);
  sh->handover_skipped.store(0, std::memory_order_relaxed);
  sh->handover_repeated.store(0, std::memory_order_relaxed);
  sh->handover_held.store(0, std::memory_order_relaxed);
  sh->handover_before.store(kTimeNone, std::memory_order_relaxed);
  sh->handover_after.store(kTimeNone, std::memory_order_relaxed);
  sh->reads_past_video.store(0, std::memory_order_relaxed);
  sh->effects_resets.store(0, std::memory_order_relaxed);
  sh->packets.store(0, std::memory_order_relaxed);
  sh->frames_decoded.store(0, std::memory_order_relaxed);
  sh->least_queued.store(-1, std::memory_order_relaxed);
  sh->frames_played.store(0, std::memory_order_relaxed);
  sh->sound_frames_written.store(0, std::memory_order_relaxed);
  sh->dsp_frames.store(0, std::memory_order_relaxed);
  sh->gain_ramps.store(0, std::memory_order_relaxed);
  sh->gain_largest_step.store(0.0f, std::memory_order_relaxed);
  sh->gain_peak.store(0.0f, std::memory_order_relaxed);
  sh->gain_frames_scaled.store(0, std::memory_order_relaxed);
  sh->played_media_time.store(kTimeNone, std::memory_order_relaxed);
  sh->last_audio_end.store(kTimeNone, std::memory_order_relaxed);
  sh->last_anchor_time.store(kTimeNone, std::memory_order_relaxed);
  sh->origin.store(kTimeNone, std::memory_order_relaxed);
  sh->anchors.store(0, std::memory_order_relaxed);
  sh->largest_jump_ahead.store(0, std::memory_order_relaxed);
  sh->largest_jump_back.store(0, std::memory_order_relaxed);
  sh->largest_gap.store(0, std::memory_order_relaxed);
  for (auto& m : sh->meters) m.store(-144.0f, std::memory_order_relaxed);
  sh->meter_updates.store(0, std::memory_order_relaxed);
  sh->eq_reading.store(-144.0f, std::memory_order_relaxed);
  sh->eq_band.store(10, std::memory_order_relaxed);
  sh->eq_band_level.store(-144.0f, std::memory_order_relaxed);
  sh->hum_notches_active.store(0, std::memory_order_relaxed);
  sh->frame_presence.store(-1.0f, std::memory_order_relaxed);
  sh->frame_band.store(kFrameBandNone, std::memory_order_relaxed);
  sh->visual_made.store(0, std::memory_order_relaxed);
  sh->visual_dropped.store(0, std::memory_order_relaxed);
  sh->first_sound_generation.store(0, std::memory_order_relaxed);
  sh->first_sound_time.store(0, std::memory_order_relaxed);
  sh->first_sound_media_time.store(kTimeNone, std::memory_order_relaxed);
  sh->loop_first_time.store(kTimeNone, std::memory_order_relaxed);
  sh->loop_end_time.store(kTimeNone, std::memory_order_relaxed);
  sh->loop_start.store(kTimeNone, std::memory_order_relaxed);
  sh->sink_underruns = 0;
  sh->sink_silence_frames = 0;
  sh->sink_device_losses = 0;
  sh->sink_detachments = 0;
  sh->sink_reopens = 0;
  sh->sink_default_switches = 0;
  sh->sink_injected_faults = 0;
  sh->sink_event_driven = 0;
  sh->sink_last_open = 0;
  sh->sink_last_loss = 0;
  std::memset(sh->switches, 0, sizeof sh->switches);
  sh->switch_count = 0;
  sh->marks_found = 0;
  sh->marks_worst = 0;
  sh->marks_unexpected = 0;
  std::memset(sh->splice_tones, 0, sizeof sh->splice_tones);
  sh->splice_tone_count = 0;
  std::memset(sh->speed_tones, 0, sizeof sh->speed_tones);
  sh->speed_tone_count = 0;
}

uint32_t player_audio_refusal_text(uint8_t codec, uint32_t channels, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  const char* name = codec == input::kCodecOpus ? "Opus" : "AAC";
  const int n = std::snprintf(out, capacity, "Audio \u00B7 %u-channel %s cannot play here \u00B7 picture only",
                              channels, name);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return uint32_t(n) < capacity ? uint32_t(n) : capacity - 1;
}

bool player_first_sound(PlayerAudioShared* sh, uint32_t generation, int64_t* engine_time,
                        int64_t* media_time) {
  if (generation == 0 || sh->first_sound_generation.load(std::memory_order_acquire) != generation) return false;
  const int64_t at = sh->first_sound_time.load(std::memory_order_relaxed);
  const int64_t media = sh->first_sound_media_time.load(std::memory_order_relaxed);
  // A newer seek's publication may have begun meanwhile; a read-modify-write
  // with release order keeps the two loads before it.
  if (sh->first_sound_generation.fetch_add(0, std::memory_order_acq_rel) != generation) return false;
  *engine_time = at;
  *media_time = media;
  return true;
}

void player_post_sink_fault(PlayerAudioShared* shared, uint32_t hresult, uint32_t hold_ms) {
  shared->sink_fault.store(uint64_t(hresult) | uint64_t(hold_ms) << 32, std::memory_order_release);
}

// ---- start-up ---------------------------------------------------------------------------------

void worker_audio_construct(WorkerState* w) {
  // The decoders' leases are objects with virtual operations: the record is
  // constructed (and zeroed) as a whole before the fields are set.
  new (&w->audio) WorkerAudio();
  WorkerAudio& a = w->audio;
  // A warm holder lends its endpoint, which outlives this worker.
  audio::Win32WasapiAudioSink* kept = warm_session_endpoint(w->s);
  a.sink = kept != nullptr ? kept : audio::wasapi_sink_init(a.sink_storage);
  for (uint32_t i = 0; i < kAudioCandidateSlots; ++i) {
    audio::audio_decoder_construct(&a.decoders[i]);
    a.resamplers[i] = nullptr;
    a.usable[i] = 0;
  }
  audio::time_stretch_construct(&a.stretch);
  audio::audio_fx_chain_init(&a.chain);
  audio::output_gain_construct(&a.gain);
  a.gain_source = audio::AudioGainSource{1.0f, 0};
  audio::visualiser_construct(&a.visualiser);
  a.direction.rate = 0;
  audio_settings_defaults(&a.settings);
  a.has_audio = 0;
  a.sink_open = 0;
  a.visualiser_on = 0;
  a.direction_on = 0;
  a.folding = 0;
  a.current = kAudioNoCandidate;
  a.current_id = kAudioNoTrackId;
  a.rate = 48000;
  a.channels = 2;
  a.decoded_channels = 2;
  a.first_channels = 2;
  a.scratch = nullptr;
  a.stretch_out = nullptr;
  a.fold = nullptr;
  a.loop_buffer = nullptr;
  a.loop_capacity = 0;
  a.written = 0;
  a.written_total = 0;
  a.origin = kTimeNone;
  a.origin_known = 0;
  reset_segments(&a, 0, 0, 1.0);
  a.stretch_on = 0;
  a.stretch_base = 0;
  a.stretch_time = 0;
  a.stretch_map = audio::TimeStretchSegmentMap{0, 0.0, 1.0f};
  a.packets_since_origin = 0;
  a.packet_frames = 0;
  a.first_packet_time = kTimeNone;
  a.timestamp_step = 1;
  // Playback starts as a seek to media time 0 would: sound before 0 (an
  // edit list's or a codec delay's priming) is discarded, without a fade,
  // since it starts from silence anyway.
  a.trim_pending = 1;
  a.trim_rounded = 0;
  a.trim_fade = 0;
  a.trim_from_wrap = 0;
  a.trim_target = 0;
  a.discard = 0;
  a.phase = 0.0;
  a.reestablish = 1;
  a.seek_target = 0;
  a.decoder_drained = 0;
  a.resampler_drained = 0;
  a.running = 0;
  a.start_time = 0;
  a.silence_written = 0;
  a.anchored = 0;
  a.anchor_segment_start = 0;
  a.anchor_generation = 0;
  a.anchor_device_sum = 0;
  a.last_clock_update = 0;
  a.ever_anchored = 0;
  a.first_sound_pending = 1;
  a.device_change_sum = 0;
  a.device_moved = 0;
  a.bridging = 0;
  a.carry_anchor = 0;
  a.anchor_underruns = 0;
  a.device_moved_at = 0;
  a.played_before_flush = 0;
  a.frames_played = 0;
  a.force_pump = 0;
  a.pause_position = kTimeNone;
  a.switch_fading = 0;
  a.switch_target = kNoTrackSwitch;
  a.switch_began = 0;
  a.switch_request_time = 0;
  a.switch_media_time = kTimeNone;
  a.submitted_end = kTimeNone;
  a.drop_submitted = 0;
  a.meter_frames = 0;
  discard_loop_capture(&a);
  a.loop_generation = 0;
  a.stall_from = 0;
  a.stall_until = 0;
  a.silences_requested = 0;
}

namespace {

bool open_decoder(PlayerSession* s, WorkerAudio* a, uint32_t slot) {
  const AudioCandidates& c = s->audio.candidates;
  const input::TrackInfo& t = c.track[slot];
  audio::AudioDecoder* d = &a->decoders[slot];
  if (t.codec == input::kCodecOpus) return audio::opus_decoder_open(d, t.channels);
  return audio::aac_decoder_open(d, c.config[slot], c.config_length[slot], t.sample_rate);
}

// The container's timestamp resolution: Matroska's timestamp scale, an MP4
// track's timescale; at least one 100 ns unit.
int64_t timestamp_step_of(PlayerSession* s, const input::TrackInfo& t) {
  if (s->reader.kind == input::kContainerMatroska) {
    const uint64_t scale_ns = s->reader.matroska.header.timecode_scale;
    return scale_ns == 0 ? 1 : int64_t((scale_ns + 99) / 100);
  }
  if (t.timescale == 0) return 1;
  return int64_t((uint64_t(kAudioSecond) + t.timescale - 1) / t.timescale);
}

bool channels_fit_device(const audio::AudioDecoder* d, const platform::AudioMixFormat& mix) {
  if (mix.channels < d->output_channels) return false;
  return mix.channel_mask == 0 || (d->output_mask & ~mix.channel_mask) == 0;
}

}  // namespace

bool worker_audio_start(WorkerState* w) {
  PlayerSession* s = w->s;
  WorkerAudio& a = w->audio;
  PlayerAudioShared& sh = s->audio;
  core::Arena* arena = s->main_arena;
  const AudioCandidates& c = sh.candidates;
  audio_settings_read(&sh.settings, &a.settings);
  a.has_audio = c.chosen < c.count && c.chosen < kAudioCandidateSlots ? 1 : 0;

  // Step 5: the current decoder.
  if (a.has_audio != 0) {
    a.current = c.chosen;
    a.current_id = c.track[c.chosen].track_id;
    if (!open_decoder(s, &a, a.current)) {
      audio_fail(w, core::kPlayerStageAudioSetup, uint32_t(a.decoders[a.current].last_hresult));
      return false;
    }
    const audio::AudioDecoder* d = &a.decoders[a.current];
    a.usable[a.current] = 1;
    a.rate = decoder_rate(d);
    a.first_channels = d->output_channels;
    a.decoded_channels = d->output_channels;
    a.timestamp_step = timestamp_step_of(s, c.track[a.current]);
  }

  // Step 7: every other candidate gets its slot, and a resampler into the
  // first track's rate and layout where it differs.
  for (uint32_t i = 0; a.has_audio != 0 && i < c.count && i < kAudioCandidateSlots; ++i) {
    if (i == a.current) continue;
    audio::AudioDecoder* d = &a.decoders[i];
    bool ok = open_decoder(s, &a, i);
    if (ok) {
      const uint32_t rate = decoder_rate(d);
      if (rate != a.rate || d->output_channels != a.first_channels) {
        audio::AudioResampler* rs = audio::resampler_alloc(arena);
        ok = rs != nullptr && audio::resampler_init(rs, arena, rate, d->output_channels, a.rate, a.first_channels,
                                                    kResamplerCapacity);
        a.resamplers[i] = ok ? rs : nullptr;
      }
    }
    a.usable[i] = ok ? 1 : 0;
    if (!ok) audio::audio_decoder_close(d);
  }

  // Step 8: scratch buffers and the stretcher.
  a.scratch = static_cast<float*>(core::arena_alloc(arena, kScratchBytes, 64));
  a.stretch_out = static_cast<float*>(core::arena_alloc(arena, kScratchBytes, 64));
  if (a.scratch == nullptr || a.stretch_out == nullptr) {
    audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrOutOfMemory);
    return false;
  }

  // Step 9: folding, the output format, the fold and loop buffers, the
  // visualiser, the sink.
  platform::AudioMixFormat mix{};
  const bool mix_known = !platform::hresult_failed(audio::audio_endpoint_mix_format(&mix, nullptr));
  const uint32_t mode = a.settings.downmix_mode;
  if (a.has_audio != 0 && a.decoded_channels > 2) {
    const audio::AudioDecoder* d = &a.decoders[a.current];
    const bool device_short = mix_known && !channels_fit_device(d, mix);
    a.folding = mode == 2 || (mode == 0 && device_short) ? 1 : 0;
  }
  a.channels = a.folding != 0 ? 2 : a.decoded_channels;
  if (a.folding != 0) {
    // Only the mark: what the actions set since the worker's copy stays.
    audio_settings_update(&sh.settings, [](AudioSettingsValues* v) { v->downmix_switch = 1; });
    a.settings.downmix_switch = 1;
  }
  if (a.has_audio != 0 && !audio::time_stretch_init(&a.stretch, arena, a.rate, a.channels,
                                                    audio::kTimeStretchEngineCapacity)) {
    audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrOutOfMemory);
    return false;
  }
  a.fold = static_cast<float*>(core::arena_alloc(arena, uint64_t(kAudioBlockFrames) * a.decoded_channels * 4, 64));
  a.loop_capacity = a.rate / 2;
  a.loop_buffer = static_cast<float*>(core::arena_alloc(arena, uint64_t(a.loop_capacity) * a.channels * 4, 64));
  if (a.fold == nullptr || a.loop_buffer == nullptr) {
    audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrOutOfMemory);
    return false;
  }
  if (sh.visual_ring.header != nullptr) {
    if (!audio::visualiser_init(&a.visualiser, arena, a.rate, a.channels)) {
      audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrOutOfMemory);
      return false;
    }
    a.visualiser_on = 1;
  }
  // The endpoint converts when asked to, at another rate, and for a channel
  // count it does not mix in (mono sound on a stereo endpoint would
  // otherwise not play at all).
  const uint8_t allow_conversion = mode == 1 || !mix_known || mix.rate != a.rate || mix.channels != a.channels ? 1 : 0;
  const audio::AudioSinkConfig config{a.rate, uint16_t(a.channels), 4, 1, kSinkRingFrames, 0, 0, nullptr,
                                      allow_conversion};
  WarmSession* warm = w->s->warm;
  const uint8_t opened =
      warm != nullptr ? warm_session_endpoint_open(warm, config) : audio::wasapi_sink_open(a.sink, arena, &config);
  a.sink = warm != nullptr ? warm->sink : a.sink;  // a holder may have made its sink again
  if (opened != 0) {
    const uint32_t detail = a.sink->last_hresult.load();
    audio_fail(w, core::kPlayerStageAudioSetup, detail != 0 ? detail : platform::kHrFail);
    return false;
  }
  a.sink_open = 1;
  a.device_change_sum = device_change_sum(a.sink);

  // Step 10: the chain, the output gain, sound direction. The analyser
  // feeds the equaliser's dialogue emphasis and hum notches, and the frame
  // records' sound values when anybody reads them.
  auto* analyser = static_cast<audio::SpectrumAnalyser*>(
      core::arena_alloc(arena, sizeof(audio::SpectrumAnalyser), alignof(audio::SpectrumAnalyser)));
  if (analyser == nullptr) {
    audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrOutOfMemory);
    return false;
  }
  audio::spectrum_analyser_construct(analyser);
  a.chain.analyser = analyser;
  a.frame_values_on = w->s->frame_ring_present != 0 || w->s->config.frame_callback != nullptr ? 1 : 0;
  if (!audio::audio_fx_init(&a.chain, a.rate, a.folding != 0 ? a.decoded_channels : a.channels, a.folding != 0) ||
      !audio::output_gain_init(&a.gain, a.rate, a.channels)) {
    audio_fail(w, core::kPlayerStageAudioSetup, platform::kHrFail);
    return false;
  }
  a.gain_source = audio::AudioGainSource{a.settings.volume, uint8_t(a.settings.muted != 0)};
  audio::output_gain_set(&a.gain, audio::volume_to_gain(a.gain_source.volume, a.gain_source.muted != 0));
  a.sink->gain_ramp = &a.gain;
  a.sink->gain_source = &a.gain_source;
  if (a.has_audio != 0 && a.channels >= 2) {
    a.direction_on = audio::sound_direction_init(&a.direction, a.rate, a.channels, 0.2f) ? 1 : 0;
  }
  if (a.direction_on != 0) player_direction_publish(&sh, &a.direction);
  sh.output_rate.store(a.rate, std::memory_order_relaxed);
  sh.output_channels.store(a.channels, std::memory_order_relaxed);
  sh.folding.store(a.folding, std::memory_order_relaxed);
  if (a.has_audio != 0) {
    const audio::AudioDecoder* d = &a.decoders[a.current];
    sh.decoded_channels.store(a.decoded_channels, std::memory_order_relaxed);
    sh.decoded_mask.store(d->output_mask, std::memory_order_relaxed);
  }
  sh.endpoint_channels.store(a.sink->endpoint_channels, std::memory_order_relaxed);
  sh.endpoint_mask.store(a.sink->endpoint_mask, std::memory_order_relaxed);
  sh.endpoint_converts.store(a.sink->conversion, std::memory_order_relaxed);
  a.tones_on = s->config.speed_scenario != 0 && a.has_audio != 0 ? 1 : 0;
  a.probe_on = s->config.tracks_scenario != 0 && a.has_audio != 0 ? 1 : 0;
  if (a.probe_on != 0) audio_probe_init(&a.probe, a.rate);
  if (a.tones_on != 0) audio_probe_source_init(&a.source_probe, a.rate);

  if (a.has_audio == 0) {
    // Without sound the timeline is known at once: silence from media time 0.
    a.trim_pending = 0;
    a.reestablish = 0;
    establish_origin(w, 0);
  }
  return true;
}

// ---- each pass ----------------------------------------------------------------------------------

bool worker_audio_wants_packet(const WorkerState* w) {
  const WorkerAudio& a = w->audio;
  if (a.has_audio == 0 || a.switch_fading != 0) return false;
  const audio::AudioDecoder* d = current_decoder(w);
  return audio::audio_decoder_frames_available(d) == 0;
}

bool worker_audio_sound_waiting(const WorkerState* w) {
  const WorkerAudio& a = w->audio;
  if (a.has_audio == 0) return false;
  if (audio::audio_decoder_frames_available(current_decoder(w)) != 0) return true;
  if (audio::AudioResampler* rs = current_resampler(w)) {
    if (audio::resampler_output_available(rs) != 0) return true;
  }
  return a.stretch_on != 0 && audio::time_stretch_output_available(const_cast<audio::TimeStretch*>(&a.stretch)) != 0;
}

uint32_t worker_audio_queued_frames(const WorkerState* w, uint32_t* capacity) {
  const WorkerAudio& a = w->audio;
  *capacity = 0;
  if (a.sink_open == 0) return 0;
  *capacity = a.sink->ring.capacity;
  return audio::frame_ring_available(&a.sink->ring);
}

bool worker_audio_drained(const WorkerState* w) {
  const WorkerAudio& a = w->audio;
  if (a.has_audio == 0) return true;
  if (a.decoder_drained == 0 || audio::audio_decoder_frames_available(current_decoder(w)) != 0) return false;
  if (audio::AudioResampler* rs = current_resampler(w)) {
    if (audio::resampler_output_available(rs) != 0) return false;
  }
  return a.stretch_on == 0 || audio::time_stretch_output_available(const_cast<audio::TimeStretch*>(&a.stretch)) == 0;
}

void worker_audio_take_packet(WorkerState* w, const input::SampleRecord& r, const platform::BlockView& view) {
  WorkerAudio& a = w->audio;
  PlayerSession* s = w->s;
  PlayerAudioShared& sh = s->audio;
  audio::AudioDecoder* d = current_decoder(w);
  const uint32_t rate = decoder_rate(d);
  const bool opus = a.current < kAudioCandidateSlots && sh.candidates.track[a.current].codec == input::kCodecOpus;

  if (a.drop_submitted != 0) {
    if (a.submitted_end != kTimeNone && r.pts != kTimeNone && r.duration > 0 &&
        r.pts <= INT64_MAX - r.duration && r.pts + r.duration <= a.submitted_end) {
      worker_release_lease(w, r);
      return;
    }
    a.drop_submitted = 0;
  }

  // Continuity: every packet starts where the frames before it end, within
  // the container's timestamp resolution and one unit, or within a jitter
  // of 2 ms when that is wider: a remux of millisecond times writes sample
  // durations a fraction of a millisecond off, and sound follows its own
  // frames, not those times. A repeated, lost or moved packet is a whole
  // packet (2.5 ms at the least) away and still stops the sound.
  const int64_t tolerance = std::max<int64_t>(a.timestamp_step + 1, kAudioJitterAbsorbed);
  const uint64_t max_frames = opus ? kOpusPacketFrames : kAacPacketFrames;
  bool good = r.pts != kTimeNone && r.duration >= 1 && r.pts <= INT64_MAX - r.duration &&
              r.duration <= frames_to_time(max_frames, rate) + tolerance;
  if (good && a.packets_since_origin != 0) {
    const int64_t expected = a.first_packet_time + frames_to_time(a.packet_frames, rate);
    const int64_t drift = r.pts - expected;
    good = r.pts >= a.first_packet_time && drift <= tolerance && drift >= -tolerance;
  }
  if (!good) {
    worker_release_lease(w, r);
    audio_fail(w, core::kPlayerStageTimestamps, 0);
    return;
  }
  const uint64_t frames = opus ? uint64_t((static_cast<__int128>(r.duration) * rate + kAudioSecond / 2) / kAudioSecond)
                               : uint64_t(kAacPacketFrames);

  uint32_t skipped_now = 0;
  if (a.packets_since_origin == 0) {
    a.first_packet_time = r.pts;
    if (a.trim_pending == 0 && a.origin_known == 0) establish_origin(w, r.pts);
    if (a.trim_pending != 0) {
      a.discard = 0;
      a.phase = 0.0;
      if (r.pts < a.trim_target) {
        const int64_t span = a.trim_target - r.pts;
        if (a.trim_rounded != 0) {
          const double exact = double(span) * double(rate) / double(kAudioSecond);
          if (current_resampler(w) != nullptr) {
            a.discard = uint64_t(exact);
            a.phase = exact - double(a.discard);
          } else {
            a.discard = uint64_t(std::llround(exact));
          }
        } else {
          // Frames that start before the target go; a frame within one
          // 100 ns unit of it counts as at the target (packet times are
          // rounded to whole units, so an edit list's priming of exactly
          // 1,024 frames reads as 1,023.99 of them).
          const unsigned __int128 num = static_cast<unsigned __int128>(span - 1) * rate;
          a.discard = uint64_t((num + kAudioSecond - 1) / kAudioSecond);
        }
      }
    }
  }

  const uint8_t* bytes = view.data + r.view_offset;
  if (!audio::audio_decoder_submit(d, bytes, r.size, r.pts, r.duration)) {
    worker_release_lease(w, r);
    audio_fail(w, core::kPlayerStageAacDecode, uint32_t(d->last_hresult));
    return;
  }
  apply_trim(w, r.pts, skipped_now);
  a.packet_frames += frames;
  ++a.packets_since_origin;
  a.decoder_drained = 0;
  sh.frames_decoded.store(d->frames_decoded, std::memory_order_relaxed);
  const int64_t end = r.pts + r.duration;
  sh.last_audio_end.store(end, std::memory_order_relaxed);
  if (a.submitted_end == kTimeNone || end > a.submitted_end) a.submitted_end = end;
  sh.packets.fetch_add(1, std::memory_order_relaxed);
  worker_release_lease(w, r);
  w->progressed = 1;
}

int64_t worker_audio_step(WorkerState* w, uint32_t limit, bool fade) {
  WorkerAudio& a = w->audio;
  if (a.has_audio == 0 || limit == 0) return 0;
  if (a.stretch_on != 0) return step_stretched(w, limit, fade);
  if (!feed_resampler(w)) return -1;
  uint32_t available = source_available(w);
  if (available == 0) return 0;
  if (available > limit) available = limit;
  audio::AudioWriteRegion region{};
  const uint8_t reserved = a.sink->begin_write(available, &region);
  if (reserved == 1) return 0;
  if (reserved != 0) {
    audio_fail(w, core::kPlayerStageAudioStep, a.sink->last_hresult.load());
    return -1;
  }
  const uint32_t n = region.frames;
  float* block = a.folding != 0 ? a.fold : reinterpret_cast<float*>(region.data);
  const int64_t got = read_source(w, block, n);
  if (got != int64_t(n)) {
    a.sink->commit_write(region.sequence, 0);
    if (got >= 0) audio_fail(w, core::kPlayerStageAudioStep, platform::kHrFail);
    return -1;
  }
  const int64_t block_time = media_time_of(a, a.written);
  probe_source(w, block, a.folding != 0 ? a.decoded_channels : a.channels, n, block_time);
  process_block(w, block, n, fade, block_time, reinterpret_cast<float*>(region.data));
  capture_for_loop(w, reinterpret_cast<const float*>(region.data), n, block_time);
  if (!commit_block(w, region, n, block_time, core::kPlayerStageAudioStep)) return -1;
  shared_of(w).sound_frames_written.fetch_add(n, std::memory_order_relaxed);
  w->progressed = 1;
  return n;
}

void worker_audio_media_step(WorkerState* w) {
  WorkerAudio& a = w->audio;
  PlayerSession* s = w->s;
  PlayerAudioShared& sh = s->audio;
  if (a.sink_open == 0) return;
  const int64_t now = engine_clock_now(s);

  // 1. The sink: a posted fault, the pump, device moves.
  if (a.running != 0 && w->paused == 0) {
    if (sh.sink_fault.load(std::memory_order_relaxed) != 0) {
      const uint64_t fault = sh.sink_fault.exchange(0, std::memory_order_acq_rel);
      if (fault != 0) audio::wasapi_sink_inject_fault(a.sink, uint32_t(fault), uint32_t(fault >> 32));
    }
    request_test_silence(w, now);
    const uint8_t pumped = audio::wasapi_sink_pump(a.sink, a.force_pump != 0);
    a.force_pump = 0;
    if (pumped > 1) {
      audio_fail(w, core::kPlayerStageSinkPump, a.sink->last_hresult.load());
      return;
    }
    const uint32_t sum = device_change_sum(a.sink);
    if (sum != a.device_change_sum) {
      a.device_change_sum = sum;
      sh.device_generation.fetch_add(1, std::memory_order_relaxed);
      event_log_append(&s->worker_log, now, kEventAudioMoved, 0, sum, 0, 0);
    }
    // 2. The clock.
    clock_step(w, now);
    if (worker_failed(w)) return;
  }

  // 3. The loop capture's replay, or 4. the audio step.
  if (a.replay_left != 0) {
    loop_replay(w);
  } else if (a.has_audio != 0 && !(now >= a.stall_from && now < a.stall_until)) {
    const bool has_frames = source_available(w) != 0 || audio::audio_decoder_frames_available(current_decoder(w)) != 0 ||
                            (a.stretch_on != 0 && (audio::time_stretch_output_available(&a.stretch) != 0 ||
                                                   a.stretch.backlog != 0));
    if (has_frames && a.switch_fading == 0 && worker_audio_step(w, kAudioBlockFrames, false) < 0) return;
  }
  if (worker_failed(w)) return;

  // 5. End of stream, 6. silence.
  if (a.has_audio != 0) drain_at_end(w);
  if (worker_failed(w)) return;
  if (worker_audio_drained(w) && a.origin_known != 0 && a.replay_left == 0) write_silence(w);
  if (worker_failed(w)) return;

  // 7. Output start, 8. the least sound queued.
  output_start(w, now);
  if (a.running != 0 && now - a.start_time >= kAudioSecond) {
    const int64_t queued = frames_to_time(audio::frame_ring_available(&a.sink->ring), a.rate);
    const int64_t least = sh.least_queued.load(std::memory_order_relaxed);
    if (least < 0 || queued < least) sh.least_queued.store(queued, std::memory_order_relaxed);
  }
}

// ---- messages -----------------------------------------------------------------------------------

void worker_audio_pause(WorkerState* w) {
  WorkerAudio& a = w->audio;
  a.pause_position = kTimeNone;
  if (a.running != 0 && a.anchored != 0) {
    audio::AudioSinkClock c{};
    if (a.sink->clock(&c) == 0 && c.valid != 0 && a.segment_count == 1 && a.stretch_on == 0) {
      a.pause_position = media_time_of(a, timeline_frames_of(a, c));
    }
  }
  if (a.running != 0 && audio::wasapi_sink_stop(a.sink) != 0) {
    audio_fail(w, core::kPlayerStageSinkControl, a.sink->last_hresult.load());
    return;
  }
  audio::audio_clock_invalidate(&w->s->audio_clock);
  a.anchored = 0;
  a.carry_anchor = 0;
}

void worker_audio_play(WorkerState* w) {
  WorkerAudio& a = w->audio;
  if (a.running == 0) return;
  if (audio::wasapi_sink_start(a.sink) != 0) {
    audio_fail(w, core::kPlayerStageSinkControl, a.sink->last_hresult.load());
    return;
  }
  if (a.pause_position == kTimeNone) return;
  audio::AudioSinkClock c{};
  if (a.sink->clock(&c) == 0 &&
      audio::audio_clock_anchor(&w->s->audio_clock, &c, a.pause_position, w->seek_generation, w->speed)) {
    a.anchored = 1;
    a.anchor_segment_start = a.segments[0].start;
    a.anchor_generation = c.stream_generation;
    a.anchor_device_sum = device_change_sum(a.sink);
    a.anchor_underruns = a.sink->underruns;
    a.device_moved = 0;
    a.bridging = 0;
    PlayerAudioShared& sh = shared_of(w);
    sh.last_anchor_time.store(a.pause_position, std::memory_order_relaxed);
    const uint32_t n = sh.audio_restarts.fetch_add(1, std::memory_order_relaxed) + 1;
    log_underrun(w, n);
  }
  a.pause_position = kTimeNone;
}

void worker_audio_speed(WorkerState* w, float previous) {
  WorkerAudio& a = w->audio;
  (void)previous;
  if (a.origin_known == 0) return;  // the origin starts the stretcher at the speed
  if (a.has_audio != 0 && a.decoder_drained == 0) {
    if (a.stretch_on == 0) {
      if (w->speed != 1.0f) start_stretcher(w, w->speed);
    } else {
      audio::time_stretch_set_speed(&a.stretch, w->speed);
    }
    return;
  }
  push_segment(&a, a.written, media_time_of(a, a.written), w->speed);
}

void worker_audio_loop_changed(WorkerState* w) { discard_loop_capture(&w->audio); }

bool worker_audio_wrap_seamless(const WorkerState* w, int64_t target, int64_t wrap_start) {
  const WorkerAudio& a = w->audio;
  return a.has_audio != 0 && a.loop_complete != 0 && wrap_start == w->loop_start && current_resampler(w) == nullptr &&
         w->speed == 1.0f && a.stretch_on == 0 && target > a.loop_first;
}

void worker_audio_seek(WorkerState* w, int64_t target, bool wrap) {
  WorkerAudio& a = w->audio;
  PlayerAudioShared& sh = shared_of(w);
  a.heard_pending = 0;
  if (a.probe_on != 0) audio_probe_cut(&a.probe);
  if (a.tones_on != 0) audio_probe_source_cut(&a.source_probe);
  // Step 7: decoder, resampler, sink, chain, clock.
  if (a.has_audio != 0) {
    audio::AudioDecoder* d = current_decoder(w);
    if (!audio::audio_decoder_flush(d)) {
      audio_fail(w, core::kPlayerStageAacDecode, uint32_t(d->last_hresult));
      return;
    }
    if (audio::AudioResampler* rs = current_resampler(w)) audio::resampler_reset(rs, 0.0);
  }
  a.played_before_flush += a.frames_played;
  a.frames_played = 0;
  sh.played_media_time.store(kTimeNone, std::memory_order_release);
  if (a.sink_open != 0 && audio::wasapi_sink_flush(a.sink) != 0) {
    audio_fail(w, core::kPlayerStageSinkControl, a.sink->last_hresult.load());
    return;
  }
  a.running = 0;
  sh.output_running.store(0, std::memory_order_relaxed);
  audio::audio_fx_reset(&a.chain);
  sh.effects_resets.fetch_add(1, std::memory_order_relaxed);
  audio::visualiser_reset(&a.visualiser);
  if (a.direction_on != 0) audio::sound_direction_reset(&a.direction);
  audio::audio_clock_invalidate(&w->s->audio_clock);
  a.anchored = 0;
  a.ever_anchored = 0;
  a.first_sound_pending = 1;
  a.device_moved = 0;
  a.bridging = 0;
  a.carry_anchor = 0;

  // Step 8: the media state.
  const int64_t origin = target > 0 ? target : 0;
  a.written = 0;
  a.packets_since_origin = 0;
  a.packet_frames = 0;
  a.first_packet_time = kTimeNone;
  a.decoder_drained = 0;
  a.resampler_drained = 0;
  a.switch_fading = 0;
  a.pause_position = kTimeNone;
  a.submitted_end = kTimeNone;
  a.drop_submitted = 0;
  a.replay_left = 0;
  a.replay_position = 0;
  a.stretch_on = 0;
  audio::time_stretch_reset(&a.stretch);
  sh.last_audio_end.store(kTimeNone, std::memory_order_relaxed);
  a.origin_known = 0;
  a.origin = kTimeNone;
  reset_segments(&a, 0, origin, 1.0);
  a.trim_pending = a.has_audio;
  a.trim_target = target;
  a.trim_rounded = wrap ? 1 : 0;
  a.trim_fade = wrap ? 0 : 1;
  a.trim_from_wrap = wrap ? 1 : 0;
  a.reestablish = a.has_audio;
  a.discard = 0;
  a.phase = 0.0;
  if (wrap) {
    const int64_t into = target - a.loop_first;
    uint64_t replay = uint64_t((static_cast<unsigned __int128>(into) * a.rate) / kAudioSecond);
    if (replay > a.loop_frames) replay = a.loop_frames;
    a.replay_left = uint32_t(replay);
    a.replay_position = 0;
    a.reestablish = 0;
    establish_origin(w, a.loop_first);
  } else {
    discard_loop_capture(&a);
    if (a.has_audio == 0) establish_origin(w, origin);
  }
}

void worker_audio_track_switch(WorkerState* w) {
  WorkerAudio& a = w->audio;
  PlayerSession* s = w->s;
  PlayerAudioShared& sh = s->audio;
  const uint32_t index = w->pending_track;
  if (index == kNoTrackSwitch) return;
  const AudioCandidates& c = sh.candidates;
  if (a.has_audio == 0 || index >= c.count || index >= kAudioCandidateSlots || a.usable[index] == 0 ||
      c.track[index].track_id == a.current_id) {
    w->pending_track = kNoTrackSwitch;
    a.switch_fading = 0;
    return;
  }
  const int64_t now = engine_clock_now(s);
  if (a.switch_fading == 0) {
    a.switch_fading = 1;
    a.switch_began = now;
    a.switch_fade_frame = a.written_total;
  }
  // Once a pass, 5 ms of what the old track still has, faded to silence.
  if (a.running != 0 && now - a.switch_began < kSwitchFadeLimit) {
    const int64_t wrote = worker_audio_step(w, a.rate / 200, true);
    if (wrote < 0) return;
    if (wrote > 0) return;
  }
  a.switch_fading = 0;
  w->pending_track = kNoTrackSwitch;

  const uint32_t old_slot = a.current;
  const uint32_t old_id = a.current_id;
  // Warm: the output runs on and the new track continues the old one's
  // timeline at the next frame written.
  const bool spliced = a.running != 0 && w->paused == 0 && a.origin_known != 0;
  int64_t at = a.origin_known != 0 ? media_time_of(a, a.written) : a.trim_target;
  if (at < 0) at = 0;
  bool reader_switched = input::container_switch_track(&s->reader, c.reader_index[old_slot], c.reader_index[index],
                                                       at, kAudioPreRoll);
  if (!reader_switched) {
    if (!input::container_enable_track(&s->reader, c.reader_index[old_slot], false) ||
        !input::container_enable_track(&s->reader, c.reader_index[index], true)) {
      audio_fail(w, core::kPlayerStageAudioSwitch, 0);
      return;
    }
  }
  if (!audio::audio_decoder_flush(&a.decoders[old_slot]) || !audio::audio_decoder_flush(&a.decoders[index])) {
    audio_fail(w, core::kPlayerStageAacDecode, 0);
    return;
  }
  a.current = index;
  a.current_id = c.track[index].track_id;
  a.timestamp_step = timestamp_step_of(s, c.track[index]);
  if (audio::AudioResampler* rs = a.resamplers[index]) audio::resampler_reset(rs, 0.0);
  if (a.stretch_on != 0) {
    // The old track's stretched tail is gone with its decoder's output.
    audio::time_stretch_reset(&a.stretch);
    a.stretch_on = 0;
  }
  a.packets_since_origin = 0;
  a.packet_frames = 0;
  a.first_packet_time = kTimeNone;
  a.trim_pending = 1;
  a.trim_target = at;
  a.trim_rounded = 1;
  a.trim_fade = 1;
  a.reestablish = 1;
  a.discard = 0;
  a.decoder_drained = 0;
  a.submitted_end = kTimeNone;
  // The samples of the old track still on their way are dropped by id.
  if (w->has_held != 0 && w->held.track_id == old_id) worker_release_held(w);

  audio::AudioClockReading clock{};
  int64_t difference = 0;
  if (audio::audio_clock_media_time_at(&s->audio_clock, now, &clock) == audio::kAudioClockOk) {
    difference = at - clock.media_time;
  }
  if (sh.switch_count < kTrackSwitchRecords) {
    TrackSwitchRecord& r = sh.switches[sh.switch_count++];
    r.old_id = old_id;
    r.new_id = a.current_id;
    r.request_time = w->pending_track_time;
    r.switch_time = now;
    r.media_time = at;
    r.clock_difference = difference;
    r.reader_switched = reader_switched ? 1 : 0;
    r.faded = 1;
    r.pcm_frame = a.written_total;
    r.heard_after = 0;
    r.spliced = spliced ? 1 : 0;
    r.rate = decoder_rate(&a.decoders[index]);
    r.channels = a.decoders[index].output_channels;
    r.converted = a.resamplers[index] != nullptr ? 1 : 0;
    a.heard_pending = 1;
    a.heard_frame = a.written;
  }
  if (spliced && a.probe_on != 0) audio_probe_splice(&a.probe, a.switch_fade_frame);
  event_log_append(&s->worker_log, now, kEventTrackSwitched, uint16_t(reader_switched ? 1 : 0), a.current_id,
                   uint64_t(at), uint64_t(now - w->pending_track_time));
  w->progressed = 1;
}

int64_t worker_audio_reposition_limit(const WorkerState* w, int64_t target) {
  const WorkerAudio& a = w->audio;
  if (a.submitted_end != kTimeNone && target > a.submitted_end) return a.submitted_end;
  return target;
}

bool worker_audio_can_keep(const WorkerState* w, int64_t target) {
  const WorkerAudio& a = w->audio;
  return a.has_audio != 0 && a.origin_known != 0 && a.submitted_end != kTimeNone && target <= a.submitted_end;
}

void worker_audio_repositioned(WorkerState* w) {
  WorkerAudio& a = w->audio;
  if (a.submitted_end != kTimeNone) a.drop_submitted = 1;
}

// ---- sleeping -----------------------------------------------------------------------------------

bool worker_audio_output_active(const WorkerState* w) { return w->audio.running != 0 && w->paused == 0; }

int64_t worker_audio_next_due(const WorkerState* w) { return w->audio.last_clock_update + 2 * kClockInterval; }

platform::WaitHandle worker_audio_sink_event(const WorkerState* w) {
  const WorkerAudio& a = w->audio;
  if (a.sink_open == 0 || a.sink->has_client == 0) return platform::WaitHandle{-1, platform::WaitKind::None};
  return platform::render_stream_event(&a.sink->stream);
}

void worker_audio_note_sink_event(WorkerState* w) { w->audio.force_pump = 1; }

// ---- teardown -----------------------------------------------------------------------------------

void worker_audio_stop(WorkerState* w) {
  WorkerAudio& a = w->audio;
  PlayerAudioShared& sh = shared_of(w);
  if (a.sink_open == 0) return;
  if (a.running != 0 && w->paused == 0 && audio::wasapi_sink_stop(a.sink) != 0 && !worker_failed(w)) {
    audio_fail(w, core::kPlayerStageSinkControl, a.sink->last_hresult.load());
  }
  sh.sink_underruns = a.sink->underruns;
  sh.sink_silence_frames = a.sink->silence_total.load(std::memory_order_relaxed);
  sh.sink_device_losses = a.sink->device_losses;
  sh.sink_detachments = a.sink->detachments;
  sh.sink_reopens = a.sink->reopens;
  sh.sink_default_switches = a.sink->default_switches;
  sh.sink_injected_faults = a.sink->injected_faults;
  sh.sink_event_driven = a.sink->has_client;
  sh.sink_last_open = a.sink->has_client != 0 ? 0 : a.sink->last_reopen_hresult;
  sh.sink_last_loss = a.sink->last_loss_hresult;
  sh.output_running.store(0, std::memory_order_relaxed);
  if (a.tones_on != 0) {
    // A speed whose sound held no tone window nor silence was not heard.
    for (uint32_t i = 0; i < a.source_probe.speed_count && sh.speed_tone_count < kSpeedToneRecords; ++i) {
      const SpeedToneRecord& r = a.source_probe.speeds[i];
      if (r.windows != 0 || r.marks != 0 || r.quiet_runs != 0) sh.speed_tones[sh.speed_tone_count++] = r;
    }
  }
  if (a.probe_on != 0) {
    sh.marks_found = a.probe.marks;
    sh.marks_worst = a.probe.worst;
    sh.marks_unexpected = a.probe.unexpected;
    sh.splice_tone_count = a.probe.splice_count;
    for (uint32_t i = 0; i < a.probe.splice_count && i < kSpliceToneRecords; ++i) {
      sh.splice_tones[i] = a.probe.splices[i];
    }
  }
}

void worker_audio_close(WorkerState* w) {
  WorkerAudio& a = w->audio;
  player_direction_withdraw(&shared_of(w));
  for (uint32_t i = 0; i < kAudioCandidateSlots; ++i) audio::audio_decoder_destroy(&a.decoders[i]);
  if (a.sink != nullptr && w->s->warm != nullptr) {
    // The holder's: flushed and left open for the next file.
    if (a.sink_open != 0) warm_session_endpoint_keep(w->s->warm);
    a.sink = nullptr;
  } else if (a.sink != nullptr) {
    audio::wasapi_sink_close(a.sink);
    a.sink->~Win32WasapiAudioSink();
    a.sink = nullptr;
  }
  a.sink_open = 0;
}

}  // namespace media::player
