// Feeds outside bytes to the Matroska reader through the container facade
// over an in-memory source whose views are exact-size copies, so an
// over-read is caught. The first byte picks the largest request, the work
// buffer (small ones exhaust the index) and busy answers; the rest is the
// medium, behind the EBML magic so that the Matroska reader gets it. After
// the walk the seeks and queries run on whatever was indexed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/matroska_index.h"

using namespace media;

namespace {

class FuzzSource final : public platform::IBlockSource {
 public:
  FuzzSource(const std::vector<uint8_t>& data, uint32_t max, uint32_t busy_every)
      : data_(data), max_(max), busy_every_(busy_every) {}
  ~FuzzSource() override {
    for (Slot& s : slots_) delete[] s.copy;
  }
  uint64_t size() override { return data_.size(); }
  uint32_t max_request() override { return max_; }
  platform::BlockStatus request(uint64_t offset, uint32_t length, platform::BlockTicket* ticket) override {
    *ticket = platform::block_ticket_none();
    if (busy_every_ != 0 && ++calls_ % busy_every_ == 0) return platform::kBlockBusy;
    if (length == 0 || offset > data_.size() || length > data_.size() - offset) return platform::kBlockOutOfRange;
    if (length > max_) return platform::kBlockTooLong;
    for (uint32_t i = 0; i < 8; ++i) {
      Slot& s = slots_[i];
      if (s.copy != nullptr) continue;
      s.copy = new uint8_t[length];
      std::memcpy(s.copy, data_.data() + offset, length);
      s.offset = offset;
      s.length = length;
      ++s.generation;
      *ticket = platform::BlockTicket{i, s.generation};
      return platform::kBlockPending;
    }
    return platform::kBlockBusy;
  }
  platform::BlockStatus poll(platform::BlockTicket ticket, platform::BlockView* view) override {
    *view = platform::block_view_none();
    if (!valid(ticket)) return platform::kBlockStale;
    const Slot& s = slots_[ticket.index];
    *view = platform::BlockView{s.copy, s.offset, s.length, ticket.index, ticket.generation, 0};
    return platform::kBlockReady;
  }
  bool release(platform::BlockTicket ticket) override {
    if (!valid(ticket)) return false;
    delete[] slots_[ticket.index].copy;
    slots_[ticket.index].copy = nullptr;
    return true;
  }

 private:
  bool valid(platform::BlockTicket t) const {
    return t.index < 8 && slots_[t.index].copy != nullptr && slots_[t.index].generation == t.generation;
  }
  struct Slot {
    uint8_t* copy = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t generation = 0;
  };
  const std::vector<uint8_t>& data_;
  uint32_t max_;
  uint32_t busy_every_;
  uint32_t calls_ = 0;
  Slot slots_[8];
};

bool take(void* context, const input::SampleRecord* record) {
  auto* reader = static_cast<input::ContainerReader*>(context);
  input::container_release_lease(reader, record);
  return (record->pts & 7) != 3;  // refuse now and then: the sample comes again
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A whole file (the seeds) takes its knobs from its last byte; anything
  // else from its first, behind the magic.
  const bool whole = size >= 4 && std::memcmp(data, "\x1A\x45\xDF\xA3", 4) == 0;
  const uint8_t knobs = whole ? data[size - 1] : data[0];
  std::vector<uint8_t> medium;
  if (!whole) medium.assign({0x1A, 0x45, 0xDF, 0xA3});
  medium.insert(medium.end(), data + (whole ? 0 : 1), data + size);
  static const uint32_t kMax[4] = {4096, 65536, 0x100000, 0x400000};
  static const uint64_t kWork[4] = {4096, 16384, 1 << 20, 8 << 20};
  FuzzSource source(medium, kMax[knobs & 3], (knobs & 16) != 0 ? 7 : 0);
  // One arena for the process: committing pages every run would be most of
  // the time spent.
  static core::Arena arena;
  if (arena.base == nullptr && !core::arena_init(&arena, 16 << 20)) return 0;
  core::arena_reset(&arena);
  static input::ContainerReader reader;
  input::container_reader_init(&reader);
  input::container_configure(&reader, &arena, &source,
                             input::ContainerOptions{uint32_t(1 + ((knobs >> 5) & 7)), kWork[(knobs >> 2) & 3], 1});
  bool enabled = false;
  for (int steps = 0; steps < 200000; ++steps) {
    const input::ReaderStepResult r = input::container_step(&reader, &reader, take);
    if (!enabled && reader.kind == input::kContainerMatroska && reader.matroska.clusters_reached != 0) {
      for (uint32_t i = 0; i < reader.matroska.track_count; ++i) input::matroska_enable_track(&reader.matroska, i, true);
      enabled = true;
    }
    if (r == input::kStepEnd || r == input::kStepFailed) break;
  }
  input::MatroskaReader* m = &reader.matroska;
  for (uint32_t t = 0; t < m->track_count; ++t) {
    input::matroska_find_sync_sample(m, t, 20000000);
    input::matroska_samples_until_time(m, t, 0, 10000000, 0xFFFFFFFFu);
    input::SampleLocation where;
    input::matroska_sample_info(m, t, 1, &where);
    uint32_t count = 0;
    input::matroska_seek_exact(m, t, 5000000, m->epoch + 1, 2, &count);
  }
  if (input::matroska_seek_epoch(m, 10000000, m->epoch + 1, 3)) {
    for (int steps = 0; steps < 64; ++steps) {
      if (input::container_step(&reader, &reader, take) >= input::kStepEnd) break;
    }
  }
  if (m->track_count >= 2) input::matroska_switch_track(m, 0, 1, 0, 1);
  input::container_close(&reader);
  return 0;
}
