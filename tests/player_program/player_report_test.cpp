// The single-file run's pieces on records of the test's own: the key hook on
// a constructed session, the check flag's start groups, the colour names and
// the statistics lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/host/engine_handle.h"
#include "engine/player/player_session.h"
#include "programs/player/key_hook.h"
#include "programs/player/report.h"
#include "programs/player/run_statistics.h"

namespace media::test {
namespace {

// Raw storage on a 64-byte boundary in which a session is built in place. It is large, or at least
// sized by the engine, so the tests keep it on the heap and not on the stack.
struct SessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

// Owns one session for the length of a test. Member order matters: `block` must be declared before
// `s`, because the initialiser of `s` builds the session inside `block->bytes`.
struct ConstructedSession {
  std::unique_ptr<SessionBlock> block{new SessionBlock};
  player::PlayerSession* s = player::player_session_init(block->bytes, nullptr);
  ~ConstructedSession() {
    // The session lives in borrowed bytes, so `delete` cannot be used on it: it is shut down, then
    // its destructor is called by hand. `block` frees the memory only after this body has run.
    player::player_session_destroy(s);
    s->~PlayerSession();
  }
};

TEST(PlayerKeyHook, VolumeStepsOnTheGrid) {
  struct Case {
    float from;
    bool up;
    float to;
  };
  const Case cases[] = {{1.97f, true, 2.0f}, {0.0f, false, 0.0f}, {0.52f, false, 0.45f}, {0.025f, true, 0.1f},
                        {2.0f, true, 2.0f},  {1.0f, true, 1.05f}, {0.024f, false, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(program::key_volume_step(c.from, c.up), c.to) << c.from << (c.up ? " up" : " down");
  }
}

TEST(PlayerKeyHook, KeysOnAConstructedSession) {
  ConstructedSession cs;
  program::KeyHookControls k;
  program::key_hook_controls_init(&k, cs.s);
  uint8_t modifiers = 0;
  // The hook takes its modifier state from this local, so the test can change it between presses
  // without a keyboard. The local has to outlive the last hook call.
  k.modifiers_override = &modifiers;
  k.volume.store(1.97f);
  program::player_key_hook(&k, program::kKeyVolumeUp);
  EXPECT_FLOAT_EQ(k.volume.load(), 2.0f);
  k.volume.store(0.52f);
  program::player_key_hook(&k, program::kKeyVolumeDown);
  EXPECT_FLOAT_EQ(k.volume.load(), 0.45f);
  // Starting at 3 checks the wrap: the next press gives 0 and the one after it 1.
  k.dialogue_mode->store(3);
  program::player_key_hook(&k, program::kKeyDialogue);
  EXPECT_EQ(k.dialogue_mode->load(), 0u);
  program::player_key_hook(&k, program::kKeyDialogue);
  EXPECT_EQ(k.dialogue_mode->load(), 1u);
  program::player_key_hook(&k, program::kKeyBinaural);
  EXPECT_EQ(k.binaural->load(), 0u);
  modifiers = 4;  // Shift held at the key message
  program::player_key_hook(&k, program::kKeyBinaural);
  EXPECT_EQ(k.binaural->load(), 1u);
  program::player_key_hook(&k, program::kKeyBinaural);
  EXPECT_EQ(k.binaural->load(), 0u);
  program::player_key_hook(&k, program::kKeyMute);
  EXPECT_EQ(k.muted.load(), 1u);
  program::player_key_hook(&k, program::kKeyMute);
  EXPECT_EQ(k.muted.load(), 0u);
  // Other keys change nothing.
  program::player_key_hook(&k, 'Q');
  EXPECT_FLOAT_EQ(k.volume.load(), 0.45f);
  EXPECT_EQ(k.dialogue_mode->load(), 1u);
  // Volume and mute went to the session's control ring: 2.0, 0.45, mute, unmute.
  ASSERT_NE(cs.s->commands.header, nullptr);
  // Nothing drains the ring during this test, so the count covers each post so far. Exactly four
  // also shows that the dialogue, binaural and 'Q' presses put nothing in it.
  EXPECT_EQ(core::spsc_ring_count(&cs.s->commands), 4u);
}

// Steps start from the session's volume and mute when something else set
// them (a spoken "volume 40", a spoken "mute"), and from the hook's own
// value while its post is still on the way.
TEST(PlayerKeyHook, StepsFromTheSessionsValues) {
  ConstructedSession cs;
  program::KeyHookControls k;
  program::key_hook_controls_init(&k, cs.s);
  // Written straight into the session, with no key press, to play the part of a change from
  // elsewhere. The step must give 0.4 + 0.05 = 0.45, whatever volume the hook held before.
  cs.s->volume = 0.4f;
  program::player_key_hook(&k, program::kKeyVolumeUp);
  EXPECT_FLOAT_EQ(k.volume.load(), 0.45f);
  // Two presses before the first was carried out: 0.5, not 0.45 again.
  program::player_key_hook(&k, program::kKeyVolumeUp);
  EXPECT_FLOAT_EQ(k.volume.load(), 0.5f);
  cs.s->volume = 0.5f;  // carried out
  program::player_key_hook(&k, program::kKeyVolumeDown);
  EXPECT_FLOAT_EQ(k.volume.load(), 0.45f);
  // The session is now muted while the hook's own value is still 0. Toggling the hook's value
  // would give 1, so the expected 0 proves that the session's value was used.
  cs.s->muted = 1;
  program::player_key_hook(&k, program::kKeyMute);
  EXPECT_EQ(k.muted.load(), 0u) << "M after a spoken mute unmutes";
  // The session still says muted, because nobody has carried out the unmute. Toggling its value
  // again would give 0; the expected 1 comes from the hook's pending value.
  program::player_key_hook(&k, program::kKeyMute);
  EXPECT_EQ(k.muted.load(), 1u) << "the unmute not yet carried out: M mutes again";
}

// Counts of a faultless run of the clip: 72 pictures and 144384 PCM frames. The initialiser goes
// by position, so reordering the fields of `CheckCounters` would change its meaning without a
// compile error. Tests copy it and spoil one aspect at a time.
program::CheckCounters clip_counts() {
  return program::CheckCounters{72, 0, 0, 72, 0, 144384, 2, 0};
}

// The start's verdict; its FAIL lines go to `text` when given.
bool start(uint32_t test, const program::CheckCounters& c, std::string* text = nullptr) {
  std::FILE* f = std::tmpfile();
  const bool ok = program::check_flag_start(test, c, f);
  // The same stream is written and then read, and C requires a reposition between the two. It also
  // brings the read back to the first byte.
  std::rewind(f);
  char buffer[1024];
  size_t n = 0;
  std::string got;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) got.append(buffer, n);
  std::fclose(f);
  // Replaces the caller's string and does not append to it, so one `text` can serve several calls
  // in a row.
  if (text != nullptr) *text = got;
  return ok;
}

TEST(PlayerCheckFlag, FourStartGroups) {
  program::CheckCounters trimmed = clip_counts();
  // One picture moves from presented to hidden, 71 + 1 = 72. Test 2 accepts the hidden picture;
  // test 1 does not.
  trimmed.presented = 71;
  trimmed.hidden = 1;
  EXPECT_TRUE(start(2, trimmed));
  EXPECT_FALSE(start(1, trimmed));
  EXPECT_TRUE(start(1, clip_counts()));
  // 18 and 19 are not held to the PCM count; 1 is.
  program::CheckCounters short_sound = clip_counts();
  short_sound.pcm_frames = 100000;
  EXPECT_TRUE(start(18, short_sound));
  EXPECT_TRUE(start(19, short_sound));
  EXPECT_FALSE(start(1, short_sound));
  // HEVC with reorder depth 0 fails group 3.
  program::CheckCounters hevc = clip_counts();
  hevc.hevc = 1;
  EXPECT_TRUE(start(6, hevc));
  hevc.reorder_depth = 0;
  EXPECT_FALSE(start(6, hevc));
  // One drop fails group 1; group 1 asks nothing of the clip's counts.
  program::CheckCounters one_drop = clip_counts();
  one_drop.dropped = 1;
  EXPECT_FALSE(start(8, one_drop));
  // Ten pictures and no sound, far from the clip's counts, yet enough for test 8. With no pictures
  // at all, as in `none` below, it fails.
  program::CheckCounters few = {10, 0, 0, 10, 0, 0, 0, 0};
  EXPECT_TRUE(start(8, few));
  few.out_of_order = 1;
  EXPECT_FALSE(start(8, few));
  program::CheckCounters none = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(start(8, none));
  // Group 2 and no test start true whatever the counts.
  EXPECT_TRUE(start(26, one_drop));
  EXPECT_TRUE(start(53, none));
  EXPECT_TRUE(start(0, one_drop));
  // A failing start names each count that failed, and a passing one prints nothing.
  std::string text;
  EXPECT_FALSE(start(8, one_drop, &text));
  // Comparing the whole text, not searching in it, also proves that no other check reported a
  // failure.
  EXPECT_EQ(text, "FAIL: playback: no picture dropped (1)\n");
  EXPECT_FALSE(start(1, short_sound, &text));
  EXPECT_EQ(text, "FAIL: playback: PCM frames == the clip's (100000, 144384)\n");
  EXPECT_TRUE(start(1, clip_counts(), &text));
  EXPECT_EQ(text, "");
}

TEST(PlayerReport, ColourNames) {
  EXPECT_STREQ(program::colour_primaries_name(9), "BT.2020");
  EXPECT_STREQ(program::colour_primaries_name(2), "unspecified");
  EXPECT_STREQ(program::colour_transfer_name(16), "PQ");
  EXPECT_STREQ(program::colour_transfer_name(10), "logarithmic");
  // Code 2 is the standard's own "unspecified". Transfer 3 and matrix 15 check that a code without
  // a name here falls back to the same word.
  EXPECT_STREQ(program::colour_transfer_name(2), "unspecified");
  EXPECT_STREQ(program::colour_transfer_name(3), "unspecified");
  EXPECT_STREQ(program::colour_matrix_name(0), "identity (RGB)");
  EXPECT_STREQ(program::colour_matrix_name(14), "ICtCp");
  EXPECT_STREQ(program::colour_matrix_name(15), "unspecified");
}

std::string printed(const program::RunStatistics& st) {
  std::FILE* f = std::tmpfile();
  program::run_statistics_print(f, st);
  std::string text;
  std::rewind(f);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches would count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One record is changed step by step and printed again, so each setting stays in force for the
// later checks unless it is reset.
TEST(PlayerStatistics, ConditionalLines) {
  program::RunStatistics st;
  program::run_statistics_init(&st);
  st.presented = 72;
  std::string text = printed(st);
  EXPECT_EQ(text.find("Last drop:"), std::string::npos);
  EXPECT_EQ(text.find("Start-up trace"), std::string::npos);
  EXPECT_EQ(text.find("Network:"), std::string::npos);
  EXPECT_EQ(text.find("Audio:"), std::string::npos);
  EXPECT_EQ(text.find("Subtitles:"), std::string::npos);
  EXPECT_NE(text.find("Playback: frames=72 dropped=0 "), std::string::npos);
  EXPECT_NE(text.find("Pacing: busy spin;"), std::string::npos);
  st.trace_asked = 1;
  text = printed(st);
  EXPECT_EQ(count_of(text, "Start-up trace:"), 2u);
  EXPECT_EQ(text.find("Last drop:"), std::string::npos);
  st.trace_asked = 0;
  // With the trace request cleared again, the drop alone must bring out both trace lines.
  st.dropped = 1;
  // 5 is 1 + 4, the bits for the conversion and for frame latency, which the drop line spells out.
  st.last_drop_waits = 5;
  text = printed(st);
  EXPECT_NE(text.find("waited for its conversion, frame latency)"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "Start-up trace:"), 2u);
  st.network = 1;
  st.served_size = 128927;
  text = printed(st);
  // The newline straight after "bytes" shows that no latency or rate follows until `http_slow` is
  // set.
  EXPECT_NE(text.find("; file 128927 bytes\n"), std::string::npos) << text;
  st.http_slow = 1;
  text = printed(st);
  EXPECT_NE(text.find("; file 128927 bytes, 15 ms latency, 50 Mbit/s\n"), std::string::npos);
  st.audio_state = 2;
  EXPECT_NE(printed(st).find("Audio: unsupported layout (video plays without audio);"), std::string::npos);
}

TEST(PlayerStatistics, TwentyCommandsRepeatTheSixteenth) {
  std::vector<player::ScriptRecord> records(player::kScriptCommands);
  for (uint32_t i = 0; i < records.size(); ++i) {
    std::memset(static_cast<void*>(&records[i]), 0, sizeof records[i]);
    // Times are in units of 100 ns, so 10 units are 1 microsecond and record 15 prints as 16.0us.
    records[i].took = int64_t(i + 1) * 10;  // i + 1 microseconds
    records[i].volume = 0.5f;
  }
  // Only the last record is muted, which makes its line easy to tell from the others.
  records[15].muted = 1;
  program::RunStatistics st;
  program::run_statistics_init(&st);
  st.commands = records.data();
  // More commands than records. Commands 16 to 20 all print record 15, hence the five identical
  // endings below, and reading past the array must not happen.
  st.command_count = 20;
  const std::string text = printed(st);
  EXPECT_EQ(count_of(text, "\nCommand "), 20u);
  EXPECT_NE(text.find("Command 15: "), std::string::npos);
  EXPECT_NE(text.find(" in 15.0us; volume 50%\n"), std::string::npos);
  EXPECT_EQ(count_of(text, " in 16.0us; volume 50% muted\n"), 5u);
}

// A landing prints the picture shown and the cues shown there, which need
// not be the landed picture (the caption expectation is kept apart).
TEST(PlayerStatistics, LandingShownTimeAndCues) {
  player::ScriptRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.seek_generation = 3;
  r.landed = 1;
  // Also in 100 ns units: 20,000,000 is 2.0000s, 20,416,667 rounds to 2.0417s, and the latency of
  // 123,400 is 12.34ms.
  r.landed_pts = 20'000'000;
  r.landing_latency = 123'400;
  r.cues.display_time = 20'416'667;
  r.cues.count = 2;
  program::RunStatistics st;
  program::run_statistics_init(&st);
  st.commands = &r;
  st.command_count = 1;
  EXPECT_NE(printed(st).find("; landed=2.0000s shown as 2.0417s with 2 cue(s), 12.34ms\n"), std::string::npos)
      << printed(st);
}

// The argument is a bit set: 1 conversion, 2 back buffer, 4 frame latency, 8 Present. So 10 = 2 +
// 8 names two waits, and bit 16, which has no text, is ignored.
TEST(PlayerStatistics, WaitedForTexts) {
  EXPECT_STREQ(program::waited_for_text(0), " nothing");
  EXPECT_STREQ(program::waited_for_text(15), " its conversion, the back buffer, frame latency, Present");
  EXPECT_STREQ(program::waited_for_text(10), " the back buffer, Present");
  EXPECT_STREQ(program::waited_for_text(16 + 1), " its conversion");
}

}  // namespace
}  // namespace media::test
