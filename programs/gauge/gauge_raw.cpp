/*
 * Loads the grey pictures that the flow and survey runs measure. Sizes are computed first, then
 * the file's length is compared with them, then the arena is committed, and only then are the
 * pictures read. A failure at any stage leaves the caller with a null picture pointer and a
 * printed message.
 */
#include "programs/gauge/gauge_raw.h"

#include <cstdio>

#include "engine/platform/files/files.h"
#include "programs/gauge/gauge.h"

namespace media::gauge {

// Both outputs are written only on success. The final limit exists because the arena takes a
// signed size. For example, 31 pictures of 640 x 480 give 9523200 bytes before the extra.
bool gauge_raw_sizes(uint32_t pictures, uint32_t width, uint32_t height, uint64_t extra, uint64_t* picture_bytes,
                     uint64_t* arena_bytes) {
  uint64_t product = 0;
  uint64_t total = 0;
  // Three 32-bit factors can reach 2^96: every step is checked.
  if (__builtin_mul_overflow(uint64_t(pictures), uint64_t(width), &product) ||
      __builtin_mul_overflow(product, uint64_t(height), &product) ||
      __builtin_add_overflow(product, extra, &total) || total > uint64_t(INT64_MAX)) {
    return false;
  }
  *picture_bytes = product;
  *arena_bytes = total;
  return true;
}

namespace {

bool file_holds(const char* path, uint64_t bytes) {
  platform::FileAttributes attributes{};
  uint32_t os_error = 0;
  if (!platform::files_stat(path, &attributes, &os_error)) return false;
  // A longer file is accepted; the bytes after the requested pictures are not read.
  return attributes.is_directory == 0 && attributes.size >= bytes;
}

uint8_t* read_pictures(core::Arena* arena, const char* path, uint64_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(core::arena_alloc(arena, bytes, 64));
  if (block == nullptr) return nullptr;
  int32_t file = platform::kNoFile;
  uint32_t os_error = 0;
  if (!platform::files_open_read(path, &file, &os_error)) return nullptr;
  uint64_t done = 0;
  while (done < bytes) {
    uint64_t got = 0;
    // A read may return fewer bytes than asked, so the loop continues from where it stopped. A
    // read of zero bytes ends it, otherwise a file that shrank after the size check would loop
    // forever.
    if (!platform::files_read_at(file, done, block + done, bytes - done, &got, &os_error) || got == 0) break;
    done += got;
  }
  platform::files_close(file, &os_error);
  // A partial block is reported as null; its memory stays in the arena until the caller releases
  // that.
  return done == bytes ? block : nullptr;
}

}  // namespace

int gauge_raw_open(core::Arena* arena, const char* path, uint32_t pictures, uint32_t width, uint32_t height,
                   uint64_t extra, int arena_line, const char* failure, const uint8_t** frames) {
  *frames = nullptr;
  uint64_t picture_bytes = 0;
  uint64_t arena_bytes = 0;
  if (!gauge_raw_sizes(pictures, width, height, extra, &picture_bytes, &arena_bytes)) {
    std::fprintf(stderr, "setup failed at line %d\n", arena_line);
    return kExitSetup;
  }
  if (!file_holds(path, picture_bytes)) {
    std::fprintf(stderr, "%s\n", failure);
    return kExitSetup;
  }
  if (!core::arena_init(arena, int64_t(arena_bytes))) {
    std::fprintf(stderr, "setup failed at line %d\n", arena_line);
    return kExitSetup;
  }
  *frames = read_pictures(arena, path, picture_bytes);
  if (*frames == nullptr) {
    // Released here because the callers return at once on a failure code.
    core::arena_release(arena);
    std::fprintf(stderr, "%s\n", failure);
    return kExitSetup;
  }
  return kExitDone;
}

}  // namespace media::gauge
