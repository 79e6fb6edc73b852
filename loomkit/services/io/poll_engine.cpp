// The readiness-polling back end: one ppoll over the descriptors of every
// parked thread, at each tick (with a zero time-out) and as the idle wait.
// Regular files are always "ready" to poll, so their reads and writes block
// the process here, as on any poll-based runtime; only the ring runs them in
// the background.

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/check.h"
#include "base/private_memory.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/io/engine.h"

namespace loomkit::io_detail {

namespace {

// The set handed to ppoll, and which waiter each entry belongs to. Grown as
// needed, never shrunk.
pollfd* set = nullptr;
Thread** owners = nullptr;
std::size_t capacity = 0;

std::size_t gather() {
  std::size_t n = 0;
  for (Thread* t = io_waiters.head; t; t = t->next) {
    const IoWait& w = *t->io_wait;
    for (unsigned i = 0; i < w.count; ++i) {
      if (n == capacity) {
        // Not from the program's malloc: this runs in the idle wait and
        // the tick, where loomkit cannot wait for a lock of the program's.
        std::size_t grown = capacity ? capacity * 2 : 64;
        auto s = static_cast<pollfd*>(private_resize(set, capacity * sizeof *set, grown * sizeof *set));
        if (s) set = s;
        auto o = static_cast<Thread**>(private_resize(owners, capacity * sizeof *owners, grown * sizeof *owners));
        if (o) owners = o;
        if (!s || !o) fatal("out of memory for the descriptor set of the I/O wait");
        capacity = grown;
      }
      set[n] = {w.fds[i].fd, w.fds[i].events, 0};
      owners[n++] = t;
    }
  }
  return n;
}

// One ppoll; wakes every waiter with an event. `timeout` null: no limit;
// `mask` (if not null) the signal mask meanwhile.
void poll_waiters(const timespec* timeout, const sigset_t* mask = nullptr) {
  std::size_t n = gather();
  // Straight to the kernel: ppoll itself is one of loomkit's parking calls.
  long ready = raw_syscall(SYS_ppoll, set, n, timeout, mask, 8);
  for (std::size_t i = 0; i < n && ready > 0; ++i) {
    if (set[i].revents) {
      wake_io_waiter(owners[i], IoWake::ready);
      --ready;
    }
  }
}

void arm(IoWait&) {}     // the waiters' queue is the set
void disarm(IoWait&) {}

void check(bool from_tick) {
  // A system call each time: only at ticks, and only for descriptors (the
  // engine also serves the looks of shared_looks.h).
  if (!from_tick || io_waiters.empty()) return;
  timespec zero{0, 0};
  poll_waiters(&zero);
}

void idle(std::int64_t deadline, const sigset_t* mask) {
  timespec wait{};
  const timespec* timeout = nullptr;
  if (deadline != no_deadline) {
    wait = time_left(deadline);
    timeout = &wait;
  }
  poll_waiters(timeout, mask);
}

void forget() {}

}  // namespace

const Backend poll_backend{arm, disarm, check, idle, forget};

}  // namespace loomkit::io_detail
