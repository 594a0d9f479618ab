// The decode loop of the test tools and suites: the first H.264, HEVC or
// AV1 video track of an MP4 or Matroska file decoded as the player decodes
// it (the GPU decode session for H.264 and HEVC, in decode order; the
// platform transform uploaded into a kind 2 session for AV1, in
// presentation order). Each picture goes to the caller, who hands its
// surface back with gpu_decoder_hold_surface. With a seek the reader goes to
// the sync sample at or before the target; pictures before it, and H.264
// pictures before the recovery point of a non-IDR start, are flagged
// kFrameNotForOutput.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/input/matroska_index.h"
#include "engine/input/mp4_emit.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/dxva_picture_params.h"
#include "engine/video/h264_slice.h"
#include "engine/video/hevc_slice.h"
#include "engine/video/mf_video_decoder.h"
#include "engine/video/picture_order_times.h"
#include "tests/core/test_support.h"
#include "tests/tools/decode_loop.h"
#include "tests/tools/tool_arena.h"

using namespace media;
using namespace media::input;
using namespace media::video;

namespace velio_test {

struct DecodeLoop {
  ContainerReader reader;
  platform::FileBlockSource source;
  platform::GpuDevice* device;
  GpuDecoderSession session;
  H264Parser h264;
  HevcParser hevc;
  DxvaH264Picture h264_dxva;
  DxvaHevcPicture hevc_dxva;
  MfVideoDecoder av1;
  uint32_t colour;  // the track's, for AV1 uploads
  uint32_t track_id;
  uint8_t codec;
  uint8_t nal_length_size;
  uint8_t accepting;  // samples are refused until the seek is done
  uint8_t failed;
  uint8_t hidden;     // the H.264 picture precedes the recovery point decoding started at
  PictureOrderTimes order_times;  // as the player gives pictures their times
  uint32_t shown;     // pictures printed for output, not decode-only
  // The track's configuration holds no sequence parameter set (hev1, avc3):
  // the session is configured from the first access unit that carries one.
  uint8_t deferred;
  uint8_t session_open;      // closed at the end on every path, a failed seek's too
  GpuDecoderConfig pending;  // the deferred session's configuration but its size
  uint32_t epoch;            // the reader's: 2 after a seek
  int64_t target;     // pictures before it are decoded only
  core::Arena* arena;
  const DecodeLoopOptions* options;
  uint8_t sets[kGpuParameterSetBytes];
};

}  // namespace velio_test

namespace {

using velio_test::DecodeLoop;

uint32_t read_nal_size(const uint8_t* p, uint32_t length_size) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < length_size; ++i) v = (v << 8) | p[i];
  return v;
}

// The next parameter-set unit of an access unit from *at on: its start and
// length, false when there is none left.
bool next_parameter_set(const DecodeLoop* d, const uint8_t* au, uint32_t size, uint32_t* at, uint32_t* start,
                        uint32_t* length) {
  while (*at + d->nal_length_size <= size) {
    const uint32_t n = read_nal_size(au + *at, d->nal_length_size);
    *at += d->nal_length_size;
    if (n == 0 || n > size - *at) return false;
    const uint8_t b0 = au[*at];
    *start = *at;
    *length = n;
    *at += n;
    if (d->codec == kCodecH264 ? ((b0 & 0x1F) == 7 || (b0 & 0x1F) == 8)
                               : (((b0 >> 1) & 0x3F) >= 32 && ((b0 >> 1) & 0x3F) <= 34)) {
      return true;
    }
  }
  return false;
}

// The parameter-set units inside an access unit, for the stand-in decoder.
void pass_in_band_sets(DecodeLoop* d, const uint8_t* au, uint32_t size) {
  uint32_t used = 0;
  uint32_t at = 0;
  uint32_t start = 0;
  uint32_t n = 0;
  while (next_parameter_set(d, au, size, &at, &start, &n)) {
    if (used + 3 + n > sizeof d->sets) continue;
    d->sets[used] = 0;
    d->sets[used + 1] = 0;
    d->sets[used + 2] = 1;
    std::memcpy(d->sets + used + 3, au + start, n);
    used += 3 + n;
  }
  if (used != 0) gpu_decoder_set_parameter_sets(&d->session, d->sets, used);
}

// Hands a decoded picture to the caller, who gives its surface back.
bool deliver(DecodeLoop* d, const DecodedFrame& f) {
  if ((f.flags & kFrameNotForOutput) == 0) ++d->shown;
  return d->options->on_frame(d->options->context, &d->session, f);
}

bool decode_sample(DecodeLoop* d, const SampleRecord* sample, const platform::BlockView& view) {
  SampleRecord timed = *sample;
  const SampleRecord* r = &timed;
  const uint8_t* au = view.data + r->view_offset;
  pass_in_band_sets(d, au, r->size);
  GpuDecodeRequest request;
  if (d->codec == kCodecH264) {
    const H264ParseResult p = h264_parse_access_unit(&d->h264, au, r->size, d->nal_length_size);
    if (p == kH264NeedIdr) return true;
    if (p != kH264Ok) {
      std::fprintf(stderr, "%s: the H.264 parser refused a picture (%u)\n", d->options->tool, p);
      return false;
    }
    const H264Picture& picture = *d->h264.picture;
    const int32_t poc = picture.top_poc < picture.bottom_poc ? picture.top_poc : picture.bottom_poc;
    timed.pts = picture_order_times_next(&d->order_times, poc, picture.idr != 0, r->pts, r->duration);
    dxva_fill_h264_picture_params(&d->h264_dxva, &request, *d->h264.picture, *r, view);
    d->hidden = d->h264.picture->before_recovery;
  } else {
    const HevcParseResult p = hevc_parse_access_unit(&d->hevc, HevcNalUnit{au, r->size}, d->nal_length_size);
    if (p == kHevcNeedIrap || p == kHevcSkipped) return true;
    if (p != kHevcOk) {
      std::fprintf(stderr, "%s: the HEVC parser refused a picture (%u)\n", d->options->tool, p);
      return false;
    }
    timed.pts = picture_order_times_next(&d->order_times, d->hevc.picture->poc, d->hevc.picture->idr != 0, r->pts,
                                         r->duration);
    dxva_fill_hevc_picture_params(&d->hevc_dxva, &request, *d->hevc.picture, *r, view);
  }
  request.output = r->pts >= d->target && d->hidden == 0 ? 1 : 0;
  DecodedFrame frame;
  const GpuDecoderResult s = gpu_decoder_submit_picture(&d->session, request, &frame);
  if (s != kGpuSubmitted) {
    std::fprintf(stderr, "%s: submit answered %u (HRESULT 0x%08X)\n", d->options->tool, s, d->session.last_hresult);
    return false;
  }
  const uint64_t handle = gpu_surface_handle(frame.surface_index, frame.surface_generation);
  uint64_t removed[16];
  uint32_t removed_count = 0;
  const bool finished = d->codec == kCodecH264
                            ? h264_finish_picture(&d->h264, handle, removed, 16, &removed_count)
                            : hevc_finish_picture(&d->hevc, handle, removed, 16, &removed_count);
  for (uint32_t i = 0; i < removed_count; ++i) gpu_decoder_release_held_surface(&d->session, removed[i]);
  if (!finished) return false;
  platform::GpuDecodeStatistics statistics;
  GpuDecoderResult polled;
  while ((polled = gpu_decoder_poll_surface(&d->session, handle, &statistics)) == kGpuBusy) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (polled != kGpuOk) return false;
  if (statistics.status != 0) std::fprintf(stderr, "%s: decode status %llu\n", d->options->tool, (unsigned long long)statistics.status);
  return deliver(d, frame);
}

// Waits for the copy or decode into the surface, bounded in time.
bool wait_for_surface(DecodeLoop* d, uint64_t handle) {
  platform::GpuDecodeStatistics statistics;
  for (const auto end = test::wait_end(); test::before(end);) {
    const GpuDecoderResult r = gpu_decoder_poll_surface(&d->session, handle, &statistics);
    if (r != kGpuBusy) return r == kGpuOk;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// Every picture the transform has ready goes into a surface, is read back
// from there once the copy is done and is handed back, as the consumer of
// the session would; the transform's buffer is released right after the
// upload, before the next receive.
bool take_av1_pictures(DecodeLoop* d) {
  for (;;) {
    CpuPicture picture;
    const uint32_t got = mf_video_decoder_receive(&d->av1, &picture);
    if (got == kMfReceiveMoreInput) return true;
    if (got != kMfReceivePicture) {
      std::fprintf(stderr, "%s: the AV1 decoder failed (HRESULT 0x%08X)\n", d->options->tool, d->av1.last_hresult);
      return false;
    }
    picture.colour = d->colour;
    picture.output = picture.time >= d->target ? 1 : 0;
    DecodedFrame frame;
    GpuDecoderResult uploaded = kGpuBusy;
    for (const auto end = test::wait_end(); test::before(end) && uploaded == kGpuBusy;) {

      uploaded = gpu_decoder_upload_picture(&d->session, picture, &frame);
      if (uploaded == kGpuBusy) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    mf_video_decoder_release_output(&d->av1);
    if (uploaded != kGpuSubmitted) {
      std::fprintf(stderr, "%s: the upload answered %u (%ux%u picture)\n", d->options->tool, uploaded, picture.width,
                   picture.height);
      return false;
    }
    const uint64_t handle = gpu_surface_handle(frame.surface_index, frame.surface_generation);
    if (!wait_for_surface(d, handle)) return false;
    if (!deliver(d, frame)) return false;
  }
}

// A sample the transform cannot take yet is offered again once its ready
// pictures are out, as the media worker does.
bool decode_av1_sample(DecodeLoop* d, const SampleRecord* r, const platform::BlockView& view) {
  const uint8_t* unit = view.data + r->view_offset;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint32_t submitted = mf_video_decoder_submit(&d->av1, unit, r->size, r->pts, r->duration);
    if (submitted == kMfSubmitAccepted) return take_av1_pictures(d);
    if (submitted != kMfSubmitNotNow) {
      std::fprintf(stderr, "%s: the AV1 decoder refused a sample (HRESULT 0x%08X)\n", d->options->tool, d->av1.last_hresult);
      return false;
    }
    if (!take_av1_pictures(d)) return false;
  }
  std::fprintf(stderr, "%s: the AV1 decoder takes no more input\n", d->options->tool);
  return false;
}

// End of input: the pictures the transform still holds.
bool finish_av1(DecodeLoop* d) {
  if (mf_video_decoder_drain(&d->av1) != 1 || !take_av1_pictures(d)) return false;
  return d->av1.drained != 0;
}

bool configure_in_band(DecodeLoop* d, const uint8_t* au, uint32_t size);

bool frames_sink(void* context, const SampleRecord* r) {
  auto* d = static_cast<DecodeLoop*>(context);
  if (d->accepting == 0) return false;
  if (r->track_id == d->track_id && d->failed == 0) {
    platform::BlockView view;
    const platform::BlockTicket ticket{r->lease_index, r->lease_generation};
    if (d->source.poll(ticket, &view) != platform::kBlockReady) {
      d->failed = 1;
    } else if (d->deferred != 0 && !configure_in_band(d, view.data + r->view_offset, r->size)) {
      d->failed = 1;
    } else if (d->deferred == 0 && !(d->codec == kCodecAv1 ? decode_av1_sample(d, r, view) : decode_sample(d, r, view))) {
      d->failed = 1;
    }
  }
  container_release_lease(&d->reader, r);
  return true;
}

bool configure_parsers(DecodeLoop* d, core::Arena* arena, const TrackInfo& t, uint32_t* used) {
  uint8_t unit[4096];
  if (t.codec == kCodecH264 ? !h264_parser_init(&d->h264, arena) : !hevc_parser_init(&d->hevc, arena)) return false;
  for (uint32_t i = 0; i < t.config_unit_count; ++i) {
    const ConfigUnit& u = t.config_units[i];
    if (u.length == 0 || u.length > sizeof unit || *used + 3 + u.length > sizeof d->sets) return false;
    if (!platform::file_block_source_read_at(&d->source, u.position, unit, uint32_t(u.length))) return false;
    if (t.codec == kCodecH264) {
      if (h264_parse_parameter_set(&d->h264, unit, u.length) != kH264Ok) return false;
    } else if (hevc_parse_parameter_set(&d->hevc, HevcNalUnit{unit, u.length}) != kHevcOk) {
      return false;
    }
    d->sets[*used] = 0;
    d->sets[*used + 1] = 0;
    d->sets[*used + 2] = 1;
    std::memcpy(d->sets + *used + 3, unit, u.length);
    *used += uint32_t(3 + u.length);
  }
  return true;
}

// The coded size and depth from the first sequence parameter set parsed;
// false while there is none.
bool size_from_sps(DecodeLoop* d, GpuDecoderConfig* c) {
  if (d->codec == kCodecH264) {
    const H264Sps* sps = h264_parser_first_sps(&d->h264);
    if (sps == nullptr) return false;
    c->kind = kGpuKindH264;
    c->coded_width = sps->coded_width;
    c->coded_height = sps->coded_height;
  } else {
    const HevcSps* sps = hevc_parser_first_sps(&d->hevc);
    if (sps == nullptr) return false;
    c->kind = kGpuKindHevc;
    c->coded_width = sps->pic_width_in_luma_samples;
    c->coded_height = sps->pic_height_in_luma_samples;
    c->ten_bit = sps->bit_depth_luma_minus8 == 2 ? 1 : 0;
  }
  return true;
}

// The depth and chroma layout come from the track's configuration record
// (its third byte: tier, high bit depth, twelve bit, monochrome, subsampling
// x and y); the surfaces take the track's size, rounded up to even.
bool configure_av1(DecodeLoop* d, const TrackInfo& t, GpuDecoderConfig* c, uint32_t input_bytes) {
  uint8_t record[4] = {0, 0, 0x0C, 0};
  if (t.config_size >= 4 && !platform::file_block_source_read_at(&d->source, t.config_offset, record, 4)) return false;
  if ((record[2] & 0x3C) != 0x0C) {
    std::fprintf(stderr, "%s: only 4:2:0 AV1 of 8 or 10 bits is decoded\n", d->options->tool);
    return false;
  }
  if (t.width == 0 || t.height == 0) return false;
  c->kind = kGpuKindUpload;
  c->coded_width = uint16_t((t.width + 1u) & ~1u);
  c->coded_height = uint16_t((t.height + 1u) & ~1u);
  c->ten_bit = (record[2] >> 6) & 1;
  d->colour = uint32_t(t.colour_primaries & 0xFF) << 24 | uint32_t(t.transfer_characteristics & 0xFF) << 16 |
              (t.full_range != 0 ? 0x100u : 0u) | uint32_t(t.matrix_coefficients & 0xFF);
  if (!mf_video_decoder_open(&d->av1, platform::kMfFourccAv1, t.width, t.height, c->ten_bit, input_bytes)) {
    std::fprintf(stderr, "%s: the AV1 decoder did not open (HRESULT 0x%08X)\n", d->options->tool, d->av1.last_hresult);
    return false;
  }
  return true;
}

bool open_session(DecodeLoop* d, GpuDecoderConfig c, uint32_t used) {
  c.surface_count = d->options->surface_count != 0 ? d->options->surface_count : 20;
  if (d->options->device != nullptr) {
    d->device = d->options->device;
    platform::gpu_add_ref(d->device);
  } else if (platform::gpu_device_create(&d->device) != platform::kHrOk) {
    return false;
  }
  const GpuDecoderResult r = gpu_decoder_configure(&d->session, d->arena, d->device, d->options->consumer_fence, c);
  if (r == kGpuOk) d->session_open = 1;
  if (r != kGpuOk) {
    std::fprintf(stderr, "%s: the decode session refused the stream (%u, HRESULT 0x%08X)\n", d->options->tool, r,
                 d->session.last_hresult);
    return false;
  }
  if (d->codec != kCodecAv1 && used != 0 && gpu_decoder_set_parameter_sets(&d->session, d->sets, used) != kGpuOk) {
    return false;
  }
  return d->options->on_open == nullptr || d->options->on_open(d->options->context, &d->session);
}

bool configure_decoding(DecodeLoop* d, const TrackInfo& t) {
  d->codec = t.codec;
  d->nal_length_size = t.nal_length_size;
  picture_order_times_init(&d->order_times, t.codec == kCodecHevc ? 1 : 2);
  d->track_id = t.track_id;
  uint32_t used = 0;
  GpuDecoderConfig c = d->session.config;
  const uint64_t bytes = (uint64_t(t.max_sample_size) + 1023 + 127) & ~uint64_t{127};
  c.bitstream_bytes = uint32_t(bytes < 65536 ? 65536 : bytes);
  if (t.codec == kCodecAv1) return configure_av1(d, t, &c, c.bitstream_bytes) && open_session(d, c, 0);
  if (!configure_parsers(d, d->arena, t, &used)) return false;
  if (!size_from_sps(d, &c)) {
    d->deferred = 1;
    d->pending = c;
    return true;
  }
  return open_session(d, c, used);
}

// A deferred session: the access unit's parameter sets go to the parser,
// and the session opens once a sequence parameter set is known. Until then
// pictures cannot be decoded, as a decoder joining the stream there would not.
bool configure_in_band(DecodeLoop* d, const uint8_t* au, uint32_t size) {
  uint32_t at = 0;
  uint32_t start = 0;
  uint32_t n = 0;
  while (next_parameter_set(d, au, size, &at, &start, &n)) {
    const bool parsed = d->codec == kCodecH264 ? h264_parse_parameter_set(&d->h264, au + start, n) == kH264Ok
                                               : hevc_parse_parameter_set(&d->hevc, HevcNalUnit{au + start, n}) == kHevcOk;
    if (!parsed) return false;
  }
  GpuDecoderConfig c = d->pending;
  if (!size_from_sps(d, &c)) return true;
  // A session opened after a seek starts at the seek's epoch, which the
  // samples carry (a flush would have set it on a session already open).
  c.first_epoch = d->epoch;
  d->deferred = 0;
  return open_session(d, c, 0);
}

bool seek_reader(ContainerReader* reader, int64_t time, uint32_t epoch) {
  if (reader->kind == kContainerIsoBmff) return mp4_seek_epoch(&reader->mp4, time, epoch, 0);
  return reader->kind == kContainerMatroska && matroska_seek_epoch(&reader->matroska, time, epoch, 0);
}

}  // namespace

namespace velio_test {

int decode_loop_run(const DecodeLoopOptions& options) {
  const double seek = options.seek_seconds;
  core::Arena arena;
  core::arena_construct(&arena);
  constexpr uint64_t kArenaBytes = 192ull << 20;
  if (options.pages_on_touch ? !tool_arena_init(&arena, kArenaBytes) : !core::arena_init(&arena, int64_t(kArenaBytes))) {
    return 1;
  }
  static DecodeLoop d;
  // One loop at a time: the record is static for its size, and set afresh here.
  d.options = &options;
  d.device = nullptr;
  d.colour = 0;
  d.track_id = 0;
  d.codec = 0;
  d.nal_length_size = 0;
  d.accepting = 0;
  d.failed = 0;
  d.hidden = 0;
  d.shown = 0;
  container_reader_init(&d.reader);
  platform::file_block_source_init(&d.source);
  gpu_decoder_config_defaults(&d.session);
  h264_parser_construct(&d.h264);
  hevc_parser_construct(&d.hevc);
  mf_video_decoder_construct(&d.av1);
  d.target = INT64_MIN;
  d.deferred = 0;
  d.session_open = 0;
  d.epoch = 1;
  d.arena = &arena;
  if (!platform::file_block_source_open(&d.source, &arena, options.path, platform::kFileSourceDefaultRequest) ||
      !container_configure(&d.reader, &arena, &d.source, ContainerOptions{16, 96ull << 20, 1})) {
    std::fprintf(stderr, "%s: cannot open %s\n", options.tool, options.path);
    return 1;
  }
  int code = 0;
  bool configured = false;
  for (;;) {
    const ReaderStepResult r = container_step(&d.reader, &d, frames_sink);
    if (r == kStepFailed) {
      std::fprintf(stderr, "%s: the reader stopped\n", options.tool);
      code = 1;
      break;
    }
    // Matroska files are seekable once every cluster is indexed; by then the
    // largest sample, which sizes the input buffers, is known too. A
    // fragmented MP4 file is seekable once its movie box ends: its tracks
    // are final then, and the samples' sizes come with each fragment.
    if (!configured && container_can_seek(&d.reader)) {
      const TrackInfo* video = nullptr;
      for (uint32_t i = 0; i < container_track_count(&d.reader); ++i) {
        const TrackInfo* t = container_track(&d.reader, i);
        if (t->kind == kTrackVideo && (t->codec == kCodecH264 || t->codec == kCodecHevc || t->codec == kCodecAv1) && t->refusal == 0) {
          video = t;
          break;
        }
      }
      if (video == nullptr || !configure_decoding(&d, *video)) {
        std::fprintf(stderr, "%s: no decodable video track\n", options.tool);
        code = 1;
        break;
      }
      if (seek >= 0) {
        d.target = int64_t(seek * 1e7);
        d.epoch = 2;
        if (!seek_reader(&d.reader, d.target, 2) || (d.deferred == 0 && gpu_decoder_flush(&d.session, 2) != kGpuOk) ||
            (d.codec == kCodecAv1 && !mf_video_decoder_flush(&d.av1))) {
          std::fprintf(stderr, "%s: the seek failed\n", options.tool);
          code = 1;
          break;
        }
      }
      configured = true;
      d.accepting = 1;
    }
    if (d.failed != 0) {
      code = 1;
      break;
    }
    if (r == kStepEnd) {
      if (configured && d.codec == kCodecAv1 && !finish_av1(&d)) code = 1;
      break;
    }
  }
  // A decode that shows nothing failed, whatever the reason: no start point
  // after the seek, or a target beyond the last picture.
  if (code == 0 && d.shown == 0) {
    std::fprintf(stderr, "%s: no picture decoded for output\n", options.tool);
    code = 1;
  }
  if (code == 0 && configured && options.on_end != nullptr && !options.on_end(options.context, &d.session)) code = 1;
  mf_video_decoder_close(&d.av1);
  if (d.session_open != 0 && gpu_decoder_close(&d.session) != kGpuOk) code = 1;
  platform::gpu_release(d.device);
  container_close(&d.reader);
  platform::file_block_source_close(&d.source);
  if (options.pages_on_touch) {
    tool_arena_release(&arena);
  } else {
    core::arena_destroy(&arena);
  }
  return code;
}

}  // namespace velio_test
