// The presenter's side of neural super-resolution: the upscaler made on the
// presenter's device for the decoder's surface size with its half-float
// output texture (twice that size), recorded into a conversion's list when
// the governor's level is neural, its history forgotten at a new
// generation, and its tile counters read once the conversion that last
// upscaled has finished on the GPU. Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/view_transform.h"

namespace media::render {

struct PlayerView;

// Makes the upscaler for regions up to width x height and its output with
// views in the descriptor heap, and tells the conversion set-up the largest
// output it serves. Optional: false (neural not available, `last_hresult`
// untouched) when disabled or when any creation fails, with all of it released.
bool presenter_upscaler_create(PlayerView* view, uint32_t width, uint32_t height);
// True once presenter_upscaler_create succeeded.
bool presenter_neural_available(const PlayerView* view);
// Records the output's transition to unordered access, the upscaler pass
// over `region` of the decoder surface's luma, and the transition to shader
// resource; false (nothing recorded) when not available.
bool presenter_neural_record(PlayerView* view, platform::GpuCommandList* list, uint32_t surface_index,
                             const PixelRect& region, bool sixteen_bit);
// The same from the luma SRV `luma` (the held still's, for its re-render).
bool presenter_neural_record_from(PlayerView* view, platform::GpuCommandList* list, GpuTable luma,
                                  const PixelRect& region, bool sixteen_bit);
// After the conversion read the upscaled picture: the output back to common
// and the upscale counter + 1. `fence_value` is the value the list's
// submission will signal; the counters are read once it has passed.
void presenter_neural_finish(PlayerView* view, platform::GpuCommandList* list, uint64_t fence_value);
// Tiles reused and computed as of the last upscaling conversion the GPU
// has finished; earlier values while it is still running, 0 and 0 before any.
void presenter_upscaler_tile_stats(PlayerView* view, uint32_t* reused, uint32_t* computed);
// A new generation or a failed list: the upscaler forgets the previous pictures.
void upscaler_invalidate_history(PlayerView* view);
// Releases the upscaler and its output; neural no longer available. Harmless twice.
void presenter_upscaler_release(PlayerView* view);

}  // namespace media::render
