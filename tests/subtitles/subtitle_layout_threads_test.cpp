// The layout thread beside a presentation side: outline requests served
// while cues are still being laid out, and stops that find the thread in
// its idle wait. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/subtitles/layout_harness.h"

namespace media::subtitles {
namespace {

using test::LayoutHarness;

TEST(SubtitleLayoutThreads, OutlinesServedWhileCuesAreLaidOut) {
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) texts.push_back("Cue " + std::to_string(i) + " שלום 日本 " + std::string(1, char('a' + i % 26)));
  LayoutHarness h(texts);
  ASSERT_EQ(h.start_result, platform::kHrOk);
  // The presentation side asks for the outline of every key it can see, in
  // turns of up to 64 through the rings, until all cues are laid out.
  uint32_t asked = 0, answered = 0, failed = 0;
  const int64_t end = platform::clock_now_100ns() + 60 * test::kSecond;
  while (platform::clock_now_100ns() < end) {
    const bool all = h.renderer.laid_out_cues.load(std::memory_order_acquire) == h.list.count;
    const uint32_t keys = subtitle_stat(&h.renderer, kStatDistinctGlyphs);
    while (asked < keys && asked - answered < kOutlineRingSlots) {
      void* slot = core::spsc_ring_reserve(&h.renderer.requests);
      if (slot == nullptr) break;
      const OutlineRequest r{asked, asked % kStagingSlots};
      std::memcpy(slot, &r, sizeof r);
      core::spsc_ring_commit(&h.renderer.requests);
      ++asked;
    }
    platform::event_signal(&h.renderer.event);
    while (const void* slot = core::spsc_ring_peek(&h.renderer.results)) {
      OutlineResult res;
      std::memcpy(&res, slot, sizeof res);
      core::spsc_ring_pop(&h.renderer.results);
      EXPECT_EQ(res.glyph, answered);
      failed += res.failed;
      ++answered;
    }
    if (all && answered == subtitle_stat(&h.renderer, kStatDistinctGlyphs)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(h.renderer.laid_out_cues.load(), h.list.count);
  EXPECT_EQ(answered, subtitle_stat(&h.renderer, kStatDistinctGlyphs));
  EXPECT_EQ(failed, 0u);
  for (uint32_t c = 0; c < h.list.count; ++c) EXPECT_GT(h.layout(c).instance_count, 0u);
}

TEST(SubtitleLayoutThreads, StopWhileTheThreadWaits) {
  LayoutHarness h({"one", "two"}, false);
  for (int round = 0; round < 5; ++round) {
    core::arena_reset(&h.arena);
    ASSERT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &h.arena, &h.list), platform::kHrOk);
    ASSERT_TRUE(h.wait_laid_out());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // into its idle wait
    subtitle_renderer_stop(&h.renderer);
    EXPECT_EQ(h.renderer.thread.started, 0);
    EXPECT_EQ(h.renderer.event.fd, -1);
    EXPECT_EQ(h.renderer.cue_list, nullptr);
  }
}

}  // namespace
}  // namespace media::subtitles
