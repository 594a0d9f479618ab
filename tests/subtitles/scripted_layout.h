// A scripted layout side for the glyph atlas: the renderer's tables in
// plain vectors, cues laid out by the caller with the glyph keys it names,
// and outline requests answered from a table of edge lists (a square by
// default). The atlas suite and the glyph benchmark drive the presentation
// side against it, with no text layer and no layout thread.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/subtitles/glyph_atlas.h"

namespace media::subtitles {

inline constexpr int64_t kSecond = 10000000;

// A square outline of side `side` cell texels at (x, y), clockwise in y-down.
inline std::vector<OutlineEdge> square(float x, float y, float side) {
  return {{x, y, x + side, y}, {x + side, y, x + side, y + side}, {x + side, y + side, x, y + side}, {x, y + side, x, y}};
}

// SubRip text of cues [start, end) in seconds.
inline std::string srt(const std::vector<std::pair<double, double>>& times) {
  std::string out;
  char line[256];
  for (size_t i = 0; i < times.size(); ++i) {
    const auto ms = [](double s) { return int64_t(std::llround(s * 1000)); };
    const int64_t a = ms(times[i].first);
    const int64_t b = ms(times[i].second);
    std::snprintf(line, sizeof line, "%zu\n00:%02lld:%02lld,%03lld --> 00:%02lld:%02lld,%03lld\ncue %zu\n\n", i + 1,
                  (long long)(a / 60000), (long long)(a / 1000 % 60), (long long)(a % 1000), (long long)(b / 60000),
                  (long long)(b / 1000 % 60), (long long)(b % 1000), i);
    out += line;
  }
  return out;
}

// The renderer with its tables, laid out and served by the test.
struct ScriptedLayout {
  core::Arena arena;
  SubtitleCueList cues;
  std::string text;
  std::unique_ptr<SubtitleRenderer> r = std::make_unique<SubtitleRenderer>();
  std::vector<GlyphKey> keys = std::vector<GlyphKey>(kGlyphKeyCapacity);
  std::vector<GlyphInstance> instances;
  std::vector<CueLayout> layouts;
  std::vector<OutlineEdge> staging = std::vector<OutlineEdge>(uint64_t(kStagingSlots) * kStagingEdges);
  std::vector<GlyphCacheEntry> cache = std::vector<GlyphCacheEntry>(kGlyphKeyCapacity);
  std::vector<uint32_t> cell_map, free_stack;
  std::vector<std::vector<OutlineEdge>> outlines = std::vector<std::vector<OutlineEdge>>(kGlyphKeyCapacity);
  std::vector<uint8_t> fails = std::vector<uint8_t>(kGlyphKeyCapacity);
  uint32_t served = 0;
  bool ok = false;

  ScriptedLayout(const std::vector<std::pair<double, double>>& times, uint32_t cell_count)
      : ScriptedLayout(srt(times), cell_count) {}
  ScriptedLayout(const std::string& document, uint32_t cell_count) {
    core::arena_construct(&arena);
    ok = core::arena_init(&arena, 1 << 20);
    subtitle_cue_list_init(&cues, ~0u);
    text = document;
    const TextView buffer = core::text_view(text.data(), text.size());
    ok = ok && subtitle_cues_load(&cues, &arena, &buffer, 1);
    instances.reserve(kGlyphInstanceCapacity / 16);
    layouts = std::vector<CueLayout>(cues.count);
    cell_map.resize(cell_count);
    free_stack.resize(cell_count);
    r->cue_list = &cues;
    r->keys = keys.data();
    r->instances = instances.data();
    r->cue_layouts = layouts.data();
    r->staging = staging.data();
    ok = ok && core::spsc_ring_create(&r->requests, &arena, kOutlineRingSlots, kOutlineRingSlotBytes);
    ok = ok && core::spsc_ring_create(&r->results, &arena, kOutlineRingSlots, kOutlineRingSlotBytes);
    platform::event_construct(&r->event);
    uint32_t os_error = 0;
    ok = ok && platform::event_create(&r->event, false, false, &os_error);
    platform::thread_construct(&r->thread);
    r->glyph_cache = cache.data();
    r->cell_map = cell_map.data();
    r->free_cell_stack = free_stack.data();
    r->cell_count = cell_count;
    glyph_cache_clear(r.get());
    for (uint32_t g = 0; g < kGlyphKeyCapacity; ++g) outlines[g] = square(20, 20, 56);
  }
  ~ScriptedLayout() {
    subtitle_renderer_release_gpu(r.get());
    platform::event_destroy(&r->event);
    core::arena_release(&arena);
  }

  // Cue `cue` gets one instance per glyph, 30 units apart, and `height`.
  void lay_out(uint32_t cue, const std::vector<uint32_t>& glyphs, float height = 60.0f) {
    CueLayout& l = layouts[cue];
    l.first_instance = uint32_t(instances.size());
    for (size_t i = 0; i < glyphs.size(); ++i) instances.push_back({30.0f * float(i), 50.0f, 1.0f, glyphs[i]});
    if (instances.data() != r->instances) ok = false;  // reserved: never moves
    l.instance_count = uint32_t(glyphs.size());
    l.height = height;
    l.laid_out.store(1, std::memory_order_release);
  }
  void lay_out_range(uint32_t cue, uint32_t first_glyph, uint32_t count, float height = 60.0f) {
    std::vector<uint32_t> g(count);
    for (uint32_t i = 0; i < count; ++i) g[i] = first_glyph + i;
    lay_out(cue, g, height);
  }

  // The layout thread's outline jobs: every queued request answered.
  uint32_t serve() {
    uint32_t n = 0;
    while (void* slot = core::spsc_ring_peek(&r->requests)) {
      OutlineRequest q;
      std::memcpy(&q, slot, sizeof q);
      void* out = core::spsc_ring_reserve(&r->results);
      if (out == nullptr) break;
      const std::vector<OutlineEdge>& e = outlines[q.glyph];
      std::memcpy(&staging[uint64_t(q.staging_slot) * kStagingEdges], e.data(), e.size() * sizeof(OutlineEdge));
      const OutlineResult result{q.glyph, q.staging_slot, fails[q.glyph] ? 0u : uint32_t(e.size()), 1,
                                 -10.0f, -60.0f, 1.0f, fails[q.glyph]};
      std::memcpy(out, &result, sizeof result);
      core::spsc_ring_commit(&r->results);
      core::spsc_ring_pop(&r->requests);
      ++n;
    }
    served += n;
    return n;
  }

  uint32_t count_state(uint8_t state, uint32_t first, uint32_t count) const {
    uint32_t n = 0;
    for (uint32_t g = first; g < first + count; ++g) n += cache[g].state == state ? 1 : 0;
    return n;
  }
};

}  // namespace media::subtitles
