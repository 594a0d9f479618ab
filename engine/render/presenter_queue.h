// The presenter's 16 presentation slots and the queue that orders them by
// presentation time, the seek generation that makes older pictures stale,
// and what the presentation thread's wait asks of them.
//
// Presentation thread only. The slots' GPU progress is read through the
// presentation fence's completed value; nothing is locked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/thread/thread.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::render {

inline constexpr uint32_t kPresentSlots = 16;
inline constexpr uint32_t kNoSlot = 16;  // also the overlay-only redraw of a present
inline constexpr int64_t kDefaultFrameInterval = 416667;  // 24 pictures a second

struct PresentSlot {
  platform::GpuResource* texture;  // allocation size, output format, unordered access; kept for the renderer's life
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* command_list;  // records the slot's conversion
  video::DecodedFrame frame;  // the picture that filled it, its seek generation the presenter's
  uint64_t fence_value;       // presentation fence value of its last GPU work
  uint32_t width, height;     // the converted picture inside `texture`
  uint8_t in_use;
  uint8_t spare;
  uint8_t timestamps_recorded;
  uint8_t pass_kind;          // 1 by default
  uint32_t extra_passes;
  uint16_t log_index;         // conversion timing log entry, 65535 none
  uint8_t micro_motion_recorded;
  uint8_t micro_motion_predicted;
  uint8_t micro_motion_follows;  // the window followed a target (follow mode 1 or the tracker)
  double micro_motion_window[4];
  uint8_t block_stats_available, block_stats_recorded, tiles_recorded, stabilised;
  float stabilisation[3];
  uint32_t tile_size, tiles_x, tiles_y, tile_row_words;
  uint32_t generation_at_conversion;
  float measures[3];
  uint16_t measures_valid;
  int64_t measure_time;
  uint32_t crop[4];            // left, top, right, bottom of the picture
  uint32_t display_region[4];  // what the view showed when the conversion was built
  uint32_t view_generation;
  uint32_t zoom_generation;    // the view's zoom generation when the conversion was built
  uint32_t present_region[4];  // what the last present of it showed
  uint8_t picked;
  uint64_t loop_fence_value;   // loop copy fence value to pass first; 0 none
  uint64_t pixel_counts;       // crop area low 32 bits, output area high 32 bits
  int64_t frame_interval;      // duration, or 416,667 below 1
};

struct PresentQueueEntry {
  int64_t pts;
  uint32_t slot;
  uint32_t spare;
};
static_assert(sizeof(PresentQueueEntry) == 16);

struct PresentQueue {
  PresentQueueEntry entries[kPresentSlots];  // a ring from `head`, strictly increasing pts
  int64_t last_popped_pts;
  int64_t last_popped_end;  // its pts + duration: no picture can start before it
  uint32_t head;
  uint32_t count;
  uint32_t reorder_depth;  // the head is considered once more than this are queued
  uint8_t popped;          // an entry left the head since the last reset
  // Where the presentation begins (INT64_MIN: unknown). No picture shows
  // before it, so a first head at or before it need not wait for the
  // pictures behind it in decoding order.
  int64_t start_pts;
};

void present_slot_construct(PresentSlot* slot);
void present_queue_construct(PresentQueue* queue);

enum QueueInsertResult : uint8_t {
  kQueueInserted = 0,
  kQueueFull = 1,
  kQueueDuplicate = 2,  // an entry with the same pts is queued
  kQueueBehind = 3,     // not after the last popped pts
};

// Inserts `slot` at its place by `pts`: QueueInsertResult.
uint8_t presenter_queue_insert(PresentQueue* queue, int64_t pts, uint32_t slot);

struct PlayerView;

// Frees `slot` (popping it when it is the head); counted presented when
// `shown`, else late. Always 0.
int32_t presenter_drop_slot(PlayerView* view, uint32_t slot, bool shown);
// While a seek transition is in progress: `defer` keeps the queued pictures
// (transition 2); otherwise every slot but the one being presented is freed
// as stale and the queue is reset.
void presenter_flush_queue(PlayerView* view, bool defer);
// Starts seek generation `generation`: 1 when queued pictures were kept
// (`keep` with a target), else 0; a generation not newer changes nothing.
int32_t presenter_set_generation(PlayerView* view, uint32_t generation, int64_t request_time, int64_t target,
                                 bool keep, uint32_t keep_from);
// The media time to show for a picture: the seek target while the seek's
// first picture (of the current generation) contains it, else its pts.
int64_t presenter_display_time(const PlayerView* view, const video::DecodedFrame& frame);

enum GpuWaitKind : uint8_t {
  kWaitNone = 0,          // go on without an extra wait
  kWaitNothing = 1,       // nothing to wait for on the GPU
  kWaitDecode = 2,        // the decode fence
  kWaitPresentation = 3,  // the presentation fence
  kWaitPerception = 4,    // the perception job
};

// What the wait for the picture `frame` at the head of the decoded-frame
// ring should wait for: GpuWaitKind.
uint8_t presenter_gpu_wait_kind(const PlayerView* view, const video::DecodedFrame& frame,
                                const video::GpuDecoderSession* decoder);
// Sets `event` on that completion; false when nothing was armed.
bool presenter_arm_gpu_wait(PlayerView* view, uint8_t kind, const video::DecodedFrame& frame,
                            video::GpuDecoderSession* decoder, platform::Event* event);
// Sets `event` on the presentation fence's next completion while work is
// outstanding on it: what a pass held by a conversion, a back buffer in use
// or the frame-latency object waits for, as each of them ends behind a
// signal of that fence. False when nothing is outstanding or nothing was armed.
bool presenter_arm_progress_wait(PlayerView* view, platform::Event* event);

}  // namespace media::render
