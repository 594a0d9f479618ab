// The host audio path and clock against ffmpeg, sox and numpy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/audio_decoder/ffmpeg_reference.h"
#include "tests/host/host_test_support.h"
#include "tests/input/mp4_writer.h"

namespace media::test {
namespace {

using core::HostSession;

// Loads raw 32-bit floats in the machine's own byte order. Up to three odd bytes at the end are
// dropped (10 bytes give 2 floats). A file that can't be opened gives an empty vector, which
// expect_same rejects when it is passed as the reference.
std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  // The copy is skipped for an empty file because data() of an empty vector may be null, and
  // memcpy must not be given a null pointer even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The process id keeps test processes running side by side from overwriting each other's files.
// Within one process, the caller has to choose distinct names.
std::string temp(const std::string& name) {
  return ::testing::TempDir() + "velio_host_" + std::to_string(getpid()) + "_" + name;
}

// ASSERT_EQ returns only from this helper, not from the test that called it. After a failed
// command the test carries on, and missing output then shows up as an empty reference.
void run_checked(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Steps until the media ends, then keeps pumping until the sound stops.
std::vector<float> play_all(HostSession* s, double seconds) {
  // The check below is an EXPECT because gtest's ASSERT macros need a function returning void, and
  // this one returns the sound.
  HostRun run = run_host(s, seconds);
  EXPECT_EQ(run.last_result, core::kHostStepEnded);
  std::vector<float> buffer(240 * s->config.channels);
  // host_pump_audio answers in frames while the buffer holds interleaved floats, hence the
  // multiplication by channels when appending. The first pump that yields zero frames ends the
  // drain.
  for (uint32_t got; (got = core::host_pump_audio(s, buffer.data(), 240, 0x7000000000000000)) > 0;) {
    run.sound.insert(run.sound.end(), buffer.begin(), buffer.begin() + got * s->config.channels);
  }
  return run.sound;
}

// Compares only the part both vectors have, so a short or even empty `got` can pass here. Callers
// check the lengths separately, since the permitted difference depends on the case. An empty
// reference fails at once, so a broken tool run can't pass as a match.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
  ASSERT_FALSE(want.empty()) << what;
  const size_t n = std::min(got.size(), want.size());
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < n; ++i) {
    // The short circuit means `bad` grows only for samples outside the tolerance, and `first` is
    // set just once, at the earliest of them.
    if (std::fabs(got[i] - want[i]) > tolerance && bad++ == 0) first = i;
  }
  EXPECT_EQ(bad, 0u) << what << ": first at " << first << " got " << got[first] << " want " << want[first];
}

// Converts one mono frame per row. Integers are scaled by 2^(bits-1): 0x7FFFFF in 24 bits gives
// 8388607/8388608, and unsigned 8-bit is centred first, so 0xFF gives (255-128)/128 = 0.9921875.
// These values are exact in a float, so plain equality holds. The 4-bit row pins down the result
// for an unsupported width, which is silence.
TEST(HostAudio, PcmByteTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t bits, is_float, little, is_signed;
    float want;
  } cases[] = {
      {{0x80, 0x00, 0x00}, 24, 0, 0, 1, -1.0f},
      {{0x7F, 0xFF, 0xFF}, 24, 0, 0, 1, 8388607.0f / 8388608.0f},
      {{0xFF, 0xFF, 0x7F}, 24, 0, 1, 1, 8388607.0f / 8388608.0f},
      {{0x00}, 8, 0, 0, 0, -1.0f},
      {{0x80}, 8, 0, 0, 0, 0.0f},
      {{0xFF}, 8, 0, 0, 0, 0.9921875f},
      {{0x80}, 8, 0, 0, 1, -1.0f},  // 'twos': two's complement
      {{0x7F}, 8, 0, 0, 1, 127.0f / 128.0f},
      {{0x00, 0x80}, 16, 0, 1, 1, -1.0f},
      {{0x00, 0x00, 0x00, 0x80}, 32, 0, 1, 1, -1.0f},
      {{0x3F, 0x00, 0x00, 0x00}, 32, 1, 0, 1, 0.5f},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF}, 64, 1, 1, 1, -0.25f},
      {{0xAA}, 4, 0, 0, 1, 0.0f},
  };
  for (const Case& k : cases) {
    // Starts outside the range of the expected values, so a conversion that writes nothing fails
    // even in the rows that want 0.0.
    float out = 7.0f;
    core::host_pcm_to_f32(k.bytes.data(), 1, 1, k.bits, k.is_float, k.little, k.is_signed, &out);
    EXPECT_EQ(out, k.want) << int(k.bits) << " bits, first byte " << int(k.bytes[0]);
  }
}

TEST(HostAudio, PcmFilesMatchFfmpeg) {
  // The input fixtures are 48 kHz mono: a mono host takes them unconverted.
  for (const char* name : {"input/pcm_s16le.mov", "input/pcm_s16be.mov", "input/pcm_s8_twos.mov"}) {
    HostEngine host(host_config(48000, 1));
    ASSERT_EQ(host.open(fixture(name)), MEDIA_OK) << name;
    const std::vector<float> got = play_all(host.session(), 3.0);
    const std::vector<float> want = ffmpeg_decode_f32(fixture(name));
    EXPECT_EQ(got.size(), want.size()) << name;
    // Zero tolerance is possible because 8- and 16-bit integers divided by a power of two fit a
    // float exactly, leaving no rounding to differ over.
    expect_same(got, want, 0.0f, name);
  }
}

// An ipcm or fpcm movie of one stereo track, `samples` samples of `frames`
// frames each, from the box writer; numpy decodes the same payload.
TEST(HostAudio, IsoPcmMatchesNumpy) {
  struct Case {
    const char* type;
    uint8_t bits;
    bool little;
    const char* dtype;  // numpy's reading of one value; "" for 24-bit
  } cases[] = {
      {"ipcm", 16, false, ">i2"}, {"ipcm", 16, true, "<i2"}, {"ipcm", 24, false, ""}, {"ipcm", 24, true, ""},
      {"ipcm", 32, true, "<i4"},  {"ipcm", 32, false, ">i4"}, {"fpcm", 32, false, ">f4"}, {"fpcm", 32, true, "<f4"},
      {"fpcm", 64, true, "<f8"},  {"fpcm", 64, false, ">f8"},
  };
  for (const Case& k : cases) {
    const uint32_t channels = 2, frames = 4, samples = 300, rate = 48000;
    // Bytes in one container sample, which here holds four stereo frames: 4 * 2 * 16 / 8 = 16 for
    // 16-bit and 24 for 24-bit. The whole track is 300 * 4 = 1200 frames, or 25 ms.
    const uint32_t sample_bytes = frames * channels * k.bits / 8;
    std::string payload;
    // A fixed seed gives the same payload on each run. The generator wraps modulo 2^32, and the
    // byte is taken from bits 16 to 23 because the low bits of such a generator repeat after short
    // cycles.
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < samples * sample_bytes; ++i) {
      seed = seed * 1103515245u + 12345u;
      payload.push_back(static_cast<char>(seed >> 16));
    }
    if (k.type[0] == 'f') {
      // Random bytes make NaNs and huge values: write real floats instead.
      payload.clear();
      for (uint32_t i = 0; i < samples * frames * channels; ++i) {
        const double v = std::sin(i * 0.01) * 0.7;
        uint8_t b[8];
        if (k.bits == 32) {
          const float f = static_cast<float>(v);
          std::memcpy(b, &f, 4);
        } else {
          std::memcpy(b, &v, 8);
        }
        const uint32_t n = k.bits / 8;
        // `b` holds the value in the machine's order, taken to be little-endian. Big-endian cases
        // write the same bytes from last to first.
        for (uint32_t j = 0; j < n; ++j) payload.push_back(static_cast<char>(k.little ? b[j] : b[n - 1 - j]));
      }
    }
    MovieParts m;
    m.track_count = 1;
    TrackParts& t = m.tracks[0];
    t.handler = "soun";
    t.timescale = rate;
    const std::string pcmc = box("pcmC", full(0, 0) + u8(k.little ? 1 : 0) + u8(k.bits));
    t.entry = audio_entry(k.type, channels, k.bits, rate, pcmc);
    // One run covers the whole track: 300 samples lasting 4 ticks each. The timescale equals the
    // sample rate, so a tick is one frame.
    t.stts = box("stts", full(0, 0) + u32(1) + u32(samples) + u32(frames));
    // A single chunk holds all 300 samples, and the one size in stsz applies to each of them, so
    // neither box needs a table per sample.
    t.stsc = box("stsc", full(0, 0) + u32(1) + u32(1) + u32(samples) + u32(1));
    t.stsz = box("stsz", full(0, 0) + u32(sample_bytes) + u32(samples));
    t.stss = "";
    m.mdat_payload = payload;
    const std::string file = temp(std::string(k.type) + std::to_string(k.bits) + (k.little ? "le" : "be") + ".mp4");
    const std::string raw = file + ".raw", want_path = file + ".f32";
    // Both streams are temporaries that close at the end of their statement, so the bytes are on
    // disk before Python and the engine open the files.
    std::ofstream(file, std::ios::binary) << movie(m);
    std::ofstream(raw, std::ios::binary) << payload;
    std::string decode;
    if (k.dtype[0] == '\0') {
      // numpy has no 24-bit type, so the value is put together from three bytes. Subtracting 2^24
      // from values at or above 2^23 restores the sign: 0x800000 becomes -8388608 and then -1.0.
      decode = std::string("b = np.fromfile(r, np.uint8).reshape(-1, 3).astype(np.int64)\n") +
               (k.little ? "v = b[:,0] | (b[:,1] << 8) | (b[:,2] << 16)\n" : "v = b[:,2] | (b[:,1] << 8) | (b[:,0] << 16)\n") +
               "v = np.where(v >= 1 << 23, v - (1 << 24), v)\nout = (v / 2.0**23).astype(np.float32)\n";
    } else if (k.type[0] == 'f') {
      decode = std::string("out = np.fromfile(r, '") + k.dtype + "').astype(np.float32)\n";
    } else {
      // The division is done in float64, where 32-bit integers are exact, so the only rounding is
      // the last step to float32. Dividing in float32 could round differently from the engine and
      // break the exact comparison.
      decode = std::string("out = (np.fromfile(r, '") + k.dtype + "').astype(np.float64) / 2.0**" +
               std::to_string(k.bits - 1) + ").astype(np.float32)\n";
    }
    const std::string script = file + ".py";
    std::ofstream(script) << "import numpy as np, sys\nr = sys.argv[1]\n" << decode << "out.tofile(sys.argv[2])\n";
    run_checked(std::string(VELIO_SYSTEM_PYTHON) + " " + script + " " + raw + " " + want_path);

    HostEngine host(host_config(rate, channels));
    ASSERT_EQ(host.open(file), MEDIA_OK) << file;
    // The host was configured with the file's own rate and channel count, so no converter may be
    // in the path. One would alter the samples, and the zero tolerance below would no longer make
    // sense.
    EXPECT_EQ(host.session()->audio_entries[0].converter, nullptr);
    const std::vector<float> got = play_all(host.session(), 2.0);
    const std::vector<float> want = read_f32(want_path);
    EXPECT_EQ(got.size(), want.size()) << file;
    expect_same(got, want, 0.0f, file.c_str());
    for (const std::string& p : {file, raw, want_path, script}) std::remove(p.c_str());
  }
}

struct CodedCase {
  const char* file;
  uint32_t rate, channels;
  uint32_t callback_channels;
  // A negative value means no exact figure is expected; the test then accepts 0 to 2047 extra
  // frames.
  int64_t extra_frames;  // the engine's length less ffmpeg's
  bool raw_decoder;      // the container states the Opus delay in its timestamps
};

TEST(HostAudio, HostDecodedSoundMatchesFfmpeg) {
  const CodedCase cases[] = {
      {"audio_decoder/aac_mono_44100.mp4", 44100, 1, 1, -1, false},
      {"audio_decoder/aac_stereo_48000.mp4", 48000, 2, 2, -1, false},
      // ffmpeg's MP4 keeps the pre-skip in the Opus header only, and the
      // host's decoder applies it; Matroska's CodecDelay moves the stream's
      // timestamps, and the engine's start-time rule drops the pre-skip.
      {"audio_decoder/opus_stereo.mp4", 48000, 2, 2, -1, false},
      {"audio_decoder/opus_stereo.webm", 48000, 2, 2, 648, true},
  };
  for (const CodedCase& k : cases) {
    // Declared before the host so that it is destroyed after it: the engine's config keeps a
    // pointer to this object for the callback.
    LibavHost decoder;
    decoder.raw = k.raw_decoder;
    MediaEngineConfig c = host_config(k.rate, k.channels);
    c.audio_decoder_callback = LibavHost::callback;
    c.decoder_user = &decoder;
    HostEngine host(c);
    ASSERT_EQ(host.open(fixture(k.file)), MEDIA_OK) << k.file;
    const std::vector<float> got = play_all(host.session(), 3.0);
    const std::vector<float> want = ffmpeg_decode_f32(fixture(k.file));
    // Shows that the sound really came through the callback and not by some other route.
    EXPECT_GT(decoder.calls, 10u) << k.file;
    EXPECT_EQ(decoder.channels_seen, k.callback_channels) << k.file;
    // Converted to signed before subtracting, so an engine result shorter than ffmpeg's gives a
    // negative number and not a huge unsigned one.
    const int64_t extra = static_cast<int64_t>(got.size() / k.channels) - static_cast<int64_t>(want.size() / k.channels);
    if (k.extra_frames >= 0) {
      EXPECT_EQ(extra, k.extra_frames) << k.file;
    } else {
      // The engine has no end trim: at most the last packet's padding more.
      EXPECT_GE(extra, 0) << k.file;
      EXPECT_LT(extra, 2048) << k.file;
    }
    // Both sequences are compared from their first frame, so any extra frames must lie at the end;
    // a shift at the start would fail here. The small tolerance leaves room for float rounding in
    // the codecs.
    expect_same(got, want, 1e-6f, k.file);
  }
}

TEST(HostAudio, SurroundLayoutComesFromTheDecoderConfig) {
  LibavHost decoder;
  MediaEngineConfig c = host_config();
  c.audio_decoder_callback = LibavHost::callback;
  c.decoder_user = &decoder;
  HostEngine host(c);
  ASSERT_EQ(host.open(fixture("audio_decoder/aac_51_48000.mp4")), MEDIA_OK);
  // Checked before any step has run, so the six channels must be known from opening the file and
  // not from decoded output.
  EXPECT_EQ(host.session()->audio_entries[0].channels, 6u);
  const std::vector<float> got = play_all(host.session(), 3.0);
  EXPECT_EQ(decoder.channels_seen, 6u);
  // The room offered to the callback shrinks as channels grow. In integer arithmetic, 65536 / 6 is
  // 10922.
  EXPECT_EQ(decoder.capacity_seen, 8192u * 8 / 6);
  EXPECT_GT(got.size(), 2u * 40000);
  // ffprobe gives a channel count that is independent of both the engine and the test's decoder.
  FILE* probe = popen(("ffprobe -v quiet -show_entries stream=channels -of csv=p=0 '" +
                       fixture("audio_decoder/aac_51_48000.mp4") + "'").c_str(), "r");
  int channels = 0;
  ASSERT_EQ(fscanf(probe, "%d", &channels), 1);
  pclose(probe);
  EXPECT_EQ(static_cast<uint32_t>(channels), decoder.channels_seen);
}

// Three answers that yield no usable sound: a count one above the capacity, zero, and a negative
// error. None of them writes to the output buffer.
int64_t oversized_answer(void*, const MediaAudioPacket*, float*, uint32_t capacity) { return capacity + 1; }
int64_t no_answer(void*, const MediaAudioPacket*, float*, uint32_t) { return 0; }
int64_t failing_answer(void*, const MediaAudioPacket*, float*, uint32_t) { return -5; }

TEST(HostAudio, DecoderAnswersWithoutSoundLoseOnlyTheirPackets) {
  struct Case {
    MediaAudioDecoderCallback callback;
    // A flag and not a count: 1 expects more than 10 packets counted as lost, 0 expects 10 or
    // fewer. Of the three answers only the oversized one is expected to count as a loss. In all
    // three cases the run must still reach its end.
    uint32_t lost;
  } cases[] = {{oversized_answer, 1}, {no_answer, 0}, {failing_answer, 0}};
  for (const Case& k : cases) {
    MediaEngineConfig c = host_config();
    c.audio_decoder_callback = k.callback;
    HostEngine host(c);
    ASSERT_EQ(host.open(fixture("audio_decoder/aac_stereo_48000.mp4")), MEDIA_OK);
    const HostRun run = run_host(host.session(), 1.5);
    EXPECT_TRUE(run.sound.empty());
    EXPECT_EQ(run.last_result, core::kHostStepEnded);
    EXPECT_EQ(host.session()->audio_packets_lost > 10u, k.lost == 1);
  }
}

// SNR of `got` against `want` over the middle, after the best-fitting gain.
double snr_db(const std::vector<float>& got, const std::vector<float>& want, uint32_t stride, uint32_t offset,
              uint32_t want_stride, uint32_t want_offset) {
  const size_t frames = std::min(got.size() / stride, want.size() / want_stride);
  double gw = 0, ww = 0;
  // Leaves out 2000 frames at each end, where a resampler's filter runs in and out. The bound is
  // written as an addition because `frames - 2000` would wrap for a short input. At least 4001
  // frames are needed for the loop to run at all, otherwise the gain below is 0/0; callers first
  // require far more.
  for (size_t i = 2000; i + 2000 < frames; ++i) {
    gw += double(got[i * stride + offset]) * want[i * want_stride + want_offset];
    ww += double(want[i * want_stride + want_offset]) * want[i * want_stride + want_offset];
  }
  // The least-squares gain, so a plain level difference is not counted as noise. If `got` is
  // exactly half of `want`, the gain is 0.5 and the error is zero.
  const double gain = gw / ww;
  double signal = 0, noise = 0;
  for (size_t i = 2000; i + 2000 < frames; ++i) {
    const double w = gain * want[i * want_stride + want_offset];
    const double e = got[i * stride + offset] - w;
    signal += w * w;
    noise += e * e;
  }
  // The floor of 1e-30 keeps a perfect match from dividing by zero; it gives a very large finite
  // figure instead.
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

TEST(HostAudio, ConversionAgreesWithSox) {
  struct Case {
    const char* file;
    const char* wav;   // the same sound for sox
    uint32_t in_channels;
  } cases[] = {{"host/tone_44100.mov", "host/tone_44100.wav", 2}, {"host/tone_48000_mono.mov", nullptr, 1}};
  for (const Case& k : cases) {
    HostEngine host(host_config(48000, 2));
    ASSERT_EQ(host.open(fixture(k.file)), MEDIA_OK) << k.file;
    const std::vector<float> got = play_all(host.session(), 3.0);
    std::vector<float> want;
    if (k.wav != nullptr) {
      const std::string out = temp("sox.f32");
      run_checked("sox '" + fixture(k.wav) + "' -t raw -e floating-point -b 32 -r 48000 '" + out + "'");
      want = read_f32(out);
      std::remove(out.c_str());
    } else {
      // This file is already at the host's 48 kHz and only its channel count changes, so ffmpeg's
      // plain decode serves as the reference and no resampling by sox is needed.
      want = ffmpeg_decode_f32(fixture(k.file));
    }
    ASSERT_GT(got.size(), 2u * 40000) << k.file;
    for (uint32_t c = 0; c < 2; ++c) {
      // A mono reference has one channel, so both host channels are compared with it at stride 1
      // and offset 0. 80 dB means the error's RMS is below one ten-thousandth of the signal's.
      EXPECT_GT(snr_db(got, want, 2, c, k.in_channels, k.in_channels == 1 ? 0 : c), 80.0) << k.file << " channel " << c;
    }
  }
}

TEST(HostAudio, SensorSoundAgreesWithSox) {
  const std::string want_path = temp("sensor_sox.f32");
  run_checked("sox '" + fixture("host/tone_44100.wav") + "' -t raw -e floating-point -b 32 -r 48000 '" + want_path + "'");
  const std::vector<float> want = read_f32(want_path);
  std::remove(want_path.c_str());
  // Format 1 passes floats and format 2 passes 16-bit integers; both carry the same tone and must
  // meet the same reference.
  for (uint32_t format : {1u, 2u}) {
    const std::vector<float> f32 = ffmpeg_decode_f32(fixture("host/tone_44100.wav"));
    std::vector<int16_t> s16(f32.size());
    for (size_t i = 0; i < f32.size(); ++i) s16[i] = static_cast<int16_t>(std::lrint(f32[i] * 32768.0f));
    HostEngine host(host_config(48000, 2));
    const core::HostSensorParams p{0, 0, 44100, 2, 0.0f, 0.0f};
    ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
    HostSession* s = host.session();
    std::vector<float> got, buffer(480 * 2);
    const uint32_t frames = static_cast<uint32_t>(f32.size() / 2);
    // Each round feeds 441 frames at 44.1 kHz and pulls 480 at 48 kHz, both 10 ms, so the ring
    // stays level and nothing should be dropped. Times are in 100 ns units: 441 * 10000000 / 44100
    // = 100000. The `ll` suffix keeps the product in 64 bits.
    for (uint32_t done = 0; done < frames; done += 441) {
      const uint32_t n = std::min(441u, frames - done);
      const void* data = format == 1 ? static_cast<const void*>(f32.data() + done * 2)
                                     : static_cast<const void*>(s16.data() + done * 2);
      ASSERT_TRUE(core::host_ingest_audio_samples(s, data, format, n, done * 10000000ll / 44100));
      const uint32_t out = core::host_pump_audio(s, buffer.data(), 480, done * 10000000ll / 44100);
      got.insert(got.end(), buffer.begin(), buffer.begin() + out * 2);
    }
    EXPECT_EQ(s->sensor_audio_dropped.load(), 0u);
    for (uint32_t c = 0; c < 2; ++c) EXPECT_GT(snr_db(got, want, 2, c, 2, c), 80.0) << "format " << format;
    // A format number other than the two above is refused by the return value.
    EXPECT_FALSE(core::host_ingest_audio_samples(s, f32.data(), 3, 10, 0));
    // Nobody pumps: once the ring is full, runs are dropped and counted.
    for (int i = 0; i < 100; ++i) core::host_ingest_audio_samples(s, f32.data(), 1, 1024, -1);
    EXPECT_GT(s->sensor_audio_dropped.load(), 0u);
  }
}

TEST(HostAudio, ClockFollowsTheSound) {
  MediaEngineConfig c = host_config(48000, 2);
  HostEngine host(c);
  ASSERT_EQ(host.open(fixture("host/click_48000.mov")), MEDIA_OK);
  HostSession* s = host.session();
  const int64_t start = 1000000000;
  MediaState state;
  core::host_get_state(s, &state);
  EXPECT_EQ(state.position, 0);
  std::vector<float> buffer(240 * 2);
  uint64_t delivered = 0;
  int64_t click_media = -1;
  int64_t click_frame = -1;
  // Each round advances 50,000 units of 100 ns, or 5 ms, which is what 240 frames last at 48 kHz,
  // so host time and sound move together. The search gives up after 2.5 s.
  for (int64_t t = start; t < start + 25000000 && click_frame < 0; t += 50000) {
    ASSERT_EQ(core::host_step(s, t), core::kHostStepRunning);
    if (delivered == 0) {
      // Before the first pump the clock has no anchor.
      EXPECT_EQ(core::host_media_time(s, t), 0);
    }
    const uint32_t got = core::host_pump_audio(s, buffer.data(), 240, t);
    for (uint32_t i = 0; i < got; ++i) {
      if (buffer[i * 2] > 0.25f && click_frame < 0) {
        // `delivered` still counts only earlier buffers here, as it is raised after this loop;
        // adding i gives the frame's index in the whole stream.
        click_frame = static_cast<int64_t>(delivered + i);
        // The host plays frame i of this buffer i / 48000 s after t.
        click_media = core::host_media_time(s, t + static_cast<int64_t>(i) * 10000000 / 48000);
      }
    }
    delivered += got;
  }
  // The click lies 48,000 frames in, which is 1 s or 10,000,000 units. The clock, read at the
  // moment that frame plays, must agree to within 1 ms.
  EXPECT_EQ(click_frame, 48000);
  EXPECT_NEAR(static_cast<double>(click_media), 10000000.0, 10000.0);

  // Pumping without stepping runs the ring dry: silence is counted, and the
  // next filled pump anchors again.
  for (int i = 0; i < 200; ++i) core::host_pump_audio(s, buffer.data(), 240, start + 30000000 + i * 50000);
  // The 200 pumps ask for 48,000 frames, a full second, with no step to refill the ring. The last
  // one is at start + 39,950,000, so `later` below still moves host time forward.
  core::host_get_state(s, &state);
  EXPECT_GT(state.silence_frames, 0u);
  EXPECT_EQ(s->clock_anchored, 0);
  const int64_t later = start + 50000000;
  // The step has to come first: it refills the ring, and only a pump that delivers sound sets the
  // anchor again.
  core::host_step(s, later);
  EXPECT_GT(core::host_pump_audio(s, buffer.data(), 240, later), 0u);
  EXPECT_EQ(s->clock_anchored, 1);
}

TEST(HostAudio, RunLimitEndsAndStaysEnded) {
  MediaEngineConfig c = host_config();
  c.run_limit_seconds = 1;
  HostEngine host(c);
  ASSERT_EQ(host.open(fixture("host/click_48000.mov")), MEDIA_OK);
  const HostRun run = run_host(host.session(), 3.0);
  EXPECT_EQ(run.last_result, core::kHostStepEnded);
  // The limit of 1 s is 10,000,000 units, with 20 ms allowed either way. The step below, at a much
  // later time, checks that the end is reported again.
  EXPECT_NEAR(static_cast<double>(run.end_time), 10000000.0, 200000.0);
  EXPECT_EQ(core::host_step(host.session(), 1000000000 + 40000000), core::kHostStepEnded);
}

TEST(HostAudio, SoundOnlyFileEndsWithItsLastSound) {
  HostEngine host(host_config(48000, 1));
  ASSERT_EQ(host.open(fixture("host/tone_48000_mono.mov")), MEDIA_OK);
  HostSession* s = host.session();
  // With no video track there is no first picture to wait for, so the sound must not be held back.
  EXPECT_EQ(s->hold_until_picture, 0);
  HostRun run = run_host(s, 3.0);
  ASSERT_EQ(run.last_result, core::kHostStepEnded);
  // The first pump (host time 0 of the run) starts the sound; the last of
  // 48,000 frames plays 1 s later.
  EXPECT_GE(run.end_time, 10000000 - 200000 - 50000);
  // The end may come up to 25 ms before the last frame has played (20 ms of queued sound plus 5
  // ms) but at most 5 ms after it.
  EXPECT_LE(run.end_time, 10000000 + 50000);
  std::vector<float> buffer(240);
  // The end can be reported while sound is still queued, so the rest is drained before the exact
  // total is checked.
  for (uint32_t got; (got = core::host_pump_audio(s, buffer.data(), 240, 0x7000000000000000)) > 0;) {
    run.sound.insert(run.sound.end(), buffer.begin(), buffer.begin() + got);
  }
  EXPECT_EQ(run.sound.size(), 48000u);
  MediaState state;
  core::host_get_state(s, &state);
  EXPECT_GE(state.position, 10000000 - 200000 - 50000);
}

TEST(HostAudio, QueueLimitAndStartSkip) {
  HostEngine host(host_config(48000, 1));
  ASSERT_EQ(host.open(fixture("input/pcm_s16le.mov")), MEDIA_OK);
  HostSession* s = host.session();
  // 960 mono frames of 16 bits, which last 20 ms at 48 kHz.
  std::vector<uint8_t> pcm(960 * 2, 0);
  input::SampleRecord sample{};
  sample.epoch = s->seek_generation;
  // 250 ms at 48 kHz is 12,000 frames: at that much the step may add, above it waits.
  struct Case {
    uint32_t queued;
    uint8_t consumed;
  } cases[] = {{12000, 1}, {12001, 0}};
  for (const Case& k : cases) {
    audio::frame_ring_clear(&s->output_ring);
    std::vector<float> fill(k.queued, 0.0f);
    audio::AudioWriteRegion region;
    ASSERT_EQ(audio::frame_ring_acquire_write(&s->output_ring, k.queued, &region), 0u);
    // A write region may be shorter than asked for, so this makes sure the ring holds exactly the
    // amount the case is about.
    ASSERT_EQ(region.frames, k.queued);
    audio::frame_ring_commit_write(&s->output_ring, region.sequence, k.queued);
    // Neither of the valid answers, so a step that leaves it untouched is noticed. The call
    // succeeds whether it adds or waits; only `consumed` tells the two apart.
    uint8_t consumed = 9;
    ASSERT_TRUE(core::host_audio_step(s, &sample, pcm.data(), 2, &consumed));
    EXPECT_EQ(consumed, k.consumed) << k.queued;
  }
  // A sample that starts 10 ms before the audio start time loses 480 frames;
  // its end still counts all 960.
  audio::frame_ring_clear(&s->output_ring);
  s->audio_start_time = 100000;
  s->queued_audio_end = 0;
  uint8_t consumed = 0;
  ASSERT_TRUE(core::host_audio_step(s, &sample, pcm.data(), static_cast<uint32_t>(pcm.size()), &consumed));
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(audio::frame_ring_available(&s->output_ring), 480u);
  // The end is 960 frames after time 0, which is 20 ms or 200,000 units, although only the later
  // 480 frames were queued.
  EXPECT_EQ(s->queued_audio_end, 200000);
}

TEST(HostAudio, PausedPumpDeliversSilence) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  HostSession* s = host.session();
  std::vector<float> buffer(240 * 2, 1.0f);
  // Nothing queued: no sound and no anchor.
  EXPECT_EQ(core::host_pump_audio(s, buffer.data(), 240, 0), 0u);
  EXPECT_EQ(s->clock_anchored, 0);
  // Fills the ring before pausing, so the silence below comes from the pause and not from a lack
  // of sound.
  core::host_step(s, 0);
  s->paused = 1;
  const uint64_t before = s->frames_delivered;
  std::fill(buffer.begin(), buffer.end(), 1.0f);
  EXPECT_EQ(core::host_pump_audio(s, buffer.data(), 240, 50000), 0u);
  // Silent frames count as delivered too: the pump reports 0 frames of sound, yet the total grows
  // by the 240 it was asked for.
  EXPECT_EQ(s->frames_delivered, before + 240);
  // The buffer was filled with 1.0 just before, so zeros prove that the pump wrote the silence
  // itself.
  for (float v : buffer) ASSERT_EQ(v, 0.0f);
}

// A MOV of PCM gives one sound frame a sample: a host stepping at 10 ms or at
// 60 Hz must still get each step's worth of sound and every picture, and
// reach the end of the 5 s file when 5 s of its time have passed.
TEST(HostAudio, OneFrameSamplesPlayAtRealSpeed) {
  struct Shown {
    uint32_t pictures = 0;
    // Static, so that it can be passed as a plain function pointer; the object to count in arrives
    // through `user`.
    static int64_t picture(void* user, const MediaPicture*) {
      ++static_cast<Shown*>(user)->pictures;
      return 0;
    }
    static int64_t decode(void*, const MediaVideoPacket*) { return 0; }
  };
  const struct {
    int64_t step;
    uint32_t frames;
  } hosts[] = {{100000, 480}, {166667, 800}};
  for (const auto& h : hosts) {
    Shown shown;
    MediaEngineConfig c = host_config(48000, 1);
    c.video_decoder_callback = Shown::decode;
    c.picture_callback = Shown::picture;
    c.picture_user = &shown;
    HostEngine host(c);
    ASSERT_EQ(host.open(fixture("host/av_pcm_5s.mov")), MEDIA_OK);
    HostSession* s = host.session();
    std::vector<float> buffer(h.frames);
    uint64_t short_mid_file = 0;
    int64_t end = -1;
    // Allows 10 s, twice the file's length. If the end is not reached, `end` stays -1 and the
    // lower bound below fails.
    for (int64_t t = 0; t < 100000000; t += h.step) {
      const uint32_t r = core::host_step(s, t);
      ASSERT_NE(r, core::kHostStepFailed);
      if (r == core::kHostStepEnded) {
        end = t;
        break;
      }
      const uint32_t got = core::host_pump_audio(s, buffer.data(), h.frames, t);
      // The sound of this buffer lies inside the file's 5 s.
      if (t + h.step <= 49000000) short_mid_file += h.frames - got;
    }
    // The media ends within 20 ms of its last sound, at the first step there.
    EXPECT_GE(end, 50000000 - 200000 - h.step) << h.step;
    EXPECT_LE(end, 50000000 + h.step) << h.step;
    EXPECT_EQ(short_mid_file, 0u) << h.step;
    // 125 pictures in 5 s is 25 a second. Together with the zero drop count, this shows that
    // one-frame sound samples don't crowd out the video.
    EXPECT_EQ(shown.pictures, 125u) << h.step;
    EXPECT_EQ(s->pictures_dropped, 0u) << h.step;
  }
}

}  // namespace
}  // namespace media::test
