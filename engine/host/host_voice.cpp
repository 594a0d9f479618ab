/*
 * Carries spoken or typed phrases to the host's command handling by two routes. host_hear filters
 * a text through the hear gate and applies the command before it returns. host_feed_voice pushes
 * audio through the endpointer, recogniser and audio gate, whose callback host_push_heard_text
 * only queues the text; host_drain_heard_text later takes it out and submits it.
 * host_voice_construct must come first, then host_voice_open, which runs host_voice_setup when
 * speech is pushed. The ready flag keeps audio out until that chain is complete.
 */
#include "engine/host/host_voice.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/host/host_commands.h"
#include "engine/host/host_session.h"
#include "engine/host/host_step.h"
#include "engine/voice/recognizer_setup.h"
#include "engine/voice/utterance_decoder.h"

namespace media::core {

namespace {

constexpr char kListeningText[] = "Listening\xE2\x80\xA6";

// A null phrase becomes an empty view, because strlen must not be given null.
TextView phrase_view(const char* phrase) {
  return phrase != nullptr ? text_view(phrase, std::strlen(phrase)) : TextView{nullptr, 0};
}

void show_listening(HostSession* s) { host_set_status_text(s, kListeningText, kHostListeningBanner); }

}  // namespace

void host_voice_construct(HostVoice* v) {
  const voice::WakeGateConfig gate{kHostVoiceRate, kHostWakeWindowMs, 1, 0};
  // Neither gate has a callback yet; host_voice_setup initialises the audio gate again with one.
  voice::wake_gate_init(&v->hear_gate, gate, nullptr, nullptr);
  voice::wake_gate_init(&v->audio_gate, gate, nullptr, nullptr);
  voice::heard_text_ring_construct(&v->heard);
  std::memset(v->heard_storage, 0, sizeof v->heard_storage);
  v->endpointer = nullptr;
  v->recognizer = nullptr;
  voice::voice_sink_init(&v->sink, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  v->ready = 0;
  v->template_count = 0;
  v->rendered_count = 0;
  v->fed_samples = 0;
  v->feed_pushes = 0;
  v->heard_dropped = 0;
}

bool host_voice_open(HostSession* s, const HostConfig* config) {
  HostVoice* v = &s->voice;
  // The hear gate needs no callback, since host_hear reads the outcome from the filter's return
  // value.
  voice::wake_gate_init(&v->hear_gate,
                        voice::WakeGateConfig{kHostVoiceRate, kHostWakeWindowMs, config->wake_word_required,
                                              config->push_to_talk},
                        nullptr, nullptr);
  // The configuration's phrase was checked when the engine was created; a
  // word the gate still refuses leaves the built-in word.
  voice::wake_gate_set_word(&v->hear_gate, phrase_view(config->wake_phrase));
  voice::heard_text_ring_create_in(&v->heard, v->heard_storage, sizeof v->heard_storage);
  // Both the pushed-voice setting and the voice module bit are needed; otherwise the open succeeds
  // with ready still 0 and host_feed_voice refuses audio.
  if (config->voice_pushed != 0 && (config->modules & MEDIA_MODULE_VOICE) != 0) return host_voice_setup(s, config);
  return true;
}

bool host_voice_setup(HostSession* s, const HostConfig* config) {
  HostVoice* v = &s->voice;
  Arena* arena = &s->voice_arena;
  // A null ring header means the ring does not exist yet, so it is made here before anything can
  // push into it.
  if (v->heard.ring.header == nullptr &&
      !voice::heard_text_ring_create_in(&v->heard, v->heard_storage, sizeof v->heard_storage)) {
    return false;
  }
  v->endpointer = static_cast<voice::Endpointer*>(arena_alloc(arena, sizeof(voice::Endpointer), 64));
  v->recognizer = static_cast<voice::CommandRecognizer*>(arena_alloc(arena, sizeof(voice::CommandRecognizer), 64));
  if (v->endpointer == nullptr || v->recognizer == nullptr) return false;
  // The arena hands out raw memory, so placement new starts each object's lifetime before the
  // construct calls touch its fields. Both pointers were checked first.
  new (v->endpointer) voice::Endpointer();
  new (v->recognizer) voice::CommandRecognizer();
  voice::endpointer_construct(v->endpointer);
  voice::command_recognizer_construct(v->recognizer);
  if (!voice::endpointer_init(v->endpointer, arena, voice::endpointer_config_speech())) return false;

  const TextView phrase = phrase_view(config->wake_phrase);
  const bool required = config->wake_word_required != 0;
  // Without the host's speech callback the installed voices speak the
  // phrase.
  voice::RecognizerSetup setup{nullptr, 0, 0};
  const bool built = voice::recognizer_setup_build_spoken(v->recognizer, arena, phrase, required,
                                                          config->speech_renderer, true, &setup, nullptr);
  if (!built) return false;
  v->template_count = setup.template_count;
  v->rendered_count = setup.rendered_count;

  // This follows endpointer_init because the gate's sample rate is read from the endpointer's
  // configuration. The session is the callback's context, so it must stay at the same address
  // while voice is in use.
  voice::wake_gate_init(&v->audio_gate,
                        voice::WakeGateConfig{v->endpointer->config.sample_rate, kHostWakeWindowMs,
                                              config->wake_word_required, config->push_to_talk},
                        &host_push_heard_text, s);
  if (!voice::wake_gate_set_word(&v->audio_gate, phrase)) return false;
  // Events go from the endpointer to the recogniser, and its texts to the audio gate. The last
  // argument is 100 ms in samples: at 16000 Hz, 16000 * 100 / 1000 = 1600. The product is formed
  // in 64 bits, so it cannot overflow.
  voice::voice_sink_init(&v->sink, v->endpointer, &voice::command_recognizer_on_event, v->recognizer,
                         &voice::wake_gate_on_text, &v->audio_gate,
                         uint64_t{v->endpointer->config.sample_rate} * 100 / 1000);
  voice::command_recognizer_listen(v->recognizer, &v->audio_gate, kVoiceWindowMinimumFrames);
  // Set last, so every earlier failure leaves host_feed_voice refusing samples.
  v->ready = 1;
  return true;
}

bool host_feed_voice(HostSession* s, const float* samples, uint32_t count) {
  HostVoice* v = &s->voice;
  if (s->config.voice_pushed == 0 || v->ready == 0 || samples == nullptr) return false;
  for (uint32_t at = 0; at < count; at += kHostVoiceChunk) {
    // The last chunk may be short: 400 samples go in as 160, 160 and 80, and feed_pushes grows by
    // 3.
    voice::SampleView chunk{samples + at, std::min<uint64_t>(kHostVoiceChunk, count - at)};
    voice::endpointer_push(v->endpointer, &chunk, &voice::voice_event_sink, &v->sink);
    ++v->feed_pushes;
  }
  v->fed_samples += count;
  return true;
}

void host_push_heard_text(void* session, voice::VoiceEventKind kind, TextView text, const voice::UtteranceInfo*) {
  auto* s = static_cast<HostSession*>(session);
  if (kind == voice::VoiceEventKind::Listening) {
    show_listening(s);
    return;
  }
  // A refused text is counted and dropped, so the feeding call never waits for the consumer.
  if (!voice::heard_text_push_host(&s->voice.heard, text)) ++s->voice.heard_dropped;
}

void host_drain_heard_text(HostSession* s) {
  for (;;) {
    const voice::HostHeardSlot* slot = voice::heard_text_peek_host(&s->voice.heard);
    if (slot == nullptr) return;
    // The slot is read out before it goes back to the producer.
    char text[voice::kHostHeardTextBytes];
    // The length is capped at the local buffer's size, so the copy cannot run past it.
    const uint32_t length = std::min(slot->length, voice::kHostHeardTextBytes);
    std::memcpy(text, slot->text, length);
    voice::heard_text_pop(&s->voice.heard);
    host_submit_text_command(s, text, length);
  }
}

bool host_hear(HostSession* s, TextView text, voice::CommandIntent* applied) {
  // A negative media time is raised to 0, as the unsigned conversion below would turn it into a
  // huge time.
  const int64_t media_time = std::max<int64_t>(0, host_media_time(s, s->last_host_time));
  // Media time counts 100 ns units, 10000 to the millisecond: 25000000 becomes 2500 ms.
  const uint64_t time_ms = static_cast<uint64_t>(media_time / 10000);
  TextView command{nullptr, 0};
  const voice::VoiceEventKind kind = voice::wake_gate_filter_ms(&s->voice.hear_gate, text, time_ms, &command);
  // On this path `applied` is left untouched, so the caller must look at the return value first.
  if (kind == voice::VoiceEventKind::Ignored) return false;
  if (kind == voice::VoiceEventKind::Listening) {
    show_listening(s);
    if (applied != nullptr) {
      *applied = voice::command_intent_fresh();
      applied->result = voice::CommandResult::Ok;
    }
    return true;
  }
  const voice::CommandIntent intent =
      host_submit_text_command(s, reinterpret_cast<const char*>(command.data), command.size);
  if (applied != nullptr) *applied = intent;
  return true;
}

bool host_set_wake(HostSession* s, uint8_t wake_word_required, uint8_t push_to_talk, TextView phrase) {
  HostVoice* v = &s->voice;
  // The hear gate tries the word before anything else is written, so a refusal returns with both
  // gates as they were.
  if (!voice::wake_gate_set_word(&v->hear_gate, phrase)) return false;
  voice::wake_gate_set_modes(&v->hear_gate, wake_word_required, push_to_talk);
  if (v->ready != 0) {
    voice::wake_gate_set_word(&v->audio_gate, phrase);
    voice::wake_gate_set_modes(&v->audio_gate, wake_word_required, push_to_talk);
  }
  return true;
}

void host_set_talk(HostSession* s, uint8_t talking) {
  // No ready check is needed: host_voice_construct has initialised both gates, even when no audio
  // is pushed.
  voice::wake_gate_set_talking(&s->voice.hear_gate, talking);
  voice::wake_gate_set_talking(&s->voice.audio_gate, talking);
}

}  // namespace media::core
