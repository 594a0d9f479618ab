/*
 * Turns the newest audio frame into the constant block for one draw. visual_feed_take copies the
 * visualiser's output into a feed, visual_constants moves the meters towards that feed and packs
 * the block, and audio_visual_draw records it. The meters carry state from one present to the
 * next, so visual_meters_init must run before the first fill.
 */
#include "engine/render/audio_visual.h"

#include <cmath>
#include <cstring>

#include "engine/audio/audio_visualiser.h"

namespace media::render {

using namespace platform;

uint32_t audio_visual_pipeline_create(OverlayPipeline* pipeline, GpuDevice* device) {
  const GpuRootParameter parameter{kRootConstants, 0, 0, 56, 0, nullptr};
  return overlay_pipeline_create(pipeline, device, &parameter, 1, kOverlayVisual, kBlendOff);
}

bool audio_visual_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const Visual& constants) {
  const GpuRect whole{0, 0, int32_t(target.width > 65536 ? 65536 : target.width),
                      int32_t(target.height > 65536 ? 65536 : target.height)};
  if (!overlay_draw_begin(pipeline, target, whole)) return false;
  gpu_cmd_set_graphics_root_constants(target.list, 0, 56, &constants, 0);
  gpu_cmd_draw_instanced(target.list, 3, 1, 0, 0);
  return true;
}

void visual_feed_take(VisualFeed* feed, const audio::AudioVisualiser& v) {
  static_assert(sizeof feed->band == sizeof v.band && sizeof feed->wave_min == sizeof v.waveform_min);
  feed->level = v.level;
  feed->peak = v.peak;
  std::memcpy(feed->band, v.band, sizeof feed->band);
  std::memcpy(feed->wave_min, v.waveform_min, sizeof feed->wave_min);
  std::memcpy(feed->wave_max, v.waveform_max, sizeof feed->wave_max);
}

void visual_meters_init(VisualMeters* meters) {
  for (float& b : meters->band) b = 0.0f;
  meters->level = 0.0f;
  meters->peak = 0.0f;
  meters->last = -1;
}

namespace {

// A meter rises to its target at once and falls towards it by `fall`.
float meter_step(float meter, float target, float fall) {
  if (target >= meter) return target;
  const float lowered = meter - fall;
  return lowered > target ? lowered : target;
}

uint32_t byte_of(float v) {
  const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN gives 0
  return uint32_t(std::lround(c * 255.0f));
}

// A signed waveform byte scaled by the gain, biased by 128 into 0..255.
uint32_t wave_byte(int8_t sample, float gain) {
  long v = std::lround(float(sample) * gain) + 128;
  if (v < 0) v = 0;
  if (v > 255) v = 255;
  return uint32_t(v);
}

}  // namespace

void visual_constants(VisualMeters* meters, const VisualFeed& feed, const VisualInputs& in, int64_t now, Visual* out) {
  constexpr int64_t kSecond = 10000000;
  double dt = 0.0;
  if (meters->last >= 0) {
    dt = double(now - meters->last) / double(kSecond);
    if (!(dt > 0.0)) dt = 0.0;
    // The cap limits the fall after a stall: however long the gap, a meter drops by at most 0.16
    // in one fill.
    if (dt > 0.1) dt = 0.1;
  }
  // The stored time never moves back, so a clock that steps back and recovers does not count the
  // same span twice.
  if (meters->last < 0 || now > meters->last) meters->last = now;
  const float fall = in.paused != 0 ? 0.0f : float(dt * 1.6);
  const float gain = in.gain > 0.0f && std::isfinite(in.gain) ? in.gain : 0.0f;
  const float db = gain > 0.0f ? 20.0f * std::log10(gain) : -1000.0f;
  // Bands are already logarithmic, so gain is added, not multiplied. A gain of 0.5 is about -6.02
  // dB and lowers each band by about 0.077.
  const float offset = db * 3.2692308f / 255.0f;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint8_t b = feed.band[i];
    float target = 0.0f;
    // A silent band stays at 0; otherwise a gain above 1 would lift it off the floor.
    if (b != 0) {
      target = float(b) / 255.0f + offset;
      if (target < 0.0f) target = 0.0f;
    }
    meters->band[i] = meter_step(meters->band[i], target, fall);
  }
  float level_target = feed.level + db / 60.0f;
  if (!(level_target > 0.0f)) level_target = 0.0f;
  meters->level = meter_step(meters->level, level_target, fall);
  meters->peak = meter_step(meters->peak, gain * feed.peak, fall);

  std::memset(out, 0, sizeof *out);
  out->size[0] = float(in.width);
  out->size[1] = float(in.height);
  const int64_t period = 3600 * kSecond;
  // Wrapping each hour keeps the float fine enough for smooth motion. The second remainder brings
  // a negative time into range.
  const int64_t wrapped = ((now % period) + period) % period;
  out->clockTime = float(double(wrapped) / double(kSecond));
  out->level = meters->level;
  out->peak = meters->peak;
  out->scale = in.dpi_scale;
  out->dim = in.paused != 0 ? 1.0f : (in.muted != 0 ? 0.6f : 0.0f);
  out->reserved = 0.0f;
  // Four bands share a word, lowest first: band 5 goes to bits 8 to 15 of word 1. The or relies on
  // the memset above.
  for (uint32_t i = 0; i < 32; ++i) out->bands[i >> 2] |= byte_of(meters->band[i]) << ((i & 3u) * 8);
  for (uint32_t c = 0; c < 80; ++c) {
    // Minimum in the low byte, maximum in the high byte, two columns to a word: column 3 fills the
    // upper half of word 1.
    const uint32_t column = wave_byte(feed.wave_min[c], gain) | (wave_byte(feed.wave_max[c], gain) << 8);
    out->wave[c >> 1] |= column << ((c & 1u) * 16);
  }
}

}  // namespace media::render
