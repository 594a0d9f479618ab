// The host video path beside libavcodec and swscale on one thread. Cases:
// - "h264_1080p_rgba": a 10 s 1080p H.264 file stepped through the host
//   session with GPU decoding into RGBA8 1920 x 1080 shared textures, each
//   acquired after its ready fence and released as a host would, beside
//   libavcodec (one thread) decoding the same access units with swscale
//   turning every picture into RGBA (bilinear);
// - "ingest_rgba_1080p": 1080p RGBA pictures pushed into a sensor session
//   (converted to 4:2:0 and processed, perception modules off) beside
//   swscale rgba -> yuv420p.
// One JSON line a case: "case", "velio", "peer" (pictures per second of wall
// time), "ratio". Goals: ratio >= 0.8 for the first, >= 1 for the second.
// Best of three runs.
//
//   bench_host_video [MP4]   (default: made once with ffmpeg into
//                             <build>/fixtures/host_bench/h264_1080p_10s.mp4)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "bench/decode/clip_peer.h"
#include "engine/host/host_gpu_video.h"
#include "engine/host/host_step.h"
#include "engine/host/host_video.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "tests/host/host_engine.h"

namespace {

using namespace media;

constexpr int kRuns = 3;
constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr uint32_t kIngestPictures = 120;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The host's side of every published texture: acquire, wait for the ready
// fence, release.
struct TextureHost {
  core::EngineHandle* engine = nullptr;
  uint64_t rendered = 0;
  static int64_t callback(void* user, const MediaPicture* p) {
    auto* h = static_cast<TextureHost*>(user);
    if ((p->picture_flags & 16) == 0) return 0;
    sdk::HostGpuVideo* g = &h->engine->host_gpu_video;
    render::OutputRingFrame frame;
    if (!render::output_ring_acquire(&g->ring, &frame)) return 0;
    const bool ready = platform::gpu_fence_wait_cpu(g->ring.producer_fence, frame.producer_value, nullptr, 60000);
    render::output_ring_release(&g->ring, frame.index, 0);
    if (ready) ++h->rendered;
    return 0;
  }
};

double velio_file(const std::string& path) {
  TextureHost host;
  MediaEngineConfig c = test::host_config();
  c.modules = 0;
  c.output_flags = MEDIA_OUTPUT_OFFSCREEN;
  c.output_width = kWidth;
  c.output_height = kHeight;
  c.output_format = MEDIA_OUTPUT_RGBA8;
  c.picture_callback = TextureHost::callback;
  c.picture_user = &host;
  test::HostEngine e(c);
  host.engine = e.engine;
  if (e.engine == nullptr || e.open(path) != MEDIA_OK) std::abort();
  core::HostSession* s = e.session();
  if (core::host_video_decoder_kind(s) != core::kHostDecoderGpu) {
    std::fprintf(stderr, "bench_host_video: the file does not decode on the GPU path\n");
    std::exit(1);
  }
  // Host time runs 40 ms a step: every step is due a picture, so the path
  // runs as fast as it decodes.
  const auto start = std::chrono::steady_clock::now();
  for (int64_t t = 1000000000; core::host_step(s, t) == core::kHostStepRunning; t += 400000) {
  }
  const double seconds = seconds_since(start);
  return double(host.rendered) / seconds;
}

struct PeerScale {
  SwsContext* sws = nullptr;
  std::vector<uint8_t> rgba;
  static void each(void* context, const AVFrame* f) {
    auto* p = static_cast<PeerScale*>(context);
    p->sws = sws_getCachedContext(p->sws, f->width, f->height, AVPixelFormat(f->format), kWidth, kHeight,
                                  AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* out[1] = {p->rgba.data()};
    const int pitch[1] = {int(kWidth * 4)};
    sws_scale(p->sws, f->data, f->linesize, 0, f->height, out, pitch);
  }
};

double peer_file(const velio_bench::Clip& clip) {
  PeerScale scale;
  scale.rgba.resize(size_t{kWidth} * kHeight * 4);
  const double rate = velio_bench::run_peer(clip, PeerScale::each, &scale);
  sws_freeContext(scale.sws);
  return rate;
}

std::vector<uint8_t> rgba_picture() {
  std::vector<uint8_t> p(size_t{kWidth} * kHeight * 4);
  uint32_t seed = 2024;
  for (size_t i = 0; i < p.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = uint8_t(((i / 4) % kWidth) / 8 + (seed >> 28));
  }
  return p;
}

double velio_ingest(const std::vector<uint8_t>& rgba) {
  MediaEngineConfig c = test::host_config();
  c.modules = 0;
  test::HostEngine e(c);
  const core::HostSensorParams p{kWidth, kHeight, 0, 0, 0.0f, 0.0f};
  if (core::engine_open_host(e.engine, nullptr, &p) != MEDIA_OK) std::abort();
  static int64_t time = 0;
  MediaVideoFrame f{};
  f.struct_size = 64;
  f.pixel_format = 3;
  f.width = kWidth;
  f.height = kHeight;
  f.plane0 = rgba.data();
  f.stride0 = kWidth * 4;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kIngestPictures; ++i) {
    f.time = time += 333333;
    if (!core::host_ingest_video_frame(e.session(), &f)) std::abort();
  }
  return kIngestPictures / seconds_since(start);
}

double peer_ingest(const std::vector<uint8_t>& rgba) {
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGBA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> yuv(size_t{kWidth} * kHeight * 3 / 2);
  const uint8_t* in[1] = {rgba.data()};
  const int in_pitch[1] = {int(kWidth * 4)};
  uint8_t* out[3] = {yuv.data(), yuv.data() + kWidth * kHeight, yuv.data() + kWidth * kHeight * 5 / 4};
  const int out_pitch[3] = {int(kWidth), int(kWidth / 2), int(kWidth / 2)};
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kIngestPictures; ++i) sws_scale(sws, in, in_pitch, 0, kHeight, out, out_pitch);
  const double rate = kIngestPictures / seconds_since(start);
  sws_freeContext(sws);
  return rate;
}

template <typename F>
double best(F&& run) {
  double b = 0.0;
  for (int i = 0; i < kRuns; ++i) b = std::max(b, run());
  return b;
}

void report(const char* name, double velio, double peer) {
  std::printf("{\"case\": \"%s\", \"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f}\n", name, velio, peer,
              velio / peer);
  std::fflush(stdout);
}

std::string default_clip() {
  const std::string folder = std::string(VELIO_FIXTURE_DIR) + "/host_bench";
  const std::string path = folder + "/h264_1080p_10s.mp4";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  mkdir(VELIO_FIXTURE_DIR, 0755);
  mkdir(folder.c_str(), 0755);
  const std::string part = folder + "/h264_1080p_10s.part.mp4";
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
      "-c:v libx264 -preset veryfast -x264-params bframes=3:keyint=50 -pix_fmt yuv420p -colorspace bt709 "
      "-color_primaries bt709 -color_trc bt709 '" + part + "' && mv '" + part + "' '" + path + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench_host_video: ffmpeg could not make %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : default_clip();
  velio_bench::Clip clip;
  if (!velio_bench::load(path.c_str(), &clip)) {
    std::fprintf(stderr, "bench_host_video: cannot read %s\n", path.c_str());
    return 1;
  }
  report("h264_1080p_rgba", best([&] { return velio_file(path); }), best([&] { return peer_file(clip); }));
  const std::vector<uint8_t> rgba = rgba_picture();
  report("ingest_rgba_1080p", best([&] { return velio_ingest(rgba); }), best([&] { return peer_ingest(rgba); }));
  return 0;
}
