/*
 * Builds, checks and tears down one engine inside memory the caller owns, and carries the C
 * exports around that life cycle. Creation checks a private copy of the configuration before it
 * constructs anything in the storage; destruction closes what is open, takes the parts apart in a
 * fixed order and zeroes the record, which marks the storage as holding no engine. Two atomic
 * flags connect an open with a cancel from another thread: the open runs between engine_open_begin
 * and engine_open_end, and a cancel is recorded only while the first flag is set.
 */
#include "engine/host/engine_handle.h"

#include <cstring>
#include <new>

#include "engine/base/arena.h"
#include "engine/base/module_budget.h"
#include "engine/base/utf8_text.h"
#include "engine/player/player_session.h"

namespace media::core {

namespace {

constexpr uint32_t kSampleRateMin = 8000;
constexpr uint32_t kSampleRateMax = 192000;
constexpr uint32_t kOutputSideMin = 16;
constexpr uint32_t kOutputSideMax = 8192;

// A phrase of spaces and tabs only cannot be spoken; one that is not
// well-formed UTF-8 cannot be read as words.
bool wake_phrase_usable(const char* phrase) {
  uint32_t length = 0;
  bool audible = false;
  while (length < kEngineWakePhraseBytes && phrase[length] != '\0') {
    if (phrase[length] != ' ' && phrase[length] != '\t') audible = true;
    ++length;
  }
  // The scan stops at the end of the array, so a phrase with no terminator reaches length 32 and
  // fails the limit of 31 bytes.
  return length >= 1 && length <= kEngineWakePhraseBytes - 1 && audible && utf8_text_valid(text_view(phrase, length));
}

}  // namespace

MediaResult engine_config_check(const MediaEngineConfig* c) {
  if (c->modules > kModuleMaskAll) return MEDIA_BAD_ARGUMENT;
  if (config_arena_bytes(c) == 0) return MEDIA_BAD_ARGUMENT;

  const bool host = c->mode == MEDIA_MODE_HOST;
  const bool offscreen = (c->output_flags & MEDIA_OUTPUT_OFFSCREEN) != 0;
  if (host && c->parent_window != nullptr) return MEDIA_BAD_ARGUMENT;
  if (c->output_flags > MEDIA_OUTPUT_OFFSCREEN) return MEDIA_BAD_ARGUMENT;
  if (offscreen) {
    if (c->parent_window != nullptr) return MEDIA_BAD_ARGUMENT;
    if (c->output_width < kOutputSideMin || c->output_width > kOutputSideMax) return MEDIA_BAD_ARGUMENT;
    if (c->output_height < kOutputSideMin || c->output_height > kOutputSideMax) return MEDIA_BAD_ARGUMENT;
  }
  if (c->output_format > MEDIA_OUTPUT_RGBA16F) return MEDIA_BAD_ARGUMENT;
  if (c->output_format != MEDIA_OUTPUT_RGBA8 && !offscreen) return MEDIA_BAD_ARGUMENT;

  if (c->wake_mode > MEDIA_WAKE_CUSTOM) return MEDIA_BAD_ARGUMENT;
  if (c->wake_mode == MEDIA_WAKE_CUSTOM && !wake_phrase_usable(c->wake_phrase)) return MEDIA_BAD_ARGUMENT;

  if (c->voice_input > MEDIA_VOICE_PUSHED) return MEDIA_BAD_ARGUMENT;
  if (c->mode != MEDIA_MODE_PLAYER && c->mode != MEDIA_MODE_HOST) return MEDIA_BAD_ARGUMENT;
  // Pushed voice belongs to host mode alone, and host mode accepts nothing else but off; the other
  // inputs are left to the player.
  if (host && c->voice_input != MEDIA_VOICE_OFF && c->voice_input != MEDIA_VOICE_PUSHED) return MEDIA_BAD_ARGUMENT;
  if (!host && c->voice_input == MEDIA_VOICE_PUSHED) return MEDIA_BAD_ARGUMENT;

  // Only host mode has its audio format checked here. A rate of zero skips the range test, so a
  // host may leave it unset; 8000 and 192000 themselves pass.
  if (host) {
    if (c->channels > 2) return MEDIA_BAD_ARGUMENT;
    if (c->sample_rate != 0 && (c->sample_rate < kSampleRateMin || c->sample_rate > kSampleRateMax)) {
      return MEDIA_BAD_ARGUMENT;
    }
  }
  return MEDIA_OK;
}

EngineHandle* engine_init(void* storage) {
  // Value-initialisation zeroes every field, the atomics included.
  EngineHandle* engine = new (storage) EngineHandle();
  // The ring records point into blocks of this same handle, so a constructed engine must stay at
  // its address and cannot be copied elsewhere as bytes.
  if (!spsc_ring_create_in(&engine->host_commands, engine->host_command_storage, sizeof(engine->host_command_storage),
                      kHostCommandSlots, sizeof(QueuedCommand)) ||
      !spsc_ring_create_in(&engine->host_events, engine->host_event_storage, sizeof(engine->host_event_storage),
                      kHostEventSlots, sizeof(EventSlot))) {
    return nullptr;
  }
  sdk::host_gpu_video_init(&engine->host_gpu_video);
  voice::speech_renderer_construct(&engine->speech_renderer);
  host_session_init(&engine->host);
  player::player_session_init(engine->player_session_storage, nullptr);
  voice::speech_voice_list_construct(&engine->speech_voices);
  render::gpu_frame_converter_init(&engine->frame_converter);
  return engine;
}

player::PlayerSession* engine_player_session(EngineHandle* engine) {
  // The block is declared as bytes but holds an object constructed in place, so launder is needed
  // to get a valid pointer to that object.
  return std::launder(reinterpret_cast<player::PlayerSession*>(engine->player_session_storage));
}

const player::PlayerSession* engine_player_session(const EngineHandle* engine) {
  return std::launder(reinterpret_cast<const player::PlayerSession*>(engine->player_session_storage));
}

void engine_destroy(EngineHandle* engine) {
  // A constructed session's seek generation is at least 1; storage that an
  // earlier destroy zeroed has none to tear down (its file field 0 is no
  // file of ours).
  if (engine->host.seek_generation != 0) {
    player::PlayerSession* player = engine_player_session(engine);
    if (engine->open != 0) {
      if (engine->host_mode != 0) {
        // The converter is closed here ahead of the session and again below, where the call also
        // covers an engine that is not open. Closing must therefore accept a converter that is
        // already closed.
        render::gpu_frame_converter_close(&engine->frame_converter);
        host_session_close(&engine->host);
      } else {
        player::player_session_close(player);
      }
    }
    engine->open = 0;
    // The converter, the engine's own voices, the player session, the host
    // session and last the host's decode adapter, whose device the host
    // session's pictures may still name until the session is gone.
    render::gpu_frame_converter_close(&engine->frame_converter);
    voice::speech_voices_release(&engine->speech_voices);
    player::player_session_destroy(player);
    // The object was constructed in place, so no delete will end its life; the destructor has to
    // be called by hand, after player_session_destroy has used the object.
    player->~PlayerSession();
    host_session_destroy(&engine->host);
    sdk::host_gpu_video_destroy(&engine->host_gpu_video);
  }
  // Clears seek_generation and config.struct_size among the rest: a second destroy then skips the
  // teardown, and engine_live returns false.
  std::memset(static_cast<void*>(engine), 0, sizeof(EngineHandle));
}

void engine_open_begin(EngineHandle* engine) {
  // The old request is cleared before the mark is set. In the other order, a cancel arriving
  // between the two stores would be wiped out and the open would run on.
  engine->cancel_requested.store(0);
  engine->open_in_progress.store(1);
}

bool engine_open_end(EngineHandle* engine) {
  // Dropping the mark first makes later cancels find no open to stop. The exchange reads and
  // clears the request in one step, so a cancel is reported once.
  engine->open_in_progress.store(0);
  return engine->cancel_requested.exchange(0) != 0;
}

}  // namespace media::core

// The exports, at global scope with C linkage from their declarations. Inside
// the engine the handle is media::core::EngineHandle; callers see only the
// incomplete ::EngineHandle.
using media::core::config_working_copy;
using media::core::engine_config_check;
using media::core::engine_from_public;
using media::core::engine_init;
using media::core::engine_to_public;
using media::core::kEnginePathBytes;
using media::core::kEngineStorageAlignment;
using media::core::kEngineStorageBytes;
using media::core::kEngineWakePhraseBytes;

uint32_t media_api_version(void) { return media::core::kEngineApiVersion; }

uint64_t media_engine_storage_bytes(void) { return kEngineStorageBytes; }

uint64_t media_engine_storage_alignment(void) { return kEngineStorageAlignment; }

void media_engine_config_init(MediaEngineConfig* config) {
  if (config == nullptr) return;
  // Fields not set below stay zero, which leaves the parent window and subtitle path null and the
  // output flags clear.
  std::memset(config, 0, sizeof(*config));
  config->struct_size = sizeof(MediaEngineConfig);
  config->modules = MEDIA_MODULE_ALL;
  config->wake_mode = MEDIA_WAKE_WORD;
  config->voice_input = MEDIA_VOICE_OFF;
  config->show_window = 1;
  config->mode = MEDIA_MODE_PLAYER;
  config->sample_rate = 48000;
  config->channels = 2;
}

MediaResult media_engine_create(const MediaEngineConfig* config, void* storage, uint64_t storage_bytes,
                                ::EngineHandle** out) {
  MediaEngineConfig copy;
  // The argument and storage checks all come before engine_init, so a call they refuse constructs
  // nothing and leaves out unwritten.
  if (out == nullptr || !config_working_copy(config, &copy)) return MEDIA_BAD_ARGUMENT;
  const MediaResult checked = engine_config_check(&copy);
  if (checked != MEDIA_OK) return checked;

  if (storage == nullptr || storage_bytes < kEngineStorageBytes ||
      reinterpret_cast<uintptr_t>(storage) % kEngineStorageAlignment != 0) {
    return MEDIA_BAD_STORAGE;
  }

  // Copied out before the storage is touched: the caller's texts may even
  // lie inside it.
  char subtitle[kEnginePathBytes];
  // The longest accepted path is 1023 bytes plus its terminator. A longer one is refused rather
  // than cut, since a shortened path would name another file.
  uint32_t subtitle_length = 0;
  if (copy.subtitle_path != nullptr) {
    while (subtitle_length < kEnginePathBytes && copy.subtitle_path[subtitle_length] != '\0') ++subtitle_length;
    if (subtitle_length >= kEnginePathBytes) return MEDIA_BAD_ARGUMENT;
    std::memcpy(subtitle, copy.subtitle_path, subtitle_length);
  }
  subtitle[subtitle_length] = '\0';

  auto* engine = engine_init(storage);
  if (engine == nullptr) return MEDIA_BAD_STORAGE;  // fixed ring shapes: does not happen
  // The caller's text need not outlive this call, so the stored configuration must not keep a
  // pointer to it; the handle holds its own copy.
  copy.subtitle_path = nullptr;
  engine->config = copy;
  engine->host_mode = copy.mode == MEDIA_MODE_HOST ? 1 : 0;
  std::memcpy(engine->wake_phrase, copy.wake_phrase, kEngineWakePhraseBytes);
  // The phrase was checked only for the custom wake mode; in the other modes its 32 bytes may hold
  // no terminator, so one is forced here.
  engine->wake_phrase[kEngineWakePhraseBytes - 1] = '\0';
  std::memcpy(engine->subtitle_path, subtitle, subtitle_length + 1);
  *out = engine_to_public(engine);
  return MEDIA_OK;
}

void media_engine_destroy(::EngineHandle* handle) {
  if (handle == nullptr) return;
  media::core::engine_destroy(engine_from_public(handle));
}

uint32_t media_engine_last_error(const ::EngineHandle* handle, uint32_t* detail) {
  if (handle == nullptr) {
    if (detail != nullptr) *detail = 0;
    return 0;
  }
  const auto* engine = engine_from_public(handle);
  if (detail != nullptr) *detail = engine->last_error.detail_code;
  return engine->last_error.stage;
}

MediaResult media_engine_last_error_text(const ::EngineHandle* handle, char* buffer, uint64_t buffer_size) {
  if (handle == nullptr || buffer == nullptr || buffer_size == 0) return MEDIA_BAD_ARGUMENT;
  const auto* engine = engine_from_public(handle);
  // Destroyed storage is refused here, whereas media_engine_last_error simply reads zeros from it.
  if (!media::core::engine_live(engine)) return MEDIA_WRONG_STATE;
  media::core::last_error_format(&engine->last_error, engine->host_mode, buffer, buffer_size);
  return MEDIA_OK;
}

void media_engine_cancel_open(::EngineHandle* handle) {
  if (handle == nullptr) return;
  auto* engine = engine_from_public(handle);
  // Outside an open the call does nothing, so an early cancel does not stop the next open.
  if (engine->open_in_progress.load() != 0) engine->cancel_requested.store(1);
}
