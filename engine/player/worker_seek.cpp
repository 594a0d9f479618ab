// The worker's side of every request that changes what it plays: the
// messages of ring E, the seek in its three strategies (forward
// continuation, exact, plain with an optional keyframe preview), and the
// quiesce and reposition of device-loss recovery. The sound halves (the
// sink's flush, the clock, the loop capture, the track switch) are
// worker_audio.cpp's.
#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/player/media_worker.h"

namespace media::player {

namespace {

constexpr int64_t kSeekHeaderWait = 20000000;  // 2 s
constexpr uint32_t kPreviewCountLimit = 2;     // counting stops at 3

bool seek_has_video(const WorkerState* w) { return w->s->video_track.track_id != 0 && w->s->audio_only == 0; }

bool device_normal(const WorkerState* w) {
  return w->s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal;
}

void apply_speed(WorkerState* w, uint32_t thousandths) {
  const float speed = float(thousandths) / 1000.0f;
  if (thousandths < 250 || thousandths > 4000 || speed == w->speed) return;
  const float previous = w->speed;
  w->speed = speed;
  worker_audio_speed(w, previous);
}

// Waits (bounded) until the reader can seek, stepping it and pumping the
// source; what it emits meanwhile is dropped.
bool wait_until_seekable(WorkerState* w) {
  PlayerSession* s = w->s;
  const int64_t start = platform::clock_now_100ns();
  while (!input::container_can_seek(&s->reader)) {
    if (platform::clock_now_100ns() - start > kSeekHeaderWait) return false;
    const input::ReaderStepResult r = input::container_start(&s->reader, &s->rings.samples);
    if (r == input::kStepFailed) {
      worker_fail(w, core::kPlayerStageContainerPlayback, input::container_error(&s->reader, nullptr, nullptr));
      return false;
    }
    worker_drain_sample_ring(w);
    if (r == input::kStepWaiting) {
      worker_pump_source(w);
      platform::thread_sleep_ms(0);
    }
  }
  return true;
}

bool flush_decoders(WorkerState* w) {
  PlayerSession* s = w->s;
  if (s->av1_stream != 0) {
    if (w->av1_picture_held != 0) video::mf_video_decoder_release_output(&s->av1_decoder);
    w->av1_picture_held = 0;
    if (w->av1_open != 0 && !video::mf_video_decoder_flush(&s->av1_decoder)) {
      worker_fail(w, core::kPlayerStageAv1Decode, s->av1_decoder.last_hresult);
      return false;
    }
    return true;
  }
  return worker_flush_video(w);
}

// The keyframe preview decision: more than two samples from the sync
// sample (or from where the decoder already is) to the target.
bool wants_preview(WorkerState* w, int64_t target, uint32_t flags) {
  PlayerSession* s = w->s;
  if (!seek_has_video(w) || (flags & kSeekScrub) == 0 || !device_normal(w)) return false;
  if ((flags & kSeekScrubExact) != 0) return false;
  const int32_t sync = input::container_find_sync_sample(&s->reader, s->video_reader_track, target);
  if (sync < 0) return false;
  uint32_t count = input::container_samples_until_time(&s->reader, s->video_reader_track, uint32_t(sync), target,
                                                       kPreviewCountLimit);
  if (s->config.sync_sample_seeks == 0 && w->await_sync == 0 && sync == w->sync_sample) {
    // Read but not yet decoded: the parked video samples and a held video
    // sample (a held sound sample is no step of the video track).
    const bool video_held = w->has_held != 0 && w->held.track_id == s->video_track.track_id;
    int64_t position = int64_t(sync) + w->samples_since_sync - w->parked_count - (video_held ? 1 : 0);
    if (position < sync) position = sync;
    const uint32_t from_decoder = input::container_samples_until_time(&s->reader, s->video_reader_track,
                                                                      uint32_t(position), target, kPreviewCountLimit);
    if (from_decoder < count) count = from_decoder;
  }
  return count > kPreviewCountLimit;
}

void note_sync_sample(WorkerState* w, int64_t target) {
  PlayerSession* s = w->s;
  w->sync_sample =
      seek_has_video(w) ? input::container_find_sync_sample(&s->reader, s->video_reader_track, target) : -1;
  w->samples_since_sync = 0;
}

// The sync sample the decoder works from: the one noted at the last
// repositioning, or before any seek the stream's first.
int32_t decoder_sync_sample(WorkerState* w) {
  PlayerSession* s = w->s;
  if (w->sync_sample >= 0 || w->last_seek_target != kTimeNone) return w->sync_sample;
  return input::container_find_sync_sample(&s->reader, s->video_reader_track, 0);
}

// A target past every picture the decoder has submitted whose sync sample
// is the one the decoder works from: decoding on from where it is reaches
// the target with fewer pictures than starting again at that sync sample.
// Only while playing: paused, the sound read on the way is not taken, and
// the reader cannot go on far past it.
bool decoder_reaches_ahead(WorkerState* w, int64_t target, int64_t range_start) {
  PlayerSession* s = w->s;
  if (w->paused != 0 || s->config.sync_sample_seeks != 0 || target < range_start) return false;
  if (w->video_horizon != kTimeNone && target < w->video_horizon) return false;
  const int32_t sync = decoder_sync_sample(w);
  return sync >= 0 && input::container_find_sync_sample(&s->reader, s->video_reader_track, target) == sync;
}

}  // namespace

void worker_take_messages(WorkerState* w) {
  PlayerSession* s = w->s;
  for (;;) {
    if (s->message_hold.load(std::memory_order_acquire) != 0) return;
    WorkerMessage* m = worker_message_peek(&s->rings.messages);
    if (m == nullptr) return;
    // During device loss a seek waits at the head of the ring, and what came
    // after it waits behind it.
    if (m->kind == kWorkerSeek && !device_normal(w)) return;
    switch (m->kind) {
      case kWorkerPause:
        if (w->paused == 0) {
          w->paused = 1;
          worker_audio_pause(w);
        }
        break;
      case kWorkerPlay:
        if (w->paused != 0) {
          w->paused = 0;
          worker_audio_play(w);
        }
        break;
      case kWorkerSeek:
        if (w->has_pending_seek != 0) s->counters.seeks_superseded.fetch_add(1, std::memory_order_relaxed);
        w->pending_seek = *m;
        w->has_pending_seek = 1;
        break;
      case kWorkerAudioTrack:
        w->pending_track = m->a;
        w->pending_track_time = m->b;
        break;
      case kWorkerSpeed:
        apply_speed(w, m->a);
        break;
      case kWorkerLoopChanged:
        w->loop_start = m->b;
        worker_audio_loop_changed(w);
        break;
      default:
        break;
    }
    worker_message_pop(&s->rings.messages);
    w->progressed = 1;
    if (worker_failed(w)) return;
  }
}

void worker_apply_track_switch(WorkerState* w) { worker_audio_track_switch(w); }

void worker_apply_seek(WorkerState* w) {
  if (w->has_pending_seek == 0) return;
  PlayerSession* s = w->s;
  // A seek taken just before the device was lost waits, as one still in
  // the ring does, until recovery has repositioned the reader.
  if (s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal) return;
  w->has_pending_seek = 0;
  const WorkerMessage m = w->pending_seek;
  const uint32_t generation = m.a;
  int64_t target = m.b;
  const uint32_t flags = seek_flags_effective(m.flags);
  // A wrap that the loop capture cannot bridge seeks to the loop start.
  const bool seamless = (m.loop_wrap & 1) != 0 && worker_audio_wrap_seamless(w, target, m.wrap_start);
  if ((m.loop_wrap & 1) != 0 && !seamless) target = m.wrap_start;
  const bool keep_sound =
      (flags & kSeekKeepSound) != 0 && (m.loop_wrap & 1) == 0 && worker_audio_can_keep(w, target);

  const bool video = seek_has_video(w);
  const uint32_t video_index = s->video_reader_track;
  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  if (video && generation <= decoder->current_epoch) {
    worker_fail(w, core::kPlayerStageSeek, 0);
    return;
  }
  uint8_t strategy = 0;
  uint8_t exact = 0;
  uint8_t preview = 0;
  uint32_t to_skip = 0;

  const int64_t range_start = w->last_seek_target == kTimeNone ? 0 : w->last_seek_target;
  // Within what the decoder has already passed, only pictures the presenter
  // keeps can land the seek.
  const bool in_range = (flags & kSeekQueued) != 0 && w->video_horizon != kTimeNone && target >= range_start &&
                        target < w->video_horizon;
  const bool landing_held = (flags & kSeekContinueAnywhere) != 0 || in_range;
  uint8_t queued = 0;
  uint32_t not_read_again = 0;
  if (video && (flags & kSeekContinueForward) != 0 && device_normal(w) && w->await_sync == 0 &&
      (landing_held || decoder_reaches_ahead(w, target, range_start)) &&
      input::container_seek_other_tracks(&s->reader, video_index, target, generation, kAudioPreRoll)) {
    strategy = 1;
    queued = landing_held ? 1 : 0;
    if (queued == 0) not_read_again = w->samples_since_sync;
  } else {
    preview = wants_preview(w, target, flags) ? 1 : 0;
    if (video && preview == 0 && s->config.sync_sample_seeks == 0 && (flags & kSeekFromSyncSample) == 0 &&
        w->await_sync == 0 && w->picture_waiting == 0 && w->parked_parsed == 0 &&
        input::container_seek_exact(&s->reader, video_index, target, generation, kAudioPreRoll, &to_skip)) {
      exact = 1;
      // The reader keeps the video track where it was reading (nothing it
      // handed out since the sync sample ends after the target), so video
      // parked while reading ahead for sound is still the next to decode
      // and stays: released, it would never come again, and the parser
      // refused the picture after it as a gap in frame_num (stage 20).
      // An HEVC clean random-access picture begins a new coded sequence (its
      // leading pictures cannot be decoded and are skipped); parsed against
      // the pictures still held, it would take a picture order already in
      // use and reference pictures of another place.
      if (s->hevc_parser != nullptr) {
        if (!worker_flush_video(w)) return;
        w->await_sync = 1;
      }
    } else {
      worker_release_held(w);
      worker_release_parked(w);
      worker_drain_sample_ring(w);
      if (!wait_until_seekable(w)) {
        if (!worker_failed(w)) worker_fail(w, core::kPlayerStageSeek, 0);
        return;
      }
      if (!input::container_seek_epoch(&s->reader, target, generation, kAudioPreRoll)) {
        worker_fail(w, core::kPlayerStageSeek, 0);
        return;
      }
      note_sync_sample(w, target);
      if (video && !flush_decoders(w)) return;
      w->await_sync = 1;
      w->video_horizon = kTimeNone;
    }
  }
  // A held sample that the video track does not continue with goes back.
  if (w->has_held != 0 && (w->held.track_id != s->video_track.track_id || (strategy == 0 && exact == 0))) {
    worker_release_held(w);
  }
  if (w->has_held != 0) w->held.epoch = generation;

  if (strategy == 1) {
    s->counters.seeks_continued.fetch_add(1, std::memory_order_relaxed);
    if (queued != 0) s->counters.seeks_queued.fetch_add(1, std::memory_order_relaxed);
  } else {
    s->counters.seeks_repositioned.fetch_add(1, std::memory_order_relaxed);
  }
  // The decoder tags every picture with the generation it was submitted
  // under; raising it here is what makes older pictures recognisable.
  if (video) decoder->current_epoch = generation;

  w->seek_record = kSeekRecords;
  if (s->seek_record_count < kSeekRecords) {
    w->seek_record = s->seek_record_count++;
    SeekRecord& r = s->seek_records[w->seek_record];
    std::memset(&r, 0, sizeof r);
    r.generation = generation;
    r.exact = exact;
    r.decoder_state[0] = w->await_sync;
    r.decoder_state[1] = w->picture_waiting;
    r.loop_state = uint8_t((m.loop_wrap & 1) | (seamless ? 2 : 0));
    r.pictures_to_skip = to_skip;
    r.strategy = strategy;
    r.continue_anywhere = (flags & kSeekContinueAnywhere) != 0 ? 1 : 0;
    r.preview = preview;
    r.queued = queued;
    r.landing_converted = queued != 0 && (flags & kSeekLandingConverted) != 0 ? 1 : 0;
    r.not_read_again = not_read_again;
  }

  w->end_of_stream = 0;
  w->seek_generation = generation;
  w->last_seek_target = target > 0 ? target : 0;
  if (keep_sound) {
    // The reader went back for the picture; the packets it reads again up
    // to what the decoder already had are dropped, as after a recovery.
    worker_audio_repositioned(w);
  } else {
    worker_audio_seek(w, target, seamless);
  }
  if (worker_failed(w)) return;
  w->pictures_shown_since_seek = 0;
  w->first_shown_time = kTimeNone;
  w->preview_pending = preview;
  w->demux_stopped = 0;
  w->end_of_media_set = 0;
  w->output_blocked = 0;
  s->worker_end_of_stream.exchange(0);
  if (strategy == 0) {
    s->counters.last_reposition_generation.store(generation, std::memory_order_relaxed);
  } else {
    s->counters.last_continuation_generation.store(generation, std::memory_order_relaxed);
  }
  s->counters.preview_table[generation % 16].store(preview != 0 ? generation : 0, std::memory_order_relaxed);
  if (preview != 0) s->counters.previews.fetch_add(1, std::memory_order_relaxed);
  s->counters.last_applied_generation.store(generation, std::memory_order_relaxed);
  s->applied_seek_generation.store(generation, std::memory_order_release);
  s->counters.seeks_applied.fetch_add(1, std::memory_order_relaxed);
  event_log_append(&s->worker_log, engine_clock_now(s), kEventSeekApplied,
                   uint16_t(exact | (strategy == 1 ? 2 : 0) | (preview != 0 ? 4 : 0)), generation, uint64_t(target),
                   0);
  w->progressed = 1;
}

void worker_device_quiesce(WorkerState* w) {
  PlayerSession* s = w->s;
  // A parsed picture waiting for submission goes with its sample; the flush
  // below forgets it in the parser.
  if (w->picture_waiting != 0) worker_release_held(w);
  worker_release_parked(w);
  if (worker_failed(w)) return;
  if (s->av1_stream != 0) {
    if (!flush_decoders(w)) return;
  } else if (!worker_flush_video(w)) {
    return;
  }
  // The quiesce time is the recovery's to note (it owns the bookkeeping).
  s->device_loss.state.store(kDeviceWorkerQuiesced, std::memory_order_release);
  worker_wake_presentation(w);
  w->progressed = 1;
}

void worker_device_reposition(WorkerState* w) {
  PlayerSession* s = w->s;
  // The surfaces in ring D belong to the decoder that was destroyed.
  while (core::spsc_ring_peek(&s->rings.returned_pictures) != nullptr) core::spsc_ring_pop(&s->rings.returned_pictures);
  if (input::container_can_seek(&s->reader)) {
    worker_release_held(w);
    worker_release_parked(w);
    worker_drain_sample_ring(w);
    int64_t target = s->device_loss.resume_position.load(std::memory_order_acquire);
    if (target == kTimeNone) target = w->last_seek_target;
    if (target == kTimeNone) target = 0;
    target = worker_audio_reposition_limit(w, target);
    if (!input::container_seek(&s->reader, target, kAudioPreRoll)) {
      worker_fail(w, core::kPlayerStageSeek, 0);
      return;
    }
    w->end_of_stream = 0;
    w->end_of_media_set = 0;
    s->worker_end_of_stream.exchange(0);
    note_sync_sample(w, target);
    worker_audio_repositioned(w);
    // Paused, the pictures from the sync sample up to the one that was on
    // screen are references only: shown, the first of them became the
    // recovery's landing in place of the paused picture.
    if (w->paused != 0) w->last_seek_target = target;
  }
  w->await_sync = 1;
  w->catch_up = s->device_loss.resume_from_clock.load(std::memory_order_acquire);
  w->video_horizon = kTimeNone;
  w->demux_stopped = 0;
  s->device_loss.state.store(kDeviceNormal, std::memory_order_release);
  worker_wake_presentation(w);
  w->progressed = 1;
}

}  // namespace media::player
