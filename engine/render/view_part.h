// ViewPart: the part of a player view that a folder session keeps from one
// file to the next, so that a switch builds no device, swap chain, frame
// slots or text renderer again. The holder (the player program's warm
// session) owns one; each file's view borrows it.
//
// What it keeps: the renderer core (device, queue, presentation fence, the
// swap chain of the handed-over window with its surface, back buffers and
// their lists, the blit and conversion pipelines), the overlays' pipelines,
// the slot textures with their lists, the last-shown, pinned and loop-cache
// textures, the optional timing and analysis buffers, and the palette's and
// the toast's text renderers (their raster threads keep running, their
// fonts loaded) with the arena their buffers live in. What depends on the
// file is made by each view: the descriptor heap (sized by the decoder's
// surfaces), the still texture (the decoder's format), the upscaler, the
// captures.
//
// The carrier is a view record of its own: the kept objects move between it
// and a file's view field by field, so releasing the part is the view's own
// teardown, in the view's order. The text renderers never move (their
// threads hold their address): the file's view uses them through its
// `palette_text` and `status_text` pointers.
//
// Presentation thread of the file at hand, between runs (the close stores,
// presenter_create adopts, the open lends the text renderers).
#pragma once
#include <cstdint>

#include "engine/render/player_view.h"

namespace media::render {

struct ViewPart {
  PlayerView carrier;              // holds the kept objects while no view does
  platform::WindowHandle window;   // the window the kept swap chain presents into
  uint8_t held;                    // the carrier holds a renderer core
};

// Constructs an empty part in place.
void view_part_init(ViewPart* part);

// The close's side, after the view gave its window away and flushed the GPU:
// the kept objects move into the part (a part still holding older ones
// releases them first). Nothing is kept from a view whose device is removed,
// that is offscreen or a host's child, or that kept no window. True when the
// part took the view's renderer.
bool view_part_store(ViewPart* part, PlayerView* view);

// presenter_create's side, once the view's window is known: the kept
// renderer moves into the view when it belongs to that window (else the part
// is released). `*slots_fit` tells whether the kept slots are at least
// `width` x `height`; slots that do not fit are released here (the renderer
// makes them again at the new size). True when the view took the renderer.
bool view_part_adopt(ViewPart* part, PlayerView* view, platform::WindowHandle window, uint32_t width,
                     uint32_t height, bool* slots_fit);

// The open's side: the view draws its palette and toast with the part's
// renderers, started over the part's arena (committed here when missing). A
// renderer that runs already is handed over clean (its last job waited for,
// its keys and counters cleared) and, when the view's device is not the one
// it was started on, given the view's device.
void view_part_lend_text(ViewPart* part, PlayerView* view, bool same_device);

// Releases everything the part holds (the text renderers stopped, the GPU
// objects and the arena released); the part is empty and usable again.
void view_part_release(ViewPart* part);

}  // namespace media::render
