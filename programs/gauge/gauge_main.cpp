/*
 * Turns the command line into one of the three runs and supplies the helpers they share: strict
 * number parsing, sorting and percentiles, JSON numbers, the platform label and the SIMD level
 * setting. Words are checked before a run starts, so a bad command line ends with the usage text
 * and no file is opened. The processor level is the one piece of mutable state held here; it is
 * probed at start-up and read whenever a level is requested.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/perception/auto_level.h"
#include "programs/gauge/gauge.h"

namespace media::gauge {

namespace {

constexpr const char kUsage[] =
    "usage: velio_gauge scan <file.mp4> <pictures> | flow|survey <gray.raw> <width> <height> <pictures>\n";

// The processor's auto-level level as the gauge sees it; lowered only by
// the test hook.
uint32_t g_processor_level = perception::autolevel_simd_level_probe();

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Two steps are needed: the outer macro expands its argument before the inner one quotes it, so
// the label gets the version number and not the macro's name.
#define GAUGE_TEXT_(x) #x
#define GAUGE_TEXT(x) GAUGE_TEXT_(x)

#if defined(__linux__)
#define GAUGE_OS "linux"
#elif defined(_WIN32)
#define GAUGE_OS "windows"
#elif defined(__APPLE__)
#define GAUGE_OS "macos"
#else
#define GAUGE_OS "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define GAUGE_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define GAUGE_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define GAUGE_ARCH "x86"
#else
#define GAUGE_ARCH "unknown"
#endif

// clang also defines __GNUC__, so it is asked first.
#if defined(__clang__)
#define GAUGE_COMPILER "clang" GAUGE_TEXT(__clang_major__)
#elif defined(__GNUC__)
#define GAUGE_COMPILER "gcc" GAUGE_TEXT(__GNUC__)
#elif defined(_MSC_VER)
#define GAUGE_COMPILER "msvc" GAUGE_TEXT(_MSC_VER)
#else
#define GAUGE_COMPILER "unknown"
#endif

constexpr const char kPlatformLabel[] = GAUGE_OS "-" GAUGE_ARCH "-" GAUGE_COMPILER;

}  // namespace

const char* gauge_platform_label() { return kPlatformLabel; }

// The limit is tested after each digit, so the 64-bit sum stays below 10 x 2^32 and cannot wrap
// however long the word is. "4294967295" passes and "4294967296" fails at its last digit. On
// failure the output is left untouched.
bool gauge_parse_u32(const char* word, uint32_t* value) {
  if (word == nullptr || word[0] == '\0') return false;
  uint64_t v = 0;
  for (const char* p = word; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *value = uint32_t(v);
  return true;
}

void gauge_sort_times(double* times, uint64_t n) { std::sort(times, times + n); }

double gauge_percentile_sorted(const double* sorted, uint64_t n, double q) {
  uint64_t index = uint64_t(double(n - 1) * q + 0.5);
  if (index > n - 1) index = n - 1;
  return sorted[index];
}

JsonNumber json_number(double value, int decimals) {
  JsonNumber number{};
  if (!std::isfinite(value)) {
    // Five bytes, so the terminator is copied too.
    std::memcpy(number.text, "null", 5);
  } else {
    std::snprintf(number.text, sizeof(number.text), "%.*f", decimals, value);
  }
  return number;
}

// A request above the processor's level is lowered to it: asking for 2 where the level is 1 sets
// 1.
uint32_t cpu_simd_level_set(uint32_t requested) {
  return perception::autolevel_simd_level_set(std::min(g_processor_level, requested));
}

void gauge_simd_processor_cap(uint32_t level) { g_processor_level = std::min(g_processor_level, level); }

int gauge_main(int argc, const char* const* argv) {
  const int words = argc - 1;
  if (words < 3) return usage();
  const char* command = argv[1];
  if (std::strcmp(command, "scan") == 0) {
    uint32_t pictures = 0;
    if (!gauge_parse_u32(argv[3], &pictures)) return usage();
    // Any other fourth word is ignored rather than refused.
    const bool lines = words >= 4 && std::strcmp(argv[4], "frames") == 0;
    return gauge_scan(argv[2], pictures, lines);
  }
  const bool flow = std::strcmp(command, "flow") == 0;
  if (!flow && std::strcmp(command, "survey") != 0) return usage();
  // These runs need five words, command included; the earlier test only guaranteed three.
  if (words < 5) return usage();
  uint32_t width = 0, height = 0, pictures = 0;
  if (!gauge_parse_u32(argv[3], &width) || !gauge_parse_u32(argv[4], &height) ||
      !gauge_parse_u32(argv[5], &pictures)) {
    return usage();
  }
  return flow ? gauge_flow(argv[2], width, height, pictures) : gauge_survey(argv[2], width, height, pictures);
}

}  // namespace media::gauge
