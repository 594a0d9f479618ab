#include "engine/platform/mf/mf_decoders.h"

#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media::platform {

namespace {

struct Candidate {
  MfDecoderFormat format;
  uint8_t video;
  const char* name;
};

// AV1 needs a software decoder that decodes by itself; libavcodec's own
// "av1" decoder only drives hardware, so it does not count.
constexpr Candidate kCandidates[] = {
    {kMfFormatAv1, 1, "libdav1d"},
    {kMfFormatAac, 0, "aac"},
    {kMfFormatOpus, 0, "opus"},
    {kMfFormatOpus, 0, "libopus"},
};

// Bit f set: a decoder of format f exists; -1 not asked yet. Two threads
// asking first both enumerate and store the same answer.
std::atomic<int32_t> g_available{-1};

int32_t available_mask() {
  int32_t mask = g_available.load(std::memory_order_acquire);
  if (mask >= 0) return mask;
  mask = 0;
  for (const Candidate& c : kCandidates) {
    if (avcodec_find_decoder_by_name(c.name) != nullptr) mask |= 1 << c.format;
  }
  g_available.store(mask, std::memory_order_release);
  return mask;
}

}  // namespace

uint32_t mf_enumerate_decoders(MfDecoderInfo* out, uint32_t capacity) {
  const int32_t mask = available_mask();
  uint32_t count = 0;
  int32_t listed = 0;
  for (const Candidate& c : kCandidates) {
    if ((mask & (1 << c.format)) == 0 || (listed & (1 << c.format)) != 0) continue;
    if (avcodec_find_decoder_by_name(c.name) == nullptr) continue;
    listed |= 1 << c.format;
    if (out != nullptr && count < capacity) out[count] = MfDecoderInfo{uint8_t(c.format), c.video, c.name};
    ++count;
  }
  return count;
}

bool mf_decoder_available(MfDecoderFormat format) {
  return format != kMfFormatNone && (available_mask() & (1 << format)) != 0;
}

uint32_t mf_enumerate_audio_decoders(uint32_t flags, uint32_t input_subtype, MfDecoderInfo* out,
                                     uint32_t capacity) {
  if (flags == 0) flags = kMfEnumSyncMft | kMfEnumLocalMft | kMfEnumSortAndFilter;
  if ((flags & kMfEnumSyncMft) == 0) return 0;
  MfDecoderFormat format = kMfFormatNone;
  if (input_subtype == kMfAudioFormatAac) format = kMfFormatAac;
  if (input_subtype == kMfAudioFormatOpus) format = kMfFormatOpus;
  if (!mf_decoder_available(format)) return 0;
  uint32_t count = 0;
  // Candidates are listed best first: libavcodec's own decoders before the
  // wrappers of outside libraries.
  for (const Candidate& c : kCandidates) {
    if (c.format != format || c.video != 0 || avcodec_find_decoder_by_name(c.name) == nullptr) continue;
    if (out != nullptr && count < capacity) out[count] = MfDecoderInfo{uint8_t(c.format), 0, c.name};
    ++count;
  }
  return count;
}

}  // namespace media::platform
