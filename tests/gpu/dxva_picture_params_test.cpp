// The DXVA builders on hand-made parsed pictures: the cases whose values
// the tables fix and a hardware decoder would misread if they were wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/video/dxva_picture_params.h"

using namespace media;
using namespace media::video;

namespace {

// Hand-fills parsed H.264 and HEVC pictures, passes them to the dxva_fill functions and checks the
// resulting picture parameters, scaling matrices and decode request. Each fixture starts as a
// plain valid picture, and a test changes only the fields it is about before calling the builder.
// The picture holds pointers to the parameter sets inside its own fixture, so a copied fixture
// would still refer to the original's sets. The sample record and block view stay
// value-initialised throughout.
struct H264Fixture {
  H264Sps sps;
  H264Pps pps;
  H264Picture picture;
  input::SampleRecord sample{};
  platform::BlockView view{};
  H264Fixture() {
    // These members have no initialisers, so clearing has to come before the assignments below;
    // whatever a test does not set keeps its cleared value.
    h264_sps_clear(&sps);
    std::memset(&pps, 0, sizeof pps);
    h264_picture_clear(&picture);
    sps.present = 1;
    sps.coded_width = 1920;
    // 1088 is the coded height, 68 rows of 16, and the crop below brings the visible part to 1080;
    // the tests check that the two are not mixed up.
    sps.coded_height = 1088;
    sps.crop_right = 1920;
    sps.crop_bottom = 1080;
    sps.log2_max_frame_num = 8;
    sps.max_num_ref_frames = 4;
    sps.level_idc = 40;
    pps.present = 1;
    picture.sps = &sps;
    picture.pps = &pps;
    picture.slice_count = 1;
    picture.slices[0] = H264SliceSpan{4, 100};
    picture.is_reference = 1;
  }
};

TEST(DxvaH264, IdrHasNoReferences) {
  auto f = std::make_unique<H264Fixture>();
  f->picture.idr = 1;
  f->picture.all_intra = 1;
  auto out = std::make_unique<DxvaH264Picture>();
  GpuDecodeRequest r;
  dxva_fill_h264_picture_params(out.get(), &r, f->picture, f->sample, f->view);
  // 0xFF marks an unused entry, so with no references the entire list must hold it.
  for (uint8_t e : out->params.RefFrameList) EXPECT_EQ(e, 0xFF);
  EXPECT_EQ(out->params.UsedForReferenceFlags, 0u);
  EXPECT_EQ(r.reference_count, 0u);
  // Sizes are in macroblocks less one and come from the coded size: 1920 / 16 - 1 = 119 and 1088 /
  // 16 - 1 = 67.
  EXPECT_EQ(out->params.wFrameWidthInMbsMinus1, 119);
  EXPECT_EQ(out->params.wFrameHeightInMbsMinus1, 67);
  EXPECT_EQ(out->params.Reserved16Bits, 3);
  EXPECT_EQ((out->params.wBitFields >> kH264BitIntraPic) & 1, 1);
  EXPECT_EQ((out->params.wBitFields >> kH264BitChromaFormatIdc) & 3, 1);
  EXPECT_EQ(r.visible_bottom, 1080);
  EXPECT_EQ(r.nal_count, 1u);
  EXPECT_EQ(r.nal_ranges[0].offset, 4u);
  EXPECT_EQ(r.reference, 1);
  EXPECT_EQ(r.output, 1);
  // No scaling lists were set, so every weight must be the flat 16. ASSERT stops at the first
  // wrong byte instead of reporting each one.
  for (uint32_t i = 0; i < sizeof out->qmatrix; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&out->qmatrix)[i], 16);
}

TEST(DxvaH264, LongTermAndShortTermReferences) {
  auto f = std::make_unique<H264Fixture>();
  f->picture.ref_count = 2;
  // The handle's low word, 3, differs from the entry's position, 0, so a builder that took the
  // list index from the handle would be caught.
  f->picture.refs[0] = H264RefEntry{0x500000003ull, 2, 1, 10, 11};
  f->picture.refs[1] = H264RefEntry{0x700000001ull, 9, 0, 20, 21};
  auto out = std::make_unique<DxvaH264Picture>();
  GpuDecodeRequest r;
  dxva_fill_h264_picture_params(out.get(), &r, f->picture, f->sample, f->view);
  // The low seven bits are the position in refs and the top bit marks long-term: entry 0 gives
  // 0x80, the short-term entry 1 gives 0x01.
  EXPECT_EQ(out->params.RefFrameList[0], 0x80);
  EXPECT_EQ(out->params.RefFrameList[1], 0x01);
  EXPECT_EQ(out->params.RefFrameList[2], 0xFF);
  EXPECT_EQ(out->params.FrameNumList[0], 2);  // LongTermFrameIdx
  EXPECT_EQ(out->params.FrameNumList[1], 9);
  EXPECT_EQ(out->params.FieldOrderCntList[1][1], 21);
  // Two bits per entry, one for each field, so two whole frames give 0xF.
  EXPECT_EQ(out->params.UsedForReferenceFlags, 0xFu);
  EXPECT_EQ(r.reference_count, 2u);
  EXPECT_EQ(r.reference_handles[0], 0x500000003ull);
}

TEST(DxvaH264, PocTypeAndLevelEdges) {
  struct Row {
    uint8_t poc_type, lsb, level, bipred8x8;
  };
  // Type 0 with a log2 of 10 must yield 10 - 4 = 6; the other types have no such value, and 0 is
  // expected instead of a wrapped 0 - 4. Levels 30 and 31 sit on either side of the point where
  // the 8x8 bipred bit turns on.
  for (const Row row : {Row{0, 6, 30, 0}, Row{2, 0, 31, 1}, Row{1, 0, 51, 1}}) {
    auto f = std::make_unique<H264Fixture>();
    f->sps.pic_order_cnt_type = row.poc_type;
    f->sps.log2_max_poc_lsb = row.poc_type == 0 ? 10 : 0;
    f->sps.level_idc = row.level;
    auto out = std::make_unique<DxvaH264Picture>();
    GpuDecodeRequest r;
    dxva_fill_h264_picture_params(out.get(), &r, f->picture, f->sample, f->view);
    EXPECT_EQ(out->params.log2_max_pic_order_cnt_lsb_minus4, row.lsb);
    EXPECT_EQ((out->params.wBitFields >> kH264BitMinLumaBipredSize8x8) & 1, row.bipred8x8) << int(row.level);
  }
}

struct HevcFixture {
  HevcSps sps;
  HevcPps pps;
  HevcPicture picture;
  input::SampleRecord sample{};
  platform::BlockView view{};
  HevcFixture() {
    hevc_sps_clear(&sps);
    std::memset(&pps, 0, sizeof pps);
    hevc_picture_reset(&picture);
    sps.present = 1;
    sps.pic_width_in_luma_samples = 1920;
    sps.pic_height_in_luma_samples = 1080;
    sps.log2_min_luma_coding_block_size_minus3 = 0;
    sps.log2_max_pic_order_cnt_lsb = 8;
    sps.scaling_list_enabled_flag = 1;
    // The SPS carries the default lists, so a test can tell from the output whether the PPS or the
    // SPS supplied the matrices.
    hevc_fill_default_scaling_lists(&sps.scaling, false);
    pps.present = 1;
    picture.sps = &sps;
    picture.pps = &pps;
    picture.slice_count = 1;
    picture.slices[0] = HevcSliceSpan{4, 50};
  }
};

TEST(DxvaHevc, TilesWithUniformSpacing) {
  auto f = std::make_unique<HevcFixture>();
  f->pps.tiles_enabled_flag = 1;
  f->pps.uniform_spacing_flag = 1;
  f->pps.num_tile_columns_minus1 = 3;
  f->pps.num_tile_rows_minus1 = 2;
  // A leftover width that uniform spacing makes meaningless; the loop below requires that it does
  // not reach the output.
  f->pps.column_width_minus1[0] = 7;
  auto out = std::make_unique<DxvaHevcPicture>();
  GpuDecodeRequest r;
  dxva_fill_hevc_picture_params(out.get(), &r, f->picture, f->sample, f->view);
  EXPECT_EQ(out->params.num_tile_columns_minus1, 3);
  EXPECT_EQ(out->params.num_tile_rows_minus1, 2);
  for (uint16_t w : out->params.column_width_minus1) EXPECT_EQ(w, 0);
  // The smallest coding block is 1 << (0 + 3) = 8 samples, hence 1920 / 8 = 240 and 1080 / 8 =
  // 135.
  EXPECT_EQ(out->params.PicWidthInMinCbsY, 240);
  EXPECT_EQ(out->params.PicHeightInMinCbsY, 135);
  EXPECT_EQ((out->params.dwCodingSettingPicturePropertyFlags >> kHevcPicTilesEnabled) & 1, 1u);
}

TEST(DxvaHevc, ScalingListSourceAndReferences) {
  auto f = std::make_unique<HevcFixture>();
  // The PPS's own lists win over the SPS's.
  f->pps.pps_scaling_list_data_present_flag = 1;
  std::memset(&f->pps.scaling, 0, sizeof f->pps.scaling);
  // The 32x32 size has just two matrices in the DXVA layout, so matrix 3 here lands at index 1
  // there. The dc table starts at the 16x16 size, which makes dc[1] the 32x32 row.
  f->pps.scaling.lists[3][3][5] = 77;
  f->pps.scaling.dc[1][3] = 33;
  f->picture.ref_count = 2;
  f->picture.refs[0] = HevcRefEntry{0x100000002ull, -4, 0};
  f->picture.refs[1] = HevcRefEntry{0x100000005ull, -16, 1};
  f->picture.num_st_curr_before = 1;
  f->picture.st_curr_before[0] = 0;
  f->picture.num_lt_curr = 1;
  f->picture.lt_curr[0] = 1;
  auto out = std::make_unique<DxvaHevcPicture>();
  GpuDecodeRequest r;
  dxva_fill_hevc_picture_params(out.get(), &r, f->picture, f->sample, f->view);
  EXPECT_EQ(out->qmatrix.ucScalingLists3[1][5], 77);
  EXPECT_EQ(out->qmatrix.ucScalingListDCCoefSizeID3[1], 33);
  EXPECT_EQ(out->params.RefPicList[0], 0x00);
  EXPECT_EQ(out->params.RefPicList[1], 0x81);
  EXPECT_EQ(out->params.RefPicList[2], 0xFF);
  EXPECT_EQ(out->params.PicOrderCntValList[1], -16);
  // The sets hold positions in RefPicList, not order counts: 0 for the short-term picture, 1 for
  // the long-term one, and 0xFF where a set has ended.
  EXPECT_EQ(out->params.RefPicSetStCurrBefore[0], 0);
  EXPECT_EQ(out->params.RefPicSetStCurrBefore[1], 0xFF);
  EXPECT_EQ(out->params.RefPicSetLtCurr[0], 1);
  EXPECT_EQ(r.reference_count, 2u);

  // Without PPS lists the SPS's (here the default lists) are used.
  f->pps.pps_scaling_list_data_present_flag = 0;
  // Fills the same output again while the PPS still holds its marked lists, so the 77 and 33 must
  // be both ignored and overwritten.
  dxva_fill_hevc_picture_params(out.get(), &r, f->picture, f->sample, f->view);
  EXPECT_EQ(0, std::memcmp(out->qmatrix.ucScalingLists1[0], hevc_default_scaling_list(1, 0), 64));
  EXPECT_EQ(out->qmatrix.ucScalingListDCCoefSizeID2[0], 16);
}

}  // namespace
