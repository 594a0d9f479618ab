// The presenter's renderer: its own device with a direct queue and the
// presentation fence, the swap chain or (offscreen) the output texture
// ring's shared textures as back buffers, one command list per back buffer,
// the blit signature, the conversion pipelines, the shader-visible
// descriptor heap of 2n + 39 views and the 16 slot textures with the other
// textures of the view; the decoder's surface views, a pending resize, the
// GPU flush and the teardown.
//
// Presentation thread only, except that a window is destroyed on its own
// thread through the window record's hook. Every failing GPU call keeps its
// HRESULT in the view's `last_hresult`. The flush and the teardown wait are
// the presenter's only blocking waits (100 ms slices; 5 s).
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_pipeline.h"
#include "engine/platform/thread/thread.h"
#include "engine/render/conversion_pipelines.h"

namespace media::platform {
struct GpuSwapChain;         // gpu_swap_chain.h
struct GpuGraphicsPipeline;  // gpu_graphics.h
}  // namespace media::platform

namespace media::video {
struct GpuDecoderSession;
}

namespace media::render {

inline constexpr uint32_t kBackBuffers = 3;

// The window the presenter draws into. `destroy` destroys it on the thread
// that owns it (the window's own thread sends itself the request); null
// while the presenter has no window of its own.
struct PresenterWindow {
  uint64_t handle;
  uint32_t flags;
  void (*destroy)(PresenterWindow* window);
  void* owner;  // the window thread's record, for `destroy`
};

struct BackBufferFrame {
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* command_list;  // records the present of this buffer
  uint64_t fence_value;                    // of its last submission
};

// The view's first group: what the renderer initialisation creates.
struct RendererCore {
  PresenterWindow window;
  platform::GpuDevice* device;
  platform::GpuQueue* queue;  // direct
  platform::GpuFence* fence;  // the presentation fence
  uint64_t fence_value;       // last value signalled on `fence`
  platform::Event fence_event;  // auto-reset, for CPU waits on `fence`
  platform::GpuSwapChain* swap_chain;   // window mode
  platform::GpuResource* back_buffers[kBackBuffers];  // swap chain buffers or output ring textures
  platform::GpuDescriptorHeap* rtv_heap;
  uint32_t rtv_increment;
  uint32_t core_width, core_height;
  BackBufferFrame back_buffer_frames[kBackBuffers];
  platform::GpuRootSignature* blit_root_signature;
  platform::GpuGraphicsPipeline* blit_pipeline;
  GpuConversionPipelines conversion;
};

// Descriptor heap layout for n decoder surfaces.
inline uint32_t heap_surface_luma(uint32_t i) { return 2 * i; }
inline uint32_t heap_slot_uav(uint32_t n, uint32_t s) { return 2 * n + s; }
inline uint32_t heap_slot_srv(uint32_t n, uint32_t s) { return 2 * n + 16 + s; }
inline uint32_t heap_last_shown_srv(uint32_t n) { return 2 * n + 32; }
inline uint32_t heap_upscaler_uav(uint32_t n) { return 2 * n + 33; }
inline uint32_t heap_upscaler_srv(uint32_t n) { return 2 * n + 34; }
inline uint32_t heap_still_luma(uint32_t n) { return 2 * n + 35; }
inline uint32_t heap_last_shown_uav(uint32_t n) { return 2 * n + 37; }
inline uint32_t heap_pinned_srv(uint32_t n) { return 2 * n + 38; }
inline uint32_t heap_descriptor_count(uint32_t n) { return 2 * n + 39; }

// DXGI formats of the presenter's output by `output_format` (0 RGBA8, 1 RGB10A2, 2 RGBA16F).
uint32_t presenter_output_dxgi_format(uint8_t output_format);

struct PlayerView;

void renderer_core_construct(RendererCore* core);

// Device, queue, fence, swap chain or offscreen targets, render-target
// views, per-buffer lists, conversion pipelines, blit signature and
// pipeline. False with `last_hresult`.
bool presenter_create_device(PlayerView* view);
// The device when missing, then the descriptor heap, `last_shown`, the
// slots, the pinned texture and the optional timing and analysis buffers
// (left off on failure). False with `last_hresult`.
bool presenter_init_renderer(PlayerView* view);
// (Re)creates the output ring's textures at the size and takes them as the
// back buffers; false with the ring's result (E_FAIL when it kept none).
bool presenter_create_offscreen_targets(PlayerView* view, uint32_t width, uint32_t height);
// Views of the decoder's surfaces (all NV12 or all P010) and of `still`;
// false with no device, when bound already or for mixed formats.
bool presenter_register_decoder_surfaces(PlayerView* view, const video::GpuDecoderSession* decoder);
// 0 applied, 1 not yet (a present or GPU work pending), 3 failed.
int32_t presenter_apply_resize(PlayerView* view);
// Clears the first back buffer to black and presents it; false with `last_hresult`.
bool presenter_first_present(PlayerView* view);
// Signals the fence and waits for it in 100 ms slices; true also without
// a device or once the device is removed.
bool presenter_gpu_flush(PlayerView* view);
// Teardown: the window detached, the GPU flushed, the view's GPU objects
// released. False when the flush failed.
bool presenter_destroy(PlayerView* view);
// Waits at most 5 s for the GPU, releases the core and destroys the window
// through its hook.
void presenter_release_renderer(PlayerView* view);
// The view's GPU objects outside the core (slots, held and pinned pictures,
// readbacks, the upscaler), after the GPU is idle.
void presenter_release_view_objects(PlayerView* view);
// The core's objects but the device: pipelines, per-buffer lists, the swap
// chain, back buffers, queue, fence and its event.
void presenter_release_core_objects(PlayerView* view);

}  // namespace media::render
