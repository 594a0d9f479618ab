// bench_snapshot [--frames N] [--core C]: one 1080p 4:2:0 picture made into
// a 24-bit BMP in memory, one JSON line {"case", "velio", "peer" (snapshots
// per second), "ratio"}. velio runs snapshot_rows_yuv and the BMP writer
// (with its frame hash) into a memory sink; the peer is libswscale's
// yuv420p -> bgr24 (point sampling, BT.709 limited range, one thread) and
// libavcodec's BMP encoder. The process is pinned to one core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_pin.h"
#include "engine/render/snapshot_files.h"

using namespace media::render;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gradients, edges and noise in every plane, tightly packed.
std::vector<uint8_t> make_picture() {
  // Room for 2,073,600 luma bytes and two chroma planes of 518,400 each, 3,110,400 in all.
  std::vector<uint8_t> raw(size_t(kW) * kH * 3 / 2);
  // The fixed seed gives the same noise, and so the same picture, on every run.
  std::mt19937 rng(11);
  // One pattern runs through all three planes as if each row were 1920 wide, so in the chroma part
  // two 960-byte rows share one sweep of x.
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint32_t x = uint32_t(i % kW), y = uint32_t(i / kW);
    // The sum lies in 16 to 238. The mirroring on the next line turns that into 13 to 235, so
    // neither form wraps when cut to a byte.
    uint32_t v = 16 + ((x / 3 + y / 5) % 220) + (rng() & 3);
    if (((x / 64) + (y / 64)) % 2) v = 235 - (v - 16);
    raw[i] = uint8_t(v);
  }
  return raw;
}

// Fixed-size target: `bytes` is sized once by the owner, and `used` is both the fill level and the
// next write offset.
struct MemorySink {
  std::vector<uint8_t> bytes;
  uint64_t used = 0;
};

// A block that does not fit is refused whole, with nothing copied and `used` unchanged.
bool sink_write(void* context, const uint8_t* data, uint64_t count) {
  auto* s = static_cast<MemorySink*>(context);
  if (s->used + count > s->bytes.size()) return false;
  std::memcpy(s->bytes.data() + s->used, data, count);
  s->used += count;
  return true;
}

// Makes frames + 1 pictures and times all but the first. A failed write ends the run with a rate
// of 0.
double velio_rate(const std::vector<uint8_t>& raw, uint32_t frames) {
  auto scratch = std::make_unique<SnapshotScratch>();
  MemorySink sink;
  // 54 bytes of BMP headers plus 1080 rows of 5760 bytes. 5760 is a multiple of 4, so rows need no
  // padding and the file is 6,220,854 bytes.
  sink.bytes.resize(54 + size_t(kW) * 3 * kH);
  const uint8_t* luma = raw.data();
  const uint8_t* cb = luma + size_t(kW) * kH;
  const uint8_t* cr = cb + size_t(kW) * kH / 4;
  const SnapshotRowsYuv rows{luma, cb, cr, kW, kW / 2, 0, 0, kW, kH, {1, 0, 0, 1}};
  double elapsed = 0;
  uint64_t hash = 0;
  for (uint32_t i = 0; i <= frames; ++i) {
    // Rewinding reuses the same memory. Without it the second picture would overrun the sink and
    // the write would fail.
    sink.used = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (!bmp_write_rows(scratch.get(), kW, kH, snapshot_rows_yuv, &rows, SnapshotWriter{sink_write, &sink}, &hash)) {
      return 0;
    }
    // Pass 0 is a warm-up that touches the buffers for the first time, so its time is dropped.
    if (i > 0) elapsed += seconds_since(t0);
  }
  return elapsed > 0 ? frames / elapsed : 0;
}

// Converts into one reused frame and encodes it, with the same untimed first pass as velio_rate.
// Any failure gives 0.
double peer_rate(const std::vector<uint8_t>& raw, uint32_t frames) {
  SwsContext* sws = sws_alloc_context();
  if (sws == nullptr) return 0;
  // The options have to be set before sws_init_context, which builds the conversion from them.
  av_opt_set_int(sws, "srcw", kW, 0);
  av_opt_set_int(sws, "srch", kH, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(sws, "dstw", kW, 0);
  av_opt_set_int(sws, "dsth", kH, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_BGR24, 0);
  av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
  av_opt_set_int(sws, "threads", 1, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) {
    sws_freeContext(sws);
    return 0;
  }
  // The 0 after the first table marks limited-range input and the 1 after the second full-range
  // output. Brightness is 0, and 1 << 16 is 1.0 for contrast and saturation.
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_BMP);
  // A missing encoder leaves `enc` null, which skips the measurement but still reaches the shared
  // clean-up below.
  AVCodecContext* enc = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  double result = 0;
  if (enc != nullptr && frame != nullptr && packet != nullptr) {
    enc->width = kW;
    enc->height = kH;
    enc->pix_fmt = AV_PIX_FMT_BGR24;
    enc->time_base = AVRational{1, 25};
    enc->thread_count = 1;
    frame->format = AV_PIX_FMT_BGR24;
    frame->width = kW;
    frame->height = kH;
    // av_frame_get_buffer sizes the planes from the format, width and height set above. The 0 lets
    // the library choose the alignment.
    if (avcodec_open2(enc, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
      const uint8_t* src[4] = {raw.data(), raw.data() + size_t(kW) * kH, raw.data() + size_t(kW) * kH * 5 / 4,
                               nullptr};
      const int src_stride[4] = {int(kW), int(kW / 2), int(kW / 2), 0};
      double elapsed = 0;
      bool ok = true;
      for (uint32_t i = 0; i <= frames && ok; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        sws_scale(sws, src, src_stride, 0, kH, frame->data, frame->linesize);
        frame->pts = i;
        // The BMP encoder holds no frames back, so each frame sent yields its packet at once.
        ok = avcodec_send_frame(enc, frame) == 0 && avcodec_receive_packet(enc, packet) == 0;
        av_packet_unref(packet);
        if (i > 0) elapsed += seconds_since(t0);
      }
      if (ok && elapsed > 0) result = frames / elapsed;
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  sws_freeContext(sws);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t frames = 20;
  int core = -1;
  // Arguments are read as name and value pairs. A last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
  }
  if (frames == 0) frames = 1;
  bench_pin_core(core, "bench_snapshot");
  const std::vector<uint8_t> raw = make_picture();
  const double v = velio_rate(raw, frames);
  const double p = peer_rate(raw, frames);
  // A peer rate of 0 means that side failed, and the ratio is then printed as 0 instead of
  // dividing by it.
  std::printf("{\"case\": \"bmp_1080p\", \"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f}\n", v, p,
              p > 0 ? v / p : 0.0);
  return 0;
}
