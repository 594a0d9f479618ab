/*
 * Opens a host session from a media file or from sensor parameters. engine_open_host rebuilds the
 * session and calls host_open_file or host_open_sensor. These store the configuration, create the
 * main arena, carve the module arenas from it and set up tracks or frame slots; both then end in
 * host_open_common. That last step binds the commands, publishes the epochs and freezes the
 * arenas, so whatever a session takes from its arenas has to be taken before it. Failing steps
 * return through open_fail, which leaves the stage in the session for engine_open_host to report.
 */
#include "engine/host/host_open.h"

#include <atomic>
#include <cstring>

#include "engine/host/engine_handle.h"
#include "engine/host/host_audio.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_tracks.h"
#include "engine/host/host_video.h"
#include "engine/host/host_view.h"
#include "engine/base/module_budget.h"
#include "engine/base/utf8_text.h"
#include "engine/render/snapshot_files.h"
#include "engine/input/matroska_index.h"
#include "engine/input/mp4_emit.h"
#include "engine/voice/command_fold.h"

namespace media::core {

namespace {

// Bounds the header loop, so a stream whose steps keep succeeding without completing a header
// cannot hold the opening thread for ever.
constexpr uint32_t kHeaderStepLimit = 1000000;
constexpr uint64_t kModuleArenaAlignment = 64 * 1024;
constexpr uint64_t kReaderWorkBytes = 8 * kMiB;
constexpr uint32_t kReaderTracks = 8;
// Half of pi, which is 90 degrees in radians; host_open_sensor falls back to it when the given
// angle is out of range.
constexpr float kDefaultFieldOfView = 1.5707963f;

// Zero channels means no sound output, and then the rate is not looked at. With 1 or 2 channels
// the rate must lie in 8000 to 192000 inclusive: 0 channels at 0 Hz passes, 2 channels at 4000 Hz
// does not.
bool output_format_ok(const HostConfig* c) {
  if (c->channels > 2) return false;
  return c->channels == 0 || (c->sample_rate >= 8000 && c->sample_rate <= 192000);
}

// Closes the session (unless told not to) and records the stage: the one
// way every open step fails.
bool open_fail(HostSession* s, uint32_t stage, bool close = true) {
  // The close comes first and the stage is written after it, so the caller reads the failing stage
  // whatever the close does to the session's fields.
  if (close) host_session_close(s);
  s->stage = stage;
  return false;
}

// 0 header read (or the stream ended or the ring filled first), else the stage.
uint32_t wait_header(HostSession* s) {
  // Readiness is tested before each step, so nothing more is read once the header is complete.
  // Only a failed step decides the result inside the loop; after the other exits the checks below
  // do.
  for (uint32_t i = 0; i < kHeaderStepLimit && !input::container_header_ready(&s->reader); ++i) {
    const input::ReaderStepResult r = input::container_read_next(&s->reader, &s->sample_ring);
    if (r == input::kStepFailed) return kHostStageContainerRead;
    if (r == input::kStepEnd) {
      s->input_ended = 1;
      break;
    }
    // Trying again would not help: no step or pump may run during the open, so nothing takes
    // samples out of the ring.
    if (r == input::kStepLater) break;
  }
  // Leaving the loop does not prove that a header was found. Matroska counts as open once a
  // cluster has been reached, ISO BMFF once its movie data is ready, and a container that was not
  // recognised fails.
  if (s->reader.kind == input::kContainerMatroska && s->reader.matroska.clusters_reached == 0) {
    return kHostStageContainerRead;
  }
  if (s->reader.kind == input::kContainerIsoBmff && s->reader.mp4.movie_ready == 0) return kHostStageContainerRead;
  if (s->reader.kind == input::kContainerUnknown) return kHostStageContainerRead;
  return 0;
}

// PCM needs no decoder. AAC and Opus are playable only when the host supplied an audio decoder
// callback, and other codecs are passed over.
bool audio_codec_playable(const HostConfig* c, uint8_t codec) {
  if (codec == input::kCodecPcm) return true;
  return (codec == input::kCodecAac || codec == input::kCodecOpus) && c->audio_decoder_thunk != nullptr;
}

// Goes over the tracks twice. The first pass collects the duration, the first usable video track
// and the playable audio tracks; the second tells the demultiplexer which tracks to deliver, which
// are the chosen video and the chosen audio track. It relies on video_track_index being negative
// and audio_entry_count being 0 on entry.
void choose_tracks(HostSession* s) {
  const HostConfig* c = &s->config;
  const uint32_t count = input::container_track_count(&s->reader);
  int32_t first_enabled = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const input::TrackInfo* t = input::container_track(&s->reader, i);
    if (t == nullptr || t->refusal != 0) continue;
    // Every track that is not refused counts here, even one that will not be played. With 90 s of
    // video and 95 s of sound the session lasts 95 s.
    if (t->duration > s->duration) s->duration = t->duration;
    // The first fitting video track wins. An HEVC track that nothing can decode leaves the index
    // negative, so a later H.264 track can still be taken.
    if (t->kind == input::kTrackVideo && s->video_track_index < 0 &&
        (t->codec == input::kCodecH264 || t->codec == input::kCodecHevc)) {
      // The engine's CPU decoder is the last resort, and it reads only H.264.
      if (c->video_decoder_thunk != nullptr || c->host_gpu != nullptr || t->codec == input::kCodecH264) {
        s->video_track_index = static_cast<int32_t>(i);
        s->video_track_id = t->track_id;
        s->video_track = *t;
      }
    } else if (t->kind == input::kTrackAudio && s->audio_entry_count < kHostAudioEntries &&
               audio_codec_playable(c, t->codec)) {
      HostAudioEntry& e = s->audio_entries[s->audio_entry_count];
      e.track_index = i;
      e.track_id = t->track_id;
      e.sample_rate = t->sample_rate;
      e.channels = t->channels;
      e.codec = t->codec;
      e.converter = nullptr;
      // The language is read as at most three characters, so a field that fills all three needs no
      // terminator.
      uint64_t length = 0;
      while (length < 3 && t->language[length] != '\0') ++length;
      const voice::LanguageCode code = voice::language_code_normalise(text_view(t->language, length));
      std::memcpy(e.language, code.code, sizeof e.language);
      // This is an index into audio_entries, not a container track index. With track 0 video,
      // track 1 disabled AAC and track 2 enabled AAC, the entries are 0 and 1 and first_enabled
      // becomes 1.
      if (t->enabled != 0 && first_enabled < 0) first_enabled = static_cast<int32_t>(s->audio_entry_count);
      ++s->audio_entry_count;
    }
  }
  // Without an enabled track the first entry is chosen. The value is 0 for an empty list too, so
  // audio_present has to be checked before it is used.
  s->audio_chosen = first_enabled < 0 ? 0 : static_cast<uint32_t>(first_enabled);
  s->audio_present = s->audio_entry_count > 0 ? 1 : 0;
  // UINT32_MAX equals no index below count, and neither does a negative video index, so a missing
  // kind switches on no track in the loop below.
  const uint32_t chosen_audio = s->audio_present ? s->audio_entries[s->audio_chosen].track_index : UINT32_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    const bool on = static_cast<int32_t>(i) == s->video_track_index || i == chosen_audio;
    if (s->reader.kind == input::kContainerIsoBmff) {
      input::mp4_enable_track(&s->reader.mp4, i, on ? 1 : 0);
    } else if (s->reader.kind == input::kContainerMatroska) {
      input::matroska_enable_track(&s->reader.matroska, i, on);
    }
  }
}

}  // namespace

uint64_t host_open_budget(uint32_t modules, bool file_with_gpu) { return host_arena_bytes(modules, file_with_gpu); }

// Each module arena works in a block of the main arena whose size comes from the module's budget
// row. The main arena must therefore be initialised first and outlive them all. On false, the byte
// total covers only the modules carved so far.
bool host_module_arenas(HostSession* s) {
  struct ModuleArena {
    uint32_t bit;
    Arena* arena;
  };
  const ModuleArena modules[] = {{MEDIA_MODULE_VOICE, &s->voice_arena},
                                 {MEDIA_MODULE_SUBTITLES, &s->subtitle_arena},
                                 {MEDIA_MODULE_CHAPTERS, &s->chapter_arena},
                                 {MEDIA_MODULE_TELEMETRY, &s->telemetry_arena}};
  for (const ModuleArena& m : modules) {
    if ((s->config.modules & m.bit) == 0) continue;
    const ModuleBudgetRow* row = module_budget_row(m.bit);
    if (row == nullptr) return false;
    void* memory = arena_alloc(&s->main_arena, row->bytes, kModuleArenaAlignment);
    if (memory == nullptr || !arena_init_external(m.arena, memory, row->bytes)) return false;
    s->module_arena_bytes += row->bytes;
  }
  return true;
}

// The stages follow their dependencies: the reader needs the block source and the arena, the track
// choice needs the header, and the video and audio paths need the chosen tracks.
bool host_open_file(HostSession* s, const char* path, const HostConfig* config) {
  // Closing first lets an open session be reused. The configuration is then copied into the
  // session, but the pointers inside it still refer to the caller's objects, which must stay
  // valid.
  host_session_close(s);
  s->config = *config;
  s->stage = kHostStageNone;
  s->state = kHostOpening;
  // Nothing has been acquired since the close above, so the failure does not close again.
  if (!output_format_ok(config)) return open_fail(s, kHostStageInvalidConfiguration, false);
  const bool gpu = config->host_gpu != nullptr;
  if (!arena_init(&s->main_arena, static_cast<int64_t>(host_open_budget(config->modules, gpu))) ||
      !host_module_arenas(s)) {
    return open_fail(s, kHostStageArenaMemory, false);
  }
  if (!platform::file_block_source_open(&s->source, &s->main_arena, path,
                                        gpu ? platform::kFileSourceLargeRequest
                                            : platform::kFileSourceDefaultRequest)) {
    return open_fail(s, kHostStageFileOpen);
  }
  if (!spsc_ring_create(&s->sample_ring, &s->main_arena, kHostSampleSlots, sizeof(input::SampleRecord))) {
    return open_fail(s, kHostStageReaderStart);
  }
  const input::ContainerOptions options{kReaderTracks, kReaderWorkBytes, s->seek_generation};
  if (!input::container_configure(&s->reader, &s->main_arena, &s->source, options)) {
    return open_fail(s, kHostStageReaderStart);
  }
  const uint32_t header = wait_header(s);
  if (header != 0) return open_fail(s, header);
  choose_tracks(s);
  // Either a video track or one audio entry is enough. A file with sound alone skips the video
  // set-up and goes on.
  if (s->video_track_index >= 0) {
    if (!host_video_setup(s)) return open_fail(s, kHostStageVideoDecoder);
  } else if (s->audio_entry_count == 0) {
    return open_fail(s, kHostStageNoPlayableTrack);
  }
  if (s->audio_entry_count > 0 && !host_audio_open(s)) return open_fail(s, kHostStageAudioPath);
  if ((config->modules & MEDIA_MODULE_SUBTITLES) != 0 &&
      !subtitles::host_subtitles_open(&s->subtitles, &s->subtitle_arena, &s->reader, &s->source,
                                      config->subtitle_path)) {
    return open_fail(s, kHostStageSubtitleFile);
  }
  host_track_list_build(s);
  s->position = 0;
  // Only pictures end the hold: without a video track the media time
  // follows the anchored audio clock from the start.
  s->hold_until_picture = s->video_track_index >= 0 ? 1 : 0;
  s->audio_start_time = 0;
  s->queued_audio_end = 0;
  return host_open_common(s, config);
}

// Opens for pushed pictures, pushed sound or both. No container is read, so input_ended is set
// during the open instead of being reached by a reader.
bool host_open_sensor(HostSession* s, const HostSensorParams* p, const HostConfig* config) {
  host_session_close(s);
  s->config = *config;
  s->stage = kHostStageNone;
  s->state = kHostOpening;
  s->sensor_mode = 1;
  s->sensor = *p;
  // One non-zero dimension is enough to ask for pictures, so 640 by 0 is refused by the range
  // check below instead of opening as a sensor with sound alone.
  const bool pictures = p->width != 0 || p->height != 0;
  const bool sound = p->audio_channels != 0;
  bool valid = pictures || sound;
  if (pictures) {
    valid = valid && p->width >= 64 && p->height >= 64 && p->width <= 4096 && p->height <= 2304 &&
            p->width % 2 == 0 && p->height % 2 == 0;
  }
  if (sound) valid = valid && p->audio_channels <= 8 && p->audio_rate >= 8000 && p->audio_rate <= 192000;
  if (!valid || !output_format_ok(config)) return open_fail(s, kHostStageInvalidConfiguration, false);
  if (!arena_init(&s->main_arena, static_cast<int64_t>(host_open_budget(config->modules, false)))) {
    return open_fail(s, kHostStageArenaMemory, false);
  }
  if (!host_module_arenas(s)) return open_fail(s, kHostStageArenaMemory);
  const float fov = p->field_of_view;
  // Both comparisons are false for a NaN, so it gets the default angle as well.
  s->sensor.field_of_view = (fov > 0.05f && fov < 3.1f) ? fov : kDefaultFieldOfView;

  if (pictures) {
    // There is no container track behind this index. It is set because later code takes an index
    // of 0 or more to mean that the session has pictures.
    s->video_track_index = 0;
    s->coded_width = s->display_width = p->width;
    s->coded_height = s->display_height = p->height;
    s->crop_left = s->crop_top = 0;
    const uint64_t luma = static_cast<uint64_t>(p->width) * p->height;
    // The ingest alternates between these two slots. The chroma planes have half the width and
    // height, which is why the sizes had to be even: 1280 by 720 takes 921600 bytes of luma and
    // 230400 for each chroma plane.
    for (uint32_t i = 0; i < 2; ++i) {
      HostFrameSlot& slot = s->slots[i];
      slot.plane_y = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma, 64));
      slot.plane_u = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma / 4, 64));
      slot.plane_v = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma / 4, 64));
      if (slot.plane_y == nullptr || slot.plane_u == nullptr || slot.plane_v == nullptr) {
        return open_fail(s, kHostStageVideoDecoder);
      }
    }
    if (!host_perception_inputs(s, p->width, p->height)) return open_fail(s, kHostStageVideoDecoder);
  }
  if (!sound) {
    s->hold_until_picture = 0;
    s->input_ended = 1;
    return host_open_common(s, config);
  }
  s->sensor_audio = static_cast<float*>(
      arena_alloc(&s->main_arena, static_cast<uint64_t>(p->audio_channels) * kHostSensorAudioFrames * 4, 64));
  if (s->sensor_audio == nullptr) return open_fail(s, kHostStageAudioPath);
  // Finding a direction takes at least two channels. A failed initialisation just leaves the
  // feature off and does not fail the open.
  if (p->audio_channels >= 2) {
    s->sound_direction_on =
        audio::sound_direction_init(&s->sound_direction, p->audio_rate, p->audio_channels, p->mic_spacing) ? 1 : 0;
  }
  // Sound that already has the output's rate and channel count needs no converter; a difference in
  // either one, such as mono pushed for stereo output, makes one necessary.
  if (p->audio_rate != config->sample_rate || p->audio_channels != config->channels) {
    s->sensor_converter = host_converter_make(s, p->audio_rate, p->audio_channels);
    if (s->sensor_converter == nullptr) return open_fail(s, kHostStageAudioPath);
  }
  if (!host_audio_setup(s)) return open_fail(s, kHostStageAudioPath);
  s->audio_present = 1;
  s->hold_until_picture = 0;
  s->input_ended = 1;
  return host_open_common(s, config);
}

// Expects the arenas and the media path to be set up. The session is marked opened and ready only
// after every step that can fail.
bool host_open_common(HostSession* s, const HostConfig* config) {
  // Reserved now because the main arena is frozen at the end of the open. A session without
  // pictures does without it.
  if (s->video_track_index >= 0) {
    s->snapshot_scratch = static_cast<render::SnapshotScratch*>(
        arena_alloc(&s->main_arena, sizeof(render::SnapshotScratch), 64));
    if (s->snapshot_scratch == nullptr) return open_fail(s, kHostStageArenaMemory);
  }
  if (!host_voice_open(s, config)) return open_fail(s, kHostStageVoiceModule);
  if ((s->config.modules & MEDIA_MODULE_TELEMETRY) != 0) {
    // Without room the session has no frame ring and frame records are not queued.
    if (!spsc_ring_create(&s->frame_ring, &s->telemetry_arena, 64, sizeof(MediaFrameInfo))) {
      spsc_ring_construct(&s->frame_ring);
    }
    s->analyser_on = 1;
  }
  // The host keeps its jump to undo across an open (the player does not).
  voice::command_memory_open(&s->command_memory, false);
  voice::command_applier_bind(&s->command_applier, host_intent_sink, s, &s->command_memory);
  host_view_open(s);
  s->picture_state.crop_pictures = 0;
  // Release: the pump and the audio step on other threads see the epochs
  // together with everything the open built before them.
  s->requested_epoch.exchange(s->seek_generation, std::memory_order_acq_rel);
  // The applied epochs start equal to the requested one, so the open itself leaves no seek
  // outstanding.
  s->applied_epoch_step.exchange(s->seek_generation, std::memory_order_acq_rel);
  s->applied_epoch_clock.exchange(s->seek_generation, std::memory_order_acq_rel);
  s->audio_base_time.exchange(0, std::memory_order_acq_rel);
  if (!arena_freeze(&s->main_arena)) return open_fail(s, kHostStageArenaMemory);
  // A null base marks a module that got no memory from host_module_arenas, so there is nothing to
  // freeze.
  for (Arena* a : {&s->voice_arena, &s->subtitle_arena, &s->chapter_arena, &s->telemetry_arena}) {
    if (a->base != nullptr && !arena_freeze(a)) return open_fail(s, kHostStageArenaMemory);
  }
  s->state = kHostOpened;
  s->ready = 1;
  return true;
}

// Each open destroys the session and initialises it again, so what must survive is taken out
// before the destroy and given back after the init. Swapping these steps would lose the command
// memory.
MediaResult engine_open_host(EngineHandle* engine, const char* path, const HostSensorParams* sensor) {
  HostSession* s = &engine->host;
  // The command memory and counters outlive the file's session record.
  voice::CommandCarry carry;
  voice::command_carry_take(&s->command_applier, &s->command_memory, &carry);
  host_session_destroy(s);
  host_session_init(s);
  voice::command_carry_give(carry, &s->command_applier, &s->command_memory);
  engine->host_media_path[0] = '\0';
  std::memset(&engine->last_snapshot, 0, sizeof engine->last_snapshot);
  engine->snapshots_taken = 0;
  if (sensor == nullptr && path != nullptr) {
    const size_t length = std::strlen(path);
    // A path that does not fit with its terminator leaves host_media_path empty, but the open
    // below still uses the full path.
    if (length < kEnginePathBytes) std::memcpy(engine->host_media_path, path, length + 1);
  }
  HostConfig config;
  host_config_build(&config, engine);
  engine->session_built = 1;
  engine->last_error.stage = 0;
  engine->last_error.detail_code = 0;
  const bool ok = sensor != nullptr ? host_open_sensor(s, sensor, &config) : host_open_file(s, path, &config);
  if (ok) {
    engine->open = 1;
    return MEDIA_OK;
  }
  engine->last_error.stage = s->stage != 0 ? s->stage : kHostStageInvalidConfiguration;
  return MEDIA_OPEN_FAILED;
}

}  // namespace media::core
