// The CPU GPU's compute side: descriptor heaps with their views, root
// signatures (version 1) and compute pipelines whose "bytecode" names one of
// the engine's C++ kernels.
//
// A view holds a reference on its resource until it is overwritten or its
// heap is freed. A pipeline holds its root signature. Kernels read what a
// dispatch bound through GpuBindings (gpu_dispatch.h).
//
// Threads: heaps, signatures and pipelines are made while a device or a
// converter is set up, on any thread; writing a view that a queued dispatch
// still reads is the caller's fault, as on the real device (the list keeps
// the resources alive, not the heap's contents).
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"

namespace media::platform {

// ---- descriptor heaps and views ---------------------------------------------

enum GpuDescriptorHeapType : uint8_t {
  kDescriptorHeapCbvSrvUav = 0,
  kDescriptorHeapSampler = 1,
  kDescriptorHeapRtv = 2,
};

enum GpuViewKind : uint8_t {
  kViewNone = 0,
  kViewSrvTexture = 1,  // a plane of a 2-D texture, read (and sampled)
  kViewUavTexture = 2,  // a single-plane 2-D texture, written
  kViewSrvBuffer = 3,   // raw (stride 0) or structured buffer, read
  kViewUavBuffer = 4,   // raw or structured buffer, written
  kViewCbv = 5,         // constant buffer
  kViewRtv = 6,         // render target
};

// What a caller asks of a view (the parts of D3D12's view descriptions the
// engine uses). `format` 0 takes the resource's (the plane's for NV12/P010).
struct GpuViewDesc {
  uint32_t format;
  uint32_t plane;          // textures: 0 luma, 1 chroma of NV12 and P010
  uint64_t first_element;  // buffers: in elements of `stride` (4 bytes when raw)
  uint32_t element_count;  // buffers: 0 is refused
  uint32_t stride;         // buffers: 0 raw (byte-address), else structured
};

// One descriptor. `resource` carries one reference; the offsets are resolved
// at creation so that kernels read a plane or a buffer range directly.
struct GpuView {
  uint8_t kind;  // GpuViewKind
  GpuResource* resource;
  uint32_t format;     // the element format seen by the kernel
  uint32_t plane;
  uint32_t width;      // textures: the plane's size in elements
  uint32_t height;
  uint32_t row_pitch;  // textures: bytes between rows
  uint64_t offset;     // bytes into resource->memory of element 0 (plane or first element)
  uint64_t bytes;      // bytes the view covers
  uint32_t stride;     // buffers: element bytes (4 when raw)
};

struct GpuDescriptorHeap {
  GpuObject object;
  GpuDevice* device;  // one reference
  uint8_t type;       // GpuDescriptorHeapType
  uint8_t shader_visible;
  uint32_t count;
  GpuView* views;     // count entries, zeroed
};

inline constexpr uint32_t kGpuMaxDescriptors = 1u << 20;

// CreateDescriptorHeap: kHrOk, kHrInvalidArg (count 0 or above the limit, an
// unknown type, a shader-visible RTV heap), kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_descriptor_heap_create(GpuDevice* device, uint8_t type, uint32_t count, uint8_t shader_visible,
                                    GpuDescriptorHeap** out);

// Create*View into heap slot `index`: kHrOk, kHrInvalidArg (no such slot,
// a heap of the wrong type, a format or plane the resource does not have, a
// buffer range outside the buffer, a UAV of a planar or upload/readback
// resource). A refused view leaves the slot empty. The runtime's calls
// return nothing; the stand-in answers so that tests can see why.
uint32_t gpu_create_shader_resource_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                         const GpuViewDesc* desc);
uint32_t gpu_create_unordered_access_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                          const GpuViewDesc* desc);
// A constant-buffer view of `bytes` (a multiple of 256) at `offset`.
uint32_t gpu_create_constant_buffer_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource,
                                         uint64_t offset, uint32_t bytes);
uint32_t gpu_create_render_target_view(GpuDescriptorHeap* heap, uint32_t index, GpuResource* resource);

// ---- root signatures --------------------------------------------------------

enum GpuRangeType : uint8_t { kRangeSrv = 0, kRangeUav = 1, kRangeCbv = 2, kRangeSampler = 3 };
enum GpuRootParameterKind : uint8_t {
  kRootTable = 0,
  kRootConstants = 1,
  kRootCbv = 2,
  kRootSrv = 3,
  kRootUav = 4,
};

inline constexpr uint32_t kRangeAppend = 0xFFFFFFFFu;  // D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND

struct GpuDescriptorRange {
  uint8_t type;  // GpuRangeType
  uint32_t count;
  uint32_t base_register;
  uint32_t space;
  uint32_t offset_in_table;  // descriptors from the table's start, or kRangeAppend
};

struct GpuRootParameter {
  uint8_t kind;  // GpuRootParameterKind
  uint32_t shader_register;  // constants and root views
  uint32_t space;
  uint32_t constant_count;   // constants: 32-bit values
  uint32_t range_count;      // tables
  const GpuDescriptorRange* ranges;
};

struct GpuStaticSampler {
  uint32_t filter;    // D3D12_FILTER
  uint8_t address_u, address_v, address_w;  // D3D12_TEXTURE_ADDRESS_MODE (1 wrap .. 5)
  float min_lod, max_lod;
  uint32_t comparison;  // D3D12_COMPARISON_FUNC (1 never .. 8)
  uint32_t shader_register;
  uint32_t space;
};

inline constexpr uint32_t kGpuRootMaxParameters = 16;
inline constexpr uint32_t kGpuRootMaxRanges = 8;        // per table
inline constexpr uint32_t kGpuRootMaxSamplers = 8;
inline constexpr uint32_t kGpuRootMaxDwords = 64;      // the cost limit of a root signature
inline constexpr uint32_t kFilterMinMagLinearMipPoint = 0x14;
inline constexpr uint32_t kAddressClamp = 3;
inline constexpr uint32_t kComparisonNever = 1;

struct GpuRootSignatureDesc {
  uint32_t version;  // 1
  uint32_t parameter_count;
  const GpuRootParameter* parameters;
  uint32_t sampler_count;
  const GpuStaticSampler* samplers;
  uint32_t flags;    // D3D12_ROOT_SIGNATURE_FLAGS; none used
};

// A parameter as the signature keeps it; table ranges with their offsets resolved.
struct GpuRootSlot {
  uint8_t kind;
  uint32_t shader_register;
  uint32_t constant_count;
  uint32_t constant_offset;  // constants: first 32-bit value in GpuBindings::constants
  uint32_t range_count;
  GpuDescriptorRange ranges[kGpuRootMaxRanges];
  uint32_t table_size;       // tables: descriptors covered from the table's start
};

struct GpuRootSignature {
  GpuObject object;
  GpuDevice* device;  // one reference
  uint32_t parameter_count;
  GpuRootSlot parameters[kGpuRootMaxParameters];
  uint32_t sampler_count;
  GpuStaticSampler samplers[kGpuRootMaxSamplers];
  uint32_t constant_words;  // root constants of all parameters
};

// D3D12SerializeRootSignature and CreateRootSignature in one: kHrOk,
// kHrInvalidArg (a version other than 1, too many parameters, ranges or
// samplers, a cost above 64 32-bit words, an empty table or range, a table
// mixing samplers with other views, overlapping registers of one kind,
// constants of count 0, a static sampler with an unknown address mode or
// comparison, or a minimum LOD above the maximum), kHrOutOfMemory,
// kHrDeviceRemoved.
uint32_t gpu_root_signature_create(GpuDevice* device, const GpuRootSignatureDesc& desc, GpuRootSignature** out);

// ---- compute pipelines ------------------------------------------------------

struct GpuBindings;  // gpu_dispatch.h

// A kernel runs one thread group: (gx, gy, gz) is SV_GroupID; it loops over
// its group's threads itself so that it can vectorise along rows. Groups of
// one dispatch run concurrently on the pool and must not depend on order.
using GpuKernelEntry = void (*)(const GpuBindings& bindings, uint32_t gx, uint32_t gy, uint32_t gz);

struct GpuKernel {
  const char* name;
  uint32_t group_x, group_y, group_z;  // numthreads
  GpuKernelEntry entry;
};

// The "bytecode" of the stand-in: a tag and the kernel it names. Made by
// gpu_kernel_bytecode; the engine stores one per pipeline as it would store
// compiled shader bytes.
inline constexpr uint32_t kGpuBytecodeTag = 0x4E524B56u;  // "VKRN"
struct GpuKernelBytecode {
  uint32_t tag;
  uint32_t size;  // sizeof(GpuKernelBytecode)
  const GpuKernel* kernel;
};
static_assert(sizeof(GpuKernelBytecode) == 16);

inline GpuKernelBytecode gpu_kernel_bytecode(const GpuKernel* kernel) {
  return GpuKernelBytecode{kGpuBytecodeTag, uint32_t(sizeof(GpuKernelBytecode)), kernel};
}

struct GpuPipeline {
  GpuObject object;
  GpuDevice* device;         // one reference
  GpuRootSignature* root;    // one reference
  const GpuKernel* kernel;   // static storage of the engine
};

// CreateComputePipelineState: kHrOk, kHrInvalidArg (no root signature, bytes
// that are not a kernel's bytecode, a kernel without entry or name, a group
// of 0 or above 1024 threads), kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_compute_pipeline_create(GpuDevice* device, GpuRootSignature* root, const void* bytecode,
                                     uint64_t bytecode_size, GpuPipeline** out);

// ---- test hooks -------------------------------------------------------------

// The next `count` object creations of this device (any kind) answer
// kHrOutOfMemory, so that callers' failure paths can be reached.
void gpu_device_fail_next_creations(GpuDevice* device, uint32_t count);
// True (and one fewer failure left) when a creation must fail; called by every create.
bool gpu_device_take_creation_failure(GpuDevice* device);

}  // namespace media::platform
