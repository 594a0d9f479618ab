// The player's test modes: the 61 scripted scenarios a test option chooses,
// the option each is named by, and what each prepares before the open (the
// open configuration's fields, its run limit, its command and key scripts,
// its fault-injector plan, its audio preset and the fixtures it needs).
// What a scenario does inside the engine is the run loop's; what the report
// prints and checks for it is the report's.
//
// Main thread only, before the open (the set-up) and right after it (the
// audio preset, the injector and the watchdog). Nothing is allocated: the
// tables are constant, the records live in the caller's frame.
#pragma once
#include <cstdint>

namespace media::program {

// 0 none, 1..61 a test of the table.
using TestMode = uint32_t;

inline constexpr TestMode kTestNone = 0;
inline constexpr uint32_t kTestModeCount = 61;

// The modes the set-up treats by number.
inline constexpr TestMode kTestDsp = 12;
inline constexpr TestMode kTestDeviceLoss = 24;
inline constexpr TestMode kTestExclusiveSteal = 27;
inline constexpr TestMode kTestFixture = 31;
inline constexpr TestMode kTestFixtureSearch = 32;
inline constexpr TestMode kTestFixtureHdr = 33;
inline constexpr TestMode kTestVoice = 35;
inline constexpr TestMode kTestIsolation = 37;
inline constexpr TestMode kTestResume = 42;
inline constexpr TestMode kTestMusicSession = 46;
inline constexpr TestMode kTestPacing = 53;

// The run limit of every test whose row gives none of its own.
inline constexpr uint32_t kTestRunLimitS = 15;

struct TestModeEntry {
  TestMode id;
  const char* option;    // "--test", "--test-trim", ...
  uint32_t run_limit_s;  // 0: the mode runs a session test, not the single-file run
};

// The 61 entries, in id order (entry i has id i + 1).
const TestModeEntry* test_mode_table();

// The mode an option names, or kTestNone when it is none of the 61 names.
// The comparison is exact and case-sensitive over the whole NUL-terminated
// UTF-8 argument (byte for byte, the same as a wide comparison of the same
// text). "--test-voice" maps to 35 whether or not its value follows. A null
// option is none.
TestMode test_mode_from_option(const char* option);

// The option of a mode, or null for kTestNone and numbers above 61.
const char* test_mode_option(TestMode mode);

// What the fault injector does in a test, carried out by its thread
// (fault_injector.h): the injector mode, the wait after the thread starts
// and how long the fault is held (0 where the mode holds nothing).
struct InjectorPlan {
  uint32_t mode;
  uint32_t delay_ms;
  uint32_t hold_ms;
};

// The plan of tests 24, 25, 26, 27 and 37; false (and *plan untouched) for
// every other mode.
bool test_injector_plan(TestMode mode, InjectorPlan* plan);

// Tests 24 to 27 set dialogue clarity medium and binaural on after the open,
// and the report compares the settings after the recovery with them.
bool test_mode_has_audio_preset(TestMode mode);

}  // namespace media::program
