/*
 * Matches frames of twelve feature values against stored word templates, either by warping one
 * stretch of speech onto one template or by decoding a run of words and filler in a single pass.
 * Initialisation checks the templates, scales their values to floats, finds pairs of words that
 * are easily confused and takes the working memory that later matching borrows. Both matchers
 * measure frames through one distance function picked for the processor, whose forms share a fixed
 * order of additions. The pair decision warps openings and whole words through the recogniser's
 * two shared rows, while the connected decoder works in a scratch block given by its caller. A
 * recogniser is constructed first, then initialised, then used for matching.
 */
#include "engine/voice/template_matching.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELIO_MATCH_X86 1
#endif

namespace media::voice {

namespace {

// The fixed order of every form: lane k (0..3) sums (sq[k] + sq[k + 4]) +
// sq[k + 8]; then (lane 0 + lane 2) + (lane 1 + lane 3); then the root.
float frame_distance_plain(const float* a, const float* b) {
  // Float addition rounds, so another grouping could change the last bits and tip a threshold. The
  // vector forms below must keep this grouping.
  float lane[4];
  for (int k = 0; k < 4; ++k) {
    const float d0 = a[k] - b[k];
    const float d1 = a[k + 4] - b[k + 4];
    const float d2 = a[k + 8] - b[k + 8];
    lane[k] = (d0 * d0 + d1 * d1) + d2 * d2;
  }
  return std::sqrt((lane[0] + lane[2]) + (lane[1] + lane[3]));
}

#ifdef VELIO_MATCH_X86
// Gives the square root of the lanes' sum, not the sum itself, adding in the plain form's order.
float horizontal_sum(__m128 lanes) {
  const __m128 high = _mm_movehl_ps(lanes, lanes);           // lanes 2, 3
  const __m128 pairs = _mm_add_ps(lanes, high);              // 0 + 2, 1 + 3
  const __m128 second = _mm_shuffle_ps(pairs, pairs, 0x55);  // 1 + 3
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_add_ss(pairs, second)));
}

float frame_distance_sse2(const float* a, const float* b) {
  const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b));
  const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a + 4), _mm_loadu_ps(b + 4));
  const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(a + 8), _mm_loadu_ps(b + 8));
  const __m128 lanes = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, d0), _mm_mul_ps(d1, d1)), _mm_mul_ps(d2, d2));
  return horizontal_sum(lanes);
}

// The target names avx2 alone: with fma enabled the compiler could fuse a multiply and an add into
// one rounding, and the bits would differ from the other forms.
__attribute__((target("avx2"))) float frame_distance_avx2(const float* a, const float* b) {
  const __m256 d01 = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  const __m256 sq01 = _mm256_mul_ps(d01, d01);
  const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(a + 8), _mm_loadu_ps(b + 8));
  // Folding the upper half onto the lower gives sq[k] + sq[k + 4], the first addition of each
  // lane; values 8 to 11 follow in their own 128-bit register.
  const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(sq01), _mm256_extractf128_ps(sq01, 1));
  const __m128 lanes = _mm_add_ps(pair, _mm_mul_ps(d2, d2));
  const __m128 high = _mm_movehl_ps(lanes, lanes);
  const __m128 pairs = _mm_add_ps(lanes, high);
  const __m128 second = _mm_shuffle_ps(pairs, pairs, 0x55);
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_add_ss(pairs, second)));
}
#endif

FrameDistanceFunction g_distance = nullptr;

FrameDistanceFunction processor_form() {
  // Chosen on first use; every form gives the same bits, so a race between
  // two first callers writes the same value.
  FrameDistanceFunction form = __atomic_load_n(&g_distance, __ATOMIC_ACQUIRE);
  if (form == nullptr) {
    form = frame_distance_form(platform::cpu_simd_level());
    __atomic_store_n(&g_distance, form, __ATOMIC_RELEASE);
  }
  return form;
}

uint32_t text_length(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }

// Rounds up in whole numbers: 10 gives 24 / 5 = 4 and 11 gives 26 / 5 = 5.
uint32_t ceil_two_fifths(uint32_t n) { return (2 * n + 4) / 5; }

// The opening part of a word that confusable_pair_decide compares: two fifths of it, at least 6
// frames, but never more than there are. 20 frames give 8, 10 give 6 and 4 give 4.
uint32_t prefix_frames(uint32_t n) {
  uint32_t p = ceil_two_fifths(n);
  if (p < 6) p = 6;
  return p < n ? p : n;
}

// The scratch of connected decoding, carved from one block.
struct ConnectedScratchLayout {
  int32_t* ranges;  // per template: lo, hi (hi < lo: inactive)
  float* cost;      // per template: two columns of its frame count
  int32_t* start;   // the same
  float* best;      // per frame
  int32_t* word;
  int32_t* word_start;
};

// The pieces and their order are a private layout, but their total must stay within
// connected_scratch_bytes. Every element is 4 bytes wide, so the pieces need no padding between
// them.
ConnectedScratchLayout carve(void* scratch, uint64_t count, uint64_t total_frames) {
  uint8_t* p = static_cast<uint8_t*>(scratch);
  ConnectedScratchLayout s;
  s.ranges = reinterpret_cast<int32_t*>(p);
  p += count * 8;
  s.cost = reinterpret_cast<float*>(p);
  p += total_frames * 2 * 4;
  s.start = reinterpret_cast<int32_t*>(p);
  p += total_frames * 2 * 4;
  s.best = reinterpret_cast<float*>(p);
  p += kFeatureMaxFrames * 4;
  s.word = reinterpret_cast<int32_t*>(p);
  p += kFeatureMaxFrames * 4;
  s.word_start = reinterpret_cast<int32_t*>(p);
  return s;
}

// Keeps the 8 smallest values seen, unordered.
struct SmallestEight {
  float values[8];
  uint32_t count;
  uint32_t largest;  // index of the largest kept value once full
  void add(float v) {
    if (count < 8) {
      values[count++] = v;
      if (count == 8) find_largest();
      return;
    }
    // An equal value changes nothing, so the rescan runs only when the kept set really gets
    // smaller.
    if (v < values[largest]) {
      values[largest] = v;
      find_largest();
    }
  }
  void find_largest() {
    largest = 0;
    for (uint32_t i = 1; i < 8; ++i) {
      if (values[i] > values[largest]) largest = i;
    }
  }
  // The divisor stays 8 whatever was added, so a frame without any reached cell gives 0 instead of
  // dividing by zero.
  float mean() const {
    float sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i) sum += values[i];
    return sum / 8.0f;
  }
};

}  // namespace

const char* recognition_status_name(uint32_t status) {
  static const char* const kNames[] = {"None",      "Accepted", "NoFeatures", "TooLong",
                                       "NoMatch",   "Ambiguous", "Filler",    "NotCommand"};
  return status < 8 ? kNames[status] : "?";
}

RecognitionResult recognition_result_fresh() {
  return RecognitionResult{RecognitionStatus::None, -1, -1, 0.0f, 0.0f, 0, nullptr, 0, 0, 0, 0};
}

// A level above the processor's is lowered to what it has, so a caller may ask for any form
// without getting instructions the machine cannot run. The result is never null.
FrameDistanceFunction frame_distance_form(platform::SimdLevel level) {
#ifdef VELIO_MATCH_X86
  const platform::SimdLevel have = platform::cpu_simd_level();
  if (level > have) level = have;
  if (level >= platform::kSimdAvx2) return &frame_distance_avx2;
  if (level >= platform::kSimdSse2) return &frame_distance_sse2;
#else
  (void)level;
#endif
  return &frame_distance_plain;
}

float frame_distance(const float* a, const float* b) { return processor_form()(a, b); }

// Zeroing leaves `built` at 0, which command_recognizer_init requires.
void command_recognizer_construct(CommandRecognizer* recognizer) { std::memset(recognizer, 0, sizeof(*recognizer)); }

uint64_t connected_scratch_bytes(uint64_t count, uint64_t total_frames) {
  // Per template 8 bytes of range, per template frame 16 bytes (two columns of cost and start),
  // and 7,200 bytes for the three per-frame arrays. At 12 bytes a frame these cover a
  // kFeatureMaxFrames of up to 600; raising it further means raising the 450.
  return (count + 2 * (total_frames + 450)) * 8;
}

// All checks and the pair search come before the first allocation, so refused parameters take
// nothing from the arena. The recogniser's fields are written only after every allocation has
// succeeded, which leaves it unbuilt on failure. The template array and its texts are kept by
// pointer and must outlive the recogniser.
bool command_recognizer_init(CommandRecognizer* r, core::Arena* arena, const DecodeParameters& p) {
  if (r->built || arena == nullptr) return false;
  if (p.templates == nullptr || p.template_count == 0) return false;
  // Written as negated comparisons so that a NaN is refused too.
  if (!(p.feature_scale > 0.0f) || !(p.accept_threshold > 0.0f) || !(p.margin >= 0.0f)) return false;
  if (p.wake_word_id >= 128 || !(p.wake_accept_threshold >= 0.0f) || !(p.beam >= 0.0f)) return false;
  const RecognizerTemplate* t = p.templates;
  const uint64_t count = p.template_count;
  uint64_t total_frames = 0;
  // A negative wake word id means none is needed; otherwise at least one template must carry it.
  bool wake_found = p.wake_word_id < 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (t[i].text == nullptr || t[i].data == nullptr) return false;
    if (t[i].frame_count < kModelMinTemplateFrames || t[i].frame_count > 255) return false;
    // Filler templates may have an empty text and are exempt from the id limit.
    if (t[i].word_id != kFillerWordId && (t[i].text[0] == 0 || t[i].word_id >= 128)) return false;
    if (p.wake_word_id >= 0 && t[i].word_id == static_cast<uint32_t>(p.wake_word_id)) wake_found = true;
    total_frames += t[i].frame_count;
  }
  if (!wake_found) return false;

  // Confusable pairs over the distinct (word, text) rows in first-seen
  // order, which is the template order of A and then of B.
  struct Row {
    uint16_t id;
    const char* text;
    uint32_t length;
  };
  // Words beyond 256 distinct rows are still matched, but form no confusable pairs.
  Row rows[256];
  uint32_t row_count = 0;
  for (uint64_t i = 0; i < count && row_count < 256; ++i) {
    if (t[i].word_id == kFillerWordId) continue;
    bool seen = false;
    for (uint32_t k = 0; k < row_count && !seen; ++k) {
      // The same word with another text gets a row of its own, since each spelling can end
      // differently.
      seen = rows[k].id == t[i].word_id && std::strcmp(rows[k].text, t[i].text) == 0;
    }
    if (!seen) rows[row_count++] = Row{t[i].word_id, t[i].text, text_length(t[i].text)};
  }
  ConfusablePair pairs[kRecognizerMaxPairs];
  uint32_t pair_count = 0;
  for (uint32_t a = 0; a < row_count; ++a) {
    for (uint32_t b = 0; b < row_count && pair_count < kRecognizerMaxPairs; ++b) {
      const Row& A = rows[a];
      const Row& B = rows[b];
      // The ending must be strictly shorter than the whole, and two texts of one word are never
      // confusable.
      if (A.id == B.id || B.length >= A.length) continue;
      const uint32_t head = A.length - B.length;
      if (std::memcmp(A.text + head, B.text, B.length) != 0) continue;
      // The shorter text must be the tail of the longer one's last word. "unmute" and "mute" leave
      // the head "un" and make a pair; "please mute" leaves "please ", whose space rules it out.
      if (std::memchr(A.text, ' ', head) != nullptr) continue;
      bool present = false;
      for (uint32_t k = 0; k < pair_count && !present; ++k) {
        // Several spellings of the same two words can meet here, and the pair is stored once.
        present = pairs[k].short_word == B.id && pairs[k].long_word == A.id;
      }
      if (!present) pairs[pair_count++] = ConfusablePair{B.id, A.id};
    }
  }

  const float** features = core::arena_alloc_array<const float*>(arena, count);
  float* values = core::arena_alloc_array<float>(arena, total_frames * kFeatureValueCount);
  LogMelFrame* log_mel = core::arena_alloc_array<LogMelFrame>(arena, kFeatureMaxFrames);
  FeatureFrame* frames = core::arena_alloc_array<FeatureFrame>(arena, kFeatureMaxFrames);
  // Two rows for warping, each with one column per frame and column 0 for the starting state.
  float* rows_dtw = core::arena_alloc_array<float>(arena, 2 * (kFeatureMaxFrames + 1));
  const uint64_t scratch_size = connected_scratch_bytes(count, total_frames);
  void* scratch = core::arena_alloc(arena, scratch_size, 64);
  if (features == nullptr || values == nullptr || log_mel == nullptr || frames == nullptr || rows_dtw == nullptr ||
      scratch == nullptr) {
    return false;
  }
  float* at = values;
  for (uint64_t i = 0; i < count; ++i) {
    features[i] = at;
    const uint64_t n = uint64_t{t[i].frame_count} * kFeatureValueCount;
    // Scaling once here lets the matchers read plain floats without touching the stored numbers
    // again.
    for (uint64_t k = 0; k < n; ++k) at[k] = static_cast<float>(t[i].data[k]) * p.feature_scale;
    at += n;
  }
  cepstrum_table();
  std::memcpy(r->pairs, pairs, sizeof(pairs));
  r->pair_count = pair_count;
  r->templates = t;
  r->template_count = count;
  r->parameters = p;
  r->features = features;
  r->log_mel = log_mel;
  r->frames = frames;
  r->dtw_rows = rows_dtw;
  r->connected_scratch = scratch;
  r->connected_scratch_size = scratch_size;
  std::memset(r->text, 0, sizeof(r->text));
  mel_front_end_init(&r->front_end);
  r->log_mel_frames = 0;
  r->too_many_frames = 0;
  r->in_window = 0;
  r->window_text_check = 1;
  r->last = recognition_result_fresh();
  r->segment_count = 0;
  std::memset(&r->counters, 0, sizeof(r->counters));
  // Set last; a second initialisation is refused while it stands.
  r->built = 1;
  return true;
}

// Initialisation does not touch these two fields, so this may come before or after it, but not
// before the construct call, which clears them. The gate is kept by pointer.
void command_recognizer_listen(CommandRecognizer* recognizer, WakeGate* gate, uint32_t window_minimum_frames) {
  recognizer->wake_gate = gate;
  recognizer->window_minimum_frames = window_minimum_frames;
}

// Dynamic time warping of `n` frames of speech onto `m` template frames, as the cheapest path's
// cost divided by n + m. Each row buffer needs m + 1 floats. -1 means no path. With a positive
// `bound` the search stops early once it cannot get below it; the value returned then is a lower
// limit at or above the bound, not the true distance.
float template_dtw_distance(const float* u, uint32_t n, const float* t, uint32_t m, float* row_a, float* row_b,
                            float bound) {
  // Neither side may be more than twice as long as the other: 30 frames against 14 are refused,
  // against 15 they are not.
  if (n == 0 || m == 0 || n > 2 * m || m > 2 * n) return -1.0f;
  const FrameDistanceFunction distance = processor_form();
  const uint32_t longer = n > m ? n : m;
  // A fifth of the longer side, at least 8, plus the difference in length. 50 frames against 60
  // give 12 + 10 = 22.
  const uint32_t band = (longer / 5 > 8 ? longer / 5 : 8) + (n > m ? n - m : m - n);
  const float limit = bound > 0.0f ? static_cast<float>(n + m) * bound : kMatchInfinity;
  float* previous = row_a;
  float* current = row_b;
  previous[0] = 0.0f;
  for (uint32_t j = 1; j <= m; ++j) previous[j] = kMatchInfinity;
  for (uint32_t i = 1; i <= n; ++i) {
    // The diagonal, rounded to the nearest column: with n = 50 and m = 60, row 10 is centred on
    // 625 / 50 = 12. The last row is centred on m, so the final cell lies inside the band.
    const uint32_t centre = (m * i + n / 2) / n;
    // Compared before subtracting, as the unsigned difference would wrap below zero.
    const uint32_t lo = centre > band ? centre - band : 1;
    const uint32_t hi = centre + band < m ? centre + band : m;
    if (lo > hi) return -1.0f;
    // The buffer holds values from two rows ago, and the next row reads cells outside this band.
    // Column 0 becomes infinite as well, so each path starts by pairing the two first frames.
    for (uint32_t j = 0; j <= m; ++j) current[j] = kMatchInfinity;
    float row_min = kMatchInfinity;
    const float* frame = u + uint64_t{i - 1} * kFeatureValueCount;
    for (uint32_t j = lo; j <= hi; ++j) {
      float best = previous[j - 1];
      if (previous[j] < best) best = previous[j];
      if (current[j - 1] < best) best = current[j - 1];
      // Cells no path reaches stay infinite and cost no distance calculation.
      if (!(best < kMatchInfinity)) continue;
      const float cell = distance(frame, t + uint64_t{j - 1} * kFeatureValueCount) + best;
      current[j] = cell;
      if (cell < row_min) row_min = cell;
    }
    if (!(row_min < kMatchInfinity)) return -1.0f;
    // Distances are not negative, so every path through this row ends at least this high.
    if (row_min >= limit) return row_min / static_cast<float>(n + m);
    float* swap = previous;
    previous = current;
    current = swap;
  }
  // The swap after the last row left it in `previous`.
  if (!(previous[m] < kMatchInfinity)) return -1.0f;
  return previous[m] / static_cast<float>(n + m);
}

// Lower scores are better and a negative one marks a word without a score. Equal scores go to the
// lower id; an exclusion of -1 excludes nothing. The answer is -1 when no word is left.
int32_t best_word_index(const float* scores, int32_t exclude_a, int32_t exclude_b) {
  int32_t best = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(kRecognizerWordSlots); ++i) {
    if (i == exclude_a || i == exclude_b || !(scores[i] >= 0.0f)) continue;
    if (best < 0 || scores[i] < scores[best]) best = i;
  }
  return best;
}

// Chooses between a short word and a longer one ending in it. Whole-word distances can be close
// because the endings agree, so the openings are compared as well. Answers the chosen word id, or
// -1 when the two comparisons disagree or the needed distances are missing.
int32_t confusable_pair_decide(CommandRecognizer* r, const FeatureFrame* frames, uint32_t n, uint32_t x, uint32_t y,
                               bool include_connected_only) {
  const RecognizerTemplate* t = r->templates;
  int64_t first_x = -1;
  int64_t first_y = -1;
  for (uint64_t i = 0; i < r->template_count && (first_x < 0 || first_y < 0); ++i) {
    if (first_x < 0 && t[i].word_id == x) first_x = static_cast<int64_t>(i);
    if (first_y < 0 && t[i].word_id == y) first_y = static_cast<int64_t>(i);
  }
  const uint32_t length_x = first_x >= 0 ? text_length(t[first_x].text) : 0;
  const uint32_t length_y = first_y >= 0 ? text_length(t[first_y].text) : 0;
  // Judged by the first template text of each word; with equal lengths `x` counts as the long one.
  const uint32_t s = length_x < length_y ? x : y;
  const uint32_t l = s == x ? y : x;
  float ps = -1.0f, pl = -1.0f, fs = -1.0f, fl = -1.0f;
  // The frames are walked as one run of floats, so FeatureFrame must hold its values and nothing
  // else.
  const float* u = frames[0].values;
  const uint32_t un = prefix_frames(n);
  for (uint64_t i = 0; i < r->template_count; ++i) {
    const RecognizerTemplate& tt = t[i];
    if (tt.word_id != s && tt.word_id != l) continue;
    if (tt.connected_only && !include_connected_only) continue;
    const uint32_t m = tt.frame_count;
    // Both warpings use the recogniser's shared rows in turn. A bound of 0 turns early stopping
    // off, because the comparisons below need true distances.
    const float prefix = template_dtw_distance(u, un, r->features[i], prefix_frames(m), r->dtw_rows,
                                               r->dtw_rows + kFeatureMaxFrames + 1, 0.0f);
    const float full = template_dtw_distance(u, n, r->features[i], m, r->dtw_rows,
                                             r->dtw_rows + kFeatureMaxFrames + 1, 0.0f);
    float& p = tt.word_id == s ? ps : pl;
    float& f = tt.word_id == s ? fs : fl;
    // Keeps the best distance over all of the word's templates; negative still means none.
    if (prefix >= 0.0f && (p < 0.0f || prefix < p)) p = prefix;
    if (full >= 0.0f && (f < 0.0f || full < f)) f = full;
  }
  const float margin = r->parameters.margin;
  // The long word's opening must be over 15% closer: against a short opening of 1.0, 0.80 passes
  // and 0.90 does not. Its whole distance must then win by the margin too, or nothing is chosen.
  if (pl >= 0.0f && (ps < 0.0f || 0.85f * ps > pl)) {
    if (fl >= 0.0f && (fs < 0.0f || (1.0f - margin) * fs > fl)) return static_cast<int32_t>(l);
    return -1;
  }
  if (fs < 0.0f) return -1;
  // The opening did not favour the long word, so the short one wins unless the long one's whole
  // distance is smaller. A tie goes to the short word.
  if (fl < 0.0f || fl >= fs) return static_cast<int32_t>(s);
  return -1;
}

// For each frame `t`, best[t] becomes the lowest cost of explaining frames 0 to t as words and
// filler, with the last step's word and start kept for tracing back. `scratch` must hold
// connected_scratch_bytes for these templates. At most `max_segments` words come back in time
// order, the latest ones if there are more. `mean_cost` is left unwritten when the frame count is
// refused.
uint32_t connected_word_decode(const FeatureFrame* frames, uint32_t n, const RecognizerTemplate* templates,
                               uint64_t template_count, const float* const* features, float filler_cost,
                               float entry_penalty, void* scratch, WordSegment* segments, uint32_t max_segments,
                               uint32_t class_mask, float* mean_cost, float beam) {
  if (n == 0 || n > kFeatureMaxFrames || scratch == nullptr) return 0;
  const FrameDistanceFunction distance = processor_form();
  uint64_t total_frames = 0;
  for (uint64_t k = 0; k < template_count; ++k) total_frames += templates[k].frame_count;
  ConnectedScratchLayout s = carve(scratch, template_count, total_frames);
  // The cost columns are not cleared; these ranges alone say which cells may be read, so all begin
  // empty.
  for (uint64_t k = 0; k < template_count; ++k) {
    s.ranges[2 * k] = 0;
    s.ranges[2 * k + 1] = -1;
  }
  const bool keep_smallest = filler_cost >= 0.0f;
  float previous_limit = kMatchInfinity;
  for (uint32_t t = 0; t < n; ++t) {
    const float* frame = frames[t].values;
    const float before = t == 0 ? 0.0f : s.best[t - 1];
    const float entry = before + entry_penalty;
    // A word may begin on any frame, unless the cost so far plus the penalty already lies outside
    // the previous frame's beam.
    const bool entry_allowed = entry <= previous_limit;
    const uint32_t parity = t & 1;
    float best_end = kMatchInfinity;
    int32_t best_end_template = -1;
    int32_t best_end_start = 0;
    float cheapest_cell = kMatchInfinity;
    SmallestEight smallest{{}, 0, 0};
    uint64_t column_base = 0;
    for (uint64_t k = 0; k < template_count; ++k) {
      const RecognizerTemplate& tt = templates[k];
      const int32_t frames_k = tt.frame_count;
      const uint64_t base = column_base;
      column_base += uint64_t{tt.frame_count} * 2;
      if ((tt.language_mask & class_mask) == 0) continue;
      int32_t& lo = s.ranges[2 * k];
      int32_t& hi = s.ranges[2 * k + 1];
      const bool active = hi >= lo;
      if (!active && !entry_allowed) continue;
      // Two columns per template swap roles by the frame's parity, so the previous frame's costs
      // survive while the new ones are written.
      const float* old_cost = s.cost + base + uint64_t{parity ^ 1} * frames_k;
      const int32_t* old_start = s.start + base + uint64_t{parity ^ 1} * frames_k;
      float* new_cost = s.cost + base + uint64_t{parity} * frames_k;
      int32_t* new_start = s.start + base + uint64_t{parity} * frames_k;
      const int32_t from = entry_allowed ? 0 : lo;
      // A path stays, advances one template frame or skips one, so the reach grows by two: cells 3
      // to 5 lead to at most 7.
      int32_t to = active ? hi + 2 : 0;
      if (to > frames_k - 1) to = frames_k - 1;
      int32_t new_lo = 0;
      int32_t new_hi = -1;
      const float* tf = features[k];
      for (int32_t j = from; j <= to; ++j) {
        float pred = kMatchInfinity;
        int32_t pred_start = 0;
        bool found = false;
        for (int32_t back = 0; back <= 2; ++back) {
          const int32_t c = j - back;
          // Cells outside the old range hold leftovers from earlier frames or were never written.
          if (!active || c < lo || c > hi) continue;
          const float v = old_cost[c];
          if (!(v < kMatchInfinity) || v > previous_limit) continue;
          if (!found || v < pred) {
            pred = v;
            pred_start = old_start[c];
            found = true;
          }
        }
        // A new word enters only at the template's first frame, and only when cheaper than staying
        // in one already under way.
        if (j == 0 && entry_allowed && (!found || entry < pred)) {
          pred = entry;
          pred_start = static_cast<int32_t>(t);
          found = true;
        }
        if (!found) {
          // The start is left unset, since it is read only beside a finite cost.
          new_cost[j] = kMatchInfinity;
          continue;
        }
        const float local = distance(frame, tf + uint64_t(j) * kFeatureValueCount);
        if (keep_smallest) smallest.add(local);
        const float cell = pred + local;
        new_cost[j] = cell;
        new_start[j] = pred_start;
        // True only for the first reached cell, because the new range starts empty.
        if (new_hi < new_lo) new_lo = j;
        new_hi = j;
        if (cell < cheapest_cell) cheapest_cell = cell;
      }
      // Cells between the new ends that were not reached stay infinite.
      lo = new_lo;
      hi = new_hi;
      if (hi == frames_k - 1 && new_cost[hi] < kMatchInfinity && new_cost[hi] < best_end) {
        const int32_t length = static_cast<int32_t>(t) - new_start[hi] + 1;
        // Skipping and staying could squeeze or stretch a word without limit; its length must be
        // within a factor of two of the template's. A template of 40 frames accepts 20 to 80.
        if (2 * length >= frames_k && 2 * frames_k >= length) {
          best_end = new_cost[hi];
          best_end_template = static_cast<int32_t>(k);
          best_end_start = new_start[hi];
        }
      }
    }
    // From zero up, the filler cost is added to the mean of the frame's eight smallest distances,
    // so filler grows dearer on frames that resemble no template. A negative one is a fixed price:
    // -3 charges 3 a frame.
    const float per_frame = keep_smallest ? smallest.mean() + filler_cost : -filler_cost;
    const float filler_path = before + per_frame;
    if (best_end_template >= 0 && best_end < filler_path) {
      s.best[t] = best_end;
      s.word[t] = best_end_template;
      s.word_start[t] = best_end_start;
    } else {
      s.best[t] = filler_path;
      s.word[t] = -1;
      s.word_start[t] = static_cast<int32_t>(t);
    }
    // The beam is measured from the cheapest path of either kind, finished or still inside a word.
    const float lowest = s.best[t] < cheapest_cell ? s.best[t] : cheapest_cell;
    previous_limit = beam > 0.0f ? lowest + beam : kMatchInfinity;
  }
  if (mean_cost != nullptr) *mean_cost = s.best[n - 1] / static_cast<float>(n);
  uint32_t emitted = 0;
  // Walks back from the last frame: filler steps one frame, a word jumps to just before its start.
  // Stopping at the maximum therefore drops the earliest words.
  for (int32_t t = static_cast<int32_t>(n) - 1; t >= 0 && emitted < max_segments;) {
    if (s.word[t] < 0) {
      --t;
      continue;
    }
    const int32_t start = s.word_start[t];
    const float before = start == 0 ? 0.0f : s.best[start - 1];
    // The first value is the template's index, not its word id. The cost is the word's own share
    // per frame, with the path before it and the entry penalty taken out.
    segments[emitted++] = WordSegment{static_cast<uint16_t>(s.word[t]), static_cast<uint16_t>(start),
                                      static_cast<uint16_t>(t),
                                      (s.best[t] - before - entry_penalty) / static_cast<float>(t - start + 1)};
    t = start - 1;
  }
  for (uint32_t i = 0; i < emitted / 2; ++i) {
    const WordSegment swap = segments[i];
    segments[i] = segments[emitted - 1 - i];
    segments[emitted - 1 - i] = swap;
  }
  return emitted;
}

// Decodes once per language and keeps the run with the lowest mean cost, so one result never mixes
// words of two languages unless a template belongs to both. The runs share the scratch block, as
// each one resets its ranges.
uint32_t connected_word_decode_by_language(const FeatureFrame* frames, uint32_t n, const RecognizerTemplate* templates,
                                           uint64_t template_count, const float* const* features, float filler_cost,
                                           float entry_penalty, void* scratch, WordSegment* segments,
                                           uint32_t max_segments, uint32_t* class_mask, float beam) {
  uint32_t languages = 0;
  for (uint64_t k = 0; k < template_count; ++k) languages |= templates[k].language_mask & 0xFFu;
  // True for no bit or a single one: 4 & 3 is 0, while 6 & 5 is 4. There is then nothing to
  // compare and one run is enough.
  if ((languages & (languages - 1)) == 0) {
    *class_mask = languages;
    return connected_word_decode(frames, n, templates, template_count, features, filler_cost, entry_penalty, scratch,
                                 segments, max_segments, 255, nullptr, beam);
  }
  WordSegment best[kRecognizerMaxSegments];
  uint32_t best_count = 0;
  float best_mean = 0.0f;
  int32_t best_bit = -1;
  for (uint32_t bit = 0; bit < 8; ++bit) {
    if ((languages & (1u << bit)) == 0) continue;
    WordSegment run[kRecognizerMaxSegments];
    float mean = 0.0f;
    const uint32_t got = connected_word_decode(frames, n, templates, template_count, features, filler_cost,
                                               entry_penalty, scratch, run, kRecognizerMaxSegments, 1u << bit, &mean,
                                               beam);
    // The means cover the same frames and so compare directly; a tie keeps the lower language bit.
    if (best_bit < 0 || mean < best_mean) {
      best_bit = static_cast<int32_t>(bit);
      best_mean = mean;
      best_count = got;
      std::memcpy(best, run, sizeof(WordSegment) * got);
    }
  }
  // The run's segments are the latest 16 in time order; the caller's
  // maximum keeps the latest of them.
  const uint32_t keep = best_count < max_segments ? best_count : max_segments;
  // With 5 segments found and room for 3, those at 2, 3 and 4 are copied.
  std::memcpy(segments, best + (best_count - keep), sizeof(WordSegment) * keep);
  *class_mask = 1u << best_bit;
  return keep;
}

}  // namespace media::voice
