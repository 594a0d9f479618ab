// Feeds outside bytes to the container reader through an in-memory block
// source whose views show exactly the requested range, copied into
// exact-size buffers so that any over-read is caught. The first input byte
// picks the source's largest request, the work-buffer size (so exhaustion is
// reached) and a busy answer now and then; the rest is the medium. After the
// walk, the seek and query operations run on whatever the reader accepted.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/mp4_emit.h"

using namespace media;

namespace {

// Lends out up to 8 blocks at a time, each a heap copy in its own slot. A request fills a free
// slot and returns a ticket, poll turns that ticket into a view, and release frees the copy, so a
// view is valid only until its ticket is released.
class FuzzSource final : public platform::IBlockSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, uint32_t max, uint32_t busy_every)
      : data_(data), size_(size), max_(max), busy_every_(busy_every) {}
  ~FuzzSource() override {
    for (Slot& s : slots_) delete[] s.copy;
  }
  uint64_t size() override { return size_; }
  uint32_t max_request() override { return max_; }
  platform::BlockStatus request(uint64_t offset, uint32_t length, platform::BlockTicket* ticket) override {
    *ticket = platform::block_ticket_none();
    // With busy_every_ at 7, calls 7, 14 and 21 are turned away, whatever range they ask for.
    if (busy_every_ != 0 && ++calls_ % busy_every_ == 0) return platform::kBlockBusy;
    // Testing the offset first keeps size_ - offset from wrapping, and offset + length is never
    // formed, so it cannot overflow.
    if (length == 0 || offset > size_ || length > size_ - offset) return platform::kBlockOutOfRange;
    if (length > max_) return platform::kBlockTooLong;
    for (uint32_t i = 0; i < 8; ++i) {
      Slot& s = slots_[i];
      if (s.copy != nullptr) continue;
      s.copy = new uint8_t[length];
      std::memcpy(s.copy, data_ + offset, length);
      s.offset = offset;
      s.length = length;
      // A new number for each use of the slot makes tickets from its earlier uses stale, even
      // though the index matches again.
      ++s.generation;
      *ticket = platform::BlockTicket{i, s.generation};
      // The bytes are already there, but the answer is still pending, so the reader has to go
      // through poll as it would with a slow source.
      return platform::kBlockPending;
    }
    // With all 8 slots lent out, the reader has to release one before a request can succeed.
    return platform::kBlockBusy;
  }
  platform::BlockStatus poll(platform::BlockTicket ticket, platform::BlockView* view) override {
    *view = platform::block_view_none();
    if (ticket.index >= 8 || slots_[ticket.index].copy == nullptr || slots_[ticket.index].generation != ticket.generation) {
      return platform::kBlockStale;
    }
    const Slot& s = slots_[ticket.index];
    *view = platform::BlockView{s.copy, s.offset, s.length, ticket.index, ticket.generation, 0};
    return platform::kBlockReady;
  }
  bool release(platform::BlockTicket ticket) override {
    if (ticket.index >= 8 || slots_[ticket.index].copy == nullptr || slots_[ticket.index].generation != ticket.generation) {
      return false;
    }
    delete[] slots_[ticket.index].copy;
    slots_[ticket.index].copy = nullptr;
    return true;
  }
  int held() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.copy != nullptr;
    return n;
  }

 private:
  struct Slot {
    uint8_t* copy = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t generation = 0;
  };
  // Borrowed, not owned: the medium has to outlive the source.
  const uint8_t* data_;
  size_t size_;
  uint32_t max_;
  uint32_t busy_every_;
  uint32_t calls_ = 0;
  Slot slots_[8];
};

struct Sink {
  input::ContainerReader* reader;
  FuzzSource* source;
  uint32_t accepted;
  uint32_t refuse_every;
};

bool sink(void* context, const input::SampleRecord* record) {
  auto* s = static_cast<Sink*>(context);
  // Refused calls are counted too, or the same call would be refused forever. With refuse_every at
  // 3 and accepted at 2, this call is refused and accepted becomes 3; the next gives 4 % 3 = 1 and
  // is taken. A refusal leaves the lease with the reader.
  if (s->refuse_every != 0 && (s->accepted + 1) % s->refuse_every == 0) {
    ++s->accepted;
    return false;
  }
  ++s->accepted;
  platform::BlockView view;
  if (s->source->poll({record->lease_index, record->lease_generation}, &view) == platform::kBlockReady) {
    // Touch the sample's first and last byte: they must lie inside the view.
    volatile uint8_t first = view.data[record->view_offset];
    // The volatile locals keep the compiler from dropping reads whose values go unused.
    volatile uint8_t last = view.data[record->view_offset + record->size - 1];
    (void)first;
    (void)last;
  }
  // Comes after the reads, since giving the lease back can free the copy they look at.
  input::container_release_lease(s->reader, record);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bits 0 to 3 choose request size, work size, busy answers and sink refusals; bits 4 and 5 give
  // the first container option, 1 to 4. So 0x0B means 4096-byte requests, 2048 bytes of work, no
  // busy answers, every third record refused, and option 1.
  const uint8_t knobs = data[0];
  const uint32_t max_request = (knobs & 1) != 0 ? 4096 : 0x100000;
  const uint64_t work = (knobs & 2) != 0 ? 2048 : (4 << 20);
  const uint32_t busy_every = (knobs & 4) != 0 ? 7 : 0;
  std::vector<uint8_t> medium(data + 1, data + size);
  FuzzSource source(medium.data(), medium.size(), max_request, busy_every);
  // Kept across runs and only reset, so the 64 MiB arena is not set up again for each input.
  static core::Arena arena;
  static bool arena_ready = false;
  if (!arena_ready) {
    core::arena_construct(&arena);
    arena_ready = core::arena_init(&arena, 64 << 20);
  }
  core::arena_reset(&arena);
  static input::ContainerReader reader;
  input::container_reader_init(&reader);
  if (!input::container_configure(&reader, &arena, &source, input::ContainerOptions{(knobs >> 4) % 4 + 1u, work, 1})) {
    return 0;
  }
  Sink s{&reader, &source, 0, (knobs & 8) != 0 ? 3u : 0u};
  input::ReaderStepResult r = input::kStepProgress;
  // The cap ends a run whose reader never reaches the end or a failure; the queries below are then
  // skipped.
  for (uint32_t steps = 0; steps < 200000; ++steps) {
    r = input::container_step(&reader, &s, sink);
    if (r == input::kStepEnd || r == input::kStepFailed) break;
  }
  if (reader.kind == input::kContainerIsoBmff && r == input::kStepEnd) {
    input::Mp4Reader* mp4 = &reader.mp4;
    for (uint32_t t = 0; t < mp4->track_count; ++t) {
      input::mp4_find_sync_sample(mp4, t, 1000000);
      input::mp4_samples_until_time(mp4, t, 0, 500000, 64);
      input::SampleLocation where;
      input::mp4_sample_info(mp4, t, 0, &where);
      const int32_t syncs = input::mp4_sync_sample_count(mp4, t);
      // The test also screens out a negative count. The last index is one less than the count, so
      // 5 syncs ask for index 4.
      if (syncs > 0) input::mp4_sync_sample_index(mp4, t, uint32_t(syncs - 1));
    }
    if (input::mp4_seek_epoch(mp4, 2000000, 2, 2)) {
      // After the seek, samples flow through the same sink again, with its refusal count carrying
      // on from the first walk.
      for (uint32_t steps = 0; steps < 2000; ++steps) {
        r = input::container_step(&reader, &s, sink);
        if (r == input::kStepEnd || r == input::kStepFailed) break;
      }
    }
    uint32_t count = 0;
    if (mp4->track_count > 0) input::mp4_seek_exact(mp4, 0, 0, 3, 0, &count);
  }
  // The reader is static while the source is local, so it is closed before the source goes away,
  // and before the tickets are counted.
  input::container_close(&reader);
  if (source.held() != 0) __builtin_trap();  // every ticket is given back
  return 0;
}
