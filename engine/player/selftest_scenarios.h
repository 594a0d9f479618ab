// The run loop's built-in self-test scenarios: small state machines that,
// at fixed times or once the player reaches a given state, give the inputs
// a user would give (keys, characters, injected keys, pointer events on the
// dock, spoken phrases, pause and seek requests) and capture what the player
// did. The open configuration selects one scenario (its `selftest_scenario`
// number, else the program's scenario switches, selftest_scenario_of); with
// none, nothing is injected and the run is untouched.
//
// The records below are what the player program's checks read after the
// run (and what velio_play --selftest prints); every scenario keeps its
// captures here and nowhere else.
//
// Threads: the presentation thread only (the run loop calls the three entry
// points below from its pass steps 5, 14 and 15). The records are read after
// the run has returned.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/player/command_context.h"
#include "engine/render/presenter_timing.h"
#include "engine/render/screen_capture.h"
#include "engine/render/status_texts.h"
#include "engine/render/view_transform.h"

namespace media::player {

struct PlayerSession;
struct PlayerOpenConfig;

// The scenarios; 0 is none. The names velio_play takes follow each value.
enum class SelftestScenario : uint8_t {
  None = 0,
  LiveZoom,       // "live-zoom"
  Zoom,           // "zoom"
  SentenceLoop,   // "sentence-loop"
  Bookmarks,      // "bookmarks"
  Quality,        // "quality"
  WindowStall,    // "window-stall"
  Rotation,       // "rotation"
  AutoHorizon,    // "auto-horizon"
  Music,          // "music"
  Stabilisation,  // "stabilisation"
  Speed,          // "speed"
  Chapters,       // "chapters"
  InjectedKeys,   // "injected-keys"
  VolumeKeys,     // "volume-keys"
  KeyHook,        // "key-hook"
  CompareKeys,    // "compare-keys"
  PinAndCompare,  // "pin-and-compare"
  Upscaler,       // "upscaler"
  QualityLoad,    // "quality-load"
  ShiftKeys,      // "shift-keys"
  DockPointer,    // "dock-pointer"
  SeekPair,       // "seek-pair"
  SeekSeries,     // "seek-series"
  SeekLadder,     // "seek-ladder"
  LongSeeks,      // "long-seeks"
  Scrub,          // "scrub"
  Resize,         // "resize"
  Count,
};

// The scenario's name above; "none" for None and for values out of range.
const char* selftest_scenario_name(SelftestScenario scenario);
// The scenario of that name; None for null or an unknown name.
SelftestScenario selftest_scenario_from_name(const char* name);

// The step a scenario ends on when a phrase it gives is not understood.
inline constexpr uint32_t kSelftestFailedStep = 99;

// One input given or value noted by a step: the time (elapsed since the
// run's start), the position then shown, the step that gave it, what it
// gave (a virtual-key code, a character, the ActionCode of a phrase, a
// milliseconds value) and what came back (the CommandResult of a phrase, 0
// otherwise), and the session's volume and mute and the view's zoom and
// centre after it.
enum SelftestNoteKind : uint8_t {
  kNoteKey = 1,        // detail: virtual-key code (with Shift, Control or Alt in `modifiers`)
  kNoteCharacter = 2,  // detail: the character
  kNoteInjected = 3,   // detail: virtual-key code put into the input ring
  kNotePhrase = 4,     // detail: the ActionCode understood; result: the CommandResult
  kNoteStall = 5,      // detail: the stall's milliseconds
  kNotePointer = 6,    // detail: the pointer event's kind (1 down, 2 move, 4 up)
  kNotePause = 7,      // detail: 1 paused, 0 resumed
  kNoteValue = 8,      // a noted moment (a frame step's picture, a phrase's picture)
  kNoteWheel = 9,      // detail: the wheel delta (with Control)
};

struct SelftestNote {
  int64_t time;
  int64_t position;
  uint32_t step;
  uint32_t detail;
  uint8_t kind;        // SelftestNoteKind
  uint8_t modifiers;   // bit 0 Shift, bit 1 Control, bit 2 Alt
  uint8_t result;
  uint8_t muted;
  float volume;
  float zoom, centre_x, centre_y;
};
inline constexpr uint32_t kSelftestNotes = 64;

// One seek of the seek scenarios (pair, series, ladder, long seeks), in the
// order requested; the release and the burst of the scrub scenario too.
struct SelftestSeek {
  int64_t target;
  int64_t request_time;       // engine clock
  uint32_t generation;        // the seek generation it was given
  uint8_t landed;
  uint8_t paused_at_landing;
  uint8_t audio_restarted;
  uint8_t spare;
  int64_t landed_pts;         // the landed picture's time and duration
  int64_t landed_duration;
  int64_t latency;            // request to landing
  float zoom, centre_x, centre_y, level;  // the presenter's view at the landing
  int64_t audio_restart_time;        // engine clock when the sound ran again after the landing
  int64_t audio_restart_media_time;  // the media time it ran from
  render::ShownCueRecord cues;       // the cues the presenter showed at the landing
};
inline constexpr uint32_t kSelftestSeeks = 8;

// One landing while the scrub scenario drags.
struct ScrubLanding {
  int64_t since_drag;     // landing time - drag start
  int64_t latency;
  int64_t picture_time;
  int64_t newest_target;  // the newest target asked for when it landed
  uint8_t preview;        // a keyframe preview
};
inline constexpr uint32_t kScrubLandings = 64;
inline constexpr uint32_t kScrubBurst = 4;

struct ScrubRecord {
  int64_t drag_start;          // engine clock
  uint32_t posts;              // scrub seeks posted while dragging
  uint32_t refused;            // of those, refused
  ScrubLanding landings[kScrubLandings];
  uint32_t landing_count;
  uint32_t landings_before;    // landings before and after 0.5 s of dragging
  uint32_t landings_after;
  int64_t largest_gap_before;  // the largest time between two landings in each half
  int64_t largest_gap_after;
  uint32_t last_landed_generation;
  SelftestSeek release;        // the exact seek that ends the drag
  int64_t burst_targets[kScrubBurst];
  int64_t expected_landing;    // the burst's last target
  uint32_t superseded_before;  // the worker's superseded seeks before the burst ...
  uint32_t superseded_after;   // ... and once its newest landed and the sound ran again
  SelftestSeek burst;          // the burst's newest seek
};

// The speed scenario: each change of the audio clock's speed, and the frame
// steps' pictures.
struct SpeedChange {
  float rate;
  int64_t clock_time;   // engine clock
  int64_t media_time;   // the clock's media time then
};
inline constexpr uint32_t kSpeedChanges = 8;
inline constexpr uint32_t kSpeedFrameSteps = 5;

struct SpeedRecord {
  SpeedChange changes[kSpeedChanges];
  uint32_t change_count;
  float last_rate;                          // the rate last seen (1 before any change)
  int64_t step_pictures[kSpeedFrameSteps + 1];  // the picture before each step, then after the last
  uint32_t steps;                           // frame steps given
  int64_t end_clock_time;                   // engine clock and the clock's media time as the
  int64_t end_media_time;                   // frame steps began: the last speed's end (0 before)
};

// One record of the resize scenario, captured once a new picture was
// presented after the step, the presenter had taken the window's size and
// no redraw or resize was pending.
struct ResizeRecord {
  uint32_t client_width, client_height;
  uint32_t view_rect[4];      // the presenter's displayed rectangle: x, y, width, height
  uint32_t target_width, target_height;
  uint8_t fullscreen;
  uint8_t placement_changed;  // the presenter changed the picture's fit for this size
  uint32_t resize_count;      // the presenter's resizes so far
  int64_t time;               // elapsed when captured
  float dock_scale;           // the dock's scale, its left and lower edges (window pixels)
  float dock_left, dock_bottom;
  float dpi_scale;            // the window's DPI factor
  uint32_t presented_before;  // the presenter's pictures when the step was given ...
  uint32_t presented_after;   // ... and when the record was captured
};
inline constexpr uint32_t kResizeSteps = 5;

// A copy of the chapter state (the music scenario takes three): when, the
// position, the chapter holding it (-1 none), the counts of chapters, marks
// and chapter steps journalled.
struct ChapterSnapshot {
  int64_t time;
  int64_t position;
  int32_t chapter;
  uint32_t chapter_count;
  uint32_t mark_count;
  uint32_t steps;
};
inline constexpr uint32_t kChapterSnapshots = 3;

// The music scenario's readings of the audio-only picture. Composites are
// the view's draws of the audio visual; pictures the analysis frames it
// handed to the view.
inline constexpr uint32_t kMusicTones = 3;
struct MusicRecord {
  int64_t rate_mark;              // engine clock at the 1 s step
  uint32_t composites_at_mark;
  uint32_t tone_bands[kMusicTones];  // the visualiser bands of 440, 1760 and 880 Hz
  uint32_t loudest[kMusicTones];     // the three loudest bands of the frame shown at 1 s (32 none)
  float composite_rate;           // composites a second from the 1 s step to the 2 s step
  uint32_t generation;            // the seek "next chapter" made
  uint8_t landed;
  int64_t landed_pts;             // where that seek landed and how long it took
  int64_t landed_latency;
  uint32_t pictures_at_pause, composites_at_pause;
  uint32_t paused_pictures, paused_composites;  // in the 0.5 s paused
};

// The bookmark scenario's jumps: the bookmark asked for, its time (0 none),
// where the jump landed.
struct BookmarkJump {
  uint32_t number;
  int64_t target;
  uint32_t generation;
  int64_t landed_pts;
  int64_t landed_duration;
  int64_t latency;
  uint8_t landed;
};
inline constexpr uint32_t kBookmarkJumps = 5;
// The bookmark scenario's captures of the comparison: the live picture
// alone, the pinned one alone, the two halves.
inline constexpr uint32_t kComparisonCaptures = 3;

// The upscaler scenario: after each of its four landings, at 0.5, 1, 2 and
// 3 s, what the upscaler and the presenter did since the landing: the
// upscaler's tiles, the neural conversions whose GPU time was measured and
// that time, the pictures presented and dropped late.
struct UpscalerCapture {
  uint32_t phase;           // the landing: 0..2 the reuse modes, 3 the seek near the end
  int64_t since_landing;
  uint32_t tiles_reused, tiles_computed;
  int64_t gpu_total;        // of the neural conversions, 100 ns
  uint32_t conversions;
  uint32_t presented, dropped;
};
inline constexpr uint32_t kUpscalerCaptures = 16;

// The zoom scenario's five captures: the view's values and the picture's
// halves as shown, and the time from the input to the capture of the
// picture converted again (0 for the first, taken before any input).
struct ZoomStepRecord {
  float zoom, centre_x, centre_y;
  uint32_t region[4];  // the visible source region: left, top, right, bottom
  uint64_t digest_left, digest_right;
  int64_t reconverted;
};
inline constexpr uint32_t kZoomStepRecords = 5;

// The rotation scenario's five captures: the view's orientation, the shown
// size, the mean luma grid and whether it was taken while paused.
struct RotationRecord {
  render::ViewOrientation orientation;
  uint32_t width, height;
  float grid[16];
  uint8_t paused;
};
inline constexpr uint32_t kRotationRecords = 5;

// The auto-horizon scenario's readouts, one per capture: when (the shown
// picture's media time), auto level's state and the level it applied, the
// tilt its filter measured in the source, the shown size, the level survey
// of the shown picture itself (the analysis of that picture), the capture's
// grid and visible region, and the black-bar state: bars found, the view
// cropped to them, the tracker's active rectangle, and the rectangle of the
// analysed shown picture that holds picture.
struct HorizonReadout {
  int64_t time;
  uint8_t auto_level;
  uint8_t locked;
  uint8_t lines_measured;
  uint8_t bars_found;
  float level;
  float tilt;
  uint32_t width, height;
  float lines_angle;
  float lines_mass;
  float grid[16];
  render::PixelRect region;
  uint8_t cropped;
  uint8_t picture_in_valid;
  perception::CropRect active;
  perception::CropRect picture_in;
};
inline constexpr uint32_t kHorizonReadouts = 3;

// The quality scenario keeps each statistics text the toggle builds (the
// panel or the quality answer), with the snapshot it was built from.
struct StatsReadoutRecord {
  render::StatsSnapshot snapshot;  // its event entries are not kept (null, 0)
  uint8_t explain;                 // the quality answer, not the panel
  char text[384];                  // as shown, NUL-terminated
};
inline constexpr uint32_t kStatsReadouts = 6;

// The chapters scenario paces the scripted commands by position.
inline constexpr uint32_t kChapterCommands = 7;

// The stabilisation scenario's capture: when the view was steadied, what
// the two spoken commands answered and how many pictures came through the
// steadied view (the presenter's count) and were measured by the
// perception thread (its count of valid motion estimates), from the switch
// on to the switch off.
struct StabiliseRecord {
  int64_t on_time, off_time;  // picture times of the two switches, 100 ns
  uint32_t steadied_at_on, measured_at_on;
  uint32_t steadied, measured;
  uint8_t on_result, off_result;  // CommandResult
  uint8_t already_off;            // stabilisation was off when the second command came
  uint8_t switched_off;           // Alt+S found it on and the view took it off
};

struct SelftestState {
  SelftestScenario scenario;
  uint8_t done;
  uint8_t failed;            // a phrase was not understood (step 99)
  uint8_t end_run;           // an early end: the run ends at the next pass step 15
  uint32_t step;
  int64_t last_step_time;    // elapsed at the last step
  int64_t mark;              // a step's own time mark (elapsed), or an engine-clock one
  uint32_t counter;          // a step's own count
  uint32_t key_hook_step;    // the key-hook keys run beside another scenario (the DSP test's seek pair)
  // Captures.
  SelftestNote notes[kSelftestNotes];
  uint32_t note_count;
  SelftestSeek seeks[kSelftestSeeks];
  uint32_t seek_count;
  ScrubRecord scrub;
  SpeedRecord speed;
  ResizeRecord resize[kResizeSteps];
  uint32_t resize_count;
  uint32_t resize_presented;  // the presenter's count when the step was given
  int64_t chapter_positions[kChapterCommands];  // the position each command was issued at
  uint32_t chapter_commands;
  uint8_t page_up_sent;
  ChapterSnapshot chapter_snapshots[kChapterSnapshots];
  uint32_t chapter_snapshot_count;
  MusicRecord music;
  int64_t bookmark_positions[3];  // the three bookmarks made, as the list took them
  BookmarkJump jumps[kBookmarkJumps];
  uint32_t jump_count;
  render::ScreenCapture comparisons[kComparisonCaptures];
  uint32_t comparison_count;
  uint32_t comparison_requested;
  PhraseTestRecords phrases;      // the expected phrases (command_context.h)
  UpscalerCapture upscaler[kUpscalerCaptures];
  uint32_t upscaler_count;
  UpscalerCapture upscaler_base[4];  // the counters as each landing was seen
  uint32_t upscaler_bases;           // bit n: landing n's are taken
  uint32_t tier_changes;          // the quality scenario's noted tier count
  StatsReadoutRecord readouts[kStatsReadouts];
  uint32_t readout_count;
  uint32_t stalls;
  int64_t last_pointer_move;  // engine clock of the window-stall scenario's last move
  ZoomStepRecord zoom_steps[kZoomStepRecords];
  uint32_t zoom_step_count;
  RotationRecord rotations[kRotationRecords];
  uint32_t rotation_count;
  int64_t input_time;          // engine clock of the input a capture follows
  int64_t reconverted;         // from that input until its picture was converted and shown
  uint32_t captures_taken;     // the screen captures this scenario collected
  HorizonReadout horizon[kHorizonReadouts];
  uint32_t horizon_count;
  uint32_t horizon_pictures;    // auto level's measured pictures and the view's
  uint32_t horizon_histograms;  // histogram readbacks, kept when the scenario ends
  uint8_t saved_switch;       // a switch a seek scenario cleared for one seek, to restore
  uint8_t saved_queue_switch; // the queued-seek switch the seek series clears while it runs
  StabiliseRecord stabilise;
};

// The scenario an open configuration selects: `selftest_scenario` when set
// (None for a number out of range), else the first of the program's
// scenario switches that is on (live zoom, zoom, bookmarks, quality for
// the quality load, window stall, rotation, auto horizon, music,
// stabilisation, speed, chapters, scrub, resize, A-B loop for the sentence
// loop, volume for the volume keys, then seek, seek forward, seek micro,
// longform and DSP for the seek pair, series, ladder, long seeks and key
// hook, telemetry for the quality scenario, surround for the shift keys,
// HUD for the dock pointer, isolation for the injected keys, neural for the
// compare keys, paused quality for pin and compare, neural reuse for the
// upscaler), else None.
SelftestScenario selftest_scenario_of(const PlayerOpenConfig& config);

// The scenarios that capture the screen (render/screen_capture.h): zoom,
// rotation, auto horizon, pin and compare, bookmarks.
bool selftest_captures_screen(SelftestScenario scenario);

// Nothing selected, every record cleared.
void selftest_state_init(SelftestState* state);

// Start of a run: takes the scenario from the open configuration and clears
// the records.
void selftest_start(PlayerSession* session);

// Pass step 5: the selected scenario's steps due now (`elapsed` since the
// run's start, 100 ns). Nothing without a scenario.
void selftest_run_steps(PlayerSession* session, int64_t elapsed);

// Pass step 14: the media has ended, but the scenario still needs the run
// (the seek pair's second seek not yet issued, the long seeks' last restart
// not yet recorded, the scrub not done, the resize's fifth record not yet
// captured, the dock pointer's release not given or its seek not at rest,
// the chapters scenario's commands still to come, or the upscaler's last
// counters not yet taken).
bool selftest_holds_end(const PlayerSession* session);

// Pass step 15: the landings and restarts the scenario waits for, and its
// end conditions. True when the scenario ends the run now.
bool selftest_service_end(PlayerSession* session, int64_t elapsed);

// The chapters scenario issues the scripted commands by position: while it
// is selected the scripts leave their commands to it.
bool selftest_paces_commands(const PlayerSession* session);

}  // namespace media::player
