// bench_playback [FILE...]: each file played by the player headless at speed
// 1 (open, run loop, presenter into the headless window, sound on the
// virtual device), then decoded by libavcodec alone from libavformat's
// packets, video and sound, once with the decoders' own threads (as many as
// the cores the process may use) and once with one thread each. One JSON
// line per file: "file", "media_s", "shown", "dropped", "shown_late"
// (pictures shown past their time because nothing newer was due),
// "underrun_silence_s" (silence the sink played because the sound ran dry),
// "audio_restarts", "velio_cpu_s" (process CPU seconds per media second),
// "ffmpeg_threads_x" and "ffmpeg_one_thread_x" (decode speed, media seconds
// per wall second), "ffmpeg_threads_cpu_s" and "peer_cpu_s" (the one-thread
// decode's CPU seconds per media second), "ratio" (velio / one-thread
// decode), "open_ms", "first_picture_ms" and "clock_start_ms" (after Run).
// The goal is a ratio of 2 or less with nothing dropped after the first
// second and no underrun silence. Without arguments it plays the clips that
// bench/playback/make_clips.sh made into the build's bench_clips folder (run
// it once: a few minutes), else the 1080p clip of tests/fixtures/player_run.sh.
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
  double clock_start_ms = 0;
  uint32_t shown = 0, dropped = 0, shown_late = 0, restarts = 0;
  double silence_s = 0;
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
                 "\"late_drops\":%u,\"converted\":%u,\"by_level\":[%u,%u,%u]}\n",
                 unsigned(s->presentation_passes.load()), c.without_timer, c.not_idle, c.work_at_hand, c.past_due,
                 c.too_short_precise + c.too_short_ordinary, c.done, c.woken_early, c.busy_polls, c.held_polls,
                 s->view.presented_count,
                 s->view.late_drop_count, s->view.converted_count, s->view.conversions_by_kind[0],
                 s->view.conversions_by_kind[1], s->view.conversions_by_kind[2]);
    std::fprintf(stderr, "{\"worker_passes\":%llu,\"worker_waits\":%u,\"worker_waited_ms\":%.1f}\n",
                 static_cast<unsigned long long>(s->worker_passes.load()), unsigned(s->counters.waits.load()),
                 double(s->counters.waited_time.load()) / 1e4);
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
    const int64_t start = s->playback_start.load();
    out.clock_start_ms = start != 0 && s->run_start > 0 ? double(start - s->run_start) / 1e4 : -1.0;
    out.shown = s->view.presented_count;
    out.dropped = s->view.late_drop_count;
    out.shown_late = s->view.late_shown_count;
  }
  if (!out.ok) std::fprintf(stderr, "bench_playback: %s did not play (stage %u)\n", path, s->stage.load());
  // The sink's statistics reach the session when the worker tears down.
  player_session_destroy(s);
  const uint32_t rate = s->audio.output_rate.load();
  out.silence_s = rate != 0 ? double(s->audio.sink_silence_frames) / rate : 0.0;
  out.restarts = s->audio.audio_restarts.load();
  s->~PlayerSession();
  std::free(storage);
  return out;
}

// CPU and wall seconds of decoding every video and sound packet of the
// file, each decoder with `threads` threads (0: libavcodec's choice, as many
// as the cores the process may use).
bool run_peer(const char* path, int threads, double* cpu_s, double* wall_s) {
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
    c->thread_count = threads;
    if (avcodec_open2(c, codec, nullptr) != 0) {
      avcodec_free_context(&c);
      continue;
    }
    decoders[i] = c;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const uint64_t cpu = platform::process_cpu_time();
  const int64_t wall = platform::clock_now_100ns();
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
  *wall_s = double(platform::clock_now_100ns() - wall) / kUnits;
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
  if (files.empty()) {
    const char* clips[] = {"h264_1080p30.mp4",   "h264_1080p60.mp4",      "hevc10_1080p30.mp4", "h264_2160p30.mp4",
                           "hevc10_2160p30.mp4", "hevc10_pq_2160p24.mp4", "av1_1080p30.mp4"};
    for (const char* clip : clips) {
      const std::string path = std::string(VELIO_CLIP_DIR) + "/" + clip;
      if (access(path.c_str(), R_OK) == 0) files.push_back(path);
    }
    if (files.empty()) {
      std::fprintf(stderr, "bench_playback: no clips in %s (bench/playback/make_clips.sh %s makes them)\n",
                   VELIO_CLIP_DIR, VELIO_CLIP_DIR);
      files.push_back(std::string(VELIO_FIXTURE_DIR) + "/player_run/bench_1080p.mp4");
    }
  }
  av_log_set_level(AV_LOG_QUIET);
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  int code = 0;
  for (const std::string& file : files) {
    const VelioRun v = run_velio(file.c_str());
    double one_cpu = 0, one_wall = 0, many_cpu = 0, many_wall = 0;
    if (!v.ok || !run_peer(file.c_str(), 1, &one_cpu, &one_wall) || !run_peer(file.c_str(), 0, &many_cpu, &many_wall) ||
        v.media_s <= 0 || one_cpu <= 0 || one_wall <= 0 || many_wall <= 0) {
      code = 1;
      continue;
    }
    const double velio_rate = v.cpu_s / v.media_s;
    const double peer_rate = one_cpu / v.media_s;
    std::printf("{\"file\":\"%s\",\"media_s\":%.3f,\"shown\":%u,\"dropped\":%u,\"shown_late\":%u,"
                "\"underrun_silence_s\":%.3f,\"audio_restarts\":%u,\"velio_cpu_s\":%.4f,\"ffmpeg_threads_x\":%.2f,"
                "\"ffmpeg_threads_cpu_s\":%.4f,\"ffmpeg_one_thread_x\":%.2f,\"peer_cpu_s\":%.4f,\"ratio\":%.3f,"
                "\"open_ms\":%.1f,\"first_picture_ms\":%.1f,\"clock_start_ms\":%.1f}\n",
                file.c_str(), v.media_s, v.shown, v.dropped, v.shown_late, v.silence_s, v.restarts, velio_rate,
                v.media_s / many_wall, many_cpu / v.media_s, v.media_s / one_wall, peer_rate, velio_rate / peer_rate,
                v.open_ms, v.first_picture_ms, v.clock_start_ms);
    std::fflush(stdout);
  }
  return code;
}
