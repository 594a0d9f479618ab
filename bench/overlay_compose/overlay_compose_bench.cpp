// bench_overlay_compose [--seconds S] [--core C] [--dump DIR]: the overlay
// programs on a 1920 x 1080 RGBA8 target, one JSON line per case: {"case",
// "velio", "peer" (draws per second), "ratio"}.
//   status: the Status program over its scissor (a toast with a raster of
//     text coverage) against pixman's OVER of a solid colour through the same
//     coverage as an a8 mask over the same rectangle;
//   visual: the Visual program over the whole target against the same pixman
//     operation over the whole target;
//   hud: the control dock (shown, volume slider out, four timeline marks)
//     over its scissor against pixman's OVER of a solid colour over the same
//     rectangle (what the dock costs every picture while it shows).
// velio draws on a pool of one thread; the process is pinned to one core so
// both get the same one. --dump writes the four programs' pictures as PPM.
#include <pixman.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pin.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/audio_visual.h"
#include "engine/render/control_dock.h"
#include "engine/render/overlay_shaders.h"

using namespace media::platform;
using namespace media::render;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
// The stride equals the width, so the raster is packed: 640 x 48 = 30,720 bytes. pixman_rate steps
// through the same bytes by mask width alone, so padding the rows would shift its mask.
constexpr uint32_t kRasterW = 640, kRasterH = 48, kRasterStride = 640;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Text-like coverage: strokes of varying ink with soft edges.
std::vector<uint8_t> make_coverage() {
  std::vector<uint8_t> c(size_t(kRasterStride) * kRasterH, 0);
  // Eight rows at the top and eight at the bottom stay 0, like the space around a line of text.
  for (uint32_t y = 8; y < kRasterH - 8; ++y) {
    for (uint32_t x = 0; x < kRasterW; ++x) {
      // Each 14-column cell has 10 columns that may hold ink and a gap of 4. Columns 0 and 1 are a
      // solid stem; the others are inked on 3 of every 7 diagonals. Ink runs from 120 to 255, so
      // it fits a byte.
      const uint32_t glyph = x % 14;
      if (glyph < 10 && ((glyph + y) % 7 < 3 || glyph < 2)) c[size_t(y) * kRasterStride + x] = uint8_t(120 + (x * 37 + y * 11) % 136);
    }
  }
  return c;
}

// Owns the device objects that all the cases share. A draw resets the list, records through out()
// and finishes with run().
struct Rig {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuFence* fence = nullptr;
  uint64_t fence_value = 0;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuDescriptorHeap* rtv = nullptr;
  GpuResource* target = nullptr;
  GpuResource* coverage = nullptr;
  bool ok = false;

  // The chain stops at the first failure, leaving ok false and the later pointers null. The list
  // is closed at once so that the first draw finds it in the state run() leaves behind, ready for
  // a reset.
  Rig() {
    ok = gpu_device_create(&device) == kHrOk && gpu_device_set_worker_count(device, 1) == kHrOk &&
         gpu_queue_create(device, kCommandListDirect, &queue) == kHrOk && gpu_fence_create(device, 0, &fence) == kHrOk &&
         gpu_command_allocator_create(device, kCommandListDirect, &allocator) == kHrOk &&
         gpu_command_list_create(device, kCommandListDirect, allocator, &list) == kHrOk &&
         gpu_command_list_close(list) == kHrOk &&
         gpu_descriptor_heap_create(device, kDescriptorHeapRtv, 1, 0, &rtv) == kHrOk &&
         gpu_create_committed_resource(device, kGpuHeapDefault, gpu_texture2d_desc(kW, kH, kFormatR8G8B8A8Unorm),
                                       kStateCommon, &target) == kHrOk &&
         gpu_create_render_target_view(rtv, 0, target) == kHrOk &&
         gpu_create_committed_resource(device, kGpuHeapUpload, gpu_buffer_desc(uint64_t(kRasterStride) * kRasterH),
                                       kStateGenericRead, &coverage) == kHrOk;
  }
  // Releases in the reverse order of creation, so the device goes after everything made from it.
  ~Rig() {
    gpu_release(coverage);
    gpu_release(target);
    gpu_release(rtv);
    gpu_release(list);
    gpu_release(allocator);
    gpu_release(fence);
    gpu_release(queue);
    gpu_release(device);
  }
  OverlayTarget out() { return OverlayTarget{list, rtv, 0, kW, kH}; }
  // Submits the recorded list and blocks until the fence reaches this draw's own value: 1 for the
  // first, 2 for the next. A measured draw therefore includes its completion, and clear() and
  // dump() never touch the target while a draw is in flight. A failed call or wait returns false.
  bool run() {
    return gpu_command_list_close(list) == kHrOk && gpu_queue_execute(queue, list) == kHrOk &&
           gpu_queue_signal(queue, fence, ++fence_value) == kHrOk && gpu_fence_wait_cpu(fence, fence_value, nullptr, 60000);
  }
  void dump(const std::string& path) {
    GpuPlacedFootprint layout{};
    const uint8_t* p = gpu_texture_plane(target, 0, &layout);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%u %u\n255\n", kW, kH);
    for (uint32_t y = 0; y < kH; ++y) {
      // Rows are found through row_pitch, which may exceed the 7680 bytes of pixels. Three of each
      // pixel's four bytes are written, since PPM has no alpha.
      for (uint32_t x = 0; x < kW; ++x) std::fwrite(p + uint64_t(y) * layout.row_pitch + x * 4, 1, 3, f);
    }
    std::fclose(f);
  }
  // Paints an opaque gradient straight into the target's memory. The largest values are 40 + 119 =
  // 159 and 60 + 119 = 179, so neither channel wraps. Only the dump calls this; timed draws start
  // from what the previous draw left.
  void clear() {
    GpuPlacedFootprint layout{};
    uint8_t* p = const_cast<uint8_t*>(gpu_texture_plane(target, 0, &layout));
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        uint8_t* px = p + uint64_t(y) * layout.row_pitch + x * 4;
        px[0] = uint8_t(40 + x / 16);
        px[1] = uint8_t(60 + y / 9);
        px[2] = 90;
        px[3] = 255;
      }
    }
  }
};

// The toast the status case draws: scale 1.25, a 640 x 48 raster.
Status toast_block() {
  Status st{};
  st.toast.center[0] = kW * 0.5f;
  st.toast.center[1] = 120.0f;
  st.toast.scale = 1.25f;
  st.toast.visibility = 1.0f;
  st.toast.halfWidth = 280.0f;
  st.toast.halfHeight = 28.0f;
  st.toast.font = 16.0f;
  // Centres the raster on the toast: 960 - 320 = 640 across and 120 - 24 = 96 down. Both are whole
  // numbers, so main loses nothing when it casts them to integers for pixman.
  st.textOrigin[0] = st.toast.center[0] - kRasterW * 0.5f;
  st.textOrigin[1] = st.toast.center[1] - kRasterH * 0.5f;
  st.textSize[0] = float(kRasterW);
  st.textSize[1] = float(kRasterH);
  st.stride = kRasterStride;
  return st;
}

// Adds a margin of 40 to each half size before scaling, then rounds outwards so that no partly
// covered pixel is cut off. For this toast the half extents are 320 x 1.25 = 400 and 68 x 1.25 =
// 85, giving 560..1360 by 35..205, or 800 x 170 pixels. The result isn't clamped to the target.
GpuRect status_rect(const Status& st) {
  const float px = (st.toast.halfWidth + 40.0f) * st.toast.scale;
  const float py = (st.toast.halfHeight + 40.0f) * st.toast.scale;
  return GpuRect{int32_t(std::floor(st.toast.center[0] - px)), int32_t(std::floor(st.toast.center[1] - py)),
                 int32_t(std::ceil(st.toast.center[0] + px)), int32_t(std::ceil(st.toast.center[1] + py))};
}

Visual visual_block() {
  Visual v{};
  v.size[0] = float(kW);
  v.size[1] = float(kH);
  v.clockTime = 12.5f;
  v.level = 0.6f;
  v.peak = 0.8f;
  v.scale = 1.25f;
  // Packs four bands to a word, lowest byte first. Band 5 goes into word 1 at bit 8 with the value
  // 40 + 265 % 200 = 105. Values stay within 40..239, so none spills into its neighbour, and the
  // OR relies on the zeroed block.
  for (uint32_t i = 0; i < 32; ++i) v.bands[i >> 2] |= uint32_t(40 + (i * 53) % 200) << ((i & 3u) * 8);
  for (uint32_t c = 0; c < 80; ++c) {
    const int32_t a = int32_t(60.0 * std::sin(c * 0.3));
    const uint32_t lo = uint32_t(128 + a - 20), hi = uint32_t(128 + a + 20);
    // Each column takes 16 bits, low bound in the lower byte and high bound in the upper, two
    // columns to a word. Column 0 has a = 0 and stores 108 and 148. With a within -60..60 the
    // bounds stay inside 48..208.
    v.wave[c >> 1] |= (lo | hi << 8) << ((c & 1u) * 16);
  }
  return v;
}

// Draws per second of `draw` repeated for about `seconds`.
template <class F>
double rate(double seconds, F draw) {
  // The first call is left out of the count and the time, so first-use costs don't lower the rate.
  draw();  // warm
  uint32_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    if (!draw()) return 0;
    ++n;
  } while (seconds_since(t0) < seconds);
  // Reads the clock again so that the last draw's overrun is in the divisor: a loop asked for 2 s
  // that ends at 2.01 s divides by 2.01. At least one draw has been counted by then.
  return n / seconds_since(t0);
}

double pixman_rate(double seconds, const GpuRect& r, const std::vector<uint8_t>& mask_bytes, uint32_t mask_w,
                   uint32_t mask_h, int32_t mask_x, int32_t mask_y) {
  // In this format red is the lowest byte, so the fill is 40, 60, 90 with full alpha, the same
  // colour as the top left pixel of Rig::clear.
  std::vector<uint32_t> dest(size_t(kW) * kH, 0xFF5A3C28u);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8b8g8r8, kW, kH, dest.data(), kW * 4);
  // The mask covers the rectangle: the coverage where the raster lies, 0 elsewhere.
  const uint32_t w = uint32_t(r.right - r.left), h = uint32_t(r.bottom - r.top);
  // pixman needs a row stride that is a multiple of 4 bytes, so 801 would become 804 while 800
  // stays as it is.
  const uint32_t stride = (w + 3) & ~3u;
  std::vector<uint8_t> mask(size_t(stride) * h, 0);
  for (uint32_t y = 0; y < mask_h; ++y) {
    for (uint32_t x = 0; x < mask_w; ++x) {
      // Moves the raster from target coordinates into the rectangle's own. For the toast the
      // offset is 640 - 560 = 80 and 96 - 35 = 61. The sign is tested before the unsigned
      // comparison, and bytes that fall outside the rectangle are dropped.
      const int32_t mx = mask_x - r.left + int32_t(x), my = mask_y - r.top + int32_t(y);
      if (mx >= 0 && my >= 0 && uint32_t(mx) < w && uint32_t(my) < h) mask[size_t(my) * stride + mx] = mask_bytes[size_t(y) * mask_w + x];
    }
  }
  // pixman uses the caller's memory without copying or freeing it, so mask and dest must outlive
  // the images, which are unreferenced before the vectors go.
  pixman_image_t* m = pixman_image_create_bits(PIXMAN_a8, int(w), int(h), reinterpret_cast<uint32_t*>(mask.data()), int(stride));
  const pixman_color_t colour{0xF000, 0xF000, 0xF800, 0xE000};
  pixman_image_t* solid = pixman_image_create_solid_fill(&colour);
  const double r_ = rate(seconds, [&] {
    pixman_image_composite32(PIXMAN_OP_OVER, solid, m, dst, 0, 0, 0, 0, r.left, r.top, int(w), int(h));
    return true;
  });
  pixman_image_unref(solid);
  pixman_image_unref(m);
  pixman_image_unref(dst);
  return r_;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  int core = 0;
  std::string dump;
  // Options are read in pairs, so a last flag without a value is ignored, as is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dump") == 0) dump = argv[i + 1];
  }
  // Pinning comes before the Rig because threads started later inherit the affinity.
  core = bench_pin_core(core, "bench_overlay_compose");
  Rig rig;
  if (!rig.ok) {
    std::fprintf(stderr, "bench_overlay_compose: no device\n");
    return 1;
  }
  const std::vector<uint8_t> coverage = make_coverage();
  void* mapped = nullptr;
  if (gpu_resource_map(rig.coverage, &mapped) != kHrOk) return 1;
  std::memcpy(mapped, coverage.data(), coverage.size());
  gpu_resource_unmap(rig.coverage);

  OverlayPipeline status, visual, hud, palette;
  overlay_pipeline_init(&status);
  overlay_pipeline_init(&visual);
  overlay_pipeline_init(&hud);
  overlay_pipeline_init(&palette);
  if (text_overlay_pipeline_create(&status, rig.device, kOverlayStatus) != kHrOk ||
      text_overlay_pipeline_create(&palette, rig.device, kOverlayPalette) != kHrOk ||
      audio_visual_pipeline_create(&visual, rig.device) != kHrOk || hud_pipeline_create(&hud, rig.device) != kHrOk) {
    std::fprintf(stderr, "bench_overlay_compose: no pipelines\n");
    return 1;
  }
  const Status st = toast_block();
  const GpuRect scissor = status_rect(st);
  const Visual v = visual_block();
  auto draw_status = [&] {
    if (gpu_command_list_reset(rig.list, rig.allocator) != kHrOk) return false;
    text_overlay_draw(&status, rig.out(), &st, rig.coverage, 0, scissor);
    return rig.run();
  };
  auto draw_visual = [&] {
    if (gpu_command_list_reset(rig.list, rig.allocator) != kHrOk) return false;
    audio_visual_draw(&visual, rig.out(), v);
    return rig.run();
  };
  // The dock's fields are set before hud_scissor reads them, so the rectangle matches the state
  // that is drawn. That same rectangle sets the area pixman fills.
  DockState shown_dock;
  dock_init(&shown_dock, kW, kH, 3600LL * 10000000, true, 1.0f);
  shown_dock.hud.progress = 0.3f;
  shown_dock.hud.loopMarks = 0x80004000u;
  shown_dock.hud.volumeVisibility = 1.0f;
  shown_dock.hud.volume = 0.7f;
  TimelineMarks shown_marks{};
  for (float f : {0.1f, 0.25f, 0.6f}) timeline_mark_add(&shown_marks, f, 1);
  timeline_mark_add(&shown_marks, 0.45f, 0);
  const GpuRect hud_rect = hud_scissor(shown_dock.hud, kW, kH);
  auto draw_hud = [&] {
    if (gpu_command_list_reset(rig.list, rig.allocator) != kHrOk) return false;
    hud_draw(&hud, rig.out(), shown_dock.hud, &shown_marks.marks, nullptr);
    return rig.run();
  };
  if (!dump.empty()) {
    rig.clear();
    draw_status();
    rig.dump(dump + "/status.ppm");
    draw_visual();
    rig.dump(dump + "/visual.ppm");
    rig.clear();
    draw_hud();
    rig.dump(dump + "/hud.ppm");
    rig.clear();
    Palette pb{};
    pb.palette.center[0] = kW * 0.5f;
    pb.palette.center[1] = 410.0f;
    pb.palette.scale = 1.25f;
    pb.palette.visibility = 1.0f;
    pb.palette.halfWidth = 320.0f;
    pb.palette.halfHeight = 28.0f;
    pb.palette.caret = 1.0f;
    pb.palette.matches = 3.0f;
    pb.textOrigin[0] = pb.palette.center[0] - 300.0f;
    pb.textOrigin[1] = 410.0f - 24.0f;
    pb.textSize[0] = float(kRasterW);
    pb.textSize[1] = float(kRasterH);
    pb.caretX = 300.0f;
    pb.stride = kRasterStride;
    // The palette appears only in the dump and has no timed case. It borrows the toast's coverage
    // as its text, and a top edge of 410 - 24 = 386 centres the 48 rows on the box.
    if (gpu_command_list_reset(rig.list, rig.allocator) == kHrOk) {
      const GpuRect all{0, 0, int32_t(kW), int32_t(kH)};
      text_overlay_draw(&palette, rig.out(), &pb, rig.coverage, 0, all);
      rig.run();
    }
    rig.dump(dump + "/palette.ppm");
  }
  // Elements of a braced list are evaluated left to right, so the six measurements run one after
  // another and never compete for the core. At the default of 2 s this takes about 12 s.
  struct Result {
    const char* name;
    double velio, peer;
  } results[3] = {
      {"status", rate(seconds, draw_status),
       pixman_rate(seconds, scissor, coverage, kRasterStride, kRasterH, int32_t(st.textOrigin[0]), int32_t(st.textOrigin[1]))},
      {"visual", rate(seconds, draw_visual),
       pixman_rate(seconds, GpuRect{0, 0, int32_t(kW), int32_t(kH)}, coverage, kRasterStride, kRasterH, 640, 500)},
      {"hud", rate(seconds, draw_hud), pixman_rate(seconds, hud_rect, coverage, kRasterStride, kRasterH, hud_rect.left, hud_rect.top)},
  };
  for (const Result& r : results) {
    std::printf("{\"case\": \"%s\", \"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f}\n", r.name, r.velio, r.peer,
                r.peer > 0 ? r.velio / r.peer : 0.0);
  }
  // The pipelines go before the return destroys the Rig, so the device they were created on is
  // still alive.
  overlay_pipeline_release(&status);
  overlay_pipeline_release(&visual);
  overlay_pipeline_release(&hud);
  overlay_pipeline_release(&palette);
  return 0;
}
