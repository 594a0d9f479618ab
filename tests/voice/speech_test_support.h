// Signals, fixtures and event recording shared by the speech-road suites.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/voice/endpointer.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace media::voice::test {

inline constexpr uint32_t kRate = 16000;
inline constexpr uint32_t kFrame = 160;

inline std::string voice_fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/voice/" + name; }

// A 16 kHz mono fixture; fails the test when it is missing.
inline std::vector<float> read_voice_fixture(const char* name) {
  media::test::WavAudio audio;
  std::string error;
  EXPECT_TRUE(media::test::wav_read(voice_fixture(name), &audio, &error))
      << error << " (make it with: bash tests/fixtures/voice.sh " << VELIO_FIXTURE_DIR << ")";
  EXPECT_EQ(audio.rate, kRate);
  EXPECT_EQ(audio.channels, 1u);
  return audio.samples;
}

// Appends `frames` frames of a sine at `amplitude` (whole frames, phase
// continuing from the signal's length so frame edges stay smooth).
inline void add_tone(std::vector<float>* signal, uint32_t frames, double hz, double amplitude) {
  const size_t start = signal->size();
  for (size_t i = 0; i < size_t{frames} * kFrame; ++i) {
    const double t = static_cast<double>(start + i) / kRate;
    signal->push_back(static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * t)));
  }
}

inline void add_silence(std::vector<float>* signal, uint32_t frames) {
  signal->insert(signal->end(), size_t{frames} * kFrame, 0.0f);
}

// One analysed frame as the feeder saw it.
struct FrameTrace {
  EndpointerFrameInfo info;
  EndpointerState state;
};

struct RecordedEvent {
  EndpointerEventKind kind;
  uint64_t position;
  uint32_t count;
  uint32_t utterance;
  std::vector<float> samples;
};

struct EventRecorder {
  std::vector<RecordedEvent> events;
  static void callback(void* context, const EndpointerEvent* event) {
    auto* self = static_cast<EventRecorder*>(context);
    RecordedEvent r{event->kind, event->position, event->count, event->utterance, {}};
    if (event->samples != nullptr) r.samples.assign(event->samples, event->samples + event->count);
    self->events.push_back(std::move(r));
  }
  std::vector<const RecordedEvent*> of_kind(EndpointerEventKind kind) const {
    std::vector<const RecordedEvent*> out;
    for (const RecordedEvent& e : events) {
      if (e.kind == kind) out.push_back(&e);
    }
    return out;
  }
};

// An arena-backed endpointer with the speech settings.
struct EndpointerFixture {
  core::Arena arena;
  Endpointer endpointer;
  EventRecorder recorder;
  std::vector<FrameTrace> frames;

  explicit EndpointerFixture(const EndpointerConfig& config = endpointer_config_speech()) {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 1 << 20));
    endpointer_construct(&endpointer);
    EXPECT_TRUE(endpointer_init(&endpointer, &arena, config));
  }
  ~EndpointerFixture() { core::arena_release(&arena); }

  // Feeds frame by frame and keeps every frame's info.
  void feed(const std::vector<float>& signal) {
    for (size_t at = 0; at < signal.size(); at += kFrame) {
      const size_t n = std::min<size_t>(kFrame, signal.size() - at);
      SampleView view{signal.data() + at, n};
      const uint32_t before = endpointer.frames_analysed;
      const EndpointerState state = endpointer_push(&endpointer, &view, &EventRecorder::callback, &recorder);
      if (endpointer.frames_analysed != before) frames.push_back(FrameTrace{endpointer.frame, state});
    }
  }
};

}  // namespace media::voice::test
