#include "programs/player/ledger_writer.h"

#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"

namespace media::program {

namespace {

constexpr uint32_t kWorkPollMs = 1000;

void writer_thread(void* context) {
  auto* w = static_cast<LedgerWriter*>(context);
  const platform::WaitHandle work = platform::event_wait_handle(&w->work);
  for (;;) {
    platform::wait_any(&work, 1, kWorkPollMs);
    // A save handed over before the stop is still written.
    if (w->busy.load(std::memory_order_acquire) != 0) {
      if (!resume_ledger_write(w->path, w->image)) w->failed.store(1, std::memory_order_relaxed);
      w->busy.store(0, std::memory_order_release);
      platform::event_signal(&w->done);
    }
    if (w->stop.load(std::memory_order_acquire) != 0) return;
  }
}

// Waits until the save in flight is done; false when it still is after the
// bound.
bool wait_idle(LedgerWriter* w) {
  const platform::WaitHandle done = platform::event_wait_handle(&w->done);
  const int64_t deadline = platform::clock_now_100ns() + int64_t(kLedgerWriterWaitMs) * 10000;
  while (w->busy.load(std::memory_order_acquire) != 0) {
    const int64_t left = deadline - platform::clock_now_100ns();
    if (left <= 0) return false;
    platform::wait_any(&done, 1, uint32_t(left / 10000) + 1);
  }
  return true;
}

}  // namespace

bool ledger_writer_start(LedgerWriter* writer) {
  // A thread an earlier stop gave up on may still hold the record.
  if (writer->thread.started != 0) return false;
  platform::thread_construct(&writer->thread);
  platform::event_construct(&writer->work);
  platform::event_construct(&writer->done);
  writer->busy.store(0, std::memory_order_relaxed);
  writer->stop.store(0, std::memory_order_relaxed);
  writer->failed.store(0, std::memory_order_relaxed);
  writer->running = 0;
  uint32_t os_error = 0;
  if (!platform::event_create(&writer->work, false, false, &os_error) ||
      !platform::event_create(&writer->done, false, false, &os_error) ||
      !platform::thread_start(&writer->thread, "media ledger", writer_thread, writer, &os_error)) {
    platform::event_destroy(&writer->work);
    platform::event_destroy(&writer->done);
    return false;
  }
  writer->running = 1;
  return true;
}

bool ledger_writer_save(LedgerWriter* writer, const char* path, const player::ResumeTable* table) {
  if (writer->running == 0) return resume_ledger_save(path, table);
  if (path == nullptr || table == nullptr || !wait_idle(writer)) return false;
  const uint64_t length = std::strlen(path);
  if (length + 1 > sizeof writer->path || !resume_ledger_serialize(table, writer->image, sizeof writer->image)) {
    return false;
  }
  std::memcpy(writer->path, path, length + 1);
  writer->busy.store(1, std::memory_order_release);
  platform::event_signal(&writer->work);
  return true;
}

bool ledger_writer_stop(LedgerWriter* writer) {
  if (writer->running == 0) return true;
  writer->running = 0;
  const bool idle = wait_idle(writer);
  writer->stop.store(1, std::memory_order_release);
  platform::event_signal(&writer->work);
  // A thread still in a flush past the bound keeps its events and the
  // record; the next start sees it and saves on its own thread.
  if (!platform::thread_join(&writer->thread, kLedgerWriterWaitMs)) return false;
  platform::event_destroy(&writer->work);
  platform::event_destroy(&writer->done);
  return idle && writer->failed.load(std::memory_order_relaxed) == 0;
}

}  // namespace media::program
