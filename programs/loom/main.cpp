// velio_loom: looming, the event camera and the foveated tensor, shown with
// no input through the C interface alone (host mode, telemetry module only,
// engine in this program's storage). It pushes 90 synthetic pictures of a
// growing square, counts what the engine reports, prints one summary line
// and exits 0 only when all three services answered, else 1.
//
// The results of create, open, ingest and the event camera switch are not
// checked: the summary shows whether the run worked. The engine pointer
// starts at null, so after a failed create every later call answers 1 and
// the run ends with exit 1.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "programs/loom/loom_picture.h"
#include "velio/velio.h"

namespace {

using media::loom::kLoomHeight;
using media::loom::kLoomPictures;
using media::loom::kLoomWidth;

constexpr uint32_t kTelemetryModule = 32;
constexpr uint64_t kTensorBytes = 224ull * 224ull * 3ull * 4ull;  // 602112: 224 x 224 cells, 3 f32 channels
constexpr uint32_t kSpikeCapacity = 4096;
constexpr int64_t kPictureTime = 333333;  // 100 ns: 30 pictures a second

}  // namespace

int main() {
  const uint64_t storage_bytes = media_engine_storage_bytes();
  const uint64_t alignment = media_engine_storage_alignment();
  auto* block = new (std::nothrow) unsigned char[storage_bytes + alignment];
  auto* luma = new (std::nothrow) uint8_t[size_t{kLoomWidth} * kLoomHeight];
  auto* chroma = new (std::nothrow) uint8_t[size_t{kLoomWidth} * (kLoomHeight / 2)];
  auto* spikes = new (std::nothrow) SpikeEventRecord[kSpikeCapacity];
  auto* tensor = new (std::nothrow) float[kTensorBytes / sizeof(float)];
  if (block == nullptr || luma == nullptr || chroma == nullptr || spikes == nullptr || tensor == nullptr) {
    delete[] block;
    delete[] luma;
    delete[] chroma;
    delete[] spikes;
    delete[] tensor;
    return 1;
  }
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  void* storage = block + (alignment - at % alignment) % alignment;
  std::memset(chroma, 128, size_t{kLoomWidth} * (kLoomHeight / 2));  // no colour

  MediaEngineConfig config;
  media_engine_config_init(&config);
  config.modules = kTelemetryModule;
  config.mode = MEDIA_MODE_HOST;
  EngineHandle* engine = nullptr;
  media_engine_create(&config, storage, storage_bytes, &engine);

  MediaSensorConfig sensor;
  media_sensor_config_init(&sensor);
  sensor.width = kLoomWidth;
  sensor.height = kLoomHeight;
  media_engine_open_sensor(engine, &sensor);

  MediaVideoFrame frame;
  std::memset(&frame, 0, sizeof frame);
  frame.struct_size = sizeof frame;
  frame.pixel_format = 1;  // luma plane and interleaved chroma plane
  frame.width = kLoomWidth;
  frame.height = kLoomHeight;
  frame.plane0 = luma;
  frame.plane1 = chroma;
  frame.stride0 = kLoomWidth;
  frame.stride1 = kLoomWidth;

  // Kept across queries: the summary's TTC is whatever the last query left.
  MediaFrameTelemetry telemetry;
  std::memset(&telemetry, 0, sizeof telemetry);
  unsigned long long looming = 0, events = 0;
  for (int i = 0; i < kLoomPictures; ++i) {
    media::loom::loom_draw_picture(luma, i);
    frame.time = i * kPictureTime;
    media_engine_ingest_video_frame(engine, &frame);
    if (i == 0) {
      MediaEventCameraConfig camera;
      media_event_camera_config_init(&camera);
      media_engine_set_event_camera(engine, &camera);
    }
    telemetry.struct_size = sizeof telemetry;
    if (media_query_frame_telemetry(engine, &telemetry) == MEDIA_OK && (telemetry.telemetry_flags & 2u) != 0) {
      ++looming;
    }
    uint32_t count = 0;
    while (media_poll_event_spikes(engine, spikes, kSpikeCapacity, &count) == MEDIA_OK && count > 0) {
      events += count;
      count = 0;
    }
  }

  MediaTensorRequest request;
  media_tensor_request_init(&request);
  request.tensor_layout = 1;  // normalisation: mean and deviation
  MediaTensorInfo info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  media_export_foveated_tensor(engine, &request, tensor, kTensorBytes, &info);

  media_engine_close(engine);
  media_engine_destroy(engine);

  std::printf("looming on %llu of %d frames, last TTC %.2f s; %llu events; tensor %llu bytes of region [%.0f, %.0f]-[%.0f, %.0f]\n",
              looming, kLoomPictures, double(telemetry.time_to_contact), events,
              static_cast<unsigned long long>(info.tensor_bytes), double(info.region[0]), double(info.region[1]),
              double(info.region[2]), double(info.region[3]));
  const bool worked = looming >= 1 && events >= 1 && info.tensor_bytes == kTensorBytes;
  delete[] block;
  delete[] luma;
  delete[] chroma;
  delete[] spikes;
  delete[] tensor;
  return worked ? 0 : 1;
}
