// The media step of a worker pass: one sample from the reader (or the parked
// store), its bytes polled, and its dispatch: the playing audio track's
// samples go to the sound path (worker_audio.cpp), video goes to the GPU decode session (H.264, HEVC) or
// to the platform's AV1 decoder whose pictures are uploaded into the same
// surfaces. Pictures enter ring C in decode order, decode-only ones flagged.
#include <cstring>

#include "engine/player/media_worker.h"
#include "engine/video/colour_description.h"

namespace media::player {

namespace {

constexpr uint32_t kAv1PicturesPerPass = 4;
constexpr int64_t kAv1DefaultDuration = 166667;  // a sixtieth of a second
constexpr int64_t kCatchUpLead = 1500000;        // 150 ms

// The stand-in decoder takes the stream's parameter sets beside the
// pictures: the sets an access unit carries go with its decode.
void pass_in_band_sets(WorkerState* w, const uint8_t* au, uint32_t size, bool h264) {
  const uint32_t used = video::gpu_decoder_in_band_sets(au, size, w->s->nal_length_size, h264, w->parameter_sets,
                                                        sizeof w->parameter_sets);
  if (used != 0) video::gpu_decoder_set_parameter_sets(w->s->gpu_decoder_in_use, w->parameter_sets, used);
}

// The time before which pictures are not shown.
int64_t drop_before(const WorkerState* w) {
  const PlayerSession* s = w->s;
  int64_t d = w->last_seek_target;
  if (w->catch_up != 0) {
    audio::AudioClockReading clock;
    if (audio::audio_clock_media_time_at(&s->audio_clock, engine_clock_now(s), &clock) == audio::kAudioClockOk &&
        clock.seek_generation == w->seek_generation) {
      int64_t ahead = clock.media_time + kCatchUpLead;
      if (s->duration > 0 && ahead > s->duration - 1) ahead = s->duration - 1;
      if (d == kTimeNone || ahead > d) d = ahead;
    }
  }
  return d;
}

bool picture_shown(const WorkerState* w, int64_t t, int64_t d) {
  if (t < 0) return false;
  if (w->preview_pending != 0) return true;
  // After the preview only the next seek shows pictures: the ones an
  // asynchronous decoder still had in hand when it came are past it.
  if (w->demux_stopped != 0) return false;
  const int64_t before = drop_before(w);
  return before == kTimeNone || t > before - d;
}

// Decode has fallen behind the clock when a picture's display time has
// already passed as it comes to be decoded: the presenter would drop it once
// converted. A picture nothing references is then left undecoded instead,
// which gives its decode time to the pictures after it; a reference picture
// is always decoded (the ones after it need it). Paused, the clock stands
// and nothing is behind.
bool decode_behind(const WorkerState* w, int64_t t, int64_t d) {
  const PlayerSession* s = w->s;
  const uint8_t mode = s->skip_behind.load(std::memory_order_relaxed);
  if (mode != 1) return mode == 2;
  audio::AudioClockReading clock;
  if (audio::audio_clock_media_time_at(&s->audio_clock, engine_clock_now(s), &clock) != audio::kAudioClockOk ||
      clock.seek_generation != w->seek_generation) {
    return false;
  }
  return t + (d > 0 ? d : 0) <= clock.media_time;
}

SeekRecord* current_seek_record(WorkerState* w) {
  return w->seek_record < kSeekRecords ? &w->s->seek_records[w->seek_record] : nullptr;
}

void count_skipped(WorkerState* w) {
  w->s->counters.pictures_skipped.fetch_add(1, std::memory_order_relaxed);
  if (SeekRecord* r = current_seek_record(w)) ++r->skipped;
}

void shown_bookkeeping(WorkerState* w, int64_t t, int64_t d) {
  PlayerSession* s = w->s;
  if (w->pictures_shown_since_seek++ == 0) w->first_shown_time = t;
  if (w->video_horizon == kTimeNone || t + d > w->video_horizon) w->video_horizon = t + d;
  w->catch_up = 0;
  if (w->preview_pending != 0) {
    w->preview_pending = 0;
    s->counters.last_preview_shown.store(w->seek_generation, std::memory_order_relaxed);
    w->await_sync = 1;
    w->demux_stopped = 1;
  }
}

void drop_held(WorkerState* w) {
  const input::SampleRecord record = w->held;
  w->has_held = 0;
  w->picture_waiting = 0;
  worker_release_lease(w, record);
}

// Takes the next sample into `held`; false when none is there this pass.
bool take_sample(WorkerState* w) {
  PlayerSession* s = w->s;
  input::SampleRecord r;
  bool from_parked = false;
  bool parsed = false;
  if (w->parked_count != 0 && w->reading_ahead == 0) {
    r = w->parked[w->parked_head];
    w->parked_head = (w->parked_head + 1) % kParkedSlots;
    --w->parked_count;
    if (r.epoch < w->seek_generation) r.epoch = w->seek_generation;
    from_parked = true;
    parsed = w->parked_parsed != 0;
    w->parked_parsed = 0;
  } else {
    if (w->end_of_stream == 0 && w->demux_stopped == 0) {
      const input::ReaderStepResult step = input::container_start(&s->reader, &s->rings.samples);
      if (step == input::kStepFailed) {
        worker_fail(w, core::kPlayerStageContainerPlayback, input::container_error(&s->reader, nullptr, nullptr));
        return false;
      }
      if (step == input::kStepEnd) w->end_of_stream = 1;
      if (step == input::kStepSample || step == input::kStepEnd || step == input::kStepProgress) w->progressed = 1;
    }
    auto* slot = static_cast<const input::SampleRecord*>(core::spsc_ring_peek(&s->rings.samples));
    if (slot == nullptr) return false;
    r = *slot;
    core::spsc_ring_pop(&s->rings.samples);
    w->progressed = 1;
  }
  const bool video = r.track_id == s->video_track.track_id && s->video_track.track_id != 0;
  if (r.epoch < w->seek_generation) {
    // After a forward continuation only the other tracks were repositioned:
    // the video track's samples are the ones wanted.
    if (!video) {
      worker_release_lease(w, r);
      return false;
    }
    r.epoch = w->seek_generation;
  }
  if (w->preview_pending != 0 && !video) {
    worker_release_lease(w, r);
    return false;
  }
  if (video && !from_parked) {
    ++w->samples_since_sync;
    if (w->reading_ahead != 0 && w->parked_count < kParkedSlots) {
      w->parked[(w->parked_head + w->parked_count) % kParkedSlots] = r;
      ++w->parked_count;
      return false;
    }
  }
  const platform::BlockTicket ticket{r.lease_index, r.lease_generation};
  if (s->active_source == nullptr || s->active_source->poll(ticket, &w->held_view) != platform::kBlockReady) {
    input::container_release_lease(&s->reader, &r);
    worker_fail(w, core::kPlayerStageBlockRead, 0);
    return false;
  }
  w->held = r;
  w->has_held = 1;
  // The sample parked while its picture waited keeps the parser's picture.
  w->picture_waiting = parsed ? 1 : 0;
  w->output_blocked = 0;
  return true;
}

// Reading ahead for sound: a video sample that waits for room in ring C (or
// the lease ring, or a surface) must not starve the sink. It is parked with
// the video read behind it while the sink's ring holds less than 125 ms, and
// decoded in order once the ring holds min(3/4 of it, 250 ms).
void read_ahead_end(WorkerState* w) {
  if (w->reading_ahead == 0) return;
  uint32_t capacity = 0;
  const uint32_t queued = worker_audio_queued_frames(w, &capacity);
  const uint32_t rate = w->audio.rate;
  const uint32_t enough = capacity / 4 * 3 < rate / 4 ? capacity / 4 * 3 : rate / 4;
  if (queued >= enough || w->parked_count == kParkedSlots || w->end_of_stream != 0 || w->preview_pending != 0) {
    w->reading_ahead = 0;
    w->progressed = 1;
  }
}

void read_ahead_start(WorkerState* w) {
  PlayerSession* s = w->s;
  const bool video = w->held.track_id == s->video_track.track_id && s->video_track.track_id != 0;
  if (w->has_held == 0 || !video || w->output_blocked == 0 || w->reading_ahead != 0 || w->audio.has_audio == 0 ||
      s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal || w->preview_pending != 0 ||
      w->end_of_stream != 0 || w->parked_count > kParkedSlots - 2 || worker_audio_sound_waiting(w)) {
    return;
  }
  uint32_t capacity = 0;
  if (worker_audio_queued_frames(w, &capacity) >= w->audio.rate / 8 || capacity == 0) return;
  w->parked_head = (w->parked_head + kParkedSlots - 1) % kParkedSlots;
  w->parked[w->parked_head] = w->held;
  ++w->parked_count;
  w->parked_parsed = w->picture_waiting;
  w->has_held = 0;
  w->picture_waiting = 0;
  w->output_blocked = 0;
  w->reading_ahead = 1;
  s->audio.reads_past_video.fetch_add(1, std::memory_order_relaxed);
  w->progressed = 1;
}

void finish_and_release(WorkerState* w, uint64_t handle, bool h264) {
  PlayerSession* s = w->s;
  uint64_t removed[16];
  uint32_t count = 0;
  const bool finished = h264 ? video::h264_finish_picture(s->h264_parser, handle, removed, 16, &count)
                             : video::hevc_finish_picture(s->hevc_parser, handle, removed, 16, &count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!video::gpu_decoder_release_held_surface(s->gpu_decoder_in_use, removed[i])) {
      worker_fail(w, core::kPlayerStageSurfaceRelease, 0);
      return;
    }
  }
  if (!finished) worker_fail(w, core::kPlayerStageParserFinish, 0);
}

// The parsers freeze their sequence sets once a stream has started, so a set
// of another size is refused as undecodable; the size it asked for says
// whether the stream changed picture size instead.
bool size_changed(const WorkerState* w, bool h264, uint32_t result) {
  const PlayerSession* s = w->s;
  uint32_t width = 0;
  uint32_t height = 0;
  if (h264 && result == video::kH264Unsupported) {
    width = s->h264_parser->refused_coded_width;
    height = s->h264_parser->refused_coded_height;
  } else if (!h264 && result == video::kHevcUnsupported) {
    width = s->hevc_parser->refused_width;
    height = s->hevc_parser->refused_height;
  }
  const video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  return width != 0 && height != 0 && decoder != nullptr &&
         (width != decoder->config.coded_width || height != decoder->config.coded_height);
}

// Parses the held access unit once; true when a picture waits for submission.
bool parse_held(WorkerState* w, bool h264) {
  PlayerSession* s = w->s;
  const uint8_t* au = w->held_view.data + w->held.view_offset;
  pass_in_band_sets(w, au, w->held.size, h264);
  uint32_t result;
  if (h264) {
    result = video::h264_parse_access_unit(s->h264_parser, au, w->held.size, s->nal_length_size);
  } else {
    result = video::hevc_parse_access_unit(s->hevc_parser, video::HevcNalUnit{au, w->held.size}, s->nal_length_size);
  }
  if (result == 0) {
    w->await_sync = 0;
    w->picture_waiting = 1;
    // Once per parsed picture: a picture that waits for the decoder keeps the time it was given.
    int32_t poc = 0;
    bool start = false;
    if (h264) {
      const video::H264Picture& p = *s->h264_parser->picture;
      poc = p.top_poc < p.bottom_poc ? p.top_poc : p.bottom_poc;
      start = p.idr != 0;
    } else {
      poc = s->hevc_parser->picture->poc;
      start = s->hevc_parser->picture->idr != 0;
    }
    w->held.pts = video::picture_order_times_next(&w->order_times, poc, start, w->held.pts, w->held.duration);
    return true;
  }
  if (!h264 && result == video::kHevcSkipped) {
    s->counters.access_units_skipped.fetch_add(1, std::memory_order_relaxed);
    drop_held(w);
    return false;
  }
  const bool need_sync = h264 ? result == video::kH264NeedIdr : result == video::kHevcNeedIrap;
  if (need_sync && w->await_sync != 0) {
    drop_held(w);
    return false;
  }
  worker_fail(w, size_changed(w, h264, result) ? core::kPlayerStageSizeChange : core::kPlayerStageVideoBitstream,
              result);
  return false;
}

void decode_h26x(WorkerState* w) {
  PlayerSession* s = w->s;
  const bool h264 = s->h264_parser != nullptr;
  if (!h264 && s->hevc_parser == nullptr) {
    drop_held(w);
    return;
  }
  if (w->picture_waiting == 0 && !parse_held(w, h264)) return;

  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  uint32_t width;
  uint32_t height;
  bool reference;
  bool output_flag = true;
  if (h264) {
    const video::H264Picture& p = *s->h264_parser->picture;
    width = p.sps->coded_width;
    height = p.sps->coded_height;
    reference = p.is_reference != 0;
  } else {
    const video::HevcPicture& p = *s->hevc_parser->picture;
    width = p.sps->pic_width_in_luma_samples;
    height = p.sps->pic_height_in_luma_samples;
    reference = p.reference != 0;
    output_flag = p.pic_output_flag != 0;
  }
  if (width != decoder->config.coded_width || height != decoder->config.coded_height) {
    worker_fail(w, core::kPlayerStageSizeChange, 0);
    return;
  }
  const int64_t t = w->held.pts;
  const int64_t d = w->held.duration;
  const bool shown = output_flag && picture_shown(w, t, d);
  // A seek's landing is never passed over: on a loaded machine the sound
  // can resume before the target picture is decoded, and skipping it landed
  // a scrub's release on the picture after its target.
  const bool landing = w->last_seek_target != kTimeNone && t <= w->last_seek_target && w->last_seek_target < t + d;
  const bool behind = shown && !reference && !landing && w->preview_pending == 0 && decode_behind(w, t, d);
  if ((!shown || behind) && !reference) {
    finish_and_release(w, video::kGpuSurfaceNone, h264);
    if (worker_failed(w)) return;
    count_skipped(w);
    if (behind) {
      s->counters.pictures_skipped_behind.fetch_add(1, std::memory_order_relaxed);
      // A device loss's catch-up passes over pictures shown before the loss.
      if (w->catch_up == 0) s->counters.pictures_lost_behind.fetch_add(1, std::memory_order_relaxed);
    }
    drop_held(w);
    return;
  }

  video::GpuDecodeRequest& request = w->request;
  if (h264) {
    video::dxva_fill_h264_picture_params(&w->h264_dxva, &request, *s->h264_parser->picture, w->held, w->held_view);
  } else {
    video::dxva_fill_hevc_picture_params(&w->hevc_dxva, &request, *s->hevc_parser->picture, w->held, w->held_view);
  }
  request.output = shown ? 1 : 0;
  const uint32_t visible_height =
      uint32_t(request.visible_bottom != 0 ? request.visible_bottom : height) - request.visible_top;
  request.colour = video::colour_description_merge(s->video_track, request.colour, visible_height);

  auto* frame = static_cast<video::DecodedFrame*>(core::spsc_ring_reserve(&s->rings.decoded_frames));
  if (frame == nullptr) {
    w->output_blocked = kOutputRingFull;
    return;
  }
  auto* lease = static_cast<input::SampleRecord*>(core::spsc_ring_reserve(&s->rings.lease_releases));
  if (lease == nullptr) {
    core::spsc_ring_cancel_reserve(&s->rings.decoded_frames);
    w->output_blocked = kOutputRingFull;
    return;
  }
  const video::GpuDecoderResult submitted = video::gpu_decoder_submit_picture(decoder, request, frame);
  if (submitted != video::kGpuSubmitted) {
    core::spsc_ring_cancel_reserve(&s->rings.decoded_frames);
    core::spsc_ring_cancel_reserve(&s->rings.lease_releases);
    if (submitted == video::kGpuBusy) {
      w->output_blocked = kOutputBusy;
    } else if (submitted == video::kGpuDeviceRemoved) {
      player_latch_device_lost(s, 2, decoder->last_hresult);
    } else {
      worker_fail(w, core::kPlayerStageGpuDecode, decoder->last_hresult);
    }
    return;
  }
  const uint64_t handle = video::gpu_surface_handle(frame->surface_index, frame->surface_generation);
  *lease = w->held;
  core::spsc_ring_commit_and_wake(&s->rings.decoded_frames, &s->presentation_waiting, &s->presentation_event);
  core::spsc_ring_commit(&s->rings.lease_releases);
  w->has_held = 0;
  w->picture_waiting = 0;
  w->output_blocked = 0;
  w->progressed = 1;
  finish_and_release(w, handle, h264);
  if (worker_failed(w)) return;
  if (shown) {
    s->counters.pictures_sent.fetch_add(1, std::memory_order_relaxed);
    shown_bookkeeping(w, t, d);
  } else {
    s->counters.decode_only_sent.fetch_add(1, std::memory_order_relaxed);
    if (SeekRecord* r = current_seek_record(w)) ++r->decode_only;
  }
}

void submit_av1(WorkerState* w) {
  PlayerSession* s = w->s;
  const uint32_t r = video::mf_video_decoder_submit(&s->av1_decoder, w->held_view.data + w->held.view_offset,
                                                    w->held.size, w->held.pts, w->held.duration);
  if (r == video::kMfSubmitAccepted) {
    w->progressed = 1;
    drop_held(w);
  } else if (r == video::kMfSubmitNotNow) {
    w->output_blocked = kOutputBusy;
  } else {
    worker_fail(w, core::kPlayerStageAv1Decode, s->av1_decoder.last_hresult);
  }
}

void take_av1_pictures(WorkerState* w) {
  PlayerSession* s = w->s;
  video::MfVideoDecoder* av1 = &s->av1_decoder;
  if (s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal && w->end_of_stream != 0 &&
      w->has_held == 0 && w->parked_count == 0 && av1->draining == 0) {
    if (video::mf_video_decoder_drain(av1) != 1) {
      worker_fail(w, core::kPlayerStageAv1Decode, av1->last_hresult);
      return;
    }
  }
  for (uint32_t i = 0; i < kAv1PicturesPerPass; ++i) {
    if (w->av1_picture_held == 0) {
      const uint32_t got = video::mf_video_decoder_receive(av1, &w->av1_picture);
      if (got == video::kMfReceiveMoreInput) return;
      if (got != video::kMfReceivePicture) {
        worker_fail(w, core::kPlayerStageAv1Decode, av1->last_hresult);
        return;
      }
      w->av1_picture_held = 1;
      w->progressed = 1;
      if (w->av1_picture.duration < 1) w->av1_picture.duration = kAv1DefaultDuration;
    }
    video::CpuPicture& p = w->av1_picture;
    if (!picture_shown(w, p.time, p.duration)) {
      video::mf_video_decoder_release_output(av1);
      w->av1_picture_held = 0;
      count_skipped(w);
      continue;
    }
    p.colour = s->video_colour;
    if (s->video_track.width != 0 && p.width > s->video_track.width) p.width = s->video_track.width;
    if (s->video_track.height != 0 && p.height > s->video_track.height) p.height = s->video_track.height;
    p.output = 1;
    auto* frame = static_cast<video::DecodedFrame*>(core::spsc_ring_reserve(&s->rings.decoded_frames));
    if (frame == nullptr) {
      w->output_blocked = kOutputRingFull;
      return;
    }
    const video::GpuDecoderResult up = video::gpu_decoder_upload_picture(s->gpu_decoder_in_use, p, frame);
    if (up == video::kGpuSubmitted) {
      core::spsc_ring_commit_and_wake(&s->rings.decoded_frames, &s->presentation_waiting, &s->presentation_event);
      video::mf_video_decoder_release_output(av1);
      w->av1_picture_held = 0;
      w->output_blocked = 0;
      s->counters.pictures_sent.fetch_add(1, std::memory_order_relaxed);
      shown_bookkeeping(w, p.time, p.duration);
      continue;
    }
    core::spsc_ring_cancel_reserve(&s->rings.decoded_frames);
    if (up == video::kGpuBusy) {
      w->output_blocked = kOutputBusy;
    } else if (up == video::kGpuDeviceRemoved) {
      player_latch_device_lost(s, 2, s->gpu_decoder_in_use->last_hresult);
    } else {
      worker_fail(w, core::kPlayerStageGpuDecode, s->gpu_decoder_in_use->last_hresult);
    }
    return;
  }
}

void dispatch_held(WorkerState* w) {
  PlayerSession* s = w->s;
  const bool video = w->held.track_id == s->video_track.track_id && s->video_track.track_id != 0;
  if (!video) {
    // The playing track's sound waits until the decoder's output is used
    // up; other tracks' samples (a track being switched away from) go.
    if (w->audio.has_audio != 0 && w->held.track_id == w->audio.current_id) {
      if (!worker_audio_wants_packet(w)) return;
      const input::SampleRecord record = w->held;
      w->has_held = 0;
      w->picture_waiting = 0;
      worker_audio_take_packet(w, record, w->held_view);
      return;
    }
    if (w->held.track_id == s->audio_track.track_id && s->audio_track.track_id != 0) {
      s->counters.audio_samples_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    drop_held(w);
    return;
  }
  if (s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal) {
    drop_held(w);
    return;
  }
  if (w->held.pts == kTimeNone) {
    drop_held(w);
    worker_fail(w, core::kPlayerStageTimestamps, 0);
    return;
  }
  if (s->av1_stream != 0) {
    submit_av1(w);
  } else {
    decode_h26x(w);
  }
}

}  // namespace

void worker_media_step(WorkerState* w) {
  read_ahead_end(w);
  if (w->has_held == 0 && !take_sample(w)) {
    if (worker_failed(w)) return;
  }
  if (w->has_held != 0) dispatch_held(w);
  if (worker_failed(w)) return;
  read_ahead_start(w);
  // During device loss the decoder's surfaces are being replaced: AV1
  // output waits (the quiesce flushed the platform decoder).
  if (w->s->av1_stream != 0 && w->av1_open != 0 &&
      w->s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal) {
    take_av1_pictures(w);
  }
}

void worker_check_end_of_media(WorkerState* w) {
  PlayerSession* s = w->s;
  if (w->end_of_media_set != 0 || w->end_of_stream == 0 || w->has_held != 0 || w->parked_count != 0) return;
  if (core::spsc_ring_peek(&s->rings.samples) != nullptr) return;
  if (s->av1_stream != 0 && (s->av1_decoder.drained == 0 || w->av1_picture_held != 0)) return;
  if (!worker_audio_drained(w)) return;
  w->end_of_media_set = 1;
  s->worker_end_of_stream.exchange(1);
  worker_wake_presentation(w);
}

}  // namespace media::player
