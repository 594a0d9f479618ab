/*
 * Scores a 16 x 16 grid of cells, each 8 x 8 retina samples, by mixing motion, flow speed and
 * texture. The first pass sums gradients; the second sums differences against the previous retina
 * after shifting it by the camera rotation, by one of three routes depending on which rotation
 * steps are zero. Medians over the whole grid then set the noise level that a cell's difference
 * must exceed. The coarse velocities and rotation steps in the state are inputs and have to be
 * filled in before the call.
 */
#include "engine/perception/saliency.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/perception/motion_flow.h"

namespace media::perception {

namespace {

// Signed, because warped positions such as c + ix can be negative and are compared with 0.
constexpr int kSide = static_cast<int>(kRetinaSize);

// Differences of one retina sample against the previous picture, by case.
struct WarpSetup {
  float hx[kRetinaSize];  // horizontal shift of each retina row
  float vy[kRetinaSize];  // vertical shift of each retina column
};

}  // namespace

void flow_saliency(FlowState* state, const uint16_t* current, const uint16_t* previous) {
  const float width = static_cast<float>(state->width);
  const float height = static_cast<float>(state->height);
  const float sx = width / 128.0f;
  const float sy = height / 128.0f;
  const float f = state->focal;
  const float dX = state->rotation_step_x;
  const float dY = state->rotation_step_y;
  const float dZ = state->rotation_step_z;

  uint32_t gradient[kCoarseCells] = {};
  uint32_t difference[kCoarseCells] = {};
  uint32_t valid_count[kCoarseCells] = {};
  for (int r = 0; r < kSide; ++r) {
    const uint16_t* row = current + r * kSide;
    for (int c = 0; c < kSide; ++c) {
      // Forward differences; the last row and last column have no further neighbour and add
      // nothing in that direction.
      int g = r < kSide - 1 ? std::abs(row[c + kSide] - row[c]) : 0;
      if (c < kSide - 1) g += std::abs(row[c + 1] - row[c]);
      // Cell index from the sample's row and column divided by 8: row 20, column 100 falls in cell
      // 2 * 16 + 12 = 44.
      gradient[(r >> 3) * 16 + (c >> 3)] += static_cast<uint32_t>(g);
    }
  }

  if (previous != nullptr) {
    // Without rotation samples compare one to one, so no interpolation is needed and all 64
    // samples of a cell count.
    if (dX == 0.0f && dY == 0.0f && dZ == 0.0f) {
      for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
          const uint32_t cell = (r >> 3) * 16 + (c >> 3);
          difference[cell] += static_cast<uint32_t>(std::abs(current[r * kSide + c] - previous[r * kSide + c]));
          ++valid_count[cell];
        }
    } else {
      WarpSetup w;
      for (int r = 0; r < kSide; ++r)
        w.hx[r] = ((sy * (static_cast<float>(r) + 0.5f) - height / 2.0f) * dZ - dX * f) / sx;
      for (int c = 0; c < kSide; ++c)
        w.vy[c] = (dY * f - (sx * (static_cast<float>(c) + 0.5f) - width / 2.0f) * dZ) / sy;
      if (dZ == 0.0f) {
        // A uniform shift: one integer step and one 8-bit fraction per axis,
        // so the warp is exact integer bilinear interpolation.
        // A shift beyond the retina (or not a number, from a bad IMU value)
        // leaves every sample out, as any far shift does.
        auto split = [](float shift, int* whole, int* fraction) {
          // Negated because the warp reads the previous picture at the place a sample came from. A
          // shift of -0.64 gives whole step 0 and fraction 164. The clamp also keeps the
          // conversion to int within range.
          const float source = shift == shift ? -std::clamp(shift, -1e6f, 1e6f) : 1e6f;
          const float fl = std::floor(source);
          int fr = static_cast<int>(std::round((source - fl) * 256.0f));
          int ip = static_cast<int>(fl);
          // A fraction just under 1 can round up to 256, which has to carry into the whole step to
          // stay within 0..255.
          if (fr == 256) {
            fr = 0;
            ++ip;
          }
          *whole = ip;
          *fraction = fr;
        };
        int ix, fx, iy, fy;
        split(w.hx[0], &ix, &fx);
        split(w.vy[0], &iy, &fy);
        for (int r = 0; r < kSide; ++r) {
          const int r0 = r + iy;
          // With a zero fraction the second neighbour is the sample itself, so the last row stays
          // usable.
          const int r1 = fy != 0 ? r0 + 1 : r0;
          if (r0 < 0 || r1 > kSide - 1) continue;
          for (int c = 0; c < kSide; ++c) {
            const int c0 = c + ix;
            const int c1 = fx != 0 ? c0 + 1 : c0;
            if (c0 < 0 || c1 > kSide - 1) continue;
            const int64_t a = previous[r0 * kSide + c0];
            const int64_t b = previous[r0 * kSide + c1];
            const int64_t c2 = previous[r1 * kSide + c0];
            const int64_t d = previous[r1 * kSide + c1];
            // The four weights add up to 65536, so adding 32768 before the shift rounds to
            // nearest.
            const int64_t warped =
                (((a * (256 - fx) + b * fx) * (256 - fy) + (c2 * (256 - fx) + d * fx) * fy) + 32768) >> 16;
            const uint32_t cell = (r >> 3) * 16 + (c >> 3);
            difference[cell] += static_cast<uint32_t>(std::llabs(current[r * kSide + c] - warped));
            ++valid_count[cell];
          }
        }
      } else {
        for (int r = 0; r < kSide; ++r) {
          for (int c = 0; c < kSide; ++c) {
            const float xs = static_cast<float>(c) - w.hx[r];
            const float ys = static_cast<float>(r) - w.vy[c];
            // Written as a negated range test so that a NaN position is skipped as well.
            if (!(xs >= 0.0f && xs <= 127.0f && ys >= 0.0f && ys <= 127.0f)) continue;
            const int x0 = static_cast<int>(xs);
            const int y0 = static_cast<int>(ys);
            // At exactly 127 the neighbour would lie outside the retina; its weight is 0 there, so
            // clamping changes nothing.
            const int x1 = std::min(x0 + 1, kSide - 1);
            const int y1 = std::min(y0 + 1, kSide - 1);
            const float fx = xs - static_cast<float>(x0);
            const float fy = ys - static_cast<float>(y0);
            const float top = static_cast<float>(previous[y0 * kSide + x0]) * (1.0f - fx) +
                              static_cast<float>(previous[y0 * kSide + x1]) * fx;
            const float bottom = static_cast<float>(previous[y1 * kSide + x0]) * (1.0f - fx) +
                                 static_cast<float>(previous[y1 * kSide + x1]) * fx;
            const float value = top * (1.0f - fy) + bottom * fy;
            const float diff = std::fabs(static_cast<float>(current[r * kSide + c]) - value);
            const uint32_t cell = (r >> 3) * 16 + (c >> 3);
            difference[cell] += static_cast<uint32_t>(std::floor(diff + 0.5f));
            ++valid_count[cell];
          }
        }
      }
    }
  }

  float mean_difference[kCoarseCells];
  float texture[kCoarseCells];
  float sorted_m[kCoarseCells];
  float sorted_t[kCoarseCells];
  for (uint32_t i = 0; i < kCoarseCells; ++i) {
    // A cell needs half of its 64 samples inside the previous picture; otherwise -1 marks its
    // difference as unknown.
    mean_difference[i] =
        valid_count[i] >= 32 ? static_cast<float>(difference[i]) / static_cast<float>(valid_count[i]) : -1.0f;
    texture[i] = std::round(255.0f * std::clamp(static_cast<float>(gradient[i]) / 128.0f / 384.0f, 0.0f, 1.0f));
    sorted_m[i] = mean_difference[i];
    sorted_t[i] = texture[i];
  }
  // nth_element reorders its input, hence the copies: the originals must stay in cell order for
  // the scoring loop.
  std::nth_element(sorted_m, sorted_m + 128, sorted_m + kCoarseCells);
  std::nth_element(sorted_t, sorted_t + 128, sorted_t + kCoarseCells);
  // Unknown cells sort first as -1, so the median itself is -1 when more than half are unknown;
  // the floor turns that into zero noise.
  const float noise_median = std::max(0.0f, sorted_m[128]);
  // At least 1, so a flat picture does not cause a division by zero.
  const float texture_median = std::max(1.0f, sorted_t[128]);

  uint32_t salient = 0;
  for (uint32_t i = 0; i < kCoarseCells; ++i) {
    const float factor = std::clamp(texture[i] / texture_median, 0.5f, 3.0f);
    const float noise = noise_median * factor;
    const float m = mean_difference[i];
    // With noise 16 and a mean difference of 80, motion is (80 - 24) / (16 + 96) = 0.5. The 96
    // keeps the divisor above zero when the noise is 0.
    const float motion = m >= 0.0f ? std::clamp((m - 1.5f * noise) / (noise + 96.0f), 0.0f, 1.0f) : 0.0f;
    float speed = 0.0f;
    if (state->coarse_valid[i])
      speed = std::hypot(state->coarse_velocity_x[i] / width, state->coarse_velocity_y[i] / height);
    const float flow = std::clamp(4.0f * speed, 0.0f, 1.0f);
    // The weights sum to 1. Motion of 0.5 alone scores 70 and is salient, while texture alone
    // reaches only 38.
    const float score =
        std::round(255.0f * std::clamp(0.3f * flow + 0.55f * motion + 0.15f * texture[i] / 255.0f, 0.0f, 1.0f));
    state->saliency[i] = static_cast<uint8_t>(score);
    if (state->saliency[i] >= kSalientScore) ++salient;
  }
  state->result.salient_cells = salient;
  state->result.salient_fraction = static_cast<float>(salient) / 256.0f;
}

}  // namespace media::perception
