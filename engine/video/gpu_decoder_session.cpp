/*
 * Runs one GPU picture session that either decodes H.264 or HEVC or uploads CPU pictures, and
 * hands out the results as numbered surfaces. Configure allocates the tables and opens the device
 * objects; each submit or upload then validates its input, takes a recyclable surface, records
 * command lists and queues them under the next value of one fence counter. A surface comes back
 * into use only after the consumer has returned it, its reference hold is released and both the
 * decode and the consumer fence have passed. Handles carry a generation, so one kept too long
 * stops resolving. Flush, close and reopen rely on the same bookkeeping, and a GPU failure sets a
 * flag that blocks further pictures until the session is reopened or reset.
 */
#include "engine/video/gpu_decoder_session.h"

#include <cstring>

#include "engine/platform/clock/clock.h"

namespace media::video {

using namespace media::platform;

namespace {

// Submissions stop at this counter value, which leaves a little room for the extra value quiesce
// signals. The numbers must stay below UINT64_MAX, because a fence reading that value is taken as
// a removed device.
constexpr uint64_t kFenceLimit = 0xFFFFFFFFFFFFFFFDull;

// Records the result, and for a failure code marks the session failed and asks the device whether
// it was removed, so the caller can tell a lost device from an ordinary error. A success code is
// only recorded and gives kGpuOk.
GpuDecoderResult failure_path(GpuDecoderSession* s, uint32_t hr) {
  s->last_hresult = hr;
  if (!hresult_failed(hr)) return kGpuOk;
  s->failed = 1;
  if (s->device != nullptr && hresult_failed(gpu_device_removed_reason(s->device))) return kGpuDeviceRemoved;
  return kGpuFailed;
}

// Used when a fence reads UINT64_MAX. The session is marked failed in either case; the device's
// own removal reason only decides which result the caller gets.
GpuDecoderResult device_gone(GpuDecoderSession* s) {
  s->last_hresult = kHrDeviceRemoved;
  s->failed = 1;
  return hresult_failed(gpu_device_removed_reason(s->device)) ? kGpuDeviceRemoved : kGpuFailed;
}

// Splits a handle into the surface index (low 32 bits) and the generation (high 32 bits):
// 0x0000000200000003 is surface 3 in its second generation. The index is checked before the table
// is read. A surface that has been freed or taken again no longer matches, so the result is null
// for stale handles.
DecoderSurfaceEntry* lookup(const GpuDecoderSession* s, uint64_t handle) {
  const uint32_t index = uint32_t(handle);
  const uint32_t generation = uint32_t(handle >> 32);
  if (s->surfaces == nullptr || index >= s->surface_count) return nullptr;
  DecoderSurfaceEntry* e = &s->surfaces[index];
  if (e->in_use == 0 || e->generation != generation) return nullptr;
  return e;
}

// The first surface that is free, or decoded, returned, unheld and past both
// fences; never one whose generation reached the end.
bool take_surface(GpuDecoderSession* s, uint64_t decode_done, uint64_t consumer_done, uint64_t* handle) {
  for (uint32_t i = 0; i < s->surface_count; ++i) {
    DecoderSurfaceEntry& e = s->surfaces[i];
    // Skipping an entry at the top value keeps the increment below from wrapping to a generation
    // that old handles may still carry.
    if (e.generation >= 0xFFFFFFFFu) continue;
    // last_decode_fence also moves when a later picture reads this surface as a reference, so the
    // test covers decodes that read it as well as the one that wrote it. A surface decoded not for
    // output still needs its return recorded before it counts here.
    const bool recyclable = e.in_use != 0 && e.reference_hold == 0 && e.returned != 0 && e.decoded != 0 &&
                            e.last_decode_fence <= decode_done && e.consumer_fence <= consumer_done;
    if (e.in_use != 0 && !recyclable) continue;
    // The generation grows before the handle is built, so handles from the previous use fail
    // lookup from this point on. A fresh entry starts at zero and gives out generation 1.
    e.generation += 1;
    e.last_decode_fence = 0;
    e.consumer_fence = 0;
    e.in_use = 1;
    e.decoded = 0;
    e.reference_hold = 0;
    e.returned = 0;
    e.not_for_output = 0;
    *handle = gpu_surface_handle(i, e.generation);
    return true;
  }
  return false;
}

// Long enough for a sanitised build's slowest conversion on a loaded
// machine; short enough that a consumer who never signals its release fence
// cannot hang a close for ever.
inline constexpr int64_t kFenceWaitLimit = 30 * 10000000LL;

// Waits until the fence reaches the value; a null fence or value zero needs no wait. It returns
// false on a failed event call, a failed wait, a removed device or after 30 seconds. Only the
// event call failure sets last_hresult here, so quiesce substitutes a general failure code when
// none is recorded.
bool wait_fence(GpuDecoderSession* s, GpuFence* fence, uint64_t value) {
  if (fence == nullptr || value == 0 || gpu_fence_completed(fence) >= value) return true;
  const uint32_t hr = gpu_fence_set_event_on_completion(fence, value, &s->wait_event);
  if (hresult_failed(hr)) {
    s->last_hresult = hr;
    return false;
  }
  const int64_t deadline = clock_now_100ns() + kFenceWaitLimit;
  for (;;) {
    WaitHandle h = event_wait_handle(&s->wait_event);
    const uint32_t r = wait_any(&h, 1, 100);
    // The event is shared by all waits of the session, so waking up is not proof by itself; the
    // fence value is read again and decides.
    if (r == kWaitObject0) return gpu_fence_completed(fence) >= value;
    if (r != kWaitTimeout) return false;
    // The short wait slices exist for these checks: a removed device or a value reached without a
    // wake-up is noticed on the next round instead of at the deadline.
    if (gpu_device_removed_reason(s->device) != 0) return false;
    if (gpu_fence_completed(fence) >= value) return true;
    if (clock_now_100ns() >= deadline) return false;
  }
}

// Drains the session: signals a new value behind all queued work, then waits for both own fences
// and for the highest value a consumer has promised. With a counter of zero nothing was ever
// queued and there is nothing to wait for.
GpuDecoderResult quiesce(GpuDecoderSession* s) {
  if (s->fence_counter == 0) return kGpuOk;
  const uint64_t n = ++s->fence_counter;
  uint32_t hr = gpu_queue_signal(s->copy_queue, s->copy_fence, n);
  // An upload session has no decode queue. Its uploads signal decode_fence from the copy queue, so
  // the closing signal must come from that queue too, behind them.
  if (hr == kHrOk) hr = gpu_queue_signal(s->decode_queue != nullptr ? s->decode_queue : s->copy_queue, s->decode_fence, n);
  if (hr != kHrOk) return failure_path(s, hr);
  if (!wait_fence(s, s->copy_fence, n) || !wait_fence(s, s->decode_fence, n) ||
      !wait_fence(s, s->consumer_fence, s->highest_consumer_fence)) {
    return failure_path(s, hresult_failed(s->last_hresult) ? s->last_hresult : kHrFail);
  }
  return kGpuOk;
}

// Drops the device objects but keeps the surface and picture tables, the parameter sets and the
// configuration, which reopen needs. It does not wait for the GPU; callers settle that first. It
// must also cope with a half-built session, because open_fail calls it after any step of opening.
void release_objects(GpuDecoderSession* s) {
  s->open = 0;
  for (uint32_t i = 0; s->pictures != nullptr && i < s->surface_count; ++i) {
    SurfacePictureRecord& p = s->pictures[i];
    gpu_release_and_null(p.decode_list);
    gpu_release_and_null(p.copy_list);
    gpu_release_and_null(p.copy_allocator);
    gpu_release_and_null(p.decode_allocator);
    // Buffers are unmapped before their reference is dropped, and the mapping pointer is cleared
    // so that a second call does not unmap again.
    if (p.upload != nullptr && p.upload_mapping != nullptr) gpu_resource_unmap(p.upload);
    p.upload_mapping = nullptr;
    gpu_release_and_null(p.upload);
    gpu_release_and_null(p.bitstream);
    gpu_release_and_null(p.texture);
  }
  for (StagingBuffer& b : s->staging) {
    if (b.buffer != nullptr && b.mapping != nullptr) gpu_resource_unmap(b.buffer);
    b.mapping = nullptr;
    b.fence_value = 0;
    gpu_release_and_null(b.buffer);
  }
  if (s->readback != nullptr && s->readback_mapping != nullptr) gpu_resource_unmap(s->readback);
  s->readback_mapping = nullptr;
  gpu_release_and_null(s->readback);
  gpu_release_and_null(s->query_heap);
  gpu_release_and_null(s->decoder_heap);
  gpu_release_and_null(s->decoder);
  // The bitstream buffers are placed inside this heap, so they are released in the loop above
  // before the heap goes.
  gpu_release_and_null(s->bitstream_heap);
  gpu_release_and_null(s->copy_queue);
  gpu_release_and_null(s->decode_queue);
  gpu_release_and_null(s->copy_fence);
  gpu_release_and_null(s->decode_fence);
  gpu_release_and_null(s->consumer_fence);
  gpu_release_and_null(s->device);
  event_destroy(&s->wait_event);
}

GpuResourceDesc texture_desc(const GpuDecoderSession* s, uint32_t height) {
  return gpu_texture2d_desc(s->config.coded_width, height, s->config.ten_bit != 0 ? kFormatP010 : kFormatNv12);
}

// Common exit for a failed open. Everything created so far is released, including the device and
// consumer fence references taken by gpu_decoder_open, so the device pointer is null again
// afterwards.
GpuDecoderResult open_fail(GpuDecoderSession* s, GpuDecoderResult result, uint32_t hr) {
  s->last_hresult = hr;
  release_objects(s);
  return result;
}

// Creates what both session kinds share. Both fences start at zero, matching a fence counter of
// zero: the first submission signals 1. On failure it has already released everything, so callers
// just pass the result on.
GpuDecoderResult create_common(GpuDecoderSession* s) {
  uint32_t hr = gpu_queue_create(s->device, kCommandListCopy, &s->copy_queue);
  if (hr == kHrOk) hr = gpu_fence_create(s->device, 0, &s->copy_fence);
  if (hr == kHrOk) hr = gpu_fence_create(s->device, 0, &s->decode_fence);
  if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  uint32_t os_error = 0;
  if (!event_create(&s->wait_event, false, false, &os_error)) {
    // Error number zero would convert to a success code, so a general failure takes its place.
    return open_fail(s, kGpuFailed, hresult_from_win32(os_error == 0 ? kErrorGenFailure : os_error));
  }
  return kGpuOk;
}

// Opens a decoding session: asks what the driver supports, creates decoder, heaps, queues and
// query readback, then one set of buffers and command lists per surface. Unsupported formats and
// profiles are reported as kGpuUnsupported, so a caller can tell them from a failing device.
GpuDecoderResult open_decode(GpuDecoderSession* s) {
  const bool hevc = s->config.kind == kGpuKindHevc;
  const uint8_t profile = !hevc ? kVideoProfileH264 : s->config.ten_bit != 0 ? kVideoProfileHevcMain10
                                                                             : kVideoProfileHevcMain;
  const uint32_t format = s->config.ten_bit != 0 ? kFormatP010 : kFormatNv12;
  GpuDecodeSupportQuery q{};
  q.profile = profile;
  q.width = s->config.coded_width;
  q.height = s->config.coded_height;
  q.format = format;
  q.frame_rate_numerator = 60;
  q.frame_rate_denominator = 1;
  uint32_t hr = gpu_check_decode_support(s->device, &q);
  if (hresult_failed(hr)) return open_fail(s, kGpuUnsupported, hr);
  // The same texture is decode output, later reference and the consumer's picture, so a driver
  // that insists on separate reference-only textures cannot be used.
  if ((q.support_flags & kDecodeSupportSupported) == 0 || q.tier < kVideoDecodeTier2 ||
      (q.configuration_flags & kDecodeConfigReferenceOnly) != 0) {
    return open_fail(s, kGpuUnsupported, kHrDxgiUnsupported);
  }
  // A consumer samples luma and interleaved chroma as separate planes, so the one-channel and the
  // two-channel format must both be usable in shaders.
  const uint32_t planes[2] = {s->config.ten_bit != 0 ? kFormatR16Unorm : kFormatR8Unorm,
                              s->config.ten_bit != 0 ? kFormatR16G16Unorm : kFormatR8G8Unorm};
  for (uint32_t f : planes) {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    hr = gpu_check_format_support(s->device, f, &s1, &s2);
    if (hresult_failed(hr) || (s1 & kFormatSupport1ShaderSample) == 0) return open_fail(s, kGpuUnsupported, hr);
  }
  hr = gpu_video_decoder_create_threaded(s->device, 0, profile, s->config.decode_threads, &s->decoder);
  if (hr == kHrOk) {
    hr = gpu_video_decoder_heap_create(s->device, profile, s->config.coded_width, s->config.coded_height, format,
                                       s->surface_count, s->config.bitstream_bytes, &s->decoder_heap);
  }
  if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  uint32_t height = s->config.coded_height;
  // Rounds up to a multiple of 32 when the driver asks for it: 1080 becomes 1088, while 1088
  // stays. Only the texture grows; frames still report the configured coded height.
  if ((q.configuration_flags & kDecodeConfigHeightAlignment) != 0) height = (height + 31u) & ~31u;
  s->surface_height = height;
  const GpuResourceDesc tex = texture_desc(s, height);
  const GpuResourceDesc bits = gpu_buffer_desc(s->config.bitstream_bytes);
  uint64_t tex_size = 0;
  uint64_t tex_align = 0;
  uint64_t bits_size = 0;
  uint64_t bits_align = 0;
  gpu_resource_allocation_info(s->device, tex, &tex_size, &tex_align);
  gpu_resource_allocation_info(s->device, bits, &bits_size, &bits_align);
  // The division guards the heap size product below against overflow; configure has ensured a
  // surface count of at least two.
  if (tex_size == kGpuSizeInvalid || bits_size == kGpuSizeInvalid || bits_size > UINT64_MAX / s->surface_count) {
    return open_fail(s, kGpuFailed, kHrInvalidArg);
  }
  // One heap holds the bitstream buffers of all surfaces, buffer i at offset i * bits_size.
  hr = gpu_heap_create(s->device, kGpuHeapDefault, bits_size * s->surface_count, bits_align,
                       kHeapFlagAllowOnlyBuffers, &s->bitstream_heap);
  if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  const GpuDecoderResult common = create_common(s);
  if (common != kGpuOk) return common;
  hr = gpu_queue_create(s->device, kCommandListVideoDecode, &s->decode_queue);
  if (hr == kHrOk) hr = gpu_query_heap_create(s->device, s->surface_count, &s->query_heap);
  if (hr == kHrOk) {
    // Each surface owns 32 bytes of decode statistics at index * 32; twenty surfaces need 640
    // bytes. The buffer stays mapped so that poll can copy from it directly.
    hr = gpu_create_committed_resource(s->device, kGpuHeapReadback, gpu_buffer_desc(uint64_t(s->surface_count) * 32),
                                       kStateCopyDest, &s->readback);
  }
  void* map = nullptr;
  if (hr == kHrOk) hr = gpu_resource_map(s->readback, &map);
  if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  s->readback_mapping = static_cast<uint8_t*>(map);
  for (uint32_t i = 0; i < s->surface_count; ++i) {
    SurfacePictureRecord& p = s->pictures[i];
    hr = gpu_create_committed_resource(s->device, kGpuHeapDefault, tex, kStateCommon, &p.texture);
    if (hr == kHrOk) {
      hr = gpu_create_placed_resource(s->device, s->bitstream_heap, uint64_t(i) * bits_size, bits, kStateCommon,
                                      &p.bitstream);
    }
    if (hr == kHrOk) hr = gpu_create_committed_resource(s->device, kGpuHeapUpload, bits, kStateGenericRead, &p.upload);
    if (hr == kHrOk) hr = gpu_resource_map(p.upload, &map);
    if (hr == kHrOk) {
      p.upload_mapping = static_cast<uint8_t*>(map);
      hr = gpu_command_allocator_create(s->device, kCommandListCopy, &p.copy_allocator);
    }
    if (hr == kHrOk) hr = gpu_command_allocator_create(s->device, kCommandListVideoDecode, &p.decode_allocator);
    if (hr == kHrOk) hr = gpu_command_list_create(s->device, kCommandListCopy, p.copy_allocator, &p.copy_list);
    // A new command list is open for recording, but submit begins by resetting it, which needs a
    // closed list.
    if (hr == kHrOk) hr = gpu_command_list_close(p.copy_list);
    if (hr == kHrOk) {
      hr = gpu_command_list_create(s->device, kCommandListVideoDecode, p.decode_allocator, &p.decode_list);
    }
    if (hr == kHrOk) hr = gpu_command_list_close(p.decode_list);
    if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  }
  return kGpuOk;
}

// Opens an upload session, which needs only a copy queue, one texture and copy list per surface,
// and a ring of mapped staging buffers. No decoder, query heap or readback buffer exists here, so
// shared code tests for null before using them.
GpuDecoderResult open_upload(GpuDecoderSession* s) {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  uint32_t hr = gpu_check_format_support(s->device, s->config.ten_bit != 0 ? kFormatP010 : kFormatNv12, &s1, &s2);
  if (hresult_failed(hr) || (s1 & kFormatSupport1Texture2D) == 0) return open_fail(s, kGpuUnsupported, hr);
  const GpuResourceDesc tex = texture_desc(s, s->config.coded_height);
  s->surface_height = s->config.coded_height;
  uint64_t total = 0;
  // The device decides offset and row pitch of both planes inside a staging buffer. Upload must
  // copy rows to this layout, since its pitch can differ from the source's.
  gpu_copyable_footprints(tex, 0, 2, 0, s->staging_planes, s->staging_rows, nullptr, &total);
  if (total == 0 || total == kGpuSizeInvalid) return open_fail(s, kGpuFailed, kHrInvalidArg);
  s->staging_bytes = total;
  const GpuDecoderResult common = create_common(s);
  if (common != kGpuOk) return common;
  for (uint32_t i = 0; i < s->surface_count; ++i) {
    SurfacePictureRecord& p = s->pictures[i];
    hr = gpu_create_committed_resource(s->device, kGpuHeapDefault, tex, kStateCommon, &p.texture);
    if (hr == kHrOk) hr = gpu_command_allocator_create(s->device, kCommandListCopy, &p.copy_allocator);
    if (hr == kHrOk) hr = gpu_command_list_create(s->device, kCommandListCopy, p.copy_allocator, &p.copy_list);
    if (hr == kHrOk) hr = gpu_command_list_close(p.copy_list);
    if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
  }
  for (StagingBuffer& b : s->staging) {
    void* map = nullptr;
    hr = gpu_create_committed_resource(s->device, kGpuHeapUpload, gpu_buffer_desc(total), kStateGenericRead, &b.buffer);
    if (hr == kHrOk) hr = gpu_resource_map(b.buffer, &map);
    if (hr != kHrOk) return open_fail(s, kGpuFailed, hr);
    b.mapping = static_cast<uint8_t*>(map);
    b.fence_value = 0;
  }
  s->next_staging = 0;
  return kGpuOk;
}

// Builds the frame record for the consumer. The handle is split back into index and generation,
// which the consumer gives back through gpu_decoder_hold_surface, and n is the decode_fence value
// to wait for before reading the texture. Clearing the record first leaves no stale bytes in
// fields not set here.
void fill_frame(const GpuDecoderSession* s, DecodedFrame* f, int64_t pts, int64_t duration, uint64_t n,
                uint64_t handle, uint32_t colour, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                bool output) {
  std::memset(f, 0, sizeof *f);
  f->pts = pts;
  f->duration = duration;
  f->fence_value = n;
  f->surface_index = uint32_t(handle);
  f->surface_generation = uint32_t(handle >> 32);
  f->epoch = s->current_epoch;
  f->producer_tag = s->config.producer_tag;
  f->colour = colour;
  f->coded_width = s->config.coded_width;
  f->coded_height = s->config.coded_height;
  f->visible_left = left;
  f->visible_top = top;
  f->visible_right = right;
  f->visible_bottom = bottom;
  f->format = s->config.ten_bit != 0 ? kFrameFormatP010 : kFrameFormatNv12;
  f->flags = output ? 0 : kFrameNotForOutput;
}

}  // namespace

// Must run before configure, which expects null device and table pointers. It zeroes the whole
// session without releasing anything, so it must not be called while objects are open;
// gpu_decoder_reset closes first.
void gpu_decoder_config_defaults(GpuDecoderSession* session) {
  std::memset(static_cast<void*>(session), 0, sizeof *session);
  event_construct(&session->wait_event);
  GpuDecoderConfig& c = session->config;
  c.kind = kGpuKindH264;
  c.coded_width = 1920;
  // H.264 sizes must be multiples of 16, and 1080 is not: 1080 / 16 = 67.5. The coded height is
  // therefore 1088, and the visible rectangle crops it.
  c.coded_height = 1088;
  c.surface_count = 20;
  c.bitstream_bytes = 4194304;
  c.first_epoch = 1;
  c.producer_tag = 1;
  c.return_tag = 2;
  c.ten_bit = 0;
  // One thread until the slice-threaded decoder is understood in the
  // player: with it, the window resize scenario stalls.
  c.decode_threads = 1;
}

// Checks the configuration, allocates the tables from the arena and opens the session. It works
// once per session: the tables stay set even if opening fails, so another configure needs
// gpu_decoder_reset first, while gpu_decoder_reopen can retry with the same tables.
GpuDecoderResult gpu_decoder_configure(GpuDecoderSession* s, core::Arena* arena, GpuDevice* device,
                                       GpuFence* consumer_fence, const GpuDecoderConfig& c) {
  if (s->device != nullptr || s->pictures != nullptr || device == nullptr || arena == nullptr ||
      arena->frozen != 0) {
    return kGpuBadArgument;
  }
  // Decoded sizes come in steps of 8, the smallest HEVC coding block; H.264 is held to 16 further
  // down. Uploads need only even sizes, because chroma has half the resolution.
  const uint32_t size_step = c.kind == kGpuKindUpload ? 2 : 8;
  if (c.surface_count < 2 || c.surface_count > kGpuMaxSurfaces || c.coded_width == 0 || c.coded_height == 0 ||
      c.coded_width % size_step != 0 || c.coded_height % size_step != 0 || c.kind > kGpuKindUpload ||
      (c.kind == kGpuKindH264 && (c.ten_bit != 0 || c.coded_width % 16 != 0 || c.coded_height % 16 != 0))) {
    return kGpuBadArgument;
  }
  // Submit pads each picture to a multiple of 128 bytes, so a buffer of such a size can be filled
  // to its end.
  if (c.bitstream_bytes < 128 || c.bitstream_bytes > 268435456u || c.bitstream_bytes % 128 != 0 ||
      c.producer_tag == c.return_tag) {
    return kGpuBadArgument;
  }
  s->config = c;
  // Each allocation is tried only if the one before succeeded, so the single null test on the last
  // pointer covers all three.
  auto* surfaces = core::arena_alloc_array<DecoderSurfaceEntry>(arena, c.surface_count);
  auto* pictures = surfaces == nullptr ? nullptr : core::arena_alloc_array<SurfacePictureRecord>(arena, c.surface_count);
  auto* sets = pictures == nullptr ? nullptr : static_cast<uint8_t*>(core::arena_alloc(arena, kGpuParameterSetBytes, 8));
  if (sets == nullptr) {
    s->last_hresult = kHrOutOfMemory;
    return kGpuFailed;
  }
  std::memset(static_cast<void*>(surfaces), 0, sizeof(DecoderSurfaceEntry) * c.surface_count);
  std::memset(static_cast<void*>(pictures), 0, sizeof(SurfacePictureRecord) * c.surface_count);
  s->surfaces = surfaces;
  s->pictures = pictures;
  s->surface_count = c.surface_count;
  s->parameter_sets = sets;
  s->parameter_set_bytes = 0;
  s->parameter_sets_pending = 0;
  return gpu_decoder_open(s, device, consumer_fence);
}

// Takes its own references to the device and consumer fence and builds the objects for the
// configured kind. The tables must exist and the session must not be open. The open flag and the
// epoch are set only after everything has succeeded.
GpuDecoderResult gpu_decoder_open(GpuDecoderSession* s, GpuDevice* device, GpuFence* consumer_fence) {
  if (device == nullptr || s->pictures == nullptr || s->open != 0) return kGpuBadArgument;
  s->device = device;
  gpu_add_ref(device);
  s->consumer_fence = consumer_fence;
  gpu_add_ref(consumer_fence);
  const GpuDecoderResult r = s->config.kind == kGpuKindUpload ? open_upload(s) : open_decode(s);
  if (r != kGpuOk) return r;
  s->current_epoch = s->config.first_epoch;
  s->open = 1;
  return kGpuOk;
}

// Tells whether a running session can be kept for a new configuration. A failed or closed session
// never matches. first_epoch and decode_threads are not compared, so a change in those alone does
// not ask for a new session.
bool gpu_decoder_config_matches(const GpuDecoderSession* s, const GpuDevice* device, const GpuFence* consumer_fence,
                                const GpuDecoderConfig& c) {
  const GpuDecoderConfig& o = s->config;
  return s->open != 0 && s->failed == 0 && s->device == device && s->consumer_fence == consumer_fence &&
         o.kind == c.kind && o.coded_width == c.coded_width && o.coded_height == c.coded_height &&
         o.surface_count == c.surface_count && o.bitstream_bytes == c.bitstream_bytes && o.ten_bit == c.ten_bit &&
         o.producer_tag == c.producer_tag && o.return_tag == c.return_tag;
}

// Copies the units, so the caller's buffer may go away afterwards. They are handed to the decoder
// with the next picture that is queued successfully; zero bytes clears them. A later call before
// that picture replaces the earlier sets instead of adding to them.
GpuDecoderResult gpu_decoder_set_parameter_sets(GpuDecoderSession* s, const uint8_t* units, uint32_t bytes) {
  if (s->parameter_sets == nullptr || bytes > kGpuParameterSetBytes || (bytes != 0 && units == nullptr)) {
    return kGpuBadArgument;
  }
  if (bytes != 0) std::memcpy(s->parameter_sets, units, bytes);
  s->parameter_set_bytes = bytes;
  s->parameter_sets_pending = bytes != 0 ? 1 : 0;
  return kGpuOk;
}

// Walks a length-prefixed access unit and copies its parameter sets to out, each behind 00 00 01.
// With four-byte lengths, 00 00 00 02 68 CE gives n = 2 and type 0x68 & 0x1F = 8, so out receives
// 00 00 01 68 CE and the result is 5. A zero or overlong length ends the walk, and what was found
// until then is kept.
uint32_t gpu_decoder_in_band_sets(const uint8_t* au, uint32_t size, uint32_t length_size, bool h264, uint8_t* out,
                                  uint32_t capacity) {
  uint32_t used = 0, at = 0;
  while (length_size != 0 && length_size <= 4 && at + length_size <= size) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length_size; ++i) n = (n << 8) | au[at + i];
    at += length_size;
    if (n == 0 || n > size - at) break;
    const uint8_t header = au[at];
    const uint8_t type = h264 ? header & 0x1F : (header >> 1) & 0x3F;
    // H.264 types 7 and 8 are the sequence and picture sets; HEVC types 32 to 34 are the video,
    // sequence and picture sets.
    const bool set = h264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
    // A set that does not fit is left out whole, and a smaller one after it may still be copied.
    if (set && uint64_t(used) + 3 + n <= capacity) {
      out[used] = 0;
      out[used + 1] = 0;
      out[used + 2] = 1;
      std::memcpy(out + used + 3, au + at, n);
      used += 3 + n;
    }
    at += n;
  }
  return used;
}

namespace {

// Checks a request completely before submit changes anything, so a refused request leaves surfaces
// and fences as they were. The later code depends on it: reference numbers index a local array and
// NAL sizes drive copies into the upload buffer without further tests.
GpuDecoderResult check_request(const GpuDecoderSession* s, const GpuDecodeRequest& r) {
  const bool h264 = s->config.kind == kGpuKindH264;
  const uint32_t w = s->config.coded_width;
  const uint32_t h = s->config.coded_height;
  // Zero for the right or bottom edge means the full coded size, and submit resolves it the same
  // way for the frame.
  const uint32_t right = r.visible_right == 0 ? w : r.visible_right;
  const uint32_t bottom = r.visible_bottom == 0 ? h : r.visible_bottom;
  if (r.sample.epoch != s->current_epoch || r.view.data == nullptr || r.sample.pts == kGpuTimeNone ||
      r.sample.duration < 0 || r.sample.lease_index != r.view.ticket_index ||
      r.sample.lease_generation != r.view.ticket_generation || r.sample.view_offset > r.view.bytes ||
      r.sample.size > r.view.bytes - r.sample.view_offset || r.nal_count < 1 || r.nal_count > kGpuMaxNalUnits ||
      r.nal_ranges == nullptr || r.reference_count > (h264 ? 16u : 15u) ||
      (r.reference_count != 0 && r.reference_handles == nullptr) || r.visible_right > w || r.visible_bottom > h ||
      r.visible_left >= right || r.visible_top >= bottom || s->fence_counter >= kFenceLimit) {
    return kGpuBadArgument;
  }
  if (h264) {
    const DXVA_PicParams_H264* p = r.h264_picture_params;
    if (p == nullptr || r.h264_qmatrix == nullptr) return kGpuBadArgument;
    const uint16_t bits = p->wBitFields;
    if ((p->wFrameWidthInMbsMinus1 + 1u) * 16u != w || (p->wFrameHeightInMbsMinus1 + 1u) * 16u != h ||
        ((bits >> kH264BitFieldPic) & 1) != 0 ||
        ((bits >> kH264BitMbaffFrame) & 1) != 0 || ((bits >> kH264BitChromaFormatIdc) & 3) != 1 ||
        p->bit_depth_luma_minus8 != 0 || p->bit_depth_chroma_minus8 != 0 || p->num_slice_groups_minus1 != 0) {
      return kGpuUnsupported;
    }
    for (uint8_t e : p->RefFrameList) {
      // Submit looks up ref_index[e & 0x7F], which is filled only up to the reference count, so a
      // larger number would read an unset element.
      if (e != 0xFF && (e & 0x7Fu) >= r.reference_count) return kGpuBadArgument;
    }
  } else {
    const DXVA_PicParams_HEVC* p = r.hevc_picture_params;
    if (p == nullptr || r.hevc_qmatrix == nullptr) return kGpuBadArgument;
    const uint16_t f = p->wFormatAndSequenceInfoFlags;
    const uint32_t luma = (f >> kHevcFormatBitDepthLumaMinus8) & 7;
    const uint32_t chroma = (f >> kHevcFormatBitDepthChromaMinus8) & 7;
    // The block size limit comes first because it bounds the shift below: the largest accepted
    // value 3 gives 1 << 6 = 64.
    if (p->log2_min_luma_coding_block_size_minus3 > 3 || ((f >> kHevcFormatChromaFormatIdc) & 3) != 1 ||
        ((f >> kHevcFormatSeparateColourPlane) & 1) != 0 || luma != (s->config.ten_bit != 0 ? 2u : 0u) ||
        chroma != luma) {
      return kGpuUnsupported;
    }
    const uint32_t cb = 1u << (p->log2_min_luma_coding_block_size_minus3 + 3);
    if (uint32_t(p->PicWidthInMinCbsY) * cb != w || uint32_t(p->PicHeightInMinCbsY) * cb != h) return kGpuBadArgument;
    for (uint8_t e : p->RefPicList) {
      if (e != 0xFF && (e & 0x7Fu) >= r.reference_count) return kGpuBadArgument;
    }
  }
  uint64_t total = 0;
  const uint8_t* sample = r.view.data + r.sample.view_offset;
  for (uint64_t i = 0; i < r.nal_count; ++i) {
    const GpuNalRange& n = r.nal_ranges[i];
    // The minimum is the NAL header size, one byte for H.264 and two for HEVC, which makes the
    // header reads below stay inside the sample.
    if (n.size < (h264 ? 1u : 2u) || n.offset > r.sample.size || n.size > r.sample.size - n.offset) {
      return kGpuBadArgument;
    }
    const uint8_t b0 = sample[n.offset];
    if ((b0 & 0x80) != 0) return kGpuBadArgument;
    if (h264) {
      const uint32_t type = b0 & 0x1F;
      // Only slices of type 1 and 5 are taken. Parameter sets and other units must be left out of
      // the ranges, since each range becomes a slice record.
      if (type != 1 && type != 5) return kGpuBadArgument;
    } else {
      const uint32_t type = (b0 >> 1) & 0x3F;
      // HEVC types up to 31 are slice data, and the low three bits of the second header byte hold
      // the temporal id plus one, which may not be zero.
      if (type > 31 || (sample[n.offset + 1] & 7) == 0) return kGpuBadArgument;
    }
    // Counts the bytes exactly as submit writes them, three start code bytes per unit and padding
    // to 128: units of 100 and 50 bytes make 103 + 53 = 156, padded to 256.
    total += uint64_t(n.size) + 3;
    if (total > s->config.bitstream_bytes || ((total + 127) & ~uint64_t{127}) > s->config.bitstream_bytes) {
      return kGpuBadArgument;
    }
  }
  return kGpuOk;
}

}  // namespace

// Queues one picture for decoding and describes it in frame. Until a surface is taken, a refusal
// changes no surface, and kGpuBusy means that a reference or a free surface is not available at
// the moment. Once queued, the result is kGpuSubmitted although the GPU may still be working; poll
// or the fence value tells when it is done.
GpuDecoderResult gpu_decoder_submit_picture(GpuDecoderSession* s, const GpuDecodeRequest& r, DecodedFrame* frame) {
  if (s->open == 0 || s->failed != 0) return kGpuFailed;
  if (s->config.kind == kGpuKindUpload || frame == nullptr) return kGpuBadArgument;
  const GpuDecoderResult checked = check_request(s, r);
  if (checked != kGpuOk) return checked;
  const bool h264 = s->config.kind == kGpuKindH264;
  // References: decoded, held, and either returned or never shown.
  uint64_t wait_consumer = 0;
  uint32_t ref_index[16];
  for (uint64_t k = 0; k < r.reference_count; ++k) {
    const DecoderSurfaceEntry* e = lookup(s, r.reference_handles[k]);
    // A shown reference must have been returned first, because only the return supplies the
    // consumer fence value that this decode has to wait for.
    if (e == nullptr || e->decoded == 0 || e->reference_hold == 0 || (e->returned == 0 && e->not_for_output == 0)) {
      return kGpuBusy;
    }
    ref_index[k] = uint32_t(r.reference_handles[k]);
    for (uint64_t j = 0; j < k; ++j) {
      // Two references on one surface would put two barriers for the same transition on its
      // texture, so a duplicate is refused.
      if (ref_index[j] == ref_index[k]) return kGpuBadArgument;
    }
    // One wait on the highest value covers the lower ones too, as fence values only rise.
    if (e->returned != 0 && e->consumer_fence > wait_consumer) wait_consumer = e->consumer_fence;
  }
  const uint64_t decode_done = gpu_fence_completed(s->decode_fence);
  const uint64_t consumer_done = s->consumer_fence != nullptr ? gpu_fence_completed(s->consumer_fence) : 0;
  if (decode_done == UINT64_MAX || consumer_done == UINT64_MAX) return device_gone(s);
  uint64_t handle = 0;
  // The target cannot be one of the references, because those carry a reference hold and
  // take_surface passes them over.
  if (!take_surface(s, decode_done, consumer_done, &handle)) return kGpuBusy;
  const uint32_t index = uint32_t(handle);
  SurfacePictureRecord& p = s->pictures[index];

  // The bitstream: 00 00 01 before each NAL unit, zero fill to 128 bytes.
  const uint8_t* sample = r.view.data + r.sample.view_offset;
  // The upload buffer belongs to the surface, and take_surface has found its earlier work
  // complete, so the CPU can overwrite it without waiting.
  uint8_t* out = p.upload_mapping;
  uint32_t at = 0;
  for (uint64_t i = 0; i < r.nal_count; ++i) {
    const GpuNalRange& n = r.nal_ranges[i];
    out[at] = 0;
    out[at + 1] = 0;
    out[at + 2] = 1;
    std::memcpy(out + at + 3, sample + n.offset, n.size);
    // Both slice tables are filled, and the codec branch further down passes on only one of them.
    // Location and size include the start code: units of 100 and 50 bytes give {0, 103} and {103,
    // 53}.
    p.h264_slices[i] = DXVA_Slice_H264_Short{at, n.size + 3, 0};
    p.hevc_slices[i] = DXVA_Slice_HEVC_Short{at, n.size + 3, 0};
    at += n.size + 3;
  }
  const uint32_t rounded = (at + 127u) & ~127u;
  std::memset(out + at, 0, rounded - at);
  // The padding is counted into the last slice, so the slices cover the buffer without a gap. In
  // the example 156 is rounded to 256 and the last size grows from 53 to 153.
  p.h264_slices[r.nal_count - 1].SliceBytesInBuffer += rounded - at;
  p.hevc_slices[r.nal_count - 1].SliceBytesInBuffer += rounded - at;

  // Gives 1 for the first picture and stays within 1..4294967295 when the 64-bit counter outgrows
  // 32 bits, so zero is never used.
  const uint32_t feedback = uint32_t(s->fence_counter % 4294967295ull) + 1;
  uint8_t* ref_list = nullptr;
  uint32_t ref_entries = 0;
  if (h264) {
    // The records are copied into the picture record of the surface, where the numbering can be
    // changed without touching the caller's data.
    p.h264_params = *r.h264_picture_params;
    p.h264_qmatrix = *r.h264_qmatrix;
    p.h264_params.CurrPic = uint8_t(index);
    p.h264_params.StatusReportFeedbackNumber = feedback;
    ref_list = p.h264_params.RefFrameList;
    ref_entries = 16;
  } else {
    p.hevc_params = *r.hevc_picture_params;
    p.hevc_qmatrix = *r.hevc_qmatrix;
    p.hevc_params.CurrPic = uint8_t(index);
    p.hevc_params.StatusReportFeedbackNumber = feedback;
    ref_list = p.hevc_params.RefPicList;
    ref_entries = 15;
  }
  for (uint32_t k = 0; k < ref_entries; ++k) {
    if (ref_list[k] == 0xFF) continue;
    // Turns the request's reference number into a surface index and keeps the long-term bit: 0x81
    // with reference 1 on surface 7 becomes 0x87.
    ref_list[k] = uint8_t((ref_list[k] & 0x80) | ref_index[ref_list[k] & 0x7F]);
  }

  uint32_t hr = gpu_command_allocator_reset(p.copy_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(p.copy_list, p.copy_allocator);
  if (hr == kHrOk) {
    gpu_cmd_barrier(p.copy_list, p.bitstream, kStateCommon, kStateCopyDest);
    gpu_cmd_copy_buffer_region(p.copy_list, p.bitstream, 0, p.upload, 0, rounded);
    // Both lists return what they use to the common state, which is the state the other queue's
    // list and the next picture expect to start from.
    gpu_cmd_barrier(p.copy_list, p.bitstream, kStateCopyDest, kStateCommon);
    hr = gpu_command_list_close(p.copy_list);
  }
  GpuResource* refs[kGpuMaxSurfaces] = {};
  if (hr == kHrOk) hr = gpu_command_allocator_reset(p.decode_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(p.decode_list, p.decode_allocator);
  if (hr == kHrOk) {
    GpuCommandList* l = p.decode_list;
    gpu_cmd_barrier(l, p.bitstream, kStateCommon, kStateVideoDecodeRead);
    for (uint64_t k = 0; k < r.reference_count; ++k) {
      gpu_cmd_barrier(l, s->pictures[ref_index[k]].texture, kStateCommon, kStateVideoDecodeRead);
    }
    gpu_cmd_barrier(l, p.texture, kStateCommon, kStateVideoDecodeWrite);
    if (r.reference_count != 0) {
      // The decoder finds references by surface index, so the array has a slot per surface. Slots
      // without a reference repeat the first one instead of staying null, and the slot of the
      // current picture holds its own texture.
      for (uint32_t i = 0; i < s->surface_count; ++i) refs[i] = s->pictures[ref_index[0]].texture;
      for (uint64_t k = 0; k < r.reference_count; ++k) refs[ref_index[k]] = s->pictures[ref_index[k]].texture;
      refs[index] = p.texture;
    }
    GpuDecodeFrameInput in{};
    if (h264) {
      in.picture_parameters = &p.h264_params;
      in.picture_parameters_bytes = sizeof(DXVA_PicParams_H264);
      in.qmatrix = &p.h264_qmatrix;
      in.qmatrix_bytes = sizeof(DXVA_Qmatrix_H264);
      in.slice_control = p.h264_slices;
    } else {
      in.picture_parameters = &p.hevc_params;
      in.picture_parameters_bytes = sizeof(DXVA_PicParams_HEVC);
      // Without scaling lists in the stream the HEVC matrices are left null. H.264 has no such
      // branch and always passes its own.
      if (((p.hevc_params.dwCodingParamToolFlags >> kHevcToolScalingListEnabled) & 1) != 0) {
        in.qmatrix = &p.hevc_qmatrix;
        in.qmatrix_bytes = sizeof(DXVA_Qmatrix_HEVC);
      }
      in.slice_control = p.hevc_slices;
    }
    in.slice_control_bytes = uint32_t(r.nal_count) * 10;
    if (s->parameter_sets_pending != 0) {
      in.parameter_sets = s->parameter_sets;
      in.parameter_set_bytes = s->parameter_set_bytes;
    }
    in.bitstream = p.bitstream;
    in.bitstream_offset = 0;
    in.bitstream_bytes = rounded;
    in.heap = s->decoder_heap;
    in.references = r.reference_count != 0 ? refs : nullptr;
    in.reference_count = r.reference_count != 0 ? s->surface_count : 0;
    in.output = p.texture;
    in.output_subresource = 0;
    gpu_cmd_decode_frame(l, s->decoder, in);
    gpu_cmd_end_query(l, s->query_heap, index);
    // The statistics land in the surface's 32-byte slot, where poll reads them once the picture's
    // fence value has passed.
    gpu_cmd_resolve_query(l, s->query_heap, index, 1, s->readback, uint64_t(index) * 32);
    gpu_cmd_barrier(l, p.bitstream, kStateVideoDecodeRead, kStateCommon);
    for (uint64_t k = 0; k < r.reference_count; ++k) {
      gpu_cmd_barrier(l, s->pictures[ref_index[k]].texture, kStateVideoDecodeRead, kStateCommon);
    }
    gpu_cmd_barrier(l, p.texture, kStateVideoDecodeWrite, kStateCommon);
    hr = gpu_command_list_close(l);
  }
  if (hr != kHrOk) {
    // Nothing was queued yet, so the surface can go back at once. This works because decoded is
    // still zero, the condition gpu_decoder_free_surface checks.
    gpu_decoder_free_surface(s, handle);
    s->last_hresult = hr;
    s->failed = 1;
    return hresult_failed(gpu_device_removed_reason(s->device)) ? kGpuDeviceRemoved : kGpuFailed;
  }

  // The number is used up even if a queue call below fails. The order matters: the copy runs and
  // signals copy_fence, the decode queue waits for that value before reading the bitstream, and
  // decode_fence is signalled last.
  const uint64_t n = ++s->fence_counter;
  hr = gpu_queue_execute(s->copy_queue, p.copy_list);
  if (hr == kHrOk) hr = gpu_queue_signal(s->copy_queue, s->copy_fence, n);
  if (hr == kHrOk) hr = gpu_queue_wait(s->decode_queue, s->copy_fence, n);
  // The consumer may still read a reference: the decode waits, and the
  // queue knows the wait guards references only.
  if (hr == kHrOk && wait_consumer != 0) {
    hr = gpu_queue_wait_references(s->decode_queue, s->consumer_fence, wait_consumer);
  }
  if (hr == kHrOk) hr = gpu_queue_execute(s->decode_queue, p.decode_list);
  if (hr == kHrOk) hr = gpu_queue_signal(s->decode_queue, s->decode_fence, n);
  if (hr != kHrOk) return failure_path(s, hr);
  // Cleared only now, so sets that went into a failed submission are still pending and reach the
  // decoder with a later picture.
  s->parameter_sets_pending = 0;

  DecoderSurfaceEntry& e = s->surfaces[index];
  // From here the surface can be referenced, polled and returned. It becomes recyclable only after
  // a return, even when the picture is not for output.
  e.decoded = 1;
  e.last_decode_fence = n;
  e.reference_hold = r.reference != 0 ? 1 : 0;
  e.not_for_output = r.output != 0 ? 0 : 1;
  // The references are now in use by this decode as well, so they may not be recycled before it is
  // finished.
  for (uint64_t k = 0; k < r.reference_count; ++k) s->surfaces[ref_index[k]].last_decode_fence = n;
  p.submission_fence = n;
  const uint16_t right = r.visible_right == 0 ? s->config.coded_width : r.visible_right;
  const uint16_t bottom = r.visible_bottom == 0 ? s->config.coded_height : r.visible_bottom;
  fill_frame(s, frame, r.sample.pts, r.sample.duration, n, handle, r.colour, r.visible_left, r.visible_top, right,
             bottom, r.output != 0);
  return kGpuSubmitted;
}

// Copies a CPU picture into a staging buffer and queues the copy to a surface texture. The source
// planes are no longer needed when the call returns. kGpuBusy means that the next staging buffer
// or a surface is still in use, and the same picture can be tried again.
GpuDecoderResult gpu_decoder_upload_picture(GpuDecoderSession* s, const CpuPicture& c, DecodedFrame* frame) {
  if (s->open == 0 || s->failed != 0 || s->config.kind != kGpuKindUpload) return kGpuFailed;
  const bool ten = s->config.ten_bit != 0;
  const uint64_t row0 = uint64_t(c.width) * (ten ? 2 : 1);
  // Chroma is interleaved at half width, so a row holds the width rounded up to even: width 5
  // needs 6 samples, or 12 bytes in ten-bit.
  const uint64_t row1 = uint64_t((c.width + 1) & ~1u) * (ten ? 2 : 1);
  if (frame == nullptr || c.plane0 == nullptr || c.plane1 == nullptr || c.width == 0 || c.height == 0 ||
      c.width > s->config.coded_width || c.height > s->config.coded_height || c.time == kGpuTimeNone ||
      c.duration < 0 || s->fence_counter >= kFenceLimit || c.pitch0 < row0 || c.pitch1 < row1) {
    return kGpuBadArgument;
  }
  const uint64_t decode_done = gpu_fence_completed(s->decode_fence);
  const uint64_t consumer_done = s->consumer_fence != nullptr ? gpu_fence_completed(s->consumer_fence) : 0;
  if (decode_done == UINT64_MAX || consumer_done == UINT64_MAX) return device_gone(s);
  // Staging buffers are used in turn, so the next one is the oldest. It is tested before a surface
  // is taken, so that a busy buffer does not leave a surface occupied.
  StagingBuffer& b = s->staging[s->next_staging];
  if (b.fence_value > decode_done) return kGpuBusy;
  uint64_t handle = 0;
  if (!take_surface(s, decode_done, consumer_done, &handle)) return kGpuBusy;
  const uint32_t index = uint32_t(handle);
  SurfacePictureRecord& p = s->pictures[index];
  const uint32_t rows[2] = {c.height, (c.height + 1) / 2};
  const uint8_t* src[2] = {c.plane0, c.plane1};
  const uint32_t pitch[2] = {c.pitch0, c.pitch1};
  const uint64_t bytes[2] = {row0, row1};
  for (uint32_t k = 0; k < 2; ++k) {
    const GpuPlacedFootprint& f = s->staging_planes[k];
    uint8_t* d = b.mapping + f.offset;
    if (pitch[k] == f.row_pitch) {
      // With equal pitches one copy is enough. The last row is counted by its real bytes only,
      // because the source need not have padding after it.
      std::memcpy(d, src[k], uint64_t(rows[k] - 1) * pitch[k] + bytes[k]);
    } else {
      for (uint32_t y = 0; y < rows[k]; ++y) {
        std::memcpy(d + uint64_t(y) * f.row_pitch, src[k] + uint64_t(y) * pitch[k], bytes[k]);
      }
    }
  }
  uint32_t hr = gpu_command_allocator_reset(p.copy_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(p.copy_list, p.copy_allocator);
  if (hr == kHrOk) {
    gpu_cmd_barrier(p.copy_list, p.texture, kStateCommon, kStateCopyDest);
    const GpuBox y_box{0, 0, 0, c.width, c.height, 1};
    // The chroma box is in two-channel texels, half the luma size rounded up, so an odd last row
    // or column keeps its chroma.
    const GpuBox c_box{0, 0, 0, (c.width + 1) / 2, (c.height + 1) / 2, 1};
    gpu_cmd_copy_texture_region(p.copy_list, p.texture, 0, 0, 0, b.buffer, s->staging_planes[0], &y_box);
    gpu_cmd_copy_texture_region(p.copy_list, p.texture, 1, 0, 0, b.buffer, s->staging_planes[1], &c_box);
    gpu_cmd_barrier(p.copy_list, p.texture, kStateCopyDest, kStateCommon);
    hr = gpu_command_list_close(p.copy_list);
  }
  if (hr != kHrOk) {
    gpu_decoder_free_surface(s, handle);
    return failure_path(s, hr);
  }
  const uint64_t n = ++s->fence_counter;
  hr = gpu_queue_execute(s->copy_queue, p.copy_list);
  // The copy queue signals decode_fence directly, which lets poll, take_surface and the consumer
  // treat uploaded and decoded surfaces alike.
  if (hr == kHrOk) hr = gpu_queue_signal(s->copy_queue, s->decode_fence, n);
  if (hr != kHrOk) return failure_path(s, hr);
  b.fence_value = n;
  s->next_staging = (s->next_staging + 1) % kGpuStagingBuffers;
  DecoderSurfaceEntry& e = s->surfaces[index];
  e.decoded = 1;
  e.last_decode_fence = n;
  // Uploaded pictures never serve as references, so the return and the fences alone decide when
  // the surface is free again.
  e.reference_hold = 0;
  e.not_for_output = c.output != 0 ? 0 : 1;
  p.submission_fence = n;
  fill_frame(s, frame, c.time, c.duration, n, handle, c.colour, c.visible_left, c.visible_top,
             c.visible_right == 0 ? uint16_t(c.width) : c.visible_right,
             c.visible_bottom == 0 ? uint16_t(c.height) : c.visible_bottom, c.output != 0);
  return kGpuSubmitted;
}

// Reports whether the surface's picture is finished, without blocking. kGpuBusy means not yet, and
// statistics is written only on success. Upload sessions have no readback buffer and give zeroed
// statistics.
GpuDecoderResult gpu_decoder_poll_surface(GpuDecoderSession* s, uint64_t handle, GpuDecodeStatistics* statistics) {
  const DecoderSurfaceEntry* e = s->open != 0 ? lookup(s, handle) : nullptr;
  if (e == nullptr || s->pictures[uint32_t(handle)].submission_fence == 0) return kGpuBadArgument;
  const uint64_t done = gpu_fence_completed(s->decode_fence);
  if (done == UINT64_MAX) return device_gone(s);
  // The picture's own submission value is compared, not last_decode_fence, which moves forward
  // each time a later picture uses the surface as a reference.
  if (done < s->pictures[uint32_t(handle)].submission_fence) return kGpuBusy;
  if (statistics != nullptr) {
    if (s->readback_mapping != nullptr) {
      std::memcpy(statistics, s->readback_mapping + uint64_t(uint32_t(handle)) * 32, sizeof *statistics);
    } else {
      std::memset(statistics, 0, sizeof *statistics);
    }
  }
  return kGpuOk;
}

// Records that the consumer has returned a surface and the fence value after which its reads are
// over. A surface can be returned once per use; unknown, undecoded or stale ones are refused. It
// does not end a reference hold, so the surface may still serve later decodes.
bool gpu_decoder_hold_surface(GpuDecoderSession* s, const SurfaceHold& hold) {
  // Flush and reopen set first_epoch to the new epoch, so returns from before them are refused.
  // UINT64_MAX is refused because it is the reading that stands for a removed device, and without
  // a consumer fence only zero makes sense.
  if (hold.epoch < s->config.first_epoch || hold.epoch > s->current_epoch || hold.return_tag != s->config.return_tag ||
      (s->consumer_fence == nullptr && hold.consumer_fence_value != 0) || hold.consumer_fence_value == UINT64_MAX) {
    return false;
  }
  DecoderSurfaceEntry* e = lookup(s, gpu_surface_handle(hold.surface_index, hold.generation));
  if (e == nullptr || e->decoded == 0 || e->returned != 0) return false;
  e->returned = 1;
  e->consumer_fence = hold.consumer_fence_value;
  // Quiesce waits for this highest value, which covers the reads of all returned surfaces at once.
  if (hold.consumer_fence_value > s->highest_consumer_fence) s->highest_consumer_fence = hold.consumer_fence_value;
  return true;
}

// Ends the use as a reference, and false means there was no hold to end. The surface is not freed
// here; take_surface picks it up once it is also returned and past its fences.
bool gpu_decoder_release_held_surface(GpuDecoderSession* s, uint64_t handle) {
  DecoderSurfaceEntry* e = lookup(s, handle);
  if (e == nullptr || e->reference_hold == 0) return false;
  e->reference_hold = 0;
  return true;
}

// Gives back a surface that was taken but never queued. Decoded surfaces are refused, since GPU or
// consumer may still use them; they go through the return path instead.
bool gpu_decoder_free_surface(GpuDecoderSession* s, uint64_t handle) {
  DecoderSurfaceEntry* e = lookup(s, handle);
  if (e == nullptr || e->decoded != 0) return false;
  e->in_use = 0;
  return true;
}

// True when no picture meant for output is still with the consumer. Pictures not for output do not
// count, and reference holds do not matter here.
bool gpu_decoder_surfaces_idle(const GpuDecoderSession* s) {
  for (uint32_t i = 0; s->surfaces != nullptr && i < s->surface_count; ++i) {
    const DecoderSurfaceEntry& e = s->surfaces[i];
    if (e.in_use != 0 && e.decoded != 0 && e.returned == 0 && e.not_for_output == 0) return false;
  }
  return true;
}

// Drops all pictures and references and starts a new epoch, for example after a seek. It needs
// every shown surface returned, otherwise it gives kGpuBusy and changes nothing, and then blocks
// until the queues are empty. The fence counter runs on, because the same fences stay in use.
GpuDecoderResult gpu_decoder_flush(GpuDecoderSession* s, uint32_t epoch) {
  if (s->open == 0 || s->failed != 0 || epoch == 0) return kGpuBadArgument;
  if (gpu_device_removed_reason(s->device) != 0) {
    s->last_hresult = gpu_device_removed_reason(s->device);
    s->failed = 1;
    return kGpuDeviceRemoved;
  }
  if (!gpu_decoder_surfaces_idle(s)) return kGpuBusy;
  const GpuDecoderResult q = quiesce(s);
  if (q != kGpuOk) return q;
  for (uint32_t i = 0; i < s->surface_count; ++i) {
    // The generation survives the clearing, so the next use of the surface gets a new number and
    // handles from before the flush cannot match it.
    const uint32_t generation = s->surfaces[i].generation;
    std::memset(&s->surfaces[i], 0, sizeof s->surfaces[i]);
    s->surfaces[i].generation = generation;
    s->pictures[i].submission_fence = 0;
  }
  for (StagingBuffer& b : s->staging) b.fence_value = 0;
  if (s->decoder != nullptr) gpu_video_decoder_flush(s->decoder);
  s->config.first_epoch = epoch;
  s->current_epoch = epoch;
  return kGpuOk;
}

// Waits for the GPU and releases the objects; without a device it succeeds at once, so it can be
// repeated. While shown surfaces are out it returns kGpuBusy, and if the wait fails the objects
// are kept. A removed device skips both tests, as its fences and consumers can no longer be waited
// for.
GpuDecoderResult gpu_decoder_close(GpuDecoderSession* s) {
  if (s->device == nullptr) return kGpuOk;
  const bool removed = gpu_device_removed_reason(s->device) != 0;
  if (!removed && !gpu_decoder_surfaces_idle(s)) return kGpuBusy;
  if (!removed && s->fence_counter != 0) {
    const GpuDecoderResult q = quiesce(s);
    if (q != kGpuOk) return q;
  }
  release_objects(s);
  return kGpuOk;
}

GpuDecoderResult gpu_decoder_shutdown(GpuDecoderSession* s) { return gpu_decoder_close(s); }

// Closes the session and returns it to defaults so that configure can run again. The table
// pointers are forgotten, not freed: their memory belongs to the arena, and a new configure
// allocates fresh tables.
GpuDecoderResult gpu_decoder_reset(GpuDecoderSession* s) {
  const GpuDecoderResult r = gpu_decoder_close(s);
  if (r != kGpuOk) return r;
  gpu_decoder_config_defaults(s);
  return kGpuOk;
}

// Unlike close, this neither waits for queued work nor asks whether surfaces are still out, so the
// caller must have settled both.
void gpu_decoder_release(GpuDecoderSession* s) { release_objects(s); }

// Rebuilds the session on a new device with the same configuration and tables, clearing an earlier
// failure. It releases the old objects without waiting. The session's references are dropped
// before new ones are taken, so the caller must hold its own reference to the device and the
// consumer fence it passes.
GpuDecoderResult gpu_decoder_reopen(GpuDecoderSession* s, GpuDevice* device, GpuFence* consumer_fence, uint32_t epoch) {
  if (s->pictures == nullptr || device == nullptr || epoch < s->config.first_epoch) return kGpuBadArgument;
  release_objects(s);
  for (uint32_t i = 0; i < s->surface_count; ++i) {
    // As in flush, generations carry over, so handles given out on the old device stay invalid on
    // the new one.
    const uint32_t generation = s->surfaces[i].generation;
    std::memset(&s->surfaces[i], 0, sizeof s->surfaces[i]);
    s->surfaces[i].generation = generation;
    std::memset(static_cast<void*>(&s->pictures[i]), 0, sizeof s->pictures[i]);
  }
  s->config.first_epoch = epoch;
  // The new fences start at zero, so the counter and the highest consumer value must start there
  // too; old values would make waits run for numbers that nobody signals.
  s->fence_counter = 0;
  s->highest_consumer_fence = 0;
  s->failed = 0;
  // A new decoder knows no parameter sets yet.
  s->parameter_sets_pending = s->parameter_set_bytes != 0 ? 1 : 0;
  return gpu_decoder_open(s, device, consumer_fence);
}

// Returns the session's own pointer without adding a reference, so it is good only until the
// objects are released by close, release or reopen.
GpuResource* gpu_decoder_surface_texture(const GpuDecoderSession* s, uint32_t index) {
  if (s->open == 0 || index >= s->surface_count) return nullptr;
  return s->pictures[index].texture;
}

// Sets the generation of a surface that is not in use. The next take adds one, so a preset of 5
// gives handles with 6. At 0xFFFFFFFE one more use is possible, and at 0xFFFFFFFF take_surface
// passes the surface over.
bool gpu_decoder_preset_generation(GpuDecoderSession* s, uint32_t index, uint32_t generation) {
  if (s->surfaces == nullptr || index >= s->surface_count || s->surfaces[index].in_use != 0) return false;
  s->surfaces[index].generation = generation;
  return true;
}

}  // namespace media::video
