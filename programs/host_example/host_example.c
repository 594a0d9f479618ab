/* velio_host_example: the smallest host of libvelio, in C99 over velio.h and
 * the library alone:
 *
 *   cc -std=c99 -I include programs/host_example/host_example.c \
 *      -L build/release/library -lvelio -o host_example
 *   LD_LIBRARY_PATH=build/release/library ./host_example FILE
 *
 * It opens FILE on a host-mode engine whose pictures go to shared output
 * textures (no window, no thread of the engine's), steps it on a steady
 * clock in 100 ns units until the media ends, pulls its sound (a real host
 * hands it to its sound device; AAC and Opus need an audio_decoder_callback
 * in host mode, so without one such a file plays silently), reads the
 * centre pixel of each new texture once its ready fence says it is complete,
 * gives the texture back through the release fence, and prints the events.
 * A player-mode host instead sets config.mode = MEDIA_MODE_PLAYER and calls
 * media_engine_run, which shows its own window (X11 when DISPLAY is set). */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "velio/velio.h"

static int64_t host_now(void) { /* any steady clock, in 100 ns units */
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 10000000 + t.tv_nsec / 100;
}

/* A fence handle: the memfd of its value page low, its eventfd high. */
static volatile uint64_t* fence_value(uint64_t handle) {
  void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)(uint32_t)handle, 0);
  return page == MAP_FAILED ? NULL : (volatile uint64_t*)page;
}

int main(int argc, char** argv) {
  static float sound[48000 / 100 * 8];
  MediaEngineConfig config;
  MediaOutputTextures textures;
  volatile uint64_t* ready = NULL;
  volatile uint64_t* release = NULL;
  uint64_t released = 0;
  EngineHandle* engine = NULL;
  void* storage;
  char text[256];
  int64_t start;
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  media_engine_config_init(&config);
  config.mode = MEDIA_MODE_HOST;
  config.output_flags = MEDIA_OUTPUT_OFFSCREEN;
  config.output_width = 640;
  config.output_height = 360;
  config.output_format = MEDIA_OUTPUT_RGBA8;
  if (posix_memalign(&storage, (size_t)media_engine_storage_alignment(), (size_t)media_engine_storage_bytes()) != 0) {
    return 2;
  }
  if (media_engine_create(&config, storage, media_engine_storage_bytes(), &engine) != MEDIA_OK) {
    free(storage);
    return 2;
  }
  if (media_engine_open(engine, argv[1]) != MEDIA_OK) {
    media_engine_last_error_text(engine, text, sizeof text);
    fprintf(stderr, "open failed: %s\n", text);
    media_engine_destroy(engine);
    free(storage);
    return 1;
  }
  memset(&textures, 0, sizeof textures);
  start = host_now();
  for (;;) {
    const int64_t now = host_now();
    MediaOutputFrame frame;
    MediaEvent event;
    const MediaResult stepped = media_engine_step(engine, now);
    if (stepped == MEDIA_NOTHING_AVAILABLE) break; /* the media ended */
    if (stepped != MEDIA_OK) break;
    /* 10 ms of sound in the configured format (48,000 Hz, 2 channels by default). */
    media_engine_pump_audio(engine, sound, 480, now);

    memset(&frame, 0, sizeof frame);
    frame.struct_size = sizeof frame;
    if (media_engine_acquire_output_frame(engine, &frame) == MEDIA_OK) {
      if (frame.generation != textures.generation || ready == NULL) {
        /* The textures are new (first frame, or rebuilt): describe them again. */
        if (ready != NULL) munmap((void*)ready, 4096);
        if (release != NULL) munmap((void*)release, 4096);
        memset(&textures, 0, sizeof textures);
        textures.struct_size = sizeof textures;
        media_engine_query_output_textures(engine, &textures);
        ready = fence_value(textures.ready_fence_handle);
        release = fence_value(textures.release_fence_handle);
      }
      /* The picture is still being converted when it is acquired: its
       * texture is complete once the ready fence reaches the frame's value. */
      for (int waited = 0; ready != NULL && *ready < frame.ready_fence_value && waited < 1000; ++waited) {
        const struct timespec ms = {0, 1000 * 1000};
        nanosleep(&ms, NULL);
      }
      if (ready != NULL && *ready >= frame.ready_fence_value) {
        /* A 4,096-byte header, then RGBA rows of a 256-byte-aligned pitch. */
        const uint64_t pitch = ((uint64_t)textures.width * 4 + 255) / 256 * 256;
        const uint64_t bytes = 4096 + pitch * textures.height;
        const int fd = (int)(uint32_t)textures.texture_handles[frame.slot];
        const uint8_t* map = mmap(NULL, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
          const uint8_t* p = map + 4096 + pitch * (textures.height / 2) + (textures.width / 2) * 4;
          printf("picture %.3f s: centre %u %u %u\n", frame.pts / 1e7, p[0], p[1], p[2]);
          munmap((void*)map, bytes);
        }
      }
      /* Given back at the next release value, which the host then signals:
       * the value into the page, then one count into the eventfd. */
      ++released;
      media_engine_release_output_frame(engine, frame.slot, released);
      if (release != NULL) {
        const uint64_t one = 1;
        __atomic_store_n(release, released, __ATOMIC_RELEASE);
        if (write((int)(uint32_t)(textures.release_fence_handle >> 32), &one, sizeof one) != (ssize_t)sizeof one) break;
      }
    }

    memset(&event, 0, sizeof event);
    event.struct_size = sizeof event;
    while (media_engine_poll_event(engine, &event) == MEDIA_OK) { /* host mode: command results */
      printf("event %u (token %u, result %u)\n", event.kind, event.token, event.result);
      event.struct_size = sizeof event;
    }
    if (now - start > 600 * 10000000LL) break; /* ten minutes at most */
    {
      const struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  if (ready != NULL) munmap((void*)ready, 4096);
  if (release != NULL) munmap((void*)release, 4096);
  media_engine_close(engine);
  media_engine_destroy(engine);
  free(storage);
  return 0;
}
