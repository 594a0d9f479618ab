// The pictures velio_loom shows the engine: a textured square that grows in
// the middle of a fixed textured background, 640 x 480 luma.
#pragma once
#include <cstdint>

namespace media::loom {

inline constexpr uint32_t kLoomWidth = 640;
inline constexpr uint32_t kLoomHeight = 480;
inline constexpr int kLoomPictures = 90;

// Half the side of picture i's square in pixels: 30 at i = 0, about 86.4 at 89.
double loom_half_size(int i);

// Draws picture i (0 to 89) into `luma` (kLoomWidth x kLoomHeight bytes,
// stride kLoomWidth). A pixel lies in the square only when it is strictly
// less than the half size from the centre column and row, so one exactly
// that far belongs to the background.
void loom_draw_picture(uint8_t* luma, int i);

}  // namespace media::loom
