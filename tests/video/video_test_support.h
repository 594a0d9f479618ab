// Helpers of the video suites: Annex B streams split into NAL units and
// access units and rewritten as length-prefixed samples, the trace of ffmpeg's
// header parser, ffprobe's timestamps, and the engine's arena for parsers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "tests/core/test_support.h"

namespace media::test {

inline std::string fixture_path(const std::string& leaf) { return std::string(VELIO_FIXTURE_DIR) + "/video/" + leaf; }

inline bool file_exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct NalSpan {
  size_t offset;  // first byte of the NAL header
  size_t size;
};

// NAL units of an Annex B stream (start codes of three or four bytes).
inline std::vector<NalSpan> annexb_split(const std::vector<uint8_t>& s) {
  std::vector<NalSpan> out;
  size_t i = 0, start = SIZE_MAX;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // trailing zero bytes belong to the next start code
        out.push_back({start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < s.size()) out.push_back({start, s.size() - start});
  return out;
}

// One access unit: its NAL units, in order.
using AccessUnit = std::vector<NalSpan>;

// Groups H.264 NAL units: a slice with first_mb_in_slice 0 (its first bit is
// 1 in ue(v)) starts a picture; non-VCL units after a slice open the next unit.
inline std::vector<AccessUnit> h264_group(const std::vector<uint8_t>& s, const std::vector<NalSpan>& nals) {
  std::vector<AccessUnit> out;
  AccessUnit cur;
  bool cur_has_slice = false;
  for (const NalSpan& n : nals) {
    const uint32_t type = s[n.offset] & 31;
    const bool vcl = type >= 1 && type <= 5;
    const bool first_slice = vcl && n.size > 1 && (s[n.offset + 1] & 0x80);
    if ((vcl && first_slice && cur_has_slice) || (!vcl && cur_has_slice && (type == 9 || type == 7 || type == 8 || type == 6))) {
      out.push_back(cur);
      cur.clear();
      cur_has_slice = false;
    }
    cur.push_back(n);
    cur_has_slice = cur_has_slice || vcl;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

inline std::vector<AccessUnit> hevc_group(const std::vector<uint8_t>& s, const std::vector<NalSpan>& nals) {
  std::vector<AccessUnit> out;
  AccessUnit cur;
  bool cur_has_slice = false;
  for (const NalSpan& n : nals) {
    const uint32_t type = (s[n.offset] >> 1) & 63;
    const bool vcl = type < 32;
    const bool first_slice = vcl && n.size > 2 && (s[n.offset + 2] & 0x80);
    const bool prefix = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44);
    if ((vcl && first_slice && cur_has_slice) || (prefix && cur_has_slice)) {
      out.push_back(cur);
      cur.clear();
      cur_has_slice = false;
    }
    cur.push_back(n);
    cur_has_slice = cur_has_slice || vcl;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The access unit as a sample carries it: each NAL unit behind a big-endian
// length of `length_size` bytes.
inline std::vector<uint8_t> length_prefixed(const std::vector<uint8_t>& s, const AccessUnit& au,
                                            uint32_t length_size = 4) {
  std::vector<uint8_t> out;
  for (const NalSpan& n : au) {
    for (uint32_t i = length_size; i-- > 0;) out.push_back(static_cast<uint8_t>(n.size >> (8 * i)));
    out.insert(out.end(), s.begin() + n.offset, s.begin() + n.offset + n.size);
  }
  return out;
}

struct TraceElement {
  int64_t bit;
  std::string name;
  int64_t value;
};

struct TraceUnit {
  std::string name;
  std::vector<TraceElement> elements;

  bool has(const std::string& n) const {
    for (const auto& e : elements)
      if (e.name == n) return true;
    return false;
  }
  // The first element of that name; -999999 when absent so a comparison fails loudly.
  int64_t get(const std::string& n) const {
    for (const auto& e : elements)
      if (e.name == n) return e.value;
    return -999999;
  }
  int64_t bit_of(const std::string& n) const {
    for (const auto& e : elements)
      if (e.name == n) return e.bit;
    return -1;
  }
  std::vector<int64_t> all(const std::string& n) const {
    std::vector<int64_t> v;
    for (const auto& e : elements)
      if (e.name == n) v.push_back(e.value);
    return v;
  }
};

// ffmpeg's own reading of every NAL unit of the stream after its extradata.
inline std::vector<TraceUnit> trace_headers(const std::string& path) {
  int status = 0;
  const std::string text = run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                                           "/tests/video/trace_headers.py '" + path + "'",
                                       &status);
  std::vector<TraceUnit> units;
  if (status != 0) return units;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("U ", 0) == 0) {
      units.push_back({line.substr(2), {}});
    } else if (line.rfind("E ", 0) == 0 && !units.empty()) {
      std::istringstream e(line.substr(2));
      TraceElement el;
      e >> el.bit >> el.name >> el.value;
      units.back().elements.push_back(el);
    }
  }
  return units;
}

// Units of one kind ("Slice Header", "Sequence Parameter Set", ...) in order.
inline std::vector<const TraceUnit*> trace_select(const std::vector<TraceUnit>& units, const std::string& name) {
  std::vector<const TraceUnit*> out;
  for (const auto& u : units)
    if (u.name == name) out.push_back(&u);
  return out;
}

// Presentation times of the video packets of an MP4, in decode order.
inline std::vector<int64_t> ffprobe_packet_pts(const std::string& path) {
  int status = 0;
  const std::string text = run_command(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'", &status);
  std::vector<int64_t> pts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) pts.push_back(std::stoll(line));
  return pts;
}

// An arena of caller memory for one parser; released on destruction.
struct TestArena {
  core::Arena arena;
  std::vector<uint8_t> storage;
  explicit TestArena(uint64_t bytes) : storage(bytes + 64) {
    core::arena_construct(&arena);
    uint8_t* base = storage.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    core::arena_init_external(&arena, base, bytes);
  }
};

}  // namespace media::test
