// SpeechRenderer: how the voice code turns a phrase into 16 kHz mono speech
// when it makes templates for a custom wake phrase. The engine handle holds
// one: either a trampoline over the host's speak callback (context the
// handle) or the engine's own installed voices (context their list).
//
// The record is plain data, written by the open on the opening thread and
// read by the voice set-up on the same thread.
#pragma once
#include <cstdint>

namespace media::voice {

// Writes at most `capacity` mono f32 samples at 16,000 Hz and answers how
// many; 0 or less gives no template for that voice. `speed` is -1 slow,
// 0 normal, +1 fast; `voice_index` runs below the renderer's voice count.
// `phrase` is UTF-8, zero-terminated, borrowed for the call.
using SpeechRenderFunction = int64_t (*)(void* context, const char* phrase, uint32_t voice_index, int32_t speed,
                                         float* output, uint32_t capacity);

struct SpeechRenderer {
  SpeechRenderFunction function;  // null: no renderer
  void* context;
  uint32_t voice_count;
};

inline void speech_renderer_construct(SpeechRenderer* renderer) {
  renderer->function = nullptr;
  renderer->context = nullptr;
  renderer->voice_count = 0;
}

}  // namespace media::voice
