#include "engine/platform/cpu/cpu.h"

#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace media::platform {

namespace {

SimdLevel probe_simd_level() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return kSimdScalar;
  const unsigned max_leaf = eax;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kSimdScalar;
  const bool sse2 = (edx & (1u << 26)) != 0;
  if (!sse2) return kSimdScalar;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx || max_leaf < 7) return kSimdSse2;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // The OS must save both the SSE (bit 1) and the AVX (bit 2) register state.
  if ((xcr0_lo & 0x6u) != 0x6u) return kSimdSse2;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = (ebx & (1u << 5)) != 0;
  return avx2 ? kSimdAvx2 : kSimdSse2;
#else
  return kSimdScalar;
#endif
}

}  // namespace

SimdLevel cpu_simd_level() {
  static const SimdLevel level = probe_simd_level();
  return level;
}

namespace {
// Probe while the library loads, so no engine thread pays for it later.
const SimdLevel g_probed_at_load = cpu_simd_level();
}  // namespace

uint32_t cpu_usable_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return uint32_t(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? uint32_t(online) : 1;
}

}  // namespace media::platform
