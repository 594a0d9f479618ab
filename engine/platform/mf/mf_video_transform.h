// The synchronous video decoder transform of the Media Foundation stand-in:
// AV1 through libavcodec's libdav1d decoder, NV12 or P010 out.
//
// Protocol, as the engine drives a platform transform: set the input type,
// pick an output type from the available ones, begin streaming and start
// the stream; then process_input while it accepts (kHrMfNotAccepting when
// its queue is full: take output first), process_output until
// kHrMfNeedMoreInput. A picture of another size or depth than the output
// type answers kHrMfStreamChange once; the available type then describes it
// and must be set again. End of stream plus drain lets the last pictures
// out; flush discards everything.
//
// Each queued input sample is held by one reference until its packet has
// gone to the decoder, so the engine's input leases stay busy exactly as long
// as on the platform.
//
// Memory: the decoder context, the packet and the output samples are
// allocated at creation and when an output type is set, never per picture.
// Threads: one thread at a time (the decoder's own threads are libdav1d's).
// An asynchronous transform decodes on a thread of its own ("av1 decode"):
// process_input only queues, process_output hands out a picture already
// decoded or answers kHrFalse (nothing yet) while the decode is under way, so a caller
// that also keeps a sound device fed never waits for a picture; messages are
// applied between two decode steps (a flush waits for at most one).
#pragma once
#include <cstdint>

#include "engine/platform/mf/mf_sample.h"

namespace media::platform {

inline constexpr uint32_t kMfFourccAv1 = 0x31305641u;   // "AV01"
inline constexpr uint32_t kMfFourccNv12 = 0x3231564Eu;  // "NV12"
inline constexpr uint32_t kMfFourccP010 = 0x30313050u;  // "P010"

// A video media type as the stand-in describes it.
struct MfVideoType {
  uint32_t subtype;         // fourcc
  uint32_t width;           // MF_MT_FRAME_SIZE: the coded size, even
  uint32_t height;
  uint32_t default_stride;  // bytes of a luma row
  uint32_t aperture_x;      // MF_MT_MINIMUM_DISPLAY_APERTURE, integer parts
  uint32_t aperture_y;
  uint32_t aperture_width;
  uint32_t aperture_height;
};

inline constexpr uint32_t kMfVideoInputQueue = 8;
inline constexpr uint32_t kMfVideoOutputSamples = 4;
inline constexpr uint32_t kMfVideoReadyFrames = 3;  // decoded ahead by an asynchronous transform

struct MfVideoTransform;

// 0 and the transform, kHrMfCodecNotFound without the libdav1d decoder, or
// kHrOutOfMemory. `worker_threads` 0 lets the decoder choose.
uint32_t mf_video_transform_create(uint32_t input_subtype, uint32_t worker_threads, MfVideoTransform** out);
// Moves the decoding onto the transform's own thread (see above); called
// once, before streaming begins. kHrOutOfMemory when the thread or its
// frames cannot be had.
uint32_t mf_video_transform_set_asynchronous(MfVideoTransform* t);
// Flushes, drops every held sample and frees the transform. Null is harmless.
void mf_video_transform_destroy(MfVideoTransform* t);

// kHrMfInvalidMediaType for another subtype or a zero size.
uint32_t mf_video_transform_set_input_type(MfVideoTransform* t, uint32_t subtype, uint32_t width, uint32_t height);
// Index 0 the preferred type (P010 for 10-bit pictures, else NV12), 1 the
// other; kHrMfNoMoreTypes past them, kHrMfTransformTypeNotSet before an input type.
uint32_t mf_video_transform_get_output_type(MfVideoTransform* t, uint32_t index, MfVideoType* out);
uint32_t mf_video_transform_set_output_type(MfVideoTransform* t, const MfVideoType* type);
uint32_t mf_video_transform_input_alignment(MfVideoTransform* t, uint32_t* alignment);
uint32_t mf_video_transform_process_message(MfVideoTransform* t, uint32_t message);
uint32_t mf_video_transform_process_input(MfVideoTransform* t, MfSampleApi* sample);
// 0 and a sample (one reference for the caller; one buffer, 2-D, pitch ×
// (height + height / 2) bytes), kHrMfNeedMoreInput, kHrMfStreamChange,
// kHrMfTransformTypeNotSet, or kHrFail when the decoder fails; asynchronous,
// also kHrFalse (a decode is under way: ask again).
uint32_t mf_video_transform_process_output(MfVideoTransform* t, MfSampleApi** out);

// Test hook: the output types report this display aperture instead of the
// picture's own (as a platform decoder may for cropped streams); a zero
// width turns it off.
void mf_video_transform_test_aperture(MfVideoTransform* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Test hook: output buffers set up from now on are one luma row short of
// pitch x (height + height / 2), breaking the stand-in's own invariant, so
// that the refusal downstream can be tested.
void mf_video_transform_test_short_buffers(MfVideoTransform* t, bool on);
// Test hook: an asynchronous transform's thread starts no decode step
// while held (a decoder that has fallen behind).
void mf_video_transform_test_hold(MfVideoTransform* t, bool hold);
// Test hook: the next `count` process_output calls answer kHrMfStreamChange.
void mf_video_transform_test_stream_changes(MfVideoTransform* t, uint32_t count);

}  // namespace media::platform
