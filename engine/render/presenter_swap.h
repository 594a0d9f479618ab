// The presenter's window-mode output: the swap chain on the direct queue for
// the view's present target, its buffers as back buffers, the first
// present, the composition flush and the blit pipeline the composition
// draws with. Presentation thread only; results are HRESULTs.
#pragma once
#include <cstdint>

namespace media::render {

struct PlayerView;

// Creates the swap chain (3 buffers, maximum latency 2) and takes its buffers.
uint32_t presenter_swap_create(PlayerView* view);
// The blit pipeline in the presenter's output format.
uint32_t presenter_swap_create_blit_pipeline(PlayerView* view);
// Releases the buffers, resizes the swap chain and takes them again.
uint32_t presenter_swap_resize(PlayerView* view, uint32_t width, uint32_t height);
// Waits up to 1 s for the latency object, clears the current buffer to black and presents it.
uint32_t presenter_swap_first_present(PlayerView* view);
// Waits (at most 100 ms) until the queued presents are shown.
uint32_t presenter_swap_flush_composition(PlayerView* view);
// The refresh rate of the view's present target as a fraction: kHrOk or its failure.
uint32_t presenter_swap_refresh_rate(PlayerView* view, uint32_t* numerator, uint32_t* denominator);
// Drops the blit pipeline and the swap chain.
void presenter_swap_release(PlayerView* view);

}  // namespace media::render
