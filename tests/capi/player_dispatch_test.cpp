// The dispatching exports in player mode, on the headless window backend: a
// queued command answered by a kind-5 event, the track records of the
// player's table, snapshot answers, the memory snapshot's time-out with the
// snapshot thread held inside the copy, and the host-only calls refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/player/player_session.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/perception/tensor_export.h"
#include "tests/capi/capi_engine.h"

namespace {

using media::test::capi_config;
using media::test::capi_fixture;
using media::test::CapiEngine;

const std::string kClip = capi_fixture("snapshots/clip.mp4");  // 320x240 H.264 + stereo AAC, 20 s

template <typename Ready>
bool wait_for(Ready ready, int64_t ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ready();
}

// A BGRA snapshot of the presented picture into `pixels`, waiting for the
// first picture to reach the screen: the call's answer once it is not 8.
MediaResult snapshot_once_shown(::EngineHandle* h, std::vector<uint8_t>* pixels, MediaSnapshotMemory* m) {
  *m = MediaSnapshotMemory{};
  m->struct_size = sizeof *m;
  m->pixel_format = 2;
  m->buffer = pixels->data();
  m->buffer_bytes = pixels->size();
  MediaResult r = MEDIA_NOTHING_AVAILABLE;
  wait_for([&] { return (r = media_engine_snapshot_to_memory(h, m)) != MEDIA_NOTHING_AVAILABLE; });
  return r;
}

// A player engine opened on the clip with its run loop on a thread of its
// own; stopped, joined and closed at the end.
struct RunningPlayer {
  CapiEngine engine;
  std::thread run;
  std::atomic<MediaResult> run_result{MEDIA_BAD_ARGUMENT};
  MediaResult opened = MEDIA_BAD_ARGUMENT;
  static MediaEngineConfig config() {
    ::unsetenv("DISPLAY");
    MediaEngineConfig c = capi_config(MEDIA_MODE_PLAYER);
    c.run_limit_seconds = 30;
    return c;
  }
  explicit RunningPlayer(const std::string& path = kClip) : engine(config()) {
    opened = media_engine_open(engine.handle, path.c_str());
  }
  void start() {
    run = std::thread([this] { run_result.store(media_engine_run(engine.handle)); });
  }
  ~RunningPlayer() {
    if (run.joinable()) {
      media_engine_stop(engine.handle);
      run.join();
    }
    media_engine_close(engine.handle);
  }
  media::player::PlayerSession* session() { return media::core::engine_player_session(engine.engine()); }
  std::vector<MediaEvent> events_of_kind(uint32_t kind) {
    std::vector<MediaEvent> found;
    MediaEvent e{};
    e.struct_size = sizeof e;
    while (media_engine_poll_event(engine.handle, &e) == MEDIA_OK) {
      if (e.kind == kind) found.push_back(e);
      e.struct_size = sizeof e;
    }
    return found;
  }
};

TEST(CapiPlayer, QueuedCommandsAndHostOnlyCalls) {
  RunningPlayer p;
  ASSERT_EQ(p.opened, MEDIA_OK);
  ::EngineHandle* h = p.engine.handle;
  // Host-only calls answer 3 on an open player; the player-mode refusals 4.
  MediaPictureControls controls;
  media_picture_controls_init(&controls);
  EXPECT_EQ(media_engine_set_picture_controls(h, &controls), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_set_orientation(h, 1, 0.0f), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_set_auto_crop(h, 1), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_track_object(h, 0), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_pump_audio(h, nullptr, 0, 0), MEDIA_BAD_ARGUMENT);
  std::vector<float> pump(960);
  EXPECT_EQ(media_engine_pump_audio(h, pump.data(), 480, 0), MEDIA_WRONG_STATE);
  MediaFrameTelemetry telemetry{};
  telemetry.struct_size = 112;
  EXPECT_EQ(media_query_frame_telemetry(h, &telemetry), MEDIA_UNAVAILABLE);
  EXPECT_EQ(media_engine_attach_subtitles(h, kClip.c_str()), MEDIA_UNAVAILABLE);
  MediaOutputFrame frame{};
  frame.struct_size = 40;
  EXPECT_EQ(media_engine_acquire_output_frame(h, &frame), MEDIA_WRONG_STATE);  // no offscreen output

  p.start();
  ASSERT_EQ(media_engine_post_command(h, "pause", 41), MEDIA_OK);
  ASSERT_EQ(media_engine_post_control(h, MEDIA_CONTROL_SPEED, 8.0, 42), MEDIA_BAD_ARGUMENT);
  ASSERT_EQ(media_engine_post_control(h, MEDIA_CONTROL_VOLUME, 0.5, 43), MEDIA_OK);
  std::vector<MediaEvent> results;
  ASSERT_TRUE(wait_for([&] {
    for (const MediaEvent& e : p.events_of_kind(MEDIA_EVENT_COMMAND_RESULT)) results.push_back(e);
    return results.size() >= 2;
  }));
  EXPECT_EQ(results[0].token, 41u);
  EXPECT_EQ(results[0].result, 0u);
  EXPECT_EQ(results[1].token, 43u);
  EXPECT_EQ(results[1].result, 0u);
  EXPECT_EQ(results[1].struct_size, 80u);
}

TEST(CapiPlayer, TrackRecordsOfThePlayersTable) {
  RunningPlayer p;
  ASSERT_EQ(p.opened, MEDIA_OK);
  uint32_t count = 0;
  ASSERT_EQ(media_engine_track_count(p.engine.handle, &count), MEDIA_OK);
  ASSERT_EQ(count, 2u);
  MediaTrackInfo info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(media_engine_track_info(p.engine.handle, count, &info), MEDIA_BAD_ARGUMENT);
  uint32_t kinds = 0;
  for (uint32_t i = 0; i < count; ++i) {
    info.struct_size = sizeof info;
    ASSERT_EQ(media_engine_track_info(p.engine.handle, i, &info), MEDIA_OK);
    kinds |= 1u << info.track_kind;
    if (info.track_kind == 1) {
      EXPECT_STREQ(info.codec, "avc1");
      EXPECT_EQ(info.width, 320u);
      EXPECT_EQ(info.height, 240u);
    } else {
      EXPECT_STREQ(info.codec, "mp4a");
      EXPECT_EQ(info.channels, 2u);
      EXPECT_EQ(info.sample_rate, 48000u);
    }
    EXPECT_EQ(info.supported, 1u);
    EXPECT_EQ(info.selected, 1u);
  }
  EXPECT_EQ(kinds, (1u << 1) | (1u << 2));
}

// Holds the snapshot thread inside the copy into the caller's buffer until
// the caller gives up (its stop word set) or 10 s pass.
struct Hold {
  media::player::PlayerSession* session = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_stop{false};
};

void hold_copy(void* context, uint32_t phase) {
  auto* hold = static_cast<Hold*>(context);
  if (phase != 2) return;
  hold->entered.store(true);
  hold->saw_stop.store(wait_for([hold] { return hold->session->snapshot_jobs.memory_stop.load() != 0; }, 10000));
}

TEST(CapiPlayer, SnapshotAnswersAndTheMemoryTimeOut) {
  RunningPlayer p;
  ASSERT_EQ(p.opened, MEDIA_OK);
  ::EngineHandle* h = p.engine.handle;
  MediaSnapshotInfo info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(media_query_snapshot(h, &info), MEDIA_NOTHING_AVAILABLE);
  p.start();
  // The picture as presented, at the size of the engine's own window.
  std::vector<uint8_t> pixels(1920 * 1080 * 4, 0);
  MediaSnapshotMemory m;
  ASSERT_EQ(snapshot_once_shown(h, &pixels, &m), MEDIA_OK);
  EXPECT_GT(m.width, 0u);
  EXPECT_GT(m.height, 0u);
  EXPECT_NE(m.frame_hash, 0u);
  EXPECT_EQ(pixels[3], 255);
  m.buffer_bytes = uint64_t(m.width) * m.height * 4 - 1;
  EXPECT_EQ(media_engine_snapshot_to_memory(h, &m), MEDIA_BAD_STORAGE);
  const std::string long_name(512, 'n');
  EXPECT_EQ(media_engine_save_snapshot(h, long_name.c_str()), MEDIA_BAD_ARGUMENT);

  // Held inside the copy past the 3 s wait: the call answers 6 only after
  // the copy stopped, and no row reached the buffer.
  Hold hold;
  hold.session = p.session();
  hold.session->snapshot_jobs.hook_context = &hold;
  hold.session->snapshot_jobs.hook = hold_copy;
  std::fill(pixels.begin(), pixels.end(), uint8_t{0});
  m.buffer_bytes = pixels.size();
  EXPECT_EQ(media_engine_snapshot_to_memory(h, &m), MEDIA_RUN_FAILED);
  EXPECT_TRUE(hold.entered.load());
  EXPECT_TRUE(hold.saw_stop.load());
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(m.pts, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint8_t byte : pixels) ASSERT_EQ(byte, 0);
}

// The player's tensor is the tensor of the picture it shows: the presenter
// averages the cells on the GPU; ffmpeg's decode of that picture, sampled
// from its planes as the host samples, gives the same cells.
TEST(CapiPlayer, FoveatedTensorMatchesFfmpegsDecodeOfThePicture) {
  MediaTensorRequest request;
  media_tensor_request_init(&request);
  request.tensor_width = 16;
  request.tensor_height = 12;
  request.region_mode = 2;
  const uint64_t bytes = media_tensor_bytes(&request);
  ASSERT_EQ(bytes, 16u * 12u * 3u * 4u);
  std::vector<float> played(bytes / 4, -9.0f);
  MediaTensorInfo info{};
  info.struct_size = sizeof info;

  RunningPlayer p;
  ASSERT_EQ(p.opened, MEDIA_OK);
  ::EngineHandle* h = p.engine.handle;
  // Refusals: mode 3 fractions outside the picture; a short buffer.
  MediaTensorRequest outside = request;
  outside.region_mode = 3;
  outside.region[0] = 0.5f, outside.region[1] = 0.0f, outside.region[2] = 1.5f, outside.region[3] = 1.0f;
  EXPECT_EQ(media_export_foveated_tensor(h, &request, played.data(), bytes - 1, &info), MEDIA_BAD_STORAGE);
  p.start();
  ASSERT_EQ(media_engine_post_command(h, "pause", 1), MEDIA_OK);
  MediaResult r = MEDIA_NOTHING_AVAILABLE;
  ASSERT_TRUE(wait_for([&] {
    return (r = media_export_foveated_tensor(h, &request, played.data(), bytes, &info)) != MEDIA_NOTHING_AVAILABLE;
  }));
  ASSERT_EQ(r, MEDIA_OK);
  EXPECT_EQ(info.struct_size, 48u);
  EXPECT_EQ(info.region_mode, 2u);
  EXPECT_EQ(info.tensor_bytes, bytes);
  EXPECT_FLOAT_EQ(info.region[0], 0.0f);
  EXPECT_FLOAT_EQ(info.region[1], 0.0f);
  EXPECT_FLOAT_EQ(info.region[2], 320.0f);
  EXPECT_FLOAT_EQ(info.region[3], 240.0f);
  ASSERT_GE(info.pts, 0);
  EXPECT_EQ(media_export_foveated_tensor(h, &outside, played.data(), bytes, nullptr), MEDIA_BAD_ARGUMENT);
  // The right half as fractions samples the right half.
  MediaTensorRequest half = request;
  half.region_mode = 3;
  half.region[0] = 0.5f, half.region[1] = 0.0f, half.region[2] = 1.0f, half.region[3] = 1.0f;
  std::vector<float> right(bytes / 4);
  MediaTensorInfo half_info{};
  half_info.struct_size = sizeof half_info;
  ASSERT_EQ(media_export_foveated_tensor(h, &half, right.data(), bytes, &half_info), MEDIA_OK);
  EXPECT_FLOAT_EQ(half_info.region[0], 160.0f);
  EXPECT_FLOAT_EQ(half_info.region[2], 320.0f);

  // ffmpeg's own decode of the picture at that time, sampled by area as the
  // host path samples its planes.
  char at[32];
  std::snprintf(at, sizeof at, "%.4f", double(info.pts) / 1e7 - 0.0005);
  const std::string picture = "/tmp/velio_tensor_" + std::to_string(::getpid()) + ".yuv";
  const std::string command = "ffmpeg -v error -y -ss " + std::string(at) + " -i " + kClip +
                              " -frames:v 1 -f rawvideo -pix_fmt yuv420p " + picture;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(picture, std::ios::binary);
  const std::string yuv((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(picture.c_str());
  ASSERT_EQ(yuv.size(), 320u * 240u * 3u / 2u);
  const auto* y = reinterpret_cast<const uint8_t*>(yuv.data());
  const media::perception::TensorPlanes planes{y, y + 320 * 240, y + 320 * 240 + 160 * 120, 320, 160, 320, 240};
  float whole[4] = {0.0f, 0.0f, 320.0f, 240.0f};
  const media::perception::TensorRequest shape{16, 12, 3, 1, 0, 0};
  const media::perception::TensorColour colour{1, 0, 0, 0.0f};
  std::vector<float> decoded(bytes / 4, -9.0f);
  ASSERT_TRUE(media::perception::tensor_sample_yuv_region(&planes, whole, &shape, decoded.data(), bytes, &colour));
  const auto [low, high] = std::minmax_element(played.begin(), played.end());
  EXPECT_GT(*high - *low, 0.5f);  // the clip's picture is not flat
  double worst = 0.0;
  for (size_t i = 0; i < played.size(); ++i) worst = std::max(worst, double(std::fabs(played[i] - decoded[i])));
  EXPECT_LT(worst, 2.0 / 255.0);
  // The right half's cells are the right half of a 32-column sampling.
  const media::perception::TensorRequest wide{32, 12, 3, 1, 0, 0};
  std::vector<float> wide_cells(32 * 12 * 3);
  float all[4] = {0.0f, 0.0f, 320.0f, 240.0f};
  ASSERT_TRUE(media::perception::tensor_sample_yuv_region(&planes, all, &wide, wide_cells.data(),
                                                          wide_cells.size() * 4, &colour));
  worst = 0.0;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t r = 0; r < 12; ++r) {
      for (uint32_t x = 0; x < 16; ++x) {
        const float a = right[c * 16 * 12 + r * 16 + x], b = wide_cells[c * 32 * 12 + r * 32 + 16 + x];
        worst = std::max(worst, double(std::fabs(a - b)));
      }
    }
  }
  EXPECT_LT(worst, 2.0 / 255.0);
}

// The event camera in player mode: switched on through the C interface, the
// perception thread feeds it the presented pictures of the moving clip.
TEST(CapiPlayer, EventCameraSpikesFromThePlayedPictures) {
  RunningPlayer p;
  ASSERT_EQ(p.opened, MEDIA_OK);
  ::EngineHandle* h = p.engine.handle;
  p.start();
  MediaEventCameraConfig config;
  media_event_camera_config_init(&config);
  ASSERT_EQ(media_engine_set_event_camera(h, &config), MEDIA_OK);
  MediaEventCameraStatus status{};
  std::vector<SpikeEventRecord> spikes(4096);
  uint64_t taken = 0;
  int64_t first_time = INT64_MAX, last_time = INT64_MIN;
  ASSERT_TRUE(wait_for([&] {
    uint32_t count = 0;
    if (media_poll_event_spikes(h, spikes.data(), uint32_t(spikes.size()), &count) != MEDIA_OK) return false;
    status.struct_size = sizeof status;
    if (media_query_event_camera(h, &status) != MEDIA_OK) return false;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_LT(spikes[i].x, status.grid_width);
      EXPECT_LT(spikes[i].y, status.grid_height);
      EXPECT_TRUE(spikes[i].polarity == 1 || spikes[i].polarity == -1);
      first_time = std::min(first_time, spikes[i].time);
      last_time = std::max(last_time, spikes[i].time);
    }
    taken += count;
    return taken > 0 && status.pictures >= 2;
  }));
  EXPECT_EQ(status.enabled, 1u);
  EXPECT_GT(status.events, 0u);
  EXPECT_GE(first_time, 0);
  EXPECT_LE(last_time, 20'000'000);  // microseconds of the 20 s clip
  ASSERT_EQ(media_engine_set_event_camera(h, nullptr), MEDIA_OK);
  status.struct_size = sizeof status;
  ASSERT_EQ(media_query_event_camera(h, &status), MEDIA_OK);
  EXPECT_EQ(status.enabled, 0u);
}

// The brightest quarter of a grey picture: 0 top left, 1 top right, 2
// bottom left, 3 bottom right.
int brightest_quarter(const uint8_t* grey, uint32_t width, uint32_t height, uint32_t pitch, uint32_t step) {
  double sums[4] = {0, 0, 0, 0};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      sums[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)] += grey[uint64_t(y) * pitch + uint64_t(x) * step];
    }
  }
  return int(std::max_element(sums, sums + 4) - sums);
}

// A picture recorded on its side plays upright: the display matrix of the
// track (a quarter turn either way, a half turn, a mirror) turns the shown
// picture as ffmpeg's own decode turns it, and the shown picture has the
// turned shape.
TEST(CapiPlayer, TheDisplayMatrixTurnsTheShownPicture) {
  const std::string dir = "/tmp/velio_turns_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  struct Case {
    const char* name;
    const char* rotate;  // the muxer's rotation tag
    bool mirror;         // the matrix's first column negated afterwards
    int expected_mirrored_quarter;
  };
  // A white block in the stored picture's top left corner.
  const Case cases[] = {{"90", "90", false, -1}, {"180", "180", false, -1}, {"270", "270", false, -1},
                        {"mirrored", "0", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = dir + "/" + c.name + ".mp4";
    // The muxer writes the rotation tag as the track's matrix on a stream
    // copy (an encode drops it).
    const std::string plain = dir + "/" + c.name + ".plain.mp4";
    const std::string make = "ffmpeg -v error -y -f lavfi -i color=c=0x202020:s=64x48:r=25 -t 2 -vf "
                             "drawbox=x=0:y=0:w=20:h=16:color=white:t=fill -c:v libx264 -pix_fmt yuv420p " +
                             plain + " && ffmpeg -v error -y -i " + plain + " -c copy -metadata:s:v:0 rotate=" +
                             std::string(c.rotate) + " " + clip;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    int expected = c.expected_mirrored_quarter;
    uint32_t shown_w = 64, shown_h = 48;
    if (c.mirror) {
      // The track header's matrix becomes {-1, 0, 0, 1}: a mirror about the
      // upright axis (tkhd version 0: the matrix at 40 bytes into the body).
      std::fstream f(clip, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t tkhd = bytes.find("tkhd");
      ASSERT_NE(tkhd, std::string::npos);
      ASSERT_EQ(bytes[tkhd + 4], 0);  // version 0
      const unsigned char minus_one[4] = {0xFF, 0xFF, 0x00, 0x00};
      f.seekp(std::streamoff(tkhd + 4 + 40));
      f.write(reinterpret_cast<const char*>(minus_one), 4);
      f.close();
    } else {
      // ffmpeg's decode turns the picture by the same matrix.
      const std::string grey = dir + "/" + c.name + ".grey";
      const std::string decode = "ffmpeg -v error -y -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt gray " + grey;
      ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
      std::ifstream in(grey, std::ios::binary);
      const std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(pixels.size(), 64u * 48u);
      const bool quarter = std::string(c.rotate) != "180";
      shown_w = quarter ? 48 : 64;
      shown_h = quarter ? 64 : 48;
      expected = brightest_quarter(reinterpret_cast<const uint8_t*>(pixels.data()), shown_w, shown_h, shown_w, 1);
      EXPECT_NE(expected, 0);  // ffmpeg did turn it
    }
    RunningPlayer p(clip);
    ASSERT_EQ(p.opened, MEDIA_OK);
    p.start();
    std::vector<uint8_t> shown(1920 * 1080 * 4, 0);
    MediaSnapshotMemory m;
    ASSERT_EQ(snapshot_once_shown(p.engine.handle, &shown, &m), MEDIA_OK);
    // The shown rectangle has the turned picture's shape.
    EXPECT_EQ(m.width > m.height, shown_w > shown_h) << m.width << " x " << m.height;
    EXPECT_EQ(brightest_quarter(shown.data() + 1, m.width, m.height, m.stride != 0 ? m.stride : m.width * 4, 4),
              expected);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
