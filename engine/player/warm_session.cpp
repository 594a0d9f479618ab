/*
 * Keeps costly playback resources alive from one file to the next: the view part, a GPU decoder,
 * an audio sink and the arenas they use. A session reaches them through its warm pointer, and most
 * of the session calls do nothing or fall back to the session's own resources when that pointer is
 * null. Kept resources are reused only if the new file's configuration matches, and counters
 * record what was kept and what was made. A decoder that fails to reset is given up for good,
 * whereas a failed sink is constructed again.
 */
#include "engine/player/warm_session.h"

#include <cstring>

#include "engine/player/player_session.h"

namespace media::player {

void warm_session_init(WarmSession* w) {
  render::view_part_init(&w->view_part);
  for (core::Arena& a : w->arenas) core::arena_construct(&a);
  video::gpu_decoder_config_defaults(&w->decoder);
  w->decoder_configured = 0;
  w->decoder_failed = 0;
  w->endpoint_request.rate = 48000;
  w->endpoint_request.flags = 0x40002u;
  w->endpoint_request.mode = 1;
  w->endpoint_request.frames = 16384;
  std::memset(w->endpoint_request.reserved, 0, sizeof w->endpoint_request.reserved);
  // The sink is built in storage inside the WarmSession, which is why it is ended by explicit
  // destructor calls and never by delete.
  w->sink = audio::wasapi_sink_init(w->sink_storage);
  w->endpoint_open = 0;
  w->endpoint_config = audio::AudioSinkConfig{0, 0, 0, 0, 0, 0, 0, nullptr, 0};
  std::memset(&w->counters, 0, sizeof w->counters);
  w->apartment_cookie = 0;
}

namespace {

// Before the arena under the decoder's records is reset or released: either
// the decoder is back at its defaults, or it has let go of everything and is
// never used again.
void reset_decoder(WarmSession* w) {
  // A decoder already given up, or one that is not open, has nothing to reset.
  if (w->decoder_failed != 0 || w->decoder.open == 0) return;
  if (video::gpu_decoder_reset(&w->decoder) == video::kGpuOk) return;
  video::gpu_decoder_release(&w->decoder);
  w->decoder.failed = 1;
  // Nothing here clears this mark again except warm_session_init, so a later file cannot pick up
  // the released decoder.
  w->decoder_failed = 1;
  w->decoder_configured = 0;
}

// Both endpoint ids must be null to match. A configuration that names an endpoint is opened anew
// each time, even when the same name comes twice, so a stored id pointer is never followed.
bool same_endpoint(const audio::AudioSinkConfig& a, const audio::AudioSinkConfig& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels && a.bytes_per_sample == b.bytes_per_sample &&
         a.is_float == b.is_float && a.ring_capacity == b.ring_capacity && a.requested_period == b.requested_period &&
         a.channel_mask == b.channel_mask && a.endpoint_id == nullptr && b.endpoint_id == nullptr &&
         a.allow_conversion == b.allow_conversion;
}

// A sink opens once: closing it constructs it again, ready for another open.
void close_endpoint(WarmSession* w) {
  if (w->sink != nullptr) {
    audio::wasapi_sink_close(w->sink);
    w->sink->~Win32WasapiAudioSink();
    w->sink = audio::wasapi_sink_init(w->sink_storage);
  }
  w->endpoint_open = 0;
}

}  // namespace

// The arenas go last, because the decoder and the sink were set up in their memory and must let go
// of it first. The sink is left constructed but closed, ready for another open.
void warm_session_release(WarmSession* w) {
  reset_decoder(w);
  render::view_part_release(&w->view_part);
  close_endpoint(w);
  for (core::Arena& a : w->arenas) core::arena_release(&a);
}

void warm_session_teardown(WarmSession* w) {
  warm_session_release(w);
  // The release above constructed the sink again, so it needs this second close and destructor
  // call; the null pointer then marks it as gone.
  if (w->sink != nullptr) {
    audio::wasapi_sink_close(w->sink);
    w->sink->~Win32WasapiAudioSink();
    w->sink = nullptr;
  }
  // A failed decoder was already released by reset_decoder and must not be released twice.
  if (w->decoder_failed == 0) {
    video::gpu_decoder_close(&w->decoder);
    video::gpu_decoder_release(&w->decoder);
  }
  for (core::Arena& a : w->arenas) core::arena_destroy(&a);
}

void warm_session_open_begin(PlayerSession* s) {
  WarmSession* w = s->warm;
  if (w == nullptr) return;
  ++w->counters.files_prepared;
  // With the warm decoder given up, the session uses its own. The decoder functions below compare
  // this pointer and then leave the warm decoder alone.
  if (w->decoder_failed != 0) s->gpu_decoder_in_use = &s->gpu_decoder;
}

void warm_session_arena_kept(PlayerSession* s) {
  if (s->warm != nullptr) ++s->warm->counters.arena_kept;
}

render::ViewPart* warm_session_view_part(PlayerSession* s) {
  return s->warm != nullptr ? &s->warm->view_part : nullptr;
}

void warm_session_renderer_taken(PlayerSession* s) {
  WarmSession* w = s->warm;
  if (w == nullptr) return;
  if (s->view.renderer_kept != 0) ++w->counters.device_window_kept;
  // Slots matter to a file that shows pictures; music draws without them.
  if (s->view.slots_kept != 0 && s->audio_only == 0) ++w->counters.slots_kept;
}

bool warm_session_decoder_reuse(PlayerSession* s, const platform::GpuDevice* device, const platform::GpuFence* fence,
                                const video::GpuDecoderConfig& config) {
  WarmSession* w = s->warm;
  if (w == nullptr || s->gpu_decoder_in_use != &w->decoder || w->decoder_configured == 0 || w->decoder_failed != 0) {
    return false;
  }
  // The flush runs only after the configuration matched. If it fails, the answer is false as well,
  // and the caller has to configure the decoder instead of reusing it.
  return video::gpu_decoder_config_matches(&w->decoder, device, fence, config) &&
         video::gpu_decoder_flush(&w->decoder, s->seek_generation) == video::kGpuOk;
}

core::Arena* warm_session_decoder_arena(PlayerSession* s) {
  WarmSession* w = s->warm;
  // A session on its own decoder takes the memory from its main arena.
  if (w == nullptr || s->gpu_decoder_in_use != &w->decoder) return s->main_arena;
  core::Arena* arena = &w->arenas[kWarmDecoderArena];
  const bool ready = arena->base != nullptr ? core::arena_reset(arena)
                                            : core::arena_init(arena, int64_t(kWarmDecoderArenaBytes));
  return ready ? arena : nullptr;
}

void warm_session_decoder_configured(PlayerSession* s, bool reused) {
  WarmSession* w = s->warm;
  if (w == nullptr || s->gpu_decoder_in_use != &w->decoder) return;
  if (reused) {
    ++w->counters.decoder_kept;
  } else {
    ++w->counters.decoder_made;
  }
  // warm_session_decoder_reuse demands this mark, so the first file always configures the decoder
  // and later ones may keep it.
  w->decoder_configured = 1;
}

audio::Win32WasapiAudioSink* warm_session_endpoint(PlayerSession* s) {
  return s->warm != nullptr ? s->warm->sink : nullptr;
}

uint8_t warm_session_endpoint_open(WarmSession* w, const audio::AudioSinkConfig& config) {
  // A sink whose stream failed since its last file is made again.
  if (w->endpoint_open != 0 && same_endpoint(w->endpoint_config, config) &&
      w->sink->state.load() == audio::kSinkHealthy) {
    // The statistics the worker copies at its end are this file's.
    audio::Win32WasapiAudioSink* k = w->sink;
    k->underruns = k->forced_silence = 0;
    k->underrun_frames = 0;
    k->device_losses = k->reopens = k->reopen_failures = k->default_switches = k->injected_faults = 0;
    ++w->counters.endpoint_kept;
    return 0;
  }
  // The old sink must be closed before the reset, since it was opened with this arena. The arena
  // gets its memory at the first open and is only reset after that; if that fails, the result is
  // 2.
  close_endpoint(w);
  core::Arena* arena = &w->arenas[kWarmEndpointArena];
  const bool ready = arena->base != nullptr ? core::arena_reset(arena)
                                            : core::arena_init(arena, int64_t(kWarmEndpointArenaBytes));
  if (!ready) return 2;
  const uint8_t opened = audio::wasapi_sink_open(w->sink, arena, &config);
  // endpoint_open is still 0 here, so after a failed open the next file cannot mistake this sink
  // for a usable one and starts from a new one.
  if (opened != 0) return opened;
  w->endpoint_open = 1;
  w->endpoint_config = config;
  ++w->counters.endpoint_made;
  return 0;
}

void warm_session_endpoint_keep(WarmSession* w) {
  // Cleared even when no endpoint is open, so the sink carries neither pointer into the next file.
  w->sink->gain_ramp = nullptr;
  w->sink->gain_source = nullptr;
  if (w->endpoint_open == 0) return;
  // A sink that cannot be flushed is not kept; closing it makes the next file open a new one.
  if (audio::wasapi_sink_flush(w->sink) != 0) close_endpoint(w);
}

}  // namespace media::player
