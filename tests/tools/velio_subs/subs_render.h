// velio_subs render FILE --time S [--size WxH] [--scale X] [--margin PX] --out F.ppm
// velio_subs overflow
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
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

// velio_subs overflow: the player's overflow caption document drawn at 1920 x
// 1080, 60 pictures a second of media time and at most of wall time; one JSON
// line: "cells", "distinct_glyphs", "evictions", "dropped", "cues_shown",
// "cues". argv[0] is "overflow". 0 when it ran, 1 when it could not, 2 usage.
int subs_overflow(int argc, char** argv);

}  // namespace media::tools
