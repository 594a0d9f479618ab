/*
 * Serves one in-memory byte buffer over HTTP on a loopback socket from a single thread, with knobs
 * that delay the answer, pace the body, cut it short, refuse requests or demand a bearer token.
 * Each pass polls the listener and the connection slots, gathers a request in a slot's buffer,
 * turns it into a response head plus a byte range of the buffer, and sends both in as many pieces
 * as the socket takes. A slot is either idle or busy, and takes its next request only once the
 * last response is out. Knobs and counters are relaxed atomics, while the slots belong to the
 * serving thread as long as it runs. Init comes before start, and the slots are torn down only
 * after the thread has been joined.
 */
#include "programs/player/loopback_server.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"

namespace media::program {

namespace {

using platform::kNetInvalidSocket;

// One byte of the request buffer stays free for the terminator that follows the received bytes.
constexpr uint32_t kRequestLimit = kLoopbackRequestBytes - 1;
// Upper bound of one send call, so a large body goes out in several turns of the send loop.
constexpr uint64_t kLargestSend = 65536;
constexpr char kDefaultToken[] = "quietfog-amber";

// The clock counts in 100 ns units, so 10000 of them make one millisecond: 25000 units become 2
// ms.
int64_t steady_clock_ms() { return platform::clock_now_100ns() / 10000; }

// Closes the connection and returns the slot to its empty state. The free-slot search goes by the
// socket alone, but clearing the rest keeps half a request or an old cut from reaching the next
// connection.
void slot_reset(LoopbackConnection* slot) {
  platform::net_close(&slot->socket);
  slot->request[0] = '\0';
  slot->head[0] = '\0';
  slot->received = 0;
  slot->head_length = 0;
  slot->head_sent = 0;
  slot->body_position = 0;
  slot->body_end = 0;
  slot->cut_position = kLoopbackNoCut;
  slot->due_ms = 0;
  slot->last_paced_ms = 0;
  slot->busy = 0;
  slot->close_after = 0;
}

bool starts_with(const char* text, uint64_t length, const char* prefix) {
  uint64_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// The value of the first line "<name>:" (name in any case) in `text`, with
// the spaces after the colon skipped and the line end cut off; false when no
// line holds the header.
bool header_value(const char* text, uint64_t length, const char* name, const char** value, uint64_t* value_length) {
  uint64_t name_length = std::strlen(name);
  uint64_t line = 0;
  while (line < length) {
    uint64_t end = line;
    while (end < length && text[end] != '\n') ++end;
    // The length test comes first so that the colon looked up behind the name still lies within
    // this line.
    if (end - line > name_length && strncasecmp(text + line, name, name_length) == 0 &&
        text[line + name_length] == ':') {
      uint64_t start = line + name_length + 1;
      while (start < end && text[start] == ' ') ++start;
      uint64_t stop = end;
      while (stop > start && (text[stop - 1] == '\r' || text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
      *value = text + start;
      *value_length = stop - start;
      return true;
    }
    line = end + 1;
  }
  return false;
}

// Takes one from a knob counted down by the serving thread while another
// thread may arm it: a change in between means nothing is taken.
bool take_one(std::atomic<uint32_t>* left) {
  // Zero must be ruled out before the subtraction, which would otherwise wrap round to the largest
  // count and leave the knob armed almost without end.
  uint32_t seen = left->load(std::memory_order_relaxed);
  return seen != 0 && left->compare_exchange_strong(seen, seen - 1, std::memory_order_relaxed);
}

void set_head(LoopbackServer* server, LoopbackConnection* slot, int64_t now, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the response head into the slot and marks it busy, which switches the slot from reading
// to sending. Nothing is sent here: write_response picks the head up once `due_ms` is reached.
void set_head(LoopbackServer* server, LoopbackConnection* slot, int64_t now, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf returns the length the whole text would need, so a result of the buffer size or more
  // means the head was truncated.
  int n = std::vsnprintf(slot->head, sizeof(slot->head), format, arguments);
  va_end(arguments);
  // A head that cannot be formatted goes out empty.
  slot->head_length = n > 0 && static_cast<uint64_t>(n) < sizeof(slot->head) ? static_cast<uint32_t>(n) : 0;
  slot->busy = 1;
  slot->due_ms = now + server->latency_ms.load(std::memory_order_relaxed);
  // Pacing counts from the end of the latency, not from the request: with a latency of 50 ms, the
  // body's first allowance is earned in the 51st millisecond.
  slot->last_paced_ms = slot->due_ms;
}

// Reads a number the way strtoull does from a terminated copy of `text`.
uint64_t read_number(const char* text, uint64_t length, uint64_t* used) {
  // strtoull stops only at a character that does not belong to the number, and a header value has
  // no terminator of its own, so the bounded copy keeps it inside the value. For "200-299" it
  // returns 200 and sets `used` to 3, the place of the dash. A number too large for 64 bits comes
  // back as the largest one.
  char copy[96];
  uint64_t n = length < sizeof(copy) - 1 ? length : sizeof(copy) - 1;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  char* end = nullptr;
  uint64_t value = std::strtoull(copy, &end, 10);
  *used = static_cast<uint64_t>(end - copy);
  return value;
}

// `text` is the request up to the end of its last header line.
void handle_request(LoopbackServer* server, LoopbackConnection* slot, const char* text, uint64_t length,
                    int64_t now) {
  // Turns one request into a head and, for a GET with content, a body range. The order of the
  // checks decides which knobs and counters a request touches, since each early return leaves the
  // later ones alone.
  const bool head_method = starts_with(text, length, "HEAD ");
  const bool get_method = starts_with(text, length, "GET ");
  const char* path = text + (head_method ? 5 : 4);
  // Other methods get length 0 and are answered with 405 before the path is looked at.
  uint64_t path_length = head_method || get_method ? length - (head_method ? 5 : 4) : 0;
  const char* value = nullptr;
  uint64_t value_length = 0;
  slot->close_after =
      header_value(text, length, "Connection", &value, &value_length) && value_length >= 5 &&
      strncasecmp(value, "close", 5) == 0;
  // The slot still holds the positions of the response before it on this connection. Cleared here,
  // the early returns below send a head with no body.
  slot->body_position = 0;
  slot->body_end = 0;
  slot->cut_position = kLoopbackNoCut;
  slot->head_sent = 0;

  if (get_method) server->get_requests.fetch_add(1, std::memory_order_relaxed);
  if (head_method) server->head_requests.fetch_add(1, std::memory_order_relaxed);
  if (!get_method && !head_method) {
    set_head(server, slot, now, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // These two paths match by prefix and are answered before the authorisation check, so they need
  // no token and use up no refusal. Paths other than these two all yield the same file.
  if (starts_with(path, path_length, "/missing")) {
    set_head(server, slot, now, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (starts_with(path, path_length, "/redirect")) {
    set_head(server, slot, now, "HTTP/1.1 302 Found\r\nLocation: /fixture.bin\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (server->authorisation.load(std::memory_order_relaxed) != 0) {
    // The whole value must be the scheme and the token: a prefix match
    // would admit any longer token.
    bool admitted = header_value(text, length, "Authorization", &value, &value_length) &&
                    value_length == 7 + server->token_length && std::memcmp(value, "Bearer ", 7) == 0 &&
                    std::memcmp(value + 7, server->token, server->token_length) == 0;
    if (!admitted) {
      server->unauthorised.fetch_add(1, std::memory_order_relaxed);
      set_head(server, slot, now, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      return;
    }
  }
  // The method is tested first, so a HEAD request does not use up a refusal. A GET without the
  // right token has already returned and leaves the count alone as well.
  if (get_method && take_one(&server->refusals_left)) {
    set_head(server, slot, now, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const char* tag = server->second_version.load(std::memory_order_relaxed) != 0 ? "\"fixture-v2\"" : "\"fixture-v1\"";
  // A request without If-Match passes, as does one whose value starts with the current tag or with
  // a star. After `second_version` is set, a client still naming the first tag gets 412.
  if (header_value(text, length, "If-Match", &value, &value_length) && !starts_with(value, value_length, tag) &&
      !(value_length > 0 && value[0] == '*')) {
    server->precondition_failures.fetch_add(1, std::memory_order_relaxed);
    set_head(server, slot, now, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
    return;
  }

  const uint64_t size = server->file_size;
  // Both ends are inclusive, as in the Range header. Without a range they cover the whole file;
  // for an empty file `last` stays 0 instead of wrapping below zero.
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool ranged = false;
  // With the `ranges` knob off the header is ignored, and the request gets the whole file with
  // status 200.
  if (server->ranges.load(std::memory_order_relaxed) != 0 &&
      header_value(text, length, "Range", &value, &value_length) && starts_with(value, value_length, "bytes=")) {
    ranged = true;
    const char* spec = value + 6;
    uint64_t spec_length = value_length - 6, used = 0;
    first = read_number(spec, spec_length, &used);
    bool dash = used < spec_length && spec[used] == '-';
    // An open end such as "bytes=200-" has no digit after the dash and keeps `last` at the end of
    // the file.
    if (dash && used + 1 < spec_length && std::isdigit(static_cast<unsigned char>(spec[used + 1]))) {
      uint64_t used_last = 0;
      uint64_t asked = read_number(spec + used + 1, spec_length - used - 1, &used_last);
      // An end past the file is clamped: with 1000 bytes, "200-299" gives last = 299 and
      // "200-5000" gives last = 999.
      last = size == 0 ? 0 : (asked < size - 1 ? asked : size - 1);
    }
    // With an empty file `first >= size` holds for any start, so a ranged request on it is
    // answered with 416.
    if (!dash || first >= size || first > last) {
      set_head(server, slot, now,
               "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64 "\r\nContent-Length: 0\r\n\r\n",
               size);
      return;
    }
  }
  if (ranged) {
    set_head(server, slot, now,
             "HTTP/1.1 206 Partial Content\r\nContent-Length: %" PRIu64 "\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64
             "/%" PRIu64 "\r\nAccept-Ranges: bytes\r\nETag: %s\r\nContent-Type: video/mp4\r\n\r\n",
             last - first + 1, first, last, size, tag);
  } else {
    set_head(server, slot, now,
             "HTTP/1.1 200 OK\r\nContent-Length: %" PRIu64 "\r\nETag: %s\r\nContent-Type: video/mp4\r\n\r\n", size,
             tag);
  }
  // HEAD gets the same head as GET, including the length, but its body range stays empty and the
  // slot is finished once the head is out.
  if (get_method && size > 0) {
    slot->body_position = first;
    // `body_end` is exclusive: for bytes 200 to 299 the body runs from 200 up to 300, which makes
    // the 100 bytes the head announced.
    slot->body_end = last + 1;
    // The cut is a position in the file, not in the response: a range starting at 1000 with a cut
    // length of 300 stops at 1300. The head still announces the full length, and a cut beyond
    // `body_end` has no effect.
    if (take_one(&server->cuts_left)) slot->cut_position = first + server->cut_length.load(std::memory_order_relaxed);
  }
}

// Receives what is waiting and answers a complete request, including one
// that is already held (pipelined behind the last): false when the slot was
// closed.
bool read_request(LoopbackServer* server, LoopbackConnection* slot, bool readable, int64_t now) {
  // Called without readable data too, since the buffer may already hold the next request whole.
  if (readable && slot->received < kRequestLimit) {
    uint64_t got = 0;
    uint32_t os_error = 0;
    platform::NetResult result =
        platform::net_receive(slot->socket, slot->request + slot->received, kRequestLimit - slot->received, &got,
                              &os_error);
    if (result == platform::kNetClosed || result == platform::kNetError) {
      slot_reset(slot);
      return false;
    }
    slot->received += static_cast<uint32_t>(got);
    slot->request[slot->received] = '\0';
  }
  const char* end = static_cast<const char*>(memmem(slot->request, slot->received, "\r\n\r\n", 4));
  // No blank line yet: the bytes stay in the slot and later passes add to them until the headers
  // are complete or the buffer is full.
  if (end == nullptr) {
    if (slot->received >= kRequestLimit) {
      slot_reset(slot);  // headers larger than the buffer: no answer
      return false;
    }
    return true;
  }
  // The text keeps the line end of the last header but not the blank line. For "GET / HTTP/1.1"
  // and a blank line, the match is at 14, the text is 16 bytes long and 18 are consumed.
  uint64_t text_length = static_cast<uint64_t>(end - slot->request) + 2;
  handle_request(server, slot, slot->request, text_length, now);
  uint64_t consumed = text_length + 2;
  // Header values point into this buffer, so the bytes may move only after handle_request is done
  // with them. What moves to the front is the start of a pipelined request.
  std::memmove(slot->request, slot->request + consumed, slot->received - consumed);
  slot->received -= static_cast<uint32_t>(consumed);
  slot->request[slot->received] = '\0';
  return true;
}

// Sends as much of the head and body as the socket and the pacing allow, then returns. Progress is
// kept in the slot, so the next pass goes on where this one stopped.
void write_response(LoopbackServer* server, LoopbackConnection* slot, int64_t now) {
  uint32_t os_error = 0;
  while (slot->head_sent < slot->head_length) {
    uint64_t sent = 0;
    platform::NetResult result = platform::net_send(slot->socket, slot->head + slot->head_sent,
                                                    slot->head_length - slot->head_sent, &sent, &os_error);
    if (result == platform::kNetWouldBlock) return;
    if (result != platform::kNetOk) {
      slot_reset(slot);
      return;
    }
    slot->head_sent += static_cast<uint32_t>(sent);
    if (slot->head_sent < slot->head_length) return;
  }
  const uint32_t rate = server->rate.load(std::memory_order_relaxed);
  while (slot->body_position < slot->body_end) {
    uint64_t piece = slot->body_end - slot->body_position;
    if (rate != 0) {
      int64_t elapsed = now - slot->last_paced_ms;
      // The rate is in bytes per millisecond: 5 ms at a rate of 100 allow 500 bytes.
      uint64_t allowance = elapsed > 0 ? static_cast<uint64_t>(elapsed) * rate : 0;
      if (allowance == 0) return;
      if (piece > allowance) piece = allowance;
    }
    if (slot->cut_position != kLoopbackNoCut) {
      if (slot->body_position >= slot->cut_position) {
        slot_reset(slot);
        return;
      }
      // Shortening the piece makes the body stop exactly at the cut; the next turn then finds the
      // position reached and closes the connection.
      if (piece > slot->cut_position - slot->body_position) piece = slot->cut_position - slot->body_position;
    }
    if (piece > kLargestSend) piece = kLargestSend;
    uint64_t sent = 0;
    platform::NetResult result =
        platform::net_send(slot->socket, server->file + slot->body_position, piece, &sent, &os_error);
    if (result == platform::kNetWouldBlock) return;
    if (result != platform::kNetOk) {
      slot_reset(slot);
      return;
    }
    slot->body_position += sent;
    server->bytes_sent.fetch_add(sent, std::memory_order_relaxed);
    if (rate != 0) {
      // The time is spent even if the socket took less than the allowance or the piece was capped,
      // so unused bytes are not saved up for a later burst. Leaving the loop limits a paced slot
      // to one send per pass.
      slot->last_paced_ms = now;
      break;
    }
  }
  if (slot->body_position < slot->body_end) return;
  // The loop ends before its own cut test when the cut falls exactly on the end of the body, so
  // that case closes the connection here.
  if (slot->cut_position != kLoopbackNoCut && slot->body_position >= slot->cut_position) {
    slot_reset(slot);  // the client sees a short body
    return;
  }
  // Clearing `busy` lets the next pass read the following request on the same connection.
  slot->busy = 0;
  if (slot->close_after) slot_reset(slot);
}

// One round of the server: poll, accept at most one connection, then move each open slot forward.
// `now` is taken once, so all slots in a pass are judged by the same time.
void server_pass(LoopbackServer* server) {
  const int64_t now = steady_clock_ms();
  const uint32_t rate = server->rate.load(std::memory_order_relaxed);
  platform::NetPollEntry entries[1 + kLoopbackConnections];
  entries[0] = platform::NetPollEntry{server->listener, 1, 0, 0, 0};
  for (uint32_t i = 0; i < kLoopbackConnections; ++i) {
    const LoopbackConnection& slot = server->connections[i];
    // A paced body waits for the next millisecond rather than for the socket,
    // so that the pass still sleeps in the poll.
    bool due = slot.busy && now >= slot.due_ms && (rate == 0 || slot.head_sent < slot.head_length ||
                                                  now > slot.last_paced_ms);
    // An idle slot asks for reading and a busy one for writing, the latter only when it has
    // something due. Asking early would wake the poll at once on a writable socket and make the
    // thread spin through the latency.
    entries[1 + i] = platform::NetPollEntry{slot.socket, static_cast<uint8_t>(slot.busy ? 0 : 1),
                                            static_cast<uint8_t>(due ? 1 : 0), 0, 0};
  }
  if (platform::net_poll(entries, 1 + kLoopbackConnections, 1) < 0) {
    // A failing poll returns without having waited, so the sleep keeps the loop from spinning.
    platform::thread_sleep_ms(1);
    return;
  }
  if (entries[0].readable) {
    platform::NetSocket accepted = kNetInvalidSocket;
    uint32_t os_error = 0;
    if (platform::net_accept(server->listener, &accepted, &os_error) == platform::kNetOk) {
      LoopbackConnection* free_slot = nullptr;
      for (LoopbackConnection& slot : server->connections) {
        if (slot.socket == kNetInvalidSocket) {
          free_slot = &slot;
          break;
        }
      }
      if (free_slot == nullptr) {
        // With all slots taken the new connection is closed at once rather than left waiting in
        // the listener's queue.
        platform::net_close(&accepted);
      } else {
        slot_reset(free_slot);
        free_slot->socket = accepted;
      }
    }
  }
  for (uint32_t i = 0; i < kLoopbackConnections; ++i) {
    LoopbackConnection* slot = &server->connections[i];
    if (slot->socket == kNetInvalidSocket) continue;
    // A slot accepted in this pass was not polled: it is only read next time.
    bool polled = entries[1 + i].socket == slot->socket;
    if (!slot->busy) {
      // A request completed here makes the slot busy and falls through, so with no latency its
      // answer starts in the same pass. An incomplete request or a closed slot ends the turn.
      if (!read_request(server, slot, polled && entries[1 + i].readable, now) || !slot->busy) continue;
    }
    if (now < slot->due_ms) continue;
    write_response(server, slot, now);
  }
}

void server_loop(void* context) {
  auto* server = static_cast<LoopbackServer*>(context);
  while (server->stop.load(std::memory_order_acquire) == 0) server_pass(server);
}

}  // namespace

void loopback_server_init(LoopbackServer* server) {
  server->latency_ms.store(0, std::memory_order_relaxed);
  server->rate.store(0, std::memory_order_relaxed);
  server->ranges.store(1, std::memory_order_relaxed);
  server->cuts_left.store(0, std::memory_order_relaxed);
  server->cut_length.store(0, std::memory_order_relaxed);
  server->refusals_left.store(0, std::memory_order_relaxed);
  server->authorisation.store(0, std::memory_order_relaxed);
  server->second_version.store(0, std::memory_order_relaxed);
  server->unauthorised.store(0, std::memory_order_relaxed);
  server->get_requests.store(0, std::memory_order_relaxed);
  server->head_requests.store(0, std::memory_order_relaxed);
  server->precondition_failures.store(0, std::memory_order_relaxed);
  server->bytes_sent.store(0, std::memory_order_relaxed);
  std::memset(server->token, 0, sizeof(server->token));
  std::memcpy(server->token, kDefaultToken, sizeof(kDefaultToken));
  server->token_length = sizeof(kDefaultToken) - 1;
  server->file = nullptr;
  server->file_size = 0;
  server->listener = kNetInvalidSocket;
  server->port = 0;
  server->network_started = 0;
  server->thread_running = 0;
  server->stop.store(0, std::memory_order_relaxed);
  platform::thread_construct(&server->thread);
  for (LoopbackConnection& slot : server->connections) {
    // The socket field has no value yet, and slot_reset closes whatever it holds, so it must be
    // made invalid first.
    slot.socket = kNetInvalidSocket;
    slot_reset(&slot);
  }
}

// Accepts 1 to kLoopbackTokenBytes - 1 characters and leaves the old token in place otherwise. The
// token is written without synchronisation while the serving thread compares against it, so it is
// to be set when that thread is not running.
bool loopback_server_set_token(LoopbackServer* server, const char* token) {
  uint64_t length = token == nullptr ? 0 : std::strlen(token);
  if (length == 0 || length >= kLoopbackTokenBytes) return false;
  std::memset(server->token, 0, sizeof(server->token));
  std::memcpy(server->token, token, length);
  server->token_length = static_cast<uint32_t>(length);
  return true;
}

// The file is borrowed, not copied: the serving thread sends straight from it, so it must stay
// valid and unchanged until a shutdown has joined the thread. A null file is accepted only with
// size 0.
bool loopback_server_start(LoopbackServer* server, const uint8_t* file, uint64_t size) {
  if (server->thread_running || (file == nullptr && size != 0)) return false;
  server->file = file;
  server->file_size = size;
  if (!platform::net_library_start()) return false;
  // Noted before the steps that may still fail, so that a shutdown after a failed start also
  // releases the network library.
  server->network_started = 1;
  uint32_t os_error = 0;
  if (!platform::net_listen_loopback(&server->listener, &server->port, &os_error)) return false;
  // A former shutdown leaves the flag set; the new thread would end at once if it were not cleared
  // before the start.
  server->stop.store(0, std::memory_order_relaxed);
  if (!platform::thread_start(&server->thread, "media loopback", server_loop, server, &os_error)) return false;
  server->thread_running = 1;
  return true;
}

// Joins the thread first, since only then may this thread touch the slots and the listener. Called
// again, it skips the join and the library stop, as both flags are clear by then.
void loopback_server_shutdown(LoopbackServer* server) {
  if (server->thread_running) {
    server->stop.exchange(1, std::memory_order_acq_rel);
    // The loop sees the flag within one 1 ms pass. Should it not end, its
    // slots and sockets stay as they are rather than be pulled from under it.
    if (!platform::thread_join(&server->thread, 5000)) return;
    server->thread_running = 0;
  }
  for (LoopbackConnection& slot : server->connections) slot_reset(&slot);
  platform::net_close(&server->listener);
  if (server->network_started) platform::net_library_stop();
  server->network_started = 0;
}

LoopbackServer* loopback_server_program() {
  // Static storage: the server holds 32 request buffers and lives until exit.
  static LoopbackServer* server = [] {
    // The server is built in raw storage, so no destructor runs for it at exit and the exit
    // handler still finds it whole.
    alignas(LoopbackServer) static unsigned char storage[sizeof(LoopbackServer)];
    auto* made = new (storage) LoopbackServer;
    loopback_server_init(made);
    // The handler fetches the pointer through this function again, which by then returns the
    // finished static without running the initialiser a second time.
    std::atexit([] { loopback_server_shutdown(loopback_server_program()); });
    return made;
  }();
  return server;
}

}  // namespace media::program
