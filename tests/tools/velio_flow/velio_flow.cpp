// velio_flow GRAY.raw WIDTH HEIGHT FPS [FOV]
// Feeds 8-bit grey pictures (WIDTH x HEIGHT bytes each, back to back) to the
// motion flow analyser and prints one FlowResult a line as JSON. Picture n
// has time n x 10^7 / FPS (100 ns units). Exit 0, or 2 on bad arguments,
// an unreadable file or a size the analyser refuses.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/base/arena.h"
#include "engine/perception/motion_flow.h"

namespace {

using media::perception::FlowResult;

// Writes one object as a single line in three parts: the scalar fields with an opened "objects"
// array, the array's elements, then the closing brackets. A result with no objects still gives
// valid syntax, "objects":[].
void print_result(const FlowResult& r) {
  std::printf(
      "{\"time\":%" PRId64 ",\"frame\":%u,\"analysed\":%u,\"ego_x\":%.6g,\"ego_y\":%.6g,\"coverage\":%.6g,"
      "\"looming\":%s,\"rate\":%.6g,\"ttc\":%.6g,\"foe_x\":%.6g,\"foe_y\":%.6g,\"fine_focus\":%u,"
      "\"horizon\":%.6g,\"horizon_x\":%.6g,\"ground_rejections\":%u,\"support\":%u,\"salient\":%u,"
      "\"salient_fraction\":%.6g,\"objects\":[",
      r.time, r.frame_counter, r.analysed, r.ego_x, r.ego_y, r.coverage, r.looming ? "true" : "false",
      r.expansion_rate, r.time_to_contact, r.focus_x, r.focus_y, r.fine_focus, r.horizon_y, r.horizon_centre_x,
      r.ground_rejections, r.looming_support, r.salient_cells, r.salient_fraction);
  for (uint32_t i = 0; i < r.object_count; ++i) {
    const auto& o = r.objects[i];
    // The separator goes before each element except the first, so none trails. The last field
    // packs three flags into one number: approaching is bit 0, fine_focus bit 1, occluded bit 2.
    // With flags of 0 or 1, an approaching, occluded object prints 1 | 0 | 4 = 5.
    std::printf(
        "%s{\"id\":%u,\"x\":%.6g,\"y\":%.6g,\"w\":%.6g,\"h\":%.6g,\"vx\":%.6g,\"vy\":%.6g,\"ttc\":%.6g,"
        "\"rate\":%.6g,\"age\":%u,\"cells\":%u,\"support\":%u,\"saliency\":%.6g,\"flags\":%u}",
        i ? "," : "", o.track_id, o.centre_x, o.centre_y, o.width, o.height, o.velocity_x, o.velocity_y,
        o.time_to_contact, o.expansion_rate, o.age, o.cell_count, o.expansion_support, o.saliency_sum,
        static_cast<unsigned>(o.approaching | (o.fine_focus << 1) | (o.occluded << 2)));
  }
  std::printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: velio_flow GRAY.raw WIDTH HEIGHT FPS [FOV]\n");
    return 2;
  }
  const long width = std::strtol(argv[2], nullptr, 10);
  const long height = std::strtol(argv[3], nullptr, 10);
  const double fps = std::strtod(argv[4], nullptr);
  const float fov = argc == 6 ? std::strtof(argv[5], nullptr) : 0.0f;
  // Text that is not a number parses as 0 and is refused here. Writing the rate test as !(fps >
  // 0.0) also refuses NaN, which fps <= 0.0 would let through to the division below.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || !(fps > 0.0)) {
    std::fprintf(stderr, "velio_flow: bad size or rate\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "velio_flow: cannot open %s\n", argv[1]);
    return 2;
  }
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  const uint64_t picture = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  media::perception::FlowState state;
  media::perception::flow_state_construct(&state);
  // The order matters: flow_init is handed the arena, and the || skips it when arena_init fails.
  if (!media::core::arena_init(&arena, 400000 + static_cast<int64_t>(width)) ||
      !media::perception::flow_init(&state, &arena, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                    fov)) {
    std::fprintf(stderr, "velio_flow: flow setup failed\n");
    std::fclose(file);
    return 2;
  }
  std::vector<uint8_t> luma(picture);
  const media::perception::FlowImuDelta no_imu{0.0f, 0.0f, 0.0f, 0};
  // Only whole pictures count. At 640x480 a picture is 307200 bytes, so a 700000-byte file gives
  // two and the last 85600 bytes are ignored. An empty file prints nothing and still exits 0.
  for (uint64_t n = 0; std::fread(luma.data(), 1, picture, file) == picture; ++n) {
    // Computed from n each time so rounding does not build up: at 30 fps picture 3 lands on
    // 1000000, where adding a rounded 333333 three times would give 999999.
    const int64_t time = static_cast<int64_t>(std::llround(static_cast<double>(n) * 1e7 / fps));
    print_result(*media::perception::flow_process_frame(&state, luma.data(), static_cast<uint32_t>(width), time,
                                                        &no_imu));
  }
  std::fclose(file);
  media::core::arena_release(&arena);
  return 0;
}
