#include "engine/voice/recognizer_setup.h"

#include "engine/voice/command_model.h"
#include "engine/voice/letters_to_phones.h"
#include "engine/voice/wake_gate.h"

namespace media::voice {

bool recognizer_phrase_wants_templates(core::TextView phrase, bool wake_word_required) {
  if (!wake_word_required || phrase.data == nullptr || phrase.size == 0) return false;
  core::TextView rest{nullptr, 0};
  if (wake_word_is_default(phrase, &rest) && rest.size == 0) return false;
  return wake_word_pronounceable(phrase);
}

bool recognizer_setup_build(CommandRecognizer* recognizer, core::Arena* arena, core::TextView phrase,
                            bool wake_word_required, const SpeechRenderer* renderer, RecognizerSetup* out) {
  RecognizerSetup setup{nullptr, 0, 0};
  if (recognizer_phrase_wants_templates(phrase, wake_word_required)) {
    auto* set = static_cast<WakeTemplateSet*>(core::arena_alloc(arena, sizeof(WakeTemplateSet), 8));
    if (set != nullptr) {
      wake_template_set_init(set);
      if (wake_word_compile(set, arena, phrase, kWakeFeatureScale, renderer) &&
          command_recognizer_build(recognizer, arena, &command_model, wake_template_view(set))) {
        setup = RecognizerSetup{set, set->template_count, set->rendered_count};
      }
    }
  }
  const bool built =
      setup.templates != nullptr || command_recognizer_build_default(recognizer, arena, &command_model);
  if (out != nullptr) *out = setup;
  return built;
}

}  // namespace media::voice
