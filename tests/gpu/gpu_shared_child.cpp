// The other process of the shared-resource test: opens the texture (fd 10)
// and the fence (memfd 11, eventfd 12) it inherited, waits for value 1,
// checks the pixels the parent wrote and signals 2 back. Exit 0 when all
// held, else the number of the step that failed.
#include <poll.h>

#include <cstdint>
#include <cstring>

#include "engine/platform/gpu/gpu_shared.h"
#include "tests/core/test_support.h"

using namespace media::platform;

int main() {
  GpuDevice* device = nullptr;
  if (gpu_device_create(&device) != kHrOk) return 1;
  GpuResource* texture = nullptr;
  GpuFence* fence = nullptr;
  if (gpu_open_shared_texture(device, 10, &texture) != kHrOk) return 2;
  if (gpu_open_shared_fence(device, 11 | uint64_t(12) << 32, &fence) != kHrOk) return 3;
  if (texture->desc.width != 64 || texture->desc.height != 32 || texture->desc.format != kFormatR8G8B8A8Unorm) return 4;
  for (const auto end = media::test::wait_end(); media::test::before(end) && gpu_fence_completed(fence) < 1;) {

    pollfd p{12, POLLIN, 0};
    poll(&p, 1, 100);
  }
  if (gpu_fence_completed(fence) < 1) return 5;
  GpuPlacedFootprint fp;
  const uint8_t* pixels = gpu_texture_plane(texture, 0, &fp);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 64 * 4; ++x) {
      if (pixels[y * fp.row_pitch + x] != uint8_t(x + 3 * y)) return 6;
    }
  }
  if (gpu_fence_signal(fence, 2) != kHrOk) return 7;
  gpu_release(fence);
  gpu_release(texture);
  return gpu_release(device) == 0 ? 0 : 8;
}
