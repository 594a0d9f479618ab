// bench_decode FILE...: each file's video decoded through the GPU decode
// session (parser, DXVA builder, submit, fence, return) and through
// libavcodec alone with one thread, the samples read into memory first so
// that both time decoding only. One JSON line per clip: "file", "velio" and
// "peer" (pictures per second) and "ratio" (velio / peer). Without
// arguments it runs the clips of tests/fixtures/gpu.sh. On a machine shared
// with other work, run it several times and compare runs made side by side.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/core/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/input/mp4_emit.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/dxva_picture_params.h"
#include "engine/video/gpu_decoder_session.h"
#include "bench/decode/clip_peer.h"

using namespace media;
using namespace media::input;
using namespace media::video;

using velio_bench::Clip;
using velio_bench::load;
using velio_bench::run_peer;
using velio_bench::seconds_since;

namespace {

struct Session {
  core::Arena arena;
  platform::GpuDevice* device = nullptr;
  GpuDecoderSession session;
  H264Parser h264;
  HevcParser hevc;
  DxvaH264Picture h264_dxva;
  DxvaHevcPicture hevc_dxva;
  platform::Event event;
};

// A consumer's CPU wait: an event set when the decode fence reaches the
// picture's value, as a player's presenter would sleep on it.
void wait_and_return(Session* s, const DecodedFrame& f) {
  const uint64_t h = gpu_surface_handle(f.surface_index, f.surface_generation);
  while (gpu_decoder_poll_surface(&s->session, h, nullptr) == kGpuBusy) {
    platform::gpu_fence_set_event_on_completion(s->session.decode_fence, f.fence_value, &s->event);
    platform::WaitHandle w = platform::event_wait_handle(&s->event);
    platform::wait_any(&w, 1, 100);
  }
  gpu_decoder_hold_surface(&s->session,
                           SurfaceHold{f.surface_index, f.surface_generation, f.epoch, s->session.config.return_tag, 0});
}

// Through the session: pictures in flight until a reference or a surface is
// needed back, each returned as soon as its fence passes.
double run_velio(const Clip& clip) {
  static Session s;
  core::arena_release(&s.arena);
  core::arena_construct(&s.arena);
  core::arena_init(&s.arena, 64ll << 20);
  gpu_decoder_config_defaults(&s.session);
  h264_parser_construct(&s.h264);
  hevc_parser_construct(&s.hevc);
  platform::gpu_device_create(&s.device);
  if (s.event.fd <= 0) {
    uint32_t os_error = 0;
    platform::event_construct(&s.event);
    platform::event_create(&s.event, false, false, &os_error);
  }
  const bool avc = clip.track.codec == kCodecH264;
  avc ? h264_parser_init(&s.h264, &s.arena) : hevc_parser_init(&s.hevc, &s.arena);
  GpuDecoderConfig c = s.session.config;
  for (size_t at = 0; at < clip.sets.size();) {
    size_t next = at + 3;
    while (next + 2 < clip.sets.size() && !(clip.sets[next] == 0 && clip.sets[next + 1] == 0 && clip.sets[next + 2] == 1)) ++next;
    if (next + 2 >= clip.sets.size()) next = clip.sets.size();
    if (avc) h264_parse_parameter_set(&s.h264, &clip.sets[at + 3], next - at - 3);
    else hevc_parse_parameter_set(&s.hevc, HevcNalUnit{&clip.sets[at + 3], next - at - 3});
    at = next;
  }
  if (avc) {
    const H264Sps* sps = h264_parser_first_sps(&s.h264);
    c.kind = kGpuKindH264;
    c.coded_width = sps->coded_width;
    c.coded_height = sps->coded_height;
  } else {
    const HevcSps* sps = hevc_parser_first_sps(&s.hevc);
    c.kind = kGpuKindHevc;
    c.coded_width = sps->pic_width_in_luma_samples;
    c.coded_height = sps->pic_height_in_luma_samples;
    c.ten_bit = sps->bit_depth_luma_minus8 == 2;
  }
  c.bitstream_bytes = uint32_t(((uint64_t(clip.track.max_sample_size) + 1023 + 127) & ~uint64_t{127}) | 65536);
  c.bitstream_bytes = (c.bitstream_bytes + 127) & ~127u;
  if (gpu_decoder_configure(&s.session, &s.arena, s.device, nullptr, c) != kGpuOk) return 0;
  gpu_decoder_set_parameter_sets(&s.session, clip.sets.data(), uint32_t(clip.sets.size()));
  DecodedFrame in_flight[32];
  uint32_t head = 0;
  uint32_t count = 0;
  uint64_t pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clip.samples.size(); ++i) {
    const std::vector<uint8_t>& bytes = clip.samples[i];
    SampleRecord r{};
    r.pts = clip.pts[i];
    r.size = uint32_t(bytes.size());
    r.epoch = 1;
    const platform::BlockView view{bytes.data(), 0, uint32_t(bytes.size()), 0, 0, 0};
    GpuDecodeRequest request;
    if (avc) {
      if (h264_parse_access_unit(&s.h264, bytes.data(), bytes.size(), clip.track.nal_length_size) != kH264Ok) continue;
      dxva_fill_h264_picture_params(&s.h264_dxva, &request, *s.h264.picture, r, view);
    } else {
      if (hevc_parse_access_unit(&s.hevc, HevcNalUnit{bytes.data(), bytes.size()}, clip.track.nal_length_size) != kHevcOk) {
        continue;
      }
      dxva_fill_hevc_picture_params(&s.hevc_dxva, &request, *s.hevc.picture, r, view);
    }
    DecodedFrame f;
    GpuDecoderResult result;
    while ((result = gpu_decoder_submit_picture(&s.session, request, &f)) == kGpuBusy && count != 0) {
      wait_and_return(&s, in_flight[head]);
      head = (head + 1) % 32;
      --count;
    }
    if (result != kGpuSubmitted) return 0;
    in_flight[(head + count) % 32] = f;
    ++count;
    ++pictures;
    uint64_t removed[16];
    uint32_t removed_count = 0;
    const uint64_t h = gpu_surface_handle(f.surface_index, f.surface_generation);
    avc ? h264_finish_picture(&s.h264, h, removed, 16, &removed_count)
        : hevc_finish_picture(&s.hevc, h, removed, 16, &removed_count);
    for (uint32_t k = 0; k < removed_count; ++k) gpu_decoder_release_held_surface(&s.session, removed[k]);
  }
  while (count != 0) {
    wait_and_return(&s, in_flight[head]);
    head = (head + 1) % 32;
    --count;
  }
  const double t = seconds_since(start);
  gpu_decoder_close(&s.session);
  platform::gpu_release(s.device);
  s.device = nullptr;
  return double(pictures) / t;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gpu/bench_1080p_h264.mp4");
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gpu/bench_1080p_hevc.mp4");
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gpu/bench_362p_hevc10.mp4");
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gpu/bench_718p_h264.mp4");
  }
  av_log_set_level(AV_LOG_QUIET);
  int code = 0;
  for (const std::string& file : files) {
    Clip clip;
    if (!load(file.c_str(), &clip)) {
      std::fprintf(stderr, "bench_decode: cannot read %s (run tests/fixtures/gpu.sh)\n", file.c_str());
      code = 1;
      continue;
    }
    // Alternating runs, best of three each, so neither side gets a warmer machine.
    double velio = 0;
    double peer = 0;
    for (int round = 0; round < 3; ++round) {
      const double v = run_velio(clip);
      const double p = run_peer(clip);
      if (v > velio) velio = v;
      if (p > peer) peer = p;
    }
    std::printf("{\"file\":\"%s\",\"velio\":%.1f,\"peer\":%.1f,\"ratio\":%.3f}\n", file.c_str(), velio, peer,
                peer > 0 ? velio / peer : 0.0);
  }
  return code;
}
