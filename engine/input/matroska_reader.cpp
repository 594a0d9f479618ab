/*
 * Opens a Matroska or WebM source and reads everything in front of the first Cluster: the EBML
 * header, then Info, Tracks and Chapters. After matroska_open, repeated matroska_step calls drive
 * one state variable from header to segment to clusters, where matroska_clusters_step takes over.
 * Bytes arrive through matroska_lease_bytes, which answers null both while the source is busy and
 * after a failure, so a step saves its place only once an element is done and is simply called
 * again. Parsers for the large elements see a leased window through matroska_window_read. Failures
 * in these steps go through matroska_fail, which gives back both leases.
 */
#include "engine/input/matroska_reader.h"

#include <cstring>
#include <numeric>

#include "engine/input/matroska_index.h"

namespace media::input {

namespace {

constexpr uint64_t kReadAhead = 0x100000;        // slot 0 reads ahead up to 1 MiB
constexpr uint32_t kWindowShare = 8;              // and at most this share of the largest request
// Such an element is leased in one piece, so read_segment also holds it to the source's largest
// request.
constexpr uint64_t kMaxHeaderElement = 0x800000;  // Info, Tracks, Chapters
// Bounds the work of one read_segment call; reader->position carries the walk over to the next
// call.
constexpr uint32_t kElementsPerStep = 256;
constexpr uint32_t kIdDocType = 0x4282;

// Runs for the whole table at init and again just before a slot is filled, so track_from_entry
// only has to write the fields that differ from these defaults.
void track_init(MatroskaTrack* track) {
  track_info_construct_array(&track->info, 1);
  track->matroska_number = 0;
  track->default_duration = 0;
  track->codec_delay = 0;
  track->first_entry = kMkvNone;
  track->last_entry = kMkvNone;
  track->entry_count = 0;
  track->cursor = kMkvNone;
  track->last_emitted = kMkvNone;
  track->block_list = nullptr;
  track->keyframe_list = nullptr;
  track->keyframe_count = 0;
  track->frame_samples = 0;
  track->clock_base = 0;
  track->clock_samples = 0;
  track->clock_started = 0;
  track->output_enabled = 0;
  track->usable = 0;
  track->awaiting_entry = 1;
}

// Only resets the fields and does not release the ticket; a held lease must go through
// matroska_lease_clear or its ticket is lost.
void lease_empty(MatroskaLease* lease) {
  lease->position = 0;
  lease->length = 0;
  lease->ticket = platform::block_ticket_none();
  lease->view = platform::block_view_none();
  lease->holds = 0;
  lease->in_flight = 0;
}

// Compares by subtraction so that a huge position or length cannot wrap around. With offset 100
// and 50 bytes, position 120 and length 30 fit exactly (30 <= 50 - 20), and length 31 does not.
bool view_covers(const platform::BlockView& view, uint64_t position, uint64_t length) {
  return view.data != nullptr && position >= view.offset && position - view.offset <= view.bytes &&
         length <= view.bytes - (position - view.offset);
}

inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Adds {position, length, kind} when it lies inside the CodecPrivate.
bool add_unit(TrackInfo* info, uint64_t base, uint64_t cp_size, uint64_t offset, uint64_t length, uint8_t kind) {
  // A false return makes parse_codec_private fail, so an empty unit or a full unit table refuses
  // the whole track instead of dropping one unit.
  if (length == 0 || offset > cp_size || length > cp_size - offset || info->config_unit_count >= kMaxConfigUnits) {
    return false;
  }
  // `offset` counts from the start of the CodecPrivate; adding `base` turns it into a file
  // position that outlives the leased window.
  info->config_units[info->config_unit_count++] = ConfigUnit{base + offset, length, kind};
  return true;
}

// avcC, hvcC, av1C, AudioSpecificConfig or OpusHead; units are positions in
// the file, the bytes stay where they are.
bool parse_codec_private(TrackInfo* info, const uint8_t* cp, uint64_t size, uint64_t position) {
  info->config_unit_count = 0;
  switch (info->codec) {
    case kCodecH264: {
      if (size < 7 || cp[0] != 1) return false;
      // The field stores the prefix length minus one, so 3 means 4-byte NAL lengths and 0 means
      // 1-byte lengths.
      const uint32_t length_bits = cp[4] & 3;
      if (length_bits == 2) return false;  // a 3-byte length prefix does not exist
      info->nal_length_size = uint8_t(length_bits + 1);
      // Each parameter set is a 16-bit length followed by its bytes. The first length sits at 6;
      // for a set of 20 bytes the unit starts at 8 and the next length is read at 28.
      uint64_t at = 6;
      const uint32_t sps_count = cp[5] & 31;
      for (uint32_t i = 0; i < sps_count; ++i) {
        if (at + 2 > size) return false;
        const uint16_t n = be16(cp + at);
        if (!add_unit(info, position, size, at + 2, n, 7)) return false;
        at += 2 + uint64_t(n);
      }
      // The PPS count is a byte of its own behind the last SPS, so it must exist before it is
      // read.
      if (at >= size) return false;
      const uint32_t pps_count = cp[at++];
      for (uint32_t i = 0; i < pps_count; ++i) {
        if (at + 2 > size) return false;
        const uint16_t n = be16(cp + at);
        if (!add_unit(info, position, size, at + 2, n, 8)) return false;
        at += 2 + uint64_t(n);
      }
      // Bytes after the last PPS, such as the extension of the high profiles, are left unread and
      // do not refuse the track.
      return true;
    }
    case kCodecHevc: {
      if (size < 23 || cp[0] != 1) return false;
      const uint32_t length_bits = cp[21] & 3;
      if (length_bits == 2) return false;
      info->nal_length_size = uint8_t(length_bits + 1);
      // The fixed part is 23 bytes with the array count in its last one. Each array then has a
      // type byte, a 16-bit count and that many length-prefixed NAL units.
      uint64_t at = 23;
      const uint32_t arrays = cp[22];
      for (uint32_t a = 0; a < arrays; ++a) {
        if (at + 3 > size) return false;
        // The low six bits are the NAL unit type, which becomes the unit's kind; the bits above it
        // are flags.
        const uint8_t type = cp[at] & 63;
        const uint16_t count = be16(cp + at + 1);
        at += 3;
        for (uint32_t i = 0; i < count; ++i) {
          if (at + 2 > size) return false;
          const uint16_t n = be16(cp + at);
          if (!add_unit(info, position, size, at + 2, n, type)) return false;
          at += 2 + uint64_t(n);
        }
      }
      return true;
    }
    case kCodecAv1:
      // 0x81 is the marker bit together with version 1.
      if (size < 4 || cp[0] != 0x81) return false;
      // Exactly four bytes means a record without any OBUs, which is accepted with no unit;
      // anything behind them becomes a single unit.
      return size == 4 || add_unit(info, position, size, 4, size - 4, 1);
    case kCodecAac:
      if (size < 2 || size > 64) return false;
      return add_unit(info, position, size, 0, size, 5);
    case kCodecOpus:
      if (size < 19 || std::memcmp(cp, "OpusHead", 8) != 0 || cp[9] == 0) return false;
      // OpusHead overrides the channel count and rate taken from the track entry, since Opus
      // timing runs at 48 kHz whatever the input rate was.
      info->channels = cp[9];
      info->sample_rate = 48000;
      return add_unit(info, position, size, 0, size, 0);
    default:
      return false;
  }
}

// Names must match exactly except for AAC, where the prefix test also takes the longer forms that
// append a profile, such as A_AAC/MPEG4/LC.
uint8_t codec_from_id(const char* id) {
  if (std::strcmp(id, "V_MPEG4/ISO/AVC") == 0) return kCodecH264;
  if (std::strcmp(id, "V_MPEGH/ISO/HEVC") == 0) return kCodecHevc;
  if (std::strcmp(id, "V_AV1") == 0) return kCodecAv1;
  if (std::strncmp(id, "A_AAC", 5) == 0) return kCodecAac;
  if (std::strcmp(id, "A_OPUS") == 0) return kCodecOpus;
  if (std::strcmp(id, "S_TEXT/UTF8") == 0 || std::strcmp(id, "S_TEXT/WEBVTT") == 0) return kCodecText;
  if (std::strcmp(id, "S_TEXT/ASS") == 0 || std::strcmp(id, "S_TEXT/SSA") == 0 || std::strcmp(id, "S_ASS") == 0 ||
      std::strcmp(id, "S_SSA") == 0) {
    return kCodecSsa;
  }
  return kCodecNone;
}


// The track keeps its slot and its info, so callers can still see why it was refused; build_tracks
// reads the code when no track is usable.
void refuse(MatroskaTrack* track, uint8_t code, uint64_t position) {
  track->info.refusal = code;
  track->info.refusal_offset = position;
  track->usable = 0;
  track->output_enabled = 0;
}

// Fills one slot from a parsed entry. Every path ends either in refuse() or with usable set, and
// the general fields are written first so that a refused track still has its number, language and
// name.
void track_from_entry(MatroskaReader* reader, MatroskaTrack* track, const MatroskaTrackEntry& e,
                      const MatroskaWindow& window) {
  TrackInfo* info = &track->info;
  track->matroska_number = e.number;
  // A number that does not fit 32 bits gives track_id 0; matroska_number keeps the full value.
  info->track_id = e.number <= 0xFFFFFFFFu ? uint32_t(e.number) : 0;
  // Ten million ticks a second, which is the 100 ns unit used for the times below.
  info->timescale = 10000000;
  info->kind = e.type == 1 ? kTrackVideo : e.type == 2 ? kTrackAudio : e.type == 17 ? kTrackText : kTrackNone;

  uint32_t n = 0;
  // Keeps at most three letters, lowercased, and stops at a region suffix: "en-US" becomes "en"
  // and "ENG" becomes "eng". An empty language becomes "und".
  while (n < 3 && e.language[n] != 0 && e.language[n] != '-') {
    const char c = e.language[n];
    info->language[n] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    ++n;
  }
  info->language[n] = 0;
  if (n == 0) std::memcpy(info->language, "und", 4);

  // A name cut at 31 bytes must not end inside a character.
  const uint64_t name_length = std::strlen(e.name);
  if (name_length <= 31) {
    std::memcpy(info->name, e.name, name_length + 1);
  } else {
    std::memcpy(info->name, e.name, 31);
    uint32_t cut = 31;
    // A last byte with the high bit set belongs to a multi-byte character, and that character is
    // removed whole. With its lead byte at index 29 and its continuation at 30, the loop steps cut
    // to 30, the next line to 29, and 29 bytes remain.
    if ((uint8_t(info->name[30]) & 0x80) != 0) {
      while (cut > 0 && (uint8_t(info->name[cut - 1]) & 0xC0) == 0x80) --cut;
      if (cut > 0) --cut;
    }
    info->name[cut] = 0;
  }

  info->enabled = (e.flag_enabled != 0 && e.flag_default != 0) ? 1 : 0;
  // Still 0 when Info comes after Tracks; read_segment then fills it in once Info is read.
  info->duration = int64_t(reader->header.duration);
  // Nanoseconds to 100 ns units, rounding down: 41708333 becomes 417083.
  track->default_duration = e.default_duration / 100;
  // Capped at one second before the division, so the result is at most 10000000. A delay of
  // 6500000 ns gives 65000.
  track->codec_delay = (e.codec_delay < 1000000000u ? e.codec_delay : 1000000000u) / 100;

  // Refusals made here report the start of the Tracks body, not the single entry.
  const uint64_t at = window.position;
  if (e.number == 0 || info->kind == kTrackNone) return refuse(track, kReaderErrorUnsupported, at);
  info->codec = codec_from_id(e.codec_id);
  if (info->codec == kCodecNone || e.content_encoded != 0) return refuse(track, kReaderErrorUnsupported, at);

  if (info->kind == kTrackVideo) {
    // Width and height are stored in 16 bits, so larger values are refused rather than cut.
    if (e.pixel_width == 0 || e.pixel_height == 0 || e.pixel_width > 65535 || e.pixel_height > 65535) {
      return refuse(track, kReaderErrorCodecConfig, at);
    }
    info->width = uint16_t(e.pixel_width);
    info->height = uint16_t(e.pixel_height);
    // Derives the pixel shape from the stated display size. For 720x576 shown as 1024x576, 576 *
    // 1024 over 576 * 720 reduces to 64:45. Equal sizes, or a reduced ratio that does not fit 32
    // bits, leave the values track_init gave.
    if (e.display_width != 0 && (e.display_width != e.pixel_width || e.display_height != e.pixel_height)) {
      uint64_t num = uint64_t(e.pixel_height) * e.display_width;
      uint64_t den = uint64_t(e.display_height) * e.pixel_width;
      const uint64_t g = std::gcd(num, den);
      num /= g;
      den /= g;
      if (num <= 0xFFFFFFFFu && den <= 0xFFFFFFFFu) {
        info->sar_num = uint32_t(num);
        info->sar_den = uint32_t(den);
      }
    }
    if (e.colour_present != 0) {
      info->colour_primaries = e.primaries;
      info->transfer_characteristics = e.transfer;
      info->matrix_coefficients = e.matrix;
      // Code 2 means unspecified in all three fields, so colour counts as present only when at
      // least one of them says more.
      info->has_colour = (e.primaries != 2 || e.transfer != 2 || e.matrix != 2) ? 1 : 0;
      info->has_range = (e.range == 1 || e.range == 2) ? 1 : 0;
      info->full_range = e.range == 2 ? 1 : 0;
      info->max_cll = e.max_cll;
      info->max_fall = e.max_fall;
      info->has_mastering_display = e.mastering_present;
    }
  } else if (info->kind == kTrackAudio) {
    info->channels = uint16_t(e.channels < 255 ? e.channels : 255);
    // Adding a half rounds to the nearest integer. The range test has to come before the cast, as
    // converting an out-of-range double is undefined; a NaN fails both comparisons and ends as 0,
    // which is refused below.
    const double rate = e.sampling_frequency + 0.5;
    info->sample_rate = (rate > 0.0 && rate < 4294967295.0) ? uint32_t(rate) : 0;
    if (info->channels == 0 || info->sample_rate == 0) return refuse(track, kReaderErrorCodecConfig, at);
    // An AAC frame is taken as 1024 samples; 0 leaves the other codecs without a fixed frame size.
    track->frame_samples = info->codec == kCodecAac ? 1024 : 0;
  }

  // Text returns before the CodecPrivate checks, so a subtitle track is usable without any
  // configuration.
  if (info->codec == kCodecText || info->codec == kCodecSsa) {
    track->usable = 1;
    track->output_enabled = 0;  // text plays only when enabled
    return;
  }
  info->config_offset = e.codec_private_position;
  info->config_size = e.codec_private_size;
  const uint64_t cp = e.codec_private_position;
  const uint64_t cp_size = e.codec_private_size;
  // AV1's CodecPrivate is optional (its key frames carry the sequence
  // header); the decoder set-up reads it from the first one.
  if (cp_size == 0 && info->codec == kCodecAv1) {
    info->config_unit_count = 0;
    track->usable = 1;
    track->output_enabled = 1;
    return;
  }
  // The range tests must stay in front of the parse call: they prove that the CodecPrivate lies
  // inside the leased window before a pointer into it is formed.
  if (cp_size == 0 || cp < window.position || cp - window.position > window.length ||
      cp_size > window.length - (cp - window.position) ||
      !parse_codec_private(info, window.data + (cp - window.position), cp_size, cp)) {
    // The parser may have added some units before it failed; clearing the count keeps a half-read
    // configuration from being used.
    info->config_unit_count = 0;
    return refuse(track, kReaderErrorCodecConfig, at);
  }
  track->usable = 1;
  track->output_enabled = 1;
}

// Fills the track table from the Tracks body. One usable track is enough to go on; with none, the
// reader fails with the first refusal code found, or as unsupported when the table is empty.
bool build_tracks(MatroskaReader* reader, const MatroskaWindow& window) {
  MatroskaWindow w = window;
  if (!matroska_read_tracks(&reader->header, matroska_window_read, &w, window.position, window.length)) {
    return matroska_fail(reader, kReaderErrorMalformed, window.position);
  }
  reader->tracks_read = 1;
  for (uint32_t i = 0; i < reader->header.track_count; ++i) {
    // Tracks beyond the limit are counted but not stored, so the slots keep file order without
    // gaps.
    if (reader->track_count >= reader->max_tracks) {
      ++reader->tracks_skipped;
      continue;
    }
    MatroskaTrack* track = &reader->tracks[reader->track_count];
    track_init(track);
    // One-based: slot 0 gets 1.
    track->info.sample_description_index = reader->track_count + 1;
    track_from_entry(reader, track, reader->header.tracks[i], window);
    ++reader->track_count;
  }
  uint8_t first_refusal = 0;
  for (uint32_t i = 0; i < reader->track_count; ++i) {
    if (reader->tracks[i].usable != 0) return true;
    if (first_refusal == 0) first_refusal = reader->tracks[i].info.refusal;
  }
  return matroska_fail(reader, first_refusal != 0 ? first_refusal : uint8_t(kReaderErrorUnsupported), window.position);
}

// Tells apart the two meanings of a null from matroska_lease_bytes: the reader failed, or it has
// to wait, in which case lease_wait holds 1 for pending or 2 for a busy source.
ReaderStepResult lease_result(const MatroskaReader* reader) {
  return reader->state == kMkvStateFailed ? kStepFailed : ReaderStepResult(reader->lease_wait);
}

// Needs the whole EBML header and the Segment header within the first 4096 bytes. Nothing is
// stored in the reader until both are accepted, so a call that had to wait starts over from byte
// 0.
ReaderStepResult read_ebml_header(MatroskaReader* reader) {
  const uint64_t size = reader->source->size();
  const uint32_t n = uint32_t(size < 4096 ? size : 4096);
  if (n < 2) {
    matroska_fail(reader, kReaderErrorMalformed, 0);
    return kStepFailed;
  }
  const uint8_t* bytes = matroska_lease_bytes(reader, 0, 0, n);
  if (bytes == nullptr) return lease_result(reader);
  uint32_t id = 0, header_length = 0;
  uint64_t body = 0;
  uint8_t unknown = 0;
  if (!ebml_parse_element_header(bytes, n, &id, &body, &header_length, &unknown) || id != kEbmlIdHeader ||
      unknown != 0 || body > n - header_length) {
    matroska_fail(reader, kReaderErrorMalformed, 0);
    return kStepFailed;
  }
  if (body == 0) {
    matroska_fail(reader, kReaderErrorUnsupported, 0);
    return kStepFailed;
  }
  const uint64_t end = header_length + body;
  uint64_t at = header_length;
  bool doc_type_ok = false;
  EbmlHeaderVersions versions;
  while (at < end) {
    uint32_t child = 0, child_header = 0;
    uint64_t child_size = 0;
    uint8_t child_unknown = 0;
    // A child must end inside the header, which keeps `at` from passing `end` and the later
    // subtractions from wrapping.
    if (!ebml_parse_element_header(bytes + at, end - at, &child, &child_size, &child_header, &child_unknown) ||
        child_unknown != 0 || child_size > end - at - child_header) {
      matroska_fail(reader, kReaderErrorMalformed, at);
      return kStepFailed;
    }
    if (child == kIdDocType && child_size <= 15) {
      const char* text = reinterpret_cast<const char*>(bytes + at + child_header);
      // A DocType body may carry trailing zero bytes.
      uint64_t length = child_size;
      while (length > 0 && text[length - 1] == 0) --length;
      // After the zeros are trimmed, "webm" padded to six bytes has length 4 and matches. If
      // DocType occurs twice, the later one decides.
      doc_type_ok = (length == 8 && std::memcmp(text, "matroska", 8) == 0) ||
                    (length == 4 && std::memcmp(text, "webm", 4) == 0);
    } else if (!ebml_header_versions_note(&versions, child, bytes + at + child_header, child_size)) {
      matroska_fail(reader, kReaderErrorMalformed, at);
      return kStepFailed;
    }
    at += child_header + child_size;
  }
  if (!doc_type_ok || !ebml_header_versions_readable(&versions)) {
    matroska_fail(reader, kReaderErrorUnsupported, 0);
    return kStepFailed;
  }
  uint32_t segment = 0;
  uint64_t segment_size = 0;
  if (!ebml_parse_element_header(bytes + end, n - end, &segment, &segment_size, &header_length, &unknown) ||
      segment != kMkvIdSegment) {
    matroska_fail(reader, kReaderErrorMalformed, end);
    return kStepFailed;
  }
  reader->segment_data = end + header_length;
  reader->segment_end = size;
  // An unknown size, or one reaching past the file, leaves segment_end at the end of the file, so
  // a cut or still open recording can be read as far as it goes.
  if (unknown == 0 && segment_size <= size - reader->segment_data) {
    reader->segment_end = reader->segment_data + segment_size;
  }
  reader->header.segment_data = reader->segment_data;
  reader->position = reader->segment_data;
  reader->state = kMkvStateSegment;
  return kStepProgress;
}

// clusters_reached stays set from here on and is the condition under which matroska_enable_track
// works, well before the index is complete.
void enter_clusters(MatroskaReader* reader) {
  reader->state = kMkvStateClusters;
  reader->clusters_reached = 1;
}

// Walks the top-level elements up to the first Cluster. reader->position moves only after an
// element is fully handled, so a step that waits for bytes begins again at that element's header.
ReaderStepResult read_segment(MatroskaReader* reader) {
  for (uint32_t walked = 0; walked < kElementsPerStep; ++walked) {
    // The segment ended without any Cluster. The index is finished at once, empty, so that queries
    // needing a complete index still work.
    if (reader->position >= reader->segment_end) {
      if (reader->tracks_read == 0) {
        matroska_fail(reader, kReaderErrorMalformed, reader->position);
        return kStepFailed;
      }
      enter_clusters(reader);
      return matroska_finish_index(reader) ? kStepProgress : kStepFailed;
    }
    const uint64_t left = reader->segment_end - reader->position;
    // Twelve bytes hold the longest header, a 4-byte ID and an 8-byte size; near the end of the
    // segment fewer are asked for.
    const uint32_t want = uint32_t(left < 12 ? left : 12);
    const uint8_t* bytes = matroska_lease_bytes(reader, 0, reader->position, want);
    if (bytes == nullptr) return lease_result(reader);
    uint32_t id = 0, header_length = 0;
    uint64_t size = 0;
    uint8_t unknown = 0;
    // A Cluster may run past the end of a cut file: the cluster walk cuts
    // its size to the bytes that are there.
    if (!ebml_parse_element_header(bytes, want, &id, &size, &header_length, &unknown) ||
        (unknown != 0 && id != kMkvIdCluster) ||
        (unknown == 0 && id != kMkvIdCluster && size > reader->segment_end - reader->position - header_length) ||
        header_length > left) {
      matroska_fail(reader, kReaderErrorMalformed, reader->position);
      return kStepFailed;
    }
    if (id == kMkvIdCluster) {
      if (reader->tracks_read == 0) {
        matroska_fail(reader, kReaderErrorMalformed, reader->position);
        return kStepFailed;
      }
      // The position still points at the Cluster's own header, where the cluster walk takes over.
      enter_clusters(reader);
      return kStepProgress;
    }
    const uint64_t body = reader->position + header_length;
    if (id == kMkvIdInfo || id == kMkvIdTracks || id == kMkvIdChapters) {
      if (size > kMaxHeaderElement || size > reader->source->max_request()) {
        matroska_fail(reader, kReaderErrorLimits, reader->position);
        return kStepFailed;
      }
      const uint8_t* whole = nullptr;
      if (size > 0) {
        // This may replace the window in slot 0, after which `bytes` is invalid; only the values
        // already parsed from it may be used from here on.
        whole = matroska_lease_bytes(reader, 0, body, uint32_t(size));
        if (whole == nullptr) return lease_result(reader);
      }
      const MatroskaWindow window{whole, body, size};
      if (id == kMkvIdInfo) {
        MatroskaWindow w = window;
        if (!matroska_read_info(&reader->header, matroska_window_read, &w, body, size)) {
          matroska_fail(reader, kReaderErrorMalformed, reader->position);
          return kStepFailed;
        }
        // Tracks built before Info was read have duration 0 and get it now; a duration already set
        // is kept.
        for (uint32_t i = 0; i < reader->track_count; ++i) {
          if (reader->tracks[i].info.duration == 0) reader->tracks[i].info.duration = int64_t(reader->header.duration);
        }
      } else if (id == kMkvIdTracks) {
        // A second Tracks element fails the reader, as build_tracks would append its entries to
        // the filled table.
        if (reader->tracks_read != 0) {
          matroska_fail(reader, kReaderErrorMalformed, reader->position);
          return kStepFailed;
        }
        if (!build_tracks(reader, window)) return kStepFailed;
      } else if (reader->chapter_count == 0) {
        MatroskaWindow w = window;
        // A Chapters element that does not parse is only a missing menu.
        if (matroska_read_chapters(&reader->header, matroska_window_read, &w, body, size)) {
          reader->chapter_count = reader->header.chapter_count;
          std::memcpy(reader->chapters, reader->header.chapters, sizeof(MatroskaChapter) * reader->chapter_count);
        }
      }
    }
    // Elements of other kinds are skipped by their size without leasing their bodies. A header at
    // 1000 with 12 bytes and a body of 500 leads on to 1512.
    reader->position = body + size;
  }
  return kStepProgress;
}

}  // namespace

// Puts the reader in its unopened state. The null source is what matroska_open requires and what
// makes matroska_step fail; the limits set here are replaced by the options on open.
void matroska_reader_init(MatroskaReader* reader) {
  reader->source = nullptr;
  reader->max_tracks = 8;
  reader->work_buffer_bytes = 0x3000000;
  reader->epoch = 1;
  reader->first_epoch = 1;
  matroska_header_reader_init(&reader->header);
  for (MatroskaTrack& track : reader->tracks) track_init(&track);
  reader->track_count = 0;
  reader->tracks_skipped = 0;
  reader->work = nullptr;
  reader->work_bytes = 0;
  reader->work_used = 0;
  reader->index = nullptr;
  reader->entry_count = 0;
  reader->index_capacity = 0;
  reader->state = kMkvStateEbmlHeader;
  reader->clusters_reached = 0;
  reader->index_complete = 0;
  reader->tracks_read = 0;
  reader->segment_data = 0;
  reader->segment_end = 0;
  reader->position = 0;
  reader->bytes_requested = 0;
  reader->cluster_end = 0;
  reader->group_end = 0;
  reader->cluster_unknown_size = 0;
  reader->cluster_timecode = 0;
  reader->block_position = 0;
  reader->block_size = 0;
  reader->group_has_block = 0;
  reader->group_has_reference = 0;
  // Negative means that no duration has been stated; 0 would be a possible value.
  reader->block_duration = -1;
  lease_empty(&reader->lease[0]);
  lease_empty(&reader->lease[1]);
  reader->lease_wait = 1;
  reader->error = 0;
  reader->error_position = 0;
  reader->error_box = 0;
  std::memset(static_cast<void*>(reader->chapters), 0, sizeof(reader->chapters));
  reader->chapter_count = 0;
  reader->chosen = -1;
  reader->times_clamped = 0;
}

// Works once per init. Everything is checked, and the buffer allocated, before the first field is
// written, so a false return leaves the reader as it was.
bool matroska_open(MatroskaReader* reader, core::Arena* arena, platform::IBlockSource* source,
                   const ContainerOptions& options) {
  if (reader->source != nullptr || source == nullptr || arena == nullptr) return false;
  if (options.max_tracks < 1 || options.max_tracks > kMkvMaxTracks) return false;
  if (options.work_buffer_bytes < 4096 || arena->frozen != 0) return false;
  void* work = core::arena_alloc(arena, options.work_buffer_bytes, 64);
  if (work == nullptr) return false;
  reader->source = source;
  reader->max_tracks = options.max_tracks;
  reader->work_buffer_bytes = options.work_buffer_bytes;
  reader->epoch = options.first_epoch;
  reader->first_epoch = options.first_epoch;
  reader->work = static_cast<uint8_t*>(work);
  reader->work_bytes = options.work_buffer_bytes;
  reader->work_used = 0;
  reader->index = static_cast<MatroskaIndexEntry*>(work);
  // The index starts at the front of the work buffer and its capacity counts 40 bytes an entry: 48
  // MiB gives 1258291 entries. The cap keeps the count within 32 bits.
  const uint64_t capacity = options.work_buffer_bytes / 40;
  reader->index_capacity = uint32_t(capacity < 0xFFFFFFFEu ? capacity : 0xFFFFFFFEu);
  return true;
}

// Runs the current state once; a change of state takes effect on the next call. The failed state
// falls to the default case, so further calls keep answering kStepFailed.
ReaderStepResult matroska_step(MatroskaReader* reader, void* sink_context, SampleSink sink) {
  if (reader->source == nullptr) {
    reader->state = kMkvStateFailed;
    reader->error = kReaderErrorNotInitialised;
    return kStepFailed;
  }
  switch (reader->state) {
    case kMkvStateEbmlHeader: return read_ebml_header(reader);
    case kMkvStateSegment: return read_segment(reader);
    case kMkvStateClusters: return matroska_clusters_step(reader, sink_context, sink);
    default: return kStepFailed;
  }
}

// Gives back only the reader's own two leases. Those carried by sample records are returned
// through matroska_release_lease, which still works afterwards because the source pointer stays.
void matroska_close(MatroskaReader* reader) {
  matroska_lease_clear(reader, 0);
  matroska_lease_clear(reader, 1);
}

// Returns false so that callers can return it directly. Position 0 stands for "where the walk is"
// and is replaced by reader->position. Pointers from matroska_lease_bytes are dead after this
// call.
bool matroska_fail(MatroskaReader* reader, uint8_t code, uint64_t position) {
  reader->state = kMkvStateFailed;
  reader->error = code;
  reader->error_position = position != 0 ? position : reader->position;
  reader->error_box = 0;
  matroska_lease_clear(reader, 0);
  matroska_lease_clear(reader, 1);
  return false;
}

void matroska_lease_clear(MatroskaReader* reader, uint32_t slot) {
  MatroskaLease* lease = &reader->lease[slot];
  // `holds` is set from the moment of the request, so a lease still in flight is released as well.
  // The ticket has to be used before lease_empty wipes it.
  if (lease->holds != 0 && reader->source != nullptr) reader->source->release(lease->ticket);
  lease_empty(lease);
}

// Returns a pointer to `length` bytes at `position`, or null to wait or on failure. The pointer
// lasts until the slot is cleared, which a later call for a range outside the view also does.
const uint8_t* matroska_lease_bytes(MatroskaReader* reader, uint32_t slot, uint64_t position, uint32_t length) {
  platform::IBlockSource* source = reader->source;
  const uint64_t size = source->size();
  if (position > size || length > size - position) {
    matroska_fail(reader, kReaderErrorTruncated, position);
    return nullptr;
  }
  MatroskaLease* lease = &reader->lease[slot];
  // The first round uses the current view or starts a request; the second polls that request, so
  // one call makes at most one request.
  for (int round = 0; round < 2; ++round) {
    if (lease->in_flight != 0) {
      platform::BlockView view;
      const platform::BlockStatus status = source->poll(lease->ticket, &view);
      // The request stays in flight and is polled by the next call on this slot, even if that call
      // wants another range.
      if (status == platform::kBlockPending) {
        reader->lease_wait = 1;
        return nullptr;
      }
      // The view is checked against the range that was requested, which may be wider than what
      // this call needs.
      if (status != platform::kBlockReady || !view_covers(view, lease->position, lease->length)) {
        matroska_fail(reader, status != platform::kBlockReady ? kReaderErrorRead : kReaderErrorTruncated, position);
        return nullptr;
      }
      lease->view = view;
      lease->in_flight = 0;
    }
    if (lease->holds != 0 && lease->in_flight == 0 && view_covers(lease->view, position, length)) {
      return lease->view.data + (position - lease->view.offset);
    }
    if (round == 1) break;
    matroska_lease_clear(reader, slot);
    uint64_t want = length;
    if (slot == 0) {
      // An eighth of the largest request, not all of it: a source whose
      // views are exactly the range asked (HTTP) serves a window that long
      // from the blocks its read-ahead chain already holds, wherever it
      // starts, as the chain's blocks overlap by that much. A window of a
      // whole block fits no block but one started at its own position, so
      // every window the walker moved on to started a block anew (four to
      // five times the file over HTTP with 256 KiB blocks). Sources whose
      // views are whole blocks answer from the block either way.
      uint64_t ahead = size - position;
      // With a largest request of 256 KiB, a 12-byte header asks for 32 KiB. A body longer than
      // the read-ahead keeps its own length.
      if (ahead > source->max_request() / kWindowShare) ahead = source->max_request() / kWindowShare;
      if (ahead > kReadAhead) ahead = kReadAhead;
      if (ahead > want) want = ahead;
    }
    platform::BlockTicket ticket;
    const platform::BlockStatus status = source->request(position, uint32_t(want), &ticket);
    // The slot is already empty here, so the next call makes the request anew.
    if (status == platform::kBlockBusy) {
      reader->lease_wait = 2;
      return nullptr;
    }
    if (status != platform::kBlockPending) {
      matroska_fail(reader, status == platform::kBlockTooLong ? kReaderErrorLimits : kReaderErrorRead, position);
      return nullptr;
    }
    lease->position = position;
    lease->length = uint32_t(want);
    lease->ticket = ticket;
    lease->holds = 1;
    lease->in_flight = 1;
    // Counts what was asked for, read-ahead included, so a range requested twice counts twice.
    if (slot == 0) reader->bytes_requested += want;
    // A synchronous source has the bytes at once: poll right away instead
    // of costing the caller a step per lease.
  }
  reader->lease_wait = 1;
  return nullptr;
}

// Read callback over a leased window. It copies what lies inside and returns that count: for a
// window at 1000 of length 100, reading 20 bytes at 1090 gives 10. An empty window returns 0
// before its null data is touched.
uint64_t matroska_window_read(void* window, uint64_t position, void* destination, uint64_t count) {
  const auto* w = static_cast<const MatroskaWindow*>(window);
  if (position < w->position || position - w->position >= w->length) return 0;
  const uint64_t at = position - w->position;
  const uint64_t n = count < w->length - at ? count : w->length - at;
  std::memcpy(destination, w->data + at, n);
  return n;
}

bool matroska_release_lease(MatroskaReader* reader, const SampleRecord* record) {
  if (reader->source == nullptr || record == nullptr) return false;
  // Records from before a seek remain releasable, since a seek only raises the epoch. With
  // first_epoch 5 and epoch 7, records of 5 to 7 are accepted and others are turned away without
  // reaching the source.
  if (record->epoch < reader->first_epoch || record->epoch > reader->epoch) return false;
  return reader->source->release(platform::BlockTicket{record->lease_index, record->lease_generation});
}

bool matroska_can_seek(const MatroskaReader* reader) {
  return reader->index_complete != 0 && reader->state != kMkvStateFailed;
}

// Refused tracks are returned too, so check the refusal before use. The pointer leads into the
// reader itself, not to a copy.
TrackInfo* matroska_track(MatroskaReader* reader, uint32_t index) {
  return index < reader->track_count ? &reader->tracks[index].info : nullptr;
}

}  // namespace media::input
