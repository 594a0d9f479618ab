/*
 * Tests the spoken-command parser, table by table, over commands in several languages. A test
 * picks a CommandContext, which says what is open, where playback stands and how many tracks,
 * bookmarks or matches exist; parse turns text plus context into a CommandIntent. The result tells
 * failures apart: Malformed for words that do not fit the command, OutOfRange for a value beyond
 * its limits, Unavailable when the thing needed is not open, NoContext when it is open but empty.
 * Intents may point into the command text, so tests that read the text field keep the string
 * alive.
 */
#include "engine/voice/intent_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/voice/argument_readers.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::kSecond;
using test::parse;

// The two overloads turn codes into their names, so a failed comparison prints words instead of
// numbers.
std::string name(ActionCode action) { return action_code_name(static_cast<uint32_t>(action)); }
std::string name(CommandResult result) { return command_result_name(static_cast<uint32_t>(result)); }

// The intent argument is expanded twice, so a parse call passed here runs twice; that does no harm
// as long as parsing gives the same answer both times. The text is streamed into the failure
// message to identify the table row.
#define EXPECT_INTENT(intent, action_, result_, text_)            \
  do {                                                            \
    EXPECT_EQ(name((intent).action), name(action_)) << (text_);   \
    EXPECT_EQ(name((intent).result), name(result_)) << (text_);   \
  } while (0)

// At position 0 a forward jump has target equal to delta, and a backward one shows the clamp at
// the start of the media.
CommandContext ten_minutes_at_start() {
  CommandContext context = test::all_available_context(600, 0);
  return context;
}

struct Case {
  const char* text;
  ActionCode action;
  CommandResult result;
};

// Politeness, openers and trailing fillers are peeled off before the phrase lookup. An opener also
// changes what may follow: "pausing" counts only after "would you mind", and the glued Hebrew
// prefix is cut only when an opener came before it.
TEST(IntentParser, PeelingOpenersAndObjects) {
  const CommandContext context = test::all_available_context();
  // Nothing visible, including a lone zero-width space, gives Empty; fillers without a command
  // give Unknown; a known command with a foreign object, as in "pause the car", keeps its action
  // but is Malformed; broken UTF-8 gives InvalidText.
  const Case cases[] = {
      {"can you please pause the video", ActionCode::Pause, CommandResult::Ok},
      {"please", ActionCode::None, CommandResult::Unknown},
      {"", ActionCode::None, CommandResult::Empty},
      {"   \t ", ActionCode::None, CommandResult::Empty},
      {"\xE2\x80\x8B", ActionCode::None, CommandResult::Empty},
      {"would you mind pausing", ActionCode::Pause, CommandResult::Ok},
      {"pausing", ActionCode::None, CommandResult::Unknown},
      {"ok so um pause now thanks", ActionCode::Pause, CommandResult::Ok},
      {"pause if you don't mind", ActionCode::Pause, CommandResult::Ok},
      {"i want to mute the sound", ActionCode::Mute, CommandResult::Ok},
      {"pause the car", ActionCode::Pause, CommandResult::Malformed},
      {"a bit louder please", ActionCode::VolumeUp, CommandResult::Ok},
      {"louder a little bit", ActionCode::VolumeUp, CommandResult::Ok},
      // Phrases that end in a filler or an Again word still match whole.
      {"rotate right", ActionCode::RotateVideo, CommandResult::Ok},
      {"noch mal", ActionCode::Repeat, CommandResult::Ok},
      {"מהירות רגילה בבקשה", ActionCode::SpeedSet, CommandResult::Ok},
      // A Hebrew "that" glued to the verb after an opener is cut.
      {"אני רוצה שתעצור", ActionCode::Pause, CommandResult::Ok},
      {"שתעצור", ActionCode::None, CommandResult::Unknown},
      {"thank you", ActionCode::None, CommandResult::Unknown},
      {"\xFF", ActionCode::None, CommandResult::InvalidText},
  };
  for (const Case& c : cases) {
    const CommandIntent intent = parse(c.text, context);
    EXPECT_INTENT(intent, c.action, c.result, c.text);
  }
  EXPECT_EQ(name(parse(std::string(513, 'a'), context).result), name(CommandResult::TooLong));
}

// A direction word decides the sign wherever it stands, even after "go to" or "play", and turns
// the command into a relative seek. Two directions that contradict each other are Malformed.
TEST(IntentParser, RelativeSeeksAndDirections) {
  const CommandContext context = ten_minutes_at_start();
  struct Seek {
    const char* text;
    CommandResult result;
    int64_t delta_s;
    int64_t target_s;
  };
  // Delta keeps what was said while target is where playback would land: 30 seconds back from 0
  // has delta -30 and target 0. Without an amount the step is 10 seconds. Eleven minutes in ten
  // minutes of media is OutOfRange but still reports 660, whereas 25 hours is refused with both
  // fields left at 0.
  const Seek seeks[] = {
      {"skip ahead 30 seconds", CommandResult::Ok, 30, 30},
      {"30 seconds back", CommandResult::Ok, -30, 0},
      {"rewind 10 seconds forward", CommandResult::Malformed, 0, 0},
      {"skip forward", CommandResult::Ok, 10, 10},
      {"skip 20 seconds back", CommandResult::Ok, -20, 0},
      {"skip 20 seconds", CommandResult::Ok, 20, 20},
      {"go to 2 minutes forward", CommandResult::Ok, 120, 120},
      {"play 30 seconds back", CommandResult::Ok, -30, 0},
      {"play back 30 seconds", CommandResult::Ok, -30, 0},
      {"skip forward 25 hours", CommandResult::OutOfRange, 0, 0},
      {"skip forward 11 minutes", CommandResult::OutOfRange, 660, 660},
      {"skip forward 0 seconds", CommandResult::OutOfRange, 0, 0},
      {"10秒戻る", CommandResult::Ok, -10, 0},
      {"十秒早送り", CommandResult::Ok, 10, 10},
  };
  for (const Seek& s : seeks) {
    const CommandIntent intent = parse(s.text, context);
    EXPECT_INTENT(intent, ActionCode::SeekRelative, s.result, s.text);
    EXPECT_EQ(intent.delta, s.delta_s * kSecond) << s.text;
    EXPECT_EQ(intent.target, s.target_s * kSecond) << s.text;
  }
  EXPECT_EQ(name(parse("skip forward", test::nothing_open_context()).result), name(CommandResult::Unavailable));
}

// The time reader over durations in words, digits, clock times and compact
// forms, measured as a forward jump in three hours of media.
TEST(IntentParser, Durations) {
  // Three hours from position 0 leave room for the longest duration in the table, two hours, so no
  // row fails for being past the end.
  const CommandContext context = test::all_available_context(3 * 3600, 0);
  struct Duration {
    const char* argument;
    int64_t seconds;  // -1: Malformed
  };
  // A bare number in digits means seconds, yet the bare word "ten" needs a unit. Once a unit has
  // been given, a trailing number without one is Malformed, as is a dangling "and". Clock fields
  // stop at 59, so "1:60" fails, and a unit alone counts as one of it.
  const Duration durations[] = {
      {"90", 90},
      {"1:30", 90},
      {"1:02:03", 3723},
      {"1:60", -1},
      {"1:2:3:4", -1},
      {"10s", 10},
      {"1h30m", 5400},
      {"2分半", 150},
      {"十秒", 10},
      {"三十秒", 30},
      {"an hour", 3600},
      {"half an hour", 1800},
      {"a minute and a half", 90},
      {"a quarter hour", 900},
      {"5 minutes and 30 seconds", 330},
      {"דקה אחת", 60},
      {"שעתיים", 7200},
      {"שעה וחצי", 5400},
      {"ב-30 שניות", 30},
      {"полтора часа", 5400},
      {"две минуты", 120},
      {"5 minutes 30", -1},
      {"ten", -1},
      {"ten seconds", 10},
      {"5 minutes and", -1},
      {"minute", 60},
      {"1234567", -1},
  };
  for (const Duration& d : durations) {
    const std::string text = std::string("skip forward ") + d.argument;
    const CommandIntent intent = parse(text, context);
    if (d.seconds < 0) {
      EXPECT_INTENT(intent, ActionCode::SeekRelative, CommandResult::Malformed, text);
    } else {
      EXPECT_INTENT(intent, ActionCode::SeekRelative, CommandResult::Ok, text);
      EXPECT_EQ(intent.delta, d.seconds * kSecond) << text;
    }
  }
}

// Absolute seeks leave delta at 0. 1:02:03 is 3723 seconds, past the 3600 of this media, and the
// target is still filled in so that the refused position is known. "restart" takes no argument, so
// a number after it is Malformed, not ignored.
TEST(IntentParser, AbsoluteSeeksAndStart) {
  const CommandContext context = test::all_available_context(3600, 600);
  struct Seek {
    const char* text;
    ActionCode action;
    CommandResult result;
    int64_t target_s;
  };
  const Seek seeks[] = {
      {"go to 1:02:03", ActionCode::SeekAbsolute, CommandResult::OutOfRange, 3723},
      {"go to 12:30", ActionCode::SeekAbsolute, CommandResult::Ok, 750},
      {"jump to 5 minutes", ActionCode::SeekAbsolute, CommandResult::Ok, 300},
      {"go to", ActionCode::SeekAbsolute, CommandResult::Malformed, 0},
      {"restart", ActionCode::SeekAbsolute, CommandResult::Ok, 0},
      {"restart 5", ActionCode::SeekAbsolute, CommandResult::Malformed, 0},
      {"1:30に移動", ActionCode::SeekAbsolute, CommandResult::Ok, 90},
      {"跳到10分钟", ActionCode::SeekAbsolute, CommandResult::Ok, 600},
  };
  for (const Seek& s : seeks) {
    const CommandIntent intent = parse(s.text, context);
    EXPECT_INTENT(intent, s.action, s.result, s.text);
    EXPECT_EQ(intent.target, s.target_s * kSecond) << s.text;
    EXPECT_EQ(intent.delta, 0) << s.text;
  }
}

TEST(IntentParser, VolumeGrid) {
  struct Volume {
    float current;
    const char* text;
    ActionCode action;
    CommandResult result;
    float volume;
  };
  // A step first snaps to the nearest multiple of 0.05: 0.53 becomes 0.55 and goes down to 0.50,
  // while 0.52 becomes 0.50 and goes down to 0.45. Stepping up stops at 1.0, but a volume already
  // above it goes on rising, 1.5 to 1.55. Setting an explicit level can pass 1.0 too, as 150 does.
  // Refused rows leave the volume field at 0.
  const Volume volumes[] = {
      {0.5f, "volume up", ActionCode::VolumeUp, CommandResult::Ok, 0.55f},
      {0.5f, "volume up 10", ActionCode::VolumeUp, CommandResult::Ok, 0.6f},
      {0.5f, "turn it up by 10 percent", ActionCode::VolumeUp, CommandResult::Ok, 0.6f},
      {1.0f, "volume up", ActionCode::VolumeUp, CommandResult::Ok, 1.0f},
      {1.5f, "volume up", ActionCode::VolumeUp, CommandResult::Ok, 1.55f},
      {0.02f, "volume down", ActionCode::VolumeDown, CommandResult::Ok, 0.0f},
      {0.53f, "volume down", ActionCode::VolumeDown, CommandResult::Ok, 0.5f},
      {0.52f, "volume down", ActionCode::VolumeDown, CommandResult::Ok, 0.45f},
      {0.5f, "volume up 101", ActionCode::VolumeUp, CommandResult::OutOfRange, 0.0f},
      {0.5f, "volume 150", ActionCode::VolumeSet, CommandResult::Ok, 1.5f},
      {0.5f, "volume 250", ActionCode::VolumeSet, CommandResult::OutOfRange, 0.0f},
      {0.5f, "volume 50 percent", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "volume 50 %", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "volume 50%", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "volumen 50 por ciento", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "volume 50 bananas", ActionCode::VolumeSet, CommandResult::Malformed, 0.0f},
      {0.5f, "volume 50% bananas", ActionCode::VolumeSet, CommandResult::Malformed, 0.0f},
      {0.5f, "set the volume to 30", ActionCode::VolumeSet, CommandResult::Ok, 0.3f},
      {0.5f, "volume", ActionCode::VolumeSet, CommandResult::Malformed, 0.0f},
      {0.5f, "音量を50にして", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "音量を50パーセント", ActionCode::VolumeSet, CommandResult::Ok, 0.5f},
      {0.5f, "调高音量10", ActionCode::VolumeUp, CommandResult::Ok, 0.6f},
      {0.5f, "עוצמה ל-80", ActionCode::VolumeSet, CommandResult::Ok, 0.8f},
  };
  for (const Volume& v : volumes) {
    CommandContext context = test::all_available_context();
    // The current volume has to be set before parsing, since the intent carries the resulting
    // level and not the step.
    context.volume = v.current;
    const CommandIntent intent = parse(v.text, context);
    EXPECT_INTENT(intent, v.action, v.result, v.text);
    // A tolerance is needed because multiples of 0.05 have no exact binary form.
    EXPECT_NEAR(intent.volume, v.volume, 1e-6) << v.text << " at " << v.current;
  }
}

TEST(IntentParser, SpeedForms) {
  const CommandContext context = test::all_available_context();
  struct Speed {
    const char* argument;
    CommandResult result;
    float speed;
  };
  // Factor and percent forms end up as the same number, 150% and x1.5 both being 1.5. The limits
  // 0.25 and 4 are themselves valid. A number that can be read but lies outside is OutOfRange; one
  // that does not fit the number format, such as 1.5555, .5 or six digits, is Malformed.
  const Speed speeds[] = {
      {"1.5", CommandResult::Ok, 1.5f},      {"1,5", CommandResult::Ok, 1.5f},
      {"x1.5", CommandResult::Ok, 1.5f},     {"1.5x", CommandResult::Ok, 1.5f},
      {"150%", CommandResult::Ok, 1.5f},     {"×2", CommandResult::Ok, 2.0f},
      {"2倍速", CommandResult::Ok, 2.0f},    {"2 times", CommandResult::Ok, 2.0f},
      {"x 2", CommandResult::Ok, 2.0f},      {"פי 2", CommandResult::Ok, 2.0f},
      {"0.25", CommandResult::Ok, 0.25f},    {"4", CommandResult::Ok, 4.0f},
      {"0.2", CommandResult::OutOfRange, 0}, {"5", CommandResult::OutOfRange, 0},
      {"1.5555", CommandResult::Malformed, 0}, {".5", CommandResult::Malformed, 0},
      {"fast", CommandResult::Malformed, 0}, {"1 2 3", CommandResult::Malformed, 0},
      {"10000", CommandResult::OutOfRange, 0}, {"100000", CommandResult::Malformed, 0},
  };
  for (const Speed& s : speeds) {
    const std::string text = std::string("speed ") + s.argument;
    const CommandIntent intent = parse(text, context);
    EXPECT_INTENT(intent, ActionCode::SpeedSet, s.result, text);
    EXPECT_FLOAT_EQ(intent.speed, s.speed) << text;
  }
  EXPECT_FLOAT_EQ(parse("double speed", context).speed, 2.0f);
  // Here the number follows the command word without a space, so the token has to be split before
  // the speed is read.
  EXPECT_FLOAT_EQ(parse("速度2倍速", context).speed, 2.0f);
}

TEST(IntentParser, BookmarkNumbers) {
  CommandContext context = test::all_available_context();
  // Spoken bookmark numbers count from 1, so with two bookmarks 2 is the last valid one and 3 is
  // OutOfRange.
  context.bookmarks = 2;
  const CommandIntent third = parse("go to bookmark 3", context);
  EXPECT_INTENT(third, ActionCode::BookmarkGo, CommandResult::OutOfRange, "3 of 2");
  const CommandIntent second = parse("go to bookmark 2", context);
  EXPECT_INTENT(second, ActionCode::BookmarkGo, CommandResult::Ok, "2 of 2");
  EXPECT_EQ(second.index, 2u);
  context.bookmarks = 1;
  const CommandIntent none_said = parse("go to bookmark", context);
  EXPECT_INTENT(none_said, ActionCode::BookmarkGo, CommandResult::Ok, "none said");
  // Index 0 means that no number was said, which is distinct from any real bookmark because those
  // start at 1.
  EXPECT_EQ(none_said.index, 0u);
  EXPECT_INTENT(parse("go to bookmark one two", context), ActionCode::BookmarkGo, CommandResult::Malformed, "two");
  // With media open but no bookmarks the answer is NoContext; with nothing open the check below
  // expects Unavailable instead.
  context.bookmarks = 0;
  EXPECT_INTENT(parse("go to bookmark", context), ActionCode::BookmarkGo, CommandResult::NoContext, "no bookmarks");
  EXPECT_INTENT(parse("go to bookmark", test::nothing_open_context()), ActionCode::BookmarkGo,
                CommandResult::Unavailable, "nothing open");
}

TEST(IntentParser, SearchText) {
  const CommandContext context = test::all_available_context();
  const std::string found_text = "search for the red car";
  const CommandIntent found = parse(found_text, context);
  EXPECT_INTENT(found, ActionCode::FindSubtitle, CommandResult::Ok, "search");
  // The search text is the raw rest of the command, so "the" survives here although it is dropped
  // as a filler elsewhere.
  EXPECT_EQ(test::text_of(found.text, found.text_length), "the red car");
  EXPECT_INTENT(parse("search for the red car", test::nothing_open_context()), ActionCode::FindSubtitle,
                CommandResult::Unavailable, "no subtitles");
  // A search needs something to look for; a pair of quotes around nothing counts as no text.
  EXPECT_INTENT(parse("search for", context), ActionCode::FindSubtitle, CommandResult::Malformed, "alone");
  EXPECT_INTENT(parse("search for \"\"", context), ActionCode::FindSubtitle, CommandResult::Malformed, "empty");
  // The intent's text points into the command text: keep it alive.
  const std::string quoted_text = "find «the end» please";
  const CommandIntent quoted = parse(quoted_text, context);
  // Quotes are removed only when they enclose the whole rest. Here "please" follows the closing
  // quote, so both the quotes and the word stay in the search text.
  EXPECT_EQ(test::text_of(quoted.text, quoted.text_length), "«the end» please");
  const std::string stripped_text = "find \"the end\"";
  const CommandIntent stripped = parse(stripped_text, context);
  EXPECT_EQ(test::text_of(stripped.text, stripped.text_length), "the end");
  // Seventeen words: the search still takes the raw rest of the text; any
  // other action with that many words is Malformed.
  const std::string long_search = "search for a b c d e f g h i j k l m n o";
  const CommandIntent searched = parse(long_search, context);
  EXPECT_INTENT(searched, ActionCode::FindSubtitle, CommandResult::Ok, long_search);
  EXPECT_EQ(test::text_of(searched.text, searched.text_length), "a b c d e f g h i j k l m n o");
  EXPECT_INTENT(parse("skip forward 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", context), ActionCode::SeekRelative,
                CommandResult::Malformed, "too many");
  // In Japanese the object comes before the verb, so the search text is taken from the front and
  // its particle is cut off.
  const std::string japanese_text = "猫を検索して";
  const CommandIntent japanese = parse(japanese_text, context);
  EXPECT_INTENT(japanese, ActionCode::FindSubtitle, CommandResult::Ok, "猫を検索して");
  EXPECT_EQ(test::text_of(japanese.text, japanese.text_length), "猫");
  // The whole command is 268 bytes, well below the 513 refused earlier as too long, so it is the
  // length of the search text that is refused here.
  EXPECT_EQ(name(parse("search for " + std::string(257, 'a'), context).result), name(CommandResult::TooLong));
}

// These texts have no spaces between words, so a phrase is matched at the front of the token and
// whatever follows is read as an argument or filler. After "暂停" the extra "吧" is neither, hence
// Malformed.
TEST(IntentParser, ChineseAndJapaneseTokens) {
  const CommandContext context = test::all_available_context();
  const Case cases[] = {
      {"请暂停播放", ActionCode::Pause, CommandResult::Ok},
      {"暂停", ActionCode::Pause, CommandResult::Ok},
      {"麻烦继续播放", ActionCode::Play, CommandResult::Ok},
      {"再生してください", ActionCode::Play, CommandResult::Ok},
      {"一時停止してお願いします", ActionCode::Pause, CommandResult::Ok},
      {"暂停吧", ActionCode::Pause, CommandResult::Malformed},
      {"请", ActionCode::Play, CommandResult::Ok},
  };
  // "请" alone is a filler: nothing but a politeness word.
  for (const Case& c : cases) {
    const CommandIntent intent = parse(c.text, context);
    // For this text the loop checks None and Unknown in place of the row's own action and result.
    if (std::string(c.text) == "请") {
      EXPECT_INTENT(intent, ActionCode::None, CommandResult::Unknown, c.text);
      continue;
    }
    EXPECT_INTENT(intent, c.action, c.result, c.text);
  }
  // The prefix match splits the token and the rest is read as the step.
  const CommandIntent split = parse("调高音量10", context);
  // The command phrase is cut off the front and "10" is left as the step, ten percent on top of
  // the context's volume.
  EXPECT_INTENT(split, ActionCode::VolumeUp, CommandResult::Ok, "调高音量10");
  EXPECT_NEAR(split.volume, 0.6f, 1e-6);
}

TEST(IntentParser, TrackSelection) {
  CommandContext context = test::all_available_context();
  struct Track {
    const char* text;
    ActionCode action;
    CommandResult result;
    uint8_t mode;
    const char* language;
  };
  // The language field holds a three-letter code when the mode is Language and is an empty string
  // otherwise. Naming the track type alone switches it on, "off" switches it off and "another"
  // asks for the next one.
  const Track tracks[] = {
      {"switch to french", ActionCode::SelectLanguage, CommandResult::Ok, kTrackModeLanguage, "fra"},
      {"subtitles", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeOn, ""},
      {"subtitles off", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeOff, ""},
      {"another audio track", ActionCode::SelectAudio, CommandResult::Ok, kTrackModeNext, ""},
      {"subtitles in english please", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeLanguage, "eng"},
      {"english audio", ActionCode::SelectAudio, CommandResult::Ok, kTrackModeLanguage, "eng"},
      {"כתוביות בעברית", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeLanguage, "heb"},
      {"untertitel auf deutsch", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeLanguage, "deu"},
      {"субтитры на русском", ActionCode::SelectSubtitles, CommandResult::Ok, kTrackModeLanguage, "rus"},
  };
  for (const Track& t : tracks) {
    const CommandIntent intent = parse(t.text, context);
    EXPECT_INTENT(intent, t.action, t.result, t.text);
    EXPECT_EQ(intent.track_mode, t.mode) << t.text;
    EXPECT_STREQ(intent.language, t.language) << t.text;
  }
  // Not track commands: they fall through to the phrase lookup.
  const char* not_tracks[] = {"french", "audio off", "english audio french", "audio subtitles"};
  for (const char* text : not_tracks) {
    const CommandIntent intent = parse(text, context);
    EXPECT_NE(name(intent.action), name(ActionCode::SelectAudio)) << text;
    EXPECT_NE(name(intent.action), name(ActionCode::SelectLanguage)) << text;
    EXPECT_FALSE(intent.action == ActionCode::SelectSubtitles && intent.result == CommandResult::Ok) << text;
  }
  // "Another" needs a second track to move to, so one audio track is already too few, while plain
  // "subtitles" fails at zero.
  context.audio_tracks = 1;
  EXPECT_INTENT(parse("another audio track", context), ActionCode::SelectAudio, CommandResult::Unavailable, "one");
  context.subtitle_tracks = 0;
  EXPECT_INTENT(parse("subtitles", context), ActionCode::SelectSubtitles, CommandResult::Unavailable, "none");
}

TEST(IntentParser, Ordinals) {
  CommandContext context = test::all_available_context();
  struct Ordinal {
    const char* text;
    uint32_t index;
  };
  // Spoken positions count from 1; "last" has no number at parse time and is passed on as
  // kMatchIndexLast for the receiver to resolve.
  const Ordinal ordinals[] = {
      {"the second one", 2},      {"השני", 2},          {"show me the last result", kMatchIndexLast},
      {"the fifth one", 5},       {"la tercera", 3},    {"последнии", kMatchIndexLast},
      {"go to the tenth match", 10},
  };
  for (const Ordinal& o : ordinals) {
    const CommandIntent intent = parse(o.text, context);
    EXPECT_INTENT(intent, ActionCode::NthMatch, CommandResult::Ok, o.text);
    EXPECT_EQ(intent.index, o.index) << o.text;
  }
  // An ordinal or number alone, or two ordinals together, is not enough to pick a match; it takes
  // surrounding words such as "the ... one" or "result".
  EXPECT_NE(name(parse("second", context).action), name(ActionCode::NthMatch));
  EXPECT_NE(name(parse("one", context).action), name(ActionCode::NthMatch));
  EXPECT_NE(name(parse("first second", context).action), name(ActionCode::NthMatch));
  context.search_matches = 0;
  EXPECT_INTENT(parse("the second one", context), ActionCode::NthMatch, CommandResult::NoContext, "no search");
  EXPECT_INTENT(parse("the second one", test::nothing_open_context()), ActionCode::NthMatch,
                CommandResult::Unavailable, "nothing open");
}

// The action is recognised even when it cannot be carried out, so the caller can say what is
// missing. Pause and mute need no open media and stay Ok.
TEST(IntentParser, Availability) {
  const CommandContext none = test::nothing_open_context();
  const Case cases[] = {
      {"next chapter", ActionCode::NextChapter, CommandResult::Unavailable},
      {"next file", ActionCode::NextFile, CommandResult::Unavailable},
      {"next match", ActionCode::NextMatch, CommandResult::Unavailable},
      {"undo", ActionCode::Undo, CommandResult::Unavailable},
      {"pause", ActionCode::Pause, CommandResult::Ok},
      {"mute", ActionCode::Mute, CommandResult::Ok},
  };
  for (const Case& c : cases) EXPECT_INTENT(parse(c.text, none), c.action, c.result, c.text);
  CommandContext open = test::all_available_context();
  // Media remains open here and only the matches are gone, which turns Unavailable into NoContext.
  open.search_matches = 0;
  EXPECT_INTENT(parse("next match", open), ActionCode::NextMatch, CommandResult::NoContext, "no matches");
}

// Tries the text as a command first and falls back to a subtitle search for the whole of it.
// Enclosing quotes skip the command step, so a quoted "pause" is searched for and not obeyed.
TEST(IntentParser, ParseOrSearch) {
  const CommandContext context = test::all_available_context();
  const CommandIntent hello = command_parse_or_search(test::view_of("hello there"), context);
  EXPECT_INTENT(hello, ActionCode::FindSubtitle, CommandResult::Ok, "hello there");
  EXPECT_EQ(hello.whole_text_search, 1);
  EXPECT_EQ(test::text_of(hello.text, hello.text_length), "hello there");
  const CommandIntent quoted = command_parse_or_search(test::view_of("  \"pause\" "), context);
  EXPECT_INTENT(quoted, ActionCode::FindSubtitle, CommandResult::Ok, "quoted pause");
  EXPECT_EQ(test::text_of(quoted.text, quoted.text_length), "pause");
  EXPECT_INTENT(command_parse_or_search(test::view_of("pause"), context), ActionCode::Pause, CommandResult::Ok, "p");
  const CommandContext none = test::nothing_open_context();
  // Without subtitles the fallback does not apply, so unquoted text stays Unknown. Quoted text was
  // clearly meant as a search and reports Unavailable.
  EXPECT_INTENT(command_parse_or_search(test::view_of("hello there"), none), ActionCode::None,
                CommandResult::Unknown, "unquoted without subtitles");
  EXPECT_INTENT(command_parse_or_search(test::view_of("“pause”"), none), ActionCode::FindSubtitle,
                CommandResult::Unavailable, "quoted without subtitles");
  EXPECT_INTENT(command_parse_or_search(test::view_of(""), context), ActionCode::None, CommandResult::Empty, "");
  EXPECT_INTENT(command_parse_or_search(test::view_of("\"\""), context), ActionCode::None, CommandResult::Unknown,
                "empty quotes");
}

TEST(IntentParser, QuoteStrip) {
  struct Strip {
    const char* text;
    const char* stripped;
  };
  // Outer spaces go first, then one matching pair of quotes; spaces inside the pair are kept. A
  // lone quote has no partner and is returned as it is, so one character is not mistaken for both
  // ends.
  const Strip strips[] = {
      {"  \"a b\"  ", "a b"}, {"'x'", "x"},   {"«y»", "y"},  {"„z“", "z"}, {"「猫」", "猫"},
      {"\"", "\""},           {"\" a \"", " a "}, {"plain", "plain"}, {"", ""},
  };
  for (const Strip& s : strips) {
    const TextView out = quote_strip(test::view_of(s.text));
    EXPECT_EQ(test::text_of(out.data, out.size), s.stripped) << s.text;
  }
}

}  // namespace
}  // namespace media::voice
