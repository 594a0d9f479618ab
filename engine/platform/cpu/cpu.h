// The SIMD level of this processor, probed once when the engine loads.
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

}  // namespace media::platform
