#include "engine/render/presenter_capture.h"

namespace media::render {

bool presenter_snapshot_copy(PlayerView*, platform::GpuCommandList*, platform::GpuResource*) { return false; }

bool presenter_tensor_record(PlayerView*, platform::GpuCommandList*) { return false; }

int32_t presenter_capture_paused(PlayerView*) { return 0; }

bool presenter_capture_busy(const PlayerView*) { return false; }

}  // namespace media::render
