// The thread control block.
#pragma once

#include <boost/intrusive/set_hook.hpp>
#include <sched.h>
#include <signal.h>
#include <unwind.h>

#include <cstdint>

#include "arch/context.h"
#include "base/check.h"
#include "base/export.h"
#include "core/shared_tls.h"
#include "core/stack_pool.h"

namespace loomkit {

struct ThreadQueue;
struct Mutex;
struct IoWait;
struct HandlerState;

enum class ThreadState : std::uint8_t {
  free,     // in the control-block pool; its handle is stale
  ready,    // in the run queue; may not have run yet (then it has no stack)
  running,  // the one thread on the processor: `current`
  blocked,  // parked: in a wait queue, the deadline set, or both
  ended,    // finished, stack released, waiting to be joined
};

// What a blocked thread waits for, for the deadlock report.
enum class WaitKind : std::uint8_t {
  none, mutex, cond, join, sleep, write, read_lock, write_lock, barrier, semaphore, futex, other,
  stream,   // a stream held by another thread with flockfile
  read,     // a descriptor to read from (read, recv, accept)
  connect,  // a connection to complete
  poll,     // poll, select, epoll_wait: any of several descriptors
  child,    // waitpid and its kin: a child to change state
  file_io,  // a ring operation on a regular file in flight (not interruptible)
  aio,      // aio_suspend: asynchronous requests to complete
  signal,   // sigwait, sigwaitinfo, sigtimedwait
  handler,  // pause, sigsuspend: for a handler to run
  notification,  // the runtime's notifier: for a SIGEV_THREAD notification to fire
};

// What ended a park(): the awaited event (or a cancel), the deadline, or a
// signal whose handler the thread has run since (the wait then returns
// EINTR or starts again, as that wait does on Linux).
enum class Wake : std::uint8_t { unparked, deadline, signal };

// Signals sent to a thread (or to the process) and not yet delivered: one bit
// per signal (bit n-1: signal n) and their siginfo in arrival order. A
// standard signal is pending once at most; real-time ones queue.
struct QueuedSignal;
struct PendingSignals {
  std::uint64_t bits;
  QueuedSignal* head;
  QueuedSignal* tail;
};

// A thread's alternate signal stack (sigaltstack); flags SS_DISABLE: none.
struct AltStack {
  void* base = nullptr;
  std::size_t size = 0;
  int flags = SS_DISABLE;
};

inline constexpr std::int64_t no_deadline = INT64_MAX;

using DeadlineHook = boost::intrusive::set_member_hook<
    boost::intrusive::link_mode<boost::intrusive::normal_link>>;

struct Thread {
  // Link in the one queue the thread is in (run queue or a wait queue).
  Thread* next = nullptr;
  Thread* prev = nullptr;
  ThreadQueue* queue = nullptr;

  // Saved context while the thread is off the processor; null until it has
  // first run, and again once it has ended.
  ctx::fcontext_t context = nullptr;
  Stack stack;
  // The thread pointer of its thread-local storage block (tls_block.h): with
  // a block per thread, null until it first runs and again once it has ended.
  void* tls = nullptr;
  std::size_t stack_size = 0;
  std::size_t guard_size = 0;

  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
  void* result = nullptr;

  // errno and the C++ runtime's state while off the processor, when all
  // threads share one thread-local storage block (shared_tls.h).
  SharedTlsState saved_tls;
  ThreadState state = ThreadState::free;
  bool detached = false;
  // A thread of the runtime's own (the notifier): its end would not end
  // the process, and it is not among the threads that keep it going.
  bool uncounted = false;
  Wake wake = Wake::unparked;
  bool wake_restart = false;  // Wake::signal: the handler asked for SA_RESTART
  // Scheduling (priority.h). `priority` is the level the thread runs and
  // queues at: `base_priority`, raised while it holds a mutex whose
  // protocol lifts its holder.
  std::uint8_t priority = 0;
  std::uint8_t base_priority = 0;
  int policy = SCHED_OTHER;

  WaitKind wait_kind = WaitKind::none;
  const void* wait_object = nullptr;
  int wait_fd = -1;           // the (first) descriptor of an I/O wait
  IoWait* io_wait = nullptr;  // while parked in the I/O engine's readiness wait
  std::uint32_t futex_bitset = 0;  // which wakes a futex waiter answers

  // The mutexes with a protocol (robust, priority inheritance or ceiling)
  // that this thread holds, oldest first (mutex_protocols.cpp). Kept with the
  // control block when it is recycled, like `specific`.
  Mutex** held = nullptr;
  std::uint32_t held_count = 0;
  std::uint32_t held_capacity = 0;

  Thread* joiner = nullptr;  // the thread blocked joining this one

  // Thread-specific data: values by key slot, allocated on first use and
  // kept with the control block when it is recycled.
  struct KeyValue {
    void* value;
    std::uint32_t generation;  // of the key the value was set under
  };
  KeyValue* specific = nullptr;
  std::uint32_t specific_size = 0;

  // Signals (services/signals/masks.cpp, services/signals/delivery.cpp): the mask as the program set
  // it (bit n-1: signal n), the signals waiting for this thread, and its
  // alternate signal stack.
  std::uint64_t signal_mask = 0;
  PendingSignals pending{};
  AltStack alt_stack;
  // In sigwait and its kin: the signals waited for, and where the one taken
  // goes.
  std::uint64_t wait_signals = 0;
  siginfo_t* wait_info = nullptr;
  // While it waits inside its signal handlers, off the processor: their
  // state, on its own stack (services/signals/handlers.cpp).
  HandlerState* handlers_saved = nullptr;
  // Its handlers wait until it has taken back an I/O request the kernel
  // still holds (services/io/engine.h).
  bool handlers_held = false;

  char name[16] = {};  // pthread_setname_np

  // Cancellation (cancel.cpp).
  bool cancel_disabled = false;
  bool cancel_async = false;
  bool cancel_pending = false;
  bool exiting_by_unwind = false;  // unwinding towards its end; no second cancel
  bool handed_unit = false;        // a semaphore post gave this waiter its unit
  bool tls_promised = false;       // counted on a TLS block at its first run (tls_block.cpp)
  void* cleanup_top = nullptr;     // innermost registered C cleanup buffer
  // The exception object of an exit by unwinding. It must outlive the
  // frames it unwinds, so it cannot live on the stack.
  _Unwind_Exception unwind_exception{};

  std::int64_t deadline = no_deadline;  // monotonic ns, while in the deadline set
  // Made when the thread enters the deadline set rather than with the
  // control block: this way the compiler can build a whole control block at
  // compile time, and the initial thread's is whole before any code runs
  // (the first call into loomkit may come from another library's
  // constructor, before loomkit's own have run).
  union {
    char deadline_hook_unmade = 0;
    DeadlineHook deadline_hook;
  };

  // For AddressSanitizer (sanitizer_stacks.h); unused otherwise.
  void* sanitizer_fake_stack = nullptr;

  // Together, the thread's handle and ThreadId (registry.h, id_of below).
  std::uint32_t index = 0;       // slot in the registry
  std::uint32_t generation = 1;  // bumped each time the slot is reused
  // Under a chosen schedule (schedule.h): the thread's number in the order
  // of creation (the initial thread's is 0), and its pct priority.
  std::uint32_t schedule_serial = 0;
  std::uint64_t schedule_rank = 0;

  constexpr Thread() {}
  explicit constexpr Thread(ThreadState initial_state) : state(initial_state) {}
  ~Thread() {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
};

// Who holds a lock: generation and slot + 1, the bits of the thread's handle
// (registry.h).
// Unlike the control block's address, no later thread can have the same one
// (the generation changes whenever the block is recycled). Never below 2^32,
// since generations start at 1: smaller values are free to mean "nobody".
using ThreadId = std::uint64_t;

inline ThreadId id_of(const Thread* t) {
  return (static_cast<ThreadId>(t->generation) << 32) | (t->index + 1u);
}

// The thread on the processor, as the scheduler keeps it. Never null.
extern Thread* current;

}  // namespace loomkit
