// Outside bytes through the H.264 parameter-set and access-unit parsers, the
// reference marking and, for small pictures, the CPU decoder.
#include <cstdint>
#include <vector>

#include "engine/video/h264_pcm_decoder.h"
#include "engine/video/h264_slice.h"
#include "tests/fuzz/video/fuzz_chunks.h"

using namespace media::video;
using namespace media::fuzz;

// Feeds each chunk of the input to one parser that lives for the whole call: odd kinds as
// parameter sets, the rest as access units. An accepted unit of small size is also decoded, then
// finished under a rising handle. Traps hold the parser to its limits: a flush that has to
// succeed, at most 16 removed handles and a bounded picture buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzArena arena((data[0] & 1) != 0, 2 << 20);
  H264Parser parser;
  h264_parser_construct(&parser);
  const bool ready = h264_parser_init(&parser, &arena.arena);
  std::vector<uint8_t> planes[2];
  uint64_t handle = 0, removed[16];
  uint32_t count = 0;
  for (const Chunk& c : split_chunks(data, size)) {
    if (c.kind & 1) {
      h264_parse_parameter_set(&parser, c.bytes.data(), c.bytes.size());
    } else if (h264_parse_access_unit(&parser, c.bytes.data(), c.bytes.size(), length_size_of(c.kind)) == kH264Ok) {
      const H264Sps* sps = parser.picture->sps;
      const uint64_t luma = uint64_t{sps->coded_width} * sps->coded_height;
      if (luma <= 256 * 256) {
        // Both buffers are resized, so the reference fits even before a picture was decoded into
        // it. A 256 x 256 picture takes 65536 + 2 x 16384 = 98304 bytes.
        for (auto& p : planes) p.resize(luma * 3 / 2);
        PlaneSet out{planes[handle & 1].data(), planes[handle & 1].data() + luma,
                     planes[handle & 1].data() + luma * 5 / 4, sps->coded_width, sps->coded_width / 2u};
        PlaneSet ref{planes[~handle & 1].data(), planes[~handle & 1].data() + luma,
                     planes[~handle & 1].data() + luma * 5 / 4, sps->coded_width, sps->coded_width / 2u};
        h264_pcm_decode_picture(parser.picture, c.bytes.data(), c.bytes.size(), &out, (c.kind & 16) ? &ref : nullptr);
      }
      if (!h264_finish_picture(&parser, handle++, removed, 16, &count)) {
        if (!h264_flush(&parser, removed, 16, &count)) __builtin_trap();
      }
      if (count > 16) __builtin_trap();
    }
    if (c.kind & 8) {
      // A parser whose init failed may refuse the flush, so only a ready one traps.
      if (!h264_flush(&parser, removed, 16, &count) && ready) __builtin_trap();
    }
    if (ready && parser.dpb_count > kH264DpbSize) __builtin_trap();
  }
  return 0;
}
