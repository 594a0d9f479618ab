// Input leases: their own reference counts (what a transform's AddRef and
// Release do to them), the interfaces they answer for, forwarding to the
// wrapped sample, and which lease of a pool counts as free.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/platform/mf/mf_sample.h"
#include "engine/platform/mf/native_sample_lease.h"

namespace {

using namespace media::platform;

// A lease as an owner prepares it: a sample carrying one aligned buffer,
// both held by the owner.
void open_lease(NativeSampleLease* lease, uint32_t bytes = 256) {
  native_sample_lease_construct(lease);
  ASSERT_EQ(mf_create_sample(&lease->sample), kHrOk);
  ASSERT_EQ(mf_create_aligned_buffer(bytes, 63, &lease->buffer), kHrOk);
  ASSERT_EQ(lease->sample->add_buffer(lease->buffer), kHrOk);
}

TEST(NativeSampleLease, QueryInterfaceAnswers) {
  NativeSampleLease lease;
  native_sample_lease_construct(&lease);
  struct Case {
    uint32_t iid;
    uint32_t want_hr;
    uint32_t want_count;
  } cases[] = {
      {kMfIidSample, kHrOk, 2},
      {kMfIidUnknown, kHrOk, 2},
      {kMfIidAttributes, kHrOk, 2},
      {kMfIidMediaBuffer, kHrNoInterface, 1},
      {kMfIid2DBuffer, kHrNoInterface, 1},
      {99, kHrNoInterface, 1},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lease.query_interface(c.iid, &out), c.want_hr) << c.iid;
    EXPECT_EQ(lease.count.load(), c.want_count) << c.iid;
    EXPECT_EQ(out, c.want_hr == kHrOk ? static_cast<void*>(static_cast<MfSampleApi*>(&lease)) : nullptr);
    if (c.want_hr == kHrOk) {
      EXPECT_EQ(lease.release(), 1u);
    }
  }
  EXPECT_EQ(lease.query_interface(kMfIidSample, nullptr), kHrPointer);
  EXPECT_EQ(lease.count.load(), 1u);
}

// The count table: each step's answer and the count after it.
TEST(NativeSampleLease, CountTable) {
  NativeSampleLease lease;
  native_sample_lease_construct(&lease);
  struct Step {
    char op;  // '+' AddRef, '-' Release, 'q' QueryInterface for the sample
    uint32_t answer;
    bool free_after;
  } steps[] = {
      {'+', 2, false}, {'+', 3, false}, {'-', 2, false}, {'q', 0, false},
      {'-', 2, false}, {'-', 1, true},  {'-', 0, false},  // below the owner's reference: frees nothing
      {'+', 1, true},
  };
  for (const Step& s : steps) {
    uint32_t got = 0;
    if (s.op == '+') got = lease.add_ref();
    if (s.op == '-') got = lease.release();
    if (s.op == 'q') {
      void* out;
      got = lease.query_interface(kMfIidSample, &out);
    }
    EXPECT_EQ(got, s.answer) << s.op;
    EXPECT_EQ(native_sample_lease_free(&lease), s.free_after) << s.op;
  }
}

TEST(NativeSampleLease, ForwardsToTheWrappedSample) {
  NativeSampleLease lease;
  open_lease(&lease);
  EXPECT_EQ(lease.set_sample_time(123456), kHrOk);
  EXPECT_EQ(lease.set_sample_duration(400000), kHrOk);
  int64_t a = 0, b = 0;
  EXPECT_EQ(lease.get_sample_time(&a), kHrOk);
  EXPECT_EQ(lease.sample->get_sample_time(&b), kHrOk);
  EXPECT_EQ(a, 123456);
  EXPECT_EQ(b, 123456);
  EXPECT_EQ(lease.sample->get_sample_duration(&b), kHrOk);
  EXPECT_EQ(b, 400000);
  ASSERT_EQ(mf_buffer_set_current_length(lease.buffer, 100), kHrOk);
  uint32_t n = 0;
  EXPECT_EQ(lease.get_total_length(&n), kHrOk);
  EXPECT_EQ(n, 100u);
  // The buffer handed out is the wrapped sample's, with a reference for the caller.
  MfMediaBuffer* got = nullptr;
  ASSERT_EQ(lease.get_buffer_by_index(0, &got), kHrOk);
  EXPECT_EQ(got, lease.buffer);
  EXPECT_FALSE(native_sample_lease_buffer_free(&lease));
  mf_buffer_release(got);
  EXPECT_TRUE(native_sample_lease_buffer_free(&lease));
  EXPECT_EQ(lease.get_buffer_by_index(1, &got), kHrInvalidArg);
  EXPECT_EQ(lease.count.load(), 1u);  // forwarding never touches the lease's own count
  native_sample_lease_drop_sample(&lease);
  native_sample_lease_drop_sample(&lease);  // a second teardown is harmless
  EXPECT_EQ(lease.sample, nullptr);
  EXPECT_EQ(lease.count.load(), 1u);
}

// A transform that keeps one input makes exactly that lease busy; its
// references may come back on another thread.
TEST(NativeSampleLease, HeldLeaseIsBusyOthersStayFree) {
  NativeSampleLease pool[8];
  for (auto& l : pool) open_lease(&l);
  void* held = nullptr;
  ASSERT_EQ(pool[3].query_interface(kMfIidSample, &held), kHrOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(native_sample_lease_free(&pool[i]), i != 3) << i;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool] {
      for (int i = 0; i < 10000; ++i) {
        pool[5].add_ref();
        pool[5].release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool[5].count.load(), 1u);
  std::thread([held] { static_cast<MfSampleApi*>(held)->release(); }).join();
  EXPECT_TRUE(native_sample_lease_free(&pool[3]));
  for (auto& l : pool) native_sample_lease_drop_sample(&l);
}

TEST(MfBuffers, AlignmentLocksAndLengths) {
  MfMediaBuffer* b = nullptr;
  EXPECT_EQ(mf_create_aligned_buffer(0, 15, &b), kHrInvalidArg);
  EXPECT_EQ(mf_create_aligned_buffer(64, 6, &b), kHrInvalidArg);
  ASSERT_EQ(mf_create_aligned_buffer(1000, 255, &b), kHrOk);
  uint8_t* p = nullptr;
  uint32_t max = 0, cur = 7;
  ASSERT_EQ(mf_buffer_lock(b, &p, &max, &cur), kHrOk);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  EXPECT_EQ(max, 1000u);
  EXPECT_EQ(cur, 0u);
  p[999] = 1;
  EXPECT_EQ(mf_buffer_unlock(b), kHrOk);
  EXPECT_EQ(mf_buffer_unlock(b), kHrUnexpected);
  EXPECT_EQ(mf_buffer_set_current_length(b, 1001), kHrInvalidArg);
  int32_t pitch = 0;
  EXPECT_EQ(mf_buffer_lock_2d(b, &p, &pitch), kHrNoInterface);
  b->pitch = 192;
  EXPECT_EQ(mf_buffer_lock_2d(b, &p, &pitch), kHrOk);
  EXPECT_EQ(pitch, 192);
  EXPECT_EQ(mf_buffer_unlock(b), kHrOk);
  EXPECT_EQ(mf_buffer_release(b), 0u);
}

}  // namespace
