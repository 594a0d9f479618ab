/* velio_capi: a host program in plain C99 over velio.h and libvelio.so only.
 *
 *   velio_capi FILE [--seconds S] [--output WxH]
 *
 * With --output, opens FILE on a host-mode engine with offscreen output of
 * W x H, steps every 5 ms of host time for S seconds (3 by default) or until
 * the media ends, pumps the sound after every step and prints one JSON line
 * on standard output for each event ("kind", "token", "result", "reason",
 * "dropped_before"), each frame record ("pts", "sequence", "generation") and
 * each acquired output texture ("slot", "generation", "texture_flags"), then
 * last {"state": {...}} with MediaState's field names.
 * Without --output, FILE opens on a player-mode engine with the window kept
 * hidden (the window system is whichever the engine picks: the headless one
 * unless a test asks for X11) and media_engine_run plays it under a run
 * limit of S seconds, rounded up to whole seconds; then the events and frame
 * records the run left are printed in the same forms, then the state.
 * Exit: 0 the run ended, 1 the open failed (one line with "stage" and "text"
 * from media_engine_last_error_text), 2 a step (or the player's run) failed,
 * 3 a check below failed (its reason on standard error), 4 usage or set-up.
 *
 * For the tests, two environment variables add work without touching the
 * standard output:
 *   VELIO_CAPI_DUMP=DIR     each acquired texture, read through its memfd
 *                           handle after its ready fence, is written as
 *                           DIR/texture_<pts>.rgba (RGBA rows, no padding)
 *   VELIO_CAPI_CHECKS=DIR   queues texts and controls with tokens during the
 *                           run, and afterwards checks stats, tracks, both
 *                           snapshots (files go to DIR), close, reopen, the
 *                           event ring's overflow, destroy while open and a
 *                           sensor engine; what it measures goes to standard
 *                           error as JSON lines, a failed check as a line
 *                           "check failed: ..." and exit 3.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velio/velio.h"

#define STEP_100NS 50000      /* 5 ms of host time a step */
#define TEXTURE_HEADER 4096u  /* a shared texture's memfd: a description page, then its rows */
#define MAX_CHANNELS 8

typedef struct Storage {
  void* block;
  void* aligned;
  uint64_t bytes;
} Storage;

typedef struct Run {
  EngineHandle* engine;
  Storage storage;
  const char* dump_dir;
  const char* check_dir;
  uint32_t out_width, out_height;
  uint32_t frame_lines;
  uint32_t texture_lines;
  uint32_t textures_generation; /* of the handles below; 0 none */
  MediaOutputTextures textures;
  uint64_t release_value;
  int failed;
} Run;

/* ---- small helpers ------------------------------------------------------- */

static int check(Run* run, int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    run->failed = 1;
  }
  return ok;
}

static int storage_open(Storage* s) {
  const uint64_t bytes = media_engine_storage_bytes();
  const uint64_t align = media_engine_storage_alignment();
  uintptr_t at;
  s->block = malloc((size_t)(bytes + align));
  if (s->block == NULL) return 0;
  at = (uintptr_t)s->block;
  at = (at + (uintptr_t)align - 1) / (uintptr_t)align * (uintptr_t)align;
  s->aligned = (void*)at;
  s->bytes = bytes;
  return 1;
}

static void storage_close(Storage* s) {
  free(s->block);
  s->block = NULL;
  s->aligned = NULL;
}

/* Prints a JSON string of UTF-8 text, control characters escaped. */
static void json_string(FILE* f, const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  fputc('"', f);
  for (; *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      fputc('\\', f);
      fputc(*p, f);
    } else if (*p < 0x20) {
      fprintf(f, "\\u%04x", *p);
    } else {
      fputc(*p, f);
    }
  }
  fputc('"', f);
}

/* A float as JSON: a number, or null when it is not finite. */
static void json_float(FILE* f, double v) {
  if (isfinite(v))
    fprintf(f, "%.9g", v);
  else
    fputs("null", f);
}

/* A whole decimal u32 up to `stop` (or the end of the text); 0 when it is not one. */
static int parse_u32(const char* text, char stop, uint32_t* out) {
  char* end = NULL;
  unsigned long v;
  if (text == NULL || *text < '0' || *text > '9') return 0;
  errno = 0;
  v = strtoul(text, &end, 10);
  if (errno != 0 || v > 0xFFFFFFFFul || *end != stop) return 0;
  *out = (uint32_t)v;
  return 1;
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static void print_error(EngineHandle* engine) {
  char text[512];
  uint32_t detail = 0;
  const uint32_t stage = media_engine_last_error(engine, &detail);
  if (media_engine_last_error_text(engine, text, sizeof text) != MEDIA_OK) text[0] = 0;
  printf("{\"stage\":%u,\"text\":", stage);
  json_string(stdout, text);
  printf("}\n");
}

/* ---- engine -------------------------------------------------------------- */

static void host_config(MediaEngineConfig* c, uint32_t out_width, uint32_t out_height) {
  media_engine_config_init(c);
  c->mode = MEDIA_MODE_HOST;
  if (out_width != 0) {
    c->output_flags = MEDIA_OUTPUT_OFFSCREEN;
    c->output_width = out_width;
    c->output_height = out_height;
    c->output_format = MEDIA_OUTPUT_RGBA8;
  }
}

static void drain_events(Run* run) {
  MediaEvent e;
  memset(&e, 0, sizeof e);
  e.struct_size = sizeof e;
  while (media_engine_poll_event(run->engine, &e) == MEDIA_OK) {
    printf("{\"kind\":%u,\"token\":%u,\"result\":%u,\"reason\":%u,\"dropped_before\":%u}\n", e.kind, e.token,
           e.result, e.reason, e.dropped_before);
    e.struct_size = sizeof e;
  }
}

static void drain_frames(Run* run) {
  MediaFrameInfo f;
  while (media_engine_poll_frame(run->engine, &f) == MEDIA_OK) {
    printf("{\"pts\":%lld,\"sequence\":%u,\"generation\":%u}\n", (long long)f.pts, f.sequence, f.generation);
    ++run->frame_lines;
  }
}

/* Maps a shared fence's value page: its memfd is the handle's low 32 bits. */
static volatile uint64_t* fence_page(uint64_t handle) {
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)(uint32_t)handle, 0);
  return page == MAP_FAILED ? NULL : (volatile uint64_t*)page;
}

/* Waits at most 2 s for the ready fence, then copies the texture's rows out
 * of its memfd (a description page, then rows of a 256-byte pitch). */
static int texture_read(Run* run, const MediaOutputFrame* frame) {
  const MediaOutputTextures* t = &run->textures;
  const uint64_t pitch = ((uint64_t)t->width * 4 + 255) / 256 * 256;
  const uint64_t bytes = TEXTURE_HEADER + pitch * t->height;
  volatile uint64_t* ready = fence_page(t->ready_fence_handle);
  unsigned char* map;
  char path[1024];
  FILE* f;
  struct stat st;
  uint32_t y;
  int waited = 0;
  if (!check(run, ready != NULL, "the ready fence's memfd maps")) return 0;
  while (__atomic_load_n(ready, __ATOMIC_ACQUIRE) < frame->ready_fence_value && waited < 2000) {
    sleep_ms(1);
    ++waited;
  }
  check(run, __atomic_load_n(ready, __ATOMIC_ACQUIRE) >= frame->ready_fence_value, "the ready fence reaches its value");
  munmap((void*)ready, 4096);
  if (!check(run, fstat((int)(uint32_t)t->texture_handles[frame->slot], &st) == 0 && (uint64_t)st.st_size >= bytes,
             "the texture's memfd holds its rows"))
    return 0;
  map = mmap(NULL, bytes, PROT_READ, MAP_SHARED, (int)(uint32_t)t->texture_handles[frame->slot], 0);
  if (!check(run, map != MAP_FAILED, "the texture's memfd maps")) return 0;
  snprintf(path, sizeof path, "%s/texture_%lld.rgba", run->dump_dir, (long long)frame->pts);
  f = fopen(path, "wb");
  if (check(run, f != NULL, "the texture dump opens")) {
    for (y = 0; y < t->height; ++y) fwrite(map + TEXTURE_HEADER + pitch * y, 1, (size_t)t->width * 4, f);
    check(run, fclose(f) == 0, "the texture dump is written");
  }
  munmap(map, bytes);
  return 1;
}

/* Gives the texture back at the next release-fence value and signals that
 * value as the GPU work of a host would: the value page, then the eventfd. */
static void texture_release(Run* run, uint32_t slot) {
  volatile uint64_t* page;
  const uint64_t one = 1;
  const int event = (int)(uint32_t)(run->textures.release_fence_handle >> 32);
  ++run->release_value;
  check(run, media_engine_release_output_frame(run->engine, slot, run->release_value) == MEDIA_OK,
        "an acquired texture is released");
  page = fence_page(run->textures.release_fence_handle);
  if (page != NULL) {
    __atomic_store_n(page, run->release_value, __ATOMIC_RELEASE);
    munmap((void*)page, 4096);
  }
  if (write(event, &one, sizeof one) != (ssize_t)sizeof one) check(run, 0, "the release fence's eventfd takes a signal");
}

static void take_texture(Run* run) {
  MediaOutputFrame frame;
  memset(&frame, 0, sizeof frame);
  frame.struct_size = sizeof frame;
  if (media_engine_acquire_output_frame(run->engine, &frame) != MEDIA_OK) return;
  printf("{\"slot\":%u,\"generation\":%u,\"texture_flags\":%u}\n", frame.slot, frame.generation, frame.texture_flags);
  ++run->texture_lines;
  if (frame.generation != run->textures_generation) {
    memset(&run->textures, 0, sizeof run->textures);
    run->textures.struct_size = sizeof run->textures;
    if (check(run, media_engine_query_output_textures(run->engine, &run->textures) == MEDIA_OK,
              "the output textures are described once one is acquired"))
      run->textures_generation = run->textures.generation;
  }
  if (run->dump_dir != NULL && run->textures_generation == frame.generation) texture_read(run, &frame);
  if (run->textures_generation == frame.generation)
    texture_release(run, frame.slot);
  else
    media_engine_release_output_frame(run->engine, frame.slot, 0);
}

static void print_state(Run* run) {
  MediaState s;
  char language[5];
  if (media_engine_state(run->engine, &s) != MEDIA_OK) {
    check(run, 0, "the state of an open engine is answered");
    return;
  }
  memcpy(language, s.audio_language, 4);
  language[4] = 0;
  printf("{\"state\":{\"position\":%lld,\"duration\":%lld,\"seek_generation\":%u,\"paused\":%u,\"muted\":%u,"
         "\"tracking\":%u,\"volume\":",
         (long long)s.position, (long long)s.duration, s.seek_generation, s.paused, s.muted, s.tracking);
  json_float(stdout, s.volume);
  fputs(",\"speed\":", stdout);
  json_float(stdout, s.speed);
  fputs(",\"zoom\":", stdout);
  json_float(stdout, s.zoom);
  fputs(",\"center_x\":", stdout);
  json_float(stdout, s.center_x);
  fputs(",\"center_y\":", stdout);
  json_float(stdout, s.center_y);
  printf(",\"audio_track_id\":%u,\"audio_track_count\":%u,\"audio_language\":", s.audio_track_id,
         s.audio_track_count);
  json_string(stdout, language);
  printf(",\"frames_shown\":%u,\"frames_dropped\":%u,\"silence_frames\":%u,\"audio_saccade\":%u,\"view_flags\":%u,"
         "\"level_degrees\":",
         s.frames_shown, s.frames_dropped, s.silence_frames, s.audio_saccade, s.view_flags);
  json_float(stdout, s.level_degrees);
  fputs("}}\n", stdout);
}

/* Texts and controls queued with tokens during the run; their events are
 * among the printed lines (the test knows the tokens). */
static void queue_tokens(Run* run) {
  check(run, media_engine_post_command(run->engine, "mute", 11) == MEDIA_OK, "a text is queued");
  check(run, media_engine_post_control(run->engine, MEDIA_CONTROL_MUTE, 0.0, 12) == MEDIA_OK, "a control is queued");
  check(run, media_engine_post_control(run->engine, MEDIA_CONTROL_VOLUME, 0.5, 13) == MEDIA_OK,
        "a volume control is queued");
  check(run, media_engine_post_command(run->engine, "qwxz vrrk plth", 14) == MEDIA_OK,
        "a text nobody understands is still queued");
  check(run, media_engine_post_control(run->engine, MEDIA_CONTROL_PAUSE, 0.5, 15) == MEDIA_BAD_ARGUMENT,
        "a pause of 0.5 is refused before it is queued");
}

/* ---- checks after the run ------------------------------------------------ */

static void check_stats(Run* run) {
  MediaStats st;
  check(run, media_engine_stats(run->engine, &st) == MEDIA_OK, "stats are answered");
  fprintf(stderr,
          "{\"stats\":{\"arena_bytes\":%llu,\"arena_used\":%llu,\"module_arena_bytes\":%llu,\"modules\":%u,"
          "\"threads\":%u,\"frames_shown\":%u,\"frames_dropped\":%u,\"frame_records\":%u,"
          "\"frame_records_dropped\":%u,\"commands\":%u,\"commands_refused\":%u}}\n",
          (unsigned long long)st.arena_bytes, (unsigned long long)st.arena_used,
          (unsigned long long)st.module_arena_bytes, st.modules, st.threads, st.frames_shown, st.frames_dropped,
          st.frame_records, st.frame_records_dropped, st.commands, st.commands_refused);
  check(run, st.modules == MEDIA_MODULE_ALL, "stats carry the configured modules");
  check(run, st.threads == 0, "a host engine runs no thread of its own");
  check(run, st.arena_used > 0 && st.arena_used <= st.arena_bytes, "the arena use lies inside the arena");
  check(run, st.frame_records == run->frame_lines + st.frame_records_dropped, "every frame record was polled");
  check(run, st.commands == 4 && st.commands_refused >= 1, "four commands were seen, the unknown one refused");
}

static void check_tracks(Run* run) {
  uint32_t count = 99, i;
  MediaTrackInfo info;
  check(run, media_engine_track_count(run->engine, &count) == MEDIA_OK, "the track count is answered");
  for (i = 0; i < count; ++i) {
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    if (!check(run, media_engine_track_info(run->engine, i, &info) == MEDIA_OK, "each track is described")) continue;
    fprintf(stderr, "{\"track\":{\"index\":%u,\"track_id\":%u,\"track_kind\":%u,\"codec\":", i, info.track_id,
            info.track_kind);
    info.codec[7] = 0;
    info.name[29] = 0;
    json_string(stderr, info.codec);
    fputs(",\"language\":", stderr);
    info.language[3] = 0;
    json_string(stderr, info.language);
    fprintf(stderr,
            ",\"channels\":%u,\"sample_rate\":%u,\"width\":%u,\"height\":%u,\"supported\":%u,\"selected\":%u,"
            "\"is_default\":%u}}\n",
            info.channels, info.sample_rate, info.width, info.height, info.supported, info.selected, info.is_default);
  }
  info.struct_size = sizeof info;
  check(run, media_engine_track_info(run->engine, count, &info) == MEDIA_BAD_ARGUMENT, "index = count answers 1");
  info.struct_size = 80;
  check(run, media_engine_track_info(run->engine, 0, &info) == MEDIA_BAD_ARGUMENT, "an 80-byte track record answers 1");
}

/* Snapshots of the host planes of an engine's shown picture. */
static void check_snapshots(Run* run, EngineHandle* engine) {
  MediaSnapshotMemory m;
  MediaSnapshotInfo info;
  const uint64_t bytes = 2048ull * 2048ull * 4ull;
  unsigned char* buffer = malloc((size_t)bytes);
  unsigned long long i;
  unsigned nonzero = 0;
  if (!check(run, buffer != NULL, "a snapshot buffer is allocated")) return;
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  check(run, media_query_snapshot(engine, &info) == MEDIA_NOTHING_AVAILABLE, "no file snapshot before the first");

  memset(&m, 0, sizeof m);
  m.struct_size = sizeof m;
  m.pixel_format = 3;
  m.buffer = buffer;
  m.buffer_bytes = bytes;
  check(run, media_engine_snapshot_to_memory(engine, &m) == MEDIA_BAD_ARGUMENT, "pixel format 3 answers 1");
  m.pixel_format = 1;
  {
    const MediaResult r = media_engine_snapshot_to_memory(engine, &m);
    if (r != MEDIA_OK) fprintf(stderr, "memory snapshot answered %u\n", r);
    check(run, r == MEDIA_OK, "a memory snapshot is taken");
  }
  for (i = 0; i < (unsigned long long)m.width * m.height * 4 && i < bytes; ++i) nonzero += buffer[i] != 0;
  fprintf(stderr, "{\"memory_snapshot\":{\"width\":%u,\"height\":%u,\"pts\":%lld,\"frame_hash\":%llu}}\n", m.width,
          m.height, (long long)m.pts, (unsigned long long)m.frame_hash);
  check(run, m.width > 0 && m.height > 0 && nonzero > 0, "the memory snapshot holds a picture");
  check(run, buffer[3] == 255, "memory snapshot alpha is 255");
  if (m.width > 0 && m.height > 0) {
    m.buffer_bytes = (uint64_t)(m.height - 1) * m.width * 4 + (uint64_t)m.width * 4 - 1;
    check(run, media_engine_snapshot_to_memory(engine, &m) == MEDIA_BAD_STORAGE,
          "a buffer one byte short answers 2");
  }
  check(run, media_query_snapshot(engine, &info) == MEDIA_NOTHING_AVAILABLE,
        "a memory snapshot leaves the file snapshot record alone");

  check(run, media_engine_set_snapshot_folder(engine, run->check_dir) == MEDIA_OK, "the snapshot folder is set");
  {
    char path[600];
    MediaResult r;
    snprintf(path, sizeof path, "%s/capi_drive.bmp", run->check_dir);
    r = media_engine_save_snapshot(engine, path);
    if (r != MEDIA_OK) fprintf(stderr, "file snapshot answered %u\n", r);
    check(run, r == MEDIA_OK, "a file snapshot is written");
  }
  if (check(run, media_query_snapshot(engine, &info) == MEDIA_OK, "the file snapshot is described")) {
    info.path[sizeof info.path - 1] = 0;
    fprintf(stderr,
            "{\"snapshot\":{\"snapshot_number\":%u,\"snapshot_result\":%u,\"snapshot_source\":%u,\"width\":%u,"
            "\"height\":%u,\"pts\":%lld,\"frame_hash\":%llu,\"path\":",
            info.snapshot_number, info.snapshot_result, info.snapshot_source, info.width, info.height,
            (long long)info.pts, (unsigned long long)info.frame_hash);
    json_string(stderr, info.path);
    fputs("}}\n", stderr);
    check(run, info.snapshot_result == 0 && info.snapshot_source == 2 && info.path[0] != 0,
          "the file snapshot of the host planes succeeded with a path");
  }
  free(buffer);
}

/* Close, reopen, then 65 queued controls drained over several steps with
 * nobody polling: the 64-slot event ring keeps 64 and counts the one lost;
 * the next event made after polling reports it. */
static void check_reopen_and_overflow(Run* run, const char* path, int64_t* host_time) {
  MediaEvent e;
  uint32_t posted = 0, kept = 0, i;
  int steps = 0;
  check(run, media_engine_close(run->engine) == MEDIA_OK, "an open engine closes");
  check(run, media_engine_close(run->engine) == MEDIA_WRONG_STATE, "a second close answers 3");
  check(run, media_engine_step(run->engine, *host_time) == MEDIA_WRONG_STATE, "a closed engine does not step");
  memset(&e, 0, sizeof e);
  e.struct_size = sizeof e;
  while (media_engine_poll_event(run->engine, &e) == MEDIA_OK) e.struct_size = sizeof e;
  check(run, media_engine_open(run->engine, path) == MEDIA_OK, "the engine opens again");
  check(run, media_engine_open(run->engine, path) == MEDIA_WRONG_STATE, "an open engine refuses another open");

  while (posted < 65 && steps < 100) {
    for (i = 0; i < 8 && posted < 65; ++i)
      if (media_engine_post_control(run->engine, MEDIA_CONTROL_VOLUME, 1.0, 1000 + posted) == MEDIA_OK) ++posted;
    *host_time += STEP_100NS;
    media_engine_step(run->engine, *host_time);
    ++steps;
  }
  for (i = 0; i < 4; ++i) { /* the last ones drained */
    *host_time += STEP_100NS;
    media_engine_step(run->engine, *host_time);
  }
  check(run, posted == 65, "65 controls are queued over several steps");
  e.struct_size = sizeof e;
  while (media_engine_poll_event(run->engine, &e) == MEDIA_OK) {
    check(run, e.kind == MEDIA_EVENT_COMMAND_RESULT && e.dropped_before == 0, "kept events are whole command results");
    ++kept;
    e.struct_size = sizeof e;
  }
  fprintf(stderr, "{\"overflow\":{\"posted\":%u,\"kept\":%u}}\n", posted, kept);
  check(run, kept == 64, "64 events are kept");
  check(run, media_engine_post_control(run->engine, MEDIA_CONTROL_VOLUME, 1.0, 2000) == MEDIA_OK, "one more control");
  *host_time += STEP_100NS;
  media_engine_step(run->engine, *host_time);
  e.struct_size = sizeof e;
  check(run, media_engine_poll_event(run->engine, &e) == MEDIA_OK && e.token == 2000 && e.dropped_before == 1,
        "the next event reports dropped_before 1");
}

/* ---- the sensor engine --------------------------------------------------- */

typedef struct SensorSeen {
  uint32_t pictures;
  uint32_t y_low, y_high; /* luma range of the last picture */
} SensorSeen;

static int64_t sensor_picture(void* user, const MediaPicture* p) {
  SensorSeen* seen = (SensorSeen*)user;
  uint32_t x, y, lo = 255, hi = 0;
  ++seen->pictures;
  if ((p->picture_flags & 1u) == 0 || p->plane_y == NULL) {
    seen->y_low = 999;
    return 0;
  }
  for (y = 0; y < p->height; ++y)
    for (x = 0; x < p->width; ++x) {
      const uint32_t v = p->plane_y[(size_t)y * p->stride_y + x];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  seen->y_low = lo;
  seen->y_high = hi;
  return 0;
}

static void check_sensor(Run* run) {
  enum { W = 64, H = 64, FRAMES = 480 }; /* the smallest sensor picture */
  static unsigned char rgba[W * H * 4];
  static int16_t sound[FRAMES * 2];
  static float out[FRAMES * 2 * 4];
  Storage storage;
  EngineHandle* engine = NULL;
  MediaEngineConfig c;
  MediaSensorConfig sensor;
  MediaVideoFrame frame;
  SensorSeen seen;
  uint32_t i, got = 0, k;
  int matched = 0;
  if (!check(run, storage_open(&storage), "sensor storage")) return;
  memset(&seen, 0, sizeof seen);
  host_config(&c, 0, 0);
  c.picture_callback = sensor_picture;
  c.picture_user = &seen;
  if (!check(run, media_engine_create(&c, storage.aligned, storage.bytes, &engine) == MEDIA_OK, "a sensor engine")) {
    storage_close(&storage);
    return;
  }
  media_sensor_config_init(&sensor);
  sensor.width = W;
  sensor.height = H;
  sensor.audio_rate = 48000;
  sensor.audio_channels = 2;
  sensor.sensor_flags = 4;
  check(run, media_engine_open_sensor(engine, &sensor) == MEDIA_BAD_ARGUMENT, "sensor flags 4 answer 1");
  sensor.sensor_flags = 0;
  {
    const MediaResult r = media_engine_open_sensor(engine, &sensor);
    if (r != MEDIA_OK) fprintf(stderr, "the sensor open answered %u, stage %u\n", r, media_engine_last_error(engine, NULL));
    check(run, r == MEDIA_OK, "the sensor opens");
  }

  memset(&frame, 0, sizeof frame);
  frame.struct_size = sizeof frame;
  frame.pixel_format = 3;
  frame.width = W;
  frame.height = H;
  frame.plane0 = rgba;
  frame.stride0 = W * 4;
  for (k = 0; k < 2; ++k) {
    const unsigned char level = k == 0 ? 255 : 0;
    for (i = 0; i < W * H; ++i) {
      rgba[i * 4 + 0] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = level;
      rgba[i * 4 + 3] = 255;
    }
    frame.time = (int64_t)k * 333333;
    seen.pictures = 0;
    check(run, media_engine_ingest_video_frame(engine, &frame) == MEDIA_OK, "an RGBA picture is ingested");
    media_engine_step(engine, frame.time + 1);
    fprintf(stderr, "{\"sensor_picture\":{\"rgb\":%u,\"pictures\":%u,\"y_low\":%u,\"y_high\":%u}}\n", level,
            seen.pictures, seen.y_low, seen.y_high);
    check(run, seen.pictures >= 1, "the picture callback sees the ingested picture");
    check(run, k == 0 ? (seen.y_low == 235 && seen.y_high == 235) : (seen.y_low == 16 && seen.y_high == 16),
          "white gives Y 235 and black Y 16");
    if (k == 0) check_snapshots(run, engine);
  }

  /* A ramp of distinct s16 values, so its place in the pump's output shows. */
  for (i = 0; i < FRAMES * 2; ++i) sound[i] = (int16_t)((int)(i * 37 % 20000) - 10000);
  check(run, media_engine_ingest_audio_samples(engine, sound, 2, FRAMES, 1000000) == MEDIA_OK, "s16 sound is ingested");
  for (k = 0; k < 4 && got < FRAMES; ++k) {
    const MediaResult r = media_engine_pump_audio(engine, out + (size_t)got * 2, FRAMES, 1000000 + (int64_t)k * 100000);
    check(run, r == MEDIA_OK, "the pump answers 0");
    got += FRAMES;
  }
  /* The sound may start after some silence; find the first frame, then all. */
  for (i = 0; i + FRAMES <= got && !matched; ++i) {
    uint32_t n = 0;
    for (k = 0; k < FRAMES * 2; ++k)
      if (fabsf(out[i * 2 + k] - (float)sound[k] / 32768.0f) <= 1e-6f) ++n;
    matched = n == FRAMES * 2;
  }
  fprintf(stderr, "{\"sensor_sound\":{\"pumped\":%u,\"matched\":%d}}\n", got, matched);
  check(run, matched, "the ingested s16 sound comes out of the pump unchanged");
  check(run, media_engine_close(engine) == MEDIA_OK, "the sensor closes");
  media_engine_destroy(engine);
  storage_close(&storage);
}

/* ---- the player engine --------------------------------------------------- */

/* Plays FILE under a run limit on the calling thread, then prints what the
 * run left. The last error must stay untouched by a run that ends well. */
static int player_drive(Run* run, const char* path, double seconds) {
  MediaEngineConfig config;
  MediaResult r;
  media_engine_config_init(&config);
  config.mode = MEDIA_MODE_PLAYER;
  config.show_window = 0;
  config.run_limit_seconds = (uint32_t)ceil(seconds);
  if (media_engine_create(&config, run->storage.aligned, run->storage.bytes, &run->engine) != MEDIA_OK) {
    fprintf(stderr, "velio_capi: the engine refused the configuration\n");
    return 4;
  }
  if (media_engine_open(run->engine, path) != MEDIA_OK) {
    print_error(run->engine);
    media_engine_destroy(run->engine);
    return 1;
  }
  r = media_engine_run(run->engine);
  if (r != MEDIA_OK) {
    fprintf(stderr, "velio_capi: the run answered %u\n", r);
    print_error(run->engine);
    media_engine_destroy(run->engine);
    return 2;
  }
  check(run, media_engine_last_error(run->engine, NULL) == 0, "a run that ends well leaves the last error alone");
  drain_frames(run);
  drain_events(run);
  print_state(run);
  fflush(stdout);
  check(run, media_engine_close(run->engine) == MEDIA_OK, "the player closes");
  media_engine_destroy(run->engine);
  return run->failed ? 3 : 0;
}

/* ---- main ---------------------------------------------------------------- */

static int usage(void) {
  fprintf(stderr, "usage: velio_capi FILE [--seconds S] [--output WxH]\n");
  return 4;
}

int main(int argc, char** argv) {
  static float sound[240 * MAX_CHANNELS];
  Run run;
  MediaEngineConfig config;
  const char* path = NULL;
  double seconds = 3.0;
  int64_t host_time = 0, end;
  int i, ended = 0, step_failed = 0, steps = 0;
  memset(&run, 0, sizeof run);
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* stop = NULL;
      seconds = strtod(argv[++i], &stop);
      if (stop == argv[i] || *stop != 0 || !(seconds > 0) || seconds > 86400) return usage();
    } else if (strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      const char* size = argv[++i];
      const char* x = strchr(size, 'x');
      if (x == NULL || !parse_u32(size, 'x', &run.out_width) || !parse_u32(x + 1, 0, &run.out_height) ||
          run.out_width == 0 || run.out_height == 0)
        return usage();
    } else if (argv[i][0] == '-' || path != NULL) {
      return usage();
    } else {
      path = argv[i];
    }
  }
  if (path == NULL) return usage();
  run.dump_dir = getenv("VELIO_CAPI_DUMP");
  run.check_dir = getenv("VELIO_CAPI_CHECKS");
  if (!storage_open(&run.storage)) return 4;
  if (run.out_width == 0) {
    const int code = player_drive(&run, path, seconds);
    storage_close(&run.storage);
    return code;
  }
  host_config(&config, run.out_width, run.out_height);
  if (media_engine_create(&config, run.storage.aligned, run.storage.bytes, &run.engine) != MEDIA_OK) {
    fprintf(stderr, "velio_capi: the engine refused the configuration\n");
    storage_close(&run.storage);
    return 4;
  }
  if (media_engine_open(run.engine, path) != MEDIA_OK) {
    print_error(run.engine);
    media_engine_destroy(run.engine);
    storage_close(&run.storage);
    return 1;
  }

  end = (int64_t)(seconds * 1e7);
  for (host_time = 0; host_time <= end && !ended; host_time += STEP_100NS, ++steps) {
    const MediaResult r = media_engine_step(run.engine, host_time);
    if (r == MEDIA_NOTHING_AVAILABLE) {
      fprintf(stderr, "velio_capi: the media ended at host time %lld\n", (long long)host_time);
      ended = 1;
    } else if (r != MEDIA_OK) {
      fprintf(stderr, "velio_capi: step at %lld answered %u\n", (long long)host_time, r);
      step_failed = 1;
      break;
    }
    media_engine_pump_audio(run.engine, sound, 48000 / 200, host_time);
    drain_frames(&run);
    if (run.out_width != 0) take_texture(&run);
    drain_events(&run);
    if (run.check_dir != NULL && steps == 20) queue_tokens(&run);
  }
  if (step_failed) {
    media_engine_destroy(run.engine);
    storage_close(&run.storage);
    return 2;
  }
  print_state(&run);
  fflush(stdout);

  if (run.check_dir != NULL) {
    check_stats(&run);
    check_tracks(&run);
    {
      /* Pictures decoded on the GPU leave no planes to copy. */
      static unsigned char pixels[640 * 360 * 4];
      MediaSnapshotMemory m;
      memset(&m, 0, sizeof m);
      m.struct_size = sizeof m;
      m.pixel_format = 1;
      m.buffer = pixels;
      m.buffer_bytes = sizeof pixels;
      check(&run, media_engine_snapshot_to_memory(run.engine, &m) == MEDIA_UNAVAILABLE,
            "a memory snapshot of GPU-decoded pictures answers 4");
    }
    check_reopen_and_overflow(&run, path, &host_time);
    /* The engine is open again: destroy closes it first. */
  } else {
    media_engine_close(run.engine);
  }
  media_engine_destroy(run.engine);
  storage_close(&run.storage);
  if (run.check_dir != NULL) check_sensor(&run);
  return run.failed ? 3 : 0;
}
