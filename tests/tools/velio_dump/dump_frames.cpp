// velio_dump frames FILE [--seek SECONDS]: the first H.264, HEVC or AV1
// video track of an MP4 or Matroska file, decoded as the player decodes it,
// one JSON object a line per picture: "pts" (100 ns), "decode_only",
// "width", "height" (visible), "format" and "md5" of the visible Y plane
// followed by the interleaved UV plane, row by row without padding (the
// bytes ffmpeg's framemd5 hashes with -pix_fmt nv12 or p010le).
//
// H.264 and HEVC go through the GPU decode session and come out in decode
// order. AV1 goes through the platform decoder transform, each picture
// uploaded into a surface of an upload session (kind 2) and read back from
// there, so it comes out in presentation order. With --seek the reader goes
// to the sync sample at or before the target; pictures before the target,
// and H.264 pictures before the recovery point of a start at a non-IDR
// picture, are decoded but flagged decode_only. The exit status is 1 when
// no picture is shown.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/video/gpu_decoder_session.h"
#include "tests/tools/decode_loop.h"
#include "tests/tools/frame_md5.h"

using namespace media::video;

namespace {

bool print_frame(void*, GpuDecoderSession* session, const DecodedFrame& f) {
  char hex[33];
  velio_test::decoded_frame_md5(gpu_decoder_surface_texture(session, f.surface_index), f, hex);
  std::printf("{\"pts\":%lld,\"decode_only\":%u,\"width\":%u,\"height\":%u,\"format\":\"%s\",\"md5\":\"%s\"}\n",
              static_cast<long long>(f.pts), (f.flags & kFrameNotForOutput) != 0 ? 1u : 0u,
              unsigned(f.visible_right - f.visible_left), unsigned(f.visible_bottom - f.visible_top),
              f.format == kFrameFormatP010 ? "p010" : "nv12", hex);
  return gpu_decoder_hold_surface(session, SurfaceHold{f.surface_index, f.surface_generation, f.epoch,
                                                       session->config.return_tag, 0});
}

}  // namespace

int dump_frames(int argc, char** argv) {
  double seek = -1;
  if (argc == 5 && std::strcmp(argv[3], "--seek") == 0) {
    seek = std::atof(argv[4]);
  } else if (argc != 3) {
    std::fprintf(stderr, "usage: velio_dump frames FILE [--seek SECONDS]\n");
    return 2;
  }
  velio_test::DecodeLoopOptions options{argv[2], seek, "velio_dump", nullptr, nullptr, 0, nullptr, nullptr,
                                        print_frame, nullptr, true};
  return velio_test::decode_loop_run(options);
}
