#include "programs/player/folder_session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/host/engine_handle.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/clock/clock.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/player_tracks.h"
#include "engine/player/resume_table.h"
#include "engine/player/run_loop.h"
#include "engine/render/window_thread.h"
#include "programs/player/folder_playlist.h"
#include "programs/player/harness_support.h"
#include "programs/player/key_hook.h"
#include "programs/player/ledger_writer.h"
#include "programs/player/resume_ledger.h"
#include "programs/player/voice_notice.h"

namespace media::program {

namespace {

constexpr uint32_t kLastSlot = kSessionReportSlots - 1;
constexpr std::align_val_t kSessionAlignment{64};

// The program's resume table: loaded before the first file, stored into by
// each run's end, saved after each file that played.
player::ResumeTable g_resume_table;
// Its saves, written and flushed beside the next file's start.
LedgerWriter g_ledger_writer;

// The performance counter already counts 100 ns units here, so a counter
// difference is a duration as the report keeps it.
int64_t counter_now() { return platform::clock_now_100ns(); }

double ms(int64_t t) { return double(t) / 10000.0; }

void name_from_path(const char* path, uint16_t* out) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  uint16_t wide[kSessionPathBytes];
  out[0] = 0;
  if (!core::utf8_to_utf16(name, wide, kSessionPathBytes)) return;
  uint32_t n = 0;
  while (n + 1 < kSessionNameUnits && wide[n] != 0) {
    out[n] = wide[n];
    ++n;
  }
  // A cut between the halves of a surrogate pair drops the lone half.
  if (n > 0 && wide[n] != 0 && out[n - 1] >= 0xD800 && out[n - 1] <= 0xDBFF) --n;
  out[n] = 0;
}

// The player session's block: 64-byte aligned through the counting
// allocator. A failed allocation raises std::bad_alloc out of the runner.
player::PlayerSession* session_make(player::WarmSession* warm) {
  void* storage = ::operator new(core::kPlayerSessionStorageBytes, kSessionAlignment);
  return player::player_session_init(storage, warm);
}

using SessionPointer = std::unique_ptr<player::PlayerSession, PlayerSessionDeleter>;

// On any way out of the runner (the end of the loop or an exception): the
// warm counters into the report and the holder released; the owning pointer
// then destroys it.
struct WarmSessionGuard {
  SessionReport* report;
  const WarmSessionPointer* warm;
  ~WarmSessionGuard() {
    if (*warm == nullptr) return;
    report->counters = (*warm)->counters;
    player::warm_session_release(warm->get());
  }
};

// The last save reaches the disk before the runner returns, on every way
// out: a caller reads the ledger next.
struct LedgerWriterGuard {
  SessionReport* report;
  ~LedgerWriterGuard() {
    const bool saved = ledger_writer_stop(&g_ledger_writer);
    report->ledger_saved = uint8_t(report->ledger_saved & (saved ? 1 : 0));
  }
};

struct ScriptStateView {
  const player::ScriptRecord* records;
  uint32_t count;
};

void recognition_from_script(const player::ScriptRecord& rec, voice::RecognitionEntry* e) {
  recognition_entries_init(e, 1);
  e->intent = rec.understood;
  e->execution_time = rec.took;
  e->volume_after = rec.volume;
  e->muted_after = rec.muted;
  e->paused_after = rec.paused;
  e->seek_generation = rec.seek_generation;
  e->landed = rec.landed;
  e->landed_pts = rec.landed_pts;
  e->landing_latency = rec.landing_latency;
  e->audio_track_after = rec.audio_track_id;
  e->subtitle_track_after = rec.subtitle_track_id;
  std::memcpy(e->status_text, rec.toast, sizeof e->status_text < sizeof rec.toast ? sizeof e->status_text : sizeof rec.toast);
  e->status_text[sizeof e->status_text - 1] = '\0';
}

void copy_results(const player::PlayerSession* s, SessionFileReport* r) {
  r->known = s->resume_found;
  r->resumed = s->resume_applied;
  r->landed = s->resume_landed;
  r->audio_restored = s->audio_from_resume;
  r->subtitles_restored = s->subtitles_from_resume;
  r->stored = s->resume_stored;
  r->music_mode = s->audio_only;
  r->resume_target = s->resume_applied != 0 ? s->resume_target : 0;
  r->landed_time = s->resume_landed != 0 ? s->resume_landed_pts : 0;
  r->landed_duration = s->resume_landed != 0 ? s->resume_landed_duration : 0;
  r->resume_latency = s->resume_landed != 0 ? s->resume_landing_latency : 0;
  r->left_at = s->resume_stored != 0 ? s->resume_stored_entry.position : 0;
  r->first_picture = s->open_timings.first_picture;
  r->recorded_audio = s->resume_stored != 0 ? s->resume_stored_entry.audio_track_id : 0;
  r->recorded_subtitles = s->resume_stored != 0 ? s->resume_stored_entry.subtitle_track_id : 0;
  r->switch_request = s->adjacent_request;
  r->frames = s->view.presented_count;
  r->dropped = s->view.late_drop_count;
  r->stage = s->stage.load();
  // The script records hold the scripted commands and the command-bar lines
  // in the order run, the log what the voice path heard besides the bar's
  // lines again: the records first, each as a log entry would hold it, then
  // the log's own.
  const ScriptStateView scripted{s->scripts.records, s->scripts.record_count};
  const voice::RecognitionLog& log = s->voice.recognition_log;
  r->recognitions = scripted.count;
  for (uint32_t i = 0; i < scripted.count && i < kSessionRecognitions; ++i) {
    recognition_from_script(scripted.records[i], &r->recognition_entries[i]);
  }
  for (uint32_t i = 0; i < log.count; ++i) {
    if (log.entries[i].from_bar != 0) continue;
    if (r->recognitions < kSessionRecognitions) r->recognition_entries[r->recognitions] = log.entries[i];
    ++r->recognitions;
  }
  r->music_pictures = s->view.visual_draws;
  std::memcpy(r->resume_banner, s->banner_text, kSessionBannerBytes);
  r->resume_banner[kSessionBannerBytes - 1] = '\0';
}

void print_file_lines(const SessionReport& report, const SessionFileReport& r, const player::PlayerSession* s,
                      bool run_ok) {
  char name[kSessionNameUnits * 3 + 1];
  session_name_utf8(r.name, name, sizeof name);
  std::printf("Session file %u: %s: %s%s%s frames=%u dropped=%u allocations=%llu first picture %.1f ms%s\n",
              report.files_opened, name, r.same_window != 0 ? "same window, " : "new window, ",
              r.resumed != 0 ? "resumed, " : (r.known != 0 ? "known, " : ""), r.resume_banner, r.frames, r.dropped,
              (unsigned long long)r.allocations, ms(r.first_picture), run_ok ? "" : " (Run failed)");
  if (r.resumed != 0) {
    std::printf("  resume: target %.3fs landed %s pts %.4fs (+%.1f ms frame), latency %.1f ms\n",
                double(r.resume_target) / 1e7, r.landed != 0 ? "at" : "NOT", double(r.landed_time) / 1e7,
                ms(r.landed_duration), ms(r.resume_latency));
  }
  if (r.between_files != 0) {
    std::printf("  between files: %.1f ms from the previous Run's end to this file's first picture (closing %.1f ms, "
                "saving the ledger %.1f ms, preparing %.1f ms)\n",
                ms(r.between_files), ms(r.closing), ms(r.ledger), ms(r.preparing));
  }
  // The open records each phase's end from its start; a phase is the step
  // from the one before.
  const int64_t* t = s->open_timings.steps;
  double phase[8];
  for (uint32_t i = 0; i < 8; ++i) phase[i] = ms(i == 0 ? t[0] : t[i] - t[i - 1]);
  std::printf("  prepare: arena %.1f, open %.1f, metadata %.1f, renderer %.1f, subtitles %.1f, chapters %.1f, "
              "decoder %.1f, audio %.1f; total %.1f ms\n",
              phase[0], phase[1], phase[2], phase[3], phase[4], phase[5], phase[6], phase[7], ms(t[8]));
  std::fflush(stdout);
}

// The configuration of one file (step 4.2).
void file_config(const player::PlayerOpenConfig& config_template, player::PlayerSession* s, uint32_t files_opened,
                 int32_t index, uint32_t count, const SessionFileScript* scripts, uint32_t script_count,
                 const render::WindowHandover& handover, player::PlayerOpenConfig* c) {
  *c = config_template;
  // The program's key hook reaches the session through its controls.
  if (c->key_hook == player_key_hook && c->key_hook_context != nullptr) {
    key_hook_controls_attach(static_cast<KeyHookControls*>(c->key_hook_context), s);
  }
  c->resume_table = &g_resume_table;
  c->handover_window = handover.window;
  c->handover_full_screen = handover.full_screen;
  c->handover_restore_rect[0] = handover.restore_rect.left;
  c->handover_restore_rect[1] = handover.restore_rect.top;
  c->handover_restore_rect[2] = handover.restore_rect.right;
  c->handover_restore_rect[3] = handover.restore_rect.bottom;
  if (files_opened != 0) c->subtitle_path = nullptr;
  if (index >= 0) {
    c->folder_index = uint32_t(index);
    c->folder_remaining = count - uint32_t(index) - 1;
  }
  if (scripts != nullptr) {
    const bool scripted = files_opened < script_count;
    c->command_script = scripted ? scripts[files_opened].commands : nullptr;
    c->command_count = scripted ? scripts[files_opened].command_count : 0;
    c->key_script = scripted ? scripts[files_opened].keys : nullptr;
    c->key_count = scripted ? scripts[files_opened].key_count : 0;
  } else if (files_opened != 0) {
    c->command_script = nullptr;
    c->command_count = 0;
  }
}

}  // namespace

void recognition_entries_init(voice::RecognitionEntry* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    voice::RecognitionEntry* e = &entries[i];
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->intent = voice::command_intent_fresh();
    e->caption.time = -1;
  }
}

void session_report_init(SessionReport* report) {
  std::memset(static_cast<void*>(report), 0, sizeof *report);
  for (SessionFileReport& f : report->files) recognition_entries_init(f.recognition_entries, kSessionRecognitions);
  report->ledger_saved = 1;
  report->warm = 1;
}

void session_name_utf8(const uint16_t* name, char* out, uint64_t capacity) {
  if (capacity == 0) return;
  uint64_t n = 0;
  for (uint32_t i = 0; name[i] != 0; ++i) {
    uint32_t cp = name[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(name[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    uint8_t bytes[4];
    const uint32_t length = core::utf8_write_code_point(cp, bytes);
    if (n + length + 1 > capacity) break;
    std::memcpy(out + n, bytes, length);
    n += length;
  }
  out[n] = '\0';
}

player::WarmSession* warm_session_make() {
  void* storage = ::operator new(sizeof(player::WarmSession), kSessionAlignment);
  auto* warm = static_cast<player::WarmSession*>(storage);
  player::warm_session_init(warm);
  return warm;
}

void warm_session_destroy(player::WarmSession* warm) {
  if (warm == nullptr) return;
  player::warm_session_teardown(warm);
  ::operator delete(warm, kSessionAlignment);
}

void player_session_delete(player::PlayerSession* s) {
  if (s == nullptr) return;
  player::player_session_destroy(s);
  s->~PlayerSession();
  ::operator delete(static_cast<void*>(s), kSessionAlignment);
}

int32_t session_run(const char* start_path, const player::PlayerOpenConfig& config_template, const char* ledger_path,
                    const SessionFileScript* scripts, uint32_t script_count, SessionReport* report) {
  // Step 1. The guard is declared after the holder and before any session,
  // so the last session goes first, then the counters, then the holder.
  WarmSessionPointer warm(report->warm != 0 ? warm_session_make() : nullptr);
  WarmSessionGuard guard{report, &warm};
  // Step 2: a failed load leaves an empty table.
  const bool have_ledger = ledger_path != nullptr && ledger_path[0] != '\0';
  if (have_ledger) {
    resume_ledger_load(ledger_path, &g_resume_table);
  } else {
    resume_table_reset(&g_resume_table);
  }
  if (have_ledger) ledger_writer_start(&g_ledger_writer);
  LedgerWriterGuard ledger_guard{report};
  // Step 3: a URL is never scanned; a start file its folder does not list
  // plays alone.
  std::unique_ptr<FolderPlaylist> playlist(new FolderPlaylist);
  folder_playlist_init(playlist.get());
  char folder[kSessionPathBytes];
  char current[kSessionPathBytes];
  char entry[kSessionPathBytes];
  int32_t index = -1;
  const bool listed = !player::player_path_is_url(start_path) &&
                      folder_playlist_scan(start_path, playlist.get(), folder, sizeof folder, &index) && index >= 0;
  auto listed_path = [&](int32_t i) {
    return folder_playlist_entry_utf8(playlist.get(), uint32_t(i), entry, sizeof entry) &&
           std::snprintf(current, sizeof current, "%s%s", folder, entry) < int(sizeof current);
  };
  const char* path = start_path;
  if (listed && listed_path(index)) {
    path = current;
  } else {
    folder_playlist_init(playlist.get());
    index = -1;
  }
  const uint32_t count = playlist->count;
  // Step 4.
  int32_t step = 1;
  bool switched = false;
  bool previous_end_known = false;
  int64_t previous_run_end = 0;
  int64_t previous_closing = 0;
  int64_t previous_ledger = 0;
  int32_t result = 1;
  render::WindowHandover handover{};
  SessionPointer session;
  for (;;) {
    // 4.1, 4.2. The command memory and counters go on from file to file.
    voice::CommandCarry carry;
    const bool carried = session != nullptr;
    if (carried) voice::command_carry_take(&session->command_applier, &session->command_memory, &carry);
    session.reset(session_make(warm.get()));
    player::PlayerSession* s = session.get();
    if (carried) voice::command_carry_give(carry, &s->command_applier, &s->command_memory);
    player::PlayerOpenConfig config;
    file_config(config_template, s, report->files_opened, index, count, scripts, script_count, handover, &config);
    // 4.3.
    uint16_t name[kSessionNameUnits];
    name_from_path(path, name);
    const int64_t open_start = counter_now();
    if (player::player_open(s, path, &config)) {
      voice_notice_after_open(s, config, stdout);
      // 4.4.
      SessionFileReport* slot = &report->files[report->files_opened < kLastSlot ? report->files_opened : kLastSlot];
      std::memset(static_cast<void*>(slot), 0, sizeof *slot);
      recognition_entries_init(slot->recognition_entries, kSessionRecognitions);
      std::memcpy(slot->name, name, sizeof name);
      slot->same_window = s->view.same_window;
      const int64_t prepared = counter_now();
      slot->preparing = prepared - open_start;
      slot->closing = previous_closing;
      slot->ledger = previous_ledger;
      slot->opened_audio = s->current_audio_track_id == player::kAudioNoTrackId ? 0 : s->current_audio_track_id;
      slot->opened_subtitles = s->subtitle_track_id;
      alloc_count_begin();
      const bool run_ok = player::player_run_loop(s);
      slot->allocations = alloc_count_end();
      copy_results(s, slot);
      if (previous_end_known) slot->between_files = (prepared - previous_run_end) + slot->first_picture;
      ++report->files_opened;
      print_file_lines(*report, *slot, s, run_ok);
      // With a holder the view gives its window to the next file; without
      // one (a cold session) every file makes and destroys its own.
      s->view.give_window_away = warm != nullptr && s->adjacent_request != 0 ? 1 : 0;
      const int64_t run_end = counter_now();
      player::player_session_close(s);
      handover = s->view.handover;
      const int64_t closed = counter_now();
      previous_closing = closed - run_end;
      previous_run_end = run_end;
      previous_end_known = true;
      const bool saved = have_ledger && ledger_writer_save(&g_ledger_writer, ledger_path, &g_resume_table);
      report->ledger_saved = uint8_t(report->ledger_saved & (saved ? 1 : 0));
      previous_ledger = counter_now() - closed;
      const uint8_t request = s->adjacent_request;
      if (request == 0 || !run_ok || index < 0) {
        result = run_ok ? 0 : 1;
        break;
      }
      step = request == 1 ? 1 : -1;
      switched = true;
      if (index + step < 0 || index + step >= int32_t(count)) {
        result = 1;
        break;
      }
      index += step;
    } else {
      // 4.5: passed over in the direction of the last switch, unsaved.
      char printable[kSessionNameUnits * 3 + 1];
      session_name_utf8(name, printable, sizeof printable);
      std::printf("Session: %s cannot be played (stage %u), passed over\n", printable, s->stage.load());
      std::fflush(stdout);
      // A window this file adopted goes on to the next; one it never took
      // is still the previous file's to hand on.
      s->view.give_window_away = warm != nullptr ? 1 : 0;
      player::player_session_close(s);
      if (s->view.handover.window != 0) handover = s->view.handover;
      ++report->files_passed_over;
      if (!switched || index < 0 || index + step < 0 || index + step >= int32_t(count)) {
        result = 1;
        break;
      }
      index += step;
    }
    // 4.6.
    if (!listed_path(index)) {
      result = 1;
      break;
    }
    path = current;
  }
  // Step 5: the session, then (the guard) the counters and the release. A
  // window handed on to a file that never came is closed here.
  session.reset();
  if (handover.window != 0 && render::window_process_system() != nullptr &&
      platform::window_is_window(render::window_process_system(), handover.window)) {
    render::window_destroy(render::window_process_system(), handover.window);
  }
  return result;
}

}  // namespace media::program
