#include "engine/video/h264_pcm_decoder.h"

#include <cstring>

namespace media::video {

void h264_pcm_copy_skipped_block(uint32_t width_in_mbs, const PlaneSet* out, const PlaneSet* ref, uint32_t mb) {
  const uint64_t x = 16u * (mb % width_in_mbs);
  const uint64_t y = 16u * (mb / width_in_mbs);
  for (uint64_t row = 0; row < 16; ++row) {
    std::memcpy(out->y + (y + row) * out->luma_stride + x, ref->y + (y + row) * ref->luma_stride + x, 16);
  }
  for (uint64_t row = 0; row < 8; ++row) {
    const uint64_t o = (y / 2 + row) * out->chroma_stride + x / 2;
    const uint64_t s = (y / 2 + row) * ref->chroma_stride + x / 2;
    std::memcpy(out->u + o, ref->u + s, 8);
    std::memcpy(out->v + o, ref->v + s, 8);
  }
}

namespace {

void read_block(RbspReader* r, uint8_t* plane, uint32_t stride, uint64_t x, uint64_t y, uint32_t n) {
  for (uint32_t row = 0; row < n; ++row) {
    uint8_t* line = plane + (y + row) * stride + x;
    for (uint32_t col = 0; col < n; ++col) line[col] = static_cast<uint8_t>(rbsp_read_bits(r, 8));
  }
}

// Reads the slice header again, only to reach the macroblock layer.
uint8_t skip_slice_header(RbspReader* r, const H264Picture* pic, uint8_t nal_header, bool* is_p) {
  const H264Sps* sps = pic->sps;
  const H264Pps* pps = pic->pps;
  const bool idr = (nal_header & 31) == 5;
  const uint32_t slice_kind = rbsp_read_ue(r) % 5;
  if (slice_kind != 0 && slice_kind != 2) return kH264PcmUnsupported;
  *is_p = slice_kind == 0;
  rbsp_read_ue(r);  // pic_parameter_set_id
  rbsp_read_bits(r, sps->log2_max_frame_num);
  if (sps->field_coding != 0 && rbsp_read_bits(r, 1) != 0) return kH264PcmUnsupported;  // a field picture
  if (idr) rbsp_read_ue(r);
  if (sps->pic_order_cnt_type == 0) {
    rbsp_read_bits(r, sps->log2_max_poc_lsb);
    if (pps->bottom_field_pic_order_in_frame_present_flag) rbsp_read_se(r);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    rbsp_read_se(r);
    if (pps->bottom_field_pic_order_in_frame_present_flag) rbsp_read_se(r);
  }
  if (*is_p) {
    if (rbsp_read_bits(r, 1)) rbsp_read_ue(r);
    if (rbsp_read_bits(r, 1)) return r->ok ? kH264PcmUnsupported : kH264PcmMalformed;
  }
  if (((nal_header >> 5) & 3) != 0) {
    if (idr) {
      rbsp_read_bits(r, 2);
    } else if (rbsp_read_bits(r, 1)) {
      // The parse already bounded the list; 66 covers every op with arguments.
      for (int i = 0; i < 66 && r->ok; ++i) {
        const uint32_t op = rbsp_read_ue(r);
        if (op == 0) break;
        if (op == 1 || op == 3 || op == 2 || op == 4) rbsp_read_ue(r);
        if (op == 3 || op == 6) rbsp_read_ue(r);
      }
      if (!r->ok) return kH264PcmMalformed;
    }
  }
  rbsp_read_se(r);  // slice_qp_delta
  if (pps->deblocking_filter_control_present_flag && rbsp_read_ue(r) != 1) {
    rbsp_read_se(r);
    rbsp_read_se(r);
  }
  return r->ok ? kH264PcmDecoded : kH264PcmMalformed;
}

}  // namespace

uint8_t h264_pcm_decode_picture(const H264Picture* pic, const uint8_t* au, uint64_t au_size, const PlaneSet* out,
                                const PlaneSet* ref) {
  if (pic == nullptr || pic->sps == nullptr || pic->pps == nullptr || out == nullptr || out->y == nullptr ||
      out->u == nullptr || out->v == nullptr) {
    return kH264PcmMalformed;
  }
  if (pic->pps->entropy_coding_mode_flag || pic->pps->weighted_pred_flag) return kH264PcmUnsupported;
  if (pic->slice_count == 0) return kH264PcmDecoded;
  const uint32_t width_in_mbs = pic->sps->coded_width / 16u;
  const uint32_t pic_size = width_in_mbs * (pic->sps->coded_height / 16u);
  for (uint32_t s = 0; s < pic->slice_count; ++s) {
    const H264SliceSpan span = pic->slices[s];
    if (au == nullptr || span.size < 2 || uint64_t{span.offset} + span.size > au_size) return kH264PcmMalformed;
    RbspReader r;
    rbsp_reader_init(&r, au + span.offset + 1, span.size - 1);
    uint32_t mb = rbsp_read_ue(&r);
    bool is_p = false;
    const uint8_t header = skip_slice_header(&r, pic, au[span.offset], &is_p);
    if (header != kH264PcmDecoded) return header;
    if (is_p && (ref == nullptr || ref->y == nullptr)) return kH264PcmUnsupported;
    while (mb < pic_size) {
      if (is_p) {
        const uint32_t run = rbsp_read_ue(&r);
        if (!r.ok || run > pic_size - mb) return kH264PcmMalformed;
        for (uint32_t i = 0; i < run; ++i) h264_pcm_copy_skipped_block(width_in_mbs, out, ref, mb++);
        if (mb >= pic_size || !rbsp_more_data(&r)) break;
      }
      const uint32_t mb_type = rbsp_read_ue(&r);
      if (!r.ok) return kH264PcmMalformed;
      if (mb_type != (is_p ? 30u : 25u)) return kH264PcmUnsupported;
      // pcm_alignment_zero_bits, counted in payload bits
      rbsp_read_bits(&r, static_cast<uint32_t>((8 - r.bit_count % 8) % 8));
      const uint64_t x = 16u * (mb % width_in_mbs), y = 16u * (mb / width_in_mbs);
      read_block(&r, out->y, out->luma_stride, x, y, 16);
      read_block(&r, out->u, out->chroma_stride, x / 2, y / 2, 8);
      read_block(&r, out->v, out->chroma_stride, x / 2, y / 2, 8);
      if (!r.ok) return kH264PcmMalformed;
      if (!rbsp_more_data(&r)) break;
      ++mb;
    }
  }
  return kH264PcmDecoded;
}

}  // namespace media::video
