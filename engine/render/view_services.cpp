/*
 * Accepts the per-pass update call and leaves the view unchanged.
 */
#include "engine/render/view_services.h"

namespace media::render {

void view_services_update(PlayerView*, int64_t, uint64_t) {}

}  // namespace media::render
