/*
 * Checks the decoder on models small enough to work out by hand. A test adds word templates to a
 * HandModel, builds it and describes an utterance as runs of constant frames; utter returns the
 * count that the decode call takes, and the outcome is read from the result and the recognizer's
 * own state. Templates have to be added before build, and in_window set before decoding. The last
 * test feeds audio events instead, so that the recognizer collects the frames itself and decodes
 * at the end event.
 */
#include "engine/voice/utterance_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/voice/wake_gate.h"
#include "tests/voice/hand_model.h"

namespace media::voice {
namespace {

using test::HandFrame;
using test::HandModel;

std::string text_of(const RecognitionResult& r) { return r.text == nullptr ? std::string() : std::string(r.text); }

// Constant frames: utterance frames of zero against templates of value v in
// one place cost v each, so a whole-word distance is v x max(n, m) / (n + m).
TEST(UtteranceDecoder, SingleWordMarginDecides) {
  struct Case {
    int8_t second_steps;  // the rival's distance is steps / 20
    RecognitionStatus status;
  };
  // With 20 frames against 20, 60 steps (6.0) give 6.0 x 20 / 40 = 3.0. The rival scores 65 / 20 =
  // 3.25 or 67 / 20 = 3.35, so the margin needed over a best of 3.0 lies between 0.25 and 0.35.
  const Case cases[] = {{65, RecognitionStatus::Ambiguous}, {67, RecognitionStatus::Accepted}};
  for (const Case& c : cases) {
    HandModel h;
    h.add_constant("pause", 1, 20, HandFrame{0, 60});  // 3.0
    h.add_constant("play", 0, 20, HandFrame{1, c.second_steps});
    ASSERT_TRUE(h.build());
    const uint32_t n = h.utter({{20, HandFrame{0, 0}}});
    RecognitionResult r;
    command_recognizer_decode_features(h.recognizer.get(), n, &r);
    EXPECT_EQ(r.status, c.status) << int(c.second_steps);
    EXPECT_EQ(r.best_word, 1);
    EXPECT_NEAR(r.best_score, 3.0f, 1e-5f);
    EXPECT_EQ(r.second_word, 0);
    EXPECT_NEAR(r.second_score, c.second_steps / 20.0f, 1e-5f);
    EXPECT_EQ(text_of(r), "pause");
    EXPECT_EQ(r.connected, 0);
  }
}

TEST(UtteranceDecoder, StatusesOfTheSingleWord) {
  struct Case {
    const char* text;
    uint16_t id;
    int8_t steps;
    RecognitionStatus status;
  };
  // The first two rows lie on either side of the distance limit. The last two fit well, at 20 / 20
  // = 1.0, and are turned away for what the word is.
  const Case cases[] = {
      {"pause", 1, 118, RecognitionStatus::Accepted},   // 5.9 <= 5.903
      {"pause", 1, 119, RecognitionStatus::NoMatch},    // 5.95
      {"", kFillerWordId, 20, RecognitionStatus::Filler},
      {"zebra", 2, 20, RecognitionStatus::NotCommand},  // the parser does not know it
  };
  for (const Case& c : cases) {
    HandModel h;
    h.add_constant(c.text, c.id, 20, HandFrame{0, c.steps});
    ASSERT_TRUE(h.build());
    RecognitionResult r;
    command_recognizer_decode_features(h.recognizer.get(), h.utter({{20, HandFrame{0, 0}}}), &r);
    EXPECT_EQ(r.status, c.status) << c.text << " " << int(c.steps);
    EXPECT_EQ(r.best_word, c.id == kFillerWordId ? 65535 : c.id);
    EXPECT_EQ(h.recognizer->last.status, c.status);
  }
}

TEST(UtteranceDecoder, UndecidedPairIsAmbiguousEvenFarAhead) {
  // The prefix fits "unmute" better, the whole not clearly (see the pair
  // test of the matching suite); the rival "play" is far behind.
  HandModel h;
  // Over 20 frames "mute" costs 20 x 1.0 / 40 = 0.50 and "unmute" (8 x 0.8 + 12 x 1.0) / 40 =
  // 0.46, too close to decide. "play" is at 5.0, so it cannot be the cause of the Ambiguous
  // status.
  h.add_constant("mute", 3, 20, HandFrame{0, 10});
  h.add("unmute", 11, {{8, HandFrame{1, 8}}, {12, HandFrame{2, 10}}});
  h.add_constant("play", 0, 20, HandFrame{3, 100});
  ASSERT_TRUE(h.build());
  RecognitionResult r;
  command_recognizer_decode_features(h.recognizer.get(), h.utter({{20, HandFrame{0, 0}}}), &r);
  EXPECT_EQ(r.status, RecognitionStatus::Ambiguous);
  EXPECT_EQ(r.best_word, 11);

  HandModel g;
  g.add_constant("mute", 3, 20, HandFrame{0, 10});
  // One step less in the last 12 frames brings "unmute" down to (6.4 + 10.8) / 40 = 0.43 against
  // 0.50, which is enough to decide the pair.
  g.add("unmute", 11, {{8, HandFrame{1, 8}}, {12, HandFrame{2, 9}}});
  ASSERT_TRUE(g.build());
  command_recognizer_decode_features(g.recognizer.get(), g.utter({{20, HandFrame{0, 0}}}), &r);
  EXPECT_EQ(r.status, RecognitionStatus::Accepted);
  EXPECT_EQ(r.best_word, 11);
  EXPECT_EQ(r.decided_by_pair, 1);
  EXPECT_EQ(text_of(r), "unmute");
}

// Words far apart (12.7 in separate places), so whole-word matching of the
// whole phrase finds nothing and connected decoding explains it.
struct PhraseModel : HandModel {
  // The order of adding matters: each template has its value at the place equal to its index here,
  // so the tests name a word by that number, 2 being "next". The second argument is the separate
  // word id, and 31 is what the tests pass to build.
  PhraseModel() {
    add_constant("velio", 31, 30, HandFrame{0, 127}, 3);
    add_constant("pause", 1, 30, HandFrame{1, 127});
    add_constant("next", 21, 30, HandFrame{2, 127});
    add_constant("chapter", 23, 30, HandFrame{3, 127});
    add_constant("rewind", 2, 30, HandFrame{4, 127});
    add_constant("ten", 15, 30, HandFrame{5, 127});
    add_constant("seconds", 20, 30, HandFrame{6, 127});
    add_constant("back", 8, 30, HandFrame{7, 127}, 1, 1);
    add_constant("go", 12, 30, HandFrame{8, 127});
    add_constant("the", 40, 30, HandFrame{9, 127});
    add_constant("פרק", 46, 30, HandFrame{10, 127}, 2);
    add_constant("הבא", 48, 30, HandFrame{11, 127}, 2);
  }
  HandFrame word(uint32_t dim) const { return HandFrame{dim, 127}; }
};

TEST(UtteranceDecoder, ConnectedPhrasesAndTheirMinimumFrames) {
  struct Case {
    uint32_t per_word;
    std::vector<uint32_t> words;  // template places
    bool in_window;
    RecognitionStatus status;
    const char* text;
    uint8_t wake;
  };
  // The length that counts is per_word times the number of words. The repeated "back" shows that
  // equal neighbours become one word, and that one remaining word is refused inside the window
  // although it is accepted outside.
  const Case cases[] = {
      {35, {2, 3}, false, RecognitionStatus::Accepted, "next chapter", 0},  // 70 frames
      {34, {2, 3}, false, RecognitionStatus::NoMatch, "", 0},               // 68 < 70
      {30, {0, 1}, false, RecognitionStatus::Accepted, "velio pause", 1},   // 60 frames with the wake word
      {29, {0, 1}, false, RecognitionStatus::NoMatch, "", 0},               // 58 < 60
      {45, {10, 11}, false, RecognitionStatus::NoMatch, "", 0},             // Hebrew needs 100
      {50, {10, 11}, false, RecognitionStatus::Accepted, "פרק הבא", 0},
      {40, {10, 11}, true, RecognitionStatus::Accepted, "פרק הבא", 0},       // 70 inside the window
      {35, {7, 7}, true, RecognitionStatus::NoMatch, "", 0},                // "back" alone in the window
      {35, {8, 7}, true, RecognitionStatus::Accepted, "go back", 0},
      {35, {7, 7}, false, RecognitionStatus::Accepted, "back", 0},
  };
  for (const Case& c : cases) {
    PhraseModel h;
    ASSERT_TRUE(h.build(31));
    command_recognizer_listen(h.recognizer.get(), nullptr, 70);
    std::vector<std::pair<uint32_t, HandFrame>> runs;
    for (uint32_t w : c.words) runs.push_back({c.per_word, h.word(w)});
    const uint32_t n = h.utter(runs);
    h.recognizer->in_window = c.in_window;
    RecognitionResult r;
    command_recognizer_decode_features(h.recognizer.get(), n, &r);
    EXPECT_EQ(r.status, c.status) << c.text << " " << n;

    if (c.status == RecognitionStatus::Accepted) {
      EXPECT_EQ(text_of(r), c.text) << n;
      EXPECT_EQ(r.connected, 1) << c.text;
      EXPECT_EQ(r.wake_word_heard, c.wake) << c.text;
      // Connected text lives in the recognizer's own buffer and the result only points at it, so
      // it must be copied before that buffer is written again.
      EXPECT_EQ(r.text, reinterpret_cast<const char*>(h.recognizer->text));
    }
    const RecognizerCounters& k = h.recognizer->counters;
    // Counted only when the window's lower limit made the difference: 80 Hebrew frames are short
    // of 100, whereas "go back" with 70 frames is long enough without the window.
    EXPECT_EQ(k.connected_by_window, c.in_window && c.status == RecognitionStatus::Accepted && c.words[0] == 10 ? 1u
                                                                                                                : 0u);
    EXPECT_EQ(k.connected_window_refused, c.in_window && c.status != RecognitionStatus::Accepted ? 1u : 0u);
  }
}

TEST(UtteranceDecoder, WakeWordAloneAndAClearSingleWord) {
  PhraseModel h;
  ASSERT_TRUE(h.build(31));
  RecognitionResult r;
  command_recognizer_decode_features(h.recognizer.get(), h.utter({{30, h.word(0)}}), &r);
  EXPECT_EQ(r.status, RecognitionStatus::Accepted);
  EXPECT_EQ(r.wake_word_heard, 1);
  EXPECT_EQ(r.connected, 0);
  EXPECT_EQ(text_of(r), "velio");
  EXPECT_EQ(h.recognizer->counters.wake_word_heard, 1u);
  // "pause" alone, long enough for connected decoding: the single word stands.
  command_recognizer_decode_features(h.recognizer.get(), h.utter({{60, h.word(1)}}), &r);
  EXPECT_EQ(r.status, RecognitionStatus::Accepted);
  EXPECT_EQ(r.connected, 0);
  EXPECT_EQ(text_of(r), "pause");
}

TEST(UtteranceDecoder, DroppedWordsVoidOrVanishByMeaning) {
  // A mid-phrase word that fits its template badly (cost 3 a frame, above
  // 1.1) is dropped: "ten" changes the meaning and voids the phrase, "the"
  // just disappears.
  for (const bool number : {true, false}) {
    PhraseModel h;
    ASSERT_TRUE(h.build(31));
    const uint32_t middle = number ? 5 : 9;
    // Value 97 at the middle word's own place is 30 steps below its template's 127, which gives
    // the 3.0 a frame and still leaves that word the nearest one.
    const uint32_t n = number ? h.utter({{30, h.word(4)}, {30, HandFrame{middle, 97}}, {30, h.word(6)}})
                              : h.utter({{30, h.word(2)}, {30, HandFrame{middle, 97}}, {30, h.word(3)}});
    RecognitionResult r;
    command_recognizer_decode_features(h.recognizer.get(), n, &r);
    // The badly fitting word keeps its segment and is missing only from the text, so three
    // segments can end as a word_count of 2.
    ASSERT_EQ(h.recognizer->segment_count, 3u);
    EXPECT_NEAR(h.recognizer->segments[1].mean_cost, 3.0f, 1e-4f);
    if (number) {
      EXPECT_NE(r.status, RecognitionStatus::Accepted);
    } else {
      EXPECT_EQ(r.status, RecognitionStatus::Accepted);
      EXPECT_EQ(text_of(r), "next chapter");
      EXPECT_EQ(r.word_count, 2u);
    }
  }
  EXPECT_TRUE(word_changes_meaning("ten"));
  EXPECT_TRUE(word_changes_meaning("seconds"));
  EXPECT_TRUE(word_changes_meaning("minutes"));
  EXPECT_FALSE(word_changes_meaning("the"));
  EXPECT_FALSE(word_changes_meaning("please"));
  EXPECT_FALSE(word_changes_meaning("chapter"));
}

TEST(UtteranceDecoder, WordsToCommandText) {
  struct Case {
    std::vector<const char*> words;
    const char* text;
  };
  // Neighbouring repeats become one word, and null, empty or unknown entries are skipped. Leaving
  // out "ten" could turn the phrase into a different command, so it gives no text at all.
  const Case cases[] = {
      {{"rewind", "ten", "seconds"}, "rewind ten seconds"},
      {{"the", "next", "next", "chapter"}, "the next chapter"},
      {{"turn", "up", "the", "volume"}, "turn up the volume"},
      {{"zebra", "pause"}, "pause"},
      {{"ten", "pause"}, ""},  // a meaningful word left out
      {{"", nullptr, "pause", "pause"}, "pause"},
      {{"zebra"}, ""},
  };
  for (const Case& c : cases) {
    uint8_t out[512];
    const uint32_t n = words_to_command_text(WordTextView{c.words.data(), static_cast<uint32_t>(c.words.size())},
                                             out, sizeof(out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.text);
  }
  const char* words[] = {"next", "chapter"};
  uint8_t small[14];
  // "next chapter" has 12 characters, so 14 bytes are the least that words_to_command_text
  // accepts; join_words below needs only length + 1. Too little room gives 0, not a shortened
  // text.
  EXPECT_EQ(words_to_command_text(WordTextView{words, 2}, small, 14), 12u);
  EXPECT_EQ(words_to_command_text(WordTextView{words, 2}, small, 13), 0u);  // length + 2 must fit
  EXPECT_EQ(join_words(words, 0, 2, small, 13), 12u);
  EXPECT_EQ(join_words(words, 0, 2, small, 12), 0u);
  const CommandContext probe = recognizer_probe_context();
  // At 10,000,000 units a second this is a 24 hour file at its 12 hour mark, which leaves half a
  // day on either side for relative seeks.
  EXPECT_EQ(probe.duration, 864000000000);
  EXPECT_EQ(probe.position, 432000000000);
  EXPECT_EQ(probe.chapters, 1u);
}

TEST(UtteranceDecoder, EventsCollectFramesAndReadTheWindow) {
  PhraseModel h;
  ASSERT_TRUE(h.build(31));
  WakeGate gate;
  wake_gate_init(&gate, WakeGateConfig{16000, 4000, 1, 0}, nullptr, nullptr);
  command_recognizer_listen(h.recognizer.get(), &gate, 70);
  TextView command;
  // The wake word ends at sample 16000 and the window lasts 4000 ms, which is 64000 samples at 16
  // kHz.
  wake_gate_filter(&gate, core::text_view("velio", 5), 0, 16000, &command);  // deadline 80000
  std::vector<float> samples(16000, 0.0f);
  VoiceTextBuffer text{};
  // This start lies exactly on the deadline, which still counts as inside; the next one, a single
  // sample later, does not.
  const EndpointerEvent start{samples.data(), 8000, 80000, 1, EndpointerEventKind::UtteranceStart};
  command_recognizer_on_event(h.recognizer.get(), &start, &text);
  EXPECT_EQ(h.recognizer->in_window, 1);
  EXPECT_EQ(h.recognizer->log_mel_frames, 48u);  // (8000 - 400) / 160 + 1
  const EndpointerEvent late{samples.data(), 10, 80001, 2, EndpointerEventKind::UtteranceStart};
  command_recognizer_on_event(h.recognizer.get(), &late, &text);
  EXPECT_EQ(h.recognizer->in_window, 0);
  // More than 600 frames: too long.
  for (int i = 0; i < 7; ++i) {
    // Seven blocks of 16000 samples would make 698 frames. Storing stops at 600, and
    // too_many_frames keeps the overflow until the end event turns it into TooLong.
    const EndpointerEvent audio{samples.data(), 16000, 0, 2, EndpointerEventKind::UtteranceAudio};
    command_recognizer_on_event(h.recognizer.get(), &audio, &text);
  }
  EXPECT_EQ(h.recognizer->log_mel_frames, 600u);
  EXPECT_EQ(h.recognizer->too_many_frames, 1);
  const EndpointerEvent end{nullptr, 0, 0, 2, EndpointerEventKind::UtteranceEnd};
  command_recognizer_on_event(h.recognizer.get(), &end, &text);
  EXPECT_EQ(h.recognizer->last.status, RecognitionStatus::TooLong);
  EXPECT_EQ(h.recognizer->counters.too_long, 1u);
  EXPECT_EQ(text.length, 0u);
  // Eleven frames: no features.
  const EndpointerEvent short_start{samples.data(), 2000, 0, 3, EndpointerEventKind::UtteranceStart};
  // (2000 - 400) / 160 + 1 = 11. Finding 11 rather than 600 shows that a start event clears the
  // previous utterance, and NoFeatures below shows that its too-long mark is gone as well.
  command_recognizer_on_event(h.recognizer.get(), &short_start, &text);
  EXPECT_EQ(h.recognizer->log_mel_frames, 11u);
  command_recognizer_on_event(h.recognizer.get(), &end, &text);
  EXPECT_EQ(h.recognizer->last.status, RecognitionStatus::NoFeatures);
  // Three utterances were started but only two ended. An end event counts even when the utterance
  // is refused; the one replaced by a new start does not.
  EXPECT_EQ(h.recognizer->counters.utterances_decoded, 2u);
}

}  // namespace
}  // namespace media::voice
