// Preemption: the tick's handler (the timer itself: tick.cpp).
//
// One process timer sends loomkit's own real-time signal every quantum while
// a thread is ready or a timed wait is pending. Its handler runs on the interrupted thread's stack and, when the
// interrupted instruction is in the program's own code (or in a library that
// takes no libc lock, such as libm), switches to the next ready thread right
// there, inside the handler. The kernel's signal frame, left on the preempted
// thread's stack, holds its complete register, vector and floating-point
// state; the thread resumes when some later switch returns into the handler,
// and the handler's return (sigreturn) restores all of it.
//
// Why switch inside the handler rather than rewrite the interrupted context
// to call a safe-point function on return: the kernel already saved the whole
// state, so nothing has to be saved again, and the switch is the same
// jump_fcontext every cooperative switch uses. The handler is installed with
// SA_NODEFER so the signal is not blocked while it runs: a thread resumed
// from inside another thread's handler therefore runs with the timer signal
// deliverable, and no signal-mask system call is needed on the way. A tick
// that lands inside the handler itself finds loomkit's code and is deferred.
//
// When the interrupted instruction is unsafe (unsafe_code.h: loomkit, libc,
// ld.so, libstdc++, libgcc, the vDSO, sanitizer runtimes), the handler only
// marks the preemption pending; it happens at the next safe point (a loomkit
// call that checks it) or at the next tick that lands in safe code. So that a
// thread that keeps calling into the C library cannot starve the others:
//  - the C library's string and memory functions (memcpy, strlen, ...) take
//    no lock; a tick that finds one running, called straight from the
//    program's code, switches there as it would in that code;
//  - any other tick that had to put work off (a preemption, a sleeper whose
//    time has come, a signal that arrived inside loomkit) has the timer tick
//    again a retry interval later (50 us, or the quantum if shorter), and
//    again, until a tick lands in safe code.
// The bound: a thread in a loop of memcpy and strlen is switched at the
// tick; one that runs its own code for a retry interval in a row is switched
// within that interval; one that spends a fraction f of its time in other C
// library code, in short calls, after about 50 us / (1 - f) on average.
//
// The tick also takes out of the kernel the signals it holds back for the
// running thread that another thread would take (services/signals/delivery.cpp).

#include "core/preempt.h"

#include <signal.h>
#include <ucontext.h>

#include <cerrno>

#include "arch/signal_context.h"
#include "base/signal_set.h"
#include "base/stats.h"
#include "core/hooks.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "core/unsafe_code.h"

namespace loomkit {

namespace {

// An asynchronous cancel the thread has to act on.
// loomkit: signal context
inline bool async_cancel_owed(const Thread* t) {
  return t->cancel_pending && t->cancel_async && !t->cancel_disabled && !t->exiting_by_unwind;
}

// loomkit: signal context
void on_tick(int, siginfo_t* info, void* context) {
  auto uc = static_cast<ucontext_t*>(context);
  std::uintptr_t pc = context_pc(context);
  // A SIGEV_THREAD notification comes as a tick with a cookie
  // (posix/time/timers.cpp).
  if ((info->si_code == SI_TIMER || info->si_code == SI_MESGQ) && info->si_value.sival_ptr)
    notification_fired(info->si_value.sival_ptr);
  ++stats.ticks;
  if (retrying) ++stats.retry_ticks;
  if (LOOMKIT_UNLIKELY(raw_calls_watched)) notice_raw_call(pc, context);
  tick_due = true;
  if (held_wanted) drain_held_signals();
  std::uintptr_t sp = context_sp(context);
  if (!preemptible_at(pc, sp)) {
    if (!run_queue.empty() && preemption_on()) {
      preempt_pending = true;
      ++stats.preemptions_deferred;
    }
    // loomkit's own code comes to a safe point soon by itself; code it does
    // not know may not.
    if ((!own_code(pc) &&
         (preempt_pending || arrivals_waiting() || notifications_due ||
          next_deadline <= monotonic_ns())) ||
        async_cancel_owed(current))
      request_retry();
    return;
  }
  // Safe: no loomkit code is half way through, no libc lock is held.
  int saved = errno;
  if (retrying) end_retry();
  if (handlers_active) {
    std::uint64_t interrupted_mask = to_bits(uc->uc_sigmask);
    check_handlers_left(sp, &interrupted_mask);
  }
  tick_at_safe_point();
  errno = saved;
  // An asynchronous cancel acts here, in the program's own code as the
  // thread is once more (a preemption may have switched it off and back).
  // The walk goes out through the kernel's signal frame into the
  // interrupted frames, as it does from the host's cancellation signal; the
  // handler runs with the thread's own mask and no lock, so that its
  // cleanups run as they would after a preemption. Not inside a program's
  // handler: when that returns.
  if (LOOMKIT_UNLIKELY(async_cancel_owed(current)) && !handlers_active) cancel_interrupted_thread();
}

}  // namespace

void start_preemption() {
  collect_unsafe_code(reinterpret_cast<const void*>(&on_tick));
  install_loomkit_handler(tick_signal, on_tick, SA_RESTART | SA_NODEFER);
  start_tick_timer();
}

}  // namespace loomkit
