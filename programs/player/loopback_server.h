// The loopback HTTP/1.1 range server of the player's tests: serves one file
// from memory on 127.0.0.1 (HEAD and GET, whole or a byte range, keep-alive,
// pipelined requests in order) and can be told to delay answers, pace bodies,
// refuse requests, cut bodies short or demand a bearer token.
//
// Threads: the caller's thread initialises, sets the token and starts; then
// only the knobs (atomic stores) and the counters (atomic loads) are shared
// with the one serving thread, which does all socket work and never blocks
// for more than its 1 ms poll. Nothing is allocated after the start.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform/net/net.h"
#include "engine/platform/thread/thread.h"

namespace media::program {

inline constexpr uint32_t kLoopbackConnections = 32;
inline constexpr uint32_t kLoopbackRequestBytes = 8192;  // at most 8,191 held
inline constexpr uint32_t kLoopbackHeadBytes = 512;
inline constexpr uint32_t kLoopbackTokenBytes = 64;
inline constexpr uint64_t kLoopbackNoCut = ~0ull;

// Serving thread only.
struct LoopbackConnection {
  platform::NetSocket socket;  // kNetInvalidSocket = free slot
  char request[kLoopbackRequestBytes];  // received, always terminated
  char head[kLoopbackHeadBytes];
  uint32_t received;
  uint32_t head_length;
  uint32_t head_sent;
  uint64_t body_position;  // next byte of the file to send
  uint64_t body_end;       // exclusive
  uint64_t cut_position;   // kLoopbackNoCut = none
  int64_t due_ms;          // the response starts at this time
  int64_t last_paced_ms;   // time of the last paced send
  uint8_t busy;            // a response is prepared and not yet finished
  uint8_t close_after;     // "Connection: close" was asked
};
static_assert(sizeof(LoopbackConnection) == 8768);
static_assert(offsetof(LoopbackConnection, body_position) == 8720);

struct LoopbackServer {
  // Knobs: any thread, relaxed stores; the serving thread reads them per use.
  std::atomic<uint32_t> latency_ms;     // every response starts this long after its request
  std::atomic<uint32_t> rate;           // body bytes per ms; 0 = as fast as the socket takes
  std::atomic<uint8_t> ranges;          // honour "Range"; 0 = always the whole file
  std::atomic<uint32_t> cuts_left;      // GET bodies still to cut short, taken by CAS
  std::atomic<uint32_t> cut_length;     // where a cut body stops, from its first byte
  std::atomic<uint32_t> refusals_left;  // GETs still to answer 503, taken by CAS
  std::atomic<uint8_t> authorisation;   // require "Authorization: Bearer <token>"
  std::atomic<uint8_t> second_version;  // entity tag "fixture-v2" instead of "fixture-v1"
  // Counters: serving thread increments, any thread reads (relaxed).
  std::atomic<uint32_t> unauthorised;
  std::atomic<uint32_t> get_requests;
  std::atomic<uint32_t> head_requests;
  std::atomic<uint32_t> precondition_failures;
  std::atomic<uint64_t> bytes_sent;
  // Set before the start, immutable while the thread runs.
  char token[kLoopbackTokenBytes];  // terminated; default "quietfog-amber"
  uint32_t token_length;
  const uint8_t* file;  // the served image, borrowed for the server's life
  uint64_t file_size;
  platform::NetSocket listener;
  uint16_t port;
  uint8_t network_started;
  uint8_t thread_running;
  std::atomic<uint8_t> stop;  // read once per pass by the serving thread
  platform::Thread thread;
  LoopbackConnection connections[kLoopbackConnections];
};
static_assert(offsetof(LoopbackServer, connections) == 248);

// Defaults: no latency, no rate, ranges honoured, no cuts or refusals, no
// authorisation, token "quietfog-amber", all slots free.
void loopback_server_init(LoopbackServer* server);

// Sets the bearer token (before the start); false when empty or longer than
// 63 bytes.
bool loopback_server_set_token(LoopbackServer* server, const char* token);

// Listens on 127.0.0.1 at a port the system chooses (then in server->port)
// and starts the serving thread over `file` (borrowed until the shutdown).
// false when a step fails or the server already runs; what was made stays
// for the shutdown to close.
bool loopback_server_start(LoopbackServer* server, const uint8_t* file, uint64_t size);

// Stops and joins the thread, closes every connection and the listener.
// Harmless twice and on a server never started.
void loopback_server_shutdown(LoopbackServer* server);

// The program-wide server: made on first use with its shutdown registered
// for program exit.
LoopbackServer* loopback_server_program();

}  // namespace media::program
