// The overlays drawn over a composed picture, as the presenter meets them:
// the control dock, the status toast, the command palette and the audio
// visual (subtitles join them through the same draw when they exist). This
// holds the view's overlay steps: construction, the pipelines made with the
// device, the layout after a resize, enabling the palette and the toast
// (each starts its raster thread), the UI tick's animations and text
// updates, the redraw decision, the draws in their order, and the overlays'
// parts of releasing the GPU and of recreating the device after loss.
//
// Presentation thread only (the raster threads are text_raster's).
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"
#include "engine/platform/gpu/gpu_commands.h"

namespace media::core {
struct Arena;
}

namespace media::subtitles {
struct SubtitleCueList;
}

namespace media::perception {
struct VibrometryResult;
}

namespace media::render {

struct PlayerView;
struct VisualFeed;

// Constructs every overlay record of the view (player_view_init).
void overlays_init(PlayerView* view);
// Stops both raster renderers and releases the toast's arena
// (player_view_destroy). Harmless when nothing was started.
void overlays_destroy(PlayerView* view);

// The dock's and the audio visual's pipelines on the view's device, made
// with the device (presenter_create_device). Either may fail alone: that
// overlay is then not drawn. The first failure, else 0.
uint32_t overlays_create_pipelines(PlayerView* view);
// The overlays' part of releasing the presenter's GPU objects: the palette's
// and the toast's GPU objects (their threads keep running), then the dock's
// and the audio visual's pipelines. Harmless when nothing is held.
void overlays_release_gpu(PlayerView* view);
// The overlays' part of recreating the device after loss, once the new
// device exists: the palette and the toast get it (a shown raster is
// uploaded again, else its text is sent again) and missing pipelines are
// made. False when a started renderer could not be recreated (that overlay
// stays absent; `last_hresult` keeps the failure).
bool overlays_recreate_device(PlayerView* view);

// Lays the dock, the toast and the palette out for the target's size and the
// view's DPI scale: when an overlay is enabled and after a resize.
void overlays_layout(PlayerView* view);

// Enables the command palette: a 640-byte block from `arena` for its line
// and composition, its raster thread started over `arena`, its layout. Needs
// a device and a palette not yet enabled. False with `last_hresult` set on a
// failing start (E_OUTOFMEMORY when the arena gives no block).
bool presenter_enable_palette(PlayerView* view, core::Arena* arena);
// Enables the status toast: its raster thread started over `arena` (the
// view's `status_arena` as the open commits it) when not running, and its
// layout. Needs a device; no arena: `last_hresult` = E_OUTOFMEMORY.
bool presenter_enable_status(PlayerView* view, core::Arena* arena);
// Starts the subtitle renderer on the presenter's device and queue with the
// arena and the cue list; its result code goes to last_hresult.
bool presenter_enable_subtitles(PlayerView* view, core::Arena* arena, const subtitles::SubtitleCueList* cues);
// The subtitles' bottom margin: 1.3 x their font size, raised while the dock
// shows to clear it by its fade.
float overlays_subtitle_margin(const PlayerView* view);

// Shows a notice in the view's toast (status_toast.h); nothing while the
// status overlay is absent.
void status_toast_show(PlayerView* view, core::TextView text, uint8_t icon, uint8_t tone, float hold);
// The quality change notice in the view's toast (status_texts.h).
void quality_tier_toast(PlayerView* view, bool by_hand);

// The vibration and pulse readout of a presented slot in the view's toast
// (status_texts.h): true when a new readout was made.
bool vibration_status_update(PlayerView* view, const perception::VibrometryResult& result, int64_t slot_time);

// What the audio visual draws from: the visualiser's newest frame with the
// output gain (linear, mute applied) and the mute state. The presentation
// step hands it over each pass in music mode.
void overlays_set_visual_feed(PlayerView* view, const VisualFeed& feed, float gain, bool muted);

// The UI tick: animates the dock and the palette, runs the palette's preview
// and both text updates.
void overlays_ui_tick(PlayerView* view, int64_t now);
// True while an overlay animates (a redraw of slot 16 is wanted): the dock's
// shown state or values moved since the last draw, or the palette or the
// toast is active. Advances the toast's animation to `now`.
bool overlays_animating(PlayerView* view, int64_t now);
// The interval between overlay-only redraws: the refresh period while the
// toast fades in or out, else the UI tick.
int64_t overlays_redraw_interval(const PlayerView* view);
// True when the audio visual can be drawn: music mode, its pipeline and a feed.
bool overlays_visual_available(const PlayerView* view);
// Draws the overlays over the composed buffer (in the render-target state):
// the audio visual in music mode over the whole target, then the dock, the
// toast and the palette, each when enabled and faded in; the cues drawn go
// to view->ready_cues.
void overlays_draw(PlayerView* view, platform::GpuCommandList* list, platform::GpuResource* buffer,
                   int64_t display_time);
// Counts a presented frame that had the dock drawn: once, again while
// paused, and again when the drawn progress is past the middle
// (presenter_complete_present).
void overlays_count_dock_frame(PlayerView* view);

// The event camera as the C interface reports it: not available (cell size
// 1, zeros elsewhere) while the view has no event camera; else the enabled
// bit of the view's settings word, the grid and the perception thread's
// last published counters.
struct EventCameraStatus {
  uint8_t available, enabled;
  uint32_t grid_width, grid_height, cell_size;
  uint32_t pictures, last_events, reanchors;
  uint64_t events, dropped;
};
void event_camera_query(const PlayerView* view, EventCameraStatus* out);

// Asks for the glyphs of the cues active or upcoming at `display_time`
// (with subtitles on), so that they are ready when a picture is drawn.
void overlays_prepare_cues(PlayerView* view, int64_t display_time);
// Cue ids ready for `display_time` (at most 4) into `ids`; their count.
uint32_t overlays_ready_cues(PlayerView* view, int64_t display_time, uint32_t ids[4]);
// The hash of a list of cue ids, in order (0 for none): the pass compares the
// cues ready now with those the last frame drew.
uint64_t overlays_cue_hash(const uint32_t* ids, uint32_t count);

}  // namespace media::render
