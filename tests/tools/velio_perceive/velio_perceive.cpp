// velio_perceive KIND RAW W H FPS [args]
// Runs one of the view analyses over 8-bit grey pictures (W x H bytes each,
// back to back; picture n at n x 10^7 / FPS in 100 ns units) and prints one
// JSON line a picture, "f" (the picture number) first:
//   level                ("valid", "angle", "locked", "applied")  auto level, black 16
//   crop                 ("ready", "rect", "bars")                 black-bar crop, black 16
//   ego                  ("valid", "tx", "ty", "rotation", "inliers")
//   track X Y            ("state", "x", "y", "confidence")        start at fractions X, Y
//   vib X0 Y0 X1 Y1      ("vib_hz", "vib_score", "pulse_bpm", "pulse_score"), region in pixels
//   events               ("events", "dropped")                     raw events, threshold 0.15, count 4
//   tensor               ("bytes", "region")                       224 x 224 luma, whole picture
// Exit 0; 1 for a file that cannot be read or a size the analysis refuses;
// 2 for bad arguments.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"
#include "engine/perception/event_camera.h"
#include "engine/perception/target_tracker.h"
#include "engine/perception/tensor_export.h"
#include "engine/perception/vibrometry.h"
#include "engine/perception/visual_motion.h"

namespace {

using namespace media::perception;

// Returns the exit code for bad arguments, so that main can leave with "return usage()".
int usage() {
  std::fprintf(stderr,
               "usage: velio_perceive level|crop|ego|events|tensor RAW W H FPS\n"
               "       velio_perceive track RAW W H FPS X Y\n"
               "       velio_perceive vib RAW W H FPS X0 Y0 X1 Y1\n");
  return 2;
}

// Accepts a text only if all of it is one finite number. "12x" stops before its end, an empty text
// moves nothing, and "inf" and "nan", which strtod takes, fail the last test. *out is written even
// on failure, so callers must look at the result first.
bool number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out);
}

}  // namespace

// All arguments are checked before the file is opened. The state for each analysis is then
// declared, but only the chosen kind's runs, and it lives across the whole loop because most kinds
// build on earlier pictures.
int main(int argc, char** argv) {
  if (argc < 6) return usage();
  const std::string kind = argv[1];
  double w = 0, h = 0, fps = 0;
  // Width and height are parsed as doubles, so the floor test refuses 640.5, and the upper limit
  // keeps the later casts to uint32_t exact. The frame rate may be a fraction such as 29.97.
  if (!number(argv[3], &w) || !number(argv[4], &h) || !number(argv[5], &fps) || w < 1 || h < 1 || w > 16384 ||
      h > 16384 || w != std::floor(w) || h != std::floor(h) || !(fps > 0)) {
    return usage();
  }
  // The test for at least six arguments above keeps this subtraction from going below zero.
  const size_t extra = static_cast<size_t>(argc - 6);
  double args[4] = {};
  // An unknown kind also gets 0 here; the next test refuses it.
  const size_t wanted = kind == "track" ? 2 : kind == "vib" ? 4 : 0;
  if (kind != "level" && kind != "crop" && kind != "ego" && kind != "track" && kind != "vib" && kind != "events" &&
      kind != "tensor") {
    return usage();
  }
  // The count must match exactly, which also keeps the loop below within the four entries of args.
  if (extra != wanted) return usage();
  for (size_t i = 0; i < extra; ++i) {
    if (!number(argv[6 + i], &args[i])) return usage();
  }
  const uint32_t width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h);
  FILE* file = std::fopen(argv[2], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "velio_perceive: cannot open %s\n", argv[2]);
    return 1;
  }
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  // Widened before multiplying, so the product is formed in 64 bits. This is the size of one
  // picture and of each read.
  const uint64_t bytes = static_cast<uint64_t>(width) * height;
  std::vector<uint8_t> luma(bytes);
  AutoLevelFilter level;
  autolevel_reset(&level);
  CropTracker crop;
  crop_reset(&crop, width, height);
  VisualMotion motion;
  TargetTracker tracker;
  auto vib = std::make_unique<VibrometryState>();
  vibrometry_state_init(vib.get());
  EventCameraState camera;
  event_camera_construct(&camera);
  std::vector<float> tensor(224 * 224);
  // 8 MiB, from which only ego and events take memory here. A picture size their set-up cannot
  // accommodate ends as "refused" below.
  bool ok = arena_init(&arena, 8 << 20);
  if (ok && kind == "ego") ok = visual_motion_init(&motion, &arena, width, height, 0.0f);
  if (ok && kind == "events") {
    ok = event_camera_open(&camera, &arena, width, height, 65536);
    const EventCameraSettings raw{0.15f, 4, 0};
    if (ok) event_camera_configure(&camera, &raw);
  }
  if (!ok) {
    std::fprintf(stderr, "velio_perceive: %ux%u refused\n", width, height);
    std::fclose(file);
    // arena_construct has already run, so this also holds when arena_init itself was what failed.
    media::core::arena_release(&arena);
    return 1;
  }
  int status = 0;
  std::vector<SpikeEventRecord> spikes(4096);
  // Only whole pictures count: a short tail ends the loop without a line, and an empty file prints
  // nothing and exits 0.
  for (uint64_t n = 0; std::fread(luma.data(), 1, bytes, file) == bytes; ++n) {
    // Computed from the picture number, not by adding a rounded step, so rounding errors do not
    // pile up. At 30 pictures a second, picture 3 is at 1000000, where three steps of 333333 would
    // give 999999.
    const int64_t time = static_cast<int64_t>(std::llround(static_cast<double>(n) * 1e7 / fps));
    std::printf("{\"f\":%" PRIu64, n);
    if (kind == "level") {
      // The histogram starts from zero for each picture; the smoothing and the lock are kept in
      // level.
      LineSurveyHistogram histogram{};
      autolevel_survey(luma.data(), width, width, height, &histogram, 1, 16);
      LevelEstimate e;
      autolevel_pick_angle(&e, &histogram);
      autolevel_filter_angle(&level, time, &e);
      // The correction turns against the measured tilt, is held within 15 degrees and rounded to a
      // tenth. A smoothed angle of 2.34 gives -2.3, one of 20 gives -15.0, and without a lock it
      // is 0.0.
      const double applied = level.locked ? std::round(std::fmax(-15.0, std::fmin(15.0, -level.smoothed)) * 10) / 10 : 0.0;
      std::printf(",\"valid\":%s,\"angle\":%.4f,\"locked\":%s,\"applied\":%.1f", e.valid ? "true" : "false", e.angle,
                  level.locked ? "true" : "false", applied);
    } else if (kind == "crop") {
      // Each scan covers one picture, while crop carries the decision from picture to picture. The
      // update must come before the rectangle is read, or the line would show the previous state.
      CropScan scan{};
      crop_scan(luma.data(), width, width, height, &scan, 16, 1);
      crop_update(&crop, time, &scan);
      CropRect r;
      crop_rect(&crop, &r);
      std::printf(",\"ready\":%s,\"rect\":[%u,%u,%u,%u],\"bars\":%s", crop.ready ? "true" : "false", r.left, r.top,
                  r.right, r.bottom, crop_has_bars(&crop) ? "true" : "false");
    } else if (kind == "ego") {
      const MotionEstimate* e = visual_motion_update(&motion, luma.data(), width, nullptr, 0);
      std::printf(",\"valid\":%s,\"tx\":%.4f,\"ty\":%.4f,\"rotation\":%.6f,\"inliers\":%u",
                  e->valid ? "true" : "false", e->translation_x, e->translation_y, e->rotation, e->inliers);
    } else if (kind == "track") {
      const LumaView view{luma.data(), width, height, width};
      TrackResult r;
      // The first picture only sets the target at the given fractions, and its line shows the
      // tracker's own result. Later pictures follow that target and fill r.
      if (n == 0) {
        tracker_start(&tracker, &view, static_cast<float>(args[0]), static_cast<float>(args[1]));
        r = tracker.result;
      } else {
        tracker_update(&tracker, &r, &view, 0);
      }
      // The remainder keeps the index within the three names.
      static const char* const states[] = {"idle", "tracking", "lost"};
      std::printf(",\"state\":\"%s\",\"x\":%.5f,\"y\":%.5f,\"confidence\":%.4f", states[r.state % 3], r.x, r.y,
                  r.confidence);
    } else if (kind == "vib") {
      // Grey input has no chroma, so both chroma planes are null with a pitch of 0.
      const VibrometryPicture picture{luma.data(), nullptr, nullptr, width, 0, width, height};
      vibrometry_sample(vib.get(), &picture, args, time, 0);
      const VibrometryResult& r = vib->result;
      std::printf(",\"vib_hz\":%.4f,\"vib_score\":%.4f,\"pulse_bpm\":%.3f,\"pulse_score\":%.4f", r.vibration_hz,
                  r.vibration_score, r.pulse_bpm, r.pulse_score);
    } else if (kind == "events") {
      const uint32_t events = event_camera_feed(&camera, luma.data(), width, time, 0.0f, 0.0f, 0.0f);
      // Reads the spikes in batches of up to 4096 until none are left and discards them, since
      // only the counts are printed. Left unread, they would still be queued when the next picture
      // comes.
      while (event_camera_read_spikes(&camera, spikes.data(), static_cast<uint32_t>(spikes.size())) != 0) {
      }
      std::printf(",\"events\":%u,\"dropped\":%" PRIu64, events, camera.dropped);
    } else {
      const TensorRequest request{224, 224, 1, kTensorF32, kTensorUnit, 0};
      const TensorPlanes planes{luma.data(), nullptr, nullptr, width, 0, width, height};
      float region[4] = {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)};
      const TensorColour colour{0, 0, 0, 1000.0f};
      // The size passed is the vector's in bytes: 224 x 224 floats of 4 bytes, 200704 in all.
      const bool written =
          tensor_sample_yuv_region(&planes, region, &request, tensor.data(), tensor.size() * sizeof(float), &colour);
      std::printf(",\"bytes\":%" PRIu64 ",\"region\":[%.2f,%.2f,%.2f,%.2f]", written ? tensor_byte_size(&request) : 0,
                  region[0], region[1], region[2], region[3]);
      // A failed picture prints 0 bytes and the loop goes on, but the exit code stays 1 even if
      // later pictures succeed.
      if (!written) status = 1;
    }
    // Closes the object opened with "f". Each branch begins its fields with a comma, so a new kind
    // must do the same.
    std::printf("}\n");
  }
  std::fclose(file);
  media::core::arena_release(&arena);
  return status;
}
