// Wake gate: decides for each heard text whether it is meant for the engine.
// A command starts with the wake word (the built-in "velio" in Latin or
// Hebrew letters, or a custom phrase), follows a wake word said alone within
// the listening window, or arrives while push-to-talk is held.
//
// Positions are stream samples of the endpointer, so the window follows the
// voice input's audio clock; callers that only know milliseconds convert
// with wake_gate_filter_ms, never by passing milliseconds as positions.
//
// Threads: the filter runs on one thread (the voice thread, the host's
// feeding thread, or the caller of hear); the word, the modes and the
// talking flag may be changed from another thread at any time. The modes and
// flags are atomic bytes; the word lives in two buffers behind an atomic
// generation, so the filter always reads one whole word (it retries when a
// change overtook its copy). The window and the counters belong to the
// filtering thread, except that a mode change closes the window.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/endpointer.h"

namespace media::voice {

using core::TextView;

enum class VoiceEventKind : uint8_t { Command = 0, Listening = 1, WindowCommand = 2, Ignored = 3 };

// "Command", "Listening", "WindowCommand", "Ignored"; "?" otherwise.
const char* voice_event_kind_name(uint32_t kind);

struct WakeGateConfig {
  uint32_t sample_rate;
  uint32_t window_ms;
  uint8_t wake_word_required;
  uint8_t push_to_talk;
};

using WakeGateCallback = void (*)(void* context, VoiceEventKind kind, TextView command, const UtteranceInfo* info);

inline constexpr uint32_t kWakeWordCapacity = 32;  // 31 bytes and a terminator

struct WakeGateWord {
  std::atomic<uint8_t> bytes[kWakeWordCapacity];
  std::atomic<uint64_t> length;  // 0: the built-in word
};

struct WakeGate {
  uint32_t sample_rate;
  uint32_t window_ms;
  std::atomic<uint8_t> wake_word_required;
  std::atomic<uint8_t> push_to_talk;
  WakeGateCallback callback;
  void* context;
  uint64_t window_samples;
  uint64_t window_deadline;
  std::atomic<uint8_t> window_open;
  std::atomic<uint8_t> talking;
  WakeGateWord words[2];
  std::atomic<uint64_t> word_generation;  // the current word is words[generation & 1]
  uint32_t texts_seen;
  uint32_t commands;
  uint32_t listening;
  uint32_t window_commands;
  uint32_t ignored;
  uint32_t windows_expired;
};

// The three wake modes of the C interface, mapped here once.
enum WakeMode : uint32_t { kWakeModeBuiltIn = 0, kWakeModePushToTalk = 1, kWakeModeCustom = 2 };

struct WakeModeSettings {
  uint8_t wake_word_required;
  uint8_t push_to_talk;
  uint8_t uses_phrase;  // the phrase becomes the word; otherwise the built-in word
};

// false for a mode above 2.
bool wake_mode_settings(uint32_t mode, WakeModeSettings* out);

// Rate, window, modes, callback (optional); window closed, not talking,
// counters 0, the built-in word.
void wake_gate_init(WakeGate* gate, const WakeGateConfig& config, WakeGateCallback callback, void* context);

// Trims spaces and tabs; false (gate unchanged) when more than 31 bytes
// remain or a non-empty text was only blanks. Empty selects the built-in word;
// otherwise the bytes are stored with A-Z lower-cased.
bool wake_gate_set_word(WakeGate* gate, TextView text);

// Sets the two modes and closes the window.
void wake_gate_set_modes(WakeGate* gate, uint8_t wake_word_required, uint8_t push_to_talk);

// The C interface's mode (0 built-in, 1 push-to-talk, 2 custom phrase of
// 1..31 bytes that is not only blanks) applied to one gate: the word first,
// then the modes. false, gate unchanged, for a bad mode or phrase.
bool wake_gate_apply_mode(WakeGate* gate, uint32_t mode, TextView phrase);

void wake_gate_set_talking(WakeGate* gate, uint8_t talking);

// The built-in word at the start of `text` (after separators) followed by a
// separator or the end; `rest` is what follows the separators after it, or
// the whole text on false.
bool wake_word_is_default(TextView text, TextView* rest);

// Classifies one text of the utterance spanning [speech_start, speech_end]
// (stream samples); `command` receives the command text (empty for
// Listening, the whole text for Ignored).
VoiceEventKind wake_gate_filter(WakeGate* gate, TextView text, uint64_t speech_start, uint64_t speech_end,
                                TextView* command);

// The filter for a text that arrives at `time_ms` of the stream (typed or
// posted texts): its start and end are time_ms x rate / 1000 samples.
VoiceEventKind wake_gate_filter_ms(WakeGate* gate, TextView text, uint64_t time_ms, TextView* command);

// The voice sink's text callback (context: the gate): filters with the
// utterance's speech start and end and, unless Ignored, calls the gate's
// callback.
void wake_gate_on_text(void* gate, TextView text, const UtteranceInfo* info);

}  // namespace media::voice
