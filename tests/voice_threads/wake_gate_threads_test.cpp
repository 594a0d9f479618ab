#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "engine/voice/wake_gate.h"

namespace media::voice {
namespace {

TextView view_of(const char* text) { return core::text_view(text, std::strlen(text)); }

// The caller's thread changes the word, the modes and the talking flag while
// the voice thread filters: every filter sees one whole word, so a text is
// either a command for the word it starts with or ignored.
TEST(WakeGateThreads, WordAndModesChangeWhileFiltering) {
  WakeGate gate;
  wake_gate_init(&gate, WakeGateConfig{16000, 4000, 1, 0}, nullptr, nullptr);
  ASSERT_TRUE(wake_gate_set_word(&gate, view_of("hey cinema")));
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      wake_gate_set_word(&gate, view_of(i % 2 ? "hey cinema" : "ok screen"));
      wake_gate_set_talking(&gate, static_cast<uint8_t>(i & 1));
      if (i % 64 == 0) wake_gate_set_modes(&gate, 1, 0);
    }
  });
  uint32_t commands = 0;
  uint32_t ignored = 0;
  for (uint32_t i = 0; i < 20000; ++i) {
    TextView command{nullptr, 0};
    const char* text = i % 2 ? "hey cinema play" : "ok screen play";
    const VoiceEventKind kind = wake_gate_filter(&gate, view_of(text), i * 100, i * 100 + 50, &command);
    if (kind == VoiceEventKind::Command) {
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(command.data), command.size), "play");
      ++commands;
    } else {
      ASSERT_EQ(kind, VoiceEventKind::Ignored);
      ASSERT_EQ(command.size, std::strlen(text));
      ++ignored;
    }
  }
  stop.store(true, std::memory_order_relaxed);
  setter.join();
  EXPECT_EQ(commands + ignored, 20000u);
  EXPECT_EQ(gate.texts_seen, 20000u);
  EXPECT_EQ(gate.commands, commands);
}

}  // namespace
}  // namespace media::voice
