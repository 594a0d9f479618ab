// Voice in player mode: the "media voice" thread replaying held-out speech
// or capturing the WAV-file microphone and the output loopback while the
// run loop plays, the heard-command log and toasts, the command bar's
// preview and submit, and closes that never wait on the thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/platform/audio/capture_endpoint.h"
#include "engine/platform/status.h"
#include "engine/player/player_voice.h"
#include "engine/player/run_loop.h"
#include "tests/core/test_support.h"
#include "tests/player/player_test_session.h"

namespace media::test {
namespace {

using player::PlayerVoice;
using voice::ActionCode;
using voice::CommandResult;
using voice::VoiceEventKind;

std::vector<float> speech(const char* name) {
  WavAudio audio;
  std::string error;
  EXPECT_TRUE(wav_read(std::string(VELIO_FIXTURE_DIR) + "/voice/" + name, &audio, &error)) << error;
  EXPECT_EQ(audio.rate, 16000u);
  return audio.samples;
}

void append(std::vector<float>* out, const std::vector<float>& more) {
  out->insert(out->end(), more.begin(), more.end());
}
void silence(std::vector<float>* out, double seconds) { out->insert(out->end(), size_t(seconds * 16000), 0.0f); }

// A command due long after the clip's end keeps a run going to its limit,
// however the heard commands leave the clip.
const player::ScriptStep kHoldRun[] = {{600000, "mute"}};

PlayerOpenConfig voice_open_config(uint8_t source, uint32_t run_limit_s) {
  PlayerOpenConfig c;
  player::open_config_init(c);
  c.offscreen_width = 160;
  c.offscreen_height = 120;
  c.voice_source = source;
  c.run_limit_s = run_limit_s;
  if (run_limit_s != 0) {
    c.command_script = kHoldRun;
    c.command_count = 1;
  }
  return c;
}

std::string clip() { return player_clip("player_run", "long.mp4"); }

// The voice thread hears at its own pace, several times slower under the
// sanitizer on a busy machine, so a run that expects something heard ends
// once that has happened rather than after a fixed stretch; the run limit
// stays behind it as the bound only a hang reaches.
constexpr uint32_t kHangLimitS = 90;

struct RunUntil {
  std::function<bool(const PlayerSession*)> done;
  bool seen = false;
};

// On the presentation thread, before the pass drains the heard texts: the
// run stops on the pass after `done` first holds, so whatever the voice
// thread had pushed by then has been drained into the log.
void stop_once_done(PlayerSession* s, void* context) {
  auto* r = static_cast<RunUntil*>(context);
  if (r->seen) {
    s->stop_requested.store(1);
  } else {
    r->seen = r->done(s);
  }
}

void run_until(PlayerSession* s, std::function<bool(const PlayerSession*)> done) {
  RunUntil r{std::move(done)};
  player::player_set_run_loop_pass_hook(stop_once_done, &r);
  player::player_run_loop(s);
  player::player_set_run_loop_pass_hook(nullptr, nullptr);
  EXPECT_TRUE(r.seen) << "the run reached its limit first";
}

// Replays a velio-pause, a lone wake word and a 0.11 s burst while the clip
// plays: the first is carried out and logged, the second opens the window
// with its toast, the burst is too short for the player.
TEST(PlayerVoice, ReplayedSpeechIsHeardLoggedAndShown) {
  std::vector<float> samples;
  append(&samples, speech("heard_velio_pause_s1.wav"));
  append(&samples, speech("heard_velio_s1.wav"));
  silence(&samples, 1.0);
  // 0.1 s of tone: under the player's minimum of 0.12 s of speech.
  for (uint32_t i = 0; i < 1600; ++i) samples.push_back(0.3f * float(std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
  silence(&samples, 1.0);
  BareSession bare;
  PlayerSession* s = bare.s;
  PlayerOpenConfig c = voice_open_config(player::kVoiceSourceReplay, kHangLimitS);
  c.voice_samples = samples.data();
  c.voice_sample_count = uint32_t(samples.size());
  ASSERT_TRUE(player::player_open(s, clip().c_str(), &c)) << s->stage.load();
  PlayerVoice* v = &s->voice;
  ASSERT_EQ(v->input_ready, 1);
  EXPECT_EQ(v->state.load(), player::kVoiceRunning);
  // The replay hears each block as it pushes it, so once it has finished
  // every heard text is in the ring.
  run_until(s, [](const PlayerSession* r) { return r->voice.replay_finished.load() == 1; });
  player::player_session_close(s);
  EXPECT_EQ(v->replay_finished.load(), 1);
  EXPECT_EQ(v->delivered.load(), samples.size());
  ASSERT_EQ(v->heard_log.count, 2u);
  const voice::HeardCommand& pause = v->heard_log.entries[0];
  EXPECT_STREQ(pause.text, "pause");
  EXPECT_EQ(pause.intent.action, ActionCode::Pause);
  EXPECT_EQ(pause.intent.result, CommandResult::Ok);
  EXPECT_EQ(pause.kind, uint8_t(VoiceEventKind::Command));
  EXPECT_EQ(pause.paused_after, 1);
  EXPECT_GT(pause.score, 0.0f);
  const voice::HeardCommand& wake = v->heard_log.entries[1];
  EXPECT_STREQ(wake.text, "velio");
  EXPECT_EQ(wake.kind, uint8_t(VoiceEventKind::Listening));
  EXPECT_GT(wake.time, pause.time);
  EXPECT_STREQ(s->status_note.text, "Velio \xC2\xB7 Listening\xE2\x80\xA6");
  EXPECT_EQ(s->status_note.hold, 4.0f);
  EXPECT_EQ(v->sink.too_short, 1u) << "under the player's 0.12 s; speech " << v->endpointer->last.speech_samples;
}

// Heard texts reach the drain through the ring: a refused one is shown as
// not done, a track selection shows only its own notice, and the
// seventeenth is carried out but not logged.
TEST(PlayerVoice, DrainShowsAndLogsSixteen) {
  BareSession bare;
  PlayerSession* s = bare.s;
  PlayerOpenConfig c = voice_open_config(player::kVoiceSourceReplay, 0);
  const std::vector<float> quiet(16000, 0.0f);
  c.voice_samples = quiet.data();
  c.voice_sample_count = uint32_t(quiet.size());
  ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
  auto push = [&](VoiceEventKind kind, const char* text) {
    player::player_push_heard_text(s, kind, core::text_view(text, std::strlen(text)), nullptr);
  };
  push(VoiceEventKind::Command, "mute");
  player::player_drain_heard_text(s);
  EXPECT_STREQ(s->status_note.text, "\xE2\x80\x9Cmute\xE2\x80\x9D");
  EXPECT_EQ(s->status_note.tone, 0);
  EXPECT_EQ(s->status_note.hold, 2.5f);
  push(VoiceEventKind::WindowCommand, "next chapter");
  player::player_drain_heard_text(s);
  EXPECT_STREQ(s->status_note.text, "\xE2\x80\x9Cnext chapter\xE2\x80\x9D \xC2\xB7 not done");
  EXPECT_EQ(s->status_note.tone, 1);
  push(VoiceEventKind::Command, "english subtitles");
  player::player_drain_heard_text(s);
  EXPECT_EQ(std::string(s->status_note.text).find("english subtitles"), std::string::npos) << s->status_note.text;
  const uint32_t applied = s->command_applier.applied;
  for (int i = 0; i < 14; ++i) {
    push(VoiceEventKind::Command, i % 2 == 0 ? "unmute" : "mute");
    if (i % 7 == 6) player::player_drain_heard_text(s);
  }
  player::player_drain_heard_text(s);
  EXPECT_EQ(s->command_applier.applied, applied + 14);
  EXPECT_EQ(s->voice.heard_log.count, 16u);
  // A text over 116 bytes never enters the ring.
  push(VoiceEventKind::Command, std::string(117, 'a').c_str());
  EXPECT_EQ(s->voice.heard_dropped, 1u);
  player::player_session_close(s);
}

TEST(PlayerVoice, CloseWithoutARunEndsTheThread) {
  BareSession bare;
  PlayerSession* s = bare.s;
  PlayerOpenConfig c = voice_open_config(player::kVoiceSourceReplay, 0);
  const std::vector<float> quiet(160000, 0.0f);
  c.voice_samples = quiet.data();
  c.voice_sample_count = uint32_t(quiet.size());
  ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
  EXPECT_EQ(s->voice.state.load(), player::kVoiceRunning);
  player::player_session_close(s);
  EXPECT_EQ(s->voice.delivered.load(), 0u) << "nothing is replayed before the run";
}

// The virtual microphone plays a WAV file: at 16 kHz the voice thread hears
// it; at 48 kHz without conversion the capture opens at the wrong rate.
TEST(PlayerVoice, MicrophoneSource) {
  {
    BareSession bare;
    platform::audio_virtual_set_microphone((std::string(VELIO_FIXTURE_DIR) + "/voice/heard_velio_pause_s1.wav").c_str(),
                                           true);
    PlayerSession* s = bare.s;
    PlayerOpenConfig c = voice_open_config(player::kVoiceSourceMicrophone, kHangLimitS);
    ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
    EXPECT_EQ(s->voice.state.load(), player::kVoiceRunning);
    run_until(s, [](const PlayerSession* r) {
      return r->voice.heard_log.count >= 1 && r->voice.delivered.load() > 16000;
    });
    player::player_session_close(s);
    EXPECT_GT(s->voice.delivered.load(), 16000u);
    ASSERT_GE(s->voice.heard_log.count, 1u);
    EXPECT_EQ(s->voice.heard_log.entries[0].intent.action, ActionCode::Pause);
  }
  const std::string wav48 = temp_path("voice_mic_48k.wav");
  int status = 0;
  run_command("sox -n -r 48000 -c 1 -b 32 -e floating-point " + wav48 + " synth 1 sine 440", &status);
  ASSERT_EQ(status, 0);
  {
    BareSession bare;
    platform::audio_virtual_set_microphone(wav48.c_str(), false);
    PlayerSession* s = bare.s;
    PlayerOpenConfig c = voice_open_config(player::kVoiceSourceMicrophone, 0);
    ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
    EXPECT_EQ(s->voice.state.load(), player::kVoiceFailed);
    EXPECT_EQ(s->voice.error.load(), platform::kHrInvalidArg);
    EXPECT_EQ(s->voice.capture_rate.load(), 48000u);
    player::player_session_close(s);
  }
  std::remove(wav48.c_str());
}

// A WAV file named by VELIO_AUDIO_MICROPHONE stands in for the microphone
// when no test set one: its spoken "velio pause" is heard and carried out.
// Without the variable no microphone opens here.
TEST(PlayerVoice, MicrophoneFromTheEnvironment) {
  ::setenv("VELIO_AUDIO_MICROPHONE", (std::string(VELIO_FIXTURE_DIR) + "/voice/heard_velio_pause_s1.wav").c_str(), 1);
  {
    BareSession bare;
    PlayerSession* s = bare.s;
    PlayerOpenConfig c = voice_open_config(player::kVoiceSourceMicrophone, kHangLimitS);
    ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
    EXPECT_EQ(s->voice.state.load(), player::kVoiceRunning) << std::hex << s->voice.error.load();
    run_until(s, [](const PlayerSession* r) {
      return r->voice.heard_log.count >= 1 && r->voice.delivered.load() > 16000;
    });

    player::player_session_close(s);
    EXPECT_GT(s->voice.delivered.load(), 16000u);
    ASSERT_GE(s->voice.heard_log.count, 1u);
    EXPECT_EQ(s->voice.heard_log.entries[0].intent.action, ActionCode::Pause);
  }
  ::unsetenv("VELIO_AUDIO_MICROPHONE");
  {
    BareSession bare;
    PlayerSession* s = bare.s;
    PlayerOpenConfig c = voice_open_config(player::kVoiceSourceMicrophone, 0);
    ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
    EXPECT_EQ(s->voice.state.load(), player::kVoiceFailed);
    player::player_session_close(s);
  }
}

// The loopback of the output hears what the player plays: a stereo 48 kHz
// AAC track of a spoken "velio pause" comes back through the capture's
// resampler at 16 kHz mono and is carried out.
TEST(PlayerVoice, LoopbackHearsWhatThePlayerPlays) {
  BareSession bare;
  PlayerSession* s = bare.s;
  PlayerOpenConfig c = voice_open_config(player::kVoiceSourceLoopback, kHangLimitS);
  ASSERT_TRUE(player::player_open(s, player_clip("voice", "played_velio_pause.mp4").c_str(), &c)) << s->stage.load();
  EXPECT_EQ(s->voice.state.load(), player::kVoiceRunning) << std::hex << s->voice.error.load();
  EXPECT_EQ(s->voice.capture_rate.load(), 16000u);
  run_until(s, [](const PlayerSession* r) {
    return r->voice.heard_log.count >= 1 && r->voice.delivered.load() > 32000;
  });
  player::player_session_close(s);
  EXPECT_GT(s->voice.delivered.load(), 32000u);
  ASSERT_GE(s->voice.heard_log.count, 1u) << "utterances " << s->voice.sink.utterances_ended;
  EXPECT_EQ(s->voice.heard_log.entries[0].intent.action, ActionCode::Pause);
  EXPECT_EQ(s->voice.heard_log.entries[0].paused_after, 1);
}

// The command bar over a sidecar of three cues: a command, a phrase in two
// cues, a word found only through its concept, nothing; and the submits of
// a scripted run fill the recognition log.
TEST(PlayerVoice, CommandBarPreviewAndSubmit) {
  const std::string srt = temp_path("voice_bar.srt");
  std::FILE* f = std::fopen(srt.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("1\n00:00:00,100 --> 00:00:00,900\nThe dog runs home.\n\n"
             "2\n00:00:01,000 --> 00:00:01,900\nA cat and a dog sleep.\n\n"
             "3\n00:00:02,000 --> 00:00:02,900\nThe car is red.\n\n",
             f);
  std::fclose(f);
  BareSession bare;
  PlayerSession* s = bare.s;
  PlayerOpenConfig c = voice_open_config(player::kVoiceSourceNone, 0);
  c.subtitle_path = srt.c_str();
  const player::ScriptStep script[] = {{600000, "pause"}};
  c.command_script = script;
  c.command_count = 1;
  ASSERT_TRUE(player::player_open(s, clip().c_str(), &c));
  struct Row {
    const char* text;
    uint8_t answer;
    uint32_t matches;
  } rows[] = {{"", 3, 0}, {"pause", 1, 0}, {"dog", 2, 2}, {"vehicle", 2, 1}, {"giraffe", 3, 0}};
  for (const Row& r : rows) {
    uint32_t matches = 99;
    EXPECT_EQ(player::command_bar_preview(s, r.text, uint32_t(std::strlen(r.text)), &matches), r.answer) << r.text;
    EXPECT_EQ(matches, r.matches) << r.text;
  }
  EXPECT_TRUE(player::command_bar_submit(s, "mute", 4));
  EXPECT_FALSE(player::command_bar_submit(s, "giraffe", 7));
  ASSERT_EQ(s->voice.recognition_log.count, 2u);
  const voice::RecognitionEntry& mute = s->voice.recognition_log.entries[0];
  EXPECT_EQ(mute.intent.action, ActionCode::Mute);
  EXPECT_EQ(mute.muted_after, 1);
  EXPECT_EQ(mute.seek_generation, 0u);
  EXPECT_EQ(mute.caption.time, -1);
  EXPECT_GE(mute.execution_time, 0);
  EXPECT_NE(s->voice.recognition_log.entries[1].intent.result, CommandResult::Ok);
  player::player_session_close(s);
  std::remove(srt.c_str());
}

}  // namespace
}  // namespace media::test
