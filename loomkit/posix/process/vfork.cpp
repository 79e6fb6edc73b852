// vfork: the kernel's (arch/vfork.h). The child runs on the parent's memory
// and the kernel suspends the parent, that is every loomkit thread, until the
// child execs or ends, as the host suspends the calling thread.
//
// Nothing of loomkit's may change under the parent meanwhile. No signal is
// let in around the system call, so none is taken on either side of it
// half-way; the child starts with every signal blocked, sets the kernel's
// action of each signal loomkit catches to the default in its own copy of
// the actions (a handler of the program's takes its default action in the
// child until it execs, instead of running loomkit's code on the parent's
// memory), then takes the caller's mask back. It marks itself a vfork child
// (vfork_child, core/scheduler.h): the calls it may make before exec or
// _exit (close, dup2, sigaction, sigprocmask, write, kill, ...) then go to
// the kernel as they are; a wait for another thread ends the child, which
// cannot switch; exit ends it as _exit does, since the exit handlers and the
// streams are its parent's. No atfork handler runs, as on the host. A tick,
// or a preemption, due at the call is served before it: afterwards nothing
// in the child would serve it. The call is vfork's own instruction, outside
// the C library: the dispatch switch is open for it (a trap there, with every
// signal blocked, would end the process), and the parent closes it again; the
// child, which the kernel never traps, leaves it open.

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>

#include "arch/raw_syscall.h"
#include "arch/syscall_dispatch.h"
#include "arch/vfork.h"
#include "base/signal_set.h"
#include "core/scheduler.h"
#include "core/scheduler_state.h"
#include "services/signals/actions.h"

namespace loomkit {
namespace {

// The caller's kernel mask, from before the call until both sides took it back.
std::uint64_t caller_mask;
// The dispatch switch as the caller had it (arch/syscall_dispatch.h).
std::int8_t caller_selector;

void set_mask(const std::uint64_t& bits, std::uint64_t* old) {
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &bits, old, sizeof bits);
}

}  // namespace
}  // namespace loomkit

using namespace loomkit;

extern "C" {

void loomkit_vfork_prepare() {
  ensure_started();
  constexpr std::uint64_t all = ~std::uint64_t{0};
  for (;;) {
    safe_point();
    set_mask(all, &caller_mask);
    if (!(tick_due | preempt_pending)) {
      caller_selector = loomkit_syscall_selector;
      loomkit_syscall_selector = 0;
      return;
    }
    set_mask(caller_mask, nullptr);  // a tick came in between: serve it first
  }
}

void loomkit_vfork_child() {
  vfork_child = true;
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
  } by_default{};  // SIG_DFL
  for (std::uint64_t bits = signals_loomkit_catches(); bits; bits &= bits - 1)
    raw_syscall(SYS_rt_sigaction, lowest_signal(bits), &by_default, nullptr, sizeof by_default.mask);
  set_mask(caller_mask, nullptr);
}

pid_t loomkit_vfork_parent(long result) {
  vfork_child = false;
  loomkit_syscall_selector = caller_selector;
  set_mask(caller_mask, nullptr);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<pid_t>(result);
}

}  // extern "C"
