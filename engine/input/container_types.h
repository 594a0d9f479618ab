// Records shared by the container readers and their owners: the options,
// the step results, the error codes and their texts, the codec numbering,
// the sample record and the track description. Included through
// container_reader.h; the readers include it directly.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::input {

struct ContainerOptions {
  uint32_t max_tracks;         // 1 to 16; further tracks are skipped
  uint64_t work_buffer_bytes;  // the reader's work buffer, taken from the arena at open
  uint32_t first_epoch;        // leases are accepted back from this epoch up to the current one
};

enum ContainerKind : uint8_t {
  kContainerUnknown = 0,  // the sniff has not finished
  kContainerIsoBmff = 1,
  kContainerMatroska = 2,
};

// What one step of a reader did, and what its caller does next.
enum ReaderStepResult : uint8_t {
  kStepProgress = 0,  // state advanced, nothing emitted: step again
  kStepWaiting = 1,   // a block-source request is pending: pump the source, step again
  kStepLater = 2,     // the sink refused the sample or the source was busy: the sample is offered again
  kStepSample = 3,    // one sample emitted
  kStepEnd = 4,       // every enabled track is exhausted (a seek starts again)
  kStepFailed = 5,    // the reader failed; its error record says why
};

enum ReaderError : uint8_t {
  kReaderErrorNone = 0,
  kReaderErrorNotInitialised = 1,
  kReaderErrorMalformed = 2,
  kReaderErrorTruncated = 3,
  kReaderErrorUnsupported = 4,
  kReaderErrorLimits = 5,
  kReaderErrorInconsistentTables = 6,
  kReaderErrorCodecConfig = 7,
  kReaderErrorTimestamps = 8,
  kReaderErrorOutsideFile = 9,
  kReaderErrorRead = 10,
};

// The fixed English text of a ReaderError code ("an error" for unknown codes).
const char* mp4_refusal_name(uint8_t code);

enum CodecId : uint8_t {
  kCodecNone = 0,
  kCodecH264 = 1,
  kCodecHevc = 2,
  kCodecAv1 = 3,
  kCodecAac = 4,
  kCodecOpus = 5,
  kCodecTimedText = 6,  // 3GPP timed text
  kCodecPcm = 7,
  kCodecText = 8,       // UTF-8 text or WebVTT
  kCodecSsa = 9,
};

enum TrackKind : uint8_t {
  kTrackNone = 0,
  kTrackVideo = 1,
  kTrackAudio = 2,
  kTrackText = 3,
};

// Where one sample lies in the medium and when it plays, as the readers
// answer it from their tables without emitting the sample.
struct SampleLocation {
  uint64_t position;
  uint32_t size;
  int64_t pts;       // 100 ns
  int64_t duration;  // 100 ns
  uint8_t sync;
};

// One sample as the readers hand it out. The bytes are not copied: the
// ticket {lease_index, lease_generation} pins them in the block source until
// the consumer gives the record back through container_release_lease; they
// lie at the polled view's data + view_offset.
struct SampleRecord {
  int64_t pts;       // 100 ns
  int64_t dts;       // 100 ns
  int64_t duration;  // 100 ns
  uint64_t view_offset;
  uint32_t size;
  uint32_t lease_index;
  uint32_t lease_generation;
  uint32_t track_id;
  uint32_t epoch;
  uint32_t sample_description_index;
  uint32_t keyframe;  // 1 for a sync sample
  uint32_t reserved;
};
static_assert(sizeof(SampleRecord) == 64);
static_assert(offsetof(SampleRecord, view_offset) == 24);
static_assert(offsetof(SampleRecord, lease_index) == 36);
static_assert(offsetof(SampleRecord, keyframe) == 56);

// The output callback: true when it took the record (and with it the lease).
using SampleSink = bool (*)(void* context, const SampleRecord* record);

inline constexpr uint32_t kMaxConfigUnits = 64;

// A parameter set or configuration blob, as a reference into the medium.
struct ConfigUnit {
  uint64_t position;
  uint64_t length;
  uint8_t kind;  // NAL unit type (H.264, HEVC), 1 AV1 OBUs, 5 AAC config, 0 Opus header
};

struct TrackInfo {
  uint32_t track_id;
  uint32_t timescale;
  uint32_t sample_rate;
  uint32_t sample_description_index;
  uint16_t width;
  uint16_t height;
  uint16_t channels;
  uint8_t codec;            // CodecId
  uint8_t nal_length_size;  // 1, 2 or 4 for H.264 and HEVC
  uint64_t config_offset;
  uint64_t config_size;
  ConfigUnit config_units[kMaxConfigUnits];
  uint32_t config_unit_count;
  uint32_t max_sample_size;
  int64_t edit_media_time;  // media timescale
  int64_t start_delay;      // 100 ns
  int64_t duration;         // 100 ns
  uint32_t sample_count;
  uint16_t colour_primaries;
  uint16_t transfer_characteristics;
  uint16_t matrix_coefficients;
  uint16_t max_cll;
  uint16_t max_fall;
  uint8_t has_colour;
  uint8_t full_range;
  uint8_t has_mastering_display;
  uint8_t has_range;
  uint32_t sar_num;
  uint32_t sar_den;
  int16_t roll_distance;
  uint8_t kind;  // TrackKind
  uint32_t handler;
  uint32_t sample_entry;
  char language[4];
  char name[32];
  uint16_t alternate_group;
  uint8_t enabled;
  uint8_t matrix_a;
  uint8_t matrix_b;
  uint8_t matrix_c;
  uint8_t matrix_d;
  uint8_t transform_unsupported;
  uint8_t refusal;  // ReaderError making the track unplayable, 0 when it plays
  uint32_t refusal_box;
  uint64_t refusal_offset;
  uint32_t chapter_track_id;
  uint8_t pcm_bits;
  uint8_t pcm_float;
  uint8_t pcm_little_endian;
  // 1 when integer PCM samples are two's complement ('twos', 'sowt',
  // 'ipcm'): the audio path's unsigned rule for 8-bit samples applies only
  // when this is 0.
  uint8_t pcm_signed;
};
static_assert(sizeof(ConfigUnit) == 24);
static_assert(offsetof(TrackInfo, config_units) == 40);

// Every number, offset, flag and text zero, colour code points 2 (unspecified),
// enabled 1, matrix classes 1, 0, 0, 1.
void track_info_construct_array(TrackInfo* tracks, uint64_t count);

}  // namespace media::input
