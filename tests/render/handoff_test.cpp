// The stabilisation hand-off with a test thread in the perception thread's
// place, answering by the mailbox contract: it waits for the job state 1
// (acquire), writes the transform, sets 2 (release) and signals the wake
// event it takes from the park. The conversion waits for its answer, a new
// seek generation or a stabilisation switch sets `reset`, a slot whose luma
// pass is still queued is not taken by another picture while its own
// picture waits for it there, and without the
// perception buffers a picture is converted unstabilised at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/perception/perception_thread.h"
#include "engine/render/held_rerender.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;
using perception::PerceptionLink;

struct Answerer {
  PerceptionLink* link;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> jobs{0};
  std::atomic<uint32_t> last_reset{0};
  std::atomic<uint32_t> last_width{0};
  std::atomic<bool> second{false};  // answer with the second transform
  std::thread thread;

  explicit Answerer(PerceptionLink* l) : link(l) {
    thread = std::thread([this] {
      perception::ViewJob& v = link->view;
      while (!stop.load()) {
        if (v.state.load(std::memory_order_acquire) != 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        last_reset.store(v.reset);
        last_width.store(v.width);
        v.transform = second.load() ? perception::ViewTransform{0.45f, 0.55f, -0.04f, 1}
                                    : perception::ViewTransform{0.6f, 0.4f, 0.05f, 1};
        jobs.fetch_add(1);
        v.state.store(2, std::memory_order_release);
        platform::Event* wake = v.parked_wake.exchange(nullptr, std::memory_order_acq_rel);
        if (wake != nullptr) platform::event_signal(wake);
      }
    });
  }
  ~Answerer() {
    stop.store(true);
    thread.join();
  }
};

struct HandoffRig {
  UploadRig u{64, 48};
  std::unique_ptr<PerceptionLink> link = std::make_unique<PerceptionLink>();
  uint16_t motion_buffer[4] = {};
  video::DecodedFrame frame;

  HandoffRig() {
    perception::perception_link_construct(link.get());
    uint32_t os_error = 0;
    EXPECT_TRUE(platform::event_create(&link->wake, false, false, &os_error));
    link->running = 1;  // the test thread stands in for it
    link->visual_motion.full[0] = motion_buffer;
    u.v->win.perception = link.get();
    u.v->stabilise_applied = 1;
    frame = u.upload(0, 400000);
  }
  ~HandoffRig() {
    u.v->win.perception = nullptr;
    platform::event_destroy(&link->wake);
  }

  // One conversion attempt of the picture at `pts` of `generation`.
  int32_t attempt(int64_t pts, uint32_t generation) {
    video::DecodedFrame f = frame;
    f.pts = pts;
    f.epoch = generation;
    video::ReturnedPicture back;
    return presenter_render_frame(u.v, f, &u.session, &back);
  }
  // Attempts until the conversion is done or refused.
  int32_t convert(int64_t pts, uint32_t generation) {
    int32_t r = 1;
    for (const auto end = wait_end(); before(end) && r == 1;) {
      r = attempt(pts, generation);
      if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
  }
  const PresentSlot* queued(int64_t pts) const {
    for (uint32_t i = 0; i < u.v->queue.count; ++i) {
      const PresentQueueEntry& e = u.v->queue.entries[(u.v->queue.head + i) % kPresentSlots];
      if (e.pts == pts) return &u.v->slots[e.slot];
    }
    return nullptr;
  }
};

TEST(PerceptionHandoff, TheConversionWaitsForTheAnswerAndUsesItsView) {
  HandoffRig h;
  // No one answers: the picture waits, its job posted.
  for (const auto end = wait_end(); before(end) && h.link->view.state.load() != 1;) {
    ASSERT_EQ(h.attempt(0, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.link->view.state.load(), 1u);
  EXPECT_EQ(h.attempt(0, 1), 1);
  EXPECT_EQ(h.queued(0), nullptr);
  // The wait of the run loop is armed on the perception job.
  EXPECT_EQ(presenter_gpu_wait_kind(h.u.v, h.frame, &h.u.session), kWaitPerception);
  Answerer answer(h.link.get());
  ASSERT_EQ(h.convert(0, 1), 0);
  EXPECT_EQ(answer.jobs.load(), 1u);
  EXPECT_EQ(answer.last_reset.load(), 1u);  // the first job starts the stabiliser
  EXPECT_EQ(answer.last_width.load(), 64u);
  const PresentSlot* s = h.queued(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->stabilised, 1);
  EXPECT_NEAR(s->stabilisation[0], 0.1f, 1e-6f);
  EXPECT_NEAR(s->stabilisation[1], -0.1f, 1e-6f);
  EXPECT_NEAR(s->stabilisation[2], 0.05f, 1e-6f);
}

TEST(PerceptionHandoff, ANewGenerationOrASwitchSetsReset) {
  HandoffRig h;
  Answerer answer(h.link.get());
  struct Step {
    int64_t pts;
    uint32_t generation;
    bool switched;
    uint32_t reset;
  } steps[] = {
      {0, 1, false, 1},       // first job
      {400000, 1, false, 0},  // same generation
      {800000, 1, true, 1},   // stabilisation switched
      {0, 2, false, 1},       // a seek's new generation
      {400000, 2, false, 0},
  };
  uint32_t jobs = 0;
  for (const Step& s : steps) {
    if (s.generation > h.u.v->generation) presenter_set_generation(h.u.v, s.generation, 0, kPresenterTimeNone, false, 0);
    if (s.switched) h.u.v->stabilise_reset = 1;
    ASSERT_EQ(h.convert(s.pts, s.generation), 0) << s.pts;
    EXPECT_EQ(answer.jobs.load(), ++jobs);
    EXPECT_EQ(answer.last_reset.load(), s.reset) << s.pts << " of generation " << s.generation;
    ASSERT_TRUE(h.u.rig.idle());
  }
}

// The luma pass runs on the slot's own list: until its fence passes no
// other conversion may take that slot and reset the list the queue holds.
TEST(PerceptionHandoff, ASlotWhoseLumaPassIsQueuedIsNotTaken) {
  HandoffRig h;
  for (const auto end = wait_end();
       before(end) && gpu_fence_completed(h.u.session.decode_fence) < h.frame.fence_value;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gpu_queue_hold(h.u.v->core.queue, true);
  ASSERT_EQ(h.attempt(0, 1), 1);
  ASSERT_EQ(h.link->request.readback_state, perception::kReadbackSubmitted);
  const uint32_t luma_slot = h.link->request.slot;
  EXPECT_EQ(h.u.v->slots[luma_slot].fence_value, h.link->request.fence_value);
  // Stabilisation switched off meanwhile: the picture goes into another slot.
  h.u.v->stabilise_applied = 0;
  ASSERT_EQ(h.attempt(0, 1), 0);
  const PresentSlot* s = h.queued(0);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, &h.u.v->slots[luma_slot]);
  gpu_queue_hold(h.u.v->core.queue, false);
  ASSERT_TRUE(h.u.rig.idle());
}

// Tried again while its luma pass is still queued, the picture keeps to the
// pass's slot and waits: no second pass in another slot starts the job over.
TEST(PerceptionHandoff, APictureWaitsForItsOwnLumaPass) {
  HandoffRig h;
  for (const auto end = wait_end();
       before(end) && gpu_fence_completed(h.u.session.decode_fence) < h.frame.fence_value;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gpu_queue_hold(h.u.v->core.queue, true);
  ASSERT_EQ(h.attempt(0, 1), 1);
  ASSERT_EQ(h.link->request.readback_state, perception::kReadbackSubmitted);
  const uint32_t luma_slot = h.link->request.slot;
  const uint64_t luma_fence = h.link->request.fence_value;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h.attempt(0, 1), 1);
  EXPECT_EQ(h.link->request.readback_state, perception::kReadbackSubmitted);
  EXPECT_EQ(h.link->request.slot, luma_slot);
  EXPECT_EQ(h.link->request.fence_value, luma_fence);
  gpu_queue_hold(h.u.v->core.queue, false);
  Answerer answer(h.link.get());
  ASSERT_EQ(h.convert(0, 1), 0);
  EXPECT_EQ(answer.jobs.load(), 1u);
  EXPECT_EQ(h.queued(0), &h.u.v->slots[luma_slot]);
  ASSERT_TRUE(h.u.rig.idle());
}

TEST(PerceptionHandoff, WithoutThePerceptionBuffersNoJobIsPosted) {
  HandoffRig h;
  h.link->visual_motion.full[0] = nullptr;
  ASSERT_EQ(h.convert(0, 1), 0);
  EXPECT_EQ(h.link->view.state.load(), 0u);
  const PresentSlot* s = h.queued(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->stabilised, 0);
  // No tile readback either: the same.
  h.link->visual_motion.full[0] = h.motion_buffer;
  uint8_t* mapping = h.u.v->luma_tiles_mapping;
  h.u.v->luma_tiles_mapping = nullptr;
  ASSERT_EQ(h.convert(400000, 1), 0);
  EXPECT_EQ(h.link->view.state.load(), 0u);
  h.u.v->luma_tiles_mapping = mapping;
}

}  // namespace

// The still copied while paused keeps the view its picture was steadied
// with: a later picture steadied otherwise leaves the still's re-render and
// its capture centre as they were.
TEST(PerceptionHandoff, TheStillKeepsTheViewItsPictureWasSteadiedWith) {
  HandoffRig h;
  Answerer answer(h.link.get());
  PlayerView* v = h.u.v;
  v->paused = 1;
  v->seek_pending = 1;
  v->seek_target = 0;
  ASSERT_EQ(h.convert(0, 1), 0);
  ASSERT_EQ(v->still_valid, 1);
  ConversionSetup at_copy;
  presenter_held_setup(v, &at_copy);
  const float centre_x = v->stabilised_x;
  answer.second.store(true);
  ASSERT_EQ(h.convert(400000, 1), 0);
  ASSERT_NE(v->stabilised_x, centre_x) << "the later picture was steadied otherwise";
  ConversionSetup later;
  presenter_held_setup(v, &later);
  EXPECT_EQ(later.parameters.viewT0, at_copy.parameters.viewT0);
  EXPECT_EQ(later.parameters.viewT1, at_copy.parameters.viewT1);
  EXPECT_EQ(later.parameters.viewM0, at_copy.parameters.viewM0);
  EXPECT_EQ(v->still_stabilised_x, centre_x);
}
