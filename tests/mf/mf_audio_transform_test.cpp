// The stand-in's AAC and Opus transforms driven as the engine drives a
// platform transform, through input leases: their sound equals ffmpeg's
// decode of the same packets, the AAC decoder is found by its class id and
// Opus by enumeration, and the synchronous protocol holds (not accepting
// when full or draining, a reference on each queued lease, flush, drain,
// start again).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/mf/mf_audio_transform.h"
#include "engine/platform/mf/mf_decoders.h"
#include "engine/platform/mf/native_sample_lease.h"
#include "tests/audio_decoder/ffmpeg_reference.h"

namespace {

using namespace media::platform;

std::string fixture(const std::string& leaf) { return std::string(VELIO_FIXTURE_DIR) + "/audio_decoder/" + leaf; }

// A file that cannot be opened gives an empty vector, not an error, so in the first AAC test a
// missing fixture shows up as too few frames.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Raw AAC frames of an ADTS stream, and the AudioSpecificConfig its headers give.
struct Adts {
  // Payload only: the ADTS header of each frame is cut off, since the transform is told to expect
  // raw AAC.
  std::vector<std::vector<uint8_t>> frames;
  // Rewritten at each header, so the last frame's values stand; the fixture is expected to keep
  // one format throughout.
  uint8_t config[2] = {};
  uint32_t rate = 0;
  uint32_t channels = 0;
};

// Walks from header to header by the length each one gives, and stops at the first place without a
// sync word or with fewer than 7 bytes left.
Adts read_adts(const std::vector<uint8_t>& s) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  Adts a;
  size_t at = 0;
  while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
    // The low bit set means no CRC follows, so the header is 7 bytes; clear, two CRC bytes make it
    // 9.
    const uint32_t header = (s[at + 1] & 1) ? 7 : 9;
    // ADTS stores the object type less one, hence the + 1: a stored 1 becomes 2, AAC LC.
    const uint32_t object = ((s[at + 2] >> 6) & 3) + 1, index = (s[at + 2] >> 2) & 15;
    // The three channel bits straddle two bytes: the top one ends byte 2 and the other two begin
    // byte 3.
    const uint32_t channels = ((s[at + 2] & 1) << 2) | (s[at + 3] >> 6);
    // A 13-bit length that counts the header as well, which is why the payload ends at `at +
    // length` and the next header starts there.
    const uint32_t length = ((s[at + 3] & 3) << 11) | (s[at + 4] << 3) | (s[at + 5] >> 5);
    // Packs 5 bits of object type, 4 of rate index and 4 of channels. For LC (2), 48000 Hz (index
    // 3) and stereo (2), the first byte is 2 << 3 | 3 >> 1 = 0x11 and the second 1 << 7 | 2 << 3 =
    // 0x90.
    a.config[0] = uint8_t(object << 3 | index >> 1);
    a.config[1] = uint8_t((index & 1) << 7 | channels << 3);
    a.rate = kRates[index];
    a.channels = channels;
    a.frames.emplace_back(s.begin() + at + header, s.begin() + at + length);
    at += length;
  }
  return a;
}

// The audio packets of an Ogg Opus stream (its two header packets left out).
std::vector<std::vector<uint8_t>> read_ogg_packets(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> packets;
  // Lives outside the page loop because a packet may begin on one page and end on a later one.
  std::vector<uint8_t> current;
  size_t at = 0;
  while (at + 27 <= s.size() && std::memcmp(&s[at], "OggS", 4) == 0) {
    const uint32_t segments = s[at + 26];
    // A page is 27 fixed bytes, then one lacing byte per segment, then the segments themselves;
    // byte 26 holds the segment count.
    size_t body = at + 27 + segments;
    for (uint32_t i = 0; i < segments; ++i) {
      const uint32_t lace = s[at + 27 + i];
      current.insert(current.end(), s.begin() + body, s.begin() + body + lace);
      body += lace;
      // A lacing value of 255 says the packet goes on, and a smaller one ends it. 600 bytes are
      // laced 255, 255, 90; 510 bytes need a closing 0, which adds nothing but still ends the
      // packet.
      if (lace < 255) {
        packets.push_back(current);
        current.clear();
      }
    }
    // By now `body` has passed every segment of this page, so it points at the next page's "OggS".
    at = body;
  }
  // The identification and comment headers are one packet each and carry no sound. The stream must
  // hold at least these two.
  packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

MfAudioType aac_input(const uint8_t* config, uint32_t size, uint32_t rate, uint32_t channels) {
  // Zeroing also sets the payload type at the start of `user_data` to 0, raw AAC, in agreement
  // with `aac_payload_type` below.
  MfAudioType type{};
  type.major_type = kMfMajorTypeAudio;
  type.subtype = kMfAudioFormatAac;
  type.rate = rate;
  type.channels = channels;
  type.aac_payload_type = 0;
  type.user_data[2] = 0xFE;  // audio profile indication: none given
  std::memcpy(type.user_data + 12, config, size);
  // The size covers the 12-byte header too: a two-byte configuration gives 14, and 12 would mean
  // that no configuration follows.
  type.user_data_size = 12 + size;
  return type;
}

// No `user_data` is given, so the transform never learns the stream's pre-skip. The rate is 48000
// because that is Opus's own decoding clock.
MfAudioType opus_input(uint32_t channels) {
  MfAudioType type{};
  type.major_type = kMfMajorTypeAudio;
  type.subtype = kMfAudioFormatOpus;
  type.rate = 48000;
  type.channels = channels;
  return type;
}

// A transform with eight input leases and one output sample, as a decoder
// record sets them up.
struct Harness {
  MfAudioTransform* t = nullptr;
  NativeSampleLease leases[8];
  MfSampleApi* out = nullptr;
  MfMediaBuffer* out_buffer = nullptr;

  // Takes over `transform` and destroys it at the end. Each lease keeps its own pointer to the
  // buffer besides the one in its sample, so that submit can fill it directly.
  explicit Harness(MfAudioTransform* transform) : t(transform) {
    for (auto& l : leases) {
      native_sample_lease_construct(&l);
      mf_create_sample(&l.sample);
      mf_create_aligned_buffer(1 << 16, 15, &l.buffer);
      l.sample->add_buffer(l.buffer);
    }
    mf_create_sample(&out);
    // 65536 bytes hold eight AAC frames of stereo float, at 1024 x 2 x 4 = 8192 bytes each.
    mf_create_aligned_buffer(1 << 16, 15, &out_buffer);
    out->add_buffer(out_buffer);
  }
  ~Harness() {
    // The transform goes first because it may still hold references to leases in this array, for
    // instance when a test ends with packets queued.
    mf_audio_transform_destroy(t);
    for (auto& l : leases) native_sample_lease_drop_sample(&l);
    mf_buffer_release(out_buffer);
    out->release();
  }
  // The input type must come first, as the output types are derived from it. Index 0 is float and
  // 1 is 16-bit PCM. Stops with false at the first call refused, so streaming is announced only
  // once both types are set.
  bool set_types(const MfAudioType& input, uint32_t output_index = 0) {
    if (mf_audio_transform_set_input_type(t, &input) != kHrOk) return false;
    MfAudioType type;
    if (mf_audio_transform_get_output_type(t, output_index, &type) != kHrOk) return false;
    if (mf_audio_transform_set_output_type(t, &type) != kHrOk) return false;
    return mf_audio_transform_process_message(t, kMfMessageNotifyBeginStreaming) == kHrOk &&
           mf_audio_transform_process_message(t, kMfMessageNotifyStartOfStream) == kHrOk;
  }
  // The hr of process_input for the first free lease filled with `packet`.
  uint32_t submit(const std::vector<uint8_t>& packet, int64_t time) {
    for (auto& l : leases) {
      // A lease that is not free may still be queued, and writing to its buffer would change a
      // packet waiting to be decoded.
      if (!native_sample_lease_free(&l)) continue;
      std::memcpy(l.buffer->data, packet.data(), packet.size());
      mf_buffer_set_current_length(l.buffer, uint32_t(packet.size()));
      // The transform passes this time on to the output sample, which is how a test matches a
      // frame with its packet.
      l.set_sample_time(time);
      l.set_sample_duration(0);
      return mf_audio_transform_process_input(t, &l);
    }
    // The same code the transform gives when its queue is full, so a caller that must tell the two
    // apart has to look at busy_leases.
    return kHrMfNotAccepting;
  }
  uint32_t busy_leases() const {
    uint32_t n = 0;
    for (const auto& l : leases) n += native_sample_lease_free(&l) ? 0 : 1;
    return n;
  }
  // One process_output; on success the frames are appended to `pcm`.
  uint32_t pull(std::vector<float>* pcm, uint32_t* frames = nullptr, uint32_t channels = 0) {
    // Zeroed first, so a length left by the previous pull cannot be taken for new output.
    mf_buffer_set_current_length(out_buffer, 0);
    MfOutputDataBuffer data{0, out, 0};
    const uint32_t hr = mf_audio_transform_process_output(t, &data);
    if (hr == kHrOk) {
      // Counts 32-bit values over all channels, so this holds for the float output only: 8192
      // bytes are 2048 values, or 1024 stereo frames.
      const uint32_t n = out_buffer->current_length / 4;
      if (pcm != nullptr) {
        const auto* first = reinterpret_cast<const float*>(out_buffer->data);
        pcm->insert(pcm->end(), first, first + n);
      }
      if (frames != nullptr && channels != 0) *frames = n / channels;
    }
    return hr;
  }
};

MfAudioTransform* create_aac() {
  MfAudioTransform* t = nullptr;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(mf_audio_transform_create(kMfClsidAacDecoder, &t), kHrOk);
  return t;
}

// Takes the first decoder enumerated, and returns null with a failed expectation when there is
// none.
MfAudioTransform* create_opus() {
  MfDecoderInfo found[4];
  const uint32_t n = mf_enumerate_audio_decoders(kMfEnumSyncMft | kMfEnumLocalMft | kMfEnumSortAndFilter,
                                                 kMfAudioFormatOpus, found, 4);
  EXPECT_GE(n, 1u);
  MfAudioTransform* t = nullptr;
  if (n > 0) {
    EXPECT_EQ(mf_audio_transform_activate(found[0], &t), kHrOk);
  }
  return t;
}

TEST(MfAudioTransform, CreatedByClassIdOrThroughEnumeration) {
  MfAudioTransform* t = nullptr;
  EXPECT_EQ(mf_audio_transform_create(kMfClsidAacDecoder, &t), kHrOk);
  ASSERT_NE(t, nullptr);
  mf_audio_transform_destroy(t);
  MfGuid other = kMfClsidAacDecoder;
  other.data4[7] ^= 1;
  // Filled with a non-null address that is never followed, so the check for null below proves that
  // a failed create clears the pointer.
  t = reinterpret_cast<MfAudioTransform*>(&other);
  EXPECT_EQ(mf_audio_transform_create(other, &t), 0x80040154u);
  EXPECT_EQ(t, nullptr);

  struct Case {
    uint32_t flags;
    uint32_t subtype;
    const char* first;  // null: none found
  } cases[] = {
      {kMfEnumSyncMft | kMfEnumLocalMft | kMfEnumSortAndFilter, kMfAudioFormatOpus, "opus"},
      {0, kMfAudioFormatOpus, "opus"},
      {kMfEnumSyncMft, kMfAudioFormatAac, "aac"},
      {kMfEnumAsyncMft | kMfEnumHardware, kMfAudioFormatOpus, nullptr},
      {kMfEnumSyncMft, kMfAudioFormatFloat, nullptr},
  };
  // Flags of 0 must still find the Opus decoder, asking for asynchronous or hardware ones must
  // find none, and a sub-type that is decoded sound, not a codec, has no decoder.
  for (const Case& c : cases) {
    MfDecoderInfo found[4]{};
    const uint32_t n = mf_enumerate_audio_decoders(c.flags, c.subtype, found, 4);
    if (c.first == nullptr) {
      EXPECT_EQ(n, 0u) << c.flags << " " << c.subtype;
      continue;
    }
    ASSERT_GE(n, 1u) << c.flags << " " << c.subtype;
    EXPECT_STREQ(found[0].name, c.first);
    EXPECT_EQ(found[0].video, 0);
    EXPECT_EQ(mf_audio_transform_activate(found[0], &t), kHrOk);
    mf_audio_transform_destroy(t);
  }
  // A record marked as video must be refused by the audio side.
  const MfDecoderInfo video{kMfFormatAv1, 1, "libdav1d"};
  EXPECT_EQ(mf_audio_transform_activate(video, &t), kHrMfCodecNotFound);
}

TEST(MfAudioTransform, AacFramesEqualFfmpegDecodeAndLeasesComeBack) {
  const std::string file = fixture("aac_stereo_48000.aac");
  const Adts adts = read_adts(read_bytes(file));
  ASSERT_GT(adts.frames.size(), 40u);
  Harness h(create_aac());
  ASSERT_TRUE(h.set_types(aac_input(adts.config, 2, adts.rate, adts.channels)));
  MfOutputStreamInfo info{};
  ASSERT_EQ(mf_audio_transform_output_stream_info(h.t, &info), kHrOk);
  // With this flag clear the caller has to bring the output sample, as pull does.
  EXPECT_EQ(info.flags & kMfOutputStreamProvidesSamples, 0u);
  EXPECT_GE(info.size, 1024u * 2 * 4);
  std::vector<float> pcm;
  for (size_t i = 0; i < adts.frames.size(); ++i) {
    // In units of 100 ns. Multiplying before dividing, from the index each time, keeps rounding
    // from adding up: frame 1 is at 213333 and frame 3 at exactly 640000, where three rounded
    // steps would give 639999.
    const int64_t time = int64_t(i) * 1024 * 10000000 / 48000;
    ASSERT_EQ(h.submit(adts.frames[i], time), kHrOk);
    EXPECT_EQ(h.busy_leases(), 1u) << "queued: the transform holds the lease";
    uint32_t frames = 0;
    ASSERT_EQ(h.pull(&pcm, &frames, 2), kHrOk) << i;
    EXPECT_EQ(frames, 1024u);
    EXPECT_EQ(h.busy_leases(), 0u) << "consumed: the lease is free again";
    // Starts at -1 because the first packet's time is 0, and a time never written would otherwise
    // pass.
    int64_t got = -1;
    h.out->get_sample_time(&got);
    EXPECT_EQ(got, time);
    EXPECT_EQ(h.pull(nullptr), kHrMfNeedMoreInput);
  }
  const std::vector<float> reference = media::test::ffmpeg_decode_f32(file);
  ASSERT_EQ(pcm.size(), reference.size());
  // Exact equality, without a tolerance: both sides must produce the same float values.
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], reference[i]) << "sample " << i;
}

TEST(MfAudioTransform, OpusPacketsEqualFfmpegDecodeAfterPreSkip) {
  const std::string file = fixture("opus_stereo.opus");
  const auto packets = read_ogg_packets(read_bytes(file));
  ASSERT_GT(packets.size(), 40u);
  Harness h(create_opus());
  ASSERT_TRUE(h.set_types(opus_input(2)));
  MfAudioType type;
  ASSERT_EQ(mf_audio_transform_get_output_type(h.t, 0, &type), kHrOk);
  EXPECT_EQ(type.channel_mask, 0x3u);
  std::vector<float> pcm;
  for (size_t i = 0; i < packets.size(); ++i) {
    // 200000 units of 100 ns are 20 ms, which at 48000 Hz is the 960 frames expected below.
    ASSERT_EQ(h.submit(packets[i], int64_t(i) * 200000), kHrOk);
    uint32_t frames = 0;
    ASSERT_EQ(h.pull(&pcm, &frames, 2), kHrOk) << i;
    EXPECT_EQ(frames, 960u);
  }
  // ffmpeg gives the decoder the stream header, whose pre-skip (312 frames
  // here) it drops; the transform has no header and keeps them.
  const std::vector<float> reference = media::test::ffmpeg_decode_f32(file);
  // Counted in floats, not frames: 312 frames of two channels are 624 values.
  const size_t skip = 312 * 2;
  // The transform's output may be longer than the reference; what lies beyond the reference's end
  // is not compared.
  ASSERT_GE(pcm.size(), reference.size() + skip);
  for (size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(pcm[skip + i], reference[i]) << "sample " << i;
}

TEST(MfAudioTransform, InputTypesItRefuses) {
  const uint8_t config[2] = {0x11, 0x90};  // AAC LC, 48000 Hz, stereo
  struct Case {
    const char* what;
    void (*change)(MfAudioType*);
  } cases[] = {
      {"video major type", [](MfAudioType* t) { t->major_type = 0x73646976; }},
      {"Opus sub-type for the AAC decoder", [](MfAudioType* t) { t->subtype = kMfAudioFormatOpus; }},
      {"ADTS payload", [](MfAudioType* t) { t->aac_payload_type = 1; }},
      {"header names ADTS", [](MfAudioType* t) { t->user_data[0] = 1; }},
      {"no configuration after the header", [](MfAudioType* t) { t->user_data_size = 12; }},
      {"no channels", [](MfAudioType* t) { t->channels = 0; }},
      {"nine channels", [](MfAudioType* t) { t->channels = 9; }},
      {"rate 0", [](MfAudioType* t) { t->rate = 0; }},
      {"configuration the decoder refuses", [](MfAudioType* t) { t->user_data[12] = 0x17, t->user_data[13] = 0x80; }},
  };
  // Every case breaks one thing in a valid type, on a fresh transform. The last one, 0x17 0x80,
  // gives rate index 15, which calls for an explicit 24-bit rate that two bytes have no room for.
  for (const Case& c : cases) {
    MfAudioTransform* t = create_aac();
    MfAudioType type = aac_input(config, 2, 48000, 2);
    c.change(&type);
    EXPECT_EQ(mf_audio_transform_set_input_type(t, &type), kHrMfInvalidMediaType) << c.what;
    MfAudioType out;
    // A refused type must leave the transform as if none had been set.
    EXPECT_EQ(mf_audio_transform_get_output_type(t, 0, &out), kHrMfTransformTypeNotSet) << c.what;
    mf_audio_transform_destroy(t);
  }
  MfAudioTransform* opus = create_opus();
  const MfAudioType aac_for_opus = aac_input(config, 2, 48000, 2);
  EXPECT_EQ(mf_audio_transform_set_input_type(opus, &aac_for_opus), kHrMfInvalidMediaType);
  mf_audio_transform_destroy(opus);
}

TEST(MfAudioTransform, OutputTypesFollowTheConfiguration) {
  struct Case {
    uint8_t config[2];
    uint32_t channels;
    uint32_t mask;
  } cases[] = {
      {{0x11, 0x88}, 1, 0x4},    // mono
      {{0x11, 0x90}, 2, 0x3},    // stereo
      {{0x11, 0xA0}, 4, 0x107},  // FL FR FC, back centre
      {{0x11, 0xB0}, 6, 0x3F},   // 5.1
  };
  // The second configuration byte carries the channels: 0x80 | channels << 3 gives 0x88, 0x90,
  // 0xA0 and 0xB0. Each mask has as many bits set as there are channels, so 0x107 has four.
  for (const Case& c : cases) {
    MfAudioTransform* t = create_aac();
    MfAudioType type;
    EXPECT_EQ(mf_audio_transform_get_output_type(t, 0, &type), kHrMfTransformTypeNotSet);
    const MfAudioType input = aac_input(c.config, 2, 48000, c.channels);
    ASSERT_EQ(mf_audio_transform_set_input_type(t, &input), kHrOk);
    ASSERT_EQ(mf_audio_transform_get_output_type(t, 0, &type), kHrOk);
    EXPECT_EQ(type.subtype, kMfAudioFormatFloat);
    EXPECT_EQ(type.bits_per_sample, 32u);
    EXPECT_EQ(type.rate, 48000u);
    EXPECT_EQ(type.channels, c.channels);
    EXPECT_EQ(type.channel_mask, c.mask);
    // Bytes of one frame across all channels: 4 for mono, 24 for 5.1.
    EXPECT_EQ(type.block_alignment, 4 * c.channels);
    ASSERT_EQ(mf_audio_transform_get_output_type(t, 1, &type), kHrOk);
    EXPECT_EQ(type.subtype, kMfAudioFormatPcm);
    EXPECT_EQ(type.bits_per_sample, 16u);
    EXPECT_EQ(mf_audio_transform_get_output_type(t, 2, &type), kHrMfNoMoreTypes);
    MfAudioType wrong;
    // Starts from a type the transform itself offered, so the changed rate is the only ground for
    // refusal: it does not resample.
    mf_audio_transform_get_output_type(t, 0, &wrong);
    wrong.rate = 44100;
    EXPECT_EQ(mf_audio_transform_set_output_type(t, &wrong), kHrMfInvalidMediaType);
    mf_audio_transform_destroy(t);
  }
}

TEST(MfAudioTransform, QueueDrainFlushAndStartAgain) {
  const Adts adts = read_adts(read_bytes(fixture("aac_stereo_48000.aac")));
  Harness h(create_aac());
  ASSERT_TRUE(h.set_types(aac_input(adts.config, 2, adts.rate, adts.channels)));
  // Nothing is pulled, so the packets pile up; submit takes the first free lease, which puts them
  // in leases 0 upwards.
  for (uint32_t i = 0; i < kMfAudioInputQueue; ++i) ASSERT_EQ(h.submit(adts.frames[i], i), kHrOk);
  EXPECT_EQ(h.submit(adts.frames[4], 4), kHrMfNotAccepting);
  EXPECT_EQ(h.busy_leases(), kMfAudioInputQueue);
  // One reference is the harness's own and the other the queue's.
  for (uint32_t i = 0; i < kMfAudioInputQueue; ++i) EXPECT_EQ(h.leases[i].count.load(), 2u);

  // Flush lets every queued lease go and forgets what was decoded.
  ASSERT_EQ(h.pull(nullptr), kHrOk);
  EXPECT_EQ(mf_audio_transform_process_message(h.t, kMfMessageCommandFlush), kHrOk);
  EXPECT_EQ(h.busy_leases(), 0u);
  EXPECT_EQ(h.pull(nullptr), kHrMfNeedMoreInput);

  // Drain: what is queued still comes out, nothing more goes in.
  ASSERT_EQ(mf_audio_transform_process_message(h.t, kMfMessageNotifyStartOfStream), kHrOk);
  ASSERT_EQ(h.submit(adts.frames[0], 0), kHrOk);
  ASSERT_EQ(h.submit(adts.frames[1], 1), kHrOk);
  ASSERT_EQ(mf_audio_transform_process_message(h.t, kMfMessageNotifyEndOfStream), kHrOk);
  ASSERT_EQ(mf_audio_transform_process_message(h.t, kMfMessageCommandDrain), kHrOk);
  // Six of the eight leases are free here, so the refusal comes from the draining transform and
  // not from submit's own fallback.
  EXPECT_EQ(h.submit(adts.frames[2], 2), kHrMfNotAccepting);
  std::vector<float> drained;
  EXPECT_EQ(h.pull(&drained), kHrOk);
  EXPECT_EQ(h.pull(&drained), kHrOk);
  EXPECT_EQ(h.pull(&drained), kHrMfNeedMoreInput);
  // Two packets, each 1024 frames of two channels: 4096 values, with nothing extra from the drain.
  EXPECT_EQ(drained.size(), 2u * 1024 * 2);

  // A new stream after the drain decodes again: the decoder was told of
  // the end, so starting needs its flush. (Its first frame's overlap differs
  // from the first run's: the decoder keeps the window shape across a flush.)
  ASSERT_EQ(mf_audio_transform_process_message(h.t, kMfMessageNotifyStartOfStream), kHrOk);
  std::vector<float> again;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(h.submit(adts.frames[i], i), kHrOk);
    ASSERT_EQ(h.pull(&again), kHrOk);
  }
  ASSERT_EQ(again.size(), 3u * 1024 * 2);
  // Looks at the third frame alone, skipping 2048 frames x 2 channels, because the frames right
  // after a restart are shaped by the overlap.
  EXPECT_GT(*std::max_element(again.begin() + 2048 * 2, again.end()), 0.1f) << "the tones, not silence";
  EXPECT_EQ(mf_audio_transform_process_message(h.t, 0x12345), kHrInvalidArg);
}

TEST(MfAudioTransform, Pcm16OutputAndAShortBuffer) {
  const Adts adts = read_adts(read_bytes(fixture("aac_stereo_48000.aac")));
  // Both get the same packets, so the float output serves as the expected value for the 16-bit
  // one.
  Harness floats(create_aac()), shorts(create_aac());
  ASSERT_TRUE(floats.set_types(aac_input(adts.config, 2, adts.rate, adts.channels), 0));
  ASSERT_TRUE(shorts.set_types(aac_input(adts.config, 2, adts.rate, adts.channels), 1));
  // A buffer that cannot hold the frames keeps them for a larger one.
  MfSampleApi* small = nullptr;
  MfMediaBuffer* small_buffer = nullptr;
  mf_create_sample(&small);
  // 1024 bytes against the 1024 x 2 x 2 = 4096 that one frame of 16-bit stereo needs.
  mf_create_aligned_buffer(1024, 15, &small_buffer);
  small->add_buffer(small_buffer);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(floats.submit(adts.frames[i], i), kHrOk);
    ASSERT_EQ(shorts.submit(adts.frames[i], i), kHrOk);
    MfOutputDataBuffer data{0, small, 0};
    EXPECT_EQ(mf_audio_transform_process_output(shorts.t, &data), kHrMfBufferTooSmall);
    std::vector<float> f;
    ASSERT_EQ(floats.pull(&f), kHrOk);
    // Done by hand and not through pull, which would count the 16-bit samples as floats.
    mf_buffer_set_current_length(shorts.out_buffer, 0);
    MfOutputDataBuffer big{0, shorts.out, 0};
    ASSERT_EQ(mf_audio_transform_process_output(shorts.t, &big), kHrOk);
    ASSERT_EQ(shorts.out_buffer->current_length, f.size() * 2);
    const auto* s = reinterpret_cast<const int16_t*>(shorts.out_buffer->data);
    for (size_t k = 0; k < f.size(); ++k) {
      // Scaled by 32768 and rounded to nearest, then clamped: 0.5 gives 16384, while 1.0 gives
      // 32768, one past the range, and becomes 32767. -1.0 fits exactly as -32768.
      const float v = std::nearbyint(f[k] * 32768.0f);
      ASSERT_EQ(s[k], v > 32767 ? 32767 : v < -32768 ? -32768 : int16_t(v)) << k;
    }
  }
  mf_buffer_release(small_buffer);
  small->release();
}

}  // namespace
