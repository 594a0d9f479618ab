/* velio.h seen by a C99 compiler: every record's size and offsets against the
 * fixed table (a mismatch is a negative array size, so the build fails), and
 * a create and destroy driven from C. */
#include <stdlib.h>
#include <string.h>

#include "velio/velio.h"

#define VELIO_LAYOUT_SIZE(type, bytes) typedef char velio_size_##type[(sizeof(type) == (bytes)) ? 1 : -1];
#define VELIO_LAYOUT_FIELD(type, field, offset) \
  typedef char velio_offset_##type##_##field[(offsetof(type, field) == (offset)) ? 1 : -1];
#include "engine/capi/c_interface_layout.inc"

size_t capi_c99_record_size(const char* name);
int capi_c99_create_destroy(void);

/* Sizes as C sees them, for the C++ side to compare with its own. */
size_t capi_c99_record_size(const char* name) {
  if (strcmp(name, "MediaEngineConfig") == 0) return sizeof(MediaEngineConfig);
  if (strcmp(name, "MediaFrameTelemetry") == 0) return sizeof(MediaFrameTelemetry);
  if (strcmp(name, "MediaProbeResult") == 0) return sizeof(MediaProbeResult);
  if (strcmp(name, "MediaSaliencyGrid") == 0) return sizeof(MediaSaliencyGrid);
  if (strcmp(name, "MediaPicture") == 0) return sizeof(MediaPicture);
  return 0;
}

/* 0 when a C caller can configure, create, query and destroy an engine; else
 * the number of the step that failed. */
int capi_c99_create_destroy(void) {
  MediaEngineConfig config;
  EngineHandle* engine = NULL;
  unsigned char* block;
  void* storage;
  uint32_t detail = 7;
  uint32_t modules = 0;
  int failed = 0;

  media_engine_config_init(&config);
  memcpy(&modules, (const unsigned char*)&config + 4, sizeof(modules));
  if (config.struct_size != 176 || modules != 63 || config.sample_rate != 48000) return 1;

  block = (unsigned char*)malloc((size_t)media_engine_storage_bytes() + 64);
  if (block == NULL) return 2;
  storage = block + (64 - ((uintptr_t)block % 64)) % 64;
  config.mode = MEDIA_MODE_HOST;
  if (media_engine_create(&config, storage, media_engine_storage_bytes(), &engine) != MEDIA_OK) failed = 3;
  else if ((void*)engine != storage) failed = 4;
  else if (media_engine_last_error(engine, &detail) != 0 || detail != 0) failed = 5;
  if (engine != NULL) media_engine_destroy(engine);
  free(block);
  return failed;
}
