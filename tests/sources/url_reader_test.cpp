// A URL reads as a file reads: the container reader over the HTTP source
// (nginx, http and https) and over the completion-port source gives exactly
// the samples, and the sample bytes, that it gives over the plain file source.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/completion_port_block_source.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/input/http_block_source.h"
#include "tests/sources/http_test_servers.h"

namespace media::input {
namespace {

using platform::windows::HttpBlockSource;
using platform::windows::Win32IocpBlockSource;

// The unit of comparison between sources. The defaulted equality covers each field, so two equal
// vectors mean the same samples in the same order, with the same timing and the same hash of their
// bytes.
struct Sample {
  uint32_t track;
  int64_t dts, pts, duration;
  uint32_t size, key;
  uint64_t hash;  // FNV-1a of the sample's bytes
  bool operator==(const Sample&) const = default;
};

// One pass of the reader over one source, handed to take_sample as its context. The caller sets
// source, which is not owned, before read_all. A null pump means the source is polled without
// being driven, as with the file source.
struct Reading {
  ContainerReader reader;
  platform::IBlockSource* source = nullptr;
  void (*pump)(platform::IBlockSource*) = nullptr;
  std::vector<Sample> samples;
  bool bytes_missing = false;
};

// The cast is unchecked, so this may be set as pump only where source points to an
// HttpBlockSource; pump_iocp has the same rule for its type.
void pump_http(platform::IBlockSource* source) {
  platform::windows::http_block_source_pump(static_cast<HttpBlockSource*>(source), 4);
}
void pump_iocp(platform::IBlockSource* source) {
  platform::windows::iocp_block_source_pump(static_cast<Win32IocpBlockSource*>(source), 16);
}

// Called back from within container_step. It turns the record's lease into a ticket, polls until
// the block leaves the pending state, hashes the bytes and gives the lease back. It pumps by
// itself, because the loop in read_all cannot run again until this returns.
bool take_sample(void* context, const SampleRecord* record) {
  auto* reading = static_cast<Reading*>(context);
  platform::BlockTicket ticket{record->lease_index, record->lease_generation};
  platform::BlockView view;
  platform::BlockStatus status = platform::kBlockPending;
  // The end time is taken once, so the limit covers the whole wait for this sample and not each
  // poll.
  for (const auto end = test::wait_end(); test::before(end) && status == platform::kBlockPending;) {
    status = reading->source->poll(ticket, &view);
    if (status == platform::kBlockPending) {
      if (reading->pump != nullptr) reading->pump(reading->source);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A sample without its bytes keeps this starting value as its hash. So does an empty one;
  // bytes_missing tells the two apart.
  uint64_t hash = 0xcbf29ce484222325ull;
  // The sample must lie wholly within the view: at offset 65000 with 600 bytes it ends at 65600,
  // so a view of 65536 bytes counts as missing.
  if (status == platform::kBlockReady && record->view_offset + record->size <= view.bytes) {
    for (uint32_t i = 0; i < record->size; ++i) hash = (hash ^ view.data[record->view_offset + i]) * 0x100000001b3ull;
  } else {
    reading->bytes_missing = true;
  }
  reading->samples.push_back(
      {record->track_id, record->dts, record->pts, record->duration, record->size, record->keyframe, hash});
  // Comes after the hash, which still reads through view.data, and is reached on the failed path
  // too, so each sample returns its lease.
  container_release_lease(&reading->reader, record);
  // Missing bytes do not show in the result; the pass goes on and the test checks bytes_missing
  // afterwards.
  return true;
}

// Steps to the end (bounded in time); false when the reader failed.
bool read_all(Reading* reading, core::Arena* arena) {
  container_reader_init(&reading->reader);
  if (!container_configure(&reading->reader, arena, reading->source, ContainerOptions{16, 8ull << 20, 1})) return false;
  // One limit for the whole file. Running out of time leaves the loop and ends like a failed step:
  // the reader is closed and the result is false.
  for (const auto end = test::wait_end(); test::before(end);) {
    ReaderStepResult result = container_step(&reading->reader, reading, take_sample);
    if (result == kStepFailed) break;
    if (result == kStepEnd) {
      container_close(&reading->reader);
      return true;
    }
    // Only these two results mean there is nothing to do yet, so the source is driven and the
    // thread rests briefly. After any other result that does not end the loop, the next step
    // follows at once.
    if (result == kStepWaiting || result == kStepLater) {
      if (reading->pump != nullptr) reading->pump(reading->source);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  container_close(&reading->reader);
  return false;
}

// The nginx server is shared by a whole suite, while the arena is made and released for each test.
class UrlReaderTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::NginxServer();
    // The outcome is kept because the assertion is made in SetUp, where it fails each test of the
    // suite with a message.
    started_ = server_->start(test::sources_scratch("url_reader"));
  }
  static void TearDownTestSuite() {
    // The server stops before its directory goes, since its logs and configuration are in there,
    // and prefix is read before the object is deleted.
    server_->stop();
    test::remove_scratch(server_->prefix);
    delete server_;
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "nginx did not start";
    core::arena_construct(&arena_);
    ASSERT_TRUE(core::arena_init(&arena_, 48ll << 20));
  }
  void TearDown() override { core::arena_release(&arena_); }
  // Puts the fixture `name` where nginx serves it and reads it through the
  // plain file source into `local`; the file's size, 0 when it cannot be
  // opened, read or not at all (*read_ok says).
  uint64_t serve_and_read_locally(const std::string& name, Reading* local, bool* read_ok) {
    const std::string path = std::string(VELIO_FIXTURE_DIR) + "/sources/" + name;
    *read_ok = false;
    // ASSERT macros need a function returning void, so the failure is added by hand and the 0
    // makes the caller's own assertion stop the test.
    if (!test::shell("test -s '" + path + "'")) {
      ADD_FAILURE() << "run tests/fixtures/sources.sh first: " << path;
      return 0;
    }
    if (!test::shell("cp '" + path + "' '" + server_->root + "/" + name + "'")) return 0;
    platform::FileBlockSource file;
    platform::file_block_source_init(&file);
    if (!platform::file_block_source_open(&file, &arena_, path.c_str(), platform::kFileSourceDefaultRequest)) return 0;
    local->source = &file;
    *read_ok = read_all(local, &arena_);
    // Taken while the file is still open. The pointer in local is then cleared, as the source it
    // names ends with this function.
    const uint64_t size = file.size();
    platform::file_block_source_close(&file);
    local->source = nullptr;
    return size;
  }
  static test::NginxServer* server_;
  static bool started_;
  core::Arena arena_;
};

test::NginxServer* UrlReaderTest::server_ = nullptr;
bool UrlReaderTest::started_ = false;

TEST_P(UrlReaderTest, SamplesOverEverySourceMatchTheFileSource) {
  const std::string name = GetParam();
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/sources/" + name;
  Reading local;
  bool local_ok = false;
  ASSERT_NE(serve_and_read_locally(name, &local, &local_ok), 0u) << name;
  // Skips only when the reader gave up on an .mkv before the first sample. A failure after some
  // samples still fails the test below.
  if (!local_ok && local.samples.empty() && name.find(".mkv") != std::string::npos) {
    GTEST_SKIP() << "the Matroska reader does not read " << name << " yet";
  }
  ASSERT_TRUE(local_ok) << name;
  // Without a minimum, two empty readings would compare as equal.
  ASSERT_GT(local.samples.size(), 50u);
  ASSERT_FALSE(local.bytes_missing);

  struct Remote {
    const char* what;
    uint32_t block_bytes;
    uint32_t slots;
    bool secure;
  } remotes[] = {{"http, 16 KiB blocks", 16 * 1024, 8, false},
                 {"http, 256 KiB blocks", 256 * 1024, 8, false},
                 {"https, 64 KiB blocks", 64 * 1024, 8, true}};
  for (const Remote& remote : remotes) {
    // The sources and readers draw on this one arena, so it is reset only once the former source
    // is gone. The samples in local survive, being held in a std::vector.
    core::arena_reset(&arena_);
    Reading reading;
    HttpBlockSource source;
    platform::windows::HttpBlockSourceConfig config =
        platform::windows::http_block_source_player_config(remote.block_bytes, nullptr, nullptr);
    config.block_slots = remote.slots;
    config.ca_file = server_->certs.ca.c_str();
    ASSERT_EQ(platform::windows::http_block_source_open(&source, server_->url("/" + name, remote.secure).c_str(),
                                                        &arena_, &config),
              platform::windows::kHttpOpened)
        << remote.what;
    reading.source = &source;
    reading.pump = pump_http;
    EXPECT_TRUE(read_all(&reading, &arena_)) << remote.what;
    EXPECT_FALSE(reading.bytes_missing) << remote.what;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two counts rather than both
    // vectors.
    EXPECT_TRUE(reading.samples == local.samples) << remote.what << ": " << reading.samples.size() << " samples, "
                                                  << local.samples.size() << " from the file";
  }

  core::arena_reset(&arena_);
  Reading completion;
  Win32IocpBlockSource iocp;
  platform::windows::IocpBlockSourceConfig config{64 * 1024, 8, 0, 64};
  // Opens the fixture by its path, so nginx has no part in this pass.
  ASSERT_EQ(platform::windows::iocp_block_source_open(&iocp, path.c_str(), &arena_, &config),
            platform::windows::kIocpOpened);
  completion.source = &iocp;
  completion.pump = pump_iocp;
  EXPECT_TRUE(read_all(&completion, &arena_));
  EXPECT_FALSE(completion.bytes_missing);
  EXPECT_TRUE(completion.samples == local.samples);
}

// Waits until no block of the source is in flight, so its counters are final.
bool settled(HttpBlockSource* source) {
  // Only watches the slots, without pumping, and gives false if one is still in flight when the
  // time is up.
  for (const auto end = test::wait_end(); test::before(end);) {

    bool busy = false;
    for (uint32_t b = 0; b < source->block_slot_count; ++b) {
      busy = busy || source->blocks[b].state.load() == platform::windows::kHttpBlockInFlight;
    }
    if (!busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

using UrlBytesTest = UrlReaderTest;

// A file read through to its end over HTTP is fetched about once, at every
// block size: the read-ahead chain's overlap is all that comes twice, never
// a block started anew for bytes already on their way.
TEST_P(UrlBytesTest, ReadingTheWholeFileFetchesItAboutOnce) {
  const std::string name = GetParam();
  Reading local;
  bool local_ok = false;
  const uint64_t size = serve_and_read_locally(name, &local, &local_ok);
  ASSERT_NE(size, 0u) << name;
  ASSERT_TRUE(local_ok) << name;
  for (uint32_t block_bytes : {64u << 10, 256u << 10, 1u << 20, 2u << 20}) {
    core::arena_reset(&arena_);
    Reading reading;
    HttpBlockSource source;
    platform::windows::HttpBlockSourceConfig config =
        platform::windows::http_block_source_player_config(block_bytes, nullptr, nullptr);
    ASSERT_EQ(platform::windows::http_block_source_open(&source, server_->url("/" + name).c_str(), &arena_, &config),
              platform::windows::kHttpOpened);
    reading.source = &source;
    reading.pump = pump_http;
    EXPECT_TRUE(read_all(&reading, &arena_)) << block_bytes;
    EXPECT_TRUE(reading.samples == local.samples) << block_bytes;
    ASSERT_TRUE(settled(&source));
    // Read after settled, as a block still arriving would make the figure too low. For a file of
    // 10,000,000 bytes, up to 12,000,000 received bytes pass. The sample comparison above guards
    // the other side, where too little was fetched.
    const double fetched = double(source.bytes_received.load()) / double(size);
    EXPECT_LE(fetched, 1.2) << name << " at " << (block_bytes >> 10) << " KiB blocks: " << source.range_requests_sent
                            << " GETs (" << source.read_ahead_requests << " read-ahead), " << source.cache_hits
                            << " cached hits";
    std::printf("%s, %u KiB blocks: %.3f of the file in %u GETs\n", name.c_str(), block_bytes >> 10, fetched,
                source.range_requests_sent);
  }
}

// The alias gives this test a suite name of its own, so the long files run only here and the clips
// only in the suite at the end.
INSTANTIATE_TEST_SUITE_P(Long, UrlBytesTest, ::testing::Values("sources_long.mp4", "sources_long.mkv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain a dot, so the file name itself will not
                           // do. They must also be unique: a second .mp4 in the list would clash
                           // with the first.
                           return std::string(info.param).find(".mkv") != std::string::npos ? std::string("Mkv")
                                                                                           : std::string("Mp4");
                         });

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // The mark makes a command that printed everything and then failed differ from one that
  // succeeded. Only stdout is collected.
  if (pclose(pipe) != 0) out += "\n<exit status not 0>";
  return out;
}

// The dump tool takes a URL where it takes a file, and prints the same
// samples at the same offsets.
TEST_P(UrlReaderTest, VelioDumpReadsTheUrlAsItReadsTheFile) {
  const std::string name = GetParam();
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/sources/" + name;
  ASSERT_TRUE(test::shell("test -s '" + path + "'")) << "run tests/fixtures/sources.sh first: " << path;
  ASSERT_TRUE(test::shell("cp '" + path + "' '" + server_->root + "/" + name + "'"));
  const std::string dump = std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_dump samples ";
  const std::string local = command_output(dump + "'" + path + "'");
  // Keeps near-empty output from serving as the reference for both URL runs.
  ASSERT_GT(local.size(), 1000u);
  EXPECT_EQ(command_output(dump + "'" + server_->url("/" + name, false) + "'"), local);
  // The assignment in front of the command hands the test CA to this one process only.
  EXPECT_EQ(command_output("SSL_CERT_FILE='" + server_->certs.ca + "' " + dump + "'" +
                           server_->url("/" + name, true) + "'"),
            local);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UrlReaderTest, ::testing::Values("sources_clip.mp4", "sources_clip.mkv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).find(".mkv") != std::string::npos ? std::string("Mkv")
                                                                                           : std::string("Mp4");
                         });

}  // namespace
}  // namespace media::input
