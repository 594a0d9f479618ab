/*
 * Tells what a media file holds and whether it would play, without decoding a frame. The entry
 * point checks the caller's record, then the first 400 bytes of the file choose a path by
 * signature: MP4 runs the streaming reader up to its first emission, Matroska parses the header
 * alone. Both paths fill one record per track with a description, a playable flag and a reason,
 * then derive the file's verdict and message from those records. The result is zeroed first, and
 * later branches take an empty reason or message to mean that nothing has been written yet. A
 * return of 0 means the file was examined, playable or not; 5 means it could not be opened or
 * memory ran out; 1 means bad arguments.
 */
#include "engine/input/media_probe.h"

#include <cstring>
#include <new>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/input/file_block_source.h"
#include "engine/input/matroska_header.h"
#include "engine/input/mp4_emit.h"
#include "engine/input/mp4_reader.h"
#include "engine/platform/files/files.h"
#include "engine/platform/mf/mf_decoders.h"
#include "engine/base/rbsp_reader.h"

namespace media::input {

namespace {

// Pays for the probe state, for what the block source takes at open and for the reader's work
// buffer, so it has to stay well above kProbeWorkBuffer: 28 - 16 leaves 12 MiB for the rest.
constexpr uint64_t kProbeArenaBytes = 0x1C00000;  // 28 MiB
constexpr uint64_t kProbeWorkBuffer = 0x1000000;  // 16 MiB
constexpr uint32_t kProbeMaxTracks = 16;
// One budget for both stepping loops of mp4_probe together, so a file whose reader makes no
// progress still ends the probe.
constexpr uint32_t kProbeMaxSteps = 1000000;
// A configured SPS longer than this is not read, and the track keeps the reason that its sequence
// parameters could not be read.
constexpr uint64_t kMaxSpsBytes = 512;
// Also the size of a stack buffer in matroska_probe. A longer H.264 configuration is passed over,
// and the verdict then rests on the codec table alone.
constexpr uint64_t kMaxMatroskaCodecPrivate = 4096;
constexpr uint64_t kInBandHeadBytes = 4096;

const char* const kCannotOpen = "the file cannot be opened (missing or unreadable)";
const char* const kOutOfMemory = "out of memory for the probe";
const char* const kNoAv1 = "AV1: no AV1 decoder on this system (Windows: the AV1 Video Extension)";

// Only regular files, opened without waiting: a named pipe given as the path
// would otherwise hold the caller until something writes into it.
std::FILE* probe_open_file(const char* path) {
  // An empty path is refused like a null one, so callers have a single failure to handle: a null
  // stream.
  if (path == nullptr || path[0] == 0) return nullptr;
  uint32_t os_error = 0;
  // The system's error code is dropped here; callers report each failed open with the same text.
  return platform::files_open_stream_read(path, &os_error);
}

void fourcc_text(uint32_t code, char out[5]) {
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first, at shifts 24, 16, 8 and 0: 0x61766331 gives 'a', 'v', 'c', '1'.
    const char c = char(code >> (24 - 8 * i));
    // The code comes from the file and goes into messages, so bytes outside printable ASCII become
    // '?'. A byte such as 0xA9 fails the test whether char is signed (negative) or unsigned (above
    // 0x7E).
    out[i] = (c >= 0x20 && c <= 0x7E) ? c : '?';
  }
  out[4] = 0;
}

void clear_result(MediaProbeResult* result) {
  // The size was set by the caller and has to survive the clearing, so it is saved and put back.
  const uint32_t size = result->struct_size;
  // Later code relies on these zeros: playable 0, kind 0, a track count of 0 and empty strings.
  std::memset(static_cast<void*>(result), 0, sizeof(*result));
  result->struct_size = size;
}

bool bytes_are(const uint8_t* b, uint64_t length, uint64_t at, const char* text) {
  const uint64_t n = std::strlen(text);
  // The length test comes first, so a short head gives false and memcmp does not read past it.
  return length >= at + n && std::memcmp(b + at, text, n) == 0;
}

// --- ISO BMFF ---------------------------------------------------------------

// {position, length} read whole through the block source, or 0.
uint64_t probe_read_range(platform::FileBlockSource* source, uint64_t position, uint64_t length, uint8_t* out,
                          uint64_t capacity) {
  // The request takes a 32-bit length, hence the last test. An empty range gives 0 as well, which
  // callers cannot tell from a failed read.
  if (length == 0 || length > capacity || length > 0xFFFFFFFFu) return 0;
  platform::BlockTicket ticket;
  // With another status there is taken to be no ticket, so this path returns without a release.
  if (source->request(position, uint32_t(length), &ticket) != platform::kBlockPending) return 0;
  platform::BlockView view;
  platform::BlockStatus status = platform::kBlockPending;
  // The probe waits here in place; the poll count bounds that wait, and running out of polls
  // counts as a failed read.
  for (uint32_t polls = 0; polls < 1000000 && status == platform::kBlockPending; ++polls) {
    status = source->poll(ticket, &view);
  }
  uint64_t got = 0;
  // The view may begin before the requested position, so the copy starts at the difference:
  // position 5000 in a view at offset 4096 starts 904 bytes in, and 904 + length has to fit in the
  // view. Testing position >= offset first keeps the subtraction from wrapping.
  if (status == platform::kBlockReady && view.data != nullptr && position >= view.offset &&
      position - view.offset + length <= view.bytes) {
    std::memcpy(out, view.data + (position - view.offset), length);
    got = length;
  }
  // Reached after failed reads too, so the ticket does not leak. It has to follow the copy,
  // because the view borrows memory held by the ticket.
  source->release(ticket);
  return got;
}

// The decoder's refusals of an HEVC stream that the first 23 bytes of its
// configuration record show (ISO/IEC 14496-15 8.3.3.1): true when it plays,
// else the reason is written. As the parameter-set parser: Main or Main 10,
// or a stream whose compatibility flags say it decodes as one (bits 1 and 2
// of general_profile_compatibility_flags), of profile space 0, 4:2:0, at
// most 10 bits.
bool hevc_record_plays(const uint8_t rec[23], const char* profile_name, MediaProbeTrack* d) {
  // Byte 1 packs the profile space (2 bits), the tier (1 bit) and the profile (5 bits): 0x22 is
  // space 0, high tier, profile 2. The mask 31 drops the tier, which plays no part in the verdict.
  const uint32_t space = rec[1] >> 6, profile = rec[1] & 31, chroma = rec[16] & 3, depth = 8 + (rec[17] & 7);
  const uint32_t compatibility = mp4_be32(rec + 2);
  if (chroma != 1 || depth > 10) {
    text_format_utf8(d->reason, sizeof(d->reason), "HEVC %s %u-bit is not decoded (4:2:0, 8- and 10-bit only)",
                     chroma_format_name(chroma), depth);
    return false;
  }
  // Flag 0 is the top bit of the 32, so flags 1 and 2 are 0x40000000 and 0x20000000, together
  // 0x60000000. A profile 3 stream with flags 0x70000000 therefore passes, though its profile
  // number is neither 1 nor 2.
  if (space != 0 || (profile != 1 && profile != 2 && (compatibility & 0x60000000u) == 0)) {
    text_format_utf8(d->reason, sizeof(d->reason), "HEVC %s profile is not decoded (Main and Main 10 only)",
                     profile_name);
    return false;
  }
  return true;
}

// The decoder's refusals of an AV1 stream that its configuration record
// shows (the AV1 codec configuration box: marker and version, seq_profile,
// then high_bitdepth, twelve_bit, mono_chrome and the subsampling flags):
// profile 0, 4:2:0 at 8 or 10 bits. True when it plays, else the reason is
// written. Without a record the sequence header in the first sample says.
bool av1_record_plays(const uint8_t* rec, uint64_t n, MediaProbeTrack* d) {
  // Callers pass 0 bytes when the record is absent or could not be read; neither case is a reason
  // to refuse the track.
  if (n < 4) return true;
  // 0x81 is the marker bit with version 1. The mask 0x3C covers twelve_bit, mono_chrome and both
  // subsampling flags, of which only the last two may be set. high_bitdepth (0x40) stays outside
  // the mask, so 0x0C (8 bits) and 0x4C (10 bits) both pass while 0x6C (12 bits) is refused.
  if (rec[0] != 0x81 || (rec[1] >> 5) != 0 || (rec[2] & 0x3C) != 0x0C) {
    const bool mono = (rec[2] & 0x10) != 0;
    // Turns the flags into the numbering of chroma_format_name: both directions subsampled is 1
    // (4:2:0), horizontal alone is 2 (4:2:2), neither is 3 (4:4:4).
    const uint32_t chroma = mono ? 0 : (rec[2] & 0x0C) == 0x0C ? 1 : (rec[2] & 0x0C) == 0x08 ? 2 : 3;
    // twelve_bit counts only together with high_bitdepth: 0x40 alone means 10 bits, 0x60 means 12.
    const uint32_t depth = (rec[2] & 0x40) == 0 ? 8 : (rec[2] & 0x20) != 0 ? 12 : 10;
    text_format_utf8(d->reason, sizeof(d->reason),
                     "AV1 profile %u, %s %u-bit is not decoded (profile 0, 4:2:0, 8- and 10-bit only)", rec[1] >> 5,
                     chroma_format_name(chroma), depth);
    return false;
  }
  return true;
}

// How the first picture of a stream whose SPS allows fields is coded.
enum FirstPicture { kPictureUnknown, kPictureFrame, kPictureField };

// The description and verdict of an H.264 track from its SPS, with the
// decoder's refusals in the order it meets them. `first` tells a stream that
// may code fields but codes frames (x264's fake interlacing: progressive
// pictures with field flags in their timing SEI), which is decoded.
void describe_h264(MediaProbeTrack* d, const uint8_t* sps, uint64_t length, bool* playable, FirstPicture first) {
  const H264SpsSummary s = h264_sps_probe(sps, length);
  // An unreadable SPS leaves the record and *playable as the caller set them, so the caller has to
  // have given both a value.
  if (s.valid == 0) return;
  // An SPS that merely allows fields is not yet interlaced: it takes MBAFF or a first picture
  // known to be a field. kPictureUnknown, which the Matroska path passes, therefore counts as
  // progressive.
  const bool interlaced = s.frame_mbs_only == 0 && (s.mbaff != 0 || first == kPictureField);
  // Written before the refusals, so a track that will not play is still described.
  text_format_utf8(d->description, sizeof(d->description), "H.264 %s, %s %u-bit, %s",
                   h264_profile_name(s.profile_idc), chroma_format_name(s.chroma_format_idc), s.luma_bit_depth,
                   interlaced ? "interlaced" : "progressive");
  *playable = false;
  if (s.chroma_format_idc != 1 || s.luma_bit_depth != 8 || s.chroma_bit_depth != s.luma_bit_depth) {
    text_format_utf8(d->reason, sizeof(d->reason), "H.264 %s %u-bit is not decoded (H.264 4:2:0 8-bit only)",
                     chroma_format_name(s.chroma_format_idc), s.luma_bit_depth);
  } else if (interlaced) {
    text_format_utf8(d->reason, sizeof(d->reason), "interlaced H.264 (fields or MBAFF) is not decoded");
  } else if (s.profile_idc != 66 && s.profile_idc != 77 && s.profile_idc != 88 && s.profile_idc != 100) {
    text_format_utf8(d->reason, sizeof(d->reason), "H.264 %s profile is not decoded", h264_profile_name(s.profile_idc));
  } else if (s.transform_bypass != 0) {
    text_format_utf8(d->reason, sizeof(d->reason), "lossless H.264 (transform bypass) is not decoded");
  } else if (s.scaling_matrix != 0) {
    text_format_utf8(d->reason, sizeof(d->reason), "H.264 with scaling matrices is not decoded");
  } else {
    *playable = true;
  }
}

// The channel count an AudioSpecificConfig states (ISO/IEC 14496-3
// 1.6.2.1: object type, frequency index, then channelConfiguration), or 0
// when it leaves the layout to a program config element or cannot be read.
// An mp4a entry says 2 channels whatever the stream carries.
// `object_type` gets the configuration's audio object type (0 unread).
uint32_t aac_config_channels(platform::FileBlockSource* source, const TrackInfo& t, uint32_t* object_type) {
  *object_type = 0;
  // The first unit of kind 5 with at least 2 bytes decides; later ones are not looked at.
  for (uint32_t i = 0; i < t.config_unit_count; ++i) {
    const ConfigUnit& u = t.config_units[i];
    if (u.kind != 5 || u.length < 2) continue;
    // Zeroed because a configuration of 2 to 4 bytes fills just the front, and the word built
    // below uses the full five.
    uint8_t b[5] = {};
    const uint64_t n = probe_read_range(source, u.position, u.length < 5 ? u.length : 5, b, sizeof(b));
    // The object type is still 0 here, and the caller takes 0 as unread, not as a reason to
    // refuse.
    if (n == 0) return 0;
    // The five bytes form a 40-bit word whose first stream bit is bit 39. Bytes 12 10 (hex) read
    // 00010 0100 0010: object type 2, frequency index 4, channel configuration 2.
    const uint64_t bits = uint64_t(b[0]) << 32 | uint64_t(b[1]) << 24 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 8 | b[4];
    *object_type = (bits >> 35) == 31 ? 32 + uint32_t((bits >> 29) & 63) : uint32_t(bits >> 35);
    // `at` counts the stream bits consumed so far. Type 42, for example, is written as 31 followed
    // by 10, and the frequency index then starts at bit 11.
    uint32_t at = (bits >> 35) == 31 ? 11 : 5;  // an escaped object type takes 6 more bits
    at += ((bits >> (36 - at)) & 15) == 15 ? 28 : 4;  // an explicit frequency takes 24 more
    // Refuses a configuration that ends before its channel field. It also keeps the shift below
    // from going negative: n is at most 5, so `at` is at most 36 from here on, while an escaped
    // type with an explicit frequency would reach 39.
    if (uint64_t(at + 4) > n * 8) return 0;
    // The coded value is not the count itself: 7 stands for 8 channels. Where the table holds 0,
    // the caller keeps the channel count of the sample entry.
    static const uint8_t kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
    return kChannels[(bits >> (36 - at)) & 15];
  }
  return 0;
}

// The sample description count of the 'stsd' box a track was refused in;
// 0 when the refusal was elsewhere or the box does not read.
uint32_t stsd_entry_count(platform::FileBlockSource* source, const TrackInfo& t) {
  // The refusal offset points at an 'stsd' box only when that box is named as the place of the
  // refusal.
  if (t.refusal_box != mp4_fourcc("stsd")) return 0;
  uint8_t head[16];
  if (probe_read_range(source, t.refusal_offset, sizeof head, head, sizeof head) != sizeof head) return 0;
  // Checks that the offset really leads to the box before its count is believed. A size field
  // below 16 gives 0, which includes the value 1 that announces a 64-bit size.
  if (mp4_be32(head) < sizeof head || mp4_be32(head + 4) != mp4_fourcc("stsd")) return 0;
  // Bytes 0-7 are size and type, 8-11 version and flags, 12-15 the entry count.
  return mp4_be32(head + 12);
}

// The first bytes of the track's first sync sample, where decoding starts:
// their count in `head`, or 0.
uint64_t first_sync_head(platform::FileBlockSource* source, Mp4Reader* reader, uint32_t index, uint8_t* head,
                         uint64_t capacity) {
  // A negative index (no sync sample found) falls back to sample 0 in the call below.
  const int32_t sync = mp4_sync_sample_index(reader, index, 0);
  SampleLocation where{};
  if (!mp4_sample_info(reader, index, sync > 0 ? uint32_t(sync) : 0, &where)) return 0;
  // The sample is cut to the buffer, so the last unit in `head` may be incomplete; next_h264_unit
  // checks each length against what was read.
  const uint64_t size = where.size < capacity ? where.size : capacity;
  return probe_read_range(source, where.position, size, head, capacity);
}

// The next NAL unit of a length-prefixed access unit at or after *at whose
// type is `type` (or, with `type` 0, a slice: 1 or 5): its start and
// length, false when there is none in what was read.
bool next_h264_unit(const uint8_t* au, uint64_t size, uint32_t length_size, uint32_t type, uint64_t* at,
                    uint64_t* start, uint64_t* length) {
  // Without a usable length size the units cannot be told apart. At most 4 bytes are joined, so
  // the length fits in 32 bits.
  if (length_size == 0 || length_size > 4) return false;
  while (*at + length_size <= size) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < length_size; ++i) n = (n << 8) | au[*at + i];
    *at += length_size;
    // A zero length or one that runs past the bytes read ends the search. Since *at is not above
    // size here, the subtraction cannot wrap.
    if (n == 0 || n > size - *at) return false;
    // The low five bits of the unit's first byte are its type; the check above ensures that this
    // byte exists.
    const uint32_t kind = au[*at] & 0x1F;
    *start = *at;
    *length = n;
    *at += n;
    // *at is already past the unit, so another call goes on with the next one. With 4-byte
    // lengths, 00 00 00 02 09 F0 gives start 4, length 2 and *at 6, of type 9.
    if (type != 0 ? kind == type : (kind == 1 || kind == 5)) return true;
  }
  return false;
}

// The first sequence parameter set of the first sync sample, for a
// configuration that leaves the sets to the access units ('avc3'): its
// length in `sps`, or 0. The sets lead the access unit.
uint64_t in_band_sps(const uint8_t* head, uint64_t size, const TrackInfo& t, uint8_t* sps, uint64_t capacity) {
  uint64_t at = 0, start = 0, n = 0;
  // Type 7 is the sequence parameter set. One that does not fit in the buffer is treated as
  // absent, not cut.
  if (!next_h264_unit(head, size, t.nal_length_size, 7, &at, &start, &n) || n > capacity) return 0;
  std::memcpy(sps, head + start, n);
  return n;
}

// field_pic_flag of the first slice (7.3.3), for a stream whose SPS allows
// field coding.
FirstPicture first_picture(const uint8_t* head, uint64_t size, const TrackInfo& t, const H264SpsSummary& s) {
  uint64_t at = 0, start = 0, n = 0;
  // Without the width of frame_num the flag behind it cannot be found, and a one-byte unit holds
  // only its header. The search starts again at the head of the sample, stepping over the
  // parameter sets.
  if (s.log2_max_frame_num == 0 || !next_h264_unit(head, size, t.nal_length_size, 0, &at, &start, &n) || n < 2) {
    return kPictureUnknown;
  }
  video::RbspReader r;
  // Skips the one-byte NAL header; the slice header follows it.
  video::rbsp_reader_init(&r, head + start + 1, n - 1);
  video::rbsp_read_ue(&r);  // first_mb_in_slice
  video::rbsp_read_ue(&r);  // slice_type
  video::rbsp_read_ue(&r);  // pic_parameter_set_id
  // colour_plane_id, 2 bits, is present only in streams with separately coded colour planes;
  // leaving it unread would shift the fields behind it.
  if (s.separate_colour_plane != 0) video::rbsp_read_bits(&r, 2);
  video::rbsp_read_bits(&r, s.log2_max_frame_num);
  // The flag is coded only when frame_mbs_only_flag is 0, which the caller has checked. With
  // frames-only video this bit would belong to another field.
  const uint32_t field = video::rbsp_read_bits(&r, 1);
  // One test after the last read is enough, as the reader's ok flag covers the reads before it.
  if (r.ok == 0) return kPictureUnknown;
  return field != 0 ? kPictureField : kPictureFrame;
}

// Fills one track record in stages: common fields first, then refused tracks, then text, sound and
// pictures, each stage returning on its own. playable starts at 0 and is set only where a branch
// accepts the stream. The block source has to be open still, because configuration records and
// sample bytes are read through it.
void mp4_describe_track(platform::FileBlockSource* source, Mp4Reader* reader, uint32_t index, const TrackInfo& t,
                        MediaProbeTrack* d) {
  d->track_id = t.track_id;
  d->width = t.width;
  d->height = t.height;
  d->channels = t.channels;
  d->sample_rate = t.sample_rate;
  d->duration = t.duration;
  d->kind = (t.kind >= 1 && t.kind <= 3) ? t.kind : 0;
  char code[5];
  // A track without a sample entry is shown by its handler code instead.
  fourcc_text(t.sample_entry != 0 ? t.sample_entry : t.handler, code);
  std::memcpy(d->type_code, code, 5);
  std::memcpy(d->language, t.language[0] != 0 ? t.language : "und", 4);
  // Ends the string even when the reader's four bytes carry no terminator; "und" stands in for an
  // empty language.
  d->language[3] = 0;
  d->playable = 0;
  // The tests below go from general to specific: no media kind at all, then a known codec whose
  // tables the reader refused, then entries without a codec, where encryption and multiple
  // descriptions are tried before the codec is called unsupported.
  if (t.refusal != 0) {
    text_format_utf8(d->description, sizeof(d->description), "'%s' track", code);
    char box[5];
    fourcc_text(t.refusal_box, box);
    if (t.kind == kTrackNone) {
      char handler[5];
      fourcc_text(t.handler, handler);
      text_format_utf8(d->reason, sizeof(d->reason), "not a picture, sound or text track (handler '%s')", handler);
    } else if (t.codec != kCodecNone) {
      text_format_utf8(d->reason, sizeof(d->reason), "refused by the MP4 reader: %s in '%s' at byte %llu",
                       mp4_refusal_name(t.refusal), box, static_cast<unsigned long long>(t.refusal_offset));
    } else if (t.sample_entry == mp4_fourcc("encv") || t.sample_entry == mp4_fourcc("enca")) {
      text_format_utf8(d->reason, sizeof(d->reason), "encrypted ('%s'): protected tracks are not played", code);
    } else if (const uint32_t descriptions = stsd_entry_count(source, t); descriptions > 1) {
      text_format_utf8(d->reason, sizeof(d->reason), "'stsd' holds %u sample descriptions: only one is read",
                       descriptions);
    } else {
      text_format_utf8(d->reason, sizeof(d->reason), "codec '%s' is not supported", code);
    }
    return;
  }
  if (t.kind == kTrackText) {
    text_format_utf8(d->description, sizeof(d->description), "%s",
                     t.codec == kCodecSsa ? "ASS/SSA text" : t.codec == kCodecText ? "text" : "timed text");
    d->playable = 1;
    return;
  }
  if (t.kind == kTrackAudio) {
    if (t.codec == kCodecAac) {
      uint32_t object_type = 0;
      const uint32_t stated = aac_config_channels(source, t, &object_type);
      // A stated layout wins over the sample entry, and the 6-channel limit below is applied to
      // the result.
      if (stated != 0) d->channels = stated;
      text_format_utf8(d->description, sizeof(d->description), "AAC, %u ch, %u Hz", d->channels, t.sample_rate);
      if (object_type != 0 && object_type != 2) {
        // The decoder takes the low-complexity object type (2) alone; HE-AAC
        // comes as 2 with its extension signalled inside the stream.
        text_format_utf8(d->reason, sizeof(d->reason), "AAC object type %u%s is not decoded (AAC LC only)", object_type,
                         object_type == 42 ? " (xHE-AAC, USAC)" : "");
      } else if (d->channels <= 6) {
        d->playable = 1;
      } else {
        text_format_utf8(d->reason, sizeof(d->reason), "AAC with %u channels: Windows' AAC decoder takes 6 at most",
                         d->channels);
      }
    } else if (t.codec == kCodecPcm) {
      text_format_utf8(d->description, sizeof(d->description), "PCM %u-bit, %u ch, %u Hz", t.pcm_bits, t.channels,
                       t.sample_rate);
      // The track is playable, yet mp4_probe counts only 'mp4a' and 'Opus' as sound, so PCM alone
      // does not make a file playable.
      d->playable = 1;
    } else if (t.codec == kCodecOpus) {
      text_format_utf8(d->description, sizeof(d->description), "Opus, %u ch", t.channels);
      if (t.channels <= 2) d->playable = 1;
      else text_format_utf8(d->reason, sizeof(d->reason), "Opus with %u channels: mono and stereo only", t.channels);
    } else {
      text_format_utf8(d->description, sizeof(d->description), "audio '%s'", code);
      text_format_utf8(d->reason, sizeof(d->reason), "audio codec '%s' is not supported", code);
    }
    return;
  }
  if (t.kind == kTrackVideo) {
    if (t.codec == kCodecH264) {
      text_format_utf8(d->description, sizeof(d->description), "H.264");
      // Set in advance for the paths that find no valid SPS; it is cleared once one has been
      // parsed.
      text_format_utf8(d->reason, sizeof(d->reason), "H.264 sequence parameters could not be read");
      uint8_t sps[kMaxSpsBytes];
      uint64_t n = 0;
      bool configured = false;
      for (uint32_t i = 0; i < t.config_unit_count; ++i) {
        const ConfigUnit& u = t.config_units[i];
        if (u.kind != 7) continue;
        // With n 0 the buffer stays unfilled, which is harmless because h264_sps_probe returns
        // before reading anything below 4 bytes.
        n = u.length <= kMaxSpsBytes ? probe_read_range(source, u.position, u.length, sps, sizeof(sps)) : 0;
        // Set even when the read failed: the in-band search is meant for tracks whose
        // configuration names no SPS at all.
        configured = true;
        break;
      }
      uint8_t head[kInBandHeadBytes];
      uint64_t head_size = 0;
      const H264SpsSummary configured_sps = h264_sps_probe(sps, n);
      // The sample is read only where it can matter: to find an SPS the configuration lacks, or to
      // see whether a stream that allows fields really uses them.
      if (!configured || (configured_sps.valid != 0 && configured_sps.frame_mbs_only == 0)) {
        head_size = first_sync_head(source, reader, index, head, sizeof head);
      }
      if (!configured) n = in_band_sps(head, head_size, t, sps, sizeof(sps));
      // Parsed again because the buffer may now hold the in-band SPS in place of the configured
      // one.
      const H264SpsSummary summary = h264_sps_probe(sps, n);
      bool playable = false;
      if (n > 0 && summary.valid != 0) {
        d->reason[0] = 0;
        const FirstPicture first = summary.frame_mbs_only == 0 ? first_picture(head, head_size, t, summary)
                                                               : kPictureUnknown;
        describe_h264(d, sps, n, &playable, first);
        d->playable = playable ? 1 : 0;
      }
    } else if (t.codec == kCodecHevc) {
      uint8_t rec[23];
      // The 23 bytes are the fixed front of the record. With less, the defaults below fill the
      // description and nothing is refused.
      const uint64_t want = t.config_size < 23 ? t.config_size : 23;
      const uint64_t n = want > 0 ? probe_read_range(source, t.config_offset, want, rec, sizeof(rec)) : 0;
      uint32_t profile = 0, chroma = 1, depth = 8;
      const char* profile_name = "profile ?";
      if (n >= 23) {
        profile = rec[1] & 31;
        chroma = rec[16] & 3;
        depth = 8 + (rec[17] & 7);
        profile_name = hevc_profile_name(profile);
      }
      text_format_utf8(d->description, sizeof(d->description), "HEVC %s, %s %u-bit", profile_name,
                       chroma_format_name(chroma), depth);
      if (n < 23) {
        // Without the full record there is no ground for a refusal here, so the track counts as
        // playable.
        d->playable = 1;
      } else if (hevc_record_plays(rec, profile_name, d)) {
        d->playable = 1;
      }
    } else if (t.codec == kCodecAv1) {
      text_format_utf8(d->description, sizeof(d->description), "AV1");
      uint8_t rec[4] = {};
      const uint64_t n = t.config_size >= 4 ? probe_read_range(source, t.config_offset, 4, rec, sizeof rec) : 0;
      // The missing decoder comes first: its reason holds whatever the record says, and the record
      // check would write into the same field.
      if (!av1_decoder_present()) text_format_utf8(d->reason, sizeof(d->reason), "%s", kNoAv1);
      else if (av1_record_plays(rec, n, d)) d->playable = 1;
    } else {
      text_format_utf8(d->description, sizeof(d->description), "video '%s'", code);
      text_format_utf8(d->reason, sizeof(d->reason), "video codec '%s' is not supported", code);
    }
    return;
  }
  // Reached by tracks that were not refused but are neither picture, sound nor text; they stay
  // unplayable without a reason.
  text_format_utf8(d->description, sizeof(d->description), "'%s' track", code);
}

// The context has to be the reader that emits: mp4_probe passes the same pointer as reader and as
// context, and the cast relies on that.
bool drain_sink(void* context, const SampleRecord* record) {
  // Samples are of no interest here: give each back at once.
  return mp4_release_lease(static_cast<Mp4Reader*>(context), record);
}

// Everything the ISO BMFF path takes from its arena.
struct Mp4ProbeState {
  // Declared before the reader, which works on it, so it is destroyed after the reader.
  platform::FileBlockSource source;
  Mp4Reader reader;
};

// Opens the file in an arena of its own, steps the reader until the movie box is read and then
// until the first emission, describes the tracks and weighs them into one verdict. Each exit
// undoes what was set up, in reverse order.
uint32_t mp4_probe(const char* path, MediaProbeResult* result) {
  core::Arena arena;
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, int64_t(kProbeArenaBytes))) {
    text_format_utf8(result->message, sizeof(result->message), "%s", kOutOfMemory);
    return 5;
  }
  void* memory = core::arena_alloc(&arena, sizeof(Mp4ProbeState), 64);
  if (memory == nullptr) {
    core::arena_release(&arena);
    text_format_utf8(result->message, sizeof(result->message), "%s", kOutOfMemory);
    return 5;
  }
  // The arena gives memory back without running destructors, hence the explicit destructor call on
  // each exit. It has to come before arena_release, since the object lives in that memory.
  auto* state = new (memory) Mp4ProbeState();
  platform::file_block_source_init(&state->source);
  if (!platform::file_block_source_open(&state->source, &arena, path, platform::kFileSourceDefaultRequest)) {
    state->~Mp4ProbeState();
    core::arena_release(&arena);
    text_format_utf8(result->message, sizeof(result->message), "%s", kCannotOpen);
    return 5;
  }
  Mp4Reader* reader = &state->reader;
  mp4_reader_init(reader);
  if (!mp4_open(reader, &arena, &state->source, ContainerOptions{kProbeMaxTracks, kProbeWorkBuffer, 1})) {
    platform::file_block_source_close(&state->source);
    state->~Mp4ProbeState();
    core::arena_release(&arena);
    text_format_utf8(result->message, sizeof(result->message), "%s", kOutOfMemory);
    return 5;
  }
  uint32_t step = 0;
  // `step` is declared outside the loop so that the second loop goes on counting from here and the
  // two share the limit.
  for (; step < kProbeMaxSteps && reader->movie_ready == 0; ++step) {
    const ReaderStepResult r = mp4_step(reader, reader, drain_sink);
    if (r == kStepEnd || r == kStepFailed) break;
  }
  // What the player's open meets after the movie box shows there too: in a
  // fragmented movie the forms the reader does not take (track fragments
  // without a base offset or without a tfdt, encrypted fragments), in any
  // file the boxes up to the first sample (media data cut short by the end
  // of the file). The reader is stepped until it emits, so that such a file
  // is not called playable.
  bool fragment_failed = false;
  if (reader->movie_ready != 0) {
    for (; step < kProbeMaxSteps && reader->state != kMp4Emit; ++step) {
      const ReaderStepResult r = mp4_step(reader, reader, drain_sink);
      // Reaching the end without a sample is no failure; the tracks are judged by their
      // descriptions.
      if (r == kStepEnd) break;
      if (r == kStepFailed) {
        fragment_failed = true;
        break;
      }
    }
  }
  if (reader->movie_ready == 0 || fragment_failed) {
    // The reader's own error, with box and offset, is preferred. This message is written before
    // the verdict, and the later tests for an empty message keep it from being replaced.
    if (reader->track_count > 0 || reader->error != 0) {
      char box[5];
      fourcc_text(reader->error_box, box);
      text_format_utf8(result->message, sizeof(result->message), "the MP4 reader stopped: %s in '%s' at byte %llu",
                       mp4_refusal_name(reader->error), box, static_cast<unsigned long long>(reader->error_offset));
    } else {
      text_format_utf8(result->message, sizeof(result->message), "no playable track");
    }
  }
  const uint32_t count = reader->track_count < 16 ? reader->track_count : 16;
  for (uint32_t i = 0; i < count; ++i) {
    const Mp4Track* track = mp4_track(reader, i);
    if (track == nullptr) break;
    // The source and the reader are still open here because the description reads from the file.
    mp4_describe_track(&state->source, reader, i, track->info, &result->tracks[i]);
    // Raised track by track, so the count covers just the records already filled.
    result->track_count = i + 1;
    // The file's duration is that of its longest track.
    if (track->info.duration > result->duration) result->duration = track->info.duration;
  }
  // Tracks found before the reader stopped are judged as well, so the result can still say what
  // they are.
  if (reader->movie_ready != 0 || result->track_count > 0) {
    bool any_video = false, video_plays = false, any_audio = false, sound_plays = false;
    // The first track of each kind that does not count supplies the reason shown for the file.
    const MediaProbeTrack* video_failed = nullptr;
    const MediaProbeTrack* audio_failed = nullptr;
    for (uint32_t i = 0; i < result->track_count; ++i) {
      const MediaProbeTrack& d = result->tracks[i];
      if (d.kind == 1) {
        any_video = true;
        if (d.playable != 0) video_plays = true;
        else if (video_failed == nullptr) video_failed = &d;
      } else if (d.kind == 2) {
        any_audio = true;
        // Opus (mono or stereo) counts as sound as AAC does.
        const bool sound = d.playable != 0 && (std::strcmp(d.type_code, "mp4a") == 0 ||
                                               std::strcmp(d.type_code, "Opus") == 0);
        if (sound) sound_plays = true;
        else if (audio_failed == nullptr) audio_failed = &d;
      }
    }
    const char* audio_reason = nullptr;
    if (audio_failed != nullptr) {
      // A sound track can fail to count and still have no reason, because it was marked playable
      // on its own; PCM is that case.
      audio_reason = audio_failed->reason[0] != 0 ? audio_failed->reason : "PCM sound plays in host mode only";
    }
    // Sound carries the verdict only when there is no picture track. A file whose video cannot be
    // decoded is not playable even if its sound is.
    const bool playable =
        !fragment_failed && ((reader->movie_ready != 0 && video_plays) || (!any_video && sound_plays));
    if (playable) {
      result->playable = 1;
      if (any_audio && !sound_plays && audio_reason != nullptr) {
        text_format_utf8(result->message, sizeof(result->message), "plays without sound: %s (%s)", audio_reason,
                         audio_failed->description);
      } else if (!any_audio && result->message[0] == 0) {
        text_format_utf8(result->message, sizeof(result->message), "no sound track");
      }
    } else if (result->message[0] == 0) {
      if (any_video) {
        text_format_utf8(result->message, sizeof(result->message), "%s",
                         video_failed != nullptr && video_failed->reason[0] != 0 ? video_failed->reason
                                                                                  : "no playable picture or sound track");
      } else {
        text_format_utf8(result->message, sizeof(result->message), "%s",
                         audio_reason != nullptr ? audio_reason : "no playable picture or sound track");
      }
    }
  }
  // The lease is held at the source, so it has to be given back before the source closes.
  mp4_drop_lease(reader);
  platform::file_block_source_close(&state->source);
  state->~Mp4ProbeState();
  core::arena_release(&arena);
  return 0;
}

// --- Matroska ---------------------------------------------------------------

struct MkvCodecRow {
  // Compared by mkv_codec_row as a full id or as the part before a '/'.
  const char* id;
  // Becomes the track's type code; H.264, HEVC, AV1, AAC and Opus get the four-character codes
  // that MP4 uses.
  const char* code;
  const char* name;
  uint8_t video_codec;  // CodecId of a decoded video codec, else 0
  // 1 when the table alone gives no ground for refusal. Channel counts, configuration records and
  // content encodings can still refuse the track later.
  uint8_t decoded;
};

// No id equals another row's id followed by '/', so the order of the rows does not affect the
// lookup.
constexpr MkvCodecRow kMkvCodecs[] = {
    {"V_MPEG4/ISO/AVC", "avc1", "H.264", kCodecH264, 1},
    {"V_MPEGH/ISO/HEVC", "hvc1", "HEVC", kCodecHevc, 1},
    {"V_AV1", "av01", "AV1", kCodecAv1, 1},
    {"V_VP9", "vp09", "VP9", 0, 0},
    {"V_VP8", "vp08", "VP8", 0, 0},
    {"V_MPEG2", "mp2v", "MPEG-2 video", 0, 0},
    {"V_MS/VFW/FOURCC", "vfw", "VfW video", 0, 0},
    {"A_AAC", "mp4a", "AAC", 0, 1},
    {"A_OPUS", "Opus", "Opus", 0, 1},
    {"A_AC3", "ac-3", "AC-3", 0, 0},
    {"A_EAC3", "ec-3", "E-AC-3", 0, 0},
    {"A_DTS", "dtsc", "DTS", 0, 0},
    {"A_FLAC", "fLaC", "FLAC", 0, 0},
    {"A_VORBIS", "vorb", "Vorbis", 0, 0},
    {"A_MPEG/L3", "mp3", "MP3", 0, 0},
    {"A_PCM/INT/LIT", "pcm", "PCM", 0, 0},
    {"A_TRUEHD", "mlpa", "TrueHD", 0, 0},
    {"S_TEXT/UTF8", "srt", "SRT text", 0, 1},
    {"S_TEXT/WEBVTT", "wvtt", "WebVTT text", 0, 1},
    {"S_TEXT/ASS", "ass", "ASS text", 0, 1},
    {"S_TEXT/SSA", "ssa", "SSA text", 0, 1},
    {"S_HDMV/PGS", "pgs", "PGS bitmaps", 0, 0},
    {"S_VOBSUB", "vobs", "VobSub bitmaps", 0, 0},
};

const MkvCodecRow* mkv_codec_row(const char* codec_id) {
  for (const MkvCodecRow& row : kMkvCodecs) {
    const size_t n = std::strlen(row.id);
    // "A_AAC/MPEG4/LC" finds the A_AAC row, while a longer name such as "V_VP90" does not match
    // V_VP9. Reading codec_id[n] is in bounds because the first n characters were equal and none
    // was a terminator.
    if (std::strncmp(codec_id, row.id, n) == 0 && (codec_id[n] == 0 || codec_id[n] == '/')) return &row;
  }
  return nullptr;
}

// The record crosses the C interface and callers state its size, so a change of layout has to fail
// here at build time.
static_assert(sizeof(MediaProbeResult) == 4024);
static_assert(sizeof(MediaProbeTrack) == 240);

uint64_t stream_read_at(std::FILE* stream, uint64_t position, uint8_t* out, uint64_t count) {
  return probe_stream_read(stream, position, out, count);
}

}  // namespace

// The untyped stream makes this usable as the header reader's callback. A short read returns the
// smaller count, which callers compare with what they asked for.
uint64_t probe_stream_read(void* stream, uint64_t position, void* destination, uint64_t count) {
  auto* file = static_cast<std::FILE*>(stream);
  // The seek offset is signed, so a position from a damaged file above INT64_MAX would turn
  // negative; it reads as 0 bytes instead.
  if (position > uint64_t(INT64_MAX) || fseeko(file, off_t(position), SEEK_SET) != 0) return 0;
  return std::fread(destination, 1, count, file);
}

// Parses only the header, then judges each track by the codec table and, where present, by its
// codec configuration. The stream stays open through the loop because those configurations are
// read from it by position.
uint32_t matroska_probe(const char* path, MediaProbeResult* result) {
  std::FILE* stream = probe_open_file(path);
  if (stream == nullptr) {
    text_format_utf8(result->message, sizeof(result->message), "%s", kCannotOpen);
    return 5;
  }
  uint64_t file_size = 0;
  if (fseeko(stream, 0, SEEK_END) == 0) {
    const off_t end = ftello(stream);
    // ftello gives -1 on failure, so a failed seek or tell leaves the size at 0.
    file_size = end > 0 ? uint64_t(end) : 0;
  }
  static_assert(sizeof(MatroskaHeaderReader) < 64 * 1024, "the header reader lives on the caller's stack");
  MatroskaHeaderReader header;
  matroska_header_reader_init(&header);
  const uint8_t r = matroska_probe_header(&header, probe_stream_read, stream, file_size);
  // The streaming reader refuses a header without DocType; the probe must
  // not call such a file playable.
  const bool refused_doc_type = r == kMkvHeaderOk && header.doc_type_read == 0;
  if (r != kMkvHeaderOk || refused_doc_type) {
    const char* why = r == kMkvHeaderNoTracks              ? "no tracks"
                      : r == kMkvHeaderTruncated       ? "the file ends before its tracks"
                      : r == kMkvHeaderUnknownVersion ? "written for a newer reader (EBML or document read version)"
                                                       : "malformed EBML";
    text_format_utf8(result->message, sizeof(result->message), "Matroska/WebM: %s", why);
    std::fclose(stream);
    // Still 0: the file was opened and examined, and the message says why it does not play.
    return 0;
  }
  result->duration = int64_t(header.duration);
  char codecs[96] = {0};
  uint64_t codecs_length = 0;
  bool any_video = false, video_plays = false, audio_plays = false;
  const uint32_t count = header.track_count < 16 ? header.track_count : 16;
  for (uint32_t i = 0; i < count; ++i) {
    const MatroskaTrackEntry& e = header.tracks[i];
    MediaProbeTrack* d = &result->tracks[i];
    // Matroska numbers are 64-bit; one that does not fit in the record's field is shown as 0.
    d->track_id = e.number <= 0xFFFFFFFFu ? uint32_t(e.number) : 0;
    // Matroska's types 1, 2 and 17 (video, audio, subtitle) become the record's kinds 1, 2 and 3;
    // other types become 0.
    d->kind = e.type == 1 ? 1 : e.type == 2 ? 2 : e.type == 17 ? 3 : 0;
    d->width = e.pixel_width;
    d->height = e.pixel_height;
    // The header reader's sound defaults (1 channel, 8000 Hz) describe
    // sound tracks only.
    const double rate = e.sampling_frequency + 0.5;
    if (d->kind == 2) {
      d->channels = e.channels;
      // The half added above rounds to the nearest whole rate: 44099.6 becomes 44100. The range
      // test comes before the cast because converting an out-of-range double is undefined; NaN
      // fails it too and gives 0.
      d->sample_rate = (rate > 0.0 && rate < 4294967295.0) ? uint32_t(rate) : 0;
    }
    // Each track gets the duration from the header, as nothing track-specific is read here.
    d->duration = int64_t(header.duration);
    std::memcpy(d->language, e.language, 3);
    d->language[3] = 0;
    const MkvCodecRow* row = mkv_codec_row(e.codec_id);
    text_format_utf8(d->type_code, sizeof(d->type_code), "%s", row != nullptr ? row->code : "?");
    const char* name = row != nullptr ? row->name : e.codec_id;
    // True implies that `row` is not null; the conditions further down dereference it on that
    // ground.
    bool decodable = row != nullptr && row->decoded != 0 && e.content_encoded == 0;
    bool described = false;
    if (row != nullptr && row->video_codec == kCodecHevc && e.codec_private_size >= 23) {
      uint8_t rec[23];
      // After a short read the track stays undescribed and gets the plain codec name below.
      if (stream_read_at(stream, e.codec_private_position, rec, 23) == 23) {
        const uint32_t profile = rec[1] & 31, chroma = rec[16] & 3, depth = 8 + (rec[17] & 7);
        text_format_utf8(d->description, sizeof(d->description), "HEVC %s, %s %u-bit",
                         profile == 1 ? "Main" : profile == 2 ? "Main 10" : "profile ?", chroma_format_name(chroma),
                         depth);
        described = true;
        if (!hevc_record_plays(rec, hevc_profile_name(profile), d)) {
          decodable = false;
        }
      }
    } else if (row != nullptr && row->video_codec == kCodecH264 && e.codec_private_size >= 8 &&
               e.codec_private_size <= kMaxMatroskaCodecPrivate) {
      uint8_t cp[kMaxMatroskaCodecPrivate];
      const uint64_t n = stream_read_at(stream, e.codec_private_position, cp, e.codec_private_size);
      text_format_utf8(d->description, sizeof(d->description), "H.264");
      described = true;
      if (n >= 8) {
        // The configuration holds a 6-byte front, a 16-bit SPS length at bytes 6-7 and the SPS
        // from byte 8. Length bytes 00 19 mean 25 bytes, at 8 to 32, so at least 33 have to have
        // been read.
        const uint64_t sps_length = (uint64_t(cp[6]) << 8) | cp[7];
        // An SPS that cannot be read changes nothing: the track keeps the plain "H.264"
        // description and the table's verdict.
        if (sps_length > 0 && 8 + sps_length <= n && h264_sps_probe(cp + 8, sps_length).valid != 0) {
          bool playable = false;
          describe_h264(d, cp + 8, sps_length, &playable, kPictureUnknown);
          if (!playable) decodable = false;
        }
      }
    }
    if (!described) {
      if (d->kind == 2) text_format_utf8(d->description, sizeof(d->description), "%s, %u ch, %u Hz", name, d->channels,
                                         d->sample_rate);
      else text_format_utf8(d->description, sizeof(d->description), "%s", name);
    }
    // A reason from a configuration record is more exact than the general ones here, so it is
    // kept.
    if (d->reason[0] == 0) {
      if (e.content_encoded != 0) {
        text_format_utf8(d->reason, sizeof(d->reason), "compressed or encrypted frames (ContentEncodings) are not read");
      } else if (row != nullptr && row->decoded == 0) {
        text_format_utf8(d->reason, sizeof(d->reason), "%s is not decoded yet", row->name);
      } else if (row == nullptr) {
        text_format_utf8(d->reason, sizeof(d->reason), "codec '%s' is not supported", e.codec_id);
      }
    }
    bool plays = decodable;
    uint8_t av1_record[4] = {};
    // The && order matters: `row` may be null when decodable is false.
    const uint64_t av1_bytes = decodable && row->video_codec == kCodecAv1 && e.codec_private_size >= 4
                                   ? stream_read_at(stream, e.codec_private_position, av1_record, 4)
                                   : 0;
    // The checks form one chain, so at most one of them writes the reason, which is still empty
    // for a decodable track.
    if (decodable && row->video_codec == kCodecAv1 && !av1_decoder_present()) {
      text_format_utf8(d->reason, sizeof(d->reason), "%s", kNoAv1);
      plays = false;
    } else if (decodable && row->video_codec == kCodecAv1 && !av1_record_plays(av1_record, av1_bytes, d)) {
      plays = false;
    } else if (decodable && std::strcmp(row->id, "A_OPUS") == 0 && e.channels > 2) {
      text_format_utf8(d->reason, sizeof(d->reason), "Opus with %u channels: mono and stereo only", e.channels);
      plays = false;
    } else if (decodable && std::strcmp(row->id, "A_AAC") == 0 && e.channels > 6) {
      text_format_utf8(d->reason, sizeof(d->reason), "AAC with %u channels: Windows' AAC decoder takes 6 at most",
                       e.channels);
      plays = false;
    }
    d->playable = plays ? 1 : 0;
    if (d->kind == 1) {
      any_video = true;
      if (plays) video_plays = true;
    } else if (d->kind == 2 && plays) {
      audio_plays = true;
    }
    if (d->kind != 3) {
      const char* parts[2] = {codecs_length > 0 ? ", " : "", name};
      for (const char* part : parts) {
        // Stops one byte short of the buffer to leave room for the terminator; names that no
        // longer fit are cut.
        for (const char* c = part; *c != 0 && codecs_length < sizeof(codecs) - 1; ++c) codecs[codecs_length++] = *c;
      }
      codecs[codecs_length] = 0;
    }
    result->track_count = i + 1;
  }
  // An unknown codec appears under the file's own id, which the byte-wise copy may have cut inside
  // a multi-byte character.
  core::text_truncate_utf8(codecs, sizeof(codecs));
  // As on the MP4 path, sound decides only when there is no picture track.
  const bool playable = any_video ? video_plays : audio_plays;
  result->playable = playable ? 1 : 0;
  if (playable && any_video && !audio_plays) {
    text_format_utf8(result->message, sizeof(result->message), "plays without sound (%s)", codecs);
  } else if (!playable) {
    text_format_utf8(result->message, sizeof(result->message), "%s (%s): %s", header.is_webm ? "WebM" : "Matroska",
                     codecs, any_video ? "its video codec is not decoded" : "no codec the engine decodes");
  }
  std::fclose(stream);
  return 0;
}

// Tests run in order and the first match wins. Each checks the length it needs, so a head of a few
// bytes is allowed and simply matches less.
uint32_t container_sniff(const uint8_t* b, uint64_t n, const char** name) {
  const char* text = "unknown";
  uint32_t kind = kSniffUnknown;
  // An MP4 file starts with a box: a 32-bit size, then the type at byte 4. Several types are
  // accepted because files need not begin with 'ftyp'.
  if (n >= 8 && (bytes_are(b, n, 4, "ftyp") || bytes_are(b, n, 4, "moov") || bytes_are(b, n, 4, "mdat") ||
                 bytes_are(b, n, 4, "free") || bytes_are(b, n, 4, "wide") || bytes_are(b, n, 4, "skip") ||
                 bytes_are(b, n, 4, "styp"))) {
    kind = kSniffMp4, text = "MP4/MOV";
  } else if (n >= 4 && std::memcmp(b, "\x1A\x45\xDF\xA3", 4) == 0) {
    kind = kSniffMatroska, text = "Matroska/WebM";
  } else if (bytes_are(b, n, 0, "RIFF") && bytes_are(b, n, 8, "AVI ")) {
    kind = kSniffAvi, text = "AVI";
  } else if (bytes_are(b, n, 0, "RIFF") && bytes_are(b, n, 8, "WAVE")) {
    kind = kSniffWav, text = "WAV";
  } else if (n >= 377 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) {
    // Packets are 188 bytes long and start with 0x47. Three in a row, at 0, 188 and 376, make a
    // chance match unlikely and need 377 bytes.
    kind = kSniffTransportStream, text = "MPEG transport stream";
  } else if (n >= 197 && b[4] == 0x47 && b[196] == 0x47) {
    // Here a 4-byte prefix makes the packets 192 bytes long, which puts the sync bytes at 4 and 4
    // + 192 = 196.
    kind = kSniffTransportStream, text = "MPEG transport stream (M2TS)";
  } else if (n >= 4 && std::memcmp(b, "\x00\x00\x01\xBA", 4) == 0) {
    // Compared with an explicit count because the signature begins with zero bytes, which
    // bytes_are would measure as an empty string.
    kind = kSniffProgramStream, text = "MPEG program stream";
  } else if (bytes_are(b, n, 0, "FLV")) {
    kind = kSniffFlv, text = "FLV";
  } else if (n >= 4 && std::memcmp(b, "\x30\x26\xB2\x75", 4) == 0) {
    kind = kSniffAsf, text = "ASF (WMV/WMA)";
  } else if (bytes_are(b, n, 0, "ID3") || (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) {
    // Without an ID3 tag the only evidence is eleven set bits, the sync of an MPEG audio frame.
    kind = kSniffMp3, text = "MP3";
  } else if (bytes_are(b, n, 0, "fLaC")) {
    kind = kSniffFlac, text = "FLAC";
  } else if (bytes_are(b, n, 0, "OggS")) {
    kind = kSniffOgg, text = "Ogg";
  }
  if (name != nullptr) *name = text;
  return kind;
}

// Reads an SPS field by field up to the frame and MBAFF flags. Fields have no fixed positions, so
// those of no interest are read as well to reach the next. The input starts at the NAL header
// byte.
H264SpsSummary h264_sps_probe(const uint8_t* nal, uint64_t length) {
  // Returned for input that cannot be read, and also the starting point of the parse: profiles
  // outside the list below carry no chroma format or bit depth, so 4:2:0 at 8 bits has to be there
  // already.
  const H264SpsSummary unread{0, 1, 8, 8, 1, 0, 0, 0, 0, 0, 4};
  H264SpsSummary s = unread;
  if (nal == nullptr || length < 4) return s;
  video::RbspReader r;
  video::rbsp_reader_init(&r, nal + 1, length - 1);
  s.profile_idc = video::rbsp_read_bits(&r, 8);
  // The constraint flags and the level; the read after them skips the parameter set's id.
  video::rbsp_read_bits(&r, 16);
  video::rbsp_read_ue(&r);
  const uint32_t p = s.profile_idc;
  // For these profiles the SPS carries the chroma, depth and scaling fields. For another profile,
  // reading them would misplace everything that follows.
  if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
      p == 138 || p == 139 || p == 134 || p == 135) {
    s.chroma_format_idc = video::rbsp_read_ue(&r);
    if (s.chroma_format_idc == 3) s.separate_colour_plane = uint8_t(video::rbsp_read_bits(&r, 1));
    s.luma_bit_depth = video::rbsp_read_ue(&r) + 8;
    s.chroma_bit_depth = video::rbsp_read_ue(&r) + 8;
    s.transform_bypass = uint8_t(video::rbsp_read_bits(&r, 1));
    s.scaling_matrix = uint8_t(video::rbsp_read_bits(&r, 1));
    // The lists are parsed only to get past them, since frame_num and the interlace flags come
    // after.
    if (s.scaling_matrix != 0) {
      const uint32_t lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (uint32_t i = 0; i < lists && r.ok != 0; ++i) {
        if (video::rbsp_read_bits(&r, 1) == 0) continue;
        // The first six lists are 4x4 (16 values), the others 8x8 (64 values).
        const uint32_t size = i < 6 ? 16 : 64;
        // A delta may be anything se(v) can hold: 64-bit sums, and a
        // remainder brought into 0..255 whatever its sign.
        int64_t last = 8, next = 8;
        // A next value of 0 ends the coded deltas, and the rest of the list repeats the last
        // value; reading on would consume bits of later fields.
        for (uint32_t j = 0; j < size && next != 0 && r.ok != 0; ++j) {
          const int64_t delta = video::rbsp_read_se(&r);
          // The C++ remainder takes the sign of the dividend, hence the second addition: with last
          // 8 and delta -300 the first step gives -36, the second 220.
          next = ((last + delta + 256) % 256 + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  const uint32_t log2_frame_minus4 = video::rbsp_read_ue(&r);
  // A coded 0 means 4 bits. Above 12 the width is stored as 0, which first_picture takes as a sign
  // not to read the slice header.
  s.log2_max_frame_num = uint8_t(log2_frame_minus4 <= 12 ? log2_frame_minus4 + 4 : 0);  // 0: out of range
  const uint32_t poc_type = video::rbsp_read_ue(&r);
  if (poc_type == 0) {
    video::rbsp_read_ue(&r);
  } else if (poc_type == 1) {
    video::rbsp_read_bits(&r, 1);
    video::rbsp_read_se(&r);
    video::rbsp_read_se(&r);
    const uint32_t cycle = video::rbsp_read_ue(&r);
    // The count comes from the file; the fixed bound and the ok test keep a damaged one from
    // running the loop for long.
    for (uint32_t i = 0; i < cycle && i < 256 && r.ok != 0; ++i) video::rbsp_read_se(&r);
  }
  video::rbsp_read_ue(&r);      // max_num_ref_frames
  video::rbsp_read_bits(&r, 1);  // gaps_in_frame_num_value_allowed_flag
  // The picture's width and height in macroblock units, passed over to reach the flag.
  video::rbsp_read_ue(&r);
  video::rbsp_read_ue(&r);
  s.frame_mbs_only = uint8_t(video::rbsp_read_bits(&r, 1));
  // The flag is present only when field coding is allowed; otherwise mbaff keeps its starting
  // value.
  if (s.frame_mbs_only == 0) s.mbaff = uint8_t(video::rbsp_read_bits(&r, 1));
  s.valid = r.ok;
  // A read past the end makes the fields before it doubtful too, so callers get the whole default
  // record and not a partly filled one.
  if (s.valid == 0) s = unread;
  return s;
}

const char* h264_profile_name(uint32_t p) {
  switch (p) {
    case 44: return "CAVLC 4:4:4 Intra";
    case 66: return "Baseline";
    case 77: return "Main";
    case 83:
    case 86: return "Scalable";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 118:
    case 128: return "Multiview/Stereo High";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    default: return "profile ?";
  }
}

// The numbers are H.264's chroma_format_idc, which HEVC shares; the AV1 path converts its flags to
// them.
const char* chroma_format_name(uint32_t c) {
  switch (c) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return "?";
  }
}

const char* hevc_profile_name(uint32_t p) {
  switch (p) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "Range Extensions";
    default: return "profile ?";
  }
}

// The answer depends on the system, not on the file, so the same AV1 file can get different
// verdicts on two machines.
bool av1_decoder_present() { return platform::mf_decoder_available(platform::kMfFormatAv1); }

// Formats into a fixed field and keeps it terminated and valid UTF-8. The arguments must not point
// into `field` itself, as vsnprintf does not allow overlap.
void text_format_utf8(char* field, uint64_t size, const char* format, ...) {
  if (field == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(field, size, format, args);
  va_end(args);
  // A formatting error leaves an empty string, which other code reads as no text.
  if (n < 0) {
    field[0] = 0;
    return;
  }
  // vsnprintf returns the length the full text would have had, so size or more means it was cut,
  // perhaps inside a multi-byte character.
  if (uint64_t(n) >= size) core::text_truncate_utf8(field, size);
}

// Expects a record whose struct_size is already set, as media_probe ensures. It is cleared before
// anything can fail, so an early return leaves no stale fields.
uint32_t media_probe_file(const char* path, MediaProbeResult* result) {
  clear_result(result);
  std::FILE* stream = probe_open_file(path);
  if (stream == nullptr) {
    text_format_utf8(result->message, sizeof(result->message), "%s", kCannotOpen);
    return 5;
  }
  // Has to hold at least 377 bytes for the transport stream test of container_sniff, which looks
  // at byte 376.
  uint8_t head[400];
  const uint64_t n = std::fread(head, 1, sizeof(head), stream);
  // The chosen path opens the file again by name, so this handle is not needed past the sniff.
  std::fclose(stream);
  const char* name = nullptr;
  const uint32_t kind = container_sniff(head, n, &name);
  // Stored before the branches, so the caller learns the container even when it is unsupported or
  // its probe fails.
  result->container_kind = kind;
  if (kind == kSniffMatroska) return matroska_probe(path, result);
  if (kind == kSniffUnknown) {
    text_format_utf8(result->message, sizeof(result->message),
                     "not a media file the engine recognises (MP4, MOV, Matroska and WebM only)");
    return 0;
  }
  if (kind != kSniffMp4) {
    text_format_utf8(result->message, sizeof(result->message),
                     "%s container: not supported yet (MP4, MOV, Matroska and WebM only)", name);
    return 0;
  }
  return mp4_probe(path, result);
}

}  // namespace media::input

extern "C" MEDIA_API MediaResult media_probe(const char* path, MediaProbeResult* result) {
  // The caller has to set struct_size beforehand. A mismatch means that it was built with another
  // layout, so the call returns without touching the record.
  if (path == nullptr || result == nullptr || result->struct_size != sizeof(MediaProbeResult)) return 1;
  return media::input::media_probe_file(path, result);
}
