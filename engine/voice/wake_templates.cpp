/*
 * Turns a custom wake phrase into int8 feature templates by speaking it and measuring the result.
 * The phrase is trimmed, spelled as phones in up to two variants, and each spelling is synthesised
 * with every voice and tempo; an optional renderer then speaks the phrase as typed. Each rendering
 * passes through the same work buffers, and only its quantised frames are kept, in the caller's
 * arena. A rendering that fails or has an unsuitable length is skipped, whereas a refused arena
 * allocation ends the whole compile with no templates.
 */
#include "engine/voice/wake_templates.h"

#include <cmath>
#include <cstring>

#include "engine/voice/formant_synth.h"
#include "engine/voice/mel_features.h"

namespace media::voice {

namespace {

TextView view_of_text(const char* text) { return TextView{reinterpret_cast<const uint8_t*>(text), std::strlen(text)}; }

struct CompileWork {
  FormantSynth* synth;
  float* samples;
  LogMelFrame* mel;
  FeatureFrame* features;
};

enum class TemplateOutcome { Made, Skipped, ArenaRefused };

// One rendering to one template in the next slot.
TemplateOutcome make_template(WakeTemplateSet* set, core::Arena* arena, const CompileWork& work, uint32_t samples,
                              float feature_scale) {
  const uint32_t frames = waveform_features(SampleView{work.samples, samples}, work.mel, work.features);
  // Checked before allocating, so a rendering of unsuitable length costs no arena space.
  if (frames < kWakeTemplateMinFrames || frames > kWakeTemplateMaxFrames) return TemplateOutcome::Skipped;
  int8_t* data = static_cast<int8_t*>(core::arena_alloc(arena, uint64_t{frames} * kFeatureValueCount, 1));
  if (data == nullptr) return TemplateOutcome::ArenaRefused;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t v = 0; v < kFeatureValueCount; ++v) {
      // One int8 step equals `feature_scale`: at 0.13112351 a value of 1.0 becomes 7.63 and rounds
      // to 8, while 20.0 becomes 152.5 and is held at 127. The clamps must precede the cast, since
      // converting a float outside the int8 range is undefined.
      float q = work.features[f].values[v] / feature_scale;
      if (!(q >= -127.0f)) q = -127.0f;  // NaN included
      if (q > 127.0f) q = 127.0f;
      data[f * kFeatureValueCount + v] = static_cast<int8_t>(std::round(q));
    }
  }
  // The template keeps pointers to the set's `word` and to the arena data, so the set must stay
  // where it is, and the arena alive, while templates are in use.
  set->templates[set->template_count++] = RecognizerTemplate{set->word, 0, static_cast<uint16_t>(frames), data, 0, 255};
  return TemplateOutcome::Made;
}

// A compile the arena cut short leaves no templates behind.
bool compile_refused(WakeTemplateSet* set) {
  set->template_count = 0;
  set->rendered_count = 0;
  return false;
}

}  // namespace

void wake_template_set_init(WakeTemplateSet* set) {
  for (RecognizerTemplate& slot : set->templates) slot = RecognizerTemplate{nullptr, 0, 0, nullptr, 0, 0};
  set->template_count = 0;
  set->rendered_count = 0;
  std::memset(set->word, 0, sizeof(set->word));
  std::memset(set->phrase, 0, sizeof(set->phrase));
  std::memset(set->phones, 0, sizeof(set->phones));
}

bool wake_word_compile(WakeTemplateSet* set, core::Arena* arena, TextView phrase, float feature_scale,
                       const SpeechRenderer* renderer) {
  // Cleared before the first check, so every early return leaves a set with no templates, even
  // when it held some from an earlier phrase.
  set->template_count = 0;
  set->rendered_count = 0;
  // Written as a negated comparison so that NaN is refused along with zero and negative scales.
  if (!(feature_scale > 0.0f)) return false;
  if (!trim_lower(phrase, set->word, sizeof(set->word))) return false;
  // The phrase as typed, trimmed: trim_lower checked that it fits.
  const TextView typed = trim_blanks(phrase);
  std::memcpy(set->phrase, typed.data, typed.size);
  set->phrase[typed.size] = '\0';

  const TextView word = view_of_text(set->word);
  if (letters_to_phones(word, 0, set->phones[0], kPhoneStringCapacity) == 0) set->phones[0][0] = '\0';
  // A second spelling equal to the first would only produce near-duplicate templates, so it is
  // emptied and the loop below passes over it.
  if (letters_to_phones(word, 1, set->phones[1], kPhoneStringCapacity) == 0 ||
      std::strcmp(set->phones[0], set->phones[1]) == 0) {
    set->phones[1][0] = '\0';
  }
  // The first spelling is required even when a renderer is given, because the renderer only adds
  // to the synthetic templates.
  if (set->phones[0][0] == '\0') return false;

  CompileWork work;
  // The work buffers are taken once, before any template data, and each rendering overwrites the
  // last one's contents.
  work.synth = static_cast<FormantSynth*>(core::arena_alloc(arena, sizeof(FormantSynth), 8));
  work.samples = core::arena_alloc_array<float>(arena, kWakeRenderCapacity);
  work.mel = static_cast<LogMelFrame*>(core::arena_alloc(arena, sizeof(LogMelFrame) * kFeatureMaxFrames, 64));
  work.features = static_cast<FeatureFrame*>(core::arena_alloc(arena, sizeof(FeatureFrame) * kFeatureMaxFrames, 64));
  if (work.synth == nullptr || work.samples == nullptr || work.mel == nullptr || work.features == nullptr) return false;

  for (uint32_t variant = 0; variant < 2; ++variant) {
    if (set->phones[variant][0] == '\0') continue;
    const TextView phones = view_of_text(set->phones[variant]);
    for (uint32_t v = 0; v < kSpeakerVoiceCount; ++v) {
      for (uint32_t t = 0; t < kWakeTempoCount; ++t) {
        SpeakerVoice voice = speaker_voices[v];
        voice.tempo = kWakeTempos[t];
        // Gives each tempo and variant of a voice its own seed: the offsets are 0, 7 and 14 for
        // the first spelling and 131, 138 and 145 for the second.
        voice.seed = speaker_voices[v].seed + 7 * t + 131 * variant;
        const uint32_t samples =
            formant_synthesise(work.synth, voice, phones, work.samples, kWakeRenderCapacity, nullptr, 0, nullptr);
        // A silent rendering or a full set drops only this combination; the capacity test also
        // protects the slot write in make_template.
        if (samples == 0 || set->template_count >= kWakeTemplateCapacity) continue;
        if (make_template(set, arena, work, samples, feature_scale) == TemplateOutcome::ArenaRefused) {
          return compile_refused(set);
        }
      }
    }
  }

  if (renderer != nullptr && renderer->function != nullptr) {
    // The cap keeps a renderer with many voices to its share of the slots: 20 installed voices
    // still give 8 x 3 = 24 renderings.
    const uint32_t voices = renderer->voice_count < kWakeRendererVoices ? renderer->voice_count : kWakeRendererVoices;
    for (uint32_t v = 0; v < voices; ++v) {
      for (int32_t speed = -1; speed <= 1; ++speed) {
        const int64_t samples =
            renderer->function(renderer->context, set->phrase, v, speed, work.samples, kWakeRenderCapacity);
        // A count outside the buffer is a broken renderer, never samples to read.
        if (samples <= 0 || samples > int64_t{kWakeRenderCapacity}) continue;
        if (set->template_count >= kWakeTemplateCapacity) continue;
        const TemplateOutcome outcome = make_template(set, arena, work, static_cast<uint32_t>(samples), feature_scale);
        if (outcome == TemplateOutcome::ArenaRefused) return compile_refused(set);
        // Counts only renderings that became templates, so it can stay below the number of
        // renderer calls.
        if (outcome == TemplateOutcome::Made) ++set->rendered_count;
      }
    }
  }
  return set->template_count > 0;
}

}  // namespace media::voice
