// velio_listen FILE.wav: runs a 16 kHz mono recording (16-bit PCM or 32-bit
// float) through the speech road and prints one JSON line per utterance.
// The end of the file counts as 0.3 s of silence, so a last utterance ends.
// Exit 0 done, 1 unreadable or unsuitable file or road, 2 usage.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/voice/command_records.h"
#include "engine/voice/intent_parser.h"
#include "tests/tools/json_text.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_listen/speech_road.h"

using namespace media::voice;

namespace {

// 16 kHz mono, PCM 16-bit or IEEE float 32-bit.
bool read_speech(const char* path, std::vector<float>* out, std::string* error) {
  media::test::WavAudio audio;
  if (!media::test::wav_read(path, &audio, error)) return false;
  const bool pcm16 = !audio.is_float && audio.bits == 16;
  const bool float32 = audio.is_float && audio.bits == 32;
  if (audio.channels != 1 || audio.rate != 16000 || !(pcm16 || float32)) {
    *error = std::string(path) + ": not 16 kHz mono 16-bit or float audio";
    return false;
  }
  *out = std::move(audio.samples);
  return true;
}


void print_optional(const char* text) {
  if (text == nullptr) {
    std::fputs("null", stdout);
  } else {
    media::test::print_json_string(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
}

void report(void*, const tools::UtteranceReport& r) {
  const RecognitionResult& result = *r.result;
  std::printf("{\"utterance\":%u,\"start\":%.3f,\"end\":%.3f,\"sink\":\"%s\",\"status\":\"%s\",\"text\":", r.info.number,
              r.info.speech_start / 16000.0, r.info.speech_end / 16000.0, tools::sink_outcome_name(r.sink),
              recognition_status_name(static_cast<uint32_t>(result.status)));
  if (r.text != nullptr) {
    media::test::print_json_string(r.text, r.text_length);
  } else {
    std::fputs("null", stdout);
  }
  std::printf(",\"best\":%d,\"second\":%d,\"score\":%.4f,\"second_score\":%.4f,\"frames\":%u,\"connected\":%s,"
              "\"words\":%u,\"wake_heard\":%s,\"gate\":",
              result.best_word, result.second_word, result.best_score, result.second_score, result.feature_frames,
              result.connected ? "true" : "false", result.word_count, result.wake_word_heard ? "true" : "false");
  const bool commanded = r.gated && (r.gate == VoiceEventKind::Command || r.gate == VoiceEventKind::WindowCommand);
  print_optional(r.gated ? voice_event_kind_name(static_cast<uint32_t>(r.gate)) : nullptr);
  std::fputs(",\"command\":", stdout);
  if (commanded) {
    media::test::print_json_string(r.command.data, r.command.size);
    const CommandIntent intent = command_parse(r.command, recognizer_probe_context());
    std::fputs(",\"action\":", stdout);
    print_optional(action_code_name(static_cast<uint32_t>(intent.action)));
    std::fputs(",\"result\":", stdout);
    print_optional(command_result_name(static_cast<uint32_t>(intent.result)));
  } else {
    std::fputs("null,\"action\":null,\"result\":null", stdout);
  }
  std::fputs("}\n", stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velio_listen FILE.wav (16 kHz mono, 16-bit or float)\n");
    return 2;
  }
  std::vector<float> samples;
  std::string error;
  if (!read_speech(argv[1], &samples, &error)) {
    std::fprintf(stderr, "velio_listen: %s\n", error.c_str());
    return 1;
  }
  samples.insert(samples.end(), 4800, 0.0f);
  std::unique_ptr<tools::SpeechRoad> road(new tools::SpeechRoad());
  if (!tools::speech_road_open(road.get(), tools::kVoiceBudgetBytes, &report, nullptr)) {
    std::fprintf(stderr, "velio_listen: the speech road could not be built\n");
    return 1;
  }
  tools::speech_road_feed(road.get(), samples.data(), samples.size());
  tools::speech_road_close(road.get());
  std::fflush(stdout);
  return 0;
}
