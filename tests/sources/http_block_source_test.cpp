// The HTTP range source against nginx (http and https with a CA made here)
// and against the scripted fault server for what nginx never does.
#include "engine/input/http_block_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "tests/sources/block_status_print.h"
#include "tests/sources/http_test_servers.h"

namespace media::platform::windows {
namespace {

constexpr uint32_t kKiB = 1024;

uint8_t fault_byte(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8)); }

class TestArena {
 public:
  TestArena() {
    core::arena_construct(&arena);
    core::arena_init(&arena, 8 * 1024 * 1024);
  }
  ~TestArena() { core::arena_release(&arena); }
  core::Arena arena;
};

HttpBlockSourceConfig small_config(uint32_t block_bytes = 64 * kKiB, uint32_t slots = 4, uint32_t read_ahead = 0) {
  HttpBlockSourceConfig config{};
  config.block_bytes = block_bytes;
  config.block_slots = slots;
  config.tickets = 32;
  config.read_ahead_blocks = read_ahead;
  config.overlap_bytes = block_bytes / 8;
  config.retry_limit = 2;
  config.timeout_ms = 10000;
  config.read_chunk_bytes = 16 * kKiB;
  config.connections_per_server = 4;
  config.extra_headers = nullptr;
  config.cancel_flag = nullptr;
  config.ca_file = nullptr;
  return config;
}

// Polls as the worker does (the retry pass once per round), bounded in time.
BlockStatus wait_ready(HttpBlockSource* source, BlockTicket ticket, BlockView* view) {
  for (const auto end = test::wait_end(); test::before(end);) {
    BlockStatus status = source->poll(ticket, view);
    if (status != kBlockPending) return status;
    http_block_source_pump(source, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kBlockPending;
}

// Waits until no block is in flight, so counters and the server's log agree.
bool settle(HttpBlockSource* source) {
  for (const auto end = test::wait_end(); test::before(end);) {
    bool busy = false;
    for (uint32_t b = 0; b < source->block_slot_count; ++b) {
      busy = busy || source->blocks[b].state.load() == kHttpBlockInFlight;
    }
    if (!busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---- the fault server -------------------------------------------------------

class FaultServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::sources_scratch("fault"); }
  bool serve(const std::string& scenario, uint64_t size) {
    server_.stop();
    return server_.start(dir_, scenario, size);
  }
  void TearDown() override {
    server_.stop();
    test::remove_scratch(dir_);
  }
  std::string dir_;
  test::FaultServer server_;
};

TEST_F(FaultServerTest, ProbeAnswersTable) {
  struct Case {
    std::string scenario;
    uint8_t result;
    uint32_t status;
    uint32_t error;
    uint64_t size;
  } cases[] = {
      {"probe200", kHttpFailed, 200, kHttpErrorInvalidServerResponse, 0},
      {"cr=  BYTES  0-0/5000  ", kHttpOpened, 206, 0, 5000},
      {"cr=bytes 0-0/*", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"cr=bytes 0-0/0", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"cr=bytes 1-0/10", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"cr=bytes 0-1/5000", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"cr=bytes 0-0/18446744073709551616", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"cr=bytes0-0/5000", kHttpFailed, 206, kHttpErrorInvalidServerResponse, 0},
      {"ok", kHttpOpened, 206, 0, 5000},
  };
  for (const Case& one : cases) {
    ASSERT_TRUE(serve(one.scenario, 5000)) << one.scenario;
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config();
    EXPECT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), one.result)
        << one.scenario;
    EXPECT_EQ(source.last_http_status, one.status) << one.scenario;
    EXPECT_EQ(source.last_error, one.error) << one.scenario;
    EXPECT_EQ(source.size(), one.size) << one.scenario;
    std::vector<std::string> lines = server_.lines();
    ASSERT_EQ(lines.size(), 1u) << one.scenario;
    EXPECT_EQ(lines[0].rfind("GET bytes=0-0 - ", 0), 0u) << lines[0];
  }
}

// A transport thread held outside the transport, as a stuck thread would
// be: a signal handler keeps it until the test lets it go (at most 60 s).
std::atomic<int> g_hold{0};
std::atomic<int> g_held{0};

void hold_transport(int) {
  g_held.store(1);
  // Outlasts every wait the test makes while it holds the thread.
  const auto end = test::wait_end() + std::chrono::milliseconds(test::kWaitLimitMs);
  while (test::before(end) && g_hold.load() != 0) {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
  }
  g_held.store(0);
}

// Holds every thread named "velio http" of this process; false when none
// is there within the wait's limit or none takes the signal.
bool hold_transport_threads() {
  struct sigaction action {};
  action.sa_handler = hold_transport;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return false;
  g_hold.store(1);
  for (const auto end = test::wait_end(); test::before(end);) {
    bool signalled = false;
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "velio http") continue;
        syscall(SYS_tgkill, getpid(), std::atoi(e->d_name), SIGUSR1);
        signalled = true;
      }
      closedir(tasks);
    }
    if (signalled) {
      return test::wait_until([] { return g_held.load() != 0; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void let_transport_go() {
  g_hold.store(0);
  test::wait_until([] { return g_held.load() == 0; });
}

// Neither close nor open waits for ever on a transport thread that does
// not answer: close answers 2 with the time-out as last error and closes
// once the thread runs again; an open whose cancelled probe is never let go
// fails, and destroy finishes once the thread runs again.
TEST_F(FaultServerTest, StuckTransportBoundsCloseAndTheProbeCancel) {
  ASSERT_TRUE(serve("ok", 5000));
  TestArena memory;
  HttpBlockSourceConfig config = small_config();
  config.timeout_ms = 500;
  {
    HttpBlockSource source;
    ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
    ASSERT_TRUE(hold_transport_threads());
    EXPECT_EQ(http_block_source_close(&source), 2);
    EXPECT_EQ(source.last_error, kHttpErrorTimeout);
    let_transport_go();
    EXPECT_EQ(http_block_source_close(&source), 0);
  }
  core::arena_reset(&memory.arena);
  ASSERT_TRUE(serve("mute", 5000));
  {
    HttpBlockSource source;
    std::thread holder([] { hold_transport_threads(); });
    EXPECT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpFailed);
    EXPECT_EQ(source.last_error, kHttpErrorTimeout);
    holder.join();
    let_transport_go();
    // The open's own close gave up while the thread was held (the session
    // stays, so that destroy waits for its blocks again); once it runs,
    // destroy ends it.
    http_block_source_destroy(&source);
    EXPECT_EQ(source.session.state, nullptr);
  }
}

TEST_F(FaultServerTest, ServerErrorsAreRetriedUpToTheLimit) {
  ASSERT_TRUE(serve("503", 300000));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config();
  ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket ticket;
  ASSERT_EQ(source.request(70000, 100, &ticket), kBlockPending);
  BlockView view;
  EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockIoError);
  EXPECT_EQ(source.last_http_status, 503u);
  EXPECT_EQ(source.last_error, kHttpErrorConnectionError);
  EXPECT_EQ(source.poll(ticket, &view), kBlockIoError);  // given up stays given up
  EXPECT_EQ(source.retries, 2u);
  EXPECT_EQ(source.blocks_given_up, 1u);
  EXPECT_TRUE(source.release(ticket));
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 1u + config.retry_limit + 1);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "GET bytes=70000-135535 \"v1\" 503 ") << i;
}

TEST_F(FaultServerTest, CutBodyResumesAtTheFirstMissingByte) {
  ASSERT_TRUE(serve("cut", 300000));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config();
  ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket ticket;
  ASSERT_EQ(source.request(1000, 60000, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
  ASSERT_EQ(view.offset, 1000u);
  ASSERT_EQ(view.bytes, 60000u);
  for (uint32_t i = 0; i < view.bytes; ++i) ASSERT_EQ(view.data[i], fault_byte(1000 + i)) << i;
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  EXPECT_EQ(source.retries, 1u);
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 3u);
  const uint32_t half = 65536 / 2;
  EXPECT_EQ(lines[1], "GET bytes=1000-66535 \"v1\" 206 cut " + std::to_string(half));
  EXPECT_EQ(lines[2], "GET bytes=" + std::to_string(1000 + half) + "-66535 \"v1\" 206 ");
}

// Only a strong tag that fits is echoed, and never in the probe.
TEST_F(FaultServerTest, EntityTagsEchoedOnlyWhenStrongAndWhole) {
  struct Case {
    std::string scenario;
    std::string if_match;
  } cases[] = {{"ok", "\"v1\""}, {"weak", "-"}, {"longtag", "-"}};
  for (const Case& one : cases) {
    ASSERT_TRUE(serve(one.scenario, 200000));
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 1);
    ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
    BlockTicket ticket;
    ASSERT_EQ(source.request(0, 10, &ticket), kBlockPending);
    BlockView view;
    ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
    EXPECT_TRUE(source.release(ticket));
    ASSERT_TRUE(settle(&source));
    std::vector<std::string> lines = server_.lines();
    ASSERT_EQ(lines.size(), 3u) << one.scenario;  // probe, block, read-ahead
    EXPECT_EQ(lines[0], "GET bytes=0-0 - 206 ");
    for (size_t i = 1; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string method, range, if_match;
      in >> method >> range >> if_match;
      EXPECT_EQ(if_match, one.if_match) << one.scenario << ": " << lines[i];
    }
  }
}

// A server without a tag whose answers change their Last-Modified after the
// probe, and which ignores If-Unmodified-Since: the changed date alone fails
// the read for good, so nothing of the other version is mixed in.
TEST_F(FaultServerTest, ChangedModificationDateFailsTheReadWhenTheServerIgnoresIt) {
  ASSERT_TRUE(serve("redated", 200000));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 0);
  ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
  EXPECT_EQ(source.strong_tag, 0);
  EXPECT_STREQ(source.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  BlockTicket ticket;
  ASSERT_EQ(source.request(0, 10, &ticket), kBlockPending);
  BlockView view;
  EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockIoError);
  EXPECT_EQ(source.last_error, kHttpErrorInvalidServerResponse);
  EXPECT_EQ(source.retries, 0u);
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GET bytes=0-65535 - 206 Mon, 01 Jan 2024 00:00:00 GMT");
}

// A server that ignores If-Match and changes the resource after the probe:
// each answer's tag is held against the probe's, on a block's first answer
// and on the answer that resumes a cut block, so a changed one fails the
// read for good (never retried) rather than mixing two versions' bytes.
TEST_F(FaultServerTest, ChangedEntityTagFailsTheReadWhenTheServerIgnoresIfMatch) {
  struct Case {
    const char* scenario;
    uint64_t good_offset;  // a read before the change, or UINT64_MAX
    uint64_t offset;       // the read that meets the changed resource
    uint32_t length;
    uint32_t retries;
  } cases[] = {
      {"retag=2", UINT64_MAX, 0, 10, 0},  // the first block after the probe
      {"retag=3", 0, 70000, 10, 0},       // a later block
      {"cutretag", UINT64_MAX, 1000, 60000, 1},  // the resumed half of a cut block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(serve(c.scenario, 300000));
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 0);
    ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
    BlockTicket ticket;
    BlockView view;
    if (c.good_offset != UINT64_MAX) {
      ASSERT_EQ(source.request(c.good_offset, 10, &ticket), kBlockPending);
      ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
      EXPECT_EQ(view.data[0], fault_byte(c.good_offset));
      EXPECT_TRUE(source.release(ticket));
    }
    ASSERT_EQ(source.request(c.offset, c.length, &ticket), kBlockPending);
    EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockIoError);
    EXPECT_EQ(source.last_error, kHttpErrorInvalidServerResponse);
    EXPECT_EQ(source.retries, c.retries);
    EXPECT_TRUE(source.release(ticket));
    ASSERT_TRUE(settle(&source));
  }
}

// Four blocks asked for at once over a limit of two connections: the server
// never answers more than two at a time, and all four arrive.
TEST_F(FaultServerTest, ConnectionsPerServerAreLimited) {
  ASSERT_TRUE(serve("slow", 4 * 65536));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config();
  config.connections_per_server = 2;
  ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket tickets[4];
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(source.request(i * 65536ull, 100, &tickets[i]), kBlockPending);
  for (BlockTicket ticket : tickets) {
    BlockView view;
    EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
    EXPECT_TRUE(source.release(ticket));
  }
  ASSERT_TRUE(settle(&source));
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 5u);
  int most = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    most = std::max(most, std::atoi(lines[i].substr(lines[i].rfind(' ') + 1).c_str()));
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
}

TEST_F(FaultServerTest, ExtraHeadersGoWithEveryRequest) {
  ASSERT_TRUE(serve("ok", 100000));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config();
  config.extra_headers = "X-Velio-Test: 1\r\nX-Other: 2";
  ASSERT_EQ(http_block_source_open(&source, server_.url().c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket ticket;
  ASSERT_EQ(source.request(50000, 10, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_NE(line.find(" extra"), std::string::npos) << line;
}

// A user name and password in the URL are dropped, never sent.
TEST_F(FaultServerTest, UrlCredentialsAreNeverSent) {
  ASSERT_TRUE(serve("ok", 100000));
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config();
  std::string url = "http://viewer:secret@127.0.0.1:" + std::to_string(server_.port) + "/media.bin?q=1";
  ASSERT_EQ(http_block_source_open(&source, url.c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket ticket;
  ASSERT_EQ(source.request(99990, 10, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
  EXPECT_EQ(view.data[9], fault_byte(99999));
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  EXPECT_EQ(std::strstr(source.path, "secret"), nullptr);
  std::vector<std::string> lines = server_.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("auth"), std::string::npos) << line;
}

TEST_F(FaultServerTest, OpenRefusalsTable) {
  ASSERT_TRUE(serve("ok", 5000));
  std::string url = server_.url();
  std::string long_path = "http://127.0.0.1/" + std::string(2100, 'p');
  std::string long_headers = "X-Long: " + std::string(4100, 'h');
  struct Case {
    std::string url;
    const char* headers;
    uint32_t block_bytes;
    uint8_t result;
  } cases[] = {
      {url, "X-Velio-Test: 1\r\nrange: bytes=0-1", 65536, kHttpBadArgument},
      {url, "HOST: elsewhere", 65536, kHttpBadArgument},
      {url, "If-Match: \"x\"", 65536, kHttpBadArgument},
      {url, "X-Velio-Test: 1\r\nif-unmodified-since: Mon, 01 Jan 2024 00:00:00 GMT", 65536, kHttpBadArgument},
      {url, long_headers.c_str(), 65536, kHttpTooLong},
      {long_path, nullptr, 65536, kHttpTooLong},
      {"ftp://127.0.0.1/media.bin", nullptr, 65536, kHttpBadArgument},
      {"not a url", nullptr, 65536, kHttpBadArgument},
      {"", nullptr, 65536, kHttpBadArgument},
      {url, nullptr, 4095, kHttpBadArgument},
      {url, "X-Velio-Test: 1", 65536, kHttpOpened},
  };
  for (const Case& one : cases) {
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config(one.block_bytes);
    config.extra_headers = one.headers;
    EXPECT_EQ(http_block_source_open(&source, one.url.c_str(), &memory.arena, &config), one.result)
        << one.url.substr(0, 40) << " " << (one.headers ? std::string(one.headers).substr(0, 40) : "");
  }
  // A cancel flag set before the probe answers abandons the open.
  TestArena memory;
  HttpBlockSource source;
  std::atomic<uint8_t> cancel{1};
  HttpBlockSourceConfig config = small_config();
  config.cancel_flag = &cancel;
  EXPECT_EQ(http_block_source_open(&source, url.c_str(), &memory.arena, &config), kHttpCancelled);
  EXPECT_EQ(source.session.state, nullptr);
}

// ---- nginx ------------------------------------------------------------------

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::NginxServer();
    started_ = server_->start(test::sources_scratch("nginx"));
    if (!started_) return;
    data_.resize(3 * 1024 * 1024 + 777);
    std::mt19937 random(77);
    for (uint8_t& byte : data_) byte = static_cast<uint8_t>(random());
    std::ofstream(server_->root + "/data.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
    std::ofstream(server_->root + "/slow/big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
  }
  static void TearDownTestSuite() {
    server_->stop();
    test::remove_scratch(server_->prefix);
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << "nginx did not start"; }

  // nginx writes a line once it has sent its answer, so a client can have
  // its bytes before the line is there: wait for `at_least` lines.
  std::vector<test::AccessLine> log_for(const std::string& uri, size_t at_least = 0) {
    std::vector<test::AccessLine> out;
    for (const auto end = test::wait_end(); test::before(end);) {
      out.clear();
      for (const test::AccessLine& line : test::parse_access_log(server_->access_log)) {
        if (line.uri == uri) out.push_back(line);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  static test::NginxServer* server_;
  static bool started_;
  static std::vector<uint8_t> data_;
};

test::NginxServer* NginxTest::server_ = nullptr;
bool NginxTest::started_ = false;
std::vector<uint8_t> NginxTest::data_;

// Random ranges over http and then https, byte for byte against the file;
// afterwards nginx's log must show exactly the GETs and bytes the source
// counted, every one but the probe carrying nginx's own entity tag.
TEST_F(NginxTest, RandomRangesMatchTheFileAndTheAccessLog) {
  for (bool secure : {false, true}) {
    std::string uri = secure ? "/data.bin?over=https" : "/data.bin";
    size_t before = log_for("/data.bin").size();
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config(256 * kKiB, 8, 2);
    config.overlap_bytes = 32 * kKiB;
    config.read_chunk_bytes = 64 * kKiB;
    config.ca_file = server_->certs.ca.c_str();
    ASSERT_EQ(http_block_source_open(&source, server_->url(uri, secure).c_str(), &memory.arena, &config),
              kHttpOpened)
        << source.last_error;
    ASSERT_EQ(source.size(), data_.size());
    ASSERT_TRUE(source.strong_tag);
    std::mt19937_64 random(secure ? 2 : 1);
    std::vector<BlockTicket> held;
    for (int round = 0; round < 150; ++round) {
      uint64_t offset = random() % data_.size();
      uint32_t length = 1 + static_cast<uint32_t>(random() % (round % 5 == 0 ? source.max_request() : 4096));
      if (length > data_.size() - offset) length = static_cast<uint32_t>(data_.size() - offset);
      if (round % 3 == 0 && offset + 300 * kKiB < data_.size()) offset += 200 * kKiB;  // walk on, into read-ahead
      BlockTicket ticket;
      BlockStatus status = source.request(offset, length, &ticket);
      if (status == kBlockBusy) {
        for (BlockTicket t : held) EXPECT_TRUE(source.release(t));
        held.clear();
        // Busy is transient: every block may still be in flight.
        for (const auto end = test::wait_end();
             test::before(end) && (status = source.request(offset, length, &ticket)) == kBlockBusy;) {

          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ASSERT_EQ(status, kBlockPending) << offset << "+" << length;
      BlockView view;
      ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady) << source.last_error;
      ASSERT_EQ(view.offset, offset);
      ASSERT_EQ(view.bytes, length);
      ASSERT_EQ(std::memcmp(view.data, data_.data() + offset, length), 0) << offset << "+" << length;
      if (random() % 4 == 0) {
        held.push_back(ticket);
      } else {
        EXPECT_TRUE(source.release(ticket));
      }
    }
    for (BlockTicket t : held) EXPECT_TRUE(source.release(t));
    ASSERT_TRUE(settle(&source));
    EXPECT_GT(source.cache_hits, 0u);
    EXPECT_GT(source.read_ahead_requests, 0u);
    EXPECT_EQ(source.retries, 0u);
    uint32_t sent = source.range_requests_sent;
    uint64_t received = source.bytes_received.load();
    std::string tag = source.entity_tag;

    std::vector<test::AccessLine> lines = log_for("/data.bin", before + 1 + sent);
    ASSERT_EQ(lines.size() - before, 1u + sent) << (secure ? "https" : "http");
    uint64_t logged_bytes = 0;
    for (size_t i = before; i < lines.size(); ++i) {
      logged_bytes += lines[i].bytes;
      EXPECT_EQ(lines[i].status, 206);
      if (i == before) {
        EXPECT_EQ(lines[i].range, "bytes=0-0");
        EXPECT_EQ(lines[i].if_match, "");
      } else {
        EXPECT_EQ(lines[i].if_match, tag);
      }
    }
    EXPECT_EQ(logged_bytes, 1 + received);
  }
}

TEST_F(NginxTest, ChangedResourceAnswers412AndIsNotRetried) {
  std::string path = server_->root + "/changing.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), 1024 * 1024);
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 0);
  ASSERT_EQ(http_block_source_open(&source, server_->url("/changing.bin").c_str(), &memory.arena, &config),
            kHttpOpened);
  BlockTicket ticket;
  ASSERT_EQ(source.request(0, 100, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
  EXPECT_TRUE(source.release(ticket));
  // nginx's tag is the modification time and the size: move the time on.
  utimbuf times{time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  ASSERT_EQ(source.request(500 * kKiB, 100, &ticket), kBlockPending);
  EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockIoError);
  EXPECT_EQ(source.last_http_status, 412u);
  EXPECT_EQ(source.retries, 0u);
  EXPECT_EQ(source.blocks_given_up, 1u);
  EXPECT_EQ(http_block_source_pump(&source, 4), 0u);
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  std::vector<test::AccessLine> lines = log_for("/changing.bin", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].status, 412);
}

// Without a strong tag (nginx with etag off) the probe's modification date
// is pinned: a file replaced mid-stream by one of the same size under a new
// date answers 412 and is never mixed in.
TEST_F(NginxTest, ReplacedResourceWithoutEntityTagAnswers412) {
  const std::string path = server_->root + "/untagged/replaced.bin";
  const uint32_t size = 1024 * 1024;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), size);
  utimbuf before{time(nullptr) - 1000, time(nullptr) - 1000};
  ASSERT_EQ(utime(path.c_str(), &before), 0);
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 0);
  ASSERT_EQ(http_block_source_open(&source, server_->url("/untagged/replaced.bin").c_str(), &memory.arena, &config),
            kHttpOpened);
  EXPECT_EQ(source.strong_tag, 0);
  ASSERT_NE(source.last_modified[0], '\0');
  BlockTicket ticket;
  ASSERT_EQ(source.request(0, 100, &ticket), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, ticket, &view), kBlockReady);
  EXPECT_EQ(std::memcmp(view.data, data_.data(), 100), 0);
  EXPECT_TRUE(source.release(ticket));
  // Another file of the same size moved into its place, as an upload does.
  std::ofstream(path + ".new", std::ios::binary).write(reinterpret_cast<const char*>(data_.data()) + size, size);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  ASSERT_EQ(source.request(500 * kKiB, 100, &ticket), kBlockPending);
  EXPECT_EQ(wait_ready(&source, ticket, &view), kBlockIoError);
  EXPECT_EQ(source.last_http_status, 412u);
  EXPECT_EQ(source.retries, 0u);
  EXPECT_EQ(source.blocks_given_up, 1u);
  EXPECT_TRUE(source.release(ticket));
  ASSERT_TRUE(settle(&source));
  std::vector<test::AccessLine> lines = log_for("/untagged/replaced.bin", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].if_unmodified_since, "") << "the probe carries no condition";
  EXPECT_EQ(lines[1].if_unmodified_since, source.last_modified);
  EXPECT_EQ(lines[1].if_match, "");
  EXPECT_EQ(lines[2].status, 412);
}

// A range that runs from one ready block into the next is copied from the
// two, byte for byte, and nothing is fetched for it; while either is still
// on its way, it is fetched as before.
TEST_F(NginxTest, RangeAcrossTwoReadyBlocksIsCopiedNotFetched) {
  TestArena memory;
  HttpBlockSource source;
  HttpBlockSourceConfig config = small_config(64 * kKiB, 4, 0);
  ASSERT_EQ(http_block_source_open(&source, server_->url("/data.bin").c_str(), &memory.arena, &config), kHttpOpened);
  BlockTicket first, second, across;
  BlockView view;
  ASSERT_EQ(source.request(0, 100, &first), kBlockPending);
  ASSERT_EQ(source.request(64 * kKiB, 100, &second), kBlockPending);
  ASSERT_EQ(wait_ready(&source, first, &view), kBlockReady);
  ASSERT_EQ(wait_ready(&source, second, &view), kBlockReady);
  ASSERT_TRUE(settle(&source));
  const uint32_t sent = source.range_requests_sent;
  ASSERT_EQ(source.request(60 * kKiB, 10 * kKiB, &across), kBlockPending);
  EXPECT_EQ(source.range_requests_sent, sent);
  EXPECT_EQ(source.stitched, 1u);
  ASSERT_EQ(wait_ready(&source, across, &view), kBlockReady);
  EXPECT_EQ(view.offset, 60 * kKiB);
  ASSERT_EQ(view.bytes, 10 * kKiB);
  EXPECT_EQ(std::memcmp(view.data, data_.data() + 60 * kKiB, 10 * kKiB), 0);
  for (BlockTicket t : {first, second, across}) EXPECT_TRUE(source.release(t));
  // Then: the copy is a block of its own, a cache hit when asked again; past
  // the second block's end nothing is there to copy from.
  struct Case {
    uint32_t offset, length, sends;
  } cases[] = {{61 * kKiB, 4 * kKiB, 0}, {124 * kKiB, 8 * kKiB, 1}};
  for (const Case& one : cases) {
    ASSERT_EQ(source.request(one.offset, one.length, &across), kBlockPending);
    EXPECT_EQ(source.range_requests_sent, sent + one.sends) << one.offset;
    EXPECT_EQ(source.stitched, 1u);
    ASSERT_EQ(wait_ready(&source, across, &view), kBlockReady);
    EXPECT_EQ(std::memcmp(view.data, data_.data() + one.offset, one.length), 0) << one.offset;
    EXPECT_TRUE(source.release(across));
  }
  ASSERT_TRUE(settle(&source));
}

TEST_F(NginxTest, CertificatesAndRedirectsTable) {
  struct Case {
    std::string url;
    bool trust_ca;
    const char* headers;
    uint8_t result;
    uint32_t error;
    uint32_t status;
  } cases[] = {
      {server_->url("/data.bin", true), true, nullptr, kHttpOpened, 0, 206},
      {"https://localhost:" + std::to_string(server_->https_port) + "/data.bin", true, nullptr, kHttpOpened, 0, 206},
      {"https://127.0.0.1:" + std::to_string(server_->wrong_port) + "/data.bin", true, nullptr, kHttpFailed,
       kHttpErrorSecureFailure, 0},
      {server_->url("/data.bin", true), false, nullptr, kHttpFailed, kHttpErrorSecureFailure, 0},
      {server_->url("/moved"), false, nullptr, kHttpOpened, 0, 206},
      {server_->url("/moved"), false, "X-Velio-Test: 1", kHttpFailed, kHttpErrorInvalidServerResponse, 301},
      {server_->url("/to-http", true), true, nullptr, kHttpFailed, kHttpErrorRedirectFailed, 0},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved != nullptr ? saved : "";
  unsetenv("SSL_CERT_FILE");
  for (const Case& one : cases) {
    TestArena memory;
    HttpBlockSource source;
    HttpBlockSourceConfig config = small_config();
    config.extra_headers = one.headers;
    config.ca_file = one.trust_ca ? server_->certs.ca.c_str() : nullptr;
    EXPECT_EQ(http_block_source_open(&source, one.url.c_str(), &memory.arena, &config), one.result) << one.url;
    EXPECT_EQ(source.last_error, one.error) << one.url;
    EXPECT_EQ(source.last_http_status, one.status) << one.url;
    if (one.result == kHttpOpened) {
      EXPECT_EQ(source.size(), data_.size());
    }
  }
  if (saved != nullptr) setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
}

TEST_F(NginxTest, RequestResultsTable) {
  TestArena memory;
  HttpBlockSource source;
  BlockTicket ticket;
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockNotOpen);
  HttpBlockSourceConfig config = small_config(64 * kKiB, 2, 0);
  ASSERT_EQ(http_block_source_open(&source, server_->url("/data.bin").c_str(), &memory.arena, &config), kHttpOpened);
  const uint64_t size = source.size();
  EXPECT_EQ(source.request(0, 0, &ticket), kBlockEmpty);
  EXPECT_EQ(source.request(size, 1, &ticket), kBlockOutOfRange);
  EXPECT_EQ(source.request(size - 10, 11, &ticket), kBlockOutOfRange);
  EXPECT_EQ(source.request(0, 64 * kKiB + 1, &ticket), kBlockTooLong);
  EXPECT_EQ(ticket.index, kNoTicket);

  // The last byte; then a request inside the ready block sends nothing.
  BlockTicket last;
  ASSERT_EQ(source.request(size - 1, 1, &last), kBlockPending);
  BlockView view;
  ASSERT_EQ(wait_ready(&source, last, &view), kBlockReady);
  EXPECT_EQ(view.data[0], data_[size - 1]);
  uint32_t sent = source.range_requests_sent;
  BlockTicket again;
  ASSERT_EQ(source.request(size - 1, 1, &again), kBlockPending);
  EXPECT_EQ(source.range_requests_sent, sent);
  EXPECT_EQ(source.cache_hits, 1u);
  EXPECT_EQ(source.poll(again, &view), kBlockReady);
  EXPECT_TRUE(source.release(again));
  EXPECT_FALSE(source.release(again));
  EXPECT_EQ(source.poll(again, &view), kBlockStale);

  // Both blocks held: a range neither covers is busy.
  BlockTicket first;
  ASSERT_EQ(source.request(0, 10, &first), kBlockPending);
  EXPECT_EQ(source.request(1024 * 1024, 10, &ticket), kBlockBusy);
  EXPECT_EQ(http_block_source_close(&source), 2);
  ASSERT_EQ(wait_ready(&source, first, &view), kBlockReady);
  EXPECT_TRUE(source.release(first));
  EXPECT_TRUE(source.release(last));

  source.tickets_issued = 0xFFFFFFFFu;
  EXPECT_EQ(source.request(0, 10, &ticket), kBlockTooLong);
  ASSERT_TRUE(settle(&source));
  EXPECT_EQ(http_block_source_close(&source), 0);
  EXPECT_EQ(source.request(0, 1, &ticket), kBlockNotOpen);
}

// Transfers still running when the source goes: cancel answers closed, and
// the destructor returns only once the transport has let go of every block.
TEST_F(NginxTest, CancelAndDestroyWithTransfersInFlight) {
  TestArena memory;
  for (int pass = 0; pass < 3; ++pass) {
    auto* source = new HttpBlockSource();
    HttpBlockSourceConfig config = small_config(512 * kKiB, 6, 2);
    ASSERT_EQ(http_block_source_open(source, server_->url("/slow/big.bin").c_str(), &memory.arena, &config),
              kHttpOpened);
    BlockTicket tickets[3];
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(source->request(i * 1024 * 1024, 100000, &tickets[i]), kBlockPending);
    if (pass == 0) {
      http_block_source_cancel(source);
      BlockTicket refused;
      EXPECT_EQ(source->request(0, 1, &refused), kBlockClosed);
      BlockView view;
      BlockStatus status = source->poll(tickets[2], &view);
      EXPECT_TRUE(status == kBlockClosed || status == kBlockIoError) << static_cast<int>(status);
    }
    auto start = std::chrono::steady_clock::now();
    delete source;  // tickets still held: they are not waited for
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    core::arena_reset(&memory.arena);
  }
}

}  // namespace
}  // namespace media::platform::windows
