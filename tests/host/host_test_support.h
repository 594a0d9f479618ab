// A host for the session's tests: an engine in host mode in aligned storage,
// a clock that steps every 5 ms and pumps 240 frames at each step's time, and
// a sound decoder over libavcodec standing in for the host's own.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/engine_handle.h"
#include "engine/core/host_audio.h"
#include "engine/core/host_open.h"
#include "engine/core/host_step.h"
#include "engine/platform/memory/memory.h"
#include "velio/velio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media::test {

inline std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

struct HostEngine {
  void* storage = nullptr;
  core::EngineHandle* engine = nullptr;
  explicit HostEngine(MediaEngineConfig config) {
    config.mode = MEDIA_MODE_HOST;
    storage = std::aligned_alloc(64, media_engine_storage_bytes());
    ::EngineHandle* handle = nullptr;
    EXPECT_EQ(media_engine_create(&config, storage, media_engine_storage_bytes(), &handle), MEDIA_OK);
    engine = core::engine_from_public(handle);
  }
  ~HostEngine() {
    media_engine_destroy(core::engine_to_public(engine));
    std::free(storage);
  }
  core::HostSession* session() { return &engine->host; }
  MediaResult open(const std::string& path) { return core::engine_open_host(engine, path.c_str(), nullptr); }
};

inline MediaEngineConfig host_config(uint32_t rate = 48000, uint32_t channels = 2) {
  MediaEngineConfig c;
  media_engine_config_init(&c);
  c.mode = MEDIA_MODE_HOST;
  c.sample_rate = rate;
  c.channels = channels;
  return c;
}

// What a run of the host clock gave.
struct HostRun {
  std::vector<float> sound;      // every frame the pump answered as sound
  uint32_t steps = 0;
  uint32_t last_result = 0;
  int64_t end_time = -1;         // host time of the step that ended the media
  uint64_t frames_before_end = 0;
};

// Steps every `step_ms`, pumping 240 frames at each step's time, for at most
// `seconds` of host time or until the step ends the media.
inline HostRun run_host(core::HostSession* s, double seconds, uint32_t pump_frames = 240, int64_t step = 50000) {
  HostRun run;
  const uint32_t channels = s->config.channels;
  std::vector<float> buffer(pump_frames * channels);
  const int64_t start = 1000000000;
  for (int64_t t = start; t < start + static_cast<int64_t>(seconds * 1e7); t += step) {
    run.last_result = core::host_step(s, t);
    ++run.steps;
    if (run.last_result != core::kHostStepRunning) {
      run.end_time = t - start;
      break;
    }
    const uint32_t got = core::host_pump_audio(s, buffer.data(), pump_frames, t);
    run.sound.insert(run.sound.end(), buffer.begin(), buffer.begin() + got * channels);
  }
  return run;
}

// The test host's sound decoder: libavcodec, opened on the first packet from
// the configuration the engine passes; an MP4 'dOps' body becomes the Ogg
// OpusHead libavcodec reads.
struct LibavHost {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  uint32_t calls = 0;
  uint32_t channels_seen = 0;
  uint32_t capacity_seen = 0;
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
    if (p->audio_codec == 5 && p->config_size >= 11 && std::memcmp(p->config, "OpusHead", 8) != 0) {
      const uint8_t* d = p->config;
      extra = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, d[1], d[3], d[2], d[7], d[6], d[5], d[4], d[9], d[8], d[10]};
      if (d[10] != 0) extra.insert(extra.end(), d + 11, d + p->config_size);
    }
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
