/*
 * Turns regions of YUV pictures, or ready-made Y, U, V triples, into planar float or half-float
 * tensors. tensor_sample_yuv_region clips the region, averages the pixels under each output cell
 * strip by strip, and passes the mean codes to tensor_write_cell; tensor_fill_from_cells joins at
 * that point. There the codes become RGB or luma, with tone mapping for PQ and HLG, and
 * store_channel normalises, places and encodes each value. Both entry points rely on
 * tensor_byte_size, where 0 marks an invalid request, to check the capacity before writing. The C
 * functions at the end size and initialise requests.
 */
#include "engine/perception/tensor_export.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"
#include "velio/velio.h"

namespace media::perception {

namespace {

// ST 2084 constants.
constexpr double kPqM1 = 2610.0 / 16384.0;
constexpr double kPqM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kPqC1 = 3424.0 / 4096.0;
constexpr double kPqC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kPqC3 = 2392.0 / 4096.0 * 32.0;
constexpr double kReferenceWhite = 203.0;  // nits that become 1.0

// Indexed by the channel in R, G, B order, before any BGR swap.
constexpr float kMeans[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviations[3] = {0.229f, 0.224f, 0.225f};
// The averages of the three channels' values: 1.347 / 3 = 0.449 and 0.678 / 3 = 0.226.
constexpr float kLumaMean = 0.449f;
constexpr float kLumaDeviation = 0.226f;

// A null colour counts as not HDR, so tensor_write_cell takes the plain conversion and does not
// read it.
bool hdr(const TensorColour* colour) {
  return colour != nullptr && (colour->transfer == kTransferPq || colour->transfer == kTransferHlg);
}

// The two branches meet at e = 0.5, where both give 1/12; e = 1 gives 1.
double hlg_to_linear(double e) {
  if (e <= 0.5) return e * e / 3.0;
  return (std::exp((e - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
}

uint32_t float_bits(float v) {
  uint32_t bits;
  // Copying the bytes is the defined way to read a float's bits; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

}  // namespace

uint64_t tensor_byte_size(const TensorRequest* r) {
  if (r == nullptr || r->width == 0 || r->height == 0 || r->width > kTensorMaxSide || r->height > kTensorMaxSide ||
      (r->channels != 1 && r->channels != 3) || (r->element != kTensorF32 && r->element != kTensorF16) ||
      r->normalisation > kTensorSignedUnit) {
    return 0;
  }
  // The cast comes first so that the whole product is formed in 64 bits: 224 x 224 x 3 floats take
  // 602112 bytes.
  return static_cast<uint64_t>(r->width) * r->height * r->channels * (r->element == kTensorF32 ? 4 : 2);
}

// Converts on the bit pattern, rounding to nearest with ties to even. The sign is set aside first,
// so that the range tests compare magnitudes as plain integers.
uint16_t half_from_float(float value) {
  uint32_t x = float_bits(value);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7FFFFFFFu;
  // Every NaN becomes the same quiet NaN apart from its sign; the payload is dropped.
  if (x > 0x7F800000u) return sign | 0x7E00u;
  if (x >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and above round to infinity
  if (x < 0x38800000u) {
    // Below 2^-14: a subnormal half, in units of 2^-24. Exactly half a unit
    // is a tie that goes to the even 0; anything above it rounds up.
    if (x <= 0x33000000u) return sign;
    const uint32_t exponent = x >> 23;
    const uint32_t mantissa = (x & 0x7FFFFFu) | 0x800000u;
    // For 2^-15 the exponent field is 112, the shift 14, and 0x800000 >> 14 = 512 units of 2^-24.
    // The range tests above keep the shift within 14..24.
    const uint32_t shift = 126 - exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // A carry from 1023 to 1024 gives 0x0400, which is the smallest normal half, so it needs no
    // special case.
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Moves the exponent bias from 127 to 15: 1.0 is 0x3F800000, which shifts to 0x1FC00 and becomes
  // 0x3C00. A rounding carry below runs into the exponent correctly, and the 65520 test has
  // already taken the values that would reach infinity.
  uint32_t half = (x >> 13) - (112u << 10);
  const uint32_t rest = x & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

double pq_to_nits(double signal) {
  // The floors keep negative bases out of pow, which would return NaN. Signal 1 gives 10000 nits,
  // because 1 - kPqC1 equals kPqC2 - kPqC3.
  const double n = std::pow(std::max(signal, 0.0), 1.0 / kPqM2);
  return 10000.0 * std::pow(std::max(n - kPqC1, 0.0) / (kPqC2 - kPqC3 * n), 1.0 / kPqM1);
}

// The inverse of pq_to_nits for 0 to 10000 nits; negative input is treated as black.
double pq_from_nits(double nits) {
  const double y = std::pow(std::max(nits, 0.0) / 10000.0, kPqM1);
  return std::pow((kPqC1 + kPqC2 * y) / (1.0 + kPqC3 * y), kPqM2);
}

// Mean of the pixels under a box, each weighted by the part of it the box covers. The box is
// clipped first, and the divisor is the clipped area, so parts outside the plane do not darken the
// result.
double plane_box_average(const uint8_t* plane, uint32_t stride, uint32_t width, uint32_t height, const double box[4]) {
  const double x0 = std::max(box[0], 0.0), y0 = std::max(box[1], 0.0);
  const double x1 = std::min(box[2], static_cast<double>(width)), y1 = std::min(box[3], static_cast<double>(height));
  // -1 cannot be a mean of bytes, so it marks an empty box. The negated comparisons also catch NaN
  // corners.
  if (plane == nullptr || !(x1 > x0) || !(y1 > y0)) return -1.0;
  const uint32_t i0 = static_cast<uint32_t>(x0), j0 = static_cast<uint32_t>(y0);
  const uint32_t i1 = std::min(static_cast<uint32_t>(std::ceil(x1)), width);
  const uint32_t j1 = std::min(static_cast<uint32_t>(std::ceil(y1)), height);
  // For x from 2.25 to 4.5, pixel 2 weighs 0.75, pixel 3 counts whole and pixel 4 weighs 0.5,
  // together 2.25. A box inside one pixel has its whole width in first_w, so last_w must be 0.
  const double first_w = std::min(i0 + 1.0, x1) - x0;
  const double last_w = i1 - 1 > i0 ? x1 - (i1 - 1.0) : 0.0;
  double total = 0.0;
  for (uint32_t j = j0; j < j1; ++j) {
    const double wy = std::min(j + 1.0, y1) - std::max(static_cast<double>(j), y0);
    const uint8_t* row = plane + static_cast<size_t>(j) * stride;
    double sum = row[i0] * first_w;
    if (i1 - 1 > i0) {
      uint32_t inner = 0;
      for (uint32_t i = i0 + 1; i + 1 < i1; ++i) inner += row[i];
      sum += inner + row[i1 - 1] * last_w;
    }
    total += sum * wy;
  }
  return total / ((x1 - x0) * (y1 - y0));
}

void tensor_columns_scalar(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                           uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count, float* out) {
  // Whole rows are summed as integers and converted once per chunk, so float rounding happens per
  // chunk and not per row. A null last means that no bottom row is added.
  for (uint32_t x = 0; x < count; ++x) {
    float v = first_weight * static_cast<float>(first[x]);
    for (uint32_t done = 0; done < unit_rows; done += kTensorUnitChunk) {
      const uint32_t rows = std::min(unit_rows - done, kTensorUnitChunk);
      uint32_t sum = 0;
      for (uint32_t j = 0; j < rows; ++j) sum += units[static_cast<size_t>(done + j) * stride + x];
      v += static_cast<float>(sum);
    }
    if (last != nullptr) v += last_weight * static_cast<float>(last[x]);
    out[x] = v;
  }
}

TensorColumnKernel tensor_columns_kernel(uint32_t level) {
  const uint32_t probed = media::platform::cpu_simd_level();
  // Clamping to the probed level keeps a caller from getting a kernel whose instructions the
  // processor lacks.
  if (level > probed) level = probed;
  switch (level) {
    case media::platform::kSimdAvx2:
      return tensor_columns_avx2;
    case media::platform::kSimdSse2:
      return tensor_columns_sse2;
    default:
      return tensor_columns_scalar;
  }
}

namespace {

// Chosen once, when the program's static objects are initialised, so sampling does not probe
// again.
const TensorColumnKernel g_columns = tensor_columns_kernel(media::platform::cpu_simd_level());

// A strip of cells is sampled a cell row at a time: the column step sums
// each pixel column over the cell row's rows (weighted at its two edges),
// then each cell weights the column sums it covers. Every pixel is read once
// per cell row instead of once per cell and row, and the column step runs on
// vectors. The strip's bounds keep the buffers on the stack.
constexpr uint32_t kStripColumns = 2048;
// A strip ends at whichever limit comes first, 2048 pixel columns or 256 cells.
constexpr uint32_t kStripCells = 256;

// One axis of an averaging box, worked out once per strip and reused for each cell row.
struct BoxAxis {
  double low, high;        // clipped
  uint32_t first, end;     // pixels first..end-1
  double first_w, last_w;  // last_w is 0 when first == end - 1
  double inverse_span;     // 1 / (high - low), 0 when empty
};

// The same clipping and weights as plane_box_average along one axis.
BoxAxis box_axis(double low, double high, uint32_t size) {
  BoxAxis a;
  a.low = std::max(low, 0.0);
  a.high = std::min(high, static_cast<double>(size));
  a.first = static_cast<uint32_t>(a.low);
  a.end = std::min(static_cast<uint32_t>(std::ceil(a.high)), size);
  a.first_w = std::min(a.first + 1.0, a.high) - a.low;
  a.last_w = a.end - 1 > a.first ? a.high - (a.end - 1.0) : 0.0;
  a.inverse_span = a.high > a.low ? 1.0 / (a.high - a.low) : 0.0;
  return a;
}

// Averages of one cell row over one plane into out: the strip's cells
// have the column boxes `cells` (count of them), and the row box is
// top..bottom (already scaled to the plane).
void strip_row_averages(const uint8_t* plane, uint32_t stride, uint32_t height, const BoxAxis* cells, uint32_t count,
                        double top, double bottom, float* columns, double* out) {
  const BoxAxis rows = box_axis(top, bottom, height);
  if (!(rows.high > rows.low)) {
    for (uint32_t c = 0; c < count; ++c) out[c] = -1.0;
    return;
  }
  // The cells must run left to right, since the first and last alone bound the columns summed.
  // Column sums are stored relative to begin.
  const uint32_t begin = cells[0].first, span = std::max(cells[count - 1].end, begin + 1) - begin;
  const uint8_t* top_row = plane + static_cast<size_t>(rows.first) * stride + begin;
  const bool two = rows.end - 1 > rows.first;
  // Rows 2.25 to 4.5 pass row 2 with weight 0.75, one whole row and row 4 with weight 0.5. A box
  // within a single row passes no whole rows and a null last row.
  g_columns(top_row, static_cast<float>(rows.first_w), two ? top_row + stride : top_row, stride,
            two ? rows.end - rows.first - 2 : 0, two ? plane + static_cast<size_t>(rows.end - 1) * stride + begin : nullptr,
            static_cast<float>(rows.last_w), span, columns);
  // Reciprocals made once per strip and row: a division per cell was most
  // of the time.
  for (uint32_t c = 0; c < count; ++c) {
    const BoxAxis& a = cells[c];
    if (!(a.high > a.low)) {
      out[c] = -1.0;
      continue;
    }
    const float* col = columns + (a.first - begin);
    double sum = col[0] * a.first_w;
    if (a.end - 1 > a.first) {
      double inner = 0.0;
      for (uint32_t i = 1; i + 1 < a.end - a.first; ++i) inner += col[i];
      sum += inner + col[a.end - 1 - a.first] * a.last_w;
    }
    // The two inverse spans together divide by the clipped box area, as plane_box_average does.
    out[c] = sum * a.inverse_span * rows.inverse_span;
  }
}

// Pixel columns a strip of cells covers on the luma plane.
uint32_t strip_span(double x0, double sx, uint32_t cb, uint32_t ce, uint32_t width) {
  // Measures from the first cell's left pixel to the last cell's right one, with the same rounding
  // as the sampling itself, so a strip accepted here fits the column buffer.
  const BoxAxis left = box_axis(x0 + cb * sx, x0 + (cb + 1) * sx, width);
  const BoxAxis right = box_axis(x0 + (ce - 1) * sx, x0 + ce * sx, width);
  return right.end > left.first ? right.end - left.first : 1;
}

}  // namespace

namespace {

// Inlined into the cell writer: a call per channel was a fifth of sampling.
inline void store_channel(const TensorRequest* r, void* output, uint64_t cell, uint32_t channel, float value) {
  float v = value;
  if (r->normalisation == kTensorMeanDeviation) {
    v = r->channels == 1 ? (v - kLumaMean) / kLumaDeviation : (v - kMeans[channel]) / kDeviations[channel];
  } else if (r->normalisation == kTensorSignedUnit) {
    v = 2.0f * v - 1.0f;
  }
  // Only the destination plane is swapped; the mean and deviation above were picked by the
  // original channel. Red goes to plane 2, green stays in plane 1.
  const uint32_t plane = r->channels == 3 && r->bgr ? 2 - channel : channel;
  // Planes follow one another: at 224 x 224, cell 5 of plane 1 is element 50176 + 5 = 50181.
  const uint64_t index = static_cast<uint64_t>(plane) * r->width * r->height + cell;
  if (r->element == kTensorF32) {
    static_cast<float*>(output)[index] = v;
  } else {
    static_cast<uint16_t*>(output)[index] = half_from_float(v);
  }
}

}  // namespace

void tensor_store_channel(const TensorRequest* r, void* output, uint64_t cell, uint32_t channel, float value) {
  store_channel(r, output, cell, channel, value);
}

// Takes one cell's mean codes through signal RGB, linear light in nits, tone mapping to the
// reference white and a change of primaries, to display-encoded RGB in 0..1. colour must not be
// null.
void hdr_cell_to_display_rgb(const TensorColour* colour, float y_code, float u_code, float v_code, float out[3]) {
  double y, divisor;
  if (colour->full_range) {
    divisor = colour->deep_source ? 255.75 : 255.0;
    y = y_code / divisor;
  } else {
    y = (y_code - 16.0) / 219.0;
    divisor = 224.0;
  }
  const double cb = (u_code - 128.0) / divisor, cr = (v_code - 128.0) / divisor;
  const double b_signal = y + 1.8814 * cb, r_signal = y + 1.4746 * cr;
  // Green is what remains of y = 0.2627 r + 0.678 g + 0.0593 b once red and blue are known.
  const double g_signal = (y - 0.2627 * r_signal - 0.0593 * b_signal) / 0.678;
  double rgb[3] = {std::clamp(r_signal, 0.0, 1.0), std::clamp(g_signal, 0.0, 1.0), std::clamp(b_signal, 0.0, 1.0)};
  if (colour->transfer == kTransferPq) {
    for (double& c : rgb) c = pq_to_nits(c);
  } else {
    for (double& c : rgb) c = hlg_to_linear(c);
    const double ys = std::max(1e-6, 0.2627 * rgb[0] + 0.678 * rgb[1] + 0.0593 * rgb[2]);
    // The gain depends on the cell's luminance, not on each channel, so hue is kept. Full white
    // has ys = 1 and becomes 1000 nits.
    const double gain = std::pow(ys, 0.2) * 1000.0;
    for (double& c : rgb) c *= gain;
  }
  // The curve is applied to the largest channel and its gain to all three, which keeps their
  // ratios. Black skips this, as the gain divides by m.
  const double m = std::max({rgb[0], rgb[1], rgb[2]});
  double gain = 0.0;
  if (m > 0.0) {
    const double ew = std::max(pq_from_nits(colour->peak_nits), 0.0001);
    double em = pq_from_nits(m);
    const double et = pq_from_nits(kReferenceWhite);
    // Without headroom above the reference white no compression is needed.
    if (et / ew < 1.0) {
      const double e = em / ew, max_lum = et / ew, ks = 1.5 * max_lum - 0.5;
      if (e > ks) {
        // Below the knee ks the signal is unchanged. At the peak t = 1 and the polynomial equals
        // max_lum, so the largest channel lands on 203 nits and comes out as 1.0; brighter input
        // is held there by the min.
        const double t = (e - ks) / (1.0 - ks);
        const double t2 = t * t, t3 = t2 * t;
        const double mapped = (t3 - 2 * t2 + t) * (1.0 - ks) + (2 * t3 - 3 * t2 + 1) * ks + (-2 * t3 + 3 * t2) * max_lum;
        em = std::min(max_lum, mapped) * ew;
      }
    }
    gain = pq_to_nits(em) / m / kReferenceWhite;
  }
  for (double& c : rgb) c *= gain;
  // The change to narrower primaries can make a channel negative, which the step below handles.
  const double r = 1.660491 * rgb[0] - 0.587641 * rgb[1] - 0.07285 * rgb[2];
  const double g = -0.12455 * rgb[0] + 1.1329 * rgb[1] - 0.008349 * rgb[2];
  const double b = -0.018151 * rgb[0] - 0.100579 * rgb[1] + 1.11873 * rgb[2];
  double mapped[3] = {r, g, b};
  const double lowest = std::min({r, g, b});
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  if (lowest < 0.0 && luma > 0.0) {
    // Pulls the channels towards luma just far enough to bring the lowest to 0, leaving luma
    // unchanged. With luma 0.5 and lowest -0.1 the factor is 0.5 / 0.6, and 0.5 - 0.6 x 0.5 / 0.6
    // = 0.
    for (double& c : mapped) c = luma + (c - luma) * luma / (luma - lowest);
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(std::pow(std::clamp(mapped[i], 0.0, 1.0), 1.0 / 2.4));
}

void tensor_write_cell(const TensorRequest* r, void* output, uint64_t cell, float y_code, float u_code, float v_code,
                       const TensorColour* colour) {
  if (hdr(colour)) {
    float rgb[3];
    hdr_cell_to_display_rgb(colour, y_code, u_code, v_code, rgb);
    if (r->channels == 3) {
      for (uint32_t k = 0; k < 3; ++k) store_channel(r, output, cell, k, rgb[k]);
    } else {
      // Luma is weighted from the display-encoded channels, so one-channel HDR output has been
      // tone mapped too.
      store_channel(r, output, cell, 0, 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2]);
    }
    return;
  }
  // Code 16 becomes 0 and code 235 becomes 1; codes outside that range are clamped before storing.
  const float y = (y_code - 16.0f) / 219.0f;
  if (r->channels == 1) {
    store_channel(r, output, cell, 0, std::clamp(y, 0.0f, 1.0f));
    return;
  }
  const float cb = (u_code - 128.0f) / 224.0f, cr = (v_code - 128.0f) / 224.0f;
  const float rgb[3] = {y + 1.5748f * cr, y - 0.1873242729306488f * cb - 0.46812427293064884f * cr, y + 1.8556f * cb};
  for (uint32_t k = 0; k < 3; ++k) store_channel(r, output, cell, k, std::clamp(rgb[k], 0.0f, 1.0f));
}

bool tensor_sample_yuv_region(const TensorPlanes* planes, float region[4], const TensorRequest* request,
                              void* output, uint64_t capacity, const TensorColour* colour) {
  const uint64_t bytes = tensor_byte_size(request);
  if (bytes == 0 || output == nullptr || capacity < bytes || planes == nullptr || planes->y == nullptr) return false;
  // HDR needs chroma even for one channel, because the tone mapping works on RGB.
  const bool chroma = request->channels == 3 || hdr(colour);
  if (chroma && (planes->u == nullptr || planes->v == nullptr)) return false;
  // The clipped region is written back to the caller's array, even when it turns out empty and the
  // call fails.
  region[0] = std::max(region[0], 0.0f);
  region[1] = std::max(region[1], 0.0f);
  region[2] = std::min(region[2], static_cast<float>(planes->width));
  region[3] = std::min(region[3], static_cast<float>(planes->height));
  if (!(region[2] > region[0]) || !(region[3] > region[1])) return false;
  const double sx = (static_cast<double>(region[2]) - region[0]) / request->width;
  const double sy = (static_cast<double>(region[3]) - region[1]) / request->height;
  // Chroma sides round up, so a luma width of 5 has 3 chroma columns.
  const uint32_t cw = (planes->width + 1) / 2, ch = (planes->height + 1) / 2;
  const double x0 = region[0];
  float columns[kStripColumns];
  double y[kStripCells], u[kStripCells], v[kStripCells];
  BoxAxis luma_cells[kStripCells], chroma_cells[kStripCells];
  for (uint32_t cb = 0, ce = 0; cb < request->width; cb = ce) {
    ce = cb + 1;
    // Grows the strip while one more cell still fits. The first cell is accepted untested, so only
    // a strip of one cell can be too wide.
    while (ce < request->width && ce - cb < kStripCells && strip_span(x0, sx, cb, ce + 1, planes->width) <= kStripColumns) {
      ++ce;
    }
    // One cell wider than the strip buffer goes cell by cell.
    const bool wide = strip_span(x0, sx, cb, ce, planes->width) > kStripColumns;
    for (uint32_t c = cb; c < ce && !wide; ++c) {
      luma_cells[c - cb] = box_axis(x0 + c * sx, x0 + (c + 1) * sx, planes->width);
      chroma_cells[c - cb] = box_axis((x0 + c * sx) / 2, (x0 + (c + 1) * sx) / 2, cw);
    }
    for (uint32_t r = 0; r < request->height; ++r) {
      const double top = region[1] + r * sy, bottom = region[1] + (r + 1) * sy;
      if (wide) {
        const double box[4] = {x0 + cb * sx, top, x0 + ce * sx, bottom};
        // Chroma planes have half the resolution, so the same box is halved for them.
        const double half[4] = {box[0] / 2, box[1] / 2, box[2] / 2, box[3] / 2};
        y[0] = plane_box_average(planes->y, planes->luma_stride, planes->width, planes->height, box);
        u[0] = chroma ? plane_box_average(planes->u, planes->chroma_stride, cw, ch, half) : 128.0;
        v[0] = chroma ? plane_box_average(planes->v, planes->chroma_stride, cw, ch, half) : 128.0;
      } else {
        strip_row_averages(planes->y, planes->luma_stride, planes->height, luma_cells, ce - cb, top, bottom, columns,
                           y);
        if (chroma) {
          strip_row_averages(planes->u, planes->chroma_stride, ch, chroma_cells, ce - cb, top / 2, bottom / 2, columns,
                             u);
          strip_row_averages(planes->v, planes->chroma_stride, ch, chroma_cells, ce - cb, top / 2, bottom / 2, columns,
                             v);
        }
      }
      for (uint32_t c = cb; c < ce; ++c) {
        // Cells are numbered row by row across the whole tensor, not within the strip.
        tensor_write_cell(request, output, static_cast<uint64_t>(r) * request->width + c,
                          static_cast<float>(y[c - cb]), chroma ? static_cast<float>(u[c - cb]) : 128.0f,
                          chroma ? static_cast<float>(v[c - cb]) : 128.0f, colour);
      }
    }
  }
  return true;
}

bool tensor_fill_from_cells(const float* triples, const TensorRequest* request, void* output, uint64_t capacity,
                            const TensorColour* colour) {
  const uint64_t bytes = tensor_byte_size(request);
  // triples must hold three floats for each cell, in row order; its length is not passed, so it
  // cannot be checked here.
  if (bytes == 0 || output == nullptr || capacity < bytes || triples == nullptr) return false;
  const uint64_t cells = static_cast<uint64_t>(request->width) * request->height;
  for (uint64_t i = 0; i < cells; ++i) {
    tensor_write_cell(request, output, i, triples[3 * i], triples[3 * i + 1], triples[3 * i + 2], colour);
  }
  return true;
}

}  // namespace media::perception

// These fix the layout of the public structs: moving a field fails the build instead of breaking
// callers compiled against the old layout.
static_assert(sizeof(MediaTensorRequest) == 48);
static_assert(offsetof(MediaTensorRequest, element_format) == 16);
static_assert(offsetof(MediaTensorRequest, region_mode) == 24);
static_assert(offsetof(MediaTensorRequest, region) == 32);
static_assert(sizeof(MediaTensorInfo) == 48);
static_assert(offsetof(MediaTensorInfo, tensor_bytes) == 32);

extern "C" uint64_t media_tensor_bytes(const MediaTensorRequest* request) {
  // struct_size must match exactly, so a request that was never initialised is normally answered
  // with 0, as is any other invalid one.
  if (request == nullptr || request->struct_size != sizeof(MediaTensorRequest) || request->request_flags > 1 ||
      request->region_mode > 3) {
    return 0;
  }
  const media::perception::TensorRequest r{request->tensor_width,  request->tensor_height,
                                           request->tensor_channels, request->element_format,
                                           request->tensor_layout, request->request_flags};
  return media::perception::tensor_byte_size(&r);
}

extern "C" void media_tensor_request_init(MediaTensorRequest* request) {
  if (request == nullptr) return;
  // Call this before setting fields: it writes the size media_tensor_bytes insists on and
  // overwrites the rest with defaults.
  request->struct_size = sizeof(MediaTensorRequest);
  request->tensor_width = 224;
  request->tensor_height = 224;
  request->tensor_channels = 3;
  request->element_format = 1;
  request->tensor_layout = 0;
  request->region_mode = 0;
  request->request_flags = 0;
  for (float& v : request->region) v = 0.0f;
}
