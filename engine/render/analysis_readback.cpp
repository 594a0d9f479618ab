#include "engine/render/analysis_readback.h"

namespace media::render {

bool analysis_readback_wanted(const PlayerView*) { return false; }

int32_t analysis_readback_run(PlayerView*, int64_t) { return 0; }

}  // namespace media::render
