#include "programs/player/loopback_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/player_program/program_test_support.h"
#include "tests/sources/http_test_servers.h"

namespace media::program {
namespace {

struct Reply {
  int code = 0;
  int exit_status = 0;
  std::string headers;
  std::string body;
  double seconds = 0;

  std::string header(const std::string& name) const {
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string value = line.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
      }
    }
    return "";
  }
};

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default disposition: a send to a peer that left would end the test.
    signal(SIGPIPE, SIG_DFL);
    dir_ = test::program_scratch("loopback");
    ASSERT_FALSE(dir_.empty());
    server_ = std::make_unique<LoopbackServer>();
    loopback_server_init(server_.get());
  }
  void TearDown() override {
    loopback_server_shutdown(server_.get());
    test::remove_tree(dir_);
  }

  void start(size_t size) {
    std::mt19937 random(1234);
    file_.resize(size);
    for (char& c : file_) c = static_cast<char>(random());
    ASSERT_TRUE(loopback_server_start(server_.get(), reinterpret_cast<const uint8_t*>(file_.data()), file_.size()));
    ASSERT_NE(server_->port, 0);
    test::write_bytes(dir_ + "/fixture.bin", file_);
  }

  std::string url(const std::string& path = "/fixture.bin") const {
    return "http://127.0.0.1:" + std::to_string(server_->port) + path;
  }

  Reply curl(const std::string& target, const std::vector<std::string>& headers = {},
             const std::string& extra = "") const {
    std::string command = "curl -s -g --max-time 20 -D '" + dir_ + "/h' -o '" + dir_ + "/b' -w '%{http_code} %{time_total}' " + extra;
    for (const std::string& h : headers) command += " -H '" + h + "'";
    command += " '" + target + "'";
    std::remove((dir_ + "/b").c_str());
    Reply reply;
    std::string out;
    reply.exit_status = test::run_command(command, &out);
    std::istringstream fields(out);
    fields >> reply.code >> reply.seconds;
    reply.headers = test::file_bytes(dir_ + "/h");
    reply.body = test::file_bytes(dir_ + "/b");
    return reply;
  }

  std::string dir_;
  std::string file_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LoopbackServerTest, RangesAsCurlSeesThem) {
  start(1000);
  struct Case {
    const char* range;
    int code;
    const char* content_range;
    uint64_t first;
    uint64_t length;
  };
  const Case cases[] = {
      {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=100-5000", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=100-x", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-4", 416, "bytes */1000", 0, 0},
      {"bytes=abc", 416, "bytes */1000", 0, 0},
      {"bytes=-500", 416, "bytes */1000", 0, 0},  // the minus reads as a sign
      {"bytes=18446744073709551616-", 416, "bytes */1000", 0, 0},
      {"items=1-2", 200, "", 0, 1000},            // not bytes: ignored
      {nullptr, 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range == nullptr ? "no range" : c.range);
    Reply r = curl(url(), c.range == nullptr ? std::vector<std::string>{} : std::vector<std::string>{
                                                                                std::string("Range: ") + c.range});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, file_.substr(c.first, c.length));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
    if (c.code != 416) {
      EXPECT_EQ(r.header("ETag"), "\"fixture-v1\"");
    }
  }
  Reply head = curl(url(), {"Range: bytes=10-19"}, "-I");
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(server_->head_requests.load(), 1u);
  EXPECT_EQ(server_->get_requests.load(), std::size(cases));

  server_->ranges.store(0);
  Reply whole = curl(url(), {"Range: bytes=100-"});
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body, file_);
  EXPECT_EQ(server_->bytes_sent.load(), 3 * 900u + 2u + 3 * 1000u);
}

TEST_F(LoopbackServerTest, PreconditionsAuthorisationAndRefusals) {
  start(1000);
  struct Case {
    const char* if_match;
    int code;
  };
  const Case tags[] = {{"*", 200}, {"\"fixture-v1\"", 200}, {"\"fixture-v2\"", 412}, {"fixture-v1", 412}};
  for (const Case& c : tags) {
    SCOPED_TRACE(c.if_match);
    EXPECT_EQ(curl(url(), {std::string("If-Match: ") + c.if_match}).code, c.code);
  }
  server_->second_version.store(1);
  EXPECT_EQ(curl(url(), {"If-Match: \"fixture-v1\""}).code, 412);
  EXPECT_EQ(curl(url(), {"If-Match: \"fixture-v2\""}).header("ETag"), "\"fixture-v2\"");
  EXPECT_EQ(server_->precondition_failures.load(), 3u);

  server_->authorisation.store(1);
  server_->refusals_left.store(1);
  Reply missing = curl(url("/missing/x"));
  EXPECT_EQ(missing.code, 404);
  Reply redirect = curl(url("/redirect"));
  EXPECT_EQ(redirect.code, 302);
  EXPECT_EQ(redirect.header("Location"), "/fixture.bin");
  EXPECT_EQ(curl(url()).code, 401);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer quietfog-amberXYZ"}).code, 401);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer quietfog-ambe"}).code, 401);
  EXPECT_EQ(curl(url(), {"Authorization: bearer quietfog-amber"}).code, 401);
  EXPECT_EQ(server_->unauthorised.load(), 4u);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer quietfog-amber"}).code, 503);  // the armed refusal
  EXPECT_EQ(server_->refusals_left.load(), 0u);
  Reply admitted = curl(url(), {"authorization:   Bearer quietfog-amber"});
  EXPECT_EQ(admitted.code, 200);
  EXPECT_EQ(admitted.body, file_);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer quietfog-amber"}, "-X POST").code, 405);
}

TEST_F(LoopbackServerTest, TheTokenIsASetting) {
  EXPECT_FALSE(loopback_server_set_token(server_.get(), ""));
  EXPECT_FALSE(loopback_server_set_token(server_.get(), std::string(64, 't').c_str()));
  ASSERT_TRUE(loopback_server_set_token(server_.get(), "river-stone"));
  start(10);
  server_->authorisation.store(1);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer quietfog-amber"}).code, 401);
  EXPECT_EQ(curl(url(), {"Authorization: Bearer river-stone"}).code, 200);
}

TEST_F(LoopbackServerTest, ACutClosesAfterItsBytes) {
  start(1000000);
  server_->cut_length.store(4096);
  server_->cuts_left.store(1);
  Reply cut = curl(url());
  EXPECT_EQ(cut.exit_status, 18);  // curl: the transfer ended short of the announced size
  EXPECT_EQ(cut.header("Content-Length"), "1000000");
  EXPECT_EQ(cut.body, file_.substr(0, 4096));
  Reply ranged = curl(url(), {"Range: bytes=500000-"});
  EXPECT_EQ(ranged.exit_status, 0);
  EXPECT_EQ(ranged.body, file_.substr(500000));
}

// Several requests in one write, answered in order on one connection: the
// ones already buffered must not wait for further bytes. Parsed by Python's
// http.client.
TEST_F(LoopbackServerTest, PipelinedRequestsWithPythonHttpClient) {
  start(5000);
  std::string out;
  int status = test::run_command(test::python() + " " + test::test_script("http_pipeline.py") + " " +
                                     std::to_string(server_->port) + " '" + dir_ + "/fixture.bin'",
                                 &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "206 100\n200 0\n405 0\n206 4000\n200 5000\nclosed\n");
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Everything the server sends until it closes (a close with our bytes still
// unread arrives as a reset); "<open>" when it is still open after 10 s.
std::string read_until_closed(int fd) {
  std::string got;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  return n == 0 || errno == ECONNRESET ? got : got + "<open>";
}

// Headers that fill the request buffer are dropped without an answer; a
// request sent in pieces is answered once complete; the 33rd connection is
// closed at once while 32 are held.
TEST_F(LoopbackServerTest, OversizedPiecemealAndSurplusConnections) {
  start(100);
  int big = connect_loopback(server_->port);
  ASSERT_GE(big, 0);
  std::string oversized = "GET / HTTP/1.1\r\nX: " + std::string(8191, 'x');
  ASSERT_EQ(send(big, oversized.data(), oversized.size(), MSG_NOSIGNAL), static_cast<ssize_t>(oversized.size()));
  EXPECT_EQ(read_until_closed(big), "");
  close(big);

  int slow = connect_loopback(server_->port);
  ASSERT_GE(slow, 0);
  for (const char* piece : {"GET /x HTTP/1.1\r\nRange: by", "tes=90-\r\nConnection: cl", "ose\r\n", "\r\n"}) {
    ASSERT_GT(send(slow, piece, std::strlen(piece), MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string answer = read_until_closed(slow);
  close(slow);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(answer.substr(answer.size() - 10), file_.substr(90));

  std::vector<int> held;
  for (uint32_t i = 0; i < kLoopbackConnections; ++i) held.push_back(connect_loopback(server_->port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all taken into slots
  int surplus = connect_loopback(server_->port);
  ASSERT_GE(surplus, 0);
  EXPECT_EQ(read_until_closed(surplus), "");
  close(surplus);
  close(held.back());
  held.pop_back();
  // The serving thread frees the slot once it sees the close, which a busy
  // machine may hold off: until then a new connection is the surplus one.
  std::string body;
  for (const auto end = test::wait_end(); test::before(end) && (body = curl(url()).body) != file_;) {

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, file_);
  for (int fd : held) close(fd);
}

// nginx serves the same bytes; for ordinary ranges both answer alike.
TEST_F(LoopbackServerTest, OrdinaryRangesAsNginxAnswersThem) {
  start(70000);
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir_ + "/nginx"));
  ASSERT_TRUE(test::shell("cp '" + dir_ + "/fixture.bin' '" + nginx.root + "/fixture.bin'"));
  const char* ranges[] = {nullptr, "bytes=0-99", "bytes=100-", "bytes=69990-80000", "bytes=0-0",
                          "bytes=69999-", "bytes=70000-", "bytes=65536-65600"};
  for (const char* range : ranges) {
    SCOPED_TRACE(range == nullptr ? "no range" : range);
    std::vector<std::string> headers;
    if (range != nullptr) headers.push_back(std::string("Range: ") + range);
    Reply ours = curl(url(), headers);
    Reply theirs = curl(nginx.url("/fixture.bin"), headers);
    EXPECT_EQ(ours.code, theirs.code);
    EXPECT_EQ(ours.header("Content-Range"), theirs.header("Content-Range"));
    // nginx explains a 416 in a page of its own; the bodies that carry the
    // file must agree.
    if (ours.code != 416) {
      EXPECT_EQ(ours.header("Content-Length"), theirs.header("Content-Length"));
      EXPECT_EQ(ours.body, theirs.body);
    }
  }
  nginx.stop();
}

// A client that leaves in the middle of a body costs its slot only: no
// SIGPIPE, and the next client is served.
TEST_F(LoopbackServerTest, AClientLeavingMidBodyIsHarmless) {
  start(8000000);
  server_->rate.store(20000);  // 8 MB take 400 ms: the clients leave long before
  for (int i = 0; i < 3; ++i) {
    Reply gone = curl(url(), {}, "--max-filesize 1 --limit-rate 100k -r 0-");
    (void)gone;
    EXPECT_EQ(curl(url(), {}, "--max-time 2 --range 0-65535 -o /dev/null").exit_status, 0);
  }
  server_->rate.store(0);
  EXPECT_EQ(curl(url()).body, file_);
}

TEST_F(LoopbackServerTest, PacedBodiesTakeTheirTime) {
  start(1000000);
  server_->rate.store(6250);
  server_->latency_ms.store(15);
  Reply r = curl(url());
  EXPECT_EQ(r.body, file_);
  // 1,000,000 bytes at 6,250 a millisecond: 160 ms after the latency; the
  // server's clock counts whole milliseconds, so up to one may be lost.
  EXPECT_GE(r.seconds, 0.015 + 0.159);
}

// The dump tool reads the served clip as it reads the file.
TEST_F(LoopbackServerTest, VelioDumpReadsTheServedClipAsTheFile) {
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/player_program/loopback_clip.mp4";
  ASSERT_TRUE(test::file_exists(path)) << "run tests/fixtures/make.sh first: " << path;
  file_ = test::file_bytes(path);  // outlives the server, which TearDown stops
  ASSERT_TRUE(loopback_server_start(server_.get(), reinterpret_cast<const uint8_t*>(file_.data()), file_.size()));
  server_->latency_ms.store(2);
  const std::string dump = std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_dump samples ";
  std::string local, served;
  ASSERT_EQ(test::run_command(dump + "'" + path + "'", &local), 0);
  ASSERT_GT(local.size(), 1000u);
  EXPECT_EQ(test::run_command(dump + "'" + url("/loopback_clip.mp4") + "'", &served), 0);
  EXPECT_EQ(served, local);
  EXPECT_GT(server_->get_requests.load(), 0u);
}

}  // namespace
}  // namespace media::program
