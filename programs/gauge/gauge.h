// velio_gauge: times three engine kernels outside any player and prints one
// JSON object per run on standard output (messages go to standard error):
//   scan <file.mp4> <pictures> [frames]   the bitstream inspector over the
//                                         video pictures of an MP4 file
//   flow <gray.raw> <w> <h> <pictures>    the motion flow analyser
//   survey <gray.raw> <w> <h> <pictures>  the auto-level line survey at each
//                                         SIMD level the processor offers
// Every input is read into memory and every block taken from the run's
// arena before timing; the arena is then frozen, so the timed code cannot
// allocate. Exit codes: 0 done, 1 usage, 2 setup failure.
//
// One thread. Each run owns its arena, file source and analyser states and
// releases them when it ends, on the error paths too.
#pragma once
#include <cstdint>

namespace media::gauge {

// The "setup failed at line %d" numbers, fixed by the program's output
// format (tables compare them across builds).
inline constexpr int kLineScanArena = 74;
inline constexpr int kLineScanReader = 80;
inline constexpr int kLineScanConfig = 100;
inline constexpr int kLineScanSampleInfo = 105;
inline constexpr int kLineScanInspector = 112;
inline constexpr int kLineScanConfigure = 117;
inline constexpr int kLineScanRead = 125;
inline constexpr int kLineFlowArena = 193;
inline constexpr int kLineSurveyArena = 224;

inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitSetup = 2;

// Dispatches the command line (argv[0] is the program). Returns the exit code.
int gauge_main(int argc, const char* const* argv);

// The three runs; each returns 0 or 2 and prints its line or its message.
int gauge_scan(const char* path, uint32_t pictures, bool per_picture_lines);
int gauge_flow(const char* path, uint32_t width, uint32_t height, uint32_t pictures);
int gauge_survey(const char* path, uint32_t width, uint32_t height, uint32_t pictures);

// Sets the auto-level kernels' SIMD level to min(the processor's level,
// requested) and returns that level. The motion flow's level is never
// touched: it stays at what the processor offers.
uint32_t cpu_simd_level_set(uint32_t requested);
// Test hook: makes the gauge treat the processor as offering at most `level`
// (a processor without AVX2 is 1). Only lowers.
void gauge_simd_processor_cap(uint32_t level);

// A short fixed text naming the build's platform, processor architecture and
// compiler with its major version, e.g. "linux-x86_64-gcc12".
const char* gauge_platform_label();

// A whole word of decimal digits that fits 32 bits; no sign, no spaces.
bool gauge_parse_u32(const char* word, uint32_t* value);

// The percentile rule of both timed runs: element
// min(trunc((n - 1) x q + 0.5), n - 1) of n times already sorted ascending
// by gauge_sort_times (in place, no allocation). n must be at least 1.
double gauge_percentile_sorted(const double* sorted, uint64_t n, double q);
void gauge_sort_times(double* times, uint64_t n);

// A JSON number with `decimals` places, or null for a value that is not
// finite, so every line stays JSON.
struct JsonNumber {
  char text[352];  // the largest double in fixed notation with its decimals
};
JsonNumber json_number(double value, int decimals);

}  // namespace media::gauge
