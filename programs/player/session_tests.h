// The two session tests of velio_player: "--test-music-session" plays three
// files (pictures, music, pictures) and checks that the warm pieces are kept
// across the switches; "--test-resume" plays six openings of four episodes
// and checks the resume ledger: remembered positions, resumes that land on
// the right picture, tracks chosen by spoken-style commands in two
// languages, and a file that cannot be played. Each builds a session folder
// beside the given file (fixtures hard-linked, else copied), runs the
// folder session with per-file scripts and compares its report and saved
// ledger with what must have happened.
//
// Main thread only; each test leaves its folder behind for inspection.
#pragma once
#include <cstdint>

#include "engine/player/player_open_config.h"

namespace media::program {

// 0 every check passed; 1 a check failed or the folder could not be built;
// 77 a fixture or the given file is missing ("SKIP fixture not generated").
int32_t music_session_test(const char* given, const player::PlayerOpenConfig& config, bool warm);
int32_t resume_session_test(const char* given, const player::PlayerOpenConfig& config, bool warm);

// Places `source` as `name` in `folder`: any file of that name deleted, then
// a hard link, else a copy. false when both fail.
bool session_fixture_link(const char* folder, const char* name, const char* source);
// Writes `text` (its bytes, no terminator) as `name` in `folder`.
bool session_text_file_write(const char* folder, const char* name, const char* text);

}  // namespace media::program
