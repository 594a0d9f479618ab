// The track, snapshot and folder exports of the C interface. Each checks its
// arguments, then the engine's state, then reads the mode's session: the
// host session's track list and snapshots, or the player session's track
// table and snapshot jobs.
#include <cstring>

#include "engine/capi/c_dispatch.h"
#include "engine/host/host_snapshot.h"
#include "engine/base/utf8_text.h"
#include "engine/input/container_types.h"
#include "engine/player/player_tracks.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/render/snapshot_files.h"
#include "engine/voice/command_records.h"

namespace media::core {

namespace {

// The two pixel formats media_engine_snapshot_to_memory accepts; any other value is a bad
// argument.
constexpr uint32_t kPixelRgba = 1;
constexpr uint32_t kPixelBgra = 2;
// Stands in the player session's subtitle id for "no subtitles", so it must be ruled out before
// the id is compared with a track's.
constexpr uint32_t kSubtitlesOff = 0xFFFFFFFFu;
constexpr uint32_t kTrackNameBytes = sizeof(MediaTrackInfo::name);

// One track as both sessions describe it, before it becomes the record.
struct TrackDescription {
  // Track ids are what the selection tests compare; they are separate from the list index a caller
  // passes.
  uint32_t id;
  uint8_t kind;
  uint8_t codec;
  uint32_t fourcc;  // player mode: the sample entry's code, first character high; 0 none
  const char* language;  // up to 3 letters
  const char* name;      // zero-terminated
  uint32_t name_capacity;
  uint32_t channels, sample_rate, width, height;
  bool supported, selected, is_default;
};

// Gives a zero-terminated tag of at most four characters, or an empty string for a codec outside
// the list. track_record uses it only when a track has no fourcc of its own.
const char* codec_tag(uint8_t codec) {
  switch (codec) {
    case input::kCodecH264: return "avc1";
    case input::kCodecHevc: return "hvc1";
    case input::kCodecAv1: return "av01";
    case input::kCodecAac: return "mp4a";
    case input::kCodecOpus: return "Opus";
    case input::kCodecTimedText: return "tx3g";
    case input::kCodecPcm: return "ipcm";
    case input::kCodecText: return "text";
    case input::kCodecSsa: return "ssa";
    default: return "";
  }
}

// Fills everything after struct_size, which the caller set and the export has already checked.
// Clearing first matters: the fourcc and language loops below write no terminator and rely on the
// zeros left here.
void track_record(const TrackDescription& d, MediaTrackInfo* out) {
  std::memset(reinterpret_cast<uint8_t*>(out) + sizeof out->struct_size, 0, sizeof *out - sizeof out->struct_size);
  out->track_id = d.id;
  // Kinds outside 1 to 3 are reported as 0 instead of being passed through.
  out->track_kind = d.kind >= 1 && d.kind <= 3 ? d.kind : 0;
  // A text track with id 0 is named "srt" whatever its codec or fourcc says, so this test has to
  // come before the other two.
  if (d.kind == input::kTrackText && d.id == 0) {
    std::memcpy(out->codec, "srt", 4);
  } else if (d.fourcc != 0) {
    // Takes the code apart from the high byte down: 0x61766331 gives 0x61, 0x76, 0x63, 0x31, which
    // is "avc1". Bytes outside printable ASCII become '?', so a zero byte cannot end the string
    // early.
    for (uint32_t i = 0; i < 4; ++i) {
      const uint8_t c = uint8_t(d.fourcc >> (24 - 8 * i));
      out->codec[i] = c >= 0x20 && c <= 0x7E ? char(c) : '?';
    }
  } else {
    const char* tag = codec_tag(d.codec);
    std::memcpy(out->codec, tag, std::strlen(tag) + 1);
  }
  for (uint32_t i = 0; i < 3 && d.language[i] != '\0'; ++i) out->language[i] = d.language[i];
  // The name is cut on a whole UTF-8 sequence so that it ends within its field.
  const uint32_t limit = d.name_capacity < kTrackNameBytes ? d.name_capacity : kTrackNameBytes;
  // The scan stops at the smaller of the source and target fields, so neither is overrun. A name
  // as long as the target fills it without a terminator, which is why the truncation must follow
  // the copy.
  const uint32_t length = engine_text_length(d.name, limit);
  std::memcpy(out->name, d.name, length);
  text_truncate_utf8(out->name, kTrackNameBytes);
  out->channels = d.channels;
  out->sample_rate = d.sample_rate;
  out->width = d.width;
  out->height = d.height;
  out->supported = d.supported ? 1 : 0;
  // A track that cannot be played is never reported as selected, even when its id matches the
  // session's choice.
  out->selected = d.supported && d.selected ? 1 : 0;
  out->is_default = d.is_default ? 1 : 0;
}

// Player mode reads the session inside the handle's storage, so callers check that the engine is
// open first.
uint32_t track_count_of(EngineHandle* engine) {
  return engine->host_mode != 0 ? engine->host.track_list_count : engine_player_session(engine)->track_count;
}

// The index is not checked here; media_engine_track_info compares it with the count beforehand.
// The name pointer borrows the session's entry, so the description must be used before the track
// list changes.
TrackDescription host_track(const HostSession* s, uint32_t index) {
  const HostTrackEntry& e = s->track_list[index];
  bool selected = false;
  // Video has no stored choice to compare with, so a video track counts as selected.
  if (e.kind == input::kTrackVideo) selected = true;
  if (e.kind == input::kTrackAudio) selected = e.track_id == s->chosen_audio_track_id;
  // A negative current track means none. The sign is tested before the cast, because -1 as
  // uint32_t would be 0xFFFFFFFF and could equal a track id.
  if (e.kind == input::kTrackText) selected = s->subtitles.current_track >= 0 && uint32_t(s->subtitles.current_track) == e.track_id;
  // Host mode reports the entry's enabled flag as is_default.
  return TrackDescription{e.track_id, e.kind,   e.codec,  0,        e.language, e.name,       sizeof e.name,
                          e.channels, e.sample_rate, e.width, e.height, e.usable != 0, selected, e.enabled != 0};
}

TrackDescription player_track(const player::PlayerSession* s, uint32_t index) {
  const player::PlayerTrackEntry& e = s->tracks[index];
  bool selected = false;
  if (e.kind == input::kTrackVideo) selected = true;
  // The ids the open chose and the track actions keep (their copies for
  // readers off the presentation thread).
  if (e.kind == input::kTrackAudio) selected = e.id == s->current_audio_track_id;
  // With subtitles off the copy holds the sentinel, and no text track is selected even if its id
  // had the same value.
  if (e.kind == input::kTrackText) {
    selected = s->subtitle_track_id_copy != kSubtitlesOff && e.id == s->subtitle_track_id_copy;
  }
  return TrackDescription{e.id,       e.kind, e.codec,  e.fourcc, e.language, e.name,
                          sizeof e.name, e.channels, e.rate, e.width, e.height,
                          e.status == player::kTrackUsable, selected, e.is_default != 0};
}

// The answer of a queued player snapshot: CommandResult numbering to the
// C interface's.
MediaResult player_snapshot_answer(voice::CommandResult r) {
  // Results without a case of their own, such as a command out of range, all become
  // MEDIA_UNAVAILABLE.
  switch (r) {
    case voice::CommandResult::Ok: return MEDIA_OK;
    case voice::CommandResult::Malformed: return MEDIA_BAD_ARGUMENT;
    case voice::CommandResult::NotFound: return MEDIA_NOTHING_AVAILABLE;
    case voice::CommandResult::NoContext: return MEDIA_WRONG_STATE;
    default: return MEDIA_UNAVAILABLE;
  }
}

// Writes only the output fields; struct_size, the buffer and its layout stay as the caller gave
// them.
void snapshot_outputs(MediaSnapshotMemory* out, uint32_t width, uint32_t height, int64_t pts, uint64_t hash) {
  out->width = width;
  out->height = height;
  out->reserved = 0;
  out->pts = pts;
  out->frame_hash = hash;
}

}  // namespace

}  // namespace media::core

using media::core::engine_from_public;
using media::core::engine_player_session;

MediaResult media_engine_track_count(::EngineHandle* handle, uint32_t* count) {
  // Zeroed before the checks, so a caller that ignores an error still reads a count of 0.
  if (count != nullptr) *count = 0;
  if (handle == nullptr || count == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  *count = media::core::track_count_of(engine);
  return MEDIA_OK;
}

MediaResult media_engine_track_info(::EngineHandle* handle, uint32_t index, MediaTrackInfo* info) {
  // The size must match exactly; a smaller or larger record is refused before anything is written
  // to it.
  if (handle == nullptr || info == nullptr || info->struct_size != sizeof(MediaTrackInfo)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  // With an empty track list this refuses any index, 0 included.
  if (index >= media::core::track_count_of(engine)) return MEDIA_BAD_ARGUMENT;
  const media::core::TrackDescription d = engine->host_mode != 0
                                              ? media::core::host_track(&engine->host, index)
                                              : media::core::player_track(engine_player_session(engine), index);
  media::core::track_record(d, info);
  return MEDIA_OK;
}

MediaResult media_engine_set_snapshot_folder(::EngineHandle* handle, const char* folder) {
  using media::core::kEngineSnapshotFolderBytes;
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  // A null folder counts as empty and clears the setting. A length equal to the limit means no
  // terminator was found in time, so the longest accepted path is one byte shorter than the field.
  const uint32_t length = folder != nullptr ? media::core::engine_text_length(folder, kEngineSnapshotFolderBytes) : 0;
  if (length >= kEngineSnapshotFolderBytes) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (!media::core::engine_live(engine)) return MEDIA_WRONG_STATE;
  // Clearing the whole field removes the tail of a longer earlier path and supplies the new one's
  // terminator.
  std::memset(engine->snapshot_folder, 0, kEngineSnapshotFolderBytes);
  if (length != 0) std::memcpy(engine->snapshot_folder, folder, length);
  // The player takes it at once; otherwise the next open (player) or every
  // host snapshot reads the handle's copy.
  if (engine->open != 0 && engine->host_mode == 0) {
    // An empty setting reaches the player as null, not as an empty string.
    media::player::player_set_snapshot_folder(engine_player_session(engine), length != 0 ? engine->snapshot_folder : nullptr);
  }
  return MEDIA_OK;
}

MediaResult media_engine_save_snapshot(::EngineHandle* handle, const char* file_name) {
  if (handle == nullptr) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) return media::core::host_save_snapshot(engine, file_name, nullptr);
  // The player's answer uses the command numbering, so it is translated before it leaves the C
  // interface.
  return media::core::player_snapshot_answer(
      media::player::player_request_snapshot(engine_player_session(engine), file_name, nullptr));
}

MediaResult media_engine_snapshot_to_memory(::EngineHandle* handle, MediaSnapshotMemory* snapshot) {
  using media::core::kPixelBgra;
  using media::core::kPixelRgba;
  // The buffer's size and stride are not judged here; they travel to the snapshot writer in the
  // target.
  if (handle == nullptr || snapshot == nullptr || snapshot->struct_size != sizeof(MediaSnapshotMemory) ||
      snapshot->buffer == nullptr || (snapshot->pixel_format != kPixelRgba && snapshot->pixel_format != kPixelBgra)) {
    return MEDIA_BAD_ARGUMENT;
  }
  media::core::EngineHandle* engine = engine_from_public(handle);
  if (engine->open == 0) return MEDIA_WRONG_STATE;
  media::render::SnapshotMemoryTarget target{};
  target.pixels = snapshot->buffer;
  target.capacity = snapshot->buffer_bytes;
  target.pitch = snapshot->stride;
  target.rgba = snapshot->pixel_format == kPixelRgba ? 1 : 0;
  // Empties the outputs before any attempt: 0 by 0, time -1, hash 0. The early returns below
  // depend on this, since they leave without writing the outputs again.
  media::core::snapshot_outputs(snapshot, 0, 0, -1, 0);

  if (engine->host_mode != 0) {
    const MediaResult r = media::core::host_save_snapshot(engine, nullptr, &target);
    // Only an attempted write (done, or a target too small) leaves a record.
    if (r == MEDIA_OK || r == MEDIA_BAD_STORAGE) {
      const media::core::HostMemorySnapshot& m = engine->host_memory_snapshot;
      media::core::snapshot_outputs(snapshot, m.width, m.height, m.pts, m.frame_hash);
    }
    return r;
  }
  media::render::SnapshotResult result;
  // Waits up to kMemorySnapshotWaitMs for the job, so the calling thread can block here.
  const uint32_t r = media::player::player_snapshot_to_memory(engine_player_session(engine), target, &result,
                                                              media::player::kMemorySnapshotWaitMs);
  // Timed out: the job was called off and no engine thread writes the
  // caller's buffer any more; the outputs stay empty.
  if (r == MEDIA_RUN_FAILED) return MEDIA_RUN_FAILED;
  if (r == MEDIA_WRONG_STATE) return MEDIA_WRONG_STATE;
  // Written on failure too, so that a caller whose buffer was refused can read the picture's
  // dimensions.
  media::core::snapshot_outputs(snapshot, result.width, result.height, result.pts, result.frame_hash);
  if (r == MEDIA_OK) return MEDIA_OK;
  // The width tells the remaining failures apart: 0 means there was no picture, while a failure
  // with width 1920 means a picture existed but did not go into the caller's buffer.
  return result.width == 0 ? MEDIA_NOTHING_AVAILABLE : MEDIA_BAD_STORAGE;
}

MediaResult media_query_snapshot(::EngineHandle* handle, MediaSnapshotInfo* info) {
  if (handle == nullptr || info == nullptr || info->struct_size != sizeof(MediaSnapshotInfo)) return MEDIA_BAD_ARGUMENT;
  media::core::EngineHandle* engine = engine_from_public(handle);
  // Asks for a built session, not an open one, because the player session is read below and exists
  // in the handle only once built.
  if (engine->session_built == 0) return MEDIA_WRONG_STATE;
  if (engine->host_mode != 0) {
    // Cleared at each host open; only file snapshots fill it.
    if (engine->last_snapshot.struct_size == 0) return MEDIA_NOTHING_AVAILABLE;
    std::memcpy(info, &engine->last_snapshot, sizeof *info);
    return MEDIA_OK;
  }
  media::player::LastSnapshot last;
  if (!media::player::player_last_snapshot(engine_player_session(engine), &last)) return MEDIA_NOTHING_AVAILABLE;
  // This clears the caller's struct_size as well, so it is set again straight after.
  std::memset(info, 0, sizeof *info);
  info->struct_size = sizeof *info;
  info->snapshot_number = last.sequence;
  // The player's result is reduced to written or not; the reason for a failed write is not passed
  // on.
  info->snapshot_result = last.result.written != 0 ? MEDIA_OK : MEDIA_OPEN_FAILED;
  info->snapshot_source = 3;
  info->width = last.result.width;
  info->height = last.result.height;
  info->pts = last.result.pts;
  info->frame_hash = last.result.frame_hash;
  // The copy takes the full field, and the last byte is then forced to zero so the path ends
  // within it.
  std::memcpy(info->path, last.result.path, sizeof info->path);
  info->path[sizeof info->path - 1] = '\0';
  return MEDIA_OK;
}
