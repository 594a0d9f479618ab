// The SIMD level of this processor, probed once when the engine loads, and
// the number of processors this process may run on.
#pragma once
#include <cstdint>

namespace media::platform {

enum SimdLevel : uint8_t {
  kSimdScalar = 0,
  kSimdSse2 = 1,
  kSimdAvx2 = 2,  // AVX2 and the OS saves the AVX state (XCR0 bits 1 and 2)
};

// The probed level; constant for the life of the process.
SimdLevel cpu_simd_level();

// The processors in this process's affinity mask (at least 1), read at each
// call: a process started under taskset or a cgroup's cpuset may use fewer
// than are online, and threads sized past them only take turns.
uint32_t cpu_usable_count();

}  // namespace media::platform
