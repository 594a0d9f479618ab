// Tensor export: cells against ffmpeg's area scaling to planar float RGB,
// half floats against the compiler's _Float16, ST 2084 against numpy, the
// normalisations, the channel order, and refusals that write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/perception/tensor_export.h"
#include "engine/platform/cpu/cpu.h"
#include "velio/velio.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Checks the way from pixels to a planar tensor at both of its entries. tensor_fill_from_cells
// takes ready YUV triples, converts them to RGB or luma, normalises them and orders the planes;
// tensor_sample_yuv_region first averages a region of the planes into such cells. One path thus
// serves as the reference for the other, and ffmpeg's scaler for the whole. Sizes, half floats and
// the PQ curve are checked by themselves, and the vector column kernels against the scalar one.
// Requests default to 32-bit floats, unit range and RGB order.
TensorRequest request(uint32_t w, uint32_t h, uint32_t channels, uint32_t element = kTensorF32,
                      uint32_t normalisation = kTensorUnit, uint32_t bgr = 0) {
  return TensorRequest{w, h, channels, element, normalisation, bgr};
}

// The first field is the transfer and the last the peak in nits, as the PQ colours further down
// show.
const TensorColour kStandard{0, 0, 0, 1000.0f};

TEST(TensorExportTest, ByteSizesAndTheCRecord) {
  TensorRequest r = request(224, 224, 3);
  // 224 * 224 * 3 values of 4 bytes are 602112; with half floats it is half of that.
  EXPECT_EQ(tensor_byte_size(&r), 602112u);
  r.element = kTensorF16;
  EXPECT_EQ(tensor_byte_size(&r), 301056u);
  // Each entry breaks one field: width too large, width zero, channel count, element type,
  // normalisation. Zero is the answer for a refused request, so it can never be a valid size.
  const TensorRequest bad[] = {request(8193, 224, 3), request(0, 224, 3), request(224, 224, 2),
                               request(224, 224, 3, 3), request(224, 224, 3, 1, 3)};
  for (const auto& b : bad) EXPECT_EQ(tensor_byte_size(&b), 0u);
  MediaTensorRequest c;
  // Init fills in the record's own size and defaults that give the same 602112 bytes as the
  // request above.
  media_tensor_request_init(&c);
  EXPECT_EQ(c.struct_size, 48u);
  EXPECT_EQ(media_tensor_bytes(&c), 602112u);
  c.request_flags = 2;
  EXPECT_EQ(media_tensor_bytes(&c), 0u);
  // The flags get a different value before region_mode is broken, and region_mode before
  // struct_size, so each refusal is tied to the field changed last.
  c.request_flags = 1;
  c.region_mode = 4;
  EXPECT_EQ(media_tensor_bytes(&c), 0u);
  c.region_mode = 3;
  c.struct_size = 44;
  EXPECT_EQ(media_tensor_bytes(&c), 0u);
  EXPECT_EQ(media_tensor_bytes(nullptr), 0u);
}

TEST(TensorExportTest, LevelsNormalisationsAndPlanes) {
  // Luma 16 is black and 235 white, with chroma 128 neutral. Black under mean and deviation gives
  // (0 - 0.485) / 0.229 for red, and white under the signed range gives 2 * 1 - 1 = 1. A
  // single-channel request has its own mean and deviation, and its bgr flag changes nothing.
  const struct {
    float y, u, v;
    uint32_t channels, normalisation, bgr;
    float want[3];
  } cases[] = {
      {16, 128, 128, 3, kTensorUnit, 0, {0, 0, 0}},
      {16, 128, 128, 3, kTensorMeanDeviation, 0, {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f}},
      {235, 128, 128, 3, kTensorSignedUnit, 0, {1, 1, 1}},
      {235, 128, 128, 1, kTensorMeanDeviation, 1, {(1 - 0.449f) / 0.226f, 0, 0}},
      {63, 102, 240, 3, kTensorUnit, 1, {0.0f, 0.0f, 1.0f}},  // red lands in the third plane
  };
  for (const auto& c : cases) {
    const TensorRequest r = request(1, 1, c.channels, kTensorF32, c.normalisation, c.bgr);
    // Preset to a value far from the wanted ones, so a plane left unwritten fails.
    float out[3] = {-9, -9, -9};
    const float triple[3] = {c.y, c.u, c.v};
    ASSERT_TRUE(tensor_fill_from_cells(triple, &r, out, sizeof(out), &kStandard));
    for (uint32_t k = 0; k < c.channels; ++k) EXPECT_NEAR(out[k], c.want[k], 0.02) << c.y << " plane " << k;
  }
  const TensorRequest half = request(1, 1, 3, kTensorF16, kTensorSignedUnit);
  uint16_t h[3] = {};
  const float white[3] = {235, 128, 128};
  ASSERT_TRUE(tensor_fill_from_cells(white, &half, h, sizeof(h), &kStandard));
  // 0x3C00 is exactly 1.0 as a half float; the small error allowed above has to vanish in the
  // rounding.
  EXPECT_EQ(h[0], 0x3C00);
}

TEST(TensorExportTest, RefusalsWriteNothing) {
  std::vector<uint8_t> y(64 * 64, 100), uv(32 * 32, 128);
  const TensorPlanes planes{y.data(), uv.data(), uv.data(), 64, 32, 64, 64};
  const TensorPlanes no_chroma{y.data(), nullptr, nullptr, 64, 32, 64, 64};
  // 768 bytes, exactly what the 8 x 8 RGB float request needs, so size() - 1 is one byte short.
  std::vector<uint8_t> out(8 * 8 * 3 * 4, 0xAB);
  const TensorRequest rgb = request(8, 8, 3), luma = request(8, 8, 1);
  const struct {
    const TensorPlanes* planes;
    float region[4];
    const TensorRequest* r;
    uint64_t capacity;
  } cases[] = {
      {&planes, {70, 0, 90, 64}, &rgb, out.size()},   // empty once clamped
      {&planes, {10, 10, 10, 30}, &rgb, out.size()},  // zero width
      {&planes, {0, 0, 64, 64}, &rgb, out.size() - 1},
      {&no_chroma, {0, 0, 64, 64}, &rgb, out.size()},
  };
  for (const auto& c : cases) {
    // The call takes the region as writable and clamps it in place, so it gets a copy of the
    // table's constant one.
    float region[4] = {c.region[0], c.region[1], c.region[2], c.region[3]};
    EXPECT_FALSE(tensor_sample_yuv_region(c.planes, region, c.r, out.data(), c.capacity, &kStandard));
    // Every byte is checked, since a refusal must come before the first write and not midway.
    for (uint8_t b : out) ASSERT_EQ(b, 0xAB);
  }
  // Without chroma planes a luma request still works. The region sticks out on all sides and comes
  // back clamped to the 64 x 64 picture.
  float region[4] = {-5, -5, 100, 100};
  EXPECT_TRUE(tensor_sample_yuv_region(&no_chroma, region, &luma, out.data(), out.size(), &kStandard));
  EXPECT_EQ(region[0], 0.0f);
  EXPECT_EQ(region[2], 64.0f);
}

TEST(TensorExportTest, HalfFloatsRoundAsTheCompilerDoes) {
  auto compiler = [](float v) {
    const _Float16 h = static_cast<_Float16>(v);
    uint16_t bits;
    std::memcpy(&bits, &h, 2);
    return bits;
  };
  // Chosen around the points where rounding turns. 65504 is the largest half, 65519 still rounds
  // down to it, and 65520 goes to infinity. 2^-25 lies midway between zero and the smallest half
  // 2^-24 and goes to the even zero, while the next float above goes to 2^-24. 1 + 2^-11 ties down
  // to 1, and 1 + 3 * 2^-11 ties up to 1 + 2^-9.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, 1e9f, -1e9f, INFINITY, -INFINITY,
                               std::ldexp(1.0f, -14), std::ldexp(1.0f, -24), std::ldexp(1.0f, -25),
                               std::nextafter(std::ldexp(1.0f, -25), 1.0f), std::ldexp(1.5f, -25),
                               std::ldexp(1.0f, -26), std::ldexp(3.0f, -25), std::ldexp(1.0f, -15) * 1.5f,
                               1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11)};
  std::mt19937 random(11);
  for (int i = 0; i < 1000000; ++i) {
    // Random bit patterns rather than random values, so all exponents, both signs and subnormals
    // turn up.
    uint32_t bits = random();
    float v;
    std::memcpy(&v, &bits, 4);
    // NaNs are left out because their payload bits may differ between conversions; two are checked
    // on their own below.
    if (std::isnan(v)) continue;
    values.push_back(v);
  }
  for (float v : values) ASSERT_EQ(half_from_float(v), compiler(v)) << v;
  // A NaN becomes a quiet NaN with an empty payload and keeps its sign.
  EXPECT_EQ(half_from_float(NAN), 0x7E00);
  EXPECT_EQ(half_from_float(-NAN), 0xFE00);
}

TEST(TensorExportTest, PqMatchesNumpy) {
  const std::vector<double> signals = {0.0, 0.1, 0.5081, 0.58, 0.75, 1.0};
  std::string args = "pq";
  // std::to_string prints six decimals. That is exact enough for these signals, but one with more
  // digits would reach numpy rounded.
  for (double s : signals) args += " " + std::to_string(s);
  const std::vector<double> nits = test::oracle(args);
  if (nits.empty()) GTEST_SKIP() << "python3-numpy missing";
  ASSERT_EQ(nits.size(), signals.size());
  // The tolerance is relative for large values; the added 1 keeps it from shrinking to nothing at
  // 0 nits.
  for (size_t i = 0; i < signals.size(); ++i) EXPECT_NEAR(pq_to_nits(signals[i]), nits[i], 1e-9 * (1 + nits[i]));
  EXPECT_NEAR(pq_to_nits(0.5081), 100.0, 0.1);
  EXPECT_NEAR(pq_from_nits(pq_to_nits(0.42)), 0.42, 1e-12);
}

TEST(TensorExportTest, PqHighlightsCompressOnlyAboveTheReferenceWhite) {
  // Grey at 203 nits shows as 1.0 when the content peak is 203 (no
  // compression) and also with a 1000-nit peak, which bends only highlights.
  const float grey = static_cast<float>(16 + 219 * pq_from_nits(203.0));
  float at203[3], at1000[3];
  const TensorColour peak203{kTransferPq, 0, 0, 203.0f}, peak1000{kTransferPq, 0, 0, 1000.0f};
  hdr_cell_to_display_rgb(&peak203, grey, 128, 128, at203);
  hdr_cell_to_display_rgb(&peak1000, grey, 128, 128, at1000);
  EXPECT_NEAR(at203[0], 1.0, 1e-3);
  // With room needed for highlights up to 1000 nits, the same grey has to land below 1.0.
  EXPECT_LT(at1000[0], 1.0f);
  // 20 nits lies well under 203, where the content peak must make no difference.
  const float dim = static_cast<float>(16 + 219 * pq_from_nits(20.0));
  float dim203[3], dim1000[3];
  hdr_cell_to_display_rgb(&peak203, dim, 128, 128, dim203);
  hdr_cell_to_display_rgb(&peak1000, dim, 128, 128, dim1000);
  EXPECT_NEAR(dim203[1], dim1000[1], 1e-3);
  // Display value relative to 203 nits under a 2.4 gamma: (20 / 203)^(1 / 2.4) is about 0.381.
  EXPECT_NEAR(dim203[1], std::pow(20.0 / 203.0, 1 / 2.4), 2e-3);
}

// The column step's vector forms against the scalar one, bit for bit: random
// and extreme bytes, every tail length, no interior row, one, and more than
// one u16 chunk of them.
TEST(TensorExportTest, ColumnFormsGiveTheScalarValues) {
  // One row above, one below and up to 598 between them. A u16 column sum holds at most 257 rows
  // of 255 (65535), so the tall white case overflows unless the sums are split into chunks.
  constexpr uint32_t kStride = 80, kRows = 600;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> random_rows(kStride * kRows), white(kStride * kRows, 255);
  for (auto& v : random_rows) v = static_cast<uint8_t>(byte(random));
  const uint32_t levels = media::platform::cpu_simd_level();
  int compared = 0;
  for (const auto* rows : {&random_rows, &white}) {
    for (uint32_t units : {0u, 1u, 5u, kTensorUnitChunk, kTensorUnitChunk + 1, kRows - 2}) {
      for (uint32_t count : {1u, 7u, 8u, 16u, 17u, 33u, 79u}) {
        for (bool last : {false, true}) {
          const uint8_t* first = rows->data();
          // A null last row means the cell has no partly covered bottom row, and its weight is
          // then unused.
          const uint8_t* last_row = last ? rows->data() + static_cast<size_t>(kRows - 1) * kStride : nullptr;
          float want[kStride], got[kStride];
          tensor_columns_scalar(first, 0.3711f, first + kStride, kStride, units, last_row, 0.6289f, count, want);
          for (uint32_t level = 1; level <= levels; ++level) {
            tensor_columns_kernel(level)(first, 0.3711f, first + kStride, kStride, units, last_row, 0.6289f, count,
                                         got);
            // Only the first count floats are compared, as the rest of both buffers is never set.
            ASSERT_EQ(std::memcmp(want, got, count * 4), 0) << "level " << level << " units " << units << " count "
                                                            << count << " last " << last;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0) << "no vector form on this processor";
}

// Sampling a cell row at a time against plane_box_average cell by cell, on
// cells larger and smaller than a pixel, offset regions, odd sizes and a
// cell wider than the strip buffer. The column sums are floats where the
// cell-by-cell sum is double: 1e-4 code units covers their rounding
// (each column sum is exact to 2^-24 of itself).
TEST(TensorExportTest, RowSamplingMatchesTheBoxAverageOfEachCell) {
  std::mt19937 random(9);
  std::uniform_int_distribution<int> byte(0, 255);
  // The cells range from 0.32 px wide (64 / 200) to 2500 px wide (5000 / 2).
  const struct {
    uint32_t w, h, cells_x, cells_y;
    float region[4];
  } cases[] = {{1920, 1080, 224, 224, {0, 0, 1920, 1080}},    {641, 357, 37, 23, {10.5f, 3.25f, 600.7f, 356.9f}},
               {64, 48, 200, 150, {0, 0, 64, 48}},            {33, 17, 3, 2, {1.9f, 0.1f, 31.3f, 16.8f}},
               {5000, 20, 2, 3, {0, 0, 5000, 20}},            {300, 900, 1, 450, {0, 0, 300, 900}}};
  for (const auto& c : cases) {
    // Chroma sizes round up, so an odd 641 x 357 picture has 321 x 179 chroma samples.
    std::vector<uint8_t> y(c.w * c.h), u(((c.w + 1) / 2) * ((c.h + 1) / 2)), v(u.size());
    for (auto* plane : {&y, &u, &v})
      for (auto& value : *plane) value = static_cast<uint8_t>(byte(random));
    const uint32_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    const TensorPlanes planes{y.data(), u.data(), v.data(), c.w, cw, c.w, c.h};
    // The same cells cell by cell, through the triples' path to the tensor.
    const TensorRequest r = request(c.cells_x, c.cells_y, 3);
    std::vector<float> out(static_cast<size_t>(c.cells_x) * c.cells_y * 3), want(out.size());
    float region[4] = {c.region[0], c.region[1], c.region[2], c.region[3]};
    ASSERT_TRUE(tensor_sample_yuv_region(&planes, region, &r, out.data(), out.size() * 4, &kStandard));
    std::vector<float> triples(static_cast<size_t>(c.cells_x) * c.cells_y * 3);
    // The cell size is computed after sampling, from the region as the call left it, and in double
    // so that the edges do not drift along a row.
    const double sx = (static_cast<double>(region[2]) - region[0]) / c.cells_x;
    const double sy = (static_cast<double>(region[3]) - region[1]) / c.cells_y;
    for (uint32_t row = 0; row < c.cells_y; ++row)
      for (uint32_t col = 0; col < c.cells_x; ++col) {
        const double box[4] = {region[0] + col * sx, region[1] + row * sy, region[0] + (col + 1) * sx,
                               region[1] + (row + 1) * sy};
        // Chroma planes have half the resolution, so the same box has halved coordinates there.
        const double half[4] = {box[0] / 2, box[1] / 2, box[2] / 2, box[3] / 2};
        float* t = &triples[3 * (static_cast<size_t>(row) * c.cells_x + col)];
        t[0] = static_cast<float>(plane_box_average(y.data(), c.w, c.w, c.h, box));
        t[1] = static_cast<float>(plane_box_average(u.data(), cw, cw, ch, half));
        t[2] = static_cast<float>(plane_box_average(v.data(), cw, cw, ch, half));
      }
    ASSERT_TRUE(tensor_fill_from_cells(triples.data(), &r, want.data(), want.size() * 4, &kStandard));
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - want[i]));
    // 1e-4 code units through the conversion's largest gains (blue's).
    EXPECT_LE(worst, 1e-4 * (1.0 / 219 + 1.8556 / 224) + 1e-7) << c.w << "x" << c.h << " " << c.cells_x << "x" << c.cells_y;
  }
}

TEST(TensorExportTest, CellsMatchFfmpegAreaScaling) {
  // 448 / 224 makes every cell exactly 2 x 2 pixels; 640 x 480 gives cells of about 2.86 x 2.14,
  // whose edges cut through pixels.
  for (const auto& size : {std::pair<uint32_t, uint32_t>{448, 448}, {640, 480}}) {
    const std::string name = "tensor_" + std::to_string(size.first) + "x" + std::to_string(size.second);
    const uint32_t w = size.first, h = size.second;
    const auto yuv = test::read_gray("views/" + name + ".yuv", w * h * 3 / 2, 1);
    // 12 bytes a cell are three 32-bit floats.
    const auto reference = test::read_gray("views/" + name + ".gbrpf", 224 * 224 * 12, 1);
    VIEW_FIXTURE_OR_SKIP(yuv);
    ASSERT_FALSE(reference.empty());
    const uint8_t* y = yuv[0].data();
    const uint8_t* u = y + w * h;
    // U holds a quarter as many samples as luma, and V follows it directly.
    const uint8_t* v = u + w * h / 4;
    const TensorPlanes planes{y, u, v, w, w / 2, w, h};
    const TensorRequest r = request(224, 224, 3);
    std::vector<float> out(224 * 224 * 3);
    float region[4] = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    ASSERT_TRUE(tensor_sample_yuv_region(&planes, region, &r, out.data(), out.size() * 4, &kStandard));
    const float* g = reinterpret_cast<const float*>(reference[0].data());
    const float* ref_planes[3] = {g + 2 * 224 * 224, g, g + 224 * 224};  // gbrp: G, B, R
    double worst = 0.0;
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t i = 0; i < 224 * 224; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[k * 224 * 224 + i]) - ref_planes[k][i]));
    // No value may be off by more than one 8-bit step.
    EXPECT_LE(worst, 1.0 / 255) << name;
  }
}

}  // namespace
}  // namespace media::perception
