// Template matching: the CommandRecognizer compares one utterance, as
// FeatureFrames, with its RecognizerTemplates in three ways: a banded
// dynamic-time-warping distance against each single template (whole-word
// matching), a frame-synchronous search that explains the utterance as a
// sequence of words and filler (connected-word decoding), and a prefix test
// that settles between two words where one's text ends the other's ("mute"
// and "unmute"). The decisions over these scores live in
// utterance_decoder.h.
//
// The distance between two feature frames is the hot loop; it has a plain,
// an SSE2 and an AVX2 form, chosen once by the CPU level, that add the
// twelve squared differences in one fixed order, so every form gives the
// same bits and a recognition never depends on the machine.
//
// Threads: a recogniser belongs to the thread that feeds its endpointer; the
// last result and the counters may be read elsewhere as report values.
// Memory: everything comes from the arena at init; matching allocates nothing.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/voice/command_model.h"
#include "engine/voice/mel_features.h"

namespace media::voice {

struct WakeGate;

inline constexpr uint32_t kRecognizerMaxPairs = 8;
inline constexpr uint32_t kRecognizerMaxSegments = 16;
inline constexpr uint32_t kRecognizerWordSlots = 129;  // 128 word ids and the filler class
inline constexpr uint32_t kRecognizerFillerSlot = 128;
inline constexpr uint32_t kRecognizerTextCapacity = 512;
inline constexpr float kMatchInfinity = 1e30f;

struct ConfusablePair {
  uint32_t short_word;
  uint32_t long_word;
};

struct WordSegment {
  uint16_t template_index;
  uint16_t first_frame;
  uint16_t last_frame;
  float mean_cost;  // per frame, entry penalty excluded
};

enum class RecognitionStatus : uint8_t {
  None = 0,  // the recogniser is not built
  Accepted = 1,
  NoFeatures = 2,
  TooLong = 3,
  NoMatch = 4,
  Ambiguous = 5,
  Filler = 6,
  NotCommand = 7,
};

// "None", "Accepted", "NoFeatures", "TooLong", "NoMatch", "Ambiguous",
// "Filler", "NotCommand"; "?" otherwise.
const char* recognition_status_name(uint32_t status);

struct RecognitionResult {
  RecognitionStatus status;
  int32_t best_word;    // -1 none, 65535 filler
  int32_t second_word;  // the same coding
  float best_score;
  float second_score;   // -1 none
  uint32_t feature_frames;
  const char* text;     // a template's text or the recogniser's text buffer
  uint8_t connected;
  uint32_t word_count;
  uint8_t wake_word_heard;
  uint8_t decided_by_pair;
};

// Status None, both ids -1, everything else zero.
RecognitionResult recognition_result_fresh();

struct RecognizerCounters {
  uint32_t utterances_decoded;
  uint32_t accepted;
  uint32_t no_features;
  uint32_t too_long;
  uint32_t no_match;
  uint32_t ambiguous;
  uint32_t filler;
  uint32_t not_command;
  uint32_t connected_accepted;
  uint32_t wake_word_heard;
  uint32_t connected_by_window;       // accepted only thanks to the window minimum
  uint32_t connected_window_refused;  // refused by the window's text check
};
static_assert(sizeof(RecognizerCounters) == 48, "twelve counters");

struct CommandRecognizer {
  ConfusablePair pairs[kRecognizerMaxPairs];
  uint32_t pair_count;
  const RecognizerTemplate* templates;
  uint64_t template_count;
  DecodeParameters parameters;
  const float** features;  // per template: frame_count x 12 f32
  LogMelFrame* log_mel;    // kFeatureMaxFrames
  FeatureFrame* frames;    // kFeatureMaxFrames
  float* dtw_rows;         // 2 x (kFeatureMaxFrames + 1)
  void* connected_scratch;
  uint64_t connected_scratch_size;
  uint8_t text[kRecognizerTextCapacity];
  MelFrontEnd front_end;
  uint32_t log_mel_frames;
  uint8_t too_many_frames;
  WakeGate* wake_gate;
  uint32_t window_minimum_frames;
  uint8_t in_window;
  uint8_t window_text_check;
  uint8_t custom_wake_templates;
  RecognitionResult last;
  WordSegment segments[kRecognizerMaxSegments];
  uint32_t segment_count;
  RecognizerCounters counters;
  uint8_t built;
};

// Every field zero: not built.
void command_recognizer_construct(CommandRecognizer* recognizer);

// Checks the parameters and templates, finds the confusable pairs, takes
// every buffer from the arena and converts the templates to f32. false
// (recogniser unusable) on a second init, a bad parameter or template, or a
// failed allocation. `parameters.templates` and `.template_count` name the
// table, which must outlive the recogniser.
bool command_recognizer_init(CommandRecognizer* recognizer, core::Arena* arena, const DecodeParameters& parameters);

// The audio gate that the listening-window test reads (may be null) and the
// fewest feature frames of a connected result inside the window.
void command_recognizer_listen(CommandRecognizer* recognizer, WakeGate* gate, uint32_t window_minimum_frames);

// The Euclidean distance of two 12-value frames, in the form `level` names
// (a level above the processor's is lowered to it). Every form gives the
// same bits.
using FrameDistanceFunction = float (*)(const float* a, const float* b);
FrameDistanceFunction frame_distance_form(platform::SimdLevel level);
float frame_distance(const float* a, const float* b);  // the processor's form

// Normalised banded DTW distance of utterance u (n frames) and template t
// (m frames, 12 f32 each). -1 when no path exists (n or m 0, a 2:1 length
// mismatch, an empty band row); a value at or above `bound` when abandoned
// early (bound <= 0: never). `row_a` and `row_b` hold m + 1 floats.
float template_dtw_distance(const float* u, uint32_t n, const float* t, uint32_t m, float* row_a, float* row_b,
                            float bound);

// The index 0..128 with the smallest score >= 0, skipping the two excluded
// ones (-1: none); ties keep the lower index; -1 when none qualifies.
int32_t best_word_index(const float* scores, int32_t exclude_a, int32_t exclude_b);

// Settles between words x and y: the chosen word id or -1 (undecided).
int32_t confusable_pair_decide(CommandRecognizer* recognizer, const FeatureFrame* frames, uint32_t n, uint32_t x,
                               uint32_t y, bool include_connected_only);

// The bytes connected decoding needs for `count` templates of `total_frames`.
uint64_t connected_scratch_bytes(uint64_t count, uint64_t total_frames);

// Explains n (1..600) frames as words and filler over the templates whose
// language mask shares a bit with `class_mask`; writes at most
// `max_segments` segments in time order (the latest when more exist) and
// returns their count. `mean_cost` (optional) gets the best path's cost per
// frame.
uint32_t connected_word_decode(const FeatureFrame* frames, uint32_t n, const RecognizerTemplate* templates,
                               uint64_t template_count, const float* const* features, float filler_cost,
                               float entry_penalty, void* scratch, WordSegment* segments, uint32_t max_segments,
                               uint32_t class_mask, float* mean_cost, float beam);

// One decode per language present (or one over all when at most one is),
// keeping the run of the lowest mean cost; `class_mask` gets the chosen one.
uint32_t connected_word_decode_by_language(const FeatureFrame* frames, uint32_t n, const RecognizerTemplate* templates,
                                           uint64_t template_count, const float* const* features, float filler_cost,
                                           float entry_penalty, void* scratch, WordSegment* segments,
                                           uint32_t max_segments, uint32_t* class_mask, float beam);

}  // namespace media::voice
