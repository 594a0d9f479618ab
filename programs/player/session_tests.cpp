/*
 * Plays scripted folder sessions and judges them by the report that session_run fills in and, for
 * the resume test, by the ledger read back from disk. Both tests take the same path: derive paths
 * from the given file's folder, build a session folder with no ledger in it, run the session
 * through run_session, then pass each expectation to a Checks object that counts failures. The
 * count decides the exit code, so one failed check does not hide the later ones. The scripts are
 * matched to openings by position, so the placements, scripts and per-opening checks must be
 * changed together.
 */
#include "programs/player/session_tests.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/base/file_identity.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"
#include "engine/player/bookmarks.h"
#include "engine/player/resume_table.h"
#include "engine/voice/command_records.h"
#include "programs/player/folder_session.h"
#include "programs/player/resume_ledger.h"

namespace media::program {

namespace {

using voice::ActionCode;

constexpr uint32_t kPathBytes = kSessionPathBytes;
// Times here are in units of 100 ns, so 1:02:03 is 3600 + 120 + 3 = 3723 seconds, or 37230000000
// units.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kGoTo = 37230000000;  // 1:02:03

// The keys a script types: Escape, Ctrl+Left (previous file), Ctrl+Right
// (next file).
constexpr uint16_t kEscape[] = {0x1B, 0};
constexpr uint16_t kCtrlLeft[] = {0x1C, 0};
constexpr uint16_t kCtrlRight[] = {0x1D, 0};

// Collects the outcome of one test. A failed check prints its line and the test goes on; a passed
// one prints nothing.
struct Checks {
  int failures = 0;
  // The format is argument 3 for the compiler's check because the implicit object counts as
  // argument 1. Messages state what was expected, so a FAIL line names the condition that did not
  // hold.
  [[gnu::format(printf, 3, 4)]] void check(bool ok, const char* format, ...) {
    if (ok) return;
    ++failures;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("FAIL %s\n", text);
  }
};

bool exists(const char* path) {
  // A failed stat and a directory both count as absent, so a folder that bears a fixture's name
  // leads to a skip.
  platform::FileAttributes a{};
  uint32_t e = 0;
  return platform::files_stat(path, &a, &e) && a.is_directory == 0;
}

// The given file's folder: the path before its last '/', else ".".
void given_folder(const char* given, char* out, uint64_t capacity) {
  const char* slash = std::strrchr(given, '/');
  if (slash == nullptr) {
    std::snprintf(out, capacity, ".");
    return;
  }
  // For "a/b/c.mp4" the length is 3 and the result "a/b". A file directly under the root gives an
  // empty folder, and joined then puts the slash back in front of the name.
  const int length = int(slash - given);
  std::snprintf(out, capacity, "%.*s", length, given);
}

// The buffer must hold kPathBytes, since its size is not passed in.
bool joined(char* out, const char* folder, const char* name) {
  const int n = std::snprintf(out, kPathBytes, "%s/%s", folder, name);
  // snprintf returns the length the whole path needs, without the terminator. A result equal to
  // kPathBytes is therefore already cut short and is refused, so that no shortened path is deleted
  // or written.
  return n > 0 && n < int(kPathBytes);
}

// One file of the session folder: linked or copied from `source`, or written from `text` when
// `source` is null.
struct Placement {
  const char* name;
  const char* source;  // a file to place, or null for `text`
  const char* text;
};

// Steps 1 and 2 of both tests: 77 when something to place is missing, 1
// when the folder cannot be built, 0 with the folder ready and its ledger
// gone.
int build_folder(const char* session_folder, const char* ledger, const char* const* needed, uint32_t needed_count,
                 const Placement* placements, uint32_t count) {
  // This runs before anything is created or deleted, so a skipped test leaves the disk as it was.
  for (uint32_t i = 0; i < needed_count; ++i) {
    if (!exists(needed[i])) {
      std::printf("SKIP fixture not generated\n");
      return 77;
    }
  }
  uint32_t e = 0;
  // A folder left by an earlier run is reused; its placed files are replaced one by one below.
  bool ok = platform::files_make_directory(session_folder, &e) || e == platform::kErrorAlreadyExists;
  // A ledger that was never there is fine, but one that cannot be deleted stops the test: its
  // entries could make files known that the checks expect to be new.
  if (ok && !platform::files_delete(ledger, &e) && e != platform::kErrorFileNotFound) ok = false;
  // The first placement that fails ends the loop, and the folder stays partly built.
  for (uint32_t i = 0; ok && i < count; ++i) {
    const Placement& p = placements[i];
    ok = p.source != nullptr ? session_fixture_link(session_folder, p.name, p.source)
                             : session_text_file_write(session_folder, p.name, p.text);
  }
  if (!ok) {
    std::printf("Cannot build the session folder\n");
    return 1;
  }
  return 0;
}

bool name_is(const SessionFileReport& r, const char* expected) {
  // Three bytes for each unit and one for the terminator: a UTF-16 unit needs at most three bytes
  // in UTF-8, as a surrogate pair turns two units into four.
  char name[kSessionNameUnits * 3 + 1];
  session_name_utf8(r.name, name, sizeof name);
  return std::strcmp(name, expected) == 0;
}

void print_warm_counters(const SessionReport& r) {
  const player::WarmCounters& c = r.counters;
  std::printf("Warm session: %u files prepared; kept: arena %u, device and window %u, slots %u, decoder %u, endpoint %u; "
              "made: decoder %u, endpoint %u\n",
              c.files_prepared, c.arena_kept, c.device_window_kept, c.slots_kept, c.decoder_kept, c.endpoint_kept,
              c.decoder_made, c.endpoint_made);
}

// Steps 3 and 4: the session on a copy of the configuration, then the warm
// counters when warm.
int32_t run_session(SessionReport* r, const char* start, const player::PlayerOpenConfig& config, const char* ledger,
                    const SessionFileScript* scripts, uint32_t count, bool warm) {
  session_report_init(r);
  // Set after the initialisation, so that the initialisation cannot undo it, and before the run
  // that is to use it.
  r->warm = warm ? 1 : 0;
  const player::PlayerOpenConfig copy = config;
  const int32_t result = session_run(start, copy, ledger, scripts, count, r);
  if (warm) print_warm_counters(*r);
  return result;
}

// `i` must be below the opening's recognition count. The callers ensure this by testing
// `recognitions` earlier in the same && chain.
ActionCode action_of(const SessionFileReport& r, uint32_t i) { return r.recognition_entries[i].intent.action; }

// True when the picture landed on is the one on screen at `target`. The end is exclusive: a
// picture at 1:02:03 lasting 400000 units covers 37230000000 to 37230399999, and the next unit
// belongs to its successor.
bool file_covers(const SessionFileReport& r, int64_t target) {
  return r.landed != 0 && r.landed_time <= target && target < r.landed_time + r.landed_duration;
}

void check_warm_switch(Checks* checks, const SessionFileReport& r, uint32_t k) {
  const double switch_ms = double(r.between_files) / 10000.0;
  // In 100 ns units 499999 is the last value below 50 ms; it passes although it prints as 50.0. A
  // value of 0 fails as well.
  checks->check(r.between_files >= 1 && r.between_files <= 499999, "file %u: warm switch in %.1f ms, under 50 ms", k,
                switch_ms);
}

// The reports have static storage, which keeps them off the stack; run_session initialises one
// again before each use.
SessionReport g_music_report;
SessionReport g_resume_report;

}  // namespace

bool session_fixture_link(const char* folder, const char* name, const char* source) {
  char path[kPathBytes];
  if (!joined(path, folder, name)) return false;
  uint32_t e = 0;
  // The result is ignored because usually there may be nothing to delete. The name has to be free
  // for the hard link, and removing an earlier link leaves the source's data untouched, whereas
  // writing through it would change the source.
  platform::files_delete(path, &e);
  if (platform::files_hard_link(source, path, &e)) return true;
  // Clears whatever the failed link may have left under the name before the copy.
  platform::files_delete(path, &e);
  return platform::files_copy(source, path, &e);
}

bool session_text_file_write(const char* folder, const char* name, const char* text) {
  char path[kPathBytes];
  if (!joined(path, folder, name)) return false;
  int32_t fd = platform::kNoFile;
  uint32_t e = 0;
  if (!platform::files_open_write(path, true, &fd, &e)) return false;
  const uint64_t length = std::strlen(text);
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    uint64_t written = 0;
    // A write may take only part of the bytes: if 10 of the 14 in "Not playable.\n" are taken, the
    // next pass starts at byte 10 with 4 left. A write that takes none counts as a failure, or the
    // loop would never end.
    ok = platform::files_write(fd, text + done, length - done, &written, &e) && written != 0;
    done += written;
  }
  // The close comes first in the condition so that the file is closed even after a failed write; a
  // failed close makes the result false too.
  return platform::files_close(fd, &e) && ok;
}

int32_t music_session_test(const char* given, const player::PlayerOpenConfig& config, bool warm) {
  char folder[kPathBytes], session[kPathBytes], ledger[kPathBytes], fixture[kPathBytes], start[kPathBytes];
  given_folder(given, folder, sizeof folder);
  // The order matters: `session` must be complete before the ledger and start paths are built on
  // it, and the || chain stops at the first path that does not fit.
  if (!joined(session, folder, "music_session") || !joined(ledger, session, "resume.bin") ||
      !joined(fixture, folder, "playback_fixture.mp4") || !joined(start, session, "Track 1.mp4")) {
    std::printf("Cannot build the session folder\n");
    return 1;
  }
  const char* needed[] = {fixture, given};
  const Placement placements[] = {
      {"Track 1.mp4", fixture, nullptr}, {"Track 2.m4a", given, nullptr}, {"Track 3.mp4", fixture, nullptr}};
  const int built = build_folder(session, ledger, needed, 2, placements, 3);
  if (built != 0) return built;

  static const player::KeyStep keys1[] = {{1000, kCtrlRight}};
  static const player::ScriptStep commands2[] = {{1500, "next video"}};
  static const player::KeyStep keys3[] = {{1000, kEscape}};
  // One entry for each opening, in playing order: the name expected there, then the spoken
  // commands and the keys with their counts.
  static const SessionFileScript scripts[] = {{"Track 1.mp4", nullptr, 0, keys1, 1},
                                              {"Track 2.m4a", commands2, 1, nullptr, 0},
                                              {"Track 3.mp4", nullptr, 0, keys3, 1}};
  SessionReport& r = g_music_report;
  const int32_t result = run_session(&r, start, config, ledger, scripts, 3, warm);

  Checks c;
  c.check(result == 0 && r.files_opened == 3 && r.files_passed_over == 0,
          "three files opened, the session ended with Escape");
  // Keeps the loop inside the three scripts when the session opens more files; with fewer, only
  // those opened are compared.
  const uint32_t opened = r.files_opened < 3 ? r.files_opened : 3;
  for (uint32_t k = 1; k <= opened; ++k) {
    const SessionFileReport& f = r.files[k - 1];
    c.check(name_is(f, scripts[k - 1].expected_name) && f.same_window == (k > 1 ? 1 : 0) && f.known == 0 &&
                f.resumed == 0 && f.landed == 0 && f.allocations == 0 && f.stage == 0 && f.dropped == 0,
            "file %u is %s, %s window, no allocation, error or drop", k, scripts[k - 1].expected_name,
            k == 1 ? "a new" : "the same");
  }
  // The checks below index fixed openings, so they need exactly three. Any other count has already
  // failed above.
  if (r.files_opened == 3) {
    const SessionFileReport* f = r.files;
    // The values of switch_request used in both tests: 1 for the next file, 2 for the previous
    // one, 0 when Escape ended the session.
    c.check(f[0].music_mode == 0 && f[0].frames > 0 && f[0].switch_request == 1, "1: pictures, then Ctrl+Right");
    c.check(f[1].music_mode != 0 && f[1].frames == 0 && f[1].music_pictures >= 31 && f[1].recognitions == 1 &&
                action_of(f[1], 0) == ActionCode::NextFile && f[1].switch_request == 1,
            "2: music mode, its sound drawn, then \"next video\"");
    c.check(f[2].music_mode == 0 && f[2].frames > 0 && f[2].switch_request == 0, "3: pictures again, then Escape");
    if (warm) {
      const player::WarmCounters& w = r.counters;
      // Expected over three files: the decoder is made for the first and kept once, for the third,
      // as the music file between shows no pictures. Device, window and endpoint are kept at both
      // switches, hence 2.
      c.check(w.decoder_made == 1 && w.decoder_kept == 1 && w.slots_kept == 1 && w.device_window_kept == 2 &&
                  w.endpoint_made == 1 && w.endpoint_kept == 2,
              "one device, decoder, set of slots and endpoint for the three files");
      for (uint32_t k = 2; k <= 3; ++k) {
        const SessionFileReport& file = f[k - 1];
        std::printf("Warm switch to file %u (%s): %.1f ms\n", k, file.music_mode != 0 ? "music" : "pictures",
                    double(file.between_files) / 10000.0);
        check_warm_switch(&c, file, k);
      }
    }
  }
  std::printf("Music session: %u files opened: %s (%d failures)\n", r.files_opened, c.failures != 0 ? "FAIL" : "PASS",
              c.failures);
  return c.failures != 0 ? 1 : 0;
}

int32_t resume_session_test(const char* given, const player::PlayerOpenConfig& config, bool warm) {
  char folder[kPathBytes], session[kPathBytes], ledger[kPathBytes], fixture[kPathBytes], multitrack[kPathBytes];
  char start[kPathBytes], episode1[kPathBytes];
  given_folder(given, folder, sizeof folder);
  if (!joined(session, folder, "resume_session") || !joined(ledger, session, "resume.bin") ||
      !joined(fixture, folder, "playback_fixture.mp4") || !joined(multitrack, folder, "playback_multitrack.mp4") ||
      !joined(start, session, "Episode 2.mp4") || !joined(episode1, session, "Episode 1.mp4")) {
    std::printf("Cannot build the session folder\n");
    return 1;
  }
  const char* needed[] = {fixture, multitrack, given};
  // The playing order goes by episode number, 1, 2, 3, 10, where plain text order would put 10
  // before 2. Episode 3 lies between 2 and 10, so the session meets it once going forward and once
  // going back, which makes the two files passed over.
  const Placement placements[] = {
      {"Episode 1.mp4", multitrack, nullptr},
      {"Episode 2.mp4", given, nullptr},
      {"Episode 10.mp4", fixture, nullptr},
      {"Episode 3.mp4", nullptr, "Not a film: the session must pass over it.\n"},
      {"notes.txt", nullptr, "Not playable.\n"},
  };
  const int built = build_folder(session, ledger, needed, 3, placements, 5);
  if (built != 0) return built;

  static const player::ScriptStep commands1[] = {{800, "go to 1:02:03"}};
  static const player::KeyStep keys1[] = {{2600, kCtrlRight}};
  static const player::ScriptStep commands2[] = {{600, "הסרטון הקודם"}};
  static const player::ScriptStep commands3[] = {{1500, "previous video"}};
  static const player::ScriptStep commands4[] = {{800, "hebrew audio"}, {1300, "english subtitles"}, {2200, "next video"}};
  static const player::KeyStep keys5[] = {{1200, kCtrlLeft}};
  static const player::KeyStep keys6[] = {{1500, kEscape}};
  // The route is 2, 10, 2, 1, 2, 1: Episode 2 is opened three times and Episode 1 twice, so later
  // openings can be held against what earlier ones left behind.
  static const SessionFileScript scripts[] = {
      {"Episode 2.mp4", commands1, 1, keys1, 1},       {"Episode 10.mp4", commands2, 1, nullptr, 0},
      {"Episode 2.mp4", commands3, 1, nullptr, 0},     {"Episode 1.mp4", commands4, 3, nullptr, 0},
      {"Episode 2.mp4", nullptr, 0, keys5, 1},         {"Episode 1.mp4", nullptr, 0, keys6, 1},
  };
  SessionReport& r = g_resume_report;
  const int32_t result = run_session(&r, start, config, ledger, scripts, 6, warm);

  Checks c;
  c.check(result == 0, "the session ended with Escape");
  c.check(r.files_opened == 6, "six files opened");
  c.check(r.files_passed_over == 2, "Episode 3 passed over twice");
  c.check(r.ledger_saved != 0, "the ledger saved after every file");
  const uint32_t opened = r.files_opened < 6 ? r.files_opened : 6;
  for (uint32_t k = 1; k <= opened; ++k) {
    const SessionFileReport& f = r.files[k - 1 < 7 ? k - 1 : 7];
    c.check(name_is(f, scripts[k - 1].expected_name), "file %u is %s", k, scripts[k - 1].expected_name);
    c.check(f.allocations == 0 && f.stage == 0 && f.dropped == 0 && f.frames > 0,
            "file %u: no allocation, no error, no drop, pictures shown", k);
    c.check(f.same_window == (k > 1 ? 1 : 0), "file %u: %s window", k, k == 1 ? "a new" : "the same");
  }
  if (r.files_opened == 6) {
    const SessionFileReport* f = r.files;
    c.check(f[0].known == 0 && f[0].resumed == 0 && f[0].switch_request == 1, "1: new to the ledger, Ctrl+Right");
    c.check(f[0].recognitions == 1 && action_of(f[0], 0) == ActionCode::SeekAbsolute &&
                f[0].recognition_entries[0].landed != 0,
            "1: the seek to 1:02:03 landed");
    // The last value allowed is one unit short of 4 seconds after the target, so the position lies
    // between 1:02:03 and just under 1:02:07.
    c.check(f[0].stored != 0 && f[0].left_at - kGoTo >= 0 && f[0].left_at - kGoTo <= 39999999,
            "1: left at 1:02:03 and a little more");
    c.check(f[1].known == 0 && f[1].recognitions == 1 && action_of(f[1], 0) == ActionCode::PreviousFile &&
                f[1].switch_request == 2,
            "2: \"הסרטון הקודם\" asks for the previous file");
    c.check(f[1].stored != 0 && f[1].left_at < 15 * kSecond, "2: left within its first seconds");
    // Openings of Episode 2 form a chain: the third resumes where the first left, the fifth where
    // the third left, and the saved ledger must hold where the fifth left.
    c.check(f[2].known != 0 && f[2].resumed != 0 && f[2].resume_target == f[0].left_at &&
                file_covers(f[2], f[2].resume_target),
            "3: resumed on the picture at the position left");
    // The last digit of the time is left open because the position may be up to 4 seconds past
    // 1:02:03. The 4 counts the episodes, the unplayable one included, but not notes.txt.
    c.check(std::strstr(f[2].resume_banner, "from 1:02:0") != nullptr && std::strstr(f[2].resume_banner, " of 4 ") != nullptr,
            "3: the cue names the place and the time");
    c.check(f[2].recognitions == 1 && action_of(f[2], 0) == ActionCode::PreviousFile && f[2].switch_request == 2,
            "3: \"previous video\"");
    c.check(f[3].known == 0 && f[3].recognitions == 3 && action_of(f[3], 0) == ActionCode::SelectAudio &&
                action_of(f[3], 1) == ActionCode::SelectSubtitles && action_of(f[3], 2) == ActionCode::NextFile &&
                f[3].switch_request == 1,
            "4: tracks chosen, then \"next video\"");
    // The numbers are track ids in playback_multitrack.mp4, placed as Episode 1; another fixture
    // there would need other values here and in the two later checks of Episode 1.
    c.check(f[3].recorded_audio == 3 && f[3].recorded_subtitles == 7,
            "4: Hebrew audio (3) and English subtitles (7) recorded");
    c.check(f[4].known != 0 && f[4].resumed != 0 && f[4].resume_target == f[2].left_at &&
                file_covers(f[4], f[4].resume_target) && f[4].switch_request == 2,
            "5: resumed again, then Ctrl+Left");
    // Position and tracks are restored independently: the file is known and gets its tracks back,
    // yet starts from the beginning.
    c.check(f[5].known != 0 && f[5].resumed == 0 && f[5].audio_restored != 0 && f[5].subtitles_restored != 0 &&
                f[5].opened_audio == 3 && f[5].opened_subtitles == 7 && f[5].switch_request == 0,
            "6: its tracks as they were left, from the start (under 15 s in)");
    if (warm) {
      // Openings 3 and 5, the two that resume at a remembered position, are not held to the 50 ms
      // limit.
      for (uint32_t k : {2u, 4u, 6u}) {
        std::printf("Warm switch to file %u: %.1f ms\n", k, double(f[k - 1].between_files) / 10000.0);
        check_warm_switch(&c, f[k - 1], k);
      }
    }
  }
  // The ledger as a later run would find it.
  std::unique_ptr<player::ResumeTable> table(new player::ResumeTable);
  resume_table_init(table.get());
  // Reads the file into a fresh table, so the checks below cover what was saved and not what the
  // session held in memory.
  const bool loaded = resume_ledger_load(ledger, table.get());
  // Six openings but three entries: Episodes 1, 2 and 10, each entered once however often it was
  // opened.
  c.check(loaded && resume_table_count(table.get()) == 3, "the saved ledger holds three files");
  uint64_t id = 0, size = 0;
  if (core::media_file_identity(start, &id, &size)) {
    const player::ResumeEntry* e = player::resume_find(table.get(), id, size);
    // resume_position gives the place a new opening would start from, which can differ from the
    // stored position; here both must agree, while for Episode 1 below it must be 0.
    c.check(e != nullptr && e->position == r.files[4].left_at && player::resume_position(e) == e->position,
            "Episode 2 resumes from where it was left last");
  }
  if (core::media_file_identity(episode1, &id, &size)) {
    const player::ResumeEntry* e = player::resume_find(table.get(), id, size);
    c.check(e != nullptr && e->audio_track_id == 3 && e->subtitle_track_id == 7 && player::resume_position(e) == 0,
            "Episode 1: its tracks, from the start");
  }
  std::printf("Resume session: %u files opened, %u passed over: %s (%d failures)\n", r.files_opened,
              r.files_passed_over, c.failures != 0 ? "FAIL" : "PASS", c.failures);
  return c.failures != 0 ? 1 : 0;
}

}  // namespace media::program
