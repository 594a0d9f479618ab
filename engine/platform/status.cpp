/*
 * Turns the errno of a failed POSIX call into the Win32-numbered code the engine compares, through
 * one switch that keeps no state.
 */
#include "engine/platform/status.h"

#include <cerrno>

namespace media::platform {

// Several inputs share one result, so the mapping cannot be run backwards: EACCES, EPERM and EROFS
// all give 5.
uint32_t status_from_errno(int error_number) {
  switch (error_number) {
    case 0: return kErrorGenFailure;  // a failure with no errno is still a failure
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EISDIR: return kErrorDirectory;
    case EILSEQ: return kErrorNoUnicodeTranslation;
    case EIO: return kErrorIoDevice;
    case ECANCELED: return kErrorOperationAborted;
    case ETIMEDOUT: return kErrorTimeout;
    // Linux gives ENOTSUP this same value, so adding it as a case of its own would not compile
    // there.
    case EOPNOTSUPP: return kErrorNotSupported;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    default: return kErrorGenFailure;
  }
}

}  // namespace media::platform
