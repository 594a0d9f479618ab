// Host voice: the host session's share of the speech road. Two wake gates
// (the hear gate for texts given to media_engine_hear, the audio gate behind
// the recogniser), the heard-text ring between the audio gate and the
// session's step, and, when the host pushes speech with
// media_engine_feed_voice, the endpointer, recogniser and voice sink.
//
// Threads: everything runs on the host's threads that call open, step,
// ingest, hear and feed; recognition runs inside media_engine_feed_voice on
// the caller's thread, and the feeding thread is the ring's only producer,
// the stepping thread its only consumer. media_engine_set_wake and
// media_engine_set_talk write the gates' atomic modes and word (wake_gate.h).
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/voice/command_records.h"
#include "engine/voice/endpointer.h"
#include "engine/voice/heard_text.h"
#include "engine/voice/template_matching.h"
#include "engine/voice/voice_sink.h"
#include "engine/voice/wake_gate.h"

namespace media::core {

struct HostConfig;
struct HostSession;

inline constexpr uint32_t kHostWakeWindowMs = 4000;
inline constexpr uint32_t kHostVoiceRate = 16000;
inline constexpr uint32_t kHostVoiceChunk = 160;                   // 10 ms
inline constexpr uint64_t kHostMinimumSpeech = kHostVoiceRate * 100 / 1000;  // 0.1 s
inline constexpr uint32_t kVoiceWindowMinimumFrames = 70;
inline constexpr int64_t kHostListeningBanner = 40000000;          // 4 s

struct HostVoice {
  voice::WakeGate hear_gate;
  voice::WakeGate audio_gate;
  voice::HeardTextRing heard;
  alignas(64) uint8_t heard_storage[voice::kHeardTextRingBytes];
  // From the voice arena, with pushed voice only (null otherwise).
  voice::Endpointer* endpointer;
  voice::CommandRecognizer* recognizer;
  voice::VoiceSink sink;
  uint8_t ready;                 // pushed voice input prepared
  uint32_t template_count;       // custom wake-phrase templates the recogniser holds
  uint32_t rendered_count;       // of them spoken by a renderer
  uint64_t fed_samples;
  uint32_t feed_pushes;          // 10 ms chunks handed to the endpointer
  uint32_t heard_dropped;        // texts the full ring refused
};

// Every field empty: gates with the built-in word and no callback, no ring.
void host_voice_construct(HostVoice* voice);

// The host open's voice step: the hear gate (16 kHz, 4 s, the
// configuration's modes and phrase), the heard-text ring, and with pushed
// voice and the voice module host_voice_setup. false only when that set-up
// fails (the open then fails at the voice stage).
bool host_voice_open(HostSession* session, const HostConfig* config);

// Pushed voice: endpointer, recogniser (custom templates from the
// configuration's phrase, spoken by its renderer or, without one, by the
// installed voices), audio gate with host_push_heard_text, voice sink. false
// when any part but the custom templates cannot be made.
bool host_voice_setup(HostSession* session, const HostConfig* config);

// The body of media_engine_feed_voice: false when the session takes no
// pushed voice, voice is not ready or `samples` is null; true for 0
// samples; otherwise the samples go to the endpointer in 10 ms chunks, so
// recognition and the gate's callback run inside this call.
bool host_feed_voice(HostSession* session, const float* samples, uint32_t count);

// The audio gate's callback (context: the session): Listening shows the
// "Listening…" banner for 4 s; anything else queues the command text (cut
// at 124 bytes on a whole UTF-8 sequence); a full ring drops it.
void host_push_heard_text(void* session, voice::VoiceEventKind kind, TextView text, const voice::UtteranceInfo* info);

// Every queued text parsed and applied with the host context, oldest first.
// Called by the step and by the ingest of a picture.
void host_drain_heard_text(HostSession* session);

// The body of media_engine_hear: the hear gate at the media time (ms, x16
// samples). false when ignored; Listening shows the banner and `applied`
// (may be null) gets a fresh intent with result Ok; a command is parsed and
// applied at once and `applied` gets the applied intent.
bool host_hear(HostSession* session, TextView text, voice::CommandIntent* applied);

// The wake setting on both gates (the audio gate only with voice input):
// the word (empty = built-in) first, then the two modes; the windows close.
// false, nothing changed, when the word is refused.
bool host_set_wake(HostSession* session, uint8_t wake_word_required, uint8_t push_to_talk, TextView phrase);

// The talking flag of both gates.
void host_set_talk(HostSession* session, uint8_t talking);

}  // namespace media::core
