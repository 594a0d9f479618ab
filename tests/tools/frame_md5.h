// The MD5 of a decoded picture as ffmpeg's framemd5 hashes it with -pix_fmt
// nv12 or p010le: the visible Y plane, then the interleaved UV plane, row by
// row without padding. Shared by the test tools that print pictures.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/gpu_decoder_session.h"
#include "tests/tools/md5.h"

namespace velio_test {

inline void decoded_frame_md5(const media::platform::GpuResource* tex, const media::video::DecodedFrame& f,
                              char hex[33]) {
  const uint32_t bpp = f.format == media::video::kFrameFormatP010 ? 2 : 1;
  Md5 m;
  md5_init(&m);
  media::platform::GpuPlacedFootprint y_layout;
  media::platform::GpuPlacedFootprint c_layout;
  const uint8_t* y = media::platform::gpu_texture_plane(tex, 0, &y_layout);
  const uint8_t* c = media::platform::gpu_texture_plane(tex, 1, &c_layout);
  for (uint32_t row = f.visible_top; row < f.visible_bottom; ++row) {
    md5_update(&m, y + uint64_t(row) * y_layout.row_pitch + uint64_t(f.visible_left) * bpp,
               uint64_t(f.visible_right - f.visible_left) * bpp);
  }
  const uint32_t c_left = f.visible_left / 2;
  const uint32_t c_right = (f.visible_right + 1) / 2;
  for (uint32_t row = f.visible_top / 2; row < (f.visible_bottom + 1u) / 2; ++row) {
    md5_update(&m, c + uint64_t(row) * c_layout.row_pitch + uint64_t(c_left) * 2 * bpp,
               uint64_t(c_right - c_left) * 2 * bpp);
  }
  md5_hex(&m, hex);
}

}  // namespace velio_test
