// A medium opened the way the host opens one: an arena, the file block
// source, the container reader stepped to its header.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"

namespace media::subtitles {

inline std::string fixture_path(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

// An opened medium: arena, file source, container reader at its header.
struct OpenMedium {
  media::core::Arena arena;
  media::platform::FileBlockSource source;
  media::input::ContainerReader reader;
  media::core::SpscRing ring;
  // Stays false when the open, the configuration or the ring fails, since the constructor then
  // returns early. Tests check it before using the reader.
  bool ready = false;
  bool matroska = false;

  // Everything the destructor touches is constructed or initialised before the first early return,
  // so a half-opened medium can still be torn down.
  explicit OpenMedium(const std::string& path) {
    media::core::arena_construct(&arena);
    EXPECT_TRUE(media::core::arena_init(&arena, 48 << 20));
    media::platform::file_block_source_init(&source);
    media::input::container_reader_init(&reader);
    media::core::spsc_ring_construct(&ring);
    if (!media::platform::file_block_source_open(&source, &arena, path.c_str(), 0)) return;
    const media::input::ContainerOptions options{16, 8u << 20, 0};
    if (!media::input::container_configure(&reader, &arena, &source, options)) return;
    if (!media::core::spsc_ring_create(&ring, &arena, 64, sizeof(media::input::SampleRecord))) return;
    ready = media::input::container_wait_header(&reader, &ring, nullptr, nullptr);
    // These are the four EBML bytes that begin Matroska and WebM files. A failed read leaves the
    // flag false.
    uint8_t magic[4] = {};
    matroska = media::platform::file_block_source_read_at(&source, 0, magic, 4) && magic[0] == 0x1A &&
               magic[1] == 0x45 && magic[2] == 0xDF && magic[3] == 0xA3;
    // Empties the ring of records queued on the way to the header. The lease goes back first,
    // because the record lives in the slot that the pop gives up.
    while (void* slot = media::core::spsc_ring_peek(&ring)) {
      media::input::container_release_lease(&reader, static_cast<const media::input::SampleRecord*>(slot));
      media::core::spsc_ring_pop(&ring);
    }
  }
  // The arena goes last, as the source, reader and ring were all set up on it.
  ~OpenMedium() {
    media::input::container_close(&reader);
    media::platform::file_block_source_close(&source);
    media::core::arena_release(&arena);
  }

  // Returns the lowest index whose kind is text, passing over tracks with no info, or -1 when
  // there is none.
  int32_t first_text_track() {
    for (uint32_t t = 0; t < media::input::container_track_count(&reader); ++t) {
      const media::input::TrackInfo* info = media::input::container_track(&reader, t);
      if (info != nullptr && info->kind == media::input::kTrackText) return static_cast<int32_t>(t);
    }
    return -1;
  }
};

}  // namespace media::subtitles
