// Waiting for signals parks only the caller: sigwait, sigwaitinfo and
// sigtimedwait take a signal of their set (the thread's own pending ones
// first, then the process's, then one the kernel holds, else they park until
// one is routed to them); sigsuspend and pause park until a handler has run
// on the calling thread. loomkit's tick never ends one of these waits.
//
// Inside a signal handler that cannot hand the processor over (invariant 11
// of the scheduler) they wait in the kernel instead.

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/cancel_point.h"
#include "services/signals/actions.h"
#include "services/signals/delivery.h"
#include "services/signals/handlers.h"
#include "services/signals/masks.h"

using namespace loomkit;

namespace {

constexpr std::uint64_t unwaitable =
    (std::uint64_t{1} << (SIGKILL - 1)) | (std::uint64_t{1} << (SIGSTOP - 1));

std::uintptr_t frame_here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Inside a handler that cannot hand over: the kernel's own wait, for as long
// as only loomkit's tick interrupts it.
int wait_in_kernel(std::uint64_t set, siginfo_t* out, std::int64_t deadline) {
  sigset_t kernel_set = to_set(set);
  std::uint64_t handlers_before = handlers_run;
  for (;;) {
    timespec left{};
    timespec* timeout = nullptr;
    if (deadline != no_deadline) {
      left = time_left(deadline);
      timeout = &left;
    }
    long r = raw_syscall(SYS_rt_sigtimedwait, &kernel_set, out, timeout, sizeof(std::uint64_t));
    if (r > 0) return static_cast<int>(r);
    if (r != -EINTR || handlers_run != handlers_before) return static_cast<int>(r);
  }
}

// A signal of `set` (its number), or -EAGAIN when the deadline passed first,
// or -EINTR when a handler for another signal ran.
int wait_for(std::uint64_t set, siginfo_t* info, std::int64_t deadline) {
  ensure_started();
  schedule_point();
  test_cancel();
  Thread* self = current;
  set &= ~tick_bit() & ~unwaitable;
  siginfo_t got{};
  if (take_pending(self, set, &got)) {
    if (info) *info = got;
    return got.si_signo;
  }
  if (deadline != no_deadline && deadline <= monotonic_ns()) return -EAGAIN;
  if (in_handler(frame_here()) && !handlers_may_hand_over()) {
    int r = wait_in_kernel(set, &got, deadline);
    if (r > 0 && info) *info = got;
    return r;
  }
  self->wait_signals = set;
  self->wait_info = &got;
  // Counted before the thread parks, so that a signal routed from now on
  // finds it.
  awaited_signals |= set;
  for (std::uint64_t b = set; b; b &= b - 1)
    if (action_of(lowest_signal(b)).is_default()) wire_signal(lowest_signal(b));
  recheck_held_signals();
  Wake w = park(&signal_waiters, WaitKind::signal, nullptr, deadline);
  self->wait_signals = 0;
  self->wait_info = nullptr;
  recount_awaited();
  test_cancel();
  if (w == Wake::unparked) {
    if (info) *info = got;
    return got.si_signo;
  }
  return w == Wake::deadline ? -EAGAIN : -EINTR;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Waits with `mask` as the thread's mask until a handler has run on it, then
// puts the thread's mask back.
int suspend(std::uint64_t mask) {
  ensure_started();
  test_cancel();
  Thread* self = current;
  std::uint64_t old = self->signal_mask;
  std::uint64_t handlers_before = handlers_run;
  if (in_handler(frame_here()) && !handlers_may_hand_over()) {
    // This handler cannot hand over (invariant 11): the wait is the kernel's.
    // Only a signal from outside the process can end it, as on the host.
    set_thread_mask(self, mask);
    deliver_now(self);
    std::uint64_t k = mask & ~tick_bit();
    while (handlers_run == handlers_before) {
      raw_syscall(SYS_rt_sigsuspend, &k, sizeof k);
      // A signal that came while the kernel held this call waits as an
      // arrival (it found loomkit's code running): its handler runs here.
      deliver_now(self);
    }
    set_thread_mask(self, old);
    kernel_mask = old & ~tick_bit();
    return fail(EINTR);
  }
  signals_in_play = true;
  set_thread_mask(self, mask);
  set_kernel_mask(mask);
  recheck_held_signals();
  deliver_now(self);  // what is pending and no longer blocked runs first
  while (handlers_run == handlers_before) {
    Wake w = park(nullptr, WaitKind::handler, nullptr);
    if (w == Wake::unparked && cancel_due()) {
      // A cancel: it acts with the thread's own mask back.
      set_thread_mask(self, old);
      set_kernel_mask(old);
      act_on_cancel();
    }
  }
  set_thread_mask(self, old);
  set_kernel_mask(old);
  recheck_held_signals();
  return fail(EINTR);
}

}  // namespace

extern "C" {

// sigwait never fails with EINTR: it waits on after a handler.
LOOMKIT_EXPORT int sigwait(const sigset_t* set, int* signo) {
  for (;;) {
    int r = wait_for(to_bits(*set), nullptr, no_deadline);
    if (r > 0) {
      *signo = r;
      return 0;
    }
    if (r != -EINTR) return -r;
  }
}

LOOMKIT_EXPORT int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
  int r = wait_for(to_bits(*set), info, no_deadline);
  return r > 0 ? r : fail(-r);
}

LOOMKIT_EXPORT int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
  std::int64_t deadline = no_deadline;
  if (timeout) {
    if (!valid_timespec(timeout) || timeout->tv_sec < 0) return fail(EINVAL);
    deadline = deadline_after(*timeout);
  }
  int r = wait_for(to_bits(*set), info, deadline);
  return r > 0 ? r : fail(-r);
}

LOOMKIT_EXPORT int sigsuspend(const sigset_t* mask) { return suspend(to_bits(*mask)); }
LOOMKIT_EXPORT int __sigsuspend(const sigset_t* mask) { return suspend(to_bits(*mask)); }

LOOMKIT_EXPORT int pause(void) {
  ensure_started();
  return suspend(current->signal_mask);
}

// BSD's sigpause takes a mask (one bit per signal); X/Open's one signal to
// let through.
LOOMKIT_EXPORT int __sigpause(int sig_or_mask, int is_sig) {
  ensure_started();
  std::uint64_t mask = current->signal_mask;
  if (is_sig) {
    if (!valid_signal(sig_or_mask)) return fail(EINVAL);
    mask &= ~signal_bit(sig_or_mask);
  } else {
    mask = static_cast<std::uint32_t>(sig_or_mask);
  }
  return suspend(mask);
}

// <signal.h> names X/Open's `sigpause` __xpg_sigpause; the symbol sigpause
// itself is BSD's.
LOOMKIT_EXPORT int bsd_sigpause(int mask) asm("sigpause");
LOOMKIT_EXPORT int bsd_sigpause(int mask) { return __sigpause(mask, 0); }
LOOMKIT_EXPORT int xpg_sigpause(int signo) asm("__xpg_sigpause");
LOOMKIT_EXPORT int xpg_sigpause(int signo) { return __sigpause(signo, 1); }

}  // extern "C"
