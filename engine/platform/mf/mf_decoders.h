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

}  // namespace media::platform
