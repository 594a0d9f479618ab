// A host's own sound decoder over libavcodec, for the host suite and the
// velio_host tool: opened on the first packet from the configuration the
// engine passes (an MP4 'dOps' body becomes the Ogg OpusHead libavcodec
// reads), answering interleaved f32 frames.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "velio/velio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media::test {

// callback casts its user pointer back to this object and hands over to decode, which builds the
// context from the first packet and keeps it. A later packet with another codec or configuration
// still goes to that first decoder.
struct LibavHost {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  uint32_t calls = 0;
  uint32_t channels_seen = 0;
  uint32_t capacity_seen = 0;
  // Read only in open, so it takes effect only if set before the first decode.
  bool raw = false;  // hand out every decoded frame, the header's pre-skip included
  ~LibavHost() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  bool open(const MediaAudioPacket* p) {
    const AVCodec* codec = avcodec_find_decoder(p->audio_codec == 4 ? AV_CODEC_ID_AAC : AV_CODEC_ID_OPUS);
    context = avcodec_alloc_context3(codec);
    std::vector<uint8_t> extra(p->config, p->config + p->config_size);
    // The MP4 body is big-endian and OpusHead little-endian, so each field's bytes are swapped: a
    // pre-skip of 312, held as 01 38 in d[2] and d[3], is written 38 01. The fixed part is 11
    // bytes; a nonzero d[10] means a channel mapping table follows, which is copied unchanged.
    if (p->audio_codec == 5 && p->config_size >= 11 && std::memcmp(p->config, "OpusHead", 8) != 0) {
      const uint8_t* d = p->config;
      extra = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, d[1], d[3], d[2], d[7], d[6], d[5], d[4], d[9], d[8], d[10]};
      if (d[10] != 0) extra.insert(extra.end(), d + 11, d + p->config_size);
    }
    // The context frees this buffer itself, so it must come from the av_malloc family. libavcodec
    // may read past the end, hence the zeroed padding.
    context->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extra.data(), extra.size());
    context->extradata_size = static_cast<int>(extra.size());
    context->sample_rate = static_cast<int>(p->sample_rate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(p->channels));
    if (raw) context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    return avcodec_open2(context, codec, nullptr) == 0;
  }
  int64_t decode(const MediaAudioPacket* p, float* out, uint32_t capacity) {
    ++calls;
    channels_seen = p->channels;
    capacity_seen = capacity;
    if (context == nullptr && !open(p)) return 0;
    packet->data = const_cast<uint8_t*>(p->data);
    packet->size = static_cast<int>(p->size);
    if (avcodec_send_packet(context, packet) != 0) return 0;
    int64_t written = 0;
    while (avcodec_receive_frame(context, frame) == 0) {
      const int ch = frame->ch_layout.nb_channels;
      const bool planar = frame->format == AV_SAMPLE_FMT_FLTP;
      // capacity counts frames, so out needs capacity * ch floats. Frames beyond it are dropped,
      // but the outer loop still drains the decoder. written runs on across decoded frames: in
      // stereo, frame 3 of channel 1 lands in out[7].
      for (int i = 0; i < frame->nb_samples && written < capacity; ++i, ++written) {
        for (int c = 0; c < ch; ++c) {
          const float* plane = reinterpret_cast<const float*>(frame->extended_data[planar ? c : 0]);
          out[written * ch + c] = planar ? plane[i] : plane[i * ch + c];
        }
      }
      av_frame_unref(frame);
    }
    return written;
  }
  static int64_t callback(void* user, const MediaAudioPacket* p, float* out, uint32_t capacity) {
    return static_cast<LibavHost*>(user)->decode(p, out, capacity);
  }
};

}  // namespace media::test
