/*
 * Drives the wake gate with typed texts at chosen sample positions, then places it behind a
 * VoiceSink to check which utterances reach it. No audio is recognised: FakeRecognizer supplies
 * the text and GateCalls records what the gate reports. Within a gate test one gate often serves
 * many steps, so its open window, current word and counters carry over and the order of the calls
 * matters. The sink test instead builds every object anew for each row.
 */
#include "engine/voice/wake_gate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/voice/voice_sink.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::view_of;

constexpr uint64_t kSecondSamples = 16000;

// The config gives a 16000 Hz rate and a 4000 ms window. No callback is installed, so tests read
// the verdict from the return value. An empty word is accepted and leaves the gate answering to
// "velio".
void make_gate(WakeGate* gate, uint8_t required, uint8_t push_to_talk, const char* word = "") {
  wake_gate_init(gate, WakeGateConfig{16000, 4000, required, push_to_talk}, nullptr, nullptr);
  EXPECT_TRUE(wake_gate_set_word(gate, view_of(word)));
}

// Each text is given 8000 samples of speech, so a window opened by a text at `start` runs to start
// + 8000 + 64000. The command is copied by its size, which the view carries separately.
std::string filter(WakeGate* gate, const char* text, uint64_t start, VoiceEventKind* kind) {
  TextView command{nullptr, 0};
  *kind = wake_gate_filter(gate, view_of(text), start, start + 8000, &command);
  return std::string(reinterpret_cast<const char*>(command.data), command.size);
}

TEST(WakeGate, TextsOfOneUtteranceEach) {
  struct Case {
    const char* word;
    uint8_t required;
    uint8_t push_to_talk;
    uint8_t talking;
    const char* text;
    VoiceEventKind kind;
    const char* command;
  };
  // A wake word must end at a word boundary: "velio!?" matches, "velios pause" does not. An
  // ignored text comes back whole. While push-to-talk is held, a lone "velio" is a Command with
  // empty text instead of Listening. With both flags off, a leading wake word is still stripped.
  const Case cases[] = {
      {"", 1, 0, 0, " ,velio, pause", VoiceEventKind::Command, "pause"},
      {"", 1, 0, 0, "VELIO pause", VoiceEventKind::Command, "pause"},
      {"", 1, 0, 0, "veliopause", VoiceEventKind::Ignored, "veliopause"},
      {"", 1, 0, 0, "velios pause", VoiceEventKind::Ignored, "velios pause"},
      {"", 1, 0, 0, "וליאו תשתיק", VoiceEventKind::Command, "תשתיק"},
      {"", 1, 0, 0, "וליאותשתיק", VoiceEventKind::Ignored, "וליאותשתיק"},
      {"", 1, 0, 0, "pause", VoiceEventKind::Ignored, "pause"},
      {"", 1, 0, 0, "velio", VoiceEventKind::Listening, ""},
      {"", 1, 0, 0, "velio!?", VoiceEventKind::Listening, ""},
      {"", 0, 1, 0, "pause", VoiceEventKind::Ignored, "pause"},
      {"", 0, 1, 1, "pause", VoiceEventKind::Command, "pause"},
      {"", 0, 1, 1, "velio pause", VoiceEventKind::Command, "pause"},
      {"", 0, 1, 1, "velio", VoiceEventKind::Command, ""},
      {"", 0, 0, 0, "velio mute", VoiceEventKind::Command, "mute"},
      {"", 0, 0, 0, "mute", VoiceEventKind::Command, "mute"},
      {"  Hey Cinema\t", 1, 0, 0, "hey CINEMA, play", VoiceEventKind::Command, "play"},
      {"hey cinema", 1, 0, 0, "velio play", VoiceEventKind::Ignored, "velio play"},
      {"hey cinemas", 1, 0, 0, "hey cinema play", VoiceEventKind::Ignored, "hey cinema play"},
      {"שלום", 1, 0, 0, "שלום נגן", VoiceEventKind::Command, "נגן"},
      {"ÉCRAN", 1, 0, 0, "Écran PLAY", VoiceEventKind::Command, "PLAY"},
      {"ÉCRAN", 1, 0, 0, "écran play", VoiceEventKind::Ignored, "écran play"},  // only A-Z fold
  };
  // A new gate for each row keeps a window opened by one Listening row from turning the next text
  // into a window command.
  for (const Case& c : cases) {
    WakeGate gate;
  make_gate(&gate, c.required, c.push_to_talk, c.word);
    wake_gate_set_talking(&gate, c.talking);
    VoiceEventKind kind;
    EXPECT_EQ(filter(&gate, c.text, 0, &kind), c.command) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(gate.texts_seen, 1u);
  }
}

TEST(WakeGate, SetWordTrimsFoldsAndRefuses) {
  WakeGate gate;
  make_gate(&gate, 1, 0);
  EXPECT_TRUE(wake_gate_set_word(&gate, view_of(" \tHello There \t")));
  // The low bit of the generation selects the current one of two word slots, so every read of the
  // word goes through it. "Hello There" without its blanks is 11 bytes.
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].length.load(), 11u);
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].bytes[0].load(), 'h');
  const uint64_t generation = gate.word_generation.load();
  // The limit applies after trimming: 32 letters are refused here and 31 are accepted below. A
  // word of blanks is refused too, while a truly empty one is valid and clears the custom word.
  EXPECT_FALSE(wake_gate_set_word(&gate, view_of(" " + std::string(32, 'a') + " ")));
  EXPECT_FALSE(wake_gate_set_word(&gate, view_of(" \t ")));
  EXPECT_EQ(gate.word_generation.load(), generation);  // unchanged
  EXPECT_TRUE(wake_gate_set_word(&gate, view_of(std::string(31, 'a'))));
  EXPECT_TRUE(wake_gate_set_word(&gate, view_of("")));
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].length.load(), 0u);

  // The C interface's modes, mapped once.
  EXPECT_TRUE(wake_gate_apply_mode(&gate, kWakeModePushToTalk, view_of("")));
  EXPECT_EQ(gate.wake_word_required.load(), 0);
  EXPECT_EQ(gate.push_to_talk.load(), 1);
  EXPECT_TRUE(wake_gate_apply_mode(&gate, kWakeModeCustom, view_of("hey cinema")));
  EXPECT_EQ(gate.wake_word_required.load(), 1);
  EXPECT_EQ(gate.push_to_talk.load(), 0);
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].length.load(), 10u);
  // Custom mode is stricter than setting a word directly, since it refuses an empty one. After
  // these three refusals "hey cinema", 10 bytes, is still the current word.
  EXPECT_FALSE(wake_gate_apply_mode(&gate, kWakeModeCustom, view_of("")));
  EXPECT_FALSE(wake_gate_apply_mode(&gate, kWakeModeCustom, view_of("  ")));
  EXPECT_FALSE(wake_gate_apply_mode(&gate, 3, view_of("")));
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].length.load(), 10u);
  // Built-in mode disregards the word passed with it and empties the custom one, hence the length
  // of 0.
  EXPECT_TRUE(wake_gate_apply_mode(&gate, kWakeModeBuiltIn, view_of("ignored")));
  EXPECT_EQ(gate.words[gate.word_generation.load() & 1].length.load(), 0u);

  TextView rest;
  // Leading punctuation and blanks are skipped before matching. On a match `rest` is what follows
  // the word; on a mismatch it is the whole text, 3 bytes for "vel".
  EXPECT_TRUE(wake_word_is_default(view_of("-- Velio"), &rest));
  EXPECT_EQ(rest.size, 0u);
  EXPECT_FALSE(wake_word_is_default(view_of("vel"), &rest));
  EXPECT_EQ(rest.size, 3u);
}

TEST(WakeGate, ListeningWindowInStreamSamples) {
  WakeGate gate;
  make_gate(&gate, 1, 0);
  // 4000 ms at 16000 Hz is 64000 samples.
  EXPECT_EQ(gate.window_samples, 64000u);
  VoiceEventKind kind;
  filter(&gate, "velio", 0, &kind);  // speech ends at 0.5 s
  EXPECT_EQ(kind, VoiceEventKind::Listening);
  // The window counts from the end of the speech, not its start. "pause" at sample 48000 is
  // therefore well before the deadline of 72000.
  EXPECT_EQ(gate.window_deadline, 8000u + 64000u);
  EXPECT_EQ(filter(&gate, "pause", 3 * kSecondSamples, &kind), "pause");
  EXPECT_EQ(kind, VoiceEventKind::WindowCommand);
  // This text starts at 64000, still before 72000, so only the closing of the window by "pause"
  // can explain the Ignored below.
  filter(&gate, "play", 4 * kSecondSamples, &kind);
  EXPECT_EQ(kind, VoiceEventKind::Ignored);  // the window closed with the text

  // The deadline itself is inside; one sample later has expired.
  filter(&gate, "velio", 10 * kSecondSamples, &kind);
  // The start of a text is what is compared with the deadline. Here both are 160000 + 72000 =
  // 232000, while the text ends 8000 samples later and still counts.
  filter(&gate, "play", 10 * kSecondSamples + 8000 + 64000, &kind);
  EXPECT_EQ(kind, VoiceEventKind::WindowCommand);
  filter(&gate, "velio", 20 * kSecondSamples, &kind);
  filter(&gate, "play", 20 * kSecondSamples + 8000 + 64001, &kind);
  EXPECT_EQ(kind, VoiceEventKind::Ignored);
  EXPECT_EQ(gate.windows_expired, 1u);
  // A command with the wake word closes an open window.
  filter(&gate, "velio", 30 * kSecondSamples, &kind);
  // The window opened at 30 s would last until 552000. The "play" that follows starts at 512000,
  // so it would have been a window command had this one not closed the window.
  filter(&gate, "velio mute", 31 * kSecondSamples, &kind);
  EXPECT_EQ(kind, VoiceEventKind::Command);
  filter(&gate, "play", 32 * kSecondSamples, &kind);
  EXPECT_EQ(kind, VoiceEventKind::Ignored);
  // Every text falls under exactly one verdict: 4 listening + 2 window commands + 1 command + 3
  // ignored = 10.
  EXPECT_EQ(gate.texts_seen, 10u);
  EXPECT_EQ(gate.listening, 4u);
  EXPECT_EQ(gate.window_commands, 2u);
  EXPECT_EQ(gate.commands, 1u);
  EXPECT_EQ(gate.ignored, 3u);
}

TEST(WakeGate, TimedTextsUseMillisecondsTimesTheRate) {
  // Texts timed in milliseconds: positions are ms x 16 at 16 kHz, so the
  // 4 s window lasts 4 s, not 64 s.
  WakeGate gate;
  make_gate(&gate, 1, 0);
  TextView command;
  // A timed text has a single position, with no length added: 1000 ms is sample 16000, and the
  // window ends at 80000, which is 5 s.
  EXPECT_EQ(wake_gate_filter_ms(&gate, view_of("velio"), 1000, &command), VoiceEventKind::Listening);
  EXPECT_EQ(gate.window_deadline, 16000u + 64000u);
  EXPECT_EQ(wake_gate_filter_ms(&gate, view_of("pause"), 4000, &command), VoiceEventKind::WindowCommand);

  WakeGate late;
  make_gate(&late, 1, 0);
  EXPECT_EQ(wake_gate_filter_ms(&late, view_of("velio"), 1000, &command), VoiceEventKind::Listening);
  // 6000 ms is sample 96000, past the deadline of 80000.
  EXPECT_EQ(wake_gate_filter_ms(&late, view_of("pause"), 6000, &command), VoiceEventKind::Ignored);
  EXPECT_EQ(late.windows_expired, 1u);
}

struct GateCalls {
  std::vector<std::pair<VoiceEventKind, std::string>> calls;
  // The command is copied into a string because the sink has emptied its text buffer by the time
  // the test looks at the calls.
  static void callback(void* context, VoiceEventKind kind, TextView command, const UtteranceInfo*) {
    static_cast<GateCalls*>(context)->calls.emplace_back(
        kind, std::string(reinterpret_cast<const char*>(command.data), command.size));
  }
};

// Writes a fixed text into the sink's buffer at the end of every utterance.
struct FakeRecognizer {
  std::string text;
  uint32_t events = 0;
  static void on_event(void* context, const EndpointerEvent* event, VoiceTextBuffer* buffer) {
    auto* self = static_cast<FakeRecognizer*>(context);
    ++self->events;
    // Both events are counted, but text is written only at the end event, so a start leaves the
    // buffer untouched.
    if (event->kind != EndpointerEventKind::UtteranceEnd) return;
    // A text that does not fit is reported through the flag and nothing is copied. The row with
    // 513 letters takes this path.
    if (self->text.size() > kVoiceTextCapacity) {
      buffer->overflow = 1;
      return;
    }
    std::memcpy(buffer->bytes, self->text.data(), self->text.size());
    buffer->length = static_cast<uint32_t>(self->text.size());
  }
};

TEST(VoiceSink, JudgesEachUtteranceAndHandsTextsToTheGate) {
  struct Case {
    uint64_t speech_samples;
    uint8_t cut;
    const char* text;
    bool overflow;
    const char* counter;
  };
  // Each row ends in exactly one counter. The minimum of 1600 speech samples is itself long
  // enough: 1599 is too short, 1600 is accepted. A cut utterance is refused even though its text
  // is good.
  const Case cases[] = {
      {1599, 0, "velio pause", false, "too_short"},
      {1600, 0, "velio pause", false, "accepted"},
      {1600, 1, "velio pause", false, "refused"},
      {1600, 0, "", true, "refused"},
      {1600, 0, "", false, "no_text"},
  };
  for (const Case& c : cases) {
    Endpointer endpointer;
    endpointer_construct(&endpointer);
    GateCalls calls;
    WakeGate gate;
    wake_gate_init(&gate, WakeGateConfig{16000, 4000, 1, 0}, &GateCalls::callback, &calls);
    FakeRecognizer recognizer{c.overflow ? std::string(513, 'a') : std::string(c.text)};
    VoiceSink sink;
    voice_sink_init(&sink, &endpointer, &FakeRecognizer::on_event, &recognizer, &wake_gate_on_text, &gate, 1600);
    float samples[40] = {};
    const EndpointerEvent start{samples, 40, 100, 1, EndpointerEventKind::UtteranceStart};
    voice_event_sink(&sink, &start);
    // This must be filled in before the end event is sent: the sink takes the speech length and
    // the cut flag from the endpointer, as the event carries neither.
    endpointer.last = UtteranceInfo{1, 100, 200, 1800, 40, c.speech_samples, c.cut};
    const EndpointerEvent end{nullptr, 0, 2000, 1, EndpointerEventKind::UtteranceEnd};
    voice_event_sink(&sink, &end);
    EXPECT_EQ(sink.samples_received, 40u);
    EXPECT_EQ(sink.utterances_ended, 1u);
    // The recognizer sees start and end even when the utterance is then rejected.
    EXPECT_EQ(recognizer.events, 2u);
    const std::string counter = c.counter;
    EXPECT_EQ(sink.too_short, counter == "too_short" ? 1u : 0u) << counter;
    EXPECT_EQ(sink.refused, counter == "refused" ? 1u : 0u) << counter;
    EXPECT_EQ(sink.no_text, counter == "no_text" ? 1u : 0u) << counter;
    EXPECT_EQ(sink.texts_accepted, counter == "accepted" ? 1u : 0u) << counter;
    ASSERT_EQ(calls.calls.size(), counter == "accepted" ? 1u : 0u) << counter;
    if (!calls.calls.empty()) {
      EXPECT_EQ(calls.calls[0].first, VoiceEventKind::Command);
      EXPECT_EQ(calls.calls[0].second, "pause");
    }
    // The buffer is cleared whatever the outcome, so neither old text nor an overflow flag can
    // spoil the next utterance.
    EXPECT_EQ(sink.text.length, 0u);
    EXPECT_EQ(sink.text.overflow, 0);
  }
}

}  // namespace
}  // namespace media::voice
