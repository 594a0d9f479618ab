// The A-B loop and bookmark checks of the end-of-run report (tests 48 and
// 50). The loop section and the first bookmark section replace the check
// flag; "Bookmarks kept", the report's last section, runs after the session
// was closed and can only clear it. *_judge prints and answers from the
// plain record; the report's sections collect the records from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/ab_loop.h"
#include "engine/player/bookmarks.h"
#include "engine/player/selftest_scenarios.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kLoopTurnsRead = 16;

struct LoopSection {
  const player::LoopWrapRecord* turns;  // in order
  uint32_t count;
  uint8_t done;
  uint32_t cue_index;
  int64_t cue_start, cue_end;
  uint8_t loop_state;  // 2: still looping
  uint32_t bracket;    // the dock's loop bracket after the end
  uint32_t staged;     // landings staged
  uint32_t pinned_turns, pinned_took;
  uint32_t dropped;
};
bool loop_section_judge(std::FILE* out, const LoopSection& section);

inline constexpr uint32_t kBookmarkJumpsExpected = 5;
struct ScreenCapture {
  int64_t pinned_time, live_time;
  uint64_t digest_left, digest_right;
  uint32_t width, height;
  uint8_t mode;  // 0 off, 1 split, 2 pinned only
};
struct BookmarkSection {
  uint8_t done;
  const player::BookmarkList* list;
  int64_t added[3];  // where the three bookmarks were added
  const player::BookmarkJump* jumps;
  uint32_t jump_count;
  ScreenCapture captures[3];  // live alone, pinned, split
  uint32_t composites;
  uint32_t dropped;
};
bool bookmark_section_judge(std::FILE* out, const BookmarkSection& section);

// "Bookmarks kept: ..." from what the re-open found: the ledger saved and
// loaded, the re-open's success and its list against the run's.
bool bookmarks_kept_judge(std::FILE* out, bool saved_and_loaded, bool reopened, const player::BookmarkList& before,
                          const player::BookmarkList& after, bool flag);

bool report_loop_section(const ReportContext& context, bool flag);
bool report_bookmark_section(const ReportContext& context, bool flag);
// After the close: serialises the run's resume table, parses it back and
// opens the media again in a second session with it.
bool report_bookmarks_kept_section(const ReportContext& context, bool flag);

}  // namespace media::program
