// The A-B loop, the sentence loop and the search for a subtitle line.
//
// The user sets a start A and an end B (the loop key, LoopStart, LoopEnd) or
// loops the subtitle line on screen; playback jumps back to A each time the
// audio clock passes B. At speed 1.0 the presenter's loop cache and the
// worker's sound from A make the jump seamless; otherwise it is an exact
// seek to A. The model operations are pure; the player operations run on
// the action thread, which in the player's run loop is the presentation
// thread.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

inline constexpr int64_t kLoopShortest = 2'000'000;   // 0.2 s
inline constexpr int64_t kLoopLineMargin = 1'500'000; // 0.15 s either side of a line
inline constexpr int64_t kLoopPrepareLead = 1'500'000;// the presenter is told 0.15 s before B
inline constexpr int64_t kLoopLineLinger = 30'000'000;// a line counts as on screen 3 s past its end
inline constexpr uint32_t kLoopWrapRecords = 16;

// Step results of the model operations.
enum LoopResult : uint8_t {
  kLoopASet = 0,
  kLoopSet = 1,
  kLoopCleared = 2,
  kLoopTooShort = 3,
  kLoopStartFirst = 4,
  kLoopCannot = 5,
};

// One wrap, as the loop service journals it.
struct LoopWrapRecord {
  int64_t a, b;
  int64_t wrap_time;       // the audio clock's media time that passed B, or B when forced
  int64_t request_time;    // engine clock at the wrap decision
  int64_t landing_latency; // from the presenter's seek landed record once landed
  int64_t landing_pts;
  int64_t landing_duration;
  uint32_t generation;
  uint8_t landed;
  uint8_t sentence;
  uint8_t cached;          // 1 for a seamless wrap
  int64_t audio_media_time;// the worker's first sound after the wrap; none until known
  int64_t audio_delay;     // its engine time minus the request time; 0 until known
  uint8_t present_flags;
};

struct LoopState {
  uint8_t state;           // 0 none, 1 A set, 2 A and B set
  int64_t a, b;            // A < B and B - A >= 0.2 s in state 2
  uint32_t wraps;          // since the loop was set
  uint8_t sentence;        // made from a subtitle line
  LoopWrapRecord journal[kLoopWrapRecords];
  uint32_t journal_count;  // keeps growing past 16
  int64_t line_start, line_end;
  uint32_t line_index;
  uint32_t wrap_generation;// of the newest wrap until it landed; 0 otherwise
};

// No loop, an empty journal.
void loop_state_init(LoopState* loop);

// ---- model (pure) -----------------------------------------------------------
LoopResult loop_set_a(LoopState* loop, int64_t position, int64_t duration);
LoopResult loop_set_b(LoopState* loop, int64_t position, int64_t duration);
// The loop key: none -> A set -> A and B set -> none.
LoopResult loop_toggle(LoopState* loop, int64_t position, int64_t duration);
LoopResult loop_clear(LoopState* loop);
// A line from start to end, 0.15 s wider either side, within [0, duration].
LoopResult loop_set_span(LoopState* loop, int64_t start, int64_t end, int64_t duration);
// The dock's value: A's tick in the low 16 bits, B's in the high ones in
// state 2; 0 without a loop or a known duration.
uint32_t loop_marks_packed(const LoopState* loop, int64_t duration);
// The status text of a step result (at most 95 bytes with the terminator).
void loop_status_text(const LoopState* loop, LoopResult result, char* text, uint32_t capacity);

// ---- player operations (action thread) --------------------------------------

// Pushes the loop to the dock, the presenter and the worker, and logs it.
void loop_apply(PlayerSession* session);
// The status notice of a step result (2 s).
void loop_show_status(PlayerSession* session, LoopResult result);
// The loop key and the actions LoopStart (which 0), LoopEnd (1), the key
// (2) with the player position: the model step, its notice, and loop_apply
// for results 0 to 2. kLoopCannot without touching the model when the
// media cannot seek or there is no ring E.
LoopResult player_loop_step(PlayerSession* session, uint32_t which);
// The sentence loop of the line on screen.
voice::CommandResult loop_current_line(PlayerSession* session);
// Once a run-loop pass: journals landings, prepares and performs wraps.
// `ended` is the presentation step's end-of-media signal.
void player_service_loop(PlayerSession* session, bool ended);
// The presentation wait's loop point: the engine time at which the audio
// clock reaches B, or INT64_MAX when no loop governs.
int64_t loop_point_due(PlayerSession* session, int64_t now);

// What the newest line search found (FindSubtitle builds its text from it).
struct LineSearchResult {
  uint8_t found;
  uint8_t seek_accepted;
  uint8_t concept_match;
  uint32_t cue_index;
  int64_t time;
  int64_t search_duration;  // engine time spent
  float concept_score;
};

// FindSubtitle: the `ordinal`-th (0-based) line holding the phrase, else,
// when no line holds it, the concept search; seeks to the hit exactly.
// True when found and the seek was accepted.
bool player_find_line(PlayerSession* session, core::TextView phrase, uint32_t ordinal);

}  // namespace media::player
