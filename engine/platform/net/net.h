// Stream sockets for loopback servers: a listening socket on 127.0.0.1 with a
// port the system chooses, non-blocking connections with Nagle's algorithm
// off, sends that never raise SIGPIPE, and one poll over many sockets. The
// socket library needs no start here; net_library_start only keeps the
// calling pattern. Codes are Win32-valued (status.h).
#pragma once
#include <cstdint>

namespace media::platform {

using NetSocket = int32_t;
inline constexpr NetSocket kNetInvalidSocket = -1;

enum NetResult : uint32_t {
  kNetOk = 0,         // bytes moved (or a connection taken)
  kNetWouldBlock = 1, // nothing now: try on a later pass
  kNetClosed = 2,     // the peer closed its side (receive of 0 bytes)
  kNetError = 3,      // the connection failed; *os_error says why
};

// Always true; nothing to start on this system.
bool net_library_start();
void net_library_stop();

// A non-blocking TCP socket listening on 127.0.0.1 at a port the system
// chooses (read back into *port), with the largest backlog.
bool net_listen_loopback(NetSocket* listener, uint16_t* port, uint32_t* os_error);

// Takes one pending connection, non-blocking with TCP_NODELAY.
// kNetOk with *connection, kNetWouldBlock when none waits, kNetError.
NetResult net_accept(NetSocket listener, NetSocket* connection, uint32_t* os_error);

// Up to `capacity` bytes; kNetOk with *received > 0, kNetWouldBlock,
// kNetClosed, kNetError.
NetResult net_receive(NetSocket socket, void* buffer, uint64_t capacity, uint64_t* received, uint32_t* os_error);

// Up to `count` bytes (a peer that left gives kNetError, never a signal);
// kNetOk with *sent > 0 (maybe short), kNetWouldBlock, kNetError.
NetResult net_send(NetSocket socket, const void* data, uint64_t count, uint64_t* sent, uint32_t* os_error);

// Closes and sets the socket to kNetInvalidSocket; harmless when invalid.
void net_close(NetSocket* socket);

struct NetPollEntry {
  NetSocket socket;
  uint8_t want_read;
  uint8_t want_write;
  uint8_t readable;  // out: readable, or the peer hung up or failed
  uint8_t writable;  // out
};
static_assert(sizeof(NetPollEntry) == 8);

// Waits at most `timeout_ms` for any wanted readiness of the first 128
// entries (more are never polled); returns the number of
// ready entries (0 on time-out) or -1 when the wait itself failed. Entries
// whose socket is invalid are passed over. Descriptor numbers are not
// limited (no fd_set).
int32_t net_poll(NetPollEntry* entries, uint32_t count, uint32_t timeout_ms);

}  // namespace media::platform
