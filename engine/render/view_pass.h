// Per-pass view services: each presentation pass and each conversion harvest
// what the GPU has finished for the presentation slots. The block statistics
// readback keeps the auto level current and gives each slot its luma
// statistics; the slot's small luma picture drives the lighting check of the
// perception hand-off; the timestamps give the GPU time that completes the
// conversion timing log, sets the synthetic-load passes and feeds the
// quality governor. Also the id-list hash the slot composition uses.
//
// Threads: presentation thread only.
#pragma once
#include <cstdint>

#include "engine/perception/target_tracker.h"
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/perception/scene_cut.h"
#include "engine/render/presenter_queue.h"

namespace media::render {

struct PlayerView;

inline constexpr uint32_t kSceneCutRing = 16;
inline constexpr uint32_t kMaxLoadPasses = 4000;
inline constexpr float kLightingJump = 0.12f;
inline constexpr int64_t kFlowJobInterval = 1000000;  // 0.1 s

// What the block statistics readback gave one slot.
struct SlotStatistics {
  float mean_luma;   // 0..1
  float peak_luma;   // 0..1
  float changed;     // changed-block fraction, -1 unknown
  uint8_t valid;
  uint8_t cut;       // a scene cut was found at this slot
  int64_t cut_time;  // its pts
};

// The services' own fields in the view. Presentation thread only.
struct ViewPassState {
  // The last block statistics counters seen (cumulative on the GPU).
  uint32_t last_jumps, last_luma_sum, last_sample_count;
  uint32_t stats_generation;  // seek generation and content rectangle of the previous statistics slot
  uint32_t stats_rect[4];
  uint8_t stats_seen;
  uint32_t analysis_count;   // statistics that moved
  uint32_t histogram_count;  // orientation histograms read
  uint8_t histogram[1024];   // the last one
  SlotStatistics slot_stats[kPresentSlots];
  // Scene cuts: the detector fed with each analysed picture of the current
  // generation, the ring of their times (index = count mod 16) and the count.
  player::SceneCutDetector scene_cut;
  int64_t cuts[kSceneCutRing];
  uint32_t cut_count;
  // GPU times (100 ns).
  int64_t last_gpu_time;
  int64_t upscaler_gpu_total;
  uint32_t upscaler_gpu_count;
  // Perception hand-off: the next flow job starts afresh; the last job's
  // pts (none: kPresenterTimeNone) and generation; the mean of the last
  // analysed small picture and whether its lighting jumped.
  uint8_t flow_reset_request;
  int64_t last_flow_pts;
  uint32_t last_job_generation;
  uint8_t lighting_jump;
  uint32_t lighting_jumps;
  uint64_t lighting_fence;  // fence value of the picture last checked
  // The picture last handed on (kPresenterTimeNone: none yet) and its
  // generation: perception hears pictures in time order.
  int64_t handed_pts;
  uint32_t handed_generation;
  // The picture the vibrometry heard last (kPresenterTimeNone: none yet),
  // and the tracking switch and target-change count it was heard with: a
  // change of any of them starts the estimator afresh.
  int64_t vibration_pts;
  uint32_t vibration_generation;
  uint8_t vibration_tracking;
  uint32_t vibration_target_changes;
  // The seek generation the auto-level filter last heard.
  uint32_t level_generation;
};

void view_pass_state_construct(ViewPassState* s);

// What the view's target tracking does: off, following the target, or the
// target lost with the view held where it was last seen.
enum ViewTrackingMode : uint8_t { kViewTrackingOff = 0, kViewTrackingFollowing = 1, kViewTrackingHeld = 2 };

// Target tracking on the analysis pictures (the luma grid of the slot's
// picture): the tracker and its last result, the target's path, and what the
// player's tracking service reads. The switches and the target id are the
// view controls' (view_transform.h). Presentation thread only.
struct ViewTracking {
  perception::TargetTracker tracker;
  perception::TrackResult result;
  perception::PointHistory history;  // target centre in picture pixels (the crop's), by picture time
  int64_t pts, duration;             // of the picture last tracked; kPresenterTimeNone before any
  uint8_t found_again;               // the last update found the lost target again
  uint8_t nothing_at_centre;         // the last start found nothing to follow
  int64_t nothing_at_centre_time;    // when (performance counter, 100 ns); 0 none
  uint32_t starts, failed_starts, updates;
};

void view_tracking_construct(ViewTracking* t);
// The mode from the view's switches: held while on with the target lost.
uint8_t view_tracking_mode(const PlayerView* view);

// The pass's services at `now` with the presentation fence at `completed`:
// the readback, the perception hand-off, then the timestamps. A completed
// value of all ones (device removed) skips everything.
void view_pass_update(PlayerView* view, int64_t now, uint64_t completed);
// Every finished slot with block statistics, earliest fence first.
void view_pass_readback(PlayerView* view, uint64_t completed);
// The earliest finished slot with a small luma picture, when it is of the
// current generation: the lighting check, the perception thread's frame job,
// then target tracking on that picture.
void view_pass_perception(PlayerView* view, uint64_t completed);
// The perception thread's newest flow result, when it is new, becomes the
// view's newest (the object table the tracker, the next target and the
// snapshot sidecar read); `flow_current` counts the results taken.
void view_pass_take_flow(PlayerView* view);
// Target tracking on one analysis picture (`luma`, tiles_x x tiles_y bytes
// at `pitch`, covering the slot's content rectangle in tiles of tile_size):
// a requested start begins at the pick point or the view's centre; while on,
// each picture moves the view's centre to the target, takes the object under
// it as the target and extends the point history; a lost target holds the
// view. `lighting_jump` tells the tracker the picture follows a jump.
void view_pass_track(PlayerView* view, const PresentSlot& slot, const uint8_t* luma, uint32_t pitch,
                     bool lighting_jump);
// Every finished slot with micro-motion statistics, earliest fence first:
// those of the current generation feed the vibrometry with their cell
// values over the slot's window and update the vibration readout.
void view_pass_vibration(PlayerView* view, uint64_t completed);
// Every finished slot with timestamps, in slot order.
void view_pass_timestamps(PlayerView* view, int64_t now, uint64_t completed);

// The lighting check of one analysed picture of mean `mean` (0..1): a move of
// more than 0.12 from the reference is a jump (true). Either a jump or a
// new seek generation asks the next flow job to start afresh; the mean
// becomes the reference.
bool view_pass_lighting(PlayerView* view, float mean, uint32_t generation);
// Whether a flow job is due for a picture at `pts`: none ran yet, the pts
// went back, or 0.1 s passed since the last job's pts.
bool view_pass_flow_due(const ViewPassState& s, int64_t pts);
// Notes a scene cut found at slot `slot` at `pts` in the ring.
void view_pass_note_cut(PlayerView* view, uint32_t slot, int64_t pts);

// The extra synthetic-load passes for a picture whose conversion took
// `gpu_time` (100 ns) with `passes` extra passes: ceil(load x 10,000 / cost)
// with cost = gpu_time / (passes + 1) and `load_ms` in milliseconds, at most
// 4,000; 0 without a load or a cost. `current` when the cost is 0.
uint32_t view_pass_load_passes(float load_ms, int64_t gpu_time, uint32_t passes, uint32_t current);
// GPU time in 100 ns of a tick span, or -1 when end is not after start or
// the span is longer than 10 s of ticks (or the frequency is 0).
int64_t view_pass_gpu_time(uint64_t start, uint64_t end, uint64_t frequency);

// h = h x 4097 + 1 + id over the first min(count, 4) ids (64-bit wrap); 0
// for none.
uint64_t overlay_id_hash(uint32_t count, const uint32_t* ids);

}  // namespace media::render
