/*
 * Turns each length-prefixed packet into one complexity number and judges it against running
 * averages to score scene cuts. A successful configure has to come first, since it sets the codec
 * and length size and fills the parameter-set tables that slice reading relies on. A packet is
 * then checked for framing, its slices are read and summed, and the sum goes to measure_intra or
 * measure_inter by the packet's type letter. Both work on the same averages and counters, so
 * packets must come in stream order, each once. The extern "C" functions check the caller's
 * storage and copy the result into the public record.
 */
#include "engine/video/bitstream_inspector.h"

#include <cmath>
#include <cstring>

#include "velio/velio.h"

namespace media::video {

namespace {

// Covers the running statistics alone; codec, size and tables are reset by the callers. A zero
// average means that nothing has been measured yet, and the first frame then seeds it instead of
// being blended with it.
void statistics_reset(BitstreamInspector* ins) {
  ins->frame_index = 0;
  ins->last_intra_index = 0;
  ins->cadence_anchor = 0;
  ins->intra_period = 0;
  ins->intra_average_valid = 0;
  ins->intra_average = 0.0;
  for (uint32_t k = 0; k < kInspectorClasses; ++k) {
    ins->class_average[k] = 0.0;
    ins->candidate[k].pending = 0;
    ins->candidate[k].frame_index = 0;
    ins->candidate[k].score = 0.0;
    ins->candidate[k].complexity = 0.0;
  }
  ins->frames_since_intra = 0;
  ins->distance_anchor = 0;
  ins->previous_distance = 0;
  ins->baseline_ratio = 1.0;
  ins->calm_count = 0;
  ins->drop_index = 0;
  ins->drop_pending = 0;
}

// The two-bit field in a configuration record, plus one, can also give 3, which is refused here.
bool valid_length_size(uint32_t n) { return n == 1 || n == 2 || n == 4; }

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// `count` configuration units, each behind a big-endian u16 length.
bool configure_units(BitstreamInspector* ins, const uint8_t* cfg, uint32_t size, uint32_t* pos, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Comparing against the remainder cannot wrap as long as *pos <= size, which each step here
    // preserves; adding the length to *pos first could.
    if (size - *pos < 2) return false;
    uint32_t len = be16(cfg + *pos);
    *pos += 2;
    if (size - *pos < len) return false;
    // The parser's answer is not looked at: a parameter set it refuses does not fail the
    // configuration, only broken framing does.
    inspector_parse_parameter_set(ins, cfg + *pos, len);
    *pos += len;
  }
  return true;
}

bool configure_record(BitstreamInspector* ins, uint32_t codec, const uint8_t* cfg, uint32_t size, uint32_t override_len,
                      uint32_t* length_size) {
  uint32_t pos;
  if (codec == 2) {
    // The fixed part of the HEVC record is 23 bytes, and its last byte is the number of arrays
    // that follow.
    if (size < 23 || cfg[0] != 1) return false;
    *length_size = override_len != 0 ? override_len : (cfg[21] & 3u) + 1;
    if (!valid_length_size(*length_size)) return false;
    uint32_t arrays = cfg[22];
    pos = 23;
    for (uint32_t a = 0; a < arrays; ++a) {
      if (size - pos < 3) return false;
      // An array head is three bytes: the first holds the NAL unit type and is skipped, the next
      // two are the unit count.
      uint32_t count = be16(cfg + pos + 1);
      pos += 3;
      if (!configure_units(ins, cfg, size, &pos, count)) return false;
    }
    return true;
  }
  if (size < 7 || cfg[0] != 1) return false;
  *length_size = override_len != 0 ? override_len : (cfg[4] & 3u) + 1;
  if (!valid_length_size(*length_size)) return false;
  pos = 6;
  if (!configure_units(ins, cfg, size, &pos, cfg[5] & 31u)) return false;
  // A record that ends right after its SPS units is accepted. Bytes behind the PPS units are not
  // read.
  if (pos < size) {
    uint32_t pps_count = cfg[pos++];
    if (!configure_units(ins, cfg, size, &pos, pps_count)) return false;
  }
  return true;
}

// (3 - 2t) t^2 with t = clamp((x - e0) / (e1 - e0), 0, 1); the divisor is
// the double difference, as the thresholds are compared at their edges.
double smooth_step(double e0, double e1, double x) {
  double t = (x - e0) / (e1 - e0);
  // Written as a negation so that a NaN also becomes 0.
  if (!(t > 0.0)) t = 0.0;
  if (t > 1.0) t = 1.0;
  return (3.0 - 2.0 * t) * t * t;
}

// Sorts inter frames so that each is compared with frames of a similar role. Distance 1 gives
// class 0, 2 gives 1, 3 to 4 give 2, 5 to 8 give 3 and anything larger 4; without a distance the
// layer picks 5 to 7. B frames add 8, so the largest result is 15, the last index of the
// kInspectorClasses arrays.
uint32_t frame_class(uint32_t distance, uint32_t layer, bool b_frame) {
  uint32_t k;
  if (distance != 0) {
    k = 0;
    while (k < 4 && (1u << k) < distance) ++k;
  } else {
    k = 5 + (layer < 2 ? layer : 2);
  }
  return b_frame ? k + 8 : k;
}

void measure_intra(BitstreamInspector* ins, uint32_t i, double c, InspectorPacketResult* res) {
  double score = 0.0;
  if (ins->intra_average_valid && ins->intra_average > 0.0) {
    const int64_t idx = i, period = ins->intra_period;
    const int64_t a = int64_t{ins->cadence_anchor} + period, b = int64_t{ins->last_intra_index} + period;
    const bool periodic = period != 0 && ((idx >= a - 1 && idx <= a + 1) || (idx >= b - 1 && idx <= b + 1));
    if (!periodic && period != 0 && idx + 1 < a) {
      score = 0.9;
    } else {
      // The logarithm treats rises and falls alike: a change by less than a factor of about 1.65
      // scores nothing, and from about 4.5 on the score is full.
      double t = std::fabs(std::log(c / ins->intra_average)) - 0.5;
      if (!(t > 0.0)) t = 0.0;
      if (t > 1.0) t = 1.0;
      score = (3.0 - 2.0 * t) * t * t * (periodic ? 0.4 : 0.85);
      if (period == 0 || !periodic) {
        ins->intra_period = i - ins->last_intra_index;
        ins->cadence_anchor = i;
      }
    }
  } else {
    ins->cadence_anchor = i;
  }
  ins->intra_average = ins->intra_average > 0.0 ? 0.5 * ins->intra_average + 0.5 * c : c;
  ins->intra_average_valid = 1;
  ins->last_intra_index = i;
  ins->frames_since_intra = 0;
  ins->calm_count = 0;
  ins->drop_pending = 0;
  res->cut_score = static_cast<float>(score);
}

// Scores a P or B frame. A costly frame is first held back as a candidate, and the next frame of
// the same class decides whether it was a cut; a sudden fall after a long calm needs a second fall
// to confirm it. The order matters: the old candidate is resolved before the ratios are taken,
// because that may change the class average.
void measure_inter(BitstreamInspector* ins, uint32_t i, double c, bool b_frame, InspectorPacketResult* res) {
  const uint32_t d = res->distance;
  const uint32_t k = frame_class(d, res->layer, b_frame);
  double& avg = ins->class_average[k];
  bool resolved = false;
  double confidence = 0.0;
  InspectorCutCandidate& cand = ins->candidate[k];
  if (cand.pending) {
    cand.pending = 0;
    resolved = true;
    res->resolved = 1;
    res->resolved_index = cand.frame_index;
    // A cut costs one expensive frame, after which the class falls back. For a candidate of
    // complexity 0.8 and score 0.9, a next frame of 0.5 means the level stayed up, so confidence
    // is 0.27 and the average takes the candidate in; a next frame of 0.3 gives 0.95.
    if (c >= 0.5 * cand.complexity) {
      confidence = cand.score * 0.3;
      avg = 0.5 * avg + 0.5 * cand.complexity;
    } else {
      confidence = cand.score > 0.95 ? cand.score : 0.95;
    }
    res->resolved_score = static_cast<float>(confidence);
  }
  const double r = ins->intra_average > 0.0 ? c / ins->intra_average : -1.0;
  res->intra_ratio = r >= 0.0 ? static_cast<float>(r < 1.0 ? r : 1.0) : -1.0f;
  const double q = avg > 0.0 ? c / avg : 1.0;
  res->class_ratio = static_cast<float>(q);

  // A frame that reaches at least as far back as the anchor, or farther than the frame before it,
  // leads a new group. With distances 8, 4, 2, 1 and then 8, both frames of distance 8 set the
  // baseline and those between them keep it.
  const bool reset = d == 0 || ins->frames_since_intra == 0 || d > ins->previous_distance || d >= ins->distance_anchor;
  if (reset) {
    ins->baseline_ratio = q;
    ins->distance_anchor = d;
  }
  ins->previous_distance = d;

  const bool settled = r >= 0.0 && ins->frames_since_intra >= 2;
  double s = settled ? smooth_step(0.3, 0.7, r) * smooth_step(1.5, 3.0, q) : 0.0;
  // Followers in a group count only if its leading frame was raised too: a baseline of 1.2 or less
  // silences them, 1.5 or more leaves s unchanged.
  if (!reset) s *= smooth_step(1.2, 1.5, ins->baseline_ratio);

  const bool eligible = settled && avg >= 0.1 * ins->intra_average;
  // With a class average of 0.40, a frame of 0.10 is a drop, provided 30 calm frames came before
  // it.
  const bool drop = eligible && ins->calm_count >= 30 && avg >= 3.5 * c;

  ins->frames_since_intra += 1;
  double cut_score = s;
  const bool burst = (q >= 2.0 && s < 0.5) || (resolved && confidence < 0.5);
  if (burst) res->flags |= kInspectBurst;

  // A drop at frame 100 can be confirmed up to frame 104; at 105 it lapses.
  if (ins->drop_pending && i > ins->drop_index + 4u) ins->drop_pending = 0;

  if (drop && ins->drop_pending) {
    ins->drop_pending = 0;
    ins->calm_count = 0;
    // The result has room for one resolved frame. If a candidate has already taken it, the
    // confirmed drop raises this frame's own score instead.
    if (!resolved) {
      res->resolved = 1;
      res->resolved_index = ins->drop_index;
      res->resolved_score = 0.95f;
    } else {
      cut_score = s > 0.95 ? s : 0.95;
    }
  } else if (drop) {
    // The first drop returns before the class average is updated. Otherwise the average would sink
    // towards the low value and the second drop could go unnoticed. The calm count stays at 30 or
    // more for the same purpose.
    ins->calm_count += 1;
    ins->drop_pending = 1;
    ins->drop_index = i;
    res->cut_score = static_cast<float>(cut_score);
    return;
  } else {
    if (eligible) ins->drop_pending = 0;
    ins->calm_count = (s >= 0.5 || burst) ? 0 : ins->calm_count + 1;
  }
  res->cut_score = static_cast<float>(cut_score);

  // A candidate is kept out of the average until it is resolved, so that a single spike does not
  // lift the level it is judged against.
  if (s >= 0.5) {
    cand.pending = 1;
    cand.frame_index = i;
    cand.score = s;
    cand.complexity = c;
  } else if (!(avg > 0.0)) {
    avg = c;
  } else {
    // Falls are followed faster than rises: from an average of 1.0, a frame of 0.5 gives 0.75,
    // while one of 2.0 gives only 1.15.
    avg = avg + (c - avg) * (avg > c ? 0.5 : 0.15);
  }
}

}  // namespace

void bitstream_inspector_init_state(BitstreamInspector* ins) {
  ins->codec = 0;
  ins->nal_length_size = 4;
  ins->width = 0;
  ins->height = 0;
  inspector_tables_reset(ins);
  statistics_reset(ins);
}

bool bitstream_inspector_configure(BitstreamInspector* ins, uint32_t codec, const uint8_t* config,
                                   uint32_t config_size, uint32_t nal_length_override) {
  // Codec 0 makes bitstream_inspect_packet refuse packets, so a configure that fails leaves the
  // inspector unusable rather than half set up.
  ins->codec = 0;
  if (codec != 1 && codec != 2) return false;
  inspector_tables_reset(ins);
  ins->width = 0;
  ins->height = 0;
  statistics_reset(ins);
  ins->codec = codec;
  uint32_t length_size = nal_length_override;
  bool ok;
  if (config == nullptr || config_size == 0) {
    ok = valid_length_size(nal_length_override);
  } else {
    ok = configure_record(ins, codec, config, config_size, nal_length_override, &length_size);
  }
  if (!ok) {
    ins->codec = 0;
    return false;
  }
  ins->nal_length_size = length_size;
  return true;
}

bool bitstream_inspect_packet(BitstreamInspector* ins, const uint8_t* packet, uint32_t size,
                              InspectorPacketResult* res) {
  // Each field is set before the first return, so the result is defined even when the call fails.
  res->frame_index = ins->frame_index;
  res->slice_bytes = 0;
  res->slice_count = 0;
  res->flags = 0;
  res->type_letter = '?';
  res->key = 0;
  res->layer = 0;
  res->resolved = 0;
  res->distance = 0;
  res->qp = -1;
  res->complexity = 0.0f;
  res->intra_ratio = -1.0f;
  res->class_ratio = 0.0f;
  res->cut_score = 0.0f;
  res->width = ins->width;
  res->height = ins->height;
  res->resolved_index = 0;
  res->resolved_score = 0.0f;
  if ((ins->codec != 1 && ins->codec != 2) || packet == nullptr || size == 0) return false;
  const uint32_t length_size = ins->nal_length_size;
  if (!valid_length_size(length_size)) return false;

  // The framing is checked whole first, so a packet that fails leaves the
  // tables and statistics as they were.
  for (uint32_t pos = 0; pos < size;) {
    if (size - pos < length_size) return false;
    uint32_t len = 0;
    for (uint32_t b = 0; b < length_size; ++b) len = (len << 8) | packet[pos + b];
    pos += length_size;
    // Refusing empty units here, along with overlong ones, lets the second pass read nal[0] and
    // step forward without checks of its own.
    if (len == 0 || len > size - pos) return false;
    pos += len;
  }

  const bool hevc = ins->codec == 2;
  bool any_b = false, any_p = false;
  uint64_t qp_sum = 0;
  uint32_t qp_count = 0, layer = 0, distance = 0;
  uint64_t slice_bytes = 0;
  for (uint32_t pos = 0; pos < size;) {
    uint32_t len = 0;
    for (uint32_t b = 0; b < length_size; ++b) len = (len << 8) | packet[pos + b];
    pos += length_size;
    const uint8_t* nal = packet + pos;
    pos += len;
    uint32_t type = hevc ? (nal[0] >> 1) & 63 : nal[0] & 31u;
    bool slice;
    if (hevc) {
      if (type == 33 || type == 34) {
        if (inspector_parse_parameter_set(ins, nal, len)) res->flags |= kInspectParameterSet;
        continue;
      }
      // Leaves the reserved ranges 10 to 15 and 24 to 31 out. The length asks for the two-byte NAL
      // header and at least one byte of slice.
      slice = type <= 31 && len >= 3 && !(type >= 10 && type <= 15) && !(type >= 24);
    } else {
      if (type == 7 || type == 8) {
        if (inspector_parse_parameter_set(ins, nal, len)) res->flags |= kInspectParameterSet;
        continue;
      }
      slice = (type == 1 || type == 5) && len >= 2;
    }
    if (!slice) continue;
    uint8_t letter = 0, random_access = 0;
    int32_t qp = -1;
    bool read = hevc ? inspector_hevc_slice(ins, nal, len, &letter, &qp, &random_access)
                     : inspector_h264_slice(ins, nal, len, &letter, &qp, &random_access);
    // A slice that cannot be read adds nothing to the bytes, the count or the type.
    if (!read) continue;
    slice_bytes += len;
    res->slice_count += 1;
    if (random_access) res->flags |= kInspectRandomAccess;
    if (ins->slice.slice_layer > layer) layer = ins->slice.slice_layer;
    uint32_t d = ins->slice.slice_reference_distance;
    if (d > 0xFFFF) d = 0xFFFF;
    if (d != 0 && (distance == 0 || d < distance)) distance = d;
    if (qp >= 0) {
      qp_sum += static_cast<uint32_t>(qp);
      qp_count += 1;
    }
    any_b = any_b || letter == 'B';
    any_p = any_p || letter == 'P';
  }
  res->width = ins->width;
  res->height = ins->height;
  if (res->slice_count == 0) return true;

  res->slice_bytes = slice_bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(slice_bytes);
  res->key = (res->flags & kInspectRandomAccess) ? 1 : 0;
  res->layer = static_cast<uint8_t>(layer > 255 ? 255 : layer);
  res->distance = static_cast<uint16_t>(distance);
  res->type_letter = any_b ? 'B' : any_p ? 'P' : 'I';
  // One slice without a QP leaves the mean unknown and the complexity unscaled. QPs 26 and 27 sum
  // to 53, and (106 + 2) / 4 gives 27.
  if (qp_count == res->slice_count) {
    // Half away from zero; the sum is never negative.
    res->qp = static_cast<int32_t>((2 * qp_sum + qp_count) / (2 * uint64_t{qp_count}));
    res->flags |= kInspectQpKnown;
  }
  // At 1920x1080, 25,920 slice bytes are 0.1 bits per pixel; at QP 32 the factor is 2, giving 0.2.
  // Without a known size the figure stays in bits.
  double c = static_cast<double>(slice_bytes) * 8.0;
  if (ins->width != 0 && ins->height != 0) c /= static_cast<double>(ins->width) * static_cast<double>(ins->height);
  if (res->qp >= 0) c *= std::pow(2.0, (res->qp - 26) / 6.0);
  res->complexity = static_cast<float>(c);

  const uint32_t i = ins->frame_index;
  ins->frame_index += 1;
  if (res->type_letter == 'I') {
    measure_intra(ins, i, c, res);
  } else {
    measure_inter(ins, i, c, res->type_letter == 'B', res);
  }
  if (res->cut_score >= 0.5f) res->flags |= kInspectCutScore;
  if (res->resolved) res->flags |= kInspectCutResolved;
  return true;
}

}  // namespace media::video

namespace {

bool inspector_storage_aligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) % alignof(media::video::BitstreamInspector)) == 0;
}

}  // namespace

extern "C" {

// `option` is the NAL length override. After a failed configure the storage holds codec 0, so
// later inspect calls answer MEDIA_WRONG_STATE.
MediaResult media_bitstream_inspector_init(BitstreamInspector* storage, int32_t codec, const uint8_t* config,
                                           uint32_t config_size, uint32_t option) {
  if (storage == nullptr || codec < 1 || codec > 2 || (config_size != 0 && config == nullptr))
    return MEDIA_BAD_ARGUMENT;
  // The record holds doubles; storage off their alignment cannot be used.
  if (!inspector_storage_aligned(storage)) return MEDIA_BAD_STORAGE;
  auto* ins = reinterpret_cast<media::video::BitstreamInspector*>(storage);
  std::memset(ins, 0, sizeof(*ins));
  media::video::bitstream_inspector_init_state(ins);
  bool ok = media::video::bitstream_inspector_configure(ins, static_cast<uint32_t>(codec), config, config_size, option);
  return ok ? MEDIA_OK : MEDIA_BAD_ARGUMENT;
}

MediaResult media_inspect_bitstream_packet(BitstreamInspector* storage, const uint8_t* packet, uint32_t size,
                                           MediaInspectResult* result) {
  if (storage == nullptr || packet == nullptr || result == nullptr || result->struct_size != sizeof(MediaInspectResult))
    return MEDIA_BAD_ARGUMENT;
  if (!inspector_storage_aligned(storage)) return MEDIA_BAD_STORAGE;
  auto* ins = reinterpret_cast<media::video::BitstreamInspector*>(storage);
  // Zeroed storage that was never configured has codec 0; any other value
  // here means the record was not built by the init call.
  if ((ins->codec != 1 && ins->codec != 2) ||
      !(ins->nal_length_size == 1 || ins->nal_length_size == 2 || ins->nal_length_size == 4))
    return MEDIA_WRONG_STATE;
  // struct_size has been matched by now, so clearing the whole record stays within what the caller
  // declared.
  std::memset(result, 0, sizeof(*result));
  result->struct_size = sizeof(MediaInspectResult);
  media::video::InspectorPacketResult r;
  if (!media::video::bitstream_inspect_packet(ins, packet, size, &r)) return MEDIA_BAD_ARGUMENT;
  result->frame_index = r.frame_index;
  result->slice_bytes = r.slice_bytes;
  result->slice_count = r.slice_count;
  result->frame_type = r.type_letter == 'I' ? 1u : r.type_letter == 'P' ? 2u : r.type_letter == 'B' ? 3u : 0u;
  result->inspect_flags = r.flags;
  result->qp = r.qp;
  result->complexity = r.complexity;
  result->intra_ratio = r.intra_ratio;
  result->class_ratio = r.class_ratio;
  result->cut_score = r.cut_score;
  result->width = r.width;
  result->height = r.height;
  // Index 0 is also a real frame index; kInspectCutResolved in the flags tells the two cases
  // apart.
  result->cut_frame_index = r.resolved ? r.resolved_index : 0;
  result->cut_confidence = r.resolved ? r.resolved_score : 0.0f;
  return r.slice_count > 0 ? MEDIA_OK : MEDIA_NOTHING_AVAILABLE;
}

}  // extern "C"
