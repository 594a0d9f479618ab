/*
 * Finds the objects in one analysed picture and passes the best ranked to the tracks. Expansion
 * candidates whose foci lie close together form clusters, and salient cells that lie close
 * together form labelled regions. A region holding clusters lends them its cells for measurement;
 * one without is split between the tracks predicted inside it, or becomes a single object.
 * ObjectStage carries the shared state: label ties a cell to its region, and object_of_cell ties
 * it to the object whose measurement it feeds. Clusters must be found first, since their indices
 * are used before region objects are appended.
 */
#include "engine/perception/objects.h"

#include <algorithm>
#include <cmath>

#include "engine/perception/motion_flow.h"
#include "engine/perception/saliency.h"

namespace media::perception {

namespace {

// Serves both as the mark for cells already visited and as the final label of refused regions,
// which is why region lookups accept only 1 to 254.
constexpr uint8_t kRejectedRegion = 255;
constexpr uint32_t kMaxRegionCells = 102;  // 40 % of the grid: larger is a cut, not an object
constexpr uint32_t kMaxClusters = 4;

// A label of 0 means the cell is in no region. object_of_cell holds an index into objects, or -1
// for a cell that feeds none.
struct ObjectStage {
  FlowState* state;
  float width, height, cell_width, cell_height;
  uint8_t label[kCoarseCells];
  int32_t object_of_cell[kCoarseCells];
  ObjectCandidate objects[kMaxObjectCandidates];
  uint32_t object_count;
};

// With a picture 1280 wide a cell is 80 pixels wide, so cell 17 (column 1, row 1) has its centre
// at x = 120.
float cell_centre_x(const ObjectStage& s, uint32_t cell) { return (static_cast<float>(cell % 16) + 0.5f) * s.cell_width; }
float cell_centre_y(const ObjectStage& s, uint32_t cell) { return (static_cast<float>(cell / 16) + 0.5f) * s.cell_height; }

ObjectCandidate blank_object() {
  ObjectCandidate o{};
  // Slot 0 is a real track, so no track has to be -1.
  o.track = -1;
  return o;
}

// Measures the cells mapped to object j into `out` (rate, support, fine,
// track, split and occluded are left as they are).
bool flow_object_measure(const ObjectStage& s, int32_t j, ObjectCandidate* out) {
  const FlowState* st = s.state;
  const uint16_t* retina = st->retina + static_cast<uint64_t>(st->newest_slot) * kRetinaSamples;
  float weight_sum = 0.0f, cx = 0.0f, cy = 0.0f, vx = 0.0f, vy = 0.0f, velocity_weight = 0.0f, luma = 0.0f;
  uint32_t cells = 0, flow_cells = 0, min_r = 16, max_r = 0, min_c = 16, max_c = 0;
  for (uint32_t cell = 0; cell < kCoarseCells; ++cell) {
    if (s.object_of_cell[cell] != j) continue;
    const float w = static_cast<float>(st->saliency[cell]) / 255.0f;
    ++cells;
    weight_sum += w;
    cx += w * cell_centre_x(s, cell);
    cy += w * cell_centre_y(s, cell);
    // Velocity has its own weight sum, so cells without measured flow do not drag the mean towards
    // zero.
    if (st->coarse_valid[cell]) {
      vx += w * st->coarse_velocity_x[cell];
      vy += w * st->coarse_velocity_y[cell];
      velocity_weight += w;
      ++flow_cells;
    }
    uint32_t sum = 0;
    const uint32_t r0 = (cell / 16) * 8, c0 = (cell % 16) * 8;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) sum += retina[(r0 + y) * kRetinaSize + c0 + x];
    // A cell covers 8 x 8 retina samples, so dividing the sum by 1024 gives their mean divided by
    // 16.
    luma += static_cast<float>(sum) / 1024.0f;
    min_r = std::min(min_r, cell / 16);
    max_r = std::max(max_r, cell / 16);
    min_c = std::min(min_c, cell % 16);
    max_c = std::max(max_c, cell % 16);
  }
  // Nothing has been written to `out` yet, so on failure the caller's values survive.
  if (cells == 0 || !(weight_sum > 0.0f)) return false;
  out->centre_x = cx / weight_sum;
  out->centre_y = cy / weight_sum;
  out->saliency_sum = weight_sum;
  out->cells = cells;
  out->velocity_x = velocity_weight > 0.0f ? vx / velocity_weight : 0.0f;
  out->velocity_y = velocity_weight > 0.0f ? vy / velocity_weight : 0.0f;
  out->flow_cells = flow_cells;
  out->luma = luma / static_cast<float>(cells);
  out->left = static_cast<float>(min_c) * s.cell_width;
  out->top = static_cast<float>(min_r) * s.cell_height;
  // The far edge of the last cell counts: columns 3 to 5 with 80-pixel cells span 240 to 480.
  out->right = static_cast<float>(max_c + 1) * s.cell_width;
  out->bottom = static_cast<float>(max_r + 1) * s.cell_height;
  return true;
}

// Greedy grouping: the strongest unused candidate becomes the seed and takes every unused one
// whose focus is within a tenth of the picture on both axes. The seed always takes itself, so each
// round uses up at least one candidate and the loop ends.
void find_clusters(ObjectStage& s) {
  const FlowState* st = s.state;
  const uint32_t n = st->candidate_count;
  bool used[kMaxExpansionCandidates] = {};
  float rates[kMaxExpansionCandidates], xs[kMaxExpansionCandidates], ys[kMaxExpansionCandidates];
  while (s.object_count < kMaxClusters) {
    int32_t seed = -1;
    for (uint32_t i = 0; i < n; ++i)
      if (!used[i] && (seed < 0 || st->candidates[i].rate > st->candidates[seed].rate)) seed = static_cast<int32_t>(i);
    if (seed < 0) return;
    const ExpansionCandidate top = st->candidates[seed];
    uint32_t members = 0;
    float min_x = top.focus_x, max_x = top.focus_x, min_y = top.focus_y, max_y = top.focus_y;
    for (uint32_t i = 0; i < n; ++i) {
      const ExpansionCandidate& e = st->candidates[i];
      if (used[i] || std::fabs(e.focus_x - top.focus_x) > 0.1f * s.width ||
          std::fabs(e.focus_y - top.focus_y) > 0.1f * s.height)
        continue;
      used[i] = true;
      rates[members] = e.rate;
      xs[members] = e.focus_x;
      ys[members] = e.focus_y;
      min_x = std::min(min_x, e.focus_x);
      max_x = std::max(max_x, e.focus_x);
      min_y = std::min(min_y, e.focus_y);
      max_y = std::max(max_y, e.focus_y);
      ++members;
    }
    // Members of a group that is too small stay marked as used, so they cannot join a later
    // cluster.
    if (members < 4) continue;
    // Each median is taken separately, so centre x, centre y and rate may come from different
    // candidates; a single stray focus moves none of them far.
    std::nth_element(rates, rates + members / 2, rates + members);
    std::nth_element(xs, xs + members / 2, xs + members);
    std::nth_element(ys, ys + members / 2, ys + members);
    ObjectCandidate o = blank_object();
    o.centre_x = xs[members / 2];
    o.centre_y = ys[members / 2];
    // The box is at least one cell in size around the median focus and widens to include every
    // member's focus.
    o.left = std::min(o.centre_x - s.cell_width / 2.0f, min_x);
    o.right = std::max(o.centre_x + s.cell_width / 2.0f, max_x);
    o.top = std::min(o.centre_y - s.cell_height / 2.0f, min_y);
    o.bottom = std::max(o.centre_y + s.cell_height / 2.0f, max_y);
    o.rate = rates[members / 2];
    o.support = members;
    o.fine = top.fine;
    s.objects[s.object_count++] = o;
  }
}

// Flood fill over salient cells that reaches two cells in each direction, so a gap of one weak
// cell does not break a region. Accepted regions are numbered from 1 without holes; the scan stops
// once the label limit is reached, leaving later cells at 0.
uint32_t label_regions(ObjectStage& s) {
  const uint8_t* score = s.state->saliency;
  uint32_t labels = 0;
  uint16_t queue[kCoarseCells];
  for (uint32_t seed = 0; seed < kCoarseCells && labels < kMaxObjectCandidates; ++seed) {
    if (s.label[seed] != 0 || score[seed] < kSalientScore) continue;
    // Grown with a temporary mark, then relabelled once its size is known.
    uint32_t head = 0, tail = 0;
    queue[tail++] = static_cast<uint16_t>(seed);
    // Marking a cell before it is queued lets it enter the queue only once, so 256 entries are
    // enough.
    s.label[seed] = kRejectedRegion;
    while (head < tail) {
      const uint32_t cell = queue[head++];
      const int r = static_cast<int>(cell / 16), c = static_cast<int>(cell % 16);
      for (int nr = std::max(r - 2, 0); nr <= std::min(r + 2, 15); ++nr)
        for (int nc = std::max(c - 2, 0); nc <= std::min(c + 2, 15); ++nc) {
          const uint32_t next = static_cast<uint32_t>(nr * 16 + nc);
          if (s.label[next] != 0 || score[next] < kSalientScore) continue;
          s.label[next] = kRejectedRegion;
          queue[tail++] = static_cast<uint16_t>(next);
        }
    }
    // Single cells and oversized regions keep the rejected mark and use up no label.
    if (tail >= 2 && tail <= kMaxRegionCells) {
      ++labels;
      for (uint32_t k = 0; k < tail; ++k) s.label[queue[k]] = static_cast<uint8_t>(labels);
    }
  }
  return labels;
}

// Looks for a region under the cluster's centre, then in the eight cells around it in row order,
// and gives -1 if there is none. The clamp keeps a centre on or beyond the picture edge inside the
// grid: x equal to the width would give column 16 and becomes 15.
int32_t cluster_label(const ObjectStage& s, const ObjectCandidate& o) {
  const int c = std::clamp(static_cast<int>(o.centre_x / s.cell_width), 0, 15);
  const int r = std::clamp(static_cast<int>(o.centre_y / s.cell_height), 0, 15);
  const uint8_t own = s.label[r * 16 + c];
  if (own >= 1 && own <= 254) return own;
  for (int nr = r - 1; nr <= r + 1; ++nr)
    for (int nc = c - 1; nc <= c + 1; ++nc) {
      if (nr < 0 || nr > 15 || nc < 0 || nc > 15) continue;
      const uint8_t l = s.label[nr * 16 + nc];
      if (l >= 1 && l <= 254) return l;
    }
  return -1;
}

// Shares a region's cells among n predicted tracks by lowest cost and appends one object per
// track. Cells are mapped to index first + k before those objects exist, so they must be appended
// in the same order, and the caller must ensure there is room for n.
void split_region(ObjectStage& s, uint8_t label, const uint32_t* tracks, uint32_t n,
                  const TrackPrediction* predictions) {
  const FlowState* st = s.state;
  const uint32_t first = s.object_count;
  for (uint32_t cell = 0; cell < kCoarseCells; ++cell) {
    if (s.label[cell] != label) continue;
    const float x = cell_centre_x(s, cell), y = cell_centre_y(s, cell);
    float best = 0.0f;
    uint32_t choice = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const ObjectTrack& t = st->tracks[tracks[k]];
      const TrackPrediction& p = predictions[tracks[k]];
      // Larger tracks reach further. A track 0.3 of the picture wide and less high has a gate of
      // 0.30, so a cell 0.15 away costs 0.5.
      const float gate = std::max(t.width / s.width, t.height / s.height) * 0.5f + 0.15f;
      float cost = std::hypot((x - p.x) / s.width, (y - p.y) / s.height) / gate;
      if (st->coarse_valid[cell]) {
        const float cvx = st->coarse_velocity_x[cell] / s.width, cvy = st->coarse_velocity_y[cell] / s.height;
        const float pvx = p.velocity_x / s.width, pvy = p.velocity_y / s.height;
        // Velocity difference is judged relative to the faster of the two, with a floor that keeps
        // near-still pairs from dividing by almost zero. Equal speeds in opposite directions give
        // a ratio of 2, which adds 1.0, the most this term can add.
        const float scale = std::max({std::hypot(cvx, cvy), std::hypot(pvx, pvy), 0.02f});
        cost += 0.5f * std::min(2.0f, std::hypot(cvx - pvx, cvy - pvy) / scale);
      }
      if (k == 0 || cost < best) {
        best = cost;
        choice = k;
      }
    }
    s.object_of_cell[cell] = static_cast<int32_t>(first + choice);
  }
  for (uint32_t k = 0; k < n; ++k) {
    ObjectCandidate o = blank_object();
    const uint32_t slot = tracks[k];
    // A track left with fewer than two cells is kept as occluded at its predicted position with
    // its last size. The object is blanked again because a one-cell measurement may already have
    // filled it.
    if (!flow_object_measure(s, static_cast<int32_t>(first + k), &o) || o.cells < 2) {
      const ObjectTrack& t = st->tracks[slot];
      o = blank_object();
      o.centre_x = predictions[slot].x;
      o.centre_y = predictions[slot].y;
      o.left = o.centre_x - t.width / 2.0f;
      o.right = o.centre_x + t.width / 2.0f;
      o.top = o.centre_y - t.height / 2.0f;
      o.bottom = o.centre_y + t.height / 2.0f;
      o.occluded = 1;
    }
    o.track = static_cast<int32_t>(slot);
    o.split = 1;
    s.objects[s.object_count++] = o;
  }
}

// Anything expanding goes before anything that is not; expanding objects compare by rate, the
// others by summed saliency. Equal objects give false both ways, which the stable sort relies on.
bool ranks_before(const ObjectCandidate& a, const ObjectCandidate& b) {
  const bool ar = a.rate > 0.0f, br = b.rate > 0.0f;
  if (ar != br) return ar;
  if (ar) return a.rate > b.rate;
  return a.saliency_sum > b.saliency_sum;
}

}  // namespace

void flow_objects(FlowState* state, int64_t time) {
  ObjectStage s;
  s.state = state;
  s.width = static_cast<float>(state->width);
  s.height = static_cast<float>(state->height);
  s.cell_width = s.width / 16.0f;
  s.cell_height = s.height / 16.0f;
  s.object_count = 0;
  for (uint32_t i = 0; i < kCoarseCells; ++i) {
    s.label[i] = 0;
    s.object_of_cell[i] = -1;
  }

  find_clusters(s);
  const uint32_t cluster_count = s.object_count;
  const uint32_t labels = label_regions(s);
  int32_t labels_of_cluster[kMaxClusters];
  // Needs the finished labels, so regions are labelled before clusters look theirs up.
  for (uint32_t k = 0; k < cluster_count; ++k) labels_of_cluster[k] = cluster_label(s, s.objects[k]);

  TrackPrediction predictions[kTrackSlots];
  flow_tracks_prepare(state, time, predictions);

  // Indexed directly by label, which starts at 1, hence the extra entry.
  bool label_has_cluster[kMaxObjectCandidates + 1] = {};
  for (uint32_t k = 0; k < cluster_count; ++k)
    if (labels_of_cluster[k] > 0) label_has_cluster[labels_of_cluster[k]] = true;
  for (uint32_t cell = 0; cell < kCoarseCells; ++cell) {
    const uint8_t l = s.label[cell];
    if (l < 1 || l > 254 || !label_has_cluster[l]) continue;
    float best = 0.0f;
    int32_t choice = -1;
    // When several clusters share a region, each cell goes to the nearest centre, with distances
    // as fractions of the picture on each axis.
    for (uint32_t k = 0; k < cluster_count; ++k) {
      if (labels_of_cluster[k] != l) continue;
      const float d = std::hypot((cell_centre_x(s, cell) - s.objects[k].centre_x) / s.width,
                                 (cell_centre_y(s, cell) - s.objects[k].centre_y) / s.height);
      if (choice < 0 || d < best) {
        best = d;
        choice = static_cast<int32_t>(k);
      }
    }
    s.object_of_cell[cell] = choice;
  }
  for (uint32_t k = 0; k < cluster_count; ++k) {
    if (labels_of_cluster[k] < 0) continue;
    // Starts from a copy so that rate, support and focus grid survive while position, box and
    // velocity are replaced by the measured ones. A cluster without a region keeps the box built
    // from its foci.
    ObjectCandidate measured = s.objects[k];
    if (flow_object_measure(s, static_cast<int32_t>(k), &measured)) s.objects[k] = measured;
  }

  for (uint32_t l = 1; l <= labels && s.object_count < kMaxObjectCandidates; ++l) {
    if (label_has_cluster[l]) continue;
    uint32_t min_r = 16, max_r = 0, min_c = 16, max_c = 0;
    for (uint32_t cell = 0; cell < kCoarseCells; ++cell) {
      if (s.label[cell] != l) continue;
      min_r = std::min(min_r, cell / 16);
      max_r = std::max(max_r, cell / 16);
      min_c = std::min(min_c, cell % 16);
      max_c = std::max(max_c, cell % 16);
    }
    uint32_t inside[kTrackSlots];
    uint32_t inside_count = 0;
    for (uint32_t t = 0; t < kTrackSlots; ++t) {
      if (!predictions[t].predicted) continue;
      const float pc = predictions[t].x / s.cell_width;
      const float pr = predictions[t].y / s.cell_height;
      // Allows one cell of margin around the region's box. The right edge of column max_c is max_c
      // + 1, hence the 2: columns 4 to 6 accept predictions from 3.0 to 8.0.
      if (pc >= static_cast<float>(min_c) - 1.0f && pc <= static_cast<float>(max_c) + 2.0f &&
          pr >= static_cast<float>(min_r) - 1.0f && pr <= static_cast<float>(max_r) + 2.0f)
        inside[inside_count++] = t;
    }
    if (inside_count >= 2) {
      // If there is less room than tracks, those in the higher slots are left out.
      split_region(s, static_cast<uint8_t>(l), inside, std::min(kMaxObjectCandidates - s.object_count, inside_count),
                   predictions);
      continue;
    }
    const int32_t j = static_cast<int32_t>(s.object_count);
    // Measurement finds its cells through object_of_cell, so they are mapped to the next free
    // index before the object is stored there.
    for (uint32_t cell = 0; cell < kCoarseCells; ++cell)
      if (s.label[cell] == l) s.object_of_cell[cell] = j;
    ObjectCandidate o = blank_object();
    if (flow_object_measure(s, j, &o)) {
      s.objects[s.object_count++] = o;
    } else {
      // Index j stays free for the next region, so these cells must be released or they would be
      // measured as part of it.
      for (uint32_t cell = 0; cell < kCoarseCells; ++cell)
        if (s.label[cell] == l) s.object_of_cell[cell] = -1;
    }
  }

  // Stable, so equal ranks keep the order in which they were found.
  for (uint32_t i = 1; i < s.object_count; ++i) {
    const ObjectCandidate moving = s.objects[i];
    uint32_t k = i;
    while (k > 0 && ranks_before(moving, s.objects[k - 1])) {
      s.objects[k] = s.objects[k - 1];
      --k;
    }
    // Sorting does not renumber object_of_cell, so that map no longer matches the objects from
    // here on.
    s.objects[k] = moving;
  }
  // Cutting after the sort drops the lowest ranked objects rather than those found last.
  const uint32_t kept = std::min(s.object_count, kMaxPublishedObjects);
  flow_tracks_publish(state, time, s.objects, kept, predictions);
}

}  // namespace media::perception
