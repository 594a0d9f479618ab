/*
 * Collects the metadata for one snapshot, finds a picture source and hands both to the snapshot
 * writer. Saving first gathers view, tracking and naming data from the session, then tries the
 * converted GPU image. Only an unavailable answer from that attempt leads on to the planes of the
 * shown slot. The outcome goes into one of two records on the engine handle, one for files and one
 * for memory targets. The session's scratch buffers serve both paths, so two snapshots must not
 * run at once.
 */
#include "engine/host/host_snapshot.h"

#include <algorithm>
#include <cstring>

#include "engine/host/host_gpu_video.h"
#include "engine/host/host_picture.h"
#include "engine/host/host_view.h"
#include "engine/base/output_file.h"
#include "engine/base/utf8_text.h"

namespace media::core {

namespace {

void info_from_result(MediaSnapshotInfo* info, MediaResult r, uint32_t source, const render::SnapshotResult& w) {
  std::memset(info, 0, sizeof *info);
  info->struct_size = sizeof(MediaSnapshotInfo);
  info->snapshot_result = r;
  info->snapshot_source = source;
  info->width = w.width;
  info->height = w.height;
  info->pts = w.pts;
  info->frame_hash = w.frame_hash;
  // The copy reads the full size of info->path, so the writer's path array must be at least that
  // large. The forced zero below ends a path that fills the field.
  std::memcpy(info->path, w.path, sizeof info->path);
  info->path[sizeof info->path - 1] = '\0';
}

void memory_from_result(HostMemorySnapshot* out, const render::SnapshotResult& w) {
  out->ok = w.written;
  out->width = w.width;
  out->height = w.height;
  out->pts = w.pts;
  out->frame_hash = w.frame_hash;
  std::memcpy(out->path, w.path, sizeof out->path);
}

}  // namespace

void host_snapshot_base_name(const char* media_path, char out[kSnapshotBaseNameBytes]) {
  // Only a null or empty path becomes "sensor"; a path ending in a separator gives an empty name.
  const char* name = media_path != nullptr && media_path[0] != '\0' ? media_path : "sensor";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  uint64_t length = std::strlen(name);
  // Only the last extension goes: "/a/clip.tar.gz" becomes "clip.tar". A name whose only dot comes
  // first, such as ".clip", becomes empty.
  for (uint64_t i = length; i-- > 0;) {
    if (name[i] == '.') {
      length = i;
      break;
    }
  }
  const uint64_t kept = length < kSnapshotBaseNameBytes ? length : kSnapshotBaseNameBytes;
  std::memcpy(out, name, kept);
  // A name of 256 bytes or more fills the buffer without a terminator, so the truncation below
  // must end the string as well as keep its last character whole.
  if (kept < kSnapshotBaseNameBytes) out[kept] = '\0';
  text_truncate_utf8(out, kSnapshotBaseNameBytes);
}

void host_snapshot_folder(const EngineHandle* engine, char out[kEngineSnapshotFolderBytes]) {
  out[0] = '\0';
  const char* folder = engine->snapshot_folder;
  if (folder[0] == '\0') {
    if (!snapshot_default_folder(out, kEngineSnapshotFolderBytes)) out[0] = '\0';
    return;
  }
  const uint64_t length = std::strlen(folder);
  // Two bytes are kept for a separator and the terminator: with 512 bytes the longest folder
  // accepted is 510. A longer one leaves the empty string set at the top, even if it already ends
  // in a separator.
  if (length + 2 > kEngineSnapshotFolderBytes) return;
  std::memcpy(out, folder, length + 1);
  // Folders the engine builds end in '/', the separator of this platform.
  if (folder[length - 1] != '/' && folder[length - 1] != '\\') {
    out[length] = '/';
    out[length + 1] = '\0';
  }
}

MediaResult host_snapshot_gpu_image(EngineHandle* engine, const char* path, const char* folder, const char* base,
                                    const render::SnapshotMeta* view, render::SnapshotResult* result,
                                    const render::SnapshotMemoryTarget* target) {
  render::GpuFrameConverter* c = &engine->frame_converter;
  // This code makes the caller fall back to the decoded planes; the one below, for a converter
  // with no picture yet, does not.
  if (c->device == nullptr || engine->host.snapshot_scratch == nullptr) return MEDIA_UNAVAILABLE;
  render::GpuImageInfo image;
  if (!render::gpu_frame_converter_latest(c, &image)) return MEDIA_NOTHING_AVAILABLE;
  render::SnapshotMeta meta;
  render::snapshot_meta_init(&meta);
  meta.source = "gpu-image";
  // The name and sequence are all that is taken from the caller's metadata. Region, time and roll
  // come from the converted image, so they describe the pixels being written.
  meta.media_name = view->media_name;
  meta.sequence = view->sequence;
  meta.pts = image.time;
  meta.region[0] = image.left;
  meta.region[1] = image.top;
  meta.region[2] = image.right;
  meta.region[3] = image.bottom;
  // Radians to degrees: a roll of 0.1 is stored as about 5.73.
  meta.roll_degrees = image.roll * 57.29578f;
  const render::GpuPictureControls& k = c->controls;
  meta.brightness = k.brightness;
  meta.contrast = k.contrast;
  meta.saturation = k.saturation;
  meta.gamma = k.gamma;
  meta.shadow_lift = k.lift;
  meta.micro_motion = k.micro_gain;
  meta.reconstruction = image.reconstruction == 2 ? "neural" : image.reconstruction == 1 ? "edge" : "bilinear";
  const render::SnapshotRows32 rows{image.pixels, image.row_pitch};
  const bool ok = render::snapshot_write(engine->host.snapshot_scratch, target, path, folder, base, image.width,
                                         image.height, render::snapshot_rows_bgra, &rows, meta, result);
  result->pts = image.time;
  // A file that cannot be written answers 5, the open-failed code.
  if (ok) return MEDIA_OK;
  return target != nullptr ? MEDIA_BAD_STORAGE : MEDIA_OPEN_FAILED;
}

MediaResult host_save_snapshot(EngineHandle* engine, const char* path, const render::SnapshotMemoryTarget* target) {
  HostSession* s = &engine->host;
  render::SnapshotMeta meta;
  render::snapshot_meta_init(&meta);
  meta.source = engine->host_media_path[0] != '\0' ? engine->host_media_path : nullptr;
  // The number this snapshot gets if it succeeds. The counter moves only after a file is saved, so
  // after three saves a failed fourth leaves 4 to be used again.
  meta.sequence = engine->snapshots_taken + 1;
  float roll = 0.0f;
  host_view_parameters(s, &meta.zoom, &meta.centre_x, &meta.centre_y, &roll);
  meta.roll_degrees = roll * 57.29578f;
  const render::ViewOrientation orientation = host_view_orientation(s);
  meta.quarter_turns = render::orientation_quarter(&orientation);
  meta.mirrored = render::orientation_is_mirrored(&orientation) ? 1 : 0;
  meta.level_degrees = s->view.level_angle;
  meta.auto_level = s->view.auto_level_on;
  HostTelemetry telemetry;
  host_query_frame_telemetry(s, &telemetry);
  meta.target_track_id = telemetry.target_id;
  meta.object_count = std::min(telemetry.flow.object_count, 4u);
  std::memcpy(meta.objects, telemetry.flow.objects, sizeof meta.objects);
  char folder[kEngineSnapshotFolderBytes];
  host_snapshot_folder(engine, folder);
  char base[kSnapshotBaseNameBytes];
  host_snapshot_base_name(engine->host_media_path, base);
  // Points into this function's own buffer, so the metadata must not be kept past this call.
  meta.media_name = base;

  render::SnapshotResult written;
  render::snapshot_result_reset(&written);
  MediaResult r = host_snapshot_gpu_image(engine, path, folder, base, &meta, &written, target);
  uint32_t source = 1;
  if (r == MEDIA_UNAVAILABLE) {
    source = 2;
    const HostFrameSlot* slot = s->shown_slot >= 0 ? &s->slots[s->shown_slot] : nullptr;
    const HostVisiblePlanes planes =
        slot != nullptr ? host_visible_planes(s, slot) : HostVisiblePlanes{nullptr, nullptr, nullptr, 0, 0, 0, 0};
    // No planes can mean several things. Without a video track, or in sensor mode, there is
    // nothing to save; with a host or GPU decoder the pixels are not held here; otherwise no
    // picture has been shown yet. These returns leave both snapshot records untouched.
    if (planes.y == nullptr || s->snapshot_scratch == nullptr) {
      if (s->video_track_index < 0 || s->sensor_mode) return MEDIA_NOTHING_AVAILABLE;
      if (s->config.video_decoder_thunk != nullptr || s->gpu_decoding_active) return MEDIA_UNAVAILABLE;
      return MEDIA_NOTHING_AVAILABLE;
    }
    render::SnapshotRowsYuv rows;
    rows.luma = planes.y;
    rows.cb = planes.u;
    rows.cr = planes.v;
    rows.luma_pitch = planes.luma_stride;
    rows.chroma_pitch = planes.chroma_stride;
    uint32_t region[4];
    render::snapshot_view_region(planes.width, planes.height, s->view_zoom, s->view_center_x, s->view_center_y, region);
    rows.left = region[0];
    rows.top = region[1];
    rows.right = region[2];
    rows.bottom = region[3];
    for (uint32_t i = 0; i < 4; ++i) rows.e[i] = s->orientation[i];
    std::memcpy(meta.region, region, sizeof region);
    meta.pts = slot->pts;
    // A zero first matrix term means the output's x does not depend on the source's x, a quarter
    // turn, so the sides swap: a 1920 x 1080 region is written as 1080 x 1920.
    const bool quarter = rows.e[0] == 0;
    const uint32_t w = region[2] - region[0], h = region[3] - region[1];
    const bool ok = render::snapshot_write(s->snapshot_scratch, target, path, folder, base, quarter ? h : w,
                                           quarter ? w : h, render::snapshot_rows_yuv, &rows, meta, &written);
    written.pts = slot->pts;
    // A file that cannot be written answers 5, the open-failed code.
    r = ok ? MEDIA_OK : target != nullptr ? MEDIA_BAD_STORAGE : MEDIA_OPEN_FAILED;
  }
  if (target != nullptr) {
    memory_from_result(&engine->host_memory_snapshot, written);
    return r;
  }
  if (r == MEDIA_NOTHING_AVAILABLE) return r;
  if (r == MEDIA_OK) ++engine->snapshots_taken;
  // A failed write is recorded too, with the count of earlier successes as its number. The number
  // is set afterwards because filling the record clears it first.
  info_from_result(&engine->last_snapshot, r, source, written);
  engine->last_snapshot.snapshot_number = engine->snapshots_taken;
  return r;
}

}  // namespace media::core
