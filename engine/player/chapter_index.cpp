/*
 * Keeps a session's chapters and scene marks in one index of two time-sorted arrays, and steps,
 * seeks and draws timeline ticks from it. At open, player_build_timeline_marks resets the index,
 * sets the duration, takes chapters from the container's list or else the text track, then hands
 * keyframes and cues to scene_marks_build. That order matters: insertions check times against the
 * duration, and sections are made just when no chapter was found. chapter_add and mark_add keep
 * the arrays sorted, which the binary search in first_later relies on. Later, live cuts enter
 * through mark_add and the ticks are rebuilt.
 */
#include "engine/player/chapter_index.h"

#include <cstring>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/platform/files/files.h"
#include "engine/player/command_context.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/control_dock.h"
#include "engine/render/status_texts.h"
#include "engine/render/view_transform.h"

namespace media::player {
namespace {

using voice::CommandResult;

constexpr uint32_t kChaptersModule = 4;  // bit 16 of the module mask
// 2000 bins of 10 ms cover intervals up to 20 s; longer ones are counted in the last bin.
constexpr uint32_t kHistogramBins = 2000;
constexpr int64_t kHistogramBin = 100000;  // 10 ms
constexpr int64_t kDialoguePause = 40000000;  // 4 s
constexpr int64_t kSpacingLeast = 600000000;   // 60 s
constexpr int64_t kSpacingMost = 6000000000;   // 600 s
// Differs from the flag values 3, 2 and 1 that build_sections looks for, so a used candidate
// matches no later pass.
constexpr uint8_t kCandidateUsed = 255;
constexpr uint32_t kTrackChapterRead = 514;  // the u16 length and 512 bytes of text
constexpr uint32_t kTrackSamplesScanned = 65536;
constexpr uint32_t kTimelineTicks = 32;
constexpr float kStepHold = 2.5f;

// Copies the kept characters of `title` into `out`: controls and DEL go,
// whole characters are kept while the title stays below 56 bytes, and text
// that is not strict UTF-8 leaves the title empty.
void clean_title(core::TextView title, char out[kChapterTitleBytes]) {
  // Length of the kept text. It stays at 55 or less, so the final NUL has room.
  uint32_t n = 0;
  out[0] = '\0';
  core::TextView v = title;
  while (v.size > 0) {
    const uint8_t* start = v.data;
    uint32_t cp = 0;
    if (!core::utf8_decode_next(&v, &cp)) {
      // Drops the characters already copied too: one bad sequence empties the whole title, not
      // just its tail.
      n = 0;
      break;
    }
    if (cp < 0x20 || cp == 0x7F) continue;
    const uint32_t bytes = uint32_t(v.data - start);
    // Tested before the copy, so no character is cut. With 54 bytes kept, a two-byte character
    // would make 56 and is left out.
    if (n + bytes >= kChapterTitleBytes) break;
    std::memcpy(out + n, start, bytes);
    n += bytes;
  }
  out[n] = '\0';
}

// A time equal to the duration is refused. A duration of 0 or less means unknown and sets no upper
// limit.
bool time_allowed(const ChapterIndex* index, int64_t t) {
  return t >= 0 && (index->duration <= 0 || t < index->duration);
}

// The first i in [0, n) with time(i) > t, over a time accessor.
template <typename Time>
uint32_t first_later(uint32_t n, int64_t t, Time time) {
  // Entries below lo are at or before t, entries from hi on are later; the times must ascend.
  // Times 0, 10, 20 with t = 10 give 2, because an equal time does not count as later. Returns n
  // when none is later, which includes n = 0.
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (time(mid) > t) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <typename Time>
bool step_next(uint32_t n, int64_t position, Time time, uint32_t* out) {
  // The slack keeps a position just short of an entry from finding that same entry again: at 59.9
  // s an entry at 60 s is passed over, since 60 is not above 60.15.
  const uint32_t i = first_later(n, position + kChapterStepSlack, time);
  if (i >= n) return false;
  *out = i;
  return true;
}

template <typename Time>
bool step_previous(uint32_t n, int64_t position, Time time, uint32_t* out) {
  // The entry before `after` is the current one, and may begin up to 0.25 s ahead of the position.
  // With entries at 0, 60 and 120 s, position 125 s gives 120, 122 s gives 60, 2 s gives 0, and
  // 0.1 s gives false.
  const uint32_t after = first_later(n, position + kChapterStepSlack, time);
  if (after == 0) return false;
  const uint32_t j = after - 1;
  if (position - time(j) > kChapterRestartSpan) {
    *out = j;
  } else if (j > 0) {
    *out = j - 1;
  } else if (position - time(0) > kChapterStepSlack) {
    *out = 0;
  } else {
    return false;
  }
  return true;
}

// A place where a section may start. The flags are bits that add up, so 3 is a place that is both
// a cut and a dialogue mark.
struct Candidate {
  int64_t time;
  uint8_t flags;  // 1 structure cut, 2 dialogue mark, 255 used
};

struct Candidates {
  Candidate entries[kSceneCandidateCapacity];
  uint32_t count;
};

// Merges by nearness: the first entry within 1 s of `t` gains the flag but keeps its own time.
// Cuts are entered before dialogue marks, so a merged place keeps the cut's time. When the list is
// full, a new place is dropped.
void candidate_flag(Candidates* c, int64_t t, uint8_t flag) {
  for (uint32_t i = 0; i < c->count; ++i) {
    const int64_t d = c->entries[i].time - t;
    if (d < kMarkNearness && d > -kMarkNearness) {
      c->entries[i].flags = uint8_t(c->entries[i].flags | flag);
      return;
    }
  }
  if (c->count < kSceneCandidateCapacity) c->entries[c->count++] = Candidate{t, flag};
}

// A section may go at `t`: after 0, not in the last half spacing, and at
// least a spacing from every chapter (the index is sorted: only the
// neighbours of `t` need checking).
bool section_fits(const ChapterIndex* index, int64_t t, int64_t spacing) {
  // With a duration of 600 s and a spacing of 100 s, the last place allowed is 550 s, so the final
  // section is at least half a spacing long.
  if (t <= 0 || t > index->duration - spacing / 2) return false;
  const uint32_t n = index->chapter_count;
  const uint32_t after = first_later(n, t, [index](uint32_t i) { return index->chapters[i].time; });
  if (after < n && index->chapters[after].time - t < spacing) return false;
  // first_later skips equal times, so a chapter exactly at `t` is found here with distance 0 and
  // refuses the place.
  if (after > 0 && t - index->chapters[after - 1].time < spacing) return false;
  return true;
}

// The empty view makes an untitled chapter. The statistics count a section after chapter_add has
// accepted it.
bool add_section(ChapterIndex* index, SceneStatistics* statistics, int64_t t) {
  if (!chapter_add(index, t, core::TextView{nullptr, 0})) return false;
  ++statistics->sections;
  return true;
}

void build_sections(SceneStatistics* statistics, Candidates* candidates, const SceneMarkInput& input,
                    ChapterIndex* index) {
  // A duration of 2 h gives 1200 s, lowered to 600 s; 3 minutes give 30 s, raised to 60 s.
  int64_t spacing = index->duration / 6;
  if (spacing < kSpacingLeast) spacing = kSpacingLeast;
  if (spacing > kSpacingMost) spacing = kSpacingMost;
  statistics->section_spacing = spacing;
  // Added directly because section_fits refuses 0. It must come first, so that the other sections
  // are measured from it.
  add_section(index, statistics, 0);
  // Places that are both a cut and a line after a pause tell the most.
  static constexpr uint8_t kOrder[3] = {3, 2, 1};
  for (const uint8_t flags : kOrder) {
    // Each round takes the earliest fitting candidate with exactly these flags. The scan restarts
    // after each one because a new section changes what still fits, and because the candidates are
    // not in time order: dialogue places follow the cuts.
    for (;;) {
      int32_t best = -1;
      for (uint32_t i = 0; i < candidates->count; ++i) {
        const Candidate& c = candidates->entries[i];
        if (c.flags != flags || !section_fits(index, c.time, spacing)) continue;
        if (best < 0 || c.time < candidates->entries[best].time) best = int32_t(i);
      }
      if (best < 0) break;
      // Retired before the attempt, so the loop still ends when chapter_add refuses because the
      // index is full.
      candidates->entries[best].flags = kCandidateUsed;
      add_section(index, statistics, candidates->entries[best].time);
    }
  }
  // Fills the gaps that the candidates left. Samples come in time order, so each gap takes the
  // first one that is far enough from its neighbours.
  for (uint32_t i = 0; i < input.sync_count && index->chapter_count < kChapterCapacity; ++i) {
    const int64_t t = input.sync_samples[i].time;
    if (section_fits(index, t, spacing)) add_section(index, statistics, t);
  }
  index->source = kChapterSourceSections;
}

// The latest sync sample at or before `t`, -1 when none.
int32_t sync_at_or_before(const SceneMarkInput& input, int64_t t) {
  const uint32_t after =
      first_later(input.sync_count, t, [&input](uint32_t i) { return input.sync_samples[i].time; });
  return int32_t(after) - 1;
}

// Needs v from 0 to 99; 7 becomes "07".
void append_two_digits(render::TextBuilder* b, int64_t v) {
  const char digits[3] = {char('0' + v / 10), char('0' + v % 10), '\0'};
  render::text_append(b, digits);
}

// Whole seconds, rounded toward 0: h:mm:ss from an hour on, else mm:ss.
void append_whole_seconds(render::TextBuilder* b, int64_t t) {
  const int64_t seconds = t > 0 ? t / 10000000 : 0;
  // 3723 seconds split into 1, 62 % 60 = 2 and 3, which reads 1:02:03.
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  if (h > 0) {
    render::text_append_number(b, h, 0);
    render::text_append(b, ":");
  }
  append_two_digits(b, m);
  render::text_append(b, ":");
  append_two_digits(b, sec);
}

// Null while the module is off. Both gather functions then answer 0 with a null list.
core::Arena* chapters_arena(PlayerSession* s) {
  return s->module_active[kChaptersModule] != 0 ? &s->module_arenas[kChaptersModule] : nullptr;
}

// The reader's index can be walked: always for a local file (the open has
// waited for the header); for a URL only once it is complete.
bool index_walkable(PlayerSession* s) {
  return s->source_kind == 0 || input::container_can_seek(&s->reader);
}

uint32_t gather_sync_samples(PlayerSession* s, core::Arena* arena, SyncSampleEntry** out) {
  *out = nullptr;
  if (s->audio_only != 0 || arena == nullptr || !index_walkable(s)) return 0;
  const uint32_t track = s->video_reader_track;
  const int32_t n = input::container_sync_sample_count(&s->reader, track);
  if (n <= 0) return 0;
  // Rounded up, so the list stays within the limit: 100000 samples give step 2 and 50000 entries.
  // The intervals measured later are then those between the kept samples.
  const uint32_t step = (uint32_t(n) + kSyncSampleLimit - 1) / kSyncSampleLimit;
  const uint32_t taken = uint32_t(n) / step;
  auto* list = static_cast<SyncSampleEntry*>(core::arena_alloc(arena, uint64_t(taken) * sizeof(SyncSampleEntry), 8));
  if (list == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t k = 0; k < taken; ++k) {
    const int32_t sample = input::container_sync_sample_index(&s->reader, track, k * step);
    input::SampleLocation where{};
    // An unreadable sample leaves no hole, as count moves on just for stored entries; it can
    // therefore end below `taken`.
    if (sample < 0 || !input::container_sample_info(&s->reader, track, uint32_t(sample), &where)) continue;
    list[count++] = SyncSampleEntry{where.pts, where.size, uint32_t(sample)};
  }
  *out = list;
  return count;
}

uint32_t gather_cues(PlayerSession* s, core::Arena* arena, CueSpan** out) {
  *out = nullptr;
  const subtitles::SubtitleCueList& list = s->cues;
  if (list.cues == nullptr || list.count == 0 || arena == nullptr) return 0;
  // The lowest set bit picks one shown source: mask 6 gives 1. The zero test is needed because
  // __builtin_ctz is undefined for 0. With nothing shown, the first cue's track is used.
  const uint32_t source =
      s->shown_source_mask != 0 ? uint32_t(__builtin_ctz(s->shown_source_mask)) : list.cues[0].track;
  // Sized for the whole cue list, an upper bound, since the matching cues are counted only while
  // copying.
  auto* spans = static_cast<CueSpan*>(core::arena_alloc(arena, uint64_t(list.count) * sizeof(CueSpan), 8));
  if (spans == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.cues[i].track == source) spans[count++] = CueSpan{list.cues[i].start, list.cues[i].end};
  }
  *out = spans;
  return count;
}

// Appends `cp` as UTF-8 when the title stays below 56 bytes; false once a
// character no longer fits.
bool title_append(char title[kChapterTitleBytes], uint32_t* n, uint32_t cp) {
  uint8_t bytes[4];
  const uint32_t k = core::utf8_write_code_point(cp < 0x20 ? 0x20 : cp, bytes);
  // On false the title is unchanged and still terminated, so callers can simply stop.
  if (*n + k >= kChapterTitleBytes) return false;
  std::memcpy(title + *n, bytes, k);
  *n += k;
  title[*n] = '\0';
  return true;
}

// The text of one chapter sample: a big-endian u16 length, then UTF-16BE
// after a byte-order mark, else UTF-8 with "?" for each invalid byte.
void track_sample_title(const uint8_t* data, uint32_t read, char title[kChapterTitleBytes]) {
  // Needs read >= 2, or the unsigned read - 2 below would wrap; the caller skips smaller samples.
  // A stored length beyond the bytes read is cut to them: a length of 600 with 514 read becomes
  // 512.
  uint32_t length = (uint32_t(data[0]) << 8) | data[1];
  if (length > read - 2) length = read - 2;
  const uint8_t* text = data + 2;
  uint32_t n = 0;
  title[0] = '\0';
  if (length >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
    // Starts after the byte-order mark and ignores an odd byte at the end.
    for (uint32_t i = 2; i + 1 < length; i += 2) {
      uint32_t unit = (uint32_t(text[i]) << 8) | text[i + 1];
      // Units are converted one by one, without joining surrogate pairs, so a character stored as
      // a pair becomes two replacement characters.
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      if (!title_append(title, &n, unit)) return;
    }
    return;
  }
  core::TextView v{text, length};
  while (v.size > 0) {
    uint32_t cp = 0;
    if (v.data[0] < 0x20) {
      cp = v.data[0];  // a control (NUL included) becomes a space
      ++v.data;
      --v.size;
    } else if (!core::utf8_decode_next(&v, &cp)) {
      // Stepping a single byte keeps the loop moving and lets decoding pick up again at the next
      // valid character.
      cp = '?';
      ++v.data;
      --v.size;
    }
    if (!title_append(title, &n, cp)) return;
  }
}

}  // namespace

void chapter_index_construct(ChapterIndex* index) {
  for (Chapter& c : index->chapters) {
    c.time = 0;
    std::memset(c.title, 0, sizeof c.title);
  }
  for (SceneMark& m : index->marks) m = SceneMark{0, kSceneStructure};
  index->chapter_count = 0;
  index->mark_count = 0;
  index->live_mark_count = 0;
  index->duration = 0;
  index->source = kChapterSourceNone;
}

void scene_statistics_construct(SceneStatistics* st) {
  st->structure_cuts = 0;
  st->dialogue_marks = 0;
  st->sections = 0;
  st->median_interval = 0;
  st->section_spacing = 0;
  st->build_time = 0;
}

void chapter_journal_construct(ChapterJournal* journal) {
  std::memset(static_cast<void*>(journal->records), 0, sizeof journal->records);
  journal->count = 0;
}

bool chapter_add(ChapterIndex* index, int64_t t, core::TextView title) {
  // The capacity test also guards the shift below, which writes one entry past the current count.
  if (index->chapter_count >= kChapterCapacity || !time_allowed(index, t)) return false;
  uint32_t at = index->chapter_count;
  // Searches from the end, so chapters arriving in time order shift nothing. As the array is
  // sorted, an equal time is met before the insertion place is settled.
  while (at > 0 && index->chapters[at - 1].time >= t) {
    if (index->chapters[at - 1].time == t) return false;
    --at;
  }
  // The ranges overlap, which memmove allows and memcpy does not.
  std::memmove(&index->chapters[at + 1], &index->chapters[at], sizeof(Chapter) * (index->chapter_count - at));
  index->chapters[at].time = t;
  clean_title(title, index->chapters[at].title);
  ++index->chapter_count;
  return true;
}

bool mark_add(ChapterIndex* index, int64_t t, uint8_t kind) {
  if (!time_allowed(index, t)) return false;
  const uint32_t n = index->mark_count;
  // p: the first mark at or after t.
  const uint32_t p = first_later(n, t - 1, [index](uint32_t i) { return index->marks[i].time; });
  // Since the marks are sorted, the nearest ones are p and p - 1. For p = 0 the second value
  // wraps, and the check in the loop skips it before use.
  const uint32_t near[2] = {p, p - 1};
  for (uint32_t k = 0; k < 2; ++k) {
    if ((k == 0 && p >= n) || (k == 1 && p == 0)) continue;
    SceneMark& m = index->marks[near[k]];
    const int64_t d = m.time - t;
    if (d >= kMarkNearness || d <= -kMarkNearness) continue;
    if (kind == kSceneLive && m.kind != kSceneLive) {
      // Replacing in place keeps the order, because t lies between marks p - 1 and p.
      m = SceneMark{t, kSceneLive};
      ++index->live_mark_count;
    }
    return false;
  }
  // Tested after the neighbours, so a full index can still upgrade a mark to live.
  if (n >= kSceneMarkCapacity) return false;
  std::memmove(&index->marks[p + 1], &index->marks[p], sizeof(SceneMark) * (n - p));
  index->marks[p] = SceneMark{t, kind};
  ++index->mark_count;
  if (kind == kSceneLive) ++index->live_mark_count;
  return true;
}

bool chapter_next(const ChapterIndex* index, int64_t position, uint32_t* out) {
  return step_next(index->chapter_count, position, [index](uint32_t i) { return index->chapters[i].time; }, out);
}

bool mark_next(const ChapterIndex* index, int64_t position, uint32_t* out) {
  return step_next(index->mark_count, position, [index](uint32_t i) { return index->marks[i].time; }, out);
}

bool chapter_previous(const ChapterIndex* index, int64_t position, uint32_t* out) {
  return step_previous(index->chapter_count, position, [index](uint32_t i) { return index->chapters[i].time; },
                       out);
}

bool mark_previous(const ChapterIndex* index, int64_t position, uint32_t* out) {
  return step_previous(index->mark_count, position, [index](uint32_t i) { return index->marks[i].time; }, out);
}

// Expects the chapters to be in the index already, since their absence triggers the sections. The
// duration is set before the first mark_add, which checks times against it.
void scene_marks_build(SceneStatistics* st, const SceneMarkInput& input, ChapterIndex* index) {
  scene_statistics_construct(st);
  index->duration = input.duration > 0 ? input.duration : 0;
  const SyncSampleEntry* sync = input.sync_samples;
  const uint32_t n = sync != nullptr ? input.sync_count : 0;

  // 1. Median keyframe interval in 10 ms bins.
  uint32_t histogram[kHistogramBins] = {};
  uint32_t total = 0;
  for (uint32_t i = 1; i < n; ++i) {
    const int64_t d = sync[i].time - sync[i - 1].time;
    if (d <= 0) continue;
    const int64_t bin = d / kHistogramBin;
    // An interval of 25 s would be bin 2500 and is counted in bin 1999.
    ++histogram[bin < int64_t(kHistogramBins) ? bin : kHistogramBins - 1];
    ++total;
  }
  // With fewer than three intervals the median stays 0, which switches off the early-keyframe test
  // below.
  if (total >= 3) {
    uint64_t running = 0;
    for (uint32_t b = 0; b < kHistogramBins; ++b) {
      running += histogram[b];
      // The first bin where the running count reaches half the total holds the median. Its centre
      // is reported: intervals of 2.002 s fall in bin 200 and give 2.005 s.
      if (2 * running >= total) {
        st->median_interval = int64_t(b) * kHistogramBin + kHistogramBin / 2;
        break;
      }
    }
  }

  // 2. Structure cuts: a keyframe much earlier than the usual interval, or
  // one much larger or smaller than its predecessor. Sizes are compared in
  // 64 bits: 100 x size leaves 32 bits above 42.9 MB.
  Candidates candidates;
  // Setting the count is enough, as entries at or beyond it are not read.
  candidates.count = 0;
  const int64_t median = st->median_interval;
  for (uint32_t i = 1; i < n; ++i) {
    if (sync[i].time <= 0) continue;
    // Early means below three quarters of the median. With a median of 2 s, an interval of 1.4 s
    // is early (5.6 < 6) and 1.5 s is not.
    const int64_t interval = sync[i].time - sync[i - 1].time;
    // interval < median first, so 4 x interval cannot overflow.
    const bool early = median > 0 && interval > 0 && interval < median && 4 * interval < 3 * median;
    const uint64_t size = sync[i].size, before = sync[i - 1].size;
    // A jump is at least 1.8 times or less than 0.55 times the size before: after 100 KB, 180 KB
    // and 54 KB count, 55 KB does not. An unknown size on either side rules it out.
    const bool jump = size != 0 && before != 0 && (10 * size >= 18 * before || 100 * size < 55 * before);
    if (!early && !jump) continue;
    // Counts what was detected, so it can exceed the marks stored, as mark_add may refuse one
    // close to another.
    ++st->structure_cuts;
    mark_add(index, sync[i].time, kSceneStructure);
    candidate_flag(&candidates, sync[i].time, 1);
  }

  // 3. Dialogue marks: a line after more than 4 s without one.
  if (input.cues != nullptr) {
    // Starting at 0 treats the opening as a pause, so a first line later than 4 s gets a mark.
    int64_t latest_end = 0;
    for (uint32_t i = 0; i < input.cue_count; ++i) {
      const CueSpan& cue = input.cues[i];
      if (cue.start - latest_end > kDialoguePause) {
        int64_t t = cue.start;
        const int32_t k = sync_at_or_before(input, cue.start);
        // Moves the mark back to the last keyframe if that lies inside the pause. With speech
        // ending at 100 s and a line at 112 s, a keyframe at 110 s is taken, while one at 99 s
        // leaves the mark at 112 s.
        if (n > 0 && k >= 0 && sync[k].time > latest_end) t = sync[k].time;
        if (t > 0) {
          ++st->dialogue_marks;
          mark_add(index, t, kSceneDialogue);
          candidate_flag(&candidates, t, 2);
        }
      }
      // Keeps the maximum because cues can overlap: after 10 to 20 s, a cue from 12 to 14 s must
      // not move the end back.
      if (cue.end > latest_end) latest_end = cue.end;
    }
  }

  // 4. Sections for media without chapters.
  if (index->chapter_count == 0 && index->duration > 0) build_sections(st, &candidates, input, index);
}

uint32_t chapter_step_text(const ChapterIndex* index, bool chapters, uint32_t i, char* out, uint32_t capacity) {
  render::TextBuilder b;
  render::text_builder_init(&b, out, capacity);
  const bool sections = index->source == kChapterSourceSections;
  render::text_append(&b, !chapters ? "Scene " : sections ? "Section " : "Chapter ");
  // Entries count from 0, the text from 1. An index past the end still gives a text, with time
  // 00:00.
  render::text_append_number(&b, int64_t(i) + 1, 0);
  render::text_append(&b, " \xC2\xB7 ");
  int64_t t = 0;
  if (chapters && i < index->chapter_count) {
    const Chapter& c = index->chapters[i];
    t = c.time;
    if (c.title[0] != '\0') {
      render::text_append(&b, c.title);
      render::text_append(&b, " \xC2\xB7 ");
    }
  } else if (!chapters && i < index->mark_count) {
    t = index->marks[i].time;
  }
  append_whole_seconds(&b, t);
  return b.length;
}

// ---- the session's side ------------------------------------------------------

void player_reset_chapters(PlayerSession* s) { chapter_index_construct(&s->chapters); }

void player_build_timeline_marks(PlayerSession* s, const char* path) {
  const int64_t start = engine_clock_now(s);
  player_reset_chapters(s);
  const int64_t duration = s->video_track.duration > 0 ? s->video_track.duration : s->duration;
  ChapterIndex* index = &s->chapters;
  // Must precede the chapter_add calls, which accept any non-negative time while the duration is
  // 0.
  index->duration = duration > 0 ? duration : 0;
  // 2. The container's own list.
  const uint32_t listed = input::container_chapter_count(&s->reader);
  for (uint32_t i = 0; i < listed; ++i) {
    int64_t t = 0;
    const char* title = nullptr;
    if (!input::container_chapter(&s->reader, i, &t, &title)) continue;
    chapter_add(index, t, core::text_view(title, strnlen(title, kChapterTitleBytes - 1)));
  }
  // Tests what was accepted, not what was listed, so a list whose entries were all refused still
  // falls through to the track.
  if (index->chapter_count > 0) {
    index->source = kChapterSourceList;
  } else if (s->chapter_track_entry >= 0 && s->source_kind == 0) {
    // 3. The chapter text track, read from the file itself.
    player_load_track_chapters(s, path);
  }
  // 4 to 6. The lists from the chapters arena.
  core::Arena* arena = chapters_arena(s);
  SyncSampleEntry* sync = nullptr;
  CueSpan* cues = nullptr;
  // Without an arena both lists are empty. scene_marks_build still runs, and media of known
  // duration without chapters gets its section at 0.
  const uint32_t sync_count = gather_sync_samples(s, arena, &sync);
  const uint32_t cue_count = gather_cues(s, arena, &cues);
  // 7.
  const SceneMarkInput input{sync, sync_count, cues, cue_count, index->duration};
  scene_marks_build(&s->scene_statistics, input, index);
  // Written after the build, which clears the statistics at its start.
  s->scene_statistics.build_time = engine_clock_now(s) - start;
  timeline_marks_update(s);
}

void player_load_track_chapters(PlayerSession* s, const char* path) {
  const int32_t entry = s->chapter_track_entry;
  if (entry < 0 || uint32_t(entry) >= s->track_count || path == nullptr) return;
  const uint8_t track = s->track_reader_index[entry];
  if (track == 255) return;
  int32_t fd = -1;
  uint32_t error = 0;
  if (!platform::files_open_read(path, &fd, &error)) return;
  ChapterIndex* index = &s->chapters;
  uint8_t data[kTrackChapterRead];
  // Ends at the first sample the reader cannot describe, at a full index, or after 65536 samples.
  // No path returns from inside the loop, so the close below is reached.
  for (uint32_t k = 0; k < kTrackSamplesScanned && index->chapter_count < kChapterCapacity; ++k) {
    input::SampleLocation where{};
    if (!input::container_sample_info(&s->reader, track, k, &where)) break;
    // Too short for the length field, and track_sample_title needs at least these two bytes.
    if (where.size < 2) continue;
    const uint32_t want = where.size < kTrackChapterRead ? where.size : kTrackChapterRead;
    uint64_t got = 0;
    if (!platform::files_read_at(fd, where.position, data, want, &got, &error) || got != want) continue;
    char title[kChapterTitleBytes];
    track_sample_title(data, want, title);
    // Negative times become 0. If several samples land there, chapter_add keeps the first and
    // refuses the rest.
    chapter_add(index, where.pts > 0 ? where.pts : 0, core::text_view(title, std::strlen(title)));
  }
  platform::files_close(fd, &error);
  if (index->chapter_count > 0) index->source = kChapterSourceTrack;
}

CommandResult chapter_step(PlayerSession* s, bool chapters, int32_t direction) {
  const ChapterIndex* index = &s->chapters;
  const int64_t position = player_command_context(s).position;
  // A direction of 0 also steps back.
  const bool back = direction < 1;
  uint32_t i = 0;
  const bool found = chapters ? (back ? chapter_previous(index, position, &i) : chapter_next(index, position, &i))
                              : (back ? mark_previous(index, position, &i) : mark_next(index, position, &i));
  ChapterStepRecord r{};
  r.kind = chapters ? 1 : 0;
  r.direction = back ? -1 : 1;
  r.position = position;
  CommandResult result = CommandResult::NotFound;
  if (found) {
    const int64_t t = chapters ? index->chapters[i].time : index->marks[i].time;
    r.target = t;
    r.index = i;
    // Built in the record itself, so the toast and the journal share one text. A rejected seek
    // leaves it in the journal without showing it.
    chapter_step_text(index, chapters, i, r.status, sizeof r.status);
    // The exact seek: the seek actions install it (run_measure.h).
    const bool accepted = s->measure.seek_to != nullptr && s->measure.seek_to(s, t, false);
    if (accepted) {
      player_show_status(s, r.status, kStatusIconView, 0, kStepHold);
      result = CommandResult::Ok;
    } else {
      result = CommandResult::Rejected;
    }
  } else {
    render::TextBuilder b;
    render::text_builder_init(&b, r.status, sizeof r.status);
    render::text_append(&b, back ? "No previous " : "No next ");
    render::text_append(&b, !chapters ? "scene" : index->source == kChapterSourceSections ? "section" : "chapter");
    player_show_status(s, r.status, kStatusIconRefusal, 1, kStepHold);
  }
  r.result = uint32_t(result);
  // Read after the seek attempt, so the record holds the generation the step left behind.
  r.seek_generation = s->seek_generation;
  ChapterJournal* journal = &s->chapter_journal;
  // Later steps are counted but not stored, so a count of 20 means 16 records.
  if (journal->count < kChapterJournalRecords) journal->records[journal->count] = r;
  ++journal->count;
  return result;
}

void timeline_marks_update(PlayerSession* s) {
  const ChapterIndex* index = &s->chapters;
  render::TimelineMarks list{};
  const int64_t d = index->duration;
  if (d > 0) {
    // Chapters go first and take the ticks they need; scene marks share what is left. A chapter at
    // 0 gets no tick.
    for (uint32_t i = 0; i < index->chapter_count && list.count < kTimelineTicks; ++i) {
      const int64_t t = index->chapters[i].time;
      if (t > 0) render::timeline_mark_add(&list, float(double(t) / double(d)), 1);
    }
    const uint32_t room = kTimelineTicks - list.count;
    const uint32_t marks = index->mark_count;
    for (uint32_t k = 0; k < room && k < marks; ++k) {
      // Spreads the picks over all marks when there are too many: with room for 24 and 100 marks,
      // k = 0, 1, 2 and 23 give marks 0, 4, 8 and 95. The product is taken in 64 bits before
      // dividing.
      const uint32_t m = marks > room ? uint32_t(uint64_t(k) * marks / room) : k;
      const int64_t t = index->marks[m].time;
      bool near_chapter = false;
      for (uint32_t c = 0; c < index->chapter_count && !near_chapter; ++c) {
        const int64_t diff = index->chapters[c].time - t;
        near_chapter = diff < kMarkNearness && diff > -kMarkNearness;
      }
      // A mark within 1 s of a chapter is left out, and its slot is not given to another mark.
      if (!near_chapter) render::timeline_mark_add(&list, float(double(t) / double(d)), 0);
    }
  }
  // Replaces the whole list, so an unknown duration clears the earlier ticks.
  s->view.timeline_marks = list;
  render::view_request_redraw(&s->view);
}

void player_take_scene_cuts(PlayerSession* s) {
  const render::ViewPassState& pass = s->view.view_pass;
  const uint32_t published = pass.cut_count;
  if (published == s->scene_marks_taken) return;
  // Only the 16 newest are still in the ring; older ones are skipped.
  uint32_t from = s->scene_marks_taken;
  // Both counts only run upward, and the unsigned difference stays right when they wrap. With 10
  // taken and 40 published, 30 exceeds the ring, so reading starts at 24.
  if (published - from > render::kSceneCutRing) from = published - render::kSceneCutRing;
  bool added = false;
  for (uint32_t k = from; k != published; ++k) {
    // mark_add stands first in the expression so that it runs for each cut, even after one was
    // already added.
    added = mark_add(&s->chapters, pass.cuts[k % render::kSceneCutRing], kSceneLive) || added;
  }
  // Refused cuts count as taken too and are not tried again.
  s->scene_marks_taken = published;
  if (added) timeline_marks_update(s);
}

}  // namespace media::player
