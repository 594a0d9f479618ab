// bench_decode FILE...: each file's video decoded through the GPU decode
// session (parser, DXVA builder, submit, fence, return) and through
// libavcodec alone with one thread, the samples read into memory first so
// that both time decoding only, each side with its decoder's memory warm
// from the pass before. One JSON line per clip: "file", "velio" and
// "peer" (pictures per second) and "ratio" (velio / peer). Without
// arguments it runs the clips of tests/fixtures/gpu.sh. On a machine shared
// with other work, run it several times and compare runs made side by side.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/base/arena.h"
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
  core::Arena arena;        // the session's records, for the whole clip
  core::Arena parse_arena;  // the parser's, anew for every pass
  platform::GpuDevice* device = nullptr;
  GpuDecoderSession session;
  H264Parser h264;
  HevcParser hevc;
  DxvaH264Picture h264_dxva;
  DxvaHevcPicture hevc_dxva;
  platform::Event event;
};

// A fresh parser that knows the clip's parameter sets.
void parse_sets(Session* s, const Clip& clip) {
  const bool avc = clip.track.codec == kCodecH264;
  core::arena_reset(&s->parse_arena);
  h264_parser_construct(&s->h264);
  hevc_parser_construct(&s->hevc);
  avc ? h264_parser_init(&s->h264, &s->parse_arena) : hevc_parser_init(&s->hevc, &s->parse_arena);
  for (size_t at = 0; at < clip.sets.size();) {
    size_t next = at + 3;
    while (next + 2 < clip.sets.size() && !(clip.sets[next] == 0 && clip.sets[next + 1] == 0 && clip.sets[next + 2] == 1)) ++next;
    if (next + 2 >= clip.sets.size()) next = clip.sets.size();
    if (avc) h264_parse_parameter_set(&s->h264, &clip.sets[at + 3], next - at - 3);
    else hevc_parse_parameter_set(&s->hevc, HevcNalUnit{&clip.sets[at + 3], next - at - 3});
    at = next;
  }
}

// The session for a clip, configured from its first sequence set, as the
// player keeps one for a whole file.
bool open_velio(Session* s, const Clip& clip) {
  core::arena_construct(&s->arena);
  core::arena_construct(&s->parse_arena);
  if (!core::arena_init(&s->arena, 64ll << 20) || !core::arena_init(&s->parse_arena, 16ll << 20)) return false;
  gpu_decoder_config_defaults(&s->session);
  if (platform::gpu_device_create(&s->device) != platform::kHrOk) return false;
  uint32_t os_error = 0;
  platform::event_construct(&s->event);
  if (!platform::event_create(&s->event, false, false, &os_error)) return false;
  parse_sets(s, clip);
  GpuDecoderConfig c = s->session.config;
  if (clip.track.codec == kCodecH264) {
    const H264Sps* sps = h264_parser_first_sps(&s->h264);
    if (sps == nullptr) return false;
    c.kind = kGpuKindH264;
    c.coded_width = sps->coded_width;
    c.coded_height = sps->coded_height;
  } else {
    const HevcSps* sps = hevc_parser_first_sps(&s->hevc);
    if (sps == nullptr) return false;
    c.kind = kGpuKindHevc;
    c.coded_width = sps->pic_width_in_luma_samples;
    c.coded_height = sps->pic_height_in_luma_samples;
    c.ten_bit = sps->bit_depth_luma_minus8 == 2;
  }
  c.bitstream_bytes = uint32_t(((uint64_t(clip.track.max_sample_size) + 1023 + 127) & ~uint64_t{127}) | 65536);
  c.bitstream_bytes = (c.bitstream_bytes + 127) & ~127u;
  if (gpu_decoder_configure(&s->session, &s->arena, s->device, nullptr, c) != kGpuOk) return false;
  return gpu_decoder_set_parameter_sets(&s->session, clip.sets.data(), uint32_t(clip.sets.size())) == kGpuOk;
}

void close_velio(Session* s) {
  gpu_decoder_close(&s->session);
  platform::gpu_release(s->device);
  s->device = nullptr;
  platform::event_destroy(&s->event);
  core::arena_release(&s->parse_arena);
  core::arena_release(&s->arena);
}

// Until the decode fence passes `value`, asleep on an event in slices of
// 100 ms; false when the device is gone or nothing moved for 10 s.
bool wait_decoded(Session* s, uint64_t value) {
  uint64_t seen = 0;
  for (uint32_t idle = 0; idle < 100;) {
    const uint64_t done = platform::gpu_fence_completed(s->session.decode_fence);
    if (done == UINT64_MAX) return false;
    if (done >= value) return true;
    idle = done == seen ? idle + 1 : 0;
    seen = done;
    platform::gpu_fence_set_event_on_completion(s->session.decode_fence, value, &s->event);
    platform::WaitHandle w = platform::event_wait_handle(&s->event);
    platform::wait_any(&w, 1, 100);
  }
  return false;
}

// One pass over the clip through the session, in epoch `epoch` (every pass
// after the first starts with a flush, as a seek does). The bench reads no
// picture, as the peer reads none, so its consumer hands every picture
// straight back with consumer fence 0 (no GPU work of its own on it): the
// session may then start a picture on a reference still being decoded, and
// up to the surface count of pictures are in flight. Only when no surface is
// free does the submitting thread sleep, until the decode fence moves on.
// The time ends when the last picture is complete.
double run_velio(Session* s, const Clip& clip, uint32_t epoch) {
  if (epoch != s->session.current_epoch && gpu_decoder_flush(&s->session, epoch) != kGpuOk) return 0;
  parse_sets(s, clip);
  const auto start = std::chrono::steady_clock::now();
  const bool avc = clip.track.codec == kCodecH264;
  uint64_t pictures = 0;
  uint64_t last_fence = 0;
  for (size_t i = 0; i < clip.samples.size(); ++i) {
    const std::vector<uint8_t>& bytes = clip.samples[i];
    SampleRecord r{};
    r.pts = clip.pts[i];
    r.size = uint32_t(bytes.size());
    r.epoch = epoch;
    const platform::BlockView view{bytes.data(), 0, uint32_t(bytes.size()), 0, 0, 0};
    GpuDecodeRequest request;
    if (avc) {
      if (h264_parse_access_unit(&s->h264, bytes.data(), bytes.size(), clip.track.nal_length_size) != kH264Ok) continue;
      dxva_fill_h264_picture_params(&s->h264_dxva, &request, *s->h264.picture, r, view);
    } else {
      if (hevc_parse_access_unit(&s->hevc, HevcNalUnit{bytes.data(), bytes.size()}, clip.track.nal_length_size) !=
          kHevcOk) {
        continue;
      }
      dxva_fill_hevc_picture_params(&s->hevc_dxva, &request, *s->hevc.picture, r, view);
    }
    DecodedFrame f;
    GpuDecoderResult result;
    // Busy with everything submitted complete would never clear. A wait
    // lasts until half of what is in flight is done, so the submitting
    // thread wakes a few times per pool rather than once per picture.
    for (;;) {
      result = gpu_decoder_submit_picture(&s->session, request, &f);
      const uint64_t done = platform::gpu_fence_completed(s->session.decode_fence);
      if (result != kGpuBusy || done >= last_fence) break;
      if (!wait_decoded(s, done + (last_fence - done + 1) / 2)) return 0;
    }
    if (result != kGpuSubmitted) return 0;
    last_fence = f.fence_value;
    ++pictures;
    gpu_decoder_hold_surface(&s->session,
                             SurfaceHold{f.surface_index, f.surface_generation, f.epoch, s->session.config.return_tag, 0});
    uint64_t removed[16];
    uint32_t removed_count = 0;
    const uint64_t h = gpu_surface_handle(f.surface_index, f.surface_generation);
    avc ? h264_finish_picture(&s->h264, h, removed, 16, &removed_count)
        : hevc_finish_picture(&s->hevc, h, removed, 16, &removed_count);
    for (uint32_t k = 0; k < removed_count; ++k) gpu_decoder_release_held_surface(&s->session, removed[k]);
  }
  if (!wait_decoded(s, last_fence)) return 0;
  return double(pictures) / seconds_since(start);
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
  // Memory a decoder frees stays with the C library for the next pass, on
  // either side and on any thread: without this, whichever side happens to
  // free large blocks last lets the other keep its pages, and the other
  // takes a page fault for every page it touches again.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int code = 0;
  for (const std::string& file : files) {
    Clip clip;
    if (!load(file.c_str(), &clip)) {
      std::fprintf(stderr, "bench_decode: cannot read %s (run tests/fixtures/gpu.sh)\n", file.c_str());
      code = 1;
      continue;
    }
    // Alternating runs, best of five each, so neither side gets a warmer
    // machine. Both sides keep their decoder's memory from pass to pass (the
    // peer's comes back from the C library's heap on the same thread).
    static Session session;
    if (!open_velio(&session, clip)) {
      std::fprintf(stderr, "bench_decode: the decode session refused %s\n", file.c_str());
      close_velio(&session);
      code = 1;
      continue;
    }
    double velio = 0;
    double peer = 0;
    for (uint32_t round = 0; round < 5; ++round) {
      const double v = run_velio(&session, clip, round + 1);
      const double p = run_peer(clip);
      if (v > velio) velio = v;
      if (p > peer) peer = p;
    }
    close_velio(&session);
    std::printf("{\"file\":\"%s\",\"velio\":%.1f,\"peer\":%.1f,\"ratio\":%.3f}\n", file.c_str(), velio, peer,
                peer > 0 ? velio / peer : 0.0);
  }
  return code;
}
