// The recogniser a session's voice set-up builds: with the templates of a
// custom wake phrase when one is asked for and can be spoken, else from the
// built-in model alone. Host, player and the listening tool make the same
// decision here.
//
// Threads: the opening thread. Memory: everything from the caller's arena;
// a failed attempt at custom templates leaves what it took there.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/voice/speech_renderer.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/wake_templates.h"

namespace media::voice {

struct RecognizerSetup {
  WakeTemplateSet* templates;  // the arena's; null when the built-in model serves alone
  uint32_t template_count;
  uint32_t rendered_count;     // of them made by the renderer
};

// Whether a phrase asks for templates of its own: the wake word is
// required, the phrase is not empty, it is not exactly the built-in word
// (in either spelling, any A-Z case, nothing after it), and it can be
// spelled (wake_word_pronounceable).
bool recognizer_phrase_wants_templates(core::TextView phrase, bool wake_word_required);

// Builds `recognizer` (constructed, not built) in `arena`: custom templates
// first when the phrase wants them (`renderer` may be null), the built-in
// model alone when it does not or any step of that fails. false only when
// the built-in model cannot be built either. `out` may be null.
bool recognizer_setup_build(CommandRecognizer* recognizer, core::Arena* arena, core::TextView phrase,
                            bool wake_word_required, const SpeechRenderer* renderer, RecognizerSetup* out);

// As recognizer_setup_build for a session's open: without a `renderer` and
// with `installed_voices` allowed, the installed speech voices speak the
// phrase (listed, from `arena`, only when templates are to be made, and
// released before returning). `renderer_voices` (may be null) gets the
// voice count of the renderer that spoke the templates, 0 without them.
bool recognizer_setup_build_spoken(CommandRecognizer* recognizer, core::Arena* arena, core::TextView phrase,
                                   bool wake_word_required, const SpeechRenderer* renderer, bool installed_voices,
                                   RecognizerSetup* out, uint32_t* renderer_voices);

}  // namespace media::voice
