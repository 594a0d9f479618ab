// The pull exports of the C interface: events, frame records and the shared
// output textures. Each checks its arguments, then the engine's state, then
// reads the mode's ring: host mode the handle's event ring (filled by the
// step's command drain), the host session's frame ring and the host GPU
// decode adapter's output ring; player mode the player session's rings and
// the presenter's output ring.
//
// Threads: one polling thread at a time per ring; output texture entries
// change state only by compare-and-swap inside the ring, so the producer
// may run on another thread.
#include <cstring>

#include "engine/capi/c_dispatch.h"
#include "engine/host/host_video.h"
#include "engine/player/player_events.h"
#include "engine/player/run_loop.h"
#include "engine/render/output_texture_ring.h"

namespace media::core {

namespace {

constexpr uint32_t kOutputFrameShortBytes = 32;
constexpr uint32_t kOutputTexturesShortBytes = 72;
constexpr uint32_t kResizeSideMin = 16;
constexpr uint32_t kResizeSideMax = 8192;
constexpr uint32_t kOutputSlots = 3;

// The output ring of this open: the host GPU decode adapter's when the host
// configuration took it (offscreen output), the presenter's when the player
// renders offscreen; null when offscreen output was not configured.
render::OutputTextureRing* engine_output_ring(EngineHandle* engine) {
  if (engine->host_mode != 0) {
    return engine->host.config.host_gpu != nullptr ? &engine->host_gpu_video.ring : nullptr;
  }
  player::PlayerSession* session = engine_player_session(engine);
  return session->view.offscreen != 0 ? &session->view.output_ring : nullptr;
}

// The colour-space fields of the 80-byte record from the output format code.
void output_colour_space(uint8_t output_mode, MediaOutputTextures* out) {
  switch (output_mode) {
    case 1:
      out->color_space = 12;  // 10-bit PQ with BT.2020 primaries
      out->white_nits = 203.0f;
      break;
    case 2:
      out->color_space = 1;  // linear 16-bit float
      out->white_nits = 203.0f;
      break;
    default:
      out->color_space = 0;
      out->white_nits = 0.0f;
      break;
  }
}

}  // namespace

}  // namespace media::core

using media::core::engine_from_public;
using media::core::engine_player_session;

MediaResult media_engine_poll_event(::EngineHandle* handle, MediaEvent* event) {
  if (handle == nullptr || event == nullptr || event->struct_size != sizeof(MediaEvent)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  // Events of a closed session can still be read; only an engine that never
  // tried an open has none to give.
  if (engine->session_built == 0) return MEDIA_WRONG_STATE;
  media::core::EventSlot slot;
  std::memset(&slot, 0, sizeof slot);
  if (engine->host_mode != 0) {
    const void* oldest = media::core::spsc_ring_peek(&engine->host_events);
    if (oldest == nullptr) return MEDIA_NOTHING_AVAILABLE;
    std::memcpy(&slot, oldest, sizeof slot);
    media::core::spsc_ring_pop(&engine->host_events);
  } else if (!media::player::player_poll_event(engine_player_session(engine), &slot)) {
    return MEDIA_NOTHING_AVAILABLE;
  }
  // One conversion for both modes: the flag becomes 7 for a command result
  // and 6 for a run end, the reason moves to its own field.
  media::player::player_event_to_public(slot, event);
  return MEDIA_OK;
}

MediaResult media_engine_poll_frame(::EngineHandle* handle, MediaFrameInfo* frame) {
  if (handle == nullptr || frame == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  const bool taken = engine->host_mode != 0 ? media::core::host_poll_frame(&engine->host, frame)
                                            : media::player::player_poll_frame(engine_player_session(engine), frame);
  return taken ? MEDIA_OK : MEDIA_NOTHING_AVAILABLE;
}

MediaResult media_engine_acquire_output_frame(::EngineHandle* handle, MediaOutputFrame* frame) {
  if (handle == nullptr || frame == nullptr) return MEDIA_BAD_ARGUMENT;
  const uint32_t size = frame->struct_size;
  if (size != sizeof(MediaOutputFrame) && size != media::core::kOutputFrameShortBytes) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  media::render::OutputTextureRing* ring = media::core::engine_output_ring(engine);
  if (ring == nullptr) return MEDIA_WRONG_STATE;
  media::render::OutputRingFrame taken;
  if (!media::render::output_ring_acquire(ring, &taken)) return MEDIA_NOTHING_AVAILABLE;
  MediaOutputFrame full;
  std::memset(&full, 0, sizeof full);
  full.struct_size = size;
  full.slot = taken.index;
  full.ready_fence_value = taken.producer_value;
  full.pts = taken.presentation_time;
  full.generation = taken.generation;
  full.sequence = taken.sequence;
  full.texture_flags = taken.flags;
  std::memcpy(frame, &full, size);
  return MEDIA_OK;
}

MediaResult media_engine_release_output_frame(::EngineHandle* handle, uint32_t slot, uint64_t release_fence_value) {
  if (handle == nullptr || slot >= media::core::kOutputSlots) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  media::render::OutputTextureRing* ring = media::core::engine_output_ring(engine);
  if (ring == nullptr) return MEDIA_WRONG_STATE;
  return media::render::output_ring_release(ring, slot, release_fence_value) ? MEDIA_OK : MEDIA_BAD_ARGUMENT;
}

MediaResult media_engine_query_output_textures(::EngineHandle* handle, MediaOutputTextures* textures) {
  if (handle == nullptr || textures == nullptr) return MEDIA_BAD_ARGUMENT;
  const uint32_t size = textures->struct_size;
  if (size != sizeof(MediaOutputTextures) && size != media::core::kOutputTexturesShortBytes) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  media::render::OutputTextureRing* ring = media::core::engine_output_ring(engine);
  if (ring == nullptr) return MEDIA_WRONG_STATE;
  media::render::OutputRingTextures described;
  if (!media::render::output_ring_query_textures(ring, &described)) return MEDIA_NOTHING_AVAILABLE;
  MediaOutputTextures full;
  std::memset(&full, 0, sizeof full);
  full.struct_size = size;
  full.texture_count = media::core::kOutputSlots;
  full.width = described.width;
  full.height = described.height;
  full.dxgi_format = described.format;
  full.generation = described.generation;
  for (uint32_t i = 0; i < media::core::kOutputSlots; ++i) full.texture_handles[i] = described.textures[i];
  full.ready_fence_handle = described.producer_fence;
  full.release_fence_handle = described.consumer_fence;
  full.adapter_luid_low = uint32_t(described.adapter_luid & 0xFFFFFFFFu);
  full.adapter_luid_high = uint32_t(described.adapter_luid >> 32);
  media::core::output_colour_space(ring->output_mode, &full);
  std::memcpy(textures, &full, size);
  return MEDIA_OK;
}

MediaResult media_engine_resize_output(::EngineHandle* handle, uint32_t width, uint32_t height) {
  using media::core::kResizeSideMax;
  using media::core::kResizeSideMin;
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  if (width < kResizeSideMin || width > kResizeSideMax || height < kResizeSideMin || height > kResizeSideMax) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (media::core::engine_output_ring(engine) == nullptr) return MEDIA_WRONG_STATE;
  const uint64_t packed = (uint64_t(width) << 32) | height;
  if (engine->host_mode != 0) {
    // The adapter rebuilds its textures at the next picture (release: the
    // stepping thread may be another one).
    engine->host_gpu_video.pending_output_size.store(packed, std::memory_order_release);
    return MEDIA_OK;
  }
  // The presentation loop takes the size with one exchange at its next pass.
  media::player::PlayerSession* session = engine_player_session(engine);
  session->view.win.requested_size.store(packed, std::memory_order_release);
  media::player::presentation_wake(session);
  return MEDIA_OK;
}
