/*
 * Works out arena sizes from one constant table of modules and answers the two exported budget
 * queries. A caller's configuration is first widened to the full record, then its mode selects the
 * player or host sum. Nothing here changes after start-up, so calls need no order or locking.
 */
#include "engine/base/module_budget.h"

#include <cstring>

namespace media::core {

inline constexpr uint32_t kConfigBytes = 176;
inline constexpr uint32_t kConfigOlderBytes = 152;
static_assert(sizeof(MediaEngineConfig) == kConfigBytes);
// The older record must end exactly where `parent_window` begins; only then is a 152-byte record a
// plain prefix of the full one, which the copy below relies on.
static_assert(offsetof(MediaEngineConfig, parent_window) == kConfigOlderBytes);

// Fractions multiply before dividing to stay exact in integers: 3 * kMiB / 2 is 1,572,864 bytes.
const ModuleBudgetRow kModuleBudgets[kModuleCount] = {
    {MEDIA_MODULE_VOICE, 12 * kMiB, 1},             // the voice thread
    {MEDIA_MODULE_OVERLAYS, 3 * kMiB / 2, 2},       // two overlay text rasterisers
    {MEDIA_MODULE_SUBTITLES, 32 * kMiB, 1},         // the subtitle layout thread
    {MEDIA_MODULE_NEURAL_UPSCALING, 0, 0},
    {MEDIA_MODULE_CHAPTERS, 3 * kMiB / 2, 0},
    {MEDIA_MODULE_TELEMETRY, 11 * kMiB / 8, 1},     // the perception thread
};

const ModuleBudgetRow* module_budget_row(uint32_t module) {
  for (const ModuleBudgetRow& row : kModuleBudgets) {
    if (row.module == module) return &row;
  }
  return nullptr;
}

// Modules outside `counted` add nothing even when configured. With voice and subtitles (mask 5)
// the sum is 12 + 32 = 44 MiB, so the player arena is 236 MiB and the host arena 92 MiB, or 116
// MiB offscreen.
static uint64_t module_bytes(uint32_t modules, uint32_t counted) {
  uint64_t bytes = 0;
  for (const ModuleBudgetRow& row : kModuleBudgets) {
    if ((modules & counted & row.module) != 0) bytes += row.bytes;
  }
  return bytes;
}

uint64_t engine_arena_bytes(uint32_t modules) {
  return kArenaBaseBytes + module_bytes(modules, kModuleMaskAll);
}

uint64_t host_arena_bytes(uint32_t modules, bool offscreen_output) {
  const uint32_t host_modules =
      MEDIA_MODULE_VOICE | MEDIA_MODULE_SUBTITLES | MEDIA_MODULE_CHAPTERS | MEDIA_MODULE_TELEMETRY;
  const uint64_t relief = offscreen_output ? kHostOffscreenArenaRelief : kHostArenaRelief;
  // The base of 192 MiB exceeds either relief, so the unsigned subtraction cannot wrap; with no
  // modules it leaves 48 MiB, or 72 MiB offscreen.
  return kArenaBaseBytes + module_bytes(modules, host_modules) - relief;
}

uint64_t config_arena_bytes(const MediaEngineConfig* config) {
  if (config->modules > kModuleMaskAll) return 0;
  if (config->mode == MEDIA_MODE_HOST) {
    return host_arena_bytes(config->modules, (config->output_flags & MEDIA_OUTPUT_OFFSCREEN) != 0);
  }
  return engine_arena_bytes(config->modules);
}

bool config_working_copy(const MediaEngineConfig* config, MediaEngineConfig* copy) {
  if (config == nullptr) return false;
  // Only the size field may be read before the size is known: an older host
  // passes 152 bytes, and reading the full record would run past its end.
  uint32_t size = 0;
  std::memcpy(&size, config, sizeof(size));
  if (size != kConfigBytes && size != kConfigOlderBytes) return false;
  // Zeroing first gives the fields an older host does not know a defined value of 0.
  std::memset(copy, 0, sizeof(*copy));
  std::memcpy(copy, config, size);
  copy->struct_size = kConfigBytes;
  return true;
}

}  // namespace media::core

using media::core::config_arena_bytes;
using media::core::config_working_copy;
using media::core::module_budget_row;
using media::core::ModuleBudgetRow;

uint64_t media_query_arena_budget(const MediaEngineConfig* config) {
  MediaEngineConfig copy;
  // `copy` is uninitialised when the conversion fails, so it must not be read then. A budget of 0
  // marks refusal, as the smallest real one is 48 MiB.
  if (!config_working_copy(config, &copy)) return 0;
  return config_arena_bytes(&copy);
}

MediaResult media_query_module_budget(uint32_t module, MediaModuleBudget* budget) {
  const ModuleBudgetRow* row = module_budget_row(module);
  if (row == nullptr || budget == nullptr) return MEDIA_BAD_ARGUMENT;
  budget->bytes = row->bytes;
  budget->threads = row->threads;
  budget->reserved = 0;
  return MEDIA_OK;
}
