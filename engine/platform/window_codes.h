// Windows-valued codes of the window layer (platform/window): message
// numbers, their answers and flags, styles, virtual keys. The engine stores
// and compares these numbers whatever window system runs underneath, so they
// keep the Win32 values; only the names are velio's.
#pragma once
#include <cstdint>

namespace media::platform {

// ---- window messages ---------------------------------------------------------
inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmMove = 0x0003;
// The wparam is one of the kSize values; lparam packs width in the low word and height in the high
// word.
inline constexpr uint32_t kWmSize = 0x0005;
inline constexpr uint32_t kWmActivate = 0x0006;
inline constexpr uint32_t kWmSetFocus = 0x0007;
inline constexpr uint32_t kWmKillFocus = 0x0008;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmEraseBkgnd = 0x0014;
inline constexpr uint32_t kWmShowWindow = 0x0018;
inline constexpr uint32_t kWmSettingChange = 0x001A;
inline constexpr uint32_t kWmCancelMode = 0x001F;
// Asked before a click activates the window; the answer is a kMa value and decides whether the
// click goes on.
inline constexpr uint32_t kWmMouseActivate = 0x0021;
inline constexpr uint32_t kWmGetMinMaxInfo = 0x0024;
inline constexpr uint32_t kWmWindowPosChanged = 0x0047;
inline constexpr uint32_t kWmNcCreate = 0x0081;
inline constexpr uint32_t kWmNcDestroy = 0x0082;
inline constexpr uint32_t kWmNcCalcSize = 0x0083;
// The answer is one of the kHt codes, and the point in lparam is in screen coordinates.
inline constexpr uint32_t kWmNcHitTest = 0x0084;
inline constexpr uint32_t kWmNcMouseMove = 0x00A0;
// Takes the place of kWmLButtonDown when the hit is outside the client area. The hit code travels
// in wparam, so there is no room for the kMk flags.
inline constexpr uint32_t kWmNcLButtonDown = 0x00A1;
inline constexpr uint32_t kWmInput = 0x00FF;
inline constexpr uint32_t kWmKeyDown = 0x0100;
inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmChar = 0x0102;
// Each system key message lies 4 above its plain partner: 0x0100 and 0x0104 down, 0x0101 and
// 0x0105 up, 0x0102 and 0x0106 for characters.
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;
inline constexpr uint32_t kWmSysChar = 0x0106;
inline constexpr uint32_t kWmUniChar = 0x0109;
inline constexpr uint32_t kWmImeStartComposition = 0x010D;
inline constexpr uint32_t kWmImeEndComposition = 0x010E;
inline constexpr uint32_t kWmImeComposition = 0x010F;
inline constexpr uint32_t kWmSysCommand = 0x0112;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmGesture = 0x0119;
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
// Unlike the button and move messages, its lparam holds a screen point, so a receiver must convert
// it before comparing it with client positions.
inline constexpr uint32_t kWmMouseWheel = 0x020A;
inline constexpr uint32_t kWmCaptureChanged = 0x0215;
inline constexpr uint32_t kWmEnterSizeMove = 0x0231;
inline constexpr uint32_t kWmExitSizeMove = 0x0232;
inline constexpr uint32_t kWmDpiChanged = 0x02E0;
inline constexpr uint32_t kWmImeSetContext = 0x0281;
inline constexpr uint32_t kWmImeChar = 0x0286;
inline constexpr uint32_t kWmImeKeyDown = 0x0290;
inline constexpr uint32_t kWmImeKeyUp = 0x0291;
inline constexpr uint32_t kWmMouseLeave = 0x02A3;
// The list is not strictly sorted by value, so a neighbour's position says nothing about the
// number.
inline constexpr uint32_t kWmDisplayChange = 0x007E;
// Private messages count up from here, below kWmApp, which starts a second private range. Codes
// below kWmUser belong to the system.
inline constexpr uint32_t kWmUser = 0x0400;
inline constexpr uint32_t kWmApp = 0x8000;

// ---- answers and message parameters -------------------------------------------
inline constexpr int64_t kHtError = -2;
// Hit codes are signed because kHtError is negative; widening one through an unsigned 16-bit word
// loses that sign.
inline constexpr int64_t kHtClient = 1;
inline constexpr int64_t kHtCaption = 2;
// The resize borders and corners run without gaps from 10 to 17, so a range test finds them all.
inline constexpr int64_t kHtLeft = 10;
inline constexpr int64_t kHtRight = 11;
inline constexpr int64_t kHtTop = 12;
inline constexpr int64_t kHtTopLeft = 13;
inline constexpr int64_t kHtTopRight = 14;
inline constexpr int64_t kHtBottom = 15;
inline constexpr int64_t kHtBottomLeft = 16;
inline constexpr int64_t kHtBottomRight = 17;

inline constexpr int64_t kMaActivate = 1;
// Refuses activation and also discards the click that asked for it.
inline constexpr int64_t kMaNoActivateAndEat = 4;

inline constexpr uint64_t kSizeRestored = 0;
inline constexpr uint64_t kSizeMinimized = 1;

// The system uses the low four bits of a command for itself, so mask with 0xFFF0 before comparing:
// 0xF012 then matches kScMove.
inline constexpr uint64_t kScSize = 0xF000;
inline constexpr uint64_t kScMove = 0xF010;
inline constexpr uint64_t kScClose = 0xF060;

// These are separate bits to be combined: left button with Ctrl is 0x0009.
inline constexpr uint64_t kMkLButton = 0x0001;
inline constexpr uint64_t kMkRButton = 0x0002;
inline constexpr uint64_t kMkShift = 0x0004;
inline constexpr uint64_t kMkControl = 0x0008;
// One wheel notch. Backwards it is -120, which reads 0xFF88 in the 16-bit field of the message.
inline constexpr int32_t kWheelDelta = 120;

inline constexpr uint32_t kUnicodeNoChar = 0xFFFF;

// Flags in the lparam of a composition message; both may be set at once, so test each with & and
// not by equality.
inline constexpr int64_t kGcsCompStr = 0x0008;
inline constexpr int64_t kGcsResultStr = 0x0800;

// lparam bits of key messages.
inline constexpr uint64_t kKeyExtendedBit = 1ull << 24;
inline constexpr uint64_t kKeyAltBit = 1ull << 29;
inline constexpr uint64_t kKeyPreviousStateBit = 1ull << 30;
// The 64-bit unsigned type keeps bit 31 from turning into a sign. Releasing the key with scan code
// 0x1E gives 0xC01E0001: count 1, the scan code, and bits 30 and 31.
inline constexpr uint64_t kKeyTransitionBit = 1ull << 31;

// ---- styles and positioning ----------------------------------------------------
inline constexpr uint32_t kWsPopup = 0x80000000u;
inline constexpr uint32_t kWsChild = 0x40000000u;
inline constexpr uint32_t kWsVisible = 0x10000000u;
inline constexpr uint32_t kWsClipSiblings = 0x04000000u;
inline constexpr uint32_t kWsClipChildren = 0x02000000u;
inline constexpr uint32_t kWsThickFrame = 0x00040000u;
// Belongs to the extended style word, not to the one the other kWs flags share; there the same bit
// means something else.
inline constexpr uint32_t kWsExNoParentNotify = 0x00000004u;

// The kSwpNo flags say which arguments to ignore, so a call without them applies size, position,
// order and activation together.
inline constexpr uint32_t kSwpNoSize = 0x0001;
inline constexpr uint32_t kSwpNoMove = 0x0002;
inline constexpr uint32_t kSwpNoZOrder = 0x0004;
inline constexpr uint32_t kSwpNoActivate = 0x0010;
inline constexpr uint32_t kSwpFrameChanged = 0x0020;
inline constexpr uint32_t kSwpAsyncWindowPos = 0x4000;

// Show commands are plain values, not bits, and must not be combined.
inline constexpr int32_t kSwHide = 0;
inline constexpr int32_t kSwShowNoActivate = 4;
inline constexpr int32_t kSwShow = 5;

// Zero, so it can't be tested with &; look for the absence of kPmRemove.
inline constexpr uint32_t kPmNoRemove = 0x0000;
inline constexpr uint32_t kPmRemove = 0x0001;

inline constexpr uint32_t kMonitorDefaultToNearest = 2;
inline constexpr uint32_t kEventObjectLocationChange = 0x800B;
inline constexpr uint32_t kSpiGetClientAreaAnimation = 0x1042;
inline constexpr uint32_t kTmeLeave = 0x0002;
inline constexpr uint32_t kCfUnicodeText = 13;
// Awareness contexts are handles with small negative values, hence the signed 64-bit type.
inline constexpr int64_t kDpiAwarenessUnaware = -1;
inline constexpr int64_t kDpiAwarenessPerMonitorV2 = -4;

// ---- virtual keys --------------------------------------------------------------
inline constexpr uint32_t kVkBack = 0x08;
inline constexpr uint32_t kVkTab = 0x09;
inline constexpr uint32_t kVkReturn = 0x0D;
// Shift, Control and Menu stand for either side of the keyboard.
inline constexpr uint32_t kVkShift = 0x10;
inline constexpr uint32_t kVkControl = 0x11;
inline constexpr uint32_t kVkMenu = 0x12;  // Alt
inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkSpace = 0x20;
// Page Up to Down must stay consecutive, since the X11 translation tests them as one range for the
// extended-key bit.
inline constexpr uint32_t kVkPrior = 0x21;  // Page Up
inline constexpr uint32_t kVkNext = 0x22;   // Page Down
inline constexpr uint32_t kVkEnd = 0x23;
inline constexpr uint32_t kVkHome = 0x24;
inline constexpr uint32_t kVkLeft = 0x25;
inline constexpr uint32_t kVkUp = 0x26;
inline constexpr uint32_t kVkRight = 0x27;
inline constexpr uint32_t kVkDown = 0x28;
// Function keys count from 0x70 for F1, so F4 is 0x73 and F11 is 0x7A.
inline constexpr uint32_t kVkF4 = 0x73;
inline constexpr uint32_t kVkF11 = 0x7A;
// Stands for a key without a virtual key of its own; its meaning is in the character messages.
inline constexpr uint32_t kVkPacket = 0xE7;

}  // namespace media::platform
