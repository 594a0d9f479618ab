/*
 * Builds, resizes and tears down the GPU side of a PlayerView. Creation runs from the device,
 * queue and fence through the back buffers to the pipelines; the view's descriptor heap, slots and
 * textures come next, and the decoder's surfaces are bound last, because their descriptors go into
 * that heap. The presentation fence in the core is the shared clock: resizing compares back buffer
 * values with it, while flush and teardown signal a fresh value and wait for it. Required objects
 * stop the set-up with an HRESULT in `last_hresult`; optional ones are dropped and leave a null
 * pointer that marks the feature as off.
 */
#include "engine/render/presenter_device.h"

#include "engine/platform/clock/clock.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_pass.h"
#include "engine/render/presenter_swap.h"
#include "engine/render/presenter_upscale.h"
#include "engine/render/view_part.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr uint32_t kTimestampQueries = 32;
// One 8-byte timestamp for each of the 32 queries: 32 x 8 = 256.
inline constexpr uint64_t kTimestampReadbackBytes = 256;
inline constexpr uint64_t kBlockStatsBytes = 17280;
// Size for one slot; the buffers hold kPresentSlots of these regions, so with 16 slots they take
// 16 x 130560 = 2088960 bytes.
inline constexpr uint64_t kLumaTileBytes = 130560;
inline constexpr uint64_t kMicroMotionBytes = 16128;  // 24 x 24 tiles of 7 f32
inline constexpr uint32_t kDeviceUnorderedAccessFlag = 0x4;  // D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS
// Bounds how long a flush can sleep before it looks again whether the device has been removed.
inline constexpr uint32_t kFlushSliceMs = 100;
inline constexpr uint32_t kReleaseWaitMs = 5000;

// Returns false so that a failing step can record its HRESULT and leave in one statement.
bool device_fail(PlayerView* view, uint32_t hr) {
  view->last_hresult = int32_t(hr);
  return false;
}

// A D3D12 command list is created in the recording state, so it is closed here and its first user
// can reset it like on any later use. On failure `*hr` holds the first error and whatever was
// already created stays in the out pointers for the teardown to release.
bool make_list(GpuDevice* device, GpuCommandAllocator** allocator, GpuCommandList** list, uint32_t* hr) {
  *hr = gpu_command_allocator_create(device, kCommandListDirect, allocator);
  if (*hr == kHrOk) *hr = gpu_command_list_create(device, kCommandListDirect, *allocator, list);
  if (*hr == kHrOk) *hr = gpu_command_list_close(*list);
  return *hr == kHrOk;
}

// The list goes before the allocator that backs its recorded commands.
void release_list(GpuCommandAllocator** allocator, GpuCommandList** list) {
  gpu_release_and_null(*list);
  gpu_release_and_null(*allocator);
}

// Blit signature: eight root constants at b0 (Blit), one SRV table at t0,
// the linear clamping sampler at s0.
uint32_t create_blit_root_signature(GpuDevice* device, GpuRootSignature** out) {
  static const GpuDescriptorRange picture{kRangeSrv, 1, 0, 0, 0};
  const GpuRootParameter parameters[2] = {
      {kRootConstants, 0, 0, 8, 0, nullptr},
      {kRootTable, 0, 0, 0, 1, &picture},
  };
  // Clamping keeps linear filtering at the picture's border from blending in texels of the
  // opposite edge.
  const GpuStaticSampler sampler{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp,
                                 0.0f, 3.402823466e38f, kComparisonNever, 0, 0};
  const GpuRootSignatureDesc desc{1, 2, parameters, 1, &sampler, 0};
  return gpu_root_signature_create(device, desc, out);
}

// A removed D3D12 device reports UINT64_MAX as the completed value; without the test for it, work
// on a lost device would count as finished.
bool fence_passed(const PlayerView* view, uint64_t value) {
  uint64_t completed = gpu_fence_completed(view->core.fence);
  return completed != UINT64_MAX && completed >= value;
}

// Drops only the core's references; in offscreen mode the output ring holds its own to the same
// textures.
void release_back_buffers(PlayerView* view) {
  for (GpuResource*& b : view->core.back_buffers) gpu_release_and_null(b);
}

// The view's own GPU objects outside the core.
void release_view_objects(PlayerView* view) {
  presenter_upscaler_release(view);
  for (PresentSlot& s : view->slots) {
    gpu_release_and_null(s.texture);
    release_list(&s.allocator, &s.command_list);
    // With the texture and list gone the slot must look free, and a fence value of 0 leaves
    // nothing to wait for.
    s.in_use = 0;
    s.fence_value = 0;
  }
  gpu_release_and_null(view->descriptor_heap);
  gpu_release_and_null(view->last_shown);
  gpu_release_and_null(view->still);
  view->still_valid = 0;
  release_list(&view->still_allocator, &view->still_list);
  gpu_release_and_null(view->pinned_texture);
  view->pinned_valid = 0;
  release_list(&view->keep_allocator, &view->keep_list);
  gpu_release_and_null(view->timestamp_heap);
  // The mapping pointer doubles as the record that the buffer is mapped, so it is tested before
  // the unmap and cleared before the buffer is released. The other readbacks below follow the same
  // order.
  if (view->timestamp_mapping != nullptr) gpu_resource_unmap(view->timestamp_readback);
  view->timestamp_mapping = nullptr;
  gpu_release_and_null(view->timestamp_readback);
  view->timestamp_frequency = 0;
  if (view->block_stats_mapping != nullptr) gpu_resource_unmap(view->block_stats_readback);
  view->block_stats_mapping = nullptr;
  gpu_release_and_null(view->block_stats_readback);
  if (view->luma_tiles_mapping != nullptr) gpu_resource_unmap(view->luma_tiles_readback);
  view->luma_tiles_mapping = nullptr;
  gpu_release_and_null(view->luma_tiles_readback);
  gpu_release_and_null(view->luma_tiles);
  analysis_readback_release(&view->analysis);
  if (view->micro_motion_mapping != nullptr) gpu_resource_unmap(view->micro_motion_readback);
  view->micro_motion_mapping = nullptr;
  gpu_release_and_null(view->micro_motion_readback);
  gpu_release_and_null(view->micro_motion);
  loop_cache_release(view);
  gpu_release_and_null(view->loop_fence);
  presenter_capture_release_all(view);
  // Clearing the flag lets presenter_register_decoder_surfaces run again. The count is cleared
  // with it, so it has to be set again before presenter_init_renderer lays out a new heap.
  view->decoder_surfaces_bound = 0;
  view->decoder_surface_count = 0;
  view->picture_shown = 0;
  view->present_pending = 0;
  view->presenting_slot = kNoSlot;
}

// A mapped readback buffer, or nothing (the feature stays off).
template <typename T>
void optional_readback(PlayerView* view, uint64_t bytes, GpuResource** buffer, T** mapping) {
  // The buffer stays mapped for its whole life. Errors are not written to `last_hresult`, since
  // the caller goes on without the feature.
  void* data = nullptr;
  if (gpu_create_buffer(view->core.device, kGpuHeapReadback, bytes, kStateCopyDest, buffer) == kHrOk &&
      gpu_resource_map(*buffer, &data) == kHrOk) {
    *mapping = static_cast<T*>(data);
    return;
  }
  // Buffer and mapping are either both set or both null, which lets callers test the mapping
  // alone.
  gpu_release_and_null(*buffer);
  *mapping = nullptr;
}

}  // namespace

// A value other than 1 or 2 gives RGBA8.
uint32_t presenter_output_dxgi_format(uint8_t output_format) {
  return output_format == 1 ? kFormatR10G10B10A2Unorm
                            : (output_format == 2 ? kFormatR16G16B16A16Float : kFormatR8G8B8A8Unorm);
}

// Overwrites the fields without releasing anything, so it is meant for a core that owns nothing
// yet. The nulls matter later: creation and teardown both use them to tell which objects exist.
void renderer_core_construct(RendererCore* c) {
  c->window = PresenterWindow{0, 0, nullptr, nullptr};
  c->device = nullptr;
  c->queue = nullptr;
  c->fence = nullptr;
  c->fence_value = 0;
  event_construct(&c->fence_event);
  c->swap_chain = nullptr;
  for (GpuResource*& b : c->back_buffers) b = nullptr;
  c->rtv_heap = nullptr;
  c->rtv_increment = 0;
  c->core_width = 0;
  c->core_height = 0;
  for (BackBufferFrame& f : c->back_buffer_frames) f = BackBufferFrame{nullptr, nullptr, 0};
  c->blit_root_signature = nullptr;
  c->blit_pipeline = nullptr;
  gpu_conversion_pipelines_construct(&c->conversion);
}

bool presenter_create_offscreen_targets(PlayerView* view, uint32_t width, uint32_t height) {
  RendererCore* c = &view->core;
  // The core's references to the old textures are given up before the ring replaces them.
  release_back_buffers(view);
  // Cleared first so that a non-zero value after the call belongs to this attempt; if the ring
  // leaves it at 0, E_FAIL is reported instead of a success code.
  view->output_ring.last_hresult = 0;
  if (!output_ring_create_textures(&view->output_ring, c->device, width, height, view->output_format, 0)) {
    int32_t hr = view->output_ring.last_hresult;
    view->last_hresult = hr != 0 ? hr : int32_t(kHrFail);
    return false;
  }
  for (uint32_t i = 0; i < kBackBuffers; ++i) {
    c->back_buffers[i] = view->output_ring.textures[i];
    // The ring keeps its own reference, so each side can release the texture independently.
    gpu_add_ref(c->back_buffers[i]);
  }
  return true;
}

bool presenter_create_device(PlayerView* view) {
  RendererCore* c = &view->core;
  uint32_t hr = gpu_device_create(&c->device);
  if (hr != kHrOk) return device_fail(view, hr);
  // A device can be created and already be lost; the removal reason is checked before anything is
  // built on it.
  hr = gpu_device_removed_reason(c->device);
  if (hr == kHrOk) hr = gpu_queue_create(c->device, kCommandListDirect, &c->queue);
  if (hr == kHrOk) hr = gpu_fence_create(c->device, 0, &c->fence);
  if (hr != kHrOk) return device_fail(view, hr);
  uint32_t os_error = 0;
  // A negative descriptor means that the event does not exist yet; one that is already open is
  // kept. It is auto-reset and starts unsignalled.
  if (c->fence_event.fd < 0 && !event_create(&c->fence_event, false, false, &os_error))
    return device_fail(view, kHrFail);
  if (view->offscreen != 0) {
    if (!output_ring_create_fences(&view->output_ring, c->device))
      return device_fail(view, uint32_t(view->output_ring.last_hresult));
    // This helper has already stored its HRESULT, so the failure is passed on without device_fail.
    if (!presenter_create_offscreen_targets(view, view->target_width, view->target_height)) return false;
  } else {
    hr = presenter_swap_create(view);
    if (hr != kHrOk) return device_fail(view, hr);
  }
  hr = gpu_descriptor_heap_create(c->device, kDescriptorHeapRtv, kBackBuffers, 0, &c->rtv_heap);
  if (hr != kHrOk) return device_fail(view, hr);
  c->rtv_increment = 1;  // the stand-in's descriptors are indexed one by one
  for (uint32_t i = 0; i < kBackBuffers; ++i) {
    hr = gpu_create_render_target_view(c->rtv_heap, i, c->back_buffers[i]);
    // `hr` is correct for either failure: if the view fails, make_list is skipped and the view's
    // error stays; otherwise make_list writes its own.
    if (hr != kHrOk || !make_list(c->device, &c->back_buffer_frames[i].allocator,
                                  &c->back_buffer_frames[i].command_list, &hr)) {
      return device_fail(view, hr);
    }
  }
  hr = gpu_conversion_pipelines_create(&c->conversion, c->device, uint32_t(cpu_simd_level()));
  // The signature has to exist before the blit pipeline that is built against it.
  if (hr == kHrOk) hr = create_blit_root_signature(c->device, &c->blit_root_signature);
  if (hr == kHrOk) hr = presenter_swap_create_blit_pipeline(view);
  if (hr != kHrOk) return device_fail(view, hr);
  // Optional: an overlay whose pipeline fails is not drawn; the picture still is.
  overlays_create_pipelines(view);
  c->core_width = view->target_width;
  c->core_height = view->target_height;
  presenter_refresh_period(view);
  return true;
}

// `decoder_surface_count`, the allocation size and the output format must be set beforehand, as
// the heap layout and the textures derive from them. Objects that are already present are kept,
// but their views are made anew because the descriptor heap is new.
bool presenter_init_renderer(PlayerView* view) {
  if (view->core.device == nullptr && !presenter_create_device(view)) return false;
  GpuDevice* device = view->core.device;
  uint32_t n = view->decoder_surface_count;
  // With n = 8 the heap has 2 x 8 + 39 = 55 entries: surface planes at 0 to 15, slot UAVs at 16 to
  // 31, slot SRVs at 32 to 47, and the single views from 48 to 54.
  uint32_t hr = gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, heap_descriptor_count(n), 1,
                                           &view->descriptor_heap);
  if (hr != kHrOk) return device_fail(view, hr);
  view->descriptor_increment = 1;
  uint32_t format = presenter_output_dxgi_format(view->output_format);
  uint32_t w = view->alloc_width, h = view->alloc_height;
  // Objects a folder session's earlier view left (view_part.h) are taken as
  // they are; only the views into them are made for this heap.
  if (view->last_shown == nullptr)
    hr = gpu_create_texture2d(device, w, h, format, kDeviceUnorderedAccessFlag, &view->last_shown);
  if (hr == kHrOk) hr = gpu_create_unordered_access_view(view->descriptor_heap, heap_last_shown_uav(n), view->last_shown, nullptr);
  // The motion buffer is sized by the pixel count of the allocation; a view with `host_child` set
  // does without it.
  if (hr == kHrOk && view->host_child == 0) {
    hr = gpu_conversion_ensure_motion_buffer(&view->core.conversion, device, w * h);
  }
  if (hr != kHrOk) return device_fail(view, hr);
  if (view->still_list == nullptr && !make_list(device, &view->still_allocator, &view->still_list, &hr)) {
    return device_fail(view, hr);
  }
  for (uint32_t s = 0; s < kPresentSlots; ++s) {
    PresentSlot* slot = &view->slots[s];
    if (slot->texture == nullptr)
      hr = gpu_create_texture2d(device, w, h, format, kDeviceUnorderedAccessFlag, &slot->texture);
    // An existing list short-circuits make_list. If make_list fails, it has put its error in `hr`,
    // which the check below picks up.
    if (hr == kHrOk && (slot->command_list != nullptr || make_list(device, &slot->allocator, &slot->command_list, &hr))) {
      hr = gpu_create_unordered_access_view(view->descriptor_heap, heap_slot_uav(n, s), slot->texture, nullptr);
    }
    if (hr != kHrOk) return device_fail(view, hr);
  }
  // Every picture is drawn into a slot and kept in the last-shown texture
  // from the first one on: their pages are made present here, before the
  // run, not while the first pictures wait for their deadlines.
  GpuResource* drawn[kPresentSlots + 1];
  // The slots fill the first kPresentSlots entries and the last-shown texture takes the extra one
  // at the end.
  for (uint32_t s = 0; s < kPresentSlots; ++s) drawn[s] = view->slots[s].texture;
  drawn[kPresentSlots] = view->last_shown;
  hr = gpu_make_resident(drawn, kPresentSlots + 1);
  if (hr != kHrOk) return device_fail(view, hr);
  if (view->pinned_texture == nullptr) {
    hr = gpu_create_texture2d(device, w, h, format, kDeviceUnorderedAccessFlag, &view->pinned_texture);
  }
  // When make_list fails the fence is skipped, and the error in `hr` is caught by the following
  // check.
  if (hr == kHrOk && (view->keep_list != nullptr || make_list(device, &view->keep_allocator, &view->keep_list, &hr)) &&
      view->loop_fence == nullptr) {
    hr = gpu_fence_create(device, 0, &view->loop_fence);
  }
  if (hr != kHrOk) return device_fail(view, hr);
  // The texture may come from an earlier view, so its content does not count as a pinned picture
  // of this one.
  view->pinned_valid = 0;
  // Optional: without it an A-B loop wraps by seeking.
  if (view->copy_queue == nullptr) loop_cache_create(view);
  // Optional: without them the presenter runs without GPU timings or analysis.
  uint64_t frequency = 0;
  // A heap taken over from an earlier view skips this block and keeps its frequency. A frequency
  // of 0 could not turn ticks into time, so timing stays off.
  if (view->timestamp_heap == nullptr && gpu_queue_timestamp_frequency(view->core.queue, &frequency) == kHrOk &&
      frequency != 0) {
    optional_readback(view, kTimestampReadbackBytes, &view->timestamp_readback, &view->timestamp_mapping);
    // Readback and query heap are useful only together: if either is missing, both are undone and
    // the heap pointer stays null.
    if (view->timestamp_mapping == nullptr ||
        gpu_timestamp_query_heap_create(device, kTimestampQueries, &view->timestamp_heap) != kHrOk) {
      if (view->timestamp_mapping != nullptr) gpu_resource_unmap(view->timestamp_readback);
      view->timestamp_mapping = nullptr;
      gpu_release_and_null(view->timestamp_readback);
      gpu_release_and_null(view->timestamp_heap);
    } else {
      view->timestamp_frequency = frequency;
    }
  }
  if (view->block_stats_mapping == nullptr) {
    optional_readback(view, kBlockStatsBytes, &view->block_stats_readback, &view->block_stats_mapping);
  }
  // The results need two buffers of equal size, one in GPU memory and one that the CPU can read,
  // each with a region per slot.
  if (view->luma_tiles_mapping == nullptr &&
      gpu_create_buffer(device, kGpuHeapDefault, kPresentSlots * kLumaTileBytes, kStateCommon, &view->luma_tiles) ==
          kHrOk) {
    optional_readback(view, kPresentSlots * kLumaTileBytes, &view->luma_tiles_readback, &view->luma_tiles_mapping);
  }
  // Without its readback the GPU-side buffer is of no use, so it is released and the feature is
  // wholly off.
  if (view->luma_tiles_mapping == nullptr) gpu_release_and_null(view->luma_tiles);
  // Same pairing as for the luma tiles; with 16 slots each buffer takes 16 x 16128 = 258048 bytes.
  if (view->micro_motion_mapping == nullptr &&
      gpu_create_buffer(device, kGpuHeapDefault, kPresentSlots * kMicroMotionBytes, kStateCommon, &view->micro_motion) ==
          kHrOk) {
    optional_readback(view, kPresentSlots * kMicroMotionBytes, &view->micro_motion_readback, &view->micro_motion_mapping);
  }
  if (view->micro_motion_mapping == nullptr) gpu_release_and_null(view->micro_motion);
  // The analyses read RGBA8 pixels; other output formats go without them.
  if (view->output_format == 0 && view->analysis.buffer == nullptr) analysis_readback_create(&view->analysis, device, w, h);
  view_pick_point_reset(&view->pick);
  // The slots also need shader-readable views, next to the UAVs made above, so that a converted
  // picture can be sampled afterwards.
  for (uint32_t s = 0; s < kPresentSlots; ++s) {
    hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_slot_srv(n, s), view->slots[s].texture, nullptr);
    if (hr != kHrOk) return device_fail(view, hr);
  }
  hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_last_shown_srv(n), view->last_shown, nullptr);
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_pinned_srv(n), view->pinned_texture, nullptr);
  if (hr != kHrOk) return device_fail(view, hr);
  return true;
}

// Checks the count and the format of each surface before it writes the first descriptor, so a
// rejected decoder leaves the heap untouched. The early false for a missing object or an existing
// binding does not set `last_hresult`; later failures do.
bool presenter_register_decoder_surfaces(PlayerView* view, const video::GpuDecoderSession* decoder) {
  if (view->core.device == nullptr || view->descriptor_heap == nullptr || decoder == nullptr ||
      view->decoder_surfaces_bound != 0) {
    return false;
  }
  uint32_t n = view->decoder_surface_count;
  // The heap was laid out for n surfaces; a different count would put surface views on top of the
  // slot views or leave gaps.
  if (decoder->surface_count != n) return device_fail(view, kHrInvalidArg);
  GpuResource* first = video::gpu_decoder_surface_texture(decoder, 0);
  if (first == nullptr) return device_fail(view, kHrInvalidArg);
  uint32_t format = first->desc.format;
  if (format != kFormatNv12 && format != kFormatP010) return device_fail(view, kHrInvalidArg);
  for (uint32_t i = 0; i < n; ++i) {
    GpuResource* t = video::gpu_decoder_surface_texture(decoder, i);
    if (t == nullptr || t->desc.format != format) return device_fail(view, kHrInvalidArg);
  }
  view->ten_bit_surfaces = format == kFormatP010 ? 1 : 0;
  // NV12 and P010 keep luma in plane 0 and interleaved chroma in plane 1, so each surface takes
  // two neighbouring descriptors: surface 3 uses entries 6 and 7.
  const GpuViewDesc luma{0, 0, 0, 0, 0}, chroma{0, 1, 0, 0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    GpuResource* t = video::gpu_decoder_surface_texture(decoder, i);
    uint32_t hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_surface_luma(i), t, &luma);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_surface_luma(i) + 1, t, &chroma);
    if (hr != kHrOk) return device_fail(view, hr);
  }
  if (view->still == nullptr) {
    // Created from the first surface's own description, so it matches the decoder's surfaces in
    // format and size.
    uint32_t hr = gpu_create_committed_resource(view->core.device, kGpuHeapDefault, first->desc, kStateCommon, &view->still);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_still_luma(n), view->still, &luma);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_still_luma(n) + 1, view->still, &chroma);
    if (hr != kHrOk) return device_fail(view, hr);
  }
  // The texture exists now, but no picture of this decoder has been copied into it.
  view->still_valid = 0;
  // Optional: without it the governor's neural level falls back to edge-directed.
  presenter_upscaler_create(view, uint32_t(first->desc.width), first->desc.height);
  // Set last, so a failure above leaves the surfaces unbound.
  view->decoder_surfaces_bound = 1;
  return true;
}

// Never waits: while something is still in flight it returns 1 and leaves `resize_pending` set, so
// the caller can try again on a later pass.
int32_t presenter_apply_resize(PlayerView* view) {
  if (view->present_pending != 0) return 1;
  // Tested before the loop because fence_passed answers false on a lost device, which would turn a
  // failure into an endless "not yet".
  if (gpu_fence_completed(view->core.fence) == UINT64_MAX) return 3;
  for (const BackBufferFrame& f : view->core.back_buffer_frames) {
    // The back buffers are about to be replaced, so the last submission that used each of them has
    // to be finished.
    if (!fence_passed(view, f.fence_value)) return 1;
  }
  uint32_t w = view->pending_width, h = view->pending_height;
  // If the size has come back to the current one, the buffers are kept and only the steps after
  // this block run.
  if (w != view->target_width || h != view->target_height) {
    if (view->offscreen != 0) {
      if (!presenter_create_offscreen_targets(view, w, h)) return 3;
    } else {
      uint32_t hr = presenter_swap_resize(view, w, h);
      if (hr != kHrOk) {
        view->last_hresult = int32_t(hr);
        return 3;
      }
    }
    // The render target heap is reused, and its entries still describe the old buffers until they
    // are rewritten.
    for (uint32_t i = 0; i < kBackBuffers; ++i) {
      uint32_t hr = gpu_create_render_target_view(view->core.rtv_heap, i, view->core.back_buffers[i]);
      if (hr != kHrOk) {
        view->last_hresult = int32_t(hr);
        return 3;
      }
    }
    // The new size is taken over only after the buffers and their views exist.
    view->target_width = w;
    view->target_height = h;
    ++view->resize_count;
  }
  overlays_layout(view);
  presenter_refresh_period(view);
  view->resize_pending = 0;
  // The new buffers hold no picture, so one has to be drawn even if no new frame arrives.
  view->redraw_requested = 1;
  return 0;
}

// Times are in 100 ns units: `first_present_time` covers the present alone, `first_present_total`
// also the composition flush after it.
bool presenter_first_present(PlayerView* view) {
  int64_t start = clock_now_100ns();
  uint32_t hr = presenter_swap_first_present(view);
  if (hr != kHrOk) return device_fail(view, hr);
  int64_t presented = clock_now_100ns();
  view->first_present_flush = presenter_swap_flush_composition(view);
  view->first_present_time = presented - start;
  view->first_present_total = clock_now_100ns() - start;
  return true;
}

bool presenter_gpu_flush(PlayerView* view) {
  RendererCore* c = &view->core;
  // Without a queue, fence or event, or with the device gone, there is no GPU work to wait for,
  // which counts as flushed.
  if (c->queue == nullptr || c->fence == nullptr || c->fence_event.fd < 0 || gpu_device_is_removed(c->device)) {
    return true;
  }
  // Queue signals run in order, so once this new value is reached, the work submitted to the queue
  // earlier is done too.
  uint64_t value = ++c->fence_value;
  uint32_t hr = gpu_queue_signal(c->queue, c->fence, value);
  if (hr == kHrOk) hr = gpu_fence_set_event_on_completion(c->fence, value, &c->fence_event);
  // A call that fails because the device went away is still a completed flush; other errors are
  // reported.
  if (hr != kHrOk) return gpu_device_is_removed(c->device) ? true : device_fail(view, hr);
  // No overall limit: the queue's waits are bounded (offscreen presents never
  // wait on the host's consumer fence), so the value is reached or the device goes.
  for (;;) {
    if (gpu_device_is_removed(c->device)) return true;
    // The fence value decides, not the event: a signal left over from an earlier wait only costs
    // another turn of the loop.
    if (gpu_fence_completed(c->fence) >= value) return true;
    WaitHandle handle = event_wait_handle(&c->fence_event);
    uint32_t r = wait_any(&handle, 1, kFlushSliceMs);
    // A timeout is the normal end of a slice; other results mean that the wait itself failed.
    if (r != kWaitObject0 && r != kWaitTimeout) return device_fail(view, hresult_from_win32(wait_last_error()));
  }
}

// Releases the view's objects but leaves the core in place; presenter_release_renderer takes that
// down.
bool presenter_destroy(PlayerView* view) {
  // The perception thread is stopped by its owner before the view goes.
  PresenterWindow* window = &view->core.window;
  // The record is cleared right after the hook has run, so a later presenter_release_renderer does
  // not destroy the window twice.
  if (window->destroy != nullptr) window->destroy(window);
  *window = PresenterWindow{0, 0, nullptr, nullptr};
  view->target_window = 0;
  event_destroy(&view->wake_event);
  bool flushed = true;
  if (view->core.device != nullptr) flushed = presenter_gpu_flush(view);
  // A folder session keeps the renderer of a window given to its next file;
  // what is left (or everything) is released here.
  if (flushed && view->part != nullptr) view_part_store(view->part, view);
  // Objects that were handed over to the part are no longer in the view, so this releases just the
  // remainder.
  release_view_objects(view);
  return flushed;
}

void presenter_release_view_objects(PlayerView* view) { release_view_objects(view); }

void presenter_release_core_objects(PlayerView* view) {
  RendererCore* c = &view->core;
  gpu_conversion_pipelines_release(&c->conversion);
  for (BackBufferFrame& f : c->back_buffer_frames) {
    release_list(&f.allocator, &f.command_list);
    // Goes back to 0 together with the core's counter below. presenter_create_device starts its
    // new fence at 0, and an old value such as 500 would make the buffer look busy until the new
    // fence got that far.
    f.fence_value = 0;
  }
  presenter_swap_release(view);
  gpu_release_and_null(c->blit_root_signature);
  gpu_release_and_null(c->rtv_heap);
  release_back_buffers(view);
  gpu_release_and_null(c->queue);
  gpu_release_and_null(c->fence);
  event_destroy(&c->fence_event);
  c->fence_value = 0;
  c->core_width = 0;
  c->core_height = 0;
}

void presenter_release_renderer(PlayerView* view) {
  RendererCore* c = &view->core;
  // A removed device will not complete the signal, so the wait is skipped for it.
  if (c->device != nullptr && c->queue != nullptr && c->fence != nullptr && !gpu_device_is_removed(c->device)) {
    uint64_t value = ++c->fence_value;
    // Uses its own bounded wait instead of presenter_gpu_flush, which has no overall limit, so
    // that teardown cannot hang on the GPU.
    if (gpu_queue_signal(c->queue, c->fence, value) == kHrOk) gpu_fence_wait_cpu(c->fence, value, nullptr, kReleaseWaitMs);
  }
  release_view_objects(view);
  overlays_release_gpu(view);
  presenter_release_core_objects(view);
  // The device goes after the objects created from it, and the window after the swap chain that
  // presents into it.
  gpu_release_and_null(c->device);
  if (c->window.destroy != nullptr) c->window.destroy(&c->window);
  c->window = PresenterWindow{0, 0, nullptr, nullptr};
}

}  // namespace media::render
