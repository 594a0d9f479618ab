// The host session's configuration, opens and stage table.
#include <gtest/gtest.h>

#include "engine/platform/files/files.h"
#include "tests/host/host_test_support.h"

namespace media::test {
namespace {

using core::HostSession;

// Drives the host session through successful and failed opens and reads back the state each one
// leaves. A test builds a HostEngine from a MediaEngineConfig, opens it with host.open for a file
// or core::engine_open_host for sensor parameters, and then looks straight into the engine's
// last_error and the session's fields. The open cases sit in tables where stage 0 means the open
// must succeed and another number is the stage it must fail at. Table cases get a new engine on
// each pass, so one case cannot colour the next.
TEST(HostSession, SizesFitTheStorage) {
  RecordProperty("host_session_bytes", std::to_string(sizeof(HostSession)));
  RecordProperty("engine_handle_bytes", std::to_string(sizeof(core::EngineHandle)));
  EXPECT_LE(sizeof(core::EngineHandle), 1076672u);
}

// Counts its calls through `user` and writes a single sample of 0.5. The return value is the
// number of frames rendered, not the call count.
int64_t speak(void* user, const char*, uint32_t, int32_t, float* out, uint32_t capacity) {
  ++*static_cast<int*>(user);
  out[0] = 0.5f;
  return capacity > 0 ? 1 : 0;
}
// Returns the new call count, so the first call gives 1. The test uses that to see that the thunk
// hands the callback's return value back.
int64_t picture(void* user, const MediaPicture*) { return ++*static_cast<int*>(user); }

TEST(HostSession, ConfigurationTakesOnlyTheCallbacksGiven) {
  MediaEngineConfig c = host_config(0, 0);
  HostEngine bare(c);
  core::HostConfig built;
  core::host_config_build(&built, bare.engine);
  EXPECT_EQ(built.sample_rate, 48000u);
  EXPECT_EQ(built.channels, 2u);
  EXPECT_EQ(built.picture_thunk, nullptr);
  EXPECT_EQ(built.video_decoder_thunk, nullptr);
  EXPECT_EQ(built.audio_decoder_thunk, nullptr);
  EXPECT_EQ(built.frame_thunk, nullptr);
  EXPECT_EQ(built.speech_renderer, nullptr);
  EXPECT_EQ(built.host_gpu, nullptr);
  EXPECT_EQ(bare.engine->speech_renderer.voice_count, 0u);

  // `bare` was built before these assignments and serves again at the end as the engine without a
  // speech callback.
  int spoken = 0, pictures = 0;
  c.speak_callback = speak;
  c.speak_user = &spoken;
  c.speak_voice_count = 3;
  c.picture_callback = picture;
  c.picture_user = &pictures;
  HostEngine full(c);
  core::host_config_build(&built, full.engine);
  ASSERT_NE(built.speech_renderer, nullptr);
  EXPECT_EQ(built.speech_renderer->voice_count, 3u);
  float sample = 0.0f;
  // Goes through the renderer's own context pointer, as a caller would; the 1 is the one frame
  // `speak` reports for a capacity of 1.
  EXPECT_EQ(built.speech_renderer->function(built.speech_renderer->context, "hello", 0, 0, &sample, 1), 1);
  EXPECT_EQ(spoken, 1);
  EXPECT_EQ(sample, 0.5f);
  ASSERT_NE(built.picture_thunk, nullptr);
  EXPECT_EQ(built.video_decoder_thunk, nullptr);
  core::HostPicture p{};
  p.planes_valid = 1;
  p.first_after_start = 1;
  p.mirrored = 1;
  EXPECT_EQ(built.picture_thunk(built.picture_context, &p), 1);
  MediaPicture pub;
  core::host_picture_publish(&p, &pub);
  // 5 is 1 for valid planes plus 4 for the first picture after a start. Mirroring adds no bit here
  // and travels in its own field.
  EXPECT_EQ(pub.picture_flags, 5u);
  EXPECT_EQ(pub.mirrored, 1u);
  // The speech trampoline without a callback renders nothing.
  EXPECT_EQ(core::speech_synthesis_thunk(bare.engine, "x", 0, 0, &sample, 1), 0);
}

// Result and open flag are derived from `stage`, so a row cannot contradict itself.
struct OpenCase {
  const char* name;
  const char* file;
  uint32_t stage;  // 0: opens
};

TEST(HostSession, FileOpensSetTheirStage) {
  const OpenCase cases[] = {
      {"missing file", "host/no_such_file.mov", 3},
      {"moov cut", "host/moov_cut.mov", 5},
      {"HEVC only, no decoder", "input/hevc_main.mp4", 6},
      {"AAC only, no callback", "audio_decoder/aac_stereo_48000.mp4", 6},
      {"H.264, the CPU decoder as last resort", "input/h264_bframes.mp4", 0},
      {"PCM", "input/pcm_s16le.mov", 0},
  };
  for (const OpenCase& k : cases) {
    HostEngine host(host_config());
    const MediaResult r = host.open(fixture(k.file));
    EXPECT_EQ(r, k.stage == 0 ? MEDIA_OK : MEDIA_OPEN_FAILED) << k.name;
    EXPECT_EQ(host.engine->last_error.stage, k.stage) << k.name;
    EXPECT_EQ(host.engine->open, k.stage == 0 ? 1 : 0) << k.name;
    if (k.stage != 0) {
      // A failed open keeps nothing: no memory, no file.
      EXPECT_EQ(host.session()->main_arena.base, nullptr) << k.name;
      EXPECT_EQ(host.session()->source.file, platform::kNoFile) << k.name;
      // A step after a failed open has no arena or source to work on and must answer with the
      // failed result.
      EXPECT_EQ(core::host_step(host.session(), 0), core::kHostStepFailed) << k.name;
    }
  }
}

TEST(HostSession, ReserveFailureIsStageTwo) {
  HostEngine host(host_config());
  // Armed once the engine exists, so the failure falls in the open. The count of 1 is used up
  // there, which lets the second open succeed.
  platform::memory_inject_reserve_failures(1);
  EXPECT_EQ(host.open(fixture("input/pcm_s16le.mov")), MEDIA_OPEN_FAILED);
  EXPECT_EQ(host.engine->last_error.stage, 2u);
  // A reopen after a failure starts from a fresh session.
  ASSERT_EQ(host.open(fixture("input/pcm_s16le.mov")), MEDIA_OK);
  // The generation is 1 and not 2, so the failed open left no count behind. No step has run yet,
  // hence no origin time.
  EXPECT_EQ(host.session()->seek_generation, 1u);
  EXPECT_EQ(host.session()->origin_host_time, core::kHostTimeNone);
  EXPECT_EQ(host.engine->last_error.stage, 0u);
}

// Zero width and height ask for no picture, zero rate and channels for no sound; asking for
// neither is refused.
struct SensorCase {
  const char* name;
  uint32_t width, height, rate, channels;
  uint32_t stage;
};

TEST(HostSession, SensorParametersAreChecked) {
  // 4096 x 2304 is accepted while a height of 2306 is not. As 2306 is even, an evenness rule
  // cannot be what refuses it.
  const SensorCase cases[] = {
      {"width 0", 0, 480, 0, 0, 1},       {"odd width", 65, 480, 0, 0, 1},
      {"nine channels", 0, 0, 48000, 9, 1}, {"7999 Hz", 0, 0, 7999, 2, 1},
      {"nothing", 0, 0, 0, 0, 1},         {"4096 x 2304", 4096, 2304, 0, 0, 0},
      {"sound only", 0, 0, 44100, 2, 0},  {"too tall", 640, 2306, 0, 0, 1},
  };
  for (const SensorCase& k : cases) {
    HostEngine host(host_config());
    const core::HostSensorParams p{k.width, k.height, k.rate, k.channels, 0.0f, 0.0f};
    EXPECT_EQ(core::engine_open_host(host.engine, nullptr, &p), k.stage == 0 ? MEDIA_OK : MEDIA_OPEN_FAILED) << k.name;
    EXPECT_EQ(host.engine->last_error.stage, k.stage) << k.name;
    if (k.stage == 0) {
      // The parameters end in two 0.0f values, yet the session holds pi/2, which is 90 degrees in
      // radians.
      EXPECT_FLOAT_EQ(host.session()->sensor.field_of_view, 1.5707963f) << k.name;
    }
  }
}

TEST(HostSession, ModuleMaskZeroBudgetIs48MiB) {
  MediaEngineConfig c = host_config();
  c.modules = 0;
  HostEngine file(c);
  ASSERT_EQ(file.open(fixture("input/pcm_s16le.mov")), MEDIA_OK);
  EXPECT_EQ(file.session()->main_arena.capacity, 48ull << 20);
  EXPECT_EQ(file.session()->module_arena_bytes, 0u);
  MediaStats stats{};
  core::host_get_stats(file.session(), &stats);
  EXPECT_EQ(stats.arena_bytes, 48ull << 20);
  EXPECT_GT(stats.arena_used, 0u);
  EXPECT_EQ(stats.modules, 0u);
  HostEngine sensor(c);
  const core::HostSensorParams p{64, 64, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(sensor.engine, nullptr, &p), MEDIA_OK);
  EXPECT_EQ(sensor.session()->main_arena.capacity, 48ull << 20);
  // All modules: the four host module arenas come out of the main arena.
  HostEngine all(host_config());
  ASSERT_EQ(all.open(fixture("input/pcm_s16le.mov")), MEDIA_OK);
  // The sum is 12 + 32 + 1.5 + 1.375 = 46.875 MiB, or 49152000 bytes, so a change to one module's
  // arena size has to be made here too.
  EXPECT_EQ(all.session()->module_arena_bytes, (12ull << 20) + (32ull << 20) + 0x180000 + 0x160000);
  EXPECT_EQ(all.session()->main_arena.frozen, 1);
}

// An enabled track wins over earlier disabled ones; when none is enabled the choice falls back to
// entry 0.
TEST(HostSession, SoundTrackChoice) {
  struct Case {
    const char* file;
    uint32_t chosen;
  } cases[] = {{"host/three_disabled.mp4", 0}, {"host/second_enabled.mp4", 1}};
  for (const Case& k : cases) {
    HostEngine host(host_config());
    ASSERT_EQ(host.open(fixture(k.file)), MEDIA_OK) << k.file;
    const HostSession* s = host.session();
    EXPECT_EQ(s->audio_entry_count, 3u) << k.file;
    EXPECT_EQ(s->audio_chosen, k.chosen) << k.file;
    MediaState state;
    core::host_get_state(s, &state);
    EXPECT_EQ(state.audio_track_id, s->audio_entries[k.chosen].track_id) << k.file;
    EXPECT_EQ(state.audio_track_count, 3u) << k.file;
    // At 10000000 units a second this asks for more than 0.49 s.
    EXPECT_GT(state.duration, 4900000) << k.file;
  }
}

TEST(HostSession, StatusTextCutsOnWholeCharacters) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("input/pcm_s16le.mov")), MEDIA_OK);
  HostSession* s = host.session();
  // 94 ASCII bytes and a two-byte character that would straddle the limit.
  std::string text(94, 'a');
  text += "\xc3\xa9 tail";
  core::host_set_status_text(s, text.c_str(), 15000000);
  // The limit is 95 bytes. The two-byte character would fill bytes 95 and 96, so it is dropped
  // whole, along with the text after it, and 94 bytes stay.
  EXPECT_EQ(std::strlen(s->banner), 94u);
  EXPECT_EQ(s->banner_until, 15000000);
  core::host_set_status_text(s, "short \xc2\xb7 text", 0);
  EXPECT_STREQ(s->banner, "short \xc2\xb7 text");
  // Exactly 95 bytes must survive uncut, which shows that the 94 above comes from the character
  // boundary and not from a lower limit.
  std::string exact(95, 'b');
  core::host_set_status_text(s, exact.c_str(), 0);
  EXPECT_EQ(std::strlen(s->banner), 95u);
}

}  // namespace
}  // namespace media::test
