// An I_PCM / skip H.264 stream written by the test writer, muxed into MP4
// by ffmpeg, with ffmpeg's own decode of it; and small file helpers.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/video/h264_pcm_writer.h"

namespace media::test {

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// Noise, or (smooth) gradients that any chroma upsampling reproduces alike.
inline PcmPlanes pattern_picture(const PcmStreamConfig& c, uint32_t seed, bool smooth = false) {
  PcmPlanes p;
  p.resize(16 * c.width_mbs, 16 * c.height_mbs);
  uint32_t x = seed * 2654435761u + 1;
  for (auto* plane : {&p.y, &p.u, &p.v}) {
    const uint32_t w = plane == &p.y ? p.width : p.width / 2;
    const uint32_t h = plane == &p.y ? p.height : p.height / 2;
    for (size_t i = 0; i < plane->size(); ++i) {
      x = x * 1103515245u + 12345u;
      const uint32_t col = static_cast<uint32_t>(i % w), row = static_cast<uint32_t>(i / w);
      (*plane)[i] = smooth ? static_cast<uint8_t>(40 + col * 120 / w + row * 40 / h + seed)
                           : static_cast<uint8_t>(x >> 24);
    }
  }
  return p;
}

// An I_PCM / skip stream as an MP4 file at 25 pictures/s, and ffmpeg's decode.
struct PcmFile {
  std::string mp4 = temp_path("pcm.mp4");
  std::vector<uint8_t> reference;  // yuv420p pictures
  uint32_t pictures = 0;
  // 80 x 48, or one macroblock cut to `visible` pixels a side.
  explicit PcmFile(bool smooth = false, uint32_t visible = 0) {
    PcmStreamConfig c;
    c.width_mbs = visible != 0 ? 1 : 5;
    c.height_mbs = visible != 0 ? 1 : 3;
    c.crop_right = c.crop_bottom = visible != 0 ? (16 - visible) / 2 : 0;
    const uint32_t mbs = c.width_mbs * c.height_mbs;
    std::vector<uint8_t> annexb;
    // Three-byte start codes: with four, ffmpeg's extraction leaves the next
    // code's leading zero on the picture parameter set in the avcC.
    auto add = [&](const std::vector<std::vector<uint8_t>>& units) {
      for (const auto& n : units) {
        annexb.insert(annexb.end(), {0, 0, 1});
        annexb.insert(annexb.end(), n.begin(), n.end());
      }
      ++pictures;
    };
    add({pcm_write_sps(c), pcm_write_pps(), pcm_write_idr(c, pattern_picture(c, 1, smooth), 0)});
    for (uint32_t k = 1; k < 8; ++k) {
      std::vector<bool> pcm(mbs, false);
      for (uint32_t m = k % 3; m < mbs; m += 3) pcm[m] = true;
      add({pcm_write_p(c, pattern_picture(c, 1 + k, smooth), pcm, k)});
    }
    const std::string h264 = temp_path("pcm.h264"), yuv = temp_path("pcm.yuv");
    write_file(h264, annexb);
    int status = 0;
    run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -framerate 25 -i '" + h264 +
                    "' -c copy '" + mp4 + "' && ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + mp4 +
                    "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'",
                &status);
    reference = read_bytes(yuv);
    std::remove(h264.c_str());
    std::remove(yuv.c_str());
  }
  ~PcmFile() { std::remove(mp4.c_str()); }
};

}  // namespace media::test
