// bench_playback FILE...: each file played by the player headless at speed 1
// (open, run loop, presenter into the headless window, sound on the virtual
// device), then decoded by libavcodec alone from libavformat's packets, its
// video and its sound with one thread each. One JSON line per file: "file",
// "media_s", "velio_cpu_s" and "peer_cpu_s" (process CPU seconds per media
// second; the peer's is video plus sound), "ratio" (velio / peer), "open_ms"
// and "first_picture_ms". The goal is a ratio of 1.5 or less. Without
// arguments it plays the 1080p clip of tests/fixtures/player_run.sh.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "engine/platform/audio/audio_endpoint.h"
#include "engine/platform/clock/clock.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"

using namespace media;
using namespace media::player;

namespace {

constexpr double kUnits = 1e7;  // 100 ns per second

// CPU seconds of every thread of the process by its OS name, from
// /proc/self/task/*/stat (clock ticks): which thread spends the run.
using ThreadTimes = std::map<std::string, double>;

ThreadTimes thread_times() {
  ThreadTimes out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr) continue;
    const std::string name(open + 1, close);
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) continue;
    out[name + "#" + e->d_name] = double(utime + stime) / tick;
  }
  closedir(dir);
  return out;
}

// One JSON line on stderr: the CPU seconds each thread spent between two
// readings, threads of one name summed, the largest first.
void print_thread_split(const char* what, const ThreadTimes& before, const ThreadTimes& after) {
  std::map<std::string, double> by_name;
  for (const auto& [key, t] : after) {
    auto it = before.find(key);
    const double spent = t - (it != before.end() ? it->second : 0.0);
    by_name[key.substr(0, key.find('#'))] += spent;
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, t] : by_name) sorted.emplace_back(t, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::fprintf(stderr, "{\"threads\":\"%s\"", what);
  for (const auto& [t, name] : sorted) std::fprintf(stderr, ",\"%s\":%.2f", name.c_str(), t);
  std::fprintf(stderr, "}\n");
}

struct VelioRun {
  bool ok = false;
  double media_s = 0;
  double cpu_s = 0;
  double open_ms = 0;
  double first_picture_ms = 0;
};

VelioRun run_velio(const char* path) {
  VelioRun out;
  void* storage = std::aligned_alloc(64, (sizeof(PlayerSession) + 63) / 64 * 64);
  PlayerSession* s = player_session_init(storage, nullptr);
  PlayerOpenConfig config;
  open_config_init(config);
  const ThreadTimes at_start = thread_times();
  if (player_open(s, path, &config)) {
    const ThreadTimes opened = thread_times();
    print_thread_split("open", at_start, opened);
    std::fprintf(stderr, "{\"open_steps_ms\":[");
    for (int i = 0; i < 9; ++i) std::fprintf(stderr, "%s%.1f", i ? "," : "", double(s->open_timings.steps[i]) / 1e4);
    std::fprintf(stderr, "]}\n");
    const uint64_t cpu = platform::process_cpu_time();
    out.ok = player_run_loop(s);
    out.cpu_s = double(platform::process_cpu_time() - cpu) / kUnits;
    print_thread_split("run", opened, thread_times());
    const PacingCounters& c = s->pacing;
    std::fprintf(stderr,
                 "{\"passes\":%u,\"without_timer\":%u,\"not_idle\":%u,\"work_at_hand\":%u,\"past_due\":%u,"
                 "\"too_short\":%u,\"done\":%u,\"woken_early\":%u,\"busy_polls\":%u,\"held_polls\":%u,\"presented\":%u,"
                 "\"late_drops\":%u}\n",
                 unsigned(s->presentation_passes.load()), c.without_timer, c.not_idle, c.work_at_hand, c.past_due,
                 c.too_short_precise + c.too_short_ordinary, c.done, c.woken_early, c.busy_polls, c.held_polls,
                 s->view.presented_count,
                 s->view.late_drop_count);
    if (std::getenv("VELIO_BENCH_TIMING") != nullptr) {
      for (uint32_t i = 0; i < s->view.timing_count; ++i) {
        const auto& t = s->view.timing_log[i];
        std::fprintf(stderr, "pts %.3f due %.3f at %.3f late %.1f ms flags %u dropped %u\n", double(t.pts) / kUnits,
                     double(t.due) / kUnits, double(t.at) / kUnits, double(t.at - t.due) / 1e4, t.flags, t.dropped);
      }
    }
    out.media_s = double(s->duration) / kUnits;
    out.open_ms = double(s->open_timings.steps[8]) / 1e4;
    out.first_picture_ms = double(s->open_timings.first_picture) / 1e4;
  }
  if (!out.ok) std::fprintf(stderr, "bench_playback: %s did not play (stage %u)\n", path, s->stage.load());
  player_session_destroy(s);
  s->~PlayerSession();
  std::free(storage);
  return out;
}

// CPU seconds of decoding every video and sound packet of the file.
bool run_peer(const char* path, double* cpu_s) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path, nullptr, nullptr) != 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  std::vector<AVCodecContext*> decoders(format->nb_streams, nullptr);
  for (unsigned i = 0; ok && i < format->nb_streams; ++i) {
    const AVCodecParameters* p = format->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO && p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const AVCodec* codec = avcodec_find_decoder(p->codec_id);
    if (codec == nullptr) continue;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, p);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) != 0) {
      avcodec_free_context(&c);
      continue;
    }
    decoders[i] = c;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const uint64_t cpu = platform::process_cpu_time();
  while (ok && av_read_frame(format, packet) >= 0) {
    AVCodecContext* c = decoders[size_t(packet->stream_index)];
    if (c != nullptr && avcodec_send_packet(c, packet) == 0) {
      while (avcodec_receive_frame(c, frame) == 0) {
      }
    }
    av_packet_unref(packet);
  }
  for (AVCodecContext* c : decoders) {
    if (c == nullptr) continue;
    avcodec_send_packet(c, nullptr);
    while (avcodec_receive_frame(c, frame) == 0) {
    }
  }
  *cpu_s = double(platform::process_cpu_time() - cpu) / kUnits;
  av_frame_free(&frame);
  av_packet_free(&packet);
  for (AVCodecContext*& c : decoders) avcodec_free_context(&c);
  avformat_close_input(&format);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) files.push_back(std::string(VELIO_FIXTURE_DIR) + "/player_run/bench_1080p.mp4");
  av_log_set_level(AV_LOG_QUIET);
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  int code = 0;
  for (const std::string& file : files) {
    const VelioRun v = run_velio(file.c_str());
    double peer = 0;
    if (!v.ok || !run_peer(file.c_str(), &peer) || v.media_s <= 0 || peer <= 0) {
      code = 1;
      continue;
    }
    const double velio_rate = v.cpu_s / v.media_s;
    const double peer_rate = peer / v.media_s;
    std::printf("{\"file\":\"%s\",\"media_s\":%.3f,\"velio_cpu_s\":%.4f,\"peer_cpu_s\":%.4f,\"ratio\":%.3f,"
                "\"open_ms\":%.1f,\"first_picture_ms\":%.1f}\n",
                file.c_str(), v.media_s, velio_rate, peer_rate, velio_rate / peer_rate, v.open_ms, v.first_picture_ms);
    std::fflush(stdout);
  }
  return code;
}
