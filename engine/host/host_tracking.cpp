/*
 * Lets the view follow a point of the picture. The start commands do not search the picture
 * themselves: they check that a block-mean map exists, note a pending start and its place, and
 * leave the work to the next host_tracking_update that has planes. That update rebuilds the map,
 * compares its mean with the previous one, then either carries out the pending start or advances
 * the tracker, and moves the view's centre to the result. Tracker positions are fractions of the
 * map while targets and the view use fractions of the picture, so map_scale is applied in both
 * directions.
 */
#include "engine/host/host_tracking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host/host_picture.h"
#include "engine/host/host_session.h"
#include "engine/host/host_step.h"
#include "engine/host/host_view.h"

namespace media::core {

namespace {

using voice::CommandResult;

constexpr int64_t kTextTime = 15000000;   // 1.5 s
constexpr int64_t kLostTextTime = 30000000;  // 3 s: losing the target is worth a longer look
constexpr float kLumaJump = 0.12f;         // a change of the mean block luma that counts as a cut
constexpr float kHitMargin = 0.05f;

// Leaves the pending start, the object id and the generation alone; the callers reset those they
// need to.
void tracker_idle(HostTracking* t) {
  std::memset(&t->tracker, 0, sizeof t->tracker);
  t->tracker.result = perception::TrackResult{perception::kTrackIdle, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0, 0};
  t->target_x = t->target_y = 0.5f;
  t->target_w = t->target_h = 0.5f;
  t->found_again = 0;
  perception::point_history_init(&t->history);
}

bool flow_has_objects(const HostSession* s) {
  return s->flow.row_accumulator != nullptr && s->flow.result.object_count != 0;
}

uint32_t object_count(const HostSession* s) {
  return std::min<uint32_t>(s->flow.result.object_count, perception::kMaxPublishedObjects);
}

// The map covers whole blocks, so its last column and row can reach past
// the picture: picture fractions are map fractions times this.
double map_scale(uint32_t blocks, uint32_t block_size, uint32_t picture) {
  // For a picture 100 wide in blocks of 8 the map has 13 columns covering 104 pixels, so the scale
  // is 1.04 and map fraction 0.5 is picture fraction 0.52. A zero size gives 1.0 instead of a
  // division by zero.
  return picture == 0 ? 1.0 : static_cast<double>(blocks) * block_size / picture;
}

}  // namespace

void host_tracking_construct(HostTracking* t) {
  tracker_idle(t);
  t->pending = 0;
  t->pending_kind = kHostTrackAtCentre;
  t->point_x = t->point_y = 0.5f;
  t->target_object = 0;
  t->target_generation = 0;
  t->luma_jump = 0;
  t->previous_mean = -1.0f;
}

uint8_t host_tracking_state(const HostSession* s) { return s->tracking.tracker.result.state; }

bool host_tracking_on(const HostSession* s) {
  return host_tracking_state(s) != perception::kTrackIdle || s->tracking.pending != 0;
}

void host_tracking_stop(HostSession* s) {
  tracker_idle(&s->tracking);
  s->tracking.pending = 0;
  s->tracking.target_object = 0;
}

CommandResult host_track_target(HostSession* s, uint8_t on) {
  if (on) {
    if (s->block_means == nullptr) {
      host_set_status_text(s, "Tracking · no picture to follow here", kTextTime);
      return CommandResult::Unavailable;
    }
    s->tracking.pending = 1;
    s->tracking.pending_kind = kHostTrackAtCentre;
    // Notes the object under the centre, from which host_next_target later goes on; with none
    // there the id is 0 and the start is asked all the same.
    s->tracking.target_object = host_hit_test(s, s->view_center_x, s->view_center_y);
    return CommandResult::Ok;
  }
  // Read before the stop, which clears both the tracker state and the pending flag it depends on.
  const bool was_on = host_tracking_on(s);
  host_tracking_stop(s);
  if (!was_on) return CommandResult::NoContext;
  host_set_status_text(s, "Tracking off", kTextTime);
  return CommandResult::Ok;
}

CommandResult host_next_target(HostSession* s, uint32_t object_id) {
  if (s->block_means == nullptr) {
    host_set_status_text(s, "Tracking · no picture to follow here", kTextTime);
    return CommandResult::Unavailable;
  }
  if (!flow_has_objects(s)) {
    host_set_status_text(s, "Next target · no object in view", kTextTime);
    return CommandResult::NotFound;
  }
  const perception::ObjectSummary* objects = s->flow.result.objects;
  const uint32_t count = object_count(s);
  int32_t chosen = -1;
  if (object_id != 0) {
    for (uint32_t i = 0; i < count; ++i) {
      if (objects[i].track_id == object_id) chosen = static_cast<int32_t>(i);
    }
    if (chosen < 0) {
      host_set_status_text(s, "Target · not in view", kTextTime);
      return CommandResult::NotFound;
    }
  } else if (host_tracking_on(s)) {
    int32_t current = -1;
    for (uint32_t i = 0; i < count && current < 0; ++i) {
      if (objects[i].track_id == s->tracking.target_object) current = static_cast<int32_t>(i);
    }
    if (current >= 0 && count == 1) {
      host_set_status_text(s, "Next target · the only one in view", kTextTime);
      return CommandResult::NoContext;
    }
    // Goes round the list: with 3 objects, index 2 leads to (2 + 1) % 3 = 0. A target no longer
    // listed restarts at the first object.
    chosen = current < 0 ? 0 : static_cast<int32_t>((static_cast<uint32_t>(current) + 1) % count);
  } else {
    chosen = 0;
  }
  const perception::ObjectSummary& o = objects[chosen];
  host_view_set(s, s->view_zoom <= 1.0f ? 2.0f : s->view_zoom, o.centre_x, o.centre_y);
  s->view.saccade_moving = 0;
  s->view.saccade_previous_time = -1;
  s->tracking.pending = 1;
  s->tracking.pending_kind = kHostTrackAtPoint;
  // The point is kept apart from the view's centre, so a view change before the next picture does
  // not move the start.
  s->tracking.point_x = o.centre_x;
  s->tracking.point_y = o.centre_y;
  s->tracking.target_object = o.track_id;
  host_set_status_text(s, o.approaching ? "Next target · approaching" : "Next target", kTextTime);
  return CommandResult::Ok;
}

uint32_t host_hit_test(const HostSession* s, float x, float y) {
  if (s->flow.row_accumulator == nullptr) return 0;
  uint32_t hit = 0;
  for (uint32_t i = 0; i < object_count(s); ++i) {
    const perception::ObjectSummary& o = s->flow.result.objects[i];
    if (std::fabs(x - o.centre_x) > o.width * 0.5f + kHitMargin) continue;
    if (std::fabs(y - o.centre_y) > o.height * 0.5f + kHitMargin) continue;
    // A hit with track id 0 leaves hit at 0, so the next object hit still counts as the first.
    if (hit == 0 || (o.track_id != 0 && o.track_id == s->tracking.target_object)) hit = o.track_id;
  }
  return hit;
}

void host_tracking_update(HostSession* s, const HostFrameSlot* slot) {
  HostTracking* t = &s->tracking;
  t->luma_jump = 0;
  t->found_again = 0;
  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  if (s->block_means == nullptr || planes.y == nullptr || !host_tracking_on(s)) {
    // Forgets the mean, so the first map after a gap is not compared with an old picture and
    // reported as a jump.
    t->previous_mean = -1.0f;
    return;
  }
  perception::block_mean_map(planes.y, planes.luma_stride, planes.width, planes.height, s->block_size,
                             s->block_means, s->block_columns);
  const uint64_t blocks = uint64_t{s->block_columns} * s->block_rows;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < blocks; ++i) sum += s->block_means[i];
  const float mean = blocks == 0 ? 0.0f : static_cast<float>(static_cast<double>(sum) / blocks / 255.0);
  if (t->previous_mean >= 0.0f && std::fabs(mean - t->previous_mean) > kLumaJump) t->luma_jump = 1;
  t->previous_mean = mean;

  const perception::LumaView map{s->block_means, s->block_columns, s->block_rows, s->block_columns};
  const double sx = map_scale(s->block_columns, s->block_size, planes.width);
  const double sy = map_scale(s->block_rows, s->block_size, planes.height);
  // Turns a map position into the picture's target. The last blocks can reach past the picture, so
  // results are capped at 1.0: at scale 1.04, map fraction 0.98 would give 1.019.
  auto follow = [&](const perception::TrackResult& r) {
    t->target_x = static_cast<float>(std::min(1.0, r.x * sx));
    t->target_y = static_cast<float>(std::min(1.0, r.y * sy));
    const double side = static_cast<double>(perception::kTrackPatch) * s->block_size;
    t->target_w = static_cast<float>(std::min(1.0, side / std::max(1u, planes.width)));
    t->target_h = static_cast<float>(std::min(1.0, side / std::max(1u, planes.height)));
  };
  if (t->pending) {
    // Cleared before the attempt: a start that fails is reported once and not tried again on the
    // next picture.
    t->pending = 0;
    const bool at_point = t->pending_kind == kHostTrackAtPoint;
    const float px = at_point ? t->point_x : s->view_center_x;
    const float py = at_point ? t->point_y : s->view_center_y;
    // Dividing by the scale undoes what follow applies: picture fraction 0.52 at scale 1.04 is 0.5
    // on the map.
    if (!perception::tracker_start(&t->tracker, &map, static_cast<float>(px / sx), static_cast<float>(py / sy))) {
      t->target_object = 0;
      host_set_status_text(s, at_point ? "Next target · nothing to follow there"
                                       : "No target in the middle · nothing to track",
                           kTextTime);
      return;
    }
    ++t->target_generation;
    perception::point_history_init(&t->history);  // a new target's path starts here
    follow(t->tracker.result);
    if (s->view_zoom <= 1.0f) host_view_set(s, 2.0f, s->view_center_x, s->view_center_y);
    if (!at_point) host_set_status_text(s, "Tracking · following the target", kTextTime);
    host_view_follow_audio(s);
    return;
  }
  // Taken before the update can change it, so the lost text appears on the change from tracking to
  // lost and not on later lost pictures.
  const uint8_t before = t->tracker.result.state;
  perception::TrackResult r;
  perception::tracker_update(&t->tracker, &r, &map, t->luma_jump);
  if (r.state != perception::kTrackTracking) {
    if (before == perception::kTrackTracking) host_set_status_text(s, "Tracking lost · Holding view", kLostTextTime);
    // target_x, target_y and the view keep their last values while the target is lost.
    return;
  }
  follow(r);
  host_view_set(s, s->view_zoom, t->target_x, t->target_y);
  if (r.reacquired) {
    t->found_again = 1;
    host_set_status_text(s, "Tracking · target found again", kTextTime);
  }
}

}  // namespace media::core
