// Hand-made recogniser templates for the matching and decoding suites: each
// template frame is a constant vector (one value in one of the 12 places), so
// distances between utterance and template frames are known exactly.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/voice/command_model.h"
#include "engine/voice/template_matching.h"

namespace media::voice::test {

inline constexpr float kHandScale = 0.1f;  // one int8 step

// A frame with `steps` x 0.1 in place `dim` (0..11) and zero elsewhere.
struct HandFrame {
  uint32_t dim;
  int8_t steps;
};

struct HandModel {
  std::deque<std::string> texts;
  std::deque<std::vector<int8_t>> data;
  std::vector<RecognizerTemplate> templates;
  core::Arena arena;
  std::unique_ptr<CommandRecognizer> recognizer{new CommandRecognizer};

  HandModel() {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 1 << 20));
    command_recognizer_construct(recognizer.get());
  }
  ~HandModel() { core::arena_release(&arena); }

  // frames: runs of {count, frame}.
  void add(const char* text, uint16_t id, std::vector<std::pair<uint32_t, HandFrame>> runs, uint8_t mask = 1,
           uint8_t connected_only = 0) {
    texts.emplace_back(text);
    std::vector<int8_t> values;
    uint32_t frames = 0;
    for (const auto& run : runs) {
      for (uint32_t i = 0; i < run.first; ++i) {
        for (uint32_t k = 0; k < 12; ++k) values.push_back(k == run.second.dim ? run.second.steps : 0);
        ++frames;
      }
    }
    data.push_back(std::move(values));
    templates.push_back(RecognizerTemplate{texts.back().c_str(), id, static_cast<uint16_t>(frames),
                                           data.back().data(), connected_only, mask});
  }
  void add_constant(const char* text, uint16_t id, uint32_t frames, HandFrame frame, uint8_t mask = 1,
                    uint8_t connected_only = 0) {
    add(text, id, {{frames, frame}}, mask, connected_only);
  }

  DecodeParameters parameters(int32_t wake_word_id = -1) const {
    DecodeParameters p = command_model_default_parameters();
    p.templates = templates.data();
    p.template_count = templates.size();
    p.feature_scale = kHandScale;
    p.word_thresholds = nullptr;
    p.word_threshold_count = 0;
    p.wake_word_id = wake_word_id;
    return p;
  }

  bool build(int32_t wake_word_id = -1) {
    return command_recognizer_init(recognizer.get(), &arena, parameters(wake_word_id));
  }
  bool build(const DecodeParameters& p) { return command_recognizer_init(recognizer.get(), &arena, p); }

  // The utterance: runs of constant frames written into the recogniser's
  // feature array; returns the frame count.
  uint32_t utter(std::vector<std::pair<uint32_t, HandFrame>> runs) {
    uint32_t n = 0;
    for (const auto& run : runs) {
      for (uint32_t i = 0; i < run.first; ++i, ++n) {
        for (uint32_t k = 0; k < 12; ++k) {
          recognizer->frames[n].values[k] = k == run.second.dim ? run.second.steps * kHandScale : 0.0f;
        }
      }
    }
    return n;
  }
};

}  // namespace media::voice::test
