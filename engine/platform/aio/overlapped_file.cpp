#include "engine/platform/aio/overlapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/status.h"

namespace media::platform {

bool overlapped_file_open(const char* path, bool unbuffered, int32_t* fd, uint32_t* os_error) {
  *fd = -1;
  *os_error = 0;
  int flags = O_RDONLY | O_CLOEXEC | (unbuffered ? O_DIRECT : 0);
  int result = open(path, flags);
  if (result < 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  struct stat info {};
  if (fstat(result, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(result);
    *os_error = kErrorAccessDenied;
    return false;
  }
  *fd = result;
  return true;
}

bool overlapped_file_sector_sizes(int32_t fd, uint32_t* logical, uint32_t* alignment, uint32_t* os_error) {
  *logical = 0;
  *alignment = 0;
  *os_error = 0;
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  if ((info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_offset_align == 0) return true;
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
