// The real media worker on its thread beside a stand-in presentation step:
// close with records in every ring, a seek generation that does not rise,
// device loss and recovery, and the sleep rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/player/player_session.h"
#include "tests/core/test_support.h"
#include "tests/platform/thread_sched_probe.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;
using namespace velio_test;

namespace {

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player/" + name; }

using Session = velio_test::OwnedSession;

bool open_or_skip(PlayerSession* s, const char* name, HarnessOptions options = harness_defaults()) {
  const std::string path = fixture(name);
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return false;
  }
  return harness_open(s, path.c_str(), options);
}

}  // namespace

TEST(MediaWorker, CloseGivesEverySurfaceAndLeaseBack) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  // Nobody returns pictures, so decoding stops at the first reference the
  // decoder needs back.
  ASSERT_TRUE(test::wait_until([&] { return core::spsc_ring_count(&s->rings.decoded_frames) >= 1; }));
  s->stop.exchange(1);
  ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
  // The worker is parked: this thread takes over its side of the rings.
  ConsumedPicture p;
  ASSERT_TRUE(harness_consume(s, &p, false));
  for (int i = 0; i < 6 && core::spsc_ring_count(&s->rings.samples) < 2; ++i) {
    input::container_start(&s->reader, &s->rings.samples);
  }
  ASSERT_GE(core::spsc_ring_count(&s->rings.samples), 2u);
  auto* first = static_cast<input::SampleRecord*>(core::spsc_ring_peek(&s->rings.samples));
  auto* moved = static_cast<input::SampleRecord*>(core::spsc_ring_reserve(&s->rings.lease_releases));
  ASSERT_NE(moved, nullptr);
  *moved = *first;
  core::spsc_ring_commit(&s->rings.lease_releases);
  core::spsc_ring_pop(&s->rings.samples);
  EXPECT_EQ(core::spsc_ring_count(&s->rings.returned_pictures), 1u);
  EXPECT_GT(s->file_source.tickets_held, 0u);

  player_session_close(s);
  EXPECT_EQ(s->presentation_stage.load(), uint32_t(kThreadStageJoined));
  EXPECT_EQ(s->gpu_decoder.open, 0) << "the decoder still had surfaces out";
  EXPECT_EQ(s->file_source.tickets_held, 0u);
  EXPECT_EQ(core::spsc_ring_count(&s->rings.decoded_frames), 0u);
  EXPECT_EQ(core::spsc_ring_count(&s->rings.returned_pictures), 0u);
  EXPECT_EQ(core::spsc_ring_count(&s->rings.lease_releases), 0u);
  EXPECT_EQ(core::spsc_ring_count(&s->rings.samples), 0u);
  EXPECT_EQ(s->worker_stage.load(), uint32_t(kThreadStageWorkerTeardown));
  player_session_close(s);  // a second close finds nothing to do
}

// The worker feeds the sound: it runs above normal where the process may
// raise (this suite runs as root in CI; without the right it stays normal),
// and in any case above the CPU GPU's pool, whose threads run in batch
// below normal; the threads it starts begin at normal.
TEST(MediaWorker, TheSoundPathRunsAboveThePicturePool) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  const int base = velio_test::thread_sched_of(getpid()).nice;
  const std::vector<pid_t> workers = velio_test::threads_named("media worker");
  ASSERT_EQ(workers.size(), 1u);
  const velio_test::ThreadSched worker = velio_test::thread_sched_of(workers[0]);
  ASSERT_TRUE(worker.read);
  EXPECT_EQ(worker.policy, SCHED_OTHER);
  EXPECT_EQ(worker.nice, geteuid() == 0 ? base - 5 : base);
  for (pid_t tid : velio_test::threads_named("gpu pool")) {
    const velio_test::ThreadSched pool = velio_test::thread_sched_of(tid);
    EXPECT_EQ(pool.policy, SCHED_BATCH) << tid;
    EXPECT_GT(pool.nice, worker.nice) << tid;
  }
  for (const char* name : {"gpu decode", "gpu direct"}) {
    for (pid_t tid : velio_test::threads_named(name)) EXPECT_EQ(velio_test::thread_sched_of(tid).nice, base) << name;
  }
}

TEST(MediaWorker, StopBeforeRunParksAtOnce) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "av1_8.webm")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  EXPECT_EQ(s->worker_stage.load(), uint32_t(kThreadStageWorkerWaitRun));
  s->stop.exchange(1);
  ASSERT_TRUE(test::wait_until([&] { return s->worker_stopped.load() != 0; }));
  EXPECT_EQ(s->worker_passes.load(), 0u);
  EXPECT_EQ(s->worker_stage.load(), uint32_t(kThreadStageWorkerStopped));
}

TEST(MediaWorker, SeekGenerationMustRise) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "hevc_open_gop.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  ASSERT_TRUE(harness_send(s, kWorkerSeek, 1, 5000000));
  ASSERT_TRUE(test::wait_until([&] {
    ConsumedPicture p;
    harness_consume(s, &p, false);
    return s->worker_stopped.load() != 0;
  }));
  EXPECT_EQ(s->stage.load(), uint32_t(core::kPlayerStageSeek));
  EXPECT_EQ(s->detail.load(), 0u);
}

TEST(MediaWorker, PausedLongIdleSleepsAndAMessageWakesIt) {
  Session session;
  PlayerSession* s = session.s;
  HarnessOptions options = harness_defaults();
  options.long_idle = 1;
  if (!open_or_skip(s, "h264_bpyramid.mp4", options)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  ASSERT_TRUE(harness_send(s, kWorkerPause, 0, 0));
  // Nobody takes pictures: once ring C is full the passes change nothing.
  ASSERT_TRUE(test::wait_until([&] { return s->counters.waits.load() >= 1; }));
  bool woken = false;
  for (int attempt = 0; attempt < 10 && !woken; ++attempt) {
    ASSERT_TRUE(test::wait_until([&] { return s->worker_waiting.load() != 0; }));
    const uint32_t before = s->counters.waits_woken_by_event.load();
    ASSERT_TRUE(harness_send(s, kWorkerSpeed, 1000, 0));
    woken = test::wait_until([&] { return s->counters.waits_woken_by_event.load() > before || s->worker_waiting.load() == 0; }) &&
            test::wait_until([&] { return s->counters.waits_woken_by_event.load() > before || s->counters.waits.load() > 0; }) &&
            s->counters.waits_woken_by_event.load() > before;
  }
  EXPECT_TRUE(woken);
  EXPECT_EQ(s->stage.load(), 0u);
}

TEST(MediaWorker, WithoutTimersItNeverSleeps) {
  Session session;
  PlayerSession* s = session.s;
  HarnessOptions options = harness_defaults();
  options.timers = 0;
  if (!open_or_skip(s, "h264_bpyramid.mp4", options)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  ASSERT_TRUE(harness_send(s, kWorkerPause, 0, 0));
  const uint64_t passes = s->worker_passes.load();
  ASSERT_TRUE(test::wait_until([&] { return s->worker_passes.load() > passes + 1000; }));
  EXPECT_EQ(s->counters.waits.load(), 0u);
}

namespace {

// Plays device-loss recovery as the presentation side will: the pictures of
// the lost device are dropped, the decoder is reopened on a new device and
// the worker repositions to `resume`.
void recover(PlayerSession* s, int64_t resume) {
  ASSERT_TRUE(test::wait_until([&] {
    ConsumedPicture p;
    harness_consume(s, &p, false);
    return s->device_loss.state.load() == kDeviceWorkerQuiesced;
  }));
  while (core::spsc_ring_peek(&s->rings.decoded_frames) != nullptr) core::spsc_ring_pop(&s->rings.decoded_frames);
  video::gpu_decoder_release(&s->gpu_decoder);
  platform::gpu_release(s->decode_device);
  s->decode_device = nullptr;
  ASSERT_EQ(platform::gpu_device_create(&s->decode_device), platform::kHrOk);
  ASSERT_EQ(video::gpu_decoder_reopen(&s->gpu_decoder, s->decode_device, nullptr, s->gpu_decoder.current_epoch),
            video::kGpuOk);
  s->device_loss.resume_position.store(resume);
  s->device_loss.state.store(kDeviceRecreated);
  ASSERT_TRUE(test::wait_until([&] { return s->device_loss.state.load() == kDeviceNormal; }));
}

// Shown pictures until `count` were taken or the media ended.
std::vector<ConsumedPicture> take_shown(PlayerSession* s, uint32_t count) {
  std::vector<ConsumedPicture> shown;
  test::wait_until([&] {
    ConsumedPicture p;
    if (harness_consume(s, &p, true) && (p.frame.flags & video::kFrameNotForOutput) == 0) shown.push_back(p);
    return shown.size() >= count || s->stage.load() != 0 ||
           (s->worker_end_of_stream.load() != 0 && core::spsc_ring_count(&s->rings.decoded_frames) == 0);
  });
  return shown;
}

// The same pictures of a clean run, by pts.
std::vector<ConsumedPicture> clean_run() {
  Session session;
  EXPECT_TRUE(open_or_skip(session.s, "h264_bpyramid.mp4"));
  session.s->run.exchange(1);
  return take_shown(session.s, 1000);
}

}  // namespace

// Decode behind the clock: the pictures nothing references are left
// undecoded, and every picture decoded after them is a clean run's at the
// same time (the B pictures of this stream that are references, and the P
// pictures, still decode from the right pictures).
TEST(MediaWorker, PicturesNothingReferencesAreSkippedWhenBehind) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->skip_behind.store(2);
  s->run.exchange(1);
  const std::vector<ConsumedPicture> shown = take_shown(s, 1000);
  EXPECT_EQ(s->stage.load(), 0u) << s->detail.load();
  const std::vector<ConsumedPicture> clean = clean_run();
  const uint32_t skipped = s->counters.pictures_skipped_behind.load();
  EXPECT_GT(skipped, 0u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.size() + skipped, clean.size());
  for (const auto& r : shown) {
    bool matched = false;
    for (const auto& c : clean) matched = matched || (c.frame.pts == r.frame.pts && std::string(c.md5) == r.md5);
    EXPECT_TRUE(matched) << "pts " << r.frame.pts;
  }
}

// Behind the clock or not, a seek's landing is decoded and shown: the
// target here is a B picture nothing references.
TEST(MediaWorker, TheLandingOfASeekIsNeverPassedOver) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->skip_behind.store(2);
  s->run.exchange(1);
  ASSERT_FALSE(take_shown(s, 2).empty());
  ASSERT_TRUE(harness_send_seek(s, 2800000, 0));
  // Ring C holds them in decode order: the landing comes after the P
  // picture that follows it on screen.
  std::vector<int64_t> after;
  ASSERT_TRUE(test::wait_until([&] {
    ConsumedPicture p;
    if (harness_consume(s, &p, true) && (p.frame.flags & video::kFrameNotForOutput) == 0 &&
        p.frame.epoch == s->seek_generation) {
      after.push_back(p.frame.pts);
    }
    return after.size() >= 4 || s->stage.load() != 0;
  }));
  EXPECT_EQ(s->stage.load(), 0u) << s->detail.load();
  EXPECT_NE(std::find(after.begin(), after.end(), int64_t{2800000}), after.end());
  EXPECT_EQ(*std::min_element(after.begin(), after.end()), 2800000);
}

TEST(MediaWorker, DeviceLossQuiescesHoldsSeeksAndResumesAtTheSyncSample) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  ASSERT_EQ(take_shown(s, 6).size(), 6u);
  // Recovery never moves past the sound already submitted: the loss comes
  // once the sound reaches the resume position.
  ASSERT_TRUE(test::wait_until([&] {
    ConsumedPicture p;
    harness_consume(s, &p, false);
    const int64_t sound = s->audio.last_audio_end.load();
    return sound != kTimeNone && sound >= 6000000;
  }));
  platform::gpu_device_inject_removal(s->decode_device, platform::kHrDeviceRemoved);
  recover(s, 6000000);
  EXPECT_EQ(s->device_loss.reporter.load(), 2u);
  // The sound path logs beside it (an Underrun when output restarts on a
  // loaded machine): the loss is the newest DeviceLost entry.
  EventLogEntry entries[256];
  const uint32_t n = event_log_read_recent(&s->worker_log, entries, 256, nullptr);
  const EventLogEntry* lost = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i].kind == kEventDeviceLost) lost = &entries[i];
  }
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->sub, 2);
  EXPECT_EQ(lost->value, platform::kHrDeviceRemoved);

  // Pictures resume from the sync sample at or before 0.6 s (keyframes every
  // 0.48 s) and equal a clean run's there.
  const std::vector<ConsumedPicture> resumed = take_shown(s, 6);
  ASSERT_EQ(resumed.size(), 6u);
  const std::vector<ConsumedPicture> clean = clean_run();
  int64_t first = INT64_MAX;
  for (const auto& r : resumed) {
    first = r.frame.pts < first ? r.frame.pts : first;
    bool matched = false;
    for (const auto& c : clean) matched = matched || (c.frame.pts == r.frame.pts && std::string(c.md5) == r.md5);
    EXPECT_TRUE(matched) << "pts " << r.frame.pts;
  }
  EXPECT_EQ(first, 4800000);

  // A second loss: a seek sent meanwhile waits at the head of ring E and is
  // applied once recovery ends.
  platform::gpu_device_inject_removal(s->decode_device, platform::kHrDeviceRemoved);
  ASSERT_TRUE(test::wait_until([&] {
    ConsumedPicture p;
    harness_consume(s, &p, false);
    return s->device_loss.state.load() == kDeviceWorkerQuiesced;
  }));
  ASSERT_TRUE(harness_send_seek(s, 12000000, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(core::spsc_ring_count(&s->rings.messages), 1u);
  EXPECT_EQ(s->counters.seeks_applied.load(), 0u);
  recover(s, 12000000);
  const std::vector<ConsumedPicture> after = take_shown(s, 1000);
  EXPECT_EQ(s->stage.load(), 0u) << s->detail.load();
  EXPECT_EQ(s->counters.seeks_applied.load(), 1u);
  ASSERT_FALSE(after.empty());
  for (const auto& a : after) {
    EXPECT_EQ(a.frame.epoch, s->seek_generation);
    EXPECT_GE(a.frame.pts, 12000000);
  }
}

// While the device is lost the worker waits for the recovery instead of
// spinning: its idle passes sleep (bounded by the timer), and re-creation
// is followed by the reposition.
TEST(MediaWorker, DuringDeviceLossItSleepsUntilRecovered) {
  Session session;
  PlayerSession* s = session.s;
  if (!open_or_skip(s, "h264_bpyramid.mp4")) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  s->run.exchange(1);
  ASSERT_EQ(take_shown(s, 3).size(), 3u);
  ASSERT_TRUE(player_latch_device_lost(s, 1, platform::kHrDeviceRemoved));
  ASSERT_TRUE(test::wait_until([&] { return s->device_loss.state.load() == kDeviceWorkerQuiesced; }));
  const uint64_t passes = s->worker_passes.load();
  const uint32_t waits = s->counters.waits.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t more_passes = s->worker_passes.load() - passes;
  const uint32_t more_waits = s->counters.waits.load() - waits;
  // Only the passes that wrote sound or dropped video go without a wait.
  EXPECT_GE(uint64_t(more_waits) * 2, more_passes) << more_waits << " waits in " << more_passes << " passes";
  EXPECT_EQ(s->device_loss.state.load(), uint32_t(kDeviceWorkerQuiesced));
  recover(s, 6000000);
  EXPECT_FALSE(take_shown(s, 1).empty());
  EXPECT_EQ(s->stage.load(), 0u) << s->detail.load();
}

// The worker's media step on this thread: a full lease-release ring stops
// video decoding just as a full decoded-frame ring does, and the sample is
// kept for a later pass.
TEST(MediaWorker, AFullLeaseRingBlocksVideoLikeAFullFrameRing) {
  Session session;
  PlayerSession* s = session.s;
  HarnessOptions options = harness_defaults();
  options.start_worker = 0;
  if (!open_or_skip(s, "h264_bpyramid.mp4", options)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  auto* w = new WorkerState;
  worker_state_init(w, s);
  struct Case {
    const char* what;
    core::SpscRing* ring;
    uint32_t slots;
  };
  const Case cases[] = {{"lease releases", &s->rings.lease_releases, kLeaseReleaseRingSlots},
                        {"decoded frames", &s->rings.decoded_frames, kDecodedFrameRingSlots}};
  for (const Case& c : cases) {
    const uint32_t frames_before = uint32_t(core::spsc_ring_count(&s->rings.decoded_frames));
    for (uint32_t i = uint32_t(core::spsc_ring_count(c.ring)); i < c.slots; ++i) {
      void* slot = core::spsc_ring_reserve(c.ring);
      ASSERT_NE(slot, nullptr);
      std::memset(slot, 0, kWorkerSlotBytes);
      core::spsc_ring_commit(c.ring);
    }
    for (const auto end = test::wait_end(); test::before(end) && w->output_blocked == 0;) worker_media_step(w);
    EXPECT_EQ(w->output_blocked, kOutputRingFull) << c.what;
    EXPECT_EQ(w->has_held, 1) << c.what;
    EXPECT_EQ(s->stage.load(), 0u) << c.what;
    const uint32_t frames_blocked = uint32_t(core::spsc_ring_count(&s->rings.decoded_frames));
    if (c.ring == &s->rings.lease_releases) {
      EXPECT_EQ(frames_blocked, frames_before) << c.what;
    }
    // One slot free again: the same sample goes through.
    ASSERT_NE(core::spsc_ring_peek(c.ring), nullptr);
    core::spsc_ring_pop(c.ring);
    const uint32_t sent = s->counters.pictures_sent.load() + s->counters.decode_only_sent.load();
    worker_media_step(w);
    EXPECT_EQ(s->counters.pictures_sent.load() + s->counters.decode_only_sent.load(), sent + 1) << c.what;
    // Empty both rings for the next case, dropping the dummies.
    while (core::spsc_ring_peek(&s->rings.lease_releases) != nullptr) {
      auto* r = static_cast<input::SampleRecord*>(core::spsc_ring_peek(&s->rings.lease_releases));
      if (r->size != 0) input::container_release_lease(&s->reader, r);
      core::spsc_ring_pop(&s->rings.lease_releases);
    }
    ConsumedPicture p;
    while (harness_consume(s, &p, false)) {
    }
    while (auto* r = static_cast<ReturnedPicture*>(core::spsc_ring_peek(&s->rings.returned_pictures))) {
      if (r->hold.generation != 0 || r->hold.surface_index != 0) video::gpu_decoder_hold_surface(s->gpu_decoder_in_use, r->hold);
      core::spsc_ring_pop(&s->rings.returned_pictures);
    }
  }
  worker_release_held(w);
  delete w;
}

// The worker's own steps on this thread: a held sample whose lease the
// reader refuses to take back fails the worker with stage 11, as a parked
// one does; a seek taken just before the device was lost waits until the
// loss is over instead of being applied during it.
TEST(MediaWorker, AHeldLeaseTheReaderRefusesIsStage11) {
  Session session;
  PlayerSession* s = session.s;
  HarnessOptions options = harness_defaults();
  options.start_worker = 0;
  if (!open_or_skip(s, "h264_bpyramid.mp4", options)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  auto* w = new WorkerState;
  worker_state_init(w, s);
  // Fill the frame ring so that the next sample stays held.
  for (uint32_t i = uint32_t(core::spsc_ring_count(&s->rings.decoded_frames)); i < kDecodedFrameRingSlots; ++i) {
    void* slot = core::spsc_ring_reserve(&s->rings.decoded_frames);
    ASSERT_NE(slot, nullptr);
    std::memset(slot, 0, kWorkerSlotBytes);
    core::spsc_ring_commit(&s->rings.decoded_frames);
  }
  for (const auto end = test::wait_end(); test::before(end) && w->has_held == 0;) worker_media_step(w);

  ASSERT_EQ(w->has_held, 1);
  ASSERT_EQ(s->stage.load(), 0u);
  // The lease goes back here; the held record then names none the reader knows.
  ASSERT_TRUE(input::container_release_lease(&s->reader, &w->held));
  w->held.epoch = 0;
  worker_release_held(w);
  EXPECT_EQ(w->has_held, 0);
  EXPECT_EQ(s->stage.load(), uint32_t(core::kPlayerStageLeaseRelease));
  while (core::spsc_ring_peek(&s->rings.decoded_frames) != nullptr) core::spsc_ring_pop(&s->rings.decoded_frames);
  delete w;
}

TEST(MediaWorker, APendingSeekWaitsOutADeviceLoss) {
  Session session;
  PlayerSession* s = session.s;
  HarnessOptions options = harness_defaults();
  options.start_worker = 0;
  if (!open_or_skip(s, "h264_bpyramid.mp4", options)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  auto* w = new WorkerState;
  worker_state_init(w, s);
  WorkerMessage m{};
  m.kind = kWorkerSeek;
  m.a = 2;
  m.b = 5'000'000;
  w->pending_seek = m;
  w->has_pending_seek = 1;
  const uint32_t applied = s->counters.seeks_applied.load();
  s->device_loss.state.store(kDeviceLost);
  worker_apply_seek(w);
  EXPECT_EQ(w->has_pending_seek, 1);
  EXPECT_EQ(s->counters.seeks_applied.load(), applied);
  s->device_loss.state.store(kDeviceNormal);
  worker_apply_seek(w);
  EXPECT_EQ(w->has_pending_seek, 0);
  EXPECT_EQ(s->counters.seeks_applied.load(), applied + 1);
  EXPECT_EQ(s->stage.load(), 0u);
  worker_release_held(w);
  worker_release_parked(w);
  delete w;
}
