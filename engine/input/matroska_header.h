// EBML primitives and the Matroska header reader. A Matroska or WebM file is
// a tree of EBML elements (ID, size, body). This reader turns the header
// elements (EBML header, Segment, Info, Tracks, the SeekHead's Cues position,
// the first edition's chapters) into plain records. It reads through a
// callback, so the probe runs it over a whole file and the streaming reader
// over one leased element at a time. It never allocates and never reads a
// block or a cluster.
//
// Threads: a header reader belongs to the call that drives it.
#pragma once
#include <cstdint>

namespace media::input {

inline constexpr uint32_t kEbmlIdHeader = 0x1A45DFA3;
inline constexpr uint32_t kMkvIdSegment = 0x18538067;
inline constexpr uint32_t kMkvIdInfo = 0x1549A966;
inline constexpr uint32_t kMkvIdTracks = 0x1654AE6B;
inline constexpr uint32_t kMkvIdSeekHead = 0x114D9B74;
inline constexpr uint32_t kMkvIdCluster = 0x1F43B675;
inline constexpr uint32_t kMkvIdCues = 0x1C53BB6B;
inline constexpr uint32_t kMkvIdTags = 0x1254C367;
inline constexpr uint32_t kMkvIdAttachments = 0x1941A469;
inline constexpr uint32_t kMkvIdChapters = 0x1043A770;

inline constexpr uint32_t kMkvMaxTrackEntries = 16;
inline constexpr uint32_t kMkvMaxChapters = 255;
inline constexpr uint64_t kMkvMaxCodecPrivate = 0x100000;

// Copies up to `count` bytes at `position` into `destination`; fewer than
// `count` means the readable range ends there.
using EbmlReadFn = uint64_t (*)(void* context, uint64_t position, void* destination, uint64_t count);

struct EbmlElementHeader {
  uint64_t id;    // as stored, length-indicator bits included
  uint64_t size;  // body bytes; for an unknown size, the bytes up to the enclosing end
  uint64_t data;  // position of the body
  uint8_t unknown_size;
};

struct MatroskaTrackEntry {
  uint64_t number;
  uint64_t uid;
  uint8_t type;  // 1 video, 2 audio, 17 subtitle, 0 anything else
  char codec_id[32];
  char language[8];
  char name[64];
  uint64_t codec_private_position;
  uint32_t codec_private_size;
  uint32_t pixel_width;
  uint32_t pixel_height;
  uint32_t channels;
  double sampling_frequency;
  uint8_t flag_default;
  uint8_t flag_enabled;
  uint8_t interlaced;
  uint8_t content_encoded;   // a ContentEncoding compresses or encrypts the frames
  uint64_t default_duration;  // nanoseconds
  uint64_t codec_delay;       // nanoseconds
  uint64_t seek_pre_roll;     // nanoseconds
  uint32_t display_width;     // 0 unless DisplayUnit is pixels and both sides are stated
  uint32_t display_height;
  uint16_t primaries;
  uint16_t transfer;
  uint16_t matrix;
  uint16_t range;
  uint16_t max_cll;
  uint16_t max_fall;
  uint8_t colour_present;
  uint8_t mastering_present;
};

struct MatroskaChapter {
  int64_t start;   // 100 ns
  char title[56];  // UTF-8, at most 55 bytes
};

struct MatroskaHeaderReader {
  EbmlReadFn read;
  void* context;
  uint64_t limit;  // end of the readable range
  MatroskaTrackEntry tracks[kMkvMaxTrackEntries];
  uint32_t track_count;
  uint64_t timecode_scale;  // nanoseconds per tick
  uint64_t segment_data;
  uint64_t first_cluster;
  uint64_t cues_position;  // from the SeekHead, 0 when unknown
  double duration_ticks;
  uint64_t duration;  // 100 ns
  uint8_t is_webm;
  uint8_t doc_type_read;  // the EBML header named its DocType
  MatroskaChapter chapters[kMkvMaxChapters];
  uint32_t chapter_count;
};

enum MatroskaHeaderResult : uint8_t {
  kMkvHeaderOk = 0,
  kMkvHeaderNotMatroska = 1,
  kMkvHeaderTruncated = 2,  // the file ends before its tracks
  kMkvHeaderMalformed = 3,
  kMkvHeaderNoTracks = 4,
  kMkvHeaderUnknownVersion = 5,  // a read version or size length beyond this reader's
};

// The EBML header's fields that say whether a reader may read the file, at
// their defaults until noted.
struct EbmlHeaderVersions {
  uint64_t ebml_read_version = 1;
  uint64_t max_id_length = 4;
  uint64_t max_size_length = 8;
  uint64_t doc_type_version = 1;
  uint64_t doc_type_read_version = 1;
};

// Notes one child of the EBML header (other ids are ignored) from its body
// bytes in memory; false for a number body longer than 8 bytes.
bool ebml_header_versions_note(EbmlHeaderVersions* versions, uint32_t id, const uint8_t* body, uint64_t size);
// True when this reader knows how to read what the header describes: EBML
// read version 1, ids of at most 4 bytes, sizes of at most 8, and a document
// read version of 1 to 4 that is no newer than the document's own version.
bool ebml_header_versions_readable(const EbmlHeaderVersions* versions);

// Every field zero or empty, every entry and chapter at its defaults,
// timecode scale 1,000,000.
void matroska_header_reader_init(MatroskaHeaderReader* reader);
// The entry defaults: language "eng", 1 channel, 8000 Hz, FlagDefault and
// FlagEnabled 1, colour code points 2, everything else 0.
void matroska_track_entry_init(MatroskaTrackEntry* entry);

// The element header at `position` inside [position, end), through the
// reader's callback. false when it does not read or does not fit.
bool ebml_read_element_header(MatroskaHeaderReader* reader, uint64_t position, uint64_t end, EbmlElementHeader* out);
// The same over bytes in memory (at least 2); checks no enclosing range.
bool ebml_parse_element_header(const uint8_t* bytes, uint64_t available, uint32_t* id, uint64_t* size,
                               uint32_t* header_length, uint8_t* unknown_size);
// One size-style vint (length bit removed, all ones not special). false for
// no bytes, a first byte 0 or too few bytes.
bool ebml_parse_vint(const uint8_t* bytes, uint64_t available, uint64_t* value, uint32_t* length);
// Big-endian unsigned body of at most 8 bytes (empty gives 0).
bool ebml_read_uint(MatroskaHeaderReader* reader, const EbmlElementHeader& element, uint64_t* out);
// IEEE single (widened) or double body, big-endian.
bool ebml_read_float(MatroskaHeaderReader* reader, const EbmlElementHeader& element, double* out);

// Reads the header of a whole file: MatroskaHeaderResult.
uint8_t matroska_probe_header(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t file_size);
// One Info body at [position, position + size); works out the duration in 100 ns.
bool matroska_read_info(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                        uint64_t size);
// Sets the track count to 0 and parses one Tracks body.
bool matroska_read_tracks(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                          uint64_t size);
// Sets the chapter count to 0 and parses one Chapters body (first edition only).
bool matroska_read_chapters(MatroskaHeaderReader* reader, EbmlReadFn read, void* context, uint64_t position,
                            uint64_t size);

}  // namespace media::input
