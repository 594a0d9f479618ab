// velio_window_probe --backend x11|headless --mode own|host|thread [--host XID] [--size WxH]
//
// Opens velio's window the way the presenter does (class MediaEngineCanvas,
// a borderless pop-up at (80, 80) in own mode, a child of the host's window
// that follows its client size in host mode) and prints one JSON line per
// message its procedure receives, {"msg","name","wparam","lparam"}, and a
// geometry line {"x","y","width","height","dpi","fullscreen"} after each
// change. It ends with 0 when the window is closed (WM_CLOSE, Escape, a lost
// X server), and with 1 and {"error","hresult"} when it cannot open.
//
// --mode thread opens the window the engine's own "media window" thread owns
// for a view on the CPU GPU, and prints {"gesture","arg","value"} for each
// gesture, {"submit"} for each command-bar submission and {"status"} for
// each status text, over a presented test pattern, beside the geometry lines and a view line
// {"zoom","centre_x","centre_y"} after each change of zoom or centre.
// --toast TEXT shows TEXT in the status toast (with --hold it stays shown
// until the window closes, so a slow screenshot still finds it; without,
// it fades after the longest hold a caller can ask), --palette enables the
// command palette, as the open binds them; --dock gives the window's
// controls the view's own dock (not pinned: it shows on activity and hides
// 2.5 s later), --visual puts the view in music mode with a fixed audio
// visualiser frame. With overlays the probe prints where they land, each
// time that changes: {"toast_ink":[l,t,r,b],"toast_scissor":[l,t,r,b]}
// (the raster's ink above one half placed at its text origin; right and
// bottom of the ink inside, of the scissor outside), the same for
// "palette_ink" and "palette_scissor" with "rtl", and {"dock":0|1,
// "dock_scissor":[...]} as the dock is drawn or not.
//
// On the headless backend, lines on standard input drive it: "key VK",
// "text UTF8", "click X Y", "wheel X Y DELTA", "dpi N", "host W H"
// (resize the host), "close"; the end of input closes too.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

#include "engine/platform/status.h"
#include "engine/platform/window/window_headless.h"
#include "engine/platform/window/window_system.h"
#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/audio_visual.h"
#include "engine/render/command_palette.h"
#include "engine/render/control_dock.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/overlay_shaders.h"
#include "engine/render/presenter_queue.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"
#include "engine/render/player_view.h"
#include "engine/render/window_input.h"
#include "engine/render/window_thread.h"
#include "tests/tools/json_text.h"
#include "tests/tools/shown_pattern.h"

using namespace media::platform;

namespace {

constexpr const char* kClass = "MediaEngineCanvas";
constexpr const char* kTitle = "Media engine \xe2\x80\x94 Escape to close";

struct Probe {
  WindowSystem* system = nullptr;
  WindowHandle window = 0;
  WindowHandle host = 0;
  uint32_t hook = 0;
  uint32_t dpi = 96;
  bool fullscreen = false;
  WindowRect saved{0, 0, 0, 0};
};
Probe g_probe;  // the procedure's context; one window per process

struct Name {
  uint32_t message;
  const char* name;
};
constexpr Name kNames[] = {
    {kWmCreate, "WM_CREATE"}, {kWmDestroy, "WM_DESTROY"}, {kWmMove, "WM_MOVE"}, {kWmSize, "WM_SIZE"},
    {kWmSetFocus, "WM_SETFOCUS"}, {kWmKillFocus, "WM_KILLFOCUS"}, {kWmClose, "WM_CLOSE"},
    {kWmShowWindow, "WM_SHOWWINDOW"}, {kWmSettingChange, "WM_SETTINGCHANGE"}, {kWmMouseActivate, "WM_MOUSEACTIVATE"},
    {kWmGetMinMaxInfo, "WM_GETMINMAXINFO"}, {kWmNcCreate, "WM_NCCREATE"}, {kWmNcDestroy, "WM_NCDESTROY"},
    {kWmNcCalcSize, "WM_NCCALCSIZE"}, {kWmNcHitTest, "WM_NCHITTEST"}, {kWmNcLButtonDown, "WM_NCLBUTTONDOWN"},
    {kWmKeyDown, "WM_KEYDOWN"}, {kWmKeyUp, "WM_KEYUP"}, {kWmChar, "WM_CHAR"}, {kWmSysKeyDown, "WM_SYSKEYDOWN"},
    {kWmSysKeyUp, "WM_SYSKEYUP"}, {kWmSysChar, "WM_SYSCHAR"}, {kWmImeStartComposition, "WM_IME_STARTCOMPOSITION"},
    {kWmImeEndComposition, "WM_IME_ENDCOMPOSITION"}, {kWmImeComposition, "WM_IME_COMPOSITION"},
    {kWmSysCommand, "WM_SYSCOMMAND"}, {kWmTimer, "WM_TIMER"}, {kWmMouseMove, "WM_MOUSEMOVE"},
    {kWmLButtonDown, "WM_LBUTTONDOWN"}, {kWmLButtonUp, "WM_LBUTTONUP"}, {kWmRButtonDown, "WM_RBUTTONDOWN"},
    {kWmRButtonUp, "WM_RBUTTONUP"}, {kWmMouseWheel, "WM_MOUSEWHEEL"}, {kWmCaptureChanged, "WM_CAPTURECHANGED"},
    {kWmEnterSizeMove, "WM_ENTERSIZEMOVE"}, {kWmExitSizeMove, "WM_EXITSIZEMOVE"}, {kWmDpiChanged, "WM_DPICHANGED"},
    {kWmMouseLeave, "WM_MOUSELEAVE"}, {kWmDisplayChange, "WM_DISPLAYCHANGE"},
};

const char* name_of(uint32_t message) {
  for (const Name& n : kNames) {
    if (n.message == message) return n.name;
  }
  return "";
}

void print_geometry() {
  WindowRect r{0, 0, 0, 0};
  if (!window_get_rect(g_probe.system, g_probe.window, &r)) return;
  std::printf("{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"dpi\":%u,\"fullscreen\":%s}\n", r.left, r.top,
              r.right - r.left, r.bottom - r.top, g_probe.dpi, g_probe.fullscreen ? "true" : "false");
  std::fflush(stdout);
}

int exit_error(const char* what, uint32_t hresult) {
  std::printf("{\"error\":\"%s\",\"hresult\":\"0x%08X\"}\n", what, hresult);
  std::fflush(stdout);
  return 1;
}

// The borderless window's frame, as the engine's hit test draws it: a
// 6-pixel sizing border and a 24-pixel caption band, scaled by the DPI.
int64_t hit_test(int64_t lparam) {
  if (g_probe.host != 0 || g_probe.fullscreen) return kHtClient;
  int32_t x = int16_t(uint64_t(lparam) & 0xFFFF), y = int16_t((uint64_t(lparam) >> 16) & 0xFFFF);
  WindowRect c{0, 0, 0, 0};
  if (!window_screen_to_client(g_probe.system, g_probe.window, &x, &y) ||
      !window_get_client_rect(g_probe.system, g_probe.window, &c)) {
    return kHtClient;
  }
  const float scale = float(g_probe.dpi) / 96.0f;
  const int32_t b = int32_t(6 * scale), caption = int32_t(24 * scale), w = c.right, h = c.bottom;
  if (y < b && x < b) return kHtTopLeft;
  if (y < b && x >= w - b) return kHtTopRight;
  if (y >= h - b) return x < b ? kHtBottomLeft : (x >= w - b ? kHtBottomRight : kHtBottom);
  if (x < b) return kHtLeft;
  if (x >= w - b) return kHtRight;
  if (y < b) return kHtTop;
  if (y < 0) return kHtClient;
  return y < caption ? kHtCaption : kHtClient;
}

void toggle_fullscreen() {
  Probe& p = g_probe;
  if (p.host != 0) return;
  if (p.fullscreen) {
    p.fullscreen = false;
    window_set_pos(p.system, p.window, p.saved.left, p.saved.top, p.saved.right - p.saved.left,
                   p.saved.bottom - p.saved.top, kSwpNoZOrder | kSwpFrameChanged | kSwpNoActivate);
  } else {
    WindowMonitor m;
    if (!window_get_rect(p.system, p.window, &p.saved) ||
        !window_monitor_info(p.system, window_monitor_nearest(p.system, p.window), &m)) {
      return;
    }
    p.fullscreen = true;
    window_set_pos(p.system, p.window, m.rect.left, m.rect.top, m.rect.right - m.rect.left,
                   m.rect.bottom - m.rect.top, kSwpFrameChanged | kSwpNoActivate);
  }
  print_geometry();
}

int64_t probe_proc(WindowSystem* s, WindowHandle w, uint32_t m, uint64_t wp, int64_t lp) {
  std::printf("{\"msg\":%u,\"name\":\"%s\",\"wparam\":%llu,\"lparam\":%lld}\n", m, name_of(m),
              static_cast<unsigned long long>(wp), static_cast<long long>(lp));
  std::fflush(stdout);
  switch (m) {
    case kWmNcCalcSize:
      return 0;
    case kWmEraseBkgnd:
      return 1;
    case kWmNcHitTest:
      return hit_test(lp);
    case kWmGetMinMaxInfo: {
      auto* info = reinterpret_cast<WindowMinMaxInfo*>(lp);
      const float scale = float(g_probe.dpi) / 96.0f;
      info->min_track_x = int32_t(320 * scale);
      info->min_track_y = int32_t(180 * scale);
      return 0;
    }
    case kWmKeyDown:
      if (wp == kVkEscape && g_probe.host == 0) window_post(s, w, kWmClose, 0, 0);
      if ((wp == kVkF11 || wp == 'F') && (uint64_t(lp) & kKeyPreviousStateBit) == 0) toggle_fullscreen();
      return 0;
    case kWmMove:
    case kWmSize:
      if (g_probe.window != 0) print_geometry();
      return 0;
    case kWmDpiChanged: {
      g_probe.dpi = uint32_t(wp & 0xFFFF);
      const auto* r = reinterpret_cast<const WindowRect*>(lp);
      if (g_probe.host == 0 && r != nullptr) {
        window_set_pos(s, w, r->left, r->top, r->right - r->left, r->bottom - r->top, kSwpNoZOrder | kSwpNoActivate);
      }
      print_geometry();
      return 0;
    }
    case kWmDestroy:
      if (g_probe.hook != 0) window_unhook(s, g_probe.hook);
      g_probe.hook = 0;
      window_post_quit(s, 0);
      return 0;
    default:
      return window_default_proc(s, w, m, wp, lp);
  }
}

void follow_host(WindowSystem* s, uint32_t, uint32_t, WindowHandle host, int32_t object, int32_t child) {
  if (object != 0 || child != 0) return;
  const WindowHandle mine = window_find_child(s, host, kClass);
  WindowRect h{0, 0, 0, 0}, own{0, 0, 0, 0};
  if (mine == 0 || !window_get_client_rect(s, host, &h) || !window_get_client_rect(s, mine, &own)) return;
  if (h.right > 0 && h.bottom > 0 && (h.right != own.right || h.bottom != own.bottom)) {
    window_set_pos(s, mine, 0, 0, h.right, h.bottom, kSwpNoMove | kSwpNoZOrder | kSwpNoActivate);
  }
}

// Headless input from standard input, injected as a desktop would.
void read_commands() {
  char line[1024];
  WindowSystem* s = g_probe.system;
  const WindowHandle w = g_probe.window;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = 0;
    int a = 0, b = 0, c = 0;
    if (std::sscanf(line, "key %i", &a) == 1) {
      headless_inject_key(s, w, uint32_t(a), true, false);
      headless_inject_key(s, w, uint32_t(a), false, false);
    } else if (std::strncmp(line, "text ", 5) == 0) {
      headless_inject_text(s, w, line + 5);
    } else if (std::sscanf(line, "click %d %d", &a, &b) == 2) {
      headless_inject_click(s, w, a, b);
    } else if (std::sscanf(line, "wheel %d %d %d", &a, &b, &c) == 3) {
      headless_inject_wheel(s, w, a, b, c);
    } else if (std::sscanf(line, "dpi %d", &a) == 1) {
      headless_set_dpi(s, 0, uint32_t(a));
    } else if (std::sscanf(line, "host %d %d", &a, &b) == 2 && g_probe.host != 0) {
      headless_host_resize(s, g_probe.host, a, b);
    } else if (std::strcmp(line, "close") == 0) {
      break;
    }
  }
  headless_inject_close(s, w);
}

// Window-thread mode: the engine's own "media window" thread owns the
// window of a PlayerView on the CPU GPU; this thread is the presentation
// thread, replaying the window's input through the view's dispatcher.
// Gestures, submissions and status texts reach printing stand-ins.
void print_escaped(const char* key, const char* utf8, uint32_t length) {
  std::printf("{\"%s\":", key);
  media::test::print_json_string(reinterpret_cast<const uint8_t*>(utf8), length);
  std::printf("}\n");
  std::fflush(stdout);
}
bool print_gesture(void*, const media::render::GestureEvent* g) {
  std::printf("{\"gesture\":%u,\"arg\":%lld,\"value\":%g}\n", g->code, static_cast<long long>(g->argument),
              double(g->value));
  std::fflush(stdout);
  return true;
}
bool print_submit(void*, const char* utf8, uint32_t length) {
  print_escaped("submit", utf8, length);
  return true;
}
uint8_t no_preview(void*, const char*, uint32_t, uint32_t* matches) {
  *matches = 0;
  return 0;
}
void print_status(void*, const char* utf8, uint32_t length, uint8_t, uint8_t, float) {
  print_escaped("status", utf8, length);
}

struct Overlays {
  const char* toast = nullptr;
  bool hold = false;  // the toast never fades
  bool palette = false;
  bool dock = false;
  bool visual = false;
};

void print_box(const char* key, int32_t l, int32_t t, int32_t r, int32_t b) {
  std::printf("\"%s\":[%d,%d,%d,%d]", key, l, t, r, b);
}

// The ink (coverage above one half) of a renderer's shown raster placed at
// (ox, oy); false when it has none.
bool shown_ink(const media::render::TextRenderer& r, int32_t ox, int32_t oy, int32_t box[4]) {
  box[0] = box[1] = INT32_MAX;
  box[2] = box[3] = INT32_MIN;
  if (r.shown_key.valid == 0 || r.coverage == nullptr) return false;
  for (uint32_t y = 0; y < r.shown.height; ++y) {
    for (uint32_t x = 0; x < r.shown.width; ++x) {
      if (r.coverage[uint64_t(y) * r.shown.stride + x] <= 128) continue;
      box[0] = std::min(box[0], ox + int32_t(x));
      box[1] = std::min(box[1], oy + int32_t(y));
      box[2] = std::max(box[2], ox + int32_t(x));
      box[3] = std::max(box[3], oy + int32_t(y));
    }
  }
  return box[2] >= box[0];
}

// What the probe last printed of the overlays, so each line says a change.
struct Landed {
  bool dock_lines = false;  // --dock
  uint32_t toast_uploads = 0, palette_uploads = 0;
  int dock = -1;
};

// The lines of the header comment, after a present: where the text rasters
// landed (their text origins worked out as the draws work them out, for a
// fully shown toast without travel) and whether the dock was drawn.
void print_landing(media::render::PlayerView* view, Landed* last) {
  using namespace media::render;
  const uint32_t w = view->target_width, h = view->target_height;
  const TextRenderer& st = view->status_renderer;
  if (view->toast_drawn != 0 && st.uploads != last->toast_uploads && view->toast.block.visibility >= 0.999f) {
    const ToastTextRect tb = toast_shown_rect(&view->toast);
    const int32_t sh = int32_t(std::min(tb.height, 384u));
    const int32_t ox = int32_t(std::lround(toast_text_left(&view->toast) - st.shown.text_left));
    const int32_t travel = int32_t(-std::round(view->toast.block.travel * view->toast.block.scale));
    const int32_t oy = tb.y + (int32_t(tb.height) - sh) / 2 + travel;
    int32_t ink[4];
    if (shown_ink(st, ox, oy, ink)) {
      last->toast_uploads = st.uploads;
      const OverlayScissor s = status_scissor(&view->toast, w, h);
      std::printf("{");
      print_box("toast_ink", ink[0], ink[1], ink[2], ink[3]);
      std::printf(",");
      print_box("toast_scissor", s.left, s.top, s.right, s.bottom);
      std::printf("}\n");
    }
  }
  const TextRenderer& pr = view->palette_renderer;
  if (view->palette_drawn != 0 && pr.uploads != last->palette_uploads && view->palette.block.visibility >= 0.999f) {
    const PaletteTextRect pb = palette_text_rect(&view->palette);
    const int32_t ph = int32_t(std::min(pb.height, 256u));
    int32_t ink[4];
    if (shown_ink(pr, pb.x, pb.y + (int32_t(pb.height) - ph) / 2, ink)) {
      last->palette_uploads = pr.uploads;
      const OverlayScissor s = palette_scissor(&view->palette, w, h);
      std::printf("{");
      print_box("palette_ink", ink[0], ink[1], ink[2], ink[3]);
      std::printf(",");
      print_box("palette_box", pb.x, pb.y, pb.x + int32_t(pb.width), pb.y + int32_t(pb.height));
      std::printf(",");
      print_box("palette_scissor", s.left, s.top, s.right, s.bottom);
      std::printf(",\"rtl\":%u}\n", unsigned(pr.shown.rtl));
    }
  }
  if (last->dock_lines && int(view->dock_drawn) != last->dock) {
    last->dock = view->dock_drawn;
    const media::platform::GpuRect s = hud_scissor(view->dock.hud, w, h);
    std::printf("{\"dock\":%u,", unsigned(view->dock_drawn));
    print_box("dock_scissor", s.left, s.top, s.right, s.bottom);
    std::printf("}\n");
  }
  std::fflush(stdout);
}

// A fixed visualiser frame: bands rising left to right, a wave of two
// periods, the level and peak meters part way up.
media::render::VisualFeed probe_feed() {
  media::render::VisualFeed f{};
  f.level = 0.55f;
  f.peak = 0.8f;
  for (uint32_t i = 0; i < 32; ++i) f.band[i] = uint8_t(60 + i * 6);
  for (uint32_t c = 0; c < 80; ++c) {
    const int32_t a = int32_t(std::lround(70.0 * std::sin(c * 0.157)));
    f.wave_min[c] = int8_t(std::max(-128, a - 20));
    f.wave_max[c] = int8_t(std::min(127, a + 20));
  }
  return f;
}

int run_thread_mode(bool x11, int32_t width, int32_t height, const Overlays& overlays) {
  using namespace media::render;
  if (window_process_system_on(x11 ? WindowBackend::X11 : WindowBackend::Headless) == nullptr) {
    return exit_error("no window system", kHrFail);
  }
  auto* view = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(view, nullptr);
  view->window_thread_mode = 1;
  static DockState dock{};
  static PaletteState palette{};
  alignas(64) static uint8_t palette_block[kPaletteBufferBytes] = {};
  ViewWindow* w = &view->win;
  w->system = window_process_system();
  w->submit = print_submit;
  w->preview = no_preview;
  w->status = print_status;
  w->dock = &dock;
  palette_init(&palette);
  palette_set_buffers(&palette, palette_block, sizeof palette_block);
  palette_layout(&palette, uint32_t(width), uint32_t(height), 1.0f);
  w->palette = &palette;
  w->palette_enabled.store(1, std::memory_order_release);
  // The picture is the window's size, so that zoom and pan have a picture to act on.
  if (!presenter_create(view, uint32_t(width), uint32_t(height), 4, true, 0, true, uint32_t(width), uint32_t(height), 0)) {
    return exit_error("window creation failed", view->last_hresult);
  }
  // The dock the presenter draws is the view's; without --dock the window's
  // controls keep a pinned one of their own that is never drawn.
  if (overlays.dock) w->dock = &view->dock;
  window_controls_init(view, 60 * 10000000ll, !overlays.dock, print_gesture, nullptr);
  if (overlays.visual) {
    view->music_mode = 1;
    overlays_set_visual_feed(view, probe_feed(), 1.0f, false);
  }
  media::test::fill_shown_pattern(view, uint32_t(width), uint32_t(height));
  static media::core::Arena arena;
  media::core::arena_construct(&arena);
  if ((overlays.toast != nullptr || overlays.palette) && !media::core::arena_init(&arena, 8ll << 20)) {
    return exit_error("no arena", kHrOutOfMemory);
  }
  if (overlays.toast != nullptr) {
    if (!presenter_enable_status(view, &arena)) return exit_error("status overlay", uint32_t(view->last_hresult));
    status_toast_show(view, media::core::text_view(overlays.toast, std::strlen(overlays.toast)), 0, 0, 30.0f);
    // A caller's hold stops at 30 s; a screenshot on a loaded machine can
    // take longer than that, so the probe sets the hold past any test's end.
    if (overlays.hold) view->toast.pending_hold = view->toast.active_hold = 1e6f;
  }
  if (overlays.palette) {
    if (!presenter_enable_palette(view, &arena)) return exit_error("palette", uint32_t(view->last_hresult));
    w->palette = &view->palette;
  }
  int64_t next_present = 0;
  g_probe.system = w->system;
  g_probe.window = w->window;
  // Where the window opened, before any command is read: a key read at once
  // (Escape) could otherwise close it in the first pump, before the loop had
  // printed anything.
  WindowRect last{0, 0, 0, 0};
  uint8_t last_full = 2;
  g_probe.dpi = w->window_dpi.load(std::memory_order_relaxed);
  if (g_probe.dpi == 0) g_probe.dpi = 96;
  g_probe.fullscreen = w->fullscreen != 0;
  if (window_get_rect(w->system, w->window, &last)) {
    last_full = w->fullscreen;
    print_geometry();
  }
  std::thread commands;
  if (!x11) commands = std::thread(read_commands);
  float last_zoom = 0.0f, last_cx = -1.0f, last_cy = -1.0f;
  Landed landed;
  landed.dock_lines = overlays.dock;
  while (window_pump_messages(view) != 0) {
    WindowRect r{0, 0, 0, 0};
    g_probe.dpi = w->window_dpi.load(std::memory_order_relaxed);
    if (g_probe.dpi == 0) g_probe.dpi = 96;
    g_probe.fullscreen = w->fullscreen != 0;
    if (window_get_rect(w->system, w->window, &r) &&
        (r.left != last.left || r.top != last.top || r.right != last.right || r.bottom != last.bottom ||
         w->fullscreen != last_full)) {
      last = r;
      last_full = w->fullscreen;
      print_geometry();
    }
    const auto& c = view->conversion;
    if (c.zoom != last_zoom || c.centre_x != last_cx || c.centre_y != last_cy) {
      last_zoom = c.zoom, last_cx = c.centre_x, last_cy = c.centre_y;
      std::printf("{\"zoom\":%.4f,\"centre_x\":%.4f,\"centre_y\":%.4f}\n", double(c.zoom), double(c.centre_x),
                  double(c.centre_y));
      std::fflush(stdout);
    }
    // Overlay-only redraws over the pattern, about 30 a second.
    const int64_t now = clock_now_100ns();
    overlays_ui_tick(view, now);
    if (view->present_pending != 0) {
      if (presenter_complete_present(view, now) == 0) print_landing(view, &landed);
    } else if (now >= next_present) {
      if (presenter_present_slot(view, kNoSlot, now) == 0) print_landing(view, &landed);
      next_present = now + 333333;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (commands.joinable()) commands.detach();  // blocked in stdin; the process ends it
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "headless", mode = "own";
  unsigned long host_id = 0;
  int32_t width = 640, height = 360;
  Overlays overlays;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--backend") == 0 && more) {
      backend = argv[++i];
    } else if (std::strcmp(argv[i], "--mode") == 0 && more) {
      mode = argv[++i];
    } else if (std::strcmp(argv[i], "--host") == 0 && more) {
      host_id = std::strtoul(argv[++i], nullptr, 0);
    } else if (std::strcmp(argv[i], "--size") == 0 && more) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 8192 ||
          height > 8192) {
        return exit_error("bad --size", kHrInvalidArg);
      }
    } else if (std::strcmp(argv[i], "--toast") == 0 && more) {
      overlays.toast = argv[++i];
    } else if (std::strcmp(argv[i], "--hold") == 0) {
      overlays.hold = true;
    } else if (std::strcmp(argv[i], "--palette") == 0) {
      overlays.palette = true;
    } else if (std::strcmp(argv[i], "--dock") == 0) {
      overlays.dock = true;
    } else if (std::strcmp(argv[i], "--visual") == 0) {
      overlays.visual = true;
    } else {
      return exit_error("usage: --backend x11|headless --mode own|host|thread [--host XID] [--size WxH] [--toast TEXT [--hold]] [--palette] [--dock] [--visual]", kHrInvalidArg);
    }
  }
  if ((mode != "own" && mode != "host" && mode != "thread") || (backend != "x11" && backend != "headless")) {
    return exit_error("unknown --backend or --mode", kHrInvalidArg);
  }
  const bool x11 = backend == "x11";
  if (mode == "thread") return run_thread_mode(x11, width, height, overlays);
  uint32_t error = window_system_create(x11 ? WindowBackend::X11 : WindowBackend::Headless, &g_probe.system);
  if (error != kErrorSuccess) return exit_error("no window system", hresult_from_win32(error));
  WindowSystem* s = g_probe.system;
  window_register_class(s, kClass, probe_proc);
  WindowHandle window = 0;
  if (mode == "own") {
    window = window_create(s, 0, kClass, kTitle, kWsPopup | kWsThickFrame, 80, 80, width, height, 0, nullptr, &error);
  } else {
    if (x11 && host_id == 0) return exit_error("host mode needs --host XID", kHrInvalidArg);
    g_probe.host = x11 ? (kWindowForeignBit | (host_id & 0x7FFFFFFFu)) : headless_host_create(s, width, height);
    WindowRect client{0, 0, 0, 0};
    if (g_probe.host == 0 || !window_get_client_rect(s, g_probe.host, &client)) {
      return exit_error("the host window is not readable", kHrInvalidArg);
    }
    auto clamp = [](int32_t v) { return v < 64 ? 64 : (v > 8192 ? 8192 : v); };
    window = window_create(s, kWsExNoParentNotify, kClass, "", kWsChild | kWsClipSiblings | kWsClipChildren, 0, 0,
                           clamp(client.right), clamp(client.bottom), g_probe.host, nullptr, &error);
    if (window != 0) g_probe.hook = window_hook_location(s, g_probe.host, follow_host);
  }
  if (window == 0) return exit_error("window creation failed", hresult_from_win32(error));
  g_probe.window = window;
  g_probe.dpi = window_get_dpi(s, window);
  window_show(s, window, g_probe.host == 0 ? kSwShow : kSwShowNoActivate);
  print_geometry();
  std::thread commands;
  if (!x11) commands = std::thread(read_commands);
  WindowMsg m;
  while (window_get_message(s, &m, 0, 0, 0) > 0) {
    window_translate(s, &m);
    window_dispatch(s, &m);
  }
  if (commands.joinable()) commands.detach();  // blocked in stdin; the process ends it
  std::fflush(stdout);
  std::_Exit(0);
}
