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

using namespace media;
using namespace media::input;
using namespace media::video;

namespace {

struct Clip {
  TrackInfo track;
  std::vector<uint8_t> sets;  // Annex B parameter sets
  std::vector<std::vector<uint8_t>> samples;
  std::vector<int64_t> pts;
};

struct Loader {
  ContainerReader reader;
  platform::FileBlockSource source;
  Clip* clip;
  uint32_t track_id;
};

bool load_sink(void* context, const SampleRecord* r) {
  auto* l = static_cast<Loader*>(context);
  if (l->track_id != 0 && r->track_id == l->track_id) {
    platform::BlockView view;
    if (l->source.poll(platform::BlockTicket{r->lease_index, r->lease_generation}, &view) == platform::kBlockReady) {
      const uint8_t* p = view.data + r->view_offset;
      l->clip->samples.emplace_back(p, p + r->size);
      l->clip->pts.push_back(r->pts);
    }
  }
  container_release_lease(&l->reader, r);
  return true;
}

bool load(const char* path, Clip* clip) {
  static core::Arena arena;
  core::arena_release(&arena);
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, 160ll << 20)) return false;
  static Loader l;
  container_reader_init(&l.reader);
  platform::file_block_source_init(&l.source);
  l.clip = clip;
  l.track_id = 0;
  if (!platform::file_block_source_open(&l.source, &arena, path, platform::kFileSourceDefaultRequest) ||
      !container_configure(&l.reader, &arena, &l.source, ContainerOptions{16, 96ull << 20, 1})) {
    return false;
  }
  for (;;) {
    const ReaderStepResult r = container_step(&l.reader, &l, load_sink);
    if (r == kStepFailed) return false;
    if (l.track_id == 0 && l.reader.kind == kContainerIsoBmff && mp4_is_seekable(&l.reader.mp4)) {
      for (uint32_t i = 0; i < container_track_count(&l.reader); ++i) {
        const TrackInfo* t = container_track(&l.reader, i);
        if (t->kind == kTrackVideo && (t->codec == kCodecH264 || t->codec == kCodecHevc)) {
          clip->track = *t;
          l.track_id = t->track_id;
          std::vector<uint8_t> unit;
          for (uint32_t k = 0; k < t->config_unit_count; ++k) {
            unit.resize(t->config_units[k].length);
            platform::file_block_source_read_at(&l.source, t->config_units[k].position, unit.data(), uint32_t(unit.size()));
            clip->sets.insert(clip->sets.end(), {0, 0, 1});
            clip->sets.insert(clip->sets.end(), unit.begin(), unit.end());
          }
          break;
        }
      }
      if (l.track_id == 0) return false;
      mp4_seek(&l.reader.mp4, 0, 0);
    }
    if (r == kStepEnd) break;
  }
  container_close(&l.reader);
  platform::file_block_source_close(&l.source);
  return !clip->samples.empty();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// libavcodec alone: the same Annex B access units, one thread.
double run_peer(const Clip& clip) {
  const AVCodec* codec = avcodec_find_decoder(clip.track.codec == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  c->thread_type = 0;
  avcodec_open2(c, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> annexb;
  const uint32_t ls = clip.track.nal_length_size;
  for (size_t i = 0; i < clip.samples.size(); ++i) {
    std::vector<uint8_t> out = i == 0 ? clip.sets : std::vector<uint8_t>();
    const std::vector<uint8_t>& s = clip.samples[i];
    for (size_t at = 0; at + ls <= s.size();) {
      uint32_t n = 0;
      for (uint32_t k = 0; k < ls; ++k) n = (n << 8) | s[at + k];
      at += ls;
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), s.begin() + long(at), s.begin() + long(at + n));
      at += n;
    }
    out.resize(out.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    annexb.push_back(std::move(out));
  }
  uint64_t pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& a : annexb) {
    pkt->data = const_cast<uint8_t*>(a.data());
    pkt->size = int(a.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    avcodec_send_packet(c, pkt);
    while (avcodec_receive_frame(c, frame) == 0) ++pictures;
  }
  avcodec_send_packet(c, nullptr);
  while (avcodec_receive_frame(c, frame) == 0) ++pictures;
  const double t = seconds_since(start);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return double(pictures) / t;
}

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
