// Open, run and close through the exports: the argument, state and mode
// answers in their order, the host open and close, the player open's path
// checks and its open configuration, the explanation of a failed open, and
// runs of the windowed player on the headless window system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi/c_open.h"
#include "engine/host/engine_handle.h"
#include "engine/base/module_budget.h"
#include "engine/platform/window/window_headless.h"
#include "engine/player/player_events.h"
#include "engine/player/player_session.h"
#include "engine/render/window_thread.h"
#include "tests/sources/http_test_servers.h"
#include "tests/window/x11_harness.h"
#include "velio/velio.h"

namespace {

using media::core::engine_from_public;

// Returns a temporary: a c_str() taken directly in a call's arguments lasts until that call
// returns, but must not be stored.
std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

// One engine in its own aligned storage, destroyed with the test.
struct Engine {
  // The engine is built in this block, so the block is freed after the engine is destroyed. An
  // Engine can be opened and closed repeatedly without a new allocation.
  void* storage = std::aligned_alloc(64, MEDIA_ENGINE_STORAGE_BYTES);
  EngineHandle* e = nullptr;

  // The window is hidden before edit runs, so a test that wants it shown can still set show_window
  // back to 1. An empty edit leaves the initial configuration with just that change, and the tests
  // that do so go on to use the engine as a player.
  MediaResult create(const std::function<void(MediaEngineConfig*)>& edit = nullptr) {
    MediaEngineConfig config;
    media_engine_config_init(&config);
    config.show_window = 0;
    if (edit) edit(&config);
    return media_engine_create(&config, storage, MEDIA_ENGINE_STORAGE_BYTES, &e);
  }
  MediaResult create_host() {
    return create([](MediaEngineConfig* c) { c->mode = MEDIA_MODE_HOST; });
  }
  media::core::EngineHandle* inside() { return engine_from_public(e); }
  // Uses EXPECT since ASSERT cannot return from a function with a result. The returned string is a
  // copy up to the terminator, so it outlives the local buffer.
  std::string error_text() {
    char buffer[512];
    EXPECT_EQ(media_engine_last_error_text(e, buffer, sizeof buffer), MEDIA_OK);
    return buffer;
  }
  // Also runs when a failed ASSERT leaves the test early, so an engine that is still open is
  // destroyed on that path too. The null check covers an engine that was not created.
  ~Engine() {
    if (e != nullptr) media_engine_destroy(e);
    std::free(storage);
  }
};

// Must come before the process first asks for its window system, because that is made once and
// then kept. The variable is removed for the whole process and not put back.
void headless_window_system() { ::unsetenv("DISPLAY"); }

// The process id keeps test processes running side by side from sharing a file. The stream is a
// temporary, closed at the end of its statement, so the bytes are written before the path is
// returned. The caller removes the file.
std::string scratch_file(const char* leaf, const std::string& bytes) {
  const std::string path = std::string(::testing::TempDir()) + leaf + "_" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A failed open of a local file that is no media: the first text form, with
// the probe's own message as the explanation.
void expect_probe_explanation(Engine* engine, uint8_t host_mode, const std::string& path) {
  // The same file is probed here first, and the open must then report that same message. The stage
  // is taken from the engine rather than fixed, and host_mode (1 host, 0 player) picks the table
  // its name comes from.
  MediaProbeResult probe;
  std::memset(&probe, 0, sizeof probe);
  probe.struct_size = sizeof probe;
  media_probe(path.c_str(), &probe);
  // With an empty message the error text would take another form, and the comparison below would
  // no longer check the explanation.
  ASSERT_NE(probe.message[0], '\0');
  EXPECT_EQ(media_engine_open(engine->e, path.c_str()), MEDIA_OPEN_FAILED);
  const uint32_t stage = media_engine_last_error(engine->e, nullptr);
  EXPECT_NE(stage, 0u);
  EXPECT_EQ(engine->error_text(), "open failed at stage " + std::to_string(stage) + " (" +
                                      media::core::open_stage_name(host_mode, stage) + "): " + probe.message);
}

// ---- Argument, state and mode answers --------------------------------------

MediaResult open_sensor(EngineHandle* e, uint32_t width, uint32_t height, uint32_t flags, uint32_t gpu_width = 0,
                        uint32_t size = 48) {
  MediaSensorConfig s;
  media_sensor_config_init(&s);
  // Overwrites the size the initialiser set, so that a row can send a record of the wrong size,
  // such as 47 instead of 48.
  s.struct_size = size;
  s.width = width;
  s.height = height;
  s.sensor_flags = flags;
  s.gpu_output_width = gpu_width;
  return media_engine_open_sensor(e, &s);
}

// A row's call receives the prepared engine but may ignore it, as the null-engine rows do.
struct AnswerCase {
  const char* name;
  uint32_t mode;
  bool opened;  // a host engine opened on a sound file first
  std::function<MediaResult(EngineHandle*)> call;
  MediaResult expected;
};

TEST(OpenRunClose, ArgumentStateAndModeAnswers) {
  const std::string tone = fixture("host/tone_44100.mov");
  const std::string missing = fixture("host/no_such_file.mov");
  // The two lengths sit on either side of the limit: 4,095 bytes are accepted and 4,096 refused.
  // The file is local, so the header text is checked even where no request is made.
  static const std::string headers_4095(4095, 'h');
  static const std::string headers_4096(4096, 'h');
  // The first field is the record's size: 16 is accepted, and the rows that send 24 are refused.
  const MediaOpenOptions none{16, 0, nullptr};
  // The expected answers also fix the order of the checks: a bad argument is reported before a
  // wrong state, and both before anything is opened. The player path rows show the boundary: 2,047
  // units pass the length check and fail as an open because no such file exists, while 2,048 are a
  // bad argument. The bytes ED A0 80 would encode a surrogate, which strict UTF-8 forbids.
  const AnswerCase cases[] = {
      {"open_ex null engine", MEDIA_MODE_HOST, false,
       [&](EngineHandle*) { return media_engine_open_ex(nullptr, tone.c_str(), &none); }, MEDIA_BAD_ARGUMENT},
      {"open_ex null path", MEDIA_MODE_HOST, false, [&](EngineHandle* e) { return media_engine_open_ex(e, nullptr, &none); },
       MEDIA_BAD_ARGUMENT},
      {"options of 24 bytes", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) {
         const MediaOpenOptions o{24, 0, nullptr};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_BAD_ARGUMENT},
      {"options of 24 bytes on an open engine", MEDIA_MODE_HOST, true,
       [&](EngineHandle* e) {
         // The engine is already open here, so a bad argument instead of a wrong state shows that
         // the options are checked first.
         const MediaOpenOptions o{24, 0, nullptr};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_BAD_ARGUMENT},
      {"headers of 4,096 bytes", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) {
         const MediaOpenOptions o{16, 0, headers_4096.c_str()};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_BAD_ARGUMENT},
      {"headers of 4,095 bytes", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) {
         const MediaOpenOptions o{16, 0, headers_4095.c_str()};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_OK},
      {"headers of invalid UTF-8", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) {
         // C0 AF is an overlong form of the slash, which strict UTF-8 does not allow.
         const MediaOpenOptions o{16, 0, "X-Test: \xC0\xAF"};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_BAD_ARGUMENT},
      {"empty headers", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) {
         // An empty string counts as no headers and is not an error.
         const MediaOpenOptions o{16, 0, ""};
         return media_engine_open_ex(e, tone.c_str(), &o);
       },
       MEDIA_OK},
      {"open on an open engine", MEDIA_MODE_HOST, true, [&](EngineHandle* e) { return media_engine_open(e, tone.c_str()); },
       MEDIA_WRONG_STATE},
      {"host open of a missing file", MEDIA_MODE_HOST, false,
       [&](EngineHandle* e) { return media_engine_open(e, missing.c_str()); }, MEDIA_OPEN_FAILED},
      {"run in host mode", MEDIA_MODE_HOST, true, [](EngineHandle* e) { return media_engine_run(e); }, MEDIA_WRONG_STATE},
      {"run null", MEDIA_MODE_PLAYER, false, [](EngineHandle*) { return media_engine_run(nullptr); }, MEDIA_BAD_ARGUMENT},
      {"run before an open", MEDIA_MODE_PLAYER, false, [](EngineHandle* e) { return media_engine_run(e); },
       MEDIA_WRONG_STATE},
      {"step in player mode", MEDIA_MODE_PLAYER, false, [](EngineHandle* e) { return media_engine_step(e, 0); },
       MEDIA_WRONG_STATE},
      {"step before an open", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return media_engine_step(e, 0); },
       MEDIA_WRONG_STATE},
      {"step null", MEDIA_MODE_HOST, true, [](EngineHandle*) { return media_engine_step(nullptr, 0); },
       MEDIA_BAD_ARGUMENT},
      {"step open", MEDIA_MODE_HOST, true, [](EngineHandle* e) { return media_engine_step(e, 0); }, MEDIA_OK},
      {"sensor in player mode", MEDIA_MODE_PLAYER, false, [](EngineHandle* e) { return open_sensor(e, 64, 64, 0); },
       MEDIA_WRONG_STATE},
      {"sensor of 47 bytes", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return open_sensor(e, 64, 64, 0, 0, 47); },
       MEDIA_BAD_ARGUMENT},
      {"sensor null", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return media_engine_open_sensor(e, nullptr); },
       MEDIA_BAD_ARGUMENT},
      {"sensor flags 4", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return open_sensor(e, 64, 64, 4); },
       MEDIA_BAD_ARGUMENT},
      {"sensor flags 8", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return open_sensor(e, 64, 64, 8); },
       MEDIA_BAD_ARGUMENT},
      {"sensor flags 17", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return open_sensor(e, 64, 64, 17); },
       MEDIA_BAD_ARGUMENT},
      {"sensor on an open engine", MEDIA_MODE_HOST, true, [](EngineHandle* e) { return open_sensor(e, 64, 64, 0); },
       MEDIA_WRONG_STATE},
      {"sensor GPU output of one side", MEDIA_MODE_HOST, false,
       [](EngineHandle* e) { return open_sensor(e, 640, 360, 1, 320); }, MEDIA_BAD_ARGUMENT},
      {"close null", MEDIA_MODE_HOST, false, [](EngineHandle*) { return media_engine_close(nullptr); },
       MEDIA_BAD_ARGUMENT},
      {"close before an open", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return media_engine_close(e); },
       MEDIA_WRONG_STATE},
      {"close open", MEDIA_MODE_HOST, true, [](EngineHandle* e) { return media_engine_close(e); }, MEDIA_OK},
      {"state null record", MEDIA_MODE_HOST, true, [](EngineHandle* e) { return media_engine_state(e, nullptr); },
       MEDIA_BAD_ARGUMENT},
      {"state before an open", MEDIA_MODE_PLAYER, false,
       [](EngineHandle* e) {
         MediaState s;
         return media_engine_state(e, &s);
       },
       MEDIA_WRONG_STATE},
      {"stats null", MEDIA_MODE_HOST, false,
       [](EngineHandle*) {
         MediaStats s;
         return media_engine_stats(nullptr, &s);
       },
       MEDIA_BAD_ARGUMENT},
      {"stats null record", MEDIA_MODE_HOST, false, [](EngineHandle* e) { return media_engine_stats(e, nullptr); },
       MEDIA_BAD_ARGUMENT},
      {"player path of invalid UTF-8", MEDIA_MODE_PLAYER, false,
       [](EngineHandle* e) { return media_engine_open(e, "/tmp/bad\xED\xA0\x80.mp4"); }, MEDIA_BAD_ARGUMENT},
      {"player path of 2,048 units", MEDIA_MODE_PLAYER, false,
       [](EngineHandle* e) { return media_engine_open(e, std::string(2048, 'a').c_str()); }, MEDIA_BAD_ARGUMENT},
      {"player path of 2,047 units", MEDIA_MODE_PLAYER, false,
       [](EngineHandle* e) { return media_engine_open(e, std::string(2047, 'a').c_str()); }, MEDIA_OPEN_FAILED},
  };
  headless_window_system();
  for (const AnswerCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Each row gets a fresh engine, because the calls leave it in different states: opened, closed
    // or refused.
    Engine engine;
    ASSERT_EQ(engine.create([&](MediaEngineConfig* c) { c->mode = test.mode; }), MEDIA_OK);
    if (test.opened) {
      // The tone has no picture, so a host can open it without a video decoder, and the row starts
      // from an engine that is surely open.
      ASSERT_EQ(media_engine_open(engine.e, tone.c_str()), MEDIA_OK) << engine.error_text();
    }
    EXPECT_EQ(test.call(engine.e), test.expected);
  }
}

TEST(OpenRunClose, QueriesWithoutAnOpen) {
  Engine engine;
  ASSERT_EQ(engine.create_host(), MEDIA_OK);
  // Neither call has a result to check; the test is that a null engine and a host engine both get
  // through it.
  media_engine_stop(nullptr);
  media_engine_stop(engine.e);  // host mode: nothing
  EXPECT_EQ(media_query_video_decoder(nullptr), 0u);
  EXPECT_EQ(media_query_video_decoder(engine.e), 0u);
  MediaStats stats;
  // The filler turns any byte the call leaves alone, padding included, into a mismatch in the
  // memcmp below. Without an open, everything except the module mask must read zero.
  std::memset(&stats, 0xAB, sizeof stats);
  EXPECT_EQ(media_engine_stats(engine.e, &stats), MEDIA_OK);
  MediaStats expected;
  std::memset(&expected, 0, sizeof expected);
  expected.modules = MEDIA_MODULE_ALL;
  EXPECT_EQ(std::memcmp(&stats, &expected, sizeof stats), 0);
  // A null record is accepted and ignored.
  media_sensor_config_init(nullptr);
  MediaSensorConfig sensor;
  // Filled first so that the zeros checked below must come from the initialiser.
  std::memset(&sensor, 0xAB, sizeof sensor);
  media_sensor_config_init(&sensor);
  EXPECT_EQ(sensor.struct_size, 48u);
  EXPECT_EQ(sensor.width, 0u);
  EXPECT_EQ(sensor.sensor_flags, 0u);
}

// ---- Host mode ---------------------------------------------------------------

TEST(OpenRunClose, HostOpenStepCloseReopenAndDestroyWhileOpen) {
  const std::string tone = fixture("host/tone_44100.mov");
  Engine engine;
  ASSERT_EQ(engine.create_host(), MEDIA_OK);
  ASSERT_EQ(media_engine_open(engine.e, tone.c_str()), MEDIA_OK) << engine.error_text();
  EXPECT_EQ(media_engine_last_error(engine.e, nullptr), 0u);
  EXPECT_EQ(engine.error_text(), "");
  EXPECT_EQ(media_query_video_decoder(engine.e), 0u);  // sound only
  MediaState state;
  ASSERT_EQ(media_engine_state(engine.e, &state), MEDIA_OK);
  // The tolerance leaves room for the container's rounding: anything from 9.5 to 10.5 million
  // passes.
  EXPECT_NEAR(double(state.duration), 1e7, 5e5);
  // Five steps in rising order, from 0 to 2,000,000, all well inside the duration checked above.
  for (int64_t t = 0; t <= 2000000; t += 500000) EXPECT_EQ(media_engine_step(engine.e, t), MEDIA_OK);
  MediaStats stats;
  ASSERT_EQ(media_engine_stats(engine.e, &stats), MEDIA_OK);
  EXPECT_GT(stats.arena_bytes, 0u);
  // A host engine advances inside the caller's media_engine_step, so no threads are counted.
  EXPECT_EQ(stats.threads, 0u);
  EXPECT_EQ(media_engine_close(engine.e), MEDIA_OK);
  // Closing takes the engine back to the state before an open, so a second close and a state query
  // are refused in the same way.
  EXPECT_EQ(media_engine_close(engine.e), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_state(engine.e, &state), MEDIA_WRONG_STATE);
  // Reopens on the same engine and storage, with no new create, to show that the close left
  // nothing in the way.
  ASSERT_EQ(media_engine_open(engine.e, tone.c_str()), MEDIA_OK);
  EXPECT_EQ(media_engine_step(engine.e, 0), MEDIA_OK);
  // The destructor destroys the engine while it is open.
}

TEST(OpenRunClose, HostSensorOpenAndItsGpuSetUpRefusal) {
  Engine engine;
  ASSERT_EQ(engine.create_host(), MEDIA_OK);
  MediaSensorConfig sensor;
  media_sensor_config_init(&sensor);
  sensor.width = 640;
  sensor.height = 360;
  sensor.sensor_flags = 1;
  sensor.gpu_output_width = 320;  // the height is missing: the session opens and closes again
  EXPECT_EQ(media_engine_open_sensor(engine.e, &sensor), MEDIA_BAD_ARGUMENT);
  // The flag must be back to zero, otherwise the corrected open below would be refused as a wrong
  // state.
  EXPECT_EQ(engine.inside()->open, 0);
  sensor.gpu_output_width = 0;
  sensor.sensor_flags = 0;
  ASSERT_EQ(media_engine_open_sensor(engine.e, &sensor), MEDIA_OK) << engine.error_text();
  EXPECT_EQ(media_query_video_decoder(engine.e), 0u);
  // The path is no real file, but the open session is noticed before the path is tried, so the
  // answer is a wrong state and not a failed open.
  EXPECT_EQ(media_engine_open(engine.e, "x"), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_close(engine.e), MEDIA_OK);
}

// The explanation of a failed host open: the probe's message for a local
// file; URLs are never probed, while a scheme in capitals is only a path.
TEST(OpenRunClose, HostFailureExplanations) {
  // One repeated byte gives a file that exists and can be read but holds no container, so the
  // failure comes from its content.
  const std::string junk = scratch_file("velio_capi_junk.mp4", std::string(4096, '\x5a'));
  Engine engine;
  ASSERT_EQ(engine.create_host(), MEDIA_OK);
  expect_probe_explanation(&engine, 1, junk);

  struct UrlCase {
    const char* url;
    bool probed;
  };
  // Nothing is expected to listen on port 1, so each of the URLs fails at once. The scheme is
  // compared with its case: the capital form is taken for a local path and therefore probed.
  for (const UrlCase& test : {UrlCase{"https://127.0.0.1:1/clip.mp4", false}, UrlCase{"http://127.0.0.1:1/clip.mp4", false},
                              UrlCase{"HTTPS://127.0.0.1:1/clip.mp4", true}}) {
    SCOPED_TRACE(test.url);
    // Cleared before each open, so a non-zero struct_size afterwards means that this open ran the
    // probe.
    std::memset(&engine.inside()->probe, 0, sizeof(MediaProbeResult));
    EXPECT_EQ(media_engine_open(engine.e, test.url), MEDIA_OPEN_FAILED);
    EXPECT_EQ(engine.inside()->probe.struct_size != 0, test.probed);
    // The explanation is marked present even for a URL, where its text is empty. The reader of the
    // text then falls back to the code or to the bare stage.
    EXPECT_EQ(engine.inside()->last_error.detail_present, 1);
    if (!test.probed) {
      EXPECT_EQ(engine.inside()->last_error.detail_text[0], '\0');
    }
  }
  std::remove(junk.c_str());
}

// ---- Player mode: the open configuration ---------------------------------------

int64_t speak_nothing(void*, const char*, uint32_t, int32_t, float*, uint32_t) { return 0; }
// This stub and the speech stub above are needed just as function addresses: the configuration
// test that uses them neither opens nor runs a player, so neither is called.
int64_t frame_seen(void*, const MediaFrameInfo*) { return 0; }

// Asks the engine for the configuration it would open a player with, without opening one. Each
// case edits the public configuration, and the check reads what came out on the player's side.
TEST(OpenRunClose, PlayerOpenConfigurationFromTheEngineConfiguration) {
  // check also receives the engine, because several of the resulting fields must point into that
  // engine rather than hold copies.
  struct FillCase {
    const char* name;
    std::function<void(MediaEngineConfig*)> edit;
    std::function<void(const media::player::PlayerOpenConfig&, media::core::EngineHandle*)> check;
  };
  using media::player::PlayerOpenConfig;
  const FillCase cases[] = {
      {"defaults, window shown",
       [](MediaEngineConfig* c) { c->show_window = 1; },
       [](const PlayerOpenConfig& p, media::core::EngineHandle* e) {
         EXPECT_EQ(p.show_window, 1);
         EXPECT_EQ(p.activate_window, 1);
         EXPECT_EQ(p.lock_input, 0);
         EXPECT_EQ(p.http_cache_bytes, 0u);
         EXPECT_EQ(p.http_extra_headers, nullptr);
         // Points at the engine's own flag, so a cancel that arrives from another thread during
         // the open can be seen by the code that is opening.
         EXPECT_EQ(p.open_cancel_flag, &e->cancel_requested);
         EXPECT_EQ(p.subtitle_path, nullptr);
         EXPECT_EQ(p.snapshot_folder, nullptr);
         EXPECT_EQ(p.command_script, nullptr);
         EXPECT_EQ(p.key_script, nullptr);
         EXPECT_EQ(p.key_hook, nullptr);
         EXPECT_EQ(p.resume_table, nullptr);
         EXPECT_EQ(p.pause_for_ms, 0u);
         EXPECT_EQ(p.queue_seek, 1);
         EXPECT_EQ(p.scrub_preview, 1);
         EXPECT_EQ(p.voice_source, 0);
         EXPECT_EQ(p.wake_word_required, 1);
         EXPECT_EQ(p.push_to_talk, 0);
         EXPECT_EQ(p.wake_phrase, nullptr);
         EXPECT_EQ(p.wake_renderer, nullptr);
         EXPECT_EQ(p.listen_window_ms, 4000u);
         EXPECT_EQ(p.module_mask, 63u);
         EXPECT_EQ(p.frame_callback, nullptr);
         EXPECT_EQ(p.wait_allowed, 1);
         EXPECT_EQ(p.long_idle_wait, 1);
         EXPECT_EQ(p.pace_spin_us, 450u);
         EXPECT_EQ(p.perception, 1);
         EXPECT_EQ(p.window_thread, 1);
         EXPECT_EQ(p.window_stall_scenario, 0);
         EXPECT_EQ(p.selftest_scenario, 0);
         EXPECT_EQ(p.parent_window, 0u);
         EXPECT_EQ(p.offscreen_width, 0u);
       }},
      {"hidden window",
       [](MediaEngineConfig* c) { c->show_window = 0; },
       [](const PlayerOpenConfig& p, media::core::EngineHandle*) {
         // Hiding the window changes three fields together: it is not shown, it is not activated,
         // and input is locked.
         EXPECT_EQ(p.show_window, 0);
         EXPECT_EQ(p.activate_window, 0);
         EXPECT_EQ(p.lock_input, 1);
       }},
      {"offscreen output hides the window",
       [](MediaEngineConfig* c) {
         // Asks for a shown window on purpose, so that the check proves the offscreen output
         // overrides it.
         c->show_window = 1;
         c->output_flags = MEDIA_OUTPUT_OFFSCREEN;
         c->output_width = 640;
         c->output_height = 360;
         c->output_format = 2;
       },
       [](const PlayerOpenConfig& p, media::core::EngineHandle*) {
         EXPECT_EQ(p.show_window, 0);
         EXPECT_EQ(p.lock_input, 1);
         EXPECT_EQ(p.offscreen_width, 640u);
         EXPECT_EQ(p.offscreen_height, 360u);
         EXPECT_EQ(p.offscreen_format, 2);
       }},
      {"push-to-talk with loopback voice and a run limit",
       [](MediaEngineConfig* c) {
         // Push-to-talk replaces the wake word, so one of the two fields goes to 0 as the other
         // goes to 1. With the custom phrase in the next case the wake word stays required.
         c->wake_mode = MEDIA_WAKE_PUSH_TO_TALK;
         c->voice_input = MEDIA_VOICE_LOOPBACK;
         c->run_limit_seconds = 7;
         c->modules = 5;
       },
       [](const PlayerOpenConfig& p, media::core::EngineHandle*) {
         EXPECT_EQ(p.wake_word_required, 0);
         EXPECT_EQ(p.push_to_talk, 1);
         // Across the cases the voice source is 0 by default, 1 for the microphone and 2 for
         // loopback.
         EXPECT_EQ(p.voice_source, 2);
         EXPECT_EQ(p.run_limit_s, 7u);
         EXPECT_EQ(p.module_mask, 5u);
       }},
      {"custom phrase spoken by the host, frames to the host",
       [](MediaEngineConfig* c) {
         c->wake_mode = MEDIA_WAKE_CUSTOM;
         std::strcpy(c->wake_phrase, "hello velio");
         c->speak_callback = speak_nothing;
         // The voice count and the callback belong together; the check finds both behind the
         // renderer that the engine holds for the wake phrase.
         c->speak_voice_count = 3;
         c->frame_callback = frame_seen;
         c->voice_input = MEDIA_VOICE_MICROPHONE;
         c->subtitle_path = "/tmp/cues.srt";
       },
       [](const PlayerOpenConfig& p, media::core::EngineHandle* e) {
         EXPECT_EQ(p.wake_word_required, 1);
         EXPECT_EQ(p.voice_source, 1);
         ASSERT_NE(p.wake_phrase, nullptr);
         EXPECT_STREQ(p.wake_phrase, "hello velio");
         // The renderer is a member of the engine and has the engine as its context, so the
         // configuration must not be used after the engine is gone.
         EXPECT_EQ(p.wake_renderer, &e->speech_renderer);
         EXPECT_EQ(e->speech_renderer.voice_count, 3u);
         EXPECT_EQ(e->speech_renderer.context, e);
         // Only checked for being set: the context passed with it is the engine, not the host's
         // own frame_user, so the host's callback is reached by way of the engine.
         EXPECT_NE(p.frame_callback, nullptr);
         EXPECT_EQ(p.frame_callback_context, e);
         ASSERT_NE(p.subtitle_path, nullptr);
         EXPECT_STREQ(p.subtitle_path, "/tmp/cues.srt");
       }},
  };
  for (const FillCase& test : cases) {
    SCOPED_TRACE(test.name);
    Engine engine;
    ASSERT_EQ(engine.create(test.edit), MEDIA_OK);
    media::player::PlayerOpenConfig config;
    // Works on a created but unopened engine, since it reads the configuration that was kept at
    // creation.
    media::core::engine_player_open_config(engine.inside(), &config);
    test.check(config, engine.inside());
  }
}

// ---- Player mode: runs on the headless window system -------------------------

std::vector<media::player::PlayerEventRecord> drain_events(EngineHandle* e) {
  std::vector<media::player::PlayerEventRecord> events;
  media::player::PlayerEventRecord record;
  // Taking a record removes it, so a second call returns just what arrived in between. The tests
  // call this after the run has returned, which makes the last element the run's final event.
  while (media::player::player_poll_event(media::core::engine_player_session(engine_from_public(e)), &record)) {
    events.push_back(record);
  }
  return events;
}

TEST(OpenRunClose, PlayerRunLimitEndsTheRunWithoutAFailure) {
  headless_window_system();
  Engine engine;
  ASSERT_EQ(engine.create([](MediaEngineConfig* c) { c->run_limit_seconds = 2; }), MEDIA_OK);
  ASSERT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_OK) << engine.error_text();
  EXPECT_EQ(media_query_video_decoder(engine.e), 3u);
  ASSERT_EQ(media_engine_run(engine.e), MEDIA_OK) << engine.error_text();
  // Reaching the limit is a normal end, so no stage is recorded and the text stays empty.
  EXPECT_EQ(media_engine_last_error(engine.e, nullptr), 0u);
  EXPECT_EQ(engine.error_text(), "");
  const std::vector<media::player::PlayerEventRecord> events = drain_events(engine.e);
  ASSERT_GE(events.size(), 3u);
  // The first event has to carry the picture size, ahead of the state and position events looked
  // for below.
  EXPECT_EQ(events.front().kind, 1u);
  EXPECT_EQ(events.front().width, 320u);
  EXPECT_EQ(events.front().height, 240u);
  // Events of both kinds must turn up somewhere, but their order and number depend on timing, so
  // the loop just collects whether each was seen.
  bool state = false, position = false;
  for (const auto& ev : events) {
    EXPECT_GE(ev.kind, 1u);
    EXPECT_LE(ev.kind, 7u);
    state = state || ev.kind == 2;
    position = position || ev.kind == 3;
  }
  EXPECT_TRUE(state);
  EXPECT_TRUE(position);
  // The run closes with one final event that carries the reason: 4 for the limit here, 1 in the
  // tests that stop the player.
  EXPECT_EQ(events.back().kind, 7u);
  EXPECT_EQ(events.back().reason, 4u);
  EXPECT_EQ(events.back().failed_or_refused, 0u);

  MediaState s;
  // The state can still be read after the run has ended, until the close.
  ASSERT_EQ(media_engine_state(engine.e, &s), MEDIA_OK);
  EXPECT_FLOAT_EQ(s.zoom, 1.0f);
  EXPECT_FLOAT_EQ(s.center_x, 0.5f);
  EXPECT_FLOAT_EQ(s.center_y, 0.5f);
  EXPECT_GT(s.frames_shown, 0u);
  MediaStats stats;
  ASSERT_EQ(media_engine_stats(engine.e, &stats), MEDIA_OK);
  EXPECT_GT(stats.arena_bytes, 0u);
  // The modules' share is the arena size for the full mask of 63 minus 192 MiB, since 192 << 20 is
  // 201,326,592 bytes. A change to that fixed part has to be made here as well.
  EXPECT_EQ(stats.module_arena_bytes, media::core::engine_arena_bytes(63) - (192ull << 20));
  EXPECT_EQ(media_engine_close(engine.e), MEDIA_OK);
  // A closed engine has nothing to run, just as before its first open.
  EXPECT_EQ(media_engine_run(engine.e), MEDIA_WRONG_STATE);
}

// A host's frame callback in player mode, with and without the telemetry
// module's frame ring: one record per presented picture, in order, on the
// thread that runs the player, with the sound's analysis once it plays (a
// 440 Hz tone: the 500 Hz octave band is the loudest).
struct FrameSeen {
  std::vector<MediaFrameInfo> frames;
  std::thread::id thread;
  bool other_thread = false;
};

// Notes a wrong thread in a flag, which the test checks after the run. The record is copied, so
// the later checks do not depend on how long the pointer stays valid.
int64_t frame_kept(void* user, const MediaFrameInfo* frame) {
  auto* seen = static_cast<FrameSeen*>(user);
  if (std::this_thread::get_id() != seen->thread) seen->other_thread = true;
  seen->frames.push_back(*frame);
  return 0;
}

TEST(OpenRunClose, PlayerFrameCallbackGetsEveryPresentedPicture) {
  headless_window_system();
  // The second pass clears the telemetry bit. The callback must deliver the same pictures with and
  // without the ring, so all the checks below hold for both passes.
  for (const uint32_t modules : {63u, 63u & ~uint32_t(MEDIA_MODULE_TELEMETRY)}) {
    SCOPED_TRACE(modules);
    FrameSeen seen;
    // Taken on the test's thread, which also calls media_engine_run below; the callback compares
    // itself with this id.
    seen.thread = std::this_thread::get_id();
    Engine engine;
    ASSERT_EQ(engine.create([&](MediaEngineConfig* c) {
      c->modules = modules;
      c->frame_callback = frame_kept;
      c->frame_user = &seen;
    }),
              MEDIA_OK);
    ASSERT_EQ(media_engine_open(engine.e, fixture("player_run/play.mp4").c_str()), MEDIA_OK) << engine.error_text();
    std::atomic<bool> done{false};
    // The frame ring's reader, so that its records are not what is dropped.
    std::thread poller([&] {
      MediaFrameInfo f;
      // Empties the ring, then sleeps for 2 ms, so it keeps up with the player without spinning.
      // With the telemetry module off no record is expected, and the loop simply waits for done.
      while (!done.load()) {
        while (media_engine_poll_frame(engine.e, &f) == MEDIA_OK) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const MediaResult ran = media_engine_run(engine.e);
    // The reader is told to stop and joined before the result is asserted. An ASSERT that returned
    // with the thread still joinable would end the process.
    done.store(true);
    poller.join();
    ASSERT_EQ(ran, MEDIA_OK) << engine.error_text();
    const media::player::PlayerSession* s = media::core::engine_player_session(engine.inside());
    EXPECT_FALSE(seen.other_thread);
    ASSERT_GE(seen.frames.size(), 1u);
    EXPECT_EQ(s->frames_dropped.load(), 0u);
    // Three counts must agree: the records the callback kept, the session's sequence number and
    // the pictures the state reports as shown. A picture delivered twice or skipped would break
    // one of the two comparisons.
    EXPECT_EQ(seen.frames.size(), s->frame_sequence);
    MediaState state;
    ASSERT_EQ(media_engine_state(engine.e, &state), MEDIA_OK);
    EXPECT_EQ(seen.frames.size(), state.frames_shown);
    uint32_t analysed = 0;
    // Starts at the level reported when there is no analysis, so any analysed record raises it.
    float loudest = -144.0f;
    for (size_t i = 0; i < seen.frames.size(); ++i) {
      const MediaFrameInfo& f = seen.frames[i];
      // Numbering starts at 0 for this open, so the index in the vector is the expected sequence
      // number.
      EXPECT_EQ(f.sequence, uint32_t(i));
      if (i > 0) {
        EXPECT_GT(f.pts, seen.frames[i - 1].pts) << "record " << i;
      }
      // Index 10 marks a record without a sound analysis. Its frequency and level are then fixed
      // placeholders, and it is left out of the count and of the level checks.
      if (f.band_index == 10) {
        EXPECT_EQ(f.band_hz, -1.0f);
        EXPECT_EQ(f.band_db, -144.0f);
        continue;
      }
      ++analysed;
      EXPECT_GE(f.speech_presence, 0.0f);
      EXPECT_LE(f.speech_presence, 1.0f);
      // An octave band centred on 500 Hz reaches from about 354 to 707 Hz, which is where the 440
      // Hz tone falls.
      EXPECT_EQ(f.band_index, 4u) << "record " << i;
      EXPECT_EQ(f.band_hz, 500.0f);
      EXPECT_LT(f.band_db, 0.0f);
      EXPECT_GT(f.band_db, -90.0f);
      loudest = std::max(loudest, f.band_db);
    }
    // The tone at -24 dBFS (ffmpeg's sine at 1/8, then -6 dB), as the band
    // holding it reads a sine.
    EXPECT_GT(loudest, -30.0f);
    // Both bounds lie 6 dB from the expected -24 dB.
    EXPECT_LT(loudest, -18.0f);
    // Sound starts with the first picture: a few pictures come before its
    // first analysis (1024 frames), and the last ones after the tone has
    // been played out, not the whole clip.
    EXPECT_GT(analysed, seen.frames.size() / 2) << seen.frames.size() << " records";
    EXPECT_EQ(media_engine_close(engine.e), MEDIA_OK);
  }
}

// The command memory outlives an open: "again" in the next file repeats the
// last command of the one before (not the subtitle line of "nothing to
// repeat"), and the counters go on. The player forgets the jump to undo at
// an open; the host keeps it.
TEST(OpenRunClose, TheLastCommandAndTheCountersSurviveAnOpen) {
  headless_window_system();
  const std::string clip = fixture("player_run/long.mp4");
  Engine player;
  ASSERT_EQ(player.create(), MEDIA_OK);
  ASSERT_EQ(media_engine_open(player.e, clip.c_str()), MEDIA_OK) << player.error_text();
  ASSERT_EQ(media_engine_command(player.e, "volume down"), MEDIA_OK);
  media::player::PlayerSession* s = media::core::engine_player_session(player.inside());
  // The undo entry is planted directly, so the test needs no real jump. That it is gone after the
  // next open is then the open's doing.
  s->command_memory.undo_valid = 1;
  s->command_memory.undo_position = 5'000'000;
  // Read before the close, as the value the counter must still show after the reopening.
  const uint32_t applied = s->command_applier.applied;
  ASSERT_EQ(media_engine_close(player.e), MEDIA_OK);
  ASSERT_EQ(media_engine_open(player.e, clip.c_str()), MEDIA_OK) << player.error_text();
  // The session is fetched again, so that nothing below relies on the old pointer after a close
  // and an open.
  s = media::core::engine_player_session(player.inside());
  EXPECT_EQ(s->command_applier.applied, applied);
  EXPECT_EQ(s->command_memory.undo_valid, 0);
  // The level before the repeat. Since "again" has no direction of its own, a lower volume
  // afterwards proves that "volume down" was remembered from the earlier open.
  const float volume = s->volume;
  ASSERT_EQ(media_engine_command(player.e, "again"), MEDIA_OK);
  EXPECT_LT(s->volume, volume);
  EXPECT_EQ(s->command_applier.applied, applied + 1);
  EXPECT_NE(media_engine_command(player.e, "undo"), MEDIA_OK);  // no jump to go back to in this file

  Engine host;
  ASSERT_EQ(host.create_host(), MEDIA_OK);
  const std::string tone = fixture("host/tone_44100.mov");
  ASSERT_EQ(media_engine_open(host.e, tone.c_str()), MEDIA_OK) << host.error_text();
  // This pointer stays good across the close and the reopening, because the host session is a
  // member of the engine, which is not destroyed in between.
  media::core::HostSession* h = &host.inside()->host;
  h->command_memory.undo_valid = 1;
  h->command_memory.undo_position = 5'000'000;
  ASSERT_EQ(media_engine_command(host.e, "volume up"), MEDIA_OK);
  // Taken after the command, so the comparison below shows that the open itself neither resets nor
  // raises the counter.
  const uint32_t host_applied = h->command_applier.applied;
  ASSERT_EQ(media_engine_close(host.e), MEDIA_OK);
  ASSERT_EQ(media_engine_open(host.e, tone.c_str()), MEDIA_OK) << host.error_text();
  EXPECT_EQ(h->command_memory.undo_valid, 1);
  EXPECT_EQ(h->command_memory.undo_position, 5'000'000);
  EXPECT_EQ(h->command_applier.applied, host_applied);
  // The length of the remembered command must survive too, or a later "again" would have nothing
  // to repeat.
  EXPECT_GT(h->command_memory.last_command_length, 0u);
}

TEST(OpenRunClose, PlayerStopFromAnotherThreadThenReopen) {
  headless_window_system();
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  const std::string clip = fixture("player_run/long.mp4");
  // The second round shows that the stop of the first does not carry over: the same engine opens
  // again and runs until its own stopper ends it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(media_engine_open(engine.e, clip.c_str()), MEDIA_OK) << engine.error_text();
    std::thread stopper([&engine] {
      // The delay gives the run below time to start, so the stop normally meets a player that is
      // already running. The next test covers a stop that comes first.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      media_engine_stop(engine.e);
    });
    const MediaResult ran = media_engine_run(engine.e);
    // Joined before any ASSERT can leave the test, since destroying a joinable thread would end
    // the process.
    stopper.join();
    EXPECT_EQ(ran, MEDIA_OK) << engine.error_text();
    const std::vector<media::player::PlayerEventRecord> events = drain_events(engine.e);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, 7u);
    // Reason 1 tells a requested stop from the run limit, which ends with 4.
    EXPECT_EQ(events.back().reason, 1u);
    EXPECT_EQ(media_engine_close(engine.e), MEDIA_OK);
  }
}

TEST(OpenRunClose, PlayerStopBeforeTheRunEndsItAtOnce) {
  headless_window_system();
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  ASSERT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_OK) << engine.error_text();
  // The request has to be remembered: the run that follows sees it and ends with the same reason
  // as a stop during playback.
  media_engine_stop(engine.e);
  EXPECT_EQ(media_engine_run(engine.e), MEDIA_OK);
  const std::vector<media::player::PlayerEventRecord> events = drain_events(engine.e);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().reason, 1u);
}

// Nobody presents before the first run: a memory snapshot then has no picture
// (8, outputs empty) rather than a timed-out failure.
TEST(OpenRunClose, PlayerMemorySnapshotBeforeTheRun) {
  headless_window_system();
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  ASSERT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_OK) << engine.error_text();
  uint8_t pixels[16];
  MediaSnapshotMemory m;
  // The filler shows that the call itself writes the outputs, even when it has no picture to give.
  std::memset(&m, 0x5A, sizeof m);
  m.struct_size = sizeof m;
  m.pixel_format = 1;
  m.buffer = pixels;
  m.buffer_bytes = sizeof pixels;
  m.stride = 0;
  // The buffer could not hold a picture of this clip, but the absence of one is what gets
  // reported.
  EXPECT_EQ(media_engine_snapshot_to_memory(engine.e, &m), MEDIA_NOTHING_AVAILABLE);
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(m.height, 0u);
  // The time is set to -1, which cannot be mistaken for a picture at time 0.
  EXPECT_EQ(m.pts, -1);
  // The run still takes its own snapshots afterwards.
  media_engine_stop(engine.e);
  EXPECT_EQ(media_engine_run(engine.e), MEDIA_OK);
}

TEST(OpenRunClose, PlayerFailureExplanations) {
  headless_window_system();
  const std::string junk = scratch_file("velio_capi_player_junk.mp4", std::string(4096, '\x5a'));
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  // The player has its own stage table, so the helper is given 0 for the names.
  expect_probe_explanation(&engine, 0, junk);

  std::remove(junk.c_str());
}

// A URL is not probed; its text names what the server answered (the code
// alone is an HTTP status or a transport error as an HRESULT).
TEST(OpenRunClose, PlayerUrlFailuresNameTheServersAnswer) {
  headless_window_system();
  const std::string dir = media::test::sources_scratch("capi_url_failures");
  ASSERT_FALSE(dir.empty());
  // detail is the number the caller reads, and text is the explanation that follows the fixed
  // stage 1 wording.
  struct Case {
    const char* scenario;  // the fault server's, or nullptr for a port nobody listens on
    uint32_t detail;
    const char* text;
  } cases[] = {
      {"probe200", 0x80072F78u, "the server does not answer range requests (HTTP 200 to a Range request)"},
      {"status=404", 404, "the server answered HTTP 404 (not found)"},
      {"status=403", 403, "the server answered HTTP 403 (forbidden)"},
      {nullptr, 0x80072EFDu, "the server could not be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario != nullptr ? c.scenario : "no server");
    // One server and one engine per case, so nothing from an earlier answer can reach the next. In
    // the case without a scenario the server is not started and the unused port stays in the URL.
    media::test::FaultServer server;
    std::string url = "http://127.0.0.1:1/clip.mp4";
    if (c.scenario != nullptr) {
      ASSERT_TRUE(server.start(dir, c.scenario, 1 << 16));
      url = server.url("/clip.mp4");
    }
    Engine engine;
    ASSERT_EQ(engine.create(), MEDIA_OK);
    // Zeroed so that the check on struct_size after the open can tell that no probe ran.
    std::memset(&engine.inside()->probe, 0, sizeof(MediaProbeResult));
    EXPECT_EQ(media_engine_open(engine.e, url.c_str()), MEDIA_OPEN_FAILED);
    // Stopped before the checks, as the open has already returned and the rest reads just the
    // engine.
    server.stop();
    EXPECT_EQ(engine.inside()->probe.struct_size, 0u);
    uint32_t detail = 0;
    EXPECT_EQ(media_engine_last_error(engine.e, &detail), 1u);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(engine.error_text(), std::string("open failed at stage 1 (the file or URL could not be opened): ") + c.text);
  }
  media::test::remove_scratch(dir);
}

// The subtitle path is checked at the open, after the media path: not
// strict UTF-8 is a bad argument, and nothing was opened.
TEST(OpenRunClose, PlayerSubtitlePathMustBeUtf8) {
  headless_window_system();
  Engine engine;
  // C3 opens a two-byte sequence, but a full stop follows where a continuation byte is due.
  // Creation accepts the path all the same; the check comes with the open.
  ASSERT_EQ(engine.create([](MediaEngineConfig* c) { c->subtitle_path = "/tmp/cues\xC3.srt"; }), MEDIA_OK);
  // The media path is valid here, so the refusal can come only from the subtitle path.
  EXPECT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(engine.inside()->open, 0);
  // No session was built, and the first UTF-16 unit is zero, so no part of the rejected path is
  // left behind in the engine.
  EXPECT_EQ(engine.inside()->session_built, 0);
  EXPECT_EQ(engine.inside()->subtitle_path_utf16[0], 0);
}

// The fault server answers the size probe and then holds every range read
// for 300 ms: the open is waiting when the cancel comes, which it repeats
// until the open returns (a cancel only reaches an open in progress).
TEST(OpenRunClose, PlayerCancelDuringAStalledUrlOpen) {
  headless_window_system();
  const std::string dir = media::test::sources_scratch("capi_cancel");
  ASSERT_FALSE(dir.empty());
  media::test::FaultServer server;
  ASSERT_TRUE(server.start(dir, "slow", 1 << 20));
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      // Calls made before the open begins or after it ends are ignored, so the loop needs no
      // signal for when the open has started.
      media_engine_cancel_open(engine.e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const MediaResult opened = media_engine_open(engine.e, server.url("/clip.mp4").c_str());
  // The flag must be set before the join, or the canceller would loop forever. It is set after the
  // open has returned, so the cancels cover the whole of it.
  done.store(true);
  canceller.join();
  server.stop();
  EXPECT_EQ(opened, MEDIA_OPEN_FAILED);
  uint32_t detail = 0;
  EXPECT_EQ(media_engine_last_error(engine.e, &detail), 1u);
  // E_ABORT as an HRESULT: a cancel is reported by its own code and not as a network error.
  EXPECT_EQ(detail, 0x80004004u);
  EXPECT_EQ(engine.error_text(),
            "open failed at stage 1 (the file or URL could not be opened): cancelled (media_engine_cancel_open)");
  // Both must be clear even though the canceller may have called once more after the open
  // returned; a late cancel must not reach the next open.
  EXPECT_EQ(engine.inside()->open_in_progress.load(), 0);
  EXPECT_EQ(engine.inside()->cancel_requested.load(), 0);  // consumed by the open
}

// The options' header lines ride on every request the player's HTTP source
// makes (the server's log marks them); the open then fails on bytes that
// are no container, and the next open without options sends none.
TEST(OpenRunClose, PlayerRequestHeadersReachEveryRequest) {
  headless_window_system();
  const std::string dir = media::test::sources_scratch("capi_headers");
  ASSERT_FALSE(dir.empty());
  media::test::FaultServer server;
  ASSERT_TRUE(server.start(dir, "ok", 1 << 16));
  Engine engine;
  ASSERT_EQ(engine.create(), MEDIA_OK);
  // The header value holds a two-byte UTF-8 sequence, so text outside ASCII has to pass the check
  // as well.
  const MediaOpenOptions options{16, 0, "X-Velio-Test: caf\xC3\xA9\r\n"};
  EXPECT_EQ(media_engine_open_ex(engine.e, server.url("/clip.mp4").c_str(), &options), MEDIA_OPEN_FAILED);
  std::vector<std::string> lines = server.lines();
  ASSERT_FALSE(lines.empty());
  // Checks each logged request, because the source makes more than one kind and a header missing
  // from any of them would go unnoticed otherwise.
  for (const std::string& line : lines) EXPECT_NE(line.find("extra"), std::string::npos) << line;
  // Marks where the second open's lines begin, since the server's log keeps growing over both
  // opens.
  const size_t with_headers = lines.size();
  // No close is needed in between: a failed open leaves the engine unopened, so it can be tried
  // again directly.
  EXPECT_EQ(media_engine_open(engine.e, server.url("/clip.mp4").c_str()), MEDIA_OPEN_FAILED);
  lines = server.lines();
  server.stop();
  // Without new lines the loop below would pass with nothing to check.
  ASSERT_GT(lines.size(), with_headers);
  for (size_t i = with_headers; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("extra"), std::string::npos) << lines[i];
}

TEST(OpenRunClose, HeadlessParentWindowGoneBeforeTheOpen) {
  headless_window_system();
  media::platform::WindowSystem* system = media::render::window_process_system();
  ASSERT_NE(system, nullptr);
  const media::platform::WindowHandle host = media::platform::headless_host_create(system, 320, 240);
  ASSERT_NE(host, 0u);
  Engine engine;
  // The public field is a pointer, so the numeric handle goes through uintptr_t on its way there.
  ASSERT_EQ(engine.create([&](MediaEngineConfig* c) { c->parent_window = reinterpret_cast<void*>(uintptr_t(host)); }),
            MEDIA_OK);
  EXPECT_TRUE(media::core::engine_parent_window_alive(engine.inside()));
  // The window goes away after the engine was created, so the check made at creation cannot help;
  // the open has to look again.
  media::platform::headless_host_destroy(system, host);
  EXPECT_FALSE(media::core::engine_parent_window_alive(engine.inside()));
  // The file itself would open, so the refusal comes from the dead parent, and as a bad argument
  // rather than a failed open.
  EXPECT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(engine.inside()->open, 0);
}

// A window another X client made, gone with its client: the probe under the
// recording error handler reads BadWindow as gone instead of ending the
// process.
TEST(OpenRunClose, X11ParentWindowGoneBeforeTheOpen) {
  using namespace media::platform::x11_test;
  if (!have_tool("/usr/bin/xterm")) GTEST_SKIP() << "xterm missing";
  Xvfb xvfb;
  if (!xvfb.start()) GTEST_SKIP() << "Xvfb did not start";
  // The process has one window system, made at its first ask: a run of
  // several tests in one process may already have made the headless one.
  media::platform::WindowSystem* system = media::render::window_process_system_on(media::platform::WindowBackend::X11);
  ASSERT_NE(system, nullptr);
  // The system is shared by the whole process and cannot be switched here, so without the X11 one
  // there is nothing to test.
  if (system->backend != media::platform::WindowBackend::X11) GTEST_SKIP() << "the window system is already headless";
  const std::string path = std::string(::testing::TempDir()) + "velio_capi_xterm_" + std::to_string(::getpid());
  Child xterm;
  const std::string id = start_xterm(&xterm, "20x10+0+0", path);
  ASSERT_FALSE(id.empty());
  // The foreign bit marks a window that the engine's own window system did not make; the X window
  // id fills the low 32 bits.
  const media::platform::WindowHandle parent = media::platform::kWindowForeignBit | uint32_t(std::stoul(id));
  Engine engine;
  ASSERT_EQ(engine.create([&](MediaEngineConfig* c) { c->parent_window = reinterpret_cast<void*>(uintptr_t(parent)); }),
            MEDIA_OK);
  // Confirms that the probe can see the living window first, so the later false answer really
  // means that it went away.
  EXPECT_TRUE(media::core::engine_parent_window_alive(engine.inside()));
  xterm.stop();
  bool gone = false;
  // The X server removes the window some time after its client ends, so the check is repeated
  // every 20 ms until it turns false or the time limit is reached.
  for (const auto end = media::test::wait_end(); media::test::before(end) && !gone;) {
    gone = !media::core::engine_parent_window_alive(engine.inside());

    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // Reached only because the probe survived the BadWindow error; the open must then refuse the
  // dead parent and leave the engine unopened.
  EXPECT_EQ(media_engine_open(engine.e, fixture("player_run/long.mp4").c_str()), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(engine.inside()->open, 0);
  std::remove(path.c_str());
}

}  // namespace
