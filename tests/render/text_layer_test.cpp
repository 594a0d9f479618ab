// The text layer and the raster step against tools nobody here wrote:
// glyphs, clusters and advances against hb-shape, levels and visual order
// against fribidi, coverage against hb-view's PNG; first-strong rules,
// fallback faces, both row orders, the palette's caret and underline, and
// the failure hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/status.h"
#include "engine/platform/text/text.h"
#include "engine/render/text_raster.h"

using namespace media;
using namespace media::render;

namespace {

// Returns what the command writes to standard output. The exit status is dropped, so a missing
// tool shows up as empty output that a later check rejects. The command goes through a shell,
// which is why arguments are put in single quotes and test texts must not contain one.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A UTF-8 byte never yields more than one UTF-16 unit, so s.size() units are enough: the 8 bytes
// of "שלום" become 4 units. The two spare elements keep data() usable for an empty string. The
// conversion runs before resize then trims the vector to the units written.
std::vector<uint16_t> utf16(const std::string& s) {
  std::vector<uint16_t> out(s.size() + 2);
  out.resize(text_raster_utf16(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()),
                               out.data(), static_cast<uint32_t>(s.size())));
  return out;
}

// Turns a run's units back into shell text. Each unit is encoded alone, so the input must hold no
// surrogate pairs; the texts in these tests have none.
std::string utf8_of(const uint16_t* units, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = units[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 + 6 bits: U+05E9 becomes D7 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes carry 4 + 6 + 6 bits: U+65E5 becomes E6 97 A5.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One glyph as hb-shape reports it: glyph index, cluster and horizontal advance. Clusters count
// characters from the start of the text given to hb-shape, which equals UTF-16 units as long as
// there are no surrogate pairs.
struct HbGlyph {
  unsigned g, cl;
  int ax;
};

// Scans for the start of each glyph object instead of parsing JSON in general, and relies on
// hb-shape's key order. An object that does not give all six numbers is left out, and the caller
// notices through the glyph count.
std::vector<HbGlyph> parse_hb_json(const std::string& json) {
  std::vector<HbGlyph> out;
  size_t at = 0;
  while ((at = json.find("{\"g\":", at)) != std::string::npos) {
    HbGlyph g{};
    int dx, dy, ay;
    if (std::sscanf(json.c_str() + at, "{\"g\":%u,\"cl\":%u,\"dx\":%d,\"dy\":%d,\"ax\":%d,\"ay\":%d", &g.g, &g.cl, &dx,
                    &dy, &g.ax, &ay) == 6)
      out.push_back(g);
    // Steps off the current match; otherwise find would return the same position for ever.
    ++at;
  }
  return out;
}

// A script tag is four ASCII letters packed with the first in the top byte. Han is absent because
// its language depends on the surrounding text, and an empty answer means that no language option
// is passed.
const char* language_of_tag(uint32_t tag) {
  switch (tag) {
    case 0x4C61746E: return "en";  // Latn
    case 0x4379726C: return "ru";  // Cyrl
    case 0x48656272: return "he";  // Hebr
    case 0x41726162: return "ar";  // Arab
    default: return "";
  }
}

// Owns a factory and one layout made from it, and keeps the UTF-16 text for index checks. The
// constructor uses EXPECT because gtest's ASSERT macros return from the function, which a
// constructor does not allow. Destroying the factory is the only cleanup done here.
struct Layer {
  platform::TextFactory* factory = nullptr;
  platform::TextFormat format{};
  std::vector<uint16_t> text;
  platform::TextLayout* layout = nullptr;
  Layer(const std::string& s, uint32_t weight, float size, bool rtl, float width = 2048) {
    // 644 is the longest text, in UTF-16 units, that the factory accepts; LineBreaksAndMetrics
    // checks that 645 is refused.
    EXPECT_EQ(platform::text_factory_create(&factory, 644), 0u);
    EXPECT_EQ(platform::text_format_create(factory, "Segoe UI", weight, size, &format), 0u);
    text = utf16(s);
    EXPECT_EQ(platform::text_layout_create(factory, &format, text.data(), static_cast<uint32_t>(text.size()), width,
                                           64, rtl ? platform::kReadingRightToLeft : platform::kReadingLeftToRight,
                                           &layout),
              0u);
  }
  ~Layer() { platform::text_factory_destroy(&factory); }
  // The infos are copies, but each still points to its glyph data through run, so use them while
  // the Layer is alive.
  std::vector<platform::TextRunInfo> runs() const {
    std::vector<platform::TextRunInfo> out(platform::text_layout_run_count(layout));
    for (uint32_t i = 0; i < out.size(); ++i) platform::text_layout_run(layout, i, &out[i]);
    return out;
  }
};

// A font file may be a collection, so the face index is needed to ask for the right family.
std::string face_family(const platform::TextRunInfo& r) {
  return run_command("fc-query -i " + std::to_string(r.face_index) + " -f '%{family}' '" + r.font_file + "'");
}

}  // namespace

TEST(TextLayer, ShapingMatchesHbShape) {
  struct Case {
    std::string text;
    uint32_t weight;
    float size;
  } cases[] = {
      {"Hello, world", 400, 22},       {"Привет мир", 600, 16},    {"שלום עולם", 400, 22},
      {"مرحبا بالعالم", 600, 16},      {"لا إله", 400, 22},        {"日本語のテキスト", 400, 22},
      {"Audio · עברית العربية 日本語 Рус", 600, 16},
  };
  for (const Case& c : cases) {
    Layer l(c.text, c.weight, c.size, false);
    auto runs = l.runs();
    ASSERT_FALSE(runs.empty()) << c.text;
    for (const platform::TextRunInfo& r : runs) {
      const platform::TextGlyphRun& g = *r.run;
      // Odd bidi levels run right to left, even ones left to right.
      bool rtl = g.bidi_level & 1;
      // Unpacks the tag from the top byte down into a terminated string for the command line.
      char tag[5] = {char(g.script >> 24), char(g.script >> 16), char(g.script >> 8), char(g.script), 0};
      std::string lang = language_of_tag(g.script);
      // Han characters are shared between languages, so hb-shape must be told the one our layer
      // should have chosen. The kana in the sample marks it as Japanese; the mixed line has none
      // and is shaped as Chinese.
      if (g.script == 0x48616E69) lang = c.text.find("の") != std::string::npos ? "ja" : "zh-cn";
      // Scaling the font size by 64 makes hb-shape's whole-number advances count 64ths of a pixel:
      // size 22 is passed as 1408. Only this run's characters are sent, with its direction and
      // script fixed, so hb-shape cannot split or guess differently.
      std::string cmd = "hb-shape --output-format=json --no-glyph-names --face-index=" +
                        std::to_string(r.face_index) + " --direction=" + (rtl ? "rtl" : "ltr") + " --script=" + tag +
                        (lang.empty() ? "" : " --language=" + lang) +
                        " --font-size=" + std::to_string(static_cast<int>(c.size * 64)) + " '" + r.font_file +
                        "' '" + utf8_of(l.text.data() + g.text_start, g.text_length) + "'";
      std::vector<HbGlyph> want = parse_hb_json(run_command(cmd));
      // This has to stop the test, because the loop below indexes want by our glyph count.
      ASSERT_EQ(want.size(), g.glyph_count) << cmd;
      for (uint32_t i = 0; i < g.glyph_count; ++i) {
        // Our arrays keep a right-to-left run in logical order, so the index is mirrored: with 4
        // glyphs, hb-shape's first is our k = 3.
        uint32_t k = rtl ? g.glyph_count - 1 - i : i;  // hb-shape prints visual order
        EXPECT_EQ(g.glyphs[k], want[i].g) << cmd << " glyph " << i;
        // Our clusters index the whole text, while hb-shape saw only the run, so the run's start
        // is subtracted.
        EXPECT_EQ(g.clusters[k] - g.text_start, want[i].cl) << cmd << " glyph " << i;
        EXPECT_EQ(static_cast<int>(g.advances[k] * 64.0f), want[i].ax) << cmd << " glyph " << i;
      }
    }
    // The Latin face is the one fontconfig names for the family and weight.
    if (c.text[0] == 'H' || c.text[0] == 'A') {
      // Fontconfig has its own weight scale: 400 corresponds to 80 (regular) and 600 to 180
      // (semibold). Only the first run is compared, as these texts begin with Latin letters.
      std::string fc = run_command("fc-match -f '%{file}' 'Noto Sans:weight=" +
                                   std::to_string(c.weight == 400 ? 80 : 180) + "'");
      EXPECT_EQ(std::string(runs[0].font_file), fc) << c.text;
    }
  }
}

TEST(TextLayer, HanBesideKanaTakesTheJapaneseFace) {
  Layer japanese("日本語のテキスト", 400, 22, false);
  Layer chinese("中文字体", 400, 22, false);
  // A single run proves that Han and kana share one face; the family check then shows that it is
  // the Japanese one. Without kana, the second text must take the simplified Chinese face.
  ASSERT_EQ(japanese.runs().size(), 1u);
  EXPECT_NE(face_family(japanese.runs()[0]).find("JP"), std::string::npos);
  EXPECT_NE(face_family(chinese.runs()[0]).find("SC"), std::string::npos);
}

TEST(TextLayer, LevelsAndOrderMatchFribidi) {
  // One text is tried under both base directions, since that alone changes levels and order. The
  // others put digits, brackets and punctuation beside right-to-left letters, where characters
  // take their level from their neighbours.
  struct Case {
    std::string text;
    bool rtl;
  } cases[] = {
      {"abc שלום 123 def", false}, {"abc שלום 123 def", true}, {"مرحبا 123 abc", true},
      {"(a) שלום [b] x", false},   {"שלום, world!", true},     {"one two", true},
  };
  for (const Case& c : cases) {
    Layer l(c.text, 400, 22, c.rtl);
    // printf adds no line feed, which fribidi would otherwise receive as part of the input. The
    // output is the logical-to-visual map on the first line and the levels after it.
    std::string out = run_command("printf '%s' '" + c.text +
                                  "' | fribidi --levels --ltov --novisual --nopad --nobreak --charset UTF-8 " +
                                  (c.rtl ? "--rtl" : "--ltr"));
    size_t lf = out.find('\n');
    ASSERT_NE(lf, std::string::npos) << out;
    std::vector<int> ltov, levels;
    std::string first_line = out.substr(0, lf);
    for (const char* p = first_line.c_str(); *p;) {
      char* end;
      long v = std::strtol(p, &end, 10);
      // strtol leaves end at p when no number is left, and stopping there keeps trailing blanks
      // from looping for ever.
      if (end == p) break;
      ltov.push_back(static_cast<int>(v));
      p = end;
    }
    for (const char* p = out.c_str() + lf + 1; *p;) {
      char* end;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      levels.push_back(static_cast<int>(v));
      p = end;
    }
    // fribidi counts characters and our layer UTF-16 units. The two agree for these texts, and the
    // match must hold before ours is indexed by fribidi's count.
    ASSERT_EQ(levels.size(), l.text.size()) << c.text;
    const uint8_t* ours = platform::text_layout_levels(l.layout);
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(ours[i], levels[i]) << c.text << " at " << i;
    // Starting from -1 makes a unit that no run covers differ from every valid position.
    std::vector<int> visual(l.text.size(), -1);
    int next = 0;
    // Rebuilds fribidi's map from our runs, which come in visual order from the left. Inside a
    // right-to-left run the last unit is leftmost: with text_start 4 and length 4, k = 0 places
    // unit 7 first.
    for (const platform::TextRunInfo& r : l.runs()) {
      const platform::TextGlyphRun& g = *r.run;
      for (uint32_t k = 0; k < g.text_length; ++k) {
        uint32_t unit = (g.bidi_level & 1) ? g.text_start + g.text_length - 1 - k : g.text_start + k;
        visual[unit] = next++;
      }
    }
    EXPECT_EQ(visual, ltov) << c.text;
  }
}

TEST(TextLayer, FirstStrongDirection) {
  // The result is 1 for left to right, 2 for right to left and 0 when no strong character exists.
  // Digits and punctuation are not strong, so "123 שלום" is decided by its first Hebrew letter.
  struct Case {
    std::string text;
    uint8_t want;
  } cases[] = {{"שלום abc", 2}, {"مرحبا abc", 2}, {"123 שלום", 2}, {"abc שלום", 1}, {"123 ...", 0}, {"", 0}};
  for (const Case& c : cases) {
    std::vector<uint16_t> t = utf16(c.text);
    EXPECT_EQ(platform::text_first_strong_direction(t.data(), static_cast<uint32_t>(t.size())), c.want) << c.text;
  }
}

namespace {

// Couples a raster worker with a coverage buffer of the size its kind needs. Each run writes into
// the same buffer, so a test that compares two images must copy the first before asking for the
// second.
struct Worker {
  RasterWorker w;
  std::vector<uint8_t> coverage;
  uint32_t hr;
  Worker(uint8_t kind, bool bottom_up = false)
      : coverage(kind == kTextRendererPalette ? kPaletteCoverageBytes : kStatusCoverageBytes) {
    hr = raster_worker_create(&w, kind, bottom_up);
  }
  ~Worker() { raster_worker_destroy(&w); }
  // composition is the UTF-16 offset where the composed text begins, and that text reaches to the
  // end of the line. The default is clamped to the text length, which makes the composition empty.
  RasterResult run(const std::string& s, uint32_t width, uint32_t height, float size, uint32_t composition = UINT32_MAX) {
    std::vector<uint16_t> t = utf16(s);
    uint32_t n = static_cast<uint32_t>(t.size());
    return raster_worker_rasterise(&w, RasterJob{n, std::min(n, composition), width, height, size}, t.data(),
                                   coverage.data());
  }
};

}  // namespace

TEST(TextRaster, WarmUpCharactersComeFromFacesThatHaveThem) {
  for (uint8_t kind : {kTextRendererPalette, kTextRendererStatus}) {
    Worker k(kind);
    ASSERT_EQ(k.hr, 0u);
    // Creating the worker already lays out a warm-up text, so there is a layout to inspect before
    // the first job.
    ASSERT_NE(k.w.last_layout, nullptr);
    uint32_t runs = platform::text_layout_run_count(k.w.last_layout);
    EXPECT_GE(runs, 5u);
    for (uint32_t i = 0; i < runs; ++i) {
      platform::TextRunInfo r;
      platform::text_layout_run(k.w.last_layout, i, &r);
      for (uint32_t g = 0; g < r.run->glyph_count; ++g)
        EXPECT_NE(r.run->glyphs[g], 0u) << r.font_file << " unit " << r.run->clusters[g];  // not .notdef
    }
  }
}

TEST(TextRaster, BothRowOrdersGiveEqualCoverage) {
  Worker top(kTextRendererStatus, false), bottom(kTextRendererStatus, true);
  ASSERT_EQ(top.hr, 0u);
  ASSERT_EQ(bottom.hr, 0u);
  EXPECT_FALSE(top.w.rows_bottom_up);
  EXPECT_TRUE(bottom.w.rows_bottom_up);
  RasterResult a = top.run("Zoom · 1.3× שלום", 538, 38, 15);
  RasterResult b = bottom.run("Zoom · 1.3× שלום", 538, 38, 15);
  ASSERT_EQ(a.status, 0);
  // Rows are padded to a multiple of four bytes: width 538 gives stride 540.
  EXPECT_EQ(a.stride, 540u);
  // Coverage must come out the same whichever row order the target uses, so a whole-buffer
  // comparison is enough, padding included.
  EXPECT_EQ(std::memcmp(top.coverage.data(), bottom.coverage.data(), a.stride * a.height), 0);
  EXPECT_EQ(b.text_right, a.text_right);
  // Two blank images would also be equal, so the sum shows that something was drawn.
  uint64_t ink = 0;
  for (uint32_t i = 0; i < a.stride * a.height; ++i) ink += top.coverage[i];
  EXPECT_GT(ink, 0u);
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = a.width; x < a.stride; ++x) EXPECT_EQ(top.coverage[y * a.stride + x], 0);
}

TEST(TextRaster, CoverageMatchesHbView) {
  // One font (Noto Sans, as the absent UI family resolves), hb-view's ink
  // against ours: ink box within 1 px, ink within 5 %.
  struct Case {
    std::string text;
    float size;
  } cases[] = {{"Hello World", 22}, {"Quality 42", 30}};
  for (const Case& c : cases) {
    Worker k(kTextRendererPalette);
    RasterResult r = k.run(c.text, 1000, 120, c.size);
    ASSERT_EQ(r.status, 0);
    std::string ours = testing::TempDir() + "velio_text_ours.pgm";
    {
      std::ofstream f(ours, std::ios::binary);
      f << "P5\n" << r.width << " " << r.height << "\n255\n";
      // Writes width bytes from each stride-long row, because PGM rows have no padding.
      for (uint32_t y = 0; y < r.height; ++y) f.write(reinterpret_cast<const char*>(&k.coverage[y * r.stride]), r.width);
    }
    std::string theirs = testing::TempDir() + "velio_text_hbview.png";
    std::string font = run_command("fc-match -f '%{file}' 'Noto Sans'");
    // White on black makes pixel brightness stand for coverage. The margin need not match our
    // placement, since only box sizes and ink totals are compared and not positions.
    run_command("hb-view --font-size=" + std::to_string(static_cast<int>(c.size)) +
                " --margin=8 --background=000000 --foreground=FFFFFF -O png -o '" + theirs + "' '" + font + "' '" +
                c.text + "'");
    // The box counts pixels above 64, so faint edge pixels do not widen it. The ink sum takes in
    // all pixels and is divided by 255, giving the number of fully covered pixels it equals. The
    // script must stay free of single quotes because it is passed inside them.
    std::string script =
        "import cv2,numpy as n,sys\n"
        "for p in sys.argv[1:]:\n"
        "  a=cv2.imread(p,0).astype(float)\n"
        "  ys,xs=n.nonzero(a>64)\n"
        "  print(xs.max()-xs.min()+1, ys.max()-ys.min()+1, a.sum()/255.0)\n";
    std::string out = run_command(std::string(VELIO_SYSTEM_PYTHON) + " -c '" + script + "' '" + ours + "' '" +
                                  theirs + "'");
    double w1, h1, i1, w2, h2, i2;
    // All six numbers must be read before use; if a tool failed, the variables would hold no
    // value.
    ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf", &w1, &h1, &i1, &w2, &h2, &i2), 6) << out;
    EXPECT_NEAR(w1, w2, 1.0) << c.text;
    EXPECT_NEAR(h1, h2, 1.0) << c.text;
    EXPECT_NEAR(i1, i2, 0.05 * i2) << c.text;
  }
}

TEST(TextRaster, PaletteCaretShiftAndUnderline) {
  Worker k(kTextRendererPalette);
  ASSERT_EQ(k.hr, 0u);
  const float margin = 3;  // max(floor(22 / 6), 2)
  RasterResult fits = k.run("play", 524, 56, 22);
  EXPECT_EQ(fits.rtl, 0);
  EXPECT_GT(fits.caret_x, 20.0f);
  EXPECT_LT(fits.caret_x, 80.0f);
  // 120 letters are far wider than the box, so the line shifts left until the caret sits at the
  // right margin: between 520 and 521 for width 524 and margin 3. That pushes the start of the
  // text below zero.
  RasterResult long_line = k.run(std::string(120, 'm'), 524, 56, 22);
  EXPECT_LE(long_line.caret_x, 524.0f - margin);
  EXPECT_GE(long_line.caret_x, 524.0f - margin - 1.0f);
  EXPECT_LT(long_line.text_left, 0.0f);
  // A right-to-left line starts at the right; its caret is at the left end.
  RasterResult hebrew = k.run("שלום", 524, 56, 22);
  EXPECT_EQ(hebrew.rtl, 1);
  EXPECT_GT(hebrew.text_left, 400.0f);
  EXPECT_NEAR(hebrew.caret_x, hebrew.text_left, 1.0f);
  // Leading digits do not set the direction; the first Hebrew letter does.
  RasterResult digits = k.run("123 שלום", 524, 56, 22);
  EXPECT_EQ(digits.rtl, 1);
  // The composition is underlined with coverage 215 under its glyphs only.
  RasterResult plain = k.run("ab日本", 524, 56, 22);
  // The next run overwrites the buffer, so the image without underline is copied first. The two
  // runs differ only in the composition offset, which leaves the underline as their only
  // difference.
  std::vector<uint8_t> without(k.coverage.begin(), k.coverage.begin() + plain.stride * plain.height);
  // Offset 2 starts the composition after "ab", so only the two ideographs are being composed.
  RasterResult composed = k.run("ab日本", 524, 56, 22, 2);
  ASSERT_EQ(composed.status, 0);
  uint32_t underlined = 0, first = UINT32_MAX, last = 0;
  for (uint32_t y = 0; y < composed.height; ++y)
    for (uint32_t x = 0; x < composed.width; ++x)
      if (k.coverage[y * composed.stride + x] != without[y * composed.stride + x]) {
        EXPECT_EQ(k.coverage[y * composed.stride + x], 215);
        ++underlined;
        first = std::min(first, x);
        last = std::max(last, x);
      }
  EXPECT_GT(underlined, 20u);
  EXPECT_GT(first, 15u);  // not under "ab"
  // The two ideographs at size 22 take roughly 44 px, so an underline of more than 30 px spans
  // both of them.
  EXPECT_GT(last, first + 30u);
  // Right to left: the composition ends the line logically, so its underline
  // lies at the left end, under the composed glyphs.
  RasterResult rtl_plain = k.run("שלום עולם", 524, 56, 22);
  std::vector<uint8_t> rtl_without(k.coverage.begin(), k.coverage.begin() + rtl_plain.stride * rtl_plain.height);
  // Offset 5 skips the four letters of the first word and the space, leaving the second word
  // composed.
  RasterResult rtl = k.run("שלום עולם", 524, 56, 22, 5);
  ASSERT_EQ(rtl.rtl, 1);
  uint32_t rtl_first = UINT32_MAX, rtl_last = 0;
  for (uint32_t y = 0; y < rtl.height; ++y)
    for (uint32_t x = 0; x < rtl.width; ++x)
      if (k.coverage[y * rtl.stride + x] != rtl_without[y * rtl.stride + x]) {
        rtl_first = std::min(rtl_first, x);
        rtl_last = std::max(rtl_last, x);
      }
  // Without any differing pixel rtl_first would still be UINT32_MAX, and the position checks below
  // would mean nothing.
  ASSERT_NE(rtl_first, UINT32_MAX);
  EXPECT_NEAR(rtl_first, rtl.text_left, 2.0f);
  EXPECT_LT(rtl_last, (rtl.text_left + rtl.text_right) / 2);
  // Empty text is a valid job: it succeeds and must also wipe the ink that the previous run left
  // in the buffer.
  RasterResult empty = k.run("", 524, 56, 22);
  EXPECT_EQ(empty.status, 0);
  for (uint32_t i = 0; i < empty.stride * empty.height; ++i) ASSERT_EQ(k.coverage[i], 0);
}

TEST(TextRaster, Hooks) {
  // at_start separates the steps that creating a worker goes through, factory and target, from
  // those that can be made to fail by a single job: format, layout and draw.
  struct Case {
    uint32_t stage;
    bool at_start;
  } cases[] = {{platform::kTextFailFactory, true},
               {platform::kTextFailTarget, true},
               {platform::kTextFailFormat, false},
               {platform::kTextFailLayout, false},
               {platform::kTextFailDraw, false}};
  for (const Case& c : cases) {
    if (c.at_start) {
      platform::text_inject_failures(c.stage, 1);
      RasterWorker w;
      EXPECT_EQ(raster_worker_create(&w, kTextRendererStatus, false), platform::kHrFail) << c.stage;
      // A failed creation must leave no factory behind; this plain worker is not destroyed here.
      EXPECT_EQ(w.factory, nullptr);
      continue;
    }
    Worker k(kTextRendererStatus);
    ASSERT_EQ(k.hr, 0u);
    // Armed only after the worker exists, because its creation does a layout of its own and could
    // use up the single failure.
    platform::text_inject_failures(c.stage, 1);
    RasterResult r = k.run("fails", 538, 38, c.stage == platform::kTextFailFormat ? 17.0f : 16.0f);
    EXPECT_EQ(static_cast<uint32_t>(r.status), platform::kHrFail) << c.stage;
    // The injected failure applies once, so the same worker must recover on its next job without
    // being created again.
    EXPECT_EQ(k.run("works", 538, 38, 16).status, 0) << c.stage;
  }
}

TEST(TextLayer, LineBreaksAndMetrics) {
  {  // Line feeds always break; an empty line keeps its height.
    // Three line feeds give four lines, the third one empty. The height check against a single
    // line shows that the empty one counts in full.
    Layer l("ab\ncd\n\nef", 400, 22, false);
    platform::TextMetrics m{};
    ASSERT_EQ(platform::text_layout_metrics(l.layout, &m), 0u);
    EXPECT_EQ(m.line_count, 4u);
    Layer one("ab", 400, 22, false);
    platform::TextMetrics m1{};
    platform::text_layout_metrics(one.layout, &m1);
    EXPECT_FLOAT_EQ(m.height, 4 * m1.height);
  }
  {  // Words wrap only when asked; trailing spaces count only in the wider width.
    // Built by hand and not through Layer, because the same format is changed between layouts. The
    // changed settings take effect on the layout created next.
    platform::TextFactory* f = nullptr;
    ASSERT_EQ(platform::text_factory_create(&f, 644), 0u);
    platform::TextFormat format;
    ASSERT_EQ(platform::text_format_create(f, "Segoe UI", 400, 22, &format), 0u);
    std::vector<uint16_t> t = utf16("one two three four five six ");
    platform::TextLayout* layout = nullptr;
    platform::TextMetrics m{};
    // Wrapping is off, so the text stays on one line although it is wider than 120. Its final
    // space is what makes the two widths differ.
    ASSERT_EQ(platform::text_layout_create(f, &format, t.data(), t.size(), 120, 300, platform::kReadingLeftToRight,
                                           &layout),
              0u);
    platform::text_layout_metrics(layout, &m);
    EXPECT_EQ(m.line_count, 1u);
    EXPECT_GT(m.width_including_trailing_whitespace, m.width);
    format.word_wrap = 1;
    ASSERT_EQ(platform::text_layout_create(f, &format, t.data(), t.size(), 120, 300, platform::kReadingLeftToRight,
                                           &layout),
              0u);
    platform::text_layout_metrics(layout, &m);
    // With wrapping on, the same text needs several lines, and none may be wider than the box once
    // trailing spaces are ignored.
    EXPECT_GE(m.line_count, 3u);
    EXPECT_LE(m.width, 120.0f);
    // Centred and trailing alignment move the line, not its width.
    format.word_wrap = 0;
    // Trailing alignment pushes a left-to-right line against the right edge, so left plus width
    // must equal the box width of 300.
    format.text_alignment = platform::kTextAlignTrailing;
    std::vector<uint16_t> word = utf16("word");
    ASSERT_EQ(platform::text_layout_create(f, &format, word.data(), word.size(), 300, 60,
                                           platform::kReadingLeftToRight, &layout),
              0u);
    platform::text_layout_metrics(layout, &m);
    EXPECT_NEAR(m.left + m.width, 300.0f, 0.01f);
    float x = 0, y = 0;
    platform::text_layout_hit_test_position(layout, 0, false, &x, &y);
    EXPECT_NEAR(x, m.left, 0.01f);
    // The flag selects the trailing edge: unit 3 is the last letter of "word", so its far edge is
    // the end of the line at 300, while unit 0 without the flag gives the line's left.
    platform::text_layout_hit_test_position(layout, 3, true, &x, &y);
    EXPECT_NEAR(x, 300.0f, 0.01f);
    // One unit more than the 644 given to the factory. word holds only four, so the length has to
    // be refused before the text is read.
    EXPECT_EQ(platform::text_layout_create(f, &format, word.data(), 645, 300, 60, platform::kReadingLeftToRight,
                                           &layout),
              platform::kHrInvalidArg);
    // Destroying the factory also clears the pointer passed in.
    platform::text_factory_destroy(&f);
    EXPECT_EQ(f, nullptr);
  }
}

TEST(TextRaster, Tool) {
  std::string out = testing::TempDir() + "velio_text_tool.pgm";
  // The Hebrew word comes first, so the whole line is expected as right to left. Width 300 is
  // already a multiple of four, hence the equal stride.
  std::string json = run_command(std::string(VELIO_TEXT_RASTER) + " --text 'שלום abc' --box 300x40 --size 18 --palette --bottom-up --out '" + out + "'");
  EXPECT_NE(json.find("\"width\":300,\"height\":40,\"stride\":300,\"rtl\":1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"runs\":[{\"font\":"), std::string::npos) << json;
  std::ifstream pgm(out, std::ios::binary);
  std::string magic;
  unsigned w = 0, h = 0;
  pgm >> magic >> w >> h;
  EXPECT_EQ(magic, "P5");
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 40u);
  // run_command drops the exit status, so the shell echoes it into the output. A box without area
  // must give an error object with the invalid-argument HRESULT, 2147942487 or 0x80070057, and
  // exit code 1.
  std::string bad = run_command(std::string(VELIO_TEXT_RASTER) + " --box 0x0; echo \" exit=$?\"");
  EXPECT_NE(bad.find("{\"error\":"), std::string::npos) << bad;
  EXPECT_NE(bad.find("\"hresult\":2147942487"), std::string::npos) << bad;
  EXPECT_NE(bad.find("exit=1"), std::string::npos) << bad;
}
