// A tiny EBML writer for the odd Matroska files that no muxer writes on
// request: unknown sizes, hand-made lacing, missing DocType, many tracks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace media::test::ebml {

// Ids are given with their length marker in place, so only leading zero bytes are dropped: 0xA3
// gives one byte, 0x4286 two.
inline std::string id_bytes(uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0 || !out.empty()) out += char(id >> shift);
  }
  return out;
}

// One byte holds sizes up to 126; 127 would give 0xFF, which means an unknown size, so from there
// on the eight-byte form is used: 300 becomes 01, five zero bytes, 01 2C.
inline std::string size_bytes(uint64_t size) {
  if (size < 127) return std::string(1, char(0x80 | size));
  std::string out(1, char(0x01));
  for (int shift = 48; shift >= 0; shift -= 8) out += char(size >> shift);
  return out;
}

inline const std::string kUnknownSize = std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);

// Elements nest by concatenation: the body is finished first, as its length goes in front of it.
inline std::string el(uint32_t id, const std::string& body) { return id_bytes(id) + size_bytes(body.size()) + body; }
inline std::string el_unknown(uint32_t id, const std::string& body) { return id_bytes(id) + kUnknownSize + body; }

// Big-endian, keeping just the low `bytes` bytes of v.
inline std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(v >> (8 * i));
  return out;
}
inline std::string uint_el(uint32_t id, uint64_t v) {
  // Zero still takes one byte, and 300 takes two (01 2C). The n < 8 test comes first because a
  // shift by 64 is undefined.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return el(id, be(v, n));
}
inline std::string float4_el(uint32_t id, float f) {
  uint32_t bits;
  // Copies the float's bit pattern, not its rounded value: 1.0f is written as 3F 80 00 00.
  std::memcpy(&bits, &f, 4);
  return el(id, be(bits, 4));
}
inline std::string text_el(uint32_t id, const std::string& s) { return el(id, s); }

inline std::string header(const char* doc_type) {
  std::string body = uint_el(0x4286, 1);
  // nullptr leaves DocType out altogether, while "" would write an empty one.
  if (doc_type != nullptr) body += text_el(0x4282, doc_type);
  return el(0x1A45DFA3, body);
}
// An EBML header with its version fields before DocType "matroska".
inline std::string versioned_header(const std::string& fields) {
  return el(0x1A45DFA3, uint_el(0x4286, 1) + fields + text_el(0x4282, "matroska"));
}
// `scale` is nanoseconds per tick, 1 ms by default, and `duration` counts ticks: 4000 at the
// default scale is 4 s. A duration of 0 writes no element.
inline std::string info(uint64_t scale = 1000000, float duration = 0) {
  std::string body = uint_el(0x2AD7B1, scale);
  if (duration > 0) body += float4_el(0x4489, duration);
  return el(0x1549A966, body);
}

// A track entry; `extra` holds further children (Video, Audio, CodecPrivate...).
inline std::string track(uint64_t number, uint64_t type, const char* codec, const std::string& extra = "") {
  // The number doubles as the track's UID, so entries with different numbers also get different
  // UIDs.
  std::string body = uint_el(0xD7, number) + uint_el(0x73C5, number) + uint_el(0x83, type);
  if (codec != nullptr) body += text_el(0x86, codec);
  return el(0xAE, body + extra);
}
// `extra` lands inside the Video element, unlike that of h264_track, which follows it in the track
// entry.
inline std::string video(uint32_t w, uint32_t h, const std::string& extra = "") {
  return el(0xE0, uint_el(0xB0, w) + uint_el(0xBA, h) + extra);
}
inline std::string audio(float rate, uint32_t channels) {
  return el(0xE1, float4_el(0xB5, rate) + uint_el(0x9F, channels));
}
inline std::string codec_private(const std::string& bytes) { return el(0x63A2, bytes); }

// The explicit lengths are needed because the bytes contain zeros, at which a plain literal would
// be cut off.
inline const std::string kAvcC = std::string("\x01\x64\x00\x1E\xFF\xE1\x00\x04\x67\x64\x00\x1E\x01\x00\x01\x68", 16);
inline const std::string kOpusHead = std::string("OpusHead\x01\x01\x38\x01\x80\xBB\x00\x00\x00\x00\x00", 19);
inline const std::string kAacConfig = std::string("\x11\x90", 2);

inline std::string h264_track(uint64_t number, const std::string& extra = "") {
  return track(number, 1, "V_MPEG4/ISO/AVC", video(64, 48) + codec_private(kAvcC) + extra);
}
inline std::string opus_track(uint64_t number) {
  return track(number, 2, "A_OPUS", audio(48000, 1) + codec_private(kOpusHead));
}
inline std::string tracks(const std::string& entries) { return el(0x1654AE6B, entries); }

// SimpleBlock of track `number` at `relative` ticks with `flags` and body.
inline std::string simple_block(uint64_t number, int16_t relative, uint8_t flags, const std::string& body) {
  // The track number is a one-byte vint, so it must stay within 1 to 126. The cast keeps a
  // negative time's two's complement: -1 is written as FF FF. With lacing flags, the body must
  // already begin with the lace header.
  return el(0xA3, std::string(1, char(0x80 | number)) + be(uint16_t(relative), 2) + char(flags) + body);
}
// Block times count from this timecode: 1000 with a block at 40 means tick 1040.
inline std::string cluster(uint64_t timecode, const std::string& blocks) {
  return el(0x1F43B675, uint_el(0xE7, timecode) + blocks);
}
// No end is written, so a reader has to find it from the next cluster or the end of the data.
inline std::string cluster_unknown(uint64_t timecode, const std::string& blocks) {
  return el_unknown(0x1F43B675, uint_el(0xE7, timecode) + blocks);
}
inline std::string segment(const std::string& body) { return el(0x18538067, body); }
inline std::string segment_unknown(const std::string& body) { return el_unknown(0x18538067, body); }

// The segment has a known size here; for an unknown one, join header() and segment_unknown().
inline std::string file(const std::string& segment_body, const char* doc_type = "matroska") {
  return header(doc_type) + segment(segment_body);
}

}  // namespace media::test::ebml
