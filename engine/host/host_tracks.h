// The host session's track list: every container track (and the sidecar
// subtitle file) as media_engine_track_count and media_engine_track_info
// report them, with what the session plays or shows of each.
//
// Thread: the opening thread, or the host thread that attaches subtitles.
#pragma once

#include "engine/host/host_session.h"

namespace media::core {

// Rebuilds the list (at most 17 entries; the sidecar entry first when its
// file gave cues) and the chosen audio track id. Run at the end of a file
// open and after every subtitle attach.
void host_track_list_build(HostSession* session);

}  // namespace media::core
