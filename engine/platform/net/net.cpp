/*
 * Wraps non-blocking IPv4 TCP sockets so that a server can run many connections from one polling
 * loop. A listener comes from net_listen_loopback, net_poll tells which sockets are worth trying,
 * and accept, receive and send then either move something or answer kNetWouldBlock. The socket
 * calls reset their output arguments on entry and turn errno into a status at the point of
 * failure; no state is kept between calls.
 */
#include "engine/platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/status.h"

namespace media::platform {

namespace {

bool set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

bool net_library_start() { return true; }

void net_library_stop() {}

bool net_listen_loopback(NetSocket* listener, uint16_t* port, uint32_t* os_error) {
  *listener = kNetInvalidSocket;
  *port = 0;
  *os_error = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 lets the system choose, so getsockname must run after bind to learn the number. The
  // chain stops at the first failure, leaving its errno for the status below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !set_non_blocking(fd)) {
    *os_error = status_from_errno(errno);
    // Closing comes after errno is read, since close may overwrite it.
    close(fd);
    return false;
  }
  *listener = fd;
  *port = ntohs(address.sin_port);
  return true;
}

NetResult net_accept(NetSocket listener, NetSocket* connection, uint32_t* os_error) {
  *connection = kNetInvalidSocket;
  *os_error = 0;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // ECONNABORTED means a peer gave up while still queued; the listener is still good, so the
    // caller just tries later.
    if (would_block(errno) || errno == EINTR || errno == ECONNABORTED) return kNetWouldBlock;
    *os_error = status_from_errno(errno);
    return kNetError;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  *connection = fd;
  return kNetOk;
}

NetResult net_receive(NetSocket socket, void* buffer, uint64_t capacity, uint64_t* received, uint32_t* os_error) {
  *received = 0;
  *os_error = 0;
  ssize_t n = recv(socket, buffer, capacity, 0);
  if (n > 0) {
    *received = static_cast<uint64_t>(n);
    return kNetOk;
  }
  // A zero-byte request also returns 0, so only with a non-zero capacity does this mean that the
  // peer closed.
  if (n == 0) return capacity == 0 ? kNetWouldBlock : kNetClosed;
  if (would_block(errno) || errno == EINTR) return kNetWouldBlock;
  *os_error = status_from_errno(errno);
  return kNetError;
}

NetResult net_send(NetSocket socket, const void* data, uint64_t count, uint64_t* sent, uint32_t* os_error) {
  *sent = 0;
  *os_error = 0;
  // MSG_NOSIGNAL: a peer that has gone answers EPIPE instead of killing the
  // process with SIGPIPE.
  ssize_t n = send(socket, data, count, MSG_NOSIGNAL);
  if (n > 0) {
    *sent = static_cast<uint64_t>(n);
    return kNetOk;
  }
  if (n == 0) return kNetWouldBlock;
  if (would_block(errno) || errno == EINTR) return kNetWouldBlock;
  *os_error = status_from_errno(errno);
  return kNetError;
}

void net_close(NetSocket* socket) {
  if (*socket != kNetInvalidSocket) close(*socket);
  *socket = kNetInvalidSocket;
}

int32_t net_poll(NetPollEntry* entries, uint32_t count, uint32_t timeout_ms) {
  // One pollfd per entry, in a fixed block: callers poll a few dozen.
  constexpr uint32_t kMost = 128;
  pollfd fds[kMost];
  uint32_t n = count < kMost ? count : kMost;
  for (uint32_t i = 0; i < n; ++i) {
    // An entry that wants nothing keeps events at 0 and is left out, since poll would otherwise
    // still report hang-ups on it.
    short events = 0;
    if (entries[i].want_read) events |= POLLIN;
    if (entries[i].want_write) events |= POLLOUT;
    // A negative descriptor is ignored by poll.
    fds[i] = pollfd{entries[i].socket == kNetInvalidSocket || events == 0 ? -1 : entries[i].socket, events, 0};
    entries[i].readable = 0;
    entries[i].writable = 0;
  }
  int ready = poll(fds, n, static_cast<int>(timeout_ms));
  // An interrupted wait counts as a time-out; the ready flags were already cleared above.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  for (uint32_t i = 0; i < n; ++i) {
    short got = fds[i].revents;
    // A hang-up or error wakes whichever directions were wanted, so the caller's next receive or
    // send finds out the cause.
    if (got & (POLLIN | POLLHUP | POLLERR)) entries[i].readable = entries[i].want_read;
    if (got & (POLLOUT | POLLERR | POLLHUP)) entries[i].writable = entries[i].want_write;
  }
  return ready;
}

}  // namespace media::platform
