// Changing a thread's signal mask: pthread_sigmask, sigprocmask, and the BSD
// and System V forms. The masks themselves: services/signals/masks.cpp.

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

#include "arch/raw_syscall.h"
#include "base/export.h"
#include "base/signal_set.h"
#include "core/hooks.h"
#include "core/scheduler.h"
#include "services/signals/delivery.h"
#include "services/signals/masks.h"

using namespace loomkit;

namespace {

int change_mask(int how, const sigset_t* set, sigset_t* old) {
  // Too early for loomkit, or a vfork child's (whose mask is its own): the kernel's.
  if (!runtime_started() || vfork_child) {
    long r = raw_syscall(SYS_rt_sigprocmask, how, set, old, sizeof(std::uint64_t));
    return r < 0 ? static_cast<int>(-r) : 0;
  }
  Thread* self = current;
  if (handlers_active) check_handlers_left(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  std::uint64_t bits = set ? to_bits(*set) : 0;
  switch (how) {
    case SIG_BLOCK: bits = self->signal_mask | bits; break;
    case SIG_UNBLOCK: bits = self->signal_mask & ~bits; break;
    case SIG_SETMASK: break;
    default:
      if (set) return EINVAL;
  }
  if (old) *old = to_set(self->signal_mask);
  if (!set) return 0;
  signals_in_play = true;
  set_thread_mask(self, bits);
  set_kernel_mask(bits);
  recheck_held_signals();
  // Signals that wait for us and are no longer blocked are delivered before
  // the call returns.
  deliver_now(self);
  return 0;
}

int bsd_mask(int how, int mask) {
  std::uint64_t bits = static_cast<std::uint32_t>(mask);
  sigset_t set = to_set(bits), old;
  change_mask(how, &set, &old);
  return static_cast<int>(static_cast<std::uint32_t>(to_bits(old)));
}

int one_signal(int how, int signo) {
  if (!valid_signal(signo)) {
    errno = EINVAL;
    return -1;
  }
  sigset_t set = to_set(signal_bit(signo));
  change_mask(how, &set, nullptr);
  return 0;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return change_mask(how, set, old);
}

// In a threaded process sigprocmask acts as pthread_sigmask does.
LOOMKIT_EXPORT int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  int r = change_mask(how, set, old);
  if (r == 0) return 0;
  errno = r;
  return -1;
}

// The BSD and System V forms, on the same per-thread mask.
LOOMKIT_EXPORT int sigblock(int mask) noexcept { return bsd_mask(SIG_BLOCK, mask); }
LOOMKIT_EXPORT int sigsetmask(int mask) noexcept { return bsd_mask(SIG_SETMASK, mask); }
LOOMKIT_EXPORT int siggetmask(void) noexcept {
  ensure_started();
  return static_cast<int>(static_cast<std::uint32_t>(current->signal_mask));
}
LOOMKIT_EXPORT int sighold(int signo) noexcept { return one_signal(SIG_BLOCK, signo); }
LOOMKIT_EXPORT int sigrelse(int signo) noexcept { return one_signal(SIG_UNBLOCK, signo); }

}  // extern "C"
