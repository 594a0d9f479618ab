// The subtitle layout against tools nobody here wrote: glyph ids, advances
// and offsets against hb-shape on fontconfig's font, visual order against
// fribidi, flattened outlines against FreeType's raster; the cue text rules,
// the tables' edge cases, start failures and the failure hooks.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/text/text.h"
#include "engine/platform/thread/thread.h"
#include "tests/core/test_support.h"
#include "tests/subtitles/layout_harness.h"

namespace media::subtitles {
namespace {

using test::LayoutHarness;

// The exit status is dropped, so a tool that fails shows up through its output, which the callers
// parse and compare.
std::string run(const std::string& command) {
  int status = 0;
  return media::test::run_command(command, &status);
}

// The converter writes through a bare pointer, so the buffer must hold kCueTextUnits units before
// the call and is cut to the returned count afterwards. An empty result stands for refused text as
// well as for text without characters.
std::vector<uint16_t> units_of(const std::string& s) {
  std::vector<uint16_t> out(kCueTextUnits);
  out.resize(cue_text_to_utf16(TextView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}, out.data()));
  return out;
}

TEST(CueTextToUtf16, Rules) {
  struct Case {
    std::string in;
    std::vector<uint16_t> want;
  } cases[] = {
      {"<i>a</i>b", {'a', 'b'}},
      {"a < b", {'a', ' ', '<', ' ', 'b'}},                    // no '>' later: an ordinary character
      {"<b>x<", {'x', '<'}},
      {"&amp;&lt;&gt;&nbsp;&lrm;&rlm;&quot;&apos;", {0x26, 0x3C, 0x3E, 0xA0, 0x200E, 0x200F, 0x22, 0x27}},
      {"&copy;&amp", {'&', 'c', 'o', 'p', 'y', ';', '&', 'a', 'm', 'p'}},  // other references stay text
      {"a\r\nb\rc\n", {'a', '\n', 'b', '\n', 'c', '\n'}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xD7\xA9", {0x5E9}},
      {"<c.yellow></c>", {}},                                  // tags only
      {"ok\xC3", {}},                                          // invalid UTF-8 empties the whole text
      {"\xC0\xAF", {}},                                        // overlong
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(units_of(c.in), c.want) << c.in;
  // Text over the limit is refused whole, not cut: 4096 units come back complete, 4097 give
  // nothing.
  EXPECT_EQ(units_of(std::string(4096, 'a')).size(), 4096u);
  EXPECT_EQ(units_of(std::string(4097, 'a')).size(), 0u);
  // The limit counts UTF-16 units, and the emoji takes two: 2048 + 2 + 2046 = 4096 still fits, and
  // one more letter makes 4097.
  EXPECT_EQ(units_of(std::string(2048, 'a') + "\xF0\x9F\x98\x80" + std::string(2046, 'a')).size(), 4096u);
  EXPECT_EQ(units_of(std::string(2048, 'a') + "\xF0\x9F\x98\x80" + std::string(2047, 'a')).size(), 0u);
  // Tags do not count towards the limit: the input is 4103 bytes, but 4096 units are left once the
  // markup is gone.
  EXPECT_EQ(units_of("<b>" + std::string(4096, 'a') + "</b>").size(), 4096u);
}

// One glyph as hb-shape prints it: glyph id, offsets and horizontal advance. The test scales the
// distances by the face's units per em.
struct HbGlyph {
  unsigned g;
  int dx, dy, ax;
};

// Scans for the start of each glyph object instead of parsing JSON in full. The six fields must
// come in exactly this order; an object that does not match is skipped, which the caller notices
// as a wrong glyph count.
std::vector<HbGlyph> parse_hb_json(const std::string& json) {
  std::vector<HbGlyph> out;
  size_t at = 0;
  while ((at = json.find("{\"g\":", at)) != std::string::npos) {
    HbGlyph g{};
    unsigned cl;
    int ay;
    if (std::sscanf(json.c_str() + at, "{\"g\":%u,\"cl\":%u,\"dx\":%d,\"dy\":%d,\"ax\":%d,\"ay\":%d", &g.g, &cl, &g.dx,
                    &g.dy, &g.ax, &ay) == 6)
      out.push_back(g);
    // Steps past the match, or the next find would return the same object for ever.
    ++at;
  }
  return out;
}

// fontconfig's answer for the family, weight and language: the first font of
// its sorted list that holds `letter`.
std::string fc_font_for(const std::string& language, uint32_t letter) {
  // The letter goes into the pattern as bare hex digits, 5e9 for U+05E9; eight digits at most, so
  // the buffer has room.
  char charset[16];
  std::snprintf(charset, sizeof charset, "%x", letter);
  std::set<std::string> holders;
  // Both commands print file:index in the same format, so their lines can be compared as strings.
  // The set answers membership only; the order comes from the sorted list below.
  std::istringstream list(run("fc-list ':charset=" + std::string(charset) + "' -f '%{file}:%{index}\\n'"));
  for (std::string line; std::getline(list, line);) holders.insert(line);
  std::istringstream sorted(run("fc-match -s -f '%{file}:%{index}\\n' 'Noto Sans:weight=100:lang=" + language + "'"));
  for (std::string line; std::getline(sorted, line);)
    if (holders.count(line)) return line;
  // An empty answer equals no file:index string, so a language without a font fails the comparison
  // in the test.
  return "";
}

// Joins a surrogate pair into one code point: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600. Reading u[1] relies on the converter writing whole pairs. Empty text gives 0.
uint32_t first_code_point(const std::string& s) {
  std::vector<uint16_t> u = units_of(s);
  return u.empty() ? 0 : (u[0] >= 0xD800 && u[0] < 0xDC00 ? 0x10000 + ((u[0] - 0xD800) << 10) + (u[1] - 0xDC00) : u[0]);
}

// Each cue is one line in one script, so a single hb-shape call on the face the layout chose can
// be compared with it glyph by glyph. The choice of face is checked against fontconfig first.
TEST(SubtitleLayout, SingleFontLinesMatchHbShape) {
  struct Line {
    std::string text, script, language;
    bool rtl;
  } lines[] = {
      {"Quick brown fox, 1234!", "Latn", "en", false},
      {"שָׁלוֹם עוֹלָם", "Hebr", "he", true},
      {"مرحبا بالعالم", "Arab", "ar", true},
      {"नमस्ते दुनिया", "Deva", "hi", false},
      {"สวัสดีชาวโลก", "Thai", "th", false},
      {"日本語のテキスト", "Hani", "ja", false},
      {"中文字幕测试", "Hani", "zh-cn", false},
  };
  std::vector<std::string> texts;
  for (const Line& l : lines) texts.push_back(l.text);
  LayoutHarness h(texts);
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  EXPECT_EQ(h.renderer.text_error.load(), 0);
  for (uint32_t i = 0; i < std::size(lines); ++i) {
    const Line& l = lines[i];
    std::vector<GlyphInstance> inst = h.instances(i);
    ASSERT_FALSE(inst.empty()) << l.text;
    platform::TextFace* face = h.renderer.keys[inst[0].glyph].face;
    // hb-shape shapes with one font file, so a line that fell back to a second face could not be
    // compared.
    for (const GlyphInstance& g : inst) ASSERT_EQ(h.renderer.keys[g.glyph].face, face) << l.text;
    const std::string file = platform::text_face_file(face);
    const uint32_t index = platform::text_face_index(face);
    EXPECT_EQ(file + ":" + std::to_string(index), fc_font_for(l.language, first_code_point(l.text))) << l.text;
    // Direction, script and language are passed explicitly so that hb-shape does not guess them
    // from the text. The parser reads glyphs as numbers, hence no glyph names.
    const std::string cmd = "hb-shape --font-funcs=ot --output-format=json --no-glyph-names --face-index=" +
                            std::to_string(index) + " --direction=" + (l.rtl ? "rtl" : "ltr") +
                            " --script=" + l.script + " --language=" + l.language + " '" + file + "' '" + l.text + "'";
    std::vector<HbGlyph> want = parse_hb_json(run(cmd));
    // Fatal, because the loop below indexes both lists by the same count.
    ASSERT_EQ(want.size(), inst.size()) << cmd;
    // Turns font units into layout units: a full em becomes kLayoutFontSize.
    const float k = kLayoutFontSize / static_cast<float>(platform::text_face_units_per_em(face));
    float total = 0.0f;
    for (const HbGlyph& g : want) total += static_cast<float>(g.ax) * k;
    // Centred in the box; hb-shape prints visual order, the instances are logical.
    float pen = (kLayoutBoxWidth - total) * 0.5f;
    // Undoes the glyph's own offset to find the baseline. inst[0] is the logically first glyph,
    // which hb-shape prints last in a right-to-left line, so its dy is taken from the end of the
    // list.
    const float baseline = inst[0].y + static_cast<float>(want[l.rtl ? want.size() - 1 : 0].dy) * k;
    for (size_t j = 0; j < want.size(); ++j) {
      // Pairs visual position j with its logical instance: in a right-to-left line of 5 glyphs, j
      // = 0 reads inst[4].
      const GlyphInstance& g = inst[l.rtl ? inst.size() - 1 - j : j];
      EXPECT_EQ(h.renderer.keys[g.glyph].glyph, want[j].g) << cmd << " glyph " << j;
      EXPECT_NEAR(g.x, pen + static_cast<float>(want[j].dx) * k, 0.02f) << cmd << " glyph " << j;
      // Font offsets point up and layout y points down, so dy is subtracted where dx is added.
      EXPECT_NEAR(g.y, baseline - static_cast<float>(want[j].dy) * k, 0.02f) << cmd << " glyph " << j;
      EXPECT_FLOAT_EQ(g.em_scale, 1.0f);
      pen += static_cast<float>(want[j].ax) * k;
    }
  }
  // The Hebrew and the Arabic line.
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatRtlLines), 2u);
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatMissingGlyphs), 0u);
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatDroppedGlyphs), 0u);
  // Each key holds one reference on its face.
  std::map<platform::TextFace*, uint32_t> keys_per_face;
  const uint32_t key_count = subtitle_stat(&h.renderer, kStatDistinctGlyphs);
  for (uint32_t i = 0; i < key_count; ++i) ++keys_per_face[h.renderer.keys[i].face];
  EXPECT_EQ(keys_per_face.size(), subtitle_stat(&h.renderer, kStatFontFaces));
  // A face referenced more often than it has keys would be held too long, one referenced less
  // often could be released while a key still names it.
  for (const auto& [face, n] : keys_per_face) EXPECT_EQ(platform::text_face_references(face), n);
}

// The order the instances stand in from left to right, as logical UTF-16
// units, read through the layer's own clusters of the same line.
std::vector<int> visual_units(const std::vector<GlyphInstance>& inst, const std::string& text, bool rtl) {
  // Lays the line out a second time to get at the clusters, which the instances do not carry.
  // Glyphs and instances are then paired by index, so both layouts must produce the same glyphs in
  // the same order.
  platform::TextFactory* f = nullptr;
  EXPECT_EQ(platform::text_factory_create(&f, kCueTextUnits), 0u);
  platform::TextFormat format;
  EXPECT_EQ(platform::text_format_create(f, "Segoe UI", 500, kLayoutFontSize, &format), 0u);
  format.text_alignment = platform::kTextAlignCentre;
  format.word_wrap = 1;
  format.design_units = 1;
  std::vector<uint16_t> u = units_of(text);
  platform::TextLayout* layout = nullptr;
  EXPECT_EQ(platform::text_layout_create(f, &format, u.data(), static_cast<uint32_t>(u.size()), kLayoutBoxWidth,
                                         kLayoutBoxHeight,
                                         rtl ? platform::kReadingRightToLeft : platform::kReadingLeftToRight, &layout),
            0u);
  std::vector<int> cluster;
  for (uint32_t r = 0; r < platform::text_layout_run_count(layout); ++r) {
    platform::TextRunInfo info{};
    platform::text_layout_run(layout, r, &info);
    // Clusters are taken as they stand; comparing them with fribidi's positions needs offsets that
    // count from the start of the text, not of the run.
    for (uint32_t g = 0; g < info.run->glyph_count; ++g) cluster.push_back(info.run->clusters[g]);
  }
  platform::text_factory_destroy(&f);
  EXPECT_EQ(cluster.size(), inst.size()) << text;
  // The smaller size keeps the indexing in range when the counts differ; the check above has
  // already recorded that failure.
  std::vector<size_t> order(std::min(cluster.size(), inst.size()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices by x, so the glyphs read from left to right. Glyphs at the same x keep their
  // logical order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return inst[a].x < inst[b].x; });
  std::vector<int> out;
  for (size_t i : order) out.push_back(cluster[i]);
  return out;
}

TEST(SubtitleLayout, MixedLinesFollowFribidiVisualOrder) {
  // One glyph per character, so the visual order of glyphs is that of units.
  const std::string texts[] = {"שלום abc 123 עולם", "abc שלום 456 def", "מחיר 25 שקל", "עברית, English 7"};
  LayoutHarness h(std::vector<std::string>(std::begin(texts), std::end(texts)));
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  for (uint32_t i = 0; i < std::size(texts); ++i) {
    // The result 2 is taken as right-to-left. The same base direction goes to fribidi and to the
    // second layout, since the base direction alone can change the order of a mixed line.
    const bool rtl = platform::text_first_strong_direction(units_of(texts[i]).data(),
                                                           static_cast<uint32_t>(units_of(texts[i]).size())) == 2;
    // --ltov prints the visual position of each logical character, and --novisual leaves out the
    // reordered text, so the output is just numbers. printf adds no newline that would count as
    // one more character.
    std::string out = run("printf '%s' '" + texts[i] + "' | fribidi --ltov --novisual --nopad --nobreak --charset UTF-8 " +
                          (rtl ? "--rtl" : "--ltr"));
    std::vector<int> ltov;
    for (const char* p = out.c_str(); *p;) {
      char* end;
      long v = std::strtol(p, &end, 10);
      // No digits were consumed, as at the trailing newline: the list has ended.
      if (end == p) break;
      ltov.push_back(static_cast<int>(v));
      p = end;
    }
    std::vector<int> vtol(ltov.size());
    // Inverts the map, as visual_units answers which unit stands at each visual place. For example
    // ltov {1, 2, 0} becomes vtol {2, 0, 1}.
    for (size_t l = 0; l < ltov.size(); ++l) vtol[ltov[l]] = static_cast<int>(l);
    EXPECT_EQ(visual_units(h.instances(i), texts[i], rtl), vtol) << texts[i];
  }
}

// Cue 0 is made of the texts of cues 2 and 1, so each of its lines can be compared with the same
// line laid out alone.
TEST(SubtitleLayout, HebrewOverEnglishLinesTakeTheirOwnDirections) {
  LayoutHarness h({"שלום עולם\nHello world", "Hello world", "שלום עולם"});
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  std::vector<GlyphInstance> both = h.instances(0), hebrew = h.instances(2), english = h.instances(1);
  // Fatal, as the English glyphs are found behind the Hebrew ones by offset.
  ASSERT_EQ(both.size(), hebrew.size() + english.size());
  for (size_t i = 0; i < hebrew.size(); ++i) {
    EXPECT_FLOAT_EQ(both[i].x, hebrew[i].x);
    EXPECT_FLOAT_EQ(both[i].y, hebrew[i].y);
  }
  // The second line keeps its x and moves down by exactly the height of the first.
  const float line = h.layout(2).height;
  for (size_t i = 0; i < english.size(); ++i) {
    EXPECT_FLOAT_EQ(both[hebrew.size() + i].x, english[i].x);
    EXPECT_FLOAT_EQ(both[hebrew.size() + i].y, english[i].y + line);
  }
  EXPECT_GT(hebrew.front().x, hebrew.back().x);  // logical order runs leftwards
  EXPECT_LT(english.front().x, english.back().x);
  EXPECT_FLOAT_EQ(h.layout(0).height, h.layout(1).height + h.layout(2).height);
  // Direction is counted per line, not per cue: the first line of cue 0 and the line of cue 2.
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatRtlLines), 2u);
}

TEST(SubtitleLayout, EdgeCasesOfTheTables) {
  std::vector<std::string> texts = {
      "<i></i><b></b>",                        // 0 tags only
      std::string(4096, 'a'),                  // 1
      std::string(4097, 'a'),                  // 2
      "one\n\n\ntwo",                          // 3 empty lines add nothing
      "one\ntwo",                              // 4
      "one",                                   // 5
      "   ",                                   // 6 all spaces
      " ",                                     // 7
  };
  std::string words;
  // 300 words of five characters make 1500 units, well inside the text limit, so wrapping is what
  // gets tested.
  for (int i = 0; i < 300; ++i) words += "word ";
  texts.push_back(words);                      // 8 wraps at 1632
  for (int i = 0; i < 100; ++i) texts.push_back("x");  // 9..108: one glyph in 100 cues
  LayoutHarness h(texts);
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  EXPECT_EQ(h.layout(0).instance_count, 0u);
  EXPECT_EQ(h.layout(0).height, 0.0f);
  EXPECT_EQ(h.layout(1).instance_count, 4096u);
  EXPECT_GT(h.layout(1).height, 0.0f);
  EXPECT_EQ(h.layout(2).instance_count, 0u);
  EXPECT_EQ(h.layout(2).height, 0.0f);
  const float line = h.layout(5).height;
  EXPECT_GT(line, 40.0f);
  EXPECT_FLOAT_EQ(h.layout(3).height, h.layout(4).height);
  EXPECT_FLOAT_EQ(h.layout(4).height, 2 * line);
  EXPECT_EQ(h.instances(3).size(), h.instances(4).size());
  // All spaces: placed, all without ink, and the line keeps its height.
  EXPECT_EQ(h.layout(6).instance_count, 3u);
  EXPECT_FLOAT_EQ(h.layout(6).height, line);
  for (const GlyphInstance& g : h.instances(6)) EXPECT_EQ(h.renderer.keys[g.glyph].empty_ink, 1);
  // The space in two cues shares one key.
  EXPECT_EQ(h.instances(7)[0].glyph, h.instances(6)[0].glyph);
  EXPECT_EQ(h.renderer.keys[h.instances(5)[0].glyph].empty_ink, 0);
  // Wrapped words: several lines, none wider than the box.
  std::vector<GlyphInstance> wrapped = h.instances(8);
  // One instance for each unit, so the spaces at which lines wrap are kept as well.
  EXPECT_EQ(wrapped.size(), words.size());
  // Rounding gives the nearest whole number of lines; the check after next proves that the height
  // really is that multiple.
  const int lines = static_cast<int>(std::lround(h.layout(8).height / line));
  EXPECT_GE(lines, 8);
  EXPECT_FLOAT_EQ(h.layout(8).height, static_cast<float>(lines) * line);
  for (const GlyphInstance& g : wrapped) {
    EXPECT_GE(g.x, 0.0f);
    EXPECT_LT(g.x, kLayoutBoxWidth);
  }
  // One key for the glyph of 100 cues, one instance in each.
  const uint32_t x_key = h.instances(9)[0].glyph;
  for (uint32_t c = 9; c < 109; ++c) {
    ASSERT_EQ(h.layout(c).instance_count, 1u);
    EXPECT_EQ(h.instances(c)[0].glyph, x_key);
    // These cues have one instance each and are laid out in list order, so their instances are
    // consecutive: cue 12 starts 3 after cue 9.
    EXPECT_EQ(h.layout(c).first_instance, h.layout(9).first_instance + (c - 9));
  }
  std::set<std::pair<platform::TextFace*, uint16_t>> distinct;
  const uint32_t keys = subtitle_stat(&h.renderer, kStatDistinctGlyphs);
  for (uint32_t i = 0; i < keys; ++i) distinct.insert({h.renderer.keys[i].face, h.renderer.keys[i].glyph});
  // A pair of face and glyph that had two keys would collapse in the set and make it smaller than
  // the key count.
  EXPECT_EQ(distinct.size(), keys);
  uint32_t total = 0;
  for (uint32_t c = 0; c < texts.size(); ++c) total += h.layout(c).instance_count;
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatInstances), total);
  EXPECT_EQ(subtitle_stat(&h.renderer, kStatDroppedGlyphs), 0u);
  EXPECT_EQ(h.renderer.laid_out_cues.load(), texts.size());
}

// Line starts of a layout at `width`, as UTF-16 unit offsets.
std::vector<uint32_t> line_starts(const std::string& text, float width) {
  // Lays the text out left to right in a box 1e6 high, so that the width alone decides where lines
  // break.
  platform::TextFactory* f = nullptr;
  EXPECT_EQ(platform::text_factory_create(&f, kCueTextUnits), 0u);
  platform::TextFormat format;
  EXPECT_EQ(platform::text_format_create(f, "Segoe UI", 500, kLayoutFontSize, &format), 0u);
  format.word_wrap = 1;
  format.design_units = 1;
  std::vector<uint16_t> u = units_of(text);
  platform::TextLayout* layout = nullptr;
  EXPECT_EQ(platform::text_layout_create(f, &format, u.data(), static_cast<uint32_t>(u.size()), width, 1e6f,
                                         platform::kReadingLeftToRight, &layout),
            0u);
  std::vector<uint32_t> starts;
  for (uint32_t r = 0; r < platform::text_layout_run_count(layout); ++r) {
    platform::TextRunInfo info{};
    platform::text_layout_run(layout, r, &info);
    // Lines appear as runs mention them. UINT32_MAX marks a line with no start yet, so the minimum
    // below works for the first run and for later runs of the same line, in whatever order they
    // come.
    if (starts.size() <= info.line) starts.resize(info.line + 1, UINT32_MAX);
    starts[info.line] = std::min(starts[info.line], info.run->text_start);
  }
  platform::text_factory_destroy(&f);
  return starts;
}

TEST(SubtitleLayout, LinesBreakWhereUax14AllowsThaiAndHanToo) {
  // Thai has no spaces: the dictionary finds สวัสดี | ชาว | โลก.
  const std::vector<uint32_t> thai = line_starts("สวัสดีชาวโลก", 90.0f);
  ASSERT_GE(thai.size(), 2u);
  // The words are 6, 3 and 3 units long, so lines may start at 0, 6 or 9. Which of these are used
  // depends on the font's widths.
  for (uint32_t start : thai) EXPECT_TRUE(start == 0 || start == 6 || start == 9) << start;
  // Han breaks between ideographs; a word without an opportunity overflows.
  EXPECT_EQ(line_starts("中文字幕测试中文字幕测试", 200.0f), (std::vector<uint32_t>{0, 4, 8}));
  EXPECT_EQ(line_starts("Unbreakableword", 100.0f).size(), 1u);
  // The hyphen is a break opportunity of its own: "well-" is units 0 to 4, "known " 5 to 10, and
  // "words" starts at 11.
  EXPECT_EQ(line_starts("well-known words", 150.0f), (std::vector<uint32_t>{0, 5, 11}));
}

TEST(SubtitleLayout, TheHintedCueComesFirstAndTheRestFollowFromIt) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back("Cue number " + std::to_string(i) + ", a line of subtitle text");
  LayoutHarness h(texts);
  ASSERT_EQ(h.start_result, platform::kHrOk);
  const uint32_t hinted = 1400;
  // The thread is already running and may have placed some early cues by now. The checks below
  // hold regardless, as long as cue 1399 is still waiting when the hint is seen: 1400 to 1499 come
  // next, then the rest up to 1399.
  h.renderer.layout_hint.store(hinted, std::memory_order_relaxed);
  platform::event_signal(&h.renderer.event);
  // Without the hint it would come 1401st; round robin from it leaves the
  // cue before it for last (the instances stand in layout order).
  ASSERT_TRUE(h.wait_laid_out());
  EXPECT_LT(h.layout(hinted).first_instance, h.layout(hinted + 1).first_instance);
  // The round wraps at the end of the list, so the cue before the hint comes after the last cue.
  EXPECT_GT(h.layout(hinted - 1).first_instance, h.layout(h.list.count - 1).first_instance);
  // Its instances end where the whole table ends, so no cue was laid out after it.
  EXPECT_EQ(h.layout(hinted - 1).first_instance + h.layout(hinted - 1).instance_count,
            subtitle_stat(&h.renderer, kStatInstances));
}

TEST(SubtitleLayout, StartRefusalsAndCellCount) {
  {
    // The second argument keeps the harness from starting the renderer, so the test can make each
    // attempt itself on the same object.
    LayoutHarness h({"abc"}, false);
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, nullptr, h.queue, &h.arena, &h.list), platform::kHrInvalidArg);
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, h.device, nullptr, &h.arena, &h.list), platform::kHrInvalidArg);
    // A list with room for a cue but none in it is refused too.
    SubtitleCueList empty{};
    subtitle_cue_list_init(&empty, 1);
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &h.arena, &empty), platform::kHrInvalidArg);
    core::Arena small{};
    core::arena_construct(&small);
    // 1 MiB is too little for the renderer's tables. Running out must leave the renderer
    // unstarted, with no cue list, so that later attempts still work.
    ASSERT_TRUE(core::arena_init(&small, 1 << 20));
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &small, &h.list), platform::kHrOutOfMemory);
    EXPECT_EQ(h.renderer.cue_list, nullptr);
    core::arena_freeze(&small);
    // A frozen arena is an invalid argument, not a lack of memory.
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &small, &h.list), platform::kHrInvalidArg);
    core::arena_release(&small);
    // Makes the next thread start fail, after the arguments have been accepted. The start has to
    // undo what it did: the cue list is cleared and the event closed, shown by fd -1.
    platform::thread_inject_start_failures(1);
    const uint32_t hr = subtitle_renderer_start(&h.renderer, h.device, h.queue, &h.arena, &h.list);
    EXPECT_NE(hr, platform::kHrOk);
    EXPECT_EQ(hr & 0xFFFF0000u, 0x80070000u);  // a system error as a result code
    EXPECT_EQ(h.renderer.cue_list, nullptr);
    EXPECT_EQ(h.renderer.event.fd, -1);
    core::arena_reset(&h.arena);
    ASSERT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &h.arena, &h.list), platform::kHrOk);
    // A second start is refused and leaves the running one as it was.
    EXPECT_EQ(subtitle_renderer_start(&h.renderer, h.device, h.queue, &h.arena, &h.list), platform::kHrInvalidArg);
    EXPECT_EQ(h.renderer.started.load(), 1u);
    // 2 x 3 bytes + 95, down to a multiple of 32.
    EXPECT_EQ(h.renderer.cell_count, 96u);
    EXPECT_EQ(h.renderer.free_cells, 96u);
    // The top of the stack is the next cell to hand out, so cells are given out from 0 upwards.
    EXPECT_EQ(h.renderer.free_cell_stack[h.renderer.free_cells - 1], 0u);
    // UINT32_MAX marks a cell that holds no glyph, and below, cell -1 marks a glyph without a
    // cell. The last entries are read to show that the tables are filled to their ends.
    EXPECT_EQ(h.renderer.cell_map[95], UINT32_MAX);
    EXPECT_EQ(h.renderer.glyph_cache[32767].cell, -1);
    EXPECT_EQ(h.renderer.glyph_cache[0].scale, 1.0f);
    subtitle_renderer_stop(&h.renderer);
    EXPECT_EQ(h.renderer.cue_list, nullptr);
    EXPECT_EQ(h.renderer.keys, nullptr);
    subtitle_renderer_stop(&h.renderer);  // twice is harmless
  }
  {
    LayoutHarness h({std::string(4000, 'a'), "b"});
    ASSERT_EQ(h.start_result, platform::kHrOk);
    // 2 x 4001 bytes + 95 would round down to 8096; the count stops at 2048.
    EXPECT_EQ(h.renderer.cell_count, 2048u);
  }
}

TEST(SubtitleLayout, TextSetUpAndLineFailures) {
  {
    // Set before the harness exists, because its constructor starts the layout thread.
    platform::text_inject_failures(platform::kTextFailFactory, 1);
    LayoutHarness h({"abc", "def"});
    ASSERT_EQ(h.start_result, platform::kHrOk);
    ASSERT_TRUE(h.wait_laid_out());
    // The start itself succeeds, as the text set-up fails later, on the thread. The error is kept
    // in text_error and the cues still count as laid out, with no instances, so a waiting caller
    // gets its answer.
    EXPECT_EQ(static_cast<uint32_t>(h.renderer.text_error.load()), platform::kHrFail);
    EXPECT_EQ(h.layout(0).instance_count + h.layout(1).instance_count, 0u);
    EXPECT_EQ(h.layout(1).height, 0.0f);
    // The injection is global state; clearing it keeps a leftover failure out of the next tests.
    platform::text_inject_failures(platform::kTextFailFactory, 0);
  }
  {
    // The second line of the first cue fails: one dropped, its height not counted.
    platform::text_inject_failures_after(platform::kTextFailLayout, 1, 1);
    LayoutHarness h({"one\ntwo", "one"});
    ASSERT_EQ(h.start_result, platform::kHrOk);
    ASSERT_TRUE(h.wait_laid_out());
    EXPECT_EQ(h.renderer.text_error.load(), 0);
    // A failed line counts once, not once for each of its three letters.
    EXPECT_EQ(subtitle_stat(&h.renderer, kStatDroppedGlyphs), 1u);
    EXPECT_FLOAT_EQ(h.layout(0).height, h.layout(1).height);
    EXPECT_EQ(h.layout(0).instance_count, h.layout(1).instance_count);
    platform::text_inject_failures(platform::kTextFailLayout, 0);
  }
}

// ---- outlines ----------------------------------------------------------------

double segment_distance(double px, double py, const OutlineEdge& e) {
  // Projects the point on the edge and clamps to its ends: for an edge from (0,0) to (10,0) and
  // the point (12,0), t = 1.2 becomes 1 and the distance is 2. The floor on the squared length
  // keeps an edge of zero length from dividing by zero; its distance is that to the point itself.
  const double dx = e.x1 - e.x0, dy = e.y1 - e.y0;
  const double len = std::max(dx * dx + dy * dy, 1e-12);
  const double t = std::clamp(((px - e.x0) * dx + (py - e.y0) * dy) / len, 0.0, 1.0);
  const double ex = e.x0 + t * dx - px, ey = e.y0 + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

// Follows a ray from the point towards larger x and adds 1 for each edge crossed with y rising, -1
// for y falling. The half-open ranges count a vertex shared by two edges once. Each crossing
// changes w by one, so its lowest bit is also the parity for the even-odd rule: two nested
// contours of the same direction give 2, inside by winding and outside by parity.
bool inside(double px, double py, const OutlineEdge* edges, uint32_t n, bool winding) {
  int w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const OutlineEdge& e = edges[i];
    const double cross = (e.x1 - e.x0) * (py - e.y0) - (e.y1 - e.y0) * (px - e.x0);
    if (e.y0 <= py && py < e.y1 && cross > 0) ++w;
    if (e.y1 <= py && py < e.y0 && cross < 0) --w;
  }
  return winding ? w != 0 : (w & 1) != 0;
}

TEST(SubtitleLayout, FlattenedOutlinesFillAsFreeTypeRasters) {
  LayoutHarness h({"Ag@ß&8", "שָׁלוֹם", "مرحبا", "語鬱龍", "สวัสดี", "नमस्ते"});
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  FT_Library ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  const uint32_t keys = subtitle_stat(&h.renderer, kStatDistinctGlyphs);
  uint32_t checked = 0;
  for (uint32_t k = 0; k < keys; ++k) {
    const GlyphKey& key = h.renderer.keys[k];
    OutlineResult res{};
    // Goes through the staging slots in turn, so results are checked in different slots and not
    // just in the first.
    ASSERT_TRUE(h.outline(k, k % kStagingSlots, &res));
    EXPECT_EQ(res.glyph, k);
    EXPECT_EQ(res.staging_slot, k % kStagingSlots);
    EXPECT_EQ(res.failed, 0u);
    if (key.empty_ink) {
      EXPECT_EQ(res.edge_count, 0u);
      continue;
    }
    ASSERT_GT(res.edge_count, 2u);
    const OutlineEdge* edges = h.staging(res.staging_slot);
    // Start points are enough for the bounds: in closed figures the end of each edge is the start
    // of another.
    float lo = 1e9f, hi = -1e9f;
    for (uint32_t i = 0; i < res.edge_count; ++i) {
      lo = std::min({lo, edges[i].x0, edges[i].y0});
      hi = std::max({hi, edges[i].x0, edges[i].y0});
    }
    EXPECT_GE(lo, 8.0f - 1e-3f);  // within the cell, 8 pixels free on every side
    EXPECT_LE(hi, 88.0f + 1e-3f);
    // FreeType's raster of the same glyph at the cell's scale and origin.
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(ft, platform::text_face_file(key.face), platform::text_face_index(key.face), &face), 0);
    // At 72 dpi a point is a pixel, so the size in 64ths gives FreeType the same pixels per em as
    // the cell.
    const double px = kLayoutFontSize * res.scale;
    ASSERT_EQ(FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64.0)), 72, 72), 0);
    const double ox = -res.origin_x * res.scale, oy = -res.origin_y * res.scale;
    // A bitmap sits on whole pixels, so the origin is split: the whole part moves the bitmap and
    // the fraction shifts the outline before it is rendered. For ox = 10.25 that is 10 pixels and
    // a delta of 16/64. FreeType's y points up, hence the minus for y.
    const double fx = std::floor(ox), fy = std::floor(oy);
    FT_Vector delta{static_cast<FT_Pos>(std::lround((ox - fx) * 64.0)), static_cast<FT_Pos>(-std::lround((oy - fy) * 64.0))};
    // The transform is applied when a glyph is loaded, so it has to be set before FT_Load_Glyph.
    FT_Set_Transform(face, nullptr, &delta);
    // Hinting would move the points, and an embedded bitmap has no outline to compare.
    ASSERT_EQ(FT_Load_Glyph(face, key.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
    const FT_Bitmap& bm = face->glyph->bitmap;
    const int left = static_cast<int>(fx) + face->glyph->bitmap_left;
    const int top = static_cast<int>(fy) - face->glyph->bitmap_top;
    uint32_t mismatches = 0, inked = 0;
    for (int y = 0; y < 96; ++y) {
      for (int x = 0; x < 96; ++x) {
        const double cx = x + 0.5, cy = y + 0.5;
        double nearest = 1e9;
        for (uint32_t i = 0; i < res.edge_count; ++i) nearest = std::min(nearest, segment_distance(cx, cy, edges[i]));
        // Within a pixel of an edge, coverage and a test at the pixel's centre may rightly
        // disagree, and flattening shifts the edge slightly.
        if (nearest < 1.0) continue;  // boundary pixels
        const int bx = x - left, by = y - top;
        // Pixels beyond the bitmap have no ink; inside it, half coverage or more counts as filled.
        const bool ft_in = bx >= 0 && by >= 0 && bx < static_cast<int>(bm.width) && by < static_cast<int>(bm.rows) &&
                           bm.buffer[by * bm.pitch + bx] >= 128;
        const bool ours = inside(cx, cy, edges, res.edge_count, res.winding != 0);
        mismatches += ours != ft_in;
        inked += ours;
      }
    }
    EXPECT_EQ(mismatches, 0u) << platform::text_face_file(key.face) << " glyph " << key.glyph;
    // Without filled pixels away from the edges, zero mismatches would say nothing about the fill.
    EXPECT_GT(inked, 0u) << "glyph " << key.glyph;
    FT_Done_Face(face);
    ++checked;
  }
  EXPECT_GT(checked, 20u);
  FT_Done_FreeType(ft);
}

// Outlines the font does not have: wide arcs that need fine subdivision, or
// more straight pieces than a staging slot holds.
struct SubstituteOutline {
  // The test sets arcs and lines; the hook counts its calls, one for each tolerance tried.
  uint32_t calls = 0;
  uint32_t arcs = 0;
  uint32_t lines = 0;
};

uint32_t substitute_outline(void* hook_context, platform::TextFace*, uint16_t, float, const platform::TextOutlineSink* sink,
                            void* context) {
  // Two contexts arrive here: hook_context is the test's own struct, while context belongs to the
  // sink and has to be handed back with every sink call.
  SubstituteOutline* s = static_cast<SubstituteOutline*>(hook_context);
  ++s->calls;
  sink->set_fill_mode(context, platform::kTextFillWinding);
  sink->begin_figure(context, platform::TextPoint{0.0f, 0.0f}, 1);
  for (uint32_t i = 0; i < s->arcs; ++i) {
    // 8 edges at the first tolerance, 4 at the second.
    const float x = static_cast<float>(i);
    const platform::TextPoint arc[3] = {{x, -1.0f}, {x + 1.0f, -1.0f}, {x + 1.0f, 0.0f}};
    sink->add_beziers(context, arc, 1);
  }
  for (uint32_t i = 0; i < s->lines; ++i) {
    // A zigzag that climbs by one each time. Three points, (0,0), (1,1) and (0,2), make the plain
    // triangle.
    const platform::TextPoint p{static_cast<float>(i % 2), static_cast<float>(i)};
    sink->add_lines(context, &p, 1);
  }
  sink->end_figure(context, 1);
  return sink->close(context);
}

TEST(SubtitleLayout, OutlineOverflowTriesCoarserTolerances) {
  LayoutHarness h({"a"});
  ASSERT_EQ(h.start_result, platform::kHrOk);
  ASSERT_TRUE(h.wait_laid_out());
  // Arcs shrink with a coarser tolerance: 600 x 8 = 4800 edges are too many, 600 x 4 = 2400 fit on
  // the second call. Straight lines do not shrink, so 5000 of them fail at all five tolerances.
  struct Case {
    uint32_t arcs, lines;
    uint32_t calls;
    uint32_t failed;
  } cases[] = {
      {0, 3, 1, 0},       // a plain triangle: the first tolerance
      {600, 0, 2, 0},     // more than 4096 edges at 0.0064, fewer at 16 times that
      {0, 5000, 5, 1},    // never fits
  };
  for (const Case& c : cases) {
    SubstituteOutline s;
    s.arcs = c.arcs;
    s.lines = c.lines;
    platform::text_set_outline_hook(substitute_outline, &s);
    OutlineResult res{};
    ASSERT_TRUE(h.outline(0, 3, &res));
    // The hook points at a struct on this stack frame, so it is removed before the struct goes out
    // of scope.
    platform::text_set_outline_hook(nullptr, nullptr);
    EXPECT_EQ(s.calls, c.calls) << c.arcs << "/" << c.lines;
    EXPECT_EQ(res.failed, c.failed);
    // The fill mode is reported even when the outline failed.
    EXPECT_EQ(res.winding, 1u);
    if (c.failed) {
      EXPECT_EQ(res.edge_count, 0u);
    } else {
      EXPECT_GT(res.edge_count, 0u);
      EXPECT_LE(res.edge_count, kStagingEdges);
    }
  }
}

}  // namespace
}  // namespace media::subtitles
