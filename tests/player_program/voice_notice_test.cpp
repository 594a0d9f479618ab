// The notice of "--voice microphone" without a microphone: written after an
// open whose voice thread found none, once in a process however many files
// open, and never when the microphone runs (here the WAV file of
// VELIO_AUDIO_MICROPHONE) or no microphone was asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/host/engine_handle.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/audio/capture_endpoint.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/player_voice.h"
#include "programs/player/voice_notice.h"

namespace media::test {
namespace {

struct NoticeSession {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

// What the notice writes after an open of the common clip with `source`.
std::string notice_after_open(uint8_t source, int32_t* voice_state) {
  std::unique_ptr<NoticeSession> block(new NoticeSession);
  player::PlayerSession* s = player::player_session_init(block->bytes, nullptr);
  player::PlayerOpenConfig c;
  player::open_config_init(c);
  c.show_window = 0;
  c.offscreen_width = 160;
  c.offscreen_height = 120;
  c.voice_source = source;
  std::string text;
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/player_run/long.mp4";
  EXPECT_TRUE(player::player_open(s, path.c_str(), &c)) << s->stage.load();
  *voice_state = s->voice.state.load();
  std::FILE* f = std::tmpfile();
  program::voice_notice_after_open(s, c, f);
  std::rewind(f);
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  player::player_session_close(s);
  player::player_session_destroy(s);
  s->~PlayerSession();
  return text;
}

TEST(VoiceNotice, SaidOnceWhenNoMicrophoneOpened) {
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  platform::audio_virtual_set_microphone(nullptr, true);
  ::unsetenv("VELIO_AUDIO_MICROPHONE");
  int32_t state = 0;
  EXPECT_EQ(notice_after_open(player::kVoiceSourceNone, &state), "");
  const std::string first = notice_after_open(player::kVoiceSourceMicrophone, &state);
  EXPECT_EQ(state, player::kVoiceFailed);
  EXPECT_EQ(first.rfind("Voice: no microphone opened (0x80070490); spoken commands are off.", 0), 0u) << first;
  EXPECT_NE(first.find("VELIO_AUDIO_MICROPHONE"), std::string::npos) << first;
  EXPECT_EQ(notice_after_open(player::kVoiceSourceMicrophone, &state), "") << "said twice";
}

TEST(VoiceNotice, SilentWhileTheMicrophoneRuns) {
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  ::setenv("VELIO_AUDIO_MICROPHONE", (std::string(VELIO_FIXTURE_DIR) + "/voice/heard_velio_pause_s1.wav").c_str(), 1);
  int32_t state = 0;
  EXPECT_EQ(notice_after_open(player::kVoiceSourceMicrophone, &state), "");
  EXPECT_EQ(state, player::kVoiceRunning);
  ::unsetenv("VELIO_AUDIO_MICROPHONE");
}

}  // namespace
}  // namespace media::test
