// Asynchronous HTTP and HTTPS GETs on one transport thread. The engine sees
// request handles and a status callback with the notifications an
// asynchronous HTTP client of the desktop delivers: request sent, headers
// available, read complete, request error and handle closing. The body is
// pulled: after the headers the caller asks for a read into its own buffer
// and hears how many bytes arrived; nothing is read ahead of what it asks
// beyond one small staging buffer per request.
//
// Rules every request keeps, whatever the caller asks: TLS verifies the
// peer's chain and host name (SNI is sent for names); redirects follow only
// http and https, never from https to http, and only while not switched off;
// URL user names and passwords are never sent; nothing is logged.
//
// Threads: open, connect, request open, send and close come from the owner
// thread; request read, receive and close may also come from inside the
// callback. The callback runs only on the transport thread, one notification
// at a time; status and header queries are valid only inside the
// headers-available notification of their request. HANDLE_CLOSING is the
// last notification of a handle and comes exactly once for every handle
// opened.
// Memory: every record and buffer is taken at session open; the library's
// own allocations inside its calls are its own.
#pragma once
#include <cstdint>

#include "engine/platform/memory/memory.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

// The desktop client's error numbers, kept so failure details read the same.
inline constexpr uint32_t kHttpErrorTimeout = 12002;
inline constexpr uint32_t kHttpErrorInternal = 12004;
inline constexpr uint32_t kHttpErrorInvalidUrl = 12005;
inline constexpr uint32_t kHttpErrorUnrecognizedScheme = 12006;
inline constexpr uint32_t kHttpErrorNameNotResolved = 12007;
inline constexpr uint32_t kHttpErrorOperationCancelled = 12017;
inline constexpr uint32_t kHttpErrorIncorrectHandleState = 12019;
inline constexpr uint32_t kHttpErrorCannotConnect = 12029;
inline constexpr uint32_t kHttpErrorConnectionError = 12030;
inline constexpr uint32_t kHttpErrorHeaderNotFound = 12150;
inline constexpr uint32_t kHttpErrorInvalidServerResponse = 12152;
inline constexpr uint32_t kHttpErrorRedirectFailed = 12156;
inline constexpr uint32_t kHttpErrorSecureFailure = 12175;

// Notification codes, with the desktop client's values.
inline constexpr uint32_t kHttpNotifyHandleClosing = 0x00000800;
inline constexpr uint32_t kHttpNotifyHeadersAvailable = 0x00020000;
inline constexpr uint32_t kHttpNotifyReadComplete = 0x00080000;
inline constexpr uint32_t kHttpNotifyRequestError = 0x00200000;
inline constexpr uint32_t kHttpNotifySendComplete = 0x00400000;

// `value`: bytes for read complete (0 at the end of the body), the error for
// request error, 0 otherwise. `context` is the request's, as given at open.
using HttpStatusCallback = void (*)(void* context, uint32_t notification, uint32_t value);

struct HttpSessionConfig {
  const char* user_agent;         // copied; null sends none
  uint32_t timeout_ms;            // resolve, connect, and every stall of send or receive
  uint32_t connections_per_host;  // 0 counts as 1
  uint32_t max_requests;          // handles open at once, 1 to 1024
  HttpStatusCallback callback;
  const char* ca_file;            // extra trust anchors (PEM); null: the system's, or $SSL_CERT_FILE
};

struct HttpSessionState;

struct HttpSession {
  HttpSessionState* state;  // null when closed
  PageBlock pages;
};

// A request handle: record index in the low half, generation in the high
// half; 0 is none.
using HttpRequest = uint64_t;

// Parts of an absolute http or https URL, without user name and password.
struct HttpUrlParts {
  char host[257];
  char path[8193];  // path and query, "/" when empty
  uint16_t port;
  uint8_t secure;
};

// Splits `url`. kErrorSuccess; kHttpErrorInvalidUrl (cannot be parsed, or the
// host does not fit); kErrorInsufficientBuffer (path and query do not fit);
// kHttpErrorUnrecognizedScheme (neither http nor https).
uint32_t http_url_split(const char* url, HttpUrlParts* parts);

void http_session_construct(HttpSession* session);

// Takes the records and starts the transport thread. false with *os_error:
// kErrorInvalidParameter (already open, bad configuration), the memory or
// thread code, or kHttpErrorInternal when the library refuses.
bool http_session_open(HttpSession* session, const HttpSessionConfig* config, uint32_t* os_error);

// Names the server every request of this session goes to.
bool http_session_connect(HttpSession* session, const char* host, uint16_t port, bool secure, uint32_t* os_error);

// Closes every open request (each gets its handle-closing notification on
// the transport thread), then stops and joins the thread, waiting at most
// `timeout_ms`. true when the thread has ended; the record is constructed
// again then. false leaves the session as it is (still running) so that no
// callback can run into freed memory; the caller may call again.
bool http_session_close(HttpSession* session, uint32_t timeout_ms);

// A GET of `path` (with its query) on the session's server. 0 with *os_error
// (kErrorInvalidParameter, or kErrorNotEnoughMemory when max_requests are
// open).
HttpRequest http_request_open(HttpSession* session, const char* path, void* context, uint32_t* os_error);

// Headers sent with every send of the request, lines separated by CR LF; a
// header of the same name as one the transport would send replaces it.
bool http_request_add_headers(HttpSession* session, HttpRequest request, const char* headers, uint32_t* os_error);

bool http_request_disable_redirects(HttpSession* session, HttpRequest request, uint32_t* os_error);

// Sends the request with `headers` (CR LF lines, may be null) added for this
// send. The answer comes as send complete, or request error.
bool http_request_send(HttpSession* session, HttpRequest request, const char* headers, uint32_t* os_error);

// After send complete: asks for the response headers (headers available, or
// request error).
bool http_request_receive_response(HttpSession* session, HttpRequest request, uint32_t* os_error);

// Inside headers available only: the status code, and a header's value
// (the final response's; *length without terminator). kHttpErrorHeaderNotFound
// or kErrorInsufficientBuffer as the error.
bool http_request_status(HttpSession* session, HttpRequest request, uint32_t* status, uint32_t* os_error);
bool http_request_header(HttpSession* session, HttpRequest request, const char* name, char* out,
                         uint32_t out_size, uint32_t* length, uint32_t* os_error);

// After headers available: reads up to `length` bytes into `buffer` (the
// caller's until read complete or request error).
bool http_request_read(HttpSession* session, HttpRequest request, void* buffer, uint32_t length, uint32_t* os_error);

// Closes the handle: the transfer stops and handle closing follows on the
// transport thread. A stale handle: false.
bool http_request_close(HttpSession* session, HttpRequest request);

}  // namespace media::platform
