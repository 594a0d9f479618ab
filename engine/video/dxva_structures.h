// The DXVA records of H.264 and HEVC decoding, declared here with their
// published byte layouts (packed, little-endian). Bit fields are kept as the
// plain words they occupy, with named shifts, so the layout never depends on
// a compiler's bit-field rules.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::video {

#pragma pack(push, 1)

// The session accepts this record only when the macroblock counts match its coded size: a
// 1920x1088 session needs 119 and 67, since (119 + 1) * 16 = 1920 and (67 + 1) * 16 = 1088. Submit
// copies the record and overwrites CurrPic, StatusReportFeedbackNumber and the indexes in
// RefFrameList; the other fields go to the decoder as the caller filled them.
struct DXVA_PicParams_H264 {
  uint16_t wFrameWidthInMbsMinus1;
  uint16_t wFrameHeightInMbsMinus1;
  // Submit stores the bare surface index, so bit 7 stays clear; that fits, because requests with
  // the field picture bit set are refused.
  uint8_t CurrPic;  // index in bits 0..6, bit 7 bottom field
  uint8_t num_ref_frames;
  uint16_t wBitFields;  // kH264Bit* below
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint16_t Reserved16Bits;
  uint32_t StatusReportFeedbackNumber;
  // 0xFF marks an unused entry. In a request the low seven bits must be below the reference count;
  // submit swaps them for a surface index and keeps bit 7.
  uint8_t RefFrameList[16];  // index in bits 0..6, bit 7 long-term
  int32_t CurrFieldOrderCnt[2];
  // Entry k belongs to RefFrameList[k]. Submit changes the index stored in an entry but not its
  // position, so the per-entry arrays still line up afterwards.
  int32_t FieldOrderCntList[16][2];
  int8_t pic_init_qs_minus26;
  int8_t chroma_qp_index_offset;
  int8_t second_chroma_qp_index_offset;
  uint8_t ContinuationFlag;
  int8_t pic_init_qp_minus26;
  uint8_t num_ref_idx_l0_active_minus1;
  uint8_t num_ref_idx_l1_active_minus1;
  uint8_t Reserved8BitsA;
  uint16_t FrameNumList[16];
  uint32_t UsedForReferenceFlags;
  uint16_t NonExistingFrameFlags;
  uint16_t frame_num;
  uint8_t log2_max_frame_num_minus4;
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_pic_order_cnt_lsb_minus4;
  uint8_t delta_pic_order_always_zero_flag;
  uint8_t direct_8x8_inference_flag;
  uint8_t entropy_coding_mode_flag;
  uint8_t pic_order_present_flag;
  uint8_t num_slice_groups_minus1;
  uint8_t slice_group_map_type;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t redundant_pic_cnt_present_flag;
  uint8_t Reserved8BitsB;
  uint16_t slice_group_change_rate_minus1;
  uint8_t SliceGroupMap[810];
};

// Shifts inside DXVA_PicParams_H264::wBitFields (one bit unless noted).
enum : uint16_t {
  // These are shift counts, not masks. A progressive 4:2:0 picture has 1 in the two chroma bits,
  // which adds 1 << 4 = 0x10, and needs bits 0 and 1 clear to pass the request check.
  kH264BitFieldPic = 0,
  kH264BitMbaffFrame = 1,
  kH264BitResidualColourTransform = 2,
  kH264BitSpForSwitch = 3,
  kH264BitChromaFormatIdc = 4,  // two bits
  kH264BitRefPic = 6,
  kH264BitConstrainedIntraPred = 7,
  kH264BitWeightedPred = 8,
  kH264BitWeightedBipredIdc = 9,  // two bits
  kH264BitMbsConsecutive = 11,
  kH264BitFrameMbsOnly = 12,
  kH264BitTransform8x8Mode = 13,
  kH264BitMinLumaBipredSize8x8 = 14,
  kH264BitIntraPic = 15,
};

struct DXVA_Qmatrix_H264 {
  uint8_t bScalingLists4x4[6][16];
  uint8_t bScalingLists8x8[2][64];
};

// Packed to 10 bytes, where natural alignment would give 12. The location is a byte offset into
// the bitstream buffer and the size counts the three start code bytes as well as the NAL unit.
struct DXVA_Slice_H264_Short {
  uint32_t BSNALunitDataLocation;
  uint32_t SliceBytesInBuffer;
  uint16_t wBadSliceChopping;
};

// Width and height are counted in minimum coding blocks. With 8x8 blocks a 1920x1080 picture has
// 240 and 135; the request check multiplies them back and compares with the session's coded size.
struct DXVA_PicParams_HEVC {
  uint16_t PicWidthInMinCbsY;
  uint16_t PicHeightInMinCbsY;
  uint16_t wFormatAndSequenceInfoFlags;  // kHevcFormat* below
  uint8_t CurrPic;
  uint8_t sps_max_dec_pic_buffering_minus1;
  uint8_t log2_min_luma_coding_block_size_minus3;
  uint8_t log2_diff_max_min_luma_coding_block_size;
  uint8_t log2_min_transform_block_size_minus2;
  uint8_t log2_diff_max_min_transform_block_size;
  uint8_t max_transform_hierarchy_depth_inter;
  uint8_t max_transform_hierarchy_depth_intra;
  uint8_t num_short_term_ref_pic_sets;
  uint8_t num_long_term_ref_pics_sps;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  int8_t init_qp_minus26;
  uint8_t ucNumDeltaPocsOfRefRpsIdx;
  uint16_t wNumBitsForShortTermRPSInSlice;
  uint16_t ReservedBits2;
  uint32_t dwCodingParamToolFlags;               // kHevcTool* below
  uint32_t dwCodingSettingPicturePropertyFlags;  // kHevcPic* below
  int8_t pps_cb_qp_offset;
  int8_t pps_cr_qp_offset;
  uint8_t num_tile_columns_minus1;
  uint8_t num_tile_rows_minus1;
  uint16_t column_width_minus1[19];
  uint16_t row_height_minus1[21];
  uint8_t diff_cu_qp_delta_depth;
  int8_t pps_beta_offset_div2;
  int8_t pps_tc_offset_div2;
  uint8_t log2_parallel_merge_level_minus2;
  int32_t CurrPicOrderCntVal;
  // Same entry format as RefFrameList in the H.264 record: 0xFF is unused, bit 7 is long-term, and
  // submit replaces the low seven bits.
  uint8_t RefPicList[15];
  uint8_t ReservedBits5;
  int32_t PicOrderCntValList[15];
  // The three sets hold positions in RefPicList rather than surface indexes, so submit can
  // renumber that list without touching them.
  uint8_t RefPicSetStCurrBefore[8];
  uint8_t RefPicSetStCurrAfter[8];
  uint8_t RefPicSetLtCurr[8];
  uint16_t ReservedBits6;
  uint16_t ReservedBits7;
  uint32_t StatusReportFeedbackNumber;
};

// wFormatAndSequenceInfoFlags.
enum : uint16_t {
  // A 4:2:0 ten-bit stream carries 1 | 2 << 3 | 2 << 6 = 0x91 in its low nine bits. The request
  // check wants equal luma and chroma depths that agree with the session's ten_bit setting.
  kHevcFormatChromaFormatIdc = 0,  // two bits
  kHevcFormatSeparateColourPlane = 2,
  kHevcFormatBitDepthLumaMinus8 = 3,    // three bits
  kHevcFormatBitDepthChromaMinus8 = 6,  // three bits
  kHevcFormatLog2MaxPocLsbMinus4 = 9,   // four bits
  kHevcFormatNoPicReordering = 13,
  kHevcFormatNoBiPred = 14,
};

// dwCodingParamToolFlags.
enum : uint32_t {
  // Submit reads this bit itself: the HEVC scaling matrices are passed to the decoder only when it
  // is set.
  kHevcToolScalingListEnabled = 0,
  kHevcToolAmpEnabled = 1,
  kHevcToolSaoEnabled = 2,
  kHevcToolPcmEnabled = 3,
  // Multi-bit values must fit their width or they spill into the next field; eight-bit PCM luma is
  // stored as 7 << 4 = 0x70, filling bits 4..6 of 4..7.
  kHevcToolPcmBitDepthLumaMinus1 = 4,    // four bits
  kHevcToolPcmBitDepthChromaMinus1 = 8,  // four bits
  kHevcToolLog2MinPcmMinus3 = 12,        // two bits
  kHevcToolLog2DiffMaxMinPcm = 14,       // two bits
  kHevcToolPcmLoopFilterDisabled = 16,
  kHevcToolLongTermRefPicsPresent = 17,
  kHevcToolSpsTemporalMvpEnabled = 18,
  kHevcToolStrongIntraSmoothing = 19,
  kHevcToolDependentSliceSegments = 20,
  kHevcToolOutputFlagPresent = 21,
  kHevcToolNumExtraSliceHeaderBits = 22,  // three bits
  kHevcToolSignDataHiding = 25,
  kHevcToolCabacInitPresent = 26,
};

// dwCodingSettingPicturePropertyFlags.
enum : uint32_t {
  kHevcPicConstrainedIntraPred = 0,
  kHevcPicTransformSkip = 1,
  kHevcPicCuQpDeltaEnabled = 2,
  kHevcPicSliceChromaQpOffsetsPresent = 3,
  kHevcPicWeightedPred = 4,
  kHevcPicWeightedBipred = 5,
  kHevcPicTransquantBypass = 6,
  kHevcPicTilesEnabled = 7,
  kHevcPicEntropyCodingSync = 8,
  kHevcPicUniformSpacing = 9,
  kHevcPicLoopFilterAcrossTiles = 10,
  kHevcPicLoopFilterAcrossSlices = 11,
  kHevcPicDeblockingOverrideEnabled = 12,
  kHevcPicDeblockingDisabled = 13,
  kHevcPicListsModificationPresent = 14,
  kHevcPicSliceHeaderExtensionPresent = 15,
  kHevcPicIrap = 16,
  kHevcPicIdr = 17,
  kHevcPicIntra = 18,
};

struct DXVA_Qmatrix_HEVC {
  uint8_t ucScalingLists0[6][16];
  uint8_t ucScalingLists1[6][64];
  uint8_t ucScalingLists2[6][64];
  uint8_t ucScalingLists3[2][64];
  uint8_t ucScalingListDCCoefSizeID2[6];
  uint8_t ucScalingListDCCoefSizeID3[2];
};

struct DXVA_Slice_HEVC_Short {
  uint32_t BSNALunitDataLocation;
  uint32_t SliceBytesInBuffer;
  uint16_t wBadSliceChopping;
};

#pragma pack(pop)

// The asserts pin the layout the decoder reads by offset. A field that is added, resized or
// reordered shifts what follows it and stops the build; here the slice group map starts at 230 and
// its 810 bytes end at 1040.
static_assert(sizeof(DXVA_PicParams_H264) == 1040);
static_assert(offsetof(DXVA_PicParams_H264, CurrPic) == 4);
static_assert(offsetof(DXVA_PicParams_H264, StatusReportFeedbackNumber) == 12);
static_assert(offsetof(DXVA_PicParams_H264, RefFrameList) == 16);
// The offset is 16 for the list start, plus 16 list bytes, plus two 4-byte order counts.
static_assert(offsetof(DXVA_PicParams_H264, FieldOrderCntList) == 40);
static_assert(offsetof(DXVA_PicParams_H264, FrameNumList) == 176);
static_assert(offsetof(DXVA_PicParams_H264, frame_num) == 214);
static_assert(offsetof(DXVA_PicParams_H264, SliceGroupMap) == 230);
static_assert(sizeof(DXVA_Qmatrix_H264) == 224);
static_assert(sizeof(DXVA_Slice_H264_Short) == 10);
static_assert(sizeof(DXVA_PicParams_HEVC) == 232);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPic) == 6);
static_assert(offsetof(DXVA_PicParams_HEVC, dwCodingParamToolFlags) == 24);
static_assert(offsetof(DXVA_PicParams_HEVC, column_width_minus1) == 36);
static_assert(offsetof(DXVA_PicParams_HEVC, CurrPicOrderCntVal) == 120);
static_assert(offsetof(DXVA_PicParams_HEVC, RefPicList) == 124);
static_assert(offsetof(DXVA_PicParams_HEVC, PicOrderCntValList) == 140);
static_assert(offsetof(DXVA_PicParams_HEVC, StatusReportFeedbackNumber) == 228);
static_assert(sizeof(DXVA_Qmatrix_HEVC) == 1000);
// Submit computes the slice control size as the NAL unit count times 10, so both short slice
// records must keep this size.
static_assert(sizeof(DXVA_Slice_HEVC_Short) == 10);

}  // namespace media::video
