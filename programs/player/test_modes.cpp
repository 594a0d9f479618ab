/*
 * Turns a command-line test option into a prepared player run. The option is matched to a mode
 * number, and test_setup uses that number to fill the open configuration, or stops early with a
 * SKIP line when a fixture is missing. test_run_init then takes up the mode's fault plan, and
 * test_after_open adds the opened session's handles to it, which has to happen before the injector
 * thread starts. The mode number ties the option table, the plans, the switch and the scripts
 * together, so renumbering a test means changing each place that names it.
 */
#include "programs/player/test_modes.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

#include "engine/platform/files/files.h"
#include "engine/player/player_session.h"
#include "programs/player/fault_injector.h"
#include "programs/player/voice_corpus.h"
#include "programs/player/watchdog.h"

namespace media::program {
namespace {

// Entry i must hold id i + 1, because test_mode_option and test_mode_fields index with mode - 1
// instead of searching: mode 12 reads kModes[11], "--test-dsp". A limit of 0 (modes 42 and 46)
// leaves the common 15 s in the configuration.
constexpr TestModeEntry kModes[] = {
    {1, "--test", 15},
    {2, "--test-trim", 15},
    {3, "--test-underrun", 15},
    {4, "--test-hiccup", 20},
    {5, "--test-pause", 15},
    {6, "--test-hdr", 15},
    {7, "--test-hud", 15},
    {8, "--test-seek", 15},
    {9, "--test-seek-forward", 15},
    {10, "--test-seek-micro", 15},
    {11, "--test-scrub", 15},
    {12, "--test-dsp", 15},
    {13, "--test-subtitles", 15},
    {14, "--test-subtitle-scrub", 15},
    {15, "--test-subtitle-overflow", 15},
    {16, "--test-subtitle-missing", 15},
    {17, "--test-resize", 15},
    {18, "--test-surround", 15},
    {19, "--test-surround71", 15},
    {20, "--test-neural", 15},
    {21, "--test-quality", 20},
    {22, "--test-longform", 40},
    {23, "--test-tracks-surround", 30},
    {24, "--test-device-loss", 15},
    {25, "--test-device-loss-paused", 15},
    {26, "--test-audio-loss", 15},
    {27, "--test-exclusive-steal", 15},
    {28, "--test-volume", 15},
    {29, "--test-intents", 15},
    {30, "--test-palette", 15},
    {31, "--test-fixture", 30},
    {32, "--test-fixture-search", 30},
    {33, "--test-fixture-hdr", 30},
    {34, "--test-anamorphic", 15},
    {35, "--test-voice", 28},
    {36, "--test-tracks", 30},
    {37, "--test-isolation", 15},
    {38, "--test-chapters", 25},
    {39, "--test-followups", 15},
    {40, "--test-neural-reuse", 25},
    {41, "--test-paused-quality", 20},
    {42, "--test-resume", 0},
    {43, "--test-speed", 25},
    {44, "--test-zoom", 20},
    {45, "--test-music", 30},
    {46, "--test-music-session", 0},
    {47, "--test-zoom-live", 25},
    {48, "--test-ab-loop", 25},
    {49, "--test-telemetry", 28},
    {50, "--test-bookmarks", 30},
    {51, "--test-tracking", 15},
    {52, "--test-saccade", 15},
    {53, "--test-pacing", 30},
    {54, "--test-rotation", 20},
    {55, "--test-window-stall", 10},
    {56, "--test-auto-horizon", 15},
    {57, "--test-crop-bars", 15},
    {58, "--test-next-target", 15},
    {59, "--test-vibrometry", 20},
    {60, "--test-vibrometry-chroma", 20},
    {61, "--test-stabilize", 16},
};
// Checks the number of rows but not their order: two swapped rows still compile and change what
// mode - 1 finds.
static_assert(std::size(kModes) == kTestModeCount);

struct PlanRow {
  TestMode test;
  InjectorPlan plan;
};

// Tests 26 and 27 act 800 ms after the injector's thread starts and hold the fault for 500 ms, so
// until about 1300 ms; the 0 in the other rows means that nothing is held.
constexpr PlanRow kPlans[] = {
    {24, {kFaultRemoveDevice, 1500, 0}},
    {25, {kFaultRemoveDevice, 1700, 0}},
    {26, {kFaultInvalidateEndpoint, 800, 500}},
    {27, {kFaultStealEndpoint, 800, 500}},
    {37, {kFaultForeignInput, 1000, 0}},
};

}  // namespace

const TestModeEntry* test_mode_table() { return kModes; }

TestMode test_mode_from_option(const char* option) {
  if (option == nullptr) return kTestNone;
  // Whole strings are compared, so "--test", which is a prefix of every other option in the table,
  // matches mode 1 alone.
  for (const TestModeEntry& entry : kModes) {
    if (std::strcmp(entry.option, option) == 0) return entry.id;
  }
  return kTestNone;
}

const char* test_mode_option(TestMode mode) {
  // The range is tested before the lookup: kTestNone would otherwise index with 0 - 1, which wraps
  // in unsigned arithmetic to a place far past the table.
  return mode >= 1 && mode <= kTestModeCount ? kModes[mode - 1].option : nullptr;
}

bool test_injector_plan(TestMode mode, InjectorPlan* plan) {
  for (const PlanRow& row : kPlans) {
    if (row.test != mode) continue;
    *plan = row.plan;
    return true;
  }
  return false;
}

// Relies on modes 24 to 27 staying adjacent; a further device or endpoint test numbered elsewhere
// would not get the preset.
bool test_mode_has_audio_preset(TestMode mode) { return mode >= kTestDeviceLoss && mode <= kTestExclusiveSteal; }

namespace {

// The key scripts' texts are UTF-16 literals, read by the run loop as
// 16-bit units.
const uint16_t* key_text(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

// In this and the other scripts the steps stand in rising order of their first number. The mode's
// row starts this one with audio language "ara", so the Arabic request at 3600 comes after two
// other languages have been asked for.
constexpr player::ScriptStep kCommands23[] = {
    {800, "english audio"},
    {2200, "audio in french"},
    {3600, "arabic audio"},
    {5000, "hebrew audio"},
};
constexpr player::ScriptStep kCommands29[] = {
    {300, "תנמיך"},
    {450, "volume 40"},
    {600, "השתק"},
    {800, "בטל השתקה"},
    {950, "הגבר"},
    {1000, "forward 1 hour"},
    {1050, "make coffee"},
    {1100, "מצא עברית"},
    {1600, "עצור"},
    {1800, "חזור שנייה"},
    {2200, "find 日本語"},
    {2600, "נגן"},
};
constexpr player::ScriptStep kCommands32[] = {
    {800, "מצא הארנב ישן"},
    {3300, "find something snaps"},
    {5800, "find revenge"},
};
constexpr player::ScriptStep kCommands36[] = {
    {800, "תעביר לאודיו בעברית"},
    {1800, "english subtitles please"},
    {2800, "switch subtitles to hebrew"},
    {3800, "can you please switch the audio to english"},
    {4600, "audio in french"},
    {5200, "spanish audio"},
    {5800, "turn off the subtitles"},
    {6500, "next audio track"},
    {7200, "go back 3 seconds"},
    {7230, "english audio"},
    {8500, "כתוביות בעברית"},
    {9500, "German subtitles"},
    {10200, "אשמח שתעצור עכשיו"},
    {10700, "תמשיך בבקשה"},
};
constexpr player::ScriptStep kCommands38[] = {
    {1000, "next chapter"},
    {2000, "פרק הבא"},
    {3000, "previous chapter"},
    {4000, "הפרק הקודם"},
    {8500, "סצנה קודמת"},
    {9500, "next scene"},
    {14000, "next scene"},
};
// The order carries meaning here: "next match" at 500 refers to the search made at 200, and "stop
// comparing" at 2900 ends what "compare quality" began at 2500. Moving one step can leave a later
// one with nothing to refer to.
constexpr player::ScriptStep kCommands39[] = {
    {200, "find ·"},
    {500, "next match"},
    {800, "התוצאה הקודמת"},
    {1100, "את השני"},
    {1400, "בטל"},
    {1700, "חזור שנייה"},
    {2000, "עוד פעם"},
    {2300, "what did he say"},
    {2450, "the fifth one"},
    {2500, "compare quality"},
    {2900, "stop comparing"},
};

// The key arrays are const and not constexpr because key_text uses reinterpret_cast, which a
// constant expression cannot contain. The octal escape \033 is character 27, Escape.
const player::KeyStep kKeys21[] = {
    {13000, key_text(u"\033")},
};
// Each "/" line gets its "\r" as a separate step 120 to 130 later, so the text and the Enter key
// arrive apart. The first line holds one digit too many, 400, followed by a backspace character.
const player::KeyStep kKeys30[] = {
    {200, key_text(u"/音量400\b")},
    {330, key_text(u"\r")},
    {450, key_text(u"/пауза")},
    {570, key_text(u"\r")},
    {700, key_text(u"/再生")},
    {820, key_text(u"\r")},
    {950, key_text(u"/עברית")},
    {1070, key_text(u"\r")},
    {1400, key_text(u"/zurückspulen 1 Sekunde")},
    {1520, key_text(u"\r")},
    {1750, key_text(u"/xyzzy")},
    {1870, key_text(u"\r")},
    {1990, key_text(u"\033")},
    {2100, key_text(u"/توقف")},
    {2220, key_text(u"\r")},
    {2350, key_text(u"/chercher quiet")},
    {2470, key_text(u"\r")},
    {2700, key_text(u"/reproducir")},
    {2820, key_text(u"\r")},
};
const player::KeyStep kKeys31[] = {
    {3000, key_text(u"\033")},
};
// Starts at 8300, after the last spoken-style command of the same test at 5800, so the two scripts
// of test 32 do not interleave.
const player::KeyStep kKeys32[] = {
    {8300, key_text(u"/保护蝴蝶")},
    {8450, key_text(u"\r")},
    {10800, key_text(u"/find السناجب")},
    {10950, key_text(u"\r")},
    {13300, key_text(u"/fruit falling")},
    {13450, key_text(u"\r")},
    {16000, key_text(u"\033")},
};
const player::KeyStep kKeys35[] = {
    {24500, key_text(u"\033")},
};
const player::KeyStep kKeys53[] = {
    {14000, key_text(u"\033")},
};

// A null pointer with a count of 0 means the mode has no script of that kind, and test_mode_fields
// then leaves that half of the configuration alone. Only test 32 fills both halves.
struct ScriptRow {
  TestMode test;
  const player::ScriptStep* commands;
  uint32_t command_count;
  const player::KeyStep* keys;
  uint32_t key_count;
};

// A mode has at most one row. Test 33 shares the keys of test 31, so an edit to kKeys31 changes
// both tests.
const ScriptRow kScripts[] = {
    {21, nullptr, 0, kKeys21, std::size(kKeys21)},
    {23, kCommands23, std::size(kCommands23), nullptr, 0},
    {29, kCommands29, std::size(kCommands29), nullptr, 0},
    {30, nullptr, 0, kKeys30, std::size(kKeys30)},
    {31, nullptr, 0, kKeys31, std::size(kKeys31)},
    {32, kCommands32, std::size(kCommands32), kKeys32, std::size(kKeys32)},
    {33, nullptr, 0, kKeys31, std::size(kKeys31)},
    {35, nullptr, 0, kKeys35, std::size(kKeys35)},
    {36, kCommands36, std::size(kCommands36), nullptr, 0},
    {38, kCommands38, std::size(kCommands38), nullptr, 0},
    {39, kCommands39, std::size(kCommands39), nullptr, 0},
    {53, nullptr, 0, kKeys53, std::size(kKeys53)},
};

// The fields of the mode's own row (step 3); a field the row does not name
// keeps its default or the value of its option.
void test_mode_fields(TestMode mode, const TestOptions& options, player::PlayerOpenConfig* config) {
  switch (mode) {
    // The underrun covers 1000 to 1600 ms.
    case 3:  // --test-underrun
      config->underrun_at_ms = 1000;
      config->underrun_for_ms = 600;
      break;
    case 4:  // --test-hiccup
      config->hiccup_scenario = 1;
      break;
    case 5:  // --test-pause
      config->pause_at_ms = 1000;
      config->pause_for_ms = 700;
      break;
    case 7:  // --test-hud
      config->hud_scenario = 1;
      break;
    case 8:  // --test-seek
      config->seek_scenario = 1;
      break;
    case 9:  // --test-seek-forward
      config->seek_forward_scenario = 1;
      break;
    case 10:  // --test-seek-micro
      config->seek_micro_scenario = 1;
      break;
    case 11:  // --test-scrub
      config->scrub_scenario = 1;
      break;
    case 12:  // --test-dsp
      config->seek_scenario = 1;
      config->dsp_scenario = 1;
      break;
    case 13:  // --test-subtitles
      config->seek_scenario = 1;
      config->builtin_captions = 1;
      break;
    case 14:  // --test-subtitle-scrub
      config->scrub_scenario = 1;
      config->builtin_captions = 1;
      break;
    case 15:  // --test-subtitle-overflow
      config->overflow_captions = 1;
      break;
    case 16:  // --test-subtitle-missing
      config->subtitle_path = "media-engine-missing-captions.srt";
      break;
    case 17:  // --test-resize
      config->resize_scenario = 1;
      config->builtin_captions = 1;
      break;
    case 18:  // --test-surround
      config->surround_scenario = 1;
      break;
    case 20:  // --test-neural
      config->neural_scenario = 1;
      break;
    case 21:  // --test-quality
      config->quality_scenario = 1;
      break;
    case 22:  // --test-longform
      config->longform_scenario = 1;
      break;
    case 23:  // --test-tracks-surround
      config->tracks_scenario = 1;
      config->audio_language = "ara";
      break;
    case 24:  // --test-device-loss
      config->builtin_captions = 1;
      break;
    // The pause runs from 1000 to 2500 ms, and the plan's delay of 1700 ms is chosen inside that
    // span so that the device goes while playback is paused. The delay counts from the injector's
    // start, so changing either number means checking the other.
    case 25:  // --test-device-loss-paused
      config->pause_at_ms = 1000;
      config->pause_for_ms = 1500;
      break;
    case 28:  // --test-volume
      config->volume_scenario = 1;
      break;
    case 29:  // --test-intents
      config->builtin_captions = 1;
      break;
    case 30:  // --test-palette
      config->builtin_captions = 1;
      break;
    case 36:  // --test-tracks
      config->tracks_scenario = 1;
      break;
    // test_setup has already written the same value for this mode and 0 for the others.
    case 37:  // --test-isolation
      config->isolation_scenario = 1;
      break;
    case 38:  // --test-chapters
      config->chapters_scenario = 1;
      break;
    case 39:  // --test-followups
      config->builtin_captions = 1;
      break;
    case 40:  // --test-neural-reuse
      config->neural_reuse_scenario = 1;
      break;
    case 41:  // --test-paused-quality
      config->paused_quality_scenario = 1;
      config->neural = 1;
      break;
    case 43:  // --test-speed
      config->speed_scenario = 1;
      break;
    case 44:  // --test-zoom
      config->zoom_scenario = 1;
      break;
    case 45:  // --test-music
      config->music_scenario = 1;
      break;
    case 47:  // --test-zoom-live
      config->zoom_live_scenario = 1;
      break;
    case 48:  // --test-ab-loop
      config->ab_loop_scenario = 1;
      config->builtin_captions = 1;
      break;
    case 49:  // --test-telemetry
      config->telemetry_scenario = 1;
      break;
    // The one mode that hands the caller's resume table to the open; the other rows leave the
    // field as they found it.
    case 50:  // --test-bookmarks
      config->bookmarks_scenario = 1;
      config->resume_table = options.resume_table;
      break;
    case 51:  // --test-tracking
      config->tracking_scenario = 1;
      break;
    case 52:  // --test-saccade
      config->saccade_scenario = 1;
      break;
    // The pause ends at 6000 + 4000 = 10000 ms, ahead of the Escape step at 14000 in kKeys53.
    case 53:  // --test-pacing
      config->pause_at_ms = 6000;
      config->pause_for_ms = 4000;
      break;
    case 54:  // --test-rotation
      config->rotation_scenario = 1;
      break;
    case 55:  // --test-window-stall
      config->window_stall_scenario = 1;
      break;
    case 56:  // --test-auto-horizon
      config->auto_horizon_scenario = 1;
      break;
    // Sets the switch of test 56 as well as its own, so a change to the auto-horizon scenario also
    // reaches this test.
    case 57:  // --test-crop-bars
      config->auto_horizon_scenario = 1;
      config->crop_bars_scenario = 1;
      break;
    // The folder "." is relative, so it resolves against the process's working directory.
    case 58:  // --test-next-target
      config->next_target_scenario = 1;
      config->snapshot_folder = ".";
      break;
    case 59:  // --test-vibrometry
      config->vibrometry_scenario = 1;
      break;
    case 60:  // --test-vibrometry-chroma
      config->vibrometry_scenario = 1;
      break;
    case 61:  // --test-stabilize
      config->stabilize_scenario = 1;
      break;
    // Modes without a case, such as 31 to 35, need no switch of their own but still take their run
    // limit and scripts from the tables below.
    default:
      break;
  }
  // Needs a mode from 1 to 61, which test_setup has checked before the call. Mode 22 reads
  // kModes[21] and replaces the common 15 s with 40; the 0 of mode 42 keeps the 15.
  const uint32_t limit = kModes[mode - 1].run_limit_s;
  if (limit != 0) config->run_limit_s = limit;
  for (const ScriptRow& row : kScripts) {
    if (row.test != mode) continue;
    // A script of the mode replaces the one-step script of "--command".
    if (row.commands != nullptr) {
      config->command_script = row.commands;
      config->command_count = row.command_count;
    }
    if (row.keys != nullptr) {
      config->key_script = row.keys;
      config->key_count = row.key_count;
    }
  }
}

// The virtual-key code of D, the dialogue clarity key.
constexpr uint32_t kKeyD = 0x44;

[[noreturn]] void throw_thread_start_failure(const char* name) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), name);
}

// Answers false for a null or empty path without asking the file system, and any failure of the
// stat counts as missing. With file_only a directory is refused too; without it a directory
// passes.
bool path_exists(const char* path, bool file_only) {
  if (path == nullptr || path[0] == 0) return false;
  platform::FileAttributes attributes{};
  uint32_t os_error = 0;
  if (!platform::files_stat(path, &attributes, &os_error)) return false;
  return !file_only || attributes.is_directory == 0;
}

}  // namespace

// Order matters in here. The media check comes before the first write, so that skip leaves the
// configuration untouched. The common fields come before the mode's row, because the row may
// replace the run limit. A skip in step 4 comes later and leaves the configuration partly filled,
// which is harmless only because the caller does not go on to open it.
int test_setup(TestMode mode, const TestOptions& options, player::PlayerOpenConfig* config,
               const TestAudioControls& audio, float* voice_track) {
  // Also protects the table lookup in test_mode_fields, which does no range check of its own.
  if (mode == kTestNone || mode > kTestModeCount) return 0;
  // 1. The media of a test is a fixture: without it there is nothing to judge.
  if (!path_exists(options.media_path, false)) {
    std::printf("SKIP fixture not generated\n");
    return kTestSkipped;
  }
  // 2. Common to every test.
  config->run_limit_s = kTestRunLimitS;
  config->activate_window = 0;
  config->lock_input = options.allow_desktop_input ? 0 : 1;
  config->isolation_scenario = mode == kTestIsolation ? 1 : 0;
  config->long_idle_wait = (mode == kTestFixture || mode == kTestFixtureHdr || mode == kTestPacing) ? 1 : 0;
  // 3. The mode's own row.
  test_mode_fields(mode, options, config);
  // 4. Fixtures of the mode's own.
  if (mode == kTestVoice) {
    // The null tests come first, so voice_test_prepare runs only with both pointers present. When
    // it fails, the track may already hold noise and some clips, but the configuration's voice
    // fields have not been set.
    if (options.voice_corpus == nullptr || voice_track == nullptr ||
        !voice_test_prepare(options.voice_corpus, voice_track)) {
      std::printf("SKIP voice corpus not readable\n");
      return kTestSkipped;
    }
    config->voice_source = 3;
    config->voice_samples = voice_track;
    config->voice_sample_count = kVoiceTrackSamples;
  }
  // Looks at the subtitle path that the options stored earlier. Test 32 alone is checked; test 16
  // names its own subtitle file and goes on to the open without this test.
  if (mode == kTestFixtureSearch && !path_exists(config->subtitle_path, true)) {
    std::printf("SKIP fixture not generated\n");
    return kTestSkipped;
  }
  // 5. Dialogue clarity strong (three presses from off) and binaural on
  // before playback.
  if (mode == kTestDsp) {
    if (config->key_hook != nullptr) {
      // The constant serves as a press count because the modes are numbered by steps from off: 0,
      // then 1, 2 and 3 after the third press. Starting from another mode would end elsewhere.
      for (uint32_t press = 0; press < kDialogueStrong; ++press) config->key_hook(config->key_hook_context, kKeyD);
    }
    if (audio.binaural != nullptr) audio.binaural->store(1, std::memory_order_relaxed);
  }
  return 0;
}

// Gives run->injection a value only when there is both a record and a plan, and test_after_open
// relies on that null to know there is nothing to fill.
void test_run_init(TestRun* run, TestMode mode, const TestAudioControls& audio, FaultInjection* injection) {
  run->mode = mode;
  run->audio = audio;
  run->injection = nullptr;
  run->audio_preset_set = 0;
  InjectorPlan plan{};
  if (injection == nullptr || !test_injector_plan(mode, &plan)) return;
  fault_injection_init(injection, plan.mode, plan.delay_ms, plan.hold_ms);
  // Stored after the init call, so the pending value stands whatever the init wrote there.
  injection->result.store(kFaultResultPending, std::memory_order_relaxed);
  run->injection = injection;
}

// Must run between the open and test_injector_start, so that the record is complete before the
// thread exists. A missing audio control is passed over, yet audio_preset_set still becomes 1 for
// tests 24 to 27.
void test_after_open(void* context, player::PlayerSession* session) {
  auto* run = static_cast<TestRun*>(context);
  if (test_mode_has_audio_preset(run->mode)) {
    if (run->audio.dialogue_mode != nullptr) run->audio.dialogue_mode->store(kDialogueMedium, std::memory_order_relaxed);
    if (run->audio.binaural != nullptr) run->audio.binaural->store(1, std::memory_order_relaxed);
    run->audio_preset_set = 1;
  }
  if (run->injection != nullptr) {
    run->injection->device = session->view.core.device;
    // This is an address inside the session, not a copy, so the session must stay in place until
    // the injector thread has been joined.
    run->injection->pending_audio_fault = &session->audio.sink_fault;
    run->injection->window_system = session->view.win.system;
    run->injection->window = session->view.win.window;
  }
}

void test_injector_start(FaultInjection* injection) {
  if (!fault_injector_start(injection)) throw_thread_start_failure("media injector");
}

void test_watchdog_start(Watchdog* watchdog, player::PlayerSession* session, uint32_t run_limit_s) {
  // The four pointers lead into the session, so the watchdog has to be stopped before the session
  // is destroyed.
  const WatchdogCounters counters{&session->presentation_passes, &session->worker_passes,
                                  &session->presentation_stage, &session->worker_stage};
  if (!watchdog_start(watchdog, &counters, run_limit_s, watchdog_system_clock())) {
    throw_thread_start_failure("media watchdog");
  }
}

}  // namespace media::program
