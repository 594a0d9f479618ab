// The host's two cue slots over an ffmpeg-made Matroska file with two
// SubRip tracks: flips on attach, refusals that keep the slot in use, track
// numbers and the current track, and the two room limits of a rebuild.
#include "engine/subtitles/host_subtitle_slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/subtitles/open_medium.h"

namespace media::subtitles {
namespace {

using media::core::Arena;

constexpr uint64_t kSessionArenaBytes = 32u << 20;

std::string temp_file(const std::string& name, const std::string& body) {
  const std::string path = ::testing::TempDir() + "velio_slots_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << body;
  return path;
}

// SubRip text of `cues` cues of `text_bytes` letters each, one second apart
// from `first_second`.
std::string srt_text(uint32_t cues, uint32_t text_bytes, uint32_t first_second, char letter = 'a') {
  std::string out;
  const std::string line(text_bytes, letter);
  char timing[64];
  for (uint32_t i = 0; i < cues; ++i) {
    const uint32_t s = first_second + i;
    std::snprintf(timing, sizeof timing, "%02u:%02u:%02u,000 --> %02u:%02u:%02u,500\n", s / 3600, s / 60 % 60, s % 60,
                  s / 3600, s / 60 % 60, s % 60);
    out += std::to_string(i + 1) + "\n" + timing + line + "\n\n";
  }
  return out;
}

// One valid cue padded with line ends to `bytes`.
std::string padded(uint64_t bytes) {
  std::string text = srt_text(1, 10, 1);
  text.resize(bytes, '\n');
  return text;
}

// Track numbers of the active cues at `seconds` in the current slot.
std::vector<uint32_t> active_tracks(const HostSubtitles& subs, double seconds) {
  const SubtitleCueList& list = subs.slots[subs.current_slot];
  uint32_t found[8];
  const uint32_t n = subtitle_cues_active_at(&list, static_cast<int64_t>(seconds * 1e7), found, 8);
  std::vector<uint32_t> tracks;
  for (uint32_t i = 0; i < n; ++i) tracks.push_back(list.cues[found[i]].track);
  return tracks;
}

// A session arena and the subtitle record, closed and released after each test.
struct SessionSlots : ::testing::Test {
  Arena session;
  std::unique_ptr<HostSubtitles> subs = std::make_unique<HostSubtitles>();
  void SetUp() override {
    media::core::arena_construct(&session);
    ASSERT_TRUE(media::core::arena_init(&session, kSessionArenaBytes));
    host_subtitles_init(subs.get());
  }
  void TearDown() override {
    host_subtitles_close(subs.get());
    media::core::arena_release(&session);
  }
  // Opened without media and without a sidecar: the slots and nothing in them.
  void open_empty() { ASSERT_TRUE(host_subtitles_open(subs.get(), &session, nullptr, nullptr, nullptr)); }
  // Embedded buffers as the conversion would list them, ids from `first_id`.
  void set_embedded(const std::vector<const std::string*>& tracks, uint32_t first_id) {
    subs->embedded.count = uint32_t(tracks.size());
    for (uint32_t i = 0; i < tracks.size(); ++i) {
      subs->embedded.track_ids[i] = first_id + i;
      subs->embedded.buffers[i] = core::text_view(tracks[i]->data(), tracks[i]->size());
    }
  }
};

struct Slots : SessionSlots {
  std::unique_ptr<OpenMedium> medium;
  void SetUp() override {
    SessionSlots::SetUp();
    medium = std::make_unique<OpenMedium>(fixture_path("subtitles_two_tracks.mkv"));
    ASSERT_TRUE(medium->ready);
  }
  bool open(const char* sidecar) {
    return host_subtitles_open(subs.get(), &session, &medium->reader, &medium->source, sidecar);
  }
};

TEST_F(Slots, ContainerTracksThenAttachedFilesFlipBetweenSlots) {
  ASSERT_TRUE(open(nullptr));
  ASSERT_EQ(subs->embedded.count, 2u);
  const uint32_t first_id = subs->embedded.track_ids[0];
  const uint32_t second_id = subs->embedded.track_ids[1];
  EXPECT_EQ(subs->current_slot, 0u);
  EXPECT_EQ(subs->slots[0].count, 8u);
  EXPECT_EQ(subs->slots[0].track_mask.load(), ~0u);
  EXPECT_EQ(subs->current_track, static_cast<int32_t>(first_id));  // every track shown: the lowest counts
  EXPECT_EQ(active_tracks(*subs, 1.0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cue_search_count(&subs->indexes[0], core::text_view("second track", 12)), 3u);

  // Without a sidecar the container tracks are tracks 0 and 1.
  EXPECT_EQ(host_subtitle_slot_track(subs.get(), second_id), 1);
  ASSERT_TRUE(host_subtitle_select(subs.get(), second_id));
  EXPECT_EQ(subs->slots[0].track_mask.load(), 2u);
  EXPECT_EQ(subs->current_track, static_cast<int32_t>(second_id));
  EXPECT_EQ(active_tracks(*subs, 1.0), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(host_subtitle_select(subs.get(), 9999));
  EXPECT_EQ(subs->current_track, static_cast<int32_t>(second_id));

  const std::string file = temp_file("attach.srt", srt_text(3, 10, 1, 'z'));
  ASSERT_TRUE(host_attach_subtitles(subs.get(), file.c_str()));
  EXPECT_EQ(subs->current_slot, 1u);
  EXPECT_EQ(subs->slots[1].track_mask.load(), 1u);
  EXPECT_EQ(subs->current_track, 0);
  EXPECT_EQ(subs->slots[1].count, 11u);
  EXPECT_EQ(active_tracks(*subs, 1.2), (std::vector<uint32_t>{0}));  // only the attached file is shown
  EXPECT_EQ(host_subtitle_slot_track(subs.get(), second_id), 2);
  EXPECT_TRUE(host_subtitle_track_available(subs.get(), 2));
  ASSERT_TRUE(host_subtitle_select(subs.get(), second_id));
  EXPECT_EQ(subs->slots[1].track_mask.load(), 4u);
  EXPECT_EQ(subs->current_track, static_cast<int32_t>(second_id));
  // The slot before is intact until the attach after next.
  EXPECT_EQ(subs->slots[0].count, 8u);

  ASSERT_TRUE(host_attach_subtitles(subs.get(), file.c_str()));
  EXPECT_EQ(subs->current_slot, 0u);
  EXPECT_EQ(subs->slots[0].count, 11u);
  EXPECT_EQ(subs->current_track, 0);

  // Off: no current track though the cues stay loaded; selecting turns it on.
  ASSERT_TRUE(host_subtitle_select(subs.get(), -1));
  EXPECT_EQ(subs->current_track, -1);
  EXPECT_EQ(subs->slots[0].count, 11u);
  ASSERT_TRUE(host_subtitle_select(subs.get(), first_id));
  EXPECT_EQ(subs->current_track, static_cast<int32_t>(first_id));
  std::remove(file.c_str());
}

TEST_F(Slots, RefusedAttachesKeepTheSlotInUse) {
  ASSERT_TRUE(open(nullptr));
  const uint32_t second_id = subs->embedded.track_ids[1];
  ASSERT_TRUE(host_subtitle_select(subs.get(), second_id));
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"0 bytes", temp_file("empty.srt", "")},
      {"4 MiB + 1", temp_file("large.srt", padded(kHostAttachFileBytes + 1))},
      {"no valid cue", temp_file("nocue.srt", "1\nnot a timing line\nHello\n\n")},
      {"missing", ::testing::TempDir() + "velio_slots_absent.srt"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(host_attach_subtitles(subs.get(), c.path.c_str())) << c.name;
    EXPECT_EQ(subs->current_slot, 0u) << c.name;
    EXPECT_EQ(subs->slots[0].count, 8u) << c.name;
    EXPECT_EQ(subs->slots[0].track_mask.load(), 2u) << c.name;
    EXPECT_EQ(subs->current_track, static_cast<int32_t>(second_id)) << c.name;
    EXPECT_EQ(subs->sidecar_present, 0) << c.name;
    std::remove(c.path.c_str());
  }
  EXPECT_FALSE(host_attach_subtitles(subs.get(), nullptr));
  // A 4 MiB file exactly is taken.
  const std::string path = temp_file("full.srt", padded(kHostAttachFileBytes));
  EXPECT_TRUE(host_attach_subtitles(subs.get(), path.c_str()));
  std::remove(path.c_str());
}

TEST_F(Slots, SidecarAtOpen) {
  const std::string good = temp_file("sidecar.srt", srt_text(2, 10, 1));
  ASSERT_TRUE(open(good.c_str()));
  EXPECT_EQ(subs->sidecar_present, 1);
  EXPECT_EQ(subs->current_track, 0);
  EXPECT_EQ(subs->slots[0].count, 10u);
  EXPECT_EQ(host_subtitle_slot_track(subs.get(), subs->embedded.track_ids[0]), 1);
  host_subtitles_close(subs.get());
  media::core::arena_reset(&session);
  EXPECT_EQ(subs->current_track, -1);

  // A sidecar above 4 MiB, an empty one or one without a cue fails the open.
  const std::string large = temp_file("five.srt", padded(5u << 20));
  const std::string nocue = temp_file("nocue.srt", "WEBVTT\n\nno cue here\n");
  for (const std::string& path : {large, nocue, ::testing::TempDir() + "velio_slots_absent.srt"}) {
    host_subtitles_close(subs.get());
    media::core::arena_reset(&session);
    EXPECT_FALSE(open(path.c_str())) << path;
  }
  for (const std::string& path : {good, large, nocue}) std::remove(path.c_str());
}

// A file without any subtitle source opens with no subtitles; too small a
// session arena fails the open.
TEST_F(SessionSlots, OpenWithoutSourcesAndWithoutRoom) {
  open_empty();
  EXPECT_EQ(subs->slots[0].count, 0u);
  EXPECT_EQ(subs->current_track, -1);
  EXPECT_FALSE(host_subtitle_cues_rebuild(subs.get(), 0, core::TextView{nullptr, 0}));
  host_subtitles_close(subs.get());
  Arena small;
  media::core::arena_construct(&small);
  ASSERT_TRUE(media::core::arena_init(&small, 16u << 20));
  EXPECT_FALSE(host_subtitles_open(subs.get(), &small, nullptr, nullptr, nullptr));
  host_subtitles_close(subs.get());
  media::core::arena_release(&small);
}

// Sources join while their sum stays within the loader's cap; one that
// would pass it is left out and its track is unavailable.
TEST_F(SessionSlots, SourcesBeyondTheLoadCapAreLeftOut) {
  open_empty();
  const std::string sidecar = srt_text(3900, 1000, 0, 's');      // about 3.9 MiB
  const std::string first = srt_text(3000, 1000, 100000, 'f');   // about 3 MiB
  const std::string second = srt_text(3000, 1000, 200000, 'g');  // would pass the cap
  const std::string third = srt_text(5, 10, 300000, 'h');        // still fits after it
  ASSERT_GT(sidecar.size() + first.size() + second.size(), kSubtitleMaxLoadBytes);
  set_embedded({&first, &second, &third}, 10);
  ASSERT_TRUE(host_subtitle_cues_rebuild(subs.get(), 0, core::text_view(sidecar.data(), sidecar.size())));
  subs->sidecar_present = 1;
  const SubtitleCueList& list = subs->slots[0];
  EXPECT_EQ(list.buffer_count, 4u);
  EXPECT_EQ(list.cues_per_buffer[0], 3900u);
  EXPECT_EQ(list.cues_per_buffer[1], 3000u);
  EXPECT_EQ(list.cues_per_buffer[2], 0u);
  EXPECT_EQ(list.cues_per_buffer[3], 5u);
  EXPECT_TRUE(host_subtitle_track_available(subs.get(), 1));
  EXPECT_FALSE(host_subtitle_track_available(subs.get(), 2));
  EXPECT_TRUE(host_subtitle_track_available(subs.get(), 3));
  EXPECT_FALSE(host_subtitle_select(subs.get(), 11));
  EXPECT_TRUE(host_subtitle_select(subs.get(), 12));
  EXPECT_EQ(subs->current_track, 12);
}

// A load that fits but whose index does not keeps its cues, unsearchable.
TEST_F(SessionSlots, IndexWithoutRoomLeavesTheCuesInPlace) {
  open_empty();
  const std::string sidecar = srt_text(8000, 480, 0, 's');
  const std::string track = srt_text(8000, 480, 100000, 't');
  ASSERT_LE(sidecar.size() + track.size(), kSubtitleMaxLoadBytes);
  set_embedded({&track}, 5);
  ASSERT_TRUE(host_subtitle_cues_rebuild(subs.get(), 0, core::text_view(sidecar.data(), sidecar.size())));
  EXPECT_EQ(subs->slots[0].count, 16000u);
  EXPECT_EQ(subs->indexes[0].signatures, nullptr);
  EXPECT_EQ(cue_search_count(&subs->indexes[0], core::text_view("sss", 3)), 0u);
  EXPECT_EQ(active_tracks(*subs, 100000.2), (std::vector<uint32_t>{1}));
  // A small rebuild of the same slot afterwards has its index again.
  const std::string small = srt_text(2, 10, 1, 'q');
  subs->embedded.count = 0;
  ASSERT_TRUE(host_subtitle_cues_rebuild(subs.get(), 0, core::text_view(small.data(), small.size())));
  EXPECT_EQ(cue_search_count(&subs->indexes[0], core::text_view("qqq", 3)), 2u);
}

}  // namespace
}  // namespace media::subtitles
