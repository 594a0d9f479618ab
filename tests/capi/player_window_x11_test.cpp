// A C host in player mode meets the window system the library picks for it:
// with a display and a shown window, X11 (here Xvfb), whose window shows the
// clip's colour as ffmpeg's own RGB conversion gives it (read back with
// ImageMagick); without a display, or with VELIO_WINDOW_BACKEND=headless,
// the headless one. A parent window that does not exist is refused with a
// last-error text that says why. Each case runs in a process of its own
// (the window system is made once per process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/capi/c_open.h"
#include "engine/platform/window/window_system.h"
#include "engine/render/window_thread.h"
#include "tests/capi/capi_engine.h"
#include "tests/window/x11_harness.h"

namespace {

using media::platform::WindowBackend;
using media::platform::x11_test::run;
using media::test::CapiEngine;

std::string error_text(EngineHandle* e) {
  char buffer[512];
  EXPECT_EQ(media_engine_last_error_text(e, buffer, sizeof buffer), MEDIA_OK);
  return buffer;
}

MediaEngineConfig shown_player_config() {
  MediaEngineConfig c = media::test::capi_config(MEDIA_MODE_PLAYER);
  c.show_window = 1;
  c.run_limit_seconds = 60;
  return c;
}

TEST(PlayerWindowChoice, ShownWindowOnADisplayIsAnX11Window) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xwininfo", "/usr/bin/import", "/usr/bin/convert"}) {
    if (!media::platform::x11_test::have_tool(tool)) GTEST_SKIP() << tool << " missing";
  }
  const std::string media = media::test::capi_fixture("velio_player/constant_colour.mp4");
  if (std::FILE* f = std::fopen(media.c_str(), "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "fixture missing: " << media;
  }
  media::platform::x11_test::Xvfb xvfb;
  if (!xvfb.start()) GTEST_SKIP() << "Xvfb did not start";
  ::unsetenv("VELIO_WINDOW_BACKEND");
  ::setenv("VELIO_AUDIO_BACKEND", "virtual", 1);
  CapiEngine engine(shown_player_config());
  ASSERT_EQ(engine.created, MEDIA_OK);
  ASSERT_EQ(media_engine_open(engine.handle, media.c_str()), MEDIA_OK) << error_text(engine.handle);
  media::platform::WindowSystem* system = media::render::window_process_system();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->backend, WindowBackend::X11);
  MediaResult ran = MEDIA_BAD_ARGUMENT;
  std::thread runner([&] { ran = media_engine_run(engine.handle); });

  const std::string env = "env DISPLAY=" + xvfb.display + " ";
  std::string window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window = run(env + "xwininfo -root -tree | grep MediaEngineCanvas | head -1 | awk '{print $1}'");
    while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
  }
  EXPECT_FALSE(window.empty()) << "no engine window on " << xvfb.display;

  unsigned er = 0, eg = 0, eb = 0;
  const std::string expected =
      run("ffmpeg -v error -i '" + media + "' -frames:v 1 -vf crop=2:2:160:120 -f rawvideo -pix_fmt rgb24 - | od -An -tu1");
  ASSERT_EQ(std::sscanf(expected.c_str(), "%u %u %u", &er, &eg, &eb), 3) << expected;
  // The first picture comes some time after the window maps: the capture is
  // repeated until it shows the clip's colour or 30 s have passed.
  const std::string png = std::string(::testing::TempDir()) + "velio_capi_x11_" + std::to_string(::getpid()) + ".png";
  const auto near = [](unsigned a, unsigned e) { return a + 3 >= e && a <= e + 3; };
  unsigned r = 0, g = 0, b = 0;
  bool matched = false;
  for (const auto end = media::test::wait_end(); media::test::before(end) && !window.empty() && !matched;) {

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (run(env + "import -window " + window + " '" + png + "' && echo ok").empty()) continue;
    const std::string rgb = run("convert '" + png +
                                "' -gravity center -crop 1x1+0+0 +repage -depth 8 -format "
                                "'%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:");
    matched = std::sscanf(rgb.c_str(), "%u %u %u", &r, &g, &b) == 3 && near(r, er) && near(g, eg) && near(b, eb);
  }
  EXPECT_TRUE(matched) << "shown " << r << " " << g << " " << b << ", ffmpeg " << er << " " << eg << " " << eb;
  media_engine_stop(engine.handle);
  runner.join();
  EXPECT_EQ(ran, MEDIA_OK) << error_text(engine.handle);
  EXPECT_EQ(media_engine_close(engine.handle), MEDIA_OK);
  std::remove(png.c_str());
}

// Without a display the choice stays headless, and a parent window the
// headless system does not know is refused with the reason in the text.
TEST(PlayerWindowChoice, NoDisplayStaysHeadlessAndARefusedParentSaysWhy) {
  ::unsetenv("DISPLAY");
  ::unsetenv("VELIO_WINDOW_BACKEND");
  MediaEngineConfig c = shown_player_config();
  c.parent_window = reinterpret_cast<void*>(uintptr_t((1ull << 40) | 0x400001u));
  CapiEngine engine(c);
  ASSERT_EQ(engine.created, MEDIA_OK);
  EXPECT_EQ(media_engine_open(engine.handle, media::test::capi_fixture("player_run/long.mp4").c_str()),
            MEDIA_BAD_ARGUMENT);
  media::platform::WindowSystem* system = media::render::window_process_system();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->backend, WindowBackend::Headless);
  const std::string text = error_text(engine.handle);
  EXPECT_NE(text.find("parent window 0x10000400001 refused"), std::string::npos) << text;
  EXPECT_NE(text.find("headless"), std::string::npos) << text;
}

// The variable the tests set keeps a shown window headless on a display.
TEST(PlayerWindowChoice, TheVariableForcesHeadlessOnADisplay) {
  if (!media::platform::x11_test::have_tool("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  media::platform::x11_test::Xvfb xvfb;
  if (!xvfb.start()) GTEST_SKIP() << "Xvfb did not start";
  ::setenv("VELIO_WINDOW_BACKEND", "headless", 1);
  CapiEngine engine(shown_player_config());
  ASSERT_EQ(engine.created, MEDIA_OK);
  media::platform::WindowSystem* system = media::core::engine_window_system(engine.engine());
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->backend, WindowBackend::Headless);
}

}  // namespace
