/*
 * Converts sample rate and channel layout in one pass: pushed frames go through the channel matrix
 * into a history buffer that already has the output layout, and pulls run a windowed-sinc filter
 * over that history. Position and phase name the next output's place in input frames, and origin
 * ties history indexes to input frame numbers, so old frames can be dropped without disturbing
 * either. Init must succeed before audio can flow; push and pull then alternate freely, drain ends
 * the stream, and reset starts a new one on the same table.
 */
#include "engine/audio/resampler.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/audio/resampler_kernels.h"
#include "engine/audio/speaker_layout.h"
#include "engine/platform/cpu/cpu.h"

namespace media::audio {
namespace {

// Four lanes of f32; both compilers the engine is built with lower these to
// SSE without an intrinsics header.
typedef float Float4 __attribute__((vector_size(16)));

// The copy through memcpy accepts any float address. History windows start at arbitrary frames, so
// their addresses are often not multiples of 16.
inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Eight lanes, used only inside functions compiled for AVX2 and called only
// when the processor and the OS support it.
typedef float Float8 __attribute__((vector_size(32)));

// Enables AVX2 for single functions, so the rest of the file keeps the baseline instruction set
// and still runs on processors without it.
#define VELIO_AVX2 __attribute__((target("avx2")))

VELIO_AVX2 inline Float8 load8(const float* p) {
  Float8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A larger beta lowers the filter's side lobes but widens its transition band.
constexpr double kKaiserBeta = 8.0;
constexpr double kCutoff = 0.945;     // of the lower Nyquist frequency
// With the ratio limit of 4 this sets the longest filter: 48 * 4 = 192 frames each side, the size
// design_table's row buffer assumes.
constexpr uint32_t kHalfWidth = 48;   // window half width, in frames of the lower rate

// The rate ratio in lowest terms and the filter's half length. For 44100 to 48000 Hz the divisor
// is 300, so the step is 147, there are 160 phases and the half length is 48; the other way gives
// step 160, 147 phases and ceil(52.24) = 53.
struct KernelShape {
  uint32_t input_step;
  uint32_t phase_count;
  uint32_t half_length;
};

// Fills `shape` only as far as the checks get, so callers may read it only after true.
bool rates_supported(uint32_t input_rate, uint32_t output_rate, KernelShape* shape) {
  if (input_rate < kResamplerMinRate || input_rate > kResamplerMaxRate) return false;
  if (output_rate < kResamplerMinRate || output_rate > kResamplerMaxRate) return false;
  if (static_cast<uint64_t>(input_rate) > static_cast<uint64_t>(output_rate) * kResamplerMaxRatio ||
      static_cast<uint64_t>(output_rate) > static_cast<uint64_t>(input_rate) * kResamplerMaxRatio) {
    return false;
  }
  const uint32_t g = gcd_u32(input_rate, output_rate);
  shape->input_step = input_rate / g;
  shape->phase_count = output_rate / g;
  if (shape->phase_count > kResamplerMaxPhases) return false;
  if (input_rate == output_rate) {
    // Equal rates need no filtering; half length 0 stands for a single tap of weight 1.
    shape->half_length = 0;
  } else if (output_rate >= input_rate) {
    shape->half_length = kHalfWidth;
  } else {
    // ceil(48 / r) with r = output / input, in integers: a floating quotient
    // such as 48 / (2/3) lands a hair above 72 and would round up to 73.
    const uint64_t n = static_cast<uint64_t>(kHalfWidth) * input_rate;
    shape->half_length = static_cast<uint32_t>((n + output_rate - 1) / output_rate);
  }
  return true;
}

// Computes one row of taps for each phase. Reads the rates, phase count and half length from the
// record, so they must be set before the call.
void design_table(AudioResampler* rs) {
  const uint32_t L = rs->phase_count;
  const uint32_t K = rs->half_length;
  if (K == 0) {
    rs->table[0] = 1.0f;
    return;
  }
  const uint32_t taps = 2 * K;
  const double r = rs->output_rate < rs->input_rate
                       ? static_cast<double>(rs->output_rate) / static_cast<double>(rs->input_rate)
                       : 1.0;
  const double half_width = static_cast<double>(kHalfWidth) / r;
  const double norm = 1.0 / bessel_i0(kKaiserBeta);
  // Holds a row in double precision until its sum is known. The size covers the longest filter, 2
  // * 192 taps.
  double row[2 * 192];
  for (uint32_t p = 0; p < L; ++p) {
    double sum = 0.0;
    for (uint32_t t = 0; t < taps; ++t) {
      // Distance in input frames from tap t to the output's centre, which lies p / L past tap K -
      // 1. In phase 0 that tap has x = 0; with K = 48 the row then spans x = -47 to 48.
      const double x = static_cast<double>(t) - static_cast<double>(K - 1) -
                       static_cast<double>(p) / static_cast<double>(L);
      const double u = x / half_width;
      double h = 0.0;
      // Rounding K up can put an end tap outside the window; it keeps weight 0, and the square
      // root below never sees a negative number. With K = 53 and a half width of 52.24, the last
      // tap of phase 0 has x = 53 and stays 0.
      if (u > -1.0 && u < 1.0) {
        // When downsampling, r below 1 stretches the sinc so that it cuts below the output's
        // Nyquist frequency, not the input's.
        const double y = kCutoff * r * x;
        const double sinc = y == 0.0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
        h = sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - u * u)) * norm;
      }
      row[t] = h;
      sum += h;
    }
    // Unity gain at DC for every phase, so a constant stays constant.
    float* out = rs->table + static_cast<uint64_t>(p) * taps;
    for (uint32_t t = 0; t < taps; ++t) out[t] = static_cast<float>(row[t] / sum);
  }
}

uint32_t taps_of(const AudioResampler* rs) { return rs->half_length == 0 ? 1 : 2 * rs->half_length; }

// History frames before the current window, which no output needs again.
uint32_t consumed_frames(const AudioResampler* rs) {
  // The window reaches `lead` frames back from the position. With lead 47, origin -47 and position
  // 10 it starts at frame -37, so 10 history frames are done with.
  const int64_t window_start = static_cast<int64_t>(rs->position) - static_cast<int64_t>(rs->lead);
  const int64_t consumed = window_start - rs->origin;
  if (consumed <= 0) return 0;
  if (consumed >= rs->history_frames) return rs->history_frames;
  return static_cast<uint32_t>(consumed);
}

// Converts frames to the output layout before they are stored, so the filter works only on output
// channels. `in` and `out` must not overlap.
void map_frames(const AudioResampler* rs, const float* in, float* out, uint32_t frames) {
  const uint32_t ic = rs->input_channels;
  const uint32_t oc = rs->output_channels;
  if (ic == oc) {
    // The identity: a copy, so samples (infinities included) pass unchanged.
    std::memcpy(out, in, static_cast<uint64_t>(frames) * ic * sizeof(float));
    return;
  }
  for (uint32_t f = 0; f < frames; ++f, in += ic, out += oc) {
    for (uint32_t c = 0; c < oc; ++c) {
      float acc = 0.0f;
      for (uint32_t i = 0; i < ic; ++i) {
        const float w = rs->matrix[c][i];
        // Skipping zero weights also keeps an infinity or NaN in an unrouted channel out of the
        // sum, since 0 times either is NaN.
        if (w != 0.0f) acc += w * in[i];
      }
      out[c] = acc;
    }
  }
}

}  // namespace

namespace resampler_kernels {

// One output frame from `taps` history frames at `x` with the taps `h`.
// Four taps per step; the remainder one by one.
void dot_mono(const float* x, const float* h, uint32_t taps, float* out) {
  // Two running sums let consecutive steps proceed without waiting for each other's additions.
  // With 106 taps the first loop takes 104 and the scalar loop the last 2.
  Float4 a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
  uint32_t t = 0;
  for (; t + 8 <= taps; t += 8) {
    a0 += load4(h + t) * load4(x + t);
    a1 += load4(h + t + 4) * load4(x + t + 4);
  }
  for (; t + 4 <= taps; t += 4) a0 += load4(h + t) * load4(x + t);
  a0 += a1;
  float acc = (a0[0] + a0[1]) + (a0[2] + a0[3]);
  for (; t < taps; ++t) acc += h[t] * x[t];
  out[0] = acc;
}

void dot_stereo(const float* x, const float* h, uint32_t taps, float* out) {
  Float4 a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
  uint32_t t = 0;
  for (; t + 4 <= taps; t += 4) {
    const Float4 hv = load4(h + t);
    // Doubles each weight so that it meets the left and right sample of its frame. Even lanes
    // therefore gather left and odd lanes right, as the final sums expect.
    const Float4 h01 = {hv[0], hv[0], hv[1], hv[1]};
    const Float4 h23 = {hv[2], hv[2], hv[3], hv[3]};
    a0 += h01 * load4(x + 2 * t);
    a1 += h23 * load4(x + 2 * t + 4);
  }
  a0 += a1;
  float left = a0[0] + a0[2];
  float right = a0[1] + a0[3];
  for (; t < taps; ++t) {
    left += h[t] * x[2 * t];
    right += h[t] * x[2 * t + 1];
  }
  out[0] = left;
  out[1] = right;
}

// The same sums eight taps per step; separate multiply and add (no fused
// multiply-add) like the rest of the engine's arithmetic.
VELIO_AVX2 void dot_mono_avx2(const float* x, const float* h, uint32_t taps, float* out) {
  Float8 a0 = {}, a1 = {};
  uint32_t t = 0;
  for (; t + 16 <= taps; t += 16) {
    a0 += load8(h + t) * load8(x + t);
    a1 += load8(h + t + 8) * load8(x + t + 8);
  }
  for (; t + 8 <= taps; t += 8) a0 += load8(h + t) * load8(x + t);
  a0 += a1;
  float acc = ((a0[0] + a0[1]) + (a0[2] + a0[3])) + ((a0[4] + a0[5]) + (a0[6] + a0[7]));
  for (; t < taps; ++t) acc += h[t] * x[t];
  out[0] = acc;
}

VELIO_AVX2 void dot_stereo_avx2(const float* x, const float* h, uint32_t taps, float* out) {
  Float8 a0 = {}, a1 = {};
  uint32_t t = 0;
  for (; t + 8 <= taps; t += 8) {
    const Float8 hv = load8(h + t);
    // Four weights, each doubled, cover the four stereo frames of one load; h1 does the same for
    // the next four.
    const Float8 h0 = {hv[0], hv[0], hv[1], hv[1], hv[2], hv[2], hv[3], hv[3]};
    const Float8 h1 = {hv[4], hv[4], hv[5], hv[5], hv[6], hv[6], hv[7], hv[7]};
    a0 += h0 * load8(x + 2 * t);
    a1 += h1 * load8(x + 2 * t + 8);
  }
  a0 += a1;
  float left = (a0[0] + a0[2]) + (a0[4] + a0[6]);
  float right = (a0[1] + a0[3]) + (a0[5] + a0[7]);
  for (; t < taps; ++t) {
    left += h[t] * x[2 * t];
    right += h[t] * x[2 * t + 1];
  }
  out[0] = left;
  out[1] = right;
}

}  // namespace resampler_kernels

namespace {

using resampler_kernels::dot_mono;
using resampler_kernels::dot_mono_avx2;
using resampler_kernels::dot_stereo;
using resampler_kernels::dot_stereo_avx2;
using resampler_kernels::dot_wide;

// Computes `frames` outputs and advances the position. The caller must keep `frames` within
// resampler_output_available, because nothing here checks that a window ends inside the history,
// and kDot must match the output channel count.
template <void (*kDot)(const float*, const float*, uint32_t, float*)>
void produce(AudioResampler* rs, float* output, uint32_t frames) {
  const uint32_t channels = rs->output_channels;
  const uint32_t taps = taps_of(rs);
  const uint32_t L = rs->phase_count;
  const uint32_t M = rs->input_step;
  uint64_t position = rs->position;
  uint32_t phase = rs->phase;
  // Added to a position, this gives the history index of its window's first frame: position - lead
  // - origin.
  const int64_t base = -static_cast<int64_t>(rs->lead) - rs->origin;
  for (uint32_t f = 0; f < frames; ++f, output += channels) {
    const uint64_t start = static_cast<uint64_t>(static_cast<int64_t>(position) + base);
    kDot(rs->history + start * channels, rs->table + static_cast<uint64_t>(phase) * taps, taps,
         output);
    // Steps by M / L input frames in whole numbers, so no rounding error builds up over a long
    // stream. With M = 147 and L = 160, two steps from phase 0 give 147, then 294, which becomes
    // position + 1 and phase 134.
    phase += M;
    position += phase / L;
    phase %= L;
  }
  rs->position = position;
  rs->phase = phase;
}

}  // namespace

void resampler_construct(AudioResampler* rs) {
  rs->input_rate = 0;
  rs->output_rate = 0;
  rs->input_channels = 0;
  rs->output_channels = 0;
  rs->input_step = 1;
  rs->phase_count = 1;
  rs->lead = 0;
  rs->half_length = 0;
  rs->capacity = 0;
  std::memset(rs->matrix, 0, sizeof(rs->matrix));
  rs->table = nullptr;
  // A null history marks the record as unconfigured; the operations test it before they touch a
  // buffer.
  rs->history = nullptr;
  rs->origin = 0;
  rs->history_frames = 0;
  rs->position = 0;
  rs->phase = 0;
  rs->pushed = 0;
  rs->pulled = 0;
  // The largest value means that no end of stream is known yet.
  rs->end_position = INT64_MAX;
  rs->drained = 0;
}

AudioResampler* resampler_alloc(core::Arena* arena) {
  void* block = core::arena_alloc(arena, sizeof(AudioResampler), 8);
  if (block == nullptr) return nullptr;
  AudioResampler* rs = static_cast<AudioResampler*>(block);
  resampler_construct(rs);
  return rs;
}

bool resampler_supported(uint32_t input_rate, uint32_t input_channels, uint32_t output_rate,
                         uint32_t output_channels) {
  // Both results are scratch; only whether they could be built matters.
  KernelShape shape;
  float matrix[64];
  return rates_supported(input_rate, output_rate, &shape) &&
         channel_matrix_build(input_channels, output_channels, matrix);
}

bool resampler_init(AudioResampler* rs, core::Arena* arena, uint32_t input_rate,
                    uint32_t input_channels, uint32_t output_rate, uint32_t output_channels,
                    uint32_t capacity) {
  // A second init would replace buffers the arena cannot take back singly, so a configured record
  // is refused.
  if (rs->history != nullptr) return false;
  if (capacity == 0 || capacity > kResamplerMaxCapacity) return false;
  KernelShape shape;
  float matrix[64];
  if (!rates_supported(input_rate, output_rate, &shape)) return false;
  if (!channel_matrix_build(input_channels, output_channels, matrix)) return false;
  const uint32_t K = shape.half_length;
  const uint32_t taps = K == 0 ? 1 : 2 * K;
  // Room for the lead (K - 1), a full capacity and the K silent frames a drain appends, with one
  // frame to spare.
  const uint64_t history_frames = static_cast<uint64_t>(capacity) + (K == 0 ? 1 : 2 * K);
  float* table = core::arena_alloc_array<float>(arena, static_cast<uint64_t>(shape.phase_count) * taps);
  if (table == nullptr) return false;
  float* history = core::arena_alloc_array<float>(arena, history_frames * output_channels);
  if (history == nullptr) return false;

  // The record changes only from here on, after both allocations succeeded, so each refusal above
  // leaves it unconfigured.
  rs->input_rate = input_rate;
  rs->output_rate = output_rate;
  rs->input_channels = input_channels;
  rs->output_channels = output_channels;
  rs->input_step = shape.input_step;
  rs->phase_count = shape.phase_count;
  rs->half_length = K;
  rs->lead = K == 0 ? 0 : K - 1;
  rs->capacity = capacity;
  std::memcpy(rs->matrix, matrix, sizeof(rs->matrix));
  rs->table = table;
  rs->history = history;
  // Needs the rates, shape and table stored above; the reset after it needs the history and lead.
  design_table(rs);
  resampler_reset(rs, 0.0);
  return true;
}

void resampler_reset(AudioResampler* rs, double start_fraction) {
  if (rs->history == nullptr) return;
  std::memset(rs->history, 0, static_cast<uint64_t>(rs->lead) * rs->output_channels * sizeof(float));
  // Numbers the silent lead -lead to -1, so the first pushed frame is frame 0 and the first output
  // has a full window before it.
  rs->origin = -static_cast<int64_t>(rs->lead);
  rs->history_frames = rs->lead;
  rs->position = 0;
  rs->phase = 0;
  rs->pushed = 0;
  rs->pulled = 0;
  rs->end_position = INT64_MAX;
  rs->drained = 0;
  if (start_fraction > 0.0 && start_fraction < 1.0) {
    const uint32_t phase =
        static_cast<uint32_t>(std::llround(static_cast<double>(rs->phase_count) * start_fraction));
    // Rounding can reach a whole frame: with L = 160, 0.25 gives phase 40, but 0.999 gives 160,
    // which is no valid phase and becomes position 1, phase 0.
    if (phase >= rs->phase_count) {
      rs->position = 1;
    } else {
      rs->phase = phase;
    }
  }
}

void resampler_compact_history(AudioResampler* rs) {
  if (rs->history == nullptr) return;
  const uint32_t drop = consumed_frames(rs);
  if (drop == 0) return;
  const uint32_t keep = rs->history_frames - drop;
  const uint32_t channels = rs->output_channels;
  // The kept part can overlap its destination, hence memmove.
  std::memmove(rs->history, rs->history + static_cast<uint64_t>(drop) * channels,
               static_cast<uint64_t>(keep) * channels * sizeof(float));
  rs->history_frames = keep;
  // Raising the origin by the dropped count keeps each remaining frame's number, so the position
  // stays valid.
  rs->origin += drop;
}

uint32_t resampler_input_space(AudioResampler* rs) {
  if (rs->history == nullptr || rs->drained) return 0;
  // Counts consumed frames as free, since a push compacts before it writes. After a reset only the
  // lead stays, which leaves the whole capacity.
  const uint32_t stay = rs->history_frames - consumed_frames(rs);
  const uint32_t limit = rs->lead + rs->capacity;
  return stay < limit ? limit - stay : 0;
}

uint32_t resampler_push(AudioResampler* rs, const float* input, uint32_t frames) {
  if (rs->history == nullptr || rs->drained || input == nullptr) return 0;
  // Must come before the write: the space is measured as if consumed frames were gone, and new
  // frames are appended at the end.
  resampler_compact_history(rs);
  const uint32_t space = resampler_input_space(rs);
  const uint32_t n = frames < space ? frames : space;
  if (n == 0) return 0;
  map_frames(rs, input, rs->history + static_cast<uint64_t>(rs->history_frames) * rs->output_channels, n);
  rs->history_frames += n;
  rs->pushed += n;
  return n;
}

uint32_t resampler_output_available(AudioResampler* rs) {
  if (rs->history == nullptr) return 0;
  // An output's window reaches K frames past its position, so the last K frames cannot be centres
  // yet. With K = 48 and 100 frames pushed after a reset, the end is 52; at L = 160 and M = 147
  // that gives ceil(8320 / 147) = 57 outputs.
  int64_t readable_end = rs->origin + static_cast<int64_t>(rs->history_frames) -
                         static_cast<int64_t>(rs->half_length);
  if (rs->drained && rs->end_position < readable_end) readable_end = rs->end_position;
  const int64_t d = readable_end - static_cast<int64_t>(rs->position);
  // From here d is at least 1, and the phase is below L, so the unsigned subtraction cannot wrap.
  if (d < 1) return 0;
  // ceil((L d - phase) / M): the outputs whose centre lies before the end.
  const uint64_t numerator = static_cast<uint64_t>(d) * rs->phase_count - rs->phase;
  const uint64_t available = (numerator + rs->input_step - 1) / rs->input_step;
  return available < kResamplerMaxAvailable ? static_cast<uint32_t>(available)
                                            : kResamplerMaxAvailable;
}

uint32_t resampler_pull(AudioResampler* rs, float* output, uint32_t frames) {
  if (rs->history == nullptr || output == nullptr) return 0;
  const uint32_t available = resampler_output_available(rs);
  // This limit is what keeps every window in produce inside the history.
  const uint32_t n = frames < available ? frames : available;
  if (n == 0) return 0;
  const bool avx2 = platform::cpu_simd_level() >= platform::kSimdAvx2;
  switch (rs->output_channels) {
    case 1: avx2 ? produce<dot_mono_avx2>(rs, output, n) : produce<dot_mono>(rs, output, n); break;
    case 2: avx2 ? produce<dot_stereo_avx2>(rs, output, n) : produce<dot_stereo>(rs, output, n); break;
    case 6: produce<dot_wide<6>>(rs, output, n); break;
    default: produce<dot_wide<8>>(rs, output, n); break;
  }
  rs->pulled += n;
  return n;
}

void resampler_drain(AudioResampler* rs) {
  if (rs->history == nullptr || rs->drained) return;
  resampler_compact_history(rs);
  const uint32_t K = rs->half_length;
  // Recorded before the silence is added, so the silent frames can complete windows but are never
  // centres themselves.
  rs->end_position = rs->origin + static_cast<int64_t>(rs->history_frames);
  // lead + capacity frames at most stay, and the buffer holds capacity + 2K.
  std::memset(rs->history + static_cast<uint64_t>(rs->history_frames) * rs->output_channels, 0,
              static_cast<uint64_t>(K) * rs->output_channels * sizeof(float));
  rs->history_frames += K;
  rs->drained = 1;
}

// Rows are always 8 apart, whatever the channel counts, to match the record's 8 x 8 matrix.
bool channel_matrix_build(uint32_t input_channels, uint32_t output_channels, float matrix[64]) {
  std::memset(matrix, 0, 64 * sizeof(float));
  const uint32_t in = input_channels;
  const uint32_t out = output_channels;
  auto at = [matrix](uint32_t o, uint32_t i) -> float& { return matrix[o * 8 + i]; };
  const bool layout_in = speaker_layout_code(in) != kSpeakerLayoutNone;
  const bool layout_out = speaker_layout_code(out) != kSpeakerLayoutNone;
  if (!layout_in || !layout_out) return false;
  if (in == out) {
    // map_frames relies on this identity when it copies equal layouts without reading the matrix.
    for (uint32_t c = 0; c < in; ++c) at(c, c) = 1.0f;
    return true;
  }
  if (in == 1 && out == 2) {
    at(0, 0) = 1.0f;
    at(1, 0) = 1.0f;
    return true;
  }
  if (in == 1 && out == 6) {
    at(2, 0) = 1.0f;
    return true;
  }
  if (in == 2 && out == 1) {
    // Halves keep the sum in range: two samples of 1.0 give 1.0, not 2.0.
    at(0, 0) = 0.5f;
    at(0, 1) = 0.5f;
    return true;
  }
  if (in == 2 && out == 6) {
    at(0, 0) = 1.0f;
    at(1, 1) = 1.0f;
    return true;
  }
  if ((in == 6 || in == 8) && (out == 2 || out == 1)) {
    for (uint32_t i = 0; i < in; ++i) {
      float left = 0.0f, right = 0.0f;
      downmix_coefficients(in, i, &left, &right);
      if (out == 2) {
        at(0, i) = left;
        at(1, i) = right;
      } else {
        // Equals downmixing to stereo and then averaging the two sides.
        at(0, i) = (left + right) / 2.0f;
      }
    }
    return true;
  }
  // Pairs such as 6 to 8 or 8 to 6 end here, refused.
  std::memset(matrix, 0, 64 * sizeof(float));
  return false;
}

uint32_t gcd_u32(uint32_t a, uint32_t b) {
  // Zeros leave early because __builtin_ctz is undefined for 0.
  if (a == 0) return b;
  if (b == 0) return a;
  // The powers of two common to both are set aside and restored at the end. For 44100 and 48000
  // the shift is 2, the loop ends with a = 75, and 75 << 2 = 300.
  const int shift = __builtin_ctz(a | b);
  a >>= __builtin_ctz(a);
  while (b != 0) {
    b >>= __builtin_ctz(b);
    if (a > b) {
      const uint32_t t = a;
      a = b;
      b = t;
    }
    // Both are odd here and b is not the smaller, so the difference is even or 0 and the next pass
    // shifts it down.
    b -= a;
  }
  return a << shift;
}

double bessel_i0(double x) {
  const double q = (x / 2.0) * (x / 2.0);
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 64; ++k) {
    // Each term comes from the one before, so no factorial or high power is formed. For x = 8, q
    // is 16 and the terms grow up to k = 3, hold at k = 4 and then shrink; for x = 0 the first
    // term is 0 and the result 1.
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

}  // namespace media::audio
