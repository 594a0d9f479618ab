// The A-B loop frame cache. While a loop is set the presenter keeps copies
// of the first pictures shown after A; shortly before the wrap it holds the
// first of them in a free slot, and at the wrap it puts all of them back
// into the queue under the new seek generation, so the window shows
// pictures while the worker decodes from A again. The copies into slots run
// on a copy queue of their own behind the loop fence, so they never wait
// for the direct queue; a slot filled by one is not presented, converted
// into or reused before the loop fence reaches its `loop_fence_value`.
//
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::render {

struct PlayerView;

inline constexpr uint32_t kLoopCacheEntries = 8;
// The cache is complete once its stretch passes 0.45 s after A, or would end
// less than 0.1 s before B.
inline constexpr int64_t kLoopCacheSpan = 4500000;
inline constexpr int64_t kLoopCacheMarginBeforeB = 1000000;

// One cached picture: its frame, size and regions as the slot had them.
struct LoopCacheEntry {
  video::DecodedFrame frame;
  uint32_t width, height;
  uint32_t crop[4];
  uint32_t display_region[4];
  uint32_t view_generation;
};

void loop_cache_entry_construct(LoopCacheEntry* e);

// Renderer initialisation: the 8 cache textures (the slots' description),
// the copy queue and its two lists. False leaves the cache off (nothing
// kept); the player then loops by seeking.
bool loop_cache_create(PlayerView* view);
// Device release, after the GPU is idle: everything loop_cache_create made;
// the cache is empty and no slot is held.
void loop_cache_release(PlayerView* view);

// A new range: with the same A and B nothing changes; else the cache
// starts empty and a held slot is given back.
void presenter_set_loop_range(PlayerView* view, int64_t a, int64_t b);
// No loop: the cache empties and a held slot is given back.
void presenter_clear_loop_range(PlayerView* view);
// pts + max(duration, 1) of the last cached picture; none (INT64_MIN) while
// the cache is not complete or empty.
int64_t presenter_loop_cache_end(const PlayerView* view);
// Holds the first cached picture in a free slot for the wrap; true when one
// is held. False without a complete cache, the copy queue, a free slot, or
// when a GPU call failed (`last_hresult`).
bool presenter_loop_prepare_wrap(PlayerView* view);
// A picture of the current generation at or after B while the wrap's slot
// is held: it would never be shown, and converting it would put the GPU's
// work ahead of the wrap's landing. It waits in the decoded-frame ring until
// the wrap makes it stale, or the loop ends and it is taken after all.
bool presenter_loop_holds_back(const PlayerView* view, const video::DecodedFrame& frame);
// At the wrap: starts generation `generation` and queues the cached pictures
// (the held slot first); `cache_end` receives the end of the cached stretch.
// False when not possible (the caller seeks without the cache) or a GPU call
// failed (`last_hresult`).
bool presenter_requeue_loop_pictures(PlayerView* view, uint32_t generation, int64_t request_time, int64_t target,
                                     int64_t* cache_end);

// Gives back the slot that holds the first cached loop frame (unless its
// present is pending); loop_wrap_slot becomes 16.
void loop_cache_release_wrap_slot(PlayerView* view);
// Offered each presented slot while its picture is copied into last_shown
// (the slot texture in the copy-source state); true when a cache copy was
// recorded on `list`.
bool loop_cache_take_slot(PlayerView* view, uint32_t slot, platform::GpuCommandList* list);

}  // namespace media::render
