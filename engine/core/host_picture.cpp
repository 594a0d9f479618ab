/*
 * Takes one picture held in a session slot through rendering, tracking and delivery, then measures
 * it. host_process_picture drives the sequence and calls host_publish_frame last. Both find the
 * pixels through host_visible_planes, where a null luma pointer means there are no planes to read;
 * the picture is still delivered then, with its luma measurements left at -1. The luma grid, its
 * epoch and the scene cut state carry over between pictures.
 */
#include "engine/core/host_picture.h"

#include <cmath>
#include <cstring>

#include "engine/core/host_gpu_video.h"
#include "engine/core/host_step.h"
#include "engine/core/host_tracking.h"
#include "engine/core/host_view.h"

namespace media::core {

namespace {

// Luma bytes are scaled to 0..1023 before they are compared: 100 to 103 becomes 401 to 413, a step
// of 12 that does not count, while 104 becomes 417, a step of 16 that does.
constexpr uint32_t kGridChange = 13;  // 10-bit steps that count as a changed point

}  // namespace

HostVisiblePlanes host_visible_planes(const HostSession* s, const HostFrameSlot* slot) {
  // A slot without planes still reports the display size, so callers test y, not the size, before
  // reading.
  HostVisiblePlanes p{nullptr, nullptr, nullptr, 0, 0, s->display_width, s->display_height};
  if (!slot->planes_decoded || slot->plane_y == nullptr) return p;
  const uint32_t stride = s->coded_width;
  p.luma_stride = stride;
  p.chroma_stride = stride / 2;
  // Crop offsets count luma samples and chroma is halved both ways. With stride 1920, crop_top 8
  // and crop_left 4, y starts 15364 bytes in and u starts 960 * 4 + 2 = 3842. The 64-bit factor
  // keeps the row product from wrapping.
  p.y = slot->plane_y + uint64_t{stride} * s->crop_top + s->crop_left;
  p.u = slot->plane_u + uint64_t{stride / 2} * (s->crop_top / 2) + s->crop_left / 2;
  p.v = slot->plane_v + uint64_t{stride / 2} * (s->crop_top / 2) + s->crop_left / 2;
  return p;
}

void host_process_picture(HostSession* s, HostFrameSlot* slot, uint32_t flags, int64_t host_time) {
  slot->waiting = 0;
  if (slot->gpu_output_held) {
    const engine::HostGpuView view{slot->pts, slot->epoch, s->view_zoom, s->view_center_x, s->view_center_y};
    // The active flag is tested first because host_gpu may be null when the session decodes
    // without the adapter.
    if (s->gpu_decoding_active && s->config.host_gpu->render_output(slot->gpu_picture, &view)) {
      flags |= kHostPictureRendered;
    }
    slot->gpu_output_held = 0;
  }
  s->shown_slot = static_cast<int32_t>(slot - s->slots);
  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  // Stabiliser rates, target tracking, motion flow, level and crop,
  // vibrometry and the event camera join here, on the visible luma, and
  // looking at sound and the active subtitle after them.
  if (planes.y != nullptr) host_tracking_update(s, slot);
  host_look_at_sound(s, slot->pts);
  const int64_t media_time = host_media_time(s, host_time);

  HostPicture picture;
  picture.pts = slot->pts;
  picture.duration = slot->duration;
  picture.generation = slot->epoch;
  picture.sequence = ++s->picture_sequence;
  picture.width = planes.width;
  picture.height = planes.height;
  picture.plane_y = planes.y;
  picture.plane_u = planes.u;
  picture.plane_v = planes.v;
  picture.stride_y = planes.luma_stride;
  picture.stride_uv = planes.chroma_stride;
  picture.planes_valid = planes.y != nullptr ? 1 : 0;
  // Set only when neither CPU planes nor GPU decoding supply the picture, a host decoder is
  // configured and the input is not a sensor.
  picture.host_decoded =
      planes.y == nullptr && !s->gpu_decoding_active && s->config.video_decoder_thunk != nullptr && !s->sensor_mode
          ? 1
          : 0;
  picture.first_after_start = (flags & kHostPictureFirstAfterStart) != 0 ? 1 : 0;
  picture.tracking = 0;
  picture.rendered = (flags & kHostPictureRendered) != 0 ? 1 : 0;
  picture.zoom = s->view_zoom;
  picture.center_x = s->view_center_x;
  picture.center_y = s->view_center_y;
  picture.subtitle_text = nullptr;
  picture.banner_text = s->banner[0] != '\0' && media_time < s->banner_until ? s->banner : nullptr;
  picture.stabilization_roll = 0.0f;
  picture.quarter_turns = 0;
  picture.mirrored = 0;
  picture.level_roll = 0.0f;
  picture.fill_scale = 1.0f;
  ++s->pictures_delivered;
  ++s->pictures_shown;
  if (s->config.picture_thunk != nullptr) s->config.picture_thunk(s->config.picture_context, &picture);
  host_publish_frame(s, slot, host_time);
}

void host_publish_frame(HostSession* s, const HostFrameSlot* slot, int64_t host_time) {
  // With no consumer nothing is measured either, so the grid and the scene cut state stay as they
  // were.
  if (s->frame_ring.header == nullptr && s->config.frame_thunk == nullptr) return;
  MediaFrameInfo r;
  r.pts = slot->pts;
  r.time = host_time;
  r.sequence = 0;
  r.generation = slot->epoch;
  r.luma_mean = -1.0f;
  r.luma_peak = -1.0f;
  r.changed = -1.0f;
  r.frame_flags = 0;
  r.scene_cut = -1;

  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  // Sampling starts at offset 4, so sides above 4 guarantee at least one point and a nonzero count
  // for the divisions below.
  if (planes.y != nullptr && s->luma_grid != nullptr && planes.width > 4 && planes.height > 4) {
    // Points are compared only within one epoch; the first picture of a new epoch just refills the
    // grid and reports changed as -1.
    const bool compare = s->luma_grid_previous && s->luma_grid_epoch == slot->epoch;
    const uint32_t columns = (planes.width + 7) / 8;
    uint64_t sum = 0;
    uint32_t peak = 0, count = 0, changed = 0;
    for (uint32_t y = 4, j = 0; y < planes.height; y += 8, ++j) {
      const uint8_t* row = planes.y + uint64_t{y} * planes.luma_stride;
      for (uint32_t x = 4, i = 0; x < planes.width; x += 8, ++i) {
        const uint32_t value = (uint32_t{row[x]} * 1023 + 127) / 255;
        uint16_t* point = &s->luma_grid[columns * j + i];
        if (compare && (value > *point ? value - *point : *point - value) >= kGridChange) ++changed;
        *point = static_cast<uint16_t>(value);
        sum += value;
        peak = value > peak ? value : peak;
        ++count;
      }
    }
    r.luma_mean = static_cast<float>(static_cast<double>(sum) / count / 1023.0);
    r.luma_peak = static_cast<float>(peak) / 1023.0f;
    r.changed = compare ? static_cast<float>(changed) / static_cast<float>(count) : -1.0f;
    r.frame_flags |= kHostFrameLumaMeasured;
    s->luma_grid_epoch = slot->epoch;
    s->luma_grid_previous = 1;
    int64_t cut = 0;
    if (player::scene_cut_feed(&s->scene_cut, slot->pts, r.luma_mean, 0, &cut)) {
      r.frame_flags |= kHostFrameSceneCut;
      r.scene_cut = cut;
    }
  }

  const bool band = s->speech_presence >= 0.0f && s->loudest_band < 10;
  r.speech_presence = s->speech_presence;
  // Bands are octaves up from 31.5 Hz: band 5 gives 31.5 * 32 = 1008 Hz.
  r.band_hz = band ? 31.5f * std::ldexp(1.0f, static_cast<int>(s->loudest_band)) : -1.0f;
  r.band_db = band ? s->loudest_band_db : -144.0f;
  r.band_index = s->loudest_band;

  // Numbered before the ring is tried, so a dropped record leaves a gap in the ring's sequence
  // while the callback still receives it.
  r.sequence = ++s->publish_sequence;
  if (s->frame_ring.header != nullptr) {
    void* place = spsc_ring_reserve(&s->frame_ring);
    if (place == nullptr) {
      ++s->frame_records_dropped;
    } else {
      std::memcpy(place, &r, sizeof r);
      spsc_ring_commit(&s->frame_ring);
    }
  }
  if (s->config.frame_thunk != nullptr) s->config.frame_thunk(s->config.frame_context, &r);
}

}  // namespace media::core
