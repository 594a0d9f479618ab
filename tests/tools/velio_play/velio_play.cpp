// velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] [--offscreen WxH] [--frames]
//            [--resume FILE] [--command MS:TEXT]... [--key MS:TEXT]... [--control MS:OP:VALUE]...
// Opens the file or URL in a player session, runs the run loop on this
// thread until the media ends (or the run limit passes, the window closes, a
// thread fails) and closes. Prints one JSON line per player event with
// "kind", "time", "position", "duration", "d" (the fourth time value: a
// seek's target), "token", "result", "paused", "muted", "volume", "speed",
// "width", "height", "reason", "dropped"; then one line with "stage",
// "detail", "stage_name", "open_ms", "first_picture_ms", "presented",
// "dropped". The window is the X11 one with DISPLAY set, else headless;
// --offscreen draws into the output textures instead. --wav plays on the
// virtual sound device and writes what it plays into TAP. --resume FILE
// keeps a raw ResumeTable in FILE: read before the open (a missing file is an
// empty table), written after the run. --chapters then prints the chapter
// index: one line per chapter ("chapter", "time", "title"), per scene mark
// ("mark", "time", "kind": "structure", "dialogue" or "live"), and one with
// "source" (0-3), "structure_cuts", "dialogue_marks", "sections",
// "median_interval" and "spacing" (times in 100 ns). --snapshot MS[:NAME]
// asks for a snapshot on the first loop pass MS milliseconds into the run
// once a picture has been shown,
// with --selftest not before the scenario is done; the next present or
// redraw takes it (NAME: the BMP's path; without it the title and picture
// time in the snapshot folder, which --snapshot-folder DIR sets) and prints, after the
// run, one line with "snapshot" (the request's answer), "written", "path",
// "width", "height", "pts". Exit 0 when no stage was set, else 1.
// --frames also prints each frame record as {"frame":SEQUENCE,"pts","time",
// "generation"} (the frame ring exists with the telemetry module, 32) and
// adds to the last line "checked", "early" and "earliest": presents read
// against the audio clock, those that came before their picture was due,
// the most any came early (100 ns) and "underruns", the sound sink's.
//
// Scripts: --command runs TEXT as a command MS after the run's start and
// --key types TEXT into the window then (escapes \n Enter, \e Escape, \b
// Backspace, \< Ctrl+Left, \> Ctrl+Right, \\ a backslash); both are the open
// configuration's scripts, issued in time order. --control posts control
// operation OP with VALUE (strtod: "nan" and "inf" included) from a queueing
// thread MS after the run's start, token 1000 + its index; its answer is a
// kind-5 event. After the run, each scripted command prints one line with
// "command", "action", "result", "toast", "generation", "landed" and
// "landed_pts".
//
// --selftest NAME runs the run loop's self-test scenario NAME (selftest_
// scenarios.h: "seek-pair", "scrub", "speed", ...) and prints, after the
// run, one line per captured record with "scenario", "step" and "record"
// ("note", "seek", "scrub_landing", "scrub_release", "scrub_burst",
// "scrub", "speed_change", "speed", "resize", "chapter_snapshot",
// "bookmark_jump", "upscaler", "chapter") and its fields, then one "selftest" line with the
// final step, "done", "failed", the session's "volume" and "muted" (the
// selftest line also without a scenario: "none", step 0). With a
// scenario the tool stands in for the player program's key hook: it keeps
// every key the window hands it ("hook_keys") and applies the program's
// volume keys to its own "hook_volume" and "hook_muted" (Up and Down one 5 %
// step on the grid within 0..2, M mute).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine_handle.h"
#include "engine/base/media_result.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/player/chapter_index.h"
#include "engine/player/player_events.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/voice/command_records.h"
#include "tests/tools/json_text.h"
#include "engine/render/window_thread.h"
#include "tests/tools/velio_play/present_check.h"

using namespace media;
using namespace media::player;

namespace {

constexpr int64_t kMs = 10000;

struct SessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

void print_event(const PlayerEventRecord& r) {
  MediaEvent e{};
  e.struct_size = sizeof e;
  player_event_to_public(r, &e);
  std::printf(
      "{\"kind\":%u,\"time\":%lld,\"position\":%lld,\"duration\":%lld,\"d\":%lld,\"token\":%u,\"result\":%u,"
      "\"paused\":%u,\"muted\":%u,\"volume\":%.4f,\"speed\":%.4f,\"width\":%u,\"height\":%u,\"reason\":%u,"
      "\"dropped\":%u}\n",
      e.kind, (long long)e.clock, (long long)e.position, (long long)e.duration, (long long)e.target, e.token,
      e.result, e.paused, e.muted, double(e.volume), double(e.speed), e.width, e.height, e.reason,
      e.dropped_before);
}

void print_frame(const MediaFrameInfo& f) {
  std::printf("{\"frame\":%u,\"pts\":%lld,\"time\":%lld,\"generation\":%u}\n", f.sequence, (long long)f.pts,
              (long long)f.time, f.generation);
}

// The caller's polling thread: events (and frame records) as they come,
// until told to stop.
void poll_events(PlayerSession* s, std::atomic<bool>* done, bool frames) {
  PlayerEventRecord r{};
  MediaFrameInfo f{};
  for (;;) {
    const bool last = done->load(std::memory_order_acquire);
    while (player_poll_event(s, &r)) print_event(r);
    while (frames && player_poll_frame(s, &f)) print_frame(f);
    std::fflush(stdout);
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The raw table of --resume: a missing file is an empty table; a file of
// another size is refused rather than read in part.
bool read_resume_table(const std::string& path, ResumeTable* table) {
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;
  const size_t n = std::fread(table, 1, sizeof *table, f);
  const bool whole = n == sizeof *table && std::fgetc(f) == EOF;
  std::fclose(f);
  if (!whole) std::memset(static_cast<void*>(table), 0, sizeof *table);
  return whole;
}

// Written beside the file first, so that a failed write leaves the old table.
bool write_resume_table(const std::string& path, const ResumeTable& table) {
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(&table, 1, sizeof table, f) == sizeof table;
  if (std::fclose(f) != 0 || !written) {
    std::remove(part.c_str());
    return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

// ---- scripts and controls ----

struct ScriptedText {
  uint32_t time_ms;
  std::string text;
};

struct PostedControl {
  uint32_t time_ms;
  uint32_t op;
  double value;
};

constexpr uint32_t kControlTokenBase = 1000;

// "MS:REST": false unless MS is a decimal number of at most 24 hours.
bool split_time(const char* arg, uint32_t* ms, std::string* rest) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(arg, &end, 10);
  if (end == arg || *end != ':' || v > 86400000ul) return false;
  *ms = uint32_t(v);
  *rest = end + 1;
  return true;
}

bool parse_control(const char* arg, PostedControl* out) {
  std::string rest;
  if (!split_time(arg, &out->time_ms, &rest)) return false;
  char* end = nullptr;
  const unsigned long op = std::strtoul(rest.c_str(), &end, 10);
  if (end == rest.c_str() || *end != ':' || op > 0xFFFFFFFFul) return false;
  out->op = uint32_t(op);
  const char* value = end + 1;
  out->value = std::strtod(value, &end);
  return end != value && *end == '\0';
}

// The key escapes of a --key text.
uint16_t key_escape(char e) {
  switch (e) {
    case 'n': return 13;
    case 'e': return 27;
    case 'b': return 8;
    case '<': return 28;
    case '>': return 29;
    case '\\': return '\\';
    default: return 0;
  }
}

// UTF-8 to UTF-16 with the key escapes, 0-terminated; false for text that is
// not UTF-8 or an unknown escape.
bool key_units(const std::string& text, std::vector<uint16_t>* out) {
  core::TextView rest = core::text_view(text.data(), text.size());
  while (rest.size > 0) {
    if (rest.data[0] == '\\' && rest.size > 1) {
      const uint16_t unit = key_escape(char(rest.data[1]));
      if (unit == 0) return false;
      out->push_back(unit);
      rest = core::TextView{rest.data + 2, rest.size - 2};
      continue;
    }
    uint32_t cp = 0;
    if (!core::utf8_decode_next(&rest, &cp)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(uint16_t(0xD800 | cp >> 10));
      out->push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
    } else {
      out->push_back(uint16_t(cp));
    }
  }
  out->push_back(0);
  return true;
}

// The caller's queueing thread: each control at its time after the run's
// start, until all are posted or the run is over. A full command ring is
// retried every millisecond.
void post_controls(PlayerSession* s, const std::vector<PostedControl>* controls, std::atomic<bool>* done) {
  while (s->run.load(std::memory_order_acquire) == 0) {
    if (done->load(std::memory_order_acquire)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < controls->size(); ++i) {
    const PostedControl& c = (*controls)[i];
    std::this_thread::sleep_until(start + std::chrono::milliseconds(c.time_ms));
    while (!player_post_control(s, c.op, c.value, kControlTokenBase + uint32_t(i))) {
      if (done->load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void print_script_records(const PlayerSession* s, const std::vector<ScriptedText>& commands) {
  const ScriptState& st = s->scripts;
  for (uint32_t i = 0; i < st.commands_issued; ++i) {
    const ScriptRecord& r = st.records[i];
    const std::string& text = commands[i].text;
    std::printf("{\"command\":");
    test::print_json_string(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::printf(",\"action\":\"%s\",\"result\":\"%s\",\"toast\":", voice::action_code_name(uint32_t(r.understood.action)),
                voice::command_result_name(uint32_t(r.understood.result)));
    test::print_json_string(reinterpret_cast<const uint8_t*>(r.toast), std::strlen(r.toast));
    std::printf(",\"generation\":%u,\"landed\":%u,\"landed_pts\":%lld}\n", r.seek_generation, r.landed,
                (long long)(r.landed != 0 ? r.landed_pts : -1));
  }
}

void print_chapters(const PlayerSession* s) {
  const ChapterIndex& index = s->chapters;
  for (uint32_t i = 0; i < index.chapter_count; ++i) {
    const Chapter& c = index.chapters[i];
    std::printf("{\"chapter\":%u,\"time\":%lld,\"title\":", i, (long long)c.time);
    test::print_json_string(reinterpret_cast<const uint8_t*>(c.title), std::strlen(c.title));
    std::printf("}\n");
  }
  static const char* const kKinds[3] = {"structure", "dialogue", "live"};
  for (uint32_t i = 0; i < index.mark_count; ++i) {
    const SceneMark& m = index.marks[i];
    std::printf("{\"mark\":%u,\"time\":%lld,\"kind\":\"%s\"}\n", i, (long long)m.time,
                m.kind < 3 ? kKinds[m.kind] : "?");
  }
  const SceneStatistics& st = s->scene_statistics;
  std::printf("{\"source\":%u,\"structure_cuts\":%u,\"dialogue_marks\":%u,\"sections\":%u,"
              "\"median_interval\":%lld,\"spacing\":%lld}\n",
              index.source, st.structure_cuts, st.dialogue_marks, st.sections, (long long)st.median_interval,
              (long long)st.section_spacing);
}

// The snapshot request, made on the presentation thread from the run loop's
// pass hook. Not from the frame callback: a loaded machine can drop every
// late picture for seconds, and the request itself asks for a redraw, so
// the held picture is captured even when no new one is presented.
struct SnapshotAsk {
  PlayerSession* s = nullptr;
  int64_t at = -1;  // engine clock offset from the run's start, 100 ns; -1 none
  std::string name;
  int answer = -1;  // the CommandResult, -1 not asked yet
};

void ask_snapshot(PlayerSession* s, void* context) {
  auto* a = static_cast<SnapshotAsk*>(context);
  if (a->answer >= 0 || s->run_start == 0 || engine_clock_now(s) - s->run_start < a->at) return;
  // A scenario's records describe the view the snapshot is checked against.
  if (s->selftest.scenario != SelftestScenario::None && s->selftest.done == 0) return;
  // A snapshot is of a picture on screen: none before the first is shown.
  if (s->view.presented_count == 0) return;
  a->answer = int(player_request_snapshot(s, a->name.empty() ? nullptr : a->name.c_str(), nullptr));
}

void print_snapshot(const SnapshotAsk& a) {
  LastSnapshot last;
  const bool made = player_last_snapshot(a.s, &last);
  std::printf("{\"snapshot\":%d,\"written\":%s,\"path\":", a.answer,
              made && last.result.written != 0 ? "true" : "false");
  media::test::print_json_string(reinterpret_cast<const uint8_t*>(last.result.path), std::strlen(last.result.path));
  std::printf(",\"width\":%u,\"height\":%u,\"pts\":%lld}\n", last.result.width, last.result.height,
              (long long)last.result.pts);
}

// ---- the self-test's records ----

// The program's key hook as far as the tests need it: the keys, and the
// volume keys' effect (called on the window's thread, read after the run).
struct HookRecord {
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> keys[128];
  std::atomic<int32_t> volume_steps{20};  // volume x 20
  std::atomic<uint32_t> muted{0};
};

void hook_key(void* context, uint32_t vk) {
  auto* h = static_cast<HookRecord*>(context);
  const uint32_t n = h->count.fetch_add(1, std::memory_order_relaxed);
  if (n < 128) h->keys[n].store(vk, std::memory_order_relaxed);
  const int32_t steps = h->volume_steps.load(std::memory_order_relaxed);
  if (vk == 0x26) h->volume_steps.store(std::min(steps + 1, 40), std::memory_order_relaxed);
  if (vk == 0x28) h->volume_steps.store(std::max(steps - 1, 0), std::memory_order_relaxed);
  if (vk == 0x4D) h->muted.fetch_xor(1, std::memory_order_relaxed);
}

void print_seek(const char* scenario, uint32_t step, const char* record, const SelftestSeek& r) {
  std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"%s\",\"target\":%lld,\"request_time\":%lld,"
              "\"generation\":%u,\"landed\":%u,\"landed_pts\":%lld,\"landed_duration\":%lld,\"latency\":%lld,"
              "\"paused\":%u,\"zoom\":%.4f,\"centre_x\":%.4f,\"centre_y\":%.4f,\"level\":%.4f,"
              "\"audio_restarted\":%u,\"audio_restart_time\":%lld,\"audio_restart_media_time\":%lld}\n",
              scenario, step, record, (long long)r.target, (long long)r.request_time, r.generation, r.landed,
              (long long)r.landed_pts, (long long)r.landed_duration, (long long)r.latency, r.paused_at_landing,
              double(r.zoom), double(r.centre_x), double(r.centre_y), double(r.level), r.audio_restarted,
              (long long)r.audio_restart_time, (long long)r.audio_restart_media_time);
}

void print_selftest(const PlayerSession* s, const HookRecord& hook) {
  const SelftestState& st = s->selftest;
  const char* name = selftest_scenario_name(st.scenario);
  for (uint32_t i = 0; i < st.note_count; ++i) {
    const SelftestNote& n = st.notes[i];
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"note\",\"kind\":%u,\"time\":%lld,"
                "\"position\":%lld,\"detail\":%u,\"modifiers\":%u,\"result\":%u,\"volume\":%.4f,\"muted\":%u,"
                "\"zoom\":%.4f,\"centre_x\":%.4f,\"centre_y\":%.4f}\n",
                name, n.step, n.kind, (long long)n.time, (long long)n.position, n.detail, n.modifiers, n.result,
                double(n.volume), n.muted, double(n.zoom), double(n.centre_x), double(n.centre_y));
  }
  for (uint32_t i = 0; i < st.seek_count; ++i) print_seek(name, i, "seek", st.seeks[i]);
  if (st.scenario == SelftestScenario::Scrub) {
    const ScrubRecord& r = st.scrub;
    for (uint32_t i = 0; i < r.landing_count; ++i) {
      const ScrubLanding& l = r.landings[i];
      std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"scrub_landing\",\"since_drag\":%lld,"
                  "\"latency\":%lld,\"picture_time\":%lld,\"newest_target\":%lld,\"preview\":%u}\n",
                  name, i, (long long)l.since_drag, (long long)l.latency, (long long)l.picture_time,
                  (long long)l.newest_target, l.preview);
    }
    print_seek(name, 0, "scrub_release", r.release);
    print_seek(name, 1, "scrub_burst", r.burst);
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"scrub\",\"posts\":%u,\"refused\":%u,"
                "\"landings_before\":%u,\"landings_after\":%u,\"largest_gap_before\":%lld,"
                "\"largest_gap_after\":%lld,\"expected_landing\":%lld,\"superseded_before\":%u,"
                "\"superseded_after\":%u}\n",
                name, st.step, r.posts, r.refused, r.landings_before, r.landings_after,
                (long long)r.largest_gap_before, (long long)r.largest_gap_after, (long long)r.expected_landing,
                r.superseded_before, r.superseded_after);
  }
  if (st.scenario == SelftestScenario::Speed) {
    const SpeedRecord& r = st.speed;
    for (uint32_t i = 0; i < r.change_count; ++i) {
      std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"speed_change\",\"rate\":%.4f,"
                  "\"clock_time\":%lld,\"media_time\":%lld}\n",
                  name, i, double(r.changes[i].rate), (long long)r.changes[i].clock_time,
                  (long long)r.changes[i].media_time);
    }
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"speed\",\"steps\":%u,\"pictures\":[", name,
                st.step, r.steps);
    for (uint32_t i = 0; i <= kSpeedFrameSteps; ++i) {
      std::printf("%s%lld", i == 0 ? "" : ",", (long long)r.step_pictures[i]);
    }
    std::printf("]}\n");
  }
  for (uint32_t i = 0; i < st.resize_count; ++i) {
    const ResizeRecord& r = st.resize[i];
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"resize\",\"client_width\":%u,"
                "\"client_height\":%u,\"view_rect\":[%u,%u,%u,%u],\"target_width\":%u,\"target_height\":%u,"
                "\"fullscreen\":%u,\"placement_changed\":%u,\"resize_count\":%u,\"time\":%lld,"
                "\"dock_scale\":%.9g,\"dock_left\":%.9g,\"dock_bottom\":%.9g,\"dpi_scale\":%.9g,"
                "\"presented_before\":%u,\"presented_after\":%u}\n",
                name, i, r.client_width, r.client_height, r.view_rect[0], r.view_rect[1], r.view_rect[2],
                r.view_rect[3], r.target_width, r.target_height, r.fullscreen, r.placement_changed, r.resize_count,
                (long long)r.time, double(r.dock_scale), double(r.dock_left), double(r.dock_bottom),
                double(r.dpi_scale), r.presented_before, r.presented_after);
  }
  for (uint32_t i = 0; i < st.chapter_snapshot_count; ++i) {
    const ChapterSnapshot& c = st.chapter_snapshots[i];
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"chapter_snapshot\",\"time\":%lld,"
                "\"position\":%lld,\"chapter\":%d,\"chapters\":%u,\"marks\":%u,\"steps\":%u}\n",
                name, i, (long long)c.time, (long long)c.position, c.chapter, c.chapter_count, c.mark_count, c.steps);
  }
  for (uint32_t i = 0; i < st.jump_count; ++i) {
    const BookmarkJump& j = st.jumps[i];
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"bookmark_jump\",\"number\":%u,\"target\":%lld,"
                "\"generation\":%u,\"landed\":%u,\"landed_pts\":%lld,\"landed_duration\":%lld,\"latency\":%lld}\n",
                name, i, j.number, (long long)j.target, j.generation, j.landed, (long long)j.landed_pts,
                (long long)j.landed_duration, (long long)j.latency);
  }
  for (uint32_t i = 0; i < st.upscaler_count; ++i) {
    const UpscalerCapture& c = st.upscaler[i];
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"upscaler\",\"phase\":%u,\"since_landing\":%lld,"
                "\"tiles_reused\":%u,\"tiles_computed\":%u,\"gpu_total\":%lld,\"conversions\":%u,"
                "\"presented\":%u,\"dropped\":%u}\n",
                name, i, c.phase, (long long)c.since_landing, c.tiles_reused, c.tiles_computed,
                (long long)c.gpu_total, c.conversions, c.presented, c.dropped);
  }
  for (uint32_t i = 0; i < st.chapter_commands && i < kChapterCommands; ++i) {
    std::printf("{\"scenario\":\"%s\",\"step\":%u,\"record\":\"chapter\",\"position\":%lld}\n", name, i,
                (long long)st.chapter_positions[i]);
  }
  std::printf("{\"selftest\":\"%s\",\"step\":%u,\"done\":%u,\"failed\":%u,\"volume\":%.4f,\"muted\":%u,"
              "\"page_up\":%u,\"superseded\":%u,\"hook_volume\":%.4f,\"hook_muted\":%u,\"hook_keys\":[",
              name, st.step, st.done, st.failed, double(s->volume), s->muted > 0 ? 1u : 0u, st.page_up_sent,
              s->counters.seeks_superseded.load(), double(hook.volume_steps.load()) / 20.0, hook.muted.load());
  const uint32_t keys = std::min<uint32_t>(hook.count.load(), 128);
  for (uint32_t i = 0; i < keys; ++i) std::printf("%s%u", i == 0 ? "" : ",", hook.keys[i].load());
  std::printf("]}\n");
}

int usage(const char* why) {
  std::fprintf(stderr, "velio_play: %s\nusage: velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] "
                       "[--offscreen WxH] [--frames] [--resume FILE] [--command MS:TEXT] [--key MS:TEXT] "
                       "[--control MS:OP:VALUE] [--chapters] [--snapshot MS[:NAME]] [--snapshot-folder DIR] "
                       "[--selftest NAME]\n",
                       why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no file");
  PlayerOpenConfig config;
  open_config_init(config);
  std::string tap, folder;
  SnapshotAsk ask;
  std::string resume_path;
  std::vector<ScriptedText> commands, keys;
  std::vector<PostedControl> controls;
  bool chapters = false;
  bool frames = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--run-limit" && more) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0 || v > 86400) return usage("--run-limit takes 0..86400 seconds");
      config.run_limit_s = uint32_t(v);
    } else if (a == "--wav" && more) {
      tap = argv[++i];
      if (tap.size() >= 511) return usage("the tap's path is too long");
    } else if (a == "--modules" && more) {
      const unsigned long v = std::strtoul(argv[++i], nullptr, 0);
      if (v > 63) return usage("--modules takes a mask of 0..63");
      config.module_mask = uint32_t(v);
    } else if (a == "--offscreen" && more) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 16 || h < 16 || w > 8192 || h > 8192) {
        return usage("--offscreen takes WxH of 16..8192 each");
      }
      config.offscreen_width = w;
      config.offscreen_height = h;
    } else if (a == "--resume" && more) {
      resume_path = argv[++i];
    } else if ((a == "--command" || a == "--key") && more) {
      ScriptedText entry;
      if (!split_time(argv[++i], &entry.time_ms, &entry.text)) return usage((a + " takes MS:TEXT").c_str());
      (a == "--command" ? commands : keys).push_back(entry);
    } else if (a == "--control" && more) {
      PostedControl c{};
      if (!parse_control(argv[++i], &c)) return usage("--control takes MS:OP:VALUE");
      controls.push_back(c);
    } else if (a == "--chapters") {
      chapters = true;
    } else if (a == "--snapshot" && more) {
      const std::string v = argv[++i];
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || ms < 0 || ms > 86400000 || (*end != '\0' && *end != ':')) {
        return usage("--snapshot takes MS[:NAME]");
      }
      ask.at = int64_t(ms) * kMs;
      if (*end == ':') ask.name = end + 1;
    } else if (a == "--snapshot-folder" && more) {
      folder = argv[++i];
      config.snapshot_folder = folder.c_str();
    } else if (a == "--selftest" && more) {
      const SelftestScenario scenario = selftest_scenario_from_name(argv[++i]);
      if (scenario == SelftestScenario::None) return usage("--selftest: no scenario of that name");
      config.selftest_scenario = uint8_t(scenario);
    } else if (a == "--frames") {
      frames = true;
    } else {
      return usage(("unknown or incomplete option " + a).c_str());
    }
  }
  // The run issues scripts in order: earliest first, ties as given.
  auto by_time = [](const auto& x, const auto& y) { return x.time_ms < y.time_ms; };
  std::stable_sort(commands.begin(), commands.end(), by_time);
  std::stable_sort(keys.begin(), keys.end(), by_time);
  std::stable_sort(controls.begin(), controls.end(), by_time);
  if (commands.size() > kScriptCommands) return usage("at most 16 --command entries");
  std::vector<ScriptStep> command_script;
  for (const ScriptedText& c : commands) command_script.push_back(ScriptStep{c.time_ms, c.text.c_str()});
  std::vector<std::vector<uint16_t>> key_texts(keys.size());
  std::vector<KeyStep> key_script;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!key_units(keys[k].text, &key_texts[k])) return usage("--key text is not UTF-8 or has an unknown escape");
    key_script.push_back(KeyStep{keys[k].time_ms, key_texts[k].data()});
  }
  config.command_script = command_script.empty() ? nullptr : command_script.data();
  config.command_count = uint32_t(command_script.size());
  config.key_script = key_script.empty() ? nullptr : key_script.data();
  config.key_count = uint32_t(key_script.size());
  auto hook = std::make_unique<HookRecord>();
  if (config.selftest_scenario != 0) {
    config.key_hook = hook_key;
    config.key_hook_context = hook.get();
  }
  if (!tap.empty()) {
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
    platform::audio_virtual_set_tap(tap.c_str());
  }
  auto resume_table = std::make_unique<ResumeTable>();
  if (!resume_path.empty()) {
    if (!read_resume_table(resume_path, resume_table.get())) return usage("--resume: not a resume table");
    config.resume_table = resume_table.get();
  }
  // The process's window system is made once, before the open asks for it.
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && display[0] != '\0' &&
      render::window_process_system_on(platform::WindowBackend::X11) == nullptr) {
    std::fprintf(stderr, "velio_play: no X11 window system on %s\n", display);
    return 1;
  }
  auto* block = new SessionBlock;
  PlayerSession* s = player_session_init(block->bytes, nullptr);
  std::atomic<bool> done{false};
  std::thread poller(poll_events, s, &done, frames);
  std::atomic<bool> run_over{false};
  std::thread queueing;
  if (!controls.empty()) queueing = std::thread(post_controls, s, &controls, &run_over);
  test::PresentCheck check{nullptr, nullptr, s};
  if (player_open(s, argv[1], &config)) {
    if (frames) test::present_check_install(&check);
    if (ask.at >= 0) {
      ask.s = s;
      player_set_run_loop_pass_hook(ask_snapshot, &ask);
    }
    player_run_loop(s);
    player_set_run_loop_pass_hook(nullptr, nullptr);
  }
  run_over.store(true, std::memory_order_release);
  if (queueing.joinable()) queueing.join();
  const uint32_t stage = s->stage.load();
  const uint32_t detail = s->detail.load();
  player_session_close(s);
  done.store(true, std::memory_order_release);
  poller.join();
  if (!resume_path.empty() && !write_resume_table(resume_path, *resume_table)) {
    std::fprintf(stderr, "velio_play: cannot write %s\n", resume_path.c_str());
  }
  print_script_records(s, commands);
  const OpenTimings& t = s->open_timings;
  std::printf("{\"stage\":%u,\"detail\":%u,\"stage_name\":\"%s\",\"open_ms\":%.3f,\"first_picture_ms\":%.3f,"
              "\"presented\":%u,\"dropped\":%u",
              stage, detail, stage != 0 ? core::open_stage_name(0, stage) : "", double(t.steps[8]) / kMs,
              double(t.first_picture) / kMs, s->view.presented_count, s->view.late_drop_count);
  if (frames) {
    std::printf(",\"checked\":%u,\"early\":%u,\"earliest\":%lld,\"underruns\":%u", check.checked.load(),
                check.early.load(), (long long)check.earliest.load(), s->audio.sink_underruns);
  }
  std::printf("}\n");
  if (chapters) print_chapters(s);
  if (ask.at >= 0) print_snapshot(ask);
  print_selftest(s, *hook);
  std::fflush(stdout);
  player_session_destroy(s);
  s->~PlayerSession();
  delete block;
  return stage == 0 ? 0 : 1;
}
