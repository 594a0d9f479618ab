// The audio visual: in music mode the presenter fills the window with
// spectrum bands, a waveform strip and level and peak meters drawn by the
// Visual program over one full-screen triangle, blending off. This holds its
// pipeline and draw, and the step that turns the audio visualiser's newest
// frame into the Visual block with the meters' fall-off and dimming.
//
// Threads: the presentation thread.
#pragma once
#include <cstdint>

#include "engine/render/overlay_blocks.h"
#include "engine/render/overlay_shaders.h"

namespace media::audio {
struct AudioVisualiser;
}

namespace media::render {

// b0 56 constants (Visual), blending off, R8G8B8A8. kHrOk; kHrInvalidArg
// without a device or when already created; otherwise the device's failure
// (the root signature is released again when the pipeline state fails).
// Released with overlay_pipeline_release.
uint32_t audio_visual_pipeline_create(OverlayPipeline* pipeline, platform::GpuDevice* device);

// Records the visual over the whole target (viewport and scissor). False
// (nothing recorded) without a pipeline, target or list.
bool audio_visual_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const Visual& constants);

// The audio visualiser's finished frame as the view keeps it.
struct VisualFeed {
  float level;  // 0..1
  float peak;   // 0..1
  uint8_t band[32];
  int8_t wave_min[80];
  int8_t wave_max[80];
};

// Copies the visualiser's finished frame (its levels, bands and wave) into
// the feed; the thread that produced it hands it over as it clears `ready`.
void visual_feed_take(VisualFeed* feed, const audio::AudioVisualiser& visualiser);

// The meters behind the block: they rise at once and fall at 1.6 per second.
struct VisualMeters {
  float band[32];
  float level, peak;
  int64_t last;  // engine clock of the last fill; -1 before the first
};

void visual_meters_init(VisualMeters* meters);

// What the view knows at the present beside the feed.
struct VisualInputs {
  uint32_t width, height;  // the window's client size
  float dpi_scale;
  float gain;              // output volume as a linear gain, 0 when muted
  uint8_t paused;
  uint8_t muted;
};

// Fills `out` (every byte) for the present at `now` (engine clock, 100 ns)
// and advances the meters. While paused the meters hold; a `now` before the
// last fill counts as no time passed.
void visual_constants(VisualMeters* meters, const VisualFeed& feed, const VisualInputs& inputs, int64_t now,
                      Visual* out);

}  // namespace media::render
