// The presenter's side of neural super-resolution: whether the upscaler can run
// for a picture, recording it, forgetting its history at a seek. The upscaler
// is not part of this build yet, so neural reconstruction answers "not
// available" and pictures are enlarged by the conversion's own reconstruction.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// False: neural reconstruction is not available.
bool presenter_neural_available(const PlayerView* view);
// Records the upscaler from the picture planes into its output; false when not available.
bool presenter_neural_record(PlayerView* view, platform::GpuCommandList* list);
// A new generation: the upscaler forgets the previous pictures.
void upscaler_invalidate_history(PlayerView* view);

}  // namespace media::render
