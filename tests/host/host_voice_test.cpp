// Voice in host mode through the C interface: pushed speech (held-out
// recordings of the voice fixtures) recognised inside media_engine_feed_voice
// and carried out by the next step, heard text through the hear gate, the
// wake setting and the checks of the five voice entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/host/host_commands.h"
#include "engine/host/host_voice.h"
#include "engine/voice/speech_voices.h"
#include "tests/core/test_support.h"
#include "tests/host/host_test_support.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace media::test {
namespace {

// The feed call takes bare samples with no rate or channel count, so the 16 kHz mono format has to
// be checked here. A function that returns a value can't use ASSERT, so a bad file is recorded as
// a failure and the test goes on with whatever was read.
std::vector<float> voice_wav(const std::string& name) {
  WavAudio audio;
  std::string error;
  EXPECT_TRUE(wav_read(fixture("voice/" + name), &audio, &error)) << error;
  EXPECT_EQ(audio.rate, 16000u);
  EXPECT_EQ(audio.channels, 1u);
  return audio.samples;
}

// Differs from host_config() only in the voice input. Without it the feed answers
// MEDIA_WRONG_STATE, as FeedNeedsPushedVoice shows.
MediaEngineConfig voice_config() {
  MediaEngineConfig c = host_config();
  c.voice_input = MEDIA_VOICE_PUSHED;
  return c;
}

::EngineHandle* handle_of(HostEngine& host) { return core::engine_to_public(host.engine); }

// Steps the host clock from `*t` by `seconds` in 5 ms steps, pumping 5 ms of
// sound at each.
void step_for(core::HostSession* s, int64_t* t, double seconds) {
  // One 200th of a second of frames, for example 240 at 48000 Hz. It has to match the 50000 ticks
  // the loop adds per turn, or sound and clock would drift apart.
  const uint32_t frames = s->config.sample_rate / 200;
  std::vector<float> buffer(frames * s->config.channels);
  // The clock counts 100 ns ticks, so 0.3 s is 3000000 ticks or 60 turns. `*t` is left at the end
  // time, which lets the next call or a direct step carry on from there.
  const int64_t end = *t + static_cast<int64_t>(seconds * 1e7);
  for (; *t < end; *t += 50000) {
    core::host_step(s, *t);
    core::host_pump_audio(s, buffer.data(), frames, *t);
  }
}

// Hands over a whole recording in a single call, so everything the recogniser does with it has
// happened by the time this returns.
MediaResult feed(HostEngine& host, const std::vector<float>& samples) {
  return media_engine_feed_voice(handle_of(host), samples.data(), static_cast<uint32_t>(samples.size()));
}

TEST(HostVoice, FedSpeechIsCarriedOutByTheStep) {
  HostEngine host(voice_config());
  ASSERT_EQ(host.open(fixture("host/long_60s.mov")), MEDIA_OK);
  core::HostSession* s = host.session();
  ASSERT_EQ(s->voice.ready, 1);
  // The built-in wake word brings no templates. The custom phrase test at the end of the file
  // expects them.
  EXPECT_EQ(s->voice.template_count, 0u);
  int64_t t = 1000000000;
  step_for(s, &t, 0.3);
  ASSERT_EQ(feed(host, voice_wav("heard_velio_pause_s1.wav")), MEDIA_OK);
  EXPECT_EQ(s->voice.sink.texts_accepted, 1u);
  EXPECT_EQ(s->paused, 0) << "carried out by the step, not by the feed";
  // The step runs at the time step_for stopped at. The clock doesn't have to move on for the
  // queued command to be carried out.
  ASSERT_EQ(core::host_engine_step(host.engine, t), MEDIA_OK);
  EXPECT_EQ(s->paused, 1);
  EXPECT_EQ(s->voice.audio_gate.commands, 1u);
}

// The wake word and its command come as two utterances. The first only sets the gate listening,
// and the second counts as a window command because it carries no wake word of its own.
TEST(HostVoice, LoneWakeWordOpensTheWindowForTheNextUtterance) {
  HostEngine host(voice_config());
  ASSERT_EQ(host.open(fixture("host/long_60s.mov")), MEDIA_OK);
  core::HostSession* s = host.session();
  int64_t t = 1000000000;
  step_for(s, &t, 0.3);
  std::vector<float> speech = voice_wav("heard_velio_s1.wav");
  ASSERT_EQ(feed(host, speech), MEDIA_OK);
  EXPECT_EQ(s->voice.audio_gate.listening, 1u);
  // The escapes are the three UTF-8 bytes of the ellipsis character.
  EXPECT_STREQ(s->banner, "Listening\xE2\x80\xA6");
  // "pause" follows 3 s after the wake word (the recordings carry 0.6 s of
  // silence on each side).
  const std::vector<float> pause = voice_wav("heard_pause_s1.wav");
  // 0.6 s of silence after the wake word, these 1.8 s and 0.6 s before "pause" make the 3 s. No
  // host step runs between the feeds, so that time exists only in the samples.
  const std::vector<float> gap(static_cast<size_t>(16000 * 1.8), 0.0f);
  ASSERT_EQ(feed(host, gap), MEDIA_OK);
  ASSERT_EQ(feed(host, pause), MEDIA_OK);
  EXPECT_EQ(s->voice.audio_gate.window_commands, 1u);
  // Draining directly carries out the queued text without a host step.
  core::host_drain_heard_text(s);
  EXPECT_EQ(s->paused, 1);
}

TEST(HostVoice, FeedChunksAndLimits) {
  HostEngine host(voice_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  const std::vector<float> quiet(1000, 0.0f);
  // An empty feed with valid pointers succeeds and leaves both counters alone.
  EXPECT_EQ(media_engine_feed_voice(handle_of(host), quiet.data(), 0), MEDIA_OK);
  EXPECT_EQ(s->voice.feed_pushes, 0u);
  EXPECT_EQ(s->voice.fed_samples, 0u);
  EXPECT_EQ(feed(host, quiet), MEDIA_OK);
  EXPECT_EQ(s->voice.feed_pushes, 7u) << "six of 160 and one of 40";
  EXPECT_EQ(s->voice.fed_samples, 1000u);
  EXPECT_EQ(media_engine_feed_voice(nullptr, quiet.data(), 1), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_feed_voice(handle_of(host), nullptr, 1), MEDIA_BAD_ARGUMENT);
  // The configuration allows pushed voice, but nothing has been opened, so there is no session to
  // take the sound.
  HostEngine closed(voice_config());
  EXPECT_EQ(feed(closed, quiet), MEDIA_WRONG_STATE);
}

// The open itself succeeds. Voice just never becomes ready, and the feed gives the same answer as
// on a closed engine.
TEST(HostVoice, FeedNeedsPushedVoice) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  const std::vector<float> quiet(160, 0.0f);
  EXPECT_EQ(feed(host, quiet), MEDIA_WRONG_STATE);
  EXPECT_EQ(host.session()->voice.ready, 0);
}

// The host minimum is 0.1 s of speech: an utterance of 0.11 s is decoded.
TEST(HostVoice, ShortUtteranceIsDecodedAndALongOneRefused) {
  HostEngine host(voice_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  std::vector<float> signal(16000, 0.0f);
  // 1760 samples at 16 kHz are the 0.11 s. The second of silence before the tone gives a quiet
  // start, and the one after it lets the utterance end within this same feed.
  for (uint32_t i = 0; i < 1760; ++i) signal.push_back(0.3f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
  signal.insert(signal.end(), 16000, 0.0f);
  ASSERT_EQ(feed(host, signal), MEDIA_OK);
  EXPECT_EQ(s->voice.sink.utterances_ended, 1u);
  EXPECT_EQ(s->voice.sink.too_short, 0u);
  // The tone is no word. What counts is that it reached the decoder and wasn't dropped as too
  // short.
  EXPECT_EQ(s->voice.recognizer->counters.utterances_decoded, 1u);
  // 13 s of sound is cut at the endpointer's 12 s and refused: levels
  // alternating 10 dB apart every 0.1 s keep the noise floor from rising.
  std::vector<float> long_signal(8000, 0.0f);
  for (uint32_t i = 0; i < 16000u * 13; ++i) {
    // Integer division numbers the 0.1 s blocks: samples 0 to 1599 are block 0 and loud, 1600 to
    // 3199 are block 1 and quiet.
    const float level = (i / 1600) % 2 == 0 ? 0.1f : 0.0316f;
    long_signal.push_back(level * std::sin(2.0 * M_PI * 1000.0 * i / 16000.0));
  }
  long_signal.insert(long_signal.end(), 32000, 0.0f);
  // Taken before the long feed, because the tone above may already have been refused and only the
  // increase matters.
  const uint32_t refused = s->voice.sink.refused;
  ASSERT_EQ(feed(host, long_signal), MEDIA_OK);
  EXPECT_GE(s->voice.endpointer->utterances_cut, 1u);
  EXPECT_GT(s->voice.sink.refused, refused);
}

// Heard text needs no pushed voice input, so the plain configuration will do. Unlike fed speech, a
// command that passes the gate takes effect inside the call, which is why `paused` is checked with
// no step in between.
TEST(HostVoice, HeardTextPassesTheHearGateOnMediaTime) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/long_60s.mov")), MEDIA_OK);
  core::HostSession* s = host.session();
  ::EngineHandle* h = handle_of(host);
  int64_t t = 1000000000;
  step_for(s, &t, 0.5);
  EXPECT_EQ(media_engine_hear(h, "pause"), MEDIA_BUSY) << "no wake word";
  EXPECT_EQ(media_engine_hear(h, "velio"), MEDIA_OK);
  step_for(s, &t, 3.0);
  EXPECT_EQ(media_engine_hear(h, "pause"), MEDIA_OK) << "inside the 4 s window";
  EXPECT_EQ(s->paused, 1);
  // Wake word and command in one text need no open window. Playback also has to run again here, so
  // that the steps below move the media time the window is measured on.
  EXPECT_EQ(media_engine_hear(h, "velio play"), MEDIA_OK);
  EXPECT_EQ(s->paused, 0);
  step_for(s, &t, 0.5);
  const int64_t wake_time = core::host_media_time(s, t);
  EXPECT_EQ(media_engine_hear(h, "velio"), MEDIA_OK) << wake_time;
  step_for(s, &t, 5.0);
  EXPECT_EQ(media_engine_hear(h, "pause"), MEDIA_BUSY)
      << "the window closed after 4 s of media time; now " << core::host_media_time(s, t);
  EXPECT_EQ(s->paused, 0);
  // Only the second window ran out, since the first was used by "pause" after 3 s.
  EXPECT_EQ(s->voice.hear_gate.windows_expired, 1u);
  MediaStats stats{};
  core::host_get_stats(s, &stats);
  // The two are the "pause" before any wake word and the "pause" after the window closed, both
  // answered with MEDIA_BUSY.
  EXPECT_EQ(stats.heard_ignored, 2u);
  EXPECT_EQ(media_engine_hear(nullptr, "velio pause"), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_hear(h, nullptr), MEDIA_BAD_ARGUMENT);
}

// Mode 0 listens for the built-in word, 1 is push-to-talk and 2 takes a custom phrase, which must
// hold more than blanks and stay under 32 bytes. The order matters: settings are first made on a
// closed engine, then changed while a file is open.
TEST(HostVoice, WakeSettingChecksAndModes) {
  HostEngine host(host_config());
  ::EngineHandle* h = handle_of(host);
  EXPECT_EQ(media_engine_set_wake(nullptr, 0, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_set_wake(h, 3, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_set_wake(h, 2, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_set_wake(h, 2, ""), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_set_wake(h, 2, " \t "), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_set_wake(h, 2, "Hey Computer"), MEDIA_OK);
  EXPECT_EQ(media_engine_set_wake(h, 2, std::string(32, 'a').c_str()), MEDIA_BAD_ARGUMENT);
  EXPECT_STREQ(host.engine->wake_phrase, "Hey Computer") << "a refused phrase leaves the previous one";
  EXPECT_EQ(media_engine_set_wake(h, 1, nullptr), MEDIA_OK) << "closed engine: kept for the next open";
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  // The mode set before the open has reached the new session's gate.
  EXPECT_EQ(s->voice.hear_gate.push_to_talk.load(), 1);
  EXPECT_EQ(media_engine_hear(h, "pause"), MEDIA_BUSY) << "push-to-talk released";
  media_engine_set_talk(h, 1);
  EXPECT_EQ(media_engine_hear(h, "pause"), MEDIA_OK);
  media_engine_set_talk(h, 0);
  // There is no result to check. The line shows that a null handle is tolerated.
  media_engine_set_talk(nullptr, 1);
  EXPECT_EQ(media_engine_set_wake(h, 2, "hey computer"), MEDIA_OK);
  EXPECT_EQ(media_engine_hear(h, "velio play"), MEDIA_BUSY) << "the custom phrase replaced the built-in word";
  // Matches although the phrase was set in lower case and a comma follows it here.
  EXPECT_EQ(media_engine_hear(h, "Hey Computer, play"), MEDIA_OK);
  EXPECT_EQ(s->paused, 0);
  EXPECT_EQ(media_engine_set_wake(h, 0, nullptr), MEDIA_OK);
  EXPECT_EQ(media_engine_hear(h, "velio pause"), MEDIA_OK);
  EXPECT_EQ(s->paused, 1);
}

TEST(HostVoice, WakeWordHearable) {
  struct Row {
    const char* phrase;
    uint32_t hearable;
  } rows[] = {
      {nullptr, 0}, {"", 0}, {" \t", 0}, {"hey computer", 1}, {"Velio", 1}, {"r2d2", 0},
      {"abcdefghijabcdefghijabcdefghijab", 0},  // 32 bytes
  };
  // The null row is replaced by a word in the message, because a null char pointer must not be
  // streamed.
  for (const Row& r : rows) EXPECT_EQ(media_wake_word_hearable(r.phrase), r.hearable) << (r.phrase ? r.phrase : "null");
}

TEST(HostVoice, HeardTextRingCutsWholeSequences) {
  HostEngine host(voice_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  // 65 two-byte Hebrew letters: 130 bytes; byte 124 starts a letter, so the
  // cut keeps 62 whole letters.
  std::string text;
  for (int i = 0; i < 65; ++i) text += "\xD7\x90";
  core::host_push_heard_text(s, voice::VoiceEventKind::Command, core::text_view(text.data(), text.size()), nullptr);
  // The leading "a" moves every letter to an odd offset. The one at byte 123 would end at 124,
  // past the limit, so "a" and 61 letters remain: 1 + 122 = 123.
  std::string odd = "a" + text;  // byte 124 is inside a letter: 123 bytes kept
  core::host_push_heard_text(s, voice::VoiceEventKind::WindowCommand, core::text_view(odd.data(), odd.size()),
                             nullptr);
  const voice::HostHeardSlot* slot = voice::heard_text_peek_host(&s->voice.heard);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->length, 124u);
  // Peeking leaves the slot in place. Both slots have to be popped, or the nine texts below would
  // not start from an empty ring.
  voice::heard_text_pop(&s->voice.heard);
  slot = voice::heard_text_peek_host(&s->voice.heard);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->length, 123u);
  voice::heard_text_pop(&s->voice.heard);
  // A lone wake word shows the banner and queues nothing; nine texts fill
  // the eight slots and drop the last.
  core::host_push_heard_text(s, voice::VoiceEventKind::Listening, core::TextView{nullptr, 0}, nullptr);
  EXPECT_EQ(voice::heard_text_peek_host(&s->voice.heard), nullptr);
  for (int i = 0; i < 9; ++i) {
    core::host_push_heard_text(s, voice::VoiceEventKind::Command, core::text_view("mute", 4), nullptr);
  }
  EXPECT_EQ(s->voice.heard_dropped, 1u);
  // One drain empties all the slots, not just the oldest.
  core::host_drain_heard_text(s);
  EXPECT_EQ(voice::heard_text_peek_host(&s->voice.heard), nullptr);
}

// The host's speech callback over the installed voices (libespeak-ng).
struct Voices {
  // Owned by this object: constructed, then filled by the enumeration, and released in the
  // destructor.
  voice::SpeechVoiceList list;
  Voices() {
    voice::speech_voice_list_construct(&list);
    voice::speech_voices_enumerate(&list, nullptr, 0);
  }
  ~Voices() { voice::speech_voices_release(&list); }
  // Static, so that it fits a plain function pointer. The object comes back through `user`, which
  // must therefore point to a living Voices.
  static int64_t speak(void* user, const char* phrase, uint32_t voice_index, int32_t speed, float* out,
                       uint32_t capacity) {
    return voice::speech_synthesise(&static_cast<Voices*>(user)->list, phrase, voice_index, speed, out, capacity);
  }
};

TEST(HostVoice, CustomPhraseFromTheSpeechCallbackIsHeard) {
  Voices voices;
  ASSERT_GT(voices.list.count, 0u);
  MediaEngineConfig c = voice_config();
  c.wake_mode = MEDIA_WAKE_CUSTOM;
  std::strcpy(c.wake_phrase, "hey computer");
  c.speak_callback = &Voices::speak;
  // `voices` is declared before `host` and so destroyed after it, which keeps this pointer valid
  // as long as the host can call back.
  c.speak_user = &voices;
  c.speak_voice_count = voices.list.count;
  HostEngine host(c);
  ASSERT_EQ(host.open(fixture("host/long_60s.mov")), MEDIA_OK);
  core::HostSession* s = host.session();
  EXPECT_GT(s->voice.rendered_count, 0u);
  // The phrase's renderings come on top of a fixed 36 templates, and the statistics report the
  // same total.
  EXPECT_EQ(s->voice.template_count, 36u + s->voice.rendered_count);
  MediaStats stats{};
  core::host_get_stats(s, &stats);
  EXPECT_EQ(stats.wake_templates, s->voice.template_count);
  const std::string raw = temp_path("host_hey_computer_22k.wav");
  const std::string wav = temp_path("host_hey_computer.wav");
  int status = 0;
  // sox brings the speech to the 16 kHz the feed expects and adds 0.6 s of silence at each end,
  // like the recorded fixtures. With `&&`, a failure of either program shows in the status.
  run_command(
      "espeak-ng -v en-us -w " + raw + " 'hey computer pause' && sox " + raw + " -r 16000 " + wav + " pad 0.6 0.6",
      &status);
  ASSERT_EQ(status, 0);
  WavAudio audio;
  std::string error;
  ASSERT_TRUE(wav_read(wav, &audio, &error)) << error;
  int64_t t = 1000000000;
  step_for(s, &t, 0.3);
  ASSERT_EQ(feed(host, audio.samples), MEDIA_OK);
  EXPECT_EQ(s->voice.sink.texts_accepted, 1u)
      << voice::recognition_status_name(uint32_t(s->voice.recognizer->last.status));
  EXPECT_EQ(s->voice.audio_gate.commands, 1u);
  ASSERT_EQ(core::host_engine_step(host.engine, t), MEDIA_OK);
  EXPECT_EQ(s->paused, 1);
  std::remove(raw.c_str());
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace media::test
