// velio_subs FILE [TIME_SECONDS]
// velio_subs concept FILE QUERY
// Prints the cue list of a SubRip or WebVTT file, or of every text track of
// a media file (each converted to WebVTT first), as JSON lines with the keys
// "start" and "end" (100 ns), "track" (the cue list's track: the buffer
// index) and "text" (the raw cue text). With a time, only the cues active
// then. With "concept", the concept search of QUERY over every track: a line
// {"count"} and then one line per matching cue, best first, with "cue" (its
// index in the list), "start", "end", "matched" (terms), "terms" (of the
// query), "sum", "strength" and "concept" (a concept term matched). With
// "render", the cues at a time drawn over grey (subs_render.h). Exit
// status 0 when cues were printed or none are active or match, 1 when the
// file gives no cue list or cannot be indexed, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/container_reader.h"
#include "engine/input/file_block_source.h"
#include "engine/subtitles/embedded_text_tracks.h"
#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/subtitle_cues.h"
#include "engine/voice/concept_search.h"
#include "tests/tools/velio_subs/subs_render.h"

using namespace media;

namespace {

bool read_file(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out->insert(out->end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool looks_like_media(const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x1A && bytes[1] == 0x45 && bytes[2] == 0xDF && bytes[3] == 0xA3) return true;
  if (bytes.size() < 8) return false;
  const char* boxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "styp"};
  for (const char* box : boxes) {
    if (std::memcmp(bytes.data() + 4, box, 4) == 0) return true;
  }
  return false;
}

std::string json_text(const uint8_t* text, uint64_t length) {
  std::string out = "\"";
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof(b), "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Converts every text track of a media file with the host's loop.
bool media_text_buffers(const char* path, core::Arena* arena, std::vector<core::TextView>* buffers) {
  static platform::FileBlockSource source;
  platform::file_block_source_init(&source);
  if (!platform::file_block_source_open(&source, arena, path, 0)) {
    std::fprintf(stderr, "velio_subs: cannot open %s\n", path);
    return false;
  }
  static input::ContainerReader reader;
  input::container_reader_init(&reader);
  const input::ContainerOptions options{16, 8u << 20, 0};
  core::SpscRing ring;
  core::spsc_ring_construct(&ring);
  if (!input::container_configure(&reader, arena, &source, options) ||
      !core::spsc_ring_create(&ring, arena, 64, sizeof(input::SampleRecord)) ||
      !input::container_wait_header(&reader, &ring, nullptr, nullptr)) {
    std::fprintf(stderr, "velio_subs: the container header of %s cannot be read\n", path);
    return false;
  }
  while (void* slot = core::spsc_ring_peek(&ring)) {
    input::container_release_lease(&reader, static_cast<const input::SampleRecord*>(slot));
    core::spsc_ring_pop(&ring);
  }
  subtitles::EmbeddedTextBuffers converted;
  const bool any = subtitles::embedded_subtitles_convert(&reader, &source, arena, &converted);
  for (uint32_t i = 0; i < converted.count; ++i) buffers->push_back(converted.buffers[i]);
  input::container_close(&reader);
  platform::file_block_source_close(&source);
  if (!any) std::fprintf(stderr, "velio_subs: %s has no text track that gives cues\n", path);
  return any;
}

// Indexes the loaded cues for phrases and concepts and prints the matches of
// `query`.
// Reads FILE (a cue file, or a media file whose text tracks are converted)
// into `list`, with an arena of what the load needs (with `index_room`, also
// what a concept search's indexes need) and `extra_bytes` more.
bool load_cue_list(const char* path, bool index_room, int64_t extra_bytes, core::Arena* arena,
                   subtitles::SubtitleCueList* list) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) {
    std::fprintf(stderr, "velio_subs: cannot read %s\n", path);
    return false;
  }
  // A media file needs the source's slots, the reader's work buffer and up
  // to 15 converted tracks of 4 MiB; a cue file only its copy and the cues.
  const bool is_media = looks_like_media(bytes);
  // The indexes of a concept search take up to the cue texts again, 36 bytes
  // and 24 pairs a cue.
  const int64_t index_bytes = index_room ? (is_media ? (60ll << 20) : static_cast<int64_t>(bytes.size())) +
                                               int64_t{subtitles::kSubtitleMaxCues} * (40 + 48) + (1 << 20)
                                         : 0;
  const int64_t arena_bytes = extra_bytes + index_bytes +
                              (is_media ? (80ll << 20)
                                        : static_cast<int64_t>(bytes.size()) + int64_t{subtitles::kSubtitleMaxCues} *
                                              static_cast<int64_t>(sizeof(subtitles::SubtitleCue)) + (1 << 20));
  if (!core::arena_init(arena, arena_bytes)) return false;
  std::vector<core::TextView> buffers;
  if (is_media) {
    if (!media_text_buffers(path, arena, &buffers)) return false;
  } else {
    buffers.push_back(core::TextView{bytes.data(), bytes.size()});
  }
  subtitles::subtitle_cue_list_init(list, 0xFFFFFFFFu);
  if (!subtitles::subtitle_cues_load(list, arena, buffers.data(), static_cast<uint32_t>(buffers.size()))) {
    std::fprintf(stderr, "velio_subs: no cue loaded (bad cues %u, first at line %u)\n", list->bad_cues,
                 list->first_error_line);
    return false;
  }
  return true;
}

int print_concept_matches(const subtitles::SubtitleCueList& list, core::Arena* arena, const char* query) {
  static subtitles::CueSearchIndex cues;
  subtitles::cue_index_init(&cues);
  static voice::ConceptIndex index;
  voice::concept_index_init(&index);
  if (!subtitles::cue_index_build(&cues, arena, &list) || !voice::concept_index_build(&index, arena, &cues)) {
    std::fprintf(stderr, "velio_subs: the cues cannot be indexed\n");
    return 1;
  }
  const core::TextView text = core::text_view(query, std::strlen(query));
  const uint32_t count = voice::concept_search(&index, text);
  std::printf("{\"count\":%u}\n", count);
  voice::ConceptMatch match;
  for (uint32_t n = 0; n < count && voice::concept_match_cue(&index, text, n, &match); ++n) {
    std::printf("{\"cue\":%u,\"start\":%lld,\"end\":%lld,\"matched\":%u,\"terms\":%u,\"sum\":%u,"
                "\"strength\":%.6g,\"concept\":%s}\n",
                match.cue_index, static_cast<long long>(match.start), static_cast<long long>(match.end),
                match.matched_terms, match.query_terms, match.score_sum, static_cast<double>(match.strength),
                match.concept_matched != 0 ? "true" : "false");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return tools::subs_render(argc - 1, argv + 1, load_cue_list);
  if (argc >= 2 && std::strcmp(argv[1], "overflow") == 0) return tools::subs_overflow(argc - 1, argv + 1);
  const bool concept_mode = argc == 4 && std::strcmp(argv[1], "concept") == 0;
  if (concept_mode) {
    argv += 1;
    argc = 2;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: velio_subs FILE [TIME_SECONDS] | velio_subs concept FILE QUERY | velio_subs render FILE "
                 "--time S [--size WxH] [--scale X] [--margin PX] --out F.ppm\n");
    return 2;
  }
  const char* query = concept_mode ? argv[2] : nullptr;
  bool at_time = false;
  int64_t time = 0;
  if (argc == 3) {
    char* end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(seconds > -1e9 && seconds < 1e9)) {
      std::fprintf(stderr, "velio_subs: bad time %s\n", argv[2]);
      return 2;
    }
    at_time = true;
    time = static_cast<int64_t>(seconds * 1e7 + (seconds >= 0 ? 0.5 : -0.5));
  }
  core::Arena arena;
  core::arena_construct(&arena);
  subtitles::SubtitleCueList list;
  if (!load_cue_list(argv[1], concept_mode, 0, &arena, &list)) return 1;
  if (concept_mode) {
    const int status = print_concept_matches(list, &arena, query);
    core::arena_release(&arena);
    return status;
  }
  std::vector<uint32_t> indices;
  if (at_time) {
    indices.resize(list.count);
    indices.resize(subtitles::subtitle_cues_active_at(&list, time, indices.data(), list.count));
  } else {
    for (uint32_t i = 0; i < list.count; ++i) indices.push_back(i);
  }
  for (const uint32_t i : indices) {
    const subtitles::SubtitleCue& cue = list.cues[i];
    std::printf("{\"start\":%lld,\"end\":%lld,\"track\":%u,\"text\":%s}\n", static_cast<long long>(cue.start),
                static_cast<long long>(cue.end), cue.track, json_text(cue.text, cue.text_length).c_str());
  }
  core::arena_release(&arena);
  return 0;
}
