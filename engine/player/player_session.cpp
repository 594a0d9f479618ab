#include "engine/player/player_session.h"

#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/player/warm_session.h"
#include "engine/render/presenter_device.h"

namespace media::player {

namespace {

constexpr uint32_t kJoinSliceMs = 1000;
constexpr uint32_t kReturnedDrainLimit = 64;

// Close joins without a time limit, in bounded waits so that a thread that
// never ends shows up as a close that keeps waiting rather than a wait that
// cannot be observed.
void join_thread(platform::Thread* thread) {
  while (!platform::thread_join(thread, kJoinSliceMs)) {
  }
}

void release_parser_references(PlayerSession* s) {
  uint64_t removed[video::kH264DpbSize > 16 ? video::kH264DpbSize : 16];
  uint32_t count = 0;
  bool flushed = false;
  if (s->h264_parser != nullptr) {
    flushed = video::h264_flush(s->h264_parser, removed, sizeof removed / sizeof removed[0], &count);
  } else if (s->hevc_parser != nullptr) {
    flushed = video::hevc_flush(s->hevc_parser, removed, sizeof removed / sizeof removed[0], &count);
  }
  if (!flushed) return;
  for (uint32_t i = 0; i < count; ++i) video::gpu_decoder_release_held_surface(s->gpu_decoder_in_use, removed[i]);
}

void release_ring_leases(PlayerSession* s, core::SpscRing* ring) {
  if (ring->header == nullptr) return;
  while (void* slot = core::spsc_ring_peek(ring)) {
    input::container_release_lease(&s->reader, static_cast<const input::SampleRecord*>(slot));
    core::spsc_ring_pop(ring);
  }
}

}  // namespace

void presenter_readings_init(PresenterReadings* r) {
  std::memset(r, 0, sizeof *r);
  r->landed_picture_time = kTimeNone;
  r->landing_time = kTimeNone;
  r->ui_position = 0;
  r->zoom = 1.0f;
  r->centre_x = 0.5f;
  r->centre_y = 0.5f;
  r->tier_change_time = kTimeNone;
  r->drop_picture_time = kTimeNone;
}

PlayerSession* player_session_init(void* storage, WarmSession* warm) {
  // Value-initialisation zeroes every field (atomics included) and runs the
  // block sources' constructors; the non-zero defaults follow.
  auto* s = new (storage) PlayerSession();
  s->pace_spin_lead = 4500;
  s->pace_spin_limit = 6750;
  s->device_loss.resume_position.store(kTimeNone, std::memory_order_relaxed);
  s->device_loss.time_lost = kTimeNone;
  s->device_loss.time_recovered = kTimeNone;
  s->device_loss.time_quiesced = kTimeNone;
  s->device_loss.time_device_dropped = kTimeNone;
  s->device_loss.time_recreated = kTimeNone;
  s->device_loss.picture_time_at_loss = kTimeNone;
  s->device_loss.resume_target = kTimeNone;
  event_log_init(&s->presentation_log);
  event_log_init(&s->worker_log);
  platform::waitable_timer_construct(&s->worker_timer);
  platform::event_construct(&s->worker_event);
  platform::waitable_timer_construct(&s->presentation_timer);
  platform::event_construct(&s->presentation_event);
  platform::event_construct(&s->gpu_wait_event);
  s->next_script_deadline = kTimeNone;
  s->execution_state_saved = 0x80000000u;
  s->warm = warm;
  core::arena_construct(&s->own_arena);
  // The warm holder lends its arena and decoder; the holder's own record is
  // the player program's, so without one these are the session's.
  s->main_arena = warm != nullptr ? &warm->arenas[0] : &s->own_arena;
  platform::windows::iocp_block_source_init(&s->file_source);
  platform::windows::http_block_source_init(&s->http_source);
  input::container_reader_init(&s->reader);
  video::mf_video_decoder_construct(&s->av1_decoder);
  voice::command_memory_init(&s->command_memory);
  voice::command_applier_init(&s->command_applier, nullptr, s, &s->command_memory);
  s->last_seek_target = kTimeNone;
  video::gpu_decoder_config_defaults(&s->gpu_decoder);
  s->gpu_decoder_in_use = warm != nullptr && warm->decoder_failed == 0 ? &warm->decoder : &s->gpu_decoder;
  const audio::AudioClockParams clock_params = audio::audio_clock_engine_params();
  audio::audio_clock_init(&s->audio_clock, &clock_params);
  player_audio_shared_init(&s->audio);
  run_measure_init(&s->measure);
  s->volume = 1.0f;
  s->speed = 1.0f;
  s->subtitle_track_id = 0xFFFFFFFFu;
  presenter_readings_init(&s->readings);
  s->zoom_copy = 1.0f;
  s->centre_x_copy = 0.5f;
  s->last_output_level = -1.0f;
  s->last_band_level = -144.0f;
  s->last_band = 10;
  core::spsc_ring_create_in(&s->commands, s->command_storage, sizeof s->command_storage, kPlayerCommandSlots,
                            sizeof(core::QueuedCommand));
  core::spsc_ring_create_in(&s->events, s->event_storage, sizeof s->event_storage, kPlayerEventSlots,
                            sizeof(core::EventSlot));
  s->published.position = 0;
  s->published.volume = 1.0f;
  s->published.speed = 1.0f;
  s->published.last_position_event = kTimeNone;
  s->log_memory.zoom = 1.0f;
  s->log_memory.centre_x = 0.5f;
  s->log_memory.centre_y = 0.5f;
  worker_rings_construct(&s->rings);
  platform::thread_construct(&s->worker_thread);
  platform::thread_construct(&s->voice_thread);
  platform::thread_construct(&s->snapshot_thread);
  platform::event_construct(&s->snapshot_event);
  snapshot_jobs_init(&s->snapshot_jobs);
  s->performance_frequency = platform::kClockTicksPerSecond;
  open_config_init(s->config);
  s->seek_generation = 1;
  s->media_end_time = kTimeNone;
  for (core::Arena& a : s->module_arenas) core::arena_construct(&a);
  for (PlayerTrackEntry& t : s->tracks) t.status = kTrackRefusedByReader;
  s->chapter_track_entry = -1;
  s->subtitle_track_id_copy = 0xFFFFFFFFu;
  bookmark_list_init(&s->bookmarks);
  player_status_note_init(&s->status_note);
  chapter_index_construct(&s->chapters);
  scene_statistics_construct(&s->scene_statistics);
  chapter_journal_construct(&s->chapter_journal);
  quick_fix_store_construct(&s->quick_fix);
  s->current_audio_track_id = kAudioNoTrackId;
  subtitles::subtitle_cue_list_init(&s->cues, 0);
  subtitles::cue_index_init(&s->cue_index);
  voice::concept_index_init(&s->concept_index);
  core::spsc_ring_construct(&s->audio_only_ring);
  player_services_construct(&s->services);
  player_voice_construct(&s->voice);
  render::player_view_init(&s->view, nullptr);
  seek_state_init(&s->seek_state);
  s->measure.seek_to = player_seek_to;
  loop_state_init(&s->loop);
  statistics_state_init(&s->statistics);
  script_state_init(&s->scripts);
  selftest_state_init(&s->selftest);
  return s;
}

void player_session_close(PlayerSession* s) {
  s->presentation_stage.exchange(kThreadStageClosing);
  s->stop.exchange(1);
  s->teardown.exchange(1);
  s->voice_stop.exchange(1);
  join_thread(&s->voice_thread);
  join_thread(&s->worker_thread);
  if (s->snapshot_thread.started != 0) {
    s->snapshot_quit.exchange(1);
    platform::event_signal(&s->snapshot_event);
    join_thread(&s->snapshot_thread);
  }
  platform::event_destroy(&s->snapshot_event);

  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  // Ring D: pictures the presenter gave back; the first refusal ends the drain.
  if (s->rings.returned_pictures.header != nullptr) {
    for (uint32_t i = 0; i < kReturnedDrainLimit; ++i) {
      auto* r = static_cast<ReturnedPicture*>(core::spsc_ring_peek(&s->rings.returned_pictures));
      if (r == nullptr || !video::gpu_decoder_hold_surface(decoder, r->hold)) break;
      core::spsc_ring_pop(&s->rings.returned_pictures);
    }
  }
  // Ring C: pictures the presenter never took go back unread.
  if (s->rings.decoded_frames.header != nullptr) {
    while (auto* f = static_cast<video::DecodedFrame*>(core::spsc_ring_peek(&s->rings.decoded_frames))) {
      video::gpu_decoder_hold_surface(
          decoder, video::SurfaceHold{f->surface_index, f->surface_generation, f->epoch, kReturnedPictureKind, 0});
      core::spsc_ring_pop(&s->rings.decoded_frames);
    }
  }
  release_ring_leases(s, &s->rings.lease_releases);
  release_ring_leases(s, &s->rings.samples);
  // A kept decoder's fence outlives this session, and so may the view's: a
  // wait of ours left armed on them would set our event after it is gone.
  if (decoder != nullptr && decoder->decode_fence != nullptr) {
    platform::gpu_fence_forget_event(decoder->decode_fence, &s->gpu_wait_event);
  }
  if (s->view.core.fence != nullptr) platform::gpu_fence_forget_event(s->view.core.fence, &s->gpu_wait_event);
  // The perception thread reads the view's luma readback and the
  // telemetry arena: it goes before either does.
  perception::perception_thread_stop(&s->view.perception_link);
  s->view.win.perception = nullptr;
  // Step 8: the presenter's device objects. A failure does not stop the
  // close; the decoder is told its device may be gone.
  if (s->view.core.device != nullptr && !render::presenter_destroy(&s->view)) {
    // The device did not finish its work: the decoder on it is no longer
    // one a warm holder may lend to the next file.
    if (decoder != nullptr) decoder->failed = 1;
    player_set_failure(s, core::kPlayerStagePresenterDestroy, uint32_t(s->view.last_hresult));
  }
  // The parser's references are this session's whoever owns the decoder: a
  // kept decoder must come back with every surface free.
  release_parser_references(s);
  if (decoder == &s->gpu_decoder) video::gpu_decoder_close(decoder);
  platform::waitable_timer_destroy(&s->worker_timer);
  platform::event_destroy(&s->worker_event);
  platform::waitable_timer_destroy(&s->presentation_timer);
  platform::event_destroy(&s->presentation_event);
  platform::event_destroy(&s->gpu_wait_event);
  s->presentation_stage.exchange(kThreadStageJoined);
}

void player_session_destroy(PlayerSession* s) {
  player_session_close(s);
  if (s->gpu_decoder_in_use == &s->gpu_decoder) {
    video::gpu_decoder_close(&s->gpu_decoder);
    video::gpu_decoder_release(&s->gpu_decoder);
  }
  if (s->decode_device != nullptr) platform::gpu_release(s->decode_device);
  s->decode_device = nullptr;
  render::player_view_destroy(&s->view);
  video::mf_video_decoder_release(&s->av1_decoder);
  input::container_close(&s->reader);
  platform::windows::http_block_source_destroy(&s->http_source);
  platform::windows::iocp_block_source_destroy(&s->file_source);
  for (core::Arena& a : s->module_arenas) core::arena_destroy(&a);
  core::arena_destroy(&s->own_arena);
  // The record is left constructed and empty, so a second destroy (or the
  // next open's init) finds nothing to release.
  s->~PlayerSession();
  player_session_init(s, nullptr);
}

void player_set_failure(PlayerSession* s, uint32_t stage, uint32_t detail) {
  s->detail.exchange(detail);
  s->stage.exchange(stage);
}

bool player_latch_device_lost(PlayerSession* s, uint32_t reporter, uint32_t detail) {
  uint32_t expected = kDeviceNormal;
  if (!s->device_loss.state.compare_exchange_strong(expected, kDeviceLost, std::memory_order_acq_rel)) return false;
  s->device_loss.reporter.store(reporter, std::memory_order_release);
  s->device_loss.detail.store(detail, std::memory_order_release);
  EventLog* log = reporter == 2 ? &s->worker_log : &s->presentation_log;
  event_log_append(log, engine_clock_now(s), kEventDeviceLost, uint16_t(reporter), detail, 0, 0);
  return true;
}

int64_t engine_clock_now(const PlayerSession*) {
  // The platform's performance counter already counts 100 ns units.
  return platform::clock_now_100ns();
}

}  // namespace media::player
