// The command exports of the C interface: text commands and control
// operations queued with a caller's token (answered later by a command-result
// event), and text commands carried out at once on the calling thread. Each
// checks its arguments, then the engine's state, then dispatches on the mode.
//
// Host mode queues into the handle's command ring (producer side here; the
// step drains it, host_drain_commands); player mode into the player session's
// ring of the same shape, drained by the presentation thread.
#include <cmath>
#include <cstring>

#include "engine/capi/c_dispatch.h"
#include "engine/base/command_ring.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_snapshot.h"
#include "engine/player/player_events.h"

namespace media::core {

namespace {

constexpr double kSeekLimitSeconds = 31622400.0;  // 366 days
constexpr double kTrackIdMax = 4294967295.0;

bool whole(double value) { return std::floor(value) == value; }

// The accepted values of each control operation; false for an unknown
// operation and for any NaN or infinite value.
bool control_value_valid(uint32_t op, double value) {
  if (!std::isfinite(value)) return false;
  switch (op) {
    case MEDIA_CONTROL_SEEK: return value >= 0.0 && value <= kSeekLimitSeconds;
    case MEDIA_CONTROL_PAUSE:
    case MEDIA_CONTROL_MUTE: return value == 0.0 || value == 1.0;
    case MEDIA_CONTROL_VOLUME: return value >= 0.0 && value <= 2.0;
    case MEDIA_CONTROL_SPEED: return value >= 0.25 && value <= 4.0;
    case MEDIA_CONTROL_FRAME_STEP: return value == 1.0 || value == -1.0;
    case MEDIA_CONTROL_SEEK_RELATIVE: return value >= -kSeekLimitSeconds && value <= kSeekLimitSeconds;
    case MEDIA_CONTROL_AUDIO_TRACK: return whole(value) && value >= 1.0 && value <= kTrackIdMax;
    case MEDIA_CONTROL_SUBTITLE_TRACK: return whole(value) && value >= -1.0 && value <= kTrackIdMax;
    default: return false;
  }
}

// The host ring's producer side: the host drains it itself, so nobody is
// woken; a full ring is left as it was.
MediaResult host_queue(EngineHandle* engine, const char* text, uint32_t length, uint32_t op, double value,
                       uint32_t token) {
  if (command_ring_fill(&engine->host_commands, text, length, op, value, token) == nullptr) return MEDIA_BUSY;
  return spsc_ring_commit(&engine->host_commands) ? MEDIA_OK : MEDIA_BUSY;
}

}  // namespace

}  // namespace media::core

using media::core::engine_from_public;
using media::core::engine_player_session;
using media::core::engine_text_length;
using media::core::kCommandTextBytes;

MediaResult media_engine_post_command(::EngineHandle* handle, const char* text, uint32_t token) {
  if (handle == nullptr || text == nullptr) return MEDIA_BAD_ARGUMENT;
  const uint32_t length = engine_text_length(text, kCommandTextBytes);
  if (length >= kCommandTextBytes) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) return media::core::host_queue(engine, text, length, 0, 0.0, token);
  return media::player::player_post_command(engine_player_session(engine), text, length, token) ? MEDIA_OK : MEDIA_BUSY;
}

MediaResult media_engine_post_control(::EngineHandle* handle, uint32_t op, double value, uint32_t token) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  if (!media::core::control_value_valid(op, value)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) return media::core::host_queue(engine, nullptr, 0, op, value, token);
  return media::player::player_post_control(engine_player_session(engine), op, value, token) ? MEDIA_OK : MEDIA_BUSY;
}

MediaResult media_engine_command(::EngineHandle* handle, const char* text) {
  if (handle == nullptr || text == nullptr) return MEDIA_BAD_ARGUMENT;
  // The same bound as a queued command's: carried out now or later, a
  // command is one text of under 232 bytes.
  const uint32_t length = engine_text_length(text, kCommandTextBytes);
  if (length >= kCommandTextBytes) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  ++engine->commands_seen;
  bool done = false;
  if (engine->host_mode != 0) {
    const media::voice::CommandIntent intent = media::core::host_submit_text_command(&engine->host, text, length);
    done = intent.result == media::voice::CommandResult::Ok;
    if (done && engine->host.snapshot_requested != 0) {
      engine->host.snapshot_requested = 0;
      done = media::core::host_save_snapshot(engine, nullptr, nullptr) == MEDIA_OK;
    }
  } else {
    const media::voice::CommandIntent intent =
        media::player::player_command_text(engine_player_session(engine), media::core::text_view(text, length));
    done = intent.result == media::voice::CommandResult::Ok;
  }
  if (!done) {
    ++engine->commands_refused;
    return MEDIA_BUSY;
  }
  return MEDIA_OK;
}
