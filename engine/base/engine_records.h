// The records the engine handle shares with the player session: the slots of
// the command and event rings that both keep (the host's in the handle, the
// player's in its session, of the same shape), and the size of the block the
// handle keeps for the player session. They sit here, under both, so that the
// player reads them without the handle that holds it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::core {

inline constexpr uint64_t kPlayerSessionStorageBytes = 524288;  // the player session's block

// One slot of a command ring: a text command, or a control operation with an
// empty text. Producer: the queueing exports; consumer: the host step (or the
// player's presentation thread for the player's ring of the same shape).
inline constexpr uint32_t kCommandTextBytes = 232;  // texts are under 232 bytes
struct QueuedCommand {
  char text[kCommandTextBytes];  // zero-terminated UTF-8
  uint32_t token;
  uint32_t text_length;
  uint32_t control_op;           // 0 for a text command
  double control_value;
};
static_assert(sizeof(QueuedCommand) == 256);
static_assert(offsetof(QueuedCommand, token) == 232);
static_assert(offsetof(QueuedCommand, control_value) == 248);

// One slot of an event ring, turned into the public MediaEvent when polled:
// `failed_or_refused` becomes the result, `reason` its own field.
struct EventSlot {
  uint32_t kind;
  uint32_t reason;
  int64_t clock;
  int64_t position;
  int64_t duration;
  int64_t target;
  uint32_t token;
  uint32_t failed_or_refused;
  uint32_t paused;
  uint32_t muted;
  float volume;
  float speed;
  uint32_t width;
  uint32_t height;
  uint32_t dropped_before;
  uint8_t reserved[52];
};
static_assert(sizeof(EventSlot) == 128);
static_assert(offsetof(EventSlot, token) == 40);
static_assert(offsetof(EventSlot, dropped_before) == 72);

}  // namespace media::core
