// Arena and module budgets: the figures hosts size their memory by.
#include <gtest/gtest.h>

#include <cstring>

#include "velio/velio.h"

namespace {

constexpr uint64_t kMiB = 1048576;

struct BudgetCase {
  const char* name;
  uint32_t mode;
  uint32_t modules;
  bool offscreen;
  // Whole arena in bytes; 0 is the answer for a configuration that can't be sized.
  uint64_t expected;
};

TEST(ArenaBudget, FiguresByModeModulesAndOutput) {
  // Each figure is a base plus the bytes of the selected modules, as listed in the module table
  // below. Player: 192 MiB + 50724864 for all six = 252051456. Host: 48 MiB + 49152000 = 99483648,
  // because overlays (1572864) add nothing there. Offscreen output adds 24 MiB to a host and
  // nothing to a player.
  const BudgetCase cases[] = {
      {"player, all modules", MEDIA_MODE_PLAYER, 63, false, 252051456},
      {"host, all modules", MEDIA_MODE_HOST, 63, false, 99483648},
      {"host, all modules, offscreen", MEDIA_MODE_HOST, 63, true, 124649472},
      {"host, no module", MEDIA_MODE_HOST, 0, false, 48 * kMiB},
      {"host, no module, offscreen", MEDIA_MODE_HOST, 0, true, 72 * kMiB},
      {"host, overlays and upscaling only", MEDIA_MODE_HOST, 2 | 8, false, 48 * kMiB},
      {"player, no module", MEDIA_MODE_PLAYER, 0, false, 192 * kMiB},
      {"player, offscreen changes nothing", MEDIA_MODE_PLAYER, 63, true, 252051456},
      {"player, upscaling only", MEDIA_MODE_PLAYER, 8, false, 192 * kMiB},
      {"player, subtitles and chapters", MEDIA_MODE_PLAYER, 4 | 16, false, 192 * kMiB + 32 * kMiB + 3 * kMiB / 2},
      {"unknown mode takes the player figure", 5, 63, false, 252051456},
      {"modules above 63", MEDIA_MODE_PLAYER, 64, false, 0},
  };
  for (const BudgetCase& test : cases) {
    SCOPED_TRACE(test.name);
    MediaEngineConfig config;
    // Has to come first: it fills struct_size and the defaults, which the assignments after it
    // override.
    media_engine_config_init(&config);
    config.mode = test.mode;
    config.modules = test.modules;
    if (test.offscreen) {
      config.output_flags = MEDIA_OUTPUT_OFFSCREEN;
      config.output_width = 1280;
      config.output_height = 720;
    }
    EXPECT_EQ(media_query_arena_budget(&config), test.expected);
  }
}

TEST(ArenaBudget, UnsizableRecordsAnswerZero) {
  EXPECT_EQ(media_query_arena_budget(nullptr), 0u);
  MediaEngineConfig config;
  media_engine_config_init(&config);
  // Smaller than the 176 that media_engine_config_init writes, so the size alone makes the record
  // unsizable.
  config.struct_size = 160;
  EXPECT_EQ(media_query_arena_budget(&config), 0u);
}

TEST(ModuleBudget, TableRowsAndRefusals) {
  struct Row {
    uint32_t module;
    uint64_t bytes;
    uint32_t threads;
  };
  const Row rows[] = {
      {MEDIA_MODULE_VOICE, 12582912, 1},    {MEDIA_MODULE_OVERLAYS, 1572864, 2},
      {MEDIA_MODULE_SUBTITLES, 33554432, 1}, {MEDIA_MODULE_NEURAL_UPSCALING, 0, 0},
      {MEDIA_MODULE_CHAPTERS, 1572864, 0},  {MEDIA_MODULE_TELEMETRY, 1441792, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    MediaModuleBudget budget;
    // Filled with ones so that a field the query leaves unwritten, reserved included, can't pass
    // as zero.
    std::memset(&budget, 0xFF, sizeof(budget));
    ASSERT_EQ(media_query_module_budget(row.module, &budget), MEDIA_OK);
    EXPECT_EQ(budget.bytes, row.bytes);
    EXPECT_EQ(budget.threads, row.threads);
    EXPECT_EQ(budget.reserved, 0u);
  }
  // A query takes exactly one module bit: none, two bits (3), all six (63) and bits above the
  // known ones are refused.
  for (uint32_t bad : {0u, 3u, 63u, 64u, 0x80000000u}) {
    SCOPED_TRACE(bad);
    // The sevens show that a refused query leaves bytes as the caller had it.
    MediaModuleBudget budget{7, 7, 7};
    EXPECT_EQ(media_query_module_budget(bad, &budget), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(budget.bytes, 7u);
  }
  EXPECT_EQ(media_query_module_budget(MEDIA_MODULE_VOICE, nullptr), MEDIA_BAD_ARGUMENT);
}

}  // namespace
