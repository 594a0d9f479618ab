// Loopback servers for the HTTP source's suites: nginx with a configuration
// written into the build tree (http, https with a CA made here, https with a
// certificate for another host), and the scripted fault server. Each is
// started by the test, listens only on 127.0.0.1, and is stopped by its pid.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/core/test_support.h"

namespace media::test {

inline std::string sources_scratch(const std::string& leaf) {
  std::string dir = std::string(VELIO_FIXTURE_DIR) + "/../sources_scratch/" + leaf + "_" + std::to_string(getpid());
  std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(command.c_str()) != 0) return "";
  return dir;
}

inline void remove_scratch(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

inline uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Waits for `port` to take connections; gives up early when `server` (if
// given) has exited, as a server whose port another test took in the
// meantime does.
inline bool wait_for_port(uint16_t port, int timeout_ms, pid_t server = -1) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (server > 0 && waitpid(server, nullptr, WNOHANG) == server) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts `argv` with its stdout on a pipe (when `out_fd` is given).
inline pid_t spawn(const std::vector<std::string>& argv, int* out_fd) {
  int pipe_fds[2] = {-1, -1};
  if (out_fd != nullptr && pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd != nullptr) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (out_fd != nullptr) {
    close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  return pid;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A CA, a certificate for localhost and 127.0.0.1 signed by it, and one for
// another host name signed by the same CA.
struct TestCertificates {
  std::string ca;
  std::string good_cert, good_key;
  std::string wrong_cert, wrong_key;
};

inline bool make_certificates(const std::string& dir, TestCertificates* out) {
  out->ca = dir + "/ca.pem";
  out->good_cert = dir + "/good.pem";
  out->good_key = dir + "/good.key";
  out->wrong_cert = dir + "/wrong.pem";
  out->wrong_key = dir + "/wrong.key";
  std::string q = " >/dev/null 2>&1";
  if (!shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velio-test-ca -keyout '" + dir +
             "/ca.key' -out '" + out->ca + "'" + q)) {
    return false;
  }
  for (auto [name, san, cert, key] :
       {std::tuple<std::string, std::string, std::string, std::string>{"good", "DNS:localhost,IP:127.0.0.1",
                                                                       out->good_cert, out->good_key},
        {"wrong", "DNS:wrong.example", out->wrong_cert, out->wrong_key}}) {
    std::string ext = dir + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    if (!shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout '" + key + "' -out '" + dir +
               "/" + name + ".csr'" + q) ||
        !shell("openssl x509 -req -days 2 -in '" + dir + "/" + name + ".csr' -CA '" + out->ca + "' -CAkey '" + dir +
               "/ca.key' -CAcreateserial -extfile '" + ext + "' -out '" + cert + "'" + q)) {
      return false;
    }
  }
  return true;
}

// nginx serving `root` on three loopback ports: http, https with the good
// certificate, https with the wrong-host one. /slow/ is rate limited so that
// transfers stay in flight; /untagged/ sends no entity tag; /moved and
// /to-http redirect.
struct NginxServer {
  std::string prefix;
  std::string root;
  std::string access_log;
  TestCertificates certs;
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  uint16_t wrong_port = 0;
  pid_t pid = -1;

  bool start(const std::string& dir) {
    prefix = dir;
    root = dir + "/www";
    access_log = dir + "/access.log";
    if (!shell("mkdir -p '" + root + "/slow' '" + root + "/untagged' '" + dir + "/logs'") || !make_certificates(dir, &certs)) return false;
    // A free port is free only when asked: a test beside this one may bind
    // it before nginx does, which then exits; it starts again on new ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_once(dir)) return true;
      // Still running: it never answered, and goes. Already reaped: gone.
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) stop_process(pid);
      pid = -1;
    }
    return false;
  }

  bool start_once(const std::string& dir) {
    http_port = free_loopback_port();
    https_port = free_loopback_port();
    wrong_port = free_loopback_port();
    std::ofstream conf(dir + "/nginx.conf");
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\nerror_log " << dir << "/logs/error.log;\npid " << dir
         << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format ranges '$request_method $uri \"$http_range\" \"$http_if_match\" "
         << "\"$http_if_unmodified_since\" $status $body_bytes_sent';\n"
         << "  access_log " << access_log << " ranges;\n"
         << "  client_body_temp_path " << dir << "/tmp_body;\n  proxy_temp_path " << dir
         << "/tmp_proxy;\n  fastcgi_temp_path " << dir << "/tmp_fcgi;\n  uwsgi_temp_path " << dir
         << "/tmp_uwsgi;\n  scgi_temp_path " << dir << "/tmp_scgi;\n"
         << "  keepalive_requests 1000;\n"
         << "  server {\n    listen 127.0.0.1:" << http_port << ";\n    root " << root << ";\n"
         << "    location /slow/ { limit_rate 200k; }\n"
         << "    location /untagged/ { etag off; }\n"
         << "    location = /moved { return 301 /data.bin; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << https_port << " ssl;\n    root " << root << ";\n"
         << "    ssl_certificate " << certs.good_cert << ";\n    ssl_certificate_key " << certs.good_key << ";\n"
         << "    location = /to-http { return 302 http://127.0.0.1:" << http_port << "/data.bin; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << wrong_port << " ssl;\n    root " << root << ";\n"
         << "    ssl_certificate " << certs.wrong_cert << ";\n    ssl_certificate_key " << certs.wrong_key << ";\n  }\n"
         << "}\n";
    conf.close();
    pid = spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"}, nullptr);
    // The ports could answer for another test's server: this one must still
    // be running once they do.
    return wait_for_port(http_port, kWaitLimitMs, pid) && wait_for_port(https_port, kWaitLimitMs, pid) &&
           wait_for_port(wrong_port, kWaitLimitMs, pid) && waitpid(pid, nullptr, WNOHANG) == 0;
  }

  std::string url(const std::string& path, bool secure = false) const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(secure ? https_port : http_port) +
           path;
  }

  void stop() {
    stop_process(pid);
    pid = -1;
  }
};

// One parsed line of the access log.
struct AccessLine {
  std::string method, uri, range, if_match, if_unmodified_since;
  int status = 0;
  uint64_t bytes = 0;
};

inline std::vector<AccessLine> parse_access_log(const std::string& path) {
  std::vector<AccessLine> out;
  for (const std::string& line : read_lines(path)) {
    AccessLine entry;
    std::istringstream in(line);
    in >> entry.method >> entry.uri;
    auto quoted = [&in]() {
      std::string value;
      in >> std::ws;
      if (in.get() != '"') return value;
      std::getline(in, value, '"');
      // nginx writes a quote inside a logged value as \x22.
      for (size_t at = value.find("\\x22"); at != std::string::npos; at = value.find("\\x22")) {
        value.replace(at, 4, "\"");
      }
      return value == "-" ? std::string() : value;
    };
    entry.range = quoted();
    entry.if_match = quoted();
    entry.if_unmodified_since = quoted();
    in >> entry.status >> entry.bytes;
    out.push_back(entry);
  }
  return out;
}

// The scripted fault server (fault_server.py) for one scenario; it writes one
// line per request it answers to its log and exits on its own after a while.
struct FaultServer {
  uint16_t port = 0;
  pid_t pid = -1;
  std::string log;

  bool start(const std::string& dir, const std::string& scenario, uint64_t size) {
    log = dir + "/fault_" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    int out = -1;
    pid = spawn({VELIO_SYSTEM_PYTHON, std::string(VELIO_SOURCE_DIR) + "/tests/sources/fault_server.py", scenario,
                 std::to_string(size), log},
                &out);
    if (pid <= 0) return false;
    // The port comes as one line; the pipe may hand it over in pieces.
    char buffer[32] = {};
    size_t got = 0;
    while (got + 1 < sizeof(buffer) && std::memchr(buffer, '\n', got) == nullptr) {
      ssize_t n = read(out, buffer + got, sizeof(buffer) - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out);
    if (std::memchr(buffer, '\n', got) == nullptr) return false;
    port = static_cast<uint16_t>(std::atoi(buffer));
    return port != 0;
  }

  std::string url(const std::string& path = "/media.bin") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::vector<std::string> lines() const { return read_lines(log); }

  void stop() {
    stop_process(pid);
    pid = -1;
  }
};

}  // namespace media::test
