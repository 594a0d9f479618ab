// velio_audio play FILE [--wav TAP.wav] [--speed S] [--volume V]
// Plays a WAV file, or the AAC or Opus track of an MP4 or Matroska file
// decoded as `velio_audio decode` decodes it, through the engine's path
// (resample to the endpoint's rate, time stretch, the effects chain with
// every effect off, output gain, the output sink) on the default endpoint,
// the virtual one on machines without sound, printing the sink's clock once
// a second. --wav taps what the endpoint plays into a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_sink.h"
#include "engine/audio/resampler.h"
#include "engine/audio/time_stretch.h"
#include "engine/base/arena.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media;

// Returns the value after the first match, pointing into argv, or null if the option is absent. A
// name that is the last argument has no value and counts as absent, so the caller's default stays.
const char* play_option(int argc, char** argv, const char* name) {
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

// Brings the samples to the given rate and keeps the channel count. The resampled path appends to
// *out, so the caller passes an empty vector.
bool to_rate(const test::WavAudio& in, uint32_t rate, std::vector<float>* out) {
  if (in.rate == rate) {
    *out = in.samples;
    return true;
  }
  if (!audio::resampler_supported(in.rate, in.channels, rate, in.channels)) return false;
  constexpr uint32_t kBlock = 4096;
  core::Arena arena;
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, 64 << 20)) return false;
  audio::AudioResampler* rs = audio::resampler_alloc(&arena);
  bool ok = rs != nullptr && audio::resampler_init(rs, &arena, in.rate, in.channels, rate, in.channels, kBlock);
  // Room for four input blocks, or 16384 frames, which is also the most one pull asks for.
  std::vector<float> block(size_t(kBlock) * 4 * in.channels);
  const uint64_t frames = in.frames();
  uint64_t done = 0;
  bool drained = false;
  while (ok) {
    while (done < frames) {
      const uint64_t left = frames - done;
      const uint32_t n = audio::resampler_push(rs, in.samples.data() + done * in.channels,
                                               left < kBlock ? uint32_t(left) : kBlock);
      // Zero means the resampler takes no more until some output is pulled. It may also take less
      // than offered, so done moves by what it took.
      if (n == 0) break;
      done += n;
    }
    if (done == frames && !drained) {
      // Called once, after the last input frame, to let out the tail the resampler still holds.
      audio::resampler_drain(rs);
      drained = true;
    }
    const uint32_t got = audio::resampler_pull(rs, block.data(), kBlock * 4);
    out->insert(out->end(), block.begin(), block.begin() + size_t(got) * in.channels);
    // An empty pull ends the loop only after the drain. Before that it just means more input is
    // needed.
    if (got == 0 && drained) break;
  }
  core::arena_release(&arena);
  return ok;
}

// Changes the length by 1/speed and replaces *samples with the result. If the set-up fails, the
// samples are left as they were.
bool at_speed(std::vector<float>* samples, uint32_t rate, uint32_t channels, float speed) {
  if (speed == 1.0f) return true;
  core::Arena arena;
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, 64 << 20)) return false;
  audio::TimeStretch ts;
  audio::time_stretch_construct(&ts);
  bool ok = audio::time_stretch_init(&ts, &arena, rate, channels, audio::kTimeStretchEngineCapacity) &&
            audio::time_stretch_set_speed(&ts, speed);
  std::vector<float> out;
  if (ok) {
    const uint64_t frames = samples->size() / channels;
    // The exact output length, rounded to the nearest frame: 1000 frames at speed 1.5 give 666.67,
    // so 667.
    const uint64_t expected = uint64_t(double(frames) / double(speed) + 0.5);
    // Silence added at the end pushes the last real frames through the stretcher's window and
    // search range. Without it the output could stop short of the expected length.
    const uint64_t padding = 4ull * (ts.window + ts.search_radius) + uint64_t(ts.window * speed);
    samples->resize((frames + padding) * channels, 0.0f);
    const uint64_t total = frames + padding;
    std::vector<float> block(size_t(4096) * channels);
    uint64_t done = 0;
    while (out.size() / channels < expected) {
      // Input goes in only as the stretcher asks for it, and done moves by the amount it accepted.
      const uint32_t wanted = audio::time_stretch_input_wanted(&ts);
      if (done < total && wanted > 0) {
        const uint64_t left = total - done;
        done += audio::time_stretch_write(&ts, samples->data() + done * channels,
                                          left < wanted ? uint32_t(left) : wanted);
      }
      const uint32_t got = audio::time_stretch_read(&ts, block.data(), 4096);
      out.insert(out.end(), block.begin(), block.begin() + size_t(got) * channels);
      // Ends the loop when nothing came out and no more input can go in, which would otherwise
      // spin for ever.
      if (got == 0 && (done == total || wanted == 0)) break;
    }
    // Reads come in blocks of up to 4096 frames and can run past the end. With 10000 expected,
    // three full reads give 12288, and the surplus is cut.
    if (out.size() / channels > expected) out.resize(expected * channels);
    *samples = out;
  }
  core::arena_release(&arena);
  return ok;
}

// The chain as the player runs it with no effect switched on.
bool through_effects(std::vector<float>* samples, uint32_t rate, uint32_t channels) {
  auto chain = std::make_unique<audio::AudioFxChain>();
  audio::audio_fx_chain_init(chain.get());
  if (!audio::audio_fx_init(chain.get(), rate, channels, false)) return false;
  constexpr uint32_t kBlock = 480;
  const uint64_t frames = samples->size() / channels;
  for (uint64_t at = 0; at < frames; at += kBlock) {
    const uint32_t n = uint32_t(frames - at < kBlock ? frames - at : kBlock);
    // Works in place, so *samples holds the chain's output when this returns true.
    audio::audio_fx_process(chain.get(), samples->data() + at * channels, n);
  }
  return true;
}

// Judges by the first four bytes, not the file name. A file that cannot be opened or is too short
// gives false and goes to the decoder, which then reports the error.
bool is_wav(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char magic[4] = {};
  const bool riff = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "RIFF", 4) == 0;
  std::fclose(f);
  return riff;
}

// Raw aligned memory for the sink, which is set up inside it. Freeing it does not run the sink's
// destructor, so each way out calls that by hand.
struct alignas(64) SinkStorage {
  unsigned char bytes[sizeof(audio::Win32WasapiAudioSink)];
};

}  // namespace

bool velio_audio_decode_file(const char* path, media::test::WavAudio* out, std::string* error,
                             uint64_t* refused = nullptr);

// Prepares the whole sound in memory before the sink opens, so the playing loop only copies. Exits
// with 2 for missing arguments or a bad WAV file, and with 1 for a failed decode, conversion or
// device.
int velio_audio_play(int argc, char** argv) {
  if (argc < 3) return 2;
  test::WavAudio in;
  std::string error;
  if (is_wav(argv[2]) ? !test::wav_read(argv[2], &in, &error) : !velio_audio_decode_file(argv[2], &in, &error)) {
    std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
    return is_wav(argv[2]) ? 2 : 1;
  }
  float speed = 1.0f, volume = 1.0f;
  if (const char* s = play_option(argc, argv, "--speed")) speed = std::strtof(s, nullptr);
  if (const char* v = play_option(argc, argv, "--volume")) volume = std::strtof(v, nullptr);
  // Set before the first endpoint call, so the tap is in place before any sound plays.
  if (const char* tap = play_option(argc, argv, "--wav")) platform::audio_virtual_set_tap(tap);

  platform::AudioMixFormat mix{};
  if (platform::hresult_failed(audio::audio_endpoint_mix_format(&mix, nullptr))) return 1;
  std::vector<float> samples;
  // Each step works on the result of the one before, and the first failure stops the rest. The
  // stretch and the chain get the endpoint's rate because the samples have it by then. The channel
  // count stays the file's.
  if (!to_rate(in, mix.rate, &samples) || !at_speed(&samples, mix.rate, in.channels, speed) ||
      !through_effects(&samples, mix.rate, in.channels)) {
    std::fprintf(stderr, "velio_audio: cannot bring %u Hz x %u to %u Hz at speed %g\n", in.rate, in.channels,
                 mix.rate, double(speed));
    return 1;
  }
  core::Arena arena;
  core::arena_construct(&arena);
  core::arena_init(&arena, 16 << 20);
  std::unique_ptr<SinkStorage> storage(new SinkStorage);
  audio::Win32WasapiAudioSink* sink = audio::wasapi_sink_init(storage.get());
  // A 10 ms period: two of them in the device buffer ride out a busy machine.
  const audio::AudioSinkConfig config{mix.rate, uint16_t(in.channels), 4, 1, 16384, mix.rate / 100, 0, nullptr, 1};
  const uint8_t opened = audio::wasapi_sink_open(sink, &arena, &config);
  if (opened != 0) {
    std::fprintf(stderr, "velio_audio: the sink refused to open (%u, 0x%08X)\n", opened,
                 sink->last_hresult.load());
    // The sink was given the arena at opening, so it is destroyed before the arena is released.
    sink->~Win32WasapiAudioSink();
    core::arena_release(&arena);
    return 1;
  }
  audio::OutputGainStage gain;
  audio::output_gain_construct(&gain);
  audio::output_gain_set(&gain, audio::volume_to_gain(volume, false));
  audio::output_gain_init(&gain, mix.rate, in.channels);
  const audio::AudioGainSource source{volume, 0};
  // The sink keeps pointers to these two locals. They must outlive it, which holds because its
  // destructor is called before they go out of scope.
  sink->gain_ramp = &gain;
  sink->gain_source = &source;

  const uint32_t channels = in.channels;
  const uint64_t frames = samples.size() / channels;
  uint64_t fed = 0;
  // Copies as much as the sink will take and returns. fed remembers the place, so the next call
  // goes on from the same frame.
  auto feed = [&] {
    while (fed < frames) {
      audio::AudioWriteRegion region{};
      const uint64_t left = frames - fed;
      if (sink->begin_write(left < 4096 ? uint32_t(left) : 4096, &region) != 0) return;
      // The region can be smaller than asked for, so the copy and the count both use
      // region.frames. The last factor is the size of a float in bytes.
      std::memcpy(region.data, samples.data() + fed * channels, size_t(region.frames) * channels * 4);
      // Committed only after the copy, so the sink never sees frames that are not yet written.
      sink->commit_write(region.sequence, region.frames);
      fed += region.frames;
    }
  };
  // Fills the sink before it starts, so the first period already has sound.
  feed();
  const int64_t start = platform::clock_now_100ns();
  // A failed start skips the loop and still passes through the clean-up below.
  int status = audio::wasapi_sink_start(sink) == 0 ? 0 : 1;
  int64_t next_print = start;
  int64_t drained_at = 0;
  while (status == 0) {
    feed();
    // Results below 2 let playback go on; 2 or more end it with exit code 1.
    if (audio::wasapi_sink_pump(sink, false) >= 2) status = 1;
    const int64_t now = platform::clock_now_100ns();
    if (now >= next_print) {
      audio::AudioSinkClock c{};
      sink->clock(&c);
      std::printf("clock position %llu frequency %llu time %lld valid %u generation %u\n",
                  static_cast<unsigned long long>(c.device_position),
                  static_cast<unsigned long long>(c.device_frequency), static_cast<long long>(c.engine_time),
                  unsigned(c.valid), c.stream_generation);
      std::fflush(stdout);
      // Counts from the planned time, not from now, so late turns of the loop do not add up to
      // drift.
      next_print += platform::kClockTicksPerSecond;
    }
    if (fed == frames && audio::frame_ring_available(&sink->ring) == 0) {
      // Notes when the ring first ran empty. With a device buffer of 960 frames at 48000 Hz, the
      // wait from here is 200000 ticks of 100 ns, or 20 ms.
      if (drained_at == 0) drained_at = now;
      // The device buffer plays out before the stream stops.
      if (now - drained_at > int64_t(sink->buffer_frames) * platform::kClockTicksPerSecond / mix.rate) break;
    }
    platform::thread_sleep_ms(1);
  }
  audio::wasapi_sink_stop(sink);
  // The frames are those played, after resampling and speed change: ten seconds at speed 2 on a
  // 48000 Hz endpoint count 240000.
  std::printf("played %llu frames in %.3f s, underruns %u\n", static_cast<unsigned long long>(frames),
              double(platform::clock_now_100ns() - start) / 1e7, sink->underruns);
  sink->~Win32WasapiAudioSink();
  core::arena_release(&arena);
  return status;
}
