// Host video path: how pictures reach the twelve frame slots of a host
// session. Samples of an opened file are parsed by the engine's own H.264 or
// HEVC syntax code and decoded, by the kind fixed at open, on the GPU
// (HostGpu), by the host's own decoder (the video decoder callback) or, for
// H.264 made of I_PCM and skipped macroblocks, by the CPU decoder. A sensor
// host pushes finished pictures instead, converted here to 8-bit 4:2:0.
// The picture due at the host's time is then chosen and handed to the
// per-picture processing (host_picture.h).
//
// Thread: the host's stepping (or ingesting) thread; never during an open
// or a close.
#pragma once
#include <cstdint>

#include "engine/host/host_session.h"
#include "engine/input/block_source.h"

namespace media::core {

// What media_query_video_decoder reports for a file open.
enum HostVideoDecoderKind : uint32_t {
  kHostDecoderNone = 0,
  kHostDecoderCpu = 1,
  kHostDecoderCallback = 2,
  kHostDecoderGpu = 3,
};

// At file open, after the tracks are chosen: reads and parses the video
// track's codec configuration, takes the geometry and picks the decoder
// (GPU when HostGpu prepares, else the host's decoder, else the CPU decoder
// for H.264 up to 4096 x 2304 with its slot planes and perception inputs).
// false fails the open with stage 7.
bool host_video_setup(HostSession* session);

// The decoder kind the open fixed (kHostDecoderNone without a video track).
uint32_t host_video_decoder_kind(const HostSession* session);

// One video sample. `data` and `size` are its bytes (null, 0 when they were
// not ready: the sample is then consumed without decoding), `view` the block
// view holding them. *consumed 0 means no slot or GPU room: offer the same
// sample again at the next step. false when the reference bookkeeping
// fails (the session's stage becomes 13) or the GPU device was removed
// (stage 12, the decode chain: a new open recovers).
bool host_video_step(HostSession* session, const input::SampleRecord* sample, const uint8_t* data, uint32_t size,
                     const platform::BlockView* view, uint8_t* consumed);

// The picture choice of a step at `host_time`: the first picture after a
// start or seek ends the hold; afterwards the latest picture not after the
// media time is processed and earlier waiting ones are dropped.
void host_pick_picture(HostSession* session, int64_t host_time);

// The sensor-side perception inputs for a picture of width x height: the
// luma grid, the block-mean map, flow (telemetry module) and the records of
// host_perception_setup. false when an allocation is refused.
bool host_perception_inputs(HostSession* session, uint32_t width, uint32_t height);

// The optional perception records of the telemetry module; each is skipped
// when the main arena lacks room for it. Clears the per-picture state.
void host_perception_setup(HostSession* session, uint32_t width, uint32_t height);

// Converts a pushed picture into 8-bit 4:2:0 planes of width x height
// (chroma (width / 2) x (height / 2)); the record was checked by the caller.
void host_sensor_convert(const MediaVideoFrame* frame, uint8_t* y, uint8_t* u, uint8_t* v);

// media_engine_ingest_video_frame: false (bad argument) for a session that is
// not a ready sensor session with pictures, a wrong size, a time not after
// the last picture's, a bad format, stride or missing plane; nothing changes
// then. true once the picture was processed.
bool host_ingest_video_frame(HostSession* session, const MediaVideoFrame* frame);

// media_engine_poll_frame: the oldest frame record; false when there is no
// frame ring (telemetry module off) or it is empty.
bool host_poll_frame(HostSession* session, MediaFrameInfo* out);

}  // namespace media::core
