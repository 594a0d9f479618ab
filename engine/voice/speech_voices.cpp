/*
 * Turns the platform's installed voices into a fixed list and speaks phrases through one entry of
 * it. Enumeration fills the voice table first and makes the sample buffers and resampler last, so
 * speaking relies on a list whose enumeration succeeded. Speaking fetches 16-bit samples into the
 * list's raw buffer, converts them piecewise in the staging buffer and passes them through the
 * resampler to the caller's output. Buffers and resampler are shared by all voices of a list, so
 * one phrase is rendered at a time. A list must be constructed before its first enumeration, which
 * begins with a release.
 */
#include "engine/voice/speech_voices.h"

#include <cstring>

#include "engine/base/utf8_text.h"
#include "engine/platform/speech/speech.h"

namespace media::voice {

namespace {

// Also given to resampler_init in make_buffers, so the staging buffer and the resampler's set-up
// change together.
inline constexpr uint32_t kStagingFrames = 4096;
// The raw samples take 176,400 * 2 = 352,800 bytes and the staging floats 16,384, which leaves
// about 679,000 bytes for the resampler.
inline constexpr int64_t kListArenaBytes = 1 << 20;

bool same_units(const uint16_t* a, const uint16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The short name of a token's name: after the first space up to the next,
// at most 31 units, never ending in half a surrogate pair.
bool short_name_of(const char* name, uint16_t out[kSpeechShortNameCapacity]) {
  uint16_t units[platform::kSpeechNameCapacity];
  out[0] = 0;
  if (!core::utf8_to_utf16(name, units, platform::kSpeechNameCapacity)) return false;
  const uint64_t length = core::utf16_length(units);
  // "One Two Three" gives "Two" and "One" gives "One"; "One " has nothing after its space, so the
  // result is empty and the voice is skipped.
  uint64_t start = 0;
  while (start < length && units[start] != ' ') ++start;
  if (start == length) {
    start = 0;
  } else {
    ++start;
  }
  uint64_t end = start;
  while (end < length && units[end] != ' ') ++end;
  uint64_t kept = end - start;
  if (kept > kSpeechShortNameCapacity - 1) {
    kept = kSpeechShortNameCapacity - 1;
    // Cutting after a leading surrogate would leave half a character, so that unit goes too and 30
    // remain.
    if (units[start + kept - 1] >= 0xD800 && units[start + kept - 1] <= 0xDBFF) --kept;
  }
  std::memcpy(out, units + start, kept * sizeof(uint16_t));
  out[kept] = 0;
  return kept > 0;
}

// A failure part way leaves the arena as it is; the caller's release gives it back.
bool make_buffers(SpeechVoiceList* list) {
  if (!core::arena_init(&list->arena, kListArenaBytes)) return false;
  list->raw = core::arena_alloc_array<int16_t>(&list->arena, kSpeechRawCapacity);
  list->staging = core::arena_alloc_array<float>(&list->arena, kStagingFrames);
  list->resampler = audio::resampler_alloc(&list->arena);
  return list->raw != nullptr && list->staging != nullptr && list->resampler != nullptr &&
         audio::resampler_init(list->resampler, &list->arena, platform::kSpeechRawRate, 1, 16000, 1, kStagingFrames);
}

}  // namespace

void speech_voice_list_construct(SpeechVoiceList* list) {
  for (SpeechVoiceToken& token : list->tokens) token = SpeechVoiceToken{0, 0};
  std::memset(list->short_names, 0, sizeof(list->short_names));
  list->count = 0;
  list->com_initialised = 0;
  core::arena_construct(&list->arena);
  list->resampler = nullptr;
  list->raw = nullptr;
  list->staging = nullptr;
}

// The arena goes first, because the construct call then overwrites its record and the pointers
// into it.
void speech_voices_release(SpeechVoiceList* list) {
  core::arena_release(&list->arena);
  speech_voice_list_construct(list);
}

bool speech_voices_enumerate(SpeechVoiceList* list, const uint16_t* const* excluded, uint32_t excluded_count) {
  speech_voices_release(list);
  // Apartment set-up has nothing to do on this platform and always succeeds.
  list->com_initialised = 1;
  for (uint32_t category = 0; category < platform::kSpeechCategoryCount; ++category) {
    const uint32_t tokens = platform::speech_category_count(category);
    for (uint32_t index = 0; index < tokens && list->count < kSpeechListCapacity; ++index) {
      char name[platform::kSpeechNameCapacity];
      uint16_t short_name[kSpeechShortNameCapacity];
      if (!platform::speech_token_name(category, index, name, sizeof(name)) || !short_name_of(name, short_name)) {
        continue;
      }
      bool listed = false;
      for (uint32_t i = 0; i < list->count && !listed; ++i) listed = same_units(list->short_names[i], short_name);
      for (uint32_t i = 0; i < excluded_count && !listed && excluded != nullptr; ++i) {
        listed = excluded[i] != nullptr && same_units(excluded[i], short_name);
      }
      if (listed) continue;
      // The platform's own position is stored, since skipped tokens make it differ from the
      // position in this list.
      list->tokens[list->count] = SpeechVoiceToken{category, index};
      std::memcpy(list->short_names[list->count], short_name, sizeof(short_name));
      ++list->count;
    }
  }
  // Buffers are made only once a voice is listed; either failure puts the list back to its
  // constructed state.
  if (list->count == 0 || !make_buffers(list)) {
    speech_voices_release(list);
    return false;
  }
  return true;
}

int64_t speech_synthesise(void* context, const char* phrase, uint32_t voice_index, int32_t speed, float* output,
                          uint32_t capacity) {
  SpeechVoiceList* list = static_cast<SpeechVoiceList*>(context);
  if (list == nullptr || phrase == nullptr || output == nullptr || voice_index >= list->count ||
      list->resampler == nullptr) {
    return 0;
  }
  uint16_t units[kSpeechPhraseUnits];
  // The UTF-16 copy serves the checks alone; the platform is handed the UTF-8 phrase itself.
  if (phrase[0] == '\0' || !core::utf8_to_utf16(phrase, units, kSpeechPhraseUnits)) return 0;
  for (const uint16_t* u = units; *u != 0; ++u) {
    if (*u == '"' || *u == '&' || *u == '<' || *u == '>') return 0;
  }
  const uint32_t rate = speed < 0 ? kSpeechRateSlow : (speed > 0 ? kSpeechRateFast : kSpeechRateNormal);
  const SpeechVoiceToken token = list->tokens[voice_index];
  const int64_t raw =
      platform::speech_speak(token.category, token.index, rate, phrase, list->raw, kSpeechRawCapacity, nullptr);
  if (raw <= 0) return 0;

  audio::AudioResampler* resampler = list->resampler;
  // Without the reset, the previous rendering's samples could run into this one.
  audio::resampler_reset(resampler, 0.0);
  uint64_t at = 0;
  uint32_t written = 0;
  const uint64_t count = static_cast<uint64_t>(raw);
  while (at < count && written < capacity) {
    uint64_t take = audio::resampler_input_space(resampler);
    if (take > kStagingFrames) take = kStagingFrames;
    if (take > count - at) take = count - at;
    // Scales -32768 to -1.0 and 32767 to just below 1.0.
    for (uint64_t i = 0; i < take; ++i) list->staging[i] = list->raw[at + i] * (1.0f / 32768.0f);
    const uint32_t pushed = audio::resampler_push(resampler, list->staging, static_cast<uint32_t>(take));
    // Advances by what was accepted, so samples the resampler left are converted again on the next
    // pass.
    at += pushed;
    const uint32_t pulled = audio::resampler_pull(resampler, output + written, capacity - written);
    written += pulled;
    // Neither side moved, so another pass would loop for ever.
    if (pushed == 0 && pulled == 0) break;
  }
  // The resampler still holds the tail of the speech; it is fetched only if the output has room.
  if (written < capacity) {
    audio::resampler_drain(resampler);
    written += audio::resampler_pull(resampler, output + written, capacity - written);
  }
  return written;
}

}  // namespace media::voice
