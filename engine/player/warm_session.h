// WarmSession: what the player program keeps from one file of a folder
// session to the next, so that a switch does not build every costly piece
// again. The program makes one per folder session (folder_session.h) and
// hands it to each PlayerSession it constructs (player_session_init); the
// open then takes the kept pieces when they fit and counts what it kept and
// what it had to make.
//
// Kept here: the view part (the renderer with its device, the handed-over
// window's swap chain, frame slots, pipelines and the text renderers:
// view_part.h), the main arena (reset, not made again, when its size
// matches), the GPU video decoder with its records in the holder's decoder
// arena (taken as it is by a file on the same device with the same
// configuration, else made again) and the audio endpoint: a sink the media
// worker borrows instead of its own, opened on the holder's 4 MiB arena,
// flushed and left open when the worker ends, and taken as it is by the next
// worker whose format is the same (another format closes and reopens it).
//
// Main thread, but for the endpoint: the worker of the file at hand opens,
// uses and flushes it between its start and its end, which the open waits
// for (ready) and the close joins, so the holder's fields change hands at
// those two points. Nothing of the holder is touched while a file's threads
// run otherwise. Never crosses the C interface; its size is not pinned (the
// sink alone is about 256 KiB).
#pragma once
#include <cstdint>

#include "engine/audio/output_sink.h"
#include "engine/base/arena.h"
#include "engine/render/view_part.h"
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

// The holder's arenas: the sessions' main arena, the decoder's and the
// endpoint's (its ring).
inline constexpr uint32_t kWarmMainArena = 0;
inline constexpr uint32_t kWarmDecoderArena = 1;
inline constexpr uint32_t kWarmEndpointArena = 2;
inline constexpr uint64_t kWarmDecoderArenaBytes = 2097152;
inline constexpr uint64_t kWarmEndpointArenaBytes = 4194304;

struct alignas(64) WarmSession {
  render::ViewPart view_part;
  core::Arena arenas[3];  // empty until a file needs them
  video::GpuDecoderSession decoder;
  uint8_t decoder_configured;  // a file configured it (the next one keeps it)
  uint8_t decoder_failed;      // a reset failed: closed for good, never lent again
  // The endpoint: constructed with the holder, open while endpoint_open is
  // set, with the configuration it was opened with.
  alignas(64) unsigned char sink_storage[sizeof(audio::Win32WasapiAudioSink)];
  audio::Win32WasapiAudioSink* sink;
  WarmEndpointRequest endpoint_request;
  uint8_t endpoint_open;
  audio::AudioSinkConfig endpoint_config;
  WarmCounters counters;
  uint64_t apartment_cookie;  // COM has no counterpart here: always 0
};

// Constructs the holder in place: the view part empty, arenas empty, the decoder record with its
// defaults, the sink constructed and not open, the endpoint request,
// counters 0.
void warm_session_init(WarmSession* warm);

// Between folder sessions or at the end of one: resets the decoder (a reset
// that fails closes it for good, releasing its objects while their records
// are still intact) and releases the arenas. The holder stays usable.
void warm_session_release(WarmSession* warm);

// Release, then destroy the sink, close and release the decoder and destroy
// the arenas.
void warm_session_teardown(WarmSession* warm);

// The open's side (main thread). Called by player_open before it commits
// the arenas: one more file prepared; a decoder closed for good leaves this
// session decoding with its own record.
void warm_session_open_begin(PlayerSession* session);
// The main arena was reset rather than made (counted as kept).
void warm_session_arena_kept(PlayerSession* session);
// The holder's view part for the view to adopt and store; null without one.
render::ViewPart* warm_session_view_part(PlayerSession* session);
// After presenter_create: the device and window, and (for a file with
// pictures) the slots, counted as kept when the view took them.
void warm_session_renderer_taken(PlayerSession* session);
// True when the holder's decoder serves this file as it is: made by an
// earlier file on `device` and `fence` with the configuration `config`
// asks for, and flushed cleanly to the session's first seek generation.
bool warm_session_decoder_reuse(PlayerSession* session, const platform::GpuDevice* device,
                                const platform::GpuFence* fence, const video::GpuDecoderConfig& config);
// The arena a decoder is configured over: the holder's decoder arena
// (committed, or reset, here) for the holder's decoder, else the main arena;
// null when it cannot be committed.
core::Arena* warm_session_decoder_arena(PlayerSession* session);
// The decoder is ready: kept when it was reused as it is, else made.
void warm_session_decoder_configured(PlayerSession* session, bool reused);

// The endpoint's side, on the media worker between its start and its end.
// The holder's sink for the worker to borrow; null without a holder.
audio::Win32WasapiAudioSink* warm_session_endpoint(PlayerSession* session);
// Opens the holder's endpoint for `config`: an open one with the same
// configuration is taken as it is (endpoint kept); otherwise it is closed,
// the endpoint arena reset (or made) and the sink opened on it (endpoint
// made). Returns wasapi_sink_open's status (0 when kept); 2 also when the
// arena cannot be made.
uint8_t warm_session_endpoint_open(WarmSession* warm, const audio::AudioSinkConfig& config);
// The worker's end: the endpoint flushed and left open for the next file,
// disconnected from the worker's gain; closed (and marked so) when the
// flush fails.
void warm_session_endpoint_keep(WarmSession* warm);

}  // namespace media::player
