// The "media worker" thread: the only thread that touches the container
// reader, the block source's completions and the decoders. It demultiplexes,
// decodes video into ring C, obeys the messages of ring E, gives the
// surfaces of ring D back to the decoder and takes part in device-loss
// recovery. The sound path joins it later; until then audio samples are
// dropped and output never starts, so the worker sleeps only while paused.
//
// Its own state (WorkerState) lives on its stack for the thread's life;
// nothing is allocated after start-up. It writes the session's worker stage
// (relaxed), its counters (relaxed), the failure pair and the handshake
// flags (exchanges), and reads the flags with acquire loads.
#pragma once
#include <cstdint>

#include "engine/player/player_session.h"
#include "engine/player/worker_audio.h"
#include "engine/video/dxva_picture_params.h"
#include "engine/video/picture_order_times.h"

namespace media::player {

inline constexpr uint32_t kParkedSlots = 32;
inline constexpr uint32_t kNoTrackSwitch = 0xFFFFFFFFu;
inline constexpr uint32_t kAudioPreRoll = 2;
inline constexpr uint8_t kOutputBusy = 1;
inline constexpr uint8_t kOutputRingFull = 2;

struct WorkerState {
  PlayerSession* s;

  // The held sample and the parked video samples (read-ahead for sound).
  input::SampleRecord held;
  platform::BlockView held_view;
  uint8_t has_held;
  uint8_t picture_waiting;  // a parsed picture of the held sample waits for submission
  input::SampleRecord parked[kParkedSlots];
  uint32_t parked_count;
  uint32_t parked_head;
  uint8_t reading_ahead;
  uint8_t parked_parsed;  // the oldest parked sample's picture is parsed and waits for submission

  // Video state.
  uint32_t samples_since_sync;
  int32_t sync_sample;  // the video track's sync sample the decoder works from; -1 unknown
  uint32_t pictures_shown_since_seek;
  int64_t first_shown_time;
  // Why the held video sample waits: kOutputBusy while the decoder is busy
  // (a moment), kOutputRingFull while ring C or the lease ring is full (until
  // the presentation thread takes pictures); 0 when it does not wait.
  uint8_t output_blocked;
  uint8_t end_of_stream;
  uint8_t catch_up;
  uint8_t await_sync;
  uint8_t end_of_media_set;
  uint8_t preview_pending;  // the current seek is a keyframe preview not yet shown
  uint8_t demux_stopped;    // a preview was shown: wait for the next seek
  video::GpuDecodeRequest request;
  video::DxvaH264Picture h264_dxva;
  video::DxvaHevcPicture hevc_dxva;
  // Presentation times from the picture order where the container's are
  // not a presentation order (muxers that write decode times).
  video::PictureOrderTimes order_times;
  uint8_t parameter_sets[video::kGpuParameterSetBytes];

  // AV1.
  video::CpuPicture av1_picture;
  uint8_t av1_picture_held;
  uint8_t av1_open;

  // Seek state.
  uint32_t seek_generation;
  int64_t last_seek_target;
  int64_t video_horizon;
  WorkerMessage pending_seek;
  uint8_t has_pending_seek;
  uint32_t pending_track;
  int64_t pending_track_time;
  uint8_t paused;
  float speed;
  int64_t loop_start;
  uint32_t seek_record;  // index of the current seek record, kSeekRecords when none

  // Progress of the pass, for the sleep rule.
  uint8_t progressed;
  uint8_t woken_by_event;

  // The sound path (worker_audio.h); the sink alone is 264,512 bytes.
  WorkerAudio audio;
};

// The worker's stack: its state, plus room for the platform decoders' and
// the container reader's own frames.
inline constexpr uint64_t kMediaWorkerStackBytes = (sizeof(WorkerState) + (4ull << 20) + 0xFFFF) & ~0xFFFFull;

// The GPU decoder's bitstream buffer for a track's largest sample:
// max(64 KiB, (largest + 1023) rounded down to a multiple of 128), computed
// in 64 bits. false when it does not fit the decoder's 32-bit size, so that
// a huge (or corrupt) largest sample fails the decoder's configuration
// instead of wrapping to a small buffer.
bool player_bitstream_buffer_bytes(uint64_t largest_sample, uint32_t* out);

// Starts the "media worker" thread on a stack of kMediaWorkerStackBytes;
// false (with the OS error) when the OS refuses.
bool media_worker_start(PlayerSession* session, uint32_t* os_error);

// The thread procedure the open starts with the name "media worker"; the
// context is the session.
void media_worker_thread(void* session);

// The worker's body, on the calling thread: start-up, passes until stop or a
// failure stage, teardown once teardown is set. Returns when it has torn down.
void media_worker_main(PlayerSession* session);

// ---- shared inside the worker (media_worker, worker_video, worker_seek) ----

void worker_state_init(WorkerState* w, PlayerSession* s);
// Gives a record's lease back to the reader; false sets stage 11.
bool worker_release_lease(WorkerState* w, const input::SampleRecord& record);
void worker_release_held(WorkerState* w);
void worker_release_parked(WorkerState* w);
// Drops every record of ring A, giving its lease back.
void worker_drain_sample_ring(WorkerState* w);
bool worker_failed(const WorkerState* w);
void worker_fail(WorkerState* w, uint32_t stage, uint32_t detail);
void worker_wake_presentation(WorkerState* w);
// The video parser's flush, its released surfaces given back: false on failure
// (stage 22 or 23 set).
bool worker_flush_video(WorkerState* w);
// Pumps the active block source as a pass does.
void worker_pump_source(WorkerState* w);

// worker_video.cpp: one media step (take a sample, dispatch it, AV1 output).
void worker_media_step(WorkerState* w);
// End of media once everything was read and decoded.
void worker_check_end_of_media(WorkerState* w);

// worker_seek.cpp.
void worker_take_messages(WorkerState* w);
void worker_apply_track_switch(WorkerState* w);
void worker_apply_seek(WorkerState* w);
void worker_device_quiesce(WorkerState* w);
void worker_device_reposition(WorkerState* w);

}  // namespace media::player
