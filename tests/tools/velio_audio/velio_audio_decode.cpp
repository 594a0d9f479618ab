// velio_audio decode FILE OUT.wav
// Decodes the first AAC or Opus track of an MP4 or Matroska file through
// the engine's AudioDecoder (the platform's AAC and Opus transforms), read
// by the engine's own container readers, into a 32-bit float WAV file.
//
// Priming is dropped as ffmpeg drops it, so the file compares with
// `ffmpeg -i FILE -f f32le` sample for sample:
//   AAC   the frames before media time 0: an MP4 edit list's start (media
//         time, in the track's timescale), or a Matroska track's codec delay
//         (carried in the first packet's negative time);
//   Opus  the pre-skip of the stream's own header (OpusHead or dOps), in
//         either container.
// Nothing is cut at the end.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/aac_config.h"
#include "engine/audio/audio_decoder.h"
#include "tests/tools/velio_audio/audio_track_file.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media;

// Frames to drop from the start, by the rules above.
uint64_t priming_frames(const test::AudioTrackFile& t, uint32_t rate) {
  if (t.codec == input::kCodecOpus) {
    const std::vector<uint8_t>& c = t.config;
    if (c.size() >= 12 && std::memcmp(c.data(), "OpusHead", 8) == 0) return uint64_t(c[10] | c[11] << 8);
    if (c.size() >= 4) return uint64_t(c[2] << 8 | c[3]);  // dOps, big-endian
    return 0;
  }
  if (!t.matroska) {
    if (t.timescale == 0 || t.edit_media_time <= 0) return 0;
    return uint64_t(t.edit_media_time) * rate / t.timescale;
  }
  if (t.packets.empty() || t.packets[0].pts >= 0) return 0;
  return uint64_t(std::llround(double(-t.packets[0].pts) * rate / 1e7));
}

const char* parse_text(uint8_t result) {
  switch (result) {
    case audio::kAacConfigTruncated: return "cut short";
    case audio::kAacConfigUnsupported: return "not supported";
    case audio::kAacConfigRefused: return "not AAC LC with 1024-sample frames and a representable layout";
    default: return "playable";
  }
}

}  // namespace

// The decoded, priming-free sound of FILE; false with *error set. Packets
// the decoder refused (silence in their place) are counted in *refused when
// given. Also used by play.
bool velio_audio_decode_file(const char* path, test::WavAudio* out, std::string* error, uint64_t* refused) {
  test::AudioTrackFile track;
  if (!test::audio_track_file_read(path, &track, error)) return false;
  auto decoder = std::make_unique<audio::AudioDecoder>();
  audio::audio_decoder_construct(decoder.get());
  audio::AudioDecoder* d = decoder.get();
  struct Closer {
    audio::AudioDecoder* d;
    ~Closer() { audio::audio_decoder_destroy(d); }
  } closer{d};
  const bool aac = track.codec == input::kCodecAac;
  const bool opened = aac ? audio::aac_decoder_open(d, track.config.data(), uint32_t(track.config.size()), track.rate)
                          : audio::opus_decoder_open(d, track.channels);
  char text[256];
  if (!opened) {
    const uint32_t hr = uint32_t(d->last_hresult);
    if (aac) {
      audio::AacConfig c;
      const uint8_t parsed = audio::aac_config_parse(track.config.data(), uint32_t(track.config.size()), &c);
      if (hr == audio::kAudioDecoderRefused) {
        std::snprintf(text, sizeof text,
                      "the AAC track is refused (0x%08X): its configuration is %s (object type %u, %u Hz, %u "
                      "channels; the track says %u Hz)",
                      hr, parse_text(parsed), c.object_type, c.frequency, c.channels, track.rate);
      } else {
        std::snprintf(text, sizeof text,
                      "the platform's AAC decoder refused the track (HRESULT 0x%08X) although its configuration "
                      "is %s (object type %u, %u Hz, %u channels)",
                      hr, parse_text(parsed), c.object_type, c.frequency, c.channels);
      }
    } else {
      std::snprintf(text, sizeof text, "the Opus track is refused (HRESULT 0x%08X): %u channels", hr,
                    track.channels);
    }
    *error = text;
    return false;
  }
  out->rate = d->config.frequency;
  out->channels = d->output_channels;
  out->samples.clear();
  uint64_t skip = priming_frames(track, out->rate);
  std::vector<float> block(size_t(8192) * d->output_channels);
  auto take = [&] {
    while (audio::audio_decoder_frames_available(d) > 0) {
      if (skip > 0) {
        skip -= audio::audio_decoder_skip(d, skip > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(skip));
        continue;
      }
      const uint32_t n = audio::audio_decoder_read(d, block.data(), uint32_t(block.size() * 4));
      out->samples.insert(out->samples.end(), block.begin(), block.begin() + size_t(n) * out->channels);
    }
  };
  for (size_t i = 0; i < track.packets.size(); ++i) {
    const test::AudioPacket& p = track.packets[i];
    if (!audio::audio_decoder_submit(d, p.bytes.data(), uint32_t(p.bytes.size()), p.pts, p.duration)) {
      std::snprintf(text, sizeof text, "packet %zu failed to decode (HRESULT 0x%08X)", i, uint32_t(d->last_hresult));
      *error = text;
      return false;
    }
    take();
  }
  // The decoders hold back at most a frame or two; the bound only guards
  // against a transform that never says it is done.
  for (int round = 0; d->drained == 0; ++round) {
    if (round == 64) {
      *error = "the drain does not end";
      return false;
    }
    if (!audio::audio_decoder_drain(d)) {
      std::snprintf(text, sizeof text, "the drain failed (HRESULT 0x%08X)", uint32_t(d->last_hresult));
      *error = text;
      return false;
    }
    take();
  }
  if (refused != nullptr) *refused = platform::mf_audio_transform_packets_rejected(d->transform);
  return true;
}

int velio_audio_decode(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velio_audio decode FILE OUT.wav\n");
    return 2;
  }
  test::WavAudio out;
  std::string error;
  uint64_t refused = 0;
  if (!velio_audio_decode_file(argv[2], &out, &error, &refused)) {
    std::fprintf(stderr, "velio_audio: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  if (!test::wav_write(argv[3], out, &error)) {
    std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
    return 2;
  }
  std::printf("decoded %llu frames, %u Hz, %u channels\n", static_cast<unsigned long long>(out.frames()), out.rate,
              out.channels);
  if (refused != 0) {
    std::printf("%llu packets refused by the decoder, silence in their place\n",
                static_cast<unsigned long long>(refused));
  }
  return 0;
}
