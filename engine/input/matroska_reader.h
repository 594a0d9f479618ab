// MatroskaReader: the slot of the streaming Matroska/WebM reader inside
// ContainerReader. Until that reader is built, the slot refuses to open, so
// the facade answers an EBML medium with a failed reader (error 5) instead
// of feeding it to the ISO BMFF reader.
#pragma once
#include <cstdint>

#include "engine/core/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"

namespace media::input {

struct MatroskaReader {
  platform::IBlockSource* source;
  uint32_t track_count;
  uint8_t failed;
};

void matroska_reader_init(MatroskaReader* reader);
// false: this build has no Matroska reader.
bool matroska_open(MatroskaReader* reader, core::Arena* arena, platform::IBlockSource* source,
                   const ContainerOptions& options);
ReaderStepResult matroska_step(MatroskaReader* reader, void* sink_context, SampleSink sink);
void matroska_close(MatroskaReader* reader);
bool matroska_release_lease(MatroskaReader* reader, const SampleRecord* record);
bool matroska_can_seek(const MatroskaReader* reader);
TrackInfo* matroska_track(MatroskaReader* reader, uint32_t index);
uint32_t matroska_samples_until_time(MatroskaReader* reader, uint32_t track, uint32_t from, int64_t time,
                                     uint32_t limit);
int32_t matroska_find_sync_sample(MatroskaReader* reader, uint32_t track, int64_t time);

}  // namespace media::input
