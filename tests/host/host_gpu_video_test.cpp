// The host GPU decode adapter: files decoded on the CPU device's GPU, each
// published texture read through its shared handle after its ready fence
// and held against ffmpeg's own RGBA conversion; the source rectangle and
// the refusals that send the session back to the CPU paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "engine/core/host_gpu_video.h"
#include "engine/core/host_video.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "tests/core/test_support.h"
#include "tests/host/host_test_support.h"

namespace media::test {
namespace {

using core::HostSession;

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (n == 0) return 0;
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

std::vector<uint8_t> ffmpeg_rgba(const std::string& path, uint32_t w, uint32_t h, const std::string& matrix) {
  const std::string out = temp_path("gpu_ref.rgba");
  int status = 0;
  run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + path + "' -vf scale=" + std::to_string(w) + ":" +
                  std::to_string(h) + ":in_color_matrix=" + matrix +
                  // H.264 and HEVC site chroma on the left of each pair (chroma_loc 0).
                  ":in_h_chr_pos=0:in_v_chr_pos=128:flags=bilinear+full_chroma_int+accurate_rnd,format=rgba -f rawvideo '" + out + "'",
              &status);
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(out.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  return bytes;
}

// Reads the texture a picture was rendered into, as a host would: the
// newest ready texture, opened by its shared handle after its ready fence.
struct Reader {
  core::EngineHandle* engine = nullptr;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int64_t> pts;
  std::vector<uint32_t> flags;
  static int64_t callback(void* user, const MediaPicture* p) {
    auto* r = static_cast<Reader*>(user);
    r->flags.push_back(p->picture_flags);
    if ((p->picture_flags & 16) == 0) return 0;
    sdk::HostGpuVideo* g = &r->engine->host_gpu_video;
    render::OutputRingFrame frame;
    if (!render::output_ring_acquire(&g->ring, &frame)) return 0;
    platform::gpu_fence_wait_cpu(g->ring.producer_fence, frame.producer_value, nullptr, 5000);
    platform::GpuResource* texture = nullptr;
    const uint64_t handle = g->ring.entries[frame.index].handle.load();
    if (platform::gpu_open_shared_texture(g->device, handle, &texture) == platform::kHrOk) {
      platform::GpuPlacedFootprint layout;
      const uint8_t* bytes = platform::gpu_texture_plane(texture, 0, &layout);
      const uint32_t w = static_cast<uint32_t>(texture->desc.width), h = texture->desc.height;
      std::vector<uint8_t> rgba(size_t{w} * h * 4);
      for (uint32_t y = 0; y < h; ++y) std::memcpy(&rgba[size_t{y} * w * 4], bytes + size_t{y} * layout.row_pitch, w * 4);
      r->frames.push_back(std::move(rgba));
      r->pts.push_back(frame.presentation_time);
      platform::gpu_release(texture);
    }
    render::output_ring_release(&g->ring, frame.index, 0);
    return 0;
  }
};

MediaEngineConfig gpu_config(Reader* reader, uint32_t w, uint32_t h, uint32_t format) {
  MediaEngineConfig c = host_config();
  c.output_flags = MEDIA_OUTPUT_OFFSCREEN;
  c.output_width = w;
  c.output_height = h;
  c.output_format = format;
  c.picture_callback = Reader::callback;
  c.picture_user = reader;
  return c;
}

std::vector<int64_t> ffprobe_pts_order(const std::string& path) {
  int status = 0;
  const std::string text = run_command(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + path + "'", &status);
  std::vector<int64_t> pts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) pts.push_back(std::llround(std::stod(line) * 1e7));
  return pts;
}

TEST(HostGpuVideo, H264PicturesMatchFfmpegsConversion) {
  const std::string path = fixture("host/h264_b16.mp4");
  Reader reader;
  HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
  reader.engine = host.engine;
  ASSERT_EQ(host.open(path), MEDIA_OK) << host.engine->last_error.stage;
  HostSession* s = host.session();
  ASSERT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderGpu);
  run_host(s, 2.0);
  EXPECT_EQ(s->video_errors, 0u);
  const std::vector<int64_t> order = ffprobe_pts_order(path);
  ASSERT_EQ(order.size(), 10u);
  ASSERT_EQ(reader.frames.size(), order.size());
  const std::vector<uint8_t> reference = ffmpeg_rgba(path, 320, 180, "bt709");
  const size_t frame_bytes = 320 * 180 * 4;
  ASSERT_EQ(reference.size(), frame_bytes * order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_NEAR(reader.pts[i], order[i], 10) << i;
    const std::vector<uint8_t> theirs(reference.begin() + i * frame_bytes, reference.begin() + (i + 1) * frame_bytes);
    EXPECT_GE(psnr(reader.frames[i], theirs), 40.0) << i;
    EXPECT_EQ(reader.flags[i], i == 0 ? 16u | 4u : 16u) << i;
  }
}

TEST(HostGpuVideo, SourceRectangleCases) {
  struct Case {
    const char* name;
    float zoom, cx, cy;
    sdk::HostGpuRect want;
  } cases[] = {
      {"zoom 1 centred", 1.0f, 0.5f, 0.5f, {0, 0, 1920, 1080}},
      {"zoom below 1 counts as 1", 0.5f, 0.5f, 0.5f, {0, 0, 1920, 1080}},
      {"zoom 4 top left", 4.0f, 0.0f, 0.0f, {0, 0, 480, 270}},
      {"zoom 4 bottom right", 4.0f, 1.0f, 1.0f, {1440, 810, 1920, 1080}},
  };
  for (const Case& k : cases) {
    const sdk::HostGpuRect r = sdk::host_gpu_source_rect(0, 0, 1920, 1080, k.zoom, k.cx, k.cy);
    EXPECT_EQ(r.left, k.want.left) << k.name;
    EXPECT_EQ(r.top, k.want.top) << k.name;
    EXPECT_EQ(r.right, k.want.right) << k.name;
    EXPECT_EQ(r.bottom - r.top, (k.want.bottom - k.want.top + 1) & ~1u) << k.name;
  }
  // An odd visible edge keeps the left and top even and the size rounded up to even.
  const sdk::HostGpuRect odd = sdk::host_gpu_source_rect(0, 0, 1000, 563, 3.0f, 0.5f, 0.5f);
  EXPECT_EQ(odd.left % 2, 0u);
  EXPECT_EQ(odd.top % 2, 0u);
  EXPECT_EQ((odd.right - odd.left) % 2, 0u);
  EXPECT_EQ((odd.bottom - odd.top) % 2, 0u);
}

TEST(HostGpuVideo, RefusedPreparesFallBack) {
  struct Case {
    const char* name;
    void (*arrange)();
    uint32_t kind;
  } cases[] = {
      {"typed stores refused", [] { platform::gpu_refuse_typed_uav_stores(true); }, core::kHostDecoderCpu},
      {"device creation fails", [] { platform::gpu_inject_device_creation_failures(1); }, core::kHostDecoderCpu},
      {"all well", [] {}, core::kHostDecoderGpu},
  };
  for (const Case& k : cases) {
    Reader reader;
    HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
    reader.engine = host.engine;
    k.arrange();
    ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK) << k.name;
    platform::gpu_refuse_typed_uav_stores(false);
    platform::gpu_inject_device_creation_failures(0);
    EXPECT_EQ(core::host_video_decoder_kind(host.session()), k.kind) << k.name;
  }
}

}  // namespace
}  // namespace media::test
