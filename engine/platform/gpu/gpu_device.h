// The CPU GPU: the subset of Direct3D 12 the engine uses, executed on the
// CPU. This header holds the object model (reference counts), the device and
// its adapter, feature-support answers, heaps, resources with their copyable
// footprints and mappings, and fences. Command lists and queues are in
// gpu_commands.h, video decoding in gpu_video.h.
//
// Every object starts with a GpuObject: created with one reference, freed
// when gpu_release drops the last one. Creation allocates; nothing that runs
// per picture does. Results are HRESULTs of status.h.
//
// Threads: creation, mapping and fences may be used from any thread; fence
// values and the device's removal reason are atomics. Queues run on their
// own threads (gpu_commands.h).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

enum GpuObjectType : uint8_t {
  kGpuObjectNone = 0,
  kGpuObjectDevice = 1,
  kGpuObjectHeap = 2,
  kGpuObjectResource = 3,
  kGpuObjectFence = 4,
  kGpuObjectAllocator = 5,
  kGpuObjectCommandList = 6,
  kGpuObjectQueue = 7,
  kGpuObjectQueryHeap = 8,
  kGpuObjectVideoDecoder = 9,
  kGpuObjectVideoDecoderHeap = 10,
  kGpuObjectDescriptorHeap = 11,
  kGpuObjectRootSignature = 12,
  kGpuObjectPipeline = 13,
  kGpuObjectGraphicsPipeline = 14,
  kGpuObjectSwapChain = 15,
};

struct GpuObject {
  std::atomic<uint32_t> references;
  uint8_t type;  // GpuObjectType
  void (*destroy)(GpuObject* object);
};

// Add and drop a reference; both accept null. Returns the new count.
uint32_t gpu_add_ref(void* object);
uint32_t gpu_release(void* object);
// Releases and nulls the pointer: a second call is harmless.
template <typename T>
void gpu_release_and_null(T*& object) {
  gpu_release(object);
  object = nullptr;
}

// DXGI format numbers.
enum GpuFormat : uint32_t {
  kFormatUnknown = 0,
  kFormatR16G16B16A16Float = 10,
  kFormatR10G10B10A2Unorm = 24,
  kFormatR8G8B8A8Unorm = 28,
  kFormatR16G16Unorm = 35,
  kFormatR32Float = 41,
  kFormatR8G8Unorm = 49,
  kFormatR16Float = 54,
  kFormatR16Unorm = 56,
  kFormatR8Unorm = 61,
  kFormatNv12 = 103,
  kFormatP010 = 104,
};

// Bytes of one element of a single-plane format; 0 for planar or unknown ones.
uint32_t gpu_format_element_bytes(uint32_t format);
// Planes of a format: 2 for NV12 and P010, 1 for the others known, 0 unknown.
uint32_t gpu_format_plane_count(uint32_t format);

enum GpuHeapType : uint8_t { kGpuHeapNone = 0, kGpuHeapDefault = 1, kGpuHeapUpload = 2, kGpuHeapReadback = 3 };

// D3D12_RESOURCE_STATES values.
inline constexpr uint32_t kStateCommon = 0;
inline constexpr uint32_t kStateUnorderedAccess = 0x8;
inline constexpr uint32_t kStateNonPixelShaderResource = 0x40;
inline constexpr uint32_t kStateCopyDest = 0x400;
inline constexpr uint32_t kStateCopySource = 0x800;
inline constexpr uint32_t kStateGenericRead = 0xAC3;
inline constexpr uint32_t kStateVideoDecodeRead = 0x10000;
inline constexpr uint32_t kStateVideoDecodeWrite = 0x20000;

enum GpuDimension : uint8_t { kDimensionUnknown = 0, kDimensionBuffer = 1, kDimensionTexture2D = 3 };

struct GpuResourceDesc {
  uint8_t dimension;   // GpuDimension
  uint64_t alignment;  // 0: the default (64 KiB)
  uint64_t width;      // bytes of a buffer, pixels of a texture
  uint32_t height;
  uint16_t depth_or_array_size;
  uint16_t mip_levels;
  uint32_t format;     // GpuFormat
  uint32_t sample_count;
  uint8_t row_major;   // buffers
  uint32_t flags;
};

// The two descriptions the engine creates resources from: a 2-D texture of
// one mip level and one sample, and a row-major buffer of `bytes`.
inline GpuResourceDesc gpu_texture2d_desc(uint64_t width, uint32_t height, uint32_t format) {
  GpuResourceDesc d{};
  d.dimension = kDimensionTexture2D;
  d.width = width;
  d.height = height;
  d.depth_or_array_size = 1;
  d.mip_levels = 1;
  d.format = format;
  d.sample_count = 1;
  return d;
}

inline GpuResourceDesc gpu_buffer_desc(uint64_t bytes) {
  GpuResourceDesc d{};
  d.dimension = kDimensionBuffer;
  d.width = bytes;
  d.height = 1;
  d.depth_or_array_size = 1;
  d.mip_levels = 1;
  d.sample_count = 1;
  d.row_major = 1;
  return d;
}

// D3D12_PLACED_SUBRESOURCE_FOOTPRINT.
struct GpuPlacedFootprint {
  uint64_t offset;
  uint32_t format;  // the plane's own format (R8, R8G8, R16, R16G16 for NV12 and P010)
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  uint32_t row_pitch;  // a multiple of 256
};

inline constexpr uint32_t kGpuPitchAlignment = 256;
inline constexpr uint32_t kGpuPlacementAlignment = 512;
inline constexpr uint64_t kGpuResourceAlignment = 65536;
inline constexpr uint64_t kGpuSizeInvalid = UINT64_MAX;

// GetCopyableFootprints: layouts, row counts, row bytes and the total size of
// subresources first .. first + count - 1 (each output may be null). Row
// pitches align to 256 bytes, plane offsets to 512 bytes, the total ends at
// the last row's bytes. A description the device cannot hold answers with
// every output set to all ones (total included).
void gpu_copyable_footprints(const GpuResourceDesc& desc, uint32_t first, uint32_t count, uint64_t base_offset,
                             GpuPlacedFootprint* layouts, uint32_t* rows, uint64_t* row_bytes, uint64_t* total);

// The adapter: a hardware adapter with a fixed LUID.
struct GpuAdapterInfo {
  char description[64];
  uint32_t vendor_id;
  uint32_t device_id;
  uint64_t dedicated_video_memory;
  uint32_t luid_low;
  int32_t luid_high;
  uint8_t software;  // 0: reports itself as hardware
};
inline constexpr uint32_t kGpuAdapterLuidLow = 0x56454C49u;
inline constexpr int32_t kGpuAdapterLuidHigh = 0x4F;

struct GpuDevice {
  GpuObject object;
  std::atomic<uint32_t> removed_reason;  // 0 while alive, else the HRESULT given at removal
  std::atomic<uint32_t> barrier_mismatches;  // barriers whose "before" state was not the resource's
  std::atomic<uint32_t> decodes_prepared;    // decodes run early while a reference wait held them (gpu_video.h)
  std::mutex removal_lock;  // orders removal against fence event registration
  struct GpuFence* fences[64];  // live fences, woken at removal
  uint32_t fence_count;
  GpuAdapterInfo adapter;
  uint32_t worker_count;  // threads a dispatch may use: the processors of the creating thread's affinity mask
  struct GpuDispatchPool* pool;  // the "gpu pool" threads, started with the device (gpu_dispatch.h)
  std::atomic<uint32_t> failing_creations;  // test hook: creations left to refuse (gpu_pipeline.h)
  std::atomic<uint8_t> timestamps_off;      // test hook: timestamp queries unavailable (gpu_dispatch.h)
};

// Creates the device on the default (and only) adapter. kHrOk,
// kHrOutOfMemory, or kHrDxgiUnsupported while injected failures are pending.
uint32_t gpu_device_create(GpuDevice** out);
// Test hook: the next `count` gpu_device_create calls (on any thread) fail
// with kHrDxgiUnsupported, as on a machine without a usable adapter. 0 ends
// the injection; all ones keeps every creation failing.
void gpu_inject_device_creation_failures(uint32_t count);
void gpu_device_adapter(const GpuDevice* device, GpuAdapterInfo* out);
// GetDeviceRemovedReason: kHrOk while alive, else the reason given.
uint32_t gpu_device_removed_reason(const GpuDevice* device);

// Every device object starts with one reference, its creator's. Objects are
// made while a device, decoder or session is set up, never per picture.
template <typename T>
T* gpu_object_new(GpuObjectType type, void (*destroy)(GpuObject*)) {
  T* t = new (std::nothrow) T();
  if (t == nullptr) return nullptr;
  t->object.references.store(1, std::memory_order_relaxed);
  t->object.type = type;
  t->object.destroy = destroy;
  return t;
}

inline bool gpu_device_is_removed(const GpuDevice* device) {
  return device->removed_reason.load(std::memory_order_acquire) != 0;
}
// Test hook: removes the device with `reason` (kHrDeviceRemoved, kHrDeviceHung,
// ...). Every fence then reads all ones, waiting events are set, queues drop
// what they hold and later creations answer kHrDeviceRemoved.
void gpu_device_inject_removal(GpuDevice* device, uint32_t reason);

// ---- feature support ------------------------------------------------------

// D3D12_FORMAT_SUPPORT1 bits answered.
inline constexpr uint32_t kFormatSupport1Buffer = 0x1;
inline constexpr uint32_t kFormatSupport1Texture2D = 0x20;
inline constexpr uint32_t kFormatSupport1ShaderLoad = 0x100;
inline constexpr uint32_t kFormatSupport1ShaderSample = 0x200;
inline constexpr uint32_t kFormatSupport1RenderTarget = 0x4000;
inline constexpr uint32_t kFormatSupport1DecoderOutput = 0x20000000;
// D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE.
inline constexpr uint32_t kFormatSupport2UavTypedStore = 0x80;

// D3D12_FEATURE_FORMAT_SUPPORT: kHrOk with both words (0 for an unknown
// format, which still answers kHrOk as the runtime does).
uint32_t gpu_check_format_support(GpuDevice* device, uint32_t format, uint32_t* support1, uint32_t* support2);
// Test hook: while set, no format reports typed unordered-access stores, as
// an adapter without them answers.
void gpu_refuse_typed_uav_stores(bool refuse);

// ---- heaps and resources --------------------------------------------------

struct GpuHeap {
  GpuObject object;
  GpuDevice* device;  // one reference
  uint8_t heap_type;
  uint64_t size;
  uint8_t* memory;    // size bytes, 64-byte aligned, zeroed
};

// D3D12_HEAP_FLAG_DENY_* words accepted (buffers only is 0x4 | 0x40 | 0x80).
inline constexpr uint32_t kHeapFlagDenyBuffers = 0x4;
inline constexpr uint32_t kHeapFlagDenyRtDsTextures = 0x40;
inline constexpr uint32_t kHeapFlagDenyNonRtDsTextures = 0x80;
inline constexpr uint32_t kHeapFlagAllowOnlyBuffers = 0xC0;

uint32_t gpu_heap_create(GpuDevice* device, uint8_t heap_type, uint64_t size, uint64_t alignment, uint32_t flags,
                         GpuHeap** out);

struct GpuResource {
  GpuObject object;
  GpuDevice* device;  // one reference
  GpuHeap* heap;      // placed resources: one reference on the heap; committed: null
  GpuResourceDesc desc;
  uint8_t heap_type;
  uint8_t owns_memory;
  uint8_t* memory;     // the bytes: a buffer as is, a texture in its footprint layout
  uint64_t size;       // bytes of `memory`
  GpuPlacedFootprint planes[2];  // textures: each plane's layout inside `memory`
  uint32_t plane_rows[2];
  uint32_t plane_count;
  std::atomic<uint32_t> state;   // the state the last barrier left (checked, not enforced)
  std::atomic<uint32_t> map_count;
};

// Allocation size and alignment of a description (GetResourceAllocationInfo):
// size all ones for a description the device cannot hold.
void gpu_resource_allocation_info(GpuDevice* device, const GpuResourceDesc& desc, uint64_t* size, uint64_t* alignment);

// CreateCommittedResource: kHrOk, kHrInvalidArg (bad description or state for
// the heap type), kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_create_committed_resource(GpuDevice* device, uint8_t heap_type, const GpuResourceDesc& desc,
                                       uint32_t initial_state, GpuResource** out);
// CreatePlacedResource at `offset` of `heap`: also kHrInvalidArg when the
// allocation does not fit or the heap denies the resource's kind.
uint32_t gpu_create_placed_resource(GpuDevice* device, GpuHeap* heap, uint64_t offset, const GpuResourceDesc& desc,
                                    uint32_t initial_state, GpuResource** out);

// MakeResident: the resources' memory is made present at once. The CPU
// device gets a large resource's pages from the kernel on first touch,
// which costs the first pictures drawn into it their deadlines; a caller
// that will draw into a resource soon pays that here instead.
uint32_t gpu_make_resident(GpuResource* const* resources, uint32_t count);

// Map: upload and readback buffers only (kHrInvalidArg otherwise). The
// pointer stays valid until the last unmap; mappings nest.
uint32_t gpu_resource_map(GpuResource* resource, void** data);
void gpu_resource_unmap(GpuResource* resource);

// The CPU device's own privilege, for tools and tests: the bytes and layout
// of a texture plane, read without a copy. Valid while the resource lives;
// the caller orders the read after the fence that wrote it.
const uint8_t* gpu_texture_plane(const GpuResource* resource, uint32_t plane, GpuPlacedFootprint* layout);

// ---- fences ---------------------------------------------------------------

inline constexpr uint32_t kGpuFenceMaxEvents = 32;

struct GpuFence {
  GpuObject object;
  GpuDevice* device;  // one reference
  std::atomic<uint64_t> value;
  std::mutex lock;    // guards the waiting events
  struct {
    uint64_t value;
    Event* event;
  } waiting[kGpuFenceMaxEvents];
  uint32_t waiting_count;
  std::condition_variable reached;  // queue threads waiting on this fence sleep here (under `lock`)
  struct GpuSharedFence* shared;    // shared fences: the value page and eventfd (gpu_shared.h), else null
};

// Blocks the calling thread (a queue's) until the fence reaches `value`, the
// device is removed, `*stop` is set or `timeout_ms` passes: true only when
// the value was reached.
bool gpu_fence_wait_cpu(GpuFence* fence, uint64_t value, const std::atomic<uint8_t>* stop, uint32_t timeout_ms);

uint32_t gpu_fence_create(GpuDevice* device, uint64_t initial_value, GpuFence** out);
// GetCompletedValue: all ones once the device is removed.
uint64_t gpu_fence_completed(const GpuFence* fence);
// Signal from the CPU: kHrOk, kHrDeviceRemoved.
uint32_t gpu_fence_signal(GpuFence* fence, uint64_t value);
// SetEventOnCompletion: the event is set at once when the value is reached,
// else when a signal reaches it. kHrOk, kHrOutOfMemory (too many waiters),
// kHrInvalidArg (null event).
uint32_t gpu_fence_set_event_on_completion(GpuFence* fence, uint64_t value, Event* event);
// Takes back every wait armed with `event`: its owner goes away while the
// fence lives on. Once it returns, no signal touches the event.
void gpu_fence_forget_event(GpuFence* fence, const Event* event);

}  // namespace media::platform
