// A clip's video samples read into memory, and libavcodec alone with one
// thread over them: the peer the decode benchmarks stand beside.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/input/mp4_emit.h"

namespace velio_bench {

using namespace media;
using namespace media::input;

// One video track held in memory, so a decoder can be timed without file reads. load fills samples
// and pts in step, one entry of each per sample, in the order the reader hands them over.
struct Clip {
  TrackInfo track;
  std::vector<uint8_t> sets;  // Annex B parameter sets
  // Each still in the container's form: every NAL unit behind a big-endian length of
  // track.nal_length_size bytes, not a start code.
  std::vector<std::vector<uint8_t>> samples;
  std::vector<int64_t> pts;
};

// The sink's context. While track_id is 0 no track is chosen yet and load_sink keeps nothing.
struct Loader {
  ContainerReader reader;
  platform::FileBlockSource source;
  Clip* clip;
  uint32_t track_id;
};

// Copies a chosen track's sample out of its block while the lease still holds it; a block that
// isn't ready adds neither sample nor pts, which keeps the two lists aligned.
inline bool load_sink(void* context, const SampleRecord* r) {
  auto* l = static_cast<Loader*>(context);
  if (l->track_id != 0 && r->track_id == l->track_id) {
    platform::BlockView view;
    if (l->source.poll(platform::BlockTicket{r->lease_index, r->lease_generation}, &view) == platform::kBlockReady) {
      const uint8_t* p = view.data + r->view_offset;
      l->clip->samples.emplace_back(p, p + r->size);
      l->clip->pts.push_back(r->pts);
    }
  }
  // Reached for every record, kept or not, and only after the copy, since the view points into the
  // leased block.
  container_release_lease(&l->reader, r);
  return true;
}

// Appends to `clip`, so pass an empty one. The arena and loader are static and set up anew on each
// call, so calls must not overlap.
inline bool load(const char* path, Clip* clip) {
  static core::Arena arena;
  core::arena_release(&arena);
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, 160ll << 20)) return false;
  static Loader l;
  container_reader_init(&l.reader);
  platform::file_block_source_init(&l.source);
  l.clip = clip;
  l.track_id = 0;
  if (!platform::file_block_source_open(&l.source, &arena, path, platform::kFileSourceDefaultRequest) ||
      !container_configure(&l.reader, &arena, &l.source, ContainerOptions{16, 96ull << 20, 1})) {
    return false;
  }
  for (;;) {
    const ReaderStepResult r = container_step(&l.reader, &l, load_sink);
    if (r == kStepFailed) return false;
    // Runs once, at the first step after which the MP4 is seekable: it takes the first H.264 or
    // HEVC track, or fails if there is none.
    if (l.track_id == 0 && l.reader.kind == kContainerIsoBmff && mp4_is_seekable(&l.reader.mp4)) {
      for (uint32_t i = 0; i < container_track_count(&l.reader); ++i) {
        const TrackInfo* t = container_track(&l.reader, i);
        if (t->kind == kTrackVideo && (t->codec == kCodecH264 || t->codec == kCodecHevc)) {
          clip->track = *t;
          l.track_id = t->track_id;
          std::vector<uint8_t> unit;
          for (uint32_t k = 0; k < t->config_unit_count; ++k) {
            unit.resize(t->config_units[k].length);
            platform::file_block_source_read_at(&l.source, t->config_units[k].position, unit.data(), uint32_t(unit.size()));
            clip->sets.insert(clip->sets.end(), {0, 0, 1});
            clip->sets.insert(clip->sets.end(), unit.begin(), unit.end());
          }
          break;
        }
      }
      if (l.track_id == 0) return false;
      // Samples handed over before the choice were dropped, so reading goes back to the start.
      mp4_seek(&l.reader.mp4, 0, 0);
    }
    if (r == kStepEnd) break;
  }
  container_close(&l.reader);
  platform::file_block_source_close(&l.source);
  return !clip->samples.empty();
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// libavcodec alone: the same Annex B access units, one thread (or
// `threads`, frame and slice threads as ffmpeg decodes; 0: as many as it
// picks for the processors it may use). `each`, when given, sees every
// decoded picture inside the timing (a peer's conversion).
using PeerPictureHook = void (*)(void* context, const AVFrame* frame);
// Returns pictures per second. Converting the samples to Annex B happens before the clock starts,
// so only decoding and `each` are timed.
inline double run_peer(const Clip& clip, PeerPictureHook each = nullptr, void* context = nullptr, int threads = 1) {
  const AVCodec* codec = avcodec_find_decoder(clip.track.codec == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = threads;
  c->thread_type = threads == 1 ? 0 : FF_THREAD_FRAME | FF_THREAD_SLICE;
  avcodec_open2(c, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> annexb;
  const uint32_t ls = clip.track.nal_length_size;
  for (size_t i = 0; i < clip.samples.size(); ++i) {
    // The parameter sets go in once, ahead of the first picture; the decoder keeps them for the
    // rest.
    std::vector<uint8_t> out = i == 0 ? clip.sets : std::vector<uint8_t>();
    const std::vector<uint8_t>& s = clip.samples[i];
    // With 4-byte lengths, 00 00 00 05 gives n = 5: a start code and five bytes are written, and
    // `at` moves on by 9.
    for (size_t at = 0; at + ls <= s.size();) {
      uint32_t n = 0;
      for (uint32_t k = 0; k < ls; ++k) n = (n << 8) | s[at + k];
      at += ls;
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), s.begin() + long(at), s.begin() + long(at + n));
      at += n;
    }
    // libavcodec may read past the end of a packet, so zeroed padding follows the data; pkt->size
    // below leaves it out.
    out.resize(out.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    annexb.push_back(std::move(out));
  }
  uint64_t pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& a : annexb) {
    pkt->data = const_cast<uint8_t*>(a.data());
    pkt->size = int(a.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    avcodec_send_packet(c, pkt);
    // Emptying the decoder after each packet leaves it ready to accept the next. The frame is
    // reused, so a hook must finish with it before returning.
    while (avcodec_receive_frame(c, frame) == 0) {
      if (each != nullptr) each(context, frame);
      ++pictures;
    }
  }
  // A null packet starts draining: pictures held back for reordering or by frame threads come out
  // and are counted.
  avcodec_send_packet(c, nullptr);
  while (avcodec_receive_frame(c, frame) == 0) {
    if (each != nullptr) each(context, frame);
    ++pictures;
  }
  const double t = seconds_since(start);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return double(pictures) / t;
}

}  // namespace velio_bench
