// poll, select and epoll_wait, and their forms with a signal mask, parking
// only their caller.
//
// Each is first made with a zero time-out: the kernel itself checks the
// arguments and gives the answer whenever one is ready at once. Otherwise the
// caller parks in the engine on the same descriptors (an epoll descriptor is
// itself pollable) until one is ready or the time-out passes, and the call
// is made again with a zero time-out for the kernel's own answer. A zero
// time-out never parks. None of these is restarted after a signal
// (signal(7)). The forms with a signal mask set the caller's mask for the
// length of the wait.

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/uio.h>

#include <cstdlib>

#include "base/export.h"
#include "posix/io/io_call.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// The caller's signal mask for the length of a wait.
struct MaskDuringWait {
  sigset_t old;
  bool set = false;
  explicit MaskDuringWait(const sigset_t* mask) {
    if (mask) set = pthread_sigmask(SIG_SETMASK, mask, &old) == 0;
  }
  ~MaskDuringWait() {
    if (set) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// Zero time-out attempts can fail with EINTR when a tick lands in them.
template <class Call>
long at_once(Call call) {
  long r;
  do r = call();
  while (r == -EINTR);
  return r;
}

// Parks on `fds` until one is ready, then asks the kernel again; gives up
// at the deadline with the kernel's last answer. A wake the kernel's answer
// does not bear out goes to `spurious` (select prunes what it ignores).
template <class Call>
long wait_then_ask(pollfd* fds, unsigned& count, std::int64_t deadline, Call ask,
                   bool prune_invalid = false) {
  for (;;) {
    switch (wait_for_events(fds, count, deadline, WaitKind::poll)) {
      case IoWake::ready:
      case IoWake::retry:
      case IoWake::closed:  // the kernel's answer names the closed descriptor
        break;
      case IoWake::timed_out:
        return at_once(ask);
      case IoWake::restart:
      case IoWake::interrupted:
        test_cancel();
        return -EINTR;
    }
    long r = at_once(ask);
    if (r != 0) return r;
    if (deadline != no_deadline && monotonic_ns() >= deadline) return 0;
    if (prune_invalid) {
      // Descriptors past the process's table are ignored by select; the
      // engine sees them as invalid and would wake at once, again and again.
      raw_syscall(SYS_poll, reinterpret_cast<long>(fds), count, 0);
      unsigned kept = 0;
      for (unsigned i = 0; i < count; ++i)
        if (!(fds[i].revents & POLLNVAL)) fds[kept++] = fds[i];
      count = kept;
    }
  }
}

long poll_for(pollfd* fds, nfds_t n, std::int64_t deadline, bool zero_timeout) {
  schedule_point();
  auto ask = [&] { return raw_syscall(SYS_poll, reinterpret_cast<long>(fds), static_cast<long>(n), 0); };
  long r = at_once(ask);
  if (r != 0 || zero_timeout) return r;
  unsigned count = static_cast<unsigned>(n);
  return wait_then_ask(fds, count, deadline, ask);
}

std::int64_t deadline_of(const timespec& ts) { return deadline_after(ts); }

// select's sets, kept so that each attempt starts from the program's own.
struct SelectSets {
  static constexpr std::size_t inline_words = 16;  // FD_SETSIZE descriptors
  fd_set* sets[3];
  std::size_t words;
  unsigned long inline_copy[3][inline_words];
  unsigned long* copy[3] = {};
  pollfd inline_fds[64];
  pollfd* fds = inline_fds;
  unsigned count = 0;
  bool heap = false;

  SelectSets(int nfds, fd_set* r, fd_set* w, fd_set* e)
      : sets{r, w, e}, words((static_cast<std::size_t>(nfds) + 63) / 64) {}
  ~SelectSets() {
    if (heap) {
      for (auto c : copy) std::free(c);
      if (fds != inline_fds) std::free(fds);
    }
  }

  // False when a set cannot be read (the kernel then gives its error).
  bool keep() {
    heap = words > inline_words;
    for (int i = 0; i < 3; ++i) {
      if (!sets[i]) continue;
      copy[i] = heap ? static_cast<unsigned long*>(std::calloc(words, sizeof(long))) : inline_copy[i];
      if (!copy[i] || !copy_in(copy[i], sets[i], words * sizeof(long))) return false;
    }
    return true;
  }
  void restore() {
    for (int i = 0; i < 3; ++i)
      if (sets[i]) std::memcpy(sets[i], copy[i], words * sizeof(long));
  }
  bool gather(int nfds) {
    std::size_t wanted = 0;
    for (int fd = 0; fd < nfds; ++fd)
      wanted += events_of(fd) != 0;
    if (wanted > sizeof inline_fds / sizeof *inline_fds) {
      fds = static_cast<pollfd*>(std::malloc(wanted * sizeof(pollfd)));
      if (!fds) return false;
      heap = true;
    }
    for (int fd = 0; fd < nfds; ++fd)
      if (short ev = events_of(fd)) fds[count++] = {fd, ev, 0};
    return true;
  }

 private:
  bool has(int i, int fd) const {
    return copy[i] && (copy[i][fd / 64] >> (fd % 64) & 1);
  }
  short events_of(int fd) const {
    return static_cast<short>((has(0, fd) ? POLLIN : 0) | (has(1, fd) ? POLLOUT : 0) |
                              (has(2, fd) ? POLLPRI : 0));
  }
};

long select_for(int nfds, fd_set* r, fd_set* w, fd_set* e, std::int64_t deadline, bool zero_timeout,
                bool& waited) {
  schedule_point();
  auto ask_now = [&] {
    timeval zero{0, 0};
    return raw_syscall(SYS_select, nfds, reinterpret_cast<long>(r), reinterpret_cast<long>(w),
                       reinterpret_cast<long>(e), reinterpret_cast<long>(&zero));
  };
  SelectSets sets(nfds < 0 ? 0 : nfds, r, w, e);
  if (nfds < 0 || !sets.keep()) return at_once(ask_now);  // the kernel's own error
  auto ask = [&] {
    sets.restore();
    return ask_now();
  };
  long first = at_once(ask);
  if (first != 0 || zero_timeout) return first;
  if (!sets.gather(nfds)) return -ENOMEM;
  waited = true;
  return wait_then_ask(sets.fds, sets.count, deadline, ask, true);
}

long epoll_for(int epfd, epoll_event* events, int max, std::int64_t deadline, bool zero_timeout) {
  schedule_point();
  auto ask = [&] {
    return raw_syscall(SYS_epoll_wait, epfd, reinterpret_cast<long>(events), max, 0);
  };
  long r = at_once(ask);
  if (r != 0 || zero_timeout) return r;
  pollfd p{epfd, POLLIN, 0};
  unsigned one = 1;
  return wait_then_ask(&p, one, deadline, ask);
}

std::int64_t deadline_ms(int timeout) {
  return timeout < 0 ? no_deadline : deadline_after(timespec{timeout / 1000, (timeout % 1000) * 1'000'000L});
}

// A time-out given as a timespec: copied in (a bad pointer is the kernel's
// EFAULT), checked as the kernel checks it.
long read_timespec(const timespec* from, timespec& out) {
  if (!copy_in(&out, from, sizeof out)) return -EFAULT;
  if (!valid_timespec(&out) || out.tv_sec < 0) return -EINVAL;
  return 0;
}

bool is_zero(const timespec& ts) { return ts.tv_sec == 0 && ts.tv_nsec == 0; }

}  // namespace

extern "C" {

LOOMKIT_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_poll, reinterpret_cast<long>(fds), static_cast<long>(n), timeout))));
  return static_cast<int>(as_libc(poll_for(fds, n, deadline_ms(timeout), timeout == 0)));
}

LOOMKIT_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_ppoll, reinterpret_cast<long>(fds), static_cast<long>(n),
                                                reinterpret_cast<long>(timeout), reinterpret_cast<long>(mask), 8))));
  timespec t{};
  if (timeout)
    if (long e = read_timespec(timeout, t)) return static_cast<int>(as_libc(e));
  MaskDuringWait masked(mask);
  return static_cast<int>(as_libc(poll_for(fds, n, timeout ? deadline_of(t) : no_deadline, timeout && is_zero(t))));
}

LOOMKIT_EXPORT int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_select, nfds, reinterpret_cast<long>(r), reinterpret_cast<long>(w),
                                                reinterpret_cast<long>(e), reinterpret_cast<long>(timeout)))));
  timespec t{};
  if (timeout) {
    timeval tv;
    if (!copy_in(&tv, timeout, sizeof tv)) return static_cast<int>(as_libc(-EFAULT));
    if (tv.tv_sec < 0 || tv.tv_usec < 0) return static_cast<int>(as_libc(-EINVAL));
    t = {tv.tv_sec + tv.tv_usec / 1'000'000, (tv.tv_usec % 1'000'000) * 1000};
  }
  std::int64_t deadline = timeout ? deadline_of(t) : no_deadline;
  bool waited = false;
  long result = select_for(nfds, r, w, e, deadline, timeout && is_zero(t), waited);
  // Linux's select leaves the time not slept in the time-out.
  if (timeout && waited) {
    std::int64_t left = deadline - monotonic_ns();
    if (left < 0) left = 0;
    *timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<suseconds_t>(left % 1'000'000'000 / 1000)};
  }
  return static_cast<int>(as_libc(result));
}

LOOMKIT_EXPORT int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
                           const sigset_t* mask) {
  test_cancel();
  timespec t{};
  if (block_in_kernel()) {
    // The kernel would write the time left into the time-out; POSIX's is const.
    const timespec* pass = timeout;
    if (timeout) {
      if (!copy_in(&t, timeout, sizeof t)) return static_cast<int>(as_libc(-EFAULT));
      pass = &t;
    }
    struct {
      const sigset_t* set;
      long size;
    } sig{mask, 8};
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_pselect6, nfds, reinterpret_cast<long>(r), reinterpret_cast<long>(w),
                                                reinterpret_cast<long>(e), reinterpret_cast<long>(pass),
                                                reinterpret_cast<long>(&sig)))));
  }
  if (timeout)
    if (long err = read_timespec(timeout, t)) return static_cast<int>(as_libc(err));
  MaskDuringWait masked(mask);
  bool waited = false;
  return static_cast<int>(as_libc(select_for(nfds, r, w, e, timeout ? deadline_of(t) : no_deadline,
                                             timeout && is_zero(t), waited)));
}

LOOMKIT_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_epoll_wait, epfd, reinterpret_cast<long>(events), max, timeout))));
  return static_cast<int>(as_libc(epoll_for(epfd, events, max, deadline_ms(timeout), timeout == 0)));
}

LOOMKIT_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_epoll_pwait, epfd, reinterpret_cast<long>(events), max, timeout,
                                                reinterpret_cast<long>(mask), 8))));
  MaskDuringWait masked(mask);
  return static_cast<int>(as_libc(epoll_for(epfd, events, max, deadline_ms(timeout), timeout == 0)));
}

LOOMKIT_EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                                const sigset_t* mask) {
  test_cancel();
  if (block_in_kernel())
    return static_cast<int>(as_libc(after_kernel_call(raw_syscall(SYS_epoll_pwait2, epfd, reinterpret_cast<long>(events), max,
                                                reinterpret_cast<long>(timeout), reinterpret_cast<long>(mask), 8))));
  timespec t{};
  if (timeout)
    if (long e = read_timespec(timeout, t)) return static_cast<int>(as_libc(e));
  MaskDuringWait masked(mask);
  return static_cast<int>(as_libc(epoll_for(epfd, events, max, timeout ? deadline_of(t) : no_deadline,
                                            timeout && is_zero(t))));
}

LOOMKIT_EXPORT int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fds_len) {
  if (fds_len / sizeof *fds < n) __chk_fail();
  return poll(fds, n, timeout);
}

LOOMKIT_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
                               size_t fds_len) {
  if (fds_len / sizeof *fds < n) __chk_fail();
  return ppoll(fds, n, timeout, mask);
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(poll);
LOOMKIT_DEFINE_INTERNAL(ppoll);
LOOMKIT_DEFINE_INTERNAL(select);
LOOMKIT_DEFINE_INTERNAL(pselect);
LOOMKIT_DEFINE_INTERNAL(epoll_wait);
LOOMKIT_DEFINE_INTERNAL(epoll_pwait);
LOOMKIT_DEFINE_INTERNAL(epoll_pwait2);
