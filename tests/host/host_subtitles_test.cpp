// The host open's subtitles: a sidecar that cannot be taken fails the open
// at stage 9, a good one becomes slot 0's track 0, and without the module
// nothing is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/host/host_test_support.h"

namespace media::test {
namespace {

// Opens one PCM file with different subtitle sidecars and checks both the stage and the subtitle
// state that result. `sidecar_file` writes a single valid cue and pads it with newlines up to the
// size asked for, so size is all that separates the accepted sidecar from the refused one. The
// process id in the name keeps parallel runs apart.
std::string sidecar_file(const std::string& name, uint64_t bytes) {
  const std::string path = ::testing::TempDir() + "velio_host_" + std::to_string(getpid()) + "_" + name;
  std::string text = "1\n00:00:00,100 --> 00:00:00,900\nHello\n\n";
  if (bytes > text.size()) text.resize(bytes, '\n');
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(HostSubtitles, SidecarDecidesTheOpen) {
  const std::string good = sidecar_file("good.srt", 0);
  const std::string five = sidecar_file("five.srt", 5u << 20);
  struct Case {
    const char* name;
    std::string path;
    uint32_t modules;
    uint32_t stage;
  };
  const Case cases[] = {
      {"good sidecar", good, 63, 0},
      {"5 MiB sidecar", five, 63, 9},
      {"missing sidecar", ::testing::TempDir() + "velio_host_absent.srt", 63, 9},
      {"module off: not read", five, 63 & ~uint32_t{MEDIA_MODULE_SUBTITLES}, 0},
  };
  for (const Case& k : cases) {
    MediaEngineConfig c = host_config();
    c.modules = k.modules;
    // The config borrows this pointer; `cases` outlives the engine, so it stays valid through the
    // open.
    c.subtitle_path = k.path.c_str();
    HostEngine host(c);
    ASSERT_NE(host.engine, nullptr) << k.name;
    EXPECT_EQ(host.open(fixture("input/pcm_s16le.mov")), k.stage == 0 ? MEDIA_OK : MEDIA_OPEN_FAILED) << k.name;
    EXPECT_EQ(host.engine->last_error.stage, k.stage) << k.name;
    const subtitles::HostSubtitles& subs = host.session()->subtitles;
    // Stage 0 alone is not enough: with the module off the open also succeeds, but no track is
    // loaded and the current one is -1.
    if (k.stage == 0 && k.modules == 63) {
      EXPECT_EQ(subs.slots[0].count, 1u) << k.name;
      EXPECT_EQ(subs.current_track, 0) << k.name;
      EXPECT_EQ(subs.sidecar_present, 1) << k.name;
    } else {
      EXPECT_EQ(subs.slots[0].count, 0u) << k.name;
      EXPECT_EQ(subs.current_track, -1) << k.name;
    }
  }
  std::remove(good.c_str());
  std::remove(five.c_str());
}

}  // namespace
}  // namespace media::test
