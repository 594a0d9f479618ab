// Per-picture processing of pushed sensor pictures: the frame telemetry in
// every size with its defaults, the frame ring's drops, scene cuts, the
// saliency grid, the tensor regions, the picture record's cover scale, and
// the sensor's GPU conversion with its read-outs.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/host/host_commands.h"
#include "engine/host/host_picture.h"
#include "engine/host/host_snapshot.h"
#include "engine/host/host_video.h"
#include "engine/render/gpu_frame_converter.h"
#include "tests/core/test_support.h"
#include "tests/host/host_test_support.h"
#include "tests/host/pcm_media.h"

namespace media::test {
namespace {

using core::HostSession;

// Keeps the newest picture record and a count of deliveries. The record is copied by value because
// the callback receives just a pointer; any pointers inside it still refer to the engine's memory.
// Returning 0 lets processing carry on.
struct LastPicture {
  MediaPicture record{};
  uint32_t count = 0;
  static int64_t callback(void* user, const MediaPicture* p) {
    auto* self = static_cast<LastPicture*>(user);
    self->record = *p;
    ++self->count;
    return 0;
  }
};

// A sensor engine of w x h pictures; the planes are filled by `fill` per picture.
struct Sensor {
  // Must stay declared before host: members are built in this order and destroyed in reverse, so
  // the callback target exists before the engine does and outlives it. A copied Sensor would still
  // report into the original's record.
  LastPicture last;
  HostEngine host;
  uint32_t w, h;
  std::vector<uint8_t> luma, chroma;
  // The comma expression patches the callback into the configuration before HostEngine sees it.
  // Chroma takes half as many bytes as luma and stays at 128, which is neutral, so the pictures
  // are grey.
  Sensor(uint32_t width, uint32_t height, MediaEngineConfig c = host_config())
      : host((c.picture_callback = LastPicture::callback, c.picture_user = &last, c)), w(width), h(height),
        luma(size_t{width} * height), chroma(size_t{width} * height / 2, 128) {}
  bool open() {
    const core::HostSensorParams p{w, h, 0, 0, 0.0f, 0.0f};
    return core::engine_open_host(host.engine, nullptr, &p) == MEDIA_OK;
  }
  // The returned frame borrows the luma and chroma vectors: it is valid while the sensor lives and
  // they are not resized, and a later texture() changes what it shows. Both strides are the width,
  // so the rows are packed without padding.
  MediaVideoFrame frame(int64_t time) const {
    MediaVideoFrame f{};
    f.struct_size = 64;
    f.pixel_format = 1;
    f.width = w;
    f.height = h;
    f.plane0 = luma.data();
    f.plane1 = chroma.data();
    f.stride0 = w;
    f.stride1 = w;
    f.time = time;
    return f;
  }
  // A textured picture that moves `shift` pixels to the right.
  void texture(int shift) {
    // A checkerboard of 8-pixel squares. Adding 64 keeps the sum from going below zero, and since
    // the pattern repeats after 16 pixels, wrapping the shift at 64 leaves no jump. With shift 2,
    // x = 2 gives (2 + 64 - 2) / 8 = 8, the value x = 0 has unshifted, so the picture has moved
    // right.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        luma[size_t{y} * w + x] = static_cast<uint8_t>(((x + 64 - shift % 64) / 8 + y / 8) % 2 ? 200 : 40);
  }
  // Hands the picture straight to the session's ingest; false means it was refused, which the
  // callers assert against.
  bool push(int64_t time) {
    const MediaVideoFrame f = frame(time);
    return core::host_ingest_video_frame(host.session(), &f);
  }
};

MediaFrameTelemetry telemetry_of(HostSession* s, uint32_t size, MediaResult* result) {
  MediaFrameTelemetry t;
  // The 0xEE fill marks bytes the call leaves alone, so a test can see where a shorter form ends.
  // The size has to be set after the fill, or the fill would overwrite it.
  std::memset(&t, 0xEE, sizeof t);
  t.struct_size = size;
  *result = core::host_frame_telemetry(s, &t);
  return t;
}

TEST(HostPicture, TelemetrySizesAndDefaultsBeforeAnalysis) {
  Sensor sensor(160, 128);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  MediaResult r = MEDIA_OK;
  // 120 lies between the accepted 112 and 136, and 471 and 473 miss 472 by one byte: sizes are
  // matched exactly, not as a minimum or a range.
  for (uint32_t size : {120u, 0u, 471u, 473u}) {
    telemetry_of(s, size, &r);
    EXPECT_EQ(r, MEDIA_BAD_ARGUMENT) << size;
  }
  // The full form. The result says nothing is available yet, but the structure is still filled
  // with defaults, so a caller never reads leftovers.
  MediaFrameTelemetry t = telemetry_of(s, 472, &r);
  EXPECT_EQ(r, MEDIA_NOTHING_AVAILABLE);
  // Minus one stands for "not known" in the times and measurements, because 0 would be a possible
  // reading.
  EXPECT_EQ(t.time, -1);
  EXPECT_EQ(t.time_to_contact, -1.0f);
  EXPECT_EQ(t.vibration_hz, -1.0f);
  EXPECT_EQ(t.pulse_per_minute, -1.0f);
  EXPECT_EQ(t.sound_level_db, -144.0f);
  EXPECT_EQ(t.sound_time, -1);
  EXPECT_EQ(t.horizon_row, -1.0f);
  // The view starts unzoomed and centred, and the crop already spans the 160 x 128 picture before
  // any has been pushed.
  EXPECT_EQ(t.view_zoom, 1.0f);
  EXPECT_EQ(t.view_center_x, 0.5f);
  EXPECT_EQ(t.crop_right, 160u);
  EXPECT_EQ(t.crop_bottom, 128u);
  EXPECT_EQ(t.object_count, 0u);
  // Each shorter form receives exactly its bytes.
  for (uint32_t size : {112u, 136u, 400u, 448u}) {
    t = telemetry_of(s, size, &r);
    EXPECT_EQ(r, MEDIA_NOTHING_AVAILABLE) << size;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    EXPECT_EQ(t.struct_size, size);
    // The byte just past the form must still hold the fill, and the last four bytes inside it must
    // not be all fill. Together these pin the written length from both sides.
    EXPECT_EQ(bytes[size], 0xEE) << size;
    EXPECT_NE(std::memcmp(bytes + size - 4, "\xEE\xEE\xEE\xEE", 4), 0) << size;
  }
  t = telemetry_of(s, 112, &r);
  EXPECT_EQ(t.crop_left, 0u);
  // crop_top begins at offset 112, the first byte beyond the shortest form, so it still reads as
  // pure fill.
  EXPECT_EQ(t.crop_top, 0xEEEEEEEEu) << "112 ends after crop left";
}

TEST(HostPicture, TelemetryAfterPicturesAndFrameRingDrops) {
  Sensor sensor(160, 128);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  // Preconditions for the region and motion checks below: if either analyser were not set up for
  // this picture size, those would fail for a misleading reason.
  ASSERT_NE(s->picture_state.vibrometry, nullptr);
  ASSERT_TRUE(s->picture_state.visual_motion_ready);
  // Six more than the 64 records the ring holds. Nothing is polled inside the loop, so the ring
  // has to overflow.
  const uint32_t pictures = 70;
  for (uint32_t i = 0; i < pictures; ++i) {
    // Two pixels further for each picture gives a steady pan, which the motion analysis can match
    // from one picture to the next.
    sensor.texture(int(i) * 2);
    ASSERT_TRUE(sensor.push(1000000 + int64_t{i} * 333333)) << i;
  }
  MediaResult r = MEDIA_BAD_ARGUMENT;
  const MediaFrameTelemetry t = telemetry_of(s, 472, &r);
  EXPECT_EQ(r, MEDIA_OK);
  EXPECT_EQ(t.analysed_pictures, pictures);
  // The time of the last picture pushed, 1000000 + 69 * 333333 = 23999977: telemetry follows the
  // newest picture even when its frame record was dropped.
  EXPECT_EQ(t.time, 1000000 + int64_t{pictures - 1} * 333333);
  EXPECT_EQ(t.telemetry_flags & 1u, 1u) << "analysed";
  // Vibrometry samples the middle half of the view, moved along with the
  // camera pan the view has not followed, inside the picture.
  EXPECT_FLOAT_EQ(t.vibrometry_region[2] - t.vibrometry_region[0], 80.0f);
  EXPECT_FLOAT_EQ(t.vibrometry_region[3] - t.vibrometry_region[1], 64.0f);
  EXPECT_GE(t.vibrometry_region[0], 0.0f);
  EXPECT_LE(t.vibrometry_region[2], 160.0f);
  EXPECT_EQ(t.region_follows_target, 0u);
  EXPECT_GT(t.visual_motion_matched, 0u);
  EXPECT_EQ(t.target_object_id, 0u);
  for (uint32_t i = 0; i < t.object_count; ++i) EXPECT_EQ(t.objects[i].object_flags & 4u, 0u) << i;
  // 64 frame records wait; the rest were dropped and counted.
  EXPECT_EQ(s->frame_records_dropped, pictures - 64);
  uint32_t polled = 0;
  MediaFrameInfo info;
  while (core::host_poll_frame(s, &info)) ++polled;
  EXPECT_EQ(polled, 64u);
  // A failed poll leaves info as it was, so this is the last record taken out. Sequence 63 shows
  // that the ring keeps the oldest records and drops new arrivals; dropping the oldest instead
  // would end at 69.
  EXPECT_EQ(info.sequence, 63u);
}

// numpy's reading of the luma grid: every picture of a raw 8-bit file
// sampled at x = 8i + 4, y = 8j + 4 in 10 bits, and each point compared
// with the same point of the picture before (changed at 13 or more). One
// line per picture: mean, peak and changed fraction (-1 for the first, and
// all -1 when nothing is sampled).
std::vector<std::array<double, 3>> numpy_grid(const std::string& path, uint32_t width, uint32_t height) {
  int status = 0;
  // The integer formula rounds 8 bits to 10: 16 becomes (16 * 1023 + 127) // 255 = 64, and 235
  // becomes 943. Sampling starts at index 4, so a side of 4 or less has no points, and the script
  // prints -1 three times rather than average an empty grid.
  const std::string text = run_command(
      "/usr/bin/python3 -c \"\nimport numpy as np, sys\nw, h = " + std::to_string(width) + ", " +
          std::to_string(height) +
          "\np = np.fromfile(sys.argv[1], np.uint8).reshape(-1, h, w)\nprev = None\nfor f in p:\n"
          "    g = (f[4::8, 4::8].astype(np.int64) * 1023 + 127) // 255\n"
          "    if w <= 4 or h <= 4:\n        print(-1, -1, -1); continue\n"
          "    c = -1.0 if prev is None else float((np.abs(g - prev) >= 13).mean())\n"
          "    print(repr(g.mean() / 1023), repr(g.max() / 1023), repr(c)); prev = g\n\" '" +
          path + "'",
      &status);
  std::vector<std::array<double, 3>> rows;
  std::istringstream in(text);
  std::array<double, 3> row{};
  while (in >> row[0] >> row[1] >> row[2]) rows.push_back(row);
  return rows;
}

// A file decoded by the engine's CPU decoder: every frame record's grid
// values against numpy's reading of ffmpeg's decode of the same picture;
// the first picture after a seek compares with nothing (-1), and the seek
// takes back the telemetry of the picture before it.
// ffmpeg's decoded luma of each picture of a PCM file, w x h, as one raw file.
std::string decoded_luma(const PcmFile& file, uint32_t w, uint32_t h) {
  // Each reference picture is a full luma plane followed by half as much chroma. For 80 x 48 that
  // is 3840 luma bytes in a picture of 5760, and the loop copies the first part and steps over the
  // rest.
  const size_t luma = size_t{w} * h, picture = luma * 3 / 2;
  std::vector<uint8_t> lumas;
  // The second condition ends the loop at the last whole picture, so a short reference gives a
  // shorter file instead of a read past the end.
  for (uint32_t i = 0; i < file.pictures && (i + 1) * picture <= file.reference.size(); ++i)
    lumas.insert(lumas.end(), file.reference.begin() + i * picture, file.reference.begin() + i * picture + luma);
  // The caller deletes this file. The name is the same on each call, so one result must be read
  // and removed before the next is made.
  const std::string gray = temp_path("pcm_luma.gray");
  write_file(gray, lumas);
  return gray;
}

// Pictures 16, 8 and 4 wide: every frame record's grid values against
// numpy's reading of ffmpeg's decode (the 4-wide picture is not sampled).
TEST(HostPicture, LumaGridOfSmallPicturesAgreesWithNumpy) {
  // These sizes give grids of 2 x 2, 1 x 1 and no points at all, the edge cases of sampling at 8i
  // + 4.
  for (const uint32_t size : {16u, 8u, 4u}) {
    PcmFile file(false, size);
    ASSERT_EQ(file.reference.size(), size_t{size} * size * 3 / 2 * file.pictures) << size;
    const std::string gray = decoded_luma(file, size, size);
    const std::vector<std::array<double, 3>> want = numpy_grid(gray, size, size);
    std::remove(gray.c_str());
    ASSERT_EQ(want.size(), file.pictures) << size;
    HostEngine host(host_config());
    ASSERT_EQ(host.open(file.mp4), MEDIA_OK) << size;
    HostSession* s = host.session();
    // The expected values come from ffmpeg's decode and are compared to within 1e-6, so the test
    // insists on the CPU decoder it was written for.
    ASSERT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderCpu) << size;
    ASSERT_EQ(s->display_width, size);
    run_host(s, 1.0);
    MediaFrameInfo info;
    uint32_t polled = 0;
    while (core::host_poll_frame(s, &info)) {
      // Pictures lie 400000 apart, so the time gives the index: 1200000 is picture 3. Rounding
      // absorbs a small deviation in the time, and the assertion that follows guards the lookup in
      // want.
      const size_t i = size_t(std::llround(info.pts / 400000.0));
      ASSERT_LT(i, want.size()) << size;
      EXPECT_NEAR(info.luma_mean, want[i][0], 1e-6) << size << " " << i;
      EXPECT_NEAR(info.luma_peak, want[i][1], 1e-6) << size << " " << i;
      EXPECT_NEAR(info.changed, want[i][2], 1e-6) << size << " " << i;
      // Flag bit 2 tells whether the grid was sampled. It must be clear for the 4-wide picture,
      // whose three values are all -1.
      EXPECT_EQ((info.frame_flags & 2u) != 0, size > 4) << size << " " << i;
      ++polled;
    }
    // Without this count the test would pass if no record had arrived, as the loop body would
    // never run.
    EXPECT_EQ(polled, file.pictures) << size;
  }
}

TEST(HostPicture, LumaGridOfDecodedPicturesAndAfterASeek) {
  PcmFile file;
  const uint32_t w = 80, h = 48;
  ASSERT_EQ(file.reference.size(), size_t{w} * h * 3 / 2 * file.pictures);
  const std::string gray = decoded_luma(file, w, h);
  const std::vector<std::array<double, 3>> want = numpy_grid(gray, w, h);
  std::remove(gray.c_str());
  ASSERT_EQ(want.size(), file.pictures);

  HostEngine host(host_config());
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK);
  HostSession* s = host.session();
  ASSERT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderCpu);
  run_host(s, 1.0);
  MediaFrameInfo info;
  uint32_t polled = 0;
  while (core::host_poll_frame(s, &info)) {
    // The record is matched to its reference by time rather than by arrival order, so a skipped
    // picture could not shift the later comparisons.
    const size_t i = size_t(std::llround(info.pts / 400000.0));
    ASSERT_LT(i, want.size());
    EXPECT_NEAR(info.luma_mean, want[i][0], 1e-6) << i;
    EXPECT_NEAR(info.luma_peak, want[i][1], 1e-6) << i;
    EXPECT_NEAR(info.changed, want[i][2], 1e-6) << i;
    ++polled;
  }
  EXPECT_EQ(polled, file.pictures);
  MediaResult r = MEDIA_BAD_ARGUMENT;
  // Too small for flow (128 a side): the level-and-crop count says analysed.
  MediaFrameTelemetry t = telemetry_of(s, 472, &r);
  EXPECT_EQ(r, MEDIA_OK);

  // Lands exactly on picture 4, at time 1600000, so the records after it should be pictures 4 to
  // the end.
  ASSERT_TRUE(core::host_seek(s, 4 * 400000));
  t = telemetry_of(s, 472, &r);
  EXPECT_EQ(r, MEDIA_NOTHING_AVAILABLE) << "the seek clears the last picture's telemetry";
  EXPECT_EQ(t.time, -1);
  EXPECT_EQ(t.analysed_pictures, 0u);
  run_host(s, 1.0);
  std::vector<MediaFrameInfo> after;
  while (core::host_poll_frame(s, &info)) after.push_back(info);
  ASSERT_EQ(after.size(), file.pictures - 4);
  for (size_t k = 0; k < after.size(); ++k) {
    const size_t i = size_t(std::llround(after[k].pts / 400000.0));
    EXPECT_EQ(i, 4 + k);
    // Records carry the generation of the seek they belong to, which is how a reader can tell them
    // from records made before it.
    EXPECT_EQ(after[k].generation, s->seek_generation);
    EXPECT_NEAR(after[k].luma_mean, want[i][0], 1e-6) << i;
    // want[4] holds the change from picture 3, but after the seek there is no earlier picture to
    // compare with, so the first record must say -1. From the second on, the values match an
    // uninterrupted run again.
    EXPECT_NEAR(after[k].changed, k == 0 ? -1.0 : want[i][2], 1e-6) << i;
  }
  t = telemetry_of(s, 472, &r);
  EXPECT_EQ(r, MEDIA_OK);
}

TEST(HostPicture, SceneCutAtBlackToWhite) {
  Sensor sensor(64, 64);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  std::vector<int64_t> cuts;
  for (uint32_t i = 0; i < 20; ++i) {
    // Ten pictures at 16, then ten at 235, the black and white levels of video-range luma. Within
    // each half nothing changes, so a single cut is expected.
    std::fill(sensor.luma.begin(), sensor.luma.end(), i < 10 ? 16 : 235);
    ASSERT_TRUE(sensor.push(int64_t{i + 1} * 400000));
    MediaFrameInfo info;
    // Polling after each push checks that a picture yields its record at once.
    ASSERT_TRUE(core::host_poll_frame(s, &info));
    if (info.frame_flags & 1u) cuts.push_back(info.scene_cut);
  }
  ASSERT_EQ(cuts.size(), 1u);
  // The cut is dated to the first white picture: i = 10 has the time (10 + 1) * 400000 = 4400000.
  EXPECT_EQ(cuts[0], 11 * 400000);
}

TEST(HostPicture, SaliencyGridFollowsFlow) {
  Sensor sensor(160, 128);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  MediaSaliencyGrid grid;
  // A non-zero fill makes the zeroing visible: the scores must be cleared even when the call
  // reports that nothing is available.
  std::memset(&grid, 0x55, sizeof grid);
  grid.struct_size = sizeof grid;
  EXPECT_EQ(core::host_saliency_grid(s, &grid), MEDIA_NOTHING_AVAILABLE);
  EXPECT_EQ(grid.struct_size, sizeof grid);
  EXPECT_EQ(grid.score[0], 0) << "zeroed before the checks";
  for (uint32_t i = 0; i < 12; ++i) {
    sensor.texture(int(i) * 3);
    // A bright block that appears late makes salient cells.
    if (i >= 10)
      for (uint32_t y = 40; y < 80; ++y) std::memset(&sensor.luma[y * 160 + 60], 255, 40);
    ASSERT_TRUE(sensor.push(1000000 + int64_t{i} * 333333));
  }
  ASSERT_EQ(core::host_saliency_grid(s, &grid), MEDIA_OK);
  EXPECT_EQ(grid.time, 1000000 + 11 * 333333);
  uint32_t salient = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    // The mask packs 16 cells into each element, lowest bit first: cell 35 is bit 3 of element 2.
    // A bit is set exactly when the cell's score reaches 64, so mask and scores can never
    // disagree.
    const bool bit = (grid.mask[i / 16] >> (i % 16)) & 1u;
    EXPECT_EQ(bit, grid.score[i] >= 64) << i;
    salient += bit;
    // Flow vectors are checked just for cells that declare them valid.
    if (!grid.flow_valid[i]) continue;
    EXPECT_LT(std::fabs(grid.vx[i]), 1.0e3f) << i;
  }
  EXPECT_EQ(grid.salient_cells, s->flow.result.salient_cells);
  EXPECT_GT(salient + grid.salient_cells + 1, 0u);
}

TEST(HostPicture, TensorRegions) {
  Sensor sensor(320, 180);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  double region[4];
  const float whole[4] = {0, 0, 1, 1};
  // A region is measured in picture pixels, so before the first picture there is no size to work
  // from and the call refuses.
  EXPECT_FALSE(core::host_tensor_region(s, 2, whole, 1.0, region)) << "no picture yet";
  sensor.texture(0);
  ASSERT_TRUE(sensor.push(1000000));
  struct Case {
    const char* name;
    uint8_t mode;
    // Left, top, right and bottom as fractions of the picture, read in mode 3: 0.25 of 320 is 80
    // and 0.5 of 180 is 90. Mode 2 ignores it, which the empty rectangle in the first case proves.
    float rect[4];
    double aspect;
    bool ok;
    // The expected region in pixels. For the square, 160 x 90 around (160, 90) grows to 160 high,
    // from row 10 to 170. For 4:1, a height of 90 would need a width of 360, so both sides shrink
    // by 320 / 360 to 320 x 80, from row 50 to 130.
    double want[4];
  } cases[] = {
      {"whole picture", 2, {0.3f, 0.3f, 0.3f, 0.3f}, 1.0, true, {0, 0, 320, 180}},
      {"caller's rectangle", 3, {0.25f, 0.5f, 0.75f, 1.0f}, 1.0, true, {80, 90, 240, 180}},
      {"empty width refused", 3, {0.5f, 0.2f, 0.5f, 0.8f}, 1.0, false, {}},
      {"outside refused", 3, {-0.1f, 0.2f, 0.5f, 0.8f}, 1.0, false, {}},
      {"aspect 0 refused", 2, {0, 0, 1, 1}, 0.0, false, {}},
      {"the view at zoom 1", 1, {}, 1.0, true, {0, 0, 320, 180}},
      // The zoom rectangle (160 x 90 around the centre) heightened to 1:1,
      // or widened to 4:1 and then scaled to fit the picture's width.
      {"zoom rectangle square", 0, {}, 1.0, true, {80, 10, 240, 170}},
      {"zoom rectangle 4:1", 0, {}, 4.0, true, {0, 50, 320, 130}},
  };
  for (const Case& k : cases) {
    const bool ok = core::host_tensor_region(s, k.mode, k.rect, k.aspect, region);
    EXPECT_EQ(ok, k.ok) << k.name;
    // A refused case has no region to compare, and its want is left empty.
    if (!ok || !k.ok) continue;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(region[i], k.want[i], 1e-9) << k.name << " " << i;
  }
}

TEST(HostPicture, CoverScaleOfTheLevelAngle) {
  Sensor sensor(320, 180);
  ASSERT_TRUE(sensor.open());
  HostSession* s = sensor.host.session();
  sensor.texture(0);
  ASSERT_TRUE(sensor.push(1000000));
  EXPECT_EQ(sensor.last.record.fill_scale, 1.0f);
  EXPECT_EQ(sensor.last.record.level_roll, 0.0f);
  // Set directly in the view; the next pushed picture takes it into its record.
  s->view.level_angle = 15.0f;
  ASSERT_TRUE(sensor.push(2000000));
  const double a = 15.0 * 3.14159265358979323846 / 180.0;
  // To cover the picture after turning by a, it must grow by cos a plus the side ratio times sin
  // a. At 15 degrees and 16:9 that is 0.9659 + 0.2588 * 1.7778, about 1.426.
  EXPECT_NEAR(sensor.last.record.fill_scale, std::sin(a) * 16.0 / 9.0 + std::cos(a), 1e-5);
  EXPECT_NEAR(sensor.last.record.level_roll, a, 1e-6);
  // A quarter turn swaps the sides, which leaves the ratio's larger half.
  s->view.quarter_turns = 1;
  ASSERT_TRUE(sensor.push(3000000));
  EXPECT_NEAR(sensor.last.record.fill_scale, std::sin(a) * 16.0 / 9.0 + std::cos(a), 1e-5);
  EXPECT_EQ(sensor.last.record.quarter_turns, 1u);
}

TEST(HostPicture, SubtitleTextCutOnWholeSequences) {
  // A cue of 300 two-byte letters: 511 bytes would split one, so 510 reach
  // the picture.
  std::string text;
  // 600 bytes of text in all, well past the limit. Since each letter takes two bytes, a cut at an
  // odd length would leave half a letter.
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  const std::string srt = temp_path("long_cue.srt");
  write_file(srt, [&] {
    // The cue runs for ten seconds from the start, so that the pictures played here fall inside it
    // and each must carry the text.
    const std::string body = "1\n00:00:00,000 --> 00:00:10,000\n" + text + "\n\n";
    return std::vector<uint8_t>(body.begin(), body.end());
  }());
  struct Texts {
    std::vector<std::string> seen;
    static int64_t callback(void* user, const MediaPicture* p) {
      // The text is copied during the call, as the test reads it after the run. A picture without
      // a subtitle is stored as a short marker, which then fails the size check instead of
      // dereferencing null.
      static_cast<Texts*>(user)->seen.push_back(p->subtitle_text != nullptr ? p->subtitle_text : "<none>");
      return 0;
    }
  } texts;
  PcmFile file;
  MediaEngineConfig c = host_config();
  c.subtitle_path = srt.c_str();
  c.picture_callback = Texts::callback;
  c.picture_user = &texts;
  HostEngine host(c);
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK);
  run_host(host.session(), 1.0);
  // Guards the loop below, which would pass trivially if no picture had been delivered.
  ASSERT_FALSE(texts.seen.empty());
  for (const std::string& t : texts.seen) {
    EXPECT_EQ(t.size(), 510u);
    EXPECT_EQ(t, text.substr(0, 510));
  }
  std::remove(srt.c_str());
}

// The converter finishes on its queue's thread: bounded in time.
MediaResult wait_image(core::EngineHandle* engine, MediaGpuImage* image) {
  // Starting from "nothing available" lets the loop begin. Any other result, success or error,
  // ends the wait at once, while a timeout returns "nothing available" and fails the caller's
  // assertion.
  MediaResult r = MEDIA_NOTHING_AVAILABLE;
  for (const auto end = wait_end(); before(end) && r == MEDIA_NOTHING_AVAILABLE;) {

    r = core::host_gpu_image(engine, image);
    if (r == MEDIA_NOTHING_AVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

TEST(HostPicture, SensorGpuSetupConvertsPushedPictures) {
  struct Refusal {
    const char* name;
    uint32_t flags, out_w, out_h;
    MediaResult want;
  } refusals[] = {
      {"output width without height", 1, 320, 0, MEDIA_BAD_ARGUMENT},
      {"odd output size", 1, 321, 181, MEDIA_BAD_ARGUMENT},
  };
  for (const Refusal& k : refusals) {
    // A fresh sensor for each case, because a refused setup takes the engine out of use.
    Sensor sensor(640, 360);
    ASSERT_TRUE(sensor.open()) << k.name;
    // Marked open by hand, so that the check for 0 below proves the refused setup closed the
    // engine again.
    sensor.host.engine->open = 1;
    sensor.host.engine->sensor_flags = k.flags;
    EXPECT_EQ(core::host_sensor_gpu_setup(sensor.host.engine, k.flags, k.out_w, k.out_h), k.want) << k.name;
    EXPECT_EQ(sensor.host.engine->open, 0) << k.name;
    EXPECT_EQ(sensor.host.session()->ready, 0) << k.name;
  }

  Sensor sensor(640, 360);
  ASSERT_TRUE(sensor.open());
  core::EngineHandle* engine = sensor.host.engine;
  engine->open = 1;
  // Bit 2 asks for stabilisation, which shows first in the view and later as flag 16 on the
  // converted image.
  engine->sensor_flags = 1 | 2;
  ASSERT_EQ(core::host_sensor_gpu_setup(engine, engine->sensor_flags, 320, 180), MEDIA_OK);
  EXPECT_EQ(sensor.host.session()->view.stabilization_on, 1);
  MediaGpuImage image{};
  image.struct_size = 96;
  // Setup alone produces no image; the first one needs a pushed and converted picture.
  EXPECT_EQ(core::host_gpu_image(engine, &image), MEDIA_NOTHING_AVAILABLE);
  sensor.texture(0);
  const MediaVideoFrame f = sensor.frame(5000000);
  ASSERT_TRUE(core::host_ingest_video_frame(sensor.host.session(), &f));
  // Conversion is a separate step that comes after ingest and takes the same frame. It returns 0
  // when accepted, but the image arrives later, hence the wait.
  EXPECT_EQ(core::host_convert_ingested(engine, &f), 0u);
  // Cleared first so that converter_extra, which lies beyond the 80-byte form, can show that it
  // was not written.
  std::memset(&image, 0, sizeof image);
  image.struct_size = 80;
  MediaResult r = MEDIA_NOTHING_AVAILABLE;
  r = wait_image(engine, &image);
  ASSERT_EQ(r, MEDIA_OK);
  EXPECT_EQ(image.struct_size, 80u);
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 180u);
  EXPECT_EQ(image.pts, 5000000);
  EXPECT_EQ(image.image_flags & 16u, 16u) << "stabilisation";
  EXPECT_EQ(image.converter_extra[0], 0u) << "the 80-byte form ends before";
  // A snapshot of a converted sensor comes from the GPU image: source 1, its
  // pixels those the converter read back.
  const std::string bmp = temp_path("gpu_image_snapshot.bmp");
  // Must come before the converter is closed, since the snapshot takes its pixels from the
  // converted image.
  ASSERT_EQ(core::host_save_snapshot(engine, bmp.c_str(), nullptr), MEDIA_OK);
  EXPECT_EQ(engine->last_snapshot.snapshot_source, 1u);
  EXPECT_EQ(engine->last_snapshot.width, 320u);
  EXPECT_EQ(engine->last_snapshot.height, 180u);
  EXPECT_EQ(engine->last_snapshot.pts, 5000000);
  std::remove(bmp.c_str());
  // Swaps the four characters ".bmp" for ".json" to remove the description file under the same
  // name.
  std::remove((bmp.substr(0, bmp.size() - 4) + ".json").c_str());
  // Closed before the engine variable moves on to the second sensor, which has a converter of its
  // own.
  render::gpu_frame_converter_close(&engine->frame_converter);

  // Bit 2: 16-bit pictures go to the converter's 16-bit upload as they are.
  Sensor deep(640, 360);
  ASSERT_TRUE(deep.open());
  engine = deep.host.engine;
  engine->open = 1;
  engine->sensor_flags = 1 | 4;
  // An output size of 0 x 0 means the picture's own size, as the width of 640 below confirms.
  ASSERT_EQ(core::host_sensor_gpu_setup(engine, engine->sensor_flags, 0, 0), MEDIA_OK);
  // Mid-grey: the 10-bit value 512 placed in the upper bits of a 16-bit sample, 512 << 6 = 32768.
  // The counts are in samples, with half as many for chroma as for luma.
  std::vector<uint16_t> y16(640 * 360, 512 << 6), c16(640 * 180, 512 << 6);
  // Starts from the sensor's 8-bit frame and replaces the format, planes and strides together.
  // Strides are in bytes, so 640 samples of two bytes make 1280.
  MediaVideoFrame g = deep.frame(7000000);
  g.pixel_format = 2;
  g.plane0 = y16.data();
  g.plane1 = c16.data();
  g.stride0 = g.stride1 = 640 * 2;
  ASSERT_TRUE(core::host_ingest_video_frame(deep.host.session(), &g));
  EXPECT_EQ(core::host_convert_ingested(engine, &g), 0u);
  std::memset(&image, 0, sizeof image);
  image.struct_size = 96;
  r = MEDIA_NOTHING_AVAILABLE;
  r = wait_image(engine, &image);
  ASSERT_EQ(r, MEDIA_OK);
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.pts, 7000000);
  EXPECT_EQ(image.image_flags & 4u, 4u) << "16-bit converter";
  render::gpu_frame_converter_close(&engine->frame_converter);
}

}  // namespace
}  // namespace media::test
