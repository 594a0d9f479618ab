// command_model.bin: the built-in model's arrays in the model's own layout,
// little-endian, after a 32-byte header:
//   "VCM1", u32 template count, u32 keep mask bytes, u32 code bytes,
//   u32 bits per code, u32 dequantisation values, u32 threshold count, u32 0;
//   template rows (4 bytes each), keep mask, codes, dequantisation table
//   (f32), per-word thresholds (f32).
// engine/voice/embed_command_model.py reads the same layout.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/voice/command_model.h"

struct ModelFile {
  std::vector<media::voice::ModelTemplateEntry> templates;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> codes;
  std::vector<float> dequantisation;
  std::vector<float> thresholds;
};

bool model_file_write(const std::string& path, const ModelFile& file);
bool model_file_read(const std::string& path, ModelFile* file);
