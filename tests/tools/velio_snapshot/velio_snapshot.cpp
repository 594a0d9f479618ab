// velio_snapshot FILE --at SECONDS [--out DIR | --memory rgba|bgra] [--size WxH]
// Decodes the first video track with the landed session from SECONDS on,
// presents it on the headless target until a picture is on screen, takes
// the displayed picture and writes it: a BMP with its JSON sidecar named by
// the file's title and the picture time into DIR (the current folder without
// --out), or 32-bit pixels into memory. Prints one JSON line with exactly
// "written", "width", "height", "pts", "frame_hash", "path". The target is
// 640x360 unless --size says otherwise. Exit 0, or 1 with a reason on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

// What the view showed, for the sidecar.
void describe_view(const PlayerView* v, const char* media_name, uint32_t width, uint32_t height, SnapshotMeta* m) {
  snapshot_meta_init(m);
  m->source = "view";
  m->media_name = media_name;
  m->pts = v->last_shown_pts;
  m->sequence = v->presented_count;
  const ConversionView& c = v->conversion;
  m->zoom = c.zoom;
  m->centre_x = c.centre_x;
  m->centre_y = c.centre_y;
  snapshot_view_region(width, height, c.zoom, c.centre_x, c.centre_y, m->region);
  m->quarter_turns = c.orientation.quarter_turns;
  m->mirrored = orientation_is_mirrored(&c.orientation) ? 1 : 0;
  m->level_degrees = c.orientation.level;
  m->auto_level = v->controls.auto_level_on;
  m->brightness = c.brightness;
  m->contrast = c.contrast;
  m->saturation = c.saturation;
  m->gamma = c.gamma;
  m->shadow_lift = c.lift;
  m->micro_motion = c.micro;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velio_snapshot FILE --at SECONDS [--out DIR | --memory rgba|bgra] [--size WxH]\n");
    return 1;
  }
  double at = -1;
  std::string out_dir, memory;
  uint32_t width = 640, height = 360;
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
    } else if (a == "--tensor") {
      return fail("--tensor needs the presenter's tensor capture, which this build does not have");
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
  if (code == 0) {
    view->queue.reorder_depth = kReorderDepth;
    p.generation = 2;
    p.seek_target = int64_t(at * 1e7);
    presenter_set_generation(view, p.generation, platform::clock_now_100ns(), p.seek_target, false, 0);
    DecodeLoopOptions o{argv[1], at, "velio_snapshot", view->core.device, view->core.fence, 20, &p,
                        opened, frame, ended};
    if (decode_loop_run(o) != 0 && p.stopped == 0) {
      code = fail(p.failure != nullptr ? p.failure : "the file could not be played");
    }
  }
  if (code == 0 && view->presented_count == 0) code = fail("no picture was shown");
  std::vector<uint8_t> shown;
  if (code == 0) {
    shown.assign(size_t(width) * height * 4, 0);
    if (headless_target_show_count(p.target) == 0 ||
        !headless_target_copy_frame(p.target, shown.data(), shown.size(), nullptr, nullptr)) {
      code = fail("the shown picture could not be read");
    }
  }
  if (code == 0) {
    // The displayed rectangle of the target: the picture without its bars.
    const uint32_t* d = view->displayed_rect;
    const uint32_t w = d[2], h = d[3];
    if (w == 0 || h == 0 || d[0] + w > width || d[1] + h > height) {
      code = fail("no picture rectangle was shown");
    } else {
      const SnapshotRows32 rows{shown.data() + (uint64_t(d[1]) * width + d[0]) * 4, uint64_t(width) * 4};
      const std::string media_name = std::string(argv[1]).substr(std::string(argv[1]).find_last_of('/') + 1);
      const std::string title = title_of(argv[1]);
      SnapshotMeta meta;
      describe_view(view, media_name.c_str(), w, h, &meta);
      auto scratch = std::make_unique<SnapshotScratch>();
      SnapshotResult result;
      std::vector<uint8_t> pixels(memory.empty() ? 0 : size_t(w) * h * 4);
      SnapshotMemoryTarget target{pixels.data(), pixels.size(), 0, uint8_t(memory == "rgba" ? 1 : 0)};
      const bool written = snapshot_write(scratch.get(), memory.empty() ? nullptr : &target, nullptr,
                                          out_dir.empty() ? nullptr : out_dir.c_str(), title.c_str(), w, h,
                                          snapshot_rows_bgra, &rows, meta, &result);
      std::printf(
          "{\"written\":%s,\"width\":%u,\"height\":%u,\"pts\":%lld,\"frame_hash\":\"fnv1a64:%016llx\",\"path\":",
          written ? "true" : "false", result.width, result.height, (long long)result.pts,
          (unsigned long long)result.frame_hash);
      media::test::print_json_string(reinterpret_cast<const uint8_t*>(result.path), std::strlen(result.path));
      std::printf("}\n");
      if (!written) code = fail("the snapshot could not be written");
    }
  }
  player_view_destroy(view);
  view->~PlayerView();
  ::operator delete(view);
  platform::headless_target_destroy(&p.target);
  return code;
}
