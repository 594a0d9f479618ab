/*
 * Counts a transform's holds on a lease apart from the references on the wrapped sample, so the
 * owner can ask the free checks before refilling it and drop the sample at teardown without
 * touching that count.
 */
#include "engine/platform/mf/native_sample_lease.h"

namespace media::platform {

uint32_t NativeSampleLease::query_interface(uint32_t iid, void** out) {
  if (out == nullptr) return kHrPointer;
  if (iid == kMfIidUnknown || iid == kMfIidAttributes || iid == kMfIidSample) {
    *out = static_cast<MfSampleApi*>(this);
    add_ref();
    return kHrOk;
  }
  *out = nullptr;
  return kHrNoInterface;
}

uint32_t NativeSampleLease::add_ref() { return count.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t NativeSampleLease::release() { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

void native_sample_lease_construct(NativeSampleLease* lease) {
  lease->sample = nullptr;
  lease->buffer = nullptr;
  lease->owner_word = 0;
  lease->count.store(1, std::memory_order_relaxed);
}

bool native_sample_lease_free(const NativeSampleLease* lease) {
  // Acquire pairs with the decrement in release, so whatever another thread did before letting go
  // is visible before the owner refills.
  return lease->count.load(std::memory_order_acquire) == 1;
}

bool native_sample_lease_buffer_free(NativeSampleLease* lease) {
  if (!native_sample_lease_free(lease)) return false;
  if (lease->buffer == nullptr) return true;
  mf_buffer_add_ref(lease->buffer);
  // With one holder too many this answers 3 and the lease stays busy.
  return mf_buffer_release(lease->buffer) == 2;
}

void native_sample_lease_drop_sample(NativeSampleLease* lease) {
  if (lease->buffer != nullptr) mf_buffer_release(lease->buffer);
  if (lease->sample != nullptr) lease->sample->release();
  lease->buffer = nullptr;
  lease->sample = nullptr;
}

}  // namespace media::platform
