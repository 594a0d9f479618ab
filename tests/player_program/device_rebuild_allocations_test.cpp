// A rebuilt renderer after the device's removal allocates nothing on the
// program's heap: the device and every object on it live in the CPU GPU's
// own memory, as a driver's do. Counted with the program's own counter over
// the drop and the rebuild, which the player runs while playing.
#include <gtest/gtest.h>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/render/held_rerender.h"
#include "engine/render/presenter_device.h"
#include "programs/player/harness_support.h"
#include "tests/view_window/view_window_rig.h"

namespace velio_test {
namespace {

TEST(DeviceRebuild, DropAndRecreateAllocateNothingOnTheHeap) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create(320, 180));
  PlayerView* v = rig.view;
  GpuDevice* lost = v->core.device;
  media::program::alloc_count_begin();
  gpu_device_inject_removal(lost, kHrDeviceRemoved);
  uint32_t references = 99;
  const bool dropped = presenter_drop_device(v, &references);
  const bool made = presenter_recreate_device(v);
  const uint64_t allocations = media::program::alloc_count_end();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(made);
  EXPECT_EQ(references, 0u);
  EXPECT_NE(v->core.device, nullptr);
  EXPECT_EQ(gpu_device_removed_reason(v->core.device), kHrOk);
  EXPECT_EQ(allocations, 0u);
  // The rebuilt renderer waits for its landing picture.
  EXPECT_EQ(v->reset_hold, 1);
}

}  // namespace
}  // namespace velio_test
