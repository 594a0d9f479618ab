#include "engine/input/matroska_reader.h"

namespace media::input {

void matroska_reader_init(MatroskaReader* reader) { *reader = MatroskaReader{nullptr, 0, 0}; }

bool matroska_open(MatroskaReader*, core::Arena*, platform::IBlockSource*, const ContainerOptions&) {
  return false;
}

ReaderStepResult matroska_step(MatroskaReader* reader, void*, SampleSink) {
  reader->failed = 1;
  return kStepFailed;
}

void matroska_close(MatroskaReader*) {}
bool matroska_release_lease(MatroskaReader*, const SampleRecord*) { return false; }
bool matroska_can_seek(const MatroskaReader*) { return false; }
TrackInfo* matroska_track(MatroskaReader*, uint32_t) { return nullptr; }

uint32_t matroska_samples_until_time(MatroskaReader*, uint32_t, uint32_t, int64_t, uint32_t limit) {
  return limit == 0xFFFFFFFFu ? 0xFFFFFFFFu : limit + 1;
}

int32_t matroska_find_sync_sample(MatroskaReader*, uint32_t, int64_t) { return -1; }

}  // namespace media::input
