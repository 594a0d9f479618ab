// The player's small per-pass services and their switches: following a
// tracked target and telling the user what the tracker does, steering the
// view toward a sudden sound (look at sound), micro-motion magnification,
// night mode, and the audio-only picture's analysis frames taken by the
// audio clock. The view does the work (view_transform.h, view_pass.h); the
// sound analysis is the worker's (worker_audio.h).
//
// Threads: presentation thread only (the action thread is the presentation
// thread while the run loop carries out actions).
#pragma once
#include <cstdint>

#include "engine/render/snapshot_files.h"
#include "engine/voice/command_records.h"

namespace media::audio {
struct SoundDirection;
struct SoundDirectionResult;
}  // namespace media::audio

namespace media::player {

struct PlayerSession;
struct PlayerAudioShared;
using voice::CommandResult;

// What the look-at-sound self-test noted: the answer to "look at sound"
// (kServiceNoAnswer before it was asked) and the view's centre x and zoom
// at 2.5 s and at 4.5 s, after the right and the left burst.
inline constexpr uint32_t kServiceNoAnswer = 0xFFFFFFFFu;
struct LookAtSoundTest {
  uint32_t answer;
  uint32_t views;  // centres recorded, 0..2
  float centre_x[2];
  float zoom[2];
};

// The tracking self-test: T once the player reaches 1 s, then one sample
// per picture shown from the one on screen at the key on, up to 256. The
// view of a sample is that of the shown picture (its region of the crop).
struct TrackingTestSample {
  int64_t time;           // the shown picture's time
  float view_x;           // centre x of its region, 0..1 of the picture
  float focus_x;          // the audio zoom's direction
  uint8_t state;          // render::ViewTrackingMode
  int64_t measured_time;  // the picture the tracker last measured
  float estimate_x;       // the tracking box's centre x for it
  float zoom;             // of the shown region
  uint32_t target_id;
};
inline constexpr uint32_t kTrackingTestSamples = 256;
struct TrackingTest {
  uint8_t key_given;
  uint32_t presented_seen;  // the presenter's count at the last sample
  uint32_t count;
  TrackingTestSample samples[kTrackingTestSamples];
};

// The micro-motion self-test's two looks at the vibrometry: while tracking
// (at 6 s) and with micro-motion magnified (at 11.5 s).
struct VibrometryLook {
  uint8_t valid;
  float rate;  // beats per minute
  float confidence;
  float duration;       // s
  float analysis_rate;  // per second
  uint32_t readouts;
  uint32_t channel;     // perception::VibChannel
  char last[64];        // the last readout's text
};
struct MicroMotionTest {
  uint8_t step;         // 0 T to come, 1 first look to come, 2 second, 3 done
  uint8_t looked[2];
  VibrometryLook looks[2];
};

// The next-target self-test: T, Tab, Tab, "cible suivante", each followed
// 0.6 s later by a record, then S.
inline constexpr uint32_t kTargetTestObjects = 4;
struct TargetTestRecord {
  int64_t time;  // the player's position
  float view_x, view_y, zoom, focus_x;
  float tracker_x, tracker_y;  // the tracking box's centre
  uint8_t state;               // render::ViewTrackingMode
  uint32_t target_id;
  uint32_t object_count;
  uint32_t object_ids[kTargetTestObjects];
  float object_x[kTargetTestObjects], object_y[kTargetTestObjects];
};
inline constexpr uint32_t kTargetTestRecords = 8;
struct NextTargetTest {
  uint32_t step;          // actions given, 0..4
  int64_t step_position[4];
  uint32_t records_due;   // records taken, one per action
  TargetTestRecord records[kTargetTestRecords];
  uint32_t record_count;
  int32_t phrase_result;  // "cible suivante", -1 before it
  uint32_t moves;         // actions after which the view's target changed
  uint32_t warm_grids;    // flow results the view had taken before T
  int64_t t_to_tab;
  uint8_t moved_at_once;
  uint32_t objects_at_tab;
  float tab_view_x, tab_view_y;
  uint32_t presented_at_t;
  uint8_t s_pressed, snapshot_done;
  uint32_t snapshot_sequence;       // the last snapshot's sequence when S was pressed
  uint64_t readback_before;         // readback bytes held when S was pressed
  uint64_t readback_at_publication; // ... and once the snapshot was published
  render::SnapshotResult snapshot;  // copied when published
  uint32_t snapshot_target_id;
};

// The services' state in the session. Presentation thread only.
struct PlayerServices {
  uint8_t tracking;              // the player asked for tracking
  uint8_t next_target;           // suppresses one "following" text after a target change
  uint32_t target_changes_seen;  // the view's target change count last seen
  uint8_t audio_saccade;         // look at sound is on (AudioSaccadeOn / Off)
  uint32_t direction_count_seen; // the sound-direction estimate count last seen
  uint32_t looks;                // views steered toward a sound
  float first_look, latest_look; // their direction positions (-1 left .. 1 right)
  // The audio-only picture's analysis frames: taken, taken and replaced by a
  // newer one in the same pass, dropped as of an older seek generation; how
  // late each taken frame was against its due time (100 ns).
  uint32_t audio_taken, audio_skipped, audio_stale;
  int64_t lateness_min, lateness_max, lateness_sum;
  uint32_t visual_revision;      // + 1 for each frame handed to the view
  // The self-tests the open configuration switches on (read after the run).
  LookAtSoundTest look_test;
  TrackingTest tracking_test;
  MicroMotionTest micro_test;
  NextTargetTest target_test;
};

void player_services_construct(PlayerServices* services);

// TrackTarget / StopTracking (and the tracking gesture). NoContext when
// asked off while the view neither tracks nor starts; Unavailable (with its
// toast) without a picture; else Ok.
CommandResult player_set_tracking(PlayerSession* session, bool on);
// NextTarget (and the Tab gesture): Unavailable without a picture or object
// perception; NoContext when the only object is the target, NotFound when
// no object is in view (each with its toast); Ok when the view took the next
// object.
CommandResult target_next(PlayerSession* session);
// Micro-motion magnification 6x (on) or 1x; false without a picture.
bool player_set_micro_motion(PlayerSession* session, bool on, bool show);
// The audio chain's night mode switch (loudness normalisation); logs
// NightMode to the presentation log. Always true.
bool player_set_night_mode(PlayerSession* session, bool on, bool show);

// The window gestures: night mode flips the chain's switch (12), tracking
// stops while the view tracks or starts and starts otherwise (14), next
// target (15). Each answers true (the gesture was taken).
bool player_gesture_night_mode(PlayerSession* session);
bool player_gesture_tracking(PlayerSession* session);
bool player_gesture_next_target(PlayerSession* session);

// Each run-loop pass (step 12): the audio zoom follows the view while it
// tracks, and a change of the view's target count is told as a toast.
void player_service_tracking(PlayerSession* session);
// Each run-loop pass (step 12): with look at sound on, a new sound-direction
// estimate turns the view toward the sound while it does not track.
void player_service_look_at_sound(PlayerSession* session);
// Each presentation step of an audio-only file: the analysis frames due by
// the audio clock go to the view's audio visual, older generations dropped.
void player_take_audio_analysis(PlayerSession* session);

// The view centre x (0..1) that shows a sound at `position` (-1 left .. 1
// right, clamped to +-0.999) as a camera with a 90-degree field of view
// would: 0.5 + 0.5 tan(asin(s)), kept inside half..1 - half.
float look_at_sound_centre(float position, float half);

// The worker's estimator is lent to the look-at-sound service while the
// worker's sound path lives: published once initialised, withdrawn before it
// goes (the withdrawal waits for a read in progress). Any thread reads.
void player_direction_publish(PlayerAudioShared* shared, const audio::SoundDirection* estimator);
void player_direction_withdraw(PlayerAudioShared* shared);
bool player_direction_read(PlayerAudioShared* shared, audio::SoundDirectionResult* out);
// Whether the worker's estimator is initialised and lent (stereo sound).
bool player_direction_available(const PlayerAudioShared* shared);

}  // namespace media::player
