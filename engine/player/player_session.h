// PlayerSession: the one record of the windowed player. It lives inside the
// engine handle in caller storage (or in the player program's frame), is
// constructed in place by player_session_init, takes nothing from the heap,
// and is taken apart by player_session_close and player_session_destroy.
//
// Threads that share it: the caller's thread (open, run, close, the queueing
// calls), the media worker, and later the snapshot, voice and window threads.
// No mutex: cross-thread words are std::atomic (orders stated beside them),
// everything else is written by one thread as the banners say; the rings are
// single producer, single consumer.
//
// Lifecycle: constructed -> opening -> open (threads running, the worker
// waiting for run) -> running -> ended -> closed -> destroyed, or constructed
// again for the next open.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/audio/audio_clock.h"
#include "engine/base/arena.h"
#include "engine/base/engine_records.h"
#include "engine/base/media_result.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/completion_port_block_source.h"
#include "engine/input/container_reader.h"
#include "engine/input/http_block_source.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/bookmarks.h"
#include "engine/player/chapter_index.h"
#include "engine/base/event_log.h"
#include "engine/player/player_open_config.h"
#include "engine/player/player_scripts.h"
#include "engine/player/player_voice.h"
#include "engine/player/player_statistics.h"
#include "engine/player/player_services.h"
#include "engine/player/player_status.h"
#include "engine/player/player_seek.h"
#include "engine/player/ab_loop.h"
#include "engine/player/run_measure.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/player/worker_audio.h"
#include "engine/player/player_tracks.h"
#include "engine/player/quick_fix.h"
#include "engine/player/resume_table.h"
#include "engine/player/worker_rings.h"
#include "engine/render/player_view.h"
#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/subtitle_cues.h"
#include "engine/voice/concept_search.h"
#include "engine/video/gpu_decoder_session.h"
#include "engine/video/h264_slice.h"
#include "engine/video/hevc_slice.h"
#include "engine/video/mf_video_decoder.h"
#include "engine/voice/command_records.h"

namespace media::player {

// Progress stages the threads publish (presentation 2-6, 15-17; worker 7-14).
enum ThreadStage : uint32_t {
  kThreadStageNone = 0,
  kThreadStageWaiting = 2,
  kThreadStageStream = 3,
  kThreadStageServices = 4,
  kThreadStageStoppingWorker = 5,
  kThreadStageClosing = 6,
  kThreadStageWorkerWaitRun = 7,
  kThreadStageWorkerLoop = 8,
  kThreadStageWorkerCommands = 9,
  kThreadStageWorkerTrackSwitch = 10,
  kThreadStageWorkerSeek = 11,
  kThreadStageWorkerMedia = 12,
  kThreadStageWorkerStopped = 13,
  kThreadStageWorkerTeardown = 14,
  kThreadStageJoined = 15,
  kThreadStageConverting = 16,
  kThreadStagePresenting = 17,
};

// Shared device-loss state. `state` moves 0 -> 1 by compare-and-swap
// (player_latch_device_lost, either thread), 1 -> 2 by the worker (quiesced),
// 2 -> 3 by recovery on the presentation thread, 3 -> 0 by the worker after
// its reposition. Recovery writes `resume_position` and `resume_from_clock`
// before it stores 3 (release); the worker reads them after it loads 3
// (acquire). The other fields belong to the presentation thread.
enum DeviceLossState : uint32_t {
  kDeviceNormal = 0,
  kDeviceLost = 1,
  kDeviceWorkerQuiesced = 2,
  kDeviceRecreated = 3,
};

struct DeviceLossRecord {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> reporter;  // 1 presentation thread, 2 media worker
  std::atomic<uint32_t> detail;    // HRESULT of the report
  std::atomic<int64_t> resume_position;
  std::atomic<uint8_t> resume_from_clock;
  uint32_t removed_reason;
  uint32_t reporter_copy;
  uint32_t attempts;
  uint8_t paused_at_loss;
  int64_t time_lost;
  int64_t time_recovered;
  int64_t time_quiesced;
  int64_t time_device_dropped;
  int64_t time_recreated;
  int64_t picture_time_at_loss;
  int64_t resume_target;
  uint32_t presenter_count_at_loss;
  uint32_t recoveries;
  uint32_t references_left;  // on the lost device when it was released
  uint8_t recovering;
  // Paused at the loss: the new device holds no picture, so the one shown
  // is decoded again once the worker has repositioned (present step 7).
  uint8_t redecode_pending;
  int64_t deadline;
  int64_t next_retry;
};

// Event ring (256 x 128 bytes), command ring (32 x 256 bytes).
inline constexpr uint32_t kPlayerEventSlots = 256;
inline constexpr uint32_t kPlayerCommandSlots = 32;
inline constexpr uint32_t kPlayerFrameHeld = 16;

struct PublishedState {
  int64_t position;
  int64_t duration;
  uint32_t flags;  // bit 0 paused, bit 1 muted
  uint32_t pictures_presented;
  uint32_t pictures_dropped;
  uint32_t audio_track_id;
  uint32_t subtitle_track_id;
  float volume;
  float speed;
  // What the last state events carried, and the other publishers' memory.
  uint8_t published_once;
  uint8_t last_paused;
  uint8_t last_muted;
  float last_volume;
  float last_speed;
  int64_t last_position_event;
  uint32_t last_landed_generation;
  uint32_t last_fullscreen_requests;
};

// What the presenter (Player runtime II fills it from PlayerView each pass)
// reports to the publishers of events and log entries.
struct PresenterReadings {
  uint32_t landed_generation;   // seek generation of the newest landed picture; 0 none
  int64_t landed_picture_time;  // that picture's time
  int64_t landing_latency;      // from the seek request to the landing (100 ns)
  int64_t landing_time;         // engine clock of the landing
  int64_t ui_position;          // the time of the last picture shown
  uint32_t pictures_presented;
  uint32_t pictures_dropped;
  uint32_t fullscreen_requests;
  float zoom;
  float centre_x;
  float centre_y;
  uint32_t tier_changes;        // the quality governor's change counter
  uint8_t tier_state[3];        // the newest change: level left, level taken, reason
  int64_t tier_change_time;
  uint64_t tier_arg1;           // its p95 and budget (100 ns)
  uint64_t tier_arg2;
  int64_t drop_picture_time;    // of the newest dropped picture
  int64_t drop_lateness;
  uint8_t drop_flag;
  uint8_t drop_byte;
};

void presenter_readings_init(PresenterReadings* readings);

// The presenter values player_log_presenter_events saw at its last call.
struct PresenterLogMemory {
  uint32_t landed_generation;
  uint32_t tier_changes;
  uint32_t pictures_dropped;
  float zoom;
  float centre_x;
  float centre_y;
};

// One applied seek, for the player program's report.
struct SeekRecord {
  uint32_t generation;
  uint8_t exact;
  uint8_t decoder_state[2];
  // Bit 0: the seek wraps an A-B loop; bit 1: the worker bridged the wrap
  // with the sound it kept from A (it seeks to A when it cannot).
  uint8_t loop_state;
  uint32_t pictures_to_skip;
  uint32_t decode_only;
  uint32_t skipped;
  uint8_t strategy;  // 0 repositioned, 1 continued forward
  uint8_t continue_anywhere;
  uint8_t preview;
  uint8_t flag;
  // A continuation that landed on what the presenter held (a queue seek),
  // with its landing already converted; else one whose decoder went on from
  // its position, and the pictures from the sync sample it did not read
  // again.
  uint8_t queued;
  uint8_t landing_converted;
  uint32_t not_read_again;
};
inline constexpr uint32_t kSeekRecords = 128;

// Counters the worker publishes; atomics with relaxed order (statistics,
// read singly by the run loop and the report).
struct WorkerCounters {
  std::atomic<uint32_t> pictures_sent;
  std::atomic<uint32_t> pictures_returned;
  std::atomic<uint32_t> access_units_skipped;
  std::atomic<uint32_t> pictures_skipped;
  std::atomic<uint32_t> pictures_skipped_behind;  // of those, left undecoded as the clock had passed them
  std::atomic<uint32_t> pictures_lost_behind;     // of those, ones never shown (not a device loss's catch-up)
  std::atomic<uint32_t> decode_only_sent;
  std::atomic<uint32_t> seeks_applied;
  std::atomic<uint32_t> seeks_superseded;
  std::atomic<uint32_t> seeks_repositioned;
  std::atomic<uint32_t> seeks_continued;
  std::atomic<uint32_t> seeks_queued;  // of those, landed on what the presenter held
  std::atomic<uint32_t> previews;
  std::atomic<uint32_t> last_applied_generation;
  std::atomic<uint32_t> last_reposition_generation;
  std::atomic<uint32_t> last_continuation_generation;
  std::atomic<uint32_t> last_preview_shown;
  std::atomic<uint32_t> preview_table[16];
  std::atomic<uint32_t> waits;
  std::atomic<uint32_t> waits_woken_by_event;
  std::atomic<int64_t> waited_time;
  std::atomic<uint32_t> audio_samples_dropped;
};

// The run loop's wait counters (presentation_wait only; statistics).
struct PacingCounters {
  uint32_t without_timer;
  uint32_t not_idle;
  uint32_t work_at_hand;
  uint32_t past_due;
  uint32_t too_short_precise;
  uint32_t too_short_ordinary;
  uint32_t done;
  uint32_t woken_early;  // by the event, the GPU or the window rather than the timer
  uint32_t precise;
  uint32_t late_1ms;
  uint32_t late_4ms;
  int64_t wait_total;
  int64_t lateness_total;
  int64_t lateness_largest;
  uint32_t paused_waits;
  uint32_t paused_idle_waits;
  uint32_t overshoots;
  int64_t overshoot_total;
  int64_t overshoot_largest;
  uint32_t last_wake;  // presentation_last_wake
  // Short bounded waits (1 ms at most, ended early by the event or the GPU)
  // that stand in for spinning: while the loop may not idle, and while a
  // pass past its due time changed nothing (held by the GPU, the frame
  // latency or a clock that gives no due time).
  uint32_t busy_polls;
  uint32_t held_polls;
  uint64_t progress_seen;  // pictures taken + presented + dropped + last redraw, at the last wait
};

struct WarmSession;  // the player program's holder; lends arena, decoder and sink

// The record, in the order of its members' owners. Banners say who writes.
struct alignas(64) PlayerSession {
  // Presentation thread.
  int64_t pace_spin_lead;   // min(pace spin, 2000 us) x 10
  int64_t pace_spin_limit;  // min(pace spin, 2000 us) x 15
  DeviceLossRecord device_loss;
  BookmarkList bookmarks;  // restored from the resume entry at open

  EventLog presentation_log;  // presentation thread only
  EventLog worker_log;        // media worker only

  // Progress, read by the player program's watchdog: relaxed counters.
  std::atomic<uint64_t> presentation_passes;
  std::atomic<uint64_t> worker_passes;
  std::atomic<uint32_t> presentation_stage;  // ThreadStage
  std::atomic<uint32_t> worker_stage;        // ThreadStage
  uint8_t keep_awake_on;

  // Wait objects. Each waiting flag is set (exchange) by its thread just
  // before it waits; producers signal the event only while it is set (the
  // wake rule of base/spsc_ring.h). Created by the open only with timers.
  platform::WaitableTimer worker_timer;
  platform::Event worker_event;
  std::atomic<uint32_t> worker_waiting;
  // When the worker leaves pictures nothing references undecoded because
  // decode fell behind: 0 never (a consumer that takes every picture, as
  // the test tools' does), 1 when the clock has passed them (the player's
  // presenter drops those), 2 always (a test hook).
  std::atomic<uint8_t> skip_behind;
  platform::WaitableTimer presentation_timer;
  platform::Event presentation_event;
  platform::Event gpu_wait_event;
  std::atomic<uint32_t> presentation_waiting;
  int64_t next_script_deadline;
  uint32_t execution_state_saved;  // 0x80000000 until keep-awake begins
  uint32_t execution_state_last;

  // Owned by the opening thread, then by the media worker.
  WarmSession* warm;
  core::Arena own_arena;
  core::Arena* main_arena;  // the own arena or the warm holder's
  platform::windows::Win32IocpBlockSource file_source;
  platform::windows::HttpBlockSource http_source;
  platform::IBlockSource* active_source;  // borrowed: one of the two above, or a test's
  uint8_t source_kind;                    // 0 local file, 1 HTTP(S)
  input::ContainerReader reader;
  video::MfVideoDecoder av1_decoder;
  uint8_t av1_stream;
  video::H264Parser* h264_parser;  // from the main arena; null when not H.264
  video::HevcParser* hevc_parser;  // from the main arena; null when not HEVC
  uint64_t media_id;
  uint64_t media_file_size;
  char title[96];

  // Command understanding: one applier and memory; the executor is bound
  // when the action executor exists (until then every command is Rejected).
  voice::CommandMemory command_memory;
  voice::CommandApplier command_applier;
  int64_t last_seek_target;  // newest seek request's target

  // The decoder and its device. `gpu_decoder_in_use` points at the own
  // session or at the warm holder's.
  video::GpuDecoderSession gpu_decoder;
  video::GpuDecoderSession* gpu_decoder_in_use;
  platform::GpuDevice* decode_device;  // one reference, released by destroy

  audio::AudioClock audio_clock;
  // The sound path's shared half: candidates (the open), settings and the
  // sink fault slot (the action side), readings (the worker).
  PlayerAudioShared audio;
  float volume;
  int16_t muted;
  float speed;
  float zoom_copy;
  float centre_x_copy;

  // Frame records towards the caller (the telemetry module builds the ring).
  uint8_t frame_ring_present;
  core::SpscRing* frame_ring;
  uint32_t frame_sequence;
  std::atomic<uint32_t> frames_dropped;
  MediaFrameInfo frame_held[kPlayerFrameHeld];
  uint32_t frame_held_count;
  float last_output_level;
  float last_band_level;
  uint32_t last_band;

  std::atomic<uint8_t> stop_requested;  // media_engine_stop, any thread

  // Command ring: producer the caller's queueing thread, consumer the
  // presentation thread. Event ring: producer the presentation thread,
  // consumer the caller's polling thread; `events_dropped` is the producer's.
  core::SpscRing commands;
  core::SpscRing events;
  uint32_t events_dropped;
  alignas(64) uint8_t command_storage[sizeof(core::SpscRingHeader) + kPlayerCommandSlots * sizeof(core::QueuedCommand)];
  alignas(64) uint8_t event_storage[sizeof(core::SpscRingHeader) + kPlayerEventSlots * sizeof(core::EventSlot)];

  // Presentation thread: published with plain stores, read singly.
  PublishedState published;
  PresenterLogMemory log_memory;
  PresenterReadings readings;  // the last readings the publishers were given
  uint32_t display_width;
  uint32_t display_height;

  WorkerRings rings;
  input::TrackInfo video_track;
  input::TrackInfo audio_track;
  uint32_t subtitle_track_id;  // 0xFFFFFFFF off
  uint8_t audio_only;
  uint8_t audio_present;
  uint8_t video_reader_track;
  uint8_t nal_length_size;
  uint32_t video_colour;  // the track's packed colour description

  platform::Thread worker_thread;
  platform::Thread voice_thread;
  platform::Thread snapshot_thread;
  platform::Event snapshot_event;
  std::atomic<uint8_t> snapshot_quit;
  std::atomic<uint8_t> voice_stop;
  std::atomic<uint32_t> snapshot_job_state;  // SnapshotJobState (snapshot_jobs.h)
  SnapshotJobs snapshot_jobs;

  int64_t performance_frequency;
  PlayerOpenConfig config;
  uint16_t coded_width;
  uint16_t coded_height;
  uint32_t self_test_step;
  uint32_t seek_generation;  // newest requested; 1 after construction
  int64_t duration;
  uint8_t hevc_stream;
  uint8_t ten_bit;
  uint8_t paused;
  uint8_t seekable;
  std::atomic<uint32_t> applied_seek_generation;  // written by the worker
  uint32_t pictures_taken;
  uint32_t release_only_records;
  std::atomic<int64_t> playback_start;  // engine clock of the first audio start; 0 before
  int64_t run_start;
  uint32_t preview_generations[16];
  uint8_t keyframe_preview_shown;
  uint8_t preview_toast_shown;
  std::atomic<uint8_t> message_hold;  // while set the worker takes no messages

  // Handshake flags: atomic bytes, every store an exchange (sequentially
  // consistent), read with acquire loads in loops that yield.
  std::atomic<uint8_t> worker_ready;
  std::atomic<uint8_t> run;
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> worker_stopped;
  std::atomic<uint8_t> teardown;
  std::atomic<uint8_t> worker_end_of_stream;

  // Failure pair: detail first, then the stage, each by exchange; a later
  // failure replaces an earlier one. Every loop leaves once the stage is set.
  std::atomic<uint32_t> stage;  // core::PlayerStage
  WorkerCounters counters;
  std::atomic<uint32_t> detail;
  int64_t media_end_time;

  // Seek diagnostics, written by the worker.
  SeekRecord seek_records[kSeekRecords];
  uint32_t seek_record_count;

  // CPU accounts and seek landings (presentation thread).
  RunMeasure measure;

  // The presenter (presentation thread; the window thread through the
  // view's own cross-thread words). Built by the open, its device objects
  // released by close, the rest by destroy.
  render::PlayerView view;
  // The presentation step's own bookkeeping (presentation thread only).
  uint32_t flush_generation;          // armed by a seek request; 0 none
  uint8_t flush_exact;                // that seek lands on the asked picture
  uint8_t step_running;               // the step's reentrancy guard
  uint8_t step_playback_seen;         // the first picture or sound has started
  uint32_t largest_landed_generation;
  uint32_t shown_preview_generation;
  uint32_t scene_marks_taken;
  uint32_t paused_redecodes;
  int64_t conversion_total, conversion_largest, conversion_largest_pts;
  uint32_t conversion_count;
  int64_t present_total, present_largest, present_largest_pts;
  uint32_t present_count;
  // The run loop's own share of a pass: from the end of the last wait to
  // the scripted steps, once playback has started.
  int64_t pass_total, pass_largest, pass_largest_pts;
  uint32_t pass_count;
  int64_t pass_wait_end;  // engine clock at the end of the last wait
  int64_t messages_total, messages_largest, messages_largest_pts;  // window message pumping
  uint32_t message_passes;
  uint32_t audio_device_generation_seen;
  uint8_t cpu_sampling;               // the run loop samples CPU times
  PacingCounters pacing;
  // ---- Track choice, bookmarks, resume and the command context (action
  // thread; the open sets the starting audio track). ----
  PlayerStatusNote status_note;      // the newest notice the actions showed
  uint32_t current_audio_track_id;   // kAudioNoTrackId without sound
  char banner_text[384];             // the resume banner's text
  uint8_t resume_stored;             // the end of the run stored the entry below
  ResumeEntry resume_stored_entry;
  EventLogEntry event_merge[16];     // both logs' newest entries, merged by time
  // ---- The action executor, controls, statistics and scripts (action
  // thread, except where noted). ----
  uint8_t adjacent_request;          // 0 none, 1 next, 2 previous; the run loop ends the run on it
  StatisticsState statistics;
  ScriptState scripts;               // the run loop's scripted commands and keys
  // ---- Chapters and scene marks (chapter_index.h): built by the open on
  // the opening thread, then the action and presentation thread. ----
  ChapterIndex chapters;
  SceneStatistics scene_statistics;
  ChapterJournal chapter_journal;
  // ---- One-key fixes (quick_fix.h): action thread. ----
  QuickFixStore quick_fix;
  // The thread running the run loop (window_current_thread_id), 0 outside a
  // run: notices reach the presenter's toast only from that thread, or
  // when no run draws it. Written by the run loop (relaxed), read by any
  // action thread.
  std::atomic<int32_t> presentation_thread;
  // ---- Written by the open (player_open.h) on the opening thread before it
  // starts any thread; read-only afterwards except where noted. ----
  OpenTimings open_timings;
  core::Arena module_arenas[kModuleArenas];
  uint8_t module_active[kModuleArenas];
  PlayerTrackEntry tracks[kPlayerTrackEntries];
  uint8_t track_reader_index[kPlayerTrackEntries];  // 255 for a sidecar subtitle file
  uint32_t track_count;
  int32_t chapter_track_entry;  // track-table index of the chapter text track, -1 none
  uint8_t audio_config[kTrackConfigBytes];  // AudioSpecificConfig of the chosen AAC track
  uint32_t audio_config_length;
  uint8_t audio_state;          // 0 none, 1 usable, 2 present but not playable here
  uint32_t audio_channels;
  uint32_t audio_layout;        // 3 stereo, 4 mono, else the configuration's channel mask
  uint32_t audio_error;         // 0xA0000AAC when the track cannot play here
  uint32_t audio_state_track_id;
  uint8_t audio_from_resume;
  uint8_t subtitles_from_resume;
  uint8_t resume_found;
  ResumeEntry resume_entry;
  VideoSetup video_setup;
  uint8_t subtitle_state;       // 0 none, 3 loading, 1 shown
  uint32_t subtitle_error;      // HRESULT of a sidecar or cue-list failure
  int64_t embedded_subtitles_read;  // 100 ns the open spent reading the embedded text tracks
  int64_t cue_index_built;          // 100 ns the open spent building the subtitle search index
  int64_t subtitle_prepared;        // 100 ns from loading the cues to the subtitle renderer running
  uint32_t subtitle_source_count;
  uint32_t shown_source_mask;   // bit n: subtitle source n is shown (presentation thread afterwards)
  uint32_t subtitle_track_id_copy;
  subtitles::SubtitleCueList cues;
  subtitles::CueSearchIndex cue_index;
  voice::ConceptIndex concept_index;
  core::SpscRing audio_only_ring;  // audio-analysis records of the audio-only picture
  char snapshot_title[256];     // the title without its extension
  char snapshot_folder[512];
  // ---- Seeks, pace and the A-B loop (action thread). ----
  SeekState seek_state;
  LoopState loop;
  LineSearchResult line_search;
  uint32_t resume_generation;   // the run's resume seek; 0 none
  uint8_t resume_applied;
  int64_t resume_target;
  uint8_t resume_landed;        // the landing below is the resume seek's
  int64_t resume_landed_pts;
  int64_t resume_landed_duration;
  int64_t resume_landing_latency;
  // ---- Tracking, sound-steering and audio-picture services (presentation
  // thread; player_services.h). ----
  PlayerServices services;
  // ---- The run loop's self-test scenario and its captures (presentation
  // thread; read after the run). ----
  SelftestState selftest;
  // ---- Voice: gates, heard text, the logs and the "media voice" thread's
  // road (player_voice.h says which thread owns what). ----
  PlayerVoice voice;
};

// The session lives in the engine handle's block, inside the 1,076,672-byte
// engine storage.
static_assert(sizeof(PlayerSession) <= core::kPlayerSessionStorageBytes);
// The block is declared alignas(64) in the handle, which is itself 64-byte aligned.
static_assert(alignof(PlayerSession) <= 64);
static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

// Constructs the record in place with every default (see the .cpp); `warm`
// may be null. Allocates nothing, starts nothing. Returns the session.
PlayerSession* player_session_init(void* storage, WarmSession* warm);

// Stops and joins the threads and drains the rings: presentation stage 6;
// stop, teardown and voice stop set; the voice and worker threads joined (in
// bounded waits, looped until they end); the snapshot thread told to quit
// and joined; ring D's pictures handed back to the decoder, ring C's
// surfaces released, ring B's and A's leases given back to the reader; the
// decoder closed (without a warm holder); the wait objects closed;
// presentation stage 15. Safe on a session never opened and twice.
void player_session_close(PlayerSession* session);

// Close, then releases the GPU decoder, the AV1 decoder, the container
// reader, the sources and the own arena, and constructs the record again
// (without a warm holder), so that a second destroy releases nothing.
void player_session_destroy(PlayerSession* session);

// The failure pair, detail first (both exchanges).
void player_set_failure(PlayerSession* session, uint32_t stage, uint32_t detail);

// Reporter 1 presentation thread, 2 media worker. Only the first report of a
// loss wins (compare-and-swap of the state from 0 to 1): it stores reporter
// and detail and logs DeviceLost (sub reporter, value detail) in the
// reporter's log. Returns true for the winning report.
bool player_latch_device_lost(PlayerSession* session, uint32_t reporter, uint32_t detail);

// The engine clock (100 ns).
int64_t engine_clock_now(const PlayerSession* session);

}  // namespace media::player
