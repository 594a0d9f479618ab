// The command model: the vocabulary, the stored templates (vector-quantised
// cepstra of selected frames) and the decision parameters of the recogniser,
// and the unpacking of a model into run-time RecognizerTemplates.
//
// `command_model` is the built-in model, a read-only record compiled into the
// engine library; its arrays come from engine/voice/command_model.bin, which
// tools/voice_model makes from synthesised speech through mel_features. All
// model records are immutable and may be read from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"

namespace media::voice {

// Languages a template belongs to; the low byte is used.
inline constexpr uint16_t kLanguageEnglish = 1;
inline constexpr uint16_t kLanguageHebrew = 2;
inline constexpr uint16_t kLanguageBoth = 3;   // the built-in wake word
inline constexpr uint16_t kLanguageEvery = 255;  // custom wake templates only
inline constexpr uint16_t kFillerWordId = 65535;
inline constexpr uint32_t kModelMinTemplateFrames = 6;
inline constexpr uint32_t kModelCepstra = 6;  // codes per kept frame

struct ModelVocabularyEntry {
  const char* text;  // UTF-8, NUL-terminated; "" for filler rows
  uint16_t word_id;  // row for word rows, kFillerWordId for filler rows
  uint16_t language_mask;
};
static_assert(sizeof(ModelVocabularyEntry) == 16);
static_assert(offsetof(ModelVocabularyEntry, word_id) == 8);
static_assert(offsetof(ModelVocabularyEntry, language_mask) == 10);

// One stored template, 4 bytes as in command_model.bin.
struct ModelTemplateEntry {
  uint16_t vocabulary_row;
  uint8_t frame_count;     // at least 6
  uint8_t connected_only;  // 1: connected-word decoding only
};
static_assert(sizeof(ModelTemplateEntry) == 4);
static_assert(offsetof(ModelTemplateEntry, frame_count) == 2);
static_assert(offsetof(ModelTemplateEntry, connected_only) == 3);

// A template as the recogniser uses it: 12 int8 values per frame, value x
// feature scale = the FeatureFrame value.
struct RecognizerTemplate {
  const char* text;  // UTF-8, NUL-terminated; "" for filler
  uint16_t word_id;  // kFillerWordId = filler
  uint16_t frame_count;
  const int8_t* data;  // frame_count x 12 values
  uint8_t connected_only;
  uint8_t language_mask;
};
static_assert(sizeof(RecognizerTemplate) == 32);
static_assert(offsetof(RecognizerTemplate, data) == 16);
static_assert(offsetof(RecognizerTemplate, connected_only) == 24);

struct RecognizerTemplateView {
  const RecognizerTemplate* templates;  // borrowed; must outlive the recogniser
  uint64_t count;
};

// Every decision threshold of the recogniser; the first two fields are set by
// the build.
struct DecodeParameters {
  const RecognizerTemplate* templates;
  uint64_t template_count;  // model + custom
  float feature_scale;      // one step of the int8 template values; > 0
  float accept_threshold;   // largest accepted normalised whole-word distance
  float margin;             // relative margin between rivals
  // Negative: a fixed cost -filler_cost per frame outside words; >= 0: added
  // to the mean of the frame's 8 best local distances; 0: no connected decoding.
  float filler_cost;
  float word_entry_penalty;
  float default_language_factor;  // used when a language's factor is negative
  uint32_t default_minimum_frames;  // used when a language's minimum is negative
  const float* word_thresholds;     // per word id; see command_model_word_threshold
  uint64_t word_threshold_count;
  int32_t wake_word_id;  // -1 none; < 128
  float wake_accept_threshold;  // <= 0: accept_threshold
  float beam;                   // <= 0: no pruning
  float english_factor;         // <= 0: no segment threshold
  float hebrew_factor;
  int32_t english_minimum_frames;
  int32_t hebrew_minimum_frames;
};
static_assert(sizeof(DecodeParameters) == 96);
static_assert(offsetof(DecodeParameters, word_thresholds) == 48);
static_assert(offsetof(DecodeParameters, hebrew_minimum_frames) == 88);

struct CommandModel {
  const ModelVocabularyEntry* vocabulary;
  uint64_t vocabulary_count;
  const ModelTemplateEntry* templates;
  uint64_t template_count;
  const uint8_t* keep_mask;  // one bit per template frame, least significant first
  uint64_t keep_mask_size;   // bytes
  const uint8_t* codes;      // little-endian bit stream, 6 codes per kept frame
  uint64_t codes_size;       // bytes
  const float* dequantisation;  // 6 rows of 2^bits values
  uint64_t dequantisation_count;
  uint64_t bits_per_code;  // 1..8
  DecodeParameters parameters;
};

// The built-in model: 124 vocabulary rows (52 words, 72 filler rows), 2,964
// templates, 8-bit codes. Immutable, valid for the process.
extern const CommandModel command_model;

// The stored vocabulary and parameters of the built-in model, for the model
// builder (which makes the arrays) and for tests.
inline constexpr uint32_t kCommandModelVocabularyCount = 124;
inline constexpr uint32_t kCommandModelWordCount = 52;
// The 124 rows in order, valid for the process.
const ModelVocabularyEntry* command_model_vocabulary();
// The built-in DecodeParameters with no templates and no thresholds.
DecodeParameters command_model_default_parameters();

// A word's connected-segment threshold: the stored value, or 1.0 for an id at
// or beyond the count or a stored value <= 0.
float command_model_word_threshold(const DecodeParameters* parameters, uint32_t word_id);

// Checks a model's layout (header fields, every template's row, length and
// first and last kept frames, the mask and code sizes) and, when `custom`
// holds templates, the custom templates. Counts the model's frames and kept
// frames when the outputs are given. False on the first failure.
bool command_model_validate(const CommandModel* model, RecognizerTemplateView custom, uint64_t* frames,
                            uint64_t* kept_frames);

// Unpacks a validated model: the run-time table (model templates, then the
// custom ones) and the model templates' int8 data, both from the arena.
// Kept frames are dequantised, the frames between two kept ones linearly
// interpolated, deltas computed as feature_deltas does, and every value
// stored as round(clamp(v / feature scale, -127, 127)). With custom templates
// the built-in wake word's templates become filler (empty text, id 65535,
// mask 255) and the custom ones take the wake word id and mask 255. False when
// the model is invalid or an allocation fails; the arena may then hold a
// partial table.
bool command_model_unpack(const CommandModel* model, core::Arena* arena, RecognizerTemplateView custom,
                          RecognizerTemplateView* out);

// The recogniser these tables feed (template_matching.h).
struct CommandRecognizer;

// Unpacks the model followed by the custom templates into the arena and
// initialises the recogniser over them (command_recognizer_init), recording
// whether custom templates were given. False on any validation or allocation
// failure; the caller then builds without custom templates or gives up voice.
bool command_recognizer_build(CommandRecognizer* recognizer, core::Arena* arena, const CommandModel* model,
                              RecognizerTemplateView custom);
// The same without custom templates.
bool command_recognizer_build_default(CommandRecognizer* recognizer, core::Arena* arena, const CommandModel* model);

}  // namespace media::voice
