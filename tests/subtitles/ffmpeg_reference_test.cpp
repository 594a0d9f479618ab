// Cue files written by ffmpeg from our fixtures must read back as the same
// cues: times to the millisecond, texts equal once tags and character
// references are stripped and spacing collapsed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/subtitles/subtitle_cues.h"

namespace media::subtitles {
namespace {

// Times are in the cue list's own units; the text is a copy with its markup stripped.
struct ReferenceCue {
  int64_t start;
  int64_t end;
  std::string text;
};

// VELIO_FIXTURE_DIR has to be a string literal defined by the build.
std::string fixture_path(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

bool read_reference(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Strips markup but keeps the case, so a conversion that changed letters would show. The returned
// string does not depend on the arena the cue came from.
std::string plain_text(const SubtitleCue& cue) {
  std::vector<uint8_t> out(cue.text_length);
  const uint64_t n = media::core::text_normalize(TextView{cue.text, cue.text_length}, out.data(), out.size(),
                                                 media::core::kTextStripMarkup);
  EXPECT_NE(n, media::core::kTextNormalizeFailed);
  // On failure an empty string is returned, since the failure value is not a usable length.
  return std::string(out.begin(), out.begin() + (n == media::core::kTextNormalizeFailed ? 0 : n));
}

// Loads one file alone and returns its cues in list order.
std::vector<ReferenceCue> load_file(const std::string& contents, uint32_t* bad) {
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  EXPECT_TRUE(media::core::arena_init(&arena, 1 << 20));
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  const TextView buffer{reinterpret_cast<const uint8_t*>(contents.data()), contents.size()};
  std::vector<ReferenceCue> cues;
  // A failed load gives no cues, which the caller's check of the count then reports.
  if (subtitle_cues_load(&list, &arena, &buffer, 1)) {
    for (uint32_t i = 0; i < list.count; ++i) cues.push_back({list.cues[i].start, list.cues[i].end, plain_text(list.cues[i])});
  }
  *bad = list.bad_cues;
  // The texts were copied out above, so the arena can go before the cues are returned.
  media::core::arena_release(&arena);
  return cues;
}

void expect_same_cues(const std::string& source_name, const std::string& converted_name, size_t expected_count) {
  std::string source;
  std::string converted;
  // Either file missing skips the test; an empty file that exists does not.
  if (!read_reference(fixture_path(source_name), &source) || !read_reference(fixture_path(converted_name), &converted)) {
    GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh " << VELIO_FIXTURE_DIR;
  }
  uint32_t bad_source = 0;
  uint32_t bad_converted = 0;
  const std::vector<ReferenceCue> a = load_file(source, &bad_source);
  const std::vector<ReferenceCue> b = load_file(converted, &bad_converted);
  EXPECT_EQ(bad_source, 0u);
  EXPECT_EQ(bad_converted, 0u);
  // The fixed count catches two files that agree only because both lost the same cues. The sizes
  // are asserted before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(a.size(), expected_count);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Both formats write milliseconds, so the times must agree exactly, with no tolerance.
    EXPECT_EQ(a[i].start, b[i].start) << i;
    EXPECT_EQ(a[i].end, b[i].end) << i;
    EXPECT_EQ(a[i].text, b[i].text) << i;
  }
}

TEST(SubtitleFfmpegReference, SubRipConvertedToWebvttGivesTheSameCues) {
  expect_same_cues("subtitles_source.srt", "subtitles_ffmpeg.vtt", 5);
}

// The opposite direction starts from a WebVTT source of its own, with 3 cues.
TEST(SubtitleFfmpegReference, WebvttConvertedToSubRipGivesTheSameCues) {
  expect_same_cues("subtitles_source.vtt", "subtitles_ffmpeg.srt", 3);
}

}  // namespace
}  // namespace media::subtitles
