#include "engine/render/presenter_upscale.h"

namespace media::render {

bool presenter_neural_available(const PlayerView*) { return false; }

bool presenter_neural_record(PlayerView*, platform::GpuCommandList*) { return false; }

void upscaler_invalidate_history(PlayerView*) {}

}  // namespace media::render
