/*
 * Walks the box tree of an MP4 medium in small steps, so that a step whose bytes have not arrived
 * can be repeated later. A header leaves type, payload start and end in the reader, with
 * header_read marking them valid; dispatch then enters the box, reads it whole, passes it to the
 * sample table reader or skips it. Entered boxes lie on reader->stack, whose bottom frame is the
 * medium itself with type 0. Reaching the end of a frame pops it and runs its end action, and the
 * end of the bottom frame leads on to preparing the tables or to the fragment code.
 */
#include "engine/input/mp4_box_walker.h"

#include "engine/input/mp4_fragments.h"
#include "engine/input/mp4_sample_entry.h"
#include "engine/input/mp4_sample_tables.h"

namespace media::input {

namespace {

constexpr uint32_t kMoov = mp4_fourcc("moov");
constexpr uint32_t kTrak = mp4_fourcc("trak");
constexpr uint32_t kMdia = mp4_fourcc("mdia");
constexpr uint32_t kEdts = mp4_fourcc("edts");
constexpr uint32_t kMinf = mp4_fourcc("minf");
constexpr uint32_t kStbl = mp4_fourcc("stbl");
constexpr uint32_t kDinf = mp4_fourcc("dinf");
constexpr uint32_t kMvex = mp4_fourcc("mvex");
constexpr uint32_t kMoof = mp4_fourcc("moof");
constexpr uint32_t kTraf = mp4_fourcc("traf");
constexpr uint32_t kMdat = mp4_fourcc("mdat");
constexpr uint32_t kUdta = mp4_fourcc("udta");
constexpr uint32_t kTref = mp4_fourcc("tref");

bool is_table(uint32_t type) {
  return type == mp4_fourcc("stts") || type == mp4_fourcc("ctts") || type == mp4_fourcc("stsc") ||
         type == mp4_fourcc("stsz") || type == mp4_fourcc("stss") || type == mp4_fourcc("stco") ||
         type == mp4_fourcc("co64");
}

// Must agree with the switch in mp4_parse_box_payload: a type listed here without a case there
// would be fetched and then ignored.
bool is_whole_payload(uint32_t type) {
  static constexpr uint32_t kTypes[] = {
      mp4_fourcc("ftyp"), mp4_fourcc("mvhd"), mp4_fourcc("tkhd"), mp4_fourcc("mdhd"), mp4_fourcc("hdlr"),
      mp4_fourcc("stsd"), mp4_fourcc("trex"), mp4_fourcc("mfhd"), mp4_fourcc("tfhd"), mp4_fourcc("tfdt"),
      mp4_fourcc("trun"), mp4_fourcc("dref"), mp4_fourcc("elst"), mp4_fourcc("sgpd"), mp4_fourcc("sbgp")};
  for (uint32_t t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// Still parsed after the track was refused; dispatch skips the other leaf boxes of such a track.
bool is_refused_track_reads(uint32_t type) {
  return type == mp4_fourcc("tkhd") || type == mp4_fourcc("mdhd") || type == mp4_fourcc("hdlr") ||
         type == mp4_fourcc("stsd");
}

// Entered even in a refused track, because the boxes of is_refused_track_reads lie inside them.
bool is_container(uint32_t type) {
  return type == kMdia || type == kEdts || type == kMinf || type == kStbl || type == kDinf;
}

// Turns a null answer of mp4_read_range into a step result: a failed reader stays failed,
// otherwise the result the read left in wait_result is passed on.
ReaderStepResult waiting(Mp4Reader* reader) {
  return reader->state == kMp4Failed ? kStepFailed : ReaderStepResult(reader->wait_result);
}

// Moves to the next sibling without touching the payload. Clearing header_read makes the next call
// read a header instead of dispatching this box again.
ReaderStepResult skip_box(Mp4Reader* reader) {
  reader->box_offset = reader->box_end;
  reader->header_read = 0;
  return kStepProgress;
}

// Pushes the box, so its end becomes the limit for its children. The frame also keeps
// current_track, which is why a trak must set it before entering.
ReaderStepResult enter_box(Mp4Reader* reader) {
  if (reader->depth >= kMp4StackFrames) {
    mp4_fail(reader, kReaderErrorMalformed);
    return kStepFailed;
  }
  reader->stack[reader->depth++] = Mp4BoxFrame{reader->box_end, reader->box_type, reader->current_track};
  reader->box_offset = reader->payload_offset;
  reader->header_read = 0;
  return kStepProgress;
}

ReaderStepResult fail(Mp4Reader* reader, uint8_t code) {
  mp4_fail(reader, code);
  return kStepFailed;
}

// The end action of a popped container box.
ReaderStepResult end_box(Mp4Reader* reader) {
  // Popped before the end action runs, so the top frame is then already the parent. box_offset
  // needs no change: it equals the end of this box, where the next sibling starts.
  const Mp4BoxFrame frame = reader->stack[--reader->depth];
  reader->box_type = frame.type;
  bool ok = true;
  if (frame.type == kMoov) {
    ok = mp4_finish_movie(reader);
  } else if (frame.type == kTraf) {
    ok = mp4_end_traf(reader);
  } else if (frame.type == kMoof) {
    ok = mp4_end_moof(reader);
  }
  if (!ok) return kStepFailed;
  // Back to the parent's track: after a trak this is the value moov was entered with, so later
  // boxes of moov are not charged to the closed track.
  reader->current_track = reader->stack[reader->depth - 1].track;
  return kStepProgress;
}

// A medium may end only with its movie and ftyp read and no fragment still waiting for media data.
// A plain file goes on to prepare its tables; a fragmented one ends here unless the fragment scan
// takes over.
ReaderStepResult end_of_medium(Mp4Reader* reader) {
  if (reader->movie_ready == 0 || reader->ftyp_seen == 0 || reader->fragment_waiting != 0) {
    return fail(reader, kReaderErrorMalformed);
  }
  if (reader->fragmented == 0) {
    mp4_begin_prepare(reader);
    return kStepProgress;
  }
  if (mp4_fragment_scan_ended(reader)) return kStepProgress;
  mp4_drop_lease(reader);
  reader->state = kMp4End;
  return kStepEnd;
}

ReaderStepResult read_header(Mp4Reader* reader) {
  const uint64_t end = reader->stack[reader->depth - 1].end;
  const uint64_t p = reader->box_offset;
  // Tested before the 8 byte minimum, since an exhausted container is normal while 1 to 7 leftover
  // bytes are a truncation. When nested boxes end at the same place, each call closes one of them.
  if (p == end) return reader->depth > 1 ? end_box(reader) : end_of_medium(reader);
  if (p > end || end - p < 8) return fail(reader, kReaderErrorTruncated);
  const uint8_t* h = mp4_read_range(reader, p, 8);
  if (h == nullptr) return waiting(reader);
  uint64_t size = mp4_be32(h);
  reader->box_type = mp4_be32(h + 4);
  uint64_t header = 8;
  // Size 1 announces a 64-bit size after the type, so the header is read again as one range of 16
  // bytes from the same place.
  if (size == 1) {
    if (end - p < 16) return fail(reader, kReaderErrorTruncated);
    h = mp4_read_range(reader, p, 16);
    if (h == nullptr) return waiting(reader);
    size = mp4_be64(h + 8);
    header = 16;
  } else if (size == 0) {
    // Size 0 means "up to the end of the medium", which makes sense only at the top level.
    if (reader->depth != 1) return fail(reader, kReaderErrorUnsupported);
    size = reader->source->size() - p;
  }
  // Compared with the room left rather than by adding to p, so a huge 64-bit size cannot wrap
  // around. A size below its header, such as 7, would put box_end before the payload and make
  // later lengths underflow.
  if (size < header || size > end - p) return fail(reader, kReaderErrorMalformed);
  reader->box_end = p + size;
  reader->payload_offset = p + header;
  reader->header_read = 1;
  return kStepProgress;
}

ReaderStepResult read_whole(Mp4Reader* reader) {
  const uint64_t length = reader->box_end - reader->payload_offset;
  // The payload must come as one range, so it has to fit both the largest request of the source
  // and a 32-bit length.
  if (length > reader->source->max_request() || length > 0xFFFFFFFFull) return fail(reader, kReaderErrorLimits);
  // Parsers such as parse_mvhd look at the first byte before they check the length, so an empty
  // payload must stop here.
  if (length == 0) return fail(reader, kReaderErrorMalformed);
  const uint8_t* payload = mp4_read_range(reader, reader->payload_offset, uint32_t(length));
  if (payload == nullptr) return waiting(reader);
  mp4_parse_box_payload(reader, reader->box_type, payload, length, reader->payload_offset);
  // The parser's answer is not used because false may mean just a refused track; the state tells
  // whether the whole reader failed.
  if (reader->state == kMp4Failed) return kStepFailed;
  return skip_box(reader);
}

// udta and tref carry optional chapter data: too small or too large is
// skipped, never an error.
ReaderStepResult read_chapter_box(Mp4Reader* reader, uint32_t container) {
  const uint64_t length = reader->box_end - reader->payload_offset;
  if (length < 8 || length > 1048576 || length > reader->source->max_request()) return skip_box(reader);
  const uint8_t* payload = mp4_read_range(reader, reader->payload_offset, uint32_t(length));
  if (payload == nullptr) return waiting(reader);
  mp4_parse_chapters(reader, container, payload, length);
  return skip_box(reader);
}

ReaderStepResult dispatch(Mp4Reader* reader) {
  const uint32_t type = reader->box_type;
  const uint32_t parent = reader->stack[reader->depth - 1].type;
  // Once the movie is ready, current_track no longer belongs to an open trak, so the refusal rule
  // below does not apply to fragments.
  const bool track_open = reader->current_track >= 0 && reader->movie_ready == 0;
  if (track_open && reader->tracks[reader->current_track].refusal != 0 && !is_container(type) &&
      !is_refused_track_reads(type)) {
    return skip_box(reader);
  }
  switch (type) {
    case kMoov:
      if (parent != 0 || reader->moov_seen != 0) return fail(reader, kReaderErrorMalformed);
      reader->moov_seen = 1;
      return enter_box(reader);
    case kTrak:
      if (parent != kMoov) return fail(reader, kReaderErrorMalformed);
      // Tracks above the limit are counted and skipped whole, and the movie goes on without them.
      if (reader->track_count < reader->options.max_tracks) {
        reader->current_track = int32_t(reader->track_count++);
        return enter_box(reader);
      }
      ++reader->skipped_tracks;
      return skip_box(reader);
    case kMdia:
    case kEdts:
      if (parent != kTrak) return fail(reader, kReaderErrorMalformed);
      return enter_box(reader);
    case kMinf:
      if (parent != kMdia) return fail(reader, kReaderErrorMalformed);
      return enter_box(reader);
    case kStbl:
    case kDinf:
      if (parent != kMinf) return fail(reader, kReaderErrorMalformed);
      return enter_box(reader);
    case kMvex: {
      // Evaluated before the flag is set, since the same flag reveals a second mvex.
      const bool ok = parent == kMoov && reader->fragmented == 0;
      reader->fragmented = 1;
      if (!ok) return fail(reader, kReaderErrorMalformed);
      return enter_box(reader);
    }
    case kMoof:
      if (!mp4_enter_moof(reader)) return kStepFailed;
      return enter_box(reader);
    case kTraf:
      if (!mp4_enter_traf(reader)) return kStepFailed;
      return enter_box(reader);
    case kMdat:
      // Only the place and length of the media data are noted; its bytes are fetched sample by
      // sample later.
      if (parent != 0 || reader->media_data_count >= kMp4MaxMediaData) return fail(reader, kReaderErrorLimits);
      reader->media_data[reader->media_data_count++] =
          Mp4MediaData{reader->payload_offset, reader->box_end - reader->payload_offset};
      // Skipped before the check, so that box_offset already lies behind this mdat when the walk
      // resumes after a fragment's samples went out.
      skip_box(reader);
      if (reader->fragment_waiting != 0) mp4_fragment_check_media(reader);
      return reader->state == kMp4Failed ? kStepFailed : kStepProgress;
    case mp4_fourcc("stz2"):
    case mp4_fourcc("senc"):
    case mp4_fourcc("saiz"):
    case mp4_fourcc("saio"):
      // Inside an open trak just that track is lost and the others go on; elsewhere there is no
      // track to refuse and the reader fails.
      if (!track_open) return fail(reader, kReaderErrorUnsupported);
      mp4_refuse_track(reader, reader->current_track, kReaderErrorUnsupported);
      return skip_box(reader);
    case kUdta:
      if (parent != kMoov) return skip_box(reader);
      return read_chapter_box(reader, kUdta);
    case kTref:
      if (parent != kTrak || reader->current_track < 0) return skip_box(reader);
      return read_chapter_box(reader, kTref);
    default:
      break;
  }
  if (is_table(type)) return mp4_read_sample_table(reader);
  if (is_whole_payload(type)) return read_whole(reader);
  return skip_box(reader);
}

bool parse_ftyp(Mp4Reader* reader, uint64_t length) {
  // Two 4-byte fields and then a list of 4-byte brands, hence the minimum of 8 and the multiple of
  // 4. The brands are not compared, and a missing ftyp is noticed only in end_of_medium.
  if (reader->stack[reader->depth - 1].type != 0 || reader->ftyp_seen != 0 || length < 8 || length % 4 != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  reader->ftyp_seen = 1;
  return true;
}

bool parse_mvhd(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  if (reader->stack[reader->depth - 1].type != kMoov || reader->mvhd_seen != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  const uint8_t version = p[0];
  if (version > 1 || length < (version == 0 ? 100u : 112u) || (mp4_be32(p) & 0xFFFFFF) != 0) {
    return mp4_fail(reader, kReaderErrorMalformed);
  }
  // Version 0 has 4 bytes of version and flags and two 4-byte times before the timescale (12);
  // version 1 has two 8-byte times (20).
  reader->movie_timescale = mp4_be32(p + (version == 0 ? 12 : 20));
  if (reader->movie_timescale == 0) return mp4_fail(reader, kReaderErrorTimestamps);
  reader->mvhd_seen = 1;
  return true;
}

bool parse_dref(Mp4Reader* reader, const uint8_t* p, uint64_t length) {
  if (reader->current_track < 0) return mp4_fail(reader, kReaderErrorMalformed);
  Mp4Track* track = &reader->tracks[reader->current_track];
  if ((track->boxes_seen & kSeenDref) != 0) return mp4_refuse(reader, kReaderErrorInconsistentTables);
  track->boxes_seen |= kSeenDref;
  // Accepts exactly one entry saying that the media is in this same file: 4 bytes of version and
  // flags, 4 of count and a 12-byte entry make 20, and the entry's flags must be 1. The length is
  // tested first, so the reads stay inside the payload.
  const bool self_contained = reader->stack[reader->depth - 1].type == kDinf && length == 20 && mp4_be32(p) == 0 &&
                              mp4_be32(p + 4) == 1 && mp4_be32(p + 8) == 12 &&
                              (mp4_be32(p + 12) == mp4_fourcc("url ") || mp4_be32(p + 12) == mp4_fourcc("alis")) &&
                              mp4_be32(p + 16) == 1;
  if (!self_contained) return mp4_refuse(reader, kReaderErrorUnsupported);
  return true;
}

}  // namespace

ReaderStepResult mp4_parse_boxes(Mp4Reader* reader) {
  // A sample table spread over several calls must be finished before another header is read.
  if (reader->streaming != 0) return mp4_read_sample_table(reader);
  if (reader->header_read == 0) {
    ReaderStepResult result = read_header(reader);
    // Progress with header_read still 0 means a container was closed or the medium ended, so there
    // is no box to dispatch. While a payload is awaited header_read stays 1, and the next call
    // goes straight to dispatch.
    if (result != kStepProgress || reader->header_read == 0) return result;
  }
  return dispatch(reader);
}

bool mp4_parse_box_payload(Mp4Reader* reader, uint32_t type, const uint8_t* payload, uint64_t length,
                           uint64_t position) {
  switch (type) {
    case mp4_fourcc("ftyp"): return parse_ftyp(reader, length);
    case mp4_fourcc("mvhd"): return parse_mvhd(reader, payload, length);
    case mp4_fourcc("dref"): return parse_dref(reader, payload, length);
    case mp4_fourcc("elst"): return mp4_parse_elst(reader, payload, length);
    case mp4_fourcc("tkhd"): return mp4_parse_tkhd(reader, payload, length);
    case mp4_fourcc("mdhd"): return mp4_parse_mdhd(reader, payload, length);
    case mp4_fourcc("hdlr"): return mp4_parse_hdlr(reader, payload, length);
    case mp4_fourcc("stsd"): return mp4_parse_stsd(reader, payload, length, position);
    case mp4_fourcc("sgpd"):
    case mp4_fourcc("sbgp"): return mp4_parse_sample_group(reader, type, payload, length);
    case mp4_fourcc("trex"): return mp4_parse_trex(reader, payload, length);
    case mp4_fourcc("mfhd"): return mp4_parse_mfhd(reader, payload, length);
    case mp4_fourcc("tfhd"): return mp4_parse_tfhd(reader, payload, length);
    case mp4_fourcc("tfdt"): return mp4_parse_tfdt(reader, payload, length);
    case mp4_fourcc("trun"): return mp4_parse_trun(reader, payload, length);
    default: return true;
  }
}

}  // namespace media::input
