// Snapshot jobs and the "media snapshot" thread. A snapshot saves the shown
// picture, exactly as presented, as a BMP with its JSON sidecar, or copies
// it into a caller's buffer. The presentation thread never blocks on a file
// or on making a large readback: it asks the presenter to capture the next
// present and describes the view; the snapshot thread makes readback
// buffers and writes the files. One job state, written by both, hands the
// work back and forth:
//
//   0 idle -> 1 capture requested -> 2 file job for the thread -> 3 done -> 0
//   0 -> 4 readback wanted -> 5 readback made -> 1 ...; 5 -> 0 on a failure
//
// Only the presentation thread moves 0, 1, 3 and 5 on; only the snapshot
// thread moves 2 and 4 on. Each side writes what it hands over before it
// stores the next state (release) and reads it after the load (acquire):
// meta and folder before 2, the readback before 5, the result before 3.
//
// Memory snapshots (the caller's thread of media_engine_snapshot_to_memory)
// meet the presentation thread through `memory_state` (0 none, 1 requested,
// 2 in progress, 3 done, 4 failed): the caller moves 0 -> 1 (reserving by
// compare-and-swap 0 -> 5 while it copies its target), the presentation thread 1 -> 2 and 2 -> 3 or 4 by
// compare-and-swap, the caller 3 or 4 -> 0 after reading the result. The
// caller's buffer is guarded by `memory_claim` (0 no memory job, 1 armed,
// 2 the snapshot thread copies into it, 3 abandoned): the thread copies only
// after its own 1 -> 2 and gives it back 2 -> 1; a caller that gives up
// moves 1 -> 3 (waiting out a copy in progress), so no engine thread touches
// its memory once player_abandon_memory_snapshot has returned.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/render/presenter_capture.h"
#include "engine/render/snapshot_files.h"
#include "engine/voice/command_records.h"

namespace media::player {

struct PlayerSession;

enum SnapshotJobState : uint32_t {
  kSnapshotJobIdle = 0,
  kSnapshotJobCapture = 1,
  kSnapshotJobFile = 2,
  kSnapshotJobDone = 3,
  kSnapshotJobWantBuffer = 4,
  kSnapshotJobBufferMade = 5,
};

enum MemorySnapshotState : uint32_t {
  kMemorySnapshotNone = 0,
  kMemorySnapshotRequested = 1,
  kMemorySnapshotInProgress = 2,
  kMemorySnapshotDone = 3,
  kMemorySnapshotFailed = 4,
  kMemorySnapshotFilling = 5,  // the requesting caller copies its target (0 -> 5 -> 1)
};

enum MemorySnapshotClaim : uint32_t {
  kMemoryClaimNone = 0,
  kMemoryClaimArmed = 1,
  kMemoryClaimCopying = 2,
  kMemoryClaimAbandoned = 3,
};

inline constexpr uint32_t kSnapshotFolderBytes = 512;
inline constexpr uint32_t kSnapshotFileNameBytes = 512;
inline constexpr uint32_t kSnapshotMediaBytes = 512;
inline constexpr uint32_t kMemorySnapshotWaitMs = 3000;  // the C interface's wait
// The thread keeps its scratch area (90 KiB) on its own stack.
inline constexpr uint64_t kSnapshotThreadStack = 256 * 1024;

// The last snapshot: a sequence, then the result fields (MediaSnapshotInfo's).
struct LastSnapshot {
  uint32_t sequence;
  render::SnapshotResult result;
  uint8_t present;
};

// Test hook, called on the snapshot thread: phase 1 when it takes a file
// job (before it touches the caller's buffer), phase 2 while it holds the
// caller's buffer for the copy. Null: none.
using SnapshotThreadHook = void (*)(void* context, uint32_t phase);

// The session's snapshot state beside its thread, event, quit flag, job
// state, title and folder (player_session.h). Banners say who writes.
struct SnapshotJobs {
  // Presentation thread, handed to the snapshot thread with job state 2 or 4.
  uint32_t capture_width, capture_height;
  char file_name[kSnapshotFileNameBytes];  // the current job's explicit name; empty: title and time
  render::SnapshotCaptureResult descriptor;
  render::SnapshotMeta meta;
  char job_folder[kSnapshotFolderBytes];
  uint8_t use_default_folder;
  uint8_t memory_job;
  render::SnapshotMemoryTarget memory_target;
  // The snapshot thread, handed back with job state 3 or 5.
  uint8_t readback_made;
  render::SnapshotResult result;
  // Presentation thread: what media_query_snapshot reads and the counts.
  LastSnapshot last;
  uint32_t written, sequence;
  // Written by the open.
  char media_name[kSnapshotMediaBytes];  // the path, a URL without userinfo, query or fragment
  // The caller's memory request: the target copy is the caller's before its
  // 0 -> 1, the presentation thread's after its 1 -> 2; the result is the
  // presentation thread's while the state is 2 and the caller's after 3 or 4.
  render::SnapshotMemoryTarget memory_request;
  render::SnapshotResult memory_result;
  std::atomic<uint32_t> memory_state;
  std::atomic<uint32_t> memory_claim;
  // Set by a caller whose wait ran out (release); the copy into its buffer
  // reads it before every row (acquire) and ends there. Cleared by the next
  // request before its 0 -> 1.
  std::atomic<uint8_t> memory_stop;
  // Set by a caller that left a taken request to the presentation thread
  // (its abandon wait ran out with no copy into its buffer possible): the
  // request's end puts the state back to 0 instead of 3 or 4, or the next
  // request does when the end came first.
  std::atomic<uint8_t> memory_orphaned;
  std::atomic<uint64_t> presentation_thread_id;  // 0 until the first service pass
  // Test hook (set before the open, read by the thread).
  SnapshotThreadHook hook;
  void* hook_context;
};

void snapshot_jobs_init(SnapshotJobs* jobs);

// The open's step 34 with a video track: the auto-reset event and the
// "media snapshot" thread. A thread that cannot start leaves snapshots off
// (the event closed); true when the thread runs. Opening thread.
bool player_start_snapshot_thread(PlayerSession* session);

// Asks for a snapshot of the next presented picture. `name` (UTF-8, null or
// empty: title and picture time) is the BMP's path; with `target` the
// picture goes into that memory instead. Results: Ok; Unavailable (no
// picture, no video track or no thread: "Snapshot · no picture to save");
// Malformed (a name of 512 bytes or more, no toast); NoContext (a job or a
// capture in progress: "Snapshot · still saving the last one"); NotFound
// (no picture shown yet, or the capture refused: "Snapshot · no picture
// yet"). Presentation thread (the action executor).
voice::CommandResult player_request_snapshot(PlayerSession* session, const char* name,
                                             const render::SnapshotMemoryTarget* target);

// The caller's request of a memory snapshot: false on the presentation
// thread or when a memory request is in progress; else the state is
// reserved by compare-and-swap (the answer is whether it won), the target
// copied and the state moved on to 1.
// The caller's thread of media_engine_snapshot_to_memory.
bool player_request_memory_snapshot(PlayerSession* session, const render::SnapshotMemoryTarget& target);

// The caller gives up a memory request (its wait ran out): one not yet
// taken is withdrawn (1 -> 0); one taken is abandoned, waiting only for a
// copy into the caller's buffer already under way; a finished one is
// dropped. A copy under way is told to stop before its next row and waited
// out. Afterwards no engine thread touches the caller's buffer. A taken
// request the presentation thread does not settle within 100 ms (a stalled
// thread) is left to it, orphaned: its end puts the state back to 0. The
// caller's thread; it returns within that bound unless a copy is under way.
void player_abandon_memory_snapshot(PlayerSession* session);

// The whole binding of media_engine_snapshot_to_memory: the request, a wait
// of at most `timeout_ms` in 1 ms sleeps while the state is 1 or 2, then the
// result copied into `result` and the state back to 0. Answers 0 (done), 3
// (refused: presentation thread or a request in progress), 4 (failed, or no
// run has started, with an empty result at once) or 6 (timed out: abandoned
// as above). The caller's thread.
uint32_t player_snapshot_to_memory(PlayerSession* session, const render::SnapshotMemoryTarget& target,
                                   render::SnapshotResult* result, uint32_t timeout_ms);

// Once per run-loop pass on the presentation thread: takes a memory
// request, moves the job on, publishes finished jobs with their toasts.
void player_service_snapshot(PlayerSession* session);

// Device-loss recovery (presentation thread): waits (1 ms sleeps, at most
// `limit_ms`) while the thread holds a job (states 2 and 4) and cancels a
// job in state 1 or 5; a memory job among them fails. True when no job is
// left; false when the thread still held one at the limit.
bool player_snapshot_quiesce(PlayerSession* session, uint32_t limit_ms);

// The snapshot thread's function; `context` is the session.
void snapshot_thread_main(void* context);

// media_engine_set_snapshot_folder: null leaves the folder empty (the
// default folder). Else the folder when 0 < n and n + 2 <= 512 bytes, with
// '/' appended unless it ends in '/' or '\'; longer leaves it empty.
void player_set_snapshot_folder(PlayerSession* session, const char* folder);

// What media_query_snapshot reads: false when no snapshot was made yet.
// Presentation thread (or while the run loop is not running).
bool player_last_snapshot(const PlayerSession* session, LastSnapshot* out);

}  // namespace media::player
