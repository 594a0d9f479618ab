/*
 * Opens, drives and closes an engine behind the C interface, in either host mode or player mode.
 * An open takes the caller's headers and path, hands them to the host open or to a player session
 * rebuilt in the engine's own storage, and turns a failure into the engine's last error. The open
 * flag then gates run, step, close and state, while session_built stays set after a close or
 * failed open. Run and stop serve player mode; step and the sensor open serve host mode.
 */
#include "engine/capi/c_open.h"

#include <cstdio>
#include <cstring>

#include "engine/host/host_callbacks.h"
#include "engine/host/host_commands.h"
#include "engine/host/host_gpu_video.h"
#include "engine/host/host_open.h"
#include "engine/host/host_picture.h"
#include "engine/host/host_step.h"
#include "engine/host/host_video.h"
#include "engine/base/module_budget.h"
#include "engine/base/utf8_text.h"
#include "engine/input/http_block_source.h"
#include "engine/input/open_explain.h"
#include "engine/platform/window/window_system.h"
#include "engine/player/player_events.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"
#include "engine/render/window_thread.h"

namespace media::core {

namespace {

constexpr uint32_t kOpenOptionsBytes = 16;
constexpr uint32_t kSensorConfigBytes = 48;
constexpr uint32_t kSensorFlagsAll = 15;
// Flags that only make sense when the GPU converts the picture; media_engine_open_sensor refuses
// either of them without kSensorGpuConversion.
constexpr uint32_t kSensorNeedsConversion = kSensorSixteenBit | kSensorLetterbox;
// 192 MiB, or 201,326,592 bytes: the part of the arena that media_engine_stats subtracts to report
// what the modules add.
constexpr uint64_t kPlayerBaseArenaBytes = 192ull << 20;

// The player hands frame records to a callback without a result.
void player_frame_trampoline(void* context, const MediaFrameInfo* frame) { frame_callback_thunk(context, frame); }

// Empties both header copies, then takes the caller's text: under 4,096
// bytes of strict UTF-8 that fits 4,096 UTF-16 units, else false (the
// copies stay empty).
bool take_request_headers(EngineHandle* engine, const MediaOpenOptions* options) {
  engine->request_headers[0] = 0;
  engine->request_headers_utf8[0] = '\0';
  if (options == nullptr || options->request_headers == nullptr || options->request_headers[0] == '\0') return true;
  const char* text = options->request_headers;
  // The scan stops at the limit, so an overlong or unterminated text is never read past it. With
  // 4,096 units, 4,095 bytes pass and 4,096 are refused, which leaves room for the terminator.
  uint32_t length = 0;
  while (length < kEngineHeaderUnits && text[length] != '\0') ++length;
  if (length >= kEngineHeaderUnits) return false;
  // UTF-8 never needs more UTF-16 units than it has bytes, so a text that passed the length test
  // fits; what fails here is malformed text. The first unit is cleared again because the
  // conversion may have written part of it.
  if (!utf8_to_utf16(text, engine->request_headers, kEngineHeaderUnits)) {
    engine->request_headers[0] = 0;
    return false;
  }
  // Copied only after the conversion succeeded, so both copies hold the same text or both are
  // empty. The extra byte is the terminator.
  std::memcpy(engine->request_headers_utf8, text, length + 1);
  return true;
}

// The engine threads a player session has running.
uint32_t player_running_threads(const player::PlayerSession* s) {
  // Each started flag counts as 0 or 1, so a session with the worker and voice threads but no
  // snapshot thread gives 2.
  return uint32_t(s->worker_thread.started) + uint32_t(s->voice_thread.started) +
         uint32_t(s->snapshot_thread.started);
}

}  // namespace

// True when no parent was configured, since there is nothing to check. With a parent set, a
// missing window system counts as not alive, so the open is refused rather than going on with an
// unchecked handle.
bool engine_parent_window_alive(const EngineHandle* engine) {
  const auto parent = static_cast<platform::WindowHandle>(reinterpret_cast<uintptr_t>(engine->config.parent_window));
  if (parent == 0) return true;
  platform::WindowSystem* system = render::window_process_system();
  return system != nullptr && platform::window_is_window(system, parent);
}

// Asks for the system meant for real windows when one will be shown or a parent is given.
// Offscreen output cancels show_window but not the parent: show_window 1 with offscreen and no
// parent takes the plain process system. The result may be null, which engine_open_player reports
// in words.
platform::WindowSystem* engine_window_system(const EngineHandle* engine) {
  const MediaEngineConfig& c = engine->config;
  const bool offscreen = (c.output_flags & MEDIA_OUTPUT_OFFSCREEN) != 0;
  if ((c.show_window != 0 && !offscreen) || c.parent_window != nullptr) {
    return render::window_process_system_for_windows();
  }
  return render::window_process_system();
}

// Starts from the defaults and overwrites what the engine configuration decides. Several fields
// point into the engine itself (headers, paths, wake phrase, cancel flag, speech renderer), so the
// engine must stay in place and keep those buffers unchanged while the session uses them.
void engine_player_open_config(EngineHandle* engine, player::PlayerOpenConfig* out) {
  const MediaEngineConfig& in = engine->config;
  player::PlayerOpenConfig& c = *out;
  // The defaults already are what a C-interface open wants of the rest: no
  // pause schedule, command or key script, key hook, resume table or
  // self-test; queued seeks and scrub previews on; a 4,000 ms listening
  // window; low-power pacing, a long worker idle and a 450 us spin; the
  // perception thread and the shared window thread.
  player::open_config_init(c);
  const bool offscreen = (in.output_flags & MEDIA_OUTPUT_OFFSCREEN) != 0;
  // Offscreen output wins over show_window. A window that is not shown is also not activated and
  // has its input locked.
  const bool shown = in.show_window != 0 && !offscreen;
  c.show_window = shown ? 1 : 0;
  c.activate_window = shown ? 1 : 0;
  c.lock_input = shown ? 0 : 1;
  c.http_cache_bytes = 0;
  // Empty text is passed as null here and for the two paths below, so the player sees one form of
  // "not given".
  c.http_extra_headers = engine->request_headers_utf8[0] != '\0' ? engine->request_headers_utf8 : nullptr;
  // The player gets the address, not the value, so a cancel requested while the open is running
  // can still be seen.
  c.open_cancel_flag = &engine->cancel_requested;
  c.run_limit_s = in.run_limit_seconds;
  c.subtitle_path = engine->subtitle_path[0] != '\0' ? engine->subtitle_path : nullptr;
  c.snapshot_folder = engine->snapshot_folder[0] != '\0' ? engine->snapshot_folder : nullptr;
  // A voice_input other than microphone or loopback becomes 0 instead of reaching the player as an
  // unknown source.
  c.voice_source = in.voice_input == MEDIA_VOICE_MICROPHONE || in.voice_input == MEDIA_VOICE_LOOPBACK
                       ? static_cast<uint8_t>(in.voice_input)
                       : 0;
  // The three wake fields come from one mode: push-to-talk gives required 0 and push_to_talk 1,
  // custom gives required 1 with the engine's phrase, and other modes give required 1 with a null
  // phrase.
  c.wake_word_required = in.wake_mode != MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  c.wake_phrase = in.wake_mode == MEDIA_WAKE_CUSTOM ? engine->wake_phrase : nullptr;
  c.push_to_talk = in.wake_mode == MEDIA_WAKE_PUSH_TO_TALK ? 1 : 0;
  // Constructed anew at each open, and handed over only when a speak callback exists. The thunk
  // receives the engine as its context, not the caller's own pointer.
  voice::speech_renderer_construct(&engine->speech_renderer);
  c.wake_renderer = nullptr;
  if (in.speak_callback != nullptr) {
    engine->speech_renderer.function = speech_synthesis_thunk;
    engine->speech_renderer.context = engine;
    engine->speech_renderer.voice_count = in.speak_voice_count;
    c.wake_renderer = &engine->speech_renderer;
  }
  c.module_mask = in.modules;
  c.frame_callback = in.frame_callback != nullptr ? player_frame_trampoline : nullptr;
  // The context is the engine, which frame_callback_thunk receives through the trampoline; without
  // a callback both fields are null.
  c.frame_callback_context = in.frame_callback != nullptr ? engine : nullptr;
  c.parent_window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(in.parent_window));
  // Zero sizes and format mean no offscreen output, so sizes left in the configuration have no
  // effect unless the offscreen flag is set.
  c.offscreen_width = offscreen ? in.output_width : 0;
  c.offscreen_height = offscreen ? in.output_height : 0;
  c.offscreen_format = offscreen ? sdk::host_gpu_output_format_code(in.output_format) : 0;
}

// Runs every check that can refuse the arguments before it touches the old session, so a bad path,
// parent window or subtitle path leaves that session as it was, with its unread events. Only then
// is the session rebuilt, configured and opened.
MediaResult engine_open_player(EngineHandle* engine, const char* path) {
  if (!utf8_to_utf16(path, engine->media_path_utf16, kEngineMediaPathUnits)) {
    engine->media_path_utf16[0] = 0;
    return MEDIA_BAD_ARGUMENT;
  }
  platform::WindowSystem* system = engine_window_system(engine);
  if (!engine_parent_window_alive(engine)) {
    // Reported at the renderer's stage, which owns the window; the text says why.
    char text[kLastErrorTextBytes];
    const auto parent = reinterpret_cast<uintptr_t>(engine->config.parent_window);
    if (system == nullptr) {
      std::snprintf(text, sizeof text, "parent window 0x%llx refused: no window system could be made",
                    static_cast<unsigned long long>(parent));
    } else if (system->backend == platform::WindowBackend::X11) {
      std::snprintf(text, sizeof text,
                    "parent window 0x%llx refused: not a window on the X display (an X window id is given with "
                    "bit 40 set)",
                    static_cast<unsigned long long>(parent));
    } else {
      std::snprintf(text, sizeof text,
                    "parent window 0x%llx refused: the headless window system has no such window (no display "
                    "reachable, or VELIO_WINDOW_BACKEND=headless)",
                    static_cast<unsigned long long>(parent));
    }
    last_error_store(&engine->last_error, kPlayerStageRenderer, 0);
    last_error_set_detail(&engine->last_error, text);
    return MEDIA_BAD_ARGUMENT;
  }
  engine->subtitle_path_utf16[0] = 0;
  if (engine->subtitle_path[0] != '\0' &&
      !utf8_to_utf16(engine->subtitle_path, engine->subtitle_path_utf16, kEngineSubtitlePathUnits)) {
    engine->subtitle_path_utf16[0] = 0;
    return MEDIA_BAD_ARGUMENT;
  }

  player::PlayerSession* s = engine_player_session(engine);
  // True from the second open on; the first uses the session already in the storage. The carry
  // must be taken before the destroy and given back after the init, because the new session is
  // built over the old one's bytes and anything not carried is lost.
  if (engine->session_built != 0) {
    // The command memory and counters belong to the engine, not the file.
    voice::CommandCarry carry;
    voice::command_carry_take(&s->command_applier, &s->command_memory, &carry);
    player::player_session_destroy(s);
    s->~PlayerSession();
    s = player::player_session_init(engine->player_session_storage, nullptr);
    voice::command_carry_give(carry, &s->command_applier, &s->command_memory);
  }
  player::PlayerOpenConfig config;
  engine_player_open_config(engine, &config);

  // Set before the open is tried, so that even a failed open leaves its events readable and makes
  // the next open rebuild the session.
  engine->session_built = 1;
  engine->last_error.stage = 0;
  engine->last_error.detail_code = 0;
  if (player::player_open(s, path, &config)) {
    engine->open = 1;
    return MEDIA_OK;
  }
  // Stage and detail are read before the session is closed below. A failure that recorded no stage
  // is reported as kPlayerStageOpenSource.
  const uint32_t stage = s->stage.load();
  last_error_store(&engine->last_error, stage != 0 ? stage : kPlayerStageOpenSource, s->detail.load());
  // A URL that did not open: the server's answer in words, which its code
  // (an HTTP status, or the transport's error as an HRESULT) leaves unsaid.
  if (stage == kPlayerStageOpenSource && s->source_kind == 1 && s->detail.load() != kDetailAborted) {
    char text[kLastErrorTextBytes];
    platform::windows::http_failure_text(s->http_source.last_http_status, s->http_source.last_error, text,
                                         sizeof text);
    if (text[0] != '\0') last_error_set_detail(&engine->last_error, text);
  }
  // Closes but does not destroy: the session object stays in the storage for event polling and
  // statistics until the next open replaces it.
  player::player_session_close(s);
  return MEDIA_OPEN_FAILED;
}

}  // namespace media::core

// The exports, at global scope with C linkage from their declarations.
using Engine = media::core::EngineHandle;
using media::core::engine_from_public;
using media::core::engine_player_session;

MediaResult media_engine_open(::EngineHandle* handle, const char* path) {
  return media_engine_open_ex(handle, path, nullptr);
}

// The state is checked before the headers are taken, so a refused call on an open engine cannot
// alter header text the running session points to. Null options mean no extra headers.
MediaResult media_engine_open_ex(::EngineHandle* handle, const char* path, const MediaOpenOptions* options) {
  if (handle == nullptr || path == nullptr) return MEDIA_BAD_ARGUMENT;
  if (options != nullptr && options->struct_size != media::core::kOpenOptionsBytes) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (!media::core::engine_live(engine) || engine->open != 0) return MEDIA_WRONG_STATE;
  if (!media::core::take_request_headers(engine, options)) return MEDIA_BAD_ARGUMENT;

  // Drops the words of an earlier failure, so they cannot be shown beside this open's stage and
  // code.
  engine->last_error.detail_present = 0;
  engine->last_error.detail_text[0] = '\0';
  media::core::engine_open_begin(engine);
  const MediaResult result = engine->host_mode != 0 ? media::core::engine_open_host(engine, path, nullptr)
                                                    : media::core::engine_open_player(engine, path);
  // Ends the bracket begun by engine_open_begin on every result, and before the explanation, which
  // needs to know whether the open was cancelled. Only MEDIA_OPEN_FAILED is explained; a refused
  // argument keeps the detail set where it was found.
  const bool cancelled = media::core::engine_open_end(engine);
  if (result == MEDIA_OPEN_FAILED) media::input::open_explain_failure(&engine->last_error, &engine->probe, path, cancelled);
  return result;
}

// Fills in struct_size, which media_engine_open_sensor compares with its fixed 48 bytes; a record
// that is only zeroed would be refused.
void media_sensor_config_init(MediaSensorConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->struct_size = sizeof *config;
}

MediaResult media_engine_open_sensor(::EngineHandle* handle, const MediaSensorConfig* config) {
  if (handle == nullptr || config == nullptr || config->struct_size != media::core::kSensorConfigBytes) {
    return MEDIA_BAD_ARGUMENT;
  }
  Engine* engine = engine_from_public(handle);
  if (engine->open != 0 || engine->host_mode == 0) return MEDIA_WRONG_STATE;
  const uint32_t flags = config->sensor_flags;
  // The known flags fill the low four bits, so 15 passes and 16, an unknown bit, is refused.
  if (flags > media::core::kSensorFlagsAll) return MEDIA_BAD_ARGUMENT;
  if ((flags & media::core::kSensorNeedsConversion) != 0 && (flags & media::core::kSensorGpuConversion) == 0) {
    return MEDIA_BAD_ARGUMENT;
  }
  engine->sensor_flags = flags;
  media::core::last_error_clear(&engine->last_error);
  const media::core::HostSensorParams params{config->width,         config->height,        config->audio_rate,
                                             config->audio_channels, config->field_of_view, config->mic_spacing};
  // A null path together with the parameters is what tells this host open from a file open, which
  // passes a path and null parameters.
  const MediaResult opened = media::core::engine_open_host(engine, nullptr, &params);
  if (opened != MEDIA_OK) return opened;
  return media::core::host_sensor_gpu_setup(engine, flags, config->gpu_output_width, config->gpu_output_height);
}

MediaResult media_engine_run(::EngineHandle* handle) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (engine->open == 0 || engine->host_mode != 0) return MEDIA_WRONG_STATE;
  media::player::PlayerSession* s = engine_player_session(engine);
  // A false return covers both real failures and the run limit, so the stage decides. The run
  // limit returns MEDIA_OK and leaves the last error untouched.
  if (media::player::player_run_loop(s)) return MEDIA_OK;
  const uint32_t stage = s->stage.load();
  // Reaching the configured run limit is how a bounded run ends.
  if (stage == media::core::kPlayerStageRunLimit) return MEDIA_OK;
  media::core::last_error_store(&engine->last_error, stage, s->detail.load());
  return MEDIA_RUN_FAILED;
}

// Needs a live engine but not an open one, and does nothing in host mode, where the caller's own
// steps drive playback.
void media_engine_stop(::EngineHandle* handle) {
  if (handle == nullptr) return;
  Engine* engine = engine_from_public(handle);
  if (!media::core::engine_live(engine) || engine->host_mode != 0) return;
  media::player::PlayerSession* s = engine_player_session(engine);
  // The flag is stored before the wake, so a loop woken by it finds the request instead of going
  // back to wait.
  s->stop_requested.store(1, std::memory_order_release);
  media::player::presentation_wake(s);
}

MediaResult media_engine_step(::EngineHandle* handle, int64_t host_time) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (engine->open == 0 || engine->host_mode == 0) return MEDIA_WRONG_STATE;
  return media::core::host_engine_step(engine, host_time);
}

// Ends the session but leaves session_built set, so media_engine_poll_event can still drain
// events. A second close finds open at 0 and returns MEDIA_WRONG_STATE.
MediaResult media_engine_close(::EngineHandle* handle) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) {
    // The converter is closed while the host session still exists.
    media::render::gpu_frame_converter_close(&engine->frame_converter);
    media::core::host_session_close(&engine->host);
  } else {
    media::player::player_session_close(engine_player_session(engine));
  }
  engine->open = 0;
  return MEDIA_OK;
}

MediaResult media_engine_state(::EngineHandle* handle, MediaState* state) {
  if (handle == nullptr || state == nullptr) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  // Clears the record first, so fields that player mode does not fill read as zero.
  std::memset(state, 0, sizeof *state);
  if (engine->host_mode != 0) {
    media::core::host_get_state(&engine->host, state);
    return MEDIA_OK;
  }
  const media::player::PlayerStateCopy copy = media::player::player_copy_state(engine_player_session(engine));
  state->position = copy.position;
  state->duration = copy.duration;
  state->paused = copy.paused;
  state->muted = copy.muted;
  state->volume = copy.volume;
  state->speed = copy.speed;
  state->frames_shown = copy.pictures_presented;
  state->frames_dropped = copy.pictures_dropped;
  // Player mode reports a fixed view: no magnification, centred at half the width and height.
  state->zoom = 1.0f;
  state->center_x = 0.5f;
  state->center_y = 0.5f;
  return MEDIA_OK;
}

// Works on a live engine whether or not it is open. Before the first open it gives the module mask
// and zeros; after a close it still reads the session left in storage.
MediaResult media_engine_stats(::EngineHandle* handle, MediaStats* stats) {
  if (handle == nullptr || stats == nullptr) return MEDIA_BAD_ARGUMENT;
  Engine* engine = engine_from_public(handle);
  if (!media::core::engine_live(engine)) return MEDIA_WRONG_STATE;
  std::memset(stats, 0, sizeof *stats);
  stats->modules = engine->config.modules;
  if (engine->session_built == 0) return MEDIA_OK;
  if (engine->host_mode != 0) {
    const media::core::HostSession* h = &engine->host;
    media::core::host_get_stats(h, stats);
    // Written again because host_get_stats has been given the whole record to fill.
    stats->modules = engine->config.modules;
    stats->frame_records = h->publish_sequence;
    stats->frame_records_dropped = h->frame_records_dropped;
  } else {
    const media::player::PlayerSession* s = engine_player_session(engine);
    // Without a main arena both arena figures stay zero from the clearing above.
    if (s->main_arena != nullptr) {
      stats->arena_bytes = s->main_arena->capacity;
      stats->arena_used = s->main_arena->used;
    }
    // Computed from the configured modules, not measured: a total of 200 MiB would give 8 MiB. The
    // subtraction is unsigned, so the total must not be below the 192 MiB base.
    stats->module_arena_bytes =
        media::core::engine_arena_bytes(engine->config.modules) - media::core::kPlayerBaseArenaBytes;
    stats->threads = media::core::player_running_threads(s);
    const media::player::PlayerStateCopy copy = media::player::player_copy_state(s);
    stats->frames_shown = copy.pictures_presented;
    stats->frames_dropped = copy.pictures_dropped;
    stats->frame_records = s->frame_sequence;
    stats->frame_records_dropped = s->frames_dropped.load(std::memory_order_relaxed);
    stats->heard_ignored = s->voice.hear_gate.ignored + s->voice.audio_gate.ignored;
    stats->wake_templates = s->voice.template_count;
  }
  // These counters live in the engine, so they carry on when a new open rebuilds the session.
  stats->commands = engine->commands_seen;
  stats->commands_refused = engine->commands_refused;
  return MEDIA_OK;
}

// Returns 0 for a null handle or an engine that is not open. Player mode gives a constant; only
// host mode asks its session.
uint32_t media_query_video_decoder(::EngineHandle* handle) {
  if (handle == nullptr) return 0;
  Engine* engine = engine_from_public(handle);
  if (engine->open == 0) return 0;
  if (engine->host_mode == 0) return media::core::kHostDecoderGpu;
  return media::core::host_video_decoder_kind(&engine->host);
}
