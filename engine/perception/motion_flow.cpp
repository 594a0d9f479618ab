/*
 * Takes each luma picture through the whole motion analysis and leaves the outcome in the state's
 * one result. The picture is reduced to a small retina kept in a ring of eight, cell velocities
 * are measured on a coarse and a fine grid against older ring slots, and saliency, horizon,
 * expansion, looming and object stages then read those grids. The stages pass data to each other
 * only through FlowState, so their order matters. Until flow_init succeeds the retina pointer is
 * null and pictures are not analysed.
 */
#include "engine/perception/motion_flow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/perception/block_match.h"
#include "engine/perception/objects.h"
#include "engine/perception/saliency.h"

namespace media::perception {

namespace {

// Zero would be a plausible time or horizon position, so unknown ones start at -1, while focus and
// object centres start at the middle of the picture.
constexpr FlowResult make_result_template() {
  FlowResult r{};
  r.time = -1;
  r.time_to_contact = -1.0f;
  r.focus_x = 0.5f;
  r.focus_y = 0.5f;
  r.horizon_y = -1.0f;
  r.horizon_centre_x = -1.0f;
  for (auto& o : r.objects) {
    o.centre_x = 0.5f;
    o.centre_y = 0.5f;
    o.time_to_contact = -1.0f;
  }
  return r;
}

constexpr float kDefaultFov = 1.5707964f;
constexpr int64_t kLagAge = 900000;  // 90 ms: long enough for a measurable shift at any frame rate
constexpr uint32_t kMinSize = 128;
constexpr uint32_t kMaxSize = 8192;

// Clears what a reset and an init forget, apart from the ring bookkeeping.
void forget_history(FlowState* s) {
  s->newest_slot = 0;
  s->frames_held = 0;
  // Assigning the template would zero the counter, so it is carried across.
  const uint32_t counter = s->result.frame_counter;
  s->result = flow_result_template;
  s->result.frame_counter = counter;
  std::memset(s->coarse_valid, 0, sizeof(s->coarse_valid));
  std::memset(s->saliency, 0, sizeof(s->saliency));
  std::memset(s->coarse_velocity_x, 0, sizeof(s->coarse_velocity_x));
  std::memset(s->coarse_velocity_y, 0, sizeof(s->coarse_velocity_y));
  // The fine velocities can stay as they are: measure_grid reads a cell's earlier velocity only
  // where its valid flag is set.
  std::memset(s->fine_valid, 0, sizeof(s->fine_valid));
  s->horizon = HorizonRecord{};
  s->held_horizon = HorizonRecord{};
  s->held_horizon_time = 0;
  s->candidate_count = 0;
  s->looming = LoomingHistory{};
  for (auto& t : s->tracks) track_free(&t);
}

// Reorders the caller's array and needs n of at least 1. For an even count it returns the upper
// middle value: with n = 4 that is index 2, the third smallest.
float median_of(float* values, uint32_t n) {
  std::nth_element(values, values + n / 2, values + n);
  return values[n / 2];
}

void measure_grid(FlowState* s, const uint16_t* current, int64_t time, bool fine, const uint32_t* lags,
                  uint32_t lag_count) {
  // Coarse cells start every 8 retina samples from 0 to 120. Fine cells start every 4 samples from
  // 32 to 32 + 14 * 4 = 88, so they sample only the centre, twice as densely.
  const uint32_t side = fine ? 15 : 16;
  const uint32_t origin = fine ? 32 : 0;
  const uint32_t step = fine ? 4 : 8;
  float* vx = fine ? s->fine_velocity_x : s->coarse_velocity_x;
  float* vy = fine ? s->fine_velocity_y : s->coarse_velocity_y;
  float* time_base = fine ? s->fine_time_base : s->coarse_time_base;
  float* texture_x = fine ? s->fine_texture_x : s->coarse_texture_x;
  float* texture_y = fine ? s->fine_texture_y : s->coarse_texture_y;
  float* rotation = fine ? s->fine_rotation : s->coarse_rotation;
  uint8_t* valid = fine ? s->fine_valid : s->coarse_valid;
  const float* previous_vx = fine ? s->previous_fine_velocity_x : s->previous_coarse_velocity_x;
  const float* previous_vy = fine ? s->previous_fine_velocity_y : s->previous_coarse_velocity_y;
  const uint8_t* previous_valid = fine ? s->previous_fine_valid : s->previous_coarse_valid;
  for (uint32_t row = 0; row < side; ++row) {
    for (uint32_t column = 0; column < side; ++column) {
      const uint32_t cell = row * side + column;
      FlowVelocityCandidates candidates{};
      auto add = [&](float x, float y) {
        candidates.velocity[candidates.count][0] = x;
        candidates.velocity[candidates.count][1] = y;
        ++candidates.count;
      };
      // At most three guesses are offered: this cell in the previous picture, then the left and
      // upper neighbours. Row by row order ensures that both neighbours already hold this
      // picture's values.
      if (previous_valid[cell]) add(previous_vx[cell], previous_vy[cell]);
      if (column > 0 && valid[cell - 1]) add(vx[cell - 1], vy[cell - 1]);
      if (row > 0 && valid[cell - side]) add(vx[cell - side], vy[cell - side]);
      FlowCellResult r;
      if (flow_measure_cell(s, current, origin + column * step, origin + row * step, lags, lag_count, time,
                            &candidates, &r)) {
        valid[cell] = 1;
        vx[cell] = r.velocity_x;
        vy[cell] = r.velocity_y;
        time_base[cell] = r.time_base;
        texture_x[cell] = r.texture_x;
        texture_y[cell] = r.texture_y;
        rotation[cell] = r.rotation;
      } else {
        // Time base, texture and rotation keep old values here, so they mean something only where
        // the valid flag is set.
        valid[cell] = 0;
        vx[cell] = 0.0f;
        vy[cell] = 0.0f;
      }
    }
  }
}

}  // namespace

const FlowResult flow_result_template = make_result_template();

void flow_state_construct(FlowState* state) {
  std::memset(static_cast<void*>(state), 0, sizeof(FlowState));
  state->result = flow_result_template;
  for (auto& t : state->tracks) track_free(&t);
  state->next_track_id = 1;
}

void flow_result_array_init(FlowResult* results, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) results[i] = flow_result_template;
}

bool flow_init(FlowState* state, media::core::Arena* arena, uint32_t width, uint32_t height, float fov) {
  // Stays null until every block and table is ready, so a failed init, even of a state that worked
  // before, leaves flow_process_frame refusing pictures.
  state->retina = nullptr;
  if (width < kMinSize || height < kMinSize || width > kMaxSize || height > kMaxSize || arena == nullptr) return false;
  uint16_t* retina = static_cast<uint16_t*>(
      media::core::arena_alloc(arena, uint64_t{kFlowRingFrames} * kRetinaSamples * sizeof(uint16_t), 64));
  uint16_t* accumulator = static_cast<uint16_t*>(media::core::arena_alloc(arena, 65536, 64));
  uint8_t* column_map = static_cast<uint8_t*>(media::core::arena_alloc(arena, width, 64));
  if (retina == nullptr || accumulator == nullptr || column_map == nullptr) return false;
  state->row_accumulator = accumulator;
  state->column_map = column_map;
  state->width = width;
  state->height = height;
  // Splits the picture into 128 boxes per axis that leave no gap and end exactly at the picture
  // edge. A width of 200 gives bounds 0, 1, 3, 4 and so on, so boxes are 1 or 2 columns wide. The
  // largest product, 8192 * 128, fits in 32 bits.
  for (uint32_t i = 0; i <= kRetinaSize; ++i) {
    state->row_bounds[i] = (height * i) >> 7;
    state->column_bounds[i] = (width * i) >> 7;
  }
  for (uint32_t c = 0; c < kRetinaSize; ++c)
    for (uint32_t x = state->column_bounds[c]; x < state->column_bounds[c + 1]; ++x)
      column_map[x] = static_cast<uint8_t>(c);
  const uint32_t bw = width >> 7;
  const uint32_t bh = height >> 7;
  state->base_box_width = bw;
  state->base_box_height = bh;
  // Rounding down makes each box side either the base size or one more, so four areas cover every
  // box.
  state->reciprocals[0] = reciprocal_make(bw * bh);
  state->reciprocals[1] = reciprocal_make((bw + 1) * bh);
  state->reciprocals[2] = reciprocal_make(bw * (bh + 1));
  state->reciprocals[3] = reciprocal_make((bw + 1) * (bh + 1));
  // Written as a negated test so that a NaN also falls back to the default.
  if (!(fov > 0.05f && fov < 3.1f)) fov = kDefaultFov;
  // At the default angle the tangent is 1, so a picture 1920 wide has a focal length of 960
  // pixels.
  state->focal = static_cast<float>(width) * 0.5f / std::tan(fov * 0.5f);
  // Must come before forget_history, which preserves whatever count it finds.
  state->result.frame_counter = 0;
  forget_history(state);
  state->next_track_id = 1;
  state->retina = retina;
  return true;
}

void flow_reset(FlowState* state) { forget_history(state); }

const FlowResult* flow_process_frame(FlowState* state, const uint8_t* luma, uint32_t stride, int64_t time,
                                     const FlowImuDelta* imu) {
  FlowResult& result = state->result;
  if (state->retina == nullptr || luma == nullptr) return &result;
  const uint32_t counter = result.frame_counter;
  result = flow_result_template;
  result.frame_counter = counter + 1;
  result.time = time;
  // The running rotation sums are never reset, so one value that is not a
  // finite number would blind every later search: such a record is ignored.
  const bool imu_valid = imu != nullptr && imu->valid != 0 && std::isfinite(imu->x) && std::isfinite(imu->y) &&
                         std::isfinite(imu->z);
  if (imu_valid) {
    state->rotation_x += imu->x;
    state->rotation_y += imu->y;
    state->rotation_z += imu->z;
  }
  // Remembered before the ring advances; it is the comparison picture for the time check, rotation
  // step and saliency.
  const uint32_t previous_slot = state->newest_slot;
  state->newest_slot = (state->newest_slot + 1) % kFlowRingFrames;
  state->frames_held = std::min(state->frames_held + 1, kFlowRingFrames);
  uint16_t* current = state->retina + static_cast<uint64_t>(state->newest_slot) * kRetinaSamples;
  flow_build_retina(state, luma, stride, current);
  FlowSlot& slot = state->slots[state->newest_slot];
  slot.time = time;
  slot.rotation_x = state->rotation_x;
  slot.rotation_y = state->rotation_y;
  slot.rotation_z = state->rotation_z;

  // Last picture's grids must be copied before the clearing below, because measure_grid seeds its
  // search from them.
  std::memcpy(state->previous_coarse_velocity_x, state->coarse_velocity_x, sizeof(state->coarse_velocity_x));
  std::memcpy(state->previous_coarse_velocity_y, state->coarse_velocity_y, sizeof(state->coarse_velocity_y));
  std::memcpy(state->previous_fine_velocity_x, state->fine_velocity_x, sizeof(state->fine_velocity_x));
  std::memcpy(state->previous_fine_velocity_y, state->fine_velocity_y, sizeof(state->fine_velocity_y));
  std::memcpy(state->previous_coarse_valid, state->coarse_valid, sizeof(state->coarse_valid));
  std::memcpy(state->previous_fine_valid, state->fine_valid, sizeof(state->fine_valid));
  std::memset(state->coarse_valid, 0, sizeof(state->coarse_valid));
  std::memset(state->coarse_velocity_x, 0, sizeof(state->coarse_velocity_x));
  std::memset(state->coarse_velocity_y, 0, sizeof(state->coarse_velocity_y));
  std::memset(state->fine_valid, 0, sizeof(state->fine_valid));
  state->horizon = HorizonRecord{};
  state->rotation_step_x = 0.0f;
  state->rotation_step_y = 0.0f;
  state->rotation_step_z = 0.0f;

  // The first picture after a reset, or one whose time does not grow, gives no usable interval.
  // Its retina is already in the ring for later pictures, but looming must start confirming
  // afresh.
  if (state->frames_held < 2 || state->slots[previous_slot].time >= time) {
    flow_saliency(state, current, nullptr);
    state->looming = LoomingHistory{};
    return &result;
  }

  const uint32_t held = state->frames_held;
  // Picks the most recent slot at least 90 ms old, or the oldest held if none is. At 33.3 ms per
  // picture that is k = 3 (99.9 ms); at 8.3 ms even k = 7 reaches only about 58 ms, so 7 is used.
  uint32_t lag = held - 1;
  for (uint32_t k = 1; k < held; ++k) {
    const uint32_t s = (state->newest_slot + kFlowRingFrames - k) % kFlowRingFrames;
    if (time - state->slots[s].time >= kLagAge) {
      lag = k;
      break;
    }
  }
  const uint32_t coarse_lags[2] = {lag, 1};
  // The fine grid also tries the oldest picture held. With just two pictures held, all these lags
  // are 1.
  const uint32_t fine_lags[3] = {held - 1, lag, 1};
  measure_grid(state, current, time, false, coarse_lags, 2);
  measure_grid(state, current, time, true, fine_lags, 3);

  result.analysed = 1;
  result.imu_valid = imu_valid ? 1 : 0;
  if (imu_valid) {
    const FlowSlot& before = state->slots[previous_slot];
    state->rotation_step_x = static_cast<float>(state->rotation_x - before.rotation_x);
    state->rotation_step_y = static_cast<float>(state->rotation_y - before.rotation_y);
    state->rotation_step_z = static_cast<float>(state->rotation_z - before.rotation_z);
  }

  float xs[kCoarseCells];
  float ys[kCoarseCells];
  uint32_t n = 0;
  for (uint32_t c = 0; c < kCoarseCells; ++c) {
    if (!state->coarse_valid[c]) continue;
    xs[n] = state->coarse_velocity_x[c];
    ys[n] = state->coarse_velocity_y[c];
    ++n;
  }
  result.coverage = static_cast<float>(n) / 256.0f;
  // median_of needs at least one value; without valid cells the ego motion stays at the template's
  // zero.
  if (n > 0) {
    result.ego_x = median_of(xs, n) / static_cast<float>(state->width);
    result.ego_y = median_of(ys, n) / static_cast<float>(state->height);
  }

  const uint16_t* previous = state->retina + static_cast<uint64_t>(previous_slot) * kRetinaSamples;
  flow_saliency(state, current, previous);
  flow_horizon_stage(state, time, imu_valid ? imu->y : 0.0f);

  // The candidate search appends, so the count is cleared once and both grids then share one list.
  state->candidate_count = 0;
  const FlowGridView coarse{16, 16, state->coarse_velocity_x, state->coarse_velocity_y, state->coarse_time_base,
                            state->coarse_texture_x, state->coarse_texture_y, state->coarse_rotation,
                            state->coarse_valid, 0};
  const FlowGridView fine{15, 15, state->fine_velocity_x, state->fine_velocity_y, state->fine_time_base,
                          state->fine_texture_x, state->fine_texture_y, state->fine_rotation,
                          state->fine_valid, 1};
  flow_expansion_candidates(state, &coarse);
  flow_expansion_candidates(state, &fine);
  flow_looming(state, time);
  // Runs last because it clusters the expansion candidates and groups the saliency grid filled
  // above.
  flow_objects(state, time);
  return &result;
}

}  // namespace media::perception
