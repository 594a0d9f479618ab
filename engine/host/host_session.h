// HostSession: the whole state of the host-driven mode, in which the engine
// owns no thread and the host supplies the time, steps through an opened
// file or pushes sensor pictures and sound, and pulls processed sound. One
// session lives inside every EngineHandle and is used only in host mode.
//
// Threads: every field belongs to the host's threads that call open, step,
// ingest and pump; the engine does not serialise them. Two threads meet only
// through these words, one writer each:
//   output_ring                 producer: step or ingest; consumer: pump
//   requested_epoch, base time  written by the seek (and the open)
//   applied epochs              written by the pump (and the open)
//   underrun_frames, sensor_audio_dropped   atomic adds
// The audio clock is published by the pump and read by any thread through
// its sequence counter.
//
// Lifecycle: host_session_init (engine creation, and every open after
// host_session_destroy) -> open -> steps -> host_session_close -> open ...
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/audio/audio_clock.h"
#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/frame_ring.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/resampler.h"
#include "engine/audio/sound_direction.h"
#include "engine/audio/spectrum_analyser.h"
#include "engine/audio/time_stretch.h"
#include "engine/base/arena.h"
#include "engine/host/host_callbacks.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_view.h"
#include "engine/host/host_picture_state.h"
#include "engine/host/host_voice.h"
#include "engine/base/media_result.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/perception/motion_flow.h"
#include "engine/player/quick_fix.h"
#include "engine/perception/scene_cut.h"
#include "engine/subtitles/host_subtitle_slots.h"
#include "engine/video/h264_slice.h"
#include "engine/video/hevc_slice.h"
#include "engine/voice/command_records.h"
#include "engine/voice/speech_renderer.h"
#include "velio/velio.h"

namespace media::engine {
struct HostGpu;  // the host GPU decode adapter's interface
}
namespace media::render {
struct SnapshotScratch;  // the snapshot writer's row and file buffers
}

namespace media::core {

struct EngineHandle;

inline constexpr uint32_t kHostFrameSlots = 12;
inline constexpr uint32_t kHostAudioEntries = 8;
inline constexpr uint32_t kHostSampleSlots = 64;
inline constexpr uint32_t kHostTrackListEntries = 17;
inline constexpr uint32_t kHostBannerBytes = 96;
inline constexpr uint32_t kHostWorkFrames = 8192;          // of the 256 KiB float work buffer at 8 channels
inline constexpr uint32_t kHostWorkFloats = 65536;         // 256 KiB
inline constexpr uint32_t kHostConverterFrames = 4096;     // converter output, output channels each
inline constexpr uint32_t kHostStretchFrames = 1024;       // between ring and stretcher
inline constexpr uint32_t kHostOutputRingFrames = 32768;
inline constexpr uint32_t kHostSensorAudioFrames = 1024;
inline constexpr int64_t kHostTimeNone = INT64_MIN;
inline constexpr int64_t kHostUnitsPerSecond = 10000000;

// The host configuration, built from the handle's configuration copy by
// host_config_build. A null trampoline means the host gave no such callback.
struct HostConfig {
  uint32_t modules;
  uint32_t sample_rate;               // output rate, 48000 when the configuration says 0
  uint32_t channels;                  // output channels, 2 when the configuration says 0
  uint32_t run_limit_seconds;         // 0 none
  const char* subtitle_path;          // the handle's copy; null when empty
  uint8_t voice_pushed;               // voice_input is MEDIA_VOICE_PUSHED
  uint8_t wake_word_required;
  uint8_t push_to_talk;
  const char* wake_phrase;            // the handle's copy with the custom wake mode, else null
  const voice::SpeechRenderer* speech_renderer;  // the handle's; null when none
  HostPictureThunk picture_thunk;
  void* picture_context;
  HostVideoDecoderThunk video_decoder_thunk;
  HostAudioDecoderThunk audio_decoder_thunk;
  void* decoder_context;              // the engine handle
  HostFrameThunk frame_thunk;
  void* frame_context;
  engine::HostGpu* host_gpu;          // offscreen output only; null: no GPU decoding
};

// One of the twelve picture slots. Free when neither waiting nor a reference.
struct HostFrameSlot {
  uint8_t* plane_y;                   // the main arena's; CPU decoder and sensor only
  uint8_t* plane_u;
  uint8_t* plane_v;
  int64_t pts;
  int64_t duration;
  uint32_t epoch;
  uint32_t sequence;
  uint8_t waiting;
  uint8_t reference;
  uint8_t planes_decoded;
  uint64_t gpu_picture;               // surface index low 32 bits, generation high 32 bits
  uint8_t gpu_output_held;
  uint8_t gpu_reference_held;
};

// A playable sound track of the opened file.
struct HostAudioEntry {
  uint32_t track_index;
  uint32_t track_id;
  uint32_t sample_rate;
  uint32_t channels;
  uint8_t codec;                      // input::CodecId: AAC, Opus or PCM
  audio::AudioResampler* converter;   // the main arena's; null when rate and channels equal the output's
  char language[4];                   // normalised three letters, or zeros
};

// One entry of the track list behind media_engine_track_info (host mode).
struct HostTrackEntry {
  uint32_t track_id;      // 0 for the sidecar subtitle entry
  uint8_t kind;           // 1 video, 2 audio, 3 text
  uint8_t codec;          // input::CodecId
  char language[4];       // three lower-case letters, or zeros
  char name[32];          // the last byte always zero
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t width;
  uint32_t height;
  uint8_t usable;         // the session plays or shows the track
  uint8_t enabled;
  uint8_t is_video;
  uint8_t audio_index;    // 0xFF none
  uint8_t subtitle_index; // 0xFF none
};

// The sensor of a sensor open, as the caller described it.
struct HostSensorParams {
  uint32_t width;
  uint32_t height;
  uint32_t audio_rate;
  uint32_t audio_channels;
  float field_of_view;
  float mic_spacing;
};

enum HostSessionState : uint8_t {
  kHostClosed = 0,
  kHostOpening = 1,
  kHostOpened = 2,
  kHostRunning = 3,
  kHostSeeking = 4,
  kHostEnded = 5,
};

struct HostSession {
  // 1. Configuration.
  HostConfig config;

  // 2. Arenas.
  Arena main_arena;
  Arena voice_arena;
  Arena subtitle_arena;
  Arena chapter_arena;
  Arena telemetry_arena;
  uint64_t module_arena_bytes;

  // 3-6. Reading the file.
  platform::FileBlockSource source;
  input::ContainerReader reader;
  SpscRing sample_ring;               // 64 slots of SampleRecord from the main arena
  input::SampleRecord held_sample;
  uint8_t sample_held;

  // 7. State.
  uint8_t state;                      // HostSessionState
  uint8_t ready;
  uint8_t input_ended;
  uint32_t stage;                     // HostStage

  // 8-12. Video.
  int32_t video_track_index;          // -1 none
  uint32_t video_track_id;
  input::TrackInfo video_track;
  const uint8_t* video_config;
  uint32_t video_config_size;
  video::H264Parser h264;             // only the track codec's parser has tables
  video::HevcParser hevc;
  uint8_t cpu_decoder_in_use;
  uint8_t gpu_decoding_active;
  HostFrameSlot slots[kHostFrameSlots];
  int32_t shown_slot;                 // -1 none
  uint8_t snapshot_requested;
  render::SnapshotScratch* snapshot_scratch;  // the main arena's; with pictures only
  uint32_t coded_width;
  uint32_t coded_height;
  uint32_t crop_left;
  uint32_t crop_top;
  uint32_t display_width;
  uint32_t display_height;
  uint32_t pictures_started;
  uint32_t video_errors;
  uint8_t video_discontinuity;

  // 13-14. Sound tracks.
  HostAudioEntry audio_entries[kHostAudioEntries];
  uint32_t audio_entry_count;
  uint32_t audio_chosen;
  uint8_t audio_present;
  const uint8_t* audio_config[kHostAudioEntries];  // the main arena's copies
  uint32_t audio_config_size[kHostAudioEntries];

  // 15-16. Audio step.
  float* work;                        // 256 KiB
  float* converter_output;            // output channels x 4096 frames
  uint32_t work_capacity_frames;
  int64_t audio_start_time;
  uint8_t audio_discontinuity;
  int64_t queued_audio_end;
  uint32_t audio_packets_lost;        // host decoder answers above the capacity given

  // 17-20. Output side (the pump's, except the ring's producer half).
  audio::FrameRing output_ring;
  audio::AudioFxChain fx;
  audio::SpectrumAnalyser* level_meter;  // the main arena's; the chain's analyser
  audio::OutputGainStage gain;
  audio::TimeStretch stretch;
  float* stretch_input;               // output channels x 1024 frames
  audio::AudioClock clock;
  uint64_t frames_delivered;
  uint8_t clock_anchored;
  float anchor_rate;

  // 21. Audio controls, written by the host executor, read by the pump,
  // which the host may call on another thread: the words it reads are
  // atomics, stored and loaded relaxed (each stands alone; the pump applies
  // what it reads on its next pass).
  std::atomic<uint32_t> dialogue_level;
  uint8_t virtualiser_switch;         // never set in host mode
  std::atomic<float> volume;
  std::atomic<uint8_t> muted;
  std::atomic<uint8_t> night_mode;
  std::atomic<float> eq_gain_db[10];
  std::atomic<uint8_t> hum_notches;
  std::atomic<uint8_t> loudness_normalise;
  std::atomic<uint8_t> loudness_compensation;
  std::atomic<uint8_t> audio_zoom_on;
  std::atomic<float> audio_zoom;
  std::atomic<float> audio_zoom_centre;
  uint8_t analyser_on;

  // 22. Audio epochs, each on its own line.
  alignas(64) std::atomic<uint32_t> requested_epoch;
  alignas(64) std::atomic<uint32_t> applied_epoch_clock;
  alignas(64) std::atomic<uint32_t> applied_epoch_step;
  alignas(64) std::atomic<int64_t> audio_base_time;

  // 23-24.
  alignas(64) uint8_t paused;
  std::atomic<float> speed;           // written by the executor, read by the pump (relaxed)
  std::atomic<uint32_t> underrun_frames;
  float speech_presence;              // -1 none
  uint32_t loudest_band;              // 10 none
  float loudest_band_db;              // -144 none

  // 25. Media clock.
  uint32_t seek_generation;
  int64_t duration;
  int64_t position;
  int64_t paused_position;
  int64_t queued_picture_end;
  uint8_t hold_until_picture;
  int64_t origin_media_time;
  int64_t origin_host_time;           // kHostTimeNone until the first step
  int64_t last_host_time;
  uint32_t pictures_shown;
  uint32_t pictures_dropped;

  // 26. Subtitles.
  subtitles::HostSubtitles subtitles; // slots, their arenas, sidecar flag, toggle, current track
  HostTrackEntry track_list[kHostTrackListEntries];
  uint32_t track_list_count;
  uint32_t chosen_audio_track_id;

  // 27. Voice.
  voice::CommandMemory command_memory;
  voice::CommandApplier command_applier;  // bound to this session at open
  HostVoice voice;                        // gates, heard-text ring, pushed speech road

  // 28. Perception and view.
  perception::FlowState flow;
  audio::SoundDirection sound_direction;
  uint8_t sound_direction_on;
  int8_t orientation[4];              // the display matrix classes a, b, c, d
  float view_zoom;
  float view_center_x;
  float view_center_y;
  HostViewState view;                 // orientation, level, auto crop and level, saccade (host_view.h)
  HostTracking tracking;              // the followed target (host_tracking.h)
  player::QuickFixStore quick_fix;    // the one-key fixes' undo
  HostPictureState picture_state;     // the per-picture perception records (host_picture.h)
  int64_t last_perception_time;       // -1 none
  SpscRing frame_ring;                // 64 frame records from the telemetry arena; none without it
  uint16_t* luma_grid;                // ceil(w / 8) x ceil(h / 8) 10-bit samples; the main arena's
  uint32_t luma_grid_points;
  uint32_t luma_grid_epoch;
  uint8_t luma_grid_previous;         // the grid holds a picture of luma_grid_epoch
  uint8_t* block_means;               // one byte per analysis block; the main arena's
  uint32_t block_size;
  uint32_t block_columns;
  uint32_t block_rows;
  player::SceneCutDetector scene_cut;
  uint32_t picture_sequence;          // pictures processed
  uint32_t pictures_delivered;
  uint32_t publish_sequence;          // frame records published
  uint32_t frame_records_dropped;     // the frame ring was full

  // 29. Sensor mode.
  uint8_t sensor_mode;
  HostSensorParams sensor;
  int64_t sensor_media_time;
  int64_t last_ingest_time;           // -1 none
  uint32_t next_sensor_slot;
  audio::AudioResampler* sensor_converter;
  float* sensor_audio;                // channels x 1024
  std::atomic<uint32_t> sensor_audio_dropped;

  // 30. Status banner.
  char banner[kHostBannerBytes];
  int64_t banner_until;
};

// Constructs the record in place with its defaults; allocates nothing.
void host_session_init(HostSession* session);

// Fills `config` from the handle's configuration copy and sets the handle's
// speech renderer. Opening thread.
void host_config_build(HostConfig* config, EngineHandle* engine);

// Releases what an open made (file, arenas, GPU state); harmless on a session
// that was never opened. The record can be opened again afterwards.
void host_session_close(HostSession* session);

// Close, then destroy every embedded record; host_session_init follows
// before any reuse.
void host_session_destroy(HostSession* session);

}  // namespace media::core
