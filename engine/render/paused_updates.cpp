/*
 * Logs how long a change takes to be presented and how long until the GPU finishes the conversion
 * that shows it. A change moves from change_time through the converting fields into an entry of
 * updates, by the changed, converted and presented calls in that order. Polling notes when a
 * conversion's fence has passed, before or after its present. A zero time marks a stage as empty.
 */
#include "engine/render/paused_updates.h"

#include <algorithm>

#include "engine/render/conversion_pipelines.h"
#include "engine/render/conversion_setup.h"

namespace media::render {

namespace {

// A D3D12 fence reports UINT64_MAX once the device is removed, so that value must not count as
// completion.
bool paused_passed(uint64_t completed, uint64_t value) { return completed != UINT64_MAX && completed >= value; }

// Times from a change are at least one unit: a change and its present in
// the same clock tick still took place in that order.
int64_t since(int64_t change, int64_t now) { return std::max<int64_t>(now - change, 1); }

}  // namespace

void paused_updates_construct(PausedUpdateLog* log) {
  *log = PausedUpdateLog{};
  log->open_index = kPausedUpdates;
}

void paused_update_changed(PausedUpdateLog* log, int64_t now) {
  // Keeps the earliest time: changes at 100 and 130 before one conversion are measured from 100.
  if (log->change_time == 0) log->change_time = now;
}

void paused_update_converted(PausedUpdateLog* log, const ConversionSetup& setup, uint64_t fence, bool landing) {
  if (log->change_time == 0 && log->converting_change == 0) return;
  // A change made while the previous conversion was under way is shown by
  // this one too; the update counts from the earliest change it shows.
  if (log->converting_change == 0 || (log->change_time != 0 && log->change_time < log->converting_change)) {
    log->converting_change = log->change_time != 0 ? log->change_time : log->converting_change;
  }
  log->change_time = 0;
  PausedUpdate& u = log->converting;
  u = PausedUpdate{};
  u.level = setup.level;
  u.guided = setup.parameters.chromaMode;
  u.comparison = (setup.parameters.filterFlags & kFilterComparison) != 0 ? 1 : 0;
  u.refresh_landing = landing ? 1 : 0;
  log->converting_fence = fence;
  log->converting_done = 0;
}

void paused_update_presented(PausedUpdateLog* log, bool landing, uint64_t completed, int64_t now) {
  // A present of the other kind leaves the conversion pending for a matching one.
  if (log->converting_change == 0 || (log->converting.refresh_landing != 0) != landing) return;
  // Once the log is full, later updates overwrite the last entry while count keeps rising.
  const uint32_t index = log->count < kPausedUpdates ? log->count : kPausedUpdates - 1;
  PausedUpdate& u = log->updates[index];
  u = log->converting;
  u.presented_after = since(log->converting_change, now);
  if (log->converting_done == 0 && paused_passed(completed, log->converting_fence)) log->converting_done = now;
  if (log->converting_done != 0) {
    u.gpu_after = since(log->converting_change, log->converting_done);
    log->open_index = kPausedUpdates;
  } else {
    // The fence and change time are copied because the next conversion reuses the converting
    // fields while this entry still waits.
    log->open_index = index;
    log->open_fence = log->converting_fence;
    log->open_change = log->converting_change;
  }
  ++log->count;
  if (landing) ++log->refresh_landings;
  log->converting_change = 0;
}

void paused_update_poll(PausedUpdateLog* log, uint64_t completed, int64_t now) {
  if (log->converting_change != 0 && log->converting_done == 0 && paused_passed(completed, log->converting_fence)) {
    log->converting_done = now;
  }
  if (log->open_index < kPausedUpdates && paused_passed(completed, log->open_fence)) {
    log->updates[log->open_index].gpu_after = since(log->open_change, now);
    log->open_index = kPausedUpdates;
  }
}

}  // namespace media::render
