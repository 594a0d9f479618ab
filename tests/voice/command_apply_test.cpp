// Command application with a recording executor: follow-ups resolved against
// the memory, what the executor receives, what the memory keeps, counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::kSecond;
using test::view_of;

struct Recorded {
  ActionCode action;
  uint32_t index;
  std::string text;
  int64_t target;
  ActionCode origin;
};

struct Recorder {
  std::vector<Recorded> calls;
  CommandResult answer = CommandResult::Ok;
};

// Copies the text into a std::string, so a recorded call stays readable once the intent's pointer
// is stale; a null text is stored as "". The answer is read at each call, so a test can change it
// midway.
CommandResult record(void* argument, const CommandIntent* intent) {
  Recorder* recorder = static_cast<Recorder*>(argument);
  recorder->calls.push_back(Recorded{intent->action, intent->index,
                                     intent->text != nullptr ? test::text_of(intent->text, intent->text_length) : "",
                                     intent->target, intent->origin});
  return recorder->answer;
}

class CommandApply : public ::testing::Test {
 protected:
  void SetUp() override {
    command_memory_init(&memory_);
    // The applier holds the addresses of recorder_ and memory_, so both must live as long as it
    // does. A new fixture per test starts the memory and the counters afresh.
    command_applier_init(&applier_, record, &recorder_, &memory_);
    context_ = test::all_available_context();
    // Cleared so that an UndoCure here has to come from the complaint kept in memory_, not from
    // the context.
    context_.cure_undoable = 0;
  }

  // Stores the text before parsing, since an intent can point into it. Growing the vector past its
  // reserved capacity would move the strings, and with them the characters of short ones, so tests
  // reserve room first.
  CommandIntent say(const std::string& text) {
    texts_.push_back(text);
    return command_parse_and_apply(&applier_, view_of(texts_.back()), context_);
  }

  std::vector<std::string> texts_ = std::vector<std::string>();
  Recorder recorder_;
  CommandMemory memory_;
  CommandApplier applier_;
  CommandContext context_;
};

TEST_F(CommandApply, MatchFollowUpsWrapAround) {
  texts_.reserve(32);  // intents point into these texts
  // Without a remembered search the follow-up is still resolved to FindSubtitle and keeps its
  // origin, but it stops at NoContext before reaching the executor.
  const CommandIntent early = say("next match");
  EXPECT_EQ(early.action, ActionCode::FindSubtitle);
  EXPECT_EQ(early.result, CommandResult::NoContext);
  EXPECT_EQ(early.origin, ActionCode::NextMatch);
  EXPECT_TRUE(recorder_.calls.empty());

  ASSERT_EQ(say("search for cat").result, CommandResult::Ok);
  EXPECT_EQ(test::text_of(memory_.search_text, memory_.search_length), "cat");
  EXPECT_EQ(memory_.match_index, 0u);

  struct Step {
    const char* text;
    uint32_t index;
    ActionCode origin;
  };
  // Each step starts from the index the previous one left. With three matches, 0 goes to 1 and
  // back to 0, then wraps down to 2 and up to 0. Spoken ordinals count from one, so "the second
  // one" is index 1.
  const Step steps[] = {
      {"next match", 1, ActionCode::NextMatch},         {"previous match", 0, ActionCode::PreviousMatch},
      {"previous match", 2, ActionCode::PreviousMatch}, {"next one", 0, ActionCode::NextMatch},
      {"the last one", 2, ActionCode::NthMatch},        {"the second one", 1, ActionCode::NthMatch},
  };
  for (const Step& step : steps) {
    const CommandIntent intent = say(step.text);
    EXPECT_EQ(intent.action, ActionCode::FindSubtitle) << step.text;
    EXPECT_EQ(intent.result, CommandResult::Ok) << step.text;
    EXPECT_EQ(intent.index, step.index) << step.text;
    EXPECT_EQ(intent.origin, step.origin) << step.text;
    // This compares addresses: a resolved follow-up points at the memory's copy of the search
    // text, not into the words just said.
    EXPECT_EQ(intent.text, memory_.search_text) << step.text;
    EXPECT_EQ(recorder_.calls.back().text, "cat") << step.text;
    EXPECT_EQ(memory_.match_index, step.index) << step.text;
  }
  const size_t executed = recorder_.calls.size();
  // The fifth match would be index 4. An ordinal past the end is refused, not wrapped, and the
  // executor is not called.
  const CommandIntent fifth = say("the fifth one");
  EXPECT_EQ(fifth.action, ActionCode::FindSubtitle);
  EXPECT_EQ(fifth.result, CommandResult::OutOfRange);
  EXPECT_EQ(recorder_.calls.size(), executed);
  context_.search_matches = 0;
  EXPECT_EQ(say("next match").result, CommandResult::NoContext);  // the parser's own check
}

TEST_F(CommandApply, RepeatReplaysTheLastRepeatableCommand) {
  texts_.reserve(8);
  ASSERT_EQ(say("volume up").result, CommandResult::Ok);
  const CommandIntent again = say("again");
  EXPECT_EQ(again.action, ActionCode::VolumeUp);
  EXPECT_EQ(again.result, CommandResult::Ok);
  EXPECT_EQ(again.origin, ActionCode::Repeat);
  EXPECT_EQ(test::text_of(memory_.last_command, memory_.last_command_length), "volume up");
  // The first repeat did not replace the stored command, so a second one, in Hebrew, still finds
  // "volume up".
  EXPECT_EQ(say("שוב").action, ActionCode::VolumeUp);

  ASSERT_EQ(say("pause").result, CommandResult::Ok);
  // A pause is carried out but empties the stored command. With nothing to repeat, "again" becomes
  // ReplayCue, which in turn needs subtitles in the context.
  EXPECT_EQ(memory_.last_command_length, 0u);
  const CommandIntent replay = say("again");
  EXPECT_EQ(replay.action, ActionCode::ReplayCue);
  EXPECT_EQ(replay.result, CommandResult::Ok);
  context_.has_subtitles = 0;
  EXPECT_EQ(say("again").result, CommandResult::NoContext);
}

TEST_F(CommandApply, UndoTakesBackTheCureThenTheJump) {
  texts_.reserve(8);
  ASSERT_EQ(say("too dark").result, CommandResult::Ok);
  EXPECT_EQ(memory_.complaint, 1);
  const CommandIntent cure = say("undo");
  EXPECT_EQ(cure.action, ActionCode::UndoCure);
  EXPECT_EQ(cure.result, CommandResult::Ok);
  EXPECT_EQ(cure.origin, ActionCode::Undo);
  // With the complaint cleared, the next undo turns to the seek, which has no stored position yet.
  EXPECT_EQ(memory_.complaint, 0);

  const CommandIntent nothing = say("undo");
  EXPECT_EQ(nothing.action, ActionCode::SeekAbsolute);
  EXPECT_EQ(nothing.result, CommandResult::NoContext);

  // The session's seek stores the position it leaves.
  memory_.undo_position = 42 * kSecond;
  memory_.undo_valid = 1;
  const CommandIntent back = say("undo");
  EXPECT_EQ(back.action, ActionCode::SeekAbsolute);
  EXPECT_EQ(back.result, CommandResult::Ok);
  EXPECT_EQ(recorder_.calls.back().target, 42 * kSecond);
  memory_.undo_position = 601 * kSecond;
  EXPECT_EQ(say("undo").result, CommandResult::OutOfRange);
}

TEST_F(CommandApply, LongTextsAndRefusals) {
  std::string exact = "volume up";
  exact.resize(512, ' ');
  texts_.reserve(8);
  ASSERT_EQ(say(exact).result, CommandResult::Ok);
  // The memory keeps the text with its padding, 9 characters plus 503 spaces, not a trimmed form.
  EXPECT_EQ(memory_.last_command_length, 512u);
  EXPECT_EQ(say("again").action, ActionCode::VolumeUp);

  std::string too_long = exact + " ";
  const CommandIntent refused = say(too_long);
  EXPECT_EQ(refused.result, CommandResult::TooLong);
  EXPECT_EQ(applier_.not_understood, 1u);

  recorder_.answer = CommandResult::Unavailable;
  const size_t calls = recorder_.calls.size();
  EXPECT_EQ(say("next chapter").result, CommandResult::Unavailable);
  EXPECT_EQ(recorder_.calls.size(), calls + 1);
  EXPECT_EQ(applier_.refused, 1u);
  // The four calls split up as two carried out ("volume up", "again"), one not understood (513
  // bytes) and one refused by the executor ("next chapter").
  EXPECT_EQ(applier_.applied, 4u);
  EXPECT_EQ(applier_.carried_out, 2u);
}

TEST(CommandApplyWithoutExecutor, UnderstoodIsRejectedAndCountedAsRefused) {
  CommandApplier applier;
  command_applier_init(&applier, nullptr, nullptr, nullptr);
  const CommandContext context = test::all_available_context();
  const std::string pause = "pause";
  const std::string nonsense = "blorp";
  const std::string follow = "next match";
  EXPECT_EQ(command_parse_and_apply(&applier, view_of(pause), context).result, CommandResult::Rejected);
  EXPECT_EQ(command_parse_and_apply(&applier, view_of(nonsense), context).result, CommandResult::Unknown);
  EXPECT_EQ(command_parse_and_apply(&applier, view_of(follow), context).result, CommandResult::NoContext);
  // "pause" is understood but has no executor, so it counts as refused; the unknown word and the
  // follow-up without a memory both count as not understood.
  EXPECT_EQ(applier.applied, 3u);
  EXPECT_EQ(applier.refused, 1u);
  EXPECT_EQ(applier.not_understood, 2u);
  EXPECT_EQ(applier.carried_out, 0u);
}

TEST(CommandRecords, Names) {
  EXPECT_STREQ(action_code_name(0), "None");
  EXPECT_STREQ(action_code_name(2), "Pause");
  EXPECT_STREQ(action_code_name(73), "Snapshot");
  // Codes past the last name give "?" instead of reading beyond the table.
  EXPECT_STREQ(action_code_name(74), "?");
  EXPECT_STREQ(command_result_name(6), "OutOfRange");
  EXPECT_STREQ(command_result_name(10), "NoContext");
  EXPECT_STREQ(command_result_name(11), "?");
  const CommandIntent fresh = command_intent_fresh();
  EXPECT_EQ(fresh.action, ActionCode::None);
  EXPECT_EQ(fresh.result, CommandResult::Empty);
}

}  // namespace
}  // namespace media::voice
