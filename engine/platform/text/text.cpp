/*
 * Lays out UTF-16 text in lines and offers the result as glyph runs, hit-test positions, glyph
 * outlines and blended bitmap pixels. A factory owns the font libraries, the opened faces, the
 * work arrays and a single layout. Creating a layout decodes the text, then for each paragraph
 * resolves bidi levels, scripts and faces, shapes with HarfBuzz and wraps. Since that one layout
 * and its arrays are reused, the next text_layout_create on a factory overwrites what an earlier
 * layout pointer and its runs refer to. The failure counters and the outline hook are process-wide
 * atomics shared by all factories.
 */
#include "engine/platform/text/text.h"

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>
#include <unicode/ubrk.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/platform/status.h"

namespace media::platform {
namespace {

// Faces sit in a fixed array inside the factory and are not evicted, so a TextFace pointer stays
// good until the factory is destroyed.
constexpr uint32_t kMaxFaces = 24;
constexpr uint32_t kMaxScriptSets = 24;
constexpr uint32_t kGlyphsPerUnit = 4;  // decompositions and marks; the glyph arrays' headroom

// Calls still to fail, per stage. A non-zero entry in g_injected_skip lets that many calls through
// first.
std::atomic<uint32_t> g_injected[kTextFailStages];
std::atomic<uint32_t> g_injected_skip[kTextFailStages];
std::atomic<TextOutlineHook> g_outline_hook{nullptr};
std::atomic<void*> g_outline_hook_context{nullptr};

// Uses up one skip if there is one, otherwise one failure. With skip 2 and count 1 the first two
// calls return false, the third returns true and later ones return false. The compare-exchange
// loops reload the count when another thread got in first, so no unit is spent twice or taken
// below zero. The stage is used as an index unchecked and must be below kTextFailStages.
bool injected(uint32_t stage) {
  uint32_t skip = g_injected_skip[stage].load(std::memory_order_relaxed);
  while (skip > 0) {
    if (g_injected_skip[stage].compare_exchange_weak(skip, skip - 1, std::memory_order_relaxed)) return false;
  }
  uint32_t n = g_injected[stage].load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_injected[stage].compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// One font file opened twice: by FreeType for metrics, outlines and pixels, and by HarfBuzz for
// shaping. Path and index together identify it, since a collection file holds several faces.
struct FaceSlot {
  char path[512];
  int index;
  FT_Face ft;
  hb_font_t* hb;
  float upem;
  float ascender, descender, line_height;  // font units, y up (descender negative)
  float underline_position, underline_thickness;
  float ft_size;  // the size FT_Set_Char_Size last set
  uint32_t references;  // holders beyond one layout (glyph tables)
};

struct ScriptSet {
  hb_script_t script;
  char language[8];
  char family[64];
  uint32_t weight;
  FcFontSet* fonts;  // sorted once, fontconfig's
};

// A stretch of one face, script and bidi level on one line. Its glyphs stay in reading order even
// when it runs right to left; only whole runs are moved into visual order. x is 0 until
// finish_line places the run.
struct Run {
  TextGlyphRun glyph_run;
  uint32_t line;
  float x, width;
  uint32_t face;
  uint32_t cp_start, cp_end;
};

// width leaves out the trailing spaces that width_trailing includes: "ab " at 10 pixels a
// character gives 20 and 30. top counts from the first line, so readers add the layout's own top.
struct Line {
  uint32_t cp_start, cp_end;  // code points
  uint32_t first_run, run_count;  // runs of the line, in visual order once reordered
  float width, width_trailing;
  float x;          // start of the visual line (trailing space of a right-to-left line included)
  float align_x;    // left edge of the line without trailing whitespace
  float top, baseline;
  float height;
};

}  // namespace

struct TextFace {
  FaceSlot slot;
};

// Lives inside its factory, so there is nothing to free on its own. text is the caller's pointer,
// not a copy; runs, lines and glyphs are in the factory's arrays.
struct TextLayout {
  TextFactory* factory;
  TextFormat format;
  float max_width, max_height;
  uint8_t direction;
  const uint16_t* text;
  uint32_t length;  // units
  uint32_t cp_count;
  uint32_t line_count;
  uint32_t run_count;
  uint32_t underline_start, underline_length;
  float top, height;
};

// Nothing here is locked. The shaping buffer, the break iterator and the arrays are scratch space
// that a layout rewrites, so calls on one factory must not overlap.
struct TextFactory {
  FT_Library ft;
  FcConfig* fc;
  hb_buffer_t* buffer;
  hb_unicode_funcs_t* unicode;
  UBreakIterator* breaker;  // UAX #14 line breaks
  uint32_t max_units;
  uint32_t max_glyphs;
  TextFace faces[kMaxFaces];
  uint32_t face_count;
  ScriptSet sets[kMaxScriptSets];
  uint32_t set_count;
  // Work arrays, sized at creation.
  uint32_t* cps;
  uint32_t* cp_unit;        // first unit of each code point
  uint32_t* unit_cp;        // code point of each unit
  FriBidiCharType* types;
  FriBidiBracketType* brackets;
  FriBidiLevel* levels;
  hb_script_t* scripts;
  uint16_t* cp_face;
  float* cp_advance;
  uint8_t* breakable;       // a line may break before this code point
  uint8_t* unit_levels;
  Run* runs;
  Line* lines;
  uint16_t* glyphs;
  float* advances;
  float* offsets;
  uint16_t* clusters;
  uint32_t glyph_used;
  TextLayout layout;
};

namespace {

// A count of 0 still allocates one element, so a null result means only that memory ran out.
template <typename T>
T* work_array(uint64_t count) {
  return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

// Han characters are shared between Chinese and Japanese but drawn differently, so nearby kana
// tips the choice to Japanese. An empty result means no language hint. The tags must fit the 8
// bytes of ScriptSet::language, terminator included.
const char* language_of(hb_script_t script, bool kana_near) {
  switch (script) {
    case HB_SCRIPT_LATIN: return "en";
    case HB_SCRIPT_CYRILLIC: return "ru";
    case HB_SCRIPT_GREEK: return "el";
    case HB_SCRIPT_HEBREW: return "he";
    case HB_SCRIPT_ARABIC: return "ar";
    case HB_SCRIPT_HIRAGANA:
    case HB_SCRIPT_KATAKANA: return "ja";
    case HB_SCRIPT_HAN: return kana_near ? "ja" : "zh-cn";
    case HB_SCRIPT_HANGUL: return "ko";
    case HB_SCRIPT_THAI: return "th";
    case HB_SCRIPT_DEVANAGARI: return "hi";
    default: return "";
  }
}

// Hiragana and Katakana, the Katakana phonetic extensions, and the halfwidth Katakana forms.
bool is_kana(uint32_t cp) { return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0xFF66 && cp <= 0xFF9F); }

// Uses FcFontList, which reports only fonts that really carry the family; a match or sort would
// substitute another font and so could not tell that the family is missing.
bool family_available(FcConfig* fc, const char* family) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* list = objects ? FcFontList(fc, pattern, objects) : nullptr;
  bool found = list != nullptr && list->nfont > 0;
  if (list) FcFontSetDestroy(list);
  if (objects) FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

// Cuts at capacity - 1 bytes; the copy always ends with a terminator.
void copy_text(char* out, uint32_t capacity, const char* text) {
  // capacity must be at least 1, or the subtraction wraps around.
  const size_t n = strnlen(text, capacity - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Finds or builds the fallback font list for a family, weight and language. The returned pointer
// is into the factory's own array. Null comes back only when nothing could be sorted and no
// earlier set exists to stand in.
ScriptSet* script_set(TextFactory* f, const TextFormat* format, hb_script_t script, bool kana_near) {
  const char* language = language_of(script, kana_near);
  for (uint32_t i = 0; i < f->set_count; ++i) {
    ScriptSet& s = f->sets[i];
    // The language decides a match when there is one, so Hiragana and Han near kana share the "ja"
    // list. Scripts with an empty language are told apart by the script itself.
    if (s.weight == format->weight && std::strcmp(s.family, format->family) == 0 &&
        std::strcmp(s.language, language) == 0 && (language[0] != '\0' || s.script == script))
      return &s;
  }
  // A full table falls back to its first set instead of evicting one, which keeps earlier lists
  // valid.
  if (f->set_count == kMaxScriptSets) return &f->sets[0];
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return f->set_count ? &f->sets[0] : nullptr;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(format->family));
  // OpenType weights run on another scale than fontconfig's: 400 becomes 80 and 700 becomes 200.
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(static_cast<int>(format->weight)));
  if (language[0] != '\0') FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
  // Configured rules and defaults have to be filled in before sorting, because FcFontSort compares
  // against the completed pattern.
  FcConfigSubstitute(f->fc, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // FcFalse turns trimming off, so fonts that add no new characters stay in the list. pick_face
  // can then move on to a later font when an earlier one will not open.
  FcFontSet* fonts = FcFontSort(f->fc, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (fonts == nullptr || fonts->nfont == 0) {
    if (fonts) FcFontSetDestroy(fonts);
    return f->set_count ? &f->sets[0] : nullptr;
  }
  // The slot is claimed only once a non-empty list exists, which is why pick_face may read
  // fonts[0] without a check.
  ScriptSet& s = f->sets[f->set_count++];
  s.script = script;
  copy_text(s.language, sizeof s.language, language);
  copy_text(s.family, sizeof s.family, format->family);
  s.weight = format->weight;
  s.fonts = fonts;
  return &s;
}

// The face slot of a font file, opened the first time; UINT32_MAX on failure.
uint32_t face_for(TextFactory* f, const char* path, int index) {
  for (uint32_t i = 0; i < f->face_count; ++i)
    if (f->faces[i].slot.index == index && std::strcmp(f->faces[i].slot.path, path) == 0) return i;
  if (f->face_count == kMaxFaces) return UINT32_MAX;
  FaceSlot& s = f->faces[f->face_count].slot;
  // The slot is filled in place but counted only by the final increment, so a failed open leaves
  // it free for the next attempt.
  if (FT_New_Face(f->ft, path, index, &s.ft) != 0) return UINT32_MAX;
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(path);
  if (blob == nullptr) {
    FT_Done_Face(s.ft);
    return UINT32_MAX;
  }
  hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
  // The face holds its own reference to the blob, and the font below holds one to the face.
  // Dropping ours here means that hb_font_destroy later releases the whole chain.
  hb_blob_destroy(blob);
  s.hb = hb_font_create(face);
  hb_face_destroy(face);
  copy_text(s.path, sizeof s.path, path);
  s.index = index;
  // Later scales divide by upem, so a face that reports 0 is given 1000.
  s.upem = s.ft->units_per_EM ? static_cast<float>(s.ft->units_per_EM) : 1000.0f;
  s.ascender = s.ft->ascender;
  s.descender = s.ft->descender;
  s.line_height = s.ft->height;
  s.underline_position = s.ft->underline_position;
  // A missing thickness becomes a twentieth of the em, 50 units for an em of 1000.
  s.underline_thickness = s.ft->underline_thickness > 0 ? s.ft->underline_thickness : s.upem / 20.0f;
  s.ft_size = 0.0f;
  return f->face_count++;
}

uint32_t face_of_pattern(TextFactory* f, FcPattern* font) {
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return UINT32_MAX;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  return face_for(f, reinterpret_cast<const char*>(file), index);
}

// The first font of the script's answer whose character set holds `cp`;
// the answer's first font when none does.
uint32_t pick_face(TextFactory* f, const TextFormat* format, hb_script_t script, bool kana_near, uint32_t cp) {
  ScriptSet* set = script_set(f, format, script, kana_near);
  if (set == nullptr) return UINT32_MAX;
  for (int i = 0; i < set->fonts->nfont; ++i) {
    FcCharSet* chars = nullptr;
    // A font without a character set, without the character, or whose file will not open is passed
    // over, and the search goes on down the list.
    if (FcPatternGetCharSet(set->fonts->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch) continue;
    if (!FcCharSetHasChar(chars, cp)) continue;
    uint32_t face = face_of_pattern(f, set->fonts->fonts[i]);
    if (face != UINT32_MAX) return face;
  }
  uint32_t face = face_of_pattern(f, set->fonts->fonts[0]);
  // With every face slot taken, the first face draws what it can.
  return face != UINT32_MAX || f->face_count == 0 ? face : 0;
}

// The code point at unit `u` and its unit count; a lone surrogate reads as
// U+FFFD.
uint32_t utf16_at(const uint16_t* text, uint32_t length, uint32_t u, uint32_t* units) {
  uint32_t cp = text[u];
  *units = 1;
  // The bound is tested before the next unit is read, so a high surrogate at the very end counts
  // as lone. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
  if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < length && text[u + 1] >= 0xDC00 && text[u + 1] <= 0xDFFF) {
    *units = 2;
    return 0x10000 + ((cp - 0xD800) << 10) + (text[u + 1] - 0xDC00);
  }
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}

// These characters hang past the box at a line's end and do not split runs. The list is separate
// from the break rules: 0xA0 is in it although UAX #14 allows no break there.
bool is_space(uint32_t cp) { return cp == ' ' || cp == 0x3000 || cp == 0xA0 || cp == '\t'; }

bool real_script(hb_script_t s) { return s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN; }

// Pixels per font unit: size 20 with an em of 2000 gives 0.01.
float scale_of(const FaceSlot& s, float size) { return size / s.upem; }

// Shapes code points [start, end) of a line into runs split by face, script
// and level. Returns false when the run or glyph arrays are full.
bool shape_range(TextFactory* f, TextLayout* l, uint32_t start, uint32_t end, uint32_t line) {
  uint32_t cp = start;
  while (cp < end) {
    uint32_t run_end = cp + 1;
    while (run_end < end && f->cp_face[run_end] == f->cp_face[cp] && f->scripts[run_end] == f->scripts[cp] &&
           f->levels[run_end] == f->levels[cp])
      ++run_end;
    // A run covers at least one code point, so a correct layout needs no more runs than units.
    if (l->run_count >= f->max_units) return false;
    FaceSlot& face = f->faces[f->cp_face[cp]].slot;
    uint32_t unit_start = f->cp_unit[cp];
    // cp_unit has no entry past the last code point, so the final run ends at the text's length
    // instead.
    uint32_t unit_end = run_end < l->cp_count ? f->cp_unit[run_end] : l->length;
    hb_buffer_clear_contents(f->buffer);
    // The whole text is passed with the run marked inside it. HarfBuzz can then see the
    // neighbouring characters, which matters for joining scripts, and the clusters come back as
    // unit indexes into the full text rather than the run.
    hb_buffer_add_utf16(f->buffer, l->text, static_cast<int>(l->length), unit_start,
                        static_cast<int>(unit_end - unit_start));
    bool rtl = (f->levels[cp] & 1) != 0;
    hb_buffer_set_direction(f->buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(f->buffer, f->scripts[cp]);
    bool kana = false;
    for (uint32_t i = start; i < end && !kana; ++i) kana = is_kana(f->cps[i]);
    hb_buffer_set_language(f->buffer, hb_language_from_string(language_of(f->scripts[cp], kana), -1));
    // Design units keep the font's own numbers (scaled without rounding);
    // otherwise HarfBuzz works in 1/64 pixel.
    int scale = l->format.design_units ? static_cast<int>(face.upem)
                                       : static_cast<int>(std::lround(l->format.size * 64.0f));
    float to_px = l->format.design_units ? l->format.size / face.upem : 1.0f / 64.0f;
    // The font object is shared by every size and mode, so its scale has to be set before each
    // shaping call. At size 16 the scale is 1024 and an advance of 640 means 10 pixels. With
    // design units and an em of 1000 an advance of 500 gives 500 * 16 / 1000 = 8.
    hb_font_set_scale(face.hb, scale, scale);
    hb_shape(face.hb, f->buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(f->buffer, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(f->buffer, &count);
    if (f->glyph_used + count > f->max_glyphs) return false;
    Run& run = f->runs[l->run_count++];
    uint32_t g0 = f->glyph_used;
    float width = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
      // Logical order: HarfBuzz gives a right-to-left run in visual order.
      unsigned k = rtl ? count - 1 - i : i;
      f->glyphs[g0 + i] = static_cast<uint16_t>(info[k].codepoint);
      f->clusters[g0 + i] = static_cast<uint16_t>(info[k].cluster);
      // x offsets point in the reading direction: leftwards in a right-to-left run.
      f->advances[g0 + i] = pos[k].x_advance * to_px;
      f->offsets[2 * (g0 + i)] = (rtl ? -pos[k].x_offset : pos[k].x_offset) * to_px;
      // HarfBuzz measures y upwards while the layout measures it downwards, hence the sign change.
      f->offsets[2 * (g0 + i) + 1] = -pos[k].y_offset * to_px;
      width += f->advances[g0 + i];
      // The whole advance goes to the code point that starts the cluster. When "fi" becomes one
      // ligature glyph, the f gets its full width and the i keeps 0. The array is added to, so
      // callers must zero it before shaping again.
      uint32_t owner = f->unit_cp[info[k].cluster];
      f->cp_advance[owner] += f->advances[g0 + i];
    }
    f->glyph_used += count;
    TextGlyphRun& g = run.glyph_run;
    // The pointers lead into the factory's face, glyph, advance, offset and cluster arrays and
    // hold no reference of their own.
    g.face = &f->faces[f->cp_face[cp]];
    g.font_size = l->format.size;
    g.glyph_count = count;
    g.glyphs = f->glyphs + g0;
    g.advances = f->advances + g0;
    g.offsets = f->offsets + 2 * g0;
    g.clusters = f->clusters + g0;
    g.bidi_level = f->levels[cp];
    g.text_start = unit_start;
    g.text_length = unit_end - unit_start;
    g.script = static_cast<uint32_t>(hb_script_to_iso15924_tag(f->scripts[cp]));
    run.line = line;
    run.x = 0.0f;
    run.width = width;
    run.face = f->cp_face[cp];
    run.cp_start = cp;
    run.cp_end = run_end;
    cp = run_end;
  }
  return true;
}

// Rule L2 over the line's runs: from the highest level down to the lowest
// odd one, every maximal sequence at that level or above is reversed.
void reorder_runs(TextFactory* f, const Line& line) {
  Run* runs = f->runs + line.first_run;
  // 255 marks that no odd level was found. Such a line has no right-to-left run and is already in
  // visual order.
  uint8_t highest = 0, lowest_odd = 255;
  for (uint32_t i = 0; i < line.run_count; ++i) {
    uint8_t lv = runs[i].glyph_run.bidi_level;
    if (lv > highest) highest = lv;
    if ((lv & 1) && lv < lowest_odd) lowest_odd = lv;
  }
  if (lowest_odd == 255) return;
  // Runs A B C D at levels 0 1 2 1: level 2 reverses C alone, then level 1 reverses B C D, giving
  // A D C B. Only the order of runs changes here, as glyphs inside them stay in reading order.
  for (int level = highest; level >= lowest_odd; --level) {
    uint32_t i = 0;
    while (i < line.run_count) {
      if (runs[i].glyph_run.bidi_level < level) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < line.run_count && runs[j].glyph_run.bidi_level >= level) ++j;
      for (uint32_t a = i, b = j - 1; a < b; ++a, --b) {
        Run t = runs[a];
        runs[a] = runs[b];
        runs[b] = t;
      }
      i = j;
    }
  }
}

// Puts the line's runs in visual order, measures it, aligns it in the box and gives each run its
// x. It needs cp_advance from the line's latest shaping and first_run and run_count already set.
void finish_line(TextFactory* f, TextLayout* l, Line& line) {
  reorder_runs(f, line);
  float total = 0.0f, trailing = 0.0f;
  for (uint32_t i = line.cp_start; i < line.cp_end; ++i) total += f->cp_advance[i];
  for (uint32_t i = line.cp_end; i > line.cp_start && is_space(f->cps[i - 1]); --i) trailing += f->cp_advance[i - 1];
  line.width_trailing = total;
  line.width = total - trailing;
  // Each measure takes its own maximum over the line's runs, so a tall fallback font enlarges only
  // the lines it appears on. Font descenders are negative and are turned positive first.
  float ascent = 0.0f, descent = 0.0f, height = 0.0f;
  for (uint32_t i = 0; i < line.run_count; ++i) {
    const FaceSlot& s = f->faces[f->runs[line.first_run + i].face].slot;
    float k = scale_of(s, l->format.size);
    ascent = std::fmax(ascent, s.ascender * k);
    descent = std::fmax(descent, -s.descender * k);
    height = std::fmax(height, s.line_height * k);
  }
  if (line.run_count == 0 && f->face_count > 0) {  // an empty line keeps the first face's height
    const FaceSlot& s = f->faces[0].slot;
    float k = scale_of(s, l->format.size);
    ascent = s.ascender * k;
    descent = -s.descender * k;
    height = s.line_height * k;
  }
  // A font's stated height may be less than ascent plus descent, so the larger wins. Spare height
  // is split evenly above and below: ascent 15, descent 5 and height 24 put the baseline at 15 + 2
  // = 17.
  line.height = std::fmax(height, ascent + descent);
  line.baseline = ascent + (line.height - ascent - descent) * 0.5f;
  bool rtl = l->direction == kReadingRightToLeft;
  uint8_t align = l->format.text_alignment;
  // Trailing spaces are left out of the width, so they do not shift the alignment. The room is
  // negative when the line is wider than the box, and a centred line then sticks out on both
  // sides.
  float room = l->max_width - line.width;
  if (align == kTextAlignCentre)
    line.align_x = room * 0.5f;
  else if ((align == kTextAlignLeading) == !rtl)
    line.align_x = 0.0f;
  else
    line.align_x = room;
  // Trailing spaces sit at the visual end: the left of a right-to-left line.
  line.x = rtl ? line.align_x - trailing : line.align_x;
  // The runs are in visual order by now, so x grows from left to right whatever their levels.
  float x = line.x;
  for (uint32_t i = 0; i < line.run_count; ++i) {
    Run& run = f->runs[line.first_run + i];
    run.x = x;
    x += run.width;
  }
}

// Marks the code points of [start, end) before which UAX #14 allows a line
// break (never before the first).
bool mark_line_breaks(TextFactory* f, const TextLayout* l, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end; ++i) f->breakable[i] = 0;
  // With fewer than two code points there is no inner position to mark.
  if (end - start < 2) return true;
  uint32_t u0 = f->cp_unit[start];
  uint32_t u1 = end < l->cp_count ? f->cp_unit[end] : l->length;
  UErrorCode status = U_ZERO_ERROR;
  // The iterator sees only this paragraph, so its positions count from u0 and are shifted back
  // below.
  ubrk_setText(f->breaker, reinterpret_cast<const UChar*>(l->text + u0), static_cast<int32_t>(u1 - u0), &status);
  if (U_FAILURE(status)) return false;
  ubrk_first(f->breaker);
  for (int32_t pos = ubrk_next(f->breaker); pos != UBRK_DONE; pos = ubrk_next(f->breaker)) {
    uint32_t unit = u0 + static_cast<uint32_t>(pos);
    // The iterator also reports the end of the text as a boundary. That unit belongs to no code
    // point of this paragraph and is left out.
    if (unit < u1) f->breakable[f->unit_cp[unit]] = 1;
  }
  return true;
}

// Lays out the code points between two line feeds and appends at least one line, even for an empty
// paragraph. Levels, scripts and faces are settled first because shape_range splits runs on them.
// False means that shaping, a library call or a capacity limit failed, and the whole layout is
// then given up.
bool layout_paragraph(TextFactory* f, TextLayout* l, uint32_t start, uint32_t end, bool kana) {
  uint32_t n = end - start;
  if (n > 0) {
    fribidi_get_bidi_types(f->cps + start, static_cast<FriBidiStrIndex>(n), f->types + start);
    fribidi_get_bracket_types(f->cps + start, static_cast<FriBidiStrIndex>(n), f->types + start,
                              f->brackets + start);
    FriBidiParType base = l->direction == kReadingRightToLeft ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
    // FriBidi returns the highest level plus one, so 0 can only be a failure.
    if (fribidi_get_par_embedding_levels_ex(f->types + start, f->brackets + start, static_cast<FriBidiStrIndex>(n),
                                            &base, f->levels + start) == 0)
      return false;
    // Scripts: neutral characters take the script before them, leading ones
    // the first real script after them.
    hb_script_t last = HB_SCRIPT_INVALID;
    for (uint32_t i = start; i < end; ++i) {
      hb_script_t s = hb_unicode_script(f->unicode, f->cps[i]);
      if (real_script(s)) last = s;
      f->scripts[i] = real_script(s) ? s : last;
    }
    // A paragraph with no real script at all, such as "12 + 3", is treated as Latin.
    hb_script_t next = HB_SCRIPT_LATIN;
    for (uint32_t i = end; i-- > start;) {
      if (f->scripts[i] == HB_SCRIPT_INVALID) f->scripts[i] = next;
      else next = f->scripts[i];
    }
    // Kana and Han are shaped as one Japanese run when they meet.
    for (uint32_t i = start; i < end; ++i) {
      if (f->scripts[i] == HB_SCRIPT_HIRAGANA || f->scripts[i] == HB_SCRIPT_KATAKANA) f->scripts[i] = HB_SCRIPT_HAN;
      uint32_t face = pick_face(f, &l->format, f->scripts[i], kana, f->cps[i]);
      if (face == UINT32_MAX) return false;
      f->cp_face[i] = static_cast<uint16_t>(face);
      // shape_range adds to these advances, so values left from an earlier layout must go.
      f->cp_advance[i] = 0.0f;
    }
    // A space keeps its neighbour's face so that runs do not split at it.
    for (uint32_t i = start; i < end; ++i)
      if (is_space(f->cps[i]) && i > start && f->scripts[i] == f->scripts[i - 1]) f->cp_face[i] = f->cp_face[i - 1];
  }
  // These counts let the wrapping path throw away the measuring pass below and write the final
  // runs over it.
  uint32_t runs_before = l->run_count, glyphs_before = f->glyph_used;
  if (!shape_range(f, l, start, end, l->line_count)) return false;
  // Without a positive width there is no box to wrap to, and the paragraph stays on one line.
  bool wrap = l->format.word_wrap && l->max_width > 0.0f;
  uint32_t line_start = start;
  if (wrap && !mark_line_breaks(f, l, start, end)) return false;
  if (wrap) {
    // Measure, choose the last break opportunity that fits, then shape each
    // line on its own. Spaces at a line's end hang past the box.
    float width = 0.0f;
    uint32_t breaks[1024];
    uint32_t break_count = 0;
    uint32_t last_break = UINT32_MAX;
    // "aa bb cc" at 10 pixels a character in a box of 45: the second b brings the width to 50, so
    // the line breaks before index 3 and the count restarts at 20 for "bb". The second c reaches
    // 50 again and breaks before index 6. The lines are [0,3), [3,6) and [6,8).
    for (uint32_t i = start; i < end; ++i) {
      if (f->breakable[i]) last_break = i;
      width += f->cp_advance[i];
      // A space never triggers a break, since it may hang. A word with no break opportunity runs
      // past the box until one turns up, and once 1024 breaks are stored the rest of the paragraph
      // stays on its last line.
      if (width > l->max_width && last_break != UINT32_MAX && !is_space(f->cps[i]) && break_count < 1024) {
        breaks[break_count++] = last_break;
        width = 0.0f;
        for (uint32_t k = last_break; k <= i; ++k) width += f->cp_advance[k];
        // The chosen break is spent. Leaving it set would let the same position be picked again
        // and produce an empty line.
        last_break = UINT32_MAX;
      }
    }
    // The lines are shaped afresh because joining forms and ligatures can change at a break. Run
    // count, glyph count and advances go back to their state before measuring.
    l->run_count = runs_before;
    f->glyph_used = glyphs_before;
    for (uint32_t i = start; i < end; ++i) f->cp_advance[i] = 0.0f;
    // One more pass than there are breaks: the last one takes what follows the final break, or the
    // whole paragraph when there was none.
    for (uint32_t b = 0; b <= break_count; ++b) {
      uint32_t line_end = b < break_count ? breaks[b] : end;
      Line& line = f->lines[l->line_count];
      line.cp_start = line_start;
      line.cp_end = line_end;
      line.first_run = l->run_count;
      if (!shape_range(f, l, line_start, line_end, l->line_count)) return false;
      line.run_count = l->run_count - line.first_run;
      finish_line(f, l, line);
      ++l->line_count;
      line_start = line_end;
    }
    return true;
  }
  Line& line = f->lines[l->line_count];
  line.cp_start = start;
  line.cp_end = end;
  line.first_run = runs_before;
  line.run_count = l->run_count - runs_before;
  finish_line(f, l, line);
  ++l->line_count;
  return true;
}

}  // namespace

// Also clears a skip left from before, so the very next calls of the stage fail. A stage out of
// range is ignored.
void text_inject_failures(uint32_t stage, uint32_t count) {
  if (stage >= kTextFailStages) return;
  g_injected_skip[stage].store(0, std::memory_order_relaxed);
  g_injected[stage].store(count, std::memory_order_relaxed);
}

// Replaces both counts of the stage; it does not add to what is left of them.
void text_inject_failures_after(uint32_t stage, uint32_t skip, uint32_t count) {
  if (stage >= kTextFailStages) return;
  g_injected[stage].store(count, std::memory_order_relaxed);
  g_injected_skip[stage].store(skip, std::memory_order_relaxed);
}

// Opens the libraries and sizes the arrays for texts of up to max_units UTF-16 units. The steps
// are chained through hr, so after the first failure the rest are skipped and text_factory_destroy
// cleans up what was built.
uint32_t text_factory_create(TextFactory** out, uint32_t max_units) {
  if (out == nullptr || max_units == 0) return kHrInvalidArg;
  *out = nullptr;
  if (injected(kTextFailFactory)) return kHrFail;
  // Zeroed memory matters here: null handles and zero counts are how text_factory_destroy knows
  // what was never opened.
  TextFactory* f = static_cast<TextFactory*>(std::calloc(1, sizeof(TextFactory)));
  if (f == nullptr) return kHrOutOfMemory;
  f->max_units = max_units;
  f->max_glyphs = max_units * kGlyphsPerUnit + 16;
  // A line holds at least one code point or stands for an empty paragraph, so the total is at most
  // the code points plus one.
  uint32_t lines = max_units + 1;
  f->cps = work_array<uint32_t>(max_units);
  f->cp_unit = work_array<uint32_t>(max_units);
  f->unit_cp = work_array<uint32_t>(max_units);
  f->types = work_array<FriBidiCharType>(max_units);
  f->brackets = work_array<FriBidiBracketType>(max_units);
  f->levels = work_array<FriBidiLevel>(max_units);
  f->scripts = work_array<hb_script_t>(max_units);
  f->cp_face = work_array<uint16_t>(max_units);
  f->cp_advance = work_array<float>(max_units);
  f->breakable = work_array<uint8_t>(max_units);
  f->unit_levels = work_array<uint8_t>(max_units);
  f->runs = work_array<Run>(max_units);
  f->lines = work_array<Line>(lines);
  f->glyphs = work_array<uint16_t>(f->max_glyphs);
  f->advances = work_array<float>(f->max_glyphs);
  f->offsets = work_array<float>(2ull * f->max_glyphs);
  f->clusters = work_array<uint16_t>(f->max_glyphs);
  bool arrays = f->cps && f->cp_unit && f->unit_cp && f->types && f->brackets && f->levels && f->scripts &&
                f->cp_face && f->cp_advance && f->breakable && f->unit_levels && f->runs && f->lines && f->glyphs && f->advances &&
                f->offsets && f->clusters;
  uint32_t hr = arrays ? kHrOk : kHrOutOfMemory;
  if (hr == kHrOk && FT_Init_FreeType(&f->ft) != 0) hr = kHrFail;
  if (hr == kHrOk && (f->fc = FcInitLoadConfigAndFonts()) == nullptr) hr = kHrFail;
  if (hr == kHrOk) {
    UErrorCode status = U_ZERO_ERROR;
    f->breaker = ubrk_open(UBRK_LINE, "", nullptr, 0, &status);
    if (U_FAILURE(status)) hr = status == U_MEMORY_ALLOCATION_ERROR ? kHrOutOfMemory : kHrFail;
  }
  if (hr == kHrOk) {
    f->buffer = hb_buffer_create();
    // hb_buffer_create does not return null when memory runs out but an inert buffer, so success
    // has to be asked for.
    if (!hb_buffer_allocation_successful(f->buffer)) hr = kHrOutOfMemory;
    f->unicode = hb_unicode_funcs_get_default();
    // The largest job's shaping buffer up front.
    if (hr == kHrOk && !hb_buffer_pre_allocate(f->buffer, f->max_glyphs)) hr = kHrOutOfMemory;
  }
  if (hr != kHrOk) {
    text_factory_destroy(&f);
    return hr;
  }
  *out = f;
  return kHrOk;
}

// Also serves a half-built factory. Faces are closed before FT_Done_FreeType, which would
// otherwise free them itself and leave the later calls with dead pointers. Reference counts are
// not consulted: afterwards every TextFace, layout and run pointer from this factory is invalid.
void text_factory_destroy(TextFactory** factory) {
  if (factory == nullptr || *factory == nullptr) return;
  TextFactory* f = *factory;
  for (uint32_t i = 0; i < f->set_count; ++i) FcFontSetDestroy(f->sets[i].fonts);
  for (uint32_t i = 0; i < f->face_count; ++i) {
    hb_font_destroy(f->faces[i].slot.hb);
    FT_Done_Face(f->faces[i].slot.ft);
  }
  if (f->buffer) hb_buffer_destroy(f->buffer);
  if (f->breaker) ubrk_close(f->breaker);
  if (f->fc) FcConfigDestroy(f->fc);
  if (f->ft) FT_Done_FreeType(f->ft);
  void* arrays[] = {f->cps, f->cp_unit, f->unit_cp, f->types, f->brackets, f->levels, f->scripts, f->cp_face,
                    f->cp_advance, f->breakable, f->unit_levels, f->runs, f->lines, f->glyphs, f->advances, f->offsets, f->clusters};
  for (void* p : arrays) std::free(p);
  std::free(f);
  *factory = nullptr;
}

uint32_t text_format_create(TextFactory* f, const char* family, uint32_t weight, float size, TextFormat* out) {
  // Written as a negated range so that a NaN size, for which both comparisons are false, is
  // refused too.
  if (f == nullptr || family == nullptr || out == nullptr || !(size >= 1.0f && size <= 4096.0f)) return kHrInvalidArg;
  if (injected(kTextFailFormat)) return kHrFail;
  const char* chosen = family;
  // "DejaVu Sans" is the last resort and is taken without a test; fontconfig substitutes another
  // font if it is missing as well.
  if (!family_available(f->fc, family)) chosen = family_available(f->fc, "Noto Sans") ? "Noto Sans" : "DejaVu Sans";
  copy_text(out->family, sizeof out->family, chosen);
  // Weights are clamped to 100 to 900, so 50 becomes 100 and 950 becomes 900.
  out->weight = weight < 100 ? 100 : (weight > 900 ? 900 : weight);
  out->size = size;
  out->word_wrap = 0;
  out->text_alignment = kTextAlignLeading;
  out->paragraph_alignment = kParagraphNear;
  out->design_units = 0;
  return kHrOk;
}

// Resets the factory's one layout, decodes the text, lays out each paragraph and stacks the lines.
// From the reset on, an earlier layout of this factory is lost, even if this call then fails.
uint32_t text_layout_create(TextFactory* f, const TextFormat* format, const uint16_t* text, uint32_t length,
                            float max_width, float max_height, ReadingDirection direction, TextLayout** out) {
  if (f == nullptr || format == nullptr || out == nullptr || (text == nullptr && length > 0) || length > f->max_units)
    return kHrInvalidArg;
  *out = nullptr;
  if (injected(kTextFailLayout)) return kHrFail;
  TextLayout* l = &f->layout;
  l->factory = f;
  l->format = *format;
  l->max_width = max_width;
  l->max_height = max_height;
  l->direction = direction;
  l->text = text;
  l->length = length;
  l->line_count = 0;
  l->run_count = 0;
  l->underline_start = 0;
  l->underline_length = 0;
  f->glyph_used = 0;
  // UTF-16 to code points; a lone surrogate reads as U+FFFD.
  uint32_t n = 0;
  for (uint32_t u = 0; u < length;) {
    uint32_t units = 1;
    uint32_t cp = utf16_at(text, length, u, &units);
    f->cps[n] = cp;
    f->cp_unit[n] = u;
    // Both halves of a surrogate pair point to the same code point, so any unit index can be
    // looked up.
    for (uint32_t k = 0; k < units; ++k) f->unit_cp[u + k] = n;
    ++n;
    u += units;
  }
  l->cp_count = n;
  bool kana = false;
  for (uint32_t i = 0; i < n && !kana; ++i) kana = is_kana(f->cps[i]);
  uint32_t start = 0;
  // Runs one step past the end so that the text after the last line feed is laid out as well.
  // "a\n" gives two lines and an empty text gives one.
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && f->cps[i] != '\n') continue;
    if (!layout_paragraph(f, l, start, i, kana)) return kHrFail;
    if (i < n) {
      // A line feed belongs to no paragraph range, so it gets the base level and no width here.
      // Without this it would keep values from an earlier layout.
      f->levels[i] = l->direction == kReadingRightToLeft ? 1 : 0;
      f->cp_advance[i] = 0.0f;
    }
    start = i + 1;
  }
  float height = 0.0f;
  for (uint32_t i = 0; i < l->line_count; ++i) {
    f->lines[i].top = height;
    height += f->lines[i].height;
  }
  l->height = height;
  // Lines of total height 40 in a box of 100 start at 30 when centred and at 60 when far. Text
  // taller than the box gets a negative top in both cases.
  if (format->paragraph_alignment == kParagraphCentre)
    l->top = (max_height - height) * 0.5f;
  else if (format->paragraph_alignment == kParagraphFar)
    l->top = max_height - height;
  else
    l->top = 0.0f;
  // Copies each code point's level to all of its units, so both halves of a surrogate pair read
  // the same.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t units = (i + 1 < n ? f->cp_unit[i + 1] : length) - f->cp_unit[i];
    for (uint32_t k = 0; k < units; ++k) f->unit_levels[f->cp_unit[i] + k] = f->levels[i];
  }
  *out = l;
  return kHrOk;
}

// The range is in UTF-16 units and replaces the previous one, as a layout keeps a single
// underline. A length of 0 turns it off.
void text_layout_set_underline(TextLayout* l, uint32_t start, uint32_t length) {
  l->underline_start = start;
  l->underline_length = length;
}

uint32_t text_layout_metrics(const TextLayout* l, TextMetrics* m) {
  if (l == nullptr || m == nullptr) return kHrInvalidArg;
  const TextFactory* f = l->factory;
  float left = INFINITY, width = 0.0f, trailing = 0.0f;
  for (uint32_t i = 0; i < l->line_count; ++i) {
    const Line& line = f->lines[i];
    // line.x lies left of align_x when a right-to-left line has trailing spaces, so both are
    // considered.
    left = std::fmin(left, std::fmin(line.align_x, line.x));
    width = std::fmax(width, line.width);
    trailing = std::fmax(trailing, line.width_trailing);
  }
  m->left = std::isfinite(left) ? left : 0.0f;
  m->top = l->top;
  m->width = width;
  m->width_including_trailing_whitespace = trailing;
  m->height = l->height;
  m->layout_width = l->max_width;
  m->layout_height = l->max_height;
  m->line_count = l->line_count;
  return kHrOk;
}

// Gives the x of a unit's leading or trailing edge and the top of its line, relative to the
// layout's origin. A position at or past the end becomes the trailing edge of the last unit.
uint32_t text_layout_hit_test_position(const TextLayout* l, uint32_t position, bool trailing, float* x, float* y) {
  if (l == nullptr || x == nullptr || y == nullptr) return kHrInvalidArg;
  const TextFactory* f = l->factory;
  *x = l->line_count ? f->lines[0].align_x : 0.0f;
  *y = l->top;
  if (position >= l->length) {
    if (l->length == 0) return kHrOk;
    position = l->length - 1;
    trailing = true;
  }
  for (uint32_t r = 0; r < l->run_count; ++r) {
    const Run& run = f->runs[r];
    const TextGlyphRun& g = run.glyph_run;
    if (position < g.text_start || position >= g.text_start + g.text_length) continue;
    // The cluster holding the position: the largest cluster start at or before it.
    uint32_t cluster = g.text_start;
    for (uint32_t i = 0; i < g.glyph_count; ++i)
      if (g.clusters[i] <= position && g.clusters[i] > cluster) cluster = g.clusters[i];
    // Sums the glyphs read before the cluster and the cluster's own. With run.x 100, advances 10,
    // 12 and 8, and the middle glyph asked for, the edges are 110 and 122 left to right. In a
    // right-to-left run of width 30 they are 120 and 108. A unit inside a ligature gets the edges
    // of the whole ligature.
    float before = 0.0f, own = 0.0f;
    bool seen = false;
    for (uint32_t i = 0; i < g.glyph_count; ++i) {
      if (g.clusters[i] == cluster) {
        own += g.advances[i];
        seen = true;
      } else if (!seen) {
        before += g.advances[i];
      }
    }
    bool rtl = (g.bidi_level & 1) != 0;
    float leading = rtl ? run.x + run.width - before : run.x + before;
    *x = trailing ? (rtl ? leading - own : leading + own) : leading;
    *y = l->top + f->lines[run.line].top;
    return kHrOk;
  }
  // A line feed or an empty line: its line's aligned edge.
  uint32_t cp = f->unit_cp[position];
  for (uint32_t i = 0; i < l->line_count; ++i) {
    const Line& line = f->lines[i];
    // A line feed's index equals cp_end of the line it closes, so equality must count as a hit.
    if (cp > line.cp_end) continue;
    *x = (l->direction == kReadingRightToLeft) == trailing ? line.align_x : line.align_x + line.width;
    *y = l->top + line.top;
    break;
  }
  return kHrOk;
}

// Walks the runs line by line in visual order and passes each to the painter, followed by its
// piece of the underline. The first callback result other than kHrOk stops the walk and is
// returned.
uint32_t text_layout_draw(const TextLayout* l, const TextPainter* painter, void* context, float origin_x,
                          float origin_y) {
  if (l == nullptr || painter == nullptr || painter->draw_glyph_run == nullptr) return kHrInvalidArg;
  if (injected(kTextFailDraw)) return kHrFail;
  const TextFactory* f = l->factory;
  for (uint32_t r = 0; r < l->run_count; ++r) {
    const Run& run = f->runs[r];
    const Line& line = f->lines[run.line];
    const TextGlyphRun& g = run.glyph_run;
    bool rtl = (g.bidi_level & 1) != 0;
    float baseline_y = origin_y + l->top + line.top + line.baseline;
    // A right-to-left run is handed over by its right edge, because its glyphs are in reading
    // order and advance leftwards from there.
    float baseline_x = origin_x + (rtl ? run.x + run.width : run.x);
    uint32_t hr = painter->draw_glyph_run(context, baseline_x, baseline_y, &g);
    if (hr != kHrOk) return hr;
    if (l->underline_length == 0 || painter->draw_underline == nullptr) continue;
    uint32_t u0 = l->underline_start, u1 = l->underline_start + l->underline_length;
    float before = 0.0f, width = 0.0f;
    bool any = false;
    // A glyph counts as underlined when its cluster starts inside the range. With advances 10, 12
    // and 8 and the last two in range, before is 10 and width is 20.
    for (uint32_t i = 0; i < g.glyph_count; ++i) {
      bool in = g.clusters[i] >= u0 && g.clusters[i] < u1;
      if (in) {
        width += g.advances[i];
        any = true;
      } else if (!any) {
        before += g.advances[i];
      }
    }
    if (!any) continue;
    const FaceSlot& s = f->faces[run.face].slot;
    float k = scale_of(s, g.font_size);
    // Font units point up, so a position of -100 with an em of 1000 at size 20 becomes 2 pixels
    // below the baseline.
    TextUnderline underline{width, s.underline_thickness * k, -s.underline_position * k, line.height, rtl ? uint8_t{1} : uint8_t{0}};
    hr = painter->draw_underline(context, rtl ? baseline_x - before : baseline_x + before, baseline_y, &underline);
    if (hr != kHrOk) return hr;
  }
  return kHrOk;
}

uint32_t text_layout_run_count(const TextLayout* l) { return l ? l->run_count : 0; }

// The run pointer is good until the factory's next layout, the font path until the factory is
// destroyed.
bool text_layout_run(const TextLayout* l, uint32_t index, TextRunInfo* out) {
  if (l == nullptr || out == nullptr || index >= l->run_count) return false;
  const Run& run = l->factory->runs[index];
  out->run = &run.glyph_run;
  out->line = run.line;
  out->x = run.x;
  out->width = run.width;
  out->font_file = l->factory->faces[run.face].slot.path;
  out->face_index = static_cast<uint32_t>(l->factory->faces[run.face].slot.index);
  return true;
}

const uint8_t* text_layout_levels(const TextLayout* l) { return l ? l->factory->unit_levels : nullptr; }

// Returns 1 if the first strongly directional character is left to right, 2 if it is right to left
// (Hebrew or Arabic letters, for instance), and 0 if there is none or text is null. Digits and
// punctuation are passed over.
uint8_t text_first_strong_direction(const uint16_t* text, uint32_t length) {
  uint32_t units = 1;
  for (uint32_t u = 0; text != nullptr && u < length; u += units) {
    uint32_t cp = utf16_at(text, length, u, &units);
    FriBidiCharType type = fribidi_get_bidi_type(cp);
    if (type == FRIBIDI_TYPE_LTR) return 1;
    if (type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL) return 2;
  }
  return 0;
}

uint32_t text_bitmap_target_create(TextBitmapTarget* t, uint32_t width, uint32_t height, bool bottom_up) {
  // With both sides capped at 16384 the stride is at most 65536 bytes and the buffer at most 1
  // GiB, so the 32-bit stride cannot overflow.
  if (t == nullptr || width == 0 || height == 0 || width > 16384 || height > 16384) return kHrInvalidArg;
  // Cleared before anything below can fail, so destroying the target after such a failure is
  // harmless.
  t->pixels = nullptr;
  if (injected(kTextFailTarget)) return kHrFail;
  t->width = width;
  t->height = height;
  t->stride = width * 4;
  t->bottom_up = bottom_up ? 1 : 0;
  t->pixels = static_cast<uint8_t*>(std::calloc(static_cast<uint64_t>(t->stride) * height, 1));
  return t->pixels ? kHrOk : kHrOutOfMemory;
}

void text_bitmap_target_destroy(TextBitmapTarget* t) {
  if (t == nullptr) return;
  std::free(t->pixels);
  t->pixels = nullptr;
  t->width = t->height = t->stride = 0;
}

// y counts from the visual top. In a bottom-up target of height 10, row 0 is stored as row 9.
// There is no range check, so y must be below height.
uint8_t* text_bitmap_target_row(TextBitmapTarget* t, uint32_t y) {
  uint32_t row = t->bottom_up ? t->height - 1 - y : y;
  return t->pixels + static_cast<uint64_t>(row) * t->stride;
}

void text_bitmap_target_set_pixel(TextBitmapTarget* t, uint32_t x, uint32_t y, uint32_t bgra) {
  if (t->pixels == nullptr || x >= t->width || y >= t->height) return;
  std::memcpy(text_bitmap_target_row(t, y) + 4ull * x, &bgra, 4);
}

void text_bitmap_target_flush(TextBitmapTarget*) {}

// Clears the given number of rows from the visual top, at most the whole height.
void text_bitmap_target_clear(TextBitmapTarget* t, uint32_t rows) {
  if (t->pixels == nullptr) return;
  if (rows > t->height) rows = t->height;
  for (uint32_t y = 0; y < rows; ++y) std::memset(text_bitmap_target_row(t, y), 0, 4ull * t->width);
}

// Rasterizes the glyphs one by one at their sub-pixel positions and blends them in white. Pixels
// outside the target are dropped, and a glyph that cannot be loaded or rendered is skipped while
// its advance still counts.
uint32_t text_bitmap_target_draw_glyph_run(TextBitmapTarget* t, float baseline_x, float baseline_y,
                                           const TextGlyphRun* run) {
  if (t == nullptr || t->pixels == nullptr || run == nullptr || run->face == nullptr) return kHrInvalidArg;
  FaceSlot& s = run->face->slot;
  // The face remembers its last size, so runs of the same size skip the call. At 72 dpi a point is
  // a pixel, which makes the size a pixel size in 1/64 steps.
  if (s.ft_size != run->font_size) {
    if (FT_Set_Char_Size(s.ft, 0, static_cast<FT_F26Dot6>(std::lround(run->font_size * 64.0f)), 72, 72) != 0)
      return kHrFail;
    s.ft_size = run->font_size;
  }
  bool rtl = (run->bidi_level & 1) != 0;
  float pen = baseline_x;
  for (uint32_t i = 0; i < run->glyph_count; ++i) {
    float advance = run->advances[i];
    // Reading right to left, the pen steps back first, so that it stands at the glyph's left edge,
    // where FreeType expects its origin.
    if (rtl) pen -= advance;
    float gx = pen + (rtl ? -run->offsets[2 * i] : run->offsets[2 * i]);
    float gy = baseline_y + run->offsets[2 * i + 1];
    if (!rtl) pen += advance;
    float fx = std::floor(gx), fy = std::floor(gy);
    // The whole pixels go into the bitmap's place and the fraction into the outline. gx 10.25
    // gives pixel 10 and a shift of 16/64; gy 20.75 gives row 20 and a shift of -48/64, because
    // FreeType's y points up.
    FT_Vector delta{static_cast<FT_Pos>(std::lround((gx - fx) * 64.0f)), static_cast<FT_Pos>(-std::lround((gy - fy) * 64.0f))};
    FT_Set_Transform(s.ft, nullptr, &delta);
    if (FT_Load_Glyph(s.ft, run->glyphs[i], FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    if (FT_Render_Glyph(s.ft->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = s.ft->glyph->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
    int left = static_cast<int>(fx) + s.ft->glyph->bitmap_left;
    int top = static_cast<int>(fy) - s.ft->glyph->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
      int y = top + static_cast<int>(r);
      if (y < 0 || y >= static_cast<int>(t->height)) continue;
      const uint8_t* src = bm.buffer + static_cast<int64_t>(r) * bm.pitch;
      uint8_t* row = text_bitmap_target_row(t, static_cast<uint32_t>(y));
      for (unsigned c = 0; c < bm.width; ++c) {
        int x = left + static_cast<int>(c);
        // Coverage from 0 to 255, applied to all four bytes with rounding: 128 over 200 adds (128
        // * 55 + 127) / 255 = 28 and gives 228. Full coverage always ends at 255.
        uint32_t a = src[c];
        if (a == 0 || x < 0 || x >= static_cast<int>(t->width)) continue;
        uint8_t* p = row + 4 * x;
        // White over what is there: coverage is linear (gamma 1).
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(p[k] + (a * (255u - p[k]) + 127u) / 255u);
      }
    }
  }
  // The transform stays on the face between loads, so it is reset here lest the last glyph's shift
  // move glyphs loaded elsewhere.
  FT_Set_Transform(s.ft, nullptr, nullptr);
  return kHrOk;
}

// Only counts holders. Neither this nor text_face_release opens or closes anything; the face lives
// as long as its factory.
uint32_t text_face_add_ref(TextFace* face) { return face ? ++face->slot.references : 0; }

uint32_t text_face_release(TextFace* face) {
  if (face == nullptr) return 0;
  // Stops at 0, so a surplus release does not wrap the count around.
  if (face->slot.references > 0) --face->slot.references;
  return face->slot.references;
}

uint32_t text_face_references(const TextFace* face) { return face ? face->slot.references : 0; }

uint32_t text_factory_face_count(const TextFactory* f) { return f ? f->face_count : 0; }

uint32_t text_face_units_per_em(const TextFace* face) {
  return face ? static_cast<uint32_t>(face->slot.upem) : 0;
}

const char* text_face_file(const TextFace* face) { return face ? face->slot.path : ""; }

uint32_t text_face_index(const TextFace* face) { return face ? static_cast<uint32_t>(face->slot.index) : 0; }

uint32_t text_face_design_metrics(TextFace* face, uint16_t glyph, TextGlyphDesignMetrics* out) {
  if (face == nullptr || out == nullptr) return kHrInvalidArg;
  FaceSlot& s = face->slot;
  if (FT_Load_Glyph(s.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return kHrFail;
  const FT_Glyph_Metrics& m = s.ft->glyph->metrics;
  // Without FT_LOAD_NO_SCALE's scaling the metrics are plain design units.
  out->advance_width = static_cast<int32_t>(m.horiAdvance);
  out->left_side_bearing = static_cast<int32_t>(m.horiBearingX);
  // What remains of the advance after the left bearing and the glyph's box: 600 - 50 - 480 = 70.
  // It is negative when the glyph reaches past its advance.
  out->right_side_bearing = static_cast<int32_t>(m.horiAdvance - m.horiBearingX - m.width);
  out->advance_height = static_cast<int32_t>(m.vertAdvance);
  out->top_side_bearing = static_cast<int32_t>(m.vertBearingY);
  out->bottom_side_bearing = static_cast<int32_t>(m.vertAdvance - m.vertBearingY - m.height);
  return kHrOk;
}

namespace {

// FreeType's contours into the sink: y flipped, conics lifted to cubics.
struct OutlineWalk {
  const TextOutlineSink* sink;
  void* context;
  float scale;
  TextPoint current;
  bool open;
};

TextPoint walk_point(const OutlineWalk* w, const FT_Vector* v) {
  return TextPoint{static_cast<float>(v->x) * w->scale, -static_cast<float>(v->y) * w->scale};
}

// FreeType announces a new contour but not the end of the old one, so the previous figure is ended
// here and the last one by text_face_glyph_outline.
int walk_move(const FT_Vector* to, void* user) {
  OutlineWalk* w = static_cast<OutlineWalk*>(user);
  if (w->open) w->sink->end_figure(w->context, 1);
  w->current = walk_point(w, to);
  w->sink->begin_figure(w->context, w->current, 1);
  w->open = true;
  return 0;
}

int walk_line(const FT_Vector* to, void* user) {
  OutlineWalk* w = static_cast<OutlineWalk*>(user);
  w->current = walk_point(w, to);
  w->sink->add_lines(w->context, &w->current, 1);
  return 0;
}

int walk_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
  OutlineWalk* w = static_cast<OutlineWalk*>(user);
  // p0 is taken from current before it moves on. With x values 0, 3 and 6 for start, control and
  // end, the cubic's controls fall at 2 and 4.
  TextPoint c = walk_point(w, control), p3 = walk_point(w, to), p0 = w->current;
  // The cubic with the same curve: controls two thirds of the way to the conic's.
  TextPoint points[3] = {{p0.x + (c.x - p0.x) * (2.0f / 3.0f), p0.y + (c.y - p0.y) * (2.0f / 3.0f)},
                         {p3.x + (c.x - p3.x) * (2.0f / 3.0f), p3.y + (c.y - p3.y) * (2.0f / 3.0f)},
                         p3};
  w->sink->add_beziers(w->context, points, 1);
  w->current = p3;
  return 0;
}

int walk_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  OutlineWalk* w = static_cast<OutlineWalk*>(user);
  TextPoint points[3] = {walk_point(w, c1), walk_point(w, c2), walk_point(w, to)};
  w->sink->add_beziers(w->context, points, 1);
  w->current = points[2];
  return 0;
}

}  // namespace

// Sends one glyph's contours to the sink, scaled to em_size with y pointing down. An installed
// hook replaces all of this, the injected failure included.
uint32_t text_face_glyph_outline(TextFace* face, uint16_t glyph, float em_size, const TextOutlineSink* sink,
                                 void* context) {
  if (face == nullptr || sink == nullptr || !(em_size > 0.0f)) return kHrInvalidArg;
  TextOutlineHook hook = g_outline_hook.load(std::memory_order_acquire);
  if (hook != nullptr)
    return hook(g_outline_hook_context.load(std::memory_order_relaxed), face, glyph, em_size, sink, context);
  if (injected(kTextFailOutline)) return kHrFail;
  FaceSlot& s = face->slot;
  // Loaded unscaled, so the outline is in font units and the size cached for drawing is left
  // alone. walk_point does the scaling: em_size 16 with an em of 1000 turns y 500 into -8.
  if (FT_Load_Glyph(s.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return kHrFail;
  if (s.ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return kHrFail;
  FT_Outline& outline = s.ft->glyph->outline;
  sink->set_fill_mode(context, (outline.flags & FT_OUTLINE_EVEN_ODD_FILL) ? kTextFillAlternate : kTextFillWinding);
  OutlineWalk walk{sink, context, em_size / s.upem, {0.0f, 0.0f}, false};
  FT_Outline_Funcs funcs{walk_move, walk_line, walk_conic, walk_cubic, 0, 0};
  if (FT_Outline_Decompose(&outline, &funcs, &walk) != 0) {
    sink->close(context);
    return kHrFail;
  }
  // A glyph without contours, such as a space, opened no figure and goes straight to close.
  if (walk.open) sink->end_figure(context, 1);
  return sink->close(context);
}

void text_set_outline_hook(TextOutlineHook hook, void* hook_context) {
  // The context is stored first and the hook released after it. A thread that sees the new hook
  // through its acquire load therefore sees this context as well.
  g_outline_hook_context.store(hook_context, std::memory_order_relaxed);
  g_outline_hook.store(hook, std::memory_order_release);
}

}  // namespace media::platform
