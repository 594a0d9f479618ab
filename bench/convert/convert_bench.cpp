// bench_convert [--frames N] [--core C] [--case NAME] [--threads T]: 1080p pictures to RGBA, at
// their own size and at the player window's 1440 x 810, and a 480 x 270
// region enlarged to 1080p through the neural upscaler's plane (the peer
// enlarges the same region bilinearly), one JSON line per
// case: {"case", "velio", "peer" (frames per second), "ratio", "velio_cpu_ms",
// "peer_cpu_ms" (process CPU milliseconds per picture)}.
// velio runs its conversion pipelines on a pool of one thread, the peer is
// libswscale (bilinear, accurate rounding, full chroma interpolation, one
// thread); the process is pinned to one core so both get the same one.
// --threads T instead gives velio's pool T threads on the cores the process
// may use (taskset chooses them), the peer staying on one: velio_cpu_ms
// then shows whether a picture's CPU stays flat as threads are added. The
// peer does no tone mapping: the PQ and HLG cases convert their samples as
// SDR BT.2020 there.
#include <sched.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_pin.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"
#include "tests/render/conversion_harness.h"
#include "tests/render/plane_upload.h"

using namespace media::platform;
using namespace media::render;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

struct Case {
  const char* name;
  bool ten_bit;
  uint32_t matrix, primaries, transfer;
  uint32_t out_w, out_h;    // the player's window for a 1080p picture is 1440 x 810
  uint32_t reconstruction;  // 1: edge-directed (the governor's default level), 2: neural
  uint32_t region_w, region_h;  // 0: the whole picture
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Process CPU seconds: on a loaded machine the wall clock also counts the
// time other processes hold the core, the CPU time much less so.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Rate {
  double fps;     // by the wall clock
  double cpu_ms;  // CPU milliseconds per picture
};

// A picture with gradients, edges and noise, as tightly packed planes.
std::vector<uint8_t> make_picture(bool ten_bit) {
  const size_t samples = size_t(kW) * kH * 3 / 2;
  std::vector<uint8_t> raw(samples * (ten_bit ? 2 : 1));
  std::mt19937 rng(7);
  for (size_t i = 0; i < samples; ++i) {
    const uint32_t x = uint32_t(i % kW), y = uint32_t((i / kW) % kH);
    uint32_t v = 16 + ((x / 3 + y / 5) % 220) + (rng() & 3);
    if (((x / 64) + (y / 64)) % 2) v = 235 - (v - 16);
    if (ten_bit) {
      const uint16_t s = uint16_t((v * 4) << 6);
      std::memcpy(&raw[i * 2], &s, 2);
    } else {
      raw[i] = uint8_t(v);
    }
  }
  return raw;
}

Rate velio_rate(const Case& c, const std::vector<uint8_t>& raw, uint32_t frames, uint32_t threads) {
  velio_test::ConversionHarness h;
  // The pool starts with the device; the worker count hook restarts it
  // with the threads asked for.
  if (velio_test::harness_open(&h, kW, kH, c.ten_bit ? kFormatP010 : kFormatNv12, c.out_w, c.out_h, kFormatR8G8B8A8Unorm,
                               cpu_simd_level()) != kHrOk ||
      gpu_device_set_worker_count(h.device, threads) != kHrOk) {
    velio_test::harness_close(&h);
    return Rate{0, 0};
  }
  velio_test::upload_planes(h.picture, raw.data(), raw.size());
  const uint32_t rw = c.region_w != 0 ? c.region_w : kW, rh = c.region_h != 0 ? c.region_h : kH;
  // The upscaler's output: twice the region, luma as half floats in 0..1.
  GpuResource* neural = nullptr;
  if (c.reconstruction == 2) {
    std::vector<uint8_t> halves(size_t(4) * rw * rh * 2);
    for (uint32_t y = 0; y < 2 * rh; ++y) {
      for (uint32_t x = 0; x < 2 * rw; ++x) {
        const uint16_t v = kernels::float_to_half(float(raw[size_t(y / 2) * kW + x / 2]) / 255.0f);
        std::memcpy(&halves[(size_t(y) * 2 * rw + x) * 2], &v, 2);
      }
    }
    const GpuViewDesc view{0, 0, 0, 0, 0};
    if (gpu_create_texture2d(h.device, 2 * rw, 2 * rh, kFormatR16Float, 0, &neural) != kHrOk ||
        !velio_test::upload_planes(neural, halves.data(), halves.size()) ||
        gpu_create_shader_resource_view(h.heap, 3, neural, &view) != kHrOk) {
      if (neural != nullptr) gpu_release(neural);
      velio_test::harness_close(&h);
      return Rate{0, 0};
    }
  }
  const GpuTable neural_table{h.heap, 3};
  Parameters params{};
  params.width = c.out_w, params.height = c.out_h, params.codedWidth = kW, params.codedHeight = kH;
  params.right = rw, params.bottom = rh;
  params.matrixId = c.matrix, params.tenBit = c.ten_bit, params.primaries = c.primaries;
  params.transfer = c.transfer, params.chromaMode = 1;
  params.targetBits = kernels::float_bits(100.0f), params.peakDtBits = kernels::float_bits(0.04f);
  params.reconstruction = c.reconstruction;
  params.filterFlags = kFilterDither | (c.reconstruction != 0 ? kFilterReconstruct : 0);
  double elapsed = 0, cpu = 0;
  for (uint32_t i = 0; i <= frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    if (gpu_command_list_reset(h.list, h.allocator) != kHrOk) break;
    gpu_cmd_set_descriptor_heaps(h.list, h.heap);
    gpu_conversion_record(&h.set, h.list, GpuTable{h.heap, 0}, GpuTable{h.heap, 2}, params,
                          neural != nullptr ? &neural_table : nullptr);
    if (!velio_test::harness_run(&h)) break;
    if (i > 0) elapsed += seconds_since(t0), cpu += cpu_seconds() - c0;  // the first picture warms the caches
  }
  if (neural != nullptr) gpu_release(neural);
  velio_test::harness_close(&h);
  return elapsed > 0 ? Rate{frames / elapsed, cpu * 1e3 / frames} : Rate{0, 0};
}

Rate peer_rate(const Case& c, const std::vector<uint8_t>& raw, uint32_t frames) {
  const AVPixelFormat in = c.ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", c.region_w != 0 ? c.region_w : kW, 0);
  av_opt_set_int(sws, "srch", c.region_h != 0 ? c.region_h : kH, 0);
  av_opt_set_int(sws, "src_format", in, 0);
  av_opt_set_int(sws, "dstw", c.out_w, 0);
  av_opt_set_int(sws, "dsth", c.out_h, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(sws, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
  av_opt_set_int(sws, "threads", 1, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) return Rate{0, 0};
  const int colorspace = c.matrix == 9 ? SWS_CS_BT2020 : (c.matrix == 1 ? SWS_CS_ITU709 : SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, sws_getCoefficients(colorspace), 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  const int bytes = c.ten_bit ? 2 : 1;
  const uint8_t* src[4] = {raw.data(), raw.data() + size_t(kW) * kH * bytes, nullptr, nullptr};
  const int src_stride[4] = {int(kW) * bytes, int(kW) * bytes, 0, 0};
  std::vector<uint8_t> out(size_t(c.out_w) * c.out_h * 4);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {int(c.out_w) * 4, 0, 0, 0};
  double elapsed = 0, cpu = 0;
  for (uint32_t i = 0; i <= frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    sws_scale(sws, src, src_stride, 0, int(c.region_h != 0 ? c.region_h : kH), dst, dst_stride);
    if (i > 0) elapsed += seconds_since(t0), cpu += cpu_seconds() - c0;
  }
  sws_freeContext(sws);
  return elapsed > 0 ? Rate{frames / elapsed, cpu * 1e3 / frames} : Rate{0, 0};
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t frames = 20;
  int core = -1;
  const char* only = nullptr;  // one case by name, for profiling it
  uint32_t threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--threads") == 0) threads = uint32_t(std::atoi(argv[i + 1]));
  }
  if (threads == 0 || threads > kGpuPoolMaxThreads) threads = 1;
  if (frames == 0) frames = 1;
  // Before the device starts its pool, so that its thread inherits the core.
  const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  core = bench_pin_core(core, "bench_convert");
  const Case cases[] = {
      {"nv12_bt709", false, 1, 1, 1, kW, kH, 0, 0, 0},
      {"nv12_bt709_edge", false, 1, 1, 1, kW, kH, 1, 0, 0},
      {"nv12_1440_bilinear", false, 1, 1, 1, 1440, 810, 0, 0, 0},
      {"nv12_1440_edge", false, 1, 1, 1, 1440, 810, 1, 0, 0},
      {"p010_sdr", true, 1, 1, 1, kW, kH, 0, 0, 0},
      {"p010_pq", true, 9, 9, 16, kW, kH, 0, 0, 0},
      {"p010_hlg", true, 9, 9, 18, kW, kH, 0, 0, 0},
      {"nv12_neural_1080", false, 1, 1, 1, kW, kH, 2, 480, 270},
  };
  for (const Case& c : cases) {
    if (only != nullptr && std::strcmp(only, c.name) != 0) continue;
    const std::vector<uint8_t> raw = make_picture(c.ten_bit);
    // The pool's threads take the processors the process was given.
    if (threads > 1) sched_setaffinity(0, sizeof allowed, &allowed);
    const Rate v = velio_rate(c, raw, frames, threads);
    bench_pin_core(core, "bench_convert");
    const Rate p = peer_rate(c, raw, frames);
    std::printf("{\"case\": \"%s\", \"threads\": %u, \"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f, "
                "\"velio_cpu_ms\": %.2f, \"peer_cpu_ms\": %.2f}\n",
                c.name, threads, v.fps, p.fps, p.fps > 0 ? v.fps / p.fps : 0.0, v.cpu_ms, p.cpu_ms);
    std::fflush(stdout);
  }
  return 0;
}
