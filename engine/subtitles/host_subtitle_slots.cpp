#include "engine/subtitles/host_subtitle_slots.h"

#include "engine/base/output_file.h"

namespace media::subtitles {

namespace {

using media::core::Arena;

constexpr uint64_t kBlockAlignment = 64;
constexpr uint64_t kFileAlignment = 16;

void slot_clear(HostSubtitles* subs, uint32_t slot) {
  subtitle_cue_list_init(&subs->slots[slot], ~0u);
  cue_index_init(&subs->indexes[slot]);
}

bool arena_carve(Arena* parent, Arena* child, uint64_t bytes) {
  void* memory = media::core::arena_alloc(parent, bytes, kBlockAlignment);
  return memory != nullptr && media::core::arena_init_external(child, memory, bytes);
}

// The file, 1 byte to 4 MiB, read into a fresh block of the attach arena;
// an empty view when it cannot be had. The arena was reset (or is new).
TextView attach_file_read(HostSubtitles* subs, const char* path) {
  auto* block = static_cast<uint8_t*>(media::core::arena_alloc(&subs->attach_arena, kHostAttachFileBytes, kFileAlignment));
  if (block == nullptr) return TextView{nullptr, 0};
  uint64_t size = 0;
  if (!media::core::file_read_whole(path, block, kHostAttachFileBytes, &size) || size == 0) return TextView{nullptr, 0};
  return TextView{block, size};
}

// Beside embedded tracks a load succeeds without a single cue of the file;
// a file is taken only when it gave cues of its own. A refused build leaves
// the slot empty.
bool rebuild_with_file(HostSubtitles* subs, uint32_t slot, TextView file) {
  if (host_subtitle_cues_rebuild(subs, slot, file) && subs->slots[slot].cues_per_buffer[0] > 0) return true;
  slot_clear(subs, slot);
  return false;
}

}  // namespace

void host_subtitles_init(HostSubtitles* subs) {
  for (uint32_t s = 0; s < 2; ++s) slot_clear(subs, s);
  media::core::arena_construct(&subs->attach_arena);
  media::core::arena_construct(&subs->embedded_arena);
  for (Arena& a : subs->slot_arenas) media::core::arena_construct(&a);
  subs->current_slot = 0;
  subs->embedded.count = 0;
  for (uint32_t i = 0; i < kEmbeddedTextMaxTracks; ++i) {
    subs->embedded.track_ids[i] = 0;
    subs->embedded.buffers[i] = TextView{nullptr, 0};
  }
  subs->sidecar_present = 0;
  subs->subtitles_on = 1;
  subs->current_track = -1;
}

bool host_subtitles_open(HostSubtitles* subs, Arena* session_arena, media::input::ContainerReader* reader,
                         media::platform::FileBlockSource* source, const char* sidecar_path) {
  if (session_arena == nullptr || !arena_carve(session_arena, &subs->attach_arena, kHostAttachArenaBytes) ||
      !arena_carve(session_arena, &subs->embedded_arena, kHostEmbeddedArenaBytes) ||
      !arena_carve(session_arena, &subs->slot_arenas[0], kHostSlotArenaBytes) ||
      !arena_carve(session_arena, &subs->slot_arenas[1], kHostSlotArenaBytes)) {
    return false;
  }
  if (reader != nullptr && source != nullptr) {
    embedded_subtitles_convert(reader, source, &subs->embedded_arena, &subs->embedded);
  }
  TextView sidecar{nullptr, 0};
  if (sidecar_path != nullptr) {
    sidecar = attach_file_read(subs, sidecar_path);
    if (sidecar.size == 0) return false;
  }
  if (sidecar_path != nullptr) {
    if (!rebuild_with_file(subs, 0, sidecar)) return false;
  } else if (subs->embedded.count != 0) {
    host_subtitle_cues_rebuild(subs, 0, sidecar);  // without cues the media simply has no subtitles
  }
  subs->current_slot = 0;
  subs->sidecar_present = sidecar_path != nullptr ? 1 : 0;
  host_subtitle_current_track(subs);
  return true;
}

bool host_attach_subtitles(HostSubtitles* subs, const char* path) {
  if (path == nullptr || subs->attach_arena.base == nullptr) return false;
  // The previous file's bytes go: every slot holds its own copy of them.
  if (!media::core::arena_reset(&subs->attach_arena)) return false;
  const TextView file = attach_file_read(subs, path);
  if (file.size == 0) return false;
  const uint32_t target = subs->slots[subs->current_slot].count > 0 ? 1 - subs->current_slot : subs->current_slot;
  if (!rebuild_with_file(subs, target, file)) return false;
  subs->current_slot = target;
  subs->sidecar_present = 1;
  subs->subtitles_on = 1;
  subs->slots[target].track_mask.store(1, std::memory_order_relaxed);
  host_subtitle_current_track(subs);
  return true;
}

bool host_subtitle_cues_rebuild(HostSubtitles* subs, uint32_t slot, TextView extra) {
  if (slot > 1) return false;
  TextView sources[kHostSubtitleSources];
  uint32_t count = 0;
  uint64_t total = 0;
  // A source that would take the sum past the loader's cap stays in the list
  // empty: it keeps its track number and gives no cues (so it is listed as
  // unavailable) while the rest still load.
  auto join = [&](TextView view) {
    if (view.size <= kSubtitleMaxLoadBytes - total) {
      sources[count++] = view;
      total += view.size;
    } else {
      sources[count++] = TextView{nullptr, 0};
    }
  };
  if (extra.size != 0) join(extra);
  for (uint32_t i = 0; i < subs->embedded.count && count < kHostSubtitleSources; ++i) join(subs->embedded.buffers[i]);
  if (count == 0) return false;

  Arena* arena = &subs->slot_arenas[slot];
  if (arena->base != nullptr && !media::core::arena_reset(arena)) return false;
  slot_clear(subs, slot);
  if (!subtitle_cues_load(&subs->slots[slot], arena, sources, count)) return false;
  // A large load's normalised text beside its copy can overflow the slot
  // arena: the cues stay usable, only searching finds nothing.
  if (!cue_index_build(&subs->indexes[slot], arena, &subs->slots[slot])) cue_index_init(&subs->indexes[slot]);
  return true;
}

int32_t host_subtitle_current_track(HostSubtitles* subs) {
  const SubtitleCueList& list = subs->slots[subs->current_slot];
  const uint32_t mask = list.track_mask.load(std::memory_order_relaxed);
  int32_t track = -1;
  if (subs->subtitles_on && list.count > 0 && mask != 0) {
    const uint32_t b = static_cast<uint32_t>(__builtin_ctz(mask));
    if (subs->sidecar_present && b == 0) {
      track = 0;
    } else {
      const uint32_t position = subs->sidecar_present ? b - 1 : b;
      if (position < subs->embedded.count) track = static_cast<int32_t>(subs->embedded.track_ids[position]);
    }
  }
  subs->current_track = track;
  return track;
}

int32_t host_subtitle_slot_track(const HostSubtitles* subs, uint32_t track_id) {
  for (uint32_t i = 0; i < subs->embedded.count; ++i) {
    if (subs->embedded.track_ids[i] == track_id) return static_cast<int32_t>(i + (subs->sidecar_present ? 1 : 0));
  }
  return -1;
}

bool host_subtitle_track_available(const HostSubtitles* subs, uint32_t number) {
  const SubtitleCueList& list = subs->slots[subs->current_slot];
  return list.count > 0 && number < list.buffer_count && list.cues_per_buffer[number] > 0;
}

bool host_subtitle_select(HostSubtitles* subs, int64_t track_id) {
  if (track_id < 0) {
    subs->subtitles_on = 0;
    host_subtitle_current_track(subs);
    return true;
  }
  int32_t number = -1;
  if (track_id == 0 && subs->sidecar_present) {
    number = 0;
  } else if (track_id <= INT32_MAX) {
    number = host_subtitle_slot_track(subs, static_cast<uint32_t>(track_id));
  }
  const bool ok = number >= 0 && host_subtitle_track_available(subs, static_cast<uint32_t>(number));
  if (ok) {
    subs->slots[subs->current_slot].track_mask.store(1u << number, std::memory_order_relaxed);
    subs->subtitles_on = 1;
  }
  host_subtitle_current_track(subs);
  return ok;
}

void host_subtitles_close(HostSubtitles* subs) {
  for (uint32_t s = 0; s < 2; ++s) slot_clear(subs, s);
  for (Arena* a : {&subs->attach_arena, &subs->embedded_arena, &subs->slot_arenas[0], &subs->slot_arenas[1]}) {
    if (a->base != nullptr) media::core::arena_release(a);
  }
  host_subtitles_init(subs);
}

}  // namespace media::subtitles
