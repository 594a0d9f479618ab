/*
 * Prepares a session's voice input and runs the thread that feeds it. The open builds the gates,
 * endpointer, recogniser and sink, starts the thread, and waits until it reports a state. The
 * thread opens its source, waits for the run to begin, then delivers samples from a replay or a
 * live capture to the endpointer, whose events pass through the sink to the recogniser and the
 * audio gate. Either of the session's two stop flags ends the delivery, but only the full stop
 * lets the thread return.
 */
#include "engine/player/voice_thread.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"
#include "engine/voice/recognizer_setup.h"
#include "engine/voice/utterance_decoder.h"

namespace media::player {

namespace {

constexpr uint32_t kReplayStepMs = 5;
constexpr uint32_t kCaptureWaitMs = 20;
constexpr uint32_t kStateWaitMs = 10000;  // the loopback activation alone may take 5 s
// Engine clock ticks in one second, so a tick is 100 ns.
constexpr int64_t kVoiceThreadTicksPerSecond = 10000000;

core::TextView phrase_of(const PlayerOpenConfig& c) {
  return c.wake_phrase != nullptr ? core::text_view(c.wake_phrase, std::strlen(c.wake_phrase))
                                  : core::TextView{nullptr, 0};
}

// The session shuts the voice down (run over, close) or stops.
bool halted(const PlayerSession* s) {
  return s->voice_stop.load(std::memory_order_acquire) != 0 || s->stop.load(std::memory_order_acquire) != 0;
}

// The error is stored before the state, so a reader that sees kVoiceFailed finds the matching code
// already there.
void fail_state(PlayerVoice* v, uint32_t error) {
  v->error.exchange(error);
  v->state.exchange(kVoiceFailed);
}

// Replays the configured samples as they fall due on the engine clock.
void replay(PlayerSession* s, PlayerVoice* v) {
  const float* samples = s->config.voice_samples;
  const uint64_t count = s->config.voice_sample_count;
  const int64_t start = engine_clock_now(s);
  uint64_t delivered = 0;
  while (!halted(s) && delivered < count) {
    const int64_t elapsed = engine_clock_now(s) - start;
    // The amount due is worked out from the total time since the start, not step by step, so late
    // wake-ups and rounding do not add up. At 16000 Hz, 50000 ticks (5 ms) make 80 samples due; if
    // the thread wakes after 12 ms, 192 are due and the missing ones go out in one push. The
    // minimum keeps the last push inside the sample array.
    const uint64_t due =
        std::min<uint64_t>(count, static_cast<uint64_t>(elapsed) * kPlayerVoiceRate / kVoiceThreadTicksPerSecond);
    if (due > delivered) {
      voice::SampleView view{samples + delivered, due - delivered};
      voice::endpointer_push(v->endpointer, &view, &voice::voice_event_sink, &v->sink);
      delivered = due;
      v->delivered.exchange(delivered);
    }
    if (delivered < count) platform::thread_sleep_ms(kReplayStepMs);
  }
  // Also set when a stop flag cut the replay short: it says that delivery has ended, not that
  // every sample went out.
  v->replay_finished.exchange(1);
}

// Moves captured frames straight from the capture ring into the endpointer.
void capture(PlayerSession* s, PlayerVoice* v) {
  audio::AudioCapture* c = v->capture;
  if (audio::audio_capture_start(c) != 0) {
    v->error.exchange(uint32_t(c->last_hresult));
    return;
  }
  uint64_t delivered = 0;
  const platform::WaitHandle event = platform::capture_stream_event(&c->stream);
  while (!halted(s)) {
    // The result is not needed: signalled or timed out, the ring is read anyway, and the timeout
    // makes the loop look at the stop flags again even when no audio arrives.
    platform::wait_any(&event, 1, kCaptureWaitMs);
    const uint8_t r = audio::audio_capture_read(c);
    // These two results end the capture with its error published; the break still passes through
    // audio_capture_stop below.
    if (r == 3 || r == 4) {
      v->error.exchange(uint32_t(c->last_hresult));
      break;
    }
    // Repeats because one span or one take may not cover everything waiting. It ends when the
    // endpointer offers no room or the capture has no more frames, and only the frames actually
    // taken are committed.
    for (;;) {
      const voice::SampleSpan span = voice::endpointer_write_span(v->endpointer);
      if (span.count == 0) break;
      const uint32_t got = audio::audio_capture_take(c, span.data, span.count);
      if (got == 0) break;
      voice::endpointer_commit(v->endpointer, got, &voice::voice_event_sink, &v->sink);
      delivered += got;
    }
    v->delivered.exchange(delivered);
  }
  audio::audio_capture_stop(c);
}

}  // namespace

// The template count is recorded on failure as well, where it is 0 unless the builder changed it.
bool player_voice_setup(PlayerSession* s, core::Arena* arena, const PlayerOpenConfig& c) {
  PlayerVoice* v = &s->voice;
  const core::TextView phrase = phrase_of(c);
  const bool required = c.wake_word_required != 0;
  voice::RecognizerSetup setup{nullptr, 0, 0};
  const bool built = voice::recognizer_setup_build_spoken(v->recognizer, arena, phrase, required, c.wake_renderer,
                                                          c.use_installed_voices != 0, &setup, &v->renderer_voices);
  v->template_count = setup.template_count;
  return built;
}

// Works as a chain of early returns: each step needs the ones before it, and input_ready is set
// only after the thread has started. The hear gate comes ahead of the source checks because
// sessions without a voice source need it too.
void player_voice_open(PlayerSession* s, core::Arena* arena) {
  PlayerVoice* v = &s->voice;
  const PlayerOpenConfig& c = s->config;
  player_voice_construct(v);
  v->clock_origin = engine_clock_now(s);
  s->voice_stop.exchange(0);
  const core::TextView phrase = phrase_of(c);
  voice::wake_gate_init(&v->hear_gate, voice::WakeGateConfig{kPlayerVoiceRate, c.listen_window_ms,
                                                             c.wake_word_required, c.push_to_talk},
                        nullptr, nullptr);
  // The phrase is kept in v->phrase only when the gate accepts it and it is not empty.
  if (voice::wake_gate_set_word(&v->hear_gate, phrase) && phrase.size > 0) {
    voice::heard_text_copy(phrase, v->phrase, sizeof v->phrase);
  }
  if (c.voice_source == kVoiceSourceNone || c.voice_source > kVoiceSourceReplay || arena == nullptr) return;
  v->source = c.voice_source;
  if (!voice::heard_text_ring_create(&v->heard, arena)) return;
  v->endpointer = static_cast<voice::Endpointer*>(core::arena_alloc(arena, sizeof(voice::Endpointer), 64));
  v->recognizer =
      static_cast<voice::CommandRecognizer*>(core::arena_alloc(arena, sizeof(voice::CommandRecognizer), 64));
  if (c.voice_source != kVoiceSourceReplay) {
    v->capture = static_cast<audio::AudioCapture*>(core::arena_alloc(arena, sizeof(audio::AudioCapture), 64));
  }
  if (v->endpointer == nullptr || v->recognizer == nullptr ||
      (c.voice_source != kVoiceSourceReplay && v->capture == nullptr)) {
    return;
  }
  // The arena hands out raw memory, so placement new has to begin each object's life before its
  // construct function runs. All the allocations were checked above, so nothing is constructed if
  // one of them failed.
  new (v->endpointer) voice::Endpointer();
  new (v->recognizer) voice::CommandRecognizer();
  voice::endpointer_construct(v->endpointer);
  voice::command_recognizer_construct(v->recognizer);
  if (v->capture != nullptr) {
    new (v->capture) audio::AudioCapture();
    audio::audio_capture_construct(v->capture);
  }
  if (!voice::endpointer_init(v->endpointer, arena, voice::endpointer_config_speech())) return;
  if (!player_voice_setup(s, arena, c)) return;
  // Takes its rate from the endpointer's configuration, so it must follow endpointer_init. Unlike
  // the hear gate it has a callback, player_push_heard_text, with the session as its context.
  voice::wake_gate_init(&v->audio_gate,
                        voice::WakeGateConfig{v->endpointer->config.sample_rate, c.listen_window_ms,
                                              c.wake_word_required, c.push_to_talk},
                        &player_push_heard_text, s);
  if (!voice::wake_gate_set_word(&v->audio_gate, phrase)) return;
  // The last argument is 120 ms counted in samples; at 16000 Hz that is 16000 * 120 / 1000 = 1920.
  voice::voice_sink_init(&v->sink, v->endpointer, &voice::command_recognizer_on_event, v->recognizer,
                         &voice::wake_gate_on_text, &v->audio_gate,
                         uint64_t{v->endpointer->config.sample_rate} * 120 / 1000);
  voice::command_recognizer_listen(v->recognizer, &v->audio_gate, kVoiceListenWindowMinimum);
  // The capture is opened on the thread, from the arena the open still
  // holds unfrozen: the opener waits here and touches nothing meanwhile.
  v->arena = arena;
  uint32_t os_error = 0;
  // Everything the thread reads, the arena pointer included, must be in place before this call.
  if (!platform::thread_start(&s->voice_thread, "media voice", &voice_thread, s, &os_error)) return;
  v->input_ready = 1;
  // At most 10000 joins of 1 ms each, so about ten seconds. The state is looked at before each
  // join, and a thread that has already reported costs no further wait.
  for (uint32_t waited = 0; waited < kStateWaitMs; ++waited) {
    if (v->state.load(std::memory_order_acquire) != kVoiceNotStarted) break;
    if (platform::thread_join(&s->voice_thread, 1)) break;  // ended early
  }
}

void voice_thread(void* session) {
  auto* s = static_cast<PlayerSession*>(session);
  PlayerVoice* v = &s->voice;
  // Apartment set-up: nothing to do on this platform.
  if (v->source == kVoiceSourceReplay) {
    // A replay without samples fails with error code 0, as no system call is behind it.
    if (s->config.voice_samples != nullptr) {
      v->state.exchange(kVoiceRunning);
    } else {
      fail_state(v, 0);
    }
  } else {
    const audio::AudioCaptureConfig config{
        uint8_t(v->source == kVoiceSourceMicrophone ? 0 : 1), kPlayerVoiceRate, kPlayerCaptureRing};
    const uint8_t r = audio::audio_capture_open(v->capture, v->arena, &config);
    // Published before the result is examined, so the rate can be read even when it is the reason
    // for the failure below.
    v->capture_rate.exchange(v->capture->rate);
    if (r != 0) {
      fail_state(v, uint32_t(v->capture->last_hresult));
    } else if (v->capture->rate != kPlayerVoiceRate) {
      fail_state(v, platform::kHrInvalidArg);
    } else {
      v->state.exchange(kVoiceRunning);
    }
  }
  // Until the run begins, or the session shuts the voice down.
  while (!halted(s) && s->run.load(std::memory_order_acquire) == 0) platform::thread_sleep_ms(1);
  // After a failed set-up or an early stop no samples are delivered, and the thread goes straight
  // to its final wait.
  if (v->state.load(std::memory_order_acquire) == kVoiceRunning && !halted(s)) {
    if (v->source == kVoiceSourceReplay) {
      replay(s, v);
    } else {
      capture(s, v);
    }
  }
  while (s->stop.load(std::memory_order_acquire) == 0) platform::thread_sleep_ms(1);
  if (v->capture != nullptr) audio::audio_capture_close(v->capture);
}

}  // namespace media::player
