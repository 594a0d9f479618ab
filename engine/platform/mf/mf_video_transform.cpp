#include "engine/platform/mf/mf_video_transform.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "engine/platform/libav_log.h"
#include "engine/platform/mf/mf_libav_pump.h"

namespace media::platform {

static_assert(kMfVideoInputQueue <= kMfPumpMaxQueue);

// The decode thread of an asynchronous transform: the pump is the thread's
// alone while it runs; samples come in through `inbox`, decoded frames go
// out through `ready`, and messages are applied by the thread, the caller
// waiting for them.
struct MfVideoDecodeThread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;  // to the thread: input, a taken frame, a message, stop
  std::condition_variable done;  // to the caller: a message applied
  MfSampleApi* inbox[kMfVideoInputQueue];  // one reference each
  uint32_t in_head = 0, in_count = 0;
  AVFrame* ready[kMfVideoReadyFrames] = {};
  uint32_t ready_head = 0, ready_count = 0;
  uint32_t pump_queued = 0;  // the pump's queue as the thread left it
  uint32_t message = 0;  // the message asked last
  uint64_t asked = 0, applied = 0;
  uint32_t message_result = 0;
  uint32_t failure = 0;   // the decode's failure, kHrOk none
  uint8_t draining = 0;   // a drain was asked: no input until the stream starts again
  uint8_t ended = 0;      // drained to the end of the stream
  uint8_t working = 0;    // a decode step runs outside the lock
  uint8_t stop = 0;
  uint8_t hold = 0;       // test hook: the thread starts no decode step
  // The caller's side: the frame being handed out (the pump's own frame is
  // the thread's).
  AVFrame* out = nullptr;
  uint8_t out_held = 0;
};

struct MfVideoTransform {
  MfLibavPump pump;       // the decoder, its input queue and the picture at hand
  MfVideoDecodeThread* async;  // none: the caller's calls decode
  uint32_t input_subtype;
  uint32_t stream_width;  // coded (even) size and depth of the stream as last seen
  uint32_t stream_height;
  uint32_t stream_depth;  // 0 before the first picture
  uint32_t visible_width;
  uint32_t visible_height;
  uint8_t output_set;
  MfVideoType output;
  MfSampleApi* samples[kMfVideoOutputSamples];  // one reference each is ours
  uint32_t test_aperture[4];    // x, y, width, height; width 0 off
  uint32_t test_stream_changes;
  uint8_t test_short_buffers;
};

namespace {

uint32_t even(uint32_t v) { return (v + 1) & ~1u; }

void release_outputs(MfVideoTransform* t) {
  for (auto& s : t->samples) {
    if (s != nullptr) s->release();
    s = nullptr;
  }
}

MfVideoType describe_video(const MfVideoTransform* t, uint32_t subtype) {
  MfVideoType type;
  type.subtype = subtype;
  type.width = t->stream_width;
  type.height = t->stream_height;
  type.default_stride = t->stream_width * (subtype == kMfFourccP010 ? 2 : 1);
  type.aperture_x = 0;
  type.aperture_y = 0;
  type.aperture_width = t->visible_width;
  type.aperture_height = t->visible_height;
  if (t->test_aperture[2] != 0) {
    type.aperture_x = t->test_aperture[0];
    type.aperture_y = t->test_aperture[1];
    type.aperture_width = t->test_aperture[2];
    type.aperture_height = t->test_aperture[3];
  }
  return type;
}

// Copies the decoded planar picture into NV12 or P010 (10-bit samples in the high bits).
void convert(const AVFrame* f, uint32_t depth, uint32_t subtype, uint8_t* dst, uint32_t pitch, uint32_t coded_h) {
  const uint32_t w = static_cast<uint32_t>(f->width), h = static_cast<uint32_t>(f->height);
  const bool out16 = subtype == kMfFourccP010;
  if (depth == 8 && !out16) {
    // The common case row by row: it runs on the caller's thread, which
    // for the player is the one that keeps the sound device fed.
    for (uint32_t y = 0; y < h; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * pitch, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], w);
    }
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* chroma = dst + static_cast<size_t>(coded_h) * pitch;
    for (uint32_t y = 0; y < ch; ++y) {
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
      const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
      uint8_t* row = chroma + static_cast<size_t>(y) * pitch;
      for (uint32_t x = 0; x < cw; ++x) {
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
    return;
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    uint8_t* row = dst + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v = depth > 8 ? reinterpret_cast<const uint16_t*>(src)[x] : src[x];
      if (out16) {
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v << (16 - depth));
      } else {
        row[x] = static_cast<uint8_t>(depth > 8 ? v >> (depth - 8) : v);
      }
    }
  }
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* chroma = dst + static_cast<size_t>(coded_h) * pitch;
  for (uint32_t y = 0; y < ch; ++y) {
    const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
    const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
    uint8_t* row = chroma + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < cw; ++x) {
      uint32_t a = depth > 8 ? reinterpret_cast<const uint16_t*>(u)[x] : u[x];
      uint32_t b = depth > 8 ? reinterpret_cast<const uint16_t*>(v)[x] : v[x];
      if (out16) {
        reinterpret_cast<uint16_t*>(row)[2 * x] = static_cast<uint16_t>(a << (16 - depth));
        reinterpret_cast<uint16_t*>(row)[2 * x + 1] = static_cast<uint16_t>(b << (16 - depth));
      } else {
        row[2 * x] = static_cast<uint8_t>(depth > 8 ? a >> (depth - 8) : a);
        row[2 * x + 1] = static_cast<uint8_t>(depth > 8 ? b >> (depth - 8) : b);
      }
    }
  }
}

// Whether the decode thread has a step to take: input to send, or a drain
// to see through, with room for the frame it may produce. Read under the
// lock: the pump itself is the thread's.
bool async_has_work(const MfVideoDecodeThread* a) {
  if (a->failure != kHrOk || a->ended != 0 || a->hold != 0 || a->ready_count == kMfVideoReadyFrames) return false;
  return a->pump_queued > 0 || a->in_count > 0 || a->draining != 0;
}

void async_drop_ready(MfVideoDecodeThread* a) {
  for (AVFrame* f : a->ready) av_frame_unref(f);
  a->ready_head = 0;
  a->ready_count = 0;
}

void async_drop_inbox(MfVideoDecodeThread* a) {
  while (a->in_count > 0) {
    a->inbox[a->in_head]->release();
    a->inbox[a->in_head] = nullptr;
    a->in_head = (a->in_head + 1) % kMfVideoInputQueue;
    --a->in_count;
  }
  a->in_head = 0;
}

void async_run(MfVideoTransform* t) {
  pthread_setname_np(pthread_self(), "av1 decode");
  MfVideoDecodeThread* a = t->async;
  MfLibavPump* p = &t->pump;
  std::unique_lock<std::mutex> g(a->lock);
  while (a->stop == 0) {
    // Input taken before a drain goes to the pump first: a drain applied
    // ahead of it would refuse it and lose the stream's last pictures.
    const bool flush_asked = a->asked != a->applied && a->message == kMfMessageCommandFlush;
    while (!flush_asked && a->in_count > 0 && p->queue_count < p->capacity) {
      MfSampleApi* sample = a->inbox[a->in_head];
      a->inbox[a->in_head] = nullptr;
      a->in_head = (a->in_head + 1) % kMfVideoInputQueue;
      --a->in_count;
      if (mf_pump_queue_input(p, sample) != kHrOk) a->failure = kHrFail;
      sample->release();
    }
    a->pump_queued = p->queue_count;
    if (a->asked != a->applied) {
      // A message: the pump is between steps, so it is applied here.
      const uint32_t message = a->message;
      if (message == kMfMessageCommandFlush) {
        async_drop_inbox(a);
        async_drop_ready(a);
        a->failure = kHrOk;
      }
      if (message == kMfMessageCommandFlush || message == kMfMessageNotifyStartOfStream) {
        a->ended = 0;
        a->draining = 0;
      }
      a->message_result = mf_pump_message(p, message);
      a->applied = a->asked;
      a->done.notify_all();
      continue;
    }
    if (!async_has_work(a)) {
      // Every change is signalled; the bound only keeps the wait finite.
      a->wake.wait_for(g, std::chrono::milliseconds(100));
      continue;
    }
    a->working = 1;
    g.unlock();
    const uint32_t hr = mf_pump_next_frame(p);
    g.lock();
    a->working = 0;
    a->pump_queued = p->queue_count;
    if (hr == kHrOk) {
      av_frame_move_ref(a->ready[(a->ready_head + a->ready_count) % kMfVideoReadyFrames], p->frame);
      ++a->ready_count;
      mf_pump_frame_done(p);
    } else if (hr == kHrMfNeedMoreInput) {
      if (p->draining != 0 && p->eof_sent != 0 && p->queue_count == 0 && a->in_count == 0) a->ended = 1;
    } else {
      a->failure = hr;
    }
  }
}

uint32_t async_message(MfVideoTransform* t, uint32_t message) {
  MfVideoDecodeThread* a = t->async;
  if (message == kMfMessageCommandFlush) {
    av_frame_unref(a->out);
    a->out_held = 0;
  }
  std::unique_lock<std::mutex> g(a->lock);
  if (message == kMfMessageCommandDrain) a->draining = 1;
  a->message = message;
  const uint64_t asked = ++a->asked;
  a->wake.notify_one();
  // At most one decode step stands between the thread and the message.
  if (!a->done.wait_for(g, std::chrono::seconds(10), [&] { return a->applied >= asked || a->stop != 0; })) {
    return kHrFail;
  }
  return a->message_result;
}

}  // namespace

uint32_t mf_video_transform_set_asynchronous(MfVideoTransform* t) {
  if (t->async != nullptr) return kHrOk;
  auto* a = new (std::nothrow) MfVideoDecodeThread{};
  if (a == nullptr) return kHrOutOfMemory;
  auto give_up = [&] {
    for (AVFrame*& f : a->ready) av_frame_free(&f);
    av_frame_free(&a->out);
    delete a;
    t->async = nullptr;
    return kHrOutOfMemory;
  };
  for (AVFrame*& f : a->ready) {
    f = av_frame_alloc();
    if (f == nullptr) return give_up();
  }
  a->out = av_frame_alloc();
  if (a->out == nullptr) return give_up();
  t->async = a;
  try {
    a->thread = std::thread(async_run, t);
  } catch (...) {
    return give_up();
  }
  return kHrOk;
}

void mf_video_transform_test_hold(MfVideoTransform* t, bool hold) {
  if (t->async == nullptr) return;
  std::lock_guard<std::mutex> g(t->async->lock);
  t->async->hold = hold ? 1 : 0;
  t->async->wake.notify_one();
}

uint32_t mf_video_transform_create(uint32_t input_subtype, uint32_t worker_threads, MfVideoTransform** out) {
  if (out == nullptr) return kHrPointer;
  *out = nullptr;
  if (input_subtype != kMfFourccAv1) return kHrMfCodecNotFound;
  libav_log_quiet();
  const AVCodec* codec = avcodec_find_decoder_by_name("libdav1d");
  if (codec == nullptr) return kHrMfCodecNotFound;
  auto* t = new (std::nothrow) MfVideoTransform{};
  if (t == nullptr) return kHrOutOfMemory;
  t->pump.capacity = kMfVideoInputQueue;
  t->pump.ctx = avcodec_alloc_context3(codec);
  t->pump.packet = av_packet_alloc();
  t->pump.frame = av_frame_alloc();
  if (t->pump.ctx == nullptr || t->pump.packet == nullptr || t->pump.frame == nullptr) {
    mf_video_transform_destroy(t);
    return kHrOutOfMemory;
  }
  t->pump.ctx->thread_count = static_cast<int>(worker_threads);
  if (avcodec_open2(t->pump.ctx, codec, nullptr) < 0) {
    mf_video_transform_destroy(t);
    return kHrMfCodecNotFound;
  }
  *out = t;
  return kHrOk;
}

void mf_video_transform_destroy(MfVideoTransform* t) {
  if (t == nullptr) return;
  if (MfVideoDecodeThread* a = t->async) {
    {
      std::lock_guard<std::mutex> g(a->lock);
      a->stop = 1;
      a->wake.notify_one();
    }
    a->thread.join();
    async_drop_inbox(a);
    for (AVFrame*& f : a->ready) av_frame_free(&f);
    av_frame_free(&a->out);
    delete a;
    t->async = nullptr;
  }
  mf_pump_drop_queue(&t->pump);
  release_outputs(t);
  av_frame_free(&t->pump.frame);
  av_packet_free(&t->pump.packet);
  avcodec_free_context(&t->pump.ctx);
  delete t;
}

uint32_t mf_video_transform_set_input_type(MfVideoTransform* t, uint32_t subtype, uint32_t width, uint32_t height) {
  if (subtype != kMfFourccAv1 || width == 0 || height == 0) return kHrMfInvalidMediaType;
  t->input_subtype = subtype;
  t->stream_width = even(width);
  t->stream_height = even(height);
  t->visible_width = width;
  t->visible_height = height;
  return kHrOk;
}

uint32_t mf_video_transform_get_output_type(MfVideoTransform* t, uint32_t index, MfVideoType* out) {
  if (out == nullptr) return kHrPointer;
  if (t->input_subtype == 0) return kHrMfTransformTypeNotSet;
  if (index > 1) return kHrMfNoMoreTypes;
  const bool ten = t->stream_depth > 8;
  const uint32_t first = ten ? kMfFourccP010 : kMfFourccNv12, second = ten ? kMfFourccNv12 : kMfFourccP010;
  *out = describe_video(t, index == 0 ? first : second);
  return kHrOk;
}

uint32_t mf_video_transform_set_output_type(MfVideoTransform* t, const MfVideoType* type) {
  if (type == nullptr) return kHrPointer;
  if (t->input_subtype == 0) return kHrMfTransformTypeNotSet;
  if ((type->subtype != kMfFourccNv12 && type->subtype != kMfFourccP010) || type->width != t->stream_width ||
      type->height != t->stream_height)
    return kHrMfInvalidMediaType;
  release_outputs(t);
  t->output_set = 0;
  const uint32_t bytes_per = type->subtype == kMfFourccP010 ? 2 : 1;
  const uint32_t pitch = (t->stream_width * bytes_per + 63) & ~63u;
  // The buffer covers pitch x (coded height + coded height / 2), always.
  const uint32_t size = pitch * (t->stream_height + t->stream_height / 2) - (t->test_short_buffers ? pitch : 0);
  for (auto& s : t->samples) {
    MfMediaBuffer* b = nullptr;
    if (mf_create_sample(&s) != kHrOk || mf_create_aligned_buffer(size, 63, &b) != kHrOk) {
      if (b != nullptr) mf_buffer_release(b);
      release_outputs(t);
      return kHrOutOfMemory;
    }
    b->pitch = pitch;
    s->add_buffer(b);
    mf_buffer_release(b);
  }
  t->output = *type;
  t->output.default_stride = t->stream_width * bytes_per;
  t->output_set = 1;
  return kHrOk;
}

uint32_t mf_video_transform_input_alignment(MfVideoTransform*, uint32_t* alignment) {
  if (alignment == nullptr) return kHrPointer;
  *alignment = 16;
  return kHrOk;
}

uint32_t mf_video_transform_process_message(MfVideoTransform* t, uint32_t message) {
  if (t->async != nullptr) return async_message(t, message);
  return mf_pump_message(&t->pump, message);
}

uint32_t mf_video_transform_process_input(MfVideoTransform* t, MfSampleApi* sample) {
  if (sample == nullptr) return kHrPointer;
  if (t->input_subtype == 0) return kHrMfTransformTypeNotSet;
  if (MfVideoDecodeThread* a = t->async) {
    uint32_t buffers = 0;
    if (sample->get_buffer_count(&buffers) != kHrOk || buffers == 0) return kHrInvalidArg;
    std::lock_guard<std::mutex> g(a->lock);
    if (a->draining != 0 || a->in_count + a->pump_queued >= kMfVideoInputQueue) return kHrMfNotAccepting;
    sample->add_ref();
    a->inbox[(a->in_head + a->in_count) % kMfVideoInputQueue] = sample;
    ++a->in_count;
    a->wake.notify_one();
    return kHrOk;
  }
  return mf_pump_queue_input(&t->pump, sample);
}

uint32_t mf_video_transform_process_output(MfVideoTransform* t, MfSampleApi** out) {
  if (out == nullptr) return kHrPointer;
  *out = nullptr;
  if (t->test_stream_changes > 0) {
    t->test_stream_changes -= 1;
    return kHrMfStreamChange;
  }
  if (!t->output_set) return kHrMfTransformTypeNotSet;
  MfVideoDecodeThread* a = t->async;
  if (a != nullptr) {
    // The next decoded frame if one is ready; never a wait for a decode.
    if (a->out_held == 0) {
      std::lock_guard<std::mutex> g(a->lock);
      if (a->ready_count == 0) {
        if (a->failure != kHrOk) return a->failure;
        if (a->ended != 0 || (!async_has_work(a) && a->working == 0 && a->hold == 0)) return kHrMfNeedMoreInput;
        return kHrFalse;
      }
      av_frame_move_ref(a->out, a->ready[a->ready_head]);
      a->ready_head = (a->ready_head + 1) % kMfVideoReadyFrames;
      --a->ready_count;
      a->out_held = 1;
      a->wake.notify_one();
    }
  } else {
    const uint32_t hr = mf_pump_next_frame(&t->pump);
    if (hr != kHrOk) return hr;
  }
  const AVFrame* f = a != nullptr ? a->out : t->pump.frame;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (desc == nullptr || desc->nb_components < 3 || desc->log2_chroma_w != 1 || desc->log2_chroma_h != 1 ||
      f->width <= 0 || f->height <= 0)
    return kHrFail;
  const uint32_t depth = desc->comp[0].depth;
  const uint32_t cw = even(static_cast<uint32_t>(f->width)), chh = even(static_cast<uint32_t>(f->height));
  if (cw != t->stream_width || chh != t->stream_height || (t->stream_depth != 0 && depth != t->stream_depth)) {
    t->stream_width = cw;
    t->stream_height = chh;
    t->stream_depth = depth;
    t->visible_width = static_cast<uint32_t>(f->width);
    t->visible_height = static_cast<uint32_t>(f->height);
    release_outputs(t);
    t->output_set = 0;
    return kHrMfStreamChange;
  }
  t->stream_depth = depth;
  t->visible_width = static_cast<uint32_t>(f->width);
  t->visible_height = static_cast<uint32_t>(f->height);
  MfSampleApi* s = nullptr;
  for (MfSampleApi* c : t->samples) {
    // Ours alone: the caller gave its reference back.
    if (c->add_ref() == 2) {
      s = c;
      break;
    }
    c->release();
  }
  if (s == nullptr) return kHrUnexpected;
  MfMediaBuffer* b = nullptr;
  s->get_buffer_by_index(0, &b);
  if (!t->test_short_buffers) convert(f, depth, t->output.subtype, b->data, b->pitch, t->stream_height);
  b->current_length = b->max_length;
  mf_buffer_release(b);
  s->set_sample_time(f->pts == AV_NOPTS_VALUE ? 0 : f->pts);
  s->set_sample_duration(f->pkt_duration > 0 ? f->pkt_duration : 0);
  if (a != nullptr) {
    av_frame_unref(a->out);
    a->out_held = 0;
  } else {
    mf_pump_frame_done(&t->pump);
  }
  *out = s;
  return kHrOk;
}

void mf_video_transform_test_aperture(MfVideoTransform* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  t->test_aperture[0] = x;
  t->test_aperture[1] = y;
  t->test_aperture[2] = width;
  t->test_aperture[3] = height;
}

void mf_video_transform_test_short_buffers(MfVideoTransform* t, bool on) { t->test_short_buffers = on ? 1 : 0; }

void mf_video_transform_test_stream_changes(MfVideoTransform* t, uint32_t count) { t->test_stream_changes = count; }

}  // namespace media::platform
