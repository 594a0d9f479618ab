/*
 * Connects the view's present target to the renderer's queue through a swap chain, and keeps its
 * buffers in the renderer core. Steps are chained on hr, so the first failure is returned and the
 * later steps are skipped. The first present and the resize use the per-buffer command lists and
 * allocators, which have to exist beforehand. The first present also needs the render-target heap,
 * which creation does not make.
 */
#include "engine/render/presenter_swap.h"

#include "engine/platform/gpu/gpu_blit.h"
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/platform/window/composition.h"
#include "engine/render/player_view.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr uint32_t kMaximumLatency = 2;
inline constexpr uint32_t kFirstPresentWaitMs = 1000;
inline constexpr uint32_t kWaitTimeoutHr = 0x800705B4u;  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
inline constexpr float kSwapBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

uint32_t take_buffers(PlayerView* view) {
  for (uint32_t i = 0; i < kBackBuffers; ++i) {
    uint32_t hr = gpu_swap_chain_buffer(view->core.swap_chain, i, &view->core.back_buffers[i]);
    // Buffers taken before a failure stay in back_buffers, where presenter_swap_resize releases
    // them.
    if (hr != kHrOk) return hr;
  }
  return kHrOk;
}

}  // namespace

uint32_t presenter_swap_create(PlayerView* view) {
  RendererCore* c = &view->core;
  if (view->present_target == nullptr) return kHrInvalidArg;
  uint32_t hr = gpu_swap_chain_create(c->device, c->queue, view->present_target,
                                      gpu_swap_chain_desc(view->target_width, view->target_height), &c->swap_chain);
  if (hr == kHrOk) hr = gpu_swap_chain_set_maximum_frame_latency(c->swap_chain, kMaximumLatency);
  if (hr == kHrOk) hr = take_buffers(view);
  return hr;
}

uint32_t presenter_swap_create_blit_pipeline(PlayerView* view) {
  RendererCore* c = &view->core;
  const GpuDrawBytecode vertex = gpu_vertex_bytecode(gpu_blit_vertex_kernel());
  const GpuDrawBytecode pixel = gpu_pixel_bytecode(gpu_blit_pixel_kernel());
  // The descriptor points at the two local bytecode structs, so they have to stay alive until the
  // create call returns. In window mode the format is asked for with output format 0, whatever
  // output_format holds.
  GpuGraphicsPipelineDesc desc{c->blit_root_signature, &vertex, sizeof vertex, &pixel, sizeof pixel, kBlendOff,
                               kColourWriteAll, kTopologyTypeTriangle,
                               presenter_output_dxgi_format(view->offscreen != 0 ? view->output_format : 0), 1};
  return gpu_graphics_pipeline_create(c->device, desc, &c->blit_pipeline);
}

uint32_t presenter_swap_resize(PlayerView* view, uint32_t width, uint32_t height) {
  RendererCore* c = &view->core;
  // The buffers may be resized only once nothing outside the swap chain holds
  // them: the render-target views and the lists that last drew into them.
  for (GpuResource*& b : c->back_buffers) gpu_release_and_null(b);
  gpu_release_and_null(c->rtv_heap);
  // Resetting a list drops its references to the old buffers, and closing it leaves it ready for
  // the next reset. Nothing here waits on the fence, so the GPU has to be finished with these
  // lists before the call.
  for (BackBufferFrame& f : c->back_buffer_frames) {
    uint32_t hr = gpu_command_list_reset(f.command_list, f.allocator);
    if (hr == kHrOk) hr = gpu_command_list_close(f.command_list);
    if (hr != kHrOk) return hr;
  }
  // DXGI does not allow a resize to add or remove the latency-waitable flag, so it is passed again
  // here.
  uint32_t hr = gpu_swap_chain_resize_buffers(c->swap_chain, kBackBuffers, width, height, kFormatR8G8B8A8Unorm,
                                              kSwapChainFlagLatencyWaitable);
  if (hr == kHrOk) ++view->swap_chain_resizes;
  if (hr == kHrOk) hr = take_buffers(view);
  // The new heap holds no views of the new buffers yet; they have to be written before a clear or
  // draw uses it.
  if (hr == kHrOk) hr = gpu_descriptor_heap_create(c->device, kDescriptorHeapRtv, kBackBuffers, 0, &c->rtv_heap);
  return hr;
}

uint32_t presenter_swap_first_present(PlayerView* view) {
  RendererCore* c = &view->core;
  if (c->swap_chain == nullptr) return kHrOk;  // offscreen: nothing is shown
  WaitHandle latency = gpu_swap_chain_latency_waitable(c->swap_chain);
  // A negative fd means there is no latency object, and the wait is skipped. Any result other than
  // the object being signalled is reported as a timeout.
  if (latency.fd >= 0 && wait_any(&latency, 1, kFirstPresentWaitMs) != kWaitObject0) return kWaitTimeoutHr;
  uint32_t index = gpu_swap_chain_back_buffer_index(c->swap_chain);
  BackBufferFrame* f = &c->back_buffer_frames[index];
  GpuResource* buffer = c->back_buffers[index];
  // An allocator may be reset only when the GPU has finished its lists. No fence value is checked
  // here, so this relies on nothing being in flight for this buffer.
  uint32_t hr = gpu_command_allocator_reset(f->allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(f->command_list, f->allocator);
  if (hr != kHrOk) return hr;
  gpu_cmd_barrier(f->command_list, buffer, kStatePresent, kStateRenderTarget);
  gpu_cmd_clear_render_target(f->command_list, c->rtv_heap, index, kSwapBlack, 0, nullptr);
  // The buffer has to be back in the present state before it is presented.
  gpu_cmd_barrier(f->command_list, buffer, kStateRenderTarget, kStatePresent);
  hr = gpu_command_list_close(f->command_list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, f->command_list);
  if (hr == kHrOk) hr = gpu_swap_chain_present(c->swap_chain, 0, 0);
  if (hr == kHrOk) hr = gpu_queue_signal(c->queue, c->fence, c->fence_value + 1);
  // The counter advances only after the signal succeeded: from 4, value 5 is signalled and then
  // stored. Advancing it on a failure would leave waits on a value that was never signalled.
  if (hr == kHrOk) f->fence_value = ++c->fence_value;
  return hr;
}

uint32_t presenter_swap_flush_composition(PlayerView* view) { return composition_flush(view->core.swap_chain); }

uint32_t presenter_swap_refresh_rate(PlayerView* view, uint32_t* numerator, uint32_t* denominator) {
  CompositionTimingInfo info{};
  // The size has to be filled in before the query, which uses it to recognise the structure. On
  // failure the caller's numerator and denominator are left unchanged.
  info.size = kCompositionTimingInfoSize;
  uint32_t hr = composition_timing_info(view->present_target, &info);
  if (hr != kHrOk) return hr;
  *numerator = info.refresh_numerator;
  *denominator = info.refresh_denominator;
  return kHrOk;
}

// Leaves back_buffers, the render-target heap and the per-buffer command lists untouched.
void presenter_swap_release(PlayerView* view) {
  gpu_release_and_null(view->core.blit_pipeline);
  gpu_release_and_null(view->core.swap_chain);
}

}  // namespace media::render
