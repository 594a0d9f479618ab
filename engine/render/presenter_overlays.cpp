/*
 * Holds the view's overlays from construction to teardown and draws them over a composed back
 * buffer. The UI tick moves their state on, overlays_animating compares it with what the last draw
 * recorded, and overlays_draw records it again, so a value that should cause a redraw has to take
 * part in both. Text renderers start separately from construction, and a null coverage pointer
 * marks one that never started. The presenter's pass drives the tick, the redraw decision and the
 * cue preparation.
 */
#include "engine/render/presenter_overlays.h"

#include <cmath>

#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/perception/perception_thread.h"
#include "engine/render/audio_visual.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_pass.h"
#include "engine/subtitles/glyph_atlas.h"

namespace media::render {

using namespace platform;

namespace {

// A visibility at or below this counts as hidden. The activity tests and the draws share it, so
// the end of a fade does not ask for frames that would show nothing.
inline constexpr float kFadeThreshold = 0.002f;
// Measured against the drawn values, not the previous tick's, so slow movement adds up: with steps
// of 0.00004 the third one asks for a redraw.
inline constexpr float kDockMoved = 0.0001f;

bool dock_shown(const PlayerView* view) {
  return view->dock_enabled != 0 && view->dock.hud.visibility > kFadeThreshold;
}

// The dock's drawn values moved: every animated float but the clock (which
// runs while the dock rests), the layout and labels among them, and the loop.
bool dock_moved(const Hud& now, const Hud& drawn) {
  // Hud is walked as a plain array of floats. The assert stops the build when its size changes, so
  // that whoever adds a field decides here whether it takes part.
  static_assert(sizeof(Hud) == 32 * sizeof(float));
  const auto* a = reinterpret_cast<const float*>(&now);
  const auto* b = reinterpret_cast<const float*>(&drawn);
  constexpr uint32_t kClock = offsetof(Hud, clockTime) / sizeof(float);
  constexpr uint32_t kLoop = offsetof(Hud, loopMarks) / sizeof(float);
  // Only the floats in front of loopMarks are compared here; a field that should trigger a redraw
  // has to be placed before it.
  for (uint32_t i = 0; i < kLoop; ++i) {
    if (i == kClock) continue;
    if (!(std::fabs(a[i] - b[i]) <= kDockMoved)) return true;  // NaN counts as moved
  }
  // Compared exactly, without the tolerance used for the animated floats.
  return now.loopMarks != drawn.loopMarks;
}

// palette_drawn keeps this true for one more frame after the palette has faded, so that a frame
// without it replaces the one still showing it. A text job in flight keeps it true until the job
// is done.
bool palette_active(const PlayerView* view) {
  const PaletteState& p = view->palette;
  return view->palette_enabled != 0 && (p.open != 0 || p.block.visibility > kFadeThreshold ||
                                        view->palette_drawn != 0 || view->palette_text->job_in_flight != 0);
}

bool status_active(const PlayerView* view) {
  const ToastState& t = view->toast;
  // overlays_draw skips the toast without a renderer, so a notice set then must not count as
  // active: it would ask for redraws that never show it.
  if (!text_renderer_present(view->status_text)) return false;
  return t.shown != 0 || t.block.visibility > kFadeThreshold || view->toast_drawn != 0 ||
         view->status_text->job_in_flight != 0;
}

// The render-target view of a back buffer (or output texture): its index.
bool rtv_index_of(const PlayerView* view, const GpuResource* buffer, uint32_t* index) {
  // The position in back_buffers doubles as the index into rtv_heap, so both have to keep the same
  // order.
  for (uint32_t i = 0; i < kBackBuffers; ++i) {
    if (view->core.back_buffers[i] == buffer) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

void overlays_init(PlayerView* view) {
  dock_init(&view->dock, 0.0f, 0.0f, 0, false, 1.0f);
  // Starts equal to the dock, so dock_moved reports nothing until a value really changes.
  view->dock_last_drawn = view->dock;
  view->timeline_marks = TimelineMarks{};
  view->bookmarks = Bookmarks{};
  palette_init(&view->palette);
  text_renderer_init(&view->palette_renderer, kTextRendererPalette);
  toast_init(&view->toast);
  text_renderer_init(&view->status_renderer, kTextRendererStatus);
  core::arena_construct(&view->status_arena);
  // These point into the view itself, so a view must stay at its address once it is initialised.
  view->palette_text = &view->palette_renderer;
  view->status_text = &view->status_renderer;
  view->text_arena = nullptr;
  overlay_pipeline_init(&view->hud_pipeline);
  overlay_pipeline_init(&view->visual_pipeline);
  view->visual_feed = VisualFeed{};
  visual_meters_init(&view->visual_meters);
  view->visual_gain = 1.0f;
  view->visual_muted = 0;
  view->visual_feed_valid = 0;
  view->music_mode = 0;
  vibration_readout_init(&view->vibration_readout);
  view->palette_enabled = 0;
  view->palette_drawn = 0;
  view->toast_drawn = 0;
  view->toast_drawn_revision = 0;
  view->palette_draws = 0;
  view->toast_draws = 0;
  view->status_cues_shown = 0;
  view->status_cue_revision = 0;
  view->quality_cues_shown = 0;
  view->dock_frames = 0;
  view->volume_pill_draws = 0;
  view->dock_paused_frames = 0;
  view->dock_late_frames = 0;
}

void overlays_destroy(PlayerView* view) {
  // The threads use the arenas' memory: they stop before any arena goes.
  palette_renderer_stop(&view->palette_renderer);
  status_renderer_stop(&view->status_renderer);
  overlays_release_gpu(view);
  core::arena_release(&view->status_arena);
  // The palette's line block came from the arena given to presenter_enable_palette; it is not
  // released here and stays with that arena's owner.
  view->palette_enabled = 0;
  palette_init(&view->palette);
}

uint32_t overlays_create_pipelines(PlayerView* view) {
  GpuDevice* device = view->core.device;
  uint32_t first = kHrOk;
  // Only a missing pipeline is made. After a device loss the old ones therefore have to be
  // released first, or they would be kept for the new device.
  if (view->hud_pipeline.pipeline == nullptr) first = hud_pipeline_create(&view->hud_pipeline, device);
  if (view->visual_pipeline.pipeline == nullptr) {
    const uint32_t hr = audio_visual_pipeline_create(&view->visual_pipeline, device);
    // The second pipeline is tried even when the first failed, and the earlier failure is the one
    // returned.
    if (first == kHrOk) first = hr;
  }
  return first;
}

void overlays_release_gpu(PlayerView* view) {
  palette_release_gpu(view->palette_text);
  status_release_gpu(view->status_text);
  overlay_pipeline_release(&view->hud_pipeline);
  overlay_pipeline_release(&view->visual_pipeline);
}

bool overlays_recreate_device(PlayerView* view) {
  GpuDevice* device = view->core.device;
  if (device == nullptr) return false;
  // A pipeline failure does not make the result false; only a text renderer's does.
  overlays_create_pipelines(view);
  bool ok = true;
  for (TextRenderer* r : {view->palette_text, view->status_text}) {
    if (r->coverage == nullptr) continue;  // never started: nothing to give the device
    const uint32_t hr = text_renderer_recreate(r, device);
    if (hr != kHrOk) {
      // The loop goes on after a failure so the other renderer still gets the device; if both
      // fail, the toast's code is the one left.
      view->last_hresult = int32_t(hr);
      ok = false;
    }
  }
  view->palette_drawn = 0;
  view->toast_drawn = 0;
  return ok;
}

void overlays_layout(PlayerView* view) {
  const float w = float(view->target_width), h = float(view->target_height), d = view->dpi_scale;
  dock_resize(&view->dock, w, h, d);
  toast_layout(&view->toast, view->target_width, view->target_height, d);
  palette_layout(&view->palette, w, h, d);
}

bool presenter_enable_palette(PlayerView* view, core::Arena* arena) {
  // A second call on an enabled palette returns false and leaves last_hresult untouched, so false
  // alone does not tell a failed start from a repeated one.
  if (view->core.device == nullptr || view->palette_enabled != 0) return false;
  uint8_t* block = arena == nullptr ? nullptr
                                    : static_cast<uint8_t*>(core::arena_alloc(arena, kPaletteBufferBytes, 64));
  // Both a null arena and one with no room left end here.
  if (block == nullptr) {
    view->last_hresult = int32_t(kHrOutOfMemory);
    return false;
  }
  if (view->palette_text->coverage == nullptr) {
    // The renderer prefers the view's own text arena, while the line block above always comes from
    // the caller's. Both arenas have to live as long as the palette is in use.
    core::Arena* own = view->text_arena != nullptr ? view->text_arena : arena;
    const uint32_t hr = palette_renderer_start(view->palette_text, view->core.device, own);
    if (hr != kHrOk) {
      view->last_hresult = int32_t(hr);
      return false;
    }
  }
  palette_set_buffers(&view->palette, block, kPaletteBufferBytes);
  palette_layout(&view->palette, float(view->target_width), float(view->target_height), view->dpi_scale);
  // The controls read the reduced-motion setting before the bar exists.
  view->palette.reduced_motion = view->win.reduced_motion;
  view->palette_enabled = 1;
  // The window's input reaches the bar from here on: the pointer first, then
  // the flag (release) that the window's readers check (acquire).
  view->win.palette = &view->palette;
  view->win.palette_enabled.store(1, std::memory_order_release);
  return true;
}

bool presenter_enable_status(PlayerView* view, core::Arena* arena) {
  if (view->core.device == nullptr) return false;
  if (view->text_arena != nullptr) arena = view->text_arena;
  // Unlike the palette, this may be called again: a running renderer is kept and only the layout
  // is redone, and then no arena is needed.
  if (view->status_text->coverage == nullptr) {
    if (arena == nullptr) {
      view->last_hresult = int32_t(kHrOutOfMemory);
      return false;
    }
    const uint32_t hr = status_renderer_start(view->status_text, view->core.device, arena);
    if (hr != kHrOk) {
      view->last_hresult = int32_t(hr);
      return false;
    }
  }
  toast_layout(&view->toast, view->target_width, view->target_height, view->dpi_scale);
  return true;
}

bool presenter_enable_subtitles(PlayerView* view, core::Arena* arena, const subtitles::SubtitleCueList* cues) {
  // A missing device, arena or cue list returns false without writing last_hresult; only a failed
  // start writes it.
  if (view->core.device == nullptr || arena == nullptr || cues == nullptr) return false;
  const uint32_t hr = subtitles::subtitle_renderer_start(&view->subtitles, view->core.device, view->core.queue, arena, cues);
  if (hr != kHrOk) {
    view->last_hresult = int32_t(hr);
    return false;
  }
  return true;
}

float overlays_subtitle_margin(const PlayerView* view) {
  const float m = 1.3f * subtitles::subtitle_font_px(view->target_width, view->target_height, view->dpi_scale);
  if (!dock_shown(view)) return m;
  const Hud& hud = view->dock.hud;
  // The distance from the target's bottom edge to 20 scaled units above the dock's top. With
  // height 1080, centre 1000, scale 1 and half height 40 it is 80 + 60 = 140.
  const float c = float(view->target_height) - hud.center[1] + hud.scale * (hud.dockHalfHeight + 20.0f);
  // The fade blends between the two margins: with m = 52 and c = 140, half visibility gives 52 +
  // 0.5 * 88 = 96 and full visibility 140. fmax keeps a low dock from pulling the subtitles below
  // their normal margin.
  return m + hud.visibility * std::fmax(0.0f, c - m);
}

void status_toast_show(PlayerView* view, core::TextView text, uint8_t icon, uint8_t tone, float hold) {
  status_toast_show(&view->toast, view->status_text, text, icon, tone, hold);
}

void quality_tier_toast(PlayerView* view, bool by_hand) {
  // Counts notices asked for while a renderer exists; status_cues_shown counts those that reached
  // a drawn frame.
  if (text_renderer_present(view->status_text)) ++view->quality_cues_shown;
  quality_tier_toast(&view->toast, view->status_text, &view->conversion.governor, by_hand, clock_now_100ns());
}

bool vibration_status_update(PlayerView* view, const perception::VibrometryResult& result, int64_t slot_time) {
  return vibration_status_update(&view->vibration_readout, result, slot_time, &view->toast, view->status_text);
}

void overlays_set_visual_feed(PlayerView* view, const VisualFeed& feed, float gain, bool muted) {
  // Copied by value. The valid flag then stays set, so later draws reuse this feed until the next
  // one is handed over.
  view->visual_feed = feed;
  view->visual_gain = gain;
  view->visual_muted = muted ? 1 : 0;
  view->visual_feed_valid = 1;
}

void overlays_ui_tick(PlayerView* view, int64_t now) {
  // Before any position is known the dock is given 0 rather than the marker value.
  const int64_t position = view->ui_position == kPresenterTimeNone ? 0 : view->ui_position;
  dock_animate(&view->dock, now, view->paused != 0, position);
  palette_animate(&view->palette, now);
  palette_preview(&view->palette);
  // The text updates follow the animation and the preview, so that they work from this tick's
  // palette state.
  palette_text_update(view->palette_text, &view->palette);
  status_text_update(view->status_text, &view->toast, now);
}

bool overlays_animating(PlayerView* view, int64_t now) {
  const bool shown = dock_shown(view);
  // A dock that has just vanished needs a frame as much as one that has just appeared: otherwise
  // its last image would stay on screen.
  bool animating = shown != (view->dock_drawn_last != 0);
  if (!animating && shown) animating = dock_moved(view->dock.hud, view->dock_last_drawn.hud);
  // Has to come before status_active below, which reads the visibility this advances.
  toast_animate(&view->toast, now);
  // Newly laid out text wants a frame even when the toast's visibility stands still.
  if (view->toast.shown != 0 && view->toast.laid_out_revision != view->toast_drawn_revision) animating = true;
  return animating || palette_active(view) || status_active(view);
}

int64_t overlays_redraw_interval(const PlayerView* view) {
  const float v = view->toast.block.visibility;
  // Only a toast in mid-fade gets the fast rate: 0.5 gives the refresh period, while 1.0 or 0
  // gives kUiTick. The dock's and the palette's fades do not change the interval.
  return v > kFadeThreshold && v < 0.999f ? view->refresh_period : kUiTick;
}

bool overlays_visual_available(const PlayerView* view) {
  return view->music_mode != 0 && view->visual_feed_valid != 0 && view->visual_pipeline.pipeline != nullptr;
}

void overlays_draw(PlayerView* view, GpuCommandList* list, GpuResource* buffer, int64_t display_time) {
  uint32_t rtv = 0;
  // A buffer that is not one of the view's leaves the drawn flags and records as they were.
  if (!rtv_index_of(view, buffer, &rtv)) return;
  const OverlayTarget target{list, view->core.rtv_heap, rtv, view->target_width, view->target_height};
  // The controls animate by the current time, while the subtitles are chosen by display_time, the
  // time passed in for the picture.
  const int64_t now = clock_now_100ns();
  // Read once, so that the subtitles, the toast and the palette all judge finished work by the
  // same value.
  const uint64_t completed = view->core.fence == nullptr ? 0 : gpu_fence_completed(view->core.fence);
  // This frame's submission signals the next value (presenter_present_slot).
  const TextFrameFences fences{completed, view->core.fence_value + 1};
  // The audio visual replaces the target's pixels, so it comes first.
  if (overlays_visual_available(view)) {
    const VisualInputs inputs{view->target_width, view->target_height, view->dpi_scale,
                              view->visual_gain, view->paused, view->visual_muted};
    Visual constants;
    visual_constants(&view->visual_meters, view->visual_feed, inputs, now, &constants);
    if (audio_visual_draw(&view->visual_pipeline, target, constants)) {
      ++view->visual_draws;
      if (view->host_child != 0) view->visual_drawn = 1;
    }
  }
  // Subtitles between the visual and the dock, clear of the dock while it shows.
  if (view->subtitles.cue_list != nullptr) {
    const subtitles::SubtitleTarget cue_target{list, view->core.rtv_heap, rtv, view->target_width, view->target_height};
    const uint32_t ready = subtitles::subtitle_draw(
        &view->subtitles, cue_target, display_time, overlays_subtitle_margin(view), view->dpi_scale,
        subtitles::SubtitleFences{fences.completed, fences.frame}, view->ready_cues.ids, kShownCueIds);
    // Limited to what ids can hold, so a reader of ready_cues never runs past the array.
    view->ready_cues.count = ready < kShownCueIds ? ready : kShownCueIds;
    if (ready > 0) {
      if (view->subtitle_draws == 0) view->first_subtitle_draw = now;
      ++view->subtitle_draws;
    }
  }
  view->dock_drawn = 0;
  if (dock_shown(view) &&
      hud_draw(&view->hud_pipeline, target, view->dock.hud, &view->timeline_marks.marks, &view->bookmarks)) {
    view->dock_drawn = 1;
    if (view->dock.hud.volumeVisibility > kFadeThreshold && view->dock.hud.visibility > kFadeThreshold) {
      ++view->volume_pill_draws;
    }
  }
  // Recorded even when the dock was not drawn, so that overlays_animating measures movement from
  // this frame on.
  view->dock_last_drawn = view->dock;
  // The toast: its animation and text for this moment, then the draw.
  toast_animate(&view->toast, now);
  status_text_update(view->status_text, &view->toast, now);
  view->toast_drawn = 0;
  if (view->toast.block.visibility > kFadeThreshold && text_renderer_present(view->status_text) &&
      status_draw(view->status_text, target, &view->toast, fences)) {
    view->toast_drawn = 1;
    ++view->toast_draws;
    // A cue counts once, on the first frame that draws its own text.
    if (view->toast.laid_out_revision != view->status_cue_revision) {
      view->status_cue_revision = view->toast.laid_out_revision;
      ++view->status_cues_shown;
    }
  }
  // Taken over even when nothing was drawn; otherwise a shown toast whose draw fails would count
  // as new text in each pass.
  view->toast_drawn_revision = view->toast.laid_out_revision;
  view->palette_drawn = 0;
  // Drawn last, so the palette lies on top of every other overlay.
  if (view->palette_enabled != 0 && view->palette.block.visibility > kFadeThreshold &&
      text_renderer_present(view->palette_text) &&
      palette_draw(view->palette_text, target, &view->palette, fences)) {
    view->palette_drawn = 1;
    ++view->palette_draws;
  }
}

void overlays_count_dock_frame(PlayerView* view) {
  // Relies on the flag and the copy left by the latest overlays_draw, so it has to run before the
  // next draw replaces them.
  if (view->dock_drawn == 0) return;
  ++view->dock_frames;
  if (view->paused != 0) ++view->dock_paused_frames;
  // Uses the drawn copy, since a UI tick may have moved the live dock after the draw.
  if (view->dock_last_drawn.hud.progress > 0.5f) ++view->dock_late_frames;
}

void event_camera_query(const PlayerView* view, EventCameraStatus* out) {
  *out = EventCameraStatus{0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  // The defaults are already in place, so an early return still leaves the caller a complete
  // record.
  const perception::PerceptionLink* link = view->win.perception;
  if (view->event_camera_open == 0 || link == nullptr) return;
  // The grid is set when the buffers are opened, before any picture is
  // fed; the counters are the perception thread's published copies.
  const perception::EventCameraState& camera = link->event_camera;
  out->available = 1;
  // Bit 16 of the settings word: 0x00010000 gives 1, 0x0000FFFF gives 0.
  out->enabled = uint8_t((view->event_setting_word >> 16) & 1);
  out->grid_width = camera.grid_width;
  out->grid_height = camera.grid_height;
  out->cell_size = camera.cell;
  // Relaxed loads: each counter is read whole, but they may come from different moments, so sums
  // or ratios across them need not agree exactly.
  out->pictures = link->event_camera_pictures.load(std::memory_order_relaxed);
  out->last_events = link->event_camera_last_events.load(std::memory_order_relaxed);
  out->reanchors = link->event_camera_rebases.load(std::memory_order_relaxed);
  out->events = link->event_camera_events.load(std::memory_order_relaxed);
  out->dropped = link->event_camera_dropped.load(std::memory_order_relaxed);
}

void overlays_prepare_cues(PlayerView* view, int64_t display_time) {
  // Without a cue list there is no schedule to advance.
  if (view->subtitles.cue_list != nullptr) subtitles::subtitle_schedule(&view->subtitles, display_time);
}

uint32_t overlays_ready_cues(PlayerView* view, int64_t display_time, uint32_t ids[4]) {
  // The caller's array has to hold kShownCueIds entries, the limit passed on here.
  return subtitles::subtitle_ready_cue_count(&view->subtitles, display_time, ids, kShownCueIds);
}

uint64_t overlays_cue_hash(const uint32_t* ids, uint32_t count) {
  uint64_t hash = 0;
  // Adding 1 tells a list holding id 0 from an empty one, and the multiplication makes order
  // count: {3, 5} gives 4 * 4097 + 6 = 16394, {5, 3} gives 6 * 4097 + 4 = 24586. Overflow wraps,
  // which unsigned arithmetic defines.
  for (uint32_t i = 0; i < count; ++i) hash = hash * 4097 + 1 + ids[i];
  return hash;
}

}  // namespace media::render
