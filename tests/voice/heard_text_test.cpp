// The heard-text ring's two slot kinds, the whole-sequence cut and the two
// sixteen-entry logs.
#include <gtest/gtest.h>

#include <string>

#include "engine/voice/heard_text.h"

namespace media::voice {
namespace {

// The view borrows the string's bytes, so one made from a temporary is good only until the end of
// the statement that creates it.
core::TextView view(const std::string& s) { return core::text_view(s.data(), s.size()); }

TEST(HeardText, WholeSequencePrefix) {
  const std::string alef = "\xD7\x90";            // two bytes
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string face = "\xF0\x9F\x98\x80";    // four bytes
  // The limit counts bytes, and a sequence that would cross it is left out whole. One "a" and 61
  // two-byte letters make 123, since a further letter would need 125. After 121 letters a
  // three-byte sign ends exactly at 124 and stays, while a four-byte one would reach 125 and goes.
  // Stray continuation bytes belong to no sequence, so nothing is held back for them.
  struct Row {
    std::string text;
    uint32_t limit;
    uint32_t expected;
  } rows[] = {
      {"pause", 124, 5},
      {std::string(130, 'a'), 124, 124},
      {[&] { std::string t; for (int i = 0; i < 65; ++i) t += alef; return t; }(), 124, 124},
      {"a" + [&] { std::string t; for (int i = 0; i < 65; ++i) t += alef; return t; }(), 124, 123},
      {std::string(122, 'a') + euro, 124, 122},
      {std::string(121, 'a') + euro, 124, 124},
      {std::string(121, 'a') + face, 124, 121},
      {std::string(120, 'a') + face + "b", 124, 124},
      {std::string(123, 'a') + "\x80\x80\x80\x80", 124, 124},  // stray continuation bytes
      {"", 124, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(heard_text_whole_prefix(view(r.text), r.limit), r.expected) << r.text.size();
  char out[8];
  // The size given includes the terminator, so eight bytes hold seven of text: 2 + 3 + 2 fits,
  // while 5 + 3 does not and the copy stops at 5.
  EXPECT_EQ(heard_text_copy(view("ab" + euro + "cd"), out, sizeof out), 7u);
  EXPECT_EQ(heard_text_copy(view("abcde" + euro), out, sizeof out), 5u);
  EXPECT_STREQ(out, "abcde");
}

TEST(HeardText, PlayerSlotsDropLongTextsAndFullRings) {
  alignas(64) uint8_t block[kHeardTextRingBytes];
  HeardTextRing ring;
  heard_text_ring_construct(&ring);
  // Before a block is attached there is nowhere to store a text, and the push says so by returning
  // false.
  EXPECT_FALSE(heard_text_push_player(&ring, VoiceEventKind::Command, view("pause"), 1.0f, nullptr, nullptr));
  ASSERT_TRUE(heard_text_ring_create_in(&ring, block, sizeof block));
  // 116 bytes is the longest text a slot takes; at 117 the text is refused whole, not shortened.
  EXPECT_FALSE(heard_text_push_player(&ring, VoiceEventKind::Command, view(std::string(117, 'a')), 1.0f, nullptr,
                                      nullptr));
  EXPECT_TRUE(heard_text_push_player(&ring, VoiceEventKind::Command, view(std::string(116, 'a')), 2.5f, nullptr,
                                     nullptr));
  // Seven more fill the eight slots, so the next push is refused and the oldest entry stays at the
  // front.
  for (int i = 1; i < 8; ++i) {
    EXPECT_TRUE(heard_text_push_player(&ring, VoiceEventKind::WindowCommand, view("mute"), 1.0f, nullptr, nullptr));
  }
  EXPECT_FALSE(heard_text_push_player(&ring, VoiceEventKind::Command, view("play"), 1.0f, nullptr, nullptr));
  const PlayerHeardSlot* slot = heard_text_peek_player(&ring);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->length, 116u);
  EXPECT_EQ(slot->score, 2.5f);
  EXPECT_EQ(slot->kind, uint8_t(VoiceEventKind::Command));
  heard_text_pop(&ring);
  EXPECT_TRUE(heard_text_push_player(&ring, VoiceEventKind::Command, view("play"), 1.0f, nullptr, nullptr));
}

TEST(HeardText, LogsKeepTheFirstSixteen) {
  HeardLog heard;
  heard_log_init(&heard);
  RecognitionLog recognition;
  recognition_log_init(&recognition);
  for (uint32_t i = 0; i < 16; ++i) {
    HeardCommand* h = heard_log_append(&heard);
    ASSERT_NE(h, nullptr);
    h->score = float(i);
    RecognitionEntry* r = recognition_log_append(&recognition);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->caption.time, -1);
    EXPECT_EQ(r->intent.result, CommandResult::Empty);
  }
  // A full log returns null and keeps its entries, so a caller must check the pointer before
  // writing through it.
  EXPECT_EQ(heard_log_append(&heard), nullptr);
  EXPECT_EQ(recognition_log_append(&recognition), nullptr);
  EXPECT_EQ(heard.count, 16u);
  EXPECT_EQ(heard.entries[15].score, 15.0f);
  CommandIntent intent = command_intent_fresh();
  const uint8_t text[] = "dog";
  intent.text = text;
  intent.text_length = 3;
  // The log copy drops text and length together, because the pointer refers to bytes that the
  // intent does not own and that may be gone when the log is read.
  const CommandIntent kept = heard_intent_for_log(intent);
  EXPECT_EQ(kept.text, nullptr);
  EXPECT_EQ(kept.text_length, 0u);
  EXPECT_TRUE(recognition_seek_action(ActionCode::FindSubtitle));
  EXPECT_FALSE(recognition_seek_action(ActionCode::Pause));
}

}  // namespace
}  // namespace media::voice
