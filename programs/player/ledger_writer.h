// The folder session's ledger saves, off the switch path: the main thread
// serialises the table into the writer's image (a copy, so the table stays
// the main thread's alone) and goes on to the next file; the writer's thread
// writes it to the disk, flushes it, renames it into place and flushes the
// folder. A flush on a busy disk takes from a few to a few hundred
// milliseconds, which a switch between files cannot afford.
//
// Threads: the session's thread starts, feeds and stops the writer; the
// writer's thread reads the path and image only while `busy` is set, and
// the session's thread writes them only while it is clear. The record lives
// in static storage, so a thread that outlives a bounded stop still has it.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/thread/thread.h"
#include "engine/player/resume_table.h"
#include "programs/player/resume_ledger.h"

namespace media::program {

// How long a save, or the stop, waits for the save before it.
inline constexpr uint32_t kLedgerWriterWaitMs = 10000;

struct LedgerWriter {
  platform::Thread thread;
  platform::Event work;  // auto-reset: a save was handed over or the stop flag set
  platform::Event done;  // auto-reset: the writer finished a save
  std::atomic<uint8_t> busy;    // 1 from the hand-over until the save is on the disk or failed
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> failed;  // a save since the start failed
  uint8_t running;              // the thread is started (saves go to it)
  char path[kLedgerPathCapacity];
  uint8_t image[kLedgerBytesV2];
};

// Starts the writer's thread. false when the OS refuses it, or when the
// thread of an earlier session has not ended: saves then run on the caller's
// thread.
bool ledger_writer_start(LedgerWriter* writer);

// Saves `table` to `path`: handed to the writer's thread when it runs (after
// the save before it has finished, waited for at most kLedgerWriterWaitMs),
// else at once on the caller's thread. false when the save failed or could
// not be handed over; the outcome of a handed-over save is the stop's.
bool ledger_writer_save(LedgerWriter* writer, const char* path, const player::ResumeTable* table);

// Waits for the last save (at most kLedgerWriterWaitMs) and ends the thread.
// true when every save handed over since the start reached the disk. Safe to
// call twice and on a writer that never started.
bool ledger_writer_stop(LedgerWriter* writer);

}  // namespace media::program
