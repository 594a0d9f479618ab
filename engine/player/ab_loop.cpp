/*
 * Repeats the media between two points A and B, and finds subtitle lines by phrase to seek to. The
 * setters change only LoopState; loop_apply must follow a successful change, or the dock, the
 * presenter's picture range and the worker keep the old loop. On a service pass
 * player_service_loop compares the audio clock with B and wraps to A, from cached pictures and
 * kept sound if possible, otherwise by a plain seek. The seek generation ties these together:
 * clock readings from another generation are ignored, and `wrap_generation` holds back the next
 * wrap until the last one's picture is shown. A journal records the first wraps.
 */
#include "engine/player/ab_loop.h"

#include <cstring>

#include "engine/audio/audio_clock.h"
#include "engine/player/bookmarks.h"
#include "engine/base/event_log.h"
#include "engine/player/player_events.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/player/present_step.h"
#include "engine/render/control_dock.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/view_transform.h"

namespace media::player {

namespace {

constexpr uint32_t kLoopTextBytes = 96;
constexpr float kLoopHold = 2.0f;
constexpr float kNoLineHold = 2.5f;

// Cuts the piece when the buffer is full, always leaving a byte for the terminator. The cut is by
// bytes, so it may fall inside a UTF-8 character.
void append(char* text, uint32_t* length, uint32_t capacity, const char* piece) {
  for (const char* p = piece; *p != '\0' && *length + 1 < capacity; ++p) text[(*length)++] = *p;
  text[*length] = '\0';
}

// kTimeNone as the cache's end means there is nothing to wrap with yet.
bool cache_ready(const PlayerSession* s) {
  return render::presenter_loop_cache_end(&s->view) != kTimeNone;
}

// The worker's sound from A, pre-decoded, and the end it reaches; none
// while it holds no capture of this loop's start.
int64_t loop_sound_end(const PlayerSession* s, int64_t a) {
  const PlayerAudioShared& sh = s->audio;
  if (sh.loop_start.load(std::memory_order_relaxed) != a) return kTimeNone;
  if (sh.loop_first_time.load(std::memory_order_relaxed) == kTimeNone) return kTimeNone;
  return sh.loop_end_time.load(std::memory_order_relaxed);
}

// Seamless wrap (service step 6): the cached pictures go back into the
// queue under the next generation and the worker continues from their end
// with the sound it kept from A. False leaves everything for the plain wrap.
bool wrap_seamless(PlayerSession* s, int64_t now) {
  LoopState& loop = s->loop;
  render::PlayerView* v = &s->view;
  int64_t e = render::presenter_loop_cache_end(v);
  // The kept material is only used at normal speed and with a picture. An end at or before A would
  // leave the worker nothing to continue from.
  if (e == kTimeNone || e <= loop.a || s->speed != 1.0f || !player_has_picture(s) ||
      s->seek_generation == kSeekGenerationExhausted || s->rings.messages.header == nullptr) {
    return false;
  }
  const int64_t sound_end = loop_sound_end(s, loop.a);
  // The worker resumes at the end of the cached pictures, so the kept sound must reach at least
  // that far. With pictures up to A + 0.5 s and sound up to A + 0.4 s, the last 0.1 s would be
  // silent.
  if (sound_end == kTimeNone || sound_end < e) return false;
  // Reserved before the pictures are touched, so a full ring is noticed while the queue is still
  // as it was.
  WorkerMessage* m = worker_message_reserve(&s->rings.messages);
  if (m == nullptr) return false;
  const uint32_t generation = s->seek_generation + 1;
  // A refusal leaves the reserved slot uncommitted: the next reserve hands
  // it out again.
  if (!render::presenter_requeue_loop_pictures(v, generation, now, loop.a, &e)) return false;
  m->kind = kWorkerSeek;
  m->a = generation;
  // Read after the requeue, which was given the address of `e` and may have changed it. The worker
  // starts here, while `wrap_start` tells it where the viewer sees the loop begin.
  m->b = e;
  m->flags = 0;
  m->loop_wrap = 1;
  m->wrap_start = loop.a;
  if (!worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event)) return false;
  // The session moves to the new generation only once the worker's message is committed. The lines
  // after it do the seek bookkeeping here because this path does not go through
  // player_request_seek.
  s->seek_generation = generation;
  ++s->seek_state.seeks_requested;
  s->seek_state.in_flight = 1;
  s->seek_state.request_time = now;
  // The target is A, not the worker's position, since A is where playback visibly goes.
  s->last_seek_target = loop.a;
  s->flush_generation = 0;
  event_log_append(&s->presentation_log, now, kEventSeekRequested, 0, generation, uint64_t(loop.a), 0);
  return true;
}

}  // namespace

void loop_state_init(LoopState* loop) {
  std::memset(static_cast<void*>(loop), 0, sizeof *loop);
}

// Starts a new loop and drops any B. A refusal returns before the first write, so an existing loop
// survives it.
LoopResult loop_set_a(LoopState* loop, int64_t position, int64_t duration) {
  if (duration <= 0 || position < 0 || position > duration) return kLoopCannot;
  loop->state = 1;
  loop->a = position;
  loop->b = 0;
  loop->wraps = 0;
  loop->sentence = 0;
  return kLoopASet;
}

// The points may come in either order: A at 8 s and then B at 5 s gives the loop 5..8 s. A refusal
// keeps the state, so after "too short" A still stands and B can be tried again.
LoopResult loop_set_b(LoopState* loop, int64_t position, int64_t duration) {
  if (duration <= 0 || position < 0 || position > duration) return kLoopCannot;
  if (loop->state == 0) return kLoopStartFirst;
  const int64_t low = loop->a < position ? loop->a : position;
  const int64_t high = loop->a < position ? position : loop->a;
  if (high - low < kLoopShortest) return kLoopTooShort;
  loop->state = 2;
  loop->a = low;
  loop->b = high;
  loop->wraps = 0;
  loop->sentence = 0;
  return kLoopSet;
}

// Steps through A, B and off on successive calls. With only A set, a B that is refused leaves the
// next call trying B again.
LoopResult loop_toggle(LoopState* loop, int64_t position, int64_t duration) {
  if (loop->state == 0) return loop_set_a(loop, position, duration);
  if (loop->state == 1) return loop_set_b(loop, position, duration);
  return loop_clear(loop);
}

// `wraps` is left alone here; the setters reset it when the next loop begins.
LoopResult loop_clear(LoopState* loop) {
  loop->state = 0;
  loop->a = 0;
  loop->b = 0;
  loop->sentence = 0;
  return kLoopCleared;
}

// Sets both points at once, widened by a margin on each side and clamped to 0 and the duration.
// The start must lie inside the media, but the end may run past it and is then cut. The length
// test is made on the widened span, so a very short line can still pass.
LoopResult loop_set_span(LoopState* loop, int64_t start, int64_t end, int64_t duration) {
  if (duration <= 0 || start < 0 || end <= start || start >= duration) return kLoopCannot;
  const int64_t a = start <= kLoopLineMargin ? 0 : start - kLoopLineMargin;
  const int64_t b = end + kLoopLineMargin < duration ? end + kLoopLineMargin : duration;
  if (b - a < kLoopShortest) return kLoopTooShort;
  loop->state = 2;
  loop->a = a;
  loop->b = b;
  loop->sentence = 1;
  loop->wraps = 0;
  return kLoopSet;
}

// A's position goes in the low 16 bits and B's in the high 16: fractions 0x4000 and 0xC000 give
// 0xC0004000. With only A set the high half stays 0.
uint32_t loop_marks_packed(const LoopState* loop, int64_t duration) {
  if (loop->state == 0 || duration <= 0) return 0;
  uint32_t packed = timeline_fraction16(loop->a, duration);
  if (loop->state == 2) packed |= uint32_t(timeline_fraction16(loop->b, duration)) << 16;
  return packed;
}

void loop_status_text(const LoopState* loop, LoopResult result, char* text, uint32_t capacity) {
  if (capacity == 0) return;
  uint32_t n = 0;
  text[0] = '\0';
  switch (result) {
    case kLoopASet:
      append(text, &n, capacity, "Loop \xC2\xB7 A at ");
      format_timecode(text, &n, capacity, loop->a);
      append(text, &n, capacity, " \xC2\xB7 L again for B");
      break;
    case kLoopSet:
      // `sentence` tells a loop made from a subtitle line from one set by hand; the times shown
      // are the widened ones.
      append(text, &n, capacity, loop->sentence != 0 ? "Loop \xC2\xB7 sentence " : "Loop \xC2\xB7 ");
      format_timecode(text, &n, capacity, loop->a);
      append(text, &n, capacity, " \xE2\x80\x93 ");
      format_timecode(text, &n, capacity, loop->b);
      break;
    case kLoopCleared:
      append(text, &n, capacity, "Loop off");
      break;
    case kLoopTooShort:
      append(text, &n, capacity, "Loop \xC2\xB7 too short (under 0.2 s)");
      break;
    case kLoopStartFirst:
      append(text, &n, capacity, "Loop \xC2\xB7 set its start first");
      break;
    case kLoopCannot:
      append(text, &n, capacity, "Loop \xC2\xB7 this media cannot loop");
      break;
  }
}

void loop_show_status(PlayerSession* s, LoopResult result) {
  char text[kLoopTextBytes];
  loop_status_text(&s->loop, result, text, sizeof text);
  // Depends on the order of LoopResult: successes up to kLoopCleared, refusals from kLoopTooShort
  // on. player_loop_step and loop_current_line split the values at the same place.
  const bool refusal = result >= kLoopTooShort;
  player_show_status(s, text, refusal ? kStatusIconRefusal : kStatusIconView, refusal ? 1 : 0, kLoopHold);
}

void loop_apply(PlayerSession* s) {
  LoopState& loop = s->loop;
  render::PlayerView* v = &s->view;
  const int64_t now = engine_clock_now(s);
  // 1.
  const int64_t duration = player_seek_duration(s);
  render::dock_set_loop_state(&v->dock, loop_marks_packed(&loop, duration), now);
  render::view_request_redraw(v);
  // 2.
  loop.wrap_generation = 0;
  // 3.
  const bool range = loop.state == 2 && player_has_picture(s);
  if (range) {
    // Only a full loop with a picture gets a range. Without a picture the worker is sent kTimeNone
    // below and keeps no sound from A, so such a loop wraps by plain seeks.
    render::presenter_set_loop_range(v, loop.a, loop.b);
  } else {
    render::presenter_clear_loop_range(v);
  }
  // 4. A full ring skips the message: the worker then keeps no sound from A.
  if (WorkerMessage* m = worker_message_reserve(&s->rings.messages)) {
    m->kind = kWorkerLoopChanged;
    m->b = range ? loop.a : kTimeNone;
    worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event);
  }
  // 5.
  if (loop.state == 2) {
    // With only A set neither branch applies and nothing is logged.
    event_log_append(&s->presentation_log, now, kEventLoopSet, loop.sentence, 0, uint64_t(loop.a), uint64_t(loop.b));
  } else if (loop.state == 0) {
    event_log_append(&s->presentation_log, now, kEventLoopCleared, 0, 0, 0, 0);
  }
}

// `which` is 0 for A and 1 for B; other values toggle. Media that cannot seek, or a session
// without a message ring, is refused before LoopState is touched. The status is shown either way,
// but only a success is applied.
LoopResult player_loop_step(PlayerSession* s, uint32_t which) {
  LoopResult r = kLoopCannot;
  if (s->seekable != 0 && s->rings.messages.header != nullptr) {
    const int64_t p = player_position_now(s);
    const int64_t d = player_seek_duration(s);
    r = which == 0 ? loop_set_a(&s->loop, p, d) : which == 1 ? loop_set_b(&s->loop, p, d) : loop_toggle(&s->loop, p, d);
  }
  loop_show_status(s, r);
  if (r <= kLoopCleared) loop_apply(s);
  return r;
}

voice::CommandResult loop_current_line(PlayerSession* s) {
  // 1.
  const int64_t p = player_position_now(s);
  const subtitles::SubtitleCueList& cues = s->cues;
  // Signed and wider than the index, so -1 can mean that no line was found.
  int64_t best = -1;
  for (uint32_t i = 0; i < cues.count && cues.cues != nullptr; ++i) {
    const subtitles::SubtitleCue& c = cues.cues[i];
    if (c.start > p) break;  // sorted by start
    // One bit per track, taken modulo 32; lines of tracks that are not shown are skipped.
    if ((s->shown_source_mask >> (c.track & 31) & 1u) == 0) continue;
    // A line still counts for a short time after its end, so a command given just too late finds
    // it. Of several candidates the latest start wins, and on equal starts the earlier in the
    // list.
    if (p < c.end + kLoopLineLinger && (best < 0 || c.start > cues.cues[best].start)) best = i;
  }
  // 2.
  if (best < 0) {
    player_show_status(s, "Loop \xC2\xB7 no line on screen to loop", kStatusIconSubtitles, 1, kNoLineHold);
    return voice::CommandResult::NotFound;
  }
  // 3.
  const subtitles::SubtitleCue& cue = cues.cues[best];
  const LoopResult r = loop_set_span(&s->loop, cue.start, cue.end, player_seek_duration(s));
  loop_show_status(s, r);
  if (r == kLoopTooShort) return voice::CommandResult::OutOfRange;
  if (r == kLoopStartFirst) return voice::CommandResult::NoContext;
  if (r > kLoopCleared) return voice::CommandResult::Unavailable;
  // 4.
  s->loop.line_start = cue.start;
  // The line's own times are kept beside the widened loop points, and are written only after the
  // span was accepted.
  s->loop.line_end = cue.end;
  s->loop.line_index = uint32_t(best);
  loop_apply(s);
  // If the seek is refused the loop stays set and applied, but no undo position is stored, since
  // playback has not moved.
  if (!player_request_seek(s, s->loop.a, false)) return voice::CommandResult::Rejected;
  s->command_memory.undo_position = p;
  s->command_memory.undo_valid = 1;
  s->command_memory.complaint = 0;
  return voice::CommandResult::Ok;
}

namespace {

// The worker's first sound after the newest wrap, once that wrap landed.
void journal_first_sound(PlayerSession* s) {
  LoopState& loop = s->loop;
  // A count above the journal's size means the newest wrap got no record, and the last slot
  // belongs to an older one.
  if (loop.journal_count == 0 || loop.journal_count > kLoopWrapRecords) return;
  LoopWrapRecord& r = loop.journal[loop.journal_count - 1];
  int64_t heard = 0;
  int64_t media = kTimeNone;
  // A delay of 0 marks a record still waiting for its sound. Requiring `heard` to be later than
  // the request keeps the stored delay above 0, so the record is filled once.
  if (r.landed != 0 && r.audio_delay == 0 && player_first_sound(&s->audio, r.generation, &heard, &media) &&
      heard > r.request_time) {
    r.audio_delay = heard - r.request_time;
    r.audio_media_time = media;
  }
}

}  // namespace

void player_service_loop(PlayerSession* s, bool ended) {
  LoopState& loop = s->loop;
  render::PlayerView* v = &s->view;
  const uint32_t newest = loop.journal_count < kLoopWrapRecords ? loop.journal_count : kLoopWrapRecords;
  // 1.
  journal_first_sound(s);
  // 2.
  if (loop.wrap_generation != 0) {
    // The landing fields are the landing picture's, so the record waits
    // until it is shown.
    if (!player_seek_shown(s, loop.wrap_generation)) return;
    if (newest >= 1 && loop.journal_count <= kLoopWrapRecords) {
      LoopWrapRecord& r = loop.journal[newest - 1];
      // The generation must match, so that a landing is not written to the record of another wrap.
      if (r.generation == loop.wrap_generation && r.landed == 0) {
        const render::LandedRecord& landed = v->seek_landed;
        r.landed = 1;
        r.landing_pts = landed.pts;
        r.landing_duration = landed.duration;
        r.landing_latency = landed.latency;
        r.present_flags = landed.present_flags;
      }
    }
    // Lets later passes look for the next wrap.
    loop.wrap_generation = 0;
    // The sound may have come before the picture; the next wrap could
    // then begin in this very pass and leave the record without it.
    journal_first_sound(s);
  }
  // 3.
  if (loop.state != 2 || s->paused != 0 || s->seekable == 0 || s->seek_generation == kSeekGenerationExhausted ||
      v->landed_generation != s->seek_generation) {
    // No wrap is considered while paused or until the newest seek has landed. Otherwise each pass
    // during a seek could start another.
    return;
  }
  // 4.
  const int64_t now = engine_clock_now(s);
  audio::AudioClockReading reading{};
  // After a seek the clock may still report sound from before it. Such a reading could lie past B
  // and cause a false wrap, so its generation must be the current one.
  const bool valid = audio::audio_clock_media_time_at(&s->audio_clock, now, &reading) == audio::kAudioClockOk &&
                     reading.seek_generation == s->seek_generation;
  bool wrap = false;
  int64_t wrap_time = loop.b;
  if (valid) {
    const int64_t c = reading.media_time;
    // Shortly before B the presenter is told to get ready, under the same speed and picture
    // conditions that wrap_seamless will check.
    if (s->speed == 1.0f && player_has_picture(s) && cache_ready(s) && c + kLoopPrepareLead >= loop.b) {
      render::presenter_loop_prepare_wrap(v);
    }
    if (c >= loop.b) {
      wrap = true;
      wrap_time = c;
    }
  }
  // 5.
  if (!wrap && ended) {
    // Covers a B at the very end of the media, where playback can finish before the clock reads B.
    wrap = true;
    wrap_time = valid ? reading.media_time : loop.b;
  }
  if (!wrap) return;
  // 6, 7.
  const bool cached = wrap_seamless(s, now);
  // If both ways are refused, nothing has been counted or recorded, and a later pass tries again.
  if (!cached && !player_request_seek(s, loop.a, false)) return;
  // 8.
  ++loop.wraps;
  // Taken after the wrap was accepted, because wrap_seamless raises the session's generation.
  loop.wrap_generation = s->seek_generation;
  if (loop.journal_count < kLoopWrapRecords) {
    LoopWrapRecord& r = loop.journal[loop.journal_count];
    r = LoopWrapRecord{};
    r.a = loop.a;
    r.b = loop.b;
    r.wrap_time = wrap_time;
    r.request_time = now;
    r.generation = s->seek_generation;
    r.sentence = loop.sentence;
    r.cached = cached ? 1 : 0;
    r.audio_media_time = kTimeNone;
  }
  // Counts on past the journal's size while the records stop, which is how the code above knows
  // that the newest wrap has none.
  ++loop.journal_count;
  event_log_append(&s->presentation_log, now, kEventLoopWrap, cached ? 1 : 0, loop.wraps, uint64_t(loop.b),
                   uint64_t(loop.a));
}

// The engine time at which the clock will reach B, or INT64_MAX when there is nothing to wait for:
// no full loop, paused, or no usable clock reading. The rate test also turns away a rate that is
// not a number.
int64_t loop_point_due(PlayerSession* s, int64_t now) {
  const LoopState& loop = s->loop;
  if (loop.state != 2 || s->paused != 0) return INT64_MAX;
  audio::AudioClockReading reading{};
  if (audio::audio_clock_media_time_at(&s->audio_clock, now, &reading) != audio::kAudioClockOk ||
      reading.seek_generation != s->seek_generation || !(reading.rate > 0.0)) {
    return INT64_MAX;
  }
  // With B 3 s ahead at rate 1.5 the result is 2 s from now. Once B has passed, it lies before
  // `now`.
  return now + int64_t(double(loop.b - reading.media_time) / reading.rate);
}

// Looks for the phrase in the cue text first and by concept second, then seeks to the match. False
// can also mean that a line was found but the seek was refused; `line_search` tells these apart.
bool player_find_line(PlayerSession* s, core::TextView phrase, uint32_t ordinal) {
  // 1.
  LineSearchResult& r = s->line_search;
  // Cleared before the first return, so no result of an earlier search remains.
  r = LineSearchResult{};
  // 2.
  if (s->cue_index.signatures == nullptr) return false;
  const int64_t began = engine_clock_now(s);
  // 3.
  subtitles::CueMatch hit{};
  bool found = subtitles::cue_search_nth(&s->cue_index, phrase, ordinal, &hit);
  uint32_t index = hit.cue_index;
  int64_t time = hit.start;
  // The concept search runs only if the text occurs nowhere. With two matches and the third asked
  // for, the search fails and does not switch to a loosely related line.
  if (!found && subtitles::cue_search_count(&s->cue_index, phrase) == 0) {
    voice::ConceptMatch idea{};
    if (voice::concept_match_cue(&s->concept_index, phrase, ordinal, &idea)) {
      found = true;
      r.concept_match = 1;
      r.concept_score = idea.strength;
      index = idea.cue_index;
      time = idea.start;
    }
  }
  // 4.
  r.search_duration = engine_clock_now(s) - began;
  if (!found) return false;
  // 5.
  r.found = 1;
  r.cue_index = index;
  r.time = time;
  r.seek_accepted = player_seek_to(s, time, false) ? 1 : 0;
  return r.seek_accepted != 0;
}

}  // namespace media::player
