// velio_dump: prints what the container reader sees, one JSON object a line.
//   velio_dump tracks FILE|URL    one line per track
//   velio_dump samples FILE|URL   one line per sample, in emission order (text
//                                 tracks included), times in 100 ns
// An http:// or https:// URL is read through the HTTP range source, with
// $SSL_CERT_FILE as extra trust anchors when set.
//   velio_dump frames FILE [--seek SECONDS]   decoded pictures (dump_frames.cpp)
// Errors go to stderr with the reader's error text; the exit code is then 1.
// Other tests and tools parse this output: keep the keys and their order.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/input/http_block_source.h"
#include "engine/input/matroska_index.h"
#include "engine/input/mp4_emit.h"
#include "engine/platform/thread/thread.h"
#include "tests/core/test_support.h"
#include "tests/tools/tool_arena.h"

using namespace media;
using namespace media::input;

namespace {

const char* kind_name(uint8_t kind) {
  switch (kind) {
    case kTrackVideo: return "video";
    case kTrackAudio: return "audio";
    case kTrackText: return "text";
    default: return "none";
  }
}

void codec_name(const TrackInfo& t, char out[8]) {
  static const char* const kNames[] = {nullptr, "h264", "hevc", "av1", "aac", "opus", "tx3g", "pcm", "text", "ssa"};
  if (t.codec != 0 && t.codec < 10) {
    std::snprintf(out, 8, "%s", kNames[t.codec]);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const char c = char(t.sample_entry >> (24 - 8 * i));
    out[i] = (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? c : '?';
  }
  out[4] = '\0';
}

void json_text(const char* s) {
  std::putchar('"');
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') std::printf("\\%c", c);
    else if (c < 0x20) std::printf("\\u%04x", c);
    else std::putchar(c);
  }
  std::putchar('"');
}

struct Dump {
  ContainerReader reader;
  platform::FileBlockSource file;
  platform::windows::HttpBlockSource http;
  platform::IBlockSource* source;
  bool remote;
  bool print_samples;
};

// A remote block may still be on its way; retries of failed blocks are the
// caller's to drive.
void wait_for_block(Dump* dump) {
  if (!dump->remote) return;
  platform::windows::http_block_source_pump(&dump->http, 4);
  platform::thread_sleep_ms(1);
}

bool print_sample(void* context, const SampleRecord* r) {
  auto* dump = static_cast<Dump*>(context);
  if (!dump->print_samples) {
    // A Matroska reader emits its first sample in the step that makes its
    // tracks final; the track list is all "tracks" prints.
    container_release_lease(&dump->reader, r);
    return true;
  }
  platform::BlockView view;
  const platform::BlockTicket ticket{r->lease_index, r->lease_generation};
  uint64_t offset = 0;
  platform::BlockStatus status = dump->source->poll(ticket, &view);
  for (const auto end = media::test::wait_end(); media::test::before(end) && status == platform::kBlockPending;) {
    wait_for_block(dump);

    status = dump->source->poll(ticket, &view);
  }
  if (status == platform::kBlockReady) offset = view.offset + r->view_offset;
  std::printf("{\"track\":%u,\"dts\":%lld,\"pts\":%lld,\"duration\":%lld,\"offset\":%llu,\"size\":%u,\"key\":%u}\n",
              r->track_id, static_cast<long long>(r->dts), static_cast<long long>(r->pts),
              static_cast<long long>(r->duration), static_cast<unsigned long long>(offset), r->size, r->keyframe);
  container_release_lease(&dump->reader, r);
  return true;
}

int fail(ContainerReader* reader) {
  uint64_t offset = 0;
  uint32_t box = 0;
  const uint8_t code = container_error(reader, &offset, &box);
  char type[5] = {char(box >> 24), char(box >> 16), char(box >> 8), char(box), 0};
  for (char& c : type) {
    if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
  }
  std::fprintf(stderr, "velio_dump: the reader stopped: %s in '%s' at byte %llu\n", mp4_refusal_name(code), type,
               static_cast<unsigned long long>(offset));
  return 1;
}

}  // namespace

int dump_frames(int argc, char** argv);  // dump_frames.cpp

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "frames") == 0) return dump_frames(argc, argv);
  if (argc != 3 || (std::strcmp(argv[1], "tracks") != 0 && std::strcmp(argv[1], "samples") != 0)) {
    std::fprintf(stderr, "usage: velio_dump tracks|samples FILE|URL\n");
    return 2;
  }
  core::Arena arena;
  if (!velio_test::tool_arena_init(&arena, 160ull << 20)) {
    std::fprintf(stderr, "velio_dump: no memory\n");
    return 1;
  }
  static Dump dump;
  container_reader_init(&dump.reader);
  platform::file_block_source_init(&dump.file);
  platform::windows::http_block_source_init(&dump.http);
  dump.print_samples = std::strcmp(argv[1], "samples") == 0;
  dump.remote = strncasecmp(argv[2], "http://", 7) == 0 || strncasecmp(argv[2], "https://", 8) == 0;
  if (dump.remote) {
    platform::windows::HttpBlockSourceConfig config =
        platform::windows::http_block_source_player_config(256 * 1024, nullptr, nullptr);
    const uint8_t opened = platform::windows::http_block_source_open(&dump.http, argv[2], &arena, &config);
    if (opened != platform::windows::kHttpOpened) {
      char why[160];
      platform::windows::http_failure_text(dump.http.last_http_status, dump.http.last_error, why, sizeof why);
      std::fprintf(stderr, "velio_dump: cannot open the URL (%u): %s\n", opened, why);
      return 1;
    }
    dump.source = &dump.http;
  } else {
    if (!platform::file_block_source_open(&dump.file, &arena, argv[2], platform::kFileSourceDefaultRequest)) {
      std::fprintf(stderr, "velio_dump: cannot open %s\n", argv[2]);
      return 1;
    }
    dump.source = &dump.file;
  }
  if (!container_configure(&dump.reader, &arena, dump.source, ContainerOptions{16, 96ull << 20, 1})) {
    std::fprintf(stderr, "velio_dump: cannot configure the reader\n");
    return 1;
  }
  // Walk the header: the tracks are final once the reader emits.
  bool text_enabled = false;
  for (;;) {
    const ReaderStepResult r = container_step(&dump.reader, &dump, print_sample);
    if (r == kStepFailed) return fail(&dump.reader);
    if (r == kStepWaiting) wait_for_block(&dump);
    if (dump.reader.kind == kContainerIsoBmff && dump.reader.mp4.movie_ready != 0 && !text_enabled) {
      // Text tracks start disabled for playback; the dump shows every track.
      for (uint32_t i = 0; i < dump.reader.mp4.track_count; ++i) mp4_enable_track(&dump.reader.mp4, i, 1);
      text_enabled = true;
    }
    if (dump.reader.kind == kContainerMatroska && dump.reader.matroska.clusters_reached != 0 && !text_enabled) {
      for (uint32_t i = 0; i < dump.reader.matroska.track_count; ++i) matroska_enable_track(&dump.reader.matroska, i, true);
      text_enabled = true;
    }
    // A fragmented movie's tracks are final when its movie box ends, before
    // the first fragment is read; a plain one's once its samples are checked.
    const Mp4Reader& mp4 = dump.reader.mp4;
    if (!dump.print_samples && (mp4.state == kMp4Emit || (mp4.movie_ready != 0 && mp4.fragmented != 0) || r == kStepEnd)) {
      break;
    }
    if (r == kStepSample && !dump.print_samples) break;
    if (r == kStepEnd) break;
  }
  if (!dump.print_samples) {
    for (uint32_t i = 0; i < container_track_count(&dump.reader); ++i) {
      const TrackInfo& t = *container_track(&dump.reader, i);
      char codec[8];
      codec_name(t, codec);
      std::printf("{\"id\":%u,\"kind\":\"%s\",\"codec\":\"%s\",\"timescale\":%u,\"width\":%u,\"height\":%u,"
                  "\"channels\":%u,\"rate\":%u,\"language\":",
                  t.track_id, kind_name(t.kind), codec, t.timescale, t.width, t.height, t.channels, t.sample_rate);
      json_text(t.language);
      std::printf(",\"duration\":%lld,\"refusal\":%u,\"primaries\":%u,\"transfer\":%u,\"matrix\":%u,"
                  "\"full_range\":%u,\"sar_num\":%u,\"sar_den\":%u}\n",
                  static_cast<long long>(t.duration), t.refusal, t.colour_primaries, t.transfer_characteristics,
                  t.matrix_coefficients, t.full_range, t.sar_num, t.sar_den);
    }
  }
  container_close(&dump.reader);
  if (dump.remote) platform::windows::http_block_source_destroy(&dump.http);
  return 0;
}
