// The player program's key hook: the four audio keys of the window (D
// dialogue clarity, Shift+S binaural, Up and Down the volume, M mute). The
// window calls it for every first key press it did not use itself, on the
// thread that pumps it; test 12 calls it from the main thread before the
// open.
//
// The four controls are single words of at most 32 bits, each written whole
// with a relaxed store and read whole with a relaxed load (no order between
// them); clarity and binaural live in the session, where the sound chain
// reads them before each block. Volume and mute reach the session's sound
// through its control ring (operations 3 and 4, carried out on the
// presentation thread): the program posts nothing else there, so the thread
// pumping the window is the ring's one producer. A step starts from the
// session's volume and mute, which the window's dispatcher (on the
// presentation thread) may read.
#pragma once
#include <atomic>
#include <cstdint>

namespace media::player {
struct PlayerSession;
}

namespace media::program {

inline constexpr uint32_t kKeyDialogue = 0x44;  // D
inline constexpr uint32_t kKeyBinaural = 0x53;  // S
inline constexpr uint32_t kKeyVolumeUp = 0x26;
inline constexpr uint32_t kKeyVolumeDown = 0x28;
inline constexpr uint32_t kKeyMute = 0x4D;      // M

struct KeyHookControls {
  player::PlayerSession* session;   // borrowed for the program's life; its controls take volume and mute
  // The hook's last volume and mute (posted, perhaps not yet carried out),
  // and the session's values as the hook last saw them: a session value
  // that moved to neither was set by someone else (a spoken command, the
  // command bar), and the next step starts from it.
  std::atomic<float> volume;        // linear, 0..2
  std::atomic<uint32_t> muted;
  float session_volume_seen;
  uint32_t session_muted_seen;
  // The session's sound keys, which the worker's chain reads (null without
  // a session): dialogue clarity 0 off, 1 light, 2 medium, 3 strong, and
  // binaural on or off.
  std::atomic<uint32_t>* dialogue_mode;
  std::atomic<uint32_t>* binaural;
  // Modifier state of the key message (bit 2 Shift); null reads the
  // session's window, which the pumping thread wrote for this message.
  const uint8_t* modifiers_override;
};

// Volume and mute as the session has them (1 and not muted without one);
// clarity and binaural are the session's (off in a new session).
void key_hook_controls_init(KeyHookControls* controls, player::PlayerSession* session);
// The controls follow another session (the folder session's next file),
// taking its volume and mute.
void key_hook_controls_attach(KeyHookControls* controls, player::PlayerSession* session);

// One 5 % step on the grid: clamp((round(volume x 20) +/- 1) / 20, 0, 2),
// halves rounded away from zero.
float key_volume_step(float volume, bool up);

// The hook itself (`PlayerOpenConfig::key_hook`); `context` is the
// program's KeyHookControls. Other keys do nothing.
void player_key_hook(void* context, uint32_t virtual_key);

}  // namespace media::program
