// The held-frame re-render and the device's release and rebuild, with the
// device's removal injected: a re-render of a removed device fails, the
// drop releases everything (the device's last reference goes), the rebuild
// converts and presents the held picture again. ASan watches the order.
#include <memory>

#include "engine/perception/perception_thread.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/held_frame.h"
#include "engine/render/held_rerender.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_device.h"
#include "tests/view_window/view_window_rig.h"

namespace velio_test {
namespace {

constexpr uint32_t kHeld = 64;

// The held picture: an NV12 copy of a decoded picture, as a paused seek leaves it.
void hold_picture(PlayerView* v) {
  ASSERT_EQ(gpu_create_texture2d(v->core.device, kHeld, kHeld, kFormatNv12, 0, &v->still), kHrOk);
  const uint32_t n = v->decoder_surface_count;
  const GpuViewDesc luma{0, 0, 0, 0, 0}, chroma{0, 1, 0, 0, 0};
  ASSERT_EQ(gpu_create_shader_resource_view(v->descriptor_heap, heap_still_luma(n), v->still, &luma), kHrOk);
  ASSERT_EQ(gpu_create_shader_resource_view(v->descriptor_heap, heap_still_luma(n) + 1, v->still, &chroma), kHrOk);
  video::DecodedFrame f{};
  f.pts = 40000000;
  f.duration = 400000;
  f.coded_width = kHeld;
  f.coded_height = kHeld;
  f.visible_right = kHeld;
  f.visible_bottom = kHeld;
  f.colour = 1u << 24 | 1u << 16 | 1u;
  f.epoch = v->generation;
  v->still_frame = f;
  v->still_generation = v->generation;
  v->still_valid = 1;
  v->last_shown_pts = f.pts;
}

// An overlay redraw of what was re-rendered, until the window shows it.
bool present_held(ViewRig& rig) {
  PlayerView* v = rig.view;
  const uint64_t shown = window_surface_present_count(v->win.surface);
  int32_t r = presenter_present_slot(v, kNoSlot, clock_now_100ns());
  for (const auto end = wait_end(); before(end) && r == 1 && v->present_pending != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = presenter_complete_present(v, clock_now_100ns());
  }
  for (const auto end = wait_end(); before(end) && window_surface_present_count(v->win.surface) <= shown;) {

    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r == 0 && window_surface_present_count(v->win.surface) > shown;
}

TEST(HeldRerender, RemovalDropRecreateRerenderPresent) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create(320, 180));
  PlayerView* v = rig.view;
  hold_picture(v);
  ASSERT_EQ(presenter_rerender_held(v), 0);
  EXPECT_EQ(v->still_fence, v->core.fence_value);
  ASSERT_TRUE(presenter_gpu_flush(v));
  ASSERT_TRUE(present_held(rig));
  // The device goes in the middle of re-rendering.
  gpu_device_inject_removal(v->core.device, kHrDeviceRemoved);
  EXPECT_EQ(presenter_rerender_held(v), 3);
  EXPECT_EQ(uint32_t(v->last_hresult), kHrDeviceRemoved);
  uint32_t references = 99;
  ASSERT_TRUE(presenter_drop_device(v, &references));
  EXPECT_EQ(references, 0u);  // nothing else held the device
  EXPECT_EQ(v->core.device, nullptr);
  EXPECT_EQ(v->still, nullptr);
  EXPECT_EQ(v->queue.count, 0u);
  EXPECT_EQ(v->presenting_slot, kNoSlot);
  EXPECT_EQ(v->core.fence_value, 0u);
  EXPECT_EQ(v->still_valid, 0);
  EXPECT_FALSE(presenter_drop_device(v, &references));
  EXPECT_EQ(references, 0u);
  // Rebuilt: the held picture again, converted and shown.
  const uint32_t epoch = v->device_epoch;
  ASSERT_TRUE(presenter_recreate_device(v));
  EXPECT_EQ(v->device_epoch, epoch + 1);
  EXPECT_FALSE(presenter_recreate_device(v));  // a device exists
  hold_picture(v);
  ASSERT_EQ(presenter_rerender_held(v), 0);
  ASSERT_TRUE(present_held(rig));
}

TEST(HeldRerender, ChangesWhileTheReRenderRunsWaitForTheNextPass) {
  ViewRig rig(false);
  rig.small_screen();
  ASSERT_TRUE(rig.create(320, 180, 64, 64));
  PlayerView* v = rig.view;
  hold_picture(v);
  v->paused = 1;
  // Two view changes in one pass: one re-render.
  view_set_zoom(v, 2.0f, 0.5f, 0.5f, false);
  view_set_level(v, 3.0f, false, false);
  EXPECT_EQ(v->still_dirty, 1);
  const uint64_t before = v->core.fence_value;
  ASSERT_EQ(presenter_rerender_paused(v), 0);
  EXPECT_EQ(v->core.fence_value, before + 1);
  EXPECT_EQ(v->still_dirty, 0);
  // A change while it is (held) on the GPU: answer 1, the request stays.
  const uint64_t real = v->still_fence;
  v->still_fence = v->core.fence_value + 100;
  view_set_zoom(v, 3.0f, 0.5f, 0.5f, false);
  EXPECT_EQ(presenter_rerender_held(v), 1);
  ASSERT_EQ(presenter_rerender_paused(v), 0);
  EXPECT_EQ(v->still_dirty, 1);
  v->still_fence = real;
  ASSERT_TRUE(presenter_gpu_flush(v));
  ASSERT_EQ(presenter_rerender_paused(v), 0);
  EXPECT_EQ(v->still_dirty, 0);
  EXPECT_EQ(v->redraw_requested, 1);
}

TEST(HeldRerender, PerceptionStillBusyAfterTheWaitLeavesEverything) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create(320, 180));
  PlayerView* v = rig.view;
  auto link = std::make_unique<perception::PerceptionLink>();
  perception::perception_link_construct(link.get());
  link->running = 1;
  link->view.state.store(1);
  v->win.perception = link.get();
  presenter_set_perception_wait(50);
  uint32_t references = 7;
  EXPECT_FALSE(presenter_drop_device(v, &references));
  EXPECT_EQ(references, 0u);
  EXPECT_NE(v->core.device, nullptr);
  EXPECT_NE(v->slots[0].texture, nullptr);
  link->view.state.store(2);
  EXPECT_TRUE(presenter_drop_device(v, &references));
  EXPECT_EQ(link->view.state.load(), 0u);
  presenter_set_perception_wait(0);
  link->running = 0;
  v->win.perception = nullptr;
}

TEST(HeldRerender, RecreationWithoutAWindowChangesNothing) {
  ViewRig rig(false);
  EXPECT_FALSE(presenter_recreate_device(rig.view));
  EXPECT_EQ(rig.view->core.device, nullptr);
  EXPECT_EQ(rig.view->device_epoch, 0u);
  uint32_t references = 3;
  EXPECT_FALSE(presenter_drop_device(rig.view, &references));
  EXPECT_EQ(references, 0u);
}

}  // namespace
}  // namespace velio_test
