// The run's scripts: command texts and typed keys the open configuration
// schedules at times after the run's start (the player program's --command
// and --key), and what each scripted command did.
//
// Presentation thread only (the run loop issues them; the player program
// reads the records after the run).
#pragma once
#include <cstdint>

#include "engine/player/player_open_config.h"
#include "engine/render/presenter_timing.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

// The scripts themselves are the open configuration's ScriptStep and
// KeyStep lists (player_open_config.h).
inline constexpr uint32_t kScriptCommands = 16;
inline constexpr uint32_t kScriptToastBytes = 384;

// What one scripted command did.
struct ScriptRecord {
  voice::CommandIntent understood;  // the understanding result (its text pointer is not kept)
  int64_t took;                     // 100 ns spent understanding and carrying it out
  float volume;
  uint8_t muted;
  uint8_t paused;
  uint8_t found_line;               // FindSubtitle found a line
  uint8_t landed;                   // the seek it made has landed
  uint8_t concept_answered;         // FindSubtitle answered by the concept search
  uint32_t audio_track_id;
  uint32_t subtitle_track_id;
  uint32_t seek_generation;         // of a seeking action answered Ok; 0 none
  int64_t landed_pts;               // the landed picture's time
  int64_t landing_latency;          // from the request to the landing
  int64_t landed_duration;          // the landed picture's duration
  render::ShownCueRecord cues;      // the cues shown at the landing; its time -1 until then
  char toast[kScriptToastBytes];    // the notice then shown, NUL-terminated
};

struct ScriptState {
  uint32_t commands;        // scripted commands this run: min(configured, 16)
  uint32_t commands_issued;
  uint32_t keys;            // scripted key entries this run
  uint32_t keys_typed;
  uint32_t record_count;    // records kept: scripted commands and command-bar lines, in the order run
  ScriptRecord records[kScriptCommands];
};

// Nothing scheduled, every record cleared.
void script_state_init(ScriptState* scripts);

// Start of a run: how many commands and keys the configuration schedules.
void player_scripts_start(PlayerSession* session);

// Once a pass: issues every command and types every key now due (`elapsed`
// since the run's start, 100 ns), in the order given (an entry waits for
// those before it), then captures the landing of each record's seek once it
// has landed.
void player_run_scripts(PlayerSession* session, int64_t elapsed);

// A line submitted to the command bar during a scripted run: understood
// (or searched for) and carried out like a scripted command, and recorded
// after the commands before it.
voice::CommandIntent player_record_typed_command(PlayerSession* session, core::TextView text);

// Issues the next scripted command now, whatever its time (the chapters
// self-test paces them by position instead). False when none remains.
bool player_issue_script_command(PlayerSession* session);

// The earliest time (engine clock) a scripted command or key is due, or
// INT64_MAX when none remains (commands paced by the self-test excepted).
int64_t player_next_script_deadline(const PlayerSession* session);

// Every scripted command issued, every scripted key typed and every seek
// they made landed.
bool player_scripts_done(const PlayerSession* session);

}  // namespace media::player
