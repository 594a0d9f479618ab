// Text tracks of files made by ffmpeg from one SubRip source, through both
// track loops and the cue reader: the cues must keep the source's times and,
// once tags are stripped, its texts.
#include "engine/subtitles/embedded_text_tracks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/subtitles/subtitle_cues.h"
#include "tests/subtitles/open_medium.h"

namespace media::subtitles {
namespace {

using media::core::Arena;

// Binary mode keeps the file's line endings as they are. On failure the output string is left
// untouched.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// A cue reduced to what must survive a conversion: its times in units of 100 ns and its text
// without markup.
struct PlainCue {
  int64_t start;
  int64_t end;
  std::string text;
  // Lets whole vectors of cues be compared with one EXPECT_EQ.
  bool operator==(const PlainCue&) const = default;
};

// GoogleTest finds this by argument lookup and prints readable cues when a comparison fails.
std::ostream& operator<<(std::ostream& os, const PlainCue& c) {
  return os << "[" << c.start << ", " << c.end << ") \"" << c.text << "\"";
}

// Loads the buffers as one cue list and copies each text out with its markup stripped but its case
// kept. The strings own their bytes, so the result may outlive both the arena and the buffers.
std::vector<PlainCue> load_cues(Arena* arena, const std::vector<TextView>& buffers) {
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  std::vector<PlainCue> cues;
  // The function returns a value, so the fatal ASSERT forms cannot be used here; a failed load is
  // recorded and the loop runs over whatever the list holds.
  EXPECT_TRUE(subtitle_cues_load(&list, arena, buffers.data(), static_cast<uint32_t>(buffers.size())));
  EXPECT_EQ(list.bad_cues, 0u);
  for (uint32_t i = 0; i < list.count; ++i) {
    const SubtitleCue& c = list.cues[i];
    std::vector<uint8_t> out(c.text_length);
    const uint64_t n = media::core::text_normalize(TextView{c.text, c.text_length}, out.data(), out.size(),
                                                   media::core::kTextStripMarkup);
    EXPECT_NE(n, media::core::kTextNormalizeFailed);
    // The failure value is no length and would reach past the buffer, so it is replaced by 0.
    cues.push_back({c.start, c.end, std::string(out.begin(), out.begin() + (n == media::core::kTextNormalizeFailed ? 0 : n))});
  }
  return cues;
}

std::vector<PlainCue> source_cues(const std::string& name) {
  std::string text;
  EXPECT_TRUE(read_file(fixture_path(name), &text));
  Arena arena;
  media::core::arena_construct(&arena);
  EXPECT_TRUE(media::core::arena_init(&arena, 8 << 20));
  std::vector<PlainCue> cues = load_cues(&arena, {TextView{reinterpret_cast<const uint8_t*>(text.data()), text.size()}});
  // Releasing here is fine because the cues hold copies of their texts.
  media::core::arena_release(&arena);
  return cues;
}

// Runs the host's loop and the player's loop on one medium. The host's output is read back as cues
// and compared with the source; the player's output is then compared with the host's byte for
// byte, which carries the first check over to it. A skip or a fatal failure only leaves this
// helper, so callers have nothing after the call.
void check_both_loops(const std::string& medium, const std::string& source) {
  const std::string path = fixture_path(medium);
  if (!std::ifstream(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh " << VELIO_FIXTURE_DIR;
  OpenMedium m(path);
  // An unready Matroska file skips the test, while any other unready file fails it on the next
  // line.
  if (m.matroska && !m.ready) GTEST_SKIP() << "this build reads no Matroska header yet";
  ASSERT_TRUE(m.ready);
  const std::vector<PlainCue> want = source_cues(source);
  // Without this, an unreadable source and an empty conversion would compare as equal.
  ASSERT_FALSE(want.empty());

  EmbeddedTextBuffers host;
  ASSERT_TRUE(embedded_subtitles_convert(&m.reader, &m.source, &m.arena, &host));
  ASSERT_EQ(host.count, 1u);
  const int32_t track = m.first_text_track();
  ASSERT_GE(track, 0);
  // The host reports the container's own track id, while the player's loop takes the track's
  // index, so the index is looked up first.
  EXPECT_EQ(host.track_ids[0], media::input::container_track(&m.reader, track)->track_id);
  EXPECT_EQ(load_cues(&m.arena, {host.buffers[0]}), want);

  const TextView player = text_track_to_webvtt(&m.reader, &m.ring, nullptr, nullptr, path.c_str(), track, &m.arena);
  ASSERT_NE(player.size, 0u);
  // Same sample rules for what ffmpeg writes, so the same bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(player.data), player.size),
            std::string(reinterpret_cast<const char*>(host.buffers[0].data), host.buffers[0].size));
}

// The three media share one source file, so the expected cues are the same whatever the container
// and codec.
TEST(EmbeddedTextTracks, TimedTextInMp4MatchesTheSource) { check_both_loops("subtitles_mov_text.mp4", "subtitles_tracks.srt"); }
TEST(EmbeddedTextTracks, SubRipInMatroskaMatchesTheSource) { check_both_loops("subtitles_srt.mkv", "subtitles_tracks.srt"); }
TEST(EmbeddedTextTracks, SsaInMatroskaMatchesTheSource) { check_both_loops("subtitles_ass.mkv", "subtitles_tracks.srt"); }
// ffmpeg stores WebVTT in Matroska under the codec id "D_WEBVTT/SUBTITLES",
// which is not one the reader plays ("S_TEXT/WEBVTT" is): the track is
// refused and converts to nothing, while the file still opens.
TEST(EmbeddedTextTracks, WebvttInMatroskaUnderFfmpegsCodecIdIsRefused) {
  const std::string path = fixture_path("subtitles_webvtt.mkv");
  if (!std::ifstream(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh " << VELIO_FIXTURE_DIR;
  OpenMedium m(path);
  ASSERT_TRUE(m.ready);
  EmbeddedTextBuffers host;
  EXPECT_FALSE(embedded_subtitles_convert(&m.reader, &m.source, &m.arena, &host));
  EXPECT_EQ(host.count, 0u);
  bool refused_text_track = false;
  // The refused track is still listed as text, with a non-zero refusal, so it is searched for
  // among all tracks.
  for (uint32_t t = 0; t < media::input::container_track_count(&m.reader); ++t) {
    const auto* info = media::input::container_track(&m.reader, t);
    refused_text_track |= info->kind == media::input::kTrackText && info->refusal != 0;
  }
  EXPECT_TRUE(refused_text_track);
}

// About 5 MB in the worst case: above the host's 4 MiB per track, below the
// player's 8 MiB.
TEST(EmbeddedTextTracks, BudgetsDifferBetweenHostAndPlayer) {
  const std::string path = fixture_path("subtitles_big_mov_text.mp4");
  if (!std::ifstream(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh " << VELIO_FIXTURE_DIR;
  OpenMedium m(path);
  ASSERT_TRUE(m.ready);
  EmbeddedTextBuffers host;
  // Going over the budget gives no buffer at all rather than a shortened one.
  EXPECT_FALSE(embedded_subtitles_convert(&m.reader, &m.source, &m.arena, &host));
  EXPECT_EQ(host.count, 0u);
  const int32_t track = m.first_text_track();
  ASSERT_GE(track, 0);
  const TextView player = text_track_to_webvtt(&m.reader, &m.ring, nullptr, nullptr, path.c_str(), track, &m.arena);
  ASSERT_NE(player.size, 0u);
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  ASSERT_TRUE(subtitle_cues_load(&list, &m.arena, &player, 1));
  EXPECT_EQ(list.count, 16000u);
  EXPECT_EQ(list.bad_cues, 0u);
  // Cues start 100 ms apart, and a millisecond is 10000 units: 15999 x 100 x 10000 = 15999000000.
  // That is past 32 bits, hence the LL.
  EXPECT_EQ(list.cues[15999].start, 15999LL * 100 * 10000);
  EXPECT_EQ(list.largest_overlap, 1u);
}

TEST(EmbeddedTextTracks, NothingBeforeTheHeaderAndNoOtherCodecs) {
  const std::string path = fixture_path("subtitles_mov_text.mp4");
  if (!std::ifstream(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/subtitles.sh " << VELIO_FIXTURE_DIR;
  OpenMedium m(path);
  ASSERT_TRUE(m.ready);
  // The video track is not a text codec.
  for (uint32_t t = 0; t < media::input::container_track_count(&m.reader); ++t) {
    // The index may be negative when there is no text track, so the comparison is made signed.
    if (static_cast<int32_t>(t) == m.first_text_track()) continue;
    EXPECT_EQ(text_track_to_webvtt(&m.reader, &m.ring, nullptr, nullptr, path.c_str(), t, &m.arena).size, 0u);
  }
  // The reader, ring and track are those of a good medium; the path alone makes this call give
  // nothing.
  EXPECT_EQ(text_track_to_webvtt(&m.reader, &m.ring, nullptr, nullptr, "/nonexistent/velio.mp4", m.first_text_track(),
                                 &m.arena)
                .size,
            0u);
  media::input::ContainerReader unopened;
  media::input::container_reader_init(&unopened);
  EmbeddedTextBuffers host;
  // A value the call has to overwrite: the refusal must set the count to 0, not leave it alone.
  host.count = 7;
  EXPECT_FALSE(embedded_subtitles_convert(&unopened, &m.source, &m.arena, &host));
  EXPECT_EQ(host.count, 0u);
  EXPECT_EQ(text_codec_sample_kind(media::input::kCodecH264), -1);
}

}  // namespace
}  // namespace media::subtitles
