// The worker's set-up pieces that need no thread: the decoder's bitstream
// buffer size, the audio visual ring, the sound settings record and the
// GPU device's creation-failure hook.
#include <gtest/gtest.h>

#include "engine/base/arena.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/player/media_worker.h"
#include "engine/player/worker_audio.h"

using namespace media;
using namespace media::player;

namespace {

// The expected sizes fit a sum of largest + 1023 with the low seven bits cleared, and a floor of
// 65536. For 100000 that is 101023, brought down to 789 * 128 = 100992; 64000 stays under the
// floor and gets 65536.
TEST(WorkerSetup, TheBitstreamBufferIsSizedInSixtyFourBits) {
  struct Case {
    uint64_t largest;
    bool fits;
    uint32_t bytes;
  };
  const Case cases[] = {
      {0, true, 65536},
      {64000, true, 65536},
      {100000, true, 100992},
      {0xFFFFFFFFull - 1023, true, 0xFFFFFF80u},
      {0xFFFFFFFFull, false, 0},          // would wrap to a small buffer in 32 bits
      {0xFFFFFFFFFFFFFFFFull, false, 0},  // even the sum overflows
  };
  for (const Case& c : cases) {
    // Starts at 1 so that the refused rows prove the function itself writes 0 and does not leave
    // the output alone.
    uint32_t bytes = 1;
    EXPECT_EQ(player_bitstream_buffer_bytes(c.largest, &bytes), c.fits) << c.largest;
    EXPECT_EQ(bytes, c.bytes) << c.largest;
    if (c.fits) {
      EXPECT_GE(uint64_t(bytes), c.largest);
    }
  }
}

TEST(WorkerSetup, TheAudioVisualRingHoldsThirtyTwoFramesOf256Bytes) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  core::SpscRing ring;
  core::spsc_ring_construct(&ring);
  ASSERT_TRUE(audio_visual_ring_create(&ring, &arena));
  // Checked when compiling: a record that outgrew its slot would run into the next one.
  static_assert(sizeof(VisualiserFrameRecord) <= kAudioVisualSlotBytes);
  uint32_t taken = 0;
  // Nothing reads from the ring, so reserve returns null once every slot is committed, and the
  // count of commits is the capacity.
  while (core::spsc_ring_reserve(&ring) != nullptr) {
    core::spsc_ring_commit(&ring);
    ++taken;
  }
  EXPECT_EQ(taken, kAudioVisualRingSlots);
  // The ring's storage comes from the arena, so it goes only after the last use of the ring.
  core::arena_destroy(&arena);
}

TEST(WorkerSetup, SettingsTravelWholeThroughTheirSequenceLock) {
  AudioSettings settings{};
  AudioSettingsValues v;
  audio_settings_defaults(&v);
  EXPECT_EQ(v.volume, 1.0f);
  v.volume = 0.25f;
  // A value well inside the record, set with one from elsewhere in it, shows that more than the
  // first field is carried over.
  v.band_gain_db[9] = -6.0f;
  v.downmix_mode = 2;
  audio_settings_write(&settings, v);
  AudioSettingsValues out;
  ASSERT_TRUE(audio_settings_read(&settings, &out));
  EXPECT_EQ(out.volume, 0.25f);
  EXPECT_EQ(out.band_gain_db[9], -6.0f);
  EXPECT_EQ(out.downmix_mode, 2u);
  // A write in progress (odd sequence) is never read.
  settings.sequence.fetch_add(1);
  // The added one stands in for a writer halfway through. The read reports failure at once and
  // does not wait for the sequence to become even.
  EXPECT_FALSE(audio_settings_read(&settings, &out));
}

TEST(WorkerSetup, DeviceCreationsFailAsOftenAsAsked) {
  // Each creation uses up one armed failure, so the first two calls fail, leaving the pointer
  // null, and the third succeeds.
  platform::gpu_inject_device_creation_failures(2);
  platform::GpuDevice* device = nullptr;
  EXPECT_EQ(platform::gpu_device_create(&device), platform::kHrDxgiUnsupported);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(platform::gpu_device_create(&device), platform::kHrDxgiUnsupported);
  ASSERT_EQ(platform::gpu_device_create(&device), platform::kHrOk);
  platform::gpu_release(device);
  platform::gpu_inject_device_creation_failures(0xFFFFFFFFu);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::gpu_device_create(&device), platform::kHrDxgiUnsupported);
  // The large count is nowhere near used up by three tries. Without this reset, later device
  // creations in the same process would fail too.
  platform::gpu_inject_device_creation_failures(0);
  ASSERT_EQ(platform::gpu_device_create(&device), platform::kHrOk);
  platform::gpu_release(device);
}

TEST(WorkerSetup, ARefusedTrackIsNamedByItsCodec) {
  char text[128];
  player_audio_refusal_text(input::kCodecAac, 8, text, sizeof text);
  EXPECT_STREQ(text, "Audio \u00B7 8-channel AAC cannot play here \u00B7 picture only");
  player_audio_refusal_text(input::kCodecOpus, 6, text, sizeof text);
  EXPECT_STREQ(text, "Audio \u00B7 6-channel Opus cannot play here \u00B7 picture only");
  char small[8];
  // Eight bytes hold seven of text and the terminator, and the return value is the length written,
  // not that of the full sentence.
  EXPECT_EQ(player_audio_refusal_text(input::kCodecOpus, 6, small, sizeof small), 7u);
  EXPECT_EQ(small[7], '\0');
}

}  // namespace
