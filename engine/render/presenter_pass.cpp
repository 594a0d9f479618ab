#include "engine/render/presenter_pass.h"

#include <algorithm>
#include <cstring>

#include "engine/render/analysis_readback.h"
#include "engine/render/held_frame.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/quality_governor.h"
#include "engine/render/presenter_swap.h"
#include "engine/render/view_pass.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr int64_t kNoWait = INT64_MAX;
inline constexpr int64_t kResetHoldLimit = 10000000;  // 1 s
inline constexpr int64_t kLatePresentedSlack = 5000;  // host child: the redraw interval is the period less 0.5 ms
// Time stamps and durations rounded apart into 100 ns units: at 24 pictures a
// second one picture's time stamp may lie a unit past the last one's end.
inline constexpr int64_t kAdjoiningSlack = 2;

bool pass_removed_code(int32_t hr) {
  uint32_t u = uint32_t(hr);
  return u == kHrDeviceRemoved || u == kHrDeviceHung || u == kHrDeviceReset;
}

bool device_gone(const PlayerView* view) {
  if (view->core.device == nullptr) return false;
  return gpu_device_removed_reason(view->core.device) != kHrOk || pass_removed_code(view->last_hresult);
}

uint64_t fence_completed(const PlayerView* view) {
  return view->core.fence == nullptr ? 0 : gpu_fence_completed(view->core.fence);
}

// A head that came too late: logged, remembered, dropped unseen.
int32_t drop_late(PlayerView* view, uint32_t slot, int64_t pts, int64_t due, int64_t late_by, bool by_media,
                  int64_t now) {
  presenter_log_timing(view, pts, due, now, true);
  view->late_pts = pts;
  view->late_by = late_by;
  view->late_by_media = by_media ? 1 : 0;
  view->late_flags = view->present_flags;
  view->present_flags = 0;
  return presenter_drop_slot(view, slot, false);
}

// The queue entry after the head, when it is of the head's generation and
// could be shown in the head's place: nothing decoded later can come
// before it on screen (more than the reorder depth stay queued behind the
// head, or the media has ended).
const PresentQueueEntry* next_showable(const PlayerView* view, bool end_of_media) {
  const PresentQueue* q = &view->queue;
  if (q->count < 2) return nullptr;
  const bool settled = end_of_media || (q->reorder_depth != UINT32_MAX && q->count - 1 > q->reorder_depth);
  if (!settled) return nullptr;
  const PresentQueueEntry* next = &q->entries[(q->head + 1) % kPresentSlots];
  if (view->slots[next->slot].frame.epoch != view->slots[q->entries[q->head].slot].frame.epoch) return nullptr;
  return next;
}

// Whether the picture after the head is itself due by the clock at `now`,
// or, without a due time, behind the media position `position`.
bool newer_due(const PlayerView* view, const audio::AudioClock* clock, bool end_of_media, int64_t now,
               int64_t position) {
  const PresentQueueEntry* next = next_showable(view, end_of_media);
  if (next == nullptr) return false;
  if (position != kPresenterTimeNone) return next->pts <= position;
  int64_t due = 0;
  uint32_t generation = 0;
  return clock != nullptr &&
         audio::audio_clock_time_of_media(clock, next->pts, now, &due, &generation) == audio::kAudioClockOk &&
         generation == view->slots[next->slot].frame.epoch && due <= now;
}

// A head past its time. A picture that stands still while the sound goes
// on is the worst a slow machine can show, so the late head is shown unless
// a newer picture is already due to take its place: the pictures then move
// at whatever rate decoding reaches, in order. Before any picture is given
// up, the conversion gets cheaper (the governor steps down and this picture
// is still shown).
int32_t late_head(PlayerView* view, const audio::AudioClock* clock, bool end_of_media, uint32_t slot, int64_t pts,
                  int64_t due, int64_t late_by, int64_t position, int64_t now) {
  const bool by_media = position != kPresenterTimeNone;
  const bool stepped = quality_note_late(&view->conversion.governor, view->slots[slot].frame_interval, now);
  if (stepped) quality_tier_toast(view, false);
  if (!stepped && newer_due(view, clock, end_of_media, now, position)) {
    return drop_late(view, slot, pts, due, late_by, by_media, now);
  }
  view->late_pts = pts;
  view->late_by = late_by;
  view->late_by_media = by_media ? 1 : 0;
  view->presented_due = by_media ? 0 : due;
  const int32_t r = presenter_present_slot(view, slot, now);
  // A present that waits for a buffer is tried again by a later pass.
  if (r == 0 || (r == 1 && view->present_pending != 0)) ++view->late_shown_count;
  return r;
}

void still_request_at_pause(PlayerView* view, int64_t now) {
  if (view->last_shown_pts == kPresenterTimeNone || view->seek_pending != 0 || view->still_in_flight != 0) return;
  // Only a view that has taken a tensor capture before needs the still.
  if (!presenter_capture_taken(view)) return;
  if (view->still_valid != 0 && view->still_generation == view->generation &&
      view->still_frame.pts == view->last_shown_pts) {
    return;
  }
  view->still_request_time = now;
  view->still_requested = 1;
}

void probe_completion(PlayerView* view, int64_t now) {
  if (view->probe_pending >= kProbeEntries || fence_completed(view) < view->probe_fence) return;
  view->probe[view->probe_pending].to_completion =
      view->still_request_time == kPresenterTimeNone ? 0 : now - view->still_request_time;
  view->probe_pending = kNoSlot;
}

void note_landed_generation(PlayerView* view) {
  if (view->landed_generation == view->generation) return;
  uint64_t completed = fence_completed(view);
  for (const PresentSlot& s : view->slots) {
    if (s.in_use != 0 && s.frame.epoch == view->generation && completed >= s.fence_value &&
        (s.loop_fence_value == 0 || view->loop_fence == nullptr ||
         gpu_fence_completed(view->loop_fence) >= s.loop_fence_value)) {
      view->landed_generation = view->generation;
      return;
    }
  }
}

void ui_tick(PlayerView* view, const audio::AudioClock* clock, int64_t now) {
  if (view->last_ui_tick != 0 && now - view->last_ui_tick < kUiTick) return;
  audio::AudioClockReading reading;
  if (view->paused == 0 && clock != nullptr && audio::audio_clock_media_time_at(clock, now, &reading) == 0 &&
      reading.seek_generation == view->generation) {
    view->ui_position = reading.media_time;
  }
  view->last_ui_tick = now;
  // The dock's animation makes no gesture of its own: its gestures come from
  // the window's pointer and key events, which hand them to the player.
  overlays_ui_tick(view, now);
  // The cues wanted next: where a pending seek lands, else where the view is.
  const int64_t cue_time = view->seek_pending != 0 ? view->seek_target : view->ui_position;
  if (cue_time != kPresenterTimeNone) overlays_prepare_cues(view, cue_time);
}

}  // namespace

int64_t presenter_period_of_rate(uint32_t numerator, uint32_t denominator) {
  if (numerator == 0 || denominator == 0) return kDefaultRefreshPeriod;
  int64_t period = int64_t(denominator) * 10000000 / int64_t(numerator);
  return period >= 10000 && period <= 416667 ? period : kDefaultRefreshPeriod;
}

void presenter_refresh_period(PlayerView* view) {
  view->refresh_period = kDefaultRefreshPeriod;
  uint32_t numerator = 0, denominator = 0;
  if (presenter_swap_refresh_rate(view, &numerator, &denominator) == kHrOk) {
    view->refresh_period = presenter_period_of_rate(numerator, denominator);
  }
}

void presenter_log_timing(PlayerView* view, int64_t pts, int64_t due, int64_t now, bool dropped) {
  if (view->timing_count >= kTimingLogEntries) return;
  view->timing_log[view->timing_count++] = TimingLogEntry{pts, due, now, view->present_flags, uint8_t(dropped ? 1 : 0)};
}

int32_t presenter_pass(PlayerView* view, const audio::AudioClock* clock, int64_t now, PresenterPassFlags flags) {
  if (now - view->last_device_poll >= kDevicePollInterval) {
    view->last_device_poll = now;
    if (device_gone(view)) return 4;
  }
  int32_t result = presenter_run_pass(view, clock, now, flags);
  if (result == 3 && device_gone(view)) return 4;
  return result;
}

int32_t presenter_run_pass(PlayerView* view, const audio::AudioClock* clock, int64_t now, PresenterPassFlags flags) {
  view->paused = flags.paused;
  bool pause_began = view->paused != 0 && view->paused_before == 0;
  view->paused_before = view->paused;
  view->wake_deadline = now;
  view->wake_precise = 1;
  view->wake_frame_waiting = 0;
  view->wake_idle = 0;

  if (view->stabilise_requested != view->stabilise_applied) {
    view->stabilise_applied = view->stabilise_requested;
    view->stabilise_reset = 1;
    view->stabilised_x = 0.5f;
    view->stabilised_y = 0.5f;
    ++view->stabilise_generation;
    view->redraw_requested = 1;
    if (view->paused == 0 && view->core.device != nullptr) view->redraw_now = 1;
    view->still_request_time = now;
    const char* notice = view->stabilise_applied != 0 ? "Stabilisation on" : "Stabilisation off";
    status_toast_show(view, core::text_view(notice, std::strlen(notice)), kToastIconView, kToastToneOrdinary, 1.2f);
  }
  view_pass_update(view, now, fence_completed(view));
  if (pause_began) still_request_at_pause(view, now);
  probe_completion(view, now);
  paused_update_poll(&view->paused_updates, fence_completed(view), now);
  note_landed_generation(view);
  ui_tick(view, clock, now);

  if (view->present_pending != 0) return presenter_complete_present(view, now);
  if (view->resize_pending != 0) {
    int32_t r = presenter_apply_resize(view);
    if (r != 0) return r;
  }
  if (view->paused != 0) {
    if (view->still_dirty != 0 && view->still_valid != 0 && view->seek_pending == 0 &&
        presenter_rerender_paused(view) == 3) {
      return 3;
    }
    if (presenter_capture_paused(view) == 3) return 3;
    // A readback submitted now would sit before the re-rendered picture's
    // present on the queue, and the measured redraw would time it too.
    const bool redraw_due = view->probe_redraw != 0 ||
                            (view->still_dirty != 0 && view->still_valid != 0 && view->seek_pending == 0);
    if (!redraw_due && analysis_readback_wanted(view) && analysis_readback_run(view, now) == 3) return 3;
  } else if (analysis_readback_wanted(view) && analysis_readback_run(view, now) == 3) {
    return 3;
  }

  int64_t wait = kNoWait;
  bool blocked = false;
  PresentQueue* q = &view->queue;
  bool head_skipped = view->paused != 0 && view->seek_pending == 0 && view->reset_hold == 0;
  if (!head_skipped && q->count > 0) {
    uint32_t index = q->entries[q->head].slot;
    const PresentSlot& head = view->slots[index];
    int64_t pts = q->entries[q->head].pts;
    int64_t duration = head.frame.duration;
    bool considered = (q->reorder_depth != UINT32_MAX && q->count > q->reorder_depth) || flags.end_of_media != 0;
    // The opening picture: the reorder wait would hold it for pictures
    // that come after it on screen (two or three decodes on a busy worker).
    if (!considered && view->presented_count == 0 && q->start_pts != kPresenterTimeNone &&
        head.frame.epoch == view->generation && pts <= q->start_pts) {
      considered = true;
    }
    if (!considered && view->seek_pending != 0 && head.frame.epoch == view->generation) {
      int64_t target = view->seek_target;
      considered = (pts <= target && target - pts < duration) || view->preview_sent_generation == view->generation;
    }
    // After a seek's landing the queue starts again from empty while the
    // clock already runs, so the picture after the landing would wait for
    // the depth's further decodes with its due time already past (a scrub
    // burst lands on 1.25 s with the sound resuming at 1.29 s, 1.7 ms before
    // the 1.2917 s picture is due, and that picture was dropped). A head that
    // starts where the picture last taken from the queue ended needs no
    // wait: nothing can be shown between the two.
    if (!considered && view->generation != 0 && view->seek_pending == 0 &&
        view->seek_landed.generation == view->generation && head.frame.epoch == view->generation &&
        q->popped != 0 && q->last_popped_end != INT64_MIN && pts <= q->last_popped_end + kAdjoiningSlack) {
      considered = true;
    }
    if (considered) {
      if (view->seek_pending != 0 || view->reset_hold != 0) {
        view->presented_due = 0;
        return presenter_present_slot(view, index, now);
      }
      int64_t due = 0;
      uint32_t clock_generation = 0;
      uint32_t answer = clock == nullptr ? uint32_t(audio::kAudioClockInvalid)
                                         : audio::audio_clock_time_of_media(clock, pts, now, &due, &clock_generation);
      if (answer == audio::kAudioClockInvalid) {
        audio::AudioClockReading reading;
        if (clock != nullptr && audio::audio_clock_media_time_at(clock, now, &reading) == 0 &&
            reading.seek_generation == head.frame.epoch && pts < reading.media_time) {
          return late_head(view, clock, flags.end_of_media != 0, index, pts, 0, reading.media_time - pts,
                           reading.media_time, now);
        }
        blocked = true;
      } else if (answer == audio::kAudioClockOk && clock_generation == head.frame.epoch) {
        int64_t lateness = now - due;
        if (lateness > std::max<int64_t>(duration, 0)) {
          return late_head(view, clock, flags.end_of_media != 0, index, pts, due, lateness, kPresenterTimeNone, now);
        }
        if (now >= due) {
          view->presented_due = due;
          return presenter_present_slot(view, index, now);
        }
        wait = due - now;
      } else {
        blocked = true;
      }
      // A clock without an answer (it lets go once the ring runs dry, and
      // on a starved machine the sound can run out before the pictures):
      // what the device has played still says which pictures are behind the
      // sound. Waiting on the clock for them held a full queue for ever,
      // and the worker's last pictures with it, waiting for room.
      if (blocked && answer != audio::kAudioClockBusy && head.frame.epoch == view->generation &&
          view->sound_played_time != kPresenterTimeNone &&
          pts + std::max<int64_t>(duration, 0) <= view->sound_played_time) {
        return late_head(view, clock, flags.end_of_media != 0, index, pts, 0, view->sound_played_time - pts,
                         view->sound_played_time, now);
      }
    }
  }

  if (view->reset_hold != 0 && now - view->reset_time < kResetHoldLimit) {
    // The rebuilt subtitle renderer starts with no glyph on the new device:
    // asking for the cues around the position now, while the first picture
    // is awaited, has them drawn on it rather than a few pictures later.
    overlays_prepare_cues(view, view->ui_position);
    return 1;
  }

  // Overlay-only redraws.
  bool animating = overlays_animating(view, now);
  int64_t interval = overlays_redraw_interval(view);
  if (view->host_child != 0) {
    if (view->paused != view->host_paused_drawn) {
      view->host_paused_drawn = view->paused;
      view->redraw_requested = 1;
    }
    if (view->paused == 0) {
      animating = true;
      interval = view->refresh_period - kLatePresentedSlack;
    }
  }
  uint32_t cue_ids[kShownCueIds];
  uint32_t cues = overlays_ready_cues(view, view->ui_position, cue_ids);
  const uint64_t hash = overlays_cue_hash(cue_ids, cues);
  animating = animating || view->redraw_requested != 0 || hash != view->cue_hash;
  if (animating && (now - view->last_redraw >= interval || view->probe_redraw != 0 || view->redraw_now != 0) &&
      wait >= view->refresh_period) {
    view->redraw_now = 0;
    // While paused such an image carries the controls alone (the picture is
    // the one already shown).
    if (view->paused != 0) ++view->controls_only_images;
    return presenter_present_slot(view, kNoSlot, now);
  }
  if (blocked) return 1;

  view->wake_deadline = view->last_ui_tick + kUiTick;
  view->wake_precise = 0;
  view->wake_frame_waiting = wait != kNoWait ? 1 : 0;
  if (animating && wait >= view->refresh_period) {
    view->wake_deadline = std::min(view->wake_deadline, view->last_redraw + interval);
  }
  if (wait != kNoWait && now + wait <= view->wake_deadline) {
    view->wake_deadline = now + wait;
    view->wake_precise = 1;
    view->wake_frame_waiting = 1;
  }
  if (view->paused != 0 && view->idle_interval > kUiTick && !animating && wait == kNoWait &&
      view->seek_pending == 0 && view->reset_hold == 0 && view->still_dirty == 0 && view->still_in_flight == 0 &&
      !analysis_readback_wanted(view) && !presenter_capture_busy(view) && fence_completed(view) >= view->core.fence_value) {
    view->wake_idle = 1;
    view->wake_deadline = view->last_ui_tick + view->idle_interval;
  }
  return 1;
}

}  // namespace media::render
