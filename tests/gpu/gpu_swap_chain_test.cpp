// The swap chain on the headless target: the frame-latency semaphore, the
// present codes (two unshown, a held target, a failed present, removal),
// shows in queue order behind the drawing list, the headless store and its
// PAM files read back by ffmpeg, resizing, composition timing and a flush
// that ends within its bound whatever the target does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/platform/window/composition.h"
#include "engine/platform/window/headless_target.h"
#include "tests/core/test_support.h"
#include "tests/gpu/gpu_draw_support.h"

using namespace media::platform;
using namespace media::platform::draw_test;

namespace {

// The draw rig's device, queue, fence and list with a swap chain on a
// headless target; the chain's buffers have views in RTV slots 1 to 3.
struct ChainRig : DrawRig {
  HeadlessTarget* screen = nullptr;
  GpuSwapChain* chain = nullptr;
  static constexpr uint32_t kW = 24, kH = 16;

  ChainRig() : DrawRig(kW, kH) {
    EXPECT_EQ(headless_target_create(kW, kH, &screen), kHrOk);
    EXPECT_EQ(gpu_swap_chain_create(device, queue, screen, gpu_swap_chain_desc(kW, kH), &chain), kHrOk);
    EXPECT_EQ(gpu_swap_chain_set_maximum_frame_latency(chain, 2), kHrOk);
    make_views();
  }
  ~ChainRig() {
    gpu_queue_hold(queue, false);
    headless_target_hold(screen, false);
    gpu_swap_chain_wait_shown(chain, 1000);
    gpu_release(chain);
    headless_target_destroy(&screen);
  }
  void make_views() {
    for (uint32_t i = 0; i < 3; ++i) {
      GpuResource* b = nullptr;
      EXPECT_EQ(gpu_swap_chain_buffer(chain, i, &b), kHrOk);
      EXPECT_EQ(gpu_create_render_target_view(rtv, 1 + i, b), kHrOk);
      gpu_release(b);
    }
  }
  // Clears the current back buffer to `colour` with a band of `band` across
  // rows 4..7, and submits it. The one list and allocator are reused, so the
  // previous submission must have run before the list is recorded again.
  void draw(const float colour[4], const float band[4]) {
    const uint32_t i = gpu_swap_chain_back_buffer_index(chain);
    if (fence_value != 0) {
      ASSERT_TRUE(gpu_fence_wait_cpu(fence, fence_value, nullptr, media::test::kWaitLimitMs));
    }
    ASSERT_EQ(gpu_command_list_reset(list, allocator), kHrOk);
    GpuResource* b = nullptr;
    ASSERT_EQ(gpu_swap_chain_buffer(chain, i, &b), kHrOk);
    gpu_cmd_barrier(list, b, kStatePresent, kStateRenderTarget);
    gpu_cmd_clear_render_target(list, rtv, 1 + i, colour, 0, nullptr);
    const GpuRect rect{2, 4, int32_t(kW) - 3, 8};
    gpu_cmd_clear_render_target(list, rtv, 1 + i, band, 1, &rect);
    gpu_cmd_barrier(list, b, kStateRenderTarget, kStatePresent);
    gpu_release(b);
    ASSERT_EQ(gpu_command_list_close(list), kHrOk);
    ASSERT_EQ(gpu_queue_execute(queue, list), kHrOk);
    ASSERT_EQ(gpu_queue_signal(queue, fence, ++fence_value), kHrOk);
  }
  uint32_t present() { return gpu_swap_chain_present(chain, 0, kPresentDoNotWait); }
  std::vector<uint8_t> buffer_bytes(uint32_t index) {
    GpuResource* b = nullptr;
    EXPECT_EQ(gpu_swap_chain_buffer(chain, index, &b), kHrOk);
    GpuPlacedFootprint layout{};
    const uint8_t* p = gpu_texture_plane(b, 0, &layout);
    std::vector<uint8_t> out(uint64_t(layout.width) * layout.height * 4);
    for (uint32_t y = 0; y < layout.height; ++y) {
      std::memcpy(&out[uint64_t(y) * layout.width * 4], p + uint64_t(y) * layout.row_pitch, uint64_t(layout.width) * 4);
    }
    gpu_release(b);
    return out;
  }
  std::vector<uint8_t> frame() {
    std::vector<uint8_t> out(uint64_t(screen->width) * screen->height * 4);
    EXPECT_TRUE(headless_target_copy_frame(screen, out.data(), out.size(), nullptr, nullptr));
    return out;
  }
};

bool take_latency(const GpuSwapChain* chain) {
  const WaitHandle h = gpu_swap_chain_latency_waitable(chain);
  return wait_any(&h, 1, 0) == kWaitObject0;
}

const float kRed[4] = {1, 0, 0, 1};
const float kBlue[4] = {0, 0, 1, 1};
const float kGrey[4] = {0.5f, 0.5f, 0.5f, 1};

TEST(GpuSwapChain, LatencySemaphoreHoldsTwoAndShownPresentsGiveBack) {
  ChainRig rig;
  EXPECT_TRUE(take_latency(rig.chain));
  EXPECT_TRUE(take_latency(rig.chain));
  EXPECT_FALSE(take_latency(rig.chain));
  rig.draw(kRed, kGrey);
  ASSERT_EQ(rig.present(), kHrOk);
  ASSERT_TRUE(gpu_swap_chain_wait_shown(rig.chain, 5000));
  EXPECT_TRUE(take_latency(rig.chain));
  EXPECT_FALSE(take_latency(rig.chain));
  // Lowered to 1: the next shown count is kept back.
  ASSERT_EQ(gpu_swap_chain_set_maximum_frame_latency(rig.chain, 1), kHrOk);
  ASSERT_EQ(rig.present(), kHrOk);
  ASSERT_TRUE(gpu_swap_chain_wait_shown(rig.chain, 5000));
  EXPECT_FALSE(take_latency(rig.chain));
  EXPECT_EQ(gpu_swap_chain_set_maximum_frame_latency(rig.chain, 0), kHrDxgiInvalidCall);
  EXPECT_EQ(gpu_swap_chain_set_maximum_frame_latency(rig.chain, 17), kHrDxgiInvalidCall);
}

TEST(GpuSwapChain, PresentAnswersStillDrawingWhileTwoAreUnshownOrTheTargetHolds) {
  ChainRig rig;
  // Shows wait behind the held queue: two presents are accepted, the third is not.
  gpu_queue_hold(rig.queue, true);
  EXPECT_EQ(rig.present(), kHrOk);
  EXPECT_EQ(rig.present(), kHrOk);
  EXPECT_EQ(gpu_swap_chain_back_buffer_index(rig.chain), 2u);
  EXPECT_EQ(rig.present(), kHrWasStillDrawing);
  // Without the do-not-wait flag the present waits, within its bound.
  EXPECT_EQ(gpu_swap_chain_present(rig.chain, 0, 0), kHrWasStillDrawing);
  EXPECT_EQ(gpu_swap_chain_back_buffer_index(rig.chain), 2u);
  EXPECT_EQ(composition_flush(rig.chain), hresult_from_win32(kErrorTimeout));
  gpu_queue_hold(rig.queue, false);
  ASSERT_EQ(composition_flush(rig.chain), kHrOk);
  EXPECT_EQ(headless_target_show_count(rig.screen), 2u);
  EXPECT_EQ(rig.present(), kHrOk);
  EXPECT_EQ(gpu_swap_chain_back_buffer_index(rig.chain), 0u);

  // A held target refuses at once, and a show that reaches it meanwhile waits.
  ASSERT_EQ(composition_flush(rig.chain), kHrOk);
  gpu_queue_hold(rig.queue, true);
  EXPECT_EQ(rig.present(), kHrOk);
  headless_target_hold(rig.screen, true);
  gpu_queue_hold(rig.queue, false);
  EXPECT_EQ(rig.present(), kHrWasStillDrawing);
  EXPECT_EQ(composition_flush(rig.chain), hresult_from_win32(kErrorTimeout));
  EXPECT_EQ(headless_target_show_count(rig.screen), 3u);
  headless_target_hold(rig.screen, false);
  EXPECT_EQ(composition_flush(rig.chain), kHrOk);
  EXPECT_EQ(headless_target_show_count(rig.screen), 4u);
  EXPECT_EQ(gpu_swap_chain_shown_count(rig.chain), gpu_swap_chain_present_count(rig.chain));

  // A failed present queues nothing and leaves the index; the next goes on.
  const uint32_t index = gpu_swap_chain_back_buffer_index(rig.chain);
  gpu_swap_chain_fail_next_present(rig.chain, kHrDeviceReset);
  EXPECT_EQ(rig.present(), kHrDeviceReset);
  EXPECT_EQ(gpu_swap_chain_back_buffer_index(rig.chain), index);
  EXPECT_EQ(rig.present(), kHrOk);
  EXPECT_EQ(gpu_swap_chain_present(rig.chain, 5, kPresentDoNotWait), kHrDxgiInvalidCall);
  ASSERT_EQ(composition_flush(rig.chain), kHrOk);

  gpu_device_inject_removal(rig.device, kHrDeviceHung);
  EXPECT_EQ(rig.present(), kHrDeviceHung);
}

TEST(GpuSwapChain, HeadlessStoreAndDumpHoldTheDrawnBuffer) {
  ChainRig rig;
  char folder[] = "/tmp/velio_present_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = std::string(folder) + "/";
  ASSERT_TRUE(headless_target_set_dump_folder(rig.screen, dir.c_str()));
  // Two frames: the show of each runs behind its own drawing list.
  rig.draw(kRed, kGrey);
  const uint32_t first = gpu_swap_chain_back_buffer_index(rig.chain);
  ASSERT_EQ(rig.present(), kHrOk);
  rig.draw(kBlue, kGrey);
  const uint32_t second = gpu_swap_chain_back_buffer_index(rig.chain);
  ASSERT_EQ(rig.present(), kHrOk);
  ASSERT_EQ(composition_flush(rig.chain), kHrOk);
  EXPECT_EQ(headless_target_show_count(rig.screen), 2u);
  const std::vector<uint8_t> drawn = rig.buffer_bytes(second);
  EXPECT_EQ(rig.frame(), drawn);
  EXPECT_EQ(drawn[2], 255);                         // blue at (0, 0)
  EXPECT_EQ(drawn[(5 * ChainRig::kW + 3) * 4], 128);  // the grey band
  // ffmpeg reads each dumped frame back as the buffer that was shown.
  const std::vector<uint8_t> frames[2] = {rig.buffer_bytes(first), drawn};
  for (int i = 0; i < 2; ++i) {
    char path[300];
    std::snprintf(path, sizeof path, "%sframe_%06d.pam", dir.c_str(), i);
    const std::string command = std::string("ffmpeg -v error -i ") + path + " -f rawvideo -pix_fmt rgba -";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> decoded(frames[i].size() + 1);
    const size_t n = std::fread(decoded.data(), 1, decoded.size(), pipe);
    EXPECT_EQ(pclose(pipe), 0);
    decoded.resize(n);
    EXPECT_EQ(decoded, frames[i]) << path;
  }
  uint32_t os_error = 0;
  EXPECT_TRUE(headless_target_dump_pam(rig.screen, (dir + "last.pam").c_str(), &os_error));
  EXPECT_FALSE(headless_target_dump_pam(rig.screen, "/nonexistent-velio/x.pam", &os_error));
  EXPECT_NE(os_error, 0u);
  std::system(("rm -rf " + std::string(folder)).c_str());
}

TEST(GpuSwapChain, ResizeWaitsForUnshownPresents) {
  ChainRig rig;
  // A show held by the target keeps the resize off the buffers it reads.
  gpu_queue_hold(rig.queue, true);
  EXPECT_EQ(rig.present(), kHrOk);
  headless_target_hold(rig.screen, true);
  gpu_queue_hold(rig.queue, false);
  EXPECT_EQ(gpu_swap_chain_resize_buffers(rig.chain, 3, 40, 30, kFormatR8G8B8A8Unorm, kSwapChainFlagLatencyWaitable),
            kHrDxgiInvalidCall);
  headless_target_hold(rig.screen, false);
  GpuResource* old = nullptr;
  ASSERT_EQ(gpu_swap_chain_buffer(rig.chain, 0, &old), kHrOk);
  EXPECT_EQ(gpu_swap_chain_resize_buffers(rig.chain, 0, 40, 30, 0, kSwapChainFlagLatencyWaitable), kHrOk);
  EXPECT_EQ(gpu_swap_chain_back_buffer_index(rig.chain), 0u);
  EXPECT_EQ(gpu_swap_chain_resize_buffers(rig.chain, 2, 40, 30, 0, 0), kHrInvalidArg);
  // A buffer held from before keeps its size and bytes.
  EXPECT_EQ(old->desc.width, uint64_t(ChainRig::kW));
  gpu_release(old);
  rig.make_views();
  ASSERT_EQ(headless_target_resize(rig.screen, 40, 30), kHrOk);
  rig.draw(kRed, kGrey);
  ASSERT_EQ(rig.present(), kHrOk);
  ASSERT_EQ(composition_flush(rig.chain), kHrOk);
  EXPECT_EQ(rig.frame(), rig.buffer_bytes(0));
}

// A target that says how large a buffer it expects, showing into a store.
class LargestTarget final : public GpuPresentTarget {
 public:
  LargestTarget(HeadlessTarget* store, uint32_t width, uint32_t height) : store_(store), width_(width), height_(height) {}
  void show(const GpuPresentBuffer& buffer, GpuPresentShown shown) override { store_->show(buffer, shown); }
  bool holding() override { return store_->holding(); }
  uint32_t refresh_rate(uint32_t* numerator, uint32_t* denominator) override {
    return store_->refresh_rate(numerator, denominator);
  }
  void largest_buffer(uint32_t* width, uint32_t* height) override {
    *width = width_;
    *height = height_;
  }

 private:
  HeadlessTarget* store_;
  uint32_t width_, height_;
};

const uint8_t* buffer_memory(GpuSwapChain* chain, uint32_t index) {
  GpuResource* b = nullptr;
  EXPECT_EQ(gpu_swap_chain_buffer(chain, index, &b), kHrOk);
  const uint8_t* memory = b == nullptr ? nullptr : b->memory;
  gpu_release(b);
  return memory;
}

// Buffers within the target's largest size (or the first size, when the
// target names none) are placed in the memory the chain made first; a
// larger size, or old buffers someone still holds, take new memory. Each
// size still draws and shows exactly.
TEST(GpuSwapChain, ResizeWithinTheLargestBufferKeepsTheMemory) {
  DrawRig rig(8, 8);
  HeadlessTarget* store = nullptr;
  ASSERT_EQ(headless_target_create(16, 12, &store), kHrOk);
  LargestTarget target(store, 64, 48);
  GpuSwapChain* chain = nullptr;
  ASSERT_EQ(gpu_swap_chain_create(rig.device, rig.queue, &target, gpu_swap_chain_desc(16, 12), &chain), kHrOk);
  const uint8_t* first[3] = {buffer_memory(chain, 0), buffer_memory(chain, 1), buffer_memory(chain, 2)};
  struct Step {
    uint32_t width, height;
    bool hold_old;  // a buffer from before is held across the resize
    bool same_memory;
  };
  const Step steps[] = {{64, 48, false, true}, {200, 150, false, false}, {20, 10, false, true},
                        {30, 20, true, false}, {10, 10, false, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
    const uint8_t* before = buffer_memory(chain, 0);
    // As the presenter does: the list that drew last lets its buffer go.
    ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
    ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);
    GpuResource* old = nullptr;
    if (step.hold_old) {
      ASSERT_EQ(gpu_swap_chain_buffer(chain, 0, &old), kHrOk);
    }
    ASSERT_EQ(gpu_swap_chain_resize_buffers(chain, 0, step.width, step.height, 0, kSwapChainFlagLatencyWaitable),
              kHrOk);
    EXPECT_EQ(buffer_memory(chain, 0) == before, step.same_memory);
    if (step.same_memory && before == first[0]) {
      for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(buffer_memory(chain, i), first[i]);
    }
    if (old != nullptr) {
      EXPECT_EQ(old->memory, before);
      gpu_release(old);
    }
    // Drawn and shown at the new size.
    GpuDescriptorHeap* rtv = nullptr;
    ASSERT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapRtv, 3, 0, &rtv), kHrOk);
    const uint32_t index = gpu_swap_chain_back_buffer_index(chain);
    GpuResource* b = nullptr;
    ASSERT_EQ(gpu_swap_chain_buffer(chain, index, &b), kHrOk);
    ASSERT_EQ(gpu_create_render_target_view(rtv, index, b), kHrOk);
    ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
    gpu_cmd_barrier(rig.list, b, kStatePresent, kStateRenderTarget);
    gpu_cmd_clear_render_target(rig.list, rtv, index, kBlue, 0, nullptr);
    const GpuRect rect{1, 2, int32_t(step.width) - 1, 5};
    gpu_cmd_clear_render_target(rig.list, rtv, index, kGrey, 1, &rect);
    gpu_cmd_barrier(rig.list, b, kStateRenderTarget, kStatePresent);
    ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);
    ASSERT_EQ(gpu_queue_execute(rig.queue, rig.list), kHrOk);
    ASSERT_EQ(headless_target_resize(store, step.width, step.height), kHrOk);
    ASSERT_EQ(gpu_swap_chain_present(chain, 0, 0), kHrOk);
    ASSERT_EQ(composition_flush(chain), kHrOk);
    ASSERT_TRUE(gpu_swap_chain_wait_shown(chain, 5000));
    std::vector<uint8_t> shown(uint64_t(step.width) * step.height * 4);
    ASSERT_TRUE(headless_target_copy_frame(store, shown.data(), shown.size(), nullptr, nullptr));
    for (uint32_t y = 0; y < step.height; ++y) {
      for (uint32_t x = 0; x < step.width; ++x) {
        const bool band = x >= 1 && x + 1 < step.width && y >= 2 && y < 5;
        const uint8_t* p = &shown[(uint64_t(y) * step.width + x) * 4];
        ASSERT_EQ(p[2], band ? 128 : 255) << x << "," << y;
        ASSERT_EQ(p[0], band ? 128 : 0) << x << "," << y;
      }
    }
    gpu_release(b);
    gpu_release(rtv);
  }
  gpu_release(chain);
  headless_target_destroy(&store);
}

TEST(GpuSwapChain, CreationRefusesWhatTheRuntimeRefuses) {
  ChainRig rig;
  GpuQueue* copy = nullptr;
  ASSERT_EQ(gpu_queue_create(rig.device, kCommandListCopy, &copy), kHrOk);
  GpuSwapChainDesc bad_format = gpu_swap_chain_desc(8, 8);
  bad_format.format = kFormatR10G10B10A2Unorm;
  GpuSwapChainDesc two = gpu_swap_chain_desc(8, 8);
  two.buffer_count = 2;
  struct Case {
    GpuQueue* queue;
    GpuPresentTarget* target;
    GpuSwapChainDesc desc;
  } cases[] = {{copy, rig.screen, gpu_swap_chain_desc(8, 8)}, {rig.queue, nullptr, gpu_swap_chain_desc(8, 8)},
               {rig.queue, rig.screen, gpu_swap_chain_desc(0, 8)}, {rig.queue, rig.screen, bad_format},
               {rig.queue, rig.screen, two}};
  for (const Case& c : cases) {
    GpuSwapChain* chain = nullptr;
    EXPECT_EQ(gpu_swap_chain_create(rig.device, c.queue, c.target, c.desc, &chain), kHrInvalidArg);
    EXPECT_EQ(chain, nullptr);
  }
  gpu_release(copy);
}

TEST(Composition, TimingReportsTheTargetsRate) {
  HeadlessTarget* screen = nullptr;
  ASSERT_EQ(headless_target_create(4, 4, &screen), kHrOk);
  struct Case {
    uint32_t numerator, denominator, failure;
    uint32_t hr;
    uint64_t period;
  };
  const Case cases[] = {{60, 1, kHrOk, kHrOk, 166666},   {144, 1, kHrOk, kHrOk, 69444},
                        {60000, 1001, kHrOk, kHrOk, 166833}, {0, 1, kHrOk, kHrOk, 0},
                        {60, 1, kHrFail, kHrFail, 0}};
  CompositionTimingInfo info{};
  info.size = kCompositionTimingInfoSize;
  ASSERT_EQ(composition_timing_info(screen, &info), kHrOk);  // the default: 60 Hz
  EXPECT_EQ(info.refresh_numerator, 60u);
  EXPECT_EQ(info.refresh_denominator, 1u);
  for (const Case& c : cases) {
    headless_target_set_refresh_rate(screen, c.numerator, c.denominator);
    if (c.failure != kHrOk) headless_target_fail_refresh_rate(screen, c.failure);
    info.size = kCompositionTimingInfoSize;
    EXPECT_EQ(composition_timing_info(screen, &info), c.hr) << c.numerator;
    const uint64_t period = info.refresh_period_qpc;  // packed: read, never bound by reference
    EXPECT_EQ(period, c.period) << c.numerator;
  }
  info.size = 100;
  EXPECT_EQ(composition_timing_info(screen, &info), kHrInvalidArg);
  EXPECT_EQ(composition_timing_info(nullptr, &info), kHrInvalidArg);
  EXPECT_EQ(composition_flush(nullptr), kHrOk);
  headless_target_destroy(&screen);
  headless_target_destroy(&screen);  // harmless twice
}

}  // namespace
