// Signal dispositions, and the wrapper loomkit runs the program's handlers in.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/hooks.h"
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
// Puts the kernel's own SIG_DFL in force for signo, and loomkit's choice back.
void kernel_default(int signo);
void kernel_restore(int signo);

// Whether the code whose stack pointer is `sp` runs inside a program's
// handler (check_handlers_left first forgets those it has left).
inline bool in_handler(std::uintptr_t sp) {
  if (handlers_active) check_handlers_left(sp);
  return handlers_active != 0;
}


// Reads the C library's sigaction and installs the fault handler of the
// overflow report (once, at start).
void start_signal_actions();

}  // namespace loomkit
