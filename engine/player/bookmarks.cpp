/*
 * Keeps a sorted list of marked times for the open media, and keeps per-file resume entries that
 * carry those marks from one run to the next. The list functions work on plain memory; the player
 * operations wrap them with the session's position, seeks, notices and log records. A run goes
 * from player_resume_lookup, which sets the media identity and fills the list, through adds and
 * jumps, to player_resume_store, which writes both into the caller's table. That order matters,
 * because the store does nothing while the identity is 0. List indices count from 0, while the
 * numbers shown and those bookmark_goto takes count from 1.
 */
#include "engine/player/bookmarks.h"

#include <cstring>

#include "engine/base/file_identity.h"
#include "engine/player/player_events.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/control_dock.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/view_transform.h"
#include "engine/render/status_texts.h"

namespace media::player {
namespace {

using voice::CommandResult;

constexpr int64_t kResumeFloor = 150'000'000;   // 15 s: a file barely begun starts over
constexpr int64_t kResumeTail = 600'000'000;    // 60 s: a file nearly done starts over
constexpr float kBookmarkHold = 1.5f;
constexpr float kRefusalHold = 2.5f;
constexpr float kBannerHold = 3.0f;
constexpr uint32_t kBookmarkTextBytes = 64;
constexpr uint32_t kBannerBytes = 384;

// Only shows the notice; the caller still has to return the CommandResult that goes with it.
void refuse(PlayerSession* s, const char* text) { player_show_status(s, text, kStatusIconRefusal, 1, kRefusalHold); }

// Add, next, pin and the resume store all read the position here, so they agree on what "now"
// means.
int64_t bookmark_position_now(const PlayerSession* s) { return player_position(s, s->readings, engine_clock_now(s)); }

// v in decimal, with a leading zero below 10 when two digits are asked for.
void append_decimal(render::TextBuilder* b, uint64_t v, uint32_t min_digits) {
  // At most one zero is put in front, so this pads to two digits and no further: 7 becomes "07".
  if (min_digits >= 2 && v < 10) render::text_append(b, "0");
  render::text_append_number(b, int64_t(v), 0);
}

}  // namespace

void bookmark_list_init(BookmarkList* list) {
  std::memset(list->positions, 0, sizeof list->positions);
  list->count = 0;
}

// One pass over the sorted list looks for a mark to merge with and finds the insertion slot. With
// marks at 10 s and 20 s, a position of 15 s leaves `at` at 1, and the 20 s mark moves up to slot
// 2.
int32_t bookmark_list_insert(BookmarkList* list, int64_t p) {
  if (p < 0) return -1;
  uint32_t at = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    const int64_t b = list->positions[i];
    // The smaller value is taken from the larger, so the distance is never negative. The first
    // mark in range wins, not the nearest: with marks at 10.0 s and 10.6 s, 10.5 s merges into
    // 10.0 s.
    if ((b > p ? b - p : p - b) <= kBookmarkMergeDistance) return int32_t(i);
    if (b < p) at = i + 1;
  }
  // Tested after the merge scan, so a full list still answers with the index of a mark close by.
  if (list->count >= kBookmarkCapacity) return -1;
  // Moves from the end down so that no mark is overwritten before it is copied; the capacity test
  // above keeps slot `count` inside the array.
  for (uint32_t i = list->count; i > at; --i) list->positions[i] = list->positions[i - 1];
  list->positions[at] = p;
  ++list->count;
  return int32_t(at);
}

// The lead lets repeated jumps move on from the mark just reached: at 10.0 s with marks at 10.0 s
// and 12.0 s, the limit is 10.25 s and the answer is index 1.
int32_t bookmark_list_next(const BookmarkList* list, int64_t p) {
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->positions[i] > p + kBookmarkNextLead) return int32_t(i);
  }
  return -1;
}

// The lag steps over a mark passed a moment ago: at 10.4 s with marks at 5 s and 10 s, the limit
// is 9.4 s and the answer is the 5 s mark.
int32_t bookmark_list_previous(const BookmarkList* list, int64_t p) {
  // The unsigned counter stays one above the index, so the loop ends at 0 without wrapping.
  for (uint32_t i = list->count; i > 0; --i) {
    if (list->positions[i - 1] < p - kBookmarkPreviousLag) return int32_t(i - 1);
  }
  return -1;
}

void bookmark_list_load(BookmarkList* list, uint32_t n, const int64_t* values) {
  list->count = 0;
  for (uint32_t i = 0; i < n && list->count < kBookmarkCapacity && values != nullptr; ++i) {
    const int64_t v = values[i];
    // Stops instead of skipping, so 5, 9, 7, 12 loads as 5, 9. The strict order kept here is what
    // insert, next and previous rely on.
    if (v < 0 || (list->count > 0 && v <= list->positions[list->count - 1])) break;
    list->positions[list->count++] = v;
  }
}

void bookmark_list_export(const BookmarkList* list, uint32_t* count, int64_t values[kBookmarkCapacity]) {
  const uint32_t n = list->count < kBookmarkCapacity ? list->count : kBookmarkCapacity;
  // Slots past the count are written as 0 without being read, so a list whose unused slots were
  // never set can be exported.
  for (uint32_t i = 0; i < kBookmarkCapacity; ++i) values[i] = i < n ? list->positions[i] : 0;
  *count = n;
}

uint16_t timeline_fraction16(int64_t time, int64_t duration) {
  if (duration <= 0) return 0;
  if (time < 0) time = 0;
  if (time > duration) time = duration;
  // Half of the duration gives 32767.5, cut to 32767, and so tick 32768. The clamps above hold the
  // result to 65535 at most, which just fits 16 bits.
  const double f = double(time) / double(duration) * 65534.0 + 0.5;
  return uint16_t(1 + int64_t(f));
}

void bookmark_ticks(const BookmarkList* list, int64_t duration, uint32_t words[kBookmarkCapacity / 2]) {
  for (uint32_t w = 0; w < kBookmarkCapacity / 2; ++w) {
    uint32_t word = 0;
    for (uint32_t half = 0; half < 2; ++half) {
      const uint32_t i = w * 2 + half;
      // A mark at time 0 gets tick 1, so it stays distinct from an empty slot, which is 0.
      const uint16_t tick = i < list->count ? timeline_fraction16(list->positions[i], duration) : 0;
      // Ticks 1 and 32768 for marks 0 and 1 pack into 0x80000001.
      word |= uint32_t(tick) << (16 * half);
    }
    words[w] = word;
  }
}

void bookmark_show_status(PlayerSession* s, const char* prefix, uint32_t n, int64_t t) {
  char text[kBookmarkTextBytes];
  render::TextBuilder b;
  render::text_builder_init(&b, text, sizeof text);
  render::text_append(&b, prefix);
  append_decimal(&b, n, 1);
  if (std::strcmp(prefix, "Bookmark ") == 0 && s->bookmarks.count >= 2) {
    render::text_append(&b, " of ");
    append_decimal(&b, s->bookmarks.count, 1);
  }
  // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the hex
  // escape, which would otherwise take in a following hex digit.
  render::text_append(&b, " \xC2\xB7 ");
  render::text_append_clock(&b, t);
  player_show_status(s, core::text_view(text, b.length), kStatusIconView, 0, kBookmarkHold);
}

void bookmark_marks_update(PlayerSession* s) {
  // The 64 bytes of ticks replace the dock's list; the dock shows itself so
  // that the new tick is seen, and the view draws again even when paused.
  bookmark_ticks(&s->bookmarks, player_seek_duration(s), s->view.bookmarks.words);
  render::dock_reveal(&s->view.dock, engine_clock_now(s));
  render::view_request_redraw(&s->view);
}

voice::CommandResult bookmark_add(PlayerSession* s) {
  if (s->seekable == 0) {
    refuse(s, "Bookmarks \xC2\xB7 this media cannot seek");
    return CommandResult::Unavailable;
  }
  const int64_t p = bookmark_position_now(s);
  // The insert returns an index for a new mark and for a merge alike; only the change in count
  // tells them apart.
  const uint32_t before = s->bookmarks.count;
  const int32_t i = bookmark_list_insert(&s->bookmarks, p);
  if (i < 0) {
    refuse(s, "Bookmarks \xC2\xB7 32 is the most");
    return CommandResult::OutOfRange;
  }
  // The picture on screen is kept for comparing with later; a bookmark
  // without it (no picture yet, a copy still running) is still a bookmark.
  (void)render::presenter_keep_frame_copy(&s->view, p);
  bookmark_marks_update(s);
  // Read back from the list because a merge keeps the old time: with a mark at 10.4 s and the
  // player at 10.7 s, the notice and the log say 10.4 s.
  const int64_t at = s->bookmarks.positions[i];
  bookmark_show_status(s, s->bookmarks.count > before ? "Bookmarked " : "Already bookmark ", uint32_t(i) + 1, at);
  event_log_append(&s->presentation_log, engine_clock_now(s), kEventBookmark, 1, uint32_t(i) + 1, uint64_t(at), 0);
  return CommandResult::Ok;
}

voice::CommandResult bookmark_goto(PlayerSession* s, uint32_t n) {
  // bookmark_next calls back with a number of at least 1, so the two functions cannot call each
  // other endlessly.
  if (n == 0) return bookmark_next(s);
  if (s->seekable == 0 || s->bookmarks.count == 0) {
    refuse(s, "No bookmarks yet \xC2\xB7 B adds one");
    return CommandResult::NoContext;
  }
  if (n > s->bookmarks.count) {
    refuse(s, "No such bookmark");
    return CommandResult::OutOfRange;
  }
  const int64_t at = s->bookmarks.positions[n - 1];
  // The notice and the log record come only after the seek was accepted.
  if (!player_seek_to(s, at, false)) return CommandResult::Rejected;
  bookmark_show_status(s, "Bookmark ", n, at);
  event_log_append(&s->presentation_log, engine_clock_now(s), kEventBookmark, 2, n, uint64_t(at), 0);
  return CommandResult::Ok;
}

voice::CommandResult bookmark_next(PlayerSession* s) {
  const int32_t i = bookmark_list_next(&s->bookmarks, bookmark_position_now(s));
  // Goes through bookmark_goto so that the seek test, notice and log record are the same for both
  // commands.
  if (i >= 0) return bookmark_goto(s, uint32_t(i) + 1);
  if (s->bookmarks.count > 0) {
    refuse(s, "No bookmark after this");
    return CommandResult::NotFound;
  }
  refuse(s, "No bookmarks yet \xC2\xB7 B adds one");
  return CommandResult::NoContext;
}

// ---- resume table -------------------------------------------------------------

const ResumeEntry* resume_find(const ResumeTable* table, uint64_t id, uint64_t size) {
  if (table == nullptr || id == 0) return nullptr;
  for (const ResumeEntry& e : table->entries) {
    // Ending at the first match is enough because resume_store keeps one entry per id; an id of 0
    // marks a free slot.
    if (e.media_id == id) return e.file_size == size ? &e : nullptr;
  }
  return nullptr;
}

// Picks the slot first, then makes room in the stamp counter, then stamps and cleans the entry,
// and copies it last.
void resume_store(ResumeTable* table, ResumeEntry* entry) {
  if (table == nullptr || entry == nullptr || entry->media_id == 0) return;
  ResumeEntry* slot = nullptr;
  for (ResumeEntry& e : table->entries) {
    // Compares the id alone, so a file whose size changed replaces its old entry instead of adding
    // a second one.
    if (e.media_id == entry->media_id) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    for (ResumeEntry& e : table->entries) {
      if (e.media_id == 0) {
        slot = &e;
        break;
      }
    }
  }
  if (slot == nullptr) {
    slot = &table->entries[0];
    for (ResumeEntry& e : table->entries) {
      // A higher stamp means a later use; among equal stamps the earliest slot is replaced.
      if (e.last_use < slot->last_use) slot = &e;
    }
  }
  // One more increment would wrap to 0 and make the newest entry look the oldest. Stamps 7, 3, 3
  // become 3, 1, 2, the counter becomes 3, and the entry being stored gets 4.
  if (table->use_counter == 0xFFFFFFFFu) {
    // Stable renumbering by stamp: each used entry's new stamp is 1 + the
    // number of used entries ordered before it (smaller stamp, or an equal
    // stamp earlier in the table).
    uint32_t renumbered[kResumeEntries];
    uint32_t used = 0;
    for (uint32_t i = 0; i < kResumeEntries; ++i) {
      const ResumeEntry& e = table->entries[i];
      renumbered[i] = 0;
      if (e.media_id == 0) continue;
      ++used;
      uint32_t rank = 1;
      for (uint32_t j = 0; j < kResumeEntries; ++j) {
        const ResumeEntry& o = table->entries[j];
        if (o.media_id != 0 && (o.last_use < e.last_use || (o.last_use == e.last_use && j < i))) ++rank;
      }
      renumbered[i] = rank;
    }
    // Written back in a second pass, since the ranks must all be worked out from the old stamps.
    for (uint32_t i = 0; i < kResumeEntries; ++i) {
      if (table->entries[i].media_id != 0) table->entries[i].last_use = renumbered[i];
    }
    table->use_counter = used;
  }
  entry->last_use = ++table->use_counter;
  BookmarkList list;
  // The trip through a list caps the count at 32, drops everything from the first value out of
  // order, and zeroes the unused slots.
  bookmark_list_load(&list, entry->bookmark_count, entry->bookmarks);
  bookmark_list_export(&list, &entry->bookmark_count, entry->bookmarks);
  std::memcpy(static_cast<void*>(slot), entry, sizeof *entry);
}

// With a known duration of 100 s, only positions above 15 s and below 40 s resume. At 75 s or less
// no position passes both limits, so such a file starts over.
int64_t resume_position(const ResumeEntry* e) {
  if (e->position <= kResumeFloor) return 0;
  if (e->duration < 1) return e->position;
  if (e->position < e->duration - kResumeTail) return e->position;
  return 0;
}

bool player_resume_lookup(PlayerSession* s, const char* path) {
  // Cleared before the early returns, so a failed look-up leaves no earlier entry behind.
  s->resume_found = 0;
  std::memset(static_cast<void*>(&s->resume_entry), 0, sizeof s->resume_entry);
  s->audio_from_resume = 0;
  s->subtitles_from_resume = 0;
  const ResumeTable* table = s->config.resume_table;
  if (table == nullptr || s->source_kind != 0 || path == nullptr) return false;
  uint64_t id = 0;
  uint64_t size = 0;
  if (!core::media_file_identity(path, &id, &size)) return false;
  // Kept even when no entry is found, because player_resume_store needs the identity to create the
  // first one.
  s->media_id = id;
  s->media_file_size = size;
  const ResumeEntry* e = resume_find(table, id, size);
  if (e == nullptr) return false;
  s->resume_entry = *e;
  s->resume_found = 1;
  bookmark_list_load(&s->bookmarks, e->bookmark_count, e->bookmarks);
  return true;
}

int64_t player_resume_target(const PlayerSession* s) {
  if (s->resume_found == 0 || s->config.resume_table == nullptr || s->seekable == 0) return 0;
  return resume_position(&s->resume_entry);
}

bool player_resume_store(PlayerSession* s) {
  ResumeTable* table = s->config.resume_table;
  if (table == nullptr || s->media_id == 0) return false;
  ResumeEntry e;
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.media_id = s->media_id;
  e.file_size = s->media_file_size;
  const int64_t position = bookmark_position_now(s);
  e.position = position > 0 ? position : 0;
  e.duration = player_seek_duration(s);
  e.audio_track_id = s->current_audio_track_id == kAudioNoTrackId ? 0 : s->current_audio_track_id;
  e.subtitle_track_id = s->subtitle_track_id;
  e.last_use = 0;
  bookmark_list_export(&s->bookmarks, &e.bookmark_count, e.bookmarks);
  // Writes the new stamp into `e` too, so the session copy taken below matches what the table
  // holds.
  resume_store(table, &e);
  s->resume_stored = 1;
  s->resume_stored_entry = e;
  return true;
}

// Continues after the text already in the buffer, which must therefore be terminated. Fractions of
// a second are dropped: 3723.9 s gives "1:02:03".
void append_clock_text(char* text, uint32_t capacity, int64_t t) {
  render::TextBuilder b;
  b.buffer = text;
  b.capacity = capacity;
  b.length = uint32_t(std::strlen(text));
  if (t < 1) {
    render::text_append(&b, "0:00");
    return;
  }
  const int64_t sec = t / 10'000'000;
  if (sec >= 3600) {
    append_decimal(&b, uint64_t(t / 36'000'000'000), 1);
    render::text_append(&b, ":");
    append_decimal(&b, uint64_t(sec / 60 % 60), 2);
  } else {
    append_decimal(&b, uint64_t(sec / 60), 1);
  }
  render::text_append(&b, ":");
  append_decimal(&b, uint64_t(sec % 60), 2);
}

void player_show_resume_banner(PlayerSession* s, int64_t resumed_at) {
  const uint32_t before = s->config.folder_index;
  const uint32_t after = s->config.folder_remaining;
  const bool resumed = resumed_at > 0;
  const bool folder = before != 0 || after != 0;
  if (!folder && !resumed) return;
  char* text = s->banner_text;
  render::TextBuilder b;
  render::text_builder_init(&b, text, kBannerBytes);
  if (folder) {
    // Two files before and two after give "3 of 5"; the sums are made in 64 bits so they cannot
    // wrap.
    append_decimal(&b, uint64_t(before) + 1, 1);
    render::text_append(&b, " of ");
    append_decimal(&b, uint64_t(before) + uint64_t(after) + 1, 1);
    if (s->title[0] != '\0') {
      render::text_append(&b, " \xC2\xB7 ");
      // The length is bounded by the array, so a title that fills it without a terminator is not
      // read past its end.
      render::text_append_bytes(&b, s->title, uint32_t(strnlen(s->title, sizeof s->title)));
    }
    if (resumed) {
      render::text_append(&b, " \xC2\xB7 from ");
      append_clock_text(text, kBannerBytes, resumed_at);
      // append_clock_text writes through a builder of its own, so this length must be refreshed or
      // the clock text would be cut from the notice.
      b.length = uint32_t(std::strlen(text));
    }
  } else {
    render::text_append(&b, "Resuming at ");
    append_clock_text(text, kBannerBytes, resumed_at);
    // Without this the next append would start at the old length and overwrite the clock text.
    b.length = uint32_t(std::strlen(text));
    render::text_append(&b, " \xC2\xB7 Home: from the start");
  }
  player_show_status(s, core::text_view(text, b.length), kStatusIconView, 0, kBannerHold);
}

voice::CommandResult frame_pin(PlayerSession* s) {
  constexpr float kPinHold = 2.0f;
  constexpr uint16_t kBookmarkLogPinned = 3;
  const bool picture = player_has_picture(s);
  if (!picture || !render::presenter_keep_frame_copy(&s->view, bookmark_position_now(s))) {
    refuse(s, "Pin \xC2\xB7 no picture to pin");
    return CommandResult::Unavailable;
  }
  // Taken from the view after the copy, so the notice and the log name the time held there and not
  // the position asked for.
  const int64_t pinned = s->view.pinned_pts;
  char text[kBookmarkTextBytes];
  uint32_t n = 0;
  text[0] = '\0';
  const char* head = "Frame pinned \xC2\xB7 ";
  // Stops one byte short of the buffer to leave room for the terminator; text that does not fit is
  // cut.
  for (const char* p = head; *p != '\0' && n + 1 < sizeof text; ++p) text[n++] = *p;
  text[n] = '\0';
  // `n` goes in by address, and the tail is added from wherever it then stands.
  format_timecode(text, &n, sizeof text, pinned);
  for (const char* p = " \xC2\xB7 V compares"; *p != '\0' && n + 1 < sizeof text; ++p) text[n++] = *p;
  text[n] = '\0';
  player_show_status(s, core::text_view(text, n), kStatusIconPanel, 0, kPinHold);
  event_log_append(&s->presentation_log, engine_clock_now(s), kEventBookmark, kBookmarkLogPinned, 0,
                   uint64_t(pinned), 0);
  return CommandResult::Ok;
}

}  // namespace media::player
