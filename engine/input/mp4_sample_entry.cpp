/*
 * Turns the boxes that describe one track (header, media header, handler, sample description,
 * sample groups) into the TrackInfo of the reader's current track. The box walker's state supplies
 * the track and the parent box; each parser checks its place, then copies fixed fields by offset.
 * The sample description leads to the sample entry, whose child boxes lead to the codec
 * configuration, and configuration units are kept as byte ranges in the medium, not copied.
 * Structural damage mostly fails the whole reader through mp4_fail, while codecs or features that
 * cannot be used go through mp4_refuse, which costs only the track until the movie is ready. Order
 * matters: the handler must be known before sample groups, and channel count or PCM kind before
 * the codec configuration.
 */
#include "engine/input/mp4_sample_entry.h"

#include <cstring>

namespace media::input {

namespace {

constexpr uint32_t kSoun = mp4_fourcc("soun");

// Null when no track is open, which the callers treat as a malformed file, since these boxes mean
// nothing outside a track.
Mp4Track* entry_current_track(Mp4Reader* reader) {
  return reader->current_track >= 0 ? &reader->tracks[reader->current_track] : nullptr;
}

// The innermost open box is the top frame of the walker's stack; the root has type 0. Depth must
// be at least 1.
uint32_t entry_parent_of(const Mp4Reader* reader) { return reader->stack[reader->depth - 1].type; }

// Lets each of these boxes count once per track. A second one goes to mp4_refuse before any field
// is overwritten, so the first box's values stay.
bool mark_seen(Mp4Reader* reader, Mp4Track* track, uint32_t bit) {
  if ((track->boxes_seen & bit) != 0) return mp4_refuse(reader, kReaderErrorInconsistentTables);
  track->boxes_seen |= bit;
  return true;
}

// Reduces a 16.16 fixed-point matrix entry to what a lossless turn or mirror needs: 1.0 gives 1,
// -1.0 gives 255 (-1 in eight bits), 0 gives 0, and any other value gives 2.
uint8_t matrix_class(uint32_t v) {
  if (v == 0x00010000u) return 1;
  if (v == 0xFFFF0000u) return 255;
  if (v == 0) return 0;
  return 2;  // other
}

// Indexed by the old Macintosh language code, so 0 is English. Different codes may share a tag: 19
// and 33 both give "zho", 4 and 34 both "nld".
constexpr char kMacLanguages[49][4] = {
    "eng", "fra", "deu", "ita", "nld", "swe", "spa", "dan", "por", "nor", "heb", "jpn", "ara",
    "fin", "ell", "isl", "mlt", "tur", "hrv", "zho", "urd", "hin", "tha", "kor", "lit", "pol",
    "hun", "est", "lav", "sme", "fao", "fas", "rus", "zho", "nld", "gle", "sqi", "ron", "ces",
    "slk", "slv", "yid", "srp", "mkd", "bul", "ukr", "bel", "uzb", "kaz"};

// Writes "und" with its NUL first, so every early return below leaves a valid string.
void set_language(TrackInfo* info, uint16_t code) {
  std::memcpy(info->language, "und", 4);
  // A packed code has a first letter of at least 1 in bits 10 to 14, hence is 0x400 or more;
  // smaller values can only be Macintosh codes.
  if (code < 0x400) {
    if (code < 49) std::memcpy(info->language, kMacLanguages[code], 4);
    return;
  }
  // Three 5-bit letters counted from 0x60: 0x15C7 splits into 5, 14, 7 and gives "eng".
  const char letters[3] = {char(((code >> 10) & 31) + 0x60), char(((code >> 5) & 31) + 0x60),
                           char((code & 31) + 0x60)};
  // Five bits can also hold 0 and 27 to 31, which fall outside a to z. One such letter discards
  // the whole code and keeps "und".
  for (char c : letters) {
    if (c < 'a' || c > 'z') return;
  }
  std::memcpy(info->language, letters, 3);
  info->language[3] = '\0';
}

// Configuration units of one configuration box, as positions in the medium.
struct UnitList {
  // The track that receives the units; its info also takes the NAL length size and the sample rate
  // found on the way.
  Mp4Track* track;
  const uint8_t* payload;
  uint64_t length;
  uint64_t position;  // of the payload in the medium
  // parse_esds reads through its own Mp4Bytes instead and uses this field only to report
  // "unsupported" to its caller.
  uint64_t cursor;    // next byte to read in the payload
};

bool add_piece(UnitList* list, uint64_t at, uint64_t length, uint8_t kind) {
  TrackInfo* info = &list->track->info;
  // Compares against the room left after `at` rather than adding, so a huge length cannot wrap
  // around. Empty units are rejected too.
  if (length == 0 || at > list->length || length > list->length - at) return false;
  // More units than the fixed array holds is an error, not a truncation: a decoder given part of
  // its parameter sets could not be relied on.
  if (info->config_unit_count >= kMaxConfigUnits) return false;
  info->config_units[info->config_unit_count++] = ConfigUnit{list->position + at, length, kind};
  return true;
}

// `count` units that each carry a u16 length prefix.
bool add_prefixed(UnitList* list, uint32_t count, uint8_t kind) {
  for (uint32_t i = 0; i < count; ++i) {
    // The subtraction needs cursor <= length. That holds because add_piece accepts a unit only if
    // it ends inside the payload before the cursor moves over it.
    if (list->length - list->cursor < 2) return false;
    const uint16_t n = mp4_be16(list->payload + list->cursor);
    list->cursor += 2;
    if (!add_piece(list, list->cursor, n, kind)) return false;
    list->cursor += n;
  }
  return true;
}

// One descriptor header inside esds: expected tag, then a size of one to
// four 7-bit bytes. `*end` is where the descriptor's body ends.
bool read_descriptor(Mp4Bytes* b, uint8_t tag, uint64_t limit, uint64_t* end) {
  if (b->position >= limit || mp4_read_u8(b) != tag) return false;
  uint64_t size = 0;
  for (int i = 0; i < 4; ++i) {
    if (b->position >= limit) return false;
    const uint8_t byte = mp4_read_u8(b);
    // Seven bits per byte, high bits first: 0x81 0x05 gives (1 << 7) | 5 = 133.
    size = (size << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
    // A fourth byte that still announces another one is malformed.
    if (i == 3) return false;
  }
  // The body must fit in the enclosing descriptor, so nested ends never pass the outer end and the
  // callers' subtractions stay non-negative.
  if (size > limit - b->position) return false;
  *end = b->position + size;
  return true;
}

// Walks the MPEG-4 descriptors nested as ES (tag 3), decoder configuration (tag 4) and decoder
// specific info (tag 5), and records the body of the last as a unit. On false, cursor 1 means
// well-formed but unsupported; cursor 0 means malformed.
bool parse_esds(UnitList* list) {
  if (list->length < 4 || mp4_be32(list->payload) != 0) return false;
  Mp4Bytes b = mp4_bytes(list->payload, list->length);
  b.position = 4;
  uint64_t es_end = 0;
  if (!read_descriptor(&b, 3, list->length, &es_end) || es_end - b.position < 3) return false;
  mp4_read_u16(&b);
  const uint8_t flags = mp4_read_u8(&b);
  // The flags announce optional fields in this order: a 2-byte stream dependency, a
  // length-prefixed URL and a 2-byte clock reference. Each is checked against the end of the ES
  // descriptor before it is skipped.
  if ((flags & 0x80) != 0) {
    if (es_end - b.position < 2) return false;
    b.position += 2;
  }
  if ((flags & 0x40) != 0) {
    if (es_end - b.position < 1) return false;
    const uint8_t n = mp4_read_u8(&b);
    if (es_end - b.position < n) return false;
    b.position += n;
  }
  if ((flags & 0x20) != 0) {
    if (es_end - b.position < 2) return false;
    b.position += 2;
  }
  uint64_t dc_end = 0;
  if (!read_descriptor(&b, 4, es_end, &dc_end)) return false;
  if (dc_end - b.position < 13) return false;
  // Peeks at the 13 fixed bytes without moving the position; the stream type is the upper six bits
  // of the second byte.
  const uint8_t object_type = list->payload[b.position];
  const uint8_t stream_type = list->payload[b.position + 1] >> 2;
  if (object_type != 0x40 || stream_type != 5) {
    list->cursor = 1;  // marks "unsupported" for the caller
    return false;
  }
  b.position += 13;
  uint64_t dsi_end = 0;
  // A header that cannot be read is malformed like every other descriptor's;
  // only a readable one that is too short or misplaced is unsupported.
  if (!read_descriptor(&b, 5, dc_end, &dsi_end)) return false;
  if (dsi_end - b.position < 2) {
    list->cursor = 1;
    return false;
  }
  if (!add_piece(list, b.position, dsi_end - b.position, 5)) return false;
  // The specific info must be the last thing in the decoder configuration; anything after it
  // counts as unsupported.
  if (dsi_end != dc_end) {
    list->cursor = 1;
    return false;
  }
  b.position = dc_end;
  // Passes over the descriptors that follow, whatever their tag: the tag read is handed back as
  // the expected one, so only size and bounds are checked.
  while (b.position < es_end) {
    uint64_t end = 0;
    const uint8_t tag = list->payload[b.position];
    if (!read_descriptor(&b, tag, es_end, &end)) return false;
    b.position = end;
  }
  return es_end == list->length;
}

// Reads the H.264 configuration: six fixed bytes, the SPS list, a count byte, the PPS list, then
// an optional tail. Units are recorded under their NAL types 7, 8 and 13, and the payload must be
// used up exactly.
bool parse_avcc(UnitList* list) {
  const uint8_t* p = list->payload;
  if (list->length < 7 || p[0] != 1 || (p[4] & 0xFC) != 0xFC || (p[5] & 0xE0) != 0xE0) return false;
  // Stored as size minus one, so 0xFF gives 4. Three-byte NAL lengths are not accepted.
  const uint8_t length_size = (p[4] & 3) + 1;
  if (length_size == 3) return false;
  list->track->info.nal_length_size = length_size;
  list->cursor = 6;
  if (!add_prefixed(list, p[5] & 31, 7)) return false;
  if (list->cursor >= list->length) return false;
  const uint8_t pps = p[list->cursor++];
  if (!add_prefixed(list, pps, 8)) return false;
  // Only the high family of profiles may carry the tail: chroma format, two bit depths and a count
  // of SPS extensions. A high profile without the tail is accepted; any other profile with bytes
  // left over is refused.
  if (list->cursor < list->length) {
    static constexpr uint8_t kHigh[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 144, 244};
    bool high = false;
    for (uint8_t profile : kHigh) high = high || p[1] == profile;
    if (!high || list->length - list->cursor < 4) return false;
    const uint8_t* x = p + list->cursor;
    if ((x[0] & 0xFC) != 0xFC || (x[1] & 0xF8) != 0xF8 || (x[2] & 0xF8) != 0xF8) return false;
    list->cursor += 4;
    if (!add_prefixed(list, x[3], 13)) return false;
  }
  return list->cursor == list->length;
}

// Reads the H.265 configuration: 23 fixed bytes, the last being the number of arrays. Each array
// has a type byte and a 16-bit count before its length-prefixed units. An array with no units is
// accepted, leftover bytes are not.
bool parse_hvcc(UnitList* list) {
  const uint8_t* p = list->payload;
  if (list->length < 23 || p[0] != 1) return false;
  const uint8_t length_size = (p[21] & 3) + 1;
  if (length_size == 3) return false;
  list->track->info.nal_length_size = length_size;
  list->cursor = 23;
  for (uint32_t a = 0; a < p[22]; ++a) {
    if (list->length - list->cursor < 3) return false;
    // The low six bits are the NAL type, which becomes the kind of every unit in the array.
    const uint8_t type = p[list->cursor] & 0x3F;
    const uint16_t count = mp4_be16(p + list->cursor + 1);
    list->cursor += 3;
    if (!add_prefixed(list, count, type)) return false;
  }
  return list->cursor == list->length;
}

// The channel count here must match the one already taken from the sample entry, so the fixed
// audio fields have to be parsed first.
bool parse_dops(UnitList* list) {
  const uint8_t* p = list->payload;
  TrackInfo* info = &list->track->info;
  if (list->length < 11 || p[0] != 0 || p[1] == 0 || p[1] != info->channels) return false;
  const uint8_t channels = p[1];
  // A non-zero mapping family adds a stream count, a coupled count and one index per channel. Six
  // channels need 13 + 6 = 19 bytes; with 4 streams, 2 of them coupled, valid indexes are 0 to 5,
  // or 255 for a silent channel.
  if (p[10] != 0) {
    if (list->length != 13u + channels) return false;
    const uint8_t streams = p[11], coupled = p[12];
    if (streams == 0 || coupled > streams || streams + coupled > 255) return false;
    for (uint32_t i = 0; i < channels; ++i) {
      const uint8_t m = p[13 + i];
      if (m != 255 && m >= streams + coupled) return false;
    }
  } else if (channels > 2 || list->length != 11) {
    return false;
  }
  // Opus decodes on a 48 kHz clock, so this replaces the rate stated in the sample entry.
  info->sample_rate = 48000;
  return add_piece(list, 0, list->length, 0);
}

}  // namespace

// Reads identity, enabled flag, alternate group and display matrix. A matrix that cannot be
// represented only sets transform_unsupported and the track stays usable; a track ID of 0 fails
// the reader.
bool mp4_parse_tkhd(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  Mp4Track* track = entry_current_track(reader);
  if (track == nullptr || entry_parent_of(reader) != mp4_fourcc("trak")) return mp4_fail(reader, kReaderErrorMalformed);
  if (!mark_seen(reader, track, kSeenTkhd)) return false;
  const uint8_t version = p[0];
  if (version > 1 || length < (version == 0 ? 84u : 96u)) return mp4_fail(reader, kReaderErrorMalformed);
  // Version 1 widens two times and the duration from 4 to 8 bytes each, which moves the later
  // fields by 12. The track ID comes after the two times only, so it moves by 8.
  const uint32_t shift = version == 0 ? 0 : 12;
  TrackInfo* info = &track->info;
  info->track_id = mp4_be32(p + 12 + (version == 0 ? 0 : 8));
  info->enabled = (p[3] & 1) != 0 ? 1 : 0;
  info->alternate_group = mp4_be16(p + 34 + shift);
  // Takes the four entries of the 2x2 part; the word at offset 48 between them belongs to the
  // matrix's third column and is not read.
  const uint8_t a = matrix_class(mp4_be32(p + 40 + shift)), b = matrix_class(mp4_be32(p + 44 + shift));
  const uint8_t c = matrix_class(mp4_be32(p + 52 + shift)), d = matrix_class(mp4_be32(p + 56 + shift));
  const bool other = a == 2 || b == 2 || c == 2 || d == 2;
  const bool all_zero = !other && a == 0 && b == 0 && c == 0 && d == 0;
  // Accepts a pure diagonal (identity, mirror, half turn) or a pure anti-diagonal (quarter turns).
  // For example 0, 1, -1, 0 is stored as 0, 1, 255, 0. An all-zero matrix is tolerated as if
  // absent and leaves the stored values alone.
  if (!other && ((a != 0 && d != 0 && b == 0 && c == 0) || (a == 0 && d == 0 && b != 0 && c != 0))) {
    info->matrix_a = a;
    info->matrix_b = b;
    info->matrix_c = c;
    info->matrix_d = d;
    info->transform_unsupported = 0;
  } else {
    info->transform_unsupported = all_zero ? 0 : 1;
  }
  if (info->track_id == 0) return mp4_fail(reader, kReaderErrorInconsistentTables);
  return true;
}

// Reads timescale, language and duration. The timescale divides every later time conversion of the
// track, so 0 fails the reader.
bool mp4_parse_mdhd(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  Mp4Track* track = entry_current_track(reader);
  if (track == nullptr || entry_parent_of(reader) != mp4_fourcc("mdia")) return mp4_fail(reader, kReaderErrorMalformed);
  if (!mark_seen(reader, track, kSeenMdhd)) return false;
  const uint8_t version = p[0];
  if (version > 1 || length < (version == 0 ? 24u : 36u) || (mp4_be32(p) & 0xFFFFFF) != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  TrackInfo* info = &track->info;
  info->timescale = mp4_be32(p + (version == 0 ? 12 : 20));
  set_language(info, mp4_be16(p + (version == 0 ? 20 : 32)));
  const uint64_t duration = version == 0 ? mp4_be32(p + 16) : mp4_be64(p + 24);
  // All ones in the field's own width means the duration is not known; info->duration then keeps
  // its earlier value.
  const bool unknown = version == 0 ? duration == 0xFFFFFFFFull : duration == UINT64_MAX;
  if (info->timescale == 0) return mp4_fail(reader, kReaderErrorTimestamps);
  if (!unknown) {
    // The range check must come before the cast to signed. 180000 ticks at a timescale of 90000
    // become 20,000,000 units of 100 ns.
    if (duration > uint64_t(INT64_MAX) || !mp4_rescale_to_100ns(int64_t(duration), info->timescale, &info->duration)) {
      return mp4_fail(reader, kReaderErrorTimestamps);
    }
  }
  return true;
}

bool mp4_parse_hdlr(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  // QuickTime files carry a second handler box, for data, inside minf. It says nothing about the
  // track kind and must not count as a duplicate.
  if (entry_parent_of(reader) == mp4_fourcc("minf")) return true;
  Mp4Track* track = entry_current_track(reader);
  if (track == nullptr || entry_parent_of(reader) != mp4_fourcc("mdia")) return mp4_fail(reader, kReaderErrorMalformed);
  if (!mark_seen(reader, track, kSeenHdlr)) return false;
  if (length < 24 || mp4_be32(p) != 0) return mp4_fail(reader, kReaderErrorMalformed);
  TrackInfo* info = &track->info;
  info->handler = mp4_be32(p + 8);
  track->handler = info->handler;
  // Some writers put a length byte before the name instead of ending it with NUL.
  uint64_t start = 24;
  // The byte counts as a length only if it covers the rest of the box exactly: in a 37-byte
  // payload it must be 12.
  if (length - 24 >= 2 && p[24] == length - 25) start = 25;
  char name[32];
  uint32_t n = 0;
  // Control bytes are dropped and at most 31 bytes kept, which leaves room for the NUL.
  for (uint64_t i = start; i < length && p[i] != 0 && n < 31; ++i) {
    if (p[i] < 0x20 || p[i] == 0x7F) continue;
    name[n++] = char(p[i]);
  }
  // Never end inside a UTF-8 sequence.
  int64_t last = int64_t(n) - 1;
  while (last >= 0 && (uint8_t(name[last]) & 0xC0) == 0x80) --last;
  if (last < 0) {
    n = 0;
  } else {
    // Compares the length the lead byte promises with what was kept. If 31 bytes end with two
    // bytes of a three-byte character, its lead is at 29 and the name is cut to 29 bytes.
    const uint8_t lead = uint8_t(name[last]);
    if (lead >= 0xC0) {
      const uint32_t want = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (want != n - uint32_t(last)) n = uint32_t(last);
    }
  }
  std::memcpy(info->name, name, n);
  info->name[n] = '\0';
  // Chooses the track kind. An unknown handler is already stored in info by now, so a refused
  // track can still be described.
  switch (info->handler) {
    case mp4_fourcc("vide"): info->kind = kTrackVideo; break;
    case kSoun: info->kind = kTrackAudio; break;
    case mp4_fourcc("text"):
    case mp4_fourcc("sbtl"):
    case mp4_fourcc("subt"): info->kind = kTrackText; break;
    default:
      info->kind = kTrackNone;
      return mp4_refuse(reader, kReaderErrorUnsupported);
  }
  return true;
}

bool mp4_parse_stsd(Mp4Reader* reader, const uint8_t* p, uint64_t length, uint64_t position) {
  Mp4Track* track = entry_current_track(reader);
  if (track == nullptr || entry_parent_of(reader) != mp4_fourcc("stbl")) return mp4_fail(reader, kReaderErrorMalformed);
  if (!mark_seen(reader, track, kSeenStsd)) return false;
  // A track refused earlier still gets its sample entry type recorded, but its configuration is
  // not parsed, and the walk goes on.
  if (track->refusal != 0) {
    if (length >= 16) track->info.sample_entry = mp4_be32(p + 12);
    return true;
  }
  if (length < 4 || mp4_be32(p) != 0) return mp4_refuse(reader, kReaderErrorUnsupported);
  return mp4_parse_sample_entry(reader, track, p, length, position);
}

// Handles exactly one entry that fills the rest of the box: picks codec and class by type, reads
// the class's fixed fields, then walks the child boxes. `p` is the stsd payload and `position` its
// place in the medium.
bool mp4_parse_sample_entry(Mp4Reader* reader, Mp4Track* track, const uint8_t* p, uint64_t length,
                            uint64_t position) {
  TrackInfo* info = &track->info;
  if (length < 16) return mp4_refuse(reader, kReaderErrorUnsupported);
  const uint32_t type = mp4_be32(p + 12);
  info->sample_entry = type;
  if (mp4_be32(p + 4) != 1) return mp4_refuse(reader, kReaderErrorUnsupported);
  const uint8_t* e = p + 8;
  const uint64_t entry_size = mp4_be32(e);
  // The first test ties entry_size to the bytes really present, so later bounds can use entry_size
  // alone. The last field must name the first data reference.
  if (entry_size != length - 8 || entry_size < 16 || mp4_be16(e + 14) != 1) {
    return mp4_refuse(reader, kReaderErrorCodecConfig);
  }
  enum Class { kVisual, kAudio, kText } cls = kVisual;
  uint32_t config = 0;
  switch (type) {
    case mp4_fourcc("avc1"):
    case mp4_fourcc("avc3"): info->codec = kCodecH264; config = mp4_fourcc("avcC"); break;
    case mp4_fourcc("hvc1"):
    case mp4_fourcc("hev1"): info->codec = kCodecHevc; config = mp4_fourcc("hvcC"); break;
    case mp4_fourcc("av01"): info->codec = kCodecAv1; config = mp4_fourcc("av1C"); break;
    case mp4_fourcc("mp4a"): info->codec = kCodecAac; config = mp4_fourcc("esds"); cls = kAudio; break;
    case mp4_fourcc("Opus"): info->codec = kCodecOpus; config = mp4_fourcc("dOps"); cls = kAudio; break;
    case mp4_fourcc("ipcm"):
    case mp4_fourcc("fpcm"):
      info->codec = kCodecPcm;
      // Set before the child boxes are walked, because the pcmC check chooses its allowed sample
      // widths by pcm_float.
      info->pcm_float = type == mp4_fourcc("fpcm") ? 1 : 0;
      info->pcm_signed = info->pcm_float == 0 ? 1 : 0;
      config = mp4_fourcc("pcmC");
      cls = kAudio;
      break;
    case mp4_fourcc("sowt"):
    case mp4_fourcc("twos"):
      info->codec = kCodecPcm;
      info->pcm_little_endian = type == mp4_fourcc("sowt") ? 1 : 0;
      info->pcm_signed = 1;
      cls = kAudio;
      break;
    case mp4_fourcc("tx3g"):
    case mp4_fourcc("text"): info->codec = kCodecTimedText; cls = kText; break;
    default: return mp4_refuse(reader, kReaderErrorUnsupported);
  }
  // Size of the fixed part including the 8-byte box header; child boxes start right after it.
  const uint64_t minimum = cls == kVisual ? 86 : cls == kAudio ? 36 : 46;
  if (entry_size < minimum) return mp4_refuse(reader, kReaderErrorCodecConfig);
  if (cls == kVisual) {
    info->width = mp4_be16(e + 32);
    info->height = mp4_be16(e + 34);
    if (info->width == 0 || info->height == 0) return mp4_refuse(reader, kReaderErrorCodecConfig);
  } else if (cls == kAudio) {
    // A non-zero version marks a QuickTime sound entry with extra fields, which would shift the
    // child boxes.
    if (mp4_be16(e + 16) != 0) return mp4_refuse(reader, kReaderErrorUnsupported);
    info->channels = mp4_be16(e + 24);
    // The rate is 16.16 fixed point and only the integer half is read, so this field cannot
    // express more than 65535 Hz.
    info->sample_rate = mp4_be16(e + 32);
    if (info->channels == 0 || info->sample_rate == 0) return mp4_refuse(reader, kReaderErrorCodecConfig);
    // These two types have no configuration box, so the width comes from the entry itself: 16 bits
    // for both, or 8 bits for "twos" only.
    if (type == mp4_fourcc("sowt") || type == mp4_fourcc("twos")) {
      const uint16_t bits = mp4_be16(e + 26);
      if (bits != 16 && !(bits == 8 && type == mp4_fourcc("twos"))) {
        return mp4_refuse(reader, kReaderErrorUnsupported);
      }
      info->pcm_bits = uint8_t(bits);
    }
  }
  bool config_seen = false;
  if (type != mp4_fourcc("text")) {
    uint64_t at = minimum;
    while (at < entry_size) {
      const uint64_t left = entry_size - at;
      // QuickTime writers end the list with a 32-bit zero.
      if (left == 4 && mp4_be32(e + at) == 0) break;
      if (left < 8) return mp4_refuse(reader, kReaderErrorCodecConfig);
      const uint64_t size = mp4_be32(e + at);
      const uint32_t child = mp4_be32(e + at + 4);
      // A size below 8 would stall or misalign the walk, so 0 (to the end) and 1 (64-bit size) are
      // refused as well. Together with the upper bound this guarantees that `at` advances and
      // stops at entry_size.
      if (size < 8 || size > left) return mp4_refuse(reader, kReaderErrorCodecConfig);
      const uint8_t* c = e + at;
      // A protection scheme box means encrypted samples.
      if (child == mp4_fourcc("sinf")) return mp4_refuse(reader, kReaderErrorUnsupported);
      if (config != 0 && child == config) {
        if (config_seen) return mp4_refuse(reader, kReaderErrorCodecConfig);
        config_seen = true;
        // The medium position adds the 8 bytes before the entry, the child's offset in it and the
        // child's own header: a first audio child, at 36, has its payload at position + 52.
        if (!mp4_parse_codec_config(reader, track, child, c + 8, size - 8, position + 8 + at + 8)) return false;
      } else if (cls == kVisual) {
        // The first usable colour box wins; one of another type, such as an ICC profile, leaves
        // has_colour at 0 and a later box may still serve.
        if (child == mp4_fourcc("colr") && info->has_colour == 0 && size >= 18) {
          const uint32_t colour_type = mp4_be32(c + 8);
          if (colour_type == mp4_fourcc("nclx") || colour_type == mp4_fourcc("nclc")) {
            info->colour_primaries = mp4_be16(c + 12);
            info->transfer_characteristics = mp4_be16(c + 14);
            info->matrix_coefficients = mp4_be16(c + 16);
            info->has_colour = 1;
            // Only nclx has the range flag, in a byte after the three codes. Without it has_range
            // stays 0, so readers can tell "unknown" from "limited".
            if (colour_type == mp4_fourcc("nclx") && size >= 19) {
              info->has_range = 1;
              info->full_range = (c[18] & 0x80) != 0 ? 1 : 0;
            } else {
              info->has_range = 0;
              info->full_range = 0;
            }
          }
        } else if (child == mp4_fourcc("pasp") && size >= 16 && info->sar_num == 0) {
          const uint32_t h = mp4_be32(c + 8), v = mp4_be32(c + 12);
          // A ratio with a zero term is ignored, and since sar_num then stays 0 a later box can
          // still supply it.
          if (h != 0 && v != 0) {
            info->sar_num = h;
            info->sar_den = v;
          }
        } else if (child == mp4_fourcc("clli") && size >= 12) {
          info->max_cll = mp4_be16(c + 8);
          info->max_fall = mp4_be16(c + 10);
        } else if (child == mp4_fourcc("mdcv") && size >= 32) {
          // Only the presence is noted; the values are not read here.
          info->has_mastering_display = 1;
        }
      }
      at += size;
    }
  }
  // A number derived from the track's place in the reader, the first track getting 1; it is not
  // read from the file.
  info->sample_description_index = uint32_t(reader->current_track) + 1;
  // Types that set no `config` above, such as "sowt" or "tx3g", pass without one.
  if (config != 0 && !config_seen) return mp4_refuse(reader, kReaderErrorCodecConfig);
  return true;
}

// Validates one configuration payload and records where it lies. config_offset and config_size
// span the whole payload, while the units mark the pieces inside it.
bool mp4_parse_codec_config(Mp4Reader* reader, Mp4Track* track, uint32_t type, const uint8_t* payload,
                            uint64_t length, uint64_t position) {
  TrackInfo* info = &track->info;
  info->config_offset = position;
  info->config_size = length;
  UnitList list{track, payload, length, position, 0};
  switch (type) {
    case mp4_fourcc("pcmC"): {
      if (length < 6 || payload[0] != 0) return mp4_refuse(reader, kReaderErrorCodecConfig);
      const uint8_t bits = payload[5];
      const bool ok = info->pcm_float != 0 ? (bits == 32 || bits == 64)
                                           : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      if (!ok) return mp4_refuse(reader, kReaderErrorUnsupported);
      info->pcm_bits = bits;
      info->pcm_little_endian = payload[4] & 1;
      return true;
    }
    case mp4_fourcc("avcC"):
      return parse_avcc(&list) || mp4_refuse(reader, kReaderErrorCodecConfig);
    case mp4_fourcc("hvcC"):
      return parse_hvcc(&list) || mp4_refuse(reader, kReaderErrorCodecConfig);
    case mp4_fourcc("av1C"):
      // The first byte holds a marker bit and version 1. Whatever follows the four fixed bytes
      // becomes a single unit, and having none is allowed.
      if (length < 4 || payload[0] != 0x81 || (payload[3] & 0xE0) != 0) {
        return mp4_refuse(reader, kReaderErrorCodecConfig);
      }
      if (length > 4 && !add_piece(&list, 4, length - 4, 1)) return mp4_refuse(reader, kReaderErrorCodecConfig);
      return true;
    case mp4_fourcc("dOps"):
      return parse_dops(&list) || mp4_refuse(reader, kReaderErrorCodecConfig);
    case mp4_fourcc("esds"):
      if (parse_esds(&list)) return true;
      // Reads the mark parse_esds leaves in the cursor to tell an unsupported stream from a
      // damaged one.
      return mp4_refuse(reader, list.cursor == 1 ? kReaderErrorUnsupported : kReaderErrorCodecConfig);
    default:
      return true;
  }
}

// Accepts only roll-distance groups of sound tracks and keeps the furthest distance back. Other
// groupings are refused as unsupported, whereas sizes that do not add up fail the reader.
bool mp4_parse_sample_group(Mp4Reader* reader, uint32_t type, const uint8_t* p, uint64_t length) {
  if (length < 8) return mp4_fail(reader, kReaderErrorMalformed);
  Mp4Track* track = entry_current_track(reader);
  if (track == nullptr) return mp4_fail(reader, kReaderErrorMalformed);
  const uint8_t version = p[0];
  const uint32_t grouping = mp4_be32(p + 4);
  if (entry_parent_of(reader) != mp4_fourcc("stbl") || version > 1 || (mp4_be32(p) & 0xFFFFFF) != 0 ||
      track->handler != kSoun || (grouping != mp4_fourcc("roll") && grouping != mp4_fourcc("prol"))) {
    return mp4_refuse(reader, kReaderErrorUnsupported);
  }
  // The sample-to-group map is accepted unread: the distance is taken over all descriptions,
  // whichever samples use them.
  if (type == mp4_fourcc("sbgp")) return true;
  uint64_t at = 8;
  if (version == 1) {
    // Version 1 states a default entry length, which must be the 2 bytes of a roll distance.
    if (length < 12 || mp4_be32(p + 8) != 2) return mp4_refuse(reader, kReaderErrorUnsupported);
    at = 12;
  }
  if (length - at < 4) return mp4_fail(reader, kReaderErrorMalformed);
  const uint64_t count = mp4_be32(p + at);
  at += 4;
  // Computed in 64 bits, so a large count cannot wrap. A version 1 box with one entry is 12 + 4 +
  // 2 = 18 bytes.
  if (count * 2 != length - at) return mp4_fail(reader, kReaderErrorMalformed);
  for (uint64_t i = 0; i < count; ++i) {
    const int16_t roll = int16_t(mp4_be16(p + at + 2 * i));
    // Distances are signed and negative ones reach back: 0xFFFE is -2 and replaces -1, while a
    // larger value changes nothing.
    if (roll < track->info.roll_distance) track->info.roll_distance = roll;
  }
  return true;
}

}  // namespace media::input
