/*
 * Decodes pictures through a GPU decode session, copies the shown ones into output slots and
 * converts a slot's copy into a texture of the output ring. The adapter is constructed by the init
 * function, made usable by prepare, then fed by decode, whose copies render_output or
 * release_output gives up again. Copies and renders run on one queue and share one fence: the
 * adapter counts its signalled values, and slots and render sets remember the value of their last
 * work. A slot or ring texture is taken again only after the fence has passed that value. A fence
 * that reads all ones means the device is gone.
 */
#include "engine/host/host_gpu_video.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/status.h"
#include "engine/render/gpu_resources.h"
#include "engine/video/colour_description.h"

namespace media::sdk {

namespace {

using namespace media::platform;

constexpr uint32_t kWaitMs = 2000;
constexpr uint32_t kRingResourceFlags = 37;  // render target, unordered access, simultaneous access
// Output slots take two descriptors each, so slots 0 to 7 fill 0 to 15 and the three ring textures
// follow at 16 to 18. Changing the slot count means changing this base and the heap size together.
constexpr uint32_t kRingUavBase = 16;

// Shader parameters are 32-bit integers, so floats travel as their bit pattern: 1.0f becomes
// 0x3F800000, not 1.
uint32_t bits(float f) {
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  return u;
}

uint32_t ring_format(uint8_t code) {
  return code == 1 ? kFormatR10G10B10A2Unorm : code == 2 ? kFormatR16G16B16A16Float : kFormatR8G8B8A8Unorm;
}

// The all-ones value is tested first because it would otherwise compare as having passed every
// value, and work on a removed device would look finished.
bool fence_done(GpuFence* fence, uint64_t value) {
  const uint64_t done = gpu_fence_completed(fence);
  return done != UINT64_MAX && done >= value;
}

// The frame record stays as it was, since it is read only from a slot that was found in use.
void release_gpu_output_slot(HostGpuOutputSlot* s) {
  gpu_release_and_null(s->list);
  gpu_release_and_null(s->allocator);
  gpu_release_and_null(s->texture);
  s->fence_value = 0;
  s->picture = 0;
  s->in_use = 0;
}

// Fence values go back to 0 with the fence, because the next one starts at 0: a value kept from
// the old fence would make a render set look busy on the new device.
void release_device(HostGpuVideo* g) {
  render::output_ring_destroy(&g->ring);
  for (HostGpuRenderSet& r : g->renders) {
    gpu_release_and_null(r.list);
    gpu_release_and_null(r.allocator);
    r.fence_value = 0;
  }
  render::gpu_conversion_pipelines_release(&g->pipelines);
  gpu_release_and_null(g->heap);
  gpu_release_and_null(g->fence);
  gpu_release_and_null(g->queue);
  gpu_release_and_null(g->device);
  g->fence_value = 0;
}

// Made once; later calls find it, unless it was removed: a removed device
// never comes back, so the next prepare (a new open) makes a new one.
// Anything that fails takes back what was made.
bool ensure_device(HostGpuVideo* g) {
  if (g->device != nullptr && !gpu_device_is_removed(g->device)) return true;
  if (g->device != nullptr) release_device(g);
  uint32_t hr = gpu_device_create(&g->device);
  // Each step runs only while hr is still good, so the first failure skips the rest and ends in
  // the release below.
  if (hr == kHrOk) hr = gpu_queue_create(g->device, kCommandListDirect, &g->queue);
  if (hr == kHrOk) hr = gpu_fence_create(g->device, 0, &g->fence);
  if (hr == kHrOk) hr = render::gpu_conversion_pipelines_create(&g->pipelines, g->device, cpu_simd_level());
  if (hr == kHrOk) hr = gpu_descriptor_heap_create(g->device, kDescriptorHeapCbvSrvUav, kHostGpuDescriptors, 1, &g->heap);
  if (hr == kHrOk && !render::output_ring_create_fences(&g->ring, g->device)) hr = kHrFail;
  if (hr == kHrOk) {
    uint32_t support1 = 0, support2 = 0;
    hr = gpu_check_format_support(g->device, ring_format(g->output_format), &support1, &support2);
    // The conversion writes the ring textures through unordered access views, so a format without
    // typed store is refused here, not at the first render.
    if (hr == kHrOk && (support2 & kFormatSupport2UavTypedStore) == 0) hr = kHrDxgiUnsupported;
  }
  for (HostGpuRenderSet& r : g->renders) {
    if (hr == kHrOk) hr = gpu_command_allocator_create(g->device, kCommandListDirect, &r.allocator);
    if (hr == kHrOk) hr = gpu_command_list_create(g->device, kCommandListDirect, r.allocator, &r.list);
    // A command list is created open for recording. It is closed at once because the later reset
    // expects a closed list.
    if (hr == kHrOk) hr = gpu_command_list_close(r.list);
  }
  if (hr == kHrOk) return true;
  release_device(g);
  return false;
}

// Rewrites the descriptors along with the textures. Callers must have waited for the queue, as
// earlier renders may still use the old ones.
bool make_ring_textures(HostGpuVideo* g, uint32_t width, uint32_t height) {
  if (!render::output_ring_create_textures(&g->ring, g->device, width, height, g->output_format, kRingResourceFlags)) {
    return false;
  }
  for (uint32_t i = 0; i < kHostGpuRingTextures; ++i) {
    if (gpu_create_unordered_access_view(g->heap, kRingUavBase + i, g->ring.textures[i], nullptr) != kHrOk) return false;
    // Zero counts as finished on any live fence, so each new texture can be rendered into at once.
    g->renders[i].fence_value = 0;
  }
  return true;
}

// A cleared in_use flag is not enough: with the fence at 11, a released slot whose last render
// signals 12 is passed over. A removed device gives -1 too, the same answer as no free slot.
int32_t free_output_slot(HostGpuVideo* g) {
  const uint64_t done = gpu_fence_completed(g->fence);
  if (done == UINT64_MAX) return -1;
  for (uint32_t i = 0; i < kHostGpuOutputSlots; ++i) {
    const HostGpuOutputSlot& s = g->slots[i];
    if (!s.in_use && s.texture != nullptr && done >= s.fence_value) return static_cast<int32_t>(i);
  }
  return -1;
}

bool surface_reusable(const HostGpuVideo* g, const video::DecoderSurfaceEntry& e) {
  // Surface handles carry the generation in 32 bits, so a surface that has reached the largest
  // value is not used again, even when idle.
  if (e.generation >= 0xFFFFFFFFu) return false;
  if (!e.in_use) return true;
  // A surface in use comes back only when it was decoded and returned, is no longer held as a
  // reference, and both the decode and the copy that reads it have passed their fences. Dropping
  // one test could overwrite a picture still being read.
  return e.decoded && e.returned && !e.reference_hold && fence_done(g->decoder.decode_fence, e.last_decode_fence) &&
         (g->decoder.consumer_fence == nullptr || fence_done(g->decoder.consumer_fence, e.consumer_fence));
}

// The stand-in decoder reads a sample's own parameter sets beside it.
void pass_in_band_sets(HostGpuVideo* g, const uint8_t* au, uint32_t size, uint32_t length_size, bool h264) {
  uint8_t sets[2048];
  const uint32_t used = video::gpu_decoder_in_band_sets(au, size, length_size, h264, sets, sizeof sets);
  // A sample without parameter sets leaves the decoder's present ones alone.
  if (used != 0) video::gpu_decoder_set_parameter_sets(&g->decoder, sets, used);
}

}  // namespace

uint8_t host_gpu_output_format_code(uint32_t configured) { return configured == 1 || configured == 2 ? configured : 0; }

// Meant for raw storage: running it on an adapter with live device objects would overwrite their
// pointers without releasing them.
void host_gpu_video_init(HostGpuVideo* g) {
  new (g) HostGpuVideo();
  g->output_width = 1920;
  g->output_height = 1080;
  g->output_format = 0;
  g->device = nullptr;
  g->queue = nullptr;
  g->fence = nullptr;
  g->heap = nullptr;
  g->fence_value = 0;
  render::gpu_conversion_pipelines_construct(&g->pipelines);
  render::output_ring_construct(&g->ring);
  g->ring_skipped.store(0, std::memory_order_relaxed);
  g->last_hdr_time = kHostGpuNoTime;
  g->first_hdr = 1;
  video::gpu_decoder_config_defaults(&g->decoder);
  // Staging slots are 64 bytes: a DecodedFrame must fill one exactly, and decode copies 64 bytes
  // out of the request, which must not be shorter.
  static_assert(sizeof(video::DecodedFrame) == 64 && sizeof(video::GpuDecodeRequest) >= 64);
  core::spsc_ring_create_in(&g->decoded_ring, g->decoded_storage, kHostGpuStagingBytes, kHostGpuStagingSlots, 64);
  core::spsc_ring_create_in(&g->submission_ring, g->submission_storage, kHostGpuStagingBytes, kHostGpuStagingSlots,
                            64);
  for (HostGpuOutputSlot& s : g->slots) {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
  }
  for (HostGpuRenderSet& r : g->renders) r = HostGpuRenderSet{nullptr, nullptr, 0};
  input::track_info_construct_array(&g->track, 1);
  g->visible_height = 0;
  g->prepared = 0;
  g->ten_bit = 0;
  g->pending_output_size.store(0, std::memory_order_relaxed);
  g->pictures_decoded = g->pictures_copied = g->pictures_rendered = 0;
  g->outputs_released = g->renders_skipped = g->errors = 0;
}

bool host_gpu_video_wait(HostGpuVideo* g, uint32_t timeout_ms) {
  if (g->queue == nullptr || g->fence == nullptr) return true;
  // The signal is queued behind all earlier work, so reaching it proves that work done. With
  // fence_value 7 it signals 8, and 8 is recorded only if the signal was accepted, so a failed one
  // uses up no number.
  const uint64_t value = g->fence_value + 1;
  if (gpu_queue_signal(g->queue, g->fence, value) != kHrOk) return false;
  g->fence_value = value;
  if (fence_done(g->fence, value)) return true;
  return gpu_fence_wait_cpu(g->fence, value, nullptr, timeout_ms);
}

void host_gpu_video_destroy(HostGpuVideo* g) {
  g->shutdown();
  // shutdown returns early on an adapter that is not prepared, so the queue is waited for here as
  // well before the device objects go.
  host_gpu_video_wait(g, kWaitMs);
  release_device(g);
}

// Ends one file but keeps the device, pipelines and ring textures, which the next prepare can take
// over.
void HostGpuVideo::shutdown() {
  if (!prepared) return;
  // Copies and renders still queued use the slots' textures and command lists, so the wait comes
  // before their release.
  host_gpu_video_wait(this, kWaitMs);
  video::gpu_decoder_reset(&decoder);
  for (HostGpuOutputSlot& s : slots) release_gpu_output_slot(&s);
  while (core::spsc_ring_peek(&decoded_ring) != nullptr) core::spsc_ring_pop(&decoded_ring);
  while (core::spsc_ring_peek(&submission_ring) != nullptr) core::spsc_ring_pop(&submission_ring);
  prepared = 0;
}

bool HostGpuVideo::prepare(core::Arena* arena, const input::TrackInfo* t, uint32_t coded_width, uint32_t coded_height,
                           uint32_t visible, uint8_t ten, uint32_t reorder_depth) {
  // Preparing again first takes down the previous file, so a refusal below leaves the adapter
  // unprepared.
  shutdown();
  // Two slots are wanted beyond the reorder depth: with eight slots, depth 6 is accepted and 7
  // refused.
  if (output_width == 0 || output_height == 0 || reorder_depth + 2 > kHostGpuOutputSlots || coded_width > 8192 ||
      coded_height > 8192) {
    return false;
  }
  if (!ensure_device(this)) return false;
  // Cleared only once a working device exists, so a failed attempt keeps reporting the loss.
  lost = 0;
  video::GpuDecoderConfig c;
  c.kind = t->codec == input::kCodecHevc ? video::kGpuKindHevc : video::kGpuKindH264;
  c.coded_width = static_cast<uint16_t>(coded_width);
  c.coded_height = static_cast<uint16_t>(coded_height);
  c.surface_count = 16;
  // A size of zero means the container gave none, and 8 MiB is assumed.
  const uint64_t largest = t->max_sample_size != 0 ? t->max_sample_size : 8ull << 20;
  // Gives a multiple of 128 with at least 896 bytes to spare: 100000 becomes 101023 / 128 = 789,
  // times 128 = 100992. The next line sets a floor of 65536.
  const uint64_t rounded = (largest + 1023) / 128 * 128;
  c.bitstream_bytes = static_cast<uint32_t>(std::max<uint64_t>(rounded, 65536));
  c.first_epoch = 1;
  c.producer_tag = 1;
  c.return_tag = 2;
  c.ten_bit = ten;
  // The decoder is handed the adapter's own fence, the one whose values decode later passes as
  // consumer_fence_value.
  if (video::gpu_decoder_configure(&decoder, arena, device, fence, c) != video::kGpuOk) {
    video::gpu_decoder_reset(&decoder);
    return false;
  }
  if (parameter_set_bytes != 0) video::gpu_decoder_set_parameter_sets(&decoder, parameter_sets, parameter_set_bytes);
  // Slots take their description from a decoder surface because a whole-resource copy needs source
  // and destination of the same size and format.
  GpuResource* surface = video::gpu_decoder_surface_texture(&decoder, 0);
  uint32_t hr = surface != nullptr ? kHrOk : kHrFail;
  // Both views read the same texture: one channel for luma, two for chroma, with 16 bits per
  // channel for ten-bit video.
  const uint32_t luma_format = ten ? kFormatR16Unorm : kFormatR8Unorm;
  const uint32_t chroma_format = ten ? kFormatR16G16Unorm : kFormatR8G8Unorm;
  for (uint32_t i = 0; hr == kHrOk && i < kHostGpuOutputSlots; ++i) {
    HostGpuOutputSlot& s = slots[i];
    hr = gpu_create_committed_resource(device, kGpuHeapDefault, surface->desc, kStateCommon, &s.texture);
    if (hr == kHrOk) hr = gpu_command_allocator_create(device, kCommandListDirect, &s.allocator);
    if (hr == kHrOk) hr = gpu_command_list_create(device, kCommandListDirect, s.allocator, &s.list);
    if (hr == kHrOk) hr = gpu_command_list_close(s.list);
    const GpuViewDesc luma{luma_format, 0, 0, 0, 0}, chroma{chroma_format, 1, 0, 0, 0};
    // Slot i owns descriptors 2i and 2i + 1, for example 6 and 7 for slot 3; render_output finds
    // its table by the same rule.
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(heap, 2 * i, s.texture, &luma);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(heap, 2 * i + 1, s.texture, &chroma);
    s.fence_value = 0;
    s.picture = 0;
    s.in_use = 0;
  }
  if (hr != kHrOk) {
    // shutdown does nothing unless prepared is set, so it is set just long enough to have the
    // partly made slots and the decoder released.
    prepared = 1;
    shutdown();
    return false;
  }
  // Ring textures outlive shutdown and are kept when size and format still match. The null test
  // covers a ring that has none yet.
  if (ring.width != output_width || ring.height != output_height || ring.output_mode != output_format ||
      ring.textures[0] == nullptr) {
    if (!host_gpu_video_wait(this, kWaitMs)) {
      prepared = 1;
      shutdown();
      return false;
    }
    render::output_ring_release_textures(&ring);
    if (!make_ring_textures(this, output_width, output_height)) {
      prepared = 1;
      shutdown();
      return false;
    }
  }
  track = *t;
  visible_height = visible;
  ten_bit = ten;
  // The first HDR picture of the new file must not measure its time step from the last picture of
  // the old one.
  first_hdr = 1;
  last_hdr_time = kHostGpuNoTime;
  pictures_decoded = pictures_copied = pictures_rendered = outputs_released = renders_skipped = errors = 0;
  prepared = 1;
  return true;
}

// It cannot know whether the next picture will be shown, so it asks for a free output slot in
// every case.
bool HostGpuVideo::can_decode() {
  if (!prepared || !decoder.open || decoder.failed) return false;
  if (gpu_fence_completed(decoder.decode_fence) == UINT64_MAX || gpu_fence_completed(fence) == UINT64_MAX) {
    lost = 1;
    return false;
  }
  bool surface_free = false;
  for (uint32_t i = 0; i < decoder.surface_count && !surface_free; ++i) {
    surface_free = surface_reusable(this, decoder.surfaces[i]);
  }
  return surface_free && free_output_slot(this) >= 0;
}

// The order matters: everything that can answer "try later" comes before the decoder has accepted
// the picture, so the same sample can be offered again. After acceptance the answer is
// "submitted", even if the copy fails.
uint8_t HostGpuVideo::decode(const video::H264Picture* h264, const video::HevcPicture* hevc,
                             const input::SampleRecord* sample, const platform::BlockView* view, uint8_t want_output,
                             const engine::HostGpuReference* references, uint32_t reference_count, uint64_t* surface) {
  if (!prepared || (h264 == nullptr && hevc == nullptr)) return engine::kHostGpuRefused;
  int32_t slot_index = -1;
  if (want_output) {
    // The slot is only chosen here and marked in use after its copy is queued, so the early
    // returns have nothing to undo.
    slot_index = free_output_slot(this);
    if (slot_index < 0) return engine::kHostGpuTryLater;
  }
  video::GpuDecodeRequest request{};
  uint64_t* handles = nullptr;
  if (h264 != nullptr) {
    video::dxva_fill_h264_picture_params(&h264_dxva, &request, *h264, *sample, *view);
    handles = h264_dxva.reference_handles;
  } else {
    video::dxva_fill_hevc_picture_params(&hevc_dxva, &request, *hevc, *sample, *view);
    handles = hevc_dxva.reference_handles;
  }
  // The parser names references by frame slot and picture sequence; the
  // decoder by surface.
  for (uint64_t k = 0; k < request.reference_count; ++k) {
    // The low half is the frame slot and the high half its picture sequence: 0x0000000500000002
    // names slot 2, sequence 5.
    const uint32_t index = static_cast<uint32_t>(handles[k] & 0xFFFFFFFFu);
    const uint32_t generation = static_cast<uint32_t>(handles[k] >> 32);
    // A different sequence means the slot now holds another picture. Decoding against it would
    // predict from the wrong image, so the picture is refused.
    if (index >= reference_count || !references[index].valid || references[index].generation != generation) {
      ++errors;
      return engine::kHostGpuRefused;
    }
    handles[k] = references[index].surface;
  }
  // A visible bottom of 0 stands for no cropping, and the coded height is used. Rows less the
  // visible top is the height given to the colour merge.
  const uint32_t rows = request.visible_bottom != 0 ? request.visible_bottom : decoder.config.coded_height;
  request.colour = video::colour_description_merge(track, request.colour, rows - request.visible_top);
  request.output = want_output;
  // Must precede the submission, which may need sets that arrive with this very sample.
  pass_in_band_sets(this, view->data + sample->view_offset, sample->size, track.nal_length_size, h264 != nullptr);
  auto* staged = static_cast<video::DecodedFrame*>(core::spsc_ring_reserve(&decoded_ring));
  void* submitted = core::spsc_ring_reserve(&submission_ring);
  if (staged == nullptr || submitted == nullptr) return engine::kHostGpuTryLater;
  *staged = video::DecodedFrame{};
  const video::GpuDecoderResult r = video::gpu_decoder_submit_picture(&decoder, request, staged);
  // The reserved staging slots were not committed, so a busy or refused submission leaves nothing
  // in the rings.
  if (r == video::kGpuBusy) return engine::kHostGpuTryLater;
  if (r != video::kGpuSubmitted) {
    ++errors;
    return engine::kHostGpuRefused;
  }
  std::memcpy(submitted, &request, 64);
  core::spsc_ring_commit(&decoded_ring);
  core::spsc_ring_commit(&submission_ring);
  // Copied out before the pop, which frees the staging slot for the next picture.
  const video::DecodedFrame frame = *static_cast<const video::DecodedFrame*>(core::spsc_ring_peek(&decoded_ring));
  core::spsc_ring_pop(&decoded_ring);
  core::spsc_ring_peek(&submission_ring);
  core::spsc_ring_pop(&submission_ring);
  ++pictures_decoded;
  *surface = video::gpu_surface_handle(frame.surface_index, frame.surface_generation);
  // Every path after the submission passes this hold on. With a copy queued it goes out only once
  // the copy's fence value is known, so that surface_reusable keeps the surface until the copy has
  // read it.
  video::SurfaceHold hold{frame.surface_index, frame.surface_generation, frame.epoch, 2, 0};
  if (!want_output) {
    video::gpu_decoder_hold_surface(&decoder, hold);
    return engine::kHostGpuSubmitted;
  }
  HostGpuOutputSlot& s = slots[slot_index];
  GpuResource* source = video::gpu_decoder_surface_texture(&decoder, frame.surface_index);
  uint32_t hr = source != nullptr ? kHrOk : kHrFail;
  // An allocator may be reset only when the GPU has finished its commands; free_output_slot
  // checked that through the slot's fence value.
  if (hr == kHrOk) hr = gpu_command_allocator_reset(s.allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(s.list, s.allocator);
  if (hr == kHrOk) {
    gpu_cmd_barrier(s.list, source, kStateCommon, kStateCopySource);
    gpu_cmd_barrier(s.list, s.texture, kStateCommon, kStateCopyDest);
    gpu_cmd_copy_resource(s.list, s.texture, source);
    // Both textures return to the common state, which the next copy and render_output's barriers
    // name as their starting state.
    gpu_cmd_barrier(s.list, source, kStateCopySource, kStateCommon);
    gpu_cmd_barrier(s.list, s.texture, kStateCopyDest, kStateCommon);
    hr = gpu_command_list_close(s.list);
  }
  // The wait happens on the GPU queue, so the copy starts after the decode without blocking the
  // calling thread. It has to be queued before the execute.
  if (hr == kHrOk) hr = gpu_queue_wait(queue, decoder.decode_fence, frame.fence_value);
  if (hr == kHrOk) hr = gpu_queue_execute(queue, s.list);
  const uint64_t value = fence_value + 1;
  if (hr == kHrOk) hr = gpu_queue_signal(queue, fence, value);
  if (hr != kHrOk) {
    // Submitted all the same: the picture stays a reference, without a copy to show.
    video::gpu_decoder_hold_surface(&decoder, hold);
    ++errors;
    return engine::kHostGpuSubmitted;
  }
  fence_value = value;
  hold.consumer_fence_value = value;
  video::gpu_decoder_hold_surface(&decoder, hold);
  s.fence_value = value;
  // The surface handle is the key by which render_output and release_output find this slot.
  s.picture = *surface;
  s.frame = frame;
  s.in_use = 1;
  ++pictures_copied;
  return engine::kHostGpuSubmitted;
}

// Clears just the reference hold; the surface stays unavailable until its fences pass. A late
// handle is harmless to a newer picture, because the generation no longer matches.
void HostGpuVideo::release_reference(uint64_t handle) {
  if (!prepared) return;
  const uint32_t index = static_cast<uint32_t>(handle & 0xFFFFFFFFu);
  if (index >= decoder.surface_count) return;
  video::DecoderSurfaceEntry& e = decoder.surfaces[index];
  if (e.in_use && e.generation == static_cast<uint32_t>(handle >> 32)) e.reference_hold = 0;
}

// Gives up a picture without showing it. The fence value stays, so a copy still running keeps the
// slot from reuse; an unknown handle changes nothing.
void HostGpuVideo::release_output(uint64_t picture) {
  for (HostGpuOutputSlot& s : slots) {
    if (s.in_use && s.picture == picture) {
      s.in_use = 0;
      ++outputs_released;
      return;
    }
  }
}

// Cuts a window of size visible / zoom around the centre and shifts it to stay inside. For 1920 x
// 1080, zoom 2 and centre 0.5, the window is 960 x 540, left 480, top 270, right 1440, bottom 810.
HostGpuRect host_gpu_source_rect(uint32_t l, uint32_t t, uint32_t r, uint32_t b, float zoom, float centre_x,
                                 float centre_y) {
  const double w = static_cast<double>(r - l), h = static_cast<double>(b - t);
  // NaN needs its own test, as comparing it with 1 is false and it would reach the division.
  const double z = std::isnan(zoom) || zoom < 1.0f ? 1.0 : static_cast<double>(zoom);
  const double cw = w / z, ch = h / z;
  const float cx = static_cast<float>(w) * centre_x + static_cast<float>(l);
  const float cy = static_cast<float>(h) * centre_y + static_cast<float>(t);
  auto start = [](double lo, double hi, double size, double centre) {
    const double candidate = centre - size / 2;
    // A window past the far edge is moved back: size 960 in 0 to 1920 with centre 1800 would start
    // at 1320 and is set to 960. The argument order of max matters too: a NaN centre yields lo.
    const double s = candidate > hi - size ? hi - size : std::max(lo, candidate);
    const int64_t whole = static_cast<int64_t>(s);
    return static_cast<uint32_t>(std::max<int64_t>(whole, 0) & ~int64_t{1});
  };
  auto even_up = [](double x) {
    // Rounds to the nearest whole number, then up to even: 541.0 gives 542, while 540.0 stays.
    const uint64_t whole = static_cast<uint64_t>(x + 0.5);
    return static_cast<uint32_t>((whole + 1) & ~uint64_t{1});
  };
  HostGpuRect rect;
  rect.left = start(l, r, cw, cx);
  rect.top = start(t, b, ch, cy);
  // Rounding up can step past the visible edge, so the far sides are clipped to it.
  rect.right = std::min(rect.left + even_up(cw), r);
  rect.bottom = std::min(rect.top + even_up(ch), b);
  // If nothing is left after rounding and clipping, the whole visible rectangle is used.
  if (rect.right <= rect.left || rect.bottom <= rect.top) rect = HostGpuRect{l, t, r, b};
  return rect;
}

// Once the picture is found its slot is given up, whether or not the render succeeds, so a false
// result cannot be retried with the same handle.
bool HostGpuVideo::render_output(uint64_t picture, const engine::HostGpuView* view) {
  if (!prepared) return false;
  HostGpuOutputSlot* s = nullptr;
  for (HostGpuOutputSlot& candidate : slots) {
    if (candidate.in_use && candidate.picture == picture) s = &candidate;
  }
  if (s == nullptr) return false;
  s->in_use = 0;  // its fence value keeps the texture from reuse until the render is done
  // Reading and clearing in one exchange means a size stored by another thread at the same moment
  // is either taken now or kept for the next call. 1280 x 720 arrives as 1280 << 32 | 720.
  const uint64_t pending = pending_output_size.exchange(0, std::memory_order_acq_rel);
  if (pending != 0) {
    const uint32_t w = static_cast<uint32_t>(pending >> 32), h = static_cast<uint32_t>(pending & 0xFFFFFFFFu);
    // Renders into the old textures may still be running, so they are replaced only after the wait
    // succeeds.
    if ((w != ring.width || h != ring.height) && host_gpu_video_wait(this, kWaitMs)) {
      render::output_ring_release_textures(&ring);
      output_width = w;
      output_height = h;
      make_ring_textures(this, w, h);
    }
  }
  // Also catches a resize above that failed to make the new textures.
  if (ring.textures[0] == nullptr) return false;
  if (gpu_fence_completed(fence) == UINT64_MAX) {
    lost = 1;
    return false;
  }
  // The first texture from the next one on that is free and whose last
  // render has finished: one still being rendered into leaves the others
  // to try, not the picture to skip.
  uint32_t index = 0;
  bool claimed = false;
  for (uint32_t k = 1; k <= kHostGpuRingTextures && !claimed; ++k) {
    // With last_written at 1 the order tried is 2, 0, 1, so the latest picture's texture comes
    // last.
    index = (ring.last_written + k) % kHostGpuRingTextures;
    if (ring.textures[index] == nullptr || !fence_done(fence, renders[index].fence_value)) continue;
    // Set afresh on each round, because a failed exchange overwrites it with the state it found.
    // The exchange is atomic because the host's threads change these states too.
    uint32_t expected = render::kEntryFree;
    claimed = ring.entries[index].state.compare_exchange_strong(expected, render::kEntryWriting,
                                                               std::memory_order_acq_rel);
  }
  if (claimed) ring.last_written = index;
  if (!claimed) {
    ++ring.dropped;
    ring_skipped.fetch_add(1, std::memory_order_relaxed);
    ++renders_skipped;
    return false;
  }
  const video::DecodedFrame& f = s->frame;
  const uint32_t vr = f.visible_right != 0 ? f.visible_right : f.coded_width;
  const uint32_t vb = f.visible_bottom != 0 ? f.visible_bottom : f.coded_height;
  const HostGpuRect rect = host_gpu_source_rect(f.visible_left, f.visible_top, vr, vb, view->zoom, view->center_x,
                                                view->center_y);
  const double W = ring.width, H = ring.height;
  // The smaller ratio makes the whole rectangle fit without distortion and leaves bars on the
  // other axis.
  const double scale = std::min(W / (rect.right - rect.left), H / (rect.bottom - rect.top));
  const video::ColourDescription colour = video::colour_description_unpack(f.colour);
  const uint32_t transfer = colour.transfer;
  float peak_dt = 0.0f;
  uint32_t peak_flags = 0;
  // Only these two transfer codes move the HDR clock. The first such picture sends flag 1 and no
  // time step; one whose time is not later sends a step of 0 and leaves the clock.
  if (transfer == 16 || transfer == 18) {
    if (first_hdr) {
      first_hdr = 0;
      last_hdr_time = view->pts;
      peak_flags = 1;
    } else if (view->pts > last_hdr_time) {
      // Times count ten million units per second, so a difference of 400000 becomes 0.04 seconds.
      peak_dt = static_cast<float>(static_cast<double>(view->pts - last_hdr_time) / 1e7);
      last_hdr_time = view->pts;
    }
  }
  render::Parameters p{};
  p.width = ring.width;
  p.height = ring.height;
  p.codedWidth = f.coded_width;
  p.codedHeight = f.coded_height;
  p.left = rect.left;
  p.top = rect.top;
  p.right = rect.right;
  p.bottom = rect.bottom;
  p.matrixId = colour.matrix;
  p.fullRange = colour.full_range;
  p.primaries = colour.primaries;
  p.transfer = transfer;
  p.tenBit = ten_bit;
  p.peakMode = 0;
  p.fixedPeakBits = bits(1000.0f);
  p.targetBits = bits(203.0f);
  p.reconstruction = 1;
  p.sharpnessBits = bits(0.0f);
  p.noiseBits = bits(0.02f);
  p.chromaMode = 1;
  p.peakDtBits = bits(peak_dt);
  p.peakFlags = peak_flags;
  p.filterFlags = output_format == 0 ? 0x8B : output_format == 1 ? 0x189 : 0x389;
  p.pictureFlags = 0;
  p.brightnessBits = bits(0.0f);
  p.contrastBits = bits(1.0f);
  p.saturationBits = bits(1.0f);
  p.gammaBits = bits(1.0f);
  p.liftBits = bits(0.0f);
  p.microBits = bits(1.0f);
  // The view maps output positions back to source positions, hence the inverse scale. For a 1920 x
  // 800 rectangle in a 1920 x 1080 output, scale is 1 and viewT1 is 280 * -0.5 = -140, so output
  // row 140 lands on source row 0.
  p.viewM0 = p.viewM3 = bits(static_cast<float>(1.0 / scale));
  p.viewM1 = p.viewM2 = bits(0.0f);
  p.viewT0 = bits(static_cast<float>((W - scale * (rect.right - rect.left)) * -0.5 / scale));
  p.viewT1 = bits(static_cast<float>((H - scale * (rect.bottom - rect.top)) * -0.5 / scale));

  const uint32_t slot_index = static_cast<uint32_t>(s - slots);
  HostGpuRenderSet& set = renders[index];
  GpuResource* target = ring.textures[index];
  // The search above accepted this texture only after its last render had passed the fence, so its
  // allocator is free to reset.
  uint32_t hr = gpu_command_allocator_reset(set.allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(set.list, set.allocator);
  if (hr == kHrOk) {
    gpu_cmd_barrier(set.list, s->texture, kStateCommon, kStateNonPixelShaderResource);
    gpu_cmd_barrier(set.list, target, kStateCommon, kStateUnorderedAccess);
    gpu_cmd_set_descriptor_heaps(set.list, heap);
    render::gpu_conversion_record(&pipelines, set.list, render::GpuTable{heap, 2 * slot_index},
                                  render::GpuTable{heap, kRingUavBase + index}, p, nullptr);
    gpu_cmd_barrier(set.list, s->texture, kStateNonPixelShaderResource, kStateCommon);
    gpu_cmd_barrier(set.list, target, kStateUnorderedAccess, kStateCommon);
    hr = gpu_command_list_close(set.list);
  }
  // A texture may be marked free while the host's GPU work still reads it. A nonzero value makes
  // the queue wait for that work before overwriting; 0 needs no wait.
  const uint64_t consumer = ring.entries[index].consumer_value.load(std::memory_order_acquire);
  if (hr == kHrOk && consumer != 0) hr = gpu_queue_wait(queue, ring.consumer_fence, consumer);
  if (hr == kHrOk) hr = gpu_queue_execute(queue, set.list);
  const uint64_t value = fence_value + 1;
  if (hr == kHrOk) hr = gpu_queue_signal(queue, fence, value);
  if (hr != kHrOk) {
    // The claim must be undone, or the texture would stay marked as being written and later
    // searches would pass it over.
    ring.entries[index].state.store(render::kEntryFree, std::memory_order_release);
    ++errors;
    return false;
  }
  // Recorded before publishing, because the render is already queued whether or not the publish
  // succeeds. The slot's value moves on from the copy to this render.
  fence_value = value;
  set.fence_value = value;
  s->fence_value = value;
  if (!render::output_ring_publish(&ring, queue, index, view->pts, transfer)) {
    ++errors;
    return false;
  }
  ++pictures_rendered;
  return true;
}

// Shown pictures are dropped and the HDR clock restarts even when the epoch is not newer and the
// result is false. Slot fence values remain, so running GPU work still blocks reuse, and reference
// holds are not touched here.
bool HostGpuVideo::reset(uint32_t epoch) {
  if (!prepared) return false;
  for (HostGpuOutputSlot& s : slots) s.in_use = 0;
  first_hdr = 1;
  last_hdr_time = kHostGpuNoTime;
  if (epoch > decoder.current_epoch) {
    decoder.current_epoch = epoch;
    return true;
  }
  return false;
}

}  // namespace media::sdk
