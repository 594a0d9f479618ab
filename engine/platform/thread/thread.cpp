#include "engine/platform/thread/thread.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/platform/status.h"

namespace media::platform {

static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

namespace {

std::atomic<uint32_t> g_injected_start_failures{0};

// Takes one injected failure when any is pending.
bool take_injected_failure() {
  uint32_t pending = g_injected_start_failures.load(std::memory_order_relaxed);
  while (pending != 0) {
    if (g_injected_start_failures.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void start_at_normal_priority();

// pthread_create orders the record's fields before the new thread reads them.
void* thread_trampoline(void* raw) {
  auto* thread = static_cast<Thread*>(raw);
  pthread_setname_np(pthread_self(), thread->os_name);
  start_at_normal_priority();
  thread->entry(thread->context);
  return nullptr;
}

timespec deadline_after_ms(uint32_t ms) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = now.tv_nsec + static_cast<int64_t>(ms % 1000) * 1000000;
  timespec out{};
  out.tv_sec = now.tv_sec + ms / 1000 + ns / 1000000000;
  out.tv_nsec = ns % 1000000000;
  return out;
}

bool drain_counter(int fd) {
  uint64_t value = 0;
  return read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

timespec timespec_from_100ns(int64_t value) {
  timespec out{};
  out.tv_sec = value / 10000000;
  out.tv_nsec = (value % 10000000) * 100;
  return out;
}

}  // namespace

void thread_construct(Thread* thread) {
  thread->handle = 0;
  thread->entry = nullptr;
  thread->context = nullptr;
  thread->started = 0;
  std::memset(thread->os_name, 0, sizeof(thread->os_name));
  std::memset(thread->name, 0, sizeof(thread->name));
}

namespace {

// Copies at most `limit` bytes of `name` without splitting a UTF-8 sequence.
void copy_name_cut(const char* name, char* out, size_t limit) {
  size_t length = std::strlen(name);
  if (length > limit) {
    length = limit;
    // The byte at the cut is not copied; when it continues a sequence, step
    // back to that sequence's lead so the sequence goes whole.
    while (length > 0 && (static_cast<uint8_t>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, name, length);
  out[length] = '\0';
}

}  // namespace

void thread_os_name_from(const char* name, char out[16]) { copy_name_cut(name, out, 15); }

bool thread_start(Thread* thread, const char* name, ThreadEntry entry, void* context, uint32_t* os_error) {
  return thread_start_sized(thread, name, entry, context, 0, os_error);
}

bool thread_start_sized(Thread* thread, const char* name, ThreadEntry entry, void* context, uint64_t stack_bytes,
                        uint32_t* os_error) {
  *os_error = 0;
  if (thread->started || entry == nullptr || name == nullptr) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  if (take_injected_failure()) {
    *os_error = kErrorNotEnoughMemory;
    return false;
  }
  thread->entry = entry;
  thread->context = context;
  thread_os_name_from(name, thread->os_name);
  copy_name_cut(name, thread->name, sizeof(thread->name) - 1);
  pthread_attr_t attributes;
  pthread_attr_t* chosen = nullptr;
  int rc = 0;
  if (stack_bytes != 0) {
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const uint64_t rounded = (stack_bytes + uint64_t(page) - 1) / uint64_t(page) * uint64_t(page);
    rc = pthread_attr_init(&attributes);
    if (rc == 0) {
      chosen = &attributes;
      rc = pthread_attr_setstacksize(&attributes, rounded < uint64_t(PTHREAD_STACK_MIN) ? uint64_t(PTHREAD_STACK_MIN) : rounded);
    }
  }
  pthread_t handle{};
  if (rc == 0) rc = pthread_create(&handle, chosen, thread_trampoline, thread);
  if (chosen != nullptr) pthread_attr_destroy(chosen);
  if (rc != 0) {
    thread_construct(thread);
    *os_error = status_from_errno(rc);
    return false;
  }
  thread->handle = static_cast<uint64_t>(handle);
  thread->started = 1;
  return true;
}

namespace {

uint64_t cpu_time_of(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return uint64_t(t.tv_sec) * 10000000u + uint64_t(t.tv_nsec) / 100u;
}

}  // namespace

uint64_t thread_cpu_time(const Thread* thread) {
  if (thread == nullptr || thread->started == 0) return 0;
  clockid_t clock{};
  if (pthread_getcpuclockid(static_cast<pthread_t>(thread->handle), &clock) != 0) return 0;
  return cpu_time_of(clock);
}

uint64_t thread_cpu_time_current() { return cpu_time_of(CLOCK_THREAD_CPUTIME_ID); }

void thread_inject_start_failures(uint32_t count) { g_injected_start_failures.store(count, std::memory_order_relaxed); }

bool thread_join(Thread* thread, uint32_t timeout_ms) {
  if (!thread->started) return true;
  timespec deadline = deadline_after_ms(timeout_ms);
  int rc = pthread_timedjoin_np(static_cast<pthread_t>(thread->handle), nullptr, &deadline);
  if (rc != 0) return false;
  thread_construct(thread);
  return true;
}

void thread_current_os_name(char* out, uint64_t out_size) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  if (out_size == 0) return;
  size_t length = std::strlen(name);
  if (length >= out_size) length = out_size - 1;
  std::memcpy(out, name, length);
  out[length] = '\0';
}

uint64_t thread_current_id() { return static_cast<uint64_t>(gettid()); }

namespace {

// Nice offsets from the process's own level, by level from Lowest.
constexpr int kNiceOffsets[5] = {10, 5, 0, -5, -10};

// The process's own level: the main thread's nice when first asked (before
// any level is set here, since setting one asks first). Read once, as the
// main thread may be the presentation thread and be raised later.
int read_process_nice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno != 0 ? 0 : nice;
}
int process_nice() {
  static const int nice = read_process_nice();
  return nice;
}

int clamp_nice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

// A new thread runs at normal priority whatever its creator's, as threads
// on Windows do: Linux hands the creator's nice and policy on, so the
// threads a raised media worker starts would run raised, and those a pool
// thread starts in batch. Stepping down from a raised level is always
// allowed; climbing back from below normal needs the right to raise.
void start_at_normal_priority() {
  const pid_t tid = gettid();
  const int normal = process_nice();
  if (sched_getscheduler(tid) == SCHED_BATCH) {
    sched_param param{};
    sched_setscheduler(tid, SCHED_OTHER, &param);
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && nice != normal) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), normal);
}

}  // namespace

bool thread_set_priority_current(ThreadPriority priority) {
  const int index = static_cast<int>(priority) + 2;
  if (index < 0 || index > 4) return false;
  const pid_t tid = gettid();
  const int nice = clamp_nice(process_nice() + kNiceOffsets[index]);
  // The policy first: leaving batch for normal is allowed to any thread,
  // and a refused raise below must not leave a normal thread in batch.
  const bool batch = static_cast<int>(priority) < 0;
  const int before = sched_getscheduler(tid);
  sched_param param{};
  param.sched_priority = 0;
  if (sched_setscheduler(tid, batch ? SCHED_BATCH : SCHED_OTHER, &param) != 0) return false;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return true;
  // Refused (a raise without the right to): the thread keeps its level whole.
  if (before == SCHED_BATCH || before == SCHED_OTHER) sched_setscheduler(tid, before, &param);
  return false;
}

ThreadPriority thread_priority_current() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) return ThreadPriority::Normal;
  const int offset = nice - process_nice();
  // The level whose offset lies nearest, ties going toward Normal.
  int best = 2;
  for (int i = 0; i < 5; ++i) {
    const int d = offset - kNiceOffsets[i], best_d = offset - kNiceOffsets[best];
    if ((d < 0 ? -d : d) < (best_d < 0 ? -best_d : best_d)) best = i;
  }
  return static_cast<ThreadPriority>(best - 2);
}

uint32_t thread_usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

void thread_sleep_ms(uint32_t ms) {
  timespec request = timespec_from_100ns(static_cast<int64_t>(ms) * 10000);
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

void event_construct(Event* event) {
  event->fd = -1;
  event->manual_reset = 0;
}

bool event_create(Event* event, bool manual_reset, bool initially_set, uint32_t* os_error) {
  *os_error = 0;
  int fd = eventfd(initially_set ? 1u : 0u, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  event->fd = fd;
  event->manual_reset = manual_reset ? 1 : 0;
  return true;
}

bool event_signal(Event* event) {
  if (event->fd < 0) return false;
  uint64_t one = 1;
  // A full counter (EAGAIN) still means "set".
  return write(event->fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)) || errno == EAGAIN;
}

bool event_reset(Event* event) {
  if (event->fd < 0) return false;
  drain_counter(event->fd);
  return true;
}

bool event_try_wait(Event* event) {
  if (event->fd < 0) return false;
  if (event->manual_reset) {
    pollfd p{event->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  return drain_counter(event->fd);
}

void event_destroy(Event* event) {
  if (event->fd >= 0) close(event->fd);
  event_construct(event);
}

WaitHandle event_wait_handle(const Event* event) {
  return WaitHandle{event->fd, event->manual_reset ? WaitKind::ManualEvent : WaitKind::AutoEvent};
}

void waitable_timer_construct(WaitableTimer* timer) { timer->fd = -1; }

bool waitable_timer_create(WaitableTimer* timer, uint32_t* os_error) {
  *os_error = 0;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  timer->fd = fd;
  return true;
}

bool waitable_timer_set_relative(WaitableTimer* timer, int64_t due_100ns, int64_t period_100ns) {
  if (timer->fd < 0) return false;
  drain_counter(timer->fd);
  itimerspec spec{};
  // A zero it_value would disarm the timer; "at once" is the smallest delay.
  spec.it_value = timespec_from_100ns(due_100ns > 0 ? due_100ns : 1);
  spec.it_interval = timespec_from_100ns(period_100ns > 0 ? period_100ns : 0);
  return timerfd_settime(timer->fd, 0, &spec, nullptr) == 0;
}

bool waitable_timer_set_absolute(WaitableTimer* timer, int64_t engine_time_100ns) {
  if (timer->fd < 0) return false;
  drain_counter(timer->fd);
  itimerspec spec{};
  spec.it_value = timespec_from_100ns(engine_time_100ns > 0 ? engine_time_100ns : 1);
  return timerfd_settime(timer->fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

bool waitable_timer_cancel(WaitableTimer* timer) {
  if (timer->fd < 0) return false;
  itimerspec spec{};
  bool ok = timerfd_settime(timer->fd, 0, &spec, nullptr) == 0;
  drain_counter(timer->fd);
  return ok;
}

void waitable_timer_destroy(WaitableTimer* timer) {
  if (timer->fd >= 0) close(timer->fd);
  waitable_timer_construct(timer);
}

WaitHandle waitable_timer_wait_handle(const WaitableTimer* timer) { return WaitHandle{timer->fd, WaitKind::Timer}; }

namespace {

thread_local uint32_t t_wait_error = 0;

uint32_t wait_failed(uint32_t error) {
  t_wait_error = error;
  return kWaitFailed;
}

}  // namespace

uint32_t wait_last_error() { return t_wait_error; }

uint32_t wait_any(const WaitHandle* handles, uint32_t count, uint32_t timeout_ms) {
  constexpr uint32_t kMaxHandles = 64;  // MAXIMUM_WAIT_OBJECTS
  if (count == 0 || count > kMaxHandles || handles == nullptr) return wait_failed(kErrorInvalidParameter);
  pollfd fds[kMaxHandles];
  for (uint32_t i = 0; i < count; ++i) {
    if (handles[i].fd < 0) return wait_failed(kErrorInvalidHandle);
    fds[i] = pollfd{handles[i].fd, POLLIN, 0};
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t remaining_ms = timeout_ms;
  for (;;) {
    int rc = poll(fds, count, static_cast<int>(remaining_ms));
    if (rc < 0) {
      if (errno != EINTR) return wait_failed(status_from_errno(errno));
    } else if (rc > 0) {
      for (uint32_t i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) return wait_failed(kErrorInvalidHandle);
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        switch (handles[i].kind) {
          case WaitKind::AutoEvent:
          case WaitKind::Timer:
            // Another waiter may have taken it first; then keep waiting.
            if (drain_counter(handles[i].fd)) return kWaitObject0 + i;
            break;
          default:
            return kWaitObject0 + i;
        }
      }
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    remaining_ms = static_cast<int64_t>(timeout_ms) - elapsed_ms;
    if (remaining_ms <= 0) return kWaitTimeout;
  }
}

void once_run(OnceFlag* once, void (*init)(void* context), void* context) {
  std::call_once(once->flag, init, context);
}

}  // namespace media::platform
