// demux [FILE...]: walks every sample of each file through velio's reader
// and through libavformat's av_read_frame, in one run, and prints one JSON
// line per file:
//   {"file":..., "velio":samples/s, "peer":samples/s, "ratio":velio/peer,
//    "velio_file_source":samples/s, "samples":n}
// "velio" reads through the completion-port source, the player's source for
// local files (cached blocks: many samples a read); "velio_file_source"
// through the synchronous file source (one positioned read a sample, as
// the host session and the probe use it). The bytes are never touched.
// Each walk runs several times and the best time counts. Without files the
// fixture clips are used (the three-hour clip and the 1080p clip first,
// then the Matroska clips of tests/fixtures/matroska.sh).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/base/arena.h"
#include "engine/input/container_reader.h"
#include "engine/input/completion_port_block_source.h"
#include "engine/input/file_block_source.h"

using namespace media;

namespace {

struct Walk {
  input::ContainerReader* reader;
  uint64_t samples;
};

bool count_sample(void* context, const input::SampleRecord* record) {
  auto* walk = static_cast<Walk*>(context);
  ++walk->samples;
  input::container_release_lease(walk->reader, record);
  return true;
}

uint64_t walk_reader(input::ContainerReader* reader, platform::windows::Win32IocpBlockSource* pumped) {
  Walk walk{reader, 0};
  input::ReaderStepResult r = input::kStepProgress;
  do {
    r = input::container_step(reader, &walk, count_sample);
    if (r == input::kStepWaiting && pumped != nullptr) platform::windows::iocp_block_source_pump(pumped, 16);
  } while (r != input::kStepEnd && r != input::kStepFailed);
  input::container_close(reader);
  return r == input::kStepEnd ? walk.samples : 0;
}

// Returns samples walked, or 0 on failure; *seconds gets the time.
uint64_t walk_velio(const char* path, core::Arena* arena, bool completion_port, double* seconds) {
  core::arena_reset(arena);
  const auto start = std::chrono::steady_clock::now();
  static input::ContainerReader reader;
  input::container_reader_init(&reader);
  uint64_t samples = 0;
  if (completion_port) {
    static platform::windows::Win32IocpBlockSource source;
    platform::windows::iocp_block_source_init(&source);
    const platform::windows::IocpBlockSourceConfig config = platform::windows::iocp_block_source_player_config();
    if (platform::windows::iocp_block_source_open(&source, path, arena, &config) != platform::windows::kIocpOpened ||
        !input::container_configure(&reader, arena, &source, input::ContainerOptions{8, 48 << 20, 1})) {
      return 0;
    }
    samples = walk_reader(&reader, &source);
    platform::windows::iocp_block_source_close(&source);
  } else {
    static platform::FileBlockSource source;
    platform::file_block_source_init(&source);
    if (!platform::file_block_source_open(&source, arena, path, platform::kFileSourceDefaultRequest) ||
        !input::container_configure(&reader, arena, &source, input::ContainerOptions{8, 48 << 20, 1})) {
      return 0;
    }
    samples = walk_reader(&reader, nullptr);
    platform::file_block_source_close(&source);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return samples;
}

uint64_t walk_peer(const char* path, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path, nullptr, nullptr) != 0) return 0;
  AVPacket* packet = av_packet_alloc();
  uint64_t samples = 0;
  while (av_read_frame(context, packet) >= 0) {
    ++samples;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    for (const char* name : {"long_3h.mp4", "bench_1080p.mp4", "h264_bframes.mp4", "fragmented.mp4",
                             "hevc_main.mp4", "aac_6ch.mp4"}) {
      files.push_back(std::string(VELIO_FIXTURE_DIR) + "/input/" + name);
    }
    // Matroska: the minute-long clip with many clusters, and mkvmerge's
    // BlockGroups (no SimpleBlocks) of a short one.
    for (const char* name : {"bench_h264_aac.mkv", "mkvmerge_blockgroups.mkv", "mkvmerge_xiph_laced.mkv"}) {
      files.push_back(std::string(VELIO_FIXTURE_DIR) + "/matroska/" + name);
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  core::Arena arena;
  core::arena_construct(&arena);
  if (!core::arena_init(&arena, 256 << 20)) return 1;
  int status = 0;
  for (const std::string& file : files) {
    double best_velio = 1e30, best_file = 1e30, best_peer = 1e30;
    uint64_t velio_samples = 0, file_samples = 0, peer_samples = 0;
    for (int round = 0; round < 5; ++round) {
      double s = 0;
      velio_samples = walk_velio(file.c_str(), &arena, true, &s);
      if (velio_samples != 0 && s < best_velio) best_velio = s;
      file_samples = walk_velio(file.c_str(), &arena, false, &s);
      if (file_samples != 0 && s < best_file) best_file = s;
      peer_samples = walk_peer(file.c_str(), &s);
      if (peer_samples != 0 && s < best_peer) best_peer = s;
    }
    if (velio_samples == 0 || file_samples != velio_samples || peer_samples == 0) {
      std::fprintf(stderr, "demux: cannot walk %s\n", file.c_str());
      status = 1;
      continue;
    }
    const double velio_rate = double(velio_samples) / best_velio;
    const double peer_rate = double(peer_samples) / best_peer;
    std::printf("{\"file\":\"%s\",\"velio\":%.0f,\"peer\":%.0f,\"ratio\":%.2f,\"velio_file_source\":%.0f,"
                "\"samples\":%llu}\n",
                file.c_str(), velio_rate, peer_rate, velio_rate / peer_rate, double(file_samples) / best_file,
                static_cast<unsigned long long>(velio_samples));
  }
  core::arena_release(&arena);
  return status;
}
