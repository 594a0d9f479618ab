/*
 * Drives a Media Foundation video transform that turns compressed packets into NV12 or P010
 * pictures in CPU memory. Opening creates the transform, sets the input type before choosing an
 * output type, and gives each lease a sample with its own input buffer. Submit copies a packet
 * into a free lease and hands that to the transform; receive pulls one output, locks its buffer
 * and fills a picture that points straight into it. That picture is valid only until the output is
 * released, and the next receive fails until then. Drain, flush and close share the draining and
 * drained flags, and failed transform calls mostly leave their code in last_hresult.
 */
#include "engine/video/mf_video_decoder.h"

#include <cstring>
#include <thread>

namespace media::video {

using namespace media::platform;

// Overwrites each field without releasing anything, so it must not run on a decoder that is still
// open.
void mf_video_decoder_construct(MfVideoDecoder* d) {
  d->transform = nullptr;
  for (auto& l : d->leases) native_sample_lease_construct(&l);
  d->held_sample = nullptr;
  d->held_buffer = nullptr;
  d->held_2d = 0;
  d->input_subtype = 0;
  d->coded_width = 0;
  d->coded_height = 0;
  d->visible_width = 0;
  d->visible_height = 0;
  d->crop_left = 0;
  d->crop_top = 0;
  d->default_stride = 0;
  d->ten_bit = 0;
  // Open reads this flag but does not set it, and close leaves it alone, so a caller wanting
  // asynchronous decoding sets it after construction and before opening.
  d->asynchronous = 0;
  d->draining = 0;
  d->drained = 0;
  d->pictures = 0;
  d->last_hresult = 0;
}

// Probes by creating a real transform with one thread and destroying it at once; any creation
// failure counts as unavailable.
uint32_t mf_video_decoder_available(uint32_t subtype) {
  MfVideoTransform* t = nullptr;
  if (mf_video_transform_create(subtype, 1, &t) != kHrOk) return 0;
  mf_video_transform_destroy(t);
  return 1;
}

// Runs on open and again on each stream change that receive meets. The geometry fields are written
// only after the transform has accepted the type, so a failure leaves the previous geometry in
// place.
bool mf_video_decoder_pick_output_type(MfVideoDecoder* d) {
  const uint32_t want = d->ten_bit ? kMfFourccP010 : kMfFourccNv12;
  MfVideoType type;
  bool found = false;
  // The list ends at the first index the transform refuses; 64 bounds the search if it never
  // refuses one.
  for (uint32_t i = 0; i < 64; ++i) {
    if (mf_video_transform_get_output_type(d->transform, i, &type) != kHrOk) break;
    if (type.subtype == want) {
      found = true;
      break;
    }
  }
  if (!found) {
    d->last_hresult = kHrMfInvalidMediaType;
    return false;
  }
  uint32_t hr = mf_video_transform_set_output_type(d->transform, &type);
  if (hr != kHrOk) {
    d->last_hresult = hr;
    return false;
  }
  d->coded_width = type.width;
  d->coded_height = type.height;
  d->visible_width = type.width;
  d->visible_height = type.height;
  d->crop_left = 0;
  d->crop_top = 0;
  // A type without a stride gets tightly packed rows: 1920 pixels give 1920 bytes in NV12 and 3840
  // in P010, where a sample takes two bytes.
  d->default_stride = type.default_stride != 0 ? type.default_stride : type.width * (d->ten_bit ? 2 : 1);
  // An aperture that does not fit the coded picture is ignored; offsets go
  // down to even values, as the chroma planes are subsampled.
  if (type.aperture_width > 0 && type.aperture_height > 0 &&
      uint64_t{type.aperture_x} + type.aperture_width <= type.width &&
      uint64_t{type.aperture_y} + type.aperture_height <= type.height) {
    // Clearing the lowest bit turns an offset of 5 into 4, while the visible size stays as the
    // aperture gives it.
    d->crop_left = type.aperture_x & ~1u;
    d->crop_top = type.aperture_y & ~1u;
    d->visible_width = type.aperture_width;
    d->visible_height = type.aperture_height;
  }
  return true;
}

bool mf_video_decoder_open(MfVideoDecoder* d, uint32_t subtype, uint32_t width, uint32_t height, uint8_t ten_bit,
                           uint32_t input_buffer_bytes) {
  if (d->transform != nullptr || width == 0 || height == 0 || input_buffer_bytes == 0) return false;
  d->input_subtype = subtype;
  d->ten_bit = ten_bit;
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 covers that as
  // well as small machines. 12 hardware threads give 6.
  uint32_t threads = std::thread::hardware_concurrency() / 2;
  if (threads < 2) threads = 2;
  uint32_t hr = mf_video_transform_create(subtype, threads, &d->transform);
  if (hr != kHrOk) {
    d->last_hresult = hr;
    d->transform = nullptr;
    return false;
  }
  // Close also copes with a half-opened decoder, so every later failure can leave through here. It
  // does not touch last_hresult, so the code survives for the caller.
  auto fail = [&](uint32_t code) {
    d->last_hresult = code;
    mf_video_decoder_close(d);
    return false;
  };
  if (d->asynchronous != 0) {
    hr = mf_video_transform_set_asynchronous(d->transform);
    if (hr != kHrOk) return fail(hr);
  }
  hr = mf_video_transform_set_input_type(d->transform, subtype, width, height);
  if (hr != kHrOk) return fail(hr);
  if (!mf_video_decoder_pick_output_type(d)) return fail(d->last_hresult);
  uint32_t alignment = 0;
  hr = mf_video_transform_input_alignment(d->transform, &alignment);
  if (hr != kHrOk) return fail(hr);
  if (alignment < 16) alignment = 16;
  for (auto& l : d->leases) {
    hr = mf_create_sample(&l.sample);
    // The buffer function takes the alignment as a mask, one less than the byte count: 16 becomes
    // 15.
    if (hr == kHrOk) hr = mf_create_aligned_buffer(input_buffer_bytes, alignment - 1, &l.buffer);
    if (hr == kHrOk) hr = l.sample->add_buffer(l.buffer);
    if (hr == kHrOk) hr = l.sample->set_sample_time(0);
    if (hr == kHrOk) hr = l.sample->set_sample_duration(0);
    if (hr != kHrOk) return fail(hr);
  }
  mf_video_transform_process_message(d->transform, kMfMessageNotifyBeginStreaming);
  hr = mf_video_transform_process_message(d->transform, kMfMessageNotifyStartOfStream);
  if (hr != kHrOk) return fail(hr);
  return true;
}

// NotNow means that either no lease is free or the transform wants its output taken first; the
// same packet can be submitted again later. Failed covers bad arguments, a packet larger than the
// lease's buffer, and errors from the lock or the transform.
uint32_t mf_video_decoder_submit(MfVideoDecoder* d, const uint8_t* data, uint32_t size, int64_t time,
                                 int64_t duration) {
  if (d->transform == nullptr || data == nullptr || size == 0) return kMfSubmitFailed;
  NativeSampleLease* lease = nullptr;
  for (auto& l : d->leases) {
    if (native_sample_lease_buffer_free(&l)) {
      lease = &l;
      break;
    }
  }
  if (lease == nullptr) return kMfSubmitNotNow;
  uint8_t* p = nullptr;
  uint32_t max = 0;
  if (lease->buffer->max_length < size) return kMfSubmitFailed;
  uint32_t hr = mf_buffer_lock(lease->buffer, &p, &max, nullptr);
  if (hr != kHrOk) {
    d->last_hresult = hr;
    return kMfSubmitFailed;
  }
  std::memcpy(p, data, size);
  mf_buffer_unlock(lease->buffer);
  // A new length is set for each packet because the buffer is reused and may still carry the
  // length of an earlier one.
  mf_buffer_set_current_length(lease->buffer, size);
  lease->set_sample_time(time);
  lease->set_sample_duration(duration);
  hr = mf_video_transform_process_input(d->transform, lease);
  if (hr == kHrMfNotAccepting) {
    d->last_hresult = 0;
    return kMfSubmitNotNow;
  }
  if (hr != kHrOk) {
    d->last_hresult = hr;
    return kMfSubmitFailed;
  }
  return kMfSubmitAccepted;
}

// On success the sample and its locked buffer stay with the decoder until
// mf_video_decoder_release_output; on every failure path they are released here.
uint32_t mf_video_decoder_receive(MfVideoDecoder* d, CpuPicture* picture) {
  if (d->transform == nullptr || d->held_sample != nullptr) return kMfReceiveFailed;
  MfSampleApi* s = nullptr;
  uint32_t hr;
  uint32_t changes = 0;
  for (;;) {
    hr = mf_video_transform_process_output(d->transform, &s);
    if (hr != kHrMfStreamChange) break;
    if (s != nullptr) s->release();
    s = nullptr;
    // A stream change yields no picture, so the output type is chosen again and the call repeated.
    // The fourth change within one call gives up, which keeps the loop finite.
    if (++changes > 3 || !mf_video_decoder_pick_output_type(d)) return kMfReceiveFailed;
  }
  if (hr == kHrMfNeedMoreInput) {
    d->last_hresult = 0;
    // Wanting more input means the end has been reached only if a drain was requested before;
    // otherwise drained stays 0.
    d->drained = d->draining;
    return kMfReceiveMoreInput;
  }
  // An asynchronous transform still decoding: not drained yet, whatever comes.
  if (hr == kHrFalse) {
    d->last_hresult = 0;
    return kMfReceiveMoreInput;
  }
  if (hr != kHrOk || s == nullptr) {
    if (s != nullptr) s->release();
    d->last_hresult = hr != kHrOk ? hr : kHrUnexpected;
    return kMfReceiveFailed;
  }
  MfMediaBuffer* b = nullptr;
  uint8_t* start = nullptr;
  int32_t pitch = 0;
  hr = s->get_buffer_by_index(0, &b);
  bool two_d = false;
  if (hr == kHrOk) {
    hr = mf_buffer_lock_2d(b, &start, &pitch);
    two_d = hr == kHrOk;
    // A buffer without the 2D interface is locked as plain memory, which reports no pitch, so the
    // stride from the output type stands in.
    if (hr == kHrNoInterface) {
      hr = mf_buffer_lock(b, &start, nullptr, nullptr);
      pitch = static_cast<int32_t>(d->default_stride);
    }
  }
  // The chroma plane is found below the coded height, so a buffer that does
  // not cover pitch x (coded height + coded height / 2) cannot be read safely.
  const uint64_t needed = uint64_t(pitch < 1 ? 0 : pitch) * (d->coded_height + d->coded_height / 2);
  // With a pitch of 1920 and a coded height of 1088, 1920 x 1632 = 3133440 bytes are needed. A
  // pitch below 1 makes the need 0 and is caught by the next branch.
  if (hr == kHrOk && b->max_length < needed) {
    mf_buffer_unlock(b);
    hr = kHrUnexpected;
  } else if (hr != kHrOk || start == nullptr || pitch < 1) {
    if (hr == kHrOk) mf_buffer_unlock(b);
    if (hr == kHrOk) hr = kHrUnexpected;
  }
  if (hr != kHrOk) {
    if (b != nullptr) mf_buffer_release(b);
    s->release();
    d->last_hresult = hr;
    return kMfReceiveFailed;
  }
  d->held_sample = s;
  d->held_buffer = b;
  d->held_2d = two_d ? 1 : 0;
  const uint32_t bps = d->ten_bit ? 2 : 1, p = static_cast<uint32_t>(pitch);
  std::memset(picture, 0, sizeof(*picture));
  picture->plane0 = start + size_t{d->crop_top} * p + size_t{d->crop_left} * bps;
  // Chroma starts after the coded height, not the visible one: a 1080-line picture coded as 1088
  // has it at row 1088. Chroma rows are halved, so crop_top 8 skips 4 of them, but the interleaved
  // pairs keep the luma byte offset horizontally.
  picture->plane1 = start + (size_t{d->coded_height} + d->crop_top / 2) * p + size_t{d->crop_left} * bps;
  picture->pitch0 = p;
  picture->pitch1 = p;
  picture->width = d->visible_width;
  picture->height = d->visible_height;
  int64_t t = 0, dur = 0;
  picture->time = s->get_sample_time(&t) == kHrOk ? t : 0;
  picture->duration = s->get_sample_duration(&dur) == kHrOk && dur > 0 ? dur : 0;
  d->pictures += 1;
  return kMfReceivePicture;
}

void mf_video_decoder_release_output(MfVideoDecoder* d) {
  if (d->held_sample == nullptr) return;
  if (d->held_buffer != nullptr) {
    mf_buffer_unlock(d->held_buffer);
    mf_buffer_release(d->held_buffer);
  }
  d->held_sample->release();
  d->held_sample = nullptr;
  d->held_buffer = nullptr;
  d->held_2d = 0;
}

// Repeated calls succeed without sending the messages again. The remaining pictures still come
// through receive, which sets drained once the transform asks for more input.
uint32_t mf_video_decoder_drain(MfVideoDecoder* d) {
  if (d->transform == nullptr) return 0;
  if (d->draining) return 1;
  uint32_t hr = mf_video_transform_process_message(d->transform, kMfMessageNotifyEndOfStream);
  if (hr == kHrOk) hr = mf_video_transform_process_message(d->transform, kMfMessageCommandDrain);
  if (hr != kHrOk) {
    d->last_hresult = hr;
    return 0;
  }
  d->draining = 1;
  return 1;
}

bool mf_video_decoder_flush(MfVideoDecoder* d) {
  if (d->transform == nullptr) return false;
  // The held picture goes first, so its pointers are invalid after a flush.
  mf_video_decoder_release_output(d);
  uint32_t hr = mf_video_transform_process_message(d->transform, kMfMessageCommandFlush);
  // Starts a new stream after the flush, so submitting can go on even if a drain had announced the
  // end of the previous one.
  if (hr == kHrOk) hr = mf_video_transform_process_message(d->transform, kMfMessageNotifyStartOfStream);
  d->draining = 0;
  d->drained = 0;
  if (hr != kHrOk) d->last_hresult = hr;
  return hr == kHrOk;
}

// Can be called repeatedly and on a decoder that never opened. The transform is flushed and
// destroyed before the leases drop the samples it was fed from; afterwards the decoder can be
// opened again.
void mf_video_decoder_close(MfVideoDecoder* d) {
  mf_video_decoder_release_output(d);
  if (d->transform != nullptr) {
    mf_video_transform_process_message(d->transform, kMfMessageCommandFlush);
    mf_video_transform_process_message(d->transform, kMfMessageNotifyEndStreaming);
    mf_video_transform_destroy(d->transform);
    d->transform = nullptr;
  }
  for (auto& l : d->leases) native_sample_lease_drop_sample(&l);
  d->draining = 0;
  d->drained = 0;
  d->pictures = 0;
}

void mf_video_decoder_release(MfVideoDecoder* d) { mf_video_decoder_close(d); }

}  // namespace media::video
