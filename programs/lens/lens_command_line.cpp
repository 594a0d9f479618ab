/*
 * Turns the command line into a LensOptions, stopping at the first word it cannot accept. Six
 * positional words are read first, then options in whatever order they come, each consuming its
 * own values. The number parsers check the whole word and store a result only on success, but a
 * rejected line may leave the options partly filled. Picture times are bounded here so that
 * lens_picture_time can convert them without a check of its own.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/lens/lens.h"

namespace media::lens {

namespace {

constexpr const char kUsage[] = "usage: velio_lens frames.rgba prefix width height fps frames [options]\n";

// The last picture time must stay below the signed 64-bit range with the
// 1 s offset and the rounding added (a double step near 2^63 is 2048).
constexpr double kLatestTime = 9.2e18;

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int unknown_option(const char* option) {
  std::fprintf(stderr, "unknown option %s\n", option);
  return kExitUsage;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Has to run before parsing, which writes only the fields of options that are present and relies
// on snap_count starting at 0. Gamma 1.0 and reconstruction 1 are the defaults that are not zero.
void lens_options_init(LensOptions* options) {
  options->frames_path = nullptr;
  options->prefix = nullptr;
  options->width = 0;
  options->height = 0;
  options->fps = 0.0;
  options->pictures = 0;
  options->gpu = 0;
  options->gpu_width = 0;
  options->gpu_height = 0;
  options->controls = 0;
  options->lift = 0.0;
  options->gamma = 1.0;
  options->reconstruction = 1;
  options->auto_level = 0;
  options->stabilize = 0;
  options->events = 0;
  options->events_raw = 0;
  options->track = 0;
  options->track_picture = 0;
  options->imu_path = nullptr;
  options->snap_count = 0;
  for (uint32_t& snap : options->snaps) snap = 0;
}

bool lens_parse_u32(const char* word, uint32_t* value) {
  if (word == nullptr || word[0] == '\0') return false;
  uint64_t v = 0;
  for (const char* p = word; *p != '\0'; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + uint64_t(*p - '0');
    // Checked after each digit, so v never exceeds 32 bits before the next multiplication and a
    // word of any length cannot overflow 64 bits. 4294967295 passes; 4294967296 fails on its last
    // digit.
    if (v > UINT32_MAX) return false;
  }
  *value = uint32_t(v);
  return true;
}

bool lens_parse_decimal(const char* word, double* value) {
  if (word == nullptr) return false;
  // strtod alone would also take "inf", "nan", hexadecimal and leading
  // spaces; the syntax is checked first, then strtod converts.
  const char* p = word;
  if (*p == '+' || *p == '-') ++p;
  uint32_t digits = 0;
  while (is_digit(*p)) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p, ++digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass while "." and "-" fail.
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) ++p;
  }
  if (*p != '\0') return false;
  char* end = nullptr;
  const double v = std::strtod(word, &end);
  // strtod must stop exactly where the syntax check did; under a locale with another decimal sign
  // it would stop at the point. A word such as "1e999" is well formed but overflows to infinity
  // and is refused.
  if (end != p || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool lens_checked_product(uint64_t a, uint64_t b, uint64_t* product) {
  return !__builtin_mul_overflow(a, b, product);
}

int64_t lens_picture_time(uint32_t j, double fps) {
  // Computed from j each time rather than by adding a rounded step, so rounding errors do not
  // build up. Picture 1 at 24 fps: 416666.67 + 0.5 truncates to 416667, giving 10416667.
  return int64_t(double(j) * 1e7 / fps + 0.5) + 10000000;
}

int lens_parse_command_line(int argc, const char* const* argv, LensOptions* options) {
  // The program name plus six positional words.
  if (argc < 7) return usage();
  options->frames_path = argv[1];
  options->prefix = argv[2];
  if (!lens_parse_u32(argv[3], &options->width) || !lens_parse_u32(argv[4], &options->height) ||
      !lens_parse_decimal(argv[5], &options->fps) || !(options->fps > 0.0) ||
      !lens_parse_u32(argv[6], &options->pictures)) {
    return usage();
  }
  // A tiny fps pushes late picture times past the 64-bit range, where the
  // conversion to an integer time has no defined result.
  if (options->pictures > 0 && !(double(options->pictures - 1) * 1e7 / options->fps + 0.5 + 1e7 < kLatestTime)) {
    return usage();
  }
  // A repeated option overwrites its earlier value, except --snap, which adds an entry.
  for (int i = 7; i < argc; ++i) {
    const char* option = argv[i];
    const bool has_value = i + 1 < argc;
    if (std::strcmp(option, "--gpu") == 0) {
      // Needs two words after the option, so has_value, which vouches for one, is not enough.
      if (i + 2 >= argc || !lens_parse_u32(argv[i + 1], &options->gpu_width) ||
          !lens_parse_u32(argv[i + 2], &options->gpu_height)) {
        return unknown_option(option);
      }
      options->gpu = 1;
      i += 2;
    } else if (std::strcmp(option, "--lift") == 0 || std::strcmp(option, "--gamma") == 0) {
      double v = 0.0;
      // The letter after the dashes then picks the target: 'l' for lift, otherwise gamma.
      if (!has_value || !lens_parse_decimal(argv[i + 1], &v)) return unknown_option(option);
      (option[2] == 'l' ? options->lift : options->gamma) = v;
      options->controls = 1;
      ++i;
    } else if (std::strcmp(option, "--recon") == 0) {
      if (!has_value) return unknown_option(option);
      const char* word = argv[++i];
      // Words other than "neural" and "bilinear" select 1.
      options->reconstruction = std::strcmp(word, "neural") == 0 ? 2 : std::strcmp(word, "bilinear") == 0 ? 0 : 1;
      options->controls = 1;
    } else if (std::strcmp(option, "--auto-level") == 0) {
      options->auto_level = 1;
    } else if (std::strcmp(option, "--stabilize") == 0) {
      options->stabilize = 1;
    } else if (std::strcmp(option, "--events") == 0) {
      if (!has_value) return unknown_option(option);
      options->events = 1;
      // Words other than "raw" still turn events on, with events_raw at 0.
      options->events_raw = std::strcmp(argv[++i], "raw") == 0 ? 1 : 0;
    } else if (std::strcmp(option, "--track") == 0) {
      if (!has_value || !lens_parse_u32(argv[i + 1], &options->track_picture)) return unknown_option(option);
      options->track = 1;
      ++i;
    } else if (std::strcmp(option, "--imu") == 0) {
      if (!has_value) return unknown_option(option);
      // The next word is taken whatever it looks like, so "--imu --snap" makes "--snap" the path.
      options->imu_path = argv[++i];
    } else if (std::strcmp(option, "--snap") == 0) {
      // The full check comes before the parse, which would otherwise write past the end of snaps.
      if (!has_value || options->snap_count == kMaxSnaps ||
          !lens_parse_u32(argv[i + 1], &options->snaps[options->snap_count])) {
        return unknown_option(option);
      }
      ++options->snap_count;
      ++i;
    } else {
      return unknown_option(option);
    }
  }
  return 0;
}

}  // namespace media::lens
