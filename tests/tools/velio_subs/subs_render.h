// velio_subs render FILE --time S [--size WxH] [--scale X] [--margin PX] --out F.ppm
#pragma once
#include <cstdint>

#include "engine/core/arena.h"
#include "engine/subtitles/subtitle_cues.h"

namespace media::tools {

// Loads FILE's cue list into an arena it initialises with `extra_bytes` more
// than the load needs (index room: also a concept search's); false (with a
// message) when there is none.
using CueListLoader = bool (*)(const char* path, bool index_room, int64_t extra_bytes, core::Arena* arena,
                               subtitles::SubtitleCueList* list);

// argv[0] is "render". Exit status: 0 drawn, 1 nothing became ready or the
// file gave no cue, 2 usage.
int subs_render(int argc, char** argv, CueListLoader load);

}  // namespace media::tools
