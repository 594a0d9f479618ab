// Two sessions opening media at the same time each convert their text
// tracks: neither loop may share scratch with the other, so every result must
// equal the one a lone conversion gives. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/subtitles/embedded_text_tracks.h"
#include "tests/subtitles/open_medium.h"

namespace media::subtitles {
namespace {

std::string as_string(media::core::TextView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// Both loops on one medium, `rounds` times; the outputs of each round. The
// converted text goes to an arena of its own, reset every round.
std::vector<std::string> convert_rounds(const std::string& path, int rounds) {
  std::vector<std::string> results;
  OpenMedium m(path);
  if (!m.ready) return results;
  const int32_t track = m.first_text_track();
  media::core::Arena text;
  media::core::arena_construct(&text);
  if (!media::core::arena_init(&text, 16 << 20)) return results;
  for (int r = 0; r < rounds; ++r) {
    media::core::arena_reset(&text);
    EmbeddedTextBuffers host;
    const bool listed = embedded_subtitles_convert(&m.reader, &m.source, &text, &host);
    const std::string host_text = listed ? as_string(host.buffers[0]) : std::string("none");
    const std::string player_text =
        as_string(text_track_to_webvtt(&m.reader, &m.ring, nullptr, nullptr, path.c_str(), track, &text));
    results.push_back(host_text + "|" + player_text);
  }
  media::core::arena_release(&text);
  return results;
}

TEST(EmbeddedTextTracksThreads, ConcurrentConversionsDoNotMix) {
  const std::string a = fixture_path("subtitles_mov_text.mp4");
  const std::string b = fixture_path("subtitles_big_mov_text.mp4");
  if (!std::ifstream(a) || !std::ifstream(b)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh";
  const std::vector<std::string> lone = convert_rounds(a, 1);
  ASSERT_EQ(lone.size(), 1u);
  ASSERT_NE(lone[0].find("Last one"), std::string::npos);

  const std::vector<std::string> big_lone = convert_rounds(b, 1);
  ASSERT_EQ(big_lone.size(), 1u);
  ASSERT_EQ(big_lone[0].substr(0, 5), "none|");
  std::vector<std::string> small_results;
  std::vector<std::string> big_results;
  std::thread small([&] { small_results = convert_rounds(a, 40); });
  // The big track is over the host's budget, so only the player loop gives
  // text there; it still reads samples into its scratch all the while.
  std::thread big([&] { big_results = convert_rounds(b, 2); });
  small.join();
  big.join();
  ASSERT_EQ(small_results.size(), 40u);
  for (const std::string& r : small_results) EXPECT_EQ(r, lone[0]);
  ASSERT_EQ(big_results.size(), 2u);
  for (const std::string& r : big_results) EXPECT_EQ(r, big_lone[0]);
}

}  // namespace
}  // namespace media::subtitles
