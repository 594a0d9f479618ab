// velio_bench_perception [--runs N]
// Times the view analyses on one core and prints one JSON line a kernel:
// "kernel", "velio_us" (the median of N runs), "peer_us" and "ratio" (peer /
// velio) where a peer exists: two cv2.Scharr passes for the level survey
// (1080p), libavfilter's cropdetect for the crop scan (1080p), OpenCV's
// feature tracking and similarity fit for visual ego-motion (480x272),
// cv2.matchTemplate over the same 36x36 square for the tracker, and
// swscale's area scaling to planar float RGB for the 224x224x3 tensor from
// 1080p. The event camera and vibrometry have no peer: figures only.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_pin.h"
#include "engine/base/arena.h"
#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"
#include "engine/perception/event_camera.h"
#include "engine/perception/target_tracker.h"
#include "engine/perception/tensor_export.h"
#include "engine/perception/vibrometry.h"
#include "engine/perception/visual_motion.h"

#if VELIO_HAVE_LIBAV_PEERS
extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

using namespace media::perception;

// The amplitudes add up to 115, so values stay within 13..243. The lines that picture() draws at
// 250 are therefore brighter than any texture, and the inner sines bend the waves so that they
// don't form a plain grid.
double texture(double x, double y) {
  return 128.0 + 45.0 * std::sin(0.21 * x + 0.9 * std::sin(0.043 * y)) +
         45.0 * std::sin(0.17 * y + 0.8 * std::sin(0.051 * x) + 1.3) + 25.0 * std::sin(0.37 * (x + y));
}

// Straight bright lines tilted by 3 degrees over the texture: work for the
// level survey's every stage.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, double dx, uint32_t bar = 0) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  const double s = std::sin(0.0524), c = std::cos(0.0524);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // A positive dx moves the texture to the right: with 4.0, column 10 shows what column 6
      // shows with 0.
      double v = texture(x - dx, y);
      // The expression is the distance from a line through the origin tilted by 0.0524 rad, about
      // 3 degrees. Its remainder by 40 repeats the line every 40 pixels.
      if (std::fmod(std::fabs(-s * x + c * y), 40.0) < 3.0) v = 250.0;
      // With bar at 140 and h at 1080, rows 0..139 and 940..1079 are black and 800 rows of picture
      // remain. With 0 neither test holds. bar must not exceed h, as the subtraction is unsigned.
      p[static_cast<size_t>(y) * w + x] = y < bar || y >= h - bar ? 0 : static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return p;
}

// Sorts the times and takes the element at size / 2: index 15 of 31, or the upper of the two
// middle ones for an even count. runs must be at least 1; main keeps it at 3 or more.
double median_us(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A peer time of zero or less stands for "no figure" and prints as null. Otherwise a ratio above 1
// means velio took less time: 100 against 250 gives 2.50.
void line(const char* kernel, double velio, double peer) {
  if (peer > 0.0) {
    std::printf("{\"kernel\":\"%s\",\"velio_us\":%.2f,\"peer_us\":%.2f,\"ratio\":%.2f}\n", kernel, velio, peer,
                peer / velio);
  } else {
    std::printf("{\"kernel\":\"%s\",\"velio_us\":%.2f,\"peer_us\":null,\"ratio\":null}\n", kernel, velio);
  }
}

// Passes the pictures to a Python process as raw files and collects the name and time pairs it
// prints. If a file can't be opened or the script fails, entries are simply absent, and main turns
// those into null figures.
std::map<std::string, double> opencv_peers(const std::vector<uint8_t>& big, const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b, int runs, int cpu) {
  std::map<std::string, double> out;
  const std::string big_path = "/tmp/velio_bench_perception_big.gray", small_path = "/tmp/velio_bench_perception_small.gray";
  FILE* f = std::fopen(big_path.c_str(), "wb");
  if (f == nullptr) return out;
  std::fwrite(big.data(), 1, big.size(), f);
  std::fclose(f);
  f = std::fopen(small_path.c_str(), "wb");
  if (f == nullptr) return out;
  // Both small pictures go into one file back to back, 130,560 bytes each, so their order matters
  // to the reader.
  std::fwrite(a.data(), 1, a.size(), f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  const std::string command = "taskset -c " + std::to_string(cpu) +
                              " " VELIO_SYSTEM_PYTHON " " VELIO_SOURCE_DIR "/bench/perception/perception_peer.py " +
                              big_path + " 1920 1080 " + small_path + " 480 272 " + std::to_string(runs) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    // The scan width of 63 leaves room for the terminator. Reading stops at the first text that
    // isn't a name followed by a number.
    char name[64];
    double us;
    while (std::fscanf(pipe, "%63s %lf", name, &us) == 2) out[name] = us;
    pclose(pipe);
  }
  // pclose has waited for the process by now, so the files are no longer being read.
  std::remove(big_path.c_str());
  std::remove(small_path.c_str());
  return out;
}

#if VELIO_HAVE_LIBAV_PEERS
// Builds a buffer -> cropdetect -> buffersink graph and times one picture through it. A failure in
// any setup step skips the timing and leaves -1.
double cropdetect_us(const std::vector<uint8_t>& luma, int runs) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext *source = nullptr, *detect = nullptr, *sink = nullptr;
  double us = -1.0;
  if (avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in",
                                   "video_size=1920x1080:pix_fmt=gray:time_base=1/25:pixel_aspect=1/1", nullptr,
                                   graph) >= 0 &&
      avfilter_graph_create_filter(&detect, avfilter_get_by_name("cropdetect"), "detect", "limit=24:round=2", nullptr,
                                   graph) >= 0 &&
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) >= 0 &&
      avfilter_link(source, 0, detect, 0) >= 0 && avfilter_link(detect, 0, sink, 0) >= 0 &&
      avfilter_graph_config(graph, nullptr) >= 0) {
    AVFrame* frame = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 1920;
    frame->height = 1080;
    av_frame_get_buffer(frame, 64);
    // Copied row by row because the frame's linesize may be wider than 1920.
    for (int y = 0; y < 1080; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], luma.data() + y * 1920, 1920);
    int64_t pts = 0;
    us = median_us(runs, [&] {
      // The graph may still hold a reference to the buffer from the previous run; in that case
      // this call makes a private copy, and its cost is part of the figure.
      av_frame_make_writable(frame);
      frame->pts = pts++;
      // KEEP_REF leaves the frame with the caller, so the same picture can be sent again; without
      // it the call would take the reference and leave the frame empty. Draining the sink keeps
      // outputs from piling up between runs.
      if (av_buffersrc_add_frame_flags(source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return;
      while (av_buffersink_get_frame(sink, out) >= 0) av_frame_unref(out);
    });
    av_frame_free(&frame);
    av_frame_free(&out);
  }
  // Frees the filters along with the graph, including those made before a failed step.
  avfilter_graph_free(&graph);
  return us;
}

double swscale_us(const uint8_t* y, const uint8_t* u, const uint8_t* v, int runs) {
  SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, 224, 224, AV_PIX_FMT_GBRPF32LE, SWS_AREA, nullptr,
                                   nullptr, nullptr);
  if (sws == nullptr) return -1.0;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Sets BT.709 with limited range input and full range output. Contrast and saturation are 16.16
  // fixed point, so 1 << 16 is 1.0 and changes nothing.
  sws_setColorspaceDetails(sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
  std::vector<float> planes(224 * 224 * 3);
  const uint8_t* src[3] = {y, u, v};
  const int src_stride[3] = {1920, 960, 960};
  // The format stores its planes in the order G, B, R, each 224 x 224 floats, so a row is 224 x 4
  // = 896 bytes.
  uint8_t* dst[3] = {reinterpret_cast<uint8_t*>(planes.data()), reinterpret_cast<uint8_t*>(planes.data() + 224 * 224),
                     reinterpret_cast<uint8_t*>(planes.data() + 2 * 224 * 224)};
  const int dst_stride[3] = {224 * 4, 224 * 4, 224 * 4};
  const double us = median_us(runs, [&] { sws_scale(sws, src, src_stride, 0, 1080, dst, dst_stride); });
  sws_freeContext(sws);
  return us;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if VELIO_HAVE_LIBAV_PEERS
  // cropdetect logs its findings for each frame; quiet keeps that output out of the timed runs.
  av_log_set_level(AV_LOG_QUIET);
#endif
  int runs = 31;
  for (int i = 1; i + 1 < argc; ++i) {
    // The floor of 3 also covers text that isn't a number, which atoi reads as 0.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, std::atoi(argv[i + 1]));
  }
  // One core: the first this process may run on, so `taskset -c N` picks
  // it on a shared machine; the peers run on the same one.
  const int cpu = bench_pin_core(bench_first_allowed_core(), "bench_perception");

  const std::vector<uint8_t> big = picture(1920, 1080, 0.0), boxed = picture(1920, 1080, 0.0, 140);
  const std::vector<uint8_t> a = picture(480, 272, 0.0), b = picture(480, 272, 4.0);
  const auto peers = opencv_peers(big, a, b, runs, cpu);
  // Gives -1 for a kernel the Python process didn't report, which line() prints as null.
  auto peer = [&](const char* name) {
    auto it = peers.find(name);
    return it == peers.end() ? -1.0 : it->second;
  };

  LineSurveyHistogram histogram{};
  line("level_survey_1080p",
       median_us(runs, [&] {
         // Starting from an empty histogram gives each run the same work instead of adding to the
         // last run's counts.
         histogram = LineSurveyHistogram{};
         autolevel_survey(big.data(), 1920, 1920, 1080, &histogram, 1, 16);
       }),
       peer("scharr"));

  CropScan scan{};
  const double crop_us = median_us(runs * 20, [&] {
    scan = CropScan{};
    crop_scan(boxed.data(), 1920, 1920, 1080, &scan, 16, 1);
  });
#if VELIO_HAVE_LIBAV_PEERS
  line("crop_scan_1080p", crop_us, cropdetect_us(boxed, runs));
#else
  line("crop_scan_1080p", crop_us, -1.0);
#endif

  media::core::Arena arena;
  media::core::arena_construct(&arena);
  // 16 MiB shared by the visual motion and the event camera, so it is released only after both
  // have finished.
  media::core::arena_init(&arena, 16 << 20);
  VisualMotion motion;
  visual_motion_init(&motion, &arena, 480, 272, 0.0f);
  // Each run resets the state and feeds both pictures, so halving the time gives the mean of one
  // update straight after a reset and one that has a picture before it.
  line("visual_motion_update_480x272",
       median_us(runs, [&] {
         visual_motion_reset(&motion);
         visual_motion_update(&motion, a.data(), 480, nullptr, 0);
         visual_motion_update(&motion, b.data(), 480, nullptr, 0);
       }) / 2.0,
       peer("ego"));

  // Each run searches from the same started state: 21 x 21 positions, as
  // matchTemplate's 16x16 patch over a 36x36 square.
  auto started = std::make_unique<TargetTracker>();
  // Receives a copy of the started state in every run, so no update builds on an earlier one. The
  // copy is inside the timed call.
  auto tracker = std::make_unique<TargetTracker>();
  const LumaView view_a{a.data(), 480, 272, 480}, view_b{b.data(), 480, 272, 480};
  tracker_start(started.get(), &view_a, 0.5f, 0.5f);
  TrackResult result;
  line("tracker_update_480x272", median_us(runs * 20, [&] {
         *tracker = *started;
         tracker_update(tracker.get(), &result, &view_b, 0);
       }),
       peer("match"));

  // The chroma planes are half size in both directions, 960 x 540, as 4:2:0 needs. Their waves
  // stay within 88..168, so the casts can't wrap.
  std::vector<uint8_t> y = big, u(960 * 540), v(960 * 540);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<uint8_t>(128 + 40 * std::sin(i * 0.001));
    v[i] = static_cast<uint8_t>(128 + 40 * std::cos(i * 0.0013));
  }
  const TensorPlanes planes{y.data(), u.data(), v.data(), 1920, 960, 1920, 1080};
  const TensorRequest request{224, 224, 3, kTensorF32, kTensorUnit, 0};
  std::vector<float> tensor(224 * 224 * 3);
  const TensorColour colour{0, 0, 0, 1000.0f};
  const double tensor_us = median_us(runs, [&] {
    // Rebuilt for each run because it is passed as a writable array; a change made through it
    // can't reach the next run.
    float region[4] = {0, 0, 1920, 1080};
    tensor_sample_yuv_region(&planes, region, &request, tensor.data(), tensor.size() * 4, &colour);
  });
#if VELIO_HAVE_LIBAV_PEERS
  line("tensor_224x224x3_from_1080p", tensor_us, swscale_us(y.data(), u.data(), v.data(), runs));
#else
  line("tensor_224x224x3_from_1080p", tensor_us, -1.0);
#endif

  EventCameraState camera;
  event_camera_construct(&camera);
  event_camera_open(&camera, &arena, 480, 272, 1 << 16);
  std::vector<SpikeEventRecord> spikes(1 << 16);
  int64_t time = 0;
  // Feeds one picture before the timing starts, so the timed feeds already have an earlier one
  // behind them.
  event_camera_feed(&camera, a.data(), 480, time, 0, 0, 0);
  const std::vector<uint8_t>* pair[2] = {&b, &a};
  int which = 0;
  line("event_camera_feed_480x272", median_us(runs, [&] {
         time += 400000;
         // The index flips on each run, so from the second run on each picture differs from the
         // one before it. The time step of 400000 is 40 ms in 100 ns units, or 25 pictures a
         // second.
         event_camera_feed(&camera, pair[which ^= 1]->data(), 480, time, 4.0f, 0.0f, 0.0f);
         while (event_camera_read_spikes(&camera, spikes.data(), 1 << 16) != 0) {
         }
       }),
       -1.0);

  auto vib = std::make_unique<VibrometryState>();
  vibrometry_state_init(vib.get());
  const double region[4] = {100, 60, 380, 212};
  int64_t vib_time = 0;
  const VibrometryPicture pictures[2] = {{a.data(), nullptr, nullptr, 480, 0, 480, 272},
                                         {b.data(), nullptr, nullptr, 480, 0, 480, 272}};
  // Takes in 256 alternating pictures first, so the timed sampling and the analysis both work on a
  // state with history. Times keep rising from here into the timed samples.
  for (int n = 0; n < 256; ++n) vibrometry_sample(vib.get(), &pictures[n & 1], region, vib_time += 400000, 0);
  line("vibrometry_sample_480x272", median_us(runs, [&] {
         vibrometry_sample(vib.get(), &pictures[which ^= 1], region, vib_time += 400000, 0);
       }),
       -1.0);
  // Runs after all sampling, and no picture is added between its runs.
  line("vibrometry_analyse_256", median_us(runs, [&] { vibrometry_analyse(vib.get()); }), -1.0);
  media::core::arena_release(&arena);
  return 0;
}
