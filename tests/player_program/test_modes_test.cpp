/*
 * Checks the path a test mode takes from its option string to a running player, without opening
 * one. An option is looked up as a mode id, test_setup checks prerequisites and writes that mode
 * into a PlayerOpenConfig, and it answers 0 to go on or 77 to skip. After an open, test_run_init
 * attaches a fault record if the mode has a plan and test_after_open completes it from the
 * session, which must happen before the injector starts. The fixture shares one config, one pair
 * of audio controls and a zeroed session, so loops reset what an earlier mode may have left.
 */
#include "programs/player/test_modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"
#include "engine/player/resume_table.h"
#include "programs/player/fault_injector.h"
#include "programs/player/harness_support.h"
#include "programs/player/voice_corpus.h"
#include "programs/player/watchdog.h"
#include "tests/player_program/program_test_support.h"

namespace media::program {
namespace {

// Ids run from 1 to 61 in table order, so the entry of a mode is table[mode - 1]; the set-up test
// below indexes it that way. A new mode also needs the literal 61 and 62 in these tests moved.
TEST(TestModes, EveryOptionNamesItsOwnMode) {
  const TestModeEntry* table = test_mode_table();
  std::set<std::string> options;
  std::set<TestMode> ids;
  for (uint32_t i = 0; i < kTestModeCount; ++i) {
    const TestModeEntry& entry = table[i];
    EXPECT_EQ(entry.id, i + 1);
    ASSERT_NE(entry.option, nullptr);
    EXPECT_EQ(std::strncmp(entry.option, "--test", 6), 0) << entry.option;
    // Sets drop duplicates, so two rows sharing an option or an id would bring a size below 61.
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

// The lookup compares the whole string: it trims nothing, ignores no case, accepts no prefix and
// does not split off "=value". Null and empty strings answer kTestNone like an unknown name.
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
    // The 99s are markers: a mode without a plan must answer false and leave the caller's record
    // untouched, so they have to be there afterwards.
    InjectorPlan plan{99, 99, 99};
    EXPECT_EQ(test_injector_plan(c.test, &plan), c.has) << c.test;
    const InjectorPlan want = c.has ? c.plan : InjectorPlan{99, 99, 99};
    EXPECT_EQ(plan.mode, want.mode) << c.test;
    EXPECT_EQ(plan.delay_ms, want.delay_ms) << c.test;
    EXPECT_EQ(plan.hold_ms, want.hold_ms) << c.test;
  }
  // Runs from 0 to 62, one past the table at either end, and both must answer false. Mode 37 has
  // an injector plan but no audio preset, so the two questions cannot share one answer.
  for (TestMode mode = 0; mode <= 62; ++mode) {
    EXPECT_EQ(test_mode_has_audio_preset(mode), mode >= 24 && mode <= 27) << mode;
  }
}

// A thread that raises its started flag late: the wait ends only after it,
// and what the thread wrote before the flag is seen after the wait.
TEST(TestModes, StartedFlagWaitOutlastsALateThread) {
  // With 0 ms the flag may be up before the wait begins; with 40 ms the wait most likely has to
  // sit through the delay.
  for (int delay_ms : {0, 40}) {
    std::atomic<uint8_t> started{0};
    uint32_t written_before = 0;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // A plain variable, written before the release store. The wait has to read the flag with
      // acquire ordering, or reading this value in the main thread would be a data race.
      written_before = 77;
      started.store(1, std::memory_order_release);
    });
    harness_wait_started(&started);
    // Relaxed is enough here because the wait has already synchronised with the store.
    EXPECT_EQ(started.load(std::memory_order_relaxed), 1);
    EXPECT_EQ(written_before, 77u);
    // Joined after the checks on purpose of ordering: a join also synchronises with the thread and
    // would hide a wait that lacks acquire.
    late.join();
  }
}

// ---- the set-up -------------------------------------------------------------

struct SessionStorage {
  // Raw bytes for a session built by placement new, so the alignment must be at least that of
  // PlayerSession.
  alignas(64) uint8_t bytes[sizeof(player::PlayerSession)];
};

// Holds what test_setup takes and changes. setup writes into config_ in place and does not reset
// it, so a test that goes through several modes calls open_config_init before each one.
class TestSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::program_scratch("test_modes");
    ASSERT_FALSE(dir_.empty());
    media_ = dir_ + "/clip.mp4";
    test::write_bytes(media_, "not judged here");
    player::open_config_init(config_);
  }
  void TearDown() override {
    // A session made by placement new is not destroyed with its storage, so the destructor is
    // called by hand while storage_ is still alive.
    std::destroy_at(session_);
    test::remove_tree(dir_);
  }

  // Runs the set-up; answers its exit code (0 go on) and what it printed.
  int setup(TestMode mode, std::string* printed = nullptr, const char* corpus = nullptr, uint8_t allow = 0) {
    TestOptions options{media_.c_str(), corpus, allow, &table_};
    ::testing::internal::CaptureStdout();
    int code = test_setup(mode, options, &config_, audio(), track_.get());
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return code;
  }

  TestAudioControls audio() { return {&dialogue_, &binaural_}; }

  std::string dir_, media_;
  std::atomic<uint32_t> dialogue_{0}, binaural_{0};
  player::PlayerOpenConfig config_{};
  player::ResumeTable table_{};
  std::unique_ptr<float[]> track_{new float[kVoiceTrackSamples]};
  // Must stay declared before session_: members are initialised in declaration order, and session_
  // is built inside these bytes.
  std::unique_ptr<SessionStorage> storage_{new SessionStorage};
  // Every field zero: the set-up and the starts read the session's words
  // only, and nothing here runs it.
  player::PlayerSession* session_ = new (storage_->bytes) player::PlayerSession();
};

std::string command_text(const player::PlayerOpenConfig& config, uint32_t i) { return config.command_script[i].text; }
// Key scripts hold 16-bit text behind another pointer type, so it is read as char16_t up to the
// terminating zero. The index must be below key_count.
std::u16string key_text(const player::PlayerOpenConfig& config, uint32_t i) {
  return reinterpret_cast<const char16_t*>(config.key_script[i].text);
}

TEST_F(TestSetup, CommonFieldsOfEveryTest) {
  for (TestMode mode = 1; mode <= kTestModeCount; ++mode) {
    if (mode == kTestVoice || mode == kTestFixtureSearch || mode == kTestDsp) continue;  // prerequisites below
    player::open_config_init(config_);
    // A planted value, so the set-up must write the limit itself. Modes whose table limit is 0 get
    // kTestRunLimitS, and 999 surviving would fail.
    config_.run_limit_s = 999;
    ASSERT_EQ(setup(mode), 0) << mode;
    const uint32_t limit = test_mode_table()[mode - 1].run_limit_s;
    EXPECT_EQ(config_.run_limit_s, limit != 0 ? limit : kTestRunLimitS) << mode;
    EXPECT_EQ(config_.activate_window, 0) << mode;
    EXPECT_EQ(config_.show_window, 1) << mode;
    EXPECT_EQ(config_.lock_input, 1) << mode;
    // Mode 37 alone asks for isolation, and modes 31, 33 and 53 for the long idle wait; the other
    // modes visited must leave both at 0.
    EXPECT_EQ(config_.isolation_scenario, mode == 37 ? 1 : 0) << mode;
    EXPECT_EQ(config_.long_idle_wait, (mode == 31 || mode == 33 || mode == 53) ? 1 : 0) << mode;
    EXPECT_EQ(config_.voice_source, 0) << mode;
  }
  player::open_config_init(config_);
  // The fourth argument is the allow flag, which turns the default input lock off.
  ASSERT_EQ(setup(1, nullptr, nullptr, 1), 0);
  EXPECT_EQ(config_.lock_input, 0);  // --allow-desktop-input
}

// Spot-checks the settings that belong to particular modes, each on a freshly initialised config
// so that no row can pass on another row's leftovers.
TEST_F(TestSetup, FieldsOfTheModesOwnRows) {
  struct Case {
    TestMode mode;
    std::function<bool(const player::PlayerOpenConfig&)> holds;
    const char* what;
  };
  using C = const player::PlayerOpenConfig&;
  // Some rows also check what must stay off: mode 24 has no pause while 25 has one, and mode 6
  // leaves both script pointers null. Mode 25 pauses from 1000 ms for 1500 ms, and its injector
  // delay of 1700 ms lies between 1000 and 2500. In mode 53 the pause runs from 6000 to 10000 ms
  // and the key follows at 14000. Key texts carry control characters such as escape, backspace and
  // return among the typed ones.
  const Case cases[] = {
      {3, [](C c) { return c.underrun_at_ms == 1000 && c.underrun_for_ms == 600; }, "underrun"},
      {5, [](C c) { return c.pause_at_ms == 1000 && c.pause_for_ms == 700; }, "pause"},
      {25, [](C c) { return c.pause_at_ms == 1000 && c.pause_for_ms == 1500; }, "pause 25"},
      {53, [](C c) { return c.pause_at_ms == 6000 && c.pause_for_ms == 4000 && c.key_count == 1 &&
                            c.key_script[0].time_ms == 14000; }, "pacing"},
      {13, [](C c) { return c.seek_scenario == 1 && c.builtin_captions == 1 && c.scrub_scenario == 0; }, "captions"},
      {16, [](C c) { return std::string(c.subtitle_path) == "media-engine-missing-captions.srt"; }, "missing srt"},
      {22, [](C c) { return c.longform_scenario == 1 && c.run_limit_s == 40; }, "longform"},
      {23, [](C c) { return c.tracks_scenario == 1 && std::string(c.audio_language) == "ara" && c.command_count == 4 &&
                            c.command_script[0].time_ms == 800 && command_text(c, 3) == "hebrew audio"; }, "tracks"},
      {24, [](C c) { return c.builtin_captions == 1 && c.pause_for_ms == 0; }, "device loss"},
      {31, [](C c) { return c.key_count == 1 && key_text(c, 0) == u"\x1b" && c.key_script[0].time_ms == 3000; }, "fixture"},
      {33, [](C c) { return c.key_count == 1 && key_text(c, 0) == u"\x1b" && c.key_script[0].time_ms == 3000; }, "hdr fixture"},
      {30, [](C c) { return c.builtin_captions == 1 && c.key_count == 19 && key_text(c, 0) == u"/\u97f3\u91cf400\b" &&
                            key_text(c, 1) == u"\r"; }, "palette"},
      {39, [](C c) { return c.command_count == 11 && command_text(c, 0) == "find \u00b7"; }, "followups"},
      {41, [](C c) { return c.paused_quality_scenario == 1 && c.neural == 1; }, "paused quality"},
      {57, [](C c) { return c.auto_horizon_scenario == 1 && c.crop_bars_scenario == 1; }, "crop bars"},
      {58, [](C c) { return c.next_target_scenario == 1 && std::string(c.snapshot_folder) == "."; }, "next target"},
      {60, [](C c) { return c.vibrometry_scenario == 1; }, "vibrometry chroma"},
      {61, [](C c) { return c.stabilize_scenario == 1 && c.run_limit_s == 16; }, "stabilize"},
      {6, [](C c) { return c.seek_scenario == 0 && c.command_script == nullptr && c.key_script == nullptr; }, "hdr"},
  };
  for (const Case& c : cases) {
    player::open_config_init(config_);
    ASSERT_EQ(setup(c.mode), 0) << c.what;
    EXPECT_TRUE(c.holds(config_)) << c.what;
  }
  player::open_config_init(config_);
  ASSERT_EQ(setup(50), 0);
  // Compares addresses: the config refers to the table given in the options and holds no copy, so
  // that table must outlive the config's use.
  EXPECT_EQ(config_.resume_table, &table_);
}

// "--command" gives a one-step script; a mode with a script of its own
// replaces it, any other keeps it.
TEST_F(TestSetup, ModeScriptsReplaceTheCommandOption) {
  const player::ScriptStep given[] = {{1000, "volume 40"}};
  // Mode 38 has a script of seven steps and mode 1 has none, so the pair covers both replacing and
  // keeping.
  for (TestMode mode : {38u, 1u}) {
    player::open_config_init(config_);
    config_.command_script = given;
    config_.command_count = 1;
    ASSERT_EQ(setup(mode), 0);
    if (mode == 38) {
      ASSERT_EQ(config_.command_count, 7u);
      EXPECT_EQ(command_text(config_, 0), "next chapter");
      EXPECT_EQ(config_.command_script[6].time_ms, 14000u);
    } else {
      // The pointer itself is compared, so the caller's array is used in place and has to stay
      // alive as long as the config.
      EXPECT_EQ(config_.command_script, given);
      EXPECT_EQ(config_.command_count, 1u);
    }
  }
}

TEST_F(TestSetup, PrerequisitesSkipWithSeventySeven) {
  std::string printed;
  // No media.
  media_ = dir_ + "/missing.mp4";
  // The media file is checked even for mode 1, which has no other prerequisite tested here.
  EXPECT_EQ(setup(1, &printed), 77);
  EXPECT_EQ(printed, "SKIP fixture not generated\n");
  media_ = dir_ + "/clip.mp4";
  // The voice test without a corpus, with a file that is none, and with one that is missing.
  const std::string not_corpus = dir_ + "/not_corpus.bin";
  // Differs from a main corpus file in its fourth byte, 0 where "MVC1" is expected, so it can be
  // opened but is refused.
  test::write_bytes(not_corpus, "MVC0 nothing here");
  const std::string missing = dir_ + "/nothing.bin";
  // The cast gives the null the same type as the other items; a bare nullptr would keep the list's
  // element type from being deduced.
  for (const char* corpus : {static_cast<const char*>(nullptr), not_corpus.c_str(), missing.c_str()}) {
    player::open_config_init(config_);
    EXPECT_EQ(setup(kTestVoice, &printed, corpus), 77);
    EXPECT_EQ(printed, "SKIP voice corpus not readable\n");
    // A skipped voice test must not leave the config pointing at a track that was not prepared.
    EXPECT_EQ(config_.voice_source, 0);
  }
  // The fixture search needs its subtitle file.
  const std::string srt = dir_ + "/captions.srt";
  // No path, a path where nothing exists yet, and a folder: the last one exists, so a bare
  // existence check would wrongly accept it.
  for (const char* subtitles : {static_cast<const char*>(nullptr), srt.c_str(), dir_.c_str()}) {
    player::open_config_init(config_);
    config_.subtitle_path = subtitles;
    EXPECT_EQ(setup(kTestFixtureSearch, &printed), 77);
    EXPECT_EQ(printed, "SKIP fixture not generated\n");
  }
  // Creates the file that was missing in the loop. With the same path the set-up now succeeds,
  // prints nothing and installs its scripts of three commands and seven keys.
  test::write_bytes(srt, "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
  player::open_config_init(config_);
  config_.subtitle_path = srt.c_str();
  EXPECT_EQ(setup(kTestFixtureSearch, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(config_.command_count, 3u);
  EXPECT_EQ(config_.key_count, 7u);
}

TEST_F(TestSetup, VoiceTestTakesTheCorpusTrack) {
  const std::string corpus = std::string(VELIO_FIXTURE_DIR) + "/player_program/voice/voice_corpus.bin";
  ASSERT_TRUE(test::file_exists(corpus)) << "run tests/fixtures/make.sh first";
  ASSERT_EQ(setup(kTestVoice, nullptr, corpus.c_str()), 0);
  EXPECT_EQ(config_.voice_source, 3);
  // The config borrows the caller's buffer, so track_ has to live as long as the config is in use.
  EXPECT_EQ(config_.voice_samples, track_.get());
  EXPECT_EQ(config_.voice_sample_count, kVoiceTrackSamples);
  EXPECT_EQ(config_.run_limit_s, 28u);
  ASSERT_EQ(config_.key_count, 1u);
  // At 24.5 s the key comes after the 24 s track has run out and before the 28 s run limit.
  EXPECT_EQ(config_.key_script[0].time_ms, 24500u);
}

// Test 12 arrives at playback with clarity strong and binaural on: three D
// presses through the configured key hook, as a user would make them.
struct Presses {
  std::atomic<uint32_t>* dialogue;
  uint32_t keys[8];
  uint32_t count;
};
void count_press(void* context, uint32_t key) {
  auto* p = static_cast<Presses*>(context);
  // Keeps the first eight keys and drops further ones, so the array cannot overflow; count then
  // stays at 8, which still differs from the expected 3 or 0.
  if (p->count < 8) p->keys[p->count++] = key;
  // Stands in for the player's key handling: D steps the level 0, 1, 2, 3 and back to 0. Three
  // presses from 0 therefore end at 3, and a fourth would return it to 0.
  if (key == 0x44) p->dialogue->store((p->dialogue->load() + 1) % 4);
}

TEST_F(TestSetup, DspTestPressesDThreeTimes) {
  // Mode 8 is the counterpart: it sets seek_scenario too, but must press nothing and leave both
  // controls at 0.
  for (TestMode mode : {kTestDsp, TestMode{8}}) {
    Presses presses{&dialogue_, {}, 0};
    // The controls belong to the fixture and keep their values between passes, so a second pass
    // would otherwise start from level 3.
    dialogue_ = 0;
    binaural_ = 0;
    player::open_config_init(config_);
    config_.key_hook = count_press;
    config_.key_hook_context = &presses;
    ASSERT_EQ(setup(mode), 0);
    const bool dsp = mode == kTestDsp;
    ASSERT_EQ(presses.count, dsp ? 3u : 0u) << mode;
    for (uint32_t i = 0; i < presses.count; ++i) EXPECT_EQ(presses.keys[i], 0x44u);
    EXPECT_EQ(dialogue_.load(), dsp ? 3u : 0u) << mode;
    // The hook never touches binaural, so this 1 has to come from the set-up itself.
    EXPECT_EQ(binaural_.load(), dsp ? 1u : 0u) << mode;
    EXPECT_EQ(config_.seek_scenario, 1) << mode;
    EXPECT_EQ(config_.dsp_scenario, dsp ? 1 : 0) << mode;
  }
}

// ---- after the open ------------------------------------------------------------

TEST_F(TestSetup, AudioPresetAndInjectorRecordAfterTheOpen) {
  // What an open leaves: the presenter's device and window.
  alignas(8) static uint8_t device_stand_in[8];
  session_->view.core.device = reinterpret_cast<platform::GpuDevice*>(device_stand_in);
  session_->view.win.window = 0x2a00001;
  // Modes 24 to 27 have both a preset and a plan, 37 has a plan without a preset, and 1 and 28
  // have neither.
  for (TestMode mode : {24u, 25u, 26u, 27u, 37u, 1u, 28u}) {
    dialogue_ = 0;
    binaural_ = 0;
    FaultInjection injection;
    TestRun run{};
    test_run_init(&run, mode, audio(), &injection);
    InjectorPlan plan{};
    const bool planned = test_injector_plan(mode, &plan);
    // The run points at the caller's record only when the mode has a plan; null tells that there
    // is no injector to start.
    ASSERT_EQ(run.injection, planned ? &injection : nullptr) << mode;
    if (planned) {
      EXPECT_EQ(injection.mode, plan.mode);
      EXPECT_EQ(injection.delay_ms, plan.delay_ms);
      EXPECT_EQ(injection.hold_ms, plan.hold_ms);
      // The record must be reset before a thread sees it: result pending, started and stop both 0.
      EXPECT_EQ(injection.result.load(), kFaultResultPending);
      EXPECT_EQ(injection.started.load(), 0);
      EXPECT_EQ(injection.stop.load(), 0);
    }
    test_after_open(&run, session_);
    const bool preset = mode >= 24 && mode <= 27;
    EXPECT_EQ(run.audio_preset_set, preset ? 1 : 0) << mode;
    // The preset stores level 2 and binaural on directly, unlike the DSP test, which reaches level
    // 3 by key presses.
    EXPECT_EQ(dialogue_.load(), preset ? 2u : 0u) << mode;
    EXPECT_EQ(binaural_.load(), preset ? 1u : 0u) << mode;
    if (planned) {
      // The record points at the session's own fault word, so a fault raised by the injector lands
      // where that session's audio can find it.
      EXPECT_EQ(injection.pending_audio_fault, &session_->audio.sink_fault);
      EXPECT_EQ(injection.device, reinterpret_cast<platform::GpuDevice*>(device_stand_in));
      EXPECT_EQ(injection.window, platform::WindowHandle{0x2a00001});
      EXPECT_EQ(injection.window_system, session_->view.win.system);
    }
  }
}

// The injector and the watchdog of a run: each start returns with the
// thread's started flag up; a thread the OS refuses raises the system error
// that ends the program.
TEST_F(TestSetup, InjectorAndWatchdogStartOrRaise) {
  std::atomic<uint64_t> pending{0};
  FaultInjection injection;
  TestRun run{};
  test_run_init(&run, 26, TestAudioControls{}, &injection);
  ASSERT_NE(run.injection, nullptr);
  test_after_open(&run, session_);
  // Has to follow test_after_open, which points this field at the session's word and would
  // overwrite an earlier setting.
  injection.pending_audio_fault = &pending;  // the worker is not running: nobody takes it
  test_injector_start(&injection);
  EXPECT_EQ(injection.started.load(), 1);
  // Stops the injector while pending and injection are still alive, since its thread works through
  // pointers to them.
  fault_injector_stop(&injection);
  EXPECT_EQ(injection.thread.started, 0);

  Watchdog watchdog{};
  test_watchdog_start(&watchdog, session_, 15);
  EXPECT_EQ(watchdog.started.load(), 1);
  watchdog_stop(&watchdog);

  // Puts the used record back to its initial state, so the refused start below is judged on a
  // fresh one.
  test_run_init(&run, 26, TestAudioControls{}, &injection);
  // One failure is armed for each attempt; the first throw uses it up, so it has to be armed again
  // for the watchdog.
  platform::thread_inject_start_failures(1);
  EXPECT_THROW(test_injector_start(&injection), std::system_error);
  // No thread was made, so the record must not claim one, or a later stop would wait for a thread
  // that does not exist.
  EXPECT_EQ(injection.thread.started, 0);
  platform::thread_inject_start_failures(1);
  Watchdog refused{};
  EXPECT_THROW(test_watchdog_start(&refused, session_, 15), std::system_error);
  EXPECT_EQ(refused.thread.started, 0);
}

}  // namespace
}  // namespace media::program
