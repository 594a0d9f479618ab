// The picture updates made while paused: each change of the view (the
// comparison, the quality tier, the chroma filter, a zoom) made while the
// picture stands still is shown by one update, either by the landing of the
// re-decode of the picture on screen (its first change, when no copy of the
// decoded picture is kept yet) or by a conversion of the kept copy. The log
// keeps what each update applied and how long after the change its picture
// was presented and its GPU work done; the player program's paused-quality
// check reads it after the run.
//
// Threads: the presentation thread (the view's setters run there too, or on
// the window thread in window-thread mode, which dispatches on the
// presentation thread's behalf).
#pragma once
#include <cstdint>

namespace media::render {

struct PlayerView;
struct ConversionSetup;

struct PausedUpdate {
  uint8_t level;             // the quality level the conversion applied (QualityLevel)
  uint32_t guided;           // the chroma mode it used: non-zero guided, 0 bilinear
  uint8_t comparison;        // the original | enhanced split was on
  uint8_t refresh_landing;   // shown by the landing of the picture's re-decode
  int64_t presented_after;   // from the change to the present of its picture (100 ns)
  int64_t gpu_after;         // from the change until its conversion was done on the GPU (0 not yet)
};
inline constexpr uint32_t kPausedUpdates = 4;

struct PausedUpdateLog {
  PausedUpdate updates[kPausedUpdates];
  uint32_t count;             // updates presented; past 4 the last record is written again
  uint32_t refresh_landings;  // of them, shown by a re-decode's landing
  // The change not yet taken by a conversion: the clock of the first one (0 none).
  int64_t change_time;
  // The conversion under way for an update: its change, what it applied,
  // its fence, whether it is the re-decode's landing.
  int64_t converting_change;  // 0 none
  PausedUpdate converting;
  uint64_t converting_fence;
  int64_t converting_done;    // clock when its fence was seen passed (0 not yet)
  // A presented update whose GPU work was not yet seen done.
  uint32_t open_index;        // kPausedUpdates none
  uint64_t open_fence;
  int64_t open_change;
};

void paused_updates_construct(PausedUpdateLog* log);

// A change of the view while paused, at `now`.
void paused_update_changed(PausedUpdateLog* log, int64_t now);

// A conversion of the picture shown while paused was submitted with
// `setup`, done when the presentation fence reaches `fence`: the re-decode's
// landing (`landing`) or the kept copy converted again. It carries every
// change not yet taken; without one it is no update.
void paused_update_converted(PausedUpdateLog* log, const ConversionSetup& setup, uint64_t fence, bool landing);

// Its picture was presented (`landing` for the re-decode's landing slot, not
// for an overlay redraw of the re-converted copy).
void paused_update_presented(PausedUpdateLog* log, bool landing, uint64_t completed, int64_t now);

// Each pass: notes when the GPU work of the update under way, or of the one
// presented last, was seen done (`completed`: the fence's value).
void paused_update_poll(PausedUpdateLog* log, uint64_t completed, int64_t now);

}  // namespace media::render
