// The thin entry points: for every export, its answers with bad records
// (checked before the state), on a closed engine, on a sound-only sensor
// and on a picture sensor; the orientation's range and its refusal without
// a picture; the event camera and picture-control defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/capi/capi_engine.h"

namespace {

using media::test::CapiEngine;

// Short names, so that the three expected answers of a row in kRows can be read side by side.
constexpr MediaResult k0 = MEDIA_OK, k1 = MEDIA_BAD_ARGUMENT, k2 = MEDIA_BAD_STORAGE, k3 = MEDIA_WRONG_STATE,
                      k4 = MEDIA_UNAVAILABLE, k5 = MEDIA_OPEN_FAILED, k8 = MEDIA_NOTHING_AVAILABLE;
// Every ordered comparison with NaN is false, so a check that only asks whether the level is too
// large or too small would let it through.
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

// Starts from the initialiser's defaults and then overrides, so the fields not named here stay
// valid. The size is a parameter because one row passes 28 in place of the accepted 32.
MediaEventCameraConfig camera_config(float threshold, uint32_t max_events, uint32_t raw, uint32_t size = 32) {
  MediaEventCameraConfig c;
  media_event_camera_config_init(&c);
  c.struct_size = size;
  c.threshold = threshold;
  c.max_events = max_events;
  c.raw = raw;
  return c;
}

// Sets only the two fields that the rows vary; the rest keep their defaults, so a refusal comes
// from the size or the reconstruction.
MediaPictureControls controls_with(uint32_t size, uint32_t reconstruction) {
  MediaPictureControls c;
  media_picture_controls_init(&c);
  c.struct_size = size;
  c.reconstruction = reconstruction;
  return c;
}

// One call and its expected answer in three engine states. The null handle has no column because
// the test expects the same answer to it from every row.
struct Row {
  const char* name;
  // Captures nothing, so each row builds its records inside the call and takes large buffers from
  // the globals below.
  MediaResult (*call)(::EngineHandle*);
  MediaResult closed, sound_only, picture;
};

// 480 frames of two channels, 960 floats in all. The sound rows pass the same memory for their
// samples, whatever format they name.
std::vector<float> g_pump(480 * 2);
// 224 * 224 * 3 * 4 = 602,112 bytes. Rows that pass media_tensor_bytes as the size rely on the
// default request needing no more than this.
std::vector<uint8_t> g_tensor(224 * 224 * 3 * 4);

// The columns show the order of the checks. k1 in all three means that the argument is refused
// before the state is looked at; k3 in the first means that the arguments passed and the closed
// engine was the reason. After that, k4 stands for something this sensor cannot do and k8 for
// something that has not been produced yet.
const Row kRows[] = {
    {"auto crop", [](::EngineHandle* h) { return media_engine_set_auto_crop(h, 1); }, k3, k4, k0},
    {"auto level", [](::EngineHandle* h) { return media_engine_set_auto_level(h, 1); }, k3, k4, k0},
    {"orientation 5, 7.34", [](::EngineHandle* h) { return media_engine_set_orientation(h, 5, 7.34f); }, k3, k4, k0},
    {"orientation 15", [](::EngineHandle* h) { return media_engine_set_orientation(h, 0, 15.0f); }, k3, k4, k0},
    // A level out of range is the caller's error in every state.
    {"orientation 15.01", [](::EngineHandle* h) { return media_engine_set_orientation(h, 0, 15.01f); }, k1, k1, k1},
    {"orientation NaN", [](::EngineHandle* h) { return media_engine_set_orientation(h, 0, kFloatNaN); }, k1, k1, k1},
    {"controls without converter",
     [](::EngineHandle* h) {
       // The record is valid, reconstruction 2 included, so the closed engine answers with its
       // state and the open ones with k4, even with a picture.
       const MediaPictureControls c = controls_with(44, 2);
       return media_engine_set_picture_controls(h, &c);
     },
     k3, k4, k4},
    {"controls reconstruction 3",
     [](::EngineHandle* h) {
       // One above the 2 that the row before gets past the argument check.
       const MediaPictureControls c = controls_with(44, 3);
       return media_engine_set_picture_controls(h, &c);
     },
     k1, k1, k1},
    {"controls size 40",
     [](::EngineHandle* h) {
       const MediaPictureControls c = controls_with(40, 1);
       return media_engine_set_picture_controls(h, &c);
     },
     k1, k1, k1},
    {"controls null", [](::EngineHandle* h) { return media_engine_set_picture_controls(h, nullptr); }, k1, k1, k1},
    {"stabilisation on", [](::EngineHandle* h) { return media_engine_set_stabilization(h, 1); }, k3, k4, k0},
    {"saccade off when off", [](::EngineHandle* h) { return media_engine_set_audio_saccade(h, 0); }, k3, k0, k0},
    {"saccade on", [](::EngineHandle* h) { return media_engine_set_audio_saccade(h, 1); }, k3, k4, k0},
    {"event camera off when off", [](::EngineHandle* h) { return media_engine_set_event_camera(h, nullptr); }, k3, k0, k0},
    {"event camera threshold 0",
     [](::EngineHandle* h) {
       // Zero is taken for both the threshold and the number of events: the picture sensor answers
       // k0.
       const MediaEventCameraConfig c = camera_config(0.0f, 0, 0);
       return media_engine_set_event_camera(h, &c);
     },
     k3, k4, k0},
    {"event camera max 17",
     [](::EngineHandle* h) {
       // Only the number of events is out of range; the threshold of 0.15 also stands in the rows
       // that break another field.
       const MediaEventCameraConfig c = camera_config(0.15f, 17, 0);
       return media_engine_set_event_camera(h, &c);
     },
     k1, k1, k1},
    {"event camera raw 2",
     [](::EngineHandle* h) {
       const MediaEventCameraConfig c = camera_config(0.15f, 4, 2);
       return media_engine_set_event_camera(h, &c);
     },
     k1, k1, k1},
    {"event camera threshold 2.01",
     [](::EngineHandle* h) {
       const MediaEventCameraConfig c = camera_config(2.01f, 4, 0);
       return media_engine_set_event_camera(h, &c);
     },
     k1, k1, k1},
    {"event camera size 28",
     [](::EngineHandle* h) {
       const MediaEventCameraConfig c = camera_config(0.15f, 4, 0, 28);
       return media_engine_set_event_camera(h, &c);
     },
     k1, k1, k1},
    {"event camera status",
     [](::EngineHandle* h) {
       MediaEventCameraStatus s{};
       // Status records have no initialiser here, so the caller zeroes them and sets the size by
       // hand.
       s.struct_size = 48;
       return media_query_event_camera(h, &s);
     },
     k3, k4, k0},
    {"event camera status size 44",
     [](::EngineHandle* h) {
       MediaEventCameraStatus s{};
       s.struct_size = 44;
       return media_query_event_camera(h, &s);
     },
     k1, k1, k1},
    {"spikes, none yet",
     [](::EngineHandle* h) {
       // A sound-only sensor answers k8 here, not the k4 it gives for the camera's status: an
       // empty poll is not a missing feature.
       SpikeEventRecord spikes[4];
       uint32_t count = 77;
       return media_poll_event_spikes(h, spikes, 4, &count);
     },
     k3, k8, k8},
    {"spikes without count",
     [](::EngineHandle* h) {
       // The count is required, and its absence is noticed before the state.
       SpikeEventRecord spikes[4];
       return media_poll_event_spikes(h, spikes, 4, nullptr);
     },
     k1, k1, k1},
    {"track next object", [](::EngineHandle* h) { return media_engine_track_object(h, 0); }, k3, k4, k8},
    {"gpu image 96",
     [](::EngineHandle* h) {
       // The size is right, yet the picture sensor answers k4 too, so its pictures offer no GPU
       // image.
       MediaGpuImage g{};
       g.struct_size = 96;
       return media_query_gpu_image(h, &g);
     },
     k3, k4, k4},
    {"gpu image 88",
     [](::EngineHandle* h) {
       MediaGpuImage g{};
       g.struct_size = 88;
       return media_query_gpu_image(h, &g);
     },
     k1, k1, k1},
    {"telemetry 112, nothing analysed",
     [](::EngineHandle* h) {
       MediaFrameTelemetry t{};
       t.struct_size = 112;
       return media_query_frame_telemetry(h, &t);
     },
     k3, k8, k8},
    {"telemetry 120",
     [](::EngineHandle* h) {
       MediaFrameTelemetry t{};
       // Larger than the accepted 112 and still refused, so a size that is merely big enough will
       // not do.
       t.struct_size = 120;
       return media_query_frame_telemetry(h, &t);
     },
     k1, k1, k1},
    {"saliency, nothing analysed",
     [](::EngineHandle* h) {
       // Static, which keeps this record of more than 2,600 bytes off the stack. It lives on
       // between calls, so the size is written each time.
       static MediaSaliencyGrid g;
       g.struct_size = sizeof g;
       return media_query_saliency_grid(h, &g);
     },
     k3, k8, k8},
    {"saliency size 2,604",
     [](::EngineHandle* h) {
       static MediaSaliencyGrid g;
       g.struct_size = 2604;
       return media_query_saliency_grid(h, &g);
     },
     k1, k1, k1},
    {"tensor before any picture",
     [](::EngineHandle* h) {
       MediaTensorRequest r;
       media_tensor_request_init(&r);
       // Request and buffer are both good, which leaves the missing picture as the only reason to
       // refuse.
       return media_export_foveated_tensor(h, &r, g_tensor.data(), media_tensor_bytes(&r), nullptr);
     },
     k3, k8, k8},
    {"tensor buffer one byte short",
     [](::EngineHandle* h) {
       MediaTensorRequest r;
       media_tensor_request_init(&r);
       // Shows two steps of the order: a closed engine answers k3, so the state comes before the
       // buffer size, and an open one answers k2 and not k8, so the size comes before the question
       // whether a picture exists.
       return media_export_foveated_tensor(h, &r, g_tensor.data(), media_tensor_bytes(&r) - 1, nullptr);
     },
     k3, k2, k2},
    {"tensor region mode 4",
     [](::EngineHandle* h) {
       MediaTensorRequest r;
       media_tensor_request_init(&r);
       // The buffer is large enough here, so only the region mode can be at fault.
       r.region_mode = 4;
       return media_export_foveated_tensor(h, &r, g_tensor.data(), g_tensor.size(), nullptr);
     },
     k1, k1, k1},
    {"tensor info size 40",
     [](::EngineHandle* h) {
       MediaTensorRequest r;
       media_tensor_request_init(&r);
       MediaTensorInfo info{};
       // The info record may be left out, as the rows above do with nullptr, but once given its
       // size is checked before the state.
       info.struct_size = 40;
       return media_export_foveated_tensor(h, &r, g_tensor.data(), g_tensor.size(), &info);
     },
     k1, k1, k1},
    {"ingest picture size 60",
     [](::EngineHandle* h) {
       MediaVideoFrame f{};
       f.struct_size = 60;
       return media_engine_ingest_video_frame(h, &f);
     },
     k1, k1, k1},
    {"ingest picture without planes",
     [](::EngineHandle* h) {
       // The planes stay null from the zeroing. Unlike a wrong size, this is found only after the
       // state check, so the closed engine answers k3; the sound-only sensor answers k1, so the
       // planes are looked at before it matters that there is no picture.
       MediaVideoFrame f{};
       f.struct_size = 64;
       f.pixel_format = 3;
       f.width = 64;
       f.height = 64;
       return media_engine_ingest_video_frame(h, &f);
     },
     k3, k1, k1},
    {"ingest sound of format 3",
     [](::EngineHandle* h) { return media_engine_ingest_audio_samples(h, g_pump.data(), 3, 16, 0); }, k3, k1, k1},
    {"ingest sound s16",
     [](::EngineHandle* h) { return media_engine_ingest_audio_samples(h, g_pump.data(), 2, 16, 0); }, k3, k0, k0},
    {"ingest sound null", [](::EngineHandle* h) { return media_engine_ingest_audio_samples(h, nullptr, 2, 16, 0); },
     k1, k1, k1},
    {"pump", [](::EngineHandle* h) { return media_engine_pump_audio(h, g_pump.data(), 480, 1000000); }, k3, k0, k0},
    {"pump null", [](::EngineHandle* h) { return media_engine_pump_audio(h, nullptr, 480, 0); }, k1, k1, k1},
    {"attach empty path", [](::EngineHandle* h) { return media_engine_attach_subtitles(h, ""); }, k1, k1, k1},
    {"attach a missing file",
     [](::EngineHandle* h) { return media_engine_attach_subtitles(h, "/nonexistent/velio.srt"); }, k3, k5, k5},
};

TEST(CapiEntryPoints, EveryExportsChecksAndAnswers) {
  // Shared by all rows: each row expects k1 or k3 from it, so none should leave a change behind
  // for the next.
  CapiEngine closed(MEDIA_MODE_HOST);
  ASSERT_EQ(closed.created, MEDIA_OK);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Holds for every row, including those whose records are good.
    EXPECT_EQ(row.call(nullptr), k1);
    EXPECT_EQ(row.call(closed.handle), row.closed);
    // Opened anew for each row, like the picture sensor below, so that a setting switched on by
    // one row cannot alter the answer of another. Sides of 0 give the sensor without a picture.
    CapiEngine sound(MEDIA_MODE_HOST);
    ASSERT_EQ(sound.open_sensor(0, 0, 2), MEDIA_OK);
    EXPECT_EQ(row.call(sound.handle), row.sound_only);
    CapiEngine picture(MEDIA_MODE_HOST);
    ASSERT_EQ(picture.open_sensor(64, 64, 2), MEDIA_OK);
    EXPECT_EQ(row.call(picture.handle), row.picture);
  }
}

TEST(CapiEntryPoints, OrientationStoresTurnsAndLevel) {
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_sensor(64, 64, 0), MEDIA_OK);
  ASSERT_EQ(media_engine_set_orientation(e.handle, 5, 7.34f), MEDIA_OK);
  // Turns are kept modulo 4: 5 quarter turns leave 1.
  EXPECT_EQ(e.engine()->host.view.quarter_turns, 1u);
  // The level is kept to a tenth of a degree, so 7.34 comes back as 7.3.
  EXPECT_FLOAT_EQ(e.engine()->host.view.level_angle, 7.3f);
  // A refused level changes nothing.
  EXPECT_EQ(media_engine_set_orientation(e.handle, 2, -15.5f), MEDIA_BAD_ARGUMENT);
  // The refused call carried 2 turns, valid in themselves, so the level has to be checked before
  // either value is stored.
  EXPECT_EQ(e.engine()->host.view.quarter_turns, 1u);
}

TEST(CapiEntryPoints, InitialisersWriteTheDefaults) {
  media_picture_controls_init(nullptr);
  MediaPictureControls c;
  // Bytes of 0xFF show up in every field the initialiser might skip: as an integer they are the
  // largest value, and as a float they are NaN, which equals nothing.
  std::memset(&c, 0xFF, sizeof c);
  media_picture_controls_init(&c);
  EXPECT_EQ(c.struct_size, 44u);
  EXPECT_EQ(c.brightness, 0.0f);
  EXPECT_EQ(c.contrast, 1.0f);
  EXPECT_EQ(c.saturation, 1.0f);
  EXPECT_EQ(c.gamma, 1.0f);
  EXPECT_EQ(c.lift, 0.0f);
  EXPECT_EQ(c.scale, 1.0f);
  EXPECT_EQ(c.reconstruction, 1u);
  for (uint32_t word : c.reserved) EXPECT_EQ(word, 0u);
}

}  // namespace
