// A host for the session's tests: an engine in host mode in aligned storage,
// a clock that steps every 5 ms and pumps 240 frames at each step's time, and
// and (libav_sound_decoder.h) a sound decoder standing in for the host's own.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/host/engine_handle.h"
#include "engine/host/host_audio.h"
#include "engine/host/host_open.h"
#include "engine/host/host_step.h"
#include "engine/platform/memory/memory.h"
#include "tests/host/host_engine.h"
#include "tests/host/libav_sound_decoder.h"
#include "velio/velio.h"


namespace media::test {

inline std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

// What a run of the host clock gave.
struct HostRun {
  std::vector<float> sound;      // every frame the pump answered as sound
  uint32_t steps = 0;
  uint32_t last_result = 0;
  int64_t end_time = -1;         // host time of the step that ended the media
  uint64_t frames_before_end = 0;
};

// Steps every `step_ms`, pumping 240 frames at each step's time, for at most
// `seconds` of host time or until the step ends the media.
inline HostRun run_host(core::HostSession* s, double seconds, uint32_t pump_frames = 240, int64_t step = 50000) {
  HostRun run;
  const uint32_t channels = s->config.channels;
  std::vector<float> buffer(pump_frames * channels);
  const int64_t start = 1000000000;
  for (int64_t t = start; t < start + static_cast<int64_t>(seconds * 1e7); t += step) {
    run.last_result = core::host_step(s, t);
    ++run.steps;
    if (run.last_result != core::kHostStepRunning) {
      run.end_time = t - start;
      break;
    }
    const uint32_t got = core::host_pump_audio(s, buffer.data(), pump_frames, t);
    run.sound.insert(run.sound.end(), buffer.begin(), buffer.begin() + got * channels);
  }
  return run;
}

}  // namespace media::test
