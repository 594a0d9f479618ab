// Windows-valued codes that velio stores, reports and compares. The engine
// keeps these numbers whatever backend runs below the platform layer, so
// failure details read the same everywhere.
#pragma once
#include <cstdint>

namespace media::platform {

// Win32 error numbers.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr uint32_t kErrorClassDoesNotExist = 1411;
inline constexpr uint32_t kErrorInvalidThreadId = 1444;
inline constexpr uint32_t kErrorNotEnoughQuota = 1816;  // a full message queue refuses the post

// Wait results (WaitForMultipleObjects).
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Translates the POSIX errno of a failed call into the Win32 number the
// engine records. Unknown values become kErrorGenFailure, never 0.
uint32_t status_from_errno(int error_number);

// HRESULTs of the GPU layer (Direct3D 12 and DXGI values).
inline constexpr uint32_t kHrOk = 0;
inline constexpr uint32_t kHrFalse = 1;
inline constexpr uint32_t kHrNotImplemented = 0x80004001u;   // E_NOTIMPL
inline constexpr uint32_t kHrNoInterface = 0x80004002u;      // E_NOINTERFACE
inline constexpr uint32_t kHrPointer = 0x80004003u;          // E_POINTER
inline constexpr uint32_t kHrFail = 0x80004005u;             // E_FAIL
inline constexpr uint32_t kHrUnexpected = 0x8000FFFFu;       // E_UNEXPECTED
inline constexpr uint32_t kHrOutOfMemory = 0x8007000Eu;      // E_OUTOFMEMORY
inline constexpr uint32_t kHrInvalidArg = 0x80070057u;       // E_INVALIDARG
inline constexpr uint32_t kHrDxgiInvalidCall = 0x887A0001u;  // DXGI_ERROR_INVALID_CALL
inline constexpr uint32_t kHrDxgiNotFound = 0x887A0002u;     // DXGI_ERROR_NOT_FOUND
inline constexpr uint32_t kHrDxgiUnsupported = 0x887A0004u;  // DXGI_ERROR_UNSUPPORTED
inline constexpr uint32_t kHrDeviceRemoved = 0x887A0005u;    // DXGI_ERROR_DEVICE_REMOVED
inline constexpr uint32_t kHrDeviceHung = 0x887A0006u;       // DXGI_ERROR_DEVICE_HUNG
inline constexpr uint32_t kHrDeviceReset = 0x887A0007u;      // DXGI_ERROR_DEVICE_RESET
inline constexpr uint32_t kHrWasStillDrawing = 0x887A000Au;  // DXGI_ERROR_WAS_STILL_DRAWING
// The HRESULT of a Win32 error number (HRESULT_FROM_WIN32).
inline constexpr uint32_t hresult_from_win32(uint32_t error) {
  return error == 0 ? 0 : ((error & 0xFFFFu) | 0x80070000u);
}
inline constexpr bool hresult_failed(uint32_t hr) { return (hr & 0x80000000u) != 0; }

}  // namespace media::platform
