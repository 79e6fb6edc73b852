// io_getevents that parks only its caller.
//
// A kernel AIO context gives no descriptor to wait on (unless each request
// asked for an eventfd, which the program chose, not loomkit), so the wait
// is a poll: the thread sleeps in steps and, after each, reaps what has
// completed with a zero time-out, until min_nr events have come, the
// time-out passes or a handler runs. The context is the address of the
// kernel's completion ring, mapped in the process: while its head equals its
// tail nothing has completed, and a step costs no system call. The steps
// grow from 5 us to 1 ms, so a completion waits at most about that long
// to be seen. With nobody else to run the call is made in the kernel as
// asked.

#include "posix/io/aio_events.h"

#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

#include "arch/raw_syscall.h"
#include "base/time_util.h"
#include "posix/io/io_call.h"
#include "services/sleep.h"

namespace loomkit {

namespace {

// The head of the kernel's completion ring (fs/aio.c), as io_setup maps it.
struct AioRing {
  unsigned id, nr, head, tail, magic, compat_features, incompat_features, header_length;
};
constexpr unsigned aio_ring_magic = 0xa10a10a1;

bool nothing_completed(aio_context_t ctx) {
  auto ring = reinterpret_cast<const AioRing*>(ctx);
  if (__atomic_load_n(&ring->magic, __ATOMIC_RELAXED) != aio_ring_magic) return false;
  return __atomic_load_n(&ring->head, __ATOMIC_RELAXED) == __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

long reap_now(aio_context_t ctx, long min_nr, long nr, io_event* events) {
  timespec zero{0, 0};
  long r;
  do r = raw_syscall(SYS_io_getevents, ctx, min_nr, nr, events, &zero);
  while (r == -EINTR);
  return r;
}

constexpr std::int64_t first_step_ns = 5'000;
constexpr std::int64_t last_step_ns = 1'000'000;

}  // namespace

long wait_aio_events(aio_context_t ctx, long min_nr, long nr, io_event* events, const timespec* timeout) {
  if (block_in_kernel())
    return after_kernel_call(raw_syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout));
  long got = reap_now(ctx, min_nr, nr, events);
  if (got < 0 || got >= min_nr) return got;
  std::int64_t deadline = no_deadline;
  if (timeout) {
    timespec t;
    if (!copy_in(&t, timeout, sizeof t)) return -EFAULT;
    if (!valid_timespec(&t) || t.tv_sec < 0) return -EINVAL;
    deadline = deadline_after(t);
  }
  for (std::int64_t step = first_step_ns;; step = step * 2 < last_step_ns ? step * 2 : last_step_ns) {
    std::int64_t now = monotonic_ns();
    if (deadline != no_deadline && now >= deadline) return got;
    std::int64_t wake = add_saturating(now, step);
    if (sleep_until(wake < deadline ? wake : deadline) == EINTR) return got ? got : -EINTR;
    if (nothing_completed(ctx)) continue;
    long r = reap_now(ctx, min_nr - got, nr - got, events + got);
    if (r < 0) return got ? got : r;
    got += r;
    if (got >= min_nr) return got;
  }
}

}  // namespace loomkit
