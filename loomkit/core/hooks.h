// What the core calls in the layers above it.
//
// The scheduler parks and wakes threads; what a thread waits for (a
// descriptor, a signal, a notification) and what to say when no thread can
// ever run again belong to the layers above. Each name here is declared where
// the core needs it and defined by the layer that provides it (named at each
// group), so that no core file includes a file of a layer above. Those
// layers' own headers include this one instead of declaring the names again.
#pragma once

#include <signal.h>

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// ---- start-up (posix/process/process.cpp) ----

// Reads the settings and starts the services (called once, from
// ensure_started()).
void start_runtime();

// ---- the signal machinery (services/signals/) ----

// Set once a thread changes its mask, is sent a signal or sets an alternate
// stack: until then every thread has the process's mask and a switch needs
// no look at signals.
extern bool signals_in_play;
// The kernel thread's mask as loomkit last set it (the tick never in it).
extern std::uint64_t kernel_mask;
// The signals every thread that has not ended blocks.
std::uint64_t blocked_by_all();
// An ending thread gives up its pending signals.
void thread_signals_end(Thread* t);
// On arriving in t: gives the kernel thread t's mask and alternate stack,
// and runs the handlers of the signals that wait for t.
void arrive_with_signals(Thread* t);

inline constexpr int max_deliveries = 1 << 30;
// Whether t has a pending signal it does not block (its own, or the
// process's).
bool has_deliverable(const Thread* t);
// Runs the handlers of the running thread's deliverable signals (the kernel
// is asked to deliver each, so it builds the frame and picks the stack), or
// their default action. Only where loomkit's state is consistent.
// `at_most`: how many to hand to the kernel now.
void deliver_pending(Thread* self, int at_most = max_deliveries);
// Takes in what arrived while loomkit could not (arrivals), then delivers
// the running thread's deliverable signals.
void deliver_now(Thread* self);
// Signals that arrived while the runtime was in the middle of something,
// kept for its next safe point.
bool arrivals_waiting();
void process_arrivals();
// The union of what the threads in sigwait and its kin wait for.
extern std::uint64_t awaited_signals;
// Signals the kernel holds back for the running thread (it blocks them) that
// another thread could take. While there are any, each tick takes them from
// the kernel (drain_held_signals, in the handler) and routes them.
extern volatile std::uint64_t held_wanted;
void drain_held_signals();

// Whether any signal reaches loomkit's wrapper (so that one may be on its
// way into the arrivals).
bool signals_wired();
// Program handlers running now on the running thread, innermost last.
// Threads switch while one is only when that thread waits
// (park_leaving_handlers); a thread's handlers go aside with it.
extern volatile int handlers_active;
// Program handlers run so far (a wait in the kernel inside a handler tells
// a handler's EINTR from the tick's by it).
extern std::uint64_t handlers_run;
// Handlers the running thread has left without returning (siglongjmp out of
// one) are forgotten, and the mask the kernel
// now has is taken as the thread's. `sp` is a stack pointer of the code
// running now; `mask_now`, if given, the mask that code runs with (inside a
// signal handler, the kernel's mask is the handler's).
void check_handlers_left(std::uintptr_t sp, const std::uint64_t* mask_now = nullptr);
// Whether the code that called it runs inside a handler. Kept out of line,
// so that callers on hot paths need no frame of their own for it.
[[gnu::noinline, gnu::cold]] bool caller_in_handler();
// The running thread ends inside handlers: they are all forgotten.
void handlers_left_by_end();
// Whether the running thread, inside its handlers, may wait by handing the
// processor to others (invariant 11): none of its handlers interrupted code
// that may hold a C library lock, and none has frames on loomkit's shared
// fault stack.
bool handlers_may_hand_over();
// park() for a thread inside its handlers that may hand over: their state
// goes with it (on its own stack) while others run theirs, and comes back
// when it is switched to again (return_to_handlers, from
// arrive_with_signals).
Wake park_leaving_handlers(ThreadQueue* queue, WaitKind kind, const void* object,
                           std::int64_t deadline);
void return_to_handlers(Thread* t);
// Installs one of loomkit's own handlers (the tick's) in the kernel.
void install_loomkit_handler(int signo, void (*handler)(int, siginfo_t*, void*), int flags);

// ---- raw system calls (services/raw_calls.cpp) ----

// Set while the kernel does not trap raw calls yet but may be asked to: the
// tick then reports each instruction it interrupts, and one just after (or
// at) a system call instruction outside loomkit and the C library turns the
// trap on (and takes SIGSYS out of `context`'s mask). Signal context.
extern bool raw_calls_watched;
void notice_raw_call(std::uintptr_t pc, void* context);

// ---- the I/O engine (services/io/) ----

bool io_pending();                  // a thread waits on the engine
void io_check_now(bool from_tick);  // wakes the threads whose I/O is done, without waiting
// The idle wait: until an event, a signal or the deadline (no_deadline:
// none), with `mask` (if not null) as the signal mask meanwhile.
void io_idle_wait(std::int64_t deadline, const sigset_t* mask);
bool io_submit_deferred();  // hands over deferred submissions; true if it did
// A caught signal for thread t, parked in a readiness wait, ends that wait
// (EINTR for the call, or a restart when `restart`). Returns false when t is
// not in one.
bool interrupt_io_wait(Thread* t, bool restart);
// Thread t, parked in a readiness wait, was sent a signal it blocks: its call
// is tried again (a signalfd it reads or polls may now be readable), as if
// its descriptor were ready. Nothing when t is not in one.
void retry_io_wait(Thread* t);

// ---- cancellation (posix/threads/cancel.cpp) ----

// Ends the running thread for an asynchronous cancel, from the tick handler
// that interrupted it at a safe instruction of the program's own code:
// unwinding through the signal frame, running its cleanups.
[[noreturn]] void cancel_interrupted_thread();

// ---- SIGEV_THREAD notifications (posix/time/timers.cpp) ----

// Set by the tick handler when a notification has fired.
extern volatile bool notifications_due;
// The tick handler got loomkit's signal with this cookie (signal context).
void notification_fired(const void* cookie);
// Whether the process has a notifier (a SIGEV_THREAD notification was asked
// for): a tick may then bring one.
bool notifications_possible();
// Fires the CPU-time timers that are due (cpu_deadline_due, core/cpu_clock.h),
// then makes the notifier ready if it waits: the thread of the runtime's own
// that starts a thread for each notification that fired. Called by the tick's
// work, in any context it runs in (the tick handler's among them).
void wake_notifier();

// ---- the deadlock report (posix/process/deadlock.cpp) ----

// Names each blocked thread and what it waits for on standard error, then
// ends the process with deadlock_status.
[[noreturn]] void report_deadlock();
// Whether something outside the threads could still wake one: an armed
// alarm or interval timer, an armed POSIX timer, a signal with a handler (or
// a thread in sigwait) that some thread would take, or a thread in pause or
// sigsuspend. Then the process waits in silence, as on the host: only a real
// cycle of waits between threads is reported.
bool wake_may_come();
// A wait with no deadline inside a signal handler: nothing could end it.
[[noreturn]] void report_wait_in_handler(WaitKind kind, const void* object);
// The same in a vfork child, which may not switch to another thread: ends it.
[[noreturn]] void report_wait_in_vfork_child(WaitKind kind, const void* object);

}  // namespace loomkit
