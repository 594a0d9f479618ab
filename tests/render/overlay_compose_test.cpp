// The overlays in the presenter's composition on the headless target: a
// 1080p frame with a toast and the palette (real raster threads) shows
// their text ink where the coverage lands at textOrigin, within a pixel,
// and the picture's pattern unchanged outside the scissors; the audio
// visual covers the whole target in music mode; the pass's redraw decision
// follows the overlays; the overlays survive a device recreate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio/audio_visualiser.h"
#include "engine/base/arena.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/presenter_overlays.h"
#include "engine/subtitles/glyph_atlas.h"
#include "engine/subtitles/subtitle_cues.h"
#include "tests/presenter/presenter_rig.h"
#include "tests/tools/shown_pattern.h"

using namespace velio_test;
using media::core::text_view;

namespace {
media::core::TextView compose_tv(const char* s) { return text_view(s, std::strlen(s)); }
}  // namespace

namespace {

constexpr uint32_t kComposeW = 1920, kComposeH = 1080;

struct ComposeRig {
  PresenterRig rig;
  media::core::Arena arena;
  bool ok = false;

  ComposeRig() {
    media::core::arena_construct(&arena);
    ok = rig.open(kComposeW, kComposeH, kComposeW, kComposeH) && media::core::arena_init(&arena, 8ll << 20);
    if (!ok) return;
    PlayerView* v = rig.view.get();
    v->dock_enabled = 0;
    media::test::fill_shown_pattern(v, kComposeW, kComposeH);
  }
  ~ComposeRig() {
    rig.view.reset();
    media::core::arena_release(&arena);
  }
  PlayerView* view() { return rig.view.get(); }

  // Runs UI ticks until `done` holds (bounded in time).
  template <class F>
  bool tick_until(F done) {
    for (const auto end = wait_end(); before(end);) {
      overlays_ui_tick(view(), clock_now_100ns());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

struct Box {
  int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  void add(int32_t x, int32_t y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
  bool empty() const { return right < left; }
};

// Ink of a raster (coverage above one half), moved to where it lands.
Box coverage_ink(const TextRenderer& r, int32_t ox, int32_t oy) {
  Box b;
  for (uint32_t y = 0; y < r.shown.height; ++y) {
    for (uint32_t x = 0; x < r.shown.width; ++x) {
      if (r.coverage[uint64_t(y) * r.shown.stride + x] > 128) b.add(ox + int32_t(x), oy + int32_t(y));
    }
  }
  return b;
}

// Ink in the frame: pixels whose darkest channel is bright, inside a box.
Box frame_ink(const std::vector<uint8_t>& frame, int32_t x0, int32_t y0, int32_t w, int32_t h) {
  Box b;
  for (int32_t y = std::max(y0, 0); y < std::min(y0 + h, int32_t(kComposeH)); ++y) {
    for (int32_t x = std::max(x0, 0); x < std::min(x0 + w, int32_t(kComposeW)); ++x) {
      const uint8_t* px = &frame[(uint64_t(y) * kComposeW + x) * 4];
      if (std::min({px[0], px[1], px[2]}) > 148) b.add(x, y);
    }
  }
  return b;
}

void expect_near(const Box& a, const Box& b, const char* what) {
  ASSERT_FALSE(a.empty()) << what;
  ASSERT_FALSE(b.empty()) << what;
  EXPECT_LE(std::abs(a.left - b.left), 1) << what;
  EXPECT_LE(std::abs(a.top - b.top), 1) << what;
  EXPECT_LE(std::abs(a.right - b.right), 1) << what;
  EXPECT_LE(std::abs(a.bottom - b.bottom), 1) << what;
}

bool inside(const OverlayScissor& s, int32_t x, int32_t y) {
  return x >= s.left && x < s.right && y >= s.top && y < s.bottom;
}

}  // namespace

TEST(OverlayCompose, ToastAndPaletteInkAtTheirOriginsAndThePatternElsewhere) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  ASSERT_TRUE(presenter_enable_status(v, &g.arena));
  ASSERT_TRUE(presenter_enable_palette(v, &g.arena));
  EXPECT_FALSE(presenter_enable_palette(v, &g.arena)) << "enabled twice";
  v->toast.reduced_motion = 1;
  v->palette.reduced_motion = 1;
  status_toast_show(v, compose_tv("Audio · עברית · 日本語"), 3, 0, 10.0f);
  ASSERT_TRUE(palette_open(&v->palette, clock_now_100ns()));
  for (char16_t u : std::u16string(u"שלום play")) palette_type_char(&v->palette, uint16_t(u), clock_now_100ns());
  ASSERT_TRUE(g.tick_until([&] {
    return v->toast.shown && v->status_renderer.raster_ready && v->palette_renderer.raster_ready &&
           v->palette_renderer.ready_key.revision == v->palette.revision;
  }));
  EXPECT_TRUE(overlays_animating(v, clock_now_100ns()));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the toast's 0.1 s appear
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(g.rig.shown_frame(1, &frame));
  EXPECT_EQ(v->toast_draws, 1u);
  EXPECT_EQ(v->palette_draws, 1u);
  ASSERT_EQ(v->toast.block.visibility, 1.0f);
  ASSERT_EQ(v->palette.block.visibility, 1.0f);

  // Where each raster must land, worked out here from the text boxes (fully
  // shown: no travel, no shake): the toast's text left less the raster's own
  // text left, the box's top plus half its spare height; the palette's box.
  const ToastTextRect tb = toast_shown_rect(&v->toast);
  const int32_t sw = int32_t(std::min(tb.width, 2048u)), sh = int32_t(std::min(tb.height, 384u));
  const int32_t sx = int32_t(std::lround(toast_text_left(&v->toast) - v->status_renderer.shown.text_left));
  const int32_t sy = tb.y + (int32_t(tb.height) - sh) / 2;
  const PaletteTextRect pb = palette_text_rect(&v->palette);
  const int32_t pw = int32_t(std::min(pb.width, 2048u)), ph = int32_t(std::min(pb.height, 256u));
  const int32_t px = pb.x, py = pb.y + (int32_t(pb.height) - ph) / 2;
  expect_near(coverage_ink(v->status_renderer, sx, sy), frame_ink(frame, sx, sy, sw, sh), "toast");
  expect_near(coverage_ink(v->palette_renderer, px, py), frame_ink(frame, px, py, pw, ph), "palette");
  // The blocks the draws took say the same.
  Status st;
  status_constants_fill(&v->status_renderer, &v->toast, 0, &st);
  Palette pa;
  palette_constants_fill(&v->palette_renderer, &v->palette, 0, &pa);
  EXPECT_EQ(st.textOrigin[0], float(sx));
  EXPECT_EQ(st.textOrigin[1], float(sy));
  EXPECT_EQ(st.travelY, 0.0f);
  EXPECT_EQ(pa.textOrigin[0], float(px));
  EXPECT_EQ(pa.textOrigin[1], float(py));
  // A right-to-left line: its ink lies at the box's right.
  EXPECT_EQ(v->palette_renderer.shown.rtl, 1);
  const Box line = frame_ink(frame, px, py, pw, ph);
  EXPECT_GT(line.left, px + pw / 2);
  EXPECT_GE(line.right, px + pw - 12);

  // Outside both scissors every byte is the picture's.
  const OverlayScissor toast_scissor = status_scissor(&v->toast, kComposeW, kComposeH);
  const OverlayScissor palette_scissor_rect = palette_scissor(&v->palette, kComposeW, kComposeH);
  uint64_t outside = 0, changed = 0;
  for (uint32_t y = 0; y < kComposeH; ++y) {
    for (uint32_t x = 0; x < kComposeW; ++x) {
      if (inside(toast_scissor, int32_t(x), int32_t(y)) || inside(palette_scissor_rect, int32_t(x), int32_t(y))) continue;
      ++outside;
      const uint8_t* p = &frame[(uint64_t(y) * kComposeW + x) * 4];
      for (uint32_t c = 0; c < 3; ++c) changed += p[c] != media::test::pattern_byte(x, y, c) ? 1 : 0;
    }
  }
  EXPECT_GT(outside, uint64_t(kComposeW) * kComposeH / 2);
  EXPECT_EQ(changed, 0u);

  // Closed and faded, the palette is drawn once more (to clear it), then not.
  palette_close(&v->palette, clock_now_100ns());
  overlays_ui_tick(v, clock_now_100ns());
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  EXPECT_EQ(v->palette_draws, 1u);
  EXPECT_EQ(v->palette_drawn, 0);
}

TEST(OverlayCompose, AudioVisualCoversTheTargetInMusicMode) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  EXPECT_FALSE(overlays_visual_available(v));
  v->music_mode = 1;
  v->picture_shown = 0;  // sound without a picture
  // A finished visualiser frame, as the audio chain leaves it.
  media::audio::AudioVisualiser frame_of_sound;
  media::audio::visualiser_construct(&frame_of_sound);
  frame_of_sound.level = 0.7f;
  frame_of_sound.peak = 0.9f;
  for (uint32_t i = 0; i < 32; ++i) frame_of_sound.band[i] = uint8_t(40 + 6 * i);
  for (uint32_t c = 0; c < 80; ++c) {
    frame_of_sound.waveform_min[c] = int8_t(-60 + c);
    frame_of_sound.waveform_max[c] = int8_t(60 - c / 2);
  }
  VisualFeed feed{};
  visual_feed_take(&feed, frame_of_sound);
  EXPECT_EQ(feed.band[31], frame_of_sound.band[31]);
  EXPECT_EQ(feed.wave_min[79], frame_of_sound.waveform_min[79]);
  EXPECT_EQ(feed.wave_max[79], frame_of_sound.waveform_max[79]);
  EXPECT_EQ(feed.peak, 0.9f);
  overlays_set_visual_feed(v, feed, 1.0f, false);
  ASSERT_TRUE(overlays_visual_available(v));
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(g.rig.shown_frame(1, &frame));
  EXPECT_EQ(v->visual_draws, 1u);
  // Blending off: every pixel is the visual's, opaque, and the frame is not
  // the black an overlay-only redraw before a picture would leave.
  uint64_t lit = 0;
  for (uint64_t i = 0; i < uint64_t(kComposeW) * kComposeH; ++i) {
    ASSERT_EQ(frame[i * 4 + 3], 255) << i;
    lit += (frame[i * 4] | frame[i * 4 + 1] | frame[i * 4 + 2]) != 0 ? 1 : 0;
  }
  EXPECT_GT(lit, uint64_t(kComposeW) * kComposeH / 2);
  // Each quarter of the target carries the visual.
  for (uint32_t q = 0; q < 4; ++q) {
    const uint32_t x = (q & 1) != 0 ? kComposeW - 10 : 10, y = (q & 2) != 0 ? kComposeH - 10 : 10;
    const uint8_t* p = &frame[(uint64_t(y) * kComposeW + x) * 4];
    EXPECT_NE(p[0] | p[1] | p[2], 0) << q;
  }
}

TEST(OverlayCompose, RedrawDecisionFollowsTheOverlays) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  const int64_t now = clock_now_100ns();
  EXPECT_FALSE(overlays_animating(v, now)) << "nothing enabled, nothing moves";
  EXPECT_EQ(overlays_redraw_interval(v), kUiTick);
  // The dock fading in is an animation; once drawn at rest it is not.
  v->dock_enabled = 1;
  dock_init(&v->dock, float(kComposeW), float(kComposeH), 600ll * 10000000, true, 1.0f);
  EXPECT_TRUE(overlays_animating(v, now));
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  EXPECT_EQ(v->dock_drawn, 1);
  EXPECT_FALSE(overlays_animating(v, now));
  v->dock.hud.progress += 0.01f;
  EXPECT_TRUE(overlays_animating(v, now));
  // The toast fading in redraws at the refresh period.
  ASSERT_TRUE(presenter_enable_status(v, &g.arena));
  status_toast_show(v, compose_tv("Bookmarks · 32 is the most"), 4, 0, 2.0f);
  ASSERT_TRUE(g.tick_until([&] { return v->toast.shown != 0; }));
  EXPECT_TRUE(overlays_animating(v, clock_now_100ns() + 1000000));  // 0.1 s into the appear
  EXPECT_EQ(overlays_redraw_interval(v), v->refresh_period);
}

TEST(OverlayCompose, OverlaysComeBackAfterADeviceRecreate) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  ASSERT_TRUE(presenter_enable_status(v, &g.arena));
  v->toast.reduced_motion = 1;
  status_toast_show(v, compose_tv("Stabilisation on"), 0, 0, 10.0f);
  ASSERT_TRUE(g.tick_until([&] { return v->toast.shown != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // fully in
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  ASSERT_EQ(v->status_renderer.uploads, 1u);
  ASSERT_TRUE(g.rig.idle());
  // The presenter's release and a new device (as the recovery does it).
  overlays_release_gpu(v);
  EXPECT_FALSE(text_renderer_present(&v->status_renderer));
  EXPECT_EQ(v->hud_pipeline.pipeline, nullptr);
  status_toast_show(v, compose_tv("ignored while absent"), 0, 0, 1.0f);
  EXPECT_EQ(v->status_renderer.jobs_sent, 1u);
  ASSERT_TRUE(overlays_recreate_device(v));
  EXPECT_NE(v->hud_pipeline.pipeline, nullptr);
  EXPECT_TRUE(text_renderer_present(&v->status_renderer));
  EXPECT_TRUE(v->status_renderer.raster_ready);
  ASSERT_EQ(present_now(v, kNoSlot), 0);
  EXPECT_EQ(v->status_renderer.uploads, 2u);
  EXPECT_EQ(v->toast_drawn, 1);
}

TEST(OverlayCompose, StabilisationSwitchShowsItsNotice) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  // Without the status overlay the switch still applies, silently.
  v->stabilise_requested = 1;
  presenter_pass(v, nullptr, clock_now_100ns(), PresenterPassFlags{0, 1});
  EXPECT_EQ(v->stabilise_applied, 1);
  EXPECT_EQ(v->toast.text_revision, 0u);
  ASSERT_TRUE(presenter_enable_status(v, &g.arena));
  v->stabilise_requested = 0;
  presenter_pass(v, nullptr, clock_now_100ns(), PresenterPassFlags{0, 1});
  EXPECT_EQ(v->toast.text_revision, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->toast.text), v->toast.length), "Stabilisation off");
  EXPECT_EQ(v->toast.pending_hold, 1.2f);
  EXPECT_EQ(v->status_renderer.jobs_sent, 1u);
}

// An overlay-only redraw once a buffer is free again (bounded in time).
int32_t present_when_free(ComposeRig& g) {
  int32_t r = 1;
  for (const auto end = wait_end(); before(end) && r == 1;) {
    if (!g.rig.idle()) return 3;
    r = present_now(g.view(), kNoSlot);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return r;
}

// The dock's frame counts: every presented frame with the dock drawn, again
// while paused, again past the middle; a frame without the dock counts
// nothing.
TEST(OverlayCompose, DockFramesAreCountedAsPresented) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  v->dock_enabled = 1;
  dock_init(&v->dock, float(kComposeW), float(kComposeH), 600ll * 10000000, true, 1.0f);
  // Each frame: dock enabled, paused, progress; then the three counts.
  const struct {
    uint8_t enabled, paused;
    float progress;
    uint32_t frames, paused_frames, late_frames;
  } frames[] = {{1, 0, 0.4f, 1, 0, 0}, {1, 1, 0.75f, 2, 1, 1}, {0, 1, 0.75f, 2, 1, 1}};
  for (const auto& f : frames) {
    v->dock_enabled = f.enabled;
    v->paused = f.paused;
    v->dock.hud.progress = f.progress;
    ASSERT_EQ(present_when_free(g), 0);
    EXPECT_EQ(v->dock_drawn, f.enabled);
    EXPECT_EQ(v->dock_frames, f.frames);
    EXPECT_EQ(v->dock_paused_frames, f.paused_frames);
    EXPECT_EQ(v->dock_late_frames, f.late_frames);
  }
}

// The event camera's status on a view: unavailable (cell size 1) without an
// event camera, else the grid of the opened camera, the enabled bit of the
// view's settings word and the perception thread's published counters.
TEST(OverlayCompose, EventCameraQueryCopiesThePublishedStatus) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  EventCameraStatus st{};
  event_camera_query(v, &st);
  EXPECT_EQ(st.available, 0);
  EXPECT_EQ(st.cell_size, 1u);
  EXPECT_EQ(st.grid_width, 0u);
  EXPECT_EQ(st.events, 0u);
  auto link = std::make_unique<media::perception::PerceptionLink>();
  media::perception::perception_link_construct(link.get());
  ASSERT_TRUE(media::perception::event_camera_open(&link->event_camera, &g.arena, 1280, 720, 1024));
  v->win.perception = link.get();
  event_camera_query(v, &st);
  EXPECT_EQ(st.available, 0) << "the view has not opened it";
  v->event_camera_open = 1;
  link->event_camera_events.store(1234, std::memory_order_relaxed);
  link->event_camera_dropped.store(5, std::memory_order_relaxed);
  link->event_camera_rebases.store(2, std::memory_order_relaxed);
  link->event_camera_pictures.store(40, std::memory_order_relaxed);
  link->event_camera_last_events.store(17, std::memory_order_relaxed);
  event_camera_query(v, &st);
  EXPECT_EQ(st.available, 1);
  EXPECT_EQ(st.enabled, 0);
  EXPECT_EQ(st.cell_size, 2u);
  EXPECT_EQ(st.grid_width, 640u);
  EXPECT_EQ(st.grid_height, 360u);
  EXPECT_EQ(st.events, 1234u);
  EXPECT_EQ(st.dropped, 5u);
  EXPECT_EQ(st.reanchors, 2u);
  EXPECT_EQ(st.pictures, 40u);
  EXPECT_EQ(st.last_events, 17u);
  const EventCameraSetting on{0.2f, 4, 1};
  ASSERT_TRUE(view_event_camera_configure(v, &on));
  event_camera_query(v, &st);
  EXPECT_EQ(st.enabled, 1);
  ASSERT_TRUE(view_event_camera_configure(v, nullptr));
  event_camera_query(v, &st);
  EXPECT_EQ(st.enabled, 0);
  v->win.perception = nullptr;
}

// A cue drawn by the presenter with the dock showing: its ink lands above
// the dock's scissor (the margin clears the dock), white fill over the
// picture, and the pattern stays as it was below the cue outside the dock.
TEST(OverlayCompose, SubtitleInkRisesAboveTheDock) {
  ComposeRig g;
  ASSERT_TRUE(g.ok);
  PlayerView* v = g.view();
  media::core::Arena cue_arena;
  media::core::arena_construct(&cue_arena);
  ASSERT_TRUE(media::core::arena_init(&cue_arena, 16ll << 20));
  media::subtitles::SubtitleCueList cues;
  media::subtitles::subtitle_cue_list_init(&cues, ~0u);
  const char* document = "WEBVTT\n\n00:00.000 --> 10:00.000\nHello there\n\n";
  const media::core::TextView buffer = compose_tv(document);
  ASSERT_TRUE(media::subtitles::subtitle_cues_load(&cues, &cue_arena, &buffer, 1));
  ASSERT_TRUE(presenter_enable_subtitles(v, &cue_arena, &cues));
  v->dock_enabled = 1;
  dock_init(&v->dock, float(kComposeW), float(kComposeH), 600ll * 10000000, true, 1.0f);
  v->dock.hud.visibility = 1.0f;
  v->ui_position = 10000000;  // 1 s
  uint64_t shows = 0;
  for (const auto end = wait_end(); before(end) && v->ready_cues.count == 0;) {

    v->dock.hud.visibility = 1.0f;
    v->redraw_requested = 1;
    ASSERT_EQ(present_when_free(g), 0);
    ++shows;
    if (v->ready_cues.count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(v->ready_cues.count, 1u);
  EXPECT_EQ(v->ready_cues.ids[0], 0u);
  EXPECT_EQ(v->dock_drawn, 1);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(g.rig.shown_frame(shows, &frame));
  const Hud& hud = v->dock_last_drawn.hud;
  const float py = (hud.dockHalfHeight + 40.0f) * hud.scale;
  const int32_t dock_top = std::max(int32_t(std::floor(hud.center[1] - py)), 0);
  ASSERT_GT(dock_top, int32_t(kComposeH) / 2);
  // Changed pixels above the dock's scissor: the cue's; white among them.
  Box changed;
  uint64_t white = 0;
  for (int32_t y = 0; y < dock_top; ++y) {
    for (int32_t x = 0; x < int32_t(kComposeW); ++x) {
      const uint8_t* p = &frame[(uint64_t(y) * kComposeW + x) * 4];
      bool differs = false;
      for (uint32_t c = 0; c < 3; ++c) differs = differs || p[c] != media::test::pattern_byte(uint32_t(x), uint32_t(y), c);
      if (!differs) continue;
      changed.add(x, y);
      if (std::min({p[0], p[1], p[2]}) > 240) ++white;
    }
  }
  ASSERT_FALSE(changed.empty());
  EXPECT_GT(white, 200u);
  EXPECT_LT(changed.bottom, dock_top);
  EXPECT_GT(changed.top, int32_t(kComposeH) / 2) << "the cue sits low, just over the dock";
  const float margin = overlays_subtitle_margin(v);
  EXPECT_GT(margin, 1.3f * media::subtitles::subtitle_font_px(kComposeW, kComposeH, v->dpi_scale));
  EXPECT_GE(v->subtitle_draws, 1u);
  g.rig.view.reset();  // the renderer stops before its arena goes
  media::core::arena_release(&cue_arena);
}

namespace {

// A cue list of `document` loaded into the rig's subtitle renderer.
struct CueRig {
  ComposeRig g;
  media::core::Arena cue_arena;
  media::subtitles::SubtitleCueList cues;
  bool ok = false;
  explicit CueRig(const char* document) {
    media::core::arena_construct(&cue_arena);
    if (!g.ok || !media::core::arena_init(&cue_arena, 16ll << 20)) return;
    media::subtitles::subtitle_cue_list_init(&cues, ~0u);
    const media::core::TextView buffer = compose_tv(document);
    ok = media::subtitles::subtitle_cues_load(&cues, &cue_arena, &buffer, 1) &&
         presenter_enable_subtitles(g.view(), &cue_arena, &cues);
  }
  ~CueRig() {
    g.rig.view.reset();  // the renderer stops before its arena goes
    media::core::arena_release(&cue_arena);
  }
  // One paused pass at `now`, with the GPU's work done first.
  int32_t pass(int64_t now) {
    g.rig.idle();
    return presenter_pass(g.view(), nullptr, now, PresenterPassFlags{0, 1});
  }
};

}  // namespace

// Paused on a cue: once a frame has drawn it, nothing changes on screen, so
// no further overlay frame is made and the long idle wait applies.
TEST(OverlayCompose, PausedOnADrawnCueTheOverlaysRest) {
  CueRig c("WEBVTT\n\n00:00.000 --> 10:00.000\nHello there\n\n");
  ASSERT_TRUE(c.ok);
  PlayerView* v = c.g.view();
  v->ui_position = 10000000;
  v->idle_interval = 2500000;
  int64_t now = clock_now_100ns();
  for (const auto end = wait_end(); before(end) && v->ready_cues.count == 0;) {
    now += kUiTick;
    v->redraw_requested = 1;  // a frame each tick until one draws the cue
    ASSERT_NE(c.pass(now), 3);
    if (v->ready_cues.count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(v->ready_cues.count, 1u);
  for (int i = 0; i < 4 && v->present_pending != 0; ++i) ASSERT_NE(c.pass(now), 3);
  const uint32_t images = v->controls_only_images;
  for (int i = 0; i < 5; ++i) {
    now += kUiTick;
    ASSERT_EQ(c.pass(now), 1);
  }
  EXPECT_EQ(v->controls_only_images, images) << "no frame for a cue already drawn";
  EXPECT_EQ(v->wake_idle, 1);
  EXPECT_EQ(v->wake_deadline, v->last_ui_tick + 2500000);
}

// While a seek is pending the UI tick makes the cues at its target ready
// (laid out, their glyphs outlined), so that the landing's picture carries
// them; the cue where the view stands is a minute away.
TEST(OverlayCompose, WhileASeekIsPendingTheCuesAtItsTargetGetReady) {
  CueRig c("WEBVTT\n\n00:00.000 --> 00:01.000\nFirst\n\n01:00.000 --> 01:01.000\nA minute on\n\n");
  ASSERT_TRUE(c.ok);
  PlayerView* v = c.g.view();
  v->ui_position = 5000000;
  v->seek_pending = 1;
  v->seek_target = 605000000;
  uint32_t ids[4] = {};
  uint32_t ready = 0;
  int64_t now = clock_now_100ns();
  for (const auto end = wait_end(); before(end) && ready == 0;) {
    now += kUiTick;
    ASSERT_NE(c.pass(now), 3);
    ready = media::subtitles::subtitle_ready_cue_count(&v->subtitles, v->seek_target, ids, 4);
    if (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ready, 1u);
  EXPECT_EQ(ids[0], 1u);
}
