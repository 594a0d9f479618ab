// Slot composition and present: one frame composed into a back buffer (or
// a shared output texture offscreen) and submitted: a slot's picture, or
// for slot 16 the last shown picture again (an overlay-only redraw),
// fitted into the target with black bars, the pinned comparison picture
// beside it, then the overlays; then a present that never waits, the
// presentation fence signalled and the bookkeeping of a shown picture.
// Presentation thread only.
#pragma once
#include <cstdint>

namespace media::render {

struct PlayerView;

// `slot` 0..15, or 16 for an overlay-only redraw. 1 not possible now (the
// present flags say why); 3 failed (`last_hresult`); else the result of
// presenter_complete_present.
int32_t presenter_present_slot(PlayerView* view, uint32_t slot, int64_t now);
// Presents the composed buffer and finishes the bookkeeping; retried by the
// pacing pass while a present is pending. 1 the GPU is still drawing (retry
// next pass), 3 failed, 0 done.
int32_t presenter_complete_present(PlayerView* view, int64_t now);
// The sound of a new generation is heard before its first picture is shown:
// while a seek is pending the seek's landing is recorded at `media_time`
// (duration 0) and the generation counts as landed.
void presenter_note_audio_resumed(PlayerView* view, int64_t media_time, int64_t now);
// Copies the last shown picture into the pinned texture; false before any
// picture was shown or while the previous copy runs.
bool presenter_keep_frame_copy(PlayerView* view, int64_t position);

}  // namespace media::render
