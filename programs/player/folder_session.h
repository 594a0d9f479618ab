// The folder session: started on a local file with no test and no loopback
// serving, velio_player plays the playable files of that file's folder in
// natural order, the start file first, and moves to the next or previous
// file when a run ends with such a request (keys, commands, gestures). Each
// file gets a fresh PlayerSession; the costly pieces stay in one WarmSession
// (engine/player/warm_session.h) for the whole folder. The resume ledger is
// read once before the first file and written after every file that played.
// What happened per file goes into a SessionReport, which the session tests
// (session_tests.h) check, and a few lines per file go to standard output.
//
// Main thread only: the playlist, the resume table and the report are
// touched by no other thread while the runner uses them; the engine's own
// threads start and stop inside each file's open and close.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/player/player_open_config.h"
#include "engine/player/warm_session.h"
#include "engine/voice/heard_text.h"

namespace media::player {
struct PlayerSession;
}

namespace media::program {

inline constexpr uint32_t kSessionReportSlots = 8;
inline constexpr uint32_t kSessionNameUnits = 128;
inline constexpr uint32_t kSessionRecognitions = 4;
inline constexpr uint32_t kSessionBannerBytes = 384;
inline constexpr uint32_t kSessionPathBytes = 4096;

// The script of one file of a test session, picked by the number of files
// opened so far. The expected name is the test's; the runner ignores it.
struct SessionFileScript {
  const char* expected_name;  // UTF-8
  const player::ScriptStep* commands;
  uint32_t command_count;
  const player::KeyStep* keys;
  uint32_t key_count;
};

struct SessionFileReport {
  uint16_t name[kSessionNameUnits];  // UTF-16, after the last '/', cut and terminated
  uint8_t same_window;
  uint8_t known;
  uint8_t resumed;
  uint8_t landed;
  uint8_t audio_restored;
  uint8_t subtitles_restored;
  uint8_t stored;
  uint8_t music_mode;
  int64_t resume_target;    // 100 ns, as are the times below
  int64_t landed_time;
  int64_t landed_duration;
  int64_t resume_latency;
  int64_t left_at;
  int64_t first_picture;
  int64_t between_files;    // 0 for the first file
  int64_t preparing;
  int64_t closing;          // the previous file's close
  int64_t ledger;           // the previous file's ledger save
  uint32_t opened_audio, opened_subtitles;
  uint32_t recorded_audio, recorded_subtitles;
  uint8_t switch_request;   // 0 none, 1 next, 2 previous
  uint32_t frames;
  uint32_t dropped;
  uint32_t stage;
  uint32_t recognitions;
  uint32_t music_pictures;
  uint64_t allocations;
  voice::RecognitionEntry recognition_entries[kSessionRecognitions];
  char resume_banner[kSessionBannerBytes];  // UTF-8, terminated; empty when none was shown
};

struct SessionReport {
  SessionFileReport files[kSessionReportSlots];  // file k writes slot min(k, 7)
  uint32_t files_opened;
  uint32_t files_passed_over;
  uint8_t ledger_saved;  // 1 at first; and-ed with each save
  uint8_t warm;          // 1 at first; 0: a cold session, no WarmSession
  player::WarmCounters counters;
};

// The report as the session starts: slots cleared (their recognition
// entries at their defaults), counts 0, both flags 1.
void session_report_init(SessionReport* report);
// Each entry: action None, result Empty, caption time -1, the rest 0.
void recognition_entries_init(voice::RecognitionEntry* entries, uint32_t count);

// Plays the folder session of `start_path`. `ledger_path` empty: no ledger.
// `scripts` (or null) supplies each file's commands and keys while fewer
// than `script_count` files have been opened. Returns 0 when the last
// file's run ended normally, 1 otherwise.
int32_t session_run(const char* start_path, const player::PlayerOpenConfig& config_template,
                    const char* ledger_path, const SessionFileScript* scripts, uint32_t script_count,
                    SessionReport* report);

// The holder, 64-byte aligned through the counting allocator, owned through
// WarmSessionPointer.
player::WarmSession* warm_session_make();
void warm_session_destroy(player::WarmSession* warm);
struct WarmSessionDeleter {
  void operator()(player::WarmSession* warm) const { warm_session_destroy(warm); }
};
using WarmSessionPointer = std::unique_ptr<player::WarmSession, WarmSessionDeleter>;

// Owning-pointer deleter of a player session made by the runner: destroy it,
// then free its 64-byte-aligned storage.
void player_session_delete(player::PlayerSession* session);
struct PlayerSessionDeleter {
  void operator()(player::PlayerSession* session) const { player_session_delete(session); }
};

// UTF-16 (terminated) as UTF-8 into `out` (terminated, cut on a whole
// character); unpaired surrogates become U+FFFD.
void session_name_utf8(const uint16_t* name, char* out, uint64_t capacity);

}  // namespace media::program
