// The conformance corpus (tests/fixtures/conformance.sh) against ffprobe and
// ffmpeg: every file's tracks and samples, and the pictures of the files
// velio decodes, through compare_corpus.py. Each row says what velio does
// differently from ffmpeg on purpose; the script says how it compares.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/core/test_support.h"

namespace media::test {
namespace {

// Runs velio's command line tools on prepared media files and judges each run by its exit status.
// Each row of kCases becomes a test of its own, which hands the file and its options to
// compare_corpus.py; a second, smaller table sends damaged sound through the audio tool's decoder.
// A last test walks the corpus directory and looks up each name in kCases, which ties the table to
// what is on disk. These tests skip when their files have not been made, so a build without the
// corpus still runs.
std::string corpus(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/conformance/" + name; }

// Opens the file for reading, so one that exists but cannot be read counts as missing too and
// leads to a skip.
bool have(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// One comparison to run. The same file may stand in several rows with different options, as
// frag_dash.mp4 does: once without options and once with a seek.
struct Case {
  // The bare name inside the conformance directory. EveryFileHasARow compares it letter for letter
  // with the names on disk.
  const char* file;
  // Pasted into the shell command without quotes, so that "--frames --seek 1.1" arrives as three
  // words. An empty string adds none.
  const char* options;  // compare_corpus.py's: --refused ID:CODE, --fails, --no-track, --frames, --seek S,
                        // --picture-order
  const char* stated;   // what differs from ffmpeg by design, or "" when nothing does
};

// A file whose sound holds a packet the decoder refuses: the decode goes on,
// with silence for that packet, as ffmpeg's goes on without it.
struct DamagedSound {
  // Both files also have a row in kCases, so their tracks and samples are compared there as well
  // as decoded here.
  const char* file;
  // Shown in the failure message; it does not affect the run.
  const char* damage;
};

// Rows are found by index, and the index ends up in the test's name, so a row put in the middle
// renames all tests after it. A refusal is written as track id and code: "--refused 2:4" expects
// track 2 to be refused with code 4, and the option is repeated for each such track. The stated
// text is printed on failure but not checked, so a difference the script has to allow for must be
// in the options.
const Case kCases[] = {
    // MP4 and its relatives.
    {"cut_ss13.mp4", "--frames",
     "every sample is emitted: the edit list is one shift of the track's times by its media time, so the AAC frames "
     "and pictures the cut leaves out come out before 0 (ffprobe lists 221 of 236 AAC packets), and the video track "
     "lasts its media duration less that media time, not the edit's segment duration"},
    {"cut_ss13_video.mp4", "--frames", "as cut_ss13.mp4"},
    {"cut_ss07_audio.m4a", "", "as cut_ss13.mp4"},
    {"itsoffset_audio.mp4", "", ""},
    {"itsoffset_video.mp4", "--frames", ""},
    {"no_editlist.mp4", "", ""},
    {"negative_cts.mp4", "--frames", "decode times as the file states them (ffmpeg lowers them by the most negative offset)"},
    {"timescale_90k.mp4", "", ""},
    {"timescale_1e9.mp4", "--frames", ""},
    {"vfr.mp4", "--frames", ""},
    {"avc3.mp4", "--frames", ""},
    {"hev1.mp4", "--frames", ""},
    {"fake_interlaced.mp4", "--frames", ""},
    {"mbaff.mp4", "", "MBAFF pictures are not decoded: the reader takes the track, the open and the probe refuse it"},
    {"lossless.mp4", "", "lossless H.264 is not decoded: the reader takes the track, the open and the probe refuse it"},
    {"lossless.mkv", "", "as lossless.mp4"},
    {"rext_intra.mp4", "",
     "HEVC Range Extensions are not decoded: the reader takes the track, the open and the probe refuse it"},
    {"rext_intra.mkv", "", "as rext_intra.mp4"},
    {"cut_short.mp4", "--no-track",
     "media data cut short by the end of the file stops the reader with code 2 before its tracks are given; the probe "
     "says so"},
    {"fake_interlaced.mkv", "--frames --seek 1.1", ""},
    {"hvc1.mp4", "", ""},
    {"hev1_inband_only.mp4", "--frames", ""},
    {"avc3_inband_only.mp4", "--frames", ""},
    {"avc3_inband_only.mp4", "--frames --seek 1.1", ""},
    {"faststart.mp4", "", ""},
    {"moov_at_end.mp4", "", ""},
    {"co64.mp4", "", ""},
    {"mdat_size0.mp4", "", ""},
    {"frag_empty_moov.mp4", "--frames", ""},
    {"frag_empty_moov.mp4", "--frames --seek 2.5", ""},
    {"frag_default_base_moof.mp4", "", ""},
    {"frag_default_base_moof.mp4", "--frames --seek 0", ""},
    {"frag_separate_moof.mp4", "", ""},
    {"frag_dash.mp4", "", ""},
    {"frag_dash.mp4", "--frames --seek 3.1", ""},
    {"frag_duration.mp4", "--frames", ""},
    {"frag_duration.mp4", "--frames --seek 2.2", ""},
    {"frag_cmaf.mp4", "--frames", "presentation times as the file states them (ffmpeg delays them by the most negative offset)"},
    {"frag_skip_trailer.mp4", "", ""},
    {"frag_omit_tfhd_offset.mp4", "--fails",
     "a track fragment after the first of its movie fragment, with neither a base data offset nor "
     "default-base-is-moof, stops the reader with code 4; the probe says so"},
    {"ismv.ismv", "--fails", "track fragments without a tfdt (Smooth Streaming times) stop the reader with code 4; the probe says so"},
    {"frag_every_frame.mp4", "--fails", "ffmpeg writes a sound sample of duration 0, which stops the reader with code 6"},
    {"frag_global_sidx.mp4", "--fails",
     "ffmpeg moves the fragments behind the index without moving their base data offsets (its own decode reads "
     "garbage); the reader stops with code 2"},
    {"frag_moov_first.mp4", "--no-track", "a fragmented movie whose tracks keep samples in the movie box: refused with code 4"},
    {"mobile.3gp", "--frames", ""},
    {"apple.m4v", "", ""},
    {"timecode.mp4", "--refused 3:4", "the timecode track is refused with code 4"},
    {"timecode.mov", "--refused 2:4 --refused 3:4",
     "the QuickTime sound description of version 1 that ffmpeg writes for AAC in .mov, and the timecode track, are "
     "refused with code 4"},
    {"pcm_s16.mov", "", "PCM is kept one frame a sample; the reader gives it in runs of a chunk's frames"},
    {"pcm_s24.mov", "--refused 2:4", "24-bit PCM in MOV (in24) is refused with code 4"},
    {"tracks_9.mp4", "", ""},
    {"tracks_18.mp4", "", "16 tracks at most are read"},
    {"aac_71.mp4", "", "the reader takes 7.1 AAC; the decoder refuses it and the probe says so"},
    {"open_gop.mp4", "--frames", ""},
    {"intra_refresh.mp4", "--frames", ""},
    {"pts_as_dts.mkv", "--frames --picture-order",
     "the file's presentation times are its decode times: the pictures are presented in picture order, timed from "
     "it (ffmpeg outputs them in that order on times it guesses)"},
    {"pts_as_dts.mp4", "--frames --picture-order", "as pts_as_dts.mkv"},
    {"open_gop.mp4", "--frames --seek 1.37", "decoding starts at the recovery-point I picture, as ffmpeg's does"},
    {"damaged_aac.m4a", "", ""},
    // Matroska and WebM from ffmpeg.
    {"ff_remux.mkv", "--frames --seek 1.5", ""},
    {"ff_piped.mkv", "", ""},
    {"ff_live.mkv", "", ""},
    {"ff_small_clusters.mkv", "", ""},
    {"ff_tiny_time_clusters.mkv", "", ""},
    {"ff_cues_front.mkv", "", ""},
    {"vp8_vorbis.webm", "--no-track", "VP8 and Vorbis are not decoded: no usable track, the reader stops with code 4"},
    {"vp9_opus.webm", "--refused 1:4", "VP9 is refused with code 4"},
    {"av1_opus.webm", "--frames", ""},
    {"av1_no_private.webm", "--frames", ""},
    {"flac.mkv", "--no-track", "FLAC is not decoded: no usable track"},
    {"opus_51.mkv", "", "the reader takes 5.1 Opus; the decoder and the probe refuse it"},
    {"pcm.mkv", "--refused 2:4", "Matroska PCM is refused with code 4"},
    {"aac_71.mkv", "", "the reader takes 7.1 AAC; the decoder refuses it and the probe says so"},
    {"hevc_remux.mkv", "--frames --seek 0.9", ""},
    {"open_gop.mkv", "--frames", ""},
    {"open_gop.mkv", "--frames --seek 1.37", ""},
    {"cut_in_audio.mkv", "", ""},
    // Matroska from mkvmerge.
    {"mm_default.mkv", "--frames", ""},
    {"mm_no_cues.mkv", "", ""},
    {"mm_appended.mkv", "", ""},
    {"mm_split-001.mkv", "", ""},
    {"mm_split-002.mkv", "--frames", ""},
    {"mm_sync_plus.mkv", "", ""},
    {"mm_sync_minus.mkv", "", ""},
    {"mm_timestamp_scale_big.mkv", "", "sound on its sample clock, within one 10 ms tick of the container's times"},
    {"mm_timestamp_scale_small.mkv", "", ""},
    {"mm_zlib.mkv", "--refused 1:4 --refused 3:4", "tracks with ContentEncodings (zlib) are refused with code 4"},
    {"mm_attach_tags_chapters.mkv", "", "attachments are no tracks"},
    {"mm_lacing_xiph.mkv", "--refused 2:4 --refused 3:4", "AC-3 and MP3 are refused with code 4; laced AAC plays"},
    {"mm_lacing_ebml.mkv", "--refused 2:4 --refused 3:4", "as mm_lacing_xiph.mkv"},
    {"mm_lacing_fixed.mkv", "--no-track", "AC-3 and MP3 only: no usable track"},
    {"mm_h264_ac3.mkv", "--refused 2:4", "AC-3 is refused with code 4"},
};

// A seek into intra_refresh.mp4 differs by one picture (decoded before the
// recovery point, shown after it, and so hidden): the video suite states it.
const DamagedSound kDamagedSound[] = {
    {"damaged_aac.m4a", "one AAC frame with a bit flipped mid-packet"},
    {"cut_in_audio.mkv", "the file ends inside an AAC frame"},
};

// Builds one shell command: the system Python, the script, the dump tool, the file in single
// quotes and then the options. The script's error output is joined to its normal output, so the
// returned text holds both for the failure message. The leading std::string matters, as it makes
// the first + join strings where two plain literals could not be added.
std::string compare(const char* file, const char* options, int* status) {
  return run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR + "/tests/conformance/compare_corpus.py " +
                         VELIO_DUMP_TOOL + " '" + corpus(file) + "' " + options + " 2>&1",
                     status);
}

std::string test_name(const char* file, int row) {
  std::string n = file;
  for (char& c : n) {
    // isalnum is undefined for negative values other than EOF, which a signed char above 0x7F
    // would give; the cast keeps the value in range.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  // The row number keeps apart files with several rows, and also names that differ only in a
  // replaced character, such as lossless.mp4 and a lossless_mp4.
  return n + "_" + std::to_string(row);
}

// The parameter is a row number and not the Case itself, so that the name generator can use it
// too.
class CorpusMatchesFfmpeg : public ::testing::TestWithParam<int> {};

// Passes when the script exits with 0. The failure message gathers the file, its options, the
// stated difference if there is one and the script's whole output, so a failing row can be
// understood without a second run.
TEST_P(CorpusMatchesFfmpeg, TracksSamplesAndPictures) {
  const Case& c = kCases[GetParam()];
  if (!have(corpus(c.file))) GTEST_SKIP() << "run tests/fixtures/make.sh: " << corpus(c.file);
  int status = 0;
  const std::string out = compare(c.file, c.options, &status);
  // The word "stated" is left out for rows with an empty text; stated is then printed as nothing,
  // so it must be an empty string and not null.
  EXPECT_EQ(status, 0) << c.file << " " << c.options << (c.stated[0] != '\0' ? "\nstated: " : "") << c.stated << "\n"
                       << out;
}

// Range leaves out its end, so this covers rows 0 to size - 1, and a new row becomes a test
// without a change here. The cast gives both ends the type int, which is also the fixture's
// parameter type.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusMatchesFfmpeg, ::testing::Range(0, int(std::size(kCases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return test_name(kCases[info.param].file, info.param);
                         });

// A fixture class of its own, because its row numbers index kDamagedSound; with the class above
// they would select rows of kCases.
class CorpusDamagedSound : public ::testing::TestWithParam<int> {};

// The tool has to reach the end of the file and exit with 0 although one packet cannot be decoded.
// The exit status decides the result; the sound written is not read back.
TEST_P(CorpusDamagedSound, DecodesWithTheRefusedPacketAsSilence) {
  const DamagedSound& k = kDamagedSound[GetParam()];
  if (!have(corpus(k.file))) GTEST_SKIP() << "run tests/fixtures/make.sh: " << corpus(k.file);
  int status = 0;
  const std::string wav = temp_path("corpus_decode.wav");
  const std::string out =
      run_command(std::string(VELIO_AUDIO_TOOL) + " decode '" + corpus(k.file) + "' '" + wav + "' 2>&1", &status);
  // Removed before the check, so the file goes away whether the decode succeeded or not.
  std::remove(wav.c_str());
  EXPECT_EQ(status, 0) << k.file << " (" << k.damage << ")\n" << out;
}

// The prefix is the same as for the other table. The full test names still differ, since the
// fixture's name is part of them.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDamagedSound, ::testing::Range(0, int(std::size(kDamagedSound))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return test_name(kDamagedSound[info.param].file, info.param);
                         });

// Every file the corpus script makes has a row, so a new variant cannot go
// unchecked.
TEST(Corpus, EveryFileHasARow) {
  // Looks for the stamp file and not for the directory, because iterating over a directory that
  // does not exist would throw.
  if (!have(corpus(".stamp"))) GTEST_SKIP() << "run tests/fixtures/make.sh";
  int files = 0;
  // An empty name gives the directory's own path with a slash at the end. The walk does not enter
  // subdirectories, and its order is unspecified, so missing rows may be reported in any order.
  for (const auto& entry : std::filesystem::directory_iterator(corpus(""))) {
    const std::string name = entry.path().filename().string();
    // Names with a leading dot, the stamp among them, are no corpus files and need no row.
    if (name[0] == '.') continue;
    // Counted before the lookup, so files without a row are part of the total.
    ++files;
    bool found = false;
    // A std::string on the left makes this compare the text and not two pointers. Once a row has
    // matched, found stays true for the rest of the loop.
    for (const Case& c : kCases) found = found || name == c.file;
    // An EXPECT and not an ASSERT, so one run names each file that lacks a row. The opposite case,
    // a row whose file is absent, shows up as a skip in CorpusMatchesFfmpeg.
    EXPECT_TRUE(found) << name << " has no row in kCases";
  }
  // Guards against an empty or half-made directory, where the loop above would find nothing to
  // complain about. It counts files, not rows: open_gop.mp4 has two rows and adds one. If the
  // corpus is cut below 70 files, this number has to come down with it.
  EXPECT_GE(files, 70);
}

}  // namespace
}  // namespace media::test
