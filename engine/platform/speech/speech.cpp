/*
 * Lists voice tokens and renders text with one of them into the caller's memory. The public calls
 * take the lock on one process-wide state; the first to name a valid category, or to install the
 * test lists, also starts the library and fills the voice list. category_of then picks the
 * library's or the hooked lists. speech_speak selects the token's voice, sets the rate and hands a
 * Capture to the library, whose callback copies the samples as they arrive.
 */
#include "engine/platform/speech/speech.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <mutex>

namespace media::platform {

namespace {

inline constexpr uint32_t kMaxTokens = 16;

struct Token {
  char name[kSpeechNameCapacity];   // the "Name" attribute
  char voice[kSpeechNameCapacity];  // what the library selects; "" for a hooked token
};

struct Category {
  Token tokens[kMaxTokens];
  uint32_t count;
};

// Where the synthesis callback writes; handed to the library as user data.
struct Capture {
  int16_t* out;
  uint64_t capacity;
  // Never passes capacity, while produced goes on counting samples that found no room.
  uint64_t written;
  uint64_t produced;
};

// The one copy of the library's state that this process has; every field is
// guarded by `lock`.
struct SpeechState {
  std::mutex lock;
  bool initialised;
  bool available;
  bool fail_synthesis;
  Category library[kSpeechCategoryCount];
  Category hooked[kSpeechCategoryCount];
  bool use_hooked;
};

SpeechState& state() {
  // Static storage zeroes the fields, so the lists start empty and the flags false; construction
  // on first use is thread-safe.
  static SpeechState speech{};
  return speech;
}

// Copies at most `capacity` - 1 bytes and terminates.
void copy_name(char* to, const char* from, size_t capacity = kSpeechNameCapacity) {
  size_t length = std::strlen(from);
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// The voice a token named "<maker> <voice> ..." selects: its second word.
void voice_of_name(char* to, const char* name) {
  // "Maker en-gb extra" gives "en-gb"; a name without a space is taken whole.
  const char* space = std::strchr(name, ' ');
  const char* start = space != nullptr ? space + 1 : name;
  const char* end = std::strchr(start, ' ');
  const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  const size_t kept = length < kSpeechNameCapacity - 1 ? length : kSpeechNameCapacity - 1;
  std::memcpy(to, start, kept);
  to[kept] = '\0';
}

bool wanted_language(const char* language) {
  return std::strcmp(language, "he") == 0 || std::strcmp(language, "en") == 0 || std::strncmp(language, "en-", 3) == 0;
}

// Returning 0 tells the library to carry on, so a full buffer does not stop the rendering and the
// whole length is still counted. With capacity 1000, two chunks of 600 leave written at 1000 and
// produced at 1200. A call with null samples, which marks the end of synthesis, is passed over.
int on_samples(short* samples, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr || samples == nullptr || count <= 0) return 0;
  Capture* capture = static_cast<Capture*>(events->user_data);
  const uint64_t n = static_cast<uint64_t>(count);
  capture->produced += n;
  if (capture->written < capture->capacity) {
    const uint64_t room = capture->capacity - capture->written;
    const uint64_t take = n < room ? n : room;
    std::memcpy(capture->out + capture->written, samples, take * sizeof(int16_t));
    capture->written += take;
  }
  return 0;
}

// Called under the lock. The mbrola voices need a separate synthesiser the
// machine does not have, so only espeak-ng's own voices are listed.
void initialise(SpeechState* s) {
  if (s->initialised) return;
  // Set before the outcome is known, so a failed start is not tried again; the library's lists
  // then stay empty and available stays false.
  s->initialised = true;
  for (Category& c : s->library) c.count = 0;
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
  // espeak_Initialize returns the sample rate, or -1 on failure; any other rate would not match
  // what callers are promised.
  if (rate != static_cast<int>(kSpeechRawRate)) return;
  espeak_SetSynthCallback(&on_samples);
  s->available = true;
  // The common voices first, so that the eight a voice list keeps include
  // Hebrew; then the other English ones in the library's order.
  static const char* const kFirst[] = {"en-us", "en-gb", "he"};
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  Category* first = &s->library[0];
  // Passes 0 to 2 each take one language of kFirst, and pass 3 takes the wanted ones not in it.
  // This keeps the common voices in front whatever order the library lists them in.
  for (uint32_t pass = 0; pass < 4; ++pass) {
    for (uint32_t i = 0; voices != nullptr && voices[i] != nullptr && first->count < kMaxTokens; ++i) {
      const espeak_VOICE* voice = voices[i];
      if (voice->languages == nullptr || voice->identifier == nullptr) continue;
      const char* language = voice->languages + 1;  // after the priority byte
      if (!wanted_language(language) || std::strncmp(voice->identifier, "mb/", 3) == 0) continue;
      // 8 is the 7 bytes of "eSpeak " plus the terminator, so a 56-byte language just fits in 64.
      // Longer ones are skipped, as a cut identifier would no longer name the voice.
      if (std::strlen(language) + 8 > kSpeechNameCapacity || std::strlen(voice->identifier) + 1 > kSpeechNameCapacity) {
        continue;
      }
      bool common = false;
      for (const char* name : kFirst) common = common || std::strcmp(language, name) == 0;
      if (pass < 3 ? std::strcmp(language, kFirst[pass]) != 0 : common) continue;
      bool listed = false;
      for (uint32_t t = 0; t < first->count && !listed; ++t) {
        // The offset 7 skips "eSpeak ". The first voice of a language wins; later ones are
        // dropped.
        listed = std::strcmp(first->tokens[t].name + 7, language) == 0;
      }
      if (listed) continue;
      Token* token = &first->tokens[first->count++];
      // The identifier selects exactly this voice; a language name may not.
      copy_name(token->voice, voice->identifier);
      std::memcpy(token->name, "eSpeak ", 7);
      copy_name(token->name + 7, language, kSpeechNameCapacity - 7);
    }
  }
}

const Category* category_of(SpeechState* s, uint32_t category) {
  if (category >= kSpeechCategoryCount) return nullptr;
  initialise(s);
  return s->use_hooked ? &s->hooked[category] : &s->library[category];
}

}  // namespace

uint32_t speech_category_count(uint32_t category) {
  SpeechState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  const Category* c = category_of(&s, category);
  return c != nullptr ? c->count : 0;
}

bool speech_token_name(uint32_t category, uint32_t index, char* out, uint32_t capacity) {
  SpeechState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  const Category* c = category_of(&s, category);
  if (c == nullptr || index >= c->count || out == nullptr) return false;
  const size_t length = std::strlen(c->tokens[index].name);
  if (length + 1 > capacity) return false;
  std::memcpy(out, c->tokens[index].name, length + 1);
  return true;
}

int64_t speech_speak(uint32_t category, uint32_t index, uint32_t rate, const char* text, int16_t* out,
                     uint64_t capacity, uint64_t* produced) {
  if (produced != nullptr) *produced = 0;
  SpeechState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  const Category* c = category_of(&s, category);
  if (c == nullptr || index >= c->count || text == nullptr || (out == nullptr && capacity > 0)) return -1;
  const Token& token = c->tokens[index];
  // An empty voice comes from a hooked name that is empty or has nothing after its first space.
  if (!s.available || s.fail_synthesis || token.voice[0] == '\0') return -1;
  if (espeak_SetVoiceByName(token.voice) != EE_OK) return -1;
  const uint32_t clamped = rate < kSpeechMinRate ? kSpeechMinRate : (rate > kSpeechMaxRate ? kSpeechMaxRate : rate);
  if (espeak_SetParameter(espeakRATE, static_cast<int>(clamped), 0) != EE_OK) return -1;
  // Lives on this stack frame, so it must outlast the callbacks; espeak_Synchronize below returns
  // once synthesis has finished.
  Capture capture{out, capacity, 0, 0};
  const size_t size = std::strlen(text) + 1;
  if (espeak_Synth(text, size, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &capture) != EE_OK) {
    return -1;
  }
  if (espeak_Synchronize() != EE_OK) return -1;
  if (produced != nullptr) *produced = capture.produced;
  // Less than *produced when the buffer was too small, so a caller can measure first with a null
  // buffer and capacity 0.
  return static_cast<int64_t>(capture.written);
}

void speech_test_replace(const char* const* first, uint32_t first_count, const char* const* second,
                         uint32_t second_count, bool fail_synthesis) {
  SpeechState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  initialise(&s);
  const char* const* names[kSpeechCategoryCount] = {first, second};
  const uint32_t counts[kSpeechCategoryCount] = {first_count, second_count};
  for (uint32_t k = 0; k < kSpeechCategoryCount; ++k) {
    Category* c = &s.hooked[k];
    c->count = 0;
    // A null array leaves its category empty whatever its count; a null entry becomes an empty
    // name that can be listed but not spoken.
    for (uint32_t i = 0; i < counts[k] && i < kMaxTokens && names[k] != nullptr; ++i) {
      Token* token = &c->tokens[c->count++];
      copy_name(token->name, names[k][i] != nullptr ? names[k][i] : "");
      voice_of_name(token->voice, token->name);
    }
  }
  s.use_hooked = true;
  s.fail_synthesis = fail_synthesis;
}

void speech_test_restore() {
  SpeechState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.use_hooked = false;
  s.fail_synthesis = false;
}

}  // namespace media::platform
