// Futex waits without the kernel.
//
// Code compiled into programs and into libstdc++ waits on futexes through
// syscall(SYS_futex, ...): std::atomic::wait, std::counting_semaphore,
// std::latch, std::barrier, std::future. With every loomkit thread on one
// kernel thread, a wait in the kernel would stall them all, and the thread
// that would wake it could never run. syscall() is therefore interposed:
// the futex wait and wake operations park and unpark loomkit threads on
// queues keyed by address (address_waits.h); the calls that name a thread by
// its id are served as their namesakes are (thread_id_calls.h); every other
// system call, and every other futex operation, goes to the kernel. The futex
// calls that code makes with its own syscall instruction (libgomp's) come here
// too, trapped by the kernel (raw_calls.cpp).
//
// A futex without FUTEX_PRIVATE_FLAG may be shared with another process: its
// waiter waits as a process-shared object's does (pshared_wait.h), parked
// here and woken by a FUTEX_WAKE from any process, and a wake reaches this
// process's waiters at once and, through the kernel, those of the others.

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/address_waits.h"
#include "services/cancel_point.h"
#include "services/futex.h"
#include "services/pshared_wait.h"
#include "services/thread_id_calls.h"

using namespace loomkit;

namespace {

long fail(int error) { return -error; }

// A handler interrupts the wait: with SA_RESTART an untimed wait starts
// again (looking at the word afresh), otherwise, and always for a timed one,
// EINTR, as the kernel does.
long futex_wait(std::uint32_t* addr, std::uint32_t expected, std::int64_t deadline,
                std::uint32_t bitset, bool shared) {
  if (bitset == 0) return fail(EINVAL);
  schedule_point();  // before the look at the word
  for (;;) {
    if (__atomic_load_n(addr, __ATOMIC_SEQ_CST) != expected) return fail(EAGAIN);
    if (deadline != no_deadline && deadline <= monotonic_ns()) return fail(ETIMEDOUT);
    Thread* self = current;
    self->futex_bitset = bitset;
    Wake w = shared ? shared_wait(addr, addr, expected, deadline, WaitKind::futex)
                    : park(&address_queue(addr), WaitKind::futex, addr, deadline);
    if (w == Wake::unparked) return 0;
    if (w == Wake::deadline) return fail(ETIMEDOUT);
    if (deadline != no_deadline || !self->wake_restart) return fail(EINTR);
  }
}

long futex_wake(const std::uint32_t* addr, long count, std::uint32_t bitset, bool shared) {
  if (bitset == 0) return fail(EINVAL);
  long woken = unpark_waiters_of(addr, count, [bitset](const Thread* t) {
    return t->wait_kind == WaitKind::futex && (t->futex_bitset & bitset);
  });
  // Waiters of other processes wait in the kernel (this process's own, on
  // the ring, are woken above; a kernel wake that reaches one of them goes
  // on to another waiter: pshared_wait.cpp).
  if (shared && woken < count) {
    long r = raw_syscall(SYS_futex, addr, FUTEX_WAKE_BITSET, count - woken, 0, 0, bitset);
    if (r > 0) woken += r;
  }
  safe_point();  // a waiter that outranks us runs first
  return woken;
}

using syscall_fn = long (*)(long, ...);

long kernel(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  static syscall_fn real = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
  if (!real) fatal("cannot find the C library's syscall");
  return real(number, a1, a2, a3, a4, a5, a6);
}

}  // namespace

long loomkit::serve_futex(std::uint32_t* addr, int op, std::uint32_t value,
                          const timespec* timeout, std::uint32_t bitset) {
  bool shared = !(op & FUTEX_PRIVATE_FLAG);
  switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:  // a relative time-out, on the monotonic clock
      if (timeout && (!valid_timespec(timeout) || timeout->tv_sec < 0)) return fail(EINVAL);
      return futex_wait(addr, value, timeout ? deadline_after(*timeout) : no_deadline,
                        FUTEX_BITSET_MATCH_ANY, shared);
    case FUTEX_WAIT_BITSET: {  // an absolute time-out
      if (timeout && !valid_timespec(timeout)) return fail(EINVAL);
      clockid_t clock = (op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
      return futex_wait(addr, value, timeout ? deadline_from_absolute(clock, *timeout) : no_deadline,
                        bitset, shared);
    }
    case FUTEX_WAKE:
      return futex_wake(addr, static_cast<int>(value), FUTEX_BITSET_MATCH_ANY, shared);
    case FUTEX_WAKE_BITSET:
      return futex_wake(addr, static_cast<int>(value), bitset, shared);
    default:
      return futex_not_served;
  }
}

// Reads six arguments whatever the caller passed, as the C library's own
// syscall does; AddressSanitizer would take the unpassed ones for a stack
// overflow.
extern "C" LOOMKIT_EXPORT __attribute__((no_sanitize_address)) long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& x : a) x = va_arg(args, long);
  va_end(args);
  if (number != SYS_futex) {
    long result;
    if (serve_thread_id_call(number, a, &result)) return result;
    return kernel(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }

  long r = serve_futex(reinterpret_cast<std::uint32_t*>(a[0]), static_cast<int>(a[1]),
                       static_cast<std::uint32_t>(a[2]), reinterpret_cast<const timespec*>(a[3]),
                       static_cast<std::uint32_t>(a[5]));
  if (r == futex_not_served) return kernel(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  return as_libc(r);
}
