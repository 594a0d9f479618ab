// AudioDecoder over the platform's AAC and Opus transforms, on ffmpeg-made
// files read by the engine's readers: layouts carried onto 5.1 against
// ffmpeg's own decode, the opening rules, one packet in flight, the frame
// count check, drain, flush and the fade-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audio_decoder.h"
#include "tests/tools/velio_audio/audio_track_file.h"
#include "tests/audio_decoder/ffmpeg_reference.h"

namespace {

using namespace media::audio;
using media::test::AudioTrackFile;

std::string fixture(const std::string& leaf) { return std::string(VELIO_FIXTURE_DIR) + "/audio_decoder/" + leaf; }

// A failed read is reported but the track is still returned, because ASSERT cannot be used in a
// function that returns a value; the test goes on with whatever was filled in.
AudioTrackFile load(const std::string& leaf) {
  AudioTrackFile track;
  std::string error;
  EXPECT_TRUE(media::test::audio_track_file_read(fixture(leaf), &track, &error)) << leaf << ": " << error;
  return track;
}

// Owns one decoder from construct to destroy; the destructor body runs before d frees the memory.
// It starts out closed, so a test has to open it first.
struct Decoder {
  std::unique_ptr<AudioDecoder> d{new AudioDecoder};
  Decoder() { audio_decoder_construct(d.get()); }
  ~Decoder() { audio_decoder_destroy(d.get()); }
  AudioDecoder* operator->() { return d.get(); }
  AudioDecoder* get() { return d.get(); }
  // AAC passes its config and the track's rate, which have to agree. Any other codec is taken for
  // Opus, which needs only the channel count.
  bool open(const AudioTrackFile& t) {
    return t.codec == media::input::kCodecAac
               ? aac_decoder_open(d.get(), t.config.data(), uint32_t(t.config.size()), t.rate)
               : opus_decoder_open(d.get(), t.channels);
  }
  // Submits and reads every packet; the output frames, interleaved.
  std::vector<float> decode_all(const AudioTrackFile& t) {
    std::vector<float> out, block(8192 * 6);
    for (const auto& p : t.packets) {
      EXPECT_TRUE(audio_decoder_submit(d.get(), p.bytes.data(), uint32_t(p.bytes.size()), p.pts, p.duration));
      // Submit is refused while frames are unread, so each packet is read until a read returns 0.
      // Capacity goes in as bytes and the result comes back in frames, hence the factor
      // output_channels in the copy.
      while (uint32_t n = audio_decoder_read(d.get(), block.data(), uint32_t(block.size() * 4))) {
        out.insert(out.end(), block.begin(), block.begin() + size_t(n) * d->output_channels);
      }
    }
    return out;
  }
};

// Unsigned, because failure codes have the top bit set and would be negative as a signed value.
uint32_t hr(const Decoder& d) { return uint32_t(d.d->last_hresult); }

TEST(AudioDecoder, AacOpenRefusals) {
  const std::vector<uint8_t> long_config(65, 0x11);
  // The rows fail for different reasons. Seven channels parse as mask 0x70F, which the channel
  // layout refuses; 0x11 0x90 says 48000 Hz against a track of 44100; the 96 kHz row agrees with
  // its track and is refused for the rate itself.
  struct Case {
    const char* what;
    std::vector<uint8_t> config;
    uint32_t track_rate;
  } cases[] = {
      {"one byte", {0x11}, 48000},
      {"65 bytes", long_config, 48000},
      {"HE-AAC", {0x2B, 0x11, 0x88, 0x00}, 48000},
      {"960-sample frames", {0x11, 0x94}, 48000},
      {"configuration 8", {0x11, 0xC0}, 48000},
      {"eight channels parse but do not open", {0x11, 0xB8}, 48000},
      {"seven channels", {0x11, 0xD8}, 48000},
      {"another rate than the track's", {0x11, 0x90}, 44100},
      {"96 kHz", {0x10, 0x10}, 96000},
  };
  for (const Case& c : cases) {
    Decoder d;
    EXPECT_FALSE(aac_decoder_open(d.get(), c.config.data(), uint32_t(c.config.size()), c.track_rate)) << c.what;
    EXPECT_EQ(hr(d), kAudioDecoderRefused) << c.what;
    EXPECT_EQ(d->transform, nullptr) << c.what << ": refused before any transform is made";
  }
  // An explicit 24-bit frequency parses, but libavcodec's AAC decoder (the
  // platform decoder here) refuses the input type: the failed open keeps the
  // transform for close, and nothing can be submitted meanwhile.
  {
    Decoder d;
    // After object type 2 (00010) the index is 1111, which announces 24 bits of frequency:
    // 0x00BB80, or 48000. Then come configuration 2 and three zero flags. The rate therefore
    // matches the track and the engine's own checks pass.
    const uint8_t explicit_rate[5] = {0x17, 0x80, 0x5D, 0xC0, 0x10};
    EXPECT_FALSE(aac_decoder_open(d.get(), explicit_rate, 5, 48000));
    EXPECT_EQ(hr(d), media::platform::kHrMfInvalidMediaType);
    EXPECT_NE(d->transform, nullptr);
    EXPECT_EQ(d->config.frequency, 48000u);
    const uint8_t packet[4] = {1, 2, 3, 4};
    // Having a transform is not the same as being open: submit, drain, flush and a second open
    // must all refuse until close, after which the same object opens normally.
    EXPECT_FALSE(audio_decoder_submit(d.get(), packet, 4, 0, 0));
    EXPECT_FALSE(audio_decoder_drain(d.get()));
    EXPECT_FALSE(audio_decoder_flush(d.get()));
    EXPECT_FALSE(aac_decoder_open(d.get(), explicit_rate, 5, 48000)) << "closed first";
    audio_decoder_close(d.get());
    EXPECT_EQ(d->transform, nullptr);
    const uint8_t stereo[2] = {0x11, 0x90};
    EXPECT_TRUE(aac_decoder_open(d.get(), stereo, 2, 48000));
  }
  for (uint32_t channels : {0u, 3u, 6u}) {
    Decoder d;
    EXPECT_FALSE(opus_decoder_open(d.get(), channels));
    EXPECT_EQ(hr(d), kAudioDecoderRefused);
  }
  Decoder d;
  const uint8_t stereo[2] = {0x11, 0x90};
  ASSERT_TRUE(aac_decoder_open(d.get(), stereo, 2, 48000));
  EXPECT_EQ(d->output_channels, 2u);
  EXPECT_EQ(d->decoder_mask, 0x3u);
  // Reopening is refused without touching the running decoder, and last_hresult stays 0, so only
  // the return value tells the caller.
  EXPECT_FALSE(aac_decoder_open(d.get(), stereo, 2, 48000)) << "already open";
  EXPECT_EQ(hr(d), 0u);
  EXPECT_FALSE(opus_decoder_open(d.get(), 2)) << "already open";
  // Close is enough to change codecs: the same object goes from AAC to Opus without being
  // constructed again.
  audio_decoder_close(d.get());
  EXPECT_EQ(d->transform, nullptr);
  EXPECT_TRUE(opus_decoder_open(d.get(), 2)) << "open again after close";
}

// Four-channel streams become 5.1: quad (FL FR BL BR) with centre and LFE
// silent, and FL FR FC plus back centre, which feeds both backs at
// 0.70710677. ffmpeg's decode of the same file is the reference, after the
// 1024 frames of priming its edit list skips.
TEST(AudioDecoder, FourChannelLayoutsBecome51) {
  // Outputs are in the order FL FR FC LFE BL BR. For 0x107 outputs 4 and 5 both take ffmpeg
  // channel 3, the back centre.
  struct Case {
    const char* leaf;
    uint32_t mask;
    int from[6];  // ffmpeg channel per output, -1 silent
    float weight[6];
  } cases[] = {
      {"aac_quad_48000.mp4", 0x33, {0, 1, -1, -1, 2, 3}, {1, 1, 0, 0, 1, 1}},
      {"aac_40_48000.mp4", 0x107, {0, 1, 2, -1, 3, 3}, {1, 1, 1, 0, 0.70710677f, 0.70710677f}},
  };
  for (const Case& c : cases) {
    const AudioTrackFile track = load(c.leaf);
    Decoder d;
    ASSERT_TRUE(d.open(track)) << c.leaf << " " << std::hex << hr(d);
    EXPECT_EQ(d->decoder_mask, c.mask);
    EXPECT_EQ(d->decoder_channels, 4u);
    EXPECT_EQ(d->output_channels, 6u);
    EXPECT_EQ(d->output_mask, 0x3Fu);
    const std::vector<float> ours = d.decode_all(track);
    const std::vector<float> reference = media::test::ffmpeg_decode_f32(fixture(c.leaf));
    // The decoder hands out the priming frames as well, so skipping them is left to its caller.
    ASSERT_EQ(ours.size() / 6, reference.size() / 4 + 1024) << c.leaf;
    // Two silent decodes would also compare equal, so the loudest back sample is kept to show that
    // there was sound to compare.
    float loudest_back = 0;
    for (size_t f = 0; f < reference.size() / 4; ++f) {
      for (uint32_t o = 0; o < 6; ++o) {
        const float got = ours[(f + 1024) * 6 + o];
        const float want = c.from[o] < 0 ? 0.0f : c.weight[o] * reference[f * 4 + uint32_t(c.from[o])];
        // Equality can be exact because both sides decode with libavcodec and each output is a
        // single input times a single weight, with no sum to round.
        ASSERT_EQ(got, want) << c.leaf << " frame " << f << " output " << o;
        if (o >= 4 && got > loudest_back) loudest_back = got;
      }
    }
    EXPECT_GT(loudest_back, 0.1f) << "the back channels carry their tone";
  }
}

TEST(AudioDecoder, OnePacketInFlightAndWholeFrames) {
  const AudioTrackFile track = load("aac_stereo_48000.mp4");
  Decoder d;
  ASSERT_TRUE(d.open(track));
  const auto& p = track.packets;
  // Submit decodes at once: the packet's 1024 frames are ready when it returns.
  ASSERT_TRUE(audio_decoder_submit(d.get(), p[0].bytes.data(), uint32_t(p[0].bytes.size()), 0, 0));
  EXPECT_EQ(audio_decoder_frames_available(d.get()), 1024u);
  // The second submit has to be refused before the transform is called, so its packet count must
  // not move and no sample lease may stay taken.
  const uint64_t sent = media::platform::mf_audio_transform_packets_decoded(d->transform);
  EXPECT_FALSE(audio_decoder_submit(d.get(), p[1].bytes.data(), uint32_t(p[1].bytes.size()), 0, 0));
  EXPECT_EQ(media::platform::mf_audio_transform_packets_decoded(d->transform), sent) << "the transform untouched";
  for (const auto& l : d->leases) EXPECT_TRUE(media::platform::native_sample_lease_free(&l));
  EXPECT_FALSE(audio_decoder_drain(d.get())) << "frames unread";
  // 800 bytes hold 100 stereo frames, which leaves 924 of the 1024. Skip is asked for 5000 and
  // returns only what was there.
  float some[2 * 100];
  EXPECT_EQ(audio_decoder_read(d.get(), some, sizeof some), 100u);
  EXPECT_EQ(audio_decoder_skip(d.get(), 5000), 924u);
  EXPECT_EQ(audio_decoder_read(d.get(), some, sizeof some), 0u);
  // Nothing is unread at this point, so the two refusals are due to the packet sizes, and the good
  // packet after them shows that the decoder remains usable.
  EXPECT_FALSE(audio_decoder_submit(d.get(), p[1].bytes.data(), 0, 0, 0)) << "empty packet";
  const std::vector<uint8_t> huge(65537, 0);
  EXPECT_FALSE(audio_decoder_submit(d.get(), huge.data(), uint32_t(huge.size()), 0, 0)) << "above 64 KiB";
  ASSERT_TRUE(audio_decoder_submit(d.get(), p[1].bytes.data(), uint32_t(p[1].bytes.size()), 0, 0));
  // Counts frames decoded, not frames read: the second 1024 are still waiting.
  EXPECT_EQ(d->frames_decoded, 2048u);

  // A decoder that hands out other than 1024 frames fails the packet; Opus
  // packets may hold any whole number of frames.
  audio_decoder_skip(d.get(), 1024);
  // The unread frames had to go first, or submit would refuse because of them. With one frame
  // trimmed the packet yields 1023, and none of these are offered for reading.
  media::platform::mf_audio_transform_test_trim_output(d->transform, 1);
  EXPECT_FALSE(audio_decoder_submit(d.get(), p[2].bytes.data(), uint32_t(p[2].bytes.size()), 0, 0));
  EXPECT_EQ(hr(d), media::platform::kHrUnexpected);
  EXPECT_EQ(audio_decoder_frames_available(d.get()), 0u);

  const AudioTrackFile opus = load("opus_stereo.webm");
  Decoder o;
  ASSERT_TRUE(o.open(opus));
  EXPECT_EQ(o->output_mask, 0x3u);
  // The same trim turns the 960 frames of this Opus packet into 959, which is accepted.
  media::platform::mf_audio_transform_test_trim_output(o->transform, 1);
  const auto& q = opus.packets[0];
  ASSERT_TRUE(audio_decoder_submit(o.get(), q.bytes.data(), uint32_t(q.bytes.size()), 0, 0));
  EXPECT_EQ(audio_decoder_frames_available(o.get()), 959u);
}

TEST(AudioDecoder, DrainThenFlushAcceptsAgain) {
  const AudioTrackFile track = load("opus_mono.mp4");
  Decoder d;
  ASSERT_TRUE(d.open(track));
  EXPECT_EQ(d->output_channels, 1u);
  // Reading everything also prepares the drain, which is refused while frames are unread. The
  // stream is mono, so samples equal frames, 960 a packet.
  const std::vector<float> all = d.decode_all(track);
  EXPECT_EQ(all.size(), track.packets.size() * 960);
  EXPECT_TRUE(audio_decoder_drain(d.get()));
  EXPECT_EQ(d->drained, 1);
  EXPECT_TRUE(audio_decoder_drain(d.get())) << "drained stays drained";
  const auto& p = track.packets[0];
  EXPECT_FALSE(audio_decoder_submit(d.get(), p.bytes.data(), uint32_t(p.bytes.size()), 0, 0)) << "draining";
  EXPECT_EQ(hr(d), media::platform::kHrMfNotAccepting);
  // Only the flush ends the drained state; the refused submit before it changes nothing.
  EXPECT_TRUE(audio_decoder_flush(d.get()));
  EXPECT_EQ(d->drained, 0);
  EXPECT_TRUE(audio_decoder_submit(d.get(), p.bytes.data(), uint32_t(p.bytes.size()), 0, 0));
  EXPECT_EQ(audio_decoder_frames_available(d.get()), 960u);
}

TEST(AudioDecoder, FadeInAfterFlush) {
  const AudioTrackFile track = load("aac_stereo_48000.mp4");
  // Both decoders get the same packets and the same flush, so the fade is the only difference and
  // plain serves as the reference.
  Decoder faded, plain;
  ASSERT_TRUE(faded.open(track));
  ASSERT_TRUE(plain.open(track));
  std::vector<float> a(1024 * 2), b(1024 * 2);
  for (Decoder* d : {&faded, &plain}) {
    for (int i = 0; i < 10; ++i) {
      const auto& p = track.packets[size_t(i)];
      ASSERT_TRUE(audio_decoder_submit(d->get(), p.bytes.data(), uint32_t(p.bytes.size()), 0, 0));
      audio_decoder_skip(d->get(), 1024);
    }
    ASSERT_TRUE(audio_decoder_flush(d->get()));
  }
  audio_decoder_set_fade_in(faded.get(), 120);
  // Jumping from packet 9 to packet 20 resembles a seek. The second packet starts at frame 1024,
  // far past the fade, and must come out unchanged.
  for (int i = 20; i < 22; ++i) {
    const auto& p = track.packets[size_t(i)];
    ASSERT_TRUE(audio_decoder_submit(faded.get(), p.bytes.data(), uint32_t(p.bytes.size()), 0, 0));
    ASSERT_TRUE(audio_decoder_submit(plain.get(), p.bytes.data(), uint32_t(p.bytes.size()), 0, 0));
    // The fade runs on across reads of any size.
    uint32_t got = 0;
    while (got < 1024) got += audio_decoder_read(faded.get(), a.data() + got * 2, 7 * 8);
    ASSERT_EQ(audio_decoder_read(plain.get(), b.data(), uint32_t(b.size() * 4)), 1024u);
    for (uint32_t f = 0; f < 1024; ++f) {
      const uint32_t at = uint32_t(i - 20) * 1024 + f;
      for (uint32_t c = 0; c < 2; ++c) {
        // The gain is worked out first and then multiplied, in float; the comparison is exact, so
        // another order of operations could differ in the last bit.
        const float want = at < 120 ? b[f * 2 + c] * (float(at) / 120.0f) : b[f * 2 + c];
        ASSERT_EQ(a[f * 2 + c], want) << "frame " << at;
      }
    }
    if (i == 20) {
      EXPECT_EQ(a[0], 0.0f);
      EXPECT_EQ(a[119 * 2], b[119 * 2] * (119.0f / 120.0f));
      // Without this, silence at that frame would let the check above pass whatever the gain.
      EXPECT_NE(b[119 * 2], 0.0f);
    }
  }
}

}  // namespace
