// Snapshot jobs through the whole player on the headless window system:
// the presentation thread asks (from the presenter's frame callback, where
// the action executor would), the snapshot thread writes, and the results
// are checked by ImageMagick's identify, jq and ffmpeg's own decode. Memory
// snapshots come from another thread as the C interface's caller would,
// with the snapshot thread held by the test hook for the time-out.
#include "engine/player/snapshot_jobs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/player/player_open.h"
#include "engine/player/player_status.h"
#include "engine/player/run_loop.h"
#include "tests/player/player_test_session.h"
#include "tests/sources/http_test_servers.h"

using namespace media;
using namespace media::player;
using voice::CommandResult;

namespace {

constexpr uint32_t kWidth = 320, kHeight = 240;

std::string clip(const char* name) { return test::player_clip("snapshots", name); }

std::string run_capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

std::string scratch(const char* leaf) {
  const std::string dir = std::string(VELIO_FIXTURE_DIR) + "/../snapshot_scratch/" + leaf + "_" +
                          std::to_string(::getpid()) + "/";
  test::shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `act` once on the presentation thread, at the first present.
struct OnPresent {
  PlayerSession* s = nullptr;
  void (*inner)(void*, const render::PresentedFrameInfo&) = nullptr;
  void* inner_context = nullptr;
  std::function<void(PlayerSession*)> act;
  std::atomic<bool> acted{false};
};

void on_present(void* context, const render::PresentedFrameInfo& info) {
  auto* o = static_cast<OnPresent*>(context);
  o->inner(o->inner_context, info);
  if (o->acted.load(std::memory_order_relaxed)) return;
  if (o->act) o->act(o->s);
  o->acted.store(true, std::memory_order_release);
}

void stop_run(PlayerSession* s) {
  s->stop_requested.store(1, std::memory_order_release);
  presentation_wake(s);
}

bool job_idle(const PlayerSession* s) { return s->snapshot_job_state.load(std::memory_order_acquire) == 0; }

PlayerOpenConfig snapshot_config(const std::string& folder) {
  PlayerOpenConfig c;
  open_config_init(c);
  // The picture's own size: the capture is the decoded picture at zoom 1.
  c.offscreen_width = kWidth;
  c.offscreen_height = kHeight;
  c.run_limit_s = 60;
  c.snapshot_folder = folder.empty() ? nullptr : folder.c_str();
  return c;
}

// Opens, runs the loop on this thread with `act` on the presentation thread
// and `control` on another (which must end the run with stop_run), closes.
void play(PlayerSession* s, const std::string& path, const PlayerOpenConfig& config,
          const std::function<void(PlayerSession*)>& act, const std::function<void(PlayerSession*)>& control) {
  ASSERT_TRUE(player_open(s, path.c_str(), &config)) << s->stage.load() << " " << s->detail.load();
  OnPresent o;
  o.s = s;
  o.inner = s->view.frame_presented;
  o.inner_context = s->view.frame_presented_context;
  o.act = act;
  s->view.frame_presented = on_present;
  s->view.frame_presented_context = &o;
  std::thread controller([&] {
    if (wait_until([&] { return o.acted.load(std::memory_order_acquire); })) control(s);
    stop_run(s);
  });
  player_run_loop(s);
  controller.join();
  EXPECT_TRUE(o.acted.load());
  player_session_close(s);
}

// The written BMP and sidecar as outside tools read them.
void expect_snapshot_files(const std::string& media, const render::SnapshotResult& r) {
  const std::string bmp = r.path;
  EXPECT_EQ(run_capture("identify -format '%m %w %h %z %[type]' '" + bmp + "'"), "BMP3 320 240 8 TrueColor") << bmp;
  const std::string json = bmp.substr(0, bmp.size() - 4) + ".json";
  const std::string check = "jq -e '.format == \"media-engine-snapshot/1\" and .source == \"window\" and "
                            ".pts_100ns == " + std::to_string(r.pts) + " and .width == 320 and .height == 240' '" +
                            json + "' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << run_capture("cat '" + json + "'");
  EXPECT_EQ(run_capture("jq -j .media '" + json + "'"), media);
}

TEST(SnapshotJobs, AFileSnapshotIsTheShownPictureAndRefusesWhatItCannotTake) {
  if (!test::file_exists(clip("clip.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  test::BareSession session;
  PlayerSession* s = session.s;
  const std::string dir = scratch("file");
  const PlayerOpenConfig config = snapshot_config(dir);
  ASSERT_TRUE(player_open(s, clip("clip.mp4").c_str(), &config));
  EXPECT_EQ(std::string(s->snapshot_folder), dir);
  // Before the first picture, and a name of 512 bytes (no toast).
  EXPECT_EQ(player_request_snapshot(s, nullptr, nullptr), CommandResult::NotFound);
  EXPECT_STREQ(s->status_note.text, "Snapshot \xC2\xB7 no picture yet");
  const uint32_t revision = s->status_note.revision;
  const std::string long_name(512, 'a');
  EXPECT_EQ(player_request_snapshot(s, long_name.c_str(), nullptr), CommandResult::Malformed);
  EXPECT_EQ(s->status_note.revision, revision);
  player_session_close(s);
  player_session_destroy(s);

  CommandResult first = CommandResult::Empty, second = CommandResult::Empty;
  bool memory_from_presentation = true;
  std::string busy_note;
  play(s, clip("clip.mp4"), config,
       [&](PlayerSession* p) {
         render::SnapshotMemoryTarget t{nullptr, 0, 0, 0};
         memory_from_presentation = player_request_memory_snapshot(p, t);
         first = player_request_snapshot(p, nullptr, nullptr);
         second = player_request_snapshot(p, nullptr, nullptr);
         busy_note = p->status_note.text;
       },
       [](PlayerSession* p) { EXPECT_TRUE(wait_until([p] { return job_idle(p); })); });
  EXPECT_FALSE(memory_from_presentation);
  EXPECT_EQ(first, CommandResult::Ok);
  EXPECT_EQ(second, CommandResult::NoContext);
  EXPECT_EQ(busy_note, "Snapshot \xC2\xB7 still saving the last one");
  LastSnapshot last;
  ASSERT_TRUE(player_last_snapshot(s, &last));
  const render::SnapshotResult& r = last.result;
  ASSERT_EQ(r.written, 1) << s->status_note.text;
  EXPECT_EQ(last.sequence, 1u);
  EXPECT_EQ(r.width, kWidth);
  EXPECT_EQ(r.height, kHeight);
  EXPECT_EQ(std::string(r.path).rfind(dir + "clip_0h00m0", 0), 0u) << r.path;
  EXPECT_EQ(std::string(s->status_note.text), "Snapshot saved \xC2\xB7 " + std::string(r.path).substr(dir.size()));
  expect_snapshot_files(clip("clip.mp4"), r);
  const std::string psnr = run_capture(std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR
                                       "/tests/player/snapshot_psnr.py '" + clip("clip.mp4") + "' '" + r.path +
                                       "' " + std::to_string(r.pts));
  EXPECT_GE(std::atof(psnr.c_str()), 35.0) << psnr;
  test::shell("rm -rf '" + dir + "'");
}

TEST(SnapshotJobs, AnAudioOnlyFileHasNoPictureToSave) {
  if (!test::file_exists(clip("audio_only.m4a"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  test::BareSession session;
  PlayerOpenConfig config = snapshot_config("");
  ASSERT_TRUE(player_open(session.s, clip("audio_only.m4a").c_str(), &config));
  EXPECT_EQ(session.s->snapshot_thread.started, 0);
  EXPECT_EQ(player_request_snapshot(session.s, nullptr, nullptr), CommandResult::Unavailable);
  EXPECT_STREQ(session.s->status_note.text, "Snapshot \xC2\xB7 no picture to save");
  player_session_close(session.s);
}

TEST(SnapshotJobs, FoldersGetTheirSeparatorAndTooLongOnesLeaveTheDefault) {
  test::BareSession session;
  PlayerSession* s = session.s;
  const struct {
    std::string folder;
    std::string kept;
  } cases[] = {
      {"/tmp/shots", "/tmp/shots/"},
      {"/tmp/shots/", "/tmp/shots/"},
      {"C:\\shots\\", "C:\\shots\\"},
      {std::string(510, 'f'), std::string(510, 'f') + "/"},
      {std::string(511, 'f'), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    player_set_snapshot_folder(s, c.folder.c_str());
    EXPECT_EQ(std::string(s->snapshot_folder), c.kept) << c.folder.size();
  }
  player_set_snapshot_folder(s, nullptr);
  EXPECT_STREQ(s->snapshot_folder, "");
}

TEST(SnapshotJobs, MediaNamesDropAUrlsUserinfoQueryAndFragment) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/media/clips/a b.mp4", "/media/clips/a b.mp4"},
      {"http://user:pass@127.0.0.1:8080/dir/clip.mp4?token=abc#t=3", "http://127.0.0.1:8080/dir/clip.mp4"},
      {"HTTPS://h.example/x.mkv#frag", "HTTPS://h.example/x.mkv"},
      {"https://u@h.example?only=query", "https://h.example"},
      {"http://h/a@b/c.mp4", "http://h/a@b/c.mp4"},  // an '@' in the path is not userinfo
  };
  for (const auto& c : cases) {
    char out[kSnapshotMediaBytes];
    player_media_name_from_path(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.path;
  }
}

// Holds the snapshot thread at one phase until released (at most 20 s).
struct Hold {
  std::atomic<uint32_t> phase{0};  // 0 none
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

void hold_thread(void* context, uint32_t phase) {
  auto* h = static_cast<Hold*>(context);
  if (h->phase.load() != phase) return;
  h->entered.store(true);
  wait_until([h] { return h->release.load(); });
}

void expect_pixels_written(const uint8_t* pixels) {
  uint32_t opaque = 0;
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) opaque += pixels[i * 4 + 3] == 255 ? 1 : 0;
  EXPECT_EQ(opaque, kWidth * kHeight);
}

TEST(SnapshotJobs, MemorySnapshotsAndTheirTimeOutNeverTouchTheCallersBufferAfterwards) {
  if (!test::file_exists(clip("clip.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  test::BareSession session;
  PlayerSession* s = session.s;
  Hold hold;
  s->snapshot_jobs.hook = hold_thread;
  s->snapshot_jobs.hook_context = &hold;
  const uint64_t bytes = uint64_t(kWidth) * kHeight * 4;
  const uint64_t mapped = (bytes + 4095) / 4096 * 4096;
  play(s, clip("clip.mp4"), snapshot_config(""), nullptr, [&](PlayerSession* p) {
    std::vector<uint8_t> a(bytes), b(bytes);
    render::SnapshotResult r;
    // One at a time: the second request while the first is pending is refused.
    ASSERT_TRUE(player_request_memory_snapshot(p, render::SnapshotMemoryTarget{a.data(), bytes, 0, 1}));
    EXPECT_EQ(player_snapshot_to_memory(p, render::SnapshotMemoryTarget{b.data(), bytes, 0, 1}, &r, 3000), 3u);
    ASSERT_TRUE(wait_until([p] { return p->snapshot_jobs.memory_state.load() >= kMemorySnapshotDone; }));
    EXPECT_EQ(p->snapshot_jobs.memory_state.load(), kMemorySnapshotDone);
    EXPECT_EQ(p->snapshot_jobs.memory_result.width, kWidth);
    p->snapshot_jobs.memory_state.store(kMemorySnapshotNone);
    expect_pixels_written(a.data());

    // The thread held before it writes: the wait runs out, the request is
    // abandoned, and the buffer made inaccessible at once is never touched.
    hold.phase.store(1);
    auto* guarded = static_cast<uint8_t*>(::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guarded, MAP_FAILED);
    const uint32_t timed_out =
        player_snapshot_to_memory(p, render::SnapshotMemoryTarget{guarded, bytes, 0, 0}, &r, kMemorySnapshotWaitMs);
    ::mprotect(guarded, mapped, PROT_NONE);
    EXPECT_EQ(timed_out, 6u);
    EXPECT_TRUE(hold.entered.load());
    EXPECT_EQ(p->snapshot_jobs.memory_state.load(), kMemorySnapshotNone);
    hold.phase.store(0);
    hold.release.store(true);
    EXPECT_TRUE(wait_until([p] { return job_idle(p); }));
    ASSERT_EQ(player_snapshot_to_memory(p, render::SnapshotMemoryTarget{b.data(), bytes, 0, 0}, &r, 10000), 0u);
    EXPECT_EQ(r.written, 1);
    EXPECT_EQ(r.width, kWidth);
    expect_pixels_written(b.data());

    // Held inside the copy: the time-out tells the copy to stop before its
    // next row and waits for it to end; no row reaches the buffer.
    hold.entered.store(false);
    hold.release.store(false);
    hold.phase.store(2);
    std::thread releaser([&] {
      if (wait_until([&] { return hold.entered.load(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kMemorySnapshotWaitMs + 500));
      }
      hold.release.store(true);
    });
    ::mprotect(guarded, mapped, PROT_READ | PROT_WRITE);
    std::memset(guarded, 0, bytes);
    const uint32_t copied =
        player_snapshot_to_memory(p, render::SnapshotMemoryTarget{guarded, bytes, 0, 0}, &r, kMemorySnapshotWaitMs);
    const bool copy_was_held = hold.entered.load();
    if (copy_was_held) {
      EXPECT_TRUE(std::all_of(guarded, guarded + bytes, [](uint8_t b) { return b == 0; }));
    }
    ::mprotect(guarded, mapped, PROT_NONE);
    releaser.join();
    EXPECT_TRUE(copy_was_held);
    EXPECT_EQ(copied, 6u);
    EXPECT_TRUE(wait_until([p] { return job_idle(p); }));
    hold.phase.store(0);
    EXPECT_EQ(player_snapshot_to_memory(p, render::SnapshotMemoryTarget{a.data(), bytes, 0, 0}, &r, 10000), 0u);
    ::munmap(guarded, mapped);
  });
}

// Over nginx on loopback: a URL's userinfo and query reach neither the
// file names nor the sidecar.
// A presentation thread that took a memory request and then stalls (here a
// thread that takes it and does nothing more): the caller's time-out still
// returns, the request is left to that thread, and once it ends the
// request the next caller is served instead of refused for ever.
TEST(SnapshotJobs, AStalledPresentationThreadDoesNotHoldTheCallerPastItsTimeOut) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  SnapshotJobs& j = s->snapshot_jobs;
  // A run is under way: only its presentation thread serves the request.
  s->presentation_stage.store(kThreadStageWaiting);
  std::atomic<bool> release{false};
  std::thread presentation([&] {
    uint32_t requested = kMemorySnapshotRequested;
    while (!j.memory_state.compare_exchange_weak(requested, kMemorySnapshotInProgress)) {
      requested = kMemorySnapshotRequested;
      if (release.load()) return;  // never asked: the checks below say so
      std::this_thread::yield();
    }
    // Taken while busy (no claim armed), then stalled until the test lets go.
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint32_t taken = kMemorySnapshotInProgress;
    j.memory_state.compare_exchange_strong(taken, kMemorySnapshotFailed);
  });
  std::vector<uint8_t> buffer(64 * 64 * 4);
  render::SnapshotResult r;
  std::atomic<bool> returned{false};
  uint32_t answer = 0;
  std::thread caller([&] {
    answer = player_snapshot_to_memory(s, render::SnapshotMemoryTarget{buffer.data(), buffer.size(), 0, 0}, &r, 50);
    returned.store(true);
  });
  const bool came_back = wait_until([&] { return returned.load(); });
  release.store(true);
  presentation.join();
  caller.join();
  ASSERT_TRUE(came_back) << "the caller waited on the stalled thread";
  EXPECT_EQ(answer, 6u);
  // The stalled thread ended the request afterwards: nobody reads that
  // result, and the next request is taken.
  EXPECT_TRUE(player_request_memory_snapshot(s, render::SnapshotMemoryTarget{buffer.data(), buffer.size(), 0, 0}));
  EXPECT_EQ(j.memory_state.load(), kMemorySnapshotRequested);
}

TEST(SnapshotJobs, AUrlsSecretsStayOutOfNamesAndSidecar) {
  if (!test::file_exists(clip("clip.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  const std::string root = test::sources_scratch("snapshot_http");
  ASSERT_FALSE(root.empty());
  test::NginxServer server;
  ASSERT_TRUE(server.start(root));
  ASSERT_TRUE(test::shell("mkdir -p '" + server.root + "/dir' && cp '" + clip("clip.mp4") + "' '" + server.root +
                          "/dir/'"));
  const std::string host = "127.0.0.1:" + std::to_string(server.http_port);
  const std::string url = "http://user:pass@" + host + "/dir/clip.mp4?token=abc#t=1";
  test::BareSession session;
  PlayerSession* s = session.s;
  const std::string dir = scratch("url");
  CommandResult asked = CommandResult::Empty;
  play(s, url, snapshot_config(dir), [&](PlayerSession* p) { asked = player_request_snapshot(p, nullptr, nullptr); },
       [](PlayerSession* p) { EXPECT_TRUE(wait_until([p] { return job_idle(p); })); });
  server.stop();
  EXPECT_EQ(asked, CommandResult::Ok);
  LastSnapshot last;
  ASSERT_TRUE(player_last_snapshot(s, &last));
  ASSERT_EQ(last.result.written, 1);
  expect_snapshot_files("http://" + host + "/dir/clip.mp4", last.result);
  const std::string path = last.result.path;
  EXPECT_EQ(path.rfind(dir + "clip_0h00m0", 0), 0u) << path;
  const std::string sidecar = run_capture("cat '" + path.substr(0, path.size() - 4) + ".json'");
  for (const char* secret : {"user", "pass", "token", "abc", "#t="}) {
    EXPECT_EQ(path.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sidecar.find(secret), std::string::npos) << secret;
  }
  test::remove_scratch(root);
  test::shell("rm -rf '" + dir + "'");
}

TEST(SnapshotJobs, VelioPlayPrintsItsSnapshotLine) {
  if (!test::file_exists(clip("clip.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  const std::string dir = scratch("tool");
  const std::string out = run_capture(std::string(VELIO_PLAY) + " '" + clip("clip.mp4") +
                                      "' --offscreen 320x240 --run-limit 3 --snapshot '0:" + dir + "named.bmp'");
  // The tool prints other lines after it (the self-test's summary): only the snapshot's own line is checked.
  const size_t at = out.rfind("{\"snapshot\"");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  std::FILE* f = std::fopen((dir + "line.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(line.c_str(), f);
  std::fclose(f);
  const std::string check = "jq -e 'keys == [\"height\", \"path\", \"pts\", \"snapshot\", \"width\", \"written\"] and "
                            ".snapshot == 0 and .written and .width == 320 and .height == 240 and .pts >= 0 and "
                            ".path == \"" + dir + "named.bmp\"' '" + dir + "line.json' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << line;
  EXPECT_TRUE(test::file_exists(dir + "named.json"));
  // A refused option answers 1 without playing.
  EXPECT_NE(std::system((std::string(VELIO_PLAY) + " '" + clip("clip.mp4") + "' --snapshot x > /dev/null 2>&1").c_str()), 0);
  test::shell("rm -rf '" + dir + "'");
}

}  // namespace
