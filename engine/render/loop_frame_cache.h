// The A-B loop frame cache's calls from the queue and the composition. Until
// the cache exists it holds no slot and copies nothing.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// Gives back the slot that holds the first cached loop frame (unless its
// present is pending); loop_wrap_slot becomes 16.
void loop_cache_release_wrap_slot(PlayerView* view);
// Offered each presented slot while its picture is copied into last_shown;
// true when a loop copy was recorded on `list`.
bool loop_cache_take_slot(PlayerView* view, uint32_t slot, platform::GpuCommandList* list);

}  // namespace media::render
