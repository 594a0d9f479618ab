// Files opened for overlapped reads through a completion port, optionally
// around the system's file cache (unbuffered). Unbuffered reads must keep
// their file offset, length and buffer address on the alignment reported
// here, as the kernel refuses anything else.
#pragma once
#include <cstdint>

namespace media::platform {

// Opens an existing file by UTF-8 path for reading; with `unbuffered` every
// read bypasses the page cache. The open never blocks. false with *os_error
// (Win32-valued): the file is missing, a folder (kErrorAccessDenied), not a
// regular file (kErrorNotSupported: a named pipe, a device, a socket), or
// the file system cannot read around its cache (kErrorInvalidParameter, as
// tmpfs answers).
bool overlapped_file_open(const char* path, bool unbuffered, int32_t* fd, uint32_t* os_error);

// The sector sizes of an unbuffered file: *logical is the offset alignment
// the kernel demands, *alignment the largest of it, the buffer alignment and
// the file system's block size. false with *os_error when they cannot be
// read; a file system that does not say gives 0 for both.
bool overlapped_file_sector_sizes(int32_t fd, uint32_t* logical, uint32_t* alignment, uint32_t* os_error);

void overlapped_file_close(int32_t fd);

}  // namespace media::platform
