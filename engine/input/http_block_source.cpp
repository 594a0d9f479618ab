#include "engine/input/http_block_source.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"

namespace media::platform::windows {

namespace {

constexpr char kUserAgent[] = "media-engine/1.0";
constexpr uint64_t kContentRangeLimit = 1844674407370955160ull;
constexpr uint32_t kHttpSmallCache = 4u << 20;  // the least the player's blocks hold together

// UTF-16 units of valid UTF-8 text: one per sequence, two for those beyond
// the basic plane.
uint64_t utf16_units(const char* text) {
  uint64_t units = 0;
  for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p) {
    if ((*p & 0xC0) != 0x80) ++units;
    if (*p >= 0xF0) ++units;
  }
  return units;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text == '\0' || lower(*text) != lower(*prefix)) return false;
  }
  return true;
}

// Whether any line of `headers` names a header the source owns.
bool extra_headers_refused(const char* headers) {
  const char* line = headers;
  for (;;) {
    if (starts_with_nocase(line, "range:") || starts_with_nocase(line, "if-match:") ||
        starts_with_nocase(line, "if-unmodified-since:") || starts_with_nocase(line, "host:")) {
      return true;
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) return false;
    line = next + 1;
  }
}

// Reads one unsigned decimal number; refuses a value that passes the limit
// before a further digit.
bool parse_number(const char** cursor, uint64_t* out) {
  const char* p = *cursor;
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value > kContentRangeLimit) return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  *cursor = p;
  *out = value;
  return true;
}

// "bytes first-last/total" with spaces around, the unit in any case.
bool parse_content_range(const char* text, uint64_t* first, uint64_t* last, uint64_t* total) {
  const char* p = text;
  while (*p == ' ') ++p;
  if (!starts_with_nocase(p, "bytes")) return false;
  p += 5;
  if (*p != ' ') return false;
  while (*p == ' ') ++p;
  if (!parse_number(&p, first) || *p++ != '-') return false;
  if (!parse_number(&p, last) || *p++ != '/') return false;
  if (!parse_number(&p, total)) return false;
  while (*p == ' ') ++p;
  return *p == '\0';
}

bool block_given_up(const HttpBlockSource* source, const HttpBlockSlot& block) {
  return block.state.load(std::memory_order_acquire) == kHttpBlockFailed && block.attempts > source->retry_limit;
}

// Fails the current send of a block with `error`, from any thread; the
// first one to close the request handle wins, the state follows at handle
// closing.
void fail_block(HttpBlockSource* source, HttpBlockSlot* block, uint32_t error) {
  if (block->closing.exchange(1, std::memory_order_acq_rel) != 0) return;
  block->error.store(error, std::memory_order_relaxed);
  block->success.store(error == 0 ? 1 : 0, std::memory_order_relaxed);
  http_request_close(&source->session, block->request);
}

// Whether a block's answer claims the modification date the probe saw; an
// answer without the header claims nothing. A server that ignores
// If-Unmodified-Since is caught here, as the changed date is.
bool same_modification(HttpBlockSource* source, HttpBlockSlot* block) {
  if (source->last_modified[0] == '\0') return true;
  char date[kHttpDateChars + 2];
  uint32_t length = 0;
  uint32_t error = 0;
  if (!http_request_header(&source->session, block->request, "Last-Modified", date, sizeof(date), &length, &error)) {
    return error != kErrorInsufficientBuffer;
  }
  return std::strcmp(date, source->last_modified) == 0;
}

// Every answer after the probe must carry the tag the probe pinned: a server
// that ignores If-Match (or was never sent it, for a weak tag) answers for
// whatever it holds now, and a changed tag means a changed body that must
// not be mixed with the blocks already read. An answer without a tag passes,
// as one without a date does.
bool same_entity_tag(HttpBlockSource* source, HttpBlockSlot* block) {
  if (source->entity_tag[0] == '\0') return true;
  char tag[kHttpTagUnits * 3 + 2];
  uint32_t length = 0;
  uint32_t error = 0;
  if (!http_request_header(&source->session, block->request, "ETag", tag, sizeof(tag), &length, &error)) {
    return error != kErrorInsufficientBuffer;
  }
  return std::strcmp(tag, source->entity_tag) == 0;
}

void read_chunk(HttpBlockSource* source, HttpBlockSlot* block) {
  uint32_t received = block->received.load(std::memory_order_relaxed);
  uint32_t left = block->length - received;
  uint32_t ask = left < source->read_chunk_bytes ? left : source->read_chunk_bytes;
  uint32_t error = 0;
  if (!http_request_read(&source->session, block->request, block->buffer + received, ask, &error)) {
    fail_block(source, block, error);
  }
}

// Sends the block for [offset + received, offset + length).
bool send_block(HttpBlockSource* source, HttpBlockSlot* block) {
  uint32_t received = block->received.load(std::memory_order_relaxed);
  block->resume_point = received;
  block->http_status.store(0, std::memory_order_relaxed);
  block->error.store(0, std::memory_order_relaxed);
  block->success.store(0, std::memory_order_relaxed);
  block->closing.store(0, std::memory_order_relaxed);
  int written = std::snprintf(block->header_text, sizeof(block->header_text), "Range: bytes=%llu-%llu",
                              static_cast<unsigned long long>(block->offset + received),
                              static_cast<unsigned long long>(block->offset + block->length - 1));
  if (source->strong_tag != 0 && block->probe == 0) {
    std::snprintf(block->header_text + written, sizeof(block->header_text) - static_cast<size_t>(written),
                  "\r\nIf-Match: %s", source->entity_tag);
  } else if (source->last_modified[0] != '\0' && block->probe == 0) {
    // Without a strong tag a same-size replacement would pass every other
    // check and be mixed in; the date makes the server answer 412 instead.
    // (A server ignores this header beside If-Match, so it goes alone.)
    std::snprintf(block->header_text + written, sizeof(block->header_text) - static_cast<size_t>(written),
                  "\r\nIf-Unmodified-Since: %s", source->last_modified);
  }
  uint32_t error = 0;
  HttpRequest request = http_request_open(&source->session, source->path, block, &error);
  bool ok = request != 0;
  if (ok && source->extra_headers[0] != '\0') {
    ok = http_request_add_headers(&source->session, request, source->extra_headers, &error) &&
         http_request_disable_redirects(&source->session, request, &error);
  }
  if (!ok) {
    source->last_error = error;
    if (request != 0) http_request_close(&source->session, request);
    block->state.store(kHttpBlockFailed, std::memory_order_release);
    return false;
  }
  block->request = request;
  ++block->attempts;
  ++source->range_requests_sent;
  block->state.store(kHttpBlockInFlight, std::memory_order_release);
  if (!http_request_send(&source->session, request, block->header_text, &error)) {
    source->last_error = error;
    if (block->closing.load(std::memory_order_acquire) == 0) fail_block(source, block, error);
    return false;
  }
  return true;
}

// The retry rule: true when the block may be used (it has not failed, or it
// was sent again); false when it is refused for good.
bool retry_failed_block(HttpBlockSource* source, HttpBlockSlot* block) {
  if (block->state.load(std::memory_order_acquire) != kHttpBlockFailed) return true;
  if (source->closing == 0 && block->attempts <= source->retry_limit &&
      block->http_status.load(std::memory_order_relaxed) != 412 &&
      block->error.load(std::memory_order_relaxed) != kHttpErrorInvalidServerResponse) {
    ++source->retries;
    return send_block(source, block);
  }
  if (block->attempts <= source->retry_limit + 1) {
    ++source->blocks_given_up;
    block->attempts = source->retry_limit + 2;
  }
  return false;
}

void take_failure(HttpBlockSource* source, const HttpBlockSlot* block) {
  source->last_error = block->error.load(std::memory_order_relaxed);
  source->last_http_status = block->http_status.load(std::memory_order_relaxed);
}

void reset_block(HttpBlockSlot* block, uint64_t offset, uint32_t length) {
  block->offset = offset;
  block->length = length;
  block->received.store(0, std::memory_order_relaxed);
  block->state.store(kHttpBlockFree, std::memory_order_relaxed);
  block->holders = 0;
  block->attempts = 0;
  block->read_ahead = 0;
  block->probe = 0;
}

// A slot for a new block: the lowest free one, else the least recently used
// one without holders that is not in flight and, when `before` is given,
// was used before it.
uint32_t pick_slot(const HttpBlockSource* source, const uint64_t* before) {
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    if (source->blocks[i].state.load(std::memory_order_acquire) == kHttpBlockFree) return i;
  }
  uint32_t best = UINT32_MAX;
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    const HttpBlockSlot& block = source->blocks[i];
    if (block.holders != 0 || block.state.load(std::memory_order_acquire) == kHttpBlockInFlight) continue;
    if (before != nullptr && block.use_stamp >= *before) continue;
    if (best == UINT32_MAX || block.use_stamp < source->blocks[best].use_stamp) best = i;
  }
  return best;
}

void read_ahead(HttpBlockSource* source, uint32_t serving) {
  uint64_t served_stamp = source->blocks[serving].use_stamp;
  uint32_t current = serving;
  for (uint32_t step = 0; step < source->read_ahead_blocks; ++step) {
    const HttpBlockSlot& from = source->blocks[current];
    if (from.length < source->block_bytes) return;
    uint64_t next = from.offset + from.length - source->overlap_bytes;
    if (next >= source->resource_size) return;
    uint64_t left = source->resource_size - next;
    uint32_t length = left < source->block_bytes ? static_cast<uint32_t>(left) : source->block_bytes;
    uint32_t covering = UINT32_MAX;
    for (uint32_t i = 0; i < source->block_slot_count && covering == UINT32_MAX; ++i) {
      const HttpBlockSlot& block = source->blocks[i];
      if (block.state.load(std::memory_order_acquire) == kHttpBlockFree || block_given_up(source, block)) continue;
      if (block.offset <= next && next + length <= block.offset + block.length) covering = i;
    }
    if (covering != UINT32_MAX) {
      current = covering;
      continue;
    }
    uint32_t slot = pick_slot(source, &served_stamp);
    if (slot == UINT32_MAX) return;
    HttpBlockSlot* block = &source->blocks[slot];
    reset_block(block, next, length);
    block->read_ahead = 1;
    ++source->use_clock;
    block->use_stamp = source->use_clock;
    if (!send_block(source, block)) return;
    ++source->read_ahead_requests;
    current = slot;
  }
}

// A request no block covers but that runs from one ready block into
// another: together they hold every byte of it, so it is copied into a block
// of its own rather than fetched again. Without this every frame longer than
// the read-ahead overlap that crosses from one chained block into the next
// costs its length again. The copy happens only on the owner thread, from
// blocks whose state reads ready (their bytes are final), into a slot that
// is neither in flight nor held. Gives the stitched block, and in *tail the
// block the chain goes on from; UINT32_MAX when the bytes are not all there.
uint32_t stitch_block(HttpBlockSource* source, uint64_t offset, uint32_t length, uint32_t* tail) {
  const uint64_t end = offset + length;
  uint32_t head = UINT32_MAX;
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    const HttpBlockSlot& block = source->blocks[i];
    if (block.state.load(std::memory_order_acquire) != kHttpBlockReady) continue;
    if (block.offset <= offset && offset < block.offset + block.length &&
        (head == UINT32_MAX || block.offset + block.length > source->blocks[head].offset + source->blocks[head].length)) {
      head = i;
    }
  }
  if (head == UINT32_MAX) return UINT32_MAX;
  HttpBlockSlot* first = &source->blocks[head];
  const uint64_t seam = first->offset + first->length;
  *tail = UINT32_MAX;
  for (uint32_t i = 0; i < source->block_slot_count && *tail == UINT32_MAX; ++i) {
    const HttpBlockSlot& block = source->blocks[i];
    if (block.state.load(std::memory_order_acquire) != kHttpBlockReady) continue;
    if (block.offset <= seam && end <= block.offset + block.length) *tail = i;
  }
  if (*tail == UINT32_MAX) return UINT32_MAX;
  HttpBlockSlot* second = &source->blocks[*tail];
  // The two sources of the copy must not be the slot it goes into.
  ++first->holders;
  ++second->holders;
  const uint32_t slot = pick_slot(source, nullptr);
  --first->holders;
  --second->holders;
  if (slot == UINT32_MAX) return UINT32_MAX;
  HttpBlockSlot* block = &source->blocks[slot];
  const uint64_t from_first = seam - offset;
  std::memcpy(block->buffer, first->buffer + (offset - first->offset), from_first);
  std::memcpy(block->buffer + from_first, second->buffer + (seam - second->offset), end - seam);
  reset_block(block, offset, length);
  block->http_status.store(206, std::memory_order_relaxed);
  block->error.store(0, std::memory_order_relaxed);
  block->success.store(1, std::memory_order_relaxed);
  block->received.store(length, std::memory_order_release);
  block->state.store(kHttpBlockReady, std::memory_order_release);
  return slot;
}

bool ticket_current(const HttpBlockSource* source, BlockTicket ticket) {
  if (source->ticket_entries == nullptr || ticket.index >= source->ticket_count) return false;
  const HttpTicketEntry& entry = source->ticket_entries[ticket.index];
  return entry.in_use != 0 && entry.generation == ticket.generation;
}

bool any_in_flight(const HttpBlockSource* source) {
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    if (source->blocks[i].state.load(std::memory_order_acquire) == kHttpBlockInFlight) return true;
  }
  return false;
}

// How long the owner waits on the transport thread, for a probe to leave
// "in flight" after its cancel and for the thread to end: twice the
// transport's own time-out and a second, which only a thread stuck outside
// the transport's time-outs reaches.
uint64_t transport_wait_ms(uint32_t timeout_ms) { return uint64_t{timeout_ms} * 2 + 1000; }

// Stops the transport thread; it ends once it has let go of every handle.
// false when it has not ended within the wait: the session is kept, with
// the time-out as last error, and a later close or destroy tries again.
bool close_session(HttpBlockSource* source, uint32_t timeout_ms) {
  constexpr uint32_t kJoinSliceMs = 100;
  const uint64_t limit = transport_wait_ms(timeout_ms);
  for (uint64_t waited = 0; source->session.state != nullptr; waited += kJoinSliceMs) {
    if (http_session_close(&source->session, kJoinSliceMs)) return true;
    if (waited >= limit) {
      source->last_error = kHttpErrorTimeout;
      return false;
    }
  }
  return true;
}

void forget_open_state(HttpBlockSource* source) {
  source->blocks = nullptr;
  source->ticket_entries = nullptr;
  source->resource_size = 0;
  source->use_clock = 0;
  source->block_slot_count = 0;
  source->ticket_count = 0;
  source->block_bytes = 0;
  source->tickets_issued = 0;
  source->strong_tag = 0;
  source->entity_tag[0] = '\0';
  source->last_modified[0] = '\0';
}

uint8_t open_fails(HttpBlockSource* source, uint32_t timeout_ms, uint8_t result) {
  // A transport thread that does not end may still write into the blocks:
  // they stay known, so that destroy waits for them again.
  if (close_session(source, timeout_ms)) forget_open_state(source);
  return result;
}

}  // namespace

HttpBlockSourceConfig http_block_source_player_config(uint32_t block_bytes, const char* extra_headers,
                                                      const std::atomic<uint8_t>* cancel_flag) {
  HttpBlockSourceConfig config{};
  config.block_bytes = block_bytes == 0 ? 0x800000 : block_bytes;
  // 16 slots hold 128 MiB of 8 MiB blocks but only 1 MiB of 64 KiB ones,
  // less than lies between a Matroska walk and the samples it emits (64
  // entries at least): small blocks get slots up to 4 MiB in all, else they
  // are dropped before emission reaches them and fetched again.
  config.block_slots = config.block_bytes >= kHttpSmallCache / 16 ? 16 : kHttpSmallCache / config.block_bytes;
  if (config.block_slots > kHttpMaxBlockSlots) config.block_slots = kHttpMaxBlockSlots;
  config.tickets = 64;
  config.read_ahead_blocks = 2;
  config.overlap_bytes = config.block_bytes / 8;
  config.retry_limit = 2;
  config.timeout_ms = 10000;
  uint32_t quarter = config.block_bytes / 4;
  config.read_chunk_bytes = quarter < 0x40000 ? (quarter == 0 ? 1 : quarter) : 0x40000;
  config.connections_per_server = 8;
  config.extra_headers = extra_headers;
  config.cancel_flag = cancel_flag;
  config.ca_file = nullptr;
  return config;
}

HttpBlockSource::HttpBlockSource() { http_block_source_init(this); }
HttpBlockSource::~HttpBlockSource() { http_block_source_destroy(this); }
uint64_t HttpBlockSource::size() { return resource_size; }
uint32_t HttpBlockSource::max_request() { return block_bytes; }
BlockStatus HttpBlockSource::request(uint64_t offset, uint32_t length, BlockTicket* ticket) {
  return http_block_source_request(this, offset, length, ticket);
}
BlockStatus HttpBlockSource::poll(BlockTicket ticket, BlockView* view) {
  return http_block_source_poll(this, ticket, view);
}
bool HttpBlockSource::release(BlockTicket ticket) { return http_block_source_release(this, ticket); }

void http_block_source_init(HttpBlockSource* source) {
  http_session_construct(&source->session);
  forget_open_state(source);
  source->read_ahead_blocks = 0;
  source->overlap_bytes = 0;
  source->retry_limit = 0;
  source->read_chunk_bytes = 0;
  source->timeout_ms = 0;
  source->last_http_status = 0;
  source->last_error = 0;
  source->range_requests_sent = 0;
  source->read_ahead_requests = 0;
  source->cache_hits = 0;
  source->retries = 0;
  source->blocks_given_up = 0;
  source->stitched = 0;
  source->bytes_received.store(0, std::memory_order_relaxed);
  source->secure = 0;
  source->closing = 0;
  source->redirects_off = 0;
  source->host[0] = '\0';
  source->path[0] = '\0';
  source->extra_headers[0] = '\0';
}

uint8_t http_block_source_open(HttpBlockSource* source, const char* url, core::Arena* arena,
                               const HttpBlockSourceConfig* config) {
  if (source->session.state != nullptr || url == nullptr || url[0] == '\0' || arena == nullptr ||
      arena->frozen != 0 || config == nullptr) {
    return kHttpBadArgument;
  }
  if (config->block_slots == 0 || config->block_slots > kHttpMaxBlockSlots || config->block_bytes < 4096 ||
      config->tickets == 0 || config->tickets > kHttpMaxTickets || config->overlap_bytes >= config->block_bytes ||
      config->read_chunk_bytes == 0 || config->timeout_ms == 0 || config->timeout_ms > kHttpMaxTimeoutMs) {
    return kHttpBadArgument;
  }
  source->extra_headers[0] = '\0';
  if (config->extra_headers != nullptr && config->extra_headers[0] != '\0') {
    if (utf16_units(config->extra_headers) >= kHttpExtraHeaderUnits ||
        std::strlen(config->extra_headers) >= sizeof(source->extra_headers)) {
      return kHttpTooLong;
    }
    if (extra_headers_refused(config->extra_headers)) return kHttpBadArgument;
    std::memcpy(source->extra_headers, config->extra_headers, std::strlen(config->extra_headers) + 1);
  }
  HttpUrlParts parts;
  uint32_t split = http_url_split(url, &parts);
  if (split == kErrorInsufficientBuffer) return kHttpTooLong;
  if (split != kErrorSuccess) {
    if (split != kHttpErrorUnrecognizedScheme) source->last_error = split;
    return kHttpBadArgument;
  }
  if (utf16_units(parts.host) > kHttpHostUnits) return kHttpBadArgument;
  if (utf16_units(parts.path) >= kHttpPathUnits) return kHttpTooLong;
  std::memcpy(source->host, parts.host, std::strlen(parts.host) + 1);
  std::memcpy(source->path, parts.path, std::strlen(parts.path) + 1);
  source->secure = parts.secure;

  HttpSessionConfig session_config{};
  session_config.user_agent = kUserAgent;
  session_config.timeout_ms = config->timeout_ms;
  session_config.connections_per_host = config->connections_per_server;
  // A block's old handle may still be closing when it is sent again.
  uint32_t requests = config->block_slots * 2;
  session_config.max_requests = requests > 1024 ? 1024 : requests;
  session_config.callback = http_status_callback;
  session_config.ca_file = config->ca_file;
  uint32_t error = 0;
  if (!http_session_open(&source->session, &session_config, &error) ||
      !http_session_connect(&source->session, parts.host, parts.port, parts.secure != 0, &error)) {
    source->last_error = error;
    return open_fails(source, config->timeout_ms, kHttpFailed);
  }

  auto* blocks = core::arena_alloc_array<HttpBlockSlot>(arena, config->block_slots);
  auto* entries = core::arena_alloc_array<HttpTicketEntry>(arena, config->tickets);
  if (blocks == nullptr || entries == nullptr) return open_fails(source, config->timeout_ms, kHttpTooLong);
  for (uint32_t i = 0; i < config->tickets; ++i) entries[i] = HttpTicketEntry{0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < config->block_slots; ++i) {
    HttpBlockSlot* block = new (&blocks[i]) HttpBlockSlot();
    block->buffer = nullptr;
    block->use_stamp = 0;
    block->owner = source;
    block->request = 0;
    block->resume_point = 0;
    block->total.store(0, std::memory_order_relaxed);
    block->header_text[0] = '\0';
    block->http_status.store(0, std::memory_order_relaxed);
    block->error.store(0, std::memory_order_relaxed);
    block->success.store(0, std::memory_order_relaxed);
    block->closing.store(0, std::memory_order_relaxed);
    reset_block(block, 0, 0);
  }
  source->blocks = blocks;
  source->block_slot_count = config->block_slots;
  for (uint32_t i = 0; i < config->block_slots; ++i) {
    blocks[i].buffer = static_cast<uint8_t*>(core::arena_alloc(arena, config->block_bytes, 64));
    if (blocks[i].buffer == nullptr) return open_fails(source, config->timeout_ms, kHttpTooLong);
  }
  source->ticket_entries = entries;
  source->ticket_count = config->tickets;
  source->block_bytes = config->block_bytes;
  source->read_ahead_blocks = config->read_ahead_blocks;
  source->overlap_bytes = config->overlap_bytes;
  source->retry_limit = config->retry_limit;
  source->read_chunk_bytes = config->read_chunk_bytes;
  source->timeout_ms = config->timeout_ms;
  source->redirects_off = source->extra_headers[0] != '\0' ? 1 : 0;
  source->closing = 0;

  HttpBlockSlot* probe = &blocks[0];
  reset_block(probe, 0, 1);
  probe->probe = 1;
  bool sent = send_block(source, probe);
  const uint64_t wait_limit = uint64_t{config->timeout_ms} * 2;
  for (uint64_t waited = 0; sent && waited < wait_limit; ++waited) {
    if (probe->state.load(std::memory_order_acquire) != kHttpBlockInFlight) break;
    if (config->cancel_flag != nullptr && config->cancel_flag->load(std::memory_order_acquire) != 0) break;
    thread_sleep_ms(1);
  }
  if (probe->state.load(std::memory_order_acquire) == kHttpBlockInFlight) {
    http_block_source_cancel(source);
    const uint64_t limit = transport_wait_ms(config->timeout_ms);
    for (uint64_t waited = 0; waited < limit; ++waited) {
      if (probe->state.load(std::memory_order_acquire) != kHttpBlockInFlight) break;
      thread_sleep_ms(1);
    }
    if (probe->state.load(std::memory_order_acquire) == kHttpBlockInFlight) {
      // The transport never let go of the cancelled probe.
      source->last_error = kHttpErrorTimeout;
      return open_fails(source, config->timeout_ms, kHttpFailed);
    }
    source->closing = 0;
  }
  if (config->cancel_flag != nullptr && config->cancel_flag->load(std::memory_order_acquire) != 0) {
    return open_fails(source, config->timeout_ms, kHttpCancelled);
  }
  source->last_http_status = probe->http_status.load(std::memory_order_relaxed);
  uint64_t total = probe->total.load(std::memory_order_relaxed);
  if (sent && probe->state.load(std::memory_order_acquire) == kHttpBlockReady && total > 0) {
    source->resource_size = total;
    reset_block(probe, 0, 0);
    source->use_clock = 0;
    source->tickets_issued = 0;
    source->range_requests_sent = 0;
    source->read_ahead_requests = 0;
    source->cache_hits = 0;
    source->retries = 0;
    source->blocks_given_up = 0;
    source->stitched = 0;
    source->bytes_received.store(0, std::memory_order_relaxed);
    return kHttpOpened;
  }
  uint32_t probe_error = probe->error.load(std::memory_order_relaxed);
  if (probe_error != 0) source->last_error = probe_error;
  return open_fails(source, config->timeout_ms, kHttpFailed);
}

BlockStatus http_block_source_request(HttpBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket) {
  *ticket = block_ticket_none();
  if (source->session.state == nullptr || source->blocks == nullptr) return kBlockNotOpen;
  if (source->closing != 0) return kBlockClosed;
  if (length == 0) return kBlockEmpty;
  if (offset >= source->resource_size || length > source->resource_size - offset) return kBlockOutOfRange;
  if (length > source->block_bytes) return kBlockTooLong;
  uint32_t entry_index = UINT32_MAX;
  for (uint32_t i = 0; i < source->ticket_count; ++i) {
    if (source->ticket_entries[i].in_use == 0) {
      entry_index = i;
      break;
    }
  }
  if (entry_index == UINT32_MAX) return kBlockBusy;
  // Used-up generations never come back: refusing for good keeps a stale
  // ticket from ever matching a new one.
  if (source->tickets_issued == 0xFFFFFFFFu) return kBlockTooLong;
  if (source->block_slot_count == 0) return kBlockBusy;

  uint32_t serving = UINT32_MAX;
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    const HttpBlockSlot& block = source->blocks[i];
    uint8_t state = block.state.load(std::memory_order_acquire);
    if (state == kHttpBlockFree || block_given_up(source, block)) continue;
    if (block.offset <= offset && offset + length <= block.offset + block.length) {
      if (serving == UINT32_MAX || state == kHttpBlockReady) serving = i;
      if (state == kHttpBlockReady) break;
    }
  }
  uint32_t chain = UINT32_MAX;
  if (serving != UINT32_MAX) {
    ++source->cache_hits;
    HttpBlockSlot* block = &source->blocks[serving];
    if (!retry_failed_block(source, block)) {
      take_failure(source, block);
      return kBlockIoError;
    }
  } else if ((serving = stitch_block(source, offset, length, &chain)) != UINT32_MAX) {
    ++source->cache_hits;
    ++source->stitched;
  } else {
    uint64_t left = source->resource_size - offset;
    uint32_t new_length = left < source->block_bytes ? static_cast<uint32_t>(left) : source->block_bytes;
    for (uint32_t i = 0; i < source->block_slot_count; ++i) {
      const HttpBlockSlot& block = source->blocks[i];
      if (block.state.load(std::memory_order_acquire) == kHttpBlockFree || block_given_up(source, block)) continue;
      if (block.offset > offset && block.offset < offset + new_length) {
        uint64_t cut = block.offset - offset;
        new_length = cut > length ? static_cast<uint32_t>(cut) : length;
      }
    }
    uint32_t slot = pick_slot(source, nullptr);
    if (slot == UINT32_MAX) return kBlockBusy;
    HttpBlockSlot* block = &source->blocks[slot];
    reset_block(block, offset, new_length);
    if (!send_block(source, block)) {
      take_failure(source, block);
      return kBlockIoError;
    }
    serving = slot;
  }
  ++source->tickets_issued;
  source->ticket_entries[entry_index] = HttpTicketEntry{offset, length, serving, source->tickets_issued, 1};
  HttpBlockSlot* block = &source->blocks[serving];
  ++block->holders;
  ++source->use_clock;
  block->use_stamp = source->use_clock;
  *ticket = BlockTicket{entry_index, source->tickets_issued};
  read_ahead(source, chain != UINT32_MAX ? chain : serving);
  return kBlockPending;
}

BlockStatus http_block_source_poll(HttpBlockSource* source, BlockTicket ticket, BlockView* view) {
  *view = block_view_none();
  if (!ticket_current(source, ticket)) return kBlockStale;
  const HttpTicketEntry& entry = source->ticket_entries[ticket.index];
  HttpBlockSlot* block = &source->blocks[entry.block_index];
  uint64_t within = entry.offset - block->offset;
  // The state first: once it reads ready or failed, the received count read
  // after it is final.
  uint8_t state = block->state.load(std::memory_order_acquire);
  if (block->received.load(std::memory_order_acquire) >= within + entry.length) {
    view->data = block->buffer + within;
    view->offset = entry.offset;
    view->bytes = entry.length;
    view->ticket_index = ticket.index;
    view->ticket_generation = ticket.generation;
    return kBlockReady;
  }
  if (state == kHttpBlockFailed && !retry_failed_block(source, block)) {
    take_failure(source, block);
    return kBlockIoError;
  }
  if (state == kHttpBlockReady) {
    source->last_error = kHttpErrorInvalidServerResponse;
    return kBlockIoError;
  }
  return source->closing != 0 ? kBlockClosed : kBlockPending;
}

bool http_block_source_release(HttpBlockSource* source, BlockTicket ticket) {
  if (!ticket_current(source, ticket)) return false;
  HttpTicketEntry* entry = &source->ticket_entries[ticket.index];
  entry->in_use = 0;
  --source->blocks[entry->block_index].holders;
  return true;
}

uint32_t http_block_source_pump(HttpBlockSource* source, uint32_t budget) {
  uint32_t sent = 0;
  for (uint32_t i = 0; i < source->block_slot_count && sent < budget; ++i) {
    HttpBlockSlot* block = &source->blocks[i];
    if (block->holders == 0 || block->state.load(std::memory_order_acquire) != kHttpBlockFailed ||
        block->attempts > source->retry_limit) {
      continue;
    }
    if (source->closing == 0 && block->http_status.load(std::memory_order_relaxed) != 412 &&
        block->error.load(std::memory_order_relaxed) != kHttpErrorInvalidServerResponse) {
      ++source->retries;
      ++sent;
      send_block(source, block);
    } else {
      ++source->blocks_given_up;
      block->attempts = source->retry_limit + 2;
    }
  }
  return sent;
}

void http_block_source_cancel(HttpBlockSource* source) {
  source->closing = 1;
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    HttpBlockSlot* block = &source->blocks[i];
    if (block->state.load(std::memory_order_acquire) == kHttpBlockInFlight) {
      fail_block(source, block, kHttpErrorOperationCancelled);
    }
  }
}

uint8_t http_block_source_close(HttpBlockSource* source) {
  if (any_in_flight(source)) return 2;
  for (uint32_t i = 0; i < source->ticket_count; ++i) {
    if (source->ticket_entries[i].in_use != 0) return 2;
  }
  if (!close_session(source, source->timeout_ms)) return 2;
  forget_open_state(source);
  return 0;
}

void http_block_source_destroy(HttpBlockSource* source) {
  if (source->session.state == nullptr) return;
  http_block_source_cancel(source);
  // A closed handle lets go of its block at once, so this wait is short; it
  // is bounded anyway by the transport's stall time-out on each transfer.
  uint64_t limit = uint64_t{source->timeout_ms} * 2 + 1000;
  for (uint64_t waited = 0; any_in_flight(source) && waited < limit; ++waited) thread_sleep_ms(1);
  // The transport thread closes whatever is left before it ends, and no
  // callback runs after the join. One that does not end is left running
  // with the session (its blocks stay known), rather than waited on for ever.
  if (close_session(source, source->timeout_ms)) forget_open_state(source);
}

namespace {

const char* http_status_name(uint32_t status) {
  switch (status) {
    case 400: return " (bad request)";
    case 401: return " (authentication required)";
    case 403: return " (forbidden)";
    case 404: return " (not found)";
    case 410: return " (gone)";
    case 416: return " (range not satisfiable)";
    default: return status >= 500 ? " (a server error)" : "";
  }
}

const char* http_error_name(uint32_t error) {
  switch (error) {
    case kHttpErrorTimeout: return "the server did not answer in time";
    case kHttpErrorNameNotResolved: return "the server's name could not be resolved";
    case kHttpErrorCannotConnect: return "the server could not be reached";
    case kHttpErrorConnectionError: return "the connection to the server failed";
    case kHttpErrorInvalidServerResponse: return "the server's answer could not be used";
    case kHttpErrorRedirectFailed: return "the server redirected where the source does not follow";
    case kHttpErrorSecureFailure: return "the secure connection failed (certificate or TLS)";
    case kHttpErrorInvalidUrl:
    case kHttpErrorUnrecognizedScheme: return "the URL is not an http or https address";
    default: return nullptr;
  }
}

}  // namespace

void http_failure_text(uint32_t http_status, uint32_t error, char* out, uint64_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = '\0';
  int n = 0;
  if (http_status >= 200 && http_status < 300 && http_status != 206) {
    n = std::snprintf(out, capacity, "the server does not answer range requests (HTTP %u to a Range request)",
                      http_status);
  } else if (http_status >= 300) {
    n = std::snprintf(out, capacity, "the server answered HTTP %u%s", http_status, http_status_name(http_status));
  } else if (http_status == 206 && error == kHttpErrorInvalidServerResponse) {
    n = std::snprintf(out, capacity, "the server's range answer could not be used (its Content-Range or size)");
  } else if (const char* name = http_error_name(error); name != nullptr) {
    n = std::snprintf(out, capacity, "%s", name);
  } else if (error != 0) {
    n = std::snprintf(out, capacity, "the HTTP request failed (error %u)", error);
  }
  if (n < 0) out[0] = '\0';
}

void http_status_callback(void* context, uint32_t notification, uint32_t value) {
  auto* block = static_cast<HttpBlockSlot*>(context);
  if (block == nullptr) return;
  HttpBlockSource* source = block->owner;
  HttpSession* session = &source->session;
  uint32_t error = 0;
  switch (notification) {
    case kHttpNotifySendComplete:
      if (!http_request_receive_response(session, block->request, &error)) fail_block(source, block, error);
      return;
    case kHttpNotifyHeadersAvailable: {
      uint32_t status = 0;
      if (!http_request_status(session, block->request, &status, &error)) {
        fail_block(source, block, error);
        return;
      }
      block->http_status.store(status, std::memory_order_relaxed);
      if (status >= 500) {
        fail_block(source, block, kHttpErrorConnectionError);
        return;
      }
      char range[96 * 3 + 1];
      uint32_t length = 0;
      if (status != 206 || !http_request_header(session, block->request, "Content-Range", range, 96, &length, &error)) {
        fail_block(source, block, kHttpErrorInvalidServerResponse);
        return;
      }
      uint64_t first = 0;
      uint64_t last = 0;
      uint64_t total = 0;
      if (!parse_content_range(range, &first, &last, &total) || first > last || last >= total ||
          first != block->offset + block->resume_point || last != block->offset + block->length - 1) {
        fail_block(source, block, kHttpErrorInvalidServerResponse);
        return;
      }
      if (block->probe != 0) {
        block->total.store(total, std::memory_order_relaxed);
        char tag[kHttpTagUnits * 3 + 2];
        uint32_t tag_length = 0;
        source->entity_tag[0] = '\0';
        source->strong_tag = 0;
        if (http_request_header(session, block->request, "ETag", tag, sizeof(tag), &tag_length, &error)) {
          // A tag that does not fit whole, or that could end the header line
          // early, is never sent back: no If-Match beats a wrong one.
          bool clean = std::strpbrk(tag, "\r\n") == nullptr && utf16_units(tag) <= kHttpTagUnits;
          if (clean) {
            std::memcpy(source->entity_tag, tag, tag_length + 1);
            source->strong_tag = tag[0] == '"' ? 1 : 0;
          }
        }
        char date[kHttpDateChars + 2];
        uint32_t date_length = 0;
        source->last_modified[0] = '\0';
        if (http_request_header(session, block->request, "Last-Modified", date, sizeof(date), &date_length, &error) &&
            date_length <= kHttpDateChars && std::strpbrk(date, "\r\n") == nullptr) {
          std::memcpy(source->last_modified, date, date_length + 1);
        }
      } else if (total != source->resource_size || !same_modification(source, block) ||
                 !same_entity_tag(source, block)) {
        fail_block(source, block, kHttpErrorInvalidServerResponse);
        return;
      }
      read_chunk(source, block);
      return;
    }
    case kHttpNotifyReadComplete: {
      if (value == 0) {
        fail_block(source, block, kHttpErrorConnectionError);
        return;
      }
      uint32_t received = block->received.load(std::memory_order_relaxed) + value;
      block->received.store(received, std::memory_order_release);
      source->bytes_received.fetch_add(value, std::memory_order_relaxed);
      if (received < block->length) {
        read_chunk(source, block);
      } else {
        fail_block(source, block, 0);
      }
      return;
    }
    case kHttpNotifyRequestError:
      fail_block(source, block, value);
      return;
    case kHttpNotifyHandleClosing:
      block->state.store(block->success.load(std::memory_order_relaxed) != 0 ? kHttpBlockReady : kHttpBlockFailed,
                         std::memory_order_release);
      return;
    default:
      return;
  }
}

void input_stats_copy(const HttpBlockSource* input, InputStats* out) {
  if (input == nullptr || out == nullptr) return;
  *out = InputStats{input->bytes_received.load(std::memory_order_relaxed),
                    input->range_requests_sent,
                    input->read_ahead_requests,
                    input->retries,
                    input->blocks_given_up,
                    {}};
}

}  // namespace media::platform::windows
