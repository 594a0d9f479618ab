// The presenter's frame callback as the open set it, wrapped so that the
// audio clock is read on the presentation thread at each present: how many
// presents could be checked, how many came before their picture was due and
// by how much at most. Used by velio_play --frames and the run-loop suite.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/audio/audio_clock.h"
#include "engine/player/player_session.h"
#include "engine/render/player_view.h"

namespace media::test {

struct PresentCheck {
  void (*inner)(void*, const render::PresentedFrameInfo&);
  void* inner_context;
  player::PlayerSession* s;
  std::atomic<uint32_t> checked{0};
  std::atomic<uint32_t> early{0};
  std::atomic<int64_t> earliest{0};  // the most a picture came before its time (100 ns)
};

// A present more than this before its time counts as early: the pace spin
// lead (0.45 ms) and the clock's own reading tolerance allowed.
inline constexpr int64_t kPresentEarlyTolerance = 20000;

inline void present_check_frame(void* context, const render::PresentedFrameInfo& info) {
  auto* c = static_cast<PresentCheck*>(context);
  audio::AudioClockReading r{};
  // Pictures shown before the sound started have no clock to be due on.
  const int64_t start = c->s->playback_start.load();
  if (start != 0 && info.time >= start && audio::audio_clock_media_time_at(&c->s->audio_clock, info.time, &r) == 0 &&
      r.seek_generation == info.generation) {
    c->checked.fetch_add(1);
    const int64_t before_due = info.pts - r.media_time;
    if (before_due > c->earliest.load()) c->earliest.store(before_due);
    if (before_due > kPresentEarlyTolerance) c->early.fetch_add(1);
  }
  c->inner(c->inner_context, info);
}

// Call after a successful open, before the run loop starts.
inline void present_check_install(PresentCheck* c) {
  c->inner = c->s->view.frame_presented;
  c->inner_context = c->s->view.frame_presented_context;
  c->s->view.frame_presented = present_check_frame;
  c->s->view.frame_presented_context = c;
}

}  // namespace media::test
