// What every interposed blocking call shares: try first, park only if the
// call would block.
//
// A call is first made in a form that cannot block (RWF_NOWAIT,
// MSG_DONTWAIT, a zero time-out) and only when that says "would block" does
// the caller park in the I/O engine, then try again. The descriptor's flags
// are never changed; one the program itself made non-blocking keeps
// returning EAGAIN at once. When no other thread could run meanwhile (or the
// process is ending) the call goes to the kernel as it is: blocking the
// process then blocks nobody else.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "arch/raw_syscall.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/cancel_point.h"
#include "services/io/engine.h"
#include "services/signals/delivery.h"

namespace loomkit {

// Whether the caller should make its call in the kernel, blocking as it is.
// With nobody else to run the tick has no work, and stopping it first keeps
// it from interrupting the call. Not while the caller blocks a signal that
// another thread would take: the kernel would hold such a signal back for
// the whole call, and only the tick fetches it (held_wanted).
inline bool block_in_kernel() {
  if (LOOMKIT_UNLIKELY(vfork_child)) return true;
  if (others_may_run() || held_wanted) return false;
  if (LOOMKIT_UNLIKELY(ticking)) stop_ticking();
  return true;
}

// The tick again after a call that stopped it, if the others need it: inside
// a signal handler they could not run during the call (others_may_run), but
// their deadlines and time slices go on once it returns.
inline void tick_again_if_needed() {
  if (LOOMKIT_UNLIKELY(!ticking) && !vfork_child &&
      (has_timed_waits() || held_wanted || (!run_queue.empty() && preemption_on())))
    arm_ticks();
}

// The result of a call made in the kernel as it is (block_in_kernel), once
// the handlers of the signals that came during it have run. Such a signal
// finds loomkit's code interrupted and waits for a safe point; the kernel
// would have run its handler before the call returned, so this is where it
// runs (a program that loops on EINTR until its handler has written to a
// pipe or set a flag would otherwise wait for ever).
inline long after_kernel_call(long r) {
  tick_again_if_needed();
  safe_point();
  return r;
}

// The events `fd` has now (a poll with a zero time-out), or -errno. Even
// that poll is cut short by a signal that is pending as it starts (EINTR):
// it is asked again.
inline long poll_now(int fd, short events) {
  pollfd p{fd, events, 0};
  long r;
  do r = raw_syscall(SYS_poll, reinterpret_cast<long>(&p), 1, 0);
  while (r == -EINTR);
  return r < 0 ? r : p.revents;
}

// Reads the program's memory without faulting on a bad pointer.
inline bool copy_in(void* to, const void* from, std::size_t n) {
  iovec local{to, n};
  iovec remote{const_cast<void*>(from), n};
  long pid = raw_syscall(SYS_getpid);
  return raw_syscall(SYS_process_vm_readv, pid, reinterpret_cast<long>(&local), 1,
                     reinterpret_cast<long>(&remote), 1, 0) == static_cast<long>(n);
}

// The program's own O_NONBLOCK.
inline bool descriptor_nonblocking(int fd) {
  long flags = raw_syscall(SYS_fcntl, fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

// SO_RCVTIMEO / SO_SNDTIMEO as a deadline from now; none for a descriptor
// that is not a socket or has no time-out. Known absences are remembered
// per descriptor number (a socket only gets a time-out through setsockopt,
// or comes with one through dup, accept or SCM_RIGHTS: loomkit's versions of
// those forget what was known), so that a park costs no lookup. Forgetting
// a descriptor forgets its O_DIRECT too (direct_io.h).
std::int64_t socket_deadline(int fd, int option);
void forget_descriptor(int fd);
void forget_all_descriptors();

inline bool would_block(long r) { return r == -EAGAIN || r == -EWOULDBLOCK; }

// What a wake-up from a park means for the call that parked: 0 to try again,
// or the call's result (-errno). `deadline`: the socket time-out that bounds
// the call, if any. A signal lets a pending cancel act first.
inline long wake_result(IoWake why, std::int64_t deadline) {
  switch (why) {
    case IoWake::ready:
    case IoWake::retry:
      return 0;
    case IoWake::timed_out:
      return -EAGAIN;
    case IoWake::closed:
      return -EBADF;
    case IoWake::restart:
      // Socket calls with a time-out are not restarted (signal(7)).
      test_cancel();
      return deadline == no_deadline ? 0 : -EINTR;
    case IoWake::interrupted:
      break;
  }
  test_cancel();
  return -EINTR;
}

// Parks until `fd` has `events`, for a call whose non-blocking attempt said
// it would block. Returns 0 to try again, or the call's result (-errno).
// `timeout_option`: the socket option that bounds the call, or 0. `fd` is
// the call's own variable: when another thread closes the descriptor, it
// becomes a duplicate of it (the same open file), which the call's attempts
// then use and which is closed when the wait ends.
struct RetryWait {
  int& fd;
  short events;
  WaitKind kind;
  int timeout_option;
  bool first = true;
  std::int64_t deadline = no_deadline;
  int own = -1;  // the duplicate

  RetryWait(int& call_fd, short ev, WaitKind k, int option)
      : fd(call_fd), events(ev), kind(k), timeout_option(option) {}
  RetryWait(const RetryWait&) = delete;
  RetryWait& operator=(const RetryWait&) = delete;
  ~RetryWait() {
    if (own >= 0) raw_syscall(SYS_close, own);
  }

  long wait() {
    if (first) {
      first = false;
      if (descriptor_nonblocking(fd)) return -EAGAIN;
      if (timeout_option) deadline = socket_deadline(fd, timeout_option);
    }
    IoWake why = wait_for_fd(fd, events, deadline, kind, own < 0 ? &own : nullptr);
    if (own >= 0) fd = own;
    // A cancel unwinds past the destructor (loomkit's frames have no
    // cleanups): the duplicate goes first.
    if (own >= 0 && why != IoWake::ready && cancel_due()) {
      raw_syscall(SYS_close, own);
      own = -1;
    }
    return wake_result(why, deadline);
  }
};

// The attempt loop: `first` is the result of the first attempt, `attempt()`
// makes the non-blocking form again and returns the kernel's result; the
// loop parks while it would block. A zero time-out can fail with EINTR
// when a tick lands in it: that attempt is simply made again.
template <class Attempt>
long park_until_done(RetryWait& waiter, long first, Attempt attempt) {
  for (long r = first;; r = attempt()) {
    if (r == -EINTR) continue;
    if (!would_block(r)) return r;
    long w = waiter.wait();
    if (w != 0) return w;
  }
}

// The transfer itself on the ring, once its non-blocking attempt said it
// would block: the ring waits for the descriptor and completes the transfer.
// The ring would wait on a descriptor the program made non-blocking too:
// the caller has made sure it is not one (descriptor_nonblocking). A
// time-out, a close, a cancel or a signal cancels it; a result the kernel
// produced before the cancel stands.
inline long transfer_on_ring(PrepareSqe prepare, const void* arg, int fd, WaitKind kind, int timeout_option) {
  std::int64_t deadline = timeout_option ? socket_deadline(fd, timeout_option) : no_deadline;
  for (;;) {
    IoWake why = IoWake::ready;
    long r = ring_run(prepare, arg, kind, deadline, &why, fd);
    if (why == IoWake::ready || r != -ECANCELED) return r;
    if (long w = wake_result(why, deadline); w != 0) return w;
  }
}

// A cursor over the program's iovecs, for writes that go on after a partial
// transfer. Each attempt passes at most `window` segments.
struct WriteCursor {
  static constexpr int window = 32;
  const iovec* iov;
  int count;
  std::size_t skip = 0;  // bytes of iov[0] already written
  iovec part[window] = {};

  int fill() {
    int n = count < window ? count : window;
    std::memcpy(part, iov, static_cast<std::size_t>(n) * sizeof(iovec));
    part[0].iov_base = static_cast<char*>(part[0].iov_base) + skip;
    part[0].iov_len -= skip;
    return n;
  }
  void advance(std::size_t n) {
    while (count > 0 && n >= iov[0].iov_len - skip) {
      n -= iov[0].iov_len - skip;
      skip = 0;
      ++iov;
      --count;
    }
    skip += n;
    // Segments of length zero at the end count as written.
    while (count > 0 && iov[0].iov_len == skip) {
      skip = 0;
      ++iov;
      --count;
    }
  }
};

}  // namespace loomkit
