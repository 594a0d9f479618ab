// Window input: the window's messages turned into gestures for the player,
// input for the control dock, edits of the command bar and direct view
// changes (zoom, pan, rotation, level, crop, comparison).
//
// In window-thread mode the "media window" thread records input into a
// 64-record ring (window_proc_threaded, input_ring_push) and answers only
// sizing, hit-test, capture and IME messages itself; the presentation
// thread replays the ring through the same dispatcher (window_pump_messages).
// In own-thread mode the dispatcher runs inside the window procedure. The
// input lock lets only registered injected input through, so that scripted
// input is not disturbed by a real mouse or keyboard.
//
// Threads: the window thread runs window_proc_threaded and input_ring_push
// and frees matched injected entries in input_lock_filter; every other
// function runs on the presentation thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/platform/window/window_system.h"
#include "engine/render/command_palette.h"
#include "engine/render/control_dock.h"

namespace media::render {

struct PlayerView;

// One record of the input ring (64 records; producer the window thread,
// consumer the presentation thread, SpscRing's protocol).
inline constexpr uint32_t kInputRingRecords = 64;
inline constexpr uint32_t kInputTextUnits = 64;
struct InputEventRecord {
  uint32_t message;
  uint64_t wparam;
  uint64_t lparam;  // 0 for WM_DPICHANGED, WM_SETTINGCHANGE, WM_DISPLAYCHANGE
  int64_t time;     // engine clock when recorded, 100 ns
  uint32_t modifiers;  // kModifier* when recorded
  uint32_t result_length;       // units in result_text
  uint32_t composition_length;  // units in composition_text
  uint16_t result_text[kInputTextUnits];       // GCS_RESULTSTR
  uint16_t composition_text[kInputTextUnits];  // GCS_COMPSTR
};
static_assert(std::is_standard_layout_v<InputEventRecord>);
static_assert(offsetof(InputEventRecord, time) == 24 && offsetof(InputEventRecord, result_text) == 44);
static_assert(sizeof(InputEventRecord) == 304 && sizeof(InputEventRecord) % 8 == 0);
// The ring's block: SpscRing's header and the records.
inline constexpr uint64_t kInputRingBlockBytes = 256 + uint64_t(kInputRingRecords) * sizeof(InputEventRecord);

inline constexpr uint32_t kModifierCtrl = 1;
inline constexpr uint32_t kModifierAlt = 2;
inline constexpr uint32_t kModifierShift = 4;

// What the window hands the control dock. Kinds as DockEventKind.
using DockInput = DockEvent;

// The window's own gestures beyond the dock's (GestureCode 1..5).
inline constexpr uint8_t kGestureChapter = 6;       // argument -1 / +1
inline constexpr uint8_t kGestureAdjacentFile = 7;  // argument -1 / +1
inline constexpr uint8_t kGestureSpeedStep = 8;     // argument -1 / +1
inline constexpr uint8_t kGestureFrameStep = 9;     // argument -1 / +1
inline constexpr uint8_t kGestureLoopKey = 10;
inline constexpr uint8_t kGestureStatistics = 11;
inline constexpr uint8_t kGestureNightMode = 12;
inline constexpr uint8_t kGestureBookmark = 13;     // argument 1 pins the frame, 0 a bookmark
inline constexpr uint8_t kGestureTracking = 14;
inline constexpr uint8_t kGestureNextTarget = 15;
inline constexpr uint8_t kGestureSnapshot = 16;

// The player's interfaces, set by the open (each with its context; null: none).
// Gesture (`player_on_gesture`): whether the player carried it out.
using GestureCallback = bool (*)(void* context, const GestureEvent* gesture);
// Command bar submit (`command_bar_submit`): the typed line, borrowed for the
// call; true when the command was carried out.
using SubmitCallback = bool (*)(void* context, const char* utf8, uint32_t length);
// Command bar preview (`command_bar_preview`): a hint number and the match count.
using PreviewCallback = uint8_t (*)(void* context, const char* utf8, uint32_t length, uint32_t* matches);
// Key hook of the open configuration: every first key press, before the key map.
using KeyHook = void (*)(void* context, uint32_t vk);
// Modal-loop pass: keeps presenting while the user drags or sizes the window.
using ModalPass = void (*)(void* context);
// A status text for the toast (copied by the callee): UTF-8, icon, tone, hold in seconds.
using StatusShow = void (*)(void* context, const char* utf8, uint32_t length, uint8_t icon, uint8_t tone,
                            float hold);

// One entry of the injected-input table: input that passes the lock once.
struct InjectedInput {
  uint32_t message;
  uint64_t wparam;
  uint64_t lparam;
  std::atomic<uint8_t> used;  // presentation thread sets it (release) after filling; window thread frees it
};

inline constexpr uint32_t kInjectedInputs = 16;

// Input lock answers.
inline constexpr uint8_t kInputDrop = 0;
inline constexpr uint8_t kInputInjected = 1;  // dispatched without TranslateMessage
inline constexpr uint8_t kInputPass = 2;

// Ctrl 1, Alt 2, Shift 4 from the calling thread's key state.
uint32_t input_modifiers(platform::WindowSystem* system);

// Window thread: records the message (texts cut to 64 units) and sets
// `input_event`; a full ring drops it and counts `input_ring_dropped`.
void input_ring_push(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam,
                     const uint16_t* result_text, uint32_t result_length, const uint16_t* composition_text,
                     uint32_t composition_length);

// 1 while the window is open, 0 once `close_requested` is set. Once per run-loop pass.
uint32_t window_pump_messages(PlayerView* view);

// The window procedure's body in window-thread mode (window thread).
int64_t window_proc_threaded(PlayerView* view, platform::WindowHandle window, uint32_t message, uint64_t wparam,
                             int64_t lparam);

// The dispatcher (presentation thread in both modes): the message's result.
int64_t window_input_dispatch(PlayerView* view, platform::WindowHandle window, uint32_t message, uint64_t wparam,
                              int64_t lparam, int64_t time);

// The command bar's share of the input: whether it consumed the message.
bool window_palette_input(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam, int64_t time,
                          int64_t* result);
bool window_open_palette(PlayerView* view);
void window_close_palette(PlayerView* view);
void window_place_ime(PlayerView* view);
// Types units until a 0 unit (tab, line feed, return as spaces); stops at a
// full line. The units consumed.
uint32_t palette_insert_text(PaletteState* palette, const uint16_t* units, uint32_t count, int64_t time);

// kInputDrop, kInputInjected or kInputPass (window thread in window-thread
// mode, the presentation thread's own pump otherwise).
uint8_t input_lock_filter(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam);
// Posts input that passes the lock once: false without a window, with a full
// table or a failed post.
bool window_post_injected(PlayerView* view, uint32_t message, uint64_t wparam, uint64_t lparam);

// Stores the gesture callback, lays the dock out for the client size with the
// duration and pin, reads the reduced-motion setting and moves the dock's
// pointer away (-100, -100).
void window_controls_init(PlayerView* view, int64_t duration, bool dock_pinned, GestureCallback callback,
                          void* context);
// The dock turns the input into a gesture, which goes to the callback.
void controls_pointer_event(PlayerView* view, const DockInput& input);
// A gesture straight to the callback, then the dock's bookkeeping of its answer.
void controls_send_gesture(PlayerView* view, const GestureEvent& gesture);

}  // namespace media::render
