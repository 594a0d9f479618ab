// NativeSampleLease: an input sample the engine hands a transform in place of
// the stand-in's own sample. It forwards every sample operation to the
// sample it wraps and counts the references the transform takes on the lease
// itself, so that a fixed set of input samples can be reused without
// allocating and without guessing when the transform has let go: a lease
// whose count is back to 1 is held only by its owner and may be refilled.
//
// Ownership: leases live in fixed arrays inside their owners' records (16 in
// the player session for the video decoder, 8 in each audio decoder) and are
// never freed by their count; Release only counts down, whatever the count.
// The owner holds one reference on the wrapped sample and one on its buffer
// (created when it opens its decoder, released when it closes it); the
// lease object and its count outlive that. Forwarding operations are called
// only on a lease whose sample exists.
//
// Threads: the count changes atomically (a transform may drop its references
// on a thread of its own); the owner's thread reads it to find a free lease.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/mf/mf_sample.h"

namespace media::platform {

class NativeSampleLease final : public MfSampleApi {
 public:
  // IUnknown, attributes and sample ids give the lease itself with one
  // reference more; any other id clears *out and answers kHrNoInterface; a
  // null out answers kHrPointer and changes nothing.
  uint32_t query_interface(uint32_t iid, void** out) override;
  uint32_t add_ref() override;   // atomic; the new count
  uint32_t release() override;   // atomic; the new count; frees nothing
  // The rest pass their arguments unchanged to the wrapped sample and answer
  // its result; what they hand out belongs to the wrapped sample.
  uint32_t get_sample_time(int64_t* time) override { return sample->get_sample_time(time); }
  uint32_t set_sample_time(int64_t time) override { return sample->set_sample_time(time); }
  uint32_t get_sample_duration(int64_t* d) override { return sample->get_sample_duration(d); }
  uint32_t set_sample_duration(int64_t d) override { return sample->set_sample_duration(d); }
  uint32_t get_sample_flags(uint32_t* f) override { return sample->get_sample_flags(f); }
  uint32_t set_sample_flags(uint32_t f) override { return sample->set_sample_flags(f); }
  uint32_t get_buffer_count(uint32_t* n) override { return sample->get_buffer_count(n); }
  uint32_t get_buffer_by_index(uint32_t i, MfMediaBuffer** out) override { return sample->get_buffer_by_index(i, out); }
  uint32_t add_buffer(MfMediaBuffer* b) override { return sample->add_buffer(b); }
  uint32_t remove_all_buffers() override { return sample->remove_all_buffers(); }
  uint32_t get_total_length(uint32_t* n) override { return sample->get_total_length(n); }
  uint32_t get_uint32(uint32_t key, uint32_t* v) override { return sample->get_uint32(key, v); }
  uint32_t set_uint32(uint32_t key, uint32_t v) override { return sample->set_uint32(key, v); }

  MfSampleApi* sample = nullptr;     // the owner's reference; none until its decoder opens
  MfMediaBuffer* buffer = nullptr;   // the buffer the owner attached to `sample`; the owner's reference
  uint64_t owner_word = 0;           // the owner's own use
  std::atomic<uint32_t> count{1};    // 1 while only the owner holds the lease
};

// In place: no sample, no buffer, owner word 0, count 1. Allocates nothing.
void native_sample_lease_construct(NativeSampleLease* lease);

// Free for a new packet: only the owner holds the lease.
bool native_sample_lease_free(const NativeSampleLease* lease);

// Free, and its buffer has no holder besides the lease's sample and the
// owner (probed by adding and dropping a reference: 2 must be left). The
// video decoder asks this; the audio decoders ask the count alone.
bool native_sample_lease_buffer_free(NativeSampleLease* lease);

// The owner's teardown: drops its references on the sample and the buffer
// (the count and the object stay). Harmless on a lease without a sample.
void native_sample_lease_drop_sample(NativeSampleLease* lease);

}  // namespace media::platform
