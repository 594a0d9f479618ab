// The gauge's parts in process: WholeSamples over a real file source, the
// sample ring, the percentile rule, strict numbers, checked sizes, JSON
// numbers, the SIMD level setter and the survey with the level capped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/file_block_source.h"
#include "engine/input/mp4_emit.h"
#include "engine/input/mp4_reader.h"
#include "engine/perception/auto_level.h"
#include "engine/perception/block_match.h"
#include "programs/gauge/gauge.h"
#include "programs/gauge/gauge_raw.h"
#include "programs/gauge/scan_ring.h"
#include "programs/gauge/whole_samples.h"
#include "tests/gauge/gauge_test_support.h"

namespace media::test {
namespace {

using gauge::WholeSamples;
using platform::BlockTicket;
using platform::BlockView;

// A file source with a WholeSamples over it, on the noise clip (13 MB).
struct WholeRig {
  core::Arena arena;
  platform::FileBlockSource file;
  WholeSamples whole;
  // The whole clip read separately, so views served by the sources can be compared with bytes that
  // did not pass through them.
  std::string bytes;

  WholeRig() {
    core::arena_construct(&arena);
    const std::string path = gauge_fixture("gauge/noise_1080p.mp4");
    bytes = read_text(path);
    // One arena carries the file source, the block for long ranges and, in the reader test, the
    // reader and its ring.
    EXPECT_TRUE(core::arena_init(&arena, 96 << 20));
    EXPECT_TRUE(platform::file_block_source_open(&file, &arena, path.c_str(), platform::kFileSourceDefaultRequest));
    auto* block = static_cast<uint8_t*>(core::arena_alloc(&arena, gauge::kWholeSamplesMaxRequest, 64));
    EXPECT_NE(block, nullptr);
    gauge::whole_samples_init(&whole, &file, block);
  }
  // The source was opened on the arena, so it is closed before that memory is released.
  ~WholeRig() {
    platform::file_block_source_close(&file);
    core::arena_release(&arena);
  }
  // A view may begin before the range that was asked for, so the range is located inside it first.
  // With view.offset 0, offset 100 and length 4096, the view must hold at least 4196 bytes. The
  // first comparison also keeps the unsigned subtraction from wrapping, and memcmp runs only once
  // the range is known to fit.
  bool view_holds(const BlockView& view, uint64_t offset, uint32_t length) const {
    return view.offset <= offset && offset - view.offset + length <= view.bytes &&
           std::memcmp(view.data + (offset - view.offset), bytes.data() + offset, length) == 0;
  }
};

TEST(GaugeWholeSamples, SmallRangesPassThroughAndLongOnesAreServed) {
  WholeRig rig;
  WholeSamples& whole = rig.whole;
  EXPECT_EQ(whole.size(), rig.bytes.size());
  EXPECT_EQ(whole.max_request(), 0x4000000u);

  BlockTicket small{};
  ASSERT_EQ(whole.request(100, 4096, &small), platform::kBlockPending);
  // An index below kFileSourceSlots shows that the short range took one of the file source's own
  // slots, not the wrapper's.
  EXPECT_LT(small.index, platform::kFileSourceSlots);
  BlockView view{};
  ASSERT_EQ(whole.poll(small, &view), platform::kBlockReady);
  EXPECT_TRUE(rig.view_holds(view, 100, 4096));

  // Above the file source's own 1 MiB limit, which alone refuses it.
  const uint32_t long_length = 5u << 20;
  BlockTicket refused{};
  EXPECT_EQ(rig.file.request(7, long_length, &refused), platform::kBlockTooLong);
  BlockTicket big{};
  ASSERT_EQ(whole.request(7, long_length, &big), platform::kBlockPending);
  // The long range is told apart by its own slot index, which lies outside the small slots.
  EXPECT_EQ(big.index, gauge::kWholeSamplesSlot);
  ASSERT_EQ(whole.poll(big, &view), platform::kBlockReady);
  EXPECT_TRUE(rig.view_holds(view, 7, long_length));

  // One long range at a time; the small slots stay usable meanwhile.
  BlockTicket second{};
  // The first long range is still held here, so the second is refused as busy and its ticket is
  // marked as holding nothing.
  EXPECT_EQ(whole.request(1000, long_length, &second), platform::kBlockBusy);
  EXPECT_EQ(second.index, platform::kNoTicket);
  BlockTicket small2{};
  EXPECT_EQ(whole.request(0, 64, &small2), platform::kBlockPending);
  EXPECT_TRUE(whole.release(small2));

  EXPECT_TRUE(whole.release(big));
  // A ticket can be released once. After that, polling it reports stale and clears the view, so
  // the pointer left by the earlier poll does not linger.
  EXPECT_FALSE(whole.release(big));
  EXPECT_EQ(whole.poll(big, &view), platform::kBlockStale);
  EXPECT_EQ(view.data, nullptr);
  ASSERT_EQ(whole.request(1000, long_length, &second), platform::kBlockPending);
  // The long slot is used again under the same index, so only the generation separates the new
  // ticket from the old one.
  EXPECT_NE(second.generation, big.generation);
  EXPECT_EQ(whole.poll(big, &view), platform::kBlockStale);  // the old generation stays stale
  EXPECT_TRUE(whole.release(second));
  EXPECT_TRUE(whole.release(small));
  EXPECT_FALSE(whole.release(small));
}

TEST(GaugeWholeSamples, RefusalsTable) {
  WholeRig rig;
  const uint64_t size = rig.bytes.size();
  struct Case {
    uint64_t offset;
    uint32_t length;
    platform::BlockStatus status;
  };
  // The rows sit just past each limit: 0x4000001 is one byte over the 64 MiB maximum, and size - 2
  // MiB + 1 with a length of 2 MiB ends one byte after the file. The last two rows are short
  // ranges, so the small path has to refuse a read at the end and an empty one too.
  const Case cases[] = {
      {0, 0x4000001u, platform::kBlockTooLong},
      {size - (2u << 20) + 1, 2u << 20, platform::kBlockOutOfRange},
      {size + 1, 2u << 20, platform::kBlockOutOfRange},
      {size, 1, platform::kBlockOutOfRange},
      {0, 0, platform::kBlockOutOfRange},
  };
  for (const Case& c : cases) {
    // The ticket starts with a plausible index, so finding kNoTicket afterwards proves that the
    // refusal wrote it.
    BlockTicket ticket{1, 1};
    EXPECT_EQ(rig.whole.request(c.offset, c.length, &ticket), c.status) << c.offset << " " << c.length;
    EXPECT_EQ(ticket.index, platform::kNoTicket);
  }
  // Without a block the wrapper cannot serve a long range.
  gauge::whole_samples_init(&rig.whole, &rig.file, nullptr);
  BlockTicket ticket{};
  EXPECT_EQ(rig.whole.request(0, 2u << 20, &ticket), platform::kBlockTooLong);
}

// The reader leases samples of over 1 MiB through the wrapper: the bytes it
// hands out are the file's.
TEST(GaugeWholeSamples, ReaderLeasesSamplesOverOneMebibyte) {
  WholeRig rig;
  auto* reader = static_cast<input::Mp4Reader*>(core::arena_alloc(&rig.arena, sizeof(input::Mp4Reader), 64));
  void* ring_memory = core::arena_alloc(&rig.arena, sizeof(gauge::ScanSampleRing), 64);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(ring_memory, nullptr);
  // The arena returns raw bytes, so placement new starts the ring's lifetime before its counters
  // are set up.
  auto* ring = new (ring_memory) gauge::ScanSampleRing;
  input::mp4_reader_init(reader);
  gauge::scan_ring_construct(ring);
  // The reader is given the wrapper in place of the file source, which is how its requests over 1
  // MiB can be served.
  ASSERT_TRUE(input::mp4_open(reader, &rig.arena, &rig.whole, input::ContainerOptions{4, 1 << 20, 1}));
  uint32_t emitted = 0;
  // The step limit ends the test if the reader keeps going without ever delivering three samples.
  for (uint32_t step = 0; step < 100000 && emitted < 3; ++step) {
    const input::ReaderStepResult result = input::mp4_step(reader, ring, gauge::scan_packet_sink);
    ASSERT_NE(result, input::kStepFailed) << "reader error " << unsigned(reader->error);
    if (result == input::kStepEnd) break;
    if (result != input::kStepSample) continue;
    // The ring starts empty and its read count is never advanced here, so sample n lies in slot n;
    // the mask keeps the index within the eight slots.
    const input::SampleRecord& record = ring->slots[emitted & 7];
    ++emitted;
    EXPECT_GT(record.size, 1u << 20);
    BlockView view{};
    // The record carries the two halves of the block ticket, so the test can rebuild it and poll
    // the same lease from the wrapper.
    const BlockTicket lease{record.lease_index, record.lease_generation};
    ASSERT_EQ(rig.whole.poll(lease, &view), platform::kBlockReady);
    input::SampleLocation location{};
    ASSERT_TRUE(input::mp4_sample_info(reader, 0, emitted - 1, &location));
    EXPECT_EQ(record.size, location.size);
    // The sample need not start at the front of its view, hence view_offset; location.position
    // counts from the start of the file.
    EXPECT_EQ(std::memcmp(view.data + record.view_offset, rig.bytes.data() + location.position, record.size), 0);
    // The wrapper holds one long range at a time, so each lease must go back before the reader can
    // obtain the next large sample.
    EXPECT_TRUE(input::mp4_release_lease(reader, &record));
  }
  EXPECT_EQ(emitted, 3u);
  EXPECT_EQ(ring->write_count.load(), 3u);
}

TEST(GaugeScanRing, TakesEightThenRefusesUntilRead) {
  alignas(64) gauge::ScanSampleRing ring;
  gauge::scan_ring_construct(&ring);
  input::SampleRecord record{};
  for (uint32_t i = 0; i < 8; ++i) {
    record.size = 100 + i;
    EXPECT_TRUE(gauge::scan_packet_sink(&ring, &record));
  }
  record.size = 999;
  // With eight records written and none read the ring is full. The refused record must neither
  // raise the write count nor overwrite a slot.
  EXPECT_FALSE(gauge::scan_packet_sink(&ring, &record));
  EXPECT_EQ(ring.write_count.load(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ring.slots[i].size, 100 + i);
  // Three reads make room for records 8, 9 and 10, which wrap to slots 0, 1 and 2. Then 11 - 3 = 8
  // are unread again and the next one is refused, so slot 3 still holds 103.
  ring.read_count.store(3);
  for (uint32_t i = 0; i < 3; ++i) {
    record.size = 200 + i;
    EXPECT_TRUE(gauge::scan_packet_sink(&ring, &record));
  }
  EXPECT_FALSE(gauge::scan_packet_sink(&ring, &record));
  EXPECT_EQ(ring.slots[0].size, 200u);
  EXPECT_EQ(ring.slots[2].size, 202u);
  EXPECT_EQ(ring.slots[3].size, 103u);
  EXPECT_EQ(ring.reservation.reserved, 0);
  // Eleven records were accepted, numbered from 0, so the last index is 10; the refusal after it
  // leaves no reservation open.
  EXPECT_EQ(ring.reservation.index, 10u);
}

TEST(GaugeRules, Percentiles) {
  struct Case {
    std::vector<double> times;
    double p50, p99;
  };
  std::vector<double> hundred;
  // Filled from 100 down to 1, so a percentile taken without sorting would come out wrong.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const Case cases[] = {
      {{7.5}, 7.5, 7.5},
      {{3, 1}, 3, 3},           // (n - 1) x 0.5 + 0.5 = 1
      {{5, 1, 3}, 3, 5},
      {{4, 1, 3, 2}, 3, 4},     // trunc(2.0) = 2
      {hundred, 51, 99},        // trunc(50.0), trunc(98.51)
  };
  for (const Case& c : cases) {
    std::vector<double> times = c.times;
    gauge::gauge_sort_times(times.data(), times.size());
    // The percentile is the sorted element at trunc((n - 1) x p + 0.5), with no interpolation. For
    // 100 times and p = 0.99 that is trunc(98.51) = 98, and the element at index 98 is 99.
    EXPECT_EQ(gauge::gauge_percentile_sorted(times.data(), times.size(), 0.5), c.p50) << times.size();
    EXPECT_EQ(gauge::gauge_percentile_sorted(times.data(), times.size(), 0.99), c.p99) << times.size();
  }
}

TEST(GaugeRules, StrictNumbers) {
  struct Case {
    const char* word;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},          {"31", true, 31},   {"007", true, 7},  {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"", false, 0},    {"-1", false, 0},  {"+1", false, 0},
      {" 1", false, 0},         {"1 ", false, 0},  {"1e3", false, 0}, {"0x10", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 12345, so an accepted word must really have stored its value. After a
    // refusal the value is not checked.
    uint32_t value = 12345;
    EXPECT_EQ(gauge::gauge_parse_u32(c.word, &value), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.word;
    }
  }
  EXPECT_FALSE(gauge::gauge_parse_u32(nullptr, nullptr));
}

TEST(GaugeRules, CheckedSizes) {
  uint64_t pictures = 0, arena = 0;
  EXPECT_TRUE(gauge::gauge_raw_sizes(31, 320, 240, 1000, &pictures, &arena));
  EXPECT_EQ(pictures, 31u * 320u * 240u);
  EXPECT_EQ(arena, pictures + 1000);
  EXPECT_FALSE(gauge::gauge_raw_sizes(UINT32_MAX, UINT32_MAX, UINT32_MAX, 0, &pictures, &arena));
  // The product is 2^64 - 2^32, which still fits in 64 unsigned bits even with the extra 1 MiB. A
  // check for wraparound alone would accept it; the signed limit is what refuses it.
  EXPECT_FALSE(gauge::gauge_raw_sizes(65536, 65536, UINT32_MAX, 1 << 20, &pictures, &arena));  // above INT64_MAX
  // Here the picture bytes are fine, but adding the extra to 1 would wrap the arena size to 0.
  EXPECT_FALSE(gauge::gauge_raw_sizes(1, 1, 1, UINT64_MAX, &pictures, &arena));
  EXPECT_TRUE(gauge::gauge_raw_sizes(0, 320, 240, 5, &pictures, &arena));
  EXPECT_EQ(arena, 5u);
}

TEST(GaugeRules, JsonNumbers) {
  EXPECT_STREQ(gauge::json_number(1.23456, 4).text, "1.2346");
  EXPECT_STREQ(gauge::json_number(-0.5, 2).text, "-0.50");
  // JSON has no spelling for NaN or the infinities, so they become null and the output still
  // parses.
  EXPECT_STREQ(gauge::json_number(std::nan(""), 4).text, "null");
  EXPECT_STREQ(gauge::json_number(std::numeric_limits<double>::infinity(), 4).text, "null");
  EXPECT_STREQ(gauge::json_number(-std::numeric_limits<double>::infinity(), 4).text, "null");
  // The largest finite value keeps every digit.
  const std::string largest = gauge::json_number(std::numeric_limits<double>::max(), 4).text;
  // The largest double has 309 digits before the point, and the point with four decimals adds 5.
  // The minus sign below makes it 315 characters, which the text buffer must hold with its
  // terminator.
  EXPECT_EQ(largest.size(), 309u + 5u);
  EXPECT_EQ(largest.substr(0, 6), "179769");
  EXPECT_EQ(largest.substr(309), ".0000");
  EXPECT_EQ(std::string(gauge::json_number(-std::numeric_limits<double>::max(), 4).text).size(), 315u);
}

TEST(GaugeRules, PlatformLabel) {
  const std::string label = gauge::gauge_platform_label();
  EXPECT_EQ(label.rfind("linux-x86_64-", 0), 0u) << label;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so __clang__ has to be tested first.
  EXPECT_EQ(label, std::string("linux-x86_64-clang") + std::to_string(__clang_major__));
#else
  EXPECT_EQ(label, std::string("linux-x86_64-gcc") + std::to_string(__GNUC__));
#endif
}

// The setter walks the auto-level kernels up and down within what the
// processor offers and leaves the motion flow's level alone; with the
// processor capped at SSE2 the survey times two levels.
TEST(GaugeSimdLevel, SetterAndCappedSurvey) {
  const uint32_t probed = perception::autolevel_simd_level_probe();
  const uint32_t flow_level = perception::flow_simd_level();
  EXPECT_EQ(gauge::cpu_simd_level_set(0), 0u);
  EXPECT_EQ(perception::autolevel_simd_level(), 0u);
  // A request above what the processor offers is lowered to the probed level, so 2 and 9 give the
  // same result.
  EXPECT_EQ(gauge::cpu_simd_level_set(2), probed);
  EXPECT_EQ(perception::autolevel_simd_level(), probed);
  EXPECT_EQ(gauge::cpu_simd_level_set(9), probed);
  EXPECT_EQ(perception::flow_simd_level(), flow_level);

  // The cap takes effect through the setter: asking for 2 now yields 1, the SSE2 level.
  gauge::gauge_simd_processor_cap(1);
  EXPECT_EQ(gauge::cpu_simd_level_set(2), 1u);
  testing::internal::CaptureStdout();
  const int code = gauge::gauge_survey(gauge_fixture("gauge/survey.gray").c_str(), 640, 360, 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  const std::string path = gauge_scratch() + "/capped.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before jq
  // opens it.
  std::ofstream(path) << out;
  EXPECT_EQ(jq("[.levels[].level]", path), "[\"scalar\",\"sse2\"]") << out;
  EXPECT_EQ(perception::autolevel_simd_level(), 1u);
  EXPECT_EQ(perception::flow_simd_level(), flow_level);
}

}  // namespace
}  // namespace media::test

namespace media::test {
namespace {

// gauge_main in process, as the program's main calls it.
TEST(GaugeMain, InProcessDispatch) {
  const std::string raw = gauge_fixture("gauge/still.gray");
  struct Case {
    std::vector<const char*> argv;
    int code;
    std::string err;
  };
  const std::string usage =
      "usage: velio_gauge scan <file.mp4> <pictures> | flow|survey <gray.raw> <width> <height> <pictures>\n";
  // Exit code 1 stands for a bad command line and 2 for a well-formed one that cannot be run. The
  // first 30 pictures are not timed, so 30 leaves nothing, and 41 is one more than the file holds.
  const Case cases[] = {
      {{"velio_gauge"}, 1, usage},
      {{"velio_gauge", "flow", raw.c_str(), "320", "240"}, 1, usage},
      {{"velio_gauge", "survey", raw.c_str(), "320", "240", "4x"}, 1, usage},
      {{"velio_gauge", "flow", raw.c_str(), "320", "240", "30"}, 2, "nothing to time\n"},
      {{"velio_gauge", "survey", raw.c_str(), "320", "240", "41"}, 2, "survey setup failed\n"},
  };
  for (const Case& c : cases) {
    // Capture restarts for each case, so each message is compared on its own.
    testing::internal::CaptureStderr();
    const int code = gauge::gauge_main(int(c.argv.size()), c.argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.argv.size();
    EXPECT_EQ(code, c.code) << c.argv.size();
  }
}

}  // namespace
}  // namespace media::test
