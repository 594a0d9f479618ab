// WarmSession: what the player program keeps from one file of a folder
// session to the next, so that a switch does not build every costly piece
// again. The program makes one per folder session (folder_session.h) and
// hands it to each PlayerSession it constructs (player_session_init); the
// open then takes the kept pieces when they fit and counts what it kept and
// what it had to make.
//
// Kept here: the main arena (reset, not made again, when its size matches)
// and the GPU video decoder record (reset and configured again on the next
// file's device). The view part (window, renderer, presenter, text
// renderers, conversion pipelines) joins the holder with the window
// hand-over, and the audio endpoint with a sink that can outlive its worker;
// until then their counters stay 0 and every file builds its own.
//
// Main thread only: the open runs on it and nothing of the holder is
// touched while a file's threads run (the decoder record is the worker's
// then, as the session's own would be). Never crosses a thread or the C
// interface, so its size is not pinned.
#pragma once
#include <cstdint>

#include "engine/core/arena.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::player {

struct PlayerSession;

// The eight counters, in the order the folder session copies and prints them.
struct WarmCounters {
  uint32_t files_prepared;
  uint32_t arena_kept;
  uint32_t device_window_kept;
  uint32_t slots_kept;
  uint32_t decoder_kept;
  uint32_t decoder_made;
  uint32_t endpoint_kept;
  uint32_t endpoint_made;
};

// The endpoint request the holder would open its endpoint with: 48,000 Hz,
// the sink's stream flags 0x40002 and its share mode 1, 16,384 frames.
struct WarmEndpointRequest {
  uint32_t rate;
  uint32_t flags;
  uint32_t mode;
  uint32_t frames;
  uint8_t reserved[13];
};

struct alignas(64) WarmSession {
  core::Arena arenas[3];  // [0] the sessions' main arena; empty until the first open
  video::GpuDecoderSession decoder;
  uint8_t decoder_configured;  // a file configured it (the next one keeps it)
  uint8_t decoder_failed;      // a reset failed: closed for good, never lent again
  WarmEndpointRequest endpoint_request;
  uint8_t endpoint_open;
  WarmCounters counters;
  uint64_t apartment_cookie;  // COM has no counterpart here: always 0
};

// Constructs the holder in place: arenas empty, the decoder record with its
// defaults, the endpoint request, counters 0.
void warm_session_init(WarmSession* warm);

// Between folder sessions or at the end of one: resets the decoder (a reset
// that fails closes it for good, releasing its objects while their records
// are still intact) and releases the arenas. The holder stays usable.
void warm_session_release(WarmSession* warm);

// Release, then close and release the decoder and destroy the arenas.
void warm_session_teardown(WarmSession* warm);

// The open's side. Called by player_open before it commits the arenas: one
// more file prepared; the decoder a previous file left is reset now, while
// the arena its records live in is still intact (a decoder that cannot be
// reset is released and closed for good, and this session decodes with its
// own record).
void warm_session_open_begin(PlayerSession* session);
// The main arena was reset rather than made (counted as kept).
void warm_session_arena_kept(PlayerSession* session);
// The decoder was configured: kept when an earlier file had configured the
// holder's record, else made.
void warm_session_decoder_configured(PlayerSession* session);

}  // namespace media::player
