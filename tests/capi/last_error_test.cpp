// The last error as callers read it: stage and detail, the three text forms,
// truncation on whole UTF-8 sequences, and cancellation of an open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/host/engine_handle.h"
#include "engine/base/media_result.h"
#include "velio/velio.h"

namespace {

using media::core::engine_from_public;

// googletest builds a new fixture object for each test, so every test starts with its own storage
// and a null engine_. The engine lives inside storage_, which therefore has to outlast it. A test
// may call create() again once it has destroyed the previous engine, because the same storage is
// then reused.
class LastError : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros can be used only in functions that do.
  void create(uint32_t mode) {
    MediaEngineConfig config;
    media_engine_config_init(&config);
    config.mode = mode;
    ASSERT_EQ(media_engine_create(&config, storage_, MEDIA_ENGINE_STORAGE_BYTES, &engine_), MEDIA_OK);
  }
  // The engine sits in storage_, so it is destroyed before the memory is freed. A test that
  // destroys the engine itself must set engine_ back to null, or it would be destroyed a second
  // time here.
  void TearDown() override {
    if (engine_ != nullptr) media_engine_destroy(engine_);
    std::free(storage_);
  }
  // Points into the engine itself, so the pointer dies with it; the table test asks for it again
  // after each create().
  media::core::EngineLastError* record() { return &engine_from_public(engine_)->last_error; }
  // The filler makes a missing terminator visible: the result would carry trailing 0x7f bytes and
  // fail the caller's comparison. c_str() cuts the result at the first zero byte.
  std::string text(uint64_t size = 512) {
    std::string buffer(size, '\x7f');
    EXPECT_EQ(media_engine_last_error_text(engine_, buffer.data(), size), MEDIA_OK);
    return std::string(buffer.c_str());
  }

  void* storage_ = std::aligned_alloc(64, MEDIA_ENGINE_STORAGE_BYTES);
  EngineHandle* engine_ = nullptr;
};

TEST_F(LastError, NoneAfterCreate) {
  create(MEDIA_MODE_PLAYER);
  // Preset to a value no check expects, so that reading 0 proves the call wrote it.
  uint32_t detail = 99;
  EXPECT_EQ(media_engine_last_error(engine_, &detail), 0u);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(media_engine_last_error(engine_, nullptr), 0u);
  EXPECT_EQ(text(), "");
}

TEST_F(LastError, ArgumentChecks) {
  create(MEDIA_MODE_PLAYER);
  uint32_t detail = 99;
  EXPECT_EQ(media_engine_last_error(nullptr, &detail), 0u);
  EXPECT_EQ(detail, 0u);
  char buffer[8] = "x";
  EXPECT_EQ(media_engine_last_error_text(nullptr, buffer, sizeof(buffer)), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_last_error_text(engine_, nullptr, 8), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_last_error_text(engine_, buffer, 0), MEDIA_BAD_ARGUMENT);
  // The null engine and the zero size were both refused without touching the caller's bytes.
  EXPECT_STREQ(buffer, "x");
}

// detail_present is separate from detail so that a row can store an explanation that is present
// but empty, which must read like no explanation at all.
struct FormCase {
  const char* name;
  uint32_t mode;
  uint32_t stage;
  uint32_t code;
  bool detail_present;
  const char* detail;
  const char* expected;
};

// A non-empty explanation gives "open failed at stage N (name): explanation". Without one, a
// non-zero code is appended in hexadecimal, and a zero code leaves the stage and its name alone.
// The name depends on the mode: stage 6 is the renderer for a player but a missing track for a
// host.
TEST_F(LastError, ThreeFormsByModeStageCodeAndDetail) {
  const FormCase cases[] = {
      {"player code form", MEDIA_MODE_PLAYER, 6, 0x887A0005, false, nullptr,
       "stage 6 (the renderer could not start (GPU, window)), code 0x887a0005"},
      {"host stage only", MEDIA_MODE_HOST, 3, 0, false, nullptr, "stage 3 (the file could not be opened)"},
      {"host with explanation", MEDIA_MODE_HOST, 3, 0, true, "not a media file the engine recognises (MP4 and MOV only)",
       "open failed at stage 3 (the file could not be opened): not a media file the engine recognises (MP4 and MOV "
       "only)"},
      {"empty explanation falls back to the code", MEDIA_MODE_PLAYER, 1, 0x80072EE7, true, "",
       "stage 1 (the file or URL could not be opened), code 0x80072ee7"},
      {"explanation wins over the code", MEDIA_MODE_PLAYER, 1, media::core::kDetailAborted, true,
       "cancelled (media_engine_cancel_open)",
       "open failed at stage 1 (the file or URL could not be opened): cancelled (media_engine_cancel_open)"},
      {"player run limit", MEDIA_MODE_PLAYER, 27, 0, false, nullptr, "stage 27 (playback failed)"},
      {"host stage beyond the table", MEDIA_MODE_HOST, 15, 0, false, nullptr, "stage 15 (playback failed)"},
      {"host names by its own table", MEDIA_MODE_HOST, 6, 0, false, nullptr,
       "stage 6 (no track this engine can play)"},
  };
  for (const FormCase& test : cases) {
    SCOPED_TRACE(test.name);
    create(test.mode);
    media::core::last_error_store(record(), test.stage, test.code);
    if (test.detail_present) media::core::last_error_set_detail(record(), test.detail);
    uint32_t detail = 0;
    EXPECT_EQ(media_engine_last_error(engine_, &detail), test.stage);
    // The number stays readable even where the text shows the explanation in place of the code.
    EXPECT_EQ(detail, test.code);
    EXPECT_EQ(text(), test.expected);
    media_engine_destroy(engine_);
    // Lets the next pass create in the same storage and keeps TearDown from destroying this engine
    // again.
    engine_ = nullptr;
  }
}

// The two tables differ for the same number: stage 14 is audio conversion for a host and audio
// output for a player. Gaps such as player stage 10 and numbers past the end share one fallback
// name.
TEST(StageNames, GroupsAndFallbacks) {
  struct Name {
    uint8_t host;
    uint32_t stage;
    const char* name;
  };
  const Name names[] = {
      {1, 0, "playback failed"},
      {1, 1, "invalid configuration"},
      {1, 2, "memory for the engine's arenas"},
      {1, 12, "the decode chain failed"},
      {1, 13, "the decode chain failed"},
      {1, 14, "audio conversion failed"},
      {0, 0, "playback failed"},
      {0, 4, "no usable video track (or, without video, no AAC sound)"},
      {0, 10, "playback failed"},
      {0, 11, "a packet could not be returned to the reader"},
      {0, 14, "audio output failed"},
      {0, 16, "audio output failed"},
      {0, 24, "the decode chain failed"},
      {0, 25, "playback failed"},
      {0, 32, "the stream reorders more pictures than the renderer holds"},
      {0, 40, "the platform's AV1 decoder could not be prepared"},
      {0, 41, "the platform's AV1 decoder failed"},
      {0, 42, "playback failed"},
      {0, 0xFFFFFFFF, "playback failed"},
  };
  for (const Name& n : names) {
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    EXPECT_STREQ(media::core::open_stage_name(n.host, n.stage), n.name) << int(n.host) << " " << n.stage;
  }
}

// A cut may drop only the sequence it split: the kept text is a prefix of the
// whole text that ends on a sequence boundary, at most three bytes short.
TEST_F(LastError, TruncatesOnWholeSequencesAtEveryBufferSize) {
  create(MEDIA_MODE_HOST);
  media::core::last_error_store(record(), 3, 0);
  // Holds sequences of two, three and four bytes, so the loop below cuts inside each length.
  media::core::last_error_set_detail(record(), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end");
  const std::string whole = text();
  ASSERT_EQ(whole, "open failed at stage 3 (the file could not be opened): caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end");
  // Size 1 has room for the terminator alone; whole.size() + 1 is the first size that holds
  // everything.
  for (uint64_t size = 1; size <= whole.size() + 2; ++size) {
    SCOPED_TRACE(size);
    std::string buffer(size, '\x7f');
    ASSERT_EQ(media_engine_last_error_text(engine_, buffer.data(), size), MEDIA_OK);
    const size_t terminator = buffer.find('\0');
    ASSERT_NE(terminator, std::string::npos);
    const std::string kept = buffer.substr(0, terminator);
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0);
    // Continuation bytes have the form 10xxxxxx. If the first dropped byte were one, such as 0x98
    // with 0x98 & 0xC0 == 0x80, the cut would have split a sequence.
    EXPECT_TRUE(kept.size() == whole.size() || (static_cast<uint8_t>(whole[kept.size()]) & 0xC0) != 0x80);
    // A buffer of 10 holds 9 text bytes, and dropping a split sequence costs at most 3 of them, so
    // at least 6 must remain.
    EXPECT_GE(kept.size() + 4, std::min<uint64_t>(size, whole.size() + 1));
  }
  EXPECT_EQ(text(1), "");
}

TEST_F(LastError, ExplanationIsCutToItsFieldOnWholeSequences) {
  create(MEDIA_MODE_HOST);
  std::string faces;
  for (int i = 0; i < 50; ++i) faces += "\xF0\x9F\x98\x80";  // 200 bytes of 4-byte sequences
  media::core::last_error_set_detail(record(), faces.c_str());
  // Read from the record itself, since this limit belongs to the field and not to a caller's
  // buffer.
  const std::string kept = record()->detail_text;
  EXPECT_EQ(kept.size(), 156u);  // 159 bytes fit; the 40th sequence would be split
  EXPECT_EQ(faces.compare(0, kept.size(), kept), 0);

  media::core::last_error_clear(record());
  EXPECT_EQ(record()->detail_present, 0);
  EXPECT_EQ(record()->detail_text[0], '\0');
  EXPECT_EQ(media_engine_last_error(engine_, nullptr), 0u);
}

TEST_F(LastError, CancelReachesOnlyAnOpenInProgress) {
  create(MEDIA_MODE_PLAYER);
  media::core::EngineHandle* inside = engine_from_public(engine_);

  media_engine_cancel_open(engine_);  // nothing in progress: ignored
  media::core::engine_open_begin(inside);
  // False also shows that the cancel sent before the begin was not kept for this open.
  EXPECT_FALSE(media::core::engine_open_end(inside));

  media::core::engine_open_begin(inside);
  std::thread other([this] { media_engine_cancel_open(engine_); });
  // Joined before the end, so the cancel surely falls between begin and end.
  other.join();
  EXPECT_TRUE(media::core::engine_open_end(inside));
  EXPECT_FALSE(media::core::engine_open_end(inside));  // consumed

  media_engine_cancel_open(nullptr);
}

}  // namespace
