// The media probe's verdicts with their exact texts, one fixture per case,
// and the explanation of a failed open built on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/input/media_probe.h"
#include "engine/input/open_explain.h"
#include "engine/platform/mf/mf_decoders.h"
#include "tests/matroska/ebml_writer.h"
#include "tests/platform/named_pipe.h"

using namespace media;
using namespace media::input;
using namespace media::test::ebml;

namespace {

// Probes files and checks the returned result code, container kind, playable flag, tracks and
// texts. Inputs are prepared fixtures, headers built element by element, or a few bytes written to
// the temp folder. The Probe struct makes the call and keeps the answer; tables of Verdict rows go
// through check, which compares the summary and the first track. Result 0 means that a verdict was
// reached, even for a file that will not play, so playable and message carry the refusal. The last
// test feeds open_explain_failure stored errors and compares the detail text it leaves.
std::string fixture_dir() { return std::string(VELIO_FIXTURE_DIR); }

// Binary mode keeps the header bytes exactly as built, and it truncates, so a rerun with the same
// name starts from an empty file. Two cases that must exist side by side need different names.
std::string write_temp(const std::string& name, const std::string& bytes) {
  const std::string path = std::filesystem::temp_directory_path().string() + "/velio_probe_" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// The call is made in the constructor, so one declaration gives both the result code and the
// filled struct.
struct Probe {
  MediaProbeResult r;
  uint32_t result;
  explicit Probe(const std::string& path) {
    // The fill turns a field the probe leaves unwritten into 0xCD bytes, which no expected value
    // here matches. With a zero fill, a forgotten field would pass the checks for 0 and for an
    // empty text.
    std::memset(&r, 0xCD, sizeof(r));
    // Must follow the fill, which would overwrite it. The probe refuses a struct whose size it
    // does not accept, as SniffedContainers shows with 4000.
    r.struct_size = sizeof(r);
    result = media_probe(path.c_str(), &r);
  }
};

// Texts are compared whole, so an empty message or reason means that the probe must say nothing.
// An empty first_description has a second meaning: no track at all is expected, and first_reason
// is then not looked at.
struct Verdict {
  const char* file;  // under the fixture folder
  uint32_t kind;
  uint32_t playable;
  const char* message;
  const char* first_description;
  const char* first_reason;
};

// The skip and the ASSERTs return from this helper only, so the caller's loop goes on with the
// next row. One missing fixture marks the test as skipped, but the other rows are still checked
// and can still fail it.
void check(const Verdict& v) {
  SCOPED_TRACE(v.file);
  const std::string path = fixture_dir() + "/" + v.file;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "run the fixture scripts: " << path;
  Probe p(path);
  ASSERT_EQ(p.result, 0u);
  EXPECT_EQ(p.r.container_kind, v.kind);
  EXPECT_EQ(p.r.playable, v.playable);
  EXPECT_STREQ(p.r.message, v.message);
  if (v.first_description[0] == 0) {
    EXPECT_EQ(p.r.track_count, 0u);
    return;
  }
  // Stops here when no track was reported, since the lines below read tracks[0].
  ASSERT_GE(p.r.track_count, 1u);
  EXPECT_STREQ(p.r.tracks[0].description, v.first_description);
  EXPECT_STREQ(p.r.tracks[0].reason, v.first_reason);
}

TEST(MediaProbe, MatroskaVerdicts) {
  // Kind 2 covers both Matroska and WebM; only the text tells them apart. Video decides the
  // verdict when there is some: h264_ac3.mkv stays playable without its AC-3 sound, while
  // vp9_opus.webm is refused although Opus is a sound codec the engine takes. A file with sound
  // alone, such as ac3_only.mkv, is refused when that sound is not decoded.
  const Verdict cases[] = {
      {"matroska/h264_aac.mkv", 2, 1, "", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"matroska/h264_high10.mkv", 2, 0, "Matroska (H.264): its video codec is not decoded",
       "H.264 High 10, 4:2:0 10-bit, progressive", "H.264 4:2:0 10-bit is not decoded (H.264 4:2:0 8-bit only)"},
      {"matroska/hevc_main10.mkv", 2, 1, "plays without sound (HEVC)", "HEVC Main 10, 4:2:0 10-bit", ""},
      {"matroska/vp9_opus.webm", 2, 0, "WebM (VP9, Opus): its video codec is not decoded", "VP9",
       "VP9 is not decoded yet"},
      {"matroska/ac3_only.mkv", 2, 0, "Matroska (AC-3): no codec the engine decodes", "AC-3, 1 ch, 48000 Hz",
       "AC-3 is not decoded yet"},
      {"conformance/lossless.mkv", 2, 0, "Matroska (H.264): its video codec is not decoded",
       "H.264 High 4:4:4 Predictive, 4:2:0 8-bit, progressive", "H.264 High 4:4:4 Predictive profile is not decoded"},
      {"conformance/rext_intra.mkv", 2, 0, "Matroska (HEVC): its video codec is not decoded",
       "HEVC profile ?, 4:2:0 8-bit", "HEVC Range Extensions profile is not decoded (Main and Main 10 only)"},
      {"conformance/fake_interlaced.mkv", 2, 1, "plays without sound (H.264)", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"matroska/h264_ac3.mkv", 2, 1, "plays without sound (H.264, AC-3)", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"conformance/aac_71.mkv", 2, 0, "Matroska (AAC): no codec the engine decodes", "AAC, 8 ch, 48000 Hz",
       "AAC with 8 channels: Windows' AAC decoder takes 6 at most"},
  };
  for (const Verdict& v : cases) check(v);
  // Whether AV1 plays depends on the decoder of the machine, so the playable verdict is expected
  // only where the platform reports one.
  if (platform::mf_decoder_available(platform::kMfFormatAv1)) {
    check({"matroska/av1_opus.webm", 2, 1, "", "AV1", ""});
    // Without CodecPrivate the key frames' sequence header describes it.
    check({"conformance/av1_no_private.webm", 2, 1, "", "AV1", ""});
  }
  // The container is still recognised (kind 2) although its header breaks off, and no half-read
  // track is reported.
  check({"matroska/cut_in_info.mkv", 2, 0, "Matroska/WebM: malformed EBML", "", ""});
}

TEST(MediaProbe, Mp4Verdicts) {
  // A refusal can belong to the file and not to a track: where the reader stopped, playable is 0
  // but the first track keeps its description and an empty reason. In the xHE-AAC row the first
  // track is the video, so its reason is empty too and the lost sound is explained in the message
  // alone.
  const Verdict cases[] = {
      {"input/h264_bframes.mp4", 1, 1, "", "H.264 High, 4:2:0 8-bit, progressive", ""},
      // The mp4a entry states 2 channels; the AudioSpecificConfig the layout.
      {"input/aac_6ch.mp4", 1, 1, "", "AAC, 6 ch, 48000 Hz", ""},
      {"conformance/aac_71.mp4", 1, 0, "AAC with 8 channels: Windows' AAC decoder takes 6 at most",
       "AAC, 8 ch, 48000 Hz", "AAC with 8 channels: Windows' AAC decoder takes 6 at most"},
      // Fragment forms the reader refuses show in the first fragment.
      {"conformance/frag_omit_tfhd_offset.mp4", 1, 0,
       "the MP4 reader stopped: a feature the reader does not support in 'tfhd' at byte 1596",
       "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"conformance/ismv.ismv", 1, 0, "the MP4 reader stopped: a feature the reader does not support in 'trun' at byte 1332",
       "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"conformance/frag_cmaf.mp4", 1, 1, "", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"conformance/hev1_inband_only.mp4", 1, 1, "no sound track", "HEVC Main, 4:2:0 8-bit", ""},
      // An SPS that allows fields: frame pictures are decoded, MBAFF is not.
      {"conformance/fake_interlaced.mp4", 1, 1, "no sound track", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"conformance/mbaff.mp4", 1, 0, "interlaced H.264 (fields or MBAFF) is not decoded",
       "H.264 High, 4:2:0 8-bit, interlaced", "interlaced H.264 (fields or MBAFF) is not decoded"},
      // What the player's open refuses, refused here with the reason.
      {"conformance/lossless.mp4", 1, 0, "H.264 High 4:4:4 Predictive profile is not decoded",
       "H.264 High 4:4:4 Predictive, 4:2:0 8-bit, progressive", "H.264 High 4:4:4 Predictive profile is not decoded"},
      {"conformance/rext_intra.mp4", 1, 0, "HEVC Range Extensions profile is not decoded (Main and Main 10 only)",
       "HEVC Range Extensions, 4:2:0 8-bit", "HEVC Range Extensions profile is not decoded (Main and Main 10 only)"},
      {"conformance_unprobed/xhe_aac.mp4", 1, 1,
       "plays without sound: AAC object type 42 (xHE-AAC, USAC) is not decoded (AAC LC only) (AAC, 2 ch, 48000 Hz)",
       "H.264 High, 4:2:0 8-bit, progressive", ""},
      // Media data cut short by the end of the file stops the player's
      // reader at its open; the probe reads as far.
      {"conformance/cut_short.mp4", 1, 0, "the MP4 reader stopped: a malformed box in 'mdat' at byte 4446",
       "H.264 High, 4:2:0 8-bit, progressive", ""},
      // The sequence parameters from the first access unit.
      {"conformance/avc3_inband_only.mp4", 1, 1, "no sound track", "H.264 High, 4:2:0 8-bit, progressive", ""},
      {"input/pcm_s16le.mov", 1, 0, "PCM sound plays in host mode only", "PCM 16-bit, 1 ch, 48000 Hz", ""},
      // Opus counts as sound as AAC does.
      {"input/opus.mp4", 1, 1, "", "Opus, 1 ch", ""},
  };
  for (const Verdict& v : cases) check(v);
}

// A video track has no channels or rate; a sound track keeps its own.
TEST(MediaProbe, MatroskaTrackFields) {
  const std::string path = fixture_dir() + "/matroska/h264_aac.mkv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "run the fixture scripts: " << path;
  Probe p(path);
  // An exact count, and an ASSERT, because both entries are read below.
  ASSERT_EQ(p.r.track_count, 2u);
  EXPECT_EQ(p.r.tracks[0].kind, 1u);
  // Because of the fill in Probe, a zero here was really written and is not just left over.
  EXPECT_EQ(p.r.tracks[0].channels, 0u);
  EXPECT_EQ(p.r.tracks[0].sample_rate, 0u);
  EXPECT_EQ(p.r.tracks[0].width, 160u);
  EXPECT_EQ(p.r.tracks[1].channels, 1u);
  EXPECT_EQ(p.r.tracks[1].sample_rate, 48000u);
}

TEST(MediaProbe, MatroskaHeaderCases) {
  // One cluster shared by the cases below, so that they differ in their headers. Only the last
  // case, which ends early, goes without it.
  const std::string clusters = cluster(0, simple_block(1, 0, 0x80, "a"));
  // The streaming reader refuses a header without DocType; so does the probe.
  Probe no_doc(write_temp("nodoc.mkv", header(nullptr) + segment(info() + tracks(h264_track(1)) + clusters)));
  EXPECT_EQ(no_doc.result, 0u);
  EXPECT_EQ(no_doc.r.playable, 0u);
  EXPECT_STREQ(no_doc.r.message, "Matroska/WebM: malformed EBML");

  std::string many;
  // Numbers start at 1 because Matroska does not allow a track number of 0. Seventeen tracks are
  // one more than the result reports.
  for (int i = 1; i <= 17; ++i) many += track(uint64_t(i), 2, "A_OPUS", audio(48000, 2) + codec_private(kOpusHead));
  Probe seventeen(write_temp("17.mkv", file(info(1000000, 1000.0f) + tracks(many) + clusters)));
  EXPECT_EQ(seventeen.r.track_count, 16u);
  // The timestamp scale is 1,000,000 ns, so 1000 ticks make 1 s, which is 10,000,000 units of 100
  // ns.
  EXPECT_EQ(seventeen.r.duration, 10000000);  // 1000 ticks of 1 ms
  EXPECT_EQ(seventeen.r.playable, 1u);
  // Index 15 is the last reported entry; it must be filled in like the first, and the extra track
  // must not spoil the verdict.
  EXPECT_STREQ(seventeen.r.tracks[15].description, "Opus, 2 ch, 48000 Hz");

  // The Opus header is the same one as in the stereo tracks above, so the refusal comes from the 6
  // channels stated in the audio element.
  Probe surround(write_temp("opus6.mkv", file(tracks(track(1, 2, "A_OPUS", audio(48000, 6) + codec_private(kOpusHead))) +
                                              clusters)));
  EXPECT_EQ(surround.r.playable, 0u);
  EXPECT_STREQ(surround.r.tracks[0].reason, "Opus with 6 channels: mono and stereo only");
  EXPECT_STREQ(surround.r.message, "Matroska (Opus): no codec the engine decodes");

  // The probe refuses the read versions the reader refuses.
  Probe newer(write_temp("newer.mkv", versioned_header(uint_el(0x42F7, 2)) + segment(info() + tracks(h264_track(1)) + clusters)));
  // Element 0x42F7 is the EBML read version, here raised to 2.
  EXPECT_EQ(newer.r.playable, 0u);
  EXPECT_STREQ(newer.r.message, "Matroska/WebM: written for a newer reader (EBML or document read version)");
  Probe current(write_temp("current.mkv", versioned_header(uint_el(0x4287, 4) + uint_el(0x4285, 2)) +
                                              segment(info() + tracks(h264_track(1)) + clusters)));
  // The document version (0x4287) is 4 but the read version (0x4285) only 2. The read version says
  // what a reader must support, so the file is accepted.
  EXPECT_EQ(current.r.playable, 1u) << current.r.message;

  // A Tracks element that is present but empty has its own text, distinct from a file that stops
  // before reaching one.
  Probe no_tracks(write_temp("empty.mkv", file(info() + tracks("") + clusters)));
  EXPECT_STREQ(no_tracks.r.message, "Matroska/WebM: no tracks");
  // The segment declares 1000 bytes but only the info element follows, so the data runs out where
  // the tracks should come.
  Probe ends(write_temp("ends.mkv", header("webm") + id_bytes(0x18538067) + size_bytes(1000) + info()));
  EXPECT_STREQ(ends.r.message, "Matroska/WebM: the file ends before its tracks");
}

TEST(MediaProbe, SniffedContainers) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t kind;
    const char* message;
  };
  // The RIFF rows pass their length, 16, because a plain literal would end at its first zero byte.
  // The AVI literal is split since the A would otherwise be read as another hex digit of \x00.
  const Case cases[] = {
      {"text.txt", "hello, this is text\n", 0, "not a media file the engine recognises (MP4, MOV, Matroska and WebM only)"},
      {"clip.avi", std::string("RIFF\x10\x00\x00\x00" "AVI LIST", 16), 3,
       "AVI container: not supported yet (MP4, MOV, Matroska and WebM only)"},
      {"sync.mp3", std::string("\xFF\xFB", 2), 8, "MP3 container: not supported yet (MP4, MOV, Matroska and WebM only)"},
      {"tone.wav", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), 11,
       "WAV container: not supported yet (MP4, MOV, Matroska and WebM only)"},
      {"x.ogg", "OggS\0\0\0\0", 10, "Ogg container: not supported yet (MP4, MOV, Matroska and WebM only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p(write_temp(c.name, c.bytes));
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.r.container_kind, c.kind);
    EXPECT_EQ(p.r.playable, 0u);
    EXPECT_STREQ(p.r.message, c.message);
    EXPECT_EQ(p.r.track_count, 0u);
  }
  Probe missing("/nonexistent/velio/file.mkv");
  // Code 5 stands for a file that cannot be opened; the message is filled in all the same.
  EXPECT_EQ(missing.result, 5u);
  EXPECT_STREQ(missing.r.message, "the file cannot be opened (missing or unreadable)");
  MediaProbeResult wrong;
  // A wrong struct size is a bad argument, answered with 1 and not with the 5 of a file that will
  // not open.
  wrong.struct_size = 4000;
  EXPECT_EQ(media_probe("x", &wrong), 1u);
  EXPECT_EQ(media_probe(nullptr, &wrong), 1u);
}

TEST(MediaProbe, SpsSummaryRejectsTruncatedSets) {
  // High profile SPS of a 160x120 stream, then the same cut short.
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x0C, 0xAC, 0xD9, 0x42, 0x84, 0xF6, 0x84, 0x00, 0x00, 0x03, 0x00,
                         0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x50, 0xA6, 0x58};
  const H264SpsSummary whole = h264_sps_probe(sps, sizeof(sps));
  EXPECT_EQ(whole.valid, 1u);
  EXPECT_EQ(whole.profile_idc, 100u);
  EXPECT_EQ(whole.chroma_format_idc, 1u);
  // Six bytes still include the profile, which follows the NAL header byte. It must read 0 all the
  // same: a set that fails to parse does not hand out the part already read.
  const H264SpsSummary cut = h264_sps_probe(sps, 6);
  EXPECT_EQ(cut.valid, 0u);
  EXPECT_EQ(cut.profile_idc, 0u);
}

// A scaling-list delta of 2^31 - 1 (a crafted set): the list arithmetic
// must not overflow, and the fields after the lists are still read.
TEST(MediaProbe, SpsSummarySurvivesAnExtremeScalingDelta) {
  // H.264 adds each delta to the previous scale, which starts at 8, and 8 + 2147483647 no longer
  // fits a signed 32-bit integer.
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1E, 0xAD, 0x80, 0x00, 0x00, 0x03, 0x00,
                         0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFE, 0x03, 0xA0, 0xA1, 0x09};
  const H264SpsSummary s = h264_sps_probe(sps, sizeof(sps));
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.profile_idc, 100u);
  // This flag comes after the scaling lists in the set, so it is right only if the lists took up
  // exactly their own bits.
  EXPECT_EQ(s.frame_mbs_only, 0u);
}

// A named pipe is not a file to probe: refused at once, never waited on
// until something writes into it.
TEST(MediaProbe, NamedPipeIsRefusedWithoutWaiting) {
  // The process id keeps test runs going on at the same time from sharing one pipe.
  media::test::NamedPipe pipe(std::filesystem::temp_directory_path().string() + "/velio_probe_pipe_" +
                              std::to_string(getpid()) + ".mkv");
  ASSERT_TRUE(pipe.made());
  // Probe makes its call in the constructor, so it has to be created inside the lambda for the
  // wait to be measured, yet outlive it for the checks.
  std::unique_ptr<Probe> probe;
  EXPECT_TRUE(pipe.returns_without_writer([&] { probe = std::make_unique<Probe>(pipe.path()); }));
  EXPECT_EQ(probe->result, 5u);
  EXPECT_STREQ(probe->r.message, "the file cannot be opened (missing or unreadable)");
}

TEST(OpenExplain, Texts) {
  MediaProbeResult probe;
  core::EngineLastError error;
  // Clears before storing, so that a detail text from the previous case cannot satisfy the next
  // one. Each case starts at stage 3 with only the code differing.
  auto fresh = [&](uint32_t code) {
    core::last_error_clear(&error);
    core::last_error_store(&error, 3, code);
  };
  // The aborted code settles the text by itself: the path names no real file, yet the answer is
  // not that it cannot be opened.
  fresh(core::kDetailAborted);
  open_explain_failure(&error, &probe, "/whatever.mkv", true);
  EXPECT_STREQ(error.detail_text, "cancelled (media_engine_cancel_open)");
  EXPECT_EQ(error.detail_present, 1u);

  fresh(0);
  open_explain_failure(&error, &probe, "https://example.invalid/a.mkv", false);
  // A URL is not probed as a path. The detail is marked present with an empty text, so present
  // does not promise that there is something to show.
  EXPECT_EQ(error.detail_present, 1u);
  EXPECT_STREQ(error.detail_text, "");

  // The scheme is compared case-sensitively: this one is probed as a path.
  fresh(0);
  open_explain_failure(&error, &probe, "HTTPS://example.invalid/a.mkv", false);
  EXPECT_STREQ(error.detail_text, "the file cannot be opened (missing or unreadable)");

  // A cancel request without the aborted detail explains from the probe.
  fresh(5);
  // The temporary path string lives until the end of the full statement, so its c_str() stays
  // valid for the whole call.
  open_explain_failure(&error, &probe, write_temp("explain.txt", "text").c_str(), true);
  EXPECT_STREQ(error.detail_text, "not a media file the engine recognises (MP4, MOV, Matroska and WebM only)");

  const std::string playable = fixture_dir() + "/matroska/h264_aac.mkv";
  // A plain condition and not a skip, which would report the whole test as skipped although the
  // cases above have run.
  if (std::filesystem::exists(playable)) {
    fresh(0);
    open_explain_failure(&error, &probe, playable.c_str(), false);
    // The probe finds nothing wrong with this file, so the explanation turns to what a probe
    // cannot see, the machine itself.
    EXPECT_STREQ(error.detail_text,
                 "the container and codecs are supported; this machine's decoder or audio refused it");
    char text[200];
    // The 3 in the formatted line is the stage stored by fresh, and the explanation follows the
    // colon unchanged.
    core::last_error_format(&error, 1, text, sizeof(text));
    EXPECT_STREQ(text, "open failed at stage 3 (the file could not be opened): the container and codecs are "
                       "supported; this machine's decoder or audio refused it");
  }
}

}  // namespace
