// Memory budgets: the bytes and threads of each optional module, and the size
// of the main arena that an open of a configuration commits. An open carves
// the module arenas from the main arena with these sizes, so the figures here
// are what a host must leave room for; they never change with the media.
//
// Pure functions over constant tables; any thread.
#pragma once
#include <cstdint>

#include "velio/velio.h"

namespace media::core {

struct ModuleBudgetRow {
  uint32_t module;   // one MEDIA_MODULE_* bit
  uint64_t bytes;
  uint32_t threads;
};

inline constexpr uint32_t kModuleCount = 6;
inline constexpr uint32_t kModuleMaskAll = 63;
inline constexpr uint64_t kMiB = 1024ull * 1024ull;

// The part of every main arena that does not depend on the modules.
inline constexpr uint64_t kArenaBaseBytes = 192 * kMiB;
// A host-mode open commits this much less than the player's base; offscreen
// output keeps 24 MiB of it for the output path.
inline constexpr uint64_t kHostArenaRelief = 144 * kMiB;
inline constexpr uint64_t kHostOffscreenArenaRelief = 120 * kMiB;

// The module table in bit order (1, 2, 4, 8, 16, 32).
extern const ModuleBudgetRow kModuleBudgets[kModuleCount];

// The row of one module bit, or null when `module` is not exactly one of the
// six bits.
const ModuleBudgetRow* module_budget_row(uint32_t module);

// Player-mode main arena for a module mask (bits above 63 are ignored): the
// base plus every configured module.
uint64_t engine_arena_bytes(uint32_t modules);

// Host-mode main arena: the base plus voice, subtitles, chapters and
// telemetry (overlays and upscaling live only in the player), less the relief.
uint64_t host_arena_bytes(uint32_t modules, bool offscreen_output);

// The budget of a full 176-byte working copy of a configuration, by its mode
// (1 host, any other value the player figure); 0 for modules above 63.
uint64_t config_arena_bytes(const MediaEngineConfig* config);

// Copies a caller's 176- or 152-byte record into a full 176-byte record, the
// bytes beyond the caller's size zero and the size field set to 176. false
// (nothing written) for a null record or any other size.
bool config_working_copy(const MediaEngineConfig* config, MediaEngineConfig* copy);

}  // namespace media::core
