/*
 * Checks the subtitle cue loader from single time stamps up to whole files and queries by time.
 * The first tests call the time, timing-line and line-reading functions directly. The rest write
 * SubRip or WebVTT text into strings and load it, mostly through a fixture that pairs an arena
 * with a cue list, then look at the sorted cues, the error counts and the cues active at a given
 * time. Times are in 100 ns ticks. The final test compares the queries with a plain scan over
 * random cues.
 */
#include "engine/subtitles/subtitle_cues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace media::subtitles {
namespace {

using media::core::Arena;

constexpr int64_t kSecond = 10000000;

// The view borrows the string's bytes. Passing a literal makes a temporary string that lives only
// to the end of the full expression, so such a view must not be kept.
TextView cue_view(const std::string& s) { return TextView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Built from pointer and length, as the cue text is a slice and need not end in a NUL.
std::string str(const SubtitleCue& cue) { return std::string(reinterpret_cast<const char*>(cue.text), cue.text_length); }

// The arena holds what the load allocates, so cues and their text are readable only while this
// object lives.
struct Loaded {
  Arena arena;
  SubtitleCueList list;
  bool ok = false;

  // Callers pass temporary strings that are gone once the constructor returns. Later reads of cue
  // text therefore rely on the load having copied the bytes into the arena. The result is stored
  // in ok and not expected to be true, since many tests want a refusal.
  explicit Loaded(const std::vector<std::string>& buffers, uint64_t arena_bytes = 2 << 20) {
    media::core::arena_construct(&arena);
    EXPECT_TRUE(media::core::arena_init(&arena, static_cast<int64_t>(arena_bytes)));
    // All mask bits are set, so no track is hidden until a test changes track_mask.
    subtitle_cue_list_init(&list, 0xFFFFFFFFu);
    std::vector<TextView> views;
    for (const std::string& b : buffers) views.push_back(cue_view(b));
    ok = subtitle_cues_load(&list, &arena, views.data(), static_cast<uint32_t>(views.size()));
  }
  ~Loaded() { media::core::arena_release(&arena); }

  // Gives indices into list.cues, not cues. The vector is first sized to capacity so the query has
  // room to write, then cut to the number it returned.
  std::vector<uint32_t> active(int64_t t, uint32_t capacity = 64) const {
    std::vector<uint32_t> out(capacity);
    out.resize(subtitle_cues_active_at(&list, t, out.data(), capacity));
    return out;
  }
};

TEST(SubtitleTime, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    bool webvtt;
    bool ok;
    int64_t value;
  };
  // SubRip takes a comma or a full stop before the milliseconds, WebVTT only the full stop. Hours
  // need at least two digits and may have seven, minutes and seconds stay below 60, and nothing
  // may follow the three millisecond digits. For example 01:02:03.004 is 3723 seconds and 4 ms, or
  // 37230040000 ticks.
  const Case cases[] = {
      {"00:00:01,000", false, true, 1 * kSecond},
      {"00:00:01.000", false, true, 1 * kSecond},
      {"00:00:01,000", true, false, 0},
      {"01:02:03.004", true, true, (3723 * 1000 + 4) * 10000LL},
      {"9999999:00:00.000", true, true, 9999999LL * 3600 * kSecond},
      {"10000000:00:00.000", true, false, 0},
      {"0:00:01.000", true, false, 0},  // one hour digit
      {"00:01.500", true, true, 15000000},
      {"00:01.500", false, false, 0},  // short form is WebVTT only
      {"0:01.500", true, false, 0},
      {"00:60:00.000", true, false, 0},
      {"00:00:60.000", true, false, 0},
      {"60:00.000", true, false, 0},
      {"00:00:01.00", true, false, 0},
      {"00:00:01.0000", true, false, 0},
      {"00:00:1.000", true, false, 0},
      {"00:0a:01.000", true, false, 0},
      {"00:00:01:000", true, false, 0},
      {"000:01.000", true, false, 0},
      {"00:", true, false, 0},
      {"", true, false, 0},
      {"00:00:01.000 ", true, false, 0},
  };
  for (const Case& c : cases) {
    int64_t t = -1;
    EXPECT_EQ(subtitle_parse_time(cue_view(c.text), c.webvtt, &t), c.ok) << c.text << " webvtt " << c.webvtt;
    // A refused form promises nothing about t, so the value is compared only for accepted ones.
    if (c.ok) {
      EXPECT_EQ(t, c.value) << c.text;
    }
  }
}

TEST(SubtitleTime, TimingLines) {
  struct Case {
    const char* line;
    bool webvtt;
    bool ok;
  };
  // Blanks around the times are ignored, but settings after the end time pass only in WebVTT. The
  // end must be later than the start: equal times are refused as well as reversed ones.
  const Case cases[] = {
      {"00:00:01,000 --> 00:00:02,500", false, true},
      {"  00:00:01.000\t-->\t00:00:02.500  ", false, true},
      {"00:00:01.000 --> 00:00:02.500 align:start line:0", true, true},
      {"00:00:01.000 --> 00:00:02.500 align:start", false, false},
      {"00:00:01.000 --> 00:00:01.000", true, false},
      {"00:00:02.000 --> 00:00:01.000", true, false},
      {"00:00:01.000 -> 00:00:02.000", true, false},
      {"-->", true, false},
  };
  for (const Case& c : cases) {
    SubtitleCue cue{};
    EXPECT_EQ(subtitle_parse_timing_line(cue_view(c.line), c.webvtt, &cue), c.ok) << c.line;
  }
}

TEST(SubtitleReader, LineEndsCountAsTheFileHasThem) {
  // CR LF is one line end, and a lone CR or a lone LF is one too. LF followed by CR is therefore
  // two, which gives the empty line between c and d.
  const std::string text = "a\r\nb\rc\n\rd";
  SubtitleReader r;
  subtitle_reader_open(&r, cue_view(text));
  std::vector<std::string> lines;
  // Loops on the position and not on the returned text, because an empty line is a valid result in
  // mid-file.
  while (r.position < r.buffer.size) {
    const TextView l = subtitle_reader_read_line(&r);
    lines.emplace_back(reinterpret_cast<const char*>(l.data), l.size);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(r.line_number, 5u);
}

// One buffer per case: how many cues load, the first cue's text and times.
TEST(SubtitleLoad, FileFormsAndCueBlocks) {
  struct Case {
    const char* name;
    std::string file;
    uint32_t cues;
    uint32_t bad;
    std::string first_text;
  };
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nHello\n";
  // A block that fails counts as one bad cue and loading goes on with the next. In the WEBVTTX
  // case the file is read as SubRip, so the first line is one bad block and the short time
  // another, giving 2. A line of blanks ends cue text but not a WebVTT header or NOTE block, which
  // need a truly empty line. The NUL case passes its length, 2 + 30 + 4 = 36 bytes, since a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {"srt", srt, 1, 0, "Hello"},
      {"srt full stop", "1\n00:00:01.000 --> 00:00:02.500\nHello\n", 1, 0, "Hello"},
      {"srt without id", "00:00:01,000 --> 00:00:02,500\nHello\n", 1, 0, "Hello"},
      {"srt id trimmed", " 12\t\n00:00:01,000 --> 00:00:02,500\nHello\n", 1, 0, "Hello"},
      {"srt id of 8 digits", "12345678\n00:00:01,000 --> 00:00:02,500\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n", 1,
       1, "B"},
      {"srt id digit and letter", "1a\n00:00:01,000 --> 00:00:02,500\nA\n", 0, 1, ""},
      {"srt short time", "1\n00:01.000 --> 00:02.000\nA\n", 0, 1, ""},
      {"vtt short time", "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n", 1, 0, "A"},
      {"vtt word id", "WEBVTT\n\nintro\n00:00:01.000 --> 00:00:02.000\nA\n", 1, 0, "A"},
      {"vtt settings", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000 align:start\nA\n", 1, 0, "A"},
      {"bom vtt", "\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000\nA\n", 1, 0, "A"},
      {"bom srt", "\xEF\xBB\xBF" + srt, 1, 0, "Hello"},
      {"WEBVTTX is SubRip", "WEBVTTX\n\n00:01.000 --> 00:02.000\nA\n", 0, 2, ""},
      {"WEBVTT tab header", "WEBVTT\tkind\n\n00:01.000 --> 00:02.000\nA\n", 1, 0, "A"},
      {"header swallows cue", "WEBVTT\n00:01.000 --> 00:02.000\nA\n\n00:03.000 --> 00:04.000\nB\n", 1, 0, "B"},
      {"header ends only at empty line",
       "WEBVTT\n  \n00:01.000 --> 00:02.000\nA\n\n00:03.000 --> 00:04.000\nB\n", 1, 0, "B"},
      {"two lines CR LF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nOne\r\nTwo  \r\n\r\n", 1, 0, "One\r\nTwo  "},
      {"text ends at spaces line", "1\n00:00:01,000 --> 00:00:02,000\nOne\n \t\nTwo\n", 1, 1, "One"},
      {"timing then empty line", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n", 1, 1,
       "B"},
      {"timing at end", "1\n00:00:01,000 --> 00:00:02,000", 0, 1, ""},
      {"id at end", "1", 0, 1, ""},
      {"equal times", "1\n00:00:01,000 --> 00:00:01,000\nA\n", 0, 1, ""},
      {"overlong C0 80", "1\n00:00:01,000 --> 00:00:02,000\nA\xC0\x80\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n", 1,
       1, "B"},
      {"NUL byte", std::string("1\n00:00:01,000 --> 00:00:02,000\nA\0B\n", 36), 0, 1, ""},
      {"surrogate", "1\n00:00:01,000 --> 00:00:02,000\n\xED\xA0\x80\n", 0, 1, ""},
      {"tags stay", "1\n00:00:01,000 --> 00:00:02,000\n<i>A &amp; B</i>\n", 1, 0, "<i>A &amp; B</i>"},
      {"NOTE STYLE REGION skipped",
       "WEBVTT\n\nNOTE one\n00:00:01.000 --> 00:00:02.000\nhidden\n\nSTYLE\n::cue {}\n\nREGION\nid:r\n\nNOTE\n"
       "x\n\n00:00:05.000 --> 00:00:06.000\nShown\n",
       1, 0, "Shown"},
      {"NOTE block ends at empty line only", "WEBVTT\n\nNOTE\tx\n \n00:00:01.000 --> 00:00:02.000\nhidden\n\n"
       "00:00:05.000 --> 00:00:06.000\nShown\n", 1, 0, "Shown"},
      {"STYLE with a trailing space is a cue id", "WEBVTT\n\nSTYLE \n00:00:01.000 --> 00:00:02.000\nA\n", 1, 0, "A"},
      {"indented NOTE is a cue id", "WEBVTT\n\n  NOTE\n00:00:01.000 --> 00:00:02.000\nA\n", 1, 0, "A"},
      {"NOTE is text in SubRip", "NOTE\n00:00:01,000 --> 00:00:02,000\nA\n", 0, 1, ""},
  };
  for (const Case& c : cases) {
    Loaded l({c.file});
    // A load that yields no cue reports failure, yet its count and bad_cues are still filled in
    // and checked below.
    EXPECT_EQ(l.ok, c.cues > 0) << c.name;
    EXPECT_EQ(l.list.count, c.cues) << c.name;
    EXPECT_EQ(l.list.bad_cues, c.bad) << c.name;
    if (l.ok && c.cues > 0) {
      EXPECT_EQ(str(l.list.cues[0]), c.first_text) << c.name;
    }
  }
}

TEST(SubtitleLoad, TheSimplestSubRipBlock) {
  // There is no newline after the text, so the end of the buffer has to close the cue.
  Loaded l({"1\n00:00:01,000 --> 00:00:02,500\nHello"});
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.list.count, 1u);
  EXPECT_EQ(l.list.cues[0].start, 10000000);
  EXPECT_EQ(l.list.cues[0].end, 25000000);
  EXPECT_EQ(l.list.cues[0].text_length, 5u);
  // Lines are counted from 1, so 0 means that no error was met.
  EXPECT_EQ(l.list.first_error_line, 0u);
}

TEST(SubtitleLoad, CueTextLimitIs4096Bytes) {
  // One byte over the limit drops the whole cue instead of cutting its text, and the cue after it
  // still loads. That leaves "next" as the last cue in both rounds, at index 1 and then at index
  // 0.
  for (const size_t length : {4096u, 4097u}) {
    const std::string file = "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(length, 'x') +
                             "\n\n2\n00:00:03,000 --> 00:00:04,000\nnext\n";
    Loaded l({file});
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.list.count, length == 4096 ? 2u : 1u) << length;
    EXPECT_EQ(str(l.list.cues[l.list.count - 1]), "next");
    EXPECT_EQ(l.list.bad_cues, length == 4096 ? 0u : 1u);
  }
}

TEST(SubtitleLoad, FirstErrorLineAndCountsSurviveAFailedLoad) {
  Loaded l({"1\n00:00:01,000 --> 00:00:02,000\nA\n\nx\n00:00:03,000 --> 00:00:04,000\nB\n\ny\n"});
  EXPECT_TRUE(l.ok);
  EXPECT_EQ(l.list.first_error_line, 5u);
  EXPECT_EQ(l.list.bad_cues, 2u);

  Loaded none({"WEBVTT"});  // a WebVTT file with no cue
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.list.cues, nullptr);
  Loaded all_bad({"garbage\n\nmore garbage\n"});
  EXPECT_FALSE(all_bad.ok);
  EXPECT_EQ(all_bad.list.bad_cues, 2u);
  EXPECT_EQ(all_bad.list.first_error_line, 1u);
}

TEST(SubtitleLoad, RefusesBadCallsAndSizes) {
  const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nA\n";
  Arena arena;
  media::core::arena_construct(&arena);
  ASSERT_TRUE(media::core::arena_init(&arena, 32 << 20));
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  // All 17 views share one valid text, so the refusals below come from the buffer count alone.
  std::vector<TextView> seventeen(17, cue_view(cue));
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, seventeen.data(), 0));
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, seventeen.data(), 17));
  const TextView empty{nullptr, 0};
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, &empty, 1));

  // 8,388,607 bytes in all is the limit, however the buffers split it.
  std::string big = cue + std::string(kSubtitleMaxLoadBytes - 2 * cue.size(), '\n');
  // Each cue text is 34 bytes. The big buffer holds 34 + (8388607 - 68) = 8388573 bytes, and the
  // small one brings the sum to exactly 8388607. The refused calls above left the list unloaded,
  // so it can be used here.
  const TextView at_limit[2] = {cue_view(cue), cue_view(big)};
  EXPECT_TRUE(subtitle_cues_load(&list, &arena, at_limit, 2));
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.cues_per_buffer[0], 1u);
  EXPECT_EQ(list.cues_per_buffer[1], 1u);
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, at_limit, 2));  // already loaded

  // A list that already holds cues refuses another load. Starting it afresh makes the size the
  // only reason for the next failure.
  subtitle_cue_list_init(&list, ~0u);
  big.push_back('\n');
  const TextView over[2] = {cue_view(cue), cue_view(big)};
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, over, 2));

  media::core::arena_freeze(&arena);
  // Only the first view is passed. The push_back may have moved the bytes of big, which would
  // leave the second view of at_limit dangling.
  EXPECT_FALSE(subtitle_cues_load(&list, &arena, at_limit, 1));
  media::core::arena_release(&arena);

  // An arena too small for the copy fails the load without cues.
  Loaded tiny({cue + std::string(100000, '\n')}, 4096);
  EXPECT_FALSE(tiny.ok);
  EXPECT_EQ(tiny.list.cues, nullptr);
}

TEST(SubtitleLoad, KeepsAtMost16384CuesAndCountsTheRest) {
  std::string file;
  for (int i = 0; i < 16385; ++i) {
    // Even entries start at 0 s and odd ones at 1 s, and all end at 2 s. Every kept cue is thus
    // running at 1 s, so the largest overlap equals the 16384 cues kept, without the dropped one.
    file += std::to_string(i + 1) + "\n00:00:" + (i % 2 ? "01" : "00") + ",000 --> 00:00:02,000\nx\n\n";
  }
  Loaded l({file});
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.list.count, 16384u);
  EXPECT_EQ(l.list.dropped_cues, 1u);
  EXPECT_EQ(l.list.largest_overlap, 16384u);
}

TEST(SubtitleLoad, SortsAcrossTracksAndRemembersTheirBuffers) {
  Loaded l({"1\n00:00:05,000 --> 00:00:06,000\nlate\n\n2\n00:00:01,000 --> 00:00:03,000\nearly\n",
            "WEBVTT\n\n00:01.000 --> 00:02.000\nvtt\n"});
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.list.count, 3u);
  // Cues sort by start and then by end. Both "vtt" and "early" start at 1 s, but "vtt" ends at 2 s
  // and "early" at 3 s, so the cue from the second buffer comes first.
  EXPECT_EQ(str(l.list.cues[0]), "vtt");
  EXPECT_EQ(l.list.cues[0].track, 1u);
  EXPECT_EQ(str(l.list.cues[1]), "early");
  EXPECT_EQ(l.list.cues[2].track, 0u);
  // max_end is the running maximum of the ends in sorted order: 2, 3, then 6 seconds.
  EXPECT_EQ(l.list.cues[1].max_end, 3 * kSecond);
  EXPECT_EQ(l.list.cues[2].max_end, 6 * kSecond);
  EXPECT_EQ(l.list.buffer_count, 2u);
  EXPECT_EQ(l.list.largest_overlap, 2u);
}

TEST(SubtitleActive, OverlapBoundariesCapacityAndMask) {
  Loaded l({"1\n00:00:00,000 --> 00:00:10,000\nA\n\n2\n00:00:05,000 --> 00:00:15,000\nB\n"});
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.list.largest_overlap, 2u);
  EXPECT_EQ(l.active(0), (std::vector<uint32_t>{0}));
  EXPECT_EQ(l.active(7 * kSecond), (std::vector<uint32_t>{0, 1}));
  // A cue includes its start but not its end, so at 10 s the first cue is already gone.
  EXPECT_EQ(l.active(10 * kSecond), (std::vector<uint32_t>{1}));
  EXPECT_EQ(l.active(15 * kSecond), (std::vector<uint32_t>{}));
  EXPECT_EQ(l.active(-1), (std::vector<uint32_t>{}));
  EXPECT_EQ(l.active(7 * kSecond, 1), (std::vector<uint32_t>{1}));  // the latest start is kept
  // The mask is read at query time, so it hides tracks without a new load.
  l.list.track_mask.store(0);
  EXPECT_EQ(l.active(7 * kSecond), (std::vector<uint32_t>{}));
}

TEST(SubtitleActive, TrackMaskChoosesTracks) {
  Loaded l({"00:00:00,000 --> 00:00:10,000\nA\n", "00:00:00,000 --> 00:00:10,000\nB\n"});
  ASSERT_TRUE(l.ok);
  // Bit n stands for the n-th buffer counted from 0, so 2 keeps only the second one.
  l.list.track_mask.store(2);
  const std::vector<uint32_t> got = l.active(kSecond);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(l.list.cues[got[0]]), "B");
}

// The query and the overlap count against brute force on random cue sets,
// long cues included so that the walk back has to pass cues that ended.
TEST(SubtitleActive, MatchesBruteForceOnRandomCues) {
  // A fixed seed gives the same cue sets on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string file;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      const int start = static_cast<int>(rng() % 50);
      // About one cue in four may last up to 50 seconds and the others at most 5. The latest
      // possible end is 49 + 50 = 99 seconds, inside the range queried below.
      const int length = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 50 : 5));
      auto t = [](int s) {
        char b[32];
        // The hour field is needed because the file has no WEBVTT header and so is read as SubRip,
        // which refuses the short form.
        std::snprintf(b, sizeof(b), "00:%02d:%02d.000", s / 60, s % 60);
        return std::string(b);
      };
      file += t(start) + " --> " + t(start + length) + "\nc" + std::to_string(i) + "\n\n";
    }
    Loaded l({file});
    ASSERT_TRUE(l.ok);
    const SubtitleCue* cues = l.list.cues;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < l.list.count; ++i) {
      if (i > 0) {
        // Ties on both start and end are allowed, so random duplicates do not fail the order
        // check.
        ASSERT_TRUE(cues[i - 1].start < cues[i].start ||
                    (cues[i - 1].start == cues[i].start && cues[i - 1].end <= cues[i].end));
      }
      // The number of running cues can only rise when one starts, so counting at the starts is
      // enough to find the peak.
      uint32_t at_start = 0;
      for (uint32_t j = 0; j < l.list.count; ++j) {
        at_start += (cues[j].start <= cues[i].start && cues[i].start < cues[j].end) ? 1 : 0;
      }
      largest = std::max(largest, at_start);
    }
    EXPECT_EQ(l.list.largest_overlap, largest);
    // Cue times are whole seconds. Half-second steps land on every start and end as well as
    // between them, and begin before the first cue.
    for (int64_t t = -kSecond / 2; t < 110 * kSecond; t += kSecond / 2) {
      std::vector<uint32_t> want;
      for (uint32_t j = 0; j < l.list.count; ++j) {
        if (cues[j].start <= t && t < cues[j].end) want.push_back(j);
      }
      // A round has at most 60 cues, so a capacity of 128 never cuts the answer short.
      ASSERT_EQ(l.active(t, 128), want) << "round " << round << " t " << t;
      if (want.size() > 2) {
        // A full output keeps the cues that sort last.
        EXPECT_EQ(l.active(t, 2), (std::vector<uint32_t>{want[want.size() - 2], want.back()}));
      }
    }
  }
}

}  // namespace
}  // namespace media::subtitles
