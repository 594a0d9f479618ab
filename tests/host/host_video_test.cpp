// The host video path: pushed pictures against the exact conversion and
// against swscale, the CPU decoder's pictures against ffmpeg's decode, the
// host's own decoder fed in decode order as ffprobe lists the packets, and
// the frame records' luma measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "engine/host/host_picture.h"
#include "engine/host/host_video.h"
#include "engine/host/host_voice.h"
#include "tests/core/test_support.h"
#include "tests/host/host_test_support.h"
#include "tests/host/pcm_media.h"

namespace media::test {
namespace {

using core::HostSession;

// Sends pictures through the session by two routes, pushed with host_ingest_video_frame or decoded
// from a file while run_host steps the clock, and compares what comes out with references made by
// ffmpeg, ffprobe or plain arithmetic. `Pictures` and `Packets` collect what the callbacks
// receive, and host_poll_frame hands out the measured records. Callbacks and their user pointers
// go into the config before the HostEngine is built, and the session must be open before it is
// pushed to or stepped. `max_difference` returns the worst byte error, so a test can ask for 0 or
// allow 1 for rounding.
int max_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

// Fills a record without checking it, which is what lets the refusal cases describe bad ones.
// Formats in these tests are 1 for NV12, 2 for 16-bit planes and 3 for RGBA, which uses plane 0
// only.
MediaVideoFrame frame_record(uint32_t format, uint32_t w, uint32_t h, const void* p0, uint32_t s0, const void* p1,
                             uint32_t s1, int64_t time) {
  MediaVideoFrame f{};
  f.struct_size = 64;
  f.pixel_format = format;
  f.width = w;
  f.height = h;
  f.plane0 = p0;
  f.plane1 = p1;
  f.stride0 = s0;
  f.stride1 = s1;
  f.time = time;
  return f;
}

// Every picture the picture callback saw, its planes copied.
struct Pictures {
  struct Seen {
    MediaPicture record;
    std::vector<uint8_t> yuv;  // visible Y, U, V rows, packed
  };
  std::vector<Seen> seen;
  // Copies the pixels during the call, row by row and without the stride's padding. The result is
  // width * height * 3 / 2 bytes in the order of ffmpeg's yuv420p output, so the two can be
  // compared directly.
  static int64_t callback(void* user, const MediaPicture* p) {
    Seen s{*p, {}};
    // A picture from the host's own decoder has no planes; its `yuv` stays empty and only the
    // record is kept.
    if (p->plane_y != nullptr) {
      for (uint32_t r = 0; r < p->height; ++r) s.yuv.insert(s.yuv.end(), p->plane_y + r * p->stride_y, p->plane_y + r * p->stride_y + p->width);
      for (const uint8_t* plane : {p->plane_u, p->plane_v})
        for (uint32_t r = 0; r < p->height / 2; ++r)
          s.yuv.insert(s.yuv.end(), plane + r * p->stride_uv, plane + r * p->stride_uv + p->width / 2);
    }
    static_cast<Pictures*>(user)->seen.push_back(std::move(s));
    return 0;
  }
};

// RGBA goes to limited range, so white is 235 and black 16, while 16-bit samples keep their range.
// Those rows fit (sample + 128) >> 8 capped at 255: 0x0080 gives 256 >> 8 = 1, 0x007F gives 255 >>
// 8 = 0, and 0xFFFF would give 256 and is capped.
TEST(HostVideo, SensorConversionCases) {
  struct Case {
    const char* name;
    uint32_t format;
    uint8_t r, g, b;     // RGBA
    uint16_t sample;     // 16-bit
    uint8_t y, cb, cr;   // expected
  } cases[] = {
      {"white rgba", 3, 255, 255, 255, 0, 235, 128, 128},
      {"black rgba", 3, 0, 0, 0, 0, 16, 128, 128},
      {"16-bit full", 2, 0, 0, 0, 0xFFFF, 255, 255, 255},
      {"16-bit 0x80", 2, 0, 0, 0, 0x0080, 1, 1, 1},
      {"16-bit 0x7F", 2, 0, 0, 0, 0x007F, 0, 0, 0},
  };
  const uint32_t w = 64, h = 64;
  for (const Case& k : cases) {
    std::vector<uint8_t> p0(w * h * 4), p1(w * h * 2);
    if (k.format == 3) {
      for (uint32_t i = 0; i < w * h; ++i) {
        p0[4 * i] = k.r;
        p0[4 * i + 1] = k.g;
        p0[4 * i + 2] = k.b;
        // An alpha of 7 would darken the result if it were applied; white must still come out as
        // 235.
        p0[4 * i + 3] = 7;
      }
    } else {
      for (size_t i = 0; i + 1 < p0.size(); i += 2) {
        // The low byte comes first. The second plane is half as long as the first, so its index
        // wraps and both end up filled with the same sample.
        p0[i] = p1[i % p1.size()] = static_cast<uint8_t>(k.sample & 0xFF);
        p0[i + 1] = p1[(i + 1) % p1.size()] = static_cast<uint8_t>(k.sample >> 8);
      }
    }
    const MediaVideoFrame f = frame_record(k.format, w, h, p0.data(), k.format == 3 ? w * 4 : w * 2, p1.data(), w * 2, 0);
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    core::host_sensor_convert(&f, y.data(), u.data(), v.data());
    // The picture is one flat colour, so a single position a plane is enough; the last luma byte
    // also shows that the whole plane was written.
    EXPECT_EQ(y[w * h - 1], k.y) << k.name;
    EXPECT_EQ(u[17], k.cb) << k.name;
    EXPECT_EQ(v[17], k.cr) << k.name;
  }
}

TEST(HostVideo, IngestRefusesBadRecordsAndTimesThenPublishes) {
  Pictures pictures;
  MediaEngineConfig c = host_config();
  c.picture_callback = Pictures::callback;
  c.picture_user = &pictures;
  HostEngine host(c);
  const core::HostSensorParams p{64, 64, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  HostSession* s = host.session();
  std::vector<uint8_t> rgba(64 * 64 * 4, 200), nv12(64 * 64, 50);
  struct Refusal {
    const char* name;
    // Each row spoils one thing. The session was opened at 64 x 64, so a width of 62 does not
    // match, and the strides are one byte short of a row: 255 for RGBA, 63 for NV12 chroma, 127
    // for 16-bit luma.
    MediaVideoFrame f;
  } refusals[] = {
      {"width", frame_record(3, 62, 64, rgba.data(), 64 * 4, nullptr, 0, 1)},
      {"no plane", frame_record(3, 64, 64, nullptr, 64 * 4, nullptr, 0, 1)},
      {"rgba stride", frame_record(3, 64, 64, rgba.data(), 64 * 4 - 1, nullptr, 0, 1)},
      {"nv12 no chroma", frame_record(1, 64, 64, nv12.data(), 64, nullptr, 64, 1)},
      {"nv12 stride", frame_record(1, 64, 64, nv12.data(), 64, nv12.data(), 63, 1)},
      {"16-bit stride", frame_record(2, 64, 64, rgba.data(), 127, rgba.data(), 128, 1)},
      {"format", frame_record(4, 64, 64, rgba.data(), 64 * 4, nullptr, 0, 1)},
  };
  for (const Refusal& r : refusals) EXPECT_FALSE(core::host_ingest_video_frame(s, &r.f)) << r.name;
  EXPECT_TRUE(pictures.seen.empty());

  MediaVideoFrame f = frame_record(3, 64, 64, rgba.data(), 64 * 4, nullptr, 0, 1000000);
  ASSERT_TRUE(core::host_ingest_video_frame(s, &f));
  // Times must rise strictly, so the same record cannot be taken twice.
  EXPECT_FALSE(core::host_ingest_video_frame(s, &f)) << "equal time";
  f.time = 1400000;
  ASSERT_TRUE(core::host_ingest_video_frame(s, &f));
  ASSERT_EQ(pictures.seen.size(), 2u);
  // Duration is the distance from the previous picture: 1400000 - 1000000 = 400000. The first
  // picture has no predecessor and gets 0.
  EXPECT_EQ(pictures.seen[0].record.duration, 0);
  EXPECT_EQ(pictures.seen[1].record.duration, 400000);
  // 1 means the planes are valid, 4 that this is the first picture after the start.
  EXPECT_EQ(pictures.seen[0].record.picture_flags, 1u | 4u);
  EXPECT_EQ(pictures.seen[1].record.picture_flags, 1u);
  // The refused push between the two used up no number. Picture records count from 1, while the
  // polled frame records below count from 0, so the same picture is 2 here and 1 there.
  EXPECT_EQ(pictures.seen[1].record.sequence, 2u);
  MediaFrameInfo info;
  ASSERT_TRUE(core::host_poll_frame(s, &info));
  EXPECT_EQ(info.pts, 1000000);
  EXPECT_EQ(info.frame_flags & 2u, 2u);
  // -1 says there was no earlier picture to compare with; the second one has the same pixels and
  // gives 0.
  EXPECT_EQ(info.changed, -1.0f);
  ASSERT_TRUE(core::host_poll_frame(s, &info));
  EXPECT_EQ(info.changed, 0.0f);
  EXPECT_EQ(info.sequence, 1u);
  // Two pictures were accepted, so there are two records and the refused pushes left none.
  EXPECT_FALSE(core::host_poll_frame(s, &info));
}

// Heard commands wait for a picture the session takes: a refused ingest
// changes nothing, the next accepted one carries them out before it.
TEST(HostVideo, RefusedIngestLeavesHeardCommandsQueued) {
  HostEngine host(host_config());
  const core::HostSensorParams p{64, 64, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  HostSession* s = host.session();
  const char heard[] = "zoom in";
  // The text view carries a length, so the terminating zero is left out of it.
  core::host_push_heard_text(s, voice::VoiceEventKind::Command,
                             core::TextView{reinterpret_cast<const uint8_t*>(heard), sizeof heard - 1}, nullptr);
  std::vector<uint8_t> rgba(64 * 64 * 4, 200);
  // Only the width is wrong. The time equals that of the good record below, whose acceptance shows
  // that a refused frame does not move the last accepted time either.
  const MediaVideoFrame wrong = frame_record(3, 62, 64, rgba.data(), 64 * 4, nullptr, 0, 1000000);
  EXPECT_FALSE(core::host_ingest_video_frame(s, &wrong));
  EXPECT_EQ(s->view_zoom, 1.0f);
  // Peeking leaves the entry in the queue, so this check does not itself consume the command.
  EXPECT_NE(voice::heard_text_peek_host(&s->voice.heard), nullptr) << "still queued";
  const MediaVideoFrame right = frame_record(3, 64, 64, rgba.data(), 64 * 4, nullptr, 0, 1000000);
  EXPECT_TRUE(core::host_ingest_video_frame(s, &right));
  EXPECT_EQ(s->view_zoom, 2.0f);
  EXPECT_EQ(voice::heard_text_peek_host(&s->voice.heard), nullptr);
}

TEST(HostVideo, RgbaAndNv12AgainstSwscale) {
  const uint32_t w = 96, h = 64;
  // Smooth colours: swscale's chroma filter and the 2 x 2 mean then agree.
  std::vector<uint8_t> rgba(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(y * w + x) * 4];
      // Red rises from 0 to 255 across the row, green does so down the picture, and blue falls
      // from 255 at the top left to 0 at the bottom right, where x + y is 158.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>(255 - (x + y) * 255 / (w + h - 2));
      p[3] = 255;
    }
  const std::string in = temp_path("ingest.rgba"), out = temp_path("ingest.yuv");
  write_file(in, rgba);
  int status = 0;
  run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -f rawvideo -pix_fmt rgba -s " + std::to_string(w) + "x" +
                  std::to_string(h) + " -i '" + in +
                  "' -vf scale=out_color_matrix=bt709:out_range=tv:flags=bilinear+accurate_rnd+full_chroma_int,format=yuv420p"
                  " -f rawvideo '" + out + "'",
              &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> ref = read_bytes(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  ASSERT_EQ(ref.size(), w * h * 3 / 2);
  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  MediaVideoFrame f = frame_record(3, w, h, rgba.data(), w * 4, nullptr, 0, 0);
  core::host_sensor_convert(&f, y.data(), u.data(), v.data());
  // One step of difference is allowed because the two converters may round differently.
  EXPECT_LE(max_difference(y.data(), ref.data(), w * h), 1);
  EXPECT_LE(max_difference(u.data(), ref.data() + w * h, w * h / 4), 1);
  // V follows Y and a quarter-size U, so it starts at 5/4 of w * h: 6144 + 1536 = 7680.
  EXPECT_LE(max_difference(v.data(), ref.data() + w * h * 5 / 4, w * h / 4), 1);

  // NV12 of swscale's planes, with a padded stride, comes back unchanged.
  const uint32_t stride = w + 32;
  // The padding bytes stay zero, so a conversion that advanced by the width instead of the stride
  // would read them as pixels and fail the comparison.
  std::vector<uint8_t> luma(stride * h), chroma(stride * h / 2);
  for (uint32_t r = 0; r < h; ++r) std::memcpy(&luma[r * stride], &ref[r * w], w);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t i = 0; i < w / 2; ++i) {
      // NV12 stores U and V in turn, U first, while the reference holds them as two separate
      // planes.
      chroma[r * stride + 2 * i] = ref[w * h + r * (w / 2) + i];
      chroma[r * stride + 2 * i + 1] = ref[w * h * 5 / 4 + r * (w / 2) + i];
    }
  f = frame_record(1, w, h, luma.data(), stride, chroma.data(), stride, 0);
  core::host_sensor_convert(&f, y.data(), u.data(), v.data());
  // These planes need only be copied and separated, with no colour arithmetic, so there is no
  // tolerance.
  EXPECT_EQ(max_difference(y.data(), ref.data(), w * h), 0);
  EXPECT_EQ(max_difference(u.data(), ref.data() + w * h, w * h / 4), 0);
  EXPECT_EQ(max_difference(v.data(), ref.data() + w * h * 5 / 4, w * h / 4), 0);
}

TEST(HostVideo, CpuDecoderPicturesEqualFfmpegsDecode) {
  PcmFile file;
  // 3840 luma bytes and two chroma planes of 960 make 5760 bytes a picture.
  const size_t picture_bytes = 80 * 48 * 3 / 2;
  ASSERT_EQ(file.reference.size(), picture_bytes * file.pictures);
  Pictures pictures;
  MediaEngineConfig c = host_config();
  c.picture_callback = Pictures::callback;
  c.picture_user = &pictures;
  HostEngine host(c);
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK) << host.engine->last_error.stage;
  HostSession* s = host.session();
  EXPECT_EQ(core::host_video_decoder_kind(s), core::kHostDecoderCpu);
  const HostRun run = run_host(s, 2.0);
  // Two seconds is only an upper bound; the run has to stop because the media ended.
  EXPECT_EQ(run.last_result, core::kHostStepEnded);
  EXPECT_EQ(s->video_errors, 0u);
  ASSERT_EQ(pictures.seen.size(), file.pictures);
  for (uint32_t i = 0; i < file.pictures; ++i) {
    const Pictures::Seen& p = pictures.seen[i];
    EXPECT_EQ(p.record.pts, int64_t{i} * 400000) << i;
    EXPECT_EQ(p.record.picture_flags, i == 0 ? 5u : 1u) << i;
    ASSERT_EQ(p.yuv.size(), picture_bytes);
    // Both sides decode the same coded picture, so each byte must agree.
    EXPECT_EQ(max_difference(p.yuv.data(), file.reference.data() + i * picture_bytes, picture_bytes), 0) << i;
  }
  EXPECT_EQ(s->pictures_dropped, 0u);
}

// Luma at the grid points of ffmpeg's decode, as the frame record measures it.
TEST(HostVideo, FrameRecordsMeasureTheLumaGrid) {
  PcmFile file;
  HostEngine host(host_config());
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK);
  HostSession* s = host.session();
  // The records are polled only after the whole run, so the session must have kept one for each
  // picture.
  run_host(s, 2.0);
  const uint32_t w = 80, h = 48;
  std::vector<uint32_t> previous;
  for (uint32_t i = 0; i < file.pictures; ++i) {
    MediaFrameInfo info;
    ASSERT_TRUE(core::host_poll_frame(s, &info)) << i;
    const uint8_t* luma = file.reference.data() + size_t{i} * w * h * 3 / 2;
    std::vector<uint32_t> grid;
    uint64_t sum = 0;
    uint32_t peak = 0, changed = 0;
    // Samples the middle of each 8 x 8 block: x is 4, 12 up to 76 and y is 4 up to 44, which makes
    // 10 * 6 = 60 points.
    for (uint32_t y = 4; y < h; y += 8)
      for (uint32_t x = 4; x < w; x += 8) {
        // Scales 8 bits to 10 bits and rounds to nearest: 235 gives (240405 + 127) / 255 = 943.
        const uint32_t v = (luma[y * w + x] * 1023u + 127u) / 255u;
        // The comparison has to come before the push: until then grid.size() is the index of this
        // very point in the previous picture. A point counts as changed from a difference of 13 of
        // 1023.
        if (!previous.empty() && std::abs(int(v) - int(previous[grid.size()])) >= 13) ++changed;
        grid.push_back(v);
        sum += v;
        peak = std::max(peak, v);
      }
    EXPECT_FLOAT_EQ(info.luma_mean, static_cast<float>(double(sum) / grid.size() / 1023.0)) << i;
    EXPECT_FLOAT_EQ(info.luma_peak, peak / 1023.0f) << i;
    // The share of changed points, so 15 of 60 would give 0.25.
    EXPECT_FLOAT_EQ(info.changed, previous.empty() ? -1.0f : float(changed) / float(grid.size())) << i;
    EXPECT_EQ(info.sequence, i);
    previous = grid;
  }
}

// Rounds instead of truncating, because a decimal such as 0.04 has no exact binary form and could
// land one unit low.
int64_t to_units(const std::string& seconds) { return std::llround(std::stod(seconds) * 1e7); }

// Keeps a copy of each packet record in the order of the calls; the test reads only its plain
// values.
struct Packets {
  std::vector<MediaVideoPacket> seen;
  static int64_t callback(void* user, const MediaVideoPacket* p) {
    static_cast<Packets*>(user)->seen.push_back(*p);
    return 0;
  }
};

TEST(HostVideo, HevcReachesTheHostDecoderInDecodeOrder) {
  const std::string path = fixture("host/hevc_b.mp4");
  int status = 0;
  // ffprobe lists packets in the order they are stored, which is the order the decoder must get
  // them in; with B-frames their pts jump back and forth.
  const std::string listing = run_command(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time,flags -of csv=p=0 '" + path + "'",
      &status);
  ASSERT_EQ(status, 0);
  struct Row {
    int64_t pts, dts;
    bool key;
  };
  std::vector<Row> rows;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string pts, dts, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, flags, ',');
    if (!pts.empty()) rows.push_back({to_units(pts), to_units(dts), flags.find('K') != std::string::npos});
  }
  // Guards the loops below: an empty listing would let them pass without checking a thing.
  ASSERT_GE(rows.size(), 10u);

  Packets packets;
  Pictures pictures;
  MediaEngineConfig c = host_config();
  c.video_decoder_callback = Packets::callback;
  c.decoder_user = &packets;
  c.picture_callback = Pictures::callback;
  c.picture_user = &pictures;
  HostEngine host(c);
  ASSERT_EQ(host.open(path), MEDIA_OK);
  EXPECT_EQ(core::host_video_decoder_kind(host.session()), core::kHostDecoderCallback);
  run_host(host.session(), 2.0);
  ASSERT_EQ(packets.seen.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MediaVideoPacket& p = packets.seen[i];
    // ffprobe prints six decimals: within 1 us.
    EXPECT_NEAR(p.pts, rows[i].pts, 10) << i;
    EXPECT_NEAR(p.dts, rows[i].dts, 10) << i;
    EXPECT_EQ(p.packet_flags & 1u, rows[i].key ? 1u : 0u) << i;
    // Bit 2 marks only the first packet of the run, while bit 1 follows ffprobe's K flag and may
    // return later.
    EXPECT_EQ(p.packet_flags & 2u, i == 0 ? 2u : 0u) << i;
    EXPECT_EQ(p.video_codec, 2u);
    EXPECT_EQ(p.width, 160u);
    EXPECT_EQ(p.height, 96u);
    EXPECT_GT(p.config_size, 20u);
  }
  // Host-decoded pictures carry no planes; every one is shown, in time order.
  ASSERT_EQ(pictures.seen.size(), rows.size());
  for (size_t i = 0; i < pictures.seen.size(); ++i) {
    // 2 takes the place of 1 because these pictures have no planes; the first adds 4 and so gives
    // 6.
    EXPECT_EQ(pictures.seen[i].record.picture_flags, i == 0 ? 6u : 2u) << i;
    if (i > 0) {
      // The packets went out in decode order, so strictly rising times show that the pictures were
      // put back into display order.
      EXPECT_GT(pictures.seen[i].record.pts, pictures.seen[i - 1].record.pts) << i;
    }
  }
}

}  // namespace
}  // namespace media::test
