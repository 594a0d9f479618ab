/*
 * Builds a player session around a media file without a window, then drives its worker from the
 * calling thread. harness_open works in a fixed order (arena, block source, rings and container
 * header, track choice, decoder, wait objects, worker thread) because later stages use what
 * earlier ones left in the session. Until the worker runs, the calling thread takes the file's
 * completions itself, through pump_file and read_range. After that the two sides meet in the
 * rings: messages go out through harness_send and harness_send_seek, while harness_consume takes
 * decoded pictures and returns their surfaces. A stage that fails makes the open return false at
 * once, and what was already built stays in the session.
 */
#include "tests/tools/velio_worker/worker_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "tests/core/test_support.h"
#include "tests/tools/frame_md5.h"

using namespace media;
using namespace media::player;

namespace velio_test {

namespace {

constexpr int64_t kArenaBytes = int64_t(kHarnessArenaBytes);

// Callback for container_wait_header, which runs before there is a worker to pump the source. The
// context must be the PlayerSession handed over beside it.
void pump_file(void* context) {
  auto* s = static_cast<PlayerSession*>(context);
  platform::windows::iocp_block_source_pump(&s->file_source, 16);
}

// Reads a configuration unit through the block source, as the open does.
bool read_range(PlayerSession* s, uint64_t offset, uint32_t length, uint8_t* out) {
  // Turns the asynchronous source into a blocking read: one request, then poll and take
  // completions by turns until the block is ready, fails, or the rounds run out.
  platform::BlockTicket ticket;
  if (s->file_source.request(offset, length, &ticket) != platform::kBlockPending) return false;
  platform::BlockView view;
  for (int i = 0; i < 20000; ++i) {
    const platform::BlockStatus st = s->file_source.poll(ticket, &view);
    if (st == platform::kBlockReady) {
      // The view may begin before the requested offset: for offset 1000 in a view that starts at
      // 0, the copy begins at data + 1000. It is made before the release, while the ticket still
      // holds the block.
      std::memcpy(out, view.data + (offset - view.offset), length);
      s->file_source.release(ticket);
      return true;
    }
    if (st != platform::kBlockPending) break;
    platform::windows::iocp_take_completion(&s->file_source, 1);
  }
  // Reached after a failed poll and after the last round alike, so an accepted request gives its
  // ticket back on either path.
  s->file_source.release(ticket);
  return false;
}

// Feeds the track's configuration units to a new parser and collects the same units as one Annex B
// run for the decoder. The coded size comes from the parsed SPS, not from the container's track
// header.
bool configure_h26x(PlayerSession* s, const input::TrackInfo& t, video::GpuDecoderConfig* c) {
  // Static, so one buffer serves all calls. `used` restarts at 0 and bounds what is handed on, so
  // bytes of an earlier open are not passed to the decoder.
  static uint8_t sets[video::kGpuParameterSetBytes];
  uint8_t unit[4096];
  uint32_t used = 0;
  core::Arena* arena = s->main_arena;
  if (t.codec == input::kCodecH264) {
    // The arena gives raw storage, so the construct call has to come before the init, which takes
    // further memory from the same arena.
    s->h264_parser = static_cast<video::H264Parser*>(core::arena_alloc(arena, sizeof(video::H264Parser), 64));
    if (s->h264_parser == nullptr) return false;
    video::h264_parser_construct(s->h264_parser);
    if (!video::h264_parser_init(s->h264_parser, arena)) return false;
  } else {
    s->hevc_parser = static_cast<video::HevcParser*>(core::arena_alloc(arena, sizeof(video::HevcParser), 64));
    if (s->hevc_parser == nullptr) return false;
    video::hevc_parser_construct(s->hevc_parser);
    if (!video::hevc_parser_init(s->hevc_parser, arena)) return false;
  }
  for (uint32_t i = 0; i < t.config_unit_count; ++i) {
    const input::ConfigUnit& u = t.config_units[i];
    // The 3 is the start code written before each unit: with 30 bytes used, a 10-byte unit needs
    // room for 43. An empty unit or one larger than the local buffer fails the open.
    if (u.length == 0 || u.length > sizeof unit || used + 3 + u.length > sizeof sets) return false;
    if (!read_range(s, u.position, uint32_t(u.length), unit)) return false;
    const bool accepted = t.codec == input::kCodecH264
                              ? video::h264_parse_parameter_set(s->h264_parser, unit, u.length) == video::kH264Ok
                              : video::hevc_parse_parameter_set(s->hevc_parser, video::HevcNalUnit{unit, u.length}) ==
                                    video::kHevcOk;
    if (!accepted) return false;
    // Annex B start code 00 00 01. Units of 25 and 6 bytes end up as 28 + 9 = 37 bytes in `sets`.
    sets[used] = 0;
    sets[used + 1] = 0;
    sets[used + 2] = 1;
    std::memcpy(sets + used + 3, unit, u.length);
    used += uint32_t(3 + u.length);
  }
  if (t.codec == input::kCodecH264) {
    const video::H264Sps* sps = video::h264_parser_first_sps(s->h264_parser);
    if (sps == nullptr) return false;
    c->kind = video::kGpuKindH264;
    c->coded_width = sps->coded_width;
    c->coded_height = sps->coded_height;
  } else {
    const video::HevcSps* sps = video::hevc_parser_first_sps(s->hevc_parser);
    if (sps == nullptr) return false;
    c->kind = video::kGpuKindHevc;
    c->coded_width = sps->pic_width_in_luma_samples;
    c->coded_height = sps->pic_height_in_luma_samples;
    // The field holds depth minus 8, so 2 means ten bits; other values leave the flag at 0.
    c->ten_bit = sps->bit_depth_luma_minus8 == 2 ? 1 : 0;
    s->hevc_stream = 1;
  }
  s->ten_bit = c->ten_bit;
  // The parameter sets go to the decoder only after it has been configured with the size found
  // above.
  if (video::gpu_decoder_configure(&s->gpu_decoder, arena, s->decode_device, nullptr, *c) != video::kGpuOk) {
    return false;
  }
  return video::gpu_decoder_set_parameter_sets(&s->gpu_decoder, sets, used) == video::kGpuOk;
}

// AV1: depth from the configuration record's third byte, surfaces of the
// track's size rounded up to even; pictures are uploaded (kind 2).
bool configure_av1(PlayerSession* s, const input::TrackInfo& t, video::GpuDecoderConfig* c) {
  // Stands in when the track carries fewer than 4 configuration bytes: it passes the check below
  // and yields 8-bit.
  uint8_t record[4] = {0, 0, 0x0C, 0};
  if (t.config_size >= 4 && !read_range(s, t.config_offset, 4, record)) return false;
  // Bits 5 to 2 are twelve-bit, monochrome and the two chroma subsampling flags, so only 4:2:0
  // colour of at most ten bits passes. 0x4C passes and gives ten_bit 1 from bit 6; 0x1C,
  // monochrome, is refused.
  if ((record[2] & 0x3C) != 0x0C || t.width == 0 || t.height == 0) return false;
  c->kind = video::kGpuKindUpload;
  // A width of 1919 becomes 1920, and 1080 stays 1080.
  c->coded_width = uint16_t((t.width + 1u) & ~1u);
  c->coded_height = uint16_t((t.height + 1u) & ~1u);
  c->ten_bit = (record[2] >> 6) & 1;
  s->ten_bit = c->ten_bit;
  s->av1_stream = 1;
  // Packs primaries into bits 31 to 24, transfer into 23 to 16, the range flag into bit 8 and the
  // matrix into the low byte. Values 1, 1, 1 with full range give 0x01010101.
  s->video_colour = uint32_t(t.colour_primaries & 0xFF) << 24 | uint32_t(t.transfer_characteristics & 0xFF) << 16 |
                    (t.full_range != 0 ? 0x100u : 0u) | uint32_t(t.matrix_coefficients & 0xFF);
  return video::gpu_decoder_configure(&s->gpu_decoder, s->main_arena, s->decode_device, nullptr, *c) ==
         video::kGpuOk;
}

// Declared early because harness_open calls it, while its body stands in the second unnamed
// namespace below.
bool finish_open(PlayerSession* s, const HarnessOptions& o);

}  // namespace

OwnedSession::OwnedSession() : block(std::aligned_alloc(64, sizeof(PlayerSession))) {
  s = player_session_init(block, nullptr);
}

// The record lives inside `block`, so the memory is freed last, after the session's teardown and
// its destructor.
OwnedSession::~OwnedSession() {
  player_session_destroy(s);
  s->~PlayerSession();
  std::free(block);
}

// The values are positional and follow the field order of HarnessOptions: wait objects, exact
// seeks, worker start and sound on; long idle off, first audio candidate, decode thread count 0. A
// field inserted in the middle would shift them.
HarnessOptions harness_defaults() { return HarnessOptions{1, 0, 1, 1, 1, 0, 0}; }

bool harness_open(PlayerSession* s, const char* path, const HarnessOptions& o) {
  s->config.wait_allowed = o.timers;
  s->config.long_idle_wait = o.long_idle;
  // The sense is inverted: the option asks for exact seeks, the config for seeks to sync samples.
  s->config.sync_sample_seeks = o.exact_seek == 0 ? 1 : 0;
  // A caller may have given the session an arena of its own (velio_worker's
  // pages come on first touch); the suites' sessions are prefaulted.
  if (s->own_arena.base == nullptr && !core::arena_init(&s->own_arena, kArenaBytes)) return false;
  platform::windows::IocpBlockSourceConfig sc = platform::windows::iocp_block_source_player_config();
  // 16 slots of 2 MiB make 32 MiB, which with the reader's 48 MiB takes 80 of the harness arena's
  // 128 MiB.
  sc.block_bytes = 2u << 20;
  sc.block_slots = 16;
  if (platform::windows::iocp_block_source_open(&s->file_source, path, s->main_arena, &sc) != platform::windows::kIocpOpened) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return false;
  }
  s->active_source = &s->file_source;
  s->source_kind = 0;
  // The order inside this condition matters: the header wait is given the sample ring, so the
  // rings must be created first, and || stops at the first failure.
  if (!input::container_configure(&s->reader, s->main_arena, s->active_source,
                                  input::ContainerOptions{16, 48ull << 20, 1}) ||
      !worker_rings_create(&s->rings, s->main_arena) ||
      !input::container_wait_header(&s->reader, &s->rings.samples, pump_file, s)) {
    std::fprintf(stderr, "the container header was not read\n");
    return false;
  }
  s->seekable = input::container_can_seek(&s->reader) ? 1 : 0;
  AudioCandidates& candidates = s->audio.candidates;
  for (uint32_t i = 0; i < input::container_track_count(&s->reader); ++i) {
    const input::TrackInfo* t = input::container_track(&s->reader, i);
    if (t->refusal != 0) continue;
    const bool video_codec =
        t->codec == input::kCodecH264 || t->codec == input::kCodecHevc || t->codec == input::kCodecAv1;
    const bool audio_codec = t->codec == input::kCodecAac || t->codec == input::kCodecOpus;
    // A track_id of 0 means no video track has been chosen yet, so the first usable one wins and
    // later ones are passed over.
    if (t->kind == input::kTrackVideo && video_codec && s->video_track.track_id == 0) {
      s->video_track = *t;
      s->video_reader_track = uint8_t(i);
    } else if (t->kind == input::kTrackAudio && audio_codec && o.sound != 0 &&
               candidates.count < kAudioCandidateSlots) {
      // The open's audio candidates: the AudioSpecificConfig read from the
      // file (AAC), the reader index for switches.
      const uint32_t n = candidates.count;
      // Slot n is filled before `count` is raised. When the configuration cannot be read, the
      // `continue` leaves the count alone and the next candidate overwrites the slot.
      candidates.track[n] = *t;
      candidates.reader_index[n] = i;
      candidates.config_length[n] = 0;
      if (t->codec == input::kCodecAac && t->config_unit_count != 0) {
        const input::ConfigUnit& u = t->config_units[0];
        if (u.length < 2 || u.length > kAudioConfigBytes ||
            !read_range(s, u.position, uint32_t(u.length), candidates.config[n])) {
          continue;
        }
        candidates.config_length[n] = uint32_t(u.length);
      }
      ++candidates.count;
    }
  }
  if (candidates.count != 0) {
    // A choice beyond the list falls back to the first candidate: choice 3 with two candidates
    // plays candidate 0.
    const uint32_t chosen = o.audio_choice < candidates.count ? o.audio_choice : 0;
    candidates.chosen = chosen;
    candidates.chosen_id = candidates.track[chosen].track_id;
    s->audio_track = candidates.track[chosen];
    s->audio_present = 1;
    // The other candidates start disabled, as the open leaves them.
    for (uint32_t i = 0; i < candidates.count; ++i) {
      if (i != chosen) input::container_enable_track(&s->reader, candidates.reader_index[i], false);
    }
  }
  if (s->video_track.track_id == 0) {
    if (candidates.count == 0) {
      std::fprintf(stderr, "no decodable video or audio track\n");
      return false;
    }
    // Audio-only sessions skip the GPU device and the decoder and go straight to the wait objects.
    s->audio_only = 1;
    s->duration = s->audio_track.duration;
    return finish_open(s, o);
  }
  s->duration = s->video_track.duration > s->audio_track.duration ? s->video_track.duration : s->audio_track.duration;
  s->nal_length_size = s->video_track.nal_length_size;
  if (platform::gpu_device_create(&s->decode_device) != platform::kHrOk) return false;
  // Starts from the config already in the session, so fields not set here or in the configure
  // functions keep their values.
  video::GpuDecoderConfig c = s->gpu_decoder.config;
  if (!player_bitstream_buffer_bytes(s->video_track.max_sample_size, &c.bitstream_bytes)) return false;
  c.surface_count = 20;
  c.decode_threads = o.decode_threads;
  const bool configured = s->video_track.codec == input::kCodecAv1 ? configure_av1(s, s->video_track, &c)
                                                                    : configure_h26x(s, s->video_track, &c);
  if (!configured) {
    std::fprintf(stderr, "the video decoder could not be configured\n");
    return false;
  }
  // Read from `c` only now, because the configure functions fill in the coded size.
  s->coded_width = c.coded_width;
  s->coded_height = c.coded_height;
  return finish_open(s, o);
}

namespace {

// Common end of both open paths. The wait objects come before the thread, so the worker finds them
// from its first step.
bool finish_open(PlayerSession* s, const HarnessOptions& o) {
  if (o.timers != 0) {
    uint32_t e = 0;
    if (!platform::waitable_timer_create(&s->worker_timer, &e) || !platform::event_create(&s->worker_event, false, false, &e) ||
        !platform::waitable_timer_create(&s->presentation_timer, &e) ||
        !platform::event_create(&s->presentation_event, false, false, &e) ||
        !platform::event_create(&s->gpu_wait_event, false, false, &e)) {
      return false;
    }
  }
  return o.start_worker == 0 || harness_start_worker(s);
}

}  // namespace

// Polls the worker's two flags every 100 microseconds until test::wait_end's limit. Running out of
// time returns false without a message, while a worker that stopped reports its stage and detail.
bool harness_start_worker(PlayerSession* s) {
  uint32_t os_error = 0;
  if (!media_worker_start(s, &os_error)) return false;
  for (const auto end = test::wait_end(); test::before(end);) {
    if (s->worker_ready.load
(std::memory_order_acquire) != 0) return true;
    if (s->worker_stopped.load(std::memory_order_acquire) != 0) {
      std::fprintf(stderr, "the worker stopped while starting: stage %u, detail 0x%08X\n", s->stage.load(),
                   s->detail.load());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// Reserves a slot, fills it in place and commits it; the commit also gets the waiting flag and
// event for waking the worker. A failed reserve sends nothing.
bool harness_send(PlayerSession* s, uint32_t kind, uint32_t a, int64_t b) {
  WorkerMessage* m = worker_message_reserve(&s->rings.messages);
  if (m == nullptr) return false;
  m->kind = kind;
  m->a = a;
  m->b = b;
  return worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event);
}

bool harness_send_seek(PlayerSession* s, int64_t target, uint32_t flags) {
  // The new number is stored only after the send succeeds. From generation 4 a seek goes out as 5;
  // if it fails, the session stays at 4 and the next try uses 5 again.
  const uint32_t generation = s->seek_generation + 1;
  if (!worker_message_send_seek(&s->rings.messages, &s->worker_waiting, &s->worker_event, generation, target, flags)) {
    return false;
  }
  s->seek_generation = generation;
  s->last_seek_target = target;
  return true;
}

bool harness_consume(PlayerSession* s, ConsumedPicture* out, bool hash) {
  // Ring D must have room before a picture leaves ring C.
  auto* back = static_cast<ReturnedPicture*>(core::spsc_ring_reserve(&s->rings.returned_pictures));
  if (back == nullptr) return false;
  auto* frame = static_cast<video::DecodedFrame*>(core::spsc_ring_peek(&s->rings.decoded_frames));
  if (frame == nullptr) return false;
  // Copied out because the ring slot may be reused once the record is popped.
  out->frame = *frame;
  out->md5[0] = '\0';
  if ((frame->flags & video::kFrameNotForOutput) == 0) {
    const video::GpuDecoderSession* d = s->gpu_decoder_in_use;
    const int64_t start = platform::clock_now_100ns();
    // The presentation side's GPU-wait event when the open made one, so
    // that the decode thread is not starved by a spinning consumer.
    while (platform::gpu_fence_completed(d->decode_fence) < frame->fence_value) {
      // Leaves before the pop, so after a timeout the picture is still in the ring and the next
      // call meets it again.
      if (platform::clock_now_100ns() - start > 100000000) return false;  // 10 s
      if (s->gpu_wait_event.fd >= 0 &&
          platform::gpu_fence_set_event_on_completion(d->decode_fence, frame->fence_value, &s->gpu_wait_event) ==
              platform::kHrOk) {
        const platform::WaitHandle h = platform::event_wait_handle(&s->gpu_wait_event);
        // The wait is short and the loop reads the fence again afterwards, so the event only
        // shortens the delay and does not decide the result.
        platform::wait_any(&h, 1, 10);
      } else {
        std::this_thread::yield();
      }
    }
    // Must happen before the surface is returned below, since the worker may then decode into it
    // again.
    if (hash) decoded_frame_md5(video::gpu_decoder_surface_texture(d, frame->surface_index), *frame, out->md5);
    // What the presentation step tells the worker's output gate.
    PlayerAudioShared& a = s->audio;
    // The exchange succeeds only while the time is still 0, so the first shown picture sets it and
    // later ones leave it alone.
    int64_t none = 0;
    a.first_picture_time.compare_exchange_strong(none, platform::clock_now_100ns(), std::memory_order_relaxed);
    a.pictures_shown.fetch_add(1, std::memory_order_relaxed);
    // Stored last with release order, so a reader that acquires this generation also sees the two
    // updates above.
    a.shown_generation.store(frame->epoch, std::memory_order_release);
  }
  std::memset(back, 0, sizeof *back);
  // Index, generation and epoch together identify which use of the surface is being given back.
  back->hold = video::SurfaceHold{frame->surface_index, frame->surface_generation, frame->epoch, kReturnedPictureKind,
                                  0};
  // `frame` points into the ring, so the pop follows its last use. The return is published after
  // it, in the slot reserved at the top.
  core::spsc_ring_pop(&s->rings.decoded_frames);
  core::spsc_ring_commit_and_wake(&s->rings.returned_pictures, &s->worker_waiting, &s->worker_event);
  return true;
}

void harness_wait_picture(PlayerSession* s, uint32_t timeout_ms) {
  if (s->presentation_event.fd < 0) {
    std::this_thread::yield();
    return;
  }
  // The wake rule: say that this side sleeps, look once more, then wait.
  core::spsc_waiter_prepare(&s->presentation_waiting);
  // The second look covers a picture published after the caller's last check but before the flag
  // was raised; without it that picture's wake could be missed. Returning does not promise a
  // picture, so callers must check the ring again.
  if (core::spsc_ring_peek(&s->rings.decoded_frames) == nullptr) {
    const platform::WaitHandle h = platform::event_wait_handle(&s->presentation_event);
    platform::wait_any(&h, 1, timeout_ms);
  }
  // Runs whether or not the wait happened, so the flag does not stay raised while this side is
  // awake.
  core::spsc_waiter_finish(&s->presentation_waiting);
}

}  // namespace velio_test
