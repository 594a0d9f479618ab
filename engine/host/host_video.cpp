/*
 * Takes video from compressed samples or sensor frames to the picture being processed. Setup reads
 * the codec configuration, feeds the parameter sets to the parser and settles on the GPU, a
 * callback or the CPU decoder. From then on a step turns one sample into one frame slot, and
 * host_pick_picture later chooses among the waiting slots by media time. A slot is shared by the
 * display side (waiting) and the parser's references (reference), and is free once both have let
 * go. Sensor frames skip parser and queue: they are converted and processed within the ingest
 * call.
 */
#include "engine/host/host_video.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/host/host_gpu_video.h"
#include "engine/host/host_picture.h"
#include "engine/host/host_step.h"
#include "engine/host/host_voice.h"
#include "engine/perception/perception_thread.h"
#include "engine/video/h264_pcm_decoder.h"

namespace media::core {

namespace {

constexpr uint64_t kConfigLimit = 0x100000;  // 1 MiB
constexpr uint32_t kCpuMaxWidth = 4096;
constexpr uint32_t kCpuMaxHeight = 2304;
constexpr uint32_t kReleasedCapacity = 16;

// The sequence in the upper half tells a slot's present picture from earlier ones: index 2 with
// sequence 5 gives 0x0000000500000002, which stops matching once the slot is used again.
uint64_t slot_handle(uint32_t index, uint32_t sequence) {
  return static_cast<uint64_t>(index) | (static_cast<uint64_t>(sequence) << 32);
}

bool slot_free(const HostFrameSlot& slot) { return !slot.waiting && !slot.reference; }

bool read_codec_config(HostSession* s) {
  const input::TrackInfo& t = s->video_track;
  // The bounds keep the arena request within 1 MiB and the later cast to 32 bits exact.
  if (t.config_size < 1 || t.config_size > kConfigLimit) return false;
  auto* bytes = static_cast<uint8_t*>(arena_alloc(&s->main_arena, t.config_size, 16));
  if (bytes == nullptr) return false;
  if (!platform::file_block_source_read_at(&s->source, t.config_offset, bytes, static_cast<uint32_t>(t.config_size))) {
    return false;
  }
  s->video_config = bytes;
  s->video_config_size = static_cast<uint32_t>(t.config_size);
  return true;
}

bool parse_config_units(HostSession* s, bool h264) {
  const input::TrackInfo& t = s->video_track;
  if (t.config_unit_count > input::kMaxConfigUnits) return false;
  for (uint32_t i = 0; i < t.config_unit_count; ++i) {
    const input::ConfigUnit& u = t.config_units[i];
    // Written with subtractions so that huge values cannot wrap, which needs the length test
    // first. With a size of 40, a unit at offset 30 passes with length 10 (30 > 30 is false) and
    // is refused with length 11 (30 > 29).
    if (u.position < t.config_offset || u.length > t.config_size ||
        u.position - t.config_offset > t.config_size - u.length) {
      return false;
    }
    const uint8_t* nal = s->video_config + (u.position - t.config_offset);
    const bool ok = h264 ? video::h264_parse_parameter_set(&s->h264, nal, u.length) == video::kH264Ok
                         : video::hevc_parse_parameter_set(&s->hevc, video::HevcNalUnit{nal, u.length}) ==
                               video::kHevcOk;
    if (!ok) return false;
  }
  return true;
}

// The GPU stand-in decodes from the stream's own parameter sets: the
// configuration units in Annex B, from the main arena.
bool pass_parameter_sets(HostSession* s, engine::HostGpu* gpu) {
  const input::TrackInfo& t = s->video_track;
  // Three more bytes per unit for the start code 0, 0, 1: 40 bytes in 3 units ask for 49.
  const uint64_t bytes = t.config_size + 3ull * t.config_unit_count;
  auto* blob = static_cast<uint8_t*>(arena_alloc(&s->main_arena, bytes, 16));
  if (blob == nullptr) return false;
  uint64_t used = 0;
  for (uint32_t i = 0; i < t.config_unit_count; ++i) {
    const input::ConfigUnit& u = t.config_units[i];
    if (u.length > bytes - used - 3) break;  // overlapping units: the rest would not fit
    blob[used] = 0;
    blob[used + 1] = 0;
    blob[used + 2] = 1;
    std::memcpy(blob + used + 3, s->video_config + (u.position - t.config_offset), u.length);
    used += 3 + u.length;
  }
  gpu->set_parameter_sets(blob, static_cast<uint32_t>(used));
  return true;
}

// The CPU decoder's reference: the short-term entry of a live slot with the
// largest frame number, frame numbers past the current one counting as
// wrapped (H.264 8.2.4.1: FrameNumWrap).
int32_t best_reference_slot(const HostSession* s, const video::H264Picture* p) {
  const int64_t max_frame_num = int64_t{1} << p->sps->log2_max_frame_num;
  int32_t best = -1;
  int64_t best_number = 0;
  for (uint32_t i = 0; i < p->ref_count && i < video::kH264DpbSize; ++i) {
    const video::H264RefEntry& e = p->refs[i];
    // A long-term entry carries an index in the field where others have a frame number, so it
    // cannot be ranked here.
    if (e.long_term) continue;
    const uint32_t index = static_cast<uint32_t>(e.handle & 0xFFFFFFFFu);
    const uint32_t sequence = static_cast<uint32_t>(e.handle >> 32);
    if (index >= kHostFrameSlots || s->slots[index].sequence != sequence) continue;
    int64_t number = e.frame_num_or_lt_idx;
    // With a maximum of 16 and the current number 2, a stored 14 becomes -2, so a stored 1 ranks
    // as the nearer picture.
    if (number > p->frame_num) number -= max_frame_num;
    if (best < 0 || number > best_number) {
      best = static_cast<int32_t>(index);
      best_number = number;
    }
  }
  return best;
}

bool video_to_callback(HostSession* s, const input::SampleRecord* sample, const uint8_t* data, uint32_t size,
                       bool key_frame) {
  const HostConfig& c = s->config;
  if (c.video_decoder_thunk == nullptr) return false;
  HostVideoPacket packet;
  packet.data = data;
  packet.size = size;
  packet.nal_length_size = s->video_track.nal_length_size;
  packet.config = s->video_config;
  packet.config_size = s->video_config_size;
  packet.codec = s->video_track.codec == input::kCodecH264 ? 1 : 2;
  packet.pts = sample->pts;
  packet.dts = sample->dts;
  packet.duration = sample->duration;
  packet.epoch = sample->epoch;
  packet.key_frame = key_frame ? 1 : 0;
  packet.discontinuity = s->video_discontinuity;
  packet.width = s->display_width;
  packet.height = s->display_height;
  // Reported with one packet and then cleared, even if the callback refuses that packet.
  s->video_discontinuity = 0;
  return c.video_decoder_thunk(c.decoder_context, &packet) == 0;
}

// Drops a waiting picture the choice passed over; its GPU copy goes back.
void drop_slot(HostSession* s, HostFrameSlot* slot) {
  // Only the display claim ends here; a picture still used as a reference keeps its slot until the
  // parser releases it.
  slot->waiting = 0;
  if (s->gpu_decoding_active && slot->gpu_output_held) {
    s->config.host_gpu->release_output(slot->gpu_picture);
    slot->gpu_output_held = 0;
  }
  ++s->pictures_dropped;
}

}  // namespace

bool host_perception_inputs(HostSession* s, uint32_t width, uint32_t height) {
  // One grid point per 8x8 pixels, rounded up: 1920x1080 gives 240x135, and a height of 1081 gives
  // 136 rows.
  const uint32_t columns = (width + 7) / 8;
  const uint32_t rows = (height + 7) / 8;
  s->luma_grid = static_cast<uint16_t*>(arena_alloc(&s->main_arena, uint64_t{columns} * rows * 2, 64));
  s->luma_grid_points = columns * rows;
  const uint32_t d = perception::analysis_divisor(width, height);
  // A divisor of 0 becomes 1, since the block counts below divide by it.
  s->block_size = d == 0 ? 1 : d;
  s->block_columns = (width + s->block_size - 1) / s->block_size;
  s->block_rows = (height + s->block_size - 1) / s->block_size;
  s->block_means =
      static_cast<uint8_t*>(arena_alloc(&s->main_arena, uint64_t{s->block_columns} * s->block_rows, 64));
  if (s->luma_grid == nullptr || s->block_means == nullptr) return false;
  const float fov = s->sensor_mode ? s->sensor.field_of_view : 0.0f;
  // Flow analyses pictures of 128..8192 on each side; smaller ones get its
  // defaults, and only a refused allocation fails the open.
  const bool flow_sized = width >= 128 && height >= 128 && width <= 8192 && height <= 8192;
  if ((s->config.modules & MEDIA_MODULE_TELEMETRY) != 0 && flow_sized &&
      !perception::flow_init(&s->flow, &s->main_arena, width, height, fov)) {
    return false;
  }
  perception::stabiliser_init(&s->picture_state.stabiliser, width, height, fov);
  host_perception_setup(s, width, height);
  return true;
}

void host_perception_setup(HostSession* s, uint32_t width, uint32_t height) {
  if ((s->config.modules & MEDIA_MODULE_TELEMETRY) == 0) return;
  HostPictureState& p = s->picture_state;
  // Measured anew before each optional analysis, because those set up earlier have taken from the
  // same arena. One that does not fit is left out and the open goes on, so the order here is also
  // the order of preference.
  auto room = [s] { return s->main_arena.capacity - s->main_arena.used; };
  if (room() >= kHostVibrometryRoom) {
    void* memory = arena_alloc(&s->main_arena, sizeof(perception::VibrometryState), 8);
    if (memory != nullptr) {
      p.vibrometry = static_cast<perception::VibrometryState*>(memory);
      perception::vibrometry_state_init(p.vibrometry);
    }
  }
  if (room() >= perception::event_camera_bytes(width, height, kHostEventRing) + kHostEventCameraSlack) {
    void* memory = arena_alloc(&s->main_arena, sizeof(perception::EventCameraState), 64);
    if (memory != nullptr) {
      auto* camera = new (memory) perception::EventCameraState();
      perception::event_camera_construct(camera);
      if (perception::event_camera_open(camera, &s->main_arena, width, height, kHostEventRing)) {
        s->view.event_camera = camera;
      }
    }
  }
  if (room() >= kHostVisualMotionRoom) {
    const float fov = s->sensor_mode ? s->sensor.field_of_view : 0.0f;
    p.visual_motion_ready = perception::visual_motion_init(&p.visual_motion, &s->main_arena, width, height, fov) ? 1 : 0;
  }
  p.visual_motion_valid = 0;
  p.inertial_present = 0;
  p.flow_epoch = p.visual_motion_epoch = p.vibrometry_epoch = p.event_camera_epoch = 0;
  p.pan_time = -1;
  s->last_perception_time = -1;
  s->luma_grid_previous = 0;
}

bool host_video_setup(HostSession* s) {
  const bool h264 = s->video_track.codec == input::kCodecH264;
  if (!read_codec_config(s)) return false;
  if (h264 ? !video::h264_parser_init(&s->h264, &s->main_arena) : !video::hevc_parser_init(&s->hevc, &s->main_arena)) {
    return false;
  }
  if (!parse_config_units(s, h264)) return false;
  // The container's size is a starting value. H.264 replaces it with the cropped size just below,
  // HEVC only once the GPU has accepted the stream.
  s->display_width = s->video_track.width;
  s->display_height = s->video_track.height;
  const video::H264Sps* sps264 = nullptr;
  if (h264) {
    sps264 = video::h264_parser_first_sps(&s->h264);
    if (sps264 == nullptr) return false;
    s->coded_width = sps264->coded_width;
    s->coded_height = sps264->coded_height;
    s->crop_left = sps264->crop_left;
    s->crop_top = sps264->crop_top;
    s->display_width = static_cast<uint32_t>(sps264->crop_right - sps264->crop_left);
    s->display_height = static_cast<uint32_t>(sps264->crop_bottom - sps264->crop_top);
  }
  engine::HostGpu* gpu = s->config.host_gpu;
  // Failing to pass the sets fails the setup, unlike a refused prepare, after which the callback
  // or the CPU decoder is considered.
  if (gpu != nullptr && !pass_parameter_sets(s, gpu)) return false;
  if (gpu != nullptr) {
    uint32_t cw = 0, ch = 0, visible_height = 0, reorder = 0;
    uint8_t ten_bit = 0;
    const video::HevcSps* sps265 = nullptr;
    if (h264) {
      cw = sps264->coded_width;
      ch = sps264->coded_height;
      visible_height = s->display_height;
      reorder = sps264->max_num_reorder_frames;
    } else if ((sps265 = video::hevc_parser_first_sps(&s->hevc)) != nullptr) {
      cw = sps265->pic_width_in_luma_samples;
      ch = sps265->pic_height_in_luma_samples;
      visible_height = static_cast<uint32_t>(sps265->crop_bottom - sps265->crop_top);
      ten_bit = sps265->bit_depth_luma_minus8 == 2 ? 1 : 0;
      reorder = sps265->sps_max_num_reorder_pics;
    }
    if (cw != 0 && ch != 0 && gpu->prepare(&s->main_arena, &s->video_track, cw, ch, visible_height, ten_bit, reorder)) {
      s->gpu_decoding_active = 1;
      if (sps265 != nullptr) {
        s->coded_width = cw;
        s->coded_height = ch;
        s->crop_left = sps265->crop_left;
        s->crop_top = sps265->crop_top;
        s->display_width = static_cast<uint32_t>(sps265->crop_right - sps265->crop_left);
        s->display_height = visible_height;
      }
    }
  }
  if (s->gpu_decoding_active) {
    s->cpu_decoder_in_use = 0;
    return true;
  }
  // The CPU decoder handles H.264 alone, so HEVC without the GPU depends on a callback; for H.264
  // a callback is preferred to the CPU.
  if (!h264) return s->config.video_decoder_thunk != nullptr;
  if (s->config.video_decoder_thunk != nullptr) return true;
  s->cpu_decoder_in_use = 1;
  if (s->coded_width > kCpuMaxWidth || s->coded_height > kCpuMaxHeight) return false;
  // Planes are 4:2:0 at the coded size: 1920x1088 takes 2088960 bytes of luma and 522240 for each
  // chroma plane.
  const uint64_t luma = uint64_t{s->coded_width} * s->coded_height;
  for (HostFrameSlot& slot : s->slots) {
    slot.plane_y = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma, 64));
    slot.plane_u = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma / 4, 64));
    slot.plane_v = static_cast<uint8_t*>(arena_alloc(&s->main_arena, luma / 4, 64));
    if (slot.plane_y == nullptr || slot.plane_u == nullptr || slot.plane_v == nullptr) return false;
  }
  // The analysis buffers follow the display size, not the coded one the planes use.
  return host_perception_inputs(s, s->display_width, s->display_height);
}

uint32_t host_video_decoder_kind(const HostSession* s) {
  if (!s->ready || s->sensor_mode || s->video_track_index < 0) return kHostDecoderNone;
  if (s->gpu_decoding_active) return kHostDecoderGpu;
  if (s->cpu_decoder_in_use) return kHostDecoderCpu;
  return kHostDecoderCallback;
}

// Returns true with *consumed 0 when the same sample must be offered again, true with 1 when it is
// done with, even if it could not be decoded, and false with the stage set when the session cannot
// go on.
bool host_video_step(HostSession* s, const input::SampleRecord* sample, const uint8_t* data, uint32_t size,
                     const platform::BlockView* view, uint8_t* consumed) {
  *consumed = 0;
  uint32_t index = 0;
  while (index < kHostFrameSlots && !slot_free(s->slots[index])) ++index;
  // With no free slot the sample waits until some slot is neither waiting to be shown nor held as
  // a reference.
  if (index == kHostFrameSlots) return true;
  engine::HostGpu* gpu = s->gpu_decoding_active ? s->config.host_gpu : nullptr;
  if (gpu != nullptr && !gpu->can_decode()) {
    // A removed device never makes room again: the step fails (the decode
    // chain) so the host opens anew, rather than the sample waiting for ever.
    if (!gpu->device_lost()) return true;
    s->stage = kHostStageSampleRelease;
    return false;
  }
  *consumed = 1;
  HostFrameSlot* slot = &s->slots[index];
  // A new sequence makes handles to the slot's former picture stale. waiting and reference are
  // still 0 here, so an early return below leaves the slot free.
  slot->sequence = ++s->pictures_started;
  slot->gpu_picture = 0;
  slot->gpu_output_held = 0;
  slot->gpu_reference_held = 0;
  // Bytes the source could not give are skipped like an undecodable sample.
  if (data == nullptr) {
    ++s->video_errors;
    return true;
  }
  const bool key_frame = (sample->keyframe & 1) != 0;
  // While a first picture is awaited, those that end at or before the position are decoded but not
  // shown: at position 1000000, pts 600000 with duration 400000 ends exactly there and stays
  // hidden. A duration of 0 counts as 1, so a picture starting at the position is shown.
  bool show = sample->pts + std::max<int64_t>(sample->duration, 1) > s->position || !s->hold_until_picture;
  const bool h264 = s->video_track.codec == input::kCodecH264;
  bool is_reference = false;
  if (h264) {
    if (video::h264_parse_access_unit(&s->h264, data, size, s->video_track.nal_length_size) != video::kH264Ok) {
      ++s->video_errors;
      return true;
    }
    is_reference = s->h264.picture->is_reference != 0;
  } else {
    const video::HevcParseResult r =
        video::hevc_parse_access_unit(&s->hevc, video::HevcNalUnit{data, size}, s->video_track.nal_length_size);
    if (r == video::kHevcSkipped) return true;
    if (r != video::kHevcOk) {
      ++s->video_errors;
      return true;
    }
    is_reference = s->hevc.picture->reference != 0;
  }

  bool accepted = false;  // by the GPU
  bool decoded = false;   // into the slot's planes
  if (gpu != nullptr) {
    if (!h264) show = show && s->hevc.picture->pic_output_flag != 0;
    // The table is indexed like the slots, so the index and sequence in a reference's handle lead
    // to its surface, marked as held while display or reference still needs it.
    engine::HostGpuReference table[kHostFrameSlots];
    for (uint32_t i = 0; i < kHostFrameSlots; ++i) {
      const HostFrameSlot& other = s->slots[i];
      table[i] = engine::HostGpuReference{other.sequence, other.gpu_picture,
                                          static_cast<uint8_t>(other.gpu_output_held || other.gpu_reference_held)};
    }
    uint64_t surface = 0;
    const uint8_t r = gpu->decode(h264 ? s->h264.picture : nullptr, h264 ? nullptr : s->hevc.picture, sample, view,
                                  show ? 1 : 0, table, kHostFrameSlots, &surface);
    if (r == engine::kHostGpuSubmitted) {
      accepted = true;
      slot->gpu_picture = surface;
      // Two separate holds on one surface: drop_slot gives back the output hold, the release loop
      // below the reference hold.
      slot->gpu_output_held = show ? 1 : 0;
      slot->gpu_reference_held = is_reference ? 1 : 0;
    } else {
      ++s->video_errors;
    }
  } else if (s->cpu_decoder_in_use && h264) {
    const video::PlaneSet out{slot->plane_y, slot->plane_u, slot->plane_v, s->coded_width, s->coded_width / 2};
    const int32_t ref = best_reference_slot(s, s->h264.picture);
    video::PlaneSet ref_planes{};
    if (ref >= 0) {
      const HostFrameSlot& r = s->slots[ref];
      ref_planes = video::PlaneSet{r.plane_y, r.plane_u, r.plane_v, s->coded_width, s->coded_width / 2};
    }
    const uint8_t r = video::h264_pcm_decode_picture(s->h264.picture, data, size, &out, ref >= 0 ? &ref_planes : nullptr);
    if (r != video::kH264PcmDecoded) ++s->video_errors;
    decoded = r == video::kH264PcmDecoded;
  } else if (!video_to_callback(s, sample, data, size, key_frame)) {
    ++s->video_errors;
  }

  // The parser keeps the handle of every reference picture until it lets it
  // go; a picture the GPU refused enters with handle 0, which matches no slot.
  const uint64_t handle = gpu != nullptr && !accepted ? 0 : slot_handle(index, slot->sequence);
  uint64_t released[kReleasedCapacity];
  uint32_t released_count = 0;
  // Runs after a failed decode too, so the parser's reference list keeps in step with the stream.
  const bool finished = h264 ? video::h264_finish_picture(&s->h264, handle, released, kReleasedCapacity, &released_count)
                             : video::hevc_finish_picture(&s->hevc, handle, released, kReleasedCapacity, &released_count);
  if (!finished) {
    s->stage = kHostStageReferenceBookkeeping;
    return false;
  }
  for (uint32_t i = 0; i < released_count && i < kReleasedCapacity; ++i) {
    const uint32_t r = static_cast<uint32_t>(released[i] & 0xFFFFFFFFu);
    // A handle that no longer matches its slot is ignored, or the slot's newer picture would lose
    // its reference mark.
    if (r >= kHostFrameSlots || s->slots[r].sequence != static_cast<uint32_t>(released[i] >> 32)) continue;
    HostFrameSlot& old = s->slots[r];
    old.reference = 0;
    if (s->gpu_decoding_active && old.gpu_reference_held) {
      s->config.host_gpu->release_reference(old.gpu_picture);
      old.gpu_reference_held = 0;
    }
  }
  // A picture the GPU refused has no surface and is neither kept as a reference nor shown. Without
  // the GPU the slot is kept in either case, and planes_decoded tells whether the CPU filled it.
  const bool kept = gpu == nullptr || accepted;
  slot->reference = is_reference && kept ? 1 : 0;
  slot->planes_decoded = decoded ? 1 : 0;
  slot->pts = sample->pts;
  slot->duration = sample->duration;
  slot->epoch = sample->epoch;
  slot->waiting = show && kept ? 1 : 0;
  // The maximum is needed because samples come in decoding order, where a later sample can end
  // earlier.
  s->queued_picture_end = std::max(s->queued_picture_end, sample->pts + sample->duration);
  return true;
}

void host_pick_picture(HostSession* s, int64_t host_time) {
  if (s->video_track_index < 0) return;
  if (s->hold_until_picture) {
    HostFrameSlot* first = nullptr;
    for (HostFrameSlot& slot : s->slots) {
      if (slot.waiting && slot.epoch == s->seek_generation && (first == nullptr || slot.pts < first->pts)) {
        first = &slot;
      }
    }
    if (first == nullptr) return;
    s->hold_until_picture = 0;
    // Moves forward only: from 1000000 a first picture at 1200000 sets 1200000, one at 900000
    // leaves it.
    s->position = std::max(s->position, first->pts);
    // Without sound the host clock drives media time, so its origin is set here and the wait for
    // the picture does not count as played time.
    if (!s->audio_present) {
      s->origin_media_time = s->position;
      s->origin_host_time = host_time;
    }
    host_process_picture(s, first, kHostPictureFirstAfterStart, host_time);
    return;
  }
  // Tested after the hold, so a seek during a pause still gets its first picture.
  if (s->paused) return;
  const int64_t t = host_media_time(s, host_time);
  HostFrameSlot* due = nullptr;
  for (HostFrameSlot& slot : s->slots) {
    // Picks the latest picture already due. At time 100 with 40, 80 and 120 waiting, 80 is chosen,
    // 40 is dropped below and 120 stays.
    if (slot.waiting && slot.epoch == s->seek_generation && slot.pts <= t && (due == nullptr || slot.pts > due->pts)) {
      due = &slot;
    }
  }
  if (due == nullptr) return;
  for (HostFrameSlot& slot : s->slots) {
    if (&slot != due && slot.waiting && slot.epoch == s->seek_generation && slot.pts < due->pts) drop_slot(s, &slot);
  }
  host_process_picture(s, due, 0, host_time);
}

// Writes packed planes, w bytes per luma row and w / 2 per chroma row, whatever the input strides.
// Sizes, strides and format must have been checked by the caller, as any format other than 1 and 2
// is read as RGBA.
void host_sensor_convert(const MediaVideoFrame* f, uint8_t* y, uint8_t* u, uint8_t* v) {
  const uint32_t w = f->width;
  const uint32_t h = f->height;
  const auto* p0 = static_cast<const uint8_t*>(f->plane0);
  const auto* p1 = static_cast<const uint8_t*>(f->plane1);
  if (f->pixel_format == 1) {
    for (uint32_t row = 0; row < h; ++row) std::memcpy(y + uint64_t{row} * w, p0 + uint64_t{row} * f->stride0, w);
    for (uint32_t row = 0; row < h / 2; ++row) {
      const uint8_t* in = p1 + uint64_t{row} * f->stride1;
      uint8_t* cu = u + uint64_t{row} * (w / 2);
      uint8_t* cv = v + uint64_t{row} * (w / 2);
      for (uint32_t i = 0; i < w / 2; ++i) {
        cu[i] = in[2 * i];
        cv[i] = in[2 * i + 1];
      }
    }
    return;
  }
  if (f->pixel_format == 2) {
    // 16-bit little-endian samples read bytewise: the planes need no alignment.
    auto sample = [](const uint8_t* p) {
      const uint32_t s = uint32_t{p[0]} | (uint32_t{p[1]} << 8);
      // Rounds to 8 bits: 0x1280 becomes 0x13. 0xFFFF would round to 256, hence the cap at 255.
      return static_cast<uint8_t>(std::min<uint32_t>((s + 128) >> 8, 255));
    };
    for (uint32_t row = 0; row < h; ++row) {
      const uint8_t* in = p0 + uint64_t{row} * f->stride0;
      uint8_t* out = y + uint64_t{row} * w;
      for (uint32_t i = 0; i < w; ++i) out[i] = sample(in + 2 * i);
    }
    for (uint32_t row = 0; row < h / 2; ++row) {
      const uint8_t* in = p1 + uint64_t{row} * f->stride1;
      uint8_t* cu = u + uint64_t{row} * (w / 2);
      uint8_t* cv = v + uint64_t{row} * (w / 2);
      for (uint32_t i = 0; i < w / 2; ++i) {
        cu[i] = sample(in + 4 * i);
        cv[i] = sample(in + 4 * i + 2);
      }
    }
    return;
  }
  // RGBA, BT.709 limited range in 16-bit fixed point; alpha ignored.
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* in = p0 + uint64_t{row} * f->stride0;
    uint8_t* out = y + uint64_t{row} * w;
    for (uint32_t i = 0; i < w; ++i) {
      const int32_t r = in[4 * i], g = in[4 * i + 1], b = in[4 * i + 2];
      // The weights sum to 56284, so white gives 219 + 16 = 235 and black gives 16.
      out[i] = static_cast<uint8_t>(((11966 * r + 40254 * g + 4064 * b + 32768) >> 16) + 16);
    }
  }
  // Rounded half away from zero over 2^18, then clamped.
  auto chroma = [](int64_t numerator) {
    // 18 bits are 16 of fixed point plus 2 for the sum of four pixels. Rounding works on the
    // magnitude because shifting a negative number right would round it downwards.
    const int64_t magnitude = ((numerator < 0 ? -numerator : numerator) + (int64_t{1} << 17)) >> 18;
    const int64_t value = (numerator < 0 ? -magnitude : magnitude) + 128;
    return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
  };
  for (uint32_t row = 0; row < h / 2; ++row) {
    // Chroma comes from 2x2 pixels, two from this row and two from the next.
    const uint8_t* a = p0 + uint64_t{2 * row} * f->stride0;
    const uint8_t* b = a + f->stride0;
    uint8_t* cu = u + uint64_t{row} * (w / 2);
    uint8_t* cv = v + uint64_t{row} * (w / 2);
    for (uint32_t i = 0; i < w / 2; ++i) {
      const int64_t r = int64_t{a[8 * i]} + a[8 * i + 4] + b[8 * i] + b[8 * i + 4];
      const int64_t g = int64_t{a[8 * i + 1]} + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5];
      const int64_t bl = int64_t{a[8 * i + 2]} + a[8 * i + 6] + b[8 * i + 2] + b[8 * i + 6];
      // The weights in each line sum to 0, so grey gives 128; pure blue gives 112 + 128 = 240
      // here.
      cu[i] = chroma(28785 * bl - 22189 * g - 6596 * r);
      cv[i] = chroma(28785 * r - 26145 * g - 2640 * bl);
    }
  }
}

bool host_ingest_video_frame(HostSession* s, const MediaVideoFrame* f) {
  if (!s->ready || !s->sensor_mode || s->video_track_index < 0) return false;
  if (f->width != s->sensor.width || f->height != s->sensor.height || f->plane0 == nullptr) return false;
  if (s->last_ingest_time >= 0 && f->time <= s->last_ingest_time) return false;
  if (f->pixel_format == 3) {
    if (f->stride0 < uint64_t{f->width} * 4) return false;
  } else if (f->pixel_format == 1 || f->pixel_format == 2) {
    // The format number is also the bytes per sample here. Interleaved chroma has half the pairs
    // but two values in each, so both planes need the same row: 1280 wide in format 2 needs 2560
    // bytes.
    const uint64_t row = uint64_t{f->width} * f->pixel_format;
    if (f->plane1 == nullptr || f->stride0 < row || f->stride1 < row) return false;
  } else {
    return false;
  }
  HostFrameSlot* slot = &s->slots[s->next_sensor_slot];
  // Slots 0 and 1 take turns, so the previous picture's planes stay intact while the new one is
  // written.
  s->next_sensor_slot ^= 1;
  host_sensor_convert(f, slot->plane_y, slot->plane_u, slot->plane_v);
  const bool first = s->last_ingest_time < 0;
  slot->pts = f->time;
  // Needs the previous time, so it is computed before last_ingest_time is updated below.
  slot->duration = first ? 0 : f->time - s->last_ingest_time;
  slot->epoch = s->seek_generation;
  slot->reference = 0;
  slot->planes_decoded = 1;
  // Not queued: the picture is processed directly at the end of this call, not chosen by
  // host_pick_picture.
  slot->waiting = 0;
  s->last_host_time = f->time;
  s->sensor_media_time = f->time;
  s->last_ingest_time = f->time;
  s->state = kHostRunning;
  // Commands heard since the last picture are carried out before it is
  // processed; a refused picture leaves them queued for the next.
  host_drain_heard_text(s);
  // The inertial reading becomes both the stabiliser's and flow's record.
  HostPictureState& p = s->picture_state;
  p.inertial_present = (f->frame_flags & 1) != 0 ? 1 : 0;
  if (p.inertial_present) {
    p.rates = perception::FlowImuDelta{f->inertial_x, f->inertial_y, f->inertial_z, 1};
    p.inertial = p.rates;
  }
  host_process_picture(s, slot, first ? kHostPictureFirstAfterStart : 0, f->time);
  return true;
}

bool host_poll_frame(HostSession* s, MediaFrameInfo* out) {
  if (s->frame_ring.header == nullptr) return false;
  // Peek, copy, pop: the record is copied out before its place in the ring is given back to the
  // writer.
  const auto* record = static_cast<const MediaFrameInfo*>(spsc_ring_peek(&s->frame_ring));
  if (record == nullptr) return false;
  *out = *record;
  spsc_ring_pop(&s->frame_ring);
  return true;
}

}  // namespace media::core
