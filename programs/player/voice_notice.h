// The one line a user of "--voice microphone" sees when no microphone
// opened: spoken commands are then off for the run, and without the line
// they would only go unheard.
#pragma once
#include <cstdio>

#include "engine/player/player_session.h"

namespace media::program {

// After a successful open: when the configuration asked for the microphone
// and the voice thread does not run on one, writes the notice to `out`,
// once per process (a folder session opens the voice with every file).
void voice_notice_after_open(const player::PlayerSession* s, const player::PlayerOpenConfig& config, std::FILE* out);

}  // namespace media::program
