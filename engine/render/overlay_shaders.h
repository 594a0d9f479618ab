// The overlay programs on the GPU: the Hud, Status, Palette and Visual pixel
// programs (kernels/overlay_body.h) with the full-screen vertex program, the
// dock's pipeline and draw, and the pipeline and draw of the two text
// overlays, whose CPU side (upload slots, constants, scissor) is
// text_raster's. Every overlay draws one full-screen triangle clipped by a
// scissor; the dock and the text overlays blend premultiplied colour over
// the target, the audio visual (audio_visual.h) replaces it.
//
// Threads: the presentation thread, which owns the pipelines and records
// into its command list.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/render/overlay_blocks.h"

namespace media::render {

enum OverlayProgram : uint8_t {
  kOverlayHud = 0,
  kOverlayStatus = 1,
  kOverlayPalette = 2,
  kOverlayVisual = 3,
};
inline constexpr uint32_t kOverlayPrograms = 4;

// The program for a SIMD level (platform::SimdLevel; a level the build lacks
// falls back to a lower form), by number or by its name ("hud", "status",
// "palette", "visual"). Null for an unknown program or name. Static storage.
const platform::GpuPixelKernel* overlay_pixel_kernel(uint32_t program, uint32_t simd_level);
const platform::GpuPixelKernel* overlay_pixel_kernel_named(const char* name, uint32_t simd_level);
// One full-screen triangle from the vertex index: the blit's, whose texture
// coordinates the overlay programs leave unread (they use the pixel position).
const platform::GpuVertexKernel* overlay_vertex_kernel();

// A root signature and the pipeline made with it. Zero is "not created".
struct OverlayPipeline {
  platform::GpuRootSignature* root;          // one reference
  platform::GpuGraphicsPipeline* pipeline;   // one reference
};

void overlay_pipeline_init(OverlayPipeline* pipeline);

// A pipeline of overlay `program` (this processor's form) with the full-screen
// vertex program over a root signature of `parameters`, into R8G8B8A8 with
// `blend` (platform::GpuBlendMode). kHrOk; kHrInvalidArg without a pipeline
// record or device, when already created, or for an unknown program; or the
// device's failure: the root signature is released again when the pipeline
// state cannot be made, so nothing is kept.
uint32_t overlay_pipeline_create(OverlayPipeline* pipeline, platform::GpuDevice* device,
                                 const platform::GpuRootParameter* parameters, uint32_t parameter_count,
                                 uint32_t program, uint8_t blend);

// The dock's pipeline: b0 32 constants (Hud), b1 16 (Marks), b2 16
// (Bookmarks), premultiplied blending into R8G8B8A8, with the program of
// this processor's SIMD level. kHrOk; kHrInvalidArg without a device or
// when already created; or the device's failure (nothing is kept then).
uint32_t hud_pipeline_create(OverlayPipeline* pipeline, platform::GpuDevice* device);

// A text overlay's pipeline (kOverlayStatus or kOverlayPalette): b0 24
// constants, t0 a root shader resource view (the coverage), premultiplied
// blending into R8G8B8A8. Results as hud_pipeline_create, and kHrInvalidArg
// for another program.
uint32_t text_overlay_pipeline_create(OverlayPipeline* pipeline, platform::GpuDevice* device, uint32_t program);

// Releases the pipeline state, then the root signature; harmless when
// nothing is held. Serves every overlay pipeline.
void overlay_pipeline_release(OverlayPipeline* pipeline);

// Where a draw goes: slot `rtv_index` of an RTV heap holding a view of an
// R8G8B8A8 target of `width` x `height`.
struct OverlayTarget {
  platform::GpuCommandList* list;
  platform::GpuDescriptorHeap* rtv_heap;
  uint32_t rtv_index;
  uint32_t width, height;
};

// The dock's scissor: its panel grown by 56 x 40 units, floored and ceiled,
// clipped to the target (empty when right <= left or bottom <= top).
platform::GpuRect hud_scissor(const Hud& hud, uint32_t width, uint32_t height);

// Records the dock: viewport the whole target, the dock's scissor, the
// three blocks (null marks or bookmarks draw no ticks) and one triangle.
// False (nothing recorded) without a pipeline, target or list, or with an
// empty scissor.
bool hud_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const Hud& hud, const Marks* marks,
              const Bookmarks* bookmarks);

// Records a text overlay: viewport the whole target, `scissor` clipped to
// it, the 24 constants (Status or Palette), the coverage root view at
// `coverage_offset` bytes into `coverage` (an upload buffer of the
// coverage slots) and one triangle. False (nothing recorded) without a
// pipeline, target, list or coverage buffer, or with an empty scissor.
bool text_overlay_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const void* constants,
                       platform::GpuResource* coverage, uint64_t coverage_offset, const platform::GpuRect& scissor);

// The shared part of every overlay draw: pipeline and signature, viewport
// over the whole target, `scissor` clipped to it, the render target and the
// topology; the caller then sets its constants and draws. False when the
// clipped scissor is empty or an argument is missing.
bool overlay_draw_begin(const OverlayPipeline* pipeline, const OverlayTarget& target, platform::GpuRect scissor);

}  // namespace media::render
