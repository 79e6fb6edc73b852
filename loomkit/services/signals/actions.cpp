// Signal dispositions.
//
// loomkit owns the kernel's dispositions: sigaction and its relatives
// (posix/signals/actions.cpp) record what the program asks for, and the
// kernel gets loomkit's wrapper (on_signal: handlers.cpp) for every signal
// with a program handler. The kernel's SIG_DFL and SIG_IGN stay the kernel's,
// except for signals a thread waits for with sigwait (wire_signal), and the
// deaths loomkit watches, whose SIG_DFL is its on_death: SIGSEGV and SIGBUS
// always (the overflow report), and under a chosen schedule the other
// common deaths (the schedule's summary line and log, before the process
// dies; under fifo the kernel keeps its SIG_DFL for them). loomkit's tick is
// refused (EINVAL): a program that resets every signal, or blocks them all,
// keeps being preempted.

#include "services/signals/actions.h"

#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <initializer_list>

#include "arch/raw_syscall.h"
#include "base/check.h"
#include "base/signal_set.h"
#include "core/hooks.h"
#include "core/schedule.h"
#include "core/tick.h"
#include "services/signals/overflow.h"

namespace loomkit {

namespace {

using sigaction_fn = int (*)(int, const struct sigaction*, struct sigaction*);
sigaction_fn c_sigaction = nullptr;

struct Slot {
  Action action;
  bool loaded;
  bool wired;  // the kernel hands it to loomkit although its action is SIG_DFL
};
Slot slots[max_signal + 1];
std::uint64_t handled_bits = 0;
int wired_count = 0;

std::uintptr_t raw(info_handler h) { return reinterpret_cast<std::uintptr_t>(h); }

info_handler sigsys_owner = nullptr;

// Under a chosen schedule: the deaths other than the faults are watched too.
bool deaths_watched = false;

// The deaths a program most often dies of besides the faults: a failed
// assert or abort, arithmetic and illegal-instruction traps, and the
// signals a terminal, a supervisor or a time limit sends.
bool other_death(int signo) {
  switch (signo) {
    case SIGABRT: case SIGFPE: case SIGILL: case SIGTRAP: case SIGTERM: case SIGINT:
    case SIGQUIT: case SIGHUP: case SIGALRM: case SIGPIPE:
      return true;
    default:
      return false;
  }
}

// The program's SIG_DFL of signo is loomkit's on_death.
bool death_caught(int signo) { return fault_signal(signo) || (deaths_watched && other_death(signo)); }

void install(int signo) {
  const Slot& s = slots[signo];
  struct sigaction k {};
  if (signo == SIGSYS && sigsys_owner) {
    // Not deferred: a thread resumed from inside it runs with SIGSYS open.
    k.sa_sigaction = sigsys_owner;
    k.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&k.sa_mask);
    c_sigaction(signo, &k, nullptr);
    return;
  }
  sigfillset(&k.sa_mask);
  int passed = s.action.flags & (SA_RESTART | SA_NOCLDSTOP | SA_NOCLDWAIT);
  if (s.action.is_handler() || s.wired) {
    k.sa_sigaction = on_signal;
    k.sa_flags = SA_SIGINFO | passed | (s.action.flags & SA_ONSTACK);
    // The overflow report needs the alternate stack while the program's
    // handler is not installed.
    if (fault_signal(signo) && !s.action.is_handler()) k.sa_flags |= SA_ONSTACK;
  } else if (death_caught(signo) && s.action.is_default()) {
    k.sa_sigaction = on_death;
    k.sa_flags = SA_SIGINFO | SA_ONSTACK;
  } else {
    k.sa_sigaction = reinterpret_cast<info_handler>(s.action.handler);
    k.sa_flags = passed;
  }
  c_sigaction(signo, &k, nullptr);
}

// loomkit: signal context
Slot& slot(int signo) {
  Slot& s = slots[signo];
  if (!s.loaded) {
    struct sigaction k {};
    c_sigaction(signo, nullptr, &k);
    s.action = {raw(k.sa_sigaction), to_bits(k.sa_mask), k.sa_flags & ~sa_restorer};
    // A handler from before loomkit started stays the program's; loomkit's
    // own are not.
    if (k.sa_sigaction == on_death || k.sa_sigaction == on_signal || signo == tick_signal ||
        (sigsys_owner && k.sa_sigaction == sigsys_owner))
      s.action = default_action();
    s.loaded = true;
    if (s.action.is_handler()) {
      handled_bits |= signal_bit(signo);
      install(signo);
    }
  }
  return s;
}

}  // namespace

// The kernel's handler for a watched death while the program has none: on
// an alternate stack (for a fault, the thread's own may be exhausted), it
// reports an overflow, ends the schedule, and lets the signal end the
// process as it would have.
// loomkit: signal context
void on_death(int signo, siginfo_t* info, void* context) {
  if (fault_signal(signo)) report_overflow(info, context);
  end_schedule(true);  // the summary line and the log, before the process dies
  bool refaults = info->si_code > 0 && (fault_signal(signo) || signo == SIGILL || signo == SIGFPE);
  if (refaults) {
    // Returning re-runs the faulting instruction under the default action,
    // so that a core shows it where it faulted.
    kernel_default(signo);
    return;
  }
  act_by_default(*info);
}

// loomkit: signal context
void act_by_default(const siginfo_t& info) {
  int s = info.si_signo;
  // The kernel acts on its own default once the signal is queued with SIG_DFL
  // in force and it alone unblocked.
  std::uint64_t all = ~std::uint64_t{0};
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  kernel_default(s);
  siginfo_t copy = info;
  raw_syscall(SYS_rt_tgsigqueueinfo, raw_syscall(SYS_getpid), raw_syscall(SYS_gettid), s, &copy);
  std::uint64_t only = ~signal_bit(s);
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &only, nullptr, sizeof only);
}

// loomkit: signal context
Action action_of(int signo) { return slot(signo).action; }

bool ignored_by_default(int signo) {
  return signo == SIGCHLD || signo == SIGCONT || signo == SIGURG || signo == SIGWINCH;
}

bool discarded(int signo) {
  Action a = action_of(signo);
  return a.is_ignore() || (a.is_default() && ignored_by_default(signo));
}

std::uint64_t handled_signals() { return handled_bits; }

void record_action(int signo, const Action& a) {
  Slot& s = slot(signo);
  s.action = a;
  if (a.is_handler())
    handled_bits |= signal_bit(signo);
  else
    handled_bits &= ~signal_bit(signo);
}

void wire_signal(int signo) {
  Slot& s = slot(signo);
  if (s.wired) return;
  s.wired = true;
  ++wired_count;
  install(signo);
}

bool signals_wired() { return handled_bits != 0 || wired_count != 0; }

// loomkit: signal context
void kernel_default(int signo) {
  struct sigaction k {};
  k.sa_handler = SIG_DFL;
  c_sigaction(signo, &k, nullptr);
}

void kernel_restore(int signo) { install(signo); }

int libc_sigaction(int signo, const struct sigaction* act, struct sigaction* old) {
  auto libc = c_sigaction ? c_sigaction
                          : reinterpret_cast<sigaction_fn>(dlsym(RTLD_NEXT, "sigaction"));
  if (libc) return libc(signo, act, old);
  errno = ENOSYS;
  return -1;
}

void start_signal_actions() {
  c_sigaction = reinterpret_cast<sigaction_fn>(dlsym(RTLD_NEXT, "sigaction"));
  if (!c_sigaction) fatal("cannot find the C library's sigaction");
  tick_signal = SIGRTMIN + 6;
  // Whatever handled faults before loomkit started (a sanitizer's) gives way
  // to the overflow report; the program sees SIG_DFL.
  for (int signo : {SIGSEGV, SIGBUS}) {
    slots[signo] = {default_action(), true, false};
    install(signo);
  }
  if (!schedule_chosen) return;  // fifo: the kernel's SIG_DFL stays
  deaths_watched = true;
  // Only where the kernel has SIG_DFL: a disposition from before loomkit
  // started (a sanitizer's handler, SIG_IGN) is read when first asked for,
  // as under fifo.
  for (int signo = 1; signo < 32; ++signo) {
    struct sigaction k {};
    if (other_death(signo) && c_sigaction(signo, nullptr, &k) == 0 && k.sa_handler == SIG_DFL &&
        slot(signo).action.is_default())
      install(signo);
  }
}

namespace {

// loomkit: signal context
void ignore_c_library_signal(int, siginfo_t*, void*) {}

// The kernel's form of an action, which the C library's sigaction would not
// pass for its own signals.
struct KernelAction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

}  // namespace

std::uint64_t signals_loomkit_catches() {
  std::uint64_t bits = handled_bits | tick_bit();
  for (int signo = 1; signo <= max_signal; ++signo)
    if (slots[signo].wired || death_caught(signo)) bits |= signal_bit(signo);
  return bits;
}

std::uint64_t c_library_signals_caught = 0;

void catch_c_library_signal_now(int signo) {
  c_library_signals_caught |= signal_bit(signo);
  // The C library's return path from a handler, from an action it installed.
  KernelAction fault{};
  raw_syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &fault, sizeof fault.mask);
  if (!(fault.flags & sa_restorer)) return;
  KernelAction k{ignore_c_library_signal, SA_SIGINFO | SA_RESTART | static_cast<unsigned long>(sa_restorer),
                 fault.restorer, ~std::uint64_t{0}};
  raw_syscall(SYS_rt_sigaction, signo, &k, nullptr, sizeof k.mask);
}

void own_sigsys(info_handler h) {
  slot(SIGSYS);  // the program's disposition from before, read first
  sigsys_owner = h;
  install(SIGSYS);
}

// loomkit: signal context
bool sigsys_owned() { return sigsys_owner != nullptr; }

void install_loomkit_handler(int signo, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction k {};
  k.sa_sigaction = handler;
  k.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&k.sa_mask);
  c_sigaction(signo, &k, nullptr);
}

}  // namespace loomkit
