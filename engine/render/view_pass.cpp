#include "engine/render/view_pass.h"

#include <cmath>
#include <cstring>

#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"
#include "engine/perception/perception_thread.h"
#include "engine/perception/target_tracker.h"
#include "engine/perception/vibrometry.h"
#include "engine/platform/clock/clock.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/quality_governor.h"
#include "engine/render/status_texts.h"

namespace media::render {

namespace {

// The slot's part of the block statistics readback: 56 bytes of counters
// from the conversion's peak buffer, then the orientation histogram.
constexpr uint64_t kStatsSlotBytes = 1080;
constexpr uint64_t kStatsHistogram = 56;
constexpr uint32_t kStatsJumps = 4;
constexpr uint32_t kStatsLumaSum = 24;
constexpr uint32_t kStatsSampleCount = 28;
constexpr uint32_t kStatsBlockMax = 32;
constexpr uint32_t kStatsBlocksChanged = 36;
constexpr uint32_t kStatsCropEdges = 40;  // perception::CropScan
constexpr uint64_t kViewLumaTileSlotBytes = 130560;
// The slot's part of the micro-motion readback: seven f32 for each cell.
constexpr uint64_t kViewMicroMotionSlotBytes = sizeof(perception::VibrometryCellValues) * perception::kVibCells;
static_assert(kViewMicroMotionSlotBytes == 16128);
constexpr uint16_t kNoLogEntry = 65535;
constexpr int64_t kViewSecond = 10000000;
constexpr int64_t kReorderSpan = kViewSecond / 2;

bool finished(const PresentSlot& s, uint64_t completed) { return s.fence_value <= completed; }

uint32_t word_at(const uint8_t* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

// Among the finished slots with `flag` set and a fence value above `after`,
// the one with the smallest fence value; kNoSlot when none.
uint32_t earliest(const PlayerView* view, uint64_t completed, uint8_t PresentSlot::*flag, uint64_t after = 0) {
  uint32_t best = kNoSlot;
  for (uint32_t i = 0; i < kPresentSlots; ++i) {
    const PresentSlot& s = view->slots[i];
    if (s.*flag == 0 || !finished(s, completed) || (after != 0 && s.fence_value <= after)) continue;
    if (best == kNoSlot || s.fence_value < view->slots[best].fence_value) best = i;
  }
  return best;
}

// The earliest finished slot with `flag` set, its flag cleared; kNoSlot
// when none. The harvests that take every such slot loop on it.
uint32_t take_earliest(PlayerView* view, uint64_t completed, uint8_t PresentSlot::*flag) {
  const uint32_t index = earliest(view, completed, flag);
  if (index != kNoSlot) view->slots[index].*flag = 0;
  return index;
}

bool current_generation(const PlayerView* view, const PresentSlot& s) { return s.frame.epoch == view->generation; }

// Auto level from the slot's orientation histogram: the filter's accepted
// angle, negated unless the view mirrors, as the view's level.
void auto_level_step(PlayerView* view, const PresentSlot& slot, const uint8_t* histogram_bytes) {
  ViewPassState* s = &view->view_pass;
  ++s->histogram_count;
  std::memcpy(s->histogram, histogram_bytes, sizeof s->histogram);
  ViewControls* c = &view->controls;
  if (c->auto_level_on == 0) return;
  if (current_generation(view, slot)) {
    // After a seek the filter starts over: its ring holds the angles of
    // another stretch of the film.
    if (slot.frame.epoch != s->level_generation) {
      perception::autolevel_reset(&c->auto_level);
      s->level_generation = slot.frame.epoch;
    }
    perception::LineSurveyHistogram histogram;
    static_assert(sizeof histogram == sizeof s->histogram);
    std::memcpy(&histogram, s->histogram, sizeof histogram);
    perception::LevelEstimate estimate;
    perception::autolevel_pick_angle(&estimate, &histogram);
    perception::autolevel_filter_angle(&c->auto_level, slot.frame.pts, &estimate);
  }
  if (c->auto_level.locked == 0) return;
  ViewOrientation* o = &view->conversion.orientation;
  float level = orientation_is_mirrored(o) ? c->auto_level.smoothed : -c->auto_level.smoothed;
  if (!(level >= -15.0f)) level = -15.0f;  // NaN too
  if (level > 15.0f) level = 15.0f;
  level = std::round(level * 10.0f) / 10.0f;
  if (level != o->level) {
    ++o->changes;
    o->level = level;
    view->redraw_requested = 1;
  }
}

// The black-bar tracker hears the crop edges of pictures whose statistics
// covered the whole content (a zoomed conversion measures only its region).
void crop_step(PlayerView* view, const PresentSlot& slot, const uint8_t* stats) {
  if (std::memcmp(slot.crop, slot.display_region, sizeof slot.crop) != 0) return;
  if (slot.crop[2] <= slot.crop[0] || slot.crop[3] <= slot.crop[1]) return;
  ViewControls* c = &view->controls;
  const uint32_t w = slot.crop[2] - slot.crop[0], h = slot.crop[3] - slot.crop[1];
  if (w != c->crop.width || h != c->crop.height) {
    perception::crop_reset(&c->crop, w, h);
    c->crop_applied_generation = 0;
  }
  perception::CropScan scan;
  static_assert(sizeof scan == 16);
  std::memcpy(&scan, stats + kStatsCropEdges, sizeof scan);
  perception::crop_update(&c->crop, slot.frame.pts, &scan);
  c->crop_detection_running = 1;
  view_apply_auto_crop(view);
}

void statistics_step(PlayerView* view, uint32_t index, const uint8_t* stats) {
  ViewPassState* s = &view->view_pass;
  const PresentSlot& slot = view->slots[index];
  const uint32_t jumps = word_at(stats, kStatsJumps);
  const uint32_t sum = word_at(stats, kStatsLumaSum);
  const uint32_t count = word_at(stats, kStatsSampleCount);
  // A seek's landing follows a picture of another seek generation: what
  // changed between them is the jump, not the content, so neither the jump
  // counter nor the luma history may report a cut there.
  const bool landed = s->stats_seen != 0 && s->stats_generation != slot.frame.epoch;
  const bool jumped = s->stats_seen != 0 && !landed && jumps != s->last_jumps;
  const uint32_t sum_moved = sum - s->last_luma_sum;  // u32 differences: the counters wrap
  const uint32_t count_moved = count - s->last_sample_count;
  s->last_jumps = jumps;
  s->last_luma_sum = sum;
  s->last_sample_count = count;
  if (count_moved != 0) {
    ++s->analysis_count;
    SlotStatistics* out = &s->slot_stats[index];
    out->mean_luma = float(double(sum_moved) / double(count_moved) / 1023.0);
    out->peak_luma = float(word_at(stats, kStatsBlockMax) & 1023u) / 1023.0f;
    const bool same = s->stats_seen != 0 && s->stats_generation == slot.frame.epoch &&
                      std::memcmp(s->stats_rect, slot.crop, sizeof s->stats_rect) == 0;
    out->changed = same ? float(double(word_at(stats, kStatsBlocksChanged)) / double(count_moved)) : -1.0f;
    out->valid = 1;
    out->cut = 0;
    s->stats_generation = slot.frame.epoch;
    std::memcpy(s->stats_rect, slot.crop, sizeof s->stats_rect);
  }
  s->stats_seen = 1;
  // Only a fresh mean is a measure: counters that did not move leave the
  // slot's statistics from its previous picture. The detector reorders by
  // time, so the cut it reports may be an earlier slot's picture.
  if (count_moved == 0 || !current_generation(view, slot)) return;
  if (landed) player::scene_cut_detector_construct(&s->scene_cut);
  int64_t cut_time = 0;
  if (!player::scene_cut_feed(&s->scene_cut, slot.frame.pts, s->slot_stats[index].mean_luma, jumped ? 1 : 0,
                              &cut_time)) {
    return;
  }
  uint32_t cut_slot = kNoSlot;
  for (uint32_t i = 0; i < kPresentSlots; ++i) {
    const PresentSlot& other = view->slots[i];
    if (other.frame.pts == cut_time && current_generation(view, other)) cut_slot = i;
  }
  view_pass_note_cut(view, cut_slot, cut_time);
}

// Hands the analysed picture of slot `index` to the perception thread's
// frame job, which decides by its own posting rules whether a flow job or
// the event camera takes it (and sums the ego-motion). A reset the
// lighting check asked for rides on the next flow job.
void post_frame_job(PlayerView* view, perception::PerceptionLink* link, uint32_t index, const uint8_t* luma,
                    uint32_t pitch) {
  static_assert(perception::kPresentationSlots == kPresentSlots);
  ViewPassState* s = &view->view_pass;
  const PresentSlot& slot = view->slots[index];
  perception::PerceptionSlot slots[perception::kPresentationSlots];
  for (perception::PerceptionSlot& p : slots) {
    p = perception::PerceptionSlot{nullptr, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f};
  }
  // The slot is chosen here (earliest fence of the current generation), so
  // no engine time bounds it: its time is a picture time.
  slots[index] = perception::PerceptionSlot{luma, slot.tiles_x, slot.tiles_y, pitch, slot.frame.pts, slot.frame.epoch,
                                            1, 0, 0.0f, 0.0f, 0.0f};
  if (s->flow_reset_request != 0) link->post.flow_reset_pending = 1;
  // The setting the conversion applied rides on the next event-camera job;
  // a change is taken once, by the job that reconfigures the camera.
  link->post.event_camera_enabled = view->event_camera_open != 0 ? view->event_camera_enabled : 0;
  if (view->event_setting_changed != 0) {
    link->post.event_camera_settings =
        perception::EventCameraSettings{view->event_setting.threshold, view->event_setting.count,
                                        uint32_t(view->event_setting.flag)};
    link->post.event_camera_change_pending = 1;
    view->event_setting_changed = 0;
  }
  const int64_t before = link->post.last_flow_time;
  const uint8_t tracking = view->controls.tracking_on != 0 ? 1 : 0;
  perception::perception_post_frame_job(link, slots, INT64_MAX, view->generation, tracking);
  if (link->post.last_flow_time != before && link->post.last_flow_time == slot.frame.pts) {
    s->flow_reset_request = 0;
    s->last_flow_pts = slot.frame.pts;
  }
}

}  // namespace

void view_pass_state_construct(ViewPassState* s) {
  std::memset(s, 0, sizeof *s);
  player::scene_cut_detector_construct(&s->scene_cut);
  for (SlotStatistics& st : s->slot_stats) st.changed = -1.0f;
  s->last_flow_pts = kPresenterTimeNone;
  s->vibration_pts = kPresenterTimeNone;
  s->handed_pts = kPresenterTimeNone;
}

void view_pass_readback(PlayerView* view, uint64_t completed) {
  if (view->block_stats_mapping == nullptr) return;
  for (uint32_t index; (index = take_earliest(view, completed, &PresentSlot::block_stats_recorded)) != kNoSlot;) {
    const PresentSlot* slot = &view->slots[index];
    const uint8_t* stats = view->block_stats_mapping + uint64_t(index) * kStatsSlotBytes;
    auto_level_step(view, *slot, stats + kStatsHistogram);
    crop_step(view, *slot, stats);
    statistics_step(view, index, stats);
  }
}

bool view_pass_lighting(PlayerView* view, float mean, uint32_t generation) {
  ViewPassState* s = &view->view_pass;
  ViewControls* c = &view->controls;
  bool jump = false;
  if (c->luma_reference >= 0.0f && std::fabs(mean - c->luma_reference) > kLightingJump) {
    jump = true;
    s->flow_reset_request = 1;
    s->last_flow_pts = kPresenterTimeNone;
    ++s->lighting_jumps;
    if (c->tracking_on != 0) ++c->target_changes;
  } else if (generation != s->last_job_generation) {
    s->flow_reset_request = 1;
  }
  c->luma_reference = mean;
  s->last_job_generation = generation;
  s->lighting_jump = jump ? 1 : 0;
  return jump;
}

bool view_pass_flow_due(const ViewPassState& s, int64_t pts) {
  return s.last_flow_pts == kPresenterTimeNone || pts < s.last_flow_pts || pts - s.last_flow_pts >= kFlowJobInterval;
}

void view_pass_take_flow(PlayerView* view) {
  const perception::PerceptionLink* link = view->win.perception;
  if (link == nullptr || link->running == 0) return;
  const perception::FlowResult* r = perception::perception_flow_result(link);
  const perception::FlowResult& newest = view->flow_results[view->controls.flow_current & 1];
  if (r->time < 0 || (r->time == newest.time && r->frame_counter == newest.frame_counter)) return;
  // Copied at once: the thread publishes into the other buffer next.
  view->flow_results[(view->controls.flow_current + 1) & 1] = *r;
  ++view->controls.flow_current;
}

void view_pass_perception(PlayerView* view, uint64_t completed) {
  view_pass_take_flow(view);
  if (view->luma_tiles_mapping == nullptr) return;
  ViewPassState* s = &view->view_pass;
  if (s->lighting_fence > view->core.fence_value) s->lighting_fence = 0;  // a new device's fence starts again
  // One check per picture, in fence order. The flag goes with the check:
  // presenting a slot moves its fence on, and a picture still flagged was
  // checked (and tracked) a second time once shown, some 0.4 s behind the
  // pictures converted ahead, so the tracker saw time jump back and forth.
  const uint32_t index = earliest(view, completed, &PresentSlot::tiles_recorded, s->lighting_fence);
  if (index == kNoSlot) return;
  PresentSlot* slot = &view->slots[index];
  slot->tiles_recorded = 0;
  s->lighting_fence = slot->fence_value;
  if (!current_generation(view, *slot)) return;
  const uint32_t w = slot->tiles_x, h = slot->tiles_y, pitch = slot->tile_row_words * 4;
  if (w == 0 || h == 0 || uint64_t(pitch) * h > kViewLumaTileSlotBytes) return;
  const uint8_t* luma = view->luma_tiles_mapping + uint64_t(index) * kViewLumaTileSlotBytes;
  uint64_t sum = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) sum += luma[uint64_t(y) * pitch + x];
  }
  view_pass_lighting(view, float(double(sum) / (double(w) * h) / 255.0), slot->frame.epoch);
  // The flow job and the event camera's picture through the perception
  // thread's frame job, in time order. Pictures are converted in decode
  // order, so a B picture finishes after the later picture it leans on;
  // handed on, it took the flow back in time (a result with no objects, an
  // empty object table for a while). It is passed over; a jump back by more
  // than the reordering spans is a new run (a loop). The tracker takes
  // every picture: its search follows a step back.
  const int64_t pts = slot->frame.pts;
  const bool late = s->handed_pts != kPresenterTimeNone && s->handed_generation == slot->frame.epoch &&
                    pts <= s->handed_pts && s->handed_pts - pts < kReorderSpan;
  perception::PerceptionLink* link = view->win.perception;
  if (!late) {
    s->handed_pts = pts;
    s->handed_generation = slot->frame.epoch;
    if (link != nullptr) post_frame_job(view, link, index, luma, pitch);
  }
  view_pass_track(view, *slot, luma, pitch, s->lighting_jump != 0);
}

void view_tracking_construct(ViewTracking* t) {
  std::memset(&t->tracker, 0, sizeof t->tracker);
  t->result = perception::TrackResult{perception::kTrackIdle, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0, 0};
  perception::point_history_init(&t->history);
  t->pts = t->duration = kPresenterTimeNone;
  t->found_again = t->nothing_at_centre = 0;
  t->nothing_at_centre_time = 0;
  t->starts = t->failed_starts = t->updates = 0;
}

uint8_t view_tracking_mode(const PlayerView* view) {
  const ViewControls& c = view->controls;
  if (c.tracking_on == 0) return kViewTrackingOff;
  return c.target_lost != 0 ? kViewTrackingHeld : kViewTrackingFollowing;
}

void view_pass_track(PlayerView* view, const PresentSlot& slot, const uint8_t* luma, uint32_t pitch,
                     bool lighting_jump) {
  ViewControls* c = &view->controls;
  if (c->tracking_start_requested == 0 && c->tracking_on == 0) return;
  // The grid's last tiles can reach past the content, so fractions of the
  // grid and of the picture differ by the grid's overhang.
  const uint32_t content_w = slot.crop[2] > slot.crop[0] ? slot.crop[2] - slot.crop[0] : 0;
  const uint32_t content_h = slot.crop[3] > slot.crop[1] ? slot.crop[3] - slot.crop[1] : 0;
  const double grid_w = double(slot.tiles_x) * slot.tile_size, grid_h = double(slot.tiles_y) * slot.tile_size;
  if (content_w == 0 || content_h == 0 || !(grid_w > 0.0) || !(grid_h > 0.0)) return;
  const double sx = grid_w / content_w, sy = grid_h / content_h;  // picture fraction per grid fraction
  const perception::LumaView picture{luma, slot.tiles_x, slot.tiles_y, pitch};
  ViewTracking* t = &view->tracking;
  auto follow = [&](const perception::TrackResult& r) {
    const float x = float(std::fmin(1.0, r.x * sx)), y = float(std::fmin(1.0, r.y * sy));
    c->target_box[0] = x;
    c->target_box[1] = y;
    c->target_box[2] = float(std::fmin(1.0, double(perception::kTrackPatch) * slot.tile_size / content_w));
    c->target_box[3] = float(std::fmin(1.0, double(perception::kTrackPatch) * slot.tile_size / content_h));
    perception::point_history_push(&t->history, slot.frame.pts, double(x) * content_w, double(y) * content_h);
  };
  t->pts = slot.frame.pts;
  t->duration = slot.frame.duration;
  if (c->tracking_start_requested != 0) {
    c->tracking_start_requested = 0;
    const float px = c->start_by_point != 0 ? c->start_x : view->conversion.centre_x;
    const float py = c->start_by_point != 0 ? c->start_y : view->conversion.centre_y;
    t->found_again = 0;
    // A failed start raises the change count too, so that the player's
    // service learns that nothing could be followed.
    ++c->target_changes;
    if (perception::tracker_start(&t->tracker, &picture, float(px / sx), float(py / sy))) {
      ++t->starts;
      t->result = t->tracker.result;
      t->nothing_at_centre = 0;
      t->nothing_at_centre_time = 0;
      c->tracking_on = 1;
      c->target_lost = 0;
      if (view->conversion.zoom <= 1.0f) {
        view_set_zoom(view, 2.0f, view->conversion.centre_x, view->conversion.centre_y, false);
        c->zoomed_by_tracking = 1;
      }
      perception::point_history_init(&t->history);
      follow(t->result);
    } else {
      ++t->failed_starts;
      t->nothing_at_centre = c->start_by_point == 0 ? 1 : 0;  // a picked object's start is no centre's
      t->nothing_at_centre_time = t->nothing_at_centre != 0 ? platform::clock_now_100ns() : 0;
      c->tracking_on = 0;
      c->target_lost = 1;
      c->target_id = 0;
      if (c->zoomed_by_tracking != 0) {
        view_set_zoom(view, 1.0f, 0.5f, 0.5f, false);
        c->zoomed_by_tracking = 0;
      }
    }
    return;
  }
  const uint8_t before = t->result.state;
  perception::tracker_update(&t->tracker, &t->result, &picture, lighting_jump ? 1 : 0);
  ++t->updates;
  const perception::TrackResult& r = t->result;
  t->found_again = r.reacquired;
  if (r.state != before || r.reacquired != 0) ++c->target_changes;
  if (r.state != perception::kTrackTracking) {
    c->target_lost = 1;  // the view stays where the target was last seen
    return;
  }
  c->target_lost = 0;
  follow(r);
  view_set_centre(view, c->target_box[0], c->target_box[1]);
  const uint32_t id = view_object_at(view, c->target_box[0], c->target_box[1]);
  if (id != 0) c->target_id = id;
}

void view_pass_vibration(PlayerView* view, uint64_t completed) {
  if (view->micro_motion_mapping == nullptr) return;
  ViewPassState* s = &view->view_pass;
  // The decoder hands pictures over in decode order, so with B pictures the
  // slots finish out of time order, and the estimator starts afresh at every
  // time that goes back. It hears each picture once it is shown, earliest
  // first; a picture converted again (a redraw) is heard once.
  for (;;) {
    uint32_t index = kNoSlot;
    for (uint32_t i = 0; i < kPresentSlots; ++i) {
      PresentSlot& candidate = view->slots[i];
      if (candidate.micro_motion_recorded == 0 || !finished(candidate, completed)) continue;
      if (!current_generation(view, candidate)) {
        candidate.micro_motion_recorded = 0;
        continue;
      }
      if (view->last_shown_pts == kPresenterTimeNone || candidate.frame.pts > view->last_shown_pts) continue;
      if (index == kNoSlot || candidate.frame.pts < view->slots[index].frame.pts) index = i;
    }
    if (index == kNoSlot) return;
    PresentSlot* slot = &view->slots[index];
    slot->micro_motion_recorded = 0;
    if (s->vibration_generation == slot->frame.epoch && s->vibration_pts != kPresenterTimeNone &&
        slot->frame.pts <= s->vibration_pts) {
      continue;
    }
    // Samples from before a seek, or of another target, would mix two
    // motions into one spectrum.
    const ViewControls& c = view->controls;
    // Another followed target (or none) also forgets the last readout's
    // time, so the new target's first readout is not held back.
    const bool refollowed =
        vibration_readout_follow(&view->vibration_readout, view->track_id, c.tracking_on, c.target_changes);
    if (refollowed || s->vibration_pts == kPresenterTimeNone || s->vibration_generation != slot->frame.epoch ||
        s->vibration_tracking != c.tracking_on || s->vibration_target_changes != c.target_changes) {
      perception::vibrometry_reset(&view->vibrometry);
    }
    s->vibration_generation = slot->frame.epoch;
    s->vibration_pts = slot->frame.pts;
    s->vibration_tracking = c.tracking_on;
    s->vibration_target_changes = c.target_changes;
    perception::VibrometryCellValues cells[perception::kVibCells];
    std::memcpy(cells, view->micro_motion_mapping + uint64_t(index) * kViewMicroMotionSlotBytes, sizeof cells);
    perception::VibrometryGrid grid;
    perception::vibrometry_grid_from_cells(cells, &grid);
    perception::vibrometry_update(&view->vibrometry, &grid, slot->micro_motion_window, slot->frame.pts,
                                  slot->micro_motion_follows);
    // The readout speaks of a followed target only: while picking, the
    // window watched is not yet anything's.
    if (c.tracking_on != 0) vibration_status_update(view, view->vibrometry.result, slot->frame.pts);
  }
}

int64_t view_pass_gpu_time(uint64_t start, uint64_t end, uint64_t frequency) {
  if (frequency == 0 || end <= start) return -1;
  const uint64_t span = end - start;
  if (span / 10 > frequency || (span / 10 == frequency && span % 10 != 0)) return -1;  // above 10 s of ticks
  // In two steps: span x 10^7 overflows u64 beyond about 1.8 x 10^12 ticks.
  return int64_t((span / frequency) * uint64_t(kViewSecond) + (span % frequency) * uint64_t(kViewSecond) / frequency);
}

uint32_t view_pass_load_passes(float load_ms, int64_t gpu_time, uint32_t passes, uint32_t current) {
  if (!(load_ms > 0.0f)) return 0;
  const int64_t cost = gpu_time / (int64_t(passes) + 1);
  if (cost <= 0) return current;
  const double wanted = std::ceil(double(load_ms) * 10000.0 / double(cost));
  return wanted >= double(kMaxLoadPasses) ? kMaxLoadPasses : uint32_t(wanted);
}

void view_pass_timestamps(PlayerView* view, int64_t now, uint64_t completed) {
  if (view->timestamp_mapping == nullptr) return;
  ViewPassState* s = &view->view_pass;
  for (uint32_t i = 0; i < kPresentSlots; ++i) {
    PresentSlot* slot = &view->slots[i];
    if (slot->timestamps_recorded == 0 || !finished(*slot, completed)) continue;
    slot->timestamps_recorded = 0;
    const int64_t gpu = view_pass_gpu_time(view->timestamp_mapping[2 * i], view->timestamp_mapping[2 * i + 1],
                                           view->timestamp_frequency);
    if (gpu < 0) continue;
    s->last_gpu_time = gpu;
    if (slot->log_index != kNoLogEntry && slot->log_index < view->conversion_log_count) {
      ConversionTimingEntry* e = &view->conversion_log[slot->log_index];
      e->gpu_time = gpu;
      e->completed = now;
      slot->log_index = kNoLogEntry;
    }
    if (slot->pass_kind == kLevelNeural) {
      s->upscaler_gpu_total += gpu;
      ++s->upscaler_gpu_count;
    }
    // The synthetic load: extra passes until a picture costs the load.
    if (!(view->extra_pass_strength > 0.0f)) {
      view->extra_pass_count = 0;
    } else if (slot->pass_kind != kLevelBilinear) {
      view->extra_pass_count =
          view_pass_load_passes(view->extra_pass_strength, gpu, slot->extra_passes, view->extra_pass_count);
    }
    // The governor keys its window by the converted size: the GPU time of
    // one size says nothing about another.
    const uint64_t key = (uint64_t(slot->width) << 32) | slot->height;
    const int64_t budget = slot->frame_interval;
    const int64_t queued = int64_t(view->queue.count) * budget;
    // A paused picture has no deadline to keep, and a change of method
    // would alter the still picture with nobody asking: the governor
    // judges playing pictures only.
    if (view->paused == 0 &&
        quality_add_sample(&view->conversion.governor, slot->pass_kind, gpu, key, budget, now, queued)) {
      quality_tier_toast(view, false);
    }
  }
}

void view_pass_note_cut(PlayerView* view, uint32_t slot, int64_t pts) {
  ViewPassState* s = &view->view_pass;
  s->cuts[s->cut_count % kSceneCutRing] = pts;
  ++s->cut_count;
  if (slot < kPresentSlots) {
    s->slot_stats[slot].cut = 1;
    s->slot_stats[slot].cut_time = pts;
  }
}

void view_pass_update(PlayerView* view, int64_t now, uint64_t completed) {
  if (completed == UINT64_MAX) return;
  view_pass_readback(view, completed);
  view_pass_perception(view, completed);
  view_pass_vibration(view, completed);
  view_pass_timestamps(view, now, completed);
}

uint64_t overlay_id_hash(uint32_t count, const uint32_t* ids) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < count && i < 4; ++i) h = h * 4097 + 1 + ids[i];
  return h;
}

}  // namespace media::render
