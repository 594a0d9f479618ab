// velio_bench_flow [--pictures N] [--level L] [--no-peer]
// Times flow_process_frame on 640x480 and 1920x1080 grey pan-and-zoom
// sequences, one core, in milliseconds per picture (mean, p50, p99). Without
// --level it runs itself once per SIMD level the processor has (the kernel
// is fixed once per process), then OpenCV's DIS optical flow on the same
// pictures as the peer.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/perception/block_match.h"
#include "engine/perception/motion_flow.h"

namespace {

using media::perception::FlowState;

struct Size {
  uint32_t width, height;
};
constexpr Size kSizes[] = {{640, 480}, {1920, 1080}};

// Textured scene seen by a camera that pans and slowly zooms, so every
// stage of the analyser has work: motion everywhere, expansion, saliency.
std::vector<std::vector<uint8_t>> make_sequence(Size size, int count) {
  // The scene is measured in units of a 640-wide picture: scale is 1 at 640 and 3 at 1920, so
  // texture and motion grow with the picture and both sizes show the same kind of detail.
  std::vector<std::vector<uint8_t>> pictures(count);
  const double scale = size.width / 640.0;
  for (int n = 0; n < count; ++n) {
    std::vector<uint8_t>& p = pictures[n];
    p.resize(static_cast<size_t>(size.width) * size.height);
    // Each picture is magnified about 1% more than the one before; the last of 30 (n = 29) stands
    // at exp(0.29), roughly 1.34 times the first.
    const double zoom = std::exp(0.3 * n / 30.0);
    const double cx = size.width / 2.0, cy = size.height / 2.0;
    for (uint32_t y = 0; y < size.height; ++y)
      for (uint32_t x = 0; x < size.width; ++x) {
        // The mapping runs backwards, from output pixel to scene point, so every pixel gets a
        // value without holes. The pixel is pulled towards the centre by the zoom, then shifted by
        // the pan of 2 units across and 1 down a picture.
        const double u = ((x - cx) / zoom + cx + 2.0 * scale * n) / scale;
        const double v = ((y - cy) / zoom + cy + 1.0 * scale * n) / scale;
        // The amplitudes add up to 45 + 45 + 25 = 115, so values stay within 13 to 243 and the
        // clamp below is only a guard for the cast.
        double value = 128.0 + 45.0 * std::sin(0.21 * u + 0.9 * std::sin(0.043 * v)) +
                       45.0 * std::sin(0.17 * v + 0.8 * std::sin(0.051 * u) + 1.3) + 25.0 * std::sin(0.37 * (u + v));
        p[static_cast<size_t>(y) * size.width + x] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
      }
  }
  return pictures;
}

// All three are in milliseconds.
struct Figures {
  double mean, p50, p99;
};

// Takes its own copy because it sorts. The list must not be empty: size() - 1 would wrap and the
// mean would divide by zero. The callers' minimum of 10 pictures ensures that.
Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0.0;
  for (double v : ms) sum += v;
  // Nearest rank, rounded by the added 0.5: with 300 times p50 is entry 150 and p99 is entry 296
  // of the sorted list, counted from 0.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {sum / ms.size(), at(0.5), at(0.99)};
}

const char* level_name(uint32_t level) {
  return level == 2 ? "avx2" : level == 1 ? "sse2" : "scalar";
}

int run_level(uint32_t level, int pictures) {
  media::perception::flow_simd_level_lower(level);
  // The level is read back after the request, and the report names this one, not the one asked
  // for.
  const uint32_t effective = media::perception::flow_simd_level();
  for (const Size size : kSizes) {
    const auto sequence = make_sequence(size, 30);
    media::core::Arena arena;
    media::core::arena_construct(&arena);
    // The state lives in exactly the bytes a measurement program gives it.
    alignas(64) static uint8_t state_bytes[media::perception::kFlowStateBudget];
    // The buffer is static, so both sizes use the same bytes; the construct call below starts the
    // state afresh for each size.
    FlowState* state = reinterpret_cast<FlowState*>(state_bytes);
    media::perception::flow_state_construct(state);
    if (!media::core::arena_init(&arena, 400000 + size.width) ||
        !media::perception::flow_init(state, &arena, size.width, size.height, 1.2f)) {
      std::fprintf(stderr, "flow setup failed\n");
      return 2;
    }
    std::vector<double> ms;
    uint32_t analysed = 0, looming = 0;
    // Forward then backward through the sequence so motion never jumps.
    for (int i = 0; i < pictures + 4; ++i) {
      // A cycle is 58 pictures, not 60, so neither end is shown twice in a row: 0 to 29, then 28
      // (cycle 30) down to 1 (cycle 57), then 0 again. Time keeps rising even while the pictures
      // run backwards.
      const int cycle = i % 58;
      const int n = cycle < 30 ? cycle : 58 - cycle;
      const int64_t time = static_cast<int64_t>(i) * 333333;
      const auto t0 = std::chrono::steady_clock::now();
      const auto* r = media::perception::flow_process_frame(state, sequence[n].data(), size.width, time, nullptr);
      const auto t1 = std::chrono::steady_clock::now();
      if (i < 4) continue;  // ring filling
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      analysed += r->analysed;
      looming += r->looming;
    }
    const Figures f = summarise(ms);
    std::printf("velio flow_process_frame %4ux%-4u %-6s  mean %.3f ms  p50 %.3f ms  p99 %.3f ms  (%u pictures, %u analysed, %u looming)\n",
                size.width, size.height, level_name(effective), f.mean, f.p50, f.p99, static_cast<unsigned>(ms.size()),
                analysed, looming);
    std::fflush(stdout);
    media::core::arena_release(&arena);
  }
  return 0;
}

int run_peer(int pictures) {
  for (const Size size : kSizes) {
    const auto sequence = make_sequence(size, 30);
    // The process id keeps the files of concurrent runs apart. The pictures are written back to
    // back without a header, which is why the script gets width and height as arguments.
    const std::string path = "/tmp/velio_bench_flow_" + std::to_string(getpid()) + ".gray";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 2;
    for (const auto& p : sequence) std::fwrite(p.data(), 1, p.size(), f);
    std::fclose(f);
    const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR "/bench/flow/dis_peer.py " +
                                path + " " + std::to_string(size.width) + " " + std::to_string(size.height) + " " +
                                std::to_string(pictures);
    const int status = std::system(command.c_str());
    // Removed before the status is looked at, so the file goes away whether or not the script
    // succeeded.
    std::remove(path.c_str());
    // Any failure of the script ends the comparison, including the sizes still to come, but
    // returns 0: the peer is optional and must not fail the benchmark.
    if (status != 0) {
      std::printf("OpenCV DIS peer unavailable (python3-opencv missing?)\n");
      return 0;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pictures = 300;
  int level = -1;
  bool peer = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pictures") && i + 1 < argc) pictures = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--level") && i + 1 < argc) level = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
    else {
      std::fprintf(stderr, "usage: velio_bench_flow [--pictures N] [--level 0|1|2] [--no-peer]\n");
      return 2;
    }
  }
  if (pictures < 10) pictures = 10;
  // This is the branch the child processes started below take; it measures one level and never
  // runs the peer.
  if (level >= 0) return run_level(static_cast<uint32_t>(level), pictures);
  // Goes from the best level down to scalar, for example 2, 1, 0. The first child that fails ends
  // the run with 2, before the peer is started.
  for (int l = static_cast<int>(media::perception::flow_simd_level_probe()); l >= 0; --l) {
    const std::string command = std::string(argv[0]) + " --pictures " + std::to_string(pictures) + " --level " +
                                std::to_string(l);
    if (std::system(command.c_str()) != 0) return 2;
  }
  return peer ? run_peer(pictures) : 0;
}
