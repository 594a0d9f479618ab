// Foveated tensor export: a small picture of a chosen region for a machine-
// learning model — width x height cells over the region, each the area
// average of the pixels it covers, converted to RGB or luma, normalised one
// of three ways and stored as 32- or 16-bit floats, one plane per channel.
// High-dynamic-range pictures (PQ, HLG) are tone-mapped to a standard-range
// display encoding first. The host path averages the cells here from Y, U, V
// planes; the player's presenter hands over one Y, U, V triple per cell.
//
// Every refusal returns false (or a byte size of 0) and writes nothing.
// Threads: any; nothing is kept between calls.
#pragma once
#include <cstdint>

namespace media::perception {

enum TensorElement : uint32_t { kTensorF32 = 1, kTensorF16 = 2 };
enum TensorNormalisation : uint32_t { kTensorUnit = 0, kTensorMeanDeviation = 1, kTensorSignedUnit = 2 };
inline constexpr uint32_t kTensorMaxSide = 8192;

struct TensorRequest {
  uint32_t width, height;  // cells, 1..8192
  uint32_t channels;       // 1 luma, 3 RGB
  uint32_t element;        // TensorElement
  uint32_t normalisation;  // TensorNormalisation
  uint32_t bgr;            // 3 channels: planes B, G, R
};

enum TensorTransfer : uint32_t { kTransferPq = 16, kTransferHlg = 18 };
struct TensorColour {
  uint32_t transfer;    // 16 PQ, 18 HLG, anything else standard range
  uint8_t full_range;
  uint8_t deep_source;  // the 8-bit codes came from a deeper source
  float peak_nits;      // content peak luminance
};

// Y, U, V planes of a 4:2:0 picture; the chroma planes are
// ((width + 1) / 2) x ((height + 1) / 2).
struct TensorPlanes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  uint32_t luma_stride, chroma_stride;
  uint32_t width, height;
};

// width x height x channels x (4 or 2), or 0 for an invalid request.
uint64_t tensor_byte_size(const TensorRequest* request);

// Samples the cells over `region` (x0, y0, x1, y1 in picture pixels, clamped
// to the picture in place). false when the request is invalid, the output is
// null or short, the Y plane (or chroma when needed: 3 channels, PQ or HLG)
// is missing, or the clamped region is empty.
bool tensor_sample_yuv_region(const TensorPlanes* planes, float region[4], const TensorRequest* request,
                              void* output, uint64_t capacity, const TensorColour* colour);

// Converts width x height per-cell triples (Y, U, V in 8-bit code units, row
// order) as tensor_sample_yuv_region does its cells.
bool tensor_fill_from_cells(const float* triples, const TensorRequest* request, void* output, uint64_t capacity,
                            const TensorColour* colour);

// Inner steps.
void tensor_write_cell(const TensorRequest* request, void* output, uint64_t cell, float y, float u, float v,
                       const TensorColour* colour);
void tensor_store_channel(const TensorRequest* request, void* output, uint64_t cell, uint32_t channel, float value);
void hdr_cell_to_display_rgb(const TensorColour* colour, float y, float u, float v, float rgb[3]);
// IEEE half precision, rounding to nearest even exactly as a C cast to
// _Float16 does.
uint16_t half_from_float(float value);

// Area-weighted mean of an 8-bit plane over box (x0, y0, x1, y1), pixel
// (i, j) covering [i, i + 1] x [j, j + 1]; the box is clipped to the plane.
// -1 when the clipped box is empty.
double plane_box_average(const uint8_t* plane, uint32_t stride, uint32_t width, uint32_t height, const double box[4]);

// The column step of sampling a whole cell row at once: out[x] = (first_weight
// x first[x] + the sum of the `unit_rows` rows from `units` (each `stride`
// apart)) + last_weight x last[x], for x < count; `last` may be null (no
// last row). Interior rows are summed as exact integers, kTensorUnitChunk
// rows at a time, each chunk's sum added in turn; the float operations run
// in that order in every form, so the scalar, SSE2 and AVX2 forms give
// identical values.
using TensorColumnKernel = void (*)(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                                    uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count,
                                    float* out);
void tensor_columns_scalar(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                           uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count,
                           float* out);
void tensor_columns_sse2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count,
                         float* out);
void tensor_columns_avx2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count,
                         float* out);
// The form for a level (0 scalar, 1 SSE2, 2 AVX2), clamped to the processor.
TensorColumnKernel tensor_columns_kernel(uint32_t level);
// Rows summed in u16 lanes before they are flushed into the floats: 257 x
// 255 = 65,535.
inline constexpr uint32_t kTensorUnitChunk = 257;

// SMPTE ST 2084: signal 0..1 to nits, and back.
double pq_to_nits(double signal);
double pq_from_nits(double nits);

}  // namespace media::perception
