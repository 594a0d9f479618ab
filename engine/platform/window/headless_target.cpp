/*
 * Copies presented buffers into a frame store in memory that callers can read back or write out as
 * images. A show is either taken at once or parked while the target is held; parked shows are
 * taken on release, in the order they were parked. Completions run only after `lock` is dropped.
 * `held` is atomic so that `holding` can answer without the lock.
 */
#include "engine/platform/window/headless_target.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/platform/files/files.h"
#include "engine/platform/status.h"

namespace media::platform {

namespace {

// The trailing `()` zeroes the pixels, and nothrow turns a failed allocation into a null that both
// callers report as kHrOutOfMemory. The largest size, 16384 x 16384 x 4, is 1 GiB.
uint8_t* make_store(uint32_t width, uint32_t height) {
  return new (std::nothrow) uint8_t[uint64_t(width) * height * 4]();
}

// Copies the part of `buffer` that fits the store; the rest of the store
// keeps what it had. Under `lock`.
void copy_into_store(HeadlessTarget* t, const GpuPresentBuffer& buffer) {
  // The smaller extent wins on each axis: a 1920 x 1080 buffer shown on a 1280 x 720 store fills
  // it with the buffer's top-left 1280 x 720.
  const uint32_t w = buffer.width < t->width ? buffer.width : t->width;
  const uint32_t h = buffer.height < t->height ? buffer.height : t->height;
  for (uint32_t y = 0; y < h; ++y) {
    // Row by row, because the buffer's pitch may differ from the store's.
    std::memcpy(t->store + uint64_t(y) * t->pitch, buffer.pixels + uint64_t(y) * buffer.pitch, uint64_t(w) * 4);
  }
}

// Writes a text header, then width x 4 bytes of each row, so padding within a wider pitch would
// not reach the file. The first failed or short write ends the loop through `ok`, and the
// descriptor is closed either way.
bool write_pam(const uint8_t* store, uint32_t width, uint32_t height, uint32_t pitch, const char* path,
               uint32_t* os_error) {
  int32_t fd = -1;
  if (!files_open_write(path, true, &fd, os_error)) return false;
  char header[128];
  const int n = std::snprintf(header, sizeof header,
                              "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", width,
                              height);
  uint64_t written = 0;
  bool ok = files_write(fd, header, uint64_t(n), &written, os_error) && written == uint64_t(n);
  for (uint32_t y = 0; ok && y < height; ++y) {
    ok = files_write(fd, store + uint64_t(y) * pitch, uint64_t(width) * 4, &written, os_error) &&
         written == uint64_t(width) * 4;
  }
  uint32_t close_error = 0;
  // A close error counts only when the writes went well, so it never replaces the error of an
  // earlier write.
  if (!files_close(fd, &close_error) && ok) {
    *os_error = close_error;
    return false;
  }
  return ok;
}

// Copies a show into the store, counts it and writes it out when asked.
// Under `lock`.
void take_show(HeadlessTarget* t, const GpuPresentBuffer& buffer) {
  copy_into_store(t, buffer);
  if (t->dump_folder[0] != 0) {
    char path[320];
    // Named before the count goes up, so the first show is frame_000000. A folder of 255 bytes
    // plus the longest 64-bit count still fits the 320 bytes.
    std::snprintf(path, sizeof path, "%sframe_%06llu.pam", t->dump_folder,
                  static_cast<unsigned long long>(t->show_count));
    uint32_t os_error = 0;
    // A failed dump only raises `dump_errors`; the show is still counted and completed.
    if (!write_pam(t->store, t->width, t->height, t->pitch, path, &os_error)) ++t->dump_errors;
  }
  ++t->show_count;
}

// Completes the shows held back while the target was held, in order.
void release_held(HeadlessTarget* t) {
  GpuPresentShown done[kHeadlessMaxHeld];
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    for (uint32_t i = 0; i < t->held_count; ++i) {
      // Counting and dumping happen at release, so a parked show gets its frame number now and not
      // when it arrived.
      take_show(t, t->held_buffers[i]);
      done[count++] = t->held_shown[i];
    }
    t->held_count = 0;
  }
  // Outside the lock: a completion may free the swap chain and its buffers.
  for (uint32_t i = 0; i < count; ++i) done[i].done(done[i].context);
}

}  // namespace

HeadlessTarget::~HeadlessTarget() { delete[] store; }

void HeadlessTarget::show(const GpuPresentBuffer& buffer, GpuPresentShown shown) {
  {
    std::lock_guard<std::mutex> guard(lock);
    // `held` is read under `lock`, and a release clears it before taking the lock. A show is
    // therefore either parked in time for `release_held` to find it or sees 0 and goes straight
    // through; read outside, it could be parked with nobody left to complete it.
    if (held.load(std::memory_order_acquire) != 0 && held_count < kHeadlessMaxHeld) {
      held_buffers[held_count] = buffer;
      held_shown[held_count] = shown;
      ++held_count;
      return;
    }
    take_show(this, buffer);
  }
  shown.done(shown.context);
}

bool HeadlessTarget::holding() { return held.load(std::memory_order_acquire) != 0; }

uint32_t HeadlessTarget::refresh_rate(uint32_t* numerator, uint32_t* denominator) {
  // The lock keeps numerator and denominator from the same setter call.
  std::lock_guard<std::mutex> guard(lock);
  *numerator = rate_failure == kHrOk ? rate_numerator : 0;
  *denominator = rate_failure == kHrOk ? rate_denominator : 0;
  return rate_failure;
}

uint32_t headless_target_create(uint32_t width, uint32_t height, HeadlessTarget** out) {
  *out = nullptr;
  if (width == 0 || height == 0 || width > kHeadlessMaxSize || height > kHeadlessMaxSize) return kHrInvalidArg;
  auto* t = new (std::nothrow) HeadlessTarget();
  if (t == nullptr) return kHrOutOfMemory;
  t->store = make_store(width, height);
  if (t->store == nullptr) {
    // `store` is null here, and the destructor's `delete[]` does nothing on null.
    delete t;
    return kHrOutOfMemory;
  }
  t->width = width;
  t->height = height;
  t->pitch = width * 4;
  t->show_count = 0;
  t->held.store(0, std::memory_order_relaxed);
  t->held_count = 0;
  t->rate_numerator = 60;
  t->rate_denominator = 1;
  t->rate_failure = kHrOk;
  t->dump_folder[0] = 0;
  t->dump_errors = 0;
  *out = t;
  return kHrOk;
}

void headless_target_destroy(HeadlessTarget** target) {
  if (*target == nullptr) return;
  (*target)->held.store(0, std::memory_order_release);
  // Runs after `held` is cleared, so no later show is parked in a target about to be deleted.
  release_held(*target);
  delete *target;
  *target = nullptr;
}

uint32_t headless_target_resize(HeadlessTarget* t, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kHeadlessMaxSize || height > kHeadlessMaxSize) return kHrInvalidArg;
  // Allocated before the lock is taken: a failure leaves the old store and sizes as they were, and
  // shows do not wait while the new pixels are zeroed.
  uint8_t* store = make_store(width, height);
  if (store == nullptr) return kHrOutOfMemory;
  std::lock_guard<std::mutex> guard(t->lock);
  delete[] t->store;
  t->store = store;
  t->width = width;
  t->height = height;
  t->pitch = width * 4;
  return kHrOk;
}

uint64_t headless_target_show_count(HeadlessTarget* t) {
  std::lock_guard<std::mutex> guard(t->lock);
  return t->show_count;
}

bool headless_target_copy_frame(HeadlessTarget* t, uint8_t* out, uint64_t bytes, uint32_t* width,
                                uint32_t* height) {
  std::lock_guard<std::mutex> guard(t->lock);
  // The sizes are filled in even when the copy is refused, so a call with a null `out` asks how
  // large the frame is.
  if (width != nullptr) *width = t->width;
  if (height != nullptr) *height = t->height;
  const uint64_t need = uint64_t(t->width) * t->height * 4;
  if (out == nullptr || bytes < need) return false;
  // One copy is enough because creation and resize both keep `pitch` at width x 4.
  std::memcpy(out, t->store, need);
  return true;
}

bool headless_target_dump_pam(HeadlessTarget* t, const char* path, uint32_t* os_error) {
  *os_error = 0;
  std::lock_guard<std::mutex> guard(t->lock);
  return write_pam(t->store, t->width, t->height, t->pitch, path, os_error);
}

bool headless_target_set_dump_folder(HeadlessTarget* t, const char* folder) {
  std::lock_guard<std::mutex> guard(t->lock);
  const size_t n = folder == nullptr ? 0 : std::strlen(folder);
  // At most 255 bytes, to leave room for the terminator. A longer name leaves the previous folder
  // in force.
  if (n >= sizeof t->dump_folder) return false;
  if (n != 0) std::memcpy(t->dump_folder, folder, n);
  t->dump_folder[n] = 0;
  return true;
}

void headless_target_hold(HeadlessTarget* t, bool hold) {
  t->held.store(hold ? 1 : 0, std::memory_order_release);
  if (!hold) release_held(t);
}

void headless_target_set_refresh_rate(HeadlessTarget* t, uint32_t numerator, uint32_t denominator) {
  std::lock_guard<std::mutex> guard(t->lock);
  t->rate_numerator = numerator;
  t->rate_denominator = denominator;
  // Setting a rate also ends a failure set by `headless_target_fail_refresh_rate`.
  t->rate_failure = kHrOk;
}

void headless_target_fail_refresh_rate(HeadlessTarget* t, uint32_t hr) {
  std::lock_guard<std::mutex> guard(t->lock);
  // The stored rate is kept, so passing kHrOk brings it back.
  t->rate_failure = hr;
}

}  // namespace media::platform
