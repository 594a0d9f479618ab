/*
 * Brings a host session into being, fills its configuration and takes it back to the closed state.
 * The init turns raw storage into a closed session with neutral playback settings, and the config
 * builder translates the engine's public configuration into the internal one. The close hands back
 * the arenas and then clears what pointed into them, using many of the same construct helpers as
 * the init; the destroy runs the close first. A new session field that points into an arena
 * therefore needs a reset in the close as well as a default in the init.
 */
#include "engine/host/host_session.h"

#include <cstring>
#include <new>

#include "engine/host/engine_handle.h"
#include "engine/host/host_gpu_video.h"

namespace media::core {

namespace {

// A null thunk, path or renderer stands for a feature that is not there. host_config_build runs
// this first and then sets most pointers only under a condition, so the nulls written here are
// what remains when the condition fails.
void host_config_construct(HostConfig* c) {
  c->modules = 63;
  c->sample_rate = 48000;
  c->channels = 2;
  c->run_limit_seconds = 0;
  c->subtitle_path = nullptr;
  c->voice_pushed = 0;
  c->wake_word_required = 1;
  c->push_to_talk = 0;
  c->wake_phrase = nullptr;
  c->speech_renderer = nullptr;
  c->picture_thunk = nullptr;
  c->picture_context = nullptr;
  c->video_decoder_thunk = nullptr;
  c->audio_decoder_thunk = nullptr;
  c->decoder_context = nullptr;
  c->frame_thunk = nullptr;
  c->frame_context = nullptr;
  c->host_gpu = nullptr;
}

// Only forgets: plane pointers and GPU hold flags are overwritten without releasing anything. On
// an open session the GPU adapter must be shut down first, as host_session_close does.
void frame_slot_construct(HostFrameSlot* s) {
  s->plane_y = nullptr;
  s->plane_u = nullptr;
  s->plane_v = nullptr;
  s->pts = 0;
  s->duration = 0;
  s->epoch = 0;
  s->sequence = 0;
  s->waiting = 0;
  s->reference = 0;
  s->planes_decoded = 0;
  s->gpu_picture = 0;
  s->gpu_output_held = 0;
  s->gpu_reference_held = 0;
}

void audio_entry_construct(HostAudioEntry* e) {
  e->track_index = 0;
  e->track_id = 0;
  e->sample_rate = 0;
  e->channels = 0;
  e->codec = 0;
  e->converter = nullptr;
  std::memset(e->language, 0, sizeof e->language);
}

}  // namespace

// Expects storage that holds no open session. It overwrites the arena records without releasing
// them, so running it on an open session would lose their memory; close that session first.
void host_session_init(HostSession* s) {
  // Value-initialisation zeroes every field first (the atomics and the
  // embedded records' padding included); the defaults that are not zero
  // and the embedded records' own constructors follow.
  new (s) HostSession();
  host_config_construct(&s->config);
  host_voice_construct(&s->voice);
  for (Arena* a : {&s->main_arena, &s->voice_arena, &s->subtitle_arena, &s->chapter_arena, &s->telemetry_arena}) {
    arena_construct(a);
  }
  s->module_arena_bytes = 0;
  platform::file_block_source_init(&s->source);
  input::container_reader_init(&s->reader);
  spsc_ring_construct(&s->sample_ring);
  std::memset(&s->held_sample, 0, sizeof s->held_sample);
  s->sample_held = 0;
  s->state = kHostClosed;
  s->ready = 0;
  s->input_ended = 0;
  s->stage = kHostStageNone;

  // -1 means no track, because 0 is a usable index. shown_slot below follows the same rule.
  s->video_track_index = -1;
  s->video_track_id = 0;
  input::track_info_construct_array(&s->video_track, 1);
  s->video_config = nullptr;
  s->video_config_size = 0;
  video::h264_parser_construct(&s->h264);
  video::hevc_parser_construct(&s->hevc);
  s->cpu_decoder_in_use = 0;
  s->gpu_decoding_active = 0;
  for (HostFrameSlot& slot : s->slots) frame_slot_construct(&slot);
  s->shown_slot = -1;
  s->snapshot_requested = 0;
  s->snapshot_scratch = nullptr;
  s->coded_width = s->coded_height = 0;
  s->crop_left = s->crop_top = 0;
  s->display_width = s->display_height = 0;
  s->pictures_started = 0;
  s->video_errors = 0;
  s->video_discontinuity = 1;

  for (uint32_t i = 0; i < kHostAudioEntries; ++i) {
    audio_entry_construct(&s->audio_entries[i]);
    s->audio_config[i] = nullptr;
    s->audio_config_size[i] = 0;
  }
  s->audio_entry_count = 0;
  s->audio_chosen = 0;
  s->audio_present = 0;

  s->work = nullptr;
  s->converter_output = nullptr;
  s->work_capacity_frames = 0;
  s->audio_start_time = 0;
  s->audio_discontinuity = 1;
  s->queued_audio_end = 0;
  s->audio_packets_lost = 0;

  audio::frame_ring_construct(&s->output_ring);
  audio::audio_fx_chain_init(&s->fx);
  s->level_meter = nullptr;
  audio::output_gain_construct(&s->gain);
  // Has to follow output_gain_construct, which sets the record's own defaults. At the default
  // 48000 Hz, 960 frames last 960 / 48000 = 20 ms; the count is fixed here, so at another rate the
  // same ramp takes a different time.
  s->gain.ramp_frames = 960;
  audio::time_stretch_construct(&s->stretch);
  s->stretch_input = nullptr;
  const audio::AudioClockParams params = audio::audio_clock_engine_params();
  audio::audio_clock_init(&s->clock, &params);
  s->frames_delivered = 0;
  s->clock_anchored = 0;
  s->anchor_rate = 1.0f;

  // Relaxed stores are enough because no other thread may know the session yet. They order
  // nothing, so whoever hands the session to another thread has to provide that synchronisation.
  s->dialogue_level.store(0, std::memory_order_relaxed);
  s->virtualiser_switch = 0;
  s->volume.store(1.0f, std::memory_order_relaxed);
  s->muted.store(0, std::memory_order_relaxed);
  s->night_mode.store(0, std::memory_order_relaxed);
  // 0 dB is a gain factor of 1, so the equaliser starts flat. The loop takes references because
  // atomics cannot be copied.
  for (std::atomic<float>& g : s->eq_gain_db) g.store(0.0f, std::memory_order_relaxed);
  s->hum_notches.store(0, std::memory_order_relaxed);
  s->loudness_normalise.store(0, std::memory_order_relaxed);
  s->loudness_compensation.store(0, std::memory_order_relaxed);
  s->audio_zoom_on.store(0, std::memory_order_relaxed);
  s->audio_zoom.store(1.0f, std::memory_order_relaxed);
  s->audio_zoom_centre.store(0.5f, std::memory_order_relaxed);
  s->analyser_on = 0;

  s->requested_epoch.store(0, std::memory_order_relaxed);
  s->applied_epoch_clock.store(0, std::memory_order_relaxed);
  s->applied_epoch_step.store(0, std::memory_order_relaxed);
  s->audio_base_time.store(0, std::memory_order_relaxed);

  s->paused = 0;
  s->speed.store(1.0f, std::memory_order_relaxed);
  s->underrun_frames.store(0, std::memory_order_relaxed);
  s->speech_presence = -1.0f;
  s->loudest_band = audio::kSpectrumNoBand;
  s->loudest_band_db = -144.0f;

  // Starts at 1 while the slots' epochs and luma_grid_epoch start at 0, so a freshly constructed
  // epoch never equals the first generation.
  s->seek_generation = 1;
  s->duration = 0;
  s->position = 0;
  s->paused_position = 0;
  s->queued_picture_end = 0;
  s->hold_until_picture = 1;
  s->origin_media_time = 0;
  s->origin_host_time = kHostTimeNone;
  s->last_host_time = 0;
  s->pictures_shown = 0;
  s->pictures_dropped = 0;

  subtitles::host_subtitles_init(&s->subtitles);
  std::memset(s->track_list, 0, sizeof s->track_list);
  s->track_list_count = 0;
  s->chosen_audio_track_id = 0;

  voice::command_memory_init(&s->command_memory);
  // The applier receives the address of the session's own command memory, which is why that memory
  // is initialised just before.
  voice::command_applier_init(&s->command_applier, nullptr, nullptr, &s->command_memory);

  perception::flow_state_construct(&s->flow);
  // The sound-direction estimator stays as value-initialisation left it
  // (rate 0: not initialised) until an open initialises it.
  s->sound_direction_on = 0;
  // Read as a 2x2 matrix this is the identity. With zoom 1 and centre 0.5 / 0.5 below, the
  // starting view is the whole picture, unturned.
  s->orientation[0] = 1;
  s->orientation[1] = 0;
  s->orientation[2] = 0;
  s->orientation[3] = 1;
  s->view_zoom = 1.0f;
  s->view_center_x = 0.5f;
  s->view_center_y = 0.5f;
  host_view_construct(&s->view);
  host_tracking_construct(&s->tracking);
  player::quick_fix_store_construct(&s->quick_fix);
  host_picture_state_construct(&s->picture_state);
  // -1 marks that no picture was analysed yet, since 0 can be a real time. last_ingest_time uses
  // the same mark.
  s->last_perception_time = -1;
  spsc_ring_construct(&s->frame_ring);
  s->luma_grid = nullptr;
  s->luma_grid_points = 0;
  s->luma_grid_epoch = 0;
  s->luma_grid_previous = 0;
  s->block_means = nullptr;
  s->block_size = 0;
  s->block_columns = 0;
  s->block_rows = 0;
  player::scene_cut_detector_construct(&s->scene_cut);
  s->picture_sequence = 0;
  s->pictures_delivered = 0;
  s->publish_sequence = 0;
  s->frame_records_dropped = 0;

  s->sensor_mode = 0;
  // Values are given by position, so reordering the fields of HostSensorParams changes what each
  // one sets.
  s->sensor = HostSensorParams{0, 0, 0, 0, 0.0f, 0.0f};
  s->sensor_media_time = 0;
  s->last_ingest_time = -1;
  s->next_sensor_slot = 0;
  s->sensor_converter = nullptr;
  s->sensor_audio = nullptr;
  s->sensor_audio_dropped.store(0, std::memory_order_relaxed);

  std::memset(s->banner, 0, sizeof s->banner);
  s->banner_until = 0;
}

// The result borrows from the engine: the subtitle path, wake phrase, speech renderer, GPU adapter
// and callback contexts all point to it or into it. The engine must stay in place for as long as
// the configuration is used. The call also writes to the engine, setting up its speech renderer
// and, for offscreen output, the adapter's output size and format.
void host_config_build(HostConfig* c, EngineHandle* engine) {
  const MediaEngineConfig& in = engine->config;
  host_config_construct(c);
  c->modules = in.modules;
  // 0 asks for the default and other values pass unchanged: a rate of 44100 with 0 channels gives
  // 44100 Hz stereo.
  c->sample_rate = in.sample_rate == 0 ? 48000 : in.sample_rate;
  c->channels = in.channels == 0 ? 2 : in.channels;
  c->run_limit_seconds = in.run_limit_seconds;
  // An empty path becomes null, so later code has a single test for no subtitle file.
  c->subtitle_path = engine->subtitle_path[0] != '\0' ? engine->subtitle_path : nullptr;
  c->voice_pushed = in.voice_input == MEDIA_VOICE_PUSHED ? 1 : 0;
  // The two switches are always opposites. Push-to-talk gives 0 and 1 with no phrase; the custom
  // mode gives 1 and 0 with the engine's phrase; other modes give 1 and 0 with a null phrase.
  c->wake_word_required = in.wake_mode != MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  c->push_to_talk = in.wake_mode == MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  c->wake_phrase = in.wake_mode == MEDIA_WAKE_CUSTOM ? engine->wake_phrase : nullptr;

  // Constructed on each build, even without a callback, so a function set by an earlier build does
  // not linger.
  voice::speech_renderer_construct(&engine->speech_renderer);
  if (in.speak_callback != nullptr) {
    engine->speech_renderer.function = speech_synthesis_thunk;
    engine->speech_renderer.context = engine;
    engine->speech_renderer.voice_count = in.speak_voice_count;
    c->speech_renderer = &engine->speech_renderer;
  }
  // Without a speak callback the engine's own installed voices would render
  // a custom phrase; until they are enumerated there is no renderer.

  if (in.picture_callback != nullptr) {
    c->picture_thunk = picture_callback_thunk;
    c->picture_context = engine;
  }
  if (in.video_decoder_callback != nullptr) c->video_decoder_thunk = host_video_decoder_thunk;
  if (in.audio_decoder_callback != nullptr) c->audio_decoder_thunk = host_audio_decoder_thunk;
  // Set unconditionally because both decoder thunks share it; a null thunk, not a null context,
  // tells that a decoder callback is absent.
  c->decoder_context = engine;
  if (in.frame_callback != nullptr) {
    c->frame_thunk = frame_callback_thunk;
    c->frame_context = engine;
  }
  // Only offscreen output decodes on the GPU: the adapter renders into the
  // shared textures the host acquires.
  if ((in.output_flags & MEDIA_OUTPUT_OFFSCREEN) != 0) {
    sdk::HostGpuVideo* gpu = &engine->host_gpu_video;
    gpu->output_width = in.output_width;
    gpu->output_height = in.output_height;
    gpu->output_format = sdk::host_gpu_output_format_code(in.output_format);
    c->host_gpu = gpu;
  }
}

// Can be called repeatedly: it returns at once only when the state is closed and the main arena
// has no memory. Testing both lets it still clean up a session that got its arena but never left
// the closed state. It takes no lock and waits for no thread, so other users of the rings must
// have stopped before the call.
void host_session_close(HostSession* s) {
  if (s->state == kHostClosed && s->main_arena.base == nullptr) return;
  // The adapter's decode session took its tables from the main arena.
  if (s->config.host_gpu != nullptr) s->config.host_gpu->shutdown();
  s->gpu_decoding_active = 0;
  for (HostFrameSlot& slot : s->slots) {
    slot.gpu_picture = 0;
    slot.gpu_output_held = 0;
    slot.gpu_reference_held = 0;
  }
  // The reader's leases point into the source's slot buffers, which live in
  // the main arena: both go before the arena does.
  input::container_close(&s->reader);
  // Leaves the reader in its initial state, which matters because host_session_destroy closes it a
  // second time.
  input::container_reader_init(&s->reader);
  platform::file_block_source_close(&s->source);
  // The slot arenas are blocks of the subtitle arena: forgotten before it goes.
  subtitles::host_subtitles_close(&s->subtitles);
  // The main arena goes last. Arenas without memory are skipped, and none is constructed again
  // here, so a later open works with the records as arena_release leaves them.
  for (Arena* a : {&s->voice_arena, &s->subtitle_arena, &s->chapter_arena, &s->telemetry_arena, &s->main_arena}) {
    if (a->base != nullptr) arena_release(a);
  }
  s->module_arena_bytes = 0;
  // Everything that pointed into the arenas goes with them.
  spsc_ring_construct(&s->sample_ring);
  spsc_ring_construct(&s->frame_ring);
  s->sample_held = 0;
  for (HostFrameSlot& slot : s->slots) frame_slot_construct(&slot);
  // Only the pointers go; track ids, rates and languages keep their values.
  for (uint32_t i = 0; i < kHostAudioEntries; ++i) {
    s->audio_entries[i].converter = nullptr;
    s->audio_config[i] = nullptr;
    s->audio_config_size[i] = 0;
  }
  s->audio_present = 0;
  s->work = nullptr;
  s->converter_output = nullptr;
  s->stretch_input = nullptr;
  s->level_meter = nullptr;
  // Just the analyser pointer is dropped, not the whole effect chain. Listener settings are left
  // alone too: a volume of 0.4 is still 0.4 after the close, whereas host_session_init would put
  // it back to 1.
  s->fx.analyser = nullptr;
  audio::frame_ring_construct(&s->output_ring);
  audio::time_stretch_construct(&s->stretch);
  s->sensor_converter = nullptr;
  s->sensor_audio = nullptr;
  s->video_config = nullptr;
  s->video_config_size = 0;
  video::h264_parser_construct(&s->h264);
  video::hevc_parser_construct(&s->hevc);
  s->cpu_decoder_in_use = 0;
  s->luma_grid = nullptr;
  s->luma_grid_points = 0;
  s->luma_grid_previous = 0;
  s->block_means = nullptr;
  s->snapshot_scratch = nullptr;
  // The view's and the tracker's switches that need arena records go off with them.
  host_view_construct(&s->view);
  host_tracking_construct(&s->tracking);
  player::quick_fix_store_construct(&s->quick_fix);
  // The perception records point into the main arena.
  perception::flow_state_construct(&s->flow);
  host_picture_state_construct(&s->picture_state);

  s->track_list_count = 0;
  s->chosen_audio_track_id = 0;
  s->shown_slot = -1;
  s->sound_direction_on = 0;

  s->state = kHostClosed;
  s->ready = 0;
  s->sensor_mode = 0;
  s->snapshot_requested = 0;
}

// The close may return early, so the reader and the source are closed again here, before the
// arenas they can point into are destroyed. The storage of the session itself stays with the
// caller, and it needs host_session_init before any further use.
void host_session_destroy(HostSession* s) {
  host_session_close(s);
  input::container_close(&s->reader);
  platform::file_block_source_close(&s->source);
  // Unlike the close, this makes no test for memory: arena_destroy also runs on arenas that were
  // already released or never filled.
  for (Arena* a : {&s->voice_arena, &s->subtitle_arena, &s->chapter_arena, &s->telemetry_arena, &s->main_arena}) {
    arena_destroy(a);
  }
}

}  // namespace media::core
