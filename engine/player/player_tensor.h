// The foveated tensor of the presented picture in player mode: the
// presenter averages the cells of the region on the GPU at the next
// conversion (or from the still while paused), and the cells are turned
// into the tensor here.
//
// Thread: the caller's thread of the export; it waits for the presentation
// thread's capture, so it must not run on the presentation thread itself.
#pragma once
#include <cstdint>

#include "engine/render/presenter_capture.h"

namespace media::perception {
struct TensorRequest;
}

namespace media::player {

struct PlayerSession;

// The longest a player-mode export waits for the presented picture.
inline constexpr uint32_t kTensorExportWaitMs = 1000;

// What the capture sampled, for the caller's result record.
struct TensorExportResult {
  float region[4];  // x0, y0, x1, y1 in pixels of the picture
  int64_t pts;      // the sampled picture's time
  uint32_t track_id;
  uint8_t from_still;
};

// `mode`: 0 the view's window, 1 the shown region, 2 the whole picture, 3
// the fractions of `region` (left, top, right, bottom; required for mode 3,
// ignored otherwise, may be null). 1 done (`output` holds the tensor and
// `result` what was sampled), 0 no picture within `wait_ms`, -1 refused: an
// invalid request, no or a short output, mode 3 without a region, a call
// from the presentation thread, a capture the presenter would not take (no
// device, one already in progress, more than 1,048,576 cells) or could not
// make (fractions outside the picture), or a failed conversion of the cells.
int32_t player_export_foveated_tensor(PlayerSession* session, const perception::TensorRequest& request,
                                      uint32_t mode, const float* region, void* output, uint64_t capacity,
                                      TensorExportResult* result, uint32_t wait_ms);

}  // namespace media::player
