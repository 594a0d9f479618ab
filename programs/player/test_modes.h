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
#include <atomic>
#include <cstdint>

#include "engine/player/player_open_config.h"

namespace media::player {
struct PlayerSession;
}

namespace media::program {

struct FaultInjection;
struct Watchdog;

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

// ---- the set-up before the open ----------------------------------------------

inline constexpr int kTestSkipped = 77;
inline constexpr uint32_t kDialogueStrong = 3;
inline constexpr uint32_t kDialogueMedium = 2;
// The injector's result until it has acted (E_PENDING).
inline constexpr uint32_t kFaultResultPending = 0x8000000Au;

// The two audio controls the key hook keeps (the words it writes whole with
// relaxed stores and the audio chain reads on its next pass): the dialogue
// clarity mode (0 off .. 3 strong) and the binaural flag. Borrowed from the
// program's key-hook record; either may be null, and then nothing is set.
struct TestAudioControls {
  std::atomic<uint32_t>* dialogue_mode;
  std::atomic<uint32_t>* binaural;
};

// What the set-up reads of the command line besides the configuration.
struct TestOptions {
  const char* media_path;             // the first argument
  const char* voice_corpus;           // "--test-voice" value, null when none was given
  uint8_t allow_desktop_input;        // "--allow-desktop-input"
  player::ResumeTable* resume_table;  // the program's table (test 50), borrowed for the session
};

// The set-up common to every test run, after open_config_init and the
// options (which set the subtitle path and the "--command" script):
//   1. the media must exist, else "SKIP fixture not generated";
//   2. run limit 15 s, the window shown without the focus, the input lock
//      unless desktop input is allowed, the isolation switch (test 37), the
//      long idle wait only for tests 31, 33 and 53;
//   3. the mode's own row: its switches and fields, its run limit, and its
//      command and key scripts (which replace the "--command" script);
//   4. prerequisites: test 35 builds its voice track from the corpus into
//      `voice_track` (kVoiceTrackSamples floats, the caller's, which must
//      outlive the session) and plays it as voice source 3, else "SKIP voice
//      corpus not readable"; test 32 needs its subtitle file, else "SKIP
//      fixture not generated";
//   5. test 12 presses D three times through the configuration's key hook
//      (player_key_hook on the program's controls: clarity off to strong)
//      and turns binaural on in `audio`.
// Returns 0 to go on (tests 42 and 46 then run their session test, every
// other the single-file run), or kTestSkipped after printing the SKIP line;
// the caller then destroys the session and exits with it. kTestNone and
// numbers above 61 change nothing and answer 0.
int test_setup(TestMode mode, const TestOptions& options, player::PlayerOpenConfig* config,
               const TestAudioControls& audio, float* voice_track);

// ---- after the open ------------------------------------------------------------

// A test's state for the single-file run: its number, the program's audio
// controls, its injector record (null without a plan) and whether the audio
// preset was set. Lives in the program's frame for the run.
struct TestRun {
  TestMode mode;
  TestAudioControls audio;     // borrowed words
  FaultInjection* injection;   // borrowed; null when the test has no injector plan
  uint8_t audio_preset_set;    // tests 24-27 after the open: clarity 2, binaural on
};

// Fills `run`; with an injector plan, `injection` (the caller's storage) is
// initialised with the plan, its flags and attempts cleared and its result
// pending, and becomes run->injection; without one run->injection is null.
void test_run_init(TestRun* run, TestMode mode, const TestAudioControls& audio, FaultInjection* injection);

// After the open and the stream lines (context: the TestRun): tests 24 to 27
// set clarity medium and binaural on and remember it; the injector record
// takes the session's graphics device, window, window system and pending
// audio-fault word, which exist only once the session is open.
void test_after_open(void* context, player::PlayerSession* session);

// Starts the injector and waits for its started flag. A thread that cannot be
// created raises std::system_error (resource_unavailable_try_again), which
// the program does not catch: it ends abnormally, as a run whose fault
// never came must not be judged.
void test_injector_start(FaultInjection* injection);

// Starts the watchdog over the session's progress counters with the run
// limit and waits for its started flag; a thread that cannot be created
// raises std::system_error like the injector.
void test_watchdog_start(Watchdog* watchdog, player::PlayerSession* session, uint32_t run_limit_s);

}  // namespace media::program
