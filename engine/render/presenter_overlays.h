// The overlays drawn over a composed picture: subtitles, the control dock, the
// status toast, the command palette and the audio visual. None is drawn yet:
// every overlay is at rest and draws nothing.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// The UI tick: animates the dock, the palette and the toast, schedules subtitles.
void overlays_ui_tick(PlayerView* view, int64_t now);
// True while an overlay animates (a redraw of slot 16 is wanted).
bool overlays_animating(PlayerView* view, int64_t now);
// True when the audio visual can be drawn alone (host child mode).
bool overlays_visual_available(const PlayerView* view);
// Draws the overlays over the composed buffer for the display time; the
// cues drawn go to view->ready_cues.
void overlays_draw(PlayerView* view, platform::GpuCommandList* list, platform::GpuResource* buffer,
                   int64_t display_time);
// Cue ids ready for `display_time` (at most 4) into `ids`; their count.
uint32_t overlays_ready_cues(PlayerView* view, int64_t display_time, uint32_t ids[4]);

}  // namespace media::render
