/*
 * Decides whether a wake phrase gets its own templates and builds the command recognizer, with
 * them if possible and through the default build otherwise. The spoken variant first tries to
 * supply a renderer from the installed voices when the caller gave none, then goes through the
 * same build. A failure on the template path alone is not an error: it shows only as null
 * templates and zero counts in the setup.
 */
#include "engine/voice/recognizer_setup.h"

#include <new>

#include "engine/voice/command_model.h"
#include "engine/voice/letters_to_phones.h"
#include "engine/voice/speech_voices.h"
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
      // setup is filled only when both steps succeed, so its template pointer doubles as the
      // success flag for the fallback below.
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

bool recognizer_setup_build_spoken(CommandRecognizer* recognizer, core::Arena* arena, core::TextView phrase,
                                   bool wake_word_required, const SpeechRenderer* renderer, bool installed_voices,
                                   RecognizerSetup* out, uint32_t* renderer_voices) {
  SpeechVoiceList* installed = nullptr;
  // Declared at function scope because renderer may point to it until the build returns.
  SpeechRenderer installed_renderer;
  speech_renderer_construct(&installed_renderer);
  if (renderer == nullptr && installed_voices && recognizer_phrase_wants_templates(phrase, wake_word_required)) {
    installed = static_cast<SpeechVoiceList*>(core::arena_alloc(arena, sizeof(SpeechVoiceList), 64));
    if (installed != nullptr) {
      new (installed) SpeechVoiceList();
      speech_voice_list_construct(installed);
      if (speech_voices_enumerate(installed, nullptr, 0)) {
        installed_renderer = SpeechRenderer{&speech_synthesise, installed, installed->count};
        renderer = &installed_renderer;
      }
    }
  }
  RecognizerSetup setup{nullptr, 0, 0};
  const bool built = recognizer_setup_build(recognizer, arena, phrase, wake_word_required, renderer, &setup);
  // The renderer refers to this list, so the voices can be released only after the build has
  // finished with them. This also runs when enumeration failed.
  if (installed != nullptr) speech_voices_release(installed);
  // Reports 0 when the default build was used, even if voices were found.
  if (renderer_voices != nullptr) {
    *renderer_voices = setup.templates != nullptr && renderer != nullptr ? renderer->voice_count : 0;
  }
  if (out != nullptr) *out = setup;
  return built;
}

}  // namespace media::voice
