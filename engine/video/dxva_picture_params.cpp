/*
 * Translates a parsed H.264 or HEVC picture into the DXVA parameter structures and a
 * GpuDecodeRequest that describes one decode. Each fill function clears its parameter block,
 * copies the sequence, picture and reference data, adds the scaling matrices and slice ranges, and
 * sets up the request last. The request points into `out` instead of holding copies, so `out` has
 * to stay alive and in place for as long as the request is used. The picture's sps and pps are
 * dereferenced without a check and must be set.
 */
#include "engine/video/dxva_picture_params.h"

#include <cstring>

namespace media::video {

namespace {

// Only ORs bits in, so the word must start at zero and each field may be written once. The value
// is not masked: one wider than its field would spill into the next, which is why callers mask
// multi-bit values such as weighted_bipred_idc & 3. The outer cast brings the result back from int
// when W is 16 bits wide.
template <typename W>
void put(W* word, uint32_t shift, uint32_t value) {
  *word = W(*word | (W(value) << shift));
}

// Must run before the other request fields are set, as it clears them all. The clearing also
// leaves the picture parameter and matrix pointers of the other codec null.
void fill_request_common(GpuDecodeRequest* r, const input::SampleRecord& sample, const platform::BlockView& view) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->sample = sample;
  r->view = view;
}

}  // namespace

// The same layout as colour_description_pack, so colour_description_unpack reads it back.
// Primaries 9, transfer 16, matrix 9 and full range give 0x09100109.
uint32_t dxva_colour_word(uint8_t primaries, uint8_t transfer, uint8_t matrix, uint8_t full_range) {
  return (uint32_t(primaries) << 24) | (uint32_t(transfer) << 16) | (full_range != 0 ? 0x100u : 0u) | matrix;
}

void dxva_fill_h264_picture_params(DxvaH264Picture* out, GpuDecodeRequest* request, const H264Picture& pic,
                                   const input::SampleRecord& sample, const platform::BlockView& view) {
  const H264Sps& sps = *pic.sps;
  const H264Pps& pps = *pic.pps;
  DXVA_PicParams_H264& p = out->params;
  std::memset(&p, 0, sizeof p);
  // Sizes are counted in 16-sample macroblocks, less one: 1920x1088 becomes 119 and 67. The coded
  // size is meant here; the crop edges go into the request further down.
  p.wFrameWidthInMbsMinus1 = uint16_t(sps.coded_width / 16 - 1);
  p.wFrameHeightInMbsMinus1 = uint16_t(sps.coded_height / 16 - 1);
  p.CurrPic = 0;
  p.num_ref_frames = sps.max_num_ref_frames;
  // Chroma format 1 is 4:2:0, written as a constant and not taken from the SPS.
  put(&p.wBitFields, kH264BitChromaFormatIdc, 1);
  put(&p.wBitFields, kH264BitRefPic, pic.is_reference != 0 ? 1 : 0);
  put(&p.wBitFields, kH264BitConstrainedIntraPred, pps.constrained_intra_pred_flag);
  put(&p.wBitFields, kH264BitWeightedPred, pps.weighted_pred_flag);
  put(&p.wBitFields, kH264BitWeightedBipredIdc, pps.weighted_bipred_idc & 3u);
  put(&p.wBitFields, kH264BitMbsConsecutive, 1);
  // The flag has the opposite sense to field_coding: it is 1 when the stream holds frame
  // macroblocks only.
  put(&p.wBitFields, kH264BitFrameMbsOnly, sps.field_coding != 0 ? 0 : 1);
  put(&p.wBitFields, kH264BitTransform8x8Mode, pps.transform_8x8_mode_flag);
  // level_idc is ten times the level number, so 31 stands for level 3.1.
  put(&p.wBitFields, kH264BitMinLumaBipredSize8x8, sps.level_idc >= 31 ? 1 : 0);
  put(&p.wBitFields, kH264BitIntraPic, pic.all_intra != 0 ? 1 : 0);
  p.Reserved16Bits = 3;
  const uint32_t n = pic.ref_count < 16 ? pic.ref_count : 16;
  // 0xFF marks an unused entry. The fill has to come before the loop, which overwrites only the
  // first n entries.
  std::memset(p.RefFrameList, 0xFF, sizeof p.RefFrameList);
  p.CurrFieldOrderCnt[0] = pic.top_poc;
  p.CurrFieldOrderCnt[1] = pic.bottom_poc;
  for (uint32_t k = 0; k < n; ++k) {
    const H264RefEntry& e = pic.refs[k];
    // The low seven bits are the index and the top bit marks a long-term reference, so long-term
    // entry 2 becomes 0x82. The same k places the handle in reference_handles, and the two arrays
    // must stay in step.
    p.RefFrameList[k] = uint8_t(k | (e.long_term != 0 ? 0x80u : 0u));
    p.FieldOrderCntList[k][0] = e.top_poc;
    p.FieldOrderCntList[k][1] = e.bottom_poc;
    p.FrameNumList[k] = e.frame_num_or_lt_idx;
    // Two bits per reference, one for each field. Both are set because whole frames are
    // referenced; three references give 0x3F.
    p.UsedForReferenceFlags |= 3u << (2 * k);
    out->reference_handles[k] = e.handle;
  }
  p.pic_init_qs_minus26 = pps.pic_init_qs_minus26;
  p.chroma_qp_index_offset = pps.chroma_qp_index_offset;
  p.second_chroma_qp_index_offset = pps.second_chroma_qp_index_offset;
  p.pic_init_qp_minus26 = pps.pic_init_qp_minus26;
  p.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  p.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  p.frame_num = uint16_t(pic.frame_num);
  // The SPS record keeps the full logarithm while DXVA wants it less 4, so the value must be at
  // least 4 or the subtraction would wrap in the 8-bit field.
  p.log2_max_frame_num_minus4 = uint8_t(sps.log2_max_frame_num - 4);
  p.pic_order_cnt_type = sps.pic_order_cnt_type;
  // The LSB length exists in the stream only for picture order count type 0; for the other types
  // the field is 0.
  p.log2_max_pic_order_cnt_lsb_minus4 = sps.pic_order_cnt_type == 0 ? uint8_t(sps.log2_max_poc_lsb - 4) : 0;
  p.delta_pic_order_always_zero_flag = sps.delta_pic_order_always_zero_flag;
  p.direct_8x8_inference_flag = sps.direct_8x8_inference_flag;
  p.entropy_coding_mode_flag = pps.entropy_coding_mode_flag;
  p.pic_order_present_flag = pps.bottom_field_pic_order_in_frame_present_flag;
  p.deblocking_filter_control_present_flag = pps.deblocking_filter_control_present_flag;
  // Scaling matrices never reach here (the parser refuses them): flat lists.
  std::memset(&out->qmatrix, 16, sizeof out->qmatrix);
  for (uint32_t i = 0; i < pic.slice_count && i < kGpuMaxNalUnits; ++i) {
    out->nal_ranges[i] = GpuNalRange{pic.slices[i].offset, pic.slices[i].size};
  }

  fill_request_common(request, sample, view);
  request->nal_ranges = out->nal_ranges;
  request->nal_count = pic.slice_count;
  request->reference_handles = out->reference_handles;
  request->reference_count = n;
  request->h264_picture_params = &out->params;
  request->h264_qmatrix = &out->qmatrix;
  request->colour = dxva_colour_word(sps.colour_primaries, sps.transfer_characteristics, sps.matrix_coefficients,
                                     sps.video_full_range_flag);
  request->visible_right = sps.crop_right;
  request->visible_bottom = sps.crop_bottom;
  request->visible_left = sps.crop_left;
  request->visible_top = sps.crop_top;
  // With max_num_ref_frames at 0 no picture is kept for reference, even if its slices are marked
  // as reference.
  request->reference = pic.is_reference != 0 && sps.max_num_ref_frames != 0 ? 1 : 0;
  request->output = 1;
}

void dxva_fill_hevc_picture_params(DxvaHevcPicture* out, GpuDecodeRequest* request, const HevcPicture& pic,
                                   const input::SampleRecord& sample, const platform::BlockView& view) {
  const HevcSps& sps = *pic.sps;
  const HevcPps& pps = *pic.pps;
  DXVA_PicParams_HEVC& p = out->params;
  std::memset(&p, 0, sizeof p);
  // The SPS stores the logarithm of the smallest coding block less 3, and the picture size is
  // given in such blocks. A stored 0 means 8x8 blocks, so 1920x1088 becomes 240 by 136.
  const uint32_t cb_shift = sps.log2_min_luma_coding_block_size_minus3 + 3u;
  p.PicWidthInMinCbsY = uint16_t(sps.pic_width_in_luma_samples >> cb_shift);
  p.PicHeightInMinCbsY = uint16_t(sps.pic_height_in_luma_samples >> cb_shift);
  put(&p.wFormatAndSequenceInfoFlags, kHevcFormatChromaFormatIdc, 1);
  // Depths are stored less 8, so 10-bit video has the value 2; the mask keeps each within its
  // three-bit field.
  put(&p.wFormatAndSequenceInfoFlags, kHevcFormatBitDepthLumaMinus8, sps.bit_depth_luma_minus8 & 7u);
  put(&p.wFormatAndSequenceInfoFlags, kHevcFormatBitDepthChromaMinus8, sps.bit_depth_chroma_minus8 & 7u);
  // As in H.264, the parser keeps the full logarithm: 8 goes in as 4.
  put(&p.wFormatAndSequenceInfoFlags, kHevcFormatLog2MaxPocLsbMinus4, (sps.log2_max_pic_order_cnt_lsb - 4u) & 15u);
  // Derived, not copied: when no picture may be reordered, output order equals decoding order.
  put(&p.wFormatAndSequenceInfoFlags, kHevcFormatNoPicReordering, sps.sps_max_num_reorder_pics == 0 ? 1 : 0);
  p.CurrPic = 0;
  p.sps_max_dec_pic_buffering_minus1 = sps.sps_max_dec_pic_buffering_minus1;
  p.log2_min_luma_coding_block_size_minus3 = sps.log2_min_luma_coding_block_size_minus3;
  p.log2_diff_max_min_luma_coding_block_size = sps.log2_diff_max_min_luma_coding_block_size;
  p.log2_min_transform_block_size_minus2 = sps.log2_min_luma_transform_block_size_minus2;
  p.log2_diff_max_min_transform_block_size = sps.log2_diff_max_min_luma_transform_block_size;
  p.max_transform_hierarchy_depth_inter = sps.max_transform_hierarchy_depth_inter;
  p.max_transform_hierarchy_depth_intra = sps.max_transform_hierarchy_depth_intra;
  p.num_short_term_ref_pic_sets = sps.num_short_term_ref_pic_sets;
  p.num_long_term_ref_pics_sps = sps.num_long_term_ref_pics_sps;
  p.num_ref_idx_l0_default_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  p.num_ref_idx_l1_default_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  p.init_qp_minus26 = pps.init_qp_minus26;
  // These two describe the short-term reference set coded in the slice header, so that the
  // accelerator can step over it when it reads the header itself.
  p.ucNumDeltaPocsOfRefRpsIdx = pic.num_delta_pocs_of_ref;
  p.wNumBitsForShortTermRPSInSlice = pic.st_rps_bits;
  uint32_t& t = p.dwCodingParamToolFlags;
  put(&t, kHevcToolScalingListEnabled, sps.scaling_list_enabled_flag);
  put(&t, kHevcToolAmpEnabled, sps.amp_enabled_flag);
  put(&t, kHevcToolSaoEnabled, sps.sample_adaptive_offset_enabled_flag);
  put(&t, kHevcToolPcmEnabled, sps.pcm_enabled_flag);
  // With PCM off these fields stay 0, whatever the SPS record holds for them.
  if (sps.pcm_enabled_flag != 0) {
    put(&t, kHevcToolPcmBitDepthLumaMinus1, sps.pcm_sample_bit_depth_luma_minus1 & 15u);
    put(&t, kHevcToolPcmBitDepthChromaMinus1, sps.pcm_sample_bit_depth_chroma_minus1 & 15u);
    put(&t, kHevcToolLog2MinPcmMinus3, sps.log2_min_pcm_luma_coding_block_size_minus3 & 3u);
    put(&t, kHevcToolLog2DiffMaxMinPcm, sps.log2_diff_max_min_pcm_luma_coding_block_size & 3u);
    put(&t, kHevcToolPcmLoopFilterDisabled, sps.pcm_loop_filter_disabled_flag);
  }
  put(&t, kHevcToolLongTermRefPicsPresent, sps.long_term_ref_pics_present_flag);
  put(&t, kHevcToolSpsTemporalMvpEnabled, sps.sps_temporal_mvp_enabled_flag);
  put(&t, kHevcToolStrongIntraSmoothing, sps.strong_intra_smoothing_enabled_flag);
  put(&t, kHevcToolDependentSliceSegments, pps.dependent_slice_segments_enabled_flag);
  put(&t, kHevcToolOutputFlagPresent, pps.output_flag_present_flag);
  put(&t, kHevcToolNumExtraSliceHeaderBits, pps.num_extra_slice_header_bits & 7u);
  put(&t, kHevcToolSignDataHiding, pps.sign_data_hiding_enabled_flag);
  put(&t, kHevcToolCabacInitPresent, pps.cabac_init_present_flag);
  uint32_t& f = p.dwCodingSettingPicturePropertyFlags;
  put(&f, kHevcPicConstrainedIntraPred, pps.constrained_intra_pred_flag);
  put(&f, kHevcPicTransformSkip, pps.transform_skip_enabled_flag);
  put(&f, kHevcPicCuQpDeltaEnabled, pps.cu_qp_delta_enabled_flag);
  put(&f, kHevcPicSliceChromaQpOffsetsPresent, pps.pps_slice_chroma_qp_offsets_present_flag);
  put(&f, kHevcPicWeightedPred, pps.weighted_pred_flag);
  put(&f, kHevcPicWeightedBipred, pps.weighted_bipred_flag);
  put(&f, kHevcPicTransquantBypass, pps.transquant_bypass_enabled_flag);
  put(&f, kHevcPicTilesEnabled, pps.tiles_enabled_flag);
  put(&f, kHevcPicEntropyCodingSync, pps.entropy_coding_sync_enabled_flag);
  put(&f, kHevcPicUniformSpacing, pps.uniform_spacing_flag);
  put(&f, kHevcPicLoopFilterAcrossTiles, pps.loop_filter_across_tiles_enabled_flag);
  put(&f, kHevcPicLoopFilterAcrossSlices, pps.pps_loop_filter_across_slices_enabled_flag);
  put(&f, kHevcPicDeblockingOverrideEnabled, pps.deblocking_filter_override_enabled_flag);
  put(&f, kHevcPicDeblockingDisabled, pps.pps_deblocking_filter_disabled_flag);
  put(&f, kHevcPicListsModificationPresent, pps.lists_modification_present_flag);
  put(&f, kHevcPicSliceHeaderExtensionPresent, pps.slice_segment_header_extension_present_flag);
  // These three come from the picture and not from a parameter set. As put does not mask, each
  // must be 0 or 1.
  put(&f, kHevcPicIrap, pic.irap);
  put(&f, kHevcPicIdr, pic.idr);
  put(&f, kHevcPicIntra, pic.all_intra);
  p.pps_cb_qp_offset = pps.pps_cb_qp_offset;
  p.pps_cr_qp_offset = pps.pps_cr_qp_offset;
  // Without tiles the counts stay 0, which stands for one column and one row.
  if (pps.tiles_enabled_flag != 0) {
    p.num_tile_columns_minus1 = pps.num_tile_columns_minus1;
    p.num_tile_rows_minus1 = pps.num_tile_rows_minus1;
    if (pps.uniform_spacing_flag == 0) {
      // The size of the last column is not listed, since it is what the others leave: three
      // columns have a minus1 count of 2 and two widths. The same holds for rows. The limits 19
      // and 21 are the lengths of the DXVA arrays.
      for (uint32_t i = 0; i < pps.num_tile_columns_minus1 && i < 19; ++i) {
        p.column_width_minus1[i] = pps.column_width_minus1[i];
      }
      for (uint32_t i = 0; i < pps.num_tile_rows_minus1 && i < 21; ++i) p.row_height_minus1[i] = pps.row_height_minus1[i];
    }
  }
  p.diff_cu_qp_delta_depth = pps.diff_cu_qp_delta_depth;
  p.pps_beta_offset_div2 = pps.pps_beta_offset_div2;
  p.pps_tc_offset_div2 = pps.pps_tc_offset_div2;
  p.log2_parallel_merge_level_minus2 = pps.log2_parallel_merge_level_minus2;
  p.CurrPicOrderCntVal = pic.poc;
  // The HEVC structure has 15 reference entries, one fewer than the H.264 one; further references
  // are left out of both the list and the handles.
  const uint32_t n = pic.ref_count < 15 ? pic.ref_count : 15;
  std::memset(p.RefPicList, 0xFF, sizeof p.RefPicList);
  for (uint32_t k = 0; k < n; ++k) {
    // The same entry form as in H.264: index in the low bits, 0x80 for long-term, 0xFF from the
    // fill above for unused.
    p.RefPicList[k] = uint8_t(k | (pic.refs[k].long_term != 0 ? 0x80u : 0u));
    p.PicOrderCntValList[k] = pic.refs[k].poc;
    out->reference_handles[k] = pic.refs[k].handle;
  }
  // DXVA reads these entries as positions in RefPicList, not as picture order counts, and each
  // list holds eight. The fill comes first so that the places behind the copied ones read as
  // unused.
  std::memset(p.RefPicSetStCurrBefore, 0xFF, 8);
  std::memset(p.RefPicSetStCurrAfter, 0xFF, 8);
  std::memset(p.RefPicSetLtCurr, 0xFF, 8);
  for (uint32_t i = 0; i < pic.num_st_curr_before && i < 8; ++i) p.RefPicSetStCurrBefore[i] = pic.st_curr_before[i];
  for (uint32_t i = 0; i < pic.num_st_curr_after && i < 8; ++i) p.RefPicSetStCurrAfter[i] = pic.st_curr_after[i];
  for (uint32_t i = 0; i < pic.num_lt_curr && i < 8; ++i) p.RefPicSetLtCurr[i] = pic.lt_curr[i];

  // Lists carried by the PPS take precedence over those of the SPS. They are copied even when
  // scaling is off; kHevcToolScalingListEnabled, set above, carries that choice.
  const HevcScalingLists& lists = pps.pps_scaling_list_data_present_flag != 0 ? pps.scaling : sps.scaling;
  DXVA_Qmatrix_HEVC& q = out->qmatrix;
  // Six matrices per size: 16 coefficients for 4x4, and 64 for 8x8 and 16x16. A 16x16 matrix is
  // coded as 8x8 and enlarged, so its DC value travels apart, in dc[0].
  for (uint32_t m = 0; m < 6; ++m) {
    std::memcpy(q.ucScalingLists0[m], lists.lists[0][m], 16);
    std::memcpy(q.ucScalingLists1[m], lists.lists[1][m], 64);
    std::memcpy(q.ucScalingLists2[m], lists.lists[2][m], 64);
    q.ucScalingListDCCoefSizeID2[m] = lists.dc[0][m];
  }
  // DXVA has two 32x32 matrices, one intra and one inter, which sit at entries 0 and 3 of the six.
  // Their DC values have to be taken from the same two entries.
  std::memcpy(q.ucScalingLists3[0], lists.lists[3][0], 64);
  std::memcpy(q.ucScalingLists3[1], lists.lists[3][3], 64);
  q.ucScalingListDCCoefSizeID3[0] = lists.dc[1][0];
  q.ucScalingListDCCoefSizeID3[1] = lists.dc[1][3];
  for (uint32_t i = 0; i < pic.slice_count && i < kGpuMaxNalUnits; ++i) {
    out->nal_ranges[i] = GpuNalRange{pic.slices[i].position, pic.slices[i].size};
  }

  fill_request_common(request, sample, view);
  request->nal_ranges = out->nal_ranges;
  request->nal_count = pic.slice_count;
  request->reference_handles = out->reference_handles;
  request->reference_count = n;
  request->hevc_picture_params = &out->params;
  request->hevc_qmatrix = &out->qmatrix;
  request->colour = dxva_colour_word(sps.colour_primaries, sps.transfer_characteristics, sps.matrix_coeffs,
                                     sps.video_full_range_flag);
  request->visible_right = sps.crop_right;
  request->visible_bottom = sps.crop_bottom;
  request->visible_left = sps.crop_left;
  request->visible_top = sps.crop_top;
  request->reference = pic.reference;
  request->output = 1;
}

}  // namespace media::video
