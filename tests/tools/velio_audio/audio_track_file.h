// The first AAC or Opus track of an MP4 or Matroska file, read with the
// engine's own container reader: its description, its configuration bytes
// (the AudioSpecificConfig, or the Opus header) and every packet with its
// time. For the audio tool's decode and play commands and the decoder tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "tests/tools/tool_arena.h"

namespace media::test {

struct AudioPacket {
  std::vector<uint8_t> bytes;
  int64_t pts;       // 100 ns
  int64_t duration;  // 100 ns
};

struct AudioTrackFile {
  uint8_t codec = 0;       // input::kCodecAac or input::kCodecOpus
  uint8_t matroska = 0;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t timescale = 0;
  int64_t edit_media_time = 0;  // MP4: the edit list's start, in the media timescale
  std::vector<uint8_t> config;  // AudioSpecificConfig; Opus: OpusHead or dOps payload
  std::vector<AudioPacket> packets;
};

namespace track_detail {

struct Reading {
  input::ContainerReader reader;
  platform::FileBlockSource source;
  std::vector<std::pair<uint32_t, AudioPacket>> samples;  // track id, packet
  bool failed = false;
};

inline bool collect(void* context, const input::SampleRecord* r) {
  auto* d = static_cast<Reading*>(context);
  platform::BlockView view;
  const platform::BlockTicket ticket{r->lease_index, r->lease_generation};
  if (d->source.poll(ticket, &view) == platform::kBlockReady) {
    AudioPacket p;
    p.bytes.assign(view.data + r->view_offset, view.data + r->view_offset + r->size);
    p.pts = r->pts;
    p.duration = r->duration;
    d->samples.emplace_back(r->track_id, std::move(p));
  } else {
    d->failed = true;
  }
  input::container_release_lease(&d->reader, r);
  return true;
}

}  // namespace track_detail

// false with *error set when the file does not open, the reader fails, or
// no AAC or Opus track plays.
inline bool audio_track_file_read(const std::string& path, AudioTrackFile* out, std::string* error) {
  using namespace media::input;
  core::Arena arena;
  if (!velio_test::tool_arena_init(&arena, 160ull << 20)) {
    *error = "no memory";
    return false;
  }
  struct ArenaGuard {
    core::Arena* a;
    ~ArenaGuard() { velio_test::tool_arena_release(a); }
  } guard{&arena};
  auto d = std::make_unique<track_detail::Reading>();
  container_reader_init(&d->reader);
  platform::file_block_source_init(&d->source);
  struct Closer {
    track_detail::Reading* d;
    ~Closer() {
      container_close(&d->reader);
      platform::file_block_source_close(&d->source);
    }
  } closer{d.get()};
  if (!platform::file_block_source_open(&d->source, &arena, path.c_str(), platform::kFileSourceDefaultRequest) ||
      !container_configure(&d->reader, &arena, &d->source, ContainerOptions{16, 64ull << 20, 1})) {
    *error = "cannot open " + path;
    return false;
  }
  for (;;) {
    const ReaderStepResult r = container_step(&d->reader, d.get(), track_detail::collect);
    if (r == kStepFailed || d->failed) {
      *error = "the reader stopped";
      return false;
    }
    if (r == kStepEnd) break;
  }
  const TrackInfo* track = nullptr;
  for (uint32_t i = 0; i < container_track_count(&d->reader); ++i) {
    const TrackInfo* t = container_track(&d->reader, i);
    if (t->kind == kTrackAudio && (t->codec == kCodecAac || t->codec == kCodecOpus) && t->refusal == 0) {
      track = t;
      break;
    }
  }
  if (track == nullptr || track->config_unit_count == 0) {
    *error = "no AAC or Opus track";
    return false;
  }
  out->codec = track->codec;
  out->matroska = d->reader.kind == kContainerMatroska ? 1 : 0;
  out->rate = track->sample_rate;
  out->channels = track->channels;
  out->timescale = track->timescale;
  out->edit_media_time = track->edit_media_time;
  const ConfigUnit& unit = track->config_units[0];
  out->config.resize(unit.length);
  if (unit.length == 0 || unit.length > 4096 ||
      !platform::file_block_source_read_at(&d->source, unit.position, out->config.data(), uint32_t(unit.length))) {
    *error = "cannot read the track's configuration";
    return false;
  }
  for (auto& s : d->samples) {
    if (s.first == track->track_id) out->packets.push_back(std::move(s.second));
  }
  return true;
}

}  // namespace media::test
