// WAV files for the audio tool and the audio tests: reads PCM (8, 16, 24 and
// 32 bits) and IEEE float (32 and 64 bits), plain or extensible, into
// interleaved f32; writes 32-bit float, extensible above two channels with
// the standard channel mask of the layout.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace media::test {

struct WavAudio {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;       // of the file's samples
  bool is_float = false;   // the file held IEEE float samples
  std::vector<float> samples;  // interleaved
  uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

namespace wav_detail {

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

}  // namespace wav_detail

// false with *error set for a file that is not a WAV file this reads.
inline bool wav_read(const std::string& path, WavAudio* out, std::string* error) {
  using namespace wav_detail;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    *error = path + " is not a RIFF WAVE file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    uint64_t size = le32(chunk + 4);
    const uint64_t body = pos + 8;
    const uint64_t room = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= room) {
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      if (format == 0xFFFE && size >= 40) format = le16(chunk + 8 + 24);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Streams written without knowing their length carry 0 or all ones.
      if (size > room || size == 0) size = room;
      data = chunk + 8;
      data_size = size;
    }
    pos = body + size + (size & 1);
  }
  if (data == nullptr || channels == 0 || rate == 0) {
    *error = path + ": no fmt or data chunk";
    return false;
  }
  const uint32_t width = bits / 8;
  const bool is_float = format == 3 && (bits == 32 || bits == 64);
  const bool is_pcm = format == 1 && bits >= 8 && bits <= 32 && bits % 8 == 0;
  if (!is_float && !is_pcm) {
    *error = path + ": unsupported sample format";
    return false;
  }
  const uint64_t count = data_size / width / channels * channels;
  out->rate = rate;
  out->channels = channels;
  out->bits = bits;
  out->is_float = is_float;
  out->samples.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* s = data + i * width;
    float v = 0.0f;
    if (is_float && bits == 32) {
      std::memcpy(&v, s, 4);
    } else if (is_float) {
      double d;
      std::memcpy(&d, s, 8);
      v = float(d);
    } else if (bits == 8) {
      v = (float(s[0]) - 128.0f) / 128.0f;
    } else {
      uint32_t u = 0;
      for (uint32_t b = 0; b < width; ++b) u |= uint32_t(s[b]) << (8 * (b + 4 - width));
      v = float(double(int32_t(u)) / 2147483648.0);
    }
    out->samples[i] = v;
  }
  return true;
}

inline uint32_t wav_channel_mask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 6: return 0x3F;    // FL FR FC LFE BL BR
    case 8: return 0x63F;   // FL FR FC LFE BL BR SL SR
    default: return 0;
  }
}

inline bool wav_write(const std::string& path, const WavAudio& audio, std::string* error) {
  using namespace wav_detail;
  const bool extensible = audio.channels > 2;
  const uint32_t data_bytes = uint32_t(audio.samples.size() * 4);
  std::vector<uint8_t> b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(b, 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // A float format is a WAVEFORMATEX: its fmt chunk carries cbSize.
  put32(b, extensible ? 40 : 18);
  put16(b, extensible ? 0xFFFE : 3);
  put16(b, uint16_t(audio.channels));
  put32(b, audio.rate);
  put32(b, audio.rate * audio.channels * 4);
  put16(b, uint16_t(audio.channels * 4));
  put16(b, 32);
  if (!extensible) put16(b, 0);
  if (extensible) {
    put16(b, 22);
    put16(b, 32);
    put32(b, wav_channel_mask(audio.channels));
    // The IEEE float sub-format identifier.
    const uint8_t guid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    b.insert(b.end(), guid, guid + 16);
  }
  b.insert(b.end(), {'f', 'a', 'c', 't'});
  put32(b, 4);
  put32(b, uint32_t(audio.frames()));
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, data_bytes);
  const size_t header = b.size();
  b.resize(header + data_bytes);
  std::memcpy(b.data() + header, audio.samples.data(), data_bytes);
  const uint32_t riff = uint32_t(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (std::fclose(f) != 0 || !ok) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace media::test
