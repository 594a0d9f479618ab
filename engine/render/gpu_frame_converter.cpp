/*
 * Converts pictures in CPU memory to RGBA through a ring of slots, each with its own command list,
 * upload and readback buffers and textures. A submission polls, takes the next slot in turn,
 * writes the planes into its mapped upload buffer, plans the geometry, and records the copy in,
 * the conversion and the copy back before it signals the fence. Polling compares that fence with
 * each slot's value to find finished pictures, and the latest one is handed out by pointer into
 * readback memory. Nothing here waits for the GPU except close; a picture that meets a busy slot
 * is dropped. A failure stays in last_hr and refuses further pictures until the converter is
 * opened again. The functions take no lock, so calls must not overlap.
 */
#include "engine/render/gpu_frame_converter.h"

#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_adapter.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"

namespace media::render {

using namespace platform;

namespace {

// Bounds the wait in close, so that a stalled GPU cannot block the caller without end.
constexpr uint32_t kCloseWaitMs = 5000;

// Only clears fields and releases nothing, so the objects must be gone first. The -1 in gpu_ms
// stands for "not measured", which an all-zero slot would report as 0 ms.
void slot_reset(ConverterSlot* s) {
  std::memset(s, 0, sizeof *s);
  s->info.gpu_ms = -1.0;
  s->info.time = -1;
}

// Nearest even value, with odd integers going up: 101 gives 102, 100.9 gives 100. Region edges
// stay even because one 4:2:0 chroma sample covers two luma pixels on each axis.
double round_even(double v) { return 2.0 * std::floor(v * 0.5 + 0.5); }

bool even_in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && (v & 1) == 0; }

// A quarter-turn or mirror: both diagonal entries +-1 and the others 0, or the reverse.
bool orientation_valid(const int32_t m[4]) {
  // Integer entries allow exact tests. Everything that passes has either o[0] or o[1] equal to 0,
  // which is why the plan can read a swap of axes from o[0] == 0 alone.
  auto unit = [](int32_t v) { return v == 1 || v == -1; };
  return (unit(m[0]) && unit(m[3]) && m[1] == 0 && m[2] == 0) || (unit(m[1]) && unit(m[2]) && m[0] == 0 && m[3] == 0);
}

// Micro gain and reconstruction are left out because they travel in fields and flags of their own.
// Exact comparison works: the neutral values are stored as given, and clamp_or has already
// replaced NaN.
bool controls_neutral(const GpuPictureControls& k) {
  return k.brightness == 0.0f && k.contrast == 1.0f && k.saturation == 1.0f && k.gamma == 1.0f && k.lift <= 0.0f;
}

// NaN has to be tested first: both comparisons below are false for it, so it would pass through
// unclamped. Infinities end on a bound.
float clamp_or(float v, float lo, float hi, float neutral) {
  if (std::isnan(v)) return neutral;
  return v < lo ? lo : (v > hi ? hi : v);
}

// Source position (from the region's corner) of output position o under a
// stored mapping: view[0..3] the matrix, view[4..5] the translation.
void map_point(const double m[6], double ox, double oy, double* sx, double* sy) {
  *sx = m[0] * ox + m[1] * oy + m[4];
  *sy = m[2] * ox + m[3] * oy + m[5];
}

// Stores the result and turns it into the return value of open. A failing code kept here makes
// take_slot refuse pictures.
bool fail(GpuFrameConverter* c, uint32_t hr) {
  c->last_hr = hr;
  return hr == kHrOk;
}

// Each step runs only while hr is still good, so the first failure is what comes back. A partly
// built slot is left as it is; open then closes the converter, and release_slot takes the slot
// apart.
uint32_t create_slot(GpuFrameConverter* c, uint32_t k) {
  ConverterSlot* s = &c->slots[k];
  GpuDevice* d = c->device;
  uint32_t hr = gpu_command_allocator_create(d, kCommandListDirect, &s->allocator);
  if (hr == kHrOk) hr = gpu_command_list_create(d, kCommandListDirect, s->allocator, &s->list);
  // A new list starts out recording. Closing it here lets the reset in record_and_submit find the
  // same closed state the first time as every later time.
  if (hr == kHrOk) hr = gpu_command_list_close(s->list);
  const uint32_t input_format = c->ten_bit != 0 ? kFormatP010 : kFormatNv12;
  if (hr == kHrOk) hr = gpu_create_texture2d(d, c->input_width, c->input_height, input_format, 0, &s->input);
  if (hr == kHrOk) {
    hr = gpu_create_texture2d(d, c->output_width, c->output_height, kFormatR8G8B8A8Unorm, 0, &s->output);
  }
  uint64_t upload_bytes = 0, readback_bytes = 0;
  // All slots have the same sizes and formats, so the copy layouts are stored once, from slot 0,
  // and the size check there covers the others. Later slots ask only for the byte counts.
  if (hr == kHrOk && k == 0) {
    gpu_copyable_footprints(s->input->desc, 0, 2, 0, c->input_planes, nullptr, nullptr, &upload_bytes);
    gpu_copyable_footprints(s->output->desc, 0, 1, 0, &c->output_footprint, nullptr, nullptr, &readback_bytes);
    if (upload_bytes == kGpuSizeInvalid || readback_bytes == kGpuSizeInvalid) hr = kHrInvalidArg;
  } else if (hr == kHrOk) {
    gpu_copyable_footprints(s->input->desc, 0, 2, 0, nullptr, nullptr, nullptr, &upload_bytes);
    gpu_copyable_footprints(s->output->desc, 0, 1, 0, nullptr, nullptr, nullptr, &readback_bytes);
  }
  void* mapped = nullptr;
  // Both buffers stay mapped for the slot's whole life: submissions write straight into the upload
  // memory, and info.pixels points into the readback memory.
  if (hr == kHrOk) hr = gpu_create_buffer(d, kGpuHeapUpload, upload_bytes, kStateGenericRead, &s->upload);
  if (hr == kHrOk) hr = gpu_resource_map(s->upload, &mapped);
  if (hr == kHrOk) s->upload_mapped = static_cast<uint8_t*>(mapped);
  if (hr == kHrOk) hr = gpu_create_buffer(d, kGpuHeapReadback, readback_bytes, kStateCopyDest, &s->readback);
  if (hr == kHrOk) hr = gpu_resource_map(s->readback, &mapped);
  if (hr == kHrOk) s->readback_mapped = static_cast<const uint8_t*>(mapped);
  // Slot k owns descriptors 3k (luma), 3k + 1 (chroma) and 3k + 2 (output), so slot 1 has 3 to 5.
  // record_and_submit builds its tables with the same arithmetic, and the two must change
  // together.
  const GpuViewDesc luma{0, 0, 0, 0, 0}, chroma{0, 1, 0, 0, 0};
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(c->heap, 3 * k, s->input, &luma);
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(c->heap, 3 * k + 1, s->input, &chroma);
  if (hr == kHrOk) hr = gpu_create_unordered_access_view(c->heap, 3 * k + 2, s->output, nullptr);
  return hr;
}

// The GPU must be done with the slot by now. The mapped pointers tell whether an unmap is due, so
// a slot whose creation stopped halfway can come through here too, and the reset at the end keeps
// a second close from unmapping again.
void release_slot(ConverterSlot* s) {
  if (s->upload_mapped != nullptr) gpu_resource_unmap(s->upload);
  if (s->readback_mapped != nullptr) gpu_resource_unmap(s->readback);
  gpu_release(s->readback);
  gpu_release(s->output);
  gpu_release(s->input);
  gpu_release(s->upload);
  gpu_release(s->list);
  gpu_release(s->allocator);
  slot_reset(s);
}

// The first hardware adapter that makes a feature level 11.0 device.
uint32_t create_device(GpuDevice** out) {
  *out = nullptr;
  // An adapter that cannot make the device is passed over like a software one. The loop ends when
  // enumeration stops succeeding, and without a usable adapter the result is kHrDxgiUnsupported.
  GpuAdapterInfo info;
  for (uint32_t i = 0; gpu_enum_adapters(i, &info) == kHrOk; ++i) {
    if (info.software != 0) continue;
    if (gpu_device_create_on_adapter(i, kFeatureLevel11_0, out) == kHrOk) return kHrOk;
  }
  return kHrDxgiUnsupported;
}

}  // namespace

// Overwrites the whole structure without releasing anything, so it belongs on fresh or closed
// storage. The members' own constructors run after the clearing because it would wipe what they
// set.
void gpu_frame_converter_init(GpuFrameConverter* c) {
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  platform::event_construct(&c->event);
  gpu_conversion_pipelines_construct(&c->pipelines);
  neural_upscaler_construct(&c->upscaler);
  for (ConverterSlot& s : c->slots) slot_reset(&s);
  c->descriptor_increment = 1;
  c->newest = -1;
  // Neutral controls with micro-motion off. Neither open nor close touches them, so values set by
  // the caller survive a reopening.
  c->controls = GpuPictureControls{0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0};
  c->micro_restart = 1;
}

bool gpu_frame_converter_open(GpuFrameConverter* c, uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh,
                              bool ten_bit) {
  // Closing reads the old pointers, so the converter must have been initialised before its first
  // opening.
  gpu_frame_converter_close(c);
  c->last_hr = kHrOk;
  // Even sizes suit the half-size chroma plane. The upper limits also keep the motion buffer's
  // element count within 32 bits: 8192 * 8192 * 2 is 134217728.
  if (!even_in(iw, 64, 4096) || !even_in(ih, 64, 4096) || !even_in(ow, 16, 8192) || !even_in(oh, 16, 8192)) {
    return fail(c, kHrInvalidArg);
  }
  c->input_width = iw, c->input_height = ih, c->output_width = ow, c->output_height = oh;
  c->ten_bit = ten_bit ? 1 : 0;
  uint32_t hr = create_device(&c->device);
  uint32_t os_error = 0;
  if (hr == kHrOk) hr = gpu_queue_create(c->device, kCommandListDirect, &c->queue);
  if (hr == kHrOk) hr = gpu_fence_create(c->device, 0, &c->fence);
  if (hr == kHrOk && !platform::event_create(&c->event, false, false, &os_error)) hr = hresult_from_win32(os_error);
  if (hr == kHrOk) hr = gpu_conversion_pipelines_create(&c->pipelines, c->device, cpu_simd_level());
  // Two halves of output pixels: the program indexes the history by output pixel.
  if (hr == kHrOk) hr = gpu_conversion_ensure_motion_buffer(&c->pipelines, c->device, ow * oh * 2);
  if (hr == kHrOk) {
    // Without the upscaler the converter still works, without neural reconstruction.
    uint32_t n = neural_upscaler_create(&c->upscaler, c->device, c->queue, &kNeuralUpscalerWeights, iw, ih,
                                        cpu_simd_level());
    if (n == kHrOk) n = gpu_create_texture2d(c->device, 2 * iw, 2 * ih, kFormatR16Float, 0, &c->upscaled);
    // The result is kept in n and not in hr, so opening goes on without neural reconstruction.
    // Upscaler and texture are dropped together, and the plan looks for both before it chooses
    // reconstruction 2.
    if (n != kHrOk) {
      neural_upscaler_release(&c->upscaler);
      gpu_release_and_null(c->upscaled);
    } else {
      c->upscaler.reuse_mode = 1;
    }
  }
  if (hr == kHrOk) hr = gpu_descriptor_heap_create(c->device, kDescriptorHeapCbvSrvUav, kConverterDescriptors, 1, &c->heap);
  if (hr == kHrOk && c->upscaled != nullptr) {
    const GpuViewDesc plain{0, 0, 0, 0, 0};
    hr = gpu_create_unordered_access_view(c->heap, kConverterUpscaledUav, c->upscaled, nullptr);
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(c->heap, kConverterUpscaledSrv, c->upscaled, &plain);
  }
  for (uint32_t k = 0; hr == kHrOk && k < kConverterSlots; ++k) hr = create_slot(c, k);
  // Two queries per slot, start and end, at 8 bytes each make the 16 bytes per slot of the
  // readback buffer.
  if (hr == kHrOk && gpu_queue_timestamp_frequency(c->queue, &c->timestamp_frequency) == kHrOk) {
    // Timing is optional: any failure here only leaves GPU times at -1.
    void* mapped = nullptr;
    if (gpu_timestamp_query_heap_create(c->device, 2 * kConverterSlots, &c->timestamps) != kHrOk ||
        gpu_create_buffer(c->device, kGpuHeapReadback, 16 * kConverterSlots, kStateCopyDest, &c->timestamp_readback) !=
            kHrOk ||
        gpu_resource_map(c->timestamp_readback, &mapped) != kHrOk) {
      // A query heap without readable results is of no use, so all parts go. The null heap keeps
      // the recording from issuing queries, and the null mapped pointer keeps poll from reading
      // them.
      gpu_release_and_null(c->timestamps);
      gpu_release_and_null(c->timestamp_readback);
      c->timestamp_frequency = 0;
    } else {
      c->timestamp_mapped = static_cast<const uint64_t*>(mapped);
    }
  } else {
    c->timestamp_frequency = 0;
  }
  // Close comes before the result is stored, because its poll may write last_hr and would hide the
  // reason the opening failed.
  if (hr != kHrOk) {
    gpu_frame_converter_close(c);
    return fail(c, hr);
  }
  // The motion buffer is new and holds no picture, so the first micro-motion picture has to
  // restart the history.
  c->micro_restart = 1;
  c->history_valid = 0;
  c->history_half = 0;
  c->pictures_submitted = c->conversions_completed = c->history_restarts = 0;
  c->small_warp_pictures = c->large_warp_pictures = c->transformed_pictures = c->busy_drops = 0;
  c->largest_gpu_ms = 0.0;
  c->newest = -1;
  return true;
}

void gpu_frame_converter_close(GpuFrameConverter* c) {
  // Waits only when submitted work is still unfinished. On a lost device the fence reads all ones,
  // which is never below the counter, so there is no wait.
  if (c->fence != nullptr && gpu_fence_completed(c->fence) < c->fence_counter && c->event.fd >= 0 &&
      gpu_fence_set_event_on_completion(c->fence, c->fence_counter, &c->event) == kHrOk) {
    const WaitHandle handle = event_wait_handle(&c->event);
    wait_any(&handle, 1, kCloseWaitMs);
  }
  // A last poll books the pictures that finished during the wait, while their slots and the
  // timestamp memory still exist.
  if (c->fence != nullptr) gpu_frame_converter_poll(c);
  for (ConverterSlot& s : c->slots) release_slot(&s);
  c->newest = -1;
  if (c->timestamp_mapped != nullptr) gpu_resource_unmap(c->timestamp_readback);
  c->timestamp_mapped = nullptr;
  gpu_release_and_null(c->timestamp_readback);
  gpu_release_and_null(c->timestamps);
  // What was made from the device goes before the queue and the device itself.
  gpu_release_and_null(c->heap);
  gpu_release_and_null(c->upscaled);
  neural_upscaler_release(&c->upscaler);
  gpu_conversion_pipelines_release(&c->pipelines);
  platform::event_destroy(&c->event);
  gpu_release_and_null(c->fence);
  gpu_release_and_null(c->queue);
  gpu_release_and_null(c->device);
  // Opening creates a fence that starts at 0, and the counter has to start with it; a leftover
  // value would make close wait for a signal that never comes.
  c->fence_counter = 0;
  c->next_slot = 0;
  c->history_valid = 0;
}

void gpu_frame_converter_set_picture_controls(GpuFrameConverter* c, const GpuPictureControls* k) {
  const float micro = clamp_or(k->micro_gain, 1.0f, 8.0f, 1.0f);
  // Has to run before the old gain is overwritten below. While the gain is 1 no history is
  // written, so switching on restarts it: 1 to 2 does, 2 to 3 does not.
  if (micro > 1.0f && !(c->controls.micro_gain > 1.0f)) c->micro_restart = 1;
  c->controls.brightness = clamp_or(k->brightness, -0.5f, 0.5f, 0.0f);
  c->controls.contrast = clamp_or(k->contrast, 0.0f, 2.0f, 1.0f);
  c->controls.saturation = clamp_or(k->saturation, 0.0f, 2.0f, 1.0f);
  c->controls.gamma = clamp_or(k->gamma, 0.5f, 2.5f, 1.0f);
  c->controls.lift = clamp_or(k->lift, 0.0f, 1.0f, 0.0f);
  c->controls.micro_gain = micro;
  c->controls.reconstruction = k->reconstruction > 2 ? 2 : k->reconstruction;
}

// Works out the geometry of one picture without changing the converter: first the source region,
// then the scale and letterbox box, then the matrix from output to source, and last the
// reconstruction that this geometry permits.
void gpu_frame_converter_plan(const GpuFrameConverter* c, const GpuFrameMeta* meta, ConverterPlan* plan) {
  const double iw = c->input_width, ih = c->input_height, ow = c->output_width, oh = c->output_height;
  const double zoom = meta->zoom >= 1.0f ? double(meta->zoom) : 1.0;  // NaN and below 1 mean 1
  auto side = [](double v, double largest) { return v < 16.0 ? 16.0 : (v > largest ? largest : v); };
  // A 1920x1080 input at zoom 1.5 gives a 1280x720 region. The floor of 16 pixels holds however
  // large the zoom is.
  double w = side(round_even(iw / zoom), iw), h = side(round_even(ih / zoom), ih);
  int32_t o[4] = {meta->orientation[0], meta->orientation[1], meta->orientation[2], meta->orientation[3]};
  // A matrix that is no quarter-turn or mirror, all zeros for example, is treated as no turn.
  if (!orientation_valid(o)) o[0] = 1, o[1] = 0, o[2] = 0, o[3] = 1;
  const bool swap = o[0] == 0;
  // A quarter turn swaps the region's sides, so it is trimmed to the output's shape to avoid
  // stretching. For 1920x1080 in and out the aspect is 0.5625, and w becomes round_even(607.5) =
  // 608 by 1080 high. With the letterbox flag, bars take up the difference instead.
  if (swap && meta->letterbox == 0) {
    const double aspect = oh / ow;
    if (w > h * aspect) {
      w = side(round_even(h * aspect), iw);
    } else {
      h = side(round_even(w / aspect), ih);
    }
  }
  const double cx = std::isnan(meta->centre_x) ? 0.5 : double(meta->centre_x);
  const double cy = std::isnan(meta->centre_y) ? 0.5 : double(meta->centre_y);
  // Keeps the region inside the picture: with w = 1280 of 1920, a centre of 1.0 asks for 1280 and
  // gets 640. The limit is applied again after the rounding, which may step past it.
  auto origin = [](double centre, double size, double largest) {
    double v = centre - size * 0.5;
    v = v < 0.0 ? 0.0 : (v > largest - size ? largest - size : v);
    v = round_even(v);
    return v > largest - size ? largest - size : v;
  };
  const double left = origin(cx * iw, w, iw), top = origin(cy * ih, h, ih);
  plan->left = uint32_t(left), plan->top = uint32_t(top);
  plan->right = uint32_t(left + w), plan->bottom = uint32_t(top + h);
  std::memcpy(plan->orientation, o, sizeof o);

  // Fit: each axis its own scale, or with the letterbox flag the larger
  // (source pixels per output pixel) for both, so the whole region shows.
  const double tw = swap ? h : w, th = swap ? w : h;
  // Source pixels per output pixel, measured on the turned region so that they line up with the
  // output's axes.
  double sx = tw / ow, sy = th / oh;
  plan->letterbox = 0;
  plan->box_left = plan->box_top = 0, plan->box_right = c->output_width, plan->box_bottom = c->output_height;
  if (meta->letterbox != 0) {
    // A 1920x1080 region in a 1080x1080 output has scales 1.778 and 1. Taking 1.778 for both makes
    // the picture 1080 by 607.5, so the box runs from row 236 to row 844.
    sx = sy = sx > sy ? sx : sy;
    const double pw = tw / sx, ph = th / sy;
    // Bars that total half a pixel or less are ignored, and the box stays the full output.
    if (ow - pw > 0.5 || oh - ph > 0.5) {
      plan->letterbox = 1;
      plan->box_left = uint32_t(std::lround((ow - pw) * 0.5)), plan->box_right = uint32_t(std::lround((ow + pw) * 0.5));
      plan->box_top = uint32_t(std::lround((oh - ph) * 0.5)), plan->box_bottom = uint32_t(std::lround((oh + ph) * 0.5));
    }
  }
  // Stabilisation: its angle adds to the roll, its offsets (output pixels) shift the view.
  const float stab_angle = std::isnan(meta->stabilisation[2]) ? 0.0f : meta->stabilisation[2];
  const double shift_x = std::isnan(meta->stabilisation[0]) ? 0.0 : meta->stabilisation[0];
  const double shift_y = std::isnan(meta->stabilisation[1]) ? 0.0 : meta->stabilisation[1];
  // The sum is limited, not each part, to half a radian either way. Infinite parts that cancel
  // give NaN, which clamp_or turns into 0.
  const float roll = clamp_or((std::isnan(meta->roll) ? 0.0f : meta->roll) + stab_angle, -0.5f, 0.5f, 0.0f);
  plan->roll = roll;
  // What even rounding and the picture's edge took away from the requested centre. A wanted left
  // edge of 128.96 becomes 128 and leaves 0.96, which the translation puts back, so a slow pan
  // does not jump in steps of two pixels.
  const double miss_x_raw = cx * iw - (left + w * 0.5), miss_y_raw = cy * ih - (top + h * 0.5);
  const bool identity = o[0] == 1 && o[3] == 1;
  const bool missed = zoom > 1.0 && (std::fabs(miss_x_raw) > 0.001 || std::fabs(miss_y_raw) > 0.001);
  plan->transformed =
      (roll != 0.0f || !identity || plan->letterbox != 0 || missed || shift_x != 0.0 || shift_y != 0.0) ? 1 : 0;
  // Rounding alone costs at most one pixel. Anything beyond that comes from the picture's edge,
  // and the limit keeps the view from being pulled further past it.
  const double miss_x = zoom > 1.0 ? (miss_x_raw < -1.0 ? -1.0 : (miss_x_raw > 1.0 ? 1.0 : miss_x_raw)) : 0.0;
  const double miss_y = zoom > 1.0 ? (miss_y_raw < -1.0 ? -1.0 : (miss_y_raw > 1.0 ? 1.0 : miss_y_raw)) : 0.0;

  // source - region centre = R(roll) O^T S (output - output centre - shift).
  const double cr = std::cos(double(roll)), sr = std::sin(double(roll));
  const double a0 = o[0] * sx, a1 = o[2] * sy, a2 = o[1] * sx, a3 = o[3] * sy;  // O^T S
  double* m = plan->view;
  m[0] = cr * a0 - sr * a2, m[1] = cr * a1 - sr * a3;
  m[2] = sr * a0 + cr * a2, m[3] = sr * a1 + cr * a3;
  const double ocx = ow * 0.5 + shift_x, ocy = oh * 0.5 + shift_y;
  // Solves for the translation that sends the shifted output centre to the region's centre plus
  // the miss. Without turn or shift, a 1280-wide region on a 1920-wide output gives 640 - 0.6667 *
  // 960 = 0, so output edge 0 meets region edge 0.
  m[4] = w * 0.5 + miss_x - (m[0] * ocx + m[1] * ocy);
  m[5] = h * 0.5 + miss_y - (m[2] * ocx + m[3] * ocy);

  // Compared with the turned region; an equal size does not count as enlarged. Neural needs
  // enlargement and an untransformed view, otherwise a setting of 2 falls back to 1.
  const bool enlarged = ow >= tw && oh >= th && (ow > tw || oh > th);
  if (enlarged && plan->transformed == 0 && c->controls.reconstruction == 2 && c->upscaler.root != nullptr &&
      c->upscaled != nullptr) {
    plan->reconstruction = 2;
  } else {
    plan->reconstruction = c->controls.reconstruction != 0 ? 1 : 0;
  }
}

// The colour description is fixed to limited-range BT.709 with an SDR transfer, so the HDR peak
// passes do not run for these pictures. The picture flags and micro fields stay 0 here, and
// plan_micro_motion fills them in afterwards.
void gpu_frame_converter_parameters(const GpuFrameConverter* c, const ConverterPlan& plan, Parameters* out) {
  Parameters& p = *out;
  p = Parameters{};
  p.width = c->output_width, p.height = c->output_height;
  p.codedWidth = c->input_width, p.codedHeight = c->input_height;
  p.left = plan.left, p.top = plan.top, p.right = plan.right, p.bottom = plan.bottom;
  p.matrixId = 1, p.fullRange = 0, p.tenBit = c->ten_bit, p.primaries = 1, p.transfer = 1, p.peakMode = 0;
  p.fixedPeakBits = kernels::float_bits(1000.0f), p.targetBits = kernels::float_bits(203.0f);
  p.reconstruction = plan.reconstruction;
  p.sharpnessBits = kernels::float_bits(0.0f), p.noiseBits = kernels::float_bits(0.02f);
  p.chromaMode = 1, p.peakDtBits = kernels::float_bits(0.0f), p.peakFlags = 0;
  // 27 is reconstruct 1 + dither 2 + view 8 + host view 16; 3 is the first two alone.
  p.filterFlags = (plan.transformed != 0 ? 27u : 3u) | (plan.letterbox != 0 ? kFilterLetterbox : 0u);
  p.brightnessBits = kernels::float_bits(c->controls.brightness);
  p.contrastBits = kernels::float_bits(c->controls.contrast);
  p.saturationBits = kernels::float_bits(c->controls.saturation);
  p.gammaBits = kernels::float_bits(c->controls.gamma);
  p.liftBits = kernels::float_bits(c->controls.lift);
  p.microBits = kernels::float_bits(c->controls.micro_gain);
  // Relies on viewM0 to viewT1 being six adjacent words, in the order of plan.view: matrix first,
  // then translation. The kernels are told to use them only through the view flag.
  uint32_t* view = &p.viewM0;
  for (int i = 0; i < 6; ++i) view[i] = kernels::float_bits(float(plan.view[i]));
}

namespace {

// Micro-motion flags and history offsets for this picture (Parameters'
// pictureFlags, microRead/Write, microM*), advancing the converter's state.
uint32_t plan_micro_motion(GpuFrameConverter* c, const GpuFrameMeta* meta, const ConverterPlan& plan, Parameters* p) {
  const uint32_t controls_bit = controls_neutral(c->controls) ? 0u : kPictureControls;
  const uint64_t size = uint64_t(c->output_width) * c->output_height;
  // Returns before any history state moves. The buffer has to hold two full pictures, one to read
  // and one to write.
  if (!(c->controls.micro_gain > 1.0f) || c->pipelines.motion_capacity < 2 * size) return controls_bit;
  // The region's corner is kept with the mapping because the mapping counts from that corner, and
  // the corner itself can move between pictures.
  const double current[8] = {plan.view[0], plan.view[1], plan.view[2], plan.view[3],
                             plan.view[4], plan.view[5], double(plan.left), double(plan.top)};
  const bool restart = c->micro_restart != 0 || meta->restart_micro != 0;
  const bool valid = !restart && c->history_valid != 0 && c->history_width == c->output_width &&
                     c->history_height == c->output_height;
  uint32_t flags = 0;
  if (!valid) {
    flags = kPictureMicroRestart | kPictureMicroRead | kPictureMicroWrite;
    ++c->history_restarts;
  } else {
    // Output position now -> the same source point -> output position then.
    const double* q = c->previous_mapping;
    // A previous mapping that cannot be inverted leaves the warp at identity.
    const double det = q[0] * q[3] - q[1] * q[2];
    double warp[6] = {1, 0, 0, 0, 1, 0};
    if (det != 0.0) {
      double pts[3][2];
      // Three points fix an affine map: the image of (0, 0) is the translation, and the
      // differences to the other two are the matrix columns.
      const double in[3][2] = {{0, 0}, {1, 0}, {0, 1}};
      for (int i = 0; i < 3; ++i) {
        double sx, sy;
        map_point(current, in[i][0], in[i][1], &sx, &sy);
        // Moves the point into the previous region's coordinates and takes off the previous
        // translation, leaving only the old matrix to invert. If the region's left goes from 100
        // to 102 at 0.5 source pixels per output pixel, the result is 2 / 0.5 = 4 output pixels.
        sx += current[6] - q[6] - q[4];
        sy += current[7] - q[7] - q[5];
        pts[i][0] = (q[3] * sx - q[1] * sy) / det;
        pts[i][1] = (-q[2] * sx + q[0] * sy) / det;
      }
      warp[0] = pts[1][0] - pts[0][0], warp[1] = pts[2][0] - pts[0][0], warp[2] = pts[0][0];
      warp[3] = pts[1][1] - pts[0][1], warp[4] = pts[2][1] - pts[0][1], warp[5] = pts[0][1];
    }
    // A matrix error of 1e-5 adds up to only about 0.08 pixel across 8192 pixels, so the history
    // is then read in place, without the warp.
    const bool small = std::fabs(warp[0] - 1.0) <= 1e-5 && std::fabs(warp[1]) <= 1e-5 && std::fabs(warp[3]) <= 1e-5 &&
                       std::fabs(warp[4] - 1.0) <= 1e-5 && std::fabs(warp[2]) <= 1e-4 && std::fabs(warp[5]) <= 1e-4;
    if (small) {
      flags = kPictureMicroRead | kPictureMicroWrite;
      ++c->small_warp_pictures;
    } else {
      flags = kPictureMicroRead | kPictureMicroWrite | kPictureMicroWarp;
      uint32_t* out = &p->microM0;
      for (int i = 0; i < 6; ++i) out[i] = kernels::float_bits(float(warp[i]));
      ++c->large_warp_pictures;
    }
  }
  // The halves take turns, so what this picture writes the next one reads. At 1280x720 one picture
  // reads from 0 and writes from 921600, and the next does the reverse.
  p->microRead = uint32_t(size * c->history_half);
  p->microWrite = uint32_t(size * (1 - c->history_half));
  c->history_half ^= 1u;
  // Saved after a restart too, as the base of the next warp. All this moves on before the GPU work
  // is submitted; if that fails, last_hr blocks further pictures until opening resets the history.
  std::memcpy(c->previous_mapping, current, sizeof current);
  c->history_valid = 1;
  c->history_width = c->output_width, c->history_height = c->output_height;
  c->micro_restart = 0;
  return flags | controls_bit;
}

// Records and submits the slot's conversion; kHrOk or the failing call's result.
uint32_t record_and_submit(GpuFrameConverter* c, uint32_t k, int64_t time, const GpuFrameMeta* meta) {
  ConverterSlot* s = &c->slots[k];
  ConverterPlan plan;
  gpu_frame_converter_plan(c, meta, &plan);
  Parameters p;
  gpu_frame_converter_parameters(c, plan, &p);
  p.pictureFlags = plan_micro_motion(c, meta, plan, &p);
  if (plan.transformed != 0) ++c->transformed_pictures;

  // Allowed only once the GPU has finished the slot's previous list, which take_slot ensures by
  // refusing a busy slot.
  uint32_t hr = gpu_command_allocator_reset(s->allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(s->list, s->allocator);
  if (hr != kHrOk) return hr;
  GpuCommandList* list = s->list;
  gpu_cmd_set_descriptor_heaps(list, c->heap);
  if (c->timestamps != nullptr) gpu_cmd_end_query(list, c->timestamps, 2 * k);
  // Input, output and the upscaled texture each start and end the list in the common state, so the
  // next recording can begin with the same barriers.
  gpu_cmd_barrier(list, s->input, kStateCommon, kStateCopyDest);
  for (uint32_t plane = 0; plane < 2; ++plane) {
    gpu_cmd_copy_texture_region(list, s->input, plane, 0, 0, s->upload, c->input_planes[plane], nullptr);
  }
  gpu_cmd_barrier(list, s->input, kStateCopyDest, kStateNonPixelShaderResource);
  const GpuTable planes{c->heap, 3 * k}, output{c->heap, 3 * k + 2}, neural{c->heap, kConverterUpscaledSrv};
  // One upscaled texture serves all slots: the lists run on one queue in submission order, and
  // each has finished with it before handing it back in the common state.
  if (plan.reconstruction == 2) {
    gpu_cmd_barrier(list, c->upscaled, kStateCommon, kStateUnorderedAccess);
    neural_upscaler_record(&c->upscaler, list, planes, GpuTable{c->heap, kConverterUpscaledUav}, plan.left, plan.top,
                           plan.right, plan.bottom, c->ten_bit != 0);
    gpu_cmd_barrier(list, c->upscaled, kStateUnorderedAccess, kStateNonPixelShaderResource);
  }
  gpu_cmd_barrier(list, s->output, kStateCommon, kStateUnorderedAccess);
  gpu_conversion_record(&c->pipelines, list, planes, output, p, plan.reconstruction == 2 ? &neural : nullptr);
  if (plan.reconstruction == 2) gpu_cmd_barrier(list, c->upscaled, kStateNonPixelShaderResource, kStateCommon);
  gpu_cmd_barrier(list, s->input, kStateNonPixelShaderResource, kStateCommon);
  gpu_cmd_barrier(list, s->output, kStateUnorderedAccess, kStateCopySource);
  gpu_cmd_copy_texture_to_buffer(list, s->readback, c->output_footprint, s->output, 0, nullptr);
  gpu_cmd_barrier(list, s->output, kStateCopySource, kStateCommon);
  if (c->timestamps != nullptr) {
    gpu_cmd_end_query(list, c->timestamps, 2 * k + 1);
    // Writes both ticks to byte 16k of the readback buffer, where poll reads them as elements 2k
    // and 2k + 1.
    gpu_cmd_resolve_query(list, c->timestamps, 2 * k, 2, c->timestamp_readback, 16ull * k);
  }
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, list);
  // The counter rises only after the signal was accepted, so close does not wait for a value that
  // was never queued.
  if (hr == kHrOk) hr = gpu_queue_signal(c->queue, c->fence, c->fence_counter + 1);
  if (hr != kHrOk) return hr;
  ++c->fence_counter;

  // The slot becomes busy and the ring moves on only after every call succeeded. The info is
  // filled in now, but latest withholds it until poll has seen the fence value.
  s->fence_value = c->fence_counter;
  s->busy = 1;
  GpuImageInfo& info = s->info;
  info.reserved = 0;
  info.time = time;
  info.sequence = uint32_t(s->fence_value);
  info.width = c->output_width, info.height = c->output_height;
  info.row_pitch = c->output_footprint.row_pitch;
  // Points into the slot's own readback memory, so the pixels last only until the slot is
  // submitted again or released.
  info.pixels = s->readback_mapped + c->output_footprint.offset;
  info.left = plan.left, info.top = plan.top, info.right = plan.right, info.bottom = plan.bottom;
  info.reconstruction = plan.reconstruction;
  info.picture_flags = p.pictureFlags;
  info.gpu_ms = -1.0;
  info.roll = plan.transformed != 0 ? plan.roll : 0.0f;
  info.ten_bit = c->ten_bit;
  for (int i = 0; i < 4; ++i) info.orientation[i] = uint32_t(plan.orientation[i]);
  info.letterbox = plan.letterbox;
  info.box_left = plan.box_left, info.box_top = plan.box_top;
  info.box_right = plan.box_right, info.box_bottom = plan.box_bottom;
  ++c->pictures_submitted;
  c->next_slot = (k + 1) % kConverterSlots;
  return kHrOk;
}

// Where a submission writes the slot's two input planes in its upload buffer.
struct SlotUpload {
  uint8_t* luma;
  uint32_t luma_pitch;
  uint8_t* chroma;
  uint32_t chroma_pitch;
};

// Steps 1 and 2 of a submission: 2 refused, 1 busy (dropped), else the slot
// in *k, its planes in *up, and 0.
uint32_t take_slot(GpuFrameConverter* c, uint32_t* k, SlotUpload* up) {
  if (c->device == nullptr || hresult_failed(c->last_hr)) return 2;
  // Polling first frees slots that have finished since the last call and notices a lost device
  // before any memory is written.
  gpu_frame_converter_poll(c);
  if (hresult_failed(c->last_hr)) return 2;
  *k = c->next_slot;
  // Slots are used strictly in turn, so a busy one here means the ring is full. The picture is
  // counted and dropped rather than waited for.
  if (c->slots[*k].busy != 0) {
    ++c->busy_drops;
    return 1;
  }
  // The slot's result is about to be overwritten, so latest must stop offering it; it then reports
  // nothing until another conversion finishes.
  if (c->newest == int32_t(*k)) c->newest = -1;
  uint8_t* base = c->slots[*k].upload_mapped;
  *up = SlotUpload{base + c->input_planes[0].offset, c->input_planes[0].row_pitch, base + c->input_planes[1].offset,
                   c->input_planes[1].row_pitch};
  return 0;
}

// A failed recording or submission is kept in last_hr, which makes take_slot answer 2 from then
// on.
uint32_t finish_submit(GpuFrameConverter* c, uint32_t k, int64_t time, const GpuFrameMeta* meta) {
  const uint32_t hr = record_and_submit(c, k, time, meta);
  if (hr != kHrOk) {
    c->last_hr = hr;
    return 2;
  }
  return 0;
}

}  // namespace

uint32_t gpu_frame_converter_submit(GpuFrameConverter* c, const uint8_t* luma, uint32_t luma_stride, const uint8_t* u,
                                    const uint8_t* v, uint32_t chroma_stride, int64_t time, const GpuFrameMeta* meta) {
  // Arguments are checked before a slot is taken, so a refused call changes nothing.
  if (luma == nullptr || u == nullptr || v == nullptr || meta == nullptr) return 2;
  // Strides shorter than a row would read rows into each other (and past the planes' end).
  if (luma_stride < c->input_width || chroma_stride < c->input_width / 2) return 2;
  uint32_t k = 0;
  SlotUpload up;
  const uint32_t taken = take_slot(c, &k, &up);
  if (taken != 0) return taken;
  const uint32_t w = c->input_width, h = c->input_height;
  if (c->ten_bit == 0) {
    // Copied row by row because the upload pitch and the caller's stride are independent and may
    // both exceed the row.
    for (uint32_t y = 0; y < h; ++y) std::memcpy(up.luma + uint64_t(y) * up.luma_pitch, luma + uint64_t(y) * luma_stride, w);
    for (uint32_t y = 0; y < h / 2; ++y) {
      uint8_t* row = up.chroma + uint64_t(y) * up.chroma_pitch;
      const uint8_t* ur = u + uint64_t(y) * chroma_stride;
      const uint8_t* vr = v + uint64_t(y) * chroma_stride;
      // NV12 keeps both chroma samples in one plane, so the separate inputs are woven into U, V
      // pairs.
      for (uint32_t x = 0; x < w / 2; ++x) row[2 * x] = ur[x], row[2 * x + 1] = vr[x];
    }
  } else {
    // 8-bit samples into the high byte of 16-bit ones.
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = up.luma + uint64_t(y) * up.luma_pitch;
      const uint8_t* src = luma + uint64_t(y) * luma_stride;
      for (uint32_t x = 0; x < w; ++x) {
        // Shifting by 8 keeps the level in P010, whose ten bits sit at the top: 235 becomes 60160,
        // which is 940 in ten bits.
        const uint16_t s = uint16_t(src[x] << 8);
        std::memcpy(row + 2 * x, &s, 2);
      }
    }
    for (uint32_t y = 0; y < h / 2; ++y) {
      uint8_t* row = up.chroma + uint64_t(y) * up.chroma_pitch;
      const uint8_t* ur = u + uint64_t(y) * chroma_stride;
      const uint8_t* vr = v + uint64_t(y) * chroma_stride;
      for (uint32_t x = 0; x < w / 2; ++x) {
        const uint16_t pair[2] = {uint16_t(ur[x] << 8), uint16_t(vr[x] << 8)};
        std::memcpy(row + 4 * x, pair, 4);
      }
    }
  }
  return finish_submit(c, k, time, meta);
}

uint32_t gpu_frame_converter_submit_p010(GpuFrameConverter* c, const uint16_t* luma, uint32_t luma_stride,
                                         const uint16_t* chroma, uint32_t chroma_stride, int64_t time,
                                         const GpuFrameMeta* meta) {
  if (luma == nullptr || chroma == nullptr || meta == nullptr || c->ten_bit == 0) return 2;
  // Strides are in bytes although the pointers are 16-bit. A chroma row holds w / 2 pairs of 4
  // bytes, as long as a luma row: 3840 bytes for a width of 1920.
  if (luma_stride < 2 * c->input_width || chroma_stride < 2 * c->input_width) return 2;
  uint32_t k = 0;
  SlotUpload up;
  const uint32_t taken = take_slot(c, &k, &up);
  if (taken != 0) return taken;
  const uint8_t* ly = reinterpret_cast<const uint8_t*>(luma);
  const uint8_t* lc = reinterpret_cast<const uint8_t*>(chroma);
  const uint32_t row = 2 * c->input_width;
  for (uint32_t y = 0; y < c->input_height; ++y) {
    std::memcpy(up.luma + uint64_t(y) * up.luma_pitch, ly + uint64_t(y) * luma_stride, row);
  }
  for (uint32_t y = 0; y < c->input_height / 2; ++y) {
    std::memcpy(up.chroma + uint64_t(y) * up.chroma_pitch, lc + uint64_t(y) * chroma_stride, row);
  }
  return finish_submit(c, k, time, meta);
}

void gpu_frame_converter_poll(GpuFrameConverter* c) {
  // Makes polling harmless on a converter that is not open, so latest can be called at any time
  // after initialisation.
  if (c->fence == nullptr) return;
  const uint64_t done = gpu_fence_completed(c->fence);
  if (done == UINT64_MAX) {  // all ones: the device is gone
    c->last_hr = kHrDeviceRemoved;
    return;
  }
  for (uint32_t k = 0; k < kConverterSlots; ++k) {
    ConverterSlot& s = c->slots[k];
    // Several slots may have finished since the last poll, and each is booked once, because
    // clearing busy excludes it from the next.
    if (s.busy == 0 || s.fence_value > done) continue;
    s.busy = 0;
    ++c->conversions_completed;
    if (c->timestamp_mapped != nullptr && c->timestamp_frequency != 0) {
      const uint64_t t0 = c->timestamp_mapped[2 * k], t1 = c->timestamp_mapped[2 * k + 1];
      // A query stores 0 while the device has no timestamps: not measured.
      if (t0 != 0 && t1 >= t0) {
        // Ticks divided by ticks per second, in milliseconds: 24000 ticks at 24000000 per second
        // are 1 ms.
        s.info.gpu_ms = double(t1 - t0) * 1000.0 / double(c->timestamp_frequency);
        if (s.info.gpu_ms > c->largest_gpu_ms) c->largest_gpu_ms = s.info.gpu_ms;
      }
    }
    const int32_t n = c->newest;
    // The fence value decides which picture is later, not the slot index, since after the ring
    // wraps a low index can hold the later one.
    if (!(n >= 0 && c->slots[n].busy == 0 && c->slots[n].fence_value >= s.fence_value)) c->newest = int32_t(k);
  }
}

// Copies the description and consumes nothing, so repeated calls return the same picture until a
// later one finishes or its slot is taken; compare info.sequence to tell them apart.
bool gpu_frame_converter_latest(GpuFrameConverter* c, GpuImageInfo* out) {
  gpu_frame_converter_poll(c);
  if (c->newest < 0 || c->slots[c->newest].busy != 0) return false;
  *out = c->slots[c->newest].info;
  return true;
}

}  // namespace media::render
