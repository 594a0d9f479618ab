// Utterance decoding and acceptance: the recogniser's decision logic. It
// collects an utterance's log-mel frames from the endpointer's events and at
// the end decides what was said: one command word, a phrase of several words
// (perhaps introduced by the wake word), the wake word alone, or nothing. A
// text is kept only when the command parser understands it, so the
// recogniser never hands on word salad.
//
// Every parse here runs against one fixed probe context (a day-long,
// seekable medium at its middle), so what is accepted never depends on the
// state of the session.
//
// Threads: runs on the thread that feeds the endpointer; nothing is shared.
#pragma once
#include <cstdint>

#include "engine/voice/command_records.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/voice_sink.h"

namespace media::voice {

// The fixed context of every parse the recogniser makes: 24 h long, at
// 12 h, volume 0.5, seekable, with subtitle cues, one chapter and one scene,
// nothing else.
CommandContext recognizer_probe_context();

// The recogniser's endpointer callback, called through the voice sink
// (context: the CommandRecognizer). An accepted text goes into `text`
// without terminator, or sets its overflow flag when longer than 512 bytes.
void command_recognizer_on_event(void* recognizer, const EndpointerEvent* event, VoiceTextBuffer* text);

// Decides the collected utterance; the result is also kept as the last one.
RecognitionResult* command_recognizer_decode(CommandRecognizer* recognizer, RecognitionResult* out);

// The decision from step 3 on over the n feature frames already in the
// recogniser's frame array (the decode after the features are computed;
// tests feed hand-made frames here). Counts as the decode does, except the
// utterance itself, which command_recognizer_decode counts.
RecognitionResult* command_recognizer_decode_features(CommandRecognizer* recognizer, uint32_t n,
                                                      RecognitionResult* out);

struct WordTextView {
  const char* const* words;  // NUL-terminated texts; null or empty ones are skipped
  uint32_t count;
};

// The longest-first, earliest-first run of words the parser understands,
// written to `out`; 0 when none, when a word outside the run changes the
// meaning, or when length + 2 exceeds `capacity`.
uint32_t words_to_command_text(WordTextView words, uint8_t* out, uint32_t capacity);

// words[first, end) joined with single spaces and NUL-terminated; 0 when it
// does not fit.
uint32_t join_words(const char* const* words, uint32_t first, uint32_t end, uint8_t* out, uint32_t capacity);

// Whether a word carries meaning in a command (a number or a time unit)
// rather than being an ordinary filler word.
bool word_changes_meaning(const char* word);

}  // namespace media::voice
