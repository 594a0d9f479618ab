/*
 * Feeds raw RGBA pictures from a file through the media engine in host mode and writes a telemetry
 * line for each, with optional event records and snapshots under the same name prefix. lens_main
 * parses the options, initialises a LensRun and passes both to lens_run, which does the whole job.
 * The setup order is inputs, memory, engine, sensor, settings, then output files; each picture is
 * then read, ingested, drained of events and reported in turn. LensRun owns every resource taken,
 * and each way out of lens_run goes through lens_release.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "programs/lens/lens.h"

namespace media::lens {

// Records go to the event file as raw memory, so this size is part of the file's layout.
static_assert(sizeof(SpikeEventRecord) == 16);
static_assert(sizeof(MediaVideoFrame) == 64);

namespace {

// Room for the output names; a prefix that leaves no room for its suffix
// cannot be written beside.
constexpr size_t kPathBytes = 4096;
// How long one picture waits for its GPU image.
constexpr auto kGpuWait = std::chrono::milliseconds(3000);

// Goes with the 4 bytes per pixel used for the row size in lens_run; changing one means changing
// the other.
constexpr uint32_t kFormatRgba = 3;
constexpr uint32_t kSensorGpuOutput = 1;
constexpr uint32_t kFrameInertial = 1;

// What a run holds; lens_release gives back whatever was taken, on every
// path out.
struct LensRun {
  FILE* frames;
  FILE* imu;
  FILE* telemetry;
  FILE* events;
  // Holds one picture and is overwritten by the next read.
  void* picture_block;
  // The address malloc gave, kept for free; the engine lives at an aligned address inside it.
  void* storage_block;
  SpikeEventRecord* spikes;
  EngineHandle* engine;
  // 1 only between a successful open_sensor and the close, so a run that failed earlier skips the
  // close.
  uint32_t engine_open;
  char telemetry_path[kPathBytes];
  char events_path[kPathBytes];
  char snap_path[kPathBytes];
  char line[kLineBytes];
};

// Must run before lens_run, because lens_release decides by these values what there is to give
// back. The text buffers need only a leading terminator.
void lens_run_init(LensRun* run) {
  run->frames = nullptr;
  run->imu = nullptr;
  run->telemetry = nullptr;
  run->events = nullptr;
  run->picture_block = nullptr;
  run->storage_block = nullptr;
  run->spikes = nullptr;
  run->engine = nullptr;
  run->engine_open = 0;
  run->telemetry_path[0] = '\0';
  run->events_path[0] = '\0';
  run->snap_path[0] = '\0';
  run->line[0] = '\0';
}

// Closes the files, closes and destroys the engine and frees the memory.
// false when an output file could not be completed.
bool lens_release(LensRun* run) {
  bool written = true;
  // fclose writes out what is still buffered, so a full disk may show only here. The two outputs
  // are tested separately, so a failure on the first still closes the second.
  if (run->telemetry != nullptr && std::fclose(run->telemetry) != 0) written = false;
  if (run->events != nullptr && std::fclose(run->events) != 0) written = false;
  if (run->frames != nullptr) std::fclose(run->frames);
  if (run->imu != nullptr) std::fclose(run->imu);
  run->telemetry = run->events = run->frames = run->imu = nullptr;
  // Close comes before destroy, and both before the frees below, because the engine lives inside
  // storage_block.
  if (run->engine_open != 0) media_engine_close(run->engine);
  run->engine_open = 0;
  media_engine_destroy(run->engine);
  run->engine = nullptr;
  std::free(run->spikes);
  std::free(run->picture_block);
  std::free(run->storage_block);
  run->spikes = nullptr;
  run->picture_block = run->storage_block = nullptr;
  return written;
}

// Releases the run after a failure (its message already printed); answers 1.
int lens_fail(LensRun* run) {
  // The answer is dropped: the run has already failed, so an incomplete output changes nothing.
  lens_release(run);
  return kExitFailed;
}

// snprintf returns the length the full name needs, so a result of 4096 or more means the name was
// cut. The longest accepted name has 4095 characters.
bool lens_name(char* path, const char* prefix, const char* suffix) {
  const int n = std::snprintf(path, kPathBytes, "%s%s", prefix, suffix);
  return n > 0 && size_t(n) < kPathBytes;
}

bool lens_write(FILE* file, const void* bytes, size_t size) { return std::fwrite(bytes, 1, size, file) == size; }

// Drains the event camera into the event file; answers the records of this
// picture, or false through `written` when the file refused them.
uint32_t lens_drain_events(LensRun* run, uint32_t j, bool* written) {
  uint32_t total = 0;
  for (;;) {
    uint32_t count = 0;
    // An error ends the drain just as an empty queue does; the caller cannot tell them apart.
    if (media_poll_event_spikes(run->engine, run->spikes, kEventBatch, &count) != MEDIA_OK || count == 0) break;
    // Keeps the write below inside the spikes buffer, which has room for kEventBatch records.
    if (count > kEventBatch) count = kEventBatch;
    // Each batch starts with the picture index and its record count, so a batch of 10 takes 8 +
    // 160 = 168 bytes. A picture may have several batches with the same index, or none when it had
    // no events.
    const uint32_t head[2] = {j, count};
    if (!lens_write(run->events, head, sizeof head) ||
        !lens_write(run->events, run->spikes, size_t(count) * sizeof(SpikeEventRecord))) {
      *written = false;
      break;
    }
    total += count;
  }
  return total;
}

// Waits for the GPU image of picture j (sequence j + 1 or later) for at
// most 3 s; `image` keeps whatever the last query gave.
void lens_wait_gpu_image(EngineHandle* engine, uint32_t j, MediaGpuImage* image) {
  std::memset(image, 0, sizeof *image);
  image->struct_size = sizeof *image;
  // A steady clock keeps the limit unaffected when the system time is changed.
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    // Picture 0 waits for sequence 1. Widening j before the addition keeps the largest index from
    // wrapping to 0.
    if (media_query_gpu_image(engine, image) == MEDIA_OK && image->sequence >= uint64_t{j} + 1) return;
    // Tested after the query, so at least one query is made. Running out of time is no failure:
    // the run goes on with the image it has.
    if (std::chrono::steady_clock::now() - first >= kGpuWait) return;
    std::this_thread::yield();
  }
}

// Needs a run fresh from lens_run_init and leaves it released, whether it answers kExitDone or
// kExitFailed.
int lens_run(const LensOptions& o, LensRun* run) {
  run->frames = std::fopen(o.frames_path, "rb");
  if (run->frames == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", o.frames_path);
    return lens_fail(run);
  }
  if (o.imu_path != nullptr) {
    run->imu = std::fopen(o.imu_path, "rb");
    if (run->imu == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", o.imu_path);
      return lens_fail(run);
    }
  }

  MediaEngineConfig config;
  media_engine_config_init(&config);
  config.modules = MEDIA_MODULE_TELEMETRY;
  config.mode = MEDIA_MODE_HOST;
  const uint64_t storage_bytes = media_engine_storage_bytes();
  const uint64_t alignment = media_engine_storage_alignment();

  // Sizes from the command line are checked in 64 bits: an overflow fails
  // the allocation instead of leaving a short buffer.
  uint64_t row_bytes = 0;
  uint64_t picture_bytes = 0;
  uint64_t storage_block_bytes = 0;
  // For 1920 x 1080 the row is 7680 bytes and the picture 8294400. The alignment must be a power
  // of two for the mask below to work, and a row must fit the frame's 32-bit stride.
  if (!lens_checked_product(o.width, 4, &row_bytes) || !lens_checked_product(row_bytes, o.height, &picture_bytes) ||
      __builtin_add_overflow(storage_bytes, alignment, &storage_block_bytes) || alignment == 0 ||
      (alignment & (alignment - 1)) != 0 || picture_bytes > SIZE_MAX || storage_block_bytes > SIZE_MAX ||
      row_bytes > UINT32_MAX) {
    return lens_fail(run);
  }
  // malloc(0) may return null, which the check below would take for a lack of memory.
  run->picture_block = std::malloc(picture_bytes == 0 ? 1 : size_t(picture_bytes));
  run->storage_block = std::malloc(size_t(storage_block_bytes));
  if (o.events != 0) run->spikes = static_cast<SpikeEventRecord*>(std::malloc(kEventBatch * sizeof(SpikeEventRecord)));
  if (run->picture_block == nullptr || run->storage_block == nullptr || (o.events != 0 && run->spikes == nullptr)) {
    return lens_fail(run);
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(run->storage_block);
  // Rounds up to the next multiple of the alignment: with 64, 0x1010 becomes 0x1040. The step is
  // at most alignment - 1 bytes, which the extra room in the block covers.
  void* storage = reinterpret_cast<void*>((base + (alignment - 1)) & ~uintptr_t(alignment - 1));

  if (media_engine_create(&config, storage, storage_bytes, &run->engine) != MEDIA_OK) {
    // Drops whatever a failed create left in the handle, so lens_release does not pass it on.
    run->engine = nullptr;
    std::fputs("create failed\n", stderr);
    return lens_fail(run);
  }
  MediaSensorConfig sensor;
  media_sensor_config_init(&sensor);
  sensor.width = o.width;
  sensor.height = o.height;
  if (o.gpu != 0) {
    sensor.sensor_flags = kSensorGpuOutput;
    sensor.gpu_output_width = o.gpu_width;
    sensor.gpu_output_height = o.gpu_height;
  }
  const MediaResult opened = media_engine_open_sensor(run->engine, &sensor);
  if (opened != MEDIA_OK) {
    std::fprintf(stderr, "open_sensor: %d\n", int(opened));
    return lens_fail(run);
  }
  run->engine_open = 1;
  if (o.controls != 0) {
    MediaPictureControls controls;
    media_picture_controls_init(&controls);
    controls.lift = float(o.lift);
    controls.gamma = float(o.gamma);
    controls.reconstruction = o.reconstruction;
    if (media_engine_set_picture_controls(run->engine, &controls) != MEDIA_OK) {
      std::fputs("picture controls refused\n", stderr);
      return lens_fail(run);
    }
  }
  if (o.stabilize != 0 && media_engine_set_stabilization(run->engine, 1) != MEDIA_OK) {
    std::fputs("stabilisation refused\n", stderr);
    return lens_fail(run);
  }

  // Outputs are opened only after the engine has accepted the settings above, because "wb" empties
  // an existing file at once.
  bool named = lens_name(run->telemetry_path, o.prefix, "_telemetry.jsonl");
  if (named) run->telemetry = std::fopen(run->telemetry_path, "wb");
  if (named && o.events != 0) {
    named = lens_name(run->events_path, o.prefix, "_events.bin");
    if (named) run->events = std::fopen(run->events_path, "wb");
  }
  if (!named || run->telemetry == nullptr || (o.events != 0 && run->events == nullptr)) {
    std::fprintf(stderr, "cannot write beside %s\n", o.prefix);
    return lens_fail(run);
  }

  uint8_t* picture = static_cast<uint8_t*>(run->picture_block);
  uint64_t events_total = 0;
  for (uint32_t j = 0; j < o.pictures; ++j) {
    // The file holds pictures back to back with no header; one that ends before the requested
    // count fails the run.
    if (std::fread(picture, 1, size_t(picture_bytes), run->frames) != size_t(picture_bytes)) {
      std::fprintf(stderr, "short input at frame %u\n", j);
      return lens_fail(run);
    }
    float orientation[3] = {0.0f, 0.0f, 0.0f};
    if (run->imu != nullptr) {
      // Three little-endian f32, the host's own order on the machines velio
      // runs on.
      unsigned char bytes[sizeof orientation];
      // The IMU file advances in step with the pictures, 12 bytes each, so picture 10 reads from
      // byte 120.
      if (std::fread(bytes, 1, sizeof bytes, run->imu) != sizeof bytes) {
        std::fprintf(stderr, "short IMU at frame %u\n", j);
        return lens_fail(run);
      }
      std::memcpy(orientation, bytes, sizeof orientation);
    }
    // Auto-level and the event camera are switched on after picture 0 has been ingested, so a run
    // of one picture never turns them on.
    if (j == 1 && o.auto_level != 0 && media_engine_set_auto_level(run->engine, 1) != MEDIA_OK) {
      std::fputs("auto-level refused\n", stderr);
      return lens_fail(run);
    }
    if (j == 1 && o.events != 0) {
      MediaEventCameraConfig camera;
      media_event_camera_config_init(&camera);
      camera.raw = o.events_raw;
      if (media_engine_set_event_camera(run->engine, &camera) != MEDIA_OK) {
        std::fputs("event camera refused\n", stderr);
        return lens_fail(run);
      }
    }
    // Unlike the other settings, a refused track is only reported and the run continues. The
    // request comes before this picture is ingested.
    if (o.track != 0 && j == o.track_picture && media_engine_track_object(run->engine, 0) != MEDIA_OK) {
      std::fprintf(stderr, "track refused at frame %u\n", j);
    }

    // The values are matched to the fields by position, so their order must follow the struct's
    // declaration.
    const MediaVideoFrame frame{sizeof(MediaVideoFrame),
                                kFormatRgba,
                                o.width,
                                o.height,
                                picture,
                                nullptr,
                                uint32_t(row_bytes),
                                0,
                                lens_picture_time(j, o.fps),
                                orientation[0],
                                orientation[1],
                                orientation[2],
                                run->imu != nullptr ? kFrameInertial : 0u};
    const MediaResult ingested = media_engine_ingest_video_frame(run->engine, &frame);
    if (ingested != MEDIA_OK) {
      std::fprintf(stderr, "ingest %u: %d\n", j, int(ingested));
      return lens_fail(run);
    }

    MediaGpuImage gpu;
    // gpu stays unset without the GPU option, which is why the formatter then gets null instead of
    // its address.
    if (o.gpu != 0) lens_wait_gpu_image(run->engine, j, &gpu);
    bool written = true;
    // Drained before the line is formatted, since the line carries this picture's event count.
    const uint32_t events = o.events != 0 ? lens_drain_events(run, j, &written) : 0;
    events_total += events;

    MediaFrameTelemetry telemetry;
    std::memset(&telemetry, 0, sizeof telemetry);
    telemetry.struct_size = sizeof telemetry;
    // A failed query does not end the run; the line is written without the telemetry fields.
    const bool have = media_query_frame_telemetry(run->engine, &telemetry) == MEDIA_OK;
    const size_t length =
        lens_format_line(run->line, j, events, have ? &telemetry : nullptr, o.gpu != 0 ? &gpu : nullptr);
    if (!written || !lens_write(run->telemetry, run->line, length)) {
      std::fprintf(stderr, "cannot write beside %s\n", o.prefix);
      return lens_fail(run);
    }

    for (uint32_t s = 0; s < o.snap_count; ++s) {
      if (o.snaps[s] != j) continue;
      char suffix[32];
      // Picture 7 gives _f0007.bmp; the width is a minimum, so 12345 gives _f12345.bmp.
      std::snprintf(suffix, sizeof suffix, "_f%04u.bmp", j);
      // A name that does not fit becomes MEDIA_BAD_ARGUMENT without calling the engine, so both
      // failures share the report below.
      const MediaResult saved =
          lens_name(run->snap_path, o.prefix, suffix) ? media_engine_save_snapshot(run->engine, run->snap_path)
                                                      : MediaResult{MEDIA_BAD_ARGUMENT};
      if (saved != MEDIA_OK) {
        std::fprintf(stderr, "snapshot %u: %d\n", j, int(saved));
        return lens_fail(run);
      }
    }
  }

  MediaEventCameraStatus status;
  std::memset(&status, 0, sizeof status);
  status.struct_size = sizeof status;
  // Without --events, or when the query fails, the summary's values are 0.
  if (o.events != 0 && media_query_event_camera(run->engine, &status) != MEDIA_OK) {
    std::memset(&status, 0, sizeof status);
  }
  // The summary stands for the files: a file the system could not complete
  // fails the run instead.
  if (std::fflush(run->telemetry) != 0 || (run->events != nullptr && std::fflush(run->events) != 0)) {
    std::fprintf(stderr, "cannot write beside %s\n", o.prefix);
    return lens_fail(run);
  }
  std::printf("%s: %u frames, %llu events (dropped %llu, sensor %ux%u)\n", o.prefix, o.pictures,
              static_cast<unsigned long long>(events_total), static_cast<unsigned long long>(status.events_dropped),
              status.grid_width, status.grid_height);
  // Closing can still fail after the flush, so the exit code may be a failure even though the
  // summary is already printed.
  if (!lens_release(run)) {
    std::fprintf(stderr, "cannot write beside %s\n", o.prefix);
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

int lens_main(int argc, const char* const* argv) {
  LensOptions options;
  lens_options_init(&options);
  const int parsed = lens_parse_command_line(argc, argv, &options);
  // A nonzero answer from the parser is itself the exit code, and nothing has been taken yet.
  if (parsed != 0) return parsed;
  LensRun run;
  lens_run_init(&run);
  return lens_run(options, &run);
}

}  // namespace media::lens
