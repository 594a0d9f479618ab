#include "engine/voice/command_model.h"

#include <cmath>

#include "engine/voice/mel_features.h"
#include "engine/voice/template_matching.h"

namespace media::voice {
namespace {

constexpr uint16_t E = kLanguageEnglish;
constexpr uint16_t H = kLanguageHebrew;
constexpr uint16_t B = kLanguageBoth;
constexpr uint32_t kFirstEnglishFillerRow = 52;
constexpr uint32_t kFirstBothFillerRow = 98;
constexpr uint32_t kFirstHebrewFillerRow = 108;
constexpr float kInt8Limit = 127.0f;

constexpr ModelVocabularyEntry word(const char* text, uint16_t id, uint16_t mask) { return {text, id, mask}; }

struct Vocabulary {
  ModelVocabularyEntry rows[kCommandModelVocabularyCount];
};

constexpr Vocabulary make_vocabulary() {
  Vocabulary v{};
  const char* const texts[kCommandModelWordCount] = {
      "play", "pause", "rewind", "mute", "נגן", "עצור", "stop", "resume", "back", "forward", "skip", "unmute",
      "louder", "quieter", "turn", "up", "down", "volume", "go", "one", "five", "ten", "twenty", "thirty",
      "minute", "minutes", "seconds", "next", "previous", "chapter", "scene", "velio", "תשתיק", "בטל", "השתקה",
      "תגביר", "תמשיך", "שתמשיך", "שתעצור", "אני", "רוצה", "אשמח", "עשר", "שניות", "קדימה", "אחורה", "פרק",
      "סצנה", "הבא", "הבאה", "קודם", "קודמת"};
  for (uint32_t id = 0; id < kCommandModelWordCount; ++id) {
    const uint16_t mask = id == 31 ? B : (id == 4 || id == 5 || id >= 32) ? H : E;
    v.rows[id] = word(texts[id], static_cast<uint16_t>(id), mask);
  }
  for (uint32_t row = kFirstEnglishFillerRow; row < kCommandModelVocabularyCount; ++row) {
    const uint16_t mask = row < kFirstBothFillerRow ? E : row < kFirstHebrewFillerRow ? B : H;
    v.rows[row] = word("", kFillerWordId, mask);
  }
  return v;
}

constexpr Vocabulary kVocabulary = make_vocabulary();

constexpr DecodeParameters kBuiltInParameters = {
    nullptr, 0, 0.13112351f, 5.9033637f, 0.1f, -12.9874f, 15.0f, 1.1f, 70, nullptr, 0, 31, 3.9782693f, 50.0f,
    1.1f, 0.0f, 70, 100};

#include "engine/voice/command_model_data.inc"

constexpr DecodeParameters built_in_parameters() {
  DecodeParameters p = kBuiltInParameters;
  p.word_thresholds = kModelThresholds;
  p.word_threshold_count = sizeof kModelThresholds / sizeof kModelThresholds[0];
  return p;
}

bool mask_bit(const uint8_t* mask, uint64_t bit) { return ((mask[bit / 8] >> (bit % 8)) & 1u) != 0; }

// Reads `bits` bits (1..8) of a little-endian bit stream, least significant first.
uint32_t read_code(const uint8_t* stream, uint64_t position, uint64_t bits) {
  uint32_t value = 0;
  for (uint64_t i = 0; i < bits; ++i) {
    const uint64_t bit = position + i;
    value |= static_cast<uint32_t>((stream[bit / 8] >> (bit % 8)) & 1u) << i;
  }
  return value;
}

int8_t quantise(float value, float scale) {
  float steps = value / scale;
  if (!(steps > -kInt8Limit)) steps = -kInt8Limit;  // NaN lands here too
  if (steps > kInt8Limit) steps = kInt8Limit;
  return static_cast<int8_t>(std::round(steps));  // half away from zero
}

}  // namespace

const ModelVocabularyEntry* command_model_vocabulary() { return kVocabulary.rows; }

const CommandModel command_model = {
    kVocabulary.rows,
    kCommandModelVocabularyCount,
    kModelTemplates,
    sizeof kModelTemplates / sizeof kModelTemplates[0],
    kModelKeepMask,
    sizeof kModelKeepMask,
    kModelCodes,
    sizeof kModelCodes,
    kModelDequantisation,
    sizeof kModelDequantisation / sizeof kModelDequantisation[0],
    kModelBitsPerCode,
    built_in_parameters()};

DecodeParameters command_model_default_parameters() { return kBuiltInParameters; }

float command_model_word_threshold(const DecodeParameters* parameters, uint32_t word_id) {
  if (parameters->word_thresholds == nullptr || word_id >= parameters->word_threshold_count) return 1.0f;
  const float value = parameters->word_thresholds[word_id];
  return value > 0.0f ? value : 1.0f;
}

bool command_model_validate(const CommandModel* model, RecognizerTemplateView custom, uint64_t* frames,
                            uint64_t* kept_frames) {
  if (model == nullptr || model->template_count == 0 || model->vocabulary_count == 0) return false;
  if (model->templates == nullptr || model->vocabulary == nullptr) return false;
  if (model->bits_per_code < 1 || model->bits_per_code > 8) return false;
  if (!(model->parameters.feature_scale > 0.0f)) return false;
  if (model->dequantisation == nullptr || model->dequantisation_count != kModelCepstra << model->bits_per_code) {
    return false;
  }
  if (model->keep_mask == nullptr && model->keep_mask_size > 0) return false;
  uint64_t position = 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < model->template_count; ++i) {
    const ModelTemplateEntry& entry = model->templates[i];
    const uint64_t f = entry.frame_count;
    if (entry.vocabulary_row >= model->vocabulary_count || f < kModelMinTemplateFrames) return false;
    if (model->keep_mask_size < (position + f + 7) / 8) return false;
    if (!mask_bit(model->keep_mask, position) || !mask_bit(model->keep_mask, position + f - 1)) return false;
    for (uint64_t j = 0; j < f; ++j) kept += mask_bit(model->keep_mask, position + j) ? 1 : 0;
    position += f;
  }
  if (model->codes == nullptr || model->codes_size < (model->bits_per_code * kModelCepstra * kept + 7) / 8) {
    return false;
  }
  if (custom.count > 0) {
    if (model->parameters.wake_word_id < 0 || custom.templates == nullptr) return false;
    for (uint64_t i = 0; i < custom.count; ++i) {
      const RecognizerTemplate& t = custom.templates[i];
      if (t.text == nullptr || t.text[0] == '\0' || t.data == nullptr || t.connected_only != 0) return false;
    }
  }
  if (frames != nullptr) *frames = position;
  if (kept_frames != nullptr) *kept_frames = kept;
  return true;
}

bool command_model_unpack(const CommandModel* model, core::Arena* arena, RecognizerTemplateView custom,
                          RecognizerTemplateView* out) {
  uint64_t total_frames = 0;
  if (!command_model_validate(model, custom, &total_frames, nullptr)) return false;
  const uint64_t count = model->template_count + custom.count;
  RecognizerTemplate* table = core::arena_alloc_array<RecognizerTemplate>(arena, count);
  int8_t* data = core::arena_alloc_array<int8_t>(arena, total_frames * kFeatureValueCount);
  if (table == nullptr || data == nullptr) return false;

  const float scale = model->parameters.feature_scale;
  const uint64_t columns = uint64_t{1} << model->bits_per_code;
  const bool has_custom = custom.count > 0;
  uint64_t frame_position = 0;
  uint64_t code_position = 0;
  FeatureFrame frames[255];
  for (uint64_t i = 0; i < model->template_count; ++i) {
    const ModelTemplateEntry& entry = model->templates[i];
    const uint32_t f = entry.frame_count;
    uint32_t previous_kept = 0;
    for (uint32_t j = 0; j < f; ++j) {
      if (!mask_bit(model->keep_mask, frame_position + j)) continue;
      for (uint32_t k = 0; k < kModelCepstra; ++k) {
        const uint32_t code = read_code(model->codes, code_position, model->bits_per_code);
        code_position += model->bits_per_code;
        frames[j].values[k] = model->dequantisation[k * columns + code];
      }
      if (j > previous_kept + 1) {
        for (uint32_t m = previous_kept + 1; m < j; ++m) {
          const float a = static_cast<float>(m - previous_kept) / static_cast<float>(j - previous_kept);
          for (uint32_t k = 0; k < kModelCepstra; ++k) {
            frames[m].values[k] = (1.0f - a) * frames[previous_kept].values[k] + a * frames[j].values[k];
          }
        }
      }
      previous_kept = j;
    }
    feature_deltas(frames, f);
    int8_t* values = data + frame_position * kFeatureValueCount;
    for (uint32_t j = 0; j < f; ++j) {
      for (uint32_t k = 0; k < kFeatureValueCount; ++k) values[j * kFeatureValueCount + k] = quantise(frames[j].values[k], scale);
    }
    const ModelVocabularyEntry& row = model->vocabulary[entry.vocabulary_row];
    RecognizerTemplate& t = table[i];
    const bool wake_as_filler = has_custom && row.word_id != kFillerWordId &&
                                static_cast<int32_t>(row.word_id) == model->parameters.wake_word_id;
    t.text = wake_as_filler ? "" : row.text;
    t.word_id = wake_as_filler ? kFillerWordId : row.word_id;
    t.frame_count = static_cast<uint16_t>(f);
    t.data = values;
    t.connected_only = entry.connected_only;
    t.language_mask = static_cast<uint8_t>(wake_as_filler ? kLanguageEvery : row.language_mask & 0xFF);
    frame_position += f;
  }
  for (uint64_t i = 0; i < custom.count; ++i) {
    RecognizerTemplate& t = table[model->template_count + i];
    t = custom.templates[i];
    t.word_id = static_cast<uint16_t>(model->parameters.wake_word_id);
    t.language_mask = static_cast<uint8_t>(kLanguageEvery);
  }
  out->templates = table;
  out->count = count;
  return true;
}

bool command_recognizer_build(CommandRecognizer* recognizer, core::Arena* arena, const CommandModel* model,
                              RecognizerTemplateView custom) {
  if (recognizer == nullptr || recognizer->built || arena == nullptr) return false;
  RecognizerTemplateView table{};
  if (!command_model_unpack(model, arena, custom, &table)) return false;
  DecodeParameters parameters = model->parameters;
  parameters.templates = table.templates;
  parameters.template_count = table.count;
  if (!command_recognizer_init(recognizer, arena, parameters)) return false;
  recognizer->custom_wake_templates = custom.count > 0 ? 1 : 0;
  return true;
}

bool command_recognizer_build_default(CommandRecognizer* recognizer, core::Arena* arena, const CommandModel* model) {
  return command_recognizer_build(recognizer, arena, model, {nullptr, 0});
}

}  // namespace media::voice
