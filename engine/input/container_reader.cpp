/*
 * Puts one set of calls in front of two embedded readers, one for ISO BMFF and one for Matroska,
 * and picks between them by the first bytes of the medium. Control runs from configuration through
 * the sniff, which sets `kind`, to the step calls, which let the chosen reader push SampleRecords
 * through a sink into a ring. Queries and seeks are plain switches on `kind` and answer a neutral
 * value while it is still unknown. The sniff keeps its progress in the ContainerReader, so a step
 * that has to wait returns and is simply called again.
 */
#include "engine/input/container_reader.h"

#include <cstring>

#include "engine/input/matroska_index.h"
#include "engine/input/mp4_emit.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/thread/thread.h"

namespace media::input {

namespace {

// Latches a failure of the facade itself. `failed` makes every later container_sniff_open return
// kStepFailed at once, and the nonzero `error` takes precedence over the reader's own code in
// container_error. Offset and box are 0 because no position in the medium is involved.
ReaderStepResult facade_fail(ContainerReader* reader, uint8_t code) {
  reader->failed = 1;
  reader->error = code;
  reader->error_offset = 0;
  reader->error_box = 0;
  return kStepFailed;
}

// Precondition: `kind` is already known. Everything that is not ISO BMFF goes to the Matroska
// reader, so the callers return early while `kind` is kContainerUnknown.
ReaderStepResult step_open_reader(ContainerReader* reader, void* context, SampleSink sink) {
  if (reader->kind == kContainerIsoBmff) return mp4_step(&reader->mp4, context, sink);
  return matroska_step(&reader->matroska, context, sink);
}

// Common body of the three public sinks. A false return leaves the lease with the reader, which
// offers the same sample again on a later step.
bool ring_sink(void* ring_pointer, const SampleRecord* record) {
  auto* ring = static_cast<core::SpscRing*>(ring_pointer);
  // Checked before the reserve, so a ring with slots too small for the copy is left untouched.
  // Larger slots are accepted; only the first 64 bytes are written.
  if (ring == nullptr || ring->slot_size < sizeof(SampleRecord)) return false;
  void* slot = core::spsc_ring_reserve(ring);
  if (slot == nullptr) return false;
  std::memcpy(slot, record, sizeof(SampleRecord));
  return core::spsc_ring_commit(ring);
}

}  // namespace

// The cases follow the numbering of ReaderError, so a new code there needs its text here or it
// reads as "an error".
const char* mp4_refusal_name(uint8_t code) {
  switch (code) {
    case 0: return "none";
    case 1: return "not initialised";
    case 2: return "a malformed box";
    case 3: return "the file ends early";
    case 4: return "a feature the reader does not support";
    case 5: return "a table larger than the reader's limits";
    case 6: return "an inconsistent sample table";
    case 7: return "an invalid or unsupported codec configuration";
    case 8: return "timestamps out of range";
    case 9: return "samples outside the file";
    case 10: return "a read error";
    default: return "an error";
  }
}

// Clears each record as raw bytes, so the previous contents do not matter, then sets the few
// fields whose default is not zero.
void track_info_construct_array(TrackInfo* tracks, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    TrackInfo* t = &tracks[i];
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->colour_primaries = 2;
    t->transfer_characteristics = 2;
    t->matrix_coefficients = 2;
    t->enabled = 1;
    t->matrix_a = 1;
    t->matrix_d = 1;
  }
}

// Has to run before any other call on the record: container_configure reads `source` to detect a
// second configuration, and container_close reads `sniff_pending` to decide on a release.
void container_reader_init(ContainerReader* reader) {
  reader->arena = nullptr;
  reader->source = nullptr;
  reader->options = ContainerOptions{0, 0, 0};
  reader->kind = kContainerUnknown;
  reader->sniff_ticket = platform::block_ticket_none();
  reader->sniff_pending = 0;
  reader->failed = 0;
  reader->error = 0;
  reader->error_offset = 0;
  reader->error_box = 0;
  // Both readers are initialised because the kind is not known yet and container_close touches
  // both whatever the kind turns out to be.
  mp4_reader_init(&reader->mp4);
  matroska_reader_init(&reader->matroska);
}

bool container_configure(ContainerReader* reader, core::Arena* arena, platform::IBlockSource* source,
                         const ContainerOptions& options) {
  // All tests come before the first write, which is what keeps a refused record unchanged.
  if (reader->source != nullptr || arena == nullptr || arena->frozen != 0) return false;
  if (options.max_tracks < 1 || options.max_tracks > 16) return false;
  reader->arena = arena;
  reader->source = source;
  reader->options = options;
  reader->error = 0;
  reader->error_offset = 0;
  reader->error_box = 0;
  return true;
}

// Resumable in two halves: the first call requests the leading bytes, later calls poll the same
// ticket until it completes. A medium shorter than 4 bytes cannot hold the magic, so it skips the
// read and goes straight to the ISO BMFF reader.
ReaderStepResult container_sniff_open(ContainerReader* reader) {
  if (reader->failed != 0) return kStepFailed;
  if (reader->source == nullptr || reader->arena == nullptr) return facade_fail(reader, kReaderErrorNotInitialised);
  platform::IBlockSource* source = reader->source;
  const uint64_t size = source->size();
  uint8_t kind = kContainerIsoBmff;
  if (size >= 4) {
    if (reader->sniff_pending == 0) {
      // Never asks past the end: a 10-byte medium requests 10 bytes, a 4096-byte one requests 16.
      // Only the first 4 are compared.
      const uint32_t length = size < 16 ? uint32_t(size) : 16;
      const platform::BlockStatus status = source->request(0, length, &reader->sniff_ticket);
      // `sniff_pending` is still 0 here, so the next call issues the request again instead of
      // polling a ticket that was never granted.
      if (status == platform::kBlockBusy) return kStepLater;
      if (status != platform::kBlockPending) return facade_fail(reader, kReaderErrorRead);
      // From here until the release below, the ticket belongs to this record; container_close uses
      // the flag to give it back if the owner stops early.
      reader->sniff_pending = 1;
    }
    platform::BlockView view;
    const platform::BlockStatus status = source->poll(reader->sniff_ticket, &view);
    if (status == platform::kBlockPending) return kStepWaiting;
    const bool ok = status == platform::kBlockReady && view.data != nullptr && view.offset == 0 && view.bytes >= 4;
    // The comparison must precede the release, since the ticket is what pins the bytes behind
    // `view.data`.
    if (ok && std::memcmp(view.data, "\x1A\x45\xDF\xA3", 4) == 0) kind = kContainerMatroska;
    source->release(reader->sniff_ticket);
    reader->sniff_pending = 0;
    reader->sniff_ticket = platform::block_ticket_none();
    // Tested only after the release, so an unreadable sniff gives its ticket back as well.
    if (!ok) return facade_fail(reader, kReaderErrorRead);
  }
  const bool opened = kind == kContainerMatroska
                          ? matroska_open(&reader->matroska, reader->arena, source, reader->options)
                          : mp4_open(&reader->mp4, reader->arena, source, reader->options);
  if (!opened) return facade_fail(reader, kReaderErrorLimits);
  // Set only once the open has succeeded. The other calls take a known `kind` as proof of an open
  // reader, so after a refused open they keep answering as if none were there.
  reader->kind = kind;
  return kStepProgress;
}

// A sniff that completes is followed by the reader's first step in the same call. `kind` rather
// than the result decides: if it is still unknown, the sniff is waiting or has failed and its
// result is passed on.
ReaderStepResult container_step(ContainerReader* reader, void* sink_context, SampleSink sink) {
  if (reader->kind == kContainerUnknown) {
    const ReaderStepResult result = container_sniff_open(reader);
    if (reader->kind == kContainerUnknown) return result;
  }
  return step_open_reader(reader, sink_context, sink);
}

ReaderStepResult container_start(ContainerReader* reader, core::SpscRing* ring) {
  return container_step(reader, ring, container_sample_sink);
}

ReaderStepResult container_read_next(ContainerReader* reader, core::SpscRing* ring) {
  if (reader->kind == kContainerUnknown) {
    const ReaderStepResult result = container_sniff_open(reader);
    if (reader->kind == kContainerUnknown) return result;
  }
  // The sink depends on the kind, which is why the sniff is run here rather than through
  // container_step, whose sink must be named beforehand.
  return step_open_reader(reader, ring, reader->kind == kContainerIsoBmff ? mp4_packet_sink : matroska_packet_sink);
}

// Clearing the flag and the ticket after the release keeps a second call from releasing the same
// ticket twice.
void container_close(ContainerReader* reader) {
  if (reader->sniff_pending != 0 && reader->source != nullptr) {
    reader->source->release(reader->sniff_ticket);
    reader->sniff_pending = 0;
    reader->sniff_ticket = platform::block_ticket_none();
  }
  matroska_close(&reader->matroska);
  mp4_drop_lease(&reader->mp4);
}

bool container_release_lease(ContainerReader* reader, const SampleRecord* record) {
  if (reader->kind == kContainerIsoBmff) return mp4_release_lease(&reader->mp4, record);
  if (reader->kind == kContainerMatroska) return matroska_release_lease(&reader->matroska, record);
  return false;
}

bool container_can_seek(ContainerReader* reader) {
  if (reader->kind == kContainerIsoBmff) return mp4_is_seekable(&reader->mp4);
  if (reader->kind == kContainerMatroska) return matroska_can_seek(&reader->matroska);
  return false;
}

// Reads state only and advances nothing. For an unfragmented MP4 `movie_ready` alone is not
// enough; the reader must also have reached kMp4Emit or kMp4End.
bool container_header_ready(const ContainerReader* r) {
  if (r->kind == kContainerIsoBmff) {
    return r->mp4.movie_ready != 0 && (r->mp4.fragmented != 0 || r->mp4.state == kMp4Emit || r->mp4.state == kMp4End);
  }
  if (r->kind == kContainerMatroska) {
    return r->matroska.clusters_reached != 0 && r->matroska.index_complete != 0 &&
           r->matroska.state != kMkvStateFailed;
  }
  return false;
}

const TrackInfo* container_track(ContainerReader* reader, uint32_t index) {
  if (reader->kind == kContainerIsoBmff) {
    const Mp4Track* track = mp4_track(&reader->mp4, index);
    // mp4_track returns the reader's larger track record, so null has to be tested before the
    // address of its `info` member is formed.
    return track != nullptr ? &track->info : nullptr;
  }
  if (reader->kind == kContainerMatroska) return matroska_track(&reader->matroska, index);
  return nullptr;
}

uint32_t container_track_count(ContainerReader* reader) {
  if (reader->kind == kContainerIsoBmff) return reader->mp4.track_count;
  if (reader->kind == kContainerMatroska) return reader->matroska.track_count;
  return 0;
}

uint32_t container_samples_until_time(ContainerReader* reader, uint32_t track, uint32_t from, int64_t time,
                                      uint32_t limit) {
  if (reader->kind == kContainerIsoBmff) return mp4_samples_until_time(&reader->mp4, track, from, time, limit);
  if (reader->kind == kContainerMatroska) {
    return matroska_samples_until_time(&reader->matroska, track, from, time, limit);
  }
  // Not found is one more than the limit: 10 gives 11. For 0xFFFFFFFF the addition would wrap to
  // 0, which would read as a match at distance 0, so the value is kept.
  return limit == 0xFFFFFFFFu ? 0xFFFFFFFFu : limit + 1;
}

// The failure value is -1 because 0 is a valid sample index.
int32_t container_find_sync_sample(ContainerReader* reader, uint32_t track, int64_t time) {
  if (reader->kind == kContainerIsoBmff) return mp4_find_sync_sample(&reader->mp4, track, time);
  if (reader->kind == kContainerMatroska) return matroska_find_sync_sample(&reader->matroska, track, time);
  return -1;
}

int32_t container_sync_sample_count(ContainerReader* reader, uint32_t track) {
  if (reader->kind == kContainerIsoBmff) return mp4_sync_sample_count(&reader->mp4, track);
  if (reader->kind == kContainerMatroska) return matroska_sync_sample_count(&reader->matroska, track);
  return -1;
}

int32_t container_sync_sample_index(ContainerReader* reader, uint32_t track, uint32_t ordinal) {
  if (reader->kind == kContainerIsoBmff) return mp4_sync_sample_index(&reader->mp4, track, ordinal);
  if (reader->kind == kContainerMatroska) return matroska_sync_sample_index(&reader->matroska, track, ordinal);
  return -1;
}

bool container_sample_info(ContainerReader* reader, uint32_t track, uint32_t sample, SampleLocation* out) {
  if (reader->kind == kContainerIsoBmff) return mp4_sample_info(&reader->mp4, track, sample, out);
  if (reader->kind == kContainerMatroska) return matroska_sample_info(&reader->matroska, track, sample, out);
  return false;
}

uint32_t container_chapter_count(const ContainerReader* reader) {
  if (reader->kind == kContainerIsoBmff) return reader->mp4.chapter_count;
  if (reader->kind == kContainerMatroska) return reader->matroska.chapter_count;
  return 0;
}

bool container_chapter(const ContainerReader* reader, uint32_t i, int64_t* time, const char** title) {
  // The count is 0 without an open reader, so this test also guarantees that the else branch below
  // means Matroska. On false, `time` and `title` are not written.
  if (i >= container_chapter_count(reader)) return false;
  if (reader->kind == kContainerIsoBmff) {
    *time = reader->mp4.chapters[i].start;
    *title = reader->mp4.chapters[i].title;
  } else {
    *time = reader->matroska.chapters[i].start;
    *title = reader->matroska.chapters[i].title;
  }
  return true;
}

bool container_seek(ContainerReader* reader, int64_t time, uint32_t pre_roll) {
  if (reader->kind == kContainerIsoBmff) return mp4_seek(&reader->mp4, time, pre_roll);
  if (reader->kind == kContainerMatroska) return matroska_seek(&reader->matroska, time, pre_roll);
  return false;
}

bool container_seek_epoch(ContainerReader* reader, int64_t time, uint32_t new_epoch, uint32_t pre_roll) {
  if (reader->kind == kContainerIsoBmff) return mp4_seek_epoch(&reader->mp4, time, new_epoch, pre_roll);
  if (reader->kind == kContainerMatroska) return matroska_seek_epoch(&reader->matroska, time, new_epoch, pre_roll);
  return false;
}

// Without an open reader `count` is left unwritten, so callers should read it only after true.
bool container_seek_exact(ContainerReader* reader, uint32_t video_track, int64_t time, uint32_t new_epoch,
                          uint32_t pre_roll, uint32_t* count) {
  if (reader->kind == kContainerIsoBmff) {
    return mp4_seek_exact(&reader->mp4, video_track, time, new_epoch, pre_roll, count);
  }
  if (reader->kind == kContainerMatroska) {
    return matroska_seek_exact(&reader->matroska, video_track, time, new_epoch, pre_roll, count);
  }
  return false;
}

bool container_seek_other_tracks(ContainerReader* reader, uint32_t kept_track, int64_t time, uint32_t new_epoch,
                                 uint32_t pre_roll) {
  if (reader->kind == kContainerIsoBmff) {
    return mp4_seek_other_tracks(&reader->mp4, kept_track, time, new_epoch, pre_roll);
  }
  if (reader->kind == kContainerMatroska) {
    return matroska_seek_other_tracks(&reader->matroska, kept_track, time, new_epoch, pre_roll);
  }
  return false;
}

bool container_switch_track(ContainerReader* reader, uint32_t from, uint32_t to, int64_t time, uint32_t pre_roll) {
  if (reader->kind == kContainerIsoBmff) return mp4_switch_track(&reader->mp4, from, to, time, pre_roll);
  if (reader->kind == kContainerMatroska) return matroska_switch_track(&reader->matroska, from, to, time, pre_roll);
  return false;
}

bool container_enable_track(ContainerReader* reader, uint32_t track, bool on) {
  if (reader->kind == kContainerIsoBmff) return mp4_enable_track(&reader->mp4, track, on ? 1 : 0);
  if (reader->kind == kContainerMatroska) return matroska_enable_track(&reader->matroska, track, on);
  return false;
}

// The facade's own error wins; the open reader is asked only when that code is 0. A failed sniff
// read, for example, gives code 10 with offset 0 and box 0. Either output pointer may be null.
uint8_t container_error(const ContainerReader* reader, uint64_t* offset, uint32_t* box) {
  uint8_t code = reader->error;
  uint64_t at = reader->error_offset;
  uint32_t type = reader->error_box;
  if (code == 0 && reader->kind == kContainerIsoBmff) {
    code = reader->mp4.error;
    at = reader->mp4.error_offset;
    type = reader->mp4.error_box;
  }
  if (code == 0 && reader->kind == kContainerMatroska) {
    code = reader->matroska.error;
    at = reader->matroska.error_position;
    // Matroska errors carry a position but no box type.
    type = 0;
  }
  if (offset != nullptr) *offset = at;
  if (box != nullptr) *box = type;
  return code;
}

// Blocks the calling thread, unlike the step calls. Samples that come out before seeking is
// possible are real output and stay in the ring for the consumer.
bool container_wait_header(ContainerReader* reader, core::SpscRing* ring, ContainerPump pump, void* pump_context) {
  const int64_t start = platform::clock_now_100ns();
  // In the clock's 100 ns units: 5000 ms times 10000 is 50,000,000 ticks, or 5 seconds.
  const int64_t limit = 5000 * 10000ll;
  while (!container_can_seek(reader) && platform::clock_now_100ns() - start < limit) {
    ReaderStepResult result = kStepProgress;
    if (reader->kind == kContainerUnknown) {
      result = container_sniff_open(reader);
      // Steps at once after a successful sniff; otherwise the sniff's own result is kept and
      // handled below.
      if (reader->kind != kContainerUnknown) result = step_open_reader(reader, ring, container_sample_sink);
    } else {
      result = step_open_reader(reader, ring, container_sample_sink);
    }
    if (result == kStepFailed) return false;
    // Only these two results pause the loop; progress or an emitted sample goes straight on to the
    // next step. A full ring also shows up here as kStepLater, so waiting helps only if something
    // drains it meanwhile.
    if (result == kStepWaiting || result == kStepLater) {
      if (pump != nullptr) pump(pump_context);
      else platform::thread_sleep_ms(1);
    }
  }
  // Asked again because the loop can also end on the time limit.
  return container_can_seek(reader);
}

// The three sinks behave identically, so a change in ring_sink affects container_start,
// container_read_next and container_wait_header together.
bool container_sample_sink(void* ring, const SampleRecord* record) { return ring_sink(ring, record); }
bool mp4_packet_sink(void* ring, const SampleRecord* record) { return ring_sink(ring, record); }
bool matroska_packet_sink(void* ring, const SampleRecord* record) { return ring_sink(ring, record); }

}  // namespace media::input
