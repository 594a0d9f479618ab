// The player's voice input: the set-up the open makes (step 31) and the
// "media voice" thread, which captures 16 kHz speech from the microphone
// or the output loopback, or replays prepared samples in real time, into
// the endpointer; recognition and the audio wake gate run on the thread,
// whose gate callback queues heard texts for the presentation loop.
//
// Threads: the set-up runs on the opening thread before the voice thread
// starts; afterwards the thread is the only user of the endpointer,
// recogniser, audio gate, sink and capture. Every wait of the thread is
// bounded (1 ms sleeps, 5 ms replay steps, 20 ms capture waits) and checks
// the session's stop and voice-stop flags, so a close never hangs. The
// thread publishes its state, error code, delivered samples and the end of
// a replay with exchanges (player_voice.h).
#pragma once
#include <cstdint>

#include "engine/base/arena.h"

namespace media::player {

struct PlayerSession;
struct PlayerOpenConfig;

// Builds the recogniser (custom wake-phrase templates when asked for and
// spoken by the configuration's renderer, else by the installed voices
// when allowed; the built-in model otherwise) in `arena`. false when even
// the built-in model cannot be built.
bool player_voice_setup(PlayerSession* session, core::Arena* arena, const PlayerOpenConfig& config);

// Step 31 of the open: the hear gate for every session; with a voice source
// and the voice module (`arena` its arena, null when off) the heard-text
// ring, endpointer, recogniser, audio gate, sink and capture record, then
// the "media voice" thread, waited for until it published its state or
// ended. Any failure leaves the session without voice input; the open goes
// on.
void player_voice_open(PlayerSession* session, core::Arena* arena);

// Entry of the "media voice" thread (context: the session).
void voice_thread(void* session);

}  // namespace media::player
