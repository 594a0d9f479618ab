/*
 * Tells the user, once per process, that the microphone asked for did not open.
 */
#include "programs/player/voice_notice.h"

#include <atomic>

#include "engine/player/player_voice.h"

namespace media::program {

void voice_notice_after_open(const player::PlayerSession* s, const player::PlayerOpenConfig& config, std::FILE* out) {
  static std::atomic<bool> said{false};
  if (config.voice_source != player::kVoiceSourceMicrophone) return;
  if (s->voice.state.load(std::memory_order_acquire) == player::kVoiceRunning) return;
  // Tested last because the exchange uses up the one notice: an open that returns above leaves it
  // for a later one.
  if (said.exchange(true)) return;
  std::fprintf(out,
               "Voice: no microphone opened (0x%08x); spoken commands are off. VELIO_AUDIO_MICROPHONE=FILE.wav "
               "lets a WAV file stand in for it\n",
               unsigned(s->voice.error.load(std::memory_order_acquire)));
  std::fflush(out);
}

}  // namespace media::program
