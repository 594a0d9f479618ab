// The overlay programs on the headless draw path: the dock's scissor and
// what it leaves untouched, premultiplied blending and coverage alpha of the
// text overlays, rounded corners, ink where the raster lands, the audio
// visual's bands and its wave biased by 128, the meters behind its block,
// pipeline refusals, and the SIMD forms against the scalar one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <array>
#include <initializer_list>
#include <random>
#include <vector>

#include "engine/platform/cpu/cpu.h"
#include "engine/render/audio_visual.h"
#include "engine/render/control_dock.h"
#include "engine/render/kernels/overlay_kernels.h"
#include "engine/render/overlay_shaders.h"
#include "tests/gpu/gpu_draw_support.h"

using namespace media::platform;
using namespace media::render;
using media::platform::draw_test::DrawRig;

namespace {

// Gives direct write access to plane 0 of the target, and its row pitch through `pitch`. The const
// is cast away because the tests write the starting picture straight into texture memory; they do
// so before `rig.begin()`, so it is in place when the draw runs.
uint8_t* target_bytes(DrawRig& rig, uint32_t* pitch) {
  GpuPlacedFootprint layout{};
  const uint8_t* p = gpu_texture_plane(rig.target, 0, &layout);
  *pitch = layout.row_pitch;
  return const_cast<uint8_t*>(p);
}

// A pattern nobody would draw: every pixel differs from its neighbours.
void fill_pattern(DrawRig& rig) {
  // Depends on nothing but position and size, so filling again restores exactly the same bytes.
  // Tests rely on this when they compare a later draw with a `before` taken after an earlier fill.
  uint32_t pitch = 0;
  uint8_t* p = target_bytes(rig, &pitch);
  for (uint32_t y = 0; y < rig.height; ++y) {
    for (uint32_t x = 0; x < rig.width; ++x) {
      // Rows are stepped by the pitch of the texture, which may be larger than width * 4. The
      // 64-bit product keeps the offset from overflowing.
      uint8_t* px = p + uint64_t(y) * pitch + x * 4;
      px[0] = uint8_t(x * 7 + y * 3);
      px[1] = uint8_t(x * 13 + y * 29);
      // Goes below zero on larger targets and wraps into a byte: at x 300, y 100 it is -200,
      // stored as 56.
      px[2] = uint8_t(200 - x - y);
      px[3] = 255;
    }
  }
}

// `c` is in the byte order of the target, red first and alpha last.
void fill_colour(DrawRig& rig, const uint8_t c[4]) {
  uint32_t pitch = 0;
  uint8_t* p = target_bytes(rig, &pitch);
  for (uint32_t y = 0; y < rig.height; ++y) {
    for (uint32_t x = 0; x < rig.width; ++x) std::memcpy(p + uint64_t(y) * pitch + x * 4, c, 4);
  }
}

// Covers the whole target. It takes the list and the view as they stand at the call, so the tests
// build it afresh for each draw, after `rig.begin()`.
OverlayTarget target_of(DrawRig& rig) { return OverlayTarget{rig.list, rig.rtv, 0, rig.width, rig.height}; }

// Lets `dock_init` work out the geometry for the window size, then sets visibility and progress by
// hand on a copy. A test gets a given state of the dock without running any animation.
Hud dock_hud(uint32_t width, uint32_t height, float visibility) {
  DockState dock;
  dock_init(&dock, width, height, 600LL * 10000000, 1, 1.0f);
  Hud h = dock.hud;
  h.visibility = visibility;
  h.progress = 0.25f;
  return h;
}

// Pixels outside `r` keep `before`; returns how many inside changed.
uint32_t check_outside(const DrawRig& rig, const std::vector<uint8_t>& before, const GpuRect& r) {
  // These bytes are tightly packed, so the index below uses the width and not the row pitch that
  // the fill functions need.
  const std::vector<uint8_t> after = rig.bytes();
  uint32_t changed_inside = 0;
  for (uint32_t y = 0; y < rig.height; ++y) {
    for (uint32_t x = 0; x < rig.width; ++x) {
      const uint64_t i = (uint64_t(y) * rig.width + x) * 4;
      const bool differs = std::memcmp(&before[i], &after[i], 4) != 0;
      // The rectangle is half open: left 30 and right 90 take in columns 30 to 89, which is 60.
      // The casts to signed keep a negative edge from turning into a huge unsigned value.
      const bool in = int32_t(x) >= r.left && int32_t(x) < r.right && int32_t(y) >= r.top && int32_t(y) < r.bottom;
      if (in) {
        // Counts a pixel once however many channels differ. A pixel drawn with the very value it
        // already had is not counted.
        changed_inside += differs ? 1 : 0;
      } else if (differs) {
        ADD_FAILURE() << "pixel " << x << "," << y << " outside the scissor changed";
        // Stops at the first stray pixel, so that one bad scissor gives one message and not
        // thousands. The count is then only partial.
        return changed_inside;
      }
    }
  }
  return changed_inside;
}

TEST(OverlayShaders, HudScissorFollowsTheDock) {
  struct Case {
    uint32_t w, h;
    GpuRect expected;
  } cases[] = {
      // scale 1.25: centre (960, 982.5), 420 x 115 pixels either side, cut at the bottom.
      {1920, 1080, {540, 867, 1380, 1080}},
      // scale 1: centre (640, 642), 336 x 92.
      {1280, 720, {304, 550, 976, 720}},
      // scale 0.8: centre (150, 137.6), the dock wider than the window: cut at both sides.
      {300, 200, {0, 64, 300, 200}},
  };
  for (const Case& c : cases) {
    const Hud h = dock_hud(c.w, c.h, 1.0f);
    const GpuRect r = hud_scissor(h, c.w, c.h);
    EXPECT_EQ(r.left, c.expected.left) << c.w;
    EXPECT_EQ(r.top, c.expected.top) << c.w;
    EXPECT_EQ(r.right, c.expected.right) << c.w;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.w;
  }
  Hud nan = dock_hud(640, 360, 1.0f);
  // Comparisons with NaN are false and its conversion to an integer is undefined in C++, so the
  // scissor has to handle it before it makes a rectangle. The test accepts any rectangle with no
  // width.
  nan.center[0] = NAN;
  const GpuRect r = hud_scissor(nan, 640, 360);
  EXPECT_TRUE(r.right <= r.left) << "a NaN centre draws nothing";
}

TEST(OverlayShaders, HudDrawsInsideItsScissorOnly) {
  DrawRig rig(640, 360);
  OverlayPipeline hud;
  overlay_pipeline_init(&hud);
  ASSERT_EQ(hud_pipeline_create(&hud, rig.device), kHrOk);
  // A record that already holds a pipeline is refused. Filling it again would overwrite the first
  // root signature and pipeline, and nothing could release them any more.
  EXPECT_EQ(hud_pipeline_create(&hud, rig.device), kHrInvalidArg) << "created twice";
  TimelineMarks list{};
  ASSERT_TRUE(timeline_mark_add(&list, 0.5f, 1));
  // Refers into `list`, which therefore has to outlive the draws that are given `&marks`.
  const Marks& marks = list.marks;
  const Hud h = dock_hud(640, 360, 1.0f);
  const GpuRect scissor = hud_scissor(h, 640, 360);
  // An empty scissor would leave the checks below with nothing inside it to count, so the test
  // ends here if there is none.
  ASSERT_LT(scissor.left, scissor.right);

  fill_pattern(rig);
  const std::vector<uint8_t> before = rig.bytes();
  rig.begin();
  ASSERT_TRUE(hud_draw(&hud, target_of(rig), h, &marks, nullptr));
  rig.run();
  // The helper reports any change outside the scissor. The count inside is only a lower bound,
  // proving that something was drawn.
  EXPECT_GT(check_outside(rig, before, scissor), 1000u);

  // The chapter tick at 0.5 stands above the track at the dock's centre.
  const std::vector<uint8_t> with_mark = rig.bytes();
  fill_pattern(rig);
  rig.begin();
  // Same pattern and same dock, this time without marks, so the two pictures can differ only by
  // what the marks add.
  ASSERT_TRUE(hud_draw(&hud, target_of(rig), h, nullptr, nullptr));
  rig.run();
  const uint32_t x = uint32_t(h.center[0]);
  // The sample point is given in dock units, 5 above the timeline, and the offset from the centre
  // is multiplied by the scale to reach pixels.
  const uint32_t y = uint32_t(h.center[1] + (h.timelineY - 5.0f) * h.scale);
  const uint64_t i = (uint64_t(y) * rig.width + x) * 4;
  EXPECT_GT(int(with_mark[i]), int(rig.bytes()[i]) + 60) << "tick brighter than the bare panel";

  // Faded out, the dock leaves every byte as it was.
  fill_pattern(rig);
  rig.begin();
  // Zero visibility is still a successful draw: the call returns true. The refilled pattern equals
  // the one saved in `before`, so whole pictures can be compared, alpha included.
  ASSERT_TRUE(hud_draw(&hud, target_of(rig), dock_hud(640, 360, 0.0f), &marks, nullptr));
  rig.run();
  EXPECT_EQ(rig.bytes(), before);
  overlay_pipeline_release(&hud);
  // Released twice on purpose: the first call clears the record, and the second has to accept an
  // empty one.
  overlay_pipeline_release(&hud);
  EXPECT_EQ(hud.root, nullptr);
}

TEST(OverlayShaders, PipelineFailureKeepsNothing) {
  DrawRig rig(8, 8);
  {
    // A failing root signature leaves the record empty.
    OverlayPipeline p;
    overlay_pipeline_init(&p);
    // Makes just the next creation on this device fail. The same device then serves the successful
    // creation further down.
    gpu_device_fail_next_creations(rig.device, 1);
    EXPECT_EQ(audio_visual_pipeline_create(&p, rig.device), kHrOutOfMemory);
    EXPECT_EQ(p.root, nullptr);
    EXPECT_EQ(p.pipeline, nullptr);
  }
  OverlayPipeline p;
  overlay_pipeline_init(&p);
  EXPECT_EQ(audio_visual_pipeline_create(&p, nullptr), kHrInvalidArg);
  // The text overlay creator accepts only the programs that read a raster, so the dock's program
  // is an invalid argument. Both refusals leave the record empty; otherwise the creation that
  // follows would be turned down as a second one.
  EXPECT_EQ(text_overlay_pipeline_create(&p, rig.device, kOverlayHud), kHrInvalidArg);
  ASSERT_EQ(audio_visual_pipeline_create(&p, rig.device), kHrOk);
  EXPECT_EQ(audio_visual_pipeline_create(&p, rig.device), kHrInvalidArg) << "created twice";
  overlay_pipeline_release(&p);
  // An index that names no program gives null and does not read past the table.
  EXPECT_EQ(overlay_pixel_kernel(4, kSimdScalar), nullptr);
  // Only the name is read and the kernel is not run, so asking for the AVX2 form works on a
  // processor without AVX2.
  EXPECT_STREQ(overlay_pixel_kernel_named("visual", kSimdAvx2)->name, "visual");
  EXPECT_EQ(overlay_pixel_kernel_named("blit", kSimdAvx2), nullptr);
}

// A toast panel centred in a 200 x 80 target, no travel, fully shown.
Status toast_block(float visibility) {
  // Everything not set here stays zero: tone, pulse and travel. The raster's box is 6 x 4 with its
  // corner at (60, 30), so cell (0, 0) lands on pixel (60, 30) and (5, 3) on (65, 33). The stride
  // of 8 leaves two bytes per row that belong to no pixel.
  Status st{};
  st.toast.center[0] = 100.0f;
  st.toast.center[1] = 40.0f;
  st.toast.scale = 1.0f;
  st.toast.visibility = visibility;
  st.toast.halfWidth = 80.0f;
  st.toast.halfHeight = 24.0f;
  st.toast.font = 16.0f;
  st.textOrigin[0] = 60.0f;
  st.textOrigin[1] = 30.0f;
  st.textSize[0] = 6.0f;
  st.textSize[1] = 4.0f;
  st.stride = 8;
  return st;
}

// Holds a rig, one text program and its coverage buffer. The rig is a member, so it is destroyed
// after the destructor body has released the pipeline and the buffer made from its device.
struct TextRig {
  DrawRig rig{200, 80};
  OverlayPipeline pipeline{};
  GpuResource* coverage = nullptr;
  TextRig(uint32_t program) {
    overlay_pipeline_init(&pipeline);
    // EXPECT and not ASSERT, because the fatal macros of GoogleTest return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(text_overlay_pipeline_create(&pipeline, rig.device, program), kHrOk);
    EXPECT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapUpload, gpu_buffer_desc(4096), kStateGenericRead,
                                            &coverage), kHrOk);
  }
  ~TextRig() {
    overlay_pipeline_release(&pipeline);
    gpu_release(coverage);
  }
  // Raster of stride 8 at byte offset 256: `cells` set (x, y, value).
  void set_coverage(std::initializer_list<std::array<uint8_t, 3>> cells) {
    void* data = nullptr;
    ASSERT_EQ(gpu_resource_map(coverage, &data), kHrOk);
    // Clears the whole buffer first, so each call replaces the raster and no ink from an earlier
    // call remains.
    std::memset(data, 0, 4096);
    // Cell (5, 3) goes to byte 256 + 3 * 8 + 5 = 285. The 256 and the 8 have to match the offset
    // passed in `draw` and the stride in the block.
    for (const auto& c : cells) static_cast<uint8_t*>(data)[256 + c[1] * 8 + c[0]] = c[2];
    gpu_resource_unmap(coverage);
  }
  // `block` is untyped: it must be a `Status` or a `Palette` to match the program given to the
  // constructor.
  void draw(const void* block, const GpuRect& scissor) {
    rig.begin();
    ASSERT_TRUE(text_overlay_draw(&pipeline, target_of(rig), block, coverage, 256, scissor));
    rig.run();
  }
};

// Straight colour c with coverage a over a premultiplied (r, g, b, alpha).
void over(float* p, float r, float g, float b, float a) {
  // The source colour is multiplied by its coverage here, while `p` is already premultiplied and
  // is only dimmed by 1 - a. Layers are therefore applied from the bottom up.
  p[0] = r * a + p[0] * (1 - a);
  p[1] = g * a + p[1] * (1 - a);
  p[2] = b * a + p[2] * (1 - a);
  p[3] = a + p[3] * (1 - a);
}

TEST(OverlayShaders, StatusBlendsPremultipliedWithCoverageAlpha) {
  TextRig t(kOverlayStatus);
  // The cells cover full ink, half ink and the last cell of the 6 x 4 box, which catches an error
  // of one at its far edge.
  t.set_coverage({{{0, 0, 255}}, {{1, 0, 128}}, {{5, 3, 255}}});
  const uint8_t dst[4] = {200, 100, 50, 255};
  fill_colour(t.rig, dst);
  const Status st = toast_block(1.0f);
  t.draw(&st, GpuRect{0, 0, 200, 80});
  // Deep inside the panel: the shadow (0.22) under the panel (0.8) and the
  // text (coverage) over both, blended over the target premultiplied.
  auto expected = [&](float c, int channel) {
    float p[4] = {0, 0, 0, 0};
    over(p, 0, 0, 0, 0.22f);
    over(p, 0.07f, 0.08f, 0.1f, 0.8f);
    over(p, 1, 1, 1, c);
    const float d = channel == 3 ? 1.0f : dst[channel] / 255.0f;
    return int(std::lround((p[channel] + d * (1 - p[3])) * 255.0f));
  };
  struct Case {
    uint32_t x, y;
    float c;
  } cases[] = {{60, 30, 1.0f}, {61, 30, 128 / 255.0f}, {62, 30, 0.0f}, {65, 33, 1.0f}, {64, 33, 0.0f}};
  for (const Case& c : cases) {
    const uint8_t* px = t.rig.pixel(c.x, c.y);
    // One step of tolerance allows for rounding to bytes.
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(int(px[ch]), expected(c.c, ch), 1) << c.x << "," << c.y << " ch " << ch;
  }
  // Outside the raster's box no ink: the byte past textSize in the stride is ignored.
  t.set_coverage({{{6, 0, 255}}});
  fill_colour(t.rig, dst);
  t.draw(&st, GpuRect{0, 0, 200, 80});
  EXPECT_NEAR(int(t.rig.pixel(66, 30)[0]), expected(0.0f, 0), 1);

  // The travel moves panel and ink together.
  Status moved = st;
  moved.travelY = -5.0f;
  t.set_coverage({{{0, 0, 255}}});
  fill_colour(t.rig, dst);
  t.draw(&moved, GpuRect{0, 0, 200, 80});
  // Row 30 moved by -5 is row 25, where full ink gives pure white. Row 30 still lies under the
  // moved panel but without ink, so it is dark, near 45.
  EXPECT_EQ(int(t.rig.pixel(60, 25)[0]), 255);
  EXPECT_LT(int(t.rig.pixel(60, 30)[0]), 100);

  // Without a raster shown (stride 0) the coverage is not read.
  Status bare = st;
  // The buffer still holds full ink at cell (0, 0), so reading it would turn pixel (60, 30) white.
  // The bare panel value shows that the stride is checked first.
  bare.stride = 0;
  fill_colour(t.rig, dst);
  t.draw(&bare, GpuRect{0, 0, 200, 80});
  EXPECT_NEAR(int(t.rig.pixel(60, 30)[0]), expected(0.0f, 0), 1);
}

TEST(OverlayShaders, RoundedCornersAndScissor) {
  TextRig t(kOverlayStatus);
  // An empty raster keeps the alpha values below to those of the panel and its shadow.
  t.set_coverage({});
  const uint8_t clear[4] = {0, 0, 0, 0};
  const Status st = toast_block(1.0f);
  // Starts from alpha 0, so the alpha read back is that of the overlay alone. Inside the panel it
  // is about 0.844 * 255 = 215, hence the limits of 200.
  fill_colour(t.rig, clear);
  t.draw(&st, GpuRect{0, 0, 200, 80});
  // The panel spans x 20..180, y 16..64 with corners of radius 14.
  const int mid_edge = t.rig.pixel(100, 17)[3];
  // The circle of this corner is centred at (34, 30). The centre of pixel (20, 16) is 13.5 away on
  // both axes, or 19.1 in all, well beyond the radius of 14. Pixel (25, 21) is 8.5 away on both,
  // or 12.0, and so inside.
  const int corner = t.rig.pixel(20, 16)[3];
  const int inside_corner = t.rig.pixel(25, 21)[3];
  EXPECT_GT(mid_edge, 200);
  EXPECT_LT(corner, 80) << "the corner is cut round";
  EXPECT_GT(inside_corner, 200);

  // A scissor leaves the pattern outside it unchanged.
  fill_pattern(t.rig);
  const std::vector<uint8_t> before = t.rig.bytes();
  const GpuRect scissor{30, 20, 90, 50};
  t.draw(&st, scissor);
  // The scissor lies wholly within the panel, so each of its 1800 pixels must change, not just
  // some.
  EXPECT_EQ(check_outside(t.rig, before, scissor), 60u * 30u);
  // A scissor off the target records nothing.
  t.rig.begin();
  // The target ends at x 200, so nothing of a scissor from 300 to 400 is left after cutting. False
  // tells the caller that no draw was recorded, and the list still has to run cleanly without one.
  EXPECT_FALSE(text_overlay_draw(&t.pipeline, target_of(t.rig), &st, t.coverage, 256, GpuRect{300, 0, 400, 80}));
  t.rig.run();
}

TEST(OverlayShaders, PaletteInkAndCaretFollowTravel) {
  TextRig t(kOverlayPalette);
  t.set_coverage({{{2, 1, 255}}});
  Palette pb{};
  pb.palette.center[0] = 100.0f;
  pb.palette.center[1] = 40.0f;
  pb.palette.scale = 1.0f;
  pb.palette.visibility = 1.0f;
  pb.palette.halfWidth = 90.0f;
  pb.palette.halfHeight = 28.0f;
  pb.palette.caret = 1.0f;
  pb.palette.font = 22.0f;
  pb.textOrigin[0] = 50.0f;
  pb.textOrigin[1] = 20.0f;
  pb.textSize[0] = 8.0f;
  pb.textSize[1] = 20.0f;
  pb.caretX = 6.0f;
  pb.stride = 8;
  pb.travel[0] = 3.0f;
  pb.travel[1] = -2.0f;
  const uint8_t dst[4] = {0, 0, 0, 255};
  fill_colour(t.rig, dst);
  t.draw(&pb, GpuRect{0, 0, 200, 80});
  // 50 + 2 + 3 = 55 across and 20 + 1 - 2 = 19 down.
  EXPECT_EQ(int(t.rig.pixel(55, 19)[0]), 255) << "ink at textOrigin + (2, 1) + travel";
  EXPECT_LT(int(t.rig.pixel(52, 21)[0]), 60) << "no ink where the raster lands without travel";
  // The caret: accent bar at textOrigin.x + travel.x + caretX, within the box's middle rows.
  const uint8_t* caret = t.rig.pixel(59, 28);
  EXPECT_GT(int(caret[2]), 200);
  EXPECT_LT(int(caret[0]), 140);
  // The same pixel without the caret must fall back to the dark panel, which proves that the bar
  // and not the background was bright.
  pb.palette.caret = 0.0f;
  fill_colour(t.rig, dst);
  t.draw(&pb, GpuRect{0, 0, 200, 80});
  EXPECT_LT(int(t.rig.pixel(59, 28)[2]), 60);
}

// Bands, level and peak stay zero. The wave cannot be left at zero, since its bytes are biased: a
// zero byte means -128, the far end of the swing, and not silence.
Visual visual_block(uint32_t w, uint32_t h) {
  Visual v{};
  v.size[0] = float(w);
  v.size[1] = float(h);
  v.scale = 1.0f;
  for (uint32_t& word : v.wave) word = 0x80808080u;  // silence: every column at 128
  return v;
}

// Four bands share a word, lowest byte first: band 5 goes to word 1, shifted by 8. The value is
// ORed in, so the band has to be zero beforehand.
void set_band(Visual* v, uint32_t i, uint8_t b) { v->bands[i >> 2] |= uint32_t(b) << ((i & 3u) * 8); }
void set_column(Visual* v, uint32_t c, uint8_t lo, uint8_t hi) {
  // Two columns share a word, each with its minimum in the low byte and its maximum above. The
  // half is cleared first because silence is not zero. Column 40 is the low half of word 20, and
  // (128, 255) turns 0x80808080 into 0x8080FF80.
  v->wave[c >> 1] &= ~(0xFFFFu << ((c & 1u) * 16));
  v->wave[c >> 1] |= (uint32_t(lo) | uint32_t(hi) << 8) << ((c & 1u) * 16);
}

TEST(OverlayShaders, VisualBandsAndWaveBiasedBy128) {
  DrawRig rig(320, 200);
  OverlayPipeline p;
  overlay_pipeline_init(&p);
  ASSERT_EQ(audio_visual_pipeline_create(&p, rig.device), kHrOk);
  Visual v = visual_block(320, 200);
  set_band(&v, 5, 255);
  set_column(&v, 40, 128, 255);  // up to +127/128 of the strip's reach
  fill_pattern(rig);
  rig.begin();
  ASSERT_TRUE(audio_visual_draw(&p, target_of(rig), v));
  rig.run();
  // Layout: bands from x 25.6 to 281.6 (8 px each), standing on y 128 and up to 92 px;
  // wave columns 3.2 px wide around y 164 with a reach of 18 px.
  const float band_x = 25.6f + 8.0f * 5.5f;
  // Sum of red, green and blue, from 0 to 765, at the pixel that contains the point.
  auto lum = [&](float x, float y) {
    const uint8_t* px = rig.pixel(uint32_t(x), uint32_t(y));
    return int(px[0]) + int(px[1]) + int(px[2]);
  };
  EXPECT_GT(lum(band_x, 120), 300) << "a full band is lit";
  // A full band reaches up from 128 by 92 px to row 36, so row 40 is just below its top.
  EXPECT_GT(lum(band_x, 40), 300) << "up to its reach";
  EXPECT_LT(lum(band_x + 8.0f, 120), 150) << "its empty neighbour is not";
  // The middle of column 40: 25.6 + 129.6 = 155.2. Its maximum of 127 / 128 of 18 px reaches to
  // about row 146, so row 152 is lit. Adding 6.4 further on moves two columns over, to a silent
  // one.
  const float column_x = 25.6f + 3.2f * 40.5f;
  EXPECT_GT(lum(column_x, 164 - 12), 300) << "the column reaches up";
  EXPECT_LT(lum(column_x, 164 + 6), 150) << "but not down (minimum 128 is zero)";
  EXPECT_LT(lum(column_x + 6.4f, 164 - 12), 150) << "a silent column is a line at the centre";
  EXPECT_GT(lum(column_x + 6.4f, 164), 200) << "(a one-pixel line over two rows)";
  // Blending off: every pixel is opaque, none of the pattern shows through.
  for (uint32_t y = 0; y < rig.height; y += 7) {
    for (uint32_t x = 0; x < rig.width; x += 5) ASSERT_EQ(rig.pixel(x, y)[3], 255);
  }
  // A 1 x 1 window draws without error.
  DrawRig tiny(1, 1);
  // A second record is needed because a pipeline belongs to the device that made it, and `tiny`
  // has its own.
  OverlayPipeline q;
  overlay_pipeline_init(&q);
  ASSERT_EQ(audio_visual_pipeline_create(&q, tiny.device), kHrOk);
  tiny.begin();
  ASSERT_TRUE(audio_visual_draw(&q, target_of(tiny), visual_block(1, 1)));
  tiny.run();
  EXPECT_EQ(tiny.pixel(0, 0)[3], 255);
  // Both records are released by hand before the rigs that own their devices go out of scope.
  overlay_pipeline_release(&q);
  overlay_pipeline_release(&p);
}

TEST(OverlayShaders, VisualConstantsMetersAndBias) {
  VisualMeters m;
  visual_meters_init(&m);
  VisualFeed feed{};
  feed.level = 0.5f;
  feed.peak = 0.8f;
  feed.band[0] = 255;
  feed.band[1] = 100;
  feed.wave_min[0] = -128;
  feed.wave_max[0] = 127;
  feed.wave_min[1] = -10;
  feed.wave_max[1] = 20;
  // In order: width, height, scale, gain, paused and muted.
  VisualInputs in{640, 360, 1.5f, 1.0f, 0, 0};
  Visual v;
  constexpr int64_t s = 10000000;
  // The first call on fresh meters takes the level, peak and bands of the feed at once, with no
  // rise over time.
  visual_constants(&m, feed, in, 3601 * s, &v);
  EXPECT_EQ(v.size[0], 640.0f);
  // The clock wraps each hour: 3601 s leaves 1 s.
  EXPECT_FLOAT_EQ(v.clockTime, 1.0f);
  EXPECT_EQ(v.scale, 1.5f);
  EXPECT_EQ(v.dim, 0.0f);
  EXPECT_EQ(v.bands[0] & 0xFFFFu, 255u | (100u << 8));
  // Column 0: -128 + 128 = 0 and 127 + 128 = 255; column 1: 118 and 148.
  EXPECT_EQ(v.wave[0], 0xFF00u | ((118u | (148u << 8)) << 16));
  EXPECT_FLOAT_EQ(v.level, 0.5f);
  EXPECT_FLOAT_EQ(v.peak, 0.8f);

  // Silence 50 ms later: the meters fall by 1.6 x 0.05; paused they hold.
  VisualFeed quiet{};
  // The meters keep their values and the time of the last call in `m`, so this call falls from the
  // first one: 1.0 goes to 0.92, which is stored as 235.
  visual_constants(&m, quiet, in, 3601 * s + s / 20, &v);
  EXPECT_NEAR(m.band[0], 1.0f - 0.08f, 1e-5);
  EXPECT_NEAR(v.level, 0.5f - 0.08f, 1e-5);
  EXPECT_EQ(v.bands[0] & 0xFFu, uint32_t(std::lround((1.0f - 0.08f) * 255.0f)));
  in.paused = 1;
  // Another 50 ms pass on the clock. Without the hold the band would drop to 0.84.
  visual_constants(&m, quiet, in, 3601 * s + s / 10, &v);
  EXPECT_NEAR(m.band[0], 1.0f - 0.08f, 1e-5);
  EXPECT_EQ(v.dim, 1.0f);

  // Half the gain: -6.02 dB lowers each band by 6.02 x 3.27 / 255 and scales the wave.
  visual_meters_init(&m);
  in = VisualInputs{640, 360, 1.0f, 0.5f, 0, 0};
  visual_constants(&m, feed, in, 0, &v);
  // 20 * log10(0.5) is -6.02 dB; times 3.27 and over 255 this is -0.077, so the full band ends at
  // about 0.923. The meters were started again above because the old values and the later time
  // would otherwise carry over.
  const float offset = 20.0f * std::log10(0.5f) * 3.2692308f / 255.0f;
  EXPECT_NEAR(m.band[0], 1.0f + offset, 1e-6);
  EXPECT_EQ(v.wave[0] & 0xFFFFu, 64u | (192u << 8));  // round(-64) + 128, round(63.5) + 128
  // Muted: gain 0 gives no bands, a flat wave and the muted dim.
  visual_meters_init(&m);
  in = VisualInputs{640, 360, 1.0f, 0.0f, 0, 1};
  // The logarithm of a zero gain is minus infinity, so this checks that the bands come out as
  // exactly zero.
  visual_constants(&m, feed, in, 0, &v);
  EXPECT_EQ(v.bands[0], 0u);
  EXPECT_EQ(v.wave[0], 0x80808080u);
  EXPECT_FLOAT_EQ(v.dim, 0.6f);
}

// ---- forms ----------------------------------------------------------------------

// Bindings for one program as a draw would see them: constants at the
// signature's offsets and the coverage as the root view.
struct FormBench {
  // Only the device of this rig is used. The kernels are called directly on the bindings, with no
  // draw and no target.
  DrawRig rig{8, 8};
  OverlayPipeline pipeline{};
  GpuResource* coverage = nullptr;
  GpuBindings bindings{};
  FormBench(uint32_t program) {
    overlay_pipeline_init(&pipeline);
    if (program == kOverlayHud) {
      EXPECT_EQ(hud_pipeline_create(&pipeline, rig.device), kHrOk);
    }
    if (program == kOverlayStatus || program == kOverlayPalette) {
      EXPECT_EQ(text_overlay_pipeline_create(&pipeline, rig.device, program), kHrOk);
    }
    if (program == kOverlayVisual) {
      EXPECT_EQ(audio_visual_pipeline_create(&pipeline, rig.device), kHrOk);
    }
    EXPECT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapUpload, gpu_buffer_desc(65536), kStateGenericRead,
                                            &coverage), kHrOk);
    // The root signature is borrowed from the pipeline, so the bindings are valid only while this
    // bench lives.
    bindings.root = pipeline.root;
    bindings.parameters[1].resource = coverage;
  }
  ~FormBench() {
    overlay_pipeline_release(&pipeline);
    gpu_release(coverage);
  }
};

TEST(OverlayShaders, SimdFormsEqualScalar) {
  const GpuPixelKernel* scalar = kernels::overlay_kernels_scalar();
  // A null entry stands for a form this processor cannot run, and the loops skip it. SSE2 needs no
  // check, being part of every x86-64 processor.
  const GpuPixelKernel* forms[2] = {kernels::overlay_kernels_sse2(),
                                    cpu_simd_level() >= kSimdAvx2 ? kernels::overlay_kernels_avx2() : nullptr};
  // A fixed seed repeats the same cases on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
  for (uint32_t program = 0; program < kOverlayPrograms; ++program) {
    FormBench fb(program);
    void* data = nullptr;
    ASSERT_EQ(gpu_resource_map(fb.coverage, &data), kHrOk);
    for (uint32_t i = 0; i < 65536; ++i) static_cast<uint8_t*>(data)[i] = uint8_t(rng());
    gpu_resource_unmap(fb.coverage);
    for (uint32_t trial = 0; trial < 12; ++trial) {
      uint32_t* k = fb.bindings.constants;
      // The blocks differ from trial to trial and need not fill the constants, so nothing may
      // remain from the one before.
      std::memset(k, 0, sizeof fb.bindings.constants);
      if (program == kOverlayHud) {
        Hud h = dock_hud(uint32_t(uni(200, 1920)), uint32_t(uni(200, 1080)), uni(0, 1));
        h.hover = uni(0, 1);
        h.pulse = uni(0, 1);
        h.energy = uni(0, 1);
        h.freeze = 1 - h.energy;
        h.focus = float(trial % 3);
        h.volumeVisibility = uni(0, 1);
        h.volumeHalfWidth = trial % 2 ? 60.0f : 0.0f;
        h.volumeX = 104.0f;
        h.volume = uni(0, 1);
        h.loopMarks = trial % 2 ? 0x90004000u : 0;
        h.scale = uni(0.8f, 2.5f);
        std::memcpy(k, &h, sizeof h);
        // Written after the dock's block, so that these words keep their random 16-bit values.
        for (uint32_t w = 32; w < 64; ++w) k[w] = uint32_t(rng()) & 0xFFFFu;  // marks and bookmarks
      } else if (program == kOverlayStatus) {
        Status st = toast_block(uni(0, 1));
        st.toast.scale = uni(0.8f, 2.0f);
        st.toast.tone = float(trial % 4);
        st.toast.pulse = uni(0, 1);
        st.textSize[0] = 200;
        st.textSize[1] = 60;
        // 60 rows of 256 bytes need 15360, well within the 65536 bytes of coverage.
        st.stride = 256;
        st.travelY = -uni(0, 10);
        std::memcpy(k, &st, sizeof st);
      } else if (program == kOverlayPalette) {
        Palette pb{};
        pb.palette.center[0] = 100;
        pb.palette.center[1] = 40;
        pb.palette.scale = uni(0.8f, 2.0f);
        pb.palette.visibility = uni(0, 1);
        pb.palette.halfWidth = 90;
        pb.palette.halfHeight = 28;
        pb.palette.denied = uni(0, 1);
        pb.palette.caret = float(trial % 2);
        pb.palette.matches = float(trial % 3);
        pb.textOrigin[0] = 20;
        pb.textOrigin[1] = 15;
        pb.textSize[0] = 160;
        pb.textSize[1] = 50;
        pb.caretX = uni(0, 160);
        pb.stride = 160;
        pb.travel[0] = 3;
        pb.travel[1] = -4;
        std::memcpy(k, &pb, sizeof pb);
      } else {
        Visual v = visual_block(uint32_t(uni(16, 400)), uint32_t(uni(16, 300)));
        for (uint32_t& w : v.bands) w = uint32_t(rng());
        // Random words also give columns whose minimum lies above the maximum. The forms have to
        // agree on those as well.
        for (uint32_t& w : v.wave) w = uint32_t(rng());
        v.level = uni(0, 1);
        v.peak = uni(0, 1);
        v.dim = uni(0, 1);
        v.clockTime = uni(0, 3600);
        std::memcpy(k, &v, sizeof v);
      }
      // Spans of every length at rows and columns across the program's area.
      for (uint32_t count = 1; count <= kGpuSpanMax; count += (count < 10 ? 1 : 13)) {
        GpuSpan span{};
        span.count = count;
        for (int32_t y = 0; y < 120; y += 3) {
          // Starts left of the target as well, so negative pixel positions are covered.
          span.x = int32_t(uni(-10, 300));
          span.y = y;
          float ref[kGpuSpanMax * 4], got[kGpuSpanMax * 4];
          scalar[program].span(fb.bindings, span, ref);
          for (const GpuPixelKernel* f : forms) {
            if (f == nullptr) continue;
            f[program].span(fb.bindings, span, got);
            for (uint32_t i = 0; i < count * 4; ++i) {
              uint32_t a = 0, b = 0;
              // Compares bit patterns. As floats, 0 and -0 would count as equal, and two identical
              // NaNs as different.
              std::memcpy(&a, &ref[i], 4);
              std::memcpy(&b, &got[i], 4);
              ASSERT_EQ(a, b) << scalar[program].name << " pixel " << span.x + int32_t(i / 4) << "," << y
                              << " channel " << i % 4 << " of " << count;
            }
          }
        }
      }
    }
  }
}

// The row-span path (with its vectorised premultiplied blend) against the
// quad path (each pixel through the plain blend) on the same pattern.
TEST(OverlayShaders, SpanAndQuadPathsGiveTheSameBytes) {
  for (uint32_t program : {uint32_t(kOverlayHud), uint32_t(kOverlayVisual)}) {
    DrawRig rig(320, 200);
    OverlayPipeline p;
    overlay_pipeline_init(&p);
    ASSERT_EQ(program == kOverlayHud ? hud_pipeline_create(&p, rig.device) : audio_visual_pipeline_create(&p, rig.device),
              kHrOk);
    const GpuPixelKernel* k = overlay_pixel_kernel(program, cpu_simd_level());
    // The same kernel with its span entries left null, which forces the draw through the quad
    // entry.
    const GpuPixelKernel quads{k->name, 0, k->quad, nullptr};
    const GpuDrawBytecode vs = gpu_vertex_bytecode(overlay_vertex_kernel());
    const GpuDrawBytecode ps = gpu_pixel_bytecode(&quads);
    // Apart from the pixel kernel the state must match that of the real pipeline, including the
    // blend: premultiplied for the dock, off for the visual.
    const GpuGraphicsPipelineDesc desc{p.root, &vs, sizeof vs, &ps, sizeof ps,
                                       uint8_t(program == kOverlayHud ? kBlendPremultiplied : kBlendOff),
                                       kColourWriteAll, kTopologyTypeTriangle, kFormatR8G8B8A8Unorm, 1};
    // Borrows the root signature of `p` and owns only its pipeline. That is why just the pipeline
    // is released at the end: releasing the whole record would give up the root twice.
    OverlayPipeline q{p.root, nullptr};
    ASSERT_EQ(gpu_graphics_pipeline_create(rig.device, desc, &q.pipeline), kHrOk);
    // Partial visibility makes the blend mix in the target, so a difference in blending shows in
    // the bytes.
    Hud h = dock_hud(320, 200, 0.8f);
    h.volumeHalfWidth = 30.0f;
    h.volumeVisibility = 1.0f;
    Visual v = visual_block(320, 200);
    for (uint32_t i = 0; i < 8; ++i) v.bands[i] = 0x9040F020u + i;
    std::vector<uint8_t> out[2];
    for (int path = 0; path < 2; ++path) {
      // Both paths need the same starting picture, because the blended result depends on what was
      // there.
      fill_pattern(rig);
      rig.begin();
      const OverlayPipeline* use = path == 0 ? &p : &q;
      ASSERT_TRUE(program == kOverlayHud ? hud_draw(use, target_of(rig), h, nullptr, nullptr)
                                         : audio_visual_draw(use, target_of(rig), v));
      rig.run();
      out[path] = rig.bytes();
    }
    EXPECT_EQ(out[0], out[1]) << k->name;
    gpu_release(q.pipeline);
    overlay_pipeline_release(&p);
  }
}

// The toast blended straight into the target (interior chunks sharing one
// paint, chunks out of reach untouched) against the quad path's per-pixel
// blend of the same program, with ink in the raster and the panel at
// scales where the interior, its edges, the icon and the raster's borders
// all fall inside chunks and across them.
TEST(OverlayShaders, StatusOverTheTargetEqualsThePerPixelBlend) {
  DrawRig rig(320, 120);
  OverlayPipeline p;
  overlay_pipeline_init(&p);
  ASSERT_EQ(text_overlay_pipeline_create(&p, rig.device, kOverlayStatus), kHrOk);
  const GpuPixelKernel* k = overlay_pixel_kernel(kOverlayStatus, cpu_simd_level());
  // Without this entry both pipelines could take the same per-pixel way, and the comparison would
  // prove nothing.
  ASSERT_NE(k->span_over_rgba8, nullptr);
  const GpuPixelKernel quads{k->name, 0, k->quad, nullptr};
  const GpuDrawBytecode vs = gpu_vertex_bytecode(overlay_vertex_kernel());
  const GpuDrawBytecode ps = gpu_pixel_bytecode(&quads);
  const GpuGraphicsPipelineDesc desc{p.root, &vs, sizeof vs, &ps, sizeof ps, kBlendPremultiplied, kColourWriteAll,
                                     kTopologyTypeTriangle, kFormatR8G8B8A8Unorm, 1};
  OverlayPipeline q{p.root, nullptr};
  ASSERT_EQ(gpu_graphics_pipeline_create(rig.device, desc, &q.pipeline), kHrOk);
  GpuResource* coverage = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapUpload, gpu_buffer_desc(65536), kStateGenericRead,
                                          &coverage), kHrOk);
  void* data = nullptr;
  ASSERT_EQ(gpu_resource_map(coverage, &data), kHrOk);
  std::mt19937 rng(11);
  // Three bytes of every seven are empty, so ink and gaps alternate within a chunk. 144 is not a
  // multiple of 7, so the gaps also shift from row to row.
  for (uint32_t i = 0; i < 65536; ++i) static_cast<uint8_t*>(data)[i] = (i % 7 < 3) ? 0 : uint8_t(rng());
  gpu_resource_unmap(coverage);
  struct Case {
    float scale, pulse, visibility, travel, origin_x;
  } cases[] = {{1.0f, 0.0f, 1.0f, 0.0f, 90.0f}, {1.25f, 1.0f, 0.7f, -3.0f, 93.0f}, {0.8f, 0.4f, 1.0f, 0.0f, 101.5f},
               {2.0f, 0.2f, 0.35f, -7.0f, 40.0f}};
  for (const Case& c : cases) {
    Status st = toast_block(c.visibility);
    st.toast.center[0] = 161.3f;
    st.toast.center[1] = 60.0f;
    st.toast.scale = c.scale;
    st.toast.halfWidth = 120.0f;
    st.toast.pulse = c.pulse;
    st.toast.tone = 2.0f;
    st.textOrigin[0] = c.origin_x;
    st.textOrigin[1] = 48.0f;
    // An odd width, so the raster ends inside a chunk; the stride of 144 leaves three unused bytes
    // per row.
    st.textSize[0] = 141.0f;
    st.textSize[1] = 24.0f;
    st.stride = 144;
    st.travelY = c.travel;
    std::vector<uint8_t> out[2];
    for (int path = 0; path < 2; ++path) {
      fill_pattern(rig);
      rig.begin();
      ASSERT_TRUE(text_overlay_draw(path == 0 ? &p : &q, target_of(rig), &st, coverage, 0, GpuRect{0, 0, 320, 120}));
      rig.run();
      out[path] = rig.bytes();
    }
    EXPECT_EQ(out[0], out[1]) << "scale " << c.scale;
  }
  gpu_release(coverage);
  gpu_release(q.pipeline);
  overlay_pipeline_release(&p);
}

// The byte entries of every form against the scalar form's over the same
// target bytes: Status blended, Visual stored.
TEST(OverlayShaders, SimdByteEntriesEqualScalar) {
  const GpuPixelKernel* scalar = kernels::overlay_kernels_scalar();
  const GpuPixelKernel* forms[2] = {kernels::overlay_kernels_sse2(),
                                    cpu_simd_level() >= kSimdAvx2 ? kernels::overlay_kernels_avx2() : nullptr};
  std::mt19937 rng(5);
  for (uint32_t program : {uint32_t(kOverlayStatus), uint32_t(kOverlayVisual)}) {
    FormBench fb(program);
    void* data = nullptr;
    ASSERT_EQ(gpu_resource_map(fb.coverage, &data), kHrOk);
    // Every fifth byte is empty, so spans meet both ink and gaps.
    for (uint32_t i = 0; i < 65536; ++i) static_cast<uint8_t*>(data)[i] = (i % 5 == 0) ? 0 : uint8_t(rng());
    gpu_resource_unmap(fb.coverage);
    std::memset(fb.bindings.constants, 0, sizeof fb.bindings.constants);
    if (program == kOverlayStatus) {
      Status st = toast_block(0.9f);
      st.toast.scale = 1.3f;
      st.toast.pulse = 0.5f;
      st.textOrigin[0] = 30.0f;
      st.textOrigin[1] = 28.0f;
      st.textSize[0] = 140;
      st.textSize[1] = 30;
      st.stride = 144;
      std::memcpy(fb.bindings.constants, &st, sizeof st);
    } else {
      Visual v = visual_block(333, 120);
      for (uint32_t& w : v.bands) w = uint32_t(rng());
      for (uint32_t& w : v.wave) w = uint32_t(rng());
      v.level = 0.4f;
      v.peak = 0.7f;
      std::memcpy(fb.bindings.constants, &v, sizeof v);
    }
    // Lengths below a vector, a full one of eight, one with a remainder and a long run.
    for (uint32_t count : {1u, 3u, 8u, 13u, 64u}) {
      for (int32_t y = 0; y < 120; y += 5) {
        GpuSpan span{};
        span.count = count;
        // The cast comes before the subtraction so that positions from -10 to 289 stay signed.
        span.x = int32_t(rng() % 300) - 10;
        span.y = y;
        uint8_t start[kGpuSpanMax * 4], ref[kGpuSpanMax * 4], got[kGpuSpanMax * 4];
        for (uint8_t& b : start) b = uint8_t(rng());
        std::memcpy(ref, start, sizeof ref);
        // The status entry blends over the bytes it is given, while the visual one simply stores,
        // so each program is tested through its own entry.
        const GpuSpanRgba8Entry ref_entry =
            program == kOverlayStatus ? scalar[program].span_over_rgba8 : scalar[program].span_rgba8;
        ASSERT_NE(ref_entry, nullptr);
        ref_entry(fb.bindings, span, ref);
        for (const GpuPixelKernel* f : forms) {
          if (f == nullptr) continue;
          // The blend works in place, so each form needs the starting bytes again.
          std::memcpy(got, start, sizeof got);
          (program == kOverlayStatus ? f[program].span_over_rgba8 : f[program].span_rgba8)(fb.bindings, span, got);
          // Compares the whole buffer and not just the first `count` pixels, so a form that writes
          // past the end of its span is caught too.
          ASSERT_EQ(0, std::memcmp(ref, got, sizeof ref)) << scalar[program].name << " at " << span.x << "," << y
                                                          << " of " << count;
        }
      }
    }
  }
}

}  // namespace
