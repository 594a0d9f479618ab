// The thin entry points of the C interface: view switches, the event
// camera, target tracking, the GPU image, telemetry and saliency, the
// foveated tensor, the sensor's ingest and sound pump, and attached
// subtitles. Each checks its record sizes and value ranges, then the
// engine's state and mode, hands the work to the host session or the
// player's view, and maps the callee's answer onto a MediaResult.
//
// Threads: host-mode calls run on the host's thread; in player mode the
// switches write settings the presentation and perception threads pick up
// at their next pass.
#include <cmath>
#include <cstring>

#include "engine/capi/c_dispatch.h"
#include "engine/host/host_audio.h"
#include "engine/host/host_picture.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_tracks.h"
#include "engine/host/host_video.h"
#include "engine/host/host_view.h"
#include "engine/perception/event_camera.h"
#include "engine/perception/perception_thread.h"
#include "engine/perception/tensor_export.h"
#include "engine/player/player_tensor.h"
#include "engine/render/gpu_frame_converter.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/view_transform.h"
#include "engine/voice/command_records.h"

namespace media::core {

namespace {

using voice::CommandResult;

// Used by media_engine_set_event_camera when the config is null or leaves the field at 0.
constexpr float kDefaultEventThreshold = 0.15f;
constexpr uint32_t kDefaultEventsPerPixel = 4;
constexpr uint32_t kMaxEventsPerPixel = 16;
constexpr uint32_t kReconstructionMax = 2;
constexpr uint32_t kSubtitleModule = MEDIA_MODULE_SUBTITLES;

// Host mode must be on as well as the engine open, so an export that checks with this answers
// MEDIA_WRONG_STATE in player mode too.
bool host_open(const EngineHandle* engine) { return engine->open != 0 && engine->host_mode != 0; }

// A switch whose "already so" is as good as done.
MediaResult done_or_already(CommandResult r) {
  // NoContext counts as success here. Exports for which it means something else, such as
  // media_engine_set_audio_saccade and media_engine_track_object, map the result themselves.
  return r == CommandResult::Ok || r == CommandResult::NoContext ? MEDIA_OK : MEDIA_UNAVAILABLE;
}

// The size is the caller's own struct_size, and host_frame_telemetry gets the record with it
// unchanged. A size added here must be one that function can fill.
bool telemetry_size(uint32_t size) {
  return size == 112 || size == 136 || size == 400 || size == 448 || size == sizeof(MediaFrameTelemetry);
}

float neutral_if_nan(float value, float neutral) { return std::isnan(value) ? neutral : value; }

// The perception thread's event camera of an open player, or null.
perception::EventCameraState* player_event_camera(player::PlayerSession* session) {
  // Both tests are needed: the open flag alone does not show that the perception pointer is set,
  // and that pointer is followed on the next line.
  if (session->view.event_camera_open == 0 || session->view.win.perception == nullptr) return nullptr;
  return &session->view.win.perception->event_camera;
}

// The shape media_tensor_bytes checks; element formats other than 1 and 2
// are passed on as 0.
perception::TensorRequest tensor_request(const MediaTensorRequest& r) {
  // The remaining fields go through unchecked; media_export_foveated_tensor relies on
  // tensor_byte_size answering 0 for a shape it refuses.
  const uint32_t element = r.element_format == 1 || r.element_format == 2 ? r.element_format : 0;
  return perception::TensorRequest{r.tensor_width, r.tensor_height, r.tensor_channels,
                                   element,        r.tensor_layout, r.request_flags};
}

// Host-mode half of media_export_foveated_tensor, which has already checked the request, the info
// size and the buffer size. It takes the current picture's planes, settles the region, samples
// into the buffer and fills info last, so a failed call leaves info untouched.
MediaResult host_export_tensor(EngineHandle* engine, const MediaTensorRequest& request,
                               const perception::TensorRequest& shape, void* buffer, uint64_t buffer_bytes,
                               MediaTensorInfo* info) {
  HostSession* s = &engine->host;
  HostVisiblePlanes planes{};
  int64_t time = -1;
  if (!host_current_planes(s, &planes, &time)) {
    // The count separates a session that has delivered no picture yet from one that has, but has
    // no planes to give now.
    return s->pictures_delivered == 0 ? MEDIA_NOTHING_AVAILABLE : MEDIA_UNAVAILABLE;
  }
  double region[4] = {0, 0, 0, 0};
  const double aspect = double(request.tensor_width) / double(request.tensor_height);
  // The cast to a byte loses nothing, as region modes above 3 were refused before this call.
  if (!host_tensor_region(s, uint8_t(request.region_mode), request.region, aspect, region)) return MEDIA_BAD_ARGUMENT;
  // The region is worked out in double and sampled in float. info reports these floats, the array
  // handed to the sampler, not the caller's request.
  float sampled[4] = {float(region[0]), float(region[1]), float(region[2]), float(region[3])};
  const perception::TensorPlanes p{planes.y,     planes.u,     planes.v,     planes.luma_stride,
                                   planes.chroma_stride, planes.width, planes.height};
  const perception::TensorColour colour{1, 0, 0, 0.0f};
  if (!perception::tensor_sample_yuv_region(&p, sampled, &shape, buffer, buffer_bytes, &colour)) {
    return MEDIA_BAD_ARGUMENT;
  }
  if (info != nullptr) {
    // Clearing the record wipes struct_size too, so it is set again afterwards.
    std::memset(info, 0, sizeof *info);
    info->struct_size = sizeof *info;
    info->region_mode = request.region_mode;
    for (uint32_t i = 0; i < 4; ++i) info->region[i] = sampled[i];
    info->pts = time;
    info->tensor_bytes = perception::tensor_byte_size(&shape);
    // A target is named only for region mode 0 with tracking on; otherwise the field is 0.
    info->target_id = request.region_mode == 0 && host_tracking_on(s) ? s->tracking.target_object : 0;
    info->tensor_flags = 0;
  }
  return MEDIA_OK;
}

}  // namespace

}  // namespace media::core

using media::core::engine_from_public;
using media::core::engine_player_session;
using media::core::host_open;
using media::voice::CommandResult;

// Any non-zero value turns the switch on and is passed down as 1. A request that
// host_set_auto_crop answers with NoContext still returns MEDIA_OK.
MediaResult media_engine_set_auto_crop(::EngineHandle* handle, uint32_t on) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  return media::core::done_or_already(media::core::host_set_auto_crop(&engine->host, on != 0 ? 1 : 0));
}

MediaResult media_engine_set_auto_level(::EngineHandle* handle, uint32_t on) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  return media::core::done_or_already(media::core::host_set_auto_level(&engine->host, on != 0 ? 1 : 0));
}

// The level test is written as a negated range so that NaN, which fails both comparisons, is
// refused. quarter_turns is not checked here but passed on, and an OutOfRange answer becomes
// MEDIA_BAD_ARGUMENT.
MediaResult media_engine_set_orientation(::EngineHandle* handle, uint32_t quarter_turns, float level_degrees) {
  // The level's range is the caller's to keep, whatever state the engine is in.
  if (handle == nullptr || !(level_degrees >= -15.0f && level_degrees <= 15.0f)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  const CommandResult r = media::core::host_set_orientation(&engine->host, quarter_turns, level_degrees);
  if (r == CommandResult::Ok) return MEDIA_OK;
  if (r == CommandResult::OutOfRange) return MEDIA_BAD_ARGUMENT;
  // Unavailable (no video track, such as a sound-only sensor) is a refusal,
  // never "done".
  return MEDIA_UNAVAILABLE;
}

// A wrong size or a reconstruction above 2 is refused, but a NaN control is replaced by its
// neutral value and the call goes on: NaN in contrast acts as 1.0, NaN in brightness as 0.0.
// Nothing is kept for later when the converter has no device; the call returns MEDIA_UNAVAILABLE
// and must be repeated.
MediaResult media_engine_set_picture_controls(::EngineHandle* handle, const MediaPictureControls* controls) {
  if (handle == nullptr || controls == nullptr || controls->struct_size != sizeof(MediaPictureControls) ||
      controls->reconstruction > media::core::kReconstructionMax) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  media::render::GpuFrameConverter* converter = &engine->frame_converter;
  if (converter->device == nullptr) return MEDIA_UNAVAILABLE;
  using media::core::neutral_if_nan;
  const media::render::GpuPictureControls c{neutral_if_nan(controls->brightness, 0.0f),
                                            neutral_if_nan(controls->contrast, 1.0f),
                                            neutral_if_nan(controls->saturation, 1.0f),
                                            neutral_if_nan(controls->gamma, 1.0f),
                                            neutral_if_nan(controls->lift, 0.0f),
                                            neutral_if_nan(controls->scale, 1.0f),
                                            controls->reconstruction};
  media::render::gpu_frame_converter_set_picture_controls(converter, &c);
  return MEDIA_OK;
}

// Gives a record that media_engine_set_picture_controls accepts, since that call compares
// struct_size exactly. Brightness and lift stay at the 0 left by memset, which is their neutral
// value; the fields set to 1.0 match the NaN replacements used there.
void media_picture_controls_init(MediaPictureControls* controls) {
  if (controls == nullptr) return;
  std::memset(controls, 0, sizeof *controls);
  controls->struct_size = sizeof *controls;
  controls->contrast = 1.0f;
  controls->saturation = 1.0f;
  controls->gamma = 1.0f;
  controls->scale = 1.0f;
  controls->reconstruction = 1;
}

// Works in both modes, so it tests open by itself instead of using host_open. Host mode treats
// NoContext as done; player mode returns MEDIA_UNAVAILABLE whenever the view refuses.
MediaResult media_engine_set_stabilization(::EngineHandle* handle, uint32_t on) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) {
    return media::core::done_or_already(media::core::host_set_stabilization(&engine->host, on != 0 ? 1 : 0));
  }
  return media::render::view_set_stabilization(&engine_player_session(engine)->view, on != 0) ? MEDIA_OK : MEDIA_UNAVAILABLE;
}

MediaResult media_engine_set_audio_saccade(::EngineHandle* handle, uint32_t on) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  const CommandResult r = media::core::host_set_audio_saccade(&engine->host, on != 0 ? 1 : 0);
  // NoContext is success only when switching off, where nothing is left to do; switching on
  // without a context is reported as MEDIA_UNAVAILABLE.
  if (r == CommandResult::Ok || (on == 0 && r == CommandResult::NoContext)) return MEDIA_OK;
  return MEDIA_UNAVAILABLE;
}

// A null config is valid and is passed down as null in place of settings. In a given config, 0
// selects the default: threshold 0 and max_events 0 become 0.15 and 4, while 0.3 and 16 are kept.
// The threshold test is negated so that NaN is refused.
MediaResult media_engine_set_event_camera(::EngineHandle* handle, const MediaEventCameraConfig* config) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  if (config != nullptr &&
      (config->struct_size != sizeof(MediaEventCameraConfig) || config->raw > 1 ||
       !(config->threshold >= 0.0f && config->threshold <= 2.0f) ||
       config->max_events > media::core::kMaxEventsPerPixel)) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  const float threshold =
      config != nullptr && config->threshold > 0.0f ? config->threshold : media::core::kDefaultEventThreshold;
  const uint32_t count =
      config != nullptr && config->max_events != 0 ? config->max_events : media::core::kDefaultEventsPerPixel;
  // The flag is turned round here: raw 0 asks for compensation and raw 1 for none.
  const bool compensate = config != nullptr && config->raw == 0;
  if (engine->host_mode != 0) {
    const media::perception::EventCameraSettings settings{threshold, count, compensate ? 1u : 0u};
    const CommandResult r = media::core::host_set_event_camera(&engine->host, config != nullptr ? &settings : nullptr);
    return media::core::done_or_already(r);
  }
  const media::render::EventCameraSetting setting{threshold, count, uint8_t(compensate ? 1 : 0)};
  const bool accepted =
      media::render::view_event_camera_configure(&engine_player_session(engine)->view, config != nullptr ? &setting : nullptr);
  return accepted ? MEDIA_OK : MEDIA_UNAVAILABLE;
}

// The modes fill the record differently. Host mode lets event_camera_status write it directly;
// player mode queries the view into a local record and copies field by field, so an unavailable
// camera leaves the caller's record as it was.
MediaResult media_query_event_camera(::EngineHandle* handle, MediaEventCameraStatus* status) {
  if (handle == nullptr || status == nullptr || status->struct_size != sizeof(MediaEventCameraStatus)) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) {
    const media::core::HostViewState& view = engine->host.view;
    if (view.event_camera == nullptr) return MEDIA_UNAVAILABLE;
    media::perception::event_camera_status(view.event_camera, view.event_camera_on, status);
    return MEDIA_OK;
  }
  media::render::EventCameraStatus s;
  media::render::event_camera_query(&engine_player_session(engine)->view, &s);
  if (s.available == 0) return MEDIA_UNAVAILABLE;
  std::memset(status, 0, sizeof *status);
  status->struct_size = sizeof *status;
  status->enabled = s.enabled;
  status->grid_width = s.grid_width;
  status->grid_height = s.grid_height;
  status->cell_size = s.cell_size;
  status->pictures = s.pictures;
  status->events = s.events;
  status->events_dropped = s.dropped;
  status->reanchors = s.reanchors;
  status->last_events = s.last_events;
  return MEDIA_OK;
}

MediaResult media_poll_event_spikes(::EngineHandle* handle, SpikeEventRecord* buffer, uint32_t capacity,
                                    uint32_t* count) {
  // Cleared before the argument checks, so a caller that ignores the result still reads 0 after a
  // failure.
  if (count != nullptr) *count = 0;
  if (handle == nullptr || buffer == nullptr || count == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  media::perception::EventCameraState* camera = nullptr;
  if (engine->host_mode != 0) {
    camera = engine->host.view.event_camera;
    // The answer for a missing camera depends on the mode: MEDIA_NOTHING_AVAILABLE here,
    // MEDIA_UNAVAILABLE for a player.
    if (camera == nullptr) return MEDIA_NOTHING_AVAILABLE;
  } else {
    camera = media::core::player_event_camera(engine_player_session(engine));
    if (camera == nullptr) return MEDIA_UNAVAILABLE;
  }
  *count = media::perception::event_camera_read_spikes(camera, buffer, capacity);
  return *count != 0 ? MEDIA_OK : MEDIA_NOTHING_AVAILABLE;
}

MediaResult media_engine_track_object(::EngineHandle* handle, uint32_t target) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  // NoContext maps to MEDIA_BUSY here, where done_or_already would call it success, so this export
  // cannot use that helper.
  switch (media::core::host_next_target(&engine->host, target)) {
    case CommandResult::Ok: return MEDIA_OK;
    case CommandResult::NotFound: return MEDIA_NOTHING_AVAILABLE;
    case CommandResult::NoContext: return MEDIA_BUSY;
    default: return MEDIA_UNAVAILABLE;
  }
}

MediaResult media_query_gpu_image(::EngineHandle* handle, MediaGpuImage* image) {
  // Two record sizes are accepted, and host_gpu_image receives the record with struct_size as the
  // caller set it, so it can tell how much it may write.
  if (handle == nullptr || image == nullptr || (image->struct_size != 80 && image->struct_size != sizeof(MediaGpuImage))) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  return media::core::host_gpu_image(engine, image);
}

MediaResult media_query_frame_telemetry(::EngineHandle* handle, MediaFrameTelemetry* telemetry) {
  if (handle == nullptr || telemetry == nullptr || !media::core::telemetry_size(telemetry->struct_size)) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  // Unlike in the exports that use host_open, an open player gets MEDIA_UNAVAILABLE here, and
  // MEDIA_WRONG_STATE is kept for an engine that is not open.
  if (engine->host_mode == 0) return MEDIA_UNAVAILABLE;
  return media::core::host_frame_telemetry(&engine->host, telemetry);
}

MediaResult media_query_saliency_grid(::EngineHandle* handle, MediaSaliencyGrid* grid) {
  if (handle == nullptr || grid == nullptr || grid->struct_size != sizeof(MediaSaliencyGrid)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode == 0) return MEDIA_UNAVAILABLE;
  return media::core::host_saliency_grid(&engine->host, grid);
}

// Checks run from the request to the engine to the storage: a malformed shape or info record is
// reported even on a closed engine, a short buffer only on an open one. Callers can therefore tell
// a bad request, a wrong state and too little storage apart. info may be null.
MediaResult media_export_foveated_tensor(::EngineHandle* handle, const MediaTensorRequest* request, void* buffer,
                                         uint64_t buffer_bytes, MediaTensorInfo* info) {
  if (handle == nullptr || buffer == nullptr || request == nullptr ||
      request->struct_size != sizeof(MediaTensorRequest) || request->request_flags > 1 || request->region_mode > 3) {
    return MEDIA_BAD_ARGUMENT;
  }
  const media::perception::TensorRequest shape = media::core::tensor_request(*request);
  const uint64_t bytes = media::perception::tensor_byte_size(&shape);
  if (bytes == 0) return MEDIA_BAD_ARGUMENT;
  if (info != nullptr && info->struct_size != sizeof(MediaTensorInfo)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (buffer_bytes < bytes) return MEDIA_BAD_STORAGE;
  if (engine->host_mode != 0) {
    return media::core::host_export_tensor(engine, *request, shape, buffer, buffer_bytes, info);
  }
  media::player::TensorExportResult sampled{};
  const int32_t r = media::player::player_export_foveated_tensor(
      engine_player_session(engine), shape, request->region_mode, request->region, buffer, buffer_bytes, &sampled,
      media::player::kTensorExportWaitMs);
  // Zero becomes MEDIA_NOTHING_AVAILABLE and a negative answer MEDIA_BAD_ARGUMENT; only a positive
  // one goes on to fill info.
  if (r == 0) return MEDIA_NOTHING_AVAILABLE;
  if (r < 0) return MEDIA_BAD_ARGUMENT;
  if (info != nullptr) {
    std::memset(info, 0, sizeof *info);
    info->struct_size = sizeof *info;
    info->region_mode = request->region_mode;
    for (uint32_t i = 0; i < 4; ++i) info->region[i] = sampled.region[i];
    info->pts = sampled.pts;
    info->tensor_bytes = bytes;
    info->target_id = sampled.track_id;
    info->tensor_flags = 0;
  }
  return MEDIA_OK;
}

MediaResult media_engine_ingest_video_frame(::EngineHandle* handle, const MediaVideoFrame* frame) {
  if (handle == nullptr || frame == nullptr || frame->struct_size != sizeof(MediaVideoFrame)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  // The ingest comes first and decides the result; conversion runs only for a frame that was
  // accepted, and only when the sensor's flags ask for it.
  if (!media::core::host_ingest_video_frame(&engine->host, frame)) return MEDIA_BAD_ARGUMENT;
  // A busy converter drops the picture (counted); the ingest itself stands.
  if ((engine->sensor_flags & media::core::kSensorGpuConversion) != 0) media::core::host_convert_ingested(engine, frame);
  return MEDIA_OK;
}

// sample_format, frames and time are not checked here; a false answer from the host becomes
// MEDIA_BAD_ARGUMENT.
MediaResult media_engine_ingest_audio_samples(::EngineHandle* handle, const void* samples, uint32_t sample_format,
                                              uint32_t frames, int64_t time) {
  if (handle == nullptr || samples == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  return media::core::host_ingest_audio_samples(&engine->host, samples, sample_format, frames, time)
             ? MEDIA_OK
             : MEDIA_BAD_ARGUMENT;
}

// No result of host_pump_audio is passed on, so MEDIA_OK means the arguments and state were right,
// not that there was sound to give.
MediaResult media_engine_pump_audio(::EngineHandle* handle, float* output, uint32_t frames, int64_t host_time) {
  if (handle == nullptr || output == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!host_open(engine)) return MEDIA_WRONG_STATE;
  media::core::host_pump_audio(&engine->host, output, frames, host_time);
  return MEDIA_OK;
}

MediaResult media_engine_attach_subtitles(::EngineHandle* handle, const char* path) {
  if (handle == nullptr || path == nullptr || path[0] == '\0') return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  // Checked after open, so a closed engine answers MEDIA_WRONG_STATE even without the subtitle
  // module. A player is refused even when the module is on.
  if ((engine->config.modules & media::core::kSubtitleModule) == 0 || engine->host_mode == 0) return MEDIA_UNAVAILABLE;
  media::core::HostSession* s = &engine->host;
  if (!media::subtitles::host_attach_subtitles(&s->subtitles, path)) return MEDIA_OPEN_FAILED;
  // The track list is rebuilt so that it takes in the new subtitles; a failed attach returns
  // before this and leaves the list alone.
  media::core::host_track_list_build(s);
  return MEDIA_OK;
}
