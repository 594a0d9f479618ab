// The whole road (endpointer, voice sink, recogniser, wake gate) on speech:
// templates are made from held-out renderings of two settings through the
// engine's own feature chain, and a third setting is recognised.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/voice/utterance_decoder.h"
#include "engine/voice/voice_sink.h"
#include "engine/voice/wake_gate.h"
#include "tests/voice/speech_test_support.h"

namespace media::voice {
namespace {

// Size of one int8 step, so the largest value a template can hold is 127 x 0.13112351, about
// 16.65. The test leaves the recogniser's feature scale at its default, and the two have to agree
// for distances to mean anything.
constexpr float kScale = 0.13112351f;

// Owns the bytes and texts that the templates point into. They sit in deques because adding at the
// end leaves the earlier elements in place; a vector would move its strings when it grows, and
// pointers to short texts would dangle.
struct SpeechTemplates {
  std::deque<std::vector<int8_t>> data;
  std::deque<std::string> texts;
  std::vector<RecognizerTemplate> templates;

  void add(const char* key, const char* text, uint16_t id, uint8_t mask, const char* setting) {
    const std::vector<float> samples = test::read_voice_fixture(("heard_" + std::string(key) + "_" + setting + ".wav").c_str());
    std::vector<LogMelFrame> scratch(kFeatureMaxFrames);
    std::vector<FeatureFrame> frames(kFeatureMaxFrames);
    const uint32_t n = waveform_features(SampleView{samples.data(), samples.size()}, scratch.data(), frames.data());
    // A failure here returns from add only and the caller carries on, so the count of templates is
    // checked again after the loop.
    ASSERT_GE(n, 12u) << key;
    std::vector<int8_t> values;
    for (uint32_t i = 0; i < n; ++i) {
      for (float v : frames[i].values) {
        float q = v / kScale;
        // Clamped evenly to 127 either way, so the cast to int8_t cannot overflow. A feature of
        // 1.0 becomes 7.63 and is stored as 8; one of 20.0 would be 152.5 and is stored as 127.
        q = q > 127.0f ? 127.0f : q < -127.0f ? -127.0f : q;
        values.push_back(static_cast<int8_t>(std::lround(q)));
      }
    }
    data.push_back(std::move(values));
    texts.emplace_back(text);
    // The frame count is capped at 255, although data keeps the values of all n frames.
    templates.push_back(RecognizerTemplate{texts.back().c_str(), id, static_cast<uint16_t>(n > 255 ? 255 : n),
                                           data.back().data(), 0, mask});
  }
};

// Records what the gate lets out, copying the text so that it does not depend on the view after
// the call.
struct Heard {
  std::vector<std::pair<VoiceEventKind, std::string>> events;
  static void on_gate(void* context, VoiceEventKind kind, TextView command, const UtteranceInfo*) {
    static_cast<Heard*>(context)->events.emplace_back(
        kind, std::string(reinterpret_cast<const char*>(command.data), command.size));
  }
};

TEST(SpeechRoad, TemplatesFromSpeechRecogniseAnotherVoice) {
  struct Word {
    const char* key;
    const char* text;
    uint16_t id;
    uint8_t mask;
  };
  const Word words[] = {{"pause", "pause", 1, 1}, {"louder", "louder", 12, 1}, {"velio", "velio", 31, 3},
                        {"he_stop", "עצור", 5, 2}};
  SpeechTemplates model;
  for (const Word& w : words) {
    // Setting s1 is left out here because it is the one played back below; four words in three
    // settings give the 12 templates.
    for (const char* setting : {"s2", "s3", "s4"}) model.add(w.key, w.text, w.id, w.mask, setting);
  }
  ASSERT_EQ(model.templates.size(), 12u);

  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 4 << 20));
  std::unique_ptr<CommandRecognizer> recognizer(new CommandRecognizer);
  command_recognizer_construct(recognizer.get());
  DecodeParameters p = command_model_default_parameters();
  p.templates = model.templates.data();
  p.template_count = model.templates.size();
  ASSERT_TRUE(command_recognizer_init(recognizer.get(), &arena, p));
  Endpointer endpointer;
  endpointer_construct(&endpointer);
  ASSERT_TRUE(endpointer_init(&endpointer, &arena, endpointer_config_speech()));
  Heard heard;
  WakeGate gate;
  wake_gate_init(&gate, WakeGateConfig{16000, 4000, 0, 0}, &Heard::on_gate, &heard);
  std::unique_ptr<VoiceSink> sink(new VoiceSink);
  // Each callback is followed by its own context: the recogniser takes the endpointer's events,
  // and the gate takes the recognised text.
  voice_sink_init(sink.get(), &endpointer, &command_recognizer_on_event, recognizer.get(), &wake_gate_on_text, &gate,
                  1600);
  command_recognizer_listen(recognizer.get(), &gate, 70);

  for (const Word& w : words) {
    heard.events.clear();
    const std::vector<float> samples = test::read_voice_fixture(("heard_" + std::string(w.key) + "_s1.wav").c_str());
    // Each word starts from a fresh endpointer, while the recogniser, sink and gate carry on from
    // the word before.
    endpointer_reset(&endpointer);
    // Blocks are 160 samples and the last may be shorter. Nothing is flushed afterwards, so the
    // recording itself has to bring the utterance to its end.
    for (size_t at = 0; at < samples.size(); at += 160) {
      SampleView view{samples.data() + at, std::min<size_t>(160, samples.size() - at)};
      endpointer_push(&endpointer, &view, &voice_event_sink, sink.get());
    }
    ASSERT_EQ(heard.events.size(), 1u) << w.key << " status "
                                       << recognition_status_name(static_cast<uint32_t>(recognizer->last.status));
    EXPECT_EQ(heard.events[0].first, VoiceEventKind::Command) << w.key;
    // The gate takes the wake word off; the wake word alone leaves nothing.
    EXPECT_EQ(heard.events[0].second, w.id == 31 ? "" : w.text) << w.key;
    EXPECT_EQ(recognizer->last.wake_word_heard, w.id == 31 ? 1 : 0) << w.key;
  }
  // The sink's counters add up over the four words, so a word split into two utterances would show
  // here.
  EXPECT_EQ(sink->texts_accepted, 4u);
  EXPECT_EQ(sink->utterances_ended, 4u);
  core::arena_release(&arena);
}

}  // namespace
}  // namespace media::voice
