/*
 * Opens files for reads with or without the page cache and works out how uncached reads must be
 * aligned.
 */
#include "engine/platform/aio/overlapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/files/files.h"
#include "engine/platform/status.h"

namespace media::platform {

bool overlapped_file_open(const char* path, bool unbuffered, int32_t* fd, uint32_t* os_error) {
  return unbuffered ? files_open_read_uncached(path, fd, os_error) : files_open_read(path, fd, os_error);
}

bool overlapped_file_sector_sizes(int32_t fd, uint32_t* logical, uint32_t* alignment, uint32_t* os_error) {
  *logical = 0;
  *alignment = 0;
  *os_error = 0;
  struct statx info {};
  // The empty path with AT_EMPTY_PATH makes statx query the descriptor itself.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  // Unreported alignment still counts as success, with both sizes left at 0.
  if ((info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_offset_align == 0) return true;
  // For offset 512, memory 4 and block 4096, logical is 512 and alignment 4096.
  uint32_t largest = info.stx_dio_offset_align;
  if (info.stx_dio_mem_align > largest) largest = info.stx_dio_mem_align;
  if (info.stx_blksize > largest) largest = info.stx_blksize;
  *logical = info.stx_dio_offset_align;
  *alignment = largest;
  return true;
}

void overlapped_file_close(int32_t fd) {
  if (fd >= 0) close(fd);
}

}  // namespace media::platform
