// Shared textures and fences: a child process opens both from their handles,
// waits for the parent's signal, checks the pixels and signals back.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "tests/core/test_support.h"

using namespace media::platform;

// Checks that sharing works through raw descriptors, first across a process boundary and then
// through a bare mapping of the fence's page. In both tests a fence value is what orders the two
// sides: work done before a signal may be relied on once the other side sees that value. Each test
// releases the device last and expects a count of 0, so a leaked reference to it fails the test.
extern char** environ;

namespace {

TEST(GpuShared, ChildProcessOpensWaitsAndSignals) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuResource* texture = nullptr;
  GpuFence* fence = nullptr;
  ASSERT_EQ(gpu_create_shared_texture(device, gpu_texture2d_desc(64, 32, kFormatR8G8B8A8Unorm), &texture), kHrOk);
  ASSERT_EQ(gpu_create_shared_fence(device, 0, &fence), kHrOk);
  uint64_t texture_handle = 0, fence_handle = 0;
  ASSERT_EQ(gpu_create_shared_handle(texture, &texture_handle), kHrOk);
  ASSERT_EQ(gpu_create_shared_handle(fence, &fence_handle), kHrOk);
  // A texture handle is one descriptor in the low 32 bits; a fence handle packs two, the memfd low
  // and the eventfd high.
  EXPECT_EQ(texture_handle >> 32, 0u);
  EXPECT_NE(fence_handle >> 32, 0u);
  uint64_t none = 0;
  GpuResource* plain = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, gpu_buffer_desc(64), kStateCommon, &plain), kHrOk);
  EXPECT_EQ(gpu_create_shared_handle(plain, &none), kHrInvalidArg);  // not created shared
  gpu_release(plain);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child has 10, 11 and 12 hard-coded, so these targets must change together with it.
  posix_spawn_file_actions_adddup2(&actions, int(uint32_t(texture_handle)), 10);
  posix_spawn_file_actions_adddup2(&actions, int(uint32_t(fence_handle)), 11);
  posix_spawn_file_actions_adddup2(&actions, int(uint32_t(fence_handle >> 32)), 12);
  char* argv[] = {const_cast<char*>(VELIO_SHARED_CHILD), nullptr};
  pid_t child = 0;
  // The child starts before the pixels exist; it reads them only after the fence reaches 1.
  ASSERT_EQ(posix_spawn(&child, VELIO_SHARED_CHILD, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  GpuPlacedFootprint fp;
  auto* pixels = const_cast<uint8_t*>(gpu_texture_plane(texture, 0, &fp));
  for (uint32_t y = 0; y < 32; ++y) {
    // Bytes wrap at 256: x = 255, y = 31 gives 348, stored as 92. Rows step by row_pitch, which
    // may exceed the 256 bytes used.
    for (uint32_t x = 0; x < 64 * 4; ++x) pixels[y * fp.row_pitch + x] = uint8_t(x + 3 * y);
  }
  ASSERT_EQ(gpu_fence_signal(fence, 1), kHrOk);
  media::test::wait_until([&] { return gpu_fence_completed(fence) >= 2; });

  // Not fatal, so a child that gave up is still reaped below and its exit code names the failed
  // step.
  EXPECT_EQ(gpu_fence_completed(fence), 2u);  // the child's signal
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  gpu_close_shared_handle(texture_handle);
  gpu_close_shared_handle(fence_handle);
  gpu_release(fence);
  gpu_release(texture);
  EXPECT_EQ(gpu_release(device), 0u);
}

// A host that signals a shared fence writes only its shared page; a queue
// waiting on that fence goes on all the same.
TEST(GpuShared, QueueWaitSeesAPageSignal) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuFence* shared = nullptr;
  GpuFence* done = nullptr;
  GpuQueue* queue = nullptr;
  ASSERT_EQ(gpu_create_shared_fence(device, 0, &shared), kHrOk);
  ASSERT_EQ(gpu_fence_create(device, 0, &done), kHrOk);
  ASSERT_EQ(gpu_queue_create(device, kCommandListCopy, &queue), kHrOk);
  uint64_t handle = 0;
  ASSERT_EQ(gpu_create_shared_handle(shared, &handle), kHrOk);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(uint32_t(handle)), 0);
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_EQ(gpu_queue_wait(queue, shared, 5), kHrOk);
  // Queued behind the wait, so done reaches 1 only once the queue has got past it.
  ASSERT_EQ(gpu_queue_signal(queue, done, 1), kHrOk);
  usleep(20000);
  EXPECT_EQ(gpu_fence_completed(done), 0u);
  // The fence's value is the first 8 bytes of the page. The eventfd is not written, so the queue
  // must notice the 5 from memory alone.
  static_cast<std::atomic<uint64_t>*>(page)->store(5, std::memory_order_release);
  EXPECT_TRUE(gpu_fence_wait_cpu(done, 1, nullptr, media::test::kWaitLimitMs));
  munmap(page, 4096);
  gpu_close_shared_handle(handle);
  gpu_release(queue);
  gpu_release(done);
  gpu_release(shared);
  EXPECT_EQ(gpu_release(device), 0u);
}

}  // namespace
