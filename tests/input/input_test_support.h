// Helpers of the input suite: an in-memory block source with injectable
// busy answers, a box writer for hand-made ISO BMFF files, and a driver that
// runs a reader to its end collecting the records.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_reader.h"

namespace media::test {

// The bytes are copied into an exact-size buffer so that an over-read is
// caught by the address sanitizer. Views show exactly the requested range.
class MemorySource final : public platform::IBlockSource {
 public:
  explicit MemorySource(const std::string& bytes, uint32_t max = 0x100000)
      : data_(bytes.begin(), bytes.end()), max_(max) {}
  uint64_t size() override { return data_.size(); }
  uint32_t max_request() override { return max_; }
  platform::BlockStatus request(uint64_t offset, uint32_t length, platform::BlockTicket* ticket) override {
    *ticket = platform::block_ticket_none();
    ++requests;
    if (busy_answers > 0) {
      --busy_answers;
      return platform::kBlockBusy;
    }
    if (length == 0 || offset > data_.size() || length > data_.size() - offset) return platform::kBlockOutOfRange;
    if (length > max_) return platform::kBlockTooLong;
    for (uint32_t i = 0; i < 16; ++i) {
      if (!slots_[i].used) {
        slots_[i] = Slot{true, slots_[i].generation + 1, offset, length};
        *ticket = platform::BlockTicket{i, slots_[i].generation};
        ++held;
        return platform::kBlockPending;
      }
    }
    return platform::kBlockBusy;
  }
  platform::BlockStatus poll(platform::BlockTicket ticket, platform::BlockView* view) override {
    *view = platform::block_view_none();
    if (ticket.index >= 16 || !slots_[ticket.index].used || slots_[ticket.index].generation != ticket.generation) {
      return platform::kBlockStale;
    }
    const Slot& s = slots_[ticket.index];
    *view = platform::BlockView{data_.data() + s.offset, s.offset, s.length, ticket.index, ticket.generation, 0};
    return platform::kBlockReady;
  }
  bool release(platform::BlockTicket ticket) override {
    if (ticket.index >= 16 || !slots_[ticket.index].used || slots_[ticket.index].generation != ticket.generation) {
      return false;
    }
    slots_[ticket.index].used = false;
    --held;
    return true;
  }
  int busy_answers = 0;
  int requests = 0;
  int held = 0;

 private:
  struct Slot {
    bool used = false;
    uint32_t generation = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  std::vector<uint8_t> data_;
  uint32_t max_;
  Slot slots_[16];
};

// Big-endian byte writers and boxes.
inline std::string u8(uint32_t v) { return std::string(1, char(v)); }
inline std::string u16(uint32_t v) { return u8(v >> 8) + u8(v); }
inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }
inline std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }
inline std::string zeros(size_t n) { return std::string(n, '\0'); }
inline std::string box(const char* type, const std::string& payload) {
  return u32(uint32_t(8 + payload.size())) + std::string(type, 4) + payload;
}
inline std::string full(uint8_t version, uint32_t flags) { return u32((uint32_t(version) << 24) | flags); }

struct RunResult {
  std::vector<input::SampleRecord> records;
  input::ReaderStepResult last = input::kStepProgress;
  uint32_t steps = 0;
};

inline bool collect(void* context, const input::SampleRecord* record) {
  static_cast<std::vector<input::SampleRecord>*>(context)->push_back(*record);
  return true;
}

// Steps until end or failure (or `max_steps`), keeping every record; the
// leases are released at once.
inline RunResult run_reader(input::ContainerReader* reader, uint32_t max_steps = 10000000) {
  RunResult run;
  std::vector<input::SampleRecord> batch;
  while (run.steps < max_steps) {
    ++run.steps;
    batch.clear();
    run.last = input::container_step(reader, &batch, collect);
    for (const auto& r : batch) {
      input::container_release_lease(reader, &r);
      run.records.push_back(r);
    }
    if (run.last == input::kStepEnd || run.last == input::kStepFailed) break;
  }
  return run;
}

// A ContainerReader with its own arena over a source.
struct ReaderFixture {
  core::Arena arena;
  input::ContainerReader reader;
  explicit ReaderFixture(platform::IBlockSource* source, uint64_t work = 8 << 20, uint32_t tracks = 8) {
    core::arena_construct(&arena);
    core::arena_init(&arena, int64_t(work + (16 << 20)));
    input::container_reader_init(&reader);
    input::container_configure(&reader, &arena, source, input::ContainerOptions{tracks, work, 1});
  }
  ~ReaderFixture() {
    input::container_close(&reader);
    core::arena_release(&arena);
  }
};

}  // namespace media::test
