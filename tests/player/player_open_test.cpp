// The player open as far as the open alone shows it: a session opened on
// ffmpeg-made clips (tests/fixtures/player_open.sh), its track table and
// failure stage inspected, then closed and destroyed. No run loop.
#include "engine/player/player_open.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/base/file_identity.h"
#include "engine/platform/aio/completion_port.h"
#include "engine/platform/window/execution_state.h"
#include "engine/player/player_statistics.h"

#include "engine/video/mf_video_decoder.h"
#include "engine/platform/mf/mf_video_transform.h"
#include "tests/player/player_test_session.h"
#include "tests/sources/http_test_servers.h"

using namespace media;
using namespace media::player;

namespace {

std::string clip(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player_open/" + name; }

bool have_fixtures() { return test::file_exists(clip("h264_aac.mp4")); }

using test::Opened;

PlayerOpenConfig small_config() { return test::small_open_config(); }

// What a successful open leaves behind whatever the media.
void expect_open_state(const PlayerSession* s) {
  EXPECT_EQ(s->worker_ready.load(), 1);
  EXPECT_EQ(s->worker_stage.load(), kThreadStageWorkerWaitRun);
  EXPECT_EQ(s->main_arena->frozen, 1);
  EXPECT_EQ(s->module_arenas[2].frozen, 1);
  EXPECT_EQ(s->stage.load(), 0u);
  EXPECT_GT(s->open_timings.steps[8], 0);
}

// Shown subtitles are drawn by the view's renderer: started by the open on
// the session's own cue list, its thread running.
void expect_subtitle_renderer(const PlayerSession* s) {
  EXPECT_EQ(s->subtitle_error, 0u);
  EXPECT_EQ(s->view.subtitles.cue_list, &s->cues);
  EXPECT_TRUE(s->view.subtitles.thread.started);
  EXPECT_NE(s->view.subtitles.gpu_state.load(std::memory_order_acquire), 2u);
}

const PlayerTrackEntry* entry_of_kind(const PlayerSession* s, uint8_t kind, uint32_t nth) {
  for (uint32_t i = 0; i < s->track_count; ++i) {
    if (s->tracks[i].kind == kind && nth-- == 0) return &s->tracks[i];
  }
  return nullptr;
}

class PlayerOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_fixtures()) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  }
};

// Failing opens: the stage and its detail.
TEST_F(PlayerOpen, FailuresReportStageAndDetail) {
  const bool av1 = video::mf_video_decoder_available(platform::kMfFourccAv1) != 0;
  struct Case {
    const char* name;
    uint32_t stage;
    uint32_t detail;
  } cases[] = {
      {"missing.mp4", 1, 0x80070002u},      // the OS error as an HRESULT
      {"vp9_aac.mkv", 4, 0},                // a video track, none playable here
      {"h264_ycgco.mp4", 5, 0},             // matrix coefficients 8
      {"hevc_reorder15.mp4", 32, 15},       // the reorder depth as detail
      {"av1_444.webm", av1 ? 5u : 4u, 0},   // profile 1 (4:4:4)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    EXPECT_FALSE(o.open(clip(c.name), small_config()));
    EXPECT_EQ(o.stage(), c.stage);
    EXPECT_EQ(o.detail(), c.detail);
  }
}

TEST_F(PlayerOpen, VideoWithAudioBuildsTheTrackTable) {
  const platform::ExecutionStateRecord before = platform::execution_state_record();
  Opened o;
  ASSERT_TRUE(o.open(clip("h264_aac.mp4"), small_config())) << o.stage() << " " << o.detail();
  // The idle timers were reset once, not continuously.
  const platform::ExecutionStateRecord after = platform::execution_state_record();
  EXPECT_EQ(after.idle_resets, before.idle_resets + 1);
  EXPECT_EQ(after.last_request, platform::kExecutionSystemRequired | platform::kExecutionDisplayRequired);
  EXPECT_EQ(after.in_force, before.in_force);
  const PlayerSession* s = o.s;
  expect_open_state(s);
  ASSERT_EQ(s->track_count, 2u);
  const PlayerTrackEntry* video = entry_of_kind(s, 1, 0);
  const PlayerTrackEntry* sound = entry_of_kind(s, 2, 0);
  ASSERT_NE(video, nullptr);
  ASSERT_NE(sound, nullptr);
  // "VideoHandler" and "SoundHandler" are generic handler names.
  EXPECT_STREQ(video->name, "");
  EXPECT_STREQ(sound->name, "");
  EXPECT_EQ(video->status, kTrackUsable);
  EXPECT_EQ(sound->status, kTrackUsable);
  EXPECT_EQ(sound->channels, 2u);
  EXPECT_EQ(video->width, 320u);
  EXPECT_EQ(s->audio_state, 1);
  EXPECT_EQ(s->audio_only, 0);
  EXPECT_EQ(s->video_setup.display_width, 320u);
  EXPECT_EQ(s->video_setup.display_height, 240u);
  EXPECT_EQ(s->video_setup.window_width, 640u);
  EXPECT_EQ(s->video_setup.window_height, 480u);
  EXPECT_EQ(s->video_setup.colour & 0xFF, 6u);  // unspecified below 576 lines
  EXPECT_EQ(s->video_setup.surfaces, 24u);
  EXPECT_EQ(s->seekable, 1);
  EXPECT_EQ(s->source_kind, 0);
  EXPECT_GT(s->duration, 9000000);
  EXPECT_STREQ(s->title, "h264_aac.mp4");
  EXPECT_STREQ(s->snapshot_title, "h264_aac");
  EXPECT_EQ(s->frame_ring_present, 1);
  EXPECT_EQ(s->subtitle_state, 0);
}

// The pace spin of the configuration, at most 2 ms, sets how early a
// precise wait wakes (x 10) and the shortest one slept (x 15).
TEST_F(PlayerOpen, PaceSpinComesFromTheConfiguration) {
  struct Case {
    uint32_t spin_us;
    int64_t lead, limit;
  } cases[] = {{100, 1000, 1500}, {5000, 20000, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spin_us);
    PlayerOpenConfig config = small_config();
    config.pace_spin_us = c.spin_us;
    Opened o;
    ASSERT_TRUE(o.open(clip("h264_aac.mp4"), config)) << o.stage() << " " << o.detail();
    EXPECT_EQ(o.s->pace_spin_lead, c.lead);
    EXPECT_EQ(o.s->pace_spin_limit, c.limit);
  }
}

// HEVC Main 10 with a 4:3 pixel aspect (in the container and the
// bitstream) and stereo Opus.
TEST_F(PlayerOpen, HevcMain10WithPixelAspectAndOpus) {
  Opened o;
  ASSERT_TRUE(o.open(clip("hevc10_opus.mkv"), small_config())) << o.stage() << " " << o.detail();
  expect_open_state(o.s);
  const VideoSetup& v = o.s->video_setup;
  EXPECT_EQ(o.s->hevc_stream, 1);
  EXPECT_EQ(o.s->ten_bit, 1);
  EXPECT_EQ(o.s->gpu_decoder_in_use->config.kind, video::kGpuKindHevc);
  EXPECT_EQ(o.s->gpu_decoder_in_use->config.ten_bit, 1);
  EXPECT_EQ(v.aspect_w, 4u);
  EXPECT_EQ(v.aspect_h, 3u);
  EXPECT_EQ(v.display_width, 427u);  // (320 x 4 + 1) / 3
  EXPECT_EQ(v.display_height, 240u);
  EXPECT_EQ(v.window_width, 640u);
  EXPECT_EQ(v.window_height, 359u);  // 640 x 240 / 427
  EXPECT_EQ(v.surfaces, v.reference_frames + 9);
  EXPECT_EQ(o.s->audio_state, 1);
  EXPECT_EQ(o.s->audio_channels, 2u);
  EXPECT_EQ(o.s->audio_layout, 3u);
}

TEST_F(PlayerOpen, AacAloneIsAudioOnly) {
  Opened o;
  ASSERT_TRUE(o.open(clip("aac_only.m4a"), small_config())) << o.stage() << " " << o.detail();
  expect_open_state(o.s);
  EXPECT_EQ(o.s->audio_only, 1);
  EXPECT_EQ(o.s->audio_state, 1);
  EXPECT_EQ(o.s->audio_channels, 2u);
  EXPECT_EQ(o.s->video_setup.window_width, 960u);
  EXPECT_EQ(o.s->video_setup.window_height, 540u);
  // The visualiser's ring, 32 frames of 256 bytes.
  ASSERT_NE(o.s->audio.visual_ring.header, nullptr);
  EXPECT_EQ(o.s->audio.visual_ring.capacity, kAudioVisualRingSlots);
  EXPECT_EQ(o.s->audio.visual_ring.slot_size, kAudioVisualSlotBytes);
}

TEST_F(PlayerOpen, SecondVideoTrackWinsByItsDefaultFlag) {
  Opened o;
  ASSERT_TRUE(o.open(clip("two_h264.mkv"), small_config())) << o.stage() << " " << o.detail();
  const PlayerTrackEntry* first = entry_of_kind(o.s, 1, 0);
  const PlayerTrackEntry* second = entry_of_kind(o.s, 1, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->status, kTrackLostToOther);
  EXPECT_EQ(second->status, kTrackUsable);
  EXPECT_EQ(o.s->video_track.track_id, second->id);
  EXPECT_EQ(o.s->video_setup.display_width, 320u);
}

// Channels come from the AudioSpecificConfig: seven or more cannot play here.
TEST_F(PlayerOpen, EightChannelAacLosesToStereo) {
  Opened o;
  ASSERT_TRUE(o.open(clip("aac8_stereo.mp4"), small_config())) << o.stage() << " " << o.detail();
  const PlayerTrackEntry* eight = entry_of_kind(o.s, 2, 0);
  const PlayerTrackEntry* stereo = entry_of_kind(o.s, 2, 1);
  ASSERT_NE(stereo, nullptr);
  EXPECT_EQ(eight->status, kTrackNotUsed);
  EXPECT_EQ(stereo->status, kTrackUsable);
  EXPECT_EQ(o.s->audio_track.track_id, stereo->id);
  EXPECT_EQ(o.s->audio_state, 1);
  EXPECT_EQ(o.s->audio_channels, 2u);
}

TEST_F(PlayerOpen, UnplayableSoundLeavesPictureOnly) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"aac8_only.mp4", "Audio \xC2\xB7 8-channel AAC cannot play here \xC2\xB7 picture only"},
      {"opus6.mkv", "Audio \xC2\xB7 6-channel Opus cannot play here \xC2\xB7 picture only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    ASSERT_TRUE(o.open(clip(c.name), small_config())) << o.stage() << " " << o.detail();
    const PlayerTrackEntry* sound = entry_of_kind(o.s, 2, 0);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(o.s->audio_state, 2);
    EXPECT_EQ(o.s->audio_error, kAudioCannotPlay);
    EXPECT_EQ(o.s->audio_state_track_id, sound->id);
    EXPECT_EQ(o.s->audio_track.track_id, 0u);
    EXPECT_EQ(o.s->audio_present, 0);
    char text[128];
    player_audio_refusal_text(o.s, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// AAC that this player refuses (HE-AAC, 960-sample frames, the extension
// flag) beside a picture: the notice names the channels of its channel
// configuration, not "0-channel". The picture's file with its
// AudioSpecificConfig rewritten by the decoder suite's patcher.
TEST_F(PlayerOpen, RefusedAacNamesItsChannels) {
  // Not __FILE__: the compiler cache's base folder makes it relative to the build.
  const std::string script = std::string(VELIO_SOURCE_DIR) + "/tests/audio_decoder/patch_esds.py";
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {{"HE-AAC", "2B 11 88 00"}, {"960-sample frames", "11 94"}, {"extension flag", "11 91"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string patched = test::temp_file("velio_refused_aac", "clip.mp4");
    const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " '" + script + "' '" + clip("h264_aac.mp4") +
                                "' '" + patched + "' " + c.bytes;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Opened o;
    ASSERT_TRUE(o.open(patched, small_config())) << o.stage() << " " << o.detail();
    EXPECT_EQ(o.s->audio_state, 2);
    char text[128];
    player_audio_refusal_text(o.s, text, sizeof text);
    EXPECT_STREQ(text, "Audio \xC2\xB7 2-channel AAC cannot play here \xC2\xB7 picture only");
    std::remove(patched.c_str());
  }
}

// A sidecar of 8 MiB is read; one byte more is refused and the open goes on.
TEST_F(PlayerOpen, SidecarSizeLimit) {
  const std::string dir = test::sources_scratch("player_open_sidecar");
  ASSERT_FALSE(dir.empty());
  const std::string cue = "1\n00:00:00,100 --> 00:00:00,900\nHello there\n\n";
  struct Case {
    uint64_t size;
    bool read;
  } cases[] = {{(8ull << 20) - 1, true}, {8ull << 20, true}, {(8ull << 20) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir + "/film.en.srt";
    std::string text = cue;
    text.resize(c.size, '\n');
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    PlayerOpenConfig config = small_config();
    config.subtitle_path = path.c_str();
    Opened o;
    ASSERT_TRUE(o.open(clip("h264_aac.mp4"), config)) << o.stage() << " " << o.detail();
    expect_open_state(o.s);
    const PlayerTrackEntry* sidecar = entry_of_kind(o.s, 3, 0);
    if (!c.read) {
      EXPECT_EQ(o.s->subtitle_error, kSubtitleFileSize);
      EXPECT_EQ(sidecar, nullptr);
      EXPECT_EQ(o.s->subtitle_state, 3);
      continue;
    }
    EXPECT_NE(o.s->subtitle_error, kSubtitleFileSize);
    ASSERT_NE(sidecar, nullptr);
    EXPECT_EQ(o.s->track_reader_index[sidecar - o.s->tracks], kSidecarReaderIndex);
    EXPECT_STREQ(sidecar->language, "eng");
    EXPECT_EQ(sidecar->is_default, 1);
    if (c.size < (8ull << 20)) {
      // The cue store takes at most 8 MiB - 1 bytes in all.
      EXPECT_EQ(o.s->subtitle_state, 1);
      EXPECT_EQ(o.s->cues.count, 1u);
      EXPECT_EQ(o.s->shown_source_mask, 1u);
    }
  }
  test::remove_scratch(dir);
}

TEST_F(PlayerOpen, BuiltInSubtitleTextIsShown) {
  PlayerOpenConfig config = small_config();
  config.builtin_captions = 1;
  config.subtitle_file_language = "en";
  Opened o;
  ASSERT_TRUE(o.open(clip("aac_only.m4a"), config)) << o.stage() << " " << o.detail();
  EXPECT_EQ(o.s->subtitle_state, 1);
  EXPECT_EQ(o.s->cues.count, 3u);
  expect_subtitle_renderer(o.s);
  EXPECT_EQ(o.s->subtitle_track_id, 0u);  // the sidecar's id
  EXPECT_STREQ(entry_of_kind(o.s, 3, 0)->language, "eng");
  // The report's start-up line: the pipeline took some time to prepare.
  EXPECT_GT(o.s->subtitle_prepared, 0);
}

// The engine's threads of the report: as many as the OS shows under their
// names in /proc/self/task, with and without the subtitle layout thread.
uint32_t engine_tasks() {
  static const char* const kNames[] = {"media worker",    "media snapshot", "media voice",  "media perceptio",
                                       "media subtitles", "palette raster", "status raster"};
  uint32_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    char comm[32] = {};
    if (std::fgets(comm, sizeof comm, f) != nullptr) {
      comm[std::strcspn(comm, "\n")] = 0;
      for (const char* name : kNames) n += std::strcmp(comm, name) == 0 ? 1u : 0u;
    }
    std::fclose(f);
  }
  closedir(tasks);
  return n;
}

TEST_F(PlayerOpen, ThreadCountIsWhatTheSystemShows) {
  {
    Opened o;
    ASSERT_TRUE(o.open(clip("h264_aac.mp4"), small_config())) << o.stage() << " " << o.detail();
    const uint32_t n = player_thread_count(o.s);
    EXPECT_GE(n, 1u);  // the media worker at least
    EXPECT_EQ(n, engine_tasks());
  }
  PlayerOpenConfig config = small_config();
  config.builtin_captions = 1;
  config.subtitle_file_language = "en";
  Opened o;
  ASSERT_TRUE(o.open(clip("aac_only.m4a"), config)) << o.stage() << " " << o.detail();
  ASSERT_TRUE(o.s->view.subtitles.thread.started);
  EXPECT_EQ(player_thread_count(o.s), engine_tasks());
}

TEST(PlayerOpenTitle, UrlsLoseUserinfoQueryAndFragment) {
  struct Case {
    const char* path;
    const char* title;
    const char* without_extension;
  } cases[] = {
      {"/media/films/clip.mp4", "clip.mp4", "clip"},
      {"C:\\films\\clip.mkv", "clip.mkv", "clip"},
      {"http://user:secret@example.com/a/clip.mp4?token=abc#t=3", "clip.mp4", "clip"},
      {"HTTPS://example.com/clip.webm#frag/ment", "clip.webm", "clip"},
      {"http://user:pw@example.com", "example.com", "example"},
      {"http://example.com/dir/?q=/x.mp4", "", ""},
      {"noext", "noext", "noext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char title[96];
    player_title_from_path(c.path, title, sizeof title, false);
    EXPECT_STREQ(title, c.title);
    player_title_from_path(c.path, title, sizeof title, true);
    EXPECT_STREQ(title, c.without_extension);
  }
  // Cut to the buffer without splitting a UTF-8 sequence; not UTF-8: empty.
  char small[6];
  player_title_from_path("/x/\xC3\xA9\xC3\xA9\xC3\xA9.mp4", small, sizeof small, false);
  EXPECT_STREQ(small, "\xC3\xA9\xC3\xA9");
  char bad[16];
  player_title_from_path("/x/\xFF.mp4", bad, sizeof bad, false);
  EXPECT_STREQ(bad, "");
  EXPECT_TRUE(player_path_is_url("HtTp://a/b"));
  EXPECT_FALSE(player_path_is_url("httpx://a/b"));
}

// Over nginx on loopback: the scheme in capitals, and a URL whose title
// must not carry its userinfo, query or fragment.
class PlayerOpenHttp : public PlayerOpen {
 protected:
  void SetUp() override {
    PlayerOpen::SetUp();
    if (IsSkipped()) return;
    dir_ = test::sources_scratch("player_open_http");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(server_.start(dir_));
    ASSERT_TRUE(test::shell("mkdir -p '" + server_.root + "/dir' && cp '" + clip("h264_aac.mp4") + "' '" +
                            server_.root + "/dir/' && cp '" + clip("h264_aac_big.mp4") + "' '" + server_.root +
                            "/slow/'"));
  }
  void TearDown() override {
    server_.stop();
    test::remove_scratch(dir_);
  }
  std::string dir_;
  test::NginxServer server_;
};

TEST_F(PlayerOpenHttp, UrlsOpenThroughTheHttpSource) {
  const std::string port = std::to_string(server_.http_port);
  const std::string urls[] = {
      "HTTP://127.0.0.1:" + port + "/dir/h264_aac.mp4",
      "http://user:secret@127.0.0.1:" + port + "/dir/h264_aac.mp4?token=abc#t=3",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Opened o;
    ASSERT_TRUE(o.open(url, small_config())) << o.stage() << " " << o.detail();
    expect_open_state(o.s);
    EXPECT_EQ(o.s->source_kind, 1);
    EXPECT_EQ(o.s->active_source, &o.s->http_source);
    EXPECT_STREQ(o.s->title, "h264_aac.mp4");
    EXPECT_STREQ(o.s->snapshot_title, "h264_aac");
    EXPECT_EQ(o.s->audio_state, 1);
    EXPECT_EQ(o.s->media_id, 0u);  // URLs have no identity
  }
}

TEST_F(PlayerOpenHttp, CancelDuringAThrottledHeaderWait) {
  std::atomic<uint8_t> cancel{0};
  PlayerOpenConfig config = small_config();
  config.open_cancel_flag = &cancel;
  Opened o;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.store(1);
  });
  const bool opened = o.open(server_.url("/slow/h264_aac_big.mp4"), config);
  canceller.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(o.stage(), 1u);
  EXPECT_EQ(o.detail(), kOpenCancelled);
}

}  // namespace

namespace {

TEST_F(PlayerOpen, EmbeddedSubtitlesAndTheChapterTrack) {
  {
    Opened o;
    ASSERT_TRUE(o.open(clip("subs.mkv"), small_config())) << o.stage() << " " << o.detail();
    const PlayerTrackEntry* text = entry_of_kind(o.s, 3, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->status, kTrackUsable);
    EXPECT_STREQ(text->language, "eng");
    EXPECT_EQ(o.s->subtitle_state, 1);
    EXPECT_EQ(o.s->cues.count, 2u);
    EXPECT_EQ(o.s->concept_index.cue_count, 2u);
    EXPECT_EQ(o.s->subtitle_track_id, text->id);
    EXPECT_EQ(o.s->subtitle_track_id_copy, text->id);
    EXPECT_EQ(o.s->shown_source_mask, 1u << text->index);
    expect_subtitle_renderer(o.s);
  }
  {
    // A sidecar in the preferred language wins over the default track.
    PlayerOpenConfig config = small_config();
    config.builtin_captions = 1;
    config.subtitle_file_language = "fr";
    config.subtitle_language = "fre";
    Opened o;
    ASSERT_TRUE(o.open(clip("subs.mkv"), config)) << o.stage() << " " << o.detail();
    EXPECT_EQ(o.s->subtitle_source_count, 2u);
    EXPECT_EQ(o.s->cues.count, 5u);
    EXPECT_EQ(o.s->subtitle_track_id, 0u);
    const PlayerTrackEntry* sidecar = entry_of_kind(o.s, 3, 1);
    ASSERT_NE(sidecar, nullptr);
    EXPECT_STREQ(sidecar->language, "fra");
    EXPECT_EQ(o.s->shown_source_mask, 1u << sidecar->index);
  }
  {
    Opened o;
    ASSERT_TRUE(o.open(clip("chapters.mp4"), small_config())) << o.stage() << " " << o.detail();
    const PlayerTrackEntry* text = entry_of_kind(o.s, 3, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->status, kTrackChapterText);
    EXPECT_EQ(o.s->chapter_track_entry, int32_t(text - o.s->tracks));
    EXPECT_EQ(o.s->subtitle_state, 0);
    EXPECT_EQ(o.s->view.subtitles.cue_list, nullptr);
  }
}

// A Matroska file larger than the file source's first 8 MiB block, with a
// SubRip track, opened again and again beside threads that keep up to four
// cores busy. The header wait fills the eight-slot sample ring and then
// needs the cluster walk alone; its window beyond the first block is read
// asynchronously (the file's pages are dropped before each open, and every
// other open reads through the reader-thread backend, whose reads never
// complete inside the request), and the walk must still come back to that
// window. Each open reads all seven cues of the text track.
TEST_F(PlayerOpen, MatroskaWithTextOpensEveryTimeUnderLoad) {
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/player_open_loop/h264_opus_srt_720p.mkv";
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: " << path;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  const unsigned cores = std::thread::hardware_concurrency();
  for (unsigned i = 0; i < (cores < 2 ? 2 : cores > 4 ? 4 : cores); ++i) {
    load.emplace_back([&stop] {
      volatile uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  constexpr uint32_t kOpens = 10;
  uint32_t opened = 0;
  for (uint32_t i = 0; i < kOpens; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    platform::completion_port_refuse_uring(i % 2 == 1);
    Opened o;
    const bool ok = o.open(path, small_config());
    platform::completion_port_refuse_uring(false);
    EXPECT_TRUE(ok) << "open " << i << ": stage " << o.stage() << " detail " << o.detail();
    if (!ok) continue;
    ++opened;
    EXPECT_EQ(o.s->cues.count, 7u) << "open " << i;
    EXPECT_EQ(o.s->subtitle_state, 1) << "open " << i;
  }
  stop.store(true);
  for (std::thread& t : load) t.join();
  EXPECT_EQ(opened, kOpens);
}

// The resume entry of the file gives its bookmarks and track choices;
// subtitles off there stay off although a default track exists.
TEST_F(PlayerOpen, ResumeEntryOverridesTheChoice) {
  const std::string path = clip("subs.mkv");
  auto table = std::make_unique<ResumeTable>();
  std::memset(table.get(), 0, sizeof *table);
  ResumeEntry& e = table->entries[5];
  ASSERT_TRUE(core::media_file_identity(path.c_str(), &e.media_id, &e.file_size));
  e.subtitle_track_id = kResumeSubtitlesOff;
  e.bookmark_count = 2;
  e.bookmarks[0] = 1000000;
  e.bookmarks[1] = 5000000;
  PlayerOpenConfig config = small_config();
  config.resume_table = table.get();
  uint32_t embedded_id = 0;
  {
    Opened o;
    ASSERT_TRUE(o.open(path, config)) << o.stage() << " " << o.detail();
    EXPECT_EQ(o.s->resume_found, 1);
    EXPECT_EQ(o.s->bookmarks.count, 2u);
    EXPECT_EQ(o.s->bookmarks.positions[1], 5000000);
    EXPECT_EQ(o.s->subtitles_from_resume, 1);
    EXPECT_EQ(o.s->subtitle_track_id, kResumeSubtitlesOff);
    EXPECT_EQ(o.s->shown_source_mask, 0u);
    EXPECT_EQ(o.s->audio_from_resume, 0);
    const PlayerTrackEntry* embedded = entry_of_kind(o.s, 3, 0);
    ASSERT_NE(embedded, nullptr);
    embedded_id = embedded->id;
  }

  // A sidecar given for this open is shown although the entry turned the
  // subtitles off (and also when it names the container's track): the
  // entry chose among the container's own text tracks.
  const std::string dir = test::sources_scratch("player_open_resume_sidecar");
  ASSERT_FALSE(dir.empty());
  const std::string sidecar_path = dir + "/film.de.srt";
  std::FILE* f = std::fopen(sidecar_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("1\n00:00:00,100 --> 00:00:00,900\nGuten Tag\n\n", f);
  std::fclose(f);
  for (const uint32_t wanted : {kResumeSubtitlesOff, embedded_id}) {
    SCOPED_TRACE(wanted);
    e.subtitle_track_id = wanted;
    config.subtitle_path = sidecar_path.c_str();
    Opened with_sidecar;
    ASSERT_TRUE(with_sidecar.open(path, config)) << with_sidecar.stage() << " " << with_sidecar.detail();
    const PlayerTrackEntry* sidecar = entry_of_kind(with_sidecar.s, 3, 1);
    ASSERT_NE(sidecar, nullptr);
    ASSERT_EQ(with_sidecar.s->track_reader_index[sidecar - with_sidecar.s->tracks], kSidecarReaderIndex);
    EXPECT_EQ(with_sidecar.s->subtitle_state, 1);
    EXPECT_EQ(with_sidecar.s->shown_source_mask, 1u << sidecar->index);
    EXPECT_EQ(with_sidecar.s->subtitle_track_id, 0u);
    EXPECT_EQ(with_sidecar.s->subtitles_from_resume, 0);
    EXPECT_EQ(with_sidecar.s->cues.track_mask.load(), 1u << sidecar->index);
  }
  test::remove_scratch(dir);
}

TEST_F(PlayerOpen, Av1OpensWithUploadedPictures) {
  if (video::mf_video_decoder_available(platform::kMfFourccAv1) == 0) GTEST_SKIP() << "no AV1 decoder here";
  Opened o;
  ASSERT_TRUE(o.open(clip("av1_420.webm"), small_config())) << o.stage() << " " << o.detail();
  expect_open_state(o.s);
  EXPECT_EQ(o.s->av1_stream, 1);
  EXPECT_EQ(o.s->video_setup.surfaces, 16u);
  EXPECT_EQ(o.s->gpu_decoder_in_use->config.kind, video::kGpuKindUpload);
  EXPECT_EQ(o.s->config.sync_sample_seeks, 1);
  EXPECT_EQ(o.s->config.forward_continuation, 0);
  EXPECT_EQ(o.s->config.scrub_preview, 0);
}

// Configurations without parameter sets ('avc3', 'hev1' made by
// tests/fixtures/conformance.sh): the sets come from the first access unit.
// And an SPS that allows fields, for pictures that are all frames (x264's
// fake interlacing): a map unit is two macroblock rows high.
TEST_F(PlayerOpen, ParameterSetsThatTravelInBandOrAllowFields) {
  for (const char* name : {"avc3_inband_only.mp4", "hev1_inband_only.mp4", "fake_interlaced.mp4"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(VELIO_FIXTURE_DIR) + "/conformance/" + name;
    if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: " << path;
    Opened o;
    ASSERT_TRUE(o.open(path, small_config())) << o.stage() << " " << o.detail();
    expect_open_state(o.s);
    EXPECT_EQ(o.s->video_setup.display_width, 160u);
    EXPECT_EQ(o.s->video_setup.display_height, 120u);
  }
}

// AV1 in Matroska without CodecPrivate (tests/fixtures/conformance.sh): the
// first key frame's sequence header stands for the configuration record.
TEST_F(PlayerOpen, Av1WithoutCodecPrivateOpens) {
  if (video::mf_video_decoder_available(platform::kMfFourccAv1) == 0) GTEST_SKIP() << "no AV1 decoder here";
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/conformance/av1_no_private.webm";
  if (!test::file_exists(path)) GTEST_SKIP() << "fixture missing: " << path;
  Opened o;
  ASSERT_TRUE(o.open(path, small_config())) << o.stage() << " " << o.detail();
  expect_open_state(o.s);
  EXPECT_EQ(o.s->av1_stream, 1);
  EXPECT_EQ(o.s->ten_bit, 0);
  EXPECT_EQ(o.s->video_setup.display_width, 160u);
}

TEST_F(PlayerOpen, BytesThatAreNoContainerFailTheHeader) {
  const std::string dir = test::sources_scratch("player_open_garbage");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/noise.mp4";
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  Opened o;
  EXPECT_FALSE(o.open(path, small_config()));
  EXPECT_EQ(o.stage(), 3u);
  EXPECT_NE(o.detail(), 0u);  // the reader's error code
  test::remove_scratch(dir);
}

}  // namespace
