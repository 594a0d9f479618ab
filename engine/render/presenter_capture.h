// Captures of the presented picture (snapshots) and of the converted one
// (tensor cells). Nothing is requested yet, so the steps that would record them
// record nothing.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// Present step: copies the displayed rectangle of `buffer` when a snapshot
// is requested; false when none is.
bool presenter_snapshot_copy(PlayerView* view, platform::GpuCommandList* list, platform::GpuResource* buffer);
// Conversion step: records the tensor capture of the picture; false when none is requested.
bool presenter_tensor_record(PlayerView* view, platform::GpuCommandList* list);
// The paused-picture capture run by the pacing pass: 0 nothing to do, 3 failed.
int32_t presenter_capture_paused(PlayerView* view);
// True while a snapshot or tensor capture is in progress.
bool presenter_capture_busy(const PlayerView* view);

}  // namespace media::render
