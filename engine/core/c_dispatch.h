// What the dispatching exports of the C interface share: the way from the
// handle to the player session, the bounded length of a caller's text and
// the common checks of record sizes. Header only; every export still runs
// its own checks in its own order.
#pragma once
#include <cstdint>

#include "engine/core/engine_handle.h"
#include "engine/player/player_session.h"

namespace media::core {

// The player session lives in the handle's block (player_session_init).
inline player::PlayerSession* engine_player(EngineHandle* engine) {
  return reinterpret_cast<player::PlayerSession*>(engine->player_session_storage);
}

// Bytes of `text` before its terminator, looking at no more than `limit`
// bytes: `limit` means "at least that long" (the caller's text may be longer
// or may not be terminated within the limit).
inline uint32_t engine_text_length(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace media::core
