// The whole player on the headless window system and the virtual sound
// device: open, run loop, presentation step, close. Clips play end to end
// at real time (short ones); the ends of a run (run limit, stop, window
// closed, a worker that never stops), device loss and its recovery, and the
// WAV tap of what was heard against the engine's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/platform/window/execution_state.h"
#include "engine/platform/window/window_headless.h"
#include "engine/player/player_events.h"
#include "engine/player/player_open.h"
#include "engine/player/present_step.h"
#include "engine/player/player_controls.h"
#include "engine/player/run_loop.h"
#include "engine/player/snapshot_jobs.h"
#include "tests/player/player_test_session.h"
#include "tests/tools/velio_play/present_check.h"
#include "tests/tools/velio_audio/wav_file.h"

using namespace media;
using namespace media::player;

namespace {

std::string clip(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player_run/" + name; }

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/velio_run_loop_" + std::to_string(::getpid()) + "_" + name;
}

using Session = test::BareSession;

using test::PresentCheck;

// What the caller's polling thread saw of one run.
struct Played {
  bool opened = false;
  bool ran = false;
  uint32_t stage = 0;
  uint32_t detail = 0;
  std::vector<PlayerEventRecord> events;
  std::vector<MediaFrameInfo> frames;
  uint32_t checked = 0;  // presents checked against the clock
  uint32_t early = 0;    // of them, before their time
  int64_t earliest = 0;
};

// Opens `path`, runs the loop on this thread while another thread polls
// events and frames and calls `during` (until it answers true once), then
// closes. The session is left closed, not destroyed.
Played play(PlayerSession* s, const std::string& path, const PlayerOpenConfig& config,
         const std::function<bool(PlayerSession*)>& during = nullptr) {
  Played run;
  std::atomic<bool> done{false};
  std::atomic<bool> running{false};
  std::thread poller([&] {
    bool acted = during == nullptr;
    for (;;) {
      const bool last = done.load(std::memory_order_acquire);
      PlayerEventRecord e{};
      while (player_poll_event(s, &e)) run.events.push_back(e);
      MediaFrameInfo f{};
      while (player_poll_frame(s, &f)) run.frames.push_back(f);
      if (last) return;
      if (!acted && running.load(std::memory_order_acquire)) acted = during(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run.opened = player_open(s, path.c_str(), &config);
  PresentCheck check{nullptr, nullptr, s};
  if (run.opened) {
    test::present_check_install(&check);
    running.store(true, std::memory_order_release);
    run.ran = player_run_loop(s);
  }
  run.stage = s->stage.load();
  run.detail = s->detail.load();
  player_session_close(s);
  run.checked = check.checked.load();
  run.early = check.early.load();
  run.earliest = check.earliest.load();
  done.store(true, std::memory_order_release);
  poller.join();
  return run;
}

// The suites run in the sanitised build, where converting into a 640-wide
// window costs more than a picture's time: the pacing runs draw into small
// output textures instead (still no window system but the headless one).
PlayerOpenConfig defaults(bool window = false) {
  PlayerOpenConfig c;
  open_config_init(c);
  if (!window) {
    c.offscreen_width = 160;
    c.offscreen_height = 120;
  }
  return c;
}

const PlayerEventRecord* last_of(const Played& run, uint32_t kind) {
  const PlayerEventRecord* found = nullptr;
  for (const auto& e : run.events) {
    if (e.kind == kind) found = &e;
  }
  return found;
}

bool logged(EventLog* log, uint16_t kind) {
  EventLogEntry entries[kEventLogEntries];
  const uint32_t n = event_log_read_recent(log, entries, kEventLogEntries, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i].kind == kind) return true;
  }
  return false;
}

#define NEED(name)                                                                  \
  if (!test::file_exists(clip(name))) GTEST_SKIP() << "fixture missing: run tests/fixtures/player_run.sh"

// The sound of fixture `name` as the audio tool decodes it.
::testing::AssertionResult decode_reference(const char* name, test::WavAudio* out) {
  const std::string wav = temp_path((std::string(name) + ".reference.wav").c_str());
  const std::string command = std::string(VELIO_AUDIO) + " decode '" + clip(name) + "' '" + wav + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << "decode of " << name << " failed";
  std::string error;
  const bool read = test::wav_read(wav, out, &error);
  std::remove(wav.c_str());
  if (!read) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

// The virtual endpoint's tap (removed once read) holds `reference` to the
// sample up to the media's end: the run ends once the clock reaches it, so
// the decode's rest of the last AAC frame beyond the edit list's end need
// not be heard. At least a second of it is compared.
::testing::AssertionResult tap_is_decode(const std::string& tap, const test::WavAudio& reference, int64_t duration) {
  test::WavAudio heard;
  std::string error;
  const bool read = test::wav_read(tap, &heard, &error);
  std::remove(tap.c_str());
  if (!read) return ::testing::AssertionFailure() << error;
  if (heard.channels != reference.channels || heard.rate != reference.rate) {
    return ::testing::AssertionFailure() << heard.channels << " channels at " << heard.rate << " Hz, the decode "
                                         << reference.channels << " at " << reference.rate;
  }
  const uint64_t frames = std::min(reference.frames(), test::media_frames(duration, heard.rate));
  if (frames < heard.rate || heard.frames() < frames) {
    return ::testing::AssertionFailure() << heard.frames() << " frames heard, " << frames << " to compare";
  }
  for (size_t i = 0; i < frames * reference.channels; ++i) {
    if (heard.samples[i] != reference.samples[i]) {
      return ::testing::AssertionFailure() << "sample " << i << " of " << frames * reference.channels << ": "
                                           << heard.samples[i] << " heard, " << reference.samples[i] << " decoded";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(RunLoop, PlaysToItsEndPacedByTheClock) {
  NEED("play.mp4");
  Session session;
  uint32_t awake_while_playing = 0;
  const Played run = play(session.s, clip("play.mp4"), defaults(), [&](PlayerSession* s) {
    if (s->view.presented_count < 1) return false;
    awake_while_playing = platform::execution_state_record().in_force;
    return true;
  });
  ASSERT_TRUE(run.opened) << "stage " << run.stage << " detail " << std::hex << run.detail;
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.stage, 0u);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front().kind, uint32_t(kPlayerEventRunStarted));
  EXPECT_EQ(run.events.front().width, 320u);
  EXPECT_EQ(run.events.front().height, 240u);
  const PlayerEventRecord& end = run.events.back();
  EXPECT_EQ(end.kind, uint32_t(kPlayerEventRunEnded));
  EXPECT_EQ(end.reason, uint32_t(kRunEndMedia));
  EXPECT_EQ(end.failed_or_refused, 0u);
  // Position events every 0.1 s of the engine clock, over the whole clip.
  std::vector<int64_t> positions;
  for (const auto& e : run.events) {
    if (e.kind == kPlayerEventPosition) positions.push_back(e.clock);
  }
  ASSERT_GE(positions.size(), 10u);
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i] - positions[i - 1], kPositionEventInterval - 1);
  // Frame records rise in pts; none was presented before the clock said so
  // (the pace spin lead and the clock's reading tolerance allowed).
  // A loaded machine drops late pictures, so how many showed is not asked:
  // under a sanitiser and twice as many jobs as cores, 37 of 38 were late.
  const render::PlayerView& v = session.s->view;
  ASSERT_GE(run.frames.size(), 1u) << v.presented_count << " presented, " << v.late_drop_count << " dropped late, "
                                   << v.stale_drop_count << " stale, " << v.converted_count << " converted, "
                                   << session.s->frames_dropped.load() << " records lost";
  for (size_t i = 1; i < run.frames.size(); ++i) {
    EXPECT_GT(run.frames[i].pts, run.frames[i - 1].pts) << "record " << i;
  }
  // A starved run may show its opening picture alone, at once and before
  // the sound starts (7 of 8 copies at once on six cores): no present there
  // is paced by the clock, so none is checked.
  if (run.frames.size() > 1) {
    EXPECT_GE(run.checked, 1u) << run.frames.size() << " frames";
  }
  EXPECT_EQ(run.early, 0u) << "up to " << run.earliest << " x 100 ns early";
  // The loop's own share of each pass once the sound played, with the
  // picture time of the longest.
  const PlayerSession* p = session.s;
  EXPECT_GT(p->pass_count, 0u);
  EXPECT_GT(p->pass_total, 0);
  EXPECT_LE(p->pass_largest, p->pass_total);
  EXPECT_GE(p->pass_largest_pts, 0);
  EXPECT_LE(p->pass_largest_pts, p->duration);
  // The machine was kept awake while playing and given back at the end.
  EXPECT_EQ(awake_while_playing, kKeepAwakeFlags);
  EXPECT_EQ(platform::execution_state_record().in_force & ~platform::kExecutionContinuous, 0u);
}

// The sound, and with it the clock, starts once the opening picture is shown
// and the pictures the reorder depth holds back behind the next one are
// decoded, so the second picture is ready when it is due.
TEST(RunLoop, TheClockStartsWithThePicturesTheReorderDepthNeeds) {
  NEED("play.mp4");  // B-pictures: a reorder depth above 0
  Session session;
  const Played run = play(session.s, clip("play.mp4"), defaults(), [](PlayerSession* s) {
    return s->playback_start.load() != 0;
  });
  ASSERT_TRUE(run.opened) << "stage " << run.stage << " detail " << std::hex << run.detail;
  const uint32_t depth = session.s->view.queue.reorder_depth;
  ASSERT_GT(depth, 0u);
  ASSERT_NE(session.s->playback_start.load(), 0);
  // The opening picture, and more than the depth behind it.
  EXPECT_GE(session.s->audio.pictures_at_start.load(), depth + 2);
  EXPECT_EQ(session.s->audio.start_ready.load(), 1);
}

TEST(RunLoop, VideoOnlyPlaysSilenceOnARunningClock) {
  NEED("video_only.mp4");
  Session session;
  const std::string tap = temp_path("silence.wav");
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  platform::audio_virtual_set_tap(tap.c_str());
  const Played run = play(session.s, clip("video_only.mp4"), defaults());
  platform::audio_virtual_set_tap(nullptr);
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, 0u);
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndMedia));
  EXPECT_NE(session.s->playback_start.load(), 0);
  // A loaded machine drops late pictures, so only that pictures showed is asked.
  EXPECT_GE(session.s->view.presented_count, 1u);
  test::WavAudio heard;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap, &heard, &error)) << error;
  std::remove(tap.c_str());
  ASSERT_GT(heard.frames(), 0u);
  for (float v : heard.samples) ASSERT_EQ(v, 0.0f);
}

TEST(RunLoop, TheTapOfAPlayedFileIsItsDecode) {
  NEED("play.mp4");
  test::WavAudio reference;
  ASSERT_TRUE(decode_reference("play.mp4", &reference));
  const std::string tap = temp_path("tap.wav");
  int64_t duration = 0;
  {
    Session session;
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
    platform::audio_virtual_set_tap(tap.c_str());
    const Played run = play(session.s, clip("play.mp4"), defaults());
    platform::audio_virtual_set_tap(nullptr);
    ASSERT_EQ(run.stage, 0u);
    duration = session.s->duration;
  }
  EXPECT_TRUE(tap_is_decode(tap, reference, duration));
}

TEST(RunLoop, RunLimitEndsWithStage27) {
  NEED("play.mp4");
  Session session;
  PlayerOpenConfig c = defaults();
  c.run_limit_s = 1;
  const Played run = play(session.s, clip("play.mp4"), c);
  ASSERT_TRUE(run.opened);
  EXPECT_FALSE(run.ran);
  EXPECT_EQ(run.stage, uint32_t(core::kPlayerStageRunLimit));
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndLimit));
}

TEST(RunLoop, StopFromAnotherThreadWakesTheWait) {
  NEED("play.mp4");
  Session session;
  const Played run = play(session.s, clip("play.mp4"), defaults(), [](PlayerSession* s) {
    // Once pictures are paced the loop sleeps between them.
    if (s->pacing.done < 3) return false;
    s->stop_requested.exchange(1);
    presentation_wake(s);
    return true;
  });
  ASSERT_TRUE(run.opened);
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.stage, 0u);
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndStopped));
}

TEST(RunLoop, ClosingTheWindowEndsTheRun) {
  NEED("play.mp4");
  Session session;
  const Played run = play(session.s, clip("play.mp4"), defaults(true), [](PlayerSession* s) {
    if (s->view.presented_count < 1) return false;
    platform::headless_inject_close(s->view.win.system, s->view.win.window);
    return true;
  });
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, 0u);
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndWindowClosed));
}

namespace {

// A clock that moves one second on at each reading.
std::atomic<int64_t> g_fast_ticks{0};
int64_t fast_clock() { return platform::clock_now_100ns() + g_fast_ticks.fetch_add(10000000); }

}  // namespace

TEST(RunLoop, AWorkerThatDoesNotStopFailsWithStage36) {
  // A session whose worker says it is ready but never answers stop: the
  // loop's stop wait gives up after 10 s of its (hooked) clock.
  Session session;
  PlayerSession* s = session.s;
  ASSERT_TRUE(core::arena_init(&s->own_arena, 1 << 16));
  ASSERT_TRUE(core::arena_freeze(&s->own_arena));
  s->worker_ready.exchange(1);
  s->stop_requested.exchange(1);
  g_fast_ticks.store(0);
  player_set_run_loop_clock(fast_clock);
  const bool ran = player_run_loop(s);
  player_set_run_loop_clock(nullptr);
  EXPECT_FALSE(ran);
  EXPECT_EQ(s->stage.load(), uint32_t(core::kPlayerStageWorkerStop));
  PlayerEventRecord e{}, ended{};
  while (player_poll_event(s, &e)) ended = e;
  EXPECT_EQ(ended.kind, uint32_t(kPlayerEventRunEnded));
  EXPECT_EQ(ended.reason, uint32_t(kRunEndFailed));
}

TEST(RunLoop, DeviceRemovedWhilePlayingRecoversFromTheClock) {
  NEED("long.mp4");
  Session session;
  const Played run = play(session.s, clip("long.mp4"), defaults(), [](PlayerSession* s) {
    // Once the sound is the clock.
    audio::AudioClockReading r{};
    if (s->view.presented_count < 1 ||
        audio::audio_clock_media_time_at(&s->audio_clock, platform::clock_now_100ns(), &r) != 0) {
      return false;
    }
    platform::gpu_device_inject_removal(s->view.core.device, platform::kHrDeviceRemoved);
    return true;
  });
  ASSERT_TRUE(run.opened);
  const DeviceLossRecord& d = session.s->device_loss;
  const auto ms = [&](int64_t t) { return t == kTimeNone || t == 0 ? -1.0 : double(t - d.time_lost) / 10000.0; };
  EXPECT_EQ(run.stage, 0u) << "detail " << std::hex << run.detail << std::dec << " attempts " << d.attempts
                           << " state " << d.state.load() << " reporter " << d.reporter.load()
                           << "; ms after the loss: quiesced " << ms(d.time_quiesced) << " dropped "
                           << ms(d.time_device_dropped) << " recreated " << ms(d.time_recreated) << " recovered "
                           << ms(d.time_recovered);
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndMedia));
  EXPECT_EQ(d.recoveries, 1u);
  EXPECT_EQ(d.removed_reason, platform::kHrDeviceRemoved);
  // Either thread may see the loss first; the first report is logged.
  EXPECT_TRUE(logged(&session.s->presentation_log, kEventDeviceLost) ||
              logged(&session.s->worker_log, kEventDeviceLost));
  EXPECT_TRUE(logged(&session.s->presentation_log, kEventDeviceRecovered));
  EXPECT_EQ(d.state.load(), uint32_t(kDeviceNormal));
  // Playing, the worker resumes where the sound is (the clock answered at
  // recovery) and pictures go on from there, unless the sanitised build on a
  // loaded machine was so far behind that the clock had passed the last one.
  // On such a machine the clock may also have gone stale (no update for
  // 250 ms) by then, and the picture shown at the loss is the fallback.
  const render::PlayerView& v = session.s->view;
  if (d.resume_from_clock.load() != 0) {
    if (d.resume_position.load() < session.s->video_track.duration - 5000000) {
      EXPECT_GT(v.presented_count, d.presenter_count_at_loss)
          << "converted " << v.converted_count << " late " << v.late_drop_count << " resume "
          << d.resume_position.load();
    }
  } else {
    EXPECT_EQ(d.resume_position.load(), d.picture_time_at_loss);
  }
}

// Paused, the picture on the screen is what the user looks at: after the
// device was removed and recreated the same picture is shown again (the
// same time, the same pixels) and the player stays paused. The sound is
// untouched by it: played on after the pause it is the file's decode, with
// nothing heard twice.
TEST(RunLoop, DeviceRemovedWhilePausedShowsTheSamePicture) {
  NEED("long.mp4");
  test::WavAudio reference;
  ASSERT_TRUE(decode_reference("long.mp4", &reference));
  const std::string tap = temp_path("paused_loss.wav");
  // The tap is complete once the session has closed its sink.
  auto held = std::make_unique<Session>();
  Session& session = *held;
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  platform::audio_virtual_set_tap(tap.c_str());
  constexpr uint64_t kBytes = 640ull * 480 * 4;
  std::vector<uint8_t> before(kBytes), after(kBytes);
  render::SnapshotResult shot_before{}, shot_after{};
  uint8_t paused_after = 0;
  int phase = 0;
  auto since = std::chrono::steady_clock::now();
  const render::SnapshotMemoryTarget into_before{before.data(), kBytes, 0, 1};
  const render::SnapshotMemoryTarget into_after{after.data(), kBytes, 0, 1};
  // One reconstruction method before the loss and after the rebuild: the
  // governor, stepping down on a loaded machine, would otherwise convert
  // the same picture differently.
  PlayerOpenConfig config = defaults();
  config.quality_mode = 2;
  const Played run = play(session.s, clip("long.mp4"), config, [&](PlayerSession* s) {
    const auto now = std::chrono::steady_clock::now();
    if (phase == 0) {
      // Paused on the first picture: on a loaded machine the pictures after
      // it can all come too late to be shown before the 3 s clip ends.
      if (s->view.presented_count < 1) return false;
      player_post_control(s, kControlPause, 1.0, 0);
      phase = 1;
      since = now;
      return false;
    }
    if (phase == 1) {
      // Settled: paused a while, the held picture captured.
      if (s->paused == 0 || now - since < std::chrono::milliseconds(300)) return false;
      if (player_snapshot_to_memory(s, into_before, &shot_before, 5000) != 0) return false;
      platform::gpu_device_inject_removal(s->view.core.device, platform::kHrDeviceRemoved);
      phase = 2;
      since = now;
      return false;
    }
    // Recovered, and the picture shown again (a capture succeeds), or 30 s
    // (a rebuild of the CPU device waits for cores on a loaded machine).
    const bool recovered = s->device_loss.recoveries == 1 && s->device_loss.state.load() == kDeviceNormal &&
                           s->view.landed_generation == s->seek_generation;
    if (!recovered && now - since < std::chrono::seconds(30)) return false;
    if (recovered && now - since < std::chrono::seconds(30) &&
        player_snapshot_to_memory(s, into_after, &shot_after, 5000) != 0) {
      return false;
    }
    paused_after = s->paused;
    player_post_control(s, kControlPause, 0.0, 0);
    return true;
  });
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, 0u) << "detail " << std::hex << run.detail;
  const DeviceLossRecord& d = session.s->device_loss;
  ASSERT_EQ(d.recoveries, 1u);
  EXPECT_EQ(d.paused_at_loss, 1);
  EXPECT_EQ(d.resume_position.load(), d.picture_time_at_loss);
  EXPECT_EQ(paused_after, 1);
  ASSERT_EQ(shot_after.written, 1) << "no picture shown after the recovery";
  EXPECT_EQ(shot_after.pts, shot_before.pts);
  ASSERT_EQ(shot_after.width, shot_before.width);
  ASSERT_EQ(shot_after.height, shot_before.height);
  EXPECT_EQ(shot_after.frame_hash, shot_before.frame_hash);
  const uint64_t bytes = uint64_t(shot_before.width) * shot_before.height * 4;
  ASSERT_LE(bytes, kBytes);
  EXPECT_EQ(std::memcmp(before.data(), after.data(), bytes), 0);
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndMedia));
  const uint64_t written = session.s->audio.sound_frames_written.load();
  const int64_t duration = session.s->duration;
  held.reset();
  platform::audio_virtual_set_tap(nullptr);
  EXPECT_EQ(written, reference.frames());
  EXPECT_TRUE(tap_is_decode(tap, reference, duration));
}

namespace {

// Recovery's clock: half a second further at each reading once the worker
// has quiesced (so that only the re-creations use the 10 s up).
std::atomic<int64_t> g_recovery_ticks{0};
std::atomic<PlayerSession*> g_recovering{nullptr};
int64_t recovery_clock() {
  PlayerSession* s = g_recovering.load();
  if (s != nullptr && s->device_loss.state.load() == kDeviceWorkerQuiesced) g_recovery_ticks.fetch_add(5000000);
  return platform::clock_now_100ns() + g_recovery_ticks.load();
}

}  // namespace

TEST(RunLoop, RecoveryThatNeverSucceedsFailsWithStage34) {
  NEED("play.mp4");
  Session session;
  g_recovery_ticks.store(0);
  g_recovering.store(session.s);
  player_set_recovery_clock(recovery_clock);
  const Played run = play(session.s, clip("play.mp4"), defaults(), [](PlayerSession* s) {
    if (s->view.presented_count < 1) return false;
    platform::gpu_inject_device_creation_failures(UINT32_MAX);
    platform::gpu_device_inject_removal(s->view.core.device, platform::kHrDeviceRemoved);
    return true;
  });
  player_set_recovery_clock(nullptr);
  g_recovering.store(nullptr);
  platform::gpu_inject_device_creation_failures(0);
  ASSERT_TRUE(run.opened);
  EXPECT_EQ(run.stage, uint32_t(core::kPlayerStageDeviceRecovery));
  ASSERT_NE(last_of(run, kPlayerEventRunEnded), nullptr);
  EXPECT_EQ(last_of(run, kPlayerEventRunEnded)->reason, uint32_t(kRunEndFailed));
  EXPECT_GE(session.s->device_loss.attempts, 2u);
  EXPECT_FALSE(logged(&session.s->presentation_log, kEventDeviceRecovered));
}

// Re-creation fails twice and succeeds at the third attempt, 0.5 s after the
// second: the presenter and decoder are recreated once and DeviceRecovered
// carries the time from the loss, at least the two retry spacings.
TEST(RunLoop, RecoveryAfterTwoFailedCreationsCompletes) {
  NEED("long.mp4");
  Session session;
  const Played run = play(session.s, clip("long.mp4"), defaults(), [](PlayerSession* s) {
    if (!test::pictures_through(s, 3)) return false;
    platform::gpu_inject_device_creation_failures(2);
    platform::gpu_device_inject_removal(s->view.core.device, platform::kHrDeviceRemoved);
    return true;
  });
  platform::gpu_inject_device_creation_failures(0);
  ASSERT_TRUE(run.opened);
  // What follows the re-creation (the worker's reposition) is the device
  // loss suite's; here the presentation thread's side.
  const DeviceLossRecord& d = session.s->device_loss;
  EXPECT_EQ(d.attempts, 3u);
  EXPECT_EQ(d.recoveries, 1u);
  EventLogEntry entries[kEventLogEntries];
  const uint32_t n = event_log_read_recent(&session.s->presentation_log, entries, kEventLogEntries, nullptr);
  const EventLogEntry* recovered = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    if (entries[i].kind == kEventDeviceRecovered) recovered = &entries[i];
  }
  ASSERT_NE(recovered, nullptr);
  EXPECT_EQ(recovered->value, 1u);
  EXPECT_GE(int64_t(recovered->arg1), 10000000 - 1) << "100 ns from the loss";
  EXPECT_LT(int64_t(recovered->arg1), 100000000);
}

// With ring D full the step leaves the decoded frame in ring C: nothing is
// taken, converted or lost. Before the run starts the worker waits for it,
// so this thread alone touches the rings.
TEST(RunLoop, AFullRingDKeepsTheFrameInRingC) {
  NEED("play.mp4");
  test::Opened opened;
  ASSERT_TRUE(opened.open(clip("play.mp4"), defaults())) << "stage " << opened.stage();
  PlayerSession* s = opened.s;
  ASSERT_EQ(s->run.load(), 0u);
  core::SpscRing* c = &s->rings.decoded_frames;
  core::SpscRing* d = &s->rings.returned_pictures;
  ASSERT_EQ(core::spsc_ring_peek(c), nullptr);
  auto* frame = static_cast<video::DecodedFrame*>(core::spsc_ring_reserve(c));
  ASSERT_NE(frame, nullptr);
  std::memset(frame, 0, sizeof *frame);
  frame->pts = 0;
  frame->duration = 400000;
  frame->epoch = 1;
  frame->format = 1;
  core::spsc_ring_commit(c);
  uint32_t filled = 0;
  while (auto* back = static_cast<video::ReturnedPicture*>(core::spsc_ring_reserve(d))) {
    video::returned_picture_make(back, 0, 0, 0, 0);
    core::spsc_ring_commit(d);
    ++filled;
  }
  EXPECT_EQ(filled, kReturnedPictureRingSlots);
  const uint64_t taken = s->pictures_taken;
  const uint32_t converted = s->view.converted_count;
  bool ended = true;
  EXPECT_TRUE(player_present_step(s, &ended));
  EXPECT_FALSE(ended);
  EXPECT_EQ(core::spsc_ring_peek(c), static_cast<void*>(frame));
  EXPECT_EQ(s->pictures_taken, taken);
  EXPECT_EQ(s->view.converted_count, converted);
  EXPECT_EQ(s->stage.load(), 0u);
  // The made-up records go before the close gives surfaces back.
  while (core::spsc_ring_peek(d) != nullptr) core::spsc_ring_pop(d);
  core::spsc_ring_pop(c);
}
