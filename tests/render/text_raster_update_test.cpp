// The presentation side of the text raster exchange against a scripted
// raster thread: the test pops the request ring and pushes results itself.
// Keys, coalescing, failures not retried, the 384-unit cut, the toast laid
// out by its raster, and an inert overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/render/command_palette.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"
#include "tests/render/palette_rig.h"

using namespace media::render;
using media::core::text_view;

namespace {

constexpr int64_t kRasterSec = 10'000'000;

struct RasterRig {
  alignas(64) uint8_t memory[64 * 1024];
  media::core::Arena arena;
  TextRenderer r;
  uint16_t text[kPaletteTextUnits];
  std::vector<uint8_t> coverage_store = std::vector<uint8_t>(kStatusCoverageBytes);
  std::vector<uint8_t> mapped = std::vector<uint8_t>(kTextUploadSlots * kStatusCoverageBytes);
  int fake_pipeline;
  uint32_t event_error = 0;

  explicit RasterRig(uint8_t kind) {
    media::core::arena_construct(&arena);
    media::core::arena_init_external(&arena, memory, sizeof memory);
    text_renderer_init(&r, kind);
    r.text = text;
    r.coverage = coverage_store.data();
    r.upload_mapped = mapped.data();
    r.pipeline = reinterpret_cast<media::platform::GpuGraphicsPipeline*>(&fake_pipeline);
    EXPECT_TRUE(media::core::spsc_ring_create(&r.requests, &arena, kTextRingSlots, kTextRingSlotBytes));
    EXPECT_TRUE(media::core::spsc_ring_create(&r.results, &arena, kTextRingSlots, kTextRingSlotBytes));
    EXPECT_TRUE(media::platform::event_create(&r.wake, false, false, &event_error));
  }
  ~RasterRig() { media::platform::event_destroy(&r.wake); }

  // The raster thread's side: takes the pending job, if any.
  bool take_job(RasterJob* job) {
    void* slot = media::core::spsc_ring_peek(&r.requests);
    if (slot == nullptr) return false;
    *job = *static_cast<RasterJob*>(slot);
    media::core::spsc_ring_pop(&r.requests);
    return true;
  }
  void answer(const RasterJob& job, int32_t status, float left = 2.0f, float right = 102.0f) {
    void* slot = media::core::spsc_ring_reserve(&r.results);
    ASSERT_NE(slot, nullptr);
    *static_cast<RasterResult*>(slot) =
        RasterResult{job.width, job.height, (job.width + 3) & ~3u, 0, 0.0f, left, right, status};
    media::core::spsc_ring_commit(&r.results);
  }
  std::u16string job_text(const RasterJob& job) const {
    return std::u16string(reinterpret_cast<const char16_t*>(text), job.length);
  }
};

using velio_test::PaletteOn;

struct ToastRig : RasterRig {
  ToastState t;
  int64_t now = 10 * kRasterSec;
  ToastRig() : RasterRig(kTextRendererStatus) {
    toast_init(&t);
    toast_layout(&t, 1280, 720, 1.0f);
  }
  void set(const std::string& s) {
    toast_set_text(&t, text_view(s.data(), s.size()), 0, 0, now, 2.5f);
    status_text_update(&r, &t, now);
  }
};

}  // namespace

TEST(TextRasterUpdate, ToastJobAndLayout) {
  ToastRig g;
  g.set("Zoom \xC2\xB7 1.3\xC3\x97 \xF0\x9F\x98\x80");
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(g.job_text(job), u"Zoom · 1.3× \U0001F600");
  EXPECT_EQ(job.width, 538u);
  EXPECT_EQ(job.height, 38u);
  EXPECT_EQ(job.font_size, 15.0f);
  EXPECT_TRUE(media::platform::event_try_wait(&g.r.wake));
  EXPECT_FALSE(g.t.shown);
  g.answer(job, 0, 4.0f, 204.0f);
  g.now += kRasterSec / 60;
  status_text_update(&g.r, &g.t, g.now);
  EXPECT_TRUE(g.t.shown);
  EXPECT_EQ(g.t.laid_out_revision, g.t.text_revision);
  EXPECT_FLOAT_EQ(g.t.width_to, (200.0f + 62.0f) * 0.5f);
  EXPECT_TRUE(g.r.raster_ready);
  EXPECT_EQ(g.r.jobs_sent, 1u);
  EXPECT_EQ(g.r.results_taken, 1u);
  // Nothing new: no job.
  status_text_update(&g.r, &g.t, g.now);
  EXPECT_FALSE(g.take_job(&job));
}

TEST(TextRasterUpdate, CoalescesWhileAJobIsInFlight) {
  ToastRig g;
  g.set("one");
  g.set("two");
  g.set("three");
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(g.job_text(job), u"one");
  EXPECT_FALSE(g.take_job(&job));  // one in flight at a time
  g.answer(job, 0);
  g.now += kRasterSec / 60;
  status_text_update(&g.r, &g.t, g.now);  // takes "one" (stale), sends the newest
  EXPECT_FALSE(g.t.shown);                // the old revision is never laid out
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(g.job_text(job), u"three");
  EXPECT_EQ(g.r.jobs_sent, 2u);
}

TEST(TextRasterUpdate, FailedRasterIsNotRetriedUntilTheTextChanges) {
  ToastRig g;
  g.set("fails");
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  g.answer(job, static_cast<int32_t>(0x80004005u));
  for (int i = 0; i < 3; ++i) status_text_update(&g.r, &g.t, g.now + i);
  EXPECT_FALSE(g.take_job(&job));
  EXPECT_EQ(g.r.failed_rasters, 1u);
  EXPECT_EQ(g.r.last_failure, static_cast<int32_t>(0x80004005u));
  EXPECT_FALSE(g.t.shown);
  toast_layout(&g.t, 1920, 1080, 1.0f);  // a new box: sent again
  status_text_update(&g.r, &g.t, g.now);
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(job.width, 673u);  // 538 x 1.25, rounded
  g.answer(job, static_cast<int32_t>(0x80004005u));
  status_text_update(&g.r, &g.t, g.now);
  g.set("other");  // a new text: sent again
  EXPECT_TRUE(g.take_job(&job));
}

TEST(TextRasterUpdate, SendRules) {
  {  // 400 characters become 383 or 384 units.
    ToastRig g;
    std::string s(400, 'x');
    g.set(s);
    RasterJob job;
    ASSERT_TRUE(g.take_job(&job));
    EXPECT_EQ(job.length, 383u);
    // A pair that starts at unit 382 ends the conversion one unit past 383.
    std::string astral = std::string(382, 'x') + "\xF0\x9F\x98\x80" + "x";
    uint16_t units[kStatusTextUnits];
    EXPECT_EQ(text_raster_utf16(reinterpret_cast<const uint8_t*>(astral.data()), astral.size(), units, 383), 384u);
    EXPECT_EQ(units[383], 0xDE00);
    EXPECT_EQ(text_raster_utf16(reinterpret_cast<const uint8_t*>("ab\xFF" "c"), 4, units, 383), 2u);
  }
  {  // Empty text, no buffer mapped, an unchanged key once shown.
    ToastRig g;
    g.set("");
    RasterJob job;
    EXPECT_FALSE(g.take_job(&job));
    g.r.upload_mapped = nullptr;
    g.set("no upload");
    ASSERT_TRUE(g.take_job(&job));
    g.answer(job, 0);
    EXPECT_EQ(text_renderer_take_results(&g.r, &g.t, g.now), 1u);
    EXPECT_FALSE(g.r.pending_key.valid);
    EXPECT_FALSE(g.r.ready_key.valid);
    EXPECT_FALSE(g.t.shown);
  }
  {  // A key equal to the shown one is adopted without a job.
    ToastRig g;
    g.set("same");
    RasterJob job;
    ASSERT_TRUE(g.take_job(&job));
    g.answer(job, 0);
    status_text_update(&g.r, &g.t, g.now);
    g.r.shown_key = g.r.ready_key;
    g.r.pending_key.valid = 0;
    status_text_update(&g.r, &g.t, g.now);
    EXPECT_FALSE(g.take_job(&job));
    EXPECT_TRUE(g.r.pending_key.valid);
  }
}

TEST(TextRasterUpdate, InertOverlay) {
  ToastState t;
  toast_init(&t);
  toast_layout(&t, 1280, 720, 1.0f);
  TextRenderer stopped;
  text_renderer_init(&stopped, kTextRendererStatus);
  status_toast_show(&t, &stopped, text_view("hi", 2), 0, 0, 1.0f);
  EXPECT_EQ(t.text_revision, 0u);
  EXPECT_EQ(t.length, 0u);
  ToastRig g;  // a present renderer takes the text and queues its raster
  status_toast_show(&g.t, &g.r, text_view("hi", 2), 0, 0, 1.0f);
  RasterJob job;
  EXPECT_TRUE(g.take_job(&job));
}

TEST(TextRasterUpdate, PaletteLineAndComposition) {
  RasterRig g(kTextRendererPalette);
  PaletteOn on;
  PaletteState& p = on.p;
  palette_text_update(&g.r, &p);  // closed and faded: nothing
  RasterJob job;
  EXPECT_FALSE(g.take_job(&job));
  palette_open(&p, kRasterSec);
  palette_text_update(&g.r, &p);  // an empty line is rasterised too (a cleared raster)
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(job.length, 0u);
  EXPECT_EQ(job.width, 524u);
  EXPECT_EQ(job.height, 56u);
  g.answer(job, 0);
  for (char c : std::string("ab")) palette_type_char(&p, static_cast<uint8_t>(c), kRasterSec);
  palette_type_char(&p, 0x05E9, kRasterSec);
  palette_compose_char(&p, 0x65E5);
  palette_text_update(&g.r, &p);
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(g.job_text(job), u"abש日");
  EXPECT_EQ(job.composition_start, 3u);
  // Fast typing coalesces into the newest revision once the job returns.
  for (char c : std::string("cdef")) {
    palette_type_char(&p, static_cast<uint8_t>(c), kRasterSec);
    palette_text_update(&g.r, &p);
  }
  RasterJob extra;
  EXPECT_FALSE(g.take_job(&extra));
  g.answer(job, 0);
  palette_text_update(&g.r, &p);
  ASSERT_TRUE(g.take_job(&job));
  EXPECT_EQ(g.job_text(job), u"abשcdef日");
  // Long line and composition: at most 643 units plus a final pair.
  RasterRig h(kTextRendererPalette);
  PaletteOn other;
  PaletteState& q = other.p;
  palette_open(&q, kRasterSec);
  for (int i = 0; i < 600; ++i) palette_type_char(&q, 'a', kRasterSec);
  for (int i = 0; i < 200; ++i) palette_compose_char(&q, 'b');
  palette_text_update(&h.r, &q);
  ASSERT_TRUE(h.take_job(&job));
  EXPECT_EQ(job.length, 509u + 125u);
}

TEST(TextRasterUpdate, UploadSlotsAndConstants) {
  ToastRig g;
  g.set("Zoom");
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  std::memset(g.coverage_store.data(), 0x5A, 540 * 38);
  g.answer(job, 0, 4.0f, 104.0f);
  status_text_update(&g.r, &g.t, g.now);
  ASSERT_TRUE(g.r.raster_ready);
  Status before{};
  status_constants_fill(&g.r, &g.t, 1, &before);
  EXPECT_EQ(before.stride, 0u);  // nothing uploaded yet
  EXPECT_TRUE(text_renderer_upload(&g.r, 0));
  EXPECT_EQ(g.r.current_slot, 1u);
  EXPECT_EQ(g.mapped[kStatusCoverageBytes], 0x5A);
  Status c{};
  toast_animate(&g.t, g.now);
  status_constants_fill(&g.r, &g.t, 7, &c);
  EXPECT_EQ(std::memcmp(&c.toast, &g.t.block, sizeof c.toast), 0);
  EXPECT_EQ(c.stride, 540u);
  EXPECT_EQ(c.textSize[0], 538.0f);
  EXPECT_EQ(c.textSize[1], 38.0f);
  EXPECT_EQ(c.textOrigin[0], std::round(toast_text_left(&g.t) - 4.0f));
  EXPECT_EQ(c.textOrigin[1], static_cast<float>(toast_shown_rect(&g.t).y));
  EXPECT_EQ(c.travelY, -std::round(g.t.block.travel * g.t.block.scale));
  EXPECT_EQ(g.r.slot_fence[1], 7u);

  // The GPU three frames behind: every other slot still busy; the new raster
  // waits and the old one stays on screen.
  g.r.slot_fence[0] = 8;
  g.r.slot_fence[2] = 9;
  g.set("Zoom · 2.0×");
  ASSERT_TRUE(g.take_job(&job));
  g.answer(job, 0);
  status_text_update(&g.r, &g.t, g.now);
  EXPECT_FALSE(text_renderer_upload(&g.r, 7));
  EXPECT_TRUE(g.r.raster_ready);
  EXPECT_EQ(g.r.current_slot, 1u);
  EXPECT_TRUE(text_renderer_upload(&g.r, 8));
  EXPECT_EQ(g.r.current_slot, 0u);
  EXPECT_EQ(g.r.uploads, 2u);

  // A device recreate uploads the shown raster again into the new buffer.
  text_renderer_device_recreated(&g.r);
  EXPECT_TRUE(g.r.raster_ready);
  EXPECT_EQ(g.r.slot_fence[0] + g.r.slot_fence[1] + g.r.slot_fence[2], 0u);
  EXPECT_TRUE(text_renderer_upload(&g.r, 0));
  EXPECT_EQ(g.r.current_slot, 1u);
  EXPECT_EQ(g.r.shown_key.revision, g.t.laid_out_revision);

  // Scissor: the panel plus 40 units, clipped to the target.
  OverlayScissor s = status_scissor(&g.t, 1280, 720);
  EXPECT_EQ(s.top, 0);
  EXPECT_GT(s.right, s.left);
  OverlayScissor tiny = status_scissor(&g.t, 1, 1);
  EXPECT_LE(tiny.right, 1);
  EXPECT_LE(tiny.bottom, 1);
}

TEST(TextRasterUpdate, RecreateWithoutAShownRasterSendsAgain) {
  ToastRig g;
  g.set("lost");
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  g.answer(job, static_cast<int32_t>(0x80004005u));  // failed: nothing shown, not retried
  status_text_update(&g.r, &g.t, g.now);
  EXPECT_FALSE(g.take_job(&job));
  text_renderer_device_recreated(&g.r);
  status_text_update(&g.r, &g.t, g.now);
  EXPECT_TRUE(g.take_job(&job));
}

TEST(TextRasterUpdate, PaletteConstants) {
  RasterRig g(kTextRendererPalette);
  PaletteOn on;
  PaletteState& p = on.p;
  palette_open(&p, 0);
  palette_type_char(&p, 'x', 0);
  palette_animate(&p, 0);
  Palette c{};
  palette_constants_fill(&g.r, &p, 3, &c);
  EXPECT_EQ(c.palette.caret, 0.0f);  // no raster shown with a line
  EXPECT_EQ(c.stride, 0u);
  EXPECT_EQ(c.textOrigin[0], 372.0f);
  EXPECT_EQ(c.textOrigin[1], 245.0f);
  EXPECT_EQ(c.travel[1], -10.0f);  // visibility 0 at the first step
  palette_text_update(&g.r, &p);
  RasterJob job;
  ASSERT_TRUE(g.take_job(&job));
  void* slot = media::core::spsc_ring_reserve(&g.r.results);
  *static_cast<RasterResult*>(slot) = RasterResult{job.width, job.height, 524, 0, 17.6f, 0.0f, 18.0f, 0};
  media::core::spsc_ring_commit(&g.r.results);
  palette_text_update(&g.r, &p);
  ASSERT_TRUE(text_renderer_upload(&g.r, 0));
  palette_constants_fill(&g.r, &p, 3, &c);
  EXPECT_EQ(c.caretX, 18.0f);
  EXPECT_EQ(c.stride, 524u);
  EXPECT_EQ(c.palette.caret, 1.0f);
  OverlayScissor s = palette_scissor(&p, 1280, 720);
  EXPECT_EQ(s.left, 640 - 404);
  EXPECT_EQ(s.right, 640 + 404);
  EXPECT_EQ(s.top, 273 - 112);
}
