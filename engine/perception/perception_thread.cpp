/*
 * Measures motion in downscaled luma pictures on a worker thread, so that the presentation thread
 * can start work and collect results without blocking on it. A frame job is copied into its own
 * buffer and feeds motion flow and the event camera. A view job reads a GPU readback in place and
 * turns visual motion into a stabilised view transform. Each job record belongs to one thread at a
 * time, and its atomic flag hands it over. Start must come before the buffer setup, and stop must
 * come before the arena is released. Cuts, seeks and backward steps reset the history that the
 * estimators carry from picture to picture.
 */
#include "engine/perception/perception_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/status.h"

namespace media::perception {

namespace {

namespace platform = media::platform;

// A mean-luma jump above this between two pictures is a cut or a flash.
constexpr float kCutJump = 0.12f;
// Compared with slot times in 100 ns units, so it counts media time rather than wall time.
constexpr int64_t kFlowInterval = 1000000;  // 100 ms
constexpr uint32_t kIdleWaitMs = 100;       // the loop also checks stop this often
constexpr uint32_t kJoinSliceMs = 1000;
constexpr float kViewMinimumZoom = 1.25f;

struct AnalysisSize {
  uint32_t width, height;
};

// Rounds up so a partial last block still gets a pixel: 1366x768 has divisor 3 and becomes
// 456x256. A zero side stays zero, which perception_request_view tests for.
AnalysisSize analysis_size(uint32_t width, uint32_t height) {
  const uint32_t d = analysis_divisor(width, height);
  return AnalysisSize{(width + d - 1) / d, (height + d - 1) / d};
}

// Mean brightness as 0..1, the scale kCutJump is measured on. Rows are stepped by pitch, so
// padding bytes stay out of the sum, and an empty picture gives 0 because the divisor is at least
// 1.
float mean_luma(const uint8_t* luma, uint32_t pitch, uint32_t width, uint32_t height) {
  uint64_t sum = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = luma + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x) sum += row[x];
  }
  const double pixels = std::max<double>(static_cast<double>(width) * height, 1.0);
  return static_cast<float>(static_cast<double>(sum) / pixels / 255.0);
}

void clear_view_outputs(ViewJob* view) {
  view->transform = ViewTransform{0.5f, 0.5f, 0.0f, 0};
  view->motion = MotionEstimateCopy{0.0f, 0.0f, 0.0f, 0};
}

// Runs on the perception thread with the job record to itself until the last store. Flow goes
// first because the visual motion estimate below takes the objects from the flow result.
void run_frame_job(PerceptionLink* link) {
  FrameJob& job = link->frame;
  if (job.flow_due) {
    if (job.flow_reset) flow_reset(&link->flow);
    const FlowImuDelta none{0.0f, 0.0f, 0.0f, 0};
    const FlowResult* r = flow_process_frame(&link->flow, job.luma, job.width, job.time, &none);
    // The result goes into the buffer readers are not being pointed at, and the release store then
    // publishes it whole. The index can be loaded relaxed because, while the thread runs, this is
    // the only place that changes it.
    const uint32_t next = link->published_index.load(std::memory_order_relaxed) ^ 1u;
    link->published[next] = *r;
    link->published_index.store(next, std::memory_order_release);
  }
  if (job.event_camera_due) {
    EventCameraState& camera = link->event_camera;
    if (job.event_camera_changed) {
      event_camera_configure(&camera, &job.event_camera_settings);
      visual_motion_reset(&link->visual_motion);
    }
    // The picture must give the same grid the camera was set up with, otherwise it is skipped.
    // With a cell of 4, a 480 pixel wide picture needs a 120 column grid. Testing for a zero cell
    // first keeps the divisions valid.
    if (camera.reference != nullptr && camera.cell != 0 && job.width / camera.cell == camera.grid_width &&
        job.height / camera.cell == camera.grid_height) {
      // A seek makes the old reference picture meaningless, so comparing against it would report
      // the jump between two places in the video as events.
      if (job.generation != job.last_event_camera_generation) {
        camera.primed = 0;  // the next picture seeds the reference
        visual_motion_reset(&link->visual_motion);
        job.last_event_camera_generation = job.generation;
      }
      // Sensor rotation wins when present; otherwise the visual estimate is used if it is
      // available, wanted and valid. In the remaining cases the camera is fed zero motion.
      float mx = 0.0f, my = 0.0f, mr = 0.0f;
      if (job.sensor_present) {
        mx = job.sensor_x;
        my = job.sensor_y;
        mr = job.sensor_z;
      } else if (link->visual_motion.full[0] != nullptr && camera.motion_compensation) {
        const FlowResult& flow = link->flow.result;
        const MotionEstimate* e =
            visual_motion_update(&link->visual_motion, job.luma, job.width, flow.objects, flow.object_count);
        if (e->valid) {
          mx = e->translation_x;
          my = e->translation_y;
          mr = e->rotation;
        }
      }
      event_camera_feed(&camera, job.luma, job.width, job.time, mx, my, mr);
      // Relaxed stores are enough for separate status numbers, but a reader may see counts from
      // two different pictures side by side.
      link->event_camera_events.store(camera.events, std::memory_order_relaxed);
      link->event_camera_dropped.store(camera.dropped, std::memory_order_relaxed);
      link->event_camera_rebases.store(camera.rebases, std::memory_order_relaxed);
      link->event_camera_pictures.store(camera.pictures, std::memory_order_relaxed);
      link->event_camera_last_events.store(camera.last_events, std::memory_order_relaxed);
    }
  }
  // Must stay last: once this is visible, the presentation thread may overwrite the luma buffer
  // and every input field.
  job.pending.store(0, std::memory_order_release);
}

}  // namespace

// The stricter side decides for both, which keeps the aspect ratio: 480x1080 needs 1 for its width
// but 4 for its height, so it becomes 120x270.
uint32_t analysis_divisor(uint32_t width, uint32_t height) {
  return std::max({1u, (width + kAnalysisMaxWidth - 1) / kAnalysisMaxWidth,
                   (height + kAnalysisMaxHeight - 1) / kAnalysisMaxHeight});
}

// Has to run before perception_thread_start, which begins by calling perception_thread_stop and so
// reads the thread and event records set here.
void perception_link_construct(PerceptionLink* link) {
  platform::thread_construct(&link->thread);
  link->running = 0;
  platform::event_construct(&link->wake);
  link->stop.store(0, std::memory_order_relaxed);
  link->video_width = link->video_height = 0;
  FrameJob& f = link->frame;
  f.pending.store(0, std::memory_order_relaxed);
  f.luma = nullptr;
  f.capacity = 0;
  f.width = f.height = 0;
  f.time = 0;
  f.flow_due = f.event_camera_due = f.event_camera_changed = f.flow_reset = 0;
  f.generation = 0;
  f.event_camera_settings = EventCameraSettings{0.15f, 4, 1};
  f.sensor_x = f.sensor_y = f.sensor_z = 0.0f;
  f.sensor_present = 0;
  f.last_event_camera_generation = 0;
  flow_result_array_init(link->published, 2);
  link->published_index.store(0, std::memory_order_relaxed);
  link->event_camera_events.store(0, std::memory_order_relaxed);
  link->event_camera_dropped.store(0, std::memory_order_relaxed);
  link->event_camera_rebases.store(0, std::memory_order_relaxed);
  link->event_camera_pictures.store(0, std::memory_order_relaxed);
  link->event_camera_last_events.store(0, std::memory_order_relaxed);
  link->event_frames_skipped.store(0, std::memory_order_relaxed);
  link->flow_frames_untracked = 0;
  link->frames_oversized.store(0, std::memory_order_relaxed);
  ViewJob& v = link->view;
  v.luma = nullptr;
  v.pitch = v.width = v.height = 0;
  v.time = 0;
  v.zoom = 1.0f;
  v.centre_x = v.centre_y = 0.5f;
  v.reset = 0;
  clear_view_outputs(&v);
  v.state.store(0, std::memory_order_relaxed);
  v.parked_wake.store(nullptr, std::memory_order_relaxed);
  v.valid_motion_count.store(0, std::memory_order_relaxed);
  v.last_mean = -1.0f;
  v.last_time = INT64_MIN;
  v.went_back = 0;
  link->request = ViewRequestState{kReadbackIdle, 0, 0, INT64_MIN, 0, -1, 0, 0, 0, 0, 0, 0};
  link->post = FramePostState{-1.0f, INT64_MIN, -1, 0, 0, 0, EventCameraSettings{0.15f, 4, 1}, 0.0f, 0.0f, 0.0f, 0};
  flow_state_construct(&link->flow);
  event_camera_construct(&link->event_camera);
  visual_motion_init(&link->visual_motion, nullptr, 0, 0, 0.0f);
  stabiliser_init(&link->stabiliser, 0, 0, 0.0f);
}

// Can be called again on a link that is running, since it stops the old thread first. The thread
// is started last, after its buffers and flags are set, so the loop cannot pick up a job left from
// an earlier run.
bool perception_thread_start(PerceptionLink* link, media::core::Arena* arena, uint32_t width, uint32_t height) {
  perception_thread_stop(link);
  link->running = 0;
  link->video_width = width;
  link->video_height = height;
  if (width == 0 || height == 0) return false;
  const AnalysisSize a = analysis_size(width, height);
  if (!flow_init(&link->flow, arena, a.width, a.height, 0.0f)) return false;
  const uint32_t bytes = a.width * a.height;
  link->frame.luma = static_cast<uint8_t*>(media::core::arena_alloc(arena, bytes, 64));
  uint32_t os_error = 0;
  if (link->frame.luma == nullptr || !platform::event_create(&link->wake, false, false, &os_error)) {
    perception_thread_stop(link);
    return false;
  }
  link->frame.capacity = bytes;
  flow_result_array_init(link->published, 2);
  link->published_index.store(0, std::memory_order_relaxed);
  link->frame.pending.store(0, std::memory_order_relaxed);
  link->stop.store(0, std::memory_order_relaxed);
  link->post.flow_reset_pending = 0;
  if (!platform::thread_start(&link->thread, "media perception", perception_thread_entry, link, &os_error)) {
    perception_thread_stop(link);
    return false;
  }
  link->running = 1;
  return true;
}

// Call after a successful start, with no view or event camera job outstanding: the loop touches
// the objects set up here only inside those jobs. A flow-only frame job leaves them alone.
bool perception_buffers_init(PerceptionLink* link, media::core::Arena* arena) {
  if (link->video_width == 0 || link->video_height == 0) return false;
  const AnalysisSize a = analysis_size(link->video_width, link->video_height);
  link->post.event_camera_enabled = 0;
  link->post.event_camera_change_pending = 0;
  if (link->running && event_camera_open(&link->event_camera, arena, a.width, a.height, kPerceptionEventRing)) {
    // A failed init leaves the frame pointers null: visual ego-motion stays off.
    visual_motion_init(&link->visual_motion, arena, a.width, a.height, 0.0f);
    stabiliser_init(&link->stabiliser, a.width, a.height, 0.0f);
    link->request.reset_pending = 0;
    link->request.stabilisation_on = 0;
    // Generations are unsigned, so none equals -1 and the first view job starts with a reset.
    link->request.last_generation = -1;
    return true;
  }
  // Without a reference picture run_frame_job passes over the event camera, while flow carries on.
  link->event_camera.reference = nullptr;
  link->event_camera.primed = 0;
  return false;
}

void perception_thread_stop(PerceptionLink* link) {
  if (link->thread.started) {
    link->stop.store(1, std::memory_order_release);
    platform::event_signal(&link->wake);
    // The loop wakes at least every 100 ms and jobs are bounded, so the join
    // ends soon; it has no time limit all the same, because the caller frees
    // the link and the arena the thread works in as soon as this returns.
    // Each slice wakes the thread again.
    while (!platform::thread_join(&link->thread, kJoinSliceMs)) platform::event_signal(&link->wake);
  }
  // The thread has ended by now, so plain relaxed stores do. Jobs posted but not yet run are
  // dropped here.
  link->view.state.store(0, std::memory_order_relaxed);
  link->view.parked_wake.store(nullptr, std::memory_order_relaxed);
  link->request.readback_state = kReadbackIdle;
  link->frame.pending.store(0, std::memory_order_relaxed);
  platform::event_destroy(&link->wake);
  link->running = 0;
  // The arena owns the memory, so only the pointer is cleared. perception_post_frame_job takes a
  // null buffer as not free and posts nothing.
  link->frame.luma = nullptr;
  link->frame.capacity = 0;
}

void perception_thread_entry(void* context) { perception_thread_main(static_cast<PerceptionLink*>(context)); }

// The flags decide what runs, not the wait result, so two posts merged into one wake are both
// served, and a timeout with nothing posted does no work. Stop is tested before the jobs, so a job
// still waiting at that point is not run.
void perception_thread_main(PerceptionLink* link) {
  const platform::WaitHandle wake = platform::event_wait_handle(&link->wake);
  for (;;) {
    platform::wait_any(&wake, 1, kIdleWaitMs);
    if (link->stop.load(std::memory_order_acquire)) return;
    // One wake serves whatever is posted, the view job first: the shown
    // frame waits for it.
    if (link->view.state.load(std::memory_order_acquire) == 1) perception_view_job(link);
    if (link->frame.pending.load(std::memory_order_acquire) == 1) run_frame_job(link);
  }
}

// Order matters: history is reset first, then motion is measured, then the stabiliser advances on
// the resulting rates, and the fit reads the stabiliser last.
void perception_view_job(PerceptionLink* link) {
  ViewJob& v = link->view;
  if (v.reset) {
    visual_motion_reset(&link->visual_motion);
    stabiliser_reset(&link->stabiliser);
    v.last_mean = -1.0f;
    v.last_time = INT64_MIN;
    v.went_back = 0;
  }
  const float m = mean_luma(v.luma, v.pitch, v.width, v.height);
  // A jump from 0.30 to 0.45 is 0.15 and resets; a step to 0.40 does not. After a requested reset
  // the stored mean is -1, so the test is skipped for that picture.
  if (v.last_mean >= 0.0f && std::fabs(m - v.last_mean) > kCutJump) {
    visual_motion_reset(&link->visual_motion);
    stabiliser_reset(&link->stabiliser);
    v.went_back = 0;
    v.last_time = INT64_MIN;
  }
  v.last_mean = m;
  // last_time holds the latest time seen, not the previous one. For times 100, 80, 90, 110 both 80
  // and 90 count as back. 110 does not, but went_back is still set, so the prior is cleared once
  // more where playback turns forward again.
  const bool back = v.last_time != INT64_MIN && v.time < v.last_time;
  if (back || v.went_back) {
    link->visual_motion.prior_x = 0.0f;
    link->visual_motion.prior_y = 0.0f;
  }
  v.went_back = back ? 1 : 0;
  v.last_time = v.last_time == INT64_MIN ? v.time : std::max(v.last_time, v.time);
  // This thread owns the flow state, so it reads the result directly instead of going through the
  // published copy.
  const FlowResult& flow = link->flow.result;
  const MotionEstimate* r =
      visual_motion_update(&link->visual_motion, v.luma, v.pitch, flow.objects, flow.object_count);
  const FlowImuDelta rates = visual_motion_rates(&link->visual_motion);
  stabiliser_advance(&link->stabiliser, v.time, &rates);
  float zoom = v.zoom, cx = v.centre_x, cy = v.centre_y, roll = 0.0f;
  view_fit_transform(&link->stabiliser, &zoom, &cx, &cy, &roll);
  // The transform is marked valid even when this picture's motion estimate is not; the motion copy
  // carries its own flag.
  v.transform = ViewTransform{cx, cy, roll, 1};
  v.motion = MotionEstimateCopy{r->translation_x, r->translation_y, r->rotation, r->valid};
  if (r->valid) v.valid_motion_count.fetch_add(1, std::memory_order_relaxed);
  // The outputs above must be written before this store. The exchange below takes the parked event
  // away as it reads it, so perception_park_wake cannot signal the same one too.
  v.state.store(2, std::memory_order_release);
  platform::Event* parked = v.parked_wake.exchange(nullptr, std::memory_order_acq_rel);
  if (parked != nullptr) platform::event_signal(parked);
}

int32_t perception_post_frame_job(PerceptionLink* link, PerceptionSlot slots[kPresentationSlots], int64_t now,
                                  uint32_t current_generation, uint8_t tracking) {
  int32_t chosen = -1;
  for (uint32_t i = 0; i < kPresentationSlots; ++i) {
    // With ready slots at 300, 100 and 200 and now at 250, the slot at 100 is taken; equal times
    // keep the lower index. One slot goes per call, so the rest wait for later ticks.
    if (slots[i].ready && slots[i].time <= now && (chosen < 0 || slots[i].time < slots[chosen].time)) {
      chosen = static_cast<int32_t>(i);
    }
  }
  if (chosen < 0) return -1;
  PerceptionSlot& slot = slots[chosen];
  // Cleared before the checks, so a slot from an old generation is used up even though the call
  // returns -1.
  slot.ready = 0;
  if (slot.generation != current_generation || slot.luma == nullptr) return -1;
  FramePostState& post = link->post;
  const float m = mean_luma(slot.luma, slot.pitch, slot.width, slot.height);
  // A cut and a seek both ask for a flow reset and forget the last flow time, which makes flow due
  // without waiting out the interval.
  if (post.last_mean >= 0.0f && std::fabs(m - post.last_mean) > kCutJump) {
    post.flow_reset_pending = 1;
    post.last_flow_generation = slot.generation;
    post.last_flow_time = INT64_MIN;
    if (tracking) ++post.target_changes;
  } else if (static_cast<int64_t>(slot.generation) != post.last_flow_generation) {
    post.flow_reset_pending = 1;
    post.last_flow_generation = slot.generation;
    post.last_flow_time = INT64_MIN;
  }
  post.last_mean = m;

  FrameJob& job = link->frame;
  const bool free = job.luma != nullptr && job.pending.load(std::memory_order_acquire) == 0;
  // Flow accepts only the size it was set up for. With the last flow at 5,000,000, a slot at
  // 5,400,000 is too early, 6,000,000 is due, and 4,900,000 is due because time went back.
  const bool flow_due = free && link->running && slot.width == link->flow.width && slot.height == link->flow.height &&
                        (post.last_flow_time == INT64_MIN || slot.time < post.last_flow_time ||
                         slot.time >= post.last_flow_time + kFlowInterval);
  const bool camera_due = post.event_camera_enabled && link->event_camera.ring != nullptr;
  if (camera_due && !free) link->event_frames_skipped.fetch_add(1, std::memory_order_relaxed);
  // Rotation is summed even when no job can be posted, so the next camera job covers the whole
  // gap: two skipped frames of 0.01 and a posted one of 0.02 give 0.04.
  if (slot.has_orientation) {
    post.sensor_x += slot.rotation_x;
    post.sensor_y += slot.rotation_y;
    post.sensor_z += slot.rotation_z;
  }
  if (!(flow_due || (camera_due && free))) return chosen;
  // The buffer was sized for the analysis picture at start; a larger
  // readback (possible when only the event camera is due) would overrun it.
  if (static_cast<uint64_t>(slot.width) * slot.height > job.capacity) {
    link->frames_oversized.fetch_add(1, std::memory_order_relaxed);
    return chosen;
  }
  // Removes the row padding, as the job passes its width as the pitch. The copy also means the
  // frame job no longer depends on the slot's region.
  for (uint32_t y = 0; y < slot.height; ++y) {
    std::memcpy(job.luma + static_cast<size_t>(y) * slot.width, slot.luma + static_cast<size_t>(y) * slot.pitch,
                slot.width);
  }
  job.width = slot.width;
  job.height = slot.height;
  job.time = slot.time;
  job.generation = slot.generation;
  job.flow_due = flow_due ? 1 : 0;
  job.event_camera_due = camera_due ? 1 : 0;
  // The pending mark is cleared only when a job carries the change, so new settings survive frames
  // skipped while the thread is busy.
  job.event_camera_changed = camera_due && post.event_camera_change_pending ? 1 : 0;
  if (job.event_camera_changed) post.event_camera_change_pending = 0;
  job.event_camera_settings = post.event_camera_settings;
  job.sensor_present = slot.has_orientation && post.event_camera_settings.motion_compensation ? 1 : 0;
  job.sensor_x = post.sensor_x;
  job.sensor_y = post.sensor_y;
  job.sensor_z = post.sensor_z;
  if (camera_due) post.sensor_x = post.sensor_y = post.sensor_z = 0.0f;
  // A pending reset likewise waits for a job that runs flow; a camera-only job leaves it standing.
  job.flow_reset = 0;
  if (flow_due) {
    job.flow_reset = post.flow_reset_pending;
    post.flow_reset_pending = 0;
    post.last_flow_time = slot.time;
    if (!tracking) ++link->flow_frames_untracked;
  }
  job.pending.store(1, std::memory_order_release);
  platform::event_signal(&link->wake);
  return chosen;
}

// Asked repeatedly for the same frame, it moves one step at a time: submit the GPU pass, post the
// view job once the fence is reached, take the result. `motion` is written only when a result is
// handed over, not with the defaults.
uint32_t perception_request_view(PerceptionLink* link, PerceptionPresenter* presenter, const ViewRequest* request,
                                 ViewTransform* out, MotionEstimateCopy* motion) {
  *out = ViewTransform{0.5f, 0.5f, 0.0f, 0};
  ViewRequestState& r = link->request;
  ViewJob& v = link->view;
  auto take_result = [&]() {
    *out = v.transform;
    if (motion != nullptr) *motion = v.motion;
  };
  // Zoom and centre are not part of the match. They are read when the job is posted, so changing
  // them later for the same frame still returns the transform already computed.
  const bool same = r.readback_state != kReadbackIdle && r.time == request->time && r.slot == request->slot &&
                    r.generation == request->generation;
  if (same) {
    switch (r.readback_state) {
      case kReadbackSubmitted: {
        // Until the fence reaches this value the GPU may still be writing the region.
        if (presenter->completed_fence(presenter->context) < r.fence_value) return kViewWait;
        v.reset = r.reset_pending || static_cast<int64_t>(request->generation) != r.last_generation ? 1 : 0;
        r.reset_pending = 0;
        r.last_generation = request->generation;
        v.luma = presenter->readback_region(presenter->context, r.slot);
        v.pitch = 4 * r.pitch_words;
        v.width = r.width;
        v.height = r.height;
        v.time = r.time;
        v.zoom = std::max(kViewMinimumZoom, request->zoom);
        v.centre_x = request->centre_x;
        v.centre_y = request->centre_y;
        v.state.store(1, std::memory_order_release);
        platform::event_signal(&link->wake);
        r.readback_state = kReadbackJobPosted;
        return kViewWait;
      }
      case kReadbackJobPosted:
        if (v.state.load(std::memory_order_acquire) != 2) return kViewWait;
        v.state.store(0, std::memory_order_relaxed);
        r.readback_state = kReadbackTaken;
        ++r.results_applied;
        take_result();
        return kViewReady;
      // Already taken: the outputs stay in the job record until another view job runs, so showing
      // the same frame again costs no new pass.
      default:
        take_result();
        return kViewReady;
    }
  }
  // A different frame is wanted. A posted job still reads the record and its region, so it must
  // finish first; a finished but untaken result is dropped.
  if (r.readback_state != kReadbackIdle) {
    if (r.readback_state == kReadbackJobPosted && v.state.load(std::memory_order_acquire) == 1) return kViewWait;
    v.state.store(0, std::memory_order_relaxed);
    r.readback_state = kReadbackIdle;
  }
  const AnalysisSize a = analysis_size(request->shown_width, request->shown_height);
  // When stabilisation cannot run, the answer is ready with the default transform, so the frame is
  // shown instead of waited for.
  if (presenter->readback_region(presenter->context, request->slot) == nullptr || !link->running ||
      link->visual_motion.full[0] == nullptr || a.width == 0 || a.height == 0) {
    return kViewReady;
  }
  // Rows are whole 4-byte words: width 457 takes 115 words, or 460 bytes. The largest picture,
  // 480x272, needs 120 * 272 * 4 = 130,560 bytes and just fits.
  const uint32_t pitch_words = (a.width + 3) / 4;
  if (static_cast<uint64_t>(pitch_words) * a.height * 4 > kReadbackBytes) return kViewReady;
  // The counter rises even if the submit fails. The state then stays idle, so the next call tries
  // again with a fresh value.
  const uint64_t fence = ++presenter->next_fence_value;
  if (!presenter->submit_luma_pass(presenter->context, request->slot, a.width, a.height, pitch_words, fence)) {
    return kViewGpuFailed;
  }
  r.readback_state = kReadbackSubmitted;
  r.slot = request->slot;
  r.time = request->time;
  r.generation = request->generation;
  r.width = a.width;
  r.height = a.height;
  r.pitch_words = pitch_words;
  r.fence_value = fence;
  return kViewWait;
}

// The event must stay alive until it has been signalled or perception_thread_stop has cleared it,
// because the perception thread may take the pointer at any moment after the store.
void perception_park_wake(PerceptionLink* link, media::platform::Event* event) {
  link->view.parked_wake.store(event, std::memory_order_release);
  if (link->view.state.load(std::memory_order_acquire) == 2) {
    platform::Event* parked = link->view.parked_wake.exchange(nullptr, std::memory_order_acq_rel);
    if (parked != nullptr) platform::event_signal(parked);
  }
}

// The buffer behind the pointer is written again by the second flow job after this load, which is
// why it must not be kept.
const FlowResult* perception_flow_result(const PerceptionLink* link) {
  return &link->published[link->published_index.load(std::memory_order_acquire)];
}

}  // namespace media::perception
