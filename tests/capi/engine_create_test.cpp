// media_engine_create: the order of its checks, the storage left untouched by
// every refusal, and what a created engine holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/host/engine_handle.h"
#include "velio/velio.h"

// Takes a record's name so that the last test can compare the size a C99 compiler gives it with
// C++ sizeof; extern "C" keeps the name unmangled so that a C definition links.
extern "C" size_t capi_c99_record_size(const char* name);
extern "C" int capi_c99_create_destroy(void);

namespace {

// The smallest size that media_engine_create accepts: the cases pass one byte less and expect
// MEDIA_BAD_STORAGE.
constexpr uint64_t kStorage = MEDIA_ENGINE_STORAGE_BYTES;
// Not zero, so that clearing the storage counts as a write just as much as filling it does.
constexpr uint8_t kFill = 0xA5;

// Storage with room to misalign on purpose; filled so that a write shows.
struct Storage {
  // The 128 spare bytes let a start shifted by 32 still hold kStorage bytes, with 96 left behind
  // them. The total stays a multiple of 64, as C11 asks of aligned_alloc: 1,076,672 + 128 = 16,825
  // * 64.
  uint8_t* block = static_cast<uint8_t*>(std::aligned_alloc(64, kStorage + 128));
  ~Storage() { std::free(block); }
  // Refills the whole block on each call, spare bytes included, and so wipes whatever an engine
  // left there. Call it only while no engine lives in the block; to keep the old bytes, use block
  // directly.
  uint8_t* at(uint64_t offset) {
    std::memset(block, kFill, kStorage + 128);
    return block + offset;
  }
  // Looks at the spare bytes too, so a write before a shifted start or past the end is found as
  // well: with an offset of 32 that covers bytes 0 to 31 and the last 96. The answer is about the
  // time since the last at().
  bool untouched() const {
    for (uint64_t i = 0; i < kStorage + 128; ++i) {
      if (block[i] != kFill) return false;
    }
    return true;
  }
};

// Each kind but kGood spoils one property: kOneByteShort only the size passed, kAligned32 only the
// address, kNull only the pointer. A refusal therefore has a single cause unless the edit adds
// another.
enum StorageKind { kGood, kOneByteShort, kAligned32, kNull };

// One row of the table. The edit is applied to a freshly initialised configuration, so a row
// states only how it departs from the defaults.
struct CreateCase {
  const char* name;
  // A plain function pointer: a lambda converts to it only if it captures nothing, so anything an
  // edit needs to keep has to live at namespace scope.
  void (*edit)(MediaEngineConfig*);
  StorageKind storage;
  MediaResult expected;
};

// For rows that test the defaults themselves, or where the storage alone is at fault.
void none(MediaEngineConfig*) {}
void host(MediaEngineConfig* c) { c->mode = MEDIA_MODE_HOST; }
// Leaves output_format as it was, so a row that wants another format sets it after this call.
void offscreen(MediaEngineConfig* c, uint32_t w, uint32_t h) {
  c->output_flags = MEDIA_OUTPUT_OFFSCREEN;
  c->output_width = w;
  c->output_height = h;
}
// Clears the field first, so that 31 bytes leave a zero behind them while 32 bytes leave no
// terminator. The length is passed in and not checked against the field, so a longer text would
// write past it.
void phrase(MediaEngineConfig* c, const char* text, size_t length) {
  c->wake_mode = MEDIA_WAKE_CUSTOM;
  std::memset(c->wake_phrase, 0, sizeof(c->wake_phrase));
  std::memcpy(c->wake_phrase, text, length);
}

// The configuration holds only a pointer into this string, so it has to stay alive and unchanged
// until media_engine_create returns; a local in the edit would be gone by then.
std::string g_long_path;  // set per case by the subtitle-path edits

// Limits are tested from both sides: a host rate of 7,999 is refused and 8,000 taken, 192,000
// taken and 192,001 refused. The same 7,999 passes for a player, which shows that the rate check
// belongs to host mode. The last three rows break two things at once, and the result they expect
// tells which check comes first.
const CreateCase kCases[] = {
    {"defaults", none, kGood, MEDIA_OK},
    {"host defaults", host, kGood, MEDIA_OK},
    {"size 152", [](MediaEngineConfig* c) { c->struct_size = 152; }, kGood, MEDIA_OK},
    {"size 177", [](MediaEngineConfig* c) { c->struct_size = 177; }, kGood, MEDIA_BAD_ARGUMENT},
    {"size 0", [](MediaEngineConfig* c) { c->struct_size = 0; }, kGood, MEDIA_BAD_ARGUMENT},
    {"modules 64", [](MediaEngineConfig* c) { c->modules = 64; }, kGood, MEDIA_BAD_ARGUMENT},
    {"modules 0", [](MediaEngineConfig* c) { c->modules = 0; }, kGood, MEDIA_OK},
    {"host parent window", [](MediaEngineConfig* c) { host(c); c->parent_window = c; }, kGood, MEDIA_BAD_ARGUMENT},
    {"player parent window", [](MediaEngineConfig* c) { c->parent_window = c; }, kGood, MEDIA_OK},
    {"output flags 2", [](MediaEngineConfig* c) { c->output_flags = 2; }, kGood, MEDIA_BAD_ARGUMENT},
    {"offscreen 16x8192", [](MediaEngineConfig* c) { offscreen(c, 16, 8192); }, kGood, MEDIA_OK},
    {"offscreen 15x100", [](MediaEngineConfig* c) { offscreen(c, 15, 100); }, kGood, MEDIA_BAD_ARGUMENT},
    {"offscreen 100x8193", [](MediaEngineConfig* c) { offscreen(c, 100, 8193); }, kGood, MEDIA_BAD_ARGUMENT},
    {"offscreen with parent",
     [](MediaEngineConfig* c) { offscreen(c, 640, 360); c->parent_window = c; }, kGood, MEDIA_BAD_ARGUMENT},
    {"host offscreen", [](MediaEngineConfig* c) { host(c); offscreen(c, 640, 360); }, kGood, MEDIA_OK},
    {"format 1 without offscreen", [](MediaEngineConfig* c) { c->output_format = 1; }, kGood, MEDIA_BAD_ARGUMENT},
    {"format 2 offscreen",
     [](MediaEngineConfig* c) { offscreen(c, 640, 360); c->output_format = 2; }, kGood, MEDIA_OK},
    {"format 3 offscreen",
     [](MediaEngineConfig* c) { offscreen(c, 640, 360); c->output_format = 3; }, kGood, MEDIA_BAD_ARGUMENT},
    {"sizes ignored without offscreen", [](MediaEngineConfig* c) { c->output_width = 1; }, kGood, MEDIA_OK},
    {"wake mode 3", [](MediaEngineConfig* c) { c->wake_mode = 3; }, kGood, MEDIA_BAD_ARGUMENT},
    {"phrase of 31 bytes", [](MediaEngineConfig* c) { phrase(c, "abcdefghijklmnopqrstuvwxyz01234", 31); },
     kGood, MEDIA_OK},
    {"phrase of 32 bytes, no terminator",
     [](MediaEngineConfig* c) { phrase(c, "abcdefghijklmnopqrstuvwxyz012345", 32); }, kGood, MEDIA_BAD_ARGUMENT},
    {"empty phrase", [](MediaEngineConfig* c) { phrase(c, "", 0); }, kGood, MEDIA_BAD_ARGUMENT},
    {"phrase of blanks", [](MediaEngineConfig* c) { phrase(c, " \t \t", 4); }, kGood, MEDIA_BAD_ARGUMENT},
    {"phrase ignored in wake mode 0",
     [](MediaEngineConfig* c) { phrase(c, "", 0); c->wake_mode = MEDIA_WAKE_WORD; }, kGood, MEDIA_OK},
    {"voice input 4", [](MediaEngineConfig* c) { c->voice_input = 4; }, kGood, MEDIA_BAD_ARGUMENT},
    {"mode 2", [](MediaEngineConfig* c) { c->mode = 2; }, kGood, MEDIA_BAD_ARGUMENT},
    {"player pushed voice", [](MediaEngineConfig* c) { c->voice_input = MEDIA_VOICE_PUSHED; }, kGood,
     MEDIA_BAD_ARGUMENT},
    {"player microphone", [](MediaEngineConfig* c) { c->voice_input = MEDIA_VOICE_MICROPHONE; }, kGood, MEDIA_OK},
    {"host microphone", [](MediaEngineConfig* c) { host(c); c->voice_input = MEDIA_VOICE_MICROPHONE; }, kGood,
     MEDIA_BAD_ARGUMENT},
    {"host pushed voice", [](MediaEngineConfig* c) { host(c); c->voice_input = MEDIA_VOICE_PUSHED; }, kGood,
     MEDIA_OK},
    {"host rate 7,999", [](MediaEngineConfig* c) { host(c); c->sample_rate = 7999; }, kGood, MEDIA_BAD_ARGUMENT},
    {"host rate 8,000", [](MediaEngineConfig* c) { host(c); c->sample_rate = 8000; }, kGood, MEDIA_OK},
    {"host rate 192,000", [](MediaEngineConfig* c) { host(c); c->sample_rate = 192000; }, kGood, MEDIA_OK},
    {"host rate 192,001", [](MediaEngineConfig* c) { host(c); c->sample_rate = 192001; }, kGood,
     MEDIA_BAD_ARGUMENT},
    {"host rate 0", [](MediaEngineConfig* c) { host(c); c->sample_rate = 0; }, kGood, MEDIA_OK},
    {"player rate 7,999 unchecked", [](MediaEngineConfig* c) { c->sample_rate = 7999; }, kGood, MEDIA_OK},
    {"host channels 3", [](MediaEngineConfig* c) { host(c); c->channels = 3; }, kGood, MEDIA_BAD_ARGUMENT},
    {"host channels 0", [](MediaEngineConfig* c) { host(c); c->channels = 0; }, kGood, MEDIA_OK},
    {"subtitle path of 1,023 bytes",
     [](MediaEngineConfig* c) { g_long_path.assign(1023, 'a'); c->subtitle_path = g_long_path.c_str(); }, kGood,
     MEDIA_OK},
    {"subtitle path of 1,024 bytes",
     [](MediaEngineConfig* c) { g_long_path.assign(1024, 'a'); c->subtitle_path = g_long_path.c_str(); }, kGood,
     MEDIA_BAD_ARGUMENT},
    {"storage one byte short", none, kOneByteShort, MEDIA_BAD_STORAGE},
    {"storage 32-byte aligned", none, kAligned32, MEDIA_BAD_STORAGE},
    {"storage null", none, kNull, MEDIA_BAD_STORAGE},
    // The configuration is checked before the storage, the subtitle path after it.
    {"bad configuration, bad storage", [](MediaEngineConfig* c) { c->modules = 64; }, kAligned32,
     MEDIA_BAD_ARGUMENT},
    {"bad rate, short storage", [](MediaEngineConfig* c) { host(c); c->sample_rate = 7999; }, kOneByteShort,
     MEDIA_BAD_ARGUMENT},
    {"long subtitle path, bad storage",
     [](MediaEngineConfig* c) { g_long_path.assign(1024, 'a'); c->subtitle_path = g_long_path.c_str(); },
     kAligned32, MEDIA_BAD_STORAGE},
};

TEST(EngineCreate, ChecksInOrderAndLeavesStorageUntouchedOnRefusal) {
  Storage storage;
  for (const CreateCase& test : kCases) {
    SCOPED_TRACE(test.name);
    // Built anew for every case, so no edit carries over into the next row.
    MediaEngineConfig config;
    media_engine_config_init(&config);
    test.edit(&config);
    // The block is aligned to 64, so an offset of 32 gives an address that is a multiple of 32 but
    // not of 64. Even the null and the short case go through at(), because untouched() needs the
    // fresh fill.
    uint8_t* at = storage.at(test.storage == kAligned32 ? 32 : 0);
    uint64_t bytes = test.storage == kOneByteShort ? kStorage - 1 : kStorage;
    void* target = test.storage == kNull ? nullptr : at;
    // An address that no successful create could return, and which is never dereferenced. Starting
    // from null would not tell an output left alone from one set to null.
    EngineHandle* sentinel = reinterpret_cast<EngineHandle*>(&config);
    EngineHandle* engine = sentinel;
    const MediaResult result = media_engine_create(&config, target, bytes, &engine);
    EXPECT_EQ(result, test.expected);
    if (result == MEDIA_OK) {
      // The handle is the address of the caller's storage itself.
      EXPECT_EQ(static_cast<void*>(engine), target);
      // Has to come before the next pass, whose at() overwrites the storage.
      media_engine_destroy(engine);
    } else {
      EXPECT_TRUE(storage.untouched());
      EXPECT_EQ(engine, sentinel);
    }
  }
}

TEST(EngineCreate, NullArguments) {
  Storage storage;
  MediaEngineConfig config;
  media_engine_config_init(&config);
  EngineHandle* engine = nullptr;
  EXPECT_EQ(media_engine_create(nullptr, storage.at(0), kStorage, &engine), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_create(&config, storage.at(0), kStorage, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_TRUE(storage.untouched());
  // Both accept null; the test passes if they simply return.
  media_engine_config_init(nullptr);
  media_engine_destroy(nullptr);
}

// An older host's record is exactly 152 bytes: nothing past it may be read,
// and the engine behaves as with a full record without parent window or
// offscreen output. The exact-size heap block lets the address sanitizer
// catch any read beyond it.
TEST(EngineCreate, OlderRecordIsReadOnlyToItsSize) {
  MediaEngineConfig full;
  media_engine_config_init(&full);
  // Set before the copy below, so that the short record carries its own size of 152.
  full.struct_size = 152;
  full.mode = MEDIA_MODE_HOST;
  full.modules = MEDIA_MODULE_VOICE | MEDIA_MODULE_TELEMETRY;
  auto* older = static_cast<MediaEngineConfig*>(std::malloc(152));
  // Only 152 bytes exist behind this pointer although its type is larger, so it may be passed on
  // but not copied as a whole structure.
  std::memcpy(older, &full, 152);

  // 48 MiB + 12 MiB + 1,441,792 bytes = 64,356,352 bytes. The query is given the short record as
  // well, so it too has to stop at byte 152.
  EXPECT_EQ(media_query_arena_budget(older), 48 * 1048576ull + 12 * 1048576ull + 1441792ull);
  Storage storage;
  EngineHandle* engine = nullptr;
  ASSERT_EQ(media_engine_create(older, storage.at(0), kStorage, &engine), MEDIA_OK);
  // Two types are called EngineHandle: the public one at global scope and the one in media::core,
  // whose fields the tests read.
  const media::core::EngineHandle* inside = media::core::engine_from_public(engine);
  // The engine's own copy is a full record of 176 bytes whatever size came in, with the fields the
  // caller lacked reading as null and 0.
  EXPECT_EQ(inside->config.struct_size, 176u);
  EXPECT_EQ(inside->config.modules, full.modules);
  EXPECT_EQ(inside->config.parent_window, nullptr);
  EXPECT_EQ(inside->config.output_flags, 0u);
  EXPECT_EQ(inside->host_mode, 1);
  media_engine_destroy(engine);
  std::free(older);
}

TEST(EngineCreate, CopiesTextsAndFixesTheMode) {
  std::string subtitles = "/media/talk.srt";
  MediaEngineConfig config;
  media_engine_config_init(&config);
  config.subtitle_path = subtitles.c_str();
  // Copies 11 bytes without a terminator; the zeros that media_engine_config_init left in the
  // field end the text.
  std::memcpy(config.wake_phrase, "hello velio", 11);
  config.wake_mode = MEDIA_WAKE_CUSTOM;
  Storage storage;
  EngineHandle* engine = nullptr;
  ASSERT_EQ(media_engine_create(&config, storage.at(0), kStorage, &engine), MEDIA_OK);
  // Both sources change after the create, so texts that still read as before must be the engine's
  // own copies.
  subtitles.assign("overwritten by the caller");
  std::memset(config.wake_phrase, 'x', sizeof(config.wake_phrase));

  const media::core::EngineHandle* inside = media::core::engine_from_public(engine);
  EXPECT_STREQ(inside->subtitle_path, "/media/talk.srt");
  // The stored configuration does not keep the caller's pointer; inside the engine the path is
  // read from inside->subtitle_path.
  EXPECT_EQ(inside->config.subtitle_path, nullptr);
  EXPECT_STREQ(inside->wake_phrase, "hello velio");
  EXPECT_EQ(inside->host_mode, 0);
  // Creating neither opens anything nor builds a session.
  EXPECT_EQ(inside->open, 0);
  EXPECT_EQ(inside->session_built, 0);
  media_engine_destroy(engine);
  media_engine_destroy(engine);  // a second destroy of zeroed storage does nothing

  // The storage is the caller's again and takes a new engine.
  config.mode = MEDIA_MODE_HOST;
  // The phrase field is now all 'x' with no terminator, which custom mode refuses; in this mode
  // the phrase is not looked at.
  config.wake_mode = MEDIA_WAKE_WORD;
  // Passes block and not at(0), which would refill the bytes: the new engine has to start on what
  // the destroyed one left.
  ASSERT_EQ(media_engine_create(&config, storage.block, kStorage, &engine), MEDIA_OK);
  EXPECT_EQ(media::core::engine_from_public(engine)->host_mode, 1);
  media_engine_destroy(engine);
}

TEST(EngineCreate, HostRingsStartEmpty) {
  MediaEngineConfig config;
  media_engine_config_init(&config);
  config.mode = MEDIA_MODE_HOST;
  Storage storage;
  EngineHandle* engine = nullptr;
  ASSERT_EQ(media_engine_create(&config, storage.at(0), kStorage, &engine), MEDIA_OK);
  media::core::EngineHandle* inside = media::core::engine_from_public(engine);
  // A null peek means that the ring holds nothing to read.
  EXPECT_EQ(media::core::spsc_ring_peek(&inside->host_commands), nullptr);
  EXPECT_EQ(media::core::spsc_ring_peek(&inside->host_events), nullptr);
  // 32 command slots fit, the 33rd is refused.
  for (int i = 0; i < 32; ++i) {
    // A slot is reserved and then committed, and nothing reads in between, so every round leaves
    // one more slot taken.
    ASSERT_NE(media::core::spsc_ring_reserve(&inside->host_commands), nullptr) << i;
    ASSERT_TRUE(media::core::spsc_ring_commit(&inside->host_commands));
  }
  EXPECT_EQ(media::core::spsc_ring_reserve(&inside->host_commands), nullptr);
  media_engine_destroy(engine);
}

TEST(EngineInterface, FixedAnswersAndDefaults) {
  EXPECT_EQ(media_api_version(), 17u);
  // 1,076,672 = 16,823 * 64, a whole number of alignment units.
  EXPECT_EQ(media_engine_storage_bytes(), 1076672u);
  EXPECT_EQ(media_engine_storage_alignment(), 64u);

  MediaEngineConfig config;
  // Filled with a nonzero pattern first, so that a byte the initialiser skips shows in the
  // comparison below.
  std::memset(&config, 0x5A, sizeof(config));
  media_engine_config_init(&config);
  MediaEngineConfig expected;
  // memcmp compares padding along with the fields, so the expected record is zeroed as a whole and
  // the initialiser has to write every byte.
  std::memset(&expected, 0, sizeof(expected));
  expected.struct_size = 176;
  // The six lowest bits set; 64, the next bit, is refused in kCases.
  expected.modules = 63;
  expected.show_window = 1;
  expected.sample_rate = 48000;
  expected.channels = 2;
  EXPECT_EQ(std::memcmp(&config, &expected, sizeof(config)), 0);
}

TEST(EngineInterface, CallableFromC99) {
  EXPECT_EQ(capi_c99_create_destroy(), 0);
  EXPECT_EQ(capi_c99_record_size("MediaEngineConfig"), sizeof(MediaEngineConfig));
  EXPECT_EQ(capi_c99_record_size("MediaFrameTelemetry"), sizeof(MediaFrameTelemetry));
  EXPECT_EQ(capi_c99_record_size("MediaProbeResult"), sizeof(MediaProbeResult));
  EXPECT_EQ(capi_c99_record_size("MediaSaliencyGrid"), sizeof(MediaSaliencyGrid));
  EXPECT_EQ(capi_c99_record_size("MediaPicture"), sizeof(MediaPicture));
}

}  // namespace
