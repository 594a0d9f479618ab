// The one way the engine writes files (snapshots and their sidecars): create
// from a UTF-8 path, write everything, close with a verdict that remembers
// any failed write, delete. Also the default snapshot folder, and the one
// read of a whole small file into the caller's memory (subtitle files).
//
// An OutputFile belongs to one thread (the snapshot thread in player mode,
// the host's thread in host mode).
#pragma once
#include <cstdint>

namespace media::core {

struct OutputFile {
  int32_t fd;  // -1 when closed
  uint8_t ok;  // set on open, cleared by the first failed write
};

void output_file_construct(OutputFile* file);

// Creates the file for writing. With `overwrite` false an existing file makes
// the call fail; with true it is truncated. A file still open is closed first
// and its verdict dropped. false for a null or empty path, a path that is not
// strict UTF-8 or longer than 2,048 UTF-16 code units, or an OS refusal.
bool file_open_write(OutputFile* file, const char* path, bool overwrite);

// Writes every byte, in pieces of at most 1 GiB, resuming after short
// writes. false at once when the file is not open or a write failed before;
// a failing or zero-byte write clears `ok`. A count of 0 succeeds.
bool file_write_all(OutputFile* file, const void* bytes, uint64_t count);

// Closes and forgets the handle. True only when the file was open, every
// write succeeded and the close succeeded.
bool file_close(OutputFile* file);

// false for a null or empty path, one that does not convert within 2,048
// code units, or a failed delete.
bool file_delete(const char* path);

// Reads the whole file at `path` into `destination`. *size is 0 first. true
// with *size the file's size (0 to `capacity`). false for a null path or
// destination (size 0), a path that does not convert within 1,024 UTF-16
// code units (terminator included), a file that cannot be opened or sized or is larger than
// `capacity` (size 0), or a read that fails or ends early (*size the bytes
// read so far). Reads in pieces of at most 1 GiB. Any thread.
bool file_read_whole(const char* path, void* destination, uint64_t capacity, uint64_t* size);

// Test hook: the `nth` following call of file_write_all (1 the next one, any
// thread) fails as a refused write would, clearing `ok`; 0 disarms it.
void file_fail_write(uint32_t nth);

// Builds (and creates) <pictures>/MediaEngine/ and writes it, ending in '/',
// into `out`. false for a null buffer, a size below 2, a home folder that is
// missing, empty or 1,001 code units or longer, a folder that cannot be made
// (an existing one is fine), or a result that does not fit.
bool snapshot_default_folder(char* out, uint64_t out_size);

}  // namespace media::core
