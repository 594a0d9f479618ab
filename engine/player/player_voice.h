// Player voice: the player session's share of the speech road and of the
// command bar. Two wake gates (the hear gate for media_engine_hear, the
// audio gate behind the recogniser on the "media voice" thread), the
// heard-text ring from that thread to the presentation loop, the heard
// and submitted command logs, and the voice input's published state.
//
// Threads, field by field:
//   hear_gate, logs, clock_origin          the action thread (presentation
//                                          loop, or media_engine_hear's caller)
//   audio_gate, endpointer, recognizer,    the voice thread once started;
//   sink, capture                          the opener before
//   heard                                  producer the voice thread, consumer
//                                          the presentation loop
//   state, error, delivered,               written by the voice thread with
//   replay_finished, capture_rate          exchanges, read anywhere
// The gates' modes, word and talking flag may be written from any thread
// (wake_gate.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/audio/audio_capture.h"
#include "engine/base/utf8_text.h"
#include "engine/voice/command_records.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/heard_text.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/voice_sink.h"
#include "engine/voice/wake_gate.h"

namespace media::player {

struct PlayerSession;

inline constexpr uint32_t kPlayerVoiceRate = 16000;
inline constexpr uint32_t kPlayerCaptureRing = 65536;
inline constexpr uint32_t kVoiceListenWindowMinimum = 70;  // feature frames

enum PlayerVoiceSource : uint8_t {
  kVoiceSourceNone = 0,
  kVoiceSourceMicrophone = 1,
  kVoiceSourceLoopback = 2,
  kVoiceSourceReplay = 3,
};

enum PlayerVoiceState : int32_t { kVoiceNotStarted = 0, kVoiceRunning = 1, kVoiceFailed = -1 };

struct PlayerVoice {
  voice::WakeGate hear_gate;
  voice::WakeGate audio_gate;
  voice::HeardTextRing heard;
  // From the voice module's arena at open; null without voice input.
  voice::Endpointer* endpointer;
  voice::CommandRecognizer* recognizer;
  audio::AudioCapture* capture;
  core::Arena* arena;          // the voice module's, for the capture the thread opens before the freeze
  voice::VoiceSink sink;
  uint8_t source;              // PlayerVoiceSource of this open
  uint8_t input_ready;         // the road is built and the thread was started
  uint32_t template_count;     // custom wake-phrase templates the recogniser holds
  uint32_t renderer_voices;    // voices of the renderer that spoke them
  int64_t clock_origin;        // engine clock of the open
  char phrase[32];             // the custom wake phrase as given; empty: the built-in word
  voice::HeardLog heard_log;
  voice::RecognitionLog recognition_log;
  std::atomic<int32_t> state;  // PlayerVoiceState
  std::atomic<uint32_t> error;  // HRESULT of a capture failure
  std::atomic<uint64_t> delivered;
  std::atomic<uint8_t> replay_finished;
  std::atomic<uint32_t> capture_rate;
  uint32_t heard_dropped;      // texts the voice thread could not queue (its own)
};

// Every field empty: gates with the built-in word, no ring, logs clear.
void player_voice_construct(PlayerVoice* voice);

// The audio gate's callback (context: the session), on the voice thread:
// queues the text with the recogniser's best score and the verdict; a text
// over 116 bytes or a full ring drops it. Wakes the presentation loop when
// it waits.
void player_push_heard_text(void* session, voice::VoiceEventKind kind, core::TextView text,
                            const voice::UtteranceInfo* info);

// Presentation loop, once a pass: every queued text shown and carried out
// (see the .cpp), and logged while fewer than 16 entries exist.
void player_drain_heard_text(PlayerSession* session);

// media_engine_hear in player mode: the hear gate at the engine clock since
// the open (ms, x16 samples). false when ignored; Listening shows the
// listening toast and `applied` (may be null) gets a fresh intent with
// result Ok; otherwise the command is parsed and applied at once.
bool player_hear(PlayerSession* session, core::TextView text, voice::CommandIntent* applied);

// The command bar (contexts: the session). Preview: 1 a command, 2 a
// search with matches (count written), 3 neither. Submit: parses (or
// searches) and applies; with a command script the entry goes to the
// recognition log. true when carried out.
uint8_t command_bar_preview(void* session, const char* utf8, uint32_t length, uint32_t* matches);
bool command_bar_submit(void* session, const char* utf8, uint32_t length);

// media_engine_set_wake in player mode: the word (empty = built-in) and the
// two modes on both gates, windows closed. false, nothing changed, for a
// word the gate refuses.
bool player_set_wake_phrase(PlayerSession* session, uint8_t wake_word_required, uint8_t push_to_talk,
                            core::TextView phrase);

// media_engine_set_talk: the talking flag of both gates.
void player_set_talk(PlayerSession* session, uint8_t talking);

}  // namespace media::player
