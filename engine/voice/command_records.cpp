/*
 * Takes a parsed command through to the executor and keeps the small memory that lets later
 * commands refer back to earlier ones. command_apply is the centre: it swaps a follow-up for the
 * intent it stands for, calls the bound executor, counts the outcome, and updates CommandMemory
 * once the executor has reported Ok. The applier borrows its executor argument and memory, so
 * applier and memory both have to be initialised before the first command. The carry functions
 * copy memory and counters between session records.
 */
#include "engine/voice/command_records.h"

#include <cstring>

#include "engine/voice/intent_parser.h"

namespace media::voice {

namespace {

// Indexed by the numeric ActionCode, so the order has to follow the enum. A name left out in the
// middle would shift the later names by one and leave a null pointer in the last slot.
constexpr const char* kActionNames[kActionCodeCount] = {
    "None",          "Play",            "Pause",          "VolumeUp",      "VolumeDown",      "VolumeSet",
    "Mute",          "Unmute",          "SeekRelative",   "SeekAbsolute",  "FindSubtitle",    "SelectAudio",
    "SelectSubtitles", "SelectLanguage", "NextChapter",   "PreviousChapter", "NextScene",     "PreviousScene",
    "NextMatch",     "PreviousMatch",   "NthMatch",       "Undo",          "Repeat",          "ReplayCue",
    "CompareOn",     "CompareOff",      "NextFile",       "PreviousFile",  "SpeedUp",         "SpeedDown",
    "SpeedSet",      "ZoomIn",          "ZoomOut",        "ZoomReset",     "LoopStart",       "LoopEnd",
    "LoopClear",     "LoopCue",         "ShowStats",      "HideStats",     "ExplainQuality",  "NightOn",
    "NightOff",      "BookmarkAdd",     "BookmarkGo",     "BookmarkNext",  "BookmarkPrevious", "PinFrame",
    "ComparePinned", "AudioZoomOn",     "AudioZoomOff",   "MicroMotionOn", "MicroMotionOff",  "CureDark",
    "CureNoise",     "CureMuffled",     "UndoCure",       "TrackTarget",   "StopTracking",    "AudioSaccadeOn",
    "AudioSaccadeOff", "RotateVideo",   "RotateVideoBack", "LevelLeft",    "LevelRight",      "LevelHorizon",
    "AutoLevel",     "AutoLevelOff",    "Stabilize",      "StabilizeOff",  "CropBars",        "CropBarsOff",
    "NextTarget",    "Snapshot",
};

// The position is the CommandResult value: OutOfRange is 6 and so stands seventh.
constexpr const char* kResultNames[kCommandResultCount] = {
    "Ok",        "Empty",    "TooLong",   "InvalidText", "Unknown", "Malformed",
    "OutOfRange", "Unavailable", "NotFound", "Rejected", "NoContext",
};

// Relies on NextMatch (18) to Repeat (22) being neighbours in the enum; an action numbered between
// them would be sent through command_resolve_memory too.
bool is_follow_up(ActionCode action) {
  return action >= ActionCode::NextMatch && action <= ActionCode::Repeat;
}

// Relative steps, which do something new when said again. command_apply keeps the text of such a
// command for Repeat.
bool is_repeatable(ActionCode action) {
  switch (action) {
    case ActionCode::VolumeUp:
    case ActionCode::VolumeDown:
    case ActionCode::SeekRelative:
    case ActionCode::NextChapter:
    case ActionCode::PreviousChapter:
    case ActionCode::NextScene:
    case ActionCode::PreviousScene:
    case ActionCode::SpeedUp:
    case ActionCode::SpeedDown:
    case ActionCode::ZoomIn:
    case ActionCode::ZoomOut:
    case ActionCode::BookmarkNext:
    case ActionCode::BookmarkPrevious:
      return true;
    default:
      return false;
  }
}

// Rewrites a match follow-up as a FindSubtitle for the remembered search, with a zero-based match
// index. The action is set before the checks, so a failed result still tells what was attempted.
CommandIntent resolve_match(const CommandMemory* memory, const CommandIntent& intent, const CommandContext& context) {
  CommandIntent out = command_intent_fresh();
  out.action = ActionCode::FindSubtitle;
  out.origin = intent.action;
  // NoContext means that no search is remembered; NotFound below means that one is, but it has no
  // matches now.
  if (memory->search_length == 0) {
    out.result = CommandResult::NoContext;
    return out;
  }
  const uint32_t n = context.search_matches;
  if (n == 0) {
    out.result = CommandResult::NotFound;
    return out;
  }
  uint32_t index = 0;
  // The number of matches may have shrunk since the index was stored, so it is brought back into
  // range first.
  const uint32_t i = memory->match_index % n;
  if (intent.action == ActionCode::NextMatch) {
    // Wraps at the end: with 5 matches, index 4 is followed by 0.
    index = (i + 1) % n;
  } else if (intent.action == ActionCode::PreviousMatch) {
    // Adding n - 1 instead of subtracting 1 keeps the unsigned sum from going below zero: with 5
    // matches, index 0 gives 4 % 5 = 4, the last one.
    index = (n - 1 + i) % n;
  } else if (intent.index == kMatchIndexLast) {
    index = n - 1;
  } else if (intent.index >= 1 && intent.index <= n) {
    // The command counts from 1, the match index from 0. An index of 0 or above n ends as
    // OutOfRange.
    index = intent.index - 1;
  } else {
    out.result = CommandResult::OutOfRange;
    return out;
  }
  out.result = CommandResult::Ok;
  // Borrowed from the memory, not copied; command_apply recognises this pointer and skips the copy
  // onto itself.
  out.text = memory->search_text;
  out.text_length = memory->search_length;
  out.index = index;
  return out;
}

}  // namespace

const char* action_code_name(uint32_t code) { return code < kActionCodeCount ? kActionNames[code] : "?"; }

const char* command_result_name(uint32_t code) { return code < kCommandResultCount ? kResultNames[code] : "?"; }

// The local starts uninitialised, so a field added to CommandIntent has to be set here too. The
// result starts as Empty, so whoever fills the intent must set Ok explicitly.
CommandIntent command_intent_fresh() {
  CommandIntent intent;
  intent.action = ActionCode::None;
  intent.result = CommandResult::Empty;
  intent.target = 0;
  intent.delta = 0;
  intent.volume = 0.0f;
  intent.speed = 0.0f;
  intent.text = nullptr;
  intent.text_length = 0;
  intent.whole_text_search = 0;
  intent.track_mode = 0;
  intent.language[0] = intent.language[1] = intent.language[2] = intent.language[3] = 0;
  intent.index = 0;
  intent.origin = ActionCode::None;
  return intent;
}

void command_context_init(CommandContext* context) {
  context->duration = 0;
  context->position = 0;
  context->volume = 0.0f;
  context->muted = 0;
  context->paused = 0;
  context->seekable = 0;
  context->has_subtitles = 0;
  context->audio_tracks = 0;
  context->subtitle_tracks = 0;
  context->chapters = 0;
  context->scenes = 0;
  context->search_matches = 0;
  context->has_previous_file = 0;
  context->has_next_file = 0;
  context->bookmarks = 0;
  context->cure_undoable = 0;
}

void command_memory_init(CommandMemory* memory) {
  std::memset(memory->search_text, 0, sizeof(memory->search_text));
  std::memset(memory->last_command, 0, sizeof(memory->last_command));
  memory->search_length = 0;
  memory->last_command_length = 0;
  memory->match_index = 0;
  memory->undo_position = 0;
  memory->undo_valid = 0;
  memory->complaint = 0;
}

// Setting the length to zero is enough to forget the search, because readers test the length and
// not the old bytes.
void command_memory_open(CommandMemory* memory, bool player) {
  memory->search_length = 0;
  memory->match_index = 0;
  if (player) {
    memory->undo_valid = 0;
    memory->complaint = 0;
  }
}

void command_applier_bind(CommandApplier* applier, CommandExecutor executor, void* argument, CommandMemory* memory) {
  applier->executor = executor;
  applier->argument = argument;
  applier->memory = memory;
}

// The executor, argument and memory pointers are not part of the carry; the new applier gets its
// own through init or bind.
void command_carry_take(const CommandApplier* applier, const CommandMemory* memory, CommandCarry* out) {
  out->memory = *memory;
  out->applied = applier->applied;
  out->carried_out = applier->carried_out;
  out->not_understood = applier->not_understood;
  out->refused = applier->refused;
}

// Replaces the counters and does not add to them, so give has to come after command_applier_init,
// which would set them back to zero.
void command_carry_give(const CommandCarry& carry, CommandApplier* applier, CommandMemory* memory) {
  *memory = carry.memory;
  applier->applied = carry.applied;
  applier->carried_out = carry.carried_out;
  applier->not_understood = carry.not_understood;
  applier->refused = carry.refused;
}

void command_applier_init(CommandApplier* applier, CommandExecutor executor, void* argument, CommandMemory* memory) {
  applier->executor = executor;
  applier->argument = argument;
  applier->memory = memory;
  applier->applied = 0;
  applier->carried_out = 0;
  applier->not_understood = 0;
  applier->refused = 0;
}

CommandIntent command_resolve_memory(CommandMemory* memory, const CommandIntent& intent, const CommandContext& context) {
  // A command that was not understood keeps its own result and is never resolved.
  if (intent.result != CommandResult::Ok) return intent;
  switch (intent.action) {
    case ActionCode::NextMatch:
    case ActionCode::PreviousMatch:
    case ActionCode::NthMatch:
      return resolve_match(memory, intent, context);
    case ActionCode::Undo: {
      CommandIntent out = command_intent_fresh();
      out.origin = ActionCode::Undo;
      // A cure that can be taken back goes before a jump, whichever happened last. Once UndoCure
      // succeeds the flag is cleared, and the next Undo reaches the seek below.
      if (memory->complaint != 0) {
        out.action = ActionCode::UndoCure;
        out.result = CommandResult::Ok;
        return out;
      }
      out.action = ActionCode::SeekAbsolute;
      if (memory->undo_valid == 0) {
        out.result = CommandResult::NoContext;
      } else if (context.seekable != 0 && context.duration > 0) {
        // A negative stored position becomes 0. The target must lie before the end: a position
        // equal to the duration is OutOfRange.
        out.target = memory->undo_position > 0 ? memory->undo_position : 0;
        out.result = out.target < context.duration ? CommandResult::Ok : CommandResult::OutOfRange;
      } else {
        out.result = CommandResult::Unavailable;
      }
      return out;
    }
    case ActionCode::Repeat: {
      if (memory->last_command_length > 0) {
        // The stored text is parsed again against the present context, so limits and availability
        // are those of now, not of the first time.
        CommandIntent out = command_parse(TextView{memory->last_command, memory->last_command_length}, context);
        // Tells command_apply to leave the stored command text alone.
        out.origin = ActionCode::Repeat;
        return out;
      }
      // With no command to repeat, the request falls back to replaying the subtitle cue.
      CommandIntent out = command_intent_fresh();
      out.action = ActionCode::ReplayCue;
      if (context.has_subtitles == 0) {
        out.result = CommandResult::NoContext;
      } else {
        out.result = context.seekable != 0 ? CommandResult::Ok : CommandResult::Unavailable;
      }
      return out;
    }
    default:
      return intent;
  }
}

// Each call adds one to applied and one to exactly one of not_understood, refused and carried_out.
// The early returns leave the memory as it was, so a failed command neither replaces the
// remembered search nor clears the last command.
CommandIntent command_apply(CommandApplier* applier, TextView text, const CommandIntent& parsed,
                            const CommandContext& context) {
  CommandIntent intent = parsed;
  ++applier->applied;
  if (intent.result == CommandResult::Ok && is_follow_up(intent.action)) {
    if (applier->memory != nullptr) {
      intent = command_resolve_memory(applier->memory, intent, context);
    } else {
      intent.result = CommandResult::NoContext;
    }
  }
  if (intent.result != CommandResult::Ok) {
    ++applier->not_understood;
    return intent;
  }
  if (applier->executor == nullptr) {
    intent.result = CommandResult::Rejected;
    ++applier->refused;
    return intent;
  }
  // The executor sees the address of a local, which is valid only during the call.
  intent.result = applier->executor(applier->argument, &intent);
  if (intent.result != CommandResult::Ok) {
    ++applier->refused;
    return intent;
  }
  ++applier->carried_out;
  CommandMemory* memory = applier->memory;
  if (memory == nullptr) return intent;
  switch (intent.action) {
    case ActionCode::CureDark:
    case ActionCode::CureNoise:
    case ActionCode::CureMuffled:
      memory->complaint = 1;
      break;
    case ActionCode::UndoCure:
      memory->complaint = 0;
      break;
    default:
      break;
  }
  if (is_repeatable(intent.action)) {
    // For a Repeat, `text` is the request to repeat, not the repeated command; storing it would
    // make the next Repeat refer to itself.
    if (intent.origin != ActionCode::Repeat) {
      if (text.size <= sizeof(memory->last_command)) {
        // memmove: a caller may hand back the memory's own text.
        if (text.size > 0) std::memmove(memory->last_command, text.data, text.size);
        memory->last_command_length = static_cast<uint32_t>(text.size);
      } else {
        // A command that does not fit is forgotten instead of cut, since a shortened text could
        // parse as something else.
        memory->last_command_length = 0;
      }
    }
  } else if (intent.action == ActionCode::FindSubtitle) {
    const uint64_t length = intent.text_length < kSearchTextLimit ? intent.text_length : kSearchTextLimit;
    // After a match follow-up the text already is the memory's own, and only the index below
    // changes.
    if (intent.text != memory->search_text && length > 0) std::memmove(memory->search_text, intent.text, length);
    memory->search_length = static_cast<uint32_t>(length);
    // The next NextMatch or PreviousMatch steps from here.
    memory->match_index = intent.index;
    memory->last_command_length = 0;
  } else {
    // Another successful action ends the chance to repeat: after a volume step and then Play,
    // Repeat falls back to ReplayCue.
    memory->last_command_length = 0;
  }
  return intent;
}

CommandIntent command_parse_and_apply(CommandApplier* applier, TextView text, const CommandContext& context) {
  return command_apply(applier, text, command_parse(text, context), context);
}

CommandIntent command_parse_or_search_and_apply(CommandApplier* applier, TextView text,
                                                const CommandContext& context) {
  return command_apply(applier, text, command_parse_or_search(text, context), context);
}

}  // namespace media::voice
