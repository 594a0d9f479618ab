// Tracks, snapshots and folders: each export's checks in order (arguments,
// then the state), the track records of ffmpeg-made files against ffprobe,
// the snapshot folder's limit, and memory snapshots of a sensor picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/capi/capi_engine.h"
#include "tests/core/test_support.h"

namespace {

using media::test::capi_fixture;
using media::test::CapiEngine;

// Calls the track, snapshot and subtitle exports on real engines and holds the answers against
// prepared files, ffprobe's output and pixels the test pushes itself. Two of the tests start on a
// closed engine to see the refusals, then open a file or a sensor and repeat the calls. Outputs
// are filled with recognisable junk beforehand, here 0xEE in each byte before struct_size is set,
// so a field the library leaves unwritten cannot pass for a zero. The later tests also write
// snapshots and a subtitle file below the fixture directory.
MediaTrackInfo track_record(uint32_t size = sizeof(MediaTrackInfo)) {
  MediaTrackInfo t;
  std::memset(&t, 0xEE, sizeof t);
  t.struct_size = size;
  return t;
}

// Gives the chosen stream entries as bare comma-separated values, one line for each stream, such
// as "640,480" and a newline. The path sits in single quotes for the shell, so it must not contain
// one. A failed run is reported, and its output is still returned.
std::string probe(const std::string& path, const std::string& entries) {
  int status = -1;
  const std::string out = media::test::run_command(
      "ffprobe -v error -show_entries stream=" + entries + " -of csv=p=0 '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  return out;
}

// The closed engine comes first, as the wrong-state answers can no longer be had once the file is
// open.
TEST(CapiTracks, CountAndInfoChecks) {
  CapiEngine e(MEDIA_MODE_HOST);
  // 99 is a value the call must overwrite: the count is set to 0 even when the call is refused.
  uint32_t count = 99;
  EXPECT_EQ(media_engine_track_count(nullptr, &count), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(media_engine_track_count(e.handle, nullptr), MEDIA_BAD_ARGUMENT);
  count = 99;
  EXPECT_EQ(media_engine_track_count(e.handle, &count), MEDIA_WRONG_STATE);
  EXPECT_EQ(count, 0u);
  MediaTrackInfo info = track_record();
  EXPECT_EQ(media_engine_track_info(nullptr, 0, &info), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_track_info(e.handle, 0, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_track_info(e.handle, 0, &info), MEDIA_WRONG_STATE);

  // A file with three sound tracks of which the second is enabled, so the default differs from the
  // first track.
  ASSERT_EQ(e.open_file(capi_fixture("host/second_enabled.mp4")), MEDIA_OK);
  ASSERT_EQ(media_engine_track_count(e.handle, &count), MEDIA_OK);
  ASSERT_EQ(count, 3u);
  // Eight bytes less than the 88 of the full record, and refused although the file is open and
  // index 0 exists.
  MediaTrackInfo short_record = track_record(80);
  EXPECT_EQ(media_engine_track_info(e.handle, 0, &short_record), MEDIA_BAD_ARGUMENT);
  // The count itself is the first index out of range: with 3 tracks the last good one is 2.
  EXPECT_EQ(media_engine_track_info(e.handle, count, &info), MEDIA_BAD_ARGUMENT);
  // Only the enabled track is the default; the session plays it.
  for (uint32_t i = 0; i < count; ++i) {
    // Filled with junk again for each track, so values from the previous index cannot satisfy the
    // checks.
    info = track_record();
    ASSERT_EQ(media_engine_track_info(e.handle, i, &info), MEDIA_OK);
    // Written as a number and not as sizeof, so a change to the record's size fails here.
    EXPECT_EQ(info.struct_size, 88u);
    EXPECT_EQ(info.track_kind, 2u);
    EXPECT_STREQ(info.codec, "ipcm");
    EXPECT_EQ(info.is_default, i == 1 ? 1u : 0u) << i;
    EXPECT_EQ(info.selected, i == 1 ? 1u : 0u) << i;
    EXPECT_EQ(info.supported, 1u);
    // Sound has no picture size; the field must be cleared, not left as 0xEE bytes.
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.reserved0[0], 0);
    EXPECT_EQ(info.reserved1, 0u);
  }
}

TEST(CapiTracks, RecordsMatchFfprobe) {
  const std::string path = capi_fixture("host/h264_b16.mp4");
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_file(path), MEDIA_OK);
  uint32_t count = 0;
  ASSERT_EQ(media_engine_track_count(e.handle, &count), MEDIA_OK);
  ASSERT_GE(count, 1u);
  MediaTrackInfo info = track_record();
  ASSERT_EQ(media_engine_track_info(e.handle, 0, &info), MEDIA_OK);
  EXPECT_EQ(info.track_kind, 1u);
  EXPECT_STREQ(info.codec, "avc1");
  // Builds the same text ffprobe prints, newline included. A fixture with a second video stream
  // would print a second line and no longer match.
  EXPECT_EQ(std::to_string(info.width) + "," + std::to_string(info.height) + "\n",
            probe(path, "width,height"));
  // The two flags must agree: the track is selected if velio supports it and left alone if not.
  EXPECT_EQ(info.selected, info.supported);
  // The record was filled with 0xEE, so a zero at this place was written by the call.
  EXPECT_EQ(info.language[3], '\0');
  EXPECT_EQ(info.name[29], '\0');
}

// The longest path is 511 characters, which with its terminator makes 512 bytes; one more is
// refused.
TEST(CapiTracks, SnapshotFolderKeepsUnder512Bytes) {
  CapiEngine e(MEDIA_MODE_HOST);
  EXPECT_EQ(media_engine_set_snapshot_folder(nullptr, "/tmp"), MEDIA_BAD_ARGUMENT);
  const std::string fits(511, 'f');
  const std::string too_long(512, 'g');
  EXPECT_EQ(media_engine_set_snapshot_folder(e.handle, fits.c_str()), MEDIA_OK);
  EXPECT_EQ(media_engine_set_snapshot_folder(e.handle, too_long.c_str()), MEDIA_BAD_ARGUMENT);
  // Reads the engine's own field to show that the refused path left the earlier one whole, neither
  // cut nor cleared.
  EXPECT_EQ(std::string(e.engine()->snapshot_folder), fits);
  // Null is accepted and empties the folder.
  EXPECT_EQ(media_engine_set_snapshot_folder(e.handle, nullptr), MEDIA_OK);
  EXPECT_EQ(e.engine()->snapshot_folder[0], '\0');
}

// The size is passed apart from the vector, so a test can claim less room than there is. Width and
// pts start at 7 to show whether the call resets them. The request keeps a raw pointer, so the
// vector must outlive it and not be resized.
MediaSnapshotMemory memory_request(std::vector<uint8_t>* buffer, uint32_t format, uint64_t bytes) {
  MediaSnapshotMemory m{};
  m.struct_size = sizeof m;
  m.pixel_format = format;
  m.buffer = buffer->data();
  m.buffer_bytes = bytes;
  m.width = 7;
  m.pts = 7;
  return m;
}

// Follows one engine from closed, through open without a picture, to a pushed picture, as each
// stage has its own answer. The steps build on each other: later checks compare hashes and
// snapshot numbers with earlier ones.
TEST(CapiTracks, SnapshotChecksAndAnswers) {
  std::vector<uint8_t> buffer(64 * 64 * 4, 0);
  CapiEngine e(MEDIA_MODE_HOST);
  MediaSnapshotMemory m = memory_request(&buffer, 1, buffer.size());
  MediaSnapshotInfo info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(media_engine_save_snapshot(nullptr, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_save_snapshot(e.handle, nullptr), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_engine_snapshot_to_memory(nullptr, &m), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, nullptr), MEDIA_BAD_ARGUMENT);
  MediaSnapshotMemory bad = memory_request(&buffer, 3, buffer.size());
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &bad), MEDIA_BAD_ARGUMENT);
  // Each bad request is built afresh, so just one thing is wrong with it.
  bad = memory_request(&buffer, 2, buffer.size());
  bad.buffer = nullptr;
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &bad), MEDIA_BAD_ARGUMENT);
  bad = memory_request(&buffer, 2, buffer.size());
  bad.struct_size = 48;
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &bad), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &m), MEDIA_WRONG_STATE);
  EXPECT_EQ(media_query_snapshot(nullptr, &info), MEDIA_BAD_ARGUMENT);
  MediaSnapshotInfo short_info{};
  short_info.struct_size = 544;
  EXPECT_EQ(media_query_snapshot(e.handle, &short_info), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_query_snapshot(e.handle, &info), MEDIA_WRONG_STATE);

  ASSERT_EQ(e.open_sensor(64, 64, 0), MEDIA_OK);
  // With a sensor open the state is right, so the answer changes from wrong state to nothing
  // available.
  EXPECT_EQ(media_query_snapshot(e.handle, &info), MEDIA_NOTHING_AVAILABLE);
  // No picture yet: nothing to save, and the outputs start empty.
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &m), MEDIA_NOTHING_AVAILABLE);
  // The 7s from memory_request are gone: the width is 0 and the time -1 when there is no picture.
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(m.pts, -1);

  std::vector<uint8_t> rgba(64 * 64 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200, rgba[i + 1] = 100, rgba[i + 2] = 50, rgba[i + 3] = 255;
  }
  const MediaVideoFrame f = media::test::capi_rgba_picture(rgba, 1000000);
  ASSERT_EQ(media_engine_ingest_video_frame(e.handle, &f), MEDIA_OK);

  // One byte short of the 64 * 64 * 4 = 16384 needed. This has its own answer, storage, and is no
  // bad argument.
  m = memory_request(&buffer, 1, buffer.size() - 1);
  EXPECT_EQ(media_engine_snapshot_to_memory(e.handle, &m), MEDIA_BAD_STORAGE);
  m = memory_request(&buffer, 1, buffer.size());
  ASSERT_EQ(media_engine_snapshot_to_memory(e.handle, &m), MEDIA_OK);
  EXPECT_EQ(m.width, 64u);
  EXPECT_EQ(m.height, 64u);
  EXPECT_EQ(m.pts, 1000000);
  EXPECT_NE(m.frame_hash, 0u);
  // RGBA order with alpha 255, near the pushed colour (through 4:2:0).
  EXPECT_NEAR(buffer[0], 200, 12);
  // With a tolerance of 12, red lies in 188 to 212 and blue in 38 to 62, so swapped channels
  // cannot pass.
  EXPECT_NEAR(buffer[2], 50, 12);
  EXPECT_EQ(buffer[3], 255);
  std::vector<uint8_t> bgra(buffer.size(), 0);
  MediaSnapshotMemory b = memory_request(&bgra, 2, bgra.size());
  ASSERT_EQ(media_engine_snapshot_to_memory(e.handle, &b), MEDIA_OK);
  EXPECT_EQ(bgra[0], buffer[2]);
  // The hash is the same for both byte orders, so it does not depend on the format asked for.
  EXPECT_EQ(b.frame_hash, m.frame_hash);
  // Only file snapshots change what the query reports.
  EXPECT_EQ(media_query_snapshot(e.handle, &info), MEDIA_NOTHING_AVAILABLE);

  // A file snapshot into the folder, then the same through a text command.
  const std::string folder = std::string(VELIO_FIXTURE_DIR) + "/capi_snapshots";
  // Clears what an earlier run left and makes the folder again before the engine is pointed at it.
  ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()), 0);
  ASSERT_EQ(media_engine_set_snapshot_folder(e.handle, folder.c_str()), MEDIA_OK);
  ASSERT_EQ(media_engine_save_snapshot(e.handle, nullptr), MEDIA_OK);
  ASSERT_EQ(media_query_snapshot(e.handle, &info), MEDIA_OK);
  // The first file snapshot is number 1, so the memory snapshots before it were not counted.
  EXPECT_EQ(info.snapshot_number, 1u);
  EXPECT_EQ(info.snapshot_result, 0u);
  EXPECT_EQ(info.snapshot_source, 2u);
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.frame_hash, m.frame_hash);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(info.path).rfind(folder + "/", 0), 0u) << info.path;
  EXPECT_EQ(media_engine_command(e.handle, "snapshot"), MEDIA_OK);
  ASSERT_EQ(media_query_snapshot(e.handle, &info), MEDIA_OK);
  EXPECT_EQ(info.snapshot_number, 2u);
}

// An attached SubRip file joins the track list as id 0, "srt", "und",
// the default text track; a host without the subtitle module refuses.
TEST(CapiTracks, AttachedSubtitlesAreTrackZero) {
  const std::string srt = std::string(VELIO_FIXTURE_DIR) + "/capi_attach.srt";
  {
    std::FILE* f = std::fopen(srt.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n00:00:00,100 --> 00:00:00,900\nHello\n\n", f);
    std::fclose(f);
  }
  MediaEngineConfig without = media::test::capi_config(MEDIA_MODE_HOST);
  without.modules = MEDIA_MODULE_ALL & ~MEDIA_MODULE_SUBTITLES;
  CapiEngine bare(without);
  // The file is opened first so that the refusal below comes from the missing module and not from
  // the state.
  ASSERT_EQ(bare.open_file(capi_fixture("host/tone_44100.mov")), MEDIA_OK);
  EXPECT_EQ(media_engine_attach_subtitles(bare.handle, srt.c_str()), MEDIA_UNAVAILABLE);

  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_file(capi_fixture("host/tone_44100.mov")), MEDIA_OK);
  uint32_t before = 0, after = 0;
  ASSERT_EQ(media_engine_track_count(e.handle, &before), MEDIA_OK);
  ASSERT_EQ(media_engine_attach_subtitles(e.handle, srt.c_str()), MEDIA_OK);
  ASSERT_EQ(media_engine_track_count(e.handle, &after), MEDIA_OK);
  ASSERT_EQ(after, before + 1);
  bool found = false;
  for (uint32_t i = 0; i < after; ++i) {
    MediaTrackInfo info = track_record();
    ASSERT_EQ(media_engine_track_info(e.handle, i, &info), MEDIA_OK);
    // The file's own sound track is passed over; found makes sure that the loop met a text track
    // at all.
    if (info.track_kind != 3) continue;
    found = true;
    EXPECT_EQ(info.track_id, 0u);
    EXPECT_STREQ(info.codec, "srt");
    EXPECT_STREQ(info.language, "und");
    EXPECT_EQ(info.is_default, 1u);
    EXPECT_EQ(info.supported, 1u);
  }
  EXPECT_TRUE(found);
  std::remove(srt.c_str());
}

}  // namespace
