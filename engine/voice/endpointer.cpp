/*
 * Splits a stream of float samples into utterances by comparing the level of fixed-length frames
 * with an adaptive noise floor. Samples enter a power-of-two ring, either copied by push or
 * written in place through the write span and then committed; a commit that completes a frame
 * analyses it at once on the calling thread. Analysis updates the floor, moves the state machine
 * and hands audio to the callback as pointers into the ring, so a receiver must use or copy them
 * before later writes reuse that space. Positions are absolute 64-bit sample counts, masked when
 * the ring is accessed. Construct must come before init, and init before any samples are accepted.
 */
#include "engine/voice/endpointer.h"

#include <cmath>
#include <cstring>

namespace media::voice {

namespace {

// An exponent of all ones means infinity or NaN, so testing the bits catches both without a
// floating-point comparison.
bool finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The product needs 64 bits: 600,000 ms at 192,000 Hz is about 1.15e11 before the division.
// Fractions of a sample are dropped.
uint64_t ms_to_samples(uint32_t ms, uint32_t rate) { return static_cast<uint64_t>(ms) * rate / 1000; }

bool config_valid(const EndpointerConfig& c) {
  if (c.sample_rate < 8000 || c.sample_rate > 192000) return false;
  if (c.frame_ms < 10 || c.frame_ms > 20) return false;
  if (c.min_speech_ms < c.frame_ms || c.min_speech_ms > 500) return false;
  if (c.min_silence_ms < c.frame_ms || c.min_silence_ms > 5000) return false;
  if (c.preroll_ms > 1000) return false;
  // An utterance is confirmed after min_speech_ms of strong frames, and by then its start and
  // preroll lie that far back, so the lookback has to cover both.
  if (c.lookback_ms < c.preroll_ms + c.min_speech_ms || c.lookback_ms > 2000) return false;
  if (c.max_utterance_ms < c.min_speech_ms + c.min_silence_ms || c.max_utterance_ms > 600000) return false;
  if (c.warmup_ms > 5000) return false;
  if (c.stationarity_ms < 4 * c.frame_ms || c.stationarity_ms > 10000) return false;
  // Walks the floats from start_margin_db as an array of eight, so those fields must stay adjacent
  // with this one first. The negated comparisons further down also reject NaN by themselves.
  const float* f = &c.start_margin_db;
  for (int i = 0; i < 8; ++i) {
    if (!finite(f[i])) return false;
  }
  if (!(c.continue_margin_db > 0.0f)) return false;
  if (c.start_margin_db < c.continue_margin_db || c.start_margin_db > 60.0f) return false;
  if (c.start_level_dbfs > 0.0f) return false;
  if (!(c.stationarity_range_db > 0.0f)) return false;
  if (!(c.floor_rise_silence_db_per_s > 0.0f)) return false;
  if (c.floor_rise_speech_db_per_s < 0.0f) return false;
  if (c.zero_crossing_low_hz < 0.0f) return false;
  if (!(c.zero_crossing_high_hz > c.zero_crossing_low_hz)) return false;
  return true;
}

// Hands out ring samples [from, to) in at most two ring-contiguous chunks;
// the first takes `first_kind`, any further one is audio.
void emit_range(Endpointer* e, uint64_t from, uint64_t to, EndpointerEventKind first_kind,
                EndpointerCallback callback, void* context) {
  EndpointerEventKind kind = first_kind;
  const uint32_t mask = e->ring_size - 1;
  while (from < to) {
    const uint32_t offset = static_cast<uint32_t>(from & mask);
    uint64_t chunk = e->ring_size - offset;
    if (chunk > to - from) chunk = to - from;
    // With a ring of 8,192, the range 8,000 to 8,400 goes out as 192 samples at offset 8,000, then
    // 208 at offset 0. The counters are raised before the callback, so it sees totals that include
    // its own chunk.
    EndpointerEvent event{e->ring + offset, static_cast<uint32_t>(chunk), from, e->current.number, kind};
    e->current.emitted_samples += chunk;
    e->samples_emitted += chunk;
    if (callback != nullptr) callback(context, &event);
    kind = EndpointerEventKind::UtteranceAudio;
    from += chunk;
  }
}

void end_utterance(Endpointer* e, uint64_t end, uint8_t cut, EndpointerCallback callback, void* context) {
  e->current.cut = cut;
  // Copied after the cut flag is set and before the callback, so the receiver of the end event can
  // already read the finished utterance in `last`.
  e->last = e->current;
  EndpointerEvent event{nullptr, 0, end, e->current.number, EndpointerEventKind::UtteranceEnd};
  if (callback != nullptr) callback(context, &event);
  e->candidate_open = 0;
  e->in_speech = 0;
  e->strong_run = 0;
  e->silence_run = 0;
  // Lower bound for the next utterance's start, which keeps its preroll from delivering these
  // samples again.
  e->last_utterance_end = end;
  e->state = EndpointerState::Ended;
}

void analyse_frame(Endpointer* e, EndpointerCallback callback, void* context) {
  const EndpointerConfig& c = e->config;
  const uint32_t n = e->frame_samples;
  const uint64_t r = e->read_position;
  const uint64_t end = r + n;
  const uint32_t mask = e->ring_size - 1;

  // 1. High-pass, energy and zero crossings in one pass.
  float x_prev = e->previous_input;
  float y_prev = e->previous_output;
  const float a = e->highpass_a;
  double energy = 0.0;
  uint32_t crossings = 0;
  for (uint32_t i = 0; i < n; ++i) {
    float x = e->ring[(r + i) & mask];
    // A NaN or infinity would persist in the recursive filter state through later frames, so it is
    // analysed as 0. The sample in the ring is left as it was.
    if (!finite(x)) x = 0.0f;
    const float y = a * y_prev + (x - x_prev);
    if ((y > 0.0f) != (y_prev > 0.0f)) ++crossings;
    energy += static_cast<double>(y) * static_cast<double>(y);
    x_prev = x;
    y_prev = y;
  }
  // Ends the filter's decaying tail during silence before it can shrink into slow denormal values.
  if (std::fabs(y_prev) < 1e-20f) y_prev = 0.0f;
  e->previous_input = x_prev;
  e->previous_output = y_prev;
  e->read_position = end;
  // The small constant keeps the logarithm defined for an all-zero frame, which reads as -120 dB.
  const float level = static_cast<float>(10.0 * std::log10(energy / n + 1e-12));
  // A tone crosses zero twice per cycle, hence the 2: 4 crossings in 160 samples at 16,000 Hz give
  // 200 Hz.
  const float zcr = static_cast<float>(static_cast<double>(c.sample_rate) * crossings / (2.0 * n));

  // 2. Classify against the floor from before this frame.
  float floor = e->noise_floor_db;
  bool active = false;
  bool strong = false;
  if (e->warmup_seen >= e->warmup_frames) {
    // Both tests have a relative and an absolute bound. With margins of 12 and 6 dB and a start
    // level of -55, a floor of -80 makes frames active from -61 and strong from -55, where the
    // absolute bounds decide; a floor of -50 moves these to -44 and -38.
    active = level >= floor + c.continue_margin_db &&
             level >= c.start_level_dbfs - (c.start_margin_db - c.continue_margin_db);
    strong = active && level >= floor + c.start_margin_db && level >= c.start_level_dbfs &&
             zcr >= c.zero_crossing_low_hz && zcr <= c.zero_crossing_high_hz;
  }

  // 3. Floor update.
  if (e->frames_analysed == 0) {
    floor = level;
    if (e->warmup_seen < e->warmup_frames) ++e->warmup_seen;
  } else if (e->warmup_seen < e->warmup_frames) {
    floor += (level - floor) * 0.25f;
    ++e->warmup_seen;
  } else if (level < floor) {
    floor += (level - floor) * 0.5f;
  } else {
    // The slow rate also covers inactive frames within an utterance, so a pause between words does
    // not pull the floor up quickly. The rise stops at the frame's level.
    const float rise = (active || e->in_speech) ? e->floor_rise_speech : e->floor_rise_silence;
    floor = floor + rise < level ? floor + rise : level;
  }

  // 4. Stationarity: two consecutive blocks within the range lift the floor
  // to their lowest level, so steady noise stops counting as speech.
  if (e->block_frames == 0) {
    e->block_min = level;
    e->block_max = level;
  } else {
    if (level < e->block_min) e->block_min = level;
    if (level > e->block_max) e->block_max = level;
  }
  ++e->block_frames;
  if (e->block_frames >= e->stationarity_block_frames) {
    if (e->previous_block_valid) {
      const float hi = e->block_max > e->previous_block_max ? e->block_max : e->previous_block_max;
      const float lo = e->block_min < e->previous_block_min ? e->block_min : e->previous_block_min;
      // This runs during utterances too. With a range of 5 dB and a continue margin of 6 dB,
      // steady noise falls below the active threshold once the floor is lifted, and the silence
      // count can then end the utterance.
      if (hi - lo < c.stationarity_range_db && lo > floor) floor = lo;
    }
    e->previous_block_min = e->block_min;
    e->previous_block_max = e->block_max;
    e->previous_block_valid = 1;
    e->block_frames = 0;
  }

  // 5. Clamp and record.
  if (floor < -80.0f) floor = -80.0f;
  e->noise_floor_db = floor;
  e->frame = EndpointerFrameInfo{level, floor, zcr, static_cast<uint8_t>(active), static_cast<uint8_t>(strong)};
  ++e->frames_analysed;
  e->samples_analysed += n;
  if (active) ++e->active_frames;

  if (!e->in_speech) {
    // 6. Outside an utterance.
    e->state = EndpointerState::Quiet;
    if (!active) {
      e->candidate_open = 0;
      e->strong_run = 0;
      return;
    }
    if (!e->candidate_open) {
      e->candidate_open = 1;
      e->candidate_start = r;
    }
    // A frame that is active but not strong restarts the count yet keeps the candidate, so a soft
    // onset still belongs to the utterance. An inactive frame drops both.
    e->strong_run = strong ? e->strong_run + 1 : 0;
    if (e->strong_run < e->min_speech_frames) return;
    // Neither start may precede the lookback or the previous utterance's end. With end 20,000,
    // lookback 6,400, preroll 1,600 and no recent utterance, a candidate at 19,000 is emitted from
    // 17,400, while one at 10,000 is moved to 13,600 and gets no preroll.
    uint64_t earliest = end >= e->lookback_samples ? end - e->lookback_samples : 0;
    if (e->last_utterance_end > earliest) earliest = e->last_utterance_end;
    const uint64_t speech_start = e->candidate_start > earliest ? e->candidate_start : earliest;
    uint64_t emitted_start = speech_start >= e->preroll_samples ? speech_start - e->preroll_samples : 0;
    if (emitted_start < earliest) emitted_start = earliest;
    ++e->utterances_started;
    e->current = UtteranceInfo{e->utterances_started, emitted_start, speech_start, end, 0, end - speech_start, 0};
    e->in_speech = 1;
    e->silence_run = 0;
    e->state = EndpointerState::Started;
    emit_range(e, emitted_start, end, EndpointerEventKind::UtteranceStart, callback, context);
    return;
  }

  // 7. Inside an utterance.
  e->state = EndpointerState::InSpeech;
  // Emitted before the frame is judged, so the closing silence is part of the delivered audio,
  // while speech_end stays at the last active frame.
  emit_range(e, r, end, EndpointerEventKind::UtteranceAudio, callback, context);
  if (active) {
    e->silence_run = 0;
    e->current.speech_end = end;
    e->current.speech_samples += n;
  } else {
    ++e->silence_run;
    if (e->silence_run >= e->min_silence_frames) {
      end_utterance(e, end, 0, callback, context);
      // Returning here keeps an utterance that reaches its silence and length limits on the same
      // frame from being ended twice and counted as cut.
      return;
    }
  }
  // The length includes the preroll and is checked on whole frames, so a cut can fall up to a
  // frame past the limit.
  if (end - e->current.emitted_start >= e->max_utterance_samples) {
    ++e->utterances_cut;
    end_utterance(e, end, 1, callback, context);
  }
}

}  // namespace

EndpointerConfig endpointer_config_speech() {
  return EndpointerConfig{16000, 10, 40, 250, 100, 400, 12000, 300, 600,
                          12.0f, 6.0f, -55.0f, 5.0f, 10.0f, 2.0f, 70.0f, 2400.0f};
}

uint32_t endpointer_ring_size(const EndpointerConfig& config) {
  const uint64_t frame = ms_to_samples(config.frame_ms, config.sample_rate);
  // Room for the lookback plus the frame being filled, with a frame to spare. At 16,000 Hz, 400 ms
  // and 10 ms frames need 6,720 samples, which gives 8,192; the power of two is what makes masking
  // work.
  const uint64_t need = ms_to_samples(config.lookback_ms, config.sample_rate) + 2 * frame;
  uint32_t size = 1024;
  while (size < need) size <<= 1;
  return size;
}

// The null ring left here marks the endpointer as uninitialised, which init, the write span and
// commit test for.
void endpointer_construct(Endpointer* endpointer) { std::memset(endpointer, 0, sizeof(*endpointer)); }

bool endpointer_init(Endpointer* e, core::Arena* arena, const EndpointerConfig& config) {
  // A second init is refused, and a failure here or in the allocation leaves the endpointer
  // untouched.
  if (e->ring != nullptr || arena == nullptr || !config_valid(config)) return false;
  const uint32_t size = endpointer_ring_size(config);
  float* ring = static_cast<float*>(core::arena_alloc(arena, uint64_t{size} * sizeof(float), 64));
  if (ring == nullptr) return false;
  std::memset(ring, 0, uint64_t{size} * sizeof(float));
  e->config = config;
  e->ring = ring;
  e->ring_size = size;
  const uint32_t rate = config.sample_rate;
  const uint32_t fm = config.frame_ms;
  e->frame_samples = rate * fm / 1000;
  const uint32_t speech = ceil_div(config.min_speech_ms, fm);
  const uint32_t silence = ceil_div(config.min_silence_ms, fm);
  e->min_speech_frames = speech > 1 ? speech : 1;
  e->min_silence_frames = silence > 1 ? silence : 1;
  // Rounded down, unlike the speech and silence limits, so a warm-up shorter than a frame becomes
  // none.
  e->warmup_frames = config.warmup_ms / fm;
  uint32_t window = ceil_div(config.stationarity_ms, fm);
  if (window < 1) window = 1;
  e->stationarity_block_frames = window / 2 > 2 ? window / 2 : 2;
  e->lookback_samples = ms_to_samples(config.lookback_ms, rate);
  e->preroll_samples = ms_to_samples(config.preroll_ms, rate);
  e->max_utterance_samples = ms_to_samples(config.max_utterance_ms, rate);
  // For the accepted rates this lies between about 0.937 and 1, so the recursive filter stays
  // stable.
  e->highpass_a = static_cast<float>(1.0 - 502.6548245743669 / rate);
  e->floor_rise_silence = fm * config.floor_rise_silence_db_per_s / 1000.0f;
  e->floor_rise_speech = fm * config.floor_rise_speech_db_per_s / 1000.0f;
  endpointer_reset(e);
  return true;
}

// Keeps the ring, the configuration and the values derived from it. An open utterance is dropped
// without an end event.
void endpointer_reset(Endpointer* e) {
  e->write_position = 0;
  e->read_position = 0;
  e->previous_input = 0.0f;
  e->previous_output = 0.0f;
  e->noise_floor_db = -120.0f;
  e->warmup_seen = 0;
  e->block_min = 0.0f;
  e->block_max = 0.0f;
  e->previous_block_min = 0.0f;
  e->previous_block_max = 0.0f;
  e->block_frames = 0;
  e->previous_block_valid = 0;
  e->strong_run = 0;
  e->silence_run = 0;
  e->candidate_start = 0;
  e->last_utterance_end = 0;
  e->candidate_open = 0;
  e->in_speech = 0;
  e->current = UtteranceInfo{0, 0, 0, 0, 0, 0, 0};
  e->last = UtteranceInfo{0, 0, 0, 0, 0, 0, 0};
  e->state = EndpointerState::Quiet;
  e->frame = EndpointerFrameInfo{-120.0f, -120.0f, 0.0f, 0, 0};
  e->samples_analysed = 0;
  e->samples_emitted = 0;
  // A count of zero makes the next frame set the floor directly to its own level.
  e->frames_analysed = 0;
  e->active_frames = 0;
  e->utterances_started = 0;
  e->utterances_cut = 0;
}

SampleSpan endpointer_write_span(const Endpointer* e) {
  if (e->ring == nullptr) return SampleSpan{nullptr, 0};
  const uint32_t offset = static_cast<uint32_t>(e->write_position & (e->ring_size - 1));
  uint64_t count = e->ring_size - offset;
  // Limits writing to the rest of the current frame, so a commit completes at most one. The span
  // may be shorter at the ring's end: at position 8,160 of 8,192 a 160-sample frame is offered as
  // 32, then 128.
  const uint64_t room = e->read_position + e->frame_samples - e->write_position;
  if (room < count) count = room;
  return SampleSpan{e->ring + offset, static_cast<uint32_t>(count)};
}

EndpointerState endpointer_commit(Endpointer* e, uint32_t count, EndpointerCallback callback, void* context) {
  if (e->ring == nullptr) return e->state;
  // An oversized count is rejected whole. A commit that completes no frame returns the previous
  // frame's state, so Started or Ended can be returned repeatedly.
  if (count > endpointer_write_span(e).count) return e->state;
  e->write_position += count;
  if (e->write_position - e->read_position == e->frame_samples) analyse_frame(e, callback, context);
  return e->state;
}

// Advances the caller's view as samples are taken; without a ring they stay in it. One push may
// span several frames and returns the last state, so intermediate starts and ends reach the caller
// through the callback.
EndpointerState endpointer_push(Endpointer* e, SampleView* samples, EndpointerCallback callback, void* context) {
  while (samples->count > 0) {
    const SampleSpan span = endpointer_write_span(e);
    if (span.count == 0) break;
    const uint32_t take = samples->count < span.count ? static_cast<uint32_t>(samples->count) : span.count;
    std::memcpy(span.data, samples->samples, uint64_t{take} * sizeof(float));
    samples->samples += take;
    samples->count -= take;
    endpointer_commit(e, take, callback, context);
  }
  return e->state;
}

}  // namespace media::voice
