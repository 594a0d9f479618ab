// Motion flow analyser: turns a stream of 8-bit luma pictures into one
// FlowResult per picture (ego motion, coverage, looming with time to contact,
// horizon, saliency and up to four tracked objects). One FlowState remembers
// everything between pictures; its memory is taken from an arena at init and
// nothing is allocated per picture.
//
// Threads: a FlowState is used by one thread at a time (the perception
// thread, the host's calling thread or a measurement program).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/perception/horizon.h"
#include "engine/perception/looming.h"
#include "engine/perception/retina.h"
#include "engine/perception/tracks.h"

namespace media::perception {

inline constexpr uint32_t kFlowRingFrames = 8;
inline constexpr uint32_t kCoarseCells = 256;  // 16 x 16
inline constexpr uint32_t kFineCells = 225;    // 15 x 15
inline constexpr uint32_t kMaxExpansionCandidates = kCoarseCells + kFineCells;
inline constexpr uint32_t kMaxPublishedObjects = 4;

// Rotation increments since the previous analysed picture, radians.
struct FlowImuDelta {
  float x;  // about the camera's vertical axis
  float y;  // about the horizontal axis
  float z;  // roll about the optical axis
  uint8_t valid;
};

// One published object; positions and sizes are fractions of the picture.
// This layout reaches hosts (frame telemetry, snapshot sidecar) unchanged.
struct ObjectSummary {
  uint32_t track_id;  // 0 in an unused entry
  float centre_x, centre_y;
  float width, height;
  float velocity_x, velocity_y;  // picture sizes per second
  float time_to_contact;         // seconds, -1 unless approaching
  float expansion_rate;          // 1/s
  float mean_saliency;
  float saliency_sum;
  uint32_t expansion_support;
  uint32_t cell_count;
  uint32_t age;
  uint8_t approaching;
  uint8_t fine_focus;
  uint8_t occluded;
  uint8_t padding;
};
static_assert(sizeof(ObjectSummary) == 60);
static_assert(offsetof(ObjectSummary, centre_x) == 4);
static_assert(offsetof(ObjectSummary, time_to_contact) == 28);
static_assert(offsetof(ObjectSummary, expansion_support) == 44);
static_assert(offsetof(ObjectSummary, age) == 52);
static_assert(offsetof(ObjectSummary, approaching) == 56);
static_assert(offsetof(ObjectSummary, occluded) == 58);

// The per-picture summary; copied field for field into the frame telemetry,
// so the layout is fixed. Padding bytes are always zero.
struct FlowResult {
  int64_t time;             // 100 ns, as passed in; -1 before the first picture
  uint32_t frame_counter;   // pictures since flow_init (kept by flow_reset)
  uint8_t analysed;
  uint8_t imu_valid;
  uint8_t padding0[2];
  float ego_x;              // picture widths per second
  float ego_y;              // picture heights per second
  float coverage;           // valid coarse cells / 256
  uint8_t looming;
  uint8_t padding1[3];
  float expansion_rate;     // 1/s, 0 unless looming
  float time_to_contact;    // seconds, -1 unless looming
  float focus_x, focus_y;   // 0.5 unless looming
  uint8_t fine_focus;
  uint8_t horizon_known;
  uint8_t padding2[2];
  float horizon_y;          // -1 when unknown
  float horizon_centre_x;   // -1 when unknown
  uint32_t ground_rejections;
  uint32_t looming_support;
  uint32_t salient_cells;
  float salient_fraction;
  ObjectSummary objects[kMaxPublishedObjects];
  uint32_t object_count;
};
static_assert(sizeof(FlowResult) == 320);
static_assert(offsetof(FlowResult, frame_counter) == 8);
static_assert(offsetof(FlowResult, ego_x) == 16);
static_assert(offsetof(FlowResult, looming) == 28);
static_assert(offsetof(FlowResult, expansion_rate) == 32);
static_assert(offsetof(FlowResult, fine_focus) == 48);
static_assert(offsetof(FlowResult, horizon_y) == 52);
static_assert(offsetof(FlowResult, ground_rejections) == 60);
static_assert(offsetof(FlowResult, salient_fraction) == 72);
static_assert(offsetof(FlowResult, objects) == 76);
static_assert(offsetof(FlowResult, object_count) == 316);

// The defaults every result starts from.
extern const FlowResult flow_result_template;

struct FlowSlot {
  int64_t time;
  double rotation_x, rotation_y, rotation_z;  // integrated sums when taken
};

struct FlowState {
  uint32_t width, height;  // analysed size, 128..8192
  float focal;             // pixels
  uint16_t* retina;        // kFlowRingFrames frames of kRetinaSamples; arena
  uint16_t* row_accumulator;  // width entries (64 KiB block); arena
  uint8_t* column_map;        // retina column of each picture column; arena
  uint32_t row_bounds[kRetinaSize + 1];
  uint32_t column_bounds[kRetinaSize + 1];
  uint32_t base_box_height, base_box_width;
  ReciprocalRecord reciprocals[4];  // bw*bh, (bw+1)*bh, bw*(bh+1), (bw+1)*(bh+1)
  FlowSlot slots[kFlowRingFrames];
  uint32_t newest_slot;
  uint32_t frames_held;
  double rotation_x, rotation_y, rotation_z;  // running sums of valid IMU increments
  FlowResult result;
  // Coarse 16x16 grid, index row * 16 + column.
  float coarse_velocity_x[kCoarseCells];  // pixels per second, de-rotated
  float coarse_velocity_y[kCoarseCells];
  float coarse_time_base[kCoarseCells];   // seconds
  float coarse_texture_x[kCoarseCells];   // pixels
  float coarse_texture_y[kCoarseCells];
  float coarse_rotation[kCoarseCells];    // pixels
  float fine_rotation[kFineCells];
  uint8_t coarse_valid[kCoarseCells];
  uint8_t saliency[kCoarseCells];  // the saliency grid
  // Fine 15x15 grid over the retina's centre.
  float fine_velocity_x[kFineCells];
  float fine_velocity_y[kFineCells];
  float fine_time_base[kFineCells];
  float fine_texture_x[kFineCells];
  float fine_texture_y[kFineCells];
  uint8_t fine_valid[kFineCells];
  // The previous analysed picture's velocities, the first search candidates.
  float previous_coarse_velocity_x[kCoarseCells];
  float previous_coarse_velocity_y[kCoarseCells];
  float previous_fine_velocity_x[kFineCells];
  float previous_fine_velocity_y[kFineCells];
  uint8_t previous_coarse_valid[kCoarseCells];
  uint8_t previous_fine_valid[kFineCells];
  HorizonRecord horizon;
  HorizonRecord held_horizon;
  int64_t held_horizon_time;
  ExpansionCandidate candidates[kMaxExpansionCandidates];
  uint32_t candidate_count;
  LoomingHistory looming;
  ObjectTrack tracks[kTrackSlots];
  uint32_t next_track_id;
  float rotation_step_x, rotation_step_y, rotation_step_z;  // since the previous picture
};
// A measurement program hands the analyser exactly this many bytes.
inline constexpr size_t kFlowStateBudget = 27800;
static_assert(sizeof(FlowState) <= kFlowStateBudget);

// Every field at its default: no memory, result at the defaults, all track
// slots free, next track id 1. Allocates nothing.
void flow_state_construct(FlowState* state);

// Sets `count` results to the defaults.
void flow_result_array_init(FlowResult* results, uint64_t count);

// Sizes the analyser for width x height pictures (each 128..8192) with a
// horizontal field of view in radians; a value not strictly inside
// 0.05..3.1 (0 included) means pi/2. Takes 262,144 + 65,536 + width bytes
// (64-byte aligned) from the arena, which must outlive the state. false for
// a size out of range or an arena that cannot give the blocks; the state
// then answers every picture with the defaults.
bool flow_init(FlowState* state, media::core::Arena* arena, uint32_t width, uint32_t height, float fov);

// Forgets the motion history (ring, grids, horizon, looming, tracks); the
// frame counter and the next track id continue.
void flow_reset(FlowState* state);

// Analyses one picture: `luma` points at the top-left sample of a width x
// height window, `stride` bytes per row; `time` in 100 ns grows from picture
// to picture (a picture whose time does not grow is taken but not
// analysed). `imu` may be null (no IMU); a record holding a value that is not
// finite counts as not valid. Returns the state's own result,
// valid until the next call; an uninitialised state or null luma returns it
// unchanged.
const FlowResult* flow_process_frame(FlowState* state, const uint8_t* luma, uint32_t stride, int64_t time,
                                     const FlowImuDelta* imu);

}  // namespace media::perception
