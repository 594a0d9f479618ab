// How the source suites' assertions print a block status.
#pragma once

#include <ostream>

#include "engine/input/block_source.h"

namespace media::platform {
// Statuses print as numbers, not as the characters they would be as bytes.
inline void PrintTo(BlockStatus status, std::ostream* out) { *out << static_cast<int>(status); }
}  // namespace media::platform
