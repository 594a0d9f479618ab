// BitstreamInspector: measures H.264 and HEVC access units in the compressed
// domain, without decoding a pixel: frame type, slice count and bytes, mean
// slice QP, a complexity figure (coded bits per pixel brought to the scale of
// QP 26) and scores that pick out scene cuts and complexity bursts from
// running statistics kept per frame class.
//
// Storage: the whole state is this one record, 9,840 bytes, 8-byte aligned,
// in memory the caller owns; it never allocates. Zeroed storage that was
// never configured has codec 0 and is refused by the C interface with
// "wrong state" rather than read.
//
// The C interface reaches it through media_bitstream_inspector_init and
// media_inspect_bitstream_packet (include/velio/velio.h, defined in
// bitstream_inspector.cpp); the benchmark program calls the functions below
// directly and reads the fuller InspectorPacketResult.
//
// Threads: one thread at a time per record; records are independent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/video/inspector_syntax.h"

namespace media::video {

inline constexpr uint32_t kInspectorClasses = 16;

struct InspectorCutCandidate {
  uint8_t pending;
  uint32_t frame_index;
  double score;
  double complexity;
};
static_assert(sizeof(InspectorCutCandidate) == 24);

struct BitstreamInspector {
  // configuration
  uint32_t codec;             // 0 none, 1 H.264, 2 HEVC
  uint32_t nal_length_size;   // 1, 2 or 4
  uint32_t width;             // coded size of the SPS the last read slice referred to
  uint32_t height;
  // parameter-set tables (inspector_syntax.h)
  InspectorH264Sps h264_sps[kInspectorH264SpsSlots];
  InspectorH264Pps h264_pps[kInspectorH264PpsSlots];
  InspectorHevcSps hevc_sps[kInspectorHevcSpsSlots];
  InspectorHevcPps hevc_pps[kInspectorHevcPpsSlots];
  InspectorRpsPool rps;
  InspectorSliceScratch slice;
  // statistics
  uint32_t frame_index;        // packets with at least one slice so far
  uint32_t last_intra_index;
  uint32_t cadence_anchor;
  uint32_t intra_period;
  uint8_t intra_average_valid;
  double intra_average;
  double class_average[kInspectorClasses];
  InspectorCutCandidate candidate[kInspectorClasses];
  uint32_t frames_since_intra;
  uint32_t distance_anchor;
  uint32_t previous_distance;
  double baseline_ratio;       // starts 1.0
  uint32_t calm_count;
  uint32_t drop_index;
  uint8_t drop_pending;
};
static_assert(sizeof(BitstreamInspector) == 9840);
static_assert(alignof(BitstreamInspector) == 8);
static_assert(offsetof(BitstreamInspector, h264_sps) == 16);
static_assert(offsetof(BitstreamInspector, rps) == 4112);
static_assert(offsetof(BitstreamInspector, slice) == 9236);
static_assert(offsetof(BitstreamInspector, intra_average) == 9280);
static_assert(offsetof(BitstreamInspector, candidate) == 9416);
static_assert(offsetof(BitstreamInspector, baseline_ratio) == 9816);
static_assert(offsetof(BitstreamInspector, drop_pending) == 9832);

// inspect_flags bits, shared with MediaInspectResult.
enum : uint32_t {
  kInspectRandomAccess = 1u << 0,   // an IDR slice (H.264) or an IRAP slice (HEVC)
  kInspectParameterSet = 1u << 1,   // a parameter set in this packet was accepted
  kInspectCutScore = 1u << 2,       // cut score >= 0.5
  kInspectBurst = 1u << 3,
  kInspectQpKnown = 1u << 4,
  kInspectCutResolved = 1u << 5,    // a cut candidate was resolved (see resolved_*)
};

// What one packet measured: the C interface's 60-byte record is filled from
// it, and the benchmark prints it whole.
struct InspectorPacketResult {
  uint32_t frame_index;       // packets with at least one slice before this one
  uint32_t slice_bytes;       // slice NAL units read, headers included, length prefixes not
  uint32_t slice_count;
  uint32_t flags;             // kInspect* bits
  uint8_t type_letter;        // 'I', 'P', 'B'; '?' when no slice was read
  uint8_t key;                // random-access picture
  uint8_t layer;              // largest slice layer (H.264 1 for non-reference, HEVC temporal id)
  uint8_t resolved;           // a candidate (or a pair of drops) was resolved in this packet
  uint16_t distance;          // smallest non-zero reference distance, 0 none
  int32_t qp;                 // mean slice QP, -1 unknown
  float complexity;
  float intra_ratio;          // "activity": complexity / intra average (<= 1), -1 unknown or I
  float class_ratio;          // "burst": complexity / class average; 0 for I frames
  float cut_score;            // 0 to 1
  uint32_t width;
  uint32_t height;
  uint32_t resolved_index;    // frame index of the resolved candidate
  float resolved_score;       // its confidence
};

// Every field to its start value: empty tables, codec 0, NAL length size 4,
// size 0, last slice type 'I', last QP -1, baseline ratio 1.0, the rest 0.
void bitstream_inspector_init_state(BitstreamInspector* inspector);

// Resets every table and statistic and reads the avcC (codec 1) or hvcC
// (codec 2) record. `nal_length_override` 0 takes the record's length size;
// without a record it must be 1, 2 or 4. False (and codec 0) for another
// codec, a record that is too short, of the wrong version or that runs past
// its end, or a length size other than 1, 2 and 4. The bytes are borrowed.
bool bitstream_inspector_configure(BitstreamInspector* inspector, uint32_t codec, const uint8_t* config,
                                   uint32_t config_size, uint32_t nal_length_override);

// Measures one access unit in length-prefixed form. False when there is no
// codec, no bytes, or the length prefixes do not add up (then nothing in the
// inspector changes). True otherwise, also when no slice was read
// (slice_count 0, type '?'); the frame index advances only with a slice.
bool bitstream_inspect_packet(BitstreamInspector* inspector, const uint8_t* packet, uint32_t size,
                              InspectorPacketResult* result);

}  // namespace media::video
