// Which loomkit thread a signal goes to, what waits for it, and how its
// handler comes to run on that thread.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/hooks.h"
#include "core/thread.h"
#include "services/signals/actions.h"

namespace loomkit {

// Signals for the process that every thread blocks, when the kernel would not
// hold them (its limit of pending signals); the kernel holds the others.
extern PendingSignals process_pending;

enum class Routed : std::uint8_t {
  done,      // queued, handed to a waiter, thrown away or acted on
  run_here,  // for the running thread, deliverable now: run its handler
};

// Sends a signal to `target` (thread-directed) or, with null, to the
// process: to a thread waiting for it in sigwait, else to the running thread
// or another that does not block it (waking it if it is blocked), else it
// waits, pending. `may_run_here`: the caller can run the running thread's
// handler on the spot. Returns false when a real-time signal could not be
// queued (EAGAIN).
Routed route(const siginfo_t& info, Thread* target, bool may_run_here, bool* queued = nullptr);


// Signals that arrived while the runtime was in the middle of something, kept
// for its next safe point. The first two run in signal handlers.
void defer_arrival(const siginfo_t& info, Thread* target);

// A signal loomkit asked the kernel to deliver (deliver_pending) has come.
bool take_injected(int signo);
// Some are still on their way.
bool injections_outstanding();
// Forgets injections of signo still on their way (its disposition changed).
void forget_injected(int signo);

// Lets the kernel carry out signo's default action (ending or stopping the
// process) as if the signal had never been caught.
void take_default_action(const siginfo_t& info);

// Takes a pending signal in `set` for t (its own, then the process's, then
// one the kernel holds); false when there is none.
bool take_pending(Thread* t, std::uint64_t set, siginfo_t* out);
// Drops every pending instance of signo (its action became SIG_IGN).
void drop_pending(int signo);
// What sigpending reports for t.
std::uint64_t pending_for(const Thread* t);

// The program's new disposition of signo takes effect: the kernel gets it,
// injections of signo on their way are forgotten, and pending instances go
// when it would now throw them away.
void set_action(int signo, const Action& a);

// Threads in sigwait and its kin, and the union of what they wait for.
extern ThreadQueue signal_waiters;
void recount_awaited();

// Signals the kernel holds back for the running thread (it blocks them) that
// another thread could take. While there are any, each tick takes them from
// the kernel (drain_held_signals, in the handler) and routes them.
void recheck_held_signals();

// In a fork's child: nothing is pending (the kernel starts the child with
// nothing pending either), nothing is on its way in.
void forget_signals_in_child();

// The process's id and its kernel thread's, from the kernel.
long own_pid();
long own_tid();

// A siginfo as a signal sent by this process with kill, sigqueue or
// pthread_kill carries it.
siginfo_t sent_info(int signo, int code, const sigval* value);

}  // namespace loomkit
