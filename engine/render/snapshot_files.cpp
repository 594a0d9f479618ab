/*
 * Turns a shown picture into a snapshot: a 24-bit BMP with a JSON sidecar beside it, or 32-bit
 * pixels in memory the caller provides. A row source callback fills one row of three bytes a pixel
 * at a time, so the whole picture is never held here. Both outputs hash those rows before padding,
 * swapping or alpha, so the same picture gives the same frame hash either way. The scratch is
 * shared by all the steps: its row takes the source's bytes, and its buffer first gathers BMP
 * data, then, once that file is closed, the sidecar text. A scratch therefore serves one snapshot
 * at a time.
 */
#include "engine/render/snapshot_files.h"

#include <cmath>
#include <cstring>

#include "engine/base/output_file.h"
#include "engine/base/utf8_text.h"

namespace media::render {

namespace {

constexpr uint32_t kBmpHeaderBytes = 54;

// Bytes of one BMP row, rounded up to a multiple of four as the format demands: width 5 gives 15
// bytes of pixels and a stride of 16.
uint32_t bmp_stride(uint32_t width) { return (width * 3 + 3) & ~3u; }

// Low byte first, written byte by byte: the result does not depend on the machine's byte order,
// and the target need not be aligned, as the header's 32-bit field at offset 2 is not.
void put_u16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v & 0xFFFFu);
  put_u16(p + 2, v >> 16);
}

// Both output paths check this before anything else. A zero height would wrap the `height - 1` of
// the memory path, and the upper bound limits the row bytes and the 32-bit image size.
bool size_valid(uint32_t width, uint32_t height) {
  return width != 0 && height != 0 && width <= kSnapshotMaxSide && height <= kSnapshotMaxSide;
}

// A bounded text: appends while they fit, remembers the first that did not.
struct TextOut {
  char* data;
  uint64_t capacity;  // including the terminating NUL
  // Bytes put so far, without a terminating NUL. The appenders do not write one, so whoever
  // finishes the text adds it or copies by length.
  uint64_t length;
  // Once set it stays set and later appends do nothing, so a text never has a hole in its middle
  // and one check at the end is enough.
  bool full;
};

void text_put(TextOut* t, const char* bytes, uint64_t count) {
  if (t->full) return;
  // The extra 1 keeps room for the NUL. A piece that does not fit is left out whole, not cut.
  if (t->length + count + 1 > t->capacity) {
    t->full = true;
    return;
  }
  std::memcpy(t->data + t->length, bytes, count);
  t->length += count;
}

void text_put(TextOut* t, const char* text) { text_put(t, text, std::strlen(text)); }

// Pads with leading zeros up to `min_digits`, which must not exceed the 24 bytes of the buffers;
// the largest u64 needs 20 digits. Value 7 with 3 digits gives "007", and 0 with 1 digit gives
// "0".
void text_put_u64(TextOut* t, uint64_t v, uint32_t min_digits) {
  char digits[24];
  uint32_t n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < min_digits);
  char forward[24];
  // The digits came out lowest first, so they are turned round before they are put.
  for (uint32_t i = 0; i < n; ++i) forward[i] = digits[n - 1 - i];
  text_put(t, forward, n);
}

void text_put_i64(TextOut* t, int64_t v) {
  if (v < 0) {
    text_put(t, "-", 1);
    // Subtracting in unsigned arithmetic gives the magnitude even for the smallest int64, whose
    // negation does not fit in an int64.
    text_put_u64(t, uint64_t(0) - uint64_t(v), 1);
  } else {
    text_put_u64(t, uint64_t(v), 1);
  }
}

// Fixed decimals, or null for NaN and magnitudes above 10^15. The rounded
// magnitude is kept in u64: 10^15 x 10^4 does not fit i64.
void text_put_fixed(TextOut* t, double v, uint32_t decimals) {
  // JSON has no NaN or infinity. NaN needs its own test because its comparison with the limit is
  // false; infinity is caught by the limit.
  if (std::isnan(v) || std::fabs(v) > 1e15) {
    text_put(t, "null");
    return;
  }
  uint64_t scale = 1;
  for (uint32_t i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t r = uint64_t(std::round(std::fabs(v) * double(scale)));  // half away from zero
  // The sign is dropped when the value rounds to nothing: -0.0004 with 3 decimals prints "0.000",
  // not "-0.000".
  if (v < 0 && r != 0) text_put(t, "-", 1);
  text_put_u64(t, r / scale, 1);
  if (decimals > 0) {
    text_put(t, ".", 1);
    text_put_u64(t, r % scale, decimals);
  }
}

// A JSON string. Bytes that are not UTF-8 become U+FFFD (Linux file names
// need not be UTF-8); control bytes are escaped; the rest is copied.
void text_put_string(TextOut* t, const char* s) {
  text_put(t, "\"", 1);
  // A null pointer gives an empty string, "". Where JSON null is wanted, text_put_string_or_null
  // is the one to call.
  if (s != nullptr) {
    core::TextView view = core::text_view(s, std::strlen(s));
    while (view.size > 0 && !t->full) {
      const uint8_t* start = view.data;
      uint32_t cp = 0;
      if (!core::utf8_decode_next(&view, &cp)) {
        text_put(t, "\xEF\xBF\xBD", 3);
        // Moves on by a single byte, so the loop always advances and decoding is tried again at
        // the very next byte.
        ++view.data;
        --view.size;
        continue;
      }
      if (cp == '"' || cp == '\\') {
        const char escaped[2] = {'\\', char(cp)};
        text_put(t, escaped, 2);
      } else if (cp < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
        text_put(t, escaped, 6);
      } else {
        text_put(t, reinterpret_cast<const char*>(start), uint64_t(view.data - start));
      }
    }
  }
  text_put(t, "\"", 1);
}

void text_put_string_or_null(TextOut* t, const char* s) {
  if (s == nullptr) {
    text_put(t, "null");
  } else {
    text_put_string(t, s);
  }
}

void text_put_bool(TextOut* t, bool v) { text_put(t, v ? "true" : "false"); }

void text_put_key(TextOut* t, const char* key) {
  text_put_string(t, key);
  text_put(t, ": ", 2);
}

// The time of a pts as H:MM:SS.mmm, or the name's hours-minutes-seconds form.
uint64_t pts_milliseconds(int64_t pts) { return pts < 1 ? 0 : uint64_t(pts) / 10000; }

// Times are in units of 100 ns and parts below a millisecond are cut off, not rounded; a pts below
// 1 shows as zero. A pts of 372352500000 is 37235250 ms, giving "10:20:35.250", or "10h20m35.250s"
// for a name, where a colon is not allowed. Hours are not wrapped at 24.
void text_put_clock(TextOut* t, int64_t pts, bool for_name) {
  const uint64_t ms = pts_milliseconds(pts);
  text_put_u64(t, ms / 3600000, 1);
  text_put(t, for_name ? "h" : ":", 1);
  text_put_u64(t, (ms / 60000) % 60, 2);
  text_put(t, for_name ? "m" : ":", 1);
  text_put_u64(t, (ms / 1000) % 60, 2);
  text_put(t, ".", 1);
  text_put_u64(t, ms % 1000, 3);
  if (for_name) text_put(t, "s", 1);
}

// The characters Windows refuses in file names, together with both path separators, so a title
// cannot lead into another folder. Bytes of 128 and above pass, which leaves UTF-8 letters whole.
bool name_byte_refused(uint8_t b) {
  return b < 32 || b == '<' || b == '>' || b == ':' || b == '"' || b == '/' || b == '\\' || b == '|' || b == '?' ||
         b == '*';
}

// Takes both kinds of separator on any platform. A path without one is returned whole; one that
// ends in a separator gives an empty name.
const char* after_last_separator(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

bool ends_with_bmp(const char* path, uint64_t length) {
  if (length < 4) return false;
  const char* e = path + length - 4;
  // Setting bit 0x20 folds ASCII capitals to small letters, so ".BMP" matches as well.
  return e[0] == '.' && (e[1] | 0x20) == 'b' && (e[2] | 0x20) == 'm' && (e[3] | 0x20) == 'p';
}

// Fits an output file to the writer callback of bmp_write_rows; the context must be an open
// core::OutputFile.
bool file_sink(void* context, const uint8_t* bytes, uint64_t count) {
  return core::file_write_all(static_cast<core::OutputFile*>(context), bytes, count);
}

int32_t clamp_i(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

uint8_t clamp_byte(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// FNV-1a: XOR first, then multiply. The result can be passed back in as `hash`, so hashing a
// picture row by row equals hashing its bytes in one go.
uint64_t snapshot_hash_bytes(uint64_t hash, const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

void snapshot_rows_bgra(const void* context, uint32_t row, uint32_t width, uint8_t* out) {
  const auto* c = static_cast<const SnapshotRows32*>(context);
  // Multiplied in 64 bits, so a large row number and pitch do not wrap.
  const uint8_t* p = c->pixels + uint64_t(row) * c->pitch;
  for (uint32_t x = 0; x < width; ++x) {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
    out += 3;
    p += 4;
  }
}

// Maps an output pixel back to its source through the 2 x 2 matrix `e`, whose entries turn or
// mirror by quarter turns. It picks single samples and does not scale. Positions are doubled and
// measured from the centre, so that the middle of an even side, which falls between two pixels, is
// still an integer.
void snapshot_rows_yuv(const void* context, uint32_t row, uint32_t width, uint8_t* out) {
  const auto* c = static_cast<const SnapshotRowsYuv*>(context);
  const int32_t w = int32_t(c->right - c->left);
  const int32_t h = int32_t(c->bottom - c->top);
  const int32_t out_w = int32_t(width);
  // With a quarter turn, `e[0]` is 0 and the output rows run along the region's width, so the
  // output is as high as the region is wide.
  const int32_t out_h = c->e[0] != 0 ? h : w;
  // For 4 rows this gives -3, -1, 1, 3. Adding h - 1 and halving undoes it: with h = 4 and `e[3]`
  // = 1 the source rows are 0, 1, 2, 3, and with -1 they are 3, 2, 1, 0.
  const int32_t gy = 2 * int32_t(row) - out_h + 1;
  if (c->e[1] == 0 && c->e[2] == 0 && out_w == w && (c->e[0] == 1 || c->e[0] == -1)) {
    // Without a quarter turn at the region's own width a row is one source
    // row read forwards or backwards: the same positions as the general
    // mapping below, without its per-pixel divisions.
    const uint32_t sy = c->top + uint32_t(clamp_i((c->e[3] * gy + h - 1) / 2, 0, h - 1));
    const uint8_t* luma = c->luma + uint64_t(sy) * c->luma_pitch;
    // Chroma has half the luma's rows and columns. `sy` and `sx` already include the region's
    // offset, so they are halved as positions in the whole picture, not in the region.
    const uint8_t* cb = c->cb + uint64_t(sy / 2) * c->chroma_pitch;
    const uint8_t* cr = c->cr + uint64_t(sy / 2) * c->chroma_pitch;
    const int32_t step = c->e[0];
    uint32_t sx = step > 0 ? c->left : c->left + uint32_t(w) - 1;
    // Adding a step of -1 as unsigned wraps round to one less. After the last pixel `sx` may pass
    // below zero, but it is not read again.
    for (int32_t x = 0; x < out_w; ++x, sx += uint32_t(step)) {
      // The same sums as in the general loop below. The two must be changed together, or colours
      // and frame hash would depend on which path a picture takes.
      const int32_t yy = 76309 * (int32_t(luma[sx]) - 16);
      const int32_t u = int32_t(cb[sx >> 1]) - 128;
      const int32_t v = int32_t(cr[sx >> 1]) - 128;
      out[0] = clamp_byte((yy + 117489 * v + 32768) >> 16);
      out[1] = clamp_byte((yy - 13975 * u - 34925 * v + 32768) >> 16);
      out[2] = clamp_byte((yy + 138439 * u + 32768) >> 16);
      out += 3;
    }
    return;
  }
  for (int32_t x = 0; x < out_w; ++x) {
    const int32_t gx = 2 * x - out_w + 1;
    // Division truncates toward zero, as the clamp below expects.
    const uint32_t sx = c->left + uint32_t(clamp_i((c->e[0] * gx + c->e[2] * gy + w - 1) / 2, 0, w - 1));
    const uint32_t sy = c->top + uint32_t(clamp_i((c->e[1] * gx + c->e[3] * gy + h - 1) / 2, 0, h - 1));
    const int32_t y = c->luma[uint64_t(sy) * c->luma_pitch + sx];
    const uint64_t ci = uint64_t(sy / 2) * c->chroma_pitch + sx / 2;
    const int32_t cb = int32_t(c->cb[ci]) - 128;
    const int32_t cr = int32_t(c->cr[ci]) - 128;
    // BT.709 limited range in 16.16 fixed point.
    const int32_t yy = 76309 * (y - 16);
    // Adding 32768, one half in this format, rounds before the shift. With neutral chroma, luma 16
    // gives 0 and luma 235 gives 255; values outside that range are clamped.
    out[0] = clamp_byte((yy + 117489 * cr + 32768) >> 16);
    out[1] = clamp_byte((yy - 13975 * cb - 34925 * cr + 32768) >> 16);
    out[2] = clamp_byte((yy + 138439 * cb + 32768) >> 16);
    out += 3;
  }
}

// Sets up a whole, centred, unturned view with no objects. The null names are valid input for the
// sidecar: a null media name is written as "sensor", a null source as an empty string, and the
// null reconstruction and comparison as null.
void snapshot_meta_init(SnapshotMeta* meta) {
  meta->source = nullptr;
  meta->media_name = nullptr;
  meta->pts = 0;
  meta->sequence = 0;
  meta->zoom = 1.0f;
  meta->centre_x = 0.5f;
  meta->centre_y = 0.5f;
  meta->roll_degrees = 0.0f;
  for (uint32_t& r : meta->region) r = 0;
  meta->quarter_turns = 0;
  meta->mirrored = 0;
  meta->level_degrees = 0.0f;
  meta->auto_level = 0;
  meta->fitted = 0;
  meta->horizon_known = 0;
  meta->horizon_tilt_degrees = 0.0f;
  meta->brightness = 0.0f;
  meta->contrast = 0.0f;
  meta->saturation = 0.0f;
  meta->gamma = 0.0f;
  meta->shadow_lift = 0.0f;
  meta->micro_motion = 0.0f;
  meta->reconstruction = nullptr;
  meta->comparison = nullptr;
  meta->target_track_id = 0;
  std::memset(meta->objects, 0, sizeof meta->objects);
  meta->object_count = 0;
}

void snapshot_result_reset(SnapshotResult* result) {
  result->written = 0;
  result->width = 0;
  result->height = 0;
  // Tells "no picture yet" apart from a picture whose time is 0.
  result->pts = -1;
  result->frame_hash = 0;
  std::memset(result->path, 0, sizeof result->path);
}

// Builds title, time, try number and extension. The end is made first and kept whole, because time
// and number tell snapshots apart; the title gives way when space is short. Title "cat" at 5.25 s
// gives "cat_0h00m05.250s.bmp", and a second try "cat_0h00m05.250s_2.bmp".
bool snapshot_file_name(const char* title, int64_t pts, uint32_t try_number, char* out, uint64_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  char suffix_bytes[64];
  TextOut suffix{suffix_bytes, sizeof suffix_bytes, 0, false};
  text_put(&suffix, "_", 1);
  text_put_clock(&suffix, pts, true);
  if (try_number >= 2) {
    text_put(&suffix, "_", 1);
    text_put_u64(&suffix, try_number, 1);
  }
  text_put(&suffix, ".bmp");
  if (suffix.length + 1 > capacity) {
    // Not even the suffix fits: as much as fits, and incomplete.
    const uint64_t n = capacity - 1;
    std::memcpy(out, suffix_bytes, n);
    out[n] = '\0';
    return false;
  }
  const char* name = title != nullptr && title[0] != '\0' ? title : "snapshot";
  uint64_t keep = std::strlen(name);
  const uint64_t room = capacity - 1 - suffix.length;
  if (keep > room) {
    // Cut on a whole sequence: never before a continuation byte.
    keep = room;
    while (keep > 0 && (uint8_t(name[keep]) & 0xC0) == 0x80) --keep;
  }
  for (uint64_t i = 0; i < keep; ++i) {
    const uint8_t b = uint8_t(name[i]);
    out[i] = name_byte_refused(b) ? '_' : char(b);
  }
  std::memcpy(out + keep, suffix_bytes, suffix.length);
  out[keep + suffix.length] = '\0';
  return true;
}

// Gathers header and rows in the scratch buffer and writes when the next row would not fit. A row
// is not split between writes, so the buffer must hold at least one stride. On a failed write the
// hash covers the rows read so far, not the whole picture.
bool bmp_write_rows(SnapshotScratch* scratch, uint32_t width, uint32_t height, SnapshotRowSource rows,
                    const void* context, SnapshotWriter writer, uint64_t* hash) {
  *hash = kFnvOffsetBasis;
  if (!size_valid(width, height) || rows == nullptr || writer.write == nullptr) return false;
  const uint32_t stride = bmp_stride(width);
  const uint32_t image = stride * height;
  uint8_t* h = scratch->buffer;
  // The fields not set below must be zero, among them the compression, where 0 means plain pixels.
  std::memset(h, 0, kBmpHeaderBytes);
  h[0] = 'B';
  h[1] = 'M';
  put_u32(h + 2, kBmpHeaderBytes + image);
  put_u32(h + 10, kBmpHeaderBytes);
  put_u32(h + 14, 40);
  put_u32(h + 18, width);
  put_u32(h + 22, uint32_t(-int32_t(height)));  // negative: rows top-down
  put_u16(h + 26, 1);
  put_u16(h + 28, 24);
  put_u32(h + 34, image);
  put_u32(h + 38, 2835);  // 72 dpi
  put_u32(h + 42, 2835);
  uint64_t used = kBmpHeaderBytes;
  uint64_t running = kFnvOffsetBasis;
  for (uint32_t y = 0; y < height; ++y) {
    rows(context, y, width, scratch->row);
    // Hashed without the padding added below, so the value matches the one from
    // snapshot_rows_to_memory.
    running = snapshot_hash_bytes(running, scratch->row, uint64_t(width) * 3);
    if (sizeof scratch->buffer - used < stride) {
      if (!writer.write(writer.context, scratch->buffer, used)) {
        *hash = running;
        return false;
      }
      used = 0;
    }
    uint8_t* d = scratch->buffer + used;
    const uint8_t* s = scratch->row;
    for (uint32_t x = 0; x < width; ++x) {
      // BMP stores blue first, so the row's first and third bytes change places.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d += 3;
      s += 3;
    }
    for (uint32_t p = width * 3; p < stride; ++p) *d++ = 0;
    used += stride;
  }
  *hash = running;
  // The height is at least 1, so there is always something left to write here.
  return writer.write(writer.context, scratch->buffer, used);
}

// Fills the caller's memory with 4-byte pixels of full alpha, the rows top-down. When it fails the
// hash stays at the start value, even if some rows were already written.
bool snapshot_rows_to_memory(SnapshotScratch* scratch, uint32_t width, uint32_t height, SnapshotRowSource rows,
                             const void* context, const SnapshotMemoryTarget& target, uint64_t* hash,
                             const std::atomic<uint8_t>* stop) {
  *hash = kFnvOffsetBasis;
  if (!size_valid(width, height) || rows == nullptr || target.pixels == nullptr) return false;
  // A pitch of 0 means tightly packed rows.
  const uint64_t pitch = target.pitch != 0 ? target.pitch : uint64_t(width) * 4;
  if (pitch < uint64_t(width) * 4) return false;
  // In 64 bits: a 32-bit product wraps for large pitches.
  if (target.capacity < uint64_t(height - 1) * pitch + uint64_t(width) * 4) return false;
  auto* base = static_cast<uint8_t*>(target.pixels);
  uint64_t running = kFnvOffsetBasis;
  for (uint32_t y = 0; y < height; ++y) {
    // Acquire: pairs with the release of the caller that gave up.
    if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) return false;
    rows(context, y, width, scratch->row);
    running = snapshot_hash_bytes(running, scratch->row, uint64_t(width) * 3);
    uint8_t* d = base + uint64_t(y) * pitch;
    const uint8_t* s = scratch->row;
    // With `rgba` set the row's order is kept; otherwise `first` = 2 swaps the first and third
    // bytes.
    const uint32_t first = target.rgba != 0 ? 0 : 2;
    for (uint32_t x = 0; x < width; ++x) {
      d[0] = s[first];
      d[1] = s[1];
      d[2] = s[2 - first];
      d[3] = 255;
      d += 4;
      s += 3;
    }
  }
  *hash = running;
  return true;
}

// Writes the keys in a fixed order by hand, so each separator belongs to the item it stands
// beside. Returns the length without the NUL, or 0 with an empty text when the buffer was too
// small.
uint32_t snapshot_sidecar_json(const SnapshotMeta& m, const char* image_name, uint32_t width, uint32_t height,
                               uint64_t frame_hash, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  TextOut t{out, capacity, 0, false};
  const char* next = ",\n  ";
  text_put(&t, "{\n  ");
  text_put_key(&t, "format");
  text_put_string(&t, "media-engine-snapshot/1");
  text_put(&t, next);
  text_put_key(&t, "image");
  text_put_string(&t, image_name);
  text_put(&t, next);
  text_put_key(&t, "width");
  text_put_u64(&t, width, 1);
  text_put(&t, ", ");
  text_put_key(&t, "height");
  text_put_u64(&t, height, 1);
  text_put(&t, next);
  text_put_key(&t, "frame_hash");
  {
    static constexpr char kHex[] = "0123456789abcdef";
    char hex[25] = "fnv1a64:";
    // Takes four bits at a time from the top, so the hash always has 16 digits, leading zeros
    // included.
    for (uint32_t i = 0; i < 16; ++i) hex[8 + i] = kHex[(frame_hash >> (60 - 4 * i)) & 15];
    hex[24] = '\0';
    text_put_string(&t, hex);
  }
  text_put(&t, next);
  text_put_key(&t, "source");
  text_put_string(&t, m.source);
  text_put(&t, next);
  text_put_key(&t, "media");
  text_put_string(&t, m.media_name != nullptr ? m.media_name : "sensor");
  text_put(&t, next);
  text_put_key(&t, "pts_100ns");
  text_put_i64(&t, m.pts);
  text_put(&t, next);
  text_put_key(&t, "time");
  text_put(&t, "\"", 1);
  text_put_clock(&t, m.pts, false);
  text_put(&t, "\"", 1);
  text_put(&t, next);
  text_put_key(&t, "sequence");
  text_put_u64(&t, m.sequence, 1);
  text_put(&t, next);

  text_put_key(&t, "view");
  text_put(&t, "{");
  text_put_key(&t, "zoom");
  text_put_fixed(&t, m.zoom, 3);
  text_put(&t, ", ");
  text_put_key(&t, "x");
  text_put_fixed(&t, m.centre_x, 4);
  text_put(&t, ", ");
  text_put_key(&t, "y");
  text_put_fixed(&t, m.centre_y, 4);
  text_put(&t, ", ");
  text_put_key(&t, "roll_degrees");
  text_put_fixed(&t, m.roll_degrees, 2);
  text_put(&t, ", ");
  text_put_key(&t, "region");
  text_put(&t, "[");
  for (uint32_t i = 0; i < 4; ++i) {
    if (i > 0) text_put(&t, ", ");
    text_put_u64(&t, m.region[i], 1);
  }
  text_put(&t, "]}");
  text_put(&t, next);

  text_put_key(&t, "orientation");
  text_put(&t, "{");
  text_put_key(&t, "quarter_turns");
  text_put_u64(&t, m.quarter_turns, 1);
  text_put(&t, ", ");
  text_put_key(&t, "mirrored");
  text_put_bool(&t, m.mirrored != 0);
  text_put(&t, ", ");
  text_put_key(&t, "level_degrees");
  text_put_fixed(&t, m.level_degrees, 1);
  text_put(&t, ", ");
  text_put_key(&t, "auto_level");
  text_put_bool(&t, m.auto_level != 0);
  text_put(&t, ", ");
  text_put_key(&t, "fitted");
  text_put_bool(&t, m.fitted != 0);
  text_put(&t, "}");
  text_put(&t, next);

  text_put_key(&t, "horizon");
  text_put(&t, "{");
  text_put_key(&t, "known");
  text_put_bool(&t, m.horizon_known != 0);
  text_put(&t, ", ");
  text_put_key(&t, "tilt_degrees");
  if (m.horizon_known != 0) {
    text_put_fixed(&t, m.horizon_tilt_degrees, 2);
  } else {
    text_put(&t, "null");
  }
  text_put(&t, "}");
  text_put(&t, next);

  text_put_key(&t, "picture");
  text_put(&t, "{");
  const struct {
    const char* key;
    float value;
  } controls[5] = {{"brightness", m.brightness},
                   {"contrast", m.contrast},
                   {"saturation", m.saturation},
                   {"gamma", m.gamma},
                   {"shadow_lift", m.shadow_lift}};
  for (const auto& c : controls) {
    text_put_key(&t, c.key);
    text_put_fixed(&t, c.value, 3);
    text_put(&t, ", ");
  }
  text_put_key(&t, "micro_motion");
  text_put_fixed(&t, m.micro_motion, 2);
  text_put(&t, ", ");
  text_put_key(&t, "reconstruction");
  text_put_string_or_null(&t, m.reconstruction);
  text_put(&t, ", ");
  text_put_key(&t, "comparison");
  text_put_string_or_null(&t, m.comparison);
  text_put(&t, "}");
  text_put(&t, next);

  text_put_key(&t, "target_track_id");
  text_put_u64(&t, m.target_track_id, 1);
  text_put(&t, next);
  text_put_key(&t, "objects");
  text_put(&t, "[");
  // At most four objects are listed, whatever the count says, so the loop does not read further
  // into the array.
  const uint32_t count = m.object_count < 4 ? m.object_count : 4;
  for (uint32_t i = 0; i < count; ++i) {
    const perception::ObjectSummary& o = m.objects[i];
    text_put(&t, i == 0 ? "\n    " : ",\n    ");
    text_put(&t, "{");
    text_put_key(&t, "track_id");
    text_put_u64(&t, o.track_id, 1);
    const struct {
      const char* key;
      float value;
    } fields[6] = {{"x", o.centre_x},     {"y", o.centre_y},          {"width", o.width},
                   {"height", o.height}, {"velocity_x", o.velocity_x}, {"velocity_y", o.velocity_y}};
    for (const auto& f : fields) {
      text_put(&t, ", ");
      text_put_key(&t, f.key);
      text_put_fixed(&t, f.value, 4);
    }
    text_put(&t, ", ");
    text_put_key(&t, "approaching");
    text_put_bool(&t, o.approaching != 0);
    text_put(&t, ", ");
    text_put_key(&t, "ttc_seconds");
    if (o.approaching != 0) {
      text_put_fixed(&t, o.time_to_contact, 3);
    } else {
      text_put(&t, "null");
    }
    text_put(&t, ", ");
    text_put_key(&t, "occluded");
    text_put_bool(&t, o.occluded != 0);
    text_put(&t, ", ");
    text_put_key(&t, "target");
    // Track id 0 means no target, so an object with id 0 is not marked as one.
    text_put_bool(&t, m.target_track_id != 0 && m.target_track_id == o.track_id);
    text_put(&t, ", ");
    text_put_key(&t, "tiles");
    text_put_u64(&t, o.cell_count, 1);
    text_put(&t, ", ");
    text_put_key(&t, "age");
    text_put_u64(&t, o.age, 1);
    text_put(&t, "}");
  }
  text_put(&t, count > 0 ? "\n  ]\n}\n" : "]\n}\n");
  // The only check for overflow: half a JSON text is of no use, so nothing of it is handed out.
  if (t.full) {
    out[0] = '\0';
    return 0;
  }
  out[t.length] = '\0';
  return uint32_t(t.length);
}

// Writes the BMP first, then the sidecar, which needs the BMP's final name and hash. A given path
// is used as it is and tried once; otherwise a name is built from folder, title and time.
// `written` becomes 1 only when both files are written and closed.
bool snapshot_write_file(SnapshotScratch* scratch, const char* path, const char* folder, const char* title,
                         uint32_t width, uint32_t height, SnapshotRowSource rows, const void* context,
                         const SnapshotMeta& meta, SnapshotResult* result) {
  snapshot_result_reset(result);
  result->width = width;
  result->height = height;
  result->pts = meta.pts;
  core::OutputFile file;
  core::output_file_construct(&file);
  if (path != nullptr && path[0] != '\0') {
    const uint64_t length = std::strlen(path);
    if (length >= kSnapshotPathBytes) return false;
    std::memcpy(result->path, path, length + 1);
    if (!core::file_open_write(&file, result->path, true)) return false;
  } else {
    const uint64_t prefix = folder != nullptr ? std::strlen(folder) : 0;
    bool created = false;
    // Each attempt opens a new numbered name, and a failed open, for whatever reason, moves on to
    // the next number until the tries run out.
    for (uint32_t attempt = 1; attempt <= kSnapshotMaxTries && !created; ++attempt) {
      char name[kSnapshotNameBytes];
      if (!snapshot_file_name(title, meta.pts, attempt, name, sizeof name)) return false;
      const uint64_t name_length = std::strlen(name);
      if (prefix + name_length + 1 > kSnapshotPathBytes) return false;
      // The folder is joined as it stands, with no separator added, so it must end in one.
      if (prefix > 0) std::memcpy(result->path, folder, prefix);
      std::memcpy(result->path + prefix, name, name_length + 1);
      created = core::file_open_write(&file, result->path, false);
    }
    if (!created) {
      result->path[0] = '\0';
      return false;
    }
  }
  uint64_t hash = kFnvOffsetBasis;
  const bool rows_written =
      bmp_write_rows(scratch, width, height, rows, context, SnapshotWriter{file_sink, &file}, &hash);
  // Closed whether or not the rows succeeded, and before the delete, which Windows may refuse for
  // an open file. A failed close counts as a failed write.
  const bool closed = core::file_close(&file);
  if (!rows_written || !closed) {
    core::file_delete(result->path);
    return false;
  }
  result->frame_hash = hash;
  // The sidecar names the image without its folder, so the pair can be moved together.
  const char* image = after_last_separator(result->path);

  // The sidecar text borrows the write buffer: the BMP is done with it.
  static_assert(sizeof scratch->buffer >= kSnapshotSidecarBytes);
  char* text = reinterpret_cast<char*>(scratch->buffer);
  const uint32_t text_length = snapshot_sidecar_json(meta, image, width, height, hash, text, kSnapshotSidecarBytes);
  if (text_length == 0) return false;

  char sidecar[kSnapshotSidecarPathBytes];
  uint64_t base = std::strlen(result->path);
  // "shots/a.bmp" gets "shots/a.json"; a path with another ending keeps it, so "a.png" gets
  // "a.png.json".
  if (ends_with_bmp(result->path, base)) base -= 4;
  if (base + 5 + 1 > sizeof sidecar) return false;
  std::memcpy(sidecar, result->path, base);
  std::memcpy(sidecar + base, ".json", 6);
  if (!core::file_open_write(&file, sidecar, true)) return false;
  const bool text_written = core::file_write_all(&file, text, text_length);
  // The close stands first in the condition so that it runs even when the write failed.
  if (!core::file_close(&file) || !text_written) return false;
  result->written = 1;
  return true;
}

// A memory target takes precedence: path, folder and title are then ignored, no sidecar is made,
// and only the time is used from `meta`. `stop` is heeded only on this memory path.
bool snapshot_write(SnapshotScratch* scratch, const SnapshotMemoryTarget* target, const char* path,
                    const char* folder, const char* title, uint32_t width, uint32_t height, SnapshotRowSource rows,
                    const void* context, const SnapshotMeta& meta, SnapshotResult* result,
                    const std::atomic<uint8_t>* stop) {
  if (target == nullptr) {
    return snapshot_write_file(scratch, path, folder, title, width, height, rows, context, meta, result);
  }
  snapshot_result_reset(result);
  result->width = width;
  result->height = height;
  result->pts = meta.pts;
  uint64_t hash = kFnvOffsetBasis;
  const bool ok = snapshot_rows_to_memory(scratch, width, height, rows, context, *target, &hash, stop);
  result->frame_hash = hash;
  result->written = ok ? 1 : 0;
  return ok;
}

namespace {

// One side of the view region: an even size of at least min(side, 16) and
// an even offset that keeps it inside the picture.
void region_side(uint32_t side, float zoom, float centre, uint32_t* start, uint32_t* end) {
  // Halving, rounding and doubling gives an even size: 1920 at zoom 2.5 gives 768. An infinite
  // zoom gives 0, which the minimum below raises to 16.
  int64_t r = 2 * int64_t(std::llround(double(side) / double(zoom) / 2.0));
  const int64_t least = side < 16 ? side : 16;
  if (r < least) r = least;
  if (r > int64_t(side)) r = side;
  // Centres the region, then pushes it back inside: for 1920 and a size of 768, centre 0.5 starts
  // at 576, while centre 0.1 would start at -192 and is moved to 0.
  double x0 = double(side) * double(centre) - double(r) / 2.0;
  const double most = double(int64_t(side) - r);
  if (x0 < 0.0) x0 = 0.0;
  if (x0 > most) x0 = most;
  int64_t even = 2 * int64_t(std::llround(x0 / 2.0));
  // Rounding to an even number can go one past the last start that fits when the side is odd;
  // staying inside the picture comes before evenness.
  if (even > int64_t(side) - r) even = int64_t(side) - r;
  *start = uint32_t(even);
  *end = uint32_t(even + r);
}

}  // namespace

void snapshot_view_region(uint32_t width, uint32_t height, float zoom, float centre_x, float centre_y,
                          uint32_t region[4]) {
  // NaN is replaced here because it would pass through the comparisons and reach the rounding to
  // an integer. A zoom below 1 shows the whole picture.
  if (std::isnan(zoom) || zoom < 1.0f) zoom = 1.0f;
  if (std::isnan(centre_x)) centre_x = 0.5f;
  if (std::isnan(centre_y)) centre_y = 0.5f;
  // The region is left, top, right, bottom, with right and bottom just past the last pixel.
  region_side(width, zoom, centre_x, &region[0], &region[2]);
  region_side(height, zoom, centre_y, &region[1], &region[3]);
}

}  // namespace media::render
