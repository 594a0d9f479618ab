/*
 * Input is appended to a linear buffer and drained either by raw copy or by steps that each make
 * one hop of output. A step advances the nominal position by the analysis hop, searches around
 * that target for the best continuation, fades the chosen segment's first half into the saved tail
 * and saves its second half as the next tail. Positions are frame numbers counted from the last
 * reset, so sliding the buffer moves only input_origin. Speed changes made in pass-through are
 * just recorded, and the next read acts on them. Buffers come from init, which needs a constructed
 * record.
 */
#include "engine/audio/time_stretch.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace media::audio {
namespace {

// Bounds the counting loop in time_stretch_output_available, not reading: at 48000 Hz it reports
// at most 64 * 576 = 36864 stretched frames beyond the unread rest.
constexpr uint32_t kMaxCountedSteps = 64;

// Init stores the input pointer only after every allocation has succeeded, so a failed init still
// counts as uninitialised.
bool initialised(const TimeStretch* ts) { return ts->input != nullptr; }

// `frame` must not lie before input_origin: the difference is cast to unsigned and would wrap to a
// huge offset.
float* frame_at(TimeStretch* ts, int64_t frame) {
  return ts->input + static_cast<uint64_t>(frame - ts->input_origin) * ts->channels;
}

int64_t round_half_away(double x) { return static_cast<int64_t>(std::llround(x)); }

// The last candidate the search around `t` may pick. A step reads a whole
// window from there, so this, not t + R alone, bounds the input it needs:
// right after a switch from pass-through the buffer may start above t + R.
int64_t search_high(const TimeStretch* ts, int64_t t) {
  const int64_t origin = ts->input_origin > 0 ? ts->input_origin : 0;
  const int64_t r = ts->search_radius;
  int64_t lo = t - r;
  if (lo < origin) lo = origin;
  int64_t hi = t + r;
  if (hi < 0) hi = 0;
  // At 48000 Hz and speed 0.25, a switch at read position 10000 gives t = 10000 - 576 + 144 = 9568
  // and t + r = 9952. If the buffer starts at 10000, hi is raised to 10000 and one candidate
  // remains.
  if (hi < lo) hi = lo;
  return hi;
}

// The reference hop needs no test here: it lies in the window the previous step required, or in
// the hop that read demands before it starts stretching.
bool step_ready(const TimeStretch* ts, int64_t t) {
  return search_high(ts, t) + ts->window <= ts->written;
}

// The earliest input frame a later read still needs.
int64_t keep_from(const TimeStretch* ts) {
  int64_t earliest = 0;
  if (ts->pass_through) {
    earliest = ts->read_position;
  } else {
    // The floor is never above the rounded target, so the search range of the next step stays
    // buffered, with one frame to spare.
    const int64_t next = static_cast<int64_t>(std::floor(ts->nominal_position + ts->analysis_hop)) -
                         ts->search_radius - 1;
    const int64_t reference = ts->last_segment + ts->hop;
    // The reference can be the older need: with nominal 10000, last segment 10100 and speed 2 at
    // 48000 Hz, next is 11152 - 384 - 1 = 10767 but the reference starts at 10676.
    earliest = next < reference ? next : reference;
  }
  return earliest > ts->input_origin ? earliest : ts->input_origin;
}

// While stretching, input counts as consumed up to the middle of the last segment, even if
// output_hop still holds unread frames.
void update_backlog(TimeStretch* ts) {
  const int64_t from = ts->pass_through ? ts->read_position : ts->last_segment + ts->hop;
  ts->backlog = ts->written - from;
}

void mono_mix(TimeStretch* ts, int64_t first, uint32_t frames, float* out) {
  const uint32_t channels = ts->channels;
  const float* in = frame_at(ts, first);
  if (channels == 1) {
    std::memcpy(out, in, static_cast<uint64_t>(frames) * sizeof(float));
    return;
  }
  const float scale = static_cast<float>(channels);
  for (uint32_t f = 0; f < frames; ++f, in += channels) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += in[c];
    out[f] = sum / scale;
  }
}

// Normalised correlation of the reference with the search buffer at `x`,
// over every `stride`-th frame, in double precision.
double similarity(const float* ref, const float* x, uint32_t hop, uint32_t stride) {
  double num0 = 0.0, num1 = 0.0, den0 = 0.0, den1 = 0.0;
  uint32_t n = 0;
  for (; n + stride < hop; n += 2 * stride) {
    const double a = x[n];
    const double b = x[n + stride];
    num0 += static_cast<double>(ref[n]) * a;
    num1 += static_cast<double>(ref[n + stride]) * b;
    den0 += a * a;
    den1 += b * b;
  }
  // At most one sample is left over. With hop 529 (44100 Hz) and stride 1 the pairs end at frame
  // 527, and frame 528 is added here.
  if (n < hop) {
    const double a = x[n];
    num0 += static_cast<double>(ref[n]) * a;
    den0 += a * a;
  }
  return (num0 + num1) / std::sqrt((den0 + den1) + 1e-12);
}

// Needs a drained output_hop and at least one hop of input from read_position, which read checks
// first.
void begin_stretching(TimeStretch* ts) {
  const uint32_t hop = ts->hop;
  const uint32_t channels = ts->channels;
  ts->pass_through = 0;
  ts->back_to_unity = 0;
  // Placed one hop back so that last_segment + hop, where the search takes its reference, is the
  // next raw frame. At the start of a stream this is negative, and no frame is read from there.
  ts->last_segment = ts->read_position - hop;
  ts->nominal_position = static_cast<double>(ts->last_segment);
  ts->analysis_hop = static_cast<double>(ts->requested_speed) * hop;
  // The descending half of a window over the frames that come next, so the
  // first stretched hop fades from the raw input into its first segment.
  const float* in = frame_at(ts, ts->read_position);
  for (uint32_t n = 0; n < hop; ++n) {
    const float w = ts->window_table[hop + n];
    for (uint32_t c = 0; c < channels; ++c) {
      ts->overlap_tail[n * channels + c] = w * in[n * channels + c];
    }
  }
  ts->segment_map.output_count = ts->read;
  ts->segment_map.input_position = static_cast<double>(ts->read_position);
  ts->segment_map.speed = ts->requested_speed;
}

// `p` is the unrounded target and `t` its rounded form. Storing `p` keeps rounding and search
// shifts from adding up: an analysis hop of 661.25 from 0 gives targets 661, 1323 and 1984, not
// 661, 1322 and 1983.
void run_step(TimeStretch* ts, int64_t t, double p) {
  const uint32_t hop = ts->hop;
  const uint32_t channels = ts->channels;
  // The search takes its reference from last_segment, so it must run before that field is
  // overwritten below.
  const int64_t best = time_stretch_best_offset(ts, t);
  const float* first = frame_at(ts, best);
  const float* second = frame_at(ts, best + hop);
  const float* w = ts->window_table;
  for (uint32_t n = 0; n < hop; ++n) {
    const float rise = w[n];
    const float fall = w[hop + n];
    for (uint32_t c = 0; c < channels; ++c) {
      const uint32_t i = n * channels + c;
      // The old tail must be used before the next line replaces it. The halves of the window add
      // up to 1 at each n, so overlapping segments keep their level.
      ts->output_hop[i] = rise * first[i] + ts->overlap_tail[i];
      ts->overlap_tail[i] = fall * second[i];
    }
  }
  ts->output_frames = hop;
  ts->output_read = 0;
  ts->last_segment = best;
  ts->nominal_position = p;
  if (ts->back_to_unity) {
    // The tail is dropped: after this hop the raw input continues at
    // best + hop, which the hop just faded into.
    ts->pass_through = 1;
    ts->back_to_unity = 0;
    ts->read_position = best + hop;
    ts->analysis_hop = static_cast<double>(hop);
    // The hop just made is still unread and belongs to the old speed, so the new map entry starts
    // one hop later.
    ts->segment_map.output_count = ts->read + hop;
    ts->segment_map.input_position = static_cast<double>(best + hop);
    ts->segment_map.speed = 1.0f;
  }
}

// Replays the nominal positions of coming steps without changing the record. This works because
// readiness depends on the target and not on the offset the search picks.
uint32_t count_steps(const TimeStretch* ts, double nominal, double analysis_hop, uint32_t limit) {
  uint32_t steps = 0;
  while (steps < limit) {
    const double p = nominal + analysis_hop;
    if (!step_ready(ts, round_half_away(p))) break;
    nominal = p;
    ++steps;
  }
  return steps;
}

uint32_t clamp_u32(int64_t v) {
  if (v <= 0) return 0;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

}  // namespace

// Has to come before init, which reads `input` to tell whether the record is in use. It is also
// the only place that puts the requested speed back to 1.
void time_stretch_construct(TimeStretch* ts) {
  ts->rate = 0;
  ts->channels = 0;
  ts->capacity = 0;
  ts->hop = 0;
  ts->window = 0;
  ts->search_radius = 0;
  ts->input = nullptr;
  ts->overlap_tail = nullptr;
  ts->output_hop = nullptr;
  ts->search = nullptr;
  ts->reference = nullptr;
  ts->window_table = nullptr;
  ts->input_origin = 0;
  ts->backlog = 0;
  ts->read_position = 0;
  ts->last_segment = 0;
  ts->nominal_position = 0.0;
  ts->analysis_hop = 0.0;
  ts->output_frames = 0;
  ts->output_read = 0;
  ts->written = 0;
  ts->read = 0;
  ts->requested_speed = 1.0f;
  ts->pass_through = 1;
  ts->back_to_unity = 0;
  ts->segment_map.output_count = 0;
  ts->segment_map.input_position = 0.0;
  ts->segment_map.speed = 1.0f;
}

bool time_stretch_init(TimeStretch* ts, core::Arena* arena, uint32_t rate, uint32_t channels,
                       uint32_t capacity) {
  if (initialised(ts)) return false;
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) return false;
  if (arena->frozen) return false;
  // Integer division truncates: 44100 Hz gives a hop of 529 and a radius of 352.
  const uint32_t hop = rate * 12 / 1000;
  const uint32_t radius = rate * 8 / 1000;
  // The widest need is at speed 4, from the reference to the end of the last candidate's window:
  // about 5 * hop + 2 * radius, or 3648 frames at 48000 Hz. The minimum of 5376 leaves room for
  // it, so a full buffer can always feed a step.
  if (capacity < 2 * (radius + 4 * hop)) return false;
  const uint32_t window = 2 * hop;
  float* input = core::arena_alloc_array<float>(arena, static_cast<uint64_t>(capacity) * channels);
  // After one refusal the rest of the chain is skipped, so a non-null table proves that all six
  // buffers exist.
  float* tail = input ? core::arena_alloc_array<float>(arena, static_cast<uint64_t>(hop) * channels) : nullptr;
  float* out = tail ? core::arena_alloc_array<float>(arena, static_cast<uint64_t>(hop) * channels) : nullptr;
  float* search = out ? core::arena_alloc_array<float>(arena, 2 * radius + 1 + hop) : nullptr;
  float* reference = search ? core::arena_alloc_array<float>(arena, hop) : nullptr;
  float* table = reference ? core::arena_alloc_array<float>(arena, window) : nullptr;
  if (table == nullptr) return false;

  ts->rate = rate;
  ts->channels = channels;
  ts->capacity = capacity;
  ts->hop = hop;
  ts->window = window;
  ts->search_radius = radius;
  ts->input = input;
  ts->overlap_tail = tail;
  ts->output_hop = out;
  ts->search = search;
  ts->reference = reference;
  ts->window_table = table;
  for (uint32_t n = 0; n < window; ++n) {
    // Dividing by window rather than window - 1 makes table[n] + table[hop + n] equal 1, which the
    // overlap in run_step relies on.
    table[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / window));
  }
  std::memset(tail, 0, static_cast<uint64_t>(hop) * channels * sizeof(float));
  time_stretch_reset(ts);
  return true;
}

bool time_stretch_set_speed(TimeStretch* ts, float speed) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(speed >= kTimeStretchMinSpeed && speed <= kTimeStretchMaxSpeed)) return false;
  ts->requested_speed = speed;
  if (ts->pass_through) return true;
  if (speed == 1.0f) {
    // The analysis hop stays as it was, because one more step at the old speed fades back into raw
    // input.
    ts->back_to_unity = 1;
    return true;
  }
  // Cancels a return to pass-through that no step has carried out yet.
  ts->back_to_unity = 0;
  ts->analysis_hop = static_cast<double>(speed) * ts->hop;
  // Unread frames were made at the old speed, so the entry starts behind them: with 1000 read and
  // 200 of 576 taken from the hop, it starts at 1376.
  ts->segment_map.output_count = ts->read + (ts->output_frames - ts->output_read);
  ts->segment_map.input_position = ts->nominal_position + ts->hop;
  ts->segment_map.speed = speed;
  return true;
}

uint32_t time_stretch_input_wanted(TimeStretch* ts) {
  if (!initialised(ts)) return 0;
  // Counts the space there would be after sliding, so write may have to move the kept frames to
  // the front first.
  return clamp_u32(static_cast<int64_t>(ts->capacity) - (ts->written - keep_from(ts)));
}

uint32_t time_stretch_write(TimeStretch* ts, const float* frames, uint32_t count) {
  if (!initialised(ts) || frames == nullptr) return 0;
  const uint32_t wanted = time_stretch_input_wanted(ts);
  const uint32_t n = count < wanted ? count : wanted;
  if (n == 0) return 0;
  const uint32_t channels = ts->channels;
  if (ts->written - ts->input_origin + n > ts->capacity) {
    const int64_t keep = keep_from(ts);
    const int64_t held = ts->written - keep;
    // The ranges can overlap, hence memmove. The origin changes only afterwards, since frame_at
    // still needs the old one to find the source.
    std::memmove(ts->input, frame_at(ts, keep), static_cast<uint64_t>(held) * channels * sizeof(float));
    ts->input_origin = keep;
  }
  std::memcpy(frame_at(ts, ts->written), frames, static_cast<uint64_t>(n) * channels * sizeof(float));
  ts->written += n;
  update_backlog(ts);
  return n;
}

uint32_t time_stretch_output_available(TimeStretch* ts) {
  if (!initialised(ts)) return 0;
  const int64_t left = ts->output_frames - ts->output_read;
  if (ts->pass_through) {
    if (ts->requested_speed == 1.0f) return clamp_u32(left + (ts->written - ts->read_position));
    if (ts->written - ts->read_position < ts->hop) return clamp_u32(left);
    // The same start begin_stretching would set, worked out here without switching modes.
    const double start = static_cast<double>(ts->read_position - ts->hop);
    const double analysis_hop = static_cast<double>(ts->requested_speed) * ts->hop;
    const uint32_t steps = count_steps(ts, start, analysis_hop, kMaxCountedSteps);
    return clamp_u32(left + static_cast<int64_t>(steps) * ts->hop);
  }
  // On the way back to speed 1 only one stretched step is left. The raw frames after it start
  // where its search lands, so they are not counted.
  const uint32_t limit = ts->back_to_unity ? 1 : kMaxCountedSteps;
  const uint32_t steps = count_steps(ts, ts->nominal_position, ts->analysis_hop, limit);
  return clamp_u32(left + static_cast<int64_t>(steps) * ts->hop);
}

uint32_t time_stretch_read(TimeStretch* ts, float* out, uint32_t count) {
  if (!initialised(ts) || out == nullptr) return 0;
  const uint32_t channels = ts->channels;
  uint32_t delivered = 0;
  while (delivered < count) {
    const uint32_t wanted = count - delivered;
    const uint32_t left = ts->output_frames - ts->output_read;
    // Leftovers go first in either mode: after a return to pass-through, the last faded hop must
    // play before the raw input that follows it.
    if (left > 0) {
      const uint32_t n = left < wanted ? left : wanted;
      std::memcpy(out + static_cast<uint64_t>(delivered) * channels,
                  ts->output_hop + static_cast<uint64_t>(ts->output_read) * channels,
                  static_cast<uint64_t>(n) * channels * sizeof(float));
      ts->output_read += n;
      ts->read += n;
      delivered += n;
      continue;
    }
    if (ts->pass_through) {
      if (ts->requested_speed == 1.0f) {
        const uint32_t raw = clamp_u32(ts->written - ts->read_position);
        const uint32_t n = raw < wanted ? raw : wanted;
        if (n == 0) break;
        std::memcpy(out + static_cast<uint64_t>(delivered) * channels, frame_at(ts, ts->read_position),
                    static_cast<uint64_t>(n) * channels * sizeof(float));
        ts->read_position += n;
        ts->read += n;
        delivered += n;
        continue;
      }
      if (ts->written - ts->read_position < ts->hop) break;
      begin_stretching(ts);
    }
    const double p = ts->nominal_position + ts->analysis_hop;
    const int64_t t = round_half_away(p);
    // Stopping here changes no position, so a later read retries the same target once more input
    // has arrived.
    if (!step_ready(ts, t)) break;
    run_step(ts, t, p);
  }
  update_backlog(ts);
  return delivered;
}

// The old tail may stay in its buffer because begin_stretching rewrites it before a step reads it.
// The hop must already be set, as the analysis hop is taken from it.
void time_stretch_reset(TimeStretch* ts) {
  ts->input_origin = 0;
  ts->backlog = 0;
  ts->read_position = 0;
  ts->last_segment = 0;
  ts->nominal_position = 0.0;
  ts->analysis_hop = static_cast<double>(ts->hop);
  ts->output_frames = 0;
  ts->output_read = 0;
  ts->written = 0;
  ts->read = 0;
  ts->pass_through = 1;
  ts->back_to_unity = 0;
  ts->segment_map.output_count = 0;
  ts->segment_map.input_position = 0.0;
  ts->segment_map.speed = 1.0f;
}

// Expects step_ready to hold for `t`, and overwrites the search and reference scratch buffers.
int64_t time_stretch_best_offset(TimeStretch* ts, int64_t t) {
  const int64_t origin = ts->input_origin > 0 ? ts->input_origin : 0;
  const int64_t r = ts->search_radius;
  const uint32_t hop = ts->hop;
  int64_t lo = t - r;
  if (lo < origin) lo = origin;
  const int64_t hi = search_high(ts, t);
  // At 48000 Hz an unclamped range is 768 wide, so span is 768 + 576 = 1344 frames, within the
  // 1345 allocated.
  const uint32_t span = static_cast<uint32_t>(hi - lo) + hop;
  mono_mix(ts, lo, span, ts->search);
  mono_mix(ts, ts->last_segment + hop, hop, ts->reference);
  const float* x = ts->search;
  const float* ref = ts->reference;

  // Coarse: every fourth candidate over every fourth frame.
  int64_t best = t < lo ? lo : (t > hi ? hi : t);
  double best_score = similarity(ref, x + (best - lo), hop, 4);
  for (int64_t c = lo; c <= hi; c += 4) {
    const double s = similarity(ref, x + (c - lo), hop, 4);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  // Fine: the neighbourhood of the coarse winner at full resolution.
  best_score = similarity(ref, x + (best - lo), hop, 1);
  // Three frames to each side cover the gaps between coarse candidates: around 9700 it tries 9697
  // to 9703, as 9696 and 9704 have already lost.
  const int64_t from = best - 3 > lo ? best - 3 : lo;
  const int64_t to = best + 3 < hi ? best + 3 : hi;
  int64_t winner = best;
  for (int64_t c = from; c <= to; ++c) {
    const double s = similarity(ref, x + (c - lo), hop, 1);
    if (s > best_score) {
      best_score = s;
      winner = c;
    }
  }
  return winner;
}

}  // namespace media::audio
