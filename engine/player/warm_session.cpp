#include "engine/player/warm_session.h"

#include <cstring>

#include "engine/player/player_session.h"

namespace media::player {

void warm_session_init(WarmSession* w) {
  for (core::Arena& a : w->arenas) core::arena_construct(&a);
  video::gpu_decoder_config_defaults(&w->decoder);
  w->decoder_configured = 0;
  w->decoder_failed = 0;
  w->endpoint_request.rate = 48000;
  w->endpoint_request.flags = 0x40002u;
  w->endpoint_request.mode = 1;
  w->endpoint_request.frames = 16384;
  std::memset(w->endpoint_request.reserved, 0, sizeof w->endpoint_request.reserved);
  w->endpoint_open = 0;
  std::memset(&w->counters, 0, sizeof w->counters);
  w->apartment_cookie = 0;
}

namespace {

// Before the arena under the decoder's records is reset or released: either
// the decoder is back at its defaults, or it has let go of everything and is
// never used again.
void reset_decoder(WarmSession* w) {
  if (w->decoder_failed != 0 || w->decoder.open == 0) return;
  if (video::gpu_decoder_reset(&w->decoder) == video::kGpuOk) return;
  video::gpu_decoder_release(&w->decoder);
  w->decoder.failed = 1;
  w->decoder_failed = 1;
  w->decoder_configured = 0;
}

}  // namespace

void warm_session_release(WarmSession* w) {
  reset_decoder(w);
  for (core::Arena& a : w->arenas) core::arena_release(&a);
  w->endpoint_open = 0;
}

void warm_session_teardown(WarmSession* w) {
  warm_session_release(w);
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
  reset_decoder(w);
  if (w->decoder_failed != 0) s->gpu_decoder_in_use = &s->gpu_decoder;
}

void warm_session_arena_kept(PlayerSession* s) {
  if (s->warm != nullptr) ++s->warm->counters.arena_kept;
}

void warm_session_decoder_configured(PlayerSession* s) {
  WarmSession* w = s->warm;
  if (w == nullptr || s->gpu_decoder_in_use != &w->decoder) return;
  if (w->decoder_configured != 0) {
    ++w->counters.decoder_kept;
  } else {
    ++w->counters.decoder_made;
  }
  w->decoder_configured = 1;
}

}  // namespace media::player
