/*
 * Reference-counted memory buffers, and samples that carry up to four of them with a time,
 * duration, flags and small integer attributes. A buffer goes from creation through locks or
 * direct field access to the release that frees it; a sample adds its own reference to each buffer
 * it is given and drops it when emptied or destroyed. So a creator may release its buffer right
 * after adding it. Only the reference counts are atomic; lengths, lock counts and sample fields
 * need one thread at a time.
 */
#include "engine/platform/mf/mf_sample.h"

#include <cstdlib>
#include <new>

namespace media::platform {

uint32_t mf_create_aligned_buffer(uint32_t max_length, uint32_t alignment_minus1, MfMediaBuffer** out) {
  if (out == nullptr) return kHrPointer;
  *out = nullptr;
  // Widened first, so that 0xFFFFFFFF gives 2^32 instead of wrapping to 0.
  const uint64_t alignment = uint64_t{alignment_minus1} + 1;
  // A power of two shares no bit with the number below it: 63 gives 64 & 63 = 0 and passes, 47
  // gives 48 & 47 = 32 and is refused.
  if (max_length == 0 || (alignment & (alignment - 1)) != 0) return kHrInvalidArg;
  const uint64_t align = alignment < 16 ? 16 : alignment;
  void* mem = std::malloc(max_length + align);
  if (mem == nullptr) return kHrOutOfMemory;
  auto* b = new (std::nothrow) MfMediaBuffer;
  if (b == nullptr) {
    std::free(mem);
    return kHrOutOfMemory;
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
  b->refs.store(1, std::memory_order_relaxed);
  // Rounds up inside the extra `align` bytes: with align 64, base 0x1010 gives 0x104F, masked to
  // 0x1040. That uses 48 spare bytes, so max_length bytes still fit behind it.
  b->data = reinterpret_cast<uint8_t*>((base + align - 1) & ~(uintptr_t{align} - 1));
  b->allocation = mem;
  b->max_length = max_length;
  b->current_length = 0;
  b->pitch = 0;
  b->locks = 0;
  *out = b;
  return kHrOk;
}

uint32_t mf_buffer_add_ref(MfMediaBuffer* b) { return b->refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t mf_buffer_release(MfMediaBuffer* b) {
  // Release order publishes this holder's writes, and acquire lets the last holder see them all
  // before it frees. Outstanding locks are not consulted, so a locked pointer lives only as long
  // as some reference does.
  const uint32_t left = b->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    std::free(b->allocation);
    delete b;
  }
  return left;
}

uint32_t mf_buffer_lock(MfMediaBuffer* b, uint8_t** data, uint32_t* max_length, uint32_t* current_length) {
  if (data == nullptr) return kHrPointer;
  *data = b->data;
  if (max_length != nullptr) *max_length = b->max_length;
  if (current_length != nullptr) *current_length = b->current_length;
  b->locks += 1;
  return kHrOk;
}

uint32_t mf_buffer_unlock(MfMediaBuffer* b) {
  if (b->locks == 0) return kHrUnexpected;
  b->locks -= 1;
  return kHrOk;
}

uint32_t mf_buffer_lock_2d(MfMediaBuffer* b, uint8_t** scan0, int32_t* pitch) {
  if (scan0 == nullptr || pitch == nullptr) return kHrPointer;
  // Creation leaves the pitch at 0, so this fails until the buffer's filler sets one. Both kinds
  // of lock share one count, and mf_buffer_unlock ends either.
  if (b->pitch == 0) return kHrNoInterface;
  *scan0 = b->data;
  *pitch = static_cast<int32_t>(b->pitch);
  b->locks += 1;
  return kHrOk;
}

uint32_t mf_buffer_set_current_length(MfMediaBuffer* b, uint32_t length) {
  if (length > b->max_length) return kHrInvalidArg;
  b->current_length = length;
  return kHrOk;
}

namespace {

class MfSample final : public MfSampleApi {
 public:
  uint32_t query_interface(uint32_t iid, void** out) override {
    if (out == nullptr) return kHrPointer;
    if (iid == kMfIidUnknown || iid == kMfIidAttributes || iid == kMfIidSample) {
      *out = static_cast<MfSampleApi*>(this);
      add_ref();
      return kHrOk;
    }
    *out = nullptr;
    return kHrNoInterface;
  }
  // The returned count matters: the video transform takes a result of 2 to mean that only its own
  // reference existed before, so the sample is free for reuse.
  uint32_t add_ref() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      remove_all_buffers();
      delete this;
    }
    return left;
  }
  uint32_t get_sample_time(int64_t* t) override {
    if (t == nullptr) return kHrPointer;
    if (!has_time_) return kHrMfNoSampleTimestamp;
    *t = time_;
    return kHrOk;
  }
  uint32_t set_sample_time(int64_t t) override {
    time_ = t;
    has_time_ = true;
    return kHrOk;
  }
  uint32_t get_sample_duration(int64_t* d) override {
    if (d == nullptr) return kHrPointer;
    if (!has_duration_) return kHrMfNoSampleTimestamp;
    *d = duration_;
    return kHrOk;
  }
  uint32_t set_sample_duration(int64_t d) override {
    duration_ = d;
    has_duration_ = true;
    return kHrOk;
  }
  uint32_t get_sample_flags(uint32_t* f) override {
    if (f == nullptr) return kHrPointer;
    *f = flags_;
    return kHrOk;
  }
  uint32_t set_sample_flags(uint32_t f) override {
    flags_ = f;
    return kHrOk;
  }
  uint32_t get_buffer_count(uint32_t* n) override {
    if (n == nullptr) return kHrPointer;
    *n = buffer_count_;
    return kHrOk;
  }
  uint32_t get_buffer_by_index(uint32_t i, MfMediaBuffer** out) override {
    if (out == nullptr) return kHrPointer;
    // A refused index leaves *out as it was.
    if (i >= buffer_count_) return kHrInvalidArg;
    mf_buffer_add_ref(buffers_[i]);
    *out = buffers_[i];
    return kHrOk;
  }
  uint32_t add_buffer(MfMediaBuffer* b) override {
    if (b == nullptr) return kHrPointer;
    if (buffer_count_ == kMfSampleMaxBuffers) return kHrOutOfMemory;
    mf_buffer_add_ref(b);
    buffers_[buffer_count_++] = b;
    return kHrOk;
  }
  // Empties from the last slot down; entries at or past buffer_count_ are stale and must not be
  // read.
  uint32_t remove_all_buffers() override {
    while (buffer_count_ > 0) mf_buffer_release(buffers_[--buffer_count_]);
    return kHrOk;
  }
  uint32_t get_total_length(uint32_t* n) override {
    if (n == nullptr) return kHrPointer;
    uint32_t total = 0;
    // Adds the bytes in use, not the capacities: buffers holding 100 and 28 bytes give 128.
    for (uint32_t i = 0; i < buffer_count_; ++i) total += buffers_[i]->current_length;
    *n = total;
    return kHrOk;
  }
  uint32_t get_uint32(uint32_t key, uint32_t* value) override {
    if (value == nullptr) return kHrPointer;
    for (uint32_t i = 0; i < attribute_count_; ++i) {
      if (keys_[i] == key) {
        *value = values_[i];
        return kHrOk;
      }
    }
    return kHrInvalidArg;
  }
  uint32_t set_uint32(uint32_t key, uint32_t value) override {
    for (uint32_t i = 0; i < attribute_count_; ++i) {
      if (keys_[i] == key) {
        values_[i] = value;
        return kHrOk;
      }
    }
    // Checked only after the search, so a full table still accepts a new value for a key it holds.
    if (attribute_count_ == kMfSampleMaxAttributes) return kHrOutOfMemory;
    keys_[attribute_count_] = key;
    values_[attribute_count_++] = value;
    return kHrOk;
  }

 private:
  // Private, so that outside code cannot delete a sample past its count; release() is the way out.
  ~MfSample() = default;
  std::atomic<uint32_t> refs_{1};
  int64_t time_ = 0;
  int64_t duration_ = 0;
  // Separate flags, since 0 is a valid time. Nothing clears them, so a reused sample keeps its old
  // time until it is set again.
  bool has_time_ = false;
  bool has_duration_ = false;
  uint32_t flags_ = 0;
  MfMediaBuffer* buffers_[kMfSampleMaxBuffers] = {};
  uint32_t buffer_count_ = 0;
  uint32_t keys_[kMfSampleMaxAttributes] = {};
  uint32_t values_[kMfSampleMaxAttributes] = {};
  uint32_t attribute_count_ = 0;
};

}  // namespace

uint32_t mf_create_sample(MfSampleApi** out) {
  if (out == nullptr) return kHrPointer;
  *out = new (std::nothrow) MfSample;
  return *out == nullptr ? kHrOutOfMemory : kHrOk;
}

}  // namespace media::platform
