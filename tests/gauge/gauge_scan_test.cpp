// velio_gauge scan on ffmpeg-made clips, checked against ffprobe's packet,
// stream and frame tables.
#include <gtest/gtest.h>

#include <string>

#include "tests/gauge/gauge_test_support.h"

namespace media::test {
namespace {

// Runs the scan command on fixture clips and compares what it prints with values worked out by
// ffprobe and jq on the same clip. run_gauge keeps standard output in a file, which jq then reads
// for the projections, while the per-picture lines are picked out of standard error. Expected and
// reported projections are compared as text, so both must name the same keys in the same order. A
// new reported field therefore needs adding to the key list and, if ffprobe can vouch for it, to
// both projections.
const char kScanKeys[] =
    "[\"bench\",\"platform\",\"codec\",\"width\",\"height\",\"pictures\",\"bytes\",\"inspect_us_mean\","
    "\"inspect_us_p50\",\"inspect_us_p99\",\"end_to_end_us_mean\",\"allocations_inspect\","
    "\"allocations_read_inspect\",\"cuts\",\"confirmed_cuts\",\"qp_known\",\"frame_100ns\",\"final_cuts\"]";

// What ffprobe says the scan of the first `n` pictures must report, in the
// order the projection of the scan's own line lists them.
std::string expected_fields(const std::string& clip, uint32_t n) {
  // The count in the name separates probes of different lengths, but two clips with the same count
  // share a file, so it has to be read before the next call, as happens here.
  const std::string probe = gauge_scratch() + "/probe_" + std::to_string(n) + ".json";
  shell("ffprobe -v error -select_streams v:0 -show_packets -show_streams -of json '" + clip + "' > '" + probe + "'");
  // $m caps the request at what the clip holds: 100 packets with n = 1000 give 100 pictures, with
  // n = 37 they give 37. qp_known is expected to equal that count. A packet lasting 0.04 s becomes
  // 400000 units of 100 ns, and round removes the floating-point residue.
  return jq("([(.packets|length), $n]|min) as $m | {pictures: $m, bytes: ([.packets[:$m][].size|tonumber]|add),"
            " codec: .streams[0].codec_name, width: .streams[0].width, height: .streams[0].height, qp_known: $m,"
            " frame_100ns: ((.packets[0].duration_time|tonumber) * 10000000 | round)}",
            probe, "--argjson n " + std::to_string(n));
}

std::string reported_fields(const GaugeRun& run) {
  return jq("{pictures, bytes, codec, width, height, qp_known, frame_100ns}", run.out_path);
}

// The stdout is one JSON line with the scan's keys in order.
void expect_scan_line(const GaugeRun& run) {
  // ASSERT leaves only this helper, so the calling test still goes on to its own comparisons after
  // a failure.
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_EQ(lines_of(run.out).size(), 1u) << run.out;
  // keys_unsorted keeps the order in which the line was written; plain keys would sort them and
  // hide a reordering.
  EXPECT_EQ(jq("keys_unsorted", run.out_path), kScanKeys);
  EXPECT_EQ(jq("[.bench, .allocations_inspect, .allocations_read_inspect]", run.out_path), "[\"velio_scan\",-1,-1]");
}

std::vector<std::string> picture_lines(const std::string& err) {
  std::vector<std::string> pictures;
  for (const std::string& line : lines_of(err)) {
    // A leading digit marks a picture line; the "track 0: ..." line starts with a letter and is
    // dropped. The empty check comes first because line[0] is read next.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') pictures.push_back(line);
  }
  return pictures;
}

// ffprobe's picture type and key flag per packet in decode order (frames
// matched to their packets by position), one "Ik"/"P"/"B" word each.
std::vector<std::string> expected_types(const std::string& clip, uint32_t n) {
  const std::string probe = gauge_scratch() + "/types.json";
  shell("ffprobe -v error -select_streams v:0 -show_packets -show_frames -show_entries "
        "packet=pos:frame=pkt_pos,pict_type,key_frame -of json '" + clip + "' > '" + probe + "'");
  // Frames are turned into a map from byte position to type word, then the packets are walked in
  // their own order and looked up by position. That restores decode order even where B pictures
  // are shown in a different one.
  return lines_of(shell_output(
      "jq -r --argjson n " + std::to_string(n) +
      " '.packets_and_frames as $a | ([$a[] | select(.type == \"frame\") | {key: .pkt_pos, value: (.pict_type + "
      "(if .key_frame == 1 then \"k\" else \"\" end))}] | from_entries) as $m"
      " | [$a[] | select(.type == \"packet\")][:$n][] | $m[.pos]' '" + probe + "'"));
}

void expect_picture_lines(const std::string& clip, const GaugeRun& run, uint32_t n) {
  const std::vector<std::string> lines = picture_lines(run.err);
  const std::vector<std::string> types = expected_types(clip, n);
  // Both sizes are checked before the loop because it indexes the two lists with the same i.
  ASSERT_EQ(lines.size(), n);
  ASSERT_EQ(types.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    // Only the first two words of a line are compared; the rest appears just in the failure
    // message.
    std::stringstream words(lines[i]);
    std::string index, type;
    words >> index >> type;
    EXPECT_EQ(index, std::to_string(i));
    EXPECT_EQ(type, types[i]) << "picture " << i << ": " << lines[i];
  }
}

TEST(GaugeScan, H264CutClipAgainstFfprobe) {
  const std::string clip = gauge_fixture("gauge/cut_h264.mp4");
  const GaugeRun run = run_gauge("scan '" + clip + "' 1000 frames");
  expect_scan_line(run);
  EXPECT_EQ(reported_fields(run), expected_fields(clip, 1000));
  EXPECT_NE(run.err.find("track 0: codec 1, 100 samples, refusal 0\n"), std::string::npos) << run.err;
  expect_picture_lines(clip, run, 100);
  // The first mandelbrot picture (presentation index 50) in decode order.
  const std::string probe = gauge_scratch() + "/cut_pts.json";
  shell("ffprobe -v error -select_streams v:0 -show_packets -of json '" + clip + "' > '" + probe + "'");
  // to_entries records each packet's decode index as its key, so sorting by pts and taking entry
  // 50 yields the decode index of the 51st picture shown.
  const std::string cut = jq(".packets | to_entries | sort_by(.value.pts | tonumber) | .[50].key", probe);
  // Counts how often that index occurs: it must be there exactly once, while other cuts in the
  // list are tolerated.
  EXPECT_EQ(jq("[.final_cuts[] | select(. == " + cut + ")] | length", run.out_path), "1") << run.out;
}

TEST(GaugeScan, FirstPicturesOnlyWhenFewerAreAsked) {
  const std::string clip = gauge_fixture("gauge/cut_h264.mp4");
  const GaugeRun run = run_gauge("scan '" + clip + "' 37");
  expect_scan_line(run);
  EXPECT_EQ(reported_fields(run), expected_fields(clip, 37));
  EXPECT_TRUE(picture_lines(run.err).empty());
}

TEST(GaugeScan, HevcAgainstFfprobe) {
  const std::string clip = gauge_fixture("gauge/cut_hevc.mp4");
  const GaugeRun run = run_gauge("scan '" + clip + "' 1000 frames");
  expect_scan_line(run);
  EXPECT_EQ(reported_fields(run), expected_fields(clip, 1000));
  expect_picture_lines(clip, run, 100);
}

// Every sample is over the file source's 1 MiB block.
TEST(GaugeScan, SamplesOverOneMebibyte) {
  const std::string clip = gauge_fixture("gauge/noise_1080p.mp4");
  const std::string probe = gauge_scratch() + "/noise.json";
  shell("ffprobe -v error -select_streams v:0 -show_packets -of json '" + clip + "' > '" + probe + "'");
  // Guards the fixture itself: if its smallest packet were 1048576 bytes or less, the test would
  // no longer cover what it is for.
  ASSERT_EQ(jq("[.packets[].size | tonumber] | min > 1048576", probe), "true");
  const GaugeRun run = run_gauge("scan '" + clip + "' 10");
  expect_scan_line(run);
  EXPECT_EQ(reported_fields(run), expected_fields(clip, 10));
}

// 270,000 samples: the tables take many bounded steps; ffprobe's CSV keeps
// the oracle quick.
TEST(GaugeScan, ThreeHourTables) {
  const std::string clip = gauge_fixture("input/long_3h.mp4");
  const std::string expected = shell_output(
      "ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + clip +
      "' | awk '{s += $1; n++} END {printf \"[%d,%d]\", n, s}'");
  const GaugeRun run = run_gauge("scan '" + clip + "' 1000000");
  expect_scan_line(run);
  EXPECT_EQ(jq("[.pictures, .bytes]", run.out_path), expected);
  // 270000 pictures of 400000 units, 0.04 s each, make 10800 s, which is the three hours.
  EXPECT_EQ(jq("[.codec, .width, .height, .qp_known, .frame_100ns]", run.out_path), "[\"h264\",64,64,270000,400000]");
}

TEST(GaugeScan, PictureLinesOnlyForTheExactWord) {
  const std::string clip = gauge_fixture("gauge/cut_hevc.mp4");
  for (const char* word : {"Frames", "frame"}) {
    const GaugeRun run = run_gauge("scan '" + clip + "' 5 " + word);
    expect_scan_line(run);
    // Equality with the whole of standard error shows that the near-miss word neither adds picture
    // lines nor draws a complaint.
    EXPECT_EQ(run.err, "track 0: codec 2, 100 samples, refusal 0\n") << word;
  }
}

}  // namespace
}  // namespace media::test
