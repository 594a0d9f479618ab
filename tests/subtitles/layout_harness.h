// A running subtitle renderer over a hand-made cue list, with the
// presentation side's half of the outline rings, for the layout suites.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/subtitles/subtitle_layout.h"

namespace media::subtitles::test {

// One second in 100 ns ticks, the unit of clock_now_100ns, so cue times and wait deadlines can be
// added and compared directly.
inline constexpr int64_t kSecond = 10000000;

// The cues point into the strings of texts, and list points into cues, so neither vector may
// change once the constructor has run.
struct LayoutHarness {
  std::vector<std::string> texts;
  std::vector<SubtitleCue> cues;
  SubtitleCueList list{};
  core::Arena arena{};
  platform::GpuDevice* device = nullptr;
  platform::GpuQueue* queue = nullptr;
  SubtitleRenderer renderer;
  // Starts as a failure, so a harness built with start false never reads as started.
  uint32_t start_result = platform::kHrFail;

  // Cue i runs from i to i + 1 seconds.
  explicit LayoutHarness(std::vector<std::string> cue_texts, bool start = true) : texts(std::move(cue_texts)) {
    subtitle_cue_list_init(&list, 0xFFFFFFFFu);
    for (size_t i = 0; i < texts.size(); ++i) {
      const int64_t t = static_cast<int64_t>(i) * kSecond;
      // Ends rise with the index, so a cue's own end is also the largest end so far. Cue 2 runs
      // from 20000000 to 30000000.
      cues.push_back(SubtitleCue{t, t + kSecond, t + kSecond, reinterpret_cast<const uint8_t*>(texts[i].data()),
                                 texts[i].size(), 0});
    }
    // Taken only after the loop, because push_back may move the vector's storage.
    list.cues = cues.data();
    list.count = static_cast<uint32_t>(cues.size());
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 12 << 20));
    EXPECT_EQ(platform::gpu_device_create(&device), platform::kHrOk);
    // EXPECT records a failure and carries on, so a null device has to be kept away from queue
    // creation here.
    if (device) {
      EXPECT_EQ(platform::gpu_queue_create(device, platform::kCommandListDirect, &queue), platform::kHrOk);
    }
    subtitle_renderer_construct(&renderer);
    if (start) start_result = subtitle_renderer_start(&renderer, device, queue, &arena, &list);
  }
  ~LayoutHarness() {
    // The renderer was handed the queue, device, arena and list, so it stops before any of them is
    // released.
    subtitle_renderer_stop(&renderer);
    platform::gpu_release_and_null(queue);
    platform::gpu_release_and_null(device);
    core::arena_release(&arena);
  }

  // Waits (bounded) until every cue is laid out.
  bool wait_laid_out(int64_t timeout = 30 * kSecond) {
    const int64_t end = platform::clock_now_100ns() + timeout;
    // With an empty list the condition is false at once and the wait succeeds.
    while (renderer.laid_out_cues.load(std::memory_order_acquire) < list.count) {
      if (platform::clock_now_100ns() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The expectation does not stop the test: the layout is returned even when its flag is unset, so
  // call wait_laid_out first.
  const CueLayout& layout(uint32_t cue) const {
    const CueLayout& c = renderer.cue_layouts[cue];
    EXPECT_EQ(c.laid_out.load(std::memory_order_acquire), 1u);
    return c;
  }
  std::vector<GlyphInstance> instances(uint32_t cue) const {
    const CueLayout& c = layout(cue);
    return std::vector<GlyphInstance>(renderer.instances + c.first_instance,
                                      renderer.instances + c.first_instance + c.instance_count);
  }

  // The presentation side: one outline request, its result awaited (bounded).
  bool outline(uint32_t glyph, uint32_t slot, OutlineResult* out) {
    void* request = core::spsc_ring_reserve(&renderer.requests);
    if (request == nullptr) return false;
    const OutlineRequest r{glyph, slot};
    std::memcpy(request, &r, sizeof r);
    core::spsc_ring_commit(&renderer.requests);
    // Signalled after the commit, so a woken layout thread finds the request already in the ring.
    platform::event_signal(&renderer.event);
    const int64_t end = platform::clock_now_100ns() + 30 * kSecond;
    for (;;) {
      // The next result is taken without comparing its glyph or slot, so requests must go one at a
      // time.
      const void* result = core::spsc_ring_peek(&renderer.results);
      if (result != nullptr) {
        // Copied before the pop, which hands the slot back to the producer.
        std::memcpy(out, result, sizeof *out);
        core::spsc_ring_pop(&renderer.results);
        return true;
      }
      if (platform::clock_now_100ns() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const OutlineEdge* staging(uint32_t slot) const { return renderer.staging + uint64_t{slot} * kStagingEdges; }
};

}  // namespace media::subtitles::test
