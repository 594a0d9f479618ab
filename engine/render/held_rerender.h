// Beside the normal presentation path: the held picture converted again
// with the current view while paused (so a zoom, pan, level, control or
// comparison change shows at once), and the release of the presenter's
// device objects in a fixed order for device loss and teardown, with the
// device's rebuild after a loss.
//
// Presentation thread (or the recovering thread). The only wait on another
// thread is the bounded wait for the perception thread's GPU use.
#pragma once
#include <cstdint>

namespace media::render {

struct PlayerView;
struct ConversionSetup;

// The conversion set-up of the held picture with the current view (the
// stabiliser's fit while it steadies the picture): what its re-render and
// the paused tensor capture convert it by.
void presenter_held_setup(PlayerView* view, ConversionSetup* setup);
// 0 recorded and submitted; 1 the previous re-render is still on the GPU;
// 3 failed (`last_hresult`; a removed device also answers 3).
int32_t presenter_rerender_held(PlayerView* view);
// A re-render submitted and not yet passed by the GPU.
bool presenter_rerender_in_flight(const PlayerView* view);

// Flushes the GPU, waits (at most 5 s) until perception no longer uses it,
// releases everything and the device (its remaining reference count in
// `*references`) and resets the presentation state. False with nothing
// released: no device, a failed flush, or perception still busy after 5 s.
bool presenter_drop_device(PlayerView* view, uint32_t* references);
// After a drop, with a window: the renderer again. False with no window, a
// device still there, or a failed rebuild (then released again).
bool presenter_recreate_device(PlayerView* view);

void presenter_release_device_objects(PlayerView* view);
void presenter_release_gpu(PlayerView* view);
void presenter_release_output_textures(PlayerView* view);
void presenter_release_upscale_buffers(PlayerView* view);

// Test hook: the perception wait's limit (5,000 ms by default; 0 restores it).
void presenter_set_perception_wait(uint32_t ms);

}  // namespace media::render
