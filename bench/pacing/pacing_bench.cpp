// How far behind real time playback falls: plays a sox-made tone (and, when
// given, a media file) through `velio_audio play` on the virtual endpoint
// and compares each pair of consecutive clock readings, the position's
// advance against the time's. The tests hold the correctness half (never
// ahead of real time, every reading valid); the lag is a matter of how busy
// the machine is, so it is measured here against its goal: behind by at most
// 25 ms between readings.
// Prints one JSON line per file: {"case", "readings", "worst_lag_ms",
// "mean_lag_ms", "goal_ms", "met"}.
//
//   bench_pacing [MEDIA_FILE ...]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kGoalSeconds = 0.025;

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  *status = pclose(pipe);
  return out;
}

bool measure(const std::string& name, const std::string& media, const std::string& tap) {
  int status = 0;
  const std::string printed = run(std::string(VELIO_AUDIO_TOOL) + " play '" + media + "' --wav '" + tap + "'", &status);
  std::vector<std::pair<double, double>> readings;  // position s, time s
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    if (end == std::string::npos) end = printed.size();
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    unsigned long long pos = 0, freq = 0;
    long long time = 0;
    unsigned valid = 0, generation = 0;
    if (std::sscanf(line.c_str(), "clock position %llu frequency %llu time %lld valid %u generation %u", &pos, &freq,
                    &time, &valid, &generation) == 5 &&
        freq != 0) {
      readings.emplace_back(double(pos) / double(freq), double(time) / 1e7);
    }
  }
  if (status != 0 || readings.size() < 2) {
    std::fprintf(stderr, "bench_pacing: %s gave no clock readings\n", media.c_str());
    return false;
  }
  double worst = 0, sum = 0;
  for (size_t i = 1; i < readings.size(); ++i) {
    const double lag = (readings[i].second - readings[i - 1].second) - (readings[i].first - readings[i - 1].first);
    worst = std::max(worst, lag);
    sum += std::max(0.0, lag);
  }
  const double mean = sum / double(readings.size() - 1);
  std::printf("{\"case\": \"%s\", \"readings\": %zu, \"worst_lag_ms\": %.2f, \"mean_lag_ms\": %.2f, \"goal_ms\": %.0f, "
              "\"met\": %s}\n",
              name.c_str(), readings.size(), worst * 1e3, mean * 1e3, kGoalSeconds * 1e3,
              worst <= kGoalSeconds ? "true" : "false");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velio_pacing_" +
                          std::to_string(getpid());
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  const std::string tone = dir + "/tone.wav";
  const std::string tap = dir + "/tap.wav";
  bool ok = std::system(("sox -q -n -r 44100 -c 2 -b 16 '" + tone + "' synth 2.2 sine 440 sine 660").c_str()) == 0 &&
            measure("sox tone, 44.1 kHz stereo", tone, tap);
  for (int i = 1; i < argc; ++i) ok = measure(argv[i], argv[i], tap) && ok;
  std::system(("rm -rf '" + dir + "'").c_str());
  return ok ? 0 : 1;
}
