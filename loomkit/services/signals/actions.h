// Signal dispositions: what the program asked for, and what the kernel has.
#pragma once

#include <signal.h>

#include <cstdint>

#include "base/export.h"
#include "base/signal_set.h"

namespace loomkit {

using info_handler = void (*)(int, siginfo_t*, void*);

// The kernel's flag for a handler's return path, which the C library sets
// itself (its headers do not name it).
inline constexpr int sa_restorer = 0x04000000;
// The C library's own signals (the kernel's first real-time ones), which a
// program cannot touch: for cancellation, and for set-id calls in every thread.
inline constexpr int cancel_signal = 32;
inline constexpr int setxid_signal = 33;

// A disposition as the program set it.
struct Action {
  std::uintptr_t handler;  // sa_handler / sa_sigaction, or SIG_DFL, SIG_IGN
  std::uint64_t mask;
  int flags;
  bool is_default() const { return handler == reinterpret_cast<std::uintptr_t>(SIG_DFL); }
  bool is_ignore() const { return handler == reinterpret_cast<std::uintptr_t>(SIG_IGN); }
  bool is_handler() const { return !is_default() && !is_ignore(); }
};

// SIG_DFL, with no mask and no flags.
inline Action default_action() { return {reinterpret_cast<std::uintptr_t>(SIG_DFL), 0, 0}; }

// The faults an overrun stack raises, which the overflow report watches.
inline bool fault_signal(int signo) { return signo == SIGSEGV || signo == SIGBUS; }

// The program's disposition of signo (read from the kernel the first time).
Action action_of(int signo);
// Whether the kernel's default action for signo is to ignore it.
bool ignored_by_default(int signo);
// Whether it stops the process (the rest that are not ignored end it).
inline bool stopped_by_default(int signo) {
  return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}
// Whether a signal sent now would be thrown away: SIG_IGN, or SIG_DFL with a
// default action that ignores it.
bool discarded(int signo);
// Signals with a handler of the program's.
std::uint64_t handled_signals();

// Records the program's new disposition of signo; kernel_restore then gives
// the kernel loomkit's choice for it. set_action (delivery.h) does both and
// settles what is pending.
void record_action(int signo, const Action& a);

// Makes the kernel hand signo to loomkit even while its action is SIG_DFL,
// so that a thread waiting for it in sigwait can take it.
void wire_signal(int signo);
// Puts the kernel's own SIG_DFL in force for signo, and loomkit's choice back.
void kernel_default(int signo);
void kernel_restore(int signo);

// The C library's sigaction, for a call before loomkit has started (-1 and
// ENOSYS when there is none).
int libc_sigaction(int signo, const struct sigaction* act, struct sigaction* old);

// Reads the C library's sigaction and installs on_death for the faults and,
// under a chosen schedule, the other deaths it watches (once, at start, after
// the schedule's start).
void start_signal_actions();
// The host's C library catches its set-id signal once the process has made a
// thread, and its cancellation signal once a thread was cancelled, so that an
// exec'd program finds them at SIG_DFL even where this process was given them
// ignored (a posix_spawn child is). The same, here: a handler that does
// nothing, as the host's do for a signal they did not send themselves.
// Once per signal: a test of one bit on the paths that ask (creation, cancel).
extern std::uint64_t c_library_signals_caught;
void catch_c_library_signal_now(int signo);
inline void catch_c_library_signal(int signo) {
  if (LOOMKIT_UNLIKELY(!(c_library_signals_caught & signal_bit(signo))))
    catch_c_library_signal_now(signo);
}
// The signals whose kernel action is a handler of loomkit's (the wrapper,
// the fault report, the tick). Reads only: a vfork child asks.
std::uint64_t signals_loomkit_catches();

// While the kernel traps raw system calls (services/raw_calls.cpp), the
// kernel's handler for SIGSYS is `h`, whatever the program's disposition:
// `h` passes every SIGSYS that is no trap to on_signal or to the default
// action. nullptr: SIGSYS as any other signal again.
void own_sigsys(info_handler h);
// loomkit: signal context
bool sigsys_owned();

// The kernel's handler for a death loomkit watches while its action is
// SIG_DFL: the overflow report for a fault, the schedule's end, then the
// signal's default action. on_signal passes it synchronous faults the
// program does not handle.
void on_death(int signo, siginfo_t* info, void* context);
// Queues `info` to the process's kernel thread with SIG_DFL in force and
// only its signal unblocked: the kernel carries out the default action. Back
// here only after a stop and SIGCONT, with every signal but this one blocked
// and the kernel's SIG_DFL still in force.
void act_by_default(const siginfo_t& info);

// loomkit's wrapper, which the kernel gets for every signal with a program
// handler or wired. Defined in handlers.cpp: it routes and runs handlers,
// which needs delivery, and delivery needs the dispositions.
void on_signal(int signo, siginfo_t* info, void* context);

}  // namespace loomkit
