// The view's setters and their status texts, the orientation's point map
// against ffmpeg's own flips and turns of a marker pixel, and the roll
// transform's centre under every orientation.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/perception/perception_thread.h"

#include "tests/view_window/view_window_rig.h"

namespace velio_test {
namespace {

// A view with a window-less status stand-in, paused off.
struct SetterRig : ViewRig {
  // None of the tests here calls create, so where a setter's answer depends on a window, the test
  // puts a handle and a picture size into the view by hand.
  SetterRig() : ViewRig(false) {}
};

TEST(ViewSetters, ZoomClampsAndANanLeavesTheViewAsItWas) {
  SetterRig rig;
  PlayerView* v = rig.view;
  view_set_zoom(v, 10.0f, 0.0f, 1.0f, true);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 8.0f);
  // At zoom 8 an eighth of the picture is visible, so the centre has to stay half of that, 0.0625,
  // away from each edge: 0 is raised to 0.0625 and 1 is lowered to 0.9375.
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.0625f);
  EXPECT_FLOAT_EQ(v->conversion.centre_y, 0.9375f);
  // A hex escape swallows every hex digit that follows it. The space after \xB7 is what ends it
  // here, and digits or a word such as "black" must not be moved up against it.
  EXPECT_EQ(rig.rec.last_status(), "Zoom \xC2\xB7 8\xC3\x97");
  // Taken after a change that counted. The four calls with a NaN must leave the number alone,
  // because a rejected call is no change of the view.
  const uint32_t generation = v->controls.zoom_generation;
  const float nan = std::nanf("");
  view_set_zoom(v, nan, 0.5f, 0.5f, true);
  view_set_zoom(v, 2.0f, nan, 0.5f, true);
  view_set_centre(v, 0.5f, nan);
  view_zoom_at_point(v, nan, 0.5f, 0.5f, true);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 8.0f);
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.0625f);
  EXPECT_EQ(v->controls.zoom_generation, generation);
  // One decimal at most, with no ".0" on whole numbers. 1.25 is exact in binary, so expecting 1.3
  // pins halves to rounding up, where a printf that rounds halves to even would write 1.2.
  struct Text {
    float zoom;
    const char* text;
  } texts[] = {{1.0f, "Zoom off"}, {2.5f, "Zoom \xC2\xB7 2.5\xC3\x97"}, {2.0f, "Zoom \xC2\xB7 2\xC3\x97"},
               {1.25f, "Zoom \xC2\xB7 1.3\xC3\x97"}};
  for (const Text& t : texts) {
    view_set_zoom(v, t.zoom, 0.5f, 0.5f, true);
    EXPECT_EQ(rig.rec.last_status(), t.text);
  }
  // Zoom 1 always centres.
  view_set_zoom(v, 1.0f, 0.1f, 0.9f, false);
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.5f);
  // The region is 1920/3 by 1080/3, or 640 x 360. Centred on 0.9 it would start at 1728 - 320 =
  // 1408, past the last possible left edge of 1280. Centred on 0.1 its top would be 108 - 180 =
  // -72. It is moved back inside without shrinking, to left 1280 and top 0.
  const PixelRect r = view_visible_region(PixelRect{0, 0, 1920, 1080}, 3.0f, 0.9f, 0.1f, false);
  EXPECT_EQ(r.left, 1280u);
  EXPECT_EQ(r.top, 0u);
  EXPECT_EQ(r.right - r.left, 640u);
  EXPECT_EQ(r.bottom - r.top, 360u);
}

// While playing in a window each zoom change is recorded with the region
// it asks for, for the presenter to follow to the screen; paused ones are
// not, and past eight the last record is reused while the total goes on.
TEST(ViewSetters, ZoomChangesWhilePlayingAreRecorded) {
  SetterRig rig;
  PlayerView* v = rig.view;
  // The handle goes back to 0 at the end of the test, so that the made-up value is gone before the
  // rig is destroyed.
  v->win.window = platform::WindowHandle(1);  // stands for a window: only looked at, never used here
  v->win.picture_width = 320;
  v->win.picture_height = 240;
  v->paused = 0;
  view_set_zoom(v, 2.0f, 0.5f, 0.5f, false);
  // A reference, so the checks further down read the counters as they are after each later call.
  const ViewControls& c = v->controls;
  ASSERT_EQ(c.zoom_latency_count, 1u);
  EXPECT_EQ(c.zoom_latency_total, 1u);
  const ZoomLatencyRecord& first = c.zoom_latency[0];
  EXPECT_EQ(first.generation, c.zoom_generation);
  // Zoom 2 on 320 x 240 shows 160 x 120 around (160, 120), which gives 80 to 240 across and 60 to
  // 180 down.
  EXPECT_EQ(first.region.left, 80u);
  EXPECT_EQ(first.region.top, 60u);
  EXPECT_EQ(first.region.right, 240u);
  EXPECT_EQ(first.region.bottom, 180u);
  EXPECT_EQ(first.to_screen, 0);
  EXPECT_EQ(first.native, 0);
  EXPECT_EQ(first.images_through, 0u);
  v->paused = 1;
  view_set_zoom(v, 1.0f, 0.5f, 0.5f, false);
  EXPECT_EQ(c.zoom_latency_count, 1u);
  EXPECT_EQ(c.zoom_latency_total, 1u);
  v->paused = 0;
  // The view stands at zoom 1 and the values alternate between 2 and 4, so all ten calls are real
  // changes: the total goes from 1 to 11 while the count stops at 8. The last call has i = 9,
  // hence zoom 4 and a region 320/4 = 80 wide.
  for (int i = 0; i < 10; ++i) view_set_zoom(v, i % 2 == 0 ? 2.0f : 4.0f, 0.5f, 0.5f, false);
  EXPECT_EQ(c.zoom_latency_count, 8u);
  EXPECT_EQ(c.zoom_latency_total, 11u);
  // The last slot carries the newest change, not the eighth one.
  EXPECT_EQ(c.zoom_latency[7].generation, c.zoom_generation);
  EXPECT_EQ(c.zoom_latency[7].region.right - c.zoom_latency[7].region.left, 80u);  // zoom 4 last
  v->win.window = platform::WindowHandle(0);
}

// A pan before a zoom change shows (tracking zooms, then follows at once)
// moves the change's region with the view, so that the pictures at hand
// are shown through the view as it is; once the change has shown in its
// own conversion, a pan leaves its record alone.
TEST(ViewSetters, APanBeforeTheZoomShowsMovesItsRegion) {
  SetterRig rig;
  PlayerView* v = rig.view;
  v->win.window = platform::WindowHandle(1);  // stands for a window: only looked at, never used here
  v->win.picture_width = 320;
  v->win.picture_height = 240;
  v->paused = 0;
  view_set_zoom(v, 2.0f, 0.5f, 0.5f, false);
  const ViewControls& c = v->controls;
  const ZoomLatencyRecord& r = c.zoom_latency[0];
  // The pan advances the view's generation, so the number of the zoom change itself is kept here
  // to show that the record still belongs to it.
  const uint32_t change = r.generation;
  view_set_centre(v, 0.6f, 0.5f);
  ASSERT_EQ(c.zoom_latency_count, 1u);
  EXPECT_EQ(r.generation, change);
  // The two numbers part ways here: generation stays with the zoom change, while region_generation
  // follows the view that the region was last computed for.
  EXPECT_EQ(r.region_generation, c.zoom_generation);
  // The centre moves to 0.6 * 320 = 192, and half of the 160 visible columns on either side gives
  // 112 to 272. The vertical centre did not move, so top and bottom stay.
  EXPECT_EQ(r.region.left, 112u);
  EXPECT_EQ(r.region.right, 272u);
  EXPECT_EQ(r.region.top, 60u);
  EXPECT_EQ(r.region.bottom, 180u);
  // On screen in its own conversion: a later pan is no zoom change.
  v->controls.zoom_latency[0].native = 1;
  // Following this pan would put the left edge at 0.7 * 320 - 80 = 144. It stays at 112, and the
  // record's region generation falls behind the view's.
  view_set_centre(v, 0.7f, 0.5f);
  EXPECT_EQ(r.region.left, 112u);
  EXPECT_NE(r.region_generation, c.zoom_generation);
  EXPECT_EQ(c.zoom_latency_total, 1u);
  v->win.window = platform::WindowHandle(0);
}

TEST(ViewSetters, LevelTable) {
  SetterRig rig;
  // The steps run in order on one view, and each starts from the level the last one left. 20 is
  // held at 15, and -0.04 becomes exactly 0 and reads "straight". Relative steps add up: -2.5 + 1
  // = -1.5, then + 4.5 = 3. The repeated -0.04 and the NaN change nothing and show nothing.
  struct Step {
    float degrees;
    bool relative;
    float level;
    const char* status;  // null: nothing shown
  } steps[] = {
      {20.0f, false, 15.0f, "Level \xC2\xB7 15\xC2\xB0"},
      {-0.04f, false, 0.0f, "Level \xC2\xB7 straight"},
      {-0.04f, false, 0.0f, nullptr},
      {-2.5f, false, -2.5f, "Level \xC2\xB7 -2.5\xC2\xB0"},
      {1.0f, true, -1.5f, "Level \xC2\xB7 -1.5\xC2\xB0"},
      {4.5f, true, 3.0f, "Level \xC2\xB7 3\xC2\xB0"},
      {-0.5f, false, -0.5f, "Level \xC2\xB7 -0.5\xC2\xB0"},
      {std::nanf(""), false, -0.5f, nullptr},
  };
  for (const Step& s : steps) {
    // The number of texts is compared rather than the last text, since showing the same text a
    // second time would otherwise go unnoticed.
    const size_t before = rig.rec.statuses.size();
    view_set_level(rig.view, s.degrees, s.relative, true);
    EXPECT_FLOAT_EQ(rig.view->conversion.orientation.level, s.level) << s.degrees;
    if (s.status == nullptr) {
      EXPECT_EQ(rig.rec.statuses.size(), before) << s.degrees;
    } else {
      EXPECT_EQ(rig.rec.last_status(), s.status);
    }
  }
}

TEST(ViewSetters, QuarterTurnsAndTheirTexts) {
  SetterRig rig;
  const char* expected[] = {"Rotation \xC2\xB7 270\xC2\xB0", "Rotation \xC2\xB7 180\xC2\xB0",
                            "Rotation \xC2\xB7 90\xC2\xB0", "Rotation \xC2\xB7 upright"};
  // Turning back from 0 wraps round to three quarter turns, so the texts run 270, 180, 90 and then
  // upright.
  for (const char* e : expected) {
    view_rotate_quarter(rig.view, -1, true);
    EXPECT_EQ(rig.rec.last_status(), e);
  }
  // The view is upright again at this point, so five turns leave 5 mod 4 = 1.
  view_rotate_quarter(rig.view, 5, true);
  EXPECT_EQ(rig.view->conversion.orientation.quarter_turns, 1u);
  // An entry of 2 is neither a flip nor a quarter turn, so the first matrix is replaced by the
  // identity, and the turn made above is reset too. The mirror is a valid orientation and is kept
  // as given.
  const int8_t bad[4] = {2, 0, 0, 1}, mirror[4] = {-1, 0, 0, 1};
  view_init_orientation(rig.view, bad);
  EXPECT_EQ(rig.view->conversion.orientation.base.a, 1);
  EXPECT_EQ(rig.view->conversion.orientation.quarter_turns, 0u);
  view_init_orientation(rig.view, mirror);
  EXPECT_EQ(rig.view->conversion.orientation.base.a, -1);
}

// Crop tracker state of a committed crop of insets (left, top, right, bottom).
void commit_crop(perception::CropTracker* t, uint32_t w, uint32_t h, const uint32_t insets[4]) {
  // The reset comes first, so that the insets and flags written after it stand.
  perception::crop_reset(t, w, h);
  for (uint32_t i = 0; i < 4; ++i) {
    t->sides[i].committed_inset = insets[i];
    t->sides[i].committed = 1;
  }
  t->ready = 1;
  ++t->change_count;
}

TEST(ViewSetters, AutoCropZoomsOntoThePictureAndTheKeyTakesItBack) {
  SetterRig rig;
  PlayerView* v = rig.view;
  view_set_auto_crop(v, true, true);
  EXPECT_EQ(rig.rec.last_status(), "Crop \xC2\xB7 looking for black bars");
  // Set by hand in place of a running detection. With it and no committed crop, the text changes
  // from looking to having found no bars.
  v->controls.crop_detection_running = 1;
  view_set_auto_crop(v, true, true);
  EXPECT_EQ(rig.rec.last_status(), "Crop \xC2\xB7 no black bars");
  const uint32_t bars[4] = {0, 140, 0, 140};  // 1920 x 800 inside 1920 x 1080
  commit_crop(&v->controls.crop, 1920, 1080, bars);
  view_apply_auto_crop(v);
  // The bars leave 1080 - 280 = 800 rows, but the zoom shows 796 of them. The view therefore ends
  // two rows inside the picture at top and bottom, clear of the bars' edges.
  EXPECT_NEAR(v->conversion.zoom, 1080.0 / 796.0, 1e-5);
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.5f);
  EXPECT_FLOAT_EQ(v->conversion.centre_y, 0.5f);
  EXPECT_EQ(v->controls.crop_zoom_applied, 1);
  // Nothing new from the tracker: nothing to apply again.
  view_set_zoom(v, 1.0f, 0.5f, 0.5f, false);
  view_apply_auto_crop(v);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 1.0f);
  // Switching auto crop on applies the committed crop at once, although the tracker has reported
  // nothing new since the last time.
  view_set_auto_crop(v, true, true);
  EXPECT_EQ(rig.rec.last_status(), "Crop \xC2\xB7 black bars");
  EXPECT_GT(v->conversion.zoom, 1.3f);
  // X with a crop zoom applied: the whole picture, auto crop off.
  window_input_dispatch(v, 0, kWmKeyDown, 'X', 1, 0);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 1.0f);
  EXPECT_EQ(v->controls.auto_crop_on, 0);
  EXPECT_EQ(rig.rec.last_status(), "Crop \xC2\xB7 off");
  // A zoom by hand with its status switches auto crop off.
  view_set_auto_crop(v, true, false);
  view_set_zoom(v, 2.0f, 0.5f, 0.5f, true);
  EXPECT_EQ(v->controls.auto_crop_on, 0);
}

TEST(ViewSetters, ComparisonTexts) {
  SetterRig rig;
  PlayerView* v = rig.view;
  // Mode 2 needs a pinned frame. None is held yet, so the request ends in mode 0.
  view_set_comparison(v, 2, true);
  EXPECT_EQ(v->comparison_mode, 0);
  EXPECT_EQ(rig.rec.last_status(), "Comparison off");
  EXPECT_FLOAT_EQ(rig.rec.holds.back(), 2.5f);
  view_set_comparison(v, 1, true);
  EXPECT_EQ(rig.rec.last_status(), "Comparison \xC2\xB7 Original | Enhanced");
  EXPECT_EQ(v->conversion.comparison_split, 1);
  v->pinned_valid = 1;
  // Times count in units of 100 ns: 754600000 is 75.46 s, shown as 1:15.5.
  v->pinned_pts = 754600000;
  window_input_dispatch(v, 0, kWmKeyDown, 'V', 1, 0);  // 1 -> 2 with a pinned frame
  EXPECT_EQ(rig.rec.last_status(), "Comparison \xC2\xB7 Pinned 1:15.5 | Live");
  // The split belongs to mode 1 only; the pinned comparison turns it off.
  EXPECT_EQ(v->conversion.comparison_split, 0);
  window_input_dispatch(v, 0, kWmKeyDown, 'V', 1, 0);
  EXPECT_EQ(v->comparison_mode, 0);
  char text[64];
  // A negative time is shown as zero rather than with a minus sign.
  view_comparison_text(2, -5, text, sizeof text);
  EXPECT_STREQ(text, "Comparison \xC2\xB7 Pinned 0:00.0 | Live");
}

TEST(ViewSetters, PictureControlsReplaceNanAndClamp) {
  SetterRig rig;
  const float nan = std::nanf("");
  // The arguments are brightness, contrast, saturation, gamma, lift and micro. A NaN gives the
  // neutral value, 0 for brightness and 1 for gamma, instead of keeping the old one. Contrast 5 is
  // cut to 2, saturation -1 is raised to 0 and lift 2 is cut to 1.
  view_set_picture_controls(rig.view, nan, 5.0f, -1.0f, nan, 2.0f, 3.0f);
  const ConversionView& cv = rig.view->conversion;
  EXPECT_FLOAT_EQ(cv.brightness, 0.0f);
  EXPECT_FLOAT_EQ(cv.contrast, 2.0f);
  EXPECT_FLOAT_EQ(cv.saturation, 0.0f);
  EXPECT_FLOAT_EQ(cv.gamma, 1.0f);
  EXPECT_FLOAT_EQ(cv.lift, 1.0f);
  EXPECT_FLOAT_EQ(cv.micro, 3.0f);
  EXPECT_EQ(rig.view->controls.micro_restart, 1);
  // The other ends of the ranges: brightness stops at 0.5, gamma at 2.5, and micro does not go
  // below 1.
  view_set_picture_controls(rig.view, 0.7f, 1, 1, 9.0f, 0, 0.5f);
  EXPECT_FLOAT_EQ(cv.brightness, 0.5f);
  EXPECT_FLOAT_EQ(cv.gamma, 2.5f);
  EXPECT_FLOAT_EQ(cv.micro, 1.0f);
}

TEST(ViewSetters, EventCameraWord) {
  SetterRig rig;
  EXPECT_FALSE(view_event_camera_configure(rig.view, nullptr));  // no buffers
  rig.view->event_camera_open = 1;
  const EventCameraSetting on{0.25f, 40, 1};
  ASSERT_TRUE(view_event_camera_configure(rig.view, &on));
  // The setting is packed into one 64-bit word: a number that goes up with each accepted call in
  // the low 16 bits, flags in bits 16 and 17, a five-bit value from bit 18, and the threshold's
  // float bits in the upper half. The 40 asked for does not fit five bits and is held at 31
  // instead of wrapping to 8.
  const uint64_t w = rig.view->event_setting_word;
  EXPECT_EQ(w & 0xFFFF, 1u);
  EXPECT_EQ((w >> 16) & 1, 1u);
  EXPECT_EQ((w >> 17) & 1, 1u);
  EXPECT_EQ((w >> 18) & 31, 31u);
  float threshold = 0;
  const uint32_t bits = uint32_t(w >> 32);
  // The bits are copied, not converted: a cast from the integer would give its numeric value, not
  // the float that was stored.
  std::memcpy(&threshold, &bits, 4);
  EXPECT_FLOAT_EQ(threshold, 0.25f);
  ASSERT_TRUE(view_event_camera_configure(rig.view, nullptr));
  // Null switches the camera off: the number moves on to 2, and flags, value and threshold are all
  // zero.
  EXPECT_EQ(rig.view->event_setting_word, 2u);
}

TEST(ViewSetters, TargetsFromTheNewestFlowResult) {
  SetterRig rig;
  PlayerView* v = rig.view;
  EXPECT_FALSE(view_next_target(v));  // no flow analysis
  auto link = std::make_unique<perception::PerceptionLink>();
  perception::perception_link_construct(link.get());
  link->running = 1;
  v->win.perception = link.get();
  uint8_t picture = 0;
  v->luma_tiles_mapping = &picture;  // stands for the analysis picture
  // Slot 1 rather than 0, so that the test fails if the view does not go by flow_current.
  perception::FlowResult& r = v->flow_results[1];
  v->controls.flow_current = 1;
  r.object_count = 2;
  r.objects[0] = perception::ObjectSummary{};
  r.objects[0].track_id = 5, r.objects[0].centre_x = 0.3f, r.objects[0].centre_y = 0.3f;
  r.objects[0].width = r.objects[0].height = 0.2f;
  r.objects[1] = r.objects[0];
  r.objects[1].track_id = 9, r.objects[1].centre_x = 0.7f, r.objects[1].centre_y = 0.7f;
  // The first object covers 0.2 to 0.4 on both axes, so 0.42 lies just outside and is still
  // accepted: picking has some margin. The point (0.5, 0.5) is 0.1 away from both objects and
  // finds neither, which gives 0.
  EXPECT_EQ(view_object_at(v, 0.3f, 0.42f), 5u);
  EXPECT_EQ(view_object_at(v, 0.5f, 0.5f), 0u);
  ASSERT_TRUE(view_next_target(v));
  EXPECT_EQ(v->controls.target_id, 5u);
  // At zoom 2 the centre may lie anywhere from 0.25 to 0.75, so both 0.3 and 0.7 are reached
  // without being clamped.
  EXPECT_FLOAT_EQ(v->conversion.zoom, 2.0f);
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.3f);
  EXPECT_EQ(v->controls.zoomed_by_tracking, 1);
  ASSERT_TRUE(view_next_target(v));
  EXPECT_EQ(v->controls.target_id, 9u);
  EXPECT_FLOAT_EQ(v->conversion.centre_x, 0.7f);
  EXPECT_EQ(v->controls.target_changes, 2u);
  r.object_count = 1;
  // Only track 9 is left, and it is already the target.
  r.objects[0] = r.objects[1];
  EXPECT_FALSE(view_next_target(v));  // the target is the only object
  view_set_tracking(v, true);        // the object under the centre (0.7, 0.7)
  EXPECT_EQ(v->controls.target_id, 9u);
  EXPECT_EQ(v->controls.tracking_start_requested, 1);
  view_set_tracking(v, false);
  EXPECT_EQ(v->controls.target_id, 0u);
  EXPECT_FLOAT_EQ(v->controls.luma_reference, -1.0f);
  // The link and the picture byte are declared after the rig and so are destroyed before it. Both
  // pointers have to be cleared here, or the rig's view would be left holding dangling ones.
  v->luma_tiles_mapping = nullptr;
  v->win.perception = nullptr;
}

// ffmpeg turns and flips a 16 x 10 picture with one white pixel; the
// orientation's point map must send that pixel's centre where ffmpeg put it.
TEST(ViewSetters, OrientationMapsPointsAsFfmpegTurnsPictures) {
  // Unequal sides and a marker away from both middle lines make each flip and turn put the pixel
  // somewhere else, so a wrong matrix cannot pass by symmetry.
  const uint32_t w = 16, h = 10, mx = 3, my = 2;
  const std::string dir = testing::TempDir();
  const std::string in = dir + "/orient_marker.pgm";
  {
    std::ofstream f(in, std::ios::binary);
    f << "P5\n" << w << " " << h << "\n255\n";
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) f.put(char(x == mx && y == my ? 255 : 0));
    }
  }
  // The four numbers are the rows of a matrix applied about the picture's centre. For
  // transpose=clock, x' = -y and y' = x: the marker at (3, 2) has its centre at (0.21875, 0.25),
  // which maps to (0.75, 0.21875), or pixel (7, 3) of the 10 x 16 result.
  struct Case {
    const char* filter;
    Orientation o;
  } cases[] = {
      {"hflip", {-1, 0, 0, 1}},      {"vflip", {1, 0, 0, -1}},       {"transpose=clock", {0, -1, 1, 0}},
      {"transpose=cclock", {0, 1, -1, 0}}, {"transpose=cclock_flip", {0, 1, 1, 0}},
      {"transpose=clock_flip", {0, -1, -1, 0}}, {"hflip,vflip", {-1, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    const std::string out = dir + "/orient_out.raw";
    // Raw gray output is one byte per pixel without a header, so an index into the file is y *
    // width + x. -y lets each case overwrite the file of the one before.
    const std::string cmd = "ffmpeg -v error -y -i " + in + " -vf " + c.filter + " -f rawvideo -pix_fmt gray " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> px((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(px.size(), size_t(w) * h);
    const ViewOrientation v{c.o, 0, 0.0f, 0, 0};
    const bool swaps = orientation_swaps_axes(&v);
    const uint32_t ow = swaps ? h : w, oh = swaps ? w : h;
    size_t at = 0;
    // The brightest byte is the marker.
    for (size_t i = 0; i < px.size(); ++i) at = px[i] > px[at] ? i : at;
    // Pixel centres are mapped, not corners. Under hflip 3.5/16 becomes 12.5/16, and taking the
    // half off again gives column 12; mapping the corner would land on 13.
    double x = (mx + 0.5) / w, y = (my + 0.5) / h;
    orientation_map_point(&v, &x, &y);
    EXPECT_NEAR(x * ow - 0.5, double(at % ow), 1e-9) << c.filter;
    EXPECT_NEAR(y * oh - 0.5, double(at / ow), 1e-9) << c.filter;
  }
}

TEST(ViewSetters, RollTransformKeepsTheCentreInEveryOrientation) {
  const Orientation bases[] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 1, 0}, {0, -1, 1, 0}};
  for (const Orientation& b : bases) {
    for (uint32_t turns = 0; turns < 4; ++turns) {
      for (float level : {-15.0f, -0.1f, 0.0f, 7.5f}) {
        const ViewOrientation v{b, turns, level, 0, 0};
        const bool swaps = orientation_swaps_axes(&v);
        // The target is turned on its side when the orientation swaps the axes.
        const double W = swaps ? 720 : 1280, H = swaps ? 1280 : 720;
        double A[2][2], t[2];
        view_roll_transform(&v, 1920, 1080, W, H, A, t);
        // A and t take a source point to the target as A * p + t. The source centre (960, 540)
        // must land on the target's centre, (640, 360) or (360, 640), whatever the roll.
        EXPECT_NEAR(A[0][0] * 960 + A[0][1] * 540 + t[0], W / 2, 1e-9);
        EXPECT_NEAR(A[1][0] * 960 + A[1][1] * 540 + t[1], H / 2, 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace velio_test
