// The voice entry points of the C interface: heard text, pushed speech, the
// wake setting, push-to-talk and the check of a wake phrase. Each checks its
// arguments, then the engine's state, then dispatches on the mode.
#include <cstring>

#include "engine/host/engine_handle.h"
#include "engine/host/host_snapshot.h"
#include "engine/host/host_voice.h"
#include "engine/base/utf8_text.h"
#include "engine/player/player_session.h"
#include "engine/player/player_voice.h"
#include "engine/voice/letters_to_phones.h"

namespace media::core {

namespace {

player::PlayerSession* player_of(EngineHandle* engine) {
  return reinterpret_cast<player::PlayerSession*>(engine->player_session_storage);
}

// Bytes of `phrase` up to its terminator, or the limit + 1 when longer.
uint32_t bounded_length(const char* phrase, uint32_t limit) {
  uint32_t n = 0;
  while (n <= limit && phrase[n] != '\0') ++n;
  return n;
}

bool only_blanks(const char* phrase, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (phrase[i] != ' ' && phrase[i] != '\t') return false;
  }
  return true;
}

// A phrase the wake setting takes: 1..31 bytes of well-formed UTF-8, not
// only spaces and tabs.
bool wake_phrase_acceptable(const char* phrase, uint32_t* length) {
  if (phrase == nullptr) return false;
  *length = bounded_length(phrase, kEngineWakePhraseBytes - 1);
  return *length >= 1 && *length <= kEngineWakePhraseBytes - 1 && !only_blanks(phrase, *length) &&
         utf8_text_valid(text_view(phrase, *length));
}

}  // namespace

}  // namespace media::core

using media::core::engine_from_public;
using media::core::kEngineWakePhraseBytes;

MediaResult media_engine_hear(::EngineHandle* handle, const char* text) {
  if (handle == nullptr || text == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  ++engine->commands_seen;
  const media::core::TextView view = media::core::text_view(text, std::strlen(text));
  media::voice::CommandIntent applied = media::voice::command_intent_fresh();
  bool heard = false;
  if (engine->host_mode != 0) {
    heard = media::core::host_hear(&engine->host, view, &applied);
  } else {
    heard = media::player::player_hear(media::core::player_of(engine), view, &applied);
  }
  bool done = heard && applied.result == media::voice::CommandResult::Ok;
  if (done && engine->host_mode != 0 && engine->host.snapshot_requested) {
    engine->host.snapshot_requested = 0;
    done = media::core::host_save_snapshot(engine, nullptr, nullptr) == MEDIA_OK;
  }
  if (!done) {
    ++engine->commands_refused;
    return MEDIA_BUSY;
  }
  return MEDIA_OK;
}

MediaResult media_engine_feed_voice(::EngineHandle* handle, const float* samples, uint32_t count) {
  if (handle == nullptr || samples == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0 || engine->host_mode == 0 || engine->config.voice_input != MEDIA_VOICE_PUSHED) {
    return MEDIA_WRONG_STATE;
  }
  return media::core::host_feed_voice(&engine->host, samples, count) ? MEDIA_OK : MEDIA_WRONG_STATE;
}

void media_engine_set_talk(::EngineHandle* handle, uint32_t on) {
  if (handle == nullptr) return;
  media::core::EngineHandle* engine = engine_from_public(handle);
  const uint8_t talking = on != 0 ? 1 : 0;
  if (engine->host_mode != 0) {
    media::core::host_set_talk(&engine->host, talking);
  } else if (engine->session_built != 0) {
    // The player session exists in the handle once an open built it.
    media::player::player_set_talk(media::core::player_of(engine), talking);
  }
}

MediaResult media_engine_set_wake(::EngineHandle* handle, uint32_t mode, const char* phrase) {
  if (handle == nullptr || mode > MEDIA_WAKE_CUSTOM) return MEDIA_BAD_ARGUMENT;
  uint32_t length = 0;
  if (mode == MEDIA_WAKE_CUSTOM && !media::core::wake_phrase_acceptable(phrase, &length)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!media::core::engine_live(engine)) return MEDIA_WRONG_STATE;
  if (mode == MEDIA_WAKE_CUSTOM) {
    std::memset(engine->wake_phrase, 0, kEngineWakePhraseBytes);
    std::memcpy(engine->wake_phrase, phrase, length);
    std::memset(engine->config.wake_phrase, 0, sizeof engine->config.wake_phrase);
    std::memcpy(engine->config.wake_phrase, phrase, length);
  }
  engine->config.wake_mode = mode;
  if (engine->open == 0) return MEDIA_OK;
  const uint8_t required = mode != MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  const uint8_t push_to_talk = mode == MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  const media::core::TextView word = mode == MEDIA_WAKE_CUSTOM
                                         ? media::core::text_view(engine->wake_phrase, std::strlen(engine->wake_phrase))
                                         : media::core::TextView{nullptr, 0};
  const bool accepted = engine->host_mode != 0
                            ? media::core::host_set_wake(&engine->host, required, push_to_talk, word)
                            : media::player::player_set_wake_phrase(media::core::player_of(engine), required,
                                                                    push_to_talk, word);
  return accepted ? MEDIA_OK : MEDIA_BAD_ARGUMENT;
}

uint32_t media_wake_word_hearable(const char* phrase) {
  uint32_t length = 0;
  if (!media::core::wake_phrase_acceptable(phrase, &length)) return 0;
  // The letter rules decide; no wake lexicon of words beyond them is kept,
  // so a phrase they cannot spell is not hearable.
  return media::voice::wake_word_pronounceable(media::core::text_view(phrase, length)) ? 1 : 0;
}
