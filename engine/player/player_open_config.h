// PlayerOpenConfig: how a player session is opened and run. The player
// program fills one from its options and its test mode, the C interface from
// its engine configuration; both start from open_config_init.
//
// player_open takes a copy, reads most fields while it opens and keeps the
// copy in the session for the run loop, the worker and the window; changing
// the caller's record after the open has no effect. Pointers are borrowed:
// what they point to must outlive the session (the program points at its
// argument strings, its static scripts and buffers).
//
// Flags are u8, 0 off and 1 on. Paths, header lines and language codes are
// UTF-8, NUL-terminated; key texts are UTF-16. The record crosses no thread
// while it changes (the session's copy is written before the threads start)
// and no binary interface, so no size is pinned.
#pragma once
#include <atomic>
#include <cstdint>

struct MediaFrameInfo;

namespace media::voice {
struct SpeechRenderer;
}

namespace media::player {

struct ResumeTable;

// A command text (UTF-8, NUL-terminated; null counts as empty) due
// `time_ms` after the start of playback. Entries are in ascending time order.
struct ScriptStep {
  uint64_t time_ms;
  const char* text;
};

// Characters (UTF-16, 0-terminated) typed into the window one after another
// `time_ms` after the start of playback: '/' opens the command bar, 13
// submits it, 27 closes the bar or the window, 8 deletes, 0x1C and 0x1D are
// Ctrl+Left and Ctrl+Right (previous and next file). Ascending time order.
struct KeyStep {
  uint64_t time_ms;
  const uint16_t* text;
};

// Called by the window for each first key press (not an auto-repeat) the
// window did not use itself, on the thread that pumps the window.
using PlayerKeyHook = void (*)(void* context, uint32_t virtual_key);
// Called by the run loop for each picture it presented (the C interface's
// frame callback); the record is borrowed for the call.
using PlayerFrameCallback = void (*)(void* context, const MediaFrameInfo* frame);

struct PlayerOpenConfig {
  uint8_t show_window;             // 1: show the window once created (0: hidden)
  uint8_t activate_window;         // 1: show it activated (never so with a parent window)
  uint8_t lock_input;              // only input the engine injects reaches the window
  uint8_t isolation_scenario;      // input-isolation self-test
  uint32_t http_cache_bytes;       // the HTTP source's cache block; 0: 8,388,608 bytes
  const char* http_extra_headers;  // extra request header lines (LF or CR LF separated), or null;
                                   // a Range:, If-Match: or Host: line makes an HTTP open fail
  const std::atomic<uint8_t>* open_cancel_flag;  // polled (acquire) while an HTTP open waits; any thread sets it
  uint32_t run_limit_s;            // 0: none; else a run still going after it fails (stage 27)
  const char* subtitle_path;       // SubRip or WebVTT file, or null
  uint8_t builtin_captions;        // the built-in multilingual WebVTT test captions instead of a file
  uint8_t overflow_captions;       // an oversized generated caption document (limits self-test)
  uint8_t resize_scenario;
  uint8_t surround_mode;           // 0 automatic, 1 5.1 passed through, 2 folded to stereo
  uint8_t neural;                  // neural 2x luma reconstruction on from the start
  uint8_t neural_scenario;
  uint8_t neural_reuse_scenario;
  uint8_t paused_quality_scenario;
  uint8_t quality_scenario;
  uint8_t surround_scenario;
  uint32_t underrun_at_ms;         // the worker starves the sound from this time after the start ...
  uint32_t underrun_for_ms;        // ... for this long (0: no underrun)
  uint8_t hiccup_scenario;
  uint32_t pause_at_ms;            // pause at this time after the start ...
  uint32_t pause_for_ms;           // ... and resume after this long (0: no schedule)
  uint8_t hud_scenario;
  uint8_t seek_scenario;
  uint8_t forward_continuation;    // a forward seek into pictures being decoded keeps decoding
  uint8_t seek_forward_scenario;
  uint8_t queue_seek;              // seeks queue behind the one in flight
  uint8_t seek_micro_scenario;
  uint8_t scrub_preview;           // keyframe previews while scrubbing
  uint8_t scrub_scenario;
  uint8_t longform_scenario;
  uint8_t dsp_scenario;
  uint8_t volume_scenario;
  const ScriptStep* command_script;  // read by the run loop while it runs; at most 16 are issued
  uint32_t command_count;
  const KeyStep* key_script;
  uint32_t key_count;
  PlayerKeyHook key_hook;          // null: none
  void* key_hook_context;
  const char* snapshot_folder;     // null: the engine's default folder
  uint8_t voice_source;            // 0 none, 1 microphone, 2 loopback of the output, 3 `voice_samples`
  const float* voice_samples;      // 16 kHz mono, replayed in real time as voice input
  uint32_t voice_sample_count;
  uint8_t wake_word_required;      // commands must follow the wake word
  uint32_t listen_window_ms;       // how long the wake gate listens after the wake word
  const char* wake_phrase;         // null: the built-in wake word
  const voice::SpeechRenderer* wake_renderer;  // speaks the wake phrase for its templates; null in the program
  uint8_t use_installed_voices;    // without a renderer, templates also from the installed voices
  uint8_t push_to_talk;
  const char* audio_language;      // preferred audio track language, or null
  const char* subtitle_language;   // preferred subtitle track language, or null
  const char* subtitle_file_language;  // the subtitle file's language when its cues have none; null: from its name
  // The run loop's self-test switches.
  uint8_t tracks_scenario;
  uint8_t chapters_scenario;
  uint8_t speed_scenario;
  uint8_t stabilize_scenario;
  uint8_t zoom_scenario;
  uint8_t rotation_scenario;
  uint8_t auto_horizon_scenario;
  uint8_t crop_bars_scenario;
  uint8_t zoom_live_scenario;
  uint8_t tracking_scenario;
  uint8_t next_target_scenario;
  uint8_t vibrometry_scenario;
  uint8_t saccade_scenario;
  uint8_t ab_loop_scenario;
  uint8_t telemetry_scenario;
  uint8_t bookmarks_scenario;
  uint8_t music_scenario;
  ResumeTable* resume_table;       // null: no resume; read by the open, stored into at the run's end
  uint32_t folder_index;           // files before this one in its folder (previous file possible)
  uint32_t folder_remaining;       // files after it (next file possible)
  uint64_t handover_window;        // window the folder's previous file gave away, or 0
  uint8_t handover_full_screen;
  int32_t handover_restore_rect[4];  // left, top, right, bottom to restore when leaving full screen
  uint32_t module_mask;            // engine modules, one bit each; 63 all six
  PlayerFrameCallback frame_callback;
  void* frame_callback_context;
  uint8_t wait_allowed;            // the threads may sleep on waitable timers; 0: they spin
  uint8_t long_idle_wait;          // with `wait_allowed`, an idle worker sleeps up to 250 ms
  uint32_t pace_spin_us;           // spin before a presentation deadline; the open limits it to 2,000
  uint8_t perception;
  uint8_t window_thread;           // the window has a thread of its own
  uint8_t window_stall_scenario;
  uint64_t parent_window;          // a host's window to draw in (C interface only), or 0
  uint32_t offscreen_width;        // non-zero: no window, the output texture ring
  uint32_t offscreen_height;
  uint8_t offscreen_format;        // 0 RGBA8, 1 RGB10A2, 2 RGBA16F; read only with `offscreen_width`

  // Further members the runtime reads; zero keeps the default behaviour.
  uint8_t sync_sample_seeks;       // seeks land on the sync sample instead of the asked picture
  uint32_t dock_options;           // bit 0: the control dock
  uint8_t forced_quality;          // quality mode 1 whatever `quality_mode` says
  uint8_t quality_mode;            // the view's starting quality mode (0 Auto)
  uint8_t conversion_mode;         // extra conversion pass on
  float conversion_strength;       // its strength, clamped to 0..1
};

// Sets every field to its default: a shown, activated window with forward
// continuation, queue seek and scrub preview on, a 450 us spin, perception
// and a window thread, waits allowed, all modules, the built-in wake word
// listening 4,000 ms, installed voices allowed; every pointer null, every
// count and every other field 0.
void open_config_init(PlayerOpenConfig& config);

}  // namespace media::player
