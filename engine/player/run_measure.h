// What the run loop, the open and the self-tests measure of the player: the
// split of CPU time between playing and paused, the open's stage timer, and
// seeks that open a landing record. They change nothing of playback except
// the seek they request.
//
// Threads: the presentation thread (the open's timer: the opening thread).
#pragma once
#include <cstdint>

namespace media::player {

struct PlayerSession;

// Four sums in 100 ns: wall clock, the presentation thread's CPU time, the
// media worker's and the whole process's (CPU time is kernel plus user).
struct CpuAccount {
  uint64_t wall;
  uint64_t presentation;
  uint64_t worker;
  uint64_t process;
};

struct CpuAccounts {
  CpuAccount playing;
  CpuAccount paused;
  int64_t previous_wall;  // 0 before the first sample
  uint64_t previous_presentation;
  uint64_t previous_worker;
  uint64_t previous_process;
};

inline constexpr uint32_t kSeekLandingRecords = 4;

struct SeekLanding {
  int64_t target;        // 100 ns
  int64_t request_time;  // engine clock
  int64_t picture_time;  // of the landed picture
  int64_t latency;       // request to landing
  int64_t landing_time;  // engine clock; -1 while not landed
  uint32_t generation;
};

// The seek action (player_seek_to: session, target, scrub) through which a
// recorded seek is requested; the seek actions install it, and without it
// no seek is requested.
using PlayerSeekTo = bool (*)(PlayerSession* session, int64_t target, bool scrub);

struct RunMeasure {
  CpuAccounts cpu;
  PlayerSeekTo seek_to;
  SeekLanding landings[kSeekLandingRecords];
  uint32_t landing_count;
};

// Every sum and sample 0, no landing record.
void run_measure_init(RunMeasure* measure);

// Samples the calling (presentation) thread, the media worker by its thread
// (0 when none runs) and the process, and the engine clock; from the second
// sample on, the four differences are booked to the paused account when the
// session is paused, else to the playing one. A failed query counts as 0.
void player_sample_cpu_times(PlayerSession* session);

// The stage timer of the open: engine-clock laps.
struct OpenLapTimer {
  int64_t last;
};
void open_lap_timer_start(OpenLapTimer* timer);
// The time since the previous lap (or the start), 100 ns; starts the next.
int64_t open_lap_timer(OpenLapTimer* timer);

// A seek that opens a landing record when one of the four is free: the
// record is cleared and gets the target and the request time; when the seek
// is accepted it notes the seek generation and counts. The seek is requested
// whether or not a record was free. Returns whether it was accepted.
bool player_seek_recorded(PlayerSession* session, int64_t target);

// Presentation thread, each run-loop pass: a recorded seek whose
// generation the presenter landed gets its landing values (picture time,
// latency, landing time) once.
void player_seek_landings_update(PlayerSession* session);
// The index 0..31 of the largest of the 32 visualiser band levels; the
// lowest index on ties.
uint32_t strongest_band(const float levels[32]);

// The indices of the `count` largest of the 32 visualiser band bytes, the
// largest first, the lower index first on ties; bands at 0 (silence) are not
// counted, and the places they leave hold 32.
void loudest_bands(const uint8_t bands[32], uint32_t* out, uint32_t count);

}  // namespace media::player
