// The "media perception" thread of player mode and its two jobs. The
// presentation thread posts a frame job (motion flow at most every 100 ms of
// media time, the event camera) and, while stabilisation is on, a view job
// per shown frame (visual ego-motion, the stabiliser and the view fit); it
// reads the results back from the same record. No locks: one auto-reset
// wake event, job flags written last with release order and read with
// acquire order, and two flow results flipped by a published index.
//
// Also here: analysis_divisor, which sizes every perception picture in both
// modes.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/perception/event_camera.h"
#include "engine/perception/motion_flow.h"
#include "engine/perception/stabiliser.h"
#include "engine/perception/visual_motion.h"
#include "engine/platform/thread/thread.h"

namespace media::perception {

// max(1, ceil(width / 480), ceil(height / 272)): the analysis picture is
// ceil(width / d) x ceil(height / d), at most 480 x 272.
uint32_t analysis_divisor(uint32_t width, uint32_t height);

inline constexpr uint32_t kAnalysisMaxWidth = 480;
inline constexpr uint32_t kAnalysisMaxHeight = 272;
inline constexpr uint32_t kReadbackBytes = kAnalysisMaxWidth * kAnalysisMaxHeight;  // 130,560 per slot
inline constexpr uint32_t kPresentationSlots = 16;
inline constexpr uint32_t kPerceptionEventRing = 32768;

// Written by the presentation thread while `pending` is 0, then published
// with pending = 1 (release); read by the perception thread after an
// acquire load, which sets pending = 0 (release) when done.
struct FrameJob {
  std::atomic<uint32_t> pending;  // 0 free, 1 posted
  uint8_t* luma;                  // capacity bytes from the arena, rows packed
  uint32_t capacity;              // analysis width x height at start
  uint32_t width, height;
  int64_t time;                   // 100 ns, the presented frame's
  uint8_t flow_due, event_camera_due, event_camera_changed, flow_reset;
  uint32_t generation;            // seek generation of the frame's slot
  EventCameraSettings event_camera_settings;
  float sensor_x, sensor_y, sensor_z;  // summed orientation increments, radians
  uint8_t sensor_present;
  uint32_t last_event_camera_generation;  // perception thread only
};

struct ViewTransform {
  float centre_x, centre_y;  // fractions of the picture
  float roll;                // radians
  uint8_t valid;
};

struct MotionEstimateCopy {
  float translation_x, translation_y, rotation;
  uint8_t valid;
};

// Input written by the presentation thread while state is 0; state 1 posts
// it (release); the perception thread writes the outputs, then state 2.
struct ViewJob {
  const uint8_t* luma;  // the slot's readback region; borrowed while posted
  uint32_t pitch;       // bytes
  uint32_t width, height;
  int64_t time;
  float zoom, centre_x, centre_y;
  uint8_t reset;
  ViewTransform transform;
  MotionEstimateCopy motion;
  std::atomic<uint32_t> state;  // 0 none, 1 posted, 2 done
  // The presentation thread parks its wake event here while it waits; the
  // perception thread takes it with an exchange against null and signals it.
  std::atomic<media::platform::Event*> parked_wake;
  std::atomic<uint32_t> valid_motion_count;
  // Perception thread only.
  float last_mean;      // -1 none
  int64_t last_time;    // INT64_MIN none
  uint8_t went_back;
};

enum ReadbackState : uint32_t { kReadbackIdle = 0, kReadbackSubmitted = 1, kReadbackJobPosted = 2, kReadbackTaken = 3 };

// Presentation thread only.
struct ViewRequestState {
  uint32_t readback_state;  // ReadbackState
  uint32_t slot;
  uint64_t fence_value;
  int64_t time;
  uint32_t generation;
  int64_t last_generation;  // -1 at start
  uint32_t width, height, pitch_words;
  uint8_t stabilisation_on;
  uint8_t reset_pending;
  uint32_t results_applied;
};

// Presentation thread only: what the frame-job posting remembers.
struct FramePostState {
  float last_mean;               // -1 none
  int64_t last_flow_time;        // INT64_MIN none
  int64_t last_flow_generation;  // -1 none
  uint8_t flow_reset_pending;
  uint8_t event_camera_enabled;
  uint8_t event_camera_change_pending;
  EventCameraSettings event_camera_settings;
  float sensor_x, sensor_y, sensor_z;  // orientation increments since the last event-camera frame
  uint32_t target_changes;             // cuts while a target was tracked; vibrometry watches it
};

// One slot's readback as the conversion left it. Presentation thread.
struct PerceptionSlot {
  const uint8_t* luma;  // the slot's region (kReadbackBytes)
  uint32_t width, height, pitch;  // analysis size; pitch in bytes
  int64_t time;
  uint32_t generation;
  uint8_t ready;        // cleared when a frame job takes the slot
  uint8_t has_orientation;
  float rotation_x, rotation_y, rotation_z;
};

struct PerceptionLink {
  // Written by perception_thread_start/stop on the presentation thread.
  media::platform::Thread thread;
  uint8_t running;
  media::platform::Event wake;  // auto-reset
  std::atomic<uint32_t> stop;
  uint32_t video_width, video_height;
  FrameJob frame;
  // Flow results: the perception thread writes the one not published, then
  // flips the index (release); readers load it (acquire) and copy at once.
  media::perception::FlowResult published[2];
  std::atomic<uint32_t> published_index;
  // Event camera status copy, written by the perception thread.
  std::atomic<uint64_t> event_camera_events, event_camera_dropped;
  std::atomic<uint32_t> event_camera_rebases, event_camera_pictures, event_camera_last_events;
  std::atomic<uint32_t> event_frames_skipped;  // the previous frame job still pending
  uint32_t flow_frames_untracked;              // presentation thread
  std::atomic<uint32_t> frames_oversized;      // readbacks larger than the luma buffer, skipped
  ViewJob view;
  ViewRequestState request;
  FramePostState post;
  // Touched only by the perception thread while it runs.
  FlowState flow;
  EventCameraState event_camera;
  VisualMotion visual_motion;
  Stabiliser stabiliser;
};

// Every field at its zero state: no thread, no buffers, last generation -1,
// last mean luma -1, last times INT64_MIN.
void perception_link_construct(PerceptionLink* link);

// Sets up motion flow and the luma buffer for a video of width x height and
// starts the thread. false, with nothing running, for a zero size or any
// failed step. Presentation thread (player open).
bool perception_thread_start(PerceptionLink* link, media::core::Arena* arena, uint32_t width, uint32_t height);
// The event camera, visual ego-motion and the stabiliser; false when the
// thread does not run or the event camera cannot open (then visual
// ego-motion and the stabiliser stay off).
bool perception_buffers_init(PerceptionLink* link, media::core::Arena* arena);
// Stops and joins the thread, clears the job states. The join waits in 1 s
// slices until the thread has ended, since the link and its arena go once
// this returns. Safe when nothing runs.
void perception_thread_stop(PerceptionLink* link);

// The thread's entry and its loop; the view job on the perception thread.
void perception_thread_entry(void* context);
void perception_thread_main(PerceptionLink* link);
void perception_view_job(PerceptionLink* link);

// Once per presentation tick: takes the oldest ready slot not later than
// `now` and posts a frame job by the posting rules. `tracking` is set while a
// target is tracked or a tracker start is pending. Returns the slot index
// taken (its ready flag cleared), or -1.
int32_t perception_post_frame_job(PerceptionLink* link, PerceptionSlot slots[kPresentationSlots], int64_t now,
                                  uint32_t current_generation, uint8_t tracking);

// What the presenter does for a view request: records a pass that writes
// the frame's analysis luma into the slot's readback region and signals
// the fence with `fence_value` (false on a GPU failure), and reads the
// fence's completed value.
struct PerceptionPresenter {
  void* context;
  bool (*submit_luma_pass)(void* context, uint32_t slot, uint32_t width, uint32_t height, uint32_t pitch_words,
                           uint64_t fence_value);
  uint64_t (*completed_fence)(void* context);
  const uint8_t* (*readback_region)(void* context, uint32_t slot);
  uint64_t next_fence_value;  // the presenter's counter; the request raises it
};

struct ViewRequest {
  uint32_t slot;
  int64_t time;
  uint32_t generation;
  uint32_t shown_width, shown_height;  // the displayed region, pixels
  float zoom, centre_x, centre_y;      // the user's
};

enum ViewRequestResult : uint32_t { kViewReady = 0, kViewWait = 1, kViewGpuFailed = 3 };

// For each frame about to be shown while stabilisation is on. 1: not ready,
// wait and ask again; 0: `out` holds the transform (defaults: centre 0.5,
// 0.5, roll 0, not valid) and `motion` the estimate behind it; 3: a GPU
// call failed. Presentation thread.
uint32_t perception_request_view(PerceptionLink* link, PerceptionPresenter* presenter, const ViewRequest* request,
                                 ViewTransform* out, MotionEstimateCopy* motion);

// Parks `event` for the perception thread to signal when the view job
// finishes; signals it at once when the job is already done.
void perception_park_wake(PerceptionLink* link, media::platform::Event* event);

// The flow result published last; the reader copies what it needs at once.
const FlowResult* perception_flow_result(const PerceptionLink* link);

}  // namespace media::perception
