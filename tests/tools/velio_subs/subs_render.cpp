// velio_subs render: the cues active at a time drawn over a grey picture by
// the subtitle renderer (the layout thread and the glyph atlas on the CPU
// GPU), frame after frame until they are ready (at most 30 s); the
// picture goes to a binary PPM and one JSON line tells what the renderer did.
#include "tests/tools/velio_subs/subs_render.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_pipeline.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/status.h"
#include "engine/subtitles/glyph_atlas.h"

namespace media::tools {
namespace {

using namespace media::platform;
using namespace media::subtitles;

// The renderer's first outlines come from its layout thread; on a loaded
// machine (a sanitizer build beside other work) that can take seconds, so
// the tool waits by time, not by a count of frames, and still gives up.
constexpr auto kReadyLimit = std::chrono::seconds(30);
// With no cue active there is nothing to wait for: a few frames show that
// nothing is drawn.
constexpr uint32_t kIdleFrames = 120;
constexpr int64_t kFrame100ns = 10000000 / 60;
constexpr int64_t kRendererArenaBytes = 12ll << 20;

struct RenderOptions {
  const char* file = nullptr;
  const char* out = nullptr;
  int64_t time = 0;
  bool has_time = false;
  uint32_t width = 1920, height = 1080;
  float scale = 1.0f;
  float margin = -1.0f;  // default: 5 % of the height
};

bool parse(int argc, char** argv, RenderOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    if (std::strcmp(a, "--time") == 0 && v) {
      const double s = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(s > -1e9 && s < 1e9)) return false;
      o->time = static_cast<int64_t>(s * 1e7 + (s >= 0 ? 0.5 : -0.5));
      o->has_time = true;
    } else if (std::strcmp(a, "--size") == 0 && v) {
      unsigned w = 0, h = 0;
      char tail = 0;
      if (std::sscanf(v, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) return false;
      o->width = w;
      o->height = h;
    } else if (std::strcmp(a, "--scale") == 0 && v) {
      o->scale = std::strtof(v, &end);
      if (end == v || *end != '\0') return false;
    } else if (std::strcmp(a, "--margin") == 0 && v) {
      o->margin = std::strtof(v, &end);
      if (end == v || *end != '\0' || !(o->margin >= 0.0f)) return false;
    } else if (std::strcmp(a, "--out") == 0 && v) {
      o->out = v;
    } else if (a[0] != '-' && o->file == nullptr) {
      o->file = a;
      continue;
    } else {
      return false;
    }
    ++i;
  }
  return o->file != nullptr && o->out != nullptr && o->has_time;
}

bool write_ppm(const char* path, const GpuResource* target, uint32_t width, uint32_t height) {
  GpuPlacedFootprint layout{};
  const uint8_t* texels = gpu_texture_plane(target, 0, &layout);
  if (texels == nullptr) return false;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  std::unique_ptr<uint8_t[]> row(new uint8_t[3ull * width]);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    const uint8_t* src = texels + layout.offset + uint64_t{y} * layout.row_pitch;
    for (uint32_t x = 0; x < width; ++x) std::memcpy(&row[3ull * x], src + 4ull * x, 3);
    ok = std::fwrite(row.get(), 3, width, f) == width;
  }
  return std::fclose(f) == 0 && ok;
}

struct Device {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuFence* fence = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuDescriptorHeap* rtv = nullptr;
  GpuResource* target = nullptr;
  ~Device() {
    gpu_release_and_null(target);
    gpu_release_and_null(rtv);
    gpu_release_and_null(list);
    gpu_release_and_null(allocator);
    gpu_release_and_null(fence);
    gpu_release_and_null(queue);
    gpu_release_and_null(device);
  }
  bool create(uint32_t width, uint32_t height) {
    return gpu_device_create(&device) == kHrOk && gpu_queue_create(device, kCommandListDirect, &queue) == kHrOk &&
           gpu_fence_create(device, 0, &fence) == kHrOk &&
           gpu_command_allocator_create(device, kCommandListDirect, &allocator) == kHrOk &&
           gpu_command_list_create(device, kCommandListDirect, allocator, &list) == kHrOk &&
           gpu_command_list_close(list) == kHrOk &&
           gpu_descriptor_heap_create(device, kDescriptorHeapRtv, 1, 0, &rtv) == kHrOk &&
           gpu_create_committed_resource(device, kGpuHeapDefault,
                                         gpu_texture2d_desc(width, height, kFormatR8G8B8A8Unorm), kStateCommon,
                                         &target) == kHrOk &&
           gpu_create_render_target_view(rtv, 0, target) == kHrOk;
  }
};

// The player's overflow document: 60 cues of 50 ms, cue i "字幕 " and the 70
// ideographs from U+6000 + 70 i: far more distinct glyphs than cells.
std::string overflow_document() {
  std::string document = "WEBVTT\n\n";
  for (uint32_t i = 0; i < 60; ++i) {
    char timing[64];
    const uint32_t a = i * 50, b = i * 50 + 50;
    std::snprintf(timing, sizeof timing, "00:%02u.%03u --> 00:%02u.%03u\n", a / 1000, a % 1000, b / 1000, b % 1000);
    document += timing;
    document += "\xE5\xAD\x97\xE5\xB9\x95 ";
    for (uint32_t k = 0; k < 70; ++k) {
      uint8_t utf8[4];
      document.append(reinterpret_cast<char*>(utf8), core::utf8_write_code_point(0x6000 + 70 * i + k, utf8));
    }
    document += "\n\n";
  }
  return document;
}

// One frame: grey, the cues at `t`, executed and waited for. The ready
// count, or UINT32_MAX when the GPU refused.
uint32_t draw_frame(Device* d, SubtitleRenderer* r, uint32_t width, uint32_t height, int64_t t, float margin,
                    float scale, uint64_t* fence_value, uint32_t shown[4]) {
  static const float kGrey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  if (gpu_command_list_reset(d->list, d->allocator) != kHrOk) return UINT32_MAX;
  gpu_cmd_clear_render_target(d->list, d->rtv, 0, kGrey, 0, nullptr);
  const uint32_t ready = subtitle_draw(r, SubtitleTarget{d->list, d->rtv, 0, width, height}, t, margin, scale,
                                       SubtitleFences{gpu_fence_completed(d->fence), *fence_value + 1}, shown, 4);
  const bool ok = gpu_command_list_close(d->list) == kHrOk && gpu_queue_execute(d->queue, d->list) == kHrOk &&
                  gpu_queue_signal(d->queue, d->fence, ++*fence_value) == kHrOk &&
                  gpu_fence_wait_cpu(d->fence, *fence_value, nullptr, 10000);
  return ok ? ready : UINT32_MAX;
}

}  // namespace

int subs_overflow(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: velio_subs overflow\n");
    return 2;
  }
  const std::string document = overflow_document();
  core::Arena arena;
  core::arena_construct(&arena);
  SubtitleCueList list;
  subtitle_cue_list_init(&list, 0xFFFFFFFFu);
  const TextView buffer{reinterpret_cast<const uint8_t*>(document.data()), document.size()};
  Device d;
  std::unique_ptr<SubtitleRenderer> r(new SubtitleRenderer);
  subtitle_renderer_construct(r.get());
  if (!core::arena_init(&arena, kRendererArenaBytes + (4 << 20)) || !subtitle_cues_load(&list, &arena, &buffer, 1) ||
      !d.create(1920, 1080) || subtitle_renderer_start(r.get(), d.device, d.queue, &arena, &list) != kHrOk) {
    std::fprintf(stderr, "velio_subs: the overflow run could not start\n");
    core::arena_release(&arena);
    return 1;
  }
  // Media time advances 1/60 s a picture, and pictures come no faster than
  // 60 a second: the layout thread has the time a player would give it.
  std::vector<uint8_t> shown_cues(list.count, 0);
  const int64_t last = list.cues[list.count - 1].end;
  uint64_t value = 0;
  // The renderer starts before playback, as the player's open starts it
  // before the first picture: the first picture is drawn until its cue is
  // ready (its GPU objects, text set-up and first outlines), then the clock runs.
  uint32_t first_shown[4];
  const auto first_limit = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < first_limit) {
    const uint32_t ready = draw_frame(&d, r.get(), 1920, 1080, 0, 54.0f, 1.0f, &value, first_shown);
    if (ready == UINT32_MAX || ready > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto begin = std::chrono::steady_clock::now();
  bool ok = true;
  for (int64_t frame = 0; ok && frame * kFrame100ns < last; ++frame) {
    std::this_thread::sleep_until(begin + std::chrono::microseconds(frame * kFrame100ns / 10));
    uint32_t shown[4];
    const uint32_t ready = draw_frame(&d, r.get(), 1920, 1080, frame * kFrame100ns, 54.0f, 1.0f, &value, shown);
    ok = ready != UINT32_MAX;
    for (uint32_t i = 0; ok && i < ready && i < 4; ++i) shown_cues[shown[i]] = 1;
  }
  uint32_t cues_shown = 0;
  for (uint8_t s : shown_cues) cues_shown += s;
  std::printf("{\"cells\":%u,\"distinct_glyphs\":%u,\"evictions\":%u,\"dropped\":%u,\"cues_shown\":%u,\"cues\":%u}\n",
              r->cell_count, subtitle_stat(r.get(), kStatDistinctGlyphs), r->evictions,
              subtitle_stat(r.get(), kStatDroppedGlyphs), cues_shown, list.count);
  subtitle_renderer_stop(r.get());
  core::arena_release(&arena);
  return ok ? 0 : 1;
}

int subs_render(int argc, char** argv, CueListLoader load) {
  RenderOptions o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: velio_subs render FILE --time S [--size WxH] [--scale X] [--margin PX] --out F.ppm\n");
    return 2;
  }
  core::Arena arena;
  core::arena_construct(&arena);
  SubtitleCueList list;
  if (!load(o.file, false, kRendererArenaBytes, &arena, &list)) return 1;
  Device d;
  if (!d.create(o.width, o.height)) {
    std::fprintf(stderr, "velio_subs: no GPU device\n");
    core::arena_release(&arena);
    return 1;
  }
  std::unique_ptr<SubtitleRenderer> r(new SubtitleRenderer);
  subtitle_renderer_construct(r.get());
  const uint32_t started = subtitle_renderer_start(r.get(), d.device, d.queue, &arena, &list);
  if (started != kHrOk) {
    std::fprintf(stderr, "velio_subs: the renderer did not start (0x%08X)\n", started);
    core::arena_release(&arena);
    return 1;
  }
  uint32_t active_list[4];
  const uint32_t active = subtitle_cues_active_at(&list, o.time, active_list, 4);
  const float margin = o.margin >= 0.0f ? o.margin : 0.05f * static_cast<float>(o.height);
  uint32_t ready = 0;
  uint64_t value = 0;
  bool gpu_ok = true;
  const auto ready_limit = std::chrono::steady_clock::now() + kReadyLimit;
  for (uint32_t frame = 0; gpu_ok && std::chrono::steady_clock::now() < ready_limit; ++frame) {
    uint32_t shown[4];
    ready = draw_frame(&d, r.get(), o.width, o.height, o.time, margin, o.scale, &value, shown);
    gpu_ok = ready != UINT32_MAX;
    if (active > 0 ? ready == active : frame + 1 >= kIdleFrames) break;
    // The layout thread lays out and flattens between frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!gpu_ok || !write_ppm(o.out, d.target, o.width, o.height)) {
    std::fprintf(stderr, "velio_subs: cannot draw or write %s\n", o.out);
    subtitle_renderer_stop(r.get());
    core::arena_release(&arena);
    return 1;
  }
  std::printf(
      "{\"ready\":%u,\"cues\":%u,\"keys\":%u,\"instances\":%u,\"cells\":%u,\"resident\":%u,\"generated\":%u,"
      "\"evictions\":%u,\"failed\":%u,\"dropped\":%u,\"missing_glyphs\":%u,\"rtl_lines\":%u,\"font_faces\":%u}\n",
      ready, active, subtitle_stat(r.get(), kStatDistinctGlyphs), subtitle_stat(r.get(), kStatInstances),
      r->cell_count, r->resident, r->generated, r->evictions, r->failed, subtitle_stat(r.get(), kStatDroppedGlyphs),
      subtitle_stat(r.get(), kStatMissingGlyphs), subtitle_stat(r.get(), kStatRtlLines),
      subtitle_stat(r.get(), kStatFontFaces));
  subtitle_renderer_stop(r.get());
  core::arena_release(&arena);
  return ready > 0 ? 0 : 1;
}

}  // namespace media::tools
