/*
 * Routes each endpointer event through the recogniser and turns the end of an utterance into one
 * verdict. The recogniser and the sink share one text buffer, emptied at an utterance's start and
 * again after its verdict, so no text leaks into the next utterance. Each ended utterance raises
 * exactly one of the four verdict counters, and an accepted text alone reaches the text callback.
 */
#include "engine/voice/voice_sink.h"

namespace media::voice {

namespace {

void clear_text(VoiceTextBuffer* text) {
  text->length = 0;
  text->overflow = 0;
}

}  // namespace

void voice_sink_init(VoiceSink* sink, Endpointer* endpointer, VoiceRecognizerCallback recognizer,
                     void* recognizer_context, VoiceTextCallback text_callback, void* text_context,
                     uint64_t min_speech_samples) {
  sink->endpointer = endpointer;
  sink->recognizer = recognizer;
  sink->recognizer_context = recognizer_context;
  sink->text_callback = text_callback;
  sink->text_context = text_context;
  sink->min_speech_samples = min_speech_samples;
  clear_text(&sink->text);
  sink->utterances_ended = 0;
  sink->texts_accepted = 0;
  sink->too_short = 0;
  sink->no_text = 0;
  sink->refused = 0;
  sink->samples_received = 0;
}

void voice_event_sink(void* context, const EndpointerEvent* event) {
  VoiceSink* sink = static_cast<VoiceSink*>(context);
  if (event->kind == EndpointerEventKind::UtteranceStart) clear_text(&sink->text);
  sink->samples_received += event->count;
  if (sink->recognizer != nullptr) sink->recognizer(sink->recognizer_context, event, &sink->text);
  if (event->kind != EndpointerEventKind::UtteranceEnd) return;
  ++sink->utterances_ended;
  // The recogniser has already run for this same event, so the buffer holds its final answer. The
  // endpointer's last record must describe this utterance by now.
  const UtteranceInfo& info = sink->endpointer->last;
  // Length is judged first: a short utterance counts as too short even when its text overflowed or
  // the utterance was cut.
  if (info.speech_samples < sink->min_speech_samples) {
    ++sink->too_short;
  } else if (sink->text.overflow || info.cut) {
    ++sink->refused;
  } else if (sink->text.length == 0) {
    ++sink->no_text;
  } else {
    ++sink->texts_accepted;
    if (sink->text_callback != nullptr) {
      // The view points into the sink's own buffer, which is emptied right after the call, so a
      // callback that needs the text later must copy it.
      sink->text_callback(sink->text_context, core::TextView{sink->text.bytes, sink->text.length}, &info);
    }
  }
  clear_text(&sink->text);
}

}  // namespace media::voice
