// The statistics block every single-file run prints after its run loop:
// pictures, clock, arena use, start-up, quality governor, presentation-thread
// costs, pacing, input, network, audio, subtitles and the commands given.
//
// Two steps so that the lines can be checked on figures of a test's own:
// run_statistics_collect reads the session after the run loop returned (main
// thread; the engine's threads are still up but no longer write these), and
// run_statistics_print writes the lines. Nothing here checks anything.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/player_scripts.h"
#include "engine/render/presenter_timing.h"

namespace media::player {
struct PlayerSession;
}

namespace media::program {

inline constexpr uint32_t kStatisticsModules = 6;  // voice, HUD, subtitles, neural, chapters, telemetry

struct StatisticsArena {
  uint8_t exists;
  uint64_t used;
  uint64_t capacity;
};

struct RunStatistics {
  // 1. Playback.
  uint32_t presented, dropped, hidden, discarded, out_of_order, pcm_frames, validated;
  uint64_t allocations;
  uint32_t stage, native;
  // 2. The last drop (printed only with a drop).
  int64_t last_drop_pts, last_drop_late;  // 100 ns
  uint8_t last_drop_behind;               // late before its conversion began
  uint8_t last_drop_waits;                // waited-for mask
  // 3, 4. Clock and audio lead.
  uint32_t reanchors;
  uint64_t silence_frames;
  uint64_t wall_ms;
  uint32_t tone_mapped;
  uint32_t underruns_bridged, reads_past_video;
  int64_t least_queued;  // 100 ns
  // 5. Arenas.
  uint64_t arena_used, arena_capacity;
  StatisticsArena modules[kStatisticsModules];
  uint32_t threads;
  // 6. Pre-roll (times in 100 ns from the run's start; 0 when the clock never started).
  int64_t first_picture, clock_started;
  uint32_t decoded_at_clock_start;
  int64_t latest_flip_late, latest_flip_pts;
  uint8_t latest_flip_waits;
  int64_t warmup_flip, warmup_present;
  uint32_t compositor_flush;
  // 7. The start-up trace: printed with a drop or when asked for.
  uint8_t trace_asked;
  int64_t trace_origin;  // engine clock the trace's times count from
  const render::ConversionTimingEntry* conversions;
  uint32_t conversion_count;
  const render::TimingLogEntry* pictures;
  uint32_t picture_count;
  // 8. Quality.
  uint8_t quality_mode, quality_tier, gpu_timestamps;
  int64_t gpu_p95, gpu_last, gpu_worst, frame_interval;
  uint32_t changes, changes_down, changes_down_thin, changes_up, changes_manual;
  // 9, 10. Presentation-thread calls.
  int64_t convert_longest, convert_longest_at, present_longest, present_longest_at, messages_longest,
      messages_longest_at;
  int64_t convert_total, present_total, messages_total;
  uint32_t convert_count, present_count, message_passes;
  // 11, 12. Pacing.
  uint8_t wait_allowed;
  int64_t playing_time, paused_time;  // 100 ns
  uint64_t playing_cpu[3], paused_cpu[3];  // presentation, worker, process, 100 ns
  uint32_t waits, waits_early, waits_paused, waits_settled;
  int64_t wait_total;
  int64_t timer_late_total, timer_late_worst;
  uint32_t late_1ms, late_4ms, overshoots;
  int64_t overshoot_total, overshoot_most;
  uint32_t pace_spin_us;
  uint64_t spins[6];  // off, moving, convert, present, deadline, controls
  uint32_t worker_waits;
  int64_t worker_wait_total;
  uint32_t controls_only_images;
  // 13. Input.
  uint8_t window_thread;
  uint32_t input_events, input_lost;
  int64_t input_wait_total, input_wait_most;
  // 14. Network (only through the HTTP source).
  uint8_t network;
  uint64_t network_bytes;
  uint32_t range_gets, read_ahead_gets, retries, failures, cache_hits;
  uint64_t served_size;
  uint8_t http_slow;
  // 15. Audio.
  uint8_t audio_state;
  uint32_t source_channels, source_mask, decoded_channels, decoded_mask, endpoint_channels, endpoint_mask,
      output_channels;
  uint8_t fold_down, endpoint_converts;
  // 16, 17. Subtitles.
  uint32_t subtitle_state, subtitle_native;
  uint32_t subtitle_counters[7];  // cells, resident, distinct, generated, evictions, dropped, composites
  uint32_t cues_shown;
  uint64_t cue_count;
  int64_t subtitle_prepared, subtitle_first_frame;
  uint8_t search_index;
  uint64_t search_cues, search_bytes;
  int64_t search_built;
  // 18. Commands: `command_count` lines, records beyond the sixteenth
  // repeating the sixteenth.
  const player::ScriptRecord* commands;
  uint32_t command_count;
};

// Every figure 0, every pointer null.
void run_statistics_init(RunStatistics* statistics);

// The figures of the session's run. `allocations` and `wall_ms` are the run
// loop's (single-file run step 5); `served_size` the "--http" file's size,
// 0 without it.
void run_statistics_collect(player::PlayerSession* session, uint64_t allocations, uint64_t wall_ms,
                            uint64_t served_size, bool http_slow, RunStatistics* statistics);

// The 18 items in order with their conditions.
void run_statistics_print(std::FILE* out, const RunStatistics& statistics);

// " its conversion, the back buffer, frame latency, Present" and the 15
// others by the low four bits of `mask`; " nothing" for 0.
const char* waited_for_text(uint32_t mask);

}  // namespace media::program
