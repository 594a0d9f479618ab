/*
 * Creates descriptor heaps, the views in their slots, root signatures and compute pipelines. The
 * creation functions check for a removed device first, then the arguments, then a pending
 * simulated failure, and only then allocate, so a refused call leaves a null output and nothing to
 * undo. References tie the objects together: a filled slot holds one on its resource, a pipeline
 * one on its root signature, and heaps, signatures and pipelines one on the device, given back by
 * their destroy functions. A view call builds its view on the stack and view_write moves it into
 * the slot. Slots are written without a lock, so callers must not write one slot from two threads
 * at once.
 */
#include "engine/platform/gpu/gpu_pipeline.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <cstring>
#include <new>

namespace media::platform {

// Replaces whatever count is still pending rather than adding to it; storing 0 cancels the
// failures left.
void gpu_device_fail_next_creations(GpuDevice* device, uint32_t count) {
  device->failing_creations.store(count, std::memory_order_release);
}

// Uses up one pending failure, if there is one, and tells the caller to fail. With a count of 2,
// the next two creations that get this far return kHrOutOfMemory and the third proceeds. Callers
// ask only after their argument checks, so an invalid call does not use up a failure.
bool gpu_device_take_creation_failure(GpuDevice* device) {
  uint32_t n = device->failing_creations.load(std::memory_order_acquire);
  while (n != 0) {
    // A failed exchange reloads n, so the loop tests the fresh value against 0 before trying
    // again. Threads racing for the last failure therefore cannot take the count below zero, and
    // only one of them gets it.
    if (device->failing_creations.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// ---- descriptor heaps and views ---------------------------------------------

namespace {

// Gives back the slot's reference and returns it to the all-zero state that gpu_new_array gave it,
// so clearing twice does not release the resource twice.
void view_clear(GpuView* view) {
  gpu_release(view->resource);
  std::memset(view, 0, sizeof *view);
}

void descriptor_heap_destroy(GpuObject* o) {
  auto* h = reinterpret_cast<GpuDescriptorHeap*>(o);
  // The views go before the table that stores them, since each filled slot still owns a reference
  // on its resource.
  for (uint32_t i = 0; i < h->count; ++i) view_clear(&h->views[i]);
  gpu_delete_array(h->views);
  gpu_release(h->device);
  gpu_delete(h);
}

// The plane format a texture view of `plane` sees, or 0 when the resource has
// no such plane or the asked format does not fit it.
uint32_t texture_view_format(const GpuResource* r, uint32_t plane, uint32_t asked) {
  if (r->desc.dimension != kDimensionTexture2D || plane >= r->plane_count) return 0;
  const uint32_t own = r->planes[plane].format;
  // Formats must match exactly: a view cannot reinterpret a plane's texels, even in a format of
  // the same size.
  if (asked == kFormatUnknown || asked == own) return own;
  return 0;
}

uint32_t slot_check(GpuDescriptorHeap* heap, uint32_t index, uint8_t type) {
  if (heap == nullptr || index >= heap->count || heap->type != type) return kHrInvalidArg;
  return kHrOk;
}

// Describes one plane by the footprint the resource already has. A null desc means plane 0 in its
// own format. The resource pointer is only borrowed here; view_write takes the reference.
uint32_t view_texture(GpuView* v, GpuResource* r, const GpuViewDesc* desc) {
  const uint32_t plane = desc != nullptr ? desc->plane : 0;
  const uint32_t format = texture_view_format(r, plane, desc != nullptr ? desc->format : kFormatUnknown);
  if (format == 0) return kHrInvalidArg;
  const GpuPlacedFootprint& p = r->planes[plane];
  v->resource = r;
  v->format = format;
  v->plane = plane;
  v->width = p.width;
  v->height = p.height;
  v->row_pitch = p.row_pitch;
  v->offset = p.offset;
  v->bytes = uint64_t(p.row_pitch) * p.height;
  v->stride = gpu_format_element_bytes(format);
  return kHrOk;
}

uint32_t view_buffer(GpuView* v, GpuResource* r, const GpuViewDesc* desc) {
  if (r->desc.dimension != kDimensionBuffer || desc == nullptr || desc->element_count == 0) return kHrInvalidArg;
  // A stride of 0 selects 4-byte elements.
  const uint32_t stride = desc->stride == 0 ? 4 : desc->stride;
  const uint64_t first = desc->first_element * stride;
  const uint64_t bytes = uint64_t(desc->element_count) * stride;
  // The division bounds first_element before the product is relied on, and subtracting first from
  // the width avoids a sum that could wrap. With a width of 1024 and a stride of 16, element 60
  // starts at byte 960 and leaves 64 bytes: 4 elements fit, 5 need 80 and are refused.
  if (desc->first_element > r->desc.width / stride || first > r->desc.width || bytes > r->desc.width - first) {
    return kHrInvalidArg;
  }
  v->resource = r;
  v->format = desc->format;
  v->offset = first;
  v->bytes = bytes;
  v->stride = stride;
  v->width = desc->element_count;
  v->height = 1;
  return kHrOk;
}

uint32_t view_write(GpuDescriptorHeap* heap, uint32_t index, const GpuView& v) {
  GpuView* slot = &heap->views[index];
  // The new reference comes before the old one is released. If the slot already views this
  // resource and holds its last reference, the other order would destroy the resource before it is
  // stored again.
  gpu_add_ref(v.resource);
  view_clear(slot);
  *slot = v;
  return kHrOk;
}

}  // namespace

uint32_t gpu_descriptor_heap_create(GpuDevice* device, uint8_t type, uint32_t count, uint8_t shader_visible,
                                    GpuDescriptorHeap** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  // Render-target heaps cannot be shader visible. The type test relies on kDescriptorHeapRtv being
  // the highest heap type.
  if (count == 0 || count > kGpuMaxDescriptors || type > kDescriptorHeapRtv ||
      (type == kDescriptorHeapRtv && shader_visible != 0)) {
    return kHrInvalidArg;
  }
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* h = gpu_object_make<GpuDescriptorHeap>(kGpuObjectDescriptorHeap, descriptor_heap_destroy);
  if (h == nullptr) return kHrOutOfMemory;
  h->views = gpu_new_array<GpuView>(count);
  if (h->views == nullptr) {
    // The heap has not taken its device reference yet, so its own block is all there is to free;
    // descriptor_heap_destroy is not needed.
    gpu_delete(h);
    return kHrOutOfMemory;
  }
  h->type = type;
  h->shader_visible = shader_visible;
  h->count = count;
  h->device = device;
  gpu_add_ref(device);
  *out = h;
  return kHrOk;
}

uint32_t gpu_create_shader_resource_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                         const GpuViewDesc* desc) {
  if (slot_check(heap, index, kDescriptorHeapCbvSrvUav) != kHrOk || resource == nullptr) return kHrInvalidArg;
  GpuView v{};
  const bool texture = resource->desc.dimension == kDimensionTexture2D;
  v.kind = texture ? kViewSrvTexture : kViewSrvBuffer;
  const uint32_t hr = texture ? view_texture(&v, resource, desc) : view_buffer(&v, resource, desc);
  if (hr != kHrOk) {
    // A description that does not fit empties the slot, so it does not go on showing the resource
    // viewed before. A bad slot or a null resource returns earlier and leaves the heap as it was.
    view_clear(&heap->views[index]);
    return hr;
  }
  return view_write(heap, index, v);
}

uint32_t gpu_create_unordered_access_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                          const GpuViewDesc* desc) {
  if (slot_check(heap, index, kDescriptorHeapCbvSrvUav) != kHrOk || resource == nullptr) return kHrInvalidArg;
  GpuView v{};
  const bool texture = resource->desc.dimension == kDimensionTexture2D;
  // Starts as a refusal, so a resource that fails the heap or plane test takes the same
  // slot-clearing path as a bad description.
  uint32_t hr = kHrInvalidArg;
  // Unordered access needs default-heap memory; planar formats have no UAV
  // on the hardware the engine targets.
  if (resource->heap_type == kGpuHeapDefault && (!texture || resource->plane_count == 1)) {
    v.kind = texture ? kViewUavTexture : kViewUavBuffer;
    hr = texture ? view_texture(&v, resource, desc) : view_buffer(&v, resource, desc);
  }
  if (hr != kHrOk) {
    view_clear(&heap->views[index]);
    return hr;
  }
  return view_write(heap, index, v);
}

uint32_t gpu_create_constant_buffer_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                         uint64_t offset, uint32_t bytes) {
  // Offset and size must be multiples of 256 and the range must end inside the buffer. In a buffer
  // of 1000 bytes, offset 768 with 256 bytes is refused because only 232 remain.
  if (slot_check(heap, index, kDescriptorHeapCbvSrvUav) != kHrOk || resource == nullptr ||
      resource->desc.dimension != kDimensionBuffer || bytes == 0 || bytes % 256 != 0 || offset % 256 != 0 ||
      offset > resource->desc.width || bytes > resource->desc.width - offset) {
    if (heap != nullptr && index < heap->count) view_clear(&heap->views[index]);
    return kHrInvalidArg;
  }
  GpuView v{};
  v.kind = kViewCbv;
  v.resource = resource;
  v.offset = offset;
  v.bytes = bytes;
  v.stride = 4;
  return view_write(heap, index, v);
}

uint32_t gpu_create_render_target_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource) {
  if (slot_check(heap, index, kDescriptorHeapRtv) != kHrOk || resource == nullptr ||
      resource->desc.dimension != kDimensionTexture2D || resource->plane_count != 1) {
    if (heap != nullptr && index < heap->count) view_clear(&heap->views[index]);
    return kHrInvalidArg;
  }
  GpuView v{};
  v.kind = kViewRtv;
  // The checks above ensure that plane 0 exists, and the null desc selects it in its own format.
  view_texture(&v, resource, nullptr);
  return view_write(heap, index, v);
}

// ---- root signatures --------------------------------------------------------

namespace {

void root_signature_destroy(GpuObject* o) {
  auto* r = reinterpret_cast<GpuRootSignature*>(o);
  gpu_release(r->device);
  gpu_delete(r);
}

// Register classes: t (SRV), u (UAV), b (CBV), s (sampler).
uint8_t register_class(uint8_t kind_or_range, bool is_range) {
  if (is_range) return kind_or_range;  // GpuRangeType numbers the classes
  switch (kind_or_range) {
    case kRootConstants:
    case kRootCbv: return kRangeCbv;
    case kRootSrv: return kRangeSrv;
    default: return kRangeUav;
  }
}

// A run of registers claimed by one table range, root parameter or static sampler, kept only while
// a signature is being checked.
struct RegisterSpan {
  uint8_t klass;
  uint32_t space, first, count;
};

// Runs are half-open and can collide only within one class and space: t0 to t3 ends at 4, so it
// overlaps a run starting at t3 but not one starting at t4. The ends are 64-bit so that a run
// reaching the top of the register range does not wrap.
bool spans_overlap(const RegisterSpan& a, const RegisterSpan& b) {
  if (a.klass != b.klass || a.space != b.space) return false;
  const uint64_t a_end = uint64_t(a.first) + a.count;
  const uint64_t b_end = uint64_t(b.first) + b.count;
  return a.first < b_end && b.first < a_end;
}

}  // namespace

// Validates everything into a local signature and allocates the object only once the whole
// description is accepted, so the early returns have nothing to free.
uint32_t gpu_root_signature_create(GpuDevice* device, const GpuRootSignatureDesc& desc, GpuRootSignature** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (desc.version != 1 || desc.parameter_count > kGpuRootMaxParameters || desc.sampler_count > kGpuRootMaxSamplers ||
      (desc.parameter_count != 0 && desc.parameters == nullptr) ||
      (desc.sampler_count != 0 && desc.samplers == nullptr)) {
    return kHrInvalidArg;
  }
  GpuRootSignature r{};
  // Large enough for the worst case: a table adds at most kGpuRootMaxRanges spans, any other
  // parameter one, and each static sampler one.
  RegisterSpan spans[kGpuRootMaxParameters * kGpuRootMaxRanges + kGpuRootMaxSamplers];
  uint32_t span_count = 0;
  uint32_t cost = 0;
  for (uint32_t p = 0; p < desc.parameter_count; ++p) {
    const GpuRootParameter& in = desc.parameters[p];
    GpuRootSlot& slot = r.parameters[p];
    slot.kind = in.kind;
    slot.shader_register = in.shader_register;
    if (in.kind == kRootTable) {
      if (in.range_count == 0 || in.range_count > kGpuRootMaxRanges || in.ranges == nullptr) return kHrInvalidArg;
      uint32_t next = 0;
      bool samplers = false, others = false;
      for (uint32_t k = 0; k < in.range_count; ++k) {
        GpuDescriptorRange range = in.ranges[k];
        if (range.count == 0 || range.type > kRangeSampler) return kHrInvalidArg;
        (range.type == kRangeSampler ? samplers : others) = true;
        // An appended range starts where the previous one in the list ended, not at the table's
        // highest slot. Ranges of 3 and then 2 appended descriptors take slots 0 to 2 and 3 to 4,
        // giving a table_size of 5. An explicit offset moves that point for the next range, while
        // table_size keeps the largest end seen.
        if (range.offset_in_table == kRangeAppend) range.offset_in_table = next;
        const uint64_t end = uint64_t(range.offset_in_table) + range.count;
        if (end > kGpuMaxDescriptors) return kHrInvalidArg;
        next = uint32_t(end);
        if (next > slot.table_size) slot.table_size = next;
        slot.ranges[k] = range;
        spans[span_count++] = RegisterSpan{range.type, range.space, range.base_register, range.count};
      }
      // Samplers live in a heap type of their own, so one table cannot mix them with other
      // descriptors.
      if (samplers && others) return kHrInvalidArg;
      slot.range_count = in.range_count;
      cost += 1;
    } else if (in.kind == kRootConstants) {
      if (in.constant_count == 0) return kHrInvalidArg;
      slot.constant_count = in.constant_count;
      // Constant blocks are packed one after another in parameter order: blocks of 4 and 8 words
      // get offsets 0 and 4, and constant_words ends at 12.
      slot.constant_offset = r.constant_words;
      r.constant_words += in.constant_count;
      cost += in.constant_count;
      spans[span_count++] = RegisterSpan{kRangeCbv, in.space, in.shader_register, 1};
    } else if (in.kind <= kRootUav) {
      // Costs are in root dwords: 1 for a table, 2 for a root descriptor, and one per constant. A
      // table, 16 constants and a root CBV come to 19.
      cost += 2;
      spans[span_count++] = RegisterSpan{register_class(in.kind, false), in.space, in.shader_register, 1};
    } else {
      return kHrInvalidArg;
    }
    if (cost > kGpuRootMaxDwords) return kHrInvalidArg;
  }
  for (uint32_t s = 0; s < desc.sampler_count; ++s) {
    const GpuStaticSampler& in = desc.samplers[s];
    const bool address_ok = in.address_u >= 1 && in.address_u <= 5 && in.address_v >= 1 && in.address_v <= 5 &&
                            in.address_w >= 1 && in.address_w <= 5;
    // The negated comparison also refuses a NaN LOD bound, which a plain min_lod > max_lod test
    // would let through.
    if (!address_ok || in.comparison < 1 || in.comparison > 8 || !(in.min_lod <= in.max_lod)) return kHrInvalidArg;
    r.samplers[s] = in;
    spans[span_count++] = RegisterSpan{kRangeSampler, in.space, in.shader_register, 1};
  }
  // Compares every pair, so clashes are found between ranges of one table, between parameters, and
  // between static samplers and sampler tables.
  for (uint32_t a = 0; a < span_count; ++a) {
    for (uint32_t b = a + 1; b < span_count; ++b) {
      if (spans_overlap(spans[a], spans[b])) return kHrInvalidArg;
    }
  }
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* made = gpu_object_make<GpuRootSignature>(kGpuObjectRootSignature, root_signature_destroy);
  if (made == nullptr) return kHrOutOfMemory;
  made->parameter_count = desc.parameter_count;
  std::memcpy(made->parameters, r.parameters, sizeof r.parameters);
  made->sampler_count = desc.sampler_count;
  std::memcpy(made->samplers, r.samplers, sizeof r.samplers);
  made->constant_words = r.constant_words;
  made->device = device;
  gpu_add_ref(device);
  *out = made;
  return kHrOk;
}

// ---- compute pipelines ------------------------------------------------------

namespace {

// Gives back the two references taken at creation. The kernel is only borrowed, so it is not
// freed.
void pipeline_destroy(GpuObject* o) {
  auto* p = reinterpret_cast<GpuPipeline*>(o);
  gpu_release(p->root);
  gpu_release(p->device);
  gpu_delete(p);
}

}  // namespace

uint32_t gpu_compute_pipeline_create(GpuDevice* device, GpuRootSignature* root, const void* bytecode,
                                     uint64_t bytecode_size, GpuPipeline** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (root == nullptr || bytecode == nullptr || bytecode_size != sizeof(GpuKernelBytecode)) return kHrInvalidArg;
  GpuKernelBytecode code;
  // Copied out because the caller's bytes need not be aligned for GpuKernelBytecode. The exact
  // size check above keeps the copy within them.
  std::memcpy(&code, bytecode, sizeof code);
  if (code.tag != kGpuBytecodeTag || code.size != sizeof code || code.kernel == nullptr) return kHrInvalidArg;
  const GpuKernel* k = code.kernel;
  // Threads of one group, from 1 to 1024: 8 x 8 x 1 gives 64 and passes, 32 x 32 x 2 gives 2048
  // and is refused.
  const uint64_t threads = uint64_t(k->group_x) * k->group_y * k->group_z;
  if (k->entry == nullptr || k->name == nullptr || k->name[0] == 0 || threads == 0 || threads > 1024) {
    return kHrInvalidArg;
  }
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* p = gpu_object_make<GpuPipeline>(kGpuObjectPipeline, pipeline_destroy);
  if (p == nullptr) return kHrOutOfMemory;
  // Only the pointer is kept, so the kernel must outlive the pipeline; the bytecode itself may go
  // once this call returns.
  p->kernel = k;
  p->root = root;
  gpu_add_ref(root);
  p->device = device;
  gpu_add_ref(device);
  *out = p;
  return kHrOk;
}

}  // namespace media::platform
