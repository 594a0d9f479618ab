/*
 * Keeps windows, per-thread message queues, sends, timers and hooks in fixed tables inside one
 * WindowSystem, guarded by its single lock. A thread gets a queue slot on its first call that
 * needs one; posts are appended there, and a write to wake_fd wakes the owner. Sends to another
 * thread wait in a shared table until the owner serves them, while it peeks or while it waits on a
 * send of its own. Window procedures run with the lock released, because they call back into these
 * functions. With the X11 backend the same calls also drive the X window.
 */
#include "engine/platform/window/window_system.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/window/window_x11.h"

namespace media::platform {

namespace {

using Guard = std::unique_lock<std::mutex>;

constexpr uint32_t kNoQueue = 0xFFFFFFFFu;
// A waiting thread looks again at least this often, so a lost wake-up costs
// at most this much and every wait stays bounded.
constexpr uint32_t kWaitSliceMs = 50;

uint32_t now_ms() { return uint32_t(clock_now_100ns() / 10000); }

// A handle is the slot plus one in the low byte and the generation above it: slot 2 in generation
// 5 is 0x503. The plus one keeps 0 free to mean no window, and the generation makes an old handle
// fail once its slot is used again.
WindowHandle make_handle(uint32_t slot, uint32_t generation) {
  return (WindowHandle(generation) << 8) | WindowHandle(slot + 1);
}

// The record of a live handle, or null. Under `lock`.
WindowRecord* lookup(WindowSystem* s, WindowHandle w) {
  if (w == 0 || window_is_foreign(w)) return nullptr;
  // A low byte of 0 wraps to a huge unsigned slot, so the range test below rejects it along with
  // slots past the table.
  const uint64_t slot = (w & 0xFF) - 1;
  if (slot >= kWindowMaxWindows) return nullptr;
  WindowRecord* r = &s->windows[slot];
  // A dying window stays valid through WM_DESTROY and WM_NCDESTROY, as in Win32.
  if (!r->used || r->generation != uint32_t(w >> 8)) return nullptr;
  return r;
}

// Host windows are found by id, the low 31 bits of a foreign handle, and not by slot; a host that
// is no longer alive is not found. Under `lock`.
HostWindowRecord* lookup_host(WindowSystem* s, WindowHandle w) {
  if (!window_is_foreign(w)) return nullptr;
  const uint32_t id = uint32_t(w & 0x7FFFFFFFu);
  for (HostWindowRecord& h : s->hosts) {
    if (h.used && h.id == id && h.alive) return &h;
  }
  return nullptr;
}

// Adds one to the queue's eventfd, which stays readable until drain_wake reads it. Wakes add up
// and one read clears them all. A write refused because the counter is full loses nothing, since
// the descriptor is readable then anyway.
void wake(WindowQueue* q) {
  const uint64_t one = 1;
  ssize_t n = ::write(q->wake_fd, &one, sizeof one);
  (void)n;
}

void drain_wake(WindowQueue* q) {
  uint64_t value = 0;
  ssize_t n = ::read(q->wake_fd, &value, sizeof value);
  (void)n;
}

void close_queue_fds(WindowQueue* q) {
  if (q->poll_fd >= 0) ::close(q->poll_fd);
  if (q->timer_fd >= 0) ::close(q->timer_fd);
  if (q->wake_fd >= 0) ::close(q->wake_fd);
  q->poll_fd = q->timer_fd = q->wake_fd = -1;
}

// Frees queue `qi` of a thread that ended: its windows go stale (no
// procedure runs: the thread may be gone), sends waiting on it end with 0,
// its hooks end. Under `lock`.
void release_queue_locked(WindowSystem* s, uint32_t qi) {
  if (s->x11 != nullptr) x11_queue_released_locked(s, qi);
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowRecord& r = s->windows[i];  // children of foreign parents are owned here too
    if (r.used && r.queue == qi) {
      r.used = 0;
      // The new generation turns the handles given out for this slot stale at once, so lookup
      // refuses them even after the slot is reused.
      ++r.generation;
    }
  }
  for (SendRecord& r : s->sends) {
    if (r.state == SendState::Queued && r.target_queue == qi) {
      r.target_ended = 1;
      r.result = 0;
      r.state = SendState::Done;
      if (r.sender_queue < kWindowMaxQueues) wake(&s->queues[r.sender_queue]);
    }
    // A send made by the ended thread loses its sender, so that its completion does not wake
    // whichever thread takes this queue slot next.
    if (r.sender_queue == qi) r.sender_queue = kNoQueue;
  }
  for (HookRecord& h : s->hooks) {
    if (h.used && h.queue == qi) h.used = 0;
  }
  WindowQueue* q = &s->queues[qi];
  itimerspec off{};
  timerfd_settime(q->timer_fd, 0, &off, nullptr);
  drain_wake(q);
  q->used = 0;
  q->tid = 0;
}

// A thread that ended without window_thread_end leaves its slot; when the
// table is full such slots are taken back (tgkill with signal 0 asks only
// whether the thread still exists).
void reclaim_dead_queues(WindowSystem* s) {
  for (uint32_t i = 0; i < kWindowMaxQueues; ++i) {
    WindowQueue* q = &s->queues[i];
    if (q->used && ::tgkill(::getpid(), q->tid, 0) != 0 && errno == ESRCH) release_queue_locked(s, i);
  }
}

// The queue slot of `tid`, made when `create`. Under `lock`.
uint32_t queue_of_thread(WindowSystem* s, int32_t tid, bool create) {
  for (uint32_t i = 0; i < kWindowMaxQueues; ++i) {
    if (s->queues[i].used && s->queues[i].tid == tid) return i;
  }
  if (!create) return kNoQueue;
  bool any_free = false;
  for (const WindowQueue& q : s->queues) any_free = any_free || !q.used;
  if (!any_free) reclaim_dead_queues(s);
  for (uint32_t i = 0; i < kWindowMaxQueues; ++i) {
    WindowQueue* q = &s->queues[i];
    if (q->used) continue;
    // The descriptors were made with the system; only the state is reset.
    const int32_t wake_fd = q->wake_fd, timer_fd = q->timer_fd, poll_fd = q->poll_fd;
    // Clears what the last owner left (entries, timers, keys, focus, capture, the drop count),
    // which is why the three descriptors are saved above and put back below.
    std::memset(static_cast<void*>(q), 0, sizeof *q);
    q->wake_fd = wake_fd;
    q->timer_fd = timer_fd;
    q->poll_fd = poll_fd;
    q->used = 1;
    q->tid = tid;
    drain_wake(q);
    return i;
  }
  return kNoQueue;
}

uint32_t current_queue(WindowSystem* s) { return queue_of_thread(s, window_current_thread_id(), true); }

// Appends at the ring's tail and wakes the owner. With a capacity of 8, head 6 and count 3, the
// entry would go to slot (6 + 3) % 8 = 1. A full queue keeps what it has: the new entry is refused
// and counted in dropped_posts. Under `lock`.
uint32_t push_entry(WindowQueue* q, const QueueEntry& e) {
  if (q->count == kWindowQueueCapacity) {
    ++q->dropped_posts;
    return kErrorNotEnoughQuota;
  }
  q->entries[(q->head + q->count) % kWindowQueueCapacity] = e;
  ++q->count;
  wake(q);
  return kErrorSuccess;
}

QueueEntry message_entry(WindowSystem* s, WindowHandle w, uint32_t message, uint64_t wparam, int64_t lparam,
                         uint32_t flags) {
  QueueEntry e;
  e.msg.window = w;
  e.msg.message = message;
  e.msg.time = now_ms();
  e.msg.wparam = wparam;
  e.msg.lparam = lparam;
  e.msg.x = s->cursor_x;
  e.msg.y = s->cursor_y;
  e.msg.flags = flags;
  e.msg.reserved = 0;
  e.kind = QueueEntryKind::Message;
  e.pos_flags = 0;
  e.pos = WindowRect{0, 0, 0, 0};
  e.hook = 0;
  return e;
}

// Uses up one planned failure: a counter of 2 makes the next two calls fail and the third work. A
// caller that returns before testing its counter uses none up. Under `lock`.
bool take_fault(uint32_t* counter) {
  if (*counter == 0) return false;
  --*counter;
  return true;
}

uint32_t fault_code(WindowSystem* s, uint32_t usual) { return s->fault_error != 0 ? s->fault_error : usual; }

// Arms the queue's timerfd for its earliest timer. Under `lock`.
void arm_timers(WindowQueue* q) {
  int64_t earliest = 0;
  for (const WindowTimer& t : q->timers) {
    if (t.used && (earliest == 0 || t.due_100ns < earliest)) earliest = t.due_100ns;
  }
  // With no timer in use spec stays zero, which disarms the descriptor. Otherwise the time is
  // relative, in seconds and nanoseconds: 25,000,000 units of 100 ns become 2 s and 500,000,000
  // ns.
  itimerspec spec{};
  if (earliest != 0) {
    int64_t delta = earliest - clock_now_100ns();
    if (delta < 1) delta = 1;  // a zero value would disarm it
    spec.it_value.tv_sec = delta / 10000000;
    spec.it_value.tv_nsec = (delta % 10000000) * 100;
  }
  timerfd_settime(q->timer_fd, 0, &spec, nullptr);
}

// Window 0 takes messages of every window and of the thread itself. A range of 0 to 0 means no
// range; otherwise both ends are included, so an equal min and max take that one message.
bool message_matches(const WindowMsg& m, WindowHandle window, uint32_t min, uint32_t max) {
  if (window != 0 && m.window != window) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// Bit 0x80 is "down" and bit 0x01 the toggle, which flips on a press but not on an auto-repeat.
// Starting from 0, press, release, press, release gives 0x81, 0x01, 0x80, 0x00.
void update_key_state(WindowQueue* q, const WindowMsg& m) {
  if (m.wparam > 255) return;
  uint8_t& key = q->keys[m.wparam];
  if (m.message == kWmKeyDown || m.message == kWmSysKeyDown) {
    if ((key & 0x80) == 0) key ^= 1;
    key |= 0x80;
  } else if (m.message == kWmKeyUp || m.message == kWmSysKeyUp) {
    key &= uint8_t(~0x80);
  }
}

void apply_pos(WindowSystem* s, Guard& g, WindowHandle window, WindowRect pos, uint32_t flags);
int64_t send_locked(WindowSystem* s, Guard& g, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
                    const WindowRect* pos, uint32_t pos_flags, uint32_t* error);

// Runs one send addressed to queue `qi`, oldest first: true when one ran.
// Called with `lock` held; released around the procedure.
bool serve_one_send(WindowSystem* s, Guard& g, uint32_t qi) {
  SendRecord* pick = nullptr;
  for (SendRecord& r : s->sends) {
    if (r.state == SendState::Queued && r.target_queue == qi && (pick == nullptr || r.order < pick->order)) pick = &r;
  }
  if (pick == nullptr) return false;
  // Running keeps the record from being picked again or reused while the lock is released, so pick
  // may still be read after the procedure returns.
  pick->state = SendState::Running;
  const WindowHandle window = pick->window;
  const uint32_t message = pick->message;
  const uint64_t wparam = pick->wparam;
  const int64_t lparam = pick->lparam;
  int64_t result = 0;
  if (pick->set_pos) {
    apply_pos(s, g, window, pick->pos, pick->pos_flags);
    result = 1;
  } else {
    WindowRecord* w = lookup(s, window);
    WindowProc proc = w != nullptr ? s->classes[w->class_index].proc : nullptr;
    g.unlock();
    result = proc != nullptr ? proc(s, window, message, wparam, lparam) : 0;
    g.lock();
  }
  if (pick->state == SendState::Abandoned) {
    pick->state = SendState::Free;  // the sender gave up; nobody reads the answer
  } else {
    pick->result = result;
    pick->state = SendState::Done;
    if (pick->sender_queue < kWindowMaxQueues) wake(&s->queues[pick->sender_queue]);
  }
  return true;
}

void serve_sends(WindowSystem* s, Guard& g, uint32_t qi) {
  // Bounded: a procedure that keeps sending to its own thread cannot pin us.
  for (uint32_t i = 0; i < kWindowMaxSends && serve_one_send(s, g, qi); ++i) {
  }
}

void run_hook(WindowSystem* s, Guard& g, const QueueEntry& e) {
  if (e.hook == 0 || e.hook > kWindowMaxHooks) return;
  HookRecord& h = s->hooks[e.hook - 1];
  // The hook may have been removed after its event was queued; such an event is dropped. Procedure
  // and event are copied out because the record may change once the lock is released.
  if (!h.used) return;
  WindowEventProc proc = h.proc;
  const uint32_t event = h.event;
  g.unlock();
  proc(s, e.hook, event, e.msg.window, 0, 0);
  g.lock();
}

// Takes the first matching posted message or due timer. Internal entries
// (async positions, hook events) are run on the way. Under `lock`.
bool take_message(WindowSystem* s, Guard& g, uint32_t qi, WindowMsg* out, WindowHandle window, uint32_t min,
                  uint32_t max, bool remove) {
  WindowQueue* q = &s->queues[qi];
  for (uint32_t i = 0; i < q->count;) {
    const uint32_t at = (q->head + i) % kWindowQueueCapacity;
    const QueueEntry e = q->entries[at];
    const bool internal = e.kind != QueueEntryKind::Message;
    if (!internal && !message_matches(e.msg, window, min, max)) {
      ++i;
      continue;
    }
    if (internal || remove) {
      for (uint32_t j = i; j + 1 < q->count; ++j) {
        q->entries[(q->head + j) % kWindowQueueCapacity] = q->entries[(q->head + j + 1) % kWindowQueueCapacity];
      }
      --q->count;
    }
    if (e.kind == QueueEntryKind::SetPos) {
      apply_pos(s, g, e.msg.window, e.pos, e.pos_flags);
      // The lock was released while the position was applied, and the procedure may have read or
      // posted messages, so the index means nothing now and the scan starts over.
      i = 0;
      continue;
    }
    if (e.kind == QueueEntryKind::HookEvent) {
      run_hook(s, g, e);
      i = 0;
      continue;
    }
    *out = e.msg;
    if (remove) update_key_state(q, e.msg);
    return true;
  }
  // Quit is a flag and not an entry: WM_QUIT comes only when no queued message matches, and the
  // window filter does not hold it back. Peeking without removal leaves it set. The exit code is
  // sign-extended into wparam, so -1 survives the cast back to int32_t.
  if (q->quit && (min == 0 || (kWmQuit >= min && kWmQuit <= max))) {
    *out = message_entry(s, 0, kWmQuit, uint64_t(int64_t(q->quit_code)), 0, 0).msg;
    if (remove) q->quit = 0;
    return true;
  }
  const int64_t now = clock_now_100ns();
  for (WindowTimer& t : q->timers) {
    if (!t.used || t.due_100ns > now) continue;
    // WM_TIMER is made here, when a due timer is looked at, and does not sit in the queue. So it
    // comes after matching posted messages, and several missed periods give one message.
    const QueueEntry e = message_entry(s, t.window, kWmTimer, t.id, 0, 0);
    if (!message_matches(e.msg, window, min, max)) continue;
    *out = e.msg;
    if (remove) {
      // The next due time counts from now and not from the old one: a 100 ms timer read 250 ms
      // late fires next 100 ms from now, with no burst to catch up.
      t.due_100ns = now + int64_t(t.period_ms) * 10000;
      arm_timers(q);
    }
    return true;
  }
  return false;
}

// Looks the procedure up under the lock and calls it without, since it may call back into
// functions that take the same non-recursive mutex. For a window that has gone since its message
// was posted, nothing is called and the answer is 0.
int64_t call_proc(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
  WindowProc proc = nullptr;
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w != nullptr) proc = s->classes[w->class_index].proc;
  }
  return proc != nullptr ? proc(s, window, message, wparam, lparam) : 0;
}

// Tells the procedure only about what changed, the move before the size. Both lparams pack two
// 16-bit halves: a size of 800 by 600 is 0x02580320, and a left edge of -10 goes in as 0xFFF6,
// which the reader must sign-extend. Called without `lock`.
void send_size_messages(WindowSystem* s, WindowHandle window, WindowRect before, WindowRect after) {
  if (before.left != after.left || before.top != after.top) {
    call_proc(s, window, kWmMove, 0,
              int64_t((uint32_t(after.left) & 0xFFFF) | ((uint32_t(after.top) & 0xFFFF) << 16)));
  }
  const int32_t bw = before.right - before.left, bh = before.bottom - before.top;
  const int32_t aw = after.right - after.left, ah = after.bottom - after.top;
  if (bw != aw || bh != ah) {
    call_proc(s, window, kWmSize, kSizeRestored, int64_t((uint32_t(aw) & 0xFFFF) | ((uint32_t(ah) & 0xFFFF) << 16)));
  }
}

// Applies a position on the owner thread. Called with `lock` held.
void apply_pos(WindowSystem* s, Guard& g, WindowHandle window, WindowRect pos, uint32_t flags) {
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return;
  const WindowRect before = w->rect;
  // Place and size are taken from pos separately. With before {100, 100, 300, 200} and pos {50,
  // 60, 450, 360}, kSwpNoSize gives {50, 60, 250, 160} and kSwpNoMove gives {100, 100, 500, 400};
  // with both flags nothing changes.
  WindowRect after = before;
  if ((flags & kSwpNoMove) == 0) {
    after.right = pos.left + (before.right - before.left);
    after.bottom = pos.top + (before.bottom - before.top);
    after.left = pos.left;
    after.top = pos.top;
  }
  if ((flags & kSwpNoSize) == 0) {
    after.right = after.left + (pos.right - pos.left);
    after.bottom = after.top + (pos.bottom - pos.top);
  }
  // Stored before the messages go out, so a procedure that asks for its rectangle during WM_MOVE
  // or WM_SIZE reads the new one.
  w->rect = after;
  g.unlock();
  const bool changed = before.left != after.left || before.top != after.top || before.right != after.right ||
                       before.bottom != after.bottom;
  if (s->x11 != nullptr && changed) x11_window_place(s, window, after);
  send_size_messages(s, window, before, after);
  g.lock();
}

// Destroys the window and its children, in Win32's order: WM_DESTROY to
// the parent, then the children, then WM_NCDESTROY. On the owner thread;
// called without `lock`.
void destroy_tree(WindowSystem* s, WindowHandle window) {
  WindowProc proc = nullptr;
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr || w->destroying) return;  // a destroy from inside WM_DESTROY changes nothing
    w->destroying = 1;
    proc = s->classes[w->class_index].proc;
  }
  proc(s, window, kWmDestroy, 0, 0);
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowHandle child = 0;
    {
      Guard g(s->lock);
      const WindowRecord& c = s->windows[i];
      if (c.used && !c.destroying && c.parent == window) child = make_handle(i, c.generation);
    }
    if (child != 0) destroy_tree(s, child);
  }
  proc(s, window, kWmNcDestroy, 0, 0);
  Guard g(s->lock);
  // The record is given up only after WM_NCDESTROY, so the handle still works inside both
  // messages. Timers, focus, capture and the active window that name it are cleared first, or the
  // thread would go on naming a dead handle.
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return;
  WindowQueue* q = &s->queues[w->queue];
  for (WindowTimer& t : q->timers) {
    if (t.used && t.window == window) t.used = 0;
  }
  if (q->focus == window) q->focus = 0;
  if (q->capture == window) q->capture = 0;
  if (q->active == window) q->active = 0;
  if (s->x11 != nullptr) x11_window_destroy_locked(s, uint32_t((window & 0xFF) - 1));
  w->used = 0;
  w->destroying = 0;
  ++w->generation;
}

}  // namespace

WindowRecord* window_record_locked(WindowSystem* s, WindowHandle window) { return lookup(s, window); }

uint32_t window_queue_push_locked(WindowSystem* s, uint32_t queue, const QueueEntry& entry) {
  if (queue >= kWindowMaxQueues || !s->queues[queue].used) return kErrorInvalidThreadId;
  return push_entry(&s->queues[queue], entry);
}

QueueEntry window_message_entry_locked(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam,
                                       int64_t lparam, uint32_t flags) {
  return message_entry(s, window, message, wparam, lparam, flags);
}

uint32_t window_current_queue_locked(WindowSystem* s) {
  const uint32_t qi = current_queue(s);
  return qi == kNoQueue ? kWindowMaxQueues : qi;
}

void window_queue_wake_locked(WindowSystem* s, uint32_t queue) {
  if (queue < kWindowMaxQueues && s->queues[queue].used) wake(&s->queues[queue]);
}

int32_t window_current_thread_id() { return int32_t(::gettid()); }

WindowBackend window_backend_default() {
  // A DISPLAY alone does not pick X11: tests and CI stay headless unless
  // they run their own server and ask for it.
  return WindowBackend::Headless;
}

uint32_t window_system_create(WindowBackend backend, WindowSystem** out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = nullptr;
  if (backend == WindowBackend::Default) backend = window_backend_default();
  if (backend != WindowBackend::Headless && backend != WindowBackend::X11) return kErrorNotSupported;
  WindowSystem* s = new (std::nothrow) WindowSystem();
  if (s == nullptr) return kErrorNotEnoughMemory;
  s->backend = backend;
  // All descriptors are set to -1 before the first is opened, so that window_system_destroy, after
  // a failure midway, closes only those that were made.
  for (WindowQueue& q : s->queues) q.wake_fd = q.timer_fd = q.poll_fd = -1;
  for (WindowQueue& q : s->queues) {
    q.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    q.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // poll_fd is an epoll set over the other two. It is readable while either of them is, which
    // lets a thread wait on one descriptor for both wake-ups and timers.
    q.poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = q.wake_fd >= 0 && q.timer_fd >= 0 && q.poll_fd >= 0;
    if (ok) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ok = ::epoll_ctl(q.poll_fd, EPOLL_CTL_ADD, q.wake_fd, &ev) == 0 &&
           ::epoll_ctl(q.poll_fd, EPOLL_CTL_ADD, q.timer_fd, &ev) == 0;
    }
    if (!ok) {
      const uint32_t error = status_from_errno(errno);
      window_system_destroy(&s);
      return error;
    }
  }
  // window_create and window_virtual_screen read monitors[0] without testing the count, so the
  // table must hold a valid first entry from here on.
  s->monitors[0] = WindowMonitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 60, 1, 1};
  s->monitor_count = 1;
  s->client_area_animation = 1;
  s->cursor_x = s->cursor_y = 0;
  s->next_host_id = 1;
  s->send_timeout_ms = kWindowSendTimeoutMs;
  s->x11 = nullptr;
  if (backend == WindowBackend::X11) {
    const uint32_t error = x11_backend_create(s);
    if (error != kErrorSuccess) {
      window_system_destroy(&s);
      return error;
    }
  }
  *out = s;
  return kErrorSuccess;
}

void window_system_destroy(WindowSystem** system) {
  if (system == nullptr || *system == nullptr) return;
  x11_backend_destroy(*system);
  for (WindowQueue& q : (*system)->queues) close_queue_fds(&q);
  delete *system;
  *system = nullptr;
}

void window_thread_end(WindowSystem* s) {
  const int32_t tid = window_current_thread_id();
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowHandle w = 0;
    {
      Guard g(s->lock);
      const uint32_t qi = queue_of_thread(s, tid, false);
      const WindowRecord& r = s->windows[i];
      // Picks only windows without a parent, since destroy_tree takes their children along. What
      // is left afterwards, such as a child of a host's window, is retired by release_queue_locked
      // without any message. The queue is looked up anew in each round because procedures ran with
      // the lock released.
      if (qi != kNoQueue && r.used && !r.destroying && r.queue == qi && r.parent == 0) w = make_handle(i, r.generation);
    }
    if (w != 0) destroy_tree(s, w);
  }
  Guard g(s->lock);
  const uint32_t qi = queue_of_thread(s, tid, false);
  if (qi == kNoQueue) return;
  release_queue_locked(s, qi);
}

// ---- classes and windows -------------------------------------------------------

uint32_t window_register_class(WindowSystem* s, const char* name, WindowProc proc) {
  // The name must fit the record's field with its terminator, so one exactly as long as the field
  // is refused; a cut name could clash with another class.
  if (name == nullptr || proc == nullptr || name[0] == 0 || std::strlen(name) >= sizeof s->classes[0].name) {
    return kErrorInvalidParameter;
  }
  Guard g(s->lock);
  if (take_fault(&s->faults.fail_register)) return fault_code(s, kErrorNotEnoughMemory);
  for (const WindowClassRecord& c : s->classes) {
    if (c.used && std::strcmp(c.name, name) == 0) return kErrorClassAlreadyExists;
  }
  for (WindowClassRecord& c : s->classes) {
    if (c.used) continue;
    c.used = 1;
    std::memcpy(c.name, name, std::strlen(name) + 1);
    c.proc = proc;
    return kErrorSuccess;
  }
  return kErrorNotEnoughMemory;
}

WindowHandle window_create(WindowSystem* s, uint32_t ex_style, const char* class_name, const char* title,
                           uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, WindowHandle parent,
                           void* param, uint32_t* error) {
  uint32_t local_error = 0;
  if (error == nullptr) error = &local_error;
  WindowHandle handle = 0;
  WindowProc proc = nullptr;
  {
    Guard g(s->lock);
    if (s->faults.display_dropped || take_fault(&s->faults.fail_create)) {
      *error = fault_code(s, kErrorNotEnoughMemory);
      return 0;
    }
    uint32_t ci = kWindowMaxClasses;
    for (uint32_t i = 0; i < kWindowMaxClasses && class_name != nullptr; ++i) {
      if (s->classes[i].used && std::strcmp(s->classes[i].name, class_name) == 0) ci = i;
    }
    if (ci == kWindowMaxClasses) {
      *error = kErrorClassDoesNotExist;
      return 0;
    }
    int32_t origin_x = 0, origin_y = 0;
    // A parent from the window table shifts the new window by its own corner: a child of 200 by
    // 100 at (10, 20) in a parent at (100, 50) is stored as {110, 70, 310, 170} in screen
    // coordinates. A foreign parent adds no offset; on the headless backend it must be a known
    // host, while on X11 a foreign handle is enough here.
    if (parent != 0) {
      if (WindowRecord* p = lookup(s, parent)) {
        origin_x = p->rect.left;
        origin_y = p->rect.top;
      } else if (s->x11 != nullptr ? !window_is_foreign(parent) : lookup_host(s, parent) == nullptr) {
        *error = kErrorInvalidWindowHandle;
        return 0;
      }
    }
    const uint32_t qi = current_queue(s);
    uint32_t slot = kWindowMaxWindows;
    for (uint32_t i = 0; i < kWindowMaxWindows && slot == kWindowMaxWindows; ++i) {
      if (!s->windows[i].used) slot = i;
    }
    if (qi == kNoQueue || slot == kWindowMaxWindows) {
      *error = kErrorNotEnoughMemory;
      return 0;
    }
    WindowRecord* w = &s->windows[slot];
    // The generation is carried across the clearing below and raised, because handles from the
    // slot's earlier use must stay stale.
    const uint32_t generation = w->generation + 1;
    std::memset(static_cast<void*>(w), 0, sizeof *w);
    w->generation = generation;
    w->used = 1;
    w->visible = (style & kWsVisible) != 0;
    w->queue = qi;
    w->class_index = ci;
    w->style = style;
    w->ex_style = ex_style;
    w->parent = parent;
    w->rect = WindowRect{origin_x + x, origin_y + y, origin_x + x + width, origin_y + y + height};
    w->dpi = s->monitors[0].dpi;
    if (title != nullptr) {
      const size_t n = strnlen(title, sizeof w->title - 1);
      std::memcpy(w->title, title, n);
      w->title[n] = 0;
    }
    handle = make_handle(slot, generation);
    proc = s->classes[ci].proc;
  }
  if (s->x11 != nullptr) {
    // Called without the lock, once the record exists. On failure only the record is undone: the
    // procedure has not been called yet, so it gets no WM_DESTROY.
    const uint32_t x11_error = x11_window_create(s, handle);
    if (x11_error != kErrorSuccess) {
      Guard g(s->lock);
      if (WindowRecord* w = lookup(s, handle)) {
        w->used = 0;
        ++w->generation;
      }
      *error = x11_error;
      return 0;
    }
  }
  WindowCreateInfo info{param, parent, x, y, width, height, style, ex_style};
  const int64_t lparam = int64_t(reinterpret_cast<intptr_t>(&info));
  // The comma expression puts WM_NCCALCSIZE between the two creation messages and ignores its
  // answer. WM_NCCREATE refuses with 0 and WM_CREATE with -1; either way destroy_tree sends
  // WM_DESTROY and WM_NCDESTROY, so a procedure must cope with those before its own setup is done.
  // lparam points at info in this stack frame and must not be kept after creation.
  if (proc(s, handle, kWmNcCreate, 0, lparam) == 0 || (proc(s, handle, kWmNcCalcSize, 0, 0), false) ||
      proc(s, handle, kWmCreate, 0, lparam) == -1) {
    destroy_tree(s, handle);
    *error = kErrorGenFailure;
    return 0;
  }
  *error = kErrorSuccess;
  return handle;
}

uint32_t window_destroy_now(WindowSystem* s, WindowHandle window) {
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr) return kErrorInvalidWindowHandle;
    // destroy_tree calls the procedure directly, so only the owning thread may go on. Another
    // thread can send or post WM_CLOSE, which is then handled on the owner.
    if (s->queues[w->queue].tid != window_current_thread_id()) return kErrorAccessDenied;
  }
  destroy_tree(s, window);
  return kErrorSuccess;
}

bool window_is_window(WindowSystem* s, WindowHandle window) {
  if (s->x11 != nullptr && window_is_foreign(window)) return x11_foreign_alive(s, window);
  Guard g(s->lock);
  return lookup(s, window) != nullptr || lookup_host(s, window) != nullptr;
}

int32_t window_thread_id(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  return w == nullptr ? 0 : s->queues[w->queue].tid;
}

bool window_set_user_data(WindowSystem* s, WindowHandle window, uint64_t value) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return false;
  w->user_data = value;
  return true;
}

uint64_t window_user_data(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  return w == nullptr ? 0 : w->user_data;
}

bool window_get_rect(WindowSystem* s, WindowHandle window, WindowRect* out) {
  Guard g(s->lock);
  if (take_fault(&s->faults.fail_rect)) return false;
  if (s->x11 != nullptr && window_is_foreign(window)) {
    g.unlock();
    return x11_foreign_client_rect(s, window, out);
  }
  if (HostWindowRecord* h = lookup_host(s, window)) {
    *out = h->client;
    return true;
  }
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return false;
  *out = w->rect;
  return true;
}

bool window_get_client_rect(WindowSystem* s, WindowHandle window, WindowRect* out) {
  WindowRect r;
  // The stored rectangle is the client area itself, with no frame around it, so the client size is
  // simply its width and height: {110, 70, 310, 170} gives {0, 0, 200, 100}.
  if (!window_get_rect(s, window, &r)) return false;
  *out = WindowRect{0, 0, r.right - r.left, r.bottom - r.top};
  return true;
}

bool window_get_title(WindowSystem* s, WindowHandle window, char* out, uint32_t out_size) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  // A size of 0 is refused before out_size - 1 is formed, which would wrap. A longer title is cut
  // to fit and still ends with a zero: a size of 4 holds three bytes of it.
  if (w == nullptr || out_size == 0) return false;
  const size_t n = strnlen(w->title, out_size - 1);
  std::memcpy(out, w->title, n);
  out[n] = 0;
  return true;
}

bool window_show(WindowSystem* s, WindowHandle window, int32_t command) {
  bool was = false;
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr) return false;
    // The result is the visibility before the call, as with Win32's ShowWindow. The X window and
    // WM_SHOWWINDOW are touched only when that changes, while kSwShow on a window without a parent
    // makes it active each time.
    was = w->visible != 0;
    w->visible = command != kSwHide;
    if (command == kSwShow && w->parent == 0) s->queues[w->queue].active = window;
  }
  if (s->x11 != nullptr && was != (command != kSwHide)) {
    x11_window_show(s, window, command != kSwHide, command == kSwShow);
  }
  if (was != (command != kSwHide)) window_send(s, window, kWmShowWindow, command != kSwHide, 0, nullptr);
  return was;
}

bool window_is_visible(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  return w != nullptr && w->visible;
}

bool window_set_pos(WindowSystem* s, WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height,
                    uint32_t flags) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr || width < 0 || height < 0) return false;
  if (w->parent != 0 && (flags & kSwpNoMove) == 0) {
    // A child's position is relative to its parent's client area.
    WindowRect parent{0, 0, 0, 0};
    if (WindowRecord* p = lookup(s, w->parent)) parent = p->rect;
    x += parent.left;
    y += parent.top;
  }
  const WindowRect pos{x, y, x + width, y + height};
  WindowQueue* owner = &s->queues[w->queue];
  // The owner's own case must be handled here: for a window of the calling thread send_locked just
  // calls the procedure with kWmNull and does not look at pos.
  if (owner->tid == window_current_thread_id()) {
    apply_pos(s, g, window, pos, flags);
    return true;
  }
  // Another thread's window: its owner applies it inside its own message
  // loop, so the procedure still runs on the owner. A synchronous call
  // waits for that like a send; the asynchronous form returns at once.
  if ((flags & kSwpAsyncWindowPos) == 0) {
    uint32_t error = 0;
    send_locked(s, g, window, kWmNull, 0, 0, &pos, flags, &error);
    return error == kErrorSuccess;
  }
  // The entry carries the rectangle, and take_message applies it when the owner next reads its
  // queue; the kWmNull in it is not delivered to the procedure. False from here means that the
  // queue was full.
  QueueEntry e = message_entry(s, window, kWmNull, 0, 0, 0);
  e.kind = QueueEntryKind::SetPos;
  e.pos = pos;
  e.pos_flags = flags;
  return push_entry(owner, e) == kErrorSuccess;
}

WindowHandle window_find_child(WindowSystem* s, WindowHandle parent, const char* class_name) {
  Guard g(s->lock);
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    const WindowRecord& r = s->windows[i];
    if (r.used && !r.destroying && r.parent == parent && std::strcmp(s->classes[r.class_index].name, class_name) == 0) {
      return make_handle(i, r.generation);
    }
  }
  return 0;
}

uint32_t window_get_dpi(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  return w == nullptr ? 0 : w->dpi;
}

// ---- messages ------------------------------------------------------------------

uint32_t window_post_flags(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
                           uint32_t flags) {
  Guard g(s->lock);
  if (take_fault(&s->faults.fail_post)) return fault_code(s, kErrorNotEnoughQuota);
  uint32_t qi = kNoQueue;
  // Window 0 posts to the calling thread's own queue, made if need be; otherwise the message goes
  // to the queue of the window's owner, whichever thread calls.
  if (window == 0) {
    qi = current_queue(s);
    if (qi == kNoQueue) return kErrorNotEnoughMemory;
  } else {
    WindowRecord* w = lookup(s, window);
    if (w == nullptr) return kErrorInvalidWindowHandle;
    qi = w->queue;
  }
  return push_entry(&s->queues[qi], message_entry(s, window, message, wparam, lparam, flags));
}

uint32_t window_post(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
  return window_post_flags(s, window, message, wparam, lparam, 0);
}

uint32_t window_post_thread(WindowSystem* s, int32_t thread_id, uint32_t message, uint64_t wparam, int64_t lparam) {
  Guard g(s->lock);
  if (take_fault(&s->faults.fail_post)) return fault_code(s, kErrorNotEnoughQuota);
  // No queue is made for the target: a thread must already have one to be posted to, or the caller
  // gets kErrorInvalidThreadId.
  const uint32_t qi = queue_of_thread(s, thread_id, false);
  if (qi == kNoQueue) return kErrorInvalidThreadId;
  return push_entry(&s->queues[qi], message_entry(s, 0, message, wparam, lparam, 0));
}

void window_post_quit(WindowSystem* s, int32_t code) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return;
  // A flag needs no room, so quitting works with a full queue too. A second call before WM_QUIT is
  // read replaces the code.
  s->queues[qi].quit = 1;
  s->queues[qi].quit_code = code;
  wake(&s->queues[qi]);
}

namespace {

// SendMessage's body; `pos` non-null makes it a synchronous SetWindowPos on
// the owner thread. Called with `lock` held.
int64_t send_locked(WindowSystem* s, Guard& g, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
                    const WindowRect* pos, uint32_t pos_flags, uint32_t* error) {
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) {
    *error = kErrorInvalidWindowHandle;
    return 0;
  }
  const uint32_t target = w->queue;
  const uint32_t self = current_queue(s);
  // Within one thread a send is a plain call of the procedure, with no record, no wait and no time
  // limit, and it overtakes the messages already posted.
  if (s->queues[target].tid == window_current_thread_id()) {
    WindowProc proc = s->classes[w->class_index].proc;
    g.unlock();
    *error = kErrorSuccess;
    return proc(s, window, message, wparam, lparam);
  }
  SendRecord* r = nullptr;
  for (SendRecord& candidate : s->sends) {
    if (candidate.state == SendState::Free) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr || self == kNoQueue) {
    *error = kErrorNotEnoughMemory;
    return 0;
  }
  // send_order numbers the sends made to this target and serve_one_send picks the lowest, so they
  // start in the order they were made, wherever in the table their records lie.
  WindowQueue* tq = &s->queues[target];
  *r = SendRecord{SendState::Queued, target,   self, tq->send_order++, window, message, wparam, lparam, 0, 0,
                  pos != nullptr, pos_flags, pos != nullptr ? *pos : WindowRect{0, 0, 0, 0}};
  wake(tq);
  const int64_t deadline = clock_now_100ns() + int64_t(s->send_timeout_ms) * 10000;
  WindowQueue* own = &s->queues[self];
  for (;;) {
    if (r->state == SendState::Done) {
      const int64_t result = r->result;
      *error = r->target_ended ? kErrorInvalidThreadId : kErrorSuccess;
      r->state = SendState::Free;
      return result;
    }
    // A thread waiting on a send answers sends made to it meanwhile, which
    // is what keeps two threads sending to each other from deadlocking.
    if (serve_one_send(s, g, self)) continue;
    const int64_t left = deadline - clock_now_100ns();
    if (left <= 0) {
      if (r->state == SendState::Running) {
        r->state = SendState::Abandoned;  // the target frees it when its procedure returns
      } else {
        // Still queued, so freeing the record takes the send back and the procedure does not run
        // for it.
        r->state = SendState::Free;
      }
      *error = kErrorTimeout;
      return 0;
    }
    // The state test above and this drain happen in one hold of the lock, as serve_one_send found
    // nothing and kept it. A wake written after the drain therefore leaves wake_fd readable and
    // the wait ends at once. The wait is on wake_fd and not poll_fd, which a due timer would keep
    // readable, turning the wait into a spin.
    drain_wake(own);
    const int32_t fd = own->wake_fd;
    g.unlock();
    // Rounded up so that the last part of a millisecond is still waited for: 4,000 units left give
    // 0 + 1 = 1 ms.
    uint32_t slice = uint32_t(left / 10000) + 1;
    if (slice > kWaitSliceMs) slice = kWaitSliceMs;
    const WaitHandle h{fd, WaitKind::Readable};
    wait_any(&h, 1, slice);
    g.lock();
    // Something else may wait on this queue's posts: keep it readable.
    if (own->count != 0) wake(own);
  }
}

}  // namespace

int64_t window_send(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
                    uint32_t* error) {
  uint32_t local_error = 0;
  Guard g(s->lock);
  return send_locked(s, g, window, message, wparam, lparam, nullptr, 0, error != nullptr ? error : &local_error);
}

bool window_peek_message(WindowSystem* s, WindowMsg* out, WindowHandle window, uint32_t min, uint32_t max,
                         uint32_t remove) {
  if (s->x11 != nullptr) x11_pump(s);
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return false;
  // Sends come before posted messages, and they are served even when the filter then finds
  // nothing. A thread that owns windows must keep peeking, or senders on other threads wait until
  // their time-out.
  serve_sends(s, g, qi);
  const bool found = take_message(s, g, qi, out, window, min, max, (remove & kPmRemove) != 0);
  WindowQueue* q = &s->queues[qi];
  // Clear the wake-up only once nothing is left, under the lock posters take.
  if (q->count == 0 && !q->quit) drain_wake(q);
  uint64_t expirations = 0;
  // Reading clears the timerfd's expiry, and arm_timers then sets it anew from the table. A due
  // timer that was only peeked at, or passed over by the filter, is armed with the smallest delay
  // and so makes poll_fd readable again.
  ssize_t n = ::read(q->timer_fd, &expirations, sizeof expirations);
  (void)n;
  arm_timers(q);
  return found;
}

int32_t window_wait_message(WindowSystem* s, WindowMsg* out, uint32_t timeout_ms) {
  const int64_t deadline = clock_now_100ns() + int64_t(timeout_ms) * 10000;
  for (;;) {
    // Returns 0 for WM_QUIT, 1 for another message and 2 when the time is up. The peek comes
    // before the time test, so a timeout of 0 still looks once.
    if (window_peek_message(s, out, 0, 0, 0, kPmRemove)) return out->message == kWmQuit ? 0 : 1;
    const int64_t left = deadline - clock_now_100ns();
    if (left <= 0) return 2;
    WaitHandle h;
    if (!window_queue_wait_handle(s, &h)) return 2;
    uint32_t slice = uint32_t(left / 10000) + 1;
    wait_any(&h, 1, slice > kWaitSliceMs ? kWaitSliceMs : slice);
  }
}

int32_t window_get_message(WindowSystem* s, WindowMsg* out, WindowHandle window, uint32_t min, uint32_t max) {
  if (window != 0 && !window_is_window(s, window)) return -1;
  for (;;) {
    if (window_peek_message(s, out, window, min, max, kPmRemove)) return out->message == kWmQuit ? 0 : 1;
    WaitHandle h;
    if (!window_queue_wait_handle(s, &h)) return -1;
    // There is no overall limit, only slices; each round peeks again, which also serves sends
    // while no message matches.
    wait_any(&h, 1, kWaitSliceMs);
  }
}

bool window_translate(WindowSystem* s, const WindowMsg* msg) {
  if (msg->message != kWmKeyDown && msg->message != kWmSysKeyDown) return false;
  // A key read from X carries its own text (the input method's).
  if (s->x11 != nullptr && msg->reserved != 0) return x11_translate_message(s, msg);
  const uint32_t vk = uint32_t(msg->wparam);
  uint32_t ch = 0;
  const bool shift = (window_key_state(s, kVkShift) & 0x8000) != 0;
  const bool ctrl = (window_key_state(s, kVkControl) & 0x8000) != 0;
  // Without Ctrl or Shift a letter is lowered by adding 32 ('A' 65 to 'a' 97). Ctrl wins over
  // Shift and gives 1 to 26, so Ctrl+C is 67 - 65 + 1 = 3.
  if (vk >= 'A' && vk <= 'Z') {
    ch = ctrl ? vk - 'A' + 1 : (shift ? vk : vk + 32);
  } else if ((vk >= '0' && vk <= '9') || vk == kVkSpace || vk == kVkReturn || vk == kVkEscape || vk == kVkBack ||
             vk == kVkTab) {
    ch = vk == kVkReturn ? '\r' : vk;
  } else {
    return false;
  }
  const uint32_t message = msg->message == kWmSysKeyDown ? kWmSysChar : kWmChar;
  // The character goes to the end of the queue, behind what is already there, and takes over the
  // key's flags, so text from an injected key stays marked as injected.
  return window_post_flags(s, msg->window, message, ch, msg->lparam, msg->flags) == kErrorSuccess;
}

int64_t window_dispatch(WindowSystem* s, const WindowMsg* msg) {
  if (msg->window == 0) return 0;
  return call_proc(s, msg->window, msg->message, msg->wparam, msg->lparam);
}

bool window_queue_wait_handle(WindowSystem* s, WaitHandle* out) {
  Guard g(s->lock);
  // Asking for the handle makes the thread's queue if it has none. The descriptor stays the
  // queue's own: a caller waits on it but must not close it.
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) {
    *out = WaitHandle{-1, WaitKind::None};
    return false;
  }
  *out = WaitHandle{s->queues[qi].poll_fd, WaitKind::Readable};
  return true;
}

uint64_t window_queue_dropped(WindowSystem* s) {
  Guard g(s->lock);
  const uint32_t qi = queue_of_thread(s, window_current_thread_id(), false);
  return qi == kNoQueue ? 0 : s->queues[qi].dropped_posts;
}

// ---- timers, keys, focus, capture ---------------------------------------------------

bool window_set_timer(WindowSystem* s, WindowHandle window, uint64_t id, uint32_t period_ms) {
  Guard g(s->lock);
  if (window != 0 && lookup(s, window) == nullptr) return false;
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return false;
  WindowQueue* q = &s->queues[qi];
  if (period_ms < 10) period_ms = 10;  // USER_TIMER_MINIMUM
  WindowTimer* slot = nullptr;
  // Two passes: the first finds a timer with the same window and id, which is then restarted in
  // place, and only without one does the second take a free slot. In a single pass, a free slot
  // ahead of the match would leave two timers with one id.
  for (WindowTimer& t : q->timers) {
    if (t.used && t.window == window && t.id == id) slot = &t;
  }
  for (WindowTimer& t : q->timers) {
    if (slot == nullptr && !t.used) slot = &t;
  }
  if (slot == nullptr) return false;
  *slot = WindowTimer{1, window, id, period_ms, clock_now_100ns() + int64_t(period_ms) * 10000};
  arm_timers(q);
  return true;
}

bool window_kill_timer(WindowSystem* s, WindowHandle window, uint64_t id) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return false;
  // Only the calling thread's timers are searched, so a timer must be killed on the thread that
  // set it. As WM_TIMER does not wait in the queue, none comes from this timer afterwards.
  for (WindowTimer& t : s->queues[qi].timers) {
    if (t.used && t.window == window && t.id == id) {
      t.used = 0;
      arm_timers(&s->queues[qi]);
      return true;
    }
  }
  return false;
}

int16_t window_key_state(WindowSystem* s, uint32_t vk) {
  if (vk > 255) return 0;
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return 0;
  // The state follows the key messages this thread has removed (and window_set_key_down), not the
  // keyboard at this moment. A key byte of 0x81 gives 0x8001: down in the high bit, toggled in the
  // low one.
  const uint8_t key = s->queues[qi].keys[vk];
  return int16_t(((key & 0x80) ? 0x8000 : 0) | (key & 1));
}

void window_set_key_down(WindowSystem* s, uint32_t vk, bool down) {
  if (vk > 255) return;
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return;
  uint8_t& key = s->queues[qi].keys[vk];
  key = down ? uint8_t(key | 0x80) : uint8_t(key & ~0x80);
}

WindowHandle window_set_capture(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr || s->queues[w->queue].tid != window_current_thread_id()) return 0;
  WindowQueue* q = &s->queues[w->queue];
  const WindowHandle before = q->capture;
  q->capture = window;
  if (before != 0 && before != window) {
    // Posted and not sent: the window that loses the capture hears of it when the thread next
    // reads its queue, by which time q->capture already names the new one.
    push_entry(q, message_entry(s, before, kWmCaptureChanged, 0, int64_t(window), 0));
  }
  if (s->x11 != nullptr) {
    g.unlock();
    x11_capture(s, window, true);
  }
  return before;
}

bool window_release_capture(WindowSystem* s) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return false;
  WindowQueue* q = &s->queues[qi];
  const WindowHandle before = q->capture;
  if (before != 0) push_entry(q, message_entry(s, before, kWmCaptureChanged, 0, 0, 0));
  q->capture = 0;
  if (s->x11 != nullptr && before != 0) {
    g.unlock();
    x11_capture(s, before, false);
  }
  return true;
}

WindowHandle window_get_capture(WindowSystem* s) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  return qi == kNoQueue ? 0 : s->queues[qi].capture;
}

WindowHandle window_set_focus(WindowSystem* s, WindowHandle window) {
  WindowHandle before = 0;
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr || s->queues[w->queue].tid != window_current_thread_id()) return 0;
    before = s->queues[w->queue].focus;
    // Recorded before either message, so window_get_focus inside WM_KILLFOCUS already gives the
    // new window. Each message carries the other window in wparam. Setting the same focus again
    // sends nothing.
    s->queues[w->queue].focus = window;
  }
  if (before != window) {
    if (before != 0) window_send(s, before, kWmKillFocus, window, 0, nullptr);
    window_send(s, window, kWmSetFocus, before, 0, nullptr);
  }
  return before;
}

WindowHandle window_get_focus(WindowSystem* s) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  return qi == kNoQueue ? 0 : s->queues[qi].focus;
}

bool window_track_leave(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return false;
  w->tracking_leave = 1;
  return true;
}

void window_cursor_pos(WindowSystem* s, int32_t* x, int32_t* y) {
  Guard g(s->lock);
  *x = s->cursor_x;
  *y = s->cursor_y;
}

bool window_screen_to_client(WindowSystem* s, WindowHandle window, int32_t* x, int32_t* y) {
  WindowRect r;
  if (!window_get_rect(s, window, &r)) return false;
  *x -= r.left;
  *y -= r.top;
  return true;
}

int64_t window_set_thread_dpi_awareness(WindowSystem* s, int64_t context) {
  Guard g(s->lock);
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return 0;
  // A thread that has set nothing has 0 stored, which is reported as unaware; that leaves a result
  // of 0 to mean that no queue could be had.
  const int64_t before = s->queues[qi].dpi_awareness != 0 ? s->queues[qi].dpi_awareness : kDpiAwarenessUnaware;
  s->queues[qi].dpi_awareness = context;
  return before;
}

// ---- monitors, settings, hooks, clipboard, IME -------------------------------------------

int32_t window_monitor_nearest(WindowSystem* s, WindowHandle window) {
  WindowRect r;
  if (!window_get_rect(s, window, &r)) return -1;
  Guard g(s->lock);
  const int64_t cx = (int64_t(r.left) + r.right) / 2, cy = (int64_t(r.top) + r.bottom) / 2;
  int32_t best = -1;
  int64_t best_distance = 0;
  for (uint32_t i = 0; i < s->monitor_count; ++i) {
    const WindowRect& m = s->monitors[i].rect;
    // The distance runs from the window's centre to the monitor's nearest pixel and is 0 inside.
    // For a window {1800, 100, 2200, 300} the centre is (2000, 200): against {0, 0, 1920, 1080} dx
    // is 2000 - 1920 + 1 = 81, against {1920, 0, 3840, 1080} it is 0, so the second is chosen. On
    // a tie the lower index stays.
    const int64_t dx = cx < m.left ? m.left - cx : (cx >= m.right ? cx - m.right + 1 : 0);
    const int64_t dy = cy < m.top ? m.top - cy : (cy >= m.bottom ? cy - m.bottom + 1 : 0);
    const int64_t distance = dx * dx + dy * dy;
    if (best < 0 || distance < best_distance) {
      best = int32_t(i);
      best_distance = distance;
    }
  }
  return best;
}

bool window_monitor_info(WindowSystem* s, int32_t monitor, WindowMonitor* out) {
  Guard g(s->lock);
  // The -1 of window_monitor_nearest is refused here, so the two calls can be chained with no test
  // between them. A bad index is refused before take_fault and uses up no planned failure.
  if (monitor < 0 || uint32_t(monitor) >= s->monitor_count || take_fault(&s->faults.fail_rect)) return false;
  *out = s->monitors[monitor];
  return true;
}

WindowRect window_virtual_screen(WindowSystem* s) {
  Guard g(s->lock);
  // Grows to the smallest rectangle around all monitors, gaps included: {0, 0, 1920, 1080} and
  // {-1280, 0, 0, 1024} give {-1280, 0, 1920, 1080}.
  WindowRect u = s->monitors[0].rect;
  for (uint32_t i = 1; i < s->monitor_count; ++i) {
    const WindowRect& m = s->monitors[i].rect;
    if (m.left < u.left) u.left = m.left;
    if (m.top < u.top) u.top = m.top;
    if (m.right > u.right) u.right = m.right;
    if (m.bottom > u.bottom) u.bottom = m.bottom;
  }
  return u;
}

bool window_client_area_animation(WindowSystem* s) {
  Guard g(s->lock);
  return s->client_area_animation != 0;
}

uint32_t window_hook_location(WindowSystem* s, WindowHandle target, WindowEventProc proc) {
  if (s->x11 != nullptr && (!window_is_foreign(target) || !x11_foreign_watch(s, target))) return 0;
  Guard g(s->lock);
  if (proc == nullptr || (s->x11 == nullptr && lookup_host(s, target) == nullptr) ||
      take_fault(&s->faults.fail_register)) {
    return 0;
  }
  const uint32_t qi = current_queue(s);
  if (qi == kNoQueue) return 0;
  for (uint32_t i = 0; i < kWindowMaxHooks; ++i) {
    if (s->hooks[i].used) continue;
    s->hooks[i] = HookRecord{1, qi, kEventObjectLocationChange, target, proc};
    // The id is the index plus one, so 0 can mean failure; run_hook and window_unhook take the one
    // off again. The hook belongs to the calling thread's queue, and its procedure runs there
    // while that thread reads messages.
    return i + 1;
  }
  return 0;
}

bool window_unhook(WindowSystem* s, uint32_t hook) {
  Guard g(s->lock);
  if (hook == 0 || hook > kWindowMaxHooks || !s->hooks[hook - 1].used) return false;
  s->hooks[hook - 1].used = 0;
  return true;
}

bool window_clipboard_has_text(WindowSystem* s) {
  if (s->x11 != nullptr) return x11_clipboard_has_text(s);
  Guard g(s->lock);
  return s->clipboard_has_text != 0;
}

bool window_clipboard_text(WindowSystem* s, uint16_t* out, uint32_t capacity, uint32_t* length) {
  Guard g(s->lock);
  *length = 0;
  if (take_fault(&s->faults.fail_clipboard)) return false;
  if (s->x11 != nullptr) {
    g.unlock();
    return x11_clipboard_text(s, out, capacity, length);
  }
  if (!s->clipboard_has_text) return false;
  // Longer text is cut to `capacity`, counted in 16-bit units, and no ending zero is added, so the
  // caller must go by `length`.
  const uint32_t n = s->clipboard_length < capacity ? s->clipboard_length : capacity;
  std::memcpy(out, s->clipboard, n * sizeof(uint16_t));
  *length = n;
  return true;
}

bool window_ime_associate(WindowSystem* s, WindowHandle window, bool attach) {
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr) return false;
    w->ime_attached = attach;
  }
  if (s->x11 != nullptr) x11_ime_associate(s, window, attach);
  return true;
}

bool window_ime_cancel(WindowSystem* s, WindowHandle window) {
  {
    Guard g(s->lock);
    WindowRecord* w = lookup(s, window);
    if (w == nullptr) return false;
    w->ime_composition_length = 0;
  }
  if (s->x11 != nullptr) x11_ime_cancel(s, window);
  return true;
}

bool window_ime_place(WindowSystem* s, WindowHandle window, int32_t composition_x, int32_t composition_y,
                      int32_t candidate_x, int32_t candidate_y) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return false;
  w->ime_composition_x = composition_x;
  w->ime_composition_y = composition_y;
  w->ime_candidate_x = candidate_x;
  w->ime_candidate_y = candidate_y;
  return true;
}

uint32_t window_ime_string(WindowSystem* s, WindowHandle window, bool result, uint16_t* out, uint32_t capacity) {
  Guard g(s->lock);
  WindowRecord* w = lookup(s, window);
  if (w == nullptr) return 0;
  const uint16_t* text = result ? w->ime_result : w->ime_composition;
  const uint32_t length = result ? w->ime_result_length : w->ime_composition_length;
  // Copies at most `capacity` units without an ending zero and returns the number copied; a stale
  // window and an empty string both read as 0.
  const uint32_t n = length < capacity ? length : capacity;
  std::memcpy(out, text, n * sizeof(uint16_t));
  return n;
}

// ---- DefWindowProc and the modal move/size loop -----------------------------------------

namespace {

// Win32's modal move/size loop, on the owner thread: the window follows the
// pointer until the button is released (or Escape, or the window goes),
// its size held within WM_GETMINMAXINFO; sends, timers and other windows'
// messages keep being served meanwhile so the engine can present.
void run_size_move(WindowSystem* s, WindowHandle window, int64_t hit, int32_t start_x, int32_t start_y) {
  WindowRect start;
  if (!window_get_rect(s, window, &start)) return;
  {
    Guard g(s->lock);
    if (WindowRecord* w = lookup(s, window)) w->in_size_move = 1;
  }
  window_send(s, window, kWmEnterSizeMove, 0, 0, nullptr);
  const int64_t idle_limit = 30LL * 10000000;  // a loop with no input at all gives up
  int64_t last_input = clock_now_100ns();
  for (;;) {
    WindowMsg m;
    const int32_t got = window_wait_message(s, &m, kWaitSliceMs);
    if (got == 0) {
      window_post_quit(s, int32_t(m.wparam));  // WM_QUIT ends the loop and stays for the caller
      break;
    }
    // A send or message handled during the wait may have destroyed the window; the loop then
    // leaves at once, with no WM_EXITSIZEMOVE for a window that is gone.
    if (!window_is_window(s, window)) return;
    if (got == 2) {
      // Tested only on a round that found no message. Pointer moves, the button's release and
      // Escape restart this clock; other messages do not.
      if (clock_now_100ns() - last_input > idle_limit) break;
      continue;
    }
    const bool pointer = m.message == kWmMouseMove || m.message == kWmLButtonUp;
    if (!pointer && !(m.message == kWmKeyDown && m.wparam == kVkEscape)) {
      window_dispatch(s, &m);
      continue;
    }
    last_input = clock_now_100ns();
    if (m.message == kWmKeyDown) {
      window_set_pos(s, window, start.left, start.top, start.right - start.left, start.bottom - start.top,
                     kSwpNoZOrder | kSwpNoActivate);
      break;
    }
    // Both points are screen coordinates. Each step is worked out from the start rectangle and not
    // from the last one, so holding the size at a limit does not build up an offset between
    // pointer and edge.
    const int32_t dx = m.x - start_x, dy = m.y - start_y;
    WindowRect r = start;
    if (hit == kHtCaption) {
      r = WindowRect{start.left + dx, start.top + dy, start.right + dx, start.bottom + dy};
    } else {
      // These limits hold when the procedure leaves WM_GETMINMAXINFO alone. It is asked again at
      // each sizing step and writes its own through the pointer, which is valid only during that
      // send.
      WindowMinMaxInfo mm{};
      mm.min_track_x = 1;
      mm.min_track_y = 1;
      mm.max_track_x = 16384;
      mm.max_track_y = 16384;
      window_send(s, window, kWmGetMinMaxInfo, 0, int64_t(reinterpret_cast<intptr_t>(&mm)), nullptr);
      const bool left = hit == kHtLeft || hit == kHtTopLeft || hit == kHtBottomLeft;
      const bool right = hit == kHtRight || hit == kHtTopRight || hit == kHtBottomRight;
      const bool top = hit == kHtTop || hit == kHtTopLeft || hit == kHtTopRight;
      const bool bottom = hit == kHtBottom || hit == kHtBottomLeft || hit == kHtBottomRight;
      auto clamp = [](int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
      if (right) r.right = start.left + clamp(start.right - start.left + dx, mm.min_track_x, mm.max_track_x);
      if (bottom) r.bottom = start.top + clamp(start.bottom - start.top + dy, mm.min_track_y, mm.max_track_y);
      // Dragging the left or top edge clamps the size and works back from the opposite edge, which
      // stays put. With start {100, 100, 500, 400}, dx 300 and a smallest width of 200, the width
      // 400 - 300 = 100 becomes 200 and left becomes 500 - 200 = 300.
      if (left) r.left = start.right - clamp(start.right - start.left - dx, mm.min_track_x, mm.max_track_x);
      if (top) r.top = start.bottom - clamp(start.bottom - start.top - dy, mm.min_track_y, mm.max_track_y);
    }
    window_set_pos(s, window, r.left, r.top, r.right - r.left, r.bottom - r.top, kSwpNoZOrder | kSwpNoActivate);
    // Tested after the position is applied, so the point where the button came up still counts.
    if (m.message == kWmLButtonUp) break;
  }
  {
    Guard g(s->lock);
    if (WindowRecord* w = lookup(s, window)) w->in_size_move = 0;
  }
  window_send(s, window, kWmExitSizeMove, 0, 0, nullptr);
}

}  // namespace

int64_t window_default_proc(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
  switch (message) {
    case kWmNcCreate:
      return 1;
    case kWmClose:
      // The window goes only if its procedure passes WM_CLOSE on to here; a procedure that handles
      // the message itself can keep the window open.
      window_destroy_now(s, window);
      return 0;
    case kWmSysKeyDown:
      // Alt+F4 goes by way of WM_SYSCOMMAND and then WM_CLOSE, both through the window's own
      // procedure, which can stop it at either step.
      if (wparam == kVkF4 && (uint64_t(lparam) & kKeyAltBit) != 0) {
        window_post(s, window, kWmSysCommand, kScClose, 0);
      }
      return 0;
    case kWmSysCommand:
      if ((wparam & 0xFFF0) == kScClose) window_send(s, window, kWmClose, 0, 0, nullptr);
      return 0;
    case kWmNcHitTest:
      // The whole area counts as client, so moving or sizing with the pointer needs a procedure
      // that answers WM_NCHITTEST with a caption or edge code.
      return kHtClient;
    case kWmMouseActivate:
      return kMaActivate;
    case kWmNcLButtonDown: {
      const int64_t hit = int64_t(wparam);
      if (hit == kHtCaption || (hit >= kHtLeft && hit <= kHtBottomRight)) {
        // Each half of lparam is read as a signed 16-bit number: 0xFFF6 is -10, a point left of or
        // above the screen origin.
        const int32_t x = int16_t(uint64_t(lparam) & 0xFFFF), y = int16_t((uint64_t(lparam) >> 16) & 0xFFFF);
        run_size_move(s, window, hit, x, y);
      }
      return 0;
    }
    default:
      return 0;
  }
}


}  // namespace media::platform
