/*
 * Each read lives in a numbered slot from completion_port_read until completion_port_take copies
 * out its result. Only the slot index travels to the backend: as the user data of an io_uring
 * entry, or through two single-producer queues whose eventfds count the queued items. Open tries
 * io_uring first and starts the reader thread if ring setup is refused. The free-slot stack, the
 * injected list and in_flight belong to the owner thread and need no locks. Close must drain
 * before it releases, because state, slots and queues share one page block that the backend may
 * still be using.
 */
#include "engine/platform/aio/completion_port.h"

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

namespace {

constexpr uint32_t kMaxCapacity = 65536;
// Lies above every slot index, since capacity stops at 65536, so a cancel request's own answer
// cannot be mistaken for a read.
constexpr uint64_t kCancelTag = UINT64_MAX;
constexpr uint32_t kNoSlot = UINT32_MAX;

std::atomic<bool> g_refuse_uring{false};
std::atomic<uint32_t> g_injected_failures{0};
std::atomic<uint32_t> g_injected_error{kErrorReadFault};

// One read from its start to its completion. The owner writes the request
// fields before handing the slot to a backend; the backend writes `done` and
// `error` before handing it back.
struct ReadSlot {
  uint64_t context;
  uint8_t* buffer;
  uint64_t offset;
  uint64_t sequence;  // submission order, for cancels in the reader thread
  uint32_t length;
  // Doubles as the resume position: a continued read starts at buffer + done and offset + done.
  uint32_t done;
  uint32_t error;
  // Set by completion_port_cancel_all and read in uring_reap, both on the owner's thread; it stops
  // a partial io_uring read from being resubmitted. The reader thread goes by cancel_through
  // instead.
  uint8_t cancelled;
};

// A queue of slot indices with one producer and one consumer. It cannot
// overflow: no more than `capacity` reads are ever in flight.
struct IndexQueue {
  uint32_t* entries;
  // Entry count minus one. The count is a power of two, so head and tail can run freely and wrap
  // at 2^32: with 8 entries, position 9 lands in entry 1.
  uint32_t mask;
  alignas(64) std::atomic<uint32_t> head;  // consumer's
  alignas(64) std::atomic<uint32_t> tail;  // producer's
};

// The release store publishes the entry and also the slot fields written before it, so the
// consumer sees a complete slot once it sees the new tail.
void index_queue_push(IndexQueue* queue, uint32_t value) {
  uint32_t tail = queue->tail.load(std::memory_order_relaxed);
  queue->entries[tail & queue->mask] = value;
  queue->tail.store(tail + 1, std::memory_order_release);
}

// Returns kNoSlot when empty. The acquire load pairs with the producer's release store and must
// come before the entry is read.
uint32_t index_queue_pop(IndexQueue* queue) {
  uint32_t head = queue->head.load(std::memory_order_relaxed);
  if (head == queue->tail.load(std::memory_order_acquire)) return kNoSlot;
  uint32_t value = queue->entries[head & queue->mask];
  queue->head.store(head + 1, std::memory_order_release);
  return value;
}

// Gives 1 for 0 and 8 for 5. The input must not exceed 2^31, or the shift would run out to 0 and
// the loop would not end; callers stay within kMaxCapacity.
uint32_t round_up_pow2(uint32_t value) {
  uint32_t out = 1;
  while (out < value) out <<= 1;
  return out;
}

}  // namespace

// Sits at the start of the port's page block, with its arrays behind it. The owner produces into
// `requests` and consumes `completions`; the reader thread does the reverse.
struct CompletionPortState {
  ReadSlot* slots;
  uint32_t* free_slots;  // owner's stack of unused slots
  uint32_t free_count;
  uint32_t* injected;    // owner's list of reads failed by the test hook
  uint32_t injected_count;
  uint64_t next_sequence;

  // io_uring
  io_uring ring;
  uint8_t ring_ready;

  // reader thread
  Thread thread;
  int32_t request_fd;  // semaphore eventfd: requests queued for the thread
  int32_t done_fd;     // semaphore eventfd: completions queued for the owner
  std::atomic<uint8_t> stop;
  std::atomic<uint64_t> cancel_through;  // reads with a sequence at or below it are cancelled
  IndexQueue requests;
  IndexQueue completions;
  // The thread's copy of the descriptor, so that it never has to touch the CompletionPort itself.
  int32_t file;
};

namespace {

// Repeats pread until the length is reached or the file ends. End of file counts as success with a
// short `done`; on an error the bytes already read stay counted.
uint32_t read_whole(int fd, ReadSlot* slot) {
  while (slot->done < slot->length) {
    ssize_t got = pread(fd, slot->buffer + slot->done, slot->length - slot->done,
                        static_cast<off_t>(slot->offset + slot->done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    if (got == 0) break;
    slot->done += static_cast<uint32_t>(got);
  }
  return 0;
}

// The reader thread: serves requests in order, one pread loop at a time. It
// wakes at least every 100 ms to look at the stop flag.
void reader_thread_main(void* raw) {
  auto* state = static_cast<CompletionPortState*>(raw);
  while (state->stop.load(std::memory_order_acquire) == 0) {
    pollfd entry{state->request_fd, POLLIN, 0};
    int ready = poll(&entry, 1, 100);
    if (ready <= 0) continue;
    uint64_t one = 0;
    // A semaphore eventfd hands out one count per read, so each wake-up matches one queued
    // request.
    if (read(state->request_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) continue;
    uint32_t index = index_queue_pop(&state->requests);
    // Close writes a count without queueing a request; the empty queue leads back to the stop
    // check.
    if (index == kNoSlot) continue;
    ReadSlot* slot = &state->slots[index];
    // Checked once, before the first pread, so a read already under way runs to its end. Sequences
    // start at 1 and cancel_through at 0, so nothing counts as cancelled at first.
    if (slot->sequence <= state->cancel_through.load(std::memory_order_acquire)) {
      slot->error = kErrorOperationAborted;
    } else {
      slot->error = read_whole(state->file, slot);
    }
    // Pushed before the eventfd is signalled, so the owner finds an entry for each count it takes.
    // From here on the slot belongs to the owner.
    index_queue_push(&state->completions, index);
    uint64_t signal = 1;
    while (write(state->done_fd, &signal, sizeof(signal)) < 0 && errno == EINTR) {
    }
  }
}

// Serves first submissions and continuations alike, since it works from slot->done: with 1024 of
// 4096 bytes delivered it asks for 3072 more at offset + 1024.
uint32_t uring_submit_read(CompletionPortState* state, int fd, uint32_t index) {
  ReadSlot* slot = &state->slots[index];
  io_uring_sqe* sqe = io_uring_get_sqe(&state->ring);
  if (sqe == nullptr) {
    // The submission queue is full; submitting hands its entries to the kernel and makes room for
    // one more try.
    io_uring_submit(&state->ring);
    sqe = io_uring_get_sqe(&state->ring);
    if (sqe == nullptr) return kErrorNotEnoughMemory;
  }
  io_uring_prep_read(sqe, fd, slot->buffer + slot->done, slot->length - slot->done, slot->offset + slot->done);
  io_uring_sqe_set_data64(sqe, index);
  int submitted = io_uring_submit(&state->ring);
  if (submitted < 0) return status_from_errno(-submitted);
  return 0;
}

// Copies the result out before the index returns to the stack, because the next read may reuse
// that slot at once.
void finish_slot(CompletionPort* port, uint32_t index, Completion* out) {
  CompletionPortState* state = port->state;
  ReadSlot* slot = &state->slots[index];
  out->context = slot->context;
  out->bytes = slot->done;
  out->error = slot->error;
  state->free_slots[state->free_count++] = index;
  --port->in_flight;
}

// One step of the io_uring backend: true when a completion was produced.
bool uring_reap(CompletionPort* port, uint32_t wait_ms, Completion* out, uint32_t* result) {
  CompletionPortState* state = port->state;
  io_uring_cqe* cqe = nullptr;
  int code;
  if (wait_ms == 0) {
    code = io_uring_peek_cqe(&state->ring, &cqe);
  } else {
    __kernel_timespec ts{};
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
    ts.tv_sec = wait_ms / 1000;
    ts.tv_nsec = static_cast<long long>(wait_ms % 1000) * 1000000;
    code = io_uring_wait_cqe_timeout(&state->ring, &cqe, &ts);
  }
  if (code == -EAGAIN || code == -ETIME || code == -EINTR) {
    *result = kWaitTimeout;
    return false;
  }
  if (code < 0) {
    *result = status_from_errno(-code);
    return false;
  }
  // Tag and result are copied before the entry is marked seen, after which the kernel may
  // overwrite it.
  uint64_t tag = io_uring_cqe_get_data64(cqe);
  int res = cqe->res;
  io_uring_cqe_seen(&state->ring, cqe);
  *result = kErrorSuccess;
  if (tag == kCancelTag || tag >= port->capacity) return false;
  uint32_t index = static_cast<uint32_t>(tag);
  ReadSlot* slot = &state->slots[index];
  // A result of 0 matches neither branch: that is the end of the file, and the slot finishes with
  // error 0 and the bytes gathered so far.
  if (res < 0) {
    slot->error = res == -ECANCELED || res == -EINTR ? kErrorOperationAborted : status_from_errno(-res);
  } else if (res > 0) {
    slot->done += static_cast<uint32_t>(res);
    // io_uring may hand back part of a read (a signal, a page-cache miss in
    // the middle); the read goes on from where it stopped.
    if (slot->done < slot->length && !slot->cancelled) {
      uint32_t error = uring_submit_read(state, port->fd, index);
      // The same slot is in flight again, so no completion is reported yet and in_flight stays as
      // it is.
      if (error == 0) return false;
      slot->error = error;
    } else if (slot->done < slot->length) {
      slot->error = kErrorOperationAborted;
    }
  }
  finish_slot(port, index, out);
  return true;
}

}  // namespace

void completion_port_construct(CompletionPort* port) {
  port->state = nullptr;
  port->pages = PageBlock{nullptr, 0, 0};
  port->fd = -1;
  port->capacity = 0;
  port->in_flight = 0;
  port->backend = static_cast<uint8_t>(CompletionBackend::None);
}

bool completion_port_open(CompletionPort* port, int32_t fd, uint32_t capacity, uint32_t* os_error) {
  *os_error = 0;
  if (port->state != nullptr || capacity == 0 || capacity > kMaxCapacity) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  uint32_t queue_size = round_up_pow2(capacity);
  // The state is followed by the slots, two index arrays of `capacity` entries and two queues of
  // `queue_size`. The 64 covers rounding the state's size up, and the 256 is slack. The uint64_t
  // factors keep the products in 64 bits.
  uint64_t bytes = sizeof(CompletionPortState) + 64 + uint64_t{capacity} * sizeof(ReadSlot) +
                   uint64_t{capacity} * 2 * sizeof(uint32_t) + uint64_t{queue_size} * 2 * sizeof(uint32_t) + 256;
  PageBlock pages{};
  if (!memory_reserve_commit(bytes, &pages, os_error)) return false;
  auto* base = static_cast<uint8_t*>(pages.address);
  // Value-initialisation zeroes the queue positions, the stop flag and cancel_through, which are
  // not set again below.
  auto* state = new (base) CompletionPortState();
  uint8_t* cursor = base + ((sizeof(CompletionPortState) + 63) & ~uint64_t{63});
  state->slots = reinterpret_cast<ReadSlot*>(cursor);
  cursor += uint64_t{capacity} * sizeof(ReadSlot);
  state->free_slots = reinterpret_cast<uint32_t*>(cursor);
  cursor += uint64_t{capacity} * sizeof(uint32_t);
  state->injected = reinterpret_cast<uint32_t*>(cursor);
  cursor += uint64_t{capacity} * sizeof(uint32_t);
  state->requests.entries = reinterpret_cast<uint32_t*>(cursor);
  cursor += uint64_t{queue_size} * sizeof(uint32_t);
  state->completions.entries = reinterpret_cast<uint32_t*>(cursor);
  state->requests.mask = queue_size - 1;
  state->completions.mask = queue_size - 1;
  // Filled in descending order so that slot 0 is popped first: capacity 4 gives 3, 2, 1, 0.
  for (uint32_t i = 0; i < capacity; ++i) state->free_slots[i] = capacity - 1 - i;
  state->free_count = capacity;
  state->injected_count = 0;
  state->next_sequence = 0;
  state->ring_ready = 0;
  state->request_fd = -1;
  state->done_fd = -1;
  state->file = fd;
  thread_construct(&state->thread);

  port->state = state;
  port->pages = pages;
  port->fd = fd;
  port->capacity = capacity;
  port->in_flight = 0;

  if (!g_refuse_uring.load(std::memory_order_relaxed)) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE;
    // At least one completion entry per read that can be in flight, rounded up to a power of two;
    // capacity 100 gives 128.
    params.cq_entries = round_up_pow2(capacity < 2 ? 2 : capacity);
    // The submission queue can be smaller than the capacity because each read is submitted as soon
    // as it is prepared.
    uint32_t sq_entries = queue_size < 64 ? queue_size : 64;
    if (io_uring_queue_init_params(sq_entries, &state->ring, &params) == 0) {
      state->ring_ready = 1;
      port->backend = static_cast<uint8_t>(CompletionBackend::Uring);
      return true;
    }
  }

  state->request_fd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  // Non-blocking, unlike request_fd, so the owner's read cannot stall completion_port_take.
  state->done_fd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE | EFD_NONBLOCK);
  uint32_t error = 0;
  if (state->request_fd < 0 || state->done_fd < 0) {
    error = status_from_errno(errno);
  } else if (!thread_start(&state->thread, "velio aio", reader_thread_main, state, &error)) {
    // Makes sure a refused thread start is reported as a failure even when it left no code.
    if (error == 0) error = kErrorGenFailure;
  }
  if (error != 0) {
    if (state->request_fd >= 0) close(state->request_fd);
    if (state->done_fd >= 0) close(state->done_fd);
    state->~CompletionPortState();
    uint32_t ignored = 0;
    memory_release(&pages, &ignored);
    // Puts the record back to closed, since its fields were filled in before the backend was
    // tried.
    completion_port_construct(port);
    *os_error = error;
    return false;
  }
  port->backend = static_cast<uint8_t>(CompletionBackend::ReaderThread);
  return true;
}

bool completion_port_read(CompletionPort* port, uint64_t offset, void* buffer, uint32_t length, uint64_t context,
                          uint32_t* os_error) {
  *os_error = 0;
  CompletionPortState* state = port->state;
  if (state == nullptr) {
    *os_error = kErrorInvalidHandle;
    return false;
  }
  if (state->free_count == 0) {
    *os_error = kErrorNotEnoughMemory;
    return false;
  }
  // The index is only peeked at; free_count drops once the read is accepted, so a refused
  // submission leaves the stack unchanged.
  uint32_t index = state->free_slots[state->free_count - 1];
  ReadSlot* slot = &state->slots[index];
  slot->context = context;
  slot->buffer = static_cast<uint8_t*>(buffer);
  slot->offset = offset;
  slot->sequence = ++state->next_sequence;
  slot->length = length;
  slot->done = 0;
  slot->error = 0;
  slot->cancelled = 0;

  uint32_t injected = g_injected_failures.load(std::memory_order_relaxed);
  // Claims one injected failure. A failed exchange reloads `injected`, so threads using different
  // ports cannot claim the same one or take the count below zero.
  while (injected > 0 &&
         !g_injected_failures.compare_exchange_weak(injected, injected - 1, std::memory_order_relaxed)) {
  }
  if (injected > 0) {
    slot->error = g_injected_error.load(std::memory_order_relaxed);
    --state->free_count;
    ++port->in_flight;
    // The read never reaches a backend, but it holds a slot and counts as in flight until
    // completion_port_take delivers it.
    state->injected[state->injected_count++] = index;
    return true;
  }

  if (port->backend == static_cast<uint8_t>(CompletionBackend::Uring)) {
    uint32_t error = uring_submit_read(state, port->fd, index);
    if (error != 0) {
      *os_error = error;
      return false;
    }
  } else {
    // The slot must be fully written by now: the push hands it to the reader thread, and the
    // eventfd count then wakes that thread.
    index_queue_push(&state->requests, index);
    uint64_t one = 1;
    while (write(state->request_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  --state->free_count;
  ++port->in_flight;
  return true;
}

uint32_t completion_port_take(CompletionPort* port, uint32_t wait_ms, Completion* out) {
  *out = Completion{0, 0, 0};
  CompletionPortState* state = port->state;
  if (state == nullptr) return kErrorInvalidHandle;
  // Injected failures come out ahead of backend completions, oldest first; the memmove keeps their
  // order.
  if (state->injected_count > 0) {
    uint32_t index = state->injected[0];
    --state->injected_count;
    std::memmove(state->injected, state->injected + 1, state->injected_count * sizeof(uint32_t));
    finish_slot(port, index, out);
    return kErrorSuccess;
  }
  int64_t deadline = clock_now_100ns() + int64_t{wait_ms} * 10000;
  for (;;) {
    int64_t left_100ns = deadline - clock_now_100ns();
    // Rounds up so that the wait does not shrink to 0 before the deadline: 15,000 units of 100 ns
    // become 2 ms. With wait_ms 0 the backend is still looked at once.
    uint32_t left_ms = left_100ns <= 0 ? 0 : static_cast<uint32_t>((left_100ns + 9999) / 10000);
    if (port->backend == static_cast<uint8_t>(CompletionBackend::Uring)) {
      uint32_t result = 0;
      if (uring_reap(port, left_ms, out, &result)) return kErrorSuccess;
      if (result != kErrorSuccess) return result;
      // A cancel's own answer or a continued read: look again within the wait.
      continue;
    }
    pollfd entry{state->done_fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left_ms));
    // An interrupted poll is no failure; the loop goes round again with whatever time is left.
    if (ready < 0 && errno != EINTR) return status_from_errno(errno);
    uint64_t one = 0;
    if (ready > 0 && read(state->done_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
      uint32_t index = index_queue_pop(&state->completions);
      if (index != kNoSlot) {
        finish_slot(port, index, out);
        return kErrorSuccess;
      }
    }
    if (left_ms == 0) return kWaitTimeout;
  }
}

uint32_t completion_port_cancel_all(CompletionPort* port) {
  CompletionPortState* state = port->state;
  // Injected reads have no backend work to cancel, so a port holding nothing else answers
  // kErrorNotFound.
  if (state == nullptr || port->in_flight == state->injected_count) return kErrorNotFound;
  // Marks free slots too, which is harmless because completion_port_read clears the flag when it
  // takes a slot.
  for (uint32_t i = 0; i < port->capacity; ++i) state->slots[i].cancelled = 1;
  if (port->backend == static_cast<uint8_t>(CompletionBackend::Uring)) {
    io_uring_sqe* sqe = io_uring_get_sqe(&state->ring);
    if (sqe == nullptr) {
      io_uring_submit(&state->ring);
      sqe = io_uring_get_sqe(&state->ring);
    }
    if (sqe != nullptr) {
      io_uring_prep_cancel_fd(sqe, port->fd, IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data64(sqe, kCancelTag);
      io_uring_submit(&state->ring);
    }
  } else {
    // Covers every read started so far; later ones get higher sequences and are not affected.
    state->cancel_through.store(state->next_sequence, std::memory_order_release);
  }
  return 0;
}

bool completion_port_close(CompletionPort* port, uint32_t timeout_ms) {
  CompletionPortState* state = port->state;
  if (state == nullptr) return true;
  if (port->in_flight > 0) completion_port_cancel_all(port);
  int64_t deadline = clock_now_100ns() + int64_t{timeout_ms} * 10000;
  while (port->in_flight > 0) {
    int64_t left = deadline - clock_now_100ns();
    if (left <= 0) break;
    Completion ignored{};
    // Rounded up so that a remainder below 1 ms still waits. Each take is capped at 100 ms, and a
    // time-out just leads back to the deadline check.
    uint32_t wait = static_cast<uint32_t>(left / 10000) + 1;
    uint32_t result = completion_port_take(port, wait > 100 ? 100 : wait, &ignored);
    if (result != kErrorSuccess && result != kWaitTimeout) break;
  }
  bool drained = port->in_flight == 0;
  if (port->backend == static_cast<uint8_t>(CompletionBackend::Uring)) {
    // The ring is torn down only when no read is left; otherwise ring and pages both stay alive.
    if (drained) io_uring_queue_exit(&state->ring);
  } else {
    // Comes after draining, because the thread leaves its loop on this flag without serving
    // requests still queued.
    state->stop.store(1, std::memory_order_release);
    uint64_t one = 1;
    while (write(state->request_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    // The thread wakes every 100 ms; a pread it is inside ends on its own.
    bool joined = thread_join(&state->thread, timeout_ms < 1000 ? 1000 : timeout_ms);
    // An unjoined thread may still use the state and both eventfds, so they are kept even if every
    // completion was taken.
    drained = drained && joined;
    if (joined) {
      close(state->request_fd);
      close(state->done_fd);
    }
  }
  if (drained) {
    state->~CompletionPortState();
    uint32_t ignored = 0;
    memory_release(&port->pages, &ignored);
  }
  completion_port_construct(port);
  return drained;
}

bool completion_port_available(uint32_t* os_error) {
  *os_error = 0;
  // A trial port with one slot. No read is started, so the descriptor -1 is never read from.
  CompletionPort port;
  completion_port_construct(&port);
  if (!completion_port_open(&port, -1, 1, os_error)) return false;
  Completion completion{};
  uint32_t result = completion_port_take(&port, 0, &completion);
  completion_port_close(&port, 1000);
  if (result == kWaitTimeout) return true;
  *os_error = result == kErrorSuccess ? 0 : result;
  return false;
}

// Looked at only while a port opens; ports already open keep their backend.
void completion_port_refuse_uring(bool refuse) { g_refuse_uring.store(refuse, std::memory_order_relaxed); }

// Replaces any count still pending rather than adding to it; a count of 0 turns injection off.
void completion_port_inject_read_errors(uint32_t count, uint32_t error) {
  g_injected_error.store(error, std::memory_order_relaxed);
  g_injected_failures.store(count, std::memory_order_relaxed);
}

}  // namespace media::platform
