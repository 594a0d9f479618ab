/*
 * Measures how an 8x8 cell of the retina image moved between an older ring slot and the current
 * frame. For a given lag, flow_measure_cell predicts a shift from the stored rotations and hands
 * it to flow_block_search, which scores shifts in a small window around it, walks downhill to a
 * minimum and refuses weak or ambiguous ones. The accepted shift, less its rotation part, becomes
 * a velocity. Costs are cached in one table per search; the SAD kernel is a process-wide pointer
 * that changes together with the SIMD level.
 */
#include "engine/perception/block_match.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/perception/motion_flow.h"
#include "engine/platform/cpu/cpu.h"

namespace media::perception {

namespace {

constexpr int kWindow = 13;
constexpr int kCentre = 6;
// Larger than a real cost, so plain comparisons pass over it, but it has to be tested for before a
// sum, which it would overflow.
constexpr int64_t kOutside = INT64_MAX;
constexpr int kMaxMoves = 52;
constexpr int64_t kMinTexture = 0x18000;

// Set while the library loads; only a measurement program lowers it, before
// its first analysis.
uint32_t g_flow_simd_level = flow_simd_level_probe();
// Has to stay below g_flow_simd_level: initialisers run in declaration order and this one reads
// it.
Sad8x8Kernel g_sad_kernel = flow_sad_kernel(g_flow_simd_level);

// A cost is valid once its tried flag is 1; a new search clears the flags and leaves the costs.
struct CostTable {
  int64_t cost[kWindow][kWindow];  // [j][i]
  uint8_t tried[kWindow][kWindow];
};

struct SearchContext {
  const uint16_t* current;
  const uint16_t* reference;
  uint32_t x0, y0;
  int32_t px, py;
  int32_t current_sum;
  Sad8x8Kernel kernel;
  CostTable table;
};

// Evaluates the untried offsets of a batch in one kernel call, so the SIMD
// forms keep the current block in registers across positions. Positions whose
// block leaves the retina cost kOutside and are never read.
void flow_try_offsets(SearchContext* s, const int (*offsets)[2], int count) {
  int32_t ref_x[kWindow * kWindow];
  int32_t ref_y[kWindow * kWindow];
  int slot_i[kWindow * kWindow];
  int slot_j[kWindow * kWindow];
  uint32_t n = 0;
  for (int k = 0; k < count; ++k) {
    const int i = offsets[k][0];
    const int j = offsets[k][1];
    if (s->table.tried[j][i]) continue;
    // Set before the range test, so a repeated offset, even within one batch, is handled once and
    // n cannot pass 169.
    s->table.tried[j][i] = 1;
    // A shift runs from reference to current, so the reference block lies back along it: x0 = 40,
    // px = 3 and i = 8 mean a shift of 5 and rx = 35.
    const int64_t rx = static_cast<int64_t>(s->x0) - (static_cast<int64_t>(s->px) + i - kCentre);
    const int64_t ry = static_cast<int64_t>(s->y0) - (static_cast<int64_t>(s->py) + j - kCentre);
    if (rx < 0 || ry < 0 || rx + 8 > static_cast<int64_t>(kRetinaSize) || ry + 8 > static_cast<int64_t>(kRetinaSize)) {
      s->table.cost[j][i] = kOutside;
      continue;
    }
    ref_x[n] = static_cast<int32_t>(rx);
    ref_y[n] = static_cast<int32_t>(ry);
    slot_i[n] = i;
    slot_j[n] = j;
    ++n;
  }
  if (n == 0) return;
  int64_t costs[kWindow * kWindow];
  s->kernel(s->current, s->reference, s->x0, s->y0, s->current_sum, ref_x, ref_y, n, costs);
  for (uint32_t k = 0; k < n; ++k) s->table.cost[slot_j[k]][slot_i[k]] = costs[k];
}

// Four-neighbour descent; moves to the strictly best neighbour (left, right,
// up, down win ties in that order) until none improves or the move budget is
// spent.
void flow_descend(SearchContext* s, int* bi, int* bj) {
  for (int move = 0; move < kMaxMoves; ++move) {
    int neighbours[4][2];
    int n = 0;
    const int i = *bi;
    const int j = *bj;
    if (i > 0) neighbours[n][0] = i - 1, neighbours[n][1] = j, ++n;
    if (i < kWindow - 1) neighbours[n][0] = i + 1, neighbours[n][1] = j, ++n;
    if (j > 0) neighbours[n][0] = i, neighbours[n][1] = j - 1, ++n;
    if (j < kWindow - 1) neighbours[n][0] = i, neighbours[n][1] = j + 1, ++n;
    flow_try_offsets(s, neighbours, n);
    // The starting cell must have been tried already. A move strictly lowers the cost, so the walk
    // cannot return to an earlier cell.
    int64_t best = s->table.cost[j][i];
    int next = -1;
    for (int k = 0; k < n; ++k) {
      const int64_t c = s->table.cost[neighbours[k][1]][neighbours[k][0]];
      if (c < best) {
        best = c;
        next = k;
      }
    }
    if (next < 0) return;
    *bi = neighbours[next][0];
    *bj = neighbours[next][1];
  }
}

int clamp_index(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, kWindow - 1)); }

// Retina offset of a predicted shift. IMU increments come from the host, so
// the value may be huge or not a number; anything beyond the retina only has
// to land outside it, and the conversion must stay defined.
int32_t offset_from(float retina_pixels) {
  const float r = std::round(retina_pixels);
  // The test is negated so that a NaN also takes it and ends at -1000000.
  if (!(r > -1e6f)) return -1000000;
  if (!(r < 1e6f)) return 1000000;
  return static_cast<int32_t>(r);
}

}  // namespace

uint32_t flow_simd_level_probe() {
  const uint32_t level = media::platform::cpu_simd_level();
  return level < kFlowSimdSse2 ? kFlowSimdSse2 : level;
}

uint32_t flow_simd_level() { return g_flow_simd_level; }

void flow_simd_level_lower(uint32_t level) {
  if (level < g_flow_simd_level) {
    g_flow_simd_level = level;
    g_sad_kernel = flow_sad_kernel(level);
  }
}

Sad8x8Kernel flow_sad_kernel(uint32_t level) {
  const uint32_t probed = flow_simd_level_probe();
  if (level > probed) level = probed;
  switch (level) {
    case kFlowSimdAvx2:
      return sad8x8_avx2;
    case kFlowSimdSse2:
      return sad8x8_sse2;
    default:
      return sad8x8_scalar;
  }
}

// Sub-sample minimum of a symmetric V through three costs, positive towards c: 1200, 200 and 800
// give 400 / 2000 = 0.2. A nearly flat V returns 0 rather than dividing by a tiny number.
float flow_vee_offset(int64_t a, int64_t b, int64_t c) {
  const float denominator = 2.0f * static_cast<float>(std::max(a, c) - b);
  if (denominator < 1.0f) return 0.0f;
  return std::clamp(static_cast<float>(a - c) / denominator, -0.5f, 0.5f);
}

bool flow_block_search(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t px,
                       int32_t py, const int32_t (*candidate_offsets)[2], uint32_t candidate_count,
                       FlowSearchResult* out) {
  out->displacement_x = 0.0f;
  out->displacement_y = 0.0f;
  out->cost = kOutside;
  out->border = 0;
  out->confident = 0;

  SearchContext s;
  s.current = current;
  s.reference = reference;
  s.x0 = x0;
  s.y0 = y0;
  s.px = px;
  s.py = py;
  s.kernel = g_sad_kernel;
  for (auto& row : s.table.tried)
    for (auto& t : row) t = 0;

  int32_t sum = 0;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) sum += current[(y0 + y) * kRetinaSize + x0 + x];
  s.current_sum = sum;
  // Absolute deviation from the block mean, scaled by 64 to stay in integers. The minimum 0x18000
  // is 98,304, an average deviation of 24 per sample; flatter blocks give the match too little to
  // hold on to.
  int64_t texture = 0;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) texture += std::abs(64 * current[(y0 + y) * kRetinaSize + x0 + x] - sum);
  if (texture < kMinTexture) return false;

  int start[5][2];
  int start_count = 0;
  start[start_count][0] = kCentre, start[start_count][1] = kCentre, ++start_count;
  for (uint32_t k = 0; k < candidate_count && k < 4; ++k) {
    // Candidates are absolute shifts, turned into window indices here: 10 with px = 8 gives 8,
    // while 20 gives 18 and is clamped to 12.
    start[start_count][0] = clamp_index(static_cast<int64_t>(candidate_offsets[k][0]) - px + kCentre);
    start[start_count][1] = clamp_index(static_cast<int64_t>(candidate_offsets[k][1]) - py + kCentre);
    ++start_count;
  }
  flow_try_offsets(&s, start, start_count);
  int bi = start[0][0], bj = start[0][1];
  for (int k = 1; k < start_count; ++k) {
    if (s.table.cost[start[k][1]][start[k][0]] < s.table.cost[bj][bi]) bi = start[k][0], bj = start[k][1];
  }

  // All starts lie off the retina, so the middle column and row are scanned for a cell that is on
  // it; a descent could not leave a plateau of kOutside.
  if (s.table.cost[bj][bi] == kOutside) {
    int cross[2 * kWindow][2];
    for (int k = 0; k < kWindow; ++k) cross[k][0] = kCentre, cross[k][1] = k;
    for (int k = 0; k < kWindow; ++k) cross[kWindow + k][0] = k, cross[kWindow + k][1] = kCentre;
    flow_try_offsets(&s, cross, 2 * kWindow);
    for (int k = 0; k < 2 * kWindow; ++k) {
      if (s.table.cost[cross[k][1]][cross[k][0]] < s.table.cost[bj][bi]) bi = cross[k][0], bj = cross[k][1];
    }
    if (s.table.cost[bj][bi] == kOutside) return false;
  }

  flow_descend(&s, &bi, &bj);
  int64_t best = s.table.cost[bj][bi];

  // A cost below 35 percent of the block's total deviation skips the coarse check; the 64 matches
  // the scale of texture.
  bool confident = static_cast<float>(texture) * 0.35f > 64.0f * static_cast<float>(best);
  if (!confident) {
    int coarse[16][2];
    int n = 0;
    for (int j = 0; j <= 12; j += 4)
      for (int i = 0; i <= 12; i += 4) coarse[n][0] = i, coarse[n][1] = j, ++n;
    flow_try_offsets(&s, coarse, n);
    int64_t total = 0;
    int64_t inside = 0;
    int ci = -1, cj = -1;
    for (int k = 0; k < n; ++k) {
      const int64_t c = s.table.cost[coarse[k][1]][coarse[k][0]];
      if (c == kOutside) continue;
      total += c;
      ++inside;
      if (ci < 0 || c < s.table.cost[cj][ci]) ci = coarse[k][0], cj = coarse[k][1];
    }
    if (inside == 0) return false;
    // A lower coarse cell means the first descent may have stopped in a local minimum, so a second
    // one starts there.
    if (s.table.cost[cj][ci] < best) {
      flow_descend(&s, &ci, &cj);
      if (s.table.cost[cj][ci] < best) {
        bi = ci;
        bj = cj;
        best = s.table.cost[bj][bi];
      }
    }
    // The best cost is judged against the mean of the coarse cells inside the retina, multiplied
    // out to avoid a division. With 16 cells averaging 4,000, a best of 2,100 is refused, 1,800
    // passes without confidence and 1,000 is confident.
    if (2 * best * inside > total) return false;
    confident = 4 * best * inside <= total;
  }

  // The true minimum may lie beyond the window; border tells the caller that another lag is worth
  // trying. Returning here also keeps the neighbour indices below in range.
  if (bi == 0 || bi == kWindow - 1 || bj == 0 || bj == kWindow - 1) {
    out->border = 1;
    return false;
  }

  // A descent cut off by its move budget can leave neighbours untried; they
  // are measured now rather than refusing an otherwise good minimum.
  const int around[4][2] = {{bi - 1, bj}, {bi + 1, bj}, {bi, bj - 1}, {bi, bj + 1}};
  flow_try_offsets(&s, around, 4);
  const int64_t left = s.table.cost[bj][bi - 1];
  const int64_t right = s.table.cost[bj][bi + 1];
  const int64_t up = s.table.cost[bj - 1][bi];
  const int64_t down = s.table.cost[bj + 1][bi];
  if (left == kOutside || right == kOutside || up == kOutside || down == kOutside) return false;
  // Second differences measure how steeply the cost rises on each axis. If the smaller is under
  // 512 or the larger is more than five times it, the block can slide along an edge: 6,000 against
  // 1,000 is refused, 4,000 against 1,000 passes.
  const int64_t cx2 = left + right - 2 * best;
  const int64_t cy2 = up + down - 2 * best;
  const int64_t low = std::min(cx2, cy2);
  const int64_t high = std::max(cx2, cy2);
  if (low < 512 || 5 * low < high) return false;

  const float ox = flow_vee_offset(left, best, right);
  const float oy = flow_vee_offset(up, best, down);
  out->displacement_x = static_cast<float>(px + (bi - kCentre)) + ox;
  out->displacement_y = static_cast<float>(py + (bj - kCentre)) + oy;
  out->cost = best;
  out->confident = confident ? 1 : 0;
  return true;
}

bool flow_measure_cell(const FlowState* state, const uint16_t* current, uint32_t x0, uint32_t y0,
                       const uint32_t* lags, uint32_t lag_count, int64_t time,
                       const FlowVelocityCandidates* candidates, FlowCellResult* out) {
  const float width = static_cast<float>(state->width);
  const float height = static_cast<float>(state->height);
  const float cx = static_cast<float>(state->column_bounds[x0] + state->column_bounds[x0 + 8]) * 0.5f - width * 0.5f;
  const float cy = static_cast<float>(state->row_bounds[y0] + state->row_bounds[y0 + 8]) * 0.5f - height * 0.5f;
  const float sx = width / static_cast<float>(kRetinaSize);
  const float sy = height / static_cast<float>(kRetinaSize);

  bool found = false;
  FlowSearchResult result{};
  float dt = 0.0f, px = 0.0f, py = 0.0f;
  uint32_t previous_lag = 0;
  for (uint32_t l = 0; l < lag_count; ++l) {
    const uint32_t lag = lags[l];
    if (l > 0 && lag == previous_lag) continue;
    previous_lag = lag;
    // Counts back from the newest slot; the ring size is added first so the unsigned subtraction
    // cannot wrap below 0.
    const uint32_t slot = (state->newest_slot + kFlowRingFrames - (lag % kFlowRingFrames)) % kFlowRingFrames;
    const FlowSlot& ref = state->slots[slot];
    dt = static_cast<float>(time - ref.time) / 1e7f;
    const float dx = static_cast<float>(state->rotation_x - ref.rotation_x);
    const float dy = static_cast<float>(state->rotation_y - ref.rotation_y);
    const float dz = static_cast<float>(state->rotation_z - ref.rotation_z);
    // The shift that rotation alone would cause at this cell, in picture pixels: dz turns about
    // the picture centre, dx and dy are scaled by the focal length.
    px = dz * cy - dx * state->focal;
    py = dy * state->focal - dz * cx;
    const int32_t ox = offset_from(px / sx);
    const int32_t oy = offset_from(py / sy);
    int32_t offsets[3][2];
    uint32_t n = 0;
    for (uint32_t k = 0; k < candidates->count && k < 3; ++k) {
      const float vx = candidates->velocity[k][0];
      const float vy = candidates->velocity[k][1];
      // Candidate velocities exclude rotation, so the predicted rotation shift is added before
      // scaling to retina samples.
      offsets[n][0] = offset_from((vx * dt + px) / sx);
      offsets[n][1] = offset_from((vy * dt + py) / sy);
      ++n;
    }
    const uint16_t* reference = state->retina + static_cast<uint64_t>(slot) * kRetinaSamples;
    if (flow_block_search(current, reference, x0, y0, ox, oy, offsets, n, &result)) {
      found = true;
      break;
    }
    // The next lag is tried after a border hit alone; another refusal, or lag 1, ends the cell.
    if (!result.border || lag == 1) return false;
  }
  if (!found || !(dt > 0.0f)) return false;

  // Takes the rotation part out again: a displacement of 4 samples with sx = 10, px = 10 and dt =
  // 0.1 gives (40 - 10) / 0.1 = 300 pixels per second.
  out->velocity_x = (result.displacement_x * sx - px) / dt;
  out->velocity_y = (result.displacement_y * sy - py) / dt;
  out->time_base = dt;
  out->rotation = std::hypot(px, py);

  float column_gradient[8] = {};
  float row_gradient[8] = {};
  float total = 0.0f;
  for (int r = 0; r < 8; ++r) {
    const uint16_t* row = current + (y0 + r) * kRetinaSize + x0;
    for (int c = 0; c < 8; ++c) {
      // Neighbours outside the cell are replaced by the sample itself, so the gradients stay
      // within the 8x8 block.
      const int left = c > 0 ? row[c - 1] : row[c];
      const int right = c < 7 ? row[c + 1] : row[c];
      const int up = r > 0 ? row[c - static_cast<int>(kRetinaSize)] : row[c];
      const int down = r < 7 ? row[c + kRetinaSize] : row[c];
      const float g = static_cast<float>(std::abs(left - right) + std::abs(up - down));
      column_gradient[c] += g;
      row_gradient[r] += g;
      total += g;
    }
  }
  if (total == 0.0f) {
    out->texture_x = width * 0.5f + cx;
    out->texture_y = height * 0.5f + cy;
  } else {
    float sum_x = 0.0f, sum_y = 0.0f;
    for (int k = 0; k < 8; ++k) {
      // Two neighbouring bounds add up to twice the sample's centre, which the 2 * total below
      // divides out.
      sum_x += static_cast<float>(state->column_bounds[x0 + k] + state->column_bounds[x0 + k + 1]) * column_gradient[k];
      sum_y += static_cast<float>(state->row_bounds[y0 + k] + state->row_bounds[y0 + k + 1]) * row_gradient[k];
    }
    out->texture_x = sum_x / (2.0f * total);
    out->texture_y = sum_y / (2.0f * total);
  }
  return true;
}

}  // namespace media::perception
