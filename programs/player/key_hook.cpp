#include "programs/player/key_hook.h"

#include <cmath>

#include "engine/player/player_events.h"
#include "engine/player/player_session.h"
#include "programs/player/harness_measurements.h"

namespace media::program {

namespace {

// The control operations of player_apply_control.
constexpr uint32_t kControlVolume = 3;
constexpr uint32_t kControlMute = 4;
// Tokens of the hook's controls, apart from any a script might use.
constexpr uint32_t kKeyHookToken = 0x4B000000u;

void post(const KeyHookControls* c, uint32_t operation, double value) {
  // The session takes controls only while open; a full ring drops the key
  // (the window keeps no backlog of presses either).
  if (c->session != nullptr && c->session->commands.header != nullptr) {
    player::player_post_control(c->session, operation, value, kKeyHookToken | operation);
  }
}

uint8_t modifiers_of(const KeyHookControls* c) {
  if (c->modifiers_override != nullptr) return *c->modifiers_override;
  return c->session != nullptr ? uint8_t(c->session->view.win.modifiers) : 0;
}

float session_volume(const KeyHookControls* c) { return c->session != nullptr ? c->session->volume : 1.0f; }
uint32_t session_muted(const KeyHookControls* c) { return c->session != nullptr && c->session->muted > 0 ? 1u : 0u; }

// The volume a step starts from: the hook's own while the session shows
// either it or what it showed at the last step, else the session's.
float volume_base(KeyHookControls* c) {
  const float now = session_volume(c);
  const float own = c->volume.load(std::memory_order_relaxed);
  const float base = now != own && now != c->session_volume_seen ? now : own;
  c->session_volume_seen = now;
  return base;
}

uint32_t muted_base(KeyHookControls* c) {
  const uint32_t now = session_muted(c);
  const uint32_t own = c->muted.load(std::memory_order_relaxed);
  const uint32_t base = now != own && now != c->session_muted_seen ? now : own;
  c->session_muted_seen = now;
  return base;
}

}  // namespace

void key_hook_controls_attach(KeyHookControls* c, player::PlayerSession* session) {
  c->session = session;
  c->dialogue_mode = session != nullptr ? &session->audio.key_clarity : nullptr;
  c->binaural = session != nullptr ? &session->audio.key_binaural : nullptr;
  c->session_volume_seen = session_volume(c);
  c->session_muted_seen = session_muted(c);
  c->volume.store(c->session_volume_seen, std::memory_order_relaxed);
  c->muted.store(c->session_muted_seen, std::memory_order_relaxed);
}

void key_hook_controls_init(KeyHookControls* c, player::PlayerSession* session) {
  key_hook_controls_attach(c, session);
  c->modifiers_override = nullptr;
}

float key_volume_step(float volume, bool up) {
  // std::round rounds halves away from zero.
  const double steps = std::round(double(volume) * 20.0) + (up ? 1.0 : -1.0);
  const double v = steps / 20.0;
  return float(v < 0.0 ? 0.0 : v > 2.0 ? 2.0 : v);
}

void player_key_hook(void* context, uint32_t virtual_key) {
  auto* c = static_cast<KeyHookControls*>(context);
  if (c == nullptr) return;
  switch (virtual_key) {
    case kKeyDialogue:
      if (c->dialogue_mode != nullptr) {
        c->dialogue_mode->store((c->dialogue_mode->load(std::memory_order_relaxed) + 1) % 4, std::memory_order_relaxed);
      }
      break;
    case kKeyBinaural:
      if (c->binaural != nullptr && modifier_held(modifiers_of(c), 16)) {
        c->binaural->store(c->binaural->load(std::memory_order_relaxed) != 0 ? 0 : 1, std::memory_order_relaxed);
      }
      break;
    case kKeyVolumeUp:
    case kKeyVolumeDown: {
      const float v = key_volume_step(volume_base(c), virtual_key == kKeyVolumeUp);
      c->volume.store(v, std::memory_order_relaxed);
      post(c, kControlVolume, double(v));
      break;
    }
    case kKeyMute: {
      const uint32_t m = muted_base(c) != 0 ? 0 : 1;
      c->muted.store(m, std::memory_order_relaxed);
      post(c, kControlMute, double(m));
      break;
    }
    default:
      break;
  }
}

}  // namespace media::program
