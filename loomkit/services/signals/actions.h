// Signal dispositions, and the wrapper loomkit runs the program's handlers in.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// A disposition as the program set it.
struct Action {
  std::uintptr_t handler;  // sa_handler / sa_sigaction, or SIG_DFL, SIG_IGN
  std::uint64_t mask;
  int flags;
  bool is_default() const { return handler == reinterpret_cast<std::uintptr_t>(SIG_DFL); }
  bool is_ignore() const { return handler == reinterpret_cast<std::uintptr_t>(SIG_IGN); }
  bool is_handler() const { return !is_default() && !is_ignore(); }
};

// The program's disposition of signo (read from the kernel the first time).
Action action_of(int signo);
// Whether the kernel's default action for signo is to ignore it.
bool ignored_by_default(int signo);
// Whether a signal sent now would be thrown away: SIG_IGN, or SIG_DFL with a
// default action that ignores it.
bool discarded(int signo);
// Signals with a handler of the program's.
std::uint64_t handled_signals();

// Makes the kernel hand signo to loomkit even while its action is SIG_DFL,
// so that a thread waiting for it in sigwait can take it.
void wire_signal(int signo);
// Whether any signal reaches loomkit's wrapper (so that one may be on its
// way into the arrivals of services/signals/delivery.cpp).
bool signals_wired();
// Puts the kernel's own SIG_DFL in force for signo, and loomkit's choice back.
void kernel_default(int signo);
void kernel_restore(int signo);

// Program handlers running now, innermost last. Threads never switch while
// one is: they all belong to the running thread.
extern volatile int handlers_active;
// Program handlers run so far (a wait in the kernel inside a handler tells
// a handler's EINTR from the tick's by it).
extern std::uint64_t handlers_run;

// Handlers the running thread has left without returning (siglongjmp out of
// one) are forgotten, and the mask the kernel now has is taken as the
// thread's. `sp` is a stack pointer of the code running now; `mask_now`, if
// given, the mask that code runs with (inside a signal handler, the kernel's
// mask is the handler's).
void check_handlers_left(std::uintptr_t sp, const std::uint64_t* mask_now = nullptr);
inline bool in_handler(std::uintptr_t sp) {
  if (handlers_active) check_handlers_left(sp);
  return handlers_active != 0;
}
// in_handler() seen from the caller: whether the code that called it runs
// inside a handler. Kept out of line, so that callers on hot paths need no
// frame of their own for it.
[[gnu::noinline, gnu::cold]] bool caller_in_handler();

// The running thread ends inside handlers: they are all forgotten.
void handlers_left_by_end();

// Reads the C library's sigaction and installs the fault handler of the
// overflow report (once, at start).
void start_signal_actions();
// Installs one of loomkit's own handlers (the tick's) in the kernel.
void install_loomkit_handler(int signo, void (*handler)(int, siginfo_t*, void*), int flags);

}  // namespace loomkit
