// What the dispatching exports of the C interface share beside the handle's
// own accessors (engine_player_session): the bounded length of a caller's
// text. Header only; every export runs its own checks in its own order.
#pragma once
#include <cstdint>

#include "engine/host/engine_handle.h"
#include "engine/player/player_session.h"  // the exports reach into the session

namespace media::core {

// Bytes of `text` before its terminator, looking at no more than `limit`
// bytes: `limit` means "at least that long" (the caller's text may be longer
// or may not be terminated within the limit).
inline uint32_t engine_text_length(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace media::core
