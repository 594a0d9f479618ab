// The resume ledger: the file that carries the player program's ResumeTable
// from one run to the next ("resume.bin" under the user's local application
// data folder, magic "MRL1"). Layout, little-endian, no padding:
//   0  "MRL1"
//   4  u32 version: 2 written; 1 or 2 read
//   8  u64 FNV-1a 64 of every byte from offset 16 to the end
//   16 64 entries: 304-byte ResumeEntry (version 2, 19,472 bytes in all) or
//      their first 48 bytes (version 1, 3,088 bytes in all)
// Nothing here keeps state or prints; a save may run on any thread that owns
// its table and path for the call.
#pragma once
#include <cstdint>

#include "engine/player/resume_table.h"

namespace media::program {

inline constexpr uint64_t kLedgerBytesV2 = 19472;
inline constexpr uint64_t kLedgerBytesV1 = 3088;
// The longest path a ledger can be saved under: with ".new" and the
// terminator it must fit in 4,096 bytes.
inline constexpr uint64_t kLedgerPathCapacity = 4096;

// Writes "<local application data>/MediaEngine/resume.bin" (UTF-8) into
// `buffer` and creates the folders on the way (the data folder itself too
// when missing; an existing one is fine). false when the buffer is null or
// under 64 bytes, when there is no local data folder, when the path with its
// terminator would exceed `capacity`, or when a folder cannot be made.
bool resume_ledger_path(char* buffer, uint64_t capacity);

// Reads and accepts a ledger. The table is reset first, so on false (missing
// file, other size, wrong magic or version, checksum mismatch) it is empty.
bool resume_ledger_load(const char* path, player::ResumeTable* table);

// Replaces the ledger atomically: serialise, write "<path>.new", flush it to
// the disk, rename it onto `path`, flush the folder. false when the path is
// too long (nothing touched) or any step fails; the old ledger then stays as
// it was and no temporary is left.
bool resume_ledger_save(const char* path, const player::ResumeTable* table);
// The same for an image resume_ledger_serialize made (kLedgerBytesV2 bytes).
bool resume_ledger_write(const char* path, const uint8_t* image);

// Checks and converts a ledger image already in memory; on false the table is
// empty. Bookmark lists are normalised and the use counter rebuilt from the
// stamps.
bool resume_ledger_parse(player::ResumeTable* table, const uint8_t* bytes, uint64_t length);

// Writes the version 2 image; false, writing nothing, when `capacity` is under
// kLedgerBytesV2.
bool resume_ledger_serialize(const player::ResumeTable* table, uint8_t* out, uint64_t capacity);

void resume_table_init(player::ResumeTable* table);
void resume_table_reset(player::ResumeTable* table);
// Entries whose media id is not 0.
int32_t resume_table_count(const player::ResumeTable* table);

}  // namespace media::program
