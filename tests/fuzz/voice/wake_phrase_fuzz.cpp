// A custom wake phrase comes from outside (the host's configuration, the
// player's command line): the spelling, the pronounceability check and the
// synthesiser's planner over any bytes, the phrase in an exact-size buffer
// so an over-read trips AddressSanitizer. The first byte chooses the
// variant and how small the output buffer is.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/voice/formant_synth.h"
#include "engine/voice/letters_to_phones.h"

using namespace media::voice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t variant = data[0] & 1;
  const uint32_t capacity = (data[0] & 2) ? kPhoneStringCapacity : 2 + (data[0] >> 2);
  std::vector<uint8_t> phrase(data + 1, data + size);
  const TextView view{phrase.data(), phrase.size()};
  std::vector<char> out(capacity);
  const uint32_t length = letters_to_phones(view, variant, out.data(), capacity);
  if (length != 0 && (length >= capacity || out[length] != '\0' || std::strlen(out.data()) != length)) {
    __builtin_trap();
  }
  const bool pronounceable = wake_word_pronounceable(view);
  if (length != 0) {
    static std::unique_ptr<FormantSynth> synth(new FormantSynth());
    SpeakerVoice voice = speaker_voices[data[0] % kSpeakerVoiceCount];
    const bool planned =
        formant_segments(synth.get(), TextView{reinterpret_cast<const uint8_t*>(out.data()), length}, voice);
    // Every spelling the pronounceability check accepts can be planned.
    if (pronounceable && variant == 0 && capacity == kPhoneStringCapacity && !planned) __builtin_trap();
  }
  return 0;
}
