/*
 * Turns a failed open into last-error text: the cancel text first, no text for a URL or null path,
 * otherwise whatever a probe of the local path reports.
 */
#include "engine/input/open_explain.h"

#include <cstring>

namespace media::input {

void open_explain_failure(core::EngineLastError* error, MediaProbeResult* probe, const char* path,
                          bool cancel_requested) {
  if (cancel_requested && error->detail_code == core::kDetailAborted) {
    core::last_error_set_detail(error, kOpenCancelledText);
    return;
  }
  // A URL is not probed; the open may have named the server's answer.
  if (path == nullptr || std::strncmp(path, "http://", 7) == 0 || std::strncmp(path, "https://", 8) == 0) {
    error->detail_present = 1;
    return;
  }
  core::last_error_set_detail(error, nullptr);
  std::memset(static_cast<void*>(probe), 0, sizeof(*probe));
  probe->struct_size = sizeof(MediaProbeResult);
  const MediaResult r = media_probe(path, probe);
  // A message counts only when the probe did not return 1; a result of 1 with playable at 0 sets
  // no further text.
  if (r != 1 && probe->message[0] != 0) {
    core::last_error_set_detail(error, probe->message);
  } else if (probe->playable != 0) {
    core::last_error_set_detail(error, kOpenRefusedPlayableText);
  }
}

}  // namespace media::input
