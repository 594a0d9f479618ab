// Wake-phrase templates: for a custom wake phrase the recogniser needs
// templates of that phrase, and the engine makes them itself. It spells the
// phrase as phones (two English variants, or Hebrew; letters_to_phones.h),
// speaks each spelling with the six synthetic voices at three tempos
// (formant_synth.h) and, when a speech renderer is given, the phrase with up
// to eight installed voices at three speeds. Every rendering becomes one
// template of int8 feature frames, which command_recognizer_build appends to
// the built-in model under the wake word's id.
//
// Threads: runs once during voice set-up on the opening thread. Memory: the
// set and everything its templates point at come from the caller's arena.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/voice/command_model.h"
#include "engine/voice/letters_to_phones.h"
#include "engine/voice/speech_renderer.h"

namespace media::voice {

using core::TextView;

inline constexpr uint32_t kWakeTemplateCapacity = 60;  // 2 x 6 x 3 synthetic + 8 x 3 rendered
inline constexpr uint32_t kWakeRendererVoices = 8;
inline constexpr uint32_t kWakeRenderCapacity = 96000;  // 6 s at 16 kHz, reused for every rendering
inline constexpr uint32_t kWakeTemplateMinFrames = 6;
inline constexpr uint32_t kWakeTemplateMaxFrames = 255;
inline constexpr float kWakeFeatureScale = 0.13112351f;  // the built-in model's
inline constexpr uint32_t kWakeTempoCount = 3;
inline constexpr float kWakeTempos[kWakeTempoCount] = {0.88f, 1.0f, 1.15f};

struct WakeTemplateSet {
  // Laid out as the recogniser reads them; texts point at `word`, data into
  // the arena.
  RecognizerTemplate templates[kWakeTemplateCapacity];
  uint32_t template_count;
  uint32_t rendered_count;               // templates made by the speech renderer
  char word[kWakePhraseMaxBytes + 1];    // trimmed, A-Z lower-cased
  char phrase[kWakePhraseMaxBytes + 1];  // trimmed, as given
  char phones[2][kPhoneStringCapacity];  // variant 1 empty when it fails or equals variant 0
};

// Clears every slot, both counts, the word, the phrase and the spellings.
void wake_template_set_init(WakeTemplateSet* set);

// Makes the templates of `phrase` (see above). `feature_scale` is one step
// of the int8 values (the model's 0.13112351); `renderer` may be null or
// have no function. true when at least one template was made. false when
// the scale is not > 0, the phrase is empty or longer than 31 bytes once
// trimmed, variant 0 cannot be spelled, the arena refuses a work buffer or a
// template's data, or no rendering gave a template. A renderer that answers
// 0, a negative count or more than the 96,000 samples it was given fails
// only that rendering.
bool wake_word_compile(WakeTemplateSet* set, core::Arena* arena, TextView phrase, float feature_scale,
                       const SpeechRenderer* renderer);

// The set's templates as the recogniser build takes them.
inline RecognizerTemplateView wake_template_view(const WakeTemplateSet* set) {
  return RecognizerTemplateView{set->templates, set->template_count};
}

}  // namespace media::voice
