// Host snapshots: the picture the host session showed last, written as a BMP
// with its JSON sidecar (or into the caller's memory) by the snapshot writer.
// The picture the GPU path already converted is preferred; otherwise the
// planes of the last processed picture are converted row by row.
//
// Thread: the host thread inside step, or a C interface call on it; never
// during an open or a close.
#pragma once
#include <cstdint>

#include "engine/host/engine_handle.h"
#include "engine/render/snapshot_files.h"

namespace media::core {

inline constexpr uint32_t kSnapshotBaseNameBytes = 256;  // 255 and the terminator

// Writes a snapshot to `path` (null or empty: a new name in the folder) or
// into `target` (null: a file). MEDIA_OK written; 2 the memory target was
// too small or refused; 4 not available (the host or the GPU decodes and no
// converted picture exists); 5 the file could not be written; 8 nothing to
// save yet. Updates the handle's last snapshot (file) or last memory
// snapshot (memory) record; 8 leaves both as they were.
MediaResult host_save_snapshot(EngineHandle* engine, const char* path, const render::SnapshotMemoryTarget* target);

// The picture the GPU already converted (the sensor converter's image):
// 4 when there is none, else as host_save_snapshot.
MediaResult host_snapshot_gpu_image(EngineHandle* engine, const char* path, const char* folder, const char* base,
                                    const render::SnapshotMeta* meta, render::SnapshotResult* result,
                                    const render::SnapshotMemoryTarget* target);

// The file name part of a media path without its extension, or "sensor"
// for none; at most 255 bytes, cut on a whole UTF-8 sequence.
void host_snapshot_base_name(const char* media_path, char out[kSnapshotBaseNameBytes]);

// The handle's snapshot folder with '/' appended when it fits 512 bytes
// (else empty), or the default pictures folder (empty when it cannot be made).
void host_snapshot_folder(const EngineHandle* engine, char out[kEngineSnapshotFolderBytes]);

}  // namespace media::core
