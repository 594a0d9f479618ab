// The decode session's stand-in decoder with its slice threads, and a decode
// run early while the queue waits for the consumer to finish with a
// reference: every picture must be the one a decode at its own turn makes.
// The consumer here gives each picture back with a fence value that a
// helper thread signals only once the decode queue has run the next decode
// early (or after a bound only a stall reaches), so the early path is taken
// whenever a picture names a returned reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/gpu_decoder_session.h"
#include "tests/tools/decode_loop.h"
#include "tests/tools/frame_md5.h"

using namespace media;
using namespace media::platform;
using namespace media::video;

namespace {

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/player/" + name; }

bool present(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

struct DecodeRun {
  GpuDevice* device = nullptr;
  GpuFence* consumer = nullptr;
  std::atomic<uint64_t> returned{0};  // the consumer fence value of the last picture given back
  uint64_t next_value = 0;
  uint32_t threads = 0;
  std::vector<std::string> md5;  // shown pictures, decode order
};

bool on_open(void* context, GpuDecoderSession* session) {
  static_cast<DecodeRun*>(context)->threads = gpu_video_decoder_threads(session->decoder);
  return true;
}

bool on_frame(void* context, GpuDecoderSession* session, const DecodedFrame& f) {
  auto* run = static_cast<DecodeRun*>(context);
  if ((f.flags & kFrameNotForOutput) == 0) {
    char hex[33];
    velio_test::decoded_frame_md5(gpu_decoder_surface_texture(session, f.surface_index), f, hex);
    run->md5.emplace_back(hex);
  }
  const uint64_t value = run->consumer != nullptr ? ++run->next_value : 0;
  if (value != 0) run->returned.store(value, std::memory_order_release);
  return gpu_decoder_hold_surface(session, SurfaceHold{f.surface_index, f.surface_generation, f.epoch,
                                                       session->config.return_tag, value});
}

// Decodes the file; with `late_consumer`, through a consumer fence that
// passes each returned value only once a decode ran early or 200 ms went by.
bool decode(const std::string& path, bool late_consumer, DecodeRun* run) {
  if (gpu_device_create(&run->device) != kHrOk) return false;
  std::atomic<bool> done{false};
  std::thread signaller;
  if (late_consumer) {
    if (gpu_fence_create(run->device, 0, &run->consumer) != kHrOk) return false;
    signaller = std::thread([&] {
      uint64_t signalled = 0;
      while (!done.load(std::memory_order_acquire)) {
        const uint64_t want = run->returned.load(std::memory_order_acquire);
        if (want == signalled) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        const uint32_t before = run->device->decodes_prepared.load(std::memory_order_acquire);
        for (int i = 0; i < 1000 && run->device->decodes_prepared.load(std::memory_order_acquire) == before &&
                        !done.load(std::memory_order_acquire);
             ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        gpu_fence_signal(run->consumer, want);
        signalled = want;
      }
    });
  }
  velio_test::DecodeLoopOptions options{path.c_str(), -1, "gpu_decode_early_test", run->device, run->consumer, 0,
                                        run,          on_open, on_frame, nullptr, false};
  const int code = velio_test::decode_loop_run(options);
  done.store(true, std::memory_order_release);
  if (signaller.joinable()) signaller.join();
  return code == 0;
}

class DecodeEarly : public testing::TestWithParam<const char*> {};

TEST_P(DecodeEarly, SamePicturesAsAtTheirTurn) {
  const std::string path = fixture(GetParam());
  if (!present(path)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  DecodeRun plain;
  DecodeRun late;
  ASSERT_TRUE(decode(path, false, &plain));
  ASSERT_TRUE(decode(path, true, &late));
  EXPECT_EQ(plain.threads, 1u);  // the session's default
  EXPECT_EQ(plain.device->decodes_prepared.load(), 0u);  // no consumer fence: nothing to wait for
  EXPECT_GT(late.device->decodes_prepared.load(), 0u);
  EXPECT_EQ(late.device->barrier_mismatches.load(), 0u);
  ASSERT_FALSE(plain.md5.empty());
  EXPECT_EQ(late.md5, plain.md5);
  for (DecodeRun* r : {&plain, &late}) {
    gpu_release(r->consumer);
    gpu_release(r->device);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeEarly,
                         testing::Values("h264_bpyramid.mp4", "hevc_open_gop.mp4", "hevc_main10.mp4"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

}  // namespace
