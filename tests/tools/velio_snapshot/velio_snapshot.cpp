// velio_snapshot FILE --at SECONDS [--out DIR | --memory rgba|bgra] [--tensor MODE WxH] [--size WxH]
// Decodes the first video track with the landed session from SECONDS on,
// presents it on the headless target until a picture is on screen, then
// takes it through the presenter's snapshot capture (the next present copies
// the displayed rectangle into a readback) and writes it: a BMP with its
// JSON sidecar named by the file's title and the picture time into DIR (the
// current folder without --out), or 32-bit pixels into memory. The capture
// must equal what the target showed for that present, or the run fails.
// --tensor asks the presenter's tensor capture for MODE (0..3) with W x H
// cells before decoding; the first picture converted after it records it.
// Prints one JSON line with exactly "written", "width", "height", "pts",
// "frame_hash", "path" (with --tensor also "left", "top", "right", "bottom",
// "peak_nits", "from_still"). The target is 640x360 unless --size says
// otherwise. Exit 0, or 1 with a reason on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/render/presenter_capture.h"
#include "engine/render/snapshot_files.h"
#include "tests/tools/json_text.h"
#include "tests/tools/present_loop.h"

using namespace media;
using namespace media::render;

namespace {

using namespace velio_test;

int fail(const char* reason) {
  std::fprintf(stderr, "velio_snapshot: %s\n", reason);
  return 1;
}

// The file name without its folder and its last extension.
std::string title_of(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

inline constexpr uint32_t kCaptureWaitMs = 10000;

// What the view showed, for the sidecar: the capture's own record of the
// present it copied, the rest from the view.
void describe_view(const PlayerView* v, const SnapshotCaptureResult& c, const char* media_name, SnapshotMeta* m) {
  snapshot_meta_init(m);
  m->source = "view";
  m->media_name = media_name;
  m->pts = c.pts;
  m->sequence = v->presented_count;
  m->zoom = c.zoom;
  m->centre_x = c.centre_x;
  m->centre_y = c.centre_y;
  snapshot_view_region(c.width, c.height, c.zoom, c.centre_x, c.centre_y, m->region);
  m->quarter_turns = c.quarter_turns;
  m->mirrored = c.mirrored;
  m->level_degrees = c.level;
  m->auto_level = v->controls.auto_level_on;
  const ConversionView& cv = v->conversion;
  m->brightness = cv.brightness;
  m->contrast = cv.contrast;
  m->saturation = cv.saturation;
  m->gamma = cv.gamma;
  m->shadow_lift = cv.lift;
  m->micro_motion = cv.micro;
}

// Takes the shown picture through the snapshot capture: a readback the
// size of the target, the request, presentation passes until the present
// that copied it has passed its fence. The copy must equal the target's
// frame of that present row for row. 0, or 1 with a reason.
int capture_snapshot(Player* p, uint32_t width, uint32_t height, SnapshotCaptureResult* captured,
                     std::vector<uint8_t>* shown) {
  PlayerView* view = p->view;
  if (view->presented_count == 0) return fail("no picture was shown");
  if (!presenter_capture_prepare(view, width, height)) return fail("the snapshot readback could not be made");
  if (!presenter_capture_request(view)) return fail("the snapshot capture refused the request");
  // Decoding has stopped with later pictures still queued: held back, the
  // passes only redraw the shown one, so the snapshot is the picture at --at.
  view->queue.reorder_depth = UINT32_MAX;
  const int64_t limit = platform::clock_now_100ns() + int64_t(kCaptureWaitMs) * 10000;
  // Passes until the present that copies is through; none after it, so the
  // target still holds that present's frame when the copy has landed.
  while (view->snapshot_capture_state.load(std::memory_order_acquire) == kSnapshotRequested ||
         view->present_pending != 0) {
    if (platform::clock_now_100ns() >= limit) return fail("the snapshot capture was not presented");
    if (!step(p, false)) return fail(p->failure);
  }
  if (view->snapshot_capture_state.load(std::memory_order_acquire) == kSnapshotIdle) {
    return fail("the displayed picture did not fit the snapshot readback");
  }
  bool done = false;
  while (!(done = presenter_capture_result(view, captured)) && platform::clock_now_100ns() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!done) return fail("the snapshot capture did not finish");
  if (captured->width == 0 || captured->height == 0) return fail("no picture rectangle was shown");
  shown->assign(size_t(width) * height * 4, 0);
  if (!headless_target_copy_frame(p->target, shown->data(), shown->size(), nullptr, nullptr)) {
    return fail("the shown picture could not be read");
  }
  const uint32_t* d = view->displayed_rect;
  if (d[2] != captured->width || d[3] != captured->height || d[0] + d[2] > width || d[1] + d[3] > height) {
    return fail("the capture is not the displayed rectangle");
  }
  for (uint32_t y = 0; y < captured->height; ++y) {
    const uint8_t* want = shown->data() + (uint64_t(d[1] + y) * width + d[0]) * 4;
    if (std::memcmp(captured->data + uint64_t(y) * captured->row_pitch, want, size_t(captured->width) * 4) != 0) {
      return fail("the captured picture differs from the frame the target showed");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velio_snapshot FILE --at SECONDS [--out DIR | --memory rgba|bgra] [--tensor MODE WxH] "
                 "[--size WxH]\n");
    return 1;
  }
  double at = -1;
  std::string out_dir, memory;
  uint32_t width = 640, height = 360;
  uint8_t tensor = 0;
  TensorCaptureRequest tensor_request{};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--at" && more) {
      at = std::atof(argv[++i]);
      if (!(at >= 0)) return fail("--at takes seconds from 0 on");
    } else if (a == "--out" && more) {
      out_dir = argv[++i];
      if (out_dir.empty()) return fail("--out takes a folder");
      if (out_dir.back() != '/') out_dir += '/';
    } else if (a == "--memory" && more) {
      memory = argv[++i];
      if (memory != "rgba" && memory != "bgra") return fail("--memory takes rgba or bgra");
    } else if (a == "--size" && more) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192) {
        return fail("--size takes WxH of 1..8192 each");
      }
      width = w, height = h;
    } else if (a == "--tensor" && i + 2 < argc) {
      unsigned mode = 0, w = 0, h = 0;
      char end = 0;
      if (std::sscanf(argv[++i], "%u%c", &mode, &end) != 1 || mode > 3) return fail("--tensor takes a MODE of 0..3");
      if (std::sscanf(argv[++i], "%ux%u%c", &w, &h, &end) != 2 || w < 1 || h < 1) {
        return fail("--tensor takes WxH cells");
      }
      tensor = 1;
      tensor_request = TensorCaptureRequest{w, h, mode, 0.0f, 0.0f, 1.0f, 1.0f};
    } else {
      return fail(("unknown or incomplete option " + a).c_str());
    }
  }
  if (at < 0) return fail("--at SECONDS is required");
  if (!out_dir.empty() && !memory.empty()) return fail("--out and --memory exclude each other");

  auto* view = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(view, nullptr);
  Player p;
  p.view = view;
  p.stop_when_shown = 1;
  audio::AudioClockParams params = audio::audio_clock_engine_params();
  audio::audio_clock_init(&p.clock, &params);
  view->target_width = view->alloc_width = width;
  view->target_height = view->alloc_height = height;
  view->decoder_surface_count = 20;
  int code = 0;
  if (platform::headless_target_create(width, height, &p.target) != platform::kHrOk) {
    code = fail("the headless target could not be made");
  }
  if (code == 0) {
    view->present_target = p.target;
    if (!presenter_init_renderer(view)) code = fail("the presenter could not be created");
  }
  // One reconstruction in every run: left to the governor, the method would
  // follow how long conversions take on this machine at that moment, and the
  // same picture would hash differently from one run to the next.
  if (code == 0) quality_set_mode(&view->conversion.governor, kQualityEdge, platform::clock_now_100ns());
  if (code == 0 && tensor != 0 && !presenter_capture_to_memory(view, tensor_request)) {
    code = fail("the tensor capture refused the request (at most 1,048,576 cells)");
  }
  if (code == 0) {
    view->queue.reorder_depth = kReorderDepth;
    p.generation = 2;
    p.seek_target = int64_t(at * 1e7);
    presenter_set_generation(view, p.generation, platform::clock_now_100ns(), p.seek_target, false, 0);
    DecodeLoopOptions o{argv[1], at, "velio_snapshot", view->core.device, view->core.fence, 20, &p,
                        opened, frame, ended, false};
    if (decode_loop_run(o) != 0 && p.stopped == 0) {
      code = fail(p.failure != nullptr ? p.failure : "the file could not be played");
    }
  }
  if (code == 0 && view->presented_count == 0) code = fail("no picture was shown");
  SnapshotCaptureResult captured;
  std::vector<uint8_t> shown;
  if (code == 0) code = capture_snapshot(&p, width, height, &captured, &shown);
  TensorCaptureResult tensor_result;
  tensor_capture_result_construct(&tensor_result);
  if (code == 0 && tensor != 0 && presenter_capture_wait_result(view, &tensor_result, kCaptureWaitMs) != 1) {
    code = fail("the tensor capture gave no result");
  }
  if (code == 0) {
    const uint32_t w = captured.width, h = captured.height;
    const SnapshotRows32 rows{captured.data, captured.row_pitch};
    const std::string media_name = std::string(argv[1]).substr(std::string(argv[1]).find_last_of('/') + 1);
    const std::string title = title_of(argv[1]);
    SnapshotMeta meta;
    describe_view(view, captured, media_name.c_str(), &meta);
    auto scratch = std::make_unique<SnapshotScratch>();
    SnapshotResult result;
    std::vector<uint8_t> pixels(memory.empty() ? 0 : size_t(w) * h * 4);
    SnapshotMemoryTarget target{pixels.data(), pixels.size(), 0, uint8_t(memory == "rgba" ? 1 : 0)};
    const bool written = snapshot_write(scratch.get(), memory.empty() ? nullptr : &target, nullptr,
                                        out_dir.empty() ? nullptr : out_dir.c_str(), title.c_str(), w, h,
                                        snapshot_rows_bgra, &rows, meta, &result);
    presenter_capture_done(view);
    std::printf(
        "{\"written\":%s,\"width\":%u,\"height\":%u,\"pts\":%lld,\"frame_hash\":\"fnv1a64:%016llx\",\"path\":",
        written ? "true" : "false", result.width, result.height, (long long)result.pts,
        (unsigned long long)result.frame_hash);
    media::test::print_json_string(reinterpret_cast<const uint8_t*>(result.path), std::strlen(result.path));
    if (tensor != 0) {
      const TensorCaptureResult& t = tensor_result;
      std::printf(",\"left\":%.4f,\"top\":%.4f,\"right\":%.4f,\"bottom\":%.4f,\"peak_nits\":%.2f,\"from_still\":%s",
                  t.left, t.top, t.right, t.bottom, double(t.peak_nits), t.from_still != 0 ? "true" : "false");
    }
    std::printf("}\n");
    if (!written) code = fail("the snapshot could not be written");
  }
  if (tensor != 0) presenter_capture_cancel(view);
  player_view_destroy(view);
  view->~PlayerView();
  ::operator delete(view);
  platform::headless_target_destroy(&p.target);
  return code;
}
