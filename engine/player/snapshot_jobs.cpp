#include "engine/player/snapshot_jobs.h"

#include <cstring>

#include "engine/base/output_file.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"

namespace media::player {

namespace {

using voice::CommandResult;

constexpr float kSnapshotRefusalHold = 1.5f;
constexpr float kResultHold = 2.0f;
constexpr uint32_t kThreadWaitSliceMs = 100;  // "no time limit" is a re-wait that checks quit
constexpr uint32_t kSavedNameBytes = 141;      // of the file name in "Snapshot saved · ..."

// MediaResult values the memory binding answers.
constexpr uint32_t kMediaOk = 0;
constexpr uint32_t kMediaWrongState = 3;
constexpr uint32_t kMediaUnavailable = 4;
constexpr uint32_t kMediaRunFailed = 6;
// How long a caller that gave up waits for the presentation thread to settle
// a request it took; the copy into the buffer is waited out whatever it takes.
constexpr int64_t kAbandonSettle = 1000000;  // 100 ms

void snapshot_refuse(PlayerSession* s, const char* text, float hold) {
  player_show_status(s, text, kStatusIconRefusal, 1, hold);
}

uint32_t job_state(const PlayerSession* s) { return s->snapshot_job_state.load(std::memory_order_acquire); }

void set_job_state(PlayerSession* s, uint32_t state) { s->snapshot_job_state.store(state, std::memory_order_release); }

void wake_thread(PlayerSession* s, uint32_t state) {
  set_job_state(s, state);
  platform::event_signal(&s->snapshot_event);
}

// The capture copies the displayed rectangle out of the back buffer, so it
// is never larger than the window's target, or than the size a pending
// resize gives it. The slot textures' allocation size (the largest window
// the screen allows) is no bound: a readback of that size held 1920 x 1080
// for a 640 x 480 window.
void capture_size(PlayerSession* s) {
  const render::PlayerView& v = s->view;
  const uint32_t w = v.resize_pending != 0 ? v.pending_width : 0, h = v.resize_pending != 0 ? v.pending_height : 0;
  s->snapshot_jobs.capture_width = v.target_width > w ? v.target_width : w;
  s->snapshot_jobs.capture_height = v.target_height > h ? v.target_height : h;
}

// A request whose caller left: its result has no reader, the state goes
// back to 0 for the next one.
void settle_orphan(PlayerSession* s) {
  SnapshotJobs& j = s->snapshot_jobs;
  if (j.memory_orphaned.load(std::memory_order_acquire) == 0) return;
  for (uint32_t ended : {uint32_t(kMemorySnapshotDone), uint32_t(kMemorySnapshotFailed)}) {
    if (j.memory_state.compare_exchange_strong(ended, kMemorySnapshotNone, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
      j.memory_orphaned.store(0, std::memory_order_release);
      return;
    }
  }
}

// A memory job ends: its request moves 2 -> 3 or 4 with the result, unless
// the caller abandoned it, whose state is the caller's to put back.
void end_memory_job(PlayerSession* s, const render::SnapshotResult* result) {
  SnapshotJobs& j = s->snapshot_jobs;
  j.memory_job = 0;
  if (j.memory_claim.exchange(kMemoryClaimNone, std::memory_order_acq_rel) == kMemoryClaimAbandoned) return;
  const bool written = result != nullptr && result->written != 0;
  if (result != nullptr) {
    j.memory_result = *result;
  } else {
    render::snapshot_result_reset(&j.memory_result);
  }
  uint32_t expected = kMemorySnapshotInProgress;
  j.memory_state.compare_exchange_strong(expected, written ? kMemorySnapshotDone : kMemorySnapshotFailed,
                                         std::memory_order_acq_rel, std::memory_order_relaxed);
  settle_orphan(s);
}

bool memory_abandoned(const PlayerSession* s) {
  return s->snapshot_jobs.memory_job != 0 &&
         s->snapshot_jobs.memory_claim.load(std::memory_order_acquire) == kMemoryClaimAbandoned;
}

// An abandoned memory job is dropped where the presentation thread holds
// it: nothing is handed over and the job is idle again.
void drop_abandoned(PlayerSession* s) {
  end_memory_job(s, nullptr);
  set_job_state(s, kSnapshotJobIdle);
}

const char* reconstruction_name(uint8_t level) {
  return level == render::kLevelNeural ? "neural" : level == render::kLevelEdge ? "edge" : "bilinear";
}

// The sidecar's description of what the capture showed.
void fill_meta(PlayerSession* s, const render::SnapshotCaptureResult& c) {
  SnapshotJobs& j = s->snapshot_jobs;
  const render::PlayerView& v = s->view;
  render::SnapshotMeta& m = j.meta;
  render::snapshot_meta_init(&m);
  m.source = "window";
  m.media_name = j.media_name[0] != '\0' ? j.media_name : nullptr;
  m.pts = c.pts;
  m.sequence = j.sequence + 1;
  m.zoom = c.zoom;
  m.centre_x = c.centre_x;
  m.centre_y = c.centre_y;
  m.roll_degrees = c.level;
  std::memcpy(m.region, c.region, sizeof m.region);
  m.quarter_turns = c.quarter_turns;
  m.mirrored = c.mirrored;
  m.level_degrees = c.level;
  m.auto_level = c.auto_level;
  m.fitted = v.stabilise_applied;
  m.horizon_known = 0;
  m.brightness = v.conversion.brightness;
  m.contrast = v.conversion.contrast;
  m.saturation = v.conversion.saturation;
  m.gamma = v.conversion.gamma;
  m.shadow_lift = v.conversion.lift;
  m.micro_motion = v.conversion.micro;
  m.reconstruction = reconstruction_name(v.conversion.governor.level);
  m.comparison = v.comparison_mode == 1 ? "original-enhanced" : v.comparison_mode == 2 ? "pinned-live" : nullptr;
  if (s->config.perception != 0) {
    const perception::FlowResult& r = v.flow_results[v.controls.flow_current & 1];
    const uint32_t n = r.object_count < 4 ? r.object_count : 4;
    for (uint32_t i = 0; i < n; ++i) m.objects[i] = r.objects[i];
    m.object_count = n;
    if (v.controls.tracking_on != 0 || v.controls.tracking_start_requested != 0) {
      m.target_track_id = v.controls.target_id;
    }
  }
}

// The thread's file job: the folder, the writer, the readback given back.
void write_job(PlayerSession* s, render::SnapshotScratch* scratch) {
  SnapshotJobs& j = s->snapshot_jobs;
  char folder[kSnapshotFolderBytes];
  folder[0] = '\0';
  if (j.use_default_folder != 0) {
    if (!core::snapshot_default_folder(folder, sizeof folder)) folder[0] = '\0';
  } else {
    std::memcpy(folder, j.job_folder, sizeof folder);
  }
  const render::SnapshotCaptureResult& c = j.descriptor;
  const render::SnapshotRows32 rows{c.data, c.row_pitch};
  if (j.hook != nullptr) j.hook(j.hook_context, 1);
  if (j.memory_job != 0) {
    uint32_t armed = kMemoryClaimArmed;
    if (j.memory_claim.compare_exchange_strong(armed, kMemoryClaimCopying, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      if (j.hook != nullptr) j.hook(j.hook_context, 2);
      render::snapshot_write(scratch, &j.memory_target, nullptr, nullptr, s->snapshot_title, c.width, c.height,
                             render::snapshot_rows_bgra, &rows, j.meta, &j.result, &j.memory_stop);
      // Release: the caller waiting out the copy sees every byte written.
      j.memory_claim.store(kMemoryClaimArmed, std::memory_order_release);
    } else {
      // Abandoned: the caller's buffer is not touched.
      render::snapshot_result_reset(&j.result);
    }
  } else {
    render::snapshot_write(scratch, nullptr, j.file_name[0] != '\0' ? j.file_name : nullptr,
                           folder[0] != '\0' ? folder : nullptr, s->snapshot_title, c.width, c.height,
                           render::snapshot_rows_bgra, &rows, j.meta, &j.result);
  }
  render::presenter_capture_release(&s->view);
}

// The file name part of a path (after the last '/' or '\').
const char* file_part(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Job state 3: the result published, its toast, the capture free again.
void publish_result(PlayerSession* s) {
  SnapshotJobs& j = s->snapshot_jobs;
  render::presenter_capture_done(&s->view);
  if (memory_abandoned(s)) {
    drop_abandoned(s);
    return;
  }
  const render::SnapshotResult& r = j.result;
  if (r.written != 0) {
    ++j.written;
    ++j.sequence;
  }
  j.last.result = r;
  j.last.sequence = j.written;
  j.last.present = 1;
  if (j.memory_job != 0) {
    end_memory_job(s, &r);
  } else if (r.written == 0) {
    snapshot_refuse(s, "Snapshot \xC2\xB7 could not be written", kResultHold);
  } else {
    char text[192];
    const char* name = file_part(r.path);
    uint64_t n = std::strlen(name);
    if (n > kSavedNameBytes) {
      n = kSavedNameBytes;
      while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
    }
    const char prefix[] = "Snapshot saved \xC2\xB7 ";
    std::memcpy(text, prefix, sizeof prefix - 1);
    std::memcpy(text + sizeof prefix - 1, name, n);
    text[sizeof prefix - 1 + n] = '\0';
    player_show_status(s, text, kStatusIconView, 0, kResultHold);
  }
  set_job_state(s, kSnapshotJobIdle);
}

// A job that cannot go on: idle again, a memory job failed.
void abandon_job(PlayerSession* s, bool toast) {
  if (s->snapshot_jobs.memory_job != 0) end_memory_job(s, nullptr);
  set_job_state(s, kSnapshotJobIdle);
  if (toast) snapshot_refuse(s, "Snapshot \xC2\xB7 could not be made", kResultHold);
}

// Memory request 1: taken (1 -> 2) and turned into a job. The claim is armed
// before the take is published, and only while no job exists, so a caller
// that sees 2 finds either its own armed claim or a refusal under way.
void take_memory_request(PlayerSession* s) {
  SnapshotJobs& j = s->snapshot_jobs;
  if (j.memory_state.load(std::memory_order_acquire) != kMemorySnapshotRequested) return;
  // Exactly the request's own busy test, so an idle take always arms.
  const bool idle = job_state(s) == kSnapshotJobIdle &&
                    s->view.snapshot_capture_state.load(std::memory_order_acquire) == render::kSnapshotIdle;
  if (idle) j.memory_claim.store(kMemoryClaimArmed, std::memory_order_relaxed);
  uint32_t expected = kMemorySnapshotRequested;
  if (!j.memory_state.compare_exchange_strong(expected, kMemorySnapshotInProgress, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    // Withdrawn by the caller before it was taken.
    if (idle) j.memory_claim.store(kMemoryClaimNone, std::memory_order_relaxed);
    return;
  }
  const render::SnapshotMemoryTarget target = j.memory_request;
  const CommandResult r = player_request_snapshot(s, nullptr, &target);
  if (r == CommandResult::Ok) return;
  if (idle) {
    j.memory_job = 1;
    end_memory_job(s, nullptr);
    return;
  }
  render::snapshot_result_reset(&j.memory_result);
  expected = kMemorySnapshotInProgress;
  j.memory_state.compare_exchange_strong(expected, kMemorySnapshotFailed, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
}

}  // namespace

void snapshot_jobs_init(SnapshotJobs* j) {
  j->capture_width = 0;
  j->capture_height = 0;
  std::memset(j->file_name, 0, sizeof j->file_name);
  render::snapshot_capture_result_construct(&j->descriptor);
  render::snapshot_meta_init(&j->meta);
  std::memset(j->job_folder, 0, sizeof j->job_folder);
  j->use_default_folder = 0;
  j->memory_job = 0;
  j->memory_target = render::SnapshotMemoryTarget{nullptr, 0, 0, 0};
  j->readback_made = 0;
  render::snapshot_result_reset(&j->result);
  j->last.sequence = 0;
  render::snapshot_result_reset(&j->last.result);
  j->last.present = 0;
  j->written = 0;
  j->sequence = 0;
  std::memset(j->media_name, 0, sizeof j->media_name);
  j->memory_request = render::SnapshotMemoryTarget{nullptr, 0, 0, 0};
  render::snapshot_result_reset(&j->memory_result);
  j->memory_state.store(kMemorySnapshotNone, std::memory_order_relaxed);
  j->memory_claim.store(kMemoryClaimNone, std::memory_order_relaxed);
  j->memory_stop.store(0, std::memory_order_relaxed);
  j->memory_orphaned.store(0, std::memory_order_relaxed);
  j->presentation_thread_id.store(0, std::memory_order_relaxed);
  j->hook = nullptr;
  j->hook_context = nullptr;
}

bool player_start_snapshot_thread(PlayerSession* s) {
  uint32_t e = 0;
  if (!platform::event_create(&s->snapshot_event, false, false, &e)) return false;
  if (!platform::thread_start_sized(&s->snapshot_thread, "media snapshot", snapshot_thread_main, s,
                                    kSnapshotThreadStack, &e)) {
    platform::event_destroy(&s->snapshot_event);
    return false;
  }
  return true;
}

CommandResult player_request_snapshot(PlayerSession* s, const char* name, const render::SnapshotMemoryTarget* target) {
  SnapshotJobs& j = s->snapshot_jobs;
  render::PlayerView* v = &s->view;
  // 1.
  if (s->audio_only != 0 || s->snapshot_thread.started == 0) {
    snapshot_refuse(s, "Snapshot \xC2\xB7 no picture to save", kSnapshotRefusalHold);
    return CommandResult::Unavailable;
  }
  // 2.
  const uint64_t name_length = name != nullptr ? std::strlen(name) : 0;
  if (name_length >= kSnapshotFileNameBytes) return CommandResult::Malformed;
  // 3.
  if (job_state(s) != kSnapshotJobIdle ||
      v->snapshot_capture_state.load(std::memory_order_acquire) != render::kSnapshotIdle) {
    snapshot_refuse(s, "Snapshot \xC2\xB7 still saving the last one", kSnapshotRefusalHold);
    return CommandResult::NoContext;
  }
  // 4.
  if (v->core.device == nullptr || v->picture_shown == 0) {
    snapshot_refuse(s, "Snapshot \xC2\xB7 no picture yet", kSnapshotRefusalHold);
    return CommandResult::NotFound;
  }
  // 5.
  std::memcpy(j.file_name, name != nullptr ? name : "", name_length + 1);
  j.memory_job = target != nullptr ? 1 : 0;
  if (target != nullptr) j.memory_target = *target;
  capture_size(s);
  // 6: the readback is made off the presentation thread.
  if (v->snapshot_mapped == nullptr || v->snapshot_width < j.capture_width || v->snapshot_height < j.capture_height) {
    wake_thread(s, kSnapshotJobWantBuffer);
    return CommandResult::Ok;
  }
  // 7.
  if (render::presenter_capture_request(v)) {
    set_job_state(s, kSnapshotJobCapture);
    return CommandResult::Ok;
  }
  j.memory_job = 0;
  snapshot_refuse(s, "Snapshot \xC2\xB7 no picture yet", kSnapshotRefusalHold);
  return CommandResult::NotFound;
}

bool player_request_memory_snapshot(PlayerSession* s, const render::SnapshotMemoryTarget& target) {
  SnapshotJobs& j = s->snapshot_jobs;
  if (j.presentation_thread_id.load(std::memory_order_relaxed) == platform::thread_current_id()) return false;
  // The swap reserves the request before the target is copied, so a second
  // caller at once is refused without writing over the first one's target.
  // An orphaned request that ended before its mark was seen.
  settle_orphan(s);
  uint32_t expected = kMemorySnapshotNone;
  if (!j.memory_state.compare_exchange_strong(expected, kMemorySnapshotFilling, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
    return false;
  }
  j.memory_request = target;
  j.memory_stop.store(0, std::memory_order_relaxed);
  j.memory_state.store(kMemorySnapshotRequested, std::memory_order_release);
  return true;
}

void player_abandon_memory_snapshot(PlayerSession* s) {
  SnapshotJobs& j = s->snapshot_jobs;
  // A copy under way ends before its next row, so the wait below is short.
  j.memory_stop.store(1, std::memory_order_release);
  const int64_t settle_by = platform::clock_now_100ns() + kAbandonSettle;
  for (;;) {
    uint32_t state = j.memory_state.load(std::memory_order_acquire);
    // 5 is another caller's request being made, never this caller's.
    if (state == kMemorySnapshotNone || state == kMemorySnapshotFilling) return;
    if (state == kMemorySnapshotRequested) {
      if (j.memory_state.compare_exchange_strong(state, kMemorySnapshotNone, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if (state == kMemorySnapshotDone || state == kMemorySnapshotFailed) {
      // Ended as the wait ran out: the result is dropped.
      j.memory_state.compare_exchange_strong(state, kMemorySnapshotNone, std::memory_order_acq_rel,
                                             std::memory_order_acquire);
      return;
    }
    uint32_t claim = kMemoryClaimArmed;
    if (j.memory_claim.compare_exchange_strong(claim, kMemoryClaimAbandoned, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      // Nobody copies into the buffer from here on, and the presentation
      // thread leaves an abandoned request's state alone: it is ours to clear.
      j.memory_state.store(kMemorySnapshotNone, std::memory_order_release);
      return;
    }
    // Claim 2: a copy into the caller's buffer is under way (it never
    // blocks and stops at its next row, so it ends soon): waited out.
    // Claim 0 or 3 with state 2: the presentation thread is ending or
    // refusing this request within its current pass, and no copy into the
    // buffer can start any more. A thread that stalls there keeps the
    // request: it is left to it, and the caller goes.
    if (claim != kMemoryClaimCopying && platform::clock_now_100ns() >= settle_by) {
      j.memory_orphaned.store(1, std::memory_order_release);
      settle_orphan(s);
      return;
    }
    platform::thread_sleep_ms(1);
  }
}

uint32_t player_snapshot_to_memory(PlayerSession* s, const render::SnapshotMemoryTarget& target,
                                   render::SnapshotResult* result, uint32_t timeout_ms) {
  render::snapshot_result_reset(result);
  // Only the run loop serves the request: before the first run nothing has
  // been presented and nobody would answer, so waiting out the limit would
  // report a failure where there is simply no picture yet.
  if (s->presentation_stage.load(std::memory_order_relaxed) == kThreadStageNone) return kMediaUnavailable;
  if (!player_request_memory_snapshot(s, target)) return kMediaWrongState;
  SnapshotJobs& j = s->snapshot_jobs;
  // On the clock, not by counting sleeps: a loaded machine oversleeps each.
  const int64_t deadline = platform::clock_now_100ns() + int64_t(timeout_ms) * 10000;
  uint32_t state = j.memory_state.load(std::memory_order_acquire);
  while ((state == kMemorySnapshotRequested || state == kMemorySnapshotInProgress) &&
         platform::clock_now_100ns() < deadline) {
    platform::thread_sleep_ms(1);
    state = j.memory_state.load(std::memory_order_acquire);
  }
  if (state == kMemorySnapshotRequested || state == kMemorySnapshotInProgress) {
    player_abandon_memory_snapshot(s);
    return kMediaRunFailed;
  }
  *result = j.memory_result;
  j.memory_state.store(kMemorySnapshotNone, std::memory_order_release);
  return state == kMemorySnapshotDone ? kMediaOk : kMediaUnavailable;
}

void player_service_snapshot(PlayerSession* s) {
  SnapshotJobs& j = s->snapshot_jobs;
  render::PlayerView* v = &s->view;
  // 1.
  j.presentation_thread_id.store(platform::thread_current_id(), std::memory_order_relaxed);
  // 2.
  take_memory_request(s);
  // 3.
  switch (job_state(s)) {
    case kSnapshotJobBufferMade:
      if (memory_abandoned(s)) {
        drop_abandoned(s);
      } else if (j.readback_made != 0 && render::presenter_capture_request(v)) {
        set_job_state(s, kSnapshotJobCapture);
      } else {
        abandon_job(s, j.memory_job == 0);
      }
      break;
    case kSnapshotJobCapture: {
      const uint8_t capture = v->snapshot_capture_state.load(std::memory_order_acquire);
      if (capture == render::kSnapshotIdle) {
        // The capture was dropped (the displayed picture outgrew the readback).
        if (memory_abandoned(s)) {
          drop_abandoned(s);
          break;
        }
        capture_size(s);
        wake_thread(s, kSnapshotJobWantBuffer);
        break;
      }
      render::SnapshotCaptureResult c;
      if (!render::presenter_capture_result(v, &c)) break;
      if (memory_abandoned(s)) {
        render::presenter_capture_done(v);
        drop_abandoned(s);
        break;
      }
      j.descriptor = c;
      fill_meta(s, c);
      j.use_default_folder = s->snapshot_folder[0] == '\0' ? 1 : 0;
      std::memcpy(j.job_folder, s->snapshot_folder, sizeof j.job_folder);
      wake_thread(s, kSnapshotJobFile);
      break;
    }
    case kSnapshotJobDone:
      publish_result(s);
      break;
    default:
      break;
  }
}

bool player_snapshot_quiesce(PlayerSession* s, uint32_t limit_ms) {
  const int64_t deadline = platform::clock_now_100ns() + int64_t(limit_ms) * 10000;
  for (;;) {
    const uint32_t state = job_state(s);
    if (state != kSnapshotJobFile && state != kSnapshotJobWantBuffer) break;
    if (platform::clock_now_100ns() >= deadline) return false;
    platform::thread_sleep_ms(1);
  }
  const uint32_t state = job_state(s);
  if (state == kSnapshotJobDone) {
    publish_result(s);
  } else if (state == kSnapshotJobCapture || state == kSnapshotJobBufferMade) {
    // The device's release takes the capture and the readback with it.
    abandon_job(s, false);
  }
  return true;
}

void snapshot_thread_main(void* context) {
  auto* s = static_cast<PlayerSession*>(context);
  // Its stack is sized for this (kSnapshotThreadStack).
  render::SnapshotScratch scratch;
  const platform::WaitHandle wake = platform::event_wait_handle(&s->snapshot_event);
  for (;;) {
    while (platform::wait_any(&wake, 1, kThreadWaitSliceMs) != platform::kWaitObject0) {
      if (s->snapshot_quit.load(std::memory_order_acquire) != 0) return;
    }
    if (s->snapshot_quit.load(std::memory_order_acquire) != 0) return;
    SnapshotJobs& j = s->snapshot_jobs;
    const uint32_t state = job_state(s);
    if (state == kSnapshotJobWantBuffer) {
      j.readback_made = render::presenter_capture_prepare(&s->view, j.capture_width, j.capture_height) ? 1 : 0;
      set_job_state(s, kSnapshotJobBufferMade);
    } else if (state == kSnapshotJobFile) {
      write_job(s, &scratch);
      set_job_state(s, kSnapshotJobDone);
    }
  }
}

void player_set_snapshot_folder(PlayerSession* s, const char* folder) {
  char* out = s->snapshot_folder;
  out[0] = '\0';
  if (folder == nullptr) return;
  const uint64_t n = std::strlen(folder);
  if (n == 0 || n + 2 > kSnapshotFolderBytes) return;
  std::memcpy(out, folder, n + 1);
  if (out[n - 1] != '/' && out[n - 1] != '\\') {
    out[n] = '/';
    out[n + 1] = '\0';
  }
}

bool player_last_snapshot(const PlayerSession* s, LastSnapshot* out) {
  *out = s->snapshot_jobs.last;
  return out->present != 0;
}

}  // namespace media::player
