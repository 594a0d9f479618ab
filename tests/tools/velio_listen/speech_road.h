// The speech road as the engine wires it, for the listening tool and the
// voice benchmark: endpointer, voice sink, the built-in recogniser and the
// audio wake gate (built-in word required, 4 s window, host minimum speech),
// all from one arena. Each finished utterance is reported with what the sink
// decided and what the gate made of its text.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/base/arena.h"
#include "engine/base/module_budget.h"
#include "engine/voice/command_model.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/recognizer_setup.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/utterance_decoder.h"
#include "engine/voice/voice_sink.h"
#include "engine/voice/wake_gate.h"
#include "engine/voice/wake_templates.h"

namespace media::voice::tools {

// The voice module's arena budget, which the whole road must fit.
inline const uint64_t kVoiceBudgetBytes = core::module_budget_row(MEDIA_MODULE_VOICE)->bytes;

enum class SinkOutcome : uint8_t { Accepted, TooShort, Refused, NoText };

inline const char* sink_outcome_name(SinkOutcome outcome) {
  switch (outcome) {
    case SinkOutcome::Accepted: return "accepted";
    case SinkOutcome::TooShort: return "too_short";
    case SinkOutcome::Refused: return "refused";
    case SinkOutcome::NoText: return "no_text";
  }
  return "?";
}

struct UtteranceReport {
  UtteranceInfo info;
  SinkOutcome sink;
  const RecognitionResult* result;
  const uint8_t* text;  // the accepted text, or null
  uint32_t text_length;
  bool gated;           // the text reached the gate
  VoiceEventKind gate;
  TextView command;
};

using UtteranceReportFunction = void (*)(void* context, const UtteranceReport& report);

struct SpeechRoad {
  core::Arena arena;
  Endpointer endpointer;
  CommandRecognizer recognizer;
  WakeGate gate;
  VoiceSink sink;
  UtteranceReportFunction report;
  void* report_context;
  // Filled by the text callback during the end event.
  bool gated;
  VoiceEventKind gate_kind;
  TextView command;
  uint8_t text_copy[kVoiceTextCapacity];
  uint32_t text_length;
  // A custom wake phrase's templates (null with the built-in word).
  WakeTemplateSet* wake_set;
};

inline void speech_road_text(void* context, TextView text, const UtteranceInfo* info) {
  SpeechRoad* road = static_cast<SpeechRoad*>(context);
  std::memcpy(road->text_copy, text.data, text.size);
  road->text_length = static_cast<uint32_t>(text.size);
  road->gated = true;
  TextView copy{road->text_copy, text.size};
  road->gate_kind = wake_gate_filter(&road->gate, copy, info->speech_start, info->speech_end, &road->command);
}

inline void speech_road_event(void* context, const EndpointerEvent* event) {
  SpeechRoad* road = static_cast<SpeechRoad*>(context);
  if (event->kind != EndpointerEventKind::UtteranceEnd) {
    voice_event_sink(&road->sink, event);
    return;
  }
  const VoiceSink before = road->sink;
  road->gated = false;
  road->text_length = 0;
  voice_event_sink(&road->sink, event);
  UtteranceReport report;
  report.info = road->endpointer.last;
  report.sink = road->sink.too_short != before.too_short ? SinkOutcome::TooShort
                : road->sink.refused != before.refused   ? SinkOutcome::Refused
                : road->sink.no_text != before.no_text   ? SinkOutcome::NoText
                                                         : SinkOutcome::Accepted;
  report.result = &road->recognizer.last;
  report.text = road->gated ? road->text_copy : nullptr;
  report.text_length = road->text_length;
  report.gated = road->gated;
  report.gate = road->gate_kind;
  report.command = road->command;
  if (road->report != nullptr) road->report(road->report_context, report);
}

// The road in `road` (left as constructed by the caller: zero it first).
// With a `phrase` the gate runs wake mode 2 on it and, when it can be
// pronounced, the recogniser gets its templates (spoken by `renderer` too
// when given), as the voice set-up makes them; when they cannot be made the
// built-in model serves alone. false when the arena or any part cannot be
// made.
inline bool speech_road_open_phrase(SpeechRoad* road, uint64_t arena_bytes, const char* phrase,
                                    const SpeechRenderer* renderer, UtteranceReportFunction report, void* context) {
  core::arena_construct(&road->arena);
  if (!core::arena_init(&road->arena, static_cast<int64_t>(arena_bytes))) return false;
  endpointer_construct(&road->endpointer);
  command_recognizer_construct(&road->recognizer);
  road->wake_set = nullptr;
  if (!endpointer_init(&road->endpointer, &road->arena, endpointer_config_speech())) return false;
  wake_gate_init(&road->gate, WakeGateConfig{16000, 4000, 1, 0}, nullptr, nullptr);
  const TextView phrase_view{reinterpret_cast<const uint8_t*>(phrase), phrase != nullptr ? std::strlen(phrase) : 0};
  if (phrase != nullptr) {
    if (!wake_gate_apply_mode(&road->gate, kWakeModeCustom, phrase_view)) return false;
  } else if (!wake_gate_set_word(&road->gate, TextView{nullptr, 0})) {
    return false;
  }
  RecognizerSetup setup{nullptr, 0, 0};
  if (!recognizer_setup_build(&road->recognizer, &road->arena, phrase_view, true, renderer, &setup)) return false;
  road->wake_set = setup.templates;
  voice_sink_init(&road->sink, &road->endpointer, &command_recognizer_on_event, &road->recognizer, &speech_road_text,
                  road, 16000 * 100 / 1000);
  command_recognizer_listen(&road->recognizer, &road->gate, 70);
  road->report = report;
  road->report_context = context;
  road->gated = false;
  road->text_length = 0;
  return true;
}

inline bool speech_road_open(SpeechRoad* road, uint64_t arena_bytes, UtteranceReportFunction report, void* context) {
  return speech_road_open_phrase(road, arena_bytes, nullptr, nullptr, report, context);
}

// Feeds samples in 10 ms chunks, as the host feed does.
inline void speech_road_feed(SpeechRoad* road, const float* samples, uint64_t count) {
  for (uint64_t at = 0; at < count; at += 160) {
    SampleView view{samples + at, count - at < 160 ? count - at : 160};
    endpointer_push(&road->endpointer, &view, &speech_road_event, road);
  }
}

inline void speech_road_close(SpeechRoad* road) { core::arena_release(&road->arena); }

}  // namespace media::voice::tools
