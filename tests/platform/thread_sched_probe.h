// What the kernel reports of a thread's scheduling, read from /proc: its
// nice value and policy (fields 19 and 41 of its stat line), and the
// threads of this process by OS name.
#pragma once
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velio_test {

struct ThreadSched {
  bool read;
  int nice;
  int policy;  // SCHED_OTHER 0, SCHED_BATCH 3, SCHED_IDLE 5
};

inline ThreadSched thread_sched_of(pid_t tid) {
  ThreadSched out{false, 0, -1};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return out;
  char line[1024];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The name in parentheses may hold spaces: fields count from the last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return out;
  p += 2;  // field 3, the state
  int field = 3;
  while (*p != '\0' && field <= 41) {
    char* end = nullptr;
    const long v = field == 3 ? 0 : std::strtol(p, &end, 10);
    if (field == 19) out.nice = int(v);
    if (field == 41) out.policy = int(v), out.read = true;
    p = std::strchr(p, ' ');
    if (p == nullptr) break;
    ++p, ++field;
  }
  return out;
}

inline ThreadSched thread_sched_current() { return thread_sched_of(gettid()); }

// The ids of this process's threads whose OS name is `name`.
inline std::vector<pid_t> threads_named(const char* name) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string comm_path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = std::fopen(comm_path.c_str(), "r");
    if (f == nullptr) continue;
    char comm[32] = {};
    if (std::fgets(comm, sizeof comm, f) != nullptr) {
      comm[std::strcspn(comm, "\n")] = '\0';
      if (std::strcmp(comm, name) == 0) out.push_back(pid_t(std::atoi(e->d_name)));
    }
    std::fclose(f);
  }
  closedir(d);
  return out;
}

// The first `count` CPUs of the calling thread's mask, as a mask.
inline cpu_set_t first_cpus_of_mask(int count) {
  cpu_set_t mine, out;
  CPU_ZERO(&mine);
  CPU_ZERO(&out);
  sched_getaffinity(0, sizeof mine, &mine);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &out), ++taken;
  }
  return out;
}

}  // namespace velio_test
