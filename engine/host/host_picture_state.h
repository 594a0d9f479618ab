// The per-picture perception of a host session: the perception records that
// host_process_picture feeds with every shown or pushed picture (stabiliser,
// visual ego-motion, vibrometry; the view holds the auto-level filter, the
// crop tracker, the event camera and the camera pan), the rate records they
// share, and the subtitle text handed with the picture. Embedded in HostSession;
// host_picture_state_construct gives it its defaults, the open sets the
// records up (host_perception_setup) and the close forgets them.
//
// Thread: the host thread that calls step or ingest; nothing here is shared.
#pragma once
#include <cstdint>

#include "engine/audio/sound_direction.h"
#include "engine/perception/crop.h"
#include "engine/perception/motion_flow.h"
#include "engine/perception/stabiliser.h"
#include "engine/perception/target_tracker.h"
#include "engine/perception/vibrometry.h"
#include "engine/perception/visual_motion.h"

namespace media::core {

inline constexpr uint32_t kHostSubtitleTextBytes = 512;  // 511 bytes of UTF-8 and the terminator
inline constexpr uint32_t kHostEventRing = 65536;
inline constexpr uint64_t kHostVibrometryRoom = 4231568;
inline constexpr uint64_t kHostVisualMotionRoom = 4440320;
inline constexpr uint64_t kHostEventCameraSlack = 4194304;

struct HostPictureState {
  perception::Stabiliser stabiliser;   // set up for every open with pictures
  perception::VisualMotion visual_motion;
  uint8_t visual_motion_ready;         // visual_motion_init succeeded at open
  uint8_t visual_motion_valid;         // the last picture's estimate
  perception::VibrometryState* vibrometry;  // the main arena's; null none
  uint32_t crop_pictures;              // level-and-crop calls since open
  // The stabiliser's rates of the last picture, and the record flow
  // receives (cleared after every flow step).
  perception::FlowImuDelta rates;
  perception::FlowImuDelta inertial;
  uint8_t inertial_present;            // the ingest filled both records for this picture
  // The epoch each record saw last; a different one resets it lazily.
  uint32_t flow_epoch;
  uint32_t visual_motion_epoch;
  uint32_t vibrometry_epoch;
  uint32_t event_camera_epoch;
  int64_t pan_time;                    // the camera pan's previous picture; -1 none
  uint32_t vibrometry_target_generation;  // the tracked target vibrometry last followed
  perception::PointHistory target_history;  // the followed target's points, visible pixels
  char subtitle_text[kHostSubtitleTextBytes];
};

// Defaults: no records set up, epochs 0 (no picture seen), pan time -1.
// Allocates nothing.
void host_picture_state_construct(HostPictureState* state);

// What host_query_frame_telemetry gathers; media_query_frame_telemetry turns
// it into the public record.
struct HostTelemetry {
  perception::FlowResult flow;
  uint8_t level_valid;
  float level_median;                  // degrees
  uint8_t crop_bars;
  perception::CropRect crop;
  uint8_t sound_valid;
  audio::SoundDirectionResult sound;
  uint8_t saccade_on;
  uint32_t saccades;
  float zoom, centre_x, centre_y, roll;
  uint8_t stabilisation_on;
  uint32_t target_id;
  float level_degrees;
  uint8_t vibrometry_present;
  perception::VibrometryResult vibration;
  double vibrometry_region[4];
  uint8_t vibrometry_follows_target;
  uint8_t motion_present;
  uint8_t motion_valid;
  perception::MotionEstimate motion;
  uint32_t crop_pictures;
};

// The defaults of a component that does not exist: flow at its template,
// vibration and pulse -1, every other vibrometry and visual-motion value 0,
// sound none, view 1 / 0.5 / 0.5 / 0.
void host_telemetry_reset(HostTelemetry* telemetry);

}  // namespace media::core
