// The order of every export's checks against the engine's life: storage that
// media_engine_destroy zeroed is no engine (each call answers 3, or does
// nothing when it answers nothing), and an argument that is wrong in any
// state is refused with 1 before the state is looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velio/velio.h"

namespace {

// Drives real engines through create, destroy and create again, and checks which refusal comes
// first when several could apply. On zeroed storage a table of small calls passes arguments meant
// to be acceptable, so the answer has to come from the state check. The closed-engine tests turn
// this round: the engine is live with nothing open, and one argument at a time is wrong. The
// Engine record owns the storage block, so a test can destroy the engine and still read the bytes
// or build a new engine in them.
constexpr uint64_t kStorage = MEDIA_ENGINE_STORAGE_BYTES;

// Holds one storage block and the engine made in it. Member initialisers run before the
// constructor body, so the block exists by the time media_engine_create gets it. Pass it by
// reference: a copy would free the same block a second time.
struct Engine {
  // The block comes uninitialised from aligned_alloc, so zeros found in it after a destroy were
  // put there by the library.
  void* storage = std::aligned_alloc(MEDIA_ENGINE_STORAGE_ALIGNMENT, kStorage);
  EngineHandle* e = nullptr;
  explicit Engine(uint32_t mode, uint32_t wake_mode = MEDIA_WAKE_WORD, const char* phrase = "") {
    MediaEngineConfig config;
    media_engine_config_init(&config);
    config.mode = mode;
    config.wake_mode = wake_mode;
    // strncpy copies at most size - 1 bytes and pads a shorter phrase with zeros up to there. The
    // last byte keeps what media_engine_config_init left in it, so the init has to come before
    // this copy.
    std::strncpy(config.wake_phrase, phrase, sizeof(config.wake_phrase) - 1);
    created = media_engine_create(&config, storage, kStorage, &e);
  }
  ~Engine() {
    // A refused create leaves no engine to destroy. A test that destroys the engine itself can set
    // created to another value to skip this call.
    if (created == MEDIA_OK) media_engine_destroy(e);
    // Freed after the destroy, because the destroy still works on this memory.
    std::free(storage);
  }
  MediaResult created = MEDIA_BAD_ARGUMENT;
};

// Every export that takes a handle, called with arguments that pass its own
// checks; each answers 3 on destroyed storage.
struct Call {
  const char* name;
  // A plain function pointer, which a lambda converts to only when it captures nothing. Whatever a
  // call needs must therefore be a local, a static or one of the globals below.
  MediaResult (*call)(EngineHandle*);
};

// Shared by the memory snapshot and the tensor export, which both pass its full 64 bytes as their
// buffer size.
uint8_t g_pixels[64];
// Long enough for each sound call in the table: the largest request is the 64 floats of
// feed_voice.
float g_sound[64];

// Each row must get past its own argument checks, or it would answer 1 and say nothing about the
// state. That is why records are cleared and stamped with struct_size, and why the custom wake row
// carries a phrase while the word row passes null. A new export that takes a handle and answers a
// MediaResult needs a row here.
const Call kCalls[] = {
    {"last_error_text", [](EngineHandle* e) { char b[64]; return media_engine_last_error_text(e, b, sizeof b); }},
    {"open", [](EngineHandle* e) { return media_engine_open(e, "/nonexistent.mp4"); }},
    {"open_ex", [](EngineHandle* e) { return media_engine_open_ex(e, "/nonexistent.mp4", nullptr); }},
    {"open_sensor",
     [](EngineHandle* e) { MediaSensorConfig c; media_sensor_config_init(&c); return media_engine_open_sensor(e, &c); }},
    {"run", [](EngineHandle* e) { return media_engine_run(e); }},
    {"step", [](EngineHandle* e) { return media_engine_step(e, 0); }},
    {"close", [](EngineHandle* e) { return media_engine_close(e); }},
    {"state", [](EngineHandle* e) { MediaState s{}; return media_engine_state(e, &s); }},
    {"stats", [](EngineHandle* e) { MediaStats s{}; return media_engine_stats(e, &s); }},
    {"post_command", [](EngineHandle* e) { return media_engine_post_command(e, "pause", 1); }},
    {"post_control", [](EngineHandle* e) { return media_engine_post_control(e, MEDIA_CONTROL_PAUSE, 1.0, 1); }},
    {"command", [](EngineHandle* e) { return media_engine_command(e, "pause"); }},
    {"hear", [](EngineHandle* e) { return media_engine_hear(e, "pause"); }},
    {"set_wake word", [](EngineHandle* e) { return media_engine_set_wake(e, MEDIA_WAKE_WORD, nullptr); }},
    {"set_wake custom", [](EngineHandle* e) { return media_engine_set_wake(e, MEDIA_WAKE_CUSTOM, "hello"); }},
    {"poll_event", [](EngineHandle* e) { MediaEvent v{}; v.struct_size = sizeof v; return media_engine_poll_event(e, &v); }},
    {"poll_frame",
     [](EngineHandle* e) { MediaFrameInfo f{}; return media_engine_poll_frame(e, &f); }},
    {"acquire_output_frame",
     [](EngineHandle* e) { MediaOutputFrame f{}; f.struct_size = sizeof f; return media_engine_acquire_output_frame(e, &f); }},
    {"release_output_frame", [](EngineHandle* e) { return media_engine_release_output_frame(e, 0, 0); }},
    {"query_output_textures",
     [](EngineHandle* e) {
       MediaOutputTextures t{};
       t.struct_size = sizeof t;
       return media_engine_query_output_textures(e, &t);
     }},
    {"resize_output", [](EngineHandle* e) { return media_engine_resize_output(e, 64, 64); }},
    {"track_count", [](EngineHandle* e) { uint32_t n = 0; return media_engine_track_count(e, &n); }},
    {"track_info",
     [](EngineHandle* e) { MediaTrackInfo i{}; i.struct_size = sizeof i; return media_engine_track_info(e, 0, &i); }},
    {"set_snapshot_folder", [](EngineHandle* e) { return media_engine_set_snapshot_folder(e, "/tmp"); }},
    {"save_snapshot", [](EngineHandle* e) { return media_engine_save_snapshot(e, nullptr); }},
    {"snapshot_to_memory",
     [](EngineHandle* e) {
       MediaSnapshotMemory m{};
       m.struct_size = sizeof m;
       m.pixel_format = 1;
       // A null buffer is refused as an argument even on a closed engine, so a real one is given
       // although nothing should be written to it.
       m.buffer = g_pixels;
       m.buffer_bytes = sizeof g_pixels;
       return media_engine_snapshot_to_memory(e, &m);
     }},
    {"query_snapshot",
     [](EngineHandle* e) { MediaSnapshotInfo i{}; i.struct_size = sizeof i; return media_query_snapshot(e, &i); }},
    {"set_auto_crop", [](EngineHandle* e) { return media_engine_set_auto_crop(e, 1); }},
    {"set_auto_level", [](EngineHandle* e) { return media_engine_set_auto_level(e, 1); }},
    {"set_orientation", [](EngineHandle* e) { return media_engine_set_orientation(e, 1, 0.0f); }},
    {"set_picture_controls",
     [](EngineHandle* e) {
       // The init call fills in acceptable values; an uninitialised record could be refused for
       // its contents before the state is looked at.
       MediaPictureControls c;
       media_picture_controls_init(&c);
       return media_engine_set_picture_controls(e, &c);
     }},
    {"set_stabilization", [](EngineHandle* e) { return media_engine_set_stabilization(e, 1); }},
    {"set_audio_saccade", [](EngineHandle* e) { return media_engine_set_audio_saccade(e, 1); }},
    {"set_event_camera", [](EngineHandle* e) { return media_engine_set_event_camera(e, nullptr); }},
    {"query_event_camera",
     [](EngineHandle* e) {
       MediaEventCameraStatus s{};
       s.struct_size = sizeof s;
       return media_query_event_camera(e, &s);
     }},
    {"poll_event_spikes",
     [](EngineHandle* e) {
       // Room for four records, matching the 4 passed as the capacity below; the two must change
       // together.
       SpikeEventRecord r[4];
       uint32_t n = 0;
       return media_poll_event_spikes(e, r, 4, &n);
     }},
    {"track_object", [](EngineHandle* e) { return media_engine_track_object(e, 0); }},
    {"query_gpu_image", [](EngineHandle* e) { MediaGpuImage i{}; i.struct_size = 96; return media_query_gpu_image(e, &i); }},
    {"query_frame_telemetry",
     [](EngineHandle* e) {
       MediaFrameTelemetry t{};
       t.struct_size = sizeof t;
       return media_query_frame_telemetry(e, &t);
     }},
    {"query_saliency_grid",
     [](EngineHandle* e) {
       // Static storage starts zeroed and stays off the stack, so struct_size is the one field to
       // set. The same grid serves both modes of the test.
       static MediaSaliencyGrid g;
       g.struct_size = sizeof g;
       return media_query_saliency_grid(e, &g);
     }},
    {"export_foveated_tensor",
     [](EngineHandle* e) {
       MediaTensorRequest r;
       media_tensor_request_init(&r);
       // A 2 by 2 tensor leaves 16 of the 64 buffer bytes for each cell.
       r.tensor_width = 2;
       r.tensor_height = 2;
       return media_export_foveated_tensor(e, &r, g_pixels, sizeof g_pixels, nullptr);
     }},
    {"feed_voice", [](EngineHandle* e) { return media_engine_feed_voice(e, g_sound, 64); }},
    {"ingest_video_frame",
     [](EngineHandle* e) { MediaVideoFrame f{}; f.struct_size = sizeof f; return media_engine_ingest_video_frame(e, &f); }},
    {"ingest_audio_samples", [](EngineHandle* e) { return media_engine_ingest_audio_samples(e, g_sound, 1, 32, 0); }},
    {"pump_audio", [](EngineHandle* e) { return media_engine_pump_audio(e, g_sound, 32, 0); }},
    {"attach_subtitles", [](EngineHandle* e) { return media_engine_attach_subtitles(e, "/nonexistent.srt"); }},
};

// Destroys the engine by hand, runs the whole table on the dead handle, then the calls without a
// MediaResult, and last scans the storage. The scan comes after all of these calls so that it
// covers each of them.
TEST(DestroyedEngine, EveryCallAnswersWrongState) {
  for (const uint32_t mode : {uint32_t(MEDIA_MODE_PLAYER), uint32_t(MEDIA_MODE_HOST)}) {
    Engine engine(mode);
    ASSERT_EQ(engine.created, MEDIA_OK);
    media_engine_destroy(engine.e);
    engine.created = MEDIA_BAD_ARGUMENT;  // destroyed here, not by the record
    for (const Call& c : kCalls) {
      EXPECT_EQ(c.call(engine.e), MEDIA_WRONG_STATE) << c.name << " in mode " << mode;
    }
    // The calls that answer nothing must not touch the zeroed storage either.
    media_engine_stop(engine.e);
    media_engine_set_talk(engine.e, 1);
    media_engine_cancel_open(engine.e);
    // This export answers a number and no MediaResult, so 0 takes the place of the wrong-state
    // answer.
    EXPECT_EQ(media_query_video_decoder(engine.e), 0u);
    // Starts at 7 so that the 0 expected below proves the call wrote to it.
    uint32_t detail = 7;
    EXPECT_EQ(media_engine_last_error(engine.e, &detail), 0u);
    EXPECT_EQ(detail, 0u);
    const auto* bytes = static_cast<const uint8_t*>(engine.storage);
    uint64_t nonzero = 0;
    // Adds one for each nonzero byte over the full block, so a failure reports how many bytes
    // changed.
    for (uint64_t i = 0; i < kStorage; ++i) nonzero += bytes[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 0u) << "a call on the destroyed engine wrote into its storage";
    media_engine_destroy(engine.e);  // a second destroy is still nothing
  }
}

// The same open call is made before and after the second create. Its answer moves from wrong state
// to open failed, which shows that the new engine got past the state check and tried the missing
// path.
TEST(DestroyedEngine, StorageTakesANewEngineAfterwards) {
  Engine engine(MEDIA_MODE_PLAYER);
  ASSERT_EQ(engine.created, MEDIA_OK);
  media_engine_destroy(engine.e);
  ASSERT_EQ(media_engine_open(engine.e, "/nonexistent.mp4"), MEDIA_WRONG_STATE);
  MediaEngineConfig config;
  media_engine_config_init(&config);
  // The new handle replaces the old one in the record. Its created field is still MEDIA_OK from
  // the first create, so the destructor destroys this second engine.
  ASSERT_EQ(media_engine_create(&config, engine.storage, kStorage, &engine.e), MEDIA_OK);
  EXPECT_EQ(media_engine_open(engine.e, "/nonexistent.mp4"), MEDIA_OPEN_FAILED);
  EXPECT_EQ(media_engine_set_wake(engine.e, MEDIA_WAKE_PUSH_TO_TALK, nullptr), MEDIA_OK);
}

// Arguments that are wrong whatever the state: a closed engine of either mode
// refuses them with 1, not 3.
TEST(ClosedEngine, ArgumentsAreCheckedBeforeState) {
  // 0xC3 opens a two-byte sequence, whose second byte must lie in 0x80 to 0xBF; 0x28 is a plain
  // '('. The char casts avoid a narrowing error where char is signed, and the zero is written out
  // because a braced list adds none.
  const char kBadUtf8[] = {'h', 'i', ' ', char(0xC3), char(0x28), '\0'};  // a lead byte without its continuation
  // 299 characters are refused as too long, while the 231 used further down pass the length check.
  const std::string long_command(299, 'a');
  for (const uint32_t mode : {uint32_t(MEDIA_MODE_PLAYER), uint32_t(MEDIA_MODE_HOST)}) {
    Engine engine(mode);
    ASSERT_EQ(engine.created, MEDIA_OK);
    EngineHandle* e = engine.e;
    // Ordered comparisons with NaN are false, so a test such as "greater than 15" would let it
    // through; the library has to catch it in another way.
    EXPECT_EQ(media_engine_set_orientation(e, 1, NAN), MEDIA_BAD_ARGUMENT) << mode;
    EXPECT_EQ(media_engine_set_orientation(e, 1, 15.01f), MEDIA_BAD_ARGUMENT) << mode;
    EXPECT_EQ(media_engine_set_orientation(e, 1, -INFINITY), MEDIA_BAD_ARGUMENT) << mode;
    // Exactly 15 is still in range, so the call gets as far as the state check and answers 3,
    // where 15.01 answered 1.
    EXPECT_EQ(media_engine_set_orientation(e, 1, 15.0f), MEDIA_WRONG_STATE) << mode;
    MediaPictureControls controls;
    media_picture_controls_init(&controls);
    // Everything else keeps its value from the init call, so the refusal can be put down to this
    // field.
    controls.reconstruction = 3;
    EXPECT_EQ(media_engine_set_picture_controls(e, &controls), MEDIA_BAD_ARGUMENT) << mode;
    EXPECT_EQ(media_engine_post_command(e, long_command.c_str(), 1), MEDIA_BAD_ARGUMENT) << mode;
    EXPECT_EQ(media_engine_command(e, long_command.c_str()), MEDIA_BAD_ARGUMENT) << mode;
    EXPECT_EQ(media_engine_command(e, std::string(231, 'a').c_str()), MEDIA_WRONG_STATE) << mode;
    EXPECT_EQ(media_engine_set_wake(e, MEDIA_WAKE_CUSTOM, kBadUtf8), MEDIA_BAD_ARGUMENT) << mode;
    // Setting a wake phrase needs no open media, so a good phrase answers OK here and not 3.
    EXPECT_EQ(media_engine_set_wake(e, MEDIA_WAKE_CUSTOM, "hi \xC3\xA9"), MEDIA_OK) << mode;  // "hi é"
  }
}

// Sends the phrases through the config at create, where the test above used set_wake on a live
// engine.
TEST(ClosedEngine, WakePhraseMustBeUtf8AtCreate) {
  // Hex escapes run on over any hex digit that follows, so a letter from a to f straight after one
  // would be swallowed. In the rows below, C0 AF would decode to 0x2F, which needs just one byte,
  // and ED A0 80 to 0xD800, the first surrogate.
  const struct {
    const char* phrase;
    MediaResult expected;
  } kCases[] = {
      {"hello velio", MEDIA_OK},
      {"h\xC3\xA9llo", MEDIA_OK},           // é
      {"h\xC3(llo", MEDIA_BAD_ARGUMENT},    // a lead byte without its continuation
      {"h\xC0\xAFllo", MEDIA_BAD_ARGUMENT}, // an overlong '/'
      {"h\xED\xA0\x80", MEDIA_BAD_ARGUMENT},  // a surrogate
      {"\xFF", MEDIA_BAD_ARGUMENT},
  };
  for (const auto& c : kCases) {
    Engine engine(MEDIA_MODE_PLAYER, MEDIA_WAKE_CUSTOM, c.phrase);
    EXPECT_EQ(engine.created, c.expected) << c.phrase;
    // Turns the yes-or-no answer into a MediaResult so that it compares with the same constants as
    // the create.
    MediaResult heard = media_wake_word_hearable(c.phrase) != 0 ? MEDIA_OK : MEDIA_BAD_ARGUMENT;
    // Checked for the refused phrases alone: a phrase that is valid UTF-8 may still be one the
    // wake word cannot hear, and this test leaves that open.
    if (c.expected != MEDIA_OK) {
      EXPECT_EQ(heard, MEDIA_BAD_ARGUMENT) << c.phrase;
    }
  }
}

}  // namespace
