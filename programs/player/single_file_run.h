// The single-file run: opens one media (a file, a URL or the "--http"
// loopback URL) in the program's session, prints the stream lines, plays it
// to its end counting allocations, prints the report and decides the exit
// code (0 only when the run loop ended well, the check flag holds, the stage
// is 0, nothing was allocated during the run loop and a picture was shown or
// the media has no picture track).
//
// Main thread only. The fault injector (joined right after the run loop) and
// the watchdog (stopped after the exit code is decided) are the program's
// only threads besides the engine's.
#pragma once
#include <cstdint>

#include "engine/player/player_open_config.h"

namespace media::player {
struct PlayerSession;
}

namespace media::program {

struct FaultInjection;
struct PlayerOptions;

struct SingleFileRun {
  player::PlayerSession* session;      // the program's, initialised; destroyed by the caller
  const player::PlayerOpenConfig* config;
  const PlayerOptions* options;
  const char* media;                   // what the open takes: the path, a URL or the loopback URL
  uint32_t test;                       // TestMode, 0 none
  uint64_t served_size;                // the "--http" file's size, 0 without it
  FaultInjection* injection;           // the test's injector plan (filled, not started), or null
  // The test's step after the open (test_after_open: the audio preset and
  // the injector's session handles), or null without a test.
  void (*after_open)(void* context, player::PlayerSession* session);
  void* after_open_context;            // the TestRun, borrowed for the run
};

// Steps 1 to 7 of the run; returns the exit code. An open that fails prints
// "Preparation failed: stage=%u native=%08lx" and answers 1.
int single_file_run(const SingleFileRun& run);

}  // namespace media::program
