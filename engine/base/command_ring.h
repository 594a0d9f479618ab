// The producer's half of a command ring (the host's in the handle, the
// player's in its session): one QueuedCommand reserved and filled whole.
// The caller commits it (and wakes its consumer when that one sleeps).
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/base/engine_records.h"
#include "engine/base/spsc_ring.h"

namespace media::core {

// The reserved slot holding the text (`length` bytes, under 232; none for a
// control operation) or operation `op` with `value`, and the token; null,
// with the ring unchanged, when it is full.
inline QueuedCommand* command_ring_fill(SpscRing* ring, const char* text, uint32_t length, uint32_t op, double value,
                                        uint32_t token) {
  auto* slot = static_cast<QueuedCommand*>(spsc_ring_reserve(ring));
  if (slot == nullptr) return nullptr;
  std::memset(slot, 0, sizeof *slot);
  if (length != 0) std::memcpy(slot->text, text, length);
  slot->token = token;
  slot->text_length = length;
  slot->control_op = op;
  slot->control_value = value;
  return slot;
}

}  // namespace media::core
