// velio_listen [--phrase TEXT] FILE.wav: runs a 16 kHz mono recording
// (16-bit PCM or 32-bit float) through the speech road and prints one JSON
// line per utterance. The end of the file counts as 0.3 s of silence, so a
// last utterance ends. With --phrase the gate runs wake mode 2 on TEXT with
// templates made for it (the installed voices speak it too), and a first
// line {"wake_templates", "rendered"} gives their counts.
// velio_listen phones TEXT: one line {"variant0", "variant1",
// "pronounceable"} (a spelling that fails is null).
// velio_listen synth PHONES --voice N --tempo T OUT.wav: speaks a phone
// string with synthetic voice N (0..5) at tempo T into a 16 kHz float WAV
// and prints {"samples", "words"}.
// Exit 0 done, 1 unreadable or unsuitable file or road, or a failed
// synthesis, 2 usage.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/voice/command_records.h"
#include "engine/voice/formant_synth.h"
#include "engine/voice/intent_parser.h"
#include "engine/voice/letters_to_phones.h"
#include "engine/voice/speech_voices.h"
#include "tests/tools/json_text.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_listen/speech_road.h"

using namespace media::voice;

namespace {

// 16 kHz mono, PCM 16-bit or IEEE float 32-bit.
bool read_speech(const char* path, std::vector<float>* out, std::string* error) {
  // The samples reach the caller only when the format fits: a failing wav_read or an unsuitable
  // format returns false with *error filled and leaves *out as it was.
  media::test::WavAudio audio;
  if (!media::test::wav_read(path, &audio, error)) return false;
  // Width alone does not settle the format, since 32 bits may also hold integers, so the float
  // flag is tested with it. A 24-bit PCM file sets neither flag and is refused.
  const bool pcm16 = !audio.is_float && audio.bits == 16;
  const bool float32 = audio.is_float && audio.bits == 32;
  // Nothing here resamples or mixes down. speech_road_feed counts 160 samples as 10 ms and report
  // divides by 16000, so another rate would shift every time that is printed.
  if (audio.channels != 1 || audio.rate != 16000 || !(pcm16 || float32)) {
    *error = std::string(path) + ": not 16 kHz mono 16-bit or float audio";
    return false;
  }
  *out = std::move(audio.samples);
  return true;
}


// Null becomes a bare JSON null, which a reader can tell from an empty string in quotes.
void print_optional(const char* text) {
  if (text == nullptr) {
    std::fputs("null", stdout);
  } else {
    media::test::print_json_string(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
}

// Called by speech_road_event while the samples are being fed, once an utterance has ended. The
// result and the text point into the road and are overwritten later, so they are printed here and
// not kept.
void report(void*, const tools::UtteranceReport& r) {
  const RecognitionResult& result = *r.result;
  // Speech positions are sample counts, so dividing by 16000.0 gives seconds: sample 24000 prints
  // as 1.500.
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
  // The road clears its gated flag for each utterance but not the gate kind, which may still be an
  // earlier utterance's. The flag must therefore be tested before r.gate is read.
  const bool commanded = r.gated && (r.gate == VoiceEventKind::Command || r.gate == VoiceEventKind::WindowCommand);
  print_optional(r.gated ? voice_event_kind_name(static_cast<uint32_t>(r.gate)) : nullptr);
  std::fputs(",\"command\":", stdout);
  if (commanded) {
    media::test::print_json_string(r.command.data, r.command.size);
    // The gate delivers only the command's text. It is parsed here to show which action it would
    // give in the recogniser's probe context; nothing is carried out.
    const CommandIntent intent = command_parse(r.command, recognizer_probe_context());
    std::fputs(",\"action\":", stdout);
    print_optional(action_code_name(static_cast<uint32_t>(intent.action)));
    std::fputs(",\"result\":", stdout);
    print_optional(command_result_name(static_cast<uint32_t>(intent.result)));
  } else {
    // The same three keys are printed as null, so that each utterance line has the same fields.
    std::fputs("null,\"action\":null,\"result\":null", stdout);
  }
  std::fputs("}\n", stdout);
}


void print_spelling(const char* text, uint32_t variant) {
  char phones[kPhoneStringCapacity];
  // The length returned is the only measure of the text used here, and 0 stands for a spelling
  // that failed.
  const uint32_t length =
      letters_to_phones(media::core::text_view(text, std::strlen(text)), variant, phones, sizeof(phones));
  if (length == 0) {
    std::fputs("null", stdout);
  } else {
    media::test::print_json_string(reinterpret_cast<const uint8_t*>(phones), length);
  }
}

int print_phones(const char* text) {
  std::fputs("{\"variant0\":", stdout);
  print_spelling(text, 0);
  std::fputs(",\"variant1\":", stdout);
  print_spelling(text, 1);
  std::printf(",\"pronounceable\":%s}\n",
              wake_word_pronounceable(media::core::text_view(text, std::strlen(text))) ? "true" : "false");
  return 0;
}

// Returns the process's exit code: 2 for a bad option value, 1 when the synthesis or the writing
// fails, 0 once the WAV is written.
int synthesise(const char* phones, const char* voice_text, const char* tempo_text, const char* path) {
  char* end = nullptr;
  const unsigned long voice_index = std::strtoul(voice_text, &end, 10);
  // An empty string also leaves *end at its terminator, so it needs its own test. "3x" stops at
  // the x, and "-1" wraps to a huge unsigned value that the upper bound refuses.
  if (*voice_text == '\0' || *end != '\0' || voice_index >= kSpeakerVoiceCount) {
    std::fprintf(stderr, "velio_listen: --voice takes 0..%u\n", kSpeakerVoiceCount - 1);
    return 2;
  }
  const float tempo = std::strtof(tempo_text, &end);
  if (*tempo_text == '\0' || *end != '\0') {
    std::fprintf(stderr, "velio_listen: --tempo takes a number\n");
    return 2;
  }
  // A copy of the table's entry, so that the tempo set next does not change the shared voice.
  SpeakerVoice voice = speaker_voices[voice_index];
  voice.tempo = tempo;
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  media::test::WavAudio audio;
  audio.rate = kSynthSampleRate;
  audio.channels = 1;
  // The synthesiser writes through a raw pointer, so the buffer must have its full capacity before
  // the call.
  audio.samples.assign(kWakeRenderCapacity, 0.0f);
  uint32_t words = 0;
  const uint32_t count = formant_synthesise(synth.get(), voice, media::core::text_view(phones, std::strlen(phones)),
                                            audio.samples.data(), kWakeRenderCapacity, nullptr, 0, &words);
  if (count == 0) {
    std::fprintf(stderr, "velio_listen: the phone string cannot be spoken in 6 s\n");
    return 1;
  }
  // Cuts the buffer to what was spoken; otherwise the WAV would carry the unused zeros as trailing
  // silence.
  audio.samples.resize(count);
  std::string error;
  if (!media::test::wav_write(path, audio, &error)) {
    std::fprintf(stderr, "velio_listen: %s\n", error.c_str());
    return 1;
  }
  std::printf("{\"samples\":%u,\"words\":%u}\n", count, words);
  return 0;
}

}  // namespace

// The modes are told apart by exact argument count and keyword. "velio_listen phones" without a
// text matches neither special form and is taken as the path of a recording.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "phones") == 0) return print_phones(argv[2]);
  if (argc == 8 && std::strcmp(argv[1], "synth") == 0 && std::strcmp(argv[3], "--voice") == 0 &&
      std::strcmp(argv[5], "--tempo") == 0) {
    return synthesise(argv[2], argv[4], argv[6], argv[7]);
  }
  const char* phrase = nullptr;
  // Dropping two arguments puts the file at argv[1] in both forms: with --phrase, argc goes from 4
  // to 2. The phrase keeps pointing at its own argument string, which the shift does not touch.
  if (argc == 4 && std::strcmp(argv[1], "--phrase") == 0) {
    phrase = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: velio_listen [--phrase TEXT] FILE.wav (16 kHz mono, 16-bit or float)\n"
                 "       velio_listen phones TEXT\n"
                 "       velio_listen synth PHONES --voice N --tempo T OUT.wav\n");
    return 2;
  }
  std::vector<float> samples;
  std::string error;
  if (!read_speech(argv[1], &samples, &error)) {
    std::fprintf(stderr, "velio_listen: %s\n", error.c_str());
    return 1;
  }
  // 4800 samples at 16 kHz are 0.3 s. The feed has no flush step, so speech running up to the
  // file's last sample would otherwise get no end event and no line.
  samples.insert(samples.end(), 4800, 0.0f);
  // The parentheses value-initialise the road, because speech_road_open_phrase wants it zeroed by
  // its caller.
  std::unique_ptr<tools::SpeechRoad> road(new tools::SpeechRoad());
  std::unique_ptr<SpeechVoiceList> voices(new SpeechVoiceList());
  // Constructed even without a phrase, since the release below runs in either case.
  speech_voice_list_construct(voices.get());
  SpeechRenderer renderer;
  speech_renderer_construct(&renderer);
  // The installed voices are looked up only for a phrase. If that fails, the renderer stays as
  // constructed and the open goes on with it.
  if (phrase != nullptr && speech_voices_enumerate(voices.get(), nullptr, 0)) {
    renderer = SpeechRenderer{&speech_synthesise, voices.get(), voices->count};
  }
  const bool opened = tools::speech_road_open_phrase(road.get(), tools::kVoiceBudgetBytes, phrase,
                                                     phrase != nullptr ? &renderer : nullptr, &report, nullptr);
  // The voices serve only while the open makes the templates. Releasing them before the result is
  // checked covers both outcomes.
  speech_voices_release(voices.get());
  if (!opened) {
    std::fprintf(stderr, "velio_listen: the speech road could not be built\n");
    return 1;
  }
  // The set is null when no templates could be made. That is no failure, as the built-in model
  // then serves alone, and both counts print as 0.
  if (phrase != nullptr) {
    const WakeTemplateSet* set = road->wake_set;
    std::printf("{\"wake_templates\":%u,\"rendered\":%u}\n", set != nullptr ? set->template_count : 0,
                set != nullptr ? set->rendered_count : 0);
  }
  // The utterance lines are printed from inside this call, through report, so they follow the
  // template line.
  tools::speech_road_feed(road.get(), samples.data(), samples.size());
  // The road's parts are built from this arena, so nothing of the road, its template set included,
  // may be read after this.
  tools::speech_road_close(road.get());
  std::fflush(stdout);
  return 0;
}
