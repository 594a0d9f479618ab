// The identity of a local media file: FNV-1a 64 of its absolute, normalised
// path together with its size. It keys the resume table and the player
// program's ledger, so its bytes must never change between releases.
#pragma once
#include <cstdint>

namespace media::core {

inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

uint64_t fnv1a64(const void* bytes, uint64_t count, uint64_t hash = kFnv64OffsetBasis);

// Both outputs are set to 0 first. false (no identity) for a null path, a URL
// ("http://" or "https://" in any case), a path whose absolute form is empty
// or 4,096 UTF-16 code units or longer, a missing file, or a folder.
//
// The hash runs over the absolute path's UTF-16 code units, each with '/'
// turned into '\' and fed as four little-endian bytes of its zero-extended
// value. Letters are kept as they are: Linux file names differ by case. A
// hash of 0 becomes 1, so 0 always means "no identity".
bool media_file_identity(const char* path, uint64_t* media_id, uint64_t* file_size);

}  // namespace media::core
