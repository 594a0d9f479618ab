// A small writer of ISO BMFF files for the reader's tests: a movie of two
// H.264 tracks over one mdat (track 1 is the one cases change, track 2
// stays valid so that a refusal of track 1 leaves a playable file), and a
// fragmented movie of one track.
#pragma once
#include <functional>
#include <string>

#include "tests/input/input_test_support.h"

namespace media::test {

// Writes ISO BMFF files as byte strings, from the innermost box outwards. TrackParts and
// MovieParts hold ready-made boxes, so a test can replace or break one and leave the rest alone.
// movie() gives trak_box the file position of the mdat payload for the chunk offsets.
// fragmented_movie() uses the same trak_box with empty sample tables and appends the moofs that
// fragment() builds. Nothing here checks that the sample tables agree with each other.
inline std::string avcc_payload() {
  return u8(1) + u8(66) + u8(0) + u8(10) + u8(0xFF) + u8(0xE1) + u16(4) + std::string("\x67\x42\x00\x0a", 4) + u8(1) + u16(2) +
         "\x68\xce";
}

inline std::string visual_entry(const char* type, const std::string& children, uint16_t width = 64,
                                uint16_t height = 48) {
  // 78 fixed bytes come before the child boxes. The 1 after the six zeros is the data reference
  // index, which picks the first entry of dref.
  std::string body = zeros(6) + u16(1) + zeros(16) + u16(width) + u16(height) + u32(0x00480000) + u32(0x00480000) +
                     u32(0) + u16(1) + zeros(32) + u16(24) + u16(0xFFFF);
  return box(type, body + children);
}

inline std::string audio_entry(const char* type, uint16_t channels, uint16_t bits, uint32_t rate,
                               const std::string& children) {
  // The rate is 16.16 fixed point and must be below 65536: 48000 fits, 96000 would lose its top
  // bit in the shift.
  std::string body = zeros(6) + u16(1) + zeros(8) + u16(channels) + u16(bits) + u16(0) + u16(0) + u32(rate << 16);
  return box(type, body + children);
}

// `dsi_tag` and `dsi_size` other than 5 and 2 make the DecoderSpecificInfo's
// header wrong while its two bytes stay.
inline std::string esds_payload(uint8_t object_type, uint8_t dsi_tag = 5, uint8_t dsi_size = 2) {
  const std::string dsi = u8(dsi_tag) + u8(dsi_size) + "\x11\x90";
  // 13 fixed bytes plus the 4 of `dsi` give a length of 17. It counts the bytes really written, so
  // a wrong `dsi_size` leaves the outer lengths right.
  const std::string dcd = u8(4) + u8(13 + uint8_t(dsi.size())) + u8(object_type) + u8(0x15) + zeros(11) + dsi;
  const std::string sl = u8(6) + u8(1) + u8(2);
  // 3 bytes of id and flags, 19 of `dcd` and 3 of `sl` make 25; a one-byte length works only below
  // 128.
  const std::string es = u8(3) + u8(uint8_t(3 + dcd.size() + sl.size())) + u16(1) + u8(0) + dcd + sl;
  return full(0, 0) + es;
}

inline std::string identity_matrix() {
  return u32(0x10000) + u32(0) + u32(0) + u32(0) + u32(0x10000) + u32(0) + u32(0) + u32(0) + u32(0x40000000);
}

// By default four samples of 40 ms and 10 bytes each, in one chunk that fills the 40-byte mdat. A
// test that changes the sample count has to keep stts, stsc and stsz in step. An empty string
// leaves its box out, except for stsd, stco and tkhd, which are then built.
struct TrackParts {
  uint32_t id = 1;
  uint32_t timescale = 12800;
  std::string handler = "vide";
  std::string matrix = identity_matrix();
  std::string entry = visual_entry("avc1", box("avcC", avcc_payload()));
  std::string stsd;  // whole stsd box; empty: built from `entry`
  std::string stts = box("stts", full(0, 0) + u32(1) + u32(4) + u32(512));
  std::string ctts;
  std::string stsc = box("stsc", full(0, 0) + u32(1) + u32(1) + u32(4) + u32(1));
  std::string stsz = box("stsz", full(0, 0) + u32(0) + u32(4) + u32(10) + u32(10) + u32(10) + u32(10));
  std::string stco;  // empty: one chunk at the mdat payload
  std::string stss = box("stss", full(0, 0) + u32(2) + u32(1) + u32(3));
  std::string stbl_extra;
  std::string edts;
  std::string dref = box("dref", full(0, 0) + u32(1) + box("url ", full(0, 1)));
  std::string tkhd;  // empty: built
  std::string trak_extra;
  std::string tref;
  uint16_t language = 0x15C7;  // "eng"
  std::string handler_name = std::string("Handler") + '\0';
};

struct MovieParts {
  std::string ftyp = box("ftyp", std::string("isom") + u32(0x200) + "isom");
  uint32_t movie_timescale = 1000;
  // By default both tracks point at the same chunk and so share the same bytes.
  TrackParts tracks[2];
  int track_count = 2;
  std::string moov_extra;
  std::string mdat_payload = std::string(40, '\x55');
  bool moov_first = false;
  MovieParts() { tracks[1].id = 2; }
};

inline std::string tkhd_box(const TrackParts& t) {
  return box("tkhd", full(0, 3) + u32(0) + u32(0) + u32(t.id) + u32(0) + u32(0) + zeros(8) + u16(0) + u16(0) +
                         u16(0) + u16(0) + t.matrix + u32(64 << 16) + u32(48 << 16));
}

// `chunk` is used only when `stco` is empty. The mdhd duration stays 2048, the default 4 x 512,
// even when a test changes stts.
inline std::string trak_box(const TrackParts& t, uint64_t chunk) {
  const std::string mdhd =
      box("mdhd", full(0, 0) + u32(0) + u32(0) + u32(t.timescale) + u32(2048) + u16(t.language) + u16(0));
  const std::string hdlr = box("hdlr", full(0, 0) + u32(0) + t.handler.substr(0, 4) + zeros(12) + t.handler_name);
  const std::string stsd = t.stsd.empty() ? box("stsd", full(0, 0) + u32(1) + t.entry) : t.stsd;
  const std::string stco = t.stco.empty() ? box("stco", full(0, 0) + u32(1) + u32(uint32_t(chunk))) : t.stco;
  const std::string stbl = box("stbl", stsd + t.stts + t.ctts + t.stsc + t.stsz + stco + t.stss + t.stbl_extra);
  const std::string minf = box("minf", box("dinf", t.dref) + stbl);
  const std::string mdia = box("mdia", mdhd + hdlr + minf);
  const std::string tkhd = t.tkhd.empty() ? tkhd_box(t) : t.tkhd;
  return box("trak", tkhd + t.tref + t.edts + mdia + t.trak_extra);
}

inline std::string movie(const MovieParts& m) {
  const std::string mvhd = box("mvhd", full(0, 0) + u32(0) + u32(0) + u32(m.movie_timescale) + u32(0) + zeros(80));
  auto moov_at = [&](uint64_t chunk) {
    std::string traks;
    for (int i = 0; i < m.track_count; ++i) traks += trak_box(m.tracks[i], chunk);
    return box("moov", mvhd + traks + m.moov_extra);
  };
  const std::string mdat = box("mdat", m.mdat_payload);
  if (m.moov_first) {
    // The offset field has a fixed width, so a moov built with offset 0 already has its final
    // size. The payload then starts after ftyp, moov and the 8-byte mdat header.
    const uint64_t moov_size = moov_at(0).size();
    return m.ftyp + moov_at(m.ftyp.size() + moov_size + 8) + mdat;
  }
  return m.ftyp + mdat + moov_at(m.ftyp.size() + 8);
}

// A fragmented movie of one track: moov with mvex, then the given fragments.
inline std::string fragmented_movie(const std::string& fragments, const std::string& trex_extra = "") {
  TrackParts t;
  // The tables are present but have no entries, since the samples come from the fragments. With
  // `stco` set, the 0 passed to trak_box goes unused.
  t.stts = box("stts", full(0, 0) + u32(0));
  t.stsc = box("stsc", full(0, 0) + u32(0));
  t.stsz = box("stsz", full(0, 0) + u32(0) + u32(0));
  t.stco = box("stco", full(0, 0) + u32(0));
  t.stss = "";
  const std::string mvhd = box("mvhd", full(0, 0) + u32(0) + u32(0) + u32(1000) + u32(0) + zeros(80));
  // Fragments inherit 512 ticks, 10 bytes and flags that mark a sample as not sync.
  const std::string trex = box("trex", full(0, 0) + u32(1) + u32(1) + u32(512) + u32(10) + u32(0x00010000));
  const std::string ftyp = box("ftyp", std::string("isom") + u32(0x200) + "isom");
  return ftyp + box("moov", mvhd + trak_box(t, 0) + box("mvex", trex + trex_extra)) + fragments;
}

// One moof of `count` samples of 10 bytes with default-base-is-moof,
// followed by its mdat when `with_mdat`.
inline std::string fragment(uint32_t sequence, uint64_t decode_time, uint32_t count, bool with_mdat = true,
                            uint32_t tfhd_flags = 0x020000, uint32_t trun_flags = 0x001,
                            const std::string& trun_extra = "") {
  auto build = [&](uint32_t data_offset) {
    const std::string mfhd = box("mfhd", full(0, 0) + u32(sequence));
    const std::string tfhd = box("tfhd", full(0, tfhd_flags) + u32(1));
    const std::string tfdt = box("tfdt", full(1, 0) + u64(decode_time));
    std::string trun_body = full(0, trun_flags) + u32(count);
    if (trun_flags & 0x001) trun_body += u32(data_offset);
    // Further fields go in as raw bytes and have to match `trun_flags` and `count`.
    trun_body += trun_extra;
    const std::string traf = box("traf", tfhd + tfdt + box("trun", trun_body));
    return box("moof", mfhd + traf);
  };
  // Built once with offset 0 to learn the size, then again with the real offset, counted from the
  // start of the moof. By default the moof is 88 bytes, so the samples start at 96.
  const uint32_t moof_size = uint32_t(build(0).size());
  std::string out = build(moof_size + 8);
  if (with_mdat) out += box("mdat", std::string(count * 10, '\x33'));
  return out;
}

}  // namespace media::test
