// Host tracking and targets: the view can follow a point of the picture that
// the target tracker follows from picture to picture on the block-mean map
// of the luma. A target starts at the view's centre (TrackTarget), on the
// next object motion flow reports (NextTarget) or on a given object id; a
// start is carried out by the next picture with planes. While a target is
// tracked the view's centre follows it.
//
// States: off (tracker idle, nothing pending) -> pending (a start asked) ->
// tracking (the next picture's start succeeded) -> lost (the view holds) ->
// tracking again when the tracker finds the target. Switching off and a seek
// return to off from any state.
//
// Thread: the host thread that calls the step, the ingest or the command.
#pragma once
#include <cstdint>

#include "engine/perception/target_tracker.h"
#include "engine/voice/command_records.h"

namespace media::core {

struct HostSession;
struct HostFrameSlot;

enum HostTrackStartKind : uint8_t {
  kHostTrackAtCentre = 0,
  kHostTrackAtPoint = 1,
};

// The tracking group of HostSession.
struct HostTracking {
  perception::TargetTracker tracker;  // its result holds state, position (fractions of the map) and flags
  float target_x, target_y;           // the target, fractions of the picture; 0.5 when off
  float target_w, target_h;
  uint8_t pending;                    // a start waits for the next picture
  uint8_t pending_kind;               // HostTrackStartKind
  float point_x, point_y;             // the given point of a start at a point
  uint32_t target_object;             // the flow object's track id; 0 none
  uint32_t target_generation;         // raised by every successful start
  uint8_t luma_jump;                  // this picture's mean block luma jumped
  uint8_t found_again;                // this picture's update found the target again
  float previous_mean;                // mean of the previous map, 0..1; -1 none
  perception::PointHistory history;   // where the target was (pixels), pushed per picture by the
                                      // per-picture perception; cleared whenever tracking stops
};

// Off: idle tracker, target at 0.5 with size 0.5, nothing pending, no
// object, generation 0, no previous mean.
void host_tracking_construct(HostTracking* tracking);

// The tracker's state (perception::TrackState): 0 off, 1 tracking, 2 lost.
uint8_t host_tracking_state(const HostSession* session);
// Tracking is on: the tracker is not off, or a start is pending.
bool host_tracking_on(const HostSession* session);

// TrackTarget (on) and StopTracking (off). On: 7 with "Tracking · no picture
// to follow here" without a block-mean map, else a start at the view's
// centre is asked and 0. Off: 0 with "Tracking off" when it was on, else 10.
voice::CommandResult host_track_target(HostSession* session, uint8_t on);

// NextTarget (`object_id` 0) or a given object: 7 without a block-mean map,
// 8 without an object in view ("Next target · no object in view") or with an
// id not in view ("Target · not in view"), 10 when the only object is the
// target already ("Next target · the only one in view"); else the view
// turns to the object, a start at its centre is asked and 0 ("Next target"
// or "Next target · approaching").
voice::CommandResult host_next_target(HostSession* session, uint32_t object_id);

// Switches tracking off without a text (the seek's own text follows it).
void host_tracking_stop(HostSession* session);

// The per-picture step for every picture with planes: the block-mean map,
// the luma jump, a pending start or the tracker's update, and the view's
// centre following the target.
void host_tracking_update(HostSession* session, const HostFrameSlot* slot);

// The id of the first flow object within half its size plus 0.05 of (x, y)
// in each direction, replaced by a later hit that is the current target; 0
// when nothing is hit.
uint32_t host_hit_test(const HostSession* session, float x, float y);

}  // namespace media::core
