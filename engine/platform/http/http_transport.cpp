/*
 * Runs HTTP and HTTPS GET requests through libcurl on one transport thread per session, reporting
 * progress to the owner through a callback. The owner opens a session, sets its origin, opens a
 * request, sends it, asks for the response and then reads the body one buffer at a time. Those
 * calls fill in a preallocated record, set command bits and wake the thread; the thread acts on
 * the bits, drives the transfers and lets request_progress issue the notifications in a fixed
 * order. Body bytes wait in a per-request staging area until a read is armed, and a full area
 * pauses the transfer.
 */
#include "engine/platform/http/http_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"

namespace media::platform {

namespace {

constexpr uint32_t kMaxRequests = 1024;
constexpr uint32_t kStagingBytes = 16384;  // also the library's receive buffer, so one delivery always fits
constexpr uint32_t kHeaderTextBytes = 12288;
constexpr uint32_t kResponseBytes = 8192;
// The longest the transport thread sleeps without socket activity or a wakeup, and so roughly how
// late a stalled transfer can be noticed.
constexpr uint32_t kPollMs = 50;

// Commands are single bits, so several can wait in one word: a send and a kick posted before the
// thread looks make 3. The same command posted twice counts once.
constexpr uint32_t kCommandSend = 1;
// Carries no work of its own. It makes session_run_commands visit a record whose transfer is no
// longer active, so that a newly set receive_asked or read_armed is noticed.
constexpr uint32_t kCommandKick = 2;
constexpr uint32_t kCommandClose = 4;

// libcurl's global set-up must come before its other calls, so both http_url_split and
// http_session_open pass through this flag.
OnceFlag g_curl_once;

void curl_init_once(void*) { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace

// One slot of the session's request table, reused by one request after another together with its
// curl handle. The plain fields of the first group are handed over by an atomic that follows them:
// the command word publishes the header text and URL, and read_armed publishes the read buffer.
// Write the plain fields first and the atomic last.
struct HttpRequestRecord {
  // Written by the owner or the callback, taken by the transport thread.
  std::atomic<uint32_t> commands;
  // Raised each time the slot is retired, so a handle from an earlier request no longer matches.
  std::atomic<uint32_t> generation;
  std::atomic<uint8_t> in_use;
  std::atomic<uint8_t> receive_asked;
  // 1 while the caller's buffer belongs to the transport thread. It is cleared before the read is
  // reported, so the callback may arm the next read at once.
  std::atomic<uint8_t> read_armed;
  uint8_t redirects_off;
  void* context;
  uint8_t* read_buffer;
  uint32_t read_length;
  uint32_t extra_length;                // bytes of header_text set by add_headers
  char header_text[kHeaderTextBytes];   // extra headers, then this send's headers
  char url[8600];

  // Transport thread only.
  CURL* easy;
  // libcurl does not copy this list, so it has to live until the transfer is off the multi handle.
  curl_slist* header_list;
  HttpSessionState* session;
  // In 100 ns units; the stall check in session_run_commands measures from here.
  int64_t last_activity;
  uint32_t result;  // error of a finished transfer, 0 when it ended well
  uint32_t status;
  // Unread bytes in staging, starting at staged_at. staged_at goes back to 0 whenever staged
  // reaches 0.
  uint32_t staged;
  uint32_t staged_at;
  uint32_t response_length;
  // Set while the curl handle is attached to the multi handle, which is when it must be removed
  // before being cleaned up or reused.
  uint8_t active;
  uint8_t done;
  uint8_t got_header;
  // The header block in `response` is the one the caller will see, not that of an interim answer
  // or a redirect being followed.
  uint8_t headers_final;
  uint8_t sent_notified;
  uint8_t headers_notified;
  uint8_t error_notified;
  // libcurl is holding back a delivery that on_body refused. The stall clock does not apply
  // meanwhile, because the wait is on the caller.
  uint8_t paused;
  uint8_t connected;  // the request has a connection (it may wait in line for one before)
  char response[kResponseBytes];  // header lines of the final response
  uint8_t staging[kStagingBytes];
};

// Sits at the start of the session's page block with the request records behind it, so one
// memory_release frees both. The transport thread uses it until it is joined.
struct HttpSessionState {
  CURLM* multi;
  HttpRequestRecord* requests;
  uint32_t request_count;
  uint32_t timeout_ms;
  HttpStatusCallback callback;
  Thread thread;
  std::atomic<uint8_t> stop;
  uint8_t secure;
  char origin[300];  // scheme, host and port: what every request's URL starts with
  char user_agent[128];
  char ca_file[1024];
};

namespace {

// Folds libcurl's many codes into the transport's few. A refused redirect shows up either as too
// many hops or as an unsupported protocol, such as a secure origin sent to plain http. Codes not
// listed, such as a broken send or receive, become a connection error.
uint32_t error_from_curl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrorTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kHttpErrorCannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return kHttpErrorSecureFailure;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL: return kHttpErrorRedirectFailed;
    case CURLE_URL_MALFORMAT: return kHttpErrorInvalidUrl;
    case CURLE_WEIRD_SERVER_REPLY: return kHttpErrorInvalidServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return kHttpErrorOperationCancelled;
    default: return kHttpErrorConnectionError;
  }
}

// Turns a handle back into its record, or null if it is stale or malformed. The low half is the
// slot plus one and the high half the generation: 0x0000000500000003 means slot 2, generation 5. A
// low half of 0 wraps to 0xFFFFFFFF here and fails the range check.
HttpRequestRecord* record_of(HttpSession* session, HttpRequest request) {
  HttpSessionState* state = session->state;
  if (state == nullptr || request == 0) return nullptr;
  uint32_t index = static_cast<uint32_t>(request & 0xFFFFFFFFu) - 1;
  uint32_t generation = static_cast<uint32_t>(request >> 32);
  if (index >= state->request_count) return nullptr;
  HttpRequestRecord* record = &state->requests[index];
  if (record->in_use.load(std::memory_order_acquire) == 0) return nullptr;
  if (record->generation.load(std::memory_order_acquire) != generation) return nullptr;
  return record;
}

// Sets the bit before the wakeup, so the woken thread finds it. curl_multi_wakeup is the one multi
// call libcurl allows from another thread while the multi handle is in use.
void post_command(HttpSessionState* state, HttpRequestRecord* record, uint32_t command) {
  record->commands.fetch_or(command, std::memory_order_acq_rel);
  curl_multi_wakeup(state->multi);
}

// The callback runs on the transport thread, so one that blocks holds up every transfer of the
// session. It may call the request functions, because those just post work for a later pass.
void notify(HttpRequestRecord* record, uint32_t notification, uint32_t value) {
  record->session->callback(record->context, notification, value);
}

// Asked again after notifications, since the callback may have closed the request. The record
// stays valid even then: closing only sets a bit, and the slot is retired later from
// session_run_commands.
bool close_asked(const HttpRequestRecord* record) {
  return (record->commands.load(std::memory_order_acquire) & kCommandClose) != 0;
}

// Delivers whatever the request has earned, in the order the client's
// protocol fixes. Runs on the transport thread, from the loop and from the
// library's callbacks.
void request_progress(HttpRequestRecord* record) {
  if (close_asked(record) || record->error_notified) return;
  bool failed = record->done && record->result != 0;
  // The first status line is the proof that the request went out. If the transfer fails before one
  // arrives, the error takes the place of the send notification.
  if (!record->sent_notified) {
    if (record->got_header) {
      record->sent_notified = 1;
      notify(record, kHttpNotifySendComplete, 0);
      if (close_asked(record)) return;
    } else if (failed) {
      record->error_notified = 1;
      notify(record, kHttpNotifyRequestError, record->result);
      return;
    } else {
      return;
    }
  }
  if (!record->headers_notified) {
    // Both sides must be ready: the final header block has arrived and the caller has asked for
    // the response. If the headers came first, the kick from http_request_receive_response brings
    // control back here.
    if (record->headers_final && record->receive_asked.load(std::memory_order_acquire) != 0) {
      record->headers_notified = 1;
      notify(record, kHttpNotifyHeadersAvailable, 0);
      if (close_asked(record)) return;
    } else if (failed && !record->headers_final) {
      record->error_notified = 1;
      notify(record, kHttpNotifyRequestError, record->result);
      return;
    } else if (record->done && !record->headers_final) {
      record->error_notified = 1;
      notify(record, kHttpNotifyRequestError, kHttpErrorInvalidServerResponse);
      return;
    } else {
      return;
    }
  }
  // Loops because the callback may arm its next read from inside the notification, which avoids
  // recursion. With 10000 bytes staged and reads of 4096, it completes 4096, 4096 and 1808 in one
  // call. A read completes with whatever is staged, so it may return less than asked.
  while (record->read_armed.load(std::memory_order_acquire) != 0 && !close_asked(record)) {
    if (record->staged > 0) {
      uint32_t n = record->staged < record->read_length ? record->staged : record->read_length;
      std::memcpy(record->read_buffer, record->staging + record->staged_at, n);
      record->staged -= n;
      record->staged_at = record->staged == 0 ? 0 : record->staged_at + n;
      record->read_armed.store(0, std::memory_order_release);
      // A count above 0 is data. The same notification with 0, sent below once the transfer has
      // ended well and staging is empty, marks the end of the body.
      notify(record, kHttpNotifyReadComplete, n);
    } else if (record->done) {
      record->read_armed.store(0, std::memory_order_release);
      if (record->result == 0) {
        notify(record, kHttpNotifyReadComplete, 0);
      } else {
        record->error_notified = 1;
        notify(record, kHttpNotifyRequestError, record->result);
        return;
      }
    } else {
      break;
    }
  }
}

// Scans the stored header lines for a Location, comparing without regard to case and only at the
// start of a line. The length test keeps the compare inside the stored bytes, which have no
// terminator.
bool response_has_location(const HttpRequestRecord* record) {
  const char* text = record->response;
  const char* end = text + record->response_length;
  while (text < end) {
    if (end - text > 9 && strncasecmp(text, "location:", 9) == 0) return true;
    while (text < end && *text != '\n') ++text;
    ++text;
  }
  return false;
}

// Called by libcurl for each header line, the status line and the closing blank line included. It
// must return the full byte count, or libcurl fails the transfer.
size_t on_header(char* data, size_t size, size_t count, void* raw) {
  auto* record = static_cast<HttpRequestRecord*>(raw);
  size_t bytes = size * count;
  record->last_activity = clock_now_100ns();
  // A status line opens a new header block, so what an interim answer or an earlier redirect hop
  // left behind is thrown away.
  if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    record->response_length = 0;
    record->headers_final = 0;
    record->got_header = 1;
  }
  // The blank line ends a block, and only now can it be judged final. A 100 or a followed 302
  // leaves headers_final at 0 and the next block starts over; a 302 without Location, or with
  // redirects off, is final and goes to the caller.
  if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(record->easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code >= 100 && code < 200;
    // The library follows a redirect that names a Location when following is
    // on; that answer is not the final one.
    bool followed = !record->redirects_off && code >= 300 && code < 400 && response_has_location(record);
    if (!interim && !followed) {
      record->status = static_cast<uint32_t>(code);
      record->headers_final = 1;
      request_progress(record);
    }
    return bytes;
  }
  // A line that does not fit is left out whole while the transfer goes on. With 8000 bytes stored,
  // a 300-byte line is skipped but a later 100-byte one is still kept.
  if (record->response_length + bytes < kResponseBytes) {
    std::memcpy(record->response + record->response_length, data, bytes);
    record->response_length += static_cast<uint32_t>(bytes);
  }
  return bytes;
}

// libcurl calls this once a connection is ready and before the request is sent on it. Restarting
// the clock here keeps time spent waiting for a connection from counting as a stall.
int on_connected(void* raw, char*, char*, int, int) {
  auto* record = static_cast<HttpRequestRecord*>(raw);
  record->connected = 1;
  record->last_activity = clock_now_100ns();
  return CURL_PREREQFUNC_OK;
}

// Stages one delivery and offers it to a waiting read. libcurl accepts all of a delivery or none
// of it, so the bytes are either copied in full or refused with a pause.
size_t on_body(char* data, size_t size, size_t count, void* raw) {
  auto* record = static_cast<HttpRequestRecord*>(raw);
  size_t bytes = size * count;
  record->last_activity = clock_now_100ns();
  // The request is about to be retired by the loop; pausing parks the transfer until then without
  // raising a transfer error.
  if (close_asked(record)) return CURL_WRITEFUNC_PAUSE;
  if (record->staged_at + record->staged + bytes > kStagingBytes) {
    // Slides the unread bytes to the front to win back space already read. With staged_at 4096,
    // 8192 unread and 6000 arriving, the end would be 18288; after the move it is 14192 and fits.
    // With 10000 arriving it would still be 18192, so the transfer pauses.
    if (record->staged > 0 && record->staged_at > 0) {
      std::memmove(record->staging, record->staging + record->staged_at, record->staged);
      record->staged_at = 0;
    }
    if (record->staged + bytes > kStagingBytes) {
      // The caller has not read what came before; the library keeps this
      // delivery and offers it again once unpaused.
      record->paused = 1;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  std::memcpy(record->staging + record->staged_at + record->staged, data, bytes);
  record->staged += static_cast<uint32_t>(bytes);
  request_progress(record);
  return bytes;
}

// Cuts header_text at CR and LF into libcurl's list form, skipping blank lines. A line of 2048
// bytes or more is left out, as the local buffer also needs its terminator.
void build_headers(HttpRequestRecord* record) {
  curl_slist_free_all(record->header_list);
  record->header_list = nullptr;
  const char* text = record->header_text;
  while (*text != '\0') {
    const char* end = text;
    while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
    if (end > text) {
      char line[2048];
      size_t length = static_cast<size_t>(end - text);
      if (length < sizeof(line)) {
        std::memcpy(line, text, length);
        line[length] = '\0';
        // On failure the append returns null and leaves the old list intact, so the old head must
        // be kept to be freed later.
        curl_slist* grown = curl_slist_append(record->header_list, line);
        if (grown != nullptr) record->header_list = grown;
      }
    }
    text = end;
    while (*text == '\r' || *text == '\n') ++text;
  }
}

// Sets up the slot's curl handle from scratch and attaches it to the multi handle. No traffic
// happens here; the next curl_multi_perform starts it.
void request_start(HttpSessionState* state, HttpRequestRecord* record) {
  CURL* easy = record->easy;
  // The handle served earlier requests of this slot, so their options must go before new ones are
  // set.
  curl_easy_reset(easy);
  build_headers(record);
  curl_easy_setopt(easy, CURLOPT_URL, record->url);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, record);
  // Keeps libcurl from using signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // With HTTP/1.1 a connection carries one transfer at a time, so the per-host connection limit is
  // also the limit on requests running at once.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (state->ca_file[0] != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, state->ca_file);
  if (state->user_agent[0] != '\0') curl_easy_setopt(easy, CURLOPT_USERAGENT, state->user_agent);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state->timeout_ms));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kStagingBytes));
  if (record->redirects_off) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // A secure origin may only be redirected to another secure one.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, state->secure ? "https" : "http,https");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, record->header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, record);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, record);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, record);
  record->connected = 0;
  record->last_activity = clock_now_100ns();
  record->result = 0;
  record->status = 0;
  record->staged = 0;
  record->staged_at = 0;
  record->response_length = 0;
  record->done = 0;
  record->got_header = 0;
  record->headers_final = 0;
  record->sent_notified = 0;
  record->headers_notified = 0;
  record->error_notified = 0;
  record->paused = 0;
  // No notification is sent from here: session_run_commands calls request_progress right after,
  // and that reports the internal error.
  if (curl_multi_add_handle(state->multi, easy) != CURLM_OK) {
    record->done = 1;
    record->result = kHttpErrorInternal;
    return;
  }
  record->active = 1;
}

// Detaches the transfer and records how it ended. Staged bytes are left alone, so a caller can
// still read what arrived before the end or the failure.
void request_finish_transfer(HttpSessionState* state, HttpRequestRecord* record, uint32_t result) {
  if (record->active) curl_multi_remove_handle(state->multi, record->easy);
  record->active = 0;
  record->done = 1;
  record->result = result;
}

// Ends a request and frees its slot; runs from the command loop, not from libcurl's callbacks,
// where removing a handle is not allowed. The handle leaves the multi before its header list is
// freed.
void request_retire(HttpSessionState* state, HttpRequestRecord* record) {
  if (record->active) curl_multi_remove_handle(state->multi, record->easy);
  record->active = 0;
  curl_slist_free_all(record->header_list);
  record->header_list = nullptr;
  // Taken now because another thread may claim the slot as soon as in_use is cleared and write its
  // own context.
  void* context = record->context;
  record->commands.store(0, std::memory_order_relaxed);
  record->receive_asked.store(0, std::memory_order_relaxed);
  record->read_armed.store(0, std::memory_order_relaxed);
  // Must come before in_use is released, so that the next owner of the slot reads the new
  // generation for its handle.
  record->generation.fetch_add(1, std::memory_order_acq_rel);
  // The record is free before its owner hears of the closing, so an owner
  // that sends again from there always finds a record.
  record->in_use.store(0, std::memory_order_release);
  state->callback(context, kHttpNotifyHandleClosing, 0);
}

// One pass over the table: acts on posted commands, moves each live request forward, resumes
// paused transfers and ends stalled ones. With closing_all set, every request in use is retired.
void session_run_commands(HttpSessionState* state, bool closing_all) {
  int64_t now = clock_now_100ns();
  // Milliseconds to 100 ns units: a time-out of 30000 ms gives 300000000.
  int64_t stall = int64_t{state->timeout_ms} * 10000;
  for (uint32_t i = 0; i < state->request_count; ++i) {
    HttpRequestRecord* record = &state->requests[i];
    if (record->in_use.load(std::memory_order_acquire) == 0) continue;
    if (closing_all) record->commands.fetch_or(kCommandClose, std::memory_order_acq_rel);
    uint32_t commands = record->commands.load(std::memory_order_acquire);
    if (commands == 0 && !record->active) continue;
    // Close outranks the other bits. A request sent and closed before this pass never starts, yet
    // its owner still gets the closing notification.
    if ((commands & kCommandClose) != 0) {
      request_retire(state, record);
      continue;
    }
    if ((commands & kCommandSend) != 0) {
      record->commands.fetch_and(~kCommandSend, std::memory_order_acq_rel);
      request_start(state, record);
    }
    // Cleared before request_progress runs, so a kick posted meanwhile stays set for the next
    // pass.
    if ((commands & kCommandKick) != 0) record->commands.fetch_and(~kCommandKick, std::memory_order_acq_rel);
    request_progress(record);
    if (record->paused && record->staged == 0 && record->active && !close_asked(record)) {
      // Reset before the call because curl_easy_pause may deliver the held bytes at once, and
      // on_body may then need to set it again.
      record->paused = 0;
      curl_easy_pause(record->easy, CURLPAUSE_CONT);
    }
    // A transfer that waits on the caller, or in line for a connection under
    // the per-host limit, is not stalled; one that waits on the server for
    // longer than the time-out is. Connecting has the library's own limit.
    if (record->active && record->connected && !record->paused && now - record->last_activity > stall) {
      request_finish_transfer(state, record, kHttpErrorTimeout);
      request_progress(record);
    }
  }
}

void session_thread_main(void* raw) {
  auto* state = static_cast<HttpSessionState*>(raw);
  for (;;) {
    // Read once per round, so the round that sees the stop also closes the open requests before
    // the loop ends.
    bool stopping = state->stop.load(std::memory_order_acquire) != 0;
    session_run_commands(state, stopping);
    if (stopping) break;
    int running = 0;
    curl_multi_perform(state->multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(state->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      HttpRequestRecord* record = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&record));
      if (record == nullptr) continue;
      // Copied out first, because the message is no longer valid once its handle is removed from
      // the multi.
      CURLcode code = message->data.result;
      request_finish_transfer(state, record, error_from_curl(code));
      request_progress(record);
    }
    curl_multi_poll(state->multi, nullptr, 0, static_cast<int>(kPollMs), nullptr);
  }
}

// Copies text with its terminator, taking null as empty. If it does not fit, returns false and
// leaves the output untouched.
bool copy_text(char* out, size_t out_size, const char* text) {
  size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length + 1 > out_size) return false;
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

}  // namespace

// Breaks an http or https URL into host, port, path with query, and a secure flag. On failure the
// parts are all zero. Unparsable text, a host too long for its field and port 0 give the
// invalid-URL error.
uint32_t http_url_split(const char* url, HttpUrlParts* parts) {
  std::memset(parts, 0, sizeof(*parts));
  if (url == nullptr) return kHttpErrorInvalidUrl;
  once_run(&g_curl_once, curl_init_once, nullptr);
  CURLU* handle = curl_url();
  if (handle == nullptr) return kHttpErrorInternal;
  uint32_t result = kHttpErrorInvalidUrl;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  // Letting libcurl accept schemes it does not support means such a URL gets the
  // unrecognised-scheme error below rather than the invalid-URL one.
  if (curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    bool secure = std::strcmp(scheme, "https") == 0;
    if (!secure && std::strcmp(scheme, "http") != 0) {
      result = kHttpErrorUnrecognizedScheme;
    } else {
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      if (curl_url_get(handle, CURLUPART_QUERY, &query, 0) != CURLUE_OK) query = nullptr;
      long port_number = port != nullptr ? std::strtol(port, nullptr, 10) : (secure ? 443 : 80);
      size_t path_length = path[0] == '\0' ? 1 : std::strlen(path);
      size_t query_length = query != nullptr ? std::strlen(query) + 1 : 0;
      // Room for the terminator is needed too. A path /a with query b=1 counts 2 + 4 = 6
      // characters, the question mark included, and needs 7 bytes.
      if (path_length + query_length >= sizeof(parts->path)) {
        result = kErrorInsufficientBuffer;
      } else if (port_number > 0 && port_number < 65536 && copy_text(parts->host, sizeof(parts->host), host)) {
        std::snprintf(parts->path, sizeof(parts->path), "%s%s%s", path[0] == '\0' ? "/" : path,
                      query != nullptr ? "?" : "", query != nullptr ? query : "");
        parts->port = static_cast<uint16_t>(port_number);
        parts->secure = secure ? 1 : 0;
        result = kErrorSuccess;
      }
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(handle);
  if (result != kErrorSuccess) std::memset(parts, 0, sizeof(*parts));
  return result;
}

// Must run before the first http_session_open, which refuses a session whose state is not null.
void http_session_construct(HttpSession* session) {
  session->state = nullptr;
  session->pages = PageBlock{nullptr, 0, 0};
}

// Reserves the whole session in one block, makes a curl handle for each slot and starts the
// thread. The session is filled in last, so a failed open leaves it closed and ready for another
// try.
bool http_session_open(HttpSession* session, const HttpSessionConfig* config, uint32_t* os_error) {
  *os_error = 0;
  if (session->state != nullptr || config == nullptr || config->callback == nullptr || config->max_requests == 0 ||
      config->max_requests > kMaxRequests || config->timeout_ms == 0) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  once_run(&g_curl_once, curl_init_once, nullptr);
  // The extra 64 bytes pay for rounding the record array up to a 64-byte boundary: a state of 1500
  // bytes would put the records at 1536.
  uint64_t bytes = sizeof(HttpSessionState) + 64 + uint64_t{config->max_requests} * sizeof(HttpRequestRecord);
  PageBlock pages{};
  if (!memory_reserve_commit(bytes, &pages, os_error)) return false;
  auto* base = static_cast<uint8_t*>(pages.address);
  auto* state = new (base) HttpSessionState();
  state->requests = reinterpret_cast<HttpRequestRecord*>(base + ((sizeof(HttpSessionState) + 63) & ~uint64_t{63}));
  state->request_count = config->max_requests;
  state->timeout_ms = config->timeout_ms;
  state->callback = config->callback;
  thread_construct(&state->thread);
  state->origin[0] = '\0';
  const char* ca_file = config->ca_file;
  // Falls back to the environment's certificate file. With neither set the text stays empty and
  // request_start leaves libcurl's own default in place.
  if (ca_file == nullptr) ca_file = std::getenv("SSL_CERT_FILE");
  bool fits = copy_text(state->user_agent, sizeof(state->user_agent), config->user_agent) &&
              copy_text(state->ca_file, sizeof(state->ca_file), ca_file);
  state->multi = fits ? curl_multi_init() : nullptr;
  uint32_t made = 0;
  bool ok = state->multi != nullptr;
  for (; ok && made < state->request_count; ++made) {
    HttpRequestRecord* record = new (&state->requests[made]) HttpRequestRecord();
    record->session = state;
    record->easy = curl_easy_init();
    ok = record->easy != nullptr;
  }
  if (ok) {
    // 0 means one connection per host. Transfers beyond the limit are attached but wait inside
    // libcurl, which is what the `connected` flag tells apart.
    long per_host = config->connections_per_host == 0 ? 1 : static_cast<long>(config->connections_per_host);
    curl_multi_setopt(state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, per_host);
    ok = thread_start(&state->thread, "velio http", session_thread_main, state, os_error);
  } else {
    *os_error = fits ? kHttpErrorInternal : kErrorInvalidParameter;
  }
  if (!ok) {
    // `made` also counts the record whose curl_easy_init failed, so its handle may be null while
    // the record itself still has to be destroyed.
    for (uint32_t i = 0; i < made; ++i) {
      if (state->requests[i].easy != nullptr) curl_easy_cleanup(state->requests[i].easy);
      state->requests[i].~HttpRequestRecord();
    }
    if (state->multi != nullptr) curl_multi_cleanup(state->multi);
    state->~HttpSessionState();
    uint32_t ignored = 0;
    memory_release(&pages, &ignored);
    if (*os_error == 0) *os_error = kHttpErrorInternal;
    return false;
  }
  session->state = state;
  session->pages = pages;
  return true;
}

// Makes no connection; it formats the origin that http_request_open puts before each path.
// Requests already open keep their URL. If the origin does not fit it is cleared, and
// http_request_open then refuses until a later call succeeds.
bool http_session_connect(HttpSession* session, const char* host, uint16_t port, bool secure, uint32_t* os_error) {
  *os_error = 0;
  HttpSessionState* state = session->state;
  if (state == nullptr || host == nullptr || host[0] == '\0' || port == 0) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  // A literal IPv6 address goes in brackets, unless it came with them.
  bool bare_v6 = std::strchr(host, ':') != nullptr && host[0] != '[';
  int written = std::snprintf(state->origin, sizeof(state->origin), "%s://%s%s%s:%u", secure ? "https" : "http",
                              bare_v6 ? "[" : "", host, bare_v6 ? "]" : "", static_cast<unsigned>(port));
  if (written <= 0 || static_cast<size_t>(written) >= sizeof(state->origin)) {
    state->origin[0] = '\0';
    *os_error = kErrorInvalidParameter;
    return false;
  }
  state->secure = secure ? 1 : 0;
  return true;
}

// Stops the thread, which closes the open requests and notifies their owners, and then frees
// everything. If the join times out nothing is freed and the call can be repeated. Do not call it
// from the callback, which runs on the thread being joined.
bool http_session_close(HttpSession* session, uint32_t timeout_ms) {
  HttpSessionState* state = session->state;
  if (state == nullptr) return true;
  state->stop.store(1, std::memory_order_release);
  curl_multi_wakeup(state->multi);
  if (!thread_join(&state->thread, timeout_ms)) return false;
  for (uint32_t i = 0; i < state->request_count; ++i) {
    HttpRequestRecord* record = &state->requests[i];
    if (record->active) curl_multi_remove_handle(state->multi, record->easy);
    curl_slist_free_all(record->header_list);
    curl_easy_cleanup(record->easy);
    record->~HttpRequestRecord();
  }
  curl_multi_cleanup(state->multi);
  state->~HttpSessionState();
  uint32_t ignored = 0;
  memory_release(&session->pages, &ignored);
  // Leaves the session as newly constructed, so it can be opened again and a second close returns
  // true.
  http_session_construct(session);
  return true;
}

// Claims the first free slot and builds the full URL; nothing is sent yet. Returns 0 on failure,
// which no valid handle equals because the slot number is stored plus one.
HttpRequest http_request_open(HttpSession* session, const char* path, void* context, uint32_t* os_error) {
  *os_error = 0;
  HttpSessionState* state = session->state;
  if (state == nullptr || path == nullptr || path[0] != '/' || state->origin[0] == '\0' ||
      state->stop.load(std::memory_order_acquire) != 0) {
    *os_error = kErrorInvalidParameter;
    return 0;
  }
  for (uint32_t i = 0; i < state->request_count; ++i) {
    HttpRequestRecord* record = &state->requests[i];
    uint8_t expected = 0;
    // The exchange lets several threads open requests at once without two of them getting the same
    // slot.
    if (!record->in_use.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    int written = std::snprintf(record->url, sizeof(record->url), "%s%s", state->origin, path);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(record->url)) {
      // The generation need not change here, as no handle for this slot was given out.
      record->in_use.store(0, std::memory_order_release);
      *os_error = kErrorInvalidParameter;
      return 0;
    }
    record->context = context;
    record->redirects_off = 0;
    record->extra_length = 0;
    record->header_text[0] = '\0';
    record->commands.store(0, std::memory_order_relaxed);
    record->receive_asked.store(0, std::memory_order_relaxed);
    record->read_armed.store(0, std::memory_order_relaxed);
    uint32_t generation = record->generation.load(std::memory_order_acquire);
    return (uint64_t{generation} << 32) | (i + 1);
  }
  *os_error = kErrorNotEnoughMemory;
  return 0;
}

// Appends header lines, without a trailing line break, for the coming send. Call it before
// http_request_send, since the transport thread reads the text from then on.
bool http_request_add_headers(HttpSession* session, HttpRequest request, const char* headers, uint32_t* os_error) {
  *os_error = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr || headers == nullptr) {
    *os_error = kErrorInvalidHandle;
    return false;
  }
  size_t length = std::strlen(headers);
  // The 3 covers the CR, LF and terminator written below. The next append overwrites that
  // terminator, which is why extra_length grows by only 2.
  if (record->extra_length + length + 3 >= kHeaderTextBytes) {
    *os_error = kErrorInsufficientBuffer;
    return false;
  }
  std::memcpy(record->header_text + record->extra_length, headers, length);
  record->extra_length += static_cast<uint32_t>(length);
  std::memcpy(record->header_text + record->extra_length, "\r\n", 3);
  record->extra_length += 2;
  return true;
}

// Takes effect when the transfer is set up, so it belongs before http_request_send. A 3xx answer
// is then handed to the caller as the final response.
bool http_request_disable_redirects(HttpSession* session, HttpRequest request, uint32_t* os_error) {
  *os_error = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr) {
    *os_error = kErrorInvalidHandle;
    return false;
  }
  record->redirects_off = 1;
  return true;
}

// Adds this send's headers after the extra ones and hands the request to the transport thread.
// True means it was queued; the outcome arrives as a send-complete or error notification.
bool http_request_send(HttpSession* session, HttpRequest request, const char* headers, uint32_t* os_error) {
  *os_error = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr) {
    *os_error = kErrorInvalidHandle;
    return false;
  }
  size_t length = headers == nullptr ? 0 : std::strlen(headers);
  if (record->extra_length + length + 1 > kHeaderTextBytes) {
    *os_error = kErrorInsufficientBuffer;
    return false;
  }
  if (length > 0) std::memcpy(record->header_text + record->extra_length, headers, length);
  record->header_text[record->extra_length + length] = '\0';
  post_command(session->state, record, kCommandSend);
  return true;
}

// Allows the headers notification. It may come before or after the headers themselves, as
// request_progress waits for both.
bool http_request_receive_response(HttpSession* session, HttpRequest request, uint32_t* os_error) {
  *os_error = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr) {
    *os_error = kErrorInvalidHandle;
    return false;
  }
  record->receive_asked.store(1, std::memory_order_release);
  post_command(session->state, record, kCommandKick);
  return true;
}

// Fails with the incorrect-state error until the final header block is in, so call it once headers
// have been announced.
bool http_request_status(HttpSession* session, HttpRequest request, uint32_t* status, uint32_t* os_error) {
  *os_error = 0;
  *status = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr || !record->headers_final) {
    *os_error = record == nullptr ? kErrorInvalidHandle : kHttpErrorIncorrectHandleState;
    return false;
  }
  *status = record->status;
  return true;
}

// Finds the first header with this name, ignoring case, and copies its value without surrounding
// blanks. For the line Content-Length: 42 it gives 42 and a length of 2.
bool http_request_header(HttpSession* session, HttpRequest request, const char* name, char* out,
                         uint32_t out_size, uint32_t* length, uint32_t* os_error) {
  *os_error = 0;
  *length = 0;
  if (out_size > 0) out[0] = '\0';
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr || !record->headers_final || name == nullptr) {
    *os_error = record == nullptr ? kErrorInvalidHandle : kHttpErrorIncorrectHandleState;
    return false;
  }
  size_t name_length = std::strlen(name);
  const char* text = record->response;
  const char* end = text + record->response_length;
  while (text < end) {
    const char* line_end = text;
    while (line_end < end && *line_end != '\n') ++line_end;
    const char* value_end = line_end;
    if (value_end > text && value_end[-1] == '\r') --value_end;
    // The length test comes first so that text[name_length] stays within the line. Requiring the
    // colon there stops a name from matching a longer one that begins with it.
    if (static_cast<size_t>(value_end - text) > name_length && text[name_length] == ':' &&
        strncasecmp(text, name, name_length) == 0) {
      const char* value = text + name_length + 1;
      while (value < value_end && (*value == ' ' || *value == '\t')) ++value;
      while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
      size_t value_length = static_cast<size_t>(value_end - value);
      // The reported length leaves out the terminator, so a caller that retries needs a buffer of
      // length + 1.
      if (value_length + 1 > out_size) {
        *length = static_cast<uint32_t>(value_length);
        *os_error = kErrorInsufficientBuffer;
        return false;
      }
      std::memcpy(out, value, value_length);
      out[value_length] = '\0';
      *length = static_cast<uint32_t>(value_length);
      return true;
    }
    text = line_end + 1;
  }
  *os_error = kHttpErrorHeaderNotFound;
  return false;
}

// Arms one read; the bytes arrive with the read-complete notification. The buffer must stay valid
// until that, an error or the closing notification, because the transport thread writes into it. A
// second read while one is armed is refused.
bool http_request_read(HttpSession* session, HttpRequest request, void* buffer, uint32_t length, uint32_t* os_error) {
  *os_error = 0;
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr || buffer == nullptr || length == 0) {
    *os_error = record == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter;
    return false;
  }
  if (record->read_armed.load(std::memory_order_acquire) != 0) {
    *os_error = kHttpErrorIncorrectHandleState;
    return false;
  }
  record->read_buffer = static_cast<uint8_t*>(buffer);
  record->read_length = length;
  // Stored after the buffer and length, so a thread that sees the flag also sees both.
  record->read_armed.store(1, std::memory_order_release);
  post_command(session->state, record, kCommandKick);
  return true;
}

// Asks for the end of the request and returns at once. The handle works until the transport thread
// retires the slot; the closing notification is the point after which the context is no longer
// used.
bool http_request_close(HttpSession* session, HttpRequest request) {
  HttpRequestRecord* record = record_of(session, request);
  if (record == nullptr) return false;
  post_command(session->state, record, kCommandClose);
  return true;
}

}  // namespace media::platform
