// Voice sink: the endpointer callback of the speech road. It hands every
// event to the recogniser, which fills the sink's text buffer at the end of
// an utterance, then judges the utterance (too short, refused, no text or
// accepted) and gives an accepted text with its utterance record to the text
// callback (the audio wake gate).
//
// Threads: runs on the thread that feeds the endpointer; not shared.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/endpointer.h"

namespace media::voice {

inline constexpr uint32_t kVoiceTextCapacity = 512;

// Filled by the recogniser: a text longer than the buffer sets `overflow`
// and is never cut.
struct VoiceTextBuffer {
  uint8_t bytes[kVoiceTextCapacity];
  uint32_t length;
  uint8_t overflow;
};

using VoiceRecognizerCallback = void (*)(void* context, const EndpointerEvent* event, VoiceTextBuffer* text);
using VoiceTextCallback = void (*)(void* context, core::TextView text, const UtteranceInfo* info);

struct VoiceSink {
  Endpointer* endpointer;
  VoiceRecognizerCallback recognizer;
  void* recognizer_context;
  VoiceTextCallback text_callback;
  void* text_context;
  uint64_t min_speech_samples;
  VoiceTextBuffer text;
  uint32_t utterances_ended;
  uint32_t texts_accepted;
  uint32_t too_short;
  uint32_t no_text;
  uint32_t refused;
  uint64_t samples_received;
};

// Binds the sink; text buffer and counters cleared. Both callbacks may be null.
void voice_sink_init(VoiceSink* sink, Endpointer* endpointer, VoiceRecognizerCallback recognizer,
                     void* recognizer_context, VoiceTextCallback text_callback, void* text_context,
                     uint64_t min_speech_samples);

// The EndpointerCallback of both engine modes; context is the VoiceSink.
void voice_event_sink(void* sink, const EndpointerEvent* event);

}  // namespace media::voice
