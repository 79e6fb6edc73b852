// Futex waits without the kernel.
//
// Code compiled into programs and into libstdc++ waits on futexes through
// syscall(SYS_futex, ...): std::atomic::wait, std::counting_semaphore,
// std::latch, std::barrier, std::future. With every loomkit thread on one
// kernel thread, a wait in the kernel would stall them all, and the thread
// that would wake it could never run. syscall() is therefore interposed:
// the futex wait and wake operations park and unpark loomkit threads on
// queues keyed by address (address_waits.h); every other system call, and every other futex
// operation, goes to the kernel. A futex shared with another process is not
// seen by these queues; loomkit's own process-shared objects wait through
// pshared_wait.cpp instead.

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "base/export.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/address_waits.h"
#include "services/cancel_point.h"

using namespace loomkit;

namespace {

long fail(int error) {
  errno = error;
  return -1;
}

// A handler interrupts the wait: with SA_RESTART an untimed wait starts
// again (looking at the word afresh), otherwise, and always for a timed one,
// EINTR, as the kernel does.
long futex_wait(const std::uint32_t* addr, std::uint32_t expected, std::int64_t deadline,
                std::uint32_t bitset) {
  if (bitset == 0) return fail(EINVAL);
  schedule_point();  // before the look at the word
  for (;;) {
    if (__atomic_load_n(addr, __ATOMIC_SEQ_CST) != expected) return fail(EAGAIN);
    if (deadline != no_deadline && deadline <= monotonic_ns()) return fail(ETIMEDOUT);
    Thread* self = current;
    self->futex_bitset = bitset;
    Wake w = park(&address_queue(addr), WaitKind::futex, addr, deadline);
    if (w == Wake::unparked) return 0;
    if (w == Wake::deadline) return fail(ETIMEDOUT);
    if (deadline != no_deadline || !self->wake_restart) return fail(EINTR);
  }
}

long futex_wake(const std::uint32_t* addr, long count, std::uint32_t bitset) {
  if (bitset == 0) return fail(EINVAL);
  long woken = unpark_waiters_of(addr, count, [bitset](const Thread* t) {
    return t->wait_kind == WaitKind::futex && (t->futex_bitset & bitset);
  });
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

// Reads six arguments whatever the caller passed, as the C library's own
// syscall does; AddressSanitizer would take the unpassed ones for a stack
// overflow.
extern "C" LOOMKIT_EXPORT __attribute__((no_sanitize_address)) long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& x : a) x = va_arg(args, long);
  va_end(args);
  if (number != SYS_futex) return kernel(number, a[0], a[1], a[2], a[3], a[4], a[5]);

  auto addr = reinterpret_cast<const std::uint32_t*>(a[0]);
  int op = static_cast<int>(a[1]);
  auto value = static_cast<std::uint32_t>(a[2]);
  auto timeout = reinterpret_cast<const timespec*>(a[3]);
  auto bitset = static_cast<std::uint32_t>(a[5]);
  switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT: {  // a relative time-out, on the monotonic clock
      if (timeout && (!valid_timespec(timeout) || timeout->tv_sec < 0)) return fail(EINVAL);
      return futex_wait(addr, value, timeout ? deadline_after(*timeout) : no_deadline,
                        FUTEX_BITSET_MATCH_ANY);
    }
    case FUTEX_WAIT_BITSET: {  // an absolute time-out
      if (timeout && !valid_timespec(timeout)) return fail(EINVAL);
      clockid_t clock = (op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
      return futex_wait(addr, value, timeout ? deadline_from_absolute(clock, *timeout) : no_deadline,
                        bitset);
    }
    case FUTEX_WAKE:
      return futex_wake(addr, static_cast<int>(value), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
      return futex_wake(addr, static_cast<int>(value), bitset);
    default:
      return kernel(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
}
