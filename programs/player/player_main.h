// velio_player's command line: the option table, the five modes and the exit
// codes. `player_main` is the whole program (main only calls it); the option
// scan is its own function so that the command-line table can be checked
// without running anything.
//
// Main thread only. The session, the configuration and the option record
// live in player_main's frame for the whole run.
#pragma once
#include <cstdint>

#include "engine/player/player_open_config.h"

namespace media::program {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWatchdog = 3;
inline constexpr int kExitSkipped = 77;

inline constexpr uint32_t kCommandBytes = 1024;  // "--command" text with its terminator
inline constexpr uint32_t kDefaultPaceSpinUs = 450;

// What the scan found. Pointers are into argv.
struct PlayerOptions {
  const char* media;
  const char* subtitles;       // "--subtitles" path, or null
  const char* voice_corpus;    // "--test-voice" path, or null
  uint8_t http;                // "--http" or "--http-slow"
  uint8_t http_slow;
  uint8_t neural;
  uint8_t queue_seek;          // cleared by "--no-queue-seek"
  uint8_t scrub_preview;       // cleared by "--no-scrub-preview"
  uint8_t lock_input;          // input lock wanted; cleared by "--allow-desktop-input"
  uint8_t cold;
  uint8_t busy_spin;
  uint8_t window_thread_off;
  uint8_t no_perception;
  uint8_t expect_previews;
  uint8_t voice_source;        // 0 none, 1 microphone, 2 loopback
  uint8_t surround_mode;       // 0 automatic, 1 passthrough, 2 stereo
  uint8_t has_command;
  uint8_t expect_stage;        // the four-argument expect-stage form
  uint32_t expected_stage;
  uint32_t pace_spin_us;
  uint32_t test;               // TestMode, 0 none
  char command[kCommandBytes]; // "--command" text, strict UTF-8, terminated
};

enum OptionScan : uint8_t {
  kOptionsOk = 0,
  kOptionsUsage = 1,     // wrong argument count: print the usage, exit 2
  kOptionsRejected = 2,  // unknown option, second test option or a bad "--command": exit 2, nothing printed
};

// Steps 2 and 3 of the program's start: the count check and the scan of
// argv (UTF-8, compared byte for byte with the option names, terminator
// included). `options` is filled with the defaults first.
OptionScan player_options_scan(int argc, const char* const* argv, PlayerOptions* options);

// A decimal unsigned number as the program reads one: the leading digits,
// 0 for text that starts with none; saturates at 2^32 - 1.
uint32_t player_decimal(const char* text);

// Step 4: the configuration from the options (open_config_init first; the
// key hook and the test set-up are the caller's).
void player_config_from_options(const PlayerOptions& options, player::PlayerOpenConfig& config,
                                player::ScriptStep* command_step);

// The "--http" cache: from 65,536 bytes doubled while below half the file and
// below 8,388,608.
uint32_t player_http_cache_bytes(uint64_t file_size);

// "http://127.0.0.1:PORT/media/NAME" with the file name (after the last '/',
// the whole path without one) percent-encoded, RFC 3986's unreserved
// characters kept. false when it does not fit `capacity` with its
// terminator.
bool player_loopback_url(uint16_t port, const char* path, char* out, uint64_t capacity);

// The program: returns the exit code.
int player_main(int argc, char** argv);

}  // namespace media::program
