// Host commands and the action executor: every action of a host (typed,
// heard, posted as text or as a control operation) ends in
// host_execute_action, which carries out the host's subset of the action
// numbering on the session and answers with a CommandResult. The executor
// also owns the host seek, and writes the short status texts the session
// hands to the host with each picture.
//
// Thread: the host's thread that calls step, command or hear.
#pragma once
#include <cstdint>

#include "engine/host/engine_handle.h"
#include "engine/voice/command_records.h"

namespace media::core {

// The snapshot of the session that command understanding reads.
void host_command_context(HostSession* session, voice::CommandContext* context);

// Understands and carries out one text command through the session's applier.
voice::CommandIntent host_submit_text_command(HostSession* session, const char* text, uint64_t length);

// One control operation (MEDIA_CONTROL_*) with its value: the CommandResult.
voice::CommandResult host_apply_control(HostSession* session, uint32_t op, double value);

// The applier's executor, bound to the session at open (`argument` is the session).
voice::CommandResult host_intent_sink(void* argument, const voice::CommandIntent* intent);
voice::CommandResult host_execute_action(HostSession* session, const voice::CommandIntent* intent);

// Makes audio entry `index` the one that plays, from the media time now:
// true when it already plays or the reader switched; false (nothing changed)
// for an index beyond the entries or a refused switch.
bool host_select_audio_track(HostSession* session, uint32_t index);

// CureNoise or CureMuffled (`undo` 0) or UndoCure (`undo` 1) on the sound
// settings, with the fix's banner or "Settings put back": Ok; Rejected for a
// code that is no fix; NoContext for an undo with nothing saved.
voice::CommandResult host_quick_fix(HostSession* session, voice::ActionCode code, uint8_t undo);

// Seeks the opened file to `target` (100 ns): false, with nothing changed,
// when the reader cannot seek or refuses.
bool host_seek(HostSession* session, int64_t target);

// The command step of media_engine_step: at most 8 queued commands, each
// answered by a command-result event (kind 5) in the handle's event ring.
void host_drain_commands(EngineHandle* engine);

// media_engine_step in host mode: the command drain, the host step, then the
// snapshot a command or heard text asked for (its result is not reported).
// MEDIA_OK running, MEDIA_NOTHING_AVAILABLE ended, MEDIA_RUN_FAILED with
// the handle's stage set from the session's.
MediaResult host_engine_step(EngineHandle* engine, int64_t host_time);

}  // namespace media::core
