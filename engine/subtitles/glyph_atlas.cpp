/*
 * Takes glyphs from a cue layout to the screen through a fixed set of atlas cells. A glyph goes
 * from new to requested, outline ready and resident: scheduling queues requests on one ring,
 * outlines return on another into staging slots, and drawing copies them to an upload part and
 * records the compute pass that fills their cells. Stamps of the current frame protect wanted
 * glyphs from eviction and put visible ones first. Drawing calls the scheduling itself and needs
 * the GPU state to be ready; a cue is drawn only once none of its glyphs is outstanding.
 */
#include "engine/subtitles/glyph_atlas.h"

#include <cmath>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"

namespace media::subtitles {

using namespace platform;

namespace {

// Marks a free cell in cell_map, a search that found no cell, and a last_hint that equals no cue.
constexpr uint32_t kNoOwner = 0xFFFFFFFFu;
constexpr uint32_t kResourceAllowUnorderedAccess = 0x4;  // D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS
constexpr uint32_t kReleaseWaitSteps = 5000;             // 1 ms each

// Ask this before touching a cue's layout or instances: the acquire load keeps those reads from
// moving ahead of the flag.
bool laid_out(const SubtitleRenderer* r, uint32_t cue) {
  return r->cue_layouts != nullptr && r->cue_layouts[cue].laid_out.load(std::memory_order_acquire) != 0;
}

// The glyph entry that held the cell is left to the caller. A cell must not be freed twice, or the
// stack would hand it to two glyphs.
void cell_free(SubtitleRenderer* r, uint32_t cell) {
  r->cell_map[cell] = kNoOwner;
  r->free_cell_stack[r->free_cells++] = cell;
}

void staging_free(SubtitleRenderer* r, uint32_t slot) { r->free_staging_mask |= uint64_t{1} << slot; }

// The first cue starting after t.
uint32_t first_after(const SubtitleCueList* list, int64_t t) {
  uint32_t lo = 0;
  uint32_t hi = list->count;
  // Needs the cues sorted by start. With starts 10, 20, 20, 30 and t = 20, mid 2 moves lo to 3,
  // then mid 3 moves hi to 3: the result is 3. A cue starting exactly at t is already past, and
  // the count comes back when none follows.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (list->cues[mid].start <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool track_shown(const SubtitleCueList* list, uint32_t cue) {
  return ((list->track_mask.load(std::memory_order_relaxed) >> list->cues[cue].track) & 1u) != 0;
}

// wanted_stamp keeps glyph_request from evicting the glyph in this frame; shown_stamp makes
// take_builds serve it in its first pass.
void stamp_cue(SubtitleRenderer* r, uint32_t cue, bool shown) {
  const CueLayout& layout = r->cue_layouts[cue];
  for (uint32_t i = 0; i < layout.instance_count; ++i) {
    GlyphCacheEntry& e = r->glyph_cache[r->instances[layout.first_instance + i].glyph];
    e.wanted_stamp = r->frame_stamp;
    if (shown) e.shown_stamp = r->frame_stamp;
  }
}

// false when a request was refused: the frame's requests end there.
bool request_cue(SubtitleRenderer* r, uint32_t cue, bool* requested) {
  const CueLayout& layout = r->cue_layouts[cue];
  for (uint32_t i = 0; i < layout.instance_count; ++i) {
    const uint32_t g = r->instances[layout.first_instance + i].glyph;
    GlyphCacheEntry& e = r->glyph_cache[g];
    if (e.state != kGlyphNew) continue;
    // A key without ink takes no cell, staging slot or ring entry; it is finished at once.
    if (r->keys[g].empty_ink != 0) {
      e.state = kGlyphEmpty;
      continue;
    }
    // Glyphs queued before the refusal stay queued and *requested stays true; the rest are still
    // new and get their turn in a later call.
    if (!glyph_request(r, g)) return false;
    *requested = true;
  }
  return true;
}

// Every glyph of the cue in one of the states of `ready_from` .. 5.
bool cue_glyphs_in(const SubtitleRenderer* r, uint32_t cue, uint8_t ready_from) {
  // States are compared by value, so their numeric order matters here. A cue without instances
  // counts as ready.
  const CueLayout& layout = r->cue_layouts[cue];
  for (uint32_t i = 0; i < layout.instance_count; ++i) {
    if (r->glyph_cache[r->instances[layout.first_instance + i].glyph].state < ready_from) return false;
  }
  return true;
}

// A cue with one outstanding glyph is left out whole, so no half-filled line appears. `ready`
// needs room for kSubtitleActiveCues entries.
uint32_t ready_cues(const SubtitleRenderer* r, int64_t t, uint8_t ready_from, uint32_t* ready) {
  uint32_t active[kSubtitleActiveCues];
  const uint32_t n = subtitle_cues_active_at(r->cue_list, t, active, kSubtitleActiveCues);
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (laid_out(r, active[i]) && cue_glyphs_in(r, active[i], ready_from)) ready[count++] = active[i];
  }
  return count;
}

// The end of the upcoming window: cues from u starting within 10 s, at most 64.
uint32_t upcoming_end(const SubtitleCueList* list, uint32_t u, int64_t t) {
  uint32_t end = u;
  // No time yet (a redraw before any picture, as after a device rebuild):
  // no cue is upcoming; start - t would overflow.
  if (t == INT64_MIN) return end;
  while (end < list->count && end - u < kSubtitleUpcomingCues && list->cues[end].start - t <= kSubtitleLookAhead) ++end;
  return end;
}

// Requests, active cues first, then the upcoming window (track bit set, laid
// out); the first refused request ends them. True when any was queued.
bool request_wanted(SubtitleRenderer* r, int64_t t) {
  const SubtitleCueList* list = r->cue_list;
  uint32_t active[kSubtitleActiveCues];
  const uint32_t n = subtitle_cues_active_at(list, t, active, kSubtitleActiveCues);
  const uint32_t u = first_after(list, t);
  bool requested = false;
  bool going = true;
  for (uint32_t i = 0; i < n && going; ++i) {
    if (laid_out(r, active[i])) going = request_cue(r, active[i], &requested);
    // Counts only refusals for want of a cell; a full ring or no staging slot leaves no_cell at 0.
    // The refusal ends the loop, so one call adds at most one.
    if (!going && r->no_cell != 0) ++r->atlas_overflows;
  }
  const uint32_t end = upcoming_end(list, u, t);
  // Comes second so that the look-ahead gets only the cells, staging slots and ring entries the
  // active cues left over.
  for (uint32_t c = u; c < end && going; ++c) {
    if (track_shown(list, c) && laid_out(r, c)) going = request_cue(r, c, &requested);
  }
  return requested;
}

// Picks the upload part for this frame: the first from the next one whose
// last use the GPU has completed. -1 when all four are still in use.
int32_t upload_part(SubtitleRenderer* r, SubtitleFences fences) {
  for (uint32_t k = 0; k < kGlyphUploadParts; ++k) {
    const uint32_t p = (r->next_part + k) % kGlyphUploadParts;
    // The part is claimed at once with this frame's fence. With next_part 2, part fences 5, 6, 3,
    // 4 and 3 completed, part 2 is taken and the next search starts at part 3. A frame fence of 0
    // takes the next part without waiting.
    if (fences.frame == 0 || r->part_fences[p] <= fences.completed) {
      r->part_fences[p] = fences.frame;
      r->next_part = (p + 1) % kGlyphUploadParts;
      return int32_t(p);
    }
  }
  return -1;
}

// Moves the chosen pending builds into the part; returns how many.
uint32_t take_builds(SubtitleRenderer* r, uint8_t* part) {
  uint32_t glyphs = 0;
  uint32_t edges = 0;
  auto* records = reinterpret_cast<GlyphBuildRecord*>(part + kGlyphBuildRecordsOffset);
  auto* edge_out = reinterpret_cast<OutlineEdge*>(part + kGlyphEdgesOffset);
  // Glyphs on screen now first, then the look-ahead's.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    uint32_t i = 0;
    while (i < r->pending_count && glyphs < kGlyphBuildsPerFrame) {
      // A copy, because the array slot is overwritten below.
      const PendingBuild b = r->pending_builds[i];
      GlyphCacheEntry& e = r->glyph_cache[b.glyph];
      const bool now = e.shown_stamp == r->frame_stamp;
      // A build whose edges no longer fit stays pending, and the scan goes on as a smaller one
      // further back may still fit.
      if (now != (pass == 0) || edges + b.edge_count > kGlyphEdgesPerFrame) {
        ++i;
        continue;
      }
      std::memcpy(edge_out + edges, r->staging + uint64_t(b.staging_slot) * kStagingEdges,
                  uint64_t(b.edge_count) * sizeof(OutlineEdge));
      // The record keeps the index of its first edge. Builds of 30 and 20 edges get 0 and 30, and
      // the next would start at 50.
      records[glyphs] = GlyphBuildRecord{edges, b.edge_count, b.winding, uint32_t(e.cell)};
      edges += b.edge_count;
      ++glyphs;
      // Set before the GPU has run anything. This holds because subtitle_draw records the dispatch
      // for these records ahead of its draws in the same command list.
      e.state = kGlyphResident;
      ++r->resident;
      ++r->generated;
      // The edges now lie in the upload part, so the slot can take another outline.
      staging_free(r, b.staging_slot);
      // The last build fills the gap and i stays put: from A, B, C, taking A leaves C, B, and C is
      // looked at next. Advancing i would pass over it.
      r->pending_builds[i] = r->pending_builds[--r->pending_count];
    }
  }
  return glyphs;
}

// Unmaps before the upload buffer goes and drops the pointer, so nothing writes through a stale
// mapping. Cache and cell states are not touched; subtitle_renderer_reset brings those in line.
void release_objects(SubtitleRenderer* r) {
  if (r->upload != nullptr && r->upload_mapping != nullptr) gpu_resource_unmap(r->upload);
  r->upload_mapping = nullptr;
  gpu_release_and_null(r->draw_pipeline);
  gpu_release_and_null(r->build_pipeline);
  gpu_release_and_null(r->draw_root);
  gpu_release_and_null(r->build_root);
  gpu_release_and_null(r->atlas);
  gpu_release_and_null(r->upload);
  gpu_release_and_null(r->shader_heap);
  gpu_release_and_null(r->cpu_heap);
}

// Stops at the first error and returns its code, leaving what was already made for
// subtitle_renderer_create_gpu to release.
uint32_t create_objects(SubtitleRenderer* r, GpuDevice* device) {
  r->atlas_width = kGlyphAtlasWidth;
  // The division is exact, since the caller has refused a cell count that is not a multiple of the
  // columns.
  r->atlas_height = (r->cell_count / kGlyphAtlasColumns) * kGlyphCellTexels;
  GpuResourceDesc atlas = gpu_texture2d_desc(r->atlas_width, r->atlas_height, kFormatR32Float);
  atlas.flags = kResourceAllowUnorderedAccess;
  uint32_t hr = gpu_create_committed_resource(device, kGpuHeapDefault, atlas, kStatePixelShaderResource, &r->atlas);
  if (hr != kHrOk) return hr;
  // Slot 0 is the view the build pass writes through, slot 1 the one the pixel stage samples;
  // subtitle_draw binds them by these numbers.
  hr = gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 2, 1, &r->shader_heap);
  if (hr != kHrOk) return hr;
  // Holds a second copy of the write view for the clear: D3D12 wants a descriptor from a heap that
  // shaders cannot see beside the visible one.
  hr = gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 1, 0, &r->cpu_heap);
  if (hr != kHrOk) return hr;
  r->descriptor_size = sizeof(GpuView);
  const GpuViewDesc view{kFormatR32Float, 0, 0, 0, 0};
  if ((hr = gpu_create_unordered_access_view(r->shader_heap, 0, r->atlas, &view)) != kHrOk ||
      (hr = gpu_create_shader_resource_view(r->shader_heap, 1, r->atlas, &view)) != kHrOk ||
      (hr = gpu_create_unordered_access_view(r->cpu_heap, 0, r->atlas, &view)) != kHrOk) {
    return hr;
  }
  hr = gpu_create_committed_resource(device, kGpuHeapUpload, gpu_buffer_desc(kGlyphUploadBytes), kStateGenericRead,
                                     &r->upload);
  if (hr != kHrOk) return hr;
  void* mapping = nullptr;
  if ((hr = gpu_resource_map(r->upload, &mapping)) != kHrOk) return hr;
  // Stays mapped until release_objects; take_builds and the quad loop write straight into it.
  r->upload_mapping = static_cast<uint8_t*>(mapping);
  // Made present here, on the thread making the objects: the first draw
  // clears the whole atlas (75 MB at 2,048 cells) and writes the upload
  // parts, and their pages, first touched there, held the first pictures'
  // conversions behind it on a two-core machine for over 100 ms.
  GpuResource* const drawn[2] = {r->atlas, r->upload};
  if ((hr = gpu_make_resident(drawn, 2)) != kHrOk) return hr;

  const GpuDescriptorRange uav{kRangeUav, 1, 0, 0, 0};
  // The positions are the indices subtitle_draw binds by: 0 constants, 1 edges, 2 build records, 3
  // the atlas as write target. Change both together.
  const GpuRootParameter build_parameters[4] = {{kRootConstants, 0, 0, 4, 0, nullptr},
                                                {kRootSrv, 0, 0, 0, 0, nullptr},
                                                {kRootSrv, 1, 0, 0, 0, nullptr},
                                                {kRootTable, 0, 0, 0, 1, &uav}};
  hr = gpu_root_signature_create(device, GpuRootSignatureDesc{1, 4, build_parameters, 0, nullptr, 0}, &r->build_root);
  if (hr != kHrOk) return hr;
  const GpuKernelBytecode build = gpu_kernel_bytecode(glyph_build_kernel());
  hr = gpu_compute_pipeline_create(device, r->build_root, &build, sizeof build, &r->build_pipeline);
  if (hr != kHrOk) return hr;

  const GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, 0};
  // Bound by position too: 0 constants, 1 quads, 2 the atlas. The 12 constants are the 12
  // four-byte values of Draw.
  const GpuRootParameter draw_parameters[3] = {{kRootConstants, 0, 0, 12, 0, nullptr},
                                               {kRootSrv, 1, 0, 0, 0, nullptr},
                                               {kRootTable, 0, 0, 0, 1, &srv}};
  const GpuStaticSampler sampler{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp,
                                 0.0f, 3.402823466e38f, kComparisonNever, 0, 0};
  hr = gpu_root_signature_create(device, GpuRootSignatureDesc{1, 3, draw_parameters, 1, &sampler, 0}, &r->draw_root);
  if (hr != kHrOk) return hr;
  const GpuDrawBytecode vs = gpu_vertex_bytecode(glyph_vertex_kernel());
  const GpuDrawBytecode ps = gpu_pixel_bytecode(glyph_pixel_kernel());
  const GpuGraphicsPipelineDesc pd{r->draw_root, &vs, sizeof vs, &ps, sizeof ps, kBlendPremultiplied,
                                   kColourWriteAll, kTopologyTypeTriangle, kFormatR8G8B8A8Unorm, 1};
  return gpu_graphics_pipeline_create(device, pd, &r->draw_pipeline);
}

}  // namespace

// At 1920 x 1080 and scale 1 the height gives max(18, 45) = 45 and the width allows 51.9, so the
// result is 45. Scales up to 2.5 change nothing there, and larger ones stop at 51.9. A scale that
// is not finite counts as 1, and the result is never below 1, so later divisions and
// multiplications stay meaningful for tiny targets.
float subtitle_font_px(uint32_t width, uint32_t height, float user_scale) {
  float s = std::isfinite(user_scale) ? user_scale : 1.0f;
  s = s < 0.5f ? 0.5f : (s > 8.0f ? 8.0f : s);
  const float by_height = std::fmax(18.0f * s, float(height) / 24.0f);
  return std::fmax(1.0f, std::fmin(by_height, 0.92f * float(width) / 34.0f));
}

void glyph_cache_clear(SubtitleRenderer* r) {
  if (r->glyph_cache != nullptr) {
    for (uint32_t i = 0; i < kGlyphKeyCapacity; ++i) glyph_cache_entry_init(&r->glyph_cache[i]);
  }
  r->free_cells = 0;
  if (r->cell_map != nullptr && r->free_cell_stack != nullptr) {
    // Filled from the last cell down, so that cell 0 is on top.
    for (uint32_t c = r->cell_count; c-- > 0;) cell_free(r, c);
  }
  r->resident = r->generated = r->evictions = r->failed = r->atlas_overflows = 0;
  r->no_cell = 0;
  // One bit a staging slot, set while the slot is free.
  r->free_staging_mask = ~uint64_t{0};
  r->pending_count = 0;
  r->frame_stamp = 0;
  // Matches no cue index, so the next subtitle_schedule publishes its hint even if the cue is the
  // same as before.
  r->last_hint = kNoOwner;
}

// Needs three things at once: a staging slot, a cell and a ring entry. A refusal leaves the entry
// new, so the caller can simply ask again in a later frame.
bool glyph_request(SubtitleRenderer* r, uint32_t entry) {
  GlyphCacheEntry& e = r->glyph_cache[entry];
  // Cleared first, so that after a refusal it tells whether the cell was what was missing.
  r->no_cell = 0;
  if (e.state != kGlyphNew || r->free_staging_mask == 0) return false;
  uint32_t cell = kNoOwner;
  if (r->free_cells > 0) {
    cell = r->free_cell_stack[--r->free_cells];
  } else {
    // Starting from the current stamp with a strict comparison spares everything wanted in this
    // frame. At frame 10, resident stamps 10, 7, 4, 7 give up the third; if all are 10 the request
    // is refused. Cells of requested or outline-ready glyphs are passed over because work under
    // way will still fill them.
    uint32_t oldest = r->frame_stamp;
    for (uint32_t c = 0; c < r->cell_count; ++c) {
      const uint32_t owner = r->cell_map[c];
      if (owner == kNoOwner) continue;
      const GlyphCacheEntry& o = r->glyph_cache[owner];
      if (o.state == kGlyphResident && o.wanted_stamp < oldest) {
        oldest = o.wanted_stamp;
        cell = c;
      }
    }
    if (cell == kNoOwner) {
      r->no_cell = 1;
      return false;
    }
    GlyphCacheEntry& evicted = r->glyph_cache[r->cell_map[cell]];
    // Back to new, so the glyph is requested afresh when a cue wants it again.
    evicted.state = kGlyphNew;
    evicted.cell = -1;
    --r->resident;
    ++r->evictions;
    r->cell_map[cell] = kNoOwner;
  }
  void* slot = core::spsc_ring_reserve(&r->requests);
  if (slot == nullptr) {
    // The evicted glyph is not restored; its cell goes on the free stack, where the next request
    // finds it without a search.
    cell_free(r, cell);
    return false;
  }
  // The lowest free slot: mask 1100 in binary gives slot 2. The mask was checked above, as
  // __builtin_ctzll is undefined for 0.
  const uint32_t staging = uint32_t(__builtin_ctzll(r->free_staging_mask));
  r->free_staging_mask &= ~(uint64_t{1} << staging);
  const OutlineRequest request{entry, staging};
  std::memcpy(slot, &request, sizeof request);
  core::spsc_ring_commit(&r->requests);
  e.state = kGlyphRequested;
  // The cell is held from the request on, so a finished outline is sure of a place. Entry and
  // cell_map must name each other, since eviction goes from cell to glyph and building from glyph
  // to cell.
  e.cell = int32_t(cell);
  r->cell_map[cell] = entry;
  return true;
}

void subtitle_collect_outlines(SubtitleRenderer* r) {
  while (const void* slot = core::spsc_ring_peek(&r->results)) {
    OutlineResult result;
    // Copied out before the pop, which lets the producer reuse the ring slot.
    std::memcpy(&result, slot, sizeof result);
    core::spsc_ring_pop(&r->results);
    // Both numbers are used as indices or shift counts below, so an out-of-range result is dropped
    // first.
    if (result.glyph >= kGlyphKeyCapacity || result.staging_slot >= kStagingSlots) continue;
    GlyphCacheEntry& e = r->glyph_cache[result.glyph];
    if (e.state != kGlyphRequested) {
      // Not asked for (any more): only the staging slot comes back.
      staging_free(r, result.staging_slot);
      continue;
    }
    // A usable outline keeps its staging slot, which take_builds frees after copying the edges.
    // Every other outcome falls through and returns both slot and cell.
    if (result.failed == 0 && result.edge_count > 0 && result.edge_count <= kStagingEdges &&
        r->pending_count < kStagingSlots) {
      e.origin_x = result.origin_x;
      e.origin_y = result.origin_y;
      e.scale = result.scale;
      e.state = kGlyphOutlineReady;
      r->pending_builds[r->pending_count++] =
          PendingBuild{result.glyph, result.staging_slot, result.edge_count, result.winding};
      continue;
    }
    if (result.failed != 0) {
      // Neither failed nor empty is new, so request_cue does not ask for the glyph again.
      e.state = kGlyphFailed;
      ++r->failed;
    } else {
      e.state = kGlyphEmpty;
    }
    if (e.cell >= 0) cell_free(r, uint32_t(e.cell));
    e.cell = -1;
    staging_free(r, result.staging_slot);
  }
}

// The order matters: results are collected first so the states are current, and all cues are
// stamped before any request, or a request for one cue could evict a glyph that a later cue in the
// window needs.
void subtitle_schedule(SubtitleRenderer* r, int64_t t) {
  const SubtitleCueList* list = r->cue_list;
  if (list == nullptr || r->glyph_cache == nullptr || list->count == 0) return;
  subtitle_collect_outlines(r);
  ++r->frame_stamp;
  uint32_t active[kSubtitleActiveCues];
  const uint32_t n = subtitle_cues_active_at(list, t, active, kSubtitleActiveCues);
  const uint32_t u = first_after(list, t);
  // The first active cue, else the next to start, else the last one: with 5 cues all past, u is 5
  // and the hint is 4. The early return for an empty list keeps count - 1 from wrapping.
  const uint32_t hint = n > 0 ? active[0] : (u < list->count - 1 ? u : list->count - 1);
  bool wake = false;
  if (hint != r->last_hint) {
    r->layout_hint.store(hint, std::memory_order_release);
    r->last_hint = hint;
    // A new hint needs a wake-up only while its cue has no layout yet.
    wake = !laid_out(r, hint);
  }
  const uint32_t end = upcoming_end(list, u, t);
  for (uint32_t i = 0; i < n; ++i) {
    if (laid_out(r, active[i])) stamp_cue(r, active[i], true);
  }
  for (uint32_t c = u; c < end; ++c) {
    if (track_shown(list, c) && laid_out(r, c)) stamp_cue(r, c, false);
  }
  // request_wanted stands on the left so that it runs even when wake is already set. One signal
  // serves both reasons.
  if (request_wanted(r, t) || wake) event_signal(&r->event);
}

// Counts cues whose outlines have arrived, even if their cells are not built yet, so it can exceed
// what subtitle_draw finds ready. The full count is returned even when `capacity` cuts the list
// short or `out` is null.
uint32_t subtitle_ready_cue_count(const SubtitleRenderer* r, int64_t t, uint32_t* out, uint32_t capacity) {
  if (r->cue_list == nullptr || r->gpu_state.load(std::memory_order_acquire) != kSubtitleGpuReady) return 0;
  uint32_t ready[kSubtitleActiveCues];
  const uint32_t count = ready_cues(r, t, kGlyphOutlineReady, ready);
  for (uint32_t i = 0; i < count && i < capacity && out != nullptr; ++i) out[i] = ready[i];
  return count;
}

uint32_t subtitle_draw(SubtitleRenderer* r, const SubtitleTarget& target, int64_t t, float bottom_margin,
                       float user_scale, SubtitleFences fences, uint32_t* out, uint32_t capacity) {
  if (r->cue_list == nullptr || r->gpu_state.load(std::memory_order_acquire) != kSubtitleGpuReady ||
      target.width == 0 || target.height == 0 || target.list == nullptr) {
    return 0;
  }
  // Runs before the upload part is chosen, so requests keep flowing in a frame that finds no free
  // part and draws nothing.
  subtitle_schedule(r, t);
  const int32_t part_index = upload_part(r, fences);
  if (part_index < 0) return 0;
  GpuCommandList* list = target.list;
  const uint64_t part_offset = uint64_t(part_index) * kGlyphUploadPartBytes;
  uint8_t* part = r->upload_mapping + part_offset;
  gpu_cmd_set_descriptor_heaps(list, r->shader_heap);

  // Once for each atlas: a new texture has no defined contents, and the clear gives unbuilt texels
  // the empty distance. subtitle_renderer_reset zeroes the flag again.
  if (r->atlas_cleared == 0) {
    static constexpr float kEmpty[4] = {kGlyphEmptyDistance, kGlyphEmptyDistance, kGlyphEmptyDistance,
                                        kGlyphEmptyDistance};
    gpu_cmd_barrier(list, r->atlas, kStatePixelShaderResource, kStateUnorderedAccess);
    gpu_cmd_clear_uav_float(list, 0, r->cpu_heap, 0, r->atlas, kEmpty);
    gpu_cmd_barrier(list, r->atlas, kStateUnorderedAccess, kStatePixelShaderResource);
    r->atlas_cleared = 1;
  }

  const uint32_t builds = take_builds(r, part);
  // The builds just gave their staging slots back: asking for the next
  // outlines now, not a picture later, lets the layout thread flatten them
  // before the next picture. Otherwise outlines go out only every other
  // picture, and a cue of more new glyphs than staging slots, met without
  // look-ahead, needs four pictures: more than a short cue is on screen.
  if (builds > 0 && request_wanted(r, t)) event_signal(&r->event);
  if (builds > 0) {
    const Build constants{kGlyphAtlasColumns, kGlyphCellTexels, 0, 0};
    // The atlas rests in the shader-resource state between passes; it is switched for the writes
    // and back so that the draws below read finished cells.
    gpu_cmd_barrier(list, r->atlas, kStatePixelShaderResource, kStateUnorderedAccess);
    gpu_cmd_set_compute_root_signature(list, r->build_root);
    gpu_cmd_set_pipeline(list, r->build_pipeline);
    gpu_cmd_set_compute_root_constants(list, 0, 4, &constants, 0);
    gpu_cmd_set_compute_root_view(list, 1, r->upload, part_offset + kGlyphEdgesOffset);
    gpu_cmd_set_compute_root_view(list, 2, r->upload, part_offset + kGlyphBuildRecordsOffset);
    gpu_cmd_set_compute_root_table(list, 3, r->shader_heap, 0);
    // X and Y cover one cell in steps of 8 texels, Z counts the build records.
    gpu_cmd_dispatch(list, kGlyphCellTexels / 8, kGlyphCellTexels / 8, builds);
    gpu_cmd_barrier(list, r->atlas, kStateUnorderedAccess, kStatePixelShaderResource);
  }

  uint32_t ready[kSubtitleActiveCues];
  // Asked after the builds, so a cue whose last glyphs were built in this call is drawn in the
  // same picture.
  const uint32_t ready_count = ready_cues(r, t, kGlyphResident, ready);
  for (uint32_t i = 0; i < ready_count && i < capacity && out != nullptr; ++i) out[i] = ready[i];
  if (ready_count == 0) return 0;

  gpu_cmd_set_graphics_root_signature(list, r->draw_root);
  gpu_cmd_set_graphics_pipeline(list, r->draw_pipeline);
  gpu_cmd_set_graphics_root_view(list, 1, r->upload, part_offset + kGlyphQuadsOffset);
  gpu_cmd_set_graphics_root_table(list, 2, r->shader_heap, 1);
  const float w = float(target.width);
  const float h = float(target.height);
  gpu_cmd_set_viewport(list, GpuViewport{0.0f, 0.0f, w, h, 0.0f, 1.0f});
  gpu_cmd_set_scissor(list, GpuRect{0, 0, int32_t(target.width), int32_t(target.height)});
  gpu_cmd_set_render_target(list, target.rtv_heap, target.rtv_index);
  gpu_cmd_set_primitive_topology(list, kTopologyTriangleList);

  const float px = subtitle_font_px(target.width, target.height, user_scale);
  // Pixels per layout unit; positions and sizes in the quads stay in layout units and are scaled
  // by this constant.
  const float em = px / kLayoutFontSize;
  const float x0 = (w - em * kLayoutBoxWidth) / 2.0f;
  const float lowest_top = 0.03f * h;
  float y = h - bottom_margin;
  auto* quads = reinterpret_cast<GlyphQuad*>(part + kGlyphQuadsOffset);
  uint32_t quad_count = 0;
  // Stacks upwards from the bottom margin, the last ready cue lowest. With height 1080, margin 40,
  // font size 45 and a cue 60 pixels high, its top lies at 980 and the next cue ends at 980 - 18 =
  // 962.
  for (uint32_t k = ready_count; k-- > 0;) {
    const CueLayout& layout = r->cue_layouts[ready[k]];
    if (layout.instance_count == 0) continue;
    y -= em * layout.height;
    // Ends the stack instead of passing over the cue, so nothing is placed above one that did not
    // fit. The returned count still includes such cues.
    if (y < lowest_top) break;
    const uint32_t first = quad_count;
    for (uint32_t i = 0; i < layout.instance_count && quad_count < kGlyphQuadsPerFrame; ++i) {
      const GlyphInstance& g = r->instances[layout.first_instance + i];
      const GlyphCacheEntry& e = r->glyph_cache[g.glyph];
      // In a ready cue these are glyphs that finished without a picture, and they take no quad.
      if (e.state != kGlyphResident) continue;
      // The whole cell's side in layout units: an em_scale of 20 with a scale of 2 makes each
      // texel 10 units wide.
      const float size = g.em_scale * float(kGlyphCellTexels) / e.scale;
      const uint32_t cell = uint32_t(e.cell);
      // Cells run row by row: if a row held 32 cells, cell 70 would sit in column 6 of row 2.
      quads[quad_count++] = GlyphQuad{{e.origin_x * g.em_scale + g.x, e.origin_y * g.em_scale + g.y},
                                      {size, size},
                                      {float((cell % kGlyphAtlasColumns) * kGlyphCellTexels),
                                       float((cell / kGlyphAtlasColumns) * kGlyphCellTexels)},
                                      {float(kGlyphCellTexels), float(kGlyphCellTexels)}};
    }
    if (quad_count > first) {
      // `first` tells the vertex stage where this cue's quads begin, as the draw starts at
      // instance 0: after a cue of 12 quads the next one passes 12.
      const Draw constants{{w, h},
                           {x0, y},
                           first,
                           em,
                           {float(r->atlas_width), float(r->atlas_height)},
                           std::fmax(1.0f, px * 0.046666667f),
                           px * 0.053333335f,
                           {0.0f, 0.0f}};
      gpu_cmd_set_graphics_root_constants(list, 0, 12, &constants, 0);
      // Six vertices make the two triangles of a glyph, with one instance a quad.
      gpu_cmd_draw_instanced(list, 6, quad_count - first, 0, 0);
    }
    y -= 0.4f * px;
  }
  return ready_count;
}

// Either all objects exist afterwards or none do. gpu_state is left to the caller, which must
// publish it only after this returns.
uint32_t subtitle_renderer_create_gpu(SubtitleRenderer* r, GpuDevice* device) {
  if (device == nullptr || r->cell_count == 0 || r->cell_count % kGlyphAtlasColumns != 0) return kHrInvalidArg;
  const uint32_t hr = create_objects(r, device);
  if (hr != kHrOk) release_objects(r);
  return hr;
}

void subtitle_renderer_release_gpu(SubtitleRenderer* r) {
  // Waits while a started thread still has the GPU state pending, because the objects may be in
  // the making there. Without a started thread there is no wait.
  for (uint32_t i = 0; i < kReleaseWaitSteps && r->thread.started != 0 &&
                       r->gpu_state.load(std::memory_order_acquire) == kSubtitleGpuPending;
       ++i) {
    thread_sleep_ms(1);
  }
  release_objects(r);
}

uint32_t subtitle_renderer_reset(SubtitleRenderer* r, GpuDevice* device, GpuQueue* queue) {
  if (device == nullptr || queue == nullptr || r->cue_list == nullptr) return kHrUnexpected;
  subtitle_renderer_release_gpu(r);
  for (uint32_t c = 0; c < r->cell_count; ++c) {
    const uint32_t owner = r->cell_map[c];
    // Only resident glyphs lose their cell, as their pixels went with the old atlas. Requested and
    // outline-ready ones keep theirs: their edges are in ordinary memory and will be built into
    // the new atlas.
    if (owner != kNoOwner && r->glyph_cache[owner].state == kGlyphResident) {
      r->glyph_cache[owner].state = kGlyphNew;
      r->glyph_cache[owner].cell = -1;
      r->cell_map[c] = kNoOwner;
    }
  }
  // Rebuilt from cell_map, as the freed cells were not pushed one by one; going downwards leaves
  // the lowest free cell on top.
  r->free_cells = 0;
  for (uint32_t c = r->cell_count; c-- > 0;) {
    if (r->cell_map[c] == kNoOwner) r->free_cell_stack[r->free_cells++] = c;
  }
  r->resident = 0;
  // Fence values recorded for the old objects would block the new parts; 0 makes each part free at
  // once.
  for (uint64_t& f : r->part_fences) f = 0;
  r->atlas_cleared = 0;
  const uint32_t hr = subtitle_renderer_create_gpu(r, device);
  // Stored before the state, so a thread that sees the new gpu_state with an acquire load also
  // sees this result.
  r->gpu_result.store(int32_t(hr), std::memory_order_release);
  r->gpu_state.store(hr == kHrOk ? kSubtitleGpuReady : kSubtitleGpuFailed, std::memory_order_release);
  return hr;
}

}  // namespace media::subtitles
