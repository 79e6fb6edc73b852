// Preemption.
//
// One process timer (timer_create, CLOCK_MONOTONIC) sends loomkit's own
// real-time signal every quantum while a thread is ready or a timed wait is
// pending. Its handler runs on the interrupted thread's stack and, when the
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
// call that checks it) or at the next tick that lands in safe code.

#include "preempt.h"

#include <signal.h>
#include <time.h>
#include <ucontext.h>

#include <cerrno>

#include "scheduler.h"
#include "settings.h"
#include "stats.h"
#include "unsafe_code.h"

namespace loomkit {

bool ticking = false;

namespace {

timer_t timer;
bool timer_made = false;
long tick_ns = 0;

void set_timer(long ns) {
  itimerspec spec{};
  spec.it_interval.tv_nsec = ns % 1'000'000'000;
  spec.it_interval.tv_sec = ns / 1'000'000'000;
  spec.it_value = spec.it_interval;
  int saved = errno;
  timer_settime(timer, 0, &spec, nullptr);
  errno = saved;
}

// loomkit's own real-time signal (not SIGALRM, which programs use).
int tick_signal() { return SIGRTMIN + 6; }

void on_tick(int, siginfo_t*, void* context) {
  auto uc = static_cast<ucontext_t*>(context);
  auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  ++stats.ticks;
  tick_due = true;
  if (exiting || !preemptible_pc(pc)) {
    if (!run_queue.empty() && preemption_on()) {
      preempt_pending = true;
      ++stats.preemptions_deferred;
    }
    return;
  }
  // Safe: no loomkit code is half way through, no libc lock is held.
  int saved = errno;
  tick_at_safe_point();
  errno = saved;
}

}  // namespace

bool preemption_on() { return settings().quantum_us != 0; }

void start_preemption() {
  collect_unsafe_code(reinterpret_cast<const void*>(&on_tick));
  // Without preemption the ticks only serve deadlines; 2 ms bounds how late
  // a sleeper wakes while others keep yielding.
  std::uint32_t us = preemption_on() ? settings().quantum_us : 2000;
  tick_ns = static_cast<long>(us) * 1000;

  struct sigaction action {};
  action.sa_sigaction = on_tick;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  int signo = tick_signal();
  sigaction(signo, &action, nullptr);

  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signo;
  timer_made = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
}

void arm_ticks() {
  if (!timer_made || exiting) return;
  ticking = true;
  set_timer(tick_ns);
}

void stop_ticking() {
  if (!ticking) return;
  ticking = false;
  set_timer(0);
}

}  // namespace loomkit
