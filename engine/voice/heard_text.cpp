#include "engine/voice/heard_text.h"

#include <cstring>

namespace media::voice {

void heard_text_ring_construct(HeardTextRing* ring) { core::spsc_ring_construct(&ring->ring); }

bool heard_text_ring_create(HeardTextRing* ring, core::Arena* arena) {
  if (!core::spsc_ring_create(&ring->ring, arena, kHeardTextSlots, kHeardTextSlotBytes)) {
    core::spsc_ring_construct(&ring->ring);
    return false;
  }
  return true;
}

bool heard_text_ring_create_in(HeardTextRing* ring, uint8_t* block, uint64_t block_bytes) {
  if (!core::spsc_ring_create_in(&ring->ring, block, block_bytes, kHeardTextSlots, kHeardTextSlotBytes)) {
    core::spsc_ring_construct(&ring->ring);
    return false;
  }
  return true;
}

uint32_t heard_text_whole_prefix(core::TextView text, uint32_t limit) {
  if (text.size <= limit) return static_cast<uint32_t>(text.size);
  // Step back over continuation bytes to the lead byte of the sequence the
  // limit falls into; that sequence is left out whole.
  uint32_t cut = limit;
  uint32_t back = 0;
  while (cut > 0 && back < 3 && (text.data[cut] & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  const uint8_t lead = text.data[cut];
  const uint32_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A lead whose sequence ends before the limit is followed by stray
  // continuation bytes, which count as sequences of one: the plain cut is
  // then whole enough.
  return cut + length > limit ? cut : limit;
}

bool heard_text_push_host(HeardTextRing* ring, core::TextView text) {
  if (ring->ring.header == nullptr) return false;
  auto* slot = static_cast<HostHeardSlot*>(core::spsc_ring_reserve(&ring->ring));
  if (slot == nullptr) return false;
  const uint32_t length = heard_text_whole_prefix(text, kHostHeardTextBytes);
  if (length > 0) std::memcpy(slot->text, text.data, length);
  slot->length = length;
  return core::spsc_ring_commit(&ring->ring);
}

bool heard_text_push_player(HeardTextRing* ring, VoiceEventKind kind, core::TextView text, float score,
                            std::atomic<uint32_t>* waiting, platform::Event* event) {
  if (ring->ring.header == nullptr || text.size > kPlayerHeardTextBytes) return false;
  auto* slot = static_cast<PlayerHeardSlot*>(core::spsc_ring_reserve(&ring->ring));
  if (slot == nullptr) return false;
  if (text.size > 0) std::memcpy(slot->text, text.data, text.size);
  slot->length = static_cast<uint32_t>(text.size);
  slot->score = score;
  slot->kind = static_cast<uint8_t>(kind);
  std::memset(slot->reserved, 0, sizeof slot->reserved);
  if (waiting != nullptr && event != nullptr) return core::spsc_ring_commit_and_wake(&ring->ring, waiting, event);
  return core::spsc_ring_commit(&ring->ring);
}

const HostHeardSlot* heard_text_peek_host(HeardTextRing* ring) {
  if (ring->ring.header == nullptr) return nullptr;
  return static_cast<const HostHeardSlot*>(core::spsc_ring_peek(&ring->ring));
}

const PlayerHeardSlot* heard_text_peek_player(HeardTextRing* ring) {
  if (ring->ring.header == nullptr) return nullptr;
  return static_cast<const PlayerHeardSlot*>(core::spsc_ring_peek(&ring->ring));
}

void heard_text_pop(HeardTextRing* ring) {
  if (ring->ring.header != nullptr) core::spsc_ring_pop(&ring->ring);
}

void heard_log_init(HeardLog* log) {
  std::memset(static_cast<void*>(log), 0, sizeof *log);
  for (HeardCommand& e : log->entries) e.intent = command_intent_fresh();
  log->count = 0;
}

void recognition_log_init(RecognitionLog* log) {
  std::memset(static_cast<void*>(log), 0, sizeof *log);
  for (RecognitionEntry& e : log->entries) {
    e.intent = command_intent_fresh();
    e.caption.time = -1;
  }
  log->count = 0;
}

HeardCommand* heard_log_append(HeardLog* log) {
  if (log->count >= kHeardLogEntries) return nullptr;
  HeardCommand* e = &log->entries[log->count++];
  std::memset(e->text, 0, sizeof e->text);
  e->intent = command_intent_fresh();
  e->score = 0.0f;
  e->time = 0;
  e->volume_after = 0.0f;
  e->muted_after = 0;
  e->paused_after = 0;
  e->kind = 0;
  return e;
}

RecognitionEntry* recognition_log_append(RecognitionLog* log) {
  if (log->count >= kHeardLogEntries) return nullptr;
  RecognitionEntry* e = &log->entries[log->count++];
  e->intent = command_intent_fresh();
  e->execution_time = 0;
  e->volume_after = 0.0f;
  e->muted_after = 0;
  e->paused_after = 0;
  e->seek_generation = 0;
  e->landed = 0;
  e->landed_pts = 0;
  e->landed_duration = 0;
  e->landing_latency = 0;
  e->caption.time = -1;
  e->caption.cue_count = 0;
  for (uint32_t& i : e->caption.cue_indices) i = 0;
  e->audio_track_after = 0;
  e->subtitle_track_after = 0;
  e->concept_answered = 0;
  e->from_bar = 0;
  std::memset(e->status_text, 0, sizeof e->status_text);
  return e;
}

CommandIntent heard_intent_for_log(const CommandIntent& intent) {
  CommandIntent kept = intent;
  kept.text = nullptr;
  kept.text_length = 0;
  return kept;
}

bool recognition_seek_action(ActionCode action) {
  switch (action) {
    case ActionCode::SeekRelative:
    case ActionCode::SeekAbsolute:
    case ActionCode::FindSubtitle:
    case ActionCode::NextChapter:
    case ActionCode::PreviousChapter:
    case ActionCode::NextScene:
    case ActionCode::PreviousScene:
    case ActionCode::ReplayCue:
      return true;
    default:
      return false;
  }
}

uint32_t heard_text_copy(core::TextView text, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  const uint32_t length = heard_text_whole_prefix(text, capacity - 1);
  if (length > 0) std::memcpy(out, text.data, length);
  out[length] = '\0';
  return length;
}

}  // namespace media::voice
