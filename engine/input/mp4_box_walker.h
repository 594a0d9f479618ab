// The box walker of Mp4Reader: which boxes are entered, read whole, streamed
// or skipped, the movie-level boxes (ftyp, mvhd, dref) and the ends of
// container boxes. Called by mp4_step in state Boxes.
#pragma once
#include <cstdint>

#include "engine/input/mp4_reader.h"

namespace media::input {

// One piece of the walk. kStepProgress after a box was entered, skipped,
// read or ended; kStepWaiting / kStepLater while its bytes are awaited;
// kStepEnd at the end of a fragmented medium; kStepFailed.
ReaderStepResult mp4_parse_boxes(Mp4Reader* reader);

// Parses a whole payload read in one range (`position` is its place in the
// medium). false when it refused the current track or failed the reader.
bool mp4_parse_box_payload(Mp4Reader* reader, uint32_t type, const uint8_t* payload, uint64_t length,
                           uint64_t position);

}  // namespace media::input
