/*
 * Measures the bitstream inspector on the compressed pictures of the first usable H.264 or HEVC
 * track in an MP4 file. Preparation steps the reader until its sample tables are ready, collects
 * each picture's place and size, takes every buffer from one arena and freezes it. A first pass
 * then reads and inspects the pictures, filling the memory and offsets that the later passes
 * reuse. Those passes inspect from memory alone, each after configuring the inspector again, and
 * the results end as one JSON line.
 */
#include "programs/gauge/gauge_scan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/input/mp4_emit.h"
#include "engine/input/mp4_sample_tables.h"
#include "engine/platform/clock/clock.h"
#include "programs/gauge/gauge.h"

namespace media::gauge {

namespace {

int setup_failed(int line) {
  std::fprintf(stderr, "setup failed at line %d\n", line);
  return kExitSetup;
}

template <typename T>
T* take(core::Arena* arena, uint64_t count) {
  return core::arena_alloc_array<T>(arena, count);
}

// Reaching the end state also counts, so a reader that has run out of input can still supply its
// tables.
bool tables_ready(const input::Mp4Reader* reader) {
  return reader->movie_ready != 0 && reader->state != input::kMp4Failed &&
         (reader->state == input::kMp4Emit || reader->state == input::kMp4End);
}

// The size is the gap between two neighbouring offsets, so this picture must have been read
// already. With sizes 500 and 300 the offsets are 0, 500 and 800, and picture 1 is the 300 bytes
// at 500.
void inspect_picture(ScanRun* run, uint32_t index, video::InspectorPacketResult* result) {
  const uint64_t at = run->offsets[index];
  video::bitstream_inspect_packet(run->inspector, run->samples + at, uint32_t(run->offsets[index + 1] - at), result);
}

double microseconds(int64_t nanoseconds) { return double(nanoseconds) / 1000.0; }

}  // namespace

// Only sets the empty state and frees nothing, so a run that holds resources must go through
// scan_run_release instead.
void scan_run_construct(ScanRun* run) {
  core::arena_construct(&run->arena);
  platform::file_block_source_init(&run->file);
  whole_samples_init(&run->whole, &run->file, nullptr);
  run->reader = nullptr;
  run->ring = nullptr;
  run->inspector = nullptr;
  run->track = 0;
  run->codec = 0;
  run->nal_length_size = 0;
  run->width = 0;
  run->height = 0;
  run->config = nullptr;
  run->config_size = 0;
  run->pictures = 0;
  run->offsets = nullptr;
  run->positions = nullptr;
  run->sizes = nullptr;
  run->times = nullptr;
  run->scores = nullptr;
  run->samples = nullptr;
  run->sample_bytes = 0;
  run->first_duration = 0;
}

// Works after a preparation that stopped at any stage. The reader, ring, inspector and arrays all
// live in the arena, so one release drops them together. The file source was opened with that
// arena and is therefore closed first. Constructing again clears the pointers that would otherwise
// dangle.
void scan_run_release(ScanRun* run) {
  platform::file_block_source_close(&run->file);
  if (run->arena.base != nullptr) core::arena_release(&run->arena);
  scan_run_construct(run);
}

// Returns at the first failure without undoing earlier steps; the caller must call
// scan_run_release whatever the result. On success the arena is frozen, the inspector configured
// and at least one picture selected, but no picture bytes have been read yet.
int scan_run_prepare(ScanRun* run, const char* path, uint32_t pictures) {
  core::Arena* arena = &run->arena;
  if (!core::arena_init(arena, kScanArenaBytes)) return setup_failed(kLineScanArena);
  if (!platform::file_block_source_open(&run->file, arena, path, platform::kFileSourceDefaultRequest)) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return kExitSetup;
  }
  // The long-range block of the wrapper, the ring and the reader record.
  uint8_t* block = take<uint8_t>(arena, kWholeSamplesMaxRequest);
  void* ring_memory = core::arena_alloc(arena, sizeof(ScanSampleRing), alignof(ScanSampleRing));
  run->reader = take<input::Mp4Reader>(arena, 1);
  if (block == nullptr || ring_memory == nullptr || run->reader == nullptr) return setup_failed(kLineScanReader);
  // Construction gave the wrapper no block; it is set up again now that the arena has supplied
  // one, and this must come before the reader is opened on it.
  whole_samples_init(&run->whole, &run->file, block);
  run->ring = new (ring_memory) ScanSampleRing;  // the atomics begin their lifetime in place
  scan_ring_construct(run->ring);
  input::mp4_reader_init(run->reader);
  const input::ContainerOptions options{kScanTrackCapacity, kScanWorkBufferBytes, 1};
  if (!input::mp4_open(run->reader, arena, &run->whole, options)) return setup_failed(kLineScanReader);

  input::Mp4Reader* reader = run->reader;
  // The step limit ends the loop for a file whose tables never become ready.
  for (uint32_t step = 0; step < kScanStepLimit && !tables_ready(reader); ++step) {
    const input::ReaderStepResult result = input::mp4_step(reader, run->ring, scan_packet_sink);
    if (result == input::kStepEnd || result == input::kStepFailed) break;
  }
  // Asked again because the loop can also end on the step limit, at the end of the input or on a
  // failure.
  if (!tables_ready(reader)) {
    std::fprintf(stderr, "no sample tables\n");
    return kExitSetup;
  }

  const input::Mp4Track* chosen = nullptr;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    const input::Mp4Track* track = input::mp4_track(reader, i);
    if (track == nullptr) break;
    std::fprintf(stderr, "track %u: codec %u, %u samples, refusal %u\n", i, unsigned(track->info.codec),
                 track->sample_count, unsigned(track->info.refusal));
    // The first suitable track wins; the loop goes on only to list the others.
    if (chosen == nullptr && track->info.refusal == 0 &&
        (track->info.codec == input::kCodecH264 || track->info.codec == input::kCodecHevc)) {
      chosen = track;
      run->track = i;
    }
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "no H.264 or HEVC track\n");
    return kExitSetup;
  }
  run->codec = chosen->info.codec;
  run->nal_length_size = chosen->info.nal_length_size;
  run->width = chosen->info.width;
  run->height = chosen->info.height;
  // A request beyond the track's length is cut to it: 500 pictures asked of a 120-sample track
  // give 120. Zero is refused below, which keeps the later divisions by the picture count valid.
  const uint32_t n = std::min(chosen->sample_count, pictures);
  if (n == 0) {
    std::fprintf(stderr, "nothing to time\n");
    return kExitSetup;
  }
  run->pictures = n;

  // The configuration record is read whole; the inspector takes a 32-bit size.
  if (chosen->info.config_size == 0 || chosen->info.config_size > UINT32_MAX) return setup_failed(kLineScanConfig);
  run->config_size = uint32_t(chosen->info.config_size);
  run->config = take<uint8_t>(arena, run->config_size);
  // One more entry than pictures, so the last picture has an end offset too.
  run->offsets = take<uint64_t>(arena, uint64_t(n) + 1);
  run->times = take<double>(arena, n);
  run->scores = take<float>(arena, n);
  if (run->config == nullptr || run->offsets == nullptr || run->times == nullptr || run->scores == nullptr ||
      !platform::file_block_source_read_at(&run->file, chosen->info.config_offset, run->config, run->config_size)) {
    return setup_failed(kLineScanConfig);
  }

  // The first sample's answer carries the reader's checks (tables ready,
  // track usable, not fragmented) and the duration. The rest are walked
  // with the reader's own cursor: asking sample by sample would sum each
  // chunk again from its first sample, which a long clip with large chunks
  // turns quadratic.
  run->positions = take<uint64_t>(arena, n);
  run->sizes = take<uint32_t>(arena, n);
  input::SampleLocation first{};
  if (run->positions == nullptr || run->sizes == nullptr ||
      !input::mp4_sample_info(reader, run->track, 0, &first)) {
    return setup_failed(kLineScanSampleInfo);
  }
  run->first_duration = first.duration;
  input::Mp4Cursor cursor;
  // The cursor starts at sample 0 and moves one sample per turn, so positions and sizes are filled
  // in sample order.
  input::mp4_cursor_at_sample(reader, chosen, 0, &cursor, true);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    input::Mp4SampleInfo info;
    input::mp4_cursor_sample_of(reader, chosen, &cursor, &info);
    run->positions[i] = info.offset;
    run->sizes[i] = info.size;
    total += info.size;  // n sizes of 32 bits: cannot wrap
    input::mp4_cursor_advance_of(reader, chosen, &cursor);
  }
  // The cursor and the direct query must agree on sample 0, or the run stops before any of the
  // collected positions is used.
  if (run->positions[0] != first.position || run->sizes[0] != first.size) return setup_failed(kLineScanSampleInfo);
  run->sample_bytes = total;
  run->samples = total > 0 ? take<uint8_t>(arena, total) : nullptr;
  if (run->samples == nullptr) {
    std::fprintf(stderr, "arena too small for %llu bytes\n", static_cast<unsigned long long>(total));
    return kExitSetup;
  }
  // Only the first offset is known here; scan_run_read_picture fills in the others one by one.
  run->offsets[0] = 0;

  void* inspector_bytes = core::arena_alloc(arena, sizeof(video::BitstreamInspector), alignof(video::BitstreamInspector));
  if (inspector_bytes == nullptr) return setup_failed(kLineScanInspector);
  // The inspector sits in raw arena memory, so its bytes are cleared before its own initialisation
  // runs.
  std::memset(inspector_bytes, 0, sizeof(video::BitstreamInspector));
  run->inspector = static_cast<video::BitstreamInspector*>(inspector_bytes);
  video::bitstream_inspector_init_state(run->inspector);
  // Frozen before the first configure, so neither that call nor any pass can take more from the
  // arena.
  core::arena_freeze(arena);
  if (!scan_run_configure(run)) return setup_failed(kLineScanConfigure);
  return kExitDone;
}

// Called once in preparation and again before each later pass, since every pass starts over at
// picture 0.
bool scan_run_configure(ScanRun* run) {
  return video::bitstream_inspector_configure(run->inspector, run->codec, run->config, run->config_size,
                                              run->nal_length_size);
}

// Must be called with rising indexes from 0, because each call starts at the offset the previous
// one stored. The pictures end up packed without gaps in the samples block.
bool scan_run_read_picture(ScanRun* run, uint32_t index) {
  const uint64_t at = run->offsets[index];
  const uint32_t size = run->sizes[index];
  // Compared by subtraction so that adding offset and size cannot wrap; the offset never exceeds
  // the total, because this same test guarded every earlier step.
  if (size > run->sample_bytes - at) return false;
  if (!platform::file_block_source_read_at(&run->file, run->positions[index], run->samples + at, size)) return false;
  // Stored only after a complete read, so a failed picture never gets an end offset.
  run->offsets[index + 1] = at + size;
  return true;
}

// Inspects all pictures from memory and keeps a score for each. A result may also revise an
// earlier picture, in which case the stored score is replaced but the cut count is not. If picture
// 7 scores 0.6 and is later revised to 0.2, it stays in the cut count but drops out of the final
// list.
ScanCounts scan_run_inspect_counting(ScanRun* run) {
  ScanCounts counts{0, 0, 0};
  const uint32_t n = run->pictures;
  video::InspectorPacketResult result{};
  for (uint32_t i = 0; i < n; ++i) {
    inspect_picture(run, i, &result);
    if (result.cut_score >= 0.5f) ++counts.cuts;
    run->scores[i] = result.cut_score;
    // The index test keeps a revision from writing outside the score array, which has one entry
    // per selected picture.
    if (result.resolved != 0 && result.resolved_index < n) {
      run->scores[result.resolved_index] = result.resolved_score;
      if (result.resolved_score >= 0.95f) ++counts.confirmed_cuts;
    }
    if (result.qp >= 0) ++counts.qp_known;
  }
  return counts;
}

// Runs the passes in a fixed order: read and inspect, inspect with counting, inspect with a clock
// around each picture, and optionally inspect with printing. The first must succeed, as the others
// depend on the bytes and offsets it leaves. All paths leave through the release at the end.
int gauge_scan(const char* path, uint32_t pictures, bool per_picture_lines) {
  ScanRun storage;
  ScanRun* run = &storage;
  scan_run_construct(run);
  int code = scan_run_prepare(run, path, pictures);
  // Still zero when preparation failed early; it is used only while the code says done.
  const uint32_t n = run->pictures;

  // End to end: reading each picture from the file, then inspecting it.
  video::InspectorPacketResult result{};
  int64_t end_to_end_ns = 0;
  if (code == kExitDone) {
    const int64_t start = platform::clock_now_ns();
    for (uint32_t i = 0; i < n && code == kExitDone; ++i) {
      if (!scan_run_read_picture(run, i)) {
        code = setup_failed(kLineScanRead);
        break;
      }
      inspect_picture(run, i, &result);
    }
    end_to_end_ns = platform::clock_now_ns() - start;
  }

  ScanCounts counts{0, 0, 0};
  int64_t counting_ns = 0;
  if (code == kExitDone) {
    // The reading pass left the inspector at the last picture, so it is configured again before
    // returning to the first.
    scan_run_configure(run);
    const int64_t start = platform::clock_now_ns();
    counts = scan_run_inspect_counting(run);
    counting_ns = platform::clock_now_ns() - start;

    scan_run_configure(run);
    // A pass of its own, so the two clock reads per picture do not enter the mean taken from the
    // counting pass.
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t t0 = platform::clock_now_ns();
      inspect_picture(run, i, &result);
      run->times[i] = microseconds(platform::clock_now_ns() - t0);
    }
    // Sorting loses the link between a time and its picture; only the percentiles use the times
    // from here on.
    gauge_sort_times(run->times, n);

    // Formatting and printing happen in a separate pass after all timing is done, and go to
    // standard error so that standard output holds only the JSON line.
    if (per_picture_lines) {
      scan_run_configure(run);
      for (uint32_t i = 0; i < n; ++i) {
        inspect_picture(run, i, &result);
        std::fprintf(stderr, "%u %c%s L%u d%u qp=%d bytes=%u cx=%.4f act=%.3f burst=%.2f cut=%.2f", i,
                     char(result.type_letter), result.key != 0 ? "k" : "", unsigned(result.layer),
                     unsigned(result.distance), result.qp, result.slice_bytes, double(result.complexity),
                     double(result.intra_ratio), double(result.class_ratio), double(result.cut_score));
        if (result.resolved != 0) {
          std::fprintf(stderr, " revised %u %.2f", result.resolved_index, double(result.resolved_score));
        }
        std::fputc('\n', stderr);
      }
    }

    // Leaves the line open inside the final_cuts array; the loop below adds the picture numbers.
    // Means divide a whole pass by the picture count: 2000000 ns over 100 pictures prints 20.0000
    // microseconds.
    std::printf(
        "{\"bench\":\"velio_scan\",\"platform\":\"%s\",\"codec\":\"%s\",\"width\":%u,\"height\":%u,"
        "\"pictures\":%u,\"bytes\":%llu,\"inspect_us_mean\":%s,\"inspect_us_p50\":%s,\"inspect_us_p99\":%s,"
        "\"end_to_end_us_mean\":%s,\"allocations_inspect\":%lld,\"allocations_read_inspect\":%lld,"
        "\"cuts\":%u,\"confirmed_cuts\":%u,\"qp_known\":%u,\"frame_100ns\":%lld,\"final_cuts\":[",
        gauge_platform_label(), run->codec == input::kCodecH264 ? "h264" : "hevc", run->width, run->height, n,
        static_cast<unsigned long long>(run->sample_bytes), json_number(microseconds(counting_ns) / n, 4).text,
        json_number(gauge_percentile_sorted(run->times, n, 0.5), 4).text,
        json_number(gauge_percentile_sorted(run->times, n, 0.99), 4).text,
        json_number(microseconds(end_to_end_ns) / n, 4).text, -1LL, -1LL, counts.cuts, counts.confirmed_cuts,
        counts.qp_known, static_cast<long long>(run->first_duration));
    bool first = true;
    for (uint32_t i = 0; i < n; ++i) {
      // Uses the scores as they stand after revisions, with the same 0.5 threshold as the cut
      // count, so the list and that count can differ.
      if (run->scores[i] < 0.5f) continue;
      // The first number printed has no comma before it, so pictures 4 and 9 give 4,9 and no cuts
      // give an empty array.
      std::printf(first ? "%u" : ",%u", i);
      first = false;
    }
    std::printf("]}\n");
    std::fflush(stdout);
  }
  scan_run_release(run);
  return code;
}

}  // namespace media::gauge
