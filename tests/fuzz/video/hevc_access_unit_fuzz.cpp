// Outside bytes through the HEVC parameter-set and access-unit parsers and
// the reference picture sets.
#include <cstdint>
#include <vector>

#include "engine/video/hevc_slice.h"
#include "tests/fuzz/video/fuzz_chunks.h"

using namespace media::video;
using namespace media::fuzz;

// Runs each chunk through one HEVC parser, as a parameter set or an access unit by kind bit 0, and
// decodes no pixels. After an accepted unit the reference counts must lie within their limits
// before the picture is finished under the next handle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzArena arena((data[0] & 1) != 0, 4 << 20);
  HevcParser parser;
  hevc_parser_construct(&parser);
  const bool ready = hevc_parser_init(&parser, &arena.arena);
  uint64_t handle = 0, removed[16];
  uint32_t count = 0;
  for (const Chunk& c : split_chunks(data, size)) {
    if (c.kind & 1) {
      hevc_parse_parameter_set(&parser, HevcNalUnit{c.bytes.data(), c.bytes.size()});
    } else if (hevc_parse_access_unit(&parser, HevcNalUnit{c.bytes.data(), c.bytes.size()}, length_size_of(c.kind)) ==
               kHevcOk) {
      const HevcPicture* pic = parser.picture;
      if (pic->ref_count > kHevcMaxRefs || pic->num_st_curr_before > 8 || pic->num_st_curr_after > 8 ||
          pic->num_lt_curr > 8) {
        __builtin_trap();
      }
      // Finishing an accepted picture must succeed at once; no flush is tried as a second chance,
      // and at most 16 handles may come back.
      if (!hevc_finish_picture(&parser, handle++, removed, 16, &count) || count > 16) __builtin_trap();
    }
    if (c.kind & 8) {
      if (!hevc_flush(&parser, removed, 16, &count) && ready) __builtin_trap();
    }
    if (ready && parser.dpb_count > kHevcDpbSize) __builtin_trap();
  }
  return 0;
}
