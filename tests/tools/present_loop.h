// The presentation loop velio_present and velio_snapshot share: a presenter
// on the headless target (or offscreen) fed by the decode loop, paced by an
// audio clock that follows the monotonic clock from the first picture on.
#pragma once
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/audio/audio_clock.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/window/headless_target.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_convert.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_pass.h"
#include "tests/tools/decode_loop.h"

namespace velio_test {

using namespace media;
using namespace media::render;

// Presentation order needs this many later pictures queued behind the head
// before it is shown (the streams the tests make reorder at most three).
inline constexpr uint32_t kReorderDepth = 4;
inline constexpr int kMaxIdleSteps = 200000;  // about 20 s of 0.1 ms waits without progress

struct Player {
  PlayerView* view = nullptr;
  platform::HeadlessTarget* target = nullptr;
  audio::AudioClock clock;
  uint8_t started = 0;
  int64_t start_time = 0;   // engine time of the first picture on screen
  int64_t start_media = 0;  // its display time
  int64_t anchor_time = 0;
  int64_t seek_target = kPresenterTimeNone;
  uint32_t generation = 1;
  const char* failure = nullptr;
  uint8_t stop_when_shown = 0;  // stop decoding once a picture is on screen
  uint8_t stopped = 0;
};

// The stand-in sound device: its position runs with the engine clock from
// the first picture on. A gap the clock takes for a discontinuity (the
// decode loop busy for a while) anchors it again where playback has got to.
inline void feed_clock(Player* p, int64_t now) {
  if (p->started == 0) {
    p->started = 1;
    p->start_time = now;
    p->start_media = p->view->ui_position;
  }
  audio::AudioSinkClock reading{0, 10000000, now, 1, 0};
  if (p->clock.anchored == 0) {
    audio::audio_clock_anchor(&p->clock, &reading, p->start_media + (now - p->start_time), p->generation, 1.0);
    p->anchor_time = now;
    return;
  }
  reading.device_position = uint64_t(now - p->anchor_time);
  audio::audio_clock_update(&p->clock, &reading);
}

// One pass, then a short sleep toward its wake deadline. False on failure.
// The sound starts with the first picture on screen, at its display time.
inline bool step(Player* p, bool end) {
  int64_t now = platform::clock_now_100ns();
  if (p->view->picture_shown != 0) feed_clock(p, now);
  int32_t r = presenter_pass(p->view, &p->clock, now, PresenterPassFlags{uint8_t(end ? 1 : 0), 0});
  if (r == 3 || r == 4) {
    p->failure = r == 4 ? "the device was removed" : "a present failed";
    return false;
  }
  int64_t wait = p->view->wake_deadline - platform::clock_now_100ns();
  std::this_thread::sleep_for(std::chrono::microseconds(wait > 20000 ? 2000 : (wait > 1000 ? wait / 10 : 100)));
  return true;
}

inline bool opened(void* context, video::GpuDecoderSession* session) {
  auto* p = static_cast<Player*>(context);
  if (!presenter_register_decoder_surfaces(p->view, session)) {
    p->failure = "the decoder's surfaces could not be bound";
    return false;
  }
  return true;
}

inline bool frame(void* context, video::GpuDecoderSession* session, const video::DecodedFrame& f) {
  auto* p = static_cast<Player*>(context);
  const video::SurfaceHold unused{f.surface_index, f.surface_generation, f.epoch, session->config.return_tag, 0};
  if (p->stop_when_shown != 0 && p->view->presented_count > 0) {
    p->stopped = 1;
    presenter_gpu_flush(p->view);  // nothing in flight reads the session's surfaces
    video::gpu_decoder_hold_surface(session, unused);
    return false;
  }
  if ((f.flags & video::kFrameNotForOutput) != 0) return video::gpu_decoder_hold_surface(session, unused);
  video::ReturnedPicture back;
  for (int i = 0; i < kMaxIdleSteps; ++i) {
    int32_t r = presenter_render_frame(p->view, f, session, &back);
    if (r == 0) return video::gpu_decoder_hold_surface(session, back.hold);
    if (r != 1) {
      p->failure = r == 4 ? "the device was removed" : "a conversion failed";
      return false;
    }
    if (!step(p, false)) return false;
  }
  p->failure = "the presenter took no picture for too long";
  return false;
}

inline bool ended(void* context, video::GpuDecoderSession*) {
  auto* p = static_cast<Player*>(context);
  for (int i = 0; i < kMaxIdleSteps && (p->view->queue.count > 0 || p->view->present_pending != 0); ++i) {
    if (!step(p, true)) return false;
  }
  if (p->view->queue.count > 0) {
    p->failure = "pictures were left in the queue";
    return false;
  }
  return presenter_gpu_flush(p->view);
}

}  // namespace velio_test
