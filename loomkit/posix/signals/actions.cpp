// Setting dispositions: sigaction and its BSD and System V relatives. What
// is recorded, and what the kernel then gets: services/signals/actions.cpp.

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "base/export.h"
#include "base/signal_set.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/signals/actions.h"
#include "services/signals/delivery.h"

using namespace loomkit;

namespace {

// signal() of these does not ask for SA_RESTART (siginterrupt).
std::uint64_t interrupting = 0;

int fail(int error) {
  errno = error;
  return -1;
}

int change_action(int signo, const struct sigaction* act, struct sigaction* old) {
  // Too early for loomkit: the C library's, as it is (read again later). A
  // vfork child's dispositions are its own: the C library's too.
  if (!runtime_started() || vfork_child) return libc_sigaction(signo, act, old);
  if (!valid_signal(signo)) return fail(EINVAL);
  if (act && (signo == SIGKILL || signo == SIGSTOP || signo == tick_signal)) return fail(EINVAL);
  Action previous = signo == tick_signal ? default_action() : action_of(signo);
  if (act) {
    int flags = act->sa_flags & ~sa_restorer;
    set_action(signo, {reinterpret_cast<std::uintptr_t>(act->sa_sigaction), to_bits(act->sa_mask),
                       flags});
  }
  if (old) {
    *old = {};
    old->sa_sigaction = reinterpret_cast<info_handler>(previous.handler);
    old->sa_mask = to_set(previous.mask);
    old->sa_flags = previous.flags;
  }
  return 0;
}

using handler_t = void (*)(int);

handler_t set_simple(int signo, handler_t handler, int flags, std::uint64_t mask) {
  struct sigaction act {}, old {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  act.sa_mask = to_set(mask);
  if (change_action(signo, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int sigaction(int signo, const struct sigaction* act, struct sigaction* old) noexcept {
  return change_action(signo, act, old);
}

LOOMKIT_EXPORT int __sigaction(int signo, const struct sigaction* act, struct sigaction* old) noexcept {
  return change_action(signo, act, old);
}

// BSD semantics, as the C library gives them: restarted calls (unless
// siginterrupt said otherwise), the signal blocked in its handler.
LOOMKIT_EXPORT handler_t signal(int signo, handler_t handler) noexcept {
  if (!valid_signal(signo)) {
    errno = EINVAL;
    return SIG_ERR;
  }
  int flags = (interrupting & signal_bit(signo)) ? 0 : SA_RESTART;
  return set_simple(signo, handler, flags, signal_bit(signo));
}

LOOMKIT_EXPORT handler_t bsd_signal(int signo, handler_t handler) noexcept { return signal(signo, handler); }
LOOMKIT_EXPORT handler_t ssignal(int signo, handler_t handler) noexcept { return signal(signo, handler); }

// System V semantics: reset on delivery, not blocked, calls not restarted.
LOOMKIT_EXPORT handler_t sysv_signal(int signo, handler_t handler) noexcept {
  if (!valid_signal(signo)) {
    errno = EINVAL;
    return SIG_ERR;
  }
  return set_simple(signo, handler, SA_RESETHAND | SA_NODEFER, 0);
}

LOOMKIT_EXPORT handler_t __sysv_signal(int signo, handler_t handler) noexcept {
  return sysv_signal(signo, handler);
}

LOOMKIT_EXPORT int sigignore(int signo) noexcept {
  return set_simple(signo, SIG_IGN, 0, 0) == SIG_ERR ? -1 : 0;
}

LOOMKIT_EXPORT int siginterrupt(int signo, int interrupt) noexcept {
  if (!valid_signal(signo) || signo == tick_signal) {
    errno = EINVAL;
    return -1;
  }
  struct sigaction act;
  if (change_action(signo, nullptr, &act) != 0) return -1;
  if (interrupt) {
    interrupting |= signal_bit(signo);
    act.sa_flags &= ~SA_RESTART;
  } else {
    interrupting &= ~signal_bit(signo);
    act.sa_flags |= SA_RESTART;
  }
  return change_action(signo, &act, nullptr);
}

// sigset: a handler, or SIG_HOLD to block the signal; the signal is unblocked
// by any other disposition. Returns SIG_HOLD when it was blocked.
LOOMKIT_EXPORT handler_t sigset(int signo, handler_t disposition) noexcept {
  if (!valid_signal(signo) || signo == tick_signal) {
    errno = EINVAL;
    return SIG_ERR;
  }
  ensure_started();
  sigset_t one = to_set(signal_bit(signo)), old;
  struct sigaction previous;
  if (disposition == SIG_HOLD) {
    if (change_action(signo, nullptr, &previous) != 0) return SIG_ERR;
    pthread_sigmask(SIG_BLOCK, &one, &old);
  } else {
    struct sigaction act {};
    act.sa_handler = disposition;
    if (change_action(signo, &act, &previous) != 0) return SIG_ERR;
    pthread_sigmask(SIG_UNBLOCK, &one, &old);
  }
  return sigismember(&old, signo) ? SIG_HOLD : previous.sa_handler;
}

}  // extern "C"
