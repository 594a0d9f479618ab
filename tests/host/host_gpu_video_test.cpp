// The host GPU decode adapter: files decoded on the CPU device's GPU, each
// published texture read through its shared handle after its ready fence
// and held against ffmpeg's own RGBA conversion; the source rectangle and
// the refusals that send the session back to the CPU paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <vector>

#include "engine/host/host_gpu_video.h"
#include "engine/host/host_video.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "engine/platform/status.h"
#include "engine/video/colour_description.h"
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

std::vector<uint8_t> ffmpeg_rgba(const std::string& path, uint32_t w, uint32_t h, const std::string& matrix,
                                 uint32_t frames = 0) {
  const std::string out = temp_path("gpu_ref.rgba");
  int status = 0;
  run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + path + "' -vf scale=" + std::to_string(w) + ":" +
                  std::to_string(h) + ":in_color_matrix=" + matrix +
                  // H.264 and HEVC site chroma on the left of each pair (chroma_loc 0).
                  ":in_h_chr_pos=0:in_v_chr_pos=128:flags=bilinear+full_chroma_int+accurate_rnd,format=rgba " +
                  (frames != 0 ? "-frames:v " + std::to_string(frames) + " " : std::string()) + "-f rawvideo '" + out + "'",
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
  bool keep = false;  // acquire and never release
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int64_t> pts;
  std::vector<uint32_t> flags;
  std::vector<uint32_t> texture_flags, generations, widths, bytes_per_pixel;
  std::vector<uint32_t> held;  // ring indices acquired and kept
  static int64_t callback(void* user, const MediaPicture* p) {
    auto* r = static_cast<Reader*>(user);
    r->flags.push_back(p->picture_flags);
    if ((p->picture_flags & 16) == 0) return 0;
    sdk::HostGpuVideo* g = &r->engine->host_gpu_video;
    render::OutputRingFrame frame;
    if (!render::output_ring_acquire(&g->ring, &frame)) return 0;
    r->texture_flags.push_back(frame.flags);
    r->generations.push_back(frame.generation);
    if (r->keep) {
      r->held.push_back(frame.index);
      return 0;
    }
    // The CPU device converts a 1080p picture in seconds under the
    // sanitizers on a loaded machine: a texture read before its ready
    // fence holds the picture before it (or part of it).
    const bool ready = platform::gpu_fence_wait_cpu(g->ring.producer_fence, frame.producer_value, nullptr, 120000);
    EXPECT_TRUE(ready) << "ready fence of the texture at " << frame.presentation_time;
    platform::GpuResource* texture = nullptr;
    const uint64_t handle = g->ring.entries[frame.index].handle.load();
    if (platform::gpu_open_shared_texture(g->device, handle, &texture) == platform::kHrOk) {
      platform::GpuPlacedFootprint layout;
      const uint8_t* bytes = platform::gpu_texture_plane(texture, 0, &layout);
      const uint32_t w = static_cast<uint32_t>(texture->desc.width), h = texture->desc.height;
      const uint32_t bpp = texture->desc.format == platform::kFormatR16G16B16A16Float ? 8 : 4;
      std::vector<uint8_t> rgba(size_t{w} * h * bpp);
      for (uint32_t y = 0; y < h; ++y)
        std::memcpy(&rgba[size_t{y} * w * bpp], bytes + size_t{y} * layout.row_pitch, size_t{w} * bpp);
      r->widths.push_back(w);
      r->bytes_per_pixel.push_back(bpp);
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

TEST(HostGpuVideo, PrepareReorderDepthAndBitstreamSize) {
  // The open froze the session's arena: these prepares take an arena of
  // their own, which outlives the engine whose adapter refers into it.
  struct OwnArena {
    core::Arena arena;
    OwnArena() {
      core::arena_construct(&arena);
      core::arena_init(&arena, 16 << 20);
    }
    ~OwnArena() { core::arena_destroy(&arena); }
  } own;
  Reader reader;
  HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
  reader.engine = host.engine;
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  HostSession* s = host.session();
  sdk::HostGpuVideo& g = host.engine->host_gpu_video;
  input::TrackInfo track = s->video_track;
  struct Case {
    const char* name;
    uint32_t reorder;
    uint64_t largest_sample;
    bool prepared;
    uint32_t bitstream_bytes;
  } cases[] = {
      {"reorder 7 leaves no output slot spare", 7, 5000, false, 0},
      {"reorder 6 proceeds", 6, 100000, true, (100000 + 1023) / 128 * 128},
      {"no largest size: 8 MiB", 0, 0, true, ((8u << 20) + 1023) / 128 * 128},
      {"a small largest size: 64 KiB", 2, 100, true, 65536},
  };
  for (const Case& k : cases) {
    track.max_sample_size = static_cast<uint32_t>(k.largest_sample);
    EXPECT_EQ(g.prepare(&own.arena, &track, 320, 192, 180, 0, k.reorder), k.prepared) << k.name;
    EXPECT_EQ(g.prepared, k.prepared ? 1 : 0) << k.name;
    if (k.prepared) {
      EXPECT_EQ(g.decoder.config.bitstream_bytes, k.bitstream_bytes) << k.name;
    }
  }
  // A seek's epoch is taken once; the same epoch again answers false but
  // still frees every output slot.
  const uint32_t epoch = g.decoder.current_epoch + 1;
  EXPECT_TRUE(g.reset(epoch));
  g.slots[3].in_use = 1;
  EXPECT_FALSE(g.reset(epoch));
  for (const sdk::HostGpuOutputSlot& slot : g.slots) EXPECT_EQ(slot.in_use, 0u);
  EXPECT_EQ(g.decoder.current_epoch, epoch);
}

// ffprobe's name of a colour field as its H.273 code point (2 unknown).
uint32_t ffprobe_colour(const std::string& path, const std::string& entry) {
  int status = 0;
  std::string name = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                                     " -of default=nw=1:nk=1 '" + path + "'",
                                 &status);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  const struct {
    const char* name;
    uint32_t code;
  } codes[] = {{"bt709", 1}, {"smpte2084", 16}, {"arib-std-b67", 18}, {"bt2020", 9}, {"bt2020nc", 9},
               {"smpte170m", 6}, {"bt470bg", 5}};
  for (const auto& c : codes)
    if (name == c.name) return c.code;
  return 2;
}

// The merged colour word of the newest picture the adapter copied.
uint32_t adapter_colour(const sdk::HostGpuVideo& g) {
  uint32_t colour = 0;
  uint64_t newest = 0;
  for (const sdk::HostGpuOutputSlot& slot : g.slots)
    if (slot.fence_value > newest && slot.frame.colour != 0) {
      newest = slot.fence_value;
      colour = slot.frame.colour;
    }
  return colour;
}

TEST(HostGpuVideo, HevcMainAndMain10WithPqAndHlgTags) {
  struct Case {
    const char* file;
    uint32_t w, h;
    const char* sdr_matrix;  // ffmpeg's matrix for the SDR comparison; null for HDR
    uint8_t ten_bit;
  } cases[] = {
      {"host/h264_b16.mp4", 320, 180, "bt709", 0},
      // Sharp chroma edges: its pictures are left to the H.264 comparison.
      {"host/hevc_b.mp4", 160, 96, nullptr, 0},
      {"host/hevc_pq.mp4", 192, 108, nullptr, 0},
      {"host/hevc10_hlg.mp4", 192, 108, nullptr, 1},
  };
  for (const Case& k : cases) {
    const std::string path = fixture(k.file);
    Reader reader;
    HostEngine host(gpu_config(&reader, k.w, k.h, MEDIA_OUTPUT_RGBA8));
    reader.engine = host.engine;
    ASSERT_EQ(host.open(path), MEDIA_OK) << k.file;
    HostSession* s = host.session();
    ASSERT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderGpu) << k.file;
    EXPECT_EQ(host.engine->host_gpu_video.ten_bit, k.ten_bit) << k.file;
    run_host(s, 2.0);
    EXPECT_EQ(s->video_errors, 0u) << k.file;
    const std::vector<int64_t> order = ffprobe_pts_order(path);
    ASSERT_EQ(reader.frames.size(), order.size()) << k.file;
    // Untagged pictures take the defaults of their height (BT.601 below 576 lines).
    auto or_default = [](uint32_t code) { return code != 2 ? code : 6u; };
    const uint32_t transfer = or_default(ffprobe_colour(path, "color_transfer"));
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_NEAR(reader.pts[i], order[i], 10) << k.file << " " << i;
      EXPECT_EQ(reader.texture_flags[i], transfer) << k.file << " " << i;
    }
    const video::ColourDescription colour = video::colour_description_unpack(adapter_colour(host.engine->host_gpu_video));
    EXPECT_EQ(colour.transfer, transfer) << k.file;
    EXPECT_EQ(colour.primaries, or_default(ffprobe_colour(path, "color_primaries"))) << k.file;
    EXPECT_EQ(colour.matrix, or_default(ffprobe_colour(path, "color_space"))) << k.file;
    if (k.sdr_matrix == nullptr) continue;
    const std::vector<uint8_t> reference = ffmpeg_rgba(path, k.w, k.h, k.sdr_matrix);
    const size_t frame_bytes = size_t{k.w} * k.h * 4;
    ASSERT_EQ(reference.size(), frame_bytes * order.size()) << k.file;
    for (size_t i = 0; i < order.size(); ++i) {
      const std::vector<uint8_t> theirs(reference.begin() + i * frame_bytes, reference.begin() + (i + 1) * frame_bytes);
      EXPECT_GE(psnr(reader.frames[i], theirs), 40.0) << k.file << " " << i;
    }
  }
}

TEST(HostGpuVideo, ColourDescriptionMergeCases) {
  struct Case {
    const char* name;
    uint8_t has_colour, has_range, full;
    uint32_t primaries, transfer, matrix;  // the container's
    uint32_t bitstream;                    // packed
    uint32_t height;
    uint32_t want;                         // packed
  } cases[] = {
      {"container wins", 1, 1, 0, 1, 1, 1, video::colour_description_pack(9, 16, 9, 1), 1080,
       video::colour_description_pack(1, 1, 1, 0)},
      {"container absent: bitstream", 0, 0, 0, 1, 1, 1, video::colour_description_pack(9, 18, 9, 1), 1080,
       video::colour_description_pack(9, 18, 9, 1)},
      {"values that do not count fall through", 1, 0, 1, 3, 3, 3, video::colour_description_pack(5, 6, 5, 1), 576,
       video::colour_description_pack(5, 6, 5, 1)},
      {"container without range keeps the bitstream's", 1, 0, 1, 9, 16, 9, video::colour_description_pack(2, 2, 2, 0),
       2160, video::colour_description_pack(9, 16, 9, 0)},
      {"container range", 1, 1, 1, 2, 2, 2, video::colour_description_pack(1, 1, 1, 0), 720,
       video::colour_description_pack(1, 1, 1, 1)},
      {"all unspecified above 576", 0, 0, 0, 2, 2, 2, video::colour_description_pack(2, 2, 2, 0), 720,
       video::colour_description_pack(1, 1, 1, 0)},
      {"all unspecified at 576", 0, 0, 0, 2, 2, 2, video::colour_description_pack(2, 2, 2, 0), 576,
       video::colour_description_pack(5, 6, 5, 0)},
      {"all unspecified below 576", 0, 0, 0, 2, 2, 2, video::colour_description_pack(2, 2, 2, 0), 480,
       video::colour_description_pack(6, 6, 6, 0)},
      {"BT.2020 primaries fill matrix and transfer", 0, 0, 0, 2, 2, 2, video::colour_description_pack(9, 2, 2, 0),
       480, video::colour_description_pack(9, 14, 9, 0)},
      {"BT.2020 matrix fills primaries", 0, 0, 0, 2, 2, 2, video::colour_description_pack(2, 16, 9, 0), 2160,
       video::colour_description_pack(9, 16, 9, 0)},
      {"matrix 0 counts, 22 primaries count", 0, 0, 0, 2, 2, 2, video::colour_description_pack(22, 13, 0, 1), 1080,
       video::colour_description_pack(22, 13, 0, 1)},
      {"transfer 19 does not count", 0, 0, 0, 2, 2, 2, video::colour_description_pack(1, 19, 1, 0), 1080,
       video::colour_description_pack(1, 1, 1, 0)},
  };
  for (const Case& k : cases) {
    input::TrackInfo track{};
    track.has_colour = k.has_colour;
    track.has_range = k.has_range;
    track.full_range = k.full;
    track.colour_primaries = uint16_t(k.primaries);
    track.transfer_characteristics = uint16_t(k.transfer);
    track.matrix_coefficients = uint16_t(k.matrix);
    EXPECT_EQ(video::colour_description_merge(track, k.bitstream, k.height), k.want) << k.name;
  }
  const video::ColourDescription d = video::colour_description_unpack(video::colour_description_pack(9, 18, 10, 1));
  EXPECT_EQ(d.primaries, 9);
  EXPECT_EQ(d.transfer, 18);
  EXPECT_EQ(d.matrix, 10);
  EXPECT_EQ(d.full_range, 1);
  EXPECT_EQ(d.present, 0);
  EXPECT_EQ(d.range_known, 0);
}

float half_to_float(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float v = 0.0f;
  if (exponent == 0) {
    v = std::ldexp(float(mantissa), -24);
  } else if (exponent < 31) {
    v = std::ldexp(float(mantissa | 1024), int(exponent) - 25);
  } else {
    v = mantissa == 0 ? INFINITY : NAN;
  }
  return sign ? -v : v;
}

// A texture of output format 1 (PQ BT.2020) or 2 (linear BT.709, 1.0 = 80
// nits) as the linear BT.709 light of the SDR picture it came from (white
// at 203 nits), 0..255; the 10-bit PQ steps near black are compared in
// light, where they are small, not in R'G'B', where they are not.
std::vector<uint8_t> linear_rgba(const std::vector<uint8_t>& texture, uint32_t format) {
  const size_t pixels = texture.size() / (format == 2 ? 8 : 4);
  std::vector<uint8_t> out(pixels * 4, 255);
  for (size_t i = 0; i < pixels; ++i) {
    double rgb[3];
    if (format == 1) {
      uint32_t word = 0;
      std::memcpy(&word, &texture[i * 4], 4);
      for (int c = 0; c < 3; ++c) {
        const double e = std::pow(((word >> (10 * c)) & 1023) / 1023.0, 1.0 / 78.84375);
        const double l = std::pow(std::max(e - 0.8359375, 0.0) / (18.8515625 - 18.6875 * e), 1.0 / 0.1593017578125);
        rgb[c] = l * 10000.0 / 203.0;
      }
      const double r = 1.6605 * rgb[0] - 0.5876 * rgb[1] - 0.0728 * rgb[2];
      const double g = -0.1246 * rgb[0] + 1.1329 * rgb[1] - 0.0083 * rgb[2];
      const double b = -0.0182 * rgb[0] - 0.1006 * rgb[1] + 1.1187 * rgb[2];
      rgb[0] = r, rgb[1] = g, rgb[2] = b;
    } else {
      for (int c = 0; c < 3; ++c) {
        uint16_t h = 0;
        std::memcpy(&h, &texture[i * 8 + 2 * c], 2);
        rgb[c] = half_to_float(h) / (203.0 * 0.0125);
      }
    }
    for (int c = 0; c < 3; ++c) out[i * 4 + c] = uint8_t(std::lround(255.0 * std::clamp(rgb[c], 0.0, 1.0)));
  }
  return out;
}

// Display R'G'B' (the power 2.4) as linear light, 0..255.
std::vector<uint8_t> linear_from_display(const uint8_t* rgba, size_t bytes) {
  std::vector<uint8_t> out(rgba, rgba + bytes);
  for (size_t i = 0; i < bytes; ++i)
    if (i % 4 != 3) out[i] = uint8_t(std::lround(255.0 * std::pow(rgba[i] / 255.0, 2.4)));
  return out;
}

TEST(HostGpuVideo, The1080pOutputFormats) {
  const std::string path = fixture("host/h264_b16.mp4");
  const std::vector<uint8_t> reference = ffmpeg_rgba(path, 1920, 1080, "bt709", 3);
  const size_t frame_bytes = size_t{1920} * 1080 * 4;
  ASSERT_GE(reference.size(), frame_bytes * 3);
  const uint32_t dxgi[] = {28, 24, 10};
  for (uint32_t format = 0; format < 3; ++format) {
    Reader reader;
    HostEngine host(gpu_config(&reader, 1920, 1080, format));
    reader.engine = host.engine;
    ASSERT_EQ(host.open(path), MEDIA_OK) << format;
    run_host(host.session(), 0.25);
    ASSERT_GE(reader.frames.size(), 2u) << format;
    render::OutputRingTextures textures;
    ASSERT_TRUE(render::output_ring_query_textures(&host.engine->host_gpu_video.ring, &textures)) << format;
    EXPECT_EQ(textures.format, dxgi[format]);
    EXPECT_EQ(textures.width, 1920u);
    EXPECT_EQ(textures.height, 1080u);
    // A render the busy ring skipped leaves its picture out: pictures are
    // matched to ffmpeg's by time (10 a second).
    uint32_t compared = 0;
    for (size_t i = 0; i < reader.frames.size(); ++i) {
      const size_t picture = size_t(std::llround(reader.pts[i] / 1e6));
      if (picture >= 3) continue;
      ++compared;
      const uint8_t* reference_frame = reference.data() + picture * frame_bytes;
      const std::vector<uint8_t> ours = format == 0 ? reader.frames[i] : linear_rgba(reader.frames[i], format);
      const std::vector<uint8_t> theirs = format == 0
                                              ? std::vector<uint8_t>(reference_frame, reference_frame + frame_bytes)
                                              : linear_from_display(reference_frame, frame_bytes);
      EXPECT_GE(psnr(ours, theirs), 40.0) << format << " " << i;
    }
    EXPECT_GE(compared, 2u) << format;
  }
}

TEST(HostGpuVideo, ResizeHeldTexturesAndRemoval) {
  const std::string path = fixture("host/h264_b16.mp4");
  {
    Reader reader;
    HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
    reader.engine = host.engine;
    ASSERT_EQ(host.open(path), MEDIA_OK);
    run_host(host.session(), 0.25);
    const size_t before = reader.frames.size();
    ASSERT_GE(before, 2u);
    host.engine->host_gpu_video.pending_output_size.store(uint64_t{160} << 32 | 90);
    run_host(host.session(), 2.0);
    ASSERT_GT(reader.frames.size(), before);
    EXPECT_EQ(reader.widths.front(), 320u);
    EXPECT_EQ(reader.widths.back(), 160u);
    EXPECT_GT(reader.generations.back(), reader.generations.front()) << "a new generation of textures";
  }
  {
    // The host holds every texture: three renders, then skipped ones.
    Reader reader;
    reader.keep = true;
    HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
    reader.engine = host.engine;
    ASSERT_EQ(host.open(path), MEDIA_OK);
    run_host(host.session(), 2.0);
    const sdk::HostGpuVideo& g = host.engine->host_gpu_video;
    EXPECT_EQ(reader.texture_flags.size(), 3u);
    ASSERT_GT(reader.flags.size(), 3u);
    EXPECT_EQ(g.renders_skipped, reader.flags.size() - 3);
    EXPECT_EQ(g.ring_skipped.load(), reader.flags.size() - 3);
    for (size_t i = 3; i < reader.flags.size(); ++i) EXPECT_EQ(reader.flags[i] & 16u, 0u) << i;
  }
  {
    // The device goes away mid-stream: the lost device never makes room
    // again, so the step fails (the decode chain) instead of offering the
    // same sample for ever, nothing waits for the lost device, and a new
    // open recovers on a new device.
    Reader reader;
    HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
    reader.engine = host.engine;
    ASSERT_EQ(host.open(fixture("host/h264_b16_3s.mp4")), MEDIA_OK);
    run_host(host.session(), 0.25);
    const size_t before = reader.flags.size();
    platform::GpuDevice* lost = host.engine->host_gpu_video.device;
    platform::gpu_device_inject_removal(lost, platform::kHrDeviceRemoved);
    const HostRun run = run_host(host.session(), 3.0);
    EXPECT_EQ(run.last_result, core::kHostStepFailed);
    EXPECT_LT(run.steps, 20u);
    EXPECT_EQ(host.session()->stage, core::kHostStageSampleRelease);
    EXPECT_STREQ(core::open_stage_name(1, host.session()->stage), "the decode chain failed");
    EXPECT_TRUE(host.engine->host_gpu_video.device_lost());
    EXPECT_FALSE(host.engine->host_gpu_video.can_decode());
    for (size_t i = before; i < reader.flags.size(); ++i) EXPECT_EQ(reader.flags[i] & 16u, 0u) << i;

    Reader again;
    host.engine->config.picture_user = &again;
    again.engine = host.engine;
    ASSERT_EQ(host.open(path), MEDIA_OK);
    EXPECT_EQ(core::host_video_decoder_kind(host.session()), core::kHostDecoderGpu);
    EXPECT_FALSE(host.engine->host_gpu_video.device_lost());
    EXPECT_FALSE(platform::gpu_device_is_removed(host.engine->host_gpu_video.device));
    const HostRun replay = run_host(host.session(), 2.0);
    EXPECT_EQ(replay.last_result, core::kHostStepEnded);
    EXPECT_EQ(again.frames.size(), 10u) << "every picture rendered on the new device";
  }
}

// Steps every 5 ms of host time from `start` for `seconds`, the GPU
// keeping up with each step (as it does at real time: the stand-in's
// device is slower than the simulated clock); answers the host time where
// it stopped.
int64_t step_from(HostSession* s, sdk::HostGpuVideo* g, int64_t start, double seconds) {
  const int64_t end = start + static_cast<int64_t>(seconds * 1e7);
  int64_t t = start;
  for (; t < end; t += 50000) {
    if (core::host_step(s, t) != core::kHostStepRunning) break;
    EXPECT_TRUE(sdk::host_gpu_video_wait(g, 10000));
  }
  return t;
}

// A ring texture whose last render has not finished is passed over for the
// next free one: no picture is skipped while another texture can take it.
// Every submission goes through the two staging rings, empty afterwards.
TEST(HostGpuVideo, BusyTextureLeavesTheOthersToRenderInto) {
  Reader reader;
  HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
  reader.engine = host.engine;
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  HostSession* s = host.session();
  sdk::HostGpuVideo& g = host.engine->host_gpu_video;
  ASSERT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderGpu);
  // The texture the next render would take first stays busy for ever.
  g.renders[(g.ring.last_written + 1) % sdk::kHostGpuRingTextures].fence_value = UINT64_MAX - 1;
  step_from(s, &g, 1000000000, 2.0);
  ASSERT_EQ(reader.flags.size(), 10u);
  for (size_t i = 0; i < reader.flags.size(); ++i) EXPECT_NE(reader.flags[i] & 16u, 0u) << i;
  EXPECT_EQ(g.renders_skipped, 0u);
  EXPECT_EQ(g.ring_skipped.load(), 0u);
  EXPECT_EQ(g.pictures_rendered, 10u);
  for (core::SpscRing* ring : {&g.decoded_ring, &g.submission_ring}) {
    ASSERT_NE(ring->header, nullptr);
    EXPECT_EQ(ring->capacity, sdk::kHostGpuStagingSlots);
    EXPECT_EQ(ring->slot_size, 64u);
    EXPECT_EQ(core::spsc_ring_count(ring), 0u);
  }
  EXPECT_EQ(g.pictures_decoded, 10u);
}

TEST(HostGpuVideo, HeldTexturesSkipRendersUntilOneIsReleased) {
  // 30 pictures: far more than the adapter's eight output slots, so a
  // picture whose render was skipped must still give its slot back.
  const std::string path = fixture("host/h264_b16_3s.mp4");
  Reader reader;
  reader.keep = true;
  HostEngine host(gpu_config(&reader, 320, 180, MEDIA_OUTPUT_RGBA8));
  reader.engine = host.engine;
  ASSERT_EQ(host.open(path), MEDIA_OK);
  HostSession* s = host.session();
  sdk::HostGpuVideo& g = host.engine->host_gpu_video;
  int64_t t = step_from(s, &g, 1000000000, 1.55);
  ASSERT_EQ(reader.held.size(), 3u);
  const size_t while_held = reader.flags.size();
  EXPECT_GE(while_held, 14u) << "decoding goes on while the host holds every texture";
  EXPECT_EQ(g.renders_skipped, while_held - 3);
  EXPECT_EQ(g.ring_skipped.load(), while_held - 3);
  // One texture back: the next picture renders into it.
  reader.keep = false;
  ASSERT_TRUE(render::output_ring_release(&host.engine->host_gpu_video.ring, reader.held[0], 0));
  t = step_from(s, &g, t, 3.0);
  EXPECT_EQ(reader.flags.size(), 30u);
  EXPECT_EQ(s->video_errors, 0u);
  ASSERT_GT(reader.flags.size(), while_held);
  for (size_t i = while_held; i < reader.flags.size(); ++i) EXPECT_NE(reader.flags[i] & 16u, 0u) << i;
  EXPECT_EQ(g.renders_skipped, while_held - 3) << "no skips once a texture came back";
  EXPECT_EQ(reader.frames.size(), reader.flags.size() - while_held);
}

}  // namespace
}  // namespace media::test
