// The statistics panel and the quality explanation: the snapshot of the
// session they are built from, the toggle that shows or hides them, and the
// run loop's refresh of a shown panel.
//
// Action thread (the presentation thread, or the caller's thread for
// media_engine_command), except where noted.
#pragma once
#include <cstdint>

#include "engine/voice/command_records.h"

namespace media::render {
struct StatsSnapshot;
}

namespace media::player {

struct PlayerSession;

inline constexpr float kStatsPanelHold = 30.0f;
inline constexpr float kQualityExplainHold = 10.0f;
inline constexpr int64_t kStatsRefreshInterval = 10'000'000;  // 1 s
inline constexpr int64_t kStatsReshowInterval = 200'000'000;  // 20 s
inline constexpr uint32_t kStatsTextBytes = 384;

struct StatisticsState {
  uint8_t shown;            // the panel (not an explanation) is on screen
  int64_t last_build_time;  // engine clock
  int64_t last_show_time;
  uint32_t toast_revision;  // the notice revision right after the panel was shown
  char last_text[kStatsTextBytes];  // the text last shown, NUL-terminated
};

void statistics_state_init(StatisticsState* state);

// The session's statistics now (StatsSnapshot's fields, Part of the status
// texts); the event entries point into the session's merge buffer.
void player_diagnostics(PlayerSession* session, render::StatsSnapshot* out);

// ShowStats (show, not explain), HideStats (hide) and ExplainQuality (show,
// explain). Logs Stats. Show: Rejected when the text comes out empty; else
// the panel (30 s) or the explanation (10 s) as a notice (icon 4), Ok.
// Hide: the panel's notice is cleared only while it is still the newest
// notice; Ok either way.
voice::CommandResult player_toggle_statistics(PlayerSession* session, bool show, bool explain);

// Whether the panel is shown and is still the newest notice.
bool player_statistics_on_screen(const PlayerSession* session);

// Run-loop pass step 4: a shown panel that another notice replaced is off;
// otherwise at most once a second the text is rebuilt and shown again when
// it changed or 20 s passed since it was last shown.
void player_service_statistics(PlayerSession* session, int64_t now);

// The engine's threads of the session now: the media worker, the snapshot,
// voice, perception and subtitle layout threads that were started, and the
// status toast's and command bar's raster threads while their renderers
// run. Presentation thread (or the main thread after the run loop).
uint32_t player_thread_count(const PlayerSession* session);

// One pass of the window messages on the presentation thread took `took`
// (100 ns): kept for the report's longest and mean message calls, with the
// time shown when the longest happened.
void player_note_message_pass(PlayerSession* session, int64_t took);

}  // namespace media::player
