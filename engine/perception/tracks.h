// Object tracks: eight slots that follow the published objects across
// pictures, coast on a prediction while unseen and are freed 0.5 s after the
// last sighting. Ids start at 1, grow across resets and skip 0 on wrap.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;
struct ObjectCandidate;
struct TrackPrediction;

inline constexpr uint32_t kTrackSlots = 8;
inline constexpr uint32_t kTrackHistory = 8;

struct ObjectTrack {
  uint32_t id;       // 0 = free slot
  uint32_t updates;  // sightings, 1 at creation; published as the age
  float x, y;        // last position, pixels
  float velocity_x, velocity_y;  // pixels per second
  int64_t last_update;
  int64_t last_seen;
  int64_t last_approaching;  // INT64_MIN = never
  float cells, width, height;  // smoothed
  float luma;                  // smoothed mean luma, -1 unknown
  int64_t history_time[kTrackHistory];
  float history_x[kTrackHistory];
  float history_y[kTrackHistory];
  uint32_t history_count;
  uint32_t history_next;
};
static_assert(sizeof(ObjectTrack) == 200);

// The free-slot values.
void track_free(ObjectTrack* track);

// Position and velocity of the track at `time`: a least-squares line through
// the last second of its history (true) when it holds 3 or more sightings over
// at least 0.08 s, else a constant-velocity step from the last update (false).
bool track_predict(const ObjectTrack* track, int64_t time, float* x, float* y, float* velocity_x, float* velocity_y);

// Frees tracks unseen for more than 0.5 s and predicts the live ones to the
// picture time (prediction[slot].predicted set for those).
void flow_tracks_prepare(FlowState* state, int64_t time, TrackPrediction* predictions);

// Binds the kept objects (at most 4, sorted) to tracks, updates or creates
// the tracks, and publishes one summary per bound object into the result.
void flow_tracks_publish(FlowState* state, int64_t time, ObjectCandidate* objects, uint32_t object_count,
                         const TrackPrediction* predictions);

}  // namespace media::perception
