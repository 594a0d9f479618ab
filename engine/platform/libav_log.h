// libavcodec's decoders log banners and per-packet complaints to stderr,
// which would land in a host's console; the engine reports every failure
// through its own results instead, so the services that open a libavcodec
// decoder silence that log first. Only platform services that link
// libavutil include this.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

namespace media::platform {

inline void libav_log_quiet() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace media::platform
