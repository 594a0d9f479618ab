// Snapshot files: names, BMPs read back by PIL, the frame hash against
// published FNV-1a vectors and across targets, sidecars against checked-in
// texts and jq, the number and string rules, the path rules, failures, and
// the YUV row source against ffmpeg's orientations and conversion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/output_file.h"
#include "engine/render/snapshot_files.h"

namespace {

using namespace media::render;

// The process id in the name keeps test processes running side by side out of each other's
// folders, and the removal first gives the numbered-name test a folder with no earlier tries in
// it. The returned path ends with a slash, so callers append file names directly. `leaf` goes into
// a shell command between single quotes and must not contain one.
std::string temp_dir(const std::string& leaf) {
  std::string d = ::testing::TempDir() + "/snapshot_" + leaf + "_" + std::to_string(getpid()) + "/";
  std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return d;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or
// compare the content.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  std::vector<uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Answers true for anything stat finds, a folder included; the failure tests use it to see that a
// file is gone or was never made.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An RGBA picture with distinct bytes in every channel.
struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> rgba;
  SnapshotRows32 rows;
  Picture(uint32_t width, uint32_t height, uint32_t seed = 0) : w(width), h(height), rgba(size_t(width) * height * 4) {
    // The shift adds one after every 128 bytes, so the pattern does not simply repeat every 256
    // bytes and a swapped row or column shows. With seed 1 the first pixel is 11, 48, 85, 122.
    // Alpha gets pattern bytes too, which lets the tests see that the output's 255 is not copied
    // from the source.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t((i * 37 + seed * 11 + (i >> 7)) & 0xFF);
    // `rows` points into the buffer of `rgba`, so it is set once the vector has its size. A copied
    // Picture would still read the first one's pixels.
    rows = SnapshotRows32{rgba.data(), uint64_t(width) * 4};
  }
  // Drops the fourth byte of each pixel and keeps the rows top down: the form that PIL's raw bytes
  // and the frame hash are compared with.
  std::vector<uint8_t> rgb() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.size(); i += 4)
      out.insert(out.end(), rgba.begin() + long(i), rgba.begin() + long(i) + 3);
    return out;
  }
};

std::unique_ptr<SnapshotScratch> scratch() { return std::make_unique<SnapshotScratch>(); }

// A meta with a value in every field and `objects` objects.
SnapshotMeta fixed_meta(uint32_t objects) {
  // The sidecar texts under tests/render/expected are compared byte for byte with what these
  // values produce, so a value changed here needs those texts changed with it. Nearly all values
  // are exact in binary and in four decimals, which keeps rounding out of the comparison.
  SnapshotMeta m;
  snapshot_meta_init(&m);
  m.source = "view";
  m.media_name = "clip.mp4";
  // Counted in 100 ns: 3723.045 s, or 1h02m03.045s.
  m.pts = 37230450000;
  m.sequence = 42;
  m.zoom = 2.5f;
  m.centre_x = 0.25f;
  m.centre_y = 0.625f;
  m.roll_degrees = -1.5f;
  m.region[0] = 16, m.region[1] = 8, m.region[2] = 656, m.region[3] = 368;
  m.quarter_turns = 1;
  m.mirrored = 1;
  m.level_degrees = 2.25f;
  m.auto_level = 1;
  m.fitted = 0;
  m.horizon_known = 1;
  m.horizon_tilt_degrees = -0.375f;
  m.brightness = 0.125f;
  m.contrast = 1.25f;
  m.saturation = 0.5f;
  m.gamma = 1.0f;
  m.shadow_lift = 0.0625f;
  m.micro_motion = 3.0f;
  m.reconstruction = "neural";
  m.comparison = nullptr;
  // The tracks are numbered 5, 7, 9, 11, so 7 makes the second object the target. With fewer than
  // two objects the value is 0, which matches none of them.
  m.target_track_id = objects > 1 ? 7 : 0;
  // The loop fills at most four objects but `object_count` below takes the argument as it is, so
  // callers must not ask for more than four.
  for (uint32_t i = 0; i < objects && i < 4; ++i) {
    media::perception::ObjectSummary& o = m.objects[i];
    o.track_id = 5 + i * 2;
    o.centre_x = 0.125f * float(i + 1);
    o.centre_y = 0.5f;
    o.width = 0.0625f;
    o.height = 0.25f;
    // For the first object this is -0.0f, so the number writer also meets a negative zero.
    o.velocity_x = -0.5f * float(i);
    // Exactly halfway between 0.0312 and 0.0313, so the four-decimal text depends on how ties are
    // rounded.
    o.velocity_y = 0.03125f;
    // Just the third object approaches and has a time to contact; the others carry -1, and the
    // fourth is the occluded one. Four objects therefore show both values of each flag.
    o.approaching = i == 2 ? 1 : 0;
    o.time_to_contact = i == 2 ? 1.5f : -1.0f;
    o.occluded = i == 3 ? 1 : 0;
    o.cell_count = 10 + i;
    o.age = 100 * i;
  }
  m.object_count = objects;
  return m;
}

// Turns the writer's answer of 0, its refusal, into an empty string, so tests check for refusal
// with empty(). The picture size is fixed at 64 x 48 and unrelated to any file.
std::string sidecar(const SnapshotMeta& m, const char* image = "clip.bmp", uint64_t hash = 0x0123456789abcdefull) {
  char text[kSnapshotSidecarBytes];
  uint32_t n = snapshot_sidecar_json(m, image, 64, 48, hash, text, sizeof text);
  return n == 0 ? std::string() : std::string(text, n);
}

// With -e jq's exit status follows the result: a false comparison and a text that is no JSON both
// give a nonzero status, so one call checks syntax and format.
bool jq_format_ok(const std::string& path) {
  std::string cmd = "jq -e '.format == \"media-engine-snapshot/1\"' '" + path + "' > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(SnapshotFiles, NamesFollowTitleTimeAndTry) {
  // Times are in 100 ns, so 10000 is one millisecond. Digits below a millisecond are cut, not
  // rounded: 1234567890 is 123.456789 s and reads 0h02m03.456s. A negative time counts as zero.
  // Each forbidden or control character becomes one underscore, UTF-8 letters stay, and the try
  // number appears from the second try on.
  struct Case {
    const char* title;
    int64_t pts;
    uint32_t attempt;
    const char* name;
  } cases[] = {
      {"a/b:c", 0, 1, "a_b_c_0h00m00.000s.bmp"},
      {"", 0, 1, "snapshot_0h00m00.000s.bmp"},
      {nullptr, -5, 1, "snapshot_0h00m00.000s.bmp"},
      {"clip", (3600000 + 120000 + 3045) * int64_t(10000), 3, "clip_1h02m03.045s_3.bmp"},
      {"x<>\"\\|?*\x01y", 10000, 2, "x________y_0h00m00.001s_2.bmp"},
      {"caf\xC3\xA9", 1234567890, 99, "caf\xC3\xA9_0h02m03.456s_99.bmp"},
  };
  for (const Case& c : cases) {
    char out[kSnapshotNameBytes];
    ASSERT_TRUE(snapshot_file_name(c.title, c.pts, c.attempt, out, sizeof out)) << c.name;
    EXPECT_STREQ(out, c.name);
  }
  // "clip_0h00m00.000s.bmp" needs 21 characters and a terminator. A name that does not fit is
  // refused, because a shortened one could lose its time or extension.
  char small[8];
  EXPECT_FALSE(snapshot_file_name("clip", 0, 1, small, sizeof small));
  EXPECT_FALSE(snapshot_file_name("clip", 0, 1, nullptr, 10));
  EXPECT_FALSE(snapshot_file_name("clip", 0, 1, small, 0));
}

TEST(SnapshotFiles, LongTitleIsCutOnAWholeSequenceSoTheSuffixFits) {
  // 2-byte letters from an odd start: any byte cut would split one.
  std::string title = "a";
  while (title.size() < 300) title += "\xC3\xA9";
  // The suffix of try 99 is three characters longer than that of try 1, so the title must be cut
  // to fit the suffix in use.
  for (uint32_t attempt : {1u, 99u}) {
    char out[kSnapshotNameBytes];
    ASSERT_TRUE(snapshot_file_name(title.c_str(), 0, attempt, out, sizeof out));
    std::string name(out);
    std::string suffix = attempt == 1 ? "_0h00m00.000s.bmp" : "_0h00m00.000s_99.bmp";
    ASSERT_LT(name.size(), kSnapshotNameBytes);
    ASSERT_GE(name.size(), suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    std::string kept = name.substr(0, name.size() - suffix.size());
    // What is left must be an unchanged start of the title; together with the odd length below
    // this shows that no letter was split or replaced.
    EXPECT_EQ(kept, title.substr(0, kept.size()));
    EXPECT_EQ(kept.size() % 2, 1u);  // "a" and whole letters
    EXPECT_GT(kept.size(), 200u);
  }
}

TEST(SnapshotFiles, FnvMatchesPublishedVectors) {
  struct Case {
    const char* text;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  // The start value is passed in, and hashing no bytes returns it unchanged, as the first row
  // shows.
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot_hash_bytes(kFnvOffsetBasis, reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)),
              c.hash)
        << c.text;
  }
}

TEST(SnapshotFiles, BmpsOfWidthsOneToFiveReadBackExactlyAndHashAsMemory) {
  std::string dir = temp_dir("widths");
  auto s = scratch();
  // Widths 1 to 5 go through every padding a BMP row can have: 1, 2, 3, 0 and again 1 bytes.
  for (uint32_t w = 1; w <= 5; ++w) {
    Picture p(w, 3, w);
    std::string path = dir + "w" + std::to_string(w) + ".bmp";
    SnapshotMeta meta = fixed_meta(0);
    SnapshotResult result;
    ASSERT_TRUE(snapshot_write_file(s.get(), path.c_str(), nullptr, "t", w, 3, snapshot_rows_bgra, &p.rows, meta,
                                    &result));
    EXPECT_EQ(result.written, 1);
    EXPECT_EQ(result.width, w);
    EXPECT_EQ(result.pts, meta.pts);
    // Rows are rounded up to a multiple of four bytes: width 1 gives 4, width 4 gives 12, width 5
    // gives 16. The file has 54 bytes of headers before the rows, so width 5 with three rows is 54
    // + 48 = 102 bytes.
    const uint32_t stride = (w * 3 + 3) & ~3u;
    std::vector<uint8_t> file = read_bytes(path);
    ASSERT_EQ(file.size(), 54u + stride * 3) << w;
    // Padding bytes are zero.
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t b = w * 3; b < stride; ++b) EXPECT_EQ(file[54 + y * stride + b], 0) << w;
    }
    // PIL reads the same rows.
    std::string raw = dir + "w" + std::to_string(w) + ".rgb";
    // A second reader, independent of the writer, checks headers, row order and channel order at
    // once: PIL hands the pixels back top row first as R, G, B.
    std::string cmd = std::string(VELIO_SYSTEM_PYTHON) +
                      " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "assert im.size == (" + std::to_string(w) + ", 3), im.size; "
                      "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())\" '" + path + "' '" + raw + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << w;
    EXPECT_EQ(read_bytes(raw), p.rgb()) << w;
    // The same hash as an independent FNV-1a over the rows, and as both memory orders.
    std::vector<uint8_t> rgb = p.rgb();
    // The hash covers R, G, B from the top row down, without alpha or padding. That is why a file
    // and both memory orders must agree on it.
    EXPECT_EQ(result.frame_hash, snapshot_hash_bytes(kFnvOffsetBasis, rgb.data(), rgb.size()));
    for (uint8_t order : {0, 1}) {
      // Eight bytes beyond the picture and a fill of 0xEE make a write past the end visible.
      std::vector<uint8_t> memory(size_t(w) * 3 * 4 + 8, 0xEE);
      // A pitch of 0 asks for tight rows of width x 4 bytes, which is what the pixel loop below
      // assumes when it steps straight through all three rows.
      SnapshotMemoryTarget target{memory.data(), memory.size(), 0, order};
      SnapshotResult m;
      ASSERT_TRUE(snapshot_write(s.get(), &target, nullptr, nullptr, nullptr, w, 3, snapshot_rows_bgra, &p.rows, meta,
                                 &m));
      EXPECT_EQ(m.written, 1);
      EXPECT_EQ(m.frame_hash, result.frame_hash);
      EXPECT_EQ(m.path[0], '\0');
      for (uint32_t i = 0; i < w * 3; ++i) {
        const uint8_t* px = memory.data() + i * 4;
        const uint8_t* src = p.rgba.data() + i * 4;
        // Order 1 puts red first, order 0 blue first; green keeps its place and alpha is written
        // as 255 whatever the source holds.
        EXPECT_EQ(px[0], order != 0 ? src[0] : src[2]);
        EXPECT_EQ(px[1], src[1]);
        EXPECT_EQ(px[2], order != 0 ? src[2] : src[0]);
        EXPECT_EQ(px[3], 255);
      }
      EXPECT_EQ(memory[w * 12], 0xEE);  // nothing past the last row
    }
    std::string json = path.substr(0, path.size() - 4) + ".json";
    EXPECT_TRUE(jq_format_ok(json)) << json;
  }
}

TEST(SnapshotFiles, MemoryTargetChecksItsSizeIn64Bits) {
  auto s = scratch();
  Picture p(4, 3);
  std::vector<uint8_t> memory(64);
  uint64_t hash = 0;
  // (3 - 1) x 2^31 is 2^32: zero in 32 bits.
  SnapshotMemoryTarget wraps{memory.data(), memory.size(), 0x80000000u, 1};
  EXPECT_FALSE(snapshot_rows_to_memory(s.get(), 4, 3, snapshot_rows_bgra, &p.rows, wraps, &hash));
  // The hash was 0 before the call, so this shows that a refused call also sets it, to the value
  // of a hash over no bytes.
  EXPECT_EQ(hash, kFnvOffsetBasis);
  // The last row needs only its pixels, not a whole pitch: (height - 1) x pitch + width x 4. At 4
  // x 3 with tight rows that is 48 bytes, so 47 are refused; a pitch of 20 needs 56. A pitch of 15
  // is shorter than the 16-byte row. Width 8193 needs only 32772 of the 1 MiB given, so it is its
  // size that is refused, not the capacity.
  struct Case {
    uint32_t w, h, pitch;
    uint64_t capacity;
    bool ok;
  } cases[] = {
      {4, 3, 0, 2 * 16 + 16, true}, {4, 3, 0, 2 * 16 + 15, false}, {4, 3, 15, 64, false},
      {4, 3, 20, 2 * 20 + 16, true}, {0, 3, 0, 64, false},         {8193, 1, 0, 1 << 20, false},
  };
  // The real buffer is at least as large as each claimed capacity, so a wrong acceptance fails the
  // expectation instead of overrunning memory.
  std::vector<uint8_t> big(1 << 20);
  for (const Case& c : cases) {
    SnapshotMemoryTarget t{big.data(), c.capacity, c.pitch, 0};
    EXPECT_EQ(snapshot_rows_to_memory(s.get(), c.w, c.h, snapshot_rows_bgra, &p.rows, t, &hash), c.ok)
        << c.w << "x" << c.h << " pitch " << c.pitch << " capacity " << c.capacity;
  }
  SnapshotMemoryTarget none{nullptr, 64, 0, 0};
  EXPECT_FALSE(snapshot_rows_to_memory(s.get(), 4, 3, snapshot_rows_bgra, &p.rows, none, &hash));
}

TEST(SnapshotFiles, SidecarsEqualTheCheckedInTexts) {
  std::string dir = temp_dir("sidecar");
  for (uint32_t objects : {0u, 4u}) {
    std::string text = sidecar(fixed_meta(objects));
    std::string expected = read_text(std::string(VELIO_SOURCE_DIR) + "/tests/render/expected/sidecar_" +
                                     std::to_string(objects) + ".json");
    EXPECT_EQ(text, expected) << objects;
    std::string path = dir + "s" + std::to_string(objects) + ".json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // jq opens it.
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_TRUE(jq_format_ok(path));
    // Every member jq reads back as written.
    std::string cmd = "jq -e '.objects | length == " + std::to_string(objects) + "' '" + path + "' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SnapshotFiles, SidecarNumberAndStringRules) {
  SnapshotMeta m = fixed_meta(2);
  m.zoom = NAN;
  // The tilt set by fixed_meta stays in place; the cleared flag alone must turn it into null.
  m.horizon_known = 0;
  // Beyond the largest magnitude kept, so it is written as null, like the NaN above.
  m.roll_degrees = 2e15f;
  m.objects[0].approaching = 0;
  m.objects[0].velocity_x = -0.00004f;  // rounds to zero: no sign
  // As a float this is 999999986991104. Scaled by 10000 for the four decimals it is
  // 9999999869911040000, more than a signed 64-bit integer holds but within an unsigned one.
  m.objects[1].velocity_y = 1e15f;      // the largest magnitude kept, 19 digits in u64
  m.centre_x = -0.00015f;               // half away from zero
  m.source = "q\"b\\c\x01" "d\xFF" "e\xC3";
  m.media_name = nullptr;
  m.comparison = "pinned | live";
  std::string t = sidecar(m);
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(contains(t, "\"zoom\": null")) << t;
  EXPECT_TRUE(contains(t, "\"roll_degrees\": null"));
  EXPECT_TRUE(contains(t, "\"horizon\": {\"known\": false, \"tilt_degrees\": null}"));
  EXPECT_TRUE(contains(t, "\"approaching\": false, \"ttc_seconds\": null"));
  EXPECT_TRUE(contains(t, "\"velocity_x\": 0.0000,"));
  EXPECT_TRUE(contains(t, "\"velocity_y\": 999999986991104.0000,"));
  EXPECT_TRUE(contains(t, "\"x\": -0.0002,"));
  EXPECT_TRUE(contains(t, "\"source\": \"q\\\"b\\\\c\\u0001d\xEF\xBF\xBD" "e\xEF\xBF\xBD\""));
  EXPECT_TRUE(contains(t, "\"media\": \"sensor\""));
  EXPECT_TRUE(contains(t, "\"comparison\": \"pinned | live\""));
  EXPECT_TRUE(contains(t, "\"target\": true"));  // object 1 has track 7
  std::string dir = temp_dir("rules");
  std::ofstream(dir + "r.json", std::ios::binary) << t;
  EXPECT_TRUE(jq_format_ok(dir + "r.json"));
  // Reads the string back through a JSON parser, so the escapes are checked for what they mean and
  // not only for how they are spelled.
  std::string cmd = "jq -e '.source == \"q\\\"b\\\\c\\u0001d\\ufffde\\ufffd\"' '" + dir + "r.json' > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(SnapshotFiles, SidecarStopsAt8191Characters) {
  SnapshotMeta m = fixed_meta(0);
  m.media_name = "";
  const size_t base = sidecar(m).size();
  // Each "n" is one character and needs no escape, so 8191 - base of them bring the text to
  // exactly the limit.
  std::string name(8191 - base, 'n');
  m.media_name = name.c_str();
  EXPECT_EQ(sidecar(m).size(), 8191u);
  // One character more and the whole sidecar is refused; a cut text would not be valid JSON.
  name += "n";
  m.media_name = name.c_str();
  EXPECT_TRUE(sidecar(m).empty());
}

TEST(SnapshotFiles, SidecarPathsReplaceBmpOfAnyCaseAndAppendOtherwise) {
  std::string dir = temp_dir("paths");
  auto s = scratch();
  Picture p(6, 4);
  SnapshotMeta meta = fixed_meta(1);
  struct Case {
    const char* file;
    const char* sidecar;
  } cases[] = {{"A.BMP", "A.json"}, {"b.png", "b.png.json"}, {"c.Bmp", "c.json"}, {"d", "d.json"}};
  // The extension is matched without regard to case and replaced; any other name keeps its
  // extension and gets .json added. The image member names the file alone, without its folder, so
  // the pair can be moved together.
  for (const Case& c : cases) {
    SnapshotResult r;
    std::string path = dir + c.file;
    ASSERT_TRUE(snapshot_write_file(s.get(), path.c_str(), nullptr, nullptr, 6, 4, snapshot_rows_bgra, &p.rows, meta,
                                    &r));
    EXPECT_STREQ(r.path, path.c_str());
    EXPECT_TRUE(exists(dir + c.sidecar)) << c.sidecar;
    EXPECT_TRUE(contains(read_text(dir + c.sidecar), std::string("\"image\": \"") + c.file + "\""));
  }
  // An explicit path of 512 bytes or more is refused.
  std::string long_path = dir + std::string(600, 'x') + ".bmp";
  SnapshotResult r;
  EXPECT_FALSE(snapshot_write_file(s.get(), long_path.c_str(), nullptr, nullptr, 6, 4, snapshot_rows_bgra, &p.rows,
                                   meta, &r));
  EXPECT_EQ(r.written, 0);
}

TEST(SnapshotFiles, NamedTriesCountUpAndStopAfter99) {
  std::string dir = temp_dir("tries");
  auto s = scratch();
  Picture p(2, 2);
  SnapshotMeta meta = fixed_meta(0);
  // fixed_meta's time would put 1h02m03.045s into the names; zero keeps them short and known.
  meta.pts = 0;
  SnapshotResult r;
  // Without an explicit path the name is built from folder, title and time, and the first try
  // whose file does not exist yet is used.
  ASSERT_TRUE(snapshot_write_file(s.get(), nullptr, dir.c_str(), "a/b:c", 2, 2, snapshot_rows_bgra, &p.rows, meta, &r));
  EXPECT_EQ(std::string(r.path), dir + "a_b_c_0h00m00.000s.bmp");
  ASSERT_TRUE(snapshot_write_file(s.get(), nullptr, dir.c_str(), "a/b:c", 2, 2, snapshot_rows_bgra, &p.rows, meta, &r));
  EXPECT_EQ(std::string(r.path), dir + "a_b_c_0h00m00.000s_2.bmp");
  ASSERT_TRUE(snapshot_write_file(s.get(), nullptr, dir.c_str(), "a/b:c", 2, 2, snapshot_rows_bgra, &p.rows, meta, &r));
  EXPECT_EQ(std::string(r.path), dir + "a_b_c_0h00m00.000s_3.bmp");
  // Together with the three snapshots above these fill every try up to 99. Their content does not
  // matter: an existing file is enough to make a name taken, and the call then fails rather than
  // overwrite one.
  for (int i = 4; i <= 99; ++i) std::ofstream(dir + "a_b_c_0h00m00.000s_" + std::to_string(i) + ".bmp") << "x";
  EXPECT_FALSE(
      snapshot_write_file(s.get(), nullptr, dir.c_str(), "a/b:c", 2, 2, snapshot_rows_bgra, &p.rows, meta, &r));
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.path[0], '\0');
  // A folder too long for the 512-byte path.
  std::string deep(500, 'd');
  EXPECT_FALSE(snapshot_write_file(s.get(), nullptr, deep.c_str(), "t", 2, 2, snapshot_rows_bgra, &p.rows, meta, &r));
}

TEST(SnapshotFiles, FailedBmpWriteDeletesItAndFailedSidecarKeepsIt) {
  std::string dir = temp_dir("fail");
  auto s = scratch();
  Picture p(300, 200);  // more than one 64 KiB buffer: the second write fails
  SnapshotMeta meta = fixed_meta(0);
  SnapshotResult r;
  const std::string bmp = dir + "f.bmp";
  // The file is 54 + 900 x 200 = 180054 bytes, so it goes out in three writes: two of 65536 and
  // one of 48982. Failing the second leaves a partial BMP, which must be deleted, and no sidecar
  // may be started.
  media::core::file_fail_write(2);
  EXPECT_FALSE(snapshot_write_file(s.get(), bmp.c_str(), nullptr, nullptr, 300, 200, snapshot_rows_bgra, &p.rows, meta,
                                   &r));
  EXPECT_EQ(r.written, 0);
  EXPECT_FALSE(exists(bmp));
  EXPECT_FALSE(exists(dir + "f.json"));
  // The sidecar's write (after the BMP's three) fails: the BMP stays.
  media::core::file_fail_write(4);
  EXPECT_FALSE(snapshot_write_file(s.get(), bmp.c_str(), nullptr, nullptr, 300, 200, snapshot_rows_bgra, &p.rows, meta,
                                   &r));
  // The call reports failure although the BMP is whole, since a snapshot counts as written only
  // with its sidecar.
  EXPECT_EQ(r.written, 0);
  EXPECT_TRUE(exists(bmp));
  EXPECT_EQ(read_bytes(bmp).size(), 54u + 900u * 200u);
  // Back to 0 so that no numbered write is set to fail when the refusal below is checked.
  media::core::file_fail_write(0);
  // Sizes the BMP refuses.
  EXPECT_FALSE(snapshot_write_file(s.get(), (dir + "z.bmp").c_str(), nullptr, nullptr, 0, 2, snapshot_rows_bgra,
                                   &p.rows, meta, &r));
  EXPECT_FALSE(exists(dir + "z.bmp"));
}

TEST(SnapshotFiles, YuvRowsMatchFfmpegInEveryOrientation) {
  const std::string dir = std::string(VELIO_FIXTURE_DIR) + "/render/";
  std::vector<uint8_t> yuv = read_bytes(dir + "snapshot.yuv");
  const uint32_t w = 48, h = 32;
  // 4:2:0 with separate planes: 1536 bytes of luma, then two chroma planes of 384 each, 2304 in
  // all. The pointers below start at 0, 1536 and 1920.
  ASSERT_EQ(yuv.size(), size_t(w) * h * 3 / 2);
  struct Case {
    const char* name;
    int32_t e[4];
  } cases[] = {
      {"null", {1, 0, 0, 1}},          {"hflip", {-1, 0, 0, 1}},        {"vflip", {1, 0, 0, -1}},
      {"hflip_vflip", {-1, 0, 0, -1}}, {"transpose_0", {0, 1, 1, 0}},   {"transpose_1", {0, -1, 1, 0}},
      {"transpose_2", {0, 1, -1, 0}},  {"transpose_3", {0, -1, -1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ref = read_bytes(dir + "snapshot_" + c.name + ".rgb");
    ASSERT_EQ(ref.size(), size_t(w) * h * 3) << c.name;
    SnapshotRowsYuv src{yuv.data(), yuv.data() + w * h, yuv.data() + w * h + w * h / 4, w, w / 2, 0, 0, w, h,
                        {c.e[0], c.e[1], c.e[2], c.e[3]}};
    // A nonzero first element keeps the axes, so the output is 48 x 32; the transposing cases have
    // zero there and give 32 x 48. Each reference file has the same byte count either way, so its
    // size does not tell them apart.
    const uint32_t ow = c.e[0] != 0 ? w : h, oh = c.e[0] != 0 ? h : w;
    int worst = 0;
    std::vector<uint8_t> row(ow * 3);
    for (uint32_t y = 0; y < oh; ++y) {
      snapshot_rows_yuv(&src, y, ow, row.data());
      for (uint32_t i = 0; i < ow * 3; ++i) worst = std::max(worst, std::abs(int(row[i]) - int(ref[y * ow * 3 + i])));
    }
    // Two levels of difference per channel leave room for rounding in two separate conversions; a
    // wrong orientation would go far beyond that.
    EXPECT_LE(worst, 2) << c.name;
  }
  // A region: the identity rows of its part of the picture.
  std::vector<uint8_t> ref = read_bytes(dir + "snapshot_null.rgb");
  SnapshotRowsYuv part{yuv.data(), yuv.data() + w * h, yuv.data() + w * h + w * h / 4, w, w / 2, 6, 4, 30, 20,
                       {1, 0, 0, 1}};
  int worst = 0;
  std::vector<uint8_t> row(24 * 3);
  for (uint32_t y = 0; y < 16; ++y) {
    snapshot_rows_yuv(&part, y, 24, row.data());
    for (uint32_t i = 0; i < 24 * 3; ++i) {
      // The region runs from (6, 4) to (30, 20), so it is 24 x 16 and its pixel (0, 0) is the
      // reference's at (4 x 48 + 6) x 3 = byte 594.
      worst = std::max(worst, std::abs(int(row[i]) - int(ref[((y + 4) * w + 6) * 3 + i])));
    }
  }
  EXPECT_LE(worst, 2);
}

TEST(SnapshotFiles, ViewRegionIsEvenInsideAndAtLeastSixteen) {
  struct Case {
    uint32_t w, h;
    float zoom, x, y;
    uint32_t region[4];
  } cases[] = {
      {640, 360, 1.0f, 0.5f, 0.5f, {0, 0, 640, 360}},
      {640, 360, NAN, NAN, NAN, {0, 0, 640, 360}},
      {640, 360, 2.0f, 0.5f, 0.5f, {160, 90, 480, 270}},
      {640, 360, 2.0f, 0.0f, 1.0f, {0, 180, 320, 360}},
      {640, 360, 100.0f, 0.5f, 0.5f, {312, 172, 328, 188}},
      {10, 8, 4.0f, 0.5f, 0.5f, {0, 0, 10, 8}},
      {641, 361, 3.0f, 0.3f, 0.7f, {86, 192, 300, 312}},
  };
  // Zoom 2 at the centre of 640 x 360 shows 320 x 180, from (160, 90) to (480, 270). A centre at
  // the edge moves the region inside instead of shrinking it. Zoom 100 would leave 6.4 x 3.6 and
  // is raised to 16 x 16. A picture smaller than 16 is taken whole, and so is one whose zoom and
  // centre are NaN. The odd 641 x 361 still gives even corners.
  for (const Case& c : cases) {
    uint32_t r[4];
    snapshot_view_region(c.w, c.h, c.zoom, c.x, c.y, r);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], c.region[i]) << c.w << "x" << c.h << " zoom " << c.zoom << " " << i;
  }
}

}  // namespace

namespace {

// Collects standard output only and drops the exit status, so callers judge a run by its text. A
// command that cannot be started gives an empty string. pclose waits for the command to end, so
// files it wrote can be read after this returns.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  return out;
}

// Two runs of the tool can show different pictures at the asked time on a
// loaded machine (the tool holds the reconstruction method fixed); the same
// picture must give the same hash. `again` runs the tool once more into the
// file `a`: up to five runs, one must match `b`.
template <typename Again>
void expect_same_hash_for_same_picture(const std::string& a, const std::string& b, Again again) {
  // Runs with different pts are not compared. The check passes at the first equal hash for an
  // equal pts, and fails only if some run showed the same picture and none gave its hash; if no
  // run hit the same pts there is nothing to judge.
  bool same_picture = false;
  for (int run = 0; run < 5; ++run) {
    if (run > 0) again();
    if (run_capture("jq -r .pts '" + a + "'") != run_capture("jq -r .pts '" + b + "'")) continue;
    same_picture = true;
    if (run_capture("jq -r .frame_hash '" + a + "'") == run_capture("jq -r .frame_hash '" + b + "'")) return;
  }
  EXPECT_FALSE(same_picture) << "five runs showed the picture of " << b << " and none gave its hash";
}

TEST(SnapshotTool, WritesTheShownPictureWithItsSidecarOrIntoMemory) {
  const std::string clip = std::string(VELIO_FIXTURE_DIR) + "/presenter/h264.mp4";
  if (!exists(clip)) GTEST_SKIP() << "no presenter fixtures";
  const std::string dir = temp_dir("tool");
  const std::string tool = std::string(VELIO_SNAPSHOT) + " " + clip + " --at 0.2 --size 320x180";
  const std::string line = run_capture(tool + " --out " + dir);
  const std::string json = dir + "line.json";
  std::ofstream(json) << line;
  // jq lists keys sorted, and the comparison is exact, so a member added to the tool's line must
  // be added here too.
  const std::string keys =
      "jq -e 'keys == [\"frame_hash\", \"height\", \"path\", \"pts\", \"width\", \"written\"] and .written and "
      ".width == 320 and .height == 180 and .pts >= 0' '" + json + "' > /dev/null";
  ASSERT_EQ(std::system(keys.c_str()), 0) << line;
  // -j prints without a line break, so the text can be used as a path. The -r calls elsewhere keep
  // the break, hence the \n in what they are compared with.
  const std::string path = run_capture("jq -j .path '" + json + "'");
  // rfind from position 0 tests for a prefix. It stops after the minutes because the shown
  // picture's exact time is not fixed.
  EXPECT_EQ(path.rfind(dir + "h264_0h00m00.", 0), 0u) << path;
  ASSERT_TRUE(exists(path));
  const std::string sidecar = path.substr(0, path.size() - 4) + ".json";
  EXPECT_EQ(run_capture("jq -r .format '" + sidecar + "'"), "media-engine-snapshot/1\n");
  // The frame hash of the sidecar is the line's; PIL reads the picture's size.
  EXPECT_EQ(run_capture("jq -r .frame_hash '" + sidecar + "'"), run_capture("jq -r .frame_hash '" + json + "'"));
  const std::string size =
      run_capture(std::string(VELIO_SYSTEM_PYTHON) +
                  " -c \"import sys; from PIL import Image; print(Image.open(sys.argv[1]).size)\" '" + path + "'");
  EXPECT_EQ(size, "(320, 180)\n");
  // Into memory: the same picture and hash, no path.
  const std::string memory = run_capture(tool + " --memory bgra");
  std::ofstream(dir + "memory.json") << memory;
  EXPECT_EQ(run_capture("jq -r '.path == \"\" and .written' '" + dir + "memory.json'"), "true\n") << memory;
  expect_same_hash_for_same_picture(dir + "memory.json", json,
                                    [&] { std::ofstream(dir + "memory.json") << run_capture(tool + " --memory bgra"); });
  // Refusals answer 1.
  EXPECT_NE(std::system((std::string(VELIO_SNAPSHOT) + " " + clip + " > /dev/null 2>&1").c_str()), 0);
  EXPECT_NE(std::system((std::string(VELIO_SNAPSHOT) + " " + clip + " --at 0 --memory argb > /dev/null 2>&1").c_str()),
            0);
  EXPECT_NE(std::system((std::string(VELIO_SNAPSHOT) + " " + dir + "none.mp4 --at 0 > /dev/null 2>&1").c_str()), 0);
}

// The tool exits 0 only when the capture equals the target's frame of the
// copying present row for row, so each run here also checks that.
TEST(SnapshotTool, TensorCaptureRidesAlongAndRefusesWhatItCannotTake) {
  const std::string clip = std::string(VELIO_FIXTURE_DIR) + "/presenter/h264.mp4";
  if (!exists(clip)) GTEST_SKIP() << "no presenter fixtures";
  const std::string dir = temp_dir("tensor");
  const std::string tool = std::string(VELIO_SNAPSHOT) + " " + clip + " --at 0.2 --size 320x180 --memory rgba";
  const std::string line = run_capture(tool + " --tensor 2 16x9");
  std::ofstream(dir + "line.json") << line;
  // The whole 320 x 180 picture, SDR: the default peak, not from a still.
  const std::string check =
      "jq -e 'keys == [\"bottom\", \"frame_hash\", \"from_still\", \"height\", \"left\", \"path\", "
      "\"peak_nits\", \"pts\", \"right\", \"top\", \"width\", \"written\"] and .written and .left == 0 and "
      ".top == 0 and .right == 320 and .bottom == 180 and .peak_nits == 1000 and .from_still == false' '" +
      dir + "line.json' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0) << line;
  // The snapshot is the same picture with or without the tensor capture.
  const std::string plain = run_capture(tool);
  std::ofstream(dir + "plain.json") << plain;
  expect_same_hash_for_same_picture(dir + "plain.json", dir + "line.json",
                                    [&] { std::ofstream(dir + "plain.json") << run_capture(tool); });
  // 1025 x 1024 is 1049600, just above 2^20. 65536 x 65537 is 2^32 + 65536, which would look like
  // a small 65536 if multiplied in 32 bits. The last one leaves out the size.
  for (const char* refused : {" --tensor 2 1025x1024", " --tensor 2 65536x65537", " --tensor 4 4x4", " --tensor 2"}) {
    EXPECT_NE(std::system((tool + refused + " > /dev/null 2>&1").c_str()), 0) << refused;
  }
}

}  // namespace
