// Host snapshots and the track list: the BMP of the last shown picture
// against ffmpeg's RGB of it, the sidecar read with jq and its frame hash
// recomputed by python from the BMP rows, the base names and folders, the
// memory target's bounds; the track list of opened files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/host/host_snapshot.h"
#include "engine/host/host_tracks.h"
#include "engine/host/host_video.h"
#include "tests/host/host_test_support.h"
#include "tests/host/pcm_media.h"

namespace media::test {
namespace {

// Plays a generated file to its last picture, saves it, and lets ffmpeg, python and jq judge the
// result, so the tests need those programs. The engine's snapshot_folder has to be set before the
// save, and last_snapshot then holds the record the checks start from. `trimmed` strips the line
// end that command output carries, so that strings compare exactly. The other tests call the
// naming and folder functions directly, check that a save without a picture leaves the record
// alone, and read the track list an open leaves in the session.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(HostSnapshot, BmpMatchesFfmpegAndTheSidecarHashItsRows) {
  PcmFile file(true);
  HostEngine host(host_config());
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK);
  // The save takes the picture shown last, so the file is played first; the pts check below
  // expects its final picture.
  run_host(host.session(), 2.0);
  const std::string folder = temp_path("snapshots");
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  std::snprintf(host.engine->snapshot_folder, sizeof host.engine->snapshot_folder, "%s", folder.c_str());
  // With a null last argument the snapshot goes to a file in the folder; the calls with a target
  // further down fill memory instead.
  ASSERT_EQ(core::host_save_snapshot(host.engine, nullptr, nullptr), MEDIA_OK);
  // A reference into the engine, not a copy. Memory snapshots write host_memory_snapshot, so this
  // still holds the file snapshot's hash at the end.
  const MediaSnapshotInfo& info = host.engine->last_snapshot;
  EXPECT_EQ(info.struct_size, 552u);
  EXPECT_EQ(info.snapshot_number, 1u);
  EXPECT_EQ(info.snapshot_source, 2u);
  EXPECT_EQ(info.width, 80u);
  EXPECT_EQ(info.height, 48u);
  // Pictures are 400000 units, 40 ms, apart and start at 0, so picture number 10 would stand at
  // 4000000.
  EXPECT_EQ(info.pts, int64_t{file.pictures - 1} * 400000);
  const std::string bmp = info.path;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(bmp.rfind(folder + "/", 0), 0u) << bmp;

  // ffmpeg's RGB of the last picture, BT.709 limited range.
  const std::string ref = temp_path("snapshot_ref.rgb");
  int status = 0;
  // The comma inside eq() is escaped because a bare one would end the filter. The chroma positions
  // 0 and 128 place chroma at the left horizontally and midway vertically.
  run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + file.mp4 + "' -vf \"select=eq(n\\," +
                  std::to_string(file.pictures - 1) +
                  "),scale=in_color_matrix=bt709:in_h_chr_pos=0:in_v_chr_pos=128:flags=bilinear+full_chroma_int+"
                  "accurate_rnd,format=rgb24\" -frames:v 1 -f rawvideo '" + ref + "'",
              &status);
  ASSERT_EQ(status, 0);
  // Reads the pixel offset, width and height from the BMP header, drops the padding that rounds
  // rows up to 4 bytes, and turns the rows over when the height is positive, since such a BMP is
  // stored bottom up. BGR becomes RGB before hashing, so the hash covers plain RGB from the top
  // row down. The program stands in shell double quotes and must therefore use only single quotes
  // itself.
  const std::string script = std::string(VELIO_SYSTEM_PYTHON) + " -c \"\n"
      "import struct, sys\n"
      "b = open(sys.argv[1], 'rb').read(); ref = open(sys.argv[2], 'rb').read()\n"
      "off, w, h = struct.unpack('<I', b[10:14])[0], struct.unpack('<i', b[18:22])[0], struct.unpack('<i', b[22:26])[0]\n"
      "pitch = (w * 3 + 3) // 4 * 4\n"
      "rows = [b[off + r * pitch: off + r * pitch + w * 3] for r in range(abs(h))]\n"
      "if h > 0: rows.reverse()\n"
      "rgb = bytearray()\n"
      "for row in rows:\n"
      "    r = bytearray(len(row)); r[0::3] = row[2::3]; r[1::3] = row[1::3]; r[2::3] = row[0::3]; rgb += r\n"
      "x = 0xcbf29ce484222325\n"
      "for c in rgb: x = ((x ^ c) * 0x100000001b3) & 0xffffffffffffffff\n"
      "import math\n"
      "mse = sum((p - q) ** 2 for p, q in zip(rgb, ref)) / len(ref)\n"
      "print('fnv1a64:%016x' % x); print('%.2f' % (99 if mse == 0 else 10 * math.log10(255 * 255 / mse)))\n"
      "\" '" + bmp + "' '" + ref + "'";
  const std::string out = run_command(script, &status);
  ASSERT_EQ(status, 0) << out;
  // The first line is the hash, the second the PSNR, printed as 99 for identical pictures, where
  // the logarithm has no finite value.
  const size_t split = out.find('\n');
  const std::string hash = out.substr(0, split);
  const double psnr = std::stod(out.substr(split + 1));
  // 40 dB allows a mean squared error of about 6.5, since 255 * 255 / 10000 is 6.5.
  EXPECT_GE(psnr, 40.0);
  char expected[32];
  std::snprintf(expected, sizeof expected, "fnv1a64:%016llx", static_cast<unsigned long long>(info.frame_hash));
  EXPECT_EQ(hash, expected);
  // Replaces the four characters of the BMP's extension; the sidecar shares the rest of the path.
  const std::string sidecar = bmp.substr(0, bmp.size() - 4) + ".json";
  EXPECT_EQ(trimmed(run_command("jq -r .frame_hash '" + sidecar + "'", &status)), hash);
  EXPECT_EQ(trimmed(run_command("jq -r '.width, .height' '" + sidecar + "'", &status)), "80\n48");
  std::remove(ref.c_str());
  std::system(("rm -rf '" + folder + "'").c_str());

  // A memory target one byte short is refused; an exact one is filled.
  std::vector<uint8_t> pixels(80 * 48 * 4);
  // The picture needs 80 * 48 * 4 = 15360 bytes, so the target offers 15359.
  render::SnapshotMemoryTarget target{pixels.data(), pixels.size() - 1, 0, 1};
  EXPECT_EQ(core::host_save_snapshot(host.engine, nullptr, &target), MEDIA_BAD_STORAGE);
  target.capacity = pixels.size();
  EXPECT_EQ(core::host_save_snapshot(host.engine, nullptr, &target), MEDIA_OK);
  // The target has four bytes a pixel and the BMP three, yet the hash must agree, so it cannot
  // depend on the layout of the output.
  EXPECT_EQ(host.engine->host_memory_snapshot.frame_hash, info.frame_hash);
  EXPECT_EQ(host.engine->snapshots_taken, 1u) << "memory snapshots keep their own record";
}

// The name starts after the last slash or backslash and ends at its last dot. A dot in a folder
// name does not count, and an empty path gives "sensor".
TEST(HostSnapshot, BaseNamesAndFolders) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"/media/a.b.mp4", "a.b"}, {"/media/noext", "noext"}, {"", "sensor"},
      {"C:\\clips\\e.mov", "e"}, {"/x.y/z", "z"},
  };
  char base[core::kSnapshotBaseNameBytes];
  for (const Case& k : cases) {
    core::host_snapshot_base_name(k.path, base);
    EXPECT_STREQ(base, k.base) << k.path;
  }
  // 300 bytes of two-byte characters: cut to 255 bytes, on a whole character.
  std::string long_name = "/m/";
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  // 255 bytes would end inside the 128th two-byte character, so 127 whole ones remain, 254 bytes.
  core::host_snapshot_base_name((long_name + ".mp4").c_str(), base);
  EXPECT_EQ(std::strlen(base), 254u);

  HostEngine host(host_config());
  char folder[core::kEngineSnapshotFolderBytes];
  // 510 characters leave room for the slash that is added; with 511 it no longer fits, and the
  // result is empty rather than a cut path.
  std::string given(510, 'a');
  std::snprintf(host.engine->snapshot_folder, sizeof host.engine->snapshot_folder, "%s", given.c_str());
  core::host_snapshot_folder(host.engine, folder);
  EXPECT_EQ(std::string(folder), given + "/");
  given.push_back('a');
  std::snprintf(host.engine->snapshot_folder, sizeof host.engine->snapshot_folder, "%s", given.c_str());
  core::host_snapshot_folder(host.engine, folder);
  EXPECT_STREQ(folder, "");
  // A folder that already ends in a slash does not get a second one.
  std::snprintf(host.engine->snapshot_folder, sizeof host.engine->snapshot_folder, "%s", "/tmp/shots/");
  core::host_snapshot_folder(host.engine, folder);
  EXPECT_STREQ(folder, "/tmp/shots/");
}

TEST(HostSnapshot, NothingToSaveBeforeAPicture) {
  HostEngine host(host_config());
  const core::HostSensorParams p{64, 64, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  // The 77 is a marker: it must still be there after the refused save.
  host.engine->last_snapshot.snapshot_result = 77;
  EXPECT_EQ(core::host_save_snapshot(host.engine, nullptr, nullptr), MEDIA_NOTHING_AVAILABLE);
  EXPECT_EQ(host.engine->last_snapshot.snapshot_result, 77u);
}

TEST(HostTracks, ListsWhatTheSessionPlays) {
  HostEngine sound(host_config());
  ASSERT_EQ(sound.open(fixture("host/second_enabled.mp4")), MEDIA_OK);
  const core::HostSession* s = sound.session();
  ASSERT_EQ(s->track_list_count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const core::HostTrackEntry& e = s->track_list[i];
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.audio_index, i);
    EXPECT_EQ(e.usable, 1u);
    EXPECT_EQ(e.is_video, 0u);
    EXPECT_EQ(e.enabled, i == 1 ? 1u : 0u);
    // 0xFF marks a track that has no place among the subtitles.
    EXPECT_EQ(e.subtitle_index, 0xFFu);
  }
  // Only the second track is enabled, so its id is the chosen one. The file without sound below
  // gives 0.
  EXPECT_EQ(s->chosen_audio_track_id, s->track_list[1].track_id);

  HostEngine video(host_config());
  ASSERT_EQ(video.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  ASSERT_EQ(video.session()->track_list_count, 1u);
  EXPECT_EQ(video.session()->track_list[0].is_video, 1u);
  EXPECT_EQ(video.session()->track_list[0].usable, 1u);
  EXPECT_EQ(video.session()->track_list[0].width, 320u);
  EXPECT_EQ(video.session()->chosen_audio_track_id, 0u);
}

}  // namespace
}  // namespace media::test
