#include "programs/player/test_modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "programs/player/fault_injector.h"
#include "programs/player/harness_support.h"

namespace media::program {
namespace {

TEST(TestModes, EveryOptionNamesItsOwnMode) {
  const TestModeEntry* table = test_mode_table();
  std::set<std::string> options;
  std::set<TestMode> ids;
  for (uint32_t i = 0; i < kTestModeCount; ++i) {
    const TestModeEntry& entry = table[i];
    EXPECT_EQ(entry.id, i + 1);
    ASSERT_NE(entry.option, nullptr);
    EXPECT_EQ(std::strncmp(entry.option, "--test", 6), 0) << entry.option;
    options.insert(entry.option);
    ids.insert(entry.id);
    EXPECT_EQ(test_mode_from_option(entry.option), entry.id) << entry.option;
    EXPECT_STREQ(test_mode_option(entry.id), entry.option);
    // Limits 10 to 40 s; only the two session tests have none.
    if (entry.id == kTestResume || entry.id == kTestMusicSession) {
      EXPECT_EQ(entry.run_limit_s, 0u);
    } else {
      EXPECT_GE(entry.run_limit_s, 10u) << entry.option;
      EXPECT_LE(entry.run_limit_s, 40u) << entry.option;
    }
  }
  EXPECT_EQ(options.size(), 61u);
  EXPECT_EQ(ids.size(), 61u);
  EXPECT_EQ(test_mode_option(kTestNone), nullptr);
  EXPECT_EQ(test_mode_option(62), nullptr);
}

TEST(TestModes, OnlyTheWholeExactNameIsAnOption) {
  struct Case {
    const char* option;
    TestMode mode;
  };
  const Case cases[] = {
      {"--test", 1},
      {"--test-voice", kTestVoice},
      {"--test-fixture-search", kTestFixtureSearch},
      {"--test-stabilize", 61},
      {"--test-seek ", kTestNone},   // a trailing blank
      {"--TEST-SEEK", kTestNone},    // capitals
      {"--test-see", kTestNone},     // a prefix
      {"--test-seekx", kTestNone},   // longer
      {"-test", kTestNone},
      {"--test-voice=a.bin", kTestNone},
      {"--http", kTestNone},         // an option of the program, not a test
      {"", kTestNone},
      {nullptr, kTestNone},
  };
  for (const Case& c : cases) EXPECT_EQ(test_mode_from_option(c.option), c.mode) << (c.option ? c.option : "null");
}

TEST(TestModes, InjectorPlans) {
  struct Case {
    TestMode test;
    bool has;
    InjectorPlan plan;
  };
  const Case cases[] = {
      {24, true, {kFaultRemoveDevice, 1500, 0}},
      {25, true, {kFaultRemoveDevice, 1700, 0}},
      {26, true, {kFaultInvalidateEndpoint, 800, 500}},
      {27, true, {kFaultStealEndpoint, 800, 500}},
      {37, true, {kFaultForeignInput, 1000, 0}},
      {1, false, {}},
      {23, false, {}},
      {28, false, {}},
      {kTestNone, false, {}},
  };
  for (const Case& c : cases) {
    InjectorPlan plan{99, 99, 99};
    EXPECT_EQ(test_injector_plan(c.test, &plan), c.has) << c.test;
    const InjectorPlan want = c.has ? c.plan : InjectorPlan{99, 99, 99};
    EXPECT_EQ(plan.mode, want.mode) << c.test;
    EXPECT_EQ(plan.delay_ms, want.delay_ms) << c.test;
    EXPECT_EQ(plan.hold_ms, want.hold_ms) << c.test;
  }
  for (TestMode mode = 0; mode <= 62; ++mode) {
    EXPECT_EQ(test_mode_has_audio_preset(mode), mode >= 24 && mode <= 27) << mode;
  }
}

// A thread that raises its started flag late: the wait ends only after it,
// and what the thread wrote before the flag is seen after the wait.
TEST(TestModes, StartedFlagWaitOutlastsALateThread) {
  for (int delay_ms : {0, 40}) {
    std::atomic<uint8_t> started{0};
    uint32_t written_before = 0;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      written_before = 77;
      started.store(1, std::memory_order_release);
    });
    harness_wait_started(&started);
    EXPECT_EQ(started.load(std::memory_order_relaxed), 1);
    EXPECT_EQ(written_before, 77u);
    late.join();
  }
}

}  // namespace
}  // namespace media::program
