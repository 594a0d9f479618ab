// The presenter's captures: tensor requests and their limits, the cell
// means of a whole-picture capture against numpy over ffmpeg's planes, the
// peak of a PQ picture, the paused capture from the still, a cancel while
// the copy is held on the GPU, a submission that fails (a full queue) and a
// device release while a requester prepares buffers, and the snapshot copy against the headless
// target's own frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/perception/tensor_export.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/screen_capture.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

std::string render_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/render/" + name; }

TensorCaptureRequest request(uint32_t w, uint32_t h, uint32_t mode = 2) {
  return TensorCaptureRequest{w, h, mode, 0.0f, 0.0f, 1.0f, 1.0f};
}

// Converts a new picture of the rig (the capture is recorded by it).
void convert_one(UploadRig& u, int64_t pts, uint32_t colour = 1u << 24 | 1u << 16 | 1u) {
  video::ReturnedPicture back;
  video::DecodedFrame f = u.upload(pts, 400000, colour);
  ASSERT_EQ(u.convert(f, &back), 0);
  ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));
}

uint32_t head_slot(const PlayerView* v) { return v->queue.entries[v->queue.head].slot; }

std::vector<float> cells_of(const TensorCaptureResult& r, uint32_t count) {
  std::vector<float> out(size_t(count) * 3);
  std::memcpy(out.data(), reinterpret_cast<const void*>(uintptr_t(r.data)), out.size() * 4);
  return out;
}

TEST(TensorCapture, RequestsAreCheckedAtTheBoundary) {
  ViewPtr bare = make_view();
  EXPECT_FALSE(presenter_capture_to_memory(bare.get(), request(8, 8)));  // no device
  UploadRig u;
  struct Case {
    uint32_t w, h, mode;
    bool accepted;
  } cases[] = {
      {1024, 1024, 2, true},
      {1025, 1024, 2, false},
      {65536, 65537, 2, false},  // 4,295,032,832 cells: wraps to 65,536 in 32 bits
      {0, 8, 2, false},
      {8, 8, 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(presenter_capture_to_memory(u.v, request(c.w, c.h, c.mode)), c.accepted) << c.w << " x " << c.h;
    if (c.accepted) {
      // A second one while the first is in progress is refused.
      EXPECT_FALSE(presenter_capture_to_memory(u.v, request(4, 4)));
      presenter_capture_cancel(u.v);
      EXPECT_EQ(u.v->tensor_capture_state.load(), kTensorIdle);
    }
  }
}

TEST(TensorCapture, RectanglesByMode) {
  ViewPtr view = make_view();
  PlayerView* v = view.get();
  video::DecodedFrame f{};
  f.visible_left = 8, f.visible_top = 4, f.visible_right = 1928, f.visible_bottom = 1084;  // a 1920 x 1080 crop
  struct Case {
    uint32_t w, h, mode;
    float l, t, r, b;  // mode 3 fractions
    float cx, cy;      // the view centre
    bool ok;
    double rect[4];
  } cases[] = {
      {4, 4, 2, 0, 0, 1, 1, 0.5f, 0.5f, true, {0, 0, 1920, 1080}},
      {4, 4, 3, 0.25f, 0.5f, 0.75f, 1.0f, 0.5f, 0.5f, true, {480, 540, 1440, 1080}},
      {4, 4, 3, 0.5f, 0.0f, 0.5f, 1.0f, 0.5f, 0.5f, false, {}},   // empty
      {4, 4, 3, -0.1f, 0.0f, 0.5f, 1.0f, 0.5f, 0.5f, false, {}},  // outside
      {4, 4, 3, 0.0f, 0.0f, 1.1f, 1.0f, 0.5f, 0.5f, false, {}},
      {16, 9, 0, 0, 0, 1, 1, 0.5f, 0.5f, true, {480, 270, 1440, 810}},  // half the crop at zoom 1
      {1, 1, 0, 0, 0, 1, 1, 0.5f, 0.5f, true, {480, 60, 1440, 1020}},   // the short side grows
      {16, 9, 0, 0, 0, 1, 1, 0.0f, 0.0f, true, {0, 0, 960, 540}},       // kept inside the crop
      {1, 4, 0, 0, 0, 1, 1, 0.5f, 0.5f, true, {825, 0, 1095, 1080}},    // scaled down to fit
  };
  for (const Case& c : cases) {
    v->tensor_request = TensorCaptureRequest{c.w, c.h, c.mode, c.l, c.t, c.r, c.b};
    v->conversion.centre_x = c.cx;
    v->conversion.centre_y = c.cy;
    double rect[4] = {};
    ASSERT_EQ(presenter_capture_rect(v, f, nullptr, rect), c.ok) << c.mode << " " << c.w << "x" << c.h;
    if (!c.ok) continue;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(rect[i], c.rect[i], 1e-3) << c.mode << " " << c.w << "x" << c.h << " " << i;
  }
  double rect[4];
  // Mode 1: the shown region, moved to the stabilised view's centre.
  v->conversion.last_region = PixelRect{8 + 480, 4 + 270, 8 + 1440, 4 + 810};
  v->tensor_request = request(4, 4, 1);
  ASSERT_TRUE(presenter_capture_rect(v, f, nullptr, rect));
  EXPECT_EQ(rect[0], 480.0);
  EXPECT_EQ(rect[3], 810.0);
  const float job[4] = {0.25f, 0.25f, 1.0f, 1.0f};
  ASSERT_TRUE(presenter_capture_rect(v, f, job, rect));
  EXPECT_EQ(rect[0], 0.0);
  EXPECT_EQ(rect[1], 0.0);
  EXPECT_EQ(rect[2], 960.0);
  EXPECT_EQ(rect[3], 540.0);
  // Follow mode: the followed track's box, 1.2 times its size.
  v->pick.mode = 1;
  v->track_id = 5;
  perception::FlowResult& flow = v->flow_results[v->controls.flow_current & 1];
  flow.object_count = 1;
  flow.objects[0].track_id = 5;
  flow.objects[0].centre_x = 0.25f, flow.objects[0].centre_y = 0.25f;
  flow.objects[0].width = 0.1f, flow.objects[0].height = 0.1f;
  v->tensor_request = request(16, 9, 0);
  ASSERT_TRUE(presenter_capture_rect(v, f, nullptr, rect));
  EXPECT_NEAR(rect[0], 480.0 - 115.2, 1e-3);
  EXPECT_NEAR(rect[1], 270.0 - 64.8, 1e-3);
  EXPECT_NEAR(rect[2], 480.0 + 115.2, 1e-3);
  EXPECT_NEAR(rect[3], 270.0 + 64.8, 1e-3);
  f.visible_right = f.visible_left;
  EXPECT_FALSE(presenter_capture_rect(v, f, nullptr, rect));
}

TEST(TensorCapture, WholePictureCellsMatchNumpyAndSdrPeakIsDefault) {
  const std::string picture = render_fixture("testsrc2_bt709_tv.nv12");
  const std::vector<uint8_t> raw = read_bytes(picture);
  if (raw.size() != size_t(320) * 180 * 3 / 2) GTEST_SKIP() << "no render fixtures";
  UploadRig u(320, 180);
  std::memcpy(u.luma.data(), raw.data(), u.luma.size());
  std::memcpy(u.chroma.data(), raw.data() + u.luma.size(), u.chroma.size());
  const uint32_t cols = 13, rows = 9;
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(cols, rows)));
  convert_one(u, 0);
  TensorCaptureResult r;
  ASSERT_EQ(presenter_capture_wait_result(u.v, &r, 30000), 1);
  EXPECT_EQ(r.left, 0.0);
  EXPECT_EQ(r.right, 320.0);
  EXPECT_EQ(r.bottom, 180.0);
  EXPECT_EQ(r.pts, 0);
  EXPECT_EQ(r.transfer, 1u);
  EXPECT_EQ(r.from_still, 0);
  EXPECT_EQ(r.peak_nits, 1000.0f);
  const std::vector<float> got = cells_of(r, cols * rows);
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/render/analysis_oracle.py " + picture + " 320 180 --cells 0 0 320 180 13 9";
  FILE* py = popen(command.c_str(), "r");
  ASSERT_NE(py, nullptr);
  double worst = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    double expected = 0.0;
    ASSERT_EQ(std::fscanf(py, "%lf", &expected), 1) << i;
    worst = std::max(worst, std::fabs(expected - double(got[i])));
  }
  EXPECT_EQ(pclose(py), 0);
  EXPECT_LT(worst, 0.01);
  presenter_capture_cancel(u.v);
}

TEST(TensorCapture, PqPictureReportsItsPeakInNits) {
  UploadRig u(64, 48);
  // Limited range: code 181 is the signal (181 - 16) / 219.
  std::fill(u.luma.begin(), u.luma.end(), uint8_t(181));
  const double nits = perception::pq_to_nits((181.0 - 16.0) / 219.0);
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(4, 4)));
  convert_one(u, 0, 9u << 24 | 16u << 16 | 9u);
  TensorCaptureResult r;
  ASSERT_EQ(presenter_capture_wait_result(u.v, &r, 30000), 1);
  EXPECT_EQ(r.transfer, 16u);
  EXPECT_NEAR(r.peak_nits, nits, nits * 0.02) << "expected about " << nits;
  presenter_capture_cancel(u.v);
}

TEST(TensorCapture, PausedCaptureIsServedFromTheStill) {
  UploadRig u(64, 48);
  for (size_t i = 0; i < u.luma.size(); ++i) u.luma[i] = uint8_t(16 + (i % 64) * 3);
  // Paused, a seek's target picture leaves the still behind and is shown.
  u.v->paused = 1;
  u.v->seek_target = 400000;
  convert_one(u, 400000);
  ASSERT_EQ(u.v->still_valid, 1);
  ASSERT_EQ(present_when_ready(u.v, head_slot(u.v)), 0);
  ASSERT_TRUE(u.rig.idle());
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(8, 6)));
  for (const auto end = wait_end(); before(end) && u.v->tensor_capture_state.load() == kTensorRequested;) {
    ASSERT_NE(presenter_capture_paused(u.v), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TensorCaptureResult r;
  ASSERT_EQ(presenter_capture_wait_result(u.v, &r, 30000), 1);
  EXPECT_EQ(r.from_still, 1);
  EXPECT_EQ(r.pts, 400000);
  // Each cell is 8 x 8 luma samples: columns 8c .. 8c + 7 average 16 + 3 (8c + 3.5).
  const std::vector<float> got = cells_of(r, 8 * 6);
  for (uint32_t c = 0; c < 8; ++c) EXPECT_NEAR(got[c * 3], 16.0 + 3.0 * (8.0 * c + 3.5), 0.01) << c;
  presenter_capture_cancel(u.v);
}

TEST(TensorCapture, CancelDuringAHeldCopyKeepsTheBuffersItWrites) {
  UploadRig u(64, 48);
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(4, 4)));
  video::DecodedFrame f = u.upload(0, 400000);
  for (const auto end = wait_end(); before(end) && gpu_fence_completed(u.session.decode_fence) < f.fence_value;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gpu_queue_hold(u.v->core.queue, true);
  video::ReturnedPicture back;
  ASSERT_EQ(presenter_render_frame(u.v, f, &u.session, &back), 0);
  ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));
  ASSERT_EQ(u.v->tensor_capture_state.load(), kTensorPending);
  TensorCaptureResult r;
  EXPECT_EQ(presenter_capture_wait_result(u.v, &r, 2), 0);  // the copy has not run
  // The cancel gives up after its bounded wait; the copy still holds the buffers.
  std::thread canceller([&] { presenter_capture_cancel(u.v); });
  canceller.join();
  EXPECT_EQ(u.v->tensor_capture_state.load(), kTensorIdle);
  uint8_t* held = u.v->tensor_mapped;
  // Needing larger buffers is refused until the copy has passed; a request
  // that fits is served by the same ones.
  EXPECT_FALSE(presenter_capture_to_memory(u.v, request(512, 512)));
  EXPECT_EQ(u.v->tensor_mapped, held);
  gpu_queue_hold(u.v->core.queue, false);
  ASSERT_TRUE(u.rig.idle());
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(512, 512)));
  convert_one(u, 400000);
  ASSERT_EQ(presenter_capture_wait_result(u.v, &r, 30000), 1);
  presenter_capture_cancel(u.v);
}

// Holds the direct queue and fills it, so that the next submission fails
// (kHrFail once the queue has stayed full for its 2 s).
struct FullQueue {
  GpuQueue* queue;
  GpuFence* spare = nullptr;
  explicit FullQueue(PlayerView* v) : queue(v->core.queue) {
    EXPECT_EQ(gpu_fence_create(v->core.device, 0, &spare), kHrOk);
    gpu_queue_hold(queue, true);
    for (uint32_t i = 0; i < kGpuQueueDepth; ++i) EXPECT_EQ(gpu_queue_signal(queue, spare, i + 1), kHrOk);
  }
  void let_go() { gpu_queue_hold(queue, false); }
  ~FullQueue() {
    let_go();
    gpu_release(spare);
  }
};

TEST(TensorCapture, AFailedSubmissionFailsTheCaptureItHeld) {
  UploadRig u(64, 48);
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(4, 4)));
  video::DecodedFrame f = u.upload(0, 400000);
  for (const auto end = wait_end(); before(end) && gpu_fence_completed(u.session.decode_fence) < f.fence_value;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    FullQueue full(u.v);
    video::ReturnedPicture back;
    ASSERT_EQ(presenter_render_frame(u.v, f, &u.session, &back), 3);
    EXPECT_EQ(u.v->tensor_capture_state.load(), kTensorFailed);
    TensorCaptureResult r;
    EXPECT_EQ(presenter_capture_wait_result(u.v, &r, 0), -1);
  }
  ASSERT_TRUE(u.rig.idle());
  // The next picture signals the value the failed one would have: its
  // cells were never computed, so the capture stays failed.
  convert_one(u, 400000);
  TensorCaptureResult r;
  EXPECT_EQ(presenter_capture_wait_result(u.v, &r, 0), -1);
  presenter_capture_cancel(u.v);
  // A new request after the cancel is served.
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(4, 4)));
  convert_one(u, 800000);
  EXPECT_EQ(presenter_capture_wait_result(u.v, &r, 30000), 1);
  EXPECT_EQ(r.pts, 800000);
  presenter_capture_cancel(u.v);
}

TEST(TensorCapture, DeviceReleaseWaitsForARequesterPreparingItsBuffers) {
  UploadRig u(64, 48);
  ASSERT_TRUE(presenter_capture_to_memory(u.v, request(4, 4)));
  presenter_capture_cancel(u.v);
  // A requester between its 0 -> 3 and its 3 -> 1 owns the buffers.
  uint8_t* mapped = u.v->tensor_mapped;
  ASSERT_NE(mapped, nullptr);
  u.v->tensor_capture_state.store(kTensorPreparing, std::memory_order_release);
  std::thread releaser([&] { presenter_capture_release_all(u.v); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(u.v->tensor_mapped, mapped);
  u.v->tensor_capture_state.store(kTensorRequested, std::memory_order_release);
  releaser.join();
  // Then they go, and the capture the released device cannot finish fails.
  EXPECT_EQ(u.v->tensor_mapped, nullptr);
  EXPECT_EQ(u.v->tensor_capture_state.load(), kTensorFailed);
  TensorCaptureResult r;
  EXPECT_EQ(presenter_capture_wait_result(u.v, &r, 0), -1);
  presenter_capture_cancel(u.v);
  EXPECT_EQ(u.v->tensor_capture_state.load(), kTensorIdle);
}

// The halves' digests leave out the two middle columns, where the
// comparison draws its divider: a change there moves neither digest, a
// change one column further out moves its own half's only.
TEST(ScreenCapture, HalvesLeaveTheMiddlePairOut) {
  constexpr uint32_t kW = 10, kH = 3, kPitch = kW * 4 + 8;
  std::vector<uint8_t> pixels(size_t(kPitch) * kH, 0);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13);
  ScreenCapture base{}, c{};
  screen_capture_reduce(pixels.data(), kPitch, kW, kH, &base);
  EXPECT_EQ(base.width, kW);
  EXPECT_EQ(base.height, kH);
  const struct {
    uint32_t column;
    bool left, right;
  } kCases[] = {{4, false, false}, {5, false, false}, {3, true, false}, {6, false, true}, {0, true, false},
                {9, false, true}};
  for (const auto& k : kCases) {
    std::vector<uint8_t> changed = pixels;
    changed[size_t(kPitch) + k.column * 4 + 1] ^= 0x5A;  // green of row 1
    screen_capture_reduce(changed.data(), kPitch, kW, kH, &c);
    EXPECT_EQ(c.digest_left != base.digest_left, k.left) << "column " << k.column;
    EXPECT_EQ(c.digest_right != base.digest_right, k.right) << "column " << k.column;
  }
  // Alpha is not hashed; the padding past the row is not read.
  std::vector<uint8_t> alpha = pixels;
  alpha[3] ^= 0xFF;
  alpha[kW * 4 + 2] ^= 0xFF;
  screen_capture_reduce(alpha.data(), kPitch, kW, kH, &c);
  EXPECT_EQ(c.digest_left, base.digest_left);
  EXPECT_EQ(c.digest_right, base.digest_right);
}

TEST(SnapshotCapture, CopiesThePresentedFrameAndDropsWhatDoesNotFit) {
  UploadRig u(64, 48, 0, 0, false);
  for (size_t i = 0; i < u.luma.size(); ++i) u.luma[i] = uint8_t(16 + (i * 7) % 200);
  SnapshotCaptureResult s;
  // Nothing shown yet: refused, even with a readback.
  ASSERT_TRUE(presenter_capture_prepare(u.v, 16, 16));
  EXPECT_FALSE(presenter_capture_request(u.v));
  convert_one(u, 0);
  ASSERT_EQ(present_when_ready(u.v, head_slot(u.v)), 0);
  // Larger than the readback: the present drops it back to idle.
  ASSERT_TRUE(presenter_capture_request(u.v));
  EXPECT_FALSE(presenter_capture_request(u.v));
  ASSERT_EQ(present_when_ready(u.v, kNoSlot), 0);
  EXPECT_EQ(u.v->snapshot_capture_state.load(), kSnapshotIdle);
  EXPECT_FALSE(presenter_capture_result(u.v, &s));
  // Large enough: the next present copies what the target shows.
  ASSERT_TRUE(presenter_capture_prepare(u.v, 64, 48));
  convert_one(u, 400000);
  ASSERT_TRUE(presenter_capture_request(u.v));
  const uint64_t shows = headless_target_show_count(u.rig.target);
  ASSERT_EQ(present_when_ready(u.v, head_slot(u.v)), 0);
  bool done = false;
  for (const auto end = wait_end(); before(end) && !(done = presenter_capture_result(u.v, &s));) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.height, 48u);
  EXPECT_EQ(s.pts, 400000);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(u.rig.shown_frame(shows + 1, &frame));
  size_t differ = 0;
  for (uint32_t y = 0; y < 48; ++y) {
    differ += std::memcmp(s.data + size_t(y) * s.row_pitch, frame.data() + size_t(y) * 64 * 4, 64 * 4) != 0 ? 1 : 0;
  }
  EXPECT_EQ(differ, 0u);
  presenter_capture_done(u.v);
  EXPECT_EQ(u.v->snapshot_capture_state.load(), kSnapshotIdle);
  presenter_capture_release(u.v);
  presenter_capture_release(u.v);  // harmless twice
  EXPECT_EQ(u.v->snapshot_width, 0u);
}

}  // namespace
