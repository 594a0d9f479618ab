/*
 * Keeps object identities from one picture to the next in a fixed set of track slots.
 * flow_tracks_prepare runs first: it frees stale tracks and predicts where the live ones are at
 * `time`. flow_tracks_publish then takes those predictions for the same time, matches objects that
 * have no track yet, updates or creates tracks, and fills the ordered result. The slots, their
 * sighting histories and the id counter live in FlowState and carry over between calls; an id of 0
 * marks a free slot.
 */
#include "engine/perception/tracks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/perception/motion_flow.h"
#include "engine/perception/objects.h"

namespace media::perception {

namespace {

constexpr int64_t kExpiry = 5000000;        // 0.5 s unseen
constexpr int64_t kHistorySpan = 10000000;  // 1 s of sightings for the line fit
constexpr int64_t kApproachWindow = 1500000;  // 0.15 s
// So large that adding kUnboundCost rounds back to the same float, so impossible states still
// compare equal to it.
constexpr float kNoBinding = 1e30f;
// Above the dearest possible binding, 1 + 0.6 + 0.3 + 0.15 + 0.5 = 2.55, so a lone object inside
// the gate always binds rather than starting a new track.
constexpr float kUnboundCost = 3.0f;
constexpr float kSlowSpeed = 0.02f;  // picture sizes per second
constexpr uint32_t kMasks = 1u << kTrackSlots;

float seconds(int64_t units) { return static_cast<float>(units) / 1e7f; }

struct Association {
  float width, height;
  int64_t time;
};

// The object's own velocity as association and update see it, pixels per
// second: its measured flow, or its displacement from the track's position.
void object_velocity(const Association& a, const ObjectCandidate& o, const ObjectTrack& t, float* vx, float* vy) {
  if (o.flow_cells < 2) {
    const float dt = seconds(a.time - t.last_update);
    *vx = dt > 0.0f ? (o.centre_x - t.x) / dt : 0.0f;
    *vy = dt > 0.0f ? (o.centre_y - t.y) / dt : 0.0f;
  } else {
    *vx = o.velocity_x;
    *vy = o.velocity_y;
  }
}

float binding_cost(const Association& a, const ObjectCandidate& o, const ObjectTrack& t, const TrackPrediction& p) {
  const float ow = o.right - o.left;
  const float oh = o.bottom - o.top;
  // The gate widens with the object: one covering 0.2 of the picture height and less of its width
  // may lie up to 0.25 picture sizes from the prediction.
  const float gate = std::max(oh / a.height, ow / a.width) * 0.5f + 0.15f;
  const float distance = std::hypot((o.centre_x - p.x) / a.width, (o.centre_y - p.y) / a.height);
  if (distance > gate) return kNoBinding;
  float cost = distance / gate;
  float vx, vy;
  object_velocity(a, o, t, &vx, &vy);
  const float ox = vx / a.width, oy = vy / a.height;
  const float px = p.velocity_x / a.width, py = p.velocity_y / a.height;
  const float os = std::hypot(ox, oy), ps = std::hypot(px, py);
  // Equal directions add nothing, perpendicular ones 0.3 and opposite ones 0.6. Slow motion is
  // left out because its direction means little and a zero speed would divide by zero.
  if (os > kSlowSpeed && ps > kSlowSpeed) cost += 0.3f * (1.0f - (ox * px + oy * py) / (os * ps));
  // Twice or half the cell count costs 0.15; a factor of four or more costs the full 0.3.
  if (o.cells > 0 && t.cells > 0.0f)
    cost += 0.3f * std::min(1.0f, std::fabs(std::log(static_cast<float>(o.cells) / t.cells)) / std::log(4.0f));
  if (ow > 0.0f && oh > 0.0f && t.width > 0.0f && t.height > 0.0f)
    cost += 0.15f * std::min(1.0f, std::fabs(std::log((ow / oh) * (t.height / t.width))));
  if (o.cells > 0 && t.luma >= 0.0f) cost += 0.5f * std::min(1.0f, std::fabs(o.luma - t.luma) / 40.0f);
  return cost;
}

// Decides whether a split object's flow can be used to update its track. Slow motion on either
// side counts as disagreement, since it confirms nothing; otherwise directions must lie within
// about 37 degrees and speeds within a factor of 1.8.
bool velocities_disagree(const Association& a, const ObjectCandidate& o, const TrackPrediction& p) {
  const float ox = o.velocity_x / a.width, oy = o.velocity_y / a.height;
  const float px = p.velocity_x / a.width, py = p.velocity_y / a.height;
  const float os = std::hypot(ox, oy), ps = std::hypot(px, py);
  if (os <= kSlowSpeed || ps <= kSlowSpeed) return true;
  if ((ox * px + oy * py) / (os * ps) < 0.8f) return true;
  return os > 1.8f * ps || ps > 1.8f * os;
}

// The ring fills from entry 0, so the first history_count entries are the valid ones; once full,
// the oldest is overwritten.
void history_push(ObjectTrack* t, int64_t time, float x, float y) {
  t->history_time[t->history_next] = time;
  t->history_x[t->history_next] = x;
  t->history_y[t->history_next] = y;
  t->history_next = (t->history_next + 1) % kTrackHistory;
  if (t->history_count < kTrackHistory) ++t->history_count;
}

}  // namespace

// Zero is a real luma and a possible time, so "not measured" and "never approached" need their own
// values, -1 and INT64_MIN.
void track_free(ObjectTrack* track) {
  std::memset(static_cast<void*>(track), 0, sizeof(ObjectTrack));
  track->last_approaching = INT64_MIN;
  track->luma = -1.0f;
}

// Fits a least-squares line through the recent sightings and returns true, or extends the last
// position at the stored velocity and returns false. All four outputs are written either way.
bool track_predict(const ObjectTrack* track, int64_t time, float* x, float* y, float* velocity_x, float* velocity_y) {
  double taus[kTrackHistory], xs[kTrackHistory], ys[kTrackHistory];
  uint32_t n = 0;
  for (uint32_t i = 0; i < track->history_count; ++i) {
    if (time - track->history_time[i] > kHistorySpan) continue;
    taus[n] = static_cast<double>(track->history_time[i] - time) / 1e7;
    xs[n] = track->history_x[i];
    ys[n] = track->history_y[i];
    ++n;
  }
  if (n >= 3) {
    double lo = taus[0], hi = taus[0], mt = 0.0, mx = 0.0, my = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      lo = std::min(lo, taus[i]);
      hi = std::max(hi, taus[i]);
      mt += taus[i];
      mx += xs[i];
      my += ys[i];
    }
    // Three sightings bunched closer than 0.08 s would give a noisy slope, and identical times
    // would make stt zero.
    if (hi - lo >= 0.08) {
      mt /= n;
      mx /= n;
      my /= n;
      // Centred sums keep the normal equations well conditioned.
      double stt = 0.0, stx = 0.0, sty = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        const double dt = taus[i] - mt;
        stt += dt * dt;
        stx += dt * (xs[i] - mx);
        sty += dt * (ys[i] - my);
      }
      // Times are relative to `time`, so the line's value at 0 is the position wanted. Sightings
      // at -0.3, -0.2 and -0.1 s with x of 10, 20 and 30 give a slope of 100 and x = 20 + 100 x
      // 0.2 = 40.
      const double sx = stx / stt, sy = sty / stt;
      *velocity_x = static_cast<float>(sx);
      *velocity_y = static_cast<float>(sy);
      *x = static_cast<float>(mx - sx * mt);
      *y = static_cast<float>(my - sy * mt);
      return true;
    }
  }
  const float dt = seconds(time - track->last_update);
  *x = track->x + track->velocity_x * dt;
  *y = track->y + track->velocity_y * dt;
  *velocity_x = track->velocity_x;
  *velocity_y = track->velocity_y;
  return false;
}

void flow_tracks_prepare(FlowState* state, int64_t time, TrackPrediction* predictions) {
  for (uint32_t t = 0; t < kTrackSlots; ++t) {
    ObjectTrack& track = state->tracks[t];
    predictions[t] = TrackPrediction{};
    if (track.id != 0 && time - track.last_seen > kExpiry) track_free(&track);
    // A track already updated at this time gets no prediction, so it cannot be bound by cost
    // again. One just freed has id 0 and is skipped too.
    if (track.id != 0 && time > track.last_update) {
      track_predict(&track, time, &predictions[t].x, &predictions[t].y, &predictions[t].velocity_x,
                    &predictions[t].velocity_y);
      predictions[t].predicted = 1;
    }
  }
}

// Expects at most kMaxPublishedObjects objects, the size of the tables below. Objects may arrive
// with a track already set, and those bindings are kept.
void flow_tracks_publish(FlowState* state, int64_t time, ObjectCandidate* objects, uint32_t object_count,
                         const TrackPrediction* predictions) {
  const Association a{static_cast<float>(state->width), static_cast<float>(state->height), time};
  bool claimed[kTrackSlots] = {};
  for (uint32_t i = 0; i < object_count; ++i)
    if (objects[i].track >= 0) claimed[objects[i].track] = true;

  float cost[kMaxPublishedObjects][kTrackSlots];
  for (uint32_t i = 0; i < object_count; ++i)
    for (uint32_t t = 0; t < kTrackSlots; ++t) {
      cost[i][t] = kNoBinding;
      if (objects[i].track < 0 && predictions[t].predicted && !claimed[t])
        cost[i][t] = binding_cost(a, objects[i], state->tracks[t], predictions[t]);
    }

  // Globally cheapest binding: dynamic programming over the subsets of slots.
  float d[kMaxPublishedObjects + 1][kMasks];
  int8_t choice[kMaxPublishedObjects + 1][kMasks];
  // d[i][m] is the least cost of placing the first i objects using exactly the slots in m, so
  // before any object only the empty set is reachable.
  for (uint32_t m = 0; m < kMasks; ++m) d[0][m] = m == 0 ? 0.0f : kNoBinding;
  for (uint32_t i = 0; i < object_count; ++i) {
    // An object that arrived with a track passes through at no cost, as its own row of costs holds
    // no binding.
    const float unbound = objects[i].track < 0 ? kUnboundCost : 0.0f;
    for (uint32_t m = 0; m < kMasks; ++m) {
      float best = d[i][m] + unbound;
      int8_t pick = -1;
      for (uint32_t t = 0; t < kTrackSlots; ++t) {
        if (!(m & (1u << t)) || cost[i][t] >= kNoBinding) continue;
        const float before = d[i][m & ~(1u << t)];
        if (before >= kNoBinding) continue;
        if (before + cost[i][t] < best) {
          best = before + cost[i][t];
          pick = static_cast<int8_t>(t);
        }
      }
      d[i + 1][m] = best;
      choice[i + 1][m] = pick;
    }
  }
  uint32_t mask = 0;
  for (uint32_t m = 1; m < kMasks; ++m)
    if (d[object_count][m] < d[object_count][mask]) mask = m;
  // Walks the choices back from the last object, removing each used slot to reach the subset the
  // previous object saw.
  for (uint32_t i = object_count; i > 0; --i) {
    const int8_t t = choice[i][mask];
    if (t >= 0) {
      objects[i - 1].track = t;
      mask &= ~(1u << t);
    }
  }

  // Predicted tracks are protected even when no object matched them, so a briefly missed object
  // keeps its identity until it expires.
  bool taken[kTrackSlots];
  for (uint32_t t = 0; t < kTrackSlots; ++t) taken[t] = predictions[t].predicted != 0;
  for (uint32_t i = 0; i < object_count; ++i)
    if (objects[i].track >= 0) taken[objects[i].track] = true;

  FlowResult& result = state->result;
  uint32_t published = 0;
  for (uint32_t i = 0; i < object_count; ++i) {
    ObjectCandidate& o = objects[i];
    bool created = false;
    ObjectTrack* track = nullptr;
    if (o.track < 0) {
      int32_t slot = -1;
      for (uint32_t t = 0; t < kTrackSlots && slot < 0; ++t)
        if (state->tracks[t].id == 0 && !taken[t]) slot = static_cast<int32_t>(t);
      // No free slot: an unflagged live one, the one seen longest ago, goes.
      if (slot < 0) {
        for (uint32_t t = 0; t < kTrackSlots; ++t)
          if (!taken[t] && (slot < 0 || state->tracks[t].last_seen < state->tracks[slot].last_seen))
            slot = static_cast<int32_t>(t);
      }
      // With every slot protected the object is dropped from the result, so object_count can be
      // lower than the number passed in.
      if (slot < 0) continue;
      track = &state->tracks[slot];
      track_free(track);
      track->id = state->next_track_id;
      // Wraps to 1, not 0, because 0 would make the slot look free.
      state->next_track_id = state->next_track_id == UINT32_MAX ? 1 : state->next_track_id + 1;
      track->updates = 1;
      track->x = o.centre_x;
      track->y = o.centre_y;
      track->velocity_x = o.flow_cells >= 2 ? o.velocity_x : 0.0f;
      track->velocity_y = o.flow_cells >= 2 ? o.velocity_y : 0.0f;
      track->last_update = time;
      track->last_seen = time;
      if (o.cells > 0) {
        track->cells = static_cast<float>(o.cells);
        track->width = o.right - o.left;
        track->height = o.bottom - o.top;
        track->luma = o.luma;
      }
      history_push(track, time, o.centre_x, o.centre_y);
      taken[slot] = true;
      created = true;
    } else {
      track = &state->tracks[o.track];
      const TrackPrediction& p = predictions[o.track];
      bool sighting = true;
      bool measured = true;
      // A split object with doubtful motion lets the track coast along its prediction and adds
      // nothing to the history. If it is also occluded, last_seen stays put, so the track can
      // still expire.
      if (o.split && (o.occluded || o.flow_cells < 2 || velocities_disagree(a, o, p))) {
        track->x = p.x;
        track->y = p.y;
        track->last_update = time;
        measured = false;
        sighting = !o.occluded;
      }
      if (measured) {
        float ovx, ovy;
        // Must come before the position and last_update change below, because an object without
        // enough flow gets its velocity from the displacement since then.
        object_velocity(a, o, *track, &ovx, &ovy);
        history_push(track, time, o.centre_x, o.centre_y);
        float px, py, fvx, fvy;
        // The new sighting is already in the history, so the fit includes it. Without a fit, the
        // second sighting replaces the starting velocity and later ones are averaged with it.
        if (track_predict(track, time, &px, &py, &fvx, &fvy)) {
          track->velocity_x = fvx;
          track->velocity_y = fvy;
        } else if (track->updates > 1) {
          track->velocity_x = (ovx + track->velocity_x) / 2.0f;
          track->velocity_y = (ovy + track->velocity_y) / 2.0f;
        } else {
          track->velocity_x = ovx;
          track->velocity_y = ovy;
        }
        track->x = o.centre_x;
        track->y = o.centre_y;
        // A split object's size and luma are not blended in, so the track keeps the values it had
        // before.
        if (!o.split && o.cells > 0) {
          auto smooth = [](float old_value, float new_value) {
            return old_value > 0.0f ? (new_value + old_value) / 2.0f : new_value;
          };
          track->cells = smooth(track->cells, static_cast<float>(o.cells));
          track->width = smooth(track->width, o.right - o.left);
          track->height = smooth(track->height, o.bottom - o.top);
          track->luma = track->luma >= 0.0f ? (o.luma + track->luma) / 2.0f : o.luma;
        }
        track->last_update = time;
      }
      if (sighting) {
        ++track->updates;
        track->last_seen = time;
      }
    }

    // Needs growth on two updates at most 0.15 s apart, so a single noisy rate raises no flag. The
    // INT64_MIN test also keeps the subtraction from overflowing, and the time is stored only
    // after the test so it is not compared with itself.
    uint8_t approaching = 0;
    if (!created && o.rate > 0.0f && track->last_approaching != INT64_MIN &&
        time - track->last_approaching <= kApproachWindow)
      approaching = 1;
    if (o.rate > 0.0f) track->last_approaching = time;

    ObjectSummary& summary = result.objects[published++];
    summary.track_id = track->id;
    summary.age = track->updates;
    summary.centre_x = std::clamp(o.centre_x / a.width, 0.0f, 1.0f);
    summary.centre_y = std::clamp(o.centre_y / a.height, 0.0f, 1.0f);
    summary.width = std::clamp((o.right - o.left) / a.width, 0.0f, 1.0f);
    summary.height = std::clamp((o.bottom - o.top) / a.height, 0.0f, 1.0f);
    summary.velocity_x = track->velocity_x / a.width;
    summary.velocity_y = track->velocity_y / a.height;
    summary.approaching = approaching;
    summary.expansion_rate = o.rate;
    // The flag implies a positive rate, so the division is defined: a rate of 4 gives 0.5, and -1
    // means no contact is expected.
    summary.time_to_contact = approaching ? 2.0f / o.rate : -1.0f;
    summary.saliency_sum = o.saliency_sum;
    summary.mean_saliency = o.cells > 0 ? o.saliency_sum / static_cast<float>(o.cells) : 0.0f;
    summary.expansion_support = o.support;
    summary.cell_count = o.cells;
    summary.fine_focus = o.fine;
    summary.occluded = o.occluded;
    summary.padding = 0;
  }
  result.object_count = published;

  // Approaching objects first, soonest contact first; then by saliency.
  auto before = [](const ObjectSummary& x, const ObjectSummary& y) {
    if (x.approaching != y.approaching) return x.approaching > y.approaching;
    if (x.approaching) return x.time_to_contact < y.time_to_contact;
    return x.saliency_sum > y.saliency_sum;
  };
  // Insertion sort, which suits so few entries; the strict comparison leaves equal objects in
  // their incoming order.
  for (uint32_t i = 1; i < published; ++i) {
    const ObjectSummary moving = result.objects[i];
    uint32_t k = i;
    while (k > 0 && before(moving, result.objects[k - 1])) {
      result.objects[k] = result.objects[k - 1];
      --k;
    }
    result.objects[k] = moving;
  }
}

}  // namespace media::perception
