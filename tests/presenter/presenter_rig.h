// A presenter on the headless target (or offscreen on the output ring) with
// the helpers the presenter suites share: a view on the heap, hand-filled
// slots for pacing, a scripted audio clock, and a decode of a fixture
// through the landed session into the presenter.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_clock.h"
#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/platform/window/headless_target.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_convert.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_pass.h"
#include "tests/core/test_support.h"
#include "tests/tools/decode_loop.h"

namespace velio_test {

using namespace media;
using namespace media::platform;
using namespace media::render;

using media::test::before;
using media::test::wait_end;

inline std::string presenter_fixture(const std::string& name) {
  return std::string(VELIO_FIXTURE_DIR) + "/presenter/" + name;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ViewDeleter {
  void operator()(PlayerView* v) const {
    player_view_destroy(v);
    v->~PlayerView();
    ::operator delete(v);
  }
};
using ViewPtr = std::unique_ptr<PlayerView, ViewDeleter>;

inline ViewPtr make_view() {
  auto* v = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(v, nullptr);
  return ViewPtr(v);
}

struct PresenterRig {
  ViewPtr view = make_view();
  HeadlessTarget* target = nullptr;

  ~PresenterRig() {
    view.reset();  // the presenter goes before the target it presents to
    headless_target_destroy(&target);
  }

  // A presenter of a target_w x target_h target whose slots hold alloc_w x alloc_h.
  bool open(uint32_t target_w, uint32_t target_h, uint32_t alloc_w, uint32_t alloc_h, bool offscreen = false,
            uint8_t output_format = 0, uint32_t surfaces = 20) {
    PlayerView* v = view.get();
    v->offscreen = offscreen ? 1 : 0;
    v->output_format = output_format;
    v->target_width = target_w;
    v->target_height = target_h;
    v->alloc_width = alloc_w;
    v->alloc_height = alloc_h;
    v->decoder_surface_count = surfaces;
    if (!offscreen) {
      if (headless_target_create(target_w, target_h, &target) != kHrOk) return false;
      v->present_target = target;
    }
    return presenter_init_renderer(v);
  }

  // Slot s holds a picture of [pts, pts + duration) of the current generation, queued.
  void fill(uint32_t s, int64_t pts, int64_t duration, uint32_t width = 0, uint32_t height = 0) {
    PresentSlot& slot = view->slots[s];
    slot.in_use = 1;
    slot.frame = video::DecodedFrame{};
    slot.frame.pts = pts;
    slot.frame.duration = duration;
    slot.frame.epoch = view->generation;
    slot.frame.colour = 1u << 24 | 1u << 16 | 1u;
    slot.width = width != 0 ? width : view->alloc_width;
    slot.height = height != 0 ? height : view->alloc_height;
    uint32_t r[4] = {0, 0, slot.width, slot.height};
    for (uint32_t i = 0; i < 4; ++i) slot.crop[i] = slot.display_region[i] = slot.present_region[i] = r[i];
    ASSERT_EQ(presenter_queue_insert(&view->queue, pts, s), kQueueInserted);
  }

  // Waits (bounded) until the GPU has done everything submitted.
  bool idle() { return presenter_gpu_flush(view.get()); }

  // The store of the headless target once `shows` shows have arrived.
  bool shown_frame(uint64_t shows, std::vector<uint8_t>* out) {
    for (const auto end = wait_end(); before(end) && headless_target_show_count(target) < shows;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (headless_target_show_count(target) < shows) return false;
    out->assign(size_t(target->width) * target->height * 4, 0);
    return headless_target_copy_frame(target, out->data(), out->size(), nullptr, nullptr);
  }
};

// The audio clock anchored at engine time `engine` playing media time
// `media` at speed 1 for seek generation `generation`.
struct ScriptedClock {
  audio::AudioClock clock;
  ScriptedClock() {
    audio::AudioClockParams p = audio::audio_clock_engine_params();
    audio::audio_clock_init(&clock, &p);
  }
  bool anchor(int64_t engine, int64_t media, uint32_t generation) {
    audio::AudioSinkClock reading{0, 10000000, engine, 1, 0};
    return audio::audio_clock_anchor(&clock, &reading, media, generation, 1.0);
  }
  int64_t due(int64_t media, int64_t now) const {
    int64_t due = 0;
    uint32_t generation = 0;
    EXPECT_EQ(audio::audio_clock_time_of_media(&clock, media, now, &due, &generation), 0u);
    return due;
  }
};

// Presents slot `slot` now, completing it until shown or refused; the last result.
inline int32_t present_now(PlayerView* v, uint32_t slot) {
  int32_t r = presenter_present_slot(v, slot, clock_now_100ns());
  for (const auto end = wait_end(); before(end) && r == 1 && v->present_pending != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = presenter_complete_present(v, clock_now_100ns());
  }
  return r;
}

// Presents `slot` once its GPU work allows (the pass would try again); the last result.
inline int32_t present_when_ready(PlayerView* v, uint32_t slot) {
  int32_t r = 1;
  for (const auto end = wait_end(); before(end) && r == 1;) {
    r = present_now(v, slot);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

// Plays a fixture through the presenter: each decoded picture converted
// into a slot (the surface given back with the presenter's fence), the
// queue's head presented once more than `depth` are queued (and the rest at
// the end), `on_shown` called with each presented picture's pts.
struct PlayThrough {
  explicit PlayThrough(PresenterRig* r) : rig(r) {}
  PresenterRig* rig;
  uint32_t depth = 2;
  std::function<void(int64_t pts)> on_shown;
  uint32_t conversions = 0;
  int32_t last_error = 0;
  std::function<void(const video::DecodedFrame&)> before_convert;

  static bool opened(void* c, video::GpuDecoderSession* session) {
    auto* p = static_cast<PlayThrough*>(c);
    return presenter_register_decoder_surfaces(p->rig->view.get(), session);
  }

  bool present_head() {
    PlayerView* v = rig->view.get();
    uint32_t slot = v->queue.entries[v->queue.head].slot;
    int64_t pts = v->queue.entries[v->queue.head].pts;
    for (const auto end = wait_end(); before(end);) {
      int32_t r = present_now(v, slot);
      if (r == 0) {
        if (on_shown) on_shown(pts);
        return true;
      }
      if (r != 1) {
        last_error = r;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static bool frame(void* c, video::GpuDecoderSession* session, const video::DecodedFrame& f) {
    auto* p = static_cast<PlayThrough*>(c);
    PlayerView* v = p->rig->view.get();
    if ((f.flags & video::kFrameNotForOutput) != 0) {
      return video::gpu_decoder_hold_surface(session, video::SurfaceHold{f.surface_index, f.surface_generation,
                                                                         f.epoch, session->config.return_tag, 0});
    }
    if (p->before_convert) p->before_convert(f);
    video::ReturnedPicture back;
    int32_t r = 1;
    for (const auto end = wait_end(); before(end) && r == 1;) {
      r = presenter_render_frame(v, f, session, &back);
      if (r == 1) {
        if (v->queue.count > p->depth && !p->present_head()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (r != 0) {
      p->last_error = r;
      return false;
    }
    ++p->conversions;
    if (!video::gpu_decoder_hold_surface(session, back.hold)) return false;
    while (v->queue.count > p->depth) {
      if (!p->present_head()) return false;
    }
    return true;
  }

  static bool ended(void* c, video::GpuDecoderSession*) {
    auto* p = static_cast<PlayThrough*>(c);
    while (p->rig->view->queue.count > 0) {
      if (!p->present_head()) return false;
    }
    return p->rig->idle();
  }

  int run(const std::string& path, double seek = -1) {
    PlayerView* v = rig->view.get();
    DecodeLoopOptions o{nullptr, seek, "test_presenter", v->core.device, v->core.fence, v->decoder_surface_count,
                        this, opened, frame, ended, false};
    std::string p = path;
    o.path = p.c_str();
    return decode_loop_run(o);
  }
};

// Pictures uploaded by the test into a kind 2 decode session of w x h
// surfaces, converted offscreen into target_w x target_h slots.
struct UploadRig {
  uint32_t w, h;
  PresenterRig rig;
  core::Arena arena;
  video::GpuDecoderSession session;
  std::vector<uint8_t> luma = std::vector<uint8_t>(size_t(w) * h, 120);
  std::vector<uint8_t> chroma = std::vector<uint8_t>(size_t(w) * h / 2, 128);
  PlayerView* v = nullptr;

  explicit UploadRig(uint32_t width = 64, uint32_t height = 48, uint32_t target_w = 0, uint32_t target_h = 0,
                     bool offscreen = true)
      : w(width), h(height) {
    if (target_w == 0) target_w = w, target_h = h;
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, 16 << 20));
    EXPECT_TRUE(rig.open(target_w, target_h, target_w, target_h, offscreen, 0, 4));
    v = rig.view.get();
    video::gpu_decoder_config_defaults(&session);
    video::GpuDecoderConfig c = session.config;
    c.kind = video::kGpuKindUpload;
    c.coded_width = w;
    c.coded_height = h;
    c.surface_count = 4;
    c.bitstream_bytes = 65536;
    EXPECT_EQ(video::gpu_decoder_configure(&session, &arena, v->core.device, v->core.fence, c), video::kGpuOk);
    EXPECT_TRUE(presenter_register_decoder_surfaces(v, &session));
    presenter_set_generation(v, 1, 0, kPresenterTimeNone, false, 0);
  }
  ~UploadRig() {
    rig.idle();
    video::gpu_decoder_release(&session);
    core::arena_destroy(&arena);
  }

  video::DecodedFrame upload(int64_t pts, int64_t duration, uint32_t colour = 1u << 24 | 1u << 16 | 1u) {
    video::CpuPicture p{pts, duration, luma.data(), chroma.data(), w, w, w, h, colour, 0, 0, 0, 0, 1};
    video::DecodedFrame f{};
    video::GpuDecoderResult r = video::kGpuBusy;
    for (const auto end = wait_end(); before(end) && r == video::kGpuBusy;) {
      r = video::gpu_decoder_upload_picture(&session, p, &f);
      if (r == video::kGpuBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, video::kGpuSubmitted);
    return f;
  }

  // Converts, waiting while the presenter answers "not now" for its GPU work.
  int32_t convert(const video::DecodedFrame& f, video::ReturnedPicture* back) {
    int32_t r = 1;
    for (const auto end = wait_end(); before(end) && r == 1;) {
      r = presenter_render_frame(v, f, &session, back);
      if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
  }
};

// Largest difference and the share of values within `near` between two
// RGBA pictures (alpha left out).
struct Difference {
  int largest = 0;
  double within = 0;
};
inline Difference rgb_difference(const uint8_t* a, const uint8_t* b, size_t pixels, int near) {
  Difference d;
  size_t ok = 0;
  for (size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[i * 4 + c]) - int(b[i * 4 + c])));
    d.largest = std::max(d.largest, worst);
    ok += worst <= near ? 1 : 0;
  }
  d.within = pixels == 0 ? 1.0 : double(ok) / double(pixels);
  return d;
}

}  // namespace velio_test
