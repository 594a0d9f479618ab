#include "engine/platform/mf/mf_libav_pump.h"

#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace media::platform {

namespace {

void pop_front(MfLibavPump* p) {
  p->queue[p->queue_head]->release();
  p->queue[p->queue_head] = nullptr;
  p->queue_head = (p->queue_head + 1) % p->capacity;
  p->queue_count -= 1;
}

// The oldest queued sample into the decoder: 0, AVERROR(EAGAIN) when the
// decoder wants its output taken first (the sample stays queued), or the
// decoder's error (the sample is consumed either way).
int send_front(MfLibavPump* p) {
  MfSampleApi* s = p->queue[p->queue_head];
  MfMediaBuffer* b = nullptr;
  if (s->get_buffer_by_index(0, &b) != kHrOk) {
    pop_front(p);
    return AVERROR(EINVAL);
  }
  int64_t time = 0;
  if (s->get_sample_time(&time) != kHrOk) time = AV_NOPTS_VALUE;
  av_packet_unref(p->packet);
  p->packet->data = b->data;
  p->packet->size = static_cast<int>(b->current_length);
  p->packet->pts = time;
  p->packet->dts = time;
  int64_t duration = 0;
  if (s->get_sample_duration(&duration) == kHrOk) p->packet->duration = duration;
  p->sent_time = time;
  p->sent_duration = p->packet->duration;
  // libavcodec copies a packet that has no buffer of its own, with the
  // padding its bit readers need, so the sample's bytes are free on return.
  const int r = avcodec_send_packet(p->ctx, p->packet);
  p->packet->data = nullptr;
  p->packet->size = 0;
  mf_buffer_release(b);
  if (r == AVERROR(EAGAIN)) return r;
  pop_front(p);
  p->packets += 1;
  p->sent_since_gap = 1;
  return r;
}

// A decoder error on the packet sent last: with concealment the packet is
// dropped and its gap owed (true); otherwise, or when memory ran out, the
// decode fails.
bool conceal_refusal(MfLibavPump* p, int error) {
  if (!p->conceal || error == AVERROR(ENOMEM) || !p->sent_since_gap) return false;
  p->rejected += 1;
  p->gap = 1;
  p->sent_since_gap = 0;
  p->gap_time = p->sent_time == AV_NOPTS_VALUE ? INT64_MIN : p->sent_time;
  p->gap_duration = p->sent_duration > 0 ? p->sent_duration : 0;
  return true;
}

}  // namespace

void mf_pump_drop_queue(MfLibavPump* p) {
  while (p->queue_count > 0) pop_front(p);
  p->queue_head = 0;
}

uint32_t mf_pump_queue_input(MfLibavPump* p, MfSampleApi* sample) {
  if (p->queue_count == p->capacity || p->draining) return kHrMfNotAccepting;
  uint32_t buffers = 0;
  if (sample->get_buffer_count(&buffers) != kHrOk || buffers == 0) return kHrInvalidArg;
  sample->add_ref();
  p->queue[(p->queue_head + p->queue_count) % p->capacity] = sample;
  p->queue_count += 1;
  return kHrOk;
}

uint32_t mf_pump_message(MfLibavPump* p, uint32_t message) {
  switch (message) {
    case kMfMessageNotifyBeginStreaming:
      p->streaming = 1;
      return kHrOk;
    case kMfMessageNotifyStartOfStream:
      if (p->eof_sent && p->ctx != nullptr) avcodec_flush_buffers(p->ctx);
      p->draining = 0;
      p->eof_sent = 0;
      return kHrOk;
    case kMfMessageNotifyEndOfStream:
      return kHrOk;
    case kMfMessageCommandDrain:
      p->draining = 1;
      return kHrOk;
    case kMfMessageCommandFlush:
      mf_pump_drop_queue(p);
      mf_pump_frame_done(p);
      if (p->ctx != nullptr) avcodec_flush_buffers(p->ctx);
      p->draining = 0;
      p->eof_sent = 0;
      p->gap = 0;
      p->sent_since_gap = 0;
      return kHrOk;
    case kMfMessageNotifyEndStreaming:
      p->streaming = 0;
      return kHrOk;
    default:
      return kHrInvalidArg;
  }
}

uint32_t mf_pump_next_frame(MfLibavPump* p) {
  while (!p->have_frame && !p->gap) {
    int r = avcodec_receive_frame(p->ctx, p->frame);
    if (r == 0) {
      p->have_frame = 1;
      break;
    }
    if (r == AVERROR_EOF) return kHrMfNeedMoreInput;
    if (r != AVERROR(EAGAIN)) {
      if (conceal_refusal(p, r)) break;
      return kHrFail;
    }
    if (p->queue_count > 0) {
      r = send_front(p);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        if (conceal_refusal(p, r)) break;
        return kHrFail;
      }
      continue;
    }
    if (p->draining && !p->eof_sent) {
      p->eof_sent = 1;
      if (avcodec_send_packet(p->ctx, nullptr) < 0) return kHrFail;
      continue;
    }
    return kHrMfNeedMoreInput;
  }
  return kHrOk;
}

void mf_pump_frame_done(MfLibavPump* p) {
  if (p->frame != nullptr) av_frame_unref(p->frame);
  p->have_frame = 0;
}

}  // namespace media::platform
