// The text layer: formats, layouts with metrics and hit tests, drawing
// through a callback table, and 32-bit bitmap targets, on fontconfig,
// FreeType, HarfBuzz and FriBidi.
//
// A factory belongs to one thread (each raster thread has its own, with its
// own FreeType library and fontconfig configuration). Its work arrays are
// sized at creation for the largest job; layouts and runs live in them, so
// one layout at a time exists per factory and nothing of ours is allocated
// after creation (the libraries allocate inside their own calls, and a face
// is opened the first time a text needs it).
//
// Fallback: fontconfig is asked once per script with the family, the weight
// and the script's language; for each character the first font of that
// answer whose character set holds it wins. Han beside kana takes the
// Japanese face. Runs are split by font, script and bidi level (FriBidi in
// the layout's reading direction), shaped by HarfBuzz and reordered per line.
//
// Line breaking follows UAX #14 (ICU's line-break iterator, with its
// dictionaries for Thai and the like); trailing spaces hang past the box.
//
// Units: pixels (one DIP is one pixel); y grows downwards.
// Results are HRESULTs (status.h): 0, kHrInvalidArg, kHrOutOfMemory, kHrFail.
#pragma once
#include <cstdint>

namespace media::platform {

struct TextFactory;
struct TextFace;  // a loaded font: opaque to callers, valid for the factory's life

enum TextFailStage : uint32_t {
  kTextFailFactory = 0,
  kTextFailTarget = 1,
  kTextFailFormat = 2,
  kTextFailLayout = 3,
  kTextFailDraw = 4,
  kTextFailOutline = 5,
  kTextFailStages = 6,
};

// Test hook: the next `count` calls of `stage` fail with kHrFail.
void text_inject_failures(uint32_t stage, uint32_t count);
// The same after `skip` calls have passed (fails, say, the second line of a
// text laid out line by line).
void text_inject_failures_after(uint32_t stage, uint32_t skip, uint32_t count);

enum TextAlignment : uint8_t { kTextAlignLeading = 0, kTextAlignTrailing = 1, kTextAlignCentre = 2 };
enum ParagraphAlignment : uint8_t { kParagraphNear = 0, kParagraphFar = 1, kParagraphCentre = 2 };
enum ReadingDirection : uint8_t { kReadingLeftToRight = 0, kReadingRightToLeft = 1 };

// `max_units`: the largest text (UTF-16 units) a layout of this factory takes.
uint32_t text_factory_create(TextFactory** factory, uint32_t max_units);
void text_factory_destroy(TextFactory** factory);  // null-safe; sets it to null

struct TextFormat {
  char family[64];       // the family fontconfig is asked for, after fallback
  uint32_t weight;       // 100..900
  float size;            // pixels
  uint8_t word_wrap;     // break lines at words when they exceed the box
  uint8_t text_alignment;       // TextAlignment
  uint8_t paragraph_alignment;  // ParagraphAlignment
  // Shape in the face's design units and scale to `size` without rounding
  // (layouts drawn from outlines); otherwise shape at 1/64 pixel.
  uint8_t design_units;
};

// A family the system lacks is replaced by "Noto Sans", else "DejaVu Sans".
// kHrInvalidArg for a null argument, a size not above 0 or outside 1..4096.
uint32_t text_format_create(TextFactory* factory, const char* family, uint32_t weight, float size, TextFormat* out);

struct TextMetrics {
  float left, top;
  float width;                            // widest line without trailing spaces
  float width_including_trailing_whitespace;
  float height;
  float layout_width, layout_height;      // the box
  uint32_t line_count;
};

struct TextLayout;  // the factory's one layout, valid until the next create

// Lays out `length` UTF-16 units in a box. kHrInvalidArg for null arguments
// or a text longer than the factory's `max_units`.
uint32_t text_layout_create(TextFactory* factory, const TextFormat* format, const uint16_t* text, uint32_t length,
                            float max_width, float max_height, ReadingDirection direction, TextLayout** out);
// Underlines units [start, start + length) (the palette's composition).
void text_layout_set_underline(TextLayout* layout, uint32_t start, uint32_t length);
uint32_t text_layout_metrics(const TextLayout* layout, TextMetrics* out);
// The caret x of a unit's leading or trailing edge, in layout coordinates.
uint32_t text_layout_hit_test_position(const TextLayout* layout, uint32_t position, bool trailing, float* x, float* y);

// A glyph run as the painter receives it: glyphs in logical order; a run
// with an odd bidi level starts at its right end and advances leftwards, and
// its x offsets point in the reading direction (leftwards).
struct TextGlyphRun {
  TextFace* face;
  float font_size;
  uint32_t glyph_count;
  const uint16_t* glyphs;
  const float* advances;
  const float* offsets;     // x, y pairs (y downwards)
  const uint16_t* clusters; // the first UTF-16 unit of each glyph's cluster
  uint8_t bidi_level;
  uint32_t text_start, text_length;  // UTF-16 units of the run
  uint32_t script;          // ISO 15924 tag as HarfBuzz spells it
};

struct TextUnderline {
  float width;
  float thickness;
  float offset;  // below the baseline, y downwards
  float run_height;
  uint8_t right_to_left;
};

// The drawing callbacks, in this order; `context` is the caller's.
struct TextPainter {
  bool (*is_pixel_snapping_disabled)(void* context);
  void (*get_current_transform)(void* context, float matrix[6]);
  float (*get_pixels_per_dip)(void* context);
  uint32_t (*draw_glyph_run)(void* context, float baseline_x, float baseline_y, const TextGlyphRun* run);
  uint32_t (*draw_underline)(void* context, float baseline_x, float baseline_y, const TextUnderline* underline);
  uint32_t (*draw_strikethrough)(void* context, float baseline_x, float baseline_y, const TextUnderline* line);
  uint32_t (*draw_inline_object)(void* context, float x, float y);
};

// Calls the painter for every run (lines top to bottom, runs in visual
// order) and every underlined piece, at `origin`. The painter's first failure
// ends the draw and is returned.
uint32_t text_layout_draw(const TextLayout* layout, const TextPainter* painter, void* context, float origin_x,
                          float origin_y);

// What tests and tools read of a layout: its runs in visual order per line.
struct TextRunInfo {
  const TextGlyphRun* run;
  uint32_t line;
  float x;           // left edge of the run in layout coordinates
  float width;
  const char* font_file;  // the face's file
  uint32_t face_index;
};
uint32_t text_layout_run_count(const TextLayout* layout);
bool text_layout_run(const TextLayout* layout, uint32_t index, TextRunInfo* out);
// Resolved bidi level of each UTF-16 unit (surrogate halves share one).
const uint8_t* text_layout_levels(const TextLayout* layout);

// 0 when the text has no strong character, 1 when the first is left to right
// (FriBidi's L), 2 when it is right to left (R or AL).
uint8_t text_first_strong_direction(const uint16_t* text, uint32_t length);

// ---- faces: design metrics and outlines ----------------------------------

// Faces live in a fixed table of the factory and stay open for its life; a
// holder that keeps a face pointer beyond one layout counts a reference, so
// that leaks show.
uint32_t text_face_add_ref(TextFace* face);   // the count after
uint32_t text_face_release(TextFace* face);   // the count after (never below 0)
uint32_t text_face_references(const TextFace* face);
uint32_t text_factory_face_count(const TextFactory* factory);
uint32_t text_face_units_per_em(const TextFace* face);
const char* text_face_file(const TextFace* face);
uint32_t text_face_index(const TextFace* face);  // the face's index in its file

// A glyph's metrics in design units (unscaled), as a layout engine reports
// them: the ink box is what the advances leave after both bearings.
struct TextGlyphDesignMetrics {
  int32_t advance_width;
  int32_t left_side_bearing, right_side_bearing;
  int32_t advance_height;
  int32_t top_side_bearing, bottom_side_bearing;
};
uint32_t text_face_design_metrics(TextFace* face, uint16_t glyph, TextGlyphDesignMetrics* out);

enum TextFillMode : uint8_t { kTextFillAlternate = 0, kTextFillWinding = 1 };
struct TextPoint {
  float x, y;
};

// A simplified geometry sink: fill mode, then figures of lines and cubic
// Béziers (three points each: two controls and the end), y downwards.
struct TextOutlineSink {
  void (*set_fill_mode)(void* context, uint8_t mode);  // TextFillMode
  void (*set_segment_flags)(void* context, uint32_t flags);
  void (*begin_figure)(void* context, TextPoint start, uint8_t filled);
  void (*add_lines)(void* context, const TextPoint* points, uint32_t count);
  void (*add_beziers)(void* context, const TextPoint* points, uint32_t bezier_count);
  void (*end_figure)(void* context, uint8_t closed);
  uint32_t (*close)(void* context);  // its result ends the call
};

// Sends one glyph's outline at `em_size` pixels per em, origin at the glyph
// origin on the baseline, into the sink: quadratic pieces lifted to cubics,
// every figure closed, the fill mode winding unless the font asks for
// even-odd. Returns the sink's close result, or kHrInvalidArg / kHrFail.
uint32_t text_face_glyph_outline(TextFace* face, uint16_t glyph, float em_size, const TextOutlineSink* sink,
                                 void* context);

// Test hook: while set, text_face_glyph_outline calls `hook` instead of
// reading the font; the hook feeds the sink and returns the result. Null ends
// it. Set while no outline is being read.
using TextOutlineHook = uint32_t (*)(void* hook_context, TextFace* face, uint16_t glyph, float em_size,
                                     const TextOutlineSink* sink, void* sink_context);
void text_set_outline_hook(TextOutlineHook hook, void* hook_context);

// A 32-bit BGRA bitmap target; rows top-down or bottom-up as chosen.
struct TextBitmapTarget {
  uint8_t* pixels;  // height x stride bytes, owned by the target
  uint32_t width, height;
  uint32_t stride;
  uint8_t bottom_up;  // row y lies at memory row height - 1 - y
};
uint32_t text_bitmap_target_create(TextBitmapTarget* target, uint32_t width, uint32_t height, bool bottom_up);
void text_bitmap_target_destroy(TextBitmapTarget* target);
void text_bitmap_target_set_pixel(TextBitmapTarget* target, uint32_t x, uint32_t y, uint32_t bgra);
void text_bitmap_target_flush(TextBitmapTarget* target);  // drawing is synchronous: a no-op
// Clears rows [0, rows) of the picture (each `width` pixels).
void text_bitmap_target_clear(TextBitmapTarget* target, uint32_t rows);
// The memory address of picture row y.
uint8_t* text_bitmap_target_row(TextBitmapTarget* target, uint32_t y);
// Draws the run's glyphs as white unhinted grayscale coverage (gamma 1, no
// contrast boost) over what is there.
uint32_t text_bitmap_target_draw_glyph_run(TextBitmapTarget* target, float baseline_x, float baseline_y,
                                           const TextGlyphRun* run);

}  // namespace media::platform
