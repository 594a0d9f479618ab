/*
 * Serialises a ModelFile to one flat byte buffer and parses it back. The writer builds the whole
 * image in memory before opening the output, and the reader loads the whole input before looking
 * at it. Both walk the arrays in the same order, so a change to one side's order or widths must be
 * made in the other.
 */
#include "tools/voice_model/model_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr uint32_t kBitsPerCode = 8;

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<uint8_t>* out, float v) {
  uint32_t bits;
  // Copies the bit pattern, so a float comes back from get_f32 bit for bit.
  std::memcpy(&bits, &v, 4);
  put_u32(out, bits);
}

uint32_t get_u32(const std::vector<uint8_t>& in, size_t at) {
  // The top byte is widened first because a byte promotes to int, where 0x80 << 24 would not fit.
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

float get_f32(const std::vector<uint8_t>& in, size_t at) {
  const uint32_t bits = get_u32(in, at);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

}  // namespace

bool model_file_write(const std::string& path, const ModelFile& file) {
  std::vector<uint8_t> out;
  out.insert(out.end(), {'V', 'C', 'M', '1'});
  put_u32(&out, static_cast<uint32_t>(file.templates.size()));
  put_u32(&out, static_cast<uint32_t>(file.mask.size()));
  put_u32(&out, static_cast<uint32_t>(file.codes.size()));
  put_u32(&out, kBitsPerCode);
  put_u32(&out, static_cast<uint32_t>(file.dequantisation.size()));
  put_u32(&out, static_cast<uint32_t>(file.thresholds.size()));
  // Fills the header to 4 + 7 * 4 = 32 bytes, where the reader starts the templates; the reader
  // ignores its value.
  put_u32(&out, 0);
  for (const media::voice::ModelTemplateEntry& t : file.templates) {
    out.push_back(static_cast<uint8_t>(t.vocabulary_row));
    out.push_back(static_cast<uint8_t>(t.vocabulary_row >> 8));
    out.push_back(t.frame_count);
    out.push_back(t.connected_only);
  }
  out.insert(out.end(), file.mask.begin(), file.mask.end());
  out.insert(out.end(), file.codes.begin(), file.codes.end());
  for (float v : file.dequantisation) put_f32(&out, v);
  for (float v : file.thresholds) put_f32(&out, v);
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(stream);
}

bool model_file_read(const std::string& path, ModelFile* file) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return false;
  const std::vector<uint8_t> in((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // The size test must come first, as get_u32 does no bounds check.
  if (in.size() < 32 || std::memcmp(in.data(), "VCM1", 4) != 0 || get_u32(in, 16) != kBitsPerCode) return false;
  // Held in 64 bits so that the sum below cannot wrap, whatever the header claims.
  const uint64_t templates = get_u32(in, 4), mask = get_u32(in, 8), codes = get_u32(in, 12);
  const uint64_t dequantisation = get_u32(in, 20), thresholds = get_u32(in, 24);
  // This exact match keeps every later index in range: 1 template, 1 mask byte, 6 codes and 2
  // floats need 32 + 4 + 1 + 6 + 8 = 51 bytes. Up to here *file is untouched.
  if (in.size() != 32 + templates * 4 + mask + codes + 4 * (dequantisation + thresholds)) return false;
  size_t at = 32;
  file->templates.clear();
  for (uint64_t i = 0; i < templates; ++i, at += 4) {
    file->templates.push_back({static_cast<uint16_t>(in[at] | in[at + 1] << 8), in[at + 2], in[at + 3]});
  }
  file->mask.assign(in.begin() + at, in.begin() + at + mask);
  at += mask;
  file->codes.assign(in.begin() + at, in.begin() + at + codes);
  at += codes;
  file->dequantisation.clear();
  for (uint64_t i = 0; i < dequantisation; ++i, at += 4) file->dequantisation.push_back(get_f32(in, at));
  file->thresholds.clear();
  for (uint64_t i = 0; i < thresholds; ++i, at += 4) file->thresholds.push_back(get_f32(in, at));
  return true;
}
