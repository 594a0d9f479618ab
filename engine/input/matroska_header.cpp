/*
 * Reads the head of a Matroska or WebM file through the caller's read callback and leaves timing,
 * tracks, chapters and seek positions in one MatroskaHeaderReader. The probe checks the EBML
 * header, then steps through the Segment's children up to the first Cluster; the matroska_read_
 * functions parse one element body whose place the caller already knows. Both paths use the same
 * parsers, which walk a byte range child by child and skip ids they do not handle. Broken child
 * structure in Info or Tracks fails the parse, while a number that does not read leaves the
 * field's earlier value. The reader must be initialised first, since the probe does not reset the
 * chapters.
 */
#include "engine/input/matroska_header.h"

#include <cstring>

namespace media::input {

namespace {

// Ids are written with their length marker bits, the form ebml_parse_element_header returns: 0x42
// is binary 01000010, so the marker in its second bit announces a two-byte id.
constexpr uint32_t kHeaderIdDocType = 0x4282;
constexpr uint32_t kHeaderIdEbmlReadVersion = 0x42F7;
constexpr uint32_t kHeaderIdMaxIdLength = 0x42F2;
constexpr uint32_t kHeaderIdMaxSizeLength = 0x42F3;
constexpr uint32_t kHeaderIdDocTypeVersion = 0x4287;
constexpr uint32_t kHeaderIdDocTypeReadVersion = 0x4285;
constexpr uint64_t kDocTypeReadVersionKnown = 4;
constexpr uint32_t kIdTimecodeScale = 0x2AD7B1;
constexpr uint32_t kIdDuration = 0x4489;
constexpr uint32_t kIdSeek = 0x4DBB;
constexpr uint32_t kIdSeekId = 0x53AB;
constexpr uint32_t kIdSeekPosition = 0x53AC;
constexpr uint32_t kIdTrackEntry = 0xAE;
constexpr uint32_t kIdTrackNumber = 0xD7;
constexpr uint32_t kIdTrackUid = 0x73C5;
constexpr uint32_t kIdTrackType = 0x83;
constexpr uint32_t kIdCodecId = 0x86;
constexpr uint32_t kIdLanguage = 0x22B59C;
constexpr uint32_t kIdLanguageBcp47 = 0x22B59D;
constexpr uint32_t kIdName = 0x536E;
constexpr uint32_t kIdFlagDefault = 0x88;
constexpr uint32_t kIdFlagEnabled = 0xB9;
constexpr uint32_t kIdDefaultDuration = 0x23E383;
constexpr uint32_t kIdCodecDelay = 0x56AA;
constexpr uint32_t kIdSeekPreRoll = 0x56BB;
constexpr uint32_t kIdCodecPrivate = 0x63A2;
constexpr uint32_t kIdContentEncodings = 0x6D80;
constexpr uint32_t kIdContentEncoding = 0x6240;
constexpr uint32_t kIdContentCompression = 0x5034;
constexpr uint32_t kIdContentEncryption = 0x5035;
constexpr uint32_t kIdVideo = 0xE0;
constexpr uint32_t kIdPixelWidth = 0xB0;
constexpr uint32_t kIdPixelHeight = 0xBA;
constexpr uint32_t kIdFlagInterlaced = 0x9A;
constexpr uint32_t kIdDisplayWidth = 0x54B0;
constexpr uint32_t kIdDisplayHeight = 0x54BA;
constexpr uint32_t kIdDisplayUnit = 0x54B2;
constexpr uint32_t kIdColour = 0x55B0;
constexpr uint32_t kIdMatrix = 0x55B1;
constexpr uint32_t kIdRange = 0x55B9;
constexpr uint32_t kIdTransfer = 0x55BA;
constexpr uint32_t kIdPrimaries = 0x55BB;
constexpr uint32_t kIdMaxCll = 0x55BC;
constexpr uint32_t kIdMaxFall = 0x55BD;
constexpr uint32_t kIdMastering = 0x55D0;
constexpr uint32_t kIdAudio = 0xE1;
constexpr uint32_t kIdSamplingFrequency = 0xB5;
constexpr uint32_t kIdChannels = 0x9F;
constexpr uint32_t kIdEditionEntry = 0x45B9;
constexpr uint32_t kIdChapterAtom = 0xB6;
constexpr uint32_t kIdChapterTimeStart = 0x91;
constexpr uint32_t kIdChapterFlagHidden = 0x98;
constexpr uint32_t kIdChapterDisplay = 0x80;
constexpr uint32_t kIdChapString = 0x85;

// Counts the position of the highest set bit: 0x42 misses mask 0x80 and meets 0x40, giving 2. The
// 9 for a zero byte lies above every limit the callers test, so they refuse it without a separate
// case.
uint32_t vint_length(uint8_t first) {
  uint32_t length = 1;
  for (uint8_t mask = 0x80; mask != 0 && (first & mask) == 0; mask >>= 1) ++length;
  return length;  // 9 for a first byte of 0
}

// The children of [begin, end): each header must read with a known size.
struct ChildWalk {
  MatroskaHeaderReader* reader;
  // Where the next child's header starts; walk_next moves it past the whole body, so a parser may
  // leave a body unread.
  uint64_t position;
  uint64_t end;
};

// 1 next child in `out`, 0 the range is done, -1 a child that does not read
// or has an unknown size.
int walk_next(ChildWalk* walk, EbmlElementHeader* out) {
  if (walk->position >= walk->end) return 0;
  // An unknown size would stretch to the end of the range and hide where the next sibling starts.
  // On failure the position stays put, so a further call meets the same child again.
  if (!ebml_read_element_header(walk->reader, walk->position, walk->end, out) || out->unknown_size != 0) return -1;
  // ebml_read_element_header has checked that the body ends within the range, so this neither
  // wraps nor passes the end. A header takes at least two bytes, so each step advances and the
  // walk terminates.
  walk->position = out->data + out->size;
  return 1;
}

// Reads a text body into `out` of `capacity` bytes. A body longer than the
// room also loses its last, possibly split, character.
bool read_text(MatroskaHeaderReader* reader, const EbmlElementHeader& e, char* out, uint64_t capacity) {
  // One byte is kept back for the terminator, so capacity must be at least 1.
  const uint64_t room = capacity - 1;
  const uint64_t n = e.size < room ? e.size : room;
  std::memset(out, 0, capacity);
  // A short read clears the partial bytes, so the caller finds an empty string rather than half a
  // text. An empty body skips the read and succeeds with an empty string.
  if (n > 0 && reader->read(reader->context, e.data, out, n) != n) {
    std::memset(out, 0, capacity);
    return false;
  }
  if (e.size > room) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), then drops their lead byte. With a
    // capacity of 16 and a 20-byte ASCII body, 15 bytes are read and 14 kept.
    uint64_t cut = n;
    while (cut > 0 && (uint8_t(out[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0) --cut;  // the byte that starts the last sequence
    std::memset(out + cut, 0, capacity - cut);
  }
  return true;
}

bool parse_colour(MatroskaHeaderReader* reader, const EbmlElementHeader& colour, MatroskaTrackEntry* entry) {
  // Set before the walk, so that even an empty Colour element counts as present.
  entry->colour_present = 1;
  ChildWalk walk{reader, colour.data, colour.data + colour.size};
  EbmlElementHeader e;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    uint64_t v = 0;
    if (e.id == kIdMastering) {
      // Only the presence of mastering data is noted; its values are not read here.
      if (e.size != 0) entry->mastering_present = 1;
      continue;
    }
    if (e.id != kIdMatrix && e.id != kIdRange && e.id != kIdTransfer && e.id != kIdPrimaries && e.id != kIdMaxCll &&
        e.id != kIdMaxFall) {
      continue;
    }
    if (!ebml_read_uint(reader, e, &v)) continue;
    if (e.id == kIdMaxCll || e.id == kIdMaxFall) {
      // Larger values are ignored rather than cut to 16 bits, where 65536 would turn into 0.
      if (v < 65536) (e.id == kIdMaxCll ? entry->max_cll : entry->max_fall) = uint16_t(v);
      continue;
    }
    // A code of 256 or more is dropped, and the field keeps the default from
    // matroska_track_entry_init.
    if (v >= 256) continue;
    if (e.id == kIdMatrix) entry->matrix = uint16_t(v);
    else if (e.id == kIdRange) entry->range = uint16_t(v);
    else if (e.id == kIdTransfer) entry->transfer = uint16_t(v);
    else entry->primaries = uint16_t(v);
  }
  return r == 0;
}

bool parse_video(MatroskaHeaderReader* reader, const EbmlElementHeader& video, MatroskaTrackEntry* entry) {
  ChildWalk walk{reader, video.data, video.data + video.size};
  EbmlElementHeader e;
  // Held in locals until the walk ends, because the unit may follow the width and height and
  // decides whether they are used at all.
  uint64_t display_w = 0, display_h = 0, unit = 0;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    uint64_t v = 0;
    switch (e.id) {
      case kIdPixelWidth:
        // Clamped instead of truncated: 0x100000000 would otherwise become a width of 0.
        if (ebml_read_uint(reader, e, &v)) entry->pixel_width = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
        break;
      case kIdPixelHeight:
        if (ebml_read_uint(reader, e, &v)) entry->pixel_height = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
        break;
      case kIdFlagInterlaced:
        if (ebml_read_uint(reader, e, &v)) entry->interlaced = v == 1 ? 1 : 0;
        break;
      case kIdDisplayWidth:
        if (ebml_read_uint(reader, e, &v)) display_w = v;
        break;
      case kIdDisplayHeight:
        if (ebml_read_uint(reader, e, &v)) display_h = v;
        break;
      case kIdDisplayUnit:
        if (ebml_read_uint(reader, e, &v)) unit = v;
        break;
      case kIdColour:
        // A broken Colour fails the video, then the track entry and the whole Tracks element; a
        // single unreadable value does not.
        if (!parse_colour(reader, e, entry)) return false;
        break;
      default:
        break;
    }
  }
  if (r < 0) return false;
  // Only a display size in pixels describes an aspect ratio the picture keeps.
  if (unit == 0 && display_w != 0 && display_h != 0 && display_w <= 0xFFFFFFFFu && display_h <= 0xFFFFFFFFu) {
    // Both are set or neither, so after a fresh init a width of 0 means that no usable display
    // size was given.
    entry->display_width = uint32_t(display_w);
    entry->display_height = uint32_t(display_h);
  }
  return true;
}

// Values that are missing or do not read leave the 8000 Hz and one channel set by
// matroska_track_entry_init. False means broken child structure, not a missing value.
bool parse_audio(MatroskaHeaderReader* reader, const EbmlElementHeader& audio, MatroskaTrackEntry* entry) {
  ChildWalk walk{reader, audio.data, audio.data + audio.size};
  EbmlElementHeader e;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    if (e.id == kIdSamplingFrequency) {
      double f = 0;
      if (ebml_read_float(reader, e, &f)) entry->sampling_frequency = f;
    } else if (e.id == kIdChannels) {
      uint64_t v = 0;
      if (ebml_read_uint(reader, e, &v)) entry->channels = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
    }
  }
  return r == 0;
}

// true when a ContentEncoding compresses or encrypts; read failures end the
// walk with what was found.
uint8_t parse_content_encodings(MatroskaHeaderReader* reader, const EbmlElementHeader& encodings) {
  ChildWalk walk{reader, encodings.data, encodings.data + encodings.size};
  EbmlElementHeader e;
  while (walk_next(&walk, &e) > 0) {
    if (e.id != kIdContentEncoding) continue;
    ChildWalk inner{reader, e.data, e.data + e.size};
    EbmlElementHeader c;
    while (walk_next(&inner, &c) > 0) {
      // The element's presence is enough; the algorithm is not looked at, so header stripping
      // counts as compression too.
      if (c.id == kIdContentCompression || c.id == kIdContentEncryption) return 1;
    }
  }
  return 0;
}

bool parse_track_entry(MatroskaHeaderReader* reader, const EbmlElementHeader& te, MatroskaTrackEntry* entry) {
  ChildWalk walk{reader, te.data, te.data + te.size};
  EbmlElementHeader e;
  // Lets the BCP 47 tag win in either order: it overwrites an earlier Language, and a later
  // Language is then passed over.
  bool have_bcp47 = false;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    uint64_t v = 0;
    switch (e.id) {
      case kIdTrackNumber:
        if (ebml_read_uint(reader, e, &v)) entry->number = v;
        break;
      case kIdTrackUid:
        if (ebml_read_uint(reader, e, &v)) entry->uid = v;
        break;
      case kIdTrackType:
        // Video (1), audio (2) and subtitles (17) are kept; other track types become 0, and the
        // entry still takes a slot.
        if (ebml_read_uint(reader, e, &v)) entry->type = (v == 1 || v == 2 || v == 17) ? uint8_t(v) : 0;
        break;
      case kIdCodecId:
        read_text(reader, e, entry->codec_id, sizeof(entry->codec_id));
        break;
      case kIdLanguage:
        if (!have_bcp47) read_text(reader, e, entry->language, sizeof(entry->language));
        break;
      case kIdLanguageBcp47:
        read_text(reader, e, entry->language, sizeof(entry->language));
        have_bcp47 = true;
        break;
      case kIdName:
        read_text(reader, e, entry->name, sizeof(entry->name));
        break;
      case kIdFlagDefault:
        if (ebml_read_uint(reader, e, &v)) entry->flag_default = v != 0;
        break;
      case kIdFlagEnabled:
        if (ebml_read_uint(reader, e, &v)) entry->flag_enabled = v != 0;
        break;
      case kIdDefaultDuration:
        // This, CodecDelay and SeekPreRoll stay in the file's nanoseconds, unlike chapter starts,
        // which are turned into 100 ns units.
        if (ebml_read_uint(reader, e, &v)) entry->default_duration = v;
        break;
      case kIdCodecDelay:
        if (ebml_read_uint(reader, e, &v)) entry->codec_delay = v;
        break;
      case kIdSeekPreRoll:
        if (ebml_read_uint(reader, e, &v)) entry->seek_pre_roll = v;
        break;
      case kIdCodecPrivate:
        // An oversized CodecPrivate fails the whole Tracks parse, not just this track.
        if (e.size > kMkvMaxCodecPrivate) return false;
        // Only the place and size of the bytes are recorded, so whoever needs them must read them
        // from the source.
        entry->codec_private_position = e.data;
        entry->codec_private_size = uint32_t(e.size);
        break;
      case kIdContentEncodings:
        entry->content_encoded = parse_content_encodings(reader, e);
        break;
      case kIdVideo:
        if (!parse_video(reader, e, entry)) return false;
        break;
      case kIdAudio:
        if (!parse_audio(reader, e, entry)) return false;
        break;
      default:
        break;
    }
  }
  return r == 0;
}

bool parse_tracks(MatroskaHeaderReader* reader, const EbmlElementHeader& tracks) {
  ChildWalk walk{reader, tracks.data, tracks.data + tracks.size};
  EbmlElementHeader e;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    // Entries beyond the table's room are passed over without an error and without a look inside.
    if (e.id != kIdTrackEntry || reader->track_count >= kMkvMaxTrackEntries) continue;
    MatroskaTrackEntry* entry = &reader->tracks[reader->track_count];
    // The slot may still hold values from an earlier parse or from an entry without a number, so
    // it goes back to the defaults first.
    matroska_track_entry_init(entry);
    if (!parse_track_entry(reader, e, entry)) return false;
    // An entry without a number leaves its slot to the next one.
    if (entry->number != 0) ++reader->track_count;
  }
  return r == 0;
}

bool parse_info(MatroskaHeaderReader* reader, const EbmlElementHeader& info) {
  ChildWalk walk{reader, info.data, info.data + info.size};
  EbmlElementHeader e;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    if (e.id == kIdTimecodeScale) {
      uint64_t v = 0;
      // A scale of 0 would make every duration 0, so the earlier scale is kept.
      if (ebml_read_uint(reader, e, &v) && v != 0) reader->timecode_scale = v;
    } else if (e.id == kIdDuration) {
      double d = 0;
      // Kept in raw ticks because the scale may come later in the element; work_out_duration
      // combines the two after the walk.
      if (ebml_read_float(reader, e, &d)) reader->duration_ticks = d;
    }
  }
  return r == 0;
}

// The scale is nanoseconds per tick and the result counts 100 ns units: a scale of 1,000,000 with
// 5000 ticks gives 50,000,000, which is 5 seconds.
void work_out_duration(MatroskaHeaderReader* reader) {
  reader->duration = 0;
  // Written as a negated comparison so that a NaN duration is caught as well as zero and negative
  // ones.
  if (!(reader->duration_ticks > 0.0)) return;
  const double d = double(reader->timecode_scale) * reader->duration_ticks / 100.0;
  // Durations beyond what 100 ns counts can hold are not meaningful.
  reader->duration = d < 9.2e18 ? uint64_t(d) : 0;
}

// Returns nothing because the index is only a hint: a broken one ends the walk, and the probe goes
// on. segment_data must be set before the call.
void parse_seek_head(MatroskaHeaderReader* reader, const EbmlElementHeader& head) {
  ChildWalk walk{reader, head.data, head.data + head.size};
  EbmlElementHeader e;
  while (walk_next(&walk, &e) > 0) {
    if (e.id != kIdSeek) continue;
    ChildWalk inner{reader, e.data, e.data + e.size};
    EbmlElementHeader c;
    uint64_t seek_id = 0, seek_pos = 0;
    bool have_id = false, have_pos = false;
    while (walk_next(&inner, &c) > 0) {
      // SeekID holds the raw id bytes; read as a big-endian number they keep the marker bits and
      // compare directly with the id constants.
      if (c.id == kIdSeekId) have_id = ebml_read_uint(reader, c, &seek_id);
      else if (c.id == kIdSeekPosition) have_pos = ebml_read_uint(reader, c, &seek_pos);
    }
    // Seek positions count from the start of the Segment's body: with segment_data 48, a position
    // of 1000 gives 1048 in the file. If several entries name Cues, the last one stands.
    if (have_id && have_pos && seek_id == kMkvIdCues) reader->cues_position = reader->segment_data + seek_pos;
  }
}

// Collects everything before taking a slot, because the hidden flag may follow the start and the
// title. Atoms nested in this one are not visited.
void parse_chapter_atom(MatroskaHeaderReader* reader, const EbmlElementHeader& atom) {
  ChildWalk walk{reader, atom.data, atom.data + atom.size};
  EbmlElementHeader e;
  uint64_t start = 0;
  bool have_start = false, hidden = false;
  char title[56] = {0};
  while (walk_next(&walk, &e) > 0) {
    uint64_t v = 0;
    if (e.id == kIdChapterTimeStart) {
      if (ebml_read_uint(reader, e, &v)) {
        start = v;
        have_start = true;
      }
    } else if (e.id == kIdChapterFlagHidden) {
      if (ebml_read_uint(reader, e, &v) && v != 0) hidden = true;
    } else if (e.id == kIdChapterDisplay && title[0] == 0) {
      ChildWalk inner{reader, e.data, e.data + e.size};
      EbmlElementHeader c;
      while (walk_next(&inner, &c) > 0) {
        if (c.id == kIdChapString) {
          read_text(reader, c, title, sizeof(title));
          break;
        }
      }
    }
  }
  // An atom without a start, a hidden one, or one beyond the table's room is dropped without an
  // error.
  if (!have_start || hidden || reader->chapter_count >= kMkvMaxChapters) return;
  MatroskaChapter* chapter = &reader->chapters[reader->chapter_count++];
  // Nanoseconds to 100 ns units: 1,500,000,000 becomes 15,000,000. After the division even the
  // largest 64-bit start fits the signed type.
  chapter->start = int64_t(start / 100);
  std::memcpy(chapter->title, title, sizeof(title));
}

void set_source(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t end) {
  reader->read = read;
  reader->context = context;
  // The limit is raised but not lowered here, so reading an element early in the file keeps the
  // larger limit a probe has set.
  if (reader->limit < end) reader->limit = end;
}

}  // namespace

// Sets the values that hold when a file leaves an element out: English, mono, 8000 Hz, default and
// enabled flags on. For the three colour codes, 2 means unspecified.
void matroska_track_entry_init(MatroskaTrackEntry* entry) {
  std::memset(static_cast<void*>(entry), 0, sizeof(*entry));
  std::memcpy(entry->language, "eng", 4);
  entry->channels = 1;
  entry->sampling_frequency = 8000.0;
  entry->flag_default = 1;
  entry->flag_enabled = 1;
  entry->primaries = 2;
  entry->transfer = 2;
  entry->matrix = 2;
}

void matroska_header_reader_init(MatroskaHeaderReader* reader) {
  std::memset(static_cast<void*>(reader), 0, sizeof(*reader));
  for (MatroskaTrackEntry& entry : reader->tracks) matroska_track_entry_init(&entry);
  // Nanoseconds per tick, so ticks are milliseconds until an Info element says otherwise.
  reader->timecode_scale = 1000000;
}

// Decodes an id and a size from memory and writes the outputs only on success. The bytes 1A 45 DF
// A3 9F give id 0x1A45DFA3, size 31 (0x9F without its marker bit) and a header length of 5.
bool ebml_parse_element_header(const uint8_t* bytes, uint64_t available, uint32_t* id, uint64_t* size,
                               uint32_t* header_length, uint8_t* unknown_size) {
  if (available < 2) return false;
  const uint32_t id_length = vint_length(bytes[0]);
  // The extra byte demanded here makes the first size byte readable on the next line.
  if (id_length > 4 || available < id_length + 1) return false;
  const uint32_t size_length = vint_length(bytes[id_length]);
  if (size_length > 8 || available < uint64_t(id_length) + size_length) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < id_length; ++i) v = (v << 8) | bytes[i];
  uint64_t s = bytes[id_length] & (0xFFu >> size_length);
  // All value bits set means unknown size, as in the single byte 0xFF. The first byte of an
  // eight-byte size has no value bits, so this starts out true and the seven bytes after it
  // decide.
  bool all_ones = s == (0xFFu >> size_length);
  for (uint32_t i = 1; i < size_length; ++i) {
    s = (s << 8) | bytes[id_length + i];
    all_ones = all_ones && bytes[id_length + i] == 0xFF;
  }
  *id = v;
  *size = s;
  *header_length = id_length + size_length;
  *unknown_size = all_ones ? 1 : 0;
  return true;
}

// Strips the marker as for a size: 0x40 0x02 gives 2 with length 2. An all-ones value comes back
// as a plain number, with no sign that it may mean unknown.
bool ebml_parse_vint(const uint8_t* bytes, uint64_t available, uint64_t* value, uint32_t* length) {
  if (available == 0 || bytes[0] == 0) return false;
  const uint32_t n = vint_length(bytes[0]);
  if (available < n) return false;
  uint64_t v = bytes[0] & (0xFFu >> n);
  for (uint32_t i = 1; i < n; ++i) v = (v << 8) | bytes[i];
  *value = v;
  *length = n;
  return true;
}

bool ebml_read_element_header(MatroskaHeaderReader* reader, uint64_t position, uint64_t end, EbmlElementHeader* out) {
  // Room for the longest header accepted: four id bytes and eight size bytes.
  uint8_t bytes[12];
  const uint64_t want = end > position ? (end - position < 12 ? end - position : 12) : 0;
  const uint64_t got = want > 0 ? reader->read(reader->context, position, bytes, want) : 0;
  uint32_t id = 0, header_length = 0;
  uint64_t size = 0;
  uint8_t unknown = 0;
  // A short read is fine as long as the header fits in it; a callback claiming more than was asked
  // for is refused, since those bytes would lie outside the buffer.
  if (got > want || !ebml_parse_element_header(bytes, got, &id, &size, &header_length, &unknown)) return false;
  out->id = id;
  out->data = position + header_length;
  out->unknown_size = unknown;
  if (out->data > end) return false;
  if (unknown != 0) {
    // An element of unknown size is taken to run to the end of the enclosing range.
    out->size = end - out->data;
    return true;
  }
  // Stored before the check, so a false return can leave a size in out that overruns the range.
  out->size = size;
  return size <= end - out->data;
}

// Big-endian: 01 F4 gives 500, and an empty body gives 0. On failure out is untouched, which lets
// callers keep their defaults.
bool ebml_read_uint(MatroskaHeaderReader* reader, const EbmlElementHeader& element, uint64_t* out) {
  if (element.size > 8) return false;
  uint8_t bytes[8];
  if (element.size > 0 && reader->read(reader->context, element.data, bytes, element.size) != element.size) {
    return false;
  }
  uint64_t v = 0;
  for (uint64_t i = 0; i < element.size; ++i) v = (v << 8) | bytes[i];
  *out = v;
  return true;
}

bool ebml_read_float(MatroskaHeaderReader* reader, const EbmlElementHeader& element, double* out) {
  // Unlike the integer reader, this refuses an empty body, so the caller's default stays.
  if (element.size != 4 && element.size != 8) return false;
  uint8_t bytes[8];
  if (reader->read(reader->context, element.data, bytes, element.size) != element.size) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < element.size; ++i) v = (v << 8) | bytes[i];
  if (element.size == 4) {
    // The bits are copied rather than converted: 44 7A 00 00 becomes the float 1000.0 and is then
    // widened.
    const uint32_t bits = uint32_t(v);
    float f;
    std::memcpy(&f, &bits, 4);
    *out = f;
  } else {
    std::memcpy(out, &v, 8);
  }
  return true;
}

bool ebml_header_versions_note(EbmlHeaderVersions* versions, uint32_t id, const uint8_t* body, uint64_t size) {
  uint64_t* field = id == kHeaderIdEbmlReadVersion      ? &versions->ebml_read_version
                    : id == kHeaderIdMaxIdLength        ? &versions->max_id_length
                    : id == kHeaderIdMaxSizeLength      ? &versions->max_size_length
                    : id == kHeaderIdDocTypeVersion     ? &versions->doc_type_version
                    : id == kHeaderIdDocTypeReadVersion ? &versions->doc_type_read_version
                                                        : nullptr;
  // Ids that are not version fields pass whatever their size, which is why the size is tested
  // after this.
  if (field == nullptr) return true;
  if (size > 8) return false;
  // An empty body stores 0, which ebml_header_versions_readable refuses for each of the five
  // fields.
  uint64_t v = 0;
  for (uint64_t i = 0; i < size; ++i) v = (v << 8) | body[i];
  *field = v;
  return true;
}

// The id and size limits of 4 and 8 match what ebml_parse_element_header can decode, so they must
// change together. A file of version 4 readable from 2 passes; one that needs version 5, or needs
// more than its own version, does not.
bool ebml_header_versions_readable(const EbmlHeaderVersions* v) {
  return v->ebml_read_version == 1 && v->max_id_length >= 1 && v->max_id_length <= 4 && v->max_size_length >= 1 &&
         v->max_size_length <= 8 && v->doc_type_read_version >= 1 &&
         v->doc_type_read_version <= kDocTypeReadVersionKnown && v->doc_type_read_version <= v->doc_type_version;
}

uint8_t matroska_probe_header(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t file_size) {
  reader->read = read;
  reader->context = context;
  reader->limit = file_size;
  reader->track_count = 0;
  reader->timecode_scale = 1000000;
  reader->segment_data = 0;
  reader->first_cluster = 0;
  reader->cues_position = 0;
  reader->duration_ticks = 0.0;
  reader->duration = 0;
  reader->is_webm = 0;
  reader->doc_type_read = 0;

  EbmlElementHeader ebml;
  // The header must sit at byte 0 and have a known size, because the Segment is looked for right
  // where it ends.
  if (!ebml_read_element_header(reader, 0, file_size, &ebml) || ebml.id != kEbmlIdHeader || ebml.unknown_size != 0) {
    return kMkvHeaderNotMatroska;
  }
  ChildWalk walk{reader, ebml.data, ebml.data + ebml.size};
  EbmlElementHeader e;
  EbmlHeaderVersions versions;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    if (e.id != kHeaderIdDocType) {
      uint8_t body[8] = {};
      const bool fits = e.size <= sizeof body;
      if (fits && reader->read(reader->context, e.data, body, e.size) != e.size) return kMkvHeaderMalformed;
      // A body over eight bytes is not read; the huge size makes the call fail if the id is a
      // version field and lets other long elements through.
      if (!ebml_header_versions_note(&versions, e.id, body, fits ? e.size : UINT64_MAX)) return kMkvHeaderMalformed;
      continue;
    }
    char doc_type[16];
    if (!read_text(reader, e, doc_type, sizeof(doc_type))) return kMkvHeaderMalformed;
    // A header without a DocType is not refused here; this flag staying 0 tells the caller.
    reader->doc_type_read = 1;
    if (std::strcmp(doc_type, "webm") == 0) reader->is_webm = 1;
    else if (std::strcmp(doc_type, "matroska") != 0) return kMkvHeaderNotMatroska;
  }
  if (r < 0) return kMkvHeaderMalformed;
  // Checked after the whole walk, since the version fields may come in any order and are compared
  // with each other.
  if (!ebml_header_versions_readable(&versions)) return kMkvHeaderUnknownVersion;

  EbmlElementHeader segment;
  const uint64_t after = ebml.data + ebml.size;
  // A file cut short keeps the Segment size its writer stated, so the size is
  // not held against the file's end here: what is missing shows up as a
  // child that does not read, which tells "ends early" from "malformed".
  if (!ebml_read_element_header(reader, after, UINT64_MAX, &segment) || segment.id != kMkvIdSegment) {
    return kMkvHeaderMalformed;
  }
  reader->segment_data = segment.data;
  // A Segment of unknown size, as live writers produce, is taken to end with the file.
  const uint64_t segment_end = segment.unknown_size != 0 ? file_size : segment.data + segment.size;
  uint64_t position = segment.data;
  while (position < segment_end) {
    EbmlElementHeader child;
    if (!ebml_read_element_header(reader, position, segment_end, &child)) {
      // Once tracks are known, a child that does not read just ends the walk, so a file cut short
      // can still be opened.
      if (reader->track_count > 0) break;
      return kMkvHeaderTruncated;
    }
    // Tested before the unknown-size refusal below, because a Cluster may have an unknown size.
    // The position kept is that of its header, not its data.
    if (child.id == kMkvIdCluster) {
      reader->first_cluster = position;
      break;
    }
    if (child.unknown_size != 0) return kMkvHeaderMalformed;
    if (child.id == kMkvIdInfo) {
      if (!parse_info(reader, child)) return kMkvHeaderMalformed;
    } else if (child.id == kMkvIdTracks) {
      // A later Tracks element replaces the earlier one instead of adding to it.
      reader->track_count = 0;
      if (!parse_tracks(reader, child)) return kMkvHeaderMalformed;
    } else if (child.id == kMkvIdSeekHead) {
      parse_seek_head(reader, child);
    }
    position = child.data + child.size;
  }
  // Done after the loop so that the final scale and duration are used, whichever came first.
  work_out_duration(reader);
  return reader->track_count > 0 ? kMkvHeaderOk : kMkvHeaderNoTracks;
}

// Takes the position and size of the element's body, without its header, as do the two readers
// below. The scale must already be set by the init or a probe, as Info may leave it out.
bool matroska_read_info(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                        uint64_t size) {
  set_source(reader, read, context, position + size);
  const EbmlElementHeader info{kMkvIdInfo, size, position, 0};
  const bool ok = parse_info(reader, info);
  // Runs even after a failed parse, so the duration agrees with the fields that were read.
  work_out_duration(reader);
  return ok;
}

bool matroska_read_tracks(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                          uint64_t size) {
  set_source(reader, read, context, position + size);
  // Starting from zero makes a repeated call replace the table.
  reader->track_count = 0;
  const EbmlElementHeader tracks{kMkvIdTracks, size, position, 0};
  return parse_tracks(reader, tracks);
}

bool matroska_read_chapters(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                            uint64_t size) {
  set_source(reader, read, context, position + size);
  reader->chapter_count = 0;
  ChildWalk walk{reader, position, position + size};
  EbmlElementHeader e;
  int r;
  while ((r = walk_next(&walk, &e)) > 0) {
    if (e.id != kIdEditionEntry) continue;
    ChildWalk atoms{reader, e.data, e.data + e.size};
    EbmlElementHeader a;
    while (walk_next(&atoms, &a) > 0) {
      if (a.id == kIdChapterAtom) parse_chapter_atom(reader, a);
    }
    // Only the first edition is used. A broken atom ends its walk, but the chapters already stored
    // stay and the call succeeds.
    return true;
  }
  // With no edition found, a range that reads through to its end is a success with zero chapters.
  return r == 0;
}

}  // namespace media::input
