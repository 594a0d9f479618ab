// The whole speech road (endpointer, sink, recogniser with the built-in
// model, wake gate) on one pinned core, timed in thread CPU time:
//   bench_voice TRACK.wav LONG.wav
// TRACK is the 60 s held-out track of 20 commands over noise, LONG 5.5 s of
// continuous speech near the 600-frame limit (both connected passes run).
// Prints one JSON line: "audio_seconds" and "cpu_seconds" of the track,
// "ratio" (audio / CPU, the track), "worst_ratio" (the long case), "simd"
// (the distance form used). Goals: ratio >= 30, worst_ratio >= 10.
//   bench_voice synth
// The formant synthesiser and libespeak-ng speaking the same 20 phrases,
// each timed in thread CPU time (best of three): "ours" and "espeak" in
// audio seconds per CPU second, "ratio" ours / espeak, and the CPU seconds
// of a 60-template compile ("rocket") with the installed voices
// ("compile_seconds", "compile_templates"). Goals: ratio >= 1, compile < 1 s.
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_pin.h"
#include "engine/platform/speech/speech.h"
#include "engine/voice/formant_synth.h"
#include "engine/voice/letters_to_phones.h"
#include "engine/voice/speech_voices.h"
#include "engine/voice/wake_templates.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_listen/speech_road.h"

using namespace media::voice;

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

bool load(const char* path, std::vector<float>* samples) {
  media::test::WavAudio audio;
  std::string error;
  if (!media::test::wav_read(path, &audio, &error) || audio.rate != 16000 || audio.channels != 1) {
    std::fprintf(stderr, "bench_voice: %s: %s\n", path, error.empty() ? "not 16 kHz mono" : error.c_str());
    return false;
  }
  *samples = std::move(audio.samples);
  samples->insert(samples->end(), 4800, 0.0f);  // the end counts as silence
  return true;
}

struct Counts {
  uint32_t utterances = 0;
  uint32_t accepted = 0;
};

void count(void* context, const tools::UtteranceReport& report) {
  Counts* c = static_cast<Counts*>(context);
  ++c->utterances;
  if (report.sink == tools::SinkOutcome::Accepted) ++c->accepted;
}

// Best of three runs of the road over the samples (set-up not timed).
double run(const std::vector<float>& samples, Counts* counts) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    std::unique_ptr<tools::SpeechRoad> road(new tools::SpeechRoad());
    Counts c;
    if (!tools::speech_road_open(road.get(), tools::kVoiceBudgetBytes, &count, &c)) return -1.0;
    const double t0 = thread_seconds();
    tools::speech_road_feed(road.get(), samples.data(), samples.size());
    const double spent = thread_seconds() - t0;
    tools::speech_road_close(road.get());
    if (spent < best) best = spent;
    *counts = c;
  }
  return best;
}

const char* const kSynthPhrases[20] = {
    "hey computer",    "velio pause",      "play the next one", "turn it up",     "stop",
    "go back ten",     "mute",             "open subtitles",    "what is this",   "slower please",
    "faster",          "skip the intro",   "louder",            "show the time",  "jump ahead",
    "hello there",     "good morning",     "pause the movie",   "next chapter",   "rewind a bit",
};

// Best of three passes of `speak` over the phrases, as audio seconds per
// CPU second; `speak` answers the samples it made for one phrase.
template <typename Speak>
double synth_rate(uint32_t rate, double* audio_out, Speak speak) {
  double best = 1e30;
  uint64_t samples = 0;
  for (int pass = 0; pass < 3; ++pass) {
    samples = 0;
    const double t0 = thread_seconds();
    for (const char* phrase : kSynthPhrases) samples += speak(phrase);
    const double spent = thread_seconds() - t0;
    if (spent < best) best = spent;
  }
  *audio_out = samples / static_cast<double>(rate);
  return *audio_out / best;
}

// The formant synthesiser (first voice, tempo 1) over the phrases' spellings.
double synth_rate_ours(double* audio_out) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  std::vector<float> out(kWakeRenderCapacity);
  return synth_rate(16000, audio_out, [&](const char* phrase) -> uint64_t {
    char phones[kPhoneStringCapacity];
    if (letters_to_phones(media::core::text_view(phrase, std::strlen(phrase)), 0, phones, sizeof(phones)) == 0) {
      return 0;
    }
    return formant_synthesise(synth.get(), speaker_voices[0], media::core::text_view(phones, std::strlen(phones)),
                              out.data(), kWakeRenderCapacity, nullptr, 0, nullptr);
  });
}

// The library's first voice at its normal rate, before any resampling.
double synth_rate_espeak(double* audio_out) {
  std::vector<int16_t> raw(kSpeechRawCapacity);
  return synth_rate(media::platform::kSpeechRawRate, audio_out, [&](const char* phrase) -> uint64_t {
    const int64_t n = media::platform::speech_speak(0, 0, kSpeechRateNormal, phrase, raw.data(), raw.size(), nullptr);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  });
}

int run_synth() {
  double ours_audio = 0.0;
  double espeak_audio = 0.0;
  const double ours = synth_rate_ours(&ours_audio);
  const double espeak = synth_rate_espeak(&espeak_audio);
  std::unique_ptr<SpeechVoiceList> voices(new SpeechVoiceList());
  speech_voice_list_construct(voices.get());
  SpeechRenderer renderer;
  speech_renderer_construct(&renderer);
  if (speech_voices_enumerate(voices.get(), nullptr, 0)) {
    renderer = SpeechRenderer{&speech_synthesise, voices.get(), voices->count};
  }
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  if (!media::core::arena_init(&arena, 8 << 20)) return 1;
  std::unique_ptr<WakeTemplateSet> set(new WakeTemplateSet());
  wake_template_set_init(set.get());
  const char* phrase = "rocket";  // both spellings and all 24 renderings make templates: 60
  const double t0 = thread_seconds();
  const bool compiled =
      wake_word_compile(set.get(), &arena, media::core::text_view(phrase, std::strlen(phrase)), kWakeFeatureScale,
                        renderer.function != nullptr ? &renderer : nullptr);
  const double compile_seconds = thread_seconds() - t0;
  media::core::arena_release(&arena);
  speech_voices_release(voices.get());
  if (!compiled || espeak <= 0.0) {
    std::fprintf(stderr, "bench_voice: %s\n", compiled ? "libespeak-ng spoke nothing" : "the compile failed");
    return 1;
  }
  std::printf("{\"phrases\":20,\"ours_audio_seconds\":%.3f,\"espeak_audio_seconds\":%.3f,\"ours\":%.1f,"
              "\"espeak\":%.1f,\"ratio\":%.2f,\"compile_seconds\":%.3f,\"compile_templates\":%u,"
              "\"compile_rendered\":%u}\n",
              ours_audio, espeak_audio, ours, espeak, ours / espeak, compile_seconds, set->template_count,
              set->rendered_count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "synth") == 0) {
    bench_pin_core(0, "bench_voice");
    return run_synth();
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_voice TRACK.wav LONG.wav | bench_voice synth\n");
    return 2;
  }
  bench_pin_core(0, "bench_voice");
  std::vector<float> track, long_speech;
  if (!load(argv[1], &track) || !load(argv[2], &long_speech)) return 1;
  Counts track_counts, long_counts;
  const double track_cpu = run(track, &track_counts);
  const double long_cpu = run(long_speech, &long_counts);
  if (track_cpu < 0.0 || long_cpu < 0.0) {
    std::fprintf(stderr, "bench_voice: the speech road could not be built\n");
    return 1;
  }
  const double track_audio = track.size() / 16000.0;
  const double long_audio = long_speech.size() / 16000.0;
  static const char* const kSimd[] = {"scalar", "sse2", "avx2"};
  std::printf("{\"audio_seconds\":%.3f,\"cpu_seconds\":%.4f,\"ratio\":%.1f,\"worst_ratio\":%.1f,\"simd\":\"%s\","
              "\"utterances\":%u,\"accepted\":%u,\"long_utterances\":%u}\n",
              track_audio, track_cpu, track_audio / track_cpu, long_audio / long_cpu,
              kSimd[media::platform::cpu_simd_level()], track_counts.utterances, track_counts.accepted,
              long_counts.utterances);
  return 0;
}
