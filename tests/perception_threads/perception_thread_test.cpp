// The perception thread with a fake presentation side: the divisor, the
// frame-job posting rules, the view-job protocol, stopping, a start that
// fails, and the event camera's ring shared by a writer and a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/perception/event_camera.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/thread/thread.h"
#include "tests/core/test_support.h"
#include "tests/perception/event_camera_rig.h"

namespace media::perception {
namespace {

// Two sine waves of amplitude 40, each bent by the other coordinate so that the pattern varies
// along both axes. With base 128 the values stay within 48 to 208, so the clamp matters only for
// other bases. Sampling at x - dx moves the content to the right for a positive dx, and fractions
// of a pixel need no interpolation.
std::vector<uint8_t> textured(uint32_t w, uint32_t h, double dx, int base = 128) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double v = base + 40.0 * std::sin(0.21 * (x - dx) + 0.9 * std::sin(0.043 * y)) +
                       40.0 * std::sin(0.17 * y + 0.8 * std::sin(0.051 * (x - dx)) + 1.3);
      p[y * w + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  return p;
}

// A presentation side: 16 readback regions, a luma pass that copies the
// picture it is given, and a fence the test completes.
struct FakePresenter {
  std::vector<std::vector<uint8_t>> regions = std::vector<std::vector<uint8_t>>(16, std::vector<uint8_t>(kReadbackBytes));
  std::vector<uint8_t> picture;  // analysis-size luma for the next pass
  uint64_t completed = 0;
  uint32_t passes = 0;
  bool fail = false;
  // Holds the address of this object, so a copied or moved presenter would still call back into
  // the old one.
  PerceptionPresenter api{this, submit, fence, region, 0};
  // Rows lie packed in the picture but start every pitch_words * 4 bytes in the region. The
  // picture must hold at least w * h bytes, since its size is not checked. A refused pass leaves
  // the fence and the pass count as they were.
  static bool submit(void* c, uint32_t slot, uint32_t w, uint32_t h, uint32_t pitch_words, uint64_t value) {
    auto* self = static_cast<FakePresenter*>(c);
    if (self->fail) return false;
    for (uint32_t y = 0; y < h; ++y)
      std::copy(self->picture.begin() + y * w, self->picture.begin() + (y + 1) * w,
                self->regions[slot].begin() + y * pitch_words * 4);
    ++self->passes;
    self->completed = value;  // the pass completes at once
    return true;
  }
  static uint64_t fence(void* c) { return static_cast<FakePresenter*>(c)->completed; }
  static const uint8_t* region(void* c, uint32_t slot) { return static_cast<FakePresenter*>(c)->regions[slot].data(); }
};

// The thread works on memory taken from the arena, so the destructor stops it before the arena is
// released. Members go only after that, so the link is still there while the thread ends.
struct LinkRig {
  media::core::Arena arena;
  std::unique_ptr<PerceptionLink> link = std::make_unique<PerceptionLink>();
  LinkRig() {
    media::core::arena_construct(&arena);
    perception_link_construct(link.get());
  }
  ~LinkRig() {
    perception_thread_stop(link.get());
    media::core::arena_release(&arena);
  }
  // Starts the thread and then, unless buffers is false, sets up the buffers; these are not
  // attempted if the start failed. The 8 MiB arena is made once per rig.
  bool start(uint32_t w, uint32_t h, bool buffers = true) {
    if (arena.base == nullptr && !media::core::arena_init(&arena, 8 << 20)) return false;
    return perception_thread_start(link.get(), &arena, w, h) && (!buffers || perception_buffers_init(link.get(), &arena));
  }
  // Requests the view of `picture` until the result is delivered.
  uint32_t view(FakePresenter* p, const std::vector<uint8_t>& picture, int64_t time, ViewTransform* out,
                uint32_t w = 480, uint32_t h = 272) {
    p->picture = picture;
    const ViewRequest r{0, time, 0, w, h, 1.0f, 0.5f, 0.5f};
    MotionEstimateCopy motion;
    // Starting from kViewWait means that a wait which runs out returns kViewWait, and the caller's
    // comparison with kViewReady fails.
    uint32_t result = kViewWait;
    // One call is not enough: the first records the readback pass, a later one posts the job, and
    // another one picks up the result.
    media::test::wait_until([&] { return (result = perception_request_view(link.get(), &p->api, &r, out, &motion)) != kViewWait; });
    return result;
  }
};

TEST(PerceptionThreadTest, AnalysisDivisor) {
  const struct {
    uint32_t w, h, d;
  } cases[] = {{1920, 1080, 4}, {3840, 2160, 8}, {640, 480, 2}, {100, 100, 1}, {480, 272, 1}, {481, 100, 2}, {0, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(analysis_divisor(c.w, c.h), c.d) << c.w << "x" << c.h;
}

TEST(PerceptionThreadTest, StartFailuresLeaveNothingRunning) {
  LinkRig zero;
  EXPECT_FALSE(zero.start(0, 1080));
  LinkRig refused;
  // Arms exactly one failure, so the later start of the third rig goes through.
  media::platform::thread_inject_start_failures(1);
  EXPECT_FALSE(refused.start(1920, 1080, false));
  // After the refused start the link must look as if it had never been started: no thread, no wake
  // descriptor and no luma buffer. LinkRig's destructor still calls stop on it.
  EXPECT_EQ(refused.link->running, 0);
  EXPECT_EQ(refused.link->thread.started, 0);
  EXPECT_EQ(refused.link->wake.fd, -1);
  EXPECT_EQ(refused.link->frame.luma, nullptr);
  char name[16] = {};
  LinkRig ok;
  ASSERT_TRUE(ok.start(1920, 1080));
  EXPECT_STREQ(ok.link->thread.name, "media perception");
  media::platform::thread_os_name_from(ok.link->thread.name, name);
  EXPECT_STREQ(ok.link->thread.os_name, name);
  // The full name has 16 characters, and Linux allows 15 plus the terminator, so the last letter
  // is cut off.
  EXPECT_EQ(std::strlen(name), 15u);
}

TEST(PerceptionThreadTest, FlowRunsEverySecondFiftyMillisecondPictureAndAtOnceWhenTimeGoesBack) {
  LinkRig rig;
  ASSERT_TRUE(rig.start(480, 272, false));
  const std::vector<uint8_t> picture = textured(480, 272, 0);
  PerceptionSlot slots[kPresentationSlots] = {};
  std::vector<int> flowed;
  // Posts one picture through slot 0, waits until the thread has finished with it, and tells
  // whether flow ran by checking that last_flow_time moved to this picture's time.
  auto post = [&](int64_t time) {
    slots[0] = PerceptionSlot{picture.data(), 480, 272, 480, time, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(perception_post_frame_job(rig.link.get(), slots, time, 0, 0), 0);
    // The acquire load makes the thread's results visible here, and the wait keeps the next post
    // from meeting a job still in progress.
    EXPECT_TRUE(media::test::wait_until([&] { return rig.link->frame.pending.load(std::memory_order_acquire) == 0; }));
    return rig.link->post.last_flow_time == time;
  };
  // Times count 100 ns units, so 500000 is 50 ms. Picture 1 comes 50 ms after the flow run at 0
  // and is passed over; picture 2 comes after 100 ms and runs.
  for (int n = 0; n < 8; ++n) {
    if (post(n * 500000ll)) flowed.push_back(n);
  }
  EXPECT_EQ(flowed, (std::vector<int>{0, 2, 4, 6}));
  // The last flow picture was number 6 at 3000000. This one is at 1000000, and the step back makes
  // it run without waiting for the interval. That is the fifth run.
  EXPECT_TRUE(post(2 * 500000ll));  // earlier than the last flow picture
  EXPECT_EQ(rig.link->flow_frames_untracked, 5u);
  EXPECT_EQ(perception_flow_result(rig.link.get())->frame_counter, 5u);
  // A slot later than now, or of an older seek generation, is not taken.
  slots[0] = PerceptionSlot{picture.data(), 480, 272, 480, 9000000, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(perception_post_frame_job(rig.link.get(), slots, 8000000, 0, 0), -1);
  // A slot that is only too early stays ready, since its time may still come; the one of an older
  // generation can no longer be used and is cleared.
  EXPECT_EQ(slots[0].ready, 1);
  EXPECT_EQ(perception_post_frame_job(rig.link.get(), slots, 9000000, 1, 0), -1);
  EXPECT_EQ(slots[0].ready, 0);
}

TEST(PerceptionThreadTest, ViewJobsResetOnAJumpAboveTwelvePercent) {
  const struct {
    int second;  // luma of the second picture; the first is 100
    uint32_t history;
  } cases[] = {{128, 2}, {134, 1}};  // 28/255 = 0.11 keeps the stabiliser, 34/255 = 0.13 resets it
  for (const auto& c : cases) {
    // A new rig for each case, so that the stabiliser's history starts empty.
    LinkRig rig;
    ASSERT_TRUE(rig.start(480, 272));
    FakePresenter presenter;
    ViewTransform t;
    ASSERT_EQ(rig.view(&presenter, std::vector<uint8_t>(480 * 272, 100), 0, &t), kViewReady);
    EXPECT_EQ(t.valid, 1);
    EXPECT_FLOAT_EQ(t.centre_x, 0.5f);
    ASSERT_EQ(rig.view(&presenter, std::vector<uint8_t>(480 * 272, c.second), 400000, &t), kViewReady);
    // A kept stabiliser holds both pictures; after a reset the second picture is the first entry
    // of a new history.
    EXPECT_EQ(rig.link->stabiliser.history_count, c.history) << c.second;
    // The same frame again: the result taken is handed out once more.
    ASSERT_EQ(rig.view(&presenter, {}, 400000, &t), kViewReady);
    // The repeated request was given an empty picture, which a further pass would have read past
    // its end. It works only because an unchanged request is answered without a new pass or job.
    EXPECT_EQ(presenter.passes, 2u);
    EXPECT_EQ(rig.link->request.results_applied, 2u);
  }
}

TEST(PerceptionThreadTest, MovingPicturesGiveValidMotionAndAParkedWakeIsSignalled) {
  LinkRig rig;
  ASSERT_TRUE(rig.start(480, 272));
  FakePresenter presenter;
  ViewTransform t;
  // The content moves 2 px to the right per picture, at 40 ms steps. Four pictures form three
  // pairs, hence three valid motions.
  for (int n = 0; n < 4; ++n) ASSERT_EQ(rig.view(&presenter, textured(480, 272, 2.0 * n), n * 400000ll, &t), kViewReady);
  EXPECT_EQ(rig.link->view.valid_motion_count.load(), 3u);
  EXPECT_GT(t.centre_x, 0.5f);  // content moving right: the view follows it
  media::platform::Event wake;
  media::platform::event_construct(&wake);
  uint32_t error = 0;
  ASSERT_TRUE(media::platform::event_create(&wake, false, false, &error));
  presenter.picture = textured(480, 272, 8.0);
  const ViewRequest r{0, 4 * 400000ll, 0, 480, 272, 1.0f, 0.5f, 0.5f};
  MotionEstimateCopy motion;
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, &motion), kViewWait);  // pass recorded
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, &motion), kViewWait);  // job posted
  // The thread may finish the job before or after the wake is parked. Both orders must signal it,
  // or the wait below runs into its limit.
  perception_park_wake(rig.link.get(), &wake);
  const media::platform::WaitHandle h = media::platform::event_wait_handle(&wake);
  EXPECT_EQ(media::platform::wait_any(&h, 1, 5000), 0u);
  // Once the wake has fired, a single request has to deliver the result; there is no polling here
  // as in LinkRig::view.
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, &motion), kViewReady);
  EXPECT_EQ(motion.valid, 1);
  media::platform::event_destroy(&wake);
  // A refused pass is reported at once as its own result; returned as kViewWait, it would keep a
  // caller polling for a pass that does not exist.
  presenter.fail = true;
  const ViewRequest next{1, 5 * 400000ll, 0, 480, 272, 1.0f, 0.5f, 0.5f};
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &next, &t, &motion), kViewGpuFailed);
}

TEST(PerceptionThreadTest, StopWithAViewJobPostedEndsCleanly) {
  LinkRig rig;
  ASSERT_TRUE(rig.start(1920, 1080));
  FakePresenter presenter;
  // 1920 x 1080 is analysed at a quarter of its size, and the fake pass copies exactly 480 x 270
  // bytes from this picture.
  presenter.picture = textured(480, 270, 0);
  const ViewRequest r{3, 0, 0, 1920, 1080, 1.0f, 0.5f, 0.5f};
  ViewTransform t;
  // The first request records the pass, and the second finds it complete and posts the job. The
  // stop below can therefore meet a job that is waiting, running or just finished.
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, nullptr), kViewWait);
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, nullptr), kViewWait);
  EXPECT_EQ(rig.link->request.readback_state, kReadbackJobPosted);
  perception_thread_stop(rig.link.get());
  // Both sides of the protocol return to idle, and the result that was never collected is given
  // up.
  EXPECT_EQ(rig.link->view.state.load(), 0u);
  EXPECT_EQ(rig.link->request.readback_state, kReadbackIdle);
  EXPECT_EQ(rig.link->running, 0);
  perception_thread_stop(rig.link.get());  // twice is harmless
}

TEST(PerceptionThreadTest, WithoutTheModuleViewsStayUnstabilised) {
  LinkRig rig;  // never started
  FakePresenter presenter;
  presenter.picture = textured(480, 272, 0);
  const ViewRequest r{0, 0, 0, 480, 272, 1.0f, 0.3f, 0.5f};
  // No value here is 0.5, so a centre_x of 0.5 shows that the call wrote the transform. The 0.3f
  // in the request is not carried over to it.
  ViewTransform t{0, 0, 1, 1};
  EXPECT_EQ(perception_request_view(rig.link.get(), &presenter.api, &r, &t, nullptr), kViewReady);
  EXPECT_EQ(t.valid, 0);
  EXPECT_EQ(t.centre_x, 0.5f);
  EXPECT_EQ(t.roll, 0.0f);
  EXPECT_EQ(presenter.passes, 0u);
  PerceptionSlot slots[kPresentationSlots] = {};
  const std::vector<uint8_t> picture = textured(480, 272, 0);
  slots[0] = PerceptionSlot{picture.data(), 480, 272, 480, 0, 0, 1, 0, 0, 0, 0};
  perception_post_frame_job(rig.link.get(), slots, 0, 0, 0);
  // No thread runs that could clear the flag, so a job posted here would stay pending for good.
  EXPECT_EQ(rig.link->frame.pending.load(), 0u);
}

TEST(PerceptionThreadTest, EventCameraFramesAndTheOversizedReadback) {
  LinkRig rig;
  ASSERT_TRUE(rig.start(640, 360));  // analysis 320 x 180
  // The settings are filled in before the first post, while no frame job is in flight.
  rig.link->post.event_camera_enabled = 1;
  rig.link->post.event_camera_change_pending = 1;
  rig.link->post.event_camera_settings = EventCameraSettings{0.15f, 4, 0};
  PerceptionSlot slots[kPresentationSlots] = {};
  std::vector<std::vector<uint8_t>> pictures;
  for (int n = 0; n < 4; ++n) pictures.push_back(textured(320, 180, 3.0 * n));
  for (int n = 0; n < 4; ++n) {
    // Each picture gets a slot of its own, so the returned index shows which one was taken.
    slots[n % 16] = PerceptionSlot{pictures[n].data(), 320, 180, 320, n * 400000ll, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(perception_post_frame_job(rig.link.get(), slots, n * 400000ll, 0, 0), n);
    ASSERT_TRUE(media::test::wait_until([&] { return rig.link->frame.pending.load(std::memory_order_acquire) == 0; }));
  }
  EXPECT_EQ(rig.link->event_camera_pictures.load(), 4u);
  EXPECT_GT(rig.link->event_camera_events.load(), 100u);
  EXPECT_FLOAT_EQ(rig.link->event_camera.threshold, 0.15f);
  // A readback of 480 x 270 does not fit the 320 x 180 buffer: skipped, counted.
  const std::vector<uint8_t> large = textured(480, 270, 0);
  slots[5] = PerceptionSlot{large.data(), 480, 270, 480, 5 * 400000ll, 0, 1, 0, 0, 0, 0};
  // The slot index comes back although no job was posted, so a result of 0 or more does not by
  // itself mean that the thread has work.
  EXPECT_EQ(perception_post_frame_job(rig.link.get(), slots, 5 * 400000ll, 0, 0), 5);
  EXPECT_EQ(rig.link->frames_oversized.load(), 1u);
  EXPECT_EQ(rig.link->frame.pending.load(), 0u);
  EXPECT_EQ(rig.link->event_camera_pictures.load(), 4u);
}

using test::bar_picture;
using test::CameraRig;

TEST(EventCameraThreads, OneWriterAndOneReaderShareTheRing) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(64, 48, 1024));
  std::atomic<bool> done{false};
  std::vector<SpikeEventRecord> seen;
  std::thread reader([&] {
    std::vector<SpikeEventRecord> buffer(300);
    while (true) {
      // The flag has to be read before the ring. If it were read after an empty read, the writer
      // could add its last events and set the flag in between, and the reader would leave without
      // them.
      const bool last = done.load(std::memory_order_acquire);
      const uint32_t n = event_camera_read_spikes(&rig.camera, buffer.data(), 300);
      seen.insert(seen.end(), buffer.begin(), buffer.begin() + n);
      if (last && n == 0) break;
      if (n == 0) std::this_thread::yield();
    }
  });
  for (int n = 0; n < 200; ++n) {
    // The bar steps from 4 to 48 by 4 and jumps back every 12 pictures. The temporary picture
    // lives only until the call returns.
    event_camera_feed(&rig.camera, bar_picture(4 + (n % 12) * 4).data(), 64, n * 400000ll, 0, 0, 0);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  // The writer's counter is read after its last picture and after the join. Equal numbers mean
  // that no event was lost or delivered twice.
  EXPECT_EQ(seen.size(), rig.camera.events);
  // Equal neighbouring times are allowed; only a step back fails.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1].time, seen[i].time) << i;
}

}  // namespace
}  // namespace media::perception
