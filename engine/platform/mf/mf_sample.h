// Samples and aligned memory buffers of the Media Foundation stand-in, with
// the reference counts and locking rules the engine relies on: a sample holds
// one reference on each buffer it carries; the last Release frees the object;
// a buffer can be locked as plain memory or as a 2-D surface (first scan line
// and pitch). Interfaces are asked for by our own small ids, not by GUID.
//
// Creation allocates (the engine creates these when it opens a decoder,
// never per packet). Counts are atomic, since a transform may drop its
// references on a thread of its own; everything else belongs to the thread
// that owns the decoder.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/status.h"

namespace media::platform {

// HRESULTs the Media Foundation paths report, with the platform's values.
inline constexpr uint32_t kHrMfInvalidMediaType = 0xC00D36B4u;      // MF_E_INVALIDMEDIATYPE
inline constexpr uint32_t kHrMfNotAccepting = 0xC00D36B5u;          // MF_E_NOTACCEPTING
inline constexpr uint32_t kHrMfNoSampleTimestamp = 0xC00D36E6u;     // MF_E_NO_SAMPLE_TIMESTAMP
inline constexpr uint32_t kHrMfCodecNotFound = 0xC00D5212u;         // MF_E_TOPO_CODEC_NOT_FOUND
inline constexpr uint32_t kHrMfStreamChange = 0xC00D6D61u;          // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr uint32_t kHrMfNeedMoreInput = 0xC00D6D72u;         // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr uint32_t kHrMfNoMoreTypes = 0xC00D36B9u;           // MF_E_NO_MORE_TYPES
inline constexpr uint32_t kHrMfTransformTypeNotSet = 0xC00D6D60u;   // MF_E_TRANSFORM_TYPE_NOT_SET

// The messages a transform takes, with the platform's values.
enum MfMessage : uint32_t {
  kMfMessageCommandFlush = 0,
  kMfMessageCommandDrain = 1,
  kMfMessageNotifyBeginStreaming = 0x10000000,
  kMfMessageNotifyEndStreaming = 0x10000001,
  kMfMessageNotifyEndOfStream = 0x10000002,
  kMfMessageNotifyStartOfStream = 0x10000003,
};

// Interface ids of the stand-in's objects.
enum MfInterfaceId : uint32_t {
  kMfIidUnknown = 1,
  kMfIidAttributes = 2,
  kMfIidSample = 3,
  kMfIidMediaBuffer = 4,
  kMfIid2DBuffer = 5,
};

// An aligned memory buffer. As a 2-D buffer it is one plane of `pitch`
// bytes a row (set by whoever fills it; 0 means plain memory only).
struct MfMediaBuffer {
  std::atomic<uint32_t> refs;
  uint8_t* data;         // aligned as asked at creation
  void* allocation;      // what is freed
  uint32_t max_length;
  uint32_t current_length;
  uint32_t pitch;
  uint32_t locks;        // plain and 2-D locks outstanding
};

// 0 ok, kHrOutOfMemory, kHrInvalidArg for a zero size or an alignment that
// is not one less than a power of two. The buffer starts with one reference.
uint32_t mf_create_aligned_buffer(uint32_t max_length, uint32_t alignment_minus1, MfMediaBuffer** out);
uint32_t mf_buffer_add_ref(MfMediaBuffer* buffer);   // the new count
uint32_t mf_buffer_release(MfMediaBuffer* buffer);   // the new count; frees at 0
// Lock: the start, the maximum and current lengths. Unlock without a lock
// answers kHrUnexpected.
uint32_t mf_buffer_lock(MfMediaBuffer* buffer, uint8_t** data, uint32_t* max_length, uint32_t* current_length);
uint32_t mf_buffer_unlock(MfMediaBuffer* buffer);
// 2-D lock: the first scan line and the pitch; kHrNoInterface when the
// buffer has no pitch.
uint32_t mf_buffer_lock_2d(MfMediaBuffer* buffer, uint8_t** scan0, int32_t* pitch);
uint32_t mf_buffer_set_current_length(MfMediaBuffer* buffer, uint32_t length);  // kHrInvalidArg past the maximum

// The sample operations a transform and the engine use. Implemented by the
// stand-in's sample and, forwarding to one, by the engine's input leases.
class MfSampleApi {
 public:
  // kHrPointer for a null `out`; kHrNoInterface (and *out cleared) for an
  // interface the object does not offer; else the object with one reference more.
  virtual uint32_t query_interface(uint32_t iid, void** out) = 0;
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;
  virtual uint32_t get_sample_time(int64_t* time) = 0;  // kHrMfNoSampleTimestamp when never set
  virtual uint32_t set_sample_time(int64_t time) = 0;
  virtual uint32_t get_sample_duration(int64_t* duration) = 0;
  virtual uint32_t set_sample_duration(int64_t duration) = 0;
  virtual uint32_t get_sample_flags(uint32_t* flags) = 0;
  virtual uint32_t set_sample_flags(uint32_t flags) = 0;
  virtual uint32_t get_buffer_count(uint32_t* count) = 0;
  // The buffer with one reference more for the caller; kHrInvalidArg past the count.
  virtual uint32_t get_buffer_by_index(uint32_t index, MfMediaBuffer** out) = 0;
  virtual uint32_t add_buffer(MfMediaBuffer* buffer) = 0;  // the sample takes a reference
  virtual uint32_t remove_all_buffers() = 0;
  virtual uint32_t get_total_length(uint32_t* length) = 0;
  // One u32 attribute by a key of the caller's.
  virtual uint32_t get_uint32(uint32_t key, uint32_t* value) = 0;
  virtual uint32_t set_uint32(uint32_t key, uint32_t value) = 0;

 protected:
  ~MfSampleApi() = default;
};

inline constexpr uint32_t kMfSampleMaxBuffers = 4;
inline constexpr uint32_t kMfSampleMaxAttributes = 8;

// 0 ok or kHrOutOfMemory; the sample starts with one reference, no buffers,
// no time.
uint32_t mf_create_sample(MfSampleApi** out);

}  // namespace media::platform
