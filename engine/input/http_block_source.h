// HttpBlockSource: the block source the player uses for "http://" and
// "https://" URLs. It keeps a small cache of large blocks of the remote
// resource in arena memory and fills them with asynchronous range requests:
// one ranged GET per block, read in chunks, with read-ahead of the following
// blocks, retries of failed blocks resumed after the bytes already received,
// and the resource's strong entity tag sent back in If-Match so that a
// resource that changed is noticed (412) rather than mixed; without a strong
// tag its modification date is pinned instead. poll() answers
// with exactly the requested range as soon as that prefix of its block has
// arrived.
//
// The wire protocol, as every peer sees it:
//   probe:  GET with "Range: bytes=0-0"; the 206 answer's Content-Range total
//           is the size, its ETag the entity tag;
//   blocks: GET with "Range: bytes=<offset + received>-<offset + length - 1>"
//           and, when the tag is strong, "If-Match: <tag>" as the server sent
//           it, else, when the probe gave a Last-Modified date,
//           "If-Unmodified-Since: <date>". Only 206 with a Content-Range of
//           exactly that range and the probe's total is accepted, and only
//           with the probe's Last-Modified when the answer carries one.
// A tag longer than 128 UTF-16 units, a date longer than 64 characters, or
// either holding CR or LF is never echoed.
//
// Threads: the owner thread calls open, request, poll, release, the retry
// pass, cancel, close and destroy; the transport thread runs
// http_status_callback. They meet only in the atomic fields of the blocks
// (state, received, status, error, success, closing) and the byte counter.
// Memory: all of it is taken at open (blocks and tickets from the arena, the
// transport's records from pages); nothing after.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/platform/http/http_transport.h"

namespace media::platform::windows {

enum HttpOpenResult : uint8_t {
  kHttpOpened = 0,
  kHttpBadArgument = 3,
  kHttpTooLong = 6,  // also: no memory
  kHttpCancelled = 7,
  kHttpFailed = 8,
};

enum HttpBlockState : uint8_t { kHttpBlockFree = 0, kHttpBlockInFlight = 1, kHttpBlockReady = 2, kHttpBlockFailed = 3 };

inline constexpr uint32_t kHttpMaxBlockSlots = 1024;
inline constexpr uint32_t kHttpMaxTickets = 65536;
inline constexpr uint32_t kHttpMaxTimeoutMs = 0x3FFFFFFF;
inline constexpr uint32_t kHttpHostUnits = 256;
inline constexpr uint32_t kHttpPathUnits = 2048;
inline constexpr uint32_t kHttpTagUnits = 128;
inline constexpr uint32_t kHttpDateChars = 64;
inline constexpr uint32_t kHttpExtraHeaderUnits = 4096;

struct HttpBlockSourceConfig {
  uint32_t block_bytes;        // one cache block, at least 4096; also the longest request
  uint32_t block_slots;        // 1 to 1024
  uint32_t tickets;            // 1 to 65,536
  uint32_t read_ahead_blocks;  // following blocks a request may start; 0 none
  uint32_t overlap_bytes;      // how far a read-ahead block reaches back; below block_bytes
  uint32_t retry_limit;        // how many times a failed block may be sent again
  uint32_t timeout_ms;         // 1 to 0x3FFFFFFF: connect and every stall; doubled for the probe
  uint32_t read_chunk_bytes;   // the most one read asks for; at least 1
  uint32_t connections_per_server;  // 0 counts as 1
  const char* extra_headers;   // UTF-8 lines separated by CR LF; may be null; copied at open
  const std::atomic<uint8_t>* cancel_flag;  // another thread sets it to abandon the open; may be null
  const char* ca_file;         // extra trust anchors (PEM) for https; null: the system's
};

// The player's settings: `block_bytes` (8 MiB when 0), 16 slots (more for
// blocks under 256 KiB, so that they hold 4 MiB together), 64 tickets,
// 2 read-ahead blocks, an eighth of a block of overlap, 2 retries, 10 s,
// a read chunk of a quarter block but at most 256 KiB, 8 connections.
HttpBlockSourceConfig http_block_source_player_config(uint32_t block_bytes, const char* extra_headers,
                                                      const std::atomic<uint8_t>* cancel_flag);

class HttpBlockSource;

// Block slot. Banner: the owner writes every plain field, and writes the
// atomic ones only while the block is not in flight; while it is in flight
// the callback writes received, http_status, error, success, total and
// closing, and stores state last at handle closing.
struct HttpBlockSlot {
  uint8_t* buffer;       // block bytes of arena memory, 64-byte aligned
  uint64_t offset;
  uint64_t use_stamp;
  uint32_t length;       // bytes the block covers
  uint32_t holders;
  uint32_t attempts;     // sends so far; retry limit + 2 means given up
  uint8_t read_ahead;
  uint8_t probe;
  HttpBlockSource* owner;
  HttpRequest request;   // the transport handle of the current send
  uint32_t resume_point;  // received when the current send started
  std::atomic<uint32_t> http_status;
  std::atomic<uint32_t> error;
  std::atomic<uint8_t> success;
  std::atomic<uint64_t> total;  // the probe's Content-Range total
  char header_text[512];        // this send's Range (and If-Match) lines
  std::atomic<uint32_t> received;  // stored after the bytes (release)
  std::atomic<uint8_t> state;      // HttpBlockState, stored last at handle closing
  std::atomic<uint8_t> closing;    // taken by exchange by whoever closes the handle
};

static_assert(sizeof(HttpBlockSlot) == 600);
static_assert(offsetof(HttpBlockSlot, received) == 592);
static_assert(offsetof(HttpBlockSlot, state) == 596);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

struct HttpTicketEntry {
  uint64_t offset;
  uint32_t length;
  uint32_t block_index;
  uint32_t generation;
  uint8_t in_use;
};

class HttpBlockSource final : public IBlockSource {
 public:
  HttpBlockSource();
  ~HttpBlockSource() override;
  uint64_t size() override;
  uint32_t max_request() override;
  BlockStatus request(uint64_t offset, uint32_t length, BlockTicket* ticket) override;
  BlockStatus poll(BlockTicket ticket, BlockView* view) override;
  bool release(BlockTicket ticket) override;

  HttpSession session;  // state null when closed
  HttpBlockSlot* blocks;
  HttpTicketEntry* ticket_entries;
  uint64_t resource_size;
  uint64_t use_clock;
  uint32_t block_slot_count;
  uint32_t ticket_count;
  uint32_t block_bytes;
  uint32_t read_ahead_blocks;
  uint32_t overlap_bytes;
  uint32_t retry_limit;
  uint32_t read_chunk_bytes;
  uint32_t timeout_ms;
  uint32_t tickets_issued;
  uint32_t last_http_status;
  uint32_t last_error;
  // Counters (owner thread, except bytes_received).
  uint32_t range_requests_sent;
  uint32_t read_ahead_requests;
  uint32_t cache_hits;
  uint32_t retries;
  uint32_t blocks_given_up;
  uint32_t stitched;  // requests copied together from two ready blocks (also cache hits)
  std::atomic<uint64_t> bytes_received;
  uint8_t secure;
  uint8_t closing;
  uint8_t strong_tag;
  uint8_t redirects_off;
  char host[kHttpHostUnits * 3 + 1];
  char path[kHttpPathUnits * 3 + 1];       // with its query
  char entity_tag[kHttpTagUnits * 3 + 1];  // as the server sent it, quotes included
  char last_modified[kHttpDateChars + 1];  // the probe's Last-Modified as sent, empty when none
  char extra_headers[kHttpExtraHeaderUnits * 3 + 1];
};

void http_block_source_init(HttpBlockSource* source);

// Opens `url` (UTF-8) and learns its size with the probe. kHttpOpened;
// kHttpBadArgument (already open, no URL, frozen arena, a configuration value
// out of bounds, an extra header line that begins with Range:, If-Match:,
// If-Unmodified-Since: or Host:, a URL that cannot be parsed or is neither http nor https);
// kHttpTooLong (extra headers of 4096 units or more, path and query of 2048
// units or more, or the arena refused); kHttpCancelled (the cancel flag was
// set); kHttpFailed (the transport refused, the probe did not give the
// size, or the transport did not let go of a cancelled probe within twice
// the time-out and a second: last HTTP status and last error say why).
// Every failure leaves the source closed, unless the transport thread did
// not end within that wait either (the session then stays for destroy).
uint8_t http_block_source_open(HttpBlockSource* source, const char* url, core::Arena* arena,
                               const HttpBlockSourceConfig* config);

// request: kBlockNotOpen, kBlockClosed, kBlockEmpty, kBlockOutOfRange,
// kBlockTooLong (longer than a block, or the ticket generations are used
// up), kBlockBusy (no ticket entry, or every block held or in flight),
// kBlockIoError (a covering block failed for good or a send failed; last
// error and status set), kBlockPending.
BlockStatus http_block_source_request(HttpBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket);
// poll: kBlockStale, kBlockReady (exactly the range), kBlockPending,
// kBlockClosed (closing while in flight), kBlockIoError (given up; last
// error and status set).
BlockStatus http_block_source_poll(HttpBlockSource* source, BlockTicket ticket, BlockView* view);
bool http_block_source_release(HttpBlockSource* source, BlockTicket ticket);

// The retry pass: sends failed blocks that have holders again, at most
// `budget` of them; returns how many were sent.
uint32_t http_block_source_pump(HttpBlockSource* source, uint32_t budget);

// Sets closing and closes every request in flight (their blocks fail with
// the cancelled error once the transport lets go of them).
void http_block_source_cancel(HttpBlockSource* source);

// 0 closed (the transport thread has ended); 2 while a block is in flight or
// a ticket is held, or when the transport thread has not ended within twice
// the time-out and a second (last error 12002; the source stays open).
uint8_t http_block_source_close(HttpBlockSource* source);

// Cancels, waits until the transport has let go of every block, and stops
// and joins the transport thread. Every wait is bounded (twice the time-out
// and a second each); a transport thread that has not ended by then is left
// with the session, which keeps its blocks.
void http_block_source_destroy(HttpBlockSource* source);

// Why an open or a read failed, in words, from the source's last HTTP status
// and last error: the server's refusal of ranges (an answer of 200), its
// HTTP status, an answer the source cannot use, or the connection's failure.
// Written into `out` (`capacity` bytes, NUL-terminated); empty when the
// status and error say nothing (both 0).
void http_failure_text(uint32_t http_status, uint32_t error, char* out, uint64_t capacity);

// The transport's status callback; `context` is the block.
void http_status_callback(void* context, uint32_t notification, uint32_t value);

// The media input's statistics block as a report copies it out: the
// transfer counters of the source, with room kept to 32 bytes.
struct InputStats {
  uint64_t bytes_received;
  uint32_t range_requests_sent;
  uint32_t read_ahead_requests;
  uint32_t retries;
  uint32_t requests_given_up;  // blocks that failed for good after their retries
  uint8_t reserved[8];         // zero
};
static_assert(sizeof(InputStats) == 32 && offsetof(InputStats, range_requests_sent) == 8 &&
              offsetof(InputStats, requests_given_up) == 20 && offsetof(InputStats, reserved) == 24);

// Copies the counters out, on the owner thread (the counters are its own;
// the transport's byte count is a relaxed load: a count, ordering nothing).
// Null arguments: nothing.
void input_stats_copy(const HttpBlockSource* input, InputStats* out);

}  // namespace media::platform::windows
