// Host per-picture processing: every picture the host session shows, chosen
// by the step from a decoded file or pushed by the sensor host, passes once
// through host_process_picture. It renders a GPU-decoded picture into the
// output ring, feeds the perception of its luma (stabiliser rates, motion
// flow, level and crop, vibrometry, the event camera), hands the picture
// record to the host's picture callback and publishes a frame record (mean,
// peak and changed share of the luma grid, scene cuts, the audio analysis)
// into the host frame ring that media_engine_poll_frame reads. The
// telemetry, saliency, tensor-region and GPU-image read-outs of the C
// interface read the same state back.
//
// Thread: the host thread inside step or ingest (or a C interface call on
// it); the frame ring's consumer is the polling thread.
#pragma once
#include <cstdint>

#include "engine/host/host_session.h"
#include "engine/render/view_transform.h"

namespace media::render {
struct GpuFrameConverter;
}

namespace media::core {

struct EngineHandle;

// Picture flags of the picture record (MediaPicture.flags).
inline constexpr uint32_t kHostPicturePlanes = 1;
inline constexpr uint32_t kHostPictureHostDecoded = 2;
inline constexpr uint32_t kHostPictureFirstAfterStart = 4;
inline constexpr uint32_t kHostPictureTracking = 8;
inline constexpr uint32_t kHostPictureRendered = 16;

// Frame record flags (MediaFrameInfo.frame_flags).
inline constexpr uint32_t kHostFrameSceneCut = 1;
inline constexpr uint32_t kHostFrameLumaMeasured = 2;

// Sensor flags of media_engine_open_sensor.
inline constexpr uint32_t kSensorGpuConversion = 1;
inline constexpr uint32_t kSensorStabilise = 2;
inline constexpr uint32_t kSensorSixteenBit = 4;
inline constexpr uint32_t kSensorLetterbox = 8;

// Processes one picture of `slot`; `flags` is 0 or kHostPictureFirstAfterStart,
// `host_time` the host clock value of the delivering call.
void host_process_picture(HostSession* session, HostFrameSlot* slot, uint32_t flags, int64_t host_time);

// Steps of host_process_picture, each skipped when its records are missing.
void host_stabiliser_feed(HostSession* session, const HostFrameSlot* slot);
void host_level_and_crop(HostSession* session, const HostFrameSlot* slot);
void host_vibrometry_feed(HostSession* session, const HostFrameSlot* slot);

// Builds and publishes the frame record of `slot` (only with the frame ring
// or a frame callback). A full ring drops the record and counts it.
void host_publish_frame(HostSession* session, const HostFrameSlot* slot, int64_t host_time);

// The visible planes of `slot` (null pointers when it holds none).
struct HostVisiblePlanes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  uint32_t luma_stride;
  uint32_t chroma_stride;
  uint32_t width;
  uint32_t height;
};
HostVisiblePlanes host_visible_planes(const HostSession* session, const HostFrameSlot* slot);

// The visible planes of the last processed picture and its time: false
// without a video track, a processed picture or planes.
bool host_current_planes(const HostSession* session, HostVisiblePlanes* planes, int64_t* time);
// A sensor session's buffer that the latest ingest filled, with the visible
// width as luma stride: false without a sensor picture or video track.
bool host_sensor_planes(const HostSession* session, HostVisiblePlanes* planes, int64_t* time);

// The view as the picture is seen: zoom and centre, adjusted by the
// stabiliser's fit (which also gives the roll) while stabilisation is on;
// roll 0 otherwise.
void host_view_parameters(const HostSession* session, float* zoom, float* centre_x, float* centre_y, float* roll);
// The camera's own motion of the last picture (pixels and radians) from
// valid rates, else zeros.
void host_camera_motion(const HostSession* session, float* x, float* y, float* roll_rate);

// Gathers the telemetry snapshot (defaults first, host_telemetry_reset).
void host_query_frame_telemetry(const HostSession* session, HostTelemetry* out);
// media_query_frame_telemetry's host half: fills `size` bytes of the
// 472-byte record. 1 for a size not 112, 136, 400, 448 or 472; 8 when
// nothing was analysed yet (the record is still written); else 0.
MediaResult host_frame_telemetry(const HostSession* session, MediaFrameTelemetry* out);

// media_query_saliency_grid's host half (size checked by the caller): the
// record is zeroed but for its size, then filled from flow's last analysis.
// 8 when there is none.
MediaResult host_saliency_grid(const HostSession* session, MediaSaliencyGrid* out);

// The region of media_export_foveated_tensor in visible-picture pixels.
// mode 2 the whole picture, 3 the caller's fractions `rect` (x0 < x1, y0 <
// y1 within 0..1), 1 the view, otherwise the target or the zoom rectangle
// widened to `aspect`. false without a current picture with planes, for an
// aspect not above 0 or a bad mode-3 rectangle.
bool host_tensor_region(const HostSession* session, uint8_t mode, const float rect[4], double aspect,
                        double out[4]);

// The sensor open's GPU set-up (media_engine_open_sensor after the session
// opened with `flags` already checked): opens the frame converter for the
// picture and output sizes, then switches stabilisation on for flag bit 1.
// Any refusal closes the converter and the session and clears `open`.
// 0; 1 a GPU output size given for one side only, pictures missing or the
// converter refusing the sizes; 4 the converter or stabilisation failed.
MediaResult host_sensor_gpu_setup(EngineHandle* engine, uint32_t flags, uint32_t gpu_output_width,
                                  uint32_t gpu_output_height);

// After an accepted ingest, when the sensor open set up GPU conversion:
// submits the current picture to the frame converter with the view (level
// correction zoom, stabilisation, orientation). Format-2 pictures go to the
// 16-bit upload with sensor flag bit 2. 0 submitted or nothing to do; 1 the
// converter's slot was busy (dropped); 2 refused.
uint32_t host_convert_ingested(EngineHandle* engine, const MediaVideoFrame* frame);

// media_query_gpu_image's host half (size 80 or 96 checked by the caller):
// 4 when the converter is not open, 8 before its first finished image.
MediaResult host_gpu_image(EngineHandle* engine, MediaGpuImage* out);

}  // namespace media::core
