// Input layout shared by the video fuzz targets: one byte of options, then
// chunks of {u8 kind, u16 big-endian size, bytes}. Kind bit 0 set: an
// out-of-band parameter set; clear: an access unit, with its NAL length size
// taken from bits 1-2 (1, 2 or 4). Kind bit 3 asks for a flush after the
// chunk. Every chunk is copied into a buffer of its exact size so an
// over-read trips AddressSanitizer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/arena.h"

namespace media::fuzz {

struct Chunk {
  uint8_t kind;
  std::vector<uint8_t> bytes;
};

inline std::vector<Chunk> split_chunks(const uint8_t* data, size_t size) {
  std::vector<Chunk> out;
  size_t pos = 1;
  while (pos + 3 <= size && out.size() < 256) {
    const uint8_t kind = data[pos];
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (n > size - pos) n = size - pos;
    out.push_back({kind, std::vector<uint8_t>(data + pos, data + pos + n)});
    pos += n;
  }
  return out;
}

inline uint32_t length_size_of(uint8_t kind) {
  static const uint32_t sizes[4] = {4, 1, 2, 4};
  return sizes[(kind >> 1) & 3];
}

// An arena over memory kept for the whole run (a fresh zero-filled buffer
// per input would cost more than the parse); option bit 0 makes it too small
// for the parser so the refusal paths of a parser without tables run too.
struct FuzzArena {
  core::Arena arena;
  FuzzArena(bool starve, uint64_t bytes) {
    static std::vector<uint8_t> storage(size_t{8} << 20);
    core::arena_construct(&arena);
    uint8_t* base = storage.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    core::arena_init_external(&arena, base, starve ? 4096 : bytes);
  }
};

}  // namespace media::fuzz
