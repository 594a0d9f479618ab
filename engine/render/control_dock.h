// The control dock: the transport bar near the bottom of the picture (a
// play/pause core, the timeline with its ticks and loop span, a volume
// slider). Its look is the Hud pixel program's; this is its model: geometry,
// hover and press state, the time being scrubbed and the animated values,
// and the turning of pointer and key events into gestures for the player.
// It also holds ui_scale, the scale the toast and the palette share.
//
// Times are the engine clock in 100 ns units; media times likewise.
// Threads: the presentation thread only (window input reaches it through
// the input ring).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/render/overlay_blocks.h"

namespace media::render {

enum GestureCode : uint8_t {
  kGestureNone = 0,
  kGesturePause = 1,
  kGestureResume = 2,
  kGestureSeekExact = 3,  // argument = media time
  kGestureVolume = 4,     // value = slider position 0..1
  kGestureSeekFast = 5,   // scrub preview, argument = media time
};

// What the dock (and the window's other controls) hand the player.
struct GestureEvent {
  uint8_t code;  // GestureCode
  int64_t argument;
  float value;
};

enum DockEventKind : uint8_t {
  kDockMove = 0,
  kDockPress = 1,
  kDockRelease = 2,
  kDockLeave = 3,
  kDockActivateCore = 4,
  kDockCancel = 5,
  kDockMoveFocus = 6,
  kDockActivateFocused = 7,
  kDockStepBack = 8,
  kDockStepForward = 9,
  kDockGoStart = 10,
  kDockGoEnd = 11,
  kDockWheel = 12,  // y carries the notches
};

struct DockEvent {
  uint8_t kind;  // DockEventKind
  float x, y;    // window pixels
  int64_t time;  // engine clock
};

enum DockPart : uint8_t { kDockPartNone = 0, kDockPartCore = 1, kDockPartTimeline = 2, kDockPartVolume = 3 };

struct DockState {
  Hud hud;  // copied to the Hud program unchanged
  int64_t duration;            // 100 ns, >= 0
  int64_t position;            // clamped to 0..duration
  int64_t shown_time;          // the scrub or seek target, else the position
  int64_t last_activity;
  int64_t last_animation;      // -1 before the first animation step
  int64_t volume_change_time;
  float energy_velocity;
  float visibility_velocity;
  float seek_wait;             // seconds
  float volume_target;         // 0..1
  uint8_t pinned;
  uint8_t scrubbing;
  uint8_t core_pressed;
  uint8_t seeking;
  uint8_t has_activity;
  uint8_t volume_known;
  uint8_t volume_recent;
  uint8_t muted_target;
  uint8_t volume_dragging;
  uint8_t preview_shown;       // set by the presentation step with its toast
  uint8_t hovered;             // DockPart
};
static_assert(std::is_standard_layout_v<DockState>);
static_assert(offsetof(DockState, duration) == sizeof(Hud));

// Timeline ticks as the view keeps them: the block and its count (not sent).
struct TimelineMarks {
  Marks marks;
  uint32_t count;
};

// One step of a critically damped spring of rate `omega` per second: the
// dock's and the palette's motion.
void overlay_spring_step(float* value, float* velocity, float target, float omega, float dt);

// The HUD scale: the window against a 1280 x 720 reference at its DPI scale
// `dpi` (0.5..8, 1 when not finite), kept within 80 % to 125 % of that.
float ui_scale(float width, float height, float dpi);

// Constructs the dock in place; `duration` below 0 counts as 0.
void dock_init(DockState* dock, float width, float height, int64_t duration, bool pinned, float dpi);
void dock_layout(DockState* dock, float width, float height, float dpi);
// Layout, pointer forgotten, hover cleared unless scrubbing.
void dock_resize(DockState* dock, float width, float height, float dpi);

// Once per presentation pass; ignores a negative `now` or one older than the
// last step.
void dock_animate(DockState* dock, int64_t now, bool paused, int64_t position);

// The gesture a pointer or key event asks for ({0} for none).
GestureEvent dock_pointer_event(DockState* dock, const DockEvent& event, bool paused);

uint8_t dock_hit_test(const DockState* dock, float x, float y);  // DockPart
int64_t dock_scrub_time(const DockState* dock, float x);
float dock_volume_at(const DockState* dock, float x);
GestureEvent dock_seek_to(DockState* dock, int64_t time);
// After the player refused a pause, resume or seek.
void dock_deny(DockState* dock);
void dock_reveal(DockState* dock, int64_t time);
void dock_set_loop_state(DockState* dock, uint32_t packed_marks, int64_t time);
void dock_set_volume(DockState* dock, float volume, bool muted, int64_t time);

// Appends a tick of `kind` (0 scene or section, 1 chapter); false when 32 are
// stored or `fraction` is outside 0..1. The list starts zeroed.
bool timeline_mark_add(TimelineMarks* list, float fraction, uint8_t kind);

}  // namespace media::render
