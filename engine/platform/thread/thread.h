// Threads, events, waitable timers, waits over several objects and one-time
// initialisation. Events are eventfds and timers timerfds, so a wait over any
// mix of them (and of other readable descriptors, such as a window
// connection) is one poll.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace media::platform {

// ---- threads ---------------------------------------------------------------

using ThreadEntry = void (*)(void* context);

// Lives in its owner's record for as long as the thread runs: the new thread
// reads its entry, context and name from here.
struct Thread {
  uint64_t handle;      // the OS thread; meaningful only while `started`
  ThreadEntry entry;    // written before the start, read once by the thread
  void* context;
  uint8_t started;
  char os_name[16];     // what the OS shows: at most 15 bytes
  char name[47];        // the engine's full name, e.g. "media perception"
};
static_assert(sizeof(Thread) == 88);

void thread_construct(Thread* thread);

// Starts `entry(context)` on a new thread. The OS name is the first 15 bytes
// of `name` cut on a whole UTF-8 sequence; the full name stays in the record.
// Returns false (and sets *os_error) when the OS refuses.
bool thread_start(Thread* thread, const char* name, ThreadEntry entry, void* context, uint32_t* os_error);
// The same on a stack of at least `stack_bytes` (rounded up to whole pages;
// 0: the OS default), for threads whose records live on their stack.
bool thread_start_sized(Thread* thread, const char* name, ThreadEntry entry, void* context, uint64_t stack_bytes,
                        uint32_t* os_error);

// CPU time (kernel plus user) of a started thread of this process, in 100 ns
// units; 0 when the thread is not started or the query fails. Any thread.
uint64_t thread_cpu_time(const Thread* thread);
// The same for the calling thread.
uint64_t thread_cpu_time_current();

// Test hook: the next `count` thread_start calls fail as if the OS refused
// (not enough memory), starting nothing. Any thread.
void thread_inject_start_failures(uint32_t count);

// Waits up to `timeout_ms` for the thread to end. True once it has ended and
// been joined (the record is constructed again); false on time-out, leaving
// the thread running and the record intact. A thread never started: true.
bool thread_join(Thread* thread, uint32_t timeout_ms);

// The OS name of the calling thread (at most 15 bytes and a terminator).
void thread_current_os_name(char* out, uint64_t out_size);

// Cuts `name` to the OS limit of 15 bytes without splitting a UTF-8 sequence.
void thread_os_name_from(const char* name, char out[16]);

void thread_sleep_ms(uint32_t ms);

// The calling thread's OS id (never 0), for "is this that thread" checks.
uint64_t thread_current_id();

// ---- priorities and processors ---------------------------------------------

// The levels the engine asks for, with the Windows values. On Linux a level
// is a nice value relative to the process's own (the main thread's) and,
// below normal, the batch policy: such a thread never preempts a waking
// normal one, so the media worker and the presentation thread get a core at
// once when they wake while picture work fills every core.
enum class ThreadPriority : int8_t {
  Lowest = -2,       // batch, nice + 10
  BelowNormal = -1,  // batch, nice + 5
  Normal = 0,
  AboveNormal = 1,   // nice - 5: needs the right to raise (CAP_SYS_NICE or RLIMIT_NICE)
  Highest = 2,       // nice - 10, likewise
};

// Sets the calling thread's level. Lowering always takes effect; raising
// above the process's level without the right to is refused, and the
// thread keeps the level it had. True only when the thread now runs at
// `priority`. Any thread.
bool thread_set_priority_current(ThreadPriority priority);
// The calling thread's level as the OS reports it now, rounded toward
// Normal to the nearest level.
ThreadPriority thread_priority_current();

// Processors the calling thread may run on: the CPUs of its affinity mask
// (the process's, unless the thread narrowed its own), at least 1. Threads
// it starts inherit the mask; the CPU GPU's pool is sized from it.
uint32_t thread_usable_processor_count();

// ---- events and timers -----------------------------------------------------

enum class WaitKind : uint8_t { None = 0, AutoEvent = 1, ManualEvent = 2, Timer = 3, Readable = 4 };

// Something a wait can watch: an event, a timer, or any readable descriptor.
struct WaitHandle {
  int32_t fd;     // -1 when empty
  WaitKind kind;
};

struct Event {
  int32_t fd;  // -1 when not created
  uint8_t manual_reset;
};

void event_construct(Event* event);
// Creates an auto-reset (one waiter released, state cleared by the wait) or
// manual-reset (stays set until reset) event.
bool event_create(Event* event, bool manual_reset, bool initially_set, uint32_t* os_error);
bool event_signal(Event* event);
bool event_reset(Event* event);
// True when the event is set; for an auto-reset event a set state is consumed.
bool event_try_wait(Event* event);
void event_destroy(Event* event);
WaitHandle event_wait_handle(const Event* event);

// A high-resolution waitable timer. Expiry signals it until a wait takes it.
struct WaitableTimer {
  int32_t fd;  // -1 when not created
};

void waitable_timer_construct(WaitableTimer* timer);
bool waitable_timer_create(WaitableTimer* timer, uint32_t* os_error);
// Due `due_100ns` after now (0 or less: at once); period 0 fires once.
bool waitable_timer_set_relative(WaitableTimer* timer, int64_t due_100ns, int64_t period_100ns);
// Due at an engine clock reading (see clock.h), in 100 ns.
bool waitable_timer_set_absolute(WaitableTimer* timer, int64_t engine_time_100ns);
bool waitable_timer_cancel(WaitableTimer* timer);
void waitable_timer_destroy(WaitableTimer* timer);
WaitHandle waitable_timer_wait_handle(const WaitableTimer* timer);

// Waits until one of `count` handles is signalled or `timeout_ms` passes.
// Returns kWaitObject0 + index of the first signalled handle (an auto-reset
// event or timer it reports is consumed), kWaitTimeout, or kWaitFailed. There
// is no infinite wait: callers loop and check their stop flags.
uint32_t wait_any(const WaitHandle* handles, uint32_t count, uint32_t timeout_ms);
// The system error of this thread's last wait that answered kWaitFailed
// (GetLastError after it): kErrorInvalidHandle for a handle that is not
// open, kErrorInvalidParameter for a bad count; 0 before any.
uint32_t wait_last_error();

// ---- one-time initialisation -------------------------------------------------

struct OnceFlag {
  std::once_flag flag;
};
void once_run(OnceFlag* once, void (*init)(void* context), void* context);

}  // namespace media::platform
