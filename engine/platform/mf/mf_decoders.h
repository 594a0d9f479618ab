// Decoder enumeration of the Media Foundation stand-in: which decoder
// transforms the platform offers, as libavcodec provides them (AV1 through
// its dav1d decoder, AAC, Opus). The answer is worked out once per process
// and cached; any thread may ask.
#pragma once
#include <cstdint>

namespace media::platform {

enum MfDecoderFormat : uint8_t {
  kMfFormatNone = 0,
  kMfFormatAv1 = 1,   // video
  kMfFormatAac = 2,   // audio
  kMfFormatOpus = 3,  // audio
};

struct MfDecoderInfo {
  uint8_t format;    // MfDecoderFormat
  uint8_t video;     // 1 for a video decoder
  const char* name;  // the libavcodec decoder behind it; static text
};

inline constexpr uint32_t kMfMaxDecoders = 4;

// Fills up to `capacity` records with the enumerable decoders in format
// order and returns how many there are. Null `out` only counts.
uint32_t mf_enumerate_decoders(MfDecoderInfo* out, uint32_t capacity);

// Whether a decoder for `format` is enumerable.
bool mf_decoder_available(MfDecoderFormat format);

// Audio sub-types: the format tag that is the first field of the platform's
// audio sub-type GUIDs (the rest of those GUIDs is the same for all).
inline constexpr uint32_t kMfAudioFormatPcm = 0x0001u;    // WAVE_FORMAT_PCM
inline constexpr uint32_t kMfAudioFormatFloat = 0x0003u;  // WAVE_FORMAT_IEEE_FLOAT
inline constexpr uint32_t kMfAudioFormatAac = 0x1610u;    // WAVE_FORMAT_MPEG_HEAAC
inline constexpr uint32_t kMfAudioFormatOpus = 0x704Fu;   // WAVE_FORMAT_OPUS

// Enumeration flags, with the platform's values.
inline constexpr uint32_t kMfEnumSyncMft = 0x01u;
inline constexpr uint32_t kMfEnumAsyncMft = 0x02u;
inline constexpr uint32_t kMfEnumHardware = 0x04u;
inline constexpr uint32_t kMfEnumFieldOfUse = 0x08u;
inline constexpr uint32_t kMfEnumLocalMft = 0x10u;
inline constexpr uint32_t kMfEnumTranscodeOnly = 0x20u;
inline constexpr uint32_t kMfEnumSortAndFilter = 0x40u;

// The audio decoders for input of `input_subtype` (a kMfAudioFormat* tag),
// best first, as activation records for mf_audio_transform_activate. Every
// decoder of the stand-in is a synchronous software transform, so a search
// without kMfEnumSyncMft finds none; flags 0 mean sync, local, sorted and
// filtered, as on the platform. Returns how many there are; up to
// `capacity` are written (null `out` only counts).
uint32_t mf_enumerate_audio_decoders(uint32_t flags, uint32_t input_subtype, MfDecoderInfo* out,
                                     uint32_t capacity);

}  // namespace media::platform
