#include "engine/player/player_open.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/audio/aac_config.h"
#include "engine/base/file_identity.h"
#include "engine/base/module_budget.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/files/files.h"
#include "engine/platform/mf/mf_video_transform.h"
#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "engine/platform/window/execution_state.h"
#include "engine/player/action_executor.h"
#include "engine/player/media_worker.h"
#include "engine/player/player_controls.h"
#include "engine/player/player_events.h"
#include "engine/player/present_step.h"
#include "engine/player/run_loop.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/player/voice_thread.h"
#include "engine/player/warm_session.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_queue.h"
#include "engine/render/screen_capture.h"
#include "engine/render/view_part.h"
#include "engine/render/view_transform.h"
#include "engine/render/window_input.h"
#include "engine/render/window_thread.h"
#include "engine/subtitles/embedded_text_tracks.h"
#include "engine/video/av1_sequence_header.h"
#include "engine/video/colour_description.h"
#include "engine/voice/command_fold.h"

namespace media::player {

namespace {

constexpr int64_t kMaxFrequency = 922337203685;
constexpr uint64_t kModuleArenaAlignment = 64;
constexpr uint64_t kReaderWorkBytes = 0x3000000;  // 48 MiB
constexpr uint32_t kReaderTracks = 16;
constexpr int64_t kHeaderWait = 200000000;  // 20 s
constexpr int64_t kRangeWait = 100000000;   // 10 s
// The screen captures' readback: the largest displayed picture (the screen).
constexpr uint32_t kScreenCaptureWidth = 1920;
constexpr uint32_t kScreenCaptureHeight = 1080;
constexpr uint32_t kRangeMaxBytes = 65536;
constexpr uint32_t kAv1HeadBytes = 1024;
constexpr uint32_t kOpenFilePumpBudget = 16;
constexpr uint32_t kOpenHttpPumpBudget = 4;
constexpr uint32_t kLargestReorder = 15;
constexpr uint32_t kTitleBytes = 96;
constexpr uint32_t kSnapshotTitleBytes = 255;  // 254 bytes and the NUL
constexpr uint32_t kUrlBytes = 8192;
constexpr uint64_t kBitstreamMost = 256ull << 20;  // the decoder's largest buffer
constexpr uint32_t kFrameRingSlots = 64;
// The worker's set-up (decoders, sink, effects) before it reports ready.
constexpr int64_t kWorkerReadyWait = 100000000;  // 10 s
constexpr uint64_t kStatusArenaBytes = 4194304;
constexpr float kStrengthMost = 1.0f;
constexpr int64_t kPaceSpinLargestUs = 2000;

// Module i of the arena table is bit 1 << i: voice, overlays, subtitles,
// upscaling, chapters, telemetry.
constexpr uint32_t kModuleVoice = 0;
constexpr uint32_t kModuleOverlays = 1;
constexpr uint32_t kModuleSubtitles = 2;
constexpr uint32_t kModuleChapters = 4;
constexpr uint32_t kModuleTelemetry = 5;

// Stores detail and stage, and answers false: the one way a step fails.
bool fail(PlayerSession* s, uint32_t stage, uint32_t detail) {
  player_set_failure(s, stage, detail);
  return false;
}

void record_timing(PlayerSession* s, uint32_t step) {
  s->open_timings.steps[step] = engine_clock_now(s) - s->open_timings.start;
}

// The open's waits for bytes sleep until the source has news, bounded:
// the file source on its completion port, the HTTP source (whose transport
// thread signals nothing the open could wait on) a millisecond at a time.
// Yielding instead spun a core for as long as a read took.
constexpr uint32_t kSourceWaitMs = 10;

void wait_active_source(PlayerSession* s) {
  if (s->active_source == &s->file_source) {
    platform::windows::Win32IocpBlockSource* file = &s->file_source;
    if (platform::windows::iocp_block_source_pump(file, kOpenFilePumpBudget) != 0) return;
    if (file->reads_in_flight != 0) {
      platform::windows::iocp_take_completion(file, kSourceWaitMs);
      return;
    }
  } else if (s->active_source == &s->http_source) {
    platform::windows::http_block_source_pump(&s->http_source, kOpenHttpPumpBudget);
  }
  platform::thread_sleep_ms(1);
}

// The reader's pump for the embedded text tracks' header wait.
void wait_for_source(void* context) { wait_active_source(static_cast<PlayerSession*>(context)); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool starts_without_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (ascii_lower(*text) != *prefix) return false;
  }
  return true;
}

// Copies at most `capacity` - 1 bytes and the NUL, cut before a split UTF-8
// sequence; empty when the text is not UTF-8.
uint64_t copy_utf8(const char* text, uint64_t length, char* out, uint64_t capacity) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  core::TextView view = core::text_view(text, length);
  while (view.size != 0) {
    uint32_t code = 0;
    if (!core::utf8_decode_next(&view, &code)) return 0;
  }
  const uint64_t n = length < capacity - 1 ? length : capacity - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  core::text_truncate_utf8(out, n + 1);
  return std::strlen(out);
}

// A block-source range read with its bounded poll; the bytes go to `out`.
bool read_source_range(PlayerSession* s, uint64_t offset, uint32_t length, uint8_t* out) {
  platform::IBlockSource* source = s->active_source;
  platform::BlockTicket ticket = platform::block_ticket_none();
  const int64_t deadline = platform::clock_now_100ns() + kRangeWait;
  platform::BlockStatus requested = source->request(offset, length, &ticket);
  while (requested == platform::kBlockBusy && platform::clock_now_100ns() < deadline) {
    wait_active_source(s);
    requested = source->request(offset, length, &ticket);
  }
  if (requested != platform::kBlockPending && requested != platform::kBlockReady) return false;
  platform::BlockView view = platform::block_view_none();
  platform::BlockStatus polled = source->poll(ticket, &view);
  while (polled == platform::kBlockPending && platform::clock_now_100ns() < deadline) {
    wait_active_source(s);
    polled = source->poll(ticket, &view);
  }
  const bool ready = polled == platform::kBlockReady && view.data != nullptr && offset >= view.offset &&
                     offset - view.offset + length <= view.bytes;
  if (ready) std::memcpy(out, view.data + (offset - view.offset), length);
  source->release(ticket);
  return ready;
}

// ---- Steps 4 and 5: arenas ----

bool commit_arenas(PlayerSession* s) {
  const uint64_t budget = core::engine_arena_bytes(s->config.module_mask);
  for (uint32_t i = 0; i < kModuleArenas; ++i) {
    core::arena_release(&s->module_arenas[i]);
    s->module_active[i] = 0;
  }
  // With a warm holder `main_arena` is its arena: one of the size asked
  // for is reset and kept for the next file.
  core::Arena* arena = s->main_arena;
  if (arena->base != nullptr && arena->capacity == budget) {
    if (!core::arena_reset(arena)) return false;
    warm_session_arena_kept(s);
  } else {
    if (arena->base != nullptr && !core::arena_release(arena)) return false;
    if (!core::arena_init(arena, int64_t(budget))) return false;
  }
  for (uint32_t i = 0; i < kModuleArenas; ++i) {
    const uint32_t bit = 1u << i;
    const core::ModuleBudgetRow* row = core::module_budget_row(bit);
    if ((s->config.module_mask & bit) == 0 || row == nullptr || row->bytes == 0) continue;
    void* memory = core::arena_alloc(arena, row->bytes, kModuleArenaAlignment);
    if (memory == nullptr || !core::arena_init_external(&s->module_arenas[i], memory, row->bytes)) return false;
    s->module_active[i] = 1;
  }
  return true;
}

core::Arena* module_arena(PlayerSession* s, uint32_t i) {
  return s->module_active[i] != 0 ? &s->module_arenas[i] : nullptr;
}

// ---- Step 6: the block source ----

bool open_source(PlayerSession* s, const char* path) {
  if (!player_path_is_url(path)) {
    s->source_kind = 0;
    const platform::windows::IocpBlockSourceConfig c = platform::windows::iocp_block_source_player_config();
    if (platform::windows::iocp_block_source_open(&s->file_source, path, s->main_arena, &c) !=
        platform::windows::kIocpOpened) {
      return fail(s, core::kPlayerStageOpenSource, platform::hresult_from_win32(s->file_source.last_error));
    }
    s->active_source = &s->file_source;
    return true;
  }
  s->source_kind = 1;
  // The HTTP source speaks the scheme in lower case only.
  char url[kUrlBytes];
  const uint64_t length = std::strlen(path);
  if (length >= sizeof url) return fail(s, core::kPlayerStageOpenSource, platform::hresult_from_win32(206));
  std::memcpy(url, path, length + 1);
  for (uint64_t i = 0; i < length && url[i] != ':'; ++i) url[i] = ascii_lower(url[i]);
  const platform::windows::HttpBlockSourceConfig c = platform::windows::http_block_source_player_config(
      s->config.http_cache_bytes, s->config.http_extra_headers, s->config.open_cancel_flag);
  const uint8_t opened = platform::windows::http_block_source_open(&s->http_source, url, s->main_arena, &c);
  if (opened == platform::windows::kHttpCancelled) return fail(s, core::kPlayerStageOpenSource, kOpenCancelled);
  if (opened != platform::windows::kHttpOpened) {
    const uint32_t status = s->http_source.last_http_status;
    return fail(s, core::kPlayerStageOpenSource,
                status >= 300 ? status : platform::hresult_from_win32(s->http_source.last_error));
  }
  s->active_source = &s->http_source;
  return true;
}

// ---- Step 7: resume look-up ----

void look_up_resume(PlayerSession* s, const char* path) { player_resume_lookup(s, path); }

// ---- Step 11: header wait ----

bool wait_header(PlayerSession* s) {
  const int64_t deadline = platform::clock_now_100ns() + kHeaderWait;
  while (!input::container_header_ready(&s->reader) && platform::clock_now_100ns() < deadline) {
    if (s->config.open_cancel_flag != nullptr && s->config.open_cancel_flag->load(std::memory_order_acquire) != 0) {
      return fail(s, core::kPlayerStageOpenSource, kOpenCancelled);
    }
    const input::ReaderStepResult r = input::container_start(&s->reader, &s->rings.samples);
    if (r == input::kStepEnd || r == input::kStepFailed) {
      if (input::container_header_ready(&s->reader)) break;
      return fail(s, core::kPlayerStageContainerHeader, input::container_error(&s->reader, nullptr, nullptr));
    }
    if (r == input::kStepWaiting || r == input::kStepLater) wait_active_source(s);
  }
  if (!input::container_header_ready(&s->reader)) return fail(s, core::kPlayerStageContainerHeader, 0);
  return true;
}

// ---- Step 12: the track table ----

bool generic_name(const char* name) {
  return std::strstr(name, "andler") != nullptr || std::strstr(name, "Media") != nullptr ||
         std::strstr(name, "ISO") != nullptr;
}

// A null code (none asked for) is the empty one.
void normalise_language(const char* code, char out[4]) {
  if (code == nullptr) code = "";
  uint64_t length = 0;
  while (length < 3 && code[length] != '\0') ++length;
  const voice::LanguageCode normal = voice::language_code_normalise(core::text_view(code, length));
  std::memcpy(out, normal.code, 4);
}

bool av1_decoder_available() {
  // Probed once per process: creating the platform decoder is costly.
  static std::atomic<uint8_t> cached{0};  // 0 not probed, 1 missing, 2 available
  uint8_t known = cached.load(std::memory_order_acquire);
  if (known == 0) {
    known = video::mf_video_decoder_available(platform::kMfFourccAv1) != 0 ? 2 : 1;
    cached.store(known, std::memory_order_release);
  }
  return known == 2;
}

bool video_codec_playable(uint8_t codec) {
  return codec == input::kCodecH264 || codec == input::kCodecHevc ||
         (codec == input::kCodecAv1 && av1_decoder_available());
}

void build_track_table(PlayerSession* s, int32_t* chosen_video) {
  input::ContainerReader* reader = &s->reader;
  const uint32_t count = input::container_track_count(reader);
  *chosen_video = -1;
  s->track_count = 0;
  s->audio.candidates.count = 0;
  for (uint32_t i = 0; i < count && s->track_count < kPlayerTrackEntries; ++i) {
    const input::TrackInfo* t = input::container_track(reader, i);
    if (t == nullptr) continue;
    const uint32_t n = s->track_count++;
    PlayerTrackEntry& e = s->tracks[n];
    std::memset(&e, 0, sizeof e);
    s->track_reader_index[n] = uint8_t(i);
    e.id = t->track_id;
    e.kind = t->kind;
    e.codec = t->codec;
    e.fourcc = t->sample_entry;
    normalise_language(t->language, e.language);
    if (!generic_name(t->name)) copy_utf8(t->name, strnlen(t->name, sizeof t->name), e.name, sizeof e.name);
    e.channels = t->channels;
    e.rate = t->sample_rate;
    e.width = t->width;
    e.height = t->height;
    e.value = t->alternate_group;
    e.is_default = t->enabled;
    e.status = t->refusal != 0 ? kTrackRefusedByReader : kTrackNotUsed;
    if (t->refusal != 0) continue;
    if (t->kind == input::kTrackVideo && video_codec_playable(t->codec)) {
      if (*chosen_video < 0) {
        *chosen_video = int32_t(n);
      } else if (t->enabled != 0 && s->tracks[*chosen_video].is_default == 0) {
        s->tracks[*chosen_video].status = kTrackLostToOther;
        input::container_enable_track(reader, s->track_reader_index[*chosen_video], false);
        *chosen_video = int32_t(n);
      } else {
        e.status = kTrackLostToOther;
        input::container_enable_track(reader, i, false);
      }
    } else if (t->kind == input::kTrackAudio && (t->codec == input::kCodecAac || t->codec == input::kCodecOpus) &&
               s->audio.candidates.count < kAudioCandidateSlots) {
      const uint32_t c = s->audio.candidates.count++;
      s->audio.candidates.track[c] = *t;
      s->audio.candidates.reader_index[c] = i;
      e.index = uint8_t(c);
      input::container_enable_track(reader, i, false);
    } else if (t->kind == input::kTrackText) {
      e.status = kTrackUsable;
    }
  }
  if (*chosen_video >= 0) {
    const uint32_t v = uint32_t(*chosen_video);
    s->tracks[v].status = kTrackUsable;
    s->video_track = *input::container_track(reader, s->track_reader_index[v]);
    s->video_reader_track = s->track_reader_index[v];
  }
}

// Track-table entry of a candidate's audio, or kPlayerTrackEntries.
uint32_t entry_of_candidate(const PlayerSession* s, uint32_t candidate) {
  for (uint32_t i = 0; i < s->track_count; ++i) {
    if (s->tracks[i].kind == input::kTrackAudio && s->tracks[i].index == candidate &&
        s->tracks[i].id == s->audio.candidates.track[candidate].track_id) {
      return i;
    }
  }
  return kPlayerTrackEntries;
}

// ---- Step 15: the audio choice ----

struct AudioRank {
  uint8_t from_resume;
  uint8_t language;
  uint8_t is_default;
};

bool ranks_above(const AudioRank& a, const AudioRank& b) {
  if (a.from_resume != b.from_resume) return a.from_resume > b.from_resume;
  if (a.language != b.language) return a.language > b.language;
  return a.is_default > b.is_default;
}

void choose_audio(PlayerSession* s) {
  char preferred[4];
  normalise_language(s->config.audio_language, preferred);
  int32_t chosen = -1;
  int32_t refused = -1;
  AudioRank best{0, 0, 0};
  for (uint32_t c = 0; c < s->audio.candidates.count; ++c) {
    const uint32_t entry = entry_of_candidate(s, c);
    if (entry == kPlayerTrackEntries || s->tracks[entry].status == kTrackRefusedByReader) continue;
    const input::TrackInfo& t = s->audio.candidates.track[c];
    uint32_t channels = t.channels;
    bool accepted = false;
    if (t.codec == input::kCodecOpus) {
      accepted = channels == 1 || channels == 2;
    } else {
      // The channel count comes from the AudioSpecificConfig: sample
      // entries often say 2 whatever the stream carries.
      audio::AacConfig config;
      uint32_t length = 0;
      accepted = player_read_config_ranges(s, &t, false, s->audio.candidates.config[c], &length) &&
                 audio::aac_config_parse(s->audio.candidates.config[c], length, &config) == audio::kAacConfigPlayable &&
                 config.channels <= 6;
      s->audio.candidates.config_length[c] = length;
      channels = config.channels;
      if (length == 0) channels = t.channels;
    }
    if (!accepted) {
      if (refused < 0) refused = int32_t(c);
      continue;
    }
    s->tracks[entry].status = kTrackUsable;
    s->tracks[entry].channels = channels;
    const AudioRank rank{
        uint8_t(s->resume_found != 0 && s->resume_entry.audio_track_id != 0 && s->resume_entry.audio_track_id == t.track_id),
        uint8_t(preferred[0] != '\0' && std::memcmp(preferred, s->tracks[entry].language, 4) == 0),
        uint8_t(t.enabled != 0)};
    if (chosen < 0 || ranks_above(rank, best)) {
      chosen = int32_t(c);
      best = rank;
    }
  }
  const int32_t kept = chosen >= 0 ? chosen : refused;
  if (kept < 0) return;
  const uint32_t c = uint32_t(kept);
  s->audio_track = s->audio.candidates.track[c];
  static_assert(sizeof s->audio_config == sizeof s->audio.candidates.config[c]);
  std::memcpy(s->audio_config, s->audio.candidates.config[c], sizeof s->audio_config);
  s->audio_config_length = s->audio.candidates.config_length[c];
  if (chosen < 0) return;
  s->audio_from_resume = best.from_resume;
  s->audio.candidates.chosen = c;
  s->audio.candidates.chosen_id = s->audio_track.track_id;
  s->current_audio_track_id = s->audio_track.track_id;
  s->audio_present = 1;
  const uint32_t entry = entry_of_candidate(s, c);
  input::container_enable_track(&s->reader, s->track_reader_index[entry], true);
}

// ---- Step 16: the video set-up ----

// Without a configuration record (Matroska without CodecPrivate) the
// sequence header of the first sync sample, where decoding starts, says
// what the record would have; it leads the key frame's OBUs.
bool av1_record_in_band(PlayerSession* s, uint8_t record[4]) {
  const int32_t sync = input::container_sync_sample_index(&s->reader, s->video_reader_track, 0);
  input::SampleLocation where{};
  if (!input::container_sample_info(&s->reader, s->video_reader_track, sync > 0 ? uint32_t(sync) : 0, &where)) {
    return false;
  }
  uint8_t head[kAv1HeadBytes];
  const uint32_t size = where.size < sizeof head ? where.size : uint32_t(sizeof head);
  return size != 0 && read_source_range(s, where.position, size, head) &&
         video::av1_record_from_sequence_header(head, size, record);
}

bool av1_setup(PlayerSession* s, VideoSetup* v, uint32_t* bitstream_colour) {
  const input::TrackInfo& t = s->video_track;
  uint8_t record[4] = {0, 0, 0, 0};
  if (t.config_size >= 4) {
    if (!read_source_range(s, t.config_offset, 4, record)) return false;
  } else if (!av1_record_in_band(s, record)) {
    return false;
  }
  // marker and version 1; profile 0; 4:2:0 at 8 or 10 bits (twelve-bit and
  // monochrome clear, both subsampling bits set).
  if (record[0] != 0x81 || record[1] >= 0x20 || (record[2] & 0x3C) != 0x0C) return false;
  v->coded_width = (uint32_t(t.width) + 1u) & ~1u;
  v->coded_height = (uint32_t(t.height) + 1u) & ~1u;
  s->ten_bit = (record[2] >> 6) & 1;
  v->visible_right = t.width;
  v->visible_bottom = t.height;
  v->reference_frames = 8;
  v->reorder_depth = 0;
  *bitstream_colour = video::colour_description_pack(2, 2, 2, 0);
  return v->coded_width != 0 && v->coded_height != 0;
}

bool h264_setup(PlayerSession* s, VideoSetup* v, uint32_t* bitstream_colour, uint64_t* sar) {
  const video::H264Sps* sps = video::h264_parser_first_sps(s->h264_parser);
  if (sps == nullptr) return false;
  v->coded_width = sps->coded_width;
  v->coded_height = sps->coded_height;
  v->visible_left = sps->crop_left;
  v->visible_top = sps->crop_top;
  v->visible_right = sps->crop_right;
  v->visible_bottom = sps->crop_bottom;
  *sar = uint64_t(sps->sar_width) | uint64_t(sps->sar_height) << 32;
  *bitstream_colour = video::colour_description_pack(sps->colour_primaries, sps->transfer_characteristics,
                                                     sps->matrix_coefficients, sps->video_full_range_flag);
  v->reference_frames = sps->max_num_ref_frames < 1 ? 1 : sps->max_num_ref_frames;
  v->reorder_depth = sps->max_num_reorder_frames > 14 ? 14 : sps->max_num_reorder_frames;
  return true;
}

bool hevc_setup(PlayerSession* s, VideoSetup* v, uint32_t* bitstream_colour, uint64_t* sar) {
  const video::HevcSps* sps = video::hevc_parser_first_sps(s->hevc_parser);
  if (sps == nullptr) return false;
  v->coded_width = sps->pic_width_in_luma_samples;
  v->coded_height = sps->pic_height_in_luma_samples;
  v->visible_left = sps->crop_left;
  v->visible_top = sps->crop_top;
  v->visible_right = sps->crop_right;
  v->visible_bottom = sps->crop_bottom;
  *sar = uint64_t(sps->sar_width) | uint64_t(sps->sar_height) << 32;
  *bitstream_colour = video::colour_description_pack(sps->colour_primaries, sps->transfer_characteristics,
                                                     sps->matrix_coeffs, sps->video_full_range_flag);
  s->ten_bit = sps->bit_depth_luma_minus8 == 2 ? 1 : 0;
  v->reference_frames = uint32_t(sps->sps_max_dec_pic_buffering_minus1) + 1;  // the buffer's size
  v->reorder_depth = sps->sps_max_num_reorder_pics;
  return true;
}

uint32_t clamp_side(uint64_t value) {
  if (value < 1) return 1;
  return value > 16384 ? 16384u : uint32_t(value);
}

bool setup_video(PlayerSession* s) {
  VideoSetup* v = &s->video_setup;
  uint32_t bitstream = video::colour_description_pack(2, 2, 2, 0);
  uint64_t sar = 0;
  bool ok = false;
  if (s->av1_stream != 0) {
    ok = av1_setup(s, v, &bitstream);
  } else if (s->h264_parser != nullptr) {
    ok = h264_setup(s, v, &bitstream, &sar);
  } else {
    ok = hevc_setup(s, v, &bitstream, &sar);
  }
  if (!ok) return fail(s, core::kPlayerStageVideoConfiguration, 0);
  if (v->visible_right == 0 || v->visible_right > v->coded_width) v->visible_right = v->coded_width;
  if (v->visible_bottom == 0 || v->visible_bottom > v->coded_height) v->visible_bottom = v->coded_height;
  const uint32_t visible_width = v->visible_right - v->visible_left;
  const uint32_t visible_height = v->visible_bottom - v->visible_top;

  // Container values above 255 count as unspecified.
  input::TrackInfo container = s->video_track;
  if (container.colour_primaries > 255) container.colour_primaries = 2;
  if (container.transfer_characteristics > 255) container.transfer_characteristics = 2;
  if (container.matrix_coefficients > 255) container.matrix_coefficients = 2;
  v->colour = video::colour_description_merge(container, bitstream, visible_height);
  if (s->av1_stream != 0) s->video_colour = v->colour;

  const uint64_t container_aspect = pixel_aspect_reduce(uint64_t(s->video_track.sar_num) |
                                                        uint64_t(s->video_track.sar_den) << 32);
  const uint64_t bitstream_aspect = pixel_aspect_reduce(sar);
  const auto square = [](uint64_t packed) { return uint32_t(packed) == uint32_t(packed >> 32); };
  uint64_t aspect = 1 | 1ull << 32;
  v->aspect_source = 0;
  if (!square(container_aspect)) {
    aspect = container_aspect;
    v->aspect_source = 2;
  } else if (!square(bitstream_aspect)) {
    aspect = bitstream_aspect;
    v->aspect_source = 1;
  }
  v->aspect_w = uint32_t(aspect);
  v->aspect_h = uint32_t(aspect >> 32);
  v->display_width = visible_width;
  v->display_height = visible_height;
  if (v->aspect_w < v->aspect_h) {
    v->display_height = clamp_side((uint64_t(visible_height) * v->aspect_h + v->aspect_w / 2) / v->aspect_w);
  } else if (v->aspect_w > v->aspect_h) {
    v->display_width = clamp_side((uint64_t(visible_width) * v->aspect_w + v->aspect_h / 2) / v->aspect_h);
  }
  const uint32_t matrix = v->colour & 0xFF;
  if (matrix != 1 && matrix != 5 && matrix != 6 && matrix != 9) {
    return fail(s, core::kPlayerStageVideoConfiguration, 0);
  }
  s->coded_width = uint16_t(v->coded_width);
  s->coded_height = uint16_t(v->coded_height);
  s->display_width = v->display_width;
  s->display_height = v->display_height;
  return true;
}

// ---- Step 18: the window size ----

platform::WindowSystem* window_system_of(PlayerSession* s) {
  if (s->view.win.system == nullptr) s->view.win.system = render::window_process_system();
  return s->view.win.system;
}

void choose_window_size(PlayerSession* s) {
  VideoSetup* v = &s->video_setup;
  // The screen the window opens on (the headless one is 1920 x 1080).
  uint32_t screen_width = 1920, screen_height = 1080;
  if (platform::WindowSystem* system = window_system_of(s)) {
    const platform::WindowRect r = platform::window_virtual_screen(system);
    if (r.right > r.left && r.bottom > r.top) {
      screen_width = uint32_t(r.right - r.left);
      screen_height = uint32_t(r.bottom - r.top);
    }
  }
  if (s->audio_only != 0) {
    v->window_width = 960;
    v->window_height = 540;
    return;
  }
  // The orientation itself is the view's (taken once the presenter is
  // made, take_orientation); a quarter turn swaps the sides here.
  const input::TrackInfo& t = s->video_track;
  const bool quarter_turn = t.matrix_a == 0 && t.matrix_d == 0 && t.matrix_b != 0 && t.matrix_c != 0;
  const uint64_t source_w = quarter_turn ? v->display_height : v->display_width;
  const uint64_t source_h = quarter_turn ? v->display_width : v->display_height;
  const uint64_t screen_w = screen_width > 1280 ? screen_width : 1280;
  const uint64_t screen_h = screen_height > 720 ? screen_height : 720;
  uint64_t width = source_w;
  if (width < 640) width = 640;
  if (width > screen_w * 3 / 4) width = screen_w * 3 / 4;
  uint64_t height = source_w != 0 ? width * source_h / source_w : 0;
  if (height > screen_h * 3 / 4) {
    width = width * (screen_h * 3 / 4) / height;
    height = screen_h * 3 / 4;
  }
  v->window_width = uint32_t(width);
  v->window_height = uint32_t(height);
}

// The view shows the picture as the track's display matrix turns or
// mirrors it (a phone's upright recording is stored on its side). The
// reader keeps each matrix entry as a class byte: 1, 255 (-1), 0, or 2 for
// any other value, which no valid orientation holds; an invalid matrix
// leaves the picture as stored.
void take_orientation(PlayerSession* s) {
  const input::TrackInfo& t = s->video_track;
  const int8_t matrix[4] = {int8_t(t.matrix_a), int8_t(t.matrix_b), int8_t(t.matrix_c), int8_t(t.matrix_d)};
  render::view_init_orientation(&s->view, s->audio_only != 0 ? nullptr : matrix);
}

// ---- Step 23: the audio format ----

void decide_audio_state(PlayerSession* s) {
  const input::TrackInfo t = s->audio_track;
  if (t.track_id == 0) return;
  bool ok = false;
  uint32_t channels = 0;
  uint32_t layout = 0;
  if (t.codec == input::kCodecAac) {
    audio::AacConfig config;
    ok = audio::aac_config_parse(s->audio_config, s->audio_config_length, &config) == audio::kAacConfigPlayable;
    channels = config.channels;
    layout = config.channel_mask;
    // A refused stream stops the parse before its channels: the notice
    // names those of its channel configuration.
    if (channels == 0) channels = audio::aac_configuration_channels(config.channel_configuration);
  } else {
    channels = t.channels;
    layout = channels == 1 ? 4 : 3;
    ok = channels == 1 || channels == 2;
  }
  s->audio_channels = channels;
  s->audio_layout = layout;
  s->audio_state_track_id = t.track_id;
  if (!ok || channels >= 7 || channels == 0) {
    s->audio_state = 2;
    s->audio_error = kAudioCannotPlay;
    s->audio_present = 0;
    input::track_info_construct_array(&s->audio_track, 1);
    s->audio_track.codec = t.codec;  // kept so that the notice can name the codec
    return;
  }
  s->audio_state = 1;
}

// ---- Step 26: subtitles ----

constexpr char kBuiltinSubtitles[] =
    "WEBVTT\n\n"
    "00:00.100 --> 00:01.300\nThe quiet between the frames.\n\n"
    "00:01.400 --> 00:02.200\n\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9 \xC2\xB7 "
    "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xC2\xB7 \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D"
    "\xE0\xA4\xA6\xE0\xA5\x80\n\n"
    "00:02.300 --> 00:03.100\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC2\xB7 \xE4\xB8\xAD\xE6\x96\x87 \xC2\xB7 "
    "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2\n";
static_assert(sizeof kBuiltinSubtitles - 1 == 196);

constexpr uint32_t kStressCues = 60;
constexpr uint32_t kStressCharacters = 70;

// "WEBVTT\n\n", then 60 cues of 50 ms, each "字幕 " and 70 characters.
core::TextView stress_subtitles(core::Arena* arena) {
  const uint64_t capacity = 8 + kStressCues * (32 + 7 + kStressCharacters * 3 + 2);
  auto* text = static_cast<char*>(core::arena_alloc(arena, capacity, 64));
  if (text == nullptr) return core::text_view(nullptr, 0);
  uint64_t at = 0;
  std::memcpy(text, "WEBVTT\n\n", 8);
  at = 8;
  for (uint32_t i = 0; i < kStressCues; ++i) {
    const uint32_t from = i * 50;
    const uint32_t to = from + 50;
    at += uint64_t(std::snprintf(text + at, capacity - at, "00:%02u.%03u --> 00:%02u.%03u\n", from / 1000,
                                 from % 1000, to / 1000, to % 1000));
    std::memcpy(text + at, "\xE5\xAD\x97\xE5\xB9\x95 ", 7);
    at += 7;
    for (uint32_t j = 0; j < kStressCharacters; ++j) {
      at += core::utf8_write_code_point(0x6000 + kStressCharacters * i + j, reinterpret_cast<uint8_t*>(text + at));
    }
    text[at++] = '\n';
    text[at++] = '\n';
  }
  return core::text_view(text, at);
}

// The sidecar file's bytes in the subtitle arena; the error code on failure.
core::TextView read_sidecar(PlayerSession* s, const char* path, core::Arena* arena) {
  int32_t fd = -1;
  uint32_t os_error = 0;
  if (!platform::files_open_read(path, &fd, &os_error)) {
    s->subtitle_error = platform::hresult_from_win32(os_error);
    return core::text_view(nullptr, 0);
  }
  uint64_t size = 0;
  core::TextView text = core::text_view(nullptr, 0);
  if (!platform::files_size(fd, &size, &os_error)) {
    s->subtitle_error = platform::hresult_from_win32(os_error);
  } else if (size == 0 || size > kSidecarMaxBytes) {
    s->subtitle_error = kSubtitleFileSize;
  } else {
    auto* bytes = static_cast<char*>(core::arena_alloc(arena, size, 64));
    uint64_t got = 0;
    if (bytes == nullptr || !platform::files_read_at(fd, 0, bytes, size, &got, &os_error) || got != size) {
      s->subtitle_error = kSubtitleReadFailed;
    } else {
      text = core::text_view(bytes, size);
    }
  }
  platform::files_close(fd, &os_error);
  return text;
}

// The language between the last two dots of the file name ("film.en.srt": en).
void language_from_path(const char* path, char out[4]) {
  std::memset(out, 0, 4);
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  const char* last = std::strrchr(name, '.');
  if (last == nullptr) return;
  const char* before = nullptr;
  for (const char* p = name; p < last; ++p) {
    if (*p == '.') before = p;
  }
  if (before == nullptr) return;
  const uint64_t length = uint64_t(last - before - 1);
  if (length < 2 || length > 3) return;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = before[1 + i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
  }
  char code[4] = {0, 0, 0, 0};
  std::memcpy(code, before + 1, length);
  normalise_language(code, out);
}

void add_sidecar_entry(PlayerSession* s, const char* path, uint32_t source) {
  if (s->track_count >= kPlayerTrackEntries) return;
  const uint32_t n = s->track_count++;
  PlayerTrackEntry& e = s->tracks[n];
  std::memset(&e, 0, sizeof e);
  s->track_reader_index[n] = kSidecarReaderIndex;
  e.kind = input::kTrackText;
  e.codec = input::kCodecText;
  e.is_default = 1;
  e.status = kTrackUsable;
  e.index = uint8_t(source);
  if (s->config.subtitle_file_language != nullptr && s->config.subtitle_file_language[0] != '\0') {
    normalise_language(s->config.subtitle_file_language, e.language);
  } else if (path != nullptr) {
    language_from_path(path, e.language);
  }
}

void open_subtitles(PlayerSession* s, const char* path) {
  s->embedded_subtitles_read = 0;
  s->subtitle_prepared = 0;
  core::Arena* arena = module_arena(s, kModuleSubtitles);
  if (arena == nullptr) return;
  core::TextView sources[subtitles::kSubtitleMaxTracks];
  uint32_t count = 0;
  const char* sidecar_path = nullptr;
  core::TextView sidecar = core::text_view(nullptr, 0);
  bool asked = true;
  if (s->config.builtin_captions != 0) {
    sidecar = core::text_view(kBuiltinSubtitles, sizeof kBuiltinSubtitles - 1);
  } else if (s->config.overflow_captions != 0) {
    sidecar = stress_subtitles(arena);
    if (sidecar.size == 0) s->subtitle_error = kSubtitleReadFailed;
  } else if (s->config.subtitle_path != nullptr && s->config.subtitle_path[0] != '\0') {
    sidecar_path = s->config.subtitle_path;
    sidecar = read_sidecar(s, sidecar_path, arena);
  } else {
    asked = false;
  }
  if (asked) s->subtitle_state = 3;
  if (sidecar.size != 0) {
    add_sidecar_entry(s, sidecar_path, count);
    sources[count++] = sidecar;
  }
  const int64_t reading = engine_clock_now(s);
  for (uint32_t i = 0; i < s->track_count && count < subtitles::kSubtitleMaxTracks; ++i) {
    PlayerTrackEntry& e = s->tracks[i];
    if (e.kind != input::kTrackText || e.status != kTrackUsable || s->track_reader_index[i] == kSidecarReaderIndex) {
      continue;
    }
    // Over HTTP the samples would cost a request each.
    const core::TextView text =
        s->source_kind != 0 ? core::text_view(nullptr, 0)
                            : subtitles::text_track_to_webvtt(&s->reader, &s->rings.samples, wait_for_source, s,
                                                              path, s->track_reader_index[i], arena);
    if (text.size == 0) {
      e.status = kTrackNotUsed;
      continue;
    }
    e.index = uint8_t(count);
    sources[count++] = text;
  }
  s->embedded_subtitles_read = engine_clock_now(s) - reading;
  s->subtitle_source_count = count;
  if (count == 0) return;
  const int64_t preparing = engine_clock_now(s);
  subtitles::subtitle_cue_list_init(&s->cues, 0);
  if (!subtitles::subtitle_cues_load(&s->cues, arena, sources, count)) {
    s->subtitle_error = kSubtitleCuesFailed;
    return;
  }
  const int64_t indexing = engine_clock_now(s);
  if (!subtitles::cue_index_build(&s->cue_index, arena, &s->cues)) {
    s->subtitle_error = kSubtitleCuesFailed;
    return;
  }
  s->cue_index_built = engine_clock_now(s) - indexing;
  // Without its concept index a search by meaning finds nothing; the
  // subtitles still show.
  voice::concept_index_build(&s->concept_index, arena, &s->cue_index);
  // The presenter exists by now (create_presenter runs first); without its
  // subtitle renderer no cue is ever drawn, so a failure leaves the state
  // "disabled" with the presenter's HRESULT as the native code.
  if (!render::presenter_enable_subtitles(&s->view, arena, &s->cues)) {
    const int32_t hr = s->view.last_hresult;
    s->subtitle_error = hr != 0 ? uint32_t(hr) : platform::kHrFail;
    return;
  }
  s->subtitle_prepared = engine_clock_now(s) - preparing;
  s->subtitle_state = 1;

  char preferred[4];
  normalise_language(s->config.subtitle_language, preferred);
  int32_t chosen = -1;
  for (uint32_t pass = 0; pass < 2 && chosen < 0; ++pass) {
    for (uint32_t i = 0; i < s->track_count && chosen < 0; ++i) {
      const PlayerTrackEntry& e = s->tracks[i];
      if (e.kind != input::kTrackText || e.status != kTrackUsable) continue;
      const bool match = pass == 0 ? (preferred[0] != '\0' && std::memcmp(preferred, e.language, 4) == 0)
                                   : e.is_default != 0;
      if (match) chosen = int32_t(i);
    }
  }
  uint32_t chosen_id = chosen >= 0 ? s->tracks[chosen].id : kResumeSubtitlesOff;
  // A sidecar given for this open is what the user asked for now: it is
  // shown whatever the resume entry says, whose choice (a track id, or
  // subtitles off) was made among the container's own text tracks.
  int32_t sidecar_entry = -1;
  for (uint32_t i = 0; i < s->track_count && sidecar_entry < 0; ++i) {
    if (s->track_reader_index[i] == kSidecarReaderIndex && s->tracks[i].status == kTrackUsable) {
      sidecar_entry = int32_t(i);
    }
  }
  if (sidecar_entry >= 0 && s->resume_found != 0) {
    chosen = sidecar_entry;
    chosen_id = s->tracks[chosen].id;
  } else if (s->resume_found != 0) {
    const uint32_t wanted = s->resume_entry.subtitle_track_id;
    if (wanted == kResumeSubtitlesOff) {
      chosen = -1;
      chosen_id = kResumeSubtitlesOff;
      s->subtitles_from_resume = 1;
    } else {
      for (uint32_t i = 0; i < s->track_count; ++i) {
        const PlayerTrackEntry& e = s->tracks[i];
        if (e.kind == input::kTrackText && e.status == kTrackUsable && e.id == wanted && wanted != 0) {
          chosen = int32_t(i);
          chosen_id = wanted;
          s->subtitles_from_resume = 1;
          break;
        }
      }
    }
  }
  s->shown_source_mask = chosen >= 0 ? 1u << s->tracks[chosen].index : 0;
  s->cues.track_mask.store(s->shown_source_mask, std::memory_order_relaxed);
  s->subtitle_track_id = chosen_id;
  s->subtitle_track_id_copy = chosen_id;
}

// ---- Step 29: the GPU decoder ----

bool configure_decoder(PlayerSession* s, const uint8_t* parameter_sets, uint32_t parameter_bytes) {
  const VideoSetup& v = s->video_setup;
  video::GpuDecoderConfig c = s->gpu_decoder_in_use->config;
  c.kind = s->av1_stream != 0 ? video::kGpuKindUpload : (s->hevc_stream != 0 ? video::kGpuKindHevc : video::kGpuKindH264);
  c.coded_width = uint16_t(v.coded_width);
  c.coded_height = uint16_t(v.coded_height);
  c.surface_count = v.surfaces;
  c.ten_bit = s->ten_bit;
  // The presenter drops a picture the clock has passed: the worker leaves
  // such a picture undecoded when nothing references it.
  s->skip_behind.store(1, std::memory_order_relaxed);
  uint64_t largest = s->video_track.max_sample_size;
  if (largest == 0) largest = s->active_source->max_request();
  // A huge (or corrupt) largest sample fails the configuration instead of
  // wrapping to a small buffer.
  uint32_t bytes = 0;
  if (!player_bitstream_buffer_bytes(largest, &bytes) || bytes > kBitstreamMost) {
    return fail(s, core::kPlayerStageGpuDecoder, platform::kHrInvalidArg);
  }
  c.bitstream_bytes = bytes;
  // The decoder lives on the presenter's device; the presentation fence
  // says when the presenter is done with a surface. The warm holder's
  // decoder is reused when that device and fence were kept, its
  // configuration matches and it flushes cleanly; otherwise it is made
  // again over the holder's 2 MiB decoder arena.
  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  render::PlayerView* view = &s->view;
  const bool reused = warm_session_decoder_reuse(s, view->core.device, view->core.fence, c);
  if (!reused) {
    if (decoder->open != 0 && video::gpu_decoder_reset(decoder) != video::kGpuOk) {
      return fail(s, core::kPlayerStageGpuDecoder, decoder->last_hresult);
    }
    core::Arena* arena = warm_session_decoder_arena(s);
    if (arena == nullptr) return fail(s, core::kPlayerStageGpuDecoder, platform::kHrOutOfMemory);
    if (video::gpu_decoder_configure(decoder, arena, view->core.device, view->core.fence, c) != video::kGpuOk) {
      return fail(s, core::kPlayerStageGpuDecoder, decoder->last_hresult);
    }
  }
  if (parameter_bytes != 0 &&
      video::gpu_decoder_set_parameter_sets(decoder, parameter_sets, parameter_bytes) != video::kGpuOk) {
    return fail(s, core::kPlayerStageGpuDecoder, decoder->last_hresult);
  }
  if (!render::presenter_register_decoder_surfaces(view, decoder)) {
    return fail(s, core::kPlayerStageGpuDecoder, uint32_t(view->last_hresult));
  }
  warm_session_decoder_configured(s, reused);
  return true;
}

// ---- Steps 20 and 21: the presenter ----

bool create_presenter(PlayerSession* s) {
  render::PlayerView* view = &s->view;
  const PlayerOpenConfig& c = s->config;
  const VideoSetup& v = s->video_setup;
  // No analysis switch is set here: each self-test that reads a picture's
  // analysis asks the view for one itself (selftest_scenarios.cpp).
  // The pace spin, at most 2 ms: how early a precise wait wakes to spin, and
  // the shortest precise wait that is slept rather than spun.
  const int64_t spin = c.pace_spin_us < kPaceSpinLargestUs ? int64_t(c.pace_spin_us) : kPaceSpinLargestUs;
  s->pace_spin_lead = spin * 10;
  s->pace_spin_limit = spin * 15;
  view->idle_interval = (c.wait_allowed != 0 && c.long_idle_wait != 0) ? 2500000 : 0;
  view->window_thread_mode = c.window_thread != 0 && c.parent_window == 0 ? 1 : 0;
  view->tracking_analysis = c.perception != 0 ? 1 : 0;
  view->win.host_parent = c.parent_window;
  view->offscreen = c.offscreen_width != 0 ? 1 : 0;
  view->offscreen_width = c.offscreen_width;
  view->offscreen_height = c.offscreen_height;
  view->output_format = c.offscreen_format <= 2 ? c.offscreen_format : 0;
  view->dock_enabled = (c.module_mask & (1u << kModuleOverlays)) != 0 ? 1 : 0;
  view->neural_enabled = (c.module_mask & 8u) != 0 ? 1 : 0;
  view->music_mode = s->audio_only;
  view->paused = s->paused;
  if (window_system_of(s) == nullptr) return fail(s, core::kPlayerStageRenderer, platform::kHrFail);
  const uint64_t aspect = uint64_t(v.aspect_w != 0 ? v.aspect_w : 1) | uint64_t(v.aspect_h != 0 ? v.aspect_h : 1) << 32;
  view->sample_aspect = aspect;
  const uint32_t picture_w = s->audio_only != 0 ? 0 : v.display_width;
  const uint32_t picture_h = s->audio_only != 0 ? 0 : v.display_height;
  // A folder session's kept renderer (taken by presenter_create when it
  // belongs to the handed-over window), and the window the folder's
  // previous file gave away, when there is one.
  view->part = warm_session_view_part(s);
  view->adopt = render::WindowHandover{c.handover_window, c.handover_full_screen,
                                       platform::WindowRect{c.handover_restore_rect[0], c.handover_restore_rect[1],
                                                            c.handover_restore_rect[2], c.handover_restore_rect[3]}};
  if (!render::presenter_create(view, v.window_width, v.window_height, v.surfaces, c.show_window != 0, v.reorder_depth,
                                c.activate_window != 0, picture_w, picture_h, aspect)) {
    const uint32_t hr = view->last_hresult != 0 ? uint32_t(view->last_hresult) : platform::kHrFail;
    return fail(s, core::kPlayerStageRenderer, hr);
  }
  warm_session_renderer_taken(s);
  // The pictures of the first seek generation are the presenter's current ones.
  render::presenter_set_generation(view, s->seek_generation, engine_clock_now(s), render::kPresenterTimeNone, false, 0);
  if (s->audio_only == 0) view->queue.start_pts = s->video_track.start_delay;
  return true;
}

// ---- Step 25: the controls and the overlays ----

void setup_controls(PlayerSession* s) {
  render::PlayerView* view = &s->view;
  const PlayerOpenConfig& c = s->config;
  // The window's pointer drives the view's own dock (window input runs on
  // the presentation thread, which draws it), unless the overlays are off.
  view->win.dock = view->dock_enabled != 0 ? &view->dock : nullptr;
  render::window_controls_init(view, s->duration, (c.dock_options & 1u) != 0, player_on_gesture, s);
  view->win.status = player_view_status;
  view->win.status_context = s;
  // Command understanding: the applier carries its actions out here, its
  // counters kept; a new file starts without a searched phrase, a jump to
  // undo or a cure to take back, and with the last command to repeat.
  voice::command_applier_bind(&s->command_applier, player_intent_sink, s, &s->command_memory);
  voice::command_memory_open(&s->command_memory, true);
  view->win.key_hook = c.key_hook;
  view->win.key_hook_context = c.key_hook_context;
  // Release: the window thread's pump reads the lock (acquire) before it
  // lets a posted input message through.
  view->win.input_lock.store(c.lock_input != 0 ? 1 : 0, std::memory_order_release);
  // The command bar's submit and preview callbacks join with the voice
  // commands.
  if ((c.module_mask & (1u << kModuleOverlays)) != 0) {
    // A folder session lends the text renderers it keeps running.
    if (view->part != nullptr) render::view_part_lend_text(view->part, view, view->renderer_kept != 0);
    core::Arena* palette_arena = module_arena(s, kModuleOverlays);
    if (palette_arena != nullptr && render::presenter_enable_palette(view, palette_arena)) {
      view->palette.preview = command_bar_preview;
      view->palette.preview_context = s;
      view->win.submit = command_bar_submit;
      view->win.submit_context = s;
    }
    // The toast keeps its own 4 MiB arena across opens.
    if (view->text_arena == nullptr && view->status_arena.base == nullptr) {
      core::arena_init(&view->status_arena, kStatusArenaBytes);
    }
    render::presenter_enable_status(view, view->status_arena.base != nullptr ? &view->status_arena : nullptr);
  }
  // Perception (module bit 32): the "media perception" thread with its
  // buffers in the telemetry arena. Either may fail; the player then runs
  // without objects, flow or a steadied view.
  view->win.perception = nullptr;
  view->event_camera_open = 0;
  core::Arena* perception_arena = module_arena(s, kModuleTelemetry);
  if (c.perception != 0 && s->audio_only == 0 && perception_arena != nullptr) {
    perception::PerceptionLink* link = &view->perception_link;
    const VideoSetup& v = s->video_setup;
    if (perception::perception_thread_start(link, perception_arena, v.visible_right - v.visible_left,
                                            v.visible_bottom - v.visible_top)) {
      view->win.perception = link;
      view->event_camera_open = perception::perception_buffers_init(link, perception_arena) ? 1 : 0;
    }
  }
  const float strength = c.conversion_strength < 0.0f ? 0.0f
                         : c.conversion_strength > kStrengthMost ? kStrengthMost
                                                                 : c.conversion_strength;
  view->extra_pass_count = c.conversion_mode != 0 ? 1 : 0;
  view->extra_pass_strength = c.conversion_mode != 0 ? strength : 0.0f;
  // "--neural" starts with the neural tier fixed, as the forced quality does.
  render::view_set_quality_mode(view, c.forced_quality != 0 || c.neural != 0 ? 1 : c.quality_mode);
}

// ---- Step 33: wait objects ----

void create_wait_objects(PlayerSession* s) {
  if (s->config.wait_allowed == 0) return;
  uint32_t e = 0;
  const bool made = platform::waitable_timer_create(&s->worker_timer, &e) &&
                    platform::event_create(&s->worker_event, false, false, &e) &&
                    platform::waitable_timer_create(&s->presentation_timer, &e) &&
                    platform::event_create(&s->presentation_event, false, false, &e) &&
                    platform::event_create(&s->gpu_wait_event, false, false, &e);
  if (made) return;
  // Without them the threads spin instead of sleeping; no failure.
  platform::waitable_timer_destroy(&s->worker_timer);
  platform::event_destroy(&s->worker_event);
  platform::waitable_timer_destroy(&s->presentation_timer);
  platform::event_destroy(&s->presentation_event);
  platform::event_destroy(&s->gpu_wait_event);
}

// ---- Step 34: snapshot set-up ----

void setup_snapshots(PlayerSession* s, const char* path) {
  player_title_from_path(path, s->snapshot_title, kSnapshotTitleBytes, true);
  // A test's thread hook outlives the reset.
  const SnapshotThreadHook hook = s->snapshot_jobs.hook;
  void* const hook_context = s->snapshot_jobs.hook_context;
  snapshot_jobs_init(&s->snapshot_jobs);
  s->snapshot_jobs.hook = hook;
  s->snapshot_jobs.hook_context = hook_context;
  player_media_name_from_path(path, s->snapshot_jobs.media_name, sizeof s->snapshot_jobs.media_name);
  player_set_snapshot_folder(s, s->config.snapshot_folder);
  s->snapshot_job_state.store(0, std::memory_order_relaxed);
  s->snapshot_quit.store(0, std::memory_order_relaxed);
  // The self-tests that compare what was on screen capture through the
  // snapshot readback; a run allocates nothing, so it is made here, for a
  // full screen. Without it their captures never complete; the open goes on.
  if (s->audio_only == 0 && selftest_captures_screen(selftest_scenario_of(s->config))) {
    render::screen_capture_prepare(&s->view, kScreenCaptureWidth, kScreenCaptureHeight);
    // The auto-horizon readouts judge the lines and bars of what was shown.
    if (selftest_scenario_of(s->config) == SelftestScenario::AutoHorizon) s->view.analysis.run_level_crop = 1;
  }
  // A thread that cannot start turns snapshots off; the open goes on.
  if (s->audio_only == 0) player_start_snapshot_thread(s);
}

// Steps 12 to 17: tracks, parameter sets, audio choice, video set-up.
bool prepare_tracks(PlayerSession* s, uint8_t* parameter_sets, uint32_t* parameter_bytes) {
  int32_t chosen_video = -1;
  build_track_table(s, &chosen_video);
  bool any_video = false;
  for (uint32_t i = 0; i < s->track_count; ++i) any_video = any_video || s->tracks[i].kind == input::kTrackVideo;
  if (chosen_video < 0 && any_video) return fail(s, core::kPlayerStageNoUsableTrack, 0);
  s->audio_only = chosen_video < 0 ? 1 : 0;
  if (s->audio_only != 0 && s->audio.candidates.count == 0) return fail(s, core::kPlayerStageNoUsableTrack, 0);
  const uint32_t chapter_id = s->audio_only != 0 ? s->audio.candidates.track[0].chapter_track_id
                                                 : s->video_track.chapter_track_id;
  for (uint32_t i = 0; i < s->track_count && chapter_id != 0; ++i) {
    if (s->tracks[i].kind == input::kTrackText && s->tracks[i].id == chapter_id) {
      s->tracks[i].status = kTrackChapterText;
      s->chapter_track_entry = int32_t(i);
    }
  }

  if (s->audio_only == 0) {
    s->nal_length_size = s->video_track.nal_length_size;
    s->hevc_stream = s->video_track.codec == input::kCodecHevc ? 1 : 0;
    s->av1_stream = s->video_track.codec == input::kCodecAv1 ? 1 : 0;
    if (s->av1_stream != 0) {
      s->config.sync_sample_seeks = 1;
      s->config.forward_continuation = 0;
      s->config.scrub_preview = 0;
    } else {
      core::Arena* arena = s->main_arena;
      bool made = false;
      if (s->hevc_stream == 0) {
        s->h264_parser = static_cast<video::H264Parser*>(core::arena_alloc(arena, sizeof(video::H264Parser), 64));
        if (s->h264_parser != nullptr) {
          video::h264_parser_construct(s->h264_parser);
          made = video::h264_parser_init(s->h264_parser, arena);
        }
      } else {
        s->hevc_parser = static_cast<video::HevcParser*>(core::arena_alloc(arena, sizeof(video::HevcParser), 64));
        if (s->hevc_parser != nullptr) {
          video::hevc_parser_construct(s->hevc_parser);
          made = video::hevc_parser_init(s->hevc_parser, arena);
        }
      }
      if (!made) return fail(s, core::kPlayerStageOpenResources, 0);
      if (!player_read_config_ranges(s, &s->video_track, true, parameter_sets, parameter_bytes)) {
        return fail(s, core::kPlayerStageVideoConfiguration, 0);
      }
    }
  }

  choose_audio(s);
  if (s->audio_only != 0 && s->audio.candidates.chosen == kAudioNoCandidate) {
    return fail(s, core::kPlayerStageNoUsableTrack, 0);
  }
  if (s->audio_only == 0 && !setup_video(s)) return false;
  if (s->video_setup.reorder_depth >= kLargestReorder) {
    return fail(s, core::kPlayerStageReorderDepth, s->video_setup.reorder_depth);
  }
  return true;
}

uint32_t decoder_surfaces(const PlayerSession* s) {
  const VideoSetup& v = s->video_setup;
  if (s->audio_only != 0) return 1;
  if (s->av1_stream != 0) return 16;
  if (s->hevc_stream != 0) return v.reference_frames + 9 < 32 ? v.reference_frames + 9 : 32;
  const uint32_t n = v.reference_frames + 9;
  return n < 24 ? 24 : (n > 32 ? 32 : n);
}

bool start_worker(PlayerSession* s) {
  uint32_t os_error = 0;
  // Its own stack size: the worker keeps its records (the sink alone is
  // about 260 KiB) on its stack.
  if (!media_worker_start(s, &os_error)) return fail(s, core::kPlayerStageThreadStart, 0);
  // Bounded: a worker that never reports either flag must not hang the open.
  const int64_t deadline = platform::clock_now_100ns() + kWorkerReadyWait;
  while (s->worker_ready.load(std::memory_order_acquire) == 0 &&
         s->worker_stopped.load(std::memory_order_acquire) == 0 && s->stage.load(std::memory_order_acquire) == 0) {
    if (platform::clock_now_100ns() > deadline) {
      return fail(s, core::kPlayerStageThreadStart, platform::hresult_from_win32(platform::kErrorTimeout));
    }
    platform::thread_sleep_ms(1);
  }
  return s->stage.load(std::memory_order_acquire) == 0 && s->worker_ready.load(std::memory_order_acquire) != 0;
}

bool freeze_arenas(PlayerSession* s) {
  bool frozen = core::arena_freeze(s->main_arena);
  for (uint32_t i = 0; i < kModuleArenas; ++i) {
    if (s->module_active[i] != 0) frozen = core::arena_freeze(&s->module_arenas[i]) && frozen;
  }
  return frozen;
}

}  // namespace

namespace {

// SPS, PPS and the SPS extension of H.264; VPS, SPS and PPS of HEVC.
bool parameter_set_unit(const PlayerSession* s, uint8_t kind) {
  if (s->hevc_parser != nullptr) return kind >= 32 && kind <= 34;
  return kind == 7 || kind == 8 || kind == 13;
}

}  // namespace

bool player_path_is_url(const char* path) {
  return path != nullptr && (starts_without_case(path, "http://") || starts_without_case(path, "https://"));
}

namespace {

// A URL's host and path: its userinfo, query and fragment may carry secrets
// and never name the file. `*after_scheme` is where the "://" ends.
void url_visible_part(const char* path, const char** after_scheme, const char** begin, const char** end) {
  *after_scheme = std::strstr(path, "://") + 3;
  *begin = *after_scheme;
  for (const char* p = *begin; p < *end; ++p) {
    if (*p == '#' || *p == '?') {
      *end = p;
      break;
    }
  }
  const char* authority_end = *begin;
  while (authority_end < *end && *authority_end != '/') ++authority_end;
  for (const char* p = *begin; p < authority_end; ++p) {
    if (*p == '@') *begin = p + 1;
  }
}

}  // namespace

uint64_t player_media_name_from_path(const char* path, char* out, uint64_t capacity) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  if (path == nullptr) return 0;
  const char* end = path + std::strlen(path);
  if (!player_path_is_url(path)) return copy_utf8(path, uint64_t(end - path), out, capacity);
  const char* after_scheme = nullptr;
  const char* begin = nullptr;
  url_visible_part(path, &after_scheme, &begin, &end);
  const uint64_t scheme = uint64_t(after_scheme - path);
  if (scheme + 1 >= capacity) return 0;
  std::memcpy(out, path, scheme);
  const uint64_t rest = copy_utf8(begin, uint64_t(end - begin), out + scheme, capacity - scheme);
  if (rest == 0 && end != begin) out[0] = '\0';
  return out[0] == '\0' ? 0 : scheme + rest;
}

uint64_t player_title_from_path(const char* path, char* out, uint64_t capacity, bool drop_extension) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  if (path == nullptr) return 0;
  const char* begin = path;
  const char* end = path + std::strlen(path);
  if (player_path_is_url(path)) {
    const char* after_scheme = nullptr;
    url_visible_part(path, &after_scheme, &begin, &end);
  }
  const char* name = begin;
  for (const char* p = begin; p < end; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  if (drop_extension) {
    for (const char* p = end; p > name; --p) {
      if (p[-1] == '.') {
        end = p - 1;
        break;
      }
    }
  }
  return copy_utf8(name, uint64_t(end - name), out, capacity);
}

uint64_t player_audio_refusal_text(const PlayerSession* s, char* out, uint64_t capacity) {
  if (capacity == 0) return 0;
  out[0] = '\0';
  if (s->audio_state != 2) return 0;
  const char* codec = s->audio_track.codec == input::kCodecOpus ? "Opus" : "AAC";
  const int n = std::snprintf(out, capacity, "Audio \xC2\xB7 %u-channel %s cannot play here \xC2\xB7 picture only",
                              s->audio_channels, codec);
  if (n < 0) return 0;
  if (uint64_t(n) >= capacity) core::text_truncate_utf8(out, capacity);
  return std::strlen(out);
}

namespace {

bool parse_video_set(PlayerSession* s, const uint8_t* unit, uint32_t n) {
  return s->h264_parser != nullptr
             ? video::h264_parse_parameter_set(s->h264_parser, unit, n) == video::kH264Ok
             : (s->hevc_parser != nullptr &&
                video::hevc_parse_parameter_set(s->hevc_parser, video::HevcNalUnit{unit, n}) == video::kHevcOk);
}

bool video_sps_known(const PlayerSession* s) {
  return s->h264_parser != nullptr ? video::h264_parser_first_sps(s->h264_parser) != nullptr
                                   : (s->hevc_parser != nullptr && video::hevc_parser_first_sps(s->hevc_parser) != nullptr);
}

// A configuration without a sequence parameter set ('avc3', 'hev1') leaves
// the sets to the access units: those of the first sync sample, where
// decoding starts, are parsed as if the configuration had carried them. The
// sets lead the access unit, so its first 64 KiB hold them.
bool take_in_band_sets(PlayerSession* s, uint8_t* unit, uint8_t* buffer, uint32_t* sets_used) {
  input::ContainerReader* reader = &s->reader;
  const int32_t sync = input::container_sync_sample_index(reader, s->video_reader_track, 0);
  input::SampleLocation where{};
  if (!input::container_sample_info(reader, s->video_reader_track, sync > 0 ? uint32_t(sync) : 0, &where)) {
    return false;
  }
  const uint32_t size = where.size < kRangeMaxBytes ? where.size : kRangeMaxBytes;
  const uint32_t length_size = s->video_track.nal_length_size;
  if (size == 0 || length_size == 0 || length_size > 4 || !read_source_range(s, where.position, size, unit)) {
    return false;
  }
  const bool h264 = s->h264_parser != nullptr;
  uint32_t at = 0;
  while (at + length_size <= size) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length_size; ++i) n = (n << 8) | unit[at + i];
    at += length_size;
    if (n == 0 || n > size - at) break;
    const uint8_t type = h264 ? unit[at] & 0x1F : (unit[at] >> 1) & 0x3F;
    if (parameter_set_unit(s, type) && type != 13) {
      if (!parse_video_set(s, unit + at, n)) return false;
      if (buffer != nullptr && *sets_used + 3 + n <= video::kGpuParameterSetBytes) {
        buffer[*sets_used] = 0;
        buffer[*sets_used + 1] = 0;
        buffer[*sets_used + 2] = 1;
        std::memcpy(buffer + *sets_used + 3, unit + at, n);
        *sets_used += 3 + n;
      }
    }
    at += n;
  }
  return video_sps_known(s);
}

}  // namespace

bool player_read_config_ranges(PlayerSession* s, const input::TrackInfo* track, bool is_video, uint8_t* buffer,
                               uint32_t* length) {
  if (track->config_unit_count == 0 && !is_video) return false;
  uint8_t unit[kRangeMaxBytes];
  uint32_t sets_used = 0;
  for (uint32_t i = 0; i < track->config_unit_count; ++i) {
    const input::ConfigUnit& u = track->config_units[i];
    if (u.length < 1 || u.length > kRangeMaxBytes) return false;
    if (!is_video && (u.length < 2 || u.length > kTrackConfigBytes)) return false;
    const uint32_t n = uint32_t(u.length);
    // Configuration records may carry SEI units beside the sets; only the
    // sets go to the parser.
    if (is_video && !parameter_set_unit(s, u.kind)) continue;
    if (!read_source_range(s, u.position, n, unit)) return false;
    if (!is_video) {
      uint8_t* out = buffer != nullptr ? buffer : s->audio_config;
      std::memcpy(out, unit, n);
      if (length != nullptr) *length = n;
      if (buffer == nullptr) s->audio_config_length = n;
      continue;
    }
    if (!parse_video_set(s, unit, n)) return false;
    // The decoder's stand-in is given the sets as Annex B units as well.
    if (buffer != nullptr && sets_used + 3 + n <= video::kGpuParameterSetBytes) {
      buffer[sets_used] = 0;
      buffer[sets_used + 1] = 0;
      buffer[sets_used + 2] = 1;
      std::memcpy(buffer + sets_used + 3, unit, n);
      sets_used += 3 + n;
    }
  }
  if (is_video && !video_sps_known(s) && !take_in_band_sets(s, unit, buffer, &sets_used)) return false;
  if (is_video && length != nullptr) *length = sets_used;
  return true;
}

bool player_open(PlayerSession* s, const char* path, const PlayerOpenConfig* config) {
  // Step 1: the idle timers reset once, so that a screen saver about to
  // start does not cover the first pictures.
  platform::execution_state_set(platform::kExecutionSystemRequired | platform::kExecutionDisplayRequired);
  // Step 2.
  s->config = *config;
  s->stop_requested.store(0, std::memory_order_relaxed);
  s->counters.pictures_sent.store(0, std::memory_order_relaxed);
  s->counters.pictures_returned.store(0, std::memory_order_relaxed);
  // Step 3. A warm holder counts one more open, and resets the decoder a
  // previous file left before the arena under its records is reset.
  s->performance_frequency = platform::kClockTicksPerSecond;
  if (s->performance_frequency < 1 || s->performance_frequency > kMaxFrequency || path == nullptr) return false;
  warm_session_open_begin(s);
  std::memset(&s->open_timings, 0, sizeof s->open_timings);
  s->open_timings.start = engine_clock_now(s);
  // Steps 4 and 5.
  if (!commit_arenas(s)) return false;
  record_timing(s, 0);
  // Step 6.
  if (!open_source(s, path)) return false;
  record_timing(s, 1);
  // Steps 7 and 8.
  look_up_resume(s, path);
  player_title_from_path(path, s->title, kTitleBytes, false);
  // Steps 9 to 11.
  if (!worker_rings_create(&s->rings, s->main_arena)) return fail(s, core::kPlayerStageOpenResources, 0);
  if (!input::container_configure(&s->reader, s->main_arena, s->active_source,
                                  input::ContainerOptions{kReaderTracks, kReaderWorkBytes, 1})) {
    return fail(s, core::kPlayerStageOpenResources, 0);
  }
  if (!wait_header(s)) return false;
  record_timing(s, 2);
  // Steps 12 to 17.
  auto* parameter_sets = static_cast<uint8_t*>(core::arena_alloc(s->main_arena, video::kGpuParameterSetBytes, 64));
  if (parameter_sets == nullptr) return fail(s, core::kPlayerStageOpenResources, 0);
  uint32_t parameter_bytes = 0;
  if (!prepare_tracks(s, parameter_sets, &parameter_bytes)) return false;
  // Steps 18 and 19.
  choose_window_size(s);
  s->video_setup.surfaces = decoder_surfaces(s);
  // Steps 20 and 21.
  if (!create_presenter(s)) return false;
  take_orientation(s);
  record_timing(s, 3);
  // Step 22.
  s->view.win.modal_pass = player_present_callback;
  s->view.win.modal_pass_context = s;
  s->duration = s->video_track.duration > s->audio_track.duration ? s->video_track.duration : s->audio_track.duration;
  // Steps 23 and 24.
  decide_audio_state(s);
  s->seekable = (s->reader.kind != input::kContainerIsoBmff || s->reader.mp4.fragmented == 0) ? 1 : 0;
  // Step 25.
  setup_controls(s);
  // Step 26.
  open_subtitles(s, path);
  // Step 27: chapters.
  record_timing(s, 4);
  if ((s->config.module_mask & (1u << kModuleChapters)) != 0) {
    player_build_timeline_marks(s, path);
  } else {
    player_reset_chapters(s);
    const int64_t duration = s->video_track.duration > 0 ? s->video_track.duration : s->duration;
    s->chapters.duration = duration > 0 ? duration : 0;
    timeline_marks_update(s);
  }
  record_timing(s, 5);
  // Steps 28 and 29.
  if (s->audio_only != 0) {
    // The visualiser's frames for the audio-only picture.
    if (!audio_visual_ring_create(&s->audio.visual_ring, s->main_arena)) {
      return fail(s, core::kPlayerStageOpenResources, 0);
    }
  } else if (!configure_decoder(s, parameter_sets, parameter_bytes)) {
    return false;
  }
  // Step 30.
  if (s->source_kind == 0 && !platform::windows::iocp_available(&s->file_source)) {
    return fail(s, core::kPlayerStageThreadStart, platform::hresult_from_win32(s->file_source.last_error));
  }
  record_timing(s, 6);
  // Step 31: voice (wake gates, heard-text ring, endpointer,
  // player_voice_setup, "media voice"); its failures leave voice off without
  // failing the open.
  player_voice_open(s, module_arena(s, kModuleVoice));
  // Step 32.
  core::Arena* telemetry = module_arena(s, kModuleTelemetry);
  if (telemetry != nullptr) {
    auto* ring = static_cast<core::SpscRing*>(core::arena_alloc(telemetry, sizeof(core::SpscRing), 64));
    if (ring != nullptr) {
      core::spsc_ring_construct(ring);
      if (core::spsc_ring_create(ring, telemetry, kFrameRingSlots, sizeof(MediaFrameInfo))) {
        s->frame_ring = ring;
        s->frame_ring_present = 1;
      }
    }
    s->last_output_level = -1.0f;
    s->last_band_level = -144.0f;
    s->last_band = 10;
  }
  // The presenter reports every present: the worker's output gate and,
  // with the frame ring, the frame records (player_frame_hook).
  s->view.frame_presented = player_on_frame_presented;
  s->view.frame_presented_context = s;
  // Steps 33 and 34.
  create_wait_objects(s);
  setup_snapshots(s, path);
  // Step 35.
  if (!start_worker(s)) return false;
  record_timing(s, 7);
  // Step 36.
  const bool frozen = freeze_arenas(s);
  record_timing(s, 8);
  return frozen;
}

}  // namespace media::player
