// Failure stages and the last-error record. Every export answers a
// MediaResult (velio.h); when an open, a run or a host step fails, the engine
// also keeps where it failed (a stage with a fixed English name), the OS or
// HRESULT detail, and for a failed open a short explanation. Only the latest
// failure is kept; nothing but the start of an open clears it.
//
// The record is written and read on the thread that owns the engine handle,
// never while an open, run or step is updating it.
#pragma once
#include <cstdint>

namespace media::core {

// Stages of the host-driven session.
enum HostStage : uint32_t {
  kHostStageNone = 0,
  kHostStageInvalidConfiguration = 1,
  kHostStageArenaMemory = 2,
  kHostStageFileOpen = 3,
  kHostStageReaderStart = 4,
  kHostStageContainerRead = 5,
  kHostStageNoPlayableTrack = 6,
  kHostStageVideoDecoder = 7,
  kHostStageAudioPath = 8,
  kHostStageSubtitleFile = 9,
  kHostStageVoiceModule = 10,
  kHostStageContainerPlayback = 11,
  kHostStageSampleRelease = 12,
  kHostStageReferenceBookkeeping = 13,
  kHostStageAudioConversion = 14,
};

// Stages of the windowed player session. Numbers without an enumerator are
// never written; like 10, 12, 13, 25, 26, 28, 30, 33 to 36 they are named
// "playback failed".
enum PlayerStage : uint32_t {
  kPlayerStageNone = 0,
  kPlayerStageOpenSource = 1,
  kPlayerStageOpenResources = 2,        // memory, the container reader or the decoder
  kPlayerStageContainerHeader = 3,
  kPlayerStageNoUsableTrack = 4,
  kPlayerStageVideoConfiguration = 5,
  kPlayerStageRenderer = 6,
  kPlayerStageGpuDecoder = 7,
  kPlayerStageThreadStart = 8,
  kPlayerStageAudioSetup = 9,
  kPlayerStageReturnPicture = 10,
  kPlayerStageLeaseRelease = 11,
  kPlayerStageSinkPump = 12,
  kPlayerStageAudioStep = 14,
  kPlayerStageSinkCommit = 15,
  kPlayerStageSinkControl = 16,
  kPlayerStageContainerPlayback = 17,
  kPlayerStageBlockRead = 18,
  kPlayerStageAacDecode = 19,
  kPlayerStageVideoBitstream = 20,
  kPlayerStageSizeChange = 21,
  kPlayerStageParserFinish = 22,
  kPlayerStageSurfaceRelease = 23,
  kPlayerStageGpuDecode = 24,
  kPlayerStagePresentReserve = 25,
  kPlayerStagePresentPass = 26,
  kPlayerStageRunLimit = 27,            // a normal end of media_engine_run, never stored
  kPlayerStageSurfaceState = 28,
  kPlayerStageTimestamps = 29,
  kPlayerStagePresenterDestroy = 30,
  kPlayerStageReorderDepth = 32,
  kPlayerStageSeek = 33,
  kPlayerStageDeviceRecovery = 34,
  kPlayerStageAudioSwitch = 35,
  kPlayerStageWorkerStop = 36,
  kPlayerStageAv1Prepare = 40,
  kPlayerStageAv1Decode = 41,
};

// The HRESULT of an aborted operation: the detail of a cancelled player open.
inline constexpr uint32_t kDetailAborted = 0x80004004u;

inline constexpr uint32_t kLastErrorTextBytes = 160;

struct EngineLastError {
  uint32_t stage;         // HostStage or PlayerStage by the engine's mode; 0 none
  uint32_t detail_code;   // OS error or HRESULT; 0 none
  uint8_t detail_present;
  char detail_text[kLastErrorTextBytes];  // zero-terminated UTF-8
};

// The fixed English name of a stage (a static text); the host table when
// `host_mode` is non-zero. Unknown stages are "playback failed".
const char* open_stage_name(uint8_t host_mode, uint32_t stage);

// Stage and code 0, no detail: the start of every open.
void last_error_clear(EngineLastError* error);

// Records a failure in place of any earlier one; the detail text is kept.
void last_error_store(EngineLastError* error, uint32_t stage, uint32_t detail_code);

// Sets the explanation of a failed open: copied up to its zero byte and cut at
// 159 bytes without splitting a UTF-8 sequence; null leaves it empty. Marks
// the detail present either way (an empty text then selects the code form).
void last_error_set_detail(EngineLastError* error, const char* text);

// Formats the record into `buffer` (at least one byte): empty for stage 0,
// else "open failed at stage N (name): text", "stage N (name), code 0x%08x" or
// "stage N (name)", truncated to the buffer on a whole UTF-8 sequence and
// always zero-terminated.
void last_error_format(const EngineLastError* error, uint8_t host_mode, char* buffer, uint64_t buffer_size);

}  // namespace media::core
