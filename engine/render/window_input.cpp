/*
 * Turns window messages into player actions: view changes, dock input, gestures for the host's
 * callback and edits of the command bar. When the window shares the pumping thread,
 * window_pump_messages peeks messages, applies the input lock and dispatches them. Otherwise
 * window_proc_threaded answers at once what the system waits for and copies the rest into a ring,
 * which the pump drains on its own thread. Both ways share window_input_dispatch, which offers a
 * message to the command bar before the keys and the dock see it. Calls tied to the window's
 * thread, such as IME association, are made directly in the first mode and posted in the second.
 */
#include "engine/render/window_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/perception/perception_thread.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_pass.h"
#include "engine/render/quality_governor.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"
#include "engine/render/view_transform.h"
#include "engine/render/window_thread.h"

namespace media::render {

using namespace platform;

namespace {

// Cleared from the lparam of WM_IME_SETCONTEXT so that the system does not draw its own
// composition window over the bar's. Built from an unsigned value, it stays a single bit in 64
// bits; a sign-extended one would clear the whole upper half as well.
inline constexpr int64_t kImeShowUiCompositionWindow = int64_t(0x80000000u);
// These three limits bound one pump call, so that a flood of messages cannot hold up its caller;
// what is left over waits for the next call.
inline constexpr uint32_t kPumpOwnMessages = 32;
inline constexpr uint32_t kPumpRecords = 64;
inline constexpr uint32_t kPumpThreadMessages = 8;
inline constexpr uint32_t kImeReadUnits = 256;
inline constexpr uint32_t kPasteUnits = 1024;  // more than a 512-byte line can take
inline constexpr float kStabiliseRefusalHold = 1.5f;
// The hold of the player's "Tracking · nothing to follow in the middle" (100 ns).
inline constexpr int64_t kNothingAtCentreHold = 15000000;

// True when the pumping thread also owns the window. Capture, leave tracking and IME calls are
// then made directly; otherwise the window thread makes them.
bool own_thread(const PlayerView* view) { return view->window_thread_mode == 0; }

// Auto-repeats of a held key arrive with the previous-state bit set, so this is true just for the
// press that starts the hold.
bool first_press(uint64_t lparam) { return (lparam & kKeyPreviousStateBit) == 0; }

// 144 dpi gives 1.5; an unknown dpi of 0 counts as unscaled.
float scale_of(uint32_t dpi) { return dpi != 0 ? float(dpi) / 96.0f : 1.0f; }

// The smallest window is 320 x 180 at scale 1, so 480 x 270 at 1.5.
void min_track(WindowMinMaxInfo* info, float scale) {
  if (info == nullptr) return;
  info->min_track_x = int32_t(320.0f * scale);
  info->min_track_y = int32_t(180.0f * scale);
}

bool palette_open_now(const PlayerView* view) { return view->win.palette != nullptr && view->win.palette->open != 0; }

void dock(PlayerView* view, uint8_t kind, float x, float y, int64_t time) {
  controls_pointer_event(view, DockInput{kind, x, y, time});
}

void gesture(PlayerView* view, uint8_t code, int64_t argument) {
  controls_send_gesture(view, GestureEvent{code, argument, 0.0f});
}

// The halves are signed 16-bit numbers: during a captured drag the pointer can lie left of or
// above the client area, and 0xFFFF must read as -1, not 65535.
void client_point(uint64_t lparam, float* x, float* y) {
  *x = float(int16_t(lparam & 0xFFFF));
  *y = float(int16_t((lparam >> 16) & 0xFFFF));
}

// Tracking needs a mapped analysis picture as well as a perception thread that exists and is
// running.
bool analysis_running(const PlayerView* view) {
  return view->luma_tiles_mapping != nullptr && view->win.perception != nullptr && view->win.perception->running != 0;
}

// Tab picks the next target while tracking is on or starting, and also
// while "nothing to follow in the middle" is still on screen: T and Tab
// pressed together mean the same whether the start has been tried on a
// picture yet or has just found the middle empty.
bool tab_picks_target(const PlayerView* view) {
  if (!analysis_running(view)) return false;
  const ViewControls& c = view->controls;
  if (c.tracking_on != 0 || c.tracking_start_requested != 0) return true;
  const ViewTracking& t = view->tracking;
  // A time of 0 means that no notice was shown. The hold of 15000000 units of 100 ns is 1.5
  // seconds.
  return t.nothing_at_centre != 0 && t.nothing_at_centre_time != 0 &&
         clock_now_100ns() - t.nothing_at_centre_time < kNothingAtCentreHold;
}

// Alt+S: stabilisation on needs the analysis picture and the perception
// thread; off always works.
void toggle_stabilisation(PlayerView* view) {
  const bool on = view->stabilise_requested == 0;
  // A refusal leaves the view unchanged, so the one thing left to do is to tell the user why
  // nothing happened.
  if (!view_set_stabilization(view, on)) {
    static const char kRefusal[] = "Stabilisation \xC2\xB7 not on this picture";
    view_show_status(view, kRefusal, sizeof kRefusal - 1, kToastIconRefusal, kToastToneRefusal, kStabiliseRefusalHold);
  }
}

// The X key: flips auto crop, except that an applied crop zoom goes back to
// the whole picture and switches it off.
void auto_crop_key(PlayerView* view) {
  ViewControls* c = &view->controls;
  if (c->auto_crop_on != 0 && c->crop_zoom_applied != 0) {
    // Without status: with it, this call would show the zoom text and switch auto crop off itself,
    // before the next call does so with its own text.
    view_set_zoom(view, 1.0f, 0.5f, 0.5f, false);
    view_set_auto_crop(view, false, true);
    return;
  }
  view_set_auto_crop(view, c->auto_crop_on == 0, true);
}

void quality_key(PlayerView* view) {
  // Steps through the four modes and wraps: 3 + 1 = 4, and 4 & 3 = 0.
  const uint8_t mode = uint8_t((view->conversion.governor.mode + 1) & 3);
  view_set_quality_mode(view, mode);
  char text[96];
  const char* name = quality_mode_name(mode);
  int n = std::snprintf(text, sizeof text, "Quality \xC2\xB7 %s%s", name != nullptr ? name : "",
                        mode != kQualityAuto ? " (manual)" : "");
  if (n > 0) {
    // snprintf returns the length the full text would have had, so it is capped at what the buffer
    // holds without its terminator.
    view_show_status(view, text, uint32_t(std::min<int>(n, sizeof text - 1)), kToastIconPanel, 0, 2.5f);
    if (text_renderer_present(view->status_text)) ++view->quality_cues_shown;
  }
}

void comparison_key(PlayerView* view) {
  const uint8_t mode = view->comparison_mode;
  // With a valid pinned frame the key goes 0, 1, 2, 0; without one it goes 0, 1, 0, since mode 2
  // has nothing to compare with.
  const uint8_t next = mode == 0 ? 1 : (mode == 1 && view->pinned_valid != 0 ? 2 : 0);
  view_set_comparison(view, next, true);
}

// The pan keys at zoom above 1 (auto-repeats too): a tenth of the picture,
// turned by the orientation and divided by the zoom.
bool pan_key(PlayerView* view, uint32_t vk) {
  const ConversionView& cv = view->conversion;
  // Returning false leaves the key to key_down: at zoom 1 the arrows step the dock, and with Ctrl
  // they keep their file shortcut. The negated test also turns away a NaN zoom.
  if (!(cv.zoom > 1.0f) || (view->win.modifiers & kModifierCtrl) != 0) return false;
  double dx = 0.0, dy = 0.0;
  switch (vk) {
    case kVkLeft: dx = -0.1; break;
    case kVkUp: dy = -0.1; break;
    case kVkRight: dx = 0.1; break;
    case kVkDown: dy = 0.1; break;
    default: return false;
  }
  // The key names a direction on screen, while the centre is a fraction of the picture, so the
  // vector goes through the orientation before it is added.
  orientation_map_vector(&cv.orientation, &dx, &dy);
  // At zoom 2 one press moves the centre by 0.1 / 2 = 0.05 of the picture, the same distance on
  // screen at any zoom. view_set_zoom keeps the centre inside the picture; without status, auto
  // crop is left as it is.
  view_set_zoom(view, cv.zoom, float(cv.centre_x + dx / cv.zoom), float(cv.centre_y + dy / cv.zoom), false);
  return true;
}

// Panning comes before the repeat test so that a held arrow keeps moving the picture. Past that
// test a held key acts once, and the key hook hears of first presses that did not pan. Returns 0
// in each case.
int64_t key_down(PlayerView* view, uint64_t vk, uint64_t lparam, int64_t time) {
  const uint32_t key = uint32_t(vk);
  if (pan_key(view, key)) return 0;
  if (!first_press(lparam)) return 0;
  if (view->win.key_hook != nullptr) view->win.key_hook(view->win.key_hook_context, key);
  const uint32_t m = view->win.modifiers;
  const bool ctrl = (m & kModifierCtrl) != 0, shift = (m & kModifierShift) != 0, alt = (m & kModifierAlt) != 0;
  switch (key) {
    case kVkF11:
    case 'F':
      window_toggle_fullscreen(view);
      break;
    case 'N':
      quality_key(view);
      break;
    case 'C':
      // The filter is a plain field, so the redraw is requested here; while paused, no new picture
      // would come to show the change.
      view->conversion.chroma_filter = view->conversion.chroma_filter != 0 ? 0 : 1;
      view_request_redraw(view);
      break;
    case 'R':
      if (ctrl) {
        // The angle is relative: one degree per press, negative with Shift.
        view_set_level(view, shift ? -1.0f : 1.0f, true, true);
      } else if (shift) {
        view_set_auto_level(view, view->controls.auto_level_on == 0, true);
      } else {
        view_rotate_quarter(view, 1, true);
      }
      break;
    case 'X':
      auto_crop_key(view);
      break;
    case 'V':
      comparison_key(view);
      break;
    case 'L': gesture(view, kGestureLoopKey, 0); break;
    case 'I': gesture(view, kGestureStatistics, 0); break;
    case 'K': gesture(view, kGestureNightMode, 0); break;
    case 'T': gesture(view, kGestureTracking, 0); break;
    case 'S':
      // With Ctrl or Shift held, S does nothing here; Alt+S arrives as a system key and is handled
      // in window_input_dispatch.
      if (!ctrl && !shift) gesture(view, kGestureSnapshot, 0);
      break;
    case 'B':
      // The argument tells the callback whether Ctrl was held: 1 with it, 0 without.
      gesture(view, kGestureBookmark, ctrl ? 1 : 0);
      break;
    case kVkTab:
      if (tab_picks_target(view)) {
        gesture(view, kGestureNextTarget, 0);
      } else {
        dock(view, kDockMoveFocus, 0, 0, time);
      }
      break;
    case kVkPrior: gesture(view, kGestureChapter, -1); break;
    case kVkNext: gesture(view, kGestureChapter, 1); break;
    case kVkReturn: dock(view, kDockActivateFocused, 0, 0, time); break;
    case kVkLeft:
    case kVkRight:
      // Ctrl alone goes to the neighbouring file. Ctrl together with Alt falls through to the
      // dock's step, like the plain arrow.
      if (ctrl && !alt) {
        gesture(view, kGestureAdjacentFile, key == kVkLeft ? -1 : 1);
      } else {
        dock(view, key == kVkLeft ? kDockStepBack : kDockStepForward, 0, 0, time);
      }
      break;
    case kVkHome: dock(view, kDockGoStart, 0, 0, time); break;
    case kVkEnd: dock(view, kDockGoEnd, 0, 0, time); break;
    case kVkSpace: dock(view, kDockActivateCore, 0, 0, time); break;
    default:
      break;
  }
  return 0;
}

// Ctrl+wheel over a picture zooms about the cursor's picture point.
void wheel_zoom(PlayerView* view, int32_t steps, uint64_t lparam) {
  ViewWindow* w = &view->win;
  // Wheel messages carry screen coordinates, unlike the other mouse messages. They are signed
  // because a monitor left of or above the primary one has negative positions.
  int32_t x = int16_t(lparam & 0xFFFF), y = int16_t((lparam >> 16) & 0xFFFF);
  window_screen_to_client(w->system, w->window, &x, &y);
  const uint32_t* r = view->displayed_rect;  // x, y, width, height
  // Turns a client pixel into a fraction of the displayed picture. With an origin of 100 and a
  // size of 800, pixel 300 gives 0.25. A cursor beside the picture is clamped to its edge, and an
  // empty rectangle gives the middle instead of dividing by zero.
  auto fraction = [](int32_t p, uint32_t origin, uint32_t size) {
    if (size == 0) return 0.5f;
    return std::clamp((float(p) - float(origin)) / float(size), 0.0f, 1.0f);
  };
  const float u = fraction(x, r[0], r[2]), v = fraction(y, r[1], r[3]);
  // Each notch multiplies the zoom by 1.25 or divides it by that: two up give 1.5625, one down
  // gives 0.8, so equal turns up and down cancel out.
  const float factor = float(std::pow(1.25, double(steps)));
  view_zoom_at_point(view, factor, u, v, true);
}

// Collects small deltas from fine wheels and touchpads until they make a whole notch. With 120 to
// a notch, three deltas of 50 sum to 50, 100 and 150; the third gives one step and leaves 30.
int64_t wheel(PlayerView* view, uint64_t wparam, uint64_t lparam, int64_t time) {
  ViewWindow* w = &view->win;
  const int32_t delta = int16_t((wparam >> 16) & 0xFFFF);
  const int32_t sum = w->wheel_remainder + delta;
  const int32_t steps = sum / kWheelDelta;  // truncated toward zero
  // Truncation toward zero keeps the remainder's sign: a sum of -130 gives -1 step and leaves -10,
  // so both directions need the same travel.
  w->wheel_remainder = sum - steps * kWheelDelta;
  if (steps == 0) return 0;
  const bool picture = w->picture_width != 0 && w->picture_height != 0;
  // Ctrl without a picture falls through, and the wheel then acts on the dock as usual.
  if ((wparam & kMkControl) != 0 && picture) {
    wheel_zoom(view, steps, lparam);
    return 0;
  }
  dock(view, kDockWheel, 0.0f, float(steps), time);
  return 0;
}

// Takes over the new dpi, then requests a size again. A dpi of 0 is stored as 96, and scale_of
// turns it into 1, so the two fields agree.
void dpi_changed(PlayerView* view, uint64_t wparam, int64_t lparam) {
  ViewWindow* w = &view->win;
  const uint32_t dpi = uint32_t(wparam & 0xFFFF);
  view->dpi = dpi != 0 ? dpi : 96;
  view->dpi_scale = scale_of(dpi);
  const auto* suggested = reinterpret_cast<const WindowRect*>(lparam);
  // The window is moved here just in the shared-thread mode. The window thread does it itself in
  // the other mode and forwards 0 for lparam, so the suggested rectangle is null then.
  if (own_thread(view) && suggested != nullptr) {
    window_set_pos(w->system, w->window, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, kSwpNoZOrder | kSwpNoActivate);
  }
  // A resize still waiting holds the newest wanted size, so it is asked for again rather than
  // replaced by the current client area.
  if (view->resize_pending != 0) {
    window_request_size(view, view->pending_width, view->pending_height);
  } else {
    WindowRect client{};
    if (window_get_client_rect(w->system, w->window, &client)) {
      window_request_size(view, uint32_t(client.right - client.left), uint32_t(client.bottom - client.top));
    }
  }
}

// A cleared composition is a change of the bar's text: the raster and the
// preview follow it, and no half of a pair waits for its other half.
void clear_composition(PaletteState* palette) {
  palette->composition_length = 0;
  palette->composition_pending_high = 0;
  ++palette->revision;
}

// The setting reaches every animated overlay: the dock, the bar and the toast.
void apply_reduced_motion(PlayerView* view, bool reduced) {
  ViewWindow* w = &view->win;
  w->reduced_motion = reduced ? 1 : 0;
  // The bar and the dock can be absent; the toast is part of the view itself.
  if (w->palette != nullptr) w->palette->reduced_motion = w->reduced_motion;
  if (w->dock != nullptr) w->dock->hud.reducedMotion = reduced ? 1.0f : 0.0f;
  view->toast.reduced_motion = w->reduced_motion;
}

// The composition of an IME record or message: the units up to the first 0.
void set_composition(PaletteState* palette, const uint16_t* units, uint32_t count) {
  palette->composition_length = 0;
  palette->composition_pending_high = 0;
  // A composition message carries the whole composition, not a change to it, so the text is
  // rebuilt from empty.
  for (uint32_t i = 0; i < count && units[i] != 0; ++i) palette_compose_char(palette, units[i]);
  ++palette->revision;
}

// Applies an IME composition that the window thread has read into a ring record. The committed
// text goes in first, because one message can both finish a word and start the next composition.
void apply_ime_record(PlayerView* view, const InputEventRecord& r, int64_t time) {
  PaletteState* palette = view->win.palette;
  palette_insert_text(palette, r.result_text, r.result_length, time);
  if ((int64_t(r.lparam) & kGcsCompStr) != 0) {
    // A commit without new composition text, or an lparam of 0 for a cancelled composition,
    // empties it. Other flags, such as a mere caret move, leave it standing.
    set_composition(palette, r.composition_text, r.composition_length);
  } else if ((int64_t(r.lparam) & kGcsResultStr) != 0 || r.lparam == 0) {
    clear_composition(palette);
  }
  // The inserted text has moved the caret, so the IME's window has to follow.
  window_place_ime(view);
}

void paste(PlayerView* view, int64_t time) {
  ViewWindow* w = &view->win;
  if (!window_clipboard_has_text(w->system)) return;
  uint16_t units[kPasteUnits];
  uint32_t length = 0;
  if (!window_clipboard_text(w->system, units, kPasteUnits, &length)) return;
  palette_insert_text(w->palette, units, length, time);
}

// Return on an empty line closes the bar without counting as a submission. Otherwise the callback
// decides: accepted closes the bar, while refused, or no callback at all, shows the denial and
// leaves it open.
void submit(PlayerView* view, int64_t time) {
  ViewWindow* w = &view->win;
  PaletteState* p = w->palette;
  if (p->line_length == 0) {
    window_close_palette(view);
    return;
  }
  ++w->palette_submissions;
  // The line is passed with its length; the callback must not count on a terminating zero.
  const bool done = w->submit != nullptr &&
                    w->submit(w->submit_context, reinterpret_cast<const char*>(p->line), p->line_length);
  if (done) {
    window_close_palette(view);
  } else {
    palette_deny(p, time);
    ++w->palette_denials;
  }
}

// Decides what the input lock may hold back: keyboard, IME, raw input, gesture, touch, and client
// and non-client mouse messages. Others, such as size and close, are not listed, so a locked
// window can still be resized and closed.
bool is_input_message(uint32_t m) {
  return m == kWmInput || (m >= kWmKeyDown && m <= kWmUniChar) || m == kWmImeStartComposition ||
         m == kWmImeEndComposition || m == kWmImeComposition || m == kWmGesture || (m >= 0x0200 && m <= 0x020E) ||
         (m >= 0x00A0 && m <= 0x00AD) || m == kWmImeChar || m == kWmImeKeyDown || m == kWmImeKeyUp ||
         m == 0x02A0 /* WM_NCMOUSEHOVER */ || m == 0x02A1 /* WM_MOUSEHOVER */ || m == 0x02A2 /* WM_NCMOUSELEAVE */ ||
         m == kWmMouseLeave || m == 0x0240 /* WM_TOUCH */ || (m >= 0x0241 && m <= 0x0257);
}

}  // namespace

uint32_t input_modifiers(WindowSystem* system) {
  if (system == nullptr) return 0;
  uint32_t m = 0;
  // A key state is negative while the key is down, because its top bit is the pressed flag.
  if (window_key_state(system, kVkControl) < 0) m |= kModifierCtrl;
  if (window_key_state(system, kVkMenu) < 0) m |= kModifierAlt;
  if (window_key_state(system, kVkShift) < 0) m |= kModifierShift;
  return m;
}

// Copies one message into the ring on the window thread, with its time and modifiers. Texts are
// copied too, cut at kInputTextUnits, so the caller's buffers may go away after the call; a null
// text counts as empty.
void input_ring_push(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam,
                     const uint16_t* result_text, uint32_t result_length, const uint16_t* composition_text,
                     uint32_t composition_length) {
  ViewWindow* w = &view->win;
  auto* r = static_cast<InputEventRecord*>(core::spsc_ring_reserve(&w->input_ring));
  // A full ring loses the new message and counts it. Waiting would stall the window thread
  // whenever the presentation thread is slow.
  if (r == nullptr) {
    w->input_ring_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  r->message = message;
  r->wparam = wparam;
  r->lparam = lparam;
  r->time = clock_now_100ns();
  // Sampled now, not when the record is drained: the user may have let go of Ctrl by then, and the
  // shortcut would be misread.
  r->modifiers = input_modifiers(w->system);
  r->result_length = result_text != nullptr ? std::min(result_length, kInputTextUnits) : 0;
  r->composition_length = composition_text != nullptr ? std::min(composition_length, kInputTextUnits) : 0;
  if (r->result_length != 0) std::memcpy(r->result_text, result_text, r->result_length * sizeof(uint16_t));
  if (r->composition_length != 0) {
    std::memcpy(r->composition_text, composition_text, r->composition_length * sizeof(uint16_t));
  }
  core::spsc_ring_commit(&w->input_ring);  // publishes the record (release)
  // Signalled after the commit, so a reader woken by it finds the record in place.
  if (w->input_event.fd >= 0) event_signal(&w->input_event);
}

// The window procedure when the window has its own thread. It answers directly wherever the system
// needs a return value or passes a pointer that is valid just for the call, and pushes the rest.
// It works with thread_capture, thread_tracking and atomics, not with the fields the presentation
// thread uses for the same purposes.
int64_t window_proc_threaded(PlayerView* view, WindowHandle window, uint32_t message, uint64_t wparam,
                             int64_t lparam) {
  ViewWindow* w = &view->win;
  WindowSystem* s = w->system;
  const uint64_t lp = uint64_t(lparam);
  auto push = [&](uint64_t l) { input_ring_push(view, message, wparam, l, nullptr, 0, nullptr, 0); };
  switch (message) {
    case kWmSize:
      push(lp);
      return 0;
    case kWmKillFocus:
    case kWmCancelMode:
      push(lp);
      // The flag is cleared before the release because releasing sends WM_CAPTURECHANGED straight
      // back into this procedure, which would then push a needless record.
      if (w->thread_capture != 0) {
        w->thread_capture = 0;
        window_release_capture(s);
      }
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmClose:
      // Close goes round the ring, so a full ring cannot lose it; the event wakes the reader to
      // look at the flag.
      w->close_requested.store(1, std::memory_order_release);
      event_signal(&w->input_event);
      return 0;
    case kWmEraseBkgnd:
      // Claims the background as erased, so that the system does not paint it over the video.
      return 1;
    case kWmSettingChange:
    case kWmDisplayChange:
      // The lparam of a setting change can be a pointer that is valid during this call only, so 0
      // is forwarded in its place.
      push(0);
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmMouseActivate:
      // While input is locked, a click neither activates the window nor reaches it as a button
      // press.
      if (w->input_lock.load(std::memory_order_acquire) != 0) return kMaNoActivateAndEat;
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmGetMinMaxInfo:
      // The system reads the structure as soon as this returns, so it cannot wait for the ring.
      // The scale comes from the atomic dpi this thread keeps, not from the view's dpi_scale.
      min_track(reinterpret_cast<WindowMinMaxInfo*>(lparam), scale_of(w->window_dpi.load(std::memory_order_relaxed)));
      return 0;
    case kWmNcCalcSize:
      // Returning 0 here makes the whole window rectangle client area, which removes the standard
      // frame.
      if (wparam != 0) return 0;
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmNcHitTest:
      // Inside a host's window nothing may act as a caption or a sizing border.
      if (w->host_parent != 0) return kHtClient;
      return window_hit_test(s, window, lparam, w->fullscreen_published.load(std::memory_order_acquire) != 0,
                             scale_of(w->window_dpi.load(std::memory_order_relaxed)));
    case kWmKeyDown:
    case kWmChar:
    case kWmImeStartComposition:
    case kWmImeEndComposition:
    case kWmImeChar:
    case kWmMouseWheel:
    case kWmExitSizeMove:
      push(lp);
      return 0;
    case kWmSysKeyDown:
      // Alt+Enter, Alt+R and Alt+S are the engine's; the rest (Alt+F4) the system's.
      if ((lp & kKeyAltBit) != 0 && (wparam == kVkReturn || wparam == 'R' || wparam == 'S')) {
        push(lp);
        return 0;
      }
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmSysChar:
      // Swallows the characters that belong to the Alt keys taken above; the default procedure
      // would look for a menu mnemonic and beep. Letters come in either case, depending on Shift
      // and Caps Lock.
      if (wparam == '\r' || wparam == 'r' || wparam == 'R' || wparam == 's' || wparam == 'S') return 0;
      return window_default_proc(s, window, message, wparam, lparam);
    case kWmUniChar:
      // This value is a question, not a character: the sender asks whether Unicode characters are
      // accepted and needs the answer at once.
      if (wparam == kUnicodeNoChar) return w->palette_enabled.load(std::memory_order_acquire) != 0 ? 1 : 0;
      push(lp);
      return 0;
    case kWmImeComposition: {
      uint16_t result[kInputTextUnits], composition[kInputTextUnits];
      uint32_t rn = 0, cn = 0;
      // The strings are read here because the input context belongs to this thread and its
      // contents last no longer than the message. A flag that is not set leaves its count at 0, so
      // the uninitialised buffer is not read.
      if ((lparam & kGcsResultStr) != 0) rn = window_ime_string(s, window, true, result, kInputTextUnits);
      if ((lparam & kGcsCompStr) != 0) cn = window_ime_string(s, window, false, composition, kInputTextUnits);
      input_ring_push(view, message, wparam, lp, result, rn, composition, cn);
      return 0;
    }
    case kWmImeSetContext:
      return window_default_proc(s, window, message, wparam, lparam & ~kImeShowUiCompositionWindow);
    case kWmMouseMove:
      // The system reports one leave per request, so tracking is asked for again on the first move
      // after each leave.
      if (w->thread_tracking == 0) w->thread_tracking = window_track_leave(s, window) ? 1 : 0;
      push(lp);
      return 0;
    case kWmLButtonDown:
      // A child window does not get the keyboard focus from a click by itself, so it is taken here
      // when hosted.
      if (w->host_parent != 0 && window_get_focus(s) != window) window_set_focus(s, window);
      push(lp);
      window_set_capture(s, window);
      // Asks who holds the capture instead of assuming success, so that the release on button up
      // matches a capture really held.
      w->thread_capture = window_get_capture(s) == window ? 1 : 0;
      return 0;
    case kWmLButtonUp:
      push(lp);
      if (w->thread_capture != 0) {
        w->thread_capture = 0;
        window_release_capture(s);
      }
      return 0;
    case kWmCaptureChanged:
      // Forwarded just when the capture was taken away. The window's own releases clear the flag
      // first and stay silent, so the dock is not cancelled after a normal button up.
      if (w->thread_capture != 0) {
        w->thread_capture = 0;
        push(lp);
      }
      return 0;
    case kWmEnterSizeMove:
      // No timer is needed here, unlike in window_input_dispatch: the system's sizing loop blocks
      // this thread, not the one that presents.
      return 0;
    case kWmMouseLeave:
      w->thread_tracking = 0;
      push(lp);
      return 0;
    case kWmDpiChanged: {
      w->window_dpi.store(uint32_t(wparam & 0xFFFF), std::memory_order_relaxed);
      const auto* r = reinterpret_cast<const WindowRect*>(lparam);
      if (r != nullptr) {
        // The suggested rectangle is valid during this message only, so the window is moved now;
        // the record that follows carries 0 and dpi_changed skips the move.
        window_set_pos(s, window, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       kSwpNoZOrder | kSwpNoActivate);
      }
      push(0);
      return 0;
    }
    // Posted by window_open_palette with 1 and by window_close_palette with 2, which also cancels
    // an unfinished composition before the IME is detached.
    case kWindowMsgImeAssociation:
      if (wparam == 2) window_ime_cancel(s, window);
      window_ime_associate(s, window, wparam == 1);
      return 0;
    case kWindowMsgImePlacement:
      // Unpacks what window_place_ime posted: x in wparam, the caret's top in the low word and its
      // bottom in the high word.
      window_ime_place(s, window, int32_t(wparam), int32_t(lp & 0xFFFF), int32_t(wparam), int32_t((lp >> 16) & 0xFFFF));
      return 0;
    default:
      return window_default_proc(s, window, message, wparam, lparam);
  }
}

// Handles a bounded batch of input and returns 0 once closing has been requested, 1 otherwise.
// Without a window system it just reports the flag.
uint32_t window_pump_messages(PlayerView* view) {
  ViewWindow* w = &view->win;
  WindowSystem* s = w->system;
  WindowMsg msg{};
  if (s == nullptr) return w->close_requested.load(std::memory_order_acquire) != 0 ? 0 : 1;
  if (own_thread(view)) {
    for (uint32_t i = 0; i < kPumpOwnMessages && window_peek_message(s, &msg, 0, 0, 0, kPmRemove); ++i) {
      if (msg.message == kWmQuit) {
        w->close_requested.store(1, std::memory_order_release);
        continue;
      }
      // The filter has to run before translation: translating a locked-out key press would queue a
      // character message for it.
      const uint8_t pass = input_lock_filter(view, msg.message, msg.wparam, uint64_t(msg.lparam));
      if (pass == kInputDrop) continue;
      // An injected message is dispatched as it was posted. Translating an injected key press
      // would add a character that was not injected.
      if (pass == kInputPass) window_translate(s, &msg);
      window_dispatch(s, &msg);
    }
  } else {
    for (uint32_t i = 0; i < kPumpRecords; ++i) {
      // Peek leaves the slot in the ring, so r stays valid through the dispatch. It is popped
      // last; after that the writer may fill the slot again.
      const auto* r = static_cast<const InputEventRecord*>(core::spsc_ring_peek(&w->input_ring));
      if (r == nullptr) break;
      const int64_t now = clock_now_100ns();
      // Records from before latency_from are handled but not measured, so the statistics can be
      // started afresh at a chosen moment.
      if (r->time >= w->latency_from) {
        const int64_t latency = now - r->time;
        ++w->latency_count;
        w->latency_total += latency;
        w->latency_max = std::max(w->latency_max, latency);
      }
      // Restores the modifiers of the moment the message arrived; key_down, pan_key and the
      // command bar read them from here.
      w->modifiers = r->modifiers;
      // The IME texts live in the record and would be lost in a plain dispatch, which passes
      // lparam alone. With the bar closed the composition is discarded.
      if (r->message == kWmImeComposition) {
        if (palette_open_now(view)) apply_ime_record(view, *r, r->time);
      } else {
        window_input_dispatch(view, w->window, r->message, r->wparam, int64_t(r->lparam), r->time);
      }
      core::spsc_ring_pop(&w->input_ring);
    }
    // This thread can still receive messages of its own, so its queue is drained as well, in a
    // smaller batch.
    for (uint32_t i = 0; i < kPumpThreadMessages && window_peek_message(s, &msg, 0, 0, 0, kPmRemove); ++i) {
      if (msg.message == kWmQuit) {
        w->close_requested.store(1, std::memory_order_release);
        continue;
      }
      window_translate(s, &msg);
      window_dispatch(s, &msg);
    }
  }
  return w->close_requested.load(std::memory_order_acquire) != 0 ? 0 : 1;
}

// Handles one message in three stages: what must work whatever the bar does, then the open or
// opening command bar, then the player's own keys, mouse and window events. The time is that of
// the message, which in threaded mode is earlier than the call.
int64_t window_input_dispatch(PlayerView* view, WindowHandle window, uint32_t message, uint64_t wparam,
                              int64_t lparam, int64_t time) {
  ViewWindow* w = &view->win;
  WindowSystem* s = w->system;
  const uint64_t lp = uint64_t(lparam);
  const bool own = own_thread(view);
  // In threaded mode the window thread has already given the message to the default procedure
  // where needed, so here the answer is just 0.
  auto otherwise = [&]() { return own ? window_default_proc(s, window, message, wparam, lparam) : 0; };
  // 1. What never reaches the command bar.
  switch (message) {
    case kWmClose:
      w->close_requested.store(1, std::memory_order_release);
      return 0;
    case kWmKeyDown:
      // With the bar open, Escape goes on to stage 2 and closes the bar. Otherwise it asks the
      // player to close, except in a host's window, where the key is taken without effect.
      if (wparam == kVkEscape && !palette_open_now(view)) {
        if (w->host_parent == 0) w->close_requested.store(1, std::memory_order_release);
        return 0;
      }
      break;
    case kWmNcCalcSize:
      if (wparam != 0) return 0;
      break;
    case kWmGetMinMaxInfo:
      min_track(reinterpret_cast<WindowMinMaxInfo*>(lparam), view->dpi_scale);
      return 0;
    default:
      break;
  }
  // 2. The command bar.
  int64_t result = 0;
  if (window_palette_input(view, message, wparam, lp, time, &result)) return result;
  // 3. Everything else.
  float x = 0.0f, y = 0.0f;
  switch (message) {
    case kWmSize:
      // A minimised or empty window keeps its last size, so a size of zero is not requested.
      if (wparam != kSizeMinimized && (lp & 0xFFFF) != 0 && ((lp >> 16) & 0xFFFF) != 0) {
        window_request_size(view, uint32_t(lp & 0xFFFF), uint32_t((lp >> 16) & 0xFFFF));
      }
      return 0;
    case kWmKillFocus:
    case kWmCancelMode:
      // An unfinished composition cannot go on once the focus is lost, and the dock must drop a
      // drag whose release will not arrive.
      if (w->palette != nullptr) clear_composition(w->palette);
      dock(view, kDockCancel, 0, 0, time);
      if (own && w->own_capture != 0) {
        // Cleared before the release, which sends WM_CAPTURECHANGED back in at once; with the flag
        // still set the dock would be cancelled twice.
        w->own_capture = 0;
        window_release_capture(s);
      }
      return otherwise();
    case kWmSettingChange:
      apply_reduced_motion(view, !window_client_area_animation(s));
      return otherwise();
    case kWmMouseActivate:
      if (w->input_lock.load(std::memory_order_acquire) != 0) return kMaNoActivateAndEat;
      return otherwise();
    case kWmDisplayChange:
      // The window may now be on a display with another refresh rate.
      presenter_refresh_period(view);
      return otherwise();
    case kWmNcHitTest:
      if (w->host_parent != 0) return kHtClient;
      return window_hit_test(s, window, lparam, w->fullscreen != 0, view->dpi_scale);
    case kWmKeyDown:
      return key_down(view, wparam, lp, time);
    case kWmChar:
      // These shortcuts go by the character, not the key, so they work wherever the keyboard
      // layout puts the brackets. Auto-repeat is not filtered, so holding a key keeps stepping.
      switch (wparam) {
        case '[': gesture(view, kGestureSpeedStep, -1); break;
        case ']': gesture(view, kGestureSpeedStep, 1); break;
        case ',': gesture(view, kGestureFrameStep, -1); break;
        case '.': gesture(view, kGestureFrameStep, 1); break;
        default: break;
      }
      return 0;
    case kWmSysKeyDown:
      // Auto-repeats fall through to the default handling; a held Alt+Return would otherwise flip
      // full screen over and over.
      if ((lp & kKeyAltBit) != 0 && first_press(lp)) {
        if (wparam == kVkReturn) {
          window_toggle_fullscreen(view);
          return 0;
        }
        if (wparam == 'R') {
          view_rotate_quarter(view, -1, true);
          return 0;
        }
        if (wparam == 'S') {
          toggle_stabilisation(view);
          return 0;
        }
      }
      return otherwise();
    case kWmSysChar:
      if (wparam == '\r' || wparam == 'R' || wparam == 'S' || wparam == 'r' || wparam == 's') return 0;
      return otherwise();
    case kWmTimer:
      // The timer set in WM_ENTERSIZEMOVE drives this pass while the system's sizing loop keeps
      // the pump from returning.
      if (wparam == 1 && w->modal_pass != nullptr) w->modal_pass(w->modal_pass_context);
      return 0;
    case kWmMouseMove:
      if (own && w->own_tracking == 0) w->own_tracking = window_track_leave(s, window) ? 1 : 0;
      client_point(lp, &x, &y);
      dock(view, kDockMove, x, y, time);
      return 0;
    case kWmLButtonDown:
      client_point(lp, &x, &y);
      dock(view, kDockPress, x, y, time);
      // Capture is taken just for a press on a part of the dock, so that a drag begun there still
      // gets its moves and release outside the window.
      if (own && w->dock != nullptr && dock_hit_test(w->dock, x, y) != kDockPartNone) {
        window_set_capture(s, window);
        w->own_capture = window_get_capture(s) == window ? 1 : 0;
      }
      return 0;
    case kWmLButtonUp:
      client_point(lp, &x, &y);
      dock(view, kDockRelease, x, y, time);
      if (own && w->own_capture != 0) {
        w->own_capture = 0;
        window_release_capture(s);
      }
      return 0;
    case kWmMouseWheel:
      return wheel(view, wparam, lp, time);
    case kWmCaptureChanged:
      // In shared-thread mode the flag separates a stolen capture from the window's own release.
      // In threaded mode the window thread has made that distinction, so a record that arrives
      // here is a real loss.
      if (w->own_capture != 0 || !own) {
        w->own_capture = 0;
        dock(view, kDockCancel, 0, 0, time);
      }
      return 0;
    case kWmEnterSizeMove:
      // Ticks every 10 ms until WM_EXITSIZEMOVE stops it; without it the picture would stand still
      // while the window is dragged or sized.
      if (own) window_set_timer(s, window, 1, 10);
      return 0;
    case kWmExitSizeMove:
      if (own) window_kill_timer(s, window, 1);
      // The move may have ended on a display with another refresh rate.
      presenter_refresh_period(view);
      return 0;
    case kWmMouseLeave:
      w->own_tracking = 0;
      dock(view, kDockLeave, 0, 0, time);
      return 0;
    case kWmDpiChanged:
      dpi_changed(view, wparam, lparam);
      return 0;
    case kWmEraseBkgnd:
      return 1;
    default:
      return otherwise();
  }
}

// Offers a message to the command bar. True means it was taken and *result is the answer for the
// system. While the bar is closed, little more than its opening keys is taken; while open, it
// takes key presses and text, but lets moves, the wheel and window messages through.
bool window_palette_input(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam, int64_t time,
                          int64_t* result) {
  ViewWindow* w = &view->win;
  *result = 0;
  if (message == kWmUniChar && wparam == kUnicodeNoChar) {
    *result = w->palette_enabled.load(std::memory_order_acquire) != 0 ? 1 : 0;
    return true;
  }
  if (message == kWmImeSetContext && own_thread(view)) {
    *result = window_default_proc(w->system, w->window, message, wparam,
                                  int64_t(lparam) & ~kImeShowUiCompositionWindow);
    return true;
  }
  PaletteState* p = w->palette;
  const uint32_t m = w->modifiers;
  const bool ctrl = (m & kModifierCtrl) != 0, alt = (m & kModifierAlt) != 0;
  if (!palette_open_now(view)) {
    // Taking the character that opens the bar keeps the slash out of its line. If the bar cannot
    // open, the message goes on as unhandled.
    if (message == kWmChar && wparam == '/') return window_open_palette(view);
    // With the bar missing or disabled the test fails, and F and K keep their ordinary meaning in
    // key_down.
    if (message == kWmKeyDown && ctrl && !alt && (wparam == 'F' || wparam == 'K') && p != nullptr &&
        w->palette_enabled.load(std::memory_order_acquire) != 0) {
      if (first_press(lparam)) return window_open_palette(view);
      // Repeats of the opening key are taken too, so holding it does nothing further.
      return true;
    }
    return false;
  }
  switch (message) {
    case kWmKeyDown:
      switch (wparam) {
        case kVkEscape:
          window_close_palette(view);
          break;
        case kVkReturn:
          // A held Return submits once; its repeats are swallowed.
          if (first_press(lparam)) submit(view, time);
          break;
        case kVkBack:
          if (ctrl) {
            palette_delete_word(p, time);
          } else {
            palette_backspace(p, time);
          }
          break;
        case 'V':
          if (ctrl) paste(view, time);
          break;
        case kVkF11:
          if (first_press(lparam)) window_toggle_fullscreen(view);
          break;
        default:
          break;
      }
      // Keys without an editing meaning are taken as well, so typing an F into the line does not
      // toggle full screen.
      return true;
    case kWmChar:
      // Control characters are left out: Backspace and Return were handled as key presses, and
      // Ctrl+Backspace also sends character 127.
      if (wparam >= 32 && wparam != 127) palette_type_char(p, uint16_t(wparam), time);
      return true;
    case kWmUniChar:
      palette_insert_code_point(p, uint32_t(wparam), time);
      return true;
    case kWmImeStartComposition:
      window_place_ime(view);
      return true;
    case kWmImeEndComposition:
      palette_end_composition(p, time);
      return true;
    case kWmImeChar:
      // Swallowed because the committed text already comes with the composition message; typing it
      // here would double it.
      return true;
    case kWmImeComposition:
      // In threaded mode the texts travel in the ring record and apply_ime_record applies them.
      // Here they are read directly, committed text before the new composition.
      if (own_thread(view)) {
        uint16_t units[kImeReadUnits];
        uint32_t n = 0;
        if ((int64_t(lparam) & kGcsResultStr) != 0) {
          n = window_ime_string(w->system, w->window, true, units, kImeReadUnits);
          palette_insert_text(p, units, n, time);
        }
        if ((int64_t(lparam) & kGcsCompStr) != 0) {
          n = window_ime_string(w->system, w->window, false, units, kImeReadUnits);
          set_composition(p, units, n);
        }
        window_place_ime(view);
      }
      return true;
    case kWmLButtonDown: {
      float x = 0.0f, y = 0.0f;
      client_point(lparam, &x, &y);
      // A click outside closes the bar and goes no further, so it does not also press what lies
      // beneath.
      if (!palette_contains(p, x, y)) window_close_palette(view);
      return true;
    }
    default:
      return false;
  }
}

// Returns false, with the IME left alone, when the bar is missing, disabled or does not open. The
// IME is attached just while the bar is open, so that it does not take the player's shortcut keys
// at other times.
bool window_open_palette(PlayerView* view) {
  ViewWindow* w = &view->win;
  if (w->palette == nullptr || w->palette_enabled.load(std::memory_order_acquire) == 0) return false;
  if (!palette_open(w->palette, clock_now_100ns())) return false;
  if (own_thread(view)) {
    window_ime_associate(w->system, w->window, true);
  } else {
    window_post(w->system, w->window, kWindowMsgImeAssociation, 1, 0);
  }
  return true;
}

void window_close_palette(PlayerView* view) {
  ViewWindow* w = &view->win;
  if (!palette_open_now(view)) return;
  if (own_thread(view)) {
    // Cancelling comes first: once detached, the window's composition could no longer be reached.
    window_ime_cancel(w->system, w->window);
    window_ime_associate(w->system, w->window, false);
  } else {
    window_post(w->system, w->window, kWindowMsgImeAssociation, 2, 0);
  }
  palette_close(w->palette, clock_now_100ns());
}

// Tells the IME where the caret is, so that its candidate list opens beside the text. Called again
// after each IME text change, since the caret has moved by then.
void window_place_ime(PlayerView* view) {
  ViewWindow* w = &view->win;
  if (w->palette == nullptr) return;
  const PaletteTextRect caret = palette_text_rect(w->palette);
  // The caret's x in the line's raster; the bar's left edge while none is shown.
  const int32_t x = int32_t(float(caret.x) + palette_raster_caret_x(view->palette_text, w->palette));
  const int32_t top = caret.y, bottom = caret.y + int32_t(caret.height);
  if (own_thread(view)) {
    window_ime_place(w->system, w->window, x, top, x, bottom);
  } else {
    // Packs the place into one message: x goes through uint32_t to keep its bits without sign
    // extension, and top and bottom take 16 bits each.
    window_post(w->system, w->window, kWindowMsgImePlacement, uint64_t(uint32_t(x)),
                int64_t((uint64_t(uint16_t(bottom)) << 16) | uint16_t(top)));
  }
}

// Types a text into the bar one UTF-16 unit at a time, up to the count or the first 0, and returns
// how many units it consumed. The line has no line breaks, so tabs and line ends become spaces.
// Null arguments consume nothing.
uint32_t palette_insert_text(PaletteState* palette, const uint16_t* units, uint32_t count, int64_t time) {
  if (palette == nullptr || units == nullptr) return 0;
  uint32_t used = 0;
  for (; used < count && units[used] != 0; ++used) {
    uint16_t u = units[used];
    if (u == '\t' || u == '\n' || u == '\r') u = ' ';
    // A low surrogate completes the pending high one; a high one only waits.
    const bool typed = palette_type_char(palette, u, time) || (u >= 0xD800 && u < 0xDC00);
    // A refused unit ends the insertion just when the line is nearly full, with less than the 4
    // bytes left that the longest UTF-8 character needs: from 509 bytes on in a 512-byte line.
    // With more room the unit is skipped and the text goes on.
    if (!typed && palette->line_length > kPaletteLineBytes - 4) {
      ++used;
      break;
    }
  }
  // A high surrogate left at the end is forgotten, so it cannot join with a low one from a later
  // input.
  palette->pending_high = 0;
  return used;
}

// While the input lock is on, lets through non-input messages and messages posted by
// window_post_injected, and counts and drops the rest.
uint8_t input_lock_filter(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam) {
  ViewWindow* w = &view->win;
  if (w->input_lock.load(std::memory_order_acquire) == 0 || !is_input_message(message)) return kInputPass;
  for (InjectedInput& e : w->injected) {
    // The acquire pairs with the release in window_post_injected, so the slot's fields are
    // complete when used is seen set. A message has to match in all three values.
    if (e.used.load(std::memory_order_acquire) != 0 && e.message == message && e.wparam == wparam &&
        e.lparam == lparam) {
      // One slot admits one message; the same input posted twice holds two slots.
      e.used.store(0, std::memory_order_release);
      return kInputInjected;
    }
  }
  w->input_dropped.fetch_add(1, std::memory_order_relaxed);
  return kInputDrop;
}

// Posts a message that may pass the input lock, by noting it in a free slot first. Returns false
// without a window, when the post fails or when no slot is free.
bool window_post_injected(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam) {
  ViewWindow* w = &view->win;
  if (w->window == 0 || w->system == nullptr) return false;
  for (InjectedInput& e : w->injected) {
    if (e.used.load(std::memory_order_acquire) != 0) continue;
    e.message = message;
    e.wparam = wparam;
    e.lparam = lparam;
    e.used.store(1, std::memory_order_release);  // filled before the post makes it visible
    if (window_post(w->system, w->window, message, wparam, int64_t(lparam)) != kErrorSuccess) {
      // A message that was not posted must give its slot back; left set, it would later admit an
      // equal message from outside.
      e.used.store(0, std::memory_order_release);
      return false;
    }
    return true;
  }
  return false;
}

// Sets up the dock and the gesture callback. The callback is stored first, because the pointer
// event at the end can already produce a gesture.
void window_controls_init(PlayerView* view, int64_t duration, bool dock_pinned, GestureCallback callback,
                          void* context) {
  ViewWindow* w = &view->win;
  w->gesture = callback;
  w->gesture_context = context;
  if (w->dock != nullptr) {
    dock_init(w->dock, float(w->client_width), float(w->client_height), duration, dock_pinned, view->dpi_scale);
  }
  // Applied after dock_init because it writes into the dock's own state. Without a window system,
  // motion stays on.
  apply_reduced_motion(view, w->system != nullptr && !window_client_area_animation(w->system));
  // Starts the pointer outside the client area, so that no control counts as hovered before the
  // mouse first moves.
  dock(view, kDockMove, -100.0f, -100.0f, clock_now_100ns());
}

// Feeds the dock and passes on the gesture it answers with, if there is one. A disabled or missing
// dock ignores the input.
void controls_pointer_event(PlayerView* view, const DockInput& input) {
  ViewWindow* w = &view->win;
  if (view->dock_enabled == 0 || w->dock == nullptr) return;
  const GestureEvent g = dock_pointer_event(w->dock, input, w->dock_paused != 0);
  if (g.code != kGestureNone) controls_send_gesture(view, g);
}

// Hands a gesture to the callback and reflects the answer in the dock. No callback counts as a
// refusal. The callback gets a copy, so whatever it writes there does not reach the caller's event
// or the code tested below.
void controls_send_gesture(PlayerView* view, const GestureEvent& gesture) {
  ViewWindow* w = &view->win;
  GestureEvent copy = gesture;
  const bool done = w->gesture != nullptr && w->gesture(w->gesture_context, &copy);
  const uint8_t code = gesture.code;
  // For these codes the answer has no effect here: a refusal neither shows on the dock nor counts
  // as a failed seek.
  if ((code >= 4 && code <= 13) || code == kGestureSnapshot) return;
  if (!done) {
    if (w->dock != nullptr) dock_deny(w->dock);
    if (code == kGestureSeekExact) ++w->failed_exact_seeks;
  } else if (code == kGesturePause || code == kGestureResume) {
    // The paused state follows accepted gestures only, so a refused pause leaves the dock as it
    // was; the state is passed along with the next dock input.
    w->dock_paused = code == kGesturePause ? 1 : 0;
  }
}

}  // namespace media::render
