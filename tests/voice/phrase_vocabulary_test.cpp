// Every phrase of the main table, given alone as a command, parses to its
// run's action, with the result its argument kind implies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voice/phrase_tables.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

// Rows first to first + count - 1 of the main table, which share one code.
struct PhraseRunRange {
  uint32_t first;
  uint32_t count;
};

std::vector<PhraseRunRange> main_table_runs() {
  std::vector<PhraseRunRange> runs;
  const PhraseTable& table = intent_phrase_table();
  for (uint32_t r = 0; r < table.count; ++r) {
    // The empty test is true only for row 0 and keeps the read of row r - 1 in range. A run is
    // pushed with count 0 and the next line counts its first row, so codes A A B give {0, 2} and
    // {2, 1}.
    if (runs.empty() || table.rows[r].code != table.rows[r - 1].code) runs.push_back(PhraseRunRange{r, 0});
    ++runs.back().count;
  }
  return runs;
}

// Alone, an argument that must be said is missing; every other kind has a
// default (10 s, one step of 5, the start, no bookmark number).
CommandResult result_alone(uint32_t kind) {
  switch (kind) {
    case kArgumentVolumeLevel:
    case kArgumentAbsoluteTime:
    case kArgumentSearchText:
    case kArgumentSpeed:
      return CommandResult::Malformed;
    default:
      return CommandResult::Ok;
  }
}

class PhraseRun : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PhraseRun, EachPhraseAloneParsesToItsAction) {
  static const std::vector<PhraseRunRange> runs = main_table_runs();
  // Stops before the lookup when the instantiated range is longer than the table's list of runs.
  ASSERT_LT(GetParam(), runs.size());
  const PhraseRunRange run = runs[GetParam()];
  const PhraseTable& table = intent_phrase_table();
  const CommandContext context = test::all_available_context();
  for (uint32_t r = run.first; r < run.first + run.count; ++r) {
    const PhraseRow& row = table.rows[r];
    const std::string text(row.text, row.length);
    const CommandIntent intent = test::parse(text, context);
    // One side is a std::string, so the names are compared as text and not as pointers, and a
    // failure prints both names.
    EXPECT_EQ(action_code_name(static_cast<uint32_t>(intent.action)),
              std::string(action_code_name(static_cast<uint32_t>(phrase_action(row.code)))))
        << "phrase " << r << ": " << text;
    EXPECT_EQ(command_result_name(static_cast<uint32_t>(intent.result)),
              std::string(command_result_name(static_cast<uint32_t>(result_alone(phrase_kind(row.code))))))
        << "phrase " << r << ": " << text;
    if (phrase_action(row.code) == ActionCode::SpeedSet && phrase_kind(row.code) == kArgumentNone) {
      // The row holds the speed in hundredths, so a value of 150 must parse to 1.5.
      EXPECT_FLOAT_EQ(intent.speed, phrase_value(row.code) / 100.0f) << text;
    }
    if (phrase_action(row.code) == ActionCode::NthMatch) {
      const int32_t value = phrase_value(row.code);
      // The row holds the match number plus 100, so 103 means index 3, and 199 is kept for the
      // last match.
      EXPECT_EQ(intent.index, value == 199 ? kMatchIndexLast : static_cast<uint32_t>(value - 100)) << text;
    }
  }
}

// The run number keeps the test names unique when two runs share an action.
std::string run_name(const ::testing::TestParamInfo<uint32_t>& info) {
  static const std::vector<PhraseRunRange> runs = main_table_runs();
  const uint64_t code = intent_phrase_table().rows[runs[info.param].first].code;
  return std::to_string(info.param) + "_" + action_code_name(static_cast<uint32_t>(phrase_action(code)));
}

// If the table gains a run, this bound has to grow with it, or the new run has no test here.
INSTANTIATE_TEST_SUITE_P(AllRuns, PhraseRun, ::testing::Range(0u, 85u), run_name);

}  // namespace
}  // namespace media::voice
