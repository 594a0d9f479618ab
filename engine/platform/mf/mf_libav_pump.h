// The part every decoder transform of the stand-in shares: a queue of input
// samples, each held by one reference until its packet has gone into the
// libavcodec decoder, and the loop that feeds the decoder from that queue
// until it yields a frame. The transforms add their own media types and turn
// the frame into their output sample.
//
// Threads: the transform's (one at a time). Memory: nothing is allocated
// here; the context, packet and frame belong to the transform.
#pragma once
#include <cstdint>

#include "engine/platform/mf/mf_sample.h"

extern "C" {
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
}

namespace media::platform {

inline constexpr uint32_t kMfPumpMaxQueue = 8;

struct MfLibavPump {
  AVCodecContext* ctx;  // none until the transform opens one
  AVPacket* packet;
  AVFrame* frame;
  uint8_t have_frame;   // `frame` holds output not yet handed out
  uint8_t streaming;
  uint8_t draining;     // drain asked: no more input until the stream starts again
  uint8_t eof_sent;     // the decoder was told the stream ended
  uint32_t capacity;    // queue depth, at most kMfPumpMaxQueue
  MfSampleApi* queue[kMfPumpMaxQueue];  // one reference each until sent
  uint32_t queue_head;
  uint32_t queue_count;
  uint64_t packets;     // sent to the decoder
  // Concealment (the audio transforms turn it on): a packet the decoder
  // refuses as bad data is dropped and counted, and its time and duration
  // are handed to the transform as a gap to fill, instead of failing the
  // whole decode. Without it a refusal fails as before.
  uint8_t conceal;
  uint8_t gap;              // a refused packet's gap is owed to the transform
  uint8_t sent_since_gap;   // a packet went in since the last gap
  uint64_t rejected;        // packets refused and dropped
  int64_t gap_time;         // 100 ns, INT64_MIN when the packet had none
  int64_t gap_duration;     // 100 ns, 0 when the packet had none
  int64_t sent_time;        // of the packet sent last
  int64_t sent_duration;
};

// Releases every queued sample.
void mf_pump_drop_queue(MfLibavPump* p);
// kHrOk (the pump holds a reference), kHrMfNotAccepting when the queue is
// full or a drain was asked, kHrInvalidArg for a sample without buffers.
uint32_t mf_pump_queue_input(MfLibavPump* p, MfSampleApi* sample);
// The streaming messages: begin and end of streaming, start and end of
// stream, drain and flush (queue dropped, decoder flushed). A stream
// started again after its end flushes the decoder, which otherwise stays
// at its end. kHrInvalidArg for another message.
uint32_t mf_pump_message(MfLibavPump* p, uint32_t message);
// Feeds queued samples (and the end of stream while draining) until the
// decoder gives a frame: kHrOk with have_frame set, kHrMfNeedMoreInput, or
// kHrFail when the decoder fails. A sample the decoder refuses is consumed;
// with conceal set that gives kHrOk with gap set instead (have_frame clear)
// unless the decoder ran out of memory; the caller clears gap once filled.
uint32_t mf_pump_next_frame(MfLibavPump* p);
// Drops the frame at hand.
void mf_pump_frame_done(MfLibavPump* p);

}  // namespace media::platform
