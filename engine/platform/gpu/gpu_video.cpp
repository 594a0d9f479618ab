#include "engine/platform/gpu/gpu_video.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_surface_copy.h"
#include "engine/platform/libav_log.h"

namespace media::platform {

// The libavcodec side of one decoder.
struct GpuAvDecoder {
  AVCodecContext* context;
  AVPacket* packet;
  AVFrame* drained;
  AVFrame* captured;     // the picture allocated during the current send
  uint8_t capture_first;  // HEVC allocates the current picture before any missing reference
  uint8_t captured_any;
  uint8_t* packet_buffer;  // made with the heap: parameter sets + bitstream + padding
  uint64_t packet_capacity;
  uint32_t threads;  // libavcodec's slice threads (1: none)
  // A decode run early, while the queue waited for the consumer to finish
  // with a reference (gpu_video_decoder_prepare): its picture waits in
  // `captured` for the decode's turn, which only copies it.
  const GpuDecodeFrameArguments* prepared;
  GpuDecodeStatistics prepared_statistics;
};

struct GpuDecodeFrameArguments {
  GpuVideoDecoder* decoder;
  GpuResource* output;
  GpuResource* bitstream;
  uint64_t bitstream_offset;
  uint64_t bitstream_bytes;
  GpuVideoDecoderHeap* heap;
  const uint8_t* parameter_sets;  // inside the list's store
  uint32_t parameter_set_bytes;
  uint32_t slice_count;
  uint32_t first_slice;  // the first slice's place in the bitstream
  uint8_t may_restart;   // HEVC without references: restarts libavcodec when it is a random-access picture
};

namespace {


int capture_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const int r = avcodec_default_get_buffer2(context, frame, flags);
  if (r < 0) return r;
  auto* av = static_cast<GpuAvDecoder*>(context->opaque);
  if (av->capture_first != 0 && av->captured_any != 0) return r;
  av_frame_unref(av->captured);
  if (av_frame_ref(av->captured, frame) == 0) av->captured_any = 1;
  return r;
}

void av_decoder_free(GpuAvDecoder* av) {
  if (av == nullptr) return;
  avcodec_free_context(&av->context);
  av_packet_free(&av->packet);
  av_frame_free(&av->drained);
  av_frame_free(&av->captured);
  std::free(av->packet_buffer);
  gpu_delete(av);
}

void decoder_destroy(GpuObject* o) {
  auto* d = reinterpret_cast<GpuVideoDecoder*>(o);
  av_decoder_free(d->av);
  gpu_release(d->device);
  gpu_delete(d);
}

void video_heap_destroy(GpuObject* o) {
  auto* h = reinterpret_cast<GpuVideoDecoderHeap*>(o);
  gpu_release(h->device);
  gpu_delete(h);
}

uint32_t profile_format(uint8_t profile) { return profile == kVideoProfileHevcMain10 ? kFormatP010 : kFormatNv12; }

// Interleaves the chroma planes of libavcodec's planar picture into the
// surface's second plane; 10-bit samples move into the high bits as P010
// stores them. Each plane is written in one pass of its rows, with the forms
// this processor runs best (the copy is on the decode queue's critical path).
void copy_picture(const AVFrame* f, GpuResource* out, GpuDecodeStatistics* statistics) {
  const bool ten = out->desc.format == kFormatP010;
  const bool planar8 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
  const bool planar10 = f->format == AV_PIX_FMT_YUV420P10LE;
  if ((ten && !planar10) || (!ten && !planar8)) {
    statistics->status = 3;
    return;
  }
  static const surface_copy::SurfaceCopyKernels kernels = surface_copy::kernels_for(cpu_simd_level());
  const GpuPlacedFootprint& y_plane = out->planes[0];
  const GpuPlacedFootprint& c_plane = out->planes[1];
  const uint32_t width = uint32_t(f->width) < y_plane.width ? uint32_t(f->width) : y_plane.width;
  const uint32_t height = uint32_t(f->height) < y_plane.height ? uint32_t(f->height) : y_plane.height;
  const uint32_t cw = width / 2;
  const uint32_t ch = (height + 1) / 2 < c_plane.height ? (height + 1) / 2 : c_plane.height;
  uint8_t* y_out = out->memory + y_plane.offset;
  uint8_t* c_out = out->memory + c_plane.offset;
  if (!ten) {
    for (uint32_t y = 0; y < height; ++y) {
      kernels.copy8(f->data[0] + int64_t(y) * f->linesize[0], y_out + uint64_t(y) * y_plane.row_pitch, width);
    }
    for (uint32_t y = 0; y < ch; ++y) {
      kernels.interleave8(f->data[1] + int64_t(y) * f->linesize[1], f->data[2] + int64_t(y) * f->linesize[2],
                          c_out + uint64_t(y) * c_plane.row_pitch, cw);
    }
    surface_copy::finish_picture();
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    kernels.shift10(reinterpret_cast<const uint16_t*>(f->data[0] + int64_t(y) * f->linesize[0]),
                    reinterpret_cast<uint16_t*>(y_out + uint64_t(y) * y_plane.row_pitch), width);
  }
  for (uint32_t y = 0; y < ch; ++y) {
    kernels.interleave10(reinterpret_cast<const uint16_t*>(f->data[1] + int64_t(y) * f->linesize[1]),
                         reinterpret_cast<const uint16_t*>(f->data[2] + int64_t(y) * f->linesize[2]),
                         reinterpret_cast<uint16_t*>(c_out + uint64_t(y) * c_plane.row_pitch), cw);
  }
  surface_copy::finish_picture();
}

// The first slice's NAL unit type (after its start code) is IRAP (16..23);
// read on the decode queue, once the copy that fills the bitstream is done.
bool random_access_picture(const GpuDecodeFrameArguments* args) {
  const uint8_t* begin = args->bitstream->memory + args->bitstream_offset;
  const uint8_t* end = begin + args->bitstream_bytes;
  const uint8_t* nal = begin + args->first_slice;
  while (nal < end && *nal == 0) ++nal;
  if (nal + 1 >= end || *nal != 1) return false;
  const uint32_t type = (nal[1] >> 1) & 0x3F;
  return type >= 16 && type <= 23;
}

}  // namespace

uint32_t gpu_check_decode_support(GpuDevice* device, GpuDecodeSupportQuery* query) {
  (void)device;
  if (query->node != 0) return kHrInvalidArg;
  query->support_flags = 0;
  query->configuration_flags = 0;
  query->tier = 0;
  const uint32_t limit = query->profile == kVideoProfileH264 ? 4096 : 8192;
  const bool known = query->profile >= kVideoProfileH264 && query->profile <= kVideoProfileHevcMain10;
  if (!known || query->encrypted != 0 || query->interlaced != 0 || query->width == 0 || query->height == 0 ||
      query->width > limit || query->height > limit || query->format != profile_format(query->profile)) {
    return kHrOk;
  }
  query->support_flags = kDecodeSupportSupported;
  query->configuration_flags = kDecodeConfigHeightAlignment;
  query->tier = kVideoDecodeTier2;
  return kHrOk;
}

uint32_t gpu_video_decoder_create(GpuDevice* device, uint32_t node, uint8_t profile, GpuVideoDecoder** out) {
  return gpu_video_decoder_create_threaded(device, node, profile, 1, out);
}

uint32_t gpu_video_decoder_create_threaded(GpuDevice* device, uint32_t node, uint8_t profile, uint32_t threads,
                                           GpuVideoDecoder** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (node != 0 || profile < kVideoProfileH264 || profile > kVideoProfileHevcMain10) return kHrInvalidArg;
  libav_log_quiet();
  const AVCodec* codec = avcodec_find_decoder(profile == kVideoProfileH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (codec == nullptr) return kHrDxgiUnsupported;
  auto* av = gpu_new<GpuAvDecoder>();
  if (av == nullptr) return kHrOutOfMemory;
  av->context = avcodec_alloc_context3(codec);
  av->packet = av_packet_alloc();
  av->drained = av_frame_alloc();
  av->captured = av_frame_alloc();
  av->capture_first = profile == kVideoProfileH264 ? 0 : 1;
  if (av->context == nullptr || av->packet == nullptr || av->drained == nullptr || av->captured == nullptr) {
    av_decoder_free(av);
    return kHrOutOfMemory;
  }
  // Slice threads split one picture's decode and return with it done, so
  // the picture is still complete when the send returns; frame threads
  // would hand it out only after later pictures were sent (see the header).
  // No more threads than the processors this process may use.
  const uint32_t usable = cpu_usable_count();
  if (threads == 0 || threads > usable) threads = usable;
  if (threads > kDecodeMaxThreads) threads = kDecodeMaxThreads;
  av->threads = threads;
  av->context->thread_count = int(threads);
  av->context->thread_type = threads > 1 ? FF_THREAD_SLICE : 0;
  av->context->apply_cropping = 0;
  av->context->opaque = av;
  av->context->get_buffer2 = capture_buffer;
  if (avcodec_open2(av->context, codec, nullptr) < 0) {
    av_decoder_free(av);
    return kHrFail;
  }
  auto* d = gpu_object_make<GpuVideoDecoder>(kGpuObjectVideoDecoder, decoder_destroy);
  if (d == nullptr) {
    av_decoder_free(av);
    return kHrOutOfMemory;
  }
  d->profile = profile;
  d->av = av;
  d->device = device;
  gpu_add_ref(device);
  *out = d;
  return kHrOk;
}

uint32_t gpu_video_decoder_heap_create(GpuDevice* device, uint8_t profile, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t max_pictures, uint32_t max_bitstream_bytes,
                                       GpuVideoDecoderHeap** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  GpuDecodeSupportQuery q{};
  q.profile = profile;
  q.width = width;
  q.height = height;
  q.format = format;
  gpu_check_decode_support(device, &q);
  if (q.support_flags == 0 || max_pictures == 0 || max_pictures > kDecodeMaxReferences || max_bitstream_bytes == 0) {
    return kHrInvalidArg;
  }
  auto* h = gpu_object_make<GpuVideoDecoderHeap>(kGpuObjectVideoDecoderHeap, video_heap_destroy);
  if (h == nullptr) return kHrOutOfMemory;
  h->profile = profile;
  h->width = width;
  h->height = height;
  h->format = format;
  h->max_pictures = max_pictures;
  (void)max_bitstream_bytes;
  h->device = device;
  gpu_add_ref(device);
  *out = h;
  return kHrOk;
}

void gpu_video_decoder_flush(GpuVideoDecoder* decoder) {
  avcodec_flush_buffers(decoder->av->context);
  av_frame_unref(decoder->av->captured);
  decoder->av->prepared = nullptr;
}

uint32_t gpu_video_decoder_threads(const GpuVideoDecoder* decoder) { return decoder->av->threads; }

void gpu_cmd_decode_frame(GpuCommandList* list, GpuVideoDecoder* decoder, const GpuDecodeFrameInput& in) {
  auto fail = [&] {
    if (list->error == 0) list->error = kHrInvalidArg;
  };
  if (list->open == 0 || list->type != kCommandListVideoDecode || decoder == nullptr || in.heap == nullptr ||
      in.output == nullptr || in.bitstream == nullptr || in.heap->profile != decoder->profile) {
    return fail();
  }
  const bool h264 = decoder->profile == kVideoProfileH264;
  const uint32_t pp_bytes = h264 ? 1040 : 232;
  const uint32_t qm_bytes = h264 ? 224 : 1000;
  const uint32_t format = profile_format(decoder->profile);
  if (in.picture_parameters == nullptr || in.picture_parameters_bytes != pp_bytes ||
      (in.qmatrix != nullptr && in.qmatrix_bytes != qm_bytes) || (h264 && in.qmatrix == nullptr) ||
      in.slice_control == nullptr || in.slice_control_bytes == 0 || in.slice_control_bytes % 10 != 0 ||
      in.output->desc.format != format || in.output->desc.width != in.heap->width ||
      in.output->desc.height < in.heap->height || in.output_subresource != 0 ||
      in.bitstream->desc.dimension != kDimensionBuffer || in.bitstream_bytes == 0 ||
      in.bitstream_offset > in.bitstream->desc.width ||
      in.bitstream_bytes > in.bitstream->desc.width - in.bitstream_offset ||
      in.parameter_set_bytes > kDecodeMaxParameterBytes || in.reference_count > kDecodeMaxReferences) {
    return fail();
  }
  const auto* pp = static_cast<const uint8_t*>(in.picture_parameters);
  // The current picture and the reference list, at their published offsets.
  const uint8_t current = pp[h264 ? 4 : 6] & 0x7F;
  const uint8_t* refs = pp + (h264 ? 16 : 124);
  const uint32_t ref_entries = h264 ? 16 : 15;
  if (current >= in.heap->max_pictures) return fail();
  for (uint32_t k = 0; k < ref_entries; ++k) {
    if (refs[k] == 0xFF) continue;
    const uint32_t index = refs[k] & 0x7F;
    if (index >= in.heap->max_pictures || in.references == nullptr || index >= in.reference_count ||
        in.references[index] == nullptr || in.references[index]->desc.format != format) {
      return fail();
    }
  }
  // Every slice must lie inside the bitstream.
  const auto* slices = static_cast<const uint8_t*>(in.slice_control);
  const uint32_t slice_count = in.slice_control_bytes / 10;
  for (uint32_t i = 0; i < slice_count; ++i) {
    uint32_t location = 0;
    uint32_t bytes = 0;
    std::memcpy(&location, slices + 10 * i, 4);
    std::memcpy(&bytes, slices + 10 * i + 4, 4);
    if (bytes == 0 || location > in.bitstream_bytes || bytes > in.bitstream_bytes - location) return fail();
  }
  auto* args = static_cast<GpuDecodeFrameArguments*>(gpu_command_list_store(list, sizeof(GpuDecodeFrameArguments)));
  uint8_t* sets = nullptr;
  if (in.parameter_set_bytes != 0) sets = static_cast<uint8_t*>(gpu_command_list_store(list, in.parameter_set_bytes));
  if (args == nullptr || (in.parameter_set_bytes != 0 && sets == nullptr)) return;
  if (list->command_count == kGpuListCommands) return fail();
  if (sets != nullptr) std::memcpy(sets, in.parameter_sets, in.parameter_set_bytes);
  // Hardware decodes each picture from the references it is given, so an
  // HEVC random-access picture that comes with none starts the stream over
  // (the parser has just begun there: after a seek, it skips its leading
  // pictures and counts picture order from zero). libavcodec keeps its own
  // picture order and picture buffer across pictures and would count on from
  // before the seek, refusing pictures whose order collides: it is flushed,
  // which makes it begin there as the parser did. Whether the picture is a
  // random-access one is read when the decode runs: the bitstream buffer is
  // filled by a copy queued beside this list, so at recording time it still
  // holds whatever the buffer carried before.
  bool no_references = true;
  for (uint32_t k = 0; k < ref_entries; ++k) no_references = no_references && refs[k] == 0xFF;
  uint32_t first_slice = 0;
  std::memcpy(&first_slice, slices, 4);
  const uint8_t may_restart = !h264 && no_references && slice_count != 0 ? 1 : 0;
  *args = GpuDecodeFrameArguments{decoder, in.output, in.bitstream, in.bitstream_offset, in.bitstream_bytes, in.heap,
                                  sets,    in.parameter_set_bytes, slice_count, first_slice, may_restart};
  GpuCommand* c = &list->commands[list->command_count++];
  std::memset(c, 0, sizeof *c);
  c->kind = kCommandDecodeFrame;
  c->decode = args;
  gpu_command_list_hold(list, decoder);
  gpu_command_list_hold(list, in.heap);
  gpu_command_list_hold(list, in.output);
  gpu_command_list_hold(list, in.bitstream);
}

namespace {

// Sends the access unit and copies nothing yet: the picture it allocated
// stays in `captured`, complete, with the decode's statistics so far.
void decode_send(const GpuDecodeFrameArguments* args, GpuDecodeStatistics* statistics) {
  std::memset(statistics, 0, sizeof *statistics);
  statistics->frame_rate_numerator = 60;
  statistics->frame_rate_denominator = 1;
  GpuAvDecoder* av = args->decoder->av;
  av_frame_unref(av->captured);
  av->captured_any = 0;
  const uint64_t needed = uint64_t(args->parameter_set_bytes) + args->bitstream_bytes + AV_INPUT_BUFFER_PADDING_SIZE;
  if (needed > av->packet_capacity) {
    // Grows only past the largest bitstream seen so far, so a stream settles
    // after its first large picture.
    std::free(av->packet_buffer);
    av->packet_capacity = (needed + 65535) & ~uint64_t{65535};
    av->packet_buffer = static_cast<uint8_t*>(std::malloc(av->packet_capacity));
    if (av->packet_buffer == nullptr) {
      av->packet_capacity = 0;
      statistics->status = 3;
      return;
    }
  }
  uint8_t* p = av->packet_buffer;
  if (args->parameter_set_bytes != 0) std::memcpy(p, args->parameter_sets, args->parameter_set_bytes);
  std::memcpy(p + args->parameter_set_bytes, args->bitstream->memory + args->bitstream_offset, args->bitstream_bytes);
  const uint64_t size = args->parameter_set_bytes + args->bitstream_bytes;
  std::memset(p + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(av->packet);
  av->packet->data = p;
  av->packet->size = int(size);
  if (args->may_restart != 0 && random_access_picture(args)) avcodec_flush_buffers(av->context);
  const int sent = avcodec_send_packet(av->context, av->packet);
  av->packet->data = nullptr;
  av->packet->size = 0;
  if (av->captured_any == 0 || av->captured->data[0] == nullptr) {
    statistics->status = 3;
  } else if (sent < 0) {
    statistics->status = 1;
  }
  while (avcodec_receive_frame(av->context, av->drained) == 0) av_frame_unref(av->drained);
}

}  // namespace

void gpu_video_decoder_prepare(const GpuDecodeFrameArguments* args) {
  GpuAvDecoder* av = args->decoder->av;
  if (av->prepared != nullptr) return;
  decode_send(args, &av->prepared_statistics);
  av->prepared = args;
  args->decoder->device->decodes_prepared.fetch_add(1, std::memory_order_relaxed);
}

void gpu_decode_frame_execute(GpuDecodeFrameArguments* args, GpuDecodeStatistics* statistics) {
  GpuAvDecoder* av = args->decoder->av;
  if (av->prepared == args) {
    *statistics = av->prepared_statistics;
  } else {
    // A decode prepared for another list (none is queued between) would be
    // a fault of the queue; decoding again from where libavcodec stands
    // would skip a picture, so it fails the way a lost picture does.
    if (av->prepared != nullptr) {
      av->prepared = nullptr;
      av_frame_unref(av->captured);
      std::memset(statistics, 0, sizeof *statistics);
      statistics->status = 3;
    } else {
      decode_send(args, statistics);
    }
  }
  av->prepared = nullptr;
  if (statistics->status != 3 && av->captured->data[0] != nullptr) {
    const uint64_t status = statistics->status;
    copy_picture(av->captured, args->output, statistics);
    if (statistics->status == 0) statistics->status = status;
  }
  av_frame_unref(av->captured);
  const uint32_t mbs = ((args->heap->width + 15) / 16) * ((args->heap->height + 15) / 16);
  if (statistics->status != 0) statistics->macroblocks_affected = mbs;
}

}  // namespace media::platform
