// scan_peer FILE...: velio_gauge's scan inspection (the bitstream inspector
// configured from the track's avcC/hvcC record, then every picture) beside
// libavcodec's H.264/HEVC parser (av_parser_parse2 on complete frames with
// the same record as extradata, which reads the same slice headers for the
// picture type and key flag), over the same packets in memory. Each side
// runs several passes in one process, interleaved; the fastest pass of each
// is kept. One JSON line per clip: "file", "velio_us" and "peer_us" (one
// pass over all pictures) and "ratio" (peer / velio, above 1 when velio is
// faster). Without arguments it runs the H.264 and HEVC clips of
// tests/fixtures/gauge.sh.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "engine/platform/clock/clock.h"
#include "programs/gauge/gauge.h"
#include "programs/gauge/gauge_scan.h"

using namespace media;

namespace {

constexpr int kPasses = 15;

double seconds_to_us(int64_t ns) { return double(ns) / 1000.0; }

// One pass of the scan's counting inspection.
int64_t velio_pass(gauge::ScanRun* run, uint32_t* checksum) {
  const int64_t start = platform::clock_now_ns();
  gauge::scan_run_configure(run);
  const gauge::ScanCounts counts = gauge::scan_run_inspect_counting(run);
  const int64_t elapsed = platform::clock_now_ns() - start;
  *checksum += counts.qp_known + counts.cuts;
  return elapsed;
}

// One pass of the parser: a fresh parser and context with the record as
// extradata, then every packet as a complete frame.
int64_t peer_pass(const gauge::ScanRun* run, const uint8_t* padded, uint32_t* checksum) {
  const AVCodecID id = run->codec == 1 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  const int64_t start = platform::clock_now_ns();
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  if (parser == nullptr || context == nullptr) return -1;
  context->codec_id = id;
  context->extradata = static_cast<uint8_t*>(av_mallocz(run->config_size + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(context->extradata, run->config, run->config_size);
  context->extradata_size = int(run->config_size);
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  for (uint32_t i = 0; i < run->pictures; ++i) {
    const uint64_t at = run->offsets[i];
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser, context, &out, &out_size, padded + at, int(run->offsets[i + 1] - at), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, int64_t(at));
    *checksum += uint32_t(parser->pict_type) + uint32_t(parser->key_frame == 1);
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  return platform::clock_now_ns() - start;
}

bool measure(const char* path) {
  gauge::ScanRun storage;
  gauge::ScanRun* run = &storage;
  gauge::scan_run_construct(run);
  bool ok = gauge::scan_run_prepare(run, path, UINT32_MAX) == 0;
  for (uint32_t i = 0; ok && i < run->pictures; ++i) ok = gauge::scan_run_read_picture(run, i);
  if (!ok) {
    std::fprintf(stderr, "scan_peer: cannot set %s up\n", path);
    gauge::scan_run_release(run);
    return false;
  }
  // The parser may read a little past a packet's end: its copy carries
  // libavcodec's zero padding after the last one.
  uint8_t* padded = static_cast<uint8_t*>(av_mallocz(run->sample_bytes + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(padded, run->samples, run->sample_bytes);
  uint32_t velio_sum = 0, peer_sum = 0;
  int64_t velio_best = INT64_MAX, peer_best = INT64_MAX;
  for (int pass = 0; pass < kPasses; ++pass) {
    const int64_t v = velio_pass(run, &velio_sum);
    const int64_t p = peer_pass(run, padded, &peer_sum);
    if (v < velio_best) velio_best = v;
    if (p >= 0 && p < peer_best) peer_best = p;
  }
  const char* name = std::strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  const double velio_us = seconds_to_us(velio_best);
  const double peer_us = seconds_to_us(peer_best);
  std::printf("{\"file\":\"%s\",\"velio_us\":%s,\"peer_us\":%s,\"ratio\":%s}\n", name,
              gauge::json_number(velio_us, 1).text, gauge::json_number(peer_us, 1).text,
              gauge::json_number(peer_us / velio_us, 3).text);
  std::fprintf(stderr, "%s: %u pictures, checksums %u %u\n", name, run->pictures, velio_sum, peer_sum);
  std::fflush(stdout);
  av_free(padded);
  gauge::scan_run_release(run);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gauge/cut_h264.mp4");
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/gauge/cut_hevc.mp4");
  }
  int code = 0;
  for (const std::string& file : files) {
    if (!measure(file.c_str())) code = 1;
  }
  return code;
}
