// Command records and command application: the one numbering of user
// actions, the result of understanding a command, the intent record handed
// to the executors, the context snapshot the parser reads, the follow-up
// memory and the applier that ties parsing, memory and executor together.
//
// Threads: every function here runs on the session's own thread (the
// player's presentation thread or the host's calling thread). Nothing is
// locked; the memory and the applier's counters belong to that thread.
// Nothing allocates: intents are returned by value and texts are borrowed.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"

namespace media::voice {

using core::TextView;

enum class ActionCode : uint8_t {
  None = 0,
  Play = 1,
  Pause = 2,
  VolumeUp = 3,
  VolumeDown = 4,
  VolumeSet = 5,
  Mute = 6,
  Unmute = 7,
  SeekRelative = 8,
  SeekAbsolute = 9,
  FindSubtitle = 10,
  SelectAudio = 11,
  SelectSubtitles = 12,
  SelectLanguage = 13,
  NextChapter = 14,
  PreviousChapter = 15,
  NextScene = 16,
  PreviousScene = 17,
  NextMatch = 18,
  PreviousMatch = 19,
  NthMatch = 20,
  Undo = 21,
  Repeat = 22,
  ReplayCue = 23,
  CompareOn = 24,
  CompareOff = 25,
  NextFile = 26,
  PreviousFile = 27,
  SpeedUp = 28,
  SpeedDown = 29,
  SpeedSet = 30,
  ZoomIn = 31,
  ZoomOut = 32,
  ZoomReset = 33,
  LoopStart = 34,
  LoopEnd = 35,
  LoopClear = 36,
  LoopCue = 37,
  ShowStats = 38,
  HideStats = 39,
  ExplainQuality = 40,
  NightOn = 41,
  NightOff = 42,
  BookmarkAdd = 43,
  BookmarkGo = 44,
  BookmarkNext = 45,
  BookmarkPrevious = 46,
  PinFrame = 47,
  ComparePinned = 48,
  AudioZoomOn = 49,
  AudioZoomOff = 50,
  MicroMotionOn = 51,
  MicroMotionOff = 52,
  CureDark = 53,
  CureNoise = 54,
  CureMuffled = 55,
  UndoCure = 56,
  TrackTarget = 57,
  StopTracking = 58,
  AudioSaccadeOn = 59,
  AudioSaccadeOff = 60,
  RotateVideo = 61,
  RotateVideoBack = 62,
  LevelLeft = 63,
  LevelRight = 64,
  LevelHorizon = 65,
  AutoLevel = 66,
  AutoLevelOff = 67,
  Stabilize = 68,
  StabilizeOff = 69,
  CropBars = 70,
  CropBarsOff = 71,
  NextTarget = 72,
  Snapshot = 73,
};

inline constexpr uint32_t kActionCodeCount = 74;

enum class CommandResult : uint8_t {
  Ok = 0,
  Empty = 1,
  TooLong = 2,
  InvalidText = 3,
  Unknown = 4,
  Malformed = 5,
  OutOfRange = 6,
  Unavailable = 7,
  NotFound = 8,
  Rejected = 9,
  NoContext = 10,
};

inline constexpr uint32_t kCommandResultCount = 11;

// The printed names ("Pause", "OutOfRange"); "?" for a value without a name.
const char* action_code_name(uint32_t code);
const char* command_result_name(uint32_t code);

// NthMatch index meaning "the last match".
inline constexpr uint32_t kMatchIndexLast = 0xFFFFFFFFu;

// Longest command text and longest search text, in bytes.
inline constexpr uint64_t kCommandTextLimit = 512;
inline constexpr uint64_t kSearchTextLimit = 256;

// Track modes of SelectAudio, SelectSubtitles and SelectLanguage.
enum TrackMode : uint8_t {
  kTrackModeLanguage = 0,
  kTrackModeOff = 1,
  kTrackModeOn = 2,
  kTrackModeNext = 3,
};

// The result of understanding one command, and (with result Ok) the action
// record the executors receive. Owns nothing: `text` points into the parsed
// command text or into a CommandMemory and is valid only as long as that is.
struct CommandIntent {
  ActionCode action;
  CommandResult result;
  int64_t target;  // 100 ns: where a seek lands
  int64_t delta;   // 100 ns: the signed offset that was said
  float volume;    // linear level, 1.0 = 100 %
  float speed;     // playback rate, 1.0 = normal
  const uint8_t* text;
  uint64_t text_length;
  uint8_t whole_text_search;
  uint8_t track_mode;
  char language[4];  // three lower-case letters and a zero, or four zeros
  uint32_t index;
  ActionCode origin;  // the follow-up that made this intent, or None
};

// A fresh intent: action None, result Empty, everything else zero.
CommandIntent command_intent_fresh();

// The snapshot of the media that the parser reads; taken by the session just
// before each parse.
struct CommandContext {
  int64_t duration;  // 100 ns; 0 or less when unknown
  int64_t position;  // 100 ns
  float volume;
  uint8_t muted;
  uint8_t paused;
  uint8_t seekable;
  uint8_t has_subtitles;
  uint32_t audio_tracks;
  uint32_t subtitle_tracks;
  uint32_t chapters;
  uint32_t scenes;
  uint32_t search_matches;
  uint32_t has_previous_file;
  uint32_t has_next_file;
  uint32_t bookmarks;
  uint8_t cure_undoable;
};

// Sets every field of a context to zero (nothing open).
void command_context_init(CommandContext* context);

// Follow-up memory, one per session. The undo position and its flag are
// written by the sessions' seek operations, never here.
struct CommandMemory {
  uint8_t search_text[256];
  uint8_t last_command[512];
  uint32_t search_length;
  uint32_t last_command_length;
  uint32_t match_index;
  int64_t undo_position;
  uint8_t undo_valid;
  uint8_t complaint;
};

void command_memory_init(CommandMemory* memory);
// A file is opened: no search is remembered any more; the player also
// forgets the jump to undo and the cure to take back (their media is gone).
// The last command stays, so that "again" repeats it in the new file.
void command_memory_open(CommandMemory* memory, bool player);

// Carries out one understood intent for the session; returns the result the
// intent keeps. `argument` is the session the executor was bound with.
using CommandExecutor = CommandResult (*)(void* argument, const CommandIntent* intent);

struct CommandApplier {
  CommandExecutor executor;  // may be null: every command is then Rejected
  void* argument;            // the session; borrowed for the applier's life
  CommandMemory* memory;     // may be null: follow-ups are then NoContext
  uint32_t applied;
  uint32_t carried_out;
  uint32_t not_understood;
  uint32_t refused;
};

// Binds an applier; counters start at zero.
void command_applier_init(CommandApplier* applier, CommandExecutor executor, void* argument, CommandMemory* memory);
// Binds it again (a new open of the same session), its counters kept.
void command_applier_bind(CommandApplier* applier, CommandExecutor executor, void* argument, CommandMemory* memory);

// What of the command state outlives the session record of one file: the
// memory and the counters (which only grow). A mode that makes its session
// record again for the next file takes it from the old one and gives it to
// the new one.
struct CommandCarry {
  CommandMemory memory;
  uint32_t applied;
  uint32_t carried_out;
  uint32_t not_understood;
  uint32_t refused;
};
void command_carry_take(const CommandApplier* applier, const CommandMemory* memory, CommandCarry* out);
void command_carry_give(const CommandCarry& carry, CommandApplier* applier, CommandMemory* memory);

// Turns a follow-up (NextMatch, PreviousMatch, NthMatch, Undo, Repeat) into
// the intent it stands for; any other intent passes unchanged. A resolved
// FindSubtitle points into the memory's search text; a repeated command's
// text points into the memory's last command.
CommandIntent command_resolve_memory(CommandMemory* memory, const CommandIntent& intent, const CommandContext& context);

// Resolves follow-ups, executes an understood intent, counts the outcome and
// updates the memory. `text` is the command text the intent came from. The
// returned intent carries the executor's result, or the understanding result
// when it never reached the executor (Rejected without an executor).
CommandIntent command_apply(CommandApplier* applier, TextView text, const CommandIntent& intent,
                            const CommandContext& context);

// command_apply over command_parse, or over command_parse_or_search.
CommandIntent command_parse_and_apply(CommandApplier* applier, TextView text, const CommandContext& context);
CommandIntent command_parse_or_search_and_apply(CommandApplier* applier, TextView text,
                                                const CommandContext& context);

}  // namespace media::voice
