#include "programs/player/player_main.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/host/engine_handle.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"
#include "engine/platform/memory/memory.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/resume_table.h"
#include "engine/render/window_thread.h"
#include "programs/player/fault_injector.h"
#include "programs/player/folder_session.h"
#include "programs/player/key_hook.h"
#include "programs/player/loopback_server.h"
#include "programs/player/player_usage.h"
#include "programs/player/resume_ledger.h"
#include "programs/player/session_tests.h"
#include "programs/player/single_file_run.h"
#include "programs/player/test_modes.h"
#include "programs/player/voice_corpus.h"

namespace media::program {

namespace {

constexpr int kFirstArgumentCount = 2;
constexpr int kLastArgumentCount = 10;
constexpr uint32_t kCommandAtMs = 1000;

// ---- the option table ----

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

enum OptionKind : uint8_t { kFlag, kValue };

struct OptionRow {
  const char* name;
  OptionKind kind;
};

constexpr OptionRow kOptions[] = {
    {"--http", kFlag},          {"--http-slow", kFlag},      {"--subtitles", kValue},
    {"--neural", kFlag},        {"--no-queue-seek", kFlag},  {"--no-scrub-preview", kFlag},
    {"--allow-desktop-input", kFlag}, {"--cold", kFlag},     {"--busy-spin", kFlag},
    {"--window-thread-off", kFlag}, {"--no-perception", kFlag}, {"--pace-spin-us", kValue},
    {"--expect-previews", kFlag}, {"--voice", kValue},       {"--test-voice", kValue},
    {"--command", kValue},      {"--surround", kValue},
};

const OptionRow* option_row(const char* name) {
  for (const OptionRow& r : kOptions) {
    if (same(r.name, name)) return &r;
  }
  return nullptr;
}

// Strict UTF-8 (the program's argv is its wide command line as UTF-8) into
// the 1,024-byte buffer with its terminator.
bool copy_command(const char* text, char* out) {
  const uint64_t length = std::strlen(text);
  if (length >= kCommandBytes) return false;
  core::TextView rest = core::text_view(text, length);
  uint32_t cp = 0;
  while (rest.size > 0) {
    if (!core::utf8_decode_next(&rest, &cp)) return false;
  }
  std::memcpy(out, text, length + 1);
  return true;
}

void apply_flag(const char* name, PlayerOptions* o) {
  if (same(name, "--http")) o->http = 1;
  else if (same(name, "--http-slow")) o->http = o->http_slow = 1;
  else if (same(name, "--neural")) o->neural = 1;
  else if (same(name, "--no-queue-seek")) o->queue_seek = 0;
  else if (same(name, "--no-scrub-preview")) o->scrub_preview = 0;
  else if (same(name, "--allow-desktop-input")) o->lock_input = 0;
  else if (same(name, "--cold")) o->cold = 1;
  else if (same(name, "--busy-spin")) o->busy_spin = 1;
  else if (same(name, "--window-thread-off")) o->window_thread_off = 1;
  else if (same(name, "--no-perception")) o->no_perception = 1;
  else if (same(name, "--expect-previews")) o->expect_previews = 1;
}

// false: a rejected value ("--command" that is not strict UTF-8 or too long).
bool apply_value(const char* name, const char* value, PlayerOptions* o) {
  if (same(name, "--subtitles")) {
    o->subtitles = value;
  } else if (same(name, "--pace-spin-us")) {
    o->pace_spin_us = player_decimal(value);
  } else if (same(name, "--voice")) {
    o->voice_source = same(value, "microphone") ? 1 : same(value, "loopback") ? 2 : 0;
  } else if (same(name, "--surround")) {
    o->surround_mode = same(value, "passthrough") ? 1 : same(value, "stereo") ? 2 : 0;
  } else if (same(name, "--test-voice")) {
    // Sets test 35 whatever came before; any test option after it is refused.
    o->test = kTestVoice;
    o->voice_corpus = value;
  } else if (same(name, "--command")) {
    if (!copy_command(value, o->command)) return false;
    o->has_command = 1;
  }
  return true;
}

void options_defaults(PlayerOptions* o) {
  std::memset(static_cast<void*>(o), 0, sizeof *o);
  o->media = nullptr;
  o->subtitles = nullptr;
  o->voice_corpus = nullptr;
  o->queue_seek = 1;
  o->scrub_preview = 1;
  o->lock_input = 1;
  o->pace_spin_us = kDefaultPaceSpinUs;
}

bool file_exists(const char* path) {
  platform::FileAttributes a{};
  uint32_t e = 0;
  return platform::files_stat(path, &a, &e);
}

struct SessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

// ---- the five modes ----

int expect_stage_run(player::PlayerSession* s, const PlayerOptions& o, const player::PlayerOpenConfig& config) {
  if (!file_exists(o.media)) {
    std::printf("SKIP fixture not generated\n");
    return kExitSkipped;
  }
  const player::PlayerOpenConfig copy = config;
  const bool opened = player::player_open(s, o.media, &copy);
  const uint32_t stage = s->stage.load();
  std::printf("Preparation %s: stage=%u native=%08lx (expected stage %u)\n", opened ? "succeeded" : "failed", stage,
              (unsigned long)s->detail.load(), o.expected_stage);
  if (opened) player::player_session_close(s);
  return !opened && stage == o.expected_stage ? kExitOk : kExitFailed;
}

// The "--http" image: the whole file read into memory before the open. The
// loopback server holds a pointer to the bytes and lives until the process
// ends (its shutdown is an exit step, which may even leave its thread
// running), so they are never freed: a response still being sent after the
// run returned reads them, not freed memory.
struct ServedFile {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

// 0, or the exit code of a failure (its line printed).
int serve_over_http(const PlayerOptions& o, player::PlayerOpenConfig& config, ServedFile* served, char* url,
                    uint64_t url_capacity) {
  int32_t fd = -1;
  uint32_t e = 0;
  if (!platform::files_open_read(o.media, &fd, &e)) {
    std::printf("Cannot read the file to serve\n");
    return kExitFailed;
  }
  uint64_t size = 0;
  uint64_t got = 0;
  bool read = platform::files_size(fd, &size, &e);
  if (read) {
    uint8_t* bytes = new (std::nothrow) uint8_t[size != 0 ? size : 1];
    read = bytes != nullptr && platform::files_read_at(fd, 0, bytes, size, &got, &e) && got == size;
    served->bytes = bytes;
  }
  platform::files_close(fd, &e);
  LoopbackServer* server = loopback_server_program();
  if (!read || server == nullptr || !loopback_server_start(server, served->bytes, size)) {
    std::printf("Loopback server failed\n");
    return kExitFailed;
  }
  served->size = size;
  if (o.http_slow != 0) {
    server->latency_ms.exchange(15);
    server->rate.exchange(6250);
  }
  config.http_cache_bytes = player_http_cache_bytes(size);
  if (!player_loopback_url(server->port, o.media, url, url_capacity)) {
    std::printf("Loopback server failed\n");
    return kExitFailed;
  }
  return 0;
}

// The folder session: the ledger under the local data folder (none when
// that cannot be prepared), warm unless "--cold".
int folder_session_mode(const PlayerOptions& o, const player::PlayerOpenConfig& config) {
  static SessionReport report;
  session_report_init(&report);
  report.warm = o.cold != 0 ? 0 : 1;
  char ledger[kLedgerPathCapacity];
  if (!resume_ledger_path(ledger, sizeof ledger)) ledger[0] = '\0';
  const player::PlayerOpenConfig copy = config;
  return session_run(o.media, copy, ledger, nullptr, 0, &report);
}

// What a test run borrows from the program's frame for the session's life:
// the audio controls of the key hook, the resume table of test 50 and the
// voice track of test 35 (allocated only for that test, before the open).
struct ProgramStorage {
  KeyHookControls* keys;
  player::ResumeTable* resume_table;
  float* voice_track;
};

int run_modes(player::PlayerSession* s, const PlayerOptions& o, player::PlayerOpenConfig& config,
              const ProgramStorage& storage) {
  if (o.expect_stage != 0) return expect_stage_run(s, o, config);
  const TestAudioControls audio{storage.keys->dialogue_mode, storage.keys->binaural};
  if (o.test != kTestNone) {
    // The set-up checks the media first ("SKIP fixture not generated").
    const TestOptions test_options{o.media, o.voice_corpus, uint8_t(o.lock_input == 0 ? 1 : 0),
                                   storage.resume_table};
    const int setup = test_setup(o.test, test_options, &config, audio, storage.voice_track);
    if (setup != 0) return setup;
    const player::PlayerOpenConfig copy = config;
    if (o.test == kTestResume) return resume_session_test(o.media, copy, o.cold == 0);
    if (o.test == kTestMusicSession) return music_session_test(o.media, copy, o.cold == 0);
  }
  if (o.test == kTestNone && o.http == 0) return folder_session_mode(o, config);
  // Static: the bytes stay reachable to the end of the process.
  static ServedFile served;
  char url[512];
  const char* media = o.media;
  if (o.http != 0) {
    const int failed = serve_over_http(o, config, &served, url, sizeof url);
    if (failed != 0) return failed;
    media = url;
  }
  FaultInjection injection{};
  TestRun test_run{};
  test_run_init(&test_run, o.test, audio, &injection);
  const bool tested = o.test != kTestNone;
  const SingleFileRun run{s,          &config,        &o, media, o.test, served.size, test_run.injection,
                          tested ? test_after_open : nullptr, tested ? &test_run : nullptr};
  return single_file_run(run);
}

}  // namespace

uint32_t player_decimal(const char* text) {
  uint64_t v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return uint32_t(v);
}

OptionScan player_options_scan(int argc, const char* const* argv, PlayerOptions* o) {
  options_defaults(o);
  if (argc < kFirstArgumentCount || argc > kLastArgumentCount) return kOptionsUsage;
  o->media = argv[1];
  bool voice_chosen = false;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (same(a, "--expect-stage") && argc == 4 && i == 2) {
      o->expect_stage = 1;
      o->expected_stage = player_decimal(argv[3]);
      ++i;
      continue;
    }
    const OptionRow* row = option_row(a);
    if (row != nullptr && row->kind == kFlag) {
      apply_flag(a, o);
      continue;
    }
    if (row != nullptr && i + 1 < argc) {
      if (same(a, "--test-voice") && voice_chosen) return kOptionsRejected;
      if (!apply_value(a, argv[i + 1], o)) return kOptionsRejected;
      if (same(a, "--test-voice")) voice_chosen = true;
      ++i;
      continue;
    }
    // Not an option of the table (or one whose value is missing): a test
    // option, chosen once.
    const TestMode test = test_mode_from_option(a);
    if (test == kTestNone || o->test != kTestNone) return kOptionsRejected;
    o->test = test;
  }
  return kOptionsOk;
}

void player_config_from_options(const PlayerOptions& o, player::PlayerOpenConfig& c, player::ScriptStep* command_step) {
  player::open_config_init(c);
  c.subtitle_path = o.subtitles;
  c.surround_mode = o.surround_mode;
  c.neural = o.neural;
  c.queue_seek = o.queue_seek;
  c.scrub_preview = o.scrub_preview;
  c.voice_source = o.voice_source;
  c.wait_allowed = o.busy_spin != 0 ? 0 : 1;
  c.window_thread = o.window_thread_off != 0 ? 0 : 1;
  c.perception = o.no_perception != 0 ? 0 : 1;
  c.pace_spin_us = o.pace_spin_us;
  if (o.has_command != 0 && command_step != nullptr) {
    *command_step = player::ScriptStep{kCommandAtMs, o.command};
    c.command_script = command_step;
    c.command_count = 1;
  }
}

uint32_t player_http_cache_bytes(uint64_t file_size) {
  uint32_t bytes = 65536;
  // Below half the size exactly: no rounding of an odd size.
  while (uint64_t(bytes) * 2 < file_size && bytes < 8388608u) bytes *= 2;
  return bytes;
}

bool player_loopback_url(uint16_t port, const char* path, char* out, uint64_t capacity) {
  const char* name = std::strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  const int head = std::snprintf(out, capacity, "http://127.0.0.1:%u/media/", unsigned(port));
  if (head < 0 || uint64_t(head) >= capacity) return false;
  uint64_t n = uint64_t(head);
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    const unsigned char ch = *p;
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                            ch == '-' || ch == '.' || ch == '_' || ch == '~';
    const uint64_t need = unreserved ? 1 : 3;
    if (n + need >= capacity) return false;
    if (unreserved) {
      out[n++] = char(ch);
    } else {
      out[n++] = '%';
      out[n++] = kHex[ch >> 4];
      out[n++] = kHex[ch & 15];
    }
  }
  out[n] = '\0';
  return true;
}

int player_main(int argc, char** argv) {
  platform::memory_keep_freed_heap();
  // Per-monitor DPI awareness has no counterpart here: X11 reports one
  // scale for the screen, which the window reads itself.
  PlayerOptions options;
  const OptionScan scan = player_options_scan(argc, argv, &options);
  if (scan == kOptionsUsage) {
    std::fputs(kPlayerUsageText, stdout);
    return kExitUsage;
  }
  if (scan == kOptionsRejected) return kExitUsage;
  // The process's window system, made once before the open asks for it:
  // X11 whenever DISPLAY is set, else the headless one.
  char display[2];
  if (platform::files_environment("DISPLAY", display, sizeof display) != 0 &&
      render::window_process_system_on(platform::WindowBackend::X11) == nullptr) {
    std::printf("No X11 window system on the display\n");
    return kExitFailed;
  }
  std::unique_ptr<SessionBlock> block(new SessionBlock);
  player::PlayerSession* s = player::player_session_init(block->bytes, nullptr);
  KeyHookControls keys;
  key_hook_controls_init(&keys, s);
  std::unique_ptr<player::ResumeTable> resume_table(new player::ResumeTable);
  resume_table_init(resume_table.get());
  std::unique_ptr<float[]> voice_track(options.test == kTestVoice ? new float[kVoiceTrackSamples] : nullptr);
  player::PlayerOpenConfig config;
  player::ScriptStep command_step{};
  player_config_from_options(options, config, &command_step);
  config.key_hook = player_key_hook;
  config.key_hook_context = &keys;
  const int code = run_modes(s, options, config, ProgramStorage{&keys, resume_table.get(), voice_track.get()});
  std::fflush(stdout);
  player::player_session_destroy(s);
  s->~PlayerSession();
  return code;
}

}  // namespace media::program
