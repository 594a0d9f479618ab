// EngineHandle: one engine, built in place in storage the caller provides (of
// the size and alignment that media_engine_storage_bytes and
// media_engine_storage_alignment report). The C interface's handle pointer is
// that storage's address. Creating an engine allocates nothing and starts no
// thread; the mode (player or host) is fixed at creation.
//
// Threads: create, destroy and every other call run on the thread that owns
// the handle and never overlap; only media_engine_cancel_open (and, in player
// mode, media_engine_stop) may come from other threads, which is why the open
// flags are atomic.
//
// The handle holds what the engine's parts need across opens. Parts that later
// areas build (the host and player sessions, the host GPU decode adapter, the
// speech voices, the GPU frame converter) join this record; the storage size
// stays fixed so that callers never need to change.
//
// The record sits with the host session rather than with the entry points
// (engine/capi): the host mode's open, step, command drain, snapshots and
// callbacks work on the whole handle.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/host/host_gpu_video.h"
#include "engine/host/host_session.h"
#include "engine/base/engine_records.h"
#include "engine/base/media_result.h"
#include "engine/base/spsc_ring.h"
#include "engine/render/gpu_frame_converter.h"
#include "engine/voice/speech_voices.h"
#include "velio/velio.h"

namespace media::player {
struct PlayerSession;
}

namespace media::core {

inline constexpr uint64_t kEngineStorageBytes = MEDIA_ENGINE_STORAGE_BYTES;
inline constexpr uint64_t kEngineStorageAlignment = MEDIA_ENGINE_STORAGE_ALIGNMENT;
inline constexpr uint32_t kEngineApiVersion = MEDIA_API_VERSION;
static_assert(kEngineStorageBytes == 1076672 && kEngineStorageAlignment == 64);

inline constexpr uint32_t kEnginePathBytes = 1024;       // UTF-8 paths, terminator included
inline constexpr uint32_t kEngineWakePhraseBytes = 32;
inline constexpr uint32_t kEngineSnapshotFolderBytes = 512;
inline constexpr uint32_t kEngineHeaderUnits = 4096;     // UTF-16 request headers
inline constexpr uint32_t kEngineMediaPathUnits = 2048;  // UTF-16
inline constexpr uint32_t kEngineSubtitlePathUnits = 1024;

inline constexpr uint32_t kHostCommandSlots = 32;
inline constexpr uint32_t kHostEventSlots = 64;

// The last memory snapshot of the host mode.
struct HostMemorySnapshot {
  uint8_t ok;
  uint32_t width;
  uint32_t height;
  int64_t pts;
  uint64_t frame_hash;
  char path[512];
};
static_assert(sizeof(HostMemorySnapshot) == 544);

struct alignas(64) EngineHandle {
  // The configuration copy: always the full 176-byte form, its subtitle
  // pointer cleared (the text is copied below). Later calls that change the
  // wake settings act on this copy.
  MediaEngineConfig config;
  char wake_phrase[kEngineWakePhraseBytes];  // the last byte always zero
  char subtitle_path[kEnginePathBytes];      // empty when none

  uint8_t open;           // an open succeeded and no close followed
  uint8_t session_built;  // an open was attempted at least once; never cleared
  uint8_t host_mode;      // fixed at creation
  uint32_t sensor_flags;  // of the last media_engine_open_sensor

  char host_media_path[kEnginePathBytes];  // of the last host open; empty for a sensor
  uint32_t commands_seen;
  uint32_t commands_refused;

  EngineLastError last_error;

  HostMemorySnapshot host_memory_snapshot;
  char snapshot_folder[kEngineSnapshotFolderBytes];
  MediaSnapshotInfo last_snapshot;
  uint32_t snapshots_taken;

  MediaProbeResult probe;  // explains a failed local open

  uint16_t request_headers[kEngineHeaderUnits];  // of the last open_ex; empty when none
  // The same headers as the player's HTTP source reads them (UTF-8): the
  // session borrows this copy for as long as it runs.
  char request_headers_utf8[kEngineHeaderUnits];

  // Set for the duration of media_engine_open_ex. `cancel_requested` is
  // written by media_engine_cancel_open on any thread and consumed by the
  // open with an exchange.
  std::atomic<uint8_t> open_in_progress;
  std::atomic<uint8_t> cancel_requested;

  // Host rings: commands from the queueing exports to media_engine_step,
  // events from the step to media_engine_poll_event. Each ring's header and
  // slots live in the storage blocks below; the ring records point there.
  SpscRing host_commands;
  SpscRing host_events;
  uint32_t host_events_dropped;  // since the last stored event
  alignas(64) uint8_t host_command_storage[sizeof(SpscRingHeader) + kHostCommandSlots * sizeof(QueuedCommand)];
  alignas(64) uint8_t host_event_storage[sizeof(SpscRingHeader) + kHostEventSlots * sizeof(EventSlot)];

  uint16_t media_path_utf16[kEngineMediaPathUnits];        // filled by the player open
  uint16_t subtitle_path_utf16[kEngineSubtitlePathUnits];  // filled by the player open

  // Host mode: the GPU decode adapter (offscreen output), the session, and
  // the renderer of custom wake phrases that host_config_build sets for it.
  sdk::HostGpuVideo host_gpu_video;
  voice::SpeechRenderer speech_renderer;
  HostSession host;
  // Converts pushed host pictures on a device of its own.
  render::GpuFrameConverter frame_converter;

  // The player session, constructed in place here by player_session_init
  // (engine/player) and taken apart by player_session_destroy.
  alignas(64) uint8_t player_session_storage[kPlayerSessionStorageBytes];
  // The engine's own installed voices, for custom wake phrases in host mode
  // when no speak callback is configured; empty until listed.
  voice::SpeechVoiceList speech_voices;
};
static_assert(sizeof(EngineHandle) <= kEngineStorageBytes);
static_assert(alignof(EngineHandle) <= kEngineStorageAlignment);

inline EngineHandle* engine_from_public(::EngineHandle* handle) { return reinterpret_cast<EngineHandle*>(handle); }
inline const EngineHandle* engine_from_public(const ::EngineHandle* handle) {
  return reinterpret_cast<const EngineHandle*>(handle);
}
inline ::EngineHandle* engine_to_public(EngineHandle* engine) { return reinterpret_cast<::EngineHandle*>(engine); }

// False for storage that media_engine_destroy zeroed (or that was never
// created): create forces the configuration copy's size to 176, and destroy
// clears it with the rest, so no later call takes such storage for a closed
// player engine.
inline bool engine_live(const EngineHandle* engine) { return engine->config.struct_size != 0; }

// Constructs every part of the handle in `storage` (at least
// kEngineStorageBytes, 64-byte aligned): every field zero, both host rings
// empty. Allocates nothing, opens no device, starts no thread.
EngineHandle* engine_init(void* storage);

// The player session in the handle's block (constructed by engine_init).
player::PlayerSession* engine_player_session(EngineHandle* engine);
const player::PlayerSession* engine_player_session(const EngineHandle* engine);

// Closes an open engine, destroys every part and zeroes the record, so that a
// second destroy of the same storage does nothing.
void engine_destroy(EngineHandle* engine);

// The configuration checks of media_engine_create over a 176-byte working
// copy, in their order: 0 or 1 (MEDIA_BAD_ARGUMENT).
MediaResult engine_config_check(const MediaEngineConfig* copy);

// The open's side of cancellation: begin clears the cancel request and marks
// an open in progress; end clears the mark and takes the cancel request
// (true when media_engine_cancel_open came during the open).
void engine_open_begin(EngineHandle* engine);
bool engine_open_end(EngineHandle* engine);

}  // namespace media::core
